// The disk-level backup as the host drives it through properties: marks,
// backup_prelock and backup_commit with a builder over a scripted archive
// file, then the archive opened again as an archive computer.

#include "da_api/da_backup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/env.h"
#include "common/text.h"
#include "da_api/context.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "da_api/history.h"
#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/stddisk.h"
#include "file/dir_ioctl.h"
#include "resizer/backup/backup_image_builder.h"
#include "testing/boot_restore_double.h"
#include "testing/data_dir.h"
#include "testing/host_driver.h"
#include "testing/scripted_archive_file.h"
#include "testing/test_processor.h"

namespace backup_property_test {

using Testing::HostDriver;

unsigned long long Get(da_property p) { return DaGetProperty(p); }
unsigned long long Ptr(const void* p) { return reinterpret_cast<unsigned long long>(p); }

std::vector<std::pair<unsigned int, unsigned int>> g_commits;
void RecordCommit(da_property p) { g_commits.push_back({p, 0}); }

struct ErrorReport {
  unsigned int disk;
  unsigned int partition;
  unsigned int property;
  unsigned int code;
};
std::vector<ErrorReport> g_errors;
void RecordError(unsigned int disk, unsigned int id, da_property property, const Common::Error& error, bool) {
  g_errors.push_back({disk, id, property, error.GetCode()});
}

// An archive file whose bytes outlive it: the builder destroys its file.
class KeptArchiveFile : public Testing::ScriptedArchiveFile {
 public:
  explicit KeptArchiveFile(std::string* out) : m_out(out) {}
  KeptArchiveFile(std::string* out, std::string content) : Testing::ScriptedArchiveFile(std::move(content)), m_out(out) {}
  ~KeptArchiveFile() override {
    if (m_out) *m_out = Data();
  }

 private:
  std::string* m_out;
};

class BackupPropertyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk"}), "");
    g_commits.clear();
    g_errors.clear();
    DaStartup(0x1210);
    DaSetCommitCallBack(&RecordCommit);
    DaSetErrorCallBack(&RecordError);
  }
  void TearDown() override {
    DaSetCommitCallBack(nullptr);
    DaSetErrorCallBack(nullptr);
    DaCleanup();
  }
  // A builder over a scripted file the test keeps an eye on.
  BackupImageBuilder* NewBuilder(Testing::ScriptedArchiveFile*& file, std::string* kept = nullptr) {
    file = new KeptArchiveFile(kept);
    BackupImageBuilder* builder = nullptr;
    EXPECT_TRUE(BackupImageBuilder::Create(file, builder).IsSuccess());
    BackupImageBuilderBase::Parameters parameters;
    builder->GetParameters(parameters);
    parameters.compression = compression_fast;
    builder->SetParameters(parameters);
    return builder;
  }
  // The first disk of `image` backed up at `level` through properties; the
  // archive's bytes. The source computer is closed again.
  std::string BackUpFirstDisk(const std::string& image, unsigned int level) {
    std::string bytes;
    EXPECT_NE(m_host.OpenEmulatedByProperty({image}), 0u);
    DaSetProperty(prop_disk_next, 0);
    DaSetProperty(prop_backup_disk, level);
    Testing::ScriptedArchiveFile* file = nullptr;
    BackupImageBuilder* builder = NewBuilder(file, &bytes);
    DaSetProperty(prop_backup_prelock, Ptr(builder));
    DaSetProperty(prop_backup_commit, Ptr(builder));
    EXPECT_EQ(Get(prop_error), 0u);
    EXPECT_FALSE(bytes.empty());
    DaSetProperty(prop_close_computer, 0);
    return bytes;
  }
  // A blank target disk and the archive, both opened as the host opens them.
  struct RestoreTarget {
    std::string image;
    unsigned int emulated = 0;
    unsigned long long disk = 0;
    unsigned int archive = 0;
  };
  static RestoreTarget OpenRestoreTarget(HostDriver& target, const std::string& name, unsigned int mib,
                                         const std::string& bytes) {
    RestoreTarget t;
    t.image = target.MakeBlankImage(name, mib);
    t.emulated = target.OpenEmulatedByProperty({t.image});
    DaSetProperty(prop_disk_next, 0);
    t.disk = Get(prop_cur_disk);
    t.archive = target.OpenArchiveByProperty(bytes);
    EXPECT_TRUE(t.emulated && t.disk && t.archive);
    return t;
  }

  HostDriver m_host;
};

TEST_F(BackupPropertyTest, AMarkedDiskIsWrittenWithItsPartitionsAndReadsBack) {
  DaEnableResizer();
  const std::string image = m_host.MakeMbrImage("src.img");
  for (const char* area : {"seek=2048 count=16384", "seek=20480 count=8192"})
    ASSERT_EQ(Testing::RunShell("dd if=/dev/urandom of='" + image + "' bs=512 " + area + " conv=notrunc status=none"), 0);
  ASSERT_NE(m_host.OpenEmulatedByProperty({image}), 0u);
  DaSetProperty(prop_disk_next, 0);
  ASSERT_NE(Get(prop_cur_disk), 0u);
  DaSetProperty(prop_backup_disk, 2);
  EXPECT_EQ(Get(prop_backup_commit), 1u);

  Testing::ScriptedArchiveFile* file = nullptr;
  std::string bytes;
  BackupImageBuilder* builder = NewBuilder(file, &bytes);
  DaSetProperty(prop_backup_prelock, Ptr(builder));
  EXPECT_EQ(Get(prop_error), 0u);
  // The builder reports what it will write, each disk before its partitions.
  DaSetProperty(prop_backup_op_mode, 1);
  std::vector<unsigned long long> codes;
  for (DaSetProperty(prop_op_next, 0); Get(prop_op_next); DaSetProperty(prop_op_next, 1))
    codes.push_back(Get(prop_op_code));
  DaSetProperty(prop_backup_op_mode, 0);
  // The disk and its three partitions.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), prop_backup_disk), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), prop_backup_part), 3);

  DaSetProperty(prop_backup_commit, Ptr(builder));
  EXPECT_EQ(Get(prop_error), 0u);
  EXPECT_EQ(Get(prop_resizer_error), 0u);
  EXPECT_TRUE(g_errors.empty());
  EXPECT_EQ(g_commits.size(), 4u);
  // The marks are gone with the commit.
  EXPECT_EQ(Get(prop_backup_commit), 0u);

  // The independent decoder rebuilds each partition from the archive alone.
  ASSERT_FALSE(bytes.empty());
  const std::string archivePath = m_host.SaveArchive("src.kst", bytes);
  const std::string decoded = m_host.Dir().Join("decoded");
  int status = -1;
  const std::string listing =
      Testing::Capture("mkdir -p '" + decoded + "' && python3 '" +
                           Testing::SourcePath("tests/resizer/backup/decode_image_list.py") + "' --image '" +
                           archivePath + "' '" + decoded + "' 2>&1",
                       &status);
  ASSERT_EQ(status, 0) << listing;
  for (const auto& [start, count] : {std::pair{2048ull, 16384ull}, {20480ull, 8192ull}, {53248ull, 8192ull}}) {
    const std::string slice = m_host.Dir().Join("slice-" + std::to_string(start));
    ASSERT_EQ(Testing::RunShell("dd if='" + image + "' of='" + slice + "' bs=512 skip=" + std::to_string(start) +
                                " count=" + std::to_string(count) + " status=none"),
              0);
    EXPECT_EQ(Testing::RunShell("for f in '" + decoded + "'/partition-*; do cmp -s \"$f\" '" + slice +
                                "' && exit 0; done; exit 1"),
              0)
        << start;
  }

  // The archive opens as a computer with the disk and its partitions where
  // sfdisk put them.
  ASSERT_NE(m_host.OpenArchiveByProperty(bytes), 0u);
  DaSetProperty(prop_disk_next, 0);
  EXPECT_EQ(Get(prop_disk_size1), 64ull * 2048 - 1);
  std::vector<unsigned long long> starts;
  for (DaSetProperty(prop_next_iter, 0); Get(prop_holder); DaSetProperty(prop_next_iter, 0))
    starts.push_back(Get(prop_begin));
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(starts, (std::vector<unsigned long long>{2048, 20480, 53248}));
}

