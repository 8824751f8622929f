// The property interface as the host drives it: start-up, selection and
// reads over emulated and archive computers made from images that sfdisk
// and sgdisk wrote, the error codes of writes, the duration estimate and
// the replay, the commit with its callbacks, cancellation and refresh.

#include "da_api/da_interface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/env.h"
#include "common/text.h"
#include "da_api/context.h"
#include "da_api/da_callbacks.h"
#include "da_api/history.h"
#include "da_api/progress.h"
#include "da_api/strid_objects.h"
#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/easy_vol.h"
#include "fdisk/fs_state.h"
#include "fdisk/vol_handler.h"
#include "fdisk/vol_location.h"
#include "fdisk/commit.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/part_id.h"
#include "fdisk/stddisk.h"
#include "testing/classic_computer.h"
#include "testing/host_driver.h"

namespace property_test {

using Testing::HostDriver;
using Testing::ToolPartition;

constexpr unsigned int kHostFlags = 0x1210;
// As the host starts, but with writes recorded.
constexpr unsigned int kRecordingFlags = 0x1310;

unsigned long long Get(da_property p) { return DaGetProperty(p); }
unsigned int Error() { return static_cast<unsigned int>(DaGetProperty(prop_error)); }

std::vector<unsigned int> g_commits;
void RecordCommit(da_property p) { g_commits.push_back(p); }

class PropertyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "sgdisk", "jq"}), "");
    ASSERT_TRUE(Common::SetEnvVariable(Common::Utf8ToWString("KESTROM_PROC_PARTITIONS_LOCATION").c_str(),
                                       Common::Utf8ToWString("/dev/null").c_str()));
    g_commits.clear();
    DaStartup(kRecordingFlags);
  }
  void TearDown() override {
    DaSetCommitCallBack(nullptr);
    DaSetFixPartitionCallBack(nullptr);
    DaSetUserCommitCallBack(nullptr);
    DaSetUserProgressCallBack(nullptr);
    DaCleanup();
  }

  // Selects the first disk of the current computer and its partition n.
  static void SelectPartition(unsigned int n) {
    DaSetProperty(prop_cur_disk, 0);
    DaSetProperty(prop_disk_next, 0);
    DaSetProperty(prop_current, n);
  }

  HostDriver m_host;
};

// ---- start-up ----

// A plain computer that records the startup flags it was offered.
class FlagRecordingComputer : public Testing::ClassicTestComputer {
 public:
  using ClassicTestComputer::ClassicTestComputer;
  Common::Error RefreshStartupFlagsEx(unsigned int flags) override {
    offered.push_back(flags);
    return Common::Error();
  }
  std::vector<unsigned int> offered;
};

TEST_F(PropertyTest, StartingTwiceWithTheHostFlagsLoadsNoLocalComputerAndOnlyDiscards) {
  DaCleanup();
  DaStartup(kHostFlags);
  EXPECT_TRUE(DaIsStarted());
  EXPECT_EQ(GetLocalComputer(), nullptr);
  // As the host starts, writes are not recorded.
  EXPECT_EQ(Get(prop_tmp), 1u);
  DaSetProperty(prop_op_mark, 1);
  EXPECT_EQ(Get(prop_history_len), 0u);
  DaSetProperty(prop_tmp, 0);
  DaSetProperty(prop_op_mark, 1);
  EXPECT_EQ(Get(prop_history_len), 1u);

  DaStartup(kHostFlags);
  EXPECT_EQ(GetLocalComputer(), nullptr);
  EXPECT_EQ(Get(prop_history_len), 0u);
  EXPECT_EQ(Get(prop_tmp), 1u);
  EXPECT_EQ(DaGetStartupFlags(), kHostFlags);

  // Other flags reach every computer; none refused, so they are kept.
  const std::string image = m_host.MakeMbrImage("flags.img");
  auto* computer = new FlagRecordingComputer(std::vector<std::string>{image});
  DaStartup(kHostFlags | 0x2);
  EXPECT_EQ(computer->offered, (std::vector<unsigned int>{kHostFlags | 0x2}));
  EXPECT_EQ(DaGetStartupFlags(), kHostFlags | 0x2);

  DaCleanup();
  EXPECT_FALSE(DaIsStarted());
  EXPECT_EQ(GetLoadedComputers().GetLen(), 0u);
}

// ---- selection and reads ----

