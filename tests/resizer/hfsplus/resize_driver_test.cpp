// The resize driver over sgdisk layouts on a disk image: the target
// processor's Resize with the source processor, the target's geometry from
// CalculateParameters. After each, the target partition is a sound volume
// for our strict read, grub, 7-Zip and file, every file equals the source
// tree, and the first 1,024 bytes are the source's.

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/resizer/hfsplus/format_fixture.h"
#include "tests/resizer/hfsplus/hfsplus_fixture.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/hfsplus/layout_walk.h"

namespace resize_driver_test {

using HfsStack::Layout;
using HfsStack::PartitionOf;
using HfsStack::SourceDiskLine;
using HfsStack::TargetPartitionLine;
using Testing::Quote;

// The fixture tree on a normalised volume of 2,048-byte blocks; with
// `journaled`, journal files and a built journal with pending
// transactions.
std::string MakeVolume(const Testing::TempDir& dir, const std::string& name, bool journaled,
                       const std::string& src) {
  if (journaled) {
    EXPECT_EQ(Testing::RunShell("cd " + Quote(src) +
                                " && head -c 8388608 /dev/zero > .journal && head -c 2048 /dev/zero > .journal_info_block"),
              0);
  }
  const std::string image = HfsTest::Normalise(dir, HfsTest::MakeIso(dir, src, 2048, name), name + ".img", "--free 6000");
  if (journaled) {
    const std::string line =
        "python3 " + Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR "/journal.py")) + " " + Quote(image) + " 2>&1";
    int status = 0;
    const std::string out = Testing::Capture(line, &status);
    EXPECT_EQ(status, 0) << line << "\n" << out;
    EXPECT_EQ(Testing::RunShell("cd " + Quote(src) + " && rm -f .journal .journal_info_block"), 0);
  }
  return image;
}

// The partition [first, first + count) cut out of the disk image.
std::string Cut(const Testing::TempDir& dir, const std::string& disk, unsigned long long first, unsigned long long count) {
  const std::string out = dir.Join("part.img");
  EXPECT_EQ(Testing::RunShell("rm -f " + Quote(out) + " && dd if=" + Quote(disk) + " of=" + Quote(out) +
                              " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(first * 512) +
                              " count=" + std::to_string(count * 512) + " status=none conv=sparse"),
            0);
  return out;
}

