// The snapshot-restore commit of the restore operation over a real archive:
// a disk of examples/make-vm-disk backed up by kestrom-host, opened by a
// restore in snapshot-restore mode (its reader wrapped), the stored disk
// queued onto a separate blank target image as the host queues a disk, and
// the cycle run. Without a handler, or with an archive no partition holds,
// the commit fails and the target keeps every byte; with a handler double,
// the target is laid out as stored, no data is written, and the handler
// gets the reader with one record per partition and the archive's name.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "file/unix/posix_dir.h"
#include "processor/backup/restore.h"
#include "processor/backup/snap_restore_reader.h"
#include "processor/error.h"
#include "testing/data_dir.h"
#include "testing/driver_archive.h"
#include "testing/host_driver.h"
#include "testing/shell_quote.h"

namespace restore_snapshot_commit_test {

using DaProcessor::ImageArchive;
using DaProcessor::Restore;
using Processor::AutoRef;
using Processor::String;
using Testing::HostDriver;
using Testing::Quote;

unsigned long long Get(da_property p) { return DaGetProperty(p); }

// What the handler double saw.
struct Handled {
  int calls = 0;
  unsigned int answer = 0;
  resizer::BackupImageReader* reader = nullptr;
  std::size_t records = 0;
  std::size_t recordsWithTarget = 0;
  std::string archiveName;
};
Handled& Seen() {
  static Handled handled;
  return handled;
}

unsigned int HandlerDouble(resizer::BackupImageReader* reader, Processor::ProgressCommit*) {
  Handled& seen = Seen();
  ++seen.calls;
  seen.reader = reader;
  if (auto* snap = dynamic_cast<SnapRestoreBackupImageReader*>(reader)) {
    seen.records = snap->GetRestoreContext().size();
    for (const SnapRestoreBackupImageReader::RestoreData& record : snap->GetRestoreContext())
      if (record.partition.Size != 0 && record.targetId != 0) ++seen.recordsWithTarget;
    seen.archiveName = Common::WStringToUtf8(snap->GetArchiveLocation().archiveName);
  }
  return seen.answer;
}

// A restore whose archive is found where the handler will look for it, as
// on a machine whose disks hold the archive's folder; or, unchanged, the
// lookup over this machine's disks.
class LocatedRestore : public Restore {
 public:
  bool located = false;
  int lookups = 0;

 protected:
  bool _LocateSnapshotArchive(resizer::BackupImageReader* reader, const String& path) override {
    ++lookups;
    return located ? dynamic_cast<SnapRestoreBackupImageReader*>(reader) != nullptr
                   : Restore::_LocateSnapshotArchive(reader, path);
  }
};

class RestoreSnapshotCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "mkfs.fat", "mkfs.ext4", "mkntfs", "mcopy", "debugfs", "ntfscp",
                                        "cmp", "dd", "sed"}),
              "");
    Seen() = Handled();
    DaProcessor::SetSnapshotRestoreHandler(nullptr);
    DaStartup(0x1210);
    DaEnableResizer();
    const std::string examples = Testing::SourcePath("examples");
    ASSERT_EQ(Testing::RunShell("bash " + Quote(examples + "/make-vm-disk") + " " + Quote(m_host.Dir().Path()) +
                                " >/dev/null 2>&1"),
              0);
    m_disk = m_host.Dir().Join("vm-disk.img");
    ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(m_host.Dir().Join("archive"))), 0);
    std::string out;
    ASSERT_EQ(Testing::RunHostTool("backup", m_host.Dir().Join("archive/vm.kst"), m_disk, &out), 0) << out;
  }
  void TearDown() override {
    DaProcessor::SetSnapshotRestoreHandler(nullptr);
    DaCleanup();
  }

  // The restore in snapshot-restore mode with the archive opened, the
  // stored disk queued onto a new blank target; the target's path.
  std::string Queue(LocatedRestore& restore, const std::string& name) {
    const std::string target = m_host.MakeBlankImage(name, 128);
    restore.SetSnapshotRestoreMode(true);
    posix_dir dir(m_host.Dir().Join("archive"));
    EXPECT_TRUE(restore.SelectArchive(String(u"vm.kst"), &dir));
    EXPECT_EQ(restore.Open(), ImageArchive::kOpened);
    EXPECT_EQ(restore.GetArchiveType(), ImageArchive::kSectorImage);
    EXPECT_NE(dynamic_cast<SnapRestoreBackupImageReader*>(restore.GetReader()), nullptr);
    EXPECT_FALSE(restore.IsFileOperation());
    EXPECT_TRUE(restore.Prepare(nullptr));
    const unsigned int emulated = m_host.OpenEmulatedByProperty({target});
    EXPECT_NE(emulated, 0u);
    DaSetProperty(prop_disk_next, 0);
    const unsigned long long targetDisk = Get(prop_cur_disk);
    unsigned int pit = 0;
    const unsigned long long archive = restore.GetComputer(pit);
    EXPECT_NE(archive, 0u);
    DaSetProperty(prop_computer, archive);
    DaSetProperty(prop_archive_pit_cur, 0);
    DaSetProperty(prop_disk_next, 0);
    const unsigned long long sourceDisk = Get(prop_cur_disk);
    DaSetProperty(prop_tmp, 0);
    DaSetProperty(prop_computer, emulated);
    DaSetProperty(prop_cur_disk, targetDisk);
    DaSetProperty(prop_copy_disk_dangerous, sourceDisk);
    EXPECT_EQ(Get(prop_error), 0u);
    DaSetProperty(prop_tmp, 1);
    DaSetProperty(prop_computer, archive);
    return target;
  }

  static std::string Table(const std::string& image) {
    return Testing::Capture("sfdisk -d " + Quote(image) + " 2>&1 | sed -e '/^device:/d' -e 's/^[^:]*://'");
  }

  HostDriver m_host;
  std::string m_disk;
};

