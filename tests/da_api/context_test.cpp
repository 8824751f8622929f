// The operation context driven as the property dispatch drives it: the
// selection setters, each method in queue mode, then the same calls in
// commit mode after Startup(true, ...), over images that sfdisk and sgdisk
// made and then read back.

#include "da_api/context.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/guid.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_helpers.h"
#include "da_api/emulated_computer.h"
#include "da_api/file_op_list.h"
#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/gpt_table.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/part_id.h"
#include "fdisk/refresh.h"
#include "fdisk/stddisk.h"
#include "fdisk/easy_vol.h"
#include "fdisk/plain_disk.h"
#include "resizer/factory.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/aligned_buffer.h"
#include "testing/test_processor.h"
#include "fdisk/ver2c/gpt/ps_gpt_driver.h"
#include "fdisk/ver2c/mbr/ps_mbr_driver.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/old/bridge_install.h"
#include "fdisk/ver2c/old/fdisk_disk_old.h"
#include "testing/classic_computer.h"
#include "testing/fdisk_ldm_driver.h"
#include "testing/host_driver.h"

namespace context_test {

using Testing::Capture;
using Testing::HostDriver;
using Testing::RunShell;

// One entry as sfdisk -d dumps it: number, start, size, type, bootable.
using Entry = std::tuple<unsigned int, unsigned long long, unsigned long long, std::string, bool>;
using Table = std::set<Entry>;

// fdisk -b reads a table in any sector size (sfdisk here has no
// sector-size option; it is the same library).
Table FdiskList(const std::string& image, unsigned int sectorSize) {
  const std::string text = Capture("fdisk -b " + std::to_string(sectorSize) +
                                   " -l -o Device,Boot,Start,Sectors,Id '" + image + "' 2>/dev/null");
  const std::regex line(R"(.*?(\d+)\s+(\*)?\s+(\d+)\s+(\d+)\s+([0-9a-f]+)\s*)");
  Table out;
  std::istringstream in(text);
  std::string l;
  bool body = false;
  while (std::getline(in, l)) {
    if (l.rfind("Device", 0) == 0) {
      body = true;
      continue;
    }
    std::smatch m;
    if (!body || !std::regex_match(l, m, line)) continue;
    out.insert({static_cast<unsigned int>(std::stoul(m[1])), std::stoull(m[3]), std::stoull(m[4]), m[5],
                m[2].matched});
  }
  return out;
}

bool Same(const std::string& a, const std::string& b) { return RunShell("cmp -s '" + a + "' '" + b + "'") == 0; }

holder* PartAt(stddisk* disk, unsigned long long start) {
  for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext())
    if (h->IsPartition() && h->GetStart() == start) return h;
  return nullptr;
}

stddisk* DiskOf(da_computer* computer, unsigned int n) { return computer->GetDisks().GetByOrdinal(n); }

// The views the disk scan will give every partition: a planned state that
// wants the letter the partition has.
void AttachViews(da_computer* computer) {
  for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
    for (holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext()) {
      if (!h->IsPartition() || GetVirtFs(h)) continue;
      auto fs = std::make_shared<virt_fs>();
      fs->FirstSector = h->GetStart();
      fs->Size = h->GetSize();
      fs->wantedLetter = h->GetVolLetter();
      SetVirtFs(h, fs);
    }
  }
}

std::vector<unsigned int> g_commitCalls;
void RecordCommit(da_property property) { g_commitCalls.push_back(property); }

struct ErrorReport {
  unsigned int disk;
  unsigned int id;
  unsigned int property;
  unsigned int code;
};
std::vector<ErrorReport> g_errors;
void RecordError(unsigned int disk, unsigned int id, da_property property, const Common::Error& error, bool) {
  g_errors.push_back({disk, id, property, error.GetCode()});
}

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "sgdisk"}), "");
    Reset();
    g_commitCalls.clear();
    g_errors.clear();
    m_commit = DaGetCommitCallBack();
    m_error = DaGetErrorCallBack();
    DaSetCommitCallBack(&RecordCommit);
    DaSetErrorCallBack(&RecordError);
  }
  void TearDown() override {
    DaSetCommitCallBack(m_commit);
    DaSetErrorCallBack(m_error);
    *DaGetCancelFlag() = false;
    Reset();
  }
  static void Reset() {
    context& c = GetContext();
    c.Startup(false, context::progress_none, false);
    // The dynamic group a conversion makes is the process's from then on
    // (every later conversion joins it), and no startup forgets it: each
    // test starts without one, as in a process of its own.
    c.group_guid = FdiskGuid();
    c.tmp = false;
    c.error = 0;
    c.resizer_error = Common::Error();
  }
  // An image partitioned by sfdisk from `script`, and a copy of it.
  std::string Sfdisk(const std::string& name, unsigned int sectorSize, const std::string& script) {
    const std::string path = m_host.Dir().Join(name);
    // sfdisk writes the MBR's 512 bytes in sector units, which any sector
    // size reads alike; extended chains (tables at sector offsets) only
    // come with 512-byte sectors.
    (void)sectorSize;
    EXPECT_EQ(RunShell("truncate -s 64M '" + path + "' && printf '" + script + "' | sfdisk -q '" + path +
                       "' >/dev/null 2>&1"),
              0);
    return path;
  }
  std::string Copy(const std::string& path) {
    EXPECT_EQ(RunShell("cp '" + path + "' '" + path + ".orig'"), 0);
    return path + ".orig";
  }

  HostDriver m_host;
  DaCommitCallBack m_commit = nullptr;
  DaErrorCallBack m_error = nullptr;
};

// ---- queue, then commit ----

constexpr const char* kMbrPrimaries =
    "label: dos\\nlabel-id: 0x11223344\\n"
    "start=256, size=2048, type=7\\n"
    "start=2304, size=2048, type=83\\n"
    "start=4352, size=2048, type=7\\n";
constexpr const char* kMbrLogical =
    "start=6400, size=4096, type=5\\n"
    "start=6656, size=1024, type=83\\n";

// The same calls in both modes, as the commit replays the queued writes.
// Disk 1: delete, active, hidden, type, letter, index and the LBA flag;
// disk 2: clear_disk 0; disk 3: disk_init 2 (MBR again); disk 4 (512-byte
// sectors only): disk_init 8 (GPT); disk 5 (GPT, 512 only): gpt_type and
// hidden.
void RunSequence(da_computer* computer, bool withGpt) {
  context& c = GetContext();
  stddisk* d1 = DiskOf(computer, 1);
  // Each write starts with no error, as the dispatch clears it.
  auto expectOk = [&c](const char* what) {
    EXPECT_EQ(c.error, 0u) << what;
    c.error = 0;
  };
  c.SetCurPart(PartAt(d1, 2304));
  c.DeleteCurPart(0);
  expectOk("delete");
  c.SetCurPart(PartAt(d1, 256));
  c.SetActive();
  expectOk("active");
  c.SetCurPart(PartAt(d1, 4352));
  c.SetHidden(1);
  expectOk("hidden");
  c.SetCurPart(PartAt(d1, 256));
  c.SetType(prop_type, nullptr, 0x0b);
  expectOk("type");
  c.SetCurPart(PartAt(d1, 256));
  c.SetLetter('E');
  expectOk("letter");
  c.SetCurPart(PartAt(d1, 4352));
  c.SetIndex(1);
  expectOk("index");
  c.SetCurDisk(d1);
  c.SetLbaFlag(true);
  expectOk("lba_flag");

  c.SetCurDisk(DiskOf(computer, 2));
  c.ClearDisk(0, false, 0);
  expectOk("clear_disk");
  c.SetCurDisk(DiskOf(computer, 3));
  c.ClearDisk(0, false, kPSTypeMbr);
  expectOk("disk_init 2");
  if (!withGpt) return;
  c.SetCurDisk(DiskOf(computer, 4));
  c.ClearDisk(0, false, kPSTypeGpt);
  expectOk("disk_init 8");
  stddisk* d5 = DiskOf(computer, 5);
  c.SetCurPart(PartAt(d5, 2048));
  FdiskGuid linux;
  ASSERT_TRUE(Common::Text2Guid(linux, "0FC63DAF-8483-4772-8E79-3D69D8477DE4"));
  auto* buffer = new unsigned char[16];
  std::memcpy(buffer, &linux, 16);
  c.SetGptType(reinterpret_cast<unsigned long long>(buffer));
  delete[] buffer;  // the queued write's buffer; the test owns it
  expectOk("gpt_type");
  c.SetCurPart(PartAt(d5, 2048 + 32768));
  c.SetHidden(1);
  expectOk("gpt hidden");
}