// 7-Zip's extraction of the volume equals the source tree.
void ExpectTreeEquals(const Testing::TempDir& dir, const std::string& part, const std::string& src) {
  const std::string out = dir.Join("x");
  int status = 0;
  const std::string text =
      Testing::Capture("rm -rf " + Quote(out) + " && 7zz x -y -o" + Quote(out) + " " + Quote(part) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << "7zz (7zip):\n" << text;
  // 7-Zip puts the tree under the volume's name; the volume keeps names
  // decomposed, so both sides are compared in one normal form. The journal
  // files are the volume's own, rewritten for the target.
  const std::string script =
      "import hashlib,os,sys,unicodedata\n"
      "def tree(root):\n"
      "  out={}\n"
      "  for d,_,fs in os.walk(root):\n"
      "    for f in fs:\n"
      "      if d==root and f in ('.journal','.journal_info_block'): continue\n"
      "      p=os.path.join(d,f)\n"
      "      out[unicodedata.normalize('NFC',os.path.relpath(p,root))]=hashlib.sha256(open(p,'rb').read()).hexdigest()\n"
      "  return out\n"
      "a,b=tree(sys.argv[1]),tree(sys.argv[2])\n"
      "bad=sorted(k for k in set(a)|set(b) if a.get(k)!=b.get(k))\n"
      "print(len(a),'files;',len(bad),'differ:',bad[:10])\n"
      "sys.exit(1 if bad or not a else 0)\n";
  const std::string diff = Testing::Capture("python3 -c " + Quote(script) + " " + Quote(src) + " " +
                                                Quote(out + "/HFSVOL") + " 2>&1",
                                            &status);
  EXPECT_EQ(status, 0) << diff.substr(0, 2000);
  Testing::RunShell("rm -rf " + Quote(out));
}

void ResizeOverLayouts(const std::string& volume, const std::string& src, bool journaled,
                       const std::vector<Layout>& layouts) {
  resizer::NewHandler scope;
  Testing::TempDir dir;
  const unsigned long long volumeSectors = std::filesystem::file_size(volume) / 512;
  const unsigned long long start = 8192;
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.what);
    const std::string image = dir.Join("disk.img");
    const unsigned long long diskSectors = start + 2 * volumeSectors + 16384;
    // A marker in the boot area that the target must keep.
    ASSERT_EQ(Testing::RunShell(SourceDiskLine(image, volume, start, volumeSectors, diskSectors) +
                                " && printf 'BOOT-MARKER' | dd of=" + Quote(image) + " bs=1 seek=" +
                                std::to_string(start * 512 + 700) + " conv=notrunc status=none"),
              0);
    const int n = l.disjoint ? 2 : 1;
    const std::string line = TargetPartitionLine(
        l, image, start, volumeSectors, static_cast<unsigned long long>(static_cast<long long>(volumeSectors) + l.growth));
    ASSERT_EQ(Testing::RunShell(line + " >/dev/null"), 0) << line;
    const auto [tFirst, tCount] = PartitionOf(image, n);
    unsigned long long targetBlocks = 0;
    {
      auto disk = Testing::FileDisk::Open(image);
      auto source = HfsTest::Open(disk.get(), start, volumeSectors);
      source->ReadControlStructures(0, nullptr);
      ASSERT_EQ(source->journalInfoFileId != 0, journaled);
      auto target = CopyOnlyTest::Place<resizer::HFSPlusProcessor>(disk.get(), tFirst, tCount);
      target->CalculateParameters(FormatParameters(), source.get());
      targetBlocks = target->GetBlockCount();
      ASSERT_EQ(HfsTest::CodeOf([&] { target->Resize(source.get()); }), 0u);
      // The source processor now holds the target's used blocks.
      ASSERT_EQ(source->usedBlocks.Count(), targetBlocks);
    }
    const std::string part = Cut(dir, image, tFirst, tCount);
    {
      auto disk = Testing::FileDisk::Open(part);
      auto check = HfsTest::Open(disk.get());
      ASSERT_EQ(HfsTest::CodeOf([&] { check->ReadControlStructures(0, nullptr); }), 0u) << "strict read";
      EXPECT_EQ(check->GetBlockCount(), targetBlocks);
      EXPECT_EQ(check->journalInfoFileId != 0, journaled);
    }
    const std::string file = Testing::Capture("file -s " + Quote(part));
    EXPECT_NE(file.find("blocks: " + std::to_string(targetBlocks)), std::string::npos) << "file:\n" << file;
    const std::string grub = Testing::Capture("grub-fstest " + Quote(part) + " -- ls / 2>&1");
    EXPECT_NE(grub.find("top.txt"), std::string::npos) << "grub-fstest (grub-common):\n" << grub;
    EXPECT_EQ(Testing::Capture("grub-fstest " + Quote(part) + " cat /top.txt 2>&1"), "top\n");
    EXPECT_EQ(Testing::Capture("dd if=" + Quote(part) + " bs=1 skip=700 count=11 status=none"), "BOOT-MARKER");
    // 7-Zip takes a volume with bytes in its boot area for something else.
    ASSERT_EQ(Testing::RunShell("dd if=/dev/zero of=" + Quote(part) + " bs=1 seek=700 count=11 conv=notrunc status=none"), 0);
    ExpectTreeEquals(dir, part, src);
    Testing::RunShell("rm -f " + Quote(part) + " " + Quote(image));
  }
}

const std::vector<Layout> kLayouts = {{"grow in place", 0, 4096, false},
                                      {"shrink in place", 0, -4096, false},
                                      {"move up 8 sectors", 8, 0, false},
                                      {"move down 8 sectors", -8, 0, false},
                                      {"move up by 1 MiB and shrink", 2048, -2048, false},
                                      {"move down by 1 MiB and grow", -2048, 2048, false},
                                      {"a disjoint partition", 0, 0, true}};

TEST(HfsResizeDriver, AVolumeWithoutJournalOverTheLayouts) {
  Testing::TempDir dir;
  const std::string src = HfsTest::MakeSource(dir, "plain-src");
  ResizeOverLayouts(MakeVolume(dir, "plain", false, src), src, false, kLayouts);
}

TEST(HfsResizeDriver, AJournaledVolumeWithPendingTransactionsOverTheLayouts) {
  Testing::TempDir dir;
  const std::string src = HfsTest::MakeSource(dir, "journal-src");
  ResizeOverLayouts(MakeVolume(dir, "journal", true, src), src, true, kLayouts);
}

