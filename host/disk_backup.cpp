#include "host/disk_backup.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "backup/archive_lock.h"
#include "common/aligned_buffer.h"
#include "common/text.h"
#include "common/text_table.h"
#include "da_api/archive_disk.h"
#include "da_api/da_backup.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_errors.h"
#include "fdisk/classic_errors.h"
#include "fdisk/gpt_table.h"
#include "fdisk/holder.h"
#include "fdisk/md_superblock.h"
#include "fdisk/stddisk.h"
#include "fdisk/ver2c/gpt/gpt_format.h"
#include "fdisk/ver2c/mbr/mbr_format.h"
#include "fdisk/ver2c/shared_codes.h"
#include "file/file_error.h"
#include "host/archive_target.h"
#include "host/backup_reader.h"
#include "host/engine_calls.h"
#include "host/image_builder.h"
#include "host/last_error.h"
#include "host/log.h"
#include "host/proxy_client.h"
#include "host/result_codes.h"
#include "host/snapshot_adapter.h"
#include "host/stored_gpt.h"
#include "processor/diskadm/operation.h"
#include "resizer/errors.h"
#include "resizer/xfs/xfs_format.h"

namespace disk_backup_cpp { namespace {

unsigned long long Get(da_property property) { return Host::EngineGetProperty(property); }
using Host::EngineGetChecked;
using Host::EngineSet;

// The number of the current partition as sfdisk and sgdisk count it: the
// MBR's number (logical ones from 5), or the GPT entry's place from 1 (the
// engine numbers GPT partitions with 65535). The walks that warn number
// partitions in the order of the disk (`prop_number` under their
// `prop_sort_numbers`), where a logical partition after two primary ones
// is 3: the table's own number is the current holder's (`prop_current`).
unsigned long long PartitionNumber(unsigned long long id) {
  if (const unsigned long long table = Get(prop_current); table != 0) return table;
  const unsigned long long number = Get(prop_number);
  if (number < 0xFFFF) return number;
  const auto* h = reinterpret_cast<const holder*>(id);
  if (h != nullptr && h->GetGptPartitionType() != nullptr) return h->GetSlot() + 1ull;
  return number;
}

// The current disk's number as the host counts the disks it handed in:
// from 0, in their order, as the read-back, the archive's listing and the
// restore take them (the engine's own number counts from 1).
unsigned long long DiskIndex(unsigned long long disk) {
  const auto* object = reinterpret_cast<const stddisk*>(Get(prop_disk_object));
  const unsigned long long number = object != nullptr ? object->GetNumber() : disk;
  return number != 0 ? number - 1 : 0;
}

// " (name)" of the current disk as the host named it, or nothing.
std::string DiskName() {
  const auto* disk = reinterpret_cast<const stddisk*>(Get(prop_disk_object));
  const char* model = disk != nullptr ? disk->GetModel() : nullptr;
  return model != nullptr && *model != 0 ? std::string(" (") + model + ")" : std::string();
}

// Whether the disk holds a GPT header ("EFI PART") at LBA 1 counted in
// sectors of `sectorSize` bytes; `found`, when given, gets the header when
// it also passes its own checks (its checksum), and stays as it was
// otherwise.
bool HasGptHeaderAt(stddisk& disk, unsigned int sectorSize, Fdisk::Gpt::PartitionTableHeader* found = nullptr) {
  const unsigned int own = disk.GetSectorSize();
  if (own == 0 || sectorSize == 0) return false;
  const unsigned long long byte = sectorSize;  // LBA 1
  const unsigned long long sector = byte / own;
  if (sector > disk.GetMaxAbsSector()) return false;
  Common::AlignedBuffer buffer = NewSectorBuffer(disk);
  if (!buffer.Data() || disk.IoOp(Fdisk::DiskOpRead, sector, buffer.Data(), 1).Failed()) return false;
  Fdisk::Gpt::PartitionTableHeader header;
  if (!header.DecodeFrom(std::span<const unsigned char>(buffer.Data() + byte % own, own - byte % own)) ||
      !header.HasSignature())
    return false;
  Fdisk::Gpt::PartitionTableHeader checked;
  if (found != nullptr && Fdisk::Gpt::CheckHeader(std::span<const unsigned char>(buffer.Data() + byte % own, own - byte % own),
                                                  1, checked) == Fdisk::Gpt::HeaderCheck::kValid)
    *found = checked;
  return true;
}

// Whether sector 0 carries a protective (0xEE) entry.
bool HasProtectiveEntry(stddisk& disk) {
  Common::AlignedBuffer buffer = NewSectorBuffer(disk);
  if (!buffer.Data() || disk.IoOp(Fdisk::DiskOpRead, 0, buffer.Data(), 1).Failed()) return false;
  Fdisk::Mbr::PartitionTableData mbr;
  if (!mbr.DecodeFrom(std::span<const unsigned char>(buffer.Data(), disk.GetSectorSize())) || !mbr.HasSignature())
    return false;
  for (unsigned int i = 0; i < Fdisk::Mbr::kSlots; ++i)
    if (mbr.GetEntry(i).GetStoredType() == Fdisk::Mbr::kTypeGptProtective) return true;
  return false;
}

// The words of a software RAID member's superblock at the end of the
// partition of `count` sectors from `first` on `disk` (versions 0.90 and
// 1.0, which leave the array's data, and so its file system, at the
// partition's start), or nothing. Its used blocks alone would leave the
// superblock out, and the member would come back as no array's.
std::string RaidMemberReason(stddisk& disk, unsigned long long first, unsigned long long count) {
  const unsigned int own = disk.GetSectorSize();
  if (own == 0 || count == 0 || first > disk.GetMaxAbsSector() || count > disk.GetMaxAbsSector() - first + 1) return {};
  const unsigned long long bytes = count * own;
  for (const unsigned long long byte : {Fdisk::Md::Superblock10Byte(bytes), Fdisk::Md::Superblock090Byte(bytes)}) {
    if (byte == 0 || byte % own + Fdisk::Md::kSuperOffsetEnd > own) continue;
    Common::AlignedBuffer buffer = NewSectorBuffer(disk);
    if (!buffer.Data() || disk.IoOp(Fdisk::DiskOpRead, first + byte / own, buffer.Data(), 1).Failed()) continue;
    const auto found = Fdisk::Md::Decode(
        std::span<const unsigned char>(buffer.Data() + byte % own, own - byte % own), byte);
    if (!found) continue;
    return "it is a software RAID member (md superblock " + std::to_string(found->major) + "." +
           std::to_string(found->minor) + " at byte " + std::to_string(byte) +
           " of the partition), whose superblock lies past its file system";
  }
  return {};
}

// Why the engine reads no partition on `disk`, for the warning; an error
// (which fails the backup) when the disk was handed over with a sector size
// its GPT was not written for.
std::string NoPartitionReason(stddisk& disk, Common::Error& refused) {
  const unsigned int own = disk.GetSectorSize();
  if (HasProtectiveEntry(disk)) {
    Fdisk::Gpt::PartitionTableHeader header;
    if (HasGptHeaderAt(disk, own, &header)) {
      // A disk cut short (or a protective MBR over a smaller disk): the
      // table's own copy and its usable sectors lie past the disk's end.
      const unsigned long long last = disk.GetMaxAbsSector();
      const unsigned long long beyond = std::max(header.GetAlternateLBA(), header.GetLastUsableLBA());
      if (beyond > last)
        return "its GPT was written for a larger disk (it places sector " + std::to_string(beyond) +
               " past the disk's last sector " + std::to_string(last) + ")";
      // Entries of 256 bytes (or more), and arrays of fewer than 128
      // entries, are tables the kernel and the tools read; the engine
      // reads neither, and would else be said to find none listed.
      const unsigned long long size = header.GetSizeOfPartitionEntry();
      const unsigned long long count = header.GetNumberOfPartitionEntries();
      if (size != Fdisk::Gpt::kEntrySize)
        return "its GPT's entries are " + std::to_string(size) + " bytes each; the engine reads only " +
               std::to_string(Fdisk::Gpt::kEntrySize) + "-byte ones";
      if (count * size < Fdisk::Gpt::kMinArrayBytes)  // the count is 32-bit: no wrap
        return "its GPT's entry array holds " + std::to_string(count) + " entries, " + std::to_string(count * size) +
               " bytes; the engine reads arrays of " + std::to_string(Fdisk::Gpt::kMinArrayBytes) + " bytes or more";
      return "its GPT lists no partition the engine reads";
    }
    const unsigned int other = own == 512 ? 4096 : 512;
    if (HasGptHeaderAt(disk, other)) {
      refused = Common::Error(COMMON_LOCATION, DaError::kGptSectorSize,
                              other == 4096 ? TEXT_HOST_GPT_WRITTEN_FOR_4096 : TEXT_HOST_GPT_WRITTEN_FOR_512);
      return "its GPT was written for another sector size";
    }
    return "its protective MBR names a GPT that is not there";
  }
  const unsigned int unsup = disk.GetUnsupPartStruc();
  if (disk.GetMbr(kPSCurrent)) return "its MBR lists no partition";
  if (unsup == kUnsupNotRecognised) return "it holds no partition table and no file system the engine reads";
  char text[96];
  std::snprintf(text, sizeof text, "its partition structure (code 0x%x) is not one the engine reads", unsup);
  return text;
}

// The damage the load of `disk`'s table met where it lists no partition
// behind it (of an MBR, a link to a boot record past the disk's end, a
// chain longer than the engine reads, a partition starting past the end;
// of a GPT, an entry that ends before it begins or starts past the end),
// in words; empty where there is none. What the table no longer reaches
// may still hold a partition's data, which only the whole disk's sectors
// keep.
std::string DamagedChainReason(stddisk& disk) {
  const DiskPS* ps = disk.GetDiskPS(kPSCurrent);
  if (ps == nullptr) return {};
  const unsigned int code = ps->loadError.GetCode();
  const bool mbr = ps->type == kPSTypeMbr && (code == ClassicError::kTableOutside || code == ClassicError::kChainCut ||
                                              code == ClassicError::kPartitionOutside);
  const bool gpt = ps->type == kPSTypeGpt && code == ClassicError::kGptEntryDamaged;
  if (!mbr && !gpt) return {};
  std::string text = Common::WStringToUtf8(ps->loadError.GetText());
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return "its partition table is damaged (" + text + ")";
}

// Such a disk and its file system are named in the same words by every
// warning of the disk.
constexpr const char* kWholeDisk = "the whole disk";
constexpr const char* kWholeDiskFileSystem = "the file system on the whole disk";
// A disk without a table whose one volume is the whole disk: no
// partition there has a number the host could look up.
bool WholeDiskVolume() {
  const auto* disk = reinterpret_cast<stddisk*>(Get(prop_disk_object));
  return disk != nullptr && disk->GetMbr(kPSCurrent) == nullptr && Get(prop_begin) == 0;
}

// The words of a failure met in the file system of the current holder `id`:
// its object and the byte of the partition (of the whole disk, for a
// disk without a table) where the damage lies. The warning these words end
// names the partition (by the number the warnings
// use, which the imaging core never knows), so the words do not again.
std::string FindingWords(const Common::Error& failure, unsigned long long id) {
  return Common::WStringToUtf8(
      resizer::WordsOnPartition(failure, PartitionNumber(id), WholeDiskVolume() ? kWholeDisk : "the partition"));
}

// A partition whose table entry the engine marked as damage (cut at the
// disk's end, outside a GPT's usable sectors, or over another partition):
// it holds no file system a processor may read, whatever lies in it. Its
// warning waits for the walk's end, when every partition it may overlap is
// known.
struct DamagedEntry {
  std::string head;  // the warning up to its reason
  unsigned long long begin = 0;
  unsigned long long size = 0;
  std::string type;  // TypeWords() of the partition
  // Of a GPT entry, its last sector as the table holds it (the engine
  // cuts one that runs past the disk to the disk's end) and the first
  // sector of the room the engine keeps for the backup table; 0 when the
  // table was not read.
  unsigned long long tableEnd = 0;
  unsigned long long backupRoom = 0;
};

// The last sector that the entry beginning at `begin` of `disk`'s primary
// GPT names, and the first sector of the backup table's room: past the
// table's last usable sector, or, where the header places the backup past
// the disk (a disk cut by no more than that room), the array's sectors and
// the header's before the disk's end, as the engine keeps them. False when
// the header does not pass its checks, its array lies outside the disk or
// is larger than the engine reads, or no entry begins there.
bool GptEntryEnd(stddisk& disk, unsigned long long begin, unsigned long long& end, unsigned long long& backupRoom) {
  const unsigned int own = disk.GetSectorSize();
  if (own < Fdisk::Gpt::kHeaderSize || disk.GetMaxAbsSector() < 1) return false;
  Common::AlignedBuffer sector = NewSectorBuffer(disk);
  if (!sector.Data() || disk.IoOp(Fdisk::DiskOpRead, 1, sector.Data(), 1).Failed()) return false;
  Fdisk::Gpt::PartitionTableHeader header;
  if (Fdisk::Gpt::CheckHeader(std::span<const unsigned char>(sector.Data(), own), 1, header) !=
      Fdisk::Gpt::HeaderCheck::kValid)
    return false;
  const unsigned long long count = header.GetNumberOfPartitionEntries(), size = header.GetSizeOfPartitionEntry();
  const unsigned long long at = header.GetPartitionEntryLBA();
  if (size < Fdisk::Gpt::kEntrySize || count == 0 || count > Fdisk::Gpt::kMaxArrayBytes / size) return false;
  const unsigned long long sectors = (count * size + own - 1) / own;
  if (at < 2 || at > disk.GetMaxAbsSector() || sectors > disk.GetMaxAbsSector() - at + 1) return false;
  Common::AlignedBuffer array = NewSectorBuffer(disk, sectors);
  if (!array.Data() || disk.IoOp(Fdisk::DiskOpRead, at, array.Data(), sectors).Failed()) return false;
  for (unsigned long long i = 0; i < count; ++i) {
    Fdisk::Gpt::SmartPartitionEntry entry;
    if (!entry.DecodeFrom(std::span<const unsigned char>(array.Data() + i * size, static_cast<std::size_t>(size))))
      return false;
    if (entry.IsFree() || entry.GetStartingLBA() != begin) continue;
    end = entry.GetEndingLBA();
    const unsigned long long last = disk.GetMaxAbsSector(), after = header.GetLastUsableLBA() + 1;
    const unsigned long long alternate = header.GetAlternateLBA();
    const bool placed = after <= last && sectors <= last - after && alternate >= after + sectors && alternate <= last;
    backupRoom = placed || sectors >= last ? after : last - sectors;
    return true;
  }
  return false;
}

// The current partition's type in words: a GPT entry's type GUID (and the
// name the engine knows it by), since the MBR type the engine derives from
// it names another thing (LUKS's GUID, unknown to it, is 0x07); an MBR
// entry's type ID.
std::string TypeWords() {
  if (const auto* guid = reinterpret_cast<const FdiskGuid*>(static_cast<std::uintptr_t>(Get(prop_gpt_type)));
      guid != nullptr && !guid->IsNull()) {
    std::string words = "GPT type " + Common::Guid2Text(*guid);
    if (const char* name = GetGptTypeName(*guid)) words += std::string(" (") + name + ")";
    return words;
  }
  char id[16];
  std::snprintf(id, sizeof id, "ID 0x%02llx", Get(prop_type));
  return id;
}

// A partition's sectors on its disk, as the engine lists them.
struct Extent {
  unsigned long long begin = 0;
  unsigned long long size = 0;
};

// Whether the engine marked the current partition's table entry as
// damage: read through its properties, the holder being only a handle.
bool EntryDamaged() {
  constexpr unsigned long long kDamagedEntry = 0x20;  // the holder's damage mark
  return (Get(prop_struct_errs) & kDamagedEntry) != 0;
}

// Why `entry` keeps every processor away, naming the partition of
// `partitions` (the disk's) that it overlaps, or where it reaches past;
// `last` is the disk's last sector.
std::string EntryReason(const DamagedEntry& entry, const std::vector<Extent>& partitions, unsigned long long last) {
  const std::string& id = entry.type;
  const unsigned long long end = entry.begin + (entry.size != 0 ? entry.size - 1 : 0);
  // `partitions` lists the entry itself once; a second entry of the same
  // sectors (a doubled entry) is one it overlaps.
  bool self = false;
  for (const Extent& other : partitions) {
    if (other.size == 0) continue;
    if (!self && other.begin == entry.begin && other.size == entry.size) {
      self = true;
      continue;
    }
    if (other.begin > end || entry.begin > other.begin + other.size - 1) continue;
    return "its table entry overlaps the partition at sector " + std::to_string(other.begin) + " (" + id + ")";
  }
  // A GPT entry the engine cut at the disk's end may have ended there, in
  // the room its backup table takes, which is no sector past the disk.
  if (entry.tableEnd != 0 && entry.tableEnd <= last && entry.tableEnd >= entry.backupRoom)
    return "its table entry reaches into the room of the GPT's backup table at the disk's end (" + id + ")";
  if (end >= last) return "its table entry runs past the disk's end (" + id + ")";
  return "its table entry lies outside the sectors its table may use (" + id + ")";
}

// Whether the partition from sector `first` of `disk` starts with an XFS
// superblock on sectors other than 512 bytes: the XFS processor addresses
// only those and takes such a volume for no file system of its own, which
// the words of the warning must not repeat.
bool XfsOnOtherSectors(stddisk& disk, unsigned long long first) {
  const unsigned int own = disk.GetSectorSize();
  if (own == 512 || own == 0 || first > disk.GetMaxAbsSector()) return false;
  Common::AlignedBuffer buffer = NewSectorBuffer(disk);
  if (!buffer.Data() || disk.IoOp(Fdisk::DiskOpRead, first, buffer.Data(), 1).Failed()) return false;
  resizer::xfs::Superblock superblock;
  return superblock.DecodeFrom(buffer.Data(), own) && superblock.magic == resizer::xfs::kSuperblockMagic;
}

// Why the current partition `holder` is stored sector by sector, in words:
// its partition type and what the engine found of its file system (the
// error's own text, or that no processor knows its superblock).
std::string RawReason(unsigned long long holder, unsigned long long fs, unsigned long long fsError) {
  const std::string id = TypeWords();
  std::string found;
  if (fsError != 0) {
    // The current holder's record, from the engine (a scripted engine keeps
    // none): `holder` is only a handle here, never an object to look into.
    if (const Common::Error record = Host::EngineGetError(prop_fs_error); record.GetCode() == fsError) {
      found = FindingWords(record, holder);
    } else {
      const auto* text = reinterpret_cast<const unsigned short*>(static_cast<std::uintptr_t>(Get(prop_fs_error_text)));
      if (text != nullptr) found = Common::WStringToUtf8(Common::WString(text));
    }
  }
  // Detection's own answer when no processor takes the partition.
  if (fs == 0 && (fsError == 0 || fsError == resizer::InvalidFileSystem::kCode)) {
    found = "no known superblock";
    if (auto* disk = reinterpret_cast<stddisk*>(Get(prop_disk_object)); disk && XfsOnOtherSectors(*disk, Get(prop_begin)))
      found = "an XFS, which is read on disks of 512-byte sectors only, not of " +
              std::to_string(disk->GetSectorSize()) + "-byte ones";
  }
  if (found.empty()) {
    char code[32];
    std::snprintf(code, sizeof code, "error 0x%llx", fsError);
    found = code;
  }
  if (fs == 0) return "no processor reads its file system (" + id + ", " + found + ")";
  return "its file system (" + id + ") cannot be read: " + found;
}

// The same words for a file system that detection read but the commit did
// not: `failure` is what the commit met in the current partition `holder`.
std::string CommitReason(const Common::Error& failure, unsigned long long holder) {
  const std::string id = TypeWords();
  std::string found = FindingWords(failure, holder);
  if (found.empty()) {
    char code[32];
    std::snprintf(code, sizeof code, "error 0x%x", static_cast<unsigned int>(failure.GetCode()));
    found = code;
  }
  return "its file system (" + id + ") cannot be read: " + found;
}

// The warning of a partition stored sector by sector, about the current
// holder `holder` of disk `disk`. The holder's identifier means nothing to
// the host: the partition is named by its number on its disk and its first
// sector.
std::string WarningHead(unsigned long long holder, unsigned long long disk) {
  char text[128];
  if (WholeDiskVolume())
    std::snprintf(text, sizeof text, "Warning: disk %llu", DiskIndex(disk));
  else
    std::snprintf(text, sizeof text, "Warning: partition %llu (first sector %llu) of disk %llu", PartitionNumber(holder),
                  Get(prop_begin), DiskIndex(disk));
  return text + DiskName() + " is backed up sector by sector: ";
}

void WarnSectorBySector(unsigned long long holder, unsigned long long disk, const std::string& reason) {
  // The reasons speak of a partition's "its file system"; on a disk without
  // a table that is the file system on the whole disk, as the disk's other
  // warnings name it.
  const std::string its = "its file system";
  std::string said = reason;
  if (WholeDiskVolume() && said.rfind(its, 0) == 0) said.replace(0, its.size(), kWholeDiskFileSystem);
  VNT_LOG(1, "%s%s", WarningHead(holder, disk).c_str(), said.c_str());
}

// After a commit: each partition it stored sector by sector though the
// scan chose its used blocks (a file system that failed only the commit's
// own check or read), warned of once in the scan's words.
void WarnStoredWhole(const std::vector<BackupImageBuilder::StoredWhole>& whole) {
  if (whole.empty()) return;
  std::vector<unsigned int> warned;
  const unsigned long long computer = Get(prop_computer);
  EngineSet(prop_cur_disk, 0, "error on set DAP_CUR_DISK: %d");
  EngineSet(prop_disk_next, 0, "error on set DAP_DISK_NEXT: %d");
  while (const unsigned long long disk = Get(prop_cur_disk)) {
    EngineSet(prop_sort_numbers, 2, "error on set DAP_SORT_NUMBERS: %d");
    EngineSet(prop_sort_computer, computer, "error on set DAP_SORT_COMPUTER: %d");
    EngineSet(prop_sort_disk, disk, "error on set DAP_SORT_DISK: %d");
    EngineSet(prop_next_sort, 0, "error on set DAP_NEXT_SORT: %d");
    while (Get(prop_holder) != 0) {
      const unsigned long long holder = EngineGetChecked(prop_holder, "error on set DAP_HOLDER: %d");
      if (Get(prop_is_partition) != 0) {
        const unsigned long long id = Get(prop_id);
        for (const BackupImageBuilder::StoredWhole& stored : whole) {
          if (stored.number != id || std::find(warned.begin(), warned.end(), stored.number) != warned.end()) continue;
          WarnSectorBySector(holder, disk, CommitReason(stored.reason, holder));
          warned.push_back(stored.number);
        }
      }
      Host::EngineSetProperty(prop_next_sort, 0);
    }
    EngineSet(prop_cur_disk, disk, "error on set DAP_CUR_DISK: %d");
    Host::EngineSetProperty(prop_disk_next, 0);
  }
}

} }  // namespace disk_backup_cpp

