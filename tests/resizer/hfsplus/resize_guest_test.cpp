// The resize driver over volumes the guest's kernel filled: a fragmented
// HFS+ volume with hard links, symbolic links, a fifo, devices, a socket and
// extended attributes, and the kernel's HFSX volume with names that only a
// binary order keeps apart. Each is resized over sgdisk layouts on a disk
// image through the target processor's Resize (and onto another disk through
// the imaging core's road); after each, our strict read passes and its
// used blocks are partclone's, file gives the new block count, every plain
// file reads back through grub (one grub-mount a volume) as from the
// source, 7-Zip extracts the same tree (alternate streams included) as
// from the source, and, for the smallest target, the guest lists the same
// kinds, link counts and sha256 sums as the guest wrote down when it filled
// the source. One boot fills, one lists.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "host/backup_common.h"
#include "host/backup_info.h"
#include "host/backup_reader.h"
#include "host/proxy_local.h"
#include "testing/gpt_volume_disk.h"
#include "testing/guest_cache.h"
#include "testing/host_driver.h"
#include "tests/resizer/hfsplus/format_fixture.h"
#include "tests/resizer/hfsplus/grub_view.h"
#include "tests/resizer/hfsplus/hfsplus_fixture.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/hfsplus/layout_walk.h"

namespace resize_guest_test {

using HfsStack::Layout;
using HfsStack::PartitionOf;
using HfsStack::SourceDiskLine;
using HfsStack::TargetPartitionLine;
using Testing::Quote;

// What the guest wrote down about the tree it filled, in the volume's
// root: "manifest.stat" (kind|links|path of every entry) and
// "manifest.sums" (sha256sum of every regular file).
constexpr const char* kManifest = "manifest";

// Fills `made` in one guest boot (mounted as `fsType`) with the tree every
// source of the matrix carries: files appended to in turns (fragmented), a
// filler deleted afterwards (so that used blocks lie beyond free ones and a
// shrink must move them), hard links, symbolic links, a fifo, two devices,
// a socket, and extended attributes, one of them on the hard-linked file;
// last the guest's manifest. Kept as `image` under `ready` once filled.
void GuestFill(const Testing::TempDir& work, const std::string& fsType, const std::string& made,
               const std::string& image, const std::string& ready) {
  const std::string tree = work.Join("tree");
  std::filesystem::create_directories(tree + "/sub/deeper");
  Testing::CompileGuestHelper(work.Path(), Testing::kGuestSetXattrSource, tree + "/xattr");
  Testing::CompileGuestHelper(work.Path(), Testing::kGuestSocketSource, tree + "/sock");
  const std::string script =
      "set -e; cd " + Quote(tree) +
      " && head -c 9000 /dev/urandom > one && ln one two && ln one sub/three && echo plain > plain"
      " && ln -s one sym && ln -s /nowhere sub/dangling"
      " && for i in $(seq 1 120); do echo $i > sub/deeper/f$i; done"
      " && printf '%s\\n'"
      " 'head -c 2000000 /dev/urandom > filler'"
      " 'i=0; while [ $i -lt 16 ]; do for f in fragA fragB fragC; do head -c 40000 /dev/urandom >> $f; sync; done;"
      " i=$((i+1)); done'"
      " 'head -c 300000 /dev/urandom > tail.bin' 'rm filler'"
      " 'mkfifo fifo' 'mknod cdev c 1 3' 'mknod bdev b 7 0' './sock socket'"
      " './xattr one user.color red' './xattr plain user.color blue' './xattr fragA osx.com.example.k value-k'"
      " 'rm xattr sock'"
      " 'find . -xdev ! -name .guest-run ! -name \"manifest.*\" -exec stat -c \"%F|%h|%n\" {} + > manifest.stat'"
      " 'find . -xdev -type f ! -name .guest-run ! -name \"manifest.*\" -exec sha256sum {} + > manifest.sums'"
      " > .guest-run && tar -cf ../tree.tar .";
  EXPECT_EQ(Testing::RunShell(script), 0) << script;
  Testing::FillAndKeep(fsType, made, work.Join("tree.tar"), image, ready);
}

// A source filled once per build directory under the guest cache's
// `name`: `make` gives the empty volume in a work folder.
template <class Make>
std::string CachedFill(const std::string& name, const std::string& fsType, Make make) {
  Testing::GuestCacheLock lock(name);
  const std::string dir = lock.Dir();
  const std::string image = dir + "/filled.img";
  const std::string ready = dir + "/filled.ready";
  if (!std::filesystem::exists(ready)) {
    Testing::TempDir work;
    const std::string made = make(work);
    if (!made.empty()) GuestFill(work, fsType, made, image, ready);
  }
  return lock.Made(image, ready);
}

// A volume of 2,048-byte blocks (xorriso's, normalised) the kernel filled.
std::string FilledVolume() {
  return CachedFill("hfsplus-resize-1", "hfsplus", [](const Testing::TempDir& work) {
    const std::string src = work.Join("src");
    EXPECT_EQ(Testing::RunShell("mkdir -p " + Quote(src) + " && echo base > " + Quote(src + "/base.txt")), 0);
    return HfsTest::Normalise(work, HfsTest::MakeIso(work, src, 2048, "r"), "r.img", "--free 6000");
  });
}

// Our own journaled Format of 64 MiB, mounted with force (the only way the
// kernel writes a journaled volume) and filled by the guest.
std::string FilledJournaledFormat() {
  return CachedFill("hfsplus-resize-format", "hfsplus:force", [](const Testing::TempDir& work) {
    const std::string made = work.Join("formatted.img");
    const HfsFormat::Formatted f = HfsFormat::FormatImage(made, 64ull << 20, 512, false);
    EXPECT_EQ(f.error, "") << "our Format";
    EXPECT_TRUE(f.journaled) << "a 64 MiB volume gets a journal";
    return f.error.empty() && f.journaled ? made : std::string();
  });
}

// The journal's two files are the volume's own: a resize writes the
// target a fresh, empty journal of the target's size (our Format leaves
// the buffer zero, to be initialised), so their bytes are no user data to
// compare; their kinds and link counts still are.
bool IsJournalFile(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return (name == ".journal" || name == ".journal_info_block") &&
         (slash == std::string::npos || path.substr(0, slash) == ".");
}

struct Entry {
  std::string kind;
  unsigned long long links = 0;
  std::string sha256;
};

// The guest's manifest of the source, read through grub-fstest, by path
// ("./a/b" as find names it).
std::map<std::string, Entry> Manifest(const std::string& image) {
  std::map<std::string, Entry> out;
  std::istringstream stat(Testing::Capture("grub-fstest " + Quote(image) + " cat /" + kManifest + ".stat"));
  for (std::string line; std::getline(stat, line);) {
    std::istringstream fields(line);
    std::string kind, links, path;
    std::getline(fields, kind, '|');
    std::getline(fields, links, '|');
    std::getline(fields, path);
    out[path] = {kind, std::stoull(links), ""};
  }
  std::istringstream sums(Testing::Capture("grub-fstest " + Quote(image) + " cat /" + kManifest + ".sums"));
  for (std::string line; std::getline(sums, line);) {
    const std::size_t space = line.find("  ");
    if (space == std::string::npos) continue;
    out[line.substr(space + 2)].sha256 = line.substr(0, space);
  }
  return out;
}

// 7-Zip's extraction of an image as path -> sha256, alternate streams
// (extended attributes, resource forks) among the files.
std::map<std::string, std::string> SevenZipTree(const Testing::TempDir& dir, const std::string& image) {
  const std::string out = dir.Join("x");
  int status = 0;
  const std::string text = Testing::Capture(
      "rm -rf " + Quote(out) + " && 7zz x -y -snl -o" + Quote(out) + " " + Quote(image) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << "7zz (7zip):\n" << text;
  std::map<std::string, std::string> tree;
  std::istringstream lines(Testing::Capture("cd " + Quote(out) + " && find . -type f -exec sha256sum {} + | sort -k 2"));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t space = line.find("  ");
    if (space == std::string::npos) continue;
    // 7-Zip puts the volume's root under a folder of the label's name.
    const std::string path = line.substr(space + 2);
    const std::size_t folder = path.find('/', 2);
    if (folder != std::string::npos && IsJournalFile("." + path.substr(folder))) continue;
    tree[path] = line.substr(0, space);
  }
  Testing::RunShell("rm -rf " + Quote(out));
  return tree;
}

struct Source {
  std::string image;
  bool hfsx = false;
  // Regular files with one link, as the guest or the fixture named them.
  std::vector<std::string> plain;
  // Their bytes as grub read them from the source, by path.
  std::map<std::string, std::string> bytes;
  std::map<std::string, std::string> sevenZip;
};

std::unique_ptr<resizer::HFSPlusProcessor> OpenAs(bool hfsx, Fdisk::SimpleDisk* disk, unsigned long long first = 0,
                                                  unsigned long long sectors = 0) {
  if (hfsx) return HfsTest::Open<resizer::HFSXProcessor>(disk, first, sectors);
  return HfsTest::Open(disk, first, sectors);
}

// The checks every target passes: `part` is the target partition alone.
void ExpectSoundCopy(const Testing::TempDir& dir, const Source& s, const std::string& part,
                     unsigned long long targetBlocks) {
  {
    auto disk = Testing::FileDisk::Open(part);
    auto check = OpenAs(s.hfsx, disk.get());
    ASSERT_EQ(HfsTest::CodeOf([&] { check->ReadControlStructures(0, nullptr); }), 0u) << "strict read";
    EXPECT_EQ(check->GetBlockCount(), targetBlocks);
    resizer::Bitmap used;
    check->GetBitmap(used);
    EXPECT_EQ(HfsTest::FirstDifference(used, HfsTest::PartcloneUsed(part, targetBlocks, check->BlockSize())), ~0ull)
        << "partclone's used blocks";
  }
  const std::string file = Testing::Capture("file -s " + Quote(part));
  EXPECT_NE(file.find("blocks: " + std::to_string(targetBlocks)), std::string::npos) << "file:\n" << file;
  {
    const HfsTest::GrubView grub(part);
    EXPECT_EQ(grub.Error(), "");
    for (const std::string& path : grub.Error().empty() ? s.plain : std::vector<std::string>()) {
      std::string bytes, why;
      EXPECT_TRUE(grub.Read(path, bytes, why)) << path << ": " << why;
      const auto source = s.bytes.find(path);
      EXPECT_TRUE(source != s.bytes.end() && bytes == source->second)
          << "GRUB reads " << path << " otherwise than from the source";
    }
  }
  EXPECT_TRUE(SevenZipTree(dir, part) == s.sevenZip) << "7-Zip's extraction differs from the source's";
}

// The source's plain files read once through grub, and its 7-Zip tree.
void TakeSource(const Testing::TempDir& dir, Source& s) {
  s.bytes = HfsTest::GrubReadAll(s.image, s.plain);
  ASSERT_EQ(s.bytes.size(), s.plain.size()) << "grub-mount (package grub-common)";
  s.sevenZip = SevenZipTree(dir, s.image);
  ASSERT_GT(s.sevenZip.size(), s.plain.size() / 2);
}

unsigned long long MinimalSectors(const Source& s) {
  auto disk = Testing::FileDisk::Open(s.image);
  auto p = OpenAs(s.hfsx, disk.get());
  p->ReadControlStructures(0, nullptr);
  return p->MinimalCloneSectors();
}

// Every layout on a fresh disk image: the source partition at sector
// 8,192, the target as the layout puts it; a layout's growth of
// kToMinimum shrinks the partition to the source's minimal size. The
// target of `listed` goes to the guest. Returns that target.
constexpr long long kToMinimum = 1LL << 40;

void ResizeOverLayouts(const Testing::TempDir& dir, const Source& s, const std::vector<Layout>& layouts,
                       const char* listed, std::string* listedPart) {
  resizer::NewHandler scope;
  const unsigned long long volumeSectors = std::filesystem::file_size(s.image) / 512;
  const unsigned long long minimal = MinimalSectors(s);
  ASSERT_GT(minimal, 0u);
  ASSERT_LT(minimal, volumeSectors);
  const unsigned long long start = 8192;
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.what);
    const std::string image = dir.Join("disk.img");
    const unsigned long long diskSectors = start + 2 * volumeSectors + 16384;
    ASSERT_EQ(Testing::RunShell(SourceDiskLine(image, s.image, start, volumeSectors, diskSectors, "-t 1:AF00 ")), 0)
        << "sgdisk (package gdisk)";
    const int n = l.disjoint ? 2 : 1;
    const std::string line = TargetPartitionLine(
        l, image, start, volumeSectors,
        l.growth == kToMinimum ? minimal
                               : static_cast<unsigned long long>(static_cast<long long>(volumeSectors) + l.growth));
    ASSERT_EQ(Testing::RunShell(line + " >/dev/null"), 0) << line;
    const auto [tFirst, tCount] = PartitionOf(image, n);
    unsigned long long targetBlocks = 0, volumeFirst = 0, fsSectors = 0;
    {
      auto disk = Testing::FileDisk::Open(image);
      auto source = OpenAs(s.hfsx, disk.get(), start, volumeSectors);
      source->ReadControlStructures(0, nullptr);
      auto target = s.hfsx ? std::unique_ptr<resizer::HFSPlusProcessor>(
                                 CopyOnlyTest::Place<resizer::HFSXProcessor>(disk.get(), tFirst, tCount))
                           : std::unique_ptr<resizer::HFSPlusProcessor>(
                                 CopyOnlyTest::Place<resizer::HFSPlusProcessor>(disk.get(), tFirst, tCount));
      target->CalculateParameters(FormatParameters(), source.get());
      targetBlocks = target->GetBlockCount();
      // A start off the source's block grid moves the volume up to it,
      // inside the partition.
      volumeFirst = target->GetFirstSector();
      fsSectors = target->GetFSSectors();
      EXPECT_GE(volumeFirst, tFirst);
      EXPECT_LE(volumeFirst + fsSectors, tFirst + tCount);
      ASSERT_EQ(HfsTest::CodeOf([&] { target->Resize(source.get()); }), 0u);
    }
    const std::string part = dir.Join("part.img");
    ASSERT_EQ(Testing::RunShell("rm -f " + Quote(part) + " && dd if=" + Quote(image) + " of=" + Quote(part) +
                                " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(volumeFirst * 512) +
                                " count=" + std::to_string(fsSectors * 512) + " status=none conv=sparse"),
              0);
    ExpectSoundCopy(dir, s, part, targetBlocks);
    if (listed != nullptr && std::string(listed) == l.what && listedPart != nullptr) {
      *listedPart = dir.Join("listed.img");
      ASSERT_EQ(Testing::RunShell("cp " + Quote(part) + " " + Quote(*listedPart)), 0);
    }
    Testing::RunShell("rm -f " + Quote(part) + " " + Quote(image));
  }
}

