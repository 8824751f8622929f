// The operation list: its text layer, the worked example line by line, the
// round trip of a queue through the text onto a freshly loaded model of the
// same disks (checked by sfdisk after both commits), translation through
// maps, renumbering, and the load results of crafted texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/env.h"
#include "common/guid.h"
#include "da_api/context.h"
#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "da_api/history.h"
#include "da_api/op_list_text.h"
#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/fs_state.h"
#include "fdisk/fs_types.h"
#include "fdisk/holder.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/mbr_boot.h"
#include "fdisk/part_id.h"
#include "fdisk/plain_computer.h"
#include "fdisk/stddisk.h"
#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/fat/fat16_processor.h"
#include "testing/classic_local_computer.h"
#include "testing/host_driver.h"

namespace op_list_text_test {

using Testing::HostDriver;
using namespace OpListText;

constexpr unsigned int kRecordingFlags = 0x1310;

unsigned long long Get(da_property p) { return DaGetProperty(p); }
unsigned int Error() { return static_cast<unsigned int>(DaGetProperty(prop_error)); }

unsigned short* NewText(const std::string& text) {
  auto* out = new unsigned short[text.size() + 1];
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
  out[text.size()] = 0;
  return out;
}
unsigned long long TextValue(const std::string& text) { return reinterpret_cast<unsigned long long>(NewText(text)); }
Common::WString W(const std::string& text) { return Common::WString(text.begin(), text.end()); }

std::vector<std::string> Words(const char* text) {
  std::vector<std::string> out;
  WordReader r(text);
  while (r.Next()) out.push_back(r.Word());
  return out;
}

// ---- the text layer ----

TEST(OpListTextLayer, WordsNumbersAndQuotes) {
  EXPECT_EQ(Words("  a=b\n\t\"c d\"e 'f \"g'  x\"y z\"\x01"),
            (std::vector<std::string>{"a", "b", "c de", "f \"g", "xy z"}));
  EXPECT_EQ(Words(""), std::vector<std::string>{});
  EXPECT_EQ(Words("\"\""), std::vector<std::string>{""});
  // An unclosed quote runs to the end of the text.
  EXPECT_EQ(Words("a \"b c"), (std::vector<std::string>{"a", "b c"}));
  for (const auto& [word, value] : std::vector<std::pair<std::string, unsigned long long>>{
           {"10", 10}, {"0x10", 16}, {"010", 8}, {"word", 0}, {"", 0}})
    EXPECT_EQ(Number(word), value) << word;
  EXPECT_EQ(Decimal("010"), 10u);

  std::string out;
  EXPECT_TRUE(PutQuoted(out, "plain"));
  EXPECT_TRUE(PutQuoted(out, " "));
  EXPECT_TRUE(PutQuoted(out, "a \"b\""));
  EXPECT_TRUE(PutQuoted(out, "it's"));
  EXPECT_TRUE(PutQuoted(out, ""));
  EXPECT_EQ(out, "plain\" \"'a \"b\"'\"it's\"\"\"");
  // Both kinds of quote cannot be read back: refused.
  EXPECT_FALSE(PutQuoted(out, "a'b\"c"));
  // What is written reads back whole.
  for (const std::string word : {"two words", "a \"quoted\" one", "it's", "x"}) {
    std::string text;
    ASSERT_TRUE(PutQuoted(text, word));
    EXPECT_EQ(Words(text.c_str()), std::vector<std::string>{word}) << word;
  }
}

TEST(OpListTextLayer, LetterEncodings) {
  std::string out;
  const Common::WString data = W("Data");
  PutCommandText(out, data.c_str());
  EXPECT_EQ(out, "aaeeaagbaaheaagb");
  EXPECT_EQ(CommandText(out), data);
  out.clear();
  PutCommandText(out, W("").c_str());
  EXPECT_EQ(out, "aaaa");
  EXPECT_EQ(CommandText("aaaa"), Common::WString());
  // Fewer than four letters: empty; a partial group and what follows a
  // non-letter are dropped.
  EXPECT_EQ(CommandText("aae"), Common::WString());
  EXPECT_EQ(CommandText("aaeeaag"), W("D"));
  EXPECT_EQ(CommandText("aaeeaa0baaheaagb"), W("D"));

  out.clear();
  const unsigned char bytes[] = {0x01, 0xAB, 0xF0};
  PutBytes(out, bytes, sizeof(bytes));
  EXPECT_EQ(out, "abklpa");
  EXPECT_EQ(Bytes(out), std::vector<unsigned char>(bytes, bytes + 3));
  EXPECT_EQ(Bytes("abk"), std::vector<unsigned char>{0x01});
  EXPECT_EQ(Bytes("ab9ab"), std::vector<unsigned char>{0x01});

  // Mount paths: least significant nibble first, "*" for none.
  out.clear();
  PutPathText(out, W("/m").c_str());
  EXPECT_EQ(out, "pcaangaa");
  Common::WString path;
  ASSERT_TRUE(PathText(out, path));
  EXPECT_EQ(path, W("/m"));
  out.clear();
  PutPathText(out, nullptr);
  EXPECT_EQ(out, "*");
  ASSERT_TRUE(PathText("*", path));
  EXPECT_TRUE(path.empty());
  // A group of three letters is the last unit; one or two are a bad encoding.
  ASSERT_TRUE(PathText("pcaanga", path));
  EXPECT_EQ(path, W("/m"));
  EXPECT_FALSE(PathText("pcaang", path));
  EXPECT_FALSE(PathText("pcaan", path));
  ASSERT_TRUE(PathText("pcaa-xyz", path));
  EXPECT_EQ(path, W("/"));
}

// ---- the model ----

class OpListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk"}), "");
    ASSERT_TRUE(Common::SetEnvVariable(Common::Utf8ToWString("KESTROM_PROC_PARTITIONS_LOCATION").c_str(),
                                       Common::Utf8ToWString("/dev/null").c_str()));
    DaStartup(kRecordingFlags);
  }
  void TearDown() override { DaCleanup(); }

  // A fresh engine and model over `image`; the emulated computer's id.
  unsigned int Open(const std::string& image) {
    m_computer = m_host.OpenEmulatedByProperty({image});
    DaSetProperty(prop_disk_next, 0);
    m_disk = Get(prop_cur_disk);
    return m_computer;
  }
  void Restart() {
    DaCleanup();
    DaStartup(kRecordingFlags);
  }
  unsigned int Select(unsigned long long sector) {
    DaSetProperty(prop_cur_disk, m_disk);
    DaSetProperty(prop_find_interior, sector);
    return static_cast<unsigned int>(Get(prop_id));
  }
  static std::vector<da_property> History() {
    std::vector<da_property> out;
    for (history_item* i = GetHistory().GetFirst(); i; i = i->GetNext()) out.push_back(i->property);
    return out;
  }
  static std::string Save() {
    std::string text;
    EXPECT_EQ(DaSaveOps(text, true, static_cast<unsigned int>(Get(prop_computer))), 0u);
    return text;
  }
  static std::string Table(const std::string& image) {
    return Testing::Capture("sfdisk -d '" + image + "' | sed -E '/^device:/d; s#^[^ ]*[^0-9]([0-9]+) :#\\1 :#'");
  }

  HostDriver m_host;
  unsigned int m_computer = 0;
  unsigned long long m_disk = 0;
};

