// The image reader's restore, check and hand-out operations: partitions
// restored by copy or rebuilt by their file-system processor, changes
// between two points, whole-disk sectors, checks remembered for the
// reader's life, and partitions and disks handed out as sector devices and
// chunk readers.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/sync.h"
#include "resizer/backup/chunk_backed_disk.h"
#include "resizer/backup/disk_input_stream.h"
#include "resizer/backup/guarded.h"
#include "resizer/backup/image_damage.h"
#include "resizer/backup/image_reader.h"
#include "resizer/backup/raw_chunk_reader.h"
#include "resizer/bitmap.h"
#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/fs_processor.h"
#include "resizer/partition_operations.h"
#include "resizer/snapshot_bitmap.h"

namespace resizer {

namespace image_restore_cpp { namespace {

// The end-to-end tests run the host tool in a process of its own, where no
// spy can be put in: KESTROM_TEST_RESIZE_FAIL=1 makes every resize of a
// restore fail as one the new layout does not fit, once the restore has
// begun to write. Only a build with the tests reads it: a shipped library
// must not let the environment of the host's process break a restore.
#ifdef KESTROM_FAULT_HOOKS
bool ResizeFailsByTestHook() {
  const char* hook = std::getenv("KESTROM_TEST_RESIZE_FAIL");
  return hook != nullptr && hook[0] == '1' && hook[1] == '\0';
}
#else
bool ResizeFailsByTestHook() { return false; }
#endif

// The extra parameters of one call; they own arrays.
struct ExtraHolder {
  ExtraPartitionParameters extra;
  ExtraHolder() = default;
  ~ExtraHolder() { FreeExtraPartitionParameters(extra); }
  ExtraHolder(const ExtraHolder&) = delete;
  ExtraHolder& operator=(const ExtraHolder&) = delete;
};

// Blocks of the stored file system, for bounding its filter bitmap.
unsigned long long StoredBlocks(const PartitionParameters& params) {
  const unsigned long long perBlock = params.BlockSize != 0 ? params.BlockSize : 1;
  const unsigned long long bySize = params.FSSize / perBlock + (params.FSSize % perBlock != 0 ? 1 : 0);
  return params.BlockCount > bySize ? params.BlockCount : bySize;
}

// A stored sector offset in sectors of another size; false when it does not
// fall on a whole sector of the target.
bool ConvertOffset(unsigned long long offset, unsigned int from, unsigned int to, unsigned long long& out) {
  if (from == 0 || to == 0) return false;
  if (from >= to) {
    const unsigned long long ratio = from / to;
    if (offset > ~0ull / ratio) return false;
    out = offset * ratio;
    return true;
  }
  const unsigned long long ratio = to / from;
  if (offset % ratio != 0) return false;
  out = offset / ratio;
  return true;
}

// The copy road hands the stream over sector for sector, so every start-
// sector reference that named a sector of the stored file system names the
// same sector at the new place.
void FollowReferences(const PartitionParameters& stored, PartitionParameters& restored) {
  for (unsigned int i = 0; i < 4; ++i) {
    const unsigned long long r = stored.RecordedSectors[i];
    if (r < stored.FirstSector || r - stored.FirstSector >= stored.FSSize) continue;
    unsigned long long offset = 0;
    if (!ConvertOffset(r - stored.FirstSector, stored.SectorSize, restored.SectorSize, offset)) continue;
    restored.RecordedSectors[i] = restored.FirstSector + offset;
  }
}

// The stored file system in sectors of the target; the target must hold it.
void CheckTargetHolds(const PartitionParameters& stored, const PartitionParameters& target) {
  const unsigned int t = target.Disk != nullptr ? target.Disk->GetSectorSize() : target.SectorSize;
  const unsigned int s = stored.SectorSize != 0 ? stored.SectorSize : t;
  if (t == 0 || s == 0) throw ResizeImpossible(COMMON_LOCATION);
  unsigned long long bytes = 0;
  if (__builtin_mul_overflow(stored.FSSize, static_cast<unsigned long long>(s), &bytes))
    throw ResizeImpossible(COMMON_LOCATION);
  const unsigned long long needed = bytes / t + (bytes % t != 0 ? 1 : 0);
  if (target.Size < needed) throw ResizeImpossible(COMMON_LOCATION);
}

// The areas a used-block image of the file system leaves out because they
// copy others, as its processor describes them; none for a partition
// stored sector by sector, which holds them, or of a type no processor
// serves.
std::vector<MirroredArea> MirroredAreas(const PartitionParameters& params, const ExtraPartitionParameters& extra) {
  std::vector<MirroredArea> areas;
  if (extra.HighBackupLevel || static_cast<int>(params.FSType) == 0) return areas;
  std::unique_ptr<FSProcessor> processor;
  try {
    processor.reset(DoCreateFSProcessor(params.FSType));
  } catch (const InvalidFileSystem&) {
    return areas;
  }
  processor->GetMirroredAreas(params, areas);
  return areas;
}

// The saved information of partition `index` against the file system's own
// structures in its image, as its processor compares them: a record they
// contradict is damage to the image, before anything is read or written
// by it. A partition stored sector by sector is copied as it is.
void CheckSavedInformation(unsigned int index, const PartitionParameters& params,
                           const ExtraPartitionParameters& extra, ImageStream& image) {
  // Chunks the processor addresses hold no sectors to compare with.
  if (extra.HighBackupLevel || static_cast<int>(params.FSType) == 0 || image.CustomAddressing()) return;
  std::unique_ptr<FSProcessor> processor;
  try {
    processor.reset(DoCreateFSProcessor(params.FSType));
  } catch (const InvalidFileSystem&) {
    return;
  }
  // A chunk that does not read is found where it is read for its data, as
  // before: the comparison only judges the records against what reads.
  const char* record = nullptr;
  try {
    record = processor->CheckSavedInformation(params, image);
  } catch (const Common::Error&) {
    return;
  }
  // The place named is that of the stored chunk the record was compared
  // with (the file system's first sectors).
  if (record != nullptr) {
    const bool located = image.GetChunkCount() != 0 && !image.ChunkOffsetIsBlockNumber(0);
    throw ImageDamage(COMMON_LOCATION, index, kNoChunk, located ? image.GetChunkOffset(0) : 0, record);
  }
}

// The format of a restore that rebuilds the stored file system as it was.
FormatParameters AsStored(const FormatParameters& format, const PartitionParameters& stored) {
  FormatParameters f = format;
  f.FS = stored.FSType;
  f.BlockSize = stored.BlockSize;
  f.ReservedSectors = stored.ReservedSectors;
  f.FATCount = stored.FATCount;
  f.RootSize = static_cast<unsigned short>(stored.RootSize);
  f.BytesPerInode = stored.InodeSize;
  f.Enable64KClusters = true;
  f.StoredOption = true;
  f.DisableFitting = true;
  f.MinimizeSize = false;
  f.NewSerialNumber = false;
  f.SetVolumeLabel = false;
  return f;
}

} }  // namespace image_restore_cpp

// --- Parameters and bitmaps ---

void BackupImageReaderImp::ItemParameters(unsigned int index, PartitionParameters& params,
                                          ExtraPartitionParameters& extra, PartitionPositions& positions) const {
  BackupImageOpener::GetPartitionImageParameters(index, params, extra, positions);
  if (index < m_checked.size() && m_checked[index]) params = *m_checked[index];
}

void BackupImageReaderImp::CheckFilterBitmapArea(const PartitionParameters& params, const PositionAndSize& area) {
  ri_file& file = ReadingFile();
  const long long archive = file.Size();
  if (file.IsErrorPending()) ThrowFileError(COMMON_LOCATION, ReadError::kCode, TEXT_RESERR_ReadError, file.GetError());
  if (archive < 0 || area.position > static_cast<unsigned long long>(archive) ||
      area.size > static_cast<unsigned long long>(archive) - area.position)
    // Some callers (a rebuild, a stored-partition check) hold no image index to name.
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "filter bitmap", kDamageSingle, area.position,
                              "%llu bytes beyond the archive's %lld", static_cast<unsigned long long>(area.size),
                              archive);
  // One bit per block of the stored file system, kept in whole 64-bit
  // words: anything larger did not come from the file system.
  // as above: no image index here
  if (area.size > Bitmap::WordBytes(image_restore_cpp::StoredBlocks(params)))
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "filter bitmap", kDamageSingle, area.position,
                              "%llu bytes for %llu blocks", static_cast<unsigned long long>(area.size),
                              static_cast<unsigned long long>(image_restore_cpp::StoredBlocks(params)));
}

