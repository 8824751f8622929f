#include "resizer/snapshot_bitmap.h"

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "resizer/aligned_buffer.h"
#include "resizer/errors.h"
#include "resizer/parameters.h"
#include "resizer/partition_operations.h"

namespace resizer {

namespace snapshot_bitmap_cpp { namespace {

[[noreturn]] void ThrowSnapshotFailure(const Common::Error& cause) {
  Common::Error error(COMMON_LOCATION, SnapshotError::kCode, TEXT_RESERR_SnapshotError);
  error.AddSuberror(cause);
  throw error;
}

// What a file system's reader says of a volume that is in use, not damaged:
// a journal with transactions to replay, bitmaps the driver has not written
// yet, or features it may only read. A snapshot of a live volume is always
// what a crash would leave.
bool RefusesLiveState(const Common::Error& error) {
  return error.Contains(UnfinishedTransactions::kCode) || error.Contains(CorruptBlockBitmap::kCode) ||
         error.Contains(UnsupportedFSVersion::kCode);
}

// Gives false when the snapshot must keep the whole volume: its file system
// cannot tell its used blocks while in use. Keeping more than is read costs
// the module space only; keeping less would lose what the backup reads.
bool GetSnapshotBitmap(Fdisk::SnapshotVolume* volume, unsigned int candidateTypes, bool excludePagefiles,
                       PartitionParameters& partition, NumberArray& metadata, Bitmap& used) {
  if (!volume->HonorsBitmap()) return false;
  partition.CandidateTypes = candidateTypes;
  NumberArray journal;
  try {
    GetBitmap(volume, partition, metadata, used, journal, excludePagefiles, nullptr);
  } catch (const Common::Error& error) {
    if (volume->IsFullyLocked() || !RefusesLiveState(error)) throw;
    metadata.Clear();
    used.Init(0, 0);
    return false;
  }
  // A partition without a known file system gets no snapshot bitmap.
  if (static_cast<int>(partition.FSType) == 0) throw InvalidFileSystem(COMMON_LOCATION);
  return true;
}

// The sectors in front of block 0: the last entry of the metadata list.
unsigned int BitmapOffset(const NumberArray& metadata) {
  const unsigned long long offset = metadata.Get(metadata.Count() - 1);
  if (offset > 0xFFFFFFFFull) ThrowInternal(COMMON_LOCATION, "Internal error: snapshot bitmap offset too large");
  return static_cast<unsigned int>(offset);
}

void SetSnapshotBitmap(Fdisk::SnapshotVolume* volume, bool haveBitmap, PartitionParameters& partition,
                       NumberArray& metadata, Bitmap& used) {
  Common::Error result;
  if (haveBitmap)
    result = volume->SetBitmap(BitmapOffset(metadata), partition.BlockSize, used.Count(), used.Bits());
  else
    result = volume->SetBitmap(0, 1, volume->GetMaxAbsSector() + 1, nullptr);
  if (result.Failed()) ThrowSnapshotFailure(result);
}

void FilterSnapshotBitmap(Fdisk::SnapshotVolume* volume, const PartitionParameters& partition, unsigned int options,
                          BackupFileFilter* filter, Bitmap& snapshotBitmap, Bitmap& filterBitmap,
                          bool excludePagefiles, unsigned int offset) {
  Bitmap fresh, hash1, hash2, metadataBitmap;
  AlignedBuffer hashes;
  GetIncrementalHash(volume, partition, options, filter, excludePagefiles, filterBitmap, fresh, hash1, hashes, hash2,
                     metadataBitmap);
  UpdateSnapshotBitmap(volume, partition.BlockSize, offset, snapshotBitmap, fresh);
}

void Control(Fdisk::SnapshotVolume* volume, unsigned int code) {
  Common::Error result = volume->Control(code);
  if (result.Failed()) ThrowSnapshotFailure(result);
}

struct Work {
  SnapshotVolumeParams* params = nullptr;
  Fdisk::SnapshotVolume* volume = nullptr;
  PartitionParameters partition;
  NumberArray metadata;
  Bitmap snapshot;
  Bitmap filter;
  bool done = false;
  bool haveBitmap = false;
};

void InitSnapshotBitmaps(SnapshotVolumeParams* volumes, unsigned int count, const InitBitmapParams& params) {
  if (volumes == nullptr || count == 0) ThrowInternal(COMMON_LOCATION, "Internal error: Invalid argument");
  std::vector<std::unique_ptr<Work>> work;
  work.reserve(count);
  for (unsigned int i = 0; i < count; ++i) {
    if (volumes[i].Volume == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: Invalid argument");
    auto w = std::make_unique<Work>();
    w->params = &volumes[i];
    w->volume = volumes[i].Volume;
    work.push_back(std::move(w));
  }
  auto key = [](const Work& w) { return reinterpret_cast<std::uintptr_t>(w.volume->CanCombineWith()); };
  std::stable_sort(work.begin(), work.end(),
                   [&](const std::unique_ptr<Work>& a, const std::unique_ptr<Work>& b) { return key(*a) < key(*b); });

  for (size_t begin = 0; begin < work.size();) {
    size_t end = begin + 1;
    while (end < work.size() && key(*work[end]) == key(*work[begin])) ++end;
    Fdisk::SnapshotVolume* first = work[begin]->volume;
    for (size_t i = begin + 1; i < end; ++i)
      if (first->CombineWith(work[i]->volume) == 0)
        ThrowInternal(COMMON_LOCATION, "Internal error: Snapshots are sorted, but cannot combine");
    for (size_t i = begin; i < end; ++i) {
      Work& w = *work[i];
      Control(w.volume, 1);
      // Nothing can write to a fully locked volume: its bitmap may be taken
      // before the snapshot.
      if (w.volume->IsFullyLocked()) {
        w.haveBitmap = GetSnapshotBitmap(w.volume, params.CandidateTypes, params.ExcludePagefiles, w.partition,
                                         w.metadata, w.snapshot);
        w.done = true;
      }
    }
    Control(first, 2);
    for (size_t i = begin; i < end; ++i) {
      Work& w = *work[i];
      if (!w.done) {
        w.haveBitmap = GetSnapshotBitmap(w.volume, params.CandidateTypes, params.ExcludePagefiles, w.partition,
                                         w.metadata, w.snapshot);
        w.done = true;
      }
      SetSnapshotBitmap(w.volume, w.haveBitmap, w.partition, w.metadata, w.snapshot);
    }
    begin = end;
  }

  if (params.Filter != nullptr) {
    for (auto& w : work) {
      if (!w->haveBitmap) continue;
      FilterSnapshotBitmap(w->volume, w->partition, w->params->TraverseOptions, params.Filter, w->snapshot, w->filter,
                           params.ExcludePagefiles, BitmapOffset(w->metadata));
    }
  }

  // Every image is made before any volume changes hands.
  std::vector<std::unique_ptr<VirtualPartitionImageImpl>> images;
  images.reserve(work.size());
  try {
    for (auto& w : work) images.push_back(std::make_unique<VirtualPartitionImageImpl>(w->volume, std::move(w->filter)));
  } catch (...) {
    for (auto& image : images) image->ReleaseVolume();
    throw;
  }
  for (size_t i = 0; i < work.size(); ++i) {
    work[i]->params->Image = images[i].release();
    work[i]->params->Volume = nullptr;
  }
}

} }  // namespace snapshot_bitmap_cpp

void UpdateSnapshotBitmap(Fdisk::SimpleDisk* disk, unsigned int blockSectors, unsigned int offset,
                          Bitmap& snapshotBitmap, Bitmap& used) {
  if (used.Count() == 0) return;
  const unsigned long long count = snapshotBitmap.Count();
  const unsigned long long usedCount = used.Count();
  auto isUsed = [&](unsigned long long b) { return b < usedCount && used.Get(b); };
  unsigned long long b = 0;
  while (b < count) {
    if (!snapshotBitmap.Get(b) || isUsed(b)) {
      ++b;
      continue;
    }
    // A run of blocks preserved so far but no longer used.
    unsigned long long y = b + 1;
    while (y < count && snapshotBitmap.Get(y) && !isUsed(y)) ++y;
    Common::Error result =
        disk->IoOp(Fdisk::DiskOpRead, offset + b * blockSectors, nullptr, (y - b) * blockSectors);
    if (result.Failed()) {
      Common::Error error(COMMON_LOCATION, ReadError::kCode, TEXT_RESERR_ReadError);
      error.AddSuberror(result);
      throw error;
    }
    snapshotBitmap.SetRange(b, y, false);
    b = y;
  }
  used.Init(0, 0);
}

// --- Images ---

VirtualPartitionImageImpl::VirtualPartitionImageImpl(Fdisk::SnapshotVolume* volume, resizer::Bitmap&& bitmap)
    : VirtualPartitionImageImpl(static_cast<Fdisk::SimpleDisk*>(volume), bitmap) {
  m_volume = volume;
}

VirtualPartitionImageImpl::VirtualPartitionImageImpl(Fdisk::SimpleDisk* inner, resizer::Bitmap& bitmap)
    : m_inner(inner), m_volume(nullptr) {
  m_sectorSize = inner->GetSectorSize();
  m_maxAbsSector = inner->GetMaxAbsSector();
  m_maxLocus = inner->GetMaxLocus();
  // Bitmap has no move: take it over by copy, then free the original.
  m_bitmap = bitmap;
  bitmap.Init(0, 0);
}

VirtualPartitionImageImpl::~VirtualPartitionImageImpl() { delete m_inner; }

Fdisk::SnapshotVolume* VirtualPartitionImageImpl::ReleaseVolume() {
  Fdisk::SnapshotVolume* volume = m_volume;
  m_volume = nullptr;
  if (volume != nullptr) m_inner = nullptr;
  return volume;
}

Common::Error VirtualPartitionImageImpl::IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                              unsigned long long count) {
  if (m_inner == nullptr) return Common::Error(COMMON_LOCATION, kInternalError, "Internal error: no device");
  return m_inner->IoOp(op, sector, buffer, count);
}

// --- Emulation ---

SnapshotEmulation::SnapshotEmulation(const PartitionParameters& partition)
    : m_disk(partition.Disk), m_firstSector(partition.FirstSector) {
  if (m_disk == nullptr || partition.Size == 0)
    ThrowInternal(COMMON_LOCATION, "Internal error: source drive not specified");
  m_sectorSize = m_disk->GetSectorSize();
  m_maxAbsSector = partition.Size - 1;
  m_maxLocus = m_disk->GetMaxLocus();
}

SnapshotEmulation::~SnapshotEmulation() { std::free(m_shared); }

Common::Error SnapshotEmulation::IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                      unsigned long long count) {
  if (op != Fdisk::DiskOpRead)
    return Common::Error(COMMON_LOCATION, kInternalError, "Internal error: only read is supported");
  // A read without a buffer releases preserved sectors: there are none.
  if (buffer == nullptr) return Common::Error();
  if (count > m_maxAbsSector + 1 || sector > m_maxAbsSector + 1 - count)
    return Common::Error(COMMON_LOCATION, kInternalError, "Internal error: attempt to read outside partition");
  return m_disk->IoOp(Fdisk::DiskOpRead, m_firstSector + sector, buffer, count);
}

