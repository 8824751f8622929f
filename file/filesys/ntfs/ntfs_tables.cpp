#include "file/filesys/ntfs/ntfs_tables.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_attribute.h"
#include "file/filesys/ntfs/ntfs_file_record.h"

namespace ntfs {

namespace ntfs_tables_cpp { namespace {

[[noreturn]] void ThrowCode(unsigned long long location, unsigned int code) {
  throw Common::Error(location, code, File::ErrorText(code));
}

// The unnamed $DATA of a system record, open for the call's length.
class SystemData {
 public:
  SystemData(NTFSDriver& driver, std::uint64_t record)
      : m_records(driver.GetFileRecordsManager()), m_record(m_records.Open(record)) {
    m_data = m_record.Find(resizer::kAttrData, nullptr, 0);
    if (m_data == nullptr) {
      m_records.Close(m_record);
      File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", record, driver.RecordByte(record), "no unnamed $DATA");
    }
  }
  ~SystemData() {
    m_record.Close(m_data);
    m_records.Close(m_record);
  }
  SystemData(const SystemData&) = delete;
  SystemData& operator=(const SystemData&) = delete;
  Attribute& Data() const { return *m_data; }

 private:
  FileRecordsManager& m_records;
  BaseFileRecordImpl& m_record;
  Attribute* m_data = nullptr;
};

} }  // namespace ntfs_tables_cpp

// --- AttrDefTable ---

AttrDefTable::AttrDefTable(NTFSDriver& driver) {
  ntfs_tables_cpp::SystemData data(driver, resizer::kRecordAttrDef);
  const std::uint64_t size = data.Data().Size();
  // The table is a row of whole records; anything else is damage, and a
  // size past any real table is refused before it is read.
  if (size > kMaxBytes || size % sizeof(resizer::NTFSAttrDefRecord) != 0) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", 4, driver.RecordByte(4), "$AttrDef of %llu bytes", static_cast<unsigned long long>(size));
  for (std::uint64_t at = 0; at < size; at += sizeof(resizer::NTFSAttrDefRecord)) {
    resizer::NTFSAttrDefRecord record{};
    if (data.Data().Read(at, sizeof record, &record) != sizeof record) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", 4, driver.RecordByte(4), "$AttrDef cut at byte %llu", static_cast<unsigned long long>(at));
    const std::uint32_t type = record.type.Get();
    // A bitmap is never smaller than 8 bytes, whatever the table says.
    if (type == resizer::kAttrBitmap && record.minimumSize.Get() == 0) {
      record.minimumSize.Set(8);
      // A negative maximum is "no limit" and stays one.
      const auto maximum = static_cast<std::int64_t>(record.maximumSize.Get());
      if (maximum >= 0 && maximum < 8) record.maximumSize.Set(8);
    }
    if (m_records.emplace(type, record).second) {
      AttrDefinition definition;
      definition.flags = record.flags.Get();
      const auto minimum = static_cast<std::int64_t>(record.minimumSize.Get());
      const auto maximum = static_cast<std::int64_t>(record.maximumSize.Get());
      definition.minimumSize = minimum < 0 ? 0 : static_cast<std::uint64_t>(minimum);
      // A negative maximum is the table's "no limit".
      definition.maximumSize = maximum < 0 ? ~0ull : static_cast<std::uint64_t>(maximum);
      m_definitions.emplace(type, definition);
    }
    if (type == resizer::kAttrEnd) break;
  }
}

const AttrDefinition* AttrDefTable::Find(std::uint32_t type) const {
  const auto found = m_definitions.find(type);
  return found != m_definitions.end() ? &found->second : nullptr;
}

// --- UpcaseTable ---

UpcaseTable::UpcaseTable(NTFSDriver& driver) {
  ntfs_tables_cpp::SystemData data(driver, resizer::kRecordUpCase);
  const std::uint64_t size = data.Data().Size();
  if (size == 0 || size > kMaxBytes || size % 2 != 0) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", 10, driver.RecordByte(10), "$UpCase of %llu bytes", static_cast<unsigned long long>(size));
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
  if (data.Data().Read(0, size, bytes.data()) != size) ntfs_tables_cpp::ThrowCode(COMMON_LOCATION, File::kReadError);
  m_table.resize(bytes.size() / 2);
  for (std::size_t i = 0; i < m_table.size(); ++i) m_table[i] = static_cast<char16_t>(Common::LoadLE16(&bytes[2 * i]));
  Check(driver.RecordByte(resizer::kRecordUpCase));
}

// A table the caller gives, not one read from the volume.
UpcaseTable::UpcaseTable(std::vector<char16_t> units) : m_table(std::move(units)) {
  if (m_table.empty() || m_table.size() > kMaxBytes / 2) File::ThrowCorrupted(COMMON_LOCATION, "MFT record", 10, "$UpCase of %zu units", m_table.size());
  Check();
}

void UpcaseTable::Check(unsigned long long at) const {
  const std::size_t length = m_table.size();
  for (std::size_t c = 0; c < length; ++c) {
    const char16_t up = m_table[c];
    if (up != c) {
      // An upper-case form maps to itself; one the table does not hold
      // cannot be shown to, and counts as damage.
      if (up >= length || m_table[up] != up) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", 10, at, "$UpCase maps U+%04X to U+%04X, which is no upper case", static_cast<unsigned int>(c), static_cast<unsigned int>(up));
    }
    if (c < 128) {
      const char16_t expected = c >= 'a' && c <= 'z' ? static_cast<char16_t>(c - 32) : static_cast<char16_t>(c);
      if (up != expected) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", 10, at, "$UpCase maps U+%04X to U+%04X", static_cast<unsigned int>(c), static_cast<unsigned int>(up));
    }
    if (c != 0 && up == 0) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", 10, at, "$UpCase maps U+%04X to U+0000", static_cast<unsigned int>(c));
  }
}

// --- Bitmap ---

Bitmap::Bitmap(NTFSDriver& driver, std::uint64_t record, std::uint32_t type, std::u16string name)
    : m_driver(&driver), m_recordNumber(record), m_type(type), m_name(std::move(name)) {
  m_record = &driver.GetFileRecordsManager().Open(record);
}

Bitmap::Bitmap(Attribute* attribute) : m_attribute(attribute) {
  // The caller found no attribute: nothing on the volume to place.
  if (attribute == nullptr) File::ThrowCorrupted(COMMON_LOCATION, "bitmap", File::kSingle, "no attribute to hold it");
}

Bitmap::~Bitmap() {
  if (m_record != nullptr) {
    if (m_ownsAttribute) m_record->Close(m_attribute);
    m_driver->GetFileRecordsManager().Close(*m_record);
  }
}

void Bitmap::Load() {
  if (m_attribute != nullptr) return;
  m_attribute = m_record->Find(m_type, m_name.data(), static_cast<std::uint32_t>(m_name.size()));
  if (m_attribute == nullptr) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_recordNumber, m_driver->RecordByte(m_recordNumber), "no bitmap attribute 0x%x", static_cast<unsigned int>(m_type));
  m_ownsAttribute = true;
}

