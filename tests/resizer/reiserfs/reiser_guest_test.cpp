// ReiserFS volumes written by the real kernel in a guest: filled from a
// tar, and crash-stopped with committed transactions left in the journal.
// The kernel's own replay and file listing are the oracles, with
// reiserfsck for the copies made from the processor's bitmap.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "resizer/block_remap.h"
#include "testing/guest_listing.h"
#include "testing/guest_vm.h"
#include "tests/resizer/reiserfs/reiser_fixture.h"

namespace reiser_guest_test {

using ReiserTest::Quote;

// A source tree with every kind of file the processor counts, enough small
// files for an internal node, and files large enough for indirect items.
std::string MakeTar(const Testing::TempDir& dir, const std::string& name, unsigned int seed) {
  const std::string src = dir.Join(name + ".src"), tar = dir.Join(name + ".tar");
  const std::string s = std::to_string(seed);
  std::string script = "set -e; rm -rf " + Quote(src) + "; mkdir -p " + Quote(src) + "; cd " + Quote(src) + "; ";
  script += "for d in 0 1 2 3 4 5 6 7; do mkdir -p d" + s + "_$d/inner; for f in $(seq 1 40); do "
            "echo \"$d $f " + s + "\" > d" + s + "_$d/f$f; done; done; ";
  script += "head -c 300000 /dev/urandom > big" + s + "; head -c 1500000 /dev/urandom > d" + s + "_1/inner/huge; ";
  script += "echo shared > linked" + s + "; ln linked" + s + " d" + s + "_2/second; ln linked" + s + " d" + s +
            "_3/third; ";
  script += "ln -s big" + s + " symlink" + s + "; mkfifo fifo" + s + "; mknod char" + s + " c 1 3; mknod block" + s +
            " b 7 0; : > empty" + s + "; ";
  script += "tar -cf " + Quote(tar) + " .";
  int status = 0;
  const std::string out = Testing::Capture("bash -c " + Quote(script) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  return tar;
}

// A few files in one new directory: written in well under the kernel's
// commit interval, so they reach the journal as one transaction that the
// kernel has had no reason to flush home before the stop.
std::string MakeSmallTar(const Testing::TempDir& dir, const std::string& name) {
  const std::string src = dir.Join(name + ".src"), tar = dir.Join(name + ".tar");
  const std::string script = "set -e; rm -rf " + Quote(src) + "; mkdir -p " + Quote(src) + "/late; cd " + Quote(src) +
                             "; for f in 1 2 3 4 5 6; do echo late $f > late/n$f; done; "
                             "head -c 100000 /dev/urandom > late/data; ln late/n1 late/n1-again; tar -cf " +
                             Quote(tar) + " .";
  int status = 0;
  const std::string out = Testing::Capture("bash -c " + Quote(script) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  return tar;
}

std::string CopyFile(const Testing::TempDir& dir, const std::string& from, const std::string& name) {
  const std::string to = dir.Join(name);
  int status = 0;
  Testing::Capture("cp --sparse=always " + Quote(from) + " " + Quote(to), &status);
  EXPECT_EQ(status, 0);
  return to;
}

void ExpectCountsOf(resizer::ReiserFSProcessor& p, const std::vector<Testing::GuestFile>& list) {
  const Testing::GuestCounts c = Testing::CountListing(list);
  EXPECT_EQ(p.FileCount(), c.files);
  EXPECT_EQ(p.FileBytes(), c.bytes);
  EXPECT_EQ(p.HardLinks(), c.links - c.files);
  // The kernel keeps its extended attributes under a directory of its own,
  // ".reiserfs_priv", made at the first mount and hidden from listings.
  EXPECT_EQ(p.DirectoryCount(), c.directories + 1);
  EXPECT_EQ(p.Symlinks(), c.symlinks);
  EXPECT_EQ(p.Fifos(), c.fifos);
  EXPECT_EQ(p.CharDevices(), c.chars);
  EXPECT_EQ(p.BlockDevices(), c.blocks);
  EXPECT_EQ(p.Sockets(), c.sockets);
}

void ExpectReiserfsckClean(const std::string& image) {
  int status = 0;
  const std::string out = Testing::Capture("reiserfsck --check --yes -q " + Quote(image) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
}

TEST(ReiserGuest, FilledVolumeCountsAndItsCopyMatchTheKernel) {
  Testing::TempDir dir;
  const std::string image = ReiserTest::MakeImage(dir, "v.img", 64, "-b 4096 -l filled");
  const auto listing = Testing::GuestVm::FillAndList("reiserfs", image, MakeTar(dir, "first", 1));
  ASSERT_FALSE(listing.empty());

  auto disk = ReiserTest::OpenDisk(image);
  auto p = ReiserTest::Open(disk.get());
  p->ReadControlStructures(0, nullptr);
  ExpectCountsOf(*p, listing);
  std::unique_ptr<JournalReplayDisk> replay(p->VirtualJournalReplay());
  EXPECT_EQ(replay, nullptr) << "an unmounted volume has nothing to replay";

  resizer::Bitmap used;
  p->GetBitmap(used);
  const resizer::Bitmap theirs = ReiserTest::DumpBitmap(image, p->BlockCount());
  for (unsigned long long b = 0; b < used.Count(); ++b) ASSERT_EQ(used.Get(b), theirs.Get(b)) << "block " << b;

  const std::string copy = Testing::CopyUsedBlocks(dir, image, used, p->BlockSize(), disk.get());
  ExpectReiserfsckClean(copy);
  EXPECT_EQ(Testing::ComparableListing(Testing::GuestVm::List("reiserfs", copy), false),
            Testing::ComparableListing(listing, false));
}

TEST(ReiserGuest, CrashStoppedJournalIsReplayedAsTheKernelReplaysIt) {
  Testing::TempDir dir;
  const std::string image = ReiserTest::MakeImage(dir, "v.img", 64, "-b 4096");
  ASSERT_TRUE(Testing::GuestVm::FillThenCrash("reiserfs", image, MakeTar(dir, "first", 1), MakeSmallTar(dir, "second")));
  const std::string kernel = CopyFile(dir, image, "kernel.img");

  auto disk = ReiserTest::OpenDisk(image);
  auto p = ReiserTest::Open(disk.get());
  resizer::NumberArray journaled;
  p->GetJournaledBlocks(journaled);
  ASSERT_GT(journaled.Count(), 0u) << "the guest left no committed transaction";
  std::unique_ptr<JournalReplayDisk> replay(p->VirtualJournalReplay());
  ASSERT_NE(replay, nullptr);

  // The check and the bitmap see the replayed volume; a copy of the
  // bitmap's blocks through the replay is the volume the kernel sees.
  p->ReadControlStructures(0, nullptr);
  resizer::Bitmap used;
  p->GetBitmap(used);
  const std::string copy = Testing::CopyUsedBlocks(dir, image, used, p->BlockSize(), replay.get());
  ExpectReiserfsckClean(copy);

  // One boot lists both: the read-only mount of the kernel's copy replays
  // the journal as a plain mount does, and the kernel's view after its
  // replay is that listing.
  const auto listed = Testing::GuestVm::ListEach("reiserfs", {kernel, copy});
  ASSERT_EQ(listed.size(), 2u);
  const auto& listing = listed[0];
  ASSERT_FALSE(listing.empty());

  // Every block outside the journal reads through the replay as the kernel
  // left it after its own replay, and the blocks that the replay changed
  // are exactly the ones listed.
  const unsigned int bs = p->BlockSize(), spb = bs / 512;
  const unsigned long long journalFirst = p->SuperblockBlock() + 2, journalEnd = journalFirst + p->JournalSize() + 1;
  std::set<unsigned long long> listedBlocks, differing;
  for (unsigned long long i = 0; i < journaled.Count(); ++i) listedBlocks.insert(journaled.Get(i));
  std::vector<unsigned char> mine(bs);
  for (unsigned long long b = 0; b < p->BlockCount(); ++b) {
    if (b >= journalFirst && b < journalEnd) continue;
    ASSERT_TRUE(replay->IoOp(Fdisk::DiskOpRead, b * spb, mine.data(), spb).IsSuccess());
    const std::vector<unsigned char> kernels = Testing::ReadFile(kernel, static_cast<std::size_t>(b * bs), bs);
    EXPECT_EQ(mine, kernels) << "block " << b;
    if (Testing::ReadFile(image, static_cast<std::size_t>(b * bs), bs) != kernels) differing.insert(b);
  }
  EXPECT_EQ(listedBlocks, differing);

  ExpectCountsOf(*p, listing);
  EXPECT_EQ(Testing::ComparableListing(listed[1], false), Testing::ComparableListing(listing, false));
}

}  // namespace