// Onto another disk through the imaging core's resize road: 1.5 and eight
// times the source, the same size, and just above its minimal size. At its
// minimal size a journaled source's target has room for the journal's one
// run only in the special-files area, where the source's user data lay
// when the catalog walk meets the journal's records.
enum class Sizes { kAll, kAllAndMinimal, kMinimal };
void CopyOntoAnotherDisk(bool journaled, Sizes which) {
  EnableHFSPLUS();
  resizer::NewHandler scope;
  Testing::TempDir dir;
  const std::string src = HfsTest::MakeSource(dir, "road-src");
  const std::string volume = MakeVolume(dir, "road", journaled, src);
  const unsigned long long sectors = std::filesystem::file_size(volume) / 512;
  unsigned long long minimal = 0;
  {
    auto disk = Testing::FileDisk::Open(volume);
    auto p = HfsTest::Open(disk.get());
    p->ReadControlStructures(0, nullptr);
    minimal = p->MinimalCloneSectors();
  }
  ASSERT_GT(minimal, 0u);
  ASSERT_LT(minimal, sectors);
  std::vector<unsigned long long> sizes;
  if (which != Sizes::kMinimal) sizes = {sectors * 3 / 2, sectors * 8, sectors};
  if (which != Sizes::kAll) sizes.push_back(minimal + 64);
  for (const unsigned long long size : sizes) {
    SCOPED_TRACE(std::to_string(size) + " of " + std::to_string(sectors) + ", minimal " + std::to_string(minimal));
    const std::string target = dir.Join("target.img");
    ASSERT_EQ(Testing::RunShell("rm -f " + Quote(target) + " && truncate -s " + std::to_string(size * 512) + " " +
                                Quote(target)),
              0);
    {
      auto from = Testing::FileDisk::Open(volume);
      auto to = Testing::FileDisk::Open(target);
      PartitionParameters dst;
      const Common::Error error = CopyOnlyTest::CopyThroughEntry(from.get(), to.get(), 7, dst);
      ASSERT_FALSE(error.Failed()) << std::hex << error.GetCode() << " " << ResizerTest::TextOf(error);
      EXPECT_EQ(static_cast<int>(dst.FSType), 7);
    }
    {
      auto disk = Testing::FileDisk::Open(target);
      auto check = HfsTest::Open(disk.get());
      ASSERT_EQ(HfsTest::CodeOf([&] { check->ReadControlStructures(0, nullptr); }), 0u) << "strict read";
      EXPECT_EQ(check->GetBlockCount(), size * 512 / check->BlockSize());
      EXPECT_EQ(check->journalInfoFileId != 0, journaled);
      resizer::Bitmap used;
      check->GetBitmap(used);
      EXPECT_EQ(HfsTest::FirstDifference(used, HfsTest::PartcloneUsed(target, check->GetBlockCount(), check->BlockSize())),
                ~0ull)
          << "partclone's used blocks";
      const std::string file = Testing::Capture("file -s " + Quote(target));
      EXPECT_NE(file.find("blocks: " + std::to_string(check->GetBlockCount())), std::string::npos) << "file:\n" << file;
    }
    EXPECT_EQ(Testing::Capture("grub-fstest " + Quote(target) + " cat /top.txt 2>&1"), "top\n");
    ExpectTreeEquals(dir, target, src);
  }
}

TEST(HfsResizeDriver, AJournaledVolumeOntoAnotherDiskThroughTheResizeRoad) { CopyOntoAnotherDisk(true, Sizes::kAll); }

TEST(HfsResizeDriver, AVolumeWithoutJournalOntoAnotherDiskDownToItsMinimalSize) { CopyOntoAnotherDisk(false, Sizes::kAllAndMinimal); }

TEST(HfsResizeDriver, AJournaledVolumeOntoAnotherDiskDownToItsMinimalSize) { CopyOntoAnotherDisk(true, Sizes::kMinimal); }

}  // namespace

namespace resize_driver_test {

// A volume whose used blocks pack below the smallest volume a resize makes:
// its minimal size is that smallest volume, from the fast and the full read
// alike, and a copy onto a disk of exactly that size succeeds.
TEST(HfsResizeDriver, TheMinimalSizeOfASmallVolumeIsTheSmallestVolumeAResizeMakes) {
  EnableHFSPLUS();
  resizer::NewHandler scope;
  Testing::TempDir dir;
  const std::string src = dir.Join("small-src");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(src) + " && echo top > " + Quote(src + "/top.txt")), 0);
  const std::string volume = HfsTest::Normalise(dir, HfsTest::MakeIso(dir, src, 2048, "small"), "small.img", "--free 600");
  unsigned long long minimal = 0;
  {
    auto disk = Testing::FileDisk::Open(volume);
    for (const unsigned int fast : {1u, 0u}) {
      auto p = HfsTest::Open(disk.get());
      p->ReadControlStructures(fast, nullptr);
      resizer::Bitmap used;
      p->GetBitmap(used);
      // The used blocks alone would pack far smaller.
      EXPECT_LT(resizer::CalculateMinimalCloneSize(used) * p->GetBlockSectors(), 512u);
      EXPECT_EQ(p->MinimalCloneSectors(), 1024u) << (fast != 0 ? "fast read" : "full read");
      minimal = p->MinimalCloneSectors();
    }
  }
  const std::string target = dir.Join("target.img");
  ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(minimal * 512) + " " + Quote(target)), 0);
  {
    auto from = Testing::FileDisk::Open(volume);
    auto to = Testing::FileDisk::Open(target);
    PartitionParameters dst;
    const Common::Error error = CopyOnlyTest::CopyThroughEntry(from.get(), to.get(), 7, dst);
    ASSERT_FALSE(error.Failed()) << std::hex << error.GetCode() << " " << ResizerTest::TextOf(error);
  }
  auto disk = Testing::FileDisk::Open(target);
  auto check = HfsTest::Open(disk.get());
  ASSERT_EQ(HfsTest::CodeOf([&] { check->ReadControlStructures(0, nullptr); }), 0u) << "strict read";
  EXPECT_EQ(Testing::Capture("grub-fstest " + Quote(target) + " cat /top.txt 2>&1"), "top\n");
}

}  // namespace

