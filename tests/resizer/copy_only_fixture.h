#pragma once

// What the tests of the copy-only processors (XFS, Reiser4) share: a
// processor placed on a disk, the code of what a call throws, bitmaps
// compared, bytes of an image patched and put back, and the imaging core's
// copy of a whole partition.

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "resizer/bitmap.h"
#include "resizer/parameters.h"
#include "resizer/partition_operations.h"
#include "testing/fdisk_disks.h"
#include "testing/shell_quote.h"
#include "tests/resizer/error_text.h"

namespace CopyOnlyTest {

using ResizerTest::CodeOf;
using Testing::Quote;

// The first block where two bitmaps differ, or ~0 when they agree.
inline unsigned long long FirstDifference(const resizer::Bitmap& a, const resizer::Bitmap& b) {
  if (a.Count() != b.Count()) return 0;
  for (unsigned long long i = 0; i < a.Count(); ++i)
    if (a.Get(i) != b.Get(i)) return i;
  return ~0ull;
}

// A processor of class P placed from `first` to the end of the disk (or over
// `sectors`).
template <class P>
std::unique_ptr<P> Place(Fdisk::SimpleDisk* disk, unsigned long long first = 0, unsigned long long sectors = 0) {
  auto p = std::make_unique<P>();
  if (sectors == 0) sectors = disk->GetMaxAbsSector() + 1 - first;
  p->SetPlacement(disk, 0, first, sectors, nullptr, nullptr, nullptr, nullptr);
  return p;
}

// The same, its superblock read.
template <class P>
std::unique_ptr<P> Open(Fdisk::SimpleDisk* disk, unsigned long long first = 0, unsigned long long sectors = 0) {
  auto p = Place<P>(disk, first, sectors);
  p->ReadSuperblock();
  return p;
}

// Bytes of an image changed for one case and put back afterwards, so the
// cases share one image.
class Patcher {
 public:
  explicit Patcher(std::string path) : m_path(std::move(path)) {}
  ~Patcher() { Restore(); }
  Patcher(const Patcher&) = delete;
  Patcher& operator=(const Patcher&) = delete;

  void Bytes(unsigned long long at, const std::vector<unsigned char>& bytes) {
    m_saved.emplace_back(at, Testing::ReadFile(m_path, static_cast<std::size_t>(at), bytes.size()));
    Testing::WriteFile(m_path, static_cast<std::size_t>(at), bytes);
  }
  void Byte(unsigned long long at, unsigned char v) { Bytes(at, {v}); }
  void BE16(unsigned long long at, unsigned int v) {
    unsigned char b[2];
    Common::StoreBE16(b, static_cast<std::uint16_t>(v));
    Bytes(at, std::vector<unsigned char>(b, b + 2));
  }
  void BE32(unsigned long long at, unsigned int v) {
    unsigned char b[4];
    Common::StoreBE32(b, v);
    Bytes(at, std::vector<unsigned char>(b, b + 4));
  }
  void BE64(unsigned long long at, unsigned long long v) {
    unsigned char b[8];
    Common::StoreBE64(b, v);
    Bytes(at, std::vector<unsigned char>(b, b + 8));
  }
  void LE16(unsigned long long at, unsigned int v) {
    unsigned char b[2];
    Common::StoreLE16(b, static_cast<std::uint16_t>(v));
    Bytes(at, std::vector<unsigned char>(b, b + 2));
  }
  void LE64(unsigned long long at, unsigned long long v) {
    unsigned char b[8];
    Common::StoreLE64(b, v);
    Bytes(at, std::vector<unsigned char>(b, b + 8));
  }
  unsigned int ReadBE32(unsigned long long at) const {
    return Common::LoadBE32(Testing::ReadFile(m_path, static_cast<std::size_t>(at), 4).data());
  }
  void Restore() {
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it)
      Testing::WriteFile(m_path, static_cast<std::size_t>(it->first), it->second);
    m_saved.clear();
  }

 protected:
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
  std::vector<std::pair<unsigned long long, std::vector<unsigned char>>> m_saved;
};

// The entry layer's copy of the file system of `type` on the whole of
// `from` onto the whole of `to`, as a restore or a clone asks it; `to`'s
// description comes back in `dst`.
inline Common::Error CopyThroughEntry(Fdisk::SimpleDisk* from, Fdisk::SimpleDisk* to, int type,
                                      PartitionParameters& dst) {
  PartitionParameters src;
  src.Disk = from;
  src.SectorSize = 512;
  src.Size = from->GetMaxAbsSector() + 1;
  src.FSType = static_cast<fs_type>(type);
  src.CandidateTypes = 1u << type;
  dst = PartitionParameters();
  dst.Disk = to;
  dst.SectorSize = 512;
  dst.Size = to->GetMaxAbsSector() + 1;
  FormatParameters format;
  format.FS = static_cast<fs_type>(type);
  bool changed = false;
  return resizer::entry::Resize(dst, src, format, changed);
}

// The counts a copy-only processor never walks for (files, directories,
// file bytes, special files) are 0 after a pass of its own, come from the
// description of an earlier pass, and go into its own description
// unchanged, as do those a description hands it.
template <class P>
void ExpectCountsCarried(Fdisk::SimpleDisk* disk) {
  PartitionParameters saved;
  {
    auto p = Open<P>(disk);
    p->ReadControlStructures(0, nullptr);
    p->SaveInformation(saved);
  }
  unsigned long long PartitionParameters::*const counts[] = {
      &PartitionParameters::FilesCount,      &PartitionParameters::DirectoriesCount, &PartitionParameters::FileBytes,
      &PartitionParameters::HardLinkCount,   &PartitionParameters::SymLinkCount,
      &PartitionParameters::BlockDeviceCount, &PartitionParameters::CharDeviceCount, &PartitionParameters::SocketCount,
      &PartitionParameters::FifoCount};
  unsigned long long value = 2;
  for (const auto count : counts) {
    EXPECT_EQ(saved.*count, 0u);
    saved.*count = value++;
  }
  PartitionParameters again, loaded;
  {
    auto p = Open<P>(disk);
    p->ReadControlStructures(0, &saved);
    p->SaveInformation(again);
  }
  {
    auto p = Place<P>(disk);
    p->LoadInformation(saved);
    p->SaveInformation(loaded);
  }
  for (const auto count : counts) EXPECT_EQ(again.*count, saved.*count);
  for (std::size_t i = 3; i < std::size(counts); ++i) EXPECT_EQ(loaded.*counts[i], saved.*counts[i]);
  EXPECT_EQ(again.FreeBlockCount, saved.FreeBlockCount);
}

}  // namespace CopyOnlyTest
