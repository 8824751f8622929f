// Directory changes through the driver's directory slots: every row is
// flushed and checked with e2fsck -fn and with debugfs (ls, stat, cat).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "common/error.h"
#include "file/file_error.h"
#include "file/filesys/extfs/extfs_directory.h"
#include "file/filesys/extfs/extfs_inode.h"
#include "testing/shell_quote.h"
#include "testing/thrown_code.h"
#include "tests/file/filesys/extfs/extfs_fixture.h"
#include "tests/file/filesys/extfs/extfs_walker.h"

namespace ExtfsDriverTest {
namespace extfs_change_test {

// One read-only debugfs command's output, without the echoed command line.
std::string Ask(const std::string& image, const std::string& command) {
  std::string out = Debugfs(image, command + "\n", false);
  if (out.rfind("debugfs: ", 0) == 0) out.erase(0, out.find('\n') == std::string::npos ? out.size() : out.find('\n') + 1);
  return out;
}

// The link count debugfs stat shows, or -1 when the path is missing.
int Links(const std::string& image, const std::string& path) {
  const std::string out = Ask(image, "stat " + path);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("Links: ([0-9]+)"))) return -1;
  return std::stoi(m[1]);
}

std::string TypeOf(const std::string& image, const std::string& path) {
  const std::string out = Ask(image, "stat " + path);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("Type: ([A-Za-z ]+?)  "))) return "";
  return m[1];
}

using Testing::CodeOf;

FileSystemDriver::DirectoryObject* Dir(extfs::ExtfsDriver& d, const std::string& path) {
  return d.GetDirectoryObject(DirectoryId(d, path));
}

void WriteNew(extfs::ExtfsDriver& d, const std::string& dir, const std::string& name, const std::string& bytes) {
  std::unique_ptr<FileSystemDriver::FileObject> f(Dir(d, dir)->Create(Wide(name)));
  unsigned long done = 0;
  f->Write(bytes.data(), 0, static_cast<unsigned long>(bytes.size()), done);
  f->Flush();
}

struct ChangeVariant {
  const char* name;
  const char* mkfs;
};

class ExtfsChangeTest : public ::testing::TestWithParam<ChangeVariant> {};