class QueueThenCommit : public ContextTest, public ::testing::WithParamInterface<unsigned int> {};

TEST_P(QueueThenCommit, NothingIsWrittenUntilTheCommitWhichWritesExactlyTheQueue) {
  const unsigned int sectorSize = GetParam();
  const bool withGpt = sectorSize == 512;
  std::vector<std::string> images = {
      Sfdisk("d1.img", sectorSize, std::string(kMbrPrimaries) + (withGpt ? kMbrLogical : "")),
      Sfdisk("d2.img", sectorSize, std::string(kMbrPrimaries) + (withGpt ? kMbrLogical : "")),
      Sfdisk("d3.img", sectorSize, "label: dos\\nstart=256, size=2048, type=83\\n"),
  };
  if (withGpt) {
    images.push_back(Sfdisk("d4.img", sectorSize, std::string(kMbrPrimaries) + kMbrLogical));
    const std::string gpt = m_host.Dir().Join("d5.img");
    ASSERT_EQ(RunShell("truncate -s 64M '" + gpt + "' && sgdisk -n 1:2048:+16M -t 1:0700 -n 2:0:+8M -t 2:0700 '" +
                       gpt + "' >/dev/null 2>&1"),
              0);
    images.push_back(gpt);
  }
  std::vector<std::string> copies;
  for (const std::string& i : images) copies.push_back(Copy(i));

  Testing::FileEmulatedComputerReader::Options options;
  options.sectorSize = sectorSize;
  emulated_computer* computer = m_host.OpenEmulated(images, options);
  ASSERT_NE(computer, nullptr);
  AttachViews(computer);

  RunSequence(computer, withGpt);
  EXPECT_TRUE(g_commitCalls.empty());
  for (std::size_t i = 0; i < images.size(); ++i) EXPECT_TRUE(Same(images[i], copies[i])) << images[i];

  // The commit: the model back to what is on disk, the context restarted in
  // commit mode, the same calls again, then the model's tables written.
  DiscardDisks();
  AttachViews(computer);
  GetContext().Startup(true, context::progress_none, false);
  RunSequence(computer, withGpt);
  CommitDisks();
  ASSERT_TRUE(SyncDisks().IsSuccess());
  GetContext().Startup(false, context::progress_none, false);

  const std::vector<unsigned int> expectedCalls = {prop_delete, prop_active,     prop_hidden,     prop_type,
                                                   prop_letter, prop_index,      prop_lba_flag,   prop_clear_disk,
                                                   prop_clear_disk};
  ASSERT_GE(g_commitCalls.size(), expectedCalls.size());
  EXPECT_TRUE(std::equal(expectedCalls.begin(), expectedCalls.end(), g_commitCalls.begin()));

  // Disk 1: the deleted partition is gone, the first is active with its new
  // type, the third hidden (0x17) and moved to entry 2.
  Table expected1 = {{1, 256, 2048, "b", true}, {2, 4352, 2048, "17", false}};
  if (withGpt) {
    expected1.insert({4, 6400, 4096, "5", false});
    expected1.insert({5, 6656, 1024, "83", false});
  }
  EXPECT_EQ(FdiskList(images[0], sectorSize), expected1);
  if (withGpt) {
    EXPECT_EQ(RunShell("sfdisk -d '" + images[0] + "' | grep -q 'start=         256, size=        2048, type=b, bootable'"), 0)
        << Capture("sfdisk -d '" + images[0] + "'");
  }
  EXPECT_TRUE(FdiskList(images[1], sectorSize).empty());
  EXPECT_NE(Capture("fdisk -b " + std::to_string(sectorSize) + " -l '" + images[1] + "' 2>&1").find("Disklabel type: dos"),
            std::string::npos);
  EXPECT_TRUE(FdiskList(images[2], sectorSize).empty());
  if (withGpt) {
    const std::string print = Capture("sgdisk -p '" + images[3] + "' 2>&1");
    // A fresh GPT scheme holds only the 32 MiB reserved partition that the
    // systems expect on a new GPT disk.
    const std::string listing = print.substr(std::min(print.find("Number  Start"), print.size()));
    EXPECT_NE(listing.find("   1              34           65569"), std::string::npos) << print;
    EXPECT_NE(listing.find("0C01"), std::string::npos) << print;
    EXPECT_EQ(listing.find("   2  "), std::string::npos) << print;
    EXPECT_EQ(RunShell("sgdisk -v '" + images[3] + "' 2>&1 | grep -q 'No problems found'"), 0)
        << Capture("sgdisk -v '" + images[3] + "' 2>&1");
    EXPECT_EQ(HostDriver::SgdiskPartition(images[4], 1).type, "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
    EXPECT_NE(Capture("sgdisk -A 2:show '" + images[4] + "' 2>&1").find("62"), std::string::npos)
        << Capture("sgdisk -A 2:show '" + images[4] + "' 2>&1");
    EXPECT_EQ(RunShell("sgdisk -v '" + images[4] + "' 2>&1 | grep -q 'No problems found'"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, QueueThenCommit, ::testing::Values(512u, 4096u));


// ---- mode rules ----

// A computer over image files whose disks may be made unchangeable.
class LockableComputer : public Testing::ClassicTestComputer {
 public:
  using ClassicTestComputer::ClassicTestComputer;
  bool IsReadWrite() const override { return m_readWrite; }
  void SetReadWrite(bool value) { m_readWrite = value; }

 private:
  bool m_readWrite = true;
};

struct RecordingUserOp : DaUserOp {
  explicit RecordingUserOp(std::vector<std::string>& log) : calls(log) {}
  void Destroy() override {
    calls.push_back("destroy");
    delete this;
  }
  void Queue() override { calls.push_back("queue"); }
  void DescribeProgress(unsigned short*& text, unsigned long long& amount) override {
    calls.push_back("describe");
    text = CloneStr(Common::Utf8ToWString("user work").c_str());
    amount = 77;
  }
  void Execute() override { calls.push_back("execute"); }
  void Discard() override { calls.push_back("discard"); }
  std::vector<std::string>& calls;
};

bool RefuseUserCommit(unsigned int, unsigned long long, unsigned long long&) { return false; }
bool DoubleUserCommit(unsigned int, unsigned long long, unsigned long long& value) {
  value *= 2;
  return true;
}

TEST_F(ContextTest, StartupKeepsOrResetsTheSelectionAndNeverClearsTheCancel) {
  const std::string image = Sfdisk("s.img", 512, kMbrPrimaries);
  emulated_computer* computer = m_host.OpenEmulated({image});
  ASSERT_NE(computer, nullptr);
  holder* p = PartAt(DiskOf(computer, 1), 256);
  ASSERT_NE(p, nullptr);

  struct Row {
    bool immediate;
    unsigned int mode;
    bool keep;
  };
  for (const Row& row : {Row{false, 0, true}, Row{true, 0, true}, Row{false, 1, true}, Row{true, 0, false},
                         Row{false, 1, false}, Row{false, 0, false}}) {
    SCOPED_TRACE(std::to_string(row.immediate) + "/" + std::to_string(row.mode) + "/" + std::to_string(row.keep));
    context& c = GetContext();
    c.Startup(false, context::progress_none, false);
    c.SetCurPart(p);
    c.error = 7;
    c.kept_virt_fs = std::make_shared<virt_fs>();
    c.kept_holder = p;
    c.op_mode = true;
    c.consistency = true;
    c.progress_counter = 99;
    *DaGetCancelFlag() = true;

    c.Startup(row.immediate, static_cast<context::progress_mode>(row.mode), row.keep);
    EXPECT_EQ(c.immediate, row.immediate);
    EXPECT_EQ(c.cur_progress_mode, row.mode);
    EXPECT_FALSE(c.op_mode);
    EXPECT_FALSE(c.consistency);
    EXPECT_EQ(c.progress_counter, 0u);
    EXPECT_TRUE(c.cancel_flag);
    if (row.keep) {
      EXPECT_EQ(c.cur_holder, p);
      EXPECT_EQ(c.error, 7u);
      EXPECT_NE(c.kept_virt_fs, nullptr);
      EXPECT_EQ(c.kept_holder, p);
      EXPECT_EQ(c.cur_disk, DiskOf(computer, 1)->GetDiskId());
    } else {
      EXPECT_EQ(c.cur_holder, nullptr);
      EXPECT_EQ(c.error, 0u);
      EXPECT_EQ(c.kept_virt_fs, nullptr);
      EXPECT_EQ(c.kept_holder, nullptr);
      EXPECT_EQ(c.cur_disk, 0u);
      EXPECT_EQ(c.computer, GetComputerId(GetLocalComputer()));
      EXPECT_EQ(c.default_target_align_mode, 80u);
    }
    *DaGetCancelFlag() = false;
  }
}

TEST_F(ContextTest, DeleteInTmpModeIsRefusedAndLeavesThePartition) {
  const std::string image = Sfdisk("t.img", 512, kMbrPrimaries);
  const std::string copy = Copy(image);
  emulated_computer* computer = m_host.OpenEmulated({image});
  ASSERT_NE(computer, nullptr);
  context& c = GetContext();
  c.tmp = true;
  for (bool commit : {false, true}) {
    c.immediate = commit;
    c.error = 0;
    c.SetCurPart(PartAt(DiskOf(computer, 1), 2304));
    c.DeleteCurPart(0);
    EXPECT_EQ(c.error, ContextError::kTmpDelete);
    EXPECT_NE(PartAt(DiskOf(computer, 1), 2304), nullptr);
    // Clearing the disk deletes nothing either, and stops there.
    c.error = 0;
    c.SetCurDisk(DiskOf(computer, 1));
    c.ClearDisk(0, false, 0);
    EXPECT_EQ(c.error, ContextError::kTmpDelete);
    EXPECT_NE(PartAt(DiskOf(computer, 1), 2304), nullptr);
  }
  EXPECT_TRUE(Same(image, copy));
}

TEST_F(ContextTest, AKeptPartitionNeverRealisedGivesItsLetterBackOnDelete) {
  const std::string image = Sfdisk("k.img", 512, kMbrPrimaries);
  emulated_computer* computer = m_host.OpenEmulated({image});
  ASSERT_NE(computer, nullptr);
  computer->SetStartupFlags(computer->GetStartupFlags() | kStartupHookedLetters);
  const unsigned int bitF = 1u << ('F' - 'C');
  computer->SetCurrentFreeLetters(0xFFFFFF & ~bitF);

  context& c = GetContext();
  c.kept_virt_fs = std::make_shared<virt_fs>();
  c.kept_holder = nullptr;
  c.cur_holder = nullptr;
  c.context_letter = 'F';
  c.context_letter_computer = computer->GetId();
  c.reserved_part_id = 12;
  const unsigned int idBefore = GetCurrentPartitionIdNew();
  c.DeleteCurPart(0);
  EXPECT_EQ(c.error, 0u);
  EXPECT_EQ(computer->GetCurrentFreeLetters(), 0xFFFFFFu);
  EXPECT_EQ(c.context_letter, 0);
  EXPECT_EQ(c.context_letter_computer, 0u);
  EXPECT_EQ(c.kept_virt_fs, nullptr);
  EXPECT_EQ(c.reserved_part_id, 0u);
  EXPECT_NE(GetCurrentPartitionIdNew(), idBefore);
}

TEST_F(ContextTest, LockedDisksRefuseIndexAtOnceAndActiveOrHiddenOnlyInTheCommit) {
  const std::string image = Sfdisk("l.img", 512, kMbrPrimaries);
  LockableComputer computer({image});
  stddisk* disk = computer.Disk(1);
  holder* p = PartAt(disk, 4352);
  ASSERT_NE(p, nullptr);
  computer.SetReadWrite(false);
  ASSERT_FALSE(disk->IsPsChangable());

  struct Row {
    const char* what;
    void (*call)(context&);
    bool commit;
    unsigned int error;
  };
  const Row rows[] = {
      {"index", [](context& c) { c.SetIndex(1); }, false, ContextError::kLocked},
      {"type", [](context& c) { c.SetType(prop_type, nullptr, 0x0b); }, false, ContextError::kLocked},
      {"active", [](context& c) { c.SetActive(); }, false, 0},
      {"hidden", [](context& c) { c.SetHidden(1); }, false, 0},
      {"active", [](context& c) { c.SetActive(); }, true, ContextError::kLocked},
      {"hidden", [](context& c) { c.SetHidden(0); }, true, ContextError::kLocked},
      {"index", [](context& c) { c.SetIndex(2); }, true, ContextError::kLocked},
      {"delete", [](context& c) { c.DeleteCurPart(0); }, false, ContextError::kLocked},
      {"clear_disk", [](context& c) { c.ClearDisk(0, false, 0); }, false, ContextError::kLocked},
      {"wipe", [](context& c) { c.Wipe(1); }, false, ContextError::kLocked},
  };
  context& c = GetContext();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.what) + (row.commit ? " in the commit" : " queued"));
    c.immediate = row.commit;
    c.error = 0;
    c.SetCurPart(p);
    row.call(c);
    EXPECT_EQ(c.error, row.error);
  }
  c.immediate = false;
  EXPECT_EQ(PartAt(disk, 4352), p);
}

TEST_F(ContextTest, UserPropertyAndUserOperationFollowTheMode) {
  context& c = GetContext();
  // The commit asks the user-commit callback; a refusal keeps the value.
  const DaUserCommitCallBack saved = DaGetUserCommitCallBack();
  c.user_property = 5;
  c.immediate = true;
  DaSetUserCommitCallBack(&RefuseUserCommit);
  c.SetUserProperty(9);
  EXPECT_EQ(c.error, ContextError::kUserRefused);
  EXPECT_EQ(c.user_property, 5u);
  c.error = 0;
  DaSetUserCommitCallBack(&DoubleUserCommit);
  c.SetUserProperty(9);
  EXPECT_EQ(c.error, 0u);
  EXPECT_EQ(c.user_property, 18u);
  DaSetUserCommitCallBack(saved);
  c.immediate = false;
  c.SetUserProperty(3);
  EXPECT_EQ(c.user_property, 3u);

  struct Row {
    bool tmp;
    bool commit;
    unsigned int mode;
    std::vector<std::string> calls;
  };
  const Row rows[] = {
      {false, false, 0, {"queue"}},
      {true, false, 0, {"discard", "destroy"}},
      {false, true, 0, {"execute"}},
      {false, false, 1, {"describe"}},  // no record is kept: the text is freed
  };
  for (const Row& row : rows) {
    std::vector<std::string> calls;
    auto* op = new RecordingUserOp(calls);
    c.tmp = row.tmp;
    c.immediate = row.commit;
    c.cur_progress_mode = static_cast<context::progress_mode>(row.mode);
    g_commitCalls.clear();
    c.UserOp(op);
    c.UserOp(nullptr);
    EXPECT_EQ(calls, row.calls);
    EXPECT_EQ(g_commitCalls, row.commit ? std::vector<unsigned int>{prop_user_op} : std::vector<unsigned int>{});
    if (!row.tmp) op->Destroy();
  }
  c.tmp = false;
  c.immediate = false;
  c.cur_progress_mode = context::progress_none;
}

// ---- views ----

TEST_F(ContextTest, ViewUpdatesDropOnlyTheKeptOrMergeView) {
  const std::string image = Sfdisk("v.img", 512, kMbrPrimaries);
  emulated_computer* computer = m_host.OpenEmulated({image});
  ASSERT_NE(computer, nullptr);
  AttachViews(computer);
  stddisk* disk = DiskOf(computer, 1);
  holder* a = PartAt(disk, 256);
  holder* b = PartAt(disk, 2304);
  context& c = GetContext();
  c.UpdateVirtFs(GetVirtFs(a));
  c.UpdateMergeVirtFs(GetVirtFs(b));
  c.create_params = new create_part_params();
  c.DeleteHolderVirtFss(PartAt(disk, 4352));
  EXPECT_EQ(c.kept_virt_fs, GetVirtFs(a));
  EXPECT_EQ(c.merge_virt_fs, GetVirtFs(b));
  // A replacement view, even a non-null one, drops the create parameters.
  c.UpdateVirtFs(GetVirtFs(a));
  EXPECT_EQ(c.create_params, nullptr);
  c.DeleteDiskVirtFss(disk);
  EXPECT_EQ(c.kept_virt_fs, nullptr);
  EXPECT_EQ(c.merge_virt_fs, nullptr);
}

TEST_F(ContextTest, KeptFileSystemsKeepTheViewAndTheOpenVolume) {
  const std::string image = Sfdisk("kv.img", 512, kMbrPrimaries);
  emulated_computer* computer = m_host.OpenEmulated({image});
  ASSERT_NE(computer, nullptr);
  AttachViews(computer);
  holder* p = PartAt(DiskOf(computer, 1), 2304);
  const std::shared_ptr<virt_fs> view = GetVirtFs(p);
  vol_handler* handler = p->GetVolHandler();
  ASSERT_NE(handler, nullptr);
  const unsigned int refs = handler->GetRefCount();
  p->SetVolLetter('K');
  {
    auto* kept = new kept_virt_fs(p, true);
    GetKeptVirtFsList().AddLast(kept);
    EXPECT_EQ(kept->id, p->GetId());
    EXPECT_EQ(kept->fs, view);
    EXPECT_EQ(GetVirtFs(p), nullptr);
    EXPECT_EQ(kept->handler, handler);
    EXPECT_EQ(kept->letter, 'K');
    EXPECT_EQ(p->GetVolHandler(), nullptr);
    EXPECT_EQ(view->FirstSector, 2304u);
    EXPECT_EQ(view->Size, 2048u);
    EXPECT_EQ(kept->GetOrdinal(), 1u);
    // A holder without a view keeps nothing, not even its handler.
    holder* bare = PartAt(DiskOf(computer, 1), 4352);
    SetVirtFs(bare, nullptr);
    auto* empty = new kept_virt_fs(bare, true);
    EXPECT_EQ(empty->handler, nullptr);
    EXPECT_EQ(empty->fs, nullptr);
    delete empty;
    EXPECT_EQ(handler->GetRefCount(), refs);
    GetKeptVirtFsList().Clear();
  }
}

// ---- letters ----

class LetterTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    DaSetLetterSwitches(true, true);
    m_image = Sfdisk("letters.img", 512, kMbrPrimaries);
    m_computer = m_host.OpenEmulated({m_image});
    ASSERT_NE(m_computer, nullptr);
    m_computer->SetStartupFlags(m_computer->GetStartupFlags() | kStartupHookedLetters);
    AttachViews(m_computer);
    m_part = PartAt(DiskOf(m_computer, 1), 256);
  }
  void TearDown() override {
    DaSetLetterSwitches(false, false);
    ContextTest::TearDown();
  }
  unsigned int Mask() const { return m_computer->GetCurrentFreeLetters(); }
  static unsigned int Bit(char l) { return 1u << (l - 'C'); }
  // The partition holds `letter` (0: none), taken out of the free letters.
  void Give(char letter, bool fixed) {
    m_part->SetVolLetter(letter);
    GetVirtFs(m_part)->wantedLetter = letter;
    GetVirtFs(m_part)->letterFixed = fixed ? 1 : 0;
  }

  std::string m_image;
  emulated_computer* m_computer = nullptr;
  holder* m_part = nullptr;
};