void BackupImageReaderImp::LoadFilterBitmap(const PartitionParameters& params, const PartitionPositions& positions,
                                            Bitmap& bitmap) {
  CheckFilterBitmapArea(params, positions.filterBitmap);
  LoadBitmap(positions.filterBitmap, bitmap);
}

// --- Virtual partitions and raw chunks ---

Common::Error BackupImageReaderImp::GetVirtualPartition(unsigned int index, VirtualPartitionImage*& out) {
  Common::ScopedLock<Mutex> lock(m_mutex);
  return Guarded([&] {
    PartitionParameters params;
    image_restore_cpp::ExtraHolder extra;
    PartitionPositions positions;
    ItemParameters(index, params, extra.extra, positions);
    Bitmap bitmap;
    if (positions.filterBitmap.size != 0) LoadFilterBitmap(params, positions, bitmap);
    // A partition stored sector by sector holds every sector of it, also
    // those past the end of a file system smaller than its partition.
    unsigned long long sectors =
        extra.extra.HighBackupLevel && params.Size > params.FSSize ? params.Size : params.FSSize;
    std::vector<MirroredArea> mirrors = image_restore_cpp::MirroredAreas(params, extra.extra);
    // A copy the file system keeps past its stored sectors (NTFS's backup
    // boot sector behind the volume) lengthens the partition as far as the
    // copy, inside the partition.
    for (const MirroredArea& m : mirrors)
      if (m.count <= params.Size && m.sector <= params.Size - m.count) sectors = std::max(sectors, m.sector + m.count);
    std::unique_ptr<ImageStream> stream(OpenImageStream(index, positions.map, sectors));
    if (stream->CustomAddressing()) {
      // Its chunks are the processor's own addresses, not sectors: the
      // partition reads as the volume its restore writes, rebuilt here at
      // the partition's place by the same road. Only the structures the
      // rebuild makes are held while the partition is open; the sectors it
      // copies from chunks are read from them again.
      const unsigned long long count = stream->GetMaxAbsSector() + 1;
      const unsigned long long at = params.FirstSector;
      if (at > ~0ull - count)
        throw ImageDamage(COMMON_LOCATION, index, kNoChunk, positions.map.position, "partition past the last sector");
      auto rebuilt = std::make_unique<ChunkBackedDisk>(at + count, stream->GetSectorSize(), *stream);
      PartitionParameters target;
      target.Disk = rebuilt.get();
      target.SectorSize = stream->GetSectorSize();
      target.FirstSector = at;
      target.Size = count;
      RebuildOnto(params, positions, *stream, target, image_restore_cpp::AsStored(FormatParameters(), params), true, &rebuilt->Source());
      rebuilt->EndRebuild();
      out = SafeImageStream::Create(std::move(stream), m_mutex, bitmap, std::move(rebuilt), at);
      return;
    }
    image_restore_cpp::CheckSavedInformation(index, params, extra.extra, *stream);
    out = SafeImageStream::Create(std::move(stream), m_mutex, bitmap, std::move(mirrors));
  });
}