TEST_F(PropertyTest, SelectionAndReadsOverAnEmulatedAndAnArchiveComputer) {
  const std::string mbr = m_host.MakeMbrImage("sel-mbr.img");
  const std::string gpt = m_host.MakeGptImage("sel-gpt.img");
  const unsigned int emulated = m_host.OpenEmulatedByProperty({mbr, gpt});
  ASSERT_NE(emulated, 0u);
  EXPECT_EQ(Get(prop_computer_emulated), 1u);
  EXPECT_EQ(Get(prop_computer_archive), 0u);
  // Recorded as the computer it opened.
  ASSERT_FALSE(GetHistory().IsEmpty());
  EXPECT_EQ(GetHistory().GetLast()->property, prop_computer);
  EXPECT_EQ(GetHistory().GetLast()->value, emulated);

  // The disks in order, with their sizes and sector sizes.
  DaSetProperty(prop_disk_next, 0);
  const unsigned long long first = Get(prop_cur_disk);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(Get(prop_disk_num), 1u);
  EXPECT_EQ(Get(prop_disk_size1), 64ull * 2048 - 1);
  EXPECT_EQ(Get(prop_sector_size), 512u);
  DaSetProperty(prop_disk_next, 0);
  EXPECT_NE(Get(prop_cur_disk), first);
  EXPECT_EQ(Get(prop_disk_num), 2u);
  DaSetProperty(prop_disk_next, 0);
  EXPECT_EQ(Get(prop_cur_disk), 0u);
  EXPECT_EQ(Get(prop_disk_size1), 0u);
  EXPECT_EQ(Error(), 3u);

  // Partitions of the MBR disk as sfdisk lists them. The classic numbers
  // are the table's: the primaries 1 and 3, the extended table 2, the
  // logical partition 5.
  const std::vector<ToolPartition> listed = HostDriver::SfdiskPartitions(mbr);
  ASSERT_EQ(listed.size(), 4u);
  DaSetProperty(prop_disk_num, 1);
  EXPECT_EQ(Get(prop_cur_disk), first);
  for (unsigned int n : {1u, 3u, 5u}) {
    DaSetProperty(prop_current, n);
    ASSERT_NE(Get(prop_holder), 0u) << n;
    EXPECT_EQ(Get(prop_current), n);
    const auto tool = std::find_if(listed.begin(), listed.end(),
                                   [](const ToolPartition& p) { return p.start == DaGetProperty(prop_begin); });
    ASSERT_NE(tool, listed.end()) << n;
    EXPECT_EQ(Get(prop_size), tool->size) << n;
    EXPECT_EQ(Get(prop_type), std::stoul(tool->type, nullptr, 16)) << n;
    EXPECT_EQ(Get(prop_is_partition), 1u);
  }
  DaSetProperty(prop_current, 2);
  EXPECT_EQ(Get(prop_is_table), 1u);
  EXPECT_EQ(Get(prop_begin), 18432u);
  // id and holder select the same partition again; the write is recorded.
  DaSetProperty(prop_current, 3);
  const unsigned long long id = Get(prop_id);
  const unsigned long long held = Get(prop_holder);
  DaSetProperty(prop_id, 0);
  EXPECT_EQ(Get(prop_holder), 0u);
  DaSetProperty(prop_id, id);
  EXPECT_EQ(Get(prop_holder), held);
  DaSetProperty(prop_holder, 0);
  DaSetProperty(prop_holder, held);
  EXPECT_EQ(Get(prop_id), id);
  EXPECT_EQ(GetHistory().GetLast()->property, prop_holder);
  // current is recorded as the id it found.
  DaSetProperty(prop_current, 1);
  EXPECT_EQ(GetHistory().GetLast()->property, prop_id);
  EXPECT_EQ(GetHistory().GetLast()->value, Get(prop_id));

  // next_disk walks the top-level list, next_iter the scheme's partitions,
  // next_full every holder of every disk.
  DaSetProperty(prop_id, 0);
  DaSetProperty(prop_next_disk, 0);
  EXPECT_NE(Get(prop_holder), 0u);
  unsigned int partitions = 0;
  DaSetProperty(prop_id, 0);
  for (DaSetProperty(prop_next_iter, 0); Get(prop_holder); DaSetProperty(prop_next_iter, 0)) ++partitions;
  EXPECT_EQ(partitions, 3u);
  DaSetProperty(prop_id, 0);
  DaSetProperty(prop_cur_disk, 0);
  DaSetProperty(prop_next_disk, 0);
  EXPECT_EQ(Error(), 3u);
  unsigned int holders = 0;
  bool sawGpt = false;
  for (DaSetProperty(prop_next_full, 0); Get(prop_holder); DaSetProperty(prop_next_full, 0)) {
    ++holders;
    if (Get(prop_disk_num) == 2) sawGpt = true;
  }
  EXPECT_GT(holders, 4u);
  EXPECT_TRUE(sawGpt);

  // The GPT disk's first partition as sgdisk reports it.
  DaSetProperty(prop_disk_num, 2);
  DaSetProperty(prop_id, 0);
  do {
    DaSetProperty(prop_next_disk, 0);
  } while (Get(prop_holder) && !Get(prop_is_partition));
  const ToolPartition g1 = HostDriver::SgdiskPartition(gpt, 1);
  EXPECT_EQ(Get(prop_begin), g1.start);
  EXPECT_EQ(Get(prop_size), g1.size);

  // strid writes: the partition's own strid resolves exactly; a disk named
  // by its number alone is weak (26); a computer strid with more is 25.
  const auto* partStrid = reinterpret_cast<unsigned short*>(Get(prop_strid_partition));
  ASSERT_NE(partStrid, nullptr);
  const unsigned long long gptPart = Get(prop_id);
  DaSetProperty(prop_id, 0);
  DaSetProperty(prop_strid_partition, reinterpret_cast<unsigned long long>(partStrid));
  EXPECT_EQ(Error(), 0u);
  EXPECT_EQ(Get(prop_id), gptPart);
  EXPECT_EQ(GetHistory().GetLast()->property, prop_id);
  delete[] partStrid;
  const Common::WString weakDisk = Common::Utf8ToWString("\\comp_emu(") +
                                   Common::Utf8ToWString("Kestrom test emulated computer") +
                                   Common::Utf8ToWString(")\\hd_num(1)");
  DaSetProperty(prop_strid_disk, reinterpret_cast<unsigned long long>(weakDisk.c_str()));
  EXPECT_EQ(Get(prop_cur_disk), first);
  DaSetProperty(prop_strid_disk, reinterpret_cast<unsigned long long>(weakDisk.c_str()));
  EXPECT_EQ(Error(), 26u);
  const Common::WString weakDiskMore = weakDisk + Common::Utf8ToWString("\\part_type(7)num(1)");
  DaSetProperty(prop_strid_disk, reinterpret_cast<unsigned long long>(weakDiskMore.c_str()));
  EXPECT_EQ(Error(), 27u);
  DaSetProperty(prop_strid_computer, reinterpret_cast<unsigned long long>(weakDisk.c_str()));
  EXPECT_EQ(Error(), 25u);
  EXPECT_EQ(Get(prop_computer), emulated);

  // The archive computer of a backup of both disks.
  da_computer* source = GetComputerById(emulated);
  const std::string bytes = m_host.BackupComputer(source);
  ASSERT_FALSE(bytes.empty());
  const unsigned int archive = m_host.OpenArchiveByProperty(bytes);
  ASSERT_NE(archive, 0u);
  EXPECT_EQ(Get(prop_computer_archive), 1u);
  EXPECT_EQ(Get(prop_archive_pit_cur), 0u);
  DaSetProperty(prop_disk_next, 0);
  EXPECT_EQ(Get(prop_disk_size1), 64ull * 2048 - 1);
  DaSetProperty(prop_current, 1);
  EXPECT_EQ(Get(prop_begin), listed[0].start);
  EXPECT_EQ(Get(prop_size), listed[0].size);
  // computer_archive from the emulated computer finds the archive one.
  DaSetProperty(prop_computer, emulated);
  DaSetProperty(prop_computer_archive, 0);
  EXPECT_EQ(Get(prop_computer), archive);
  DaSetProperty(prop_computer_archive, 0);
  EXPECT_EQ(Get(prop_computer), 0u);
  EXPECT_EQ(Get(prop_archive_pit_cur), static_cast<unsigned long long>(-1));
  EXPECT_EQ(Error(), 19u);

  // close_computer ends the archive computer and returns to none (there is
  // no local one); without a computer it is error 19.
  DaSetProperty(prop_computer, archive);
  DaSetProperty(prop_close_computer, 0);
  EXPECT_EQ(Error(), 0u);
  EXPECT_EQ(GetComputerById(archive), nullptr);
  EXPECT_EQ(Get(prop_computer), 0u);
  DaSetProperty(prop_close_computer, 0);
  EXPECT_EQ(Error(), 19u);
}

