// Writes and truncations through the driver's file objects, checked with
// e2fsck -fn and debugfs dump after every row; damaged directories and
// inodes; the inode cache and the link-count rules.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <sstream>

#include "common/error.h"
#include "common/text.h"
#include "file/file_error.h"
#include "file/filesys/extfs/extfs_directory.h"
#include "file/filesys/extfs/extfs_inode.h"
#include "testing/shell_quote.h"
#include "tests/file/filesys/extfs/extfs_fixture.h"
#include "tests/file/filesys/extfs/extfs_walker.h"

namespace ExtfsDriverTest {
namespace extfs_file_test {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string DebugfsDump(const std::string& image, const std::string& path, const std::string& out) {
  std::remove(out.c_str());
  Debugfs(image, "dump " + path + " " + out + "\n", false);
  return Slurp(out);
}

void Poke(const std::string& image, unsigned long long at, const void* bytes, std::size_t n) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(n));
}

void Write(extfs::ExtfsDriver& d, const std::string& path, long long at, const std::string& bytes) {
  std::unique_ptr<FileSystemDriver::FileObject> file(OpenFile(d, path));
  unsigned long done = 0;
  file->Write(bytes.data(), at, static_cast<unsigned long>(bytes.size()), done);
  ASSERT_EQ(done, bytes.size());
  file->Flush();
}

std::string Pattern(std::size_t n, unsigned int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + seed * 13) % 26);
  return s;
}

struct WriteVariant {
  const char* name;
  const char* mkfs;
  bool uninitialised;  // extents: debugfs fallocate makes uninitialised ones
};

class ExtfsFileWriteTest : public ::testing::TestWithParam<WriteVariant> {};