Common::Error BackupImageReaderImp::GetRawChunkReader(unsigned int index, RawChunkReader*& out) {
  Common::ScopedLock<Mutex> lock(m_mutex);
  return Guarded([&] {
    PartitionParameters params;
    image_restore_cpp::ExtraHolder extra;
    PartitionPositions positions;
    ItemParameters(index, params, extra.extra, positions);
    const ImageItem* point = GetParentPointInTime(index);
    const long long pointPosition = point != nullptr ? point->pointInTime.archivePosition : 0;
    const PositionAndSize& bitmap = positions.filterBitmap;
    if (bitmap.size != 0) CheckFilterBitmapArea(params, bitmap);
    std::unique_ptr<ImageStream> stream(OpenImageStream(index, positions.map, params.FSSize));
    out = new SafeRawChunkReader(std::move(stream), m_mutex, &ReadingFile(), static_cast<long long>(bitmap.position),
                                 bitmap.size, pointPosition);
  });
}

// --- Restore ---

void BackupImageReaderImp::RebuildOnto(const PartitionParameters& stored, const PartitionPositions& positions,
                                       ImageStream& stream, PartitionParameters& target, const FormatParameters& f,
                                       bool custom, Fdisk::SimpleDisk* through) {
  PartitionParameters source = stored;
  source.Disk = through != nullptr ? through : &stream;
  source.FirstSector = 0;
  source.Size = stored.FSSize;
  source.CancelFlag = target.CancelFlag;
  // Relative to the stream, which begins at the stored first sector; a
  // reference below it wraps far outside and names nothing.
  for (unsigned long long& r : source.RecordedSectors) r -= stored.FirstSector;
  if (image_restore_cpp::ResizeFailsByTestHook()) throw ResizeImpossible(COMMON_LOCATION);
  if (positions.filterBitmap.size != 0) {
    Bitmap bitmap;
    LoadFilterBitmap(stored, positions, bitmap);
    ResizeFromImage(target, source, f, custom, bitmap);
  } else {
    ResizeFromImage(target, source, f, custom);
  }
  if (stored.FirstSector != 0) {
    for (unsigned int i = 0; i < 4; ++i)
      if (stored.RecordedSectors[i] == stored.FirstSector) target.RecordedSectors[i] = target.FirstSector;
  }
}