namespace disk_backup_cpp { namespace {

// The partitions the engine placed on the current disk, as the point's
// records place them.
std::vector<ArcPartitionPlace> EnginePartitionPlaces() {
  std::vector<ArcPartitionPlace> places;
  const unsigned long long disk = EngineGetChecked(prop_cur_disk, "error on set DAP_CUR_DISK: %d");
  EngineSet(prop_sort_numbers, 2, "error on set DAP_SORT_NUMBERS: %d");
  EngineSet(prop_sort_computer, Get(prop_computer), "error on set DAP_SORT_COMPUTER: %d");
  EngineSet(prop_sort_disk, disk, "error on set DAP_SORT_DISK: %d");
  EngineSet(prop_next_sort, 0, "error on set DAP_NEXT_SORT: %d");
  while (Get(prop_holder) != 0) {
    if (Get(prop_is_partition) != 0) places.push_back({Get(prop_begin), Get(prop_size)});
    Host::EngineSetProperty(prop_next_sort, 0);
  }
  EngineSet(prop_cur_disk, disk, "error on set DAP_CUR_DISK: %d");
  return places;
}

// The tables of the snapshots as they stand, by the snapshot's index.
std::vector<ArcDiskTable> ReadTables(Vantorell::Backup::ISnapshot* const* snapshots, unsigned int count) {
  std::vector<ArcDiskTable> tables;
  for (unsigned int i = 0; i < count; ++i) {
    SnapshotAdapter disk(snapshots[i]);
    tables.push_back(ArcDiskReadTable(disk));
  }
  return tables;
}

// The first sector where two readings of a table differ: the lowest start
// of an entry one of them has and the other has not, else 0 where only
// the kind of table or its usable sectors differ; the largest number where
// they are the same.
unsigned long long FirstDifference(const ArcDiskTable& a, const ArcDiskTable& b) {
  unsigned long long first = std::numeric_limits<unsigned long long>::max();
  const auto scan = [&](const std::vector<ArcPartitionPlace>& x, const std::vector<ArcPartitionPlace>& y) {
    for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
      const bool inX = i < x.size(), inY = i < y.size();
      if (inX && inY && x[i].start == y[i].start && x[i].size == y[i].size) continue;
      if (inX) first = std::min(first, x[i].start);
      if (inY) first = std::min(first, y[i].start);
    }
  };
  scan(a.partitions, b.partitions);
  scan(a.extended, b.extended);
  scan(a.logical, b.logical);
  if (first == std::numeric_limits<unsigned long long>::max() &&
      (a.found != b.found || a.gptLastUsable != b.gptLastUsable))
    first = 0;
  return first;
}

// An image file, unlike a host's snapshot, can be written while it is read:
// a table rewritten after the engine loaded it is stored as it stands at
// the end, beside partitions placed by the old one (the reader then
// refuses the disk as damaged), and an entry added meanwhile is restored
// over sectors the backup never stored. Read again once everything is
// stored, each disk's table must be the one read before the engine loaded
// it (`before`, by snapshot) and still place the partitions where the
// point records them, or the point is not published as a backup.
Common::Error TableChangedUnderBackup(Vantorell::Backup::ISnapshot* const* snapshots, unsigned int count,
                                      const std::vector<ArcDiskTable>& before) {
  Common::Error changed;
  EngineSet(prop_cur_disk, 0, "error on set DAP_CUR_DISK: %d");
  EngineSet(prop_disk_next, 0, "error on set DAP_DISK_NEXT: %d");
  while (Get(prop_cur_disk) != 0 && !changed.Failed()) {
    const auto* disk = reinterpret_cast<const stddisk*>(Get(prop_disk_object));
    // A dynamic group's volumes come on a disk of the engine's own, whose
    // table no snapshot holds.
    const unsigned int number = disk != nullptr ? disk->GetNumber() : 0;
    if (number != 0 && number <= count && number <= before.size()) {
      SnapshotAdapter table(snapshots[number - 1]);
      ArcTableDisagreement wrong;
      // A table not found before (no table, or sectors that did not read
      // then) is no reading to hold the end against: the records still are.
      const unsigned long long differs = before[number - 1].found
                                             ? FirstDifference(before[number - 1], ArcDiskReadTable(table))
                                             : std::numeric_limits<unsigned long long>::max();
      if (differs != std::numeric_limits<unsigned long long>::max()) {
        wrong.record = "an entry";
        wrong.sector = differs;
      } else if (const std::vector<ArcPartitionPlace> places = EnginePartitionPlaces(); !places.empty()) {
        if (ArcDiskPlacesAgreeWithTable(places, disk->GetMaxAbsSector(), table, wrong)) wrong = ArcTableDisagreement();
      }
      if (wrong.record != nullptr) {
        Common::ErrorFieldValue fields[3];
        fields[0].name = "disk";
        fields[0].number = number - 1;
        fields[1].name = "record";
        fields[1].type = Common::ErrorFieldType::Narrow;
        fields[1].narrow = wrong.record;
        fields[2].name = "sector";
        fields[2].number = wrong.sector;
        changed = Common::MakeFieldError(COMMON_LOCATION, File::kReadError, TEXT_HOST_TABLE_CHANGED_WHILE_READ,
                                         "disk,record,sector,$module", fields, 3);
      }
    }
    Host::EngineSetProperty(prop_disk_next, 0);
  }
  return changed;
}

} }  // namespace disk_backup_cpp

