#include "host/disk_restore.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/text_table.h"
#include "da_api/archive_computer.h"
#include "da_api/archive_disk.h"
#include "da_api/da_errors.h"
#include "fdisk/holder.h"
#include "fdisk/ver2c/gpt/gpt_format.h"
#include "fdisk/ver2c/shared_codes.h"
#include "host/backup_reader.h"
#include "host/disk_backup.h"
#include "host/last_error.h"
#include "host/engine_calls.h"
#include "host/result_codes.h"
#include "host/snapshot_adapter.h"
#include "host/stored_gpt.h"
#include "fdisk/stddisk.h"
#include "fdisk/ver2c/old/placement.h"
#include "resizer/backup/disk_input_stream.h"
#include "resizer/backup/image_reader.h"
#include "resizer/parameters.h"

namespace disk_restore_cpp { namespace {


unsigned long long Get(da_property property) { return Host::EngineGetProperty(property); }
using Host::AsPropertyValue;
using Host::EngineErrorAfter;
using Host::EngineSet;

unsigned int MappedOrFailure(unsigned long long error) { return Host::FailureIfOk(DaErrorCode2RetCode(error)); }

// Saves the selection and the modes, and walks in tmp mode until the
// matching pop of stack_mark.
void PushDisk() {
  Host::EngineSetProperty(prop_push, prop_stack_mark);
  Host::EngineSetProperty(prop_push, prop_op_mode);
  Host::EngineSetProperty(prop_op_mode, 0);
  Host::EngineSetProperty(prop_push, prop_tmp);
  Host::EngineSetProperty(prop_tmp, 1);
  Host::EngineSetProperty(prop_push, prop_archive_pit_cur);
  Host::EngineSetProperty(prop_push, prop_computer);
  Host::EngineSetProperty(prop_push, prop_cur_disk);
}

// The easy-volume disk of the current computer, or 0.
unsigned long long FindEasyVolumeDisk() {
  Host::EngineSetProperty(prop_cur_disk, 0);
  for (;;) {
    Host::EngineSetProperty(prop_disk_next, 0);
    const unsigned long long disk = Get(prop_cur_disk);
    if (disk == 0) return 0;
    if (Get(prop_easy_vol_disk) != 0) return disk;
  }
}

// A stored dynamic volume as the restore sees it: its kind, size and its
// sectors on each stored disk (by the disk's number).
struct StoredVolume {
  // As ldmtool names the kind; null for a simple or spanned volume, which
  // any number of disks takes as it was.
  const char* severalDisksKind = nullptr;
  unsigned int type = 0;
  unsigned long long size = 0;
  std::size_t pieces = 0;
  std::map<unsigned int, unsigned long long> sectorsOnDisk;

