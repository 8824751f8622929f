#include "da_api/archive_disk.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "common/text_table.h"
#include "da_api/archive_computer.h"
#include "da_api/archive_image.h"
#include "da_api/da_errors.h"
#include "fdisk/nt_signature.h"
#include "fdisk/ps_iterator.h"
#include "fdisk/raw_scheme.h"
#include "fdisk/ver2c/gpt/gpt_format.h"
#include "fdisk/ver2c/mbr/mbr_format.h"
#include "fdisk/ver2c/mbr/partition_types.h"
#include "fdisk/ver2c/shared_codes.h"
#include "file/file_error.h"
#include "resizer/backup/image_reader.h"
#include "resizer/parameters.h"

namespace archive_disk_cpp { namespace {

bool IsZero(const unsigned char* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

// The walk that builds a plain disk's holders from its sectors, once.
constexpr unsigned int kCopiedWalkFlags = kIterPlain | kIterZeroIds | kIterLoad | kIterNoRawQuery | kIterNoBackupGpt;

} }  // namespace archive_disk_cpp

// ---- arc_pln_disk ----

arc_pln_disk::arc_pln_disk(Fdisk::SimpleDisk* source) : m_source(source) {
  if (!m_source) return;
  SetMaxAbsSector(m_source->GetMaxAbsSector());
  MaxLocus() = m_source->GetMaxLocus();
  // Stored as the image gives it: the archive disk has checked it already.
  m_sectorSize = m_source->GetSectorSize();
  SetPresent(true);
}

arc_pln_disk::~arc_pln_disk() = default;

Common::Error arc_pln_disk::OpInt(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) {
  if (!m_source)
    return Common::Error(COMMON_LOCATION, DaError::kArcPlnNoSource, TEXT_FDISK_ERROR_LEGACY_DISK_ARP_OP_INT);
  const Common::Error result = m_source->IoOp(op, sector, buffer, count);
  if (result.IsSuccess()) return result;
  Common::Error error(COMMON_LOCATION, DaError::kArcPlnFailed, TEXT_FDISK_ERROR_LEGACY_DISK_ARP_OP_FAILED);
  error.AddSuberror(result);
  return error;
}

// ---- archive_disk ----

archive_disk::archive_disk(archive_computer* computer, unsigned int pitIndex) : m_pitIndex(pitIndex) {
  SetComputer(computer);
}

archive_disk::archive_disk(archive_computer* computer, unsigned int imageIndex, unsigned int pitIndex,
                           unsigned int number)
    : m_easyVol(1), m_hasImage(1), m_imageIndex(imageIndex), m_number(number), m_pitIndex(pitIndex) {
  SetComputer(computer);
  resizer::BackupImageReader* reader = computer ? computer->GetReader() : nullptr;
  if (!reader) return;
  GroupParameters group;
  if (reader->GetVolumeGroupParameters(imageIndex, group).IsSuccess()) {
    computer->SetOsValue(group.OSType);
    m_psType = group.PSType;
    m_psTypeOverride = group.PSType;
  }
  FreeGroupParameters(group);
}

archive_disk::archive_disk(archive_computer* computer, unsigned int imageIndex, unsigned int pitIndex,
                           const HardDiskParameters& params)
    : m_hasImage(1), m_imageIndex(imageIndex), m_pitIndex(pitIndex) {
  SetComputer(computer);
  m_number = params.Number;
  SetMaxAbsSector(params.LastSector);
  MaxLocus().cylinder = params.Cylinders;
  MaxLocus().head = params.Heads;
  MaxLocus().sector = params.SectorsPerTrack;
  // A sector size the model refuses would leave the disk at 512-byte
  // sectors, and a last sector of all ones leaves no count: such a disk is
  // described but never read.
  if (Common::Error e = SetSectorSize(params.SectorSize); e.Failed()) {
    Common::Error error = DaError::WithSize(COMMON_LOCATION, DaError::kArcDiskSectorSize,
                                            TEXT_FDISK_ERROR_LEGACY_DISK_ARC_SECTOR_SIZE, params.SectorSize);
    error.AddSuberror(e);
    MarkUnusable(error);
  } else if (params.LastSector == ~0ull) {
    MarkUnusable(DaError::WithSize(COMMON_LOCATION, DaError::kArcDiskSectorSize,
                                   TEXT_FDISK_ERROR_LEGACY_DISK_ARC_SECTOR_SIZE, params.SectorSize));
  }
  if (params.HasBiosNumber) SetBiosNumber(params.BiosNumber, (params.BiosNumber & 0x80) != 0);
  SetIface(params.InterfaceType, params.Host, params.Bus, params.Target);
  SetModel(params.Model, static_cast<unsigned int>(strnlen(params.Model, sizeof(params.Model))));
  m_copied = params.Value != 0 && !params.StructuresOnly ? 1 : 0;
  if (computer) computer->SetOsValue(params.OSType);

  const unsigned short* name = nullptr;
  if (GetSysName(name).Failed() || !name) {
    // The stored name is cut at its field whatever the archive says.
    unsigned short copy[sizeof(params.SystemName) / sizeof(params.SystemName[0])];
    std::memcpy(copy, params.SystemName, sizeof(copy));
    copy[std::size(copy) - 1] = 0;
    if (copy[0] != 0) SetSysName(copy);
  }
  m_ntSerial = params.NtSerial;
  if (!archive_disk_cpp::IsZero(params.GptGuid, sizeof(params.GptGuid)))
    m_gptGuid.reset(new FdiskGuid(FdiskGuid::FromBytes(params.GptGuid)));
  if (m_gptGuid)
    m_psType = kPSTypeGpt;
  else if (params.Value != 0)
    m_psType = kPSTypeMbr;
  if (computer) {
    const unsigned int flags = computer->GetStartupFlags();
    computer->SetStartupFlags(params.Uefi ? (flags | kStartupUefi) : (flags & ~kStartupUefi));
  }
}

archive_disk::~archive_disk() {
  if (m_plainDisk && m_copied) m_plainDisk->DestroyHolderList();
  m_plainDisk.reset();
}

archive_computer* archive_disk::ArchiveComputer() const { return AsArchiveComputer(GetComputer()); }

void archive_disk::MarkUnusable(const Common::Error& error) {
  m_unusable = error;
  if (da_computer* computer = GetComputer()) computer->SetCommonError(error);
}

unsigned int archive_disk::GetNtSerial() const {
  if (m_ntSerial != 0) return m_ntSerial;
  return m_plainDisk ? m_plainDisk->GetNtSerial() : 0;
}

unsigned int archive_disk::GetPSType(unsigned int) const { return m_psTypeOverride != 0 ? m_psTypeOverride : m_psType; }

unsigned int archive_disk::GetUnsupPartStruc() const {
  if (m_unsupPartStruc != 0) return m_unsupPartStruc;
  return m_plainDisk ? m_plainDisk->GetUnsupPartStruc() : 0;
}

void archive_disk::SetUnsupPartStruct(unsigned int code) {
  if (m_unsupPartStruc == 0) m_unsupPartStruc = code;
}

void archive_disk::SetPartitionPSType(unsigned int type) {
  if (m_psTypeOverride == 0) m_psTypeOverride = type;
}

namespace archive_disk_cpp { namespace {

// One extent a stored partition table describes, in sectors.
struct ArcDiskExtent {
  unsigned long long start;
  unsigned long long size;
};

// Every entry of the GPT that `image` stores (after its protective MBR),
// and the last sector its header lets partitions use. False when it does
// not read.
template <class Disk>
bool ArcDiskReadStoredGpt(Disk& image, std::vector<Fdisk::Gpt::SmartPartitionEntry>& out,
                          unsigned long long& gptLastUsable) {
  const unsigned int sector = image.GetSectorSize();
  if (sector < 512 || sector > 4096) return false;
  std::vector<unsigned char> bytes(sector);
  Fdisk::Gpt::PartitionTableHeader header;
  // A primary that fails its own checks is no table the record can be
  // held against: the engine read the partitions from the backup copy.
  if (image.IoOp(Fdisk::DiskOpRead, 1, bytes.data(), 1).Failed() ||
      Fdisk::Gpt::CheckHeader(bytes, 1, header) != Fdisk::Gpt::HeaderCheck::kValid)
    return false;
  gptLastUsable = header.GetLastUsableLBA();
  const unsigned long long first = header.GetPartitionEntryLBA();
  const auto count = static_cast<unsigned int>(header.GetNumberOfPartitionEntries());
  const auto size = static_cast<unsigned int>(header.GetSizeOfPartitionEntry());
  // Bounded before it sizes anything: at most the 128 entries of 128 bytes
  // every writer uses, or a few more.
  if (size < 128 || size > sector || sector % size != 0 || count == 0 || count > 1024) return false;
  const std::size_t length = static_cast<std::size_t>(count) * size;
  const unsigned long long sectors = (length + sector - 1) / sector;
  std::vector<unsigned char> raw(static_cast<std::size_t>(sectors * sector));
  if (image.IoOp(Fdisk::DiskOpRead, first, raw.data(), sectors).Failed()) return false;
  if (Fdisk::Gpt::Crc32(raw.data(), length) != header.GetPartitionEntryArrayCRC32()) return false;
  out.assign(count, Fdisk::Gpt::SmartPartitionEntry());
  for (unsigned int i = 0; i < count; ++i) {
    // Never short: the entries were read whole.
    if (!out[i].DecodeFrom(std::span<const unsigned char>(raw).subspan(static_cast<std::size_t>(i) * size, size)))
      return false;
  }
  return true;
}

// The partitions the disk image's own table describes: the MBR's primary
// entries (and its extended ones apart), or the GPT's entries. False when
// the image holds no table to compare with (sector 0 not stored, no MBR
// signature, a dynamic disk, a GPT that does not read): nothing is checked.
bool ArcDiskReadStoredTable(Fdisk::SimpleDisk& image, std::vector<ArcDiskExtent>& partitions,
                     std::vector<ArcDiskExtent>& extended, unsigned long long& gptLastUsable) {
  const unsigned int sector = image.GetSectorSize();
  if (sector < 512 || sector > 4096) return false;
  std::vector<unsigned char> bytes(sector);
  if (image.IoOp(Fdisk::DiskOpRead, 0, bytes.data(), 1).Failed()) return false;
  Fdisk::Mbr::PartitionTableData mbr;
  if (!mbr.DecodeFrom(bytes) || !mbr.HasSignature()) return false;
  // A file system on the whole disk ends its boot sector with the same
  // signature; the bytes where an MBR keeps its entries are its boot code.
  if (IsVolumeBootSector(bytes.data())) return false;
  bool gpt = false;
  for (unsigned int i = 0; i < Fdisk::Mbr::kSlots; ++i) {
    const Fdisk::Mbr::PartitionTableEntry entry = mbr.GetEntry(i);
    const unsigned int type = entry.GetStoredType();
    const unsigned long long start = entry.GetStart(), size = entry.GetCount();
    if (type == 0 || size == 0) continue;
    if (type == Fdisk::Mbr::kTypeGptProtective) gpt = true;
    if (type == kUnsupLdm) return false;  // a dynamic disk keeps its volumes elsewhere
    if (Fdisk::IsPartitionTypeExtended(type))
      extended.push_back({start, size});
    else
      partitions.push_back({start, size});
  }
  if (!gpt) return true;
  partitions.clear();
  extended.clear();
  std::vector<Fdisk::Gpt::SmartPartitionEntry> entries;
  if (!ArcDiskReadStoredGpt(image, entries, gptLastUsable)) return false;
  for (const Fdisk::Gpt::SmartPartitionEntry& entry : entries) {
    if (entry.IsFree()) continue;
    const unsigned long long low = entry.GetStartingLBA(), high = entry.GetEndingLBA();
    if (high < low) return false;
    partitions.push_back({low, high - low + 1});
  }
  return true;
}

// The partition records of `disk` against the table its own image stores:
// the records place each partition's data on the target, the table is what
// the restore writes before it, so a record that another value reached
// (a changed byte) would put a file system where the table has none. A
// record the table does not confirm makes the disk unusable. Checked when
// the disk's image is first opened, before anything is read from it.
Common::Error ArcDiskCheckPartitionRecords(archive_disk* disk, Fdisk::SimpleDisk& image) {
  std::vector<ArcPartitionPlace> places;
  for (holder* h = disk->GetHolderList().GetFirst(); h != nullptr; h = h->GetNext())
    if (AsArchivePartition(h) != nullptr) places.push_back({h->GetStart(), h->GetSize()});
  ArcTableDisagreement wrong;
  if (ArcDiskPlacesAgreeWithTable(places, disk->GetMaxAbsSector(), image, wrong)) return Common::Error();
  Common::ErrorFieldValue fields[2];
  fields[0].name = "record";
  fields[0].type = Common::ErrorFieldType::Narrow;
  fields[0].narrow = wrong.record;
  fields[1].name = "sector";
  fields[1].number = wrong.sector;
  return Common::MakeFieldError(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_PARTITION_RECORD_DAMAGED,
                                "record,sector,$module", fields, 2);
}

} }  // namespace archive_disk_cpp

bool ArcDiskPlacesAgreeWithTable(const std::vector<ArcPartitionPlace>& places, unsigned long long lastSector,
                                 Fdisk::SimpleDisk& table, ArcTableDisagreement& wrong) {
  std::vector<archive_disk_cpp::ArcDiskExtent> partitions, extended;
  unsigned long long gptLastUsable = 0;
  if (!archive_disk_cpp::ArcDiskReadStoredTable(table, partitions, extended, gptLastUsable)) return true;
  wrong = ArcTableDisagreement();
  // A GPT's usable sectors may end before the end of a disk that grew;
  // never past it where partitions were taken from that GPT. A disk whose
  // GPT was written for a larger disk (one cut short) gives the engine no
  // table, and the backup keeps it whole: its sectors are what they were,
  // and no record places a file system by that table. One cut by no more
  // than its backup table's room (its backup header past the end, its
  // usable sectors not) is read as the engine reads it: with its backup's
  // room at the disk's end.
  if (gptLastUsable > lastSector && !places.empty()) {
    wrong.record = "the disk's size";
    wrong.sector = lastSector + 1;
    return false;
  }
  for (const ArcPartitionPlace& place : places) {
    const unsigned long long start = place.start, size = place.size;
    // An entry that runs past the disk's end was cut to it when the disk
    // was read: only its start can be compared.
    const bool listed = std::any_of(partitions.begin(), partitions.end(), [&](const archive_disk_cpp::ArcDiskExtent& e) {
      return e.start == start && (e.size == size || e.start + e.size > lastSector + 1);
    });
    const bool logical = std::any_of(extended.begin(), extended.end(), [&](const archive_disk_cpp::ArcDiskExtent& e) {
      return start > e.start && size <= e.size && start - e.start <= e.size - size;
    });
    if (!listed && !logical) {
      wrong.record = "a partition's place";
      wrong.sector = start;
      return false;
    }
    if (start + size > lastSector + 1) {
      wrong.record = "the disk's size";
      wrong.sector = lastSector + 1;
      return false;
    }
  }
  return true;
}

ArcDiskTable ArcDiskReadTable(Fdisk::SimpleDisk& disk) {
  ArcDiskTable table;
  std::vector<archive_disk_cpp::ArcDiskExtent> partitions, extended;
  table.found = archive_disk_cpp::ArcDiskReadStoredTable(disk, partitions, extended, table.gptLastUsable);
  if (!table.found) return ArcDiskTable();
  for (const archive_disk_cpp::ArcDiskExtent& e : partitions) table.partitions.push_back({e.start, e.size});
  for (const archive_disk_cpp::ArcDiskExtent& e : extended) table.extended.push_back({e.start, e.size});
  const unsigned int sector = disk.GetSectorSize();
  if (table.gptLastUsable != 0 || extended.size() != 1 || sector < 512 || sector > 4096) return table;
  // Each record's first entry counts from the record, its link from the
  // extended partition's start.
  const unsigned long long base = extended[0].start, span = extended[0].size;
  constexpr std::size_t kMostRecords = 128;
  std::vector<unsigned long long> seen;
  std::vector<unsigned char> bytes(sector);
  for (unsigned long long at = base; seen.size() < kMostRecords;) {
    if (at < base || at - base >= span || std::find(seen.begin(), seen.end(), at) != seen.end()) break;
    seen.push_back(at);
    Fdisk::Mbr::PartitionTableData record;
    if (disk.IoOp(Fdisk::DiskOpRead, at, bytes.data(), 1).Failed() || !record.DecodeFrom(bytes) ||
        !record.HasSignature())
      break;
    const Fdisk::Mbr::PartitionTableEntry own = record.GetEntry(0), link = record.GetEntry(1);
    if (own.GetStoredType() != 0 && own.GetCount() != 0) table.logical.push_back({at + own.GetStart(), own.GetCount()});
    if (!Fdisk::IsPartitionTypeExtended(link.GetStoredType()) || link.GetStart() == 0) break;
    at = base + link.GetStart();
  }
  return table;
}

const FdiskGuid* archive_disk::GetGptGuid(unsigned int) const { return m_gptGuid.get(); }

bool ArcDiskStoredGptEntry(stddisk* disk, unsigned long long start, unsigned long long size, ArcStoredGptEntry& out) {
  if (!IsArchive(disk) || disk->GetPSType(0) != kPSTypeGpt) return false;
  std::vector<Fdisk::Gpt::SmartPartitionEntry> entries;
  unsigned long long last = 0;
  if (!archive_disk_cpp::ArcDiskReadStoredGpt(*disk, entries, last)) return false;
  // Two entries of a damaged table may start on one sector: the one of
  // the partition's size is its own, else the first of that start (an
  // entry cut at the disk's end is listed shorter than it reads).
  std::size_t found = entries.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Fdisk::Gpt::SmartPartitionEntry& entry = entries[i];
    if (entry.IsFree() || entry.GetStartingLBA() != start) continue;
    if (found == entries.size()) found = i;
    if (entry.GetEndingLBA() >= start && entry.GetEndingLBA() - start + 1 == size) {
      found = i;
      break;
    }
  }
  if (found == entries.size()) return false;
  const Fdisk::Gpt::SmartPartitionEntry& entry = entries[found];
  out.index = static_cast<unsigned int>(found);
  out.unique = entry.GetUniquePartitionGUID();
  out.attributes = entry.GetAttributes();
  const Common::WString name = entry.GetName();
  out.name.assign(name.begin(), name.end());
  return true;
}

