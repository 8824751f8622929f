#pragma once

// Fixtures of the ext processor tests: images made at run time with mke2fs
// and debugfs, processors placed on them, and what dumpe2fs and debugfs say
// about the same images.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "resizer/ext2fs/fs_ext2.h"
#include "resizer/ext2fs/fs_ext4.h"
#include "resizer/factory.h"
#include "testing/fdisk_disks.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/resizer/image_fixture.h"

namespace ExtTest {

using ResizerTest::OpenDisk;
using Testing::Quote;

// The three ext classes in the imaging core's table of creators.
inline bool EnableAll() {
  EnableEXT2FS();
  EnableEXT3FS();
  EnableEXT4FS();
  return true;
}

// The placement of a partition for the imaging core's entry, with the ext
// classes as its candidates.
inline PartitionParameters Placement(Fdisk::SimpleDisk* disk, unsigned long long first, unsigned long long sectors,
                                     bool volatile* cancel = nullptr) {
  PartitionParameters p;
  p.Disk = disk;
  p.SectorSize = 512;
  p.FirstSector = first;
  p.Size = sectors;
  p.CancelFlag = cancel;
  p.CandidateTypes = (1u << 4) | (1u << 5) | (1u << 6);
  return p;
}

inline void WriteText(const std::string& path, const std::string& text) {
  Testing::Capture("rm -f " + Quote(path) + " && touch " + Quote(path));
  Testing::WriteFile(path, 0, std::vector<unsigned char>(text.begin(), text.end()));
}

// A new image of `megabytes` made by `mke2fs -q -F <args>`, then changed by
// the debugfs -w requests `commands` (one per line). Fails the test when a
// tool fails.
inline std::string MakeImage(const Testing::TempDir& dir, const std::string& name, unsigned int megabytes,
                             const std::string& args, const std::string& commands = "") {
  const std::string path = dir.Join(name);
  std::string line = "rm -f " + Quote(path) + " && truncate -s " + std::to_string(megabytes) + "M " + Quote(path) +
                     " && mke2fs -q -F " + args + " " + Quote(path) + " 2>&1";
  int status = 0;
  const std::string out = Testing::Capture(line, &status);
  EXPECT_EQ(status, 0) << line << "\n" << out;
  if (!commands.empty()) {
    const std::string script = dir.Join(name + ".debugfs");
    WriteText(script, commands + "\n");
    const std::string run = "debugfs -w -f " + Quote(script) + " " + Quote(path) + " 2>&1";
    const std::string log = Testing::Capture(run, &status);
    EXPECT_EQ(status, 0) << run << "\n" << log;
  }
  return path;
}

// debugfs requests in one read-only run; answers the output of each request.
inline std::vector<std::string> Debugfs(const Testing::TempDir& dir, const std::string& path,
                                        const std::vector<std::string>& requests) {
  const std::string script = dir.Join("requests.debugfs");
  std::string all;
  for (const std::string& r : requests) all += r + "\n";
  WriteText(script, all);
  const std::string out = Testing::Capture("debugfs -f " + Quote(script) + " " + Quote(path) + " 2>/dev/null");
  std::vector<std::string> answers;
  std::istringstream in(out);
  std::string line;
  bool started = false;
  while (std::getline(in, line)) {
    if (line.rfind("debugfs: ", 0) == 0) {
      answers.emplace_back();
      started = true;
      continue;
    }
    if (started) answers.back() += line + "\n";
  }
  return answers;
}

// "Key: value" lines of dumpe2fs -h.
inline std::map<std::string, std::string> DumpHeader(const std::string& path) {
  // dumpe2fs -h names each field once.
  return ResizerTest::ColonFields(Testing::Capture("dumpe2fs -h " + Quote(path) + " 2>/dev/null"));
}

// One group as dumpe2fs lists it.
struct DumpedGroup {
  unsigned long long first = 0, last = 0;
  bool hasChecksum = false;
  unsigned int checksum = 0;
  std::string flags;
  bool superblock = false;
  unsigned long long descFirst = 0, descLast = 0;  // 0, 0: none
  unsigned long long blockBitmap = 0, inodeBitmap = 0, tableFirst = 0, tableLast = 0;
  unsigned int freeBlocks = 0, freeInodes = 0, directories = 0, unusedInodes = 0;
};

inline std::vector<DumpedGroup> DumpGroups(const std::string& path) {
  std::vector<DumpedGroup> groups;
  std::istringstream in(Testing::Capture("dumpe2fs " + Quote(path) + " 2>/dev/null"));
  std::string line;
  auto number = [](const std::string& s, std::size_t at) { return std::stoull(s.substr(at), nullptr, 0); };
  auto range = [&](const std::string& s, std::size_t at, unsigned long long& a, unsigned long long& b) {
    a = number(s, at);
    const auto dash = s.find('-', at);
    const auto stop = s.find_first_of(" ,(", at);
    b = dash != std::string::npos && (stop == std::string::npos || dash < stop) ? number(s, dash + 1) : a;
  };
  while (std::getline(in, line)) {
    if (line.rfind("Group ", 0) == 0 && line.find("(Blocks ") != std::string::npos) {
      DumpedGroup g;
      range(line, line.find("(Blocks ") + 8, g.first, g.last);
      const auto csum = line.find("csum 0x");
      if (csum != std::string::npos) {
        g.hasChecksum = true;
        g.checksum = static_cast<unsigned int>(std::stoul(line.substr(csum + 5), nullptr, 16));
      }
      const auto open = line.find('[');
      if (open != std::string::npos) g.flags = line.substr(open + 1, line.find(']') - open - 1);
      groups.push_back(g);
      continue;
    }
    if (groups.empty()) continue;
    DumpedGroup& g = groups.back();
    if (line.find("uperblock at") != std::string::npos) g.superblock = true;
    auto at = line.find("Group descriptors at ");
    if (at != std::string::npos) range(line, at + 21, g.descFirst, g.descLast);
    at = line.find("Group descriptor at ");
    if (at != std::string::npos) range(line, at + 20, g.descFirst, g.descLast);
    at = line.find("Block bitmap at ");
    if (at != std::string::npos) g.blockBitmap = number(line, at + 16);
    at = line.find("Inode bitmap at ");
    if (at != std::string::npos) g.inodeBitmap = number(line, at + 16);
    at = line.find("Inode table at ");
    if (at != std::string::npos) range(line, at + 15, g.tableFirst, g.tableLast);
    at = line.find(" free blocks, ");
    if (at != std::string::npos) {
      g.freeBlocks = static_cast<unsigned int>(number(line, 0));
      g.freeInodes = static_cast<unsigned int>(number(line, at + 14));
      at = line.find(" inodes, ");
      g.directories = static_cast<unsigned int>(number(line, at + 9));
      at = line.find(" directories, ");
      if (at != std::string::npos) g.unusedInodes = static_cast<unsigned int>(number(line, at + 14));
    }
  }
  return groups;
}

// The used blocks dumpe2fs lists: everything not in a "Free blocks:" list.
inline std::set<unsigned long long> DumpedUsed(const std::string& path, unsigned long long count) {
  std::set<unsigned long long> freeSet;
  std::istringstream in(Testing::Capture("dumpe2fs " + Quote(path) + " 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find("  Free blocks: ");
    if (at != 0) continue;
    std::istringstream list(line.substr(15));
    std::string item;
    while (std::getline(list, item, ',')) {
      if (item.find_first_of("0123456789") == std::string::npos) continue;
      const unsigned long long a = std::stoull(item);
      const auto dash = item.find('-');
      const unsigned long long b = dash == std::string::npos ? a : std::stoull(item.substr(dash + 1));
      for (unsigned long long x = a; x <= b; ++x) freeSet.insert(x);
    }
  }
  std::set<unsigned long long> used;
  for (unsigned long long b = 0; b < count; ++b)
    if (freeSet.count(b) == 0) used.insert(b);
  return used;
}

// Blocks sleuthkit's blkls counts as allocated.
inline std::set<unsigned long long> BlklsUsed(const std::string& path) {
  std::set<unsigned long long> used;
  std::istringstream in(Testing::Capture("blkls -a -l " + Quote(path) + " 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    const auto bar = line.find('|');
    if (bar == std::string::npos || line.find("|a") == std::string::npos) continue;
    if (line.find_first_not_of("0123456789") != bar) continue;
    used.insert(std::stoull(line.substr(0, bar)));
  }
  return used;
}

// A zeroed image of `megabytes` at `copy` holding the blocks set in `used`,
// read from `from` (the source disk or its replay).
inline void CopyBlocks(Fdisk::SimpleDisk* from, const resizer::Bitmap& used, unsigned int blockSize,
                       const std::string& copy, unsigned int megabytes) {
  Testing::RunShell("rm -f " + Quote(copy) + " && truncate -s " + std::to_string(megabytes) + "M " + Quote(copy));
  auto to = Testing::FileDisk::Open(copy, 512);
  const unsigned int spb = blockSize / 512;
  std::vector<unsigned char> block(blockSize);
  for (unsigned long long b = 0; b < used.Count(); ++b) {
    if (!used.Get(b)) continue;
    ASSERT_FALSE(from->IoOp(Fdisk::DiskOpRead, b * spb, block.data(), spb).Failed()) << b;
    ASSERT_FALSE(to->IoOp(Fdisk::DiskOpWrite, b * spb, block.data(), spb).Failed()) << b;
  }
}

// The BLAKE2b digest of every file of the image, as debugfs rdump writes them into
// the new folder `into`, one "hash  ./path" line each, sorted by path.
inline std::string FileHashes(const Testing::TempDir& dir, const std::string& image, const std::string& into) {
  (void)dir;
  Testing::RunShell("rm -rf " + Quote(into) + " && mkdir " + Quote(into));
  Testing::Capture("debugfs -R 'rdump / " + into + "' " + Quote(image) + " 2>&1");
  return Testing::Capture("cd " + Quote(into) + " && find . -type f -print0 | sort -z | xargs -0 -r b2sum");
}

// What dumpe2fs reads from the backup superblock at `superblock` and the
// descriptors after it (libext2fs clears the uninitialised flags of a
// volume opened from a backup: both sides of a comparison get the same).
// Without the state line: libext2fs writes its backups marked not clean,
// the repair copies the primary's state.
inline std::string BackupListing(const std::string& image, unsigned long long superblock = 0,
                                 unsigned int blockSize = 0) {
  const std::string options = superblock == 0 ? std::string()
                                              : "-o superblock=" + std::to_string(superblock) + " -o blocksize=" +
                                                    std::to_string(blockSize) + " ";
  return Testing::Capture("dumpe2fs " + options + Quote(image) + " 2>/dev/null | grep -v '^Filesystem state:'");
}

// Every backup superblock of `copy`, with its descriptors, reads as the
// same backup of `reference`, which mke2fs and debugfs wrote.
// With `primary`, each backup of `copy` is compared with the primary of
// `copy` instead (for a volume without uninitialised groups).
inline void ExpectBackupsEqual(const std::string& copy, const std::string& reference, bool primary = false) {
  const auto header = DumpHeader(reference);
  const unsigned int blockSize = static_cast<unsigned int>(std::stoul(header.at("Block size")));
  unsigned int backups = 0;
  for (const DumpedGroup& g : DumpGroups(reference)) {
    if (!g.superblock || g.first <= 1) continue;
    ++backups;
    const std::string want = BackupListing(reference, g.first, blockSize);
    ASSERT_NE(want.find("Group 0:"), std::string::npos) << want;
    EXPECT_EQ(BackupListing(copy, g.first, blockSize), primary ? BackupListing(copy) : want) << "backup at " << g.first;
  }
  EXPECT_GT(backups, 0u);
}

inline resizer::Ext2fsProcessor* NewProcessor(int type) {
  if (type == 4) return new resizer::Ext4fsProcessor();
  if (type == 5) return new resizer::Ext3fsProcessor();
  return new resizer::Ext2fsProcessor();
}

// A processor of `type` on the whole disk, its superblock read.
inline std::unique_ptr<resizer::Ext2fsProcessor> Open(Fdisk::SimpleDisk* disk, int type,
                                                      unsigned long long sectors = 0) {
  std::unique_ptr<resizer::Ext2fsProcessor> p(NewProcessor(type));
  if (sectors == 0) sectors = disk->GetMaxAbsSector() + 1;
  p->SetPlacement(disk, 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
  p->ReadSuperblock();
  return p;
}

// The processor's class for a file system, as the imaging core detects it.
inline int DetectedType(Fdisk::SimpleDisk* disk, unsigned long long sectors = 0) {
  PartitionParameters params;
  params.Disk = disk;
  params.SectorSize = disk->GetSectorSize();
  params.Size = sectors != 0 ? sectors : disk->GetMaxAbsSector() + 1;
  params.CandidateTypes = (1u << 4) | (1u << 5) | (1u << 6);
  std::unique_ptr<resizer::FSProcessor> p(resizer::DetectSourceFSProcessor(0, params));
  return static_cast<int>(p->FSType());
}

}  // namespace ExtTest