namespace resize_driver_test {

// A journaled volume whose journal files' catalog records are not marked as
// the journal's (their type changed): the resize is refused before any
// write, where it would otherwise keep the old journal as a user file
// beside the target's new one.
TEST(HfsResizeDriver, AJournaledVolumeWhoseJournalFilesAreNotFoundIsNotResized) {
  resizer::NewHandler scope;
  Testing::TempDir dir;
  const std::string src = HfsTest::MakeSource(dir, "unmarked-src");
  const std::string volume = MakeVolume(dir, "unmarked", true, src);
  ASSERT_EQ(Testing::RunShell("python3 -c \"import sys; p=sys.argv[1]; d=open(p,'rb').read(); n=d.count(b'jrnlhfs+'); "
                              "assert n >= 2, n; open(p,'wb').write(d.replace(b'jrnlhfs+', b'datahfs+'))\" " +
                              Quote(volume)),
            0);
  const unsigned long long sectors = std::filesystem::file_size(volume) / 512;
  const std::string target = dir.Join("target.img");
  ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(sectors * 3 / 2 * 512) + " " + Quote(target)), 0);
  auto from = Testing::FileDisk::Open(volume);
  auto to = Testing::FileDisk::Open(target);
  auto source = HfsTest::Open(from.get());
  ASSERT_EQ(HfsTest::CodeOf([&] { source->ReadControlStructures(0, nullptr); }), 0u);
  ASSERT_NE(source->journalInfoBlock, 0u);
  ASSERT_EQ(source->journalBufferFileId, 0u);
  auto p = CopyOnlyTest::Place<resizer::HFSPlusProcessor>(to.get());
  p->CalculateParameters(FormatParameters(), source.get());
  EXPECT_EQ(HfsTest::CodeOf([&] { p->Resize(source.get()); }), resizer::ResizeImpossible::kCode);
  EXPECT_EQ(Testing::RunShell("python3 -c \"import sys; sys.exit(any(open(sys.argv[1], 'rb').read()))\" " + Quote(target)), 0)
      << "nothing written";
}

}  // namespace

namespace resize_driver_test {

// Catalogs whose leaf chain the resize cannot follow while the tree's index
// still reaches every leaf, so the check passes: a chain that ends before
// its last leaf (the first leaf's forward link cleared), and a header that
// names no first leaf (its first leaf 0, as an empty tree has it). The
// resize's walk along the chain would leave the forks of the leaves it
// misses where they are; the resize is refused, naming the node at fault.
TEST(HfsResizeDriver, ACatalogLeafChainTheResizeCannotFollowStopsIt) {
  resizer::NewHandler scope;
  Testing::TempDir dir;
  const std::string src = dir.Join("chain-src");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(src) + " && cd " + Quote(src) +
                              " && for i in $(seq 1 400); do echo $i > file-with-a-long-name-$i; done"),
            0);
  const std::string made = HfsTest::Normalise(dir, HfsTest::MakeIso(dir, src, 2048, "chain"), "chain.img", "--free 2000");
  // The catalog's header node: its first and last leaf; `damage` runs with
  // d, cat (the catalog's byte), first and ns (the node size) defined.
  const auto refusal = [&](const std::string& name, const std::string& damage, bool atFirstLeaf) {
    SCOPED_TRACE(name);
    const std::string volume = dir.Join(name + ".img");
    std::filesystem::copy_file(made, volume, std::filesystem::copy_options::overwrite_existing);
    const std::string script =
        "import struct,sys\n"
        "p=sys.argv[1]; d=bytearray(open(p,'rb').read())\n"
        "h=d[1024:1536]; bs=struct.unpack('>I',h[40:44])[0]\n"
        "cat=struct.unpack('>I',h[272+16:272+20])[0]*bs\n"
        "first,last=struct.unpack('>II',d[cat+14+10:cat+14+18]); ns=struct.unpack('>H',d[cat+14+18:cat+14+20])[0]\n"
        "assert first!=last,(first,last)\n" +
        damage +
        "open(p,'wb').write(d)\n";
    // The node the refusal names: the leaf where the chain now ends, or the
    // header node.
    const unsigned int firstLeaf =
        Common::LoadBE32(Testing::ReadFile(volume, HfsTest::ForkStart(volume, 272) + 14 + 10, 4).data());
    ASSERT_EQ(Testing::RunShell("python3 -c " + Quote(script) + " " + Quote(volume)), 0);
    const std::string expected = "Node corrupted: catalog node " + std::to_string(atFirstLeaf ? firstLeaf : 0) +
                                 ": Catalog file is corrupted";
    const unsigned long long sectors = std::filesystem::file_size(volume) / 512;
    const std::string target = dir.Join(name + "-target.img");
    ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(sectors * 2 * 512) + " " + Quote(target)), 0);
    auto from = Testing::FileDisk::Open(volume);
    auto to = Testing::FileDisk::Open(target);
    auto source = HfsTest::Open(from.get());
    ASSERT_EQ(HfsTest::CodeOf([&] { source->ReadControlStructures(0, nullptr); }), 0u) << "the check passes";
    auto p = CopyOnlyTest::Place<resizer::HFSPlusProcessor>(to.get());
    p->CalculateParameters(FormatParameters(), source.get());
    try {
      p->Resize(source.get());
      ADD_FAILURE() << "the resize went through";
    } catch (const Common::Error& e) {
      EXPECT_EQ(ResizerTest::TextOf(e), expected);
    }
  };
  refusal("ends-early", "d[cat+first*ns:cat+first*ns+4]=b'\\0\\0\\0\\0'\n", true);
  refusal("no-first-leaf", "d[cat+14+10:cat+14+14]=b'\\0\\0\\0\\0'\n", false);
}

