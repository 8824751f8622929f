#include "fdisk/ver2c/mbr/partitions.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "common/trace.h"
#include "fdisk/ver2c/aligned_buffer.h"
#include "fdisk/ver2c/fdisk_trace.h"
#include "fdisk/ver2c/mbr/partition_types.h"

namespace Fdisk {
namespace Mbr {
namespace partitions_cpp { namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

[[noreturn]] void Throw(unsigned long long location, unsigned int code) {
  throw Error::Make(location, code);
}

// A failed disk transfer, wrapped: a plain record (not an Mbr::Error), so
// that the reader does not mistake it for damage.
[[noreturn]] void ThrowIo(unsigned long long location, unsigned int code, const Common::Error& cause) {
  Common::Error error = MakeError(location, code);
  error.AddSuberror(cause);
  throw error;
}

bool ExtendedType(unsigned int storedType) { return IsPartitionTypeExtended(storedType); }

} }  // namespace partitions_cpp

// PartitionInfo.

PartitionInfo::PartitionInfo(Partitions* owner, unsigned long long start, unsigned long long size)
    : disk(owner), absStart(start) {
  entry.SetCount(static_cast<unsigned int>(std::min(size, kMax32)));
  RecalcLocus();
}

PartitionInfo::PartitionInfo(Partitions* owner, const PartitionTableEntry& e, unsigned int recordByte)
    : disk(owner), entry(e) {
  const DecodedType d = DecodeType(e.GetStoredType(), recordByte);
  hidden = d.mode;
  type = d.type;
}

bool PartitionInfo::IsTable() const { return IsPartitionTypeExtended(type) && absStart != 0; }

PartitionTableData& PartitionInfo::Block() {
  if (!block) block.emplace();
  return *block;
}

void PartitionInfo::RecalcLocus() {
  if (!disk) return;
  SimpleDisk& d = *disk->GetDisk();
  if (d.GetMaxLocus().sector == 0) return;
  const unsigned long long last = absStart + (entry.GetCount() ? entry.GetCount() - 1 : 0);
  BiosLocus begin = entry.GetBegin();
  if (PackSector(begin, absStart, d)) entry.SetBeginChs(begin);
  BiosLocus end = entry.GetEnd();
  if (PackSector(end, last, d)) entry.SetEndChs(end);
}

void PartitionInfo::ApplyType() {
  if (disk && type != 0) {
    const unsigned long long last = absStart + (entry.GetCount() ? entry.GetCount() - 1 : 0);
    type = AdjustTypeForLimit(type, primary, last > disk->GetMaxCyl1024AbsSector());
  }
  entry.SetStoredType(EncodeType(type, hidden).stored);
}

void PartitionInfo::SetType(unsigned int t) {
  if (t > 0xFF) partitions_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrTypeNotSupported);
  type = t;
  ApplyType();
}

void PartitionInfo::SetAbsolute(unsigned long long start) {
  absStart = start;
  RecalcLocus();
  ApplyType();
}

void PartitionInfo::SetSize(unsigned long long size) {
  entry.SetCount(static_cast<unsigned int>(std::min(size, kMax32)));
  RecalcLocus();
  ApplyType();
}

void PartitionInfo::SetExteneded(bool primaryFlag) {
  primary = primaryFlag;
  ApplyType();
}

void PartitionInfo::SetRelative(unsigned long long field) {
  entry.SetStart(static_cast<unsigned int>(field));
}

void PartitionInfo::SetHiddenFlag(HiddenMode mode) {
  if (tableSector == 0) {
    const bool mbrRecordValid = disk && !disk->m_list.empty() && disk->m_list[0].recordValid;
    if (!mbrRecordValid) partitions_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrUnhideable);
  }
  hidden = mode;
  entry.SetStoredType(EncodeType(type, hidden).stored);
}

void PartitionInfo::LoadPartitionTable(const PartitionTableData& data) {
  block = data;
  recordValid = data.IsExtensionValid();
  CheckDepedens();
}

