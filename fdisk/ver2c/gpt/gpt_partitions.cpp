#include "fdisk/ver2c/gpt/gpt_partitions.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "fdisk/ver2c/aligned_buffer.h"
#include "fdisk/ver2c/fdisk_trace.h"

namespace Fdisk {
namespace Gpt {
namespace gpt_partitions_cpp { namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

[[noreturn]] void Throw(unsigned long long location, unsigned int code) { throw Error::Make(location, code); }

unsigned long long SectorsFor(unsigned long long bytes, unsigned int sectorSize) {
  return (bytes + sectorSize - 1) / sectorSize;
}

} }  // namespace gpt_partitions_cpp

GptPartitions::GptPartitions(SimpleDisk* disk, unsigned long long start, unsigned long long length)
    : m_disk(disk), m_start(start), m_length(length) {
  if (m_length >= kMax32) {
    const unsigned long long last = disk->GetMaxAbsSector();
    m_length = last >= start ? last - start + 1 : 0;
  }
}

std::unique_ptr<GptPartitions> GptPartitions::Clone() const { return std::make_unique<GptPartitions>(*this); }

void GptPartitions::Swap(GptPartitions& other) noexcept {
  std::swap(m_disk, other.m_disk);
  std::swap(m_start, other.m_start);
  std::swap(m_length, other.m_length);
  std::swap(m_header, other.m_header);
  std::swap(m_alternateAsRead, other.m_alternateAsRead);
  std::swap(m_alternateInUse, other.m_alternateInUse);
  std::swap(m_firstUsable, other.m_firstUsable);
  std::swap(m_lastUsable, other.m_lastUsable);
  std::swap(m_otherCopy, other.m_otherCopy);
  m_entries.swap(other.m_entries);
  std::swap(m_dirty, other.m_dirty);
}

unsigned int GptPartitions::GetDataBaseSize() const {
  const unsigned int size = m_disk->GetSectorSize();
  if (size == 0) return 0;
  return static_cast<unsigned int>(
      (m_header.GetNumberOfPartitionEntries() * m_header.GetSizeOfPartitionEntry()) / size);
}

// A header is taken from a sector only when everything that steers a read
// or a write is sane: the table comes from outside.
bool GptPartitions::ValidateHeader(unsigned long long sector, PartitionTableHeader& header) {
  const unsigned int size = m_disk->GetSectorSize();
  const unsigned long long last = m_disk->GetMaxAbsSector();
  if (sector == 0 || sector > last || size < kHeaderSize) return false;
  AlignedBuffer buffer;
  buffer.Create(size, size);
  if (m_disk->IoOp(DiskOpRead, sector, buffer.GetData(), 1).Failed()) return false;
  PartitionTableHeader h;
  const HeaderCheck check = CheckHeader({buffer.GetData(), size}, sector, h);
  if (check == HeaderCheck::kNoSignature) return false;
  char text[40] = {};
  Debug("Gpt Disk %s LBA=%lli ALBA=%lli", Common::Guid2Text(text, h.GetDiskGUID()),
        static_cast<long long>(h.GetMyLBA()), static_cast<long long>(h.GetAlternateLBA()));
  if (check == HeaderCheck::kBadCrc) Debug("Gpt crc corrupt!");
  if (check != HeaderCheck::kValid || EngineHeaderPolicy(h) != HeaderVerdict::kAccept) return false;
  const unsigned long long entrySize = h.GetSizeOfPartitionEntry();
  const unsigned long long bytes = h.GetNumberOfPartitionEntries() * entrySize;
  const unsigned long long arraySectors = gpt_partitions_cpp::SectorsFor(bytes, size);
  const unsigned long long arrayLba = h.GetPartitionEntryLBA();
  if (arrayLba == 0 || arrayLba > last || arraySectors > last - arrayLba + 1 || h.GetAlternateLBA() == 0 ||
      h.GetAlternateLBA() > last || h.GetFirstUsableLBA() > h.GetLastUsableLBA() || h.GetLastUsableLBA() > last)
    return false;
  // A commit writes both copies where this header places them: the copy
  // behind the usable range with its array below its header, the one in
  // front with its array above. Places inside the usable range are damage,
  // not a table to write partition data over.
  const unsigned long long firstUsable = h.GetFirstUsableLBA();
  const unsigned long long lastUsable = h.GetLastUsableLBA();
  const unsigned long long other = h.GetAlternateLBA();
  const bool arrayClear = arrayLba + arraySectors <= firstUsable || arrayLba > lastUsable;
  const bool otherClear = other > sector ? other > lastUsable && other - lastUsable > arraySectors
                                         : other < sector && other + arraySectors < firstUsable;
  // The copy in front must leave that same room before the usable range
  // as its backup asks of it: else a table taken from its primary (say one
  // whose usable range starts at sector 0, over the protective MBR) is
  // refused from the backup a commit wrote, once the primary is lost.
  const bool selfClear = other < sector || sector + arraySectors < firstUsable;
  if (!arrayClear || !otherClear || !selfClear) return false;
  header = h;
  return true;
}

bool GptPartitions::LoadGptEntryArray(const PartitionTableHeader& header, std::vector<SmartPartitionEntry>& entries) {
  const unsigned int size = m_disk->GetSectorSize();
  const unsigned long long stride = header.GetSizeOfPartitionEntry();
  const unsigned long long count = header.GetNumberOfPartitionEntries();
  const unsigned long long bytes = count * stride;
  const unsigned long long sectors = gpt_partitions_cpp::SectorsFor(bytes, size);
  AlignedBuffer buffer;
  buffer.Create(static_cast<unsigned long>(sectors * size), size);
  if (m_disk->IoOp(DiskOpRead, header.GetPartitionEntryLBA(), buffer.GetData(), sectors).Failed()) return false;
  if (Crc32(buffer.GetData(), static_cast<std::size_t>(bytes)) != header.GetPartitionEntryArrayCRC32()) {
    Debug("Gpt arrays crc corrupt!");
    return false;
  }
  std::vector<SmartPartitionEntry> read;
  read.reserve(static_cast<std::size_t>(count));
  const std::span<const unsigned char> array(buffer.GetData(), static_cast<std::size_t>(bytes));
  for (unsigned long long i = 0; i < count; ++i) {
    SmartPartitionEntry e;
    if (!e.DecodeFrom(array.subspan(static_cast<std::size_t>(i * stride)))) return false;
    // An entry that ends before it starts or lies outside the usable range is
    // damage: the tables may be written there.
    if (!e.IsFree() &&
        (e.GetStartingLBA() > e.GetEndingLBA() || e.GetStartingLBA() < header.GetFirstUsableLBA() ||
         e.GetEndingLBA() > header.GetLastUsableLBA()))
      return false;
    read.push_back(e);
  }
  entries.swap(read);
  return true;
}

Common::Error GptPartitions::Refresh() {
  m_otherCopy = m_start + m_length - 1;
  Debug("Try to load Alternate Header from %lli ", static_cast<long long>(m_otherCopy));
  PartitionTableHeader alternate;
  if (ValidateHeader(m_otherCopy, alternate)) {
    m_alternateAsRead = alternate;
  } else {
    Debug("Warning: alternate header damaged");
    m_otherCopy = 0;
  }
  Debug("try to loading Header from %lli", static_cast<long long>(m_start));
  PartitionTableHeader primary;
  std::vector<SmartPartitionEntry> entries;
  const bool primaryHeader = ValidateHeader(m_start, primary);
  if (primaryHeader && LoadGptEntryArray(primary, entries)) {
    m_header = primary;
    m_alternateInUse = false;
    if (m_otherCopy == 0) {
      // The alternate may sit where the header says, or on the last sector.
      for (unsigned long long s : {primary.GetAlternateLBA(), m_disk->GetMaxAbsSector()}) {
        if (ValidateHeader(s, alternate)) {
          m_alternateAsRead = alternate;
          break;
        }
      }
      m_otherCopy = primary.GetAlternateLBA();
    }
  } else {
    std::vector<unsigned long long> candidates;
    if (m_otherCopy) candidates.push_back(m_otherCopy);
    if (primaryHeader) candidates.push_back(primary.GetAlternateLBA());
    candidates.push_back(m_disk->GetMaxAbsSector());
    bool loaded = false;
    for (unsigned long long s : candidates) {
      if (ValidateHeader(s, alternate) && LoadGptEntryArray(alternate, entries)) {
        loaded = true;
        break;
      }
    }
    if (!loaded)
      return Common::Error(Error::Make(COMMON_LOCATION, ErrorCode::kGptCannotFindHeader));
    Debug("Primary header damaged. using Alternate table.");
    m_alternateAsRead = alternate;
    m_header = alternate;
    m_alternateInUse = true;
    m_otherCopy = 1;
    m_header.SetMyLBA(alternate.GetAlternateLBA());
    m_header.SetAlternateLBA(alternate.GetMyLBA());
    m_header.SetPartitionEntryLBA(m_header.GetMyLBA() + 1);
    m_header.UpdateCrc();
  }
  m_firstUsable = m_header.GetFirstUsableLBA();
  m_lastUsable = m_header.GetLastUsableLBA();
  // Free entries are not partitions: never found, edited or counted, and
  // written back as zeros.
  entries.erase(std::remove_if(entries.begin(), entries.end(), [](const SmartPartitionEntry& e) { return e.IsFree(); }),
                entries.end());
  // Stable: entries of one start (damage, but read) keep the array's order,
  // which a commit writes back, so that the next read gives them again in
  // that order and not in whatever order an unstable sort leaves them.
  std::stable_sort(entries.begin(), entries.end(), [](const SmartPartitionEntry& a, const SmartPartitionEntry& b) {
    return a.GetStartingLBA() < b.GetStartingLBA();
  });
  m_entries.swap(entries);
  m_dirty = false;
  return Common::Error();
}

Common::Error GptPartitions::Deploy() {
  const unsigned int size = m_disk->GetSectorSize();
  if (size < kHeaderSize || m_length == 0) return Common::Error(Error::Make(COMMON_LOCATION, ErrorCode::kDriverNotEnoughRegion));
  const unsigned long long arraySectors = gpt_partitions_cpp::SectorsFor(kDefaultArrayBytes, size);
  const unsigned long long alternate = m_start + m_length - 1;
  if (alternate < 2 * (arraySectors + 1) + 2)
    return Common::Error(Error::Make(COMMON_LOCATION, ErrorCode::kDriverNotEnoughRegion));
  PartitionTableHeader h;
  h.SetSignature();
  h.SetRevision(kRevision);
  h.SetHeaderSize(kHeaderSize);
  h.SetMyLBA(1);
  h.SetAlternateLBA(alternate);
  h.SetFirstUsableLBA(arraySectors + 2);
  h.SetLastUsableLBA(alternate - (arraySectors + 1));
  Guid guid;
  Common::CreateGuid(guid, nullptr);
  h.SetDiskGUID(guid);
  h.SetPartitionEntryLBA(2);
  h.SetNumberOfPartitionEntries(kDefaultEntries);
  h.SetSizeOfPartitionEntry(kEntrySize);
  m_header = h;
  m_firstUsable = h.GetFirstUsableLBA();
  m_lastUsable = h.GetLastUsableLBA();
  m_otherCopy = alternate;
  m_alternateInUse = false;
  m_entries.clear();
  m_dirty = true;
  return Common::Error();
}

// Free space.

std::vector<SmartPartitionEntry> GptPartitions::GetEntryesWithFreeSpaces() const {
  std::vector<SmartPartitionEntry> out;
  auto gap = [&](unsigned long long first, unsigned long long last) {
    SmartPartitionEntry e;
    e.SetStartingLBA(first);
    e.SetEndingLBA(last);
    return e;
  };
  unsigned long long cursor = m_firstUsable;
  for (const SmartPartitionEntry& e : m_entries) {
    if (e.GetStartingLBA() > cursor) out.push_back(gap(cursor, e.GetStartingLBA() - 1));
    out.push_back(e);
    cursor = std::max(cursor, e.GetEndingLBA() + 1);
  }
  if (m_lastUsable > cursor) {
    SmartPartitionEntry e = gap(cursor, m_lastUsable);
    const char* text = "Free space";
    e.SetName(Common::WString(text, text + 10));
    out.push_back(e);
  }
  return out;
}

// Edits.

std::size_t GptPartitions::Find(const Guid& unique) const {
  for (std::size_t i = 0; i < m_entries.size(); ++i) {
    if (m_entries[i].GetUniquePartitionGUID() == unique) return i;
  }
  return gpt_partitions_cpp::npos;
}

Guid GptPartitions::Create(unsigned long long start, unsigned long long length, const Guid& type,
                           const Common::WString& name) {
  if (m_entries.size() + 1 >= m_header.GetNumberOfPartitionEntries())
    gpt_partitions_cpp::Throw(COMMON_LOCATION, ErrorCode::kGptEntryArrayOverrun);
  if (length == 0 || start + length < start) gpt_partitions_cpp::Throw(COMMON_LOCATION, ErrorCode::kDriverNotEnoughRegion);
  SmartPartitionEntry e;
  e.SetPartitionTypeGUID(type);
  Guid unique;
  if (!Common::CreateGuid(unique, nullptr) || unique.IsNull()) gpt_partitions_cpp::Throw(COMMON_LOCATION, ErrorCode::kInvalidParameter);
  e.SetUniquePartitionGUID(unique);
  e.SetStartingLBA(start);
  e.SetEndingLBA(start + length - 1);
  e.SetName(name);
  Create(e);
  return unique;
}

void GptPartitions::Create(const SmartPartitionEntry& entry) {
  const unsigned long long first = entry.GetStartingLBA();
  const unsigned long long last = entry.GetEndingLBA();
  if (last < first || first < m_firstUsable || last > m_lastUsable)
    gpt_partitions_cpp::Throw(COMMON_LOCATION, ErrorCode::kDriverNotEnoughRegion);
  auto it = std::find_if(m_entries.begin(), m_entries.end(),
                         [&](const SmartPartitionEntry& e) { return e.GetEndingLBA() >= first; });
  if (it != m_entries.end() && last >= it->GetStartingLBA()) gpt_partitions_cpp::Throw(COMMON_LOCATION, ErrorCode::kDriverNotEnoughRegion);
  m_entries.insert(it, entry);
  m_dirty = true;
}

void GptPartitions::Delete(const Guid& unique) {
  const std::size_t i = Find(unique);
  if (i == gpt_partitions_cpp::npos) gpt_partitions_cpp::Throw(COMMON_LOCATION, ErrorCode::kNoPortion);
  if (m_entries[i].GetAttributes() & kAttributeSystemUse) gpt_partitions_cpp::Throw(COMMON_LOCATION, ErrorCode::kGptVolumeForSystemUse);
  m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(i));
  m_dirty = true;
}