TEST_P(ExtfsFileWriteTest, EachRowLeavesACleanVolumeAndTheExpectedBytes) {
  ASSERT_EQ(MissingTools(), "");
  const WriteVariant v = GetParam();
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  ASSERT_EQ(Testing::RunShell("set -e; mkdir -p '" + src + "'; cd '" + src +
                              "'; head -c 10000 /dev/urandom > f; head -c 20000 /dev/urandom > g"
                              "; truncate -s 200000 sparse; head -c 5000 /dev/urandom | dd of=sparse conv=notrunc "
                              "status=none; head -c 5000 /dev/urandom | dd of=sparse bs=1 seek=150000 conv=notrunc "
                              "status=none"),
            0);
  const std::string image = dir.Join("img");
  ASSERT_EQ(MakeVolume(image, 32, std::string(v.mkfs) + " -d '" + src + "'"), "");
  std::map<std::string, std::string> model{
      {"/f", Slurp(src + "/f")}, {"/g", Slurp(src + "/g")}, {"/sparse", Slurp(src + "/sparse")}};
  if (v.uninitialised) {
    Debugfs(image, "write /dev/null pre\nfallocate pre 0 19\nsif pre size 81920\n");
    model["/pre"] = std::string(81920, '\0');
  }
  ASSERT_EQ(Fsck(image), "");

  struct Row {
    const char* what;
    const char* file;
    bool truncate;
    long long at;  // write position, or the new size
    std::size_t length;
    bool needsUninitialised;
  };
  const Row rows[] = {
      {"overwrite in place", "/f", false, 100, 3000, false},
      {"extend past the end", "/f", false, 9000, 8000, false},
      {"past the end, leaving a hole", "/f", false, 30000, 10, false},
      {"10 bytes into a hole", "/sparse", false, 50000, 10, false},
      {"whole blocks into a hole", "/sparse", false, 81920, 8192, false},
      {"from a hole into data", "/sparse", false, 148000, 4000, false},
      {"10 bytes into an uninitialised extent", "/pre", false, 5000, 10, true},
      {"a block into an uninitialised extent", "/pre", false, 16384, 4096, true},
      {"truncate to 0", "/g", true, 0, 0, false},
      {"truncate to a block boundary", "/f", true, 8192, 0, false},
      {"truncate to the middle of a block", "/sparse", true, 150001, 0, false},
      {"grow by truncation", "/f", true, 20000, 0, false},
      {"write inside the grown part", "/f", false, 12000, 5, false},
      {"write into the emptied file", "/g", false, 3, 7000, false},
  };
  Mount m(image);
  ASSERT_NE(m.get(), nullptr);
  unsigned int seed = 0;
  for (const Row& r : rows) {
    if (r.needsUninitialised && !v.uninitialised) continue;
    SCOPED_TRACE(r.what);
    std::string& expect = model[r.file];
    if (r.truncate) {
      std::unique_ptr<FileSystemDriver::FileObject> file(OpenFile(*m, r.file));
      file->Truncate(r.at);
      file->Flush();
      expect.resize(static_cast<std::size_t>(r.at), '\0');
    } else {
      const std::string bytes = Pattern(r.length, ++seed);
      Write(*m, r.file, r.at, bytes);
      if (expect.size() < r.at + r.length) expect.resize(static_cast<std::size_t>(r.at) + r.length, '\0');
      expect.replace(static_cast<std::size_t>(r.at), r.length, bytes);
    }
    m->Flush();
    ASSERT_EQ(Fsck(image), "");
    EXPECT_TRUE(DebugfsDump(image, r.file, dir.Join("out")) == expect);
    EXPECT_TRUE(ReadFile(*m, r.file) == expect);
  }
  // The first write alone: one block of a 4096-byte-block file.
  if (m->BlockSize() == 4096) {
    std::unique_ptr<FileSystemDriver::FileObject> file(OpenFile(*m, "/g"));
    file->Truncate(0);
    unsigned long done = 0;
    file->Write("z", 10000, 1, done);
    file->Flush();
    EXPECT_EQ(file->Size(), 10001);
    std::unique_ptr<unsigned char[]> map(file->GetAllocationMap(0, 1 << 20));
    unsigned long long count = 0;
    alloc_range range{};
    std::memcpy(&count, map.get(), 8);
    ASSERT_EQ(count, 1u);
    std::memcpy(&range, map.get() + 8, sizeof range);
    EXPECT_EQ(range.offset, 8192);
    EXPECT_EQ(range.length, 10001 - 8192);
    std::unique_ptr<unsigned char[]> later(file->GetAllocationMap(9000, 10));
    std::memcpy(&range, later.get() + 8, sizeof range);
    EXPECT_EQ(range.offset, 9000);
    EXPECT_EQ(range.length, 10);
    m->Flush();
    EXPECT_EQ(Fsck(image), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Maps, ExtfsFileWriteTest,
                         ::testing::Values(WriteVariant{"indirect_1k", "mke2fs -t ext2 -b 1024", false},
                                           WriteVariant{"indirect_ext3", "mke2fs -t ext3 -b 4096", false},
                                           WriteVariant{"extents", "mke2fs -t ext4 -O ^metadata_csum", true},
                                           WriteVariant{"extents_default", "mke2fs -t ext4", true}),
                         [](const auto& p) { return std::string(p.param.name); });

// Free blocks that held another file's bytes never show through a write
// into a hole, not even the block that ends a contiguous run.
TEST(ExtfsFileWrite, WritesIntoHolesNeverShowFreedBytes) {
  ASSERT_EQ(MissingTools(), "");
  for (const char* mkfs : {"mke2fs -t ext4 -O ^metadata_csum,^has_journal -b 1024", "mke2fs -t ext2 -b 1024"}) {
    SCOPED_TRACE(mkfs);
    Testing::TempDir dir;
    const std::string src = dir.Join("src");
    ASSERT_EQ(Testing::RunShell("set -e; mkdir -p '" + src + "'; truncate -s 1000000 '" + src + "/sparse'"), 0);
    const std::string image = dir.Join("img");
    ASSERT_EQ(MakeVolume(image, 4, std::string(mkfs) + " -N 4096 -d '" + src + "'"), "");
    // Fill the free blocks with one-block files of 0xAB, then free every
    // other one: the free space is single blocks that held those bytes.
    const std::string pattern = dir.Join("pat");
    {
      std::ofstream out(pattern, std::ios::binary);
      out << std::string(1024, static_cast<char>(0xAB));
    }
    const unsigned long long free = std::stoull(ReadDump(image).header["Free blocks"]);
    std::string fill = "mkdir p\ncd p\n";
    for (unsigned long long i = 0; i + 40 < free; ++i) fill += "write " + pattern + " p" + std::to_string(i) + "\n";
    Debugfs(image, fill);
    std::string remove = "cd p\n";
    for (unsigned long long i = 0; i + 40 < free; i += 2) remove += "rm p" + std::to_string(i) + "\n";
    Debugfs(image, remove);
    ASSERT_EQ(Fsck(image), "");
    std::string expect(1000000, '\0');
    {
      Mount m(image);
      ASSERT_NE(m.get(), nullptr);
      for (unsigned int k = 0; k < 12; ++k) {
        // A whole block, then 100 bytes of the next one.
        const long long at = 20480 + k * 40960;
        const std::string bytes = Pattern(1124, k);
        Write(*m, "/sparse", at, bytes);
        expect.replace(static_cast<std::size_t>(at), bytes.size(), bytes);
      }
      m->Flush();
    }
    ASSERT_EQ(Fsck(image), "");
    const std::string got = DebugfsDump(image, "/sparse", dir.Join("out"));
    EXPECT_EQ(got.find(static_cast<char>(0xAB)), std::string::npos);
    EXPECT_TRUE(got == expect);
  }
}

TEST(ExtfsFileWrite, AFullVolumeStopsTheWriteWithDiskFull) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("img");
  ASSERT_EQ(MakeVolume(image, 2, "mke2fs -t ext2 -b 1024"), "");
  Debugfs(image, "write /dev/null f\n");
  Mount m(image);
  ASSERT_NE(m.get(), nullptr);
  std::unique_ptr<FileSystemDriver::FileObject> file(OpenFile(*m, "/f"));
  const std::string bytes(4 << 20, 'x');
  unsigned long done = 0;
  try {
    file->Write(bytes.data(), 0, static_cast<unsigned long>(bytes.size()), done);
    ADD_FAILURE() << "no disk-full error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), File::kDiskFull);
  }
  EXPECT_GT(done, 0u);
  EXPECT_LT(done, bytes.size());
  EXPECT_EQ(file->Size(), static_cast<long long>(done));
  // Nothing fits any more: still an error, never a silent zero.
  unsigned long again = 1;
  EXPECT_THROW(file->Write(bytes.data(), static_cast<long long>(done) + (1 << 20), 1, again), Common::Error);
  EXPECT_EQ(again, 0u);
  file->Flush();
  file.reset();
  m->Flush();
  m.Close();
  EXPECT_EQ(Fsck(image), "");
}

// The largest file a map holds, as sparse files: a byte may end at its last
// byte and a size reach it, one byte past is refused before anything
// changes, and e2fsck accepts what is left. An extent-mapped file stops a
// block short of 2^32 blocks (e2fsck calls a file of 2^32 blocks wrong).
TEST(ExtfsFileWrite, FilesStopAtTheLargestSizeTheirMapHolds) {
  ASSERT_EQ(MissingTools(), "");
  struct Limit {
    const char* mkfs;
    unsigned long long max;
  };
  const Limit limits[] = {
      {"mke2fs -t ext4 -b 4096 -O ^metadata_csum", ((1ull << 32) - 1) * 4096},
      {"mke2fs -t ext4 -b 1024", ((1ull << 32) - 1) * 1024},
      {"mke2fs -t ext2 -b 1024", (12ull + 256 + 256 * 256 + 256 * 256 * 256) * 1024},
  };
  for (const Limit& l : limits) {
    SCOPED_TRACE(l.mkfs);
    Testing::TempDir dir;
    const std::string image = dir.Join("img");
    ASSERT_EQ(MakeVolume(image, 16, l.mkfs), "");
    Debugfs(image, "write /dev/null w\nwrite /dev/null t\n");
    {
      Mount m(image);
      ASSERT_NE(m.get(), nullptr);
      std::unique_ptr<FileSystemDriver::FileObject> w(OpenFile(*m, "/w"));
      std::unique_ptr<FileSystemDriver::FileObject> t(OpenFile(*m, "/t"));
      unsigned long done = 0;
      const auto refused = [&](const std::function<void()>& call) {
        try {
          call();
        } catch (const Common::Error& e) {
          return e.GetCode();
        }
        return 0u;
      };
      EXPECT_EQ(refused([&] { w->Write("ab", static_cast<long long>(l.max) - 1, 2, done); }), File::kSeekError);
      EXPECT_EQ(done, 0u);
      EXPECT_EQ(w->Size(), 0);
      EXPECT_EQ(refused([&] { w->Write("z", static_cast<long long>(l.max), 1, done); }), File::kSeekError);
      w->Write("z", static_cast<long long>(l.max) - 1, 1, done);
      EXPECT_EQ(done, 1u);
      EXPECT_EQ(w->Size(), static_cast<long long>(l.max));
      EXPECT_EQ(refused([&] { t->Truncate(static_cast<long long>(l.max) + 1); }), File::kSeekError);
      EXPECT_EQ(t->Size(), 0);
      t->Truncate(static_cast<long long>(l.max));
      EXPECT_EQ(t->Size(), static_cast<long long>(l.max));
      w->Flush();
      t->Flush();
    }
    EXPECT_EQ(Fsck(image), "");
    EXPECT_NE(Testing::Capture("debugfs -R 'stat /w' '" + image + "' 2>/dev/null").find("Size: " + std::to_string(l.max)),
              std::string::npos);
  }
}

// A file of 2 GiB or more needs large_file; on a volume of the original
// revision, which has no feature fields, the superblock becomes a dynamic
// one first (as the kernel makes it), with the first inode and inode size
// the original revision implied. e2fsck answers 0 to feature flags on an
// original-revision volume, so its words are what is checked.
TEST(ExtfsFileWrite, ALargeFileOnAnOriginalRevisionVolumeMakesItDynamic) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("img");
  ASSERT_EQ(MakeVolume(image, 8, "mke2fs -t ext2 -r 0 -b 1024"), "");
  Debugfs(image, "write /dev/null big\n");
  const long long at = 3ll << 30;
  {
    Mount m(image);
    ASSERT_NE(m.get(), nullptr);
    std::unique_ptr<FileSystemDriver::FileObject> file(OpenFile(*m, "/big"));
    unsigned long done = 0;
    file->Write("x", at, 1, done);
    EXPECT_EQ(done, 1u);
    file->Flush();
  }
  const std::string check = Testing::Capture("e2fsck -fn '" + image + "' 2>&1");
  EXPECT_EQ(check.find("Fix?"), std::string::npos) << check;
  EXPECT_EQ(Fsck(image), "");
  const std::string header = Testing::Capture("dumpe2fs -h '" + image + "' 2>/dev/null");
  EXPECT_NE(header.find("1 (dynamic)"), std::string::npos) << header;
  EXPECT_NE(header.find("large_file"), std::string::npos) << header;
  for (const char* field : {"First inode:              11", "Inode size:\t          128"})
    EXPECT_NE(header.find(field), std::string::npos) << field << "\n" << header;
  EXPECT_NE(Testing::Capture("debugfs -R 'stat /big' '" + image + "' 2>/dev/null").find("Size: " + std::to_string(at + 1)),
            std::string::npos);
}