TEST_F(BackupPropertyTest, BuildersAreCheckedAndACancelIsNeverSuccess) {
  DaSetProperty(prop_backup_prelock, 0);
  EXPECT_EQ(Get(prop_error), 4u);
  DaSetProperty(prop_backup_commit, 0);
  EXPECT_EQ(Get(prop_error), 4u);

  DaEnableResizer();
  const std::string image = m_host.MakeMbrImage("cancel.img");
  ASSERT_NE(m_host.OpenEmulatedByProperty({image}), 0u);
  DaSetProperty(prop_disk_next, 0);
  DaSetProperty(prop_backup_disk, 1);
  Testing::ScriptedArchiveFile* first = nullptr;
  Testing::ScriptedArchiveFile* second = nullptr;
  BackupImageBuilder* kept = NewBuilder(first);
  DaSetProperty(prop_backup_prelock, Ptr(kept));
  // Another builder than the prelocked one writes nothing.
  DaSetProperty(prop_backup_commit, Ptr(NewBuilder(second)));
  EXPECT_EQ(Get(prop_error), 4u);

  // Cancelled before the commit: error 0, the cancel visible, no error
  // callback.
  std::thread([] { DaSetProperty(prop_cancel_flag, 1); }).join();
  DaSetProperty(prop_backup_commit, Ptr(kept));
  EXPECT_EQ(Get(prop_error), 0u);
  EXPECT_EQ(Get(prop_cancel_flag), 1u);
  EXPECT_EQ(Get(prop_resizer_error), 0x70022u);
  EXPECT_TRUE(g_errors.empty());
}

// A builder lent with DaLendBuilder (the host's way) writes the backup and
// stays the caller's: destroying it afterwards is its only destruction, so
// AddressSanitizer would name an engine that deleted it as well. Another
// property is refused.
TEST_F(BackupPropertyTest, ALentBuilderWritesTheBackupAndStaysTheCallers) {
  DaEnableResizer();
  const std::string image = m_host.MakeMbrImage("lent.img");
  ASSERT_NE(m_host.OpenEmulatedByProperty({image}), 0u);
  DaSetProperty(prop_disk_next, 0);
  DaSetProperty(prop_backup_disk, 1);
  std::string bytes;
  Testing::ScriptedArchiveFile* file = nullptr;
  std::unique_ptr<BackupImageBuilder> builder(NewBuilder(file, &bytes));
  DaLendBuilder(prop_backup_prelock, builder.get());
  EXPECT_EQ(Get(prop_error), 0u);
  DaLendBuilder(prop_backup_commit, builder.get());
  EXPECT_EQ(Get(prop_error), 0u);
  EXPECT_TRUE(bytes.empty()) << "the archive file is still open: the builder was not destroyed";
  builder.reset();
  EXPECT_FALSE(bytes.empty());
  DaLendBuilder(prop_backup_discard, nullptr);
  EXPECT_EQ(Get(prop_error), DaPropertyError::kNotWritable);
  DaSetProperty(prop_close_computer, 0);
}

TEST_F(BackupPropertyTest, ASelectedPartitionThatCannotBeRegisteredFailsThePrelock) {
  DaEnableResizer();
  const std::string image = m_host.MakeMbrImage("omit.img");
  ASSERT_NE(m_host.OpenEmulatedByProperty({image}), 0u);
  DaSetProperty(prop_disk_next, 0);
  DaSetProperty(prop_current, 1);
  auto* h = reinterpret_cast<holder*>(Get(prop_holder));
  ASSERT_NE(h, nullptr);
  const std::shared_ptr<virt_fs> view = GetVirtFs(h);
  ASSERT_NE(view, nullptr);
  view->SetRealFs(nullptr);
  DaSetProperty(prop_backup_part, 1);
  Testing::ScriptedArchiveFile* file = nullptr;
  DaSetProperty(prop_backup_prelock, Ptr(NewBuilder(file)));
  EXPECT_EQ(Get(prop_error), 7u);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0].partition, h->GetId());
  EXPECT_EQ(g_errors[0].property, prop_backup_prelock);
  DaSetProperty(prop_backup_discard, 0);
}

}  // namespace

namespace backup_property_test {

TEST_F(BackupPropertyTest, AnArchivePartitionRestoresOntoABlankDiskThroughProperties) {
  DaEnableResizer();
  const std::string src = m_host.MakeSfdiskImage(
      "rsrc.img", 64, "label: dos\\nstart=2048, size=16384, type=da\\nstart=20480, size=8192, type=da\\n");
  ASSERT_EQ(Testing::RunShell("dd if=/dev/urandom of='" + src + "' bs=512 seek=2048 count=16384 conv=notrunc status=none"),
            0);
  const std::string bytes = BackUpFirstDisk(src, 1);
  HostDriver target;
  const RestoreTarget t = OpenRestoreTarget(target, "rdst.img", 64, bytes);
  const std::string& dst = t.image;
  const unsigned int emulated = t.emulated, archive = t.archive;
  const unsigned long long dstDisk = t.disk;

  DaSetProperty(prop_tmp, 0);
  DaSetProperty(prop_cur_disk, dstDisk);
  DaSetProperty(prop_disk_init, kPSTypeMbr);
  EXPECT_EQ(Get(prop_error), 0u);
  DaSetProperty(prop_computer, archive);
  DaSetProperty(prop_archive_pit_cur, 0);
  DaSetProperty(prop_disk_next, 0);
  DaSetProperty(prop_current, 1);
  const unsigned long long sourceId = Get(prop_id);
  ASSERT_NE(sourceId, 0u);
  DaSetProperty(prop_id, sourceId);
  DaSetProperty(prop_copy, 0);
  EXPECT_EQ(Get(prop_error), 0u);
  DaSetProperty(prop_disk, dstDisk);
  EXPECT_EQ(Get(prop_error), 0u);
  DaSetProperty(prop_begin, 2048);
  EXPECT_EQ(Get(prop_error), 0u);
  DaSetProperty(prop_tmp, 1);
  // The boot repair looks at the target as it is: no partition yet.
  Testing::InstalledBootRestore boot;
  std::vector<unsigned long long> seenTarget;
  const auto partitionsOfTarget = [dstDisk] {
    std::vector<unsigned long long> starts;
    for (holder* h = GetDiskById(static_cast<unsigned int>(dstDisk))->GetHolderList().GetFirst(); h; h = h->GetNext())
      if (h->IsPartition()) starts.push_back(h->GetStart());
    return starts;
  };
  EXPECT_EQ(partitionsOfTarget(), (std::vector<unsigned long long>{2048}));
  boot.Record().during = [&](bool before) {
    if (before) seenTarget = partitionsOfTarget();
  };
  DaCommit();
  EXPECT_EQ(Get(prop_error), 0u);
  EXPECT_TRUE(seenTarget.empty());
  const auto& calls = boot.Record().calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].before && calls[0].hadWorkspace);
  EXPECT_EQ(calls[0].sourceComputers, (std::vector<unsigned int>{archive}));
  ASSERT_EQ(calls[0].sourcePits.size(), 1u);
  EXPECT_EQ(calls[0].sourcePits[0].first, archive);
  EXPECT_EQ(calls[0].sourcePits[0].second, 0);
  EXPECT_EQ(calls[0].targetComputers, (std::vector<unsigned int>{emulated}));
  EXPECT_FALSE(calls[1].before);
  EXPECT_EQ(calls[1].targetComputers, (std::vector<unsigned int>{emulated}));
  EXPECT_TRUE(calls[1].replaced.empty());
  EXPECT_EQ(boot.Record().objectsDestroyed, 1u);
  const std::string dump = Testing::Capture("sfdisk -d '" + dst + "' 2>&1");
  EXPECT_NE(dump.find("start=        2048, size=       16384"), std::string::npos) << dump;
  EXPECT_EQ(Testing::RunShell("bash -c \"cmp -s <(dd if='" + src + "' bs=512 skip=2048 count=16384 status=none) <(dd if='" +
                              dst + "' bs=512 skip=2048 count=16384 status=none)\""),
            0);
}

