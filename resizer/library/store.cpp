#include "resizer/library/store.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "resizer/errors.h"

namespace resizer {

namespace store_cpp { namespace {

// Header and value length of the record that starts at `p` (already known to
// lie inside its block).
struct StoreRecordView {
  unsigned int id;
  unsigned int header;
  unsigned int length;
};

StoreRecordView ViewStoreRecord(const unsigned char* p) {
  StoreRecordView v;
  v.id = Common::LoadLE16(p);
  if ((p[2] & 0x80) == 0) {
    v.header = 3;
    v.length = p[2];
  } else {
    v.header = 4;
    v.length = static_cast<unsigned int>((p[2] & 0x7F) << 8 | p[3]);
  }
  return v;
}

} }  // namespace store_cpp

void StoreBuilder::Add(unsigned int id, const void* value, unsigned long long size, bool keepEmpty) {
  if (id > kMaxRecordId) ThrowInternal(COMMON_LOCATION, "Internal error: invalid record id");
  const auto* bytes = static_cast<const unsigned char*>(value);
  while (size != 0 && bytes[size - 1] == 0) --size;
  if (size == 0 && !keepEmpty) return;
  if (size > kMaxRecordLength) ThrowInternal(COMMON_LOCATION, "Internal error: record is greater then 32K");
  const unsigned int header = size < 128 ? 3 : 4;
  const unsigned long long end = static_cast<unsigned long long>(m_used) + header + size;
  if (end > 0xFFFFFFFFull) ThrowInternal(COMMON_LOCATION, "Internal error: record store is too large");
  if (end > m_buffer.size()) {
    // Amortised growth: the larger of what is needed and twice what is used.
    m_buffer.resize(std::max<unsigned long long>(end, 2ull * m_used));
  }
  unsigned char* p = m_buffer.data() + m_used;
  Common::StoreLE16(p, static_cast<std::uint16_t>(id));
  if (header == 3) {
    p[2] = static_cast<unsigned char>(size);
  } else {
    p[2] = static_cast<unsigned char>(0x80 | (size >> 8));
    p[3] = static_cast<unsigned char>(size & 0xFF);
  }
  if (size != 0) std::memcpy(p + header, bytes, size);
  ++m_count;
  m_used = static_cast<unsigned int>(end);
}

void StoreBuilder::AddU8(unsigned int id, std::uint8_t value, bool keepEmpty) { Add(id, &value, 1, keepEmpty); }

void StoreBuilder::AddU16(unsigned int id, std::uint16_t value, bool keepEmpty) {
  unsigned char b[2];
  Common::StoreLE16(b, value);
  Add(id, b, 2, keepEmpty);
}

void StoreBuilder::AddU32(unsigned int id, std::uint32_t value, bool keepEmpty) {
  unsigned char b[4];
  Common::StoreLE32(b, value);
  Add(id, b, 4, keepEmpty);
}

void StoreBuilder::AddU64(unsigned int id, unsigned long long value, bool keepEmpty) {
  unsigned char b[8];
  Common::StoreLE64(b, value);
  Add(id, b, 8, keepEmpty);
}

void StoreBuilder::Get(void* destination) const {
  std::vector<const unsigned char*> records;
  records.reserve(m_count);
  for (unsigned int at = 0; at < m_used;) {
    const unsigned char* p = m_buffer.data() + at;
    records.push_back(p);
    const store_cpp::StoreRecordView v = store_cpp::ViewStoreRecord(p);
    at += v.header + v.length;
  }
  std::sort(records.begin(), records.end(), [](const unsigned char* a, const unsigned char* b) {
    return Common::LoadLE16(a) < Common::LoadLE16(b);
  });
  auto* out = static_cast<unsigned char*>(destination);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0 && Common::LoadLE16(records[i]) == Common::LoadLE16(records[i - 1]))
      ThrowInternal(COMMON_LOCATION, "Internal error: two records with the same id");
    const store_cpp::StoreRecordView v = store_cpp::ViewStoreRecord(records[i]);
    std::memcpy(out, records[i], v.header + v.length);
    out += v.header + v.length;
  }
}

std::vector<unsigned char> StoreBuilder::Export() const {
  std::vector<unsigned char> block(m_used);
  if (m_used != 0) Get(block.data());
  return block;
}

