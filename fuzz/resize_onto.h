#pragma once

// The resize of the volume made of the input (fuzz/volume_image.h) onto a
// second disk in memory, through the imaging core's own entry
// (PartitionParameters::Resize), for the targets whose processors resize
// to a type, cluster size or size of their own choosing (fat, ntfs).
//
// Input: the option byte of fuzz/file_system.h with bit 5 set (its bits 0-1
// the stated type), then three bytes, then the volume:
//   bytes 1-2: the target's size in KiB, little-endian (0: the volume's
//              size; at least one sector)
//   byte 3, bits 0-3: the cluster size: 0 the source's or the processor's
//              choice, 1 to 8 2^(n-1) sectors, above 8 n sectors (which the
//              processors refuse)
//           bit 4: the family's second type (else its first)
//           bit 5: the smallest size that holds the data
//           bit 6: the source checked first and its record handed on, as
//                  the imaging core does (else a record of its placement
//                  alone)
//           bit 7: the target starts 63 sectors into its disk
// A resize that succeeds leaves a target that is detected as the type it
// reports and checks clean with the files, directories and bytes in files
// of the source; one that fails says what is wrong with the volume or the
// target's size; neither writes outside the target's partition or onto the
// source.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz/file_system.h"
#include "fuzz/fuzz.h"
#include "fuzz/volume_image.h"
#include "resizer/parameters.h"
#include "testing/fdisk_disks.h"

namespace Fuzz {

constexpr unsigned int kResize = 0x20;

// The volume as a plain disk, for a resize that reads its source the way it
// reads any partition. A resize onto another disk never writes its source.
class VolumeDisk : public Fdisk::SimpleDisk {
 public:
  explicit VolumeDisk(VolumeImage& image) : m_image(image) {
    m_sectorSize = image.sectorSize;
    Testing::FdiskSetShape(m_maxLocus, m_maxAbsSector, image.sectors, Testing::FdiskGeometry{});
  }
  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override {
    FUZZ_CHECK(op == Fdisk::DiskOpRead);
    if (start > m_image.sectors || count > m_image.sectors - start)
      return Common::Error(COMMON_LOCATION, 0x102801, "outside the volume");
    if (count != 0) std::memcpy(buffer, m_image.Data() + start * m_sectorSize, count * m_sectorSize);
    return Common::Error();
  }

 private:
  VolumeImage& m_image;
};

// The disk a resize writes: kept from input to input like the volume, and
// only the pages the last input wrote are zeroed again. A write outside the
// partition it was given breaks the disk's other partitions, so it stops
// the run; a read outside the disk is an error the resize must report.
class TargetDisk : public Fdisk::SimpleDisk {
 public:
  void Reset(unsigned int sectorSize, unsigned long long first, unsigned long long sectors) {
    for (std::size_t page = 0; page < m_dirty.size(); ++page)
      if (m_dirty[page]) std::memset(m_bytes.data() + page * kPage, 0, std::min(kPage, m_bytes.size() - page * kPage));
    m_sectorSize = sectorSize;
    m_first = first;
    m_sectors = sectors;
    const auto size = static_cast<std::size_t>((first + sectors) * sectorSize);
    if (m_bytes.size() < size) m_bytes.resize(size, 0);
    m_dirty.assign((m_bytes.size() + kPage - 1) / kPage, false);
    Testing::FdiskSetShape(m_maxLocus, m_maxAbsSector, first + sectors, Testing::FdiskGeometry{});
  }
  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override {
    const unsigned long long total = m_first + m_sectors;
    if (op == Fdisk::DiskOpWrite) {
      FUZZ_CHECK(start >= m_first && start <= total && count <= total - start);
      if (count == 0) return Common::Error();
      const std::size_t at = static_cast<std::size_t>(start * m_sectorSize);
      const std::size_t bytes = static_cast<std::size_t>(count * m_sectorSize);
      std::memcpy(m_bytes.data() + at, buffer, bytes);
      // Written from the resize's worker threads.
      const std::lock_guard<std::mutex> lock(m_mutex);
      for (std::size_t page = at / kPage; page <= (at + bytes - 1) / kPage; ++page) m_dirty[page] = true;
      return Common::Error();
    }
    if (start > total || count > total - start) return Common::Error(COMMON_LOCATION, 0x102801, "outside the disk");
    if (count != 0) std::memcpy(buffer, m_bytes.data() + start * m_sectorSize, count * m_sectorSize);
    return Common::Error();
  }