TEST_F(LetterTest, EveryLetterTakenMeansNoLetterAndTheSameMask) {
  m_computer->SetCurrentFreeLetters(0);
  Give(0, false);
  context& c = GetContext();
  c.SetCurPart(m_part);
  c.RefreshCurrentLetter();
  EXPECT_EQ(m_part->GetVolLetter(), 0);
  EXPECT_EQ(Mask(), 0u);
  // The lowest free letter when one frees up.
  m_computer->SetCurrentFreeLetters(Bit('H') | Bit('J'));
  c.RefreshCurrentLetter();
  EXPECT_EQ(m_part->GetVolLetter(), 'H');
  EXPECT_EQ(Mask(), Bit('J'));
}

TEST_F(LetterTest, HiddenLosesALetterThatWasNotFixed) {
  m_computer->SetCurrentFreeLetters(0xFFFFFF & ~Bit('E'));
  Give('E', true);
  context& c = GetContext();
  c.SetCurPart(m_part);
  c.SetHidden(1);
  EXPECT_EQ(c.error, 0u);
  // Hiding turned the explicit letter into a wish, which a hidden
  // partition does not get.
  EXPECT_EQ(GetVirtFs(m_part)->letterFixed, 0);
  EXPECT_EQ(m_part->GetVolLetter(), 0);
  EXPECT_EQ(Mask(), 0xFFFFFFu);
  // Shown again, the wish is had.
  c.SetHidden(0);
  EXPECT_EQ(m_part->GetVolLetter(), 'E');
  EXPECT_EQ(Mask(), 0xFFFFFF & ~Bit('E'));
}