TEST_F(OpListTest, TheWorkedExampleLineByLine) {
  const std::string image = m_host.MakeSfdiskImage("one.img", 8, "label: dos\\nstart=63, size=1024, type=7\\n");
  ASSERT_NE(Open(image), 0u);
  stddisk* disk = GetDiskById(static_cast<unsigned int>(m_disk));
  ASSERT_NE(disk, nullptr);
  ASSERT_NE(Select(63), 0u);
  DaSetProperty(prop_label, TextValue("Data"));
  const std::string text = Save();
  // The save replayed the queue over the model read again.
  disk = GetDiskById(static_cast<unsigned int>(m_disk));
  ASSERT_NE(disk, nullptr);
  // Ids are the model's: the first partition of a fresh model is 219 when
  // the process made none before.
  const holder* partition = GetHolderById(static_cast<unsigned int>(Get(prop_id)));
  ASSERT_NE(partition, nullptr) << text;
  const std::string id = std::to_string(partition->GetId());

  const Fdisk::Locus& locus = disk->GetMaxLocus();
  const std::string expected =
      "[state]\nversion 2\nid_new " + std::to_string(GetPartitionIdNew()) + "\nemulated " +
      std::to_string(m_computer) + " \"Kestrom test emulated computer\"\ndisk " + std::to_string(m_disk) + " 512 " +
      std::to_string(GetMbrCrc(disk)) + " " + std::to_string(disk->GetBiosNumber()) + " " +
      std::to_string(locus.sector) + " " + std::to_string(locus.head) + " " +
      std::to_string(disk->GetMaxAbsSector()) + " " + std::to_string(disk->GetLogicalSectorOffset()) + " " +
      std::to_string(disk->GetPhysicalSectorSize()) + "\n" + id + " 7 63 1024 * " +
      std::to_string(partition->IsVolLocked()) + " 0\ntrace 0 0\n[commands]\ncomputer " +
      std::to_string(m_computer) + "\nid " + id + "\nlabel aaeeaagbaaheaagb\ncommit\n";
  EXPECT_EQ(disk->GetBiosNumber(), 0x80);
  EXPECT_EQ(text.substr(0, text.find(id + " 7")), expected.substr(0, expected.find(id + " 7")));
  // The partition line: id, type, start, length, letter, lock, check.
  const std::size_t line = text.find("\n" + id + " 7 63 1024 ");
  EXPECT_NE(line, std::string::npos) << text;
  EXPECT_NE(text.find("\ntrace 0 0\n[commands]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nlabel aaeeaagbaaheaagb\ncommit\n"), std::string::npos) << text;
  // The queue is kept and applies as before.
  EXPECT_EQ(History().back(), prop_label);

  // On a fresh model the disk is found by its checksum and size, the
  // partition by type, start and length; the label is queued again.
  Restart();
  ASSERT_NE(Open(image), 0u);
  Common::Error error;
  ASSERT_EQ(DaLoadOps(text.c_str(), error, nullptr), 0u);
  EXPECT_TRUE(error.IsSuccess());
  holder* again = GetHolderById(static_cast<unsigned int>(std::stoul(id)));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->GetStart(), 63u);
  history_item* label = GetHistory().GetLast();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->property, prop_label);
  EXPECT_EQ(Common::WString(reinterpret_cast<const unsigned short*>(label->value)), W("Data"));
}

