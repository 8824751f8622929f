// Writes and removals on a volume that fills up: whatever a write that
// runs out of space leaves must agree with itself (e2fsck -fn clean, the
// kernel lists what the driver lists), and a removal either completes or
// changes nothing.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "common/error.h"
#include "common/text.h"
#include "file/file_error.h"
#include "testing/shell_quote.h"
#include "testing/thrown_code.h"
#include "tests/file/filesys/extfs/extfs_fixture.h"
#include "tests/file/filesys/extfs/extfs_walker.h"

namespace ExtfsDriverTest {
namespace extfs_full_test {

using Testing::CodeOf;

FileSystemDriver::DirectoryObject* Dir(extfs::ExtfsDriver& d, const std::string& path) {
  return d.GetDirectoryObject(DirectoryId(d, path));
}

// Creates (or replaces the start of) `name` with `bytes`; the error code,
// 0 on success.
unsigned int Put(extfs::ExtfsDriver& d, const std::string& dir, const std::string& name, const std::string& bytes) {
  return CodeOf([&] {
    std::unique_ptr<FileSystemDriver::FileObject> f(Dir(d, dir)->Create(Wide(name)));
    unsigned long done = 0;
    f->Write(bytes.data(), 0, static_cast<unsigned long>(bytes.size()), done);
    f->Flush();
  });
}

// The words of the error `f` throws; "" when it throws none.
template <class F>
std::string TextOf(F&& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return Common::WStringToUtf8(e.GetText());
  }
  return "";
}

unsigned int Remove(extfs::ExtfsDriver& d, const std::string& dir, const std::string& name) {
  return CodeOf([&] { Dir(d, dir)->Remove(Wide(name)); });
}

// The regular files below the root with their sizes, as the driver lists
// them.
std::map<std::string, long long> DriverListing(extfs::ExtfsDriver& d) {
  std::map<std::string, long long> files;
  for (const WalkEntry& e : Walk(d))
    if (e.type == FILE_TYPE_REGULAR) files[e.path] = e.size;
  return files;
}

// The same as the kernel lists it through a read-only loop mount.
std::map<std::string, long long> KernelListing(const std::string& image, std::string& failed) {
  Testing::TempDir mnt;
  const std::string list = mnt.Join("list");
  const std::string script = "set -e; mkdir -p " + Testing::Quote(mnt.Join("m")) + "; mount -o ro,loop,noload " +
                             Testing::Quote(image) + " " + Testing::Quote(mnt.Join("m")) + "; (cd " +
                             Testing::Quote(mnt.Join("m")) + " && find . -type f -printf '%s %P\\n') > " +
                             Testing::Quote(list) + " || { umount " + Testing::Quote(mnt.Join("m")) +
                             "; exit 1; }; umount " + Testing::Quote(mnt.Join("m"));
  std::map<std::string, long long> files;
  if (Testing::RunShell("unshare -m --propagation private sh -c " + Testing::Quote(script)) != 0) {
    failed = "the kernel could not list the volume";
    return files;
  }
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    files["/" + line.substr(space + 1)] = std::stoll(line.substr(0, space));
  }
  return files;
}

void ExpectCleanAndListedAlike(extfs::ExtfsDriver& d, const std::string& image) {
  d.Flush();
  EXPECT_EQ(Fsck(image), "");
  std::string failed;
  const std::map<std::string, long long> kernel = KernelListing(image, failed);
  EXPECT_EQ(failed, "");
  EXPECT_EQ(DriverListing(d), kernel);
}

struct FullVariant {
  const char* name;
  const char* mkfs;
  unsigned int mib = 4;  // the volume's size; the mix's file sizes scale with it
};

class ExtfsFullTest : public ::testing::TestWithParam<FullVariant> {};
class ExtfsFullMix : public ::testing::TestWithParam<FullVariant> {};

// A folder filled with small files until the volume is full, six of them
// removed (six one-block holes), then a file larger than the holes: its
// extent tree leaves the inode for a block of its own before the space
// runs out.
TEST_P(ExtfsFullTest, AWriteThatRunsOutOfSpaceLeavesAVolumeTheCheckerAccepts) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("vol.img");
  ASSERT_EQ(MakeVolume(image, 4, GetParam().mkfs), "");
  Mount m(image);
  ASSERT_NE(m.get(), nullptr);
  Dir(*m, "/")->CreateDir(Wide("d"));
  const std::string small(1000, 's');
  unsigned int made = 0;
  while (Put(*m, "/d", "f" + std::to_string(made), small) == 0) ++made;
  ASSERT_GT(made, 100u);
  // The one that failed may have left an empty file behind; it goes too.
  Remove(*m, "/d", "f" + std::to_string(made));
  for (unsigned int i = 0; i < 6; ++i) ASSERT_EQ(Remove(*m, "/d", "f" + std::to_string(i * 37 + 5)), 0u);
  ExpectCleanAndListedAlike(*m, image);

  EXPECT_EQ(Put(*m, "/d", "big", std::string(100000, 'b')), File::kDiskFull);
  ExpectCleanAndListedAlike(*m, image);
  // The file that did not fit is removed whole.
  EXPECT_EQ(Remove(*m, "/d", "big"), 0u);
  ExpectCleanAndListedAlike(*m, image);
  EXPECT_EQ(Remove(*m, "/d", "big"), File::kNotFound);
  // And the space it had is there again.
  EXPECT_EQ(Put(*m, "/d", "again", std::string(3000, 'a')), 0u);
  ExpectCleanAndListedAlike(*m, image);
  EXPECT_EQ(ReadFile(*m, "/d/again"), std::string(3000, 'a'));
}