const std::vector<Layout> kLayouts = {{"grow in place", 0, 8192, false},
                                      {"shrink in place", 0, -2048, false},
                                      {"shrink in place to the minimal size", 0, kToMinimum, false},
                                      {"move up 1 sector", 1, 0, false},
                                      {"move down 1 sector", -1, 0, false},
                                      {"move up by 2 MiB and shrink", 4096, -1024, false},
                                      {"move down by 2 MiB and grow", -4096, 4096, false},
                                      {"a disjoint partition", 0, 0, true}};

// Onto another disk through the imaging core's road, 1.5 times the source
// and just above its minimal size.
void CopyOntoAnotherDisk(const Testing::TempDir& dir, const Source& s) {
  EnableHFSPLUS();
  EnableHFSX();
  const unsigned long long sectors = std::filesystem::file_size(s.image) / 512;
  const int type = s.hfsx ? 8 : 7;
  for (const unsigned long long size : {sectors * 3 / 2, MinimalSectors(s) + 64}) {
    SCOPED_TRACE("another disk of " + std::to_string(size) + " sectors");
    const std::string target = dir.Join("target.img");
    ASSERT_EQ(Testing::RunShell("rm -f " + Quote(target) + " && truncate -s " + std::to_string(size * 512) + " " +
                                Quote(target)),
              0);
    unsigned long long blocks = 0;
    {
      auto from = Testing::FileDisk::Open(s.image);
      auto to = Testing::FileDisk::Open(target);
      PartitionParameters dst;
      const Common::Error error = CopyOnlyTest::CopyThroughEntry(from.get(), to.get(), type, dst);
      ASSERT_FALSE(error.Failed()) << std::hex << error.GetCode() << " " << ResizerTest::TextOf(error);
      blocks = dst.BlockCount;
    }
    ExpectSoundCopy(dir, s, target, blocks);
  }
}