TEST_P(ExtfsChangeTest, EachChangeLeavesACleanVolumeThatTheToolsRead) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  ASSERT_EQ(std::system(("mkdir -p '" + src + "/a' '" + src + "/b' '" + src + "/g' && printf hello > '" + src +
                         "/a/f' && printf keep > '" + src + "/keep'")
                            .c_str()),
            0);
  const std::string image = dir.Join("vol.img");
  ASSERT_EQ(MakeVolume(image, 16, std::string(GetParam().mkfs) + " -d '" + src + "'"), "");
  Mount m(image);
  ASSERT_NE(m.get(), nullptr);
  extfs::ExtfsDriver& d = *m;
  const std::string target300(300, 't');
  const std::string name255(255, 'n');

  struct Row {
    const char* what;
    std::function<void()> change;
    std::function<void()> check;
  };
  const std::vector<Row> rows = {
      {"create", [&] { WriteNew(d, "/a", "new", "data"); },
       [&] {
         EXPECT_EQ(Ask(image, "cat /a/new"), "data");
         EXPECT_EQ(Links(image, "/a/new"), 1);
         EXPECT_EQ(TypeOf(image, "/a/new"), "regular");
       }},
      {"create of an existing file keeps its contents",
       [&] { std::unique_ptr<FileSystemDriver::FileObject> f(Dir(d, "/a")->Create(Wide("f"))); },
       [&] { EXPECT_EQ(Ask(image, "cat /a/f"), "hello"); }},
      {"mkdir", [&] { Dir(d, "/a")->CreateDir(Wide("sub")); },
       [&] {
         EXPECT_EQ(Links(image, "/a/sub"), 2);
         EXPECT_EQ(Links(image, "/a"), 3);
         EXPECT_EQ(TypeOf(image, "/a/sub"), "directory");
       }},
      {"fast symlink", [&] { Dir(d, "/a")->CreateSymLink(Wide("ln"), Wide("f")); },
       [&] {
         EXPECT_EQ(TypeOf(image, "/a/ln"), "symlink");
         EXPECT_NE(Ask(image, "stat /a/ln").find("Fast link dest: \"f\""), std::string::npos);
       }},
      {"block symlink", [&] { Dir(d, "/a")->CreateSymLink(Wide("long"), Wide(target300)); },
       [&] {
         EXPECT_EQ(TypeOf(image, "/a/long"), "symlink");
         EXPECT_EQ(Ask(image, "cat /a/long").substr(0, 300), target300);
       }},
      {"mknod", [&] { Dir(d, "/a")->CreateDeviceNode(Wide("cdev"), FILE_TYPE_CHAR_DEVICE, 0640, 4, 5); },
       [&] { EXPECT_EQ(TypeOf(image, "/a/cdev"), "character special"); }},
      {"fifo", [&] { Dir(d, "/a")->CreateDeviceNode(Wide("fifo"), FILE_TYPE_FIFO, 0600, 0, 0); },
       [&] { EXPECT_EQ(TypeOf(image, "/a/fifo"), "FIFO"); }},
      {"hard link", [&] { Dir(d, "/b")->CreateHardLink(Wide("hl"), Dir(d, "/a"), Wide("f")); },
       [&] {
         EXPECT_EQ(Links(image, "/a/f"), 2);
         EXPECT_EQ(Ask(image, "cat /b/hl"), "hello");
       }},
      {"rename within a directory", [&] { Dir(d, "/a")->Rename(Wide("new"), Dir(d, "/a"), Wide("renamed")); },
       [&] {
         EXPECT_EQ(Ask(image, "cat /a/renamed"), "data");
         EXPECT_EQ(Links(image, "/a/new"), -1);
       }},
      {"rename across directories", [&] { Dir(d, "/a")->Rename(Wide("renamed"), Dir(d, "/b"), Wide("moved")); },
       [&] {
         EXPECT_EQ(Ask(image, "cat /b/moved"), "data");
         EXPECT_EQ(Links(image, "/a/renamed"), -1);
       }},
      {"rename of a directory to another parent",
       [&] { Dir(d, "/a")->Rename(Wide("sub"), Dir(d, "/b"), Wide("sub2")); },
       [&] {
         EXPECT_EQ(Links(image, "/a"), 2);
         EXPECT_EQ(Links(image, "/b"), 3);
         EXPECT_EQ(Links(image, "/b/sub2/.."), Links(image, "/b"));
         EXPECT_NE(Ask(image, "ls /b/sub2/..").find("moved"), std::string::npos);
       }},
      {"a directory moved into its own subtree is refused",
       [&] {
         Dir(d, "/b/sub2")->CreateDir(Wide("deep"));
         EXPECT_EQ(CodeOf([&] { Dir(d, "/b")->Rename(Wide("sub2"), Dir(d, "/b/sub2/deep"), Wide("x")); }),
                   File::kRenameError);
         EXPECT_EQ(CodeOf([&] { Dir(d, "/b")->Rename(Wide("sub2"), Dir(d, "/b/sub2"), Wide("x")); }),
                   File::kRenameError);
       },
       [&] {
         EXPECT_EQ(Links(image, "/b/sub2"), 3);
         EXPECT_EQ(Links(image, "/b/sub2/deep"), 2);
       }},
      {"rename onto an existing name",
       [&] {
         EXPECT_EQ(CodeOf([&] { Dir(d, "/b")->Rename(Wide("moved"), Dir(d, "/b"), Wide("hl")); }),
                   File::kAlreadyExist);
         EXPECT_EQ(CodeOf([&] { Dir(d, "/b")->Rename(Wide("nothing"), Dir(d, "/b"), Wide("x")); }), File::kOpenError);
       },
       [&] { EXPECT_EQ(Ask(image, "cat /b/moved"), "data"); }},
      {"rm", [&] { Dir(d, "/b")->Remove(Wide("hl")); },
       [&] {
         EXPECT_EQ(Links(image, "/a/f"), 1);
         EXPECT_EQ(Links(image, "/b/hl"), -1);
       }},
      {"rm of an open file and of a directory are refused",
       [&] {
         std::unique_ptr<FileSystemDriver::FileObject> f(OpenFile(d, "/b/moved"));
         EXPECT_EQ(CodeOf([&] { Dir(d, "/b")->Remove(Wide("moved")); }), File::kAccessDenied);
         EXPECT_EQ(CodeOf([&] { Dir(d, "/b")->Remove(Wide("sub2")); }), File::kRemoveError);
         EXPECT_EQ(CodeOf([&] { Dir(d, "/b")->Remove(Wide("..")); }), File::kRemoveError);
         EXPECT_EQ(CodeOf([&] { Dir(d, "/b")->Remove(Wide("gone")); }), File::kNotFound);
       },
       [&] { EXPECT_EQ(Ask(image, "cat /b/moved"), "data"); }},
      {"rmdir",
       [&] {
         // Not empty: the framework refuses; held as a directory object: the driver does.
         EXPECT_EQ(CodeOf([&] { d.RemoveDir(Wide("/b/sub2")); }), File::kRemoveError);
         EXPECT_EQ(CodeOf([&] { Dir(d, "/b")->RemoveDir(Wide("sub2")); }), File::kAccessDenied);
         d.RemoveDir(Wide("/b/sub2/deep"));
         d.RemoveDir(Wide("/b/sub2"));
       },
       [&] {
         EXPECT_EQ(Links(image, "/b"), 2);
         EXPECT_EQ(Links(image, "/b/sub2"), -1);
       }},
      {"255- and 256-byte names and names no path reaches",
       [&] {
         WriteNew(d, "/a", name255, "long");
         EXPECT_EQ(CodeOf([&] { Dir(d, "/a")->CreateDir(Wide(name255 + "n")); }), File::kCreateError);
         EXPECT_EQ(CodeOf([&] { Dir(d, "/a")->CreateDir(Wide("x/y")); }), File::kCreateError);
         EXPECT_EQ(CodeOf([&] { Dir(d, "/a")->CreateDir(Wide("..")); }), File::kCreateError);
         EXPECT_EQ(CodeOf([&] { Dir(d, "/a")->CreateDir(Wide("f")); }), File::kAlreadyExist);
       },
       [&] { EXPECT_EQ(Ask(image, "cat /a/" + name255), "long"); }},
      {"a directory grown by many blocks",
       [&] {
         for (int i = 0; i < 300; ++i) WriteNew(d, "/g", "entry-with-a-longer-name-" + std::to_string(i), "x");
       },
       [&] {
         const std::string ls = Ask(image, "ls /g");
         for (int i = 0; i < 300; i += 37)
           EXPECT_NE(ls.find("entry-with-a-longer-name-" + std::to_string(i) + " "), std::string::npos) << i;
         EXPECT_EQ(Ask(image, "cat /g/entry-with-a-longer-name-299"), "x");
       }},
      {"a name removed from a block's end is not reused",
       [&] {
         Dir(d, "/g")->Remove(Wide("entry-with-a-longer-name-299"));
         WriteNew(d, "/g", "again", "y");
       },
       [&] {
         EXPECT_EQ(Ask(image, "cat /g/again"), "y");
         EXPECT_EQ(Links(image, "/g/entry-with-a-longer-name-299"), -1);
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    r.change();
    d.Flush();
    ASSERT_EQ(Fsck(image), "");
    r.check();
  }
  // A read-only rdump of the whole tree holds what the driver's walk holds
  // (but for special files), every regular file with the bytes the driver
  // reads.
  const std::string copy = dir.Join("rdump");
  ASSERT_EQ(std::system(("mkdir -p '" + copy + "'").c_str()), 0);
  Ask(image, "rdump / " + copy);
  std::set<std::string> dumped;
  {
    std::istringstream listing(Testing::Capture("find '" + copy + "' -mindepth 1 -printf '/%P\\n'"));
    for (std::string line; std::getline(listing, line);) dumped.insert(line);
  }
  std::set<std::string> walked;
  for (const WalkEntry& e : Walk(d)) {
    // rdump leaves device nodes and FIFOs out.
    if (e.type == FILE_TYPE_CHAR_DEVICE || e.type == FILE_TYPE_BLOCK_DEVICE || e.type == FILE_TYPE_FIFO ||
        e.type == FILE_TYPE_SOCKET)
      continue;
    walked.insert(e.path);
    if (e.type == FILE_TYPE_REGULAR) {
      std::ifstream in(copy + e.path, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      EXPECT_EQ(bytes.str(), ReadFile(d, e.path)) << e.path;
    }
  }
  EXPECT_EQ(dumped, walked);
  // The driver's own walk sees what the tools see.
  unsigned int found = 0;
  for (const WalkEntry& e : Walk(d))
    if (e.path == "/a/ln") {
      EXPECT_EQ(e.target, "f");
      ++found;
    } else if (e.path == "/a/long") {
      EXPECT_EQ(e.target, target300);
      ++found;
    }
  EXPECT_EQ(found, 2u);
}

INSTANTIATE_TEST_SUITE_P(Volumes, ExtfsChangeTest,
                         ::testing::Values(ChangeVariant{"ext2_1k", "mke2fs -t ext2 -b 1024"},
                                           ChangeVariant{"ext3_4k", "mke2fs -t ext3 -b 4096"},
                                           ChangeVariant{"ext4_1k", "mke2fs -t ext4 -b 1024 -O ^metadata_csum"},
                                           ChangeVariant{"ext4_4k", "mke2fs -t ext4 -b 4096 -O ^metadata_csum"},
                                           // The distribution's defaults: metadata_csum, 64bit.
                                           ChangeVariant{"ext4_default_1k", "mke2fs -t ext4 -b 1024"},
                                           ChangeVariant{"ext4_default_4k", "mke2fs -t ext4 -b 4096"}),
                         [](const auto& p) { return std::string(p.param.name); });

// On 64 KiB blocks an entry that spans a whole block has a length its
// 16-bit field cannot hold: e2fsprogs and the kernel store 0xFFFF (or 0).
// A block debugfs added, and blocks the driver appends, read, take entries
// and pass e2fsck.
TEST(ExtfsChange64k, WholeBlockEntriesOfSixtyFourKiBBlocks) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  ASSERT_EQ(std::system(("mkdir -p '" + src + "/g' '" + src + "/h'").c_str()), 0);
  const std::string image = dir.Join("vol.img");
  ASSERT_EQ(MakeVolume(image, 32, "mke2fs -t ext4 -b 65536 -O ^metadata_csum,^has_journal -d '" + src + "'"), "");
  Debugfs(image, "expand_dir /g\n");
  ASSERT_EQ(Fsck(image), "");
  ASSERT_NE(Ask(image, "stat /g").find("Size: 131072"), std::string::npos) << "debugfs added an empty block";
  auto name = [](int i) { return "an-entry-with-a-name-long-enough-" + std::to_string(10000 + i); };
  constexpr int kEntries = 2800;  // more than two blocks hold
  {
    Mount m(image);
    ASSERT_NE(m.get(), nullptr);
    extfs::ExtfsDriver& d = *m;
    unsigned int listed = 0;
    for (const WalkEntry& e : Walk(d)) listed += e.path.rfind("/g/", 0) == 0 ? 1 : 0;
    EXPECT_EQ(listed, 0u);
    // Links to one file: the entries need neither inodes nor blocks.
    WriteNew(d, "/h", "f", "x");
    for (int i = 0; i < kEntries; ++i) Dir(d, "/g")->CreateHardLink(Wide(name(i)), Dir(d, "/h"), Wide("f"));
    Dir(d, "/g")->Remove(Wide(name(0)));
    Dir(d, "/g")->Rename(Wide(name(kEntries - 1)), Dir(d, "/h"), Wide("moved"));
    d.Flush();
  }
  ASSERT_EQ(Fsck(image), "");
  const std::string ls = Ask(image, "ls /g");
  EXPECT_EQ(Links(image, "/g/" + name(0)), -1);
  for (int i = 1; i < kEntries - 1; i += 97) EXPECT_NE(ls.find(name(i) + " "), std::string::npos) << i;
  EXPECT_EQ(Ask(image, "cat /h/moved"), "x");
  EXPECT_EQ(Links(image, "/h/f"), kEntries);
  std::smatch size;
  const std::string stat = Ask(image, "stat /g");
  ASSERT_TRUE(std::regex_search(stat, size, std::regex("Size: ([0-9]+)")));
  EXPECT_GE(std::stoll(size[1]), 196608) << "blocks appended";
  Mount again(image);
  ASSERT_NE(again.get(), nullptr);
  unsigned int listed = 0;
  for (const WalkEntry& e : Walk(*again)) listed += e.path.rfind("/g/", 0) == 0 ? 1 : 0;
  EXPECT_EQ(listed, static_cast<unsigned int>(kEntries - 2));
  EXPECT_EQ(ReadFile(*again, "/g/" + name(1234)), "x");
}

// With no inode or no block left, every change fails with disk full and the
// volume stays sound.
TEST(ExtfsChangeFull, OutOfInodesAndOutOfBlocksAreDiskFull) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("vol.img");
  ASSERT_EQ(MakeVolume(image, 4, "mke2fs -t ext4 -b 1024 -O ^metadata_csum -N 32"), "");
  {
    Mount m(image);
    ASSERT_NE(m.get(), nullptr);
    unsigned int code = 0;
    for (int i = 0; i < 100 && code == 0; ++i)
      code = CodeOf([&] { Dir(*m, "/")->CreateDir(Wide("d" + std::to_string(i))); });
    EXPECT_EQ(code, File::kDiskFull);
    EXPECT_EQ(CodeOf([&] { WriteNew(*m, "/", "file", "x"); }), File::kDiskFull);
    EXPECT_EQ(CodeOf([&] { Dir(*m, "/")->CreateSymLink(Wide("ln"), Wide("x")); }), File::kDiskFull);
    m->Flush();
    EXPECT_EQ(Fsck(image), "");
  }
  // Blocks: fill the volume with one file, then grow a directory.
  ASSERT_EQ(MakeVolume(image, 4, "mke2fs -t ext2 -b 1024"), "");
  {
    Mount m(image);
    ASSERT_NE(m.get(), nullptr);
    Dir(*m, "/")->CreateDir(Wide("g"));
    {
      std::unique_ptr<FileSystemDriver::FileObject> f(Dir(*m, "/")->Create(Wide("big")));
      const std::string chunk(1 << 16, 'z');
      unsigned long done = 0;
      long long at = 0;
      while (CodeOf([&] { f->Write(chunk.data(), at, static_cast<unsigned long>(chunk.size()), done); }) == 0)
        at += static_cast<long long>(done);
    }
    unsigned int code = 0;
    for (int i = 0; i < 200 && code == 0; ++i)
      code = CodeOf([&] { WriteNew(*m, "/g", "a-rather-long-name-to-fill-blocks-" + std::to_string(i), ""); });
    EXPECT_EQ(code, File::kDiskFull);
    // The root has room for the entry, so the inode is taken and its first
    // block is what fails: the inode, the block and the root's extra link
    // all go back.
    m->Flush();
    const int rootLinks = Links(image, "/");
    EXPECT_EQ(CodeOf([&] { Dir(*m, "/")->CreateDir(Wide("x")); }), File::kDiskFull);
    EXPECT_EQ(CodeOf([&] { Dir(*m, "/")->CreateSymLink(Wide("slow"), Wide(std::string(200, 's'))); }),
              File::kDiskFull);
    m->Flush();
    EXPECT_EQ(Links(image, "/"), rootLinks);
    m->Flush();
    EXPECT_EQ(Fsck(image), "");
  }
}