  // The disks a volume of its kind needs, each member on one of its own.
  std::size_t DisksNeeded() const {
    switch (type) {
      case 4: return 2;
      case 6:
      case 7: return 3;
      default: return 2;
    }
  }
  // Whether the placement keeps the kind on disks that mirror the stored
  // ones: it asks each stored disk for the volume's sectors on it (in
  // whole alignment units) and gives every member a disk of its own, so the
  // disks must be as many as the kind needs and their smallest share must
  // hold the volume's rows.
  bool KeepsKindOnItsDisks() const {
    if (severalDisksKind == nullptr) return true;
    const std::size_t disks = sectorsOnDisk.size();
    if (disks < DisksNeeded()) return false;
    unsigned long long smallest = ~0ull;
    for (const auto& [number, sectors] : sectorsOnDisk)
      smallest = std::min(smallest, Fdisk::Old::AlignedSize(sectors, false));
    const unsigned long long rows = type == 4 ? disks : type == 6 || type == 7 ? disks - 1 : 1;
    if ((type == 5 || type == 8) && disks != 2) return false;
    return smallest <= ~0ull / rows && smallest * rows >= size;
  }
};

StoredVolume Describe(const holder* volume) {
  StoredVolume out;
  ExtraPartitionParameters params;
  if (volume == nullptr || !volume->Fill(params)) return out;
  out.type = params.Scheme.ldm.VolumeType != 0 ? params.Scheme.ldm.VolumeType
                                               : static_cast<unsigned int>(params.Raid.Type);
  out.size = volume->GetSize();
  for (unsigned int m = 0; params.Raid.Members != nullptr && m < params.Raid.MemberCount; ++m) {
    const RaidMember& member = params.Raid.Members[m];
    for (unsigned int e = 0; member.Extents != nullptr && e < member.ExtentCount; ++e) {
      unsigned long long& sum = out.sectorsOnDisk[member.Extents[e].DiskNumber];
      sum = member.Extents[e].Size > ~0ull - sum ? ~0ull : sum + member.Extents[e].Size;
      ++out.pieces;
    }
  }
  FreeExtraPartitionParameters(params);
  switch (out.type) {
    case 4: out.severalDisksKind = "striped"; break;
    case 5: out.severalDisksKind = "mirrored"; break;
    case 6:
    case 7: out.severalDisksKind = "RAID-5"; break;
    case 8: out.severalDisksKind = "mirrored striped"; break;
    default: break;
  }
  return out;
}

void ApplyCmdToDisk(da_property property, unsigned long long value) {
  const unsigned long long disk = Get(prop_cur_disk);
  VNT_LOG(0, "Apply %d with param %llu to disk %llu", static_cast<int>(property), value, disk);
  Host::EngineSetProperty(prop_tmp, 0);
  Host::EngineSetProperty(prop_cur_disk, disk);
  Host::EngineSetProperty(property, value);
  Host::EngineSetProperty(prop_tmp, 1);
}

// The sectors that hold a disk's partition table: the MBR and the primary
// GPT (its header and 128 entries of 128 bytes) at the start, the backup
// GPT at the end. Read into `out`; false when the target refused a read.
struct TableArea {
  unsigned long long front = 0, back = 0, count = 0, sector = 0;
  explicit TableArea(Vantorell::Backup::ISnapshot* target)
      : count(target->GetMaxAbsSector() + 1), sector(target->GetSectorSize()) {
    if (sector == 0) return;
    // The MBR and the GPT header, then the entries of the array every writer uses.
    front = std::min(count, 2 + (Fdisk::Gpt::kDefaultArrayBytes + sector - 1) / sector);
    back = std::min(count - front, front - 1);
  }
  bool Transfer(Vantorell::Backup::ISnapshot* target, Fdisk::DiskOp op, std::vector<unsigned char>& bytes) const {
    if (sector == 0) return false;
    bytes.resize(static_cast<std::size_t>((front + back) * sector));
    bool ok = target->IoOp(op, 0, bytes.data(), front) == 0;
    if (back != 0) ok = target->IoOp(op, count - back, bytes.data() + front * sector, back) == 0 && ok;
    return ok;
  }
};

// The clean-up after a restore that failed or was cancelled once its commit
// wrote to the target: the target is emptied again. The table it holds then
// (the one the restore began to write) describes partitions over a mix of
// old and restored sectors that the archive does not hold, so its sectors
// are zeroed. A commit that stopped before it wrote leaves the target as it
// was: the table is emptied only when it changed. The words say which of
// the two the target is left with: a target that had no table (a new
// one) has none again, which is no table emptied.
// `wrote`: sectors past the table were written while the table was not
// (the sector copy writes its table last), so an unchanged table also lies
// over restored sectors.
void EmptyChangedPartitionTable(Vantorell::Backup::ISnapshot* target, const std::vector<unsigned char>& before,
                                bool wrote = false) {
  const TableArea area(target);
  std::vector<unsigned char> now;
  if (!area.Transfer(target, Fdisk::DiskOpRead, now)) {
    VNT_LOG(0, "The restore failed and the target's partition table could not be read");
    return;
  }
  if (now == before && !wrote) return;
  // An MBR's mark (a GPT disk's protective one too) is a table.
  const bool hadTable = before.size() >= 512 && before[510] == 0x55 && before[511] == 0xAA;
  std::vector<unsigned char> zeros(now.size(), 0);
  // Zeros already there are not written again: on a full target (a hole of
  // a sparse image) that write would fail for want of room.
  if (now != zeros && !area.Transfer(target, Fdisk::DiskOpWrite, zeros))
    VNT_LOG(0, "The restore failed and the target's partition table could not be cleared");
  else if (hadTable)
    VNT_LOG(1, "The restore failed; the target's partition table was cleared");
  else
    VNT_LOG(1, "The restore failed; the target had no partition table and has none");
}

// Walks the volumes of a stored volume disk (the holder of a dynamic
// group's volumes) in the archive's order: `each` gets every volume's id
// and holder; the disk's other entries are passed by.
template <typename Each>
void ForEachVolumeOf(unsigned long long disk, Each&& each) {
  EngineSet(prop_sort_disk, disk, "error on set DAP_SORT_DISK: %d");
  EngineSet(prop_current, 0, "error on set DAP_CURRENT: %d");
  Host::EngineSetProperty(prop_holder, 0);
  for (;;) {
    Host::EngineSetProperty(prop_next_disk, 0);
    const unsigned long long id = Get(prop_id);
    if (id == 0) break;
    if (Get(prop_is_partition) == 0) {
      VNT_LOG(2, "Holder %llu is no volume: passed by", id);
      continue;
    }
    each(id, reinterpret_cast<const holder*>(Get(prop_holder)));
  }
}


// On a target larger than its stored disk, the backup GPT of a disk whose
// primary is damaged moves to the target's end, where partitioning tools
// look for it when the primary fails: at the stored disk's end it would be
// found by none. It keeps its distance to its entries; a copy that fails
// its own checks is left where it was. False when the target refuses a
// write.
bool MoveBackupGpt(CBackupDisk& stored, Fdisk::SnapshotVolume& target, Common::Error& failure) {
  const unsigned long long bytes = stored.GetSectorSize();
  const unsigned long long last = stored.GetSize() - 1, targetLast = target.GetMaxAbsSector();
  if (targetLast <= last || bytes < Fdisk::Gpt::kHeaderSize) return true;
  std::vector<unsigned char> sector(static_cast<std::size_t>(bytes));
  if (stored.IoOp(Fdisk::DiskOpRead, last, reinterpret_cast<char*>(sector.data()), 1) != Host::kResultOk) return true;
  Fdisk::Gpt::PartitionTableHeader header;
  if (Fdisk::Gpt::CheckHeader(sector, last, header) != Fdisk::Gpt::HeaderCheck::kValid ||
      Fdisk::Gpt::EngineHeaderPolicy(header) != Fdisk::Gpt::HeaderVerdict::kAccept)
    return true;
  const unsigned long long length = header.GetNumberOfPartitionEntries() * header.GetSizeOfPartitionEntry();
  const unsigned long long count = (length + bytes - 1) / bytes;
  const unsigned long long entries = header.GetPartitionEntryLBA();
  if (entries < 2 || entries >= last || count > last - entries) return true;
  std::vector<unsigned char> array(static_cast<std::size_t>(count * bytes));
  if (stored.IoOp(Fdisk::DiskOpRead, entries, reinterpret_cast<char*>(array.data()), count) != Host::kResultOk ||
      Fdisk::Gpt::Crc32(array.data(), static_cast<std::size_t>(length)) != header.GetPartitionEntryArrayCRC32())
    return true;
  const unsigned long long moved = targetLast - (last - entries);
  header.SetMyLBA(targetLast);
  header.SetPartitionEntryLBA(moved);
  (void)Fdisk::Gpt::EncodeHeader(header, sector);  // checked by CheckHeader against this sector
  failure = target.IoOp(Fdisk::DiskOpWrite, moved, array.data(), count);
  if (failure.IsSuccess()) failure = target.IoOp(Fdisk::DiskOpWrite, targetLast, sector.data(), 1);
  if (failure.Failed()) return false;
  // A primary header that is whole (its entries alone damaged) names the
  // backup copy's place: the moved one.
  if (stored.IoOp(Fdisk::DiskOpRead, 1, reinterpret_cast<char*>(sector.data()), 1) != Host::kResultOk ||
      Fdisk::Gpt::CheckHeader(sector, 1, header) != Fdisk::Gpt::HeaderCheck::kValid || header.GetAlternateLBA() != last)
    return true;
  header.SetAlternateLBA(targetLast);
  (void)Fdisk::Gpt::EncodeHeader(header, sector);  // checked by CheckHeader against this sector
  failure = target.IoOp(Fdisk::DiskOpWrite, 1, sector.data(), 1);
  return failure.IsSuccess();
}

// The sectors a stored disk goes back in: a MiB, or one sector where a
// sector is larger.
constexpr unsigned long long kSectorCopyBytes = 1ull << 20;

// Every sector of `stored` onto `target` at its own number, the first MiB
// (the table) last, so that a copy stopped on its way leaves no table over
// sectors it did not write; then the backup GPT's move and the target's
// sync. The host's progress hears of each MiB. `wrote` tells whether any
// sector reached the target, whatever the outcome. A refused write ends
// with its own cause's code (a full target 4), as the engine's copy does.
unsigned int CopySectors(CBackupDisk& stored, Vantorell::Backup::ISnapshot& snapshot, unsigned long long sectors,
                         void (*progress)(unsigned int, unsigned int, unsigned long long, unsigned long long),
                         bool& wrote) {
  wrote = false;
  SnapshotAdapter target(&snapshot);
  const unsigned long long bytes = stored.GetSectorSize();
  const unsigned long long run = std::max(1ull, kSectorCopyBytes / bytes);
  std::vector<unsigned char> buffer(static_cast<std::size_t>(run * bytes));
  const unsigned long long runs = (sectors + run - 1) / run;
  Common::Error failure;
  unsigned long long done = 0;
  const auto copy = [&](unsigned long long first) {
    const unsigned long long count = std::min(run, sectors - first);
    if (stored.IoOp(Fdisk::DiskOpRead, first, reinterpret_cast<char*>(buffer.data()), count) != Host::kResultOk) {
      Host::LogFailure("The stored disk's sectors %llu to %llu could not be read", first, first + count - 1);
      return false;
    }
    // A refused write may have written part of the run.
    wrote = true;
    failure = target.IoOp(Fdisk::DiskOpWrite, first, buffer.data(), count);
    if (failure.Failed()) return false;
    ++done;
    if (progress != nullptr) {
      const Host::HostCallout callout;
      progress(static_cast<unsigned int>(done * 100 / runs), 100, done * run * bytes, 0);
    }
    return true;
  };
  bool ok = true;
  for (unsigned long long i = 1; ok && i < runs; ++i) {
    if (Get(prop_cancel_flag) != 0) return Host::kResultCancelled;
    ok = copy(i * run);
  }
  if (ok && Get(prop_cancel_flag) != 0) return Host::kResultCancelled;
  ok = ok && copy(0) && MoveBackupGpt(stored, target, failure);
  if (ok) failure = target.IoOp(kDiskOpSync, 0, nullptr, 0);
  if (ok && failure.IsSuccess()) return Host::kResultOk;
  if (failure.IsSuccess()) return Host::kResultFailure;
  DisplayError("The restore failed:", failure);
  const unsigned int code = CommonError2RetCode(failure);
  return code != Host::kResultOk ? code : Host::kResultFailure;
}

// Whether the stored image of archive disk `disk` (the disk's own sectors:
// its tables, or every sector of a disk stored so) holds a sector from
// `from` to `end`. The runs without stored sectors lead from chunk to
// chunk, so only the chunks at the edges of those runs are read. A disk
// without such an image, or one that does not open (said when it is
// copied), holds none.
bool StoredPast(stddisk* disk, unsigned long long from, unsigned long long end) {
  if (disk == nullptr || !HasBackupImageIndex(disk)) return false;
  resizer::BackupImageReader* reader = GetBackupImageReader(disk->GetComputer());
  if (reader == nullptr) return false;
  Common::Error error;
  std::unique_ptr<Fdisk::SimpleDisk> image(reader->GetVirtualDisk(GetBackupImageIndex(disk), error));
  auto* stream = dynamic_cast<resizer::DiskInputStream*>(image.get());
  if (error.Failed() || stream == nullptr) return false;
  try {
    for (unsigned long long s = from; s < end;) {
      bool stored = false;
      const unsigned long long run = stream->StoredRun(s, end - s, stored);
      if (stored) return true;
      if (run == 0) return false;
      s += run;
    }
  } catch (...) {
    // A damaged chunk: the copy meets it, and says so, in its turn.
    return false;
  }
  return false;
}

} }  // namespace disk_restore_cpp

