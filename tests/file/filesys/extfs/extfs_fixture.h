#pragma once

// ext volumes for the driver tests, made at run time by mke2fs (filled with
// -d and debugfs -w), the views of dumpe2fs and debugfs the tests compare
// with, and direct access to inodes and block maps through the driver.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "file/filesys/extfs/extfs_driver.h"
#include "file/filesys/extfs/extfs_location.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"

namespace ExtfsDriverTest {

// Fails the calling test when an oracle is missing, naming its package.
std::string MissingTools();

// Runs `mkfs` (a whole mke2fs command line without the image) over a fresh
// sparse image of `mib` MiB; "" on success, else what failed.
std::string MakeVolume(const std::string& image, unsigned int mib, const std::string& mkfs);
// A source tree for mke2fs -d under `root`: small and large files, files
// whose maps need single, double and triple indirect blocks (sparse), a
// directory of many names and a long symbolic link.
std::string MakeSourceTree(const std::string& root);
// Runs debugfs -w with one command per line.
std::string Debugfs(const std::string& image, const std::string& commands, bool write = true);
// e2fsck -fn: empty when clean, else its output.
std::string Fsck(const std::string& image);
std::string Md5(const std::string& path);

// One group as dumpe2fs prints it.
struct DumpGroup {
  unsigned long long blockBitmap = 0;
  unsigned long long inodeBitmap = 0;
  unsigned long long inodeTable = 0;
  unsigned int freeBlocks = 0;
  unsigned int freeInodes = 0;
  unsigned int directories = 0;
  unsigned int unusedInodes = 0;
  unsigned int flags = 0;  // 1 INODE_UNINIT, 2 BLOCK_UNINIT, 4 ITABLE_ZEROED
  // "Free blocks:" ranges, [first, last] inclusive.
  std::vector<std::pair<unsigned long long, unsigned long long>> freeRanges;
};
struct Dump {
  std::map<std::string, std::string> header;  // "Block count" -> "8192"
  std::vector<DumpGroup> groups;
};
Dump ReadDump(const std::string& image);

// A mounted driver over an image file, released at the end.
class Mount {
 public:
  explicit Mount(const std::string& image, const void* filter = nullptr, unsigned long filterBits = 0);
  ~Mount();
  extfs::ExtfsDriver* operator->() const { return m_driver; }
  extfs::ExtfsDriver& operator*() const { return *m_driver; }
  extfs::ExtfsDriver* get() const { return m_driver; }
  // Flushes and unmounts.
  void Close();

 private:
  std::unique_ptr<Testing::FileDisk> m_disk;
  extfs::ExtfsDriver* m_driver = nullptr;
};

extfs::ext2_inode ReadInode(extfs::ExtfsDriver& driver, unsigned int index);
// Writes the map, size and block count of an inode back (marks dirty).
void WriteInodeMap(extfs::ExtfsDriver& driver, unsigned int index, const unsigned char* iblock,
                   unsigned long long size, unsigned long long sectors);

// The mapped blocks of an inode in logical order, as the driver's Lookup
// reports them (holes skipped), and the number of Lookup calls it took.
std::vector<unsigned long long> DriverBlocks(extfs::ExtfsDriver& driver, unsigned int index,
                                             unsigned long long* calls = nullptr);
// The mapped runs (logical, physical, length, uninitialised) as Lookup
// answers them, and as debugfs "stat" lists an extent-mapped inode's leaf
// extents (what "ex" prints for the leaves).
struct Run {
  unsigned long long logical, physical, length;
  bool uninitialized;
  bool operator==(const Run&) const = default;
};
std::vector<Run> DriverRuns(extfs::ExtfsDriver& driver, unsigned int index);
std::map<unsigned int, std::vector<Run>> DebugfsRuns(const std::string& image, const std::vector<unsigned int>& inodes);
// debugfs "blocks" of several inodes (numbers, not indexes).
std::map<unsigned int, std::vector<unsigned long long>> DebugfsBlocks(const std::string& image,
                                                                      const std::vector<unsigned int>& inodes);
// The inodes in use (indexes) whose map the tests compare: regular files,
// directories and slow symbolic links, and the reserved inodes with blocks.
std::vector<unsigned int> MappedInodes(extfs::ExtfsDriver& driver);
unsigned int InodeOf(const std::string& image, const std::string& path);

}  // namespace ExtfsDriverTest
