#include "examples/kestrom_host_layout.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "da_api/da_property.h"
#include "fdisk/ver2c/gpt/gpt_format.h"
#include "host/backup_reader.h"
#include "host/disk_backup.h"
#include "host/da_engine.h"
#include "host/result_codes.h"
#include "host/snapshot_adapter.h"

namespace Layout {

namespace {

constexpr unsigned int kFailure = 64;
constexpr unsigned int kInvalidArgument = 65;
constexpr unsigned long long kNoPit = 0xFFFFFFFF;
// Partitions start and end on 1 MiB, as the partitioners place them.
constexpr unsigned long long kAlignBytes = 1ull << 20;
// What a GPT keeps at the disk's end: its backup table and header.
constexpr unsigned long long kGptTailSectors = 33;
// The entries of a GPT the engine makes, whatever the sector size: a
// partition keeps its number, which is its entry's, so one numbered past
// them has no entry in a new table.
constexpr unsigned int kNewGptEntries = 128;
constexpr unsigned long long kGptScheme = 8;
// The engine's alignment of partitions to the MiB.
constexpr unsigned long long kMibAlignMode = 3;
// A 4 KiB page in 512-byte sectors.
constexpr unsigned long long kPageSectors = 8;
// The unit before a logical partition whose sectors are kept, in 512-byte
// sectors: on 4096-byte ones it reaches further back, never less far.
constexpr unsigned long long kAlignSectors = kAlignBytes / 512;
constexpr unsigned long long kMbrScheme = 2;
// The MBR's entries hold 32-bit sectors: no partition ends past this one.
constexpr unsigned long long kMbrLastSector = 0xFFFFFFFFull;
const char kMbrLimit[] = "the MBR's 2 TiB (32-bit sector) limit";
// A disk without a partition table: a file system over the whole disk.
constexpr unsigned long long kRawScheme = 1;
// The engine's number of a partition that has none.
constexpr unsigned int kNoTableNumber = 0xFFFF;

// "partition N (ext4)", "partition N (reserved)".
std::string PartitionName(const StoredPartition& p);
unsigned long long AlignDown(unsigned long long v, unsigned long long a);
unsigned long long AlignUp(unsigned long long v, unsigned long long a);

// The stored disk's first sectors (its MBR, a GPT's header), read before
// the commit: a read of the archive after it would clear what the library
// says of the commit. Empty when the archive does not hold them.
using StoredHead = std::vector<unsigned char>;

// What the new table takes of the stored one, written after the commit,
// once the engine has let the target go; false when the target refuses the
// write. The engine makes the extended partition around the logical ones
// with the CHS type 05; the source's entry may say 0F (LBA) or 85 (Linux),
// and tools and loaders that go by the type byte must find on the target
// what they found on the source: the target's one extended entry gets the
// stored one's type.
bool KeepExtendedType(Vantorell::Backup::ISnapshot& target, const StoredHead& head, const StoredDisk& disk);
// The engine begins the extended partition a track before its first
// logical one, where that one's boot record goes; the source's began as
// far before it as the partitioners put it (a MiB). Where the room before
// the target's allows, its extended partition begins as far before its
// first logical one as the stored one did: the first boot record moves
// there and every link of the chain, which counts from the extended
// partition's start, with it.
bool KeepExtendedStart(Vantorell::Backup::ISnapshot& target, const StoredHead& head, const StoredDisk& disk);
// The engine links the new chain of boot records in the order of the
// logical partitions on the disk, and the chain's order is their numbers:
// a stored chain that went back (partition 6 past partition 7) would come
// back with those two numbers swapped, and what names a partition by its
// number (an fstab, GRUB's prefix) would find the other one. The links are
// put in the stored numbers' order, each record keeping its own partition;
// where the first record (at the extended partition's start) is not the
// one of partition 5 the chain is left as written.
bool KeepLogicalNumbers(Vantorell::Backup::ISnapshot& target, const StoredDisk& disk,
                        const std::vector<StoredPartition>& planned);
// The engine gives each primary partition it makes the first free entry
// of sector 0, in the order of the disk: a stored table whose entries were
// in another order (entry 1 after entry 2 on the disk, a free entry before
// a used one) came back renumbered, and what names a partition by its
// number (an fstab's /dev/sda2, GRUB's msdos2) found another one. Each
// primary partition's entry goes back to its stored slot, then the
// extended partition's to its stored one where that is free; entries the
// plan does not know take the slots left, in their order.
bool KeepPrimaryNumbers(Vantorell::Backup::ISnapshot& target, const StoredHead& head, const StoredDisk& disk,
                        const std::vector<StoredPartition>& planned);
// A new GPT gets a disk GUID of the engine's making; the plan asks for no
// new disk, and what names the disk by its GUID must still find it: both
// headers get the stored one.
bool KeepDiskGuid(Vantorell::Backup::ISnapshot& target, const StoredHead& head, const StoredDisk& disk);
// A stored GPT whose primary copy is damaged (its header, or its entries
// alone): the engine read its partitions from the backup copy, and the new
// table had GUIDs of its own making. The disk GUID and each partition's
// unique GUID come from that backup copy, as a sound table's come from its
// primary. `primaryWhole`: the stored primary header and its entries pass
// their checks.
bool KeepBackupCopyGuids(Vantorell::Backup::ISnapshot& target, const Plan& layout, bool primaryWhole,
                         const StoredDisk& disk, const std::vector<StoredPartition>& planned);
// Whether the stored disk's primary GPT (the header in `head`, its entries
// read from the stored disk) passes its checks; true where its head was not
// read, as nothing can be judged then. Only a GPT disk's answer counts.
bool PrimaryGptWhole(const Plan& layout, const StoredHead& head, unsigned long long sectorSize);

// A GPT disk whose MBR is hybrid (beside its protective entry, entries
// that mirror GPT partitions, for a BIOS or a system that reads only the
// MBR): the new table's protective MBR gets those entries back, each moved
// with the partition it mirrors, and the protective entry in its slot,
// ending where it ended before a mirror or at the disk's end. A mirror
// whose partition lies past what an MBR entry reaches, or that mirrors no
// partition of the plan, is left out with a warning. False when the target
// refuses the write.
bool KeepHybridMbr(Vantorell::Backup::ISnapshot& target, const StoredHead& head, const StoredDisk& disk,
                   const std::vector<StoredPartition>& plan);

// An extended partition of the stored MBR that holds no logical partition
// (made for logical ones to come): the engine makes an extended partition
// only around logical ones it copies, so the new table would lack it.
struct EmptyExtended {
  bool found = false;
  std::size_t slot = 0;  // its entry in sector 0, from 0
  unsigned char type = 0;
  unsigned long long start = 0, size = 0;
};
EmptyExtended FindEmptyExtended(const StoredHead& head, const StoredDisk& disk, unsigned long long sectorSize);
// Writes `kept` into the target's sector 0, in its stored slot or the first
// free one, with an empty boot record at its start, as fdisk makes one;
// false when the target refuses the write.
bool WriteEmptyExtended(Vantorell::Backup::ISnapshot& target, const EmptyExtended& kept);

// Partitions are known by the number their table gives them, as fdisk,
// sfdisk, parted and the kernel name them: an MBR's primary entries 1-4 and
// its logical partitions from 5 in the order of their chain, a GPT's entry
// numbers. The engine numbers them so (`prop_number`); a disk whose
// partitions it cannot number each once (the volumes of a dynamic disk
// group, which lie in no table) is numbered in the order of the disk.
void NumberAsTheTable(std::vector<StoredPartition>& partitions) {
  std::vector<unsigned int> seen;
  bool own = true;
  for (const StoredPartition& p : partitions) {
    if (p.number == 0 || p.number >= kNoTableNumber ||
        std::find(seen.begin(), seen.end(), p.number) != seen.end()) {
      own = false;
      break;
    }
    seen.push_back(p.number);
  }
  if (own) return;
  for (std::size_t i = 0; i < partitions.size(); ++i) partitions[i].number = static_cast<unsigned int>(i + 1);
}

// The engine's own entry points, as libkestrom.so hands them to a host.
struct Engine {
  Host::DaEngine calls;
  Engine() {
    calls = Host::InstallDaEngine(nullptr);
    Host::InstallDaEngine(&calls);
  }
  unsigned long long Get(da_property p) const { return calls.getProperty(p); }
  // The engine's error after the write; 0 when it took it.
  unsigned long long Set(da_property p, unsigned long long value) const {
    calls.setProperty(p, value);
    return calls.getProperty(prop_error);
  }
};

template <class T>
unsigned long long AsValue(T* pointer) {
  return static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer));
}

// The sectors that hold a disk's partition table: the MBR and the primary
// GPT (its header and an entry array of 16 KiB) at the front, the backup
// GPT at the end.
struct TableArea {
  unsigned long long front = 0, back = 0, count = 0, sector = 0;
  explicit TableArea(Vantorell::Backup::ISnapshot& target)
      : count(target.GetMaxAbsSector() + 1), sector(target.GetSectorSize()) {
    if (sector == 0) return;
    front = std::min(count, 2 + (16384 + sector - 1) / sector);
    back = std::min(count - front, front - 1);
  }
  bool Transfer(Vantorell::Backup::ISnapshot& target, Fdisk::DiskOp op, std::vector<unsigned char>& bytes) const {
    if (sector == 0) return false;
    bytes.resize(static_cast<std::size_t>((front + back) * sector));
    bool ok = target.IoOp(op, 0, bytes.data(), front) == 0;
    if (back != 0) ok = target.IoOp(op, count - back, bytes.data() + front * sector, back) == 0 && ok;
    return ok;
  }
  // Writes `bytes` (the area as Transfer reads it) over the sectors that
  // now hold something else, and only those: a sector the restore never
  // wrote may be a hole of a sparse image on a file system that is full
  // by now, where writing it again could only fail.
  bool PutBack(Vantorell::Backup::ISnapshot& target, const std::vector<unsigned char>& bytes) const {
    std::vector<unsigned char> now;
    if (!Transfer(target, Fdisk::DiskOpRead, now) || now.size() != bytes.size()) return false;
    const std::size_t step = static_cast<std::size_t>(sector);
    bool ok = true;
    for (unsigned long long i = 0; i < front + back; ++i) {
      const std::size_t at = static_cast<std::size_t>(i) * step;
      if (std::memcmp(now.data() + at, bytes.data() + at, step) == 0) continue;
      std::memcpy(now.data() + at, bytes.data() + at, step);
      const unsigned long long s = i < front ? i : count - back + (i - front);
      ok = target.IoOp(Fdisk::DiskOpWrite, s, now.data() + at, 1) == 0 && ok;
    }
    return ok;
  }
};

