#pragma once

// Fixtures of the HFS+ processor tests: volumes that xorriso makes from a
// source tree at run time (the HFS+ partition of a hybrid image, cut out at
// its APM start and put through normalise.py), processors placed on them,
// and what partclone, file and blkid say about the same images.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/bitmap.h"
#include "resizer/hfsplus/fs_hfsplus.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/guest_cache.h"
#include "testing/partclone_domain.h"
#include "testing/guest_vm.h"
#include "testing/temp_dir.h"
#include "tests/resizer/copy_only_fixture.h"

namespace HfsTest {

using CopyOnlyTest::CodeOf;
using CopyOnlyTest::FirstDifference;
using CopyOnlyTest::Patcher;
using CopyOnlyTest::Quote;

// The names every fixture tree holds: Cyrillic pairs of cases, Latin-1,
// Greek, a long name and a deep chain of folders, and enough files for the
// catalog to need index nodes.
inline std::string MakeSource(const Testing::TempDir& dir, const std::string& name = "src") {
  const std::string src = dir.Join(name);
  std::string script = "set -e; mkdir -p " + Quote(src) + " && cd " + Quote(src) +
                       " && mkdir -p deep/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t"
                       " && echo deep > deep/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/leaf.txt"
                       " && mkdir names && for n in 'яблоко' 'Яблоко2' 'Ёж' 'ёлка' 'Ärger' 'äpfel' 'Ωmega' 'ωmega2'"
                       " 'Zebra' 'apple' 'MiXeD.Case' '" +
                       std::string(200, 'L') +
                       "'; do echo \"$n\" > \"names/$n\"; done"
                       " && mkdir many && for i in $(seq 1 400); do echo $i > many/file-$i.txt; done"
                       " && head -c 300000 /dev/urandom > random.bin && echo top > top.txt";
  EXPECT_EQ(Testing::RunShell(script), 0) << script;
  return src;
}

// The hybrid image's HFS+ partition start in 512-byte sectors.
inline unsigned long long ApmStart(const std::string& iso) {
  const std::string report = Testing::Capture("xorriso -indev " + Quote(iso) + " -report_system_area plain 2>&1");
  std::smatch m;
  const std::regex start(R"(APM start and size :\s+2\s+(\d+)\s+(\d+))");
  EXPECT_TRUE(std::regex_search(report, m, start)) << "xorriso (package xorriso) gave no APM:\n" << report;
  return m.empty() ? 0 : std::stoull(m[1]);
}

inline unsigned long long ApmSize(const std::string& iso) {
  const std::string report = Testing::Capture("xorriso -indev " + Quote(iso) + " -report_system_area plain 2>&1");
  std::smatch m;
  const std::regex start(R"(APM start and size :\s+2\s+(\d+)\s+(\d+))");
  EXPECT_TRUE(std::regex_search(report, m, start)) << report;
  return m.empty() ? 0 : std::stoull(m[2]);
}

inline std::string MakeIso(const Testing::TempDir& dir, const std::string& src, unsigned int blockSize,
                           const std::string& name) {
  const std::string iso = dir.Join(name + ".iso");
  const std::string line = "xorriso -as mkisofs -hfsplus -hfsplus-block-size " + std::to_string(blockSize) +
                           " -hfsplus-serial-no 0123456789ABCDEF -V HFSVOL -o " + Quote(iso) + " " + Quote(src) +
                           " 2>&1";
  int status = 0;
  const std::string out = Testing::Capture(line, &status);
  EXPECT_EQ(status, 0) << "xorriso (package xorriso): " << line << "\n" << out;
  return iso;
}

// normalise.py over the image's HFS+ partition.
inline std::string Normalise(const Testing::TempDir& dir, const std::string& iso, const std::string& name,
                             const std::string& args = "") {
  const std::string out = dir.Join(name);
  const std::string line = "python3 " + Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR "/normalise.py")) + " " +
                           Quote(iso) + " " + std::to_string(ApmStart(iso)) + " " + Quote(out) + " " + args + " 2>&1";
  int status = 0;
  const std::string text = Testing::Capture(line, &status);
  EXPECT_EQ(status, 0) << line << "\n" << text;
  return out;
}