TEST_F(OpListTest, ASavedQueueCommitsOnAFreshModelToTheSameDisk) {
  const std::string original = m_host.MakeMbrImage("a.img");
  const std::string copy = m_host.Dir().Join("b.img");
  ASSERT_EQ(Testing::RunShell("cp '" + original + "' '" + copy + "'"), 0);
  ASSERT_NE(Open(original), 0u);
  Select(53248);
  DaSetProperty(prop_delete, 0);
  Select(20480);
  DaSetProperty(prop_hidden, 1);
  Select(2048);
  DaSetProperty(prop_active, 0);
  ASSERT_EQ(Error(), 0u);
  DaSetProperty(prop_label, TextValue(""));  // an empty label comes back whole (error 13: no file system)
  const std::vector<da_property> queued = History();
  const std::string text = Save();
  EXPECT_NE(text.find("\nlabel aaaa\n"), std::string::npos);
  EXPECT_EQ(History(), queued);
  DaCommit();
  const std::string committed = Table(original);
  ASSERT_NE(committed, Table(copy));

  Restart();
  ASSERT_NE(Open(copy), 0u);
  Common::Error error;
  ASSERT_EQ(DaLoadOps(text.c_str(), error, nullptr), 0u) << text;
  // The open wrote `computer`; the load discarded it and queued the list.
  EXPECT_EQ(History(), queued);
  for (history_item* i = GetHistory().GetFirst(); i; i = i->GetNext())
    if (i->property == prop_label) {
      EXPECT_EQ(*reinterpret_cast<const unsigned short*>(i->value), 0);
    }
  DaCommit();
  EXPECT_EQ(Table(copy), committed);
}