namespace Disk {

namespace {

// The number of the disk call that runs (0: none), and the last one given.
// A cancel is set, and a call's flag cleared, under one lock, so that a
// late cancel of an ended call can never land in the next one.
std::mutex g_cancelMutex;
unsigned long long g_runningCall = 0;
unsigned long long g_lastCall = 0;

// The commands handed to hosts, which may keep and execute them whenever
// they like: none is freed while the library is loaded. One is made per
// call with a hook, a few bytes each.
std::mutex g_commandsMutex;
std::vector<std::unique_ptr<Callback>>& Commands() {
  static std::vector<std::unique_ptr<Callback>> commands;
  return commands;
}

// Starts call `call`'s turn of the flag: uncancelled.
unsigned long long BeginCancellableCall() {
  std::lock_guard<std::mutex> lock(g_cancelMutex);
  g_runningCall = ++g_lastCall;
  DaProcessor::ReleaseEngineCancelOutside();
  DaProcessor::EnterEngineCallOutside();
  Host::EngineSetProperty(prop_cancel_flag, 0);
  return g_runningCall;
}

void EndCancellableCall() {
  std::lock_guard<std::mutex> lock(g_cancelMutex);
  g_runningCall = 0;
  DaProcessor::ReleaseEngineCancelOutside();
  DaProcessor::LeaveEngineCallOutside();
}

}  // namespace

void ClearCancelBetweenCalls() {
  std::lock_guard<std::mutex> lock(g_cancelMutex);
  if (g_runningCall == 0) Host::EngineSetProperty(prop_cancel_flag, 0);
}

void Callback::execute() {
  std::lock_guard<std::mutex> lock(g_cancelMutex);
  if (m_call == 0 || m_call == g_runningCall) {
    // The engine has one flag for the process: a file operation running
    // beside this call must not take this call's cancel for its own.
    DaProcessor::MarkEngineCancelOutside();
    Host::EngineSetProperty(prop_cancel_flag, 1);
  }
}

unsigned int OpenEmulatedComputer(Vantorell::Backup::ISnapshot* snapshot, unsigned long long& computer) {
  return OpenEmulatedComputer(&snapshot, 1, computer);
}

unsigned int OpenEmulatedComputer(Vantorell::Backup::ISnapshot* const* snapshots, unsigned int count,
                                  unsigned long long& computer) {
  // The engine takes a snapshot's shape as it stands: a sector size of 0
  // or of no power of two, or a last sector whose count (or bytes) wraps,
  // made it fail without a reason or back up a disk of no sectors that no
  // reader opens again.
  for (unsigned int i = 0; i < count; ++i) {
    const unsigned int sectorSize = snapshots[i]->GetSectorSize();
    const unsigned long long last = snapshots[i]->GetMaxAbsSector();
    const bool sizeUsable = sectorSize >= 512 && sectorSize <= 65536 && (sectorSize & (sectorSize - 1)) == 0;
    if (!sizeUsable || last >= std::numeric_limits<unsigned long long>::max() / (sizeUsable ? sectorSize : 1)) {
      const char* name = snapshots[i]->GetDiskName();
      Host::LogFailure("Snapshot %u ('%s') is no disk: sector size %u, last sector %llu", i + 1,
                       name != nullptr ? name : "", sectorSize, last);
      return Host::kResultInvalidArgument;
    }
  }
  VNT_LOG(3, "Creating emulated computer of %u disk(s)...", count);
  auto emulated = std::make_unique<VantorellEmulatedComputer>(snapshots, count);
  VNT_LOG(3, "Opening emulated computer...");
  // An accepted write hands the computer to the engine; a refused one
  // leaves it here, to be deleted.
  const unsigned long long value = Host::AsPropertyValue(static_cast<EmulatedComputerReader*>(emulated.get()));
  if (Host::EngineSetProperty(prop_open_emulated, value) != 0) (void)emulated.release();  // the engine owns it now
  if (const unsigned long long error = disk_backup_cpp::Get(prop_error); error != 0) {
    VNT_LOG(0, "DAP_OPEN_EMULATED Error: %d", static_cast<int>(error));
    // Whatever the engine opened before it failed is closed all the same.
    computer = disk_backup_cpp::Get(prop_computer);
    return DaErrorCode2RetCode(error);
  }
  VNT_LOG(3, "Check current computer after emulated was opened");
  computer = disk_backup_cpp::Get(prop_computer);
  if (computer == 0) {
    VNT_LOG(0, "Can't open computer");
    return Host::FailureIfOk(DaErrorCode2RetCode(disk_backup_cpp::Get(prop_error)));
  }
  VNT_LOG(3, "Computer index is %lld", static_cast<long long>(computer));
  if (disk_backup_cpp::Get(prop_cancel_flag) == 1) return Host::kResultCancelled;
  return Host::kResultOk;
}

struct Backup {};

// The operation object of one call: the record, the host snapshot and the
// engine's identifier of the emulated computer while it is open.
template <class Kind>
class Computer;

template <>
class Computer<Backup> {
 public:
  Computer(CBackupInfo* info, Vantorell::Backup::ISnapshot* const* snapshots, unsigned int count)
      : m_info(info), m_snapshots(snapshots), m_count(count) {}
  Computer(const Computer&) = delete;
  Computer& operator=(const Computer&) = delete;
  // The engine never keeps the host's snapshot beyond the call: whatever
  // opened is closed on every path.
  ~Computer() { Close(); }