// A disk that fails one transfer in the middle of a create and a rename:
// the error reaches the caller (from the change or from the flush), and
// every file the change did not touch still reads as it was.
TEST(ExtfsChangeFaults, AFailedTransferDuringCreateAndRenameReachesTheCaller) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  ASSERT_EQ(std::system(("mkdir -p '" + src + "/a' && printf one > '" + src + "/a/one' && printf two > '" + src +
                         "/two'")
                            .c_str()),
            0);
  const std::string clean = dir.Join("clean.img");
  ASSERT_EQ(MakeVolume(clean, 8, "mke2fs -t ext4 -b 1024 -O ^metadata_csum -d '" + src + "'"), "");
  const std::string image = dir.Join("vol.img");
  // Returns the calls made after the mount, and whether an error came back.
  auto run = [&](unsigned int failAt, unsigned int cacheId, bool& failed) {
    failed = false;
    std::unique_ptr<Testing::FileDisk> file = Testing::FileDisk::Open(image);
    Testing::FaultyDisk disk(file.get());
    FileSystemMountHandler* h =
        MountExt2FileSystemImplementation(&disk, 0, std::filesystem::file_size(image) / 512, cacheId, nullptr,
                                          nullptr, 0);
    if (h == nullptr) return 0u;
    auto* d = static_cast<extfs::ExtfsDriver*>(h);
    d->AddRef();
    const unsigned int before = disk.Calls();
    if (failAt != 0) disk.FailCall(before + failAt);
    try {
      WriteNew(*d, "/a", "created", "new bytes");
      Dir(*d, "/a")->CreateDir(Wide("made"));
      Dir(*d, "/a")->Rename(Wide("created"), Dir(*d, "/"), Wide("moved"));
      d->Flush();
    } catch (const Common::Error& e) {
      failed = true;
      EXPECT_NE(e.GetCode(), 0u);
    }
    const unsigned int used = disk.Calls() - before;
    d->Release();
    return used;
  };
  ASSERT_EQ(std::system(("cp '" + clean + "' '" + image + "'").c_str()), 0);
  bool failed = false;
  const unsigned int calls = run(0, 0x66000000u, failed);
  ASSERT_FALSE(failed);
  ASSERT_GT(calls, 0u);
  ASSERT_EQ(Fsck(image), "");
  for (unsigned int n = 1; n <= calls; ++n) {
    SCOPED_TRACE("failed call " + std::to_string(n));
    ASSERT_EQ(std::system(("cp '" + clean + "' '" + image + "'").c_str()), 0);
    run(n, 0x66000000u + n, failed);
    EXPECT_TRUE(failed);
    EXPECT_EQ(Ask(image, "cat /a/one"), "one");
    EXPECT_EQ(Ask(image, "cat /two"), "two");
  }
}

}  // namespace
}  // namespace ExtfsDriverTest

