#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "file/dir_helpers.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "testing/narrow_text.h"
#include "testing/temp_dir.h"
#include "tests/file/unix/file_unix_test_util.h"

namespace posix_dir_changes_test {

using FileUnixTest::W;

using Testing::Narrow;

std::map<std::string, file_type> List(rio_dir* dir) {
  std::map<std::string, file_type> out;
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  if (!it) return out;
  for (; !it->IsErrorPending(); it->Next()) out[Narrow(it->FileName())] = it->FileType();
  return out;
}

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;
  while (readdir(dir)) ++count;
  closedir(dir);
  return count;
}

class PosixChanges : public ::testing::Test {
 protected:
  void SetUp() override { m_dir = std::make_unique<posix_dir>(m_temp.Path()); }
  std::string P(const std::string& name) { return m_temp.Join(name); }
  Testing::TempDir m_temp;
  std::unique_ptr<posix_dir> m_dir;
};

TEST_F(PosixChanges, RemoveRenameAndDirectories) {
  std::ofstream(P("a")) << "A";
  m_dir->CreateDir(W("sub").c_str(), nullptr);
  ASSERT_TRUE(m_dir->GetError().IsSuccess());
  m_dir->Rename(W("a").c_str(), W("sub/b").c_str());
  EXPECT_TRUE(m_dir->GetError().IsSuccess());
  EXPECT_EQ(access(P("sub/b").c_str(), F_OK), 0);

  m_dir->CreateDir(W("sub").c_str(), nullptr);
  EXPECT_EQ(m_dir->GetError().GetCode(), File::kAlreadyExist);
  m_dir->Remove(W("sub").c_str());
  EXPECT_EQ(m_dir->GetError().GetCode(), File::kRemoveError);
  m_dir->RemoveDir(W("sub").c_str());
  EXPECT_EQ(m_dir->GetError().GetCode(), File::kRemoveError);  // not empty
  m_dir->Remove(W("sub/b").c_str());
  EXPECT_TRUE(m_dir->GetError().IsSuccess());
  m_dir->RemoveDir(W("sub").c_str());
  EXPECT_TRUE(m_dir->GetError().IsSuccess());
  m_dir->Remove(W("sub").c_str());
  EXPECT_EQ(m_dir->GetError().GetCode(), File::kNotFound);
  m_dir->Rename(W("nothing").c_str(), W("x").c_str());
  EXPECT_EQ(m_dir->GetError().GetCode(), File::kNotFound);
}

