// Volumes filled by mke2fs -d and debugfs, listed and read through the
// driver's directories, iterators and files, and compared with debugfs
// (ls -l, stat, dump), sleuthkit (fls, icat) and the source tree.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "common/error.h"
#include "file/file_error.h"
#include "file/filesys/extfs/extfs_directory.h"
#include "file/filesys/extfs/extfs_inode.h"
#include "tests/file/filesys/extfs/extfs_fixture.h"
#include "tests/file/filesys/extfs/extfs_walker.h"

namespace ExtfsDriverTest {
namespace extfs_tree_test {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct LsEntry {
  unsigned long long inode = 0;
  unsigned int mode = 0;
  unsigned int code = 0;
  unsigned int uid = 0, gid = 0;
  unsigned long long size = 0;
};

// debugfs "ls -l" of a directory, without "." and "..".
std::map<std::string, LsEntry> DebugfsList(const std::string& image, const std::string& dir) {
  std::map<std::string, LsEntry> out;
  std::istringstream in(Debugfs(image, "ls -l \"" + dir + "\"\n", false));
  const std::regex row(R"(^\s*(\d+)\s+([0-7]+)\s+\((\d+)\)\s+(\d+)\s+(\d+)\s+(\d+)\s+\d+-\w+-\d+\s+\d+:\d+\s(.*)$)");
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    const std::string name = m[7];
    if (name == "." || name == "..") continue;
    LsEntry e;
    e.inode = std::stoull(m[1]);
    e.mode = static_cast<unsigned int>(std::stoul(m[2], nullptr, 8));
    e.code = static_cast<unsigned int>(std::stoul(m[3]));
    e.uid = static_cast<unsigned int>(std::stoul(m[4]));
    e.gid = static_cast<unsigned int>(std::stoul(m[5]));
    e.size = std::stoull(m[6]);
    out[name] = e;
  }
  return out;
}

struct StatEntry {
  unsigned int mode = 0;
  unsigned long long flags = 0;
  unsigned int uid = 0, gid = 0, links = 0;
  unsigned long long size = 0, blockcount = 0;
  std::map<std::string, long long> times;  // ms since 1970
  unsigned int major = 0, minor = 0;
};

long long OracleTime(unsigned long long seconds, bool hasExtra, unsigned long long extra) {
  long long s = static_cast<std::int32_t>(static_cast<std::uint32_t>(seconds));
  if (hasExtra) s += static_cast<long long>(extra & 3) << 32;
  return s * 1000 + (hasExtra ? static_cast<long long>(extra >> 2) / 1000000 : 0);
}

std::map<unsigned long long, StatEntry> DebugfsStat(const std::string& image,
                                                    const std::vector<unsigned long long>& inodes) {
  std::string commands;
  for (unsigned long long n : inodes) commands += "stat <" + std::to_string(n) + ">\n";
  std::istringstream in(Debugfs(image, commands, false));
  std::map<unsigned long long, StatEntry> out;
  const std::regex head(R"(^Inode: (\d+)\s+Type: .*Mode:\s+([0-7]+)\s+Flags: 0x([0-9a-f]+))");
  const std::regex user(R"(User:\s+(\d+)\s+Group:\s+(\d+).*Size: (\d+))");
  const std::regex links(R"(^Links: (\d+)\s+Blockcount: (\d+))");
  const std::regex time(R"(^\s*(\w+time): 0x([0-9a-f]+)(:([0-9a-f]+))?)");
  const std::regex device(R"(Device major/minor number: (\d+):(\d+))");
  std::string line;
  StatEntry* cur = nullptr;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, head)) {
      cur = &out[std::stoull(m[1])];
      cur->mode = static_cast<unsigned int>(std::stoul(m[2], nullptr, 8));
      cur->flags = std::stoull(m[3], nullptr, 16);
    } else if (cur == nullptr) {
      continue;
    } else if (std::regex_search(line, m, user)) {
      cur->uid = static_cast<unsigned int>(std::stoul(m[1]));
      cur->gid = static_cast<unsigned int>(std::stoul(m[2]));
      cur->size = std::stoull(m[3]);
    } else if (std::regex_search(line, m, links)) {
      cur->links = static_cast<unsigned int>(std::stoul(m[1]));
      cur->blockcount = std::stoull(m[2]);
    } else if (std::regex_search(line, m, time)) {
      cur->times[m[1]] = OracleTime(std::stoull(m[2], nullptr, 16), m[4].matched,
                                    m[4].matched ? std::stoull(m[4], nullptr, 16) : 0);
    } else if (std::regex_search(line, m, device)) {
      cur->major = static_cast<unsigned int>(std::stoul(m[1]));
      cur->minor = static_cast<unsigned int>(std::stoul(m[2]));
    }
  }
  return out;
}