namespace ExtfsDriverTest {
namespace extfs_change_test {

// Runs `commands` in the root of the ext volume `image`, mounted by the
// kernel through a loop device in a mount namespace of its own at `mnt`;
// "" once the device is gone again, else what failed.
std::string KernelFill(const std::string& image, const std::string& mnt, const std::string& commands) {
  const std::string script = "set -e; node=$(losetup -f --show " + Testing::Quote(image) +
                             "); trap 'losetup -d $node' EXIT; mkdir -p " + Testing::Quote(mnt) + "; mount $node " +
                             Testing::Quote(mnt) + "; cd " + Testing::Quote(mnt) + "; " + commands + "; cd /; umount " +
                             Testing::Quote(mnt);
  if (Testing::RunShell("unshare -m --propagation private sh -c " + Testing::Quote(script)) != 0)
    return "the kernel could not fill the volume";
  // The device's last writes reach the file only once it is detached.
  if (Testing::RunShell("for i in $(seq 300); do losetup -j " + Testing::Quote(image) +
                        " | grep -q . || exit 0; sleep 0.1; done; exit 1") != 0)
    return "the loop device stayed";
  return "";
}

// Attribute blocks as the kernel leaves them: files of equal attributes
// share one block (its reference count says how many), a file of its own
// attributes has a block of its own. A removal gives up the file's
// reference: the last one frees the block, the others keep it for the
// files still naming it; a block whose header is damaged stops the removal
// with the file left whole.
TEST(ExtfsAttributeBlocks, ARemovalGivesUpItsReferenceAndTheLastFreesTheBlock) {
  ASSERT_EQ(MissingTools(), "");
  ASSERT_EQ(Testing::MissingPrograms({"losetup", "unshare", "setfattr"}), "");
  for (const char* mkfs : {"mke2fs -t ext4", "mke2fs -t ext4 -b 1024 -O ^metadata_csum"}) {
    SCOPED_TRACE(mkfs);
    Testing::TempDir dir;
    const std::string image = dir.Join("fs.img"), mnt = dir.Join("m");
    ASSERT_EQ(MakeVolume(image, 16, mkfs), "");
    // Values too long for the inode's own room, so each lands in a block.
    ASSERT_EQ(KernelFill(image, mnt,
                         "shared=$(printf 's%.0s' $(seq 600)); own=$(printf 'o%.0s' $(seq 600))"
                         "; for f in f1 f2 f3; do echo $f > $f; setfattr -n user.big -v $shared $f; done"
                         "; mkdir d; setfattr -n user.big -v $shared d; echo u > u; setfattr -n user.big -v $own u"
                         "; echo v > v; setfattr -n user.big -v $(printf 'v%.0s' $(seq 600)) v"),
              "");
    ASSERT_EQ(Fsck(image), "");
    const auto aclOf = [&](const std::string& path) -> unsigned long long {
      const std::string out = Ask(image, "stat " + path);
      const auto at = out.find("File ACL: ");
      return at == std::string::npos ? 0 : std::stoull(out.substr(at + 10));
    };
    ASSERT_NE(aclOf("/f1"), 0u);
    ASSERT_EQ(aclOf("/d"), aclOf("/f1")) << "the kernel did not share the block";
    ASSERT_NE(aclOf("/u"), aclOf("/f1"));

    struct Step {
      const char* name;
      bool directory;
    };
    for (const Step& step : {Step{"f1", false}, Step{"d", true}, Step{"u", false}, Step{"f2", false}}) {
      SCOPED_TRACE(step.name);
      {
        Mount m(image);
        ASSERT_NE(m.get(), nullptr);
        if (step.directory)
          Dir(*m, "/")->RemoveDir(Wide(step.name));
        else
          Dir(*m, "/")->Remove(Wide(step.name));
        m.Close();
      }
      EXPECT_EQ(Fsck(image), "");
      EXPECT_EQ(Links(image, std::string("/") + step.name), -1);
    }
    // The last file naming the shared block still reads its value.
    EXPECT_NE(Ask(image, "ea_get /f3 user.big").find("ssssssss"), std::string::npos) << Ask(image, "ea_get /f3 user.big");

    // A block whose magic is gone: the removal stops and the file stays.
    const unsigned long long vBlock = aclOf("/v");
    ASSERT_NE(vBlock, 0u);
    const unsigned int blockSize = std::stoul(ReadDump(image).header.at("Block size"));
    ASSERT_EQ(Testing::RunShell("printf '\\0\\0\\0\\0' | dd of=" + Testing::Quote(image) + " bs=1 seek=" +
                                std::to_string(vBlock * blockSize) + " conv=notrunc status=none"),
              0);
    {
      Mount m(image);
      ASSERT_NE(m.get(), nullptr);
      EXPECT_EQ(CodeOf([&] { Dir(*m, "/")->Remove(Wide("v")); }), File::kCorrupted);
      m.Close();
    }
    EXPECT_EQ(Links(image, "/v"), 1);
    EXPECT_EQ(Ask(image, "cat /v"), "v\n");
  }
}

}  // namespace extfs_change_test
}  // namespace ExtfsDriverTest