// Creations, overwrites, appends and removals drawn from a seeded
// generator on a small volume that fills up and empties again; after
// every hundred steps the checker and the kernel agree with the driver.
TEST_P(ExtfsFullMix, ASeededMixOnAVolumeThatFillsUpStaysClean) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("vol.img");
  ASSERT_EQ(MakeVolume(image, GetParam().mib, GetParam().mkfs), "");
  Mount m(image);
  ASSERT_NE(m.get(), nullptr);
  Dir(*m, "/")->CreateDir(Wide("d"));
  const std::size_t scale = GetParam().mib / 4;
  std::mt19937 rng(297);
  std::map<std::string, std::string> expected;
  unsigned int full = 0;
  for (unsigned int step = 1; step <= 3000; ++step) {
    std::string name = "n";
    name += std::to_string(rng() % 150);
    const unsigned int pick = rng() % 10;
    if (pick < 6) {
      // Sizes from one byte to a few hundred KiB: most fit, the large ones
      // meet a full volume.
      const std::size_t size = pick < 3 ? 1 + rng() % 3000 : 1 + rng() % ((pick == 5 ? 400000 : 40000) * scale);
      const std::string bytes(size, static_cast<char>('a' + rng() % 26));
      const unsigned int code = Put(*m, "/d", name, bytes);
      if (code == 0) {
        auto it = expected.find(name);
        if (it == expected.end() || it->second.size() <= bytes.size())
          expected[name] = bytes;
        else
          it->second.replace(0, bytes.size(), bytes);
      } else {
        ASSERT_EQ(code, File::kDiskFull) << "step " << step;
        ++full;
        // What the failed write left is whatever the file reads now.
        expected.erase(name);
        if (CodeOf([&] { (void)ReadFile(*m, "/d/" + name); }) == 0) expected[name] = ReadFile(*m, "/d/" + name);
      }
    } else {
      const unsigned int code = Remove(*m, "/d", name);
      if (expected.erase(name) != 0)
        ASSERT_EQ(code, 0u) << "step " << step << " " << name;
      else
        ASSERT_EQ(code, File::kNotFound) << "step " << step << " " << name;
    }
    if (step % 100 == 0) {
      SCOPED_TRACE("step " + std::to_string(step));
      ExpectCleanAndListedAlike(*m, image);
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(full, 10u) << "the volume never filled up";
  for (const auto& [name, bytes] : expected) EXPECT_EQ(ReadFile(*m, "/d/" + name), bytes) << name;
}

// A removal whose file turns out damaged (its extent block's magic
// wiped) is refused before anything changes: the entry, the link count and
// the blocks stay as e2fsck found them.
TEST(ExtfsFullRemove, ARemovalRefusedForDamageChangesNothing) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("vol.img");
  ASSERT_EQ(MakeVolume(image, 4, "mke2fs -F -t ext4 -O ^metadata_csum"), "");
  {
    Mount m(image);
    ASSERT_NE(m.get(), nullptr);
    // Blocks taken in turn by two files: each gets ten extents, more than
    // the inode holds, so its tree has a block of its own.
    std::unique_ptr<FileSystemDriver::FileObject> a(Dir(*m, "/")->Create(Wide("a")));
    std::unique_ptr<FileSystemDriver::FileObject> b(Dir(*m, "/")->Create(Wide("b")));
    const std::string block(1024, 'x');
    for (long long i = 0; i < 10; ++i) {
      unsigned long done = 0;
      a->Write(block.data(), i * 1024, 1024, done);
      b->Write(block.data(), i * 1024, 1024, done);
    }
    a.reset();
    b.reset();
    m->Flush();
  }
  ASSERT_EQ(Fsck(image), "");
  // The first index entry of the root names the extent block.
  const std::string stat = Debugfs(image, "stat /a\n", false);
  const std::size_t at = stat.find("(ETB0):");
  ASSERT_NE(at, std::string::npos) << stat;
  const unsigned long long node = std::stoull(stat.substr(at + 7));
  {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(node * 1024));
    f.write("\0\0", 2);
  }
  const std::string before = Fsck(image);
  ASSERT_NE(before, "");
  {
    Mount m(image);
    ASSERT_NE(m.get(), nullptr);
    EXPECT_EQ(Remove(*m, "/", "a"), File::kCorrupted);
    m->Flush();
  }
  EXPECT_NE(Debugfs(image, "stat /a\n", false).find("Links: 1"), std::string::npos);
  EXPECT_EQ(Fsck(image), before);
}