unsigned int ModeOf(file_type type) {
  switch (type) {
    case FILE_TYPE_REGULAR: return 0100000;
    case FILE_TYPE_DIRECTORY: return 040000;
    case FILE_TYPE_SYMLINK: return 0120000;
    case FILE_TYPE_CHAR_DEVICE: return 020000;
    case FILE_TYPE_BLOCK_DEVICE: return 060000;
    case FILE_TYPE_FIFO: return 010000;
    case FILE_TYPE_SOCKET: return 0140000;
    default: return 0;
  }
}

// The one large folder: its names are long so that few of them fill it.
// mke2fs -d looks up and links each name with a scan of the folder's blocks
// so far, a cost of names times blocks; 2,500 names of 119 bytes take 313
// blocks of 1 KiB, well into the double-indirect block of the variants
// without extents (10,000 names of 18 bytes took 278, at four times the
// cost).
constexpr unsigned int kManyNames = 2500;

// The source tree every variant is filled from.
std::string MakeTree(const std::string& root) {
  const std::string r = "'" + root + "'";
  const std::string script =
      "set -e; mkdir -p " + r + "/dir/sub " + r + "/big " + r + "/many " + r + "/times; cd " + r +
      "; : > empty; printf hello > small; head -c 13000 /dev/urandom > thirteen"
      "; head -c 4096 /dev/urandom > oneblock; head -c 3145745 /dev/urandom > big/three_mb"
      "; head -c 65536 /dev/urandom > dir/sub/deep"
      "; truncate -s 64M big/sixty_four"
      "; for o in 0 33554432 67000000; do head -c 500000 /dev/urandom | dd of=big/sixty_four bs=4096 seek=$((o/4096)) "
      "conv=notrunc status=none; done"
      "; truncate -s 5M holes; for o in 0 40960 1048576 3000000; do head -c 5000 /dev/urandom | dd of=holes bs=1 "
      "seek=$o conv=notrunc status=none; done"
      "; ln small hardlink; ln thirteen dir/hardlink2"
      "; ln -s small fastlink; ln -s $(printf 'a%.0s' $(seq 1 59)) fast59"
      "; ln -s $(printf 'b%.0s' $(seq 1 60)) slow60; ln -s $(printf 'c%.0s' $(seq 1 300)) dir/slowlink"
      "; mkfifo fifo; : > times/old; : > times/future; : > .hidden"
      "; (cd many && seq -f 'entry_number_%05g_" +
      std::string(100, 'x') + "' 1 " + std::to_string(kManyNames) + " | xargs touch)";
  return Testing::RunShell(script) == 0 ? "" : "source tree failed";
}

struct Variant {
  const char* name;
  const char* mkfs;
  bool extraTimes;
};

class ExtfsTreeTest : public ::testing::TestWithParam<Variant> {};

