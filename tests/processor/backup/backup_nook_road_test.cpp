// The backup and restore operations over the Safenook of an emulated
// computer, made at run time (sfdisk, a type-0xbc partition at 1 MiB,
// mkfs.vfat "KESTROM NK"), beside a second disk of examples/make-vm-disk.
// The computer is the one the local-computer selection reaches, and
// mounts through the system are served by the engine's FAT driver.
// Shown: an image backup into the Safenook through the cycle writes
// AAA.KAF with a builder that knows its target, and an appended point;
// an image of the disk holding the Safenook leaves its partition out
// unless the Safenook is asked for; a file backup and its append into the
// Safenook, each point restored by the restore operation from the hidden
// points it lists.

#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text.h"
#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/mount_function.h"
#include "file/unix/posix_dir.h"
#include "processor/backup/archive_pit.h"
#include "processor/backup/backup.h"
#include "processor/backup/backup_place.h"
#include "processor/backup/restore.h"
#include "processor/backup/service_partition.h"
#include "processor/diskadm/engine.h"
#include "processor/diskadm/factories.h"
#include "resizer/backup/backup_image_builder.h"
#include "testing/cat.h"
#include "testing/data_dir.h"
#include "testing/host_driver.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/processor/backup/file_selection_fixture.h"

namespace backup_nook_road_test {

using DaProcessor::Backup;
using DaProcessor::ImageArchive;
using Processor::AutoRef;
using Processor::String;
using Testing::Quote;
using BackupTestSelection::WorkDir;

std::string Sh(const std::string& command) { return Testing::Capture(command + " 2>&1"); }
std::string Tools() { return "MTOOLS_SKIP_CHECK=1 "; }

unsigned long long g_emulated = 0;
unsigned long long SetToEmulated(da_property property, unsigned long long value) {
  if (property == prop_computer_local && g_emulated != 0)
    return DaProcessor::DefaultEngine().setProperty(prop_computer, g_emulated);
  return DaProcessor::DefaultEngine().setProperty(property, value);
}

// The system's mount of a FAT partition, read and written in place.
class SystemMountByDriver : public MountFileSystemFunction {
 public:
  using MountFileSystemFunction::Mount;
  rio_dir* Mount(unsigned int partitionId, unsigned int mode) override {
    if (mode != static_cast<unsigned int>(MountMode::NativeOnly)) return nullptr;
    return MountFATFileSystem.Mount(partitionId, MountMode::DriverOnly);
  }
};

class HostLikeBackup : public Backup {
 public:
  HostLikeBackup() : ImageArchive(nullptr) {}
  void ProcessWriteCallback(::ArchiveCallback& callback) override { _DefaultCallbackHandler(callback); }
};

// The volume files of the Safenook, as mdir lists them.
std::string Listing(const std::string& image) {
  return Sh(Testing::Cat(Tools(), "mdir -b -i ", Quote(image + "@@1M"),
                         " :: | grep -i kaf | sed 's|^::/||' | sort | tr '\\n' ' '"));
}

std::string FsckOf(const std::string& image) {
  const std::string part = image + ".part";
  return Sh("dd if=" + Quote(image) + " of=" + Quote(part) + " bs=1M skip=1 count=63 status=none && fsck.fat -n " +
            Quote(part) + " >/dev/null && echo clean; rm -f " + Quote(part));
}

class NookRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "truncate", "mkfs.vfat", "mcopy", "mdir", "fsck.fat", "dd", "diff",
                                        "bash", "mkfs.ext4", "debugfs", "e2fsck", "mmd", "cmp"}),
              "");
    m_fat = FileSystemProbes::SetProbe(FileSystemProbes::kFat, &MountFATFileSystemImplementation);
    m_before = MountFileSystemFunction::SetDefault(&m_mount);
    DaProcessor::Engine engine{};
    engine.setProperty = &SetToEmulated;
    m_engine = DaProcessor::InstallEngine(&engine);
    DaStartup(0x1310);
    DaEnableResizer();
    const Testing::TempDir& dir = m_host.Dir();
    m_nook = dir.Join("nook.img");
    ASSERT_EQ(Testing::RunShell("set -e; truncate -s 64M " + Quote(m_nook) +
                                "; printf 'label: dos\\nstart=2048, size=129024, type=bc\\n' | sfdisk -q " +
                                Quote(m_nook) + "; mkfs.vfat -n 'KESTROM NK' --offset 2048 " + Quote(m_nook) +
                                " 64512 >/dev/null 2>&1"),
              0);
    m_vm = dir.Join("vm");
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(m_vm) + " && bash " +
                                Quote(Testing::SourcePath("examples") + "/make-vm-disk") + " " + Quote(m_vm) +
                                " >/dev/null 2>&1"),
              0);
    m_computer = m_host.OpenEmulatedByProperty({m_nook, m_vm + "/vm-disk.img"});
    ASSERT_NE(m_computer, 0u);
    g_emulated = m_computer;
  }
  void TearDown() override {
    g_emulated = 0;
    DaCleanup();
    DaProcessor::InstallEngine(&m_engine);
    MountFileSystemFunction::SetDefault(m_before);
    FileSystemProbes::SetProbe(FileSystemProbes::kFat, m_fat);
  }

  // The engine's id of disk `n` (from 1) of the computer.
  unsigned int DiskId(unsigned int n) {
    DaSetProperty(prop_computer, m_computer);
    DaSetProperty(prop_cur_disk, 0);
    unsigned long long disk = 0;
    for (unsigned int i = 0; i < n; ++i) {
      DaSetProperty(prop_disk_next, 0);
      disk = DaGetProperty(prop_cur_disk);
    }
    return static_cast<unsigned int>(disk);
  }
  // The id of the Safenook's partition.
  unsigned int NookPartition() {
    const AutoRef<DaProcessor::BackupPlace> place = DaProcessor::GetBackupPlace(nullptr);
    return place ? place->GetPartitionId() : 0;
  }
  // The backup level the engine holds for partition `id`.
  static unsigned long long LevelOf(unsigned int id) {
    DaSetProperty(prop_id, id);
    return DaGetProperty(prop_backup_part);
  }

  // Prepares and runs `backup`; `prepared` sees it between the two.
  template <typename Check>
  Common::Error Run(Backup& backup, Check prepared) {
    backup.SetComputer(m_computer);
    if (!backup.Prepare(nullptr)) return Common::Error(COMMON_LOCATION, 0x7001);
    prepared();
    const Common::Error result = backup.Execute(nullptr);
    backup.Done();
    return result;
  }
  Common::Error Run(Backup& backup) {
    return Run(backup, [] {});
  }

  // kestrom-host reads the disk of the archive `path` back and
  // check-vm-disk finds it whole.
  std::string ReadBack(const std::string& path) {
    const std::string out = path + ".disk";
    const std::string result =
        Sh(Quote(KESTROM_HOST_TOOL) + " read " + Quote(path) + " " + Quote(out) + " >/dev/null && bash " +
           Quote(Testing::SourcePath("examples") + "/check-vm-disk") + " " + Quote(out) + " " + Quote(m_vm + "/") +
           " >/dev/null && echo whole");
    (void)Testing::RunShell("rm -f " + Quote(out));
    return result;
  }

  Testing::HostDriver m_host;
  SystemMountByDriver m_mount;
  std::string m_nook, m_vm;
  unsigned int m_computer = 0;

 private:
  MountImplementation m_fat = nullptr;
  MountFileSystemFunction* m_before = nullptr;
  DaProcessor::Engine m_engine{};
};