// The guest's view of the smallest target: every entry of the source's
// manifest, of the same kind and link count, every regular file's sum.
void ExpectTheGuestListsTheManifest(const std::string& listed, const std::map<std::string, Entry>& manifest) {
  ASSERT_FALSE(listed.empty());
  const std::vector<Testing::GuestFile> files = Testing::GuestVm::List("hfsplus", listed);
  ASSERT_FALSE(files.empty()) << "the guest lists the target";
  std::map<std::string, Testing::GuestFile> byPath;
  for (const Testing::GuestFile& f : files) byPath["./" + f.path] = f;
  unsigned int checked = 0;
  for (const auto& [path, e] : manifest) {
    if (path == ".") continue;
    SCOPED_TRACE(path);
    const auto it = byPath.find(path);
    ASSERT_NE(it, byPath.end()) << "missing in the guest's listing";
    EXPECT_EQ(it->second.kind, e.kind);
    EXPECT_EQ(it->second.links, e.links);
    if (e.kind == "regular file" && !IsJournalFile(path)) {
      EXPECT_EQ(it->second.sha256, e.sha256);
    }
    ++checked;
  }
  EXPECT_EQ(checked + 1, manifest.size());
}

// The guest's manifest of a filled source: its single-link regular files
// go into `plain`, and every kind the fill made is there.
std::map<std::string, Entry> TakeManifest(Source& s) {
  const std::map<std::string, Entry> manifest = Manifest(s.image);
  EXPECT_GT(manifest.size(), 130u) << "the guest's manifest";
  for (const auto& [path, e] : manifest)
    if (e.kind == "regular file" && e.links == 1 && !IsJournalFile(path)) s.plain.push_back(path.substr(2));
  unsigned int kinds = 0;
  for (const char* kind : {"symbolic link", "fifo", "character special file", "block special file", "socket"})
    for (const auto& [path, e] : manifest) kinds += e.kind == kind ? 1 : 0;
  EXPECT_EQ(kinds, 6u);
  EXPECT_EQ(manifest.count("./one") == 1 ? manifest.at("./one").links : 0, 3u);
  return manifest;
}