void PartitionInfo::LoadPartitionTableFromDisk() {
  const unsigned int size = disk->GetSectorSize();
  AlignedBuffer buffer;
  buffer.Create(size, size);
  Common::Error io = disk->ReadSector(absStart, buffer.GetData(), 1);
  if (io.Failed()) partitions_cpp::ThrowIo(COMMON_LOCATION, ErrorCode::kMbrReadTable, io);
  PartitionTableData data;
  if (!data.DecodeFrom({buffer.GetData(), size}) || !data.HasSignature()) partitions_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrInvalidTable);
  LoadPartitionTable(data);
}

void PartitionInfo::WritePartitionTableToDisk() {
  const unsigned int size = disk->GetSectorSize();
  AlignedBuffer buffer;
  buffer.Create(size, size);
  std::memset(buffer.GetData(), 0, size);
  if (absStart == 0) {
    // Sector 0 keeps its boot code: WriteSector takes only the block.
    std::memcpy(buffer.GetData(), disk->m_image.data(), kMbrImageSize);
    if (!disk->m_imageTail.empty())
      std::memcpy(buffer.GetData() + kMbrImageSize, disk->m_imageTail.data(), disk->m_imageTail.size());
  }
  (void)Block().EncodeTo({buffer.GetData(), size});
  Common::Error io = disk->WriteSector(absStart, buffer.GetData(), 1);
  if (io.Failed()) partitions_cpp::ThrowIo(COMMON_LOCATION, ErrorCode::kMbrWriteTable, io);
  changed = false;
}

void PartitionInfo::CheckDepedens() {
  if (absStart == 0 || !disk) {
    dependencyState = 0;
    return;
  }
  unsigned long long p = absStart + 1;
  unsigned long long g = disk->AlignToUpperCylinder(p);
  g += disk->AlignToUpperHead(p);
  unsigned int partitions = 0;
  unsigned int links = 0;
  bool close = false;
  const PartitionTableData& data = Block();
  for (unsigned int i = 0; i < kSlots; ++i) {
    const PartitionTableEntry e = data.GetEntry(i);
    if (e.IsFree()) continue;
    if (partitions_cpp::ExtendedType(e.GetStoredType())) {
      ++links;
    } else {
      ++partitions;
      if (e.GetStart() < g) close = true;
    }
  }
  if (partitions == 0 && links <= 1)
    dependencyState = 1;
  else if (!close)
    dependencyState = 2;
  else
    dependencyState = 0;
}

// Partitions: copies.

Partitions::Partitions(SimpleDisk* disk) : m_disk(disk) {}

Partitions::Partitions(const Partitions& other)
    : m_disk(other.m_disk), m_image(other.m_image), m_imageTail(other.m_imageTail),
      m_list(other.m_list), m_imageChanged(other.m_imageChanged), m_hiddenRepeats(other.m_hiddenRepeats) {
  Repoint();
}

Partitions& Partitions::operator=(const Partitions& other) {
  if (this != &other) {
    Partitions copy(other);
    Swap(copy);
  }
  return *this;
}

void Partitions::Swap(Partitions& other) noexcept {
  std::swap(m_disk, other.m_disk);
  std::swap(m_image, other.m_image);
  m_imageTail.swap(other.m_imageTail);
  m_list.swap(other.m_list);
  std::swap(m_imageChanged, other.m_imageChanged);
  std::swap(m_hiddenRepeats, other.m_hiddenRepeats);
  Repoint();
  other.Repoint();
}

void Partitions::Repoint() {
  for (PartitionInfo& r : m_list) {
    if (r.disk) r.disk = this;
  }
}

// Disk figures.

unsigned long long Partitions::GetMaxAbsSector() const {
  return std::min(m_disk->GetMaxAbsSector(), kMax32);
}