TEST_F(LetterTest, ExplicitLettersAreHadOrNoLetterAtAll) {
  m_computer->SetCurrentFreeLetters(0xFFFFFF & ~Bit('E'));
  Give('E', false);
  context& c = GetContext();
  c.SetCurPart(m_part);
  struct Row {
    char asked;
    char got;
    unsigned int mask;
  };
  const unsigned int all = 0xFFFFFF;
  const Row rows[] = {
      {'G', 'G', all & ~Bit('G')},
      {'A', 0, all},         // outside C..Z: no letter
      {'[', 0, all},
      {'Z', 'Z', all & ~Bit('Z')},
      {'C', 'C', all & ~Bit('C')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.asked);
    c.SetLetter(row.asked);
    EXPECT_EQ(c.error, 0u);
    EXPECT_EQ(m_part->GetVolLetter(), row.got);
    EXPECT_EQ(GetVirtFs(m_part)->letterFixed, 1);
    EXPECT_EQ(Mask(), row.mask);
  }
  // A fixed letter another partition holds is not had.
  m_computer->SetCurrentFreeLetters(Mask() & ~Bit('M'));
  c.SetLetter('M');
  EXPECT_EQ(m_part->GetVolLetter(), 0);
}

TEST_F(LetterTest, ComputersWithoutLettersAndTypesWithoutLetters) {
  context& c = GetContext();
  c.SetCurPart(m_part);
  m_computer->SetCurrentFreeLetters(0xFFFFFF);
  // A Linux type takes no letter unless asked for explicitly.
  Give(0, false);
  c.SetType(prop_type, nullptr, 0x83);
  EXPECT_EQ(m_part->GetVolLetter(), 0);
  EXPECT_EQ(Mask(), 0xFFFFFFu);
  // Without letter assignment on the computer nothing changes.
  m_computer->SetStartupFlags(m_computer->GetStartupFlags() & ~kStartupHookedLetters);
  c.SetLetter('D');
  EXPECT_EQ(m_part->GetVolLetter(), 0);
  EXPECT_EQ(Mask(), 0xFFFFFFu);
}

// ---- wiping ----

