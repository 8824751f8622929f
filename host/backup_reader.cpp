#include "host/last_error.h"
#include "host/backup_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/depository.h"
#include "backup/multi_reader.h"
#include "backup/volume_info.h"
#include "common/endian.h"
#include "common/int_math.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "da_api/archive_computer.h"
#include "da_api/archive_pit.h"
#include "da_api/archive_read_back.h"
#include "fdisk/holder.h"
#include "fdisk/computer.h"
#include "fdisk/stddisk.h"
#include "fdisk/ver2c/disk.h"
#include "fdisk/ver2c/gpt/gpt_format.h"
#include "fdisk/ver2c/ldm/computer.h"
#include "fdisk/ver2c/ldm/disk_group.h"
#include "fdisk/ver2c/ldm/group_reader.h"
#include "fdisk/ver2c/ldm/ldm_disk.h"
#include "fdisk/ver2c/mbr/mbr_format.h"
#include "fdisk/ver2c/portion.h"
#include "fdisk/ver2c/shared_codes.h"
#include "fdisk/vol_location.h"
#include "file/file.h"
#include "file/file_error.h"
#include "file/file_name.h"
#include "file/unix/posix_dir.h"
#include "host/archive_target.h"
#include "host/da_engine.h"
#include "host/engine_calls.h"
#include "host/log.h"
#include "host/result_codes.h"
#include "resizer/backup/image_damage.h"
#include "resizer/backup/image_list.h"
#include "resizer/backup/image_reader.h"
#include "resizer/parameters.h"

namespace backup_reader_cpp { namespace {

constexpr unsigned int kReadOnly = 12;
constexpr unsigned int kUnknownOperation = 55;
constexpr unsigned int kReadFailed = 1;

unsigned long long Get(da_property property) { return Host::EngineGetProperty(property); }
void Set(da_property property, unsigned long long value) { Host::EngineSetProperty(property, value); }

using Host::AsPropertyValue;
template <class T>
T* AsPointer(unsigned long long value) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(value));
}

// The file-name part of a path: the archive is named relative to the
// directory that holds it.
const unsigned short* LastComponent(const unsigned short* path) {
  const unsigned short* last = path;
  for (const unsigned short* p = path; *p; ++p)
    if (*p == '/') last = p + 1;
  return last;
}

unsigned int MappedOrFailure(unsigned int code) { return Host::FailureIfOk(code); }

// The answer of a reader that could not be made. An archive whose image
// list or its tail is damaged answers the damage code, as one whose volume
// is damaged does; an archive whose end is no image list's tail (damage
// "archive tail") may be another kind of archive, and keeps its answer.
unsigned int ReaderFailure(const Common::Error& e) {
  const char* fields = e.GetFieldList();
  const bool notAList = fields != nullptr && std::strncmp(fields, "archive tail,", 13) == 0;
  if (resizer::IsImageDamage(e) || (e.GetCode() == resizer::CorruptImage::kCode && !notAList))
    return CommonErrorCode2RetCode(File::kCorrupted);
  return MappedOrFailure(CommonErrorCode2RetCode(static_cast<int>(e.GetCode())));
}

// Point `pit`'s (0: the last) own data cut short in an older volume (a
// middle volume of a point split across volumes): every read of that data
// fails, so the point's disks are refused as they open, before a restore
// writes a sector, and `info` lists the point as damaged. The points
// before that volume read nothing of it; those after it open, as they may
// not need it.
Common::Error PointVolumeCut(resizer::BackupImageReader& reader, unsigned int pit, const CBackupInfo& info) {
  const Common::Error cut = Host::OlderVolumeCut(info.archiveDir, info.archiveName);
  if (cut.IsSuccess()) return cut;
  const unsigned long long number = cut.GetNumber(backupmedia::kVolumeDamageVolumeField);
  unsigned int seen = 0;
  unsigned int index = ~0u;
  for (unsigned int i = 0; i < reader.GetImagesCount() && (pit == 0 || seen < pit); ++i) {
    if (reader.GetImageType(i) != resizer::kItemPointInTime) continue;
    ++seen;
    index = i;
  }
  std::vector<resizer::VolumeInformation> volumes;
  if (number == 0 || index == ~0u || (pit != 0 && seen != pit) || reader.GetPitVolumeInfos(index, volumes).Failed())
    return Common::Error();
  for (const resizer::VolumeInformation& volume : volumes)
    if (static_cast<unsigned long long>(volume.number) + 1 == number) return cut;
  return Common::Error();
}

// The answer of a failed read of a disk: damage of the stored image answers
// the damage code, as a reader that could not be made does; the imaging
// core's code for it has no result of its own.
unsigned int ReadFailure(const Common::Error& e) {
  if (resizer::IsImageDamage(e) || e.GetCode() == resizer::CorruptImage::kCode)
    return CommonErrorCode2RetCode(File::kCorrupted);
  return MappedOrFailure(CommonError2RetCode(e));
}

// `count` sectors of a volume's image from sector `offset` on: the piece of
// the volume that one of its extents holds.
class VolumePiece : public Fdisk::SimpleDisk {
 public:
  VolumePiece(std::unique_ptr<Fdisk::SimpleDisk> image, unsigned long long offset, unsigned long long count)
      : m_image(std::move(image)), m_offset(offset) {
    m_sectorSize = m_image->GetSectorSize();
    m_maxAbsSector = count - 1;
  }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    if (start > m_maxAbsSector || count > m_maxAbsSector - start + 1)
      return Common::Error(COMMON_LOCATION, 0x40001);
    return m_image->IoOp(op, m_offset + start, buffer, count);
  }

 private:
  std::unique_ptr<Fdisk::SimpleDisk> m_image;
  unsigned long long m_offset;
};

// The stored sectors of a member disk, for the dynamic-disk code to read
// its private area from.
class StoredSectors : public Fdisk::SimpleDisk {
 public:
  explicit StoredSectors(CBackupDisk& disk) : m_disk(disk) {
    m_sectorSize = disk.GetSectorSize();
    m_maxAbsSector = disk.GetSize() - 1;
  }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    if (op != Fdisk::DiskOpRead) return Common::Error(COMMON_LOCATION, 0x40001);
    if (m_disk.IoOp(op, start, static_cast<char*>(buffer), count) != Host::kResultOk)
      return Common::Error(COMMON_LOCATION, 0x40001);
    return Common::Error();
  }

 private:
  CBackupDisk& m_disk;
};

using StoredEngineDisk = Fdisk::DeviceDisk;

// Where a striped or parity volume keeps its data on its columns.
struct ColumnLayout {
  Fdisk::LdmVolType type = Fdisk::LdmVolTypeStriped;
  unsigned int columns = 0;
  unsigned long long chunk = 0;
};

