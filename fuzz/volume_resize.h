#pragma once

// A resize of the volume made of the input (fuzz/volume_image.h) through
// the imaging core's own entry: the volume is checked, then resized onto a
// second memory disk or over itself on its own disk, to a size the input
// gives. A resize that reports success leaves a target that the same
// processor detects and checks clean, with the source's files; a refused
// one gives an error of the imaging core that says why. The writes stay on
// the target (and, over itself, on the source), a copy onto another disk
// never writes to the source, and a refusal that reports the target
// unchanged wrote nothing to it (over itself: left a volume that checks
// as before).
//
// Resize bytes (after the option byte, before the volume):
//   2 bytes: the target's size in KiB, little-endian (0: the source's)
//   2 bytes: the target's start minus the source's in sectors, signed
//            (over itself with a shifted start only)

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fuzz/fuzz.h"
#include "fuzz/volume_image.h"
#include "resizer/parameters.h"
#include "testing/fdisk_disks.h"

namespace Fuzz {

// How the volume is resized (option bits 4-5).
enum class ResizeMode : unsigned int { kNone = 0, kOtherDisk = 1, kOverItself = 2, kShifted = 3 };

struct ResizeRequest {
  ResizeMode mode = ResizeMode::kNone;
  unsigned long long targetKiB = 0;
  long long shift = 0;  // sectors
  bool checkedRecord = false;  // the resize starts from the check's record
};

inline ResizeRequest TakeResizeRequest(unsigned int options, Input& in) {
  ResizeRequest r;
  r.mode = static_cast<ResizeMode>((options >> 4) & 3);
  if (r.mode == ResizeMode::kNone) return r;
  r.targetKiB = in.Word();
  r.shift = static_cast<short>(static_cast<unsigned short>(in.Word()));
  if (r.mode != ResizeMode::kShifted) r.shift = 0;
  r.checkedRecord = (options & 0x40) != 0;
  return r;
}

// A disk in memory, sparse in chunks, whose unwritten sectors read as the
// volume image laid at `imageAt` (zeros elsewhere). Writes of zeros onto
// sectors that read as zeros keep no chunk, so a journal cleared on a large
// volume costs nothing. The engine may read and write from its workers'
// threads.
class OverlayDisk : public Fdisk::SimpleDisk {
 public:
  OverlayDisk(const VolumeImage* image, unsigned long long imageAt, unsigned long long sectors,
              unsigned int sectorSize)
      : m_image(image), m_imageAt(imageAt), m_sectors(sectors) {
    m_sectorSize = sectorSize;
    Testing::FdiskSetShape(m_maxLocus, m_maxAbsSector, sectors, Testing::FdiskGeometry{});
  }

  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override {
    if ((op != Fdisk::DiskOpRead && op != Fdisk::DiskOpWrite) || start > m_sectors || count > m_sectors - start)
      return Common::Error(COMMON_LOCATION, 0x102801, "outside the disk");
    std::lock_guard<std::mutex> lock(m_mutex);
    if (op == Fdisk::DiskOpWrite && count != 0) {
      ++m_writes;
      m_lowestWritten = std::min(m_lowestWritten, start);
      m_writtenEnd = std::max(m_writtenEnd, start + count);
    }
    if (buffer == nullptr) return Common::Error();
    auto* bytes = static_cast<unsigned char*>(buffer);
    unsigned long long at = start * m_sectorSize;
    const unsigned long long end = (start + count) * m_sectorSize;
    while (at < end) {
      const unsigned long long chunk = at / kChunk, offset = at % kChunk;
      const std::size_t n = static_cast<std::size_t>(std::min(end - at, kChunk - offset));
      auto it = m_chunks.find(chunk);
      if (op == Fdisk::DiskOpRead) {
        if (it != m_chunks.end())
          std::memcpy(bytes, it->second.get() + offset, n);
        else
          Underlying(at, n, bytes);
      } else {
        if (it == m_chunks.end() && !(IsZero(bytes, n) && UnderlyingIsZero(at, n))) {
          auto fresh = std::make_unique<unsigned char[]>(kChunk);
          Underlying(chunk * kChunk, kChunk, fresh.get());
          it = m_chunks.emplace(chunk, std::move(fresh)).first;
        }
        if (it != m_chunks.end()) std::memcpy(it->second.get() + offset, bytes, n);
      }
      bytes += n;
      at += n;
    }
    return Common::Error();
  }