// Whether `count` sectors of `sectorSize` bytes from `first` read as zeros.
bool Zeros(const std::string& image, unsigned int sectorSize, unsigned long long first, unsigned long long count) {
  return RunShell("dd if='" + image + "' bs=" + std::to_string(sectorSize) + " skip=" + std::to_string(first) +
                  " count=" + std::to_string(count) + " 2>/dev/null | cmp -s -n " +
                  std::to_string(count * sectorSize) + " - /dev/zero") == 0;
}
// Whether the sectors equal those of the copy.
bool SameRange(const std::string& a, const std::string& b, unsigned int sectorSize, unsigned long long first,
               unsigned long long count) {
  const std::string at = std::to_string(first * sectorSize);
  return RunShell("cmp -s -i " + at + ":" + at + " -n " + std::to_string(count * sectorSize) + " '" + a + "' '" + b +
                  "'") == 0;
}

holder* FreeAt(stddisk* disk, unsigned long long sector) {
  for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext())
    if (h->IsFree() && !h->IsPartition() && !h->IsTable() && h->GetStart() <= sector && sector <= h->GetEnd())
      return h;
  return nullptr;
}

class WipeTest : public ContextTest, public ::testing::WithParamInterface<unsigned int> {
 protected:
  // Three primaries, every sector up to 8192 filled with random bytes.
  std::string Filled(const std::string& name) {
    const unsigned int s = GetParam();
    const std::string image = Sfdisk(name, s, kMbrPrimaries);
    EXPECT_EQ(RunShell("dd if=/dev/urandom of='" + image + "' bs=" + std::to_string(s) +
                       " seek=256 count=7936 conv=notrunc 2>/dev/null"),
              0);
    return image;
  }
};

TEST_P(WipeTest, PartitionsAndFreeSpaceReadAsZerosAndTheirNeighboursStay) {
  const unsigned int s = GetParam();
  struct Row {
    const char* what;
    bool freeSpace;
    unsigned int passes;
  };
  for (const Row& row : {Row{"partition", false, 1}, Row{"partition", false, 2}, Row{"free space", true, 1},
                         Row{"free space", true, 2}}) {
    SCOPED_TRACE(std::string(row.what) + " x" + std::to_string(row.passes));
    const std::string image = Filled(std::string(row.freeSpace ? "f" : "p") + std::to_string(row.passes) + ".img");
    const std::string copy = Copy(image);
    emulated_computer* computer = m_host.OpenEmulated({image}, {s});
    ASSERT_NE(computer, nullptr);
    AttachViews(computer);
    stddisk* disk = DiskOf(computer, 1);
    holder* target = row.freeSpace ? FreeAt(disk, 6400) : PartAt(disk, 2304);
    ASSERT_NE(target, nullptr);
    const unsigned long long first = target->GetStart();
    const unsigned long long count = target->GetSize();

    context& c = GetContext();
    // Queued, nothing is written; the commit writes.
    c.SetCurPart(target);
    c.Wipe(row.passes);
    EXPECT_EQ(c.error, 0u);
    EXPECT_TRUE(Same(image, copy));
    c.immediate = true;
    g_commitCalls.clear();
    c.SetCurPart(row.freeSpace ? FreeAt(disk, 6400) : PartAt(disk, 2304));
    c.Wipe(row.passes);
    c.immediate = false;
    EXPECT_EQ(c.error, 0u);
    EXPECT_TRUE(c.resizer_error.IsSuccess());
    EXPECT_EQ(g_commitCalls, std::vector<unsigned int>{prop_wipe});
    EXPECT_TRUE(Zeros(image, s, first, count));
    EXPECT_TRUE(SameRange(image, copy, s, 0, first));
    const unsigned long long end = first + count;
    if (end < 8192) {
      EXPECT_TRUE(SameRange(image, copy, s, end, 8192 - end));
    }
    computer->Destroy();
  }
}

TEST_P(WipeTest, ACancelledWipeEndsWithTheCancelVisible) {
  const unsigned int s = GetParam();
  const std::string image = Filled("c.img");
  const std::string copy = Copy(image);
  emulated_computer* computer = m_host.OpenEmulated({image}, {s});
  ASSERT_NE(computer, nullptr);
  context& c = GetContext();
  c.SetCurPart(PartAt(DiskOf(computer, 1), 2304));
  c.immediate = true;
  *DaGetCancelFlag() = true;
  c.Wipe(1);
  c.immediate = false;
  EXPECT_EQ(c.resizer_error.GetCode(), 0x70022u);
  EXPECT_TRUE(c.cancel_flag);
  EXPECT_NE(c.error, ContextError::kWipe);
  EXPECT_TRUE(Same(image, copy));
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, WipeTest, ::testing::Values(512u, 4096u));

TEST_F(ContextTest, WipeRefusesWhatItCannotWipeAndReportsFailedWrites) {
  const std::string image = Sfdisk("w.img", 512, kMbrPrimaries);
  Testing::ClassicTestComputer computer({image});
  Testing::ClassicImageDisk* disk = computer.Disk(1);
  context& c = GetContext();

  // Zero passes: nothing at all, not even the selection check.
  c.cur_holder = nullptr;
  c.Wipe(0);
  EXPECT_EQ(c.error, 0u);
  c.Wipe(1);
  EXPECT_EQ(c.error, ContextError::kNoPartition);
  c.error = 0;
  c.SetCurPart(disk->GetMbr(kPSCurrent));
  c.Wipe(1);
  EXPECT_EQ(c.error, ContextError::kNoPartition);

  c.error = 0;
  disk->FailSector(2304, Fdisk::DiskOpWrite);
  c.SetCurPart(PartAt(disk, 2304));
  c.immediate = true;
  c.Wipe(1);
  c.immediate = false;
  EXPECT_EQ(c.error, ContextError::kWipe);
}

// ---- clearing ----

// A disk that records when it is initialised and when it is written.
class RecordingDisk : public Testing::ClassicImageDisk {
 public:
  RecordingDisk(const std::string& path, std::vector<std::string>& events)
      : ClassicImageDisk(path), m_events(events) {}
  Common::Error InitializeInt() override {
    m_events.push_back("initialise");
    return m_initFailure;
  }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override {
    if (op == Fdisk::DiskOpWrite && (m_events.empty() || m_events.back() != "write")) m_events.push_back("write");
    return ClassicImageDisk::IoOp(op, sector, buffer, count);
  }
  void FailInitialise(const Common::Error& e) { m_initFailure = e; }

 private:
  std::vector<std::string>& m_events;
  Common::Error m_initFailure;
};

// A classic computer over one recording disk.
struct RecordingComputer {
  explicit RecordingComputer(const std::string& image) : computer(std::vector<std::string>{}) {
    disk = new RecordingDisk(image, events);
    disk->SetBiosNumber(0x80);
    computer.AddDisk(disk);
    LoadDiskPs(disk);
    computer.Refresh();
  }
  std::vector<std::string> events;
  Testing::ClassicTestComputer computer;
  RecordingDisk* disk = nullptr;
};

TEST_F(ContextTest, ClearingADiskWithoutPartitionsInitialisesItFirst) {
  struct Row {
    const char* script;
    unsigned int passes;
    bool initialised;
  };
  for (const Row& row : {Row{"label: dos\\n", 1, true}, Row{"label: dos\\n", 0, true},
                         Row{"label: dos\\nstart=256, size=2048, type=83\\n", 1, false}}) {
    SCOPED_TRACE(std::string(row.script) + std::to_string(row.passes));
    const std::string image = m_host.Dir().Join("init.img");
    ASSERT_EQ(RunShell("rm -f '" + image + "'; truncate -s 4M '" + image + "' && printf '" + row.script +
                       "' | sfdisk -q '" + image + "' >/dev/null 2>&1"),
              0);
    RecordingComputer r(image);
    context& c = GetContext();
    c.SetCurDisk(r.disk);
    c.immediate = true;
    c.ClearDisk(row.passes, false, 0);
    c.immediate = false;
    EXPECT_EQ(c.error, 0u);
    const auto init = std::find(r.events.begin(), r.events.end(), "initialise");
    EXPECT_EQ(init != r.events.end(), row.initialised);
    if (row.initialised && row.passes != 0) {
      // Wiped, then initialised, then the new scheme written.
      ASSERT_GE(r.events.size(), 3u);
      EXPECT_EQ(r.events[0], "write");
      EXPECT_EQ(r.events[1], "initialise");
      EXPECT_EQ(r.events.back(), "write");
    }
    if (row.passes != 0) {
      EXPECT_TRUE(Zeros(image, 512, 1, 8191));
    }
    EXPECT_EQ(RunShell("sfdisk -d '" + image + "' 2>/dev/null | grep -q 'label: dos'"), 0);
    EXPECT_TRUE(FdiskList(image, 512).empty());
  }
}