// A queued change of a GPT type is saved as its sixteen bytes and loads
// again: the fresh model commits the same type.
TEST_F(OpListTest, AGptTypeChangeIsSavedAsItsBytesAndLoadsAgain) {
  ASSERT_EQ(Testing::MissingPrograms({"sgdisk"}), "");
  const char* kLinuxData = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
  const std::string original = m_host.MakeGptImage("g.img");
  const std::string copy = m_host.Dir().Join("h.img");
  ASSERT_EQ(Testing::RunShell("cp '" + original + "' '" + copy + "'"), 0);
  ASSERT_NE(HostDriver::SgdiskPartition(original, 1).type, kLinuxData);
  ASSERT_NE(Open(original), 0u);
  ASSERT_NE(Select(2048), 0u);
  FdiskGuid linux;
  ASSERT_TRUE(Common::Text2Guid(linux, kLinuxData));
  auto* buffer = new unsigned char[16];
  std::memcpy(buffer, &linux, 16);
  DaSetProperty(prop_gpt_type, reinterpret_cast<unsigned long long>(buffer));  // the queued write owns it
  ASSERT_EQ(Error(), 0u);
  const std::string text = Save();
  std::string bytes;
  PutBytes(bytes, reinterpret_cast<const unsigned char*>(&linux), 16);
  EXPECT_NE(text.find("\ngpt_type " + bytes + "\n"), std::string::npos) << text;
  DaCommit();
  EXPECT_EQ(HostDriver::SgdiskPartition(original, 1).type, kLinuxData);

  Restart();
  ASSERT_NE(Open(copy), 0u);
  Common::Error error;
  ASSERT_EQ(DaLoadOps(text.c_str(), error, nullptr), 0u) << text;
  const std::vector<da_property> queued = History();
  EXPECT_EQ(std::count(queued.begin(), queued.end(), prop_gpt_type), 1);
  DaCommit();
  EXPECT_EQ(HostDriver::SgdiskPartition(copy, 1).type, kLinuxData);

  // A type of other than sixteen bytes is a bad value, never an address.
  Restart();
  ASSERT_NE(Open(copy), 0u);
  const std::string saved = Save();
  const std::string head = saved.substr(0, saved.find("\n", saved.find("\ndisk ") + 1) + 1);
  for (const std::string& word : {bytes.substr(2), bytes + "aa", std::string("4096")}) {
    const std::string bad = head + "trace 0 0\n[commands]\ngpt_type " + word + "\ncommit\n";
    EXPECT_EQ(DaLoadOps(bad.c_str(), error, nullptr), 11u) << word << "\n" << bad;
    EXPECT_TRUE(GetHistory().IsEmpty()) << word;
  }
}

TEST_F(OpListTest, MapsTranslateIdsAndRenumberingKeepsIdsOddAbove217) {
  const std::string image = m_host.MakeMbrImage("m.img");
  ASSERT_NE(Open(image), 0u);
  const unsigned int first = Select(2048);
  const unsigned long long firstDisk = m_disk;
  DaSetProperty(prop_hidden, 1);
  std::string text = Save();
  // One more command naming a disk no line describes.
  text.insert(text.find("commit\n"), "cur_disk 999\n");

  Restart();
  ASSERT_NE(Open(image), 0u);
  DaLoadIDMaps maps;
  Common::Error error;
  ASSERT_EQ(DaLoadOps(text.c_str(), error, &maps), 0u) << text;
  // The model keeps its ids; the maps translate the text's.
  ASSERT_FALSE(GetHistory().IsEmpty());
  EXPECT_EQ(GetHistory().GetLast()->property, prop_cur_disk);
  EXPECT_EQ(GetHistory().GetLast()->value, 0u);
  EXPECT_EQ(maps.computers.size(), 1u);
  EXPECT_EQ(maps.disks[static_cast<unsigned int>(firstDisk)], m_disk);
  EXPECT_EQ(maps.partitions[first], Select(2048));
  EXPECT_NE(maps.partitions[first], 0u);

  // Without maps, a text naming one partition as 301: it takes that id, the
  // others are numbered anew, odd and above 217.
  Restart();
  ASSERT_NE(Open(image), 0u);
  stddisk* disk = GetDiskById(static_cast<unsigned int>(m_disk));
  std::string state = text.substr(0, text.find("\n", text.find("\ndisk ") + 1) + 1);
  state += "301 7 2048 16384 * 0 0\ntrace 0 0\n[commands]\ncommit\n";
  ASSERT_EQ(DaLoadOps(state.c_str(), error, nullptr), 0u) << state;
  unsigned int partitions = 0;
  for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext()) {
    if (!h->IsPartition()) continue;
    ++partitions;
    EXPECT_EQ(h->GetId() % 2, 1u) << h->GetStart();
    EXPECT_GT(h->GetId(), 217u);
    if (h->GetStart() == 2048) {
      EXPECT_EQ(h->GetId(), 301u);
    }
  }
  EXPECT_GE(partitions, 3u);
  EXPECT_TRUE(GetHistory().IsEmpty());
}