Common::Error BackupImageReaderImp::RestorePartition(unsigned int index, PartitionParameters& target,
                                                     const FormatParameters& format) {
  return Guarded([&] {
    PartitionParameters stored;
    image_restore_cpp::ExtraHolder extra;
    PartitionPositions positions;
    ItemParameters(index, stored, extra.extra, positions);
    PartitionParameters work;
    if (static_cast<int>(format.FS) == 0) {
      work = target;
      if (work.SectorSize == 0 && work.Disk != nullptr) work.SectorSize = work.Disk->GetSectorSize();
      const Common::Error error = work.GetResizeParameters(stored, format);
      if (error.Failed()) throw error;
    }
    // A partition stored sector by sector holds every sector of it, also
    // those past the end of a file system smaller than its partition (the
    // backup boot sector of NTFS): all of them come back, as far as the
    // target partition reaches.
    unsigned long long sectors = stored.FSSize;
    if (extra.extra.HighBackupLevel && stored.Size > sectors) {
      const unsigned long long room = target.Size != 0 ? target.Size : stored.Size;
      sectors = std::max(sectors, std::min(stored.Size, room));
    }
    std::unique_ptr<ImageStream> stream(OpenImageStream(index, positions.map, sectors));
    image_restore_cpp::CheckSavedInformation(index, stored, extra.extra, *stream);
    const bool custom = stream->CustomAddressing();
    // Chunks addressed by the processor cannot be copied as they lie: the
    // processor rebuilds the stored file system as it is.
    const FormatParameters f = static_cast<int>(format.FS) == 0 && custom ? image_restore_cpp::AsStored(format, stored) : format;
    if (static_cast<int>(f.FS) != 0) {
      RebuildOnto(stored, positions, *stream, target, f, custom);
      return;
    }

    work.Disk = target.Disk;
    work.FirstSector = target.FirstSector;
    work.CancelFlag = target.CancelFlag;
    // The stated size is the partition's, as the archive's own parameters
    // state it: a processor places what belongs at the partition's end (the
    // backup boot sector of NTFS) by it, not at the end of the copied data.
    work.StatedFSSize = work.Size;
    stream->CopyTo(target.Disk, target.FirstSector, std::max(work.FSSize, sectors), target.CancelFlag,
                   format.Callback, format.ProgressCounter, nullptr);
    stream.reset();
    // A partition imaged sector by sector is fixed as no file system.
    FormatParameters fix = f;
    if (!extra.extra.HighBackupLevel) fix.FS = work.FSType;
    image_restore_cpp::FollowReferences(stored, work);
    if (positions.filterBitmap.size != 0) {
      Bitmap bitmap;
      LoadFilterBitmap(stored, positions, bitmap);
      FixAfterRestore(work, fix, bitmap);
    } else {
      FixAfterRestore(work, fix);
    }
    target = work;
  });
}