  unsigned long long Writes() const { return m_writes; }
  // The written sectors lie in [LowestWritten, WrittenEnd) (empty when none).
  unsigned long long LowestWritten() const { return m_lowestWritten; }
  unsigned long long WrittenEnd() const { return m_writtenEnd; }

 private:
  static constexpr unsigned long long kChunk = 65536;

  static bool IsZero(const unsigned char* p, std::size_t n) {
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
  }
  // The image's bytes under disk bytes [at, at + n).
  void Underlying(unsigned long long at, std::size_t n, unsigned char* out) const {
    std::memset(out, 0, n);
    if (m_image == nullptr) return;
    const unsigned long long from = m_imageAt * m_sectorSize, to = from + m_image->size;
    const unsigned long long lo = std::max(at, from), hi = std::min(at + n, to);
    if (lo < hi) std::memcpy(out + (lo - at), m_image->Data() + (lo - from), static_cast<std::size_t>(hi - lo));
  }
  bool UnderlyingIsZero(unsigned long long at, std::size_t n) const {
    if (m_image == nullptr) return true;
    const unsigned long long from = m_imageAt * m_sectorSize, to = from + m_image->size;
    const unsigned long long lo = std::max(at, from), hi = std::min(at + n, to);
    return lo >= hi || IsZero(m_image->Data() + (lo - from), static_cast<std::size_t>(hi - lo));
  }

