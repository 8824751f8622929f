// The file road asked to read from a snapshot of a local volume, on a
// machine without the snapshot module: the backup fails with the local
// snapshot's own error and publishes no point.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "host/backup_common.h"
#include "host/file_backup.h"
#include "host/last_error.h"
#include "host/proxy_local.h"
#include "testing/loop_gpt_volume.h"
#include "tests/host/library/host_test_util.h"

namespace file_snapshot_test {

using HostTest::TempDir;
using HostTest::W;

std::string Q(const std::string& path) { return "'" + path + "'"; }
int Shell(const std::string& command) { return HostTest::Run("{ " + command + "; }"); }
std::string Sh(const std::string& command) { return HostTest::Capture("{ " + command + "; } 2>&1"); }

// A GPT disk image with one ext4 partition on a loop device, mounted,
// holding the file s/a.
class LoopDisk : public Testing::LoopGptVolume {
 public:
  explicit LoopDisk(const TempDir& dir) : LoopGptVolume(dir.Path(), "mkfs.ext4 -q", "mkdir -p s && printf a > s/a") {}
  std::string Source() const { return Mount() + "/s/"; }
};

TEST(FileSnapshot, ASnapshotTheMachineCannotMakeFailsTheBackupWithItsCodeAndNoPoint) {
  ASSERT_EQ(geteuid(), 0u) << "the volume is a loop device's partition, mounted";
  TempDir dir;
  LoopDisk disk(dir);
  ASSERT_EQ(disk.Why(), "");
  ASSERT_EQ(Shell("mkdir -p " + Q(dir.Join("out"))), 0);
  File::SetSystemRootForTests(disk.Root().c_str());
  unsigned int result = 0;
  std::string text;
  {
    Vantorell::Backup::Initer library;
    std::unique_ptr<KBackupProxyLocal> proxy(CreateLocalProxyDir(""));
    ASSERT_TRUE(proxy);
    const Common::WString archive = W(dir.Join("out/A.kst"));
    const Common::WString source = W(disk.Source());
    CBackupInfo info{};
    info.archiveDir = proxy.get();
    info.archiveName = archive.c_str();
    info.sourcePath = source.c_str();
    result = DiskBackup_FileBased(&info, true);
    text = Vantorell::Backup::LastErrorText();
  }
  File::SetSystemRootForTests("");
  std::string log;
  for (const std::string& line : HostTest::LogLines()) log += line + "\n";
  EXPECT_EQ(result, 61u) << log;
  // The local volume was asked for its snapshot, and its own reason is in
  // the log: the module that is not there cannot make one (the text of
  // 0x590007).
  EXPECT_NE(log.find("vnt_backup: The snapshot module cannot create the snapshot."), std::string::npos) << log;
  EXPECT_NE(text.find("A snapshot of the selected files could not be made."), std::string::npos) << text;
  // No point published: no archive at all.
  EXPECT_EQ(Sh("ls -A " + Q(dir.Join("out"))), "");
}

}  // namespace file_snapshot_test