// The target (an emulated computer over the host's snapshot) and the
// archive computer, open in the engine for one command.
class Session {
 public:
  Session(CBackupInfo& info, Vantorell::Backup::ISnapshot& snapshot, const Plan* plan = nullptr)
      : m_info(info), m_snapshot(snapshot) {
    if (plan != nullptr) {
      m_readStored = plan->readStored;
      m_measureAlone = plan->measureAlone;
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    Close(m_archive);
    Close(m_computer);
  }

  // Opens the target and the archive and lists stored disk `index` (from
  // 0); without `hasIndex` the point must hold one disk.
  unsigned int Open(StoredDisk& disk, bool hasIndex, unsigned int index, std::string& why);
  // The minimum and maximum of every stored partition, each placed alone
  // on the empty target; nothing stays queued.
  unsigned int Measure(StoredDisk& disk, std::string& why);
  // Queues the copies at `plan` (start and size per partition) and commits.
  unsigned int Run(const StoredDisk& disk, const std::vector<StoredPartition>& plan, std::string& why);

  unsigned long long targetSectors = 0;
  unsigned long long sectorSize = 512;
  unsigned long long firstFree = 0;
  // The new GPT's primary entry array (0 off GPT).
  unsigned long long arrayBegin = 0;

 private:
  void Close(unsigned long long& computer) {
    if (computer == 0) return;
    m_engine.Set(prop_computer, computer);
    m_engine.Set(prop_close_computer, 0);
    computer = 0;
  }
  void Drop() {
    m_engine.calls.undo(false, false, 0);
    m_engine.Set(prop_discard_redo, 0);
    m_engine.Set(prop_tmp, 1);
  }
  // Gives the target an empty table of the stored disk's scheme and notes
  // its first free sector in firstFree. A new GPT gets no reserved
  // partition of the engine's own: the target is to hold the stored
  // disk's partitions and nothing else: the stored one, `reserved`, where
  // the plan puts it.
  unsigned long long InitTarget(const StoredDisk& disk, const StoredPartition* reserved = nullptr);
  // Queues the copy of `p` onto the target, at `start`/`size` when not 0.
  unsigned long long QueueCopy(const StoredPartition& p, unsigned long long start, unsigned long long size);
  // Gives the partition being queued the stored type and bootable flag.
  unsigned long long KeepTableEntry(const StoredPartition& p);
  // Queues the stored disk's boot code, signature and boot track onto the
  // target, under the table the copies make.
  unsigned long long QueueBootArea();
  // The target's sectors the gap copy wrote over, as they were.
  struct Gap {
    std::vector<std::pair<unsigned long long, std::vector<unsigned char>>> sectors;
  };
  // The stored gap between the table and the first partition (a boot
  // loader's room), as far as both disks have it; what it replaces goes
  // into `gap`.
  bool CopyGap(const StoredDisk& disk, const std::vector<StoredPartition>& plan, Gap& gap);
  // Writes back those of `gap`'s sectors that now hold something else: a
  // sector the restore never wrote may be a hole of a sparse image on a
  // file system that is full by now, where writing it again could only fail.
  void PutBack(const Gap& gap);
  // The target's extended boot records as the restore found them: those
  // of the chain it had, and the sectors before each logical partition of
  // the plan, where the commit writes the new chain's records.
  Gap BootRecords(const std::vector<unsigned char>& sector0, const std::vector<StoredPartition>& plan);
  // GRUB 2's core image in a partition the plan moved (a GPT's BIOS boot
  // partition): the boot image's kernel sector in sector 0 and the block
  // list of the core's first sector, as grub-bios-setup writes them, are
  // moved with it. Sectors that name no core in it are left alone.
  bool MoveGrubCore(const StoredDisk& disk, const std::vector<StoredPartition>& plan);
  // Whether the target holds the new table: sector 0's signature and, on
  // GPT, both headers.
  bool TableWritten(const StoredDisk& disk);
  // Whether the target's table area differs from `before` (or cannot be
  // read): the commit wrote to it.
  bool TableChanged(const TableArea& table, const std::vector<unsigned char>& before);
  // Whether a table area read from the target holds a table: sector 0's
  // signature.
  bool HoldsTable(const std::vector<unsigned char>& area) const;

  Engine m_engine;
  CBackupInfo& m_info;
  Vantorell::Backup::ISnapshot& m_snapshot;
  std::function<bool(unsigned long long, unsigned long long, void*)> m_readStored;
  std::function<bool(StoredDisk&)> m_measureAlone;
  // The least of stored partition `p` measured off the target (the
  // host's probe); its own size when the probe cannot tell.
  unsigned long long LeastAlone(const StoredPartition& p);
  unsigned long long m_computer = 0;
  unsigned long long m_archive = 0;
  unsigned long long m_target = 0;
  unsigned long long m_source = 0;
};

unsigned int Session::Open(StoredDisk& disk, bool hasIndex, unsigned int index, std::string& why) {
  // The reader the host opened goes to the engine first, which takes it
  // over whether it opens it or not: no way out of the call leaves it
  // behind, a target that cannot be opened or an early cancel included.
  resizer::BackupImageReader* reader = m_info.imageReader;
  m_info.imageReader = nullptr;
  const unsigned long long opened = m_engine.Set(prop_open_archive, AsValue(reader));
  m_archive = m_engine.Get(prop_computer);
  if (m_archive == 0) {
    why = "the archive cannot be opened";
    return opened != 0 ? DaErrorCode2RetCode(opened) : kFailure;
  }
  EmulatedComputerReader* computer = Backup_CreateEmulatedComputer(&m_snapshot);
  if (computer == nullptr) {
    why = "the target cannot be opened as a disk";
    return kFailure;
  }
  if (m_engine.calls.setProperty(prop_open_emulated, AsValue(computer)) == 0) delete computer;
  m_computer = m_engine.Get(prop_computer);
  // The archive stays current when no target computer was made.
  if (m_computer == m_archive) m_computer = 0;
  if (const unsigned long long error = m_engine.Get(prop_error); error != 0 || m_computer == 0) {
    why = "the target cannot be opened as a disk";
    const unsigned int result = DaErrorCode2RetCode(error);
    return result != 0 ? result : kFailure;
  }
  m_engine.Set(prop_cur_disk, 0);
  m_engine.Set(prop_disk_next, 0);
  m_target = m_engine.Get(prop_cur_disk);
  if (m_target == 0) {
    why = "the target holds no disk";
    return kFailure;
  }
  targetSectors = m_engine.Get(prop_disk_size1) + 1;

  m_engine.Set(prop_computer, m_archive);
  m_engine.Set(prop_archive_pit_cur, kNoPit);
  unsigned int count = 0;
  unsigned long long pit = kNoPit;
  for (;;) {
    m_engine.Set(prop_archive_pit_next, 0);
    const unsigned long long p = m_engine.Get(prop_archive_pit_cur);
    if (Host::IsNoPit(p)) break;
    if (++count == m_info.pitNumber) {
      pit = p;
      break;
    }
  }
  if (pit == kNoPit) {
    why = "the archive has no point in time " + std::to_string(m_info.pitNumber);
    return kInvalidArgument;
  }
  m_engine.Set(prop_archive_pit_cur, pit);
  // The target is one disk: of a point that holds several, the one to lay
  // out is named, never the first taken and the others dropped unsaid.
  std::vector<unsigned long long> disks;
  m_engine.Set(prop_cur_disk, 0);
  for (;;) {
    m_engine.Set(prop_disk_next, 0);
    const unsigned long long d = m_engine.Get(prop_cur_disk);
    if (d == 0 || std::find(disks.begin(), disks.end(), d) != disks.end()) break;
    disks.push_back(d);
  }
  if (disks.empty()) {
    why = "the point in time holds no disk";
    return kFailure;
  }
  if (!hasIndex && disks.size() > 1) {
    why = "the point in time holds " + std::to_string(disks.size()) +
          " disks and the target is one: --disk N (from 0) names the one to lay out anew";
    return kInvalidArgument;
  }
  if (index >= disks.size()) {
    why = "the point in time holds " + std::to_string(disks.size()) + " disk(s), not disk " + std::to_string(index);
    return kInvalidArgument;
  }
  m_source = disks[index];
  m_engine.Set(prop_cur_disk, m_source);
  disk.sectors = m_engine.Get(prop_disk_size1) + 1;
  disk.scheme = m_engine.Get(prop_disk_ps_type);
  sectorSize = m_snapshot.GetSectorSize();
  // Every partition of the disk's tree: a GPT's lie below its protective
  // MBR.
  m_engine.Set(prop_cur_disk, m_source);
  m_engine.calls.setProperty(prop_holder, 0);
  for (;;) {
    m_engine.calls.setProperty(prop_next_iter, 0);
    if (m_engine.Get(prop_holder) == 0) break;
    StoredPartition p;
    p.start = m_engine.Get(prop_begin);
    p.size = m_engine.Get(prop_size);
    if (m_engine.Get(prop_is_partition) == 0) continue;
    p.id = m_engine.Get(prop_id);
    p.fs = m_engine.Get(prop_fs);
    // What the archive holds of it: its file system as its processor read
    // it, or its sectors (a file system no processor reads, or one the
    // backup met damage in), whose type detection still names.
    p.sectorCopy = p.fs == 0 || m_engine.Get(prop_fs_error) != 0;
    p.blocks = p.sectorCopy ? 0 : m_engine.Get(prop_blocks);
    p.fat12 = p.fs == 12 && m_engine.Get(prop_fat_type) == 12;
    p.active = m_engine.Get(prop_active) != 0;
    p.mbrType = m_engine.Get(prop_type);
    p.number = static_cast<unsigned int>(std::min<unsigned long long>(m_engine.Get(prop_number), kNoTableNumber));
    if (disk.scheme == kMbrScheme) {
      p.logical = m_engine.Get(prop_primary) == 0;
      p.slot = static_cast<unsigned int>(m_engine.Get(prop_index));
    }
    if (const auto* guid = reinterpret_cast<const unsigned char*>(m_engine.Get(prop_gpt_type));
        guid != nullptr && disk.scheme == kGptScheme) {
      std::memcpy(p.gptType, guid, sizeof p.gptType);
      p.hasGptType = true;
    }
    disk.partitions.push_back(p);
  }
  // The reserved partition is an area of the stored table, no partition
  // the engine lists: it is read from the table itself.
  if (disk.scheme == kGptScheme) {
    m_engine.Set(prop_cur_disk, m_source);
    disk.arrayBegin = m_engine.Get(prop_disk_array_begin);
    if (const unsigned long long size = m_engine.Get(prop_disk_reserved_size); size != 0) {
      StoredPartition p;
      p.reserved = true;
      p.fixed = true;
      p.start = m_engine.Get(prop_disk_reserved_begin);
      p.size = p.minimum = p.maximum = size;
      p.entry = static_cast<unsigned int>(m_engine.Get(prop_disk_reserved_entry));
      p.number = p.entry + 1;
      disk.partitions.push_back(p);
    }
  }
  // Volumes of a dynamic group all start at 0 on their holder: they keep
  // the engine's order.
  std::stable_sort(disk.partitions.begin(), disk.partitions.end(),
            [](const StoredPartition& a, const StoredPartition& b) { return a.start < b.start; });
  NumberAsTheTable(disk.partitions);
  // A stored partition keeps no entry of its own in the engine (its slot
  // reads as "any"): a primary one's entry is its number's. Without it a
  // primary partition after the extended one would be made a logical one
  // on the new table, under a number of its own.
  if (disk.scheme == kMbrScheme)
    for (StoredPartition& p : disk.partitions)
      if (!p.logical && p.slot >= 4 && p.number >= 1 && p.number <= 4) p.slot = p.number - 1;
  // A disk whose table the engine does not read (random data, a file
  // system at an offset) is stored sector by sector: a new layout asked of
  // it is a wrong request, as of a disk without a table.
  if (disk.partitions.empty()) {
    why = "the stored disk holds no partition to lay out anew";
    return kInvalidArgument;
  }
  return 0;
}

unsigned long long Session::InitTarget(const StoredDisk& disk, const StoredPartition* reserved) {
  m_engine.Set(prop_cur_disk, m_target);
  if (reserved != nullptr && disk.scheme == kGptScheme) {
    for (const auto& [property, value] : {std::pair{prop_disk_reserved_begin, reserved->start},
                                          std::pair{prop_disk_reserved_size, reserved->size},
                                          std::pair{prop_disk_reserved_entry, static_cast<unsigned long long>(reserved->entry)}})
      if (const unsigned long long e = m_engine.Set(property, value); e != 0) return e;
  }
  // The new table's array goes where the stored one lay (the engine keeps
  // it at 2 where the target has no room there): what the stored disk kept
  // between the header and its array comes over with the gap.
  if (disk.scheme == kGptScheme && disk.arrayBegin > 2)
    if (const unsigned long long e = m_engine.Set(prop_disk_array_begin, disk.arrayBegin); e != 0) return e;
  const unsigned long long scheme = disk.scheme == kGptScheme ? disk.scheme | kDiskInitWithoutReserved : disk.scheme;
  if (const unsigned long long e = m_engine.Set(prop_disk_init, scheme); e != 0) return e;
  arrayBegin = disk.scheme == kGptScheme ? m_engine.Get(prop_disk_array_begin) : 0;
  // The first sector a partition may take: past the table.
  firstFree = 0;
  m_engine.calls.setProperty(prop_holder, 0);
  for (;;) {
    m_engine.calls.setProperty(prop_next_disk, 0);
    if (m_engine.Get(prop_holder) == 0) break;
    if (m_engine.Get(prop_is_free) != 0) {
      firstFree = m_engine.Get(prop_begin);
      break;
    }
  }
  return 0;
}

unsigned long long Session::QueueCopy(const StoredPartition& p, unsigned long long start, unsigned long long size) {
  m_engine.Set(prop_computer, m_archive);
  m_engine.Set(prop_cur_disk, m_source);
  if (const unsigned long long e = m_engine.Set(prop_id, p.id); e != 0) return e;
  if (const unsigned long long e = m_engine.Set(prop_copy, 0); e != 0) return e;
  if (const unsigned long long e = m_engine.Set(prop_disk, m_target); e != 0) return e;
  // A logical partition stays one, in an extended partition the engine
  // makes around it; a primary one stays primary.
  if (p.logical || p.slot < 4)
    if (const unsigned long long e = m_engine.Set(prop_primary, p.logical ? 0 : 1); e != 0) return e;
  // A sector copy, and a partition kept at a size off the alignment (one
  // that ends at a GPT's last usable sector), keep their size to the
  // sector: the engine would round it to its own alignment, past a
  // neighbour or into the table at the disk's end. A logical partition
  // that starts off the alignment keeps its sector too: the engine would
  // put its boot record on the alignment, and the partition after it.
  const unsigned long long align = std::max<unsigned long long>(1, kAlignBytes / std::max(sectorSize, 1ull));
  if (p.fixed || (size != 0 && size % align != 0) || (p.logical && start % align != 0)) {
    if (const unsigned long long e = m_engine.Set(prop_align_custom, 1); e != 0) return e;
  } else if (start != 0 && start % align == 0) {
    // A place on the MiB stays there: left to itself the engine aligns as
    // the stored disk's partitions were, on a disk of cylinders (a first
    // partition at sector 63) to a cylinder's end, away from the plan.
    if (const unsigned long long e = m_engine.Set(prop_align_mode, kMibAlignMode); e != 0) return e;
  }
  if (size != 0)
    if (const unsigned long long e = m_engine.Set(prop_size, size); e != 0) return e;
  if (start != 0)
    if (const unsigned long long e = m_engine.Set(prop_begin, start); e != 0) return e;
  // A logical partition's area begins with its extended boot record, a
  // track before the partition: the area moves down by it, so that the
  // partition itself lies where the plan puts it.
  if (p.logical && start != 0) {
    const unsigned long long own = m_engine.Get(prop_begin), full = m_engine.Get(prop_full_begin);
    if (own > full && own - full < start) {
      const unsigned long long offset = own - full;
      if (size != 0)
        if (const unsigned long long e = m_engine.Set(prop_size, size + offset); e != 0) return e;
      if (const unsigned long long e = m_engine.Set(prop_begin, start - offset); e != 0) return e;
    }
  }
  return KeepTableEntry(p);
}

unsigned long long Session::KeepTableEntry(const StoredPartition& p) {
  // The engine would choose a type from the file system and a bootable
  // flag of its own: the new table says what the source's said.
  if (p.hasGptType) {
    // The queued write owns the buffer.
    auto* guid = new unsigned char[sizeof p.gptType];
    std::memcpy(guid, p.gptType, sizeof p.gptType);
    if (const unsigned long long e = m_engine.Set(prop_gpt_type, AsValue(guid)); e != 0) return e;
  } else if (p.mbrType != 0) {
    if (const unsigned long long e = m_engine.Set(prop_type, p.mbrType); e != 0) return e;
  }
  if (p.active)
    if (const unsigned long long e = m_engine.Set(prop_active, 1); e != 0) return e;
  return 0;
}

unsigned long long Session::QueueBootArea() {
  // Queued after the copies, so that at the commit it meets the new table
  // in sector 0: the engine's MBR copy keeps the table it finds and brings
  // the stored boot code, disk signature and the boot track before the
  // first partition.
  m_engine.Set(prop_computer, m_computer);
  m_engine.Set(prop_cur_disk, m_target);
  return m_engine.Set(prop_copy_mbr_dangerous, m_source);
}

unsigned int Session::Measure(StoredDisk& disk, std::string& why) {
  for (StoredPartition& p : disk.partitions) {
    // Nothing of it is copied: it keeps its size.
    if (p.reserved) continue;
    // One numbered past a new table's entries cannot be placed on one: it
    // comes back only as it was stored, at its size, and its neighbours
    // are measured still.
    if (disk.scheme == kGptScheme && p.number > kNewGptEntries) {
      p.fixed = true;
      p.minimum = p.maximum = p.size;
      continue;
    }
    m_engine.Set(prop_computer, m_computer);
    m_engine.Set(prop_tmp, 0);
    m_engine.Set(prop_op_mark, 0);
    unsigned long long error = InitTarget(disk);
    if (error == 0) error = QueueCopy(p, 0, 0);
    // A size asked for (the stored one, or the most the room takes when
    // that is less) lets the processor place it, and so tell the least it
    // can take.
    if (error == 0) error = m_engine.Set(prop_size, std::min(p.size, m_engine.Get(prop_maximum)));
    if (error == 0) {
      // The room to grow by, a MiB in the disk's own sectors.
      const unsigned long long align = std::max<unsigned long long>(1, kAlignBytes / std::max(sectorSize, 1ull));
      p.minimum = m_engine.Get(prop_minimum);
      p.maximum = m_engine.Get(prop_maximum);
      // A sector copy can only be restored whole: the engine answers its
      // size (rounded up to its alignment) as both the least and the most.
      // Its least is then its own size, neither more nor a share of less.
      // One that cannot shrink but grows (an XFS) is laid out as any other,
      // from its own size up.
      if (p.minimum != 0 && (p.minimum == p.maximum || (p.minimum >= p.size && p.maximum < p.size + align))) {
        p.fixed = true;
        p.minimum = p.maximum = p.size;
      }
      // A least above its own size is that of the layout a resize would
      // choose (a FAT32 made with fewer clusters than the resize gives
      // one): at its own size it is copied as it stands, wherever it goes,
      // and any other size is that least or more.
      if (p.minimum > p.size) {
        p.resizeLeast = p.minimum;
        p.minimum = p.size;
      }
    }
    Drop();
    if (error != 0) {
      // Placed alone on the empty target, it does not go there at all: one
      // larger than the whole target that the engine cannot shrink to it.
      // The room is what a plan may give it: from the first aligned sector
      // to the last aligned one before a GPT's backup table.
      const unsigned long long align = std::max<unsigned long long>(1, kAlignBytes / std::max(sectorSize, 1ull));
      const unsigned long long from = AlignUp(firstFree, align);
      const unsigned long long tail = disk.scheme == kGptScheme ? kGptTailSectors : 0;
      const unsigned long long to = targetSectors > tail ? AlignDown(targetSectors - tail, align) : 0;
      const unsigned long long room = to > from ? to - from : 0;
      const unsigned long long least = p.fixed ? p.size : LeastAlone(p);
      if (least > room) {
        why = PartitionName(p) + " does not fit: it cannot be shrunk below its " + std::to_string(least) +
              " sectors and the target has " + std::to_string(room) + " from sector " + std::to_string(from) +
              ", " + std::to_string(least - room) + " short";
        return kFailure;
      }
      why = PartitionName(p) + " of " + std::to_string(p.size) + " sectors cannot be placed on the target of " +
            std::to_string(targetSectors) + " sectors";
      return kFailure;
    }
  }
  return 0;
}

unsigned long long Session::LeastAlone(const StoredPartition& p) {
  StoredDisk alone;
  if (!m_measureAlone || !m_measureAlone(alone)) return p.size;
  for (const StoredPartition& q : alone.partitions)
    if (q.start == p.start && q.size == p.size && q.reserved == p.reserved)
      return q.minimum != 0 ? q.minimum : p.size;
  return p.size;
}

unsigned int Session::Run(const StoredDisk& disk, const std::vector<StoredPartition>& plan, std::string& why) {
  m_engine.Set(prop_computer, m_computer);
  m_engine.Set(prop_tmp, 0);
  m_engine.Set(prop_op_mark, 0);
  const StoredPartition* reserved = nullptr;
  unsigned int copies = 0;
  for (const StoredPartition& p : plan) {
    if (p.reserved)
      reserved = &p;
    else
      ++copies;
  }
  // A plan that is the stored layout on a target of the stored size is the
  // stored disk, copied as a restore without a plan copies it: a partition
  // copied on its own is cut to what its file system spans, and one with
  // room past its file system (a FAT made smaller than its partition)
  // would come back smaller than it was.
  bool asStored = targetSectors == disk.sectors && plan.size() == disk.partitions.size();
  for (std::size_t i = 0; asStored && i < plan.size(); ++i)
    asStored = plan[i].start == disk.partitions[i].start && plan[i].size == disk.partitions[i].size;
  if (asStored) {
    m_engine.Set(prop_computer, m_computer);
    m_engine.Set(prop_cur_disk, m_target);
    m_engine.Set(prop_copy_disk_dangerous, m_source);
    if (m_engine.Get(prop_error) != 0) {
      why = "the stored disk cannot be copied onto the target as it was";
      Drop();
      return kFailure;
    }
  }
  unsigned long long error = asStored ? 0 : InitTarget(disk, reserved);
  if (error != 0 && reserved != nullptr)
    why = PartitionName(*reserved) + " cannot be placed at sector " + std::to_string(reserved->start) + " with " +
          std::to_string(reserved->size) + " sectors: it lies outside the new table's usable sectors";
  for (std::size_t i = 0; !asStored && error == 0 && i < plan.size(); ++i) {
    const StoredPartition& p = plan[i];
    if (p.reserved) continue;
    // A partition the plan leaves where and as large as it was is asked
    // for without a size: the engine copies what the archive holds of it
    // as it stands, never laid out anew by its processor. (One whose size
    // is off the alignment, to a GPT's last usable sector, is asked for
    // to the sector: the engine would round a size of its own choosing.)
    // So is one at its own size that a resize would lay out larger (see
    // resizeLeast), wherever the plan moves it.
    // The alignment is the MiB in the disk's own sectors: on 4096-byte ones
    // a size of whole MiB is one of 256 sectors, and one asked for to the
    // sector would be laid out anew by its processor.
    const StoredPartition& stored = disk.partitions[i];
    const unsigned long long align = std::max<unsigned long long>(1, kAlignBytes / std::max(sectorSize, 1ull));
    const bool untouched =
        (stored.start == p.start || p.resizeLeast != 0) && stored.size == p.size && p.size % align == 0;
    error = QueueCopy(p, p.start, untouched ? 0 : p.size);
    if (error != 0) {
      why = PartitionName(p) + " cannot be placed at sector " + std::to_string(p.start) + " with " +
            std::to_string(p.size) + " sectors: " +
            (disk.scheme == kMbrScheme && p.start + p.size - 1 > kMbrLastSector
                 ? std::string("it would end past sector ") + std::to_string(kMbrLastSector) + ", " + kMbrLimit
                 : std::string("the target's table takes no partition there"));
      break;
    }
    // The place the engine took must be the one asked for: a size cut back
    // without a word would be a restore that did not do what it said.
    // Of a logical partition, its own place after its boot record.
    const unsigned long long begin = m_engine.Get(p.logical ? prop_begin : prop_full_begin);
    unsigned long long size = m_engine.Get(p.logical ? prop_size : prop_full_size);
    // Copied as it stands, a partition whose file system ends before it
    // does would shrink to the file system: it keeps its size, its file
    // system laid out to it.
    if (untouched && !p.fixed && size < p.size && m_engine.Set(prop_size, p.size) == 0)
      size = m_engine.Get(p.logical ? prop_size : prop_full_size);
    // Of a sector copy the engine keeps what the file system it finds in
    // it spans: a swap ends on its last whole 4 KiB page.
    const bool copyEnd = p.fixed && size <= p.size && size >= p.size / kPageSectors * kPageSectors;
    if (begin != p.start || (size != p.size && !copyEnd)) {
      why = PartitionName(p) + " would be restored at sector " + std::to_string(begin) +
            " with " + std::to_string(size) + " sectors, not at " + std::to_string(p.start) + " with " +
            std::to_string(p.size) + " as asked";
      error = 1;
    }
  }
  if (error == 0 && !asStored) error = QueueBootArea();
  if (error != 0) {
    if (why.empty()) why = "the stored boot code cannot be brought under the new table";
    Drop();
    return kFailure;
  }
  m_engine.Set(prop_tmp, 1);
  // A cancel that came while the plan was made ends the call before it
  // writes.
  if (m_engine.Get(prop_cancel_flag) != 0) {
    Drop();
    return Host::kResultCancelled;
  }
  // Each partition copied is one step of the host's progress.
  m_info.progressIterations = copies;
  SetBackup_CallBack(&m_info);
  // The stored gap before the first partition (a boot loader's room) goes
  // onto the target before the commit, so that the boot repair at its end
  // finds the loader whole and nothing written after the repair undoes
  // what it did. The commit's table and boot code go around it; what the
  // target held there is kept to be put back should the commit fail.
  // The target's table as the restore found it, before the gap (which
  // lies partly in the same sectors) or the commit wrote to it: what a
  // restore that fails once it wrote puts back.
  const TableArea table(m_snapshot);
  std::vector<unsigned char> found;
  const bool foundRead = table.Transfer(m_snapshot, Fdisk::DiskOpRead, found);
  const Gap records = foundRead ? BootRecords(found, plan) : Gap();
  Gap gap;
  if (!CopyGap(disk, plan, gap)) {
    PutBack(gap);
    Drop();
    why = "the stored sectors before the first partition cannot be brought over";
    return kFailure;
  }
  // The target's table as it is before the commit (after the gap, which
  // lies partly in the same sectors), to tell afterwards whether a failed
  // commit wrote to it.
  std::vector<unsigned char> before;
  const bool tableRead = table.Transfer(m_snapshot, Fdisk::DiskOpRead, before);
  unsigned int result = ::Commit(&m_snapshot)();
  // An incomplete boot repair has every partition, the table, the boot code
  // and the gap on the target: it is 66 only when they are all there.
  if ((result == 0 || result == Host::kResultBootRepairIncomplete) && !TableWritten(disk)) {
    why = "the new partition table did not reach the target";
    result = kFailure;
  }
  if ((result == 0 || result == Host::kResultBootRepairIncomplete) && !MoveGrubCore(disk, plan)) {
    why = "GRUB's boot sector or core image cannot be rewritten for the core's new place";
    result = kFailure;
  }
  if (result != 0 && result != Host::kResultBootRepairIncomplete) {
    Drop();
    if (result != Host::kResultCancelled && why.empty()) why = "the restore failed";
    // A table the commit began to write would describe partitions over a
    // mix of old and restored sectors that the archive does not hold: a
    // failed restore gives the target back the table it had (or none, if
    // it had none) and the gap; one the user cancelled leaves no table. A
    // commit that wrote no table wrote nothing.
    PutBack(gap);
    const bool cancelled = result == Host::kResultCancelled;
    if (tableRead && TableChanged(table, before)) {
      const bool hadTable = foundRead && HoldsTable(found);
      const bool putBack = !cancelled && foundRead && table.PutBack(m_snapshot, found);
      // The chain of extended boot records is the table's too: the old
      // one read again, the new one's records gone from where the commit
      // wrote them.
      if (putBack) PutBack(records);
      if (!putBack) {
        const std::vector<unsigned char> zeros(before.size(), 0);
        // A target that refuses this write as well has failed already,
        // under the result the caller reports.
        (void)table.PutBack(m_snapshot, zeros);
      }
      if (!cancelled)
        why += putBack ? (hadTable ? "; the target's partition table was put back as it was"
                                   : "; the target had no partition table and has none")
                       : "; the target's partition table was cleared";
    } else if (!cancelled) {
      // A commit that failed before it reached sector 0 may have written
      // records of the new chain over those of the old one it still names.
      PutBack(records);
    }
  }
  return result;
}

bool Session::CopyGap(const StoredDisk& disk, const std::vector<StoredPartition>& plan, Gap& gap) {
  if (!m_readStored || plan.empty()) return true;
  // The gap starts past the table: sector 1 on MBR, the first usable sector
  // on GPT (the engine's first free sector of the new table).
  // A GPT whose array lies further in has a gap before the array too,
  // between it and the header.
  const bool before = disk.scheme == kGptScheme && arrayBegin > 2 && arrayBegin < firstFree;
  const unsigned long long from = disk.scheme == kGptScheme ? (before ? 2 : firstFree) : 1;
  if (disk.scheme != kMbrScheme && disk.scheme != kGptScheme) return true;
  const unsigned long long limit = std::min(disk.partitions.front().start, plan.front().start);
  const std::size_t bytes = static_cast<std::size_t>(sectorSize);
  std::vector<unsigned char> sector(bytes);
  for (unsigned long long s = from; s < limit; ++s) {
    if (before && s == arrayBegin) s = firstFree;
    if (s >= limit) break;
    // A sector the archive does not hold is none of the gap's data.
    if (!m_readStored(s, 1, sector.data())) continue;
    std::vector<unsigned char> old(bytes);
    if (m_snapshot.IoOp(Fdisk::DiskOpRead, s, old.data(), 1) != 0) return false;
    gap.sectors.emplace_back(s, std::move(old));
    if (m_snapshot.IoOp(Fdisk::DiskOpWrite, s, sector.data(), 1) != 0) return false;
  }
  return true;
}

void Session::PutBack(const Gap& gap) {
  std::vector<unsigned char> now(static_cast<std::size_t>(sectorSize));
  for (const auto& [s, bytes] : gap.sectors) {
    if (m_snapshot.IoOp(Fdisk::DiskOpRead, s, now.data(), 1) == 0 && now == bytes) continue;
    std::vector<unsigned char> copy = bytes;
    (void)m_snapshot.IoOp(Fdisk::DiskOpWrite, s, copy.data(), 1);
  }
}

namespace grub {

// GRUB 2's boot.img in sector 0: a jump EB 63 90, "GRUB " in its code, and
// the first sector of the core image as a 64-bit LBA at 0x5C.
constexpr std::size_t kSector = 512;
constexpr std::size_t kKernelSector = 0x5C;
constexpr std::size_t kCodeBegin = 0x65, kCodeEnd = 0x1BE;
// The core's first sector (diskboot.img) ends in its block list: entries
// of 12 bytes (start 8, length 2, segment 2) from 0x1F4 down to 0x008, the
// last one of length 0.
constexpr std::size_t kFirstBlock = 0x1F4, kLowestBlock = 0x008, kBlockSize = 12;
static_assert(kFirstBlock + kBlockSize == kSector);
static_assert((kFirstBlock - kLowestBlock) % kBlockSize == 0);

// Its fields are little-endian; the host tool sees only the library's
// exported headers, so it reads them itself.
constexpr unsigned long long LoadLE(const unsigned char* p, unsigned int bytes) {
  unsigned long long v = 0;
  for (unsigned int i = bytes; i-- > 0;) v = v << 8 | p[i];
  return v;
}
constexpr void StoreLE64(unsigned char* p, unsigned long long v) {
  for (unsigned int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
constexpr unsigned char kProbe[2] = {0x34, 0x12};
static_assert(LoadLE(kProbe, 2) == 0x1234);

bool IsBootImage(const unsigned char* sector) {
  if (LoadLE(sector + 510, 2) != 0xAA55) return false;
  if (sector[0] != 0xEB || sector[1] != 0x63 || sector[2] != 0x90) return false;
  const unsigned char* code = sector + kCodeBegin;
  const std::size_t length = kCodeEnd - kCodeBegin;
  static constexpr char kText[] = "GRUB ";
  return std::search(code, code + length, kText, kText + 5) != code + length;
}

}  // namespace grub

bool Session::MoveGrubCore(const StoredDisk& disk, const std::vector<StoredPartition>& plan) {
  // GRUB counts its sectors in 512 bytes whatever the disk's are: on a disk
  // of 4096-byte sectors grub-install names the core eight times the
  // partition's start, and its first 512 bytes share a sector with the
  // core's next seven.
  if (sectorSize < grub::kSector || sectorSize % grub::kSector != 0 || plan.size() != disk.partitions.size())
    return true;
  const unsigned long long scale = sectorSize / grub::kSector;
  std::vector<unsigned char> boot(static_cast<std::size_t>(sectorSize)), first(static_cast<std::size_t>(sectorSize));
  bool read = false;
  // One partition holds the core's first sector, and it alone moves the
  // pointers: once moved, they may name a place that another moved
  // partition held before, which must not move them again.
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const StoredPartition& was = disk.partitions[i];
    const StoredPartition& now = plan[i];
    if (was.start == now.start || was.reserved || !now.fixed) continue;
    if (!read) {
      if (m_snapshot.IoOp(Fdisk::DiskOpRead, 0, boot.data(), 1) != 0) return false;
      read = true;
    }
    if (!grub::IsBootImage(boot.data())) return true;
    // The partition's place and sizes in GRUB's sectors.
    const unsigned long long wasStart = was.start * scale, wasSize = was.size * scale;
    const unsigned long long nowStart = now.start * scale, nowSize = now.size * scale;
    const unsigned long long kernel = grub::LoadLE(boot.data() + grub::kKernelSector, 8);
    if (kernel < wasStart || kernel - wasStart >= wasSize || kernel - wasStart >= nowSize) continue;
    const unsigned long long moved = nowStart + (kernel - wasStart);
    if (m_snapshot.IoOp(Fdisk::DiskOpRead, moved / scale, first.data(), 1) != 0) return false;
    unsigned char* core = first.data() + (moved % scale) * grub::kSector;
    // Every run of the list inside the partition moves with it; one that
    // starts outside it (a core spread over other sectors) stays.
    for (std::size_t k = 0; k <= (grub::kFirstBlock - grub::kLowestBlock) / grub::kBlockSize; ++k) {
      unsigned char* entry = core + grub::kFirstBlock - k * grub::kBlockSize;
      const unsigned long long start = grub::LoadLE(entry, 8);
      const auto length = static_cast<unsigned int>(grub::LoadLE(entry + 8, 2));
      if (length == 0) break;
      if (start >= wasStart && start - wasStart < wasSize && start - wasStart + length <= nowSize)
        grub::StoreLE64(entry, nowStart + (start - wasStart));
    }
    grub::StoreLE64(boot.data() + grub::kKernelSector, moved);
    if (m_snapshot.IoOp(Fdisk::DiskOpWrite, moved / scale, first.data(), 1) != 0) return false;
    return m_snapshot.IoOp(Fdisk::DiskOpWrite, 0, boot.data(), 1) == 0;
  }
  return true;
}

namespace mbr {

// The partition table of sector 0: four entries of 16 bytes from 0x1BE,
// the type byte at 4 in each.
constexpr std::size_t kTable = 0x1BE, kEntrySize = 16, kTypeAt = 4, kEntries = 4;
static_assert(kTable + kEntries * kEntrySize + 2 == 512);

// An entry's first sector and its count of sectors, little-endian at 8
// and 12; in an extended boot record both count from a base of its own.
constexpr std::size_t kStartAt = 8, kSizeAt = 12;
// Far more logical partitions than a partitioner makes: a chain longer than
// this (or one that loops) is left as the engine wrote it.
constexpr std::size_t kMostLogical = 128;

bool IsExtended(unsigned char type) { return type == 0x05 || type == 0x0F || type == 0x85; }

unsigned long long Start(const unsigned char* sector, std::size_t entry) {
  return grub::LoadLE(sector + kTable + entry * kEntrySize + kStartAt, 4);
}
unsigned long long Size(const unsigned char* sector, std::size_t entry) {
  return grub::LoadLE(sector + kTable + entry * kEntrySize + kSizeAt, 4);
}
void Store32(unsigned char* p, unsigned long long v) {
  for (unsigned int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void SetStart(unsigned char* sector, std::size_t entry, unsigned long long v) {
  Store32(sector + kTable + entry * kEntrySize + kStartAt, v);
}
void SetSize(unsigned char* sector, std::size_t entry, unsigned long long v) {
  Store32(sector + kTable + entry * kEntrySize + kSizeAt, v);
}

// The one extended entry of the table in `sector`, or kEntries when it has
// none or more than one (a table no partitioner makes: left alone).
std::size_t ExtendedEntry(const unsigned char* sector) {
  std::size_t found = kEntries;
  for (std::size_t i = 0; i < kEntries; ++i) {
    if (!IsExtended(sector[kTable + i * kEntrySize + kTypeAt])) continue;
    if (found != kEntries) return kEntries;
    found = i;
  }
  return found;
}

}  // namespace mbr

Session::Gap Session::BootRecords(const std::vector<unsigned char>& sector0, const std::vector<StoredPartition>& plan) {
  Gap records;
  const std::size_t bytes = static_cast<std::size_t>(sectorSize);
  if (bytes < 512 || sector0.size() < bytes || sector0[510] != 0x55 || sector0[511] != 0xAA) return records;
  std::vector<unsigned long long> sectors;
  // The chain the target has: each record's second entry links the next,
  // from the extended partition's start; one that leaves the extended
  // partition, loops or runs past what a partitioner makes ends it.
  if (const std::size_t e = mbr::ExtendedEntry(sector0.data()); e != mbr::kEntries) {
    const unsigned long long start = mbr::Start(sector0.data(), e), size = mbr::Size(sector0.data(), e);
    std::vector<unsigned char> record(bytes);
    for (unsigned long long at = start; start != 0 && at - start < size && sectors.size() < mbr::kMostLogical;) {
      if (std::find(sectors.begin(), sectors.end(), at) != sectors.end()) break;
      if (m_snapshot.IoOp(Fdisk::DiskOpRead, at, record.data(), 1) != 0) break;
      sectors.push_back(at);
      if (record[510] != 0x55 || record[511] != 0xAA) break;
      const unsigned long long next = mbr::Start(record.data(), 1);
      if (!mbr::IsExtended(record[mbr::kTable + mbr::kEntrySize + mbr::kTypeAt]) || next == 0) break;
      at = start + next;
    }
  }
  // The new chain's records lie in the aligned unit before each logical
  // partition (past the partition before it).
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const StoredPartition& p = plan[i];
    if (!p.logical) continue;
    unsigned long long from = p.start > kAlignSectors ? p.start - kAlignSectors : 1;
    for (const StoredPartition& q : plan)
      if (q.start < p.start && q.start + q.size > from) from = std::min(p.start, q.start + q.size);
    for (unsigned long long s = from; s < p.start; ++s)
      if (std::find(sectors.begin(), sectors.end(), s) == sectors.end()) sectors.push_back(s);
  }
  for (const unsigned long long s : sectors) {
    std::vector<unsigned char> old(bytes);
    if (s >= targetSectors || m_snapshot.IoOp(Fdisk::DiskOpRead, s, old.data(), 1) != 0) continue;
    records.sectors.emplace_back(s, std::move(old));
  }
  return records;
}

bool KeepExtendedType(Vantorell::Backup::ISnapshot& target, const StoredHead& head, const StoredDisk& disk) {
  const unsigned long long sectorSize = target.GetSectorSize();
  if (disk.scheme != kMbrScheme || sectorSize < 512 || head.size() < sectorSize) return true;
  if (std::none_of(disk.partitions.begin(), disk.partitions.end(), [](const StoredPartition& p) { return p.logical; }))
    return true;
  const std::size_t bytes = static_cast<std::size_t>(sectorSize);
  const std::vector<unsigned char> stored(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(bytes));
  std::vector<unsigned char> sector0(bytes);
  if (stored[510] != 0x55 || stored[511] != 0xAA) return true;
  const std::size_t from = mbr::ExtendedEntry(stored.data());
  if (from == mbr::kEntries) return true;
  if (target.IoOp(Fdisk::DiskOpRead, 0, sector0.data(), 1) != 0) return false;
  const std::size_t to = mbr::ExtendedEntry(sector0.data());
  if (to == mbr::kEntries) return true;
  const unsigned char type = stored[mbr::kTable + from * mbr::kEntrySize + mbr::kTypeAt];
  unsigned char& now = sector0[mbr::kTable + to * mbr::kEntrySize + mbr::kTypeAt];
  if (now == type) return true;
  now = type;
  return target.IoOp(Fdisk::DiskOpWrite, 0, sector0.data(), 1) == 0;
}

bool KeepExtendedStart(Vantorell::Backup::ISnapshot& target, const StoredHead& head, const StoredDisk& disk) {
  const unsigned long long sectorSize = target.GetSectorSize();
  if (disk.scheme != kMbrScheme || sectorSize < 512 || head.size() < sectorSize) return true;
  // Where the stored disk's first logical partition began after its
  // extended partition's start.
  unsigned long long firstLogical = 0;
  for (const StoredPartition& p : disk.partitions)
    if (p.logical && (firstLogical == 0 || p.start < firstLogical)) firstLogical = p.start;
  if (firstLogical == 0 || head[510] != 0x55 || head[511] != 0xAA) return true;
  const std::size_t from = mbr::ExtendedEntry(head.data());
  if (from == mbr::kEntries) return true;
  const unsigned long long storedStart = mbr::Start(head.data(), from);
  if (storedStart == 0 || storedStart >= firstLogical) return true;
  const unsigned long long offset = firstLogical - storedStart;

  const std::size_t bytes = static_cast<std::size_t>(sectorSize);
  std::vector<unsigned char> sector0(bytes);
  if (target.IoOp(Fdisk::DiskOpRead, 0, sector0.data(), 1) != 0) return false;
  const std::size_t to = mbr::ExtendedEntry(sector0.data());
  if (to == mbr::kEntries) return true;
  const unsigned long long start = mbr::Start(sector0.data(), to), size = mbr::Size(sector0.data(), to);
  // The chain as the engine wrote it: each boot record's first entry is its
  // logical partition (from the record), its second the next record (from
  // the extended partition's start).
  std::vector<std::pair<unsigned long long, std::vector<unsigned char>>> chain;
  for (unsigned long long at = start;;) {
    if (chain.size() >= mbr::kMostLogical || at < start || at - start >= size) return true;
    std::vector<unsigned char> record(bytes);
    if (target.IoOp(Fdisk::DiskOpRead, at, record.data(), 1) != 0) return false;
    if (record[510] != 0x55 || record[511] != 0xAA) return true;
    const unsigned long long next = mbr::Start(record.data(), 1);
    const bool more = mbr::IsExtended(record[mbr::kTable + mbr::kEntrySize + mbr::kTypeAt]) && next != 0;
    chain.emplace_back(at, std::move(record));
    if (!more) break;
    at = start + next;
  }
  const unsigned long long logical = start + mbr::Start(chain.front().second.data(), 0);
  if (logical < offset || logical - offset >= start) return true;
  const unsigned long long wanted = logical - offset;
  // Nothing of the table or of a primary partition lies in what the
  // extended partition takes in.
  if (wanted == 0) return true;
  for (std::size_t i = 0; i < mbr::kEntries; ++i) {
    if (i == to || sector0[mbr::kTable + i * mbr::kEntrySize + mbr::kTypeAt] == 0) continue;
    const unsigned long long s = mbr::Start(sector0.data(), i), n = mbr::Size(sector0.data(), i);
    if (s < start && s + n > wanted) return true;
  }
  const unsigned long long shift = start - wanted;
  if (size + shift > 0xFFFFFFFFull) return true;
  // The links grow by the shift; the records after the first stay where
  // they are, the first goes to the new start and its logical partition is
  // that much further from it.
  for (std::size_t k = chain.size(); k-- > 0;) {
    std::vector<unsigned char>& record = chain[k].second;
    if (k + 1 < chain.size()) mbr::SetStart(record.data(), 1, mbr::Start(record.data(), 1) + shift);
    if (k == 0) mbr::SetStart(record.data(), 0, mbr::Start(record.data(), 0) + shift);
    if (target.IoOp(Fdisk::DiskOpWrite, k == 0 ? wanted : chain[k].first, record.data(), 1) != 0) return false;
  }
  mbr::SetStart(sector0.data(), to, wanted);
  mbr::SetSize(sector0.data(), to, size + shift);
  if (target.IoOp(Fdisk::DiskOpWrite, 0, sector0.data(), 1) != 0) return false;
  // The first record's old place is no record any more.
  std::vector<unsigned char> zeros(bytes, 0);
  return target.IoOp(Fdisk::DiskOpWrite, start, zeros.data(), 1) == 0;
}

// Sector 0 of `target` as the new layout wrote it, for the steps that give
// an MBR disk's partitions back their numbers: false where it cannot be
// read; `sector0` left empty where there is nothing to renumber (not an
// MBR disk, or no table written).
bool ReadWrittenMbr(Vantorell::Backup::ISnapshot& target, const StoredDisk& disk, std::vector<unsigned char>& sector0) {
  sector0.clear();
  const unsigned long long sectorSize = target.GetSectorSize();
  if (disk.scheme != kMbrScheme || sectorSize < 512) return true;
  std::vector<unsigned char> read(static_cast<std::size_t>(sectorSize));
  if (target.IoOp(Fdisk::DiskOpRead, 0, read.data(), 1) != 0) return false;
  if (read[510] == 0x55 && read[511] == 0xAA) sector0.swap(read);
  return true;
}

bool KeepLogicalNumbers(Vantorell::Backup::ISnapshot& target, const StoredDisk& disk,
                        const std::vector<StoredPartition>& planned) {
  std::vector<unsigned char> sector0;
  if (!ReadWrittenMbr(target, disk, sector0)) return false;
  if (sector0.empty()) return true;
  const std::size_t bytes = sector0.size();
  const std::size_t e = mbr::ExtendedEntry(sector0.data());
  if (e == mbr::kEntries) return true;
  const unsigned long long start = mbr::Start(sector0.data(), e), size = mbr::Size(sector0.data(), e);
  struct Record {
    unsigned long long at = 0;
    std::vector<unsigned char> bytes;
    unsigned int number = 0;
  };
  std::vector<Record> chain;
  for (unsigned long long at = start; start != 0;) {
    if (chain.size() >= mbr::kMostLogical || at < start || at - start >= size) return true;
    for (const Record& r : chain)
      if (r.at == at) return true;
    Record record;
    record.at = at;
    record.bytes.resize(bytes);
    if (target.IoOp(Fdisk::DiskOpRead, at, record.bytes.data(), 1) != 0) return false;
    if (record.bytes[510] != 0x55 || record.bytes[511] != 0xAA) return true;
    // The stored number of the partition the plan put where this record's
    // partition lies.
    const unsigned long long logical = at + mbr::Start(record.bytes.data(), 0);
    for (const StoredPartition& p : planned)
      if (p.logical && p.start == logical) record.number = p.number;
    if (record.number == 0) return true;
    const unsigned long long next = mbr::Start(record.bytes.data(), 1);
    const bool more = mbr::IsExtended(record.bytes[mbr::kTable + mbr::kEntrySize + mbr::kTypeAt]) && next != 0;
    chain.push_back(std::move(record));
    if (!more) break;
    at = start + next;
  }
  if (chain.size() < 2) return true;
  std::vector<std::size_t> order(chain.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return chain[a].number < chain[b].number; });
  // The record at the extended partition's start leads to the partition
  // first on the disk, and no record lies before that partition for the
  // stored partition 5 to take over: the new numbers are said instead.
  if (order.front() != 0) {
    std::string moved;
    for (std::size_t k = 0; k < chain.size(); ++k)
      if (chain[k].number != k + 5)
        moved += std::string(moved.empty() ? "" : ", ") + std::to_string(chain[k].number) + " is " + std::to_string(k + 5);
    std::fprintf(stderr,
                 "kestrom-host: warning: the logical partitions are numbered in the order of the disk (partition %s "
                 "now): the stored chain did not begin with the first of them on the disk\n",
                 moved.c_str());
    return true;
  }
  bool sorted = true;
  for (std::size_t i = 0; i < order.size(); ++i) sorted = sorted && order[i] == i;
  if (sorted) return true;
  // The link to each record, as the record before it holds it: it says
  // where that record is and what it spans, whichever record holds it.
  const std::size_t link = mbr::kTable + mbr::kEntrySize;
  std::vector<std::vector<unsigned char>> linkTo(chain.size());
  for (std::size_t k = 1; k < chain.size(); ++k)
    linkTo[k].assign(chain[k - 1].bytes.begin() + static_cast<std::ptrdiff_t>(link),
                     chain[k - 1].bytes.begin() + static_cast<std::ptrdiff_t>(link + mbr::kEntrySize));
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::vector<unsigned char>& record = chain[order[i]].bytes;
    if (i + 1 < order.size())
      std::copy(linkTo[order[i + 1]].begin(), linkTo[order[i + 1]].end(), record.begin() + static_cast<std::ptrdiff_t>(link));
    else
      std::fill_n(record.begin() + static_cast<std::ptrdiff_t>(link), mbr::kEntrySize, 0);
  }
  for (Record& r : chain)
    if (target.IoOp(Fdisk::DiskOpWrite, r.at, r.bytes.data(), 1) != 0) return false;
  return true;
}

bool KeepPrimaryNumbers(Vantorell::Backup::ISnapshot& target, const StoredHead& head, const StoredDisk& disk,
                        const std::vector<StoredPartition>& planned) {
  std::vector<unsigned char> sector0;
  if (!ReadWrittenMbr(target, disk, sector0)) return false;
  if (sector0.empty()) return true;
  const auto typeOf = [&](std::size_t i) { return sector0[mbr::kTable + i * mbr::kEntrySize + mbr::kTypeAt]; };
  const bool headRead = head.size() >= 512 && head[510] == 0x55 && head[511] == 0xAA;
  const std::size_t storedExtended = headRead ? mbr::ExtendedEntry(head.data()) : mbr::kEntries;
  // The slot each entry of the new table had in the stored one, by pass:
  // the primary partitions' first, the extended partition's second.
  std::size_t want[mbr::kEntries];
  unsigned int pass[mbr::kEntries] = {};
  for (std::size_t i = 0; i < mbr::kEntries; ++i) {
    want[i] = mbr::kEntries;
    if (typeOf(i) == 0) continue;
    if (mbr::IsExtended(typeOf(i))) {
      want[i] = storedExtended;
      pass[i] = 2;
      continue;
    }
    const unsigned long long start = mbr::Start(sector0.data(), i);
    for (const StoredPartition& p : planned)
      if (!p.logical && p.slot < mbr::kEntries && p.start == start) {
        want[i] = p.slot;
        pass[i] = 1;
      }
  }
  std::vector<unsigned char> table(mbr::kEntries * mbr::kEntrySize, 0);
  bool used[mbr::kEntries] = {}, placed[mbr::kEntries] = {};
  const auto put = [&](std::size_t from, std::size_t to) {
    std::memcpy(table.data() + to * mbr::kEntrySize, sector0.data() + mbr::kTable + from * mbr::kEntrySize,
                mbr::kEntrySize);
    used[to] = placed[from] = true;
  };
  for (const unsigned int round : {1u, 2u})
    for (std::size_t i = 0; i < mbr::kEntries; ++i)
      if (pass[i] == round && want[i] < mbr::kEntries && !used[want[i]]) put(i, want[i]);
  for (std::size_t i = 0; i < mbr::kEntries; ++i) {
    if (typeOf(i) == 0 || placed[i]) continue;
    std::size_t to = 0;
    while (used[to]) ++to;  // never past the last: no more entries than slots
    put(i, to);
  }
  if (std::memcmp(sector0.data() + mbr::kTable, table.data(), table.size()) == 0) return true;
  std::memcpy(sector0.data() + mbr::kTable, table.data(), table.size());
  return target.IoOp(Fdisk::DiskOpWrite, 0, sector0.data(), 1) == 0;
}

EmptyExtended FindEmptyExtended(const StoredHead& head, const StoredDisk& disk, unsigned long long sectorSize) {
  EmptyExtended found;
  if (disk.scheme != kMbrScheme || sectorSize < 512 || head.size() < sectorSize) return found;
  if (head[510] != 0x55 || head[511] != 0xAA) return found;
  if (std::any_of(disk.partitions.begin(), disk.partitions.end(), [](const StoredPartition& p) { return p.logical; }))
    return found;
  const std::size_t e = mbr::ExtendedEntry(head.data());
  if (e == mbr::kEntries) return found;
  found.start = mbr::Start(head.data(), e);
  found.size = mbr::Size(head.data(), e);
  if (found.start == 0 || found.size == 0) return found;
  found.found = true;
  found.slot = e;
  found.type = head[mbr::kTable + e * mbr::kEntrySize + mbr::kTypeAt];
  return found;
}

namespace mbr {

// The cylinder-head-sector address of `lba` as partitioners write it (255
// heads, 63 sectors a track), or the one that says "past what CHS reaches".
void StoreChs(unsigned char* at, unsigned long long lba) {
  constexpr unsigned long long kHeads = 255, kSectors = 63;
  const unsigned long long cylinder = lba / (kHeads * kSectors);
  if (cylinder > 1023) {
    at[0] = 0xFE;
    at[1] = 0xFF;
    at[2] = 0xFF;
    return;
  }
  const unsigned long long head = lba / kSectors % kHeads, sector = lba % kSectors + 1;
  at[0] = static_cast<unsigned char>(head);
  at[1] = static_cast<unsigned char>(sector | ((cylinder >> 2) & 0xC0));
  at[2] = static_cast<unsigned char>(cylinder & 0xFF);
}

}  // namespace mbr

bool KeepHybridMbr(Vantorell::Backup::ISnapshot& target, const StoredHead& head, const StoredDisk& disk,
                   const std::vector<StoredPartition>& plan) {
  constexpr unsigned char kProtective = 0xEE;
  constexpr unsigned long long kMost = 0xFFFFFFFFull;
  const unsigned long long sectorSize = target.GetSectorSize();
  if (disk.scheme != kGptScheme || sectorSize < 512 || head.size() < sectorSize || plan.size() != disk.partitions.size())
    return true;
  if (head[510] != 0x55 || head[511] != 0xAA) return true;
  const auto typeAt = [](const unsigned char* sector, std::size_t i) {
    return sector[mbr::kTable + i * mbr::kEntrySize + mbr::kTypeAt];
  };
  std::size_t protective = mbr::kEntries;
  bool mirrors = false;
  for (std::size_t i = 0; i < mbr::kEntries; ++i) {
    if (typeAt(head.data(), i) == kProtective)
      protective = protective == mbr::kEntries ? i : mbr::kEntries + 1;
    else if (typeAt(head.data(), i) != 0)
      mirrors = true;
  }
  if (protective >= mbr::kEntries || !mirrors) return true;
  const std::size_t bytes = static_cast<std::size_t>(sectorSize);
  std::vector<unsigned char> sector0(bytes);
  if (target.IoOp(Fdisk::DiskOpRead, 0, sector0.data(), 1) != 0) return false;
  if (sector0[510] != 0x55 || sector0[511] != 0xAA) return false;
  const unsigned long long targetLast = std::min(target.GetMaxAbsSector(), kMost);
  // The stored partition an entry mirrors, by its start and size.
  const auto mirrored = [&](unsigned long long start, unsigned long long size) {
    for (std::size_t k = 0; k < disk.partitions.size(); ++k)
      if (!disk.partitions[k].reserved && disk.partitions[k].start == start && disk.partitions[k].size == size)
        return k;
    return disk.partitions.size();
  };
  std::vector<unsigned char> table(mbr::kEntries * mbr::kEntrySize, 0);
  const auto put = [&](std::size_t i, const unsigned char* from, unsigned long long start, unsigned long long size) {
    unsigned char* entry = table.data() + i * mbr::kEntrySize;
    std::memcpy(entry, from, mbr::kEntrySize);
    mbr::StoreChs(entry + 1, start);
    mbr::StoreChs(entry + 5, start + size - 1);
    mbr::Store32(entry + mbr::kStartAt, start);
    mbr::Store32(entry + mbr::kSizeAt, size);
  };
  for (std::size_t i = 0; i < mbr::kEntries; ++i) {
    const unsigned char* was = head.data() + mbr::kTable + i * mbr::kEntrySize;
    const unsigned char type = typeAt(head.data(), i);
    if (type == 0 || type == kProtective) continue;
    const unsigned long long start = mbr::Start(head.data(), i), size = mbr::Size(head.data(), i);
    const std::size_t k = mirrored(start, size);
    if (k == disk.partitions.size()) {
      std::fprintf(stderr, "kestrom-host: warning: the hybrid MBR's entry %zu (type 0x%02x, sector %llu) is not kept: "
                   "it mirrors no partition of the GPT\n", i + 1, type, start);
      continue;
    }
    const StoredPartition& now = plan[k];
    if (now.start + now.size - 1 > kMost) {
      std::fprintf(stderr, "kestrom-host: warning: the hybrid MBR's entry %zu, of %s, is not kept: its new place "
                   "ends past sector %llu, the last an MBR entry reaches\n", i + 1, PartitionName(now).c_str(), kMost);
      continue;
    }
    put(i, was, now.start, now.size);
  }
  // The protective entry keeps its start; its end follows what it ended
  // at: the sector before a mirror, or the disk's end.
  {
    const unsigned char* was = head.data() + mbr::kTable + protective * mbr::kEntrySize;
    const unsigned long long start = mbr::Start(head.data(), protective), size = mbr::Size(head.data(), protective);
    unsigned long long end = start + (size != 0 ? size - 1 : 0);
    if (end >= std::min(disk.sectors - 1, kMost)) {
      end = targetLast;
    } else {
      for (std::size_t i = 0; i < mbr::kEntries; ++i) {
        if (typeAt(head.data(), i) == 0 || typeAt(head.data(), i) == kProtective) continue;
        const std::size_t k = mirrored(mbr::Start(head.data(), i), mbr::Size(head.data(), i));
        if (k < plan.size() && mbr::Start(head.data(), i) == end + 1) end = plan[k].start - 1;
      }
      end = std::min(end, targetLast);
    }
    if (start == 0 || end < start) return true;
    put(protective, was, start, end - start + 1);
  }
  if (std::memcmp(sector0.data() + mbr::kTable, table.data(), table.size()) == 0) return true;
  std::memcpy(sector0.data() + mbr::kTable, table.data(), table.size());
  return target.IoOp(Fdisk::DiskOpWrite, 0, sector0.data(), 1) == 0;
}

bool WriteEmptyExtended(Vantorell::Backup::ISnapshot& target, const EmptyExtended& kept) {
  const unsigned long long sectorSize = target.GetSectorSize();
  if (!kept.found || sectorSize < 512) return true;
  const std::size_t bytes = static_cast<std::size_t>(sectorSize);
  std::vector<unsigned char> sector0(bytes);
  if (target.IoOp(Fdisk::DiskOpRead, 0, sector0.data(), 1) != 0) return false;
  if (sector0[510] != 0x55 || sector0[511] != 0xAA) return false;
  const auto typeOf = [&](std::size_t i) { return sector0[mbr::kTable + i * mbr::kEntrySize + mbr::kTypeAt]; };
  // A restore that copied the stored disk whole brought it along.
  for (std::size_t i = 0; i < mbr::kEntries; ++i)
    if (mbr::IsExtended(typeOf(i))) return true;
  std::size_t slot = kept.slot < mbr::kEntries && typeOf(kept.slot) == 0 ? kept.slot : mbr::kEntries;
  for (std::size_t i = 0; slot == mbr::kEntries && i < mbr::kEntries; ++i)
    if (typeOf(i) == 0) slot = i;
  if (slot == mbr::kEntries) return false;
  // The boot record first: a table that names the partition never points
  // at what the target held there.
  std::vector<unsigned char> record(bytes, 0);
  record[510] = 0x55;
  record[511] = 0xAA;
  if (target.IoOp(Fdisk::DiskOpWrite, kept.start, record.data(), 1) != 0) return false;
  unsigned char* entry = sector0.data() + mbr::kTable + slot * mbr::kEntrySize;
  std::memset(entry, 0, mbr::kEntrySize);
  mbr::StoreChs(entry + 1, kept.start);
  entry[mbr::kTypeAt] = kept.type;
  mbr::StoreChs(entry + 5, kept.start + kept.size - 1);
  mbr::SetStart(sector0.data(), slot, kept.start);
  mbr::SetSize(sector0.data(), slot, kept.size);
  return target.IoOp(Fdisk::DiskOpWrite, 0, sector0.data(), 1) == 0;
}

namespace gpt {

// One copy of a GPT, decoded through the format's codec: its header's
// sector as read, the header, and its entry array; `whole` when the header
// passes the codec's checks at the LBA it was read from, names an entry
// array the engine reads, and the array passes its CRC.
struct Copy {
  std::vector<unsigned char> sector;
  Fdisk::Gpt::PartitionTableHeader header;
  std::vector<unsigned char> entries;
  std::size_t entryBytes = 0;
  bool whole = false;
  // The header alone passed its checks (its entries may not have).
  bool headerWhole = false;
};

// The header at `lba` and its entries, read through `read` (sector,
// count, buffer).
Copy ReadCopy(const std::function<bool(unsigned long long, unsigned long long, void*)>& read, unsigned long long lba,
              std::size_t sectorBytes) {
  Copy copy;
  copy.sector.resize(sectorBytes);
  if (!read(lba, 1, copy.sector.data()) ||
      Fdisk::Gpt::CheckHeader(copy.sector, lba, copy.header) != Fdisk::Gpt::HeaderCheck::kValid)
    return copy;
  copy.headerWhole = true;
  if (Fdisk::Gpt::EngineHeaderPolicy(copy.header) != Fdisk::Gpt::HeaderVerdict::kAccept) return copy;
  // Both 32-bit and bounded by the policy: the product fits.
  const unsigned long long bytes =
      copy.header.GetNumberOfPartitionEntries() * copy.header.GetSizeOfPartitionEntry();
  const unsigned long long sectors = (bytes + sectorBytes - 1) / sectorBytes;
  copy.entries.resize(static_cast<std::size_t>(sectors * sectorBytes));
  copy.entryBytes = static_cast<std::size_t>(bytes);
  if (!read(copy.header.GetPartitionEntryLBA(), sectors, copy.entries.data())) return copy;
  copy.whole = Fdisk::Gpt::Crc32(copy.entries.data(), copy.entryBytes) == copy.header.GetPartitionEntryArrayCRC32();
  return copy;
}

// Entry `i` of a whole copy's array.
Fdisk::Gpt::SmartPartitionEntry EntryOf(const Copy& copy, unsigned long long i) {
  Fdisk::Gpt::SmartPartitionEntry entry;
  const unsigned long long size = copy.header.GetSizeOfPartitionEntry();
  (void)entry.DecodeFrom(std::span<const unsigned char>(copy.entries).subspan(static_cast<std::size_t>(i * size)));
  return entry;
}

// Writes `copy`'s header, changed, back at `lba`.
bool WriteHeader(Vantorell::Backup::ISnapshot& target, Copy& copy, unsigned long long lba) {
  return Fdisk::Gpt::EncodeHeader(copy.header, copy.sector) &&
         target.IoOp(Fdisk::DiskOpWrite, lba, copy.sector.data(), 1) == 0;
}

// Writes `copy` (its entries changed) back: the entries with their CRC,
// then the header at `lba`.
bool WriteCopy(Vantorell::Backup::ISnapshot& target, Copy& copy, unsigned long long lba) {
  copy.header.SetPartitionEntryArrayCRC32(Fdisk::Gpt::Crc32(copy.entries.data(), copy.entryBytes));
  const unsigned long long sectors = copy.entries.size() / copy.sector.size();
  return target.IoOp(Fdisk::DiskOpWrite, copy.header.GetPartitionEntryLBA(), copy.entries.data(),
                     static_cast<unsigned int>(sectors)) == 0 &&
         WriteHeader(target, copy, lba);
}

// Reads the target's sectors for ReadCopy.
std::function<bool(unsigned long long, unsigned long long, void*)> ReaderOf(Vantorell::Backup::ISnapshot& target) {
  return [&target](unsigned long long sector, unsigned long long count, void* buffer) {
    return count <= 0xFFFFFFFFull && target.IoOp(Fdisk::DiskOpRead, sector, buffer, static_cast<unsigned int>(count)) == 0;
  };
}

}  // namespace gpt

bool KeepDiskGuid(Vantorell::Backup::ISnapshot& target, const StoredHead& head, const StoredDisk& disk) {
  const unsigned long long sectorSize = target.GetSectorSize();
  if (disk.scheme != kGptScheme || sectorSize < 512 || head.size() < 2 * sectorSize) return true;
  const std::size_t bytes = static_cast<std::size_t>(sectorSize);
  Fdisk::Gpt::PartitionTableHeader stored;
  if (Fdisk::Gpt::CheckHeader(std::span<const unsigned char>(head).subspan(bytes, bytes), 1, stored) !=
      Fdisk::Gpt::HeaderCheck::kValid)
    return true;
  const auto read = gpt::ReaderOf(target);
  gpt::Copy primary = gpt::ReadCopy(read, 1, bytes);
  if (!primary.headerWhole) return false;
  const Fdisk::Guid guid = stored.GetDiskGUID();
  if (primary.header.GetDiskGUID() == guid) return true;
  const unsigned long long alternate = primary.header.GetAlternateLBA();
  if (alternate <= 1 || alternate > target.GetMaxAbsSector()) return false;
  gpt::Copy backup = gpt::ReadCopy(read, alternate, bytes);
  if (!backup.headerWhole) return false;
  for (auto [copy, at] : {std::pair{&backup, alternate}, std::pair{&primary, 1ull}}) {
    copy->header.SetDiskGUID(guid);
    if (!gpt::WriteHeader(target, *copy, at)) return false;
  }
  return true;
}

bool PrimaryGptWhole(const Plan& layout, const StoredHead& head, unsigned long long sectorSize) {
  if (!layout.readStored || sectorSize < 512 || sectorSize > 65536 || head.size() < 2 * sectorSize) return true;
  const std::size_t bytes = static_cast<std::size_t>(sectorSize);
  // The header as the head holds it; its entries from the stored disk.
  const auto read = [&head, &layout, bytes](unsigned long long sector, unsigned long long count, void* buffer) {
    if (sector == 1 && count == 1) {
      std::memcpy(buffer, head.data() + bytes, bytes);
      return true;
    }
    return layout.readStored(sector, count, buffer);
  };
  return gpt::ReadCopy(read, 1, bytes).whole;
}

bool KeepBackupCopyGuids(Vantorell::Backup::ISnapshot& target, const Plan& layout, bool primaryWhole,
                         const StoredDisk& disk, const std::vector<StoredPartition>& planned) {
  const unsigned long long sectorSize = target.GetSectorSize();
  if (primaryWhole || disk.scheme != kGptScheme || !layout.readStored || sectorSize < 512 || sectorSize > 65536 ||
      disk.sectors < 3)
    return true;
  const std::size_t bytes = static_cast<std::size_t>(sectorSize);
  // Only a damaged primary sends the restore to the stored disk again: a
  // read of it after the layout ran moves the engine's place that the
  // restore's later words (a boot repair's) are taken from, so a sound
  // table is never read here.
  const gpt::Copy stored = gpt::ReadCopy(layout.readStored, disk.sectors - 1, bytes);
  // Nothing whole to take the GUIDs from: the new table keeps its own.
  if (!stored.whole) return true;
  const auto read = gpt::ReaderOf(target);
  gpt::Copy first = gpt::ReadCopy(read, 1, bytes);
  if (!first.whole) return false;
  const unsigned long long alternate = first.header.GetAlternateLBA();
  if (alternate <= 1 || alternate > target.GetMaxAbsSector()) return false;
  gpt::Copy second = gpt::ReadCopy(read, alternate, bytes);
  const unsigned long long count = first.header.GetNumberOfPartitionEntries();
  if (!second.whole || second.header.GetNumberOfPartitionEntries() != count ||
      second.header.GetSizeOfPartitionEntry() != first.header.GetSizeOfPartitionEntry())
    return false;
  for (gpt::Copy* copy : {&first, &second}) copy->header.SetDiskGUID(stored.header.GetDiskGUID());
  // Each planned partition's new entry is found by its type and first LBA;
  // its stored entry is the one of its number.
  const unsigned long long size = first.header.GetSizeOfPartitionEntry();
  for (const StoredPartition& p : planned) {
    if (p.number == 0 || p.number > stored.header.GetNumberOfPartitionEntries()) continue;
    const Fdisk::Gpt::SmartPartitionEntry from = gpt::EntryOf(stored, p.number - 1ull);
    for (unsigned long long i = 0; i < count; ++i) {
      Fdisk::Gpt::SmartPartitionEntry to = gpt::EntryOf(first, i);
      if (to.GetPartitionTypeGUID() != from.GetPartitionTypeGUID() || to.GetStartingLBA() != p.start) continue;
      to.SetUniquePartitionGUID(from.GetUniquePartitionGUID());
      (void)to.EncodeTo(std::span<unsigned char>(first.entries).subspan(static_cast<std::size_t>(i * size)));
      break;
    }
  }
  std::memcpy(second.entries.data(), first.entries.data(), first.entryBytes);
  return gpt::WriteCopy(target, second, alternate) && gpt::WriteCopy(target, first, 1);
}

bool Session::TableWritten(const StoredDisk& disk) {
  const std::size_t bytes = static_cast<std::size_t>(sectorSize);
  if (bytes < 512) return false;
  std::vector<unsigned char> sector(bytes);
  if (m_snapshot.IoOp(Fdisk::DiskOpRead, 0, sector.data(), 1) != 0) return false;
  if (sector[510] != 0x55 || sector[511] != 0xAA) return false;
  if (disk.scheme != kGptScheme) return true;
  // Both headers of the GPT: after the protective MBR and at the disk's end.
  const unsigned long long last = m_snapshot.GetMaxAbsSector();
  for (const unsigned long long at : {1ull, last}) {
    if (m_snapshot.IoOp(Fdisk::DiskOpRead, at, sector.data(), 1) != 0) return false;
    if (std::memcmp(sector.data(), "EFI PART", 8) != 0) return false;
  }
  return true;
}

bool Session::TableChanged(const TableArea& table, const std::vector<unsigned char>& before) {
  std::vector<unsigned char> now;
  return !table.Transfer(m_snapshot, Fdisk::DiskOpRead, now) || now != before;
}

bool Session::HoldsTable(const std::vector<unsigned char>& area) const {
  return area.size() >= 512 && area[510] == 0x55 && area[511] == 0xAA;
}

unsigned long long AlignDown(unsigned long long v, unsigned long long a) { return v / a * a; }
unsigned long long AlignUp(unsigned long long v, unsigned long long a) { return (v + a - 1) / a * a; }


}  // namespace