// One column extent of a striped or parity volume, read from the volume's
// image: a data chunk is the volume's, a parity chunk the XOR of its row's
// data chunks, laid out as the device mapper lays them.
class ColumnPiece : public Fdisk::SimpleDisk {
 public:
  ColumnPiece(std::shared_ptr<Fdisk::SimpleDisk> image, const ColumnLayout& layout, unsigned int column,
              unsigned long long columnOffset, unsigned long long count)
      : m_image(std::move(image)), m_layout(layout), m_column(column), m_offset(columnOffset) {
    m_sectorSize = m_image->GetSectorSize();
    m_maxAbsSector = count - 1;
    m_volumeSectors = m_image->GetMaxAbsSector() + 1;
  }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    if (op != Fdisk::DiskOpRead || start > m_maxAbsSector || count > m_maxAbsSector - start + 1)
      return Common::Error(COMMON_LOCATION, 0x40001);
    auto* out = static_cast<unsigned char*>(buffer);
    while (count > 0) {
      const unsigned long long at = m_offset + start;
      const unsigned long long row = at / m_layout.chunk, within = at % m_layout.chunk;
      const unsigned long long run = std::min(count, m_layout.chunk - within);
      const Common::Error error = ReadRow(row, within, out, run);
      if (error.Failed()) return error;
      out += run * m_sectorSize;
      start += run;
      count -= run;
    }
    return Common::Error();
  }

 private:
  // Sectors [within, within + run) of this column's chunk of `row`.
  Common::Error ReadRow(unsigned long long row, unsigned long long within, unsigned char* out, unsigned long long run) {
    const unsigned int n = m_layout.columns;
    if (m_layout.type == Fdisk::LdmVolTypeStriped) return ReadVolume((row * n + m_column) * m_layout.chunk + within, out, run);
    const unsigned int rotation = static_cast<unsigned int>(row % n);
    const bool left = m_layout.type == Fdisk::LdmVolTypeParity;
    const unsigned int parity = left ? n - 1 - rotation : rotation;
    const unsigned long long first = row * (n - 1);
    if (m_column != parity) {
      const unsigned int data = left ? (m_column + n - parity - 1) % n : (m_column > parity ? m_column - 1 : m_column);
      return ReadVolume((first + data) * m_layout.chunk + within, out, run);
    }
    const std::size_t bytes = static_cast<std::size_t>(run * m_sectorSize);
    std::memset(out, 0, bytes);
    m_scratch.resize(bytes);
    for (unsigned int data = 0; data + 1 < n; ++data) {
      const Common::Error error = ReadVolume((first + data) * m_layout.chunk + within, m_scratch.data(), run);
      if (error.Failed()) return error;
      for (std::size_t i = 0; i < bytes; ++i) out[i] ^= m_scratch[i];
    }
    return Common::Error();
  }
  // Volume sectors past the image (the rest of a last row) read as zeros.
  Common::Error ReadVolume(unsigned long long sector, unsigned char* out, unsigned long long run) {
    const unsigned long long inside = sector >= m_volumeSectors ? 0 : std::min(run, m_volumeSectors - sector);
    if (inside != run) std::memset(out + inside * m_sectorSize, 0, static_cast<std::size_t>((run - inside) * m_sectorSize));
    return inside == 0 ? Common::Error() : m_image->IoOp(Fdisk::DiskOpRead, sector, out, inside);
  }

  std::shared_ptr<Fdisk::SimpleDisk> m_image;
  ColumnLayout m_layout;
  unsigned int m_column;
  unsigned long long m_offset;
  unsigned long long m_volumeSectors = 0;
  std::vector<unsigned char> m_scratch;
};

// The dynamic-disk model of the member disk `disk` as its stored private
// area gives it: the partition table's dynamic-disk partitions found with
// their codecs, then the group loaded as the engine loads it.
class StoredGroup {
 public:
  explicit StoredGroup(CBackupDisk& disk) : m_sectors(disk), m_engine(&m_sectors) {
    std::vector<unsigned char> sector(static_cast<std::size_t>(disk.GetSectorSize()));
    if (disk.GetSectorSize() != Fdisk::kLdmSectorSize || disk.GetSize() < 2 ||
        disk.IoOp(Fdisk::DiskOpRead, 0, reinterpret_cast<char*>(sector.data()), 1) != Host::kResultOk)
      return;
    Fdisk::Mbr::PartitionTableData table;
    if (!table.DecodeFrom(sector)) return;
    bool gpt = false;
    for (unsigned int i = 0; i < 4; ++i) {
      const Fdisk::Mbr::PartitionTableEntry entry = table.GetEntry(i);
      if (entry.GetStoredType() == 0xEE) gpt = true;
      if (entry.GetStoredType() == 0x42 && entry.GetCount() != 0) {
        static const unsigned int numbers[3] = {1, 1, 1};
        Add(std::make_unique<Fdisk::MbrLocation>(m_engine.GetID(), entry.GetStart(), entry.GetCount(), entry.GetCount(), 0,
                                                 0x42, &m_sectors, Fdisk::PartitionStatus::InMbr, false, numbers));
      }
    }
    if (gpt) AddGptPartitions(disk);
    std::map<unsigned int, Fdisk::Disk*> disks{{m_engine.GetID(), &m_engine}};
    (void)Fdisk::LdmInit(disks, m_computer.portions, &m_computer);
  }
  Fdisk::LdmComputer& Computer() { return m_computer; }

 private:
  void Add(std::unique_ptr<Fdisk::PSPortion::Location> location) {
    Fdisk::PSPortion portion(1, std::move(location), false, Fdisk::SimpleDiskRestricted::IOMode::Normal);
    m_computer.portions.emplace(portion.GetID(), portion);
  }
  // The LDM data and metadata partitions of the primary GPT.
  void AddGptPartitions(CBackupDisk& disk) {
    std::vector<unsigned char> sector(Fdisk::kLdmSectorSize);
    if (disk.IoOp(Fdisk::DiskOpRead, 1, reinterpret_cast<char*>(sector.data()), 1) != Host::kResultOk) return;
    const Fdisk::Gpt::PartitionTableHeader header = Fdisk::Gpt::PartitionTableHeader::FromBytes(sector.data());
    const unsigned long long lba = header.GetPartitionEntryLBA(), count = header.GetNumberOfPartitionEntries();
    // The numbers are the disk's own: a table of the usual form inside it.
    if (!header.HasSignature() || header.GetSizeOfPartitionEntry() != Fdisk::Gpt::kEntrySize || count == 0 ||
        count > 1024 || lba < 2 || lba >= disk.GetSize())
      return;
    const unsigned long long sectors = (count * Fdisk::Gpt::kEntrySize + Fdisk::kLdmSectorSize - 1) / Fdisk::kLdmSectorSize;
    if (sectors > disk.GetSize() - lba) return;
    std::vector<unsigned char> entries(static_cast<std::size_t>(sectors * Fdisk::kLdmSectorSize));
    if (disk.IoOp(Fdisk::DiskOpRead, lba, reinterpret_cast<char*>(entries.data()), sectors) != Host::kResultOk) return;
    for (unsigned long long i = 0; i < count; ++i) {
      const Fdisk::Gpt::SmartPartitionEntry entry =
          Fdisk::Gpt::SmartPartitionEntry::FromBytes(entries.data() + i * Fdisk::Gpt::kEntrySize);
      const Fdisk::Guid type = entry.GetPartitionTypeGUID();
      const unsigned long long first = entry.GetStartingLBA(), last = entry.GetEndingLBA();
      if (last < first || last >= disk.GetSize()) continue;
      if (type == Fdisk::LdmGptDataType() || type == Fdisk::LdmGptMetadataType())
        Add(std::make_unique<Fdisk::GptLocation>(m_engine.GetID(), first, last - first + 1,
                                                 entry.GetUniquePartitionGUID(), type, &m_sectors));
    }
  }