TEST_F(ContextTest, SchemeFailuresOfAClearingAreReported) {
  const std::string image = m_host.Dir().Join("fail.img");
  ASSERT_EQ(RunShell("truncate -s 4M '" + image + "' && printf 'label: dos\\n' | sfdisk -q '" + image +
                     "' >/dev/null 2>&1"),
            0);
  RecordingComputer r(image);
  r.disk->FailInitialise(Common::Error(COMMON_LOCATION, 0x100C99, "scripted"));
  context& c = GetContext();
  c.SetCurDisk(r.disk);
  c.immediate = true;
  c.ClearDisk(0, false, 0);
  c.immediate = false;
  EXPECT_EQ(c.error, ContextError::kFailed);
  EXPECT_EQ(c.resizer_error.GetCode(), 0x100C99u);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0].disk, r.disk->GetDiskId());
  EXPECT_EQ(g_errors[0].property, prop_clear_disk);
  EXPECT_EQ(g_errors[0].code, 0x100C99u);
  // The scheme is still set up in the model.
  EXPECT_NE(r.disk->GetMainPSHolder(kPSCurrent), nullptr);
}

TEST_F(ContextTest, ClearingADiskTakesItsPartsOfEasyVolumesOffTheEasyVolumeDisk) {
  const std::string a = Sfdisk("ea.img", 512, kMbrPrimaries);
  const std::string b = Sfdisk("eb.img", 512, kMbrPrimaries);
  emulated_computer* computer = m_host.OpenEmulated({a, b});
  ASSERT_NE(computer, nullptr);
  // The easy-volume disk of the first loaded computer lists the composite
  // volumes.
  da_computer* first = GetNextComputer(nullptr, nullptr);
  if (auto* plain = dynamic_cast<plain_computer*>(first); plain && !first->GetEasyVolDisk()) plain->CreateEasyVol();
  stddisk* easy = first->GetEasyVolDisk();
  ASSERT_NE(easy, nullptr);
  const unsigned int idA = DiskOf(computer, 1)->GetDiskId();
  const unsigned int idB = DiskOf(computer, 2)->GetDiskId();
  auto locations = [](std::initializer_list<unsigned int> disks) {
    auto* out = new vol_location[disks.size()];
    unsigned int i = 0;
    for (unsigned int d : disks) out[i++] = vol_location{d, 0, 256, 2048};
    return out;
  };
  auto* spanning = new holder_easy_vol(easy, 2, locations({idB, idA}), 4096, nullptr, 0);
  auto* other = new holder_easy_vol(easy, 1, locations({idB}), 2048, nullptr, 0);
  auto* unplaced = new holder_easy_vol(easy, 0, nullptr, 2048, nullptr, 0);
  auto* freeEntry = new holder(easy, 0, 2048, 0, nullptr);
  for (holder* h : std::initializer_list<holder*>{spanning, other, unplaced, freeEntry})
    easy->GetHolderList().AddLast(h);

  // The disk's own computer lists its composite volumes as well.
  if (!computer->GetEasyVolDisk()) computer->CreateEasyVol();
  stddisk* ownEasy = computer->GetEasyVolDisk();
  holder* own = new holder_easy_vol(ownEasy, 1, locations({idA}), 2048, nullptr, 0);
  ownEasy->GetHolderList().AddLast(own);

  context& c = GetContext();
  c.SetCurDisk(DiskOf(computer, 1));
  c.ClearDisk(0, false, 0);
  EXPECT_EQ(c.error, 0u);
  std::vector<holder*> left;
  for (holder* h = easy->GetHolderList().GetFirst(); h; h = h->GetNext()) left.push_back(h);
  EXPECT_EQ(left, (std::vector<holder*>{other, unplaced}));
  for (holder* h = ownEasy->GetHolderList().GetFirst(); h; h = h->GetNext()) EXPECT_NE(h, own);
  EXPECT_EQ(c.cur_holder, nullptr);
}

// ---- progress records and conversion ----

// Progress services that record what the context stores.
struct StoredRecord {
  unsigned int property;
  bool before;
  bool after;
  unsigned long long amount;
  unsigned long long extra;
  unsigned long long weight = 0;
};
std::vector<StoredRecord> g_records;
struct FakeSnapshot {};
progress_partition* MakeFakeSnapshot(const holder*, const PartitionParameters*, unsigned int) {
  return reinterpret_cast<progress_partition*>(new FakeSnapshot);
}
void DeleteFakeSnapshot(progress_partition* p) { delete reinterpret_cast<FakeSnapshot*>(p); }
progress* StoreFake(da_property property, progress_partition* before, progress_partition* after,
                    progress_partition* third, unsigned long long amount, unsigned long long extra) {
  g_records.push_back({property, before != nullptr, after != nullptr, amount, extra});
  DeleteFakeSnapshot(before);
  DeleteFakeSnapshot(after);
  DeleteFakeSnapshot(third);
  if (property == prop_user_op) delete[] reinterpret_cast<unsigned short*>(extra);
  return reinterpret_cast<progress*>(&g_records.back());
}
void SetFakeWeight(progress* record, unsigned long long weight) {
  reinterpret_cast<StoredRecord*>(record)->weight = weight;
}

class ProgressServices {
 public:
  ProgressServices() {
    DaContextServices s = GetDaContextServices();
    s.MakeSnapshot = &MakeFakeSnapshot;
    s.DeleteSnapshot = &DeleteFakeSnapshot;
    s.Store = &StoreFake;
    s.SetWeight = &SetFakeWeight;
    m_previous = SetDaContextServices(s);
    g_records.clear();
    g_records.reserve(64);
  }
  ~ProgressServices() { SetDaContextServices(m_previous); }

 private:
  DaContextServices m_previous;
};

TEST_F(ContextTest, TheProgressPassStoresRecordsAndChangesNoDisk) {
  const std::string image = Sfdisk("pp.img", 512, kMbrPrimaries);
  const std::string copy = Copy(image);
  emulated_computer* computer = m_host.OpenEmulated({image});
  ASSERT_NE(computer, nullptr);
  AttachViews(computer);
  ProgressServices services;
  context& c = GetContext();
  c.Startup(false, static_cast<context::progress_mode>(1), false);
  stddisk* disk = DiskOf(computer, 1);
  c.SetCurPart(PartAt(disk, 256));
  c.SetActive();
  c.SetCurPart(PartAt(disk, 2304));
  c.DeleteCurPart(0);
  c.SetCurPart(PartAt(disk, 4352));
  c.Wipe(2);
  c.SetCurDisk(disk);
  c.Deploy(kPSTypeMbr);
  std::vector<std::string> calls;
  auto* op = new RecordingUserOp(calls);
  c.UserOp(op);
  EXPECT_EQ(c.error, 0u);
  c.Startup(false, context::progress_none, true);
  op->Destroy();

  ASSERT_EQ(g_records.size(), 5u);
  EXPECT_EQ(g_records[0].property, prop_active);
  EXPECT_TRUE(g_records[0].before && g_records[0].after);
  EXPECT_EQ(g_records[1].property, prop_delete);
  EXPECT_TRUE(g_records[1].before && !g_records[1].after);
  EXPECT_EQ(g_records[2].property, prop_wipe);
  EXPECT_EQ(g_records[2].extra, 2u);
  EXPECT_EQ(g_records[3].property, prop_deploy);
  EXPECT_EQ(g_records[3].amount, 4096u);
  EXPECT_EQ(g_records[3].extra, kPSTypeMbr);
  EXPECT_NE(c.warning_flags & 0x200, 0u);
  EXPECT_EQ(g_records[4].property, prop_user_op);
  EXPECT_EQ(g_records[4].weight, 77u);
  EXPECT_EQ(calls, (std::vector<std::string>{"describe", "destroy"}));
  EXPECT_TRUE(g_commitCalls.empty());
  EXPECT_TRUE(Same(image, copy));
  c.warning_flags = 0;
}