// --- damage ---

struct Damage {
  const char* what;
  std::function<void(const std::string& image, unsigned long long dirBlock)> apply;
};

TEST(ExtfsDamageTree, DamagedDirectoriesAndInodesAreCorruptNeverAHang) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  ASSERT_EQ(Testing::RunShell("set -e; mkdir -p '" + src + "/d'; cd '" + src +
                              "'; printf 1 > d/a; printf 2 > d/b; printf 3 > d/c; head -c 5000 /dev/urandom > f"
                              "; ln -s $(printf 'x%.0s' $(seq 1 300)) sl"),
            0);
  const std::string base = dir.Join("base");
  ASSERT_EQ(MakeVolume(base, 8, "mke2fs -t ext2 -b 1024 -O ^dir_index -d '" + src + "'"), "");
  const unsigned int d = InodeOf(base, "/d");
  const unsigned long long block = DebugfsBlocks(base, {d}).at(d).at(0);
  const unsigned long long at = block * 1024;
  auto u16 = [](const std::string& image, unsigned long long where, std::uint16_t v) {
    const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    Poke(image, where, b, 2);
  };
  auto u32 = [](const std::string& image, unsigned long long where, std::uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    Poke(image, where, b, 4);
  };
  // Entries of d: "." at 0, ".." at 12, then a, b, c at 24, 36, 48.
  const Damage rows[] = {
      {"rec_len 0", [&](const std::string& i, unsigned long long) { u16(i, at + 24 + 4, 0); }},
      {"rec_len not a multiple of 4", [&](const std::string& i, unsigned long long) { u16(i, at + 24 + 4, 14); }},
      {"rec_len past the block", [&](const std::string& i, unsigned long long) { u16(i, at + 48 + 4, 1024); }},
      {"name_len beyond rec_len",
       [&](const std::string& i, unsigned long long) {
         const unsigned char n = 200;
         Poke(i, at + 24 + 6, &n, 1);
       }},
      {"inode beyond the count", [&](const std::string& i, unsigned long long) { u32(i, at + 24, 0x7FFFFFFF); }},
      {"\".\" names another inode", [&](const std::string& i, unsigned long long) { u32(i, at, d + 1); }},
      {"directory size not whole blocks",
       [&](const std::string& i, unsigned long long) { Debugfs(i, "sif d size 1000\n"); }},
      {"symbolic link longer than a block",
       [&](const std::string& i, unsigned long long) { Debugfs(i, "sif sl size 1025\n"); }},
      {"block count that does not fit",
       [&](const std::string& i, unsigned long long) { Debugfs(i, "sif f blocks 0xFFFFFFF0\n"); }},
  };
  for (const Damage& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string image = dir.Join("img");
    ASSERT_EQ(Testing::RunShell("cp '" + base + "' '" + image + "'"), 0);
    r.apply(image, block);
    Mount m(image);
    ASSERT_NE(m.get(), nullptr);
    try {
      for (const WalkEntry& e : Walk(*m))
        if (e.type == FILE_TYPE_REGULAR) ReadFile(*m, e.path);
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), File::kCorrupted);
    }
  }
}