unsigned long long ParseBytes(const std::string& text, bool& ok) {
  ok = false;
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0) return 0;
  unsigned int shift = 0;
  const std::string unit(end);
  if (unit == "K" || unit == "KiB") shift = 10;
  else if (unit == "M" || unit == "MiB") shift = 20;
  else if (unit == "G" || unit == "GiB") shift = 30;
  else if (unit == "T" || unit == "TiB") shift = 40;
  else if (!unit.empty()) return 0;
  if (n > (~0ull >> shift)) return 0;
  ok = true;
  return n << shift;
}

bool ParseRequest(const std::string& text, Request& out) {
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  bool ok = false;
  const unsigned long long number = ParseBytes(text.substr(0, eq), ok);
  // Any number the table may give (a GPT's entry past 128, a logical
  // partition past 132): the plan names one the stored disk lacks, or one
  // a new table cannot keep, in its own words.
  if (!ok || number == 0 || number > 0xFFFFFFFFull) return false;
  out.number = static_cast<unsigned int>(number);
  const std::string rest = text.substr(eq + 1);
  const std::size_t at = rest.find('@');
  out.bytes = ParseBytes(rest.substr(0, at), ok);
  if (!ok || out.bytes == 0) return false;
  out.hasStart = at != std::string::npos;
  if (out.hasStart) {
    // A start of 0 parses: the plan refuses it as it does any start inside
    // the table's own area, naming the first sector the target has free.
    out.startBytes = ParseBytes(rest.substr(at + 1), ok);
    if (!ok) return false;
  }
  return true;
}