// A file record whose data fork has a second extent with a first block and
// no blocks: the check ends the extents there and passes; the resize, which
// rewrites every fork it moves, refuses it as damage of that record.
TEST(HfsResizeDriver, AStrayExtentStartInAFileRecordStopsTheResize) {
  resizer::NewHandler scope;
  Testing::TempDir dir;
  const std::string src = dir.Join("stray-src");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(src) + " && cd " + Quote(src) +
                              " && for i in $(seq 1 40); do echo $i > file-$i; done"),
            0);
  const std::string volume = HfsTest::Normalise(dir, HfsTest::MakeIso(dir, src, 2048, "stray"), "stray.img", "--free 2000");
  // The first file record of a catalog leaf with one extent: its second
  // extent's first block becomes 7; the node and the record are printed.
  const std::string script =
      "import struct,sys\n"
      "p=sys.argv[1]; d=bytearray(open(p,'rb').read())\n"
      "h=d[1024:1536]; bs=struct.unpack('>I',h[40:44])[0]\n"
      "cat=struct.unpack('>I',h[272+16:272+20])[0]*bs\n"
      "ns=struct.unpack('>H',d[cat+14+18:cat+14+20])[0]; total=struct.unpack('>I',d[cat+14+22:cat+14+26])[0]\n"
      "for n in range(1,total):\n"
      "  b=cat+n*ns\n"
      "  if d[b+8]!=0xFF: continue\n"
      "  for r in range(struct.unpack('>H',d[b+10:b+12])[0]):\n"
      "    o=b+struct.unpack('>H',d[b+ns-2-2*r:b+ns-2*r])[0]\n"
      "    k=struct.unpack('>H',d[o:o+2])[0]; rec=o+2+k\n"
      "    if struct.unpack('>H',d[rec:rec+2])[0]!=2: continue\n"
      "    e=rec+88+16\n"
      "    if struct.unpack('>I',d[e+4:e+8])[0]==0 or d[e+8:e+16]!=bytes(8): continue\n"
      "    d[e+8:e+12]=struct.pack('>I',7); open(p,'wb').write(d); print(n,r); sys.exit(0)\n"
      "sys.exit(1)\n";
  const std::string placed = Testing::Capture("python3 -c " + Quote(script) + " " + Quote(volume));
  unsigned int node = 0, record = 0;
  ASSERT_EQ(std::sscanf(placed.c_str(), "%u %u", &node, &record), 2) << placed;
  const unsigned long long catalog = HfsTest::ForkStart(volume, 272);
  const unsigned int nodeSize = Common::LoadBE16(Testing::ReadFile(volume, catalog + 14 + 18, 2).data());
  const std::string words = "Node corrupted: catalog node " + std::to_string(node) +
                            ": Catalog file is corrupted: an extent the fork cannot hold: record " +
                            std::to_string(record);
  const unsigned long long sectors = std::filesystem::file_size(volume) / 512;
  const std::string target = dir.Join("target.img");
  ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(sectors * 2 * 512) + " " + Quote(target)), 0);
  const std::string before = Testing::Capture("b2sum < " + Quote(volume));
  auto from = Testing::FileDisk::Open(volume);
  auto to = Testing::FileDisk::Open(target);
  auto source = HfsTest::Open(from.get());
  ASSERT_EQ(HfsTest::CodeOf([&] { source->ReadControlStructures(0, nullptr); }), 0u) << "the check passes";
  auto p = CopyOnlyTest::Place<resizer::HFSPlusProcessor>(to.get());
  p->CalculateParameters(FormatParameters(), source.get());
  try {
    p->Resize(source.get());
    ADD_FAILURE() << "the resize went through";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), resizer::CorruptNode::kCode);
    EXPECT_EQ(ResizerTest::TextOf(e), words);
    // The node's byte on the source volume, which still holds it when the
    // resize has given up (never the byte of the tree's working copy).
    EXPECT_EQ(e.GetNumber("offset"), catalog + static_cast<unsigned long long>(node) * nodeSize);
  }
  EXPECT_EQ(Testing::Capture("b2sum < " + Quote(volume)), before) << "the source is as it was";
}

}  // namespace