namespace Disk {

struct Restore {};

// The archive opened for one call.
class Archive {
 public:
  Archive() = default;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive() { close(); }

  void close() {
    if (computer == 0) return;
    Host::EngineSetProperty(prop_computer, computer);
    Host::EngineSetProperty(prop_close_computer, 0);
    computer = 0;
    pit = kNoPit;
    disks.clear();
  }

  unsigned int pit = kNoPit;
  unsigned long long computer = 0;
  std::vector<unsigned long long> disks;
};

template <class Kind>
class Computer;

template <>
class Computer<Restore> {
 public:
  // The reader the host opened is the call's from here on: every way out,
  // a cancel before the archive is opened included, releases it.
  Computer(CBackupInfo* info, Vantorell::Backup::ISnapshot* const* snapshots, unsigned int count)
      : m_info(info), m_snapshots(snapshots), m_count(count), m_snapshot(snapshots[0]), m_reader(info->imageReader) {
    info->imageReader = nullptr;
  }
  Computer(const Computer&) = delete;
  Computer& operator=(const Computer&) = delete;
  // Neither the archive nor the host's snapshot stays open in the engine
  // after the call, whatever path it took.
  ~Computer() {
    m_archive.close();
    Close();
  }

  unsigned int Run();

 private:
  unsigned int OpenTarget();
  unsigned int OpenArchive();
  unsigned int SelectPit();
  unsigned int PrepareDynamicTarget();
  unsigned int PrepareDynamicTarget(unsigned long long target, unsigned long long type);
  unsigned int QueueDisk(unsigned long long source, unsigned long long target);
  unsigned int CheckTargetSize();
  // Finds a stored disk whose primary GPT is damaged, which the copy cannot
  // lay out: the one disk of a point goes back sector for sector
  // (m_sectorCopy), a point of several disks is refused.
  unsigned int CheckStoredTables();
  // Writes stored disk `index` (from 0, in the point's order) back onto the
  // target as the read-back gives it, every sector as it was stored.
  unsigned int RestoreStoredSectors(unsigned int index);
  // The sectors a target of `targetSectors` needs for the basic disk `disk`
  // of the point: up to its last partition's end, or the whole disk when it
  // holds none or its stored sectors reach past the target's end.
  unsigned long long BasicSectorsNeeded(unsigned long long disk, unsigned long long targetSectors);
  unsigned long long DynamicSectorsNeeded();
  unsigned long long DynamicSectorsNeeded(unsigned long long volumes, unsigned long long scheme,
                                          unsigned long long targetSectors) const;
  // The stored disks other than the holder of the dynamic volumes, in the
  // point's order: the one each target takes when there are several.
  const std::vector<unsigned long long>& StoredDisks() const { return m_stored; }
  // The target of a stored disk (its place among StoredDisks), or 0.
  unsigned long long TargetOf(unsigned long long source) const;
  unsigned int QueueEasyVolumes(unsigned long long source);
  void Close() {
    if (m_computer == 0) return;
    Host::EngineSetProperty(prop_computer, m_computer);
    Host::EngineSetProperty(prop_close_computer, 0);
    m_computer = 0;
  }
  // Undoes what was queued since the mark written before the copies and
  // drops it.
  void DropQueued() {
    Host::EngineUndo(false, false, 0);
    Host::EngineSetProperty(prop_discard_redo, 0);
    disk_restore_cpp::EngineSet(prop_tmp, 1);
  }
  void SelectTarget(unsigned long long target) {
    Host::EngineSetProperty(prop_computer, m_computer);
    Host::EngineSetProperty(prop_cur_disk, target);
  }
  void SelectTarget() { SelectTarget(m_target); }
  bool SeveralTargets() const { return m_targets.size() > 1; }