TEST_F(ContextTest, AFailedConversionIsReportedWithItsCause) {
  const std::string image = Sfdisk("dep.img", 512, kMbrPrimaries);
  const std::string copy = Copy(image);
  emulated_computer* computer = m_host.OpenEmulated({image});
  ASSERT_NE(computer, nullptr);
  context& c = GetContext();
  stddisk* disk = DiskOf(computer, 1);
  const unsigned int diskId = disk->GetDiskId();

  // Queue mode and tmp mode convert nothing.
  c.SetCurDisk(disk);
  c.Deploy(kPSTypeMbr);
  c.tmp = true;
  c.immediate = true;
  c.Deploy(kPSTypeMbr);
  c.tmp = false;
  EXPECT_TRUE(g_commitCalls.empty());
  EXPECT_EQ(c.group_guid, FdiskGuid());

  // Without the dynamic-disk driver the conversion fails.
  c.Deploy(kPSTypeMbr);
  c.immediate = false;
  EXPECT_EQ(c.error, ContextError::kDeploy);
  EXPECT_EQ(g_commitCalls, std::vector<unsigned int>{prop_deploy});
  EXPECT_NE(c.group_guid, FdiskGuid());
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0].disk, diskId);
  EXPECT_EQ(g_errors[0].property, prop_deploy);
  EXPECT_EQ(g_errors[0].code, 0x103010u);
  EXPECT_EQ(c.resizer_error.GetCode(), 0x103010u);
  EXPECT_EQ(c.resizer_error.GetText(), Common::Utf8ToWString("Cannot convert to Dynamic disk."));
  EXPECT_TRUE(c.resizer_error.GetSuberror().Failed());
  EXPECT_TRUE(Same(image, copy));

  c.error = 0;
  c.cur_disk = 0;
  c.Deploy(kPSTypeMbr);
  EXPECT_EQ(c.error, ContextError::kNoDisk);
}

// ---- labels ----

// Until the FAT processors write labels, a test processor in the FAT16 slot
// does: the label into the boot sector's label field, the check request
// into its flag byte, as FAT16 keeps them.
class LabelProcessor : public Testing::TestProcessor<12> {
 public:
  void SetVolumeLabel(const FormatParameters& format) override {
    resizer::AlignedBuffer sector;
    sector.Allocate(4096, 4096);
    Read(0, 1, sector.Data());
    auto* bytes = static_cast<unsigned char*>(sector.Data());
    if (format.SetVolumeLabel) {
      for (unsigned int i = 0; i < 11; ++i)
        bytes[43 + i] = format.VolumeLabel[i] ? static_cast<unsigned char>(format.VolumeLabel[i]) : ' ';
    }
    if (format.ForceCheck) bytes[37] |= 1;
    Write(0, 1, sector.Data());
  }
};

class LabelTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    resizer::RegisterCreator(FsType::kFat16, &resizer::Registrator<LabelProcessor>::Create);
    LabelProcessor::Script() = Testing::TestProcessorScript();
    LabelProcessor::Script().blockCount = 32768 / LabelProcessor::Script().blockSectors;
    m_image = m_host.Dir().Join("fat.img");
    ASSERT_EQ(RunShell("truncate -s 32M '" + m_image + "' && printf 'label: dos\\nstart=2048, size=32768, type=6\\n' | "
                       "sfdisk -q '" + m_image + "' && mkfs.fat -F 16 -n OLDLABEL --offset 2048 '" + m_image +
                       "' 16384 >/dev/null 2>&1"),
              0);
    m_computer = m_host.OpenEmulated({m_image});
    ASSERT_NE(m_computer, nullptr);
    AttachViews(m_computer);
    m_part = PartAt(DiskOf(m_computer, 1), 2048);
    ASSERT_NE(m_part, nullptr);
    real_fs* record = real_fs::Detect(m_part, DaGetCancelFlag(), false, nullptr, 0, 0);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->FSType, FsType::kFat16);
    GetVirtFs(m_part)->SetRealFs(record);
    GetVirtFs(m_part)->LoadFromReal();
  }
  void TearDown() override {
    resizer::RegisterCreator(FsType::kFat16, nullptr);
    ContextTest::TearDown();
  }
  // The boot sector's label field and check flag.
  std::string Label() const {
    return Capture("dd if='" + m_image + "' bs=1 skip=" + std::to_string(2048 * 512 + 43) +
                   " count=11 2>/dev/null");
  }
  int CheckFlag() const {
    const std::string b = Capture("dd if='" + m_image + "' bs=1 skip=" + std::to_string(2048 * 512 + 37) +
                                  " count=1 2>/dev/null | od -An -tu1");
    return std::stoi(b);
  }

  std::string m_image;
  emulated_computer* m_computer = nullptr;
  holder* m_part = nullptr;
};

TEST_F(LabelTest, LabelNowWritesAtOnceAndLabelWaitsForTheCommit) {
  ASSERT_EQ(Label(), "OLDLABEL   ");
  const std::string copy = Copy(m_image);
  context& c = GetContext();
  c.SetCurPart(m_part);
  Common::WString text = Common::Utf8ToWString("QUEUED");
  c.SetLabel(text.data());
  EXPECT_EQ(c.error, 0u);
  EXPECT_TRUE(Same(m_image, copy));
  EXPECT_TRUE(g_commitCalls.empty());

  text = Common::Utf8ToWString("NOWLABEL");
  c.SetLabelNow(text.data());
  EXPECT_EQ(c.error, 0u) << std::hex << c.resizer_error.GetCode() << " "
                         << Common::WStringToUtf8(c.resizer_error.GetText());
  EXPECT_FALSE(c.immediate);
  EXPECT_EQ(Label(), "NOWLABEL   ");
  EXPECT_EQ(g_commitCalls, std::vector<unsigned int>{prop_label});

  // The check request goes the same way, in the commit.
  EXPECT_EQ(CheckFlag() & 1, 0);
  c.SetForceCheckFlag();
  EXPECT_EQ(CheckFlag() & 1, 0);
  c.immediate = true;
  c.SetForceCheckFlag();
  c.immediate = false;
  EXPECT_EQ(c.error, 0u);
  EXPECT_EQ(CheckFlag() & 1, 1);
}

TEST_F(LabelTest, FileSystemsWithoutLabelsAndMissingRecords) {
  context& c = GetContext();
  Common::WString text = Common::Utf8ToWString("X");
  // A partition whose view knows no file system takes no label.
  holder* other = m_part;
  GetVirtFs(other)->FSType = FsType::kNone;
  c.SetCurPart(other);
  c.SetLabel_(text.data());
  EXPECT_EQ(c.error, ContextError::kLabel);
  // Free space is no partition.
  c.error = 0;
  for (holder* h = DiskOf(m_computer, 1)->GetHolderList().GetFirst(); h; h = h->GetNext())
    if (h->IsFree() && !h->IsTable()) c.SetCurPart(h);
  c.SetLabel_(text.data());
  EXPECT_EQ(c.error, ContextError::kNoPartition);
}