TEST(HfsResizeGuest, AKernelFilledVolumeWithEveryKindOfFileOverTheLayouts) {
  Source s;
  s.image = FilledVolume();
  ASSERT_TRUE(std::filesystem::exists(s.image));
  const std::map<std::string, Entry> manifest = TakeManifest(s);
  ASSERT_FALSE(testing::Test::HasFailure());
  Testing::TempDir dir;
  TakeSource(dir, s);
  // The kernel fragmented the appended files.
  const std::vector<unsigned long long> frag = HfsTest::GrubBlocks(s.image, "/fragA", 2048);
  EXPECT_NE(frag.back() - frag.front() + 1, frag.size());

  std::string listed;
  ResizeOverLayouts(dir, s, kLayouts, "shrink in place to the minimal size", &listed);
  CopyOntoAnotherDisk(dir, s);
  ExpectTheGuestListsTheManifest(listed, manifest);
}

// Our own Format with its 8 MiB journal, filled by the kernel through
// force: the volume the kernel wrote around our journal files and our
// trees resizes over every layout like the kernel-made one.
TEST(HfsResizeGuest, OurJournaledFormatFilledByTheGuestOverTheLayouts) {
  Source s;
  s.image = FilledJournaledFormat();
  ASSERT_TRUE(std::filesystem::exists(s.image));
  ASSERT_NE(HfsTest::HeaderWord(s.image, 4) & 0x2000, 0u) << "still journaled after the guest's fill";
  const std::map<std::string, Entry> manifest = TakeManifest(s);
  EXPECT_EQ(manifest.count("./.journal") + manifest.count("./.journal_info_block"), 2u) << "the guest sees our journal";
  ASSERT_FALSE(testing::Test::HasFailure());
  Testing::TempDir dir;
  TakeSource(dir, s);
  const unsigned int blockSize = HfsTest::HeaderWord(s.image, 40);
  const std::vector<unsigned long long> frag = HfsTest::GrubBlocks(s.image, "/fragA", blockSize);
  EXPECT_NE(frag.back() - frag.front() + 1, frag.size()) << "the kernel fragmented the appended files";

  std::string listed;
  ResizeOverLayouts(dir, s, kLayouts, "shrink in place to the minimal size", &listed);
  CopyOntoAnotherDisk(dir, s);
  ExpectTheGuestListsTheManifest(listed, manifest);
}