// --- the inode cache and inode rules ---

TEST(ExtfsInodeCacheTest, EvictionKeepsReferencedInodesAndDropsUnlinkedOnes) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  ASSERT_EQ(Testing::RunShell("set -e; mkdir -p '" + src + "/many'; cd '" + src +
                              "/many'; seq 1 40 | xargs touch"),
            0);
  const std::string image = dir.Join("img");
  ASSERT_EQ(MakeVolume(image, 16, "mke2fs -t ext4 -O ^metadata_csum -d '" + src + "'"), "");
  Mount m(image);
  ASSERT_NE(m.get(), nullptr);
  extfs::ExtfsInodeCache& cache = m->InodeCache();
  std::vector<unsigned int> files;
  for (unsigned int i = 1; i <= 40; ++i) files.push_back(InodeOf(image, "/many/" + std::to_string(i)) - 1);
  for (unsigned int i = 0; i < 32; ++i) m->OpenInode(files[i]);
  EXPECT_EQ(cache.Count(), 32u);
  m->OpenInode(files[32]);  // the 33rd evicts the least recently used
  EXPECT_EQ(cache.Count(), 32u);
  EXPECT_FALSE(cache.Contains(files[0]));
  EXPECT_TRUE(cache.Contains(files[32]));
  {
    std::vector<extfs::InodeLink> held;
    for (unsigned int i = 0; i < 33; ++i) held.push_back(m->OpenInode(files[i]));
    EXPECT_EQ(cache.Count(), 33u);
  }
  // A new inode without links disappears with its last reference.
  unsigned int freeIndex = m->InodesCount() - 1;
  {
    extfs::InodeLink fresh = m->CreateInode(freeIndex, FILE_TYPE_REGULAR, 0, 0xF000, 0, 0);
    EXPECT_TRUE(cache.Contains(freeIndex));
    EXPECT_EQ(fresh->GetFileMode(), 0100644);
    EXPECT_NE(fresh->GetFlags() & extfs::kInodeExtents, 0u);
    EXPECT_THROW(m->CreateInode(freeIndex, FILE_TYPE_REGULAR, 0, 0xF000, 0, 0), Common::Error);
  }
  EXPECT_FALSE(cache.Contains(freeIndex));
  EXPECT_THROW(m->OpenInode(m->InodesCount()), Common::Error);
  // An empty directory has no iterator.
  const unsigned int lostFound = m->GetDirectoryObject(0u)->FindSubdir(Wide("lost+found"));
  EXPECT_EQ(m->GetDirectoryObject(lostFound)->GetIterator(), nullptr);
  EXPECT_EQ(m->GetDirectoryObject(0u)->FindSubdir(Wide("..")), 0u);
  EXPECT_THROW(m->GetDirectoryObject(0u)->SetDOSAttributes(Wide("many"), 0), Common::Error);
  EXPECT_THROW(m->GetDirectoryObject(0u)->Open(Wide("many")), Common::Error);
  EXPECT_THROW(m->GetDirectoryObject(0u)->FindSubdir(Wide("nothing")), Common::Error);
}

