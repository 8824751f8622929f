#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/identifier.h"
#include "file/unix/posix_dir.h"
#include "testing/temp_dir.h"
#include "tests/file/unix/file_unix_test_util.h"

namespace posix_dir_ioctl_test {

using FileUnixTest::W;

std::string Narrow(const unsigned short* text) {
  std::string out;
  if (text)
    while (*text) out.push_back(static_cast<char>(*text++));
  return out;
}

ioctl_set_entry_times Times(const unsigned short* name, long long modification, long long access) {
  ioctl_set_entry_times request{};
  request.code = kIoctlSetEntryTimes;
  request.name = name;
  request.modification = modification;
  request.creation = 777;
  request.access = access;
  return request;
}

class PosixIoctl : public ::testing::Test {
 protected:
  void SetUp() override { m_dir = std::make_unique<posix_dir>(m_temp.Path()); }
  std::string P(const std::string& name) { return m_temp.Join(name); }
  Testing::TempDir m_temp;
  std::unique_ptr<posix_dir> m_dir;
};

TEST_F(PosixIoctl, EntryTimesAreSetToTheMicrosecond) {
  std::ofstream(P("f")) << "x";
  const Common::WString name = W("f");
  struct Case {
    long long modification, access;
    const char* stat;  // what stat reports for access and modification
  } cases[] = {
      {1500, 2250, "2.250000000 1.500000000"},
      {1700000000123, 999, "0.999000000 1700000000.123000000"},
      {0, 0, "0.000000000 0.000000000"},
  };
  for (const Case& c : cases) {
    ioctl_set_entry_times request = Times(name.c_str(), c.modification, c.access);
    m_dir->IOCTL(request);
    EXPECT_TRUE(m_dir->GetError().IsSuccess());
    EXPECT_EQ(FileUnixTest::Capture("stat -c '%.9X %.9Y' " + FileUnixTest::Quote(P("f"))), c.stat);
  }
}

TEST_F(PosixIoctl, EntryTimesOfLinksAndFailures) {
  std::ofstream(P("target")) << "x";
  ASSERT_EQ(symlink("target", P("link").c_str()), 0);
  struct stat before;
  ASSERT_EQ(stat(P("target").c_str(), &before), 0);
  const Common::WString link = W("link");
  ioctl_set_entry_times request = Times(link.c_str(), 5000, 6000);
  m_dir->IOCTL(request);
  EXPECT_TRUE(m_dir->GetError().IsSuccess());
  struct stat st;
  ASSERT_EQ(lstat(P("link").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 5);
  EXPECT_EQ(st.st_atime, 6);
  ASSERT_EQ(stat(P("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, before.st_mtime);  // the target is left alone

  const Common::WString missing = W("missing");
  request = Times(missing.c_str(), 1, 1);
  m_dir->IOCTL(request);
  EXPECT_EQ(m_dir->GetError().GetCode(), File::kNotFound);

  const unsigned short bad[] = {'x', 0xD800, 0};
  request = Times(bad, 1, 1);
  m_dir->IOCTL(request);
  EXPECT_EQ(m_dir->GetError().GetCode(), File::kNotFound);  // empty path: status read fails
}

TEST_F(PosixIoctl, EntryTimesOnAReadOnlyFileSystemAreAWriteError) {
  const std::string mount = P("ro");
  const std::string q = FileUnixTest::Quote(mount);
  ASSERT_EQ(mkdir(mount.c_str(), 0755), 0);
  if (Testing::RunShell("mount -t tmpfs -o size=64k none " + q + " 2>/dev/null") != 0)
    GTEST_SKIP() << "mounting needs privilege";
  const bool ready = Testing::RunShell("touch " + q + "/f && mount -o remount,ro " + q) == 0;
  if (ready) {
    posix_dir dir(mount);
    const Common::WString name = W("f");
    ioctl_set_entry_times request = Times(name.c_str(), 1000, 1000);
    dir.IOCTL(request);
    const Common::Error error = dir.GetError();
    EXPECT_EQ(error.GetCode(), File::kWriteError);  // not the read-only code: no errno chosen
    EXPECT_FALSE(error.Contains(Common::kPosixErrorCode));
  }
  EXPECT_EQ(Testing::RunShell("umount " + q), 0);
  ASSERT_TRUE(ready);
}

TEST_F(PosixIoctl, DeviceOfTheDirectoryAgreesWithFindmnt) {
  const std::string expected =
      FileUnixTest::Capture("findmnt -no MAJ:MIN --target " + FileUnixTest::Quote(m_temp.Path()));
  struct Case {
    std::string path;
    std::string full;
  } cases[] = {
      {m_temp.Path(), m_temp.Path() + "/"},
      {m_temp.Join("not/yet/there"), m_temp.Join("not/yet/there") + "/"},
  };
  for (const Case& c : cases) {
    posix_dir dir(c.path);
    ioctl_get_system_partition request{};
    request.code = kIoctlGetSystemPartition;
    request.partition_id = 0;
    request.computer = nullptr;
    dir.IOCTL(request);
    EXPECT_TRUE(dir.GetError().IsSuccess()) << c.path;
    EXPECT_EQ(std::to_string(request.device_major) + ":" + std::to_string(request.device_minor),
              FileUnixTest::Capture("echo " + expected + " | tr -d ' '"));
    EXPECT_EQ(Narrow(request.path), c.full);
    EXPECT_EQ(request.path, dir.FullPath());
    EXPECT_EQ(request.partition_id, 0u);
    EXPECT_EQ(request.computer, nullptr);
  }
  posix_dir root("/");
  ioctl_get_system_partition request{};
  request.code = kIoctlGetSystemPartition;
  root.IOCTL(request);
  EXPECT_TRUE(root.GetError().IsSuccess());
  EXPECT_EQ(Narrow(request.path), "/");
  const std::string rootDevice = FileUnixTest::Capture("findmnt -no MAJ:MIN --target / | tr -d ' '");
  EXPECT_EQ(std::to_string(request.device_major) + ":" + std::to_string(request.device_minor),
            rootDevice);

  // Below a file the climb meets ENOTDIR and goes on to the file's directory.
  std::ofstream(P("file")) << "x";
  posix_dir under(m_temp.Join("file/inner"));
  request = {};
  request.code = kIoctlGetSystemPartition;
  under.IOCTL(request);
  EXPECT_TRUE(under.GetError().IsSuccess());
  EXPECT_EQ(Narrow(request.path), m_temp.Join("file/inner") + "/");
}

TEST_F(PosixIoctl, BackupAndRestoreGoToThePerFileRoutines) {
  PerFileBackupLayer::Reset(Common::Error());
  int context = 0;
  the_identifier id(W("f").c_str(), "f", 2);
  ioctl_backup_file backup{};
  backup.code = kIoctlBackupFile;
  backup.params.writer = reinterpret_cast<file_backup_writer*>(&context);  // passed on, never used
  backup.file = &id;
  m_dir->SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
  m_dir->IOCTL(backup);  // a pending error does not stop the request
  EXPECT_TRUE(m_dir->GetError().IsSuccess());
  PerFileBackupLayer::Call call = PerFileBackupLayer::LastCall();
  EXPECT_EQ(call.routine, 1);
  EXPECT_EQ(call.dir, static_cast<const void*>(static_cast<rio_dir*>(m_dir.get())));
  EXPECT_EQ(call.id, &id);
  EXPECT_EQ(call.context, static_cast<void*>(&context));

  const Common::Error failure(COMMON_LOCATION, File::kRestoreError, TEXT_FILE_RESTORE_ERROR);
  PerFileBackupLayer::Reset(failure);
  const Common::WString name = W("sub/f");
  ioctl_restore_file restore{};
  restore.code = kIoctlRestoreFile;
  restore.params.reader = reinterpret_cast<file_backup_reader*>(&context);
  restore.name = name.c_str();
  m_dir->IOCTL(restore);
  const Common::Error got = m_dir->GetError();
  EXPECT_EQ(got.GetData(), failure.GetData());  // the routine's own record, unchanged
  call = PerFileBackupLayer::LastCall();
  EXPECT_EQ(call.routine, 2);
  EXPECT_EQ(call.dir, static_cast<const void*>(static_cast<ro_dir*>(m_dir.get())));
  EXPECT_EQ(call.name, name.c_str());
  EXPECT_EQ(call.count, 1u);

  // By default the local directory leaves both jobs to the common code.
  PerFileBackupLayer::Reset();
  m_dir->IOCTL(restore);
  EXPECT_EQ(m_dir->GetError().GetCode(), File::kUnsupported);
  m_dir->IOCTL(backup);
  EXPECT_EQ(m_dir->GetError().GetCode(), File::kUnsupported);
  EXPECT_EQ(PerFileBackupLayer::LastCall().count, 2u);
}

TEST_F(PosixIoctl, UnknownRequestsAnswerUnsupported) {
  ioctl_argument request{IoctlCode("GSEC")};
  m_dir->SetError(Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND));
  m_dir->IOCTL(request);
  EXPECT_EQ(m_dir->GetError().GetCode(), File::kUnsupported);
  // Reached through every interface the directory has.
  static_cast<file_object*>(m_dir.get())->IOCTL(request);
  EXPECT_EQ(m_dir->GetError().GetCode(), File::kUnsupported);
  ioctl_get_system_partition gsyp{};
  gsyp.code = kIoctlGetSystemPartition;
  static_cast<o_dir*>(m_dir.get())->IOCTL(gsyp);
  EXPECT_TRUE(m_dir->GetError().IsSuccess());
  EXPECT_NE(gsyp.path, nullptr);
}

}  // namespace
