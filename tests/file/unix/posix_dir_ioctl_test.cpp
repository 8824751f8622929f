#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/identifier.h"
#include "file/file_ioctl.h"
#include "file/unix/confined_dir.h"
#include "file/unix/posix_dir.h"
#include "testing/narrow_text.h"
#include "testing/per_file_stream_standins.h"
#include "testing/temp_dir.h"
#include "tests/file/unix/file_unix_test_util.h"
#include "tests/file/unix/mount_fixture.h"

namespace posix_dir_ioctl_test {

using FileUnixTest::W;

using Testing::Narrow;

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
      // 1970-01-01 is a modification time like any other; an access time
      // of 0 is none, and the one before stays.
      {0, 0, "0.999000000 0.000000000"},
  };
  for (const Case& c : cases) {
    ioctl_set_entry_times request = Times(name.c_str(), c.modification, c.access);
    m_dir->IOCTL(request);
    EXPECT_TRUE(m_dir->GetError().IsSuccess());
    EXPECT_EQ(FileUnixTest::Capture("stat -c '%.9X %.9Y' " + FileUnixTest::Quote(P("f"))), c.stat);
  }
}

// The local folder, its confined view (a restore's target below its top
// folder) and an open file each answer a set-times request; a restore
// reaches all three, so they must give one answer.
TEST_F(PosixIoctl, EveryLocalSetTimesHandlerGivesTheSameTimes) {
  struct Case {
    long long modification, access;
    const char* stat;  // access and modification as stat shows them
  } cases[] = {
      {1500, 2250, "2.250000000 1.500000000"},
      {1700000000123, 0, "86400.250000000 1700000000.123000000"},  // access kept
      {0, 0, "86400.250000000 0.000000000"},
      {-1500, -1, "-0.001000000 -1.500000000"},  // before 1970, fractions kept
  };
  using Handler = std::function<bool(const Common::WString&, long long, long long)>;
  std::vector<std::pair<const char*, Handler>> handlers;
  handlers.emplace_back("folder", [this](const Common::WString& name, long long modification, long long access) {
    ioctl_set_entry_times request = Times(name.c_str(), modification, access);
    m_dir->IOCTL(request);
    return m_dir->GetError().IsSuccess();
  });
  handlers.emplace_back("confined folder", [this](const Common::WString& name, long long modification, long long access) {
    Common::Error error;
    std::unique_ptr<rio_dir> confined(confined_dir::Open(m_temp.Path(), error));
    if (!confined) return false;
    ioctl_set_entry_times request = Times(name.c_str(), modification, access);
    confined->IOCTL(request);
    return confined->GetError().IsSuccess();
  });
  handlers.emplace_back("open file", [this](const Common::WString& name, long long modification, long long access) {
    std::unique_ptr<rio_file> file(m_dir->OpenIO(name.c_str(), false));
    if (!file) return false;
    ioctl_set_file_times request{};
    request.code = kIoctlSetFileTimes;
    request.modification = modification;
    request.creation = 777;
    request.access = access;
    file->IOCTL(request);
    return file->GetError().IsSuccess();
  });
  for (const auto& [what, handler] : handlers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(what) + " " + c.stat);
      const std::string path = P(std::string("t-") + what);
      std::ofstream(path) << "x";
      const struct timespec before[2] = {{86400, 250000000}, {86400, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), before, 0), 0);
      EXPECT_TRUE(handler(W(std::string("t-") + what), c.modification, c.access));
      EXPECT_EQ(FileUnixTest::Capture("stat -c '%.9X %.9Y' " + FileUnixTest::Quote(path)), c.stat);
    }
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