  unsigned int Run();

 private:
  // Prelocks and commits the engine's backup into `builder`.
  unsigned int Commit(std::unique_ptr<BackupImageBuilder> builder);
  void Close() {
    if (m_computer == 0) return;
    Host::EngineSetProperty(prop_computer, m_computer);
    Host::EngineSetProperty(prop_close_computer, 0);
    m_computer = 0;
  }

  CBackupInfo* m_info;
  Vantorell::Backup::ISnapshot* const* m_snapshots;
  unsigned int m_count;
  unsigned long long m_computer = 0;
};

unsigned int Computer<Backup>::Run() {
  // Before the engine reads them: the tables must still be these once the
  // point is stored.
  const std::vector<ArcDiskTable> tables =
      m_info->rawMode == 0 ? disk_backup_cpp::ReadTables(m_snapshots, m_count) : std::vector<ArcDiskTable>();
  if (const unsigned int opened = OpenEmulatedComputer(m_snapshots, m_count, m_computer); opened != Host::kResultOk)
    return opened;

  VNT_LOG(3, "Raw mode: %d", static_cast<int>(m_info->rawMode));
  m_info->progressIterations = 0;
  disk_backup_cpp::EngineSet(prop_cur_disk, 0, "error on set DAP_CUR_DISK: %d");
  disk_backup_cpp::EngineSet(prop_disk_next, 0, "error on set DAP_DISK_NEXT: %d");
  while (const unsigned long long disk = disk_backup_cpp::Get(prop_cur_disk)) {
    VNT_LOG(3, " Disk: %llu", disk);
    m_info->progressIterations += GetCurrentDiskIterations();
    // A disk that cannot be queued fails the call: an omitted disk is
    // never reported as backed up.
    if (const unsigned int selected = SelectDiskForBackup(m_info); selected != Host::kResultOk) return selected;
    Host::EngineSetProperty(prop_disk_next, 0);
  }

  // An earlier archive under the same name stays readable until this one
  // is complete: a new archive goes under temporary names first, and a
  // failed append takes the volumes it added out again.
  std::unique_ptr<Host::ArchiveTarget> target;
  CBackupInfo request = *m_info;
  if (m_info->archiveDir != nullptr && m_info->archiveName != nullptr) {
    // An older volume cut inside its data is damage a new point would
    // rest on: refused before the lock notes anything.
    if (m_info->append != 0)
      if (const Common::Error cut = Host::OlderVolumeCut(m_info->archiveDir, m_info->archiveName); cut.Failed()) {
        DisplayError("can't append to the archive", cut);
        return Host::FailureIfOk(CommonErrorCode2RetCode(static_cast<int>(cut.GetCode())));
      }
    target = std::make_unique<Host::ArchiveTarget>(
        m_info->archiveDir, m_info->archiveName,
        m_info->append != 0 ? Host::ArchiveTarget::Kind::Append : Host::ArchiveTarget::Kind::NewArchive);
    target->RefuseForeignNextVolumeAtOpen();
    if (const Common::Error opened = target->Open(backupmedia::kWriterLockWaitMilliseconds); opened.Failed()) {
      DisplayError("can't write the archive", opened);
      return Host::FailureIfOk(CommonErrorCode2RetCode(static_cast<int>(opened.GetCode())));
    }
    // Publish would refuse such a name only after the whole backup.
    if (const Common::Error taken = target->RefuseTakenVolumeName(); taken.Failed()) {
      DisplayError("can't give the new archive its name", taken);
      return Host::FailureIfOk(CommonErrorCode2RetCode(static_cast<int>(taken.GetCode())));
    }
    request.archiveName = target->WriteName();
  }
  std::unique_ptr<BackupImageBuilder> builder;
  try {
    builder.reset(CreateBackupImageBuilder(&request));
  } catch (const Common::Error& e) {
    if (m_info->append != 0 && IsFileArchiveInstead(m_info, e)) {
      Host::LogFailure("The archive is a file archive: a disk backup appends only to a disk archive");
      if (target) target->Discard();
      return CommonErrorCode2RetCode(static_cast<int>(File::kOpenError));
    }
    DisplayError("can't create backup reader", e);
    if (target) target->Discard();
    const unsigned int result = CommonErrorCode2RetCode(static_cast<int>(e.GetCode()));
    return result == Host::kResultOk ? Host::kResultFailure : result;
  }
  const unsigned int result = Commit(std::move(builder));
  if (!target) return result;
  if (result != Host::kResultOk) {
    target->Discard();
    return result;
  }
  if (m_info->rawMode == 0)
    if (const Common::Error changed = disk_backup_cpp::TableChangedUnderBackup(m_snapshots, m_count, tables);
        changed.Failed()) {
      DisplayError("can't complete the backup", changed);
      target->Discard();
      return Host::FailureIfOk(CommonErrorCode2RetCode(static_cast<int>(changed.GetCode())));
    }
  if (const Common::Error published = target->Publish(); published.Failed()) {
    DisplayError("can't give the new archive its name", published);
    const unsigned int code = CommonErrorCode2RetCode(static_cast<int>(published.GetCode()));
    return code == Host::kResultOk ? Host::kResultFailure : code;
  }
  return result;
}

unsigned int Computer<Backup>::Commit(std::unique_ptr<BackupImageBuilder> builder) {
  SetBackup_CallBack(m_info);
  VNT_LOG(3, "Check current computer before locking backup");
  VNT_LOG(3, "compIdx is %llu", disk_backup_cpp::Get(prop_computer));
  VNT_LOG(3, "Prelocking...");
  if (const unsigned long long error = disk_backup_cpp::EngineSet(prop_backup_prelock, Host::AsPropertyValue(builder.get())); error != 0) {
    VNT_LOG(0, "DAP_BACKUP_PRELOCK Error: %d", static_cast<int>(error));
    return DaErrorCode2RetCode(error);
  }
  VNT_LOG(3, "Backuping...");
  Host::EngineSetProperty(prop_backup_commit, Host::AsPropertyValue(builder.get()));
  const unsigned int result = ::Commit(m_snapshots, m_count).getResult();
  if (result == Host::kResultOk) disk_backup_cpp::WarnStoredWhole(builder->PartitionsStoredWhole());
  // The archive's files are closed before they are renamed or removed.
  builder.reset();
  return result;
}

}  // namespace Disk