unsigned long long Partitions::GetMaxCyl1024AbsSector() const {
  const Locus& g = GetLocus();
  if (g.sector == 0) return GetMaxAbsSector();
  Locus last;
  last.cylinder = std::min<unsigned long long>(1023, g.cylinder);
  last.head = g.head;
  last.sector = g.sector;
  unsigned long long sector = 0;
  CalcSector(sector, last, g);
  return sector;
}

// Alignment. Without a geometry every sector is a boundary.

unsigned long long Partitions::AlignToUpperCylinder(unsigned long long& s, unsigned long long* n) const {
  unsigned long long t = s;
  if (GetLocus().sector == 0 || !AbsSectorOp(CdAlignCylUp, t, GetLocus())) return 0;
  const unsigned long long d = t - s;
  s = t;
  if (n) *n = *n > d ? *n - d : 0;
  return d;
}

unsigned long long Partitions::AlignToDownCylinder(unsigned long long& s, unsigned long long* n) const {
  unsigned long long t = s;
  if (GetLocus().sector == 0 || !AbsSectorOp(CdAlignCylDown, t, GetLocus())) return 0;
  const unsigned long long d = s - t;
  s = t;
  if (n) *n += d;
  return d;
}

unsigned long long Partitions::AlignToBegin(unsigned long long& s) const {
  unsigned long long t = s;
  if (GetLocus().sector == 0 || !AbsSectorOp(CdAlignBeginToCyl, t, GetLocus())) return 0;
  const unsigned long long d = t - s;
  s = t;
  return d;
}

bool Partitions::AlignEnd(unsigned long long& e) const {
  if (GetLocus().sector == 0) return true;
  unsigned long long t = e;
  if (!AbsSectorOp(CdAlignEndToCyl, t, GetLocus())) return false;
  e = t;
  return true;
}

unsigned long long Partitions::AlignToUpperHead(unsigned long long& s, unsigned long long* n) const {
  unsigned long long t = s;
  if (GetLocus().sector == 0 || !AbsSectorOp(CdAlignHeadUp, t, GetLocus())) return 0;
  const unsigned long long d = t - s;
  s = t;
  if (n) *n = *n > d ? *n - d : 0;
  return d;
}

unsigned long long Partitions::AlignPrimaryBegin(unsigned long long& s) const {
  unsigned long long t = s;
  if (GetLocus().sector == 0 || !AbsSectorOp(CdAlignBeginToHead, t, GetLocus())) return 0;
  const unsigned long long d = t - s;
  s = t;
  return d;
}

unsigned long long Partitions::GetFirstTrackStart() const {
  unsigned long long s = 1;
  AlignPrimaryBegin(s);
  return s;
}

// Sector I/O.

Common::Error Partitions::ReadSector(unsigned long long sector, unsigned char* buffer,
                                     unsigned long long count) {
  return m_disk->IoOp(DiskOpRead, sector, buffer, count);
}

Common::Error Partitions::WriteSector(unsigned long long sector, const unsigned char* buffer,
                                      unsigned long long count) {
  if (count == 0) return Common::Error();
  unsigned char* data = const_cast<unsigned char*>(buffer);
  if (sector != 0) return m_disk->IoOp(DiskOpWrite, sector, data, count);
  std::memcpy(m_image.data() + kTableBlockOffset, buffer + kTableBlockOffset, kTableBlockSize);
  m_imageChanged = false;
  const unsigned int size = GetSectorSize();
  AlignedBuffer first;
  first.Create(size, size);
  std::memset(first.GetData(), 0, size);
  std::memcpy(first.GetData(), m_image.data(), kMbrImageSize);
  if (!m_imageTail.empty()) std::memcpy(first.GetData() + kMbrImageSize, m_imageTail.data(), m_imageTail.size());
  Common::Error io = m_disk->IoOp(DiskOpWrite, 0, first.GetData(), 1);
  if (io.Failed() || count == 1) return io;
  return m_disk->IoOp(DiskOpWrite, 1, data + size, count - 1);
}