// A used-block backup (backup_disk 1) of a partition that the test
// processor reads in the FAT16 slot, restored through the host's sequence
// onto a blank disk: the used blocks come back where the partition lies,
// the others stay blank.
TEST_F(BackupPropertyTest, AUsedBlockBackupWithTheTestProcessorRestoresItsUsedBlocks) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.fat", "python3"}), "");
  DaEnableResizer();
  constexpr unsigned long long kStart = 2048, kSectors = 16384, kBlock = 8;
  {
    // Registered after the real processors: this one takes the slot.
    Testing::TestProcessor<12>::Installer installer;
    Testing::TestProcessorScript& script = Testing::TestProcessor<12>::Script();
    script.blockSectors = kBlock;
    script.blockCount = kSectors / kBlock;
    script.used.assign(script.blockCount, false);
    for (unsigned long long j = 0; j < script.blockCount; ++j) script.used[j] = j % 3 != 1 && j % 7 != 3;
    script.ranges = {0};
    // The partition, not the whole disk with its table.
    script.magic = "mkfs.fat";
    const std::string src =
        m_host.MakeSfdiskImage("tsrc.img", 32, "label: dos\\nstart=2048, size=16384, type=6\\n");
    // A FAT boot sector for the classic model, random bytes behind it.
    ASSERT_EQ(Testing::RunShell("mkfs.fat -F 16 -s 1 --offset 2048 '" + src + "' 8192 >/dev/null 2>&1 && dd if=/dev/urandom of='" +
                                src + "' bs=512 seek=" + std::to_string(kStart + kBlock) + " count=" +
                                std::to_string(kSectors - kBlock) + " conv=notrunc status=none"),
              0);
    const std::string bytes = BackUpFirstDisk(src, 1);
    EXPECT_GT(script.bitmapCalls, 0u);
    // By its used blocks: far smaller than the partition.
    EXPECT_LT(bytes.size(), kSectors * 512 * 3 / 4);

    HostDriver target;
    const RestoreTarget t = OpenRestoreTarget(target, "tdst.img", 32, bytes);
    DaSetProperty(prop_tmp, 0);
    DaSetProperty(prop_cur_disk, t.disk);
    DaSetProperty(prop_disk_init, kPSTypeMbr);
    ASSERT_EQ(Get(prop_error), 0u);
    DaSetProperty(prop_computer, t.archive);
    DaSetProperty(prop_archive_pit_cur, 0);
    DaSetProperty(prop_disk_next, 0);
    unsigned long long sourceId = 0;
    for (DaSetProperty(prop_next_iter, 0); Get(prop_holder); DaSetProperty(prop_next_iter, 0))
      if (Get(prop_begin) == kStart) sourceId = Get(prop_id);
    ASSERT_NE(sourceId, 0u);
    DaSetProperty(prop_id, sourceId);
    DaSetProperty(prop_copy, 0);
    EXPECT_EQ(Get(prop_error), 0u);
    DaSetProperty(prop_disk, t.disk);
    EXPECT_EQ(Get(prop_error), 0u);
    DaSetProperty(prop_tmp, 1);
    script.fixCalls = 0;
    DaCommit();
    EXPECT_EQ(Get(prop_error), 0u);
    EXPECT_EQ(script.fixCalls, 1u);

    // The restored partition where the table puts it, of the same size.
    const std::vector<Testing::ToolPartition> parts = HostDriver::SfdiskPartitions(t.image);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].size, kSectors);
    std::string pattern;
    for (bool bit : script.used) pattern += bit ? '1' : '0';
    // Block by block: the source's bytes where a block is used, zeros
    // elsewhere.
    const std::string compare =
        "import sys\n"
        "src, dst, a, b, n, k, used = sys.argv[1:]\n"
        "a, b, n, k = int(a), int(b), int(n), int(k)\n"
        "s = open(src, 'rb'); d = open(dst, 'rb')\n"
        "s.seek(a * 512); d.seek(b * 512)\n"
        "bad = []\n"
        "for j in range(n // k):\n"
        "  x = s.read(k * 512); y = d.read(k * 512)\n"
        "  if y != (x if used[j] == '1' else bytes(k * 512)): bad.append(j)\n"
        "print(len(bad), bad[:8])\n";
    const std::string script_path = target.Dir().Join("compare.py");
    {
      std::ofstream out(script_path);
      out << compare;
    }
    int status = -1;
    const std::string result = Testing::Capture("python3 '" + script_path + "' '" + src + "' '" + t.image + "' " +
                                                    std::to_string(kStart) + " " + std::to_string(parts[0].start) +
                                                    " " + std::to_string(kSectors) + " " + std::to_string(kBlock) +
                                                    " " + pattern,
                                                &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(result, "0 []\n");
  }
  EnableFAT16();
}

}  // namespace