  StoredSectors m_sectors;
  StoredEngineDisk m_engine;
  Fdisk::LdmComputer m_computer;
};

bool SameExtents(std::vector<std::pair<unsigned long long, unsigned long long>> a,
                 std::vector<std::pair<unsigned long long, unsigned long long>> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// The striped and parity volumes among `pending` placed on their columns,
// each column extent matched to the stored database's layout of the
// volume. A volume the database does not describe the same way keeps the
// archive disk's sectors.
using Extents = std::vector<std::pair<unsigned long long, unsigned long long>>;

bool AddColumnVolumes(CBackupDisk& disk, std::vector<std::pair<holder*, Extents>>& pending) {
  StoredGroup group(disk);
  for (Fdisk::LdmVolume* volume = group.Computer().volumes; volume != nullptr; volume = volume->nextInComputer) {
    Fdisk::LdmDgAccess* access = volume->group;
    if (access == nullptr || volume->record == nullptr) continue;
    ColumnLayout layout;
    layout.type = access->GetVolumeType(volume->record);
    layout.chunk = access->GetStripeSize(volume->record);
    if (layout.type != Fdisk::LdmVolTypeStriped && layout.type != Fdisk::LdmVolTypeParity &&
        layout.type != Fdisk::LdmVolTypeParityFlagged)
      continue;
    unsigned int count = 0;
    (void)access->GetVolumeLayout(volume->record, nullptr, count);
    std::vector<Fdisk::LdmVolLayout> entries(count);
    if (count != 0) (void)access->GetVolumeLayout(volume->record, entries.data(), count);
    entries.resize(std::min<std::size_t>(count, entries.size()));
    std::vector<std::pair<unsigned long long, unsigned long long>> mine;
    // The column numbers and the stripe size come from the disk's own
    // records: a number past the columns a volume can have, or a stripe
    // larger than any volume, leaves the volume unplaced rather than
    // reaching far past its image.
    constexpr unsigned int kMostColumns = 256;
    constexpr unsigned long long kLargestChunk = 1ull << 32;
    unsigned int columns = 0;
    for (const Fdisk::LdmVolLayout& e : entries) {
      columns = e.columnIndex < kMostColumns ? std::max(columns, e.columnIndex + 1) : kMostColumns + 1;
      if (columns > kMostColumns) break;
      if (e.disk != nullptr && e.present) mine.emplace_back(e.start, e.size);
    }
    layout.columns = columns;
    const unsigned int least = layout.type == Fdisk::LdmVolTypeStriped ? 1 : 3;
    if (layout.chunk == 0 || layout.chunk > kLargestChunk || columns < least || columns > kMostColumns) continue;
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->second.empty() || !SameExtents(it->second, mine)) continue;
      std::shared_ptr<Fdisk::SimpleDisk> image(it->first->GetArchiveRawFS());
      if (!image || image->GetSectorSize() != disk.GetSectorSize()) break;
      for (const Fdisk::LdmVolLayout& e : entries) {
        if (e.disk == nullptr || !e.present || e.size == 0) continue;
        if (!disk.AddExtent(e.start, e.size,
                            std::make_unique<ColumnPiece>(image, layout, e.columnIndex, e.volumeOffset, e.size)))
          return false;
      }
      pending.erase(it);
      break;
    }
  }
  return true;
}

// The dynamic volumes of the archive's volume disk that lie on `object`,
// placed at their extents: a simple or spanned volume's extents hold its
// sectors one after the other, each plex of a mirror the whole volume, and
// a striped or parity volume's columns their chunks of it.
bool AddDynamicVolumes(CBackupDisk& disk, stddisk& object) {
  da_computer* computer = object.GetComputer();
  if (computer == nullptr) return true;
  std::vector<std::pair<holder*, Extents>> columned;
  for (stddisk* easy = computer->GetDisks().GetFirst(); easy != nullptr; easy = easy->GetNext()) {
    if (!easy->IsEasyVol()) continue;
    const bool samePoint = GetArchivePitIndex(easy) == GetArchivePitIndex(&object);
    for (holder* h = easy->GetHolderList().GetFirst(); h != nullptr; h = h->GetNext()) {
      if (!h->IsPartition()) continue;
      ExtraPartitionParameters params;
      if (!h->Fill(params)) continue;
      const RaidParameters& raid = params.Raid;
      const bool placed = raid.Type == 1 || raid.Type == 2 || raid.Type == 3 || raid.Type == 5;
      const bool columns = raid.Type == 4 || raid.Type == 6 || raid.Type == 7;
      unsigned int count = 0;
      const vol_location* locations = nullptr;
      h->GetVolLocations(count, locations);
      // A volume with a member on a disk the point does not hold (a
      // degraded mirror or RAID-5 backed up from the disks there were) has
      // no locations: its extents name their disks by number.
      auto onThisDisk = [&](const RaidExtent& extent, unsigned int k) {
        if (locations != nullptr && count != 0) return k < count && locations[k].diskId == object.GetDiskId();
        return samePoint && extent.DiskNumber == object.GetNumber();
      };
      Extents here;
      unsigned int k = 0;
      bool ok = true;
      for (unsigned int m = 0; (placed || columns) && ok && raid.Members && m < raid.MemberCount; ++m) {
        unsigned long long offset = 0;
        for (unsigned int e = 0; ok && e < raid.Members[m].ExtentCount; ++e, ++k) {
          const RaidExtent& extent = raid.Members[m].Extents[e];
          if (columns) {
            if (onThisDisk(extent, k)) here.emplace_back(extent.Start, extent.Size);
            continue;
          }
          if (onThisDisk(extent, k) && extent.Size != 0) {
            std::unique_ptr<Fdisk::SimpleDisk> image = h->GetArchiveRawFS();
            if (image && image->GetMaxAbsSector() + 1 >= offset + extent.Size)
              ok = disk.AddExtent(extent.Start, extent.Size,
                                  std::make_unique<VolumePiece>(std::move(image), offset, extent.Size));
          }
          offset += extent.Size;
        }
      }
      FreeExtraPartitionParameters(params);
      if (!ok) return false;
      if (columns && !here.empty()) columned.emplace_back(h, std::move(here));
    }
  }
  return columned.empty() || AddColumnVolumes(disk, columned);
}

