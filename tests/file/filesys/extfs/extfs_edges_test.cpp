// Changes at the edges of a folder's and a volume's layout: a rename that
// makes its own folder grow (its one block indexed, a full leaf split), and
// writes into groups mke2fs left uninitialised on volumes with options
// other than its defaults, and removals on a volume that an unclean
// shutdown left with orphans listed. After each step e2fsck -fn finds
// nothing and the kernel reads every file as the driver wrote it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "file/file_error.h"
#include "testing/shell_quote.h"
#include "testing/thrown_code.h"
#include "tests/file/filesys/extfs/extfs_fixture.h"
#include "tests/file/filesys/extfs/extfs_walker.h"

namespace ExtfsDriverTest {
namespace extfs_edges_test {

using Testing::CodeOf;

FileSystemDriver::DirectoryObject* Dir(extfs::ExtfsDriver& d, const std::string& path) {
  return d.GetDirectoryObject(DirectoryId(d, path));
}

// Creates `name` (or opens it) and writes `bytes` at `at`; the error code.
unsigned int Put(extfs::ExtfsDriver& d, const std::string& dir, const std::string& name, const std::string& bytes,
                 long long at = 0) {
  return CodeOf([&] {
    std::unique_ptr<FileSystemDriver::FileObject> f(Dir(d, dir)->Create(Wide(name)));
    unsigned long done = 0;
    if (!bytes.empty()) f->Write(bytes.data(), at, static_cast<unsigned long>(bytes.size()), done);
    f->Flush();
  });
}

// Every regular file with its bytes, as the kernel reads them through a
// read-only loop mount.
std::map<std::string, std::string> KernelFiles(const std::string& image, std::string& failed) {
  Testing::TempDir t;
  const std::string m = Testing::Quote(t.Join("m")), out = t.Join("out");
  // ext2 takes no "noload"; the other kinds must not replay a journal here.
  const std::string script = "set -e; mkdir -p " + m + " " + Testing::Quote(out) + "; mount -o ro,loop,noload " +
                             Testing::Quote(image) + " " + m + " 2>/dev/null || mount -o ro,loop " +
                             Testing::Quote(image) + " " + m + "; cp -a " + m + "/. " + Testing::Quote(out) +
                             " || { umount " + m + "; exit 1; }; umount " + m;
  std::map<std::string, std::string> files;
  if (Testing::RunShell("unshare -m --propagation private sh -c " + Testing::Quote(script)) != 0) {
    failed = "the kernel could not read the volume";
    return files;
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(out)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    files["/" + std::filesystem::relative(e.path(), out).string()] =
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return files;
}

void ExpectCleanAndRead(extfs::ExtfsDriver& d, const std::string& image, const std::map<std::string, std::string>& files) {
  d.Flush();
  EXPECT_EQ(Fsck(image), "");
  std::string failed;
  const std::map<std::string, std::string> kernel = KernelFiles(image, failed);
  EXPECT_EQ(failed, "");
  EXPECT_EQ(kernel.size(), files.size());
  unsigned int wrong = 0;
  for (const auto& [path, bytes] : files) {
    auto it = kernel.find(path);
    if ((it == kernel.end() || it->second != bytes) && ++wrong < 5)
      ADD_FAILURE() << path << (it == kernel.end() ? " is missing" : " reads otherwise");
  }
  EXPECT_EQ(wrong, 0u);
}

struct RenameCase {
  const char* name;
  unsigned int files;  // in the folder, of eight-byte names, before the renames
  unsigned int step;   // every step-th file is renamed to a long name in place
};

class ExtfsRenameInPlace : public ::testing::TestWithParam<RenameCase> {};

// A rename within one folder whose new name finds no room: the folder makes
// room by moving entries (its one block becomes an index with a leaf of its
// own, or a full leaf gives half its entries to a new one). The old name
// goes wherever its entry went, and no other entry is touched: each file
// then has one name, with its own bytes.
TEST_P(ExtfsRenameInPlace, ARenameThatMovesTheFoldersEntriesLeavesOneNamePerFile) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("vol.img");
  ASSERT_EQ(MakeVolume(image, 8, "mke2fs -t ext4 -b 1024"), "");
  std::map<std::string, std::string> files;
  {
    Mount m(image);
    ASSERT_NE(m.get(), nullptr);
    Dir(*m, "/")->CreateDir(Wide("d"));
    for (unsigned int i = 0; i < GetParam().files; ++i) {
      char n[16];
      std::snprintf(n, sizeof n, "file%04u", i);
      ASSERT_EQ(Put(*m, "/d", n, n), 0u);
      files[std::string("/d/") + n] = n;
    }
    ExpectCleanAndRead(*m, image, files);
    for (unsigned int i = GetParam().files / 2; i < GetParam().files + GetParam().files / 2; i += GetParam().step) {
      char n[16];
      std::snprintf(n, sizeof n, "file%04u", i % GetParam().files);
      const std::string to = n + std::string(200, 'r');
      ASSERT_EQ(CodeOf([&] { Dir(*m, "/d")->Rename(Wide(n), Dir(*m, "/d"), Wide(to)); }), 0u) << n;
      files["/d/" + to] = n;
      files.erase(std::string("/d/") + n);
    }
    ExpectCleanAndRead(*m, image, files);
  }
  Mount m(image);
  ASSERT_NE(m.get(), nullptr);
  for (const WalkEntry& e : Walk(*m)) {
    if (e.type == FILE_TYPE_REGULAR) {
      EXPECT_EQ(e.links, 1u) << e.path;
    }
  }
}

const RenameCase kRenames[] = {
    // 61 names leave block 0 without room for a 200-byte one.
    {"one_block_indexed", 61, 1000},
    {"leaves_split", 400, 2},
};
INSTANTIATE_TEST_SUITE_P(Folders, ExtfsRenameInPlace, ::testing::ValuesIn(kRenames),
                         [](const auto& p) { return std::string(p.param.name); });


struct UninitCase {
  const char* name;
  const char* mkfs;
  bool garbage;  // the image holds 0xA5 bytes where mke2fs writes nothing
};

class ExtfsUninitGroups : public ::testing::TestWithParam<UninitCase> {};

// Folders spread over the groups and a file grown until the volume is
// full take blocks and inodes in every group mke2fs left uninitialised;
// removed and refilled, the volume stays clean: each group's bitmap made
// from its layout (superblock copies only where the volume keeps them),
// its flags, counts and checksums, and the inode records of a table never
// zeroed.
TEST_P(ExtfsUninitGroups, GroupsNeverUsedBeforeAreFilledEmptiedAndFilledAgain) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("vol.img");
  if (GetParam().garbage) {
    ASSERT_EQ(Testing::RunShell("head -c 8M /dev/zero | tr '\\000' '\\245' > " + Testing::Quote(image) + " && " +
                                GetParam().mkfs + " -q -F " + Testing::Quote(image)),
              0);
  } else {
    ASSERT_EQ(MakeVolume(image, 8, GetParam().mkfs), "");
  }
  const Dump made = ReadDump(image);
  unsigned int uninit = 0;
  for (const DumpGroup& g : made.groups) uninit += (g.flags & 3) != 0 ? 1 : 0;
  ASSERT_GT(uninit, 3u) << "mke2fs initialised the groups";
  Mount m(image);
  ASSERT_NE(m.get(), nullptr);
  std::map<std::string, std::string> files;
  for (unsigned int k = 0; k < 8; ++k) {
    const std::string folder = "/d" + std::to_string(k);
    ASSERT_EQ(CodeOf([&] { Dir(*m, "/")->CreateDir(Wide(folder.substr(1))); }), 0u);
    for (unsigned int size : {0u, 1u, 4097u, 70000u}) {
      const std::string bytes(size, static_cast<char>('a' + k));
      ASSERT_EQ(Put(*m, folder, "f" + std::to_string(size), bytes), 0u);
      files[folder + "/f" + std::to_string(size)] = bytes;
    }
  }
  const auto fill = [&] {
    std::unique_ptr<FileSystemDriver::FileObject> f(Dir(*m, "/")->Create(Wide("fill")));
    const std::string chunk(65536, 'F');
    long long at = 0;
    for (unsigned int code = 0; code == 0;) {
      unsigned long done = 0;
      code = CodeOf([&] { f->Write(chunk.data(), at, 65536, done); });
      at += static_cast<long long>(done);
      if (code != 0) {
        EXPECT_EQ(code, File::kDiskFull);
      }
    }
    f->Flush();
    files["/fill"] = std::string(static_cast<std::size_t>(at), 'F');
  };
  fill();
  ExpectCleanAndRead(*m, image, files);
  // Every free block was reached: a block a group's bitmap kept for a
  // superblock copy that is not there is taken now too.
  EXPECT_EQ(m->FreeBlocks(), 0u);
  ASSERT_EQ(CodeOf([&] { Dir(*m, "/")->Remove(Wide("fill")); }), 0u);
  files.erase("/fill");
  ExpectCleanAndRead(*m, image, files);
  fill();
  ExpectCleanAndRead(*m, image, files);
}

const UninitCase kUninit[] = {
    {"sparse_super2", "mke2fs -t ext4 -b 1024 -O sparse_super2 -g 1024", false},
    {"sparse_super2_no_copies", "mke2fs -t ext4 -b 1024 -O sparse_super2,^flex_bg -E num_backup_sb=0 -g 1024", false},
    // Tables never zeroed, on a volume whose bytes are not zeros.
    {"lazy_itable_init", "mke2fs -t ext4 -b 4096 -E lazy_itable_init=1,nodiscard -g 256", true},
    {"lazy_itable_init_gdt_csum",
     "mke2fs -t ext4 -b 1024 -O ^metadata_csum,uninit_bg -E lazy_itable_init=1,nodiscard -g 1024", true},
};
INSTANTIATE_TEST_SUITE_P(Volumes, ExtfsUninitGroups, ::testing::ValuesIn(kUninit),
                         [](const auto& p) { return std::string(p.param.name); });

// The superblock lists orphans through each inode's deletion-time field,
// for the next mount or e2fsck to finish. The driver removes a listed file:
// the list must skip it, so that preening e2fsck (what boot runs) finishes
// the rest and finds no illegal inode on the list, and nothing is lost.
struct OrphanCase {
  const char* name;
  const char* mkfs;
  // Who is listed, head first: "f" and "h" files with a name, "g" one
  // that keeps it, "u" a file whose last name is gone (open when the
  // volume stopped).
  const char* list;
  // The files removed, in this order, in one mount.
  const char* removed = "f";
};
class ExtfsOrphans : public ::testing::TestWithParam<OrphanCase> {};

TEST_P(ExtfsOrphans, ARemovedFileLeavesTheOrphanListWhole) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("vol.img");
  ASSERT_EQ(MakeVolume(image, 4, GetParam().mkfs), "");
  {
    std::ofstream(dir.Join("bytes")) << std::string(5000, 'o');
  }
  const std::string bytes = dir.Join("bytes");
  std::string writes;
  for (const char* name : {"f", "g", "h", "u", "kept"}) writes += "write " + bytes + " " + name + "\n";
  Debugfs(image, writes);
  std::map<char, unsigned int> ino;
  for (const char c : std::string("fghu")) ino[c] = InodeOf(image, std::string("/") + c);
  // The list, linked head first; "u" loses its name as the kernel leaves
  // an open file that was unlinked.
  const std::string list = GetParam().list;
  std::string commands = "sif <" + std::to_string(ino['u']) + "> links_count 0\nunlink u\n";
  for (std::size_t i = 0; i < list.size(); ++i)
    commands += "sif <" + std::to_string(ino[list[i]]) + "> dtime " +
                std::to_string(i + 1 < list.size() ? ino[list[i + 1]] : 0) + "\n";
  commands += "ssv last_orphan " + std::to_string(ino[list[0]]) + "\n";
  Debugfs(image, commands);
  if (list.find('u') == std::string::npos) {
    // Not listed, "u" is simply lost: give it back its name.
    Debugfs(image, "sif <" + std::to_string(ino['u']) + "> links_count 1\nln <" + std::to_string(ino['u']) + "> u\n");
  }
  // (e2fsck -n finishes no list, and so calls a listed file's link a
  // deletion time: preening is the oracle here.)
  {
    Mount m(image);
    ASSERT_NE(m.get(), nullptr);
    // "g" open across the removals, and written after them: its copy in
    // memory is the one that reaches the table.
    std::unique_ptr<FileSystemDriver::FileObject> g(OpenFile(*m, "/g"));
    for (const char c : std::string(GetParam().removed))
      ASSERT_EQ(CodeOf([&] { Dir(*m, "/")->Remove(Wide(std::string(1, c))); }), 0u) << c;
    unsigned long done = 0;
    g->Write("more", 5000, 4, done);
    g->Flush();
    m->Flush();
  }
  // The list now holds the others in their order.
  std::string expected;
  const std::string removed = GetParam().removed;
  for (const char c : list)
    if (removed.find(c) == std::string::npos) expected += std::to_string(ino[c]) + " ";
  std::string walked;
  for (unsigned int at = std::stoul("0" + ReadDump(image).header["First orphan inode"]), n = 0; at != 0 && n < 10; ++n) {
    walked += std::to_string(at) + " ";
    const std::string out = Debugfs(image, "stat <" + std::to_string(at) + ">\n", false);
    const std::size_t d = out.find("dtime: 0x");
    at = d == std::string::npos ? 0 : static_cast<unsigned int>(std::stoul(out.substr(d + 9, 8), nullptr, 16));
  }
  EXPECT_EQ(walked, expected);
  // What boot runs finishes the list with nothing to correct.
  int status = 0;
  const std::string preen = Testing::Capture("e2fsck -p " + Testing::Quote(image) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << preen;
  EXPECT_EQ(preen.find("Illegal"), std::string::npos) << preen;
  EXPECT_EQ(Fsck(image), "");
  std::string failed;
  const std::map<std::string, std::string> files = KernelFiles(image, failed);
  EXPECT_EQ(failed, "");
  for (const char c : std::string("fh"))
    EXPECT_EQ(files.count(std::string("/") + c), removed.find(c) == std::string::npos ? 1u : 0u) << c;
  EXPECT_EQ(files.count("/u"), list.find('u') == std::string::npos ? 1u : 0u);
  EXPECT_EQ(files.count("/g"), 1u);
  EXPECT_EQ(files.count("/kept"), 1u);
  if (files.count("/kept") != 0) {
    EXPECT_EQ(files.at("/kept"), std::string(5000, 'o'));
  }
}

const OrphanCase kOrphans[] = {
    {"alone", "mke2fs -t ext4", "f"},
    {"head", "mke2fs -t ext4", "fg"},
    {"after_a_named_file", "mke2fs -t ext4", "gf"},
    {"between", "mke2fs -t ext4", "gfu"},
    {"after_an_unnamed_file", "mke2fs -t ext4", "uf"},
    {"after_an_unnamed_file_no_csum", "mke2fs -t ext4 -O ^metadata_csum", "uf"},
    {"ext3", "mke2fs -t ext3", "gf"},
    // The second removal meets the list as the first left it.
    {"two_in_one_mount", "mke2fs -t ext4", "ghf", "hf"},
    {"two_in_one_mount_head_first", "mke2fs -t ext4", "fhg", "fh"},
};
INSTANTIATE_TEST_SUITE_P(Lists, ExtfsOrphans, ::testing::ValuesIn(kOrphans),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace extfs_edges_test
}  // namespace ExtfsDriverTest