TEST_F(NookRoad, AnImageBackupIntoTheSafenookWritesItsVolumeAndAppendsAPoint) {
  for (const unsigned int increment : {Backup::Full, Backup::Incremental}) {
    SCOPED_TRACE(increment);
    AutoRef<HostLikeBackup> backup(new HostLikeBackup());
    backup->SetIncrementType(increment);
    ASSERT_TRUE(backup->SelectTargetHidden());
    ASSERT_TRUE(backup->SelectSource(DaProcessor::CreateDisk(m_computer, DiskId(2)).get()));
    bool targetKnown = false;
    const Common::Error result = Run(*backup, [&] {
      const ::BackupImageBuilder* builder = backup->GetBuilder();
      targetKnown = builder && builder->TargetIsServicePartition();
    });
    ASSERT_TRUE(result.IsSuccess()) << std::hex << result.GetCode();
    EXPECT_TRUE(targetKnown);
  }
  EXPECT_EQ(Listing(m_nook), "AAA.KAF AAA2.KAF ");
  EXPECT_EQ(FsckOf(m_nook), "clean\n");
  ASSERT_EQ(Testing::RunShell(Tools() + "mcopy -i " + Quote(m_nook + "@@1M") + " ::AAA.KAF ::AAA2.KAF " +
                              Quote(m_host.Dir().Path())),
            0);
  // Two points of the one disk.
  EXPECT_EQ(Sh(Quote(KESTROM_HOST_TOOL) + " info " + Quote(m_host.Dir().Join("AAA2.KAF")) +
               " | awk 'NR > 1 { print $1, $5 }'"),
            "1 134217728\n2 134217728\n");
  EXPECT_EQ(ReadBack(m_host.Dir().Join("AAA2.KAF")), "whole\n");
}