// Selects the disk of the computer's (selected point's) disk walk with
// `index` counted from 0; false when the walk ends first.
bool SelectDisk(unsigned long long computer, unsigned int index) {
  Set(prop_sort_computer, computer);
  Set(prop_cur_disk, 0);
  for (unsigned int i = 0; i <= index; ++i) {
    Set(prop_disk_next, 0);
    if (Get(prop_cur_disk) == 0) return false;
  }
  return true;
}

} }  // namespace backup_reader_cpp

// ---- BackupHandle ----

BackupHandle::BackupHandle() = default;
BackupHandle::~BackupHandle() = default;

// ---- CBackupDisk ----

CBackupDisk::CBackupDisk() = default;
CBackupDisk::~CBackupDisk() = default;

void CBackupDisk::Detach() {
  m_extents.clear();
  m_disk = nullptr;
  m_owner = nullptr;
  m_detached = true;
}

bool CBackupDisk::SetSimpleDisk(Fdisk::SimpleDisk* disk) {
  if (disk == nullptr) return false;
  const unsigned long long last = disk->GetMaxAbsSector();
  const unsigned long long sectorSize = disk->GetSectorSize();
  // Sizes from an archive are checked before anything is read at them: a
  // count that wraps or a sector size the buffers cannot be cut by.
  if (last == std::numeric_limits<unsigned long long>::max() || !Common::IsPowerOfTwo(sectorSize)) return false;
  m_disk = disk;
  m_size = last + 1;
  m_sectorSize = sectorSize;
  VNT_LOG(3, "Disk size %llu, setor size %llu", m_size, m_sectorSize);
  return true;
}

bool CBackupDisk::AddExtent(unsigned long long first, unsigned long long count, Fdisk::SimpleDisk* owned) {
  std::unique_ptr<Fdisk::SimpleDisk> source(owned);
  if (count == 0) return false;
  // The last sector + 1 must exist as a number, or the map would wrap.
  if (count - 1 >= std::numeric_limits<unsigned long long>::max() - first) return false;
  // A source with sectors of another size would fill the host's buffer
  // past or short of what it asked for.
  if (source && source->GetSectorSize() != m_sectorSize) return false;
  Extent extent;
  extent.first = first;
  extent.count = count;
  extent.last = first + count - 1;
  extent.source = std::move(source);
  m_extents.push_back(std::move(extent));
  return true;
}

Fdisk::SimpleDisk* CBackupDisk::FindStorage(unsigned long long sector, unsigned long long count,
                                            unsigned long long& sourceSector, unsigned long long& run) const {
  if (m_disk == nullptr) return nullptr;
  unsigned long long next = std::numeric_limits<unsigned long long>::max();
  bool following = false;
  for (const Extent& extent : m_extents) {
    if (extent.first > sector) {
      if (extent.first < next) next = extent.first;
      following = true;
      continue;
    }
    if (sector > extent.last) continue;
    const unsigned long long left = extent.last - sector + 1;
    run = count < left ? count : left;
    if (extent.source) {
      sourceSector = sector - extent.first;
      return extent.source.get();
    }
    sourceSector = sector;
    return m_disk;
  }
  sourceSector = sector;
  run = following && next - sector < count ? next - sector : count;
  return nullptr;
}

unsigned int CBackupDisk::IoOp(Fdisk::DiskOp op, unsigned long long sector, char* buffer, unsigned long long count) {
  if (op == kDiskOpVerify || op == kDiskOpSync) return Host::kResultOk;
  if (op == Fdisk::DiskOpWrite) return backup_reader_cpp::kReadOnly;
  if (op != Fdisk::DiskOpRead) return backup_reader_cpp::kUnknownOperation;
  if (m_detached) {
    Host::LogFailure("Read from disk %p after its backup was closed", static_cast<void*>(this));
    return Host::kResultFailure;
  }
  // Tested without adding: sector + count may wrap, and so may the bytes
  // of a count no buffer can hold.
  if (sector > m_size || count > m_size - sector || buffer == nullptr || m_sectorSize == 0 ||
      count > std::numeric_limits<unsigned long long>::max() / m_sectorSize) {
    Host::LogFailure("Read out of bound: offset:%llu, size:%llu, disk:%llu", sector, count, m_size);
    return Host::kResultInvalidArgument;
  }
  VNT_LOG(4, "Read: offset:%llu, size:%llu", sector, count);
  while (count > 0) {
    unsigned long long sourceSector = sector;
    unsigned long long run = count;
    Fdisk::SimpleDisk* source = FindStorage(sector, count, sourceSector, run);
    if (run == 0) {
      Host::LogFailure("Impossible to read %llu sectors at sector %llu", count, sector);
      return backup_reader_cpp::kReadFailed;
    }
    // What no extent covers is still read from the archive disk where it
    // stores it (the gaps of a sector-by-sector backup, a backup GPT, a
    // boot loader between the tables): zeros only where it stores nothing.
    if (source == nullptr && m_disk != nullptr) source = m_disk;
    if (source != nullptr) {
      VNT_LOG(4, "BLOCK READ: %llu at %llu", run, sector);
      const Common::Error error = source == m_disk ? ReadArchiveStoredOrZero(*m_disk, sourceSector, buffer, run)
                                                   : source->IoOp(Fdisk::DiskOpRead, sourceSector, buffer, run);
      if (error.Failed()) {
        Host::LogFailure("Failed to read %llu sectors at sector %llu", run, sector);
        DisplayError("Read from disk failed:", error);
        return backup_reader_cpp::ReadFailure(error);
      }
    } else {
      VNT_LOG(4, "BLOCK MEMSET: %llu at %llu", run, sector);
      std::memset(buffer, 0, run * m_sectorSize);
    }
    buffer += run * m_sectorSize;
    sector += run;
    count -= run;
  }
  return Host::kResultOk;
}