namespace Disk {

unsigned int RunEntryPoint(CBackupInfo* info, const char* what, const std::function<unsigned int()>& run) {
  // Before the turn, which marks this thread as the call's.
  const Host::CallScope callScope;
  try {
    const Host::EngineTurn turn;
    // A cancel left over from an earlier call must not cancel this one; it
    // is cleared before the host can set it again through the command,
    // which cancels this call only.
    const unsigned long long call = BeginCancellableCall();
    struct Ended {
      ~Ended() { EndCancellableCall(); }
    } ended;
    Host::ClearLastError();
    // The same for the proxy's last error: it wins over the engine's in this
    // call's result, so a code an earlier call left would name the wrong
    // failure.
    proxy_error = 0;
    Callback* command = nullptr;
    if (info->cancelHook != nullptr) {
      std::lock_guard<std::mutex> lock(g_commandsMutex);
      Commands().push_back(std::make_unique<Callback>(call));
      command = Commands().back().get();
    }
    if (command != nullptr && !info->cancelHook->attach(command)) return Host::kResultFailure;
    unsigned int result = Host::kResultFailure;
    try {
      result = run();
    } catch (const Common::Error& e) {
      DisplayError((std::string("Common error exception during ") + what).c_str(), e);
      result = CommonErrorCode2RetCode(static_cast<int>(e.GetCode()));
      if (result == Host::kResultOk) result = Host::kResultFailure;
    } catch (const std::bad_alloc&) {
      DisplayError((std::string("Common error exception during ") + what).c_str(), Common::OutOfMemoryError());
      result = CommonErrorCode2RetCode(static_cast<int>(Common::kOutOfMemoryCode));
    } catch (...) {
      VNT_LOG(0, "Unknown exception during %s", what);
      result = Host::kResultFailure;
    }
    if (info->cancelHook != nullptr) info->cancelHook->detach();
    return result;
  } catch (...) {
    return Host::kResultFailure;
  }
}

}  // namespace Disk