namespace backup_property_test {

// Every disk of the current computer backed up sector by sector into
// `builder`; the commit's error.
unsigned long long BackUpEveryDisk(BackupImageBuilder* builder) {
  for (DaSetProperty(prop_cur_disk, 0), DaSetProperty(prop_disk_next, 0); Get(prop_cur_disk);
       DaSetProperty(prop_disk_next, 0))
    DaSetProperty(prop_backup_disk, 2);
  DaSetProperty(prop_backup_prelock, Ptr(builder));
  DaSetProperty(prop_backup_commit, Ptr(builder));
  return Get(prop_error);
}

TEST_F(BackupPropertyTest, PointsInTimeAreSteppedThroughTheDisksOfAnAppendedArchive) {
  DaEnableResizer();
  const std::string script = "label: dos\\nstart=2048, size=4096, type=83\\n";
  const std::string a = m_host.MakeSfdiskImage("pa.img", 4, script);
  const std::string b = m_host.MakeSfdiskImage("pb.img", 4, script);
  // The first point holds two disks, the two appended ones one each.
  std::string bytes;
  ASSERT_NE(m_host.OpenEmulatedByProperty({a, b}), 0u);
  Testing::ScriptedArchiveFile* file = nullptr;
  ASSERT_EQ(BackUpEveryDisk(NewBuilder(file, &bytes)), 0u);
  DaSetProperty(prop_close_computer, 0);
  for (int point = 1; point <= 2; ++point) {
    ASSERT_NE(m_host.OpenEmulatedByProperty({a}), 0u);
    BackupImageBuilder* appender = nullptr;
    const std::string before = bytes;
    ASSERT_TRUE(BackupImageBuilder::Append(new KeptArchiveFile(&bytes, before), appender).IsSuccess());
    ASSERT_EQ(BackUpEveryDisk(appender), 0u) << point;
    DaSetProperty(prop_close_computer, 0);
  }

  const unsigned int archive = m_host.OpenArchiveByProperty(bytes);
  ASSERT_NE(archive, 0u);
  DaSetProperty(prop_archive_pit_cur, static_cast<unsigned long long>(-1));
  std::vector<unsigned long long> pits;
  for (DaSetProperty(prop_cur_disk, 0), DaSetProperty(prop_disk_next, 0); Get(prop_cur_disk);
       DaSetProperty(prop_disk_next, 0))
    pits.push_back(Get(prop_disk_archive_pit));
  ASSERT_EQ(pits.size(), 4u);
  EXPECT_EQ(pits[0], pits[1]);
  EXPECT_LT(pits[1], pits[2]);
  EXPECT_LT(pits[2], pits[3]);
  // Opening chose the last point.
  DaSetProperty(prop_computer, archive);
  EXPECT_EQ(Get(prop_archive_pit_cur), pits[3]);

  DaSetProperty(prop_archive_pit_cur, static_cast<unsigned long long>(-1));
  std::vector<unsigned long long> steps;
  for (int i = 0; i < 4; ++i) {
    DaSetProperty(prop_archive_pit_next, 0);
    EXPECT_EQ(Get(prop_error), 0u);
    steps.push_back(Get(prop_archive_pit_cur));
  }
  EXPECT_EQ(steps, (std::vector<unsigned long long>{pits[0], pits[2], pits[3], static_cast<unsigned long long>(-1)}));

  // A point chosen by its unique id; an id no point has chooses none.
  DaSetProperty(prop_archive_pit_cur, pits[2]);
  unsigned char id[16];
  const auto* stored = reinterpret_cast<const unsigned char*>(Get(prop_archive_pit_uuid));
  ASSERT_NE(stored, nullptr);
  std::memcpy(id, stored, sizeof id);
  DaSetProperty(prop_archive_pit_cur, pits[0]);
  DaSetProperty(prop_archive_pit_uuid, Ptr(id));
  EXPECT_EQ(Get(prop_error), 0u);
  EXPECT_EQ(Get(prop_archive_pit_cur), pits[2]);
  const unsigned char none[16] = {};
  DaSetProperty(prop_archive_pit_uuid, Ptr(none));
  EXPECT_EQ(Get(prop_archive_pit_cur), static_cast<unsigned long long>(-1));

  // Every disk of the archive takes the read speed; 0 leaves it.
  DaSetProperty(prop_archive_speed, 7);
  DaSetProperty(prop_archive_speed, 0);
  for (stddisk* d = GetComputerById(archive)->GetDisks().GetFirst(); d; d = d->GetNext()) EXPECT_EQ(d->GetSpeed(), 7u);

  // Outside an archive computer: error 19, and no point stays chosen.
  DaSetProperty(prop_computer, 0);
  DaSetProperty(prop_archive_pit_next, 0);
  EXPECT_EQ(Get(prop_error), 19u);
  EXPECT_EQ(static_cast<int>(GetContext().archive_pit_cur), -1);
  DaSetProperty(prop_archive_speed, 7);
  EXPECT_EQ(Get(prop_error), 19u);
}

}  // namespace

namespace backup_property_test {

TEST_F(BackupPropertyTest, AFullTargetIsErrorTwentyOneWithTheBuildersErrorAndTheIds) {
  DaEnableResizer();
  const std::string image = m_host.MakeMbrImage("full.img");
  ASSERT_EQ(Testing::RunShell("dd if=/dev/urandom of='" + image + "' bs=512 seek=2048 count=16384 conv=notrunc status=none"),
            0);
  ASSERT_NE(m_host.OpenEmulatedByProperty({image}), 0u);
  DaSetProperty(prop_disk_next, 0);
  DaSetProperty(prop_backup_disk, 2);
  Testing::ScriptedArchiveFile* file = nullptr;
  BackupImageBuilder* builder = NewBuilder(file);
  file->SetCapacity(200000);
  DaSetProperty(prop_backup_prelock, Ptr(builder));
  DaSetProperty(prop_backup_commit, Ptr(builder));
  EXPECT_EQ(Get(prop_error), 21u);
  EXPECT_EQ(Get(prop_resizer_error), 0x70015u);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0].property, prop_backup_commit);
  EXPECT_EQ(g_errors[0].code, 0x70015u);
  // It names what was being written when the space ran out.
  EXPECT_NE(g_errors[0].disk + g_errors[0].partition, 0u);
  EXPECT_EQ(Get(prop_cancel_flag), 0u);
}