// The kernel's HFSX volume (the shared "hfsx" of the guest tests): Bob,
// Carol, alice, Zeta and zeta, which only the binary order keeps apart.
TEST(HfsResizeGuest, AKernelFilledHfsxVolumeWithBinaryNamesOverTheLayouts) {
  Source s;
  s.image = HfsTest::CachedGuestVolume("hfsx");
  s.hfsx = true;
  ASSERT_TRUE(std::filesystem::exists(s.image));
  s.plain = {"Bob", "Carol", "alice", "Zeta", "zeta", "base/sub/one"};
  Testing::TempDir dir;
  TakeSource(dir, s);
  EXPECT_EQ(Testing::Capture("grub-fstest " + Quote(s.image) + " cat /zeta"), "zeta\n");
  const std::vector<Layout> layouts = {{"grow in place", 0, 4096, false},
                                       {"shrink in place to the minimal size", 0, kToMinimum, false},
                                       {"move down 1 sector", -1, 0, false},
                                       {"move up by 2 MiB and shrink", 4096, -1024, false},
                                       {"a disjoint partition", 0, 0, true}};
  ResizeOverLayouts(dir, s, layouts, nullptr, nullptr);
  CopyOntoAnotherDisk(dir, s);
}

}  // namespace

namespace resize_guest_test {

// The kernel-filled volume as the source, its plain files (by the guest's
// manifest) taken out.
void TakeFilledSource(const Testing::TempDir& dir, Source& s) {
  s.image = FilledVolume();
  ASSERT_TRUE(std::filesystem::exists(s.image));
  for (const auto& [path, e] : Manifest(s.image))
    if (e.kind == "regular file" && e.links == 1) s.plain.push_back(path.substr(2));
  TakeSource(dir, s);
}

// The VM disk: the source as partition 1 (type AF00) from kVmFirst, ending
// where the volume does.
constexpr unsigned long long kVmFirst = 2048;
void MakeVmDisk(const Source& s, const std::string& disk) {
  ASSERT_EQ(Testing::MakeGptVolumeDisk(s.image, disk, kVmFirst, "AF00", "-a 1"), 0) << "sgdisk (package gdisk)";
}

// The kernel-filled volume as the one partition (type AF00) of a GPT VM
// disk, backed up by used blocks with kestrom-host and read back with its
// read: the read-back partition holds every used block of the source. From
// the read-back, the imaging core's copy puts the volume on new disks of
// 1.5 times the partition and just above its used size; kestrom-host's
// restore onto a larger image keeps the layout. Each target passes the
// checks of the layouts above.
TEST(HfsResizeGuest, AGptVmDiskBackedUpReadBackAndRestoredResized) {
  Source s;
  Testing::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(TakeFilledSource(dir, s));
  const std::string volume = s.image;
  const unsigned long long first = kVmFirst, sectors = std::filesystem::file_size(volume) / 512;
  const std::string disk = dir.Join("vm.img");
  ASSERT_NO_FATAL_FAILURE(MakeVmDisk(s, disk));
  const std::string tool = KESTROM_HOST_TOOL;
  const std::string archive = dir.Join("vm.kst");
  int status = 0;
  std::string out = Testing::Capture(Quote(tool) + " backup " + Quote(archive) + " " + Quote(disk) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  const std::string readBack = dir.Join("read.img");
  out = Testing::Capture(Quote(tool) + " read " + Quote(archive) + " " + Quote(readBack) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(PartitionOf(readBack, 1), PartitionOf(disk, 1));
  EXPECT_NE(Testing::Capture("sgdisk -v " + Quote(readBack) + " 2>&1").find("No problems found"), std::string::npos);
  const std::string part = dir.Join("read-part.img");
  ASSERT_EQ(Testing::RunShell("dd if=" + Quote(readBack) + " of=" + Quote(part) +
                              " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(first * 512) +
                              " count=" + std::to_string(sectors * 512) + " status=none"),
            0);
  unsigned long long usedBlocks = 0;
  unsigned int blockSize = 0;
  {
    auto source = Testing::FileDisk::Open(volume);
    auto p = HfsTest::Open(source.get());
    p->ReadControlStructures(0, nullptr);
    blockSize = p->BlockSize();
    const resizer::Bitmap used = HfsTest::PartcloneUsed(volume, p->GetBlockCount(), blockSize);
    for (unsigned long long b = 0; b < used.Count(); ++b) {
      if (!used.Get(b)) continue;
      ++usedBlocks;
      ASSERT_EQ(Testing::ReadFile(part, b * blockSize, blockSize), Testing::ReadFile(volume, b * blockSize, blockSize))
          << "block " << b << " of the read-back";
    }
  }
  s.image = part;
  ExpectSoundCopy(dir, s, part, sectors * 512 / blockSize);

  EnableHFSPLUS();
  const unsigned long long usedSectors = usedBlocks * blockSize / 512;
  for (const unsigned long long size : {sectors * 3 / 2, std::max(MinimalSectors(s), usedSectors) + 64}) {
    SCOPED_TRACE("a new disk of " + std::to_string(size) + " sectors, " + std::to_string(usedSectors) + " used");
    const std::string target = dir.Join("resized.img");
    ASSERT_EQ(Testing::RunShell("rm -f " + Quote(target) + " && truncate -s " + std::to_string(size * 512) + " " +
                                Quote(target)),
              0);
    unsigned long long blocks = 0;
    {
      auto from = Testing::FileDisk::Open(part);
      auto to = Testing::FileDisk::Open(target);
      PartitionParameters dst;
      const Common::Error error = CopyOnlyTest::CopyThroughEntry(from.get(), to.get(), 7, dst);
      ASSERT_FALSE(error.Failed()) << std::hex << error.GetCode() << " " << ResizerTest::TextOf(error);
      blocks = dst.BlockCount;
    }
    ExpectSoundCopy(dir, s, target, blocks);
  }

  const std::string larger = dir.Join("larger.img");
  out = Testing::Capture(Quote(tool) + " restore --size " + std::to_string((first + sectors + 2048) * 512 + (64 << 20)) +
                             " " + Quote(archive) + " " + Quote(larger) + " 2>&1",
                         &status);
  ASSERT_EQ(status, 0) << out;
  const auto [lFirst, lCount] = PartitionOf(larger, 1);
  EXPECT_EQ(lFirst, first);
  EXPECT_EQ(lCount, sectors);
  EXPECT_NE(Testing::Capture("sgdisk -i 1 " + Quote(larger)).find("Apple HFS/HFS+"), std::string::npos);
  const std::string restored = dir.Join("larger-part.img");
  ASSERT_EQ(Testing::RunShell("dd if=" + Quote(larger) + " of=" + Quote(restored) +
                              " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(first * 512) +
                              " count=" + std::to_string(sectors * 512) + " status=none"),
            0);
  ExpectSoundCopy(dir, s, restored, sectors * 512 / blockSize);
}

}  // namespace

namespace resize_guest_test {

unsigned long long DaGet(da_property p) { return DaGetProperty(p); }

// The same GPT VM disk restored through the exported property interface,
// as the host's restore drives the engine's per-partition copy: the stored
// table, then the partition with its size set to the stored one, to 1.5
// times it and to 1 MiB above its packed used blocks. The relocation engine
// runs on each, the volume fills its new partition, and the checks pass.
TEST(HfsResizeGuest, AGptVmDiskPartitionRestoredResizedThroughTheExportedInterface) {
  Source s;
  Testing::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(TakeFilledSource(dir, s));
  const std::string volume = s.image;
  const unsigned long long first = kVmFirst, sectors = std::filesystem::file_size(volume) / 512;
  const std::string disk = dir.Join("vm.img");
  ASSERT_NO_FATAL_FAILURE(MakeVmDisk(s, disk));
  const std::string archive = dir.Join("vm.kst");
  int status = 0;
  const std::string out =
      Testing::Capture(Quote(KESTROM_HOST_TOOL) + " backup " + Quote(archive) + " " + Quote(disk) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  // The packed size of the used blocks.
  const unsigned long long used = MinimalSectors(s);

  for (const unsigned long long size : {sectors, sectors * 3 / 2, used + 2048}) {
    SCOPED_TRACE("a partition of " + std::to_string(size) + " sectors");
    DaStartup(0x1210);
    DaEnableResizer();
    EnableHFSPLUS();
    EnableHFSX();
    {
      Testing::HostDriver host;
      const std::string target = dir.Join("restored.img");
      ASSERT_EQ(Testing::RunShell("rm -f " + Quote(target) + " && truncate -s " +
                                  std::to_string((first + size + 4096) * 512) + " " + Quote(target) + " && sgdisk -o " +
                                  Quote(target) + " >/dev/null"),
                0);
      ASSERT_NE(host.OpenEmulatedByProperty({target}), 0u);
      DaSetProperty(prop_disk_next, 0);
      const unsigned long long targetDisk = DaGet(prop_cur_disk);
      // The archive as the host opens it: its reader over the local
      // directory proxy, handed to the engine.
      Vantorell::Backup::Initer library;
      std::unique_ptr<KBackupProxyLocal> proxy(CreateLocalProxyDir(""));
      const Common::WString name = Common::Utf8ToWString(archive);
      CBackupInfo info{};
      info.archiveDir = proxy.get();
      info.archiveName = name.c_str();
      std::unique_ptr<resizer::BackupImageReader> reader;
      ASSERT_EQ(HfsTest::CodeOf([&] { reader.reset(CreateBackupImageReader(&info)); }), 0u) << "the archive opens";
      DaSetProperty(prop_open_archive, reinterpret_cast<unsigned long long>(reader.release()));
      EXPECT_EQ(DaGet(prop_error), 0u) << "open_archive";
      const unsigned long long stored = DaGet(prop_computer);
      ASSERT_NE(stored, 0u);
      DaSetProperty(prop_tmp, 0);
      DaSetProperty(prop_computer, stored);
      DaSetProperty(prop_archive_pit_cur, 0);
      DaSetProperty(prop_disk_next, 0);
      const unsigned long long storedDisk = DaGet(prop_cur_disk);
      // The stored disk's table first, as a restore of the whole disk
      // lays it out; then the partition copied onto it with a new size.
      DaSetProperty(prop_cur_disk, targetDisk);
      DaSetProperty(prop_copy_mbr, storedDisk);
      EXPECT_EQ(DaGet(prop_error), 0u) << "copy_mbr";
      DaSetProperty(prop_computer, stored);
      DaSetProperty(prop_archive_pit_cur, 0);
      DaSetProperty(prop_disk_next, 0);
      DaSetProperty(prop_find_interior, first);
      DaSetProperty(prop_id, DaGet(prop_id));
      DaSetProperty(prop_copy, 0);
      DaSetProperty(prop_disk, targetDisk);
      EXPECT_EQ(DaGet(prop_error), 0u) << "copy";
      DaSetProperty(prop_begin, first);
      EXPECT_EQ(DaGet(prop_error), 0u) << "begin";
      DaSetProperty(prop_size, size);
      EXPECT_EQ(DaGet(prop_error), 0u) << "size";
      EXPECT_GE(DaGet(prop_size), size);
      DaSetProperty(prop_tmp, 1);
      DaCommit();
      if (DaGet(prop_error) != 0) {
        std::string causes;
        for (Common::Error e = DaGetError(prop_error); e.Failed(); e = e.GetSuberror())
          causes += std::to_string(e.GetCode()) + " " + Common::WStringToUtf8(e.GetText()) + " / ";
        FAIL() << "commit: " << causes;
      }
      const auto [tFirst, tCount] = PartitionOf(target, 1);
      EXPECT_EQ(tFirst, first);
      EXPECT_GE(tCount, size);
      const std::string part = dir.Join("restored-part.img");
      ASSERT_EQ(Testing::RunShell("rm -f " + Quote(part) + " && dd if=" + Quote(target) + " of=" + Quote(part) +
                                  " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(tFirst * 512) +
                                  " count=" + std::to_string(tCount * 512) + " status=none"),
                0);
      unsigned long long blocks = 0;
      {
        auto restored = Testing::FileDisk::Open(part);
        auto p = HfsTest::Open(restored.get());
        blocks = p->GetBlockCount();
      }
      EXPECT_EQ(blocks, tCount * 512 / 2048) << "the volume fills its new partition";
      ExpectSoundCopy(dir, s, part, blocks);
    }
    DaCleanup();
  }
}

}  // namespace