void GptPartitions::Move(const Guid& unique, unsigned long long start, unsigned long long length) {
  const std::size_t i = Find(unique);
  if (i == gpt_partitions_cpp::npos) gpt_partitions_cpp::Throw(COMMON_LOCATION, ErrorCode::kNoPortion);
  if (length == 0 || start + length < start) gpt_partitions_cpp::Throw(COMMON_LOCATION, ErrorCode::kDriverNotEnoughRegion);
  SmartPartitionEntry moved = m_entries[i];
  moved.SetStartingLBA(start);
  moved.SetEndingLBA(start + length - 1);
  GptPartitions copy(*this);
  copy.Delete(unique);
  copy.Create(moved);
  Swap(copy);
  m_dirty = true;
}

void GptPartitions::SetName(const Guid& unique, const Common::WString& name) {
  const std::size_t i = Find(unique);
  if (i == gpt_partitions_cpp::npos) gpt_partitions_cpp::Throw(COMMON_LOCATION, ErrorCode::kNoPortion);
  m_entries[i].SetName(name);
  m_dirty = true;
}

void GptPartitions::SetType(const Guid& unique, const Guid& type) {
  const std::size_t i = Find(unique);
  if (i == gpt_partitions_cpp::npos) gpt_partitions_cpp::Throw(COMMON_LOCATION, ErrorCode::kNoPortion);
  m_entries[i].SetPartitionTypeGUID(type);
  m_dirty = true;
}