unsigned int CBackupDisk::Open(unsigned int computer, unsigned int pit, unsigned int index,
                               std::unique_ptr<CBackupDisk>& out) {
  out.reset();
  backup_reader_cpp::Set(prop_computer, computer);
  if (pit != 0 && !Host::SetPit(pit)) {
    Host::LogFailure("Point in time %u not found", pit);
    return Host::kResultFailure;
  }
  if (!backup_reader_cpp::SelectDisk(computer, index)) {
    Host::LogFailure("No disk %u", index);
    return NoDisk::kHostResult;
  }
  VNT_LOG(2, "Disk %u found", index);
  const unsigned long long diskId = backup_reader_cpp::Get(prop_cur_disk);

  // Without the archive disk's sectors (a disk the engine could not make
  // readable: damaged description, a sector size the model refuses, an
  // image that failed) the host would read zeros where the archive holds
  // data: the disk is refused instead.
  auto* object = backup_reader_cpp::AsPointer<stddisk>(backup_reader_cpp::Get(prop_disk_object));
  if (object == nullptr) {
    Host::LogFailure("Disk %u cannot be read: the archive gives no sectors for it", index);
    return Host::kResultFailure;
  }
  auto disk = std::make_unique<CBackupDisk>();
  if (!disk->SetSimpleDisk(object)) {
    Host::LogFailure("Disk %u cannot be read: last sector %llu, sector size %u", index, object->GetMaxAbsSector(),
            object->GetSectorSize());
    return Host::kResultFailure;
  }
  // The holder of a dynamic group's volumes has no sectors of its own: its
  // volumes are read on the member disks they lie on.
  if (object->IsEasyVol()) disk->SetNoSectors();

  if (holder* main = object->GetMainPSHolder(kPSCurrent); main != nullptr && !main->IsMbr()) {
    const unsigned long long first = main->GetStart();
    const unsigned long long size = main->GetSize();
    VNT_LOG(2, "Main PS: [%llu: %llu]", first, first + size - 1);
    if (!disk->AddExtent(first, size, nullptr)) {
      Host::LogFailure("Disk %u: the partition scheme's area [%llu, +%llu] does not fit", index, first, size);
      return Host::kResultFailure;
    }
  }

  // A used-block backup stores the primary GPT only; the host reads the
  // disk as a restore would write it, with the backup copy built again.
  unsigned long long backupFirst = 0;
  if (std::unique_ptr<Fdisk::SimpleDisk> backup = BuildArchiveBackupGpt(*object, backupFirst)) {
    const unsigned long long count = backup->GetMaxAbsSector() + 1;
    VNT_LOG(2, "Backup GPT: [%llu: %llu] made from the primary", backupFirst, backupFirst + count - 1);
    (void)disk->AddExtent(backupFirst, count, std::move(backup));  // an extent refused is read as not stored
  }

  backup_reader_cpp::Set(prop_sort_disk, diskId);
  backup_reader_cpp::Set(prop_holder, 0);
  unsigned int partitions = 0;
  std::vector<std::pair<unsigned long long, unsigned long long>> structures;
  for (;;) {
    backup_reader_cpp::Set(prop_next_sort, 0);
    if (backup_reader_cpp::Get(prop_holder) == 0) break;
    if (backup_reader_cpp::Get(prop_is_partition) != 0) {
      auto* h = backup_reader_cpp::AsPointer<holder>(backup_reader_cpp::Get(prop_holder));
      if (h == nullptr) {
        Host::LogFailure("Parition %u:%u without holder", index, partitions);
        return Host::kResultFailure;
      }
      const unsigned long long first = h->GetStart();
      const unsigned long long size = h->GetSize();
      VNT_LOG(2, "Partition: [%llu: %llu]", first, first + size - 1);
      Common::Error why;
      const archive_partition_holder* stored = AsArchivePartition(h);
      std::unique_ptr<Fdisk::SimpleDisk> image = stored != nullptr ? stored->OpenImage(why) : h->GetArchiveRawFS();
      // A partition never reads as zeros or as the archive disk's sectors
      // in place of its own image. One the archive holds but cannot open
      // (a damaged chunk map) answers as its damage does; one without an
      // image behind it is no damage of the archive.
      if (!image && why.Failed()) {
        Host::LogFailure("Partition %u:%u at sector %llu of disk %u: its stored image cannot be opened", index,
                         partitions, first, index);
        DisplayError("Opening the partition's image failed:", why);
        return backup_reader_cpp::ReadFailure(why);
      }
      if (!image) {
        Host::LogFailure("Partition %u:%u at sector %llu of disk %u has no readable image", index, partitions, first,
                index);
        return Host::kResultFailure;
      }
      const unsigned long long last = image->GetMaxAbsSector();
      if (last == std::numeric_limits<unsigned long long>::max()) {
        Host::LogFailure("Partition %u:%u: its image gives no sector count", index, partitions);
        return Host::kResultFailure;
      }
      // An image longer than its partition would shadow what follows it.
      unsigned long long count = last + 1;
      if (size != 0 && count > size) count = size;
      if (!disk->AddExtent(first, count, std::move(image))) {
        Host::LogFailure("Partition %u:%u: its image [%llu, +%llu] does not fit the disk", index, partitions, first, count);
        return Host::kResultFailure;
      }
      ++partitions;
      continue;
    }
    if (backup_reader_cpp::Get(prop_is_free) != 0) {
      VNT_LOG(2, "Unallocated");
      continue;
    }
    const bool table = backup_reader_cpp::Get(prop_is_table) != 0;
    auto* h = backup_reader_cpp::AsPointer<holder>(backup_reader_cpp::Get(prop_holder));
    if (h == nullptr) return Host::kResultFailure;
    const unsigned long long first = h->GetStart();
    const unsigned long long size = h->GetSize();
    if (table)
      VNT_LOG(2, "Table: [%llu: %llu]", first, first + size - 1);
    else
      VNT_LOG(2, "Unknown: [%llu: %llu]", first, first + size - 1);
    // An empty holder covers nothing; any other must fit the sector numbers.
    if (size != 0) structures.emplace_back(first, size);
  }
  if (object->GetUnsupPartStruc() == kUnsupLdm && !backup_reader_cpp::AddDynamicVolumes(*disk, *object)) {
    Host::LogFailure("Disk %u: a dynamic volume's extent does not fit the disk", index);
    return Host::kResultFailure;
  }
  // The partitions' images come first: where a structure overlaps a
  // partition (the boot sector of a file system on the whole disk that the
  // archive disk's own reading takes for a table), the sector is the
  // partition's.
  for (const auto& [first, size] : structures) {
    if (!disk->AddExtent(first, size, nullptr)) {
      Host::LogFailure("Disk %u: the area [%llu, +%llu] does not fit", index, first, size);
      return Host::kResultFailure;
    }
  }
  out = std::move(disk);
  return Host::kResultOk;
}

// ---- the engine's points in time ----