 private:
  static constexpr std::size_t kPage = 64 * 1024;
  std::vector<unsigned char> m_bytes;
  std::vector<bool> m_dirty;
  std::mutex m_mutex;
  unsigned long long m_first = 0;
  unsigned long long m_sectors = 0;
};

inline unsigned int ResizeFamilyMask(std::initializer_list<int> family) {
  unsigned int mask = 0;
  for (int type : family) mask |= 1u << type;
  return mask;
}

inline fs_type ResizeStatedType(unsigned int options, std::initializer_list<int> family) {
  const unsigned int stated = options & 3;
  return static_cast<fs_type>(stated < family.size() ? family.begin()[stated] : 0);
}

// A refusal must be one the volume may cause.
inline void ResizeRefused(const Common::Error& e, VolumeErrorTest accepted) {
  if (std::getenv("FUZZ_SHOW") != nullptr) std::printf("refused: 0x%x\n", e.GetCode());
  if (!accepted(e)) {
    const Common::WString text = e.GetText();
    std::fprintf(stderr, "error 0x%x: %s\n", e.GetCode(), std::string(text.begin(), text.end()).c_str());
    FUZZ_CHECK(accepted(e));
  }
}

// The target of a resize, read back by the same processors on its own: the
// type the resize reported, a clean check, the source's files, directories
// and bytes in files.
inline void CheckResizedTarget(TargetDisk& target, const PartitionParameters& result,
                               std::initializer_list<int> family) {
  PartitionParameters detected;
  detected.Disk = &target;
  detected.SectorSize = result.SectorSize;
  detected.FirstSector = result.FirstSector;
  detected.Size = result.Size;
  detected.CandidateTypes = ResizeFamilyMask(family);
  PartitionParameters checked = detected;
  const Common::Error found = detected.DetectFileSystem();
  const Common::Error clean = checked.Check();
  for (const Common::Error* e : {&found, &clean}) {
    if (e->Failed()) {
      const Common::WString text = e->GetText();
      std::fprintf(stderr, "resized target: error 0x%x: %s\n", e->GetCode(),
                   std::string(text.begin(), text.end()).c_str());
    }
  }
  FUZZ_CHECK(found.IsSuccess() && clean.IsSuccess());
  FUZZ_CHECK(detected.FSType == result.FSType && checked.FSType == result.FSType);
  FUZZ_CHECK(result.FSSize != 0 && result.FSSize <= result.Size);
  FUZZ_CHECK(checked.FreeBlockCount <= checked.BlockCount);
  if (checked.FilesCount != result.FilesCount || checked.DirectoriesCount != result.DirectoriesCount ||
      checked.FileBytes != result.FileBytes)
    std::fprintf(stderr, "resized target: %llu files, %llu directories, %llu bytes; the source %llu, %llu, %llu\n",
                 checked.FilesCount, checked.DirectoriesCount, checked.FileBytes, result.FilesCount,
                 result.DirectoriesCount, result.FileBytes);
  FUZZ_CHECK(checked.FilesCount == result.FilesCount && checked.DirectoriesCount == result.DirectoriesCount &&
             checked.FileBytes == result.FileBytes);
}

// The volume resized onto a second disk the way option bit 5 says; `in`
// stands after the option byte.
inline void ResizeOnto(Input& in, unsigned int options, std::initializer_list<int> family,
                       VolumeErrorTest accepted) {
  const unsigned long long targetKiB = in.Word();
  const unsigned int how = in.Byte();
  static VolumeImage image;
  image.Make(in);
  VolumeDisk disk(image);

  PartitionParameters source;
  source.Disk = &disk;
  source.SectorSize = image.sectorSize;
  source.FirstSector = 0;
  source.Size = image.sectors;
  source.FSType = ResizeStatedType(options, family);
  source.CandidateTypes = ResizeFamilyMask(family);
  if ((how & 0x40) != 0) {
    const Common::Error checked = source.Check();
    if (checked.Failed()) {
      ResizeRefused(checked, accepted);
      return;
    }
  }

  const unsigned long long sectors =
      targetKiB == 0 ? image.sectors : std::max<unsigned long long>(targetKiB * 1024 / image.sectorSize, 1);
  const unsigned long long first = (how & 0x80) != 0 ? 63 : 0;
  static TargetDisk target;
  target.Reset(image.sectorSize, first, sectors);
  PartitionParameters result;
  result.Disk = &target;
  result.SectorSize = image.sectorSize;
  result.FirstSector = first;
  result.Size = sectors;
  FormatParameters format;
  const unsigned int type = (how & 0x10) != 0 && family.size() > 1 ? 1 : 0;
  format.FS = static_cast<fs_type>(family.begin()[type]);
  const unsigned int cluster = how & 15;
  format.BlockSize = cluster == 0 ? 0 : cluster <= 8 ? 1u << (cluster - 1) : cluster;
  format.MinimizeSize = (how & 0x20) != 0;
  bool changed = false;
  const Common::Error resized = result.Resize(source, format, changed);
  if (resized.Failed()) {
    ResizeRefused(resized, accepted);
    return;
  }
  CheckResizedTarget(target, result, family);
  if (std::getenv("FUZZ_SHOW") != nullptr)
    std::printf("resized: type %d, %llu of %llu sectors, %llu files, %llu directories\n",
                static_cast<int>(result.FSType), result.FSSize, result.Size, result.FilesCount,
                result.DirectoriesCount);
}

// The whole input of a resize (option bit 5 set).
inline int RunResizeOnto(const std::uint8_t* data, std::size_t size, std::initializer_list<int> family,
                         VolumeErrorTest accepted = IsVolumeError) {
  Input in(data, size);
  const unsigned int options = in.Byte();
  ResizeOnto(in, options, family, accepted);
  return 0;
}

}  // namespace Fuzz