  CBackupInfo* m_info;
  Vantorell::Backup::ISnapshot* const* m_snapshots;
  unsigned int m_count;
  // The first target: its geometry and sector size stand for all.
  Vantorell::Backup::ISnapshot* m_snapshot;
  // What a restore that succeeds must say it did not keep: the stored
  // volumes of a kind the target cannot hold, made simple.
  std::vector<std::string> m_warnings;
  unsigned long long m_computer = 0;
  unsigned long long m_target = 0;
  // The target's sectors, read when it was opened.
  unsigned long long m_targetSectors = 0;
  // Every target disk in the host's order, with its sectors.
  std::vector<unsigned long long> m_targets;
  std::vector<unsigned long long> m_targetSizes;
  // The disks made members of the new group, in the order they were made.
  std::size_t m_dynamicTargets = 0;
  // The point's disks but the holder of its dynamic volumes, in order.
  std::vector<unsigned long long> m_stored;
  std::unique_ptr<resizer::BackupImageReader> m_reader;
  Archive m_archive;
  // The stored disk that goes back sector for sector, from 0; none when
  // the copy restores the point.
  static constexpr unsigned int kNoSectorCopy = ~0u;
  unsigned int m_sectorCopy = kNoSectorCopy;
  std::string m_sectorCopyWhy;
};

unsigned int Computer<Restore>::OpenTarget() {
  if (const unsigned int opened = OpenEmulatedComputer(m_snapshots, m_count, m_computer); opened != Host::kResultOk)
    return opened;
  disk_restore_cpp::EngineSet(prop_cur_disk, 0, "error on set DAP_CUR_DISK: %d");
  for (;;) {
    disk_restore_cpp::EngineSet(prop_disk_next, 0, "error on set DAP_DISK_NEXT: %d");
    const unsigned long long disk = disk_restore_cpp::Get(prop_cur_disk);
    if (disk == 0) break;
    VNT_LOG(3, "emulatedDisk is %llu", disk);
    m_targets.push_back(disk);
    m_targetSizes.push_back(disk_restore_cpp::Get(prop_disk_size1) + 1);
  }
  if (m_targets.size() != m_count) {
    Host::LogFailure("The target computer has %zu disks of the %u given", m_targets.size(), m_count);
    return Host::kResultFailure;
  }
  m_target = m_targets.front();
  m_targetSectors = m_targetSizes.front();
  return Host::kResultOk;
}

// The stored layout must fit the target before anything is queued: a
// partition reaching past the target's end would be cut (a volume its
// checker rejects) or fail half written.
unsigned long long Computer<Restore>::BasicSectorsNeeded(unsigned long long disk, unsigned long long targetSectors) {
  Host::EngineSetProperty(prop_cur_disk, disk);
  const unsigned long long sectors = disk_restore_cpp::Get(prop_disk_size1) + 1;
  const bool gpt = disk_restore_cpp::Get(prop_disk_ps_type) == kPSTypeGpt;
  disk_restore_cpp::EngineSet(prop_sort_computer, disk_restore_cpp::Get(prop_computer), "error on set DAP_SORT_COMPUTER: %d");
  disk_restore_cpp::EngineSet(prop_sort_disk, disk, "error on set DAP_SORT_DISK: %d");
  disk_restore_cpp::EngineSet(prop_current, 0, "error on set DAP_CURRENT: %d");
  unsigned long long needed = 0;
  bool partition = false;
  for (;;) {
    Host::EngineSetProperty(prop_next_sort, 0);
    if (disk_restore_cpp::Get(prop_holder) == 0) break;
    if (disk_restore_cpp::Get(prop_is_partition) == 0) continue;
    const auto* h = reinterpret_cast<const holder*>(disk_restore_cpp::Get(prop_holder));
    if (h == nullptr) continue;
    partition = true;
    needed = std::max(needed, h->GetStart() + h->GetSize());
  }
  // A disk stored without partitions is stored whole.
  if (!partition) return sectors;
  // A GPT's backup header and entries follow its last partition at the
  // target's end: without their room the table fails to be written only
  // once the partitions were.
  // An entry that reaches into that room (stored with its warning) did so
  // on the source disk too: the source's own size holds it as it was.
  if (gpt) {
    const unsigned long long sectorSize = m_snapshot->GetSectorSize() ? m_snapshot->GetSectorSize() : 512;
    const unsigned long long room = 1 + (Fdisk::Gpt::kDefaultArrayBytes + sectorSize - 1) / sectorSize;
    needed = needed + room <= sectors ? needed + room : std::max(needed, sectors);
  }
  // The copy writes every sector the disk's own stored image holds at its
  // own number: a disk backed up sector by sector keeps its free sectors
  // there too, and one of them past the target's end failed the restore
  // only once the sectors before it were written.
  if (needed <= targetSectors && targetSectors < sectors &&
      disk_restore_cpp::StoredPast(reinterpret_cast<stddisk*>(disk_restore_cpp::Get(prop_disk_object)), targetSectors,
                                   sectors))
    return sectors;
  return needed;
}

// A stored disk whose primary GPT is damaged: the copy lays the target's
// table out from that primary, and wrote a new table without the stored
// partitions and none of their data, ending with success. Such a disk is
// stored sector by sector, and the read-back gives it whole: the restore
// writes those same sectors back.
unsigned int Computer<Restore>::CheckStoredTables() {
  unsigned int index = 0;
  for (auto at = m_archive.disks.begin(); at != m_archive.disks.end(); ++at, ++index) {
    const unsigned long long disk = *at;
    Host::EngineSetProperty(prop_cur_disk, disk);
    if (disk_restore_cpp::Get(prop_easy_vol_disk) != 0 || disk_restore_cpp::Get(prop_disk_unsup) == kUnsupLdm) continue;
    auto* object = reinterpret_cast<stddisk*>(disk_restore_cpp::Get(prop_disk_object));
    if (object == nullptr) continue;
    // A disk that lists no partition (a protective MBR over no GPT) is
    // stored whole and copied so.
    bool partition = false;
    for (holder* h = object->GetHolderList().GetFirst(); h != nullptr && !partition; h = h->GetNext())
      partition = h->IsPartition() && !h->IsFree();
    if (!partition) continue;
    const std::string damage = Host::DamagedPrimaryGpt(*object);
    if (damage.empty()) continue;
    Host::EngineSetProperty(prop_cur_disk, 0);
    // One disk onto one target: its sectors as stored. Where several go
    // together, each onto its own target or beside a group's volumes, the
    // copy lays them out and is refused.
    if (m_archive.disks.size() == 1 && !SeveralTargets()) {
      m_sectorCopy = index;
      m_sectorCopyWhy = damage;
      return Host::kResultOk;
    }
    Host::LogFailure("Stored disk %u: %s", object->GetNumber() != 0 ? object->GetNumber() - 1 : 0, damage.c_str());
    DisplayError("The restore is refused:",
                 Common::Error(COMMON_LOCATION, DaError::kStoredGptDamaged, TEXT_HOST_RESTORE_STORED_GPT_DAMAGED));
    return Host::kResultFailure;
  }
  Host::EngineSetProperty(prop_cur_disk, 0);
  return Host::kResultOk;
}

unsigned int Computer<Restore>::RestoreStoredSectors(unsigned int index) {
  std::unique_ptr<CBackupDisk> stored;
  if (const unsigned int opened = CBackupDisk::Open(static_cast<unsigned int>(m_archive.computer), m_info->pitNumber,
                                                    index, stored);
      opened != Host::kResultOk)
    return opened;
  const unsigned long long sectors = stored->GetSize();
  const unsigned long long bytes = stored->GetSectorSize();
  if (bytes != m_snapshot->GetSectorSize()) {
    Host::LogFailure("The stored disk has sectors of %llu bytes and the target of %u: nothing was written to it", bytes,
                     m_snapshot->GetSectorSize());
    return Host::kResultFailure;
  }
  if (sectors > m_targetSectors) {
    Host::LogFailure("The target has %llu sectors; the stored disk, whose every sector goes back, has %llu",
                     m_targetSectors, sectors);
    DisplayError("The restore is refused:",
                 DaError::WithSize(COMMON_LOCATION, DaError::kTargetTooSmall, TEXT_HOST_RESTORE_TARGET_TOO_SMALL, sectors));
    return Host::kResultFailure;
  }
  std::vector<unsigned char> before;
  const bool tableRead = disk_restore_cpp::TableArea(m_snapshot).Transfer(m_snapshot, Fdisk::DiskOpRead, before);
  bool wrote = false;
  const unsigned int result =
      disk_restore_cpp::CopySectors(*stored, *m_snapshot, sectors, m_info->progressCallback, wrote);
  if (result != Host::kResultOk) {
    // The old table, written last, stays over the sectors written before
    // the stop: it is emptied as a changed one is.
    if (tableRead) disk_restore_cpp::EmptyChangedPartitionTable(m_snapshot, before, wrote);
    return result;
  }
  VNT_LOG(1,
          "Warning: stored disk %u went back sector for sector as it was stored: %s, and its partitions lie in the "
          "backup copy at its end, from which partitioning tools repair it",
          index, m_sectorCopyWhy.c_str());
  return result;
}

unsigned int Computer<Restore>::CheckTargetSize() {
  if (SeveralTargets()) {
    // Each target against what its stored disk puts on it: a basic disk's
    // partitions, a member's share of the group's volumes.
    std::map<unsigned int, unsigned long long> shares;
    const unsigned long long scheme = [&] {
      for (const unsigned long long disk : m_archive.disks) {
        Host::EngineSetProperty(prop_cur_disk, disk);
        if (disk_restore_cpp::Get(prop_disk_unsup) == kUnsupLdm) return disk_restore_cpp::Get(prop_disk_ps_type);
      }
      return 0ull;
    }();
    for (const unsigned long long disk : m_archive.disks) {
      Host::EngineSetProperty(prop_cur_disk, disk);
      if (disk_restore_cpp::Get(prop_easy_vol_disk) == 0) continue;
      disk_restore_cpp::ForEachVolumeOf(disk, [&](unsigned long long, const holder* h) {
        // The placement takes whole alignment units of a disk.
        for (const auto& [number, sectors] : disk_restore_cpp::Describe(h).sectorsOnDisk)
          shares[number] += Fdisk::Old::AlignedSize(sectors, false);
      });
    }
    const std::vector<unsigned long long>& stored = StoredDisks();
    for (std::size_t i = 0; i < stored.size() && i < m_targets.size(); ++i) {
      Host::EngineSetProperty(prop_cur_disk, stored[i]);
      unsigned long long needed = 0;
      if (disk_restore_cpp::Get(prop_disk_unsup) == kUnsupLdm) {
        const auto* object = reinterpret_cast<const stddisk*>(disk_restore_cpp::Get(prop_disk_object));
        const auto share = object != nullptr ? shares.find(object->GetNumber()) : shares.end();
        needed = DynamicSectorsNeeded(share != shares.end() ? share->second : 0, scheme, m_targetSizes[i]);
      } else {
        needed = BasicSectorsNeeded(stored[i], m_targetSizes[i]);
      }
      if (needed <= m_targetSizes[i]) continue;
      Host::EngineSetProperty(prop_cur_disk, 0);
      Host::LogFailure("Target %zu has %llu sectors; stored disk %zu needs %llu", i + 1, m_targetSizes[i], i, needed);
      DisplayError("The restore is refused:",
                   DaError::WithSize(COMMON_LOCATION, DaError::kTargetTooSmall, TEXT_HOST_RESTORE_TARGET_TOO_SMALL, needed));
      return Host::kResultFailure;
    }
    Host::EngineSetProperty(prop_cur_disk, 0);
    return Host::kResultOk;
  }
  unsigned long long needed = 0;
  for (const unsigned long long disk : m_archive.disks) {
    Host::EngineSetProperty(prop_cur_disk, disk);
    if (disk_restore_cpp::Get(prop_easy_vol_disk) != 0 || disk_restore_cpp::Get(prop_disk_unsup) == kUnsupLdm) continue;
    needed = std::max(needed, BasicSectorsNeeded(disk, m_targetSectors));
  }
  Host::EngineSetProperty(prop_cur_disk, 0);
  needed = std::max(needed, DynamicSectorsNeeded());
  if (needed <= m_targetSectors) return Host::kResultOk;
  Host::LogFailure("The target has %llu sectors; the stored layout needs %llu", m_targetSectors, needed);
  DisplayError("The restore is refused:",
               DaError::WithSize(COMMON_LOCATION, DaError::kTargetTooSmall, TEXT_HOST_RESTORE_TARGET_TOO_SMALL, needed));
  return Host::kResultFailure;
}

// The stored dynamic volumes are made anew on the target's public area,
// which the conversion lays out around its own structures: the volume
// creation would otherwise cut a volume to the room left (a volume whose
// file system no longer fits) or fail after the target was already made
// a dynamic disk. 0 when the point holds no dynamic volume.
unsigned long long Computer<Restore>::DynamicSectorsNeeded() {
  unsigned long long volumes = 0, scheme = 0;
  bool dynamic = false;
  for (const unsigned long long disk : m_archive.disks) {
    Host::EngineSetProperty(prop_cur_disk, disk);
    if (disk_restore_cpp::Get(prop_disk_unsup) == kUnsupLdm) {
      if (scheme == 0) scheme = disk_restore_cpp::Get(prop_disk_ps_type);
      continue;
    }
    if (disk_restore_cpp::Get(prop_easy_vol_disk) == 0) continue;
    dynamic = true;
    disk_restore_cpp::ForEachVolumeOf(disk, [&](unsigned long long, const holder* h) {
      if (h != nullptr) volumes += h->GetSize();
    });
  }
  Host::EngineSetProperty(prop_cur_disk, 0);
  if (!dynamic) return 0;
  return DynamicSectorsNeeded(volumes, scheme, m_targetSectors);
}

unsigned long long Computer<Restore>::DynamicSectorsNeeded(unsigned long long volumes, unsigned long long scheme,
                                                           unsigned long long targetSectors) const {
  // The conversion's private area takes 2048 sectors.
  constexpr unsigned long long kPrivate = 2048;
  const unsigned long long sectorSize = m_snapshot->GetSectorSize() ? m_snapshot->GetSectorSize() : 512;
  const unsigned long long mib = (1ull << 20) / sectorSize;
  if (scheme == kPSTypeGpt) {
    // The first usable sector, aligned, the reserved partition the
    // conversion makes (32 MiB below 16 GiB, else 128 MiB), the private
    // area and the backup table.
    const unsigned long long reserved = targetSectors < 16 * 1024 * mib ? 32 * mib : 128 * mib;
    return mib + reserved + kPrivate + volumes + 34;
  }
  // MBR: the public area starts one track in, its partition ends on a
  // cylinder boundary, and the private area ends on the last track.
  const Fdisk::Locus& geometry = m_snapshot->GetMaxLocus();
  const unsigned long long track = geometry.sector != 0 ? geometry.sector : 63;
  const unsigned long long cylinder = track * (geometry.sector != 0 ? geometry.head + 1ull : 255);
  const unsigned long long front = track + volumes;
  const unsigned long long cylinders = (front + cylinder - 1) / cylinder;
  const unsigned long long tracks = (front + kPrivate + track - 1) / track;
  return std::max(cylinders * cylinder, tracks * track);
}

unsigned int Computer<Restore>::OpenArchive() {
  VNT_LOG(3, "Opening archive...");
  // The engine takes the reader over, whether it opens it or not: the
  // record must not keep a pointer that the engine frees.
  resizer::BackupImageReader* reader = m_reader.release();
  const unsigned long long error = disk_restore_cpp::EngineSet(prop_open_archive, disk_restore_cpp::AsPropertyValue(reader), "error on set DAP_OPEN_ARCHIVE: %d");
  m_archive.computer = disk_restore_cpp::Get(prop_computer);
  // The target stays current when no archive computer was made.
  if (m_archive.computer == m_computer) m_archive.computer = 0;
  VNT_LOG(3, "m_computer is %llu", m_archive.computer);
  if (m_archive.computer == 0) {
    Host::LogFailure("Can't open the archive");
    return disk_restore_cpp::MappedOrFailure(error);
  }
  return Host::kResultOk;
}

unsigned int Computer<Restore>::SelectPit() {
  disk_restore_cpp::EngineSet(prop_computer, m_archive.computer);
  disk_restore_cpp::EngineSet(prop_archive_pit_cur, kNoPit, "error on set DAP_ARCHIVE_PIT_CUR: %d");
  // A point that does not exist is refused before anything is queued:
  // restoring some other point instead would overwrite the target with
  // what the host did not ask for.
  const unsigned int wanted = m_info->pitNumber;
  unsigned int count = 0;
  bool found = false;
  for (;;) {
    Host::EngineSetProperty(prop_archive_pit_next, 0);
    const unsigned long long pit = disk_restore_cpp::Get(prop_archive_pit_cur);
    if (Host::IsNoPit(pit)) break;
    ++count;
    VNT_LOG(3, "m_pit is %llu", pit);
    disk_restore_cpp::EngineErrorAfter("error on set DAP_ARCHIVE_PIT_NEXT: %d");
    if (count == wanted) {
      m_archive.pit = static_cast<unsigned int>(pit);
      VNT_LOG(0, "Found PIT no. %d (index=%u)", static_cast<int>(count), m_archive.pit);
      found = true;
      break;
    }
  }
  if (!found) {
    Host::LogFailure("The archive has %u points in time: there is no point in time %u", count, wanted);
    return Host::kResultInvalidArgument;
  }
  VNT_LOG(3, "Restoring from PIT with serial number %d (index=%u)", static_cast<int>(wanted), m_archive.pit);
  disk_restore_cpp::EngineSet(prop_archive_pit_cur, m_archive.pit, "error on set DAP_ARCHIVE_PIT_CUR: %d");
  disk_restore_cpp::EngineSet(prop_cur_disk, 0);
  disk_restore_cpp::EngineSet(prop_disk_next, 0);
  // The disks that would each be copied onto the target as a whole; the
  // dynamic disks of a point go together through its easy-volume disk.
  std::size_t whole = 0, members = 0;
  bool easyVolumes = false;
  while (const unsigned long long disk = disk_restore_cpp::Get(prop_cur_disk)) {
    VNT_LOG(3, "curDisk is %llu", disk);
    disk_restore_cpp::EngineErrorAfter("error on set DAP_CUR_DISK: %d");
    m_archive.disks.push_back(disk);
    VNT_LOG(3, "Src disk %llu", disk);
    const bool dynamic = disk_restore_cpp::Get(prop_disk_unsup) == kUnsupLdm;
    const bool easy = disk_restore_cpp::Get(prop_easy_vol_disk) != 0;
    if (dynamic) VNT_LOG(3, " disk %llu unsup LDM", disk);
    if (disk_restore_cpp::Get(prop_type) == kUnsupLdm) VNT_LOG(3, " disk %llu type LDM", disk);
    if (easy) VNT_LOG(3, " disk %llu easy vol", disk);
    if (easy) easyVolumes = true;
    else if (!dynamic) ++whole;
    else ++members;
    if (!easy) m_stored.push_back(disk);
    Host::EngineSetProperty(prop_disk_next, 0);
  }
  if (SeveralTargets()) {
    // Disk for disk: a stored disk left without a target, or a target left
    // as it was, would be reported as restored.
    const std::size_t stored = StoredDisks().size();
    if (stored != m_targets.size()) {
      Host::LogFailure("The point in time holds %zu disks and %zu targets were given: each disk needs a target of its own",
                       stored, m_targets.size());
      return Host::kResultInvalidArgument;
    }
    return Host::kResultOk;
  }
  // The volumes of a group of several members are laid out over as many
  // disks: one target would have to take pieces of a spanned volume that
  // stood on different disks, which the placement gives disks of their own.
  if (members > 1) {
    Host::LogFailure("The point in time holds a dynamic disk group of %zu disks and the target is one disk: each "
                     "member needs a target of its own",
                     members);
    return Host::kResultFailure;
  }
  // The target is one disk: each stored disk copied onto it would replace
  // the one before, and all but the last would be lost under a success.
  if (whole + (easyVolumes ? 1 : 0) > 1) {
    Host::LogFailure("The point in time holds %zu disks and the target is one disk: restoring them all onto it would "
                     "keep only the last",
                     whole + (easyVolumes ? 1 : 0));
    return Host::kResultFailure;
  }
  return Host::kResultOk;
}

unsigned long long Computer<Restore>::TargetOf(unsigned long long source) const {
  if (!SeveralTargets()) return m_target;
  const std::vector<unsigned long long>& stored = StoredDisks();
  const auto at = std::find(stored.begin(), stored.end(), source);
  if (at == stored.end() || static_cast<std::size_t>(at - stored.begin()) >= m_targets.size()) return 0;
  return m_targets[static_cast<std::size_t>(at - stored.begin())];
}

// One target made a dynamic disk: its scheme of `type` laid down, then the
// conversion, which makes it the first member of a new group or joins it to
// the group the targets before it made.
unsigned int Computer<Restore>::PrepareDynamicTarget(unsigned long long target, unsigned long long type) {
  SelectTarget(target);
  VNT_LOG(3, "Init disk %llu...", target);
  disk_restore_cpp::ApplyCmdToDisk(prop_disk_init, type);
  if (const unsigned int result = ::Commit(m_snapshots, m_count)(); result != Host::kResultOk) return result;
  SelectTarget(target);
  VNT_LOG(3, "Init LDM on %llu...", target);
  disk_restore_cpp::ApplyCmdToDisk(prop_deploy, kPSTypeDynamic);
  if (const unsigned int result = ::Commit(m_snapshots, m_count)(); result != Host::kResultOk) return result;
  ++m_dynamicTargets;
  SelectTarget(target);
  return Host::kResultOk;
}

unsigned int Computer<Restore>::PrepareDynamicTarget() {
  if (SeveralTargets()) {
    // Each member's target, with the member's own scheme.
    const std::vector<unsigned long long>& stored = StoredDisks();
    for (std::size_t i = 0; i < stored.size() && i < m_targets.size(); ++i) {
      disk_restore_cpp::PushDisk();
      Host::EngineSetProperty(prop_cur_disk, stored[i]);
      const bool member = disk_restore_cpp::Get(prop_disk_unsup) == kUnsupLdm;
      const unsigned long long type = member ? disk_restore_cpp::Get(prop_disk_ps_type) : 0;
      Host::EngineSetProperty(prop_pop, prop_stack_mark);
      if (!member) continue;
      if (const unsigned int prepared = PrepareDynamicTarget(m_targets[i], type); prepared != Host::kResultOk)
        return prepared;
    }
    SelectTarget();
    return Host::kResultOk;
  }
  VNT_LOG(3, "Init disk for dyn disk restore...");
  disk_restore_cpp::PushDisk();
  Host::EngineSetProperty(prop_cur_disk, 0);
  unsigned long long type = 0;
  for (;;) {
    Host::EngineSetProperty(prop_disk_next, 0);
    const unsigned long long disk = disk_restore_cpp::Get(prop_cur_disk);
    if (disk == 0) break;
    VNT_LOG(3, "Disk %llu, ps type %llu", disk, disk_restore_cpp::Get(prop_disk_ps_type));
    if (disk_restore_cpp::Get(prop_disk_unsup) == kUnsupLdm) {
      type = disk_restore_cpp::Get(prop_disk_ps_type);
      break;
    }
  }
  Host::EngineSetProperty(prop_pop, prop_stack_mark);
  if (type == 0) VNT_LOG(0, "Can't get part type");
  return PrepareDynamicTarget(m_target, type);
}

unsigned int Computer<Restore>::QueueEasyVolumes(unsigned long long source) {
  VNT_LOG(2, "Restore easy vol disk");
  m_info->progressIterations = 0;
  Host::EngineSetProperty(prop_computer, m_computer);
  const unsigned long long target = disk_restore_cpp::FindEasyVolumeDisk();
  if (target == 0) {
    VNT_LOG(0, "Can't find EV dst disk");
    return 63;
  }
  VNT_LOG(3, " src:%llu, dst:%llu", source, target);
  Host::EngineSetProperty(prop_cur_disk, source);
  std::vector<unsigned long long> volumes;
  disk_restore_cpp::ForEachVolumeOf(source, [&](unsigned long long id, const holder* volume) {
    VNT_LOG(2, "Found volume holder with id %llu", id);
    volumes.push_back(id);
    ++m_info->progressIterations;
    // Numbered as the archive's listing numbers the holder disk's volumes.
    const disk_restore_cpp::StoredVolume stored = disk_restore_cpp::Describe(volume);
    const std::size_t disk = static_cast<std::size_t>(
        std::find(m_archive.disks.begin(), m_archive.disks.end(), source) - m_archive.disks.begin());
    const std::string named = "volume " + std::to_string(volumes.size()) + " of disk " + std::to_string(disk) + " (" +
                              std::to_string(volume != nullptr ? volume->GetSize() : 0) + " sectors) is a ";
    if (stored.severalDisksKind != nullptr && m_dynamicTargets <= 1) {
      m_warnings.push_back(named + stored.severalDisksKind +
                           " volume, which needs several disks: it is restored onto the one target disk as a "
                           "simple volume of the same data");
    } else if (!stored.KeepsKindOnItsDisks()) {
      // The placement gives each plex or column a disk of its own, as the
      // systems make them: members that shared a disk cannot be laid out
      // so on the same disks.
      m_warnings.push_back(named + stored.severalDisksKind + " volume of " + std::to_string(stored.pieces) +
                           (stored.type == 5 ? " plexes" : " columns") + " on " +
                           std::to_string(stored.sectorsOnDisk.size()) + " disk(s), which needs " +
                           std::to_string(stored.DisksNeeded()) +
                           " disks, a member on each: it is restored as a simple or spanned volume of the same data");
    }
  });
  for (const unsigned long long volume : volumes) {
    VNT_LOG(3, "Restoring volume %llu", volume);
    disk_restore_cpp::EngineSet(prop_id, volume, "error on set DAP_ID: %d");
    const unsigned long long fs = disk_restore_cpp::Get(prop_fs);
    disk_restore_cpp::EngineSet(prop_copy, 0, "error on set DAP_COPY: %d");
    disk_restore_cpp::EngineSet(prop_fs, fs, "error on set DAP_FS: %d");
    disk_restore_cpp::EngineSet(prop_size, 0, "error on set DAP_SIZE: %d");
    if (const unsigned long long error = disk_restore_cpp::EngineSet(prop_disk, target, "error on set DAP_DISK: %d"); error != 0) {
      VNT_LOG(0, "\tError %llu on copy holder %llu", error, volume);
      return disk_restore_cpp::MappedOrFailure(error);
    }
  }
  if (volumes.empty()) {
    Host::LogFailure("Easy-volume disk %llu of the archive holds no volume to restore", source);
    return Host::kResultFailure;
  }
  return Host::kResultOk;
}

unsigned int Computer<Restore>::QueueDisk(unsigned long long source, unsigned long long target) {
  VNT_LOG(2, "Restoring disk %llu", source);
  Host::EngineSetProperty(prop_cur_disk, source);
  if (disk_restore_cpp::Get(prop_disk_unsup) == kUnsupLdm) {
    // A dynamic disk is restored through its easy-volume disk.
    VNT_LOG(3, "Skip LDM disk");
    return Host::kResultOk;
  }
  disk_restore_cpp::EngineErrorAfter("error on set DAP_CUR_DISK: %d");
  VNT_LOG(3, "DaGetProperty(DAP_DISK_OBJECT) is %llu", disk_restore_cpp::Get(prop_disk_object));
  disk_restore_cpp::EngineErrorAfter("error on set DAP_DISK_OBJECT: %d");
  disk_restore_cpp::EngineSet(prop_sort_computer, disk_restore_cpp::Get(prop_computer), "error on set DAP_SORT_COMPUTER: %d");
  disk_restore_cpp::EngineSet(prop_sort_disk, disk_restore_cpp::Get(prop_cur_disk), "error on set DAP_SORT_DISK: %d");
  disk_restore_cpp::EngineSet(prop_current, 0, "error on set DAP_CURRENT: %d");
  // Every partition is listed: only the first would be copied, and the
  // others must not be dropped without a word.
  std::vector<unsigned long long> partitions;
  for (;;) {
    Host::EngineSetProperty(prop_next_sort, 0);
    if (disk_restore_cpp::Get(prop_holder) == 0) break;
    if (disk_restore_cpp::Get(prop_is_partition) != 0) partitions.push_back(disk_restore_cpp::Get(prop_id));
  }
  const unsigned long long partition = partitions.empty() ? 0 : partitions.front();
  VNT_LOG(3, "curPartition is %llu", partition);
  VNT_LOG(3, "Check copied property");
  Host::EngineSetProperty(prop_cur_disk, source);
  const bool copied = disk_restore_cpp::Get(prop_disk_is_copied) != 0;

  if (disk_restore_cpp::Get(prop_easy_vol_disk) != 0) return QueueEasyVolumes(source);

  if (copied || partition == 0) {
    VNT_LOG(3, "Copy full disk %llu", source);
  } else {
    VNT_LOG(3, "Copy disk %llu part %llu", source, partition);
  }
  VNT_LOG(3, "            to %llu", target);
  if (!copied && partition == 0) {
    // Nothing of such a disk would reach the target: never reported as
    // restored.
    Host::LogFailure("Disk %llu of the archive holds no partition and no whole-disk copy: nothing to restore", source);
    return Host::kResultFailure;
  }
  if (!copied && partitions.size() > 1) {
    std::string left;
    for (std::size_t i = 1; i < partitions.size(); ++i) left += (i > 1 ? ", " : "") + std::to_string(partitions[i]);
    Host::LogFailure("Disk %llu of the archive holds %zu partitions but no whole-disk copy; partitions %s would be left out",
            source, partitions.size(), left.c_str());
    return Host::kResultFailure;
  }
  // The host's progress steps: each partition copied, and the disk's own
  // structures.
  m_info->progressIterations += copied ? static_cast<unsigned int>(partitions.size()) + 1 : 1;
  disk_restore_cpp::EngineSet(prop_cur_disk, target, "error on set DAP_CUR_DISK: %d");
  VNT_LOG(3, "DaGetProperty(DAP_COMPUTER) is %llu", disk_restore_cpp::Get(prop_computer));
  VNT_LOG(3, "DaGetProperty(DAP_CUR_DISK) is %llu", disk_restore_cpp::Get(prop_cur_disk));
  if (copied) {
    Host::EngineSetProperty(prop_copy_disk_dangerous, source);
  } else {
    // A raw scheme before one stored partition is copied onto the disk.
    disk_restore_cpp::EngineSet(prop_disk_init, kPSTypeRaw, "error on set DAP_DISK_INIT: %d");
    disk_restore_cpp::EngineSet(prop_id, partition, "error on set DAP_ID: %d");
    disk_restore_cpp::EngineSet(prop_copy, 0, "error on set DAP_COPY: %d");
    Host::EngineSetProperty(prop_disk, target);
  }
  if (const unsigned long long error = disk_restore_cpp::Get(prop_error); error != 0) {
    VNT_LOG(0, "DAP_COPY_DISK_DANGEROUS Error: %d", static_cast<int>(error));
    // The engine's record of why (a stored disk whose chunk map is damaged)
    // is the reason the host is told.
    if (const Common::Error record = Host::EngineGetError(prop_resizer_error); record.Failed())
      DisplayError("Copying the stored disk failed:", record);
    disk_restore_cpp::EngineSet(prop_tmp, 1, "error on set DAP_TMP: %d");
    return disk_restore_cpp::MappedOrFailure(error);
  }
  return Host::kResultOk;
}

unsigned int Computer<Restore>::Run() {
  if (const unsigned int opened = OpenTarget(); opened != Host::kResultOk) return opened;
  if (const unsigned int opened = OpenArchive(); opened != Host::kResultOk) return opened;
  if (const unsigned int selected = SelectPit(); selected != Host::kResultOk) return selected;
  if (const unsigned int tables = CheckStoredTables(); tables != Host::kResultOk) return tables;
  if (m_sectorCopy != kNoSectorCopy) return RestoreStoredSectors(m_sectorCopy);
  if (const unsigned int fits = CheckTargetSize(); fits != Host::kResultOk) return fits;

  disk_restore_cpp::PushDisk();
  const unsigned long long easy = disk_restore_cpp::FindEasyVolumeDisk();
  Host::EngineSetProperty(prop_pop, prop_stack_mark);
  if (easy != 0) {
    if (const unsigned int prepared = PrepareDynamicTarget(); prepared != Host::kResultOk) return prepared;
  }

  m_info->progressIterations = 0;
  VNT_LOG(3, "Restoring disks...");
  disk_restore_cpp::EngineSet(prop_computer, m_computer, "error on set DAP_COMPUTER: %d");
  VNT_LOG(3, "DaGetProperty(DAP_COMPUTER) is %llu", disk_restore_cpp::Get(prop_computer));
  disk_restore_cpp::EngineSet(prop_tmp, 0, "error on set DAP_TMP: %d");
  const std::vector<unsigned long long> disks = m_archive.disks;
  if (disks.empty()) {
    Host::LogFailure("The point in time holds no disk");
    disk_restore_cpp::EngineSet(prop_tmp, 1);
    return Host::kResultFailure;
  }
  // The engine keeps what is queued until a commit: what this call queues
  // and does not commit must go, or the next commit of the process would
  // replay it onto disks that are closed by then.
  Host::EngineSetProperty(prop_op_mark, 0);
  for (const unsigned long long disk : disks) {
    if (const unsigned int queued = QueueDisk(disk, TargetOf(disk)); queued != Host::kResultOk) {
      DropQueued();
      Host::EngineSetProperty(prop_computer, m_computer);
      return queued;
    }
  }
  disk_restore_cpp::EngineSet(prop_tmp, 1);
  SetBackup_CallBack(m_info);
  // The target's table as it is before the commit, to tell afterwards
  // whether a failed commit wrote to it.
  std::vector<std::vector<unsigned char>> tables(m_count);
  std::vector<bool> tablesRead(m_count);
  for (unsigned int i = 0; i < m_count; ++i)
    tablesRead[i] = disk_restore_cpp::TableArea(m_snapshots[i]).Transfer(m_snapshots[i], Fdisk::DiskOpRead, tables[i]);
  const unsigned int result = ::Commit(m_snapshots, m_count)();
  // The commit forgets the warnings before it: these are said once the
  // volumes are made.
  if (result == Host::kResultOk || result == Host::kResultBootRepairIncomplete)
    for (const std::string& warning : m_warnings) Host::NoteWarningText(warning.c_str());
  // A commit stopped before it ran (the systems could not be inspected)
  // leaves the queue as it was; one that ran has consumed it, and there is
  // nothing left to drop. One whose boot repair is incomplete has written
  // all its data, which stays.
  if (result != Host::kResultOk && result != Host::kResultBootRepairIncomplete) {
    DropQueued();
    for (unsigned int i = 0; i < m_count; ++i)
      if (tablesRead[i]) disk_restore_cpp::EmptyChangedPartitionTable(m_snapshots[i], tables[i]);
  }
  m_archive.close();
  return result;
}

}  // namespace Disk