Common::Error BackupImageReaderImp::RestorePartitionChanges(unsigned int index, const PartitionParameters& target,
                                                            const FormatParameters& format) {
  return Guarded([&] {
    PartitionParameters stored;
    image_restore_cpp::ExtraHolder extra;
    PartitionPositions positions;
    ItemParameters(index, stored, extra.extra, positions);
    // A target too small would take the copy cut short, and say nothing.
    image_restore_cpp::CheckTargetHolds(stored, target);
    std::unique_ptr<ImageStream> stream(OpenImageStream(index, positions.map, stored.FSSize));
    image_restore_cpp::CheckSavedInformation(index, stored, extra.extra, *stream);
    stream->CopyTo(target.Disk, target.FirstSector, stored.FSSize, target.CancelFlag, format.Callback,
                   format.ProgressCounter, nullptr);
  });
}

Common::Error BackupImageReaderImp::RestorePartitionChanges(unsigned int index, unsigned int base,
                                                            const PartitionParameters& target,
                                                            const FormatParameters& format) {
  return Guarded([&] {
    const unsigned int n = GetImagesCount();
    // The base must be an older item.
    if (index >= n || base >= n || base >= index)
      ThrowDamage<CorruptIndex>(COMMON_LOCATION, "image list", kDamageSingle, kDamageNoOffset,
                                "image %u has base %u of %u images", index, base, n);
    PartitionParameters newer;
    PartitionParameters older;
    image_restore_cpp::ExtraHolder newerExtra;
    image_restore_cpp::ExtraHolder olderExtra;
    PartitionPositions newerPositions;
    PartitionPositions olderPositions;
    ItemParameters(index, newer, newerExtra.extra, newerPositions);
    ItemParameters(base, older, olderExtra.extra, olderPositions);
    image_restore_cpp::CheckTargetHolds(newer, target);
    std::unique_ptr<ImageStream> stream(OpenStream(newerPositions.map, newer.FSSize));
    std::unique_ptr<ImageStream> previous(OpenStream(olderPositions.map, older.FSSize));
    stream->CopyTo(target.Disk, target.FirstSector, newer.FSSize, target.CancelFlag, format.Callback,
                   format.ProgressCounter, previous.get());
  });
}

Common::Error BackupImageReaderImp::FixPartitionAfterRestoreChanges(unsigned int index,
                                                                    const PartitionParameters& target,
                                                                    const FormatParameters& format) {
  return Guarded([&] {
    PartitionParameters stored;
    image_restore_cpp::ExtraHolder extra;
    PartitionPositions positions;
    ItemParameters(index, stored, extra.extra, positions);
    if (target.FSType != stored.FSType) throw InvalidFileSystem(COMMON_LOCATION);
    if (target.FSSize != stored.FSSize) throw ResizeImpossible(COMMON_LOCATION);
    // Fixed as a whole restore fixes it: by its own file system (a commit
    // passes none for a copy), or as none when stored sector by sector.
    // Fixed as none, a FAT volume would keep its second table as the base
    // left it.
    FormatParameters fix = format;
    if (!extra.extra.HighBackupLevel) fix.FS = stored.FSType;
    if (positions.filterBitmap.size != 0) {
      Bitmap bitmap;
      LoadFilterBitmap(stored, positions, bitmap);
      FixAfterRestore(target, fix, bitmap);
    } else {
      FixAfterRestore(target, fix);
    }
  });
}

// --- Hard disks ---