bool Bitmap::Reserved(std::uint64_t) const { return false; }

void Bitmap::FreeBlocksDetected(std::uint64_t, std::uint64_t) {}

void Bitmap::ResetCursor(std::uint64_t bits) {
  if (CursorBit() >= bits) {
    m_base = 0;
    m_index = 0;
    m_bit = 0;
  }
}

std::uint64_t Bitmap::CountFreeBlocks() {
  Load();
  const std::uint64_t bytes = m_attribute->Size();
  const std::uint64_t bits = BitLimit(bytes * 8);
  ResetCursor(bits);
  const bool fromStart = CursorBit() == 0;
  std::uint64_t firstFree = ~0ull;
  std::uint64_t end = CursorBit();
  std::uint64_t count = 0;
  unsigned char chunk[kChunk];
  std::uint32_t index = m_index;
  unsigned int bit = m_bit;
  auto used = [&](std::uint64_t p, std::uint64_t next) {
    if (p > end) {
      FreeBlocksDetected(end, p - end);
      count += p - end;
    }
    end = std::max(end, next);
  };
  for (std::uint64_t base = m_base; base < bytes && base * 8 < bits; base += kChunk, index = 0, bit = 0) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunk, bytes - base));
    if (m_attribute->Read(base, n, chunk) != n) ntfs_tables_cpp::ThrowCode(COMMON_LOCATION, File::kReadError);
    for (; index < n; ++index, bit = 0) {
      const std::uint64_t first = (base + index) * 8;
      if (first >= bits) break;
      const unsigned char b = chunk[index];
      if (b == 0xFF) {
        used(std::max(first + bit, end), std::min(first + 8, bits));
        continue;
      }
      for (; bit < 8 && first + bit < bits; ++bit) {
        const std::uint64_t p = first + bit;
        if ((b & (1u << bit)) != 0)
          used(p, p + 1);
        else if (firstFree == ~0ull)
          firstFree = p;
      }
    }
  }
  if (bits > end) {
    FreeBlocksDetected(end, bits - end);
    count += bits - end;
  }
  if (fromStart && firstFree != ~0ull) {
    m_base = firstFree / 8 / kChunk * kChunk;
    m_index = static_cast<std::uint32_t>(firstFree / 8 - m_base);
    m_bit = static_cast<unsigned char>(firstFree % 8);
  }
  return count;
}

std::uint64_t Bitmap::Available() {
  if (m_free == 0) m_free = CountFreeBlocks();
  return m_free;
}

std::vector<Bitmap::Extent> Bitmap::Allocate(std::uint32_t count, std::uint32_t* obtained, bool grow) {
  Load();
  std::uint64_t bytes = m_attribute->Size();
  ResetCursor(BitLimit(bytes * 8));
  std::uint64_t limit = BitLimit(bytes * 8);
  std::uint32_t remaining = count;
  std::vector<Extent> result = Search(remaining, limit);
  while (remaining != 0 && grow) {
    // The search stopped at the end: the new bytes follow there.
    if (m_attribute->Write(bytes, 8, nullptr) != 8) break;
    bytes += 8;
    limit = BitLimit(bytes * 8);
    const std::vector<Extent> more = Search(remaining, limit);
    for (const Extent& extent : more) {
      if (!result.empty() && result.back().first + result.back().second == extent.first)
        result.back().second += extent.second;
      else
        result.push_back(extent);
    }
  }
  if (obtained != nullptr) *obtained = count - remaining;
  return result;
}

