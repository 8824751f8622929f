#pragma once

// Volumes of the driver's tests: xorriso's HFS+ volume inside its ISO or
// grown into a volume of its own (normalise.py), mounted through the probe
// and released as the framework releases it; what blkid, file, sha256sum and
// the processors' strict full read say of an image.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "file/filesys/hfsplus/hfsplus_catalog.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/mount_handler.h"
#include "resizer/hfsplus/fs_hfsplus.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/resizer/copy_only_fixture.h"

namespace HfsEngineTest {

using hfsplus::HFSPlusDriver;
using hfsplus::HFSPlusString;
using hfsplus::HostString;
using hfsplus::kVolumeHeaderOffset;
using Testing::Quote;

inline unsigned int NextMountCacheId() {
  static unsigned int id = 0x1586000;
  return ++id;
}

struct Apm {
  unsigned long long start = 0;
  unsigned long long size = 0;
};

inline Apm ApmOf(const std::string& iso) {
  const std::string out = Testing::Capture("xorriso -indev " + Quote(iso) + " -report_system_area plain 2>&1");
  std::smatch m;
  Apm apm;
  EXPECT_TRUE(std::regex_search(out, m, std::regex(R"(APM start and size :\s+2\s+(\d+)\s+(\d+))")))
      << "xorriso (package xorriso): " << out;
  if (!m.empty()) {
    apm.start = std::stoull(m[1]);
    apm.size = std::stoull(m[2]);
  }
  return apm;
}

inline std::string MakeIso(const Testing::TempDir& dir, const std::string& src) {
  const std::string iso = dir.Join("v.iso");
  int status = 0;
  const std::string out = Testing::Capture("xorriso -as mkisofs -hfsplus -hfsplus-block-size 2048 -R -V EngineVol -o " +
                                               Quote(iso) + " " + Quote(src) + " 2>&1",
                                           &status);
  EXPECT_EQ(status, 0) << "xorriso (package xorriso): " << out;
  return iso;
}

// xorriso's volume cut out and grown into a volume of its own with free space.
inline std::string MakeGrown(const Testing::TempDir& dir, const std::string& iso, bool hfsx, const std::string& name) {
  const std::string made = dir.Join(name);
  int status = 0;
  const std::string out = Testing::Capture(
      "python3 " + Quote(Testing::SourcePath("tests/resizer/hfsplus/normalise.py")) + " " + Quote(iso) + " " +
          std::to_string(ApmOf(iso).start) + " " + Quote(made) + " --grow-to 8192" + (hfsx ? " --hfsx" : "") + " 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  return made;
}

inline std::string Sha256(const std::string& path) {
  const std::string out = Testing::Capture("sha256sum " + Quote(path));
  return out.substr(0, 64);
}

// The HFS+ probe in the mount layer's slot for the life of the object. The
// driver fills the slot at load; this keeps a test's mounts whole where
// another test of the same program emptied it.
struct ScopedHfsPlusProbe {
  ScopedHfsPlusProbe()
      : old(FileSystemProbes::SetProbe(FileSystemProbes::kHfsPlus, &MountHFSPlusFileSystemImplementation)) {}
  ~ScopedHfsPlusProbe() { FileSystemProbes::SetProbe(FileSystemProbes::kHfsPlus, old); }
  ScopedHfsPlusProbe(const ScopedHfsPlusProbe&) = delete;
  ScopedHfsPlusProbe& operator=(const ScopedHfsPlusProbe&) = delete;
  MountImplementation old;
};

// A mounted driver and its disk, released as the framework releases it.
struct Mounted {
  // `throughAny`: through the mount layer's probing (with the HFS+ probe
  // installed), else the HFS+ probe alone.
  Mounted(const std::string& image, unsigned long long first = 0, unsigned long long count = 0, bool throughAny = true)
      : disk(Testing::FileDisk::Open(image)) {
    if (count == 0) count = std::filesystem::file_size(image) / 512;
    FileSystemMountHandler* h = nullptr;
    if (throughAny) {
      const ScopedHfsPlusProbe probe;
      h = MountAnyFileSystemImplementation(disk.get(), first, count, NextMountCacheId(), nullptr, nullptr, 0);
    } else {
      h = MountHFSPlusFileSystemImplementation(disk.get(), first, count, NextMountCacheId(), nullptr, nullptr, 0);
    }
    if (h != nullptr) {
      h->AddRef();
      handler = h;
      driver = dynamic_cast<HFSPlusDriver*>(h);
    }
  }
  ~Mounted() { Release(); }
  void Release() {
    // No change may take a node past what it secured: such a node may grow
    // the tree file half-way through the change.
    if (handler != nullptr) {
      EXPECT_EQ(hfsplus::DriverBTree::NodesTakenPastSecured(), securedAtMount) << "B-tree nodes taken past what changes secured";
      handler->Release();
    }
    handler = nullptr;
    driver = nullptr;
  }
  std::unique_ptr<Testing::FileDisk> disk;
  FileSystemMountHandler* handler = nullptr;
  HFSPlusDriver* driver = nullptr;
  unsigned long long securedAtMount = hfsplus::DriverBTree::NodesTakenPastSecured();
};

inline std::string Label(HFSPlusDriver& d) {
  unsigned short buffer[256] = {};
  d.GetVolumeLabel(buffer, 256);
  std::string out;
  for (unsigned int i = 0; buffer[i] != 0; ++i) out += static_cast<char>(buffer[i]);
  return out;
}

// The total, free block count and block size `file -s` prints must be what
// the driver reports.
inline void ExpectSizesOfFile(HFSPlusDriver& d, const std::string& image) {
  const std::string file = Testing::Capture("file -s " + Quote(image));
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(file, m, std::regex(R"(block size: (\d+), number of blocks: (\d+), free blocks: (\d+))")))
      << "file (package file): " << file;
  const unsigned long long block = std::stoull(m[1]);
  long long total = 0, free = 0, available = 0;
  d.GetDriveSize(total, free, available);
  EXPECT_EQ(static_cast<unsigned long long>(total), block * std::stoull(m[2])) << file;
  EXPECT_EQ(static_cast<unsigned long long>(free), block * std::stoull(m[3])) << file;
  EXPECT_EQ(available, free);
}

inline std::string BlkidLabel(const std::string& image) {
  std::string out = Testing::Capture("blkid -o value -s LABEL " + Quote(image));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline unsigned int AttributesOnDisk(const std::string& image) {
  const auto bytes = Testing::ReadFile(image, kVolumeHeaderOffset + 4, 4);
  return Common::LoadBE32(bytes.data());
}

// The processors' strict full read of the whole volume: every fork, tree
// and bitmap bit checked.
inline std::string StrictFullRead(const std::string& image) {
  auto disk = Testing::FileDisk::Open(image);
  const bool hfsx = Testing::ReadFile(image, kVolumeHeaderOffset, 2)[1] == 'X';
  try {
    if (hfsx) {
      auto p = CopyOnlyTest::Open<resizer::HFSXProcessor>(disk.get(), 0, 0);
      p->ReadControlStructures(0, nullptr);
    } else {
      auto p = CopyOnlyTest::Open<resizer::HFSPlusProcessor>(disk.get(), 0, 0);
      p->ReadControlStructures(0, nullptr);
    }
  } catch (const Common::Error& e) {
    const Common::WString text = e.GetText();
    return std::to_string(e.GetCode()) + " " + std::string(text.begin(), text.end());
  }
  return "";
}

inline HFSPlusString Name(const std::string& ascii) {
  HostString text(ascii.begin(), ascii.end());
  return HFSPlusString(text);
}

}  // namespace HfsEngineTest