void Partitions::ReadMbr() {
  m_imageChanged = false;
  const unsigned int size = GetSectorSize();
  if (size < kMbrImageSize) partitions_cpp::Throw(COMMON_LOCATION, ErrorCode::kBadSectorSize);
  AlignedBuffer buffer;
  buffer.Create(size, size);
  Common::Error io = ReadSector(0, buffer.GetData(), 1);
  if (io.Failed()) partitions_cpp::ThrowIo(COMMON_LOCATION, ErrorCode::kMbrReadMbr, io);
  std::memcpy(m_image.data(), buffer.GetData(), kMbrImageSize);
  m_imageTail.assign(buffer.GetData() + kMbrImageSize, buffer.GetData() + size);
  if (m_image[510] != 0x55 || m_image[511] != 0xAA) partitions_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrNotExists);
}

void Partitions::WriteMbr() {
  const unsigned int size = GetSectorSize();
  AlignedBuffer buffer;
  buffer.Create(size, size);
  std::memset(buffer.GetData(), 0, size);
  std::memcpy(buffer.GetData(), m_image.data(), kMbrImageSize);
  if (!m_imageTail.empty()) std::memcpy(buffer.GetData() + kMbrImageSize, m_imageTail.data(), m_imageTail.size());
  Common::Error io = m_disk->IoOp(DiskOpWrite, 0, buffer.GetData(), 1);
  if (io.Failed()) partitions_cpp::ThrowIo(COMMON_LOCATION, ErrorCode::kMbrWriteMbr, io);
  m_imageChanged = false;
}

// Reading the chain: breadth-first over the tables, each sector visited
// once, at most kMaxTables tables.

void Partitions::ReadPartitionTableEntry(std::size_t tableIndex, unsigned long long a,
                                         unsigned long long b, bool primaryFlag,
                                         std::vector<PartitionInfo>& queue,
                                         std::vector<unsigned long long>& seen) {
  const unsigned long long base = primaryFlag ? a : a + b;
  // A copy: the queue grows below; dropped links go back into the table's
  // own block at the end.
  PartitionTableData data = *queue[tableIndex].block;
  bool dropped = false;
  // Bounds are the disk's own: a chain that starts below 2^32 sectors may
  // hold tables and partitions above it.
  const unsigned long long diskLast = m_disk->GetMaxAbsSector();
  const bool valid = data.IsExtensionValid();
  for (unsigned int i = 0; i < kSlots; ++i) {
    const PartitionTableEntry e = data.GetEntry(i);
    PartitionInfo record(this, e, valid ? data.GetHiddenType(i) : 0);
    // A partition of no sectors holds nothing, whatever its type says: the
    // kernel and partx leave it out, and so does the model (its bytes stay
    // in the table's block).
    if (record.type == 0 || (e.GetCount() == 0 && !IsPartitionTypeExtended(record.type))) continue;
    record.primary = (a == 0);
    record.slot = i;
    record.tableSector = base;
    if (IsPartitionTypeExtended(record.type)) {
      record.absStart = b + e.GetStart();
      record.extBase = record.primary ? e.GetStart() : b;
    } else {
      record.absStart = base + e.GetStart();
      record.extBase = record.primary ? 0 : b;
    }
    // A table or a partition that starts past the disk's end is damage: the
    // disk is left to the other drivers, as for any unreadable chain.
    if (record.absStart > diskLast) partitions_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrInvalidTable);
    auto it = std::lower_bound(seen.begin(), seen.end(), record.absStart);
    if (it != seen.end() && *it == record.absStart) {
      // A link that the model drops (back into the chain, or onto a sector
      // another entry already names) is also dropped from the block that is
      // written back, so that an edit of this table cannot revive it. The
      // table then differs from the disk's: it is written with the next
      // commit, as a commit that moves the extended partition's start leaves
      // the old link on the disk naming another sector.
      if (IsPartitionTypeExtended(record.type)) {
        data.SetEntry(i, PartitionTableEntry());
        if (valid) data.SetHiddenType(i, 0);
        dropped = true;
      } else {
        m_hiddenRepeats = true;
      }
      continue;
    }
    if (record.IsTable()) {
      if (++m_tablesRead > kMaxTables) partitions_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrInvalidTable);
      record.LoadPartitionTableFromDisk();
    }
    seen.insert(it, record.absStart);
    queue.push_back(std::move(record));
  }
  if (dropped) {
    queue[tableIndex].block = data;
    queue[tableIndex].changed = true;
    // What the table holds is judged without the dropped link, as the next
    // read of the written table judges it: a table left with only its link
    // to the next one leaves the chain now, not one commit later.
    queue[tableIndex].CheckDepedens();
  }
}