std::vector<Bitmap::Extent> Bitmap::Search(std::uint32_t& remaining, std::uint64_t limit) {
  std::vector<Extent> result;
  std::unique_ptr<unsigned char[]> chunk(new (std::nothrow) unsigned char[kChunk]);
  if (!chunk) ntfs_tables_cpp::ThrowCode(COMMON_LOCATION, File::kOutOfMemory);
  const std::uint64_t bytes = m_attribute->Size();
  while (remaining != 0 && m_base < bytes && CursorBit() < limit) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunk, bytes - m_base));
    if (m_attribute->Read(m_base, n, chunk.get()) != n) ntfs_tables_cpp::ThrowCode(COMMON_LOCATION, File::kReadError);
    std::uint32_t taken = 0;
    for (; m_index < n && remaining != 0; ++m_index, m_bit = 0) {
      const std::uint64_t first = (m_base + m_index) * 8;
      if (first + m_bit >= limit) break;
      unsigned char& b = chunk[m_index];
      if (b == 0xFF) continue;
      for (; m_bit < 8 && remaining != 0; ++m_bit) {
        const std::uint64_t p = first + m_bit;
        if (p >= limit) break;
        if ((b & (1u << m_bit)) != 0 || Reserved(p)) continue;
        b = static_cast<unsigned char>(b | (1u << m_bit));
        --remaining;
        ++taken;
        if (!result.empty() && result.back().first + result.back().second == p)
          ++result.back().second;
        else
          result.emplace_back(p, 1);
      }
      if (m_bit < 8) break;  // the count is met or the limit reached inside the byte
    }
    if (taken != 0) {
      if (m_attribute->Write(m_base, n, chunk.get()) != n) ntfs_tables_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
      if (m_free != 0) m_free -= std::min<std::uint64_t>(m_free, taken);
    }
    if (remaining == 0 || CursorBit() >= limit) break;
    m_base += n;
    m_index = 0;
    m_bit = 0;
  }
  return result;
}

void Bitmap::Free(const std::vector<Extent>& extents) {
  for (const Extent& extent : extents) Free(extent.first, extent.second);
}

void Bitmap::Free(std::uint64_t first, std::uint32_t length) {
  if (length == 0) return;
  try {
    Load();
    if (first < CursorBit()) {
      m_base = first / 8 / kChunk * kChunk;
      m_index = static_cast<std::uint32_t>(first / 8 - m_base);
      m_bit = static_cast<unsigned char>(first % 8);
    }
    const std::uint64_t count = (static_cast<std::uint64_t>(length) + first % 8 + 7) / 8;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(count));
    const std::uint64_t got = m_attribute->Read(first / 8, count, bytes.data());
    std::uint64_t cleared = 0;
    for (std::uint64_t k = 0; k < length; ++k) {
      const std::uint64_t bit = first % 8 + k;
      if (bit / 8 >= got) break;
      unsigned char& b = bytes[static_cast<std::size_t>(bit / 8)];
      const unsigned char mask = static_cast<unsigned char>(1u << (bit % 8));
      if ((b & mask) != 0) {
        b = static_cast<unsigned char>(b & ~mask);
        ++cleared;
      }
    }
    if (got == 0 || cleared == 0) return;
    m_attribute->Write(first / 8, got, bytes.data());
    if (m_free != 0) m_free += cleared;
  } catch (const Common::Error&) {
    // Bits that cannot be cleared stay used: clusters are lost, never
    // handed out twice.
  }
}

// --- ClusterAllocator ---

ClusterAllocator::ClusterAllocator(NTFSDriver& driver)
    : Bitmap(driver, resizer::kRecordBitmap, resizer::kAttrData, std::u16string()),
      m_volume(driver),
      m_clusters(driver.ClusterCount()) {}

std::uint64_t ClusterAllocator::BitLimit(std::uint64_t bits) const { return std::min(bits, m_clusters); }

void ClusterAllocator::Free(std::uint64_t lcn, std::uint64_t length) {
  while (length != 0) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, 0x80000000u));
    Free(lcn, n);
    lcn += n;
    length -= n;
  }
}

void ClusterAllocator::Free(std::uint64_t first, std::uint32_t length) {
  // A freed cluster's cached data is let go before its bit clears: written
  // back later it would land on whatever takes the cluster next, and a
  // buffer of the whole cluster left behind refuses the MFT's record-sized
  // buffers where the MFT grows into it.
  const std::uint64_t perCluster = m_volume.SectorsPerCluster();
  if (first < m_clusters) m_volume.DiscardBuffers(first * perCluster, std::min<std::uint64_t>(length, m_clusters - first) * perCluster);
  Bitmap::Free(first, length);
}

}  // namespace ntfs