extern "C" unsigned int Backup_RestoreEmulated(CBackupInfo* info, Vantorell::Backup::ISnapshot* snapshot) {
  if (info == nullptr || snapshot == nullptr) return Host::kResultInvalidArgument;
  return Backup_RestoreEmulatedDisks(info, &snapshot, 1);
}

extern "C" unsigned int Backup_RestoreEmulatedDisks(CBackupInfo* info, Vantorell::Backup::ISnapshot* const* snapshots,
                                                    unsigned int count) {
  if (info == nullptr || snapshots == nullptr || count == 0 || count > VantorellEmulatedComputer::kMostDisks)
    return Host::kResultInvalidArgument;
  for (unsigned int i = 0; i < count; ++i)
    if (snapshots[i] == nullptr) return Host::kResultInvalidArgument;
  return Disk::RunEntryPoint(info, "restore", [&] {
    const unsigned int result = Disk::Computer<Disk::Restore>(info, snapshots, count).Run();
    // A cancel is the cancel at every step: an archive or target that its
    // flag kept from opening is its consequence, not the call's failure.
    if (result != Host::kResultOk && result != Host::kResultBootRepairIncomplete && disk_restore_cpp::Get(prop_cancel_flag) != 0)
      return static_cast<unsigned int>(Host::kResultCancelled);
    return result;
  });
}