TEST_F(PosixChanges, CreateDirModes) {
  const mode_t mask = umask(022);
  m_dir->CreateDir(W("d1").c_str(), nullptr);
  file_access_internals access{0, 0700};
  m_dir->CreateDir(W("d2").c_str(), &access);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat(P("d1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(P("d2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(PosixChanges, LinksAndDeviceNodes) {
  std::ofstream(P("a")) << "A";
  m_dir->CreateHardLink(W("b").c_str(), W("a").c_str());
  EXPECT_TRUE(m_dir->GetError().IsSuccess());
  struct stat sa, sb;
  ASSERT_EQ(stat(P("a").c_str(), &sa), 0);
  ASSERT_EQ(stat(P("b").c_str(), &sb), 0);
  EXPECT_EQ(sa.st_ino, sb.st_ino);

  m_dir->CreateSymLink(W("l").c_str(), W("../t").c_str(), FILE_TYPE_SYMLINK, nullptr);
  EXPECT_TRUE(m_dir->GetError().IsSuccess());
  char text[64] = {};
  EXPECT_EQ(readlink(P("l").c_str(), text, sizeof(text)), 4);
  EXPECT_STREQ(text, "../t");

  m_dir->CreateDeviceNode(W("p").c_str(), FILE_TYPE_FIFO, 0640, 0, 0);
  EXPECT_TRUE(m_dir->GetError().IsSuccess());
  struct stat sp;
  ASSERT_EQ(lstat(P("p").c_str(), &sp), 0);
  EXPECT_TRUE(S_ISFIFO(sp.st_mode));

  m_dir->CreateDeviceNode(W("c").c_str(), FILE_TYPE_CHAR_DEVICE, 0100600, 8, 1);
  if (m_dir->GetError().IsSuccess()) {  // privileged
    struct stat sc;
    ASSERT_EQ(lstat(P("c").c_str(), &sc), 0);
    EXPECT_TRUE(S_ISCHR(sc.st_mode));
    EXPECT_EQ(sc.st_mode & 07777, 0600u);
    EXPECT_EQ(major(sc.st_rdev), 8u);
    EXPECT_EQ(minor(sc.st_rdev), 1u);
  }
  m_dir->CreateDeviceNode(W("s").c_str(), FILE_TYPE_SYMLINK, 0600, 0, 0);
  EXPECT_EQ(m_dir->GetError().GetCode(), File::kCreateError);
  EXPECT_NE(access(P("s").c_str(), F_OK), 0);
}

TEST_F(PosixChanges, PermissionsAndOwnersOfLinksThemselves) {
  std::ofstream(P("t")) << "T";
  ASSERT_EQ(symlink("t", P("l").c_str()), 0);
  m_dir->SetUnixPermissions(W("t").c_str(), 0600);
  EXPECT_TRUE(m_dir->GetError().IsSuccess());
  struct stat st;
  ASSERT_EQ(stat(P("t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  file_access_internals access{0, 0640};
  m_dir->SetAccessRights(W("t").c_str(), &access);
  ASSERT_EQ(stat(P("t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  m_dir->SetUnixPermissions(W("l").c_str(), 0600);
  Common::Error error = m_dir->GetError();
  EXPECT_EQ(error.GetCode(), File::kUnsupported);
  EXPECT_FALSE(error.Contains(Common::kPosixErrorCode));
  m_dir->SetUnixPermissions(W("missing").c_str(), 0600);
  EXPECT_EQ(m_dir->GetError().GetCode(), File::kNotFound);

  // Being root is not enough: a container may withhold the capability or
  // not map the owner, so the system is asked directly on a scratch file.
  std::ofstream(P("probe")) << "";
  if (lchown(P("probe").c_str(), 1234, 4321) != 0) GTEST_SKIP() << "changing owners needs privilege";
  m_dir->SetUnixOwner(W("l").c_str(), 1234, 4321);
  EXPECT_TRUE(m_dir->GetError().IsSuccess());
  ASSERT_EQ(lstat(P("l").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 4321u);
  ASSERT_EQ(stat(P("t").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(PosixChanges, UnconvertibleNamesGiveEachOperationsOwnCode) {
  const unsigned short bad[] = {'x', 0xD800, 0};
  const auto code = [&] { return m_dir->GetError().GetCode(); };
  m_dir->Remove(bad);
  EXPECT_EQ(code(), File::kRemoveError);
  m_dir->RemoveDir(bad);
  EXPECT_EQ(code(), File::kRemoveError);
  m_dir->Rename(W("a").c_str(), bad);
  EXPECT_EQ(code(), File::kRenameError);
  m_dir->CreateDir(bad, nullptr);
  EXPECT_EQ(code(), File::kCreateError);
  m_dir->CreateSymLink(W("l").c_str(), bad, FILE_TYPE_SYMLINK, nullptr);
  EXPECT_EQ(code(), File::kCreateError);
  m_dir->CreateHardLink(bad, W("a").c_str());
  EXPECT_EQ(code(), File::kCreateError);
  m_dir->SetUnixPermissions(bad, 0);
  EXPECT_EQ(code(), File::kOpenError);
  m_dir->SetUnixOwner(bad, 0, 0);
  EXPECT_EQ(code(), File::kOpenError);
}

// --- agreement with the system's own tools -------------------------------------

std::string StatOf(const std::string& format, const std::string& path) {
  return FileUnixTest::Capture("stat -c " + FileUnixTest::Quote(format) + " " +
                               FileUnixTest::Quote(path));
}

TEST_F(PosixChanges, ChangesAgreeWithStatAndReadlink) {
  std::ofstream(P("a")) << "A";
  const std::string inode = StatOf("%i", P("a"));
  m_dir->CreateDir(W("sub").c_str(), nullptr);
  m_dir->Rename(W("a").c_str(), W("sub/b").c_str());
  ASSERT_TRUE(m_dir->GetError().IsSuccess());
  EXPECT_EQ(StatOf("%i %h", P("sub/b")), inode + " 1");

  m_dir->CreateHardLink(W("c").c_str(), W("sub/b").c_str());
  ASSERT_TRUE(m_dir->GetError().IsSuccess());
  EXPECT_EQ(StatOf("%i %h", P("c")), inode + " 2");

  // Relative and absolute link texts are stored exactly, existing or not.
  for (const std::string target : {"../t", "sub/b", "/no/such/place", "a b"}) {
    m_dir->Remove(W("l").c_str());
    m_dir->CreateSymLink(W("l").c_str(), W(target).c_str(), FILE_TYPE_SYMLINK, nullptr);
    ASSERT_TRUE(m_dir->GetError().IsSuccess()) << target;
    EXPECT_EQ(FileUnixTest::Capture("readlink " + FileUnixTest::Quote(P("l"))), target);
    EXPECT_EQ(StatOf("%F", P("l")), "symbolic link");
  }

  const mode_t mask = umask(027);
  m_dir->CreateDeviceNode(W("fifo").c_str(), FILE_TYPE_FIFO, 0666, 0, 0);
  const Common::Error fifo = m_dir->GetError();
  m_dir->CreateDeviceNode(W("plain").c_str(), FILE_TYPE_REGULAR, 0100666, 0, 0);
  const Common::Error plain = m_dir->GetError();
  m_dir->CreateDir(W("d").c_str(), nullptr);
  const Common::Error dir = m_dir->GetError();
  file_access_internals wide{0, 0777};
  m_dir->CreateDir(W("e").c_str(), &wide);
  const Common::Error dir2 = m_dir->GetError();
  umask(mask);
  ASSERT_TRUE(fifo.IsSuccess() && plain.IsSuccess() && dir.IsSuccess() && dir2.IsSuccess());
  EXPECT_EQ(StatOf("%F %a", P("fifo")), "fifo 640");
  EXPECT_EQ(StatOf("%F %a", P("plain")), "regular empty file 640");
  EXPECT_EQ(StatOf("%F %a", P("d")), "directory 750");
  EXPECT_EQ(StatOf("%F %a", P("e")), "directory 750");

  // Whether device nodes may be made here is asked of the system itself:
  // root in a container may lack the capability.
  const bool mayMakeNodes = mknod(P("probe").c_str(), S_IFBLK | 0600, makedev(259, 70000)) == 0;
  m_dir->CreateDeviceNode(W("blk").c_str(), FILE_TYPE_BLOCK_DEVICE, 0600, 259, 70000);
  EXPECT_EQ(m_dir->GetError().IsSuccess(), mayMakeNodes);
  if (mayMakeNodes) {  // numbers in the wide layout
    EXPECT_EQ(StatOf("%F %a %Hr %Lr", P("blk")), "block special file 600 259 70000");
  }
}

TEST_F(PosixChanges, ChangesBetweenFileSystemsAreRefused) {
  struct stat here, shm;
  if (stat(m_temp.Path().c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev || access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second writable file system";
  char pattern[] = "/dev/shm/posix_changes_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string other(pattern);
  std::ofstream(P("a")) << "A";
  std::ofstream(other + "/z") << "Z";

  m_dir->Rename(W("a").c_str(), W(other + "/a").c_str());
  EXPECT_EQ(m_dir->GetError().GetCode(), File::kRenameError);
  m_dir->Rename(W(other + "/z").c_str(), W("z").c_str());
  EXPECT_EQ(m_dir->GetError().GetCode(), File::kRenameError);
  m_dir->CreateHardLink(W(other + "/b").c_str(), W("a").c_str());
  EXPECT_EQ(m_dir->GetError().GetCode(), File::kCreateError);
  EXPECT_EQ(access(P("a").c_str(), F_OK), 0);
  EXPECT_EQ(access((other + "/z").c_str(), F_OK), 0);
  EXPECT_NE(access((other + "/a").c_str(), F_OK), 0);
  EXPECT_NE(access((other + "/b").c_str(), F_OK), 0);
  EXPECT_EQ(Testing::RunShell("rm -rf " + FileUnixTest::Quote(other)), 0);
}

TEST_F(PosixChanges, PermissionChangesNeverFollowALink) {
  // A link where a file was expected is refused, whatever it points at.
  std::ofstream(P("victim")) << "V";
  ASSERT_EQ(chmod(P("victim").c_str(), 0600), 0);
  ASSERT_EQ(symlink("victim", P("swapped").c_str()), 0);
  m_dir->SetUnixPermissions(W("swapped").c_str(), 0777);
  EXPECT_EQ(m_dir->GetError().GetCode(), File::kUnsupported);
  EXPECT_EQ(StatOf("%a", P("victim")), "600");
  // Through a directory link the entry itself is reached (links before the
  // last component are the caller's path, as for every call).
  ASSERT_EQ(mkdir(P("real").c_str(), 0755), 0);
  std::ofstream(P("real/f")) << "F";
  ASSERT_EQ(symlink("real", P("via").c_str()), 0);
  m_dir->SetUnixPermissions(W("via/f").c_str(), 0604);
  EXPECT_TRUE(m_dir->GetError().IsSuccess());
  EXPECT_EQ(StatOf("%a", P("real/f")), "604");
  // Special files change without being opened.
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  m_dir->SetUnixPermissions(W("fifo").c_str(), 0640);
  EXPECT_TRUE(m_dir->GetError().IsSuccess());
  EXPECT_EQ(StatOf("%F %a", P("fifo")), "fifo 640");
  m_dir->SetUnixPermissions(W("real").c_str(), 0700);
  EXPECT_TRUE(m_dir->GetError().IsSuccess());
  EXPECT_EQ(StatOf("%a", P("real")), "700");
}

// --- recursive helpers ----------------------------------------------------------

TEST_F(PosixChanges, CreateDirRecursiveMakesTheMissingParents) {
  ASSERT_EQ(mkdir(P("a").c_str(), 0755), 0);
  std::unique_ptr<rio_dir> deep(m_dir->OpenDir(W("a/b/c").c_str()));
  CreateDirRecursive(deep.get());
  EXPECT_TRUE(deep->GetError().IsSuccess());
  struct stat st;
  ASSERT_EQ(stat(P("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  CreateDirRecursive(deep.get());  // exists: nothing changes
  EXPECT_TRUE(deep->GetError().IsSuccess());

  // Blocked by a file on the way: the error of the last attempt on the
  // directory itself stays in it.
  std::ofstream(P("file")) << "x";
  std::unique_ptr<rio_dir> blocked(m_dir->OpenDir(W("file/x/y").c_str()));
  CreateDirRecursive(blocked.get());
  EXPECT_TRUE(blocked->IsErrorPending());
}

TEST_F(PosixChanges, RemoveDirRecursiveRemovesTheTree) {
  ASSERT_EQ(Testing::RunShell("cd " + FileUnixTest::Quote(m_temp.Path()) +
                              " && mkdir -p t/a/b t/c outside && printf x > t/a/b/f && printf y > t/.h"
                              " && printf z > outside/keep && ln -s \"$PWD/outside\" t/c/link"
                              " && mkfifo t/a/fifo && ln t/.h t/c/hard"),
            0);
  std::unique_ptr<rio_dir> tree(m_dir->OpenDir(W("t").c_str()));
  RemoveDirRecursive(tree.get(), true);
  EXPECT_TRUE(List(tree.get()).empty());
  EXPECT_EQ(access(P("t").c_str(), F_OK), 0);
  EXPECT_EQ(access(P("outside/keep").c_str(), F_OK), 0);  // the link, never its target

  ASSERT_EQ(Testing::RunShell("mkdir -p " + FileUnixTest::Quote(P("t/x/y"))), 0);
  RemoveDirRecursive(tree.get(), false);
  EXPECT_NE(access(P("t").c_str(), F_OK), 0);
  EXPECT_TRUE(tree->GetError().IsSuccess());
}

// --- long paths -------------------------------------------------------------------

TEST_F(PosixChanges, PathsLongerThanPathMax) {
  std::string relative;
  for (int i = 0; i < 45; ++i) relative += std::string(99, static_cast<char>('a' + i % 26)) + "/";
  relative += "leaf";
  ASSERT_GT(m_temp.Path().size() + relative.size(), 4096u + 200);
  std::unique_ptr<rio_dir> deep(m_dir->OpenDir(W(relative).c_str()));
  ASSERT_TRUE(deep);

  CreateDirRecursive(deep.get());
  ASSERT_TRUE(deep->GetError().IsSuccess());
  std::unique_ptr<i_dir::iterator> self(deep->GetSelfIterator());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->FileType(), FILE_TYPE_DIRECTORY);
  self.reset();
  EXPECT_EQ(FileUnixTest::Capture("find " + FileUnixTest::Quote(m_temp.Path()) +
                                  " -mindepth 46 -type d -name leaf | wc -l"),
            "1");

  deep->CreateDeviceNode(W("plain").c_str(), FILE_TYPE_REGULAR, 0644, 0, 0);
  EXPECT_TRUE(deep->GetError().IsSuccess());
  deep->CreateDeviceNode(W("fifo").c_str(), FILE_TYPE_FIFO, 0644, 0, 0);
  EXPECT_TRUE(deep->GetError().IsSuccess());
  deep->CreateSymLink(W("link").c_str(), W("plain").c_str(), FILE_TYPE_SYMLINK, nullptr);
  EXPECT_TRUE(deep->GetError().IsSuccess());
  deep->CreateDir(W("sub").c_str(), nullptr);
  EXPECT_TRUE(deep->GetError().IsSuccess());
  deep->Rename(W("plain").c_str(), W("sub/renamed").c_str());
  EXPECT_TRUE(deep->GetError().IsSuccess());
  deep->CreateHardLink(W("hard").c_str(), W("sub/renamed").c_str());
  EXPECT_TRUE(deep->GetError().IsSuccess());
  deep->SetUnixPermissions(W("hard").c_str(), 0600);
  EXPECT_TRUE(deep->GetError().IsSuccess());
  const Common::WString hard = W("hard");
  ioctl_set_entry_times times{};
  times.code = kIoctlSetEntryTimes;
  times.name = hard.c_str();
  times.modification = 1234567;
  times.access = 7654321;
  deep->IOCTL(times);
  EXPECT_TRUE(deep->GetError().IsSuccess());

  const std::map<std::string, file_type> expected = {
      {"fifo", FILE_TYPE_FIFO}, {"link", FILE_TYPE_SYMLINK},
      {"sub", FILE_TYPE_DIRECTORY}, {"hard", FILE_TYPE_REGULAR}};
  EXPECT_EQ(List(deep.get()), expected);
  {
    std::unique_ptr<i_dir::iterator> it(deep->GetIterator());
    ASSERT_TRUE(it);
    for (; !it->IsErrorPending(); it->Next()) {
      const std::string name = Narrow(it->FileName());
      SCOPED_TRACE(name);
      EXPECT_NE(it->InodeId(), 0u);  // each status read goes through fstatat
      if (name == "link") {
        EXPECT_EQ(Narrow(it->SymbolicLinkTarget()), "plain");
      }
      if (name == "hard") {
        EXPECT_EQ(it->UnixPermissions() & 07777, 0600u);
        EXPECT_EQ(it->HardLinkCount(), 2u);
        EXPECT_EQ(it->ModificationTime(), 1234567);
        EXPECT_EQ(it->AccessTime(), 7654321);
      }
    }
    EXPECT_EQ(it->GetError().GetCode(), File::kEof);
  }

  for (const char* name : {"fifo", "link", "hard", "sub/renamed"}) {
    deep->Remove(W(name).c_str());
    EXPECT_TRUE(deep->GetError().IsSuccess()) << name;
  }
  const std::map<std::string, file_type> left = {{"sub", FILE_TYPE_DIRECTORY}};
  EXPECT_EQ(List(deep.get()), left);
  // A folder made this deep goes again (a rollback depends on it); one that
  // still holds an entry stays.
  deep->CreateDir(W("sub/inner").c_str(), nullptr);
  ASSERT_TRUE(deep->GetError().IsSuccess());
  deep->RemoveDir(W("sub").c_str());
  EXPECT_EQ(deep->GetError().GetCode(), File::kRemoveError);
  EXPECT_EQ(List(deep.get()), left);
  deep->RemoveDir(W("sub/inner").c_str());
  EXPECT_TRUE(deep->GetError().IsSuccess());
  deep->RemoveDir(W("sub").c_str());
  EXPECT_TRUE(deep->GetError().IsSuccess());
  EXPECT_EQ(List(deep.get()), (std::map<std::string, file_type>{}));
  deep->CreateDir(W("sub").c_str(), nullptr);
  ASSERT_TRUE(deep->GetError().IsSuccess());

  // Files open this deep too, through the folder's descriptor, and are
  // read back as written.
  {
    std::unique_ptr<rio_file> made(deep->Create(W("file").c_str(), true, nullptr));
    ASSERT_NE(made, nullptr);
    unsigned long done = 0;
    made->Write("deep", 4, done);
    EXPECT_EQ(done, 4u);
  }
  {
    std::unique_ptr<ri_file> read(deep->OpenI(W("file").c_str(), true));
    ASSERT_NE(read, nullptr);
    char bytes[8] = {};
    unsigned long got = 0;
    read->Read(bytes, sizeof bytes, got);
    EXPECT_EQ(std::string(bytes, got), "deep");
  }
  deep->Remove(W("file").c_str());
  EXPECT_TRUE(deep->GetError().IsSuccess());

  // A long rename whose source cannot be split is refused with every
  // descriptor of the split closed again.
  const std::size_t before = OpenDescriptors();
  deep->Rename(W("missing/" + std::string(200, 'm') + "/x").c_str(), W("sub/y").c_str());
  EXPECT_TRUE(deep->IsErrorPending());
  deep->Rename(W("sub").c_str(), W("missing/" + std::string(200, 'm') + "/x").c_str());
  EXPECT_TRUE(deep->IsErrorPending());
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(List(deep.get()), left);

  // The tree is deeper than the temporary directory's own removal reaches.
  EXPECT_EQ(Testing::RunShell("rm -rf " + FileUnixTest::Quote(m_temp.Path()) + "/*"), 0);
}

}  // namespace