namespace resize_driver_test {

// A journaled volume keeps its journal through a resize, so no target
// smaller than the smallest journaled volume (8.5 MiB) takes it: the
// minimal size of our 9 MiB Format, whose used blocks pack below that, is
// that smallest volume and a copy onto a disk of exactly it succeeds; a
// copy onto 4 MiB, or one block short of the minimum, is refused as
// impossible with nothing written (it used to run out of room for the
// special files after the first writes).
TEST(HfsResizeDriver, AJournaledVolumeIsNeverResizedBelowTheSmallestJournaledVolume) {
  resizer::NewHandler scope;
  EnableHFSPLUS();
  Testing::TempDir dir;
  const std::string volume = dir.Join("nine.img");
  const HfsFormat::Formatted f = HfsFormat::FormatImage(volume, 9ull << 20, 512, false);
  ASSERT_EQ(f.error, "");
  ASSERT_TRUE(f.journaled);
  unsigned long long minimal = 0, blockSectors = 0;
  {
    auto disk = Testing::FileDisk::Open(volume);
    for (const unsigned int fast : {1u, 0u}) {
      auto p = HfsTest::Open(disk.get());
      p->ReadControlStructures(fast, nullptr);
      resizer::Bitmap used;
      p->GetBitmap(used);
      EXPECT_LT(resizer::CalculateMinimalCloneSize(used) * p->GetBlockSectors(), 0x880000u / 512)
          << "the used blocks alone pack smaller";
      EXPECT_EQ(p->MinimalCloneSectors(), 0x880000u / 512) << (fast != 0 ? "fast read" : "full read");
      minimal = p->MinimalCloneSectors();
      blockSectors = p->GetBlockSectors();
    }
  }
  struct Case {
    const char* what;
    unsigned long long sectors;
    bool refused;
  };
  const Case cases[] = {{"4 MiB", 8192, true},
                        {"one block short of the minimum", minimal - blockSectors, true},
                        {"the minimal size", minimal, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = dir.Join("target.img");
    ASSERT_EQ(Testing::RunShell("rm -f " + Quote(target) + " && truncate -s " + std::to_string(c.sectors * 512) + " " +
                                Quote(target)),
              0);
    Common::Error error;
    {
      auto from = Testing::FileDisk::Open(volume);
      auto to = Testing::FileDisk::Open(target);
      PartitionParameters dst;
      error = CopyOnlyTest::CopyThroughEntry(from.get(), to.get(), 7, dst);
    }
    if (c.refused) {
      EXPECT_EQ(error.GetCode(), resizer::ResizeImpossible::kCode) << ResizerTest::TextOf(error);
      EXPECT_EQ(Testing::RunShell("python3 -c \"import sys; sys.exit(any(open(sys.argv[1], 'rb').read()))\" " +
                                  Quote(target)),
                0)
          << "nothing written";
      continue;
    }
    ASSERT_FALSE(error.Failed()) << std::hex << error.GetCode() << " " << ResizerTest::TextOf(error);
    EXPECT_NE(HfsTest::HeaderWord(target, 4) & 0x2000, 0u) << "still journaled";
    auto disk = Testing::FileDisk::Open(target);
    auto check = HfsTest::Open(disk.get());
    EXPECT_EQ(HfsTest::CodeOf([&] { check->ReadControlStructures(0, nullptr); }), 0u) << "strict read";
  }
}

}  // namespace

namespace resize_driver_test {

// An HFSX volume past 10 GiB has a metadata zone at its start, and the
// first free block lies inside it. A copy onto a larger disk keeps the next
// allocation past the zone a new volume of the target's size has (the zone
// follows the volume's size), on a free block.
TEST(HfsResizeDriver, AnHfsxCopyKeepsItsNextAllocationPastTheTargetsMetadataZone) {
  resizer::NewHandler scope;
  EnableHFSX();
  Testing::TempDir dir;
  constexpr unsigned long long kGiB = 1ull << 30;
  const std::string volume = dir.Join("zone.img");
  const HfsFormat::Formatted source = HfsFormat::FormatImage(volume, 11 * kGiB, 512, true);
  ASSERT_EQ(source.error, "");
  ASSERT_NE(source.zoneEnd, 0u);
  ASSERT_EQ(HfsTest::HeaderWord(volume, 52), source.zoneEnd + 1);
  // The zone of a new volume of the target's size.
  const std::string target = dir.Join("target.img");
  const HfsFormat::Formatted fresh = HfsFormat::FormatImage(target, 12 * kGiB, 512, true);
  ASSERT_EQ(fresh.error, "");
  ASSERT_GT(fresh.zoneEnd, source.zoneEnd);
  ASSERT_EQ(Testing::RunShell("rm -f " + Quote(target) + " && truncate -s " + std::to_string(12 * kGiB) + " " +
                              Quote(target)),
            0);
  {
    auto from = Testing::FileDisk::Open(volume);
    auto to = Testing::FileDisk::Open(target);
    PartitionParameters dst;
    const Common::Error error = CopyOnlyTest::CopyThroughEntry(from.get(), to.get(), 8, dst);
    ASSERT_FALSE(error.Failed()) << std::hex << error.GetCode() << " " << ResizerTest::TextOf(error);
  }
  const unsigned int next = HfsTest::HeaderWord(target, 52);
  const resizer::Bitmap used = HfsFormat::AllocationBits(target);
  ASSERT_LT(fresh.zoneEnd, used.Count());
  EXPECT_NE(used.FindZero(fresh.reservedAtPlan, 0, fresh.zoneEnd + 1), ~0ull) << "a free block inside the zone";
  EXPECT_GT(next, fresh.zoneEnd);
  ASSERT_LT(next, used.Count());
  EXPECT_FALSE(used.Get(next)) << "the next allocation names a free block";
  auto disk = Testing::FileDisk::Open(target);
  auto check = CopyOnlyTest::Open<resizer::HFSXProcessor>(disk.get());
  EXPECT_EQ(HfsTest::CodeOf([&] { check->ReadControlStructures(0, nullptr); }), 0u) << "strict read";
}

}  // namespace

namespace resize_driver_test {

// A refusal met after the first write (a catalog leaf chain that ends
// early, found by the walk after the special files' working copies were
// written) leaves the source volume as it was, byte for byte: an in-place
// growth and a move down by 1 MiB onto sectors the source shares.
TEST(HfsResizeDriver, ARefusalAfterTheFirstWriteLeavesTheSourceByteForByte) {
  resizer::NewHandler scope;
  Testing::TempDir dir;
  const std::string src = dir.Join("undo-src");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(src) + " && cd " + Quote(src) +
                              " && for i in $(seq 1 400); do echo $i > file-with-a-long-name-$i; done"),
            0);
  const std::string volume = HfsTest::Normalise(dir, HfsTest::MakeIso(dir, src, 2048, "undo"), "undo.img", "--free 2000");
  const std::string script =
      "import struct,sys\n"
      "p=sys.argv[1]; d=bytearray(open(p,'rb').read())\n"
      "h=d[1024:1536]; bs=struct.unpack('>I',h[40:44])[0]\n"
      "cat=struct.unpack('>I',h[272+16:272+20])[0]*bs\n"
      "first,last=struct.unpack('>II',d[cat+14+10:cat+14+18]); ns=struct.unpack('>H',d[cat+14+18:cat+14+20])[0]\n"
      "assert first!=last,(first,last)\n"
      "d[cat+first*ns:cat+first*ns+4]=b'\\0\\0\\0\\0'\n"
      "open(p,'wb').write(d)\n";
  ASSERT_EQ(Testing::RunShell("python3 -c " + Quote(script) + " " + Quote(volume)), 0);
  // The leaf where the chain now ends, which the refusal names.
  const unsigned int firstLeaf =
      Common::LoadBE32(Testing::ReadFile(volume, HfsTest::ForkStart(volume, 272) + 14 + 10, 4).data());
  const std::string endsEarly = "Node corrupted: catalog node " + std::to_string(firstLeaf) + ": Catalog file is corrupted";
  const unsigned long long volumeSectors = std::filesystem::file_size(volume) / 512;
  const unsigned long long start = 8192;
  for (const Layout& l : {Layout{"grow in place", 0, 4096, false}, Layout{"move down by 1 MiB and grow", -2048, 2048, false}}) {
    SCOPED_TRACE(l.what);
    const std::string image = dir.Join("disk.img");
    const unsigned long long diskSectors = start + 2 * volumeSectors + 16384;
    const unsigned long long first = static_cast<unsigned long long>(static_cast<long long>(start) + l.shift);
    const unsigned long long count = static_cast<unsigned long long>(static_cast<long long>(volumeSectors) + l.growth);
    // Garbage beyond the volume, where the target's new blocks lie.
    ASSERT_EQ(Testing::RunShell("rm -f " + Quote(image) + " && head -c " + std::to_string(diskSectors * 512) +
                                " /dev/urandom > " + Quote(image) + " && sgdisk -Z " + Quote(image) +
                                " >/dev/null 2>&1; dd if=" + Quote(volume) + " of=" + Quote(image) + " bs=512 seek=" +
                                std::to_string(start) + " conv=notrunc status=none && sgdisk -o -a 1 -n 1:" +
                                std::to_string(first) + ":" + std::to_string(first + count - 1) + " " + Quote(image) +
                                " >/dev/null"),
              0);
    const std::string sourceSectors = "dd if=" + Quote(image) + " bs=512 skip=" + std::to_string(start) +
                                      " count=" + std::to_string(volumeSectors) + " status=none | b2sum";
    const std::string before = Testing::Capture(sourceSectors);
    {
      auto disk = Testing::FileDisk::Open(image);
      auto source = HfsTest::Open(disk.get(), start, volumeSectors);
      ASSERT_EQ(HfsTest::CodeOf([&] { source->ReadControlStructures(0, nullptr); }), 0u) << "the check passes";
      const auto [tFirst, tCount] = PartitionOf(image, 1);
      auto target = CopyOnlyTest::Place<resizer::HFSPlusProcessor>(disk.get(), tFirst, tCount);
      target->CalculateParameters(FormatParameters(), source.get());
      try {
        target->Resize(source.get());
        ADD_FAILURE() << "the resize went through";
      } catch (const Common::Error& e) {
        EXPECT_EQ(ResizerTest::TextOf(e), endsEarly);
      }
    }
    EXPECT_EQ(Testing::Capture(sourceSectors), before);
    Testing::RunShell("rm -f " + Quote(image));
  }
}