Common::AsyncOperation* SnapshotEmulation::AsyncIoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                                     unsigned long long count) {
  if (op != Fdisk::DiskOpRead) ThrowInternal(COMMON_LOCATION, "Internal error: only read is supported");
  if (buffer == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: bitmap clear must be synchronious");
  if (count > m_maxAbsSector + 1 || sector > m_maxAbsSector + 1 - count)
    ThrowInternal(COMMON_LOCATION, "Internal error: attempt to read outside partition");
  return m_disk->AsyncIoOp(Fdisk::DiskOpRead, m_firstSector + sector, buffer, count);
}

Common::Error SnapshotEmulation::GetNextSector(Fdisk::SnapshotVolume*& volume, unsigned long long& sector) {
  volume = nullptr;
  sector = ~0ull;
  return Common::Error();
}

Common::Error SnapshotEmulation::GetWriteCounter(unsigned long long& counter) const {
  counter = 0;
  return Common::Error();
}

Common::Error SnapshotEmulation::AllocateSharedMemory(void*& block, unsigned long size) {
  std::free(m_shared);
  m_shared = nullptr;
  block = nullptr;
  if (size == 0) return Common::Error();
  void* p = nullptr;
  if (posix_memalign(&p, std::max<std::size_t>(m_sectorSize, 8), size) != 0) return NotEnoughMemory(COMMON_LOCATION);
  m_shared = p;
  block = p;
  return Common::Error();
}

Common::Error SnapshotEmulation::GetOpenFiles(unsigned long long*& list, unsigned int& count) {
  list = nullptr;
  count = 0;
  return Common::Error();
}

Common::Error SnapshotEmulation::GetOpenFileNames(unsigned short*& names) {
  names = nullptr;
  return Common::Error();
}

}  // namespace resizer