namespace Host {

bool IsNoPit(unsigned long long pit) { return pit == kNoPit || pit == ~0ull; }

bool SetPit(unsigned int pit) {
  backup_reader_cpp::Set(prop_archive_pit_cur, kNoPit);
  for (unsigned int i = 0; i < pit; ++i) {
    backup_reader_cpp::Set(prop_archive_pit_next, 0);
    // An engine that cannot step to the next point has not reached it; its
    // "none" may come back widened to 64 bits.
    if (backup_reader_cpp::Get(prop_error) != 0) return false;
    if (IsNoPit(backup_reader_cpp::Get(prop_archive_pit_cur))) return false;
  }
  return true;
}

void DumpDiskInfo(const HardDiskParameters& parameters) {
  VNT_LOG(3, "Disk information...\n     DiskNumber: %u\n     MaxAbsSector: %llu\n     SectorSize: %d", parameters.Number,
          parameters.LastSector, static_cast<int>(parameters.SectorSize));
}

}  // namespace Host

// ---- the archive's reader ----

namespace backup_reader_cpp { namespace {

// The archive's volumes opened again where the disk road's failure is a
// tail that is no image list's (whose volumes' headers and footers are
// sound); null for any other failure.
std::unique_ptr<backupmedia::MultiFileArchiveReader> ReopenForItsTail(CBackupInfo* info,
                                                                      const Common::Error& failure) {
  const char* fields = failure.GetFieldList();
  if (info == nullptr || fields == nullptr || std::strncmp(fields, "archive tail,", 13) != 0) return nullptr;
  Common::Error error;
  return std::unique_ptr<backupmedia::MultiFileArchiveReader>(
      backupmedia::OpenMultiFileArchive(info->archiveDir, info->archiveName, nullptr, error, true, false));
}

// For such an archive that holds no file archive either, the trailer is
// damaged in place: the volume and the byte of its file where the trailer
// goes wrong (its magic, or a tail size of 0), or success when it does not.
Common::Error TrailerDamage(backupmedia::MultiFileArchiveReader* archive, const Common::Error& failure) {
  archive->ClearError();
  const long long size = archive->Size();
  if (archive->IsErrorPending() || size < 8) return Common::Error();
  unsigned char trailer[8] = {};
  unsigned long got = 0;
  if (archive->Seek(size - 8) != size - 8) return Common::Error();
  archive->Read(trailer, sizeof trailer, got);
  if (archive->IsErrorPending() || got != sizeof trailer) return Common::Error();
  const unsigned int magic = Common::LoadLE32(trailer + 4);
  const bool magicWrong = magic != resizer::kImageListMagic;
  const unsigned long long at = static_cast<unsigned long long>(size) - (magicWrong ? 4 : 8);
  const unsigned int volume = archive->FindVolume(at);
  const auto open = archive->OpenVolumes().find(volume);
  if (volume >= archive->VolumeCount() || open == archive->OpenVolumes().end()) return Common::Error();
  const unsigned long long byte = at - archive->VolumeStarts()[volume] + open->second.header.dataOffset;
  char reason[160];
  if (magicWrong)
    std::snprintf(reason, sizeof reason, "its image list's trailer at byte %llu ends in 0x%08X, not the magic 0x%08X",
                  byte, magic, resizer::kImageListMagic);
  else
    std::snprintf(reason, sizeof reason, "its image list's trailer at byte %llu gives a tail of 0 bytes", byte);
  Common::Error damage = backupmedia::VolumeDamage(COMMON_LOCATION, volume + 1, byte, reason);
  damage.AddSuberror(failure);
  return damage;
}

// The warnings the volumes' reader raises as it opens them (damage in an
// older volume's list, which nothing reads past that check) reach the
// host's warnings: a disk read has no engine sink of its own for them, and
// the points read on without a word. Only while this thread opens the
// volumes, so that a sink of the file road never sees them twice.
thread_local bool t_keepOpenWarnings = false;

void KeepOpenWarning(Common::EventLevel level, const Common::Error& error) {
  if (!t_keepOpenWarnings || level != Common::kEventWarning || error.GetText().empty()) return;
  Host::NoteWarning("", error);
}

backupmedia::MultiFileArchiveReader* OpenVolumes(CBackupInfo* info, Common::Error& error, bool earlierPoint) {
  // Added once, for the process: a sink taken out while another thread
  // opens an archive would lose that thread's warnings.
  static const bool added = Common::AddEventFunc(&KeepOpenWarning);
  (void)added;
  struct Keeping {
    Keeping() { t_keepOpenWarnings = true; }
    ~Keeping() { t_keepOpenWarnings = false; }
  } keeping;
  return backupmedia::OpenMultiFileArchive(info->archiveDir, info->archiveName, nullptr, error, true, earlierPoint);
}

} }  // namespace backup_reader_cpp

resizer::BackupImageReader* CreateBackupImageReader(CBackupInfo* info) {
  return OpenBackupImageReader(info, false).release();
}

std::unique_ptr<resizer::BackupImageReader> OpenBackupImageReader(CBackupInfo* info, bool earlierPoint) {
  VNT_LOG(0, "Creating backup image reader...");
  if (info == nullptr || info->archiveDir == nullptr || info->archiveName == nullptr)
    throw Common::Error(COMMON_LOCATION, File::kInvalidUsage, File::ErrorText(File::kInvalidUsage));
  // What an append killed on its way left beside the archive goes once no
  // writer holds the archive; its readers would skip it all the same.
  Host::RemoveKilledAppend(info->archiveDir, info->archiveName);
  Common::Error error;
  backupmedia::MultiFileArchiveReader* archive = backup_reader_cpp::OpenVolumes(info, error, earlierPoint);
  if (archive == nullptr) {
    if (error.IsSuccess()) error = Common::Error(COMMON_LOCATION, File::kOpenError, File::ErrorText(File::kOpenError));
    throw error;
  }
  // A point read from before a damaged or foreign newest volume is a
  // success the host is warned of, as a file restore's is.
  if (archive->TailDamage().Failed()) {
    DisplayError("only the archive's earlier points can be read", archive->TailDamage());
    Host::NoteWarning("", archive->TailDamage());
  }
  resizer::BackupImageReader* reader = nullptr;
  // The reader owns the archive from here on, and has deleted it when it
  // failed.
  const Common::Error created = resizer::BackupImageReader::Create(archive, reader);
  if (created.IsSuccess()) return std::unique_ptr<resizer::BackupImageReader>(reader);
  // Damage in the image list the newest volume holds leaves, for a caller
  // that asks for a point by number, the points the volumes before it end,
  // each with its own list, as damage of the newest volume itself does.
  // So too where that volume is newest only because one after it is
  // missing or damaged: its own list may then be the one that is damaged.
  if (earlierPoint && created.GetCode() == resizer::CorruptImage::kCode) {
    Common::Error again;
    backupmedia::MultiFileArchiveReader* earlier =
        backupmedia::OpenMultiFileArchive(info->archiveDir, info->archiveName, nullptr, again, true, true);
    if (earlier != nullptr && earlier->DropNewestVolume(created)) {
      DisplayError("only the archive's earlier points can be read", earlier->TailDamage());
      Host::NoteWarning("", earlier->TailDamage());
      if (resizer::BackupImageReader::Create(earlier, reader).IsSuccess())
        return std::unique_ptr<resizer::BackupImageReader>(reader);
    } else {
      delete earlier;
    }
  }
  if (const auto reopened = backup_reader_cpp::ReopenForItsTail(info, created)) {
    // Another kind of archive, which the file restore reads, not a damaged
    // one.
    if (Archive::Depository::IsFileBackupArchive(reopened.get(), nullptr))
      throw Common::Error(COMMON_LOCATION, File::kOpenError, "The archive is a file archive, not a disk archive.");
    if (Common::Error damage = backup_reader_cpp::TrailerDamage(reopened.get(), created); damage.Failed())
      throw damage;
  }
  throw created;
}