extern "C" unsigned int DiskBackup_Emulated(CBackupInfo* info, Vantorell::Backup::ISnapshot* snapshot) {
  return DiskBackup_EmulatedDisks(info, &snapshot, 1);
}

extern "C" unsigned int DiskBackup_EmulatedDisks(CBackupInfo* info, Vantorell::Backup::ISnapshot* const* snapshots,
                                                 unsigned int count) {
  if (info == nullptr || snapshots == nullptr || count == 0 || count > VantorellEmulatedComputer::kMostDisks)
    return Host::kResultInvalidArgument;
  for (unsigned int i = 0; i < count; ++i)
    if (snapshots[i] == nullptr) return Host::kResultInvalidArgument;
  return Disk::RunEntryPoint(info, "backup",
                             [&] { return Disk::Computer<Disk::Backup>(info, snapshots, count).Run(); });
}

namespace disk_backup_cpp { namespace {

// The host's callbacks of the call that holds the engine's turn. The
// engine calls them from its workers too; each call is marked as one out
// to the host, so that the host may call back into the library from it.
std::atomic<void (*)(unsigned int, unsigned int, unsigned long long, unsigned long long)> g_progress{nullptr};
std::atomic<void (*)(da_property)> g_commit{nullptr};

void Progress(unsigned int done, unsigned int total, unsigned long long bytes, unsigned long long files) {
  if (const auto callback = g_progress.load()) {
    const Host::HostCallout callout;
    callback(done, total, bytes, files);
  }
}
void Commit(da_property property) {
  if (const auto callback = g_commit.load()) {
    const Host::HostCallout callout;
    callback(property);
  }
}

} }  // namespace disk_backup_cpp

