// How the partition mounter hands out drive letters and volume names, over
// an sfdisk image with 25 logical partitions opened on the real engine.
// The emulated computer letters its partitions by its own rules and gives
// them no volume system names, so the tables script both: a partition object that
// answers a given letter, and a volume handler on the engine's holder that
// answers a given system name. The mount calls are counted with the mount
// stand-in.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.h"
#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "fdisk/holder.h"
#include "fdisk/holder_lookup.h"
#include "processor/diskadm/factories.h"
#include "processor/diskadm/mounter.h"
#include "testing/classic_vol_handler.h"
#include "testing/host_driver.h"
#include "testing/mount_standin.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace mounter_letters_test {

using Processor::AutoRef;
using Testing::Quote;

constexpr int kLogicals = 25;

class Fixture {
 public:
  Fixture() : image(dir.Join("logicals.img")) {
    failure = Testing::MissingPrograms({"sfdisk", "truncate"});
    if (!failure.empty()) return;
    std::string table = "label: dos\\nstart=2048, size=120000, type=5\\n";
    for (int i = 0; i < kLogicals; ++i) table += "size=2048, type=83\\n";
    if (Testing::RunShell("set -e; truncate -s 64M " + Quote(image) + "; printf '" + table + "' | sfdisk -q " +
                          Quote(image) + " >/dev/null") != 0)
      failure = "making the image failed";
  }

  const Testing::TempDir dir;
  const std::string image;
  std::string failure;
};

const Fixture& Made() {
  static const Fixture made;
  return made;
}

// An engine partition that answers the letter it is given.
class LetteredPartition : public DaProcessor::PartitionImpl {
 public:
  LetteredPartition(int id, char letter) : PartitionImpl(id), m_given(letter) {}
  char GetLetter() const override { return m_given; }

 private:
  char m_given;
};

// The drives of a letters-mode mounter, each with the partition it shows.
class Letters : public DaProcessor::PartMounter {
 public:
  using PartMounter::PartMounter;
  std::vector<std::pair<std::string, unsigned int>> Table() const {
    std::vector<std::pair<std::string, unsigned int>> out;
    for (unsigned int slot = 0; slot < 26; ++slot)
      if (const DriveHandler* h = Handler(slot))
        out.emplace_back(std::string(1, static_cast<char>('A' + slot)) + ":", h->GetPartitionID());
    return out;
  }
};

class Names : public DaProcessor::LinuxPartMounter {
 public:
  using LinuxPartMounter::LinuxPartMounter;
  unsigned int Shown(const std::string& name) const {
    const DriveHandler* h = Find(name);
    return h != nullptr ? h->GetPartitionID() : 0;
  }
};

// A volume of the platform answering its system name.
class NamedVolume : public Testing::ScriptedVolHandler {
 public:
  explicit NamedVolume(const unsigned short* name) : m_name(name) {}
  Common::Error GetSysName(const unsigned short*& text) const override {
    text = reinterpret_cast<const unsigned short*>(m_name.c_str());
    return Common::Error();
  }

 private:
  Common::WString m_name;
};

class MounterLetters : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Made().failure, "");
    DaStartup(0x1310);
    m_computer = m_host.OpenEmulatedByProperty({Made().image});
    ASSERT_NE(m_computer, 0u);
    DaSetProperty(prop_computer, m_computer);
    m_holder = DaProcessor::CreateComputer(DaProcessor::kCurrentId);
    ASSERT_TRUE(m_holder);
    ASSERT_EQ(DaProcessor::GetPartitionList(*m_holder, m_list), kLogicals);
    for (const auto& p : m_list) m_ids.push_back(static_cast<unsigned int>(p->GetId()));
  }
  void TearDown() override {
    m_list.clear();
    m_holder = nullptr;
    DaCleanup();
  }

  // The first partitions of the disk, answering the letters given.
  DaProcessor::PartitionList Scripted(const std::string& letters) const {
    DaProcessor::PartitionList out;
    for (std::size_t i = 0; i < letters.size(); ++i) {
      const char letter = letters[i] == '-' ? 0 : letters[i];
      out.push_back(Processor::MakeRef<LetteredPartition>(static_cast<int>(m_ids[i]), letter));
    }
    return out;
  }
  // Gives the engine's holder of partition `index` a volume system name.
  void NameVolume(std::size_t index, const char16_t* name) const {
    holder* h = GetOrigHolderById(m_ids[index]);
    ASSERT_NE(h, nullptr);
    h->SetVolHandler(new NamedVolume(reinterpret_cast<const unsigned short*>(name)));
  }

  Testing::HostDriver m_host;
  unsigned int m_computer = 0;
  AutoRef<DaProcessor::Holder> m_holder;
  DaProcessor::PartitionList m_list;
  std::vector<unsigned int> m_ids;
};

using Table = std::vector<std::pair<std::string, unsigned int>>;

TEST_F(MounterLetters, TwentyFiveLogicalsFillCToZAndTheLastIsLeftOut) {
  // The engine letters the first 24 from C itself; scripted without
  // letters, the 25 take the same drives in list order.
  std::string engine;
  for (const auto& p : m_list) engine += p->GetLetter() != 0 ? p->GetLetter() : '-';
  EXPECT_EQ(engine, "CDEFGHIJKLMNOPQRSTUVWXYZ-");
  Table expected;
  for (std::size_t i = 0; i < 24; ++i)
    expected.emplace_back(std::string(1, static_cast<char>('C' + i)) + ":", m_ids[i]);
  for (const DaProcessor::PartitionList& list : {m_list, Scripted(std::string(kLogicals, '-'))}) {
    auto* mounter = new Letters(list);
    mounter->AddRef();
    EXPECT_EQ(mounter->Table(), expected);
    mounter->Release();
  }
  // The same through the mounter's root: the drives it lists.
  std::unique_ptr<DaProcessor::Mounter> whole(DaProcessor::MountPartitions(*m_holder, true));
  ASSERT_TRUE(whole);
  std::unique_ptr<i_dir::iterator> it(whole->GetRoot()->GetIterator());
  int drives = 0;
  for (; it && !it->IsErrorPending(); it->Next()) ++drives;
  EXPECT_EQ(drives, 24);
}