const char* FsName(unsigned long long fs) {
  switch (fs) {
    case 0: return "none";
    case 1: return "reiser4";
    case 2: return "reiserfs";
    case 3: return "jfs";
    case 4: return "ext4";
    case 5: return "ext3";
    case 6: return "ext2";
    case 7: return "hfsplus";
    case 8: return "hfsx";
    case 9: return "xfs";
    case 10: return "ntfs";
    case 11: return "hpfs";
    case 12: return "fat16";
    case 13: return "fat32";
    case 15: return "swap";
    default: return "other";
  }
}

const char* ContentName(const StoredPartition& p) {
  if (p.reserved) return "reserved";
  return p.fat12 ? "fat12" : FsName(p.fs);
}

unsigned int Probe(CBackupInfo& info, Vantorell::Backup::ISnapshot& snapshot, unsigned int index, StoredDisk& disk,
                   bool measure) {
  Session session(info, snapshot);
  std::string why;
  unsigned int result = session.Open(disk, true, index, why);
  if (result == 0 && measure) result = session.Measure(disk, why);
  // Nothing is said: a disk whose partitions cannot be measured (a dynamic
  // disk, whose volumes the archive keeps on their group's holder, and the
  // holder itself) is listed as it is, and is no fault of the archive.
  return result;
}