void GptPartitions::SetNeedForSystemFlag(const Guid& unique, bool on) {
  const std::size_t i = Find(unique);
  if (i == gpt_partitions_cpp::npos) gpt_partitions_cpp::Throw(COMMON_LOCATION, ErrorCode::kNoPortion);
  const unsigned long long a = m_entries[i].GetAttributes();
  m_entries[i].SetAttributes(on ? (a | kAttributeSystemUse) : (a & ~kAttributeSystemUse));
  m_dirty = true;
}

// Writing.

void GptPartitions::WriteSectors(unsigned long long sector, const unsigned char* data, unsigned long long count) {
  const unsigned int size = m_disk->GetSectorSize();
  AlignedBuffer buffer;
  buffer.Create(static_cast<unsigned long>(count * size), size);
  std::memcpy(buffer.GetData(), data, static_cast<std::size_t>(count * size));
  Common::Error io = m_disk->IoOp(DiskOpWrite, sector, buffer.GetData(), count);
  if (io.Failed()) throw Error(io);
}

// The array in the header's geometry; entries read with a wider stride are
// written as 128-byte entries over the same bytes.
std::vector<unsigned char> GptPartitions::BuildArray() const {
  const unsigned int size = m_disk->GetSectorSize();
  const unsigned long long bytes = m_header.GetNumberOfPartitionEntries() * m_header.GetSizeOfPartitionEntry();
  std::vector<unsigned char> array(static_cast<std::size_t>(gpt_partitions_cpp::SectorsFor(bytes, size) * size), 0);
  std::size_t at = 0;
  for (const SmartPartitionEntry& e : m_entries) {
    if (e.IsFree()) continue;
    std::memcpy(array.data() + at, e.Bytes(), kEntrySize);
    at += kEntrySize;
  }
  return array;
}