TEST(ExtfsInodeCacheTest, LinkCountsFollowTheDirectoryRules) {
  ASSERT_EQ(MissingTools(), "");
  struct Row {
    const char* mkfs;
    unsigned int nearMax;
    bool dirNlink;
  };
  for (const Row& r : {Row{"mke2fs -t ext4 -O ^metadata_csum", 64999, true}, Row{"mke2fs -t ext3", 31999, false}}) {
    SCOPED_TRACE(r.mkfs);
    Testing::TempDir dir;
    const std::string image = dir.Join("img");
    ASSERT_EQ(MakeVolume(image, 16, r.mkfs), "");
    Mount m(image);
    ASSERT_NE(m.get(), nullptr);
    const unsigned int index = m->InodesCount() - 1;
    extfs::InodeLink d = m->CreateInode(index, FILE_TYPE_DIRECTORY, 0, 0xF000, 0, 0);
    d->IncLinkCount();
    EXPECT_EQ(d->View().i_links_count.get(), 2u);
    EXPECT_NE(d->ModificationTime(), 0);
    EXPECT_NE(d->StatusChangeTime(), 0);
    d->DecLinkCount();
    EXPECT_EQ(d->View().i_links_count.get(), 0u);
    d->Inode().i_links_count.set(static_cast<std::uint16_t>(r.nearMax));
    d->IncLinkCount();
    if (r.dirNlink) {
      EXPECT_EQ(d->View().i_links_count.get(), 1u);
      EXPECT_EQ(d->GetLinkCount(), 0xFFFFu);
      EXPECT_NE(m->FSRocompatFeatures() & extfs::kRoCompatDirNlink, 0u);
    } else {
      EXPECT_EQ(d->View().i_links_count.get(), r.nearMax + 1);
      try {
        d->IncLinkCount();
        ADD_FAILURE() << "no error at the maximum";
      } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), File::kCreateError);
        // The words name the limit, not a failure to create.
        EXPECT_NE(Common::WStringToUtf8(e.GetText()).find("as many links as the ext volume allows"),
                  std::string::npos)
            << Common::WStringToUtf8(e.GetText());
      }
    }
    // Leave the inode free on disk as it was.
    d->Inode().i_links_count.set(0);
  }
}