TEST_F(PosixIoctl, BackupAndRestoreAreTheLocalPerFileRoutines) {
  ASSERT_EQ(Testing::MissingPrograms({"setfattr", "getfattr"}), "");
  std::ofstream(P("f")) << "payload";
  ASSERT_EQ(Testing::RunShell("setfattr -n user.kept -v 0x0102 " + FileUnixTest::Quote(P("f"))), 0);
  the_identifier id(W("f").c_str(), "f", 2);
  Testing::RecordingChunkWriter writer;
  ioctl_backup_file backup{};
  backup.code = kIoctlBackupFile;
  backup.params.writer = &writer;
  backup.file = &id;
  m_dir->SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
  m_dir->IOCTL(backup);  // a pending error does not stop the request
  EXPECT_TRUE(m_dir->GetError().IsSuccess());
  std::string kinds;
  for (const Testing::StreamChunk& chunk : writer.chunks) kinds += std::to_string(int(chunk.kind)) + ",";
  // The common chunks, then the attributes (and on ext4 the flags word).
  EXPECT_EQ(kinds.rfind("1,4,5,6,7,", 0), 0u) << kinds;

  ASSERT_EQ(mkdir(P("out").c_str(), 0755), 0);
  posix_dir out(P("out"));
  Testing::ListChunkReader reader(writer.chunks);
  const Common::WString name = W("f");
  ioctl_restore_file restore{};
  restore.code = kIoctlRestoreFile;
  restore.params.reader = &reader;
  restore.name = name.c_str();
  out.IOCTL(restore);
  EXPECT_TRUE(out.GetError().IsSuccess());
  EXPECT_EQ(FileUnixTest::Capture("getfattr --only-values -n user.kept -e hex " + FileUnixTest::Quote(P("out/f")) +
                                  " | od -An -tx1 | tr -d ' '"),
            "0102");

  // A name that leaves the directory is refused before anything is made.
  const Common::WString away = W("../f");
  restore.name = away.c_str();
  out.IOCTL(restore);
  EXPECT_EQ(out.GetError().GetCode(), File::kCreateError);
}

// The flags word of a path as FS_IOC_GETFLAGS reads it, through Python.
unsigned int FlagsOf(const std::string& path) {
  const std::string word = FileUnixTest::Capture(
      "python3 -c 'import fcntl,os,struct,sys; fd=os.open(sys.argv[1], os.O_RDONLY); "
      "print(struct.unpack(\"<I\", fcntl.ioctl(fd, 0x80086601, bytes(4)))[0])' " +
      FileUnixTest::Quote(path));
  return word.empty() ? 0xFFFFFFFFu : static_cast<unsigned int>(std::stoul(word));
}

ioctl_set_entry_flags FlagsRequest(const Common::WString& name, unsigned int flags) {
  ioctl_set_entry_flags request{};
  request.code = kIoctlSetEntryFlags;
  request.name = name.c_str();
  request.flags = flags;
  request.refused = 0xDEAD;
  return request;
}

