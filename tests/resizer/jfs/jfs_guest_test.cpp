// A JFS volume filled by the real kernel in a guest: directories with
// index tables in extent trees, a directory tree several levels deep,
// sparse and fragmented files, extended attributes inline and in extents,
// symbolic links on both sides of the inline limit, hard links,
// devices and a socket. The kernel's listing, jfs_debugfs and jfs_fsck are the oracles;
// the same volume then carries one damage at a time, and is stopped once
// while mounted.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include "testing/guest_listing.h"
#include "testing/guest_vm.h"
#include "tests/resizer/jfs/jfs_fixture.h"

namespace jfs_guest_test {

using JfsTest::CodeOf;
using JfsTest::Put32;
using JfsTest::Put64;
using JfsTest::Quote;
namespace jfs = resizer::jfs;

std::string Shell(const std::string& line) {
  int status = 0;
  const std::string out = Testing::Capture(line + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

// The source tree, with the steps the guest runs after extracting it: what
// tar cannot carry (holes, extended attributes) is made by the kernel.
std::string MakeTar(const Testing::TempDir& dir) {
  const std::string src = dir.Join("src"), tar = dir.Join("tree.tar");
  std::string s = "set -e; rm -rf " + Quote(src) + "; mkdir -p " + Quote(src) + "; cd " + Quote(src) + "; ";
  s += "mkdir many deep share data links dev; ";
  s += "for f in $(seq 1 40); do echo \"entry $f\" > many/f$f; done; ";
  // Long names fill a leaf page with a few dozen entries: thousands of
  // them need internal pages.
  s += "for f in $(seq 1 2500); do : > deep/a-rather-long-file-name-that-takes-several-slots-$f; done; ";
  s += "head -c 4096 /dev/urandom > share/a; head -c 4096 /dev/urandom > share/b; ";
  s += "head -c 40960 /dev/urandom > data/ten; head -c 1500000 /dev/urandom > data/big; ";
  s += "for n in 100 127 128 200 255 256 300; do ln -s $(printf 'x%.0s' $(seq 1 $n)) links/sym$n; done; ";
  s += "echo shared > links/hard1; ln links/hard1 links/hard2; ln links/hard1 many/hard3; ";
  s += "mknod dev/char c 1 3; mknod dev/block b 7 0; mkfifo dev/fifo; ";
  // The guest's helper: "path name bytes" sets an extended attribute of
  // that many bytes, "path" binds a socket there.
  s += "printf '#include <stdlib.h>\\n#include <string.h>\\n#include <sys/socket.h>\\n#include <sys/un.h>\\n"
       "#include <sys/xattr.h>\\n"
       "int main(int c, char** v) { if (c == 2) { struct sockaddr_un a = {AF_UNIX}; strncpy(a.sun_path, v[1], 100);"
       " return bind(socket(AF_UNIX, SOCK_STREAM, 0), (struct sockaddr*)&a, sizeof a) != 0; }"
       " size_t n = strtoul(v[3], 0, 10); char* b = malloc(n); memset(b, 101, n);"
       " return c != 4 || setxattr(v[1], v[2], b, n, 0) != 0; }\\n' > ../setx.c; ";
  s += "gcc -static -O1 -o .setx ../setx.c; ";
  s += "printf '%s\\n' "
       "'dd if=/dev/urandom of=data/sparse bs=4096 seek=1000 count=2 2>/dev/null' "
       "'dd if=/dev/urandom of=data/sparse bs=4096 seek=3 count=1 conv=notrunc 2>/dev/null' "
       "'for i in $(seq 0 39); do dd if=/dev/urandom of=data/frag bs=4096 seek=$((i*2)) count=1 conv=notrunc "
       "2>/dev/null; done' "
       "'echo a > data/ea-inline; ./.setx data/ea-inline user.small 40' "
       "'echo b > data/ea-block; ./.setx data/ea-block user.big 3000' "
       "'echo c > data/ea-two; ./.setx data/ea-two user.bigger 6000' "
       "'./.setx many user.dir 2000' "
       "'./.setx dev/socket' "
       "'rm -f .setx' > .guest-run; ";
  s += "tar -cf " + Quote(tar) + " .\n";
  const std::string script = dir.Join("make-tree.sh");
  std::ofstream(script) << s;
  Shell("bash " + Quote(script));
  return tar;
}

const Testing::GuestFile* Find(const std::vector<Testing::GuestFile>& list, const std::string& path) {
  for (const auto& f : list)
    if (f.path == path) return &f;
  ADD_FAILURE() << "no " << path << " in the guest's listing";
  return nullptr;
}

void ExpectFsckClean(const std::string& image) {
  int status = 0;
  const std::string out = Testing::Capture("jfs_fsck -n " + Quote(image) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
}

// Where inode n lies in the image, through the processor's extent map.
unsigned long long InodeOffset(const resizer::JFSProcessor& p, unsigned long long n) {
  const auto it = p.ExtentsByInode().find(n & ~31ull);
  EXPECT_NE(it, p.ExtentsByInode().end()) << "inode " << n;
  return it == p.ExtentsByInode().end() ? 0 : it->second * p.BlockSize() + (n % 32) * 512;
}

// One damage at a time, each on a fresh copy of the filled volume: each is
// refused with its code, naming the object and what was found.
void ExpectEachDamageRefused(Testing::TempDir& dir, const std::string& image,
                             const std::vector<Testing::GuestFile>& listing, const resizer::JFSProcessor& processor) {
  const resizer::JFSProcessor* p = &processor;
  const JfsTest::Image source{image};
  auto inodeOf = [&](const std::string& path) {
    const Testing::GuestFile* f = Find(listing, path);
    return f == nullptr ? 0ull : f->inode;
  };
  auto inodeAt = [&](const std::string& path) { return InodeOffset(*p, inodeOf(path)); };
  const unsigned long long ea = inodeAt("data/ea-block");
  const unsigned long long many = inodeAt("many");
  const unsigned long long a = inodeAt("share/a"), b = inodeAt("share/b");
  const unsigned long long ten = inodeAt("data/ten");
  const unsigned long long root = InodeOffset(*p, 2);
  // A free inode in an allocated extent: the one after the last in use.
  unsigned long long last = 0;
  for (const auto& f : listing) last = std::max(last, f.inode);
  ASSERT_NE((last + 1) % 32, 0u) << "the last extent is full";

  struct Row {
    const char* what;
    std::function<void(const JfsTest::Image&)> patch;
    unsigned int code;
    std::string names;  // the damaged object and what was found, pieces split by '|'
  } rows[] = {
      {"a dmap free count off by one",
       [&](const JfsTest::Image& im) {
         std::vector<unsigned char> d = im.Block(16 + jfs::DmapPage(0));
         Put32(d, 4, Common::LoadLE32(d.data() + 4) + 1);
         im.PutBlock(16 + jfs::DmapPage(0), d);
       },
       0x70016,
       "block map page |blocks set and |free of"},
      {"two files sharing a block",
       [&](const JfsTest::Image& im) {
         std::vector<unsigned char> ib = im.Get(b, 512);
         const std::vector<unsigned char> ia = im.Get(a, 512);
         std::memcpy(ib.data() + 224 + 32 + 8, ia.data() + 224 + 32 + 8, 8);
         im.Put(b, ib);
       },
       0x70016,
       "block |already in use"},
      {"10 xtree blocks where the inode says 11",
       [&](const JfsTest::Image& im) {
         std::vector<unsigned char> i = im.Get(ten, 512);
         ASSERT_EQ(Common::LoadLE64(i.data() + 32), 10u);
         Put64(i, 32, 11);
         im.Put(ten, i);
       },
       0x70012,
       "inode " + std::to_string(inodeOf("data/ten")) + ": 10 blocks in its extents, 11 in the inode"},
      {"a two-page table extent",
       [&](const JfsTest::Image& im) {
         std::vector<unsigned char> i = im.Get(many, 512);
         ASSERT_GT(Common::LoadLE32(i.data() + 120), 14u);
         ASSERT_EQ(i[160 + 8], 1u);
         i[160 + 8] = 2;
         im.Put(many, i);
       },
       0x7000E,
       "directory table extent |: 2 blocks, more than a page"},
      {"a 2-block extended attribute",
       [&](const JfsTest::Image& im) {
         std::vector<unsigned char> i = im.Get(ea, 512);
         ASSERT_EQ(i[104] & 0x20, 0x20);
         ASSERT_EQ(i[104 + 8], 1u);
         i[104 + 8] = 2;
         im.Put(ea, i);
       },
       0x7001B,
       "inode " + std::to_string(inodeOf("data/ea-block")) + ": an extended attribute extent of 2 blocks"},
      {"an entry naming a free inode",
       [&](const JfsTest::Image& im) {
         std::vector<unsigned char> i = im.Get(root, 512);
         bool found = false;
         for (unsigned int slot = 1; slot < 9 && !found; ++slot) {
           unsigned char* e = i.data() + 224 + 32 * slot;
           if (e[5] == 5 && e[6] == 's' && e[8] == 'h' && Common::LoadLE32(e) == inodeOf("share")) {
             Put32(i, 224 + 32 * slot, last + 1);
             found = true;
           }
         }
         ASSERT_TRUE(found) << "no entry \"share\" in the root";
         im.Put(root, i);
       },
       0x70017,
       "inode " + std::to_string(last + 1) + ": named in a folder but not in use"},
      {"a name's continuation chain that loops",
       [&](const JfsTest::Image& im) {
         std::vector<unsigned char> i = im.Get(root, 512);
         unsigned char* dtree = i.data() + 224;
         const unsigned int head = dtree[24], free = dtree[19];
         ASSERT_TRUE(head >= 1 && head < 9 && free >= 1 && free < 9 && head != free);
         dtree[32 * head + 4] = static_cast<unsigned char>(free);
         dtree[32 * free] = static_cast<unsigned char>(head);
         im.Put(root, i);
       },
       0x7000E,
       "directory tree root: a name's slot chain loops"},
  };
  for (const Row& row : rows) {
    const std::string path = dir.Join("damaged.img");
    Shell("cp --sparse=always " + Quote(image) + " " + Quote(path));
    const JfsTest::Image damaged{path};
    row.patch(damaged);
    auto d = JfsTest::OpenDisk(path);
    auto q = JfsTest::Open(d.get());
    try {
      q->ReadControlStructures(0, nullptr);
      ADD_FAILURE() << row.what << ": no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), row.code) << row.what;
      const std::string text = ResizerTest::TextOf(e);
      std::stringstream pieces(row.names);
      for (std::string piece; std::getline(pieces, piece, '|');)
        EXPECT_NE(text.find(piece), std::string::npos) << row.what << ": " << text;
    }
  }
}

TEST(JfsGuest, FilledVolumeMatchesTheKernelEachDamageIsRefusedAndTheLogReplays) {
  Testing::TempDir dir;
  const std::string image = JfsTest::MakeImage(dir, "v.img", 64ull << 20, "-L filled");
  const auto listing = Testing::GuestVm::FillAndList("jfs", image, MakeTar(dir));
  ASSERT_FALSE(listing.empty());
  ExpectFsckClean(image);

  auto disk = JfsTest::OpenDisk(image);
  auto p = JfsTest::Open(disk.get());
  ASSERT_EQ(JfsTest::InternalTextOf([&] { p->ReadControlStructures(0, nullptr); }), "");
  const Testing::GuestCounts c = Testing::CountListing(listing);
  EXPECT_EQ(p->FileCount(), c.files);
  EXPECT_EQ(p->FileBytes(), c.bytes);
  EXPECT_EQ(p->LinkSum(), c.links);
  EXPECT_EQ(p->DirectoryCount(), c.directories);
  EXPECT_EQ(p->Symlinks(), c.symlinks);
  EXPECT_EQ(p->Fifos(), c.fifos);
  EXPECT_EQ(p->CharDevices(), c.chars);
  EXPECT_EQ(p->BlockDevices(), c.blocks);
  EXPECT_EQ(p->Sockets(), c.sockets);
  EXPECT_EQ(c.sockets, 1u) << "the guest made its socket";
  EXPECT_GT(p->XtreeInternalPages(), 0u) << "the fragmented file's tree has internal pages";
  EXPECT_GT(p->DirectoryPages(), 2u);
  // The inode counts are the fileset inode map's.
  const std::vector<unsigned char> control = Testing::ReadFile(image, p->MapPages()[0] * 4096, 16);
  EXPECT_EQ(p->InodeCount(), Common::LoadLE32(control.data() + 8));
  EXPECT_EQ(p->FreeInodeCount(), Common::LoadLE32(control.data() + 12));
  EXPECT_EQ(p->InodeCount() - p->FreeInodeCount(), c.files + c.directories + c.symlinks + c.fifos + c.chars +
                                                       c.blocks + c.sockets + 3)
      << "every file, and the reserved inodes 0, 1 and 3";

  resizer::Bitmap used;
  p->GetBitmap(used);
  const resizer::Bitmap theirs = JfsTest::DisplayedDmaps(image, p->BlockCount());
  for (unsigned long long b = 0; b < p->BlockCount(); ++b) ASSERT_EQ(used.Get(b), theirs.Get(b)) << "block " << b;
  for (unsigned long long b = p->FsckAddress(); b < p->LogAddress(); ++b) ASSERT_FALSE(used.Get(b));
  for (unsigned long long b = p->LogAddress(); b < used.Count(); ++b) ASSERT_TRUE(used.Get(b));

  // The guest lists this copy in the boot that lists the replayed one
  // below.
  const std::string copy = Testing::CopyUsedBlocks(dir, image, used, p->BlockSize());
  ExpectFsckClean(copy);

  ASSERT_NO_FATAL_FAILURE(ExpectEachDamageRefused(dir, image, listing, *p));

  // Stopped while mounted, with committed transactions in its log: a new
  // tree, every file and directory fsynced, listed by the kernel just
  // before the stop. That listing is the reference of the replays: the
  // kernel never replays a JFS log, and jfs_fsck's replay fails on this
  // kernel's records.
  const std::string crashed = dir.Join("crashed.img");
  Shell("cp --sparse=always " + Quote(image) + " " + Quote(crashed));
  const std::string late = dir.Join("late"), lateTar = dir.Join("late.tar");
  Shell("set -e; mkdir -p " + Quote(late + "/late/sub") + "; cd " + Quote(late) +
        "; head -c 20000 /dev/urandom > late1; head -c 5000 /dev/urandom > late2; for i in $(seq 1 200); do echo $i "
        "> late/n$i; done; for i in $(seq 1 30); do mkdir late/sub/d$i; done; tar -cf " + Quote(lateTar) + " .");
  const auto stopped = Testing::GuestVm::CrashAndList("jfs", crashed, lateTar);
  ASSERT_FALSE(stopped.empty());
  const std::string crashedSum = Shell("sha256sum < " + Quote(crashed));

  // Read through a virtual replay: nothing is written.
  auto crashedDisk = JfsTest::OpenDisk(crashed);
  auto mounted = JfsTest::Open(crashedDisk.get());
  EXPECT_NE(mounted->State() & 1, 0u);
  ASSERT_EQ(JfsTest::InternalTextOf([&] { mounted->ReadControlStructures(0, nullptr); }), "");
  EXPECT_FALSE(mounted->Overlay().empty());
  EXPECT_EQ(mounted->GetSectorsWritten(), 0u);
  EXPECT_EQ(Shell("sha256sum < " + Quote(crashed)), crashedSum);
  // The read side counts what the kernel listed before the stop.
  const Testing::GuestCounts s = Testing::CountListing(stopped);
  EXPECT_EQ(mounted->FileCount(), s.files);
  EXPECT_EQ(mounted->FileBytes(), s.bytes);
  EXPECT_EQ(mounted->LinkSum(), s.links);
  EXPECT_EQ(mounted->DirectoryCount(), s.directories);
  EXPECT_EQ(mounted->Symlinks(), s.symlinks);

  // Replayed for real on a copy: clean for jfs_fsck and jfs_tune, the log
  // replayed up to the end both replays found. (jfs_fsck -a is no
  // reference: its log replay stops at this kernel's first inode record,
  // "doAfter: updatePage failed", and it then repairs by releasing
  // directories.)
  const std::string fixed = dir.Join("fixed.img");
  Shell("cp --sparse=always " + Quote(crashed) + " " + Quote(fixed));
  {
    auto d = JfsTest::OpenDisk(fixed);
    auto r = JfsTest::Open(d.get());
    FormatParameters format;
    ASSERT_EQ(JfsTest::InternalTextOf([&] { r->FixAfterRestore(format); }), "");
    EXPECT_EQ(r->ReplayedLogEnd(), mounted->ReplayedLogEnd());
  }
  ExpectFsckClean(fixed);
  EXPECT_EQ(JfsTest::Tune(fixed)["JFS state"], "clean");
  auto fixedDisk = JfsTest::OpenDisk(fixed);
  auto q = JfsTest::Open(fixedDisk.get());
  const std::vector<unsigned char> logSuper = Testing::ReadFile(fixed, (q->LogAddress() + 1) * 4096, 64);
  EXPECT_EQ(Common::LoadLE32(logSuper.data() + 28), 1u) << "replayed";
  EXPECT_EQ(Common::LoadLE32(logSuper.data() + 32), mounted->ReplayedLogEnd());

  // The virtual replay saw what the real one made: counts, used blocks,
  // and every page but the maps and superblocks the real one rebuilt.
  ASSERT_EQ(JfsTest::InternalTextOf([&] { q->ReadControlStructures(0, nullptr); }), "");
  EXPECT_EQ(mounted->FileCount(), q->FileCount());
  EXPECT_EQ(mounted->DirectoryCount(), q->DirectoryCount());
  EXPECT_EQ(mounted->InodeCount(), q->InodeCount());
  EXPECT_EQ(mounted->FreeInodeCount(), q->FreeInodeCount());
  EXPECT_EQ(mounted->FreeBlockCount(), q->FreeBlockCount());
  EXPECT_EQ(mounted->DataBlocks(), q->DataBlocks());
  EXPECT_EQ(mounted->DirectoryPages(), q->DirectoryPages());
  EXPECT_EQ(q->DirectoryCount(), c.directories + 32) << "late, late/sub and its 30 directories";
  resizer::Bitmap virtualUsed, realUsed;
  mounted->GetBitmap(virtualUsed);
  q->GetBitmap(realUsed);
  for (unsigned long long blk = 0; blk < q->BlockCount(); ++blk)
    ASSERT_EQ(virtualUsed.Get(blk), realUsed.Get(blk)) << "block " << blk;
  std::set<unsigned long long> rebuilt(q->MapPages().begin(), q->MapPages().end());
  rebuilt.insert({0x8000 / 4096, 0xF000 / 4096});
  for (unsigned long long blk = 16; blk < q->FirstAfterMetadata() - 6; ++blk) rebuilt.insert(blk);
  resizer::AlignedBuffer page;
  page.Allocate(4096, 4096);
  unsigned long long compared = 0;
  for (unsigned long long blk = 0; blk < q->BlockCount(); ++blk) {
    if (rebuilt.count(blk) != 0) continue;
    mounted->ReadExtent(blk, 1, page.Data());
    const std::vector<unsigned char> replayed = Testing::ReadFile(fixed, blk * 4096, 4096);
    if (std::memcmp(page.Data(), replayed.data(), 4096) != 0) {
      // Where they differ, for the one who reads the failure.
      std::string where;
      for (unsigned int k = 0, shown = 0; k < 4096 && shown < 16; ++k)
        if (page.Data()[k] != replayed[k]) {
          where += " " + std::to_string(k) + ":" + std::to_string(page.Data()[k]) + "/" + std::to_string(replayed[k]);
          ++shown;
        }
      FAIL() << "block " << blk << " differs (offset:virtual/real)" << where;
    }
    ++compared;
  }
  EXPECT_GT(compared, q->BlockCount() / 2);

  const auto listed = Testing::GuestVm::ListEach("jfs", {copy, fixed});
  EXPECT_EQ(Testing::ComparableListing(listed[0], true), Testing::ComparableListing(listing, true))
      << "the copy of the used blocks";
  // The kernel lists the replayed copy as it listed the volume before the
  // stop: every path, kind, link count, size and content digest.
  const auto after = Testing::ComparableListing(listed[1], true);
  const auto expected = Testing::ComparableListing(stopped, true);
  std::vector<std::string> onlyAfter, onlyBefore;
  std::set_difference(after.begin(), after.end(), expected.begin(), expected.end(), std::back_inserter(onlyAfter));
  std::set_difference(expected.begin(), expected.end(), after.begin(), after.end(), std::back_inserter(onlyBefore));
  EXPECT_TRUE(onlyAfter.empty() && onlyBefore.empty())
      << "only after the replay: " << ::testing::PrintToString(onlyAfter)
      << "\nonly before the stop: " << ::testing::PrintToString(onlyBefore);
  std::set<std::string> paths;
  for (const auto& f : stopped) paths.insert(f.path);
  for (const auto& f : listing) EXPECT_EQ(paths.count(f.path), 1u) << f.path << " from before the new tree";
  for (int i = 1; i <= 200; ++i) EXPECT_EQ(paths.count("late/n" + std::to_string(i)), 1u) << i;
  for (int i = 1; i <= 30; ++i) EXPECT_EQ(paths.count("late/sub/d" + std::to_string(i)), 1u) << i;
  for (const char* name : {"late1", "late2"}) {
    const Testing::GuestFile* f = Find(stopped, name);
    if (f != nullptr) {
      EXPECT_EQ(f->sha256, Shell("sha256sum < " + Quote(late + "/" + name)).substr(0, 64)) << name;
    }
  }
}

}  // namespace