void SetBackup_CallBack(CBackupInfo* info) {
  VNT_LOG(2, "Setup progress callback (%d iterations)", static_cast<int>(info->progressIterations));
  // Each call's own: a record without a callback no longer reaches the one
  // an earlier call gave.
  disk_backup_cpp::g_progress = info->progressCallback;
  disk_backup_cpp::g_commit = info->commitCallback;
  DaSetResizerCallBack(info->progressCallback != nullptr ? &disk_backup_cpp::Progress : nullptr);
  DaSetCommitCallBack(info->commitCallback != nullptr ? &disk_backup_cpp::Commit : nullptr);
}

unsigned int GetCurrentDiskIterations() {
  VNT_LOG(3, "Calculate progress iter for disk: %llu", disk_backup_cpp::Get(prop_cur_disk));
  const unsigned long long saved = disk_backup_cpp::EngineGetChecked(prop_cur_disk, "error on set DAP_CUR_DISK: %d");
  VNT_LOG(3, "save_disk is %llu", saved);
  if (disk_backup_cpp::Get(prop_easy_vol_disk) != 0) {
    unsigned int count = 0;
    Host::EngineSetProperty(prop_holder, 0);
    for (;;) {
      Host::EngineSetProperty(prop_next_disk, 0);
      if (disk_backup_cpp::Get(prop_id) == 0) break;
      const unsigned long long holder = disk_backup_cpp::EngineGetChecked(prop_holder, "error on set DAP_HOLDER: %d");
      VNT_LOG(3, "\tFound holder %llu", holder);
      if (disk_backup_cpp::Get(prop_is_partition) != 0) ++count;
    }
    return count;
  }
  if (disk_backup_cpp::Get(prop_disk_unsup) == kUnsupLdm) {
    VNT_LOG(3, "  Skip iterations check for LDM disk");
    return 1;
  }
  disk_backup_cpp::EngineSet(prop_sort_disk, saved, "error on set DAP_SORT_DISK: %d");
  disk_backup_cpp::EngineSet(prop_next_sort, 0, "error on set DAP_NEXT_SORT: %d");
  unsigned int count = 1;
  while (disk_backup_cpp::Get(prop_holder) != 0) {
    const unsigned long long holder = disk_backup_cpp::EngineGetChecked(prop_holder, "error on set DAP_HOLDER: %d");
    VNT_LOG(3, "\tFound partition %llu", holder);
    if (disk_backup_cpp::Get(prop_is_partition) != 0) ++count;
    Host::EngineSetProperty(prop_next_sort, 0);
  }
  VNT_LOG(3, "Disk:%llu, total progress iter:%d", saved, static_cast<int>(count));
  disk_backup_cpp::EngineSet(prop_cur_disk, saved, "error on set DAP_CUR_DISK: %d");
  return count;
}

namespace disk_backup_cpp { namespace {

// The partitions of the current disk that no processor reads (no file
// system recognised, or one that reported an error), each warned of by its
// number and first sector.
std::vector<unsigned long long> RawPartitions() {
  std::vector<unsigned long long> raw;
  VNT_LOG(3, "Check raw backup for disk: %llu", disk_backup_cpp::Get(prop_cur_disk));
  const unsigned long long saved = disk_backup_cpp::EngineGetChecked(prop_cur_disk, "error on set DAP_CUR_DISK: %d");
  VNT_LOG(3, "save_disk is %llu", saved);
  VNT_LOG(3, " easy vol: %llu", disk_backup_cpp::Get(prop_easy_vol_disk));
  const unsigned long long unsup = disk_backup_cpp::Get(prop_disk_unsup);
  if (unsup == kUnsupLdm)
    VNT_LOG(3, " disk unsup is LDM");
  else if (unsup == kUnsupGpt)
    VNT_LOG(3, " disk unsup is GPT");
  else
    VNT_LOG(3, " disk unsup is %llu", unsup);
  disk_backup_cpp::EngineSet(prop_sort_numbers, 2, "error on set DAP_SORT_NUMBERS: %d");
  disk_backup_cpp::EngineSet(prop_sort_computer, disk_backup_cpp::Get(prop_computer), "error on set DAP_SORT_COMPUTER: %d");
  disk_backup_cpp::EngineSet(prop_sort_disk, saved, "error on set DAP_SORT_DISK: %d");
  disk_backup_cpp::EngineSet(prop_next_sort, 0, "error on set DAP_NEXT_SORT: %d");
  const unsigned long long last = disk_backup_cpp::Get(prop_disk_size1);
  // The disk whose GPT entries a damaged entry's words are read from.
  stddisk* const gptDisk = disk_backup_cpp::Get(prop_disk_ps_type) == kPSTypeGpt
                               ? reinterpret_cast<stddisk*>(disk_backup_cpp::Get(prop_disk_object))
                               : nullptr;
  std::vector<disk_backup_cpp::Extent> partitions;
  std::vector<disk_backup_cpp::DamagedEntry> damaged;
  while (disk_backup_cpp::Get(prop_holder) != 0) {
    const unsigned long long holder = disk_backup_cpp::EngineGetChecked(prop_holder, "error on set DAP_HOLDER: %d");
    VNT_LOG(0, "  Holder %llu", holder);
    if (disk_backup_cpp::Get(prop_is_partition) != 0) {
      VNT_LOG(0, "   partition found");
      partitions.push_back({disk_backup_cpp::Get(prop_begin), disk_backup_cpp::Get(prop_size)});
      const unsigned long long fs = disk_backup_cpp::EngineGetChecked(prop_fs, "error on set DAP_FS: %d");
      VNT_LOG(3, "partFS is %llu", fs);
      const unsigned long long fsError = disk_backup_cpp::EngineGetChecked(prop_fs_error, "error on set DAP_FS_ERROR: %d");
      VNT_LOG(3, "fsError is %llu", fsError);
      std::string member;
      if (fsError == 0 && fs != 0)
        if (auto* disk = reinterpret_cast<stddisk*>(disk_backup_cpp::Get(prop_disk_object)))
          member = disk_backup_cpp::RaidMemberReason(*disk, partitions.back().begin, partitions.back().size);
      if (!member.empty()) {
        disk_backup_cpp::WarnSectorBySector(holder, saved, member);
        raw.push_back(disk_backup_cpp::Get(prop_id));
      } else if (fsError != 0 || fs == 0) {
        VNT_LOG(0, "   Partition fs: %llu, err: %llu", fs, fsError);
        // Never a failed or skipped backup: the partition's sectors are all
        // kept, and the host is told which partition could not be read.
        if (fs == 0 && fsError == 0 && disk_backup_cpp::EntryDamaged()) {
          damaged.push_back({disk_backup_cpp::WarningHead(holder, saved), partitions.back().begin,
                             partitions.back().size, disk_backup_cpp::TypeWords()});
          disk_backup_cpp::DamagedEntry& entry = damaged.back();
          if (gptDisk != nullptr && !disk_backup_cpp::GptEntryEnd(*gptDisk, entry.begin, entry.tableEnd, entry.backupRoom))
            entry.tableEnd = entry.backupRoom = 0;
        }
        else
          disk_backup_cpp::WarnSectorBySector(holder, saved, disk_backup_cpp::RawReason(holder, fs, fsError));
        raw.push_back(disk_backup_cpp::Get(prop_id));
      }
    } else if (disk_backup_cpp::Get(prop_is_mbr) != 0) {
      VNT_LOG(3, "   MBR found");
    } else if (disk_backup_cpp::Get(prop_is_free) != 0) {
      VNT_LOG(3, "   free found");
    } else if (disk_backup_cpp::Get(prop_is_table) != 0) {
      VNT_LOG(3, "   table found");
    } else {
      VNT_LOG(3, "   Something found");
    }
    Host::EngineSetProperty(prop_next_sort, 0);
  }
  for (const disk_backup_cpp::DamagedEntry& entry : damaged)
    VNT_LOG(1, "%s%s", entry.head.c_str(), disk_backup_cpp::EntryReason(entry, partitions, last).c_str());
  disk_backup_cpp::EngineSet(prop_cur_disk, saved, "error on set DAP_CUR_DISK: %d");
  if (!raw.empty()) VNT_LOG(0, "Need raw backup");
  return raw;
}

} }  // namespace disk_backup_cpp