// Found by fuzz.op_list: free space before the first partition hidden,
// typed or given a slot; the table refresh merged the free holder away and
// the write went on with it.
TEST_F(OpListTest, FreeSpaceTakesNoKindTypeOrSlot) {
  ASSERT_NE(Open(m_host.MakeMbrImage("f.img")), 0u);
  for (da_property p : {prop_hidden, prop_type, prop_index}) {
    DaSetProperty(prop_cur_disk, m_disk);
    DaSetProperty(prop_find_interior, 204);
    ASSERT_NE(Get(prop_holder), 0u);
    DaSetProperty(p, 1);
    EXPECT_EQ(Error(), 7u) << p;
  }
}

TEST_F(OpListTest, CraftedTextsGiveTheirResultAndQueueNothingBeyond) {
  const std::string image = m_host.MakeMbrImage("c.img");
  ASSERT_NE(Open(image), 0u);
  const std::string saved = Save();
  const std::string head = saved.substr(0, saved.find("\n", saved.find("\ndisk ") + 1) + 1);
  std::string diskLine = head.substr(head.find("\ndisk ") + 1);
  const std::string zeroDisk = "disk 0" + diskLine.substr(diskLine.find(' ', 5));
  const std::string tail = "trace 0 0\n[commands]\nhidden 1\ncommit\n";
  struct Case {
    std::string what;
    std::string text;
    unsigned int result;
  };
  const std::string version = "[state]\nversion 2\n";
  const std::vector<Case> cases = {
      {"no version", "[state]\nid_new 2\n" + tail, 6},
      {"version 3", "[state]\nversion 3\n" + tail, 6},
      {"lock_mbr without a disk", version + "lock_mbr\n" + tail, 7},
      {"a locked line without a disk", version + "5 7 2048 16384 * 1 0\n" + tail, 7},
      {"a locked line matching nothing", head + "5 7 4096 16384 * 1 0\n" + tail, 8},
      {"no [state]", "version 2\n", 9},
      {"no [commands]", head, 9},
      {"no commit", head + "trace 0 0\n[commands]\n", 9},
      {"ends inside a line", head + "5 7 2048", 9},
      {"disk id 0", head.substr(0, head.find("\ndisk ") + 1) + zeroDisk + tail, 11},
      {"a list of two points in four bytes", head + "trace 0 0\n[commands]\narchive_check_pits cbaaaaaa\ncommit\n",
       11},
      {"a pointer from the text", head + "trace 0 0\n[commands]\nholder 4096\nhidden 1\ncommit\n", 11},
      {"the no-history switch", head + "trace 0 0\n[commands]\ntmp 1\nhidden 1\ncommit\n", 11},
      {"a split block of four bytes", head + "trace 0 0\n[commands]\nsplit_params eaaaaaaa\ncommit\n", 11},
      {"a block longer than it says", head + "trace 0 0\n[commands]\nsplit_params fgaaaaaaaaaaaa\ncommit\n", 11},
  };
  Common::Error error;
  EXPECT_EQ(DaLoadOps(nullptr, error, nullptr), 5u);
  EXPECT_EQ(DaLoadState(nullptr), 5u);
  for (const Case& k : cases) {
    EXPECT_EQ(DaLoadOps(k.text.c_str(), error, nullptr), k.result) << k.what << "\n" << k.text;
    EXPECT_TRUE(GetHistory().IsEmpty()) << k.what;
  }
  // A locked line that matches locks its volume; the commands follow.
  const std::string locked = head + "5 7 2048 16384 * 1 0\n" + tail;
  EXPECT_EQ(DaLoadOps(locked.c_str(), error, nullptr), 0u);
  holder* h = GetHolderById(5);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h->IsVolLocked(), 0u);
  EXPECT_EQ(History(), std::vector<da_property>{prop_hidden});
  UnlockVolumes(7);
  // A block word that is no record is none, not its number (found by
  // fuzz.op_list: the number was saved again as an address).
  const std::string number = head + "trace 0 0\n[commands]\narchive_check_pits 8acaaaaaaaaaaaaaaabaaaaaa\ncommit\n";
  EXPECT_EQ(DaLoadOps(number.c_str(), error, nullptr), 0u);
  ASSERT_EQ(History(), std::vector<da_property>{prop_archive_check_pits});
  EXPECT_EQ(GetHistory().GetLast()->value, 0u);
  std::string again;
  EXPECT_EQ(DaSaveOps(again, true, static_cast<unsigned int>(Get(prop_computer))), 0u);
  EXPECT_NE(again.find("\narchive_check_pits 0\n"), std::string::npos) << again;
  EXPECT_EQ(DaLoadState("[state]\nversion 3\n[end_state]\n"), 6u);
  EXPECT_EQ(DaLoadState("[state]\nversion 2\n"), 9u);
  EXPECT_EQ(DaLoadState("[state]\nversion 2\ncomputer 1\n5 7 1 2 * 0 0 pca\n[end_state]\n"), 0u);
  EXPECT_EQ(DaLoadState("[state]\nversion 2\ncomputer 1\n5 7 1 2 * 0 0 pc\n[end_state]\n"), 11u);
  EXPECT_EQ(DaLoadState("[state]\nversion 2\ncomputer 1\n5 7 1 2 * 1 0 *\n[end_state]\n"), 7u);
}