namespace ExtfsDriverTest {
namespace extfs_change_test {

// Blocks fallocate --keep-size left past a file's end go with the file:
// an empty file's too, and cutting an empty file to nothing gives them up.
TEST(ExtfsPreallocated, BlocksPastTheEndAreFreedWithTheFile) {
  ASSERT_EQ(MissingTools(), "");
  ASSERT_EQ(Testing::MissingPrograms({"losetup", "unshare", "fallocate"}), "");
  Testing::TempDir dir;
  const std::string clean = dir.Join("clean.img"), image = dir.Join("fs.img");
  ASSERT_EQ(MakeVolume(clean, 16, "mke2fs -t ext4"), "");
  ASSERT_EQ(KernelFill(clean, dir.Join("m"),
                       ": > empty; fallocate -n -l 1M empty; echo hello > small; fallocate -n -l 1M small"
                       "; mkdir d; : > d/e; fallocate -n -l 64k d/e"),
            "");
  ASSERT_EQ(Fsck(clean), "");
  ASSERT_NE(Ask(clean, "stat /empty").find("Blockcount: 2048"), std::string::npos) << Ask(clean, "stat /empty");
  struct Row {
    const char* name;
    std::function<void(extfs::ExtfsDriver&)> change;
    const char* gone;  // the path the change takes away, or null
  };
  const Row rows[] = {
      {"remove an empty file", [](extfs::ExtfsDriver& d) { Dir(d, "/")->Remove(Wide("empty")); }, "/empty"},
      {"remove a short file", [](extfs::ExtfsDriver& d) { Dir(d, "/")->Remove(Wide("small")); }, "/small"},
      {"remove an empty file in a folder", [](extfs::ExtfsDriver& d) { Dir(d, "/d")->Remove(Wide("e")); }, "/d/e"},
      {"cut an empty file to nothing",
       [](extfs::ExtfsDriver& d) {
         std::unique_ptr<FileSystemDriver::FileObject> f(Dir(d, "/")->Open(Wide("empty")));
         f->Truncate(0);
         f->Flush();
       },
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(std::system(("cp '" + clean + "' '" + image + "'").c_str()), 0);
    {
      Mount m(image);
      ASSERT_NE(m.get(), nullptr);
      row.change(*m);
      m.Close();
    }
    EXPECT_EQ(Fsck(image), "");
    if (row.gone != nullptr) {
      EXPECT_EQ(Links(image, row.gone), -1);
    } else {
      EXPECT_NE(Ask(image, "stat /empty").find("Blockcount: 0"), std::string::npos) << Ask(image, "stat /empty");
    }
  }
}

}  // namespace extfs_change_test
}  // namespace ExtfsDriverTest
