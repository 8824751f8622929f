// An incremental restore end to end: a disk of examples/make-vm-disk backed
// up by kestrom-host, changed with debugfs and mcopy and appended twice; the
// first point restored by kestrom-host; then the third point restored onto
// that target as the host queues a disk, with the first point as previous
// slice. The target checks clean with the third point's files, its table
// is the source's, the information event names the first point's time, and
// every partition came back through the two-image call.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "host/backup_common.h"
#include "host/backup_info.h"
#include "host/backup_reader.h"
#include "host/disk_restore.h"
#include "host/proxy_local.h"
#include "processor/backup/incremental_restore.h"
#include "processor/backup/snap_restore_reader.h"
#include "testing/data_dir.h"
#include "testing/host_snapshot_standin.h"
#include "testing/recording_trace_sink.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace incremental_restore_road_test {

using DaProcessor::IncrementalRestore;
using Testing::Quote;

// Records the restore and fix calls the engine makes into the test's list
// (the engine deletes the reader with the archive computer), and passes
// them on.
class SpyReader : public BackupImageReaderDelegate {
 public:
  SpyReader(resizer::BackupImageReader* inner, std::vector<std::string>& log)
      : BackupImageReaderDelegate(inner, true), calls(log) {}
  std::vector<std::string>& calls;

  Common::Error RestorePartition(unsigned int index, PartitionParameters& target,
                                 const FormatParameters& format) override {
    calls.push_back("whole " + std::to_string(index));
    return BackupImageReaderDelegate::RestorePartition(index, target, format);
  }
  Common::Error RestorePartitionChanges(unsigned int index, const PartitionParameters& target,
                                        const FormatParameters& format) override {
    calls.push_back("one " + std::to_string(index));
    return BackupImageReaderDelegate::RestorePartitionChanges(index, target, format);
  }
  Common::Error RestorePartitionChanges(unsigned int index, unsigned int base, const PartitionParameters& target,
                                        const FormatParameters& format) override {
    calls.push_back("two " + std::to_string(index) + " " + std::to_string(base));
    return BackupImageReaderDelegate::RestorePartitionChanges(index, base, target, format);
  }
  Common::Error FixPartitionAfterRestoreChanges(unsigned int index, const PartitionParameters& target,
                                                const FormatParameters& format) override {
    calls.push_back("fix " + std::to_string(index));
    return BackupImageReaderDelegate::FixPartitionAfterRestoreChanges(index, target, format);
  }
};

using Testing::Capture;