void Partitions::ReadChain() {
  std::vector<PartitionInfo> visited;
  std::vector<unsigned long long> seen;
  PartitionInfo mbr(this, 0, GetMaxAbsSector());
  mbr.type = 0x05;
  mbr.primary = true;
  PartitionTableData data;
  (void)data.DecodeFrom(m_image);
  mbr.LoadPartitionTable(data);
  try {
    m_tablesRead = 0;
    m_hiddenRepeats = false;
    visited.push_back(mbr);
    ReadPartitionTableEntry(0, 0, 0, false, visited, seen);
  } catch (const Error& error) {
    if (error.GetCode() != ErrorCode::kMbrInvalidTable) throw;
    Error outer = Error::Make(COMMON_LOCATION, ErrorCode::kMbrNotExists);
    outer.AddSuberror(error);
    throw outer;
  }
  // `visited` doubles as the queue: records after `next` are still to be
  // expanded. Tables are named by index because the vector grows while it
  // is read.
  for (std::size_t next = 1; next < visited.size(); ++next) {
    if (!visited[next].IsTable()) continue;
    const unsigned long long a = visited[next].entry.GetStart();
    const unsigned long long b = visited[next].extBase;
    const bool primary = visited[next].primary;
    ReadPartitionTableEntry(next, a, b, primary, visited, seen);
  }
  for (PartitionInfo& r : visited) {
    if (r.GetCount() == 0 && r.absStart == 0 && &r != &visited[0]) continue;
    m_list.push_back(std::move(r));
  }
}