TEST_F(ContextTest, ConversionGoesThroughTheDynamicDiskDriver) {
  // The bridge and the engine's drivers, as the shared library carries them.
  Fdisk::Old::InstallBridgeServices();
  Fdisk::Mbr::InstallDriver();
  Fdisk::Gpt::InstallDriver();
  const Fdisk::Stage::ComputerMaker previousMaker = Fdisk::Old::InstallLocalComputer();
  auto script = std::make_shared<Testing::LdmScript>();
  {
    Testing::ScriptedLdmDriver::Installer installer(script);
    const std::string image = Sfdisk("ldm.img", 512, kMbrPrimaries);
    emulated_computer* computer = m_host.OpenEmulated({image});
    ASSERT_NE(computer, nullptr);
    ASSERT_NE(computer->GetCoupleComputer(), nullptr);
    stddisk* disk = DiskOf(computer, 1);
    context& c = GetContext();
    // Before the engine's computer lists the disks, its refresh throws: the
    // conversion fails and says so, and nothing leaves the write.
    c.SetCurDisk(disk);
    c.immediate = true;
    EXPECT_NO_THROW(c.Deploy(kPSTypeMbr));
    c.immediate = false;
    EXPECT_EQ(c.error, ContextError::kDeploy);
    EXPECT_EQ(c.resizer_error.GetCode(), 0x103010u);
    EXPECT_TRUE(c.resizer_error.GetSuberror().Failed());
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_TRUE(script->calls.empty());
    c.error = 0;
    g_errors.clear();
    g_commitCalls.clear();

    ASSERT_TRUE(RefreshCoupleComputer(computer).IsSuccess());
    disk = DiskOf(computer, 1);
    const unsigned int diskId = disk->GetDiskId();
    c.SetCurDisk(disk);
    c.immediate = true;
    c.Deploy(kPSTypeMbr);
    c.immediate = false;
    EXPECT_EQ(c.error, 0u) << std::hex << c.resizer_error.GetSuberror().GetCode() << " " << Common::WStringToUtf8(c.resizer_error.GetSuberror().GetText());
    EXPECT_TRUE(g_errors.empty());
    EXPECT_EQ(g_commitCalls, std::vector<unsigned int>{prop_deploy});
    ASSERT_FALSE(script->calls.empty());
    EXPECT_EQ(script->calls[0].what, "Deploy");
    const Fdisk::Guid group = Fdisk::NamedVars::Get(script->calls[0].request, Fdisk::NamedVars::Key::GroupGuid);
    EXPECT_NE(c.group_guid, FdiskGuid());
    EXPECT_EQ(std::memcmp(&group, &c.group_guid, 16), 0);
    // A second conversion of the same commit joins the same group.
    const FdiskGuid first = c.group_guid;
    if (stddisk* again = GetDiskById(diskId)) {
      c.SetCurDisk(again);
      c.immediate = true;
      c.Deploy(kPSTypeMbr);
      c.immediate = false;
      EXPECT_EQ(c.group_guid, first);
    }
    computer->Destroy();
  }
  Fdisk::Stage::SetComputerMaker(previousMaker);
}


TEST(ContextFormat, OptionsAndRootEntriesAsTheirPropertiesReadAndWriteThem) {
  ContextFormatParameters f;
  struct Row {
    unsigned long long written;
    unsigned int read;
  };
  // 0 forgets the option, 2 gives it set, anything else gives it clear.
  for (const Row& row : {Row{2, 2}, Row{1, 1}, Row{7, 1}, Row{0, 0}, Row{2, 2}}) {
    SCOPED_TRACE(row.written);
    f.SetOption(0x4, row.written);
    EXPECT_EQ(f.GetOption(0x4), row.read);
    EXPECT_EQ(f.GetOption(0x8), 0u);
  }
  EXPECT_EQ(f.FSOptionsMask, 0x4u);
  EXPECT_EQ(f.FSOptions, 0x4u);
  // Root entries are kept in units of 16, rounded up.
  for (const auto& [written, read] : {std::pair{512ull, 512ull}, std::pair{1ull, 16ull}, std::pair{0ull, 0ull},
                                      std::pair{17ull, 32ull}}) {
    f.SetRootEntries(written);
    EXPECT_EQ(f.GetRootEntries(), read) << written;
  }
}


TEST_F(LetterTest, TheKeptPartitionKeepsItsSettingsAndReservesItsLetter) {
  context& c = GetContext();
  stddisk* disk = DiskOf(m_computer, 1);
  m_computer->SetCurrentFreeLetters(0xFFFFFF & ~Bit('C') & ~Bit('D'));
  // A partition being defined on disk 1, not realised on disk; placing it
  // asks the FAT16 processor (the default file system of a new partition).
  EnableFAT16();
  c.SetCurDisk(disk);
  (void)c.Init(prop_create);
  ASSERT_EQ(c.error, 0u);
  ASSERT_EQ(c.target_disk, disk->GetDiskId());
  const std::string copy = Copy(m_image);

  c.SetActive();
  c.SetIndex(2);
  c.SetType(prop_type, nullptr, 0x07);
  c.SetGptType(0);
  Common::WString label = Common::Utf8ToWString("KEPT");
  c.SetLabel_(label.c_str());
  EXPECT_EQ(c.error, 0u);
  EXPECT_EQ(c.active, 1);
  EXPECT_EQ(c.index, 2);
  EXPECT_EQ(c.mbr_type, 0x07);
  EXPECT_EQ(c.gpt_type, FdiskGuid());
  EXPECT_TRUE(c.format_params.SetVolumeLabel);
  EXPECT_EQ(Common::WString(c.format_params.VolumeLabel), label);
  // Not fixed, the kept partition takes the lowest free letter.
  EXPECT_EQ(c.context_letter, 'E');
  EXPECT_EQ(c.context_letter_computer, m_computer->GetId());
  EXPECT_EQ(Mask(), 0xFFFFFF & ~Bit('C') & ~Bit('D') & ~Bit('E'));

  // An explicit letter moves the reservation.
  c.SetLetter('H');
  EXPECT_TRUE(c.letter_fixed);
  EXPECT_EQ(c.context_letter, 'H');
  EXPECT_EQ(Mask(), 0xFFFFFF & ~Bit('C') & ~Bit('D') & ~Bit('H'));
  // Hidden makes it a wish, which a hidden partition does not get.
  c.SetHidden(1);
  EXPECT_EQ(c.hidden, 1);
  EXPECT_FALSE(c.letter_fixed);
  EXPECT_EQ(c.context_letter, 0);
  EXPECT_EQ(Mask(), 0xFFFFFF & ~Bit('C') & ~Bit('D'));
  c.SetHidden(0);
  EXPECT_EQ(c.context_letter, 'H');

  // Each write placed the kept partition in the model (its letter is the
  // reservation). Restoring gives the reservation back, and the placed
  // partition keeps the letter it holds; no disk changed.
  ASSERT_NE(c.kept_holder, nullptr);
  EXPECT_EQ(c.kept_holder->GetVolLetter(), 'H');
  c.RestoreContextLetter();
  EXPECT_EQ(c.context_letter, 0);
  EXPECT_EQ(c.context_letter_computer, 0u);
  EXPECT_EQ(Mask(), 0xFFFFFF & ~Bit('C') & ~Bit('D') & ~Bit('H'));
  c.UpdateVirtFs(nullptr);
  EXPECT_TRUE(g_commitCalls.empty());
  EXPECT_TRUE(Same(m_image, copy));
}

TEST_F(ContextTest, TheLbaFlagFollowsTheDisk) {
  const std::string image = Sfdisk("lba.img", 512, kMbrPrimaries);
  const std::string copy = Copy(image);
  emulated_computer* computer = m_host.OpenEmulated({image});
  ASSERT_NE(computer, nullptr);
  context& c = GetContext();
  c.SetLbaFlag(true);
  EXPECT_EQ(c.error, ContextError::kNoDisk);
  c.error = 0;
  stddisk* disk = DiskOf(computer, 1);
  c.SetCurDisk(disk);
  c.SetLbaFlag(true);
  EXPECT_EQ(c.error, 0u);
  EXPECT_EQ(disk->GetUserLbaFlag(), 1);
  c.SetLbaFlag(false);
  EXPECT_EQ(disk->GetUserLbaFlag(), 0);
  EXPECT_TRUE(Same(image, copy));
}

}  // namespace