// A GPT disk with an ext4 as Debian makes it (metadata_csum) and a raw
// partition of random bytes, backed up by
// used blocks and restored onto a blank disk through properties.
TEST_F(BackupPropertyTest, AGptDiskWithExt4RestoresThroughPropertiesAndChecksClean) {
  ASSERT_EQ(Testing::MissingPrograms({"sgdisk", "mkfs.ext4", "debugfs"}), "");
  DaEnableResizer();
  const std::string src = m_host.MakeBlankImage("gsrc.img", 64);
  const std::string ext = m_host.Dir().Join("gext.img");
  const std::string tree = m_host.Dir().Join("tree");
  const std::string script =
      "set -e; sgdisk -n 1:2048:34815 -t 1:8300 -n 2:34816:51199 -t 2:8300 '" + src + "' >/dev/null; "
      "mkdir -p '" + tree + "/docs'; head -c 300000 /dev/urandom > '" + tree + "/docs/a.bin'; echo hi > '" + tree +
      "/b.txt'; truncate -s 16M '" + ext + "'; mkfs.ext4 -q -F -d '" + tree + "' '" + ext +
      "'; dd if='" + ext + "' of='" + src + "' bs=512 seek=2048 conv=notrunc status=none; dd if=/dev/urandom of='" +
      src + "' bs=512 seek=34816 count=16384 conv=notrunc status=none";
  ASSERT_EQ(Testing::RunShell("bash -c \"" + script + "\""), 0);
  const std::string bytes = BackUpFirstDisk(src, 1);
  HostDriver target;
  const RestoreTarget t = OpenRestoreTarget(target, "gdst.img", 128, bytes);
  const std::string& dst = t.image;
  const unsigned int emulated = t.emulated, archive = t.archive;
  const unsigned long long dstDisk = t.disk;

  // The sources are found first, outside the history; only the host's
  // sequence is recorded.
  std::vector<unsigned long long> sources;
  DaSetProperty(prop_computer, archive);
  DaSetProperty(prop_disk_next, 0);
  for (unsigned long long begin : {2048ull, 34816ull}) {
    unsigned long long id = 0;
    for (DaSetProperty(prop_next_iter, 0); Get(prop_holder); DaSetProperty(prop_next_iter, 0))
      if (Get(prop_begin) == begin) id = Get(prop_id);
    ASSERT_NE(id, 0u) << begin;
    sources.push_back(id);
  }
  DaSetProperty(prop_tmp, 0);
  DaSetProperty(prop_computer, emulated);
  DaSetProperty(prop_cur_disk, dstDisk);
  DaSetProperty(prop_disk_init, kPSTypeGpt);
  ASSERT_EQ(Get(prop_error), 0u);
  for (unsigned long long id : sources) {
    DaSetProperty(prop_computer, archive);
    DaSetProperty(prop_archive_pit_cur, 0);
    DaSetProperty(prop_id, id);
    DaSetProperty(prop_copy, 0);
    EXPECT_EQ(Get(prop_error), 0u) << id;
    // Placed where the new table leaves room: behind the reserved
    // partition a new GPT begins with.
    DaSetProperty(prop_disk, dstDisk);
    EXPECT_EQ(Get(prop_error), 0u) << id;
  }
  DaSetProperty(prop_tmp, 1);
  Testing::InstalledBootRestore boot;
  DaCommit();
  EXPECT_EQ(Get(prop_error), 0u);
  ASSERT_EQ(boot.Record().calls.size(), 2u);
  EXPECT_EQ(boot.Record().calls[0].sourceComputers, (std::vector<unsigned int>{archive}));
  EXPECT_EQ(boot.Record().calls[0].sourcePits.size(), 1u);
  EXPECT_EQ(boot.Record().calls[0].targetComputers, (std::vector<unsigned int>{emulated}));

  int status = -1;
  const std::string verify = Testing::Capture("sgdisk -v '" + dst + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << verify;
  // Partition 1 is the reserved one; the restored ones follow in order.
  const Testing::ToolPartition extWant = HostDriver::SgdiskPartition(src, 1), rawWant = HostDriver::SgdiskPartition(src, 2);
  const Testing::ToolPartition extGot = HostDriver::SgdiskPartition(dst, 2), rawGot = HostDriver::SgdiskPartition(dst, 3);
  EXPECT_EQ(extGot.size, extWant.size);
  EXPECT_EQ(extGot.type, extWant.type);
  EXPECT_EQ(rawGot.size, rawWant.size);
  ASSERT_NE(extGot.start, 0u);
  ASSERT_NE(rawGot.start, 0u);
  const auto slice = [](const std::string& image, unsigned long long start, unsigned long long count) {
    return "<(dd if='" + image + "' bs=512 skip=" + std::to_string(start) + " count=" + std::to_string(count) +
           " status=none)";
  };
  EXPECT_EQ(Testing::RunShell("bash -c \"cmp -s " + slice(src, rawWant.start, rawWant.size) + " " +
                              slice(dst, rawGot.start, rawGot.size) + "\""),
            0);
  const std::string back = target.Dir().Join("back.ext");
  const std::string out = target.Dir().Join("out");
  ASSERT_EQ(Testing::RunShell("dd if='" + dst + "' of='" + back + "' bs=512 skip=" + std::to_string(extGot.start) +
                              " count=" + std::to_string(extGot.size) + " status=none"),
            0);
  const std::string check = Testing::Capture("e2fsck -fn '" + back + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  EXPECT_EQ(Testing::RunShell("mkdir -p '" + out + "' && debugfs -R 'rdump / " + out + "' '" + back +
                              "' >/dev/null 2>&1 && diff -r -x lost+found '" + tree + "' '" + out + "' && test -f '" + out +
                              "/docs/a.bin'"),
            0);
}

// An archive partition stored by used blocks, copied into a size other than
// its own, is grown or shrunk by its processor: the size asked for is the
// size restored, never cut back to the stored one, and the file system
// spans it with every file.
TEST_F(BackupPropertyTest, AnArchivePartitionCopiedAtAnotherSizeIsGrownOrShrunkByItsProcessor) {
  ASSERT_TRUE(Testing::HaveProgram("sfdisk") && Testing::HaveProgram("mkfs.ext4") && Testing::HaveProgram("debugfs") &&
              Testing::HaveProgram("dumpe2fs"));
  DaEnableResizer();
  const std::string src = m_host.MakeSfdiskImage("ssrc.img", 40, "label: dos\\nstart=2048, size=32768, type=83\\n");
  const std::string ext = m_host.Dir().Join("sext.img");
  const std::string tree = m_host.Dir().Join("stree");
  ASSERT_EQ(Testing::RunShell("bash -c \"set -e; mkdir -p '" + tree + "/docs'; head -c 300000 /dev/urandom > '" + tree +
                              "/docs/a.bin'; echo hi > '" + tree + "/b.txt'; truncate -s 16M '" + ext +
                              "'; mkfs.ext4 -q -F -d '" + tree + "' '" + ext + "'; dd if='" + ext +
                              "' of='" + src + "' bs=512 seek=2048 conv=notrunc status=none\""),
            0);
  const std::string bytes = BackUpFirstDisk(src, 1);
  {
    // More than the target holds: refused, never cut back.
    HostDriver target;
    const RestoreTarget t = OpenRestoreTarget(target, "sbig.img", 64, bytes);
    DaSetProperty(prop_tmp, 0);
    DaSetProperty(prop_cur_disk, t.disk);
    DaSetProperty(prop_disk_init, kPSTypeMbr);
    DaSetProperty(prop_computer, t.archive);
    DaSetProperty(prop_archive_pit_cur, 0);
    DaSetProperty(prop_disk_next, 0);
    unsigned long long id = 0;
    for (DaSetProperty(prop_next_iter, 0); Get(prop_holder); DaSetProperty(prop_next_iter, 0))
      if (Get(prop_begin) == 2048) id = Get(prop_id);
    ASSERT_NE(id, 0u);
    DaSetProperty(prop_id, id);
    DaSetProperty(prop_copy, 0);
    DaSetProperty(prop_disk, t.disk);
    ASSERT_EQ(Get(prop_error), 0u);
    DaSetProperty(prop_size, 200000);
    EXPECT_EQ(Get(prop_error), 5u);
    DaSetProperty(prop_tmp, 1);
    DaDiscard();
  }
  for (const unsigned long long wanted : {65536ull, 20480ull}) {
    SCOPED_TRACE(wanted);
    HostDriver target;
    const RestoreTarget t = OpenRestoreTarget(target, "sdst.img", 64, bytes);
    DaSetProperty(prop_tmp, 0);
    DaSetProperty(prop_cur_disk, t.disk);
    DaSetProperty(prop_disk_init, kPSTypeMbr);
    ASSERT_EQ(Get(prop_error), 0u);
    DaSetProperty(prop_computer, t.archive);
    DaSetProperty(prop_archive_pit_cur, 0);
    DaSetProperty(prop_disk_next, 0);
    unsigned long long id = 0;
    for (DaSetProperty(prop_next_iter, 0); Get(prop_holder); DaSetProperty(prop_next_iter, 0))
      if (Get(prop_begin) == 2048) id = Get(prop_id);
    ASSERT_NE(id, 0u);
    DaSetProperty(prop_id, id);
    DaSetProperty(prop_copy, 0);
    DaSetProperty(prop_disk, t.disk);
    DaSetProperty(prop_size, wanted);
    ASSERT_EQ(Get(prop_error), 0u);
    // The processor's least, not the stored size.
    EXPECT_LT(Get(prop_minimum), 32768u);
    EXPECT_EQ(Get(prop_full_size), wanted);
    DaSetProperty(prop_tmp, 1);
    DaCommit();
    ASSERT_EQ(Get(prop_error), 0u);
    const std::vector<Testing::ToolPartition> parts = HostDriver::SfdiskPartitions(t.image);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].size, wanted);
    const std::string back = target.Dir().Join("back.ext");
    const std::string out = target.Dir().Join("out");
    ASSERT_EQ(Testing::RunShell("dd if='" + t.image + "' of='" + back + "' bs=512 skip=" +
                                std::to_string(parts[0].start) + " count=" + std::to_string(parts[0].size) +
                                " status=none"),
              0);
    int status = -1;
    const std::string check = Testing::Capture("e2fsck -fn '" + back + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << check;
    const std::string blocks =
        Testing::Capture("dumpe2fs -h '" + back + "' 2>/dev/null | sed -n 's/^Block count: *//p'", &status);
    const std::string blockSize =
        Testing::Capture("dumpe2fs -h '" + back + "' 2>/dev/null | sed -n 's/^Block size: *//p'", &status);
    const unsigned long long fsSectors = std::stoull(blocks) * std::stoull(blockSize) / 512;
    EXPECT_LE(fsSectors, wanted);
    EXPECT_GT(fsSectors + 8, wanted);
    EXPECT_EQ(Testing::RunShell("mkdir -p '" + out + "' && debugfs -R 'rdump / " + out + "' '" + back +
                                "' >/dev/null 2>&1 && diff -r -x lost+found '" + tree + "' '" + out + "'"),
              0);
  }
}

}  // namespace