Common::Error Partitions::Refresh() {
  try {
    ReadMbr();
    m_list.clear();
    ReadChain();
    RefreshNumbers();
    Sort();
    OptimizeImpl();
    return Common::Error();
  } catch (const Error& error) {
    Common::Event(Common::kEventError, 0, error.GetCode(), "Error while working mbr driver");
    return error;
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error Partitions::Commit() {
  try {
    for (PartitionInfo& r : m_list) {
      if (r.changed) r.WritePartitionTableToDisk();
    }
    if (m_imageChanged) WriteMbr();
    return Common::Error();
  } catch (const Error& error) {
    return error;
  } catch (const Common::Error& error) {
    return error;
  }
}

void Partitions::Deploy() {
  m_image.fill(0);
  m_image[510] = 0x55;
  m_image[511] = 0xAA;
  std::fill(m_imageTail.begin(), m_imageTail.end(), 0);
  if (GetSectorSize() > kMbrImageSize) m_imageTail.assign(GetSectorSize() - kMbrImageSize, 0);
  m_list.clear();
  PartitionInfo mbr(this, 0, GetMaxAbsSector());
  mbr.type = 0x05;
  mbr.primary = true;
  m_list.push_back(mbr);
  m_imageChanged = false;
  m_hiddenRepeats = false;
}

// The scheme leaves the disk: the next commit writes a zeroed sector 0 and no
// table of the old chain.
void Partitions::Remove() {
  m_image.fill(0);
  std::fill(m_imageTail.begin(), m_imageTail.end(), 0);
  m_list.clear();
  PartitionInfo mbr(this, 0, GetMaxAbsSector());
  mbr.type = 0x05;
  mbr.primary = true;
  m_list.push_back(mbr);
  m_imageChanged = true;
  m_hiddenRepeats = false;
}

// Searches.

void Partitions::Sort() {
  if (m_list.size() > 2)
    std::stable_sort(m_list.begin() + 1, m_list.end(),
                     [](const PartitionInfo& a, const PartitionInfo& b) { return a.absStart < b.absStart; });
}

std::size_t Partitions::FindInsertionPlace(unsigned long long sector) const {
  for (std::size_t i = 1; i < m_list.size(); ++i) {
    const PartitionInfo& r = m_list[i];
    unsigned long long start = r.absStart;
    if (r.GetCount() == 0 && !r.IsTable() && start > 0) --start;
    if (start >= sector) return i;
  }
  return m_list.size();
}

std::size_t Partitions::FindPartitionIndex(unsigned long long start) const {
  for (std::size_t i = 1; i < m_list.size(); ++i) {
    if (!m_list[i].IsTable() && m_list[i].absStart == start) return i;
  }
  return partitions_cpp::npos;
}

const PartitionInfo* Partitions::FindPartition(unsigned long long start) const {
  const std::size_t i = FindPartitionIndex(start);
  return i == partitions_cpp::npos ? nullptr : &m_list[i];
}

std::size_t Partitions::FindTableIndex(unsigned long long sector) const {
  if (sector == 0) return 0;
  for (std::size_t i = 1; i < m_list.size(); ++i) {
    if (m_list[i].IsTable() && m_list[i].absStart == sector) return i;
  }
  return partitions_cpp::npos;
}

std::size_t Partitions::GetExtendedIndex() const {
  for (std::size_t i = 1; i < m_list.size(); ++i) {
    if (m_list[i].IsTable() && m_list[i].tableSector == 0) return i;
  }
  return partitions_cpp::npos;
}

// Writing slots.

void Partitions::SetPartitionTableEntry(std::size_t table, PartitionInfo& record, unsigned int slot) {
  PartitionInfo& t = m_list[table];
  PartitionTableData& data = t.Block();
  if (slot == kNoSlot) {
    slot = data.GetFreeIndex(record.type != 0 && !IsPartitionTypeExtended(record.type));
    if (slot == kNoSlot) partitions_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrSlotUsed);
  }
  const PartitionTableData before = data;
  data.SetEntry(slot, record.entry);
  record.slot = slot;
  record.tableSector = t.absStart;
  // The record overlays boot code in sector 0: it is written only when the
  // slot cannot be read back without it, or when the table already had one.
  const EncodedType encoded = EncodeType(record.type, record.hidden);
  if (encoded.record != 0 || data.IsExtensionValid()) data.SetHiddenType(slot, encoded.record);
  t.CheckDepedens();
  if (!(data == before)) t.changed = true;
}

void Partitions::ClearPartitionTableRecord(std::size_t table, unsigned int slot) {
  PartitionInfo& t = m_list[table];
  PartitionTableData& data = t.Block();
  const PartitionTableData before = data;
  data.SetEntry(slot, PartitionTableEntry());
  if (data.IsExtensionValid()) data.SetHiddenType(slot, 0);
  t.CheckDepedens();
  if (!(data == before)) t.changed = true;
}

void Partitions::UpdateParent(std::size_t index) {
  PartitionInfo& r = m_list[index];
  const std::size_t table = r.tableSector == 0 ? 0 : FindTableIndex(r.tableSector);
  if (table == partitions_cpp::npos) partitions_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrPartitionNotFound);
  PartitionInfo copy = r;
  SetPartitionTableEntry(table, copy, r.slot);
  m_list[index].slot = copy.slot;
}

// Numbering.