namespace {

std::string PartitionName(const StoredPartition& p) {
  return "partition " + std::to_string(p.number) + " (" + ContentName(p) + ")";
}

// Why --fit leaves `p`, which the measure found of one size only, at its
// own size. A file system its processor read is no sector copy: a FAT32 of
// fewer clusters than FAT32 takes is laid out anew with that many by any
// resize, more than the target then has room for.
const char* FixedReason(const StoredPartition& p) {
  constexpr unsigned long long kFat32Type = 13;
  constexpr unsigned long long kFat32LeastClusters = 65525;
  if (p.reserved) return "a reserved partition is never resized";
  if (p.sectorCopy) return "it is stored sector for sector, and no processor resizes it";
  if (p.fs == kFat32Type && p.blocks != 0 && p.blocks < kFat32LeastClusters)
    return "resized, its file system would be laid out anew with at least 65525 clusters, more than the target has "
           "room for";
  return "its file system cannot be resized to another size on this target";
}

// Where partition `number` (the table's number) is in `plan`; plan.size()
// when the disk has none of that number.
std::size_t IndexOf(const std::vector<StoredPartition>& plan, unsigned int number) {
  for (std::size_t i = 0; i < plan.size(); ++i)
    if (plan[i].number == number) return i;
  return plan.size();
}

// The refusal of a number the stored disk has no partition of.
std::string NoSuchPartition(const std::vector<StoredPartition>& plan, unsigned int number) {
  std::vector<unsigned int> numbers;
  for (const StoredPartition& p : plan) numbers.push_back(p.number);
  std::sort(numbers.begin(), numbers.end());
  bool dense = true;
  for (std::size_t i = 0; i < numbers.size(); ++i) dense = dense && numbers[i] == i + 1;
  if (dense)
    return "the stored disk has " + std::to_string(plan.size()) + " partitions, not " + std::to_string(number);
  std::string listed;
  for (std::size_t i = 0; i < numbers.size(); ++i)
    listed += (i == 0 ? "" : i + 1 == numbers.size() ? " and " : ", ") + std::to_string(numbers[i]);
  return "the stored disk has no partition " + std::to_string(number) + ": its partitions are " + listed;
}

// The last partition of the plan whose size can change; plan.size() when
// none can.
std::size_t LastResizable(const std::vector<StoredPartition>& plan) {
  for (std::size_t i = plan.size(); i-- > 0;)
    if (!plan[i].fixed) return i;
  return plan.size();
}

// The sizes of --fit: those that can change take their share of what the
// target has for them from `base` to `usable`, none below the least its
// file system takes; the others keep theirs. The share of one held at its
// least comes out of the others'. False, with `why`, when even the least
// of each does not fit. The last may end at `end`, past the last aligned
// sector `usable`, where only so it fits at its least. With `firstAtBase`
// the first starts at `base` itself, aligned or not.
bool FitSizes(std::vector<StoredPartition>& plan, unsigned long long base, unsigned long long usable,
              unsigned long long end, unsigned long long align, std::string& why, bool firstAtBase = false) {
  // What the partitions take at the least, each start aligned.
  unsigned long long least = base;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const StoredPartition& p = plan[i];
    const unsigned long long start = i == 0 && firstAtBase ? base : AlignUp(least, align);
    least = start + (p.fixed ? p.size : std::max(AlignUp(p.minimum, align), align));
    if (least <= usable) continue;
    // A target cut to the last one's least (as info gives it) ends off
    // the alignment: that partition ends with the target, at its least or
    // a little more, as --partition would give it; the rest stay aligned.
    const bool lastOne = i + 1 == plan.size();
    const unsigned long long own = p.fixed ? p.size : p.minimum;
    const unsigned long long room = lastOne ? std::max(usable, end) : usable;
    if (lastOne && own != 0 && start + own <= room) {
      for (std::size_t j = 0; j < i; ++j)
        if (!plan[j].fixed) plan[j].size = std::max(AlignUp(plan[j].minimum, align), align);
      StoredPartition& last = plan[i];
      if (!last.fixed) {
        last.size = room - start;
        if (last.maximum >= last.minimum && last.size > last.maximum) last.size = last.maximum;
      }
      return true;
    }
    const unsigned long long need = lastOne && own != 0 ? start + own : least;
    why = PartitionName(p) + " does not fit: the partitions up to it need at least " + std::to_string(need - base) +
          " sectors from sector " + std::to_string(base) + ", the target has " +
          std::to_string(room > base ? room - base : 0) + ", " + std::to_string(need - room) + " short";
    return false;
  }
  // What the sizes that can change may share: the room less what the
  // fixed ones take, each rounded to the alignment the starts keep.
  unsigned long long fixedRoom = 0, stored = 0;
  for (const StoredPartition& p : plan) {
    if (p.fixed)
      fixedRoom += AlignUp(p.size, align);
    else
      stored += p.size;
  }
  if (stored == 0) return true;
  const unsigned long long room = AlignDown(usable - base - std::min(usable - base, fixedRoom), align);
  std::vector<bool> held(plan.size(), false);
  // Each pass holds at their least those the share would put below it;
  // the others share what is left. A partition held stays held, so the
  // passes end.
  for (;;) {
    unsigned long long heldRoom = 0, shared = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      if (plan[i].fixed) continue;
      if (held[i])
        heldRoom += std::max(AlignUp(plan[i].minimum, align), align);
      else
        shared += plan[i].size;
    }
    if (shared == 0) break;
    const long double ratio =
        static_cast<long double>(room > heldRoom ? room - heldRoom : 0) / static_cast<long double>(shared);
    bool more = false;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      StoredPartition& p = plan[i];
      if (p.fixed || held[i]) continue;
      const unsigned long long minimum = std::max(AlignUp(p.minimum, align), align);
      const unsigned long long size = AlignDown(static_cast<unsigned long long>(p.size * ratio), align);
      if (size < minimum) {
        held[i] = true;
        more = true;
      }
    }
    if (more) continue;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      StoredPartition& p = plan[i];
      if (p.fixed) continue;
      p.size = held[i] ? std::max(AlignUp(p.minimum, align), align)
                       : AlignDown(static_cast<unsigned long long>(p.size * ratio), align);
    }
    return true;
  }
  for (std::size_t i = 0; i < plan.size(); ++i)
    if (!plan[i].fixed) plan[i].size = std::max(AlignUp(plan[i].minimum, align), align);
  return true;
}

