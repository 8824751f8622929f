#include "resizer/fs_processor.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>

#include "common/random.h"
#include "fdisk/ver2c/snapshot_volume.h"
#include "fdisk/ver2c/simple_disk.h"
#include "resizer/errors.h"

namespace resizer {

namespace fs_processor_cpp { namespace {

// The flag of processors whose caller gave none: never set.
bool volatile g_neverCancelled = false;

// The first set bit at or after `from`, or the bit count when there is none.
unsigned long long FindSetBit(const Bitmap& bitmap, unsigned long long from) {
  const unsigned long long count = bitmap.Count();
  const unsigned char* bits = bitmap.Bits();
  unsigned long long pos = from;
  while (pos < count) {
    if ((pos & 7) == 0 && bits[pos >> 3] == 0) {
      pos += 8;
      continue;
    }
    if ((bits[pos >> 3] >> (pos & 7)) & 1) return pos;
    ++pos;
  }
  return count;
}

bool IsUsed(const Bitmap& bitmap, unsigned long long block) {
  return block < bitmap.Count() && ((bitmap.Bits()[block >> 3] >> (block & 7)) & 1) != 0;
}

class DefaultChunkEnumerator : public ChunkEnumerator {
 public:
  DefaultChunkEnumerator(unsigned int sectorSize, unsigned int blockSectors, unsigned int blocksPerChunk,
                         const Bitmap& used)
      : m_sectorSize(sectorSize), m_blockSectors(blockSectors), m_length(blocksPerChunk), m_used(used) {
    if (m_length == 0) ThrowInternal(COMMON_LOCATION, "Internal error: invalid chunk size");
    const unsigned long long first = FindSetBit(m_used, 0);
    if (first >= m_used.Count()) ThrowInternal(COMMON_LOCATION, "Internal error: block bitmap is empty");
    m_first = first - first % m_length;
  }

  bool NextChunk() override {
    if (m_first > ~0ull - m_length) return false;
    const unsigned long long next = FindSetBit(m_used, m_first + m_length);
    if (next >= m_used.Count()) return false;
    m_first = next - next % m_length;
    return true;
  }

  void FindChunk(unsigned long long sector) override {
    const unsigned long long block = sector / m_blockSectors;
    if (IsUsed(m_used, block)) {
      m_first = block - block % m_length;
      return;
    }
    if (block % m_length == 0 && block < m_used.Count()) {
      const unsigned long long next = FindSetBit(m_used, block);
      if (next < m_used.Count() && next - block < m_length) {
        m_first = block;
        return;
      }
    }
    ThrowInternal(COMMON_LOCATION, "Internal error: attempt to map unused sector");
  }

  unsigned long long GetKey() const override { return m_first * m_blockSectors; }

  unsigned int GetReadAreas(Area* areas) const override {
    const unsigned long long end = std::min<unsigned long long>(m_first + m_length, m_used.Count());
    unsigned int n = 0;
    unsigned long long block = m_first;
    while (block < end) {
      const bool used = IsUsed(m_used, block);
      unsigned long long run = block;
      while (run < end && IsUsed(m_used, run) == used) ++run;
      if (!used && run >= end) break;  // unused tail: no area
      areas[n].sector = used ? block * m_blockSectors : Area::kZeroFill;
      areas[n].count = static_cast<unsigned int>((run - block) * m_blockSectors);
      ++n;
      block = run;
    }
    return n;
  }

  unsigned int PostProcess(void*) const override {
    const unsigned long long end = std::min<unsigned long long>(m_first + m_length, m_used.Count());
    unsigned long long last = m_first;
    for (unsigned long long b = m_first; b < end; ++b)
      if (IsUsed(m_used, b)) last = b;
    return static_cast<unsigned int>((last - m_first + 1) * m_blockSectors * m_sectorSize);
  }
  bool PostProcessUsesData() const override { return false; }

  bool CustomAddressing() const override { return false; }

