#pragma once

// FAT volumes for the driver tests, made at run time by mkfs.fat and filled
// by mtools, the views of dosfstools, mtools and sleuthkit the tests compare
// with, and a walk of the whole tree through the driver.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "file/filesys/fat/fat_driver.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"

namespace FatDriverTest {

struct Layout {
  unsigned int bits;  // 12, 16 or 32
  unsigned int sectorSize;
  unsigned int clusterSectors;
  unsigned int fats;
  unsigned int sizeKiB;
  std::string Name() const;
};
// FAT12, 16 and 32; 512- and 4096-byte sectors; 1, 8 and 64 sectors per
// cluster; 1 and 2 FATs.
const std::vector<Layout>& Layouts();

// Fails the calling test (ASSERT) when a tool is missing, naming its package.
void RequireTools();

// mkfs.fat over a sparse file; `extra` are more options.
std::string MakeVolume(const Testing::TempDir& dir, const std::string& name, const Layout& layout,
                       const std::string& extra = "-n KESTROMVOL");
// Runs mtools commands, one per line, "%I" standing for the image.
void Mtools(const std::string& image, const std::string& script);
// The tree of the tests (sources under dir/src, copied with mcopy -m): long,
// non-ASCII and deleted names, names that fill long-name pieces exactly, a
// nested path, a directory of many entries, a fragmented file.
void Populate(const Testing::TempDir& dir, const std::string& image);

void PatchLE(const std::string& image, unsigned long long offset, unsigned long long value, unsigned int bytes);
unsigned long long ReadLE(const std::string& image, unsigned long long offset, unsigned int bytes);

// fsck.fat -n's exit status, and the FAT width and free clusters its -v
// report gives.
int FsckStatus(const std::string& image);
std::string FsckReport(const std::string& image);
int FsckWidth(const std::string& image);
unsigned long long FsckFreeClusters(const std::string& image);
// The number after `key` on the first line that has it ("sector size: 512").
unsigned long long ReportNumber(const std::string& report, const std::string& key);
// The number right in front of `key` ("1014 data clusters").
unsigned long long NumberBefore(const std::string& report, const std::string& key);

// Drops the test's reference; wrappers still alive keep the driver.
struct ReleaseDriver {
  void operator()(FATDriver* driver) const { driver->Release(); }
};
// A driver over the whole image, with one reference held by the test.
struct Mounted {
  std::unique_ptr<Testing::FileDisk> disk;
  std::unique_ptr<FATDriver, ReleaseDriver> driver;
  Mounted() = default;
  Mounted(Mounted&&) = default;
  Mounted& operator=(Mounted&&) = default;
  ~Mounted() { driver.reset(); }
};
Mounted Mount(const std::string& image, unsigned int sectorSize, const void* filter = nullptr,
              unsigned long long filterBits = 0);
// The probe over the image: true when it answered a driver.
bool Probes(const std::string& image, unsigned int sectorSize);

// One listed entry.
struct Item {
  std::string path;       // "/dir/name", UTF-8
  std::string shortName;  // the visible short name, UTF-8
  bool hasLongName = false;
  bool directory = false;
  unsigned long long size = 0;
  long long modification = 0;  // milliseconds
  unsigned int cluster = 0;    // first cluster, 0 for none
};
// Every entry below the root, depth first.
std::vector<Item> Walk(FATDriver& driver);

// The chain lines fsstat prints under FAT CONTENTS ("39-50 (12) -> EOF").
std::set<std::string> FsstatChains(const std::string& image);
// The same lines from the driver's chain walks of `items` (and the FAT32
// root).
std::set<std::string> DriverChains(FATDriver& driver, const std::vector<Item>& items);

}  // namespace FatDriverTest