// ---- the state of the local machine ----

// The local computer over an image with two FAT16 partitions, whose
// volumes are the platform's: letters, mount paths and locks are the
// platform's own, checks go to the FAT processor.
class OpListStateTest : public ::testing::Test {
 protected:
  static constexpr unsigned long long kFirst = 2048;
  static constexpr unsigned long long kSecond = 34816;

  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "mkfs.fat", "mcopy", "fsck.fat"}), "");
    ASSERT_TRUE(Common::SetEnvVariable(Common::Utf8ToWString("KESTROM_PROC_PARTITIONS_LOCATION").c_str(),
                                       Common::Utf8ToWString("/dev/null").c_str()));
    DaEnableResizer();
    EnableFAT16();
    m_image = m_host.MakeSfdiskImage(
        "local.img", 40, "label: dos\\nstart=2048, size=32768, type=6\\nstart=34816, size=32768, type=6\\n");
    for (unsigned long long start : {kFirst, kSecond})
      ASSERT_EQ(Testing::RunShell("mkfs.fat -F 16 --offset " + std::to_string(start) + " '" + m_image +
                                  "' 16384 >/dev/null 2>&1 && head -c 20000 /dev/urandom > '" + m_image +
                                  ".file' && mcopy -i '" + m_image + "@@" + std::to_string(start * 512) + "' '" +
                                  m_image + ".file' ::DATA.BIN"),
                0);
    Testing::ClassicLocalPlatform::Get() = Testing::ClassicLocalPlatform();
    Testing::ClassicLocalPlatform::Get().images = {m_image};
    SetLocalComputerMaker(&Testing::ClassicLocalComputer::Make);
    Open();
  }
  void TearDown() override {
    DaCleanup();
    SetLocalComputerMaker(nullptr);
    Testing::ClassicLocalPlatform::Get() = Testing::ClassicLocalPlatform();
    resizer::RegisterCreator(FsType::kFat16, nullptr);
    SetResizerEnabled(false);
  }

  // A fresh engine that loads the local machine.
  void Open() {
    DaStartup(kRecordingFlags);
    DaSetProperty(prop_open_local, 0);
    ASSERT_NE(GetLocalComputer(), nullptr);
    ASSERT_NE(At(kFirst), nullptr);
  }
  void Reopen() {
    DaCleanup();
    Open();
  }
  // A resize of the second volume queued (it locks the volume and asks for
  // its check), saved as a state text and as an operation list.
  void QueueResizeAndSave(std::string& state, std::string& list) {
    DaSetProperty(prop_id, At(kSecond)->GetId());
    DaSetProperty(prop_size, 16384);
    DaSetProperty(prop_flush, 0);
    ASSERT_EQ(Error(), 0u);
    ASSERT_EQ(DaSaveState(state), 0u);
    ASSERT_EQ(DaSaveOps(list, true, 0), 0u);
    ASSERT_NE(list.find(" 6 34816 32768 D 2 3\n"), std::string::npos) << list;
  }
  // The partition at a start sector; a save reads the model again, so
  // holders are looked up anew each time.
  static holder* At(unsigned long long start) {
    for (holder* h = GetLocalComputer()->GetDisks().GetFirst()->GetHolderList().GetFirst(); h; h = h->GetNext())
      if (h->IsPartition() && h->GetStart() == start) return h;
    return nullptr;
  }
  static Testing::ClassicLocalVolume* Volume(unsigned long long start) {
    return Testing::ClassicLocalComputer::VolumeOf(At(start));
  }
  static real_fs* Fs(unsigned long long start) {
    const std::shared_ptr<virt_fs> view = GetVirtFs(At(start));
    return view ? view->GetRealFs() : nullptr;
  }
  // The FAT entries of the second volume's file freed in both copies: its
  // directory entry points into free clusters.
  void DamageSecond() {
    const std::string off = std::to_string(kSecond * 512);
    const std::string img = "'" + m_image + "'";
    ASSERT_EQ(Testing::RunShell("OFF=" + off + "; RES=$(od -An -tu2 -j $((OFF+14)) -N2 " + img +
                                " | tr -d ' '); NF=$(od -An -tu1 -j $((OFF+16)) -N1 " + img +
                                " | tr -d ' '); FS=$(od -An -tu2 -j $((OFF+22)) -N2 " + img +
                                " | tr -d ' '); i=0; while [ $i -lt $NF ]; do dd if=/dev/zero of=" + img +
                                " bs=1 seek=$((OFF + (RES + i*FS)*512 + 4)) count=64 conv=notrunc 2>/dev/null; "
                                "i=$((i+1)); done"),
              0);
    // The oracle agrees the volume is damaged.
    ASSERT_EQ(Testing::RunShell("dd if=" + img + " of=" + img + ".part bs=512 skip=" + std::to_string(kSecond) +
                                " count=32768 2>/dev/null"),
              0);
    ASSERT_NE(Testing::RunShell("fsck.fat -n " + img + ".part >/dev/null 2>&1"), 0);
  }

  HostDriver m_host;
  std::string m_image;
};