arc_pln_disk* archive_disk::GetArcPlnDisk() {
  if (m_plainDisk) return m_plainDisk.get();
  if (!m_hasImage || m_unusable.Failed()) return nullptr;
  archive_computer* computer = ArchiveComputer();
  resizer::BackupImageReader* reader = computer ? computer->GetReader() : nullptr;
  if (!reader || m_plainFailed) return nullptr;

  Common::Error opened;
  std::unique_ptr<Fdisk::SimpleDisk> source = OpenArchiveDisk(reader, m_imageIndex, opened);
  if (!source) {
    // Kept as the cause of every later access: a damaged map is damage.
    m_plainError = opened;
    m_plainFailed = 1;
    return nullptr;
  }
  // The image's sectors are handed on as this disk's: a size of its own
  // would have every transfer run past the caller's buffer or short of it.
  if (source->GetSectorSize() != GetSectorSize()) {
    m_plainError = DaError::WithSize(COMMON_LOCATION, DaError::kArcDiskImageSectorSize,
                                     TEXT_FDISK_ERROR_LEGACY_DISK_ARC_IMAGE_SECTOR_SIZE, source->GetSectorSize());
    m_plainFailed = 1;
    return nullptr;
  }
  if (const Common::Error checked = archive_disk_cpp::ArcDiskCheckPartitionRecords(this, *source); checked.Failed()) {
    MarkUnusable(checked);
    return nullptr;
  }
  m_plainDisk.reset(new (std::nothrow) arc_pln_disk(source.release()));
  if (!m_plainDisk) {
    m_plainFailed = 1;
    return nullptr;
  }
  if (m_copied) {
    AllPSHolderIterator it(m_plainDisk.get(), archive_disk_cpp::kCopiedWalkFlags, nullptr);
    do {
      // The walk records what it cannot read as the disk's load error.
      (void)it.Do();
    } while (it.While(nullptr, nullptr));
  } else {
    // The refresh only takes the signature and the unsupported type from
    // sector 0; a disk whose sector 0 is not stored reads as it is.
    (void)RefreshStatusInfo(m_plainDisk.get(), true);
  }
  return m_plainDisk.get();
}