// A volume whose blocks are all taken, then whose inodes are: each new
// name that needs a block (a folder's next block, a new folder, a long
// link's target) or an inode is refused as a full disk, with the checker
// clean and every file as it was.
TEST_P(ExtfsFullTest, NamesFoldersLinksAndInodesOnAFullVolumeAreRefusedAsAFullDisk) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("vol.img");
  ASSERT_EQ(MakeVolume(image, 4, GetParam().mkfs), "");
  Mount m(image);
  ASSERT_NE(m.get(), nullptr);
  Dir(*m, "/")->CreateDir(Wide("d"));
  ASSERT_EQ(Put(*m, "/", "kept", std::string(5000, 'k')), 0u);
  // The blocks, to the last: a file grown until the volume refuses.
  unsigned long long filled = 0;
  {
    std::unique_ptr<FileSystemDriver::FileObject> f(Dir(*m, "/")->Create(Wide("fill")));
    const std::string block(4096, 'f');
    for (;;) {
      unsigned long done = 0;
      const unsigned int code = CodeOf([&] { f->Write(block.data(), filled, 4096, done); });
      filled += done;
      if (code != 0) {
        ASSERT_EQ(code, File::kDiskFull);
        break;
      }
      ASSERT_EQ(done, 4096u);
    }
    f->Flush();
  }
  ExpectCleanAndListedAlike(*m, image);
  ASSERT_GT(filled, 1000000u);
  // Empty files take an inode and a slot each until the folder's block is
  // full and its next block is not there.
  unsigned int made = 0;
  unsigned int code = 0;
  while ((code = Put(*m, "/d", "e" + std::to_string(made), "")) == 0) ++made;
  EXPECT_EQ(code, File::kDiskFull) << made;
  EXPECT_GT(made, 10u);
  ExpectCleanAndListedAlike(*m, image);
  EXPECT_EQ(CodeOf([&] { Dir(*m, "/d")->Open(Wide("e" + std::to_string(made))); }), File::kNotFound);
  const std::string longName(255, 'n');
  const std::string longTarget(300, 't');
  const std::pair<const char*, std::function<unsigned int()>> refused[] = {
      {"a long name in the full folder", [&] { return Put(*m, "/d", longName, ""); }},
      {"a folder", [&] { return CodeOf([&] { Dir(*m, "/")->CreateDir(Wide("newdir")); }); }},
      {"a folder in the full folder", [&] { return CodeOf([&] { Dir(*m, "/d")->CreateDir(Wide("sub")); }); }},
      {"a link whose target needs a block",
       [&] { return CodeOf([&] { Dir(*m, "/")->CreateSymLink(Wide("link"), Wide(longTarget)); }); }},
  };
  for (const auto& [what, call] : refused) {
    SCOPED_TRACE(what);
    EXPECT_EQ(call(), File::kDiskFull);
    ExpectCleanAndListedAlike(*m, image);
  }
  EXPECT_EQ(TextOf([&] { Dir(*m, "/")->CreateDir(Wide("newdir")); }), "There is not enough space on the disk.");
  EXPECT_TRUE(ReadFile(*m, "/kept") == std::string(5000, 'k'));
  // With the filling file gone the blocks are there again, and empty files
  // take the inodes to the last.
  ASSERT_EQ(Remove(*m, "/", "fill"), 0u);
  unsigned int more = 0;
  while ((code = Put(*m, "/", "i" + std::to_string(more), "")) == 0) ++more;
  EXPECT_EQ(code, File::kDiskFull) << more;
  EXPECT_GT(more, 100u);
  ExpectCleanAndListedAlike(*m, image);
  EXPECT_EQ(CodeOf([&] { Dir(*m, "/")->CreateDir(Wide("noinode")); }), File::kDiskFull);
  EXPECT_EQ(CodeOf([&] { Dir(*m, "/")->CreateSymLink(Wide("l"), Wide("t")); }), File::kDiskFull);
  // The blocks are there; the words name the inodes that are not.
  EXPECT_GT(std::stoull(ReadDump(image).header.at("Free blocks")), 100u);
  const std::string words = TextOf([&] { delete Dir(*m, "/")->Create(Wide("one more")); });
  EXPECT_NE(words.find("no free inode"), std::string::npos) << words;
  ExpectCleanAndListedAlike(*m, image);
  EXPECT_TRUE(ReadFile(*m, "/kept") == std::string(5000, 'k'));
}

const FullVariant kSmall[] = {
    {"defaults", "mke2fs -F -t ext4 -N 4096"},
    {"no_csum", "mke2fs -F -t ext4 -N 4096 -O ^metadata_csum"},
    {"ext3", "mke2fs -F -t ext3 -N 4096"},
};

INSTANTIATE_TEST_SUITE_P(Features, ExtfsFullTest, ::testing::ValuesIn(kSmall),
                         [](const auto& p) { return std::string(p.param.name); });
INSTANTIATE_TEST_SUITE_P(Features, ExtfsFullMix,
                         ::testing::Values(kSmall[0], kSmall[1], kSmall[2],
                                           FullVariant{"defaults_24m", "mke2fs -F -t ext4", 24}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace extfs_full_test
}  // namespace ExtfsDriverTest