namespace image_restore_cpp { namespace {

Fdisk::Locus LastLocus(const HardDiskParameters& params) {
  Fdisk::Locus locus;
  locus.cylinder = params.Cylinders;
  locus.head = params.Heads;
  locus.sector = params.SectorsPerTrack;
  return locus;
}

// The stored sectors of hard-disk item `index`. A map that does not load
// is damage of that image, named with the map's place like a partition's.
std::unique_ptr<DiskInputStream> OpenDiskStream(ri_file& file, unsigned int index, const HardDiskParameters& params,
                                                const PositionAndSize& map) {
  try {
    return std::make_unique<DiskInputStream>(&file, map, LastLocus(params), params.LastSector, index);
  } catch (const Common::Error& thrown) {
    throw MapLoadDamage(thrown, COMMON_LOCATION, file, index, map.position, "the chunk map is damaged");
  }
}

} }  // namespace image_restore_cpp

Common::Error BackupImageReaderImp::RestoreHardDisk(unsigned int index, Fdisk::SimpleDisk* target,
                                                    bool volatile* cancel, ResizerCallback* callback,
                                                    unsigned long long* counter) {
  return Guarded([&] {
    HardDiskParameters params;
    PositionAndSize map;
    GetHardDiskImageParameters(index, params, map);
    const std::unique_ptr<DiskInputStream> disk = image_restore_cpp::OpenDiskStream(ReadingFile(), index, params, map);
    disk->CopyTo(target, params.Value, cancel, callback, counter);
  });
}

Fdisk::SimpleDisk* BackupImageReaderImp::GetVirtualDisk(unsigned int index, Common::Error& error) {
  std::unique_ptr<DiskInputStream> disk;
  error = Guarded([&] {
    HardDiskParameters params;
    PositionAndSize map;
    GetHardDiskImageParameters(index, params, map);
    disk = image_restore_cpp::OpenDiskStream(ReadingFile(), index, params, map);
  });
  return disk.release();
}

// --- Check ---

void BackupImageReaderImp::CheckStoredPartition(const PartitionPositions& positions, PartitionParameters& pp) {
  std::unique_ptr<ImageStream> stream(OpenStream(positions.map, pp.FSSize));
  PartitionParameters checked;
  checked.Disk = stream.get();
  checked.Size = pp.FSSize;
  checked.FSType = pp.FSType;
  checked.CancelFlag = pp.CancelFlag;
  if (positions.filterBitmap.size != 0) {
    Bitmap bitmap;
    LoadFilterBitmap(pp, positions, bitmap);
    CheckPartitionImage(checked, stream->CustomAddressing(), bitmap);
  } else {
    CheckPartitionImage(checked, stream->CustomAddressing());
  }
  // The partition keeps its own place and the caller's flag.
  checked.CancelFlag = pp.CancelFlag;
  checked.Disk = pp.Disk;
  checked.FirstSector = pp.FirstSector;
  checked.Size = pp.Size;
  for (unsigned int i = 0; i < 4; ++i) checked.RecordedSectors[i] = pp.RecordedSectors[i];
  pp = checked;
}

Common::Error BackupImageReaderImp::CheckPartition(unsigned int index, PartitionParameters& pp) {
  return Guarded([&] {
    bool volatile* const cancel = pp.CancelFlag;
    PartitionPositions positions;
    {
      image_restore_cpp::ExtraHolder extra;
      ItemParameters(index, pp, extra.extra, positions);
    }
    pp.CancelFlag = cancel;
    // A failed check, recorded at backup or by an earlier call, stands.
    if (pp.Error.Failed() && pp.Error.GetCode() != 0) throw pp.Error;
    if (pp.UsefulInformation != 0) return;
    if (m_checked.size() < GetImagesCount()) m_checked.resize(GetImagesCount());
    if (!m_checked[index]) m_checked[index] = std::make_unique<PartitionParameters>(pp);
    Common::Error outcome;
    try {
      CheckStoredPartition(positions, pp);
    } catch (const Common::Error& e) {
      outcome = e;
    }
    // A cancelled check has found nothing: the next call checks again.
    if (outcome.GetCode() != Canceled::kCode) {
      pp.Error = outcome;
      *m_checked[index] = pp;
    }
    // The caller's flag may not outlive the call.
    m_checked[index]->CancelFlag = nullptr;
    if (outcome.Failed()) throw outcome;
  });
}

}  // namespace resizer