Common::Error archive_disk::OpInt(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) {
  if (m_unusable.Failed() && op != kDiskOpSync) return m_unusable;
  if (arc_pln_disk* plain = GetArcPlnDisk()) return plain->OpInt(op, sector, buffer, count);
  if (op == kDiskOpSync) return Common::Error();
  Common::Error error(COMMON_LOCATION, DaError::kArcDiskNoPlain, TEXT_FDISK_ERROR_LEGACY_DISK_ARC_OP_NO_PLAIN);
  if (m_plainError.Failed()) error.AddSuberror(m_plainError);
  return error;
}

// ---- free functions ----

archive_disk* AsArchiveDisk(stddisk* disk) { return dynamic_cast<archive_disk*>(disk); }
const archive_disk* AsArchiveDisk(const stddisk* disk) { return dynamic_cast<const archive_disk*>(disk); }

bool IsArchive(const stddisk* disk) { return AsArchiveDisk(disk) != nullptr; }

bool HasBackupImageIndex(const stddisk* disk) {
  const archive_disk* a = AsArchiveDisk(disk);
  return a && a->HasImage();
}

unsigned int GetBackupImageIndex(const stddisk* disk) {
  const archive_disk* a = AsArchiveDisk(disk);
  return a ? a->GetImageIndex() : 0;
}

void FixArchiveDiskPSType(stddisk* disk, unsigned int type) {
  if (archive_disk* a = AsArchiveDisk(disk)) a->SetPartitionPSType(type);
}

void FixArchiveDiskUnsupPartStruct(stddisk* disk, unsigned int code) {
  if (archive_disk* a = AsArchiveDisk(disk)) a->SetUnsupPartStruct(code);
}

arc_pln_disk* GetArcPlnDisk(stddisk* disk) {
  archive_disk* a = AsArchiveDisk(disk);
  return a ? a->GetArcPlnDisk() : nullptr;
}