Common::Error InitSnapshotBitmap(Fdisk::SnapshotVolume* volume, unsigned int candidateTypes, bool excludePagefiles) {
  resizer::NewHandler handler;
  try {
    if (volume == nullptr) resizer::ThrowInternal(COMMON_LOCATION, "Internal error: snapshot drive not specified");
    PartitionParameters partition;
    resizer::NumberArray metadata;
    resizer::Bitmap used;
    const bool haveBitmap =
        resizer::snapshot_bitmap_cpp::GetSnapshotBitmap(volume, candidateTypes, excludePagefiles, partition, metadata, used);
    resizer::snapshot_bitmap_cpp::SetSnapshotBitmap(volume, haveBitmap, partition, metadata, used);
  } catch (const Common::Error& e) {
    return e;
  } catch (const std::bad_alloc&) {
    return resizer::NotEnoughMemory(COMMON_LOCATION);
  }
  return Common::Error();
}

Common::Error InitSnapshotBitmap(SnapshotVolumeParams* volumes, unsigned int count, const InitBitmapParams& params) {
  resizer::NewHandler handler;
  try {
    resizer::snapshot_bitmap_cpp::InitSnapshotBitmaps(volumes, count, params);
  } catch (const Common::Error& e) {
    return e;
  } catch (const std::bad_alloc&) {
    return resizer::NotEnoughMemory(COMMON_LOCATION);
  }
  return Common::Error();
}