TEST_F(NookRoad, TheSafenookIsLeftOutOfAnImageOfItsDiskUnlessItIsAskedFor) {
  const unsigned int nook = NookPartition();
  ASSERT_NE(nook, 0u);
  posix_dir dir(m_host.Dir().Path());
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked);
    AutoRef<HostLikeBackup> backup(new HostLikeBackup());
    ASSERT_TRUE(backup->SelectTarget(String(asked ? u"with.kst" : u"without.kst"), &dir));
    ASSERT_TRUE(backup->SelectSource(DaProcessor::CreateDisk(m_computer, DiskId(1)).get()));
    backup->SetSevicePartitionBackup(asked);
    unsigned long long level = 99;
    const Common::Error result = Run(*backup, [&] { level = LevelOf(nook); });
    ASSERT_TRUE(result.IsSuccess()) << std::hex << result.GetCode();
    if (asked)
      EXPECT_NE(level, 3u);
    else
      EXPECT_EQ(level, 3u);
  }
  // The Safenook's partition is in the image only when asked for.
  auto partitions = [&](const char* name) {
    return Sh(Quote(KESTROM_HOST_TOOL) + " info --json " + Quote(m_host.Dir().Join(name)) +
              " | grep -o '\"partition\": ' | wc -l");
  };
  EXPECT_EQ(partitions("without.kst"), "0\n");
  EXPECT_EQ(partitions("with.kst"), "1\n");
}

TEST_F(NookRoad, FileBackupsIntoTheSafenookAreRestoredFromTheHiddenPoints) {
  WorkDir work;
  const std::string src = work.Join("src");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(src + "/d") + " && head -c 200000 /dev/urandom > " +
                              Quote(src + "/d/data") + " && printf one > " + Quote(src + "/one") +
                              " && ln -s one " + Quote(src + "/link") + " && cp -a " + Quote(src) + " " +
                              Quote(work.Join("first"))),
            0);
  BackupTestSelection::RegisterLocalProviders();
  for (const unsigned int increment : {Backup::Full, Backup::Incremental}) {
    SCOPED_TRACE(increment);
    AutoRef<HostLikeBackup> backup(new HostLikeBackup());
    backup->SetIncrementType(increment);
    backup->SetBackupSnapshotMode(2);
    backup->SetBackupFileByBlocks(false);
    ASSERT_TRUE(backup->SelectTargetHidden());
    AutoRef<BackupTestSelection::ListSelection> selection(new BackupTestSelection::ListSelection());
    selection->Include(src);
    backup->SelectSource(selection.get());
    const Common::Error result = Run(*backup);
    ASSERT_TRUE(result.IsSuccess()) << std::hex << result.GetCode();
    // The same change after both: the tree stays as the second point has it.
    ASSERT_EQ(Testing::RunShell("printf two > " + Quote(src + "/one") + " && echo new > " + Quote(src + "/added")), 0);
  }
  EXPECT_EQ(Listing(m_nook), "FAAA.KAF FAAA2.KAF ");
  EXPECT_EQ(FsckOf(m_nook), "clean\n");
  // The restore lists the Safenook's points and restores each by its UID.
  std::vector<std::pair<int, ImageArchive::Guid>> points;
  {
    AutoRef<DaProcessor::Restore> lister(new DaProcessor::Restore());
    ASSERT_TRUE(lister->SelectArchiveHidden());
    const std::unique_ptr<ImageArchive::Iterator> it = lister->GetPitsIterator();
    for (; it->valid(); it->next()) {
      const AutoRef<DaProcessor::ArchivePit> pit = static_cast<AutoRef<DaProcessor::ArchivePit>>(*it);
      ASSERT_TRUE(pit);
      points.emplace_back(pit->GetId(), *pit->GetUID());
    }
  }
  ASSERT_EQ(points.size(), 2u);
  const std::string copies[2] = {work.Join("first"), src};
  for (unsigned int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string into = work.Join("back" + std::to_string(i));
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(into)), 0);
    AutoRef<DaProcessor::Restore> restore(new DaProcessor::Restore());
    ASSERT_TRUE(restore->SelectArchiveHidden());
    ASSERT_TRUE(restore->SelectPitUID(points[i].second));
    restore->SelectDestination(String::FromUtf8(into));
    restore->SelectArchiveFiles({}, {});
    restore->SetProcessSecurity(true);
    restore->SetOverwriteMode(2);
    restore->SetTouchRestored(false);
    restore->SetUseCommonRoot(false);
    ASSERT_TRUE(restore->Prepare(nullptr));
    const Common::Error result = restore->Execute(nullptr);
    restore->Done();
    ASSERT_TRUE(result.IsSuccess()) << std::hex << result.GetCode();
    EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(copies[i]) + " " + Quote(into + src)), "");
  }
}

}  // namespace backup_nook_road_test