  const VolumeImage* m_image;
  unsigned long long m_imageAt;
  unsigned long long m_sectors;
  std::mutex m_mutex;
  std::unordered_map<unsigned long long, std::unique_ptr<unsigned char[]>> m_chunks;
  unsigned long long m_writes = 0;
  unsigned long long m_lowestWritten = ~0ull;
  unsigned long long m_writtenEnd = 0;
};

using ResizeErrorTest = bool (*)(const Common::Error& e);

inline void ShowError(const char* what, const Common::Error& e) {
  const Common::WString text = e.GetText();
  std::fprintf(stderr, "%s 0x%x: %s\n", what, e.GetCode(), std::string(text.begin(), text.end()).c_str());
}

// Runs the request over the volume in `image`; `family` and `stated` as in
// RunFileSystem.
inline void ResizeVolume(VolumeImage& image, const ResizeRequest& r, fs_type stated, fs_type type,
                         std::initializer_list<int> family, ResizeErrorTest accepted) {
  const bool show = std::getenv("FUZZ_SHOW") != nullptr;
  const unsigned int sectorSize = image.sectorSize;
  const unsigned long long sourceSectors = image.sectors;
  const unsigned long long targetSectors =
      r.targetKiB == 0 ? sourceSectors : std::max<unsigned long long>(r.targetKiB * 1024 / sectorSize, 1);
  // A few sectors past every partition: a write there is outside it.
  const unsigned long long guard = 64;
  const bool otherDisk = r.mode == ResizeMode::kOtherDisk;
  const unsigned long long sourceStart = r.shift < 0 ? static_cast<unsigned long long>(-r.shift) : 0;
  const unsigned long long targetStart = otherDisk ? 0 : sourceStart + r.shift;
  const unsigned long long diskSectors =
      otherDisk ? sourceSectors + guard : std::max(sourceStart + sourceSectors, targetStart + targetSectors) + guard;
  OverlayDisk sourceDisk(&image, sourceStart, diskSectors, sectorSize);
  std::unique_ptr<OverlayDisk> other;
  if (otherDisk) other = std::make_unique<OverlayDisk>(nullptr, 0, targetSectors + guard, sectorSize);
  OverlayDisk& targetDisk = otherDisk ? *other : sourceDisk;

  unsigned int candidates = 0;
  for (int t : family) candidates |= 1u << t;
  PartitionParameters source;
  source.Disk = &sourceDisk;
  source.SectorSize = sectorSize;
  source.FirstSector = sourceStart;
  source.Size = sourceSectors;
  source.FSType = stated;
  source.CandidateTypes = candidates;
  // The check's record: the source's files, and the figures the imaging
  // core resizes from when asked to.
  PartitionParameters checked = source;
  const Common::Error check = checked.Check();
  if (check.Failed()) {
    if (show) std::printf("refused by the check: 0x%x\n", check.GetCode());
    if (!accepted(check)) ShowError("check error", check);
    FUZZ_CHECK(accepted(check));
    return;
  }
  FUZZ_CHECK(sourceDisk.Writes() == 0);
  const PartitionParameters& from = r.checkedRecord ? checked : source;

  PartitionParameters target;
  target.Disk = &targetDisk;
  target.SectorSize = sectorSize;
  target.FirstSector = targetStart;
  target.Size = targetSectors;
  target.CandidateTypes = candidates;
  FormatParameters format;
  format.FS = type;
  bool changed = false;
  const Common::Error resized = target.Resize(from, format, changed);
  if (otherDisk) FUZZ_CHECK(sourceDisk.Writes() == 0);
  // Only the target's sectors are written, and over itself the source's.
  if (targetDisk.Writes() != 0) {
    const unsigned long long lo = otherDisk ? targetStart : std::min(sourceStart, targetStart);
    const unsigned long long hi =
        otherDisk ? targetStart + targetSectors : std::max(sourceStart + sourceSectors, targetStart + targetSectors);
    FUZZ_CHECK(targetDisk.LowestWritten() >= lo && targetDisk.WrittenEnd() <= hi);
  }
  if (resized.Failed()) {
    if (show) std::printf("resize refused: 0x%x (%s)\n", resized.GetCode(), changed ? "changed" : "unchanged");
    if (!accepted(resized)) ShowError("resize error", resized);
    FUZZ_CHECK(accepted(resized));
    if (otherDisk && !changed) FUZZ_CHECK(targetDisk.Writes() == 0);
    if (!otherDisk && !changed) {
      // Over itself, a refusal that left the volume unchanged leaves it
      // as it was checked.
      PartitionParameters still = source;
      const Common::Error again = still.Check();
      if (again.Failed()) ShowError("the refused volume fails its check:", again);
      FUZZ_CHECK(!again.Failed());
      FUZZ_CHECK(still.FilesCount == checked.FilesCount && still.DirectoriesCount == checked.DirectoriesCount);
    }
    return;
  }

  // A move over the source by part of a block puts the volume on the
  // source's sector grid, up to a block's sectors into its partition; the
  // result says where it starts, and the caller's partition follows it.
  FUZZ_CHECK(target.FirstSector >= targetStart && target.Size <= targetSectors &&
             target.FirstSector + target.Size <= targetStart + targetSectors);
  FUZZ_CHECK(target.FirstSector - targetStart < std::max<unsigned long long>(checked.BlockSize, 1));
  if (otherDisk) FUZZ_CHECK(target.FirstSector == targetStart);

  // With FUZZ_DUMP set, the target is written to that file for the peer
  // tools (jfs_fsck, reiserfsck) to judge.
  if (const char* dump = std::getenv("FUZZ_DUMP")) {
    if (std::FILE* out = std::fopen(dump, "wb")) {
      std::vector<unsigned char> sector(sectorSize);
      for (unsigned long long s = 0; s < target.Size; ++s) {
        (void)targetDisk.IoOp(Fdisk::DiskOpRead, target.FirstSector + s, sector.data(), 1);
        std::fwrite(sector.data(), 1, sector.size(), out);
      }
      std::fclose(out);
    }
  }

  // The processor reads its own result back and checks it clean.
  PartitionParameters back;
  back.Disk = &targetDisk;
  back.SectorSize = sectorSize;
  back.FirstSector = target.FirstSector;
  back.Size = target.Size;
  back.CandidateTypes = candidates;
  const Common::Error again = back.Check();
  if (again.Failed()) ShowError("the resized volume fails its check:", again);
  FUZZ_CHECK(!again.Failed());
  FUZZ_CHECK(back.FSType == checked.FSType);
  FUZZ_CHECK(back.BlockSize == checked.BlockSize);
  FUZZ_CHECK(back.BlockCount == target.BlockCount);
  if (back.FilesCount != checked.FilesCount || back.DirectoriesCount != checked.DirectoriesCount)
    std::fprintf(stderr, "files %llu -> %llu, directories %llu -> %llu\n", checked.FilesCount, back.FilesCount,
                 checked.DirectoriesCount, back.DirectoriesCount);
  FUZZ_CHECK(back.FilesCount == checked.FilesCount);
  FUZZ_CHECK(back.DirectoriesCount == checked.DirectoriesCount);
  if (show)
    std::printf("resized %llu -> %llu sectors (%s), %llu blocks\n", sourceSectors, targetSectors,
                otherDisk ? "another disk" : r.shift != 0 ? "shifted" : "over itself", back.BlockCount);
}

}  // namespace Fuzz