TEST(ExtfsInodeCacheTest, SmallInodesHaveNoCreationTime) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("img");
  ASSERT_EQ(MakeVolume(image, 8, "mke2fs -t ext2 -I 128"), "");
  Mount m(image);
  ASSERT_NE(m.get(), nullptr);
  extfs::InodeLink root = m->OpenInode(extfs::kRootIndex);
  EXPECT_EQ(root->UsedInodeSize(), 128u);
  EXPECT_EQ(root->CreationTime(), 0);
  root->SetModificationTime(1234567);
  EXPECT_EQ(root->ModificationTime(), 1234000);  // whole seconds only
  root->SetCreationTime(99999000);
  EXPECT_EQ(root->CreationTime(), 0);
}

}  // namespace
}  // namespace ExtfsDriverTest

namespace ExtfsDriverTest {
namespace extfs_file_test {

// A filtered inode is invisible to walks and lookups; without the filetype
// feature the kind comes from the inode.
TEST(ExtfsDirectoryTest, FilteredEntriesVanishAndKindsComeFromTheInodeWithoutFiletype) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  ASSERT_EQ(Testing::RunShell("set -e; mkdir -p '" + src + "/d'; cd '" + src +
                              "'; printf 1 > d/a; printf 2 > d/b; ln -s a d/l; mkdir d/s"),
            0);
  const std::string image = dir.Join("img");
  ASSERT_EQ(MakeVolume(image, 8, "mke2fs -t ext2 -O ^filetype -d '" + src + "'"), "");
  const unsigned int hidden = InodeOf(image, "/d/b") - 1;
  unsigned int count = 0;
  {
    Mount plain(image);
    ASSERT_NE(plain.get(), nullptr);
    count = plain->InodesCount();
    std::map<std::string, file_type> kinds;
    for (const WalkEntry& e : Walk(*plain)) kinds[e.path] = e.type;
    EXPECT_EQ(kinds.at("/d/a"), FILE_TYPE_REGULAR);
    EXPECT_EQ(kinds.at("/d/l"), FILE_TYPE_SYMLINK);
    EXPECT_EQ(kinds.at("/d/s"), FILE_TYPE_DIRECTORY);
    EXPECT_EQ(ReadFile(*plain, "/d/b"), "2");
  }
  std::vector<unsigned char> filter((count + 7) / 8, 0xFF);
  filter[hidden / 8] = static_cast<unsigned char>(filter[hidden / 8] & ~(1u << (hidden % 8)));
  Mount m(image, filter.data(), count);
  ASSERT_NE(m.get(), nullptr);
  std::set<std::string> paths;
  for (const WalkEntry& e : Walk(*m)) paths.insert(e.path);
  EXPECT_EQ(paths.count("/d/a"), 1u);
  EXPECT_EQ(paths.count("/d/b"), 0u);
  FileSystemDriver::DirectoryObject* d = m->GetDirectoryObject(DirectoryId(*m, "/d"));
  EXPECT_THROW(d->GetIterator(Wide("b")), Common::Error);
  // The filtered mount is read-only.
  try {
    d->SetUnixPermissions(Wide("a"), 0600);
    ADD_FAILURE() << "a filtered mount took a change";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), File::kReadOnly);
  }
}