// What a resize over its source keeps for a rollback goes to a temporary
// file; where that file cannot grow (a full temporary folder, here a file
// size limit), the resize is refused as a full disk with the system's
// reason, and what was kept before is put back: the source stays byte for
// byte. Before, the keep file was written buffered, a failure showed pieces
// late or at the rollback's flush, which then gave up with an internal
// error and left the source half moved.
TEST(HfsResizeDriver, AKeepFileThatCannotGrowRefusesTheResizeAsAFullDiskAndLeavesTheSource) {
  resizer::NewHandler scope;
  Testing::TempDir dir;
  const std::string src = dir.Join("keep-src");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(src) + " && cd " + Quote(src) +
                              " && for i in $(seq 1 400); do echo $i > file-with-a-long-name-$i; done"),
            0);
  const std::string volume = HfsTest::Normalise(dir, HfsTest::MakeIso(dir, src, 2048, "keep"), "keep.img", "--free 2000");
  const std::vector<unsigned char> bytes = Testing::ReadFile(volume, 0, std::filesystem::file_size(volume));
  const unsigned long long volumeSectors = bytes.size() / 512, start = 4096;
  // Moved down by 1 MiB onto sectors it shares, so that what it overwrites
  // of itself is kept; in memory, so that only the keep file meets the limit.
  Testing::MemoryDisk disk(start + volumeSectors + 4096);
  std::copy(bytes.begin(), bytes.end(), disk.Sector(start));
  for (const unsigned long long limit : {0ull, 16384ull, 131072ull}) {
    SCOPED_TRACE("keep file limit " + std::to_string(limit));
    auto source = HfsTest::Open(&disk, start, volumeSectors);
    ASSERT_EQ(HfsTest::CodeOf([&] { source->ReadControlStructures(0, nullptr); }), 0u) << "the check passes";
    auto target = CopyOnlyTest::Place<resizer::HFSPlusProcessor>(&disk, start - 2048, volumeSectors + 2048);
    target->CalculateParameters(FormatParameters(), source.get());
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit capped = before;
    capped.rlim_cur = limit;
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &capped), 0);
    Common::Error error;
    try {
      target->Resize(source.get());
    } catch (const Common::Error& e) {
      error = e;
    }
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(error.GetCode(), resizer::DiskFull::kCode) << ResizerTest::TextOf(error);
    EXPECT_EQ(error.GetSuberror().GetCode(), Common::kPosixErrorCode);
    EXPECT_EQ(error.GetSuberror().GetNumber("errno"), static_cast<unsigned long long>(EFBIG));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), disk.Sector(start))) << "the source is not as it was";
  }
}
}  // namespace