namespace backup_property_test {

// What the prepare loop registers, in order, with the real builder behind.
class RegisteringBuilder : public resizer::BackupImageBuilderImp {
 public:
  struct Item {
    bool disk;
    unsigned int number;
    bool structuresOnly;
    std::vector<std::pair<unsigned long long, unsigned long long>> ranges;
    bool target;
  };
  RegisteringBuilder(o_file* file, bool& ok, std::vector<Item>& items) : BackupImageBuilderImp(file, ok), m_items(items) {}

  // Writes into a service partition: the one whose volume holds `dir`.
  void WriteIntoServicePartition(o_file* dir) { m_serviceDir = dir; }
  bool TargetIsServicePartition() const override { return m_serviceDir != nullptr; }
  o_file* TargetDirectory() const override { return m_serviceDir ? m_serviceDir : BackupImageBuilderImp::TargetDirectory(); }

  resizer::ImageItem* BackupHardDisk(unsigned int number, Fdisk::SimpleDisk* disk, const HardDiskParameters& parameters,
                                     const unsigned long long* ranges, unsigned int count, bool target) override {
    Item item{true, number, parameters.StructuresOnly, {}, target};
    for (unsigned int i = 0; i < count; ++i) item.ranges.push_back({ranges[2 * i], ranges[2 * i + 1]});
    m_items.push_back(item);
    return BackupImageBuilderImp::BackupHardDisk(number, disk, parameters, ranges, count, target);
  }
  using BackupImageBuilderImp::BackupPartition;
  resizer::ImageItem* BackupPartition(unsigned int number, const PartitionParameters& parameters,
                                      const ExtraPartitionParameters& extra, bool target) override {
    m_items.push_back({false, number, false, {{parameters.FirstSector, parameters.Size}}, target});
    return BackupImageBuilderImp::BackupPartition(number, parameters, extra, target);
  }

 private:
  std::vector<Item>& m_items;
  o_file* m_serviceDir = nullptr;
};

// A directory that names the partition its volume lies on ("GSYP").
class DirectoryOnPartition : public Testing::MemoryFile {
 public:
  explicit DirectoryOnPartition(unsigned int id) : m_id(id) {}
  void IOCTL(ioctl_argument& request) override {
    if (request.code != kIoctlGetSystemPartition) return Testing::MemoryFile::IOCTL(request);
    static_cast<ioctl_get_system_partition&>(request).partition_id = m_id;
  }

 private:
  unsigned int m_id;
};

TEST_F(BackupPropertyTest, AMarkedPartitionRegistersItsDiskFirstWithOnlyThePartitionStructures) {
  DaEnableResizer();
  const std::string image = m_host.MakeMbrImage("order.img");
  ASSERT_NE(m_host.OpenEmulatedByProperty({image}), 0u);
  DaSetProperty(prop_disk_next, 0);
  const unsigned long long disk = Get(prop_cur_disk);
  DaSetProperty(prop_find_interior, 20480);  // the logical partition
  const unsigned long long partition = Get(prop_id);
  ASSERT_NE(partition, 0u);
  DaSetProperty(prop_backup_part, 1);

  std::vector<RegisteringBuilder::Item> items;
  bool ok = false;
  auto* builder = new RegisteringBuilder(new Testing::ScriptedArchiveFile(), ok, items);
  ASSERT_TRUE(ok);
  DaSetProperty(prop_backup_prelock, Ptr(builder));
  EXPECT_EQ(Get(prop_error), 0u);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].disk);
  EXPECT_EQ(items[0].number, disk);
  EXPECT_TRUE(items[0].structuresOnly);
  // The MBR and the extended partition's table, no partition's data.
  ASSERT_FALSE(items[0].ranges.empty());
  for (const auto& [first, count] : items[0].ranges) {
    for (const auto& [dataFirst, dataCount] : {std::pair{2048ull, 16384ull}, {20480ull, 8192ull}, {53248ull, 8192ull}})
      EXPECT_TRUE(first + count <= dataFirst || first >= dataFirst + dataCount) << first << "+" << count;
  }
  EXPECT_EQ(items[0].ranges.front().first, 0u);
  EXPECT_FALSE(items[1].disk);
  EXPECT_EQ(items[1].number, partition);
  EXPECT_EQ(items[1].ranges.front(), (std::pair<unsigned long long, unsigned long long>{20480, 8192}));
  DaSetProperty(prop_backup_discard, 0);
}

}  // namespace

