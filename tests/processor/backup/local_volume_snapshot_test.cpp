// The exported file backup reading a mounted local ext volume through a
// snapshot of the snapshot module (its stand-in, over the partition's loop
// node): a snapshot of a live file system is what a crash would leave, a
// journal to replay and bitmaps not yet written, and the backup must still
// hold the files, restore equal to the tree (contents and extended
// attributes), and leave the live volume clean for e2fsck.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "host/backup_common.h"
#include "host/file_backup.h"
#include "host/last_error.h"
#include "host/proxy_local.h"
#include "fdisk/plain_computer.h"
#include "linex/computer/linux_computer.h"
#include "testing/loop_gpt_volume.h"
#include "testing/shell_quote.h"
#include "testing/snapshot_module_standin.h"
#include "testing/temp_dir.h"
#include "tests/host/library/host_test_util.h"

namespace local_volume_snapshot_test {

using HostTest::W;
using Testing::Quote;

int Shell(const std::string& command) { return Testing::RunShell("{ " + command + "; } >/dev/null 2>&1"); }
std::string Sh(const std::string& command) { return Testing::Capture("{ " + command + "; } 2>&1"); }

// A GPT loop disk with one partition made by `mkfs`, mounted, listed in
// the system root's mounts.
class MountedVolume : public Testing::LoopGptVolume {
 public:
  MountedVolume(const Testing::TempDir& dir, const std::string& mkfs) : LoopGptVolume(dir.Path(), mkfs, "", true) {}
};

struct Volume {
  const char* name;
  const char* mkfs;
};

class LocalVolumeSnapshot : public ::testing::TestWithParam<Volume> {};

TEST_P(LocalVolumeSnapshot, AMountedVolumeBacksUpFromItsSnapshotAndRestoresEqual) {
  // The engine keeps its local computer and device maps for the process:
  // each volume gets a process of its own, whatever else the program ran.
  if (std::getenv("KESTROM_LOCAL_SNAPSHOT_CHILD") == nullptr) {
    const ::testing::TestInfo* self = ::testing::UnitTest::GetInstance()->current_test_info();
    int status = -1;
    const std::string output = Testing::Capture("KESTROM_LOCAL_SNAPSHOT_CHILD=1 /proc/" + std::to_string(getpid()) +
                                                    "/exe --gtest_filter=" + Quote(std::string(self->test_suite_name()) +
                                                                                   "." + self->name()) +
                                                    " 2>&1",
                                                &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    return;
  }
  ASSERT_EQ(Testing::MissingPrograms({"losetup", "sfdisk", "partx", "mkfs.ext4", "mkfs.ext2", "e2fsck", "setfattr",
                                      "getfattr", "diff", "mountpoint"}),
            "");
  ASSERT_EQ(geteuid(), 0u) << "the volume is a loop device's partition, mounted";
  Testing::TempDir dir;
  MountedVolume volume(dir, GetParam().mkfs);
  ASSERT_EQ(volume.Why(), "");
  const std::string tree = volume.Mount() + "/s";
  // Files of several sizes (inline, one block, many extents), a hard link,
  // a symbolic link, an empty folder and extended attributes; synced data
  // and metadata still leave the journal and the bitmaps of a mounted
  // volume as a crash would.
  ASSERT_EQ(Shell("mkdir -p " + Quote(tree + "/d/e") + " " + Quote(tree + "/empty") + " && printf a > " +
                  Quote(tree + "/a") + " && head -c 5000 /dev/urandom > " + Quote(tree + "/d/five") +
                  " && head -c 3000000 /dev/urandom > " + Quote(tree + "/d/e/big") + " && ln " +
                  Quote(tree + "/a") + " " + Quote(tree + "/d/hard") + " && ln -s ../a " + Quote(tree + "/d/link") +
                  " && setfattr -n user.colour -v blue " + Quote(tree + "/a") + " && setfattr -n user.note -v " +
                  std::string(300, 'n') + " " + Quote(tree + "/d") + " && sync"),
            0);
  ASSERT_EQ(Shell("mkdir -p " + Quote(dir.Join("out")) + " " + Quote(dir.Join("back"))), 0);

  Testing::SnapshotModuleStandin module;
  module.sharedSize = 256 * 1024;
  module.blockSize = 4096;
  module.origin = volume.Partition();
  module.refuseLockFull = true;  // mounted: the snapshot must come from the module
  module.devices[volume.diskDevice] = {131072, 0};
  module.devices[volume.partDevice] = {128990, 2048};

  File::SetSystemRootForTests(volume.Root().c_str());
  // Other tests of this program put doubles in its place.
  SetLocalComputerMaker(&LinuxComputerMaker);
  unsigned int backedUp = 0, restored = 0;
  std::string why;
  {
    Vantorell::Backup::Initer library;
    std::unique_ptr<KBackupProxyLocal> proxy(CreateLocalProxyDir(""));
    ASSERT_TRUE(proxy);
    const Common::WString archive = W(dir.Join("out/A.kst")), source = W(tree + "/"), into = W(dir.Join("back"));
    CBackupInfo info{};
    info.archiveDir = proxy.get();
    info.archiveName = archive.c_str();
    info.sourcePath = source.c_str();
    backedUp = DiskBackup_FileBased(&info, true);
    why = Vantorell::Backup::LastErrorText();
    if (backedUp == 0) {
      CBackupInfo back{};
      back.archiveDir = proxy.get();
      back.archiveName = archive.c_str();
      back.sourcePath = into.c_str();
      restored = Backup_RestoreFileBased(&back);
      why = Vantorell::Backup::LastErrorText();
    }
  }
  File::SetSystemRootForTests("");
  SetLocalComputerMaker(nullptr);
  std::string log;
  for (const std::string& line : HostTest::LogLines()) log += line + "\n";
  ASSERT_EQ(backedUp, 0u) << why << "\n" << log;
  ASSERT_EQ(restored, 0u) << why << "\n" << log;
  // The snapshot was taken by the module and set in force.
  EXPECT_EQ(module.bitmapsSet, 1u);

  EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(tree) + " " + Quote(dir.Join("back")) + " && echo same"), "same\n");
  // Each entry's attributes, in name order (a listing's order is the
  // directory's own).
  const std::string attributes =
      "find . | LC_ALL=C sort | xargs -d '\\n' getfattr -h -d -m - --absolute-names | grep -v '^security\\.'";
  EXPECT_EQ(Sh("cd " + Quote(dir.Join("back")) + " && " + attributes),
            Sh("cd " + Quote(tree) + " && " + attributes));
  EXPECT_NE(Sh("cd " + Quote(tree) + " && getfattr -d -m user. a"), "");

  // Nothing was written to the live volume.
  volume.Unmount();
  EXPECT_EQ(Sh("e2fsck -fn " + Quote(volume.Partition()) + " >/dev/null 2>&1 && echo clean"), "clean\n");
}

INSTANTIATE_TEST_SUITE_P(Ext, LocalVolumeSnapshot,
                         ::testing::Values(Volume{"ext4", "mkfs.ext4 -q"},
                                           Volume{"ext2_1k", "mkfs.ext2 -q -b 1024"}),
                         [](const ::testing::TestParamInfo<Volume>& row) { return std::string(row.param.name); });

}  // namespace local_volume_snapshot_test