// ---- the queue through properties, then the commit ----

bool Same(const std::string& a, const std::string& b) {
  return Testing::RunShell("cmp -s '" + a + "' '" + b + "'") == 0;
}

// The id of the partition of the current disk that starts at `start`.
unsigned long long PartitionAt(unsigned long long start) {
  DaSetProperty(prop_id, 0);
  for (DaSetProperty(prop_next_disk, 0); Get(prop_holder); DaSetProperty(prop_next_disk, 0))
    if (Get(prop_is_partition) && Get(prop_begin) == start) return Get(prop_id);
  return 0;
}

TEST_F(PropertyTest, QueuedWritesChangeNoDiskUntilTheCommitWritesThem) {
  const std::string primaries =
      "label: dos\\nlabel-id: 0x11223344\\n"
      "start=256, size=2048, type=7\\n"
      "start=2304, size=2048, type=83\\n"
      "start=4352, size=2048, type=7\\n";
  const std::string d1 = m_host.MakeSfdiskImage("q1.img", 64, primaries);
  const std::string d2 = m_host.MakeSfdiskImage("q2.img", 64, primaries);
  const std::string d3 = m_host.MakeSfdiskImage("q3.img", 64, "label: dos\\nstart=256, size=2048, type=83\\n");
  std::vector<std::string> copies;
  for (const std::string& i : {d1, d2, d3}) {
    ASSERT_EQ(Testing::RunShell("cp '" + i + "' '" + i + ".orig'"), 0);
    copies.push_back(i + ".orig");
  }
  DaSetCommitCallBack(&RecordCommit);
  ASSERT_NE(m_host.OpenEmulatedByProperty({d1, d2, d3}), 0u);

  // Disk 1: delete, active, hidden, type, index and the LBA flag; disk 2:
  // clear_disk; disk 3: disk_init as MBR again.
  auto expectOk = [](const char* what) { EXPECT_EQ(Error(), 0u) << what; };
  DaSetProperty(prop_disk_num, 1);
  const unsigned long long disk1 = Get(prop_cur_disk);
  DaSetProperty(prop_id, PartitionAt(2304));
  DaSetProperty(prop_delete, 0);
  expectOk("delete");
  DaSetProperty(prop_id, PartitionAt(256));
  DaSetProperty(prop_active, 0);
  expectOk("active");
  DaSetProperty(prop_id, PartitionAt(4352));
  DaSetProperty(prop_hidden, 1);
  expectOk("hidden");
  DaSetProperty(prop_id, PartitionAt(256));
  DaSetProperty(prop_type, 0x0b);
  expectOk("type");
  DaSetProperty(prop_id, PartitionAt(4352));
  DaSetProperty(prop_index, 1);
  expectOk("index");
  DaSetProperty(prop_cur_disk, disk1);
  DaSetProperty(prop_lba_flag, 1);
  expectOk("lba_flag");
  DaSetProperty(prop_disk_num, 2);
  DaSetProperty(prop_clear_disk, 0);
  expectOk("clear_disk");
  DaSetProperty(prop_disk_num, 3);
  DaSetProperty(prop_disk_init, kPSTypeMbr);
  expectOk("disk_init");

  EXPECT_TRUE(g_commits.empty());
  EXPECT_TRUE(Same(d1, copies[0]) && Same(d2, copies[1]) && Same(d3, copies[2]));

  DaCommit();
  EXPECT_EQ(Error(), 0u);
  EXPECT_EQ(Get(prop_history_len), 0u);
  EXPECT_EQ(g_commits,
            (std::vector<unsigned int>{prop_delete, prop_active, prop_hidden, prop_type, prop_index, prop_lba_flag,
                                       prop_clear_disk, prop_clear_disk, prop_commit}));
  const std::string dump = Testing::Capture("sfdisk -d '" + d1 + "'");
  EXPECT_NE(dump.find("start=         256, size=        2048, type=b, bootable"), std::string::npos) << dump;
  EXPECT_NE(dump.find("start=        4352, size=        2048, type=17"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("start=        2304"), std::string::npos) << dump;
  for (const std::string& cleared : {d2, d3}) {
    const std::string table = Testing::Capture("sfdisk -d '" + cleared + "' 2>&1");
    EXPECT_NE(table.find("label: dos"), std::string::npos) << table;
    EXPECT_EQ(table.find("start="), std::string::npos) << table;
  }
}

// ---- errors of writes ----

TEST_F(PropertyTest, WritesReportTheirFailuresByCode) {
  // Without errors the texts say so, and DaGetError hands out none.
  EXPECT_EQ(Common::WString(reinterpret_cast<const unsigned short*>(Get(prop_resizer_error_text))),
            Common::Utf8ToWString("No error"));
  EXPECT_FALSE(DaGetError(prop_resizer_error).Failed());
  EXPECT_FALSE(DaGetError(prop_fs_error).Failed());
  EXPECT_FALSE(DaGetError(prop_label).Failed());
  // A read-only property.
  DaSetProperty(prop_disk_model, 1);
  EXPECT_EQ(Error(), 6u);
  // Reading error twice gives the same code; another read clears it.
  EXPECT_EQ(Error(), 6u);
  Get(prop_tmp);
  EXPECT_EQ(Error(), 0u);

  // An emulated computer whose disk did not open is no computer.
  const std::string image = m_host.MakeMbrImage("bad.img");
  auto state = std::make_shared<Testing::FileEmulatedComputerReader::State>();
  state->failDevice[1] = true;
  EXPECT_EQ(m_host.OpenEmulatedByProperty({image}, {}, state), 0u);
  EXPECT_EQ(m_host.LastOpenError(), 19u);
  EXPECT_EQ(Get(prop_computer), 0u);
  EXPECT_EQ(GetHistory().GetLast()->property, prop_computer);
  EXPECT_EQ(GetHistory().GetLast()->value, 0u);
  // So is an archive without a reader, or one opened while cancelled.
  DaSetProperty(prop_open_archive, 0);
  EXPECT_EQ(Error(), 19u);
  EXPECT_EQ(Get(prop_computer), 0u);
  {
    HostDriver source;
    const std::string img = source.MakeMbrImage("arc.img");
    ASSERT_NE(source.OpenEmulatedByProperty({img}), 0u);
    const std::string bytes = source.BackupComputer(GetComputerById(static_cast<unsigned int>(Get(prop_computer))));
    ASSERT_FALSE(bytes.empty());
    const unsigned long long loaded = GetLoadedComputers().GetLen();
    DaSetProperty(prop_cancel_flag, 1);
    EXPECT_EQ(source.OpenArchiveByProperty(bytes), 0u);
    EXPECT_EQ(source.LastOpenError(), 19u);
    EXPECT_EQ(GetLoadedComputers().GetLen(), loaded);
    DaSetProperty(prop_cancel_flag, 0);
  }

  // Consistency mode compares instead of writing: a wrong value is 20 and
  // nothing else happens.
  ASSERT_NE(m_host.OpenEmulatedByProperty({image}), 0u);
  SelectPartition(1);
  const unsigned long long held = Get(prop_holder);
  const unsigned int before = Get(prop_history_len);
  DaSetProperty(prop_consistency, 1);
  DaSetProperty(prop_full_begin, 12345);
  EXPECT_EQ(Error(), 20u);
  DaSetProperty(prop_id, 0);
  EXPECT_EQ(Error(), 20u);
  DaSetProperty(prop_holder, held);
  EXPECT_EQ(Error(), 0u);
  DaSetProperty(prop_size, Get(prop_size) - 1);
  EXPECT_EQ(Error(), 20u);
  DaSetProperty(prop_consistency, 0);
  EXPECT_EQ(Get(prop_holder), held);
  EXPECT_EQ(Get(prop_history_len), before);

  // Strid selection of something that is not there.
  const Common::WString missing = Common::Utf8ToWString("\\comp_emu(nobody)");
  DaSetProperty(prop_strid_computer, reinterpret_cast<unsigned long long>(missing.c_str()));
  EXPECT_EQ(Error(), 19u);
}

// ---- durations and the replay ----

TEST_F(PropertyTest, TheDurationEstimate) {
  const std::string image = m_host.MakeMbrImage("dur.img");
  ASSERT_NE(m_host.OpenEmulatedByProperty({image}), 0u);
  SelectPartition(3);  // the logical partition: two tables in the top-level list
  auto* h = reinterpret_cast<holder*>(Get(prop_holder));
  ASSERT_NE(h, nullptr);
  auto* disk = h->GetDisk();
  unsigned long long tables = 0;
  for (holder* i = disk->GetHolderList().GetFirst(); i; i = i->GetNext())
    if (i->IsTable()) ++tables;
  ASSERT_EQ(tables, 2u);
  progress_partition before(h, nullptr, 0);
  ASSERT_EQ(GetPartSectors(&before), 4u);
  const unsigned long long speed = disk->GetSpeed();
  ASSERT_NE(speed, 0u);
  EXPECT_EQ(progress::EstimateDuration(prop_delete, &before, nullptr, nullptr, 0, 0),
            2 * (1000ull * 512 * 4 / speed));

  // A context operation whose snapshots have no free sectors still ends.
  PartitionParameters used;
  used.FSType = FsType::kFat16;
  used.FSSize = 1000;
  used.BlockSize = 8;
  used.BlockCount = 125;
  progress_partition full(h, &used, 0);
  EXPECT_GT(progress::EstimateDuration(prop_context, &full, &full, &full, 5000, 0), 0u);
  // An unknown operation counts one.
  EXPECT_EQ(progress::EstimateDuration(prop_op_mark, &full, nullptr, nullptr, 0, 0), 1u);
}

std::vector<unsigned long long> g_progressCalls;
void CountProgress(unsigned int, unsigned long long&, unsigned long long& second, unsigned long long&,
                   unsigned long long& duration) {
  g_progressCalls.push_back(second);
  duration = 5;
}

TEST_F(PropertyTest, TheReplayRunsOnceAndStopsAtAConsistencyMismatch) {
  g_progressCalls.clear();
  DaSetUserProgressCallBack(&CountProgress);
  DaSetProperty(prop_user_property, 11);
  DaSetProperty(prop_user_property, 12);
  DaProgress(1);
  DaProgress(1);
  EXPECT_EQ(g_progressCalls, (std::vector<unsigned long long>{11, 12}));
  EXPECT_EQ(Get(prop_op_len), 2u);
  EXPECT_EQ(GetProgressList().GetFirst()->duration, 5u);

  // A recorded consistency check that fails stops the replay there; the
  // records before it stay.
  history_item::Store(prop_consistency, 1);
  history_item::Store(prop_computer, 999);
  history_item::Store(prop_consistency, 0);
  history_item::Store(prop_user_property, 13);
  g_progressCalls.clear();
  DaClearProgress();
  DaProgress(1);
  EXPECT_EQ(g_progressCalls, (std::vector<unsigned long long>{11, 12}));
  EXPECT_EQ(Error(), 20u);
}

TEST_F(PropertyTest, TheProgressPassRecordsAConversionWithItsWarning) {
  const std::string image = m_host.MakeMbrImage("deploy.img");
  ASSERT_NE(m_host.OpenEmulatedByProperty({image}), 0u);
  DaSetProperty(prop_disk_next, 0);
  const auto* disk = GetDiskById(static_cast<unsigned int>(Get(prop_cur_disk)));
  ASSERT_NE(disk, nullptr);
  const unsigned long long speed = disk->GetSpeed();
  // disk_next is not recorded; the replay selects the disk by its id.
  DaSetProperty(prop_cur_disk, Get(prop_cur_disk));
  DaSetProperty(prop_deploy, kPSTypeMbr);
  EXPECT_EQ(Error(), 0u);
  GetContext().warning_flags = 0;
  DaSetProperty(prop_op_mode, 1);
  EXPECT_NE(GetContext().warning_flags & 0x200, 0u);
  DaSetProperty(prop_op_next, 0);
  ASSERT_EQ(Get(prop_op_next), 1u);
  EXPECT_EQ(Get(prop_op_code), prop_deploy);
  // K = 1000 x 512 x 4096 over the disk's speed.
  EXPECT_EQ(Get(prop_op_duration), 1000ull * 512 * 4096 / speed);
  EXPECT_EQ(Get(prop_parameter), kPSTypeMbr);
  DaSetProperty(prop_op_next, 1);
  EXPECT_EQ(Get(prop_op_next), 0u);
  DaSetProperty(prop_op_mode, 0);
  EXPECT_EQ(Get(prop_op_len), 1u);
}

// ---- commit ----

void FailFix(Common::Error* error) { *error = Common::Error(0, 0x70004, "fix-up failed"); }

int g_fixes = 0;
void CountFix(Common::Error*) { ++g_fixes; }

class ThrowingBootRestore : public da_api_boot_restore {
 public:
  explicit ThrowingBootRestore(bool failBefore) : m_before(failBefore) {}
  void Before() override {
    ++before;
    if (m_before) throw Common::Error(0, 0x70001, "Internal error: before");
  }
  void After() override {
    ++after;
    if (!m_before) throw std::runtime_error("after");
  }
  int before = 0;
  int after = 0;

 private:
  bool m_before;
};

TEST_F(PropertyTest, TheCommitReportsFixUpAndBootRestoreFailures) {
  DaSetCommitCallBack(&RecordCommit);
  // A failing fix-partition callback leaves error 8 after the commit.
  DaSetFixPartitionCallBack(&FailFix);
  DaSetProperty(prop_op_mark, 1);
  DaCommit();
  EXPECT_EQ(Error(), 8u);
  EXPECT_EQ(Get(prop_resizer_error), 0x70004u);
  EXPECT_EQ(DaGetError(prop_resizer_error).GetCode(), 0x70004u);
  EXPECT_NE(Common::WString(reinterpret_cast<const unsigned short*>(Get(prop_resizer_error_text))),
            Common::Utf8ToWString("No error"));
  EXPECT_EQ(g_commits, (std::vector<unsigned int>{prop_commit}));
  EXPECT_EQ(Get(prop_history_len), 0u);
  DaSetFixPartitionCallBack(nullptr);

  // A boot-restore Before that throws commits nothing and nothing leaves.
  g_commits.clear();
  DaSetProperty(prop_op_mark, 2);
  ThrowingBootRestore failing(true);
  EXPECT_NO_THROW(DaCommitLite(&failing));
  EXPECT_EQ(Error(), 8u);
  EXPECT_EQ(failing.after, 0);
  EXPECT_TRUE(g_commits.empty());
  EXPECT_EQ(Get(prop_history_len), 1u);
  // An After that throws: the commit is done, error 8.
  ThrowingBootRestore late(false);
  EXPECT_NO_THROW(DaCommitLite(&late));
  EXPECT_EQ(late.before, 1);
  EXPECT_EQ(late.after, 1);
  EXPECT_EQ(Error(), 8u);
  EXPECT_EQ(Get(prop_history_len), 0u);
  EXPECT_EQ(g_commits, (std::vector<unsigned int>{prop_commit}));
}

// The resizer result of one commit is not the next one's: a failed fix-up
// must not keep a later commit from running its own, nor be reported for it.
TEST_F(PropertyTest, ACommitStartsWithoutTheLastCommitsResizerError) {
  DaSetFixPartitionCallBack(&FailFix);
  DaSetProperty(prop_op_mark, 1);
  DaCommit();
  ASSERT_EQ(Get(prop_resizer_error), 0x70004u);

  g_fixes = 0;
  DaSetFixPartitionCallBack(&CountFix);
  DaSetProperty(prop_op_mark, 2);
  DaCommit();
  EXPECT_EQ(g_fixes, 1);
  EXPECT_EQ(Error(), 0u);
  EXPECT_EQ(Get(prop_resizer_error), 0u);
}

TEST_F(PropertyTest, TheCommitKeepsTheFirstFailureOfTheQueue) {
  // The first failing write (6) is not erased by the writes after it.
  DaSetProperty(prop_op_mark, 1);
  DaSetProperty(prop_disk_model, 1);
  DaSetProperty(prop_op_mark, 2);
  EXPECT_EQ(Get(prop_history_len), 3u);
  DaCommit();
  EXPECT_EQ(Error(), 6u);
}

TEST_F(PropertyTest, EveryArchiveReaderIsToldToDismountAfterTheCommit) {
  const std::string image = m_host.MakeMbrImage("dmnt.img");
  ASSERT_NE(m_host.OpenEmulatedByProperty({image}), 0u);
  const std::string bytes = m_host.BackupComputer(GetComputerById(static_cast<unsigned int>(Get(prop_computer))));
  ASSERT_FALSE(bytes.empty());
  Testing::ScriptedArchiveFile* first = nullptr;
  Testing::ScriptedArchiveFile* second = nullptr;
  ASSERT_NE(m_host.OpenArchiveByProperty(bytes, &first), 0u);
  ASSERT_NE(m_host.OpenArchiveByProperty(bytes, &second), 0u);
  DaCommit();
  const unsigned long long dmnt = IoctlCode("DMNT");
  for (Testing::ScriptedArchiveFile* f : {first, second})
    EXPECT_EQ(std::count(f->Requests().begin(), f->Requests().end(), dmnt), 1);
}

// ---- cancel ----

unsigned int g_userCommits = 0;
bool CancelOnFirstCommit(unsigned int, unsigned long long, unsigned long long&) {
  if (++g_userCommits == 1) std::thread([] { DaSetProperty(prop_cancel_flag, 1); }).join();
  return true;
}

TEST_F(PropertyTest, ACancelSurvivesUntilItIsClearedOnPurpose) {
  DaSetProperty(prop_disk_model, 1);
  std::thread([] { DaSetProperty(prop_cancel_flag, 1); }).join();
  // The cancel's write keeps the error code.
  EXPECT_EQ(Error(), 6u);
  DaSetProperty(prop_op_mark, 1);
  DaSetProperty(prop_tmp, 0);
  EXPECT_EQ(Get(prop_cancel_flag), 1u);
  DaProgress(1);
  EXPECT_EQ(Get(prop_cancel_flag), 1u);
  DaDiscard();
  EXPECT_EQ(Get(prop_cancel_flag), 1u);
  DaSetProperty(prop_cancel_flag, 0);
  EXPECT_EQ(Get(prop_cancel_flag), 0u);

  // Set during the commit, it stops the loop and reads 1 after it.
  g_userCommits = 0;
  DaSetUserCommitCallBack(&CancelOnFirstCommit);
  DaSetProperty(prop_user_property, 1);
  DaSetProperty(prop_user_property, 2);
  DaCommit();
  EXPECT_EQ(g_userCommits, 1u);
  EXPECT_EQ(Get(prop_cancel_flag), 1u);

  // Start-up and clean-up clear it.
  DaStartup(kRecordingFlags);
  EXPECT_EQ(Get(prop_cancel_flag), 0u);
  DaSetProperty(prop_cancel_flag, 1);
  DaCleanup();
  EXPECT_EQ(*DaGetCancelFlag(), false);
  DaStartup(kRecordingFlags);
}

// ---- refresh ----

TEST_F(PropertyTest, ARefreshAfterADiskChangeDropsPendingWork) {
  EXPECT_EQ(DaInvalidate(0x7FFFFFFF), 0u);
  const std::string image = m_host.MakeMbrImage("refresh1.img");
  auto state = std::make_shared<Testing::FileEmulatedComputerReader::State>();
  ASSERT_NE(m_host.OpenEmulatedByProperty({image}, {}, state), 0u);
  EXPECT_EQ(DaRefresh(), 0u);  // nothing signalled
  DaSetProperty(prop_disk_next, 0);
  const auto gone = static_cast<unsigned int>(Get(prop_cur_disk));
  // Until the caller allows refreshes, a change waits.
  m_host.Reader()->SignalChange();
  EXPECT_EQ(DaRefresh(), 0u);
  DaSetProperty(prop_refresh_allow, 1);
  EXPECT_EQ(Get(prop_refresh_prevent), 0u);

  // No pending work (the opening was recorded): the disk the host no
  // longer offers is dropped, bit 0.
  DaDiscard();
  state->failParametersById[1] = state->failParameters[1] = state->failDevice[1] = true;
  m_host.Reader()->SignalChange();
  EXPECT_EQ(DaRefresh() & 3u, 1u);
  EXPECT_EQ(GetDiskById(gone), nullptr);

  // Pending work: bit 1, and the history is empty.
  HostDriver other;
  const std::string second = other.MakeGptImage("refresh2.img");
  auto otherState = std::make_shared<Testing::FileEmulatedComputerReader::State>();
  ASSERT_NE(other.OpenEmulatedByProperty({second}, {}, otherState), 0u);
  DaSetProperty(prop_op_mark, 1);
  ASSERT_NE(Get(prop_history_len), 0u);
  otherState->failParametersById[1] = otherState->failParameters[1] = otherState->failDevice[1] = true;
  other.Reader()->SignalChange();
  EXPECT_EQ(DaRefresh() & 2u, 2u);
  EXPECT_EQ(Get(prop_history_len), 0u);
}

}  // namespace