void Partitions::RefreshNumbers() {
  std::map<std::pair<unsigned long long, unsigned int>, std::size_t> held;
  for (std::size_t i = 1; i < m_list.size(); ++i) {
    if (m_list[i].slot != kNoSlot) held.emplace(std::make_pair(m_list[i].tableSector, m_list[i].slot), i);
  }
  unsigned int counter[3] = {1, 1, 1};
  struct Frame {
    std::size_t table;
    unsigned int slot;
    bool skip1;
    bool skip2;
  };
  std::vector<Frame> stack;
  stack.push_back({0, 0, false, false});
  std::vector<bool> walked(m_list.size(), false);
  walked[0] = true;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.slot >= kSlots) {
      const std::size_t done = f.table;
      stack.pop_back();
      if (!stack.empty()) {
        const unsigned int t = m_list[done].type;
        if (t == 0x05) stack.back().skip1 = stack.back().skip2 = true;
        if (t == 0x0F) stack.back().skip1 = true;
      }
      continue;
    }
    const unsigned int slot = f.slot++;
    auto it = held.find(std::make_pair(m_list[f.table].absStart, slot));
    if (it == held.end()) continue;
    PartitionInfo& e = m_list[it->second];
    if (e.IsTable()) {
      if (!walked[it->second]) {
        walked[it->second] = true;
        const Frame child{it->second, 0, f.skip1, f.skip2};
        stack.push_back(child);
      }
      continue;
    }
    if (f.table == 0) {
      e.numbers[0] = slot + 1;
      if (e.hidden != HiddenModeConcealed) {
        e.numbers[1] = counter[1]++;
        e.numbers[2] = counter[2]++;
      }
    } else {
      if (counter[0] < 5) counter[0] = 5;
      e.numbers[0] = counter[0]++;
      if (e.hidden != HiddenModeConcealed) {
        if (!f.skip1) e.numbers[1] = counter[1]++;
        if (!f.skip2) e.numbers[2] = counter[2]++;
      }
    }
  }
}

// Free space.

EntryesList Partitions::GetEntryesWithFreeSpace() const {
  EntryesList out;
  unsigned long long last = GetMaxAbsSector();
  if (!AlignEnd(last)) last = 0;
  unsigned long long cursor = 1;
  AlignPrimaryBegin(cursor);
  for (std::size_t i = 1; i < m_list.size(); ++i) {
    const PartitionInfo& r = m_list[i];
    // The gap ends at the last cylinder end before the record, and on the
    // disk: a damaged entry may start past the disk's end. Gaps are shown
    // only below the last sector an entry can address; a partition above it
    // (a logical of a chain that crosses 2^32 sectors) still moves the
    // cursor past itself.
    unsigned long long gapEnd = r.absStart ? std::min(r.absStart - 1, last) : 0;
    if (r.absStart > 0 && AlignEnd(gapEnd) && cursor < gapEnd) {
      out.push_back(PartitionInfo(nullptr, cursor, gapEnd - cursor + 1));
    }
    out.push_back(r);
    // The next gap starts at the first track start after the record (a
    // table takes only its own sector).
    unsigned long long next = r.IsTable() ? r.absStart + 1 : r.GetEndExclusive();
    if (next <= last) AlignPrimaryBegin(next);
    cursor = std::max(cursor, next);
  }
  if (cursor < last) {
    PartitionInfo gap(nullptr, cursor, last - cursor + 1);
    out.push_back(gap);
  }
  out.erase(std::remove_if(out.begin(), out.end(), [](const PartitionInfo& r) { return r.IsTable(); }),
            out.end());
  return out;
}

std::vector<unsigned long long> Partitions::GetTableSectors() const {
  std::vector<unsigned long long> out;
  std::vector<std::size_t> queue;
  const std::size_t ext = GetExtendedIndex();
  if (ext == partitions_cpp::npos) return out;
  std::vector<bool> seen(m_list.size(), false);
  queue.push_back(ext);
  seen[ext] = true;
  for (std::size_t q = 0; q < queue.size(); ++q) {
    const PartitionInfo& t = m_list[queue[q]];
    out.push_back(t.absStart);
    for (std::size_t i = 1; i < m_list.size(); ++i) {
      if (!seen[i] && m_list[i].IsTable() && m_list[i].tableSector == t.absStart) {
        seen[i] = true;
        queue.push_back(i);
      }
    }
  }
  return out;
}

}  // namespace Mbr
}  // namespace Fdisk