namespace backup_property_test {

TEST_F(BackupPropertyTest, TheServicePartitionABuilderWritesIntoIsNeverRegistered) {
  DaEnableResizer();
  const std::string image = m_host.MakeMbrImage("service.img");
  ASSERT_NE(m_host.OpenEmulatedByProperty({image}), 0u);
  DaSetProperty(prop_disk_next, 0);
  DaSetProperty(prop_find_interior, 53248);
  const auto service = static_cast<unsigned int>(Get(prop_id));
  ASSERT_NE(service, 0u);
  DaSetProperty(prop_backup_disk, 2);

  std::vector<RegisteringBuilder::Item> items;
  bool ok = false;
  auto* builder = new RegisteringBuilder(new Testing::ScriptedArchiveFile(), ok, items);
  ASSERT_TRUE(ok);
  DirectoryOnPartition dir(service);
  builder->WriteIntoServicePartition(&dir);
  DaSetProperty(prop_backup_prelock, Ptr(builder));
  EXPECT_EQ(Get(prop_error), 0u);
  std::vector<unsigned long long> partitions;
  for (const RegisteringBuilder::Item& item : items)
    if (!item.disk) partitions.push_back(item.ranges.front().first);
  std::sort(partitions.begin(), partitions.end());
  EXPECT_EQ(partitions, (std::vector<unsigned long long>{2048, 20480}));
  // The disk is registered as the one that holds the target.
  ASSERT_FALSE(items.empty());
  EXPECT_TRUE(items[0].disk && items[0].target);
  DaSetProperty(prop_backup_discard, 0);
}

}  // namespace

namespace backup_property_test {

TEST_F(BackupPropertyTest, ASecondPrelockWithTheHeldBuilderKeepsItAndRegistersNothingTwice) {
  DaEnableResizer();
  const std::string image = m_host.MakeMbrImage("twice.img");
  ASSERT_NE(m_host.OpenEmulatedByProperty({image}), 0u);
  DaSetProperty(prop_disk_next, 0);
  DaSetProperty(prop_backup_disk, 2);
  std::vector<RegisteringBuilder::Item> items;
  bool ok = false;
  std::string bytes;
  auto* builder = new RegisteringBuilder(new KeptArchiveFile(&bytes), ok, items);
  ASSERT_TRUE(ok);
  DaSetProperty(prop_backup_prelock, Ptr(builder));
  const std::size_t once = items.size();
  DaSetProperty(prop_backup_prelock, Ptr(builder));
  EXPECT_EQ(Get(prop_error), 0u);
  DaSetProperty(prop_backup_commit, Ptr(builder));
  EXPECT_EQ(Get(prop_error), 0u);
  EXPECT_EQ(items.size(), once);
  // One disk with its three partitions, as marked.
  ASSERT_NE(m_host.OpenArchiveByProperty(bytes), 0u);
  unsigned int disks = 0;
  for (DaSetProperty(prop_cur_disk, 0), DaSetProperty(prop_disk_next, 0); Get(prop_cur_disk);
       DaSetProperty(prop_disk_next, 0))
    ++disks;
  EXPECT_EQ(disks, 1u);
  EXPECT_EQ(once, 4u);
}

}  // namespace