// Where the new table keeps the stored empty extended partition `extended`:
// at its place when the plan leaves that free and the target holds it,
// else after the last partition (at its size, or with --fit the rest of the
// disk, which kept its share), said; left out, with a warning, when no room
// of an aligned unit is left there or all four entries are taken.
void PlaceEmptyExtended(const std::vector<StoredPartition>& plan, unsigned long long targetSectors,
                        unsigned long long align, bool fit, EmptyExtended& extended) {
  const std::string was = "the empty extended partition at sector " + std::to_string(extended.start) + " with " +
                          std::to_string(extended.size) + " sectors";
  unsigned int primaries = 0;
  unsigned long long lastEnd = 0;
  for (const StoredPartition& p : plan) {
    if (!p.logical) ++primaries;
    lastEnd = std::max(lastEnd, p.start + p.size);
  }
  const auto free = [&](unsigned long long start, unsigned long long size) {
    if (start == 0 || size == 0 || start + size > targetSectors || start + size - 1 > 0xFFFFFFFFull) return false;
    return std::none_of(plan.begin(), plan.end(),
                        [&](const StoredPartition& p) { return p.start < start + size && start < p.start + p.size; });
  };
  if (primaries >= mbr::kEntries) {
    std::fprintf(stderr, "kestrom-host: warning: %s is not kept: the new table's four entries are taken\n",
                 was.c_str());
    extended.found = false;
    return;
  }
  if (free(extended.start, extended.size)) return;
  const unsigned long long from = AlignUp(lastEnd, align);
  const unsigned long long room = targetSectors > from ? targetSectors - from : 0;
  const unsigned long long size = fit ? room : std::min(extended.size, room);
  if (size < align || !free(from, size)) {
    std::fprintf(stderr, "kestrom-host: warning: %s is not kept: the new layout leaves it no room after the last "
                 "partition\n", was.c_str());
    extended.found = false;
    return;
  }
  extended.start = from;
  extended.size = size;
  std::fprintf(stderr, "kestrom-host: %s moves to sector %llu with %llu sectors\n", was.c_str(), from, size);
}