TEST_P(ExtfsTreeTest, ListingsStatsReadsAndMapsEqualTheTools) {
  ASSERT_EQ(MissingTools(), "");
  ASSERT_EQ(Testing::MissingPrograms({"fls", "icat"}), "") << "(package sleuthkit)";
  const Variant v = GetParam();
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  ASSERT_EQ(MakeTree(src), "");
  const std::string image = dir.Join("img");
  ASSERT_EQ(MakeVolume(image, 200, std::string(v.mkfs) + " -N 12000 -d '" + src + "'"), "");
  std::string commands = "mknod chardev c 1 3\nmknod bigdev c 300 1000\nmknod blockdev b 8 1\nsif small uid 70000\n"
                         "sif small gid 1234\n";
  commands += "sif times/old mtime 0xedd036c0\nsif times/future mtime 0x10000000\n";
  if (v.extraTimes) {
    // 1960 with 1 ns, and 2242 (epoch 1) with 999 ms.
    commands += "sif times/old mtime_extra 0x4\nsif times/future mtime_extra " +
                std::to_string((999000000ull << 2) | 1) + "\nsif times/future atime_extra 0x2\n";
  }
  Debugfs(image, commands);
  ASSERT_EQ(Fsck(image), "");

  Mount m(image);
  ASSERT_NE(m.get(), nullptr);
  std::vector<WalkEntry> entries;
  try {
    entries = Walk(*m);
  } catch (const Common::Error& e) {
    FAIL() << "walk failed: " << std::hex << e.GetCode();
  }
  std::map<std::string, const WalkEntry*> byPath;
  for (const WalkEntry& e : entries) byPath[e.path] = &e;

  // Every directory listing equals debugfs ls -l.
  std::set<std::string> dirs{"/"};
  for (const WalkEntry& e : entries)
    if (e.type == FILE_TYPE_DIRECTORY) dirs.insert(e.path);
  for (const std::string& d : dirs) {
    const auto listed = DebugfsList(image, d);
    std::size_t seen = 0;
    for (const WalkEntry& e : entries) {
      const std::size_t slash = e.path.rfind('/');
      const std::string parent = slash == 0 ? "/" : e.path.substr(0, slash);
      if (parent != d) continue;
      ++seen;
      auto it = listed.find(e.path.substr(slash + 1));
      ASSERT_NE(it, listed.end()) << e.path;
      EXPECT_EQ(it->second.inode, e.inode) << e.path;
      EXPECT_EQ(it->second.mode, ModeOf(e.type) | e.permissions) << e.path;
      EXPECT_EQ(it->second.uid, e.uid) << e.path;
      EXPECT_EQ(it->second.gid, e.gid) << e.path;
      if (e.type != FILE_TYPE_CHAR_DEVICE && e.type != FILE_TYPE_BLOCK_DEVICE) {
        EXPECT_EQ(it->second.size, static_cast<unsigned long long>(e.size)) << e.path;
      }
      EXPECT_EQ(e.hidden, e.path[slash + 1] == '.') << e.path;
    }
    EXPECT_EQ(seen, listed.size()) << d;
  }
  EXPECT_EQ(DebugfsList(image, "/many").size(), kManyNames);
  const std::string mkfs = v.mkfs;
  if (m->BlockSize() == 1024 && (mkfs.find("ext4") == std::string::npos || mkfs.find("^extent") != std::string::npos)) {
    // The block-mapped folder reaches its double-indirect block, where the
    // walk must go.
    EXPECT_NE(Debugfs(image, "stat /many\n", false).find("(DIND)"), std::string::npos);
  }

  // Every stat (the many empty files sampled) equals debugfs stat.
  std::vector<unsigned long long> numbers;
  for (const WalkEntry& e : entries)
    if (e.path.rfind("/many/", 0) != 0 || e.inode % 97 == 0) numbers.push_back(e.inode);
  const auto stats = DebugfsStat(image, numbers);
  for (const WalkEntry& e : entries) {
    auto it = stats.find(e.inode);
    if (it == stats.end()) continue;
    const StatEntry& s = it->second;
    EXPECT_EQ(s.mode, e.permissions) << e.path;
    EXPECT_EQ(s.uid, e.uid) << e.path;
    EXPECT_EQ(s.gid, e.gid) << e.path;
    EXPECT_EQ(s.links, e.links) << e.path;
    if (e.type != FILE_TYPE_CHAR_DEVICE && e.type != FILE_TYPE_BLOCK_DEVICE) {
      EXPECT_EQ(s.size, static_cast<unsigned long long>(e.size)) << e.path;
    }
    EXPECT_EQ(s.blockcount * 512, static_cast<unsigned long long>(e.sizeOnDisk)) << e.path;
    EXPECT_EQ(s.times.at("mtime"), e.modification) << e.path;
    EXPECT_EQ(s.times.at("ctime"), e.statusChange) << e.path;
    EXPECT_EQ(s.times.at("atime"), e.access) << e.path;
    EXPECT_EQ(s.times.count("crtime") ? s.times.at("crtime") : 0, e.creation) << e.path;
    EXPECT_EQ(s.major, e.major) << e.path;
    EXPECT_EQ(s.minor, e.minor) << e.path;
    EXPECT_EQ(s.flags, m->OpenInode(static_cast<unsigned int>(e.inode - 1))->GetFlags()) << e.path;
  }
  EXPECT_EQ(byPath.at("/small")->uid, 70000u);
  EXPECT_EQ(byPath.at("/small")->links, 2u);
  EXPECT_EQ(byPath.at("/times/old")->modification, static_cast<std::int32_t>(0xedd036c0u) * 1000ll);
  EXPECT_LT(byPath.at("/times/old")->modification, 0);
  if (v.extraTimes) {
    EXPECT_EQ(byPath.at("/times/future")->modification, (0x10000000ll + (1ll << 32)) * 1000 + 999);
  }
  EXPECT_EQ(byPath.at("/bigdev")->major, 300u);
  EXPECT_EQ(byPath.at("/bigdev")->minor, 1000u);
  EXPECT_EQ(byPath.at("/chardev")->type, FILE_TYPE_CHAR_DEVICE);
  EXPECT_EQ(byPath.at("/blockdev")->type, FILE_TYPE_BLOCK_DEVICE);
  EXPECT_EQ(byPath.at("/fifo")->type, FILE_TYPE_FIFO);
  EXPECT_EQ(byPath.at("/fast59")->target, std::string(59, 'a'));
  EXPECT_EQ(byPath.at("/slow60")->target, std::string(60, 'b'));
  EXPECT_EQ(byPath.at("/dir/slowlink")->target, std::string(300, 'c'));
  EXPECT_EQ(byPath.at("/fastlink")->target, "small");
  EXPECT_EQ(byPath.at("/small")->target, "");

  // Every regular file reads as its source, and as debugfs and icat dump it.
  std::string dumps;
  for (const WalkEntry& e : entries) {
    if (e.type != FILE_TYPE_REGULAR || e.path.rfind("/many/", 0) == 0 || e.path.rfind("/lost+found", 0) == 0)
      continue;
    const std::string data = ReadFile(*m, e.path);
    if (e.path.rfind("/times/", 0) != 0 && e.path != "/hardlink" && e.path != "/dir/hardlink2") {
      EXPECT_TRUE(data == Slurp(src + e.path)) << e.path;
    }
    EXPECT_EQ(static_cast<long long>(data.size()), e.size) << e.path;
  }
  for (const char* path : {"/thirteen", "/holes", "/big/sixty_four", "/dir/sub/deep"}) {
    const std::string out = dir.Join("dump");
    Debugfs(image, std::string("dump -p ") + path + " " + out + "\n", false);
    EXPECT_TRUE(Slurp(out) == ReadFile(*m, path)) << path;
    // icat walks a large sparse indirect map block by block: slow, so not there.
    if (std::string(path) == "/big/sixty_four") continue;
    const std::string cat = Testing::Capture("icat '" + image + "' " + std::to_string(byPath.at(path)->inode));
    EXPECT_TRUE(cat == ReadFile(*m, path)) << "icat " << path;
  }

  // fls -r names every entry the walk found, under the same inode.
  {
    std::istringstream in(Testing::Capture("fls -r -p -u '" + image + "' 2>/dev/null"));
    const std::regex row(R"(^\S+ \*? ?(\d+)(\(realloc\))?:\t(.*)$)");
    std::map<std::string, unsigned long long> fls;
    std::string line;
    while (std::getline(in, line)) {
      std::smatch mm;
      if (std::regex_match(line, mm, row)) fls["/" + std::string(mm[3])] = std::stoull(mm[1]);
    }
    for (const WalkEntry& e : entries) {
      if (e.path.rfind("/many/", 0) == 0 && e.inode % 97 != 0) continue;
      auto it = fls.find(e.path);
      ASSERT_NE(it, fls.end()) << e.path;
      EXPECT_EQ(it->second, e.inode) << e.path;
    }
  }

  // Allocation maps are the mapped runs of debugfs stat, holes left out.
  std::set<unsigned int> regular;
  for (const WalkEntry& e : entries)
    if (e.type == FILE_TYPE_REGULAR && e.size > 0 && e.path.rfind("/many/", 0) != 0)
      regular.insert(static_cast<unsigned int>(e.inode));
  const auto runs = DebugfsRuns(image, std::vector<unsigned int>(regular.begin(), regular.end()));
  const unsigned long long bs = m->BlockSize();
  for (const WalkEntry& e : entries) {
    auto it = runs.find(static_cast<unsigned int>(e.inode));
    if (it == runs.end()) continue;
    std::vector<alloc_range> expected;
    for (const ExtfsDriverTest::Run& r : it->second) {
      if (r.uninitialized) continue;
      long long start = static_cast<long long>(r.logical * bs);
      long long length = static_cast<long long>(r.length * bs);
      if (start >= e.size) continue;
      length = std::min(length, e.size - start);
      if (!expected.empty() && expected.back().offset + expected.back().length == start)
        expected.back().length += length;
      else
        expected.push_back({start, length});
    }
    std::unique_ptr<FileSystemDriver::FileObject> file(OpenFile(*m, e.path));
    std::unique_ptr<unsigned char[]> map(file->GetAllocationMap(0, e.size));
    unsigned long long count = 0;
    std::memcpy(&count, map.get(), sizeof count);
    ASSERT_EQ(count, expected.size()) << e.path;
    for (unsigned long long i = 0; i < count; ++i) {
      alloc_range r{};
      std::memcpy(&r, map.get() + 8 + i * sizeof r, sizeof r);
      EXPECT_EQ(r.offset, expected[i].offset) << e.path << " range " << i;
      EXPECT_EQ(r.length, expected[i].length) << e.path << " range " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, ExtfsTreeTest,
    ::testing::Values(Variant{"ext2_1k_128", "mke2fs -t ext2 -b 1024 -I 128", false},
                      Variant{"ext3", "mke2fs -t ext3 -b 1024", true},
                      Variant{"ext4", "mke2fs -t ext4 -O ^metadata_csum", true},
                      Variant{"ext4_csum_readonly", "mke2fs -t ext4", true},
                      Variant{"ext4_no_extents", "mke2fs -t ext4 -O ^extent,^metadata_csum,^64bit", true}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ExtfsDriverTest