TEST_F(MounterLetters, LetteredPartitionsKeepTheirSlotAndTheRestTakeTheFreeOnesFromC) {
  struct Case {
    const char* letters;  // '-' for none, in list order
    std::vector<std::pair<const char*, int>> drives;  // drive, index of the partition shown
  };
  const std::vector<Case> cases = {
      {"CD--", {{"C:", 0}, {"D:", 1}, {"E:", 2}, {"F:", 3}}},
      {"DD", {{"C:", 1}, {"D:", 0}}},
      // Lower case counts as the letter; A and B are kept when claimed,
      // never given out.
      {"e-A", {{"A:", 2}, {"C:", 1}, {"E:", 0}}},
      {"-Z-", {{"C:", 0}, {"D:", 2}, {"Z:", 1}}},
      // Not a letter: taken as none.
      {"?-", {{"C:", 0}, {"D:", 1}}},
  };
  for (const Case& c : cases) {
    auto* mounter = new Letters(Scripted(c.letters));
    mounter->AddRef();
    Table expected;
    for (const auto& [drive, index] : c.drives) expected.emplace_back(drive, m_ids[static_cast<std::size_t>(index)]);
    EXPECT_EQ(mounter->Table(), expected) << c.letters;
    mounter->Release();
  }
}

TEST_F(MounterLetters, UnixModeNamesVolumesByLetterOrSystemNameAndKeepsTheFreeLetterMask) {
  // Without system names: letters kept, the rest from C, the mask the
  // letters left.
  {
    auto* mounter = new Names(Scripted("E--"));
    mounter->AddRef();
    EXPECT_EQ(mounter->Shown("E:"), m_ids[0]);
    EXPECT_EQ(mounter->Shown("C:"), m_ids[1]);
    EXPECT_EQ(mounter->Shown("D:"), m_ids[2]);
    EXPECT_EQ(mounter->freeLetters, (1u << 26) - 1 - (1u << 2) - (1u << 3) - (1u << 4));
    mounter->Release();
  }
  // With system names: an unlettered volume shows under its name (ASCII
  // through the file-name conversion); a second volume of the same name
  // and one without a name take free letters, passing over "D:", which a
  // volume's own name holds.
  NameVolume(1, u"sdb5");
  NameVolume(2, u"D");
  NameVolume(3, u"sdb5");
  {
    auto* mounter = new Names(Scripted("F----"));
    mounter->AddRef();
    EXPECT_EQ(mounter->Shown("F:"), m_ids[0]);
    EXPECT_EQ(mounter->Shown("sdb5:"), m_ids[1]);
    EXPECT_EQ(mounter->Shown("D:"), m_ids[2]);
    EXPECT_EQ(mounter->Shown("C:"), m_ids[3]);
    EXPECT_EQ(mounter->Shown("E:"), m_ids[4]);
    // C, E and F were given out; D stays in the mask, as only a volume's
    // name holds it.
    EXPECT_EQ(mounter->freeLetters, (1u << 26) - 1 - (1u << 2) - (1u << 4) - (1u << 5));
    mounter->Release();
  }
}

// A partition no driver takes is tried again at every open; one that
// mounts is mounted once, also when six threads open it at once.
TEST_F(MounterLetters, AFailedMountIsTriedAgainAndASharedDriveIsMountedOnce) {
  Testing::MountStandin mounts;
  const std::string folder = Made().dir.Join("volume");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(folder) + " && echo hello > " + Quote(folder + "/hello.txt")), 0);
  mounts.Add(m_ids[0], Testing::MountStandinVolume::Kind::kOwnDriver, folder);
  auto* mounter = new Letters(Scripted("--"));
  mounter->AddRef();
  i_dir* root = mounter->GetRoot();
  ASSERT_NE(root, nullptr);
  const Common::WString c = Common::Utf8ToWString("C:"), d = Common::Utf8ToWString("D:");

  for (int attempt = 1; attempt <= 2; ++attempt) {
    std::unique_ptr<i_dir> none(root->OpenDir(d.c_str()));
    std::unique_ptr<i_dir::iterator> it(none ? none->GetIterator() : nullptr);
    EXPECT_TRUE(!it || it->IsErrorPending()) << attempt;
    EXPECT_EQ(mounts.MountCalls(), attempt);
  }
  // Once a driver takes it, the next open mounts it, and it stays mounted.
  mounts.Add(m_ids[1], Testing::MountStandinVolume::Kind::kOwnDriver, folder);
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<i_dir> now(root->OpenDir(d.c_str()));
    ASSERT_TRUE(now);
    std::unique_ptr<i_dir::iterator> it(now->GetIterator());
    EXPECT_TRUE(it && !it->IsErrorPending());
  }
  EXPECT_EQ(mounts.MountCalls(), 3);

  std::atomic<int> listed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      std::unique_ptr<i_dir> dir(root->OpenDir(c.c_str()));
      std::unique_ptr<i_dir::iterator> it(dir ? dir->GetIterator() : nullptr);
      if (it && !it->IsErrorPending()) ++listed;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(listed.load(), 6);
  EXPECT_EQ(mounts.MountCalls(), 4);
  EXPECT_EQ(mounts.LastMountedId(), m_ids[0]);
  mounter->Release();
  Testing::RunShell("rm -rf " + Quote(folder));
}

}  // namespace mounter_letters_test