unsigned int PlanAndRun(CBackupInfo& info, Vantorell::Backup::ISnapshot& snapshot, const Plan& layout,
                        const StoredHead& head, StoredDisk& disk, EmptyExtended& extended,
                        std::vector<StoredPartition>& planned, std::string& why) {
  const bool fit = layout.fit;
  const std::vector<Request>& requests = layout.requests;
  Session session(info, snapshot, &layout);
  if (const unsigned int r = session.Open(disk, layout.hasDisk, layout.disk, why); r != 0) return r;
  // A whole-disk file system has no table whose partitions could move or
  // change size: what was asked cannot apply to it, whatever the target.
  if (disk.scheme == kRawScheme) {
    why = "the stored disk has no partition table, so it has no layout to fit or to change: a file system over the "
          "whole disk is restored without --fit and --partition";
    return kInvalidArgument;
  }
  // A fit onto the stored size is the stored layout, whatever the plan's
  // alignment would make of it: a partition at sector 63 stays there, and
  // a disk too small for an aligned partition of its own still fits.
  if (fit && session.targetSectors == disk.sectors) {
    planned = disk.partitions;
    return session.Run(disk, planned, why);
  }
  for (const StoredPartition& p : disk.partitions)
    if (disk.scheme == kGptScheme && p.number > kNewGptEntries) {
      why = PartitionName(p) + " cannot be laid out anew: a new table holds " + std::to_string(kNewGptEntries) +
            " entries and the partition keeps its number; the disk is restored as it was stored, without --fit "
            "and --partition, onto a target of at least its size";
      return kInvalidArgument;
    }
  // Two entries of one area (a table whose entry was doubled) hold one
  // file system: a new layout would give each entry a copy of its own,
  // two file systems of one identity on one disk. Only the disk as it was
  // stored keeps them one area. (A table's entry never starts at sector 0,
  // where the table is; the volumes of a dynamic group all do, each on its
  // own holder.)
  for (std::size_t i = 0; i < disk.partitions.size(); ++i)
    for (std::size_t j = i + 1; j < disk.partitions.size(); ++j) {
      const StoredPartition& a = disk.partitions[i];
      const StoredPartition& b = disk.partitions[j];
      if (a.reserved || b.reserved || a.start == 0 || a.start != b.start || a.size != b.size) continue;
      why = "partitions " + std::to_string(std::min(a.number, b.number)) + " and " +
            std::to_string(std::max(a.number, b.number)) + " are two table entries of one area (sectors " +
            std::to_string(a.start) + " to " + std::to_string(a.start + a.size - 1) +
            "): a new layout would make them two copies of one file system; the disk is restored as stored, "
            "without --fit and --partition";
      return kInvalidArgument;
    }
  if (const unsigned int r = session.Measure(disk, why); r != 0) {
    // A cancel while the partitions were measured is the cancel, not the
    // engine's refusal it caused.
    Host::DaEngine calls = Host::InstallDaEngine(nullptr);
    Host::InstallDaEngine(&calls);
    if (calls.getProperty(prop_cancel_flag) != 0) {
      why.clear();
      return Host::kResultCancelled;
    }
    return r;
  }
  const unsigned long long align = std::max<unsigned long long>(1, kAlignBytes / session.sectorSize);
  const unsigned long long tail = disk.scheme == kGptScheme ? kGptTailSectors : 0;
  if (session.targetSectors <= tail + align) {
    why = "the target is too small for any partition";
    return kFailure;
  }
  const unsigned long long end = session.targetSectors - tail;
  const unsigned long long usable = AlignDown(end, align);
  const unsigned long long first = AlignUp(session.firstFree, align);
  std::vector<StoredPartition> plan = disk.partitions;
  std::vector<bool> placed(plan.size(), false);
  extended = FindEmptyExtended(head, disk, session.sectorSize);
  // An empty extended partition after every other one keeps its share of
  // a fitted disk at the end, as it had it on the stored one.
  bool extendedLast = extended.found;
  for (const StoredPartition& p : plan) extendedLast = extendedLast && p.start + p.size <= extended.start;
  unsigned long long fitUsable = usable;
  for (const Request& r : requests) {
    if (IndexOf(plan, r.number) == plan.size()) {
      why = NoSuchPartition(plan, r.number);
      return kInvalidArgument;
    }
    if (r.bytes % session.sectorSize != 0 || (r.hasStart && r.startBytes % session.sectorSize != 0)) {
      why = "partition " + std::to_string(r.number) + ": sizes and starts are whole sectors of " +
            std::to_string(session.sectorSize) + " bytes";
      return kInvalidArgument;
    }
  }
  for (const Request& r : requests) {
    const StoredPartition& p = plan[IndexOf(plan, r.number)];
    if (p.reserved && r.bytes / session.sectorSize != p.size) {
      why = PartitionName(p) + " cannot be resized: a reserved partition keeps its " + std::to_string(p.size) +
            " sectors";
      return kInvalidArgument;
    }
    // Of one its processor read, why it keeps its size on this target: it
    // is no sector copy.
    if (p.fixed && r.bytes / session.sectorSize != p.size) {
      why = PartitionName(p) + " cannot be resized: " +
            (p.sectorCopy ? std::string("it is restored sector for sector") : std::string(FixedReason(p))) +
            ", at its " + std::to_string(p.size) + " sectors";
      return kInvalidArgument;
    }
  }
  // A reserved partition in front of the first aligned sector (where a
  // partitioner that does not align puts it, right after the table) may
  // stay there; any other partition starts aligned.
  // A first partition kept at its stored start off the alignment (where a
  // fit has room for it only there) starts there too.
  bool keepFirstStart = false;
  const auto firstFor = [&](const StoredPartition& p) {
    return p.reserved || (keepFirstStart && &p == &plan.front()) ? session.firstFree : first;
  };
  // A logical partition keeps an aligned unit before it for its extended
  // boot record.
  const auto roomFor = [&](const StoredPartition& p) { return p.logical ? align : 0; };
  unsigned long long ebrRoom = 0;
  for (const StoredPartition& p : plan) ebrRoom += roomFor(p);
  if (fit) {
    // The first keeps its start when the target has room there (what lies
    // before it, a boot loader's room, keeps its size).
    unsigned long long base = std::max(firstFor(plan.front()), plan.front().start);
    if (extendedLast && disk.sectors != 0) {
      const auto share = static_cast<unsigned long long>(static_cast<long double>(extended.size) *
                                                         static_cast<long double>(session.targetSectors) /
                                                         static_cast<long double>(disk.sectors));
      const unsigned long long reserve = std::max(align, AlignDown(share, align));
      std::vector<StoredPartition> tried = plan;
      std::string unused;
      // Only where the partitions still fit beside it: else they take the
      // room and the extended partition is said to be left out.
      if (usable > base + ebrRoom + reserve &&
          FitSizes(tried, base, usable - reserve - ebrRoom, usable - reserve - ebrRoom, align, unused))
        fitUsable = usable - reserve;
    }
    // Only a fit that keeps no room for an empty extended partition may
    // end its last partition with the target.
    const unsigned long long fitEnd = fitUsable == usable ? end : fitUsable;
    if (!FitSizes(plan, base, fitUsable > base + ebrRoom ? fitUsable - ebrRoom : base,
                  fitEnd > base + ebrRoom ? fitEnd - ebrRoom : base, align, why)) {
      // A stored first partition before the first aligned sector (at 63,
      // on a disk partitioned by cylinders) keeps its start where the
      // aligned one leaves the partitions no room and its own does: the
      // stored disk had them there. Every fit that has room aligned stays
      // as it is.
      const StoredPartition& front = plan.front();
      const unsigned long long stored = front.start;
      std::vector<StoredPartition> kept = plan;
      std::string unused;
      if (front.reserved || front.logical || stored >= base || stored < session.firstFree ||
          !FitSizes(kept, stored, fitUsable > stored + ebrRoom ? fitUsable - ebrRoom : stored,
                    fitEnd > stored + ebrRoom ? fitEnd - ebrRoom : stored, align, unused, true))
        return kFailure;
      why.clear();
      plan = std::move(kept);
      keepFirstStart = true;
      base = stored;
      std::fprintf(stderr,
                   "kestrom-host: %s keeps its start at sector %llu: the target has no room for the partitions "
                   "from the first aligned sector %llu\n",
                   PartitionName(plan.front()).c_str(), stored, AlignUp(session.firstFree, align));
    }
    // What holds a partition at its most: its file system, or on an MBR
    // whose target is larger than the table reaches, the table (the most
    // was measured from the first free sector).
    const auto heldBy = [&](const StoredPartition& p) {
      return disk.scheme == kMbrScheme && session.targetSectors > kMbrLastSector + 1 &&
                     session.firstFree + p.maximum + align > kMbrLastSector
                 ? kMbrLimit
                 : "its file system takes no more";
    };
    // A file system that takes no more than its most (a FAT16's clusters)
    // is held there, and says so; the room it leaves stays free.
    std::vector<bool> atMost(plan.size(), false);
    for (std::size_t i = 0; i < plan.size(); ++i) {
      StoredPartition& p = plan[i];
      if (p.fixed || p.maximum == 0 || p.size <= p.maximum + align) continue;
      p.size = AlignDown(p.maximum, align) >= p.minimum ? AlignDown(p.maximum, align) : p.maximum;
      atMost[i] = true;
      std::fprintf(stderr, "kestrom-host: %s grows only to %llu sectors: %s\n", PartitionName(p).c_str(), p.size,
                   heldBy(p));
    }
    unsigned long long at = base;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      StoredPartition& p = plan[i];
      p.start = i == 0 && (p.reserved || keepFirstStart) ? at : AlignUp(at, align) + roomFor(p);
      at = p.start + p.size;
    }
    // What --fit could not scale is said, one line each: the rest of the
    // disk grew or shrank around it.
    if (session.targetSectors != disk.sectors)
      for (const StoredPartition& p : plan)
        if (p.fixed)
          std::fprintf(stderr, "kestrom-host: %s keeps its %llu sectors: %s\n", PartitionName(p).c_str(), p.size,
                       FixedReason(p));
    // One the others shrink around that cannot shrink itself (an XFS) is
    // said too: the target is smaller, and it alone did not give way. One
    // whose share is more than its own size (the disk's free end went to
    // it) grows, and is not held.
    if (session.targetSectors < disk.sectors)
      for (std::size_t i = 0; i < plan.size(); ++i)
        if (const StoredPartition& p = plan[i];
            !p.fixed && p.minimum >= disk.partitions[i].size && p.size <= disk.partitions[i].size)
          std::fprintf(stderr, "kestrom-host: %s keeps its %llu sectors: its file system cannot shrink\n",
                       PartitionName(p).c_str(), p.size);
    // The last partition that can grow takes the rest; those after it
    // move up with its end.
    std::size_t last = LastResizable(plan);
    if (last < plan.size() && atMost[last]) last = plan.size();
    if (last < plan.size() && at < fitUsable) {
      unsigned long long extra = AlignDown(fitUsable - at, align);
      bool held = false;
      if (const StoredPartition& p = plan[last]; p.maximum != 0 && p.size + extra > p.maximum + align) {
        extra = p.maximum > p.size ? AlignDown(p.maximum - p.size, align) : 0;
        held = true;
        std::fprintf(stderr, "kestrom-host: %s grows only to %llu sectors: %s\n", PartitionName(p).c_str(),
                     p.size + extra, heldBy(p));
      }
      plan[last].size += extra;
      for (std::size_t i = last + 1; i < plan.size(); ++i) plan[i].start += extra;
      if (last + 1 == plan.size() && !held) plan[last].size = fitUsable - plan[last].start;
    }
    // A share between a file system's own size and the least a resize
    // lays it out with cannot be had: it keeps its own, and the rest of
    // its share stays free.
    for (std::size_t i = 0; i < plan.size(); ++i) {
      StoredPartition& p = plan[i];
      const unsigned long long own = disk.partitions[i].size;
      if (p.resizeLeast == 0 || p.size == own || p.size >= p.resizeLeast) continue;
      p.size = own;
      std::fprintf(stderr, "kestrom-host: %s keeps its %llu sectors: resized, its file system would take at least "
                   "%llu\n", PartitionName(p).c_str(), own, p.resizeLeast);
    }
  }
  std::vector<bool> sized(plan.size(), false);
  for (const Request& r : requests) {
    const std::size_t i = IndexOf(plan, r.number);
    StoredPartition& p = plan[i];
    p.size = r.bytes / session.sectorSize;
    sized[i] = true;
    if (r.hasStart) {
      p.start = r.startBytes / session.sectorSize;
      placed[i] = true;
    }
  }
  // Partitions whose start was not asked for move up past what lies before
  // them (the table's own area, a grown neighbour), never down.
  for (std::size_t i = 0; i < plan.size(); ++i) {
    StoredPartition& p = plan[i];
    const unsigned long long after =
        (i == 0 ? firstFor(p) : AlignUp(plan[i - 1].start + plan[i - 1].size, align)) + roomFor(p);
    if (!placed[i]) p.start = std::max(p.start, after);
  }
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const StoredPartition& p = plan[i];
    const std::string name = PartitionName(p);
    if (p.minimum != 0 && p.size < p.minimum) {
      why = name + " needs at least " + std::to_string(p.minimum) + " sectors; the plan gives it " +
            std::to_string(p.size) + ", " + std::to_string(p.minimum - p.size) + " short";
      return kFailure;
    }
    if (p.resizeLeast != 0 && p.size != disk.partitions[i].size && p.size < p.resizeLeast) {
      why = name + " takes its own " + std::to_string(disk.partitions[i].size) + " sectors or at least " +
            std::to_string(p.resizeLeast) + "; the plan gives it " + std::to_string(p.size) +
            ": resized, its file system is laid out anew with no fewer clusters than it takes";
      return kFailure;
    }
    if (p.start < firstFor(p)) {
      why = name + " cannot start at sector " + std::to_string(p.start) + ": the target's first free sector is " +
            std::to_string(firstFor(p));
      return kFailure;
    }
    if (p.start + p.size > end) {
      why = name + " would end at sector " + std::to_string(p.start + p.size) + ", past the target's " +
            std::to_string(end) + " usable sectors, " + std::to_string(p.start + p.size - end) + " short";
      return kFailure;
    }
    if (i > 0 && p.start < plan[i - 1].start + plan[i - 1].size + (p.logical ? 1 : 0)) {
      why = name + " would overlap partition " + std::to_string(plan[i - 1].number);
      return kFailure;
    }
    // The most its file system grows to, as the target measured it: a size
    // asked for past it, in a plan the target holds, the engine refuses.
    // One past the MBR's reach is told by that limit, when the copies run.
    const bool pastMbr = disk.scheme == kMbrScheme && p.start + p.size - 1 > kMbrLastSector;
    if (sized[i] && !pastMbr && !p.fixed && p.maximum != 0 && p.size > p.maximum) {
      why = name + " can grow to at most " + std::to_string(p.maximum) + " sectors; the plan gives it " +
            std::to_string(p.size) + ", " + std::to_string(p.size - p.maximum) + " too many";
      return kFailure;
    }
  }
  if (extended.found) PlaceEmptyExtended(plan, session.targetSectors, align, fit, extended);
  planned = plan;
  return session.Run(disk, plan, why);
}