namespace backup_property_test {

// A new GPT written with the scheme bit that asks for no reserved
// partition holds the copied partitions and nothing else, the first of
// them where the reserved one would have lain.
TEST_F(BackupPropertyTest, AGptInitialisedWithoutTheReservedPartitionHoldsOnlyTheCopies) {
  ASSERT_EQ(Testing::MissingPrograms({"sgdisk"}), "");
  DaEnableResizer();
  const std::string src = m_host.MakeBlankImage("wsrc.img", 64);
  ASSERT_EQ(Testing::RunShell("sgdisk -n 1:2048:34815 -t 1:8300 '" + src + "' >/dev/null && dd if=/dev/urandom of='" +
                              src + "' bs=512 seek=2048 count=32768 conv=notrunc status=none"),
            0);
  const std::string bytes = BackUpFirstDisk(src, 1);
  HostDriver target;
  const RestoreTarget t = OpenRestoreTarget(target, "wdst.img", 128, bytes);
  DaSetProperty(prop_computer, t.archive);
  DaSetProperty(prop_disk_next, 0);
  DaSetProperty(prop_next_iter, 0);
  const unsigned long long id = Get(prop_id);
  ASSERT_NE(id, 0u);
  DaSetProperty(prop_tmp, 0);
  DaSetProperty(prop_computer, t.emulated);
  DaSetProperty(prop_cur_disk, t.disk);
  DaSetProperty(prop_disk_init, kPSTypeGpt | kDiskInitWithoutReserved);
  ASSERT_EQ(Get(prop_error), 0u);
  DaSetProperty(prop_computer, t.archive);
  DaSetProperty(prop_archive_pit_cur, 0);
  DaSetProperty(prop_id, id);
  DaSetProperty(prop_copy, 0);
  DaSetProperty(prop_disk, t.disk);
  EXPECT_EQ(Get(prop_error), 0u);
  DaSetProperty(prop_tmp, 1);
  DaCommit();
  EXPECT_EQ(Get(prop_error), 0u);

  int status = -1;
  const std::string verify = Testing::Capture("sgdisk -v '" + t.image + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << verify;
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
  const std::string listing = Testing::Capture("sgdisk -p '" + t.image + "' 2>&1");
  EXPECT_EQ(listing.find("0C01"), std::string::npos) << listing;
  const Testing::ToolPartition got = HostDriver::SgdiskPartition(t.image, 1);
  // Right after the table's own sectors, on the engine's alignment for a
  // small disk (64 KiB).
  EXPECT_EQ(got.start, 128u) << listing;
  EXPECT_EQ(got.size, 32768u) << listing;
  EXPECT_EQ(HostDriver::SgdiskPartition(t.image, 2).size, 0u) << listing;
  EXPECT_EQ(Testing::RunShell("cmp -s -i 1048576:" + std::to_string(got.start * 512) + " -n 16777216 '" + src + "' '" +
                              t.image + "'"),
            0);
}

}  // namespace

namespace backup_property_test {

// The reserved partition of a stored GPT is answered by the archive disk
// (its entry, first sector and size, from the stored table), and a new GPT
// gets one where the caller places it: in the entry asked for, at the
// sector and size asked for, beside the copies, the table clean for
// sgdisk. A place outside the usable area is refused by the disk_init.
TEST_F(BackupPropertyTest, AGptInitialisedWithAPlacedReservedPartitionHoldsItThere) {
  ASSERT_EQ(Testing::MissingPrograms({"sgdisk"}), "");
  DaEnableResizer();
  const std::string src = m_host.MakeBlankImage("rsrc.img", 64);
  ASSERT_EQ(Testing::RunShell("sgdisk -n 1:2048:34815 -t 1:8300 -n 2:34816:67583 -t 2:0c01 '" + src +
                              "' >/dev/null && dd if=/dev/urandom of='" + src +
                              "' bs=512 seek=2048 count=32768 conv=notrunc status=none"),
            0);
  const std::string bytes = BackUpFirstDisk(src, 1);
  HostDriver target;
  const RestoreTarget t = OpenRestoreTarget(target, "rdst.img", 128, bytes);
  DaSetProperty(prop_computer, t.archive);
  DaSetProperty(prop_disk_next, 0);
  EXPECT_EQ(Get(prop_disk_reserved_begin), 34816u);
  EXPECT_EQ(Get(prop_disk_reserved_size), 32768u);
  EXPECT_EQ(Get(prop_disk_reserved_entry), 1u);
  DaSetProperty(prop_next_iter, 0);
  const unsigned long long id = Get(prop_id);
  ASSERT_NE(id, 0u);

  DaSetProperty(prop_tmp, 0);
  DaSetProperty(prop_computer, t.emulated);
  DaSetProperty(prop_cur_disk, t.disk);
  EXPECT_EQ(Get(prop_disk_reserved_size), 0u) << "a blank target has none";
  DaSetProperty(prop_disk_reserved_begin, 69632);
  DaSetProperty(prop_disk_reserved_size, 32768);
  DaSetProperty(prop_disk_reserved_entry, 1);
  DaSetProperty(prop_disk_init, kPSTypeGpt | kDiskInitWithoutReserved);
  ASSERT_EQ(Get(prop_error), 0u);
  EXPECT_EQ(Get(prop_disk_reserved_begin), 69632u) << "the model holds it before the commit";
  DaSetProperty(prop_computer, t.archive);
  DaSetProperty(prop_archive_pit_cur, 0);
  DaSetProperty(prop_id, id);
  DaSetProperty(prop_copy, 0);
  DaSetProperty(prop_disk, t.disk);
  EXPECT_EQ(Get(prop_error), 0u);
  DaSetProperty(prop_tmp, 1);
  DaCommit();
  EXPECT_EQ(Get(prop_error), 0u);

  int status = -1;
  const std::string verify = Testing::Capture("sgdisk -v '" + t.image + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << verify;
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
  const std::string reserved = Testing::Capture("sgdisk -i 2 '" + t.image + "' 2>&1");
  EXPECT_NE(reserved.find("E3C9E316-0B5C-4DB8-817D-F92DF00215AE"), std::string::npos) << reserved;
  EXPECT_NE(reserved.find("First sector: 69632 "), std::string::npos) << reserved;
  EXPECT_NE(reserved.find("Last sector: 102399 "), std::string::npos) << reserved;
  const Testing::ToolPartition copy = HostDriver::SgdiskPartition(t.image, 1);
  EXPECT_EQ(copy.size, 32768u);
  EXPECT_EQ(Testing::RunShell("cmp -s -i 1048576:" + std::to_string(copy.start * 512) + " -n 16777216 '" + src + "' '" +
                              t.image + "'"),
            0);
}

TEST_F(BackupPropertyTest, AReservedPartitionPlacedOutsideTheUsableAreaIsRefused) {
  HostDriver target;
  struct Row {
    unsigned long long begin, size, entry;
  };
  // Past the last usable sector; over the primary table; an entry past the
  // array of 128.
  int n = 0;
  for (const Row& row : {Row{262100, 32768, 1}, Row{2, 32768, 1}, Row{2048, 32768, 128}}) {
    SCOPED_TRACE(row.begin);
    const std::string image = target.MakeBlankImage("rbad" + std::to_string(n++) + ".img", 128);
    ASSERT_NE(target.OpenEmulatedByProperty({image}), 0u);
    DaSetProperty(prop_disk_next, 0);
    DaSetProperty(prop_tmp, 0);
    DaSetProperty(prop_disk_reserved_begin, row.begin);
    DaSetProperty(prop_disk_reserved_size, row.size);
    DaSetProperty(prop_disk_reserved_entry, row.entry);
    DaSetProperty(prop_disk_init, kPSTypeGpt | kDiskInitWithoutReserved);
    EXPECT_NE(Get(prop_error), 0u);
    EXPECT_EQ(Get(prop_disk_reserved_size), 0u);
    DaUndo(false, true, 0);
    DaSetProperty(prop_discard_redo, 0);
    DaSetProperty(prop_tmp, 1);
    // Nothing reached the image.
    EXPECT_EQ(Testing::RunShell("cmp -s -n 134217728 '" + image + "' /dev/zero"), 0);
  }
}

// The primary entry array of a stored GPT laid out with it further in
// (sgdisk -j) is answered by the archive disk, and a new GPT's array goes
// where its maker places it, the first usable sector right after it,
// beside the copies, the table clean for sgdisk. A place that leaves no
// usable sector before the backup copy keeps the array at sector 2.
TEST_F(BackupPropertyTest, AGptInitialisedWithAPlacedEntryArrayHoldsItThereWhereTheDiskHasRoom) {
  ASSERT_EQ(Testing::MissingPrograms({"sgdisk"}), "");
  DaEnableResizer();
  const std::string src = m_host.MakeBlankImage("asrc.img", 64);
  ASSERT_EQ(Testing::RunShell("sgdisk -j 1024 -n 1:2048:34815 -t 1:8300 '" + src +
                              "' >/dev/null && dd if=/dev/urandom of='" + src +
                              "' bs=512 seek=2048 count=32768 conv=notrunc status=none"),
            0);
  const std::string bytes = BackUpFirstDisk(src, 1);
  HostDriver target;
  const RestoreTarget t = OpenRestoreTarget(target, "adst.img", 128, bytes);
  DaSetProperty(prop_computer, t.archive);
  DaSetProperty(prop_disk_next, 0);
  EXPECT_EQ(Get(prop_disk_array_begin), 1024u);
  DaSetProperty(prop_next_iter, 0);
  const unsigned long long id = Get(prop_id);
  ASSERT_NE(id, 0u);

  DaSetProperty(prop_tmp, 0);
  DaSetProperty(prop_computer, t.emulated);
  DaSetProperty(prop_cur_disk, t.disk);
  EXPECT_EQ(Get(prop_disk_array_begin), 0u) << "a blank target has no GPT";
  // No room: the array stays at 2.
  DaSetProperty(prop_disk_array_begin, 262100);
  DaSetProperty(prop_disk_init, kPSTypeGpt | kDiskInitWithoutReserved);
  ASSERT_EQ(Get(prop_error), 0u);
  EXPECT_EQ(Get(prop_disk_array_begin), 2u);
  DaSetProperty(prop_disk_array_begin, 1024);
  DaSetProperty(prop_disk_init, kPSTypeGpt | kDiskInitWithoutReserved);
  ASSERT_EQ(Get(prop_error), 0u);
  EXPECT_EQ(Get(prop_disk_array_begin), 1024u) << "the model holds it before the commit";
  DaSetProperty(prop_computer, t.archive);
  DaSetProperty(prop_archive_pit_cur, 0);
  DaSetProperty(prop_id, id);
  DaSetProperty(prop_copy, 0);
  DaSetProperty(prop_disk, t.disk);
  EXPECT_EQ(Get(prop_error), 0u);
  DaSetProperty(prop_tmp, 1);
  DaCommit();
  EXPECT_EQ(Get(prop_error), 0u);

  int status = -1;
  const std::string verify = Testing::Capture("sgdisk -v '" + t.image + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << verify;
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
  const std::string print = Testing::Capture("sgdisk -p '" + t.image + "' 2>&1");
  EXPECT_NE(print.find("Main partition table begins at sector 1024 and ends at sector 1055"), std::string::npos)
      << print;
  EXPECT_NE(print.find("First usable sector is 1056,"), std::string::npos) << print;
}

}  // namespace