TEST(IncrementalRestoreRoad, TheThirdPointOverTheFirstRestoresOnlyTheChangesAndChecksClean) {
  ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "mkfs.fat", "mkfs.ext4", "mmd", "mcopy", "debugfs", "e2fsck",
                                      "fsck.fat", "cmp", "dd", "date"}),
            "");
  Testing::TempDir dir;
  const std::string examples = Testing::SourcePath("examples");
  const std::string tool = KESTROM_HOST_TOOL;
  const std::string disk = dir.Join("vm-disk.img");
  const std::string archive = dir.Join("vm.kst");
  const std::string files = dir.Join("files");
  const std::string ext4 = Quote(disk + "?offset=" + std::to_string(83968ull * 512));
  const std::string fat = Quote(disk + "@@1M");
  ASSERT_EQ(Testing::RunShell("bash " + Quote(examples + "/make-vm-disk") + " " + Quote(dir.Path()) + " >/dev/null 2>&1"),
            0);
  ASSERT_EQ(Testing::RunShell(Quote(tool) + " backup " + Quote(archive) + " " + Quote(disk) + " >/dev/null 2>&1"), 0);
  // Two rounds of changes, each backed up as a new point; files/ follows
  // the disk, so the check below compares with the third point.
  for (int round = 1; round <= 2; ++round) {
    const std::string r = std::to_string(round);
    ASSERT_EQ(Testing::RunShell("head -c " + std::to_string(200000 * round) + " /dev/urandom > " +
                                Quote(files + "/ext4/data.bin") + " && echo 'motd of round " + r + "' > " +
                                Quote(files + "/ext4/motd") + " && debugfs -w -R 'rm data.bin' " + ext4 +
                                " >/dev/null 2>&1 && debugfs -w -R 'rm etc/motd' " + ext4 +
                                " >/dev/null 2>&1 && debugfs -w -R " + Quote("write " + files + "/ext4/data.bin data.bin") +
                                " " + ext4 + " >/dev/null 2>&1 && debugfs -w -R " +
                                Quote("write " + files + "/ext4/motd etc/motd") + " " + ext4 + " >/dev/null 2>&1"),
              0);
    ASSERT_EQ(Testing::RunShell("head -c " + std::to_string(150000 * round) + " /dev/urandom > " +
                                Quote(files + "/fat/data.bin") + " && mcopy -o -i " + fat + " " +
                                Quote(files + "/fat/data.bin") + " ::data.bin"),
              0);
    ASSERT_EQ(Testing::RunShell(Quote(tool) + " backup --append " + Quote(archive) + " " + Quote(disk) +
                                " >/dev/null 2>&1"),
              0);
  }
  const std::string target = dir.Join("target.img");
  ASSERT_EQ(Testing::RunShell(Quote(tool) + " restore --pit 1 " + Quote(archive) + " " + Quote(target) +
                              " >/dev/null 2>&1"),
            0);
  // The first point is not the third.
  ASSERT_NE(Testing::RunShell("bash " + Quote(examples + "/check-vm-disk") + " " + Quote(target) + " " +
                              Quote(dir.Path()) + " >/dev/null 2>&1"),
            0);

  Testing::RecordingTraceSink trace;
  unsigned int result = 0;
  std::vector<std::string> calls;
  std::map<unsigned int, unsigned int> parents;
  std::string firstTime;
  {
    Vantorell::Backup::Initer library;
    std::unique_ptr<KBackupProxyLocal> proxy(CreateLocalProxyDir(""));
    ASSERT_TRUE(proxy);
    auto snapshot = Testing::StandInSnapshot::Open(target, true);
    ASSERT_TRUE(snapshot);
    snapshot->SetDiskName(target);
    const Common::WString name = Common::Utf8ToWString(archive);
    CBackupInfo info{};
    info.archiveDir = proxy.get();
    info.archiveName = name.c_str();
    info.pitNumber = 3;
    ASSERT_EQ(Backup_GetDiskInfoEx(&info, 0), 0u);
    ASSERT_NE(info.imageReader, nullptr);
    auto* spy = new SpyReader(info.imageReader, calls);
    info.imageReader = spy;
    // The first point's GUID and time, as the archive lists them.
    IncrementalRestore::Guid first;
    unsigned int points = 0;
    for (unsigned int i = 0; i < spy->GetImagesCount(); ++i) {
      if (spy->GetImageType(i) != 1) continue;
      if (++points == 1) {
        first = IncrementalRestore::Guid::FromBytes(spy->GetImageUniqueID(i));
        firstTime = Capture("date -u -d @" + std::to_string(spy->GetImageTime(i)) + " '+%Y-%m-%d %H:%M:%S'");
      }
    }
    ASSERT_EQ(points, 3u);
    ASSERT_FALSE(firstTime.empty());
    firstTime.pop_back();
    IncrementalRestore incremental([spy] { return spy; });
    incremental.SetPreviousSliceGuid(first);
    incremental.Prepare();
    // Partition images of the third point, and the first point's images
    // of the same partitions, by their parents.
    for (unsigned int i = 0; i < spy->GetImagesCount(); ++i) {
      if (spy->GetImageType(i) != 4) continue;
      PartitionParameters params;
      ExtraPartitionParameters extra;
      ASSERT_TRUE(spy->GetImageParameters(i, params, extra).IsSuccess());
      parents[i] = extra.ParentIndex;
      FreeExtraPartitionParameters(extra);
    }
    result = Backup_RestoreEmulated(&info, snapshot.get());
    EXPECT_TRUE(incremental.GetRestoredPartitions().empty());
  }
  EXPECT_EQ(result, 0u);
  // check-vm-disk names what it finds wrong on its error output.
  EXPECT_EQ(Testing::RunShell("bash " + Quote(examples + "/check-vm-disk") + " " + Quote(target) + " " +
                              Quote(dir.Path()) + " >/dev/null"),
            0);
  EXPECT_EQ(Capture("sfdisk -d " + Quote(target) + " | sed -e '/^device:/d' -e 's/^[^:]*://'"),
            Capture("sfdisk -d " + Quote(disk) + " | sed -e '/^device:/d' -e 's/^[^:]*://'"));
  // Each partition of the third point came back as its changes since the
  // first point's image of it, and was fixed; nothing was restored whole.
  std::vector<std::string> expected;
  std::vector<std::string> fixes;
  for (const auto& [image, parent] : parents) {
    if (parent == 0 || parents.count(parent) == 0 || parents[parent] == 0) continue;
    expected.push_back("two " + std::to_string(image) + " " + std::to_string(parents[parent]));
    fixes.push_back("fix " + std::to_string(image));
  }
  ASSERT_FALSE(expected.empty());
  expected.insert(expected.end(), fixes.begin(), fixes.end());
  EXPECT_EQ(calls, expected);
  const std::vector<Testing::RecordedEvent> events = trace.Events(Common::kEventInformation, 11);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].text.find(firstTime), std::string::npos) << events[0].text << " / " << firstTime;
}

}  // namespace incremental_restore_road_test