void GptPartitions::StoreCopy(const PartitionTableHeader& header, const std::vector<unsigned char>& array) {
  const unsigned int size = m_disk->GetSectorSize();
  std::vector<unsigned char> sector(size, 0);
  std::memcpy(sector.data(), header.Bytes(), kHeaderSize);
  WriteSectors(header.GetMyLBA(), sector.data(), 1);
  WriteSectors(header.GetPartitionEntryLBA(), array.data(), array.size() / size);
}

void GptPartitions::Commit() {
  if (!m_dirty) return;
  const unsigned long long bytes = m_header.GetNumberOfPartitionEntries() * m_header.GetSizeOfPartitionEntry();
  if (m_header.GetSizeOfPartitionEntry() != kEntrySize) {
    m_header.SetNumberOfPartitionEntries(bytes / kEntrySize);
    m_header.SetSizeOfPartitionEntry(kEntrySize);
  }
  if (m_header.GetHeaderSize() != kHeaderSize) m_header.SetHeaderSize(kHeaderSize);
  const std::vector<unsigned char> array = BuildArray();
  // A table read from a disk that grew since it was written names its
  // backup where the smaller disk ended; readers look for it on the disk's
  // last sector. The commit puts it there, the usable range up to it.
  const unsigned long long arraySectors = array.size() / m_disk->GetSectorSize();
  const unsigned long long end = m_start == 1 ? m_disk->GetMaxAbsSector() : m_start + m_length - 1;
  // (Only with its own array in front of the usable range, which the
  // range's growth must not reach.)
  if (m_header.GetMyLBA() < m_header.GetAlternateLBA() && m_header.GetAlternateLBA() < end &&
      m_header.GetPartitionEntryLBA() + arraySectors <= m_header.GetFirstUsableLBA() && end > arraySectors + 1 &&
      end - arraySectors - 1 > m_header.GetLastUsableLBA()) {
    m_header.SetAlternateLBA(end);
    m_header.SetLastUsableLBA(end - arraySectors - 1);
    m_lastUsable = m_header.GetLastUsableLBA();
    m_otherCopy = end;
  }
  m_header.SetPartitionEntryArrayCRC32(Crc32(array.data(), static_cast<std::size_t>(bytes)));
  m_header.UpdateCrc();
  PartitionTableHeader other = m_header;
  other.SetMyLBA(m_header.GetAlternateLBA());
  other.SetAlternateLBA(m_header.GetMyLBA());
  other.SetPartitionEntryLBA(other.GetMyLBA() - array.size() / m_disk->GetSectorSize());
  other.UpdateCrc();
  StoreCopy(m_header, array);
  StoreCopy(other, array);
}

std::unique_ptr<GptPartitions> GptPartitionsRemover::Clone() const {
  return std::make_unique<GptPartitionsRemover>(*this);
}

void GptPartitionsRemover::Commit() {
  const unsigned int size = GetDisk()->GetSectorSize();
  std::vector<unsigned char> zero(size, 0);
  WriteSectors(GetHeader().GetMyLBA(), zero.data(), 1);
  WriteSectors(GetHeader().GetAlternateLBA(), zero.data(), 1);
}

}  // namespace Gpt
}  // namespace Fdisk