// The partition as xorriso wrote it, cut at its APM start and size.
inline std::string CutRaw(const Testing::TempDir& dir, const std::string& iso, const std::string& name) {
  const std::string out = dir.Join(name);
  const std::string line = "dd if=" + Quote(iso) + " of=" + Quote(out) + " bs=1M iflag=skip_bytes,count_bytes skip=" +
                           std::to_string(ApmStart(iso) * 512ULL) + " count=" + std::to_string(ApmSize(iso) * 512ULL) +
                           " status=none";
  EXPECT_EQ(Testing::RunShell(line), 0) << line;
  return out;
}

template <class P = resizer::HFSPlusProcessor>
std::unique_ptr<P> Open(Fdisk::SimpleDisk* disk, unsigned long long first = 0, unsigned long long sectors = 0) {
  return CopyOnlyTest::Open<P>(disk, first, sectors);
}

// The used blocks of `partclone.hfsp -D`'s domain log (status +), as a
// bitmap of `blocks` blocks of `blockSize` bytes.
inline resizer::Bitmap PartcloneUsed(const std::string& image, unsigned long long blocks, unsigned int blockSize) {
  // One log per process: tests that share a cached volume run at once.
  const std::string domain = image + ".domain." + std::to_string(::getpid());
  // partclone writes no domain log over an existing file.
  const std::string line = "rm -f " + Quote(domain) + " && partclone.hfsp -D -s " + Quote(image) + " -o " +
                           Quote(domain) + " -L /dev/null 2>&1";
  int status = 0;
  const std::string out = Testing::Capture(line, &status);
  EXPECT_EQ(status, 0) << "partclone.hfsp (package partclone): " << out;
  resizer::Bitmap used;
  used.Init(blocks, 0);
  for (const Testing::DomainRange& r : Testing::ReadDomainLog(domain)) {
    if (!r.used) continue;
    const unsigned long long first = r.at / blockSize;
    const unsigned long long end = first + r.bytes / blockSize;
    EXPECT_LE(end, blocks);
    used.SetRange(first, std::min(end, blocks), true);
  }
  std::remove(domain.c_str());
  return used;
}

// The volume header's big-endian word at `offset`.
inline unsigned int HeaderWord(const std::string& image, unsigned int offset) {
  return Common::LoadBE32(Testing::ReadFile(image, 1024 + offset, 4).data());
}

// Byte offset of the first block of a special-file fork (header offset of
// the fork) in an image.
inline unsigned long long ForkStart(const std::string& image, unsigned int forkOffset) {
  return static_cast<unsigned long long>(HeaderWord(image, forkOffset + 16)) * HeaderWord(image, 40);
}

// Every record key of a tree's leaves, in the order the leaf chain holds
// them.
inline std::vector<std::vector<unsigned char>> LeafKeys(resizer::HFSPlusProcessor& p, resizer::HFSxBTreeMeta& meta) {
  resizer::AlignedBuffer node;
  node.Allocate(meta.nodeSize, 512);
  std::vector<std::vector<unsigned char>> keys;
  unsigned int leaves = 0;
  // The header copy is in host order.
  unsigned int link = 0;
  std::memcpy(&link, meta.header.firstLeafNode.b, 4);
  while (link != 0 && leaves++ < meta.totalNodes) {
    p.ReadBTreeNode(meta, link, node.Data(), true);
    const hfsplus::NodeView view({node.Data(), meta.nodeSize});
    EXPECT_TRUE(view.OffsetsValid());
    for (unsigned int r = 0; r < view.RecordCount(); ++r) {
      const auto key = view.Key(r);
      keys.emplace_back(key.begin(), key.end());
    }
    link = view.Descriptor().fLink.Get();
  }
  EXPECT_EQ(link, 0u) << "the leaf chain does not end";
  return keys;
}

inline hfsplus::tBTreeKey CatalogKey(unsigned int parent, const std::u16string& name) {
  hfsplus::tHFSPlusCatalogKey k{};
  k.keyLength.Set(static_cast<std::uint16_t>(6 + 2 * name.size()));
  k.parentID.Set(parent);
  k.nodeName.length.Set(static_cast<std::uint16_t>(name.size()));
  for (std::size_t i = 0; i < name.size(); ++i) k.nodeName.unicode[i].Set(static_cast<std::uint16_t>(name[i]));
  hfsplus::tBTreeKey key{};
  std::memcpy(&key, &k, sizeof key);
  return key;
}

// Searches a tree from its root; the leaf position in `node` and `index`.
inline bool Find(resizer::HFSPlusProcessor& p, resizer::HFSxBTreeMeta& meta, const hfsplus::tBTreeKey& key,
                 unsigned int* node = nullptr, unsigned short* index = nullptr) {
  unsigned int n = 0;
  unsigned short i = 0;
  const bool found = p.FindBTreeRecord(meta, key, n, i);
  if (node != nullptr) *node = n;
  if (index != nullptr) *index = i;
  return found;
}