 private:
  unsigned int m_sectorSize;
  unsigned int m_blockSectors;
  unsigned int m_length;
  unsigned long long m_first = 0;
  Bitmap m_used;
};

} }  // namespace fs_processor_cpp

FSProcessor::FSProcessor() : cancelFlag(&fs_processor_cpp::g_neverCancelled) {
  (void)Randomize(volumeId, sizeof volumeId, false);  // unrandom bytes are still an id
}

FSProcessor::~FSProcessor() = default;

bool FSProcessor::IsCancelShared() const { return cancelFlag == &fs_processor_cpp::g_neverCancelled; }

// --- Default slot bodies ---

void FSProcessor::ReadControlStructuresSnapshot() {
  SetSnapshotBitmap(false, 0, blockSectors, blockCount, nullptr);
  ReadControlStructures(0, nullptr);
}

void FSProcessor::SetFileFilterBitmap(const Bitmap&) {
  ThrowInternal(COMMON_LOCATION, "Internal error: file filtering not supported");
}

void FSProcessor::FixAfterRestore(const FormatParameters&) {}

void FSProcessor::SetVolumeLabel(const FormatParameters&) { throw UnableToSetVolumeLabel(COMMON_LOCATION); }

void FSProcessor::GetBitmapSnapshot(Bitmap& bitmap) { GetBitmap(bitmap); }

void FSProcessor::GetJournaledBlocks(NumberArray& blocks) { blocks.Clear(); }

JournalReplayDisk* FSProcessor::VirtualJournalReplay() { return nullptr; }

void FSProcessor::GetIncrementalHash(Bitmap& first, AlignedBuffer& hashes, Bitmap& second) {
  first.Init(0, 0);
  second.Init(0, 0);
  hashes.Release();
}

void FSProcessor::GetFSMetaBitmap(Bitmap& bitmap) { bitmap.Init(0, 0); }

void FSProcessor::GetMetadata(NumberArray& bounds) { bounds.Init(1, 0); }

void FSProcessor::GetMirroredAreas(const PartitionParameters&, std::vector<MirroredArea>& areas) { areas.clear(); }

const char* FSProcessor::CheckSavedInformation(const PartitionParameters&, Fdisk::SimpleDisk&) { return nullptr; }

FSProcessor* FSProcessor::MergeWith(FSProcessor*, const unsigned short*) {
  throw MergeImpossible(COMMON_LOCATION);
}

void FSProcessor::TraverseDirectoryTree(BackupFileFilter*, unsigned int, bool) {}

void FSProcessor::GetFilterBitmap(Bitmap& bitmap) { bitmap.Init(0, 0); }

ChunkEnumerator* FSProcessor::GetChunkEnumerator(const Bitmap& used) {
  return new fs_processor_cpp::DefaultChunkEnumerator(sectorSize, blockSectors, blocksPerChunk, used);
}

void FSProcessor::RestoreFromHybridBackup() { throw UnsupportedImageVersion(COMMON_LOCATION); }

void FSProcessor::SetExcludePagefiles(bool) {}

void FSProcessor::SetExcludeInode(unsigned long long) {}

void FSProcessor::SetInodesWithUninitData(const unsigned long long*, unsigned int) {}

// --- Saved information ---

void FSProcessor::SavePlacement(PartitionParameters& params) const {
  params.Disk = disk;
  params.SectorSize = sectorSize;
  params.FirstSector = firstSector;
  params.Size = partitionSectors;
  std::memcpy(params.RecordedSectors, recordedSectors, sizeof recordedSectors);
  params.CancelFlag = IsCancelShared() ? nullptr : cancelFlag;
  params.FSSize = fsSectors;
  params.StatedFSSize = fsSectors;
  params.MinimalCloneSize = minimalCloneSectors < fsSectors ? minimalCloneSectors : 0;
}

void FSProcessor::SaveInformation(PartitionParameters& params) const {
  params = PartitionParameters();
  SavePlacement(params);
  params.FSType = FSType();
  params.FreeBlockCount = freeBlocks;
  params.BadBlockCount = badBlocks;
  params.BlockSize = blockSectors;
  params.BlockCount = blockCount;
  params.FilesCount = fileCount;
  params.DirectoriesCount = directoryCount;
  params.FileBytes = fileBytes;
  params.Flags = fsFlags;
  std::memcpy(params.SerialNumber, volumeId, sizeof volumeId);
  std::memcpy(params.VolumeLabel, label, sizeof label);
}

void FSProcessor::LoadInformation(const PartitionParameters& params) {
  // A block size of 0 would later divide by zero; it is refused with the
  // other impossible descriptions.
  if (params.SectorSize == 0 || params.FSSize == 0 || params.BlockCount == 0 || params.BlockSize == 0 ||
      params.BlockCount < params.BadBlockCount ||
      params.BlockCount - params.BadBlockCount < params.FreeBlockCount)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid generic partition information");
  fsSectors = params.FSSize;
  sectorSize = params.SectorSize;
  blockSectors = params.BlockSize;
  blockCount = params.BlockCount;
  freeBlocks = params.FreeBlockCount;
  badBlocks = params.BadBlockCount;
  fileCount = params.FilesCount;
  directoryCount = params.DirectoriesCount;
  fileBytes = params.FileBytes;
  minimalCloneSectors = params.MinimalCloneSize;
  fsFlags = params.Flags;
  std::memcpy(volumeId, params.SerialNumber, sizeof volumeId);
  std::memcpy(label, params.VolumeLabel, sizeof label);
  label[255] = 0;
}

// --- Placement and I/O ---

void FSProcessor::SetPlacement(Fdisk::SimpleDisk* newDisk, unsigned int newSectorSize,
                               unsigned long long newFirstSector, unsigned long long sectors,
                               bool volatile* cancel, ResizerCallback* callback,
                               unsigned long long* progressCounter, const unsigned long long* recorded) {
  if (newSectorSize == 0) {
    if (newDisk == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: sector size not specified");
    newSectorSize = newDisk->GetSectorSize();
    if (newSectorSize == 0) ThrowInternal(COMMON_LOCATION, "Internal error: sector size not specified");
  } else if (newDisk != nullptr && newDisk->GetSectorSize() != newSectorSize) {
    ThrowInternal(COMMON_LOCATION, "Internal error: sector size does not match in SetPlacement");
  }
  disk = newDisk;
  sectorSize = newSectorSize;
  firstSector = newFirstSector;
  partitionSectors = sectors;
  fsSectors = sectors;
  cancelFlag = cancel != nullptr ? cancel : &fs_processor_cpp::g_neverCancelled;
  progress.Reset(callback, progressCounter);
  if (recorded != nullptr) std::memcpy(recordedSectors, recorded, sizeof recordedSectors);
}

void FSProcessor::Transfer(bool write, unsigned long long sector, unsigned long long count, void* buffer) {
  if (count > fsSectors || sector > fsSectors - count)
    ThrowInternal(COMMON_LOCATION, write ? "Internal error: attempt to write outside partition"
                                         : "Internal error: attempt to read outside partition");
  if (sectorSize == 0 || reinterpret_cast<std::uintptr_t>(buffer) % sectorSize != 0)
    ThrowInternal(COMMON_LOCATION, write ? "Internal error: unaligned write" : "Internal error: unaligned read");
  if (disk == nullptr)
    ThrowInternal(COMMON_LOCATION, write ? "Internal error: destination drive not specified"
                                         : "Internal error: source drive not specified");
  Common::Error result =
      disk->IoOp(write ? Fdisk::DiskOpWrite : Fdisk::DiskOpRead, firstSector + sector, buffer, count);
  if (result.Failed()) {
    Common::Error error = write ? Common::Error(COMMON_LOCATION, WriteError::kCode, TEXT_RESERR_WriteError)
                                : Common::Error(COMMON_LOCATION, ReadError::kCode, TEXT_RESERR_ReadError);
    error.AddSuberror(result);
    throw error;
  }
  if (write) sectorsWritten += count;
  if (*cancelFlag) throw Canceled(COMMON_LOCATION);
}

void FSProcessor::Read(unsigned long long sector, unsigned long long count, void* buffer) {
  Transfer(false, sector, count, buffer);
}

void FSProcessor::Write(unsigned long long sector, unsigned long long count, const void* buffer) {
  Transfer(true, sector, count, const_cast<void*>(buffer));
}

void FSProcessor::TransferBlocks(bool write, const unsigned long long* blocks, unsigned long long count,
                                 unsigned char* buffer) {
  const unsigned long long blockBytes = static_cast<unsigned long long>(blockSectors) * sectorSize;
  unsigned long long i = 0;
  while (i < count) {
    unsigned long long run = 1;
    while (i + run < count && blocks[i + run - 1] != ~0ull && blocks[i + run] == blocks[i + run - 1] + 1) ++run;
    unsigned long long sector = 0, sectors = 0;
    if (__builtin_mul_overflow(blocks[i], static_cast<unsigned long long>(blockSectors), &sector) ||
        __builtin_mul_overflow(run, static_cast<unsigned long long>(blockSectors), &sectors))
      ThrowInternal(COMMON_LOCATION, write ? "Internal error: attempt to write outside partition"
                                           : "Internal error: attempt to read outside partition");
    Transfer(write, sector, sectors, buffer + i * blockBytes);
    i += run;
  }
}

void FSProcessor::ReadBlocks(const unsigned long long* blocks, unsigned long long count, void* buffer) {
  TransferBlocks(false, blocks, count, static_cast<unsigned char*>(buffer));
}

void FSProcessor::WriteBlocks(const unsigned long long* blocks, unsigned long long count, const void* buffer) {
  TransferBlocks(true, blocks, count, static_cast<unsigned char*>(const_cast<void*>(buffer)));
  UpdateProgress();
}

void FSProcessor::UpdateProgress() { progress.Show(sectorsWritten); }

unsigned int FSProcessor::GetGeometry() const {
  if (disk == nullptr) return 0;
  const Fdisk::Locus& locus = disk->GetMaxLocus();
  return static_cast<unsigned int>(locus.sector) | ((static_cast<unsigned int>(locus.head) + 1) << 16);
}

void FSProcessor::DisableCancel() { cancelFlag = &fs_processor_cpp::g_neverCancelled; }

void FSProcessor::CheckSectorsCopied() const {
  if (sectorsToCopy != sectorsWritten)
    ThrowInternal(COMMON_LOCATION, "Internal error: number of copied sectors differs from counted");
}

unsigned int FSProcessor::CurrentTime() { return static_cast<unsigned int>(std::time(nullptr)); }

void FSProcessor::SetHybridBackupChunkSize(unsigned long long bytes) {
  const unsigned long long blockBytes = static_cast<unsigned long long>(blockSectors) * sectorSize;
  // The enumerators report chunk bytes in 32 bits.
  if (blockBytes == 0 || bytes == 0 || bytes % blockBytes != 0 || bytes > 0xFFFFFFFFull)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid chunk size");
  blocksPerChunk = static_cast<unsigned int>(bytes / blockBytes);
}

// --- Snapshot services ---

Fdisk::SnapshotVolume* FSProcessor::Snapshot() const {
  auto* snapshot = dynamic_cast<Fdisk::SnapshotVolume*>(disk);
  if (snapshot == nullptr) throw SnapshotError(COMMON_LOCATION);
  return snapshot;
}

namespace fs_processor_cpp { namespace {
[[noreturn]] void ThrowSnapshotFailure(const Common::Error& cause) {
  Common::Error error(COMMON_LOCATION, SnapshotError::kCode, TEXT_RESERR_SnapshotError);
  error.AddSuberror(cause);
  throw error;
}
} }  // namespace fs_processor_cpp

unsigned long long* FSProcessor::GetOpenFiles(unsigned int& count) {
  unsigned long long* ids = nullptr;
  count = 0;
  Common::Error result = Snapshot()->GetOpenFiles(ids, count);
  if (result.Failed()) fs_processor_cpp::ThrowSnapshotFailure(result);
  return ids;
}

unsigned long long FSProcessor::GetNextSnapshotSector() {
  Fdisk::SnapshotVolume* snapshot = Snapshot();
  Fdisk::SnapshotVolume* volume = snapshot;
  unsigned long long sector = ~0ull;
  Common::Error result = snapshot->GetNextSector(volume, sector);
  if (result.Failed()) fs_processor_cpp::ThrowSnapshotFailure(result);
  if (volume != nullptr && volume != snapshot) throw SnapshotError(COMMON_LOCATION);
  return sector;
}

void FSProcessor::SetSnapshotBitmap(bool discard, unsigned int offset, unsigned int scale,
                                    unsigned long long bits, const void* bitmap) {
  Fdisk::SnapshotVolume* snapshot = Snapshot();
  if (discard) {
    Common::Error result = snapshot->Control(64);
    if (result.Failed()) fs_processor_cpp::ThrowSnapshotFailure(result);
  }
  Common::Error result = snapshot->SetBitmap(offset, scale, bits, bitmap);
  if (result.Failed()) fs_processor_cpp::ThrowSnapshotFailure(result);
}

void FSProcessor::SetSnapshotBitmap(bool discard, unsigned int offset, unsigned int scale, const Bitmap& bitmap) {
  SetSnapshotBitmap(discard, offset, scale, bitmap.Count(), bitmap.Bits());
}

}  // namespace resizer