// A queued resize of the second partition locks its volume and asks for
// its check; the platform has it mounted. The state saved from that model
// comes back on a model read afresh, where the volumes are unlocked,
// unmounted, unchecked and the first one lettered anew.
TEST_F(OpListStateTest, LettersMountPathsLocksAndPendingChecksComeBack) {
  ASSERT_NE(Volume(kFirst), nullptr);
  ASSERT_NE(Volume(kSecond), nullptr);
  ASSERT_NE(Fs(kSecond), nullptr);
  EXPECT_EQ(Fs(kSecond)->FSType, FsType::kFat16);
  const std::string first = std::to_string(At(kFirst)->GetId());
  const std::string second = std::to_string(At(kSecond)->GetId());
  DaSetProperty(prop_id, At(kSecond)->GetId());
  DaSetProperty(prop_size, 16384);
  DaSetProperty(prop_flush, 0);
  ASSERT_EQ(Error(), 0u);
  Volume(kSecond)->SetPath("/mnt/data");
  std::string text;
  ASSERT_EQ(DaSaveState(text), 0u);
  std::string path;
  PutPathText(path, W("/mnt/data").c_str());
  const std::string lines = "\nlock_mbr\n" + first + " 6 2048 32768 C 0 2 *\n" + second + " 6 34816 32768 D 2 3 " +
                            path + "\n";
  EXPECT_NE(text.find(lines), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 12), "[end_state]\n");
  EXPECT_EQ(text.find("[commands]"), std::string::npos);
  // The queue is applied again.
  EXPECT_EQ(GetHistory().GetLast()->property, prop_flush);

  Reopen();
  At(kFirst)->VolSetLetter('Q', true);
  ASSERT_EQ(Volume(kFirst)->Letter(), 'Q');
  ASSERT_EQ(At(kSecond)->IsVolLocked(), 0u);
  ASSERT_EQ(Fs(kSecond)->GetCheckRequestFlags(), 0u);

  ASSERT_EQ(DaLoadState(text.c_str()), 0u);
  for (const auto& [start, letter] : {std::pair{kFirst, 'C'}, std::pair{kSecond, 'D'}}) {
    EXPECT_EQ(At(start)->GetVolLetter(), letter) << start;
    EXPECT_EQ(Volume(start)->Letter(), letter) << start;
  }
  EXPECT_EQ(At(kFirst)->IsVolLocked(), 0u);
  EXPECT_NE(At(kSecond)->IsVolLocked() & kVolLockOperation, 0u);
  EXPECT_TRUE(Volume(kSecond)->PlatformLocked());
  holder* table = GetLocalComputer()->GetDisks().GetFirst()->GetMainPSHolder(0);
  ASSERT_NE(table, nullptr);
  ASSERT_NE(table->GetVolHandler(), nullptr);
  EXPECT_NE(table->IsVolLocked(), 0u);
  EXPECT_EQ(Volume(kSecond)->OriginalMountPoint(), "/mnt/data");
  EXPECT_EQ(Volume(kFirst)->OriginalMountPoint(), "");
  // The pending check is pending again; the clean one must stay clean.
  EXPECT_NE(Fs(kSecond)->GetCheckRequestFlags() & kCheckAsked, 0u);
  EXPECT_EQ(Fs(kFirst)->GetCheckRequestFlags(), 2u);
  EXPECT_TRUE(Fs(kSecond)->Error.IsSuccess());
  EXPECT_TRUE(GetHistory().IsEmpty());
  UnlockVolumes(7);
}