// Each failure comes before the layout: the target keeps every byte, and
// the handler (when there is one) is never called.
TEST_F(RestoreSnapshotCommit, WithoutAHandlerOrWithAnArchiveNoPartitionHoldsTheTargetIsUntouched) {
  struct Case {
    const char* name;
    bool handler;
    bool located;
  };
  const Case cases[] = {
      {"no handler installed", false, true},
      {"an archive path no partition holds", true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaProcessor::SetSnapshotRestoreHandler(c.handler ? &HandlerDouble : nullptr);
    AutoRef<LocatedRestore> restore(new LocatedRestore());
    restore->located = c.located;
    const std::string target = Queue(*restore, "target" + std::to_string(++n) + ".img");
    const std::string copy = target + ".before";
    ASSERT_EQ(Testing::RunShell("cp --sparse=always " + Quote(target) + " " + Quote(copy)), 0);
    const Common::Error result = restore->Execute(nullptr);
    restore->Done();
    EXPECT_EQ(result.GetCode(), Processor::kOperationFailedCode) << std::hex << result.GetCode();
    EXPECT_EQ(restore->lookups, 1);
    EXPECT_EQ(Seen().calls, 0);
    EXPECT_EQ(Testing::RunShell("cmp -s " + Quote(target) + " " + Quote(copy)), 0);
    DaCleanup();
    DaStartup(0x1210);
    DaEnableResizer();
  }
}

TEST_F(RestoreSnapshotCommit, TheHandlerGetsTheContextOfALayoutCommittedWithoutData) {
  DaProcessor::SetSnapshotRestoreHandler(&HandlerDouble);
  const std::vector<Testing::ToolPartition> stored = HostDriver::SfdiskPartitions(m_disk);
  ASSERT_EQ(stored.size(), 3u);
  for (const unsigned int answer : {0u, 5u}) {
    SCOPED_TRACE(answer);
    Seen() = Handled();
    Seen().answer = answer;
    AutoRef<LocatedRestore> restore(new LocatedRestore());
    restore->located = true;
    const std::string target = Queue(*restore, "target" + std::to_string(answer) + ".img");
    resizer::BackupImageReader* reader = restore->GetReader();
    const Common::Error result = restore->Execute(nullptr);
    EXPECT_EQ(result.IsSuccess(), answer == 0) << std::hex << result.GetCode();
    EXPECT_EQ(Seen().calls, 1);
    EXPECT_EQ(Seen().reader, reader);
    EXPECT_EQ(Seen().records, stored.size());
    EXPECT_EQ(Seen().recordsWithTarget, stored.size()) << "every record took the place the commit chose";
    EXPECT_EQ(Seen().archiveName.substr(Seen().archiveName.rfind('/') + 1), "vm.kst") << Seen().archiveName;
    restore->Done();
    // A handler's failure comes after the layout: the table is the stored
    // one either way, and the partitions hold no data.
    EXPECT_EQ(Table(target), Table(m_disk));
    for (const Testing::ToolPartition& p : HostDriver::SfdiskPartitions(target)) {
      SCOPED_TRACE(p.start);
      EXPECT_EQ(Testing::RunShell("dd if=" + Quote(target) + " bs=512 skip=" + std::to_string(p.start) +
                                  " count=" + std::to_string(p.size) + " status=none | cmp -s -n " +
                                  std::to_string(p.size * 512) + " - /dev/zero"),
                0);
    }
    DaCleanup();
    DaStartup(0x1210);
    DaEnableResizer();
  }
}

}  // namespace restore_snapshot_commit_test