bool IsFileArchiveInstead(CBackupInfo* info, const Common::Error& failure) {
  // A tail that is not an image list's, no damage found in one.
  const auto archive = backup_reader_cpp::ReopenForItsTail(info, failure);
  return archive != nullptr && Archive::Depository::IsFileBackupArchive(archive.get(), nullptr);
}

// ---- exported calls ----

extern "C" unsigned int Backup_GetRioDir(const unsigned short* path, rio_dir** dir) {
  const Host::CallScope callScope;
  Host::ClearLastErrorLines();
  if (path == nullptr || dir == nullptr) return Host::kResultInvalidArgument;
  try {
    VNT_LOG(3, "Opening rio_dir path...");
    *dir = nullptr;
    const unsigned short* name = path;
    rio_dir* opened = OSFiles()->OpenDirOfFile(name);
    if (opened == nullptr) {
      VNT_LOG(0, "Error: pOsDir->OpenDir");
      Host::KeepFailureText("Cannot open the directory of the archive");
      return Host::kResultFailure;
    }
    *dir = opened;
    std::unique_ptr<i_dir::iterator> it(opened->GetIterator());
    if (!it) {
      VNT_LOG(0, "Error: pDir->GetIterator");
      Host::KeepFailureText("Cannot list the directory of the archive");
      return Host::kResultFailure;
    }
    return Host::kResultOk;
  } catch (...) {
    return Host::kResultFailure;
  }
}

extern "C" unsigned int Backup_Open(const char* path, unsigned int pit, BackupHandle** handle) {
  const Host::CallScope callScope;
  if (path == nullptr || handle == nullptr) return Host::kResultInvalidArgument;
  const Host::EngineTurn turn;
  Host::ClearLastError();
  try {
    *handle = nullptr;
    VNT_LOG(2, "Opening backup '%s' ...", path);
    auto opened = std::make_unique<BackupHandle>();
    opened->pit = pit;
    // The path is in the local file-name code page, as every path the host
    // hands in: byte by byte it would name another file beyond ASCII.
    opened->path = ConvertFileNameFromAscii(path);
    if (opened->path.empty()) {
      Host::LogFailure("Path '%s' cannot be decoded", path);
      return Host::kResultFailure;
    }
    rio_dir* dir = nullptr;
    const unsigned int got = Backup_GetRioDir(opened->path.c_str(), &dir);
    opened->dir.reset(dir);
    if (got != Host::kResultOk) return got;

    CBackupInfo info{};
    info.archiveDir = opened->dir.get();
    info.archiveName = backup_reader_cpp::LastComponent(opened->path.c_str());
    std::unique_ptr<resizer::BackupImageReader> reader;
    try {
      reader = OpenBackupImageReader(&info, pit != 0);
    } catch (const Common::Error& e) {
      DisplayError("can't create backup reader", e);
      return backup_reader_cpp::ReaderFailure(e);
    }
    opened->cut = backup_reader_cpp::PointVolumeCut(*reader, pit, info);
    // An accepted write hands the reader to the engine; a refused one
    // leaves it here, to be deleted.
    if (Host::EngineSetProperty(prop_open_archive, backup_reader_cpp::AsPropertyValue(reader.get())) != 0) (void)reader.release();
    const unsigned long long computer = backup_reader_cpp::Get(prop_computer);
    const bool opens = computer != 0 && computer <= std::numeric_limits<unsigned int>::max();
    if (opens && (pit == 0 || Host::SetPit(pit))) {
      opened->computer = static_cast<unsigned int>(computer);
      VNT_LOG(3, "backup:%p, comp:%u, path:'%s'", static_cast<void*>(opened.get()), opened->computer, path);
      *handle = opened.release();
      return Host::kResultOk;
    }
    // Only the computer just opened is closed, never whatever else the
    // engine has current.
    if (computer != 0) {
      backup_reader_cpp::Set(prop_computer, computer);
      backup_reader_cpp::Set(prop_close_computer, 0);
    }
    // A point past the last is an answer, not a fault: a host counts the
    // points by opening them in turn until one is not there.
    if (opens) {
      VNT_LOG(2, "The archive holds no point in time %u", pit);
    } else {
      Host::LogFailure("Failed to set archive computer");
    }
    return Host::kResultFailure;
  } catch (...) {
    Host::LogFailure("Unknown exception while opening a backup");
    return Host::kResultFailure;
  }
}

extern "C" unsigned int Backup_GetDisksCount(BackupHandle* handle, unsigned int* count) {
  const Host::CallScope callScope;
  if (handle == nullptr || count == nullptr) {
    Host::ClearLastErrorLines();
    return Host::kResultInvalidArgument;
  }
  const Host::EngineTurn turn;
  Host::ClearLastError();
  try {
    *count = 0;
    backup_reader_cpp::Set(prop_computer, handle->computer);
    if (handle->pit != 0 && !Host::SetPit(handle->pit)) return Host::kResultFailure;
    backup_reader_cpp::Set(prop_sort_computer, handle->computer);
    backup_reader_cpp::Set(prop_cur_disk, 0);
    for (;;) {
      backup_reader_cpp::Set(prop_disk_next, 0);
      if (backup_reader_cpp::Get(prop_cur_disk) == 0) break;
      ++*count;
    }
    return Host::kResultOk;
  } catch (...) {
    return Host::kResultFailure;
  }
}