namespace property_test {

real_fs* RecordOver(Fdisk::SimpleDisk* disk, unsigned long long begin, unsigned long long size) {
  auto* r = new real_fs;
  r->Disk = disk;
  r->FirstSector = begin;
  r->Size = size;
  GetRealFsList().AddLast(r);
  return r;
}

// Compares addresses only: a record that went must not be touched.
bool Registered(const real_fs* r) {
  for (const real_fs* e = GetRealFsList().GetFirst(); e; e = e->GetNext())
    if (e == r) return true;
  return false;
}

std::shared_ptr<virt_fs> ViewOf(holder* h) {
  if (!GetVirtFs(h)) SetVirtFs(h, std::make_shared<virt_fs>());
  return GetVirtFs(h);
}

TEST_F(PropertyTest, ARefreshForgetsTheFileSystemsOfChangedAreasOnly) {
  emulated_computer* computer = m_host.OpenEmulated({m_host.MakeMbrImage("inv.img")});
  ASSERT_NE(computer, nullptr);
  stddisk* disk = computer->GetDisks().GetFirst();
  ASSERT_NE(disk, nullptr);
  ASSERT_NE(disk->GetIndex(), 0u);
  // The refresh reads the disk again and makes new holders: the record is
  // held by a view the context keeps instead.
  context& c = GetContext();
  c.kept_virt_fs = std::make_shared<virt_fs>();
  const std::shared_ptr<virt_fs> view = c.kept_virt_fs;
  real_fs* changed = RecordOver(disk, 2048, 4096);
  view->SetRealFs(changed);
  real_fs* beside = RecordOver(disk, 20000, 1000);
  // Two records meet the changed area, one of them only one sector past its
  // end; a record of another disk does not.
  real_fs* touching = RecordOver(disk, 1000, 1999);
  disk_easy_vol other;
  real_fs* elsewhere = RecordOver(&other, 2048, 4096);

  computer->LocalNotifyDisk(disk->GetIndex(), 3000, 4000);
  // Reported for a disk this computer does not have: kept for later.
  computer->LocalNotifyDisk(disk->GetIndex() + 100, 0, 50);
  EXPECT_EQ(DaNativeRefresh() & 2u, 2u);
  EXPECT_FALSE(Registered(changed));
  EXPECT_FALSE(Registered(touching));
  EXPECT_EQ(view->GetRealFs(), nullptr);
  EXPECT_TRUE(Registered(beside));
  EXPECT_TRUE(Registered(elsewhere));
  ASSERT_EQ(computer->GetInvVols().GetLen(), 1u);
  EXPECT_EQ(computer->GetInvVols().GetFirst()->GetDiskIndex(), disk->GetIndex() + 100);

  // The area was used up: nothing is dropped a second time.
  real_fs* again = RecordOver(disk, 2048, 4096);
  EXPECT_EQ(DaNativeRefresh() & 2u, 0u);
  EXPECT_TRUE(Registered(again));

  // A whole-disk report takes every record of the disk.
  computer->LocalNotifyDisk(disk->GetIndex());
  EXPECT_EQ(DaNativeRefresh() & 2u, 2u);
  EXPECT_FALSE(Registered(again));
  EXPECT_FALSE(Registered(beside));
  EXPECT_TRUE(Registered(elsewhere));
  delete elsewhere;
}

TEST_F(PropertyTest, ARefreshResetsTheViewsOfEasyVolumesWithoutAVolume) {
  emulated_computer* computer = m_host.OpenEmulated({m_host.MakeMbrImage("easy.img")});
  ASSERT_NE(computer, nullptr);
  if (!computer->GetEasyVolDisk()) computer->CreateEasyVol();
  stddisk* easy = computer->GetEasyVolDisk();
  ASSERT_NE(easy, nullptr);
  const unsigned int diskId = computer->GetDisks().GetFirst()->GetDiskId();
  auto* bare = new holder_easy_vol(easy, 1, new vol_location[1]{{diskId, 0, 256, 2048}}, 2048, nullptr, 0);
  auto* mounted = new holder_easy_vol(easy, 0, nullptr, new ProtectiveVolHandler(), 0);
  auto* freeEntry = new holder(easy, 0, 2048, 0, nullptr);
  for (holder* h : std::initializer_list<holder*>{bare, mounted, freeEntry}) easy->GetHolderList().AddLast(h);
  struct Seen {
    holder* h;
    std::shared_ptr<virt_fs> view;
    real_fs* record;
  };
  std::vector<Seen> seen;
  // Free space carries no view.
  for (holder* h : std::initializer_list<holder*>{bare, mounted}) {
    real_fs* r = RecordOver(nullptr, 0, 1);
    ViewOf(h)->SetRealFs(r);
    seen.push_back({h, GetVirtFs(h), r});
  }
  context& c = GetContext();
  c.cur_holder = bare;

  (void)DaNativeRefresh();
  ASSERT_NE(GetVirtFs(bare), nullptr);
  EXPECT_NE(GetVirtFs(bare), seen[0].view);
  EXPECT_EQ(GetVirtFs(bare)->GetRealFs(), nullptr);
  EXPECT_FALSE(Registered(seen[0].record));
  EXPECT_EQ(c.cur_holder, nullptr);
  // A composite volume the platform has a volume for keeps what was read;
  // free space is passed by.
  EXPECT_EQ(GetVirtFs(freeEntry), nullptr);
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(GetVirtFs(seen[i].h), seen[i].view);
    EXPECT_TRUE(Registered(seen[i].record));
  }
}

}  // namespace