// 7-Zip's totals line: files and folders.
inline std::pair<unsigned long long, unsigned long long> SevenZipTotals(const std::string& image) {
  int status = 0;
  const std::string out = Testing::Capture("7zz l " + Quote(image) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << "7zz (package 7zip): " << out;
  std::smatch m;
  const std::regex totals(R"((\d+) files, (\d+) folders)");
  EXPECT_TRUE(std::regex_search(out, m, totals)) << out;
  return m.empty() ? std::pair<unsigned long long, unsigned long long>{0, 0}
                   : std::pair<unsigned long long, unsigned long long>{std::stoull(m[1]), std::stoull(m[2])};
}

// The blocks of a file as grub-fstest's blocklist names them.
// grub-fstest's block list of one file (its output `out`) as the
// volume's blocks, in file order.
inline std::vector<unsigned long long> GrubBlocksOf(const std::string& out, unsigned int blockSize) {
  std::vector<unsigned long long> blocks;
  const std::regex item(R"((\d+)(\+(\d+)|\[(\d+)-(\d+)\]))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), item); it != std::sregex_iterator(); ++it) {
    const unsigned long long sector = std::stoull((*it)[1]);
    const unsigned long long count = (*it)[3].matched ? std::stoull((*it)[3]) : 1;
    for (unsigned long long s = sector; s < sector + count; ++s) {
      const unsigned long long block = s * 512 / blockSize;
      if (blocks.empty() || blocks.back() != block) blocks.push_back(block);
    }
  }
  return blocks;
}

inline std::vector<unsigned long long> GrubBlocks(const std::string& image, const std::string& path, unsigned int blockSize) {
  int status = 0;
  const std::string out = Testing::Capture("grub-fstest " + Quote(image) + " blocklist " + Quote(path) + " 2>&1", &status);
  EXPECT_NE(status, 127) << "grub-fstest (package grub-common) is missing";
  EXPECT_EQ(status, 0) << path << ": " << out;
  std::vector<unsigned long long> blocks = GrubBlocksOf(out, blockSize);
  EXPECT_FALSE(blocks.empty()) << path << ": " << out;
  return blocks;
}

// GrubBlocks of many files of one image, by path: one shell runs every
// grub-fstest and marks where each file's answer and status begin, so a
// file's failure still names it.
inline std::map<std::string, std::vector<unsigned long long>> GrubBlockLists(const Testing::TempDir& dir,
                                                                             const std::string& image,
                                                                             const std::vector<std::string>& paths,
                                                                             unsigned int blockSize) {
  const std::string list = dir.Join("grub-blocklists");
  {
    std::ofstream out(list);
    for (const std::string& path : paths) out << path << "\n";
  }
  int status = 0;
  const std::string out = Testing::Capture(
      "command -v grub-fstest >/dev/null || exit 127; while IFS= read -r p; do printf '\\n@@file %s\\n' \"$p\";"
      " grub-fstest " + Quote(image) + " blocklist \"$p\" 2>&1; printf '\\n@@status %s\\n' $?; done < " + Quote(list),
      &status);
  EXPECT_NE(status, 127) << "grub-fstest (package grub-common) is missing";
  EXPECT_EQ(status, 0) << out;
  std::map<std::string, std::vector<unsigned long long>> blocks;
  std::size_t at = 0;
  while ((at = out.find("\n@@file ", at)) != std::string::npos) {
    const std::size_t name = at + 8, nameEnd = out.find('\n', name);
    const std::size_t end = out.find("\n@@status ", nameEnd);
    if (nameEnd == std::string::npos || end == std::string::npos) break;
    const std::string path = out.substr(name, nameEnd - name);
    const std::string answer = out.substr(nameEnd + 1, end - nameEnd - 1);
    const std::size_t code = end + 10, statusEnd = out.find('\n', code);
    EXPECT_EQ(out.substr(code, statusEnd == std::string::npos ? std::string::npos : statusEnd - code), "0")
        << path << ": " << answer;
    blocks[path] = GrubBlocksOf(answer, blockSize);
    EXPECT_FALSE(blocks[path].empty()) << path << ": " << answer;
    at = statusEnd == std::string::npos ? out.size() : statusEnd;
  }
  EXPECT_EQ(blocks.size(), paths.size()) << "grub-fstest's block lists:\n" << out;
  return blocks;
}

// The volumes of the full-read tests ("walk" and "links"): thousands (or
// tens) of files, a deep tree, hard
// links, symbolic links, fifos and devices, files fragmented by interleaved
// appends, and swap files below /private/var/vm (one of two extents); the
// guest's listing of it is kept beside it (`image`.list).
inline void MakeWalkVolume(const Testing::TempDir& work, const std::string& image, const std::string& ready,
                           unsigned int manyFiles) {
  const std::string src = work.Join("src");
  std::string script = "set -e; mkdir -p " + Quote(src) + " && cd " + Quote(src) + " && echo base > base.txt";
  EXPECT_EQ(Testing::RunShell(script), 0);
  const std::string made = Normalise(work, MakeIso(work, src, 2048, "w"), "w.img", "--free 12000");
  const std::string tree = work.Join("tree");
  script = "set -e; mkdir -p " + Quote(tree) + " && cd " + Quote(tree) +
           " && mkdir -p many deep/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t links private/var/vm/sub"
           " && for i in $(seq 1 " + std::to_string(manyFiles) + "); do echo $i > many/f$i; done"
           " && echo deep > deep/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/leaf"
           " && head -c 9000 /dev/urandom > links/one && ln links/one links/two && ln links/one many/three"
           " && echo pair > links/pair && ln links/pair deep/a/pair2"
           " && ln -s ../many/f1 links/sym && ln -s /nowhere links/dangling"
           " && echo keep > private/var/keep"
           " && printf '%s\n'"
           " 'mkfifo links/fifo1 links/fifo2'"
           " 'mknod links/cdev c 1 3' 'mknod links/bdev b 7 0'"
           " 'i=0; while [ $i -lt 12 ]; do head -c 70000 /dev/urandom >> frag1; head -c 70000 /dev/urandom >> frag2;"
           " i=$((i+1)); done'"
           " 'head -c 150000 /dev/urandom > private/var/vm/swapfile0; head -c 150000 /dev/urandom > frag3'"
           " 'head -c 150000 /dev/urandom >> private/var/vm/swapfile0'"
           " 'head -c 80000 /dev/urandom > private/var/vm/sub/sleepimage'"
           " > .guest-run && tar -cf ../tree.tar .";
  EXPECT_EQ(Testing::RunShell(script), 0) << script;
  // Filled and listed in one boot; noatime keeps the listing's reads from
  // writing access dates, as the read-only mount of a listing of its own
  // would.
  const std::vector<Testing::GuestFile> files =
      Testing::GuestVm::FillAndList("hfsplus:noatime", made, work.Join("tree.tar"));
  if (files.empty()) return;
  std::ofstream list(image + ".list");
  for (const Testing::GuestFile& f : files)
    list << f.kind << "|" << f.links << "|" << f.size << "|" << f.inode << "|" << f.path << "\n";
  list.close();
  EXPECT_EQ(Testing::RunShell("cp " + Quote(made) + " " + Quote(image) + " && touch " + Quote(ready)), 0);
}

// The guest's listing that MakeWalkVolume kept.
inline std::vector<Testing::GuestFile> WalkVolumeListing(const std::string& image) {
  std::vector<Testing::GuestFile> files;
  std::ifstream in(image + ".list");
  std::string line;
  while (std::getline(in, line)) {
    Testing::GuestFile f;
    std::istringstream fields(line);
    std::string links, size, inode;
    std::getline(fields, f.kind, '|');
    std::getline(fields, links, '|');
    std::getline(fields, size, '|');
    std::getline(fields, inode, '|');
    std::getline(fields, f.path);
    f.links = std::stoull(links);
    f.size = std::stoull(size);
    f.inode = std::stoull(inode);
    files.push_back(f);
  }
  return files;
}

// Volumes the kernel filled in the guest, made once per build directory:
// "plus" (HFS+, 512-byte blocks: Cyrillic, Latin-1 and Greek names of both
// cases, hundreds of files, a deep folder chain, and a random filler that
// the guest deletes) and "hfsx" (HFSX with a binary catalog, holding Bob,
// Carol, alice, Zeta and zeta).
inline std::string CachedGuestVolume(const std::string& name) {
  Testing::GuestCacheLock lock("hfsplus-1");
  const std::string dir = lock.Dir();
  const std::string image = dir + "/" + name + ".img";
  const std::string ready = dir + "/" + name + ".ready";
  if (!std::filesystem::exists(ready)) {
    Testing::TempDir work;
    // "links" is the same without the thousands of files: its catalog
    // stays in its eight extents, which 7-Zip needs.
    if (name == "walk" || name == "links") {
      MakeWalkVolume(work, image, ready, name == "walk" ? 2500 : 30);
      lock.Release();
      EXPECT_TRUE(std::filesystem::exists(ready)) << "no guest-filled volume " << name;
      return image;
    }
    const bool plus = name == "plus";
    const std::string src = work.Join("src");
    std::string script = "set -e; mkdir -p " + Quote(src) + " && cd " + Quote(src) +
                         " && head -c 400000 /dev/urandom > filler.bin && mkdir -p base/sub && echo base > base/sub/one";
    EXPECT_EQ(Testing::RunShell(script), 0);
    const std::string iso = MakeIso(work, src, plus ? 512 : 2048, "g");
    const std::string made = Normalise(work, iso, "g.img", plus ? "--free 3000" : "--free 600 --hfsx");
    const std::string tree = work.Join("tree");
    script = "set -e; mkdir -p " + Quote(tree) + " && cd " + Quote(tree);
    if (plus) {
      script += " && mkdir -p names many deep/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p"
                " && for n in 'яблоко' 'ЯБЛОКО2' 'Ёжик' 'ёлка' 'Я' 'а' 'Ärger' 'äpfel' 'Ωmega' 'ωmega2' 'Zebra' 'apple'"
                " '" + std::string(60, 'N') + "'; do echo \"$n\" > \"names/$n\"; done"
                " && for i in $(seq 1 300); do echo $i > many/Файл-$i; done"
                " && echo deep > deep/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/leaf";
    } else {
      script += " && for n in Bob Carol alice Zeta zeta; do echo $n > $n; done";
    }
    script += " && printf 'rm -f filler.bin\n' > .guest-run && tar -cf ../tree.tar .";
    EXPECT_EQ(Testing::RunShell(script), 0) << script;
    if (Testing::GuestVm::Run("hfsplus", made, "fill", work.Join("tree.tar")) &&
        Testing::RunShell("cp " + Quote(made) + " " + Quote(image) + " && touch " + Quote(ready)) == 0) {
    }
  }
  lock.Release();
  EXPECT_TRUE(std::filesystem::exists(ready)) << "no guest-filled volume " << name;
  return image;
}

// The guest-filled forks volume: 512-byte blocks, three files grown by
// 3 KiB appends in turn, each synced, for this many rounds, so their forks
// run to many extents.
constexpr unsigned int kForkRounds = 40;
constexpr unsigned int kForkBlockSize = 512;

// That volume, made once per build directory: one guest boot serves every
// test program that reads it.
inline std::string AppendedForksVolume() {
  return Testing::GuestMadeImage("hfsplus-forks-1", "forks", [](const std::string& image, const std::string& ready) {
    constexpr unsigned int kRounds = kForkRounds;
    constexpr unsigned int kBlockSize = kForkBlockSize;
    Testing::TempDir work;
    const std::string src = work.Join("src");
    EXPECT_EQ(Testing::RunShell("set -e; mkdir -p " + Quote(src) + " && echo base > " + Quote(src + "/base.txt")), 0);
    const std::string iso = MakeIso(work, src, kBlockSize, "g");
    const std::string made = work.Join("g.img");
    const std::string line = "python3 " + Quote(Testing::SourcePath("tests/resizer/hfsplus/normalise.py")) + " " +
                             Quote(iso) + " " + std::to_string(ApmStart(iso)) + " " + Quote(made) +
                             " --free 6000 2>&1";
    int status = 0;
    const std::string text = Testing::Capture(line, &status);
    EXPECT_EQ(status, 0) << line << "\n" << text;
    const std::string tree = work.Join("tree");
    const std::string script = "set -e; mkdir -p " + Quote(tree) + " && cd " + Quote(tree) +
                               " && printf '%s\\n' 'i=0; while [ $i -lt " + std::to_string(kRounds) +
                               " ]; do for f in one two three; do head -c 3072 /dev/urandom >> $f; sync; done;"
                               " i=$((i+1)); done' > .guest-run && tar -cf ../tree.tar .";
    EXPECT_EQ(Testing::RunShell(script), 0) << script;
    Testing::FillAndKeep("hfsplus", made, work.Join("tree.tar"), image, ready);
  });
}

}  // namespace HfsTest