// A volume the platform will not lock: a locked line of a state text or an
// operation list ends the load with 12, nothing stays locked and nothing
// is queued.
TEST_F(OpListStateTest, AVolumeThatCannotBeLockedIsResult12) {
  std::string state, list;
  ASSERT_NO_FATAL_FAILURE(QueueResizeAndSave(state, list));

  Testing::ClassicLocalPlatform::Get().refuseLocks = true;
  for (const std::string* text : {&state, &list}) {
    Reopen();
    Common::Error error;
    const unsigned int result =
        text == &state ? DaLoadState(text->c_str()) : DaLoadOps(text->c_str(), error, nullptr);
    EXPECT_EQ(result, 12u) << *text;
    EXPECT_NE(Volume(kSecond)->LockCalls(), 0u);
    EXPECT_FALSE(Volume(kSecond)->PlatformLocked());
    EXPECT_EQ(At(kSecond)->IsVolLocked(), 0u);
    EXPECT_EQ(At(kFirst)->IsVolLocked(), 0u);
    EXPECT_EQ(GetLocalComputer()->GetDisks().GetFirst()->GetMainPSHolder(0)->IsVolLocked(), 0u);
    EXPECT_TRUE(GetHistory().IsEmpty());
  }
  // The same texts load once the volume can be locked.
  Testing::ClassicLocalPlatform::Get().refuseLocks = false;
  Reopen();
  Common::Error error;
  EXPECT_EQ(DaLoadOps(list.c_str(), error, nullptr), 0u);
  EXPECT_NE(At(kSecond)->IsVolLocked(), 0u);
  EXPECT_EQ(GetHistory().GetLast()->property, prop_flush);
  UnlockVolumes(7);
}

// The second volume was clean when its check was queued and is damaged
// when the text is read back: the check ends the load with 10 and the
// processor's error, before any command is queued.
TEST_F(OpListStateTest, ACheckThatFailsIsResult10WithItsError) {
  std::string state, list;
  ASSERT_NO_FATAL_FAILURE(QueueResizeAndSave(state, list));
  DaCleanup();
  DamageSecond();
  Open();

  Common::Error error;
  EXPECT_EQ(DaLoadOps(list.c_str(), error, nullptr), 10u);
  // The file's first cluster is free in the FAT.
  EXPECT_EQ(error.GetCode(), resizer::CorruptFAT::kCode);
  EXPECT_EQ(Fs(kSecond)->Error.GetCode(), resizer::CorruptFAT::kCode);
  EXPECT_TRUE(GetHistory().IsEmpty());
  Reopen();
  EXPECT_EQ(DaLoadState(state.c_str()), 10u);
  // A check word that does not ask for a clean volume lets it load.
  Reopen();
  std::string lenient = state;
  const std::string clean = " 6 34816 32768 D 2 3 ";
  ASSERT_NE(lenient.find(clean), std::string::npos) << state;
  lenient.replace(lenient.find(clean), clean.size(), " 6 34816 32768 D 2 1 ");
  EXPECT_EQ(DaLoadState(lenient.c_str()), 0u);
  EXPECT_NE(At(kSecond)->IsVolLocked(), 0u);
  UnlockVolumes(7);
}

}  // namespace