extern "C" unsigned int BackupDisk_Open(BackupHandle* handle, CBackupDisk** disk, unsigned int index) {
  const Host::CallScope callScope;
  if (handle == nullptr || disk == nullptr) {
    Host::ClearLastErrorLines();
    return Host::kResultInvalidArgument;
  }
  const Host::EngineTurn turn;
  Host::ClearLastError();
  try {
    *disk = nullptr;
    if (handle->cut.Failed()) {
      DisplayError("can't open the backup's disk", handle->cut);
      return backup_reader_cpp::ReaderFailure(handle->cut);
    }
    std::unique_ptr<CBackupDisk> opened;
    const unsigned int result = CBackupDisk::Open(handle->computer, handle->pit, index, opened);
    if (result != Host::kResultOk) return result;
    opened->SetOwner(handle);
    handle->disks.push_back(opened.get());
    *disk = opened.release();
    VNT_LOG(3, "backup:%p, comp:%u, disk:%p, idx:%u", static_cast<void*>(handle), handle->computer,
            static_cast<void*>(*disk), index);
    return Host::kResultOk;
  } catch (const Common::Error& e) {
    DisplayError("can't open the backup's disk", e);
    return Host::kResultFailure;
  } catch (...) {
    return Host::kResultFailure;
  }
}

extern "C" unsigned int BackupDisk_GetSize(CBackupDisk* disk, unsigned long long* sectors) {
  if (disk == nullptr || sectors == nullptr) return Host::kResultInvalidArgument;
  *sectors = disk->GetSize();
  VNT_LOG(3, "disk %p have size %llds (%lldM)", static_cast<void*>(disk), static_cast<long long>(disk->GetSize()),
          static_cast<long long>(disk->GetSize() / 2048));
  return Host::kResultOk;
}

extern "C" unsigned int BackupDisk_GetSectorSize(CBackupDisk* disk, unsigned long long* bytes) {
  if (disk == nullptr || bytes == nullptr) return Host::kResultInvalidArgument;
  *bytes = disk->GetSectorSize();
  return Host::kResultOk;
}

extern "C" unsigned int BackupDisk_Read(CBackupDisk* disk, void* buffer, unsigned long long sector, long long count) {
  const Host::CallScope callScope;
  Host::ClearLastErrorLines();
  if (disk == nullptr || buffer == nullptr || count < 1) return Host::kResultInvalidArgument;
  try {
    VNT_LOG(4, "read from disk %p, offset_sect:%lld, size_sect:%lld", static_cast<void*>(disk),
            static_cast<long long>(sector), count);
    return disk->IoOp(Fdisk::DiskOpRead, sector, static_cast<char*>(buffer), static_cast<unsigned long long>(count));
  } catch (const Common::Error& e) {
    DisplayError("Read from disk failed:", e);
    return backup_reader_cpp::ReadFailure(e);
  } catch (...) {
    return Host::kResultFailure;
  }
}

extern "C" unsigned int BackupDisk_Close(CBackupDisk* disk) {
  if (disk == nullptr) return Host::kResultInvalidArgument;
  if (BackupHandle* owner = disk->GetOwner())
    owner->disks.erase(std::remove(owner->disks.begin(), owner->disks.end(), disk), owner->disks.end());
  delete disk;
  return Host::kResultOk;
}

extern "C" unsigned int Backup_Close(BackupHandle* handle) {
  // A close ends a read whatever its outcome, most often right after a
  // call that failed: that call's words stay for the host to show.
  if (handle == nullptr) return Host::kResultInvalidArgument;
  const Host::EngineTurn turn;
  // Disks the host has not closed keep nothing of the computer.
  for (CBackupDisk* disk : handle->disks) disk->Detach();
  handle->disks.clear();
  try {
    backup_reader_cpp::Set(prop_computer, handle->computer);
    backup_reader_cpp::Set(prop_close_computer, 0);
  } catch (...) {
  }
  delete handle;
  return Host::kResultOk;
}

extern "C" unsigned int Backup_GetDiskInfoEx(CBackupInfo* info, unsigned int index) {
  const Host::CallScope callScope;
  Host::ClearLastError();
  if (info == nullptr) return Host::kResultInvalidArgument;
  // Item 0 of the image list is the point in time; the disks follow.
  if (index == std::numeric_limits<unsigned int>::max()) return Host::kResultInvalidArgument;
  try {
    // The record holds one reader: the one an earlier call kept there goes
    // before this call opens its own (the host deletes only the last).
    delete info->imageReader;
    info->imageReader = nullptr;
    try {
      info->imageReader = OpenBackupImageReader(info, info->pitNumber != 0).release();
    } catch (const Common::Error& e) {
      DisplayError("can't create backup reader", e);
      return backup_reader_cpp::ReaderFailure(e);
    }
    VNT_LOG(3, "Description: %s", Common::WStringToUtf8(info->imageReader->GetLastDescription()).c_str());
    VNT_LOG(3, "Get disk information...");
    HardDiskParameters parameters;
    if (const Common::Error error = info->imageReader->GetDiskImageParameters(index + 1, parameters); error.Failed()) {
      DisplayError("can't get image params", error);
      VNT_LOG(0, "GetDiskImageParameters(1) Error: 0x%08X", error.GetCode());
      return backup_reader_cpp::MappedOrFailure(CommonError2RetCode(error));
    }
    // The count is handed on as the host's disk size: one the archive
    // cannot vouch for is refused, not wrapped to 0 or cut wrongly.
    if (parameters.LastSector == std::numeric_limits<unsigned long long>::max() ||
        !Common::IsPowerOfTwo(parameters.SectorSize)) {
      Host::LogFailure("Disk %u of the archive is unusable: last sector %llu, sector size %u", index,
              parameters.LastSector, parameters.SectorSize);
      return Host::kResultFailure;
    }
    parameters.LastSector += 1;
    info->diskParameters = parameters;
    Host::DumpDiskInfo(info->diskParameters);
    return Host::kResultOk;
  } catch (...) {
    return Host::kResultFailure;
  }
}

extern "C" unsigned int Backup_GetDiskInfo(CBackupInfo* info) { return Backup_GetDiskInfoEx(info, 0); }

extern "C" unsigned int ShowBackupBaseName(CBackupInfo* info) {
  const Host::CallScope callScope;
  Host::ClearLastErrorLines();
  if (info == nullptr || info->archiveDir == nullptr) return Host::kResultInvalidArgument;
  // The name is read from the host's buffer: it must end inside it.
  if (std::find(std::begin(info->nameBuffer), std::end(info->nameBuffer), 0) == std::end(info->nameBuffer))
    return Host::kResultInvalidArgument;
  try {
    unsigned int volume = 0;
    if (const Common::Error error = GetMultiFileArchiveBaseName(info->archiveDir, info->nameBuffer, volume);
        error.Failed()) {
      VNT_LOG(0, "GetMultiFileArchiveBaseName Error: 0x%u ", error.GetCode());
      Host::NoteError("Cannot tell the archive's base name", error);
      return Host::kResultFailure;
    }
    info->volumeNumber = volume;
    return Host::kResultOk;
  } catch (...) {
    return Host::kResultFailure;
  }
}