// Names that are no UTF-8 come out as the local file system's names do:
// each byte that is no part of UTF-8 as its own escape, so two names that
// differ only there stay two, and a name that holds an escape's character
// reads as the escapes of its bytes. Each one written back through the
// driver is its bytes again: debugfs dumps every file under its own name.
TEST(ExtfsDirectoryTest, NamesThatAreNoUtf8StayDistinctAndComeBackByteForByte) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string source = dir.Join("src");
  // {name's bytes, contents}
  const std::vector<std::pair<std::string, std::string>> files = {
      {"n\xe9", "Latin-1 e acute"},
      {"n\xff", "a byte no UTF-8 has"},
      {"n\xef\xa3\xa9", "U+F8E9, the escape of byte E9, as UTF-8"},
      {"n\xc3\xa9", "e acute as UTF-8"},
      {"n\xed\xa0\x80", "a surrogate's three bytes"},
      {"n?", "the stand-in of a character UTF-8 has not"}};
  std::string make = "mkdir " + Testing::Quote(source);
  for (const auto& [name, contents] : files)
    make += " && printf %s " + Testing::Quote(contents) + " > " + Testing::Quote(source + "/" + name);
  ASSERT_EQ(Testing::RunShell(make), 0);
  const std::string image = dir.Join("img");
  ASSERT_EQ(MakeVolume(image, 8, "mkfs.ext4 -q -d " + Testing::Quote(source)), "");
  const std::string copy = dir.Join("copy");
  ASSERT_EQ(MakeVolume(copy, 8, "mkfs.ext4 -q"), "");
  std::set<FileSystemDriver::ustring> names;
  {
    Mount m(image);
    ASSERT_NE(m.get(), nullptr);
    Mount back(copy);
    ASSERT_NE(back.get(), nullptr);
    FileSystemDriver::DirectoryObject* root = m->GetDirectoryObject(0u);
    std::unique_ptr<FileSystemDriver::IteratorObject> it(root->GetIterator());
    for (bool more = it != nullptr; more; more = it->Next()) {
      if (it->FileType() != FILE_TYPE_REGULAR) continue;
      const FileSystemDriver::ustring name(it->FileName());
      names.insert(name);
      std::unique_ptr<FileSystemDriver::FileObject> from(root->Open(name));
      std::string bytes(static_cast<std::size_t>(from->Size()), '\0');
      unsigned long done = 0;
      from->Read(bytes.data(), 0, static_cast<unsigned long>(bytes.size()), done);
      ASSERT_EQ(done, bytes.size());
      std::unique_ptr<FileSystemDriver::FileObject> to(back->GetDirectoryObject(0u)->Create(name));
      to->Write(bytes.data(), 0, static_cast<unsigned long>(bytes.size()), done);
      ASSERT_EQ(done, bytes.size());
    }
    it.reset();
    // Half a surrogate pair is in no name and can be given to none: the
    // lookup finds nothing (not "n?") and a new entry is refused.
    const FileSystemDriver::ustring half = Wide("n") + FileSystemDriver::ustring(1, 0xD800);
    for (const bool create : {false, true}) {
      unsigned int code = 0;
      try {
        std::unique_ptr<FileSystemDriver::FileObject> f(create ? back->GetDirectoryObject(0u)->Create(half)
                                                               : root->Open(half));
      } catch (const Common::Error& e) {
        code = e.GetCode();
      }
      EXPECT_EQ(code, create ? File::kCreateError : File::kNotFound);
    }
    back.Close();
  }
  EXPECT_EQ(names.size(), files.size());
  EXPECT_EQ(names.count(Wide("n") + FileSystemDriver::ustring(1, 0xF8E9)), 1u);
  EXPECT_EQ(names.count(Wide("n") + FileSystemDriver::ustring{0xF8EF, 0xF8A3, 0xF8A9}), 1u);
  EXPECT_EQ(names.count(Wide("n") + FileSystemDriver::ustring(1, 0xE9)), 1u);
  EXPECT_EQ(Fsck(copy), "");
  const std::string out = dir.Join("out");
  ASSERT_EQ(Testing::RunShell("mkdir " + Testing::Quote(out) + " && debugfs -R " +
                              Testing::Quote("rdump / " + out) + " " + Testing::Quote(copy) + " >/dev/null 2>&1"),
            0);
  for (const auto& [name, contents] : files) {
    SCOPED_TRACE(contents);
    EXPECT_EQ(Testing::RunShell("cmp " + Testing::Quote(source + "/" + name) + " " + Testing::Quote(out + "/" + name)),
              0);
  }
}