bool NeedRawBackup() { return !disk_backup_cpp::RawPartitions().empty(); }

unsigned int SelectDiskForBackup(CBackupInfo* info) {
  // A partition no processor reads is stored sector by sector on its own:
  // the disk's others keep their used blocks, and with them a restore that
  // can resize them.
  const std::vector<unsigned long long> raw =
      info->rawMode != 0 ? std::vector<unsigned long long>() : disk_backup_cpp::RawPartitions();
  unsigned long long mode = info->rawMode != 0 ? BackupLevel::kSectorBySector : BackupLevel::kUsedBlocks;
  std::string damagedGpt;
  // A disk on which the engine reads no partition is every one of its
  // sectors; never an archive holding only its first ones.
  if (auto* disk = reinterpret_cast<stddisk*>(disk_backup_cpp::Get(prop_disk_object));
      disk && disk_backup_cpp::Get(prop_easy_vol_disk) == 0 && DaBackupFindsNoPartition(disk)) {
    Common::Error refused;
    const std::string reason = disk_backup_cpp::NoPartitionReason(*disk, refused);
    if (refused.Failed()) {
      DisplayError(("Disk " + std::to_string(disk_backup_cpp::DiskIndex(0)) + " cannot be backed up:").c_str(), refused);
      return Host::kResultFailure;
    }
    VNT_LOG(1, "Warning: disk %llu%s is backed up sector by sector: %s", disk_backup_cpp::DiskIndex(0),
            disk_backup_cpp::DiskName().c_str(),
            reason.c_str());
    mode = BackupLevel::kSectorBySector;
  } else if (disk && mode == BackupLevel::kUsedBlocks && disk_backup_cpp::Get(prop_easy_vol_disk) == 0 &&
             !(damagedGpt = Host::DamagedPrimaryGpt(*disk)).empty()) {
    VNT_LOG(1, "Warning: disk %llu%s is backed up sector by sector: %s, and its partitions were read from the backup "
               "copy at its end",
            disk_backup_cpp::DiskIndex(0), disk_backup_cpp::DiskName().c_str(), damagedGpt.c_str());
    mode = BackupLevel::kSectorBySector;
  } else if (std::string chain; disk && mode == BackupLevel::kUsedBlocks &&
                                 disk_backup_cpp::Get(prop_easy_vol_disk) == 0 &&
                                 !(chain = disk_backup_cpp::DamagedChainReason(*disk)).empty()) {
    VNT_LOG(1, "Warning: disk %llu%s is backed up sector by sector: %s", disk_backup_cpp::DiskIndex(0),
            disk_backup_cpp::DiskName().c_str(), chain.c_str());
    mode = BackupLevel::kSectorBySector;
  } else if (disk && mode == BackupLevel::kUsedBlocks) {
    if (const unsigned long long tail = DaBackupWholeDiskTail(disk); tail != 0) {
      VNT_LOG(1,
              "Warning: disk %llu%s is backed up sector by sector: %s ends %llu sector(s) before the disk does",
              disk_backup_cpp::DiskIndex(0), disk_backup_cpp::DiskName().c_str(), disk_backup_cpp::kWholeDiskFileSystem,
              tail);
      mode = BackupLevel::kSectorBySector;
    }
  }
  VNT_LOG(0, "Raw mode: %d", static_cast<int>(mode));
  if (disk_backup_cpp::Get(prop_easy_vol_disk) != 0) {
    VNT_LOG(0, "Easy vol disk, select all volumes");
    Host::EngineSetProperty(prop_holder, 0);
    for (;;) {
      Host::EngineSetProperty(prop_next_disk, 0);
      if (disk_backup_cpp::Get(prop_id) == 0) return Host::kResultOk;
      if (disk_backup_cpp::Get(prop_is_partition) == 0) continue;
      VNT_LOG(3, "\tSelect volume %llu", disk_backup_cpp::Get(prop_holder));
      const bool alone = std::find(raw.begin(), raw.end(), disk_backup_cpp::Get(prop_id)) != raw.end();
      const unsigned long long level = alone ? BackupLevel::kSectorBySector : mode;
      if (const unsigned long long error = disk_backup_cpp::EngineSet(prop_backup_part, level); error != 0) {
        VNT_LOG(0, "DAP_BACKUP_PART Error: %d", static_cast<int>(error));
        return DaErrorCode2RetCode(error);
      }
    }
  }
  VNT_LOG(0, "Not easy vol disk");
  if (disk_backup_cpp::Get(prop_disk_unsup) == kUnsupLdm) {
    // A dynamic disk is backed up through its volumes, which the
    // easy-volume disk presents.
    VNT_LOG(0, "Skip LDM disk");
    return Host::kResultOk;
  }
  if (const unsigned long long error = disk_backup_cpp::EngineSet(prop_backup_disk, mode); error != 0) {
    VNT_LOG(0, "DAP_BACKUP_DISK Error: %d", static_cast<int>(error));
    return DaErrorCode2RetCode(error);
  }
  if (mode == BackupLevel::kSectorBySector) return Host::kResultOk;
  const unsigned long long disk = disk_backup_cpp::Get(prop_cur_disk);
  for (const unsigned long long id : raw) {
    VNT_LOG(3, "\tPartition %llu sector by sector", id);
    Host::EngineSetProperty(prop_id, id);
    if (const unsigned long long error = disk_backup_cpp::EngineSet(prop_backup_part, BackupLevel::kSectorBySector);
        error != 0) {
      VNT_LOG(0, "DAP_BACKUP_PART Error: %d", static_cast<int>(error));
      return DaErrorCode2RetCode(error);
    }
  }
  Host::EngineSetProperty(prop_cur_disk, disk);
  return Host::kResultOk;
}
