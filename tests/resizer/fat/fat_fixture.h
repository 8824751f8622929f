#pragma once

// FAT images for the processor tests, made at run time by mkfs.fat and
// mtools, and the views of sleuthkit and fsck.fat that the tests compare
// with.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "resizer/backup/image_reader.h"
#include "resizer/fat/fat16_processor.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"

namespace FATTest {

struct Layout {
  int fatBits;             // 12, 16 or 32
  unsigned int sectorSize;
  unsigned int clusterSectors;
  unsigned int fats;
  unsigned int sizeKiB;
};

// Boot-sector facts read straight from an image.
struct Geometry {
  unsigned int sectorSize = 0;
  unsigned int clusterSectors = 0;
  unsigned int reserved = 0;
  unsigned int fats = 0;
  unsigned int fatSectors = 0;
  unsigned int rootSectors = 0;
  unsigned long long dataStart = 0;
  unsigned long long total = 0;
  unsigned int rootCluster = 0;
};

// mkfs.fat over a sparse file; `extra` are more mkfs.fat options.
std::string MakeImage(const Testing::TempDir& dir, const std::string& name, const Layout& layout,
                      const std::string& extra = "");
// Runs mtools commands (one per line, "%I" standing for the image).
void Mtools(const std::string& image, const std::string& script);
// A tree with long names, a nested path, many small files, files of several
// clusters, deleted entries and PAGEFILE.SYS in the root.
void Populate(const Testing::TempDir& dir, const std::string& image);

Geometry ReadGeometry(const std::string& image);
// Overwrites bytes of the image.
void Patch(const std::string& image, unsigned long long offset, const std::vector<unsigned char>& bytes);
void PatchLE(const std::string& image, unsigned long long offset, unsigned long long value, unsigned int bytes);
// FAT entry `cluster` of FAT copy `copy`.
unsigned int ReadFATEntry(const std::string& image, const Geometry& g, int bits, unsigned int copy,
                          unsigned int cluster);
void WriteFATEntry(const std::string& image, const Geometry& g, int bits, unsigned int copy, unsigned int cluster,
                   unsigned int value);

// fsck.fat -n's exit status.
int FsckStatus(const std::string& image);
// The FAT width fsck.fat -v reports.
int FsckWidth(const std::string& image);

// Allocated clusters (block indexes) from blkls -l -a.
std::set<unsigned int> BlklsClusters(const std::string& image, const Geometry& g);
// Next block index of every allocated cluster from fsstat's FAT CONTENTS
// (~0u for end of chain).
std::map<unsigned int, unsigned int> FsstatChains(const std::string& image, const Geometry& g);
// The file-system layout lines of fsstat: name to first and last sector.
std::map<std::string, std::pair<unsigned long long, unsigned long long>> FsstatLayout(const std::string& image);
// Regular files and directories fls -r lists as allocated.
void FlsCounts(const std::string& image, unsigned long long& files, unsigned long long& directories);
// The sleuthkit address of the file at `path` ("/DIR1/PAGEFILE.SYS").
std::string InodeOf(const std::string& image, const std::string& name);
// The clusters (block indexes) istat lists for an address.
std::vector<unsigned int> IstatClusters(const std::string& image, const std::string& inode, const Geometry& g);

// A processor of the image's type placed over the whole image.
struct Opened {
  std::unique_ptr<Testing::FileDisk> disk;
  std::unique_ptr<resizer::FATProcessor> processor;
};
Opened Open(const std::string& image, unsigned int sectorSize, int fatBits);
// Opens and reads the superblock; the error's code, or 0.
unsigned int SuperblockError(const std::string& image, unsigned int sectorSize, int fatBits);
// Opens, reads the superblock and the control structures in `mode` (0 fast,
// 1 full); the error's code, or 0.
unsigned int ReadError(const std::string& image, unsigned int sectorSize, int fatBits, unsigned int kind,
                       std::string* text = nullptr, unsigned int* flags = nullptr);

// How a test backs a FAT partition up by its used blocks.
struct BackupOptions {
  unsigned long long first = 0;        // the partition's first sector on the image
  unsigned int chunkClusters = 0;      // not 0: a hybrid image of chunks of this many clusters
  BackupFileFilter* filter = nullptr;  // the builder's file filter
  std::string appendTo;                // not empty: a new point appended to this archive
  unsigned int lateReads = 0;          // not 0: read through a snapshot whose reads land this many ms late
};
// The archive of the partition of `sectors` sectors whose geometry is `g`;
// empty on failure (reported).
std::string BackUp(const std::string& image, int bits, unsigned long long sectors, const Geometry& g,
                   const BackupOptions& options);
// The reader of an archive and in `item` its last partition; null on
// failure.
std::unique_ptr<resizer::BackupImageReader> OpenArchive(const std::string& archive, unsigned int& item);

}  // namespace FATTest
