#include "resizer/backup/backup_image_builder.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "common/random.h"
#include "common/text_table.h"
#include "common/time.h"
#include "fdisk/ver2c/snapshot_volume.h"
#include "file/file.h"
#include "resizer/backup/image_reader.h"
#include "resizer/errors.h"
#include "resizer/partition_operations.h"
#include "resizer/snapshot_bitmap.h"

namespace resizer {

// --- item additions ---

PartitionAdditions::PartitionAdditions(unsigned int n, Fdisk::SnapshotVolume* s, bool f)
    : number(n), snapshot(s), first(f) {}

PartitionAdditions::~PartitionAdditions() { delete snapshot; }

void PartitionAdditions::DropSnapshot() {
  delete snapshot;
  snapshot = nullptr;
}

HardDiskAdditions::HardDiskAdditions(unsigned int n, Fdisk::SimpleDisk* d, const unsigned long long* r,
                                     unsigned int count)
    : number(n), disk(d), ranges(r, r + 2 * static_cast<std::size_t>(count)) {}

// --- the empty previous backup ---

DummyPreviousBackup::DummyPreviousBackup(const PartitionParameters& params, bool sectorBySector,
                                         const BackupImageBuilderBase::Parameters& builder) {
  // Detection sets both; a record without them cannot be cut into chunks.
  if (params.SectorSize == 0) ThrowInternal(COMMON_LOCATION, "Internal error: sector size of the partition is 0");
  if (params.BlockSize == 0) ThrowInternal(COMMON_LOCATION, "Internal error: block size of the partition is 0");
  m_sectorSize = params.SectorSize;
  m_blockSectors = params.BlockSize;
  unsigned long long k = builder.chunk_size / m_blockSectors / m_sectorSize;
  if (k == 0) k = 1;
  unsigned long long capacity = params.Size / k / m_blockSectors + 2;
  while (capacity > kMaxPartitionChunks) {
    k *= 2;
    capacity = params.Size / k / m_blockSectors + 2;
  }
  if (k > 0xFFFFFFFFull) ThrowInternal(COMMON_LOCATION, "Internal error: chunk size out of range");
  m_chunkBlocks = static_cast<unsigned int>(k);
  m_capacity = capacity;
  m_alignment = 0;
  if (!sectorBySector) {
    const unsigned long long m = MetadataSize(params);
    const unsigned long long c = k * m_blockSectors;
    m_alignment = m % c != 0 ? static_cast<unsigned int>(c - m % c) : 0;
  }
  m_keepDigests = builder.backup_type != 0;
}

ChunkMapItem* DummyPreviousBackup::GetChunkMap() const { return new ChunkMapItem[m_capacity](); }

unsigned char* DummyPreviousBackup::GetChunkHash() const {
  return m_keepDigests ? new unsigned char[16 * m_capacity]() : nullptr;
}

// --- free helpers ---

void CheckPartition(Common::Error (PartitionParameters::*check)(), PartitionParameters& work,
                    PartitionParameters& itemParameters, Fdisk::SnapshotVolume* snapshot, bool volatile* cancel) {
  work.Disk = snapshot;
  work.FirstSector = 0;
  work.Size = std::min(work.Size, snapshot->GetMaxAbsSector() + 1);
  work.CancelFlag = cancel;
  Common::Error result = (work.*check)();
  if (result.GetCode() == Canceled::kCode) throw result;
  if (result.Failed() && !work.Error.Failed()) work.Error = result;
  Fdisk::SimpleDisk* disk = itemParameters.Disk;
  const unsigned long long first = itemParameters.FirstSector;
  const unsigned long long size = itemParameters.Size;
  itemParameters = work;
  itemParameters.Disk = disk;
  itemParameters.FirstSector = first;
  itemParameters.Size = size;
  itemParameters.CancelFlag = nullptr;
}

const ImageItem* FindPreviousDependentPit(const ImageItem* first, const ImageItem* point) {
  if (first == nullptr || point == nullptr || first->type != kItemPointInTime || point->type != kItemPointInTime)
    ThrowInternal(COMMON_LOCATION, "Internal error: item is not PIT");
  if (first == point) return nullptr;
  switch (point->pointInTime.type) {
    case BackupImageBuilderBase::kFull:
      return nullptr;
    case BackupImageBuilderBase::kBasedOnFirst:
      return first;
    default:
      break;
  }
  if (first->next == point || first->next == nullptr) return first;
  const ImageItem* result = first;
  for (const ImageItem* item = first->next; item != nullptr && item->next != point && item != point;
       item = item->next)
    if (item->type == kItemPointInTime) result = item;
  return result;
}

void SelectCompatibleCompression(compression_algorithm earlier, compression_algorithm& current) {
  if (earlier == compression_none) {
    current = compression_none;
  } else if (current == compression_none) {
    current = compression_zlib0;
  }
}

// --- the builder ---

BackupImageBuilderImp::BackupImageBuilderImp(o_file* file, bool& ok) : ImageListWriter(file, ok) {}

BackupImageBuilderImp::~BackupImageBuilderImp() = default;

Common::Error BackupImageBuilderImp::SetDescription(const unsigned short* text) {
  NewHandler handler;
  try {
    ImageListWriter::SetDescription(text);
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

Common::Error BackupImageBuilderImp::SetEncryptionParameters(const Crypto::EncryptionParameters& parameters) {
  return ImageListWriter::SetEncryptionParameters(parameters);
}

Common::Error BackupImageBuilderImp::GetKeyInformation(std::vector<unsigned char>&) const {
  return Common::Error(COMMON_LOCATION, kInternalError, "Internal error: BackupImageBuilder::GetKeyInformation is dummy");
}

Common::Error BackupImageBuilderImp::SetRecoveredKey(const std::vector<unsigned char>&) {
  return Common::Error(COMMON_LOCATION, kInternalError, "Internal error: BackupImageBuilder::SetRecoveredKey is dummy");
}

Common::Error BackupImageBuilderImp::RemovePoints(const unsigned int*, unsigned int, ResizerCallback*) {
  return Common::Error(COMMON_LOCATION, kInternalError, "Internal error: BackupImageBuilderImp::RemovePoints is dummy");
}

const unsigned char* BackupImageBuilderImp::GetImageUniqueID() const {
  if (!m_idSet) {
    Randomize(m_uniqueId, sizeof m_uniqueId, false);
    m_idSet = true;
  }
  return m_uniqueId;
}

Common::Error BackupImageBuilderImp::SetImageUniqueID(const unsigned char* id) {
  if (m_pointInTime != nullptr)
    return Common::Error(COMMON_LOCATION, kInternalError,
                         "Internal error: Point in time has been already initialized while attempting to update "
                         "image id in BackupImageBuilder::SetImageUniqueID");
  std::memcpy(m_uniqueId, id, sizeof m_uniqueId);
  m_idSet = true;
  return Common::Error();
}

Common::Error BackupImageBuilderImp::DuplicatePointInTime(BackupImageReader* reader, unsigned int index) {
  NewHandler handler;
  try {
    if (m_pointInTime != nullptr)
      return Common::Error(COMMON_LOCATION, kInternalError,
                           "Internal error: Point in time has been already initialized while attempting to "
                           "duplicate it in BackupImageBuilder::DuplicatePointInTime");
    const unsigned char* id = reader->GetImageUniqueID(index);
    if (id == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: item is not PIT");
    const unsigned int time = reader->GetImageTime(index);
    const Common::WString text = reader->GetImageDescription(index);
    std::memcpy(m_uniqueId, id, sizeof m_uniqueId);
    m_idSet = true;
    m_pointInTime = ImageList::AddPointInTime(time, 0, text.empty() ? nullptr : text.c_str(),
                                              m_params.backup_type, m_uniqueId,
                                              static_cast<long long>(GetStream().GetPosition()));
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

o_file* BackupImageBuilderImp::TargetDirectory() const {
  return GetStream().GetFile();
}

Common::Error BackupImageBuilderImp::SetMetaInformation(const char* text) {
  NewHandler handler;
  try {
    if (text == nullptr || *text == 0) {
      m_metadata.clear();
      m_hasMetadata = false;
    } else {
      m_metadata = text;
      m_hasMetadata = true;
    }
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

Common::Error BackupImageBuilderImp::SetPartitionBootEntries(unsigned int partition,
                                                             const std::vector<BootEntryInformation>& entries) {
  NewHandler handler;
  try {
    // Refused now rather than at the commit: the 16-bit length field of the
    // buffer cannot hold more.
    for (const BootEntryInformation& entry : entries)
      if (entry.data.size() > 0xFFFF) ThrowInternal(COMMON_LOCATION, "Internal error: boot entry is too large");
    m_bootEntries[partition] = entries;
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

void BackupImageBuilderImp::GetPartitionBootEntries(unsigned int partition,
                                                    std::vector<BootEntryInformation>& entries) const {
  auto found = m_bootEntries.find(partition);
  if (found == m_bootEntries.end()) {
    entries.clear();
  } else {
    entries = found->second;
  }
}

namespace backup_image_builder_cpp { namespace {
std::atomic<long long> g_clockForTesting{0};
} }  // namespace backup_image_builder_cpp

void SetBackupClockForTesting(long long milliseconds) { backup_image_builder_cpp::g_clockForTesting.store(milliseconds); }

void BackupImageBuilderImp::AddPointInTime() {
  if (m_pointInTime != nullptr) return;
  const long long pinned = backup_image_builder_cpp::g_clockForTesting.load();
  long long t = pinned != 0 ? pinned : CurrentTime();
  // The local time-zone bias is always known here.
  const int zone = static_cast<int>(TimeZoneBias() / 60000);
  m_pointInTime = ImageList::AddPointInTime(static_cast<unsigned int>(t / 1000), zone, nullptr, m_params.backup_type,
                                            GetImageUniqueID(), static_cast<long long>(GetStream().GetPosition()));
}

ImageItem* BackupImageBuilderImp::BackupPartition(unsigned int number, const PartitionParameters& parameters,
                                                  const ExtraPartitionParameters& extra, bool first) {
  return BackupPartition(number, new SnapshotEmulation(parameters), parameters, extra, first);
}

ImageItem* BackupImageBuilderImp::BackupPartition(unsigned int number, Fdisk::SnapshotVolume* snapshot,
                                                  const PartitionParameters& parameters,
                                                  const ExtraPartitionParameters& extra, bool first) {
  std::unique_ptr<PartitionAdditions> additions = std::make_unique<PartitionAdditions>(number, snapshot, first);
  MarkParentPartition(parameters, extra);
  AddPointInTime();
  ImageItem* item = AddPartition(parameters, extra, PartitionPositions(), std::move(additions));
  ++m_partitions;
  return item;
}

ImageItem* BackupImageBuilderImp::BackupVolumeGroup(const GroupParameters& parameters) {
  AddPointInTime();
  return AddVolumeGroup(parameters);
}

ImageItem* BackupImageBuilderImp::BackupHardDisk(unsigned int number, Fdisk::SimpleDisk* disk,
                                                 const HardDiskParameters& parameters,
                                                 const unsigned long long* ranges, unsigned int count, bool) {
  auto additions = std::make_unique<HardDiskAdditions>(number, disk, ranges, count);
  AddPointInTime();
  return AddHardDisk(parameters, PositionAndSize(), std::move(additions));
}

PreviousBackup* BackupImageBuilderImp::FindPreviousBackup(const PartitionParameters& params,
                                                          ExtraPartitionParameters& extra) {
  extra.ParentIndex = 0;
  return new DummyPreviousBackup(params, extra.HighBackupLevel, m_params);
}

void BackupImageBuilderImp::NoteStoredWhole(unsigned int number, const Common::Error& reason) {
  for (const StoredWhole& noted : m_storedWhole)
    if (noted.number == number) return;
  m_storedWhole.push_back({number, reason});
}

BackupImageBuilderImp::OutputStream* BackupImageBuilderImp::CreateOutputStream(ImageItem* item, unsigned int number,
                                                                               bool volatile* cancel) {
  auto stream = std::make_unique<OutputStreamImpl>();
  stream->Init(this, item, number, cancel);
  return stream.release();
}

}  // namespace resizer