// The extra fields an inode carries follow its i_extra_isize.
TEST(ExtfsInodeCacheTest, ExtraTimeFieldsFollowTheExtraSize) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("img");
  ASSERT_EQ(MakeVolume(image, 8, "mke2fs -t ext4 -O ^metadata_csum -I 256"), "");
  Debugfs(image, "write /dev/null f\n");
  const std::string times =
      "sif f extra_isize 32\nsif f ctime_extra 0x8\nsif f mtime_extra 0x8\nsif f atime_extra 0x8\n"
      "sif f crtime 0x100\nsif f crtime_extra 0x8\nsif f ctime 0x100\nsif f mtime 0x100\nsif f atime 0x100\n";
  struct Row {
    unsigned int extra;
    bool c, m, a, cr;
  };
  for (const Row& r : {Row{32, true, true, true, true}, Row{8, true, false, false, false},
                       Row{4, false, false, false, false}}) {
    SCOPED_TRACE(r.extra);
    Debugfs(image, times + "sif f extra_isize " + std::to_string(r.extra) + "\n");
    Mount m(image);
    ASSERT_NE(m.get(), nullptr);
    extfs::InodeLink f = m->OpenInode(InodeOf(image, "/f") - 1);
    EXPECT_EQ(f->UsedInodeSize(), 128 + r.extra);
    // Nanoseconds 2 (extra 0x8) read back only where the field is carried:
    // below a millisecond, so the times are equal; the epoch bits are 0.
    EXPECT_EQ(f->StatusChangeTime(), 256000);
    EXPECT_EQ(f->CreationTime(), r.cr ? 256000 : 0);
    f->SetStatusChangeTime((1ll << 32) * 1000 + 5);
    f->SetModificationTime((1ll << 32) * 1000 + 5);
    f->SetAccessTime((1ll << 32) * 1000 + 5);
    // 2106 where the field has no epoch bits is kept at 2038-01-19
    // 03:14:07, the latest the seconds hold (it wrapped to 1970).
    const long long latest = 2147483647000LL;
    EXPECT_EQ(f->StatusChangeTime(), r.c ? (1ll << 32) * 1000 + 5 : latest);
    EXPECT_EQ(f->ModificationTime(), r.m ? (1ll << 32) * 1000 + 5 : latest);
    EXPECT_EQ(f->AccessTime(), r.a ? (1ll << 32) * 1000 + 5 : latest);
    f.Reset();
    m->Flush();
  }
}

}  // namespace
}  // namespace ExtfsDriverTest