StoreReader::StoreReader(const void* data, unsigned int size) {
  const auto* base = static_cast<const unsigned char*>(data);
  // A record block's bytes only: whoever read the block names it.
  if (base == nullptr || size < 3)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "record block", kDamageSingle, kDamageNoOffset, "%u bytes", size);
  // One walk validates and counts; only then is anything sized from the count.
  unsigned int count = 0;
  unsigned int at = 0;
  unsigned int previous = 0;
  for (;;) {
    const unsigned int id = Common::LoadLE16(base + at);
    if (count > 0 && id <= previous)
      ThrowDamage<CorruptImage>(COMMON_LOCATION, "record block", kDamageSingle, at, "record %u after record %u", id,
                                previous);  // as above: bytes only
    unsigned int header = 3;
    unsigned int length = base[at + 2];
    if ((length & 0x80) != 0) {
      if (size - at < 4)
        ThrowDamage<CorruptImage>(COMMON_LOCATION, "record block", kDamageSingle, at,
                                  "record %u's long length cut at byte %u of %u", id, at,
                                  size);  // as above: bytes only
      header = 4;
      length = (length & 0x7F) << 8 | base[at + 3];
    }
    if (length > size - at - header)
      ThrowDamage<CorruptImage>(COMMON_LOCATION, "record block", kDamageSingle, at,
                                "record %u of %u bytes beyond the block's %u", id, length,
                                size);  // as above: bytes only
    ++count;
    previous = id;
    at += header + length;
    if (at == size) break;
    if (size - at < 3)
      ThrowDamage<CorruptImage>(COMMON_LOCATION, "record block", kDamageSingle, at, "%u bytes left after record %u",
                                size - at, id);  // as above: bytes only
  }
  m_records.reserve(count);
  for (at = 0; at < size;) {
    m_records.push_back(base + at);
    const store_cpp::StoreRecordView v = store_cpp::ViewStoreRecord(base + at);
    at += v.header + v.length;
  }
  m_understood.assign(count, false);
  for (unsigned int i = 0; i < count; ++i)
    if (Common::LoadLE16(m_records[i]) >= kOptionalRecord) m_understood[i] = true;
}

int StoreReader::Find(unsigned int id) const {
  if (id > kMaxRecordId) return -1;
  std::size_t low = 0;
  std::size_t high = m_records.size();
  while (low < high) {
    const std::size_t mid = (low + high) / 2;
    const unsigned int probe = Common::LoadLE16(m_records[mid]);
    if (probe == id) return static_cast<int>(mid);
    if (probe < id) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return -1;
}

bool StoreReader::GetPtr(unsigned int id, const unsigned char*& value, unsigned int& size) {
  const int index = Find(id);
  if (index < 0) return false;
  GetValueAndSize(static_cast<unsigned int>(index), value, size);
  m_understood[static_cast<std::size_t>(index)] = true;
  return true;
}

bool StoreReader::Get(unsigned int id, void* destination, unsigned int size) {
  auto* out = static_cast<unsigned char*>(destination);
  const unsigned char* value = nullptr;
  unsigned int length = 0;
  if (!GetPtr(id, value, length)) {
    if (size != 0) std::memset(out, 0, size);
    return false;
  }
  if (length > size) throw UnsupportedImageVersion(COMMON_LOCATION);
  if (length != 0) std::memcpy(out, value, length);
  if (size > length) std::memset(out + length, 0, size - length);
  return true;
}

bool StoreReader::GetU8(unsigned int id, std::uint8_t& value) { return Get(id, &value, 1); }

bool StoreReader::GetU16(unsigned int id, std::uint16_t& value) {
  unsigned char b[2];
  const bool found = Get(id, b, 2);
  value = Common::LoadLE16(b);
  return found;
}

bool StoreReader::GetU32(unsigned int id, std::uint32_t& value) {
  unsigned char b[4];
  const bool found = Get(id, b, 4);
  value = Common::LoadLE32(b);
  return found;
}

bool StoreReader::GetU64(unsigned int id, unsigned long long& value) {
  unsigned char b[8];
  const bool found = Get(id, b, 8);
  value = Common::LoadLE64(b);
  return found;
}

void StoreReader::GetValueAndSize(unsigned int index, const unsigned char*& value, unsigned int& size) const {
  if (index >= m_records.size())
    ThrowInternal(COMMON_LOCATION, "Internal error: attempt to iterate StoreReader items out of boundaries");
  const store_cpp::StoreRecordView v = store_cpp::ViewStoreRecord(m_records[index]);
  value = m_records[index] + v.header;
  size = v.length;
}

unsigned int StoreReader::GetId(unsigned int index) const {
  if (index >= m_records.size())
    ThrowInternal(COMMON_LOCATION, "Internal error: attempt to iterate StoreReader items out of boundaries");
  return Common::LoadLE16(m_records[index]);
}

void StoreReader::Done() const {
  if (std::find(m_understood.begin(), m_understood.end(), false) != m_understood.end())
    throw UnsupportedImageVersion(COMMON_LOCATION);
}

void StoreReader::Iterator::GetCurrent(unsigned int& id, const unsigned char*& value, unsigned int& size) const {
  if (!IsValid())
    ThrowInternal(COMMON_LOCATION, "Internal error: attempt to iterate StoreReader items out of boundaries");
  id = m_reader.GetId(m_index);
  m_reader.GetValueAndSize(m_index, value, size);
}

}  // namespace resizer