TEST_F(PosixIoctl, EntryFlagsAreSetOnTheEntryItselfWithImmutableLast) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "lsattr", "chattr", "mkfifo"}), "");
  FileUnixTest::LoopImage image;
  ASSERT_EQ(image.Failure(), "");
  const bool ok = FileUnixTest::InMountNamespace([&] {
    const std::string root = P("mnt");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mount(image.Device().c_str(), root.c_str(), "ext4", 0, nullptr), 0);
    posix_dir dir(root);
    auto Q = [&](const std::string& name) { return root + "/" + name; };
    std::ofstream(Q("f")) << "x";
    ASSERT_EQ(mkdir(Q("d").c_str(), 0755), 0);
    const unsigned int extents = FlagsOf(Q("f")) & 0x80000u;  // the file system's own bit

    // Immutable with no-dump and no-atime: all land, although the file takes
    // no change once it is immutable; bits a user may not choose are left
    // as they are (extents stays, the dirty bit is not set).
    const Common::WString f = W("f");
    ioctl_set_entry_flags request = FlagsRequest(f, 0x10u | 0x40u | 0x80u | 0x100u);
    dir.IOCTL(request);
    EXPECT_TRUE(dir.GetError().IsSuccess());
    EXPECT_EQ(request.refused, 0u);
    EXPECT_EQ(FlagsOf(Q("f")), 0x10u | 0x40u | 0x80u | extents);
    EXPECT_EQ(FileUnixTest::Capture("lsattr -d " + FileUnixTest::Quote(Q("f")) + " | cut -c1-22 | tr -d '-'"), "idAe");
    // And off again: the immutable bit is cleared first of all.
    request = FlagsRequest(f, 0x40u);
    dir.IOCTL(request);
    EXPECT_TRUE(dir.GetError().IsSuccess());
    EXPECT_EQ(FlagsOf(Q("f")), 0x40u | extents);

    const Common::WString d = W("d");
    request = FlagsRequest(d, 0x10000u | 0x40u);  // synchronous directory
    dir.IOCTL(request);
    EXPECT_TRUE(dir.GetError().IsSuccess());
    EXPECT_EQ(FlagsOf(Q("d")) & 0x10040u, 0x10040u);

    // A link is never followed; a FIFO is neither opened for long nor given
    // flags; a missing entry is not found.
    ASSERT_EQ(symlink("f", Q("ln").c_str()), 0);
    ASSERT_EQ(mkfifo(Q("fifo").c_str(), 0644), 0);
    for (const char* name : {"ln", "fifo"}) {
      const Common::WString wide = W(name);
      request = FlagsRequest(wide, 0x10u);
      dir.IOCTL(request);
      EXPECT_EQ(dir.GetError().GetCode(), File::kUnsupported) << name;
      EXPECT_EQ(request.refused, 0x10u) << name;
    }
    EXPECT_EQ(FlagsOf(Q("f")), 0x40u | extents);
    // An entry that is immutable already takes no other change, even from
    // root: the refused bits are named and the entry stays as it was.
    ASSERT_EQ(Testing::RunShell("chattr +i " + FileUnixTest::Quote(Q("f"))), 0);
    request = FlagsRequest(f, 0x10u | 0x80u);
    dir.IOCTL(request);
    EXPECT_EQ(dir.GetError().GetCode(), File::kAccessDenied);
    EXPECT_EQ(request.refused, 0xC0u);
    EXPECT_EQ(FlagsOf(Q("f")), 0x50u | extents);
    ASSERT_EQ(Testing::RunShell("chattr -i " + FileUnixTest::Quote(Q("f"))), 0);
    const Common::WString missing = W("missing");
    request = FlagsRequest(missing, 0x40u);
    dir.IOCTL(request);
    EXPECT_EQ(dir.GetError().GetCode(), File::kNotFound);
  });
  EXPECT_TRUE(ok);
}

// A tmpfs refuses the whole flags word for "synchronous" (EOPNOTSUPP) but
// holds no-dump, no-atime and immutable: those land, and only the one it
// does not hold is named as refused.
TEST_F(PosixIoctl, FlagsAFileSystemDoesNotHoldAreRefusedAloneAndTheOthersLand) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "chattr"}), "");
  const bool ok = FileUnixTest::InMountNamespace([&] {
    const std::string root = P("tmp");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m"), 0);
    posix_dir dir(root);
    std::ofstream(root + "/f") << "x";
    ASSERT_NE(Testing::RunShell("chattr +S " + FileUnixTest::Quote(root + "/f") + " 2>/dev/null"), 0)
        << "this tmpfs holds the synchronous flag";
    const Common::WString f = W("f");
    ioctl_set_entry_flags request = FlagsRequest(f, 0x8u | 0x10u | 0x40u | 0x80u);
    dir.IOCTL(request);
    EXPECT_EQ(dir.GetError().GetCode(), File::kUnsupported);
    EXPECT_EQ(request.refused, 0x8u);
    EXPECT_EQ(FlagsOf(root + "/f"), 0x10u | 0x40u | 0x80u);
    ASSERT_EQ(Testing::RunShell("chattr -i " + FileUnixTest::Quote(root + "/f")), 0);
  });
  EXPECT_TRUE(ok);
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