unsigned int RestoreAttached(CBackupInfo& info, Vantorell::Backup::ISnapshot& snapshot, const Plan& layout,
                             std::string& why) {
  StoredHead head;
  if (const unsigned long long bytes = snapshot.GetSectorSize(); layout.readStored && bytes >= 512 && bytes <= 65536) {
    head.resize(static_cast<std::size_t>(2 * bytes));
    if (!layout.readStored(0, 2, head.data())) head.clear();
  }
  // Judged before the layout runs, with the head (a later read of the
  // stored disk moves the engine's place).
  const bool primaryWhole = PrimaryGptWhole(layout, head, snapshot.GetSectorSize());
  StoredDisk disk;
  EmptyExtended extended;
  std::vector<StoredPartition> planned;
  unsigned int result = PlanAndRun(info, snapshot, layout, head, disk, extended, planned, why);
  if (result != 0 && result != Host::kResultBootRepairIncomplete) return result;
  if (!KeepDiskGuid(snapshot, head, disk)) {
    why = "the stored disk GUID cannot be written into the new table's headers";
    result = kFailure;
  } else if (!KeepBackupCopyGuids(snapshot, layout, primaryWhole, disk, planned)) {
    why = "the GUIDs of the stored table's backup copy cannot be written into the new table";
    result = kFailure;
  } else if (!KeepExtendedType(snapshot, head, disk)) {
    why = "the extended partition's type cannot be brought over from the stored table";
    result = kFailure;
  } else if (!KeepExtendedStart(snapshot, head, disk)) {
    why = "the extended partition cannot be moved to begin where the stored one began";
    result = kFailure;
  } else if (!KeepLogicalNumbers(snapshot, disk, planned)) {
    why = "the logical partitions' boot records cannot be linked in the stored partitions' order";
    result = kFailure;
  } else if (!KeepPrimaryNumbers(snapshot, head, disk, planned)) {
    why = "the primary partitions' entries cannot be put back in their stored slots";
    result = kFailure;
  } else if (!KeepHybridMbr(snapshot, head, disk, planned)) {
    why = "the hybrid MBR's entries cannot be written into the new table's MBR";
    result = kFailure;
  } else if (!WriteEmptyExtended(snapshot, extended)) {
    why = "the empty extended partition cannot be written into the new table";
    result = kFailure;
  }
  return result;
}

}  // namespace

unsigned int Restore(CBackupInfo& info, Vantorell::Backup::ISnapshot& snapshot, const Plan& plan, std::string& why) {
  // The frame the library's own restore runs in: a cancel left from an
  // earlier call is cleared, and the host's hook gets the library's cancel
  // command for the call.
  Host::DaEngine calls = Host::InstallDaEngine(nullptr);
  Host::InstallDaEngine(&calls);
  calls.setProperty(prop_cancel_flag, 0);
  static Disk::Callback command;
  if (info.cancelHook != nullptr && !info.cancelHook->attach(&command)) return kFailure;
  unsigned int result = kFailure;
  try {
    result = RestoreAttached(info, snapshot, plan, why);
  } catch (...) {
    why = "the restore failed";
    result = kFailure;
  }
  // A cancel is the cancel at every step: whatever refusal it caused on its
  // way (a target that would not open, a copy the engine would not queue)
  // is its consequence, not the call's failure. A restore whose data is all
  // written and only its boot repair incomplete stays what it is.
  if (result != 0 && result != Host::kResultBootRepairIncomplete && calls.getProperty(prop_cancel_flag) != 0) {
    why.clear();
    result = Host::kResultCancelled;
  }
  if (info.cancelHook != nullptr) info.cancelHook->detach();
  return result;
}

}  // namespace Layout
