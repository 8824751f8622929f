#include "file/filesys/ntfs/ntfs_attribute_list.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_tables.h"

namespace ntfs {

namespace ntfs_attribute_list_cpp { namespace {

const resizer::NTFSAttrListRecord& AsRecord(const attribute_list_t::Entry& entry) {
  return *reinterpret_cast<const resizer::NTFSAttrListRecord*>(entry.data());
}

const char16_t* EntryName(const resizer::NTFSAttrListRecord& entry) {
  return reinterpret_cast<const char16_t*>(reinterpret_cast<const unsigned char*>(&entry) + entry.nameOffset);
}

// Units may lie at any alignment: compared through their bytes.
char16_t UnitAt(const char16_t* name, std::uint32_t i) {
  return static_cast<char16_t>(Common::LoadLE16(reinterpret_cast<const unsigned char*>(name) + 2u * i));
}

bool SameName(const char16_t* a, std::uint32_t aLength, const char16_t* b, std::uint32_t bLength) {
  return aLength == bLength && (aLength == 0 || std::memcmp(a, b, 2u * aLength) == 0);
}

} }  // namespace ntfs_attribute_list_cpp

int NamesCollator::Compare(const char16_t* a, std::uint32_t aLength, const char16_t* b, std::uint32_t bLength,
                           bool caseSensitive) const {
  const std::uint32_t common = std::min(aLength, bLength);
  for (std::uint32_t i = 0; i < common; ++i) {
    char16_t x = ntfs_attribute_list_cpp::UnitAt(a, i);
    char16_t y = ntfs_attribute_list_cpp::UnitAt(b, i);
    if (!caseSensitive) {
      x = m_upcase.Upcase(x);
      y = m_upcase.Upcase(y);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  if (aLength == bLength) return 0;
  return aLength < bLength ? -1 : 1;
}

int AttributeNamesCollator::Compare(const char16_t* a, std::uint32_t aLength, const char16_t* b,
                                    std::uint32_t bLength) const {
  const int folded = m_names.Compare(a, aLength, b, bLength, false);
  return folded != 0 ? folded : m_names.Compare(a, aLength, b, bLength, true);
}

// --- iterator ---

const resizer::NTFSAttrListRecord& attribute_list_t::const_iterator::operator*() const {
  return ntfs_attribute_list_cpp::AsRecord(m_type->second[m_index]);
}

attribute_list_t::const_iterator& attribute_list_t::const_iterator::operator++() {
  if (m_list == nullptr || m_type == m_list->m_types.end()) return *this;
  if (++m_index >= m_type->second.size()) {
    ++m_type;
    m_index = 0;
  }
  return *this;
}

bool attribute_list_t::const_iterator::operator==(const const_iterator& other) const {
  if (m_list != other.m_list) return false;
  if (m_list == nullptr) return true;
  if (m_type != other.m_type) return false;
  return m_type == m_list->m_types.end() || m_index == other.m_index;
}

attribute_list_t::const_iterator attribute_list_t::begin() const {
  const_iterator it;
  it.m_list = this;
  it.m_type = m_types.begin();
  return it;
}

attribute_list_t::const_iterator attribute_list_t::end() const {
  const_iterator it;
  it.m_list = this;
  it.m_type = m_types.end();
  return it;
}

// --- entries ---

resizer::NTFSAttrListRecord* attribute_list_t::initialize_record(resizer::NTFSAttrListRecord* entry,
                                                                const resizer::NTFSFileReference& reference,
                                                                const resizer::NTFSAttrHeader* header) {
  const std::uint32_t length = resizer::kAttrListEntryMinimum + 2u * header->nameLength;
  std::memset(entry, 0, length);
  entry->type.Set(header->attrType.Get());
  entry->entryLength.Set(static_cast<std::uint16_t>(length));
  entry->nameLength = header->nameLength;
  entry->nameOffset = static_cast<unsigned char>(resizer::kAttrListEntryMinimum);
  entry->startVcn.Set(resizer::ExtentVcn(*header));
  entry->reference = reference;
  entry->attrId.Set(header->attrId.Get());
  std::memcpy(reinterpret_cast<unsigned char*>(entry) + resizer::kAttrListEntryMinimum, resizer::AttrName(*header),
              2u * header->nameLength);
  return entry;
}

void attribute_list_t::load(const unsigned char* data, std::uint32_t size, unsigned long long valueByte) {
  Types loaded;
  // Where each loaded entry starts in the value, in the order of `loaded`.
  std::map<std::uint32_t, std::vector<std::uint32_t>> starts;
  std::uint32_t at = 0;
  const auto byteOf = [valueByte](std::uint32_t offset) {
    return valueByte == Common::kNoDamageOffset ? valueByte : valueByte + offset;
  };
  while (at < size) {
    // The end marker needs only its type.
    if (size - at >= 4 && Common::LoadLE32(data + at) == resizer::kAttrEnd) break;
    if (size - at < resizer::kAttrListEntryMinimum)
      File::ThrowCorruptedAt(COMMON_LOCATION, "attribute list", File::kSingle, byteOf(at), "an entry cut at byte %u", static_cast<unsigned int>(at));
    const auto& entry = *reinterpret_cast<const resizer::NTFSAttrListRecord*>(data + at);
    const std::uint32_t length = entry.entryLength.Get();
    const std::uint32_t nameEnd = entry.nameOffset + 2u * entry.nameLength;
    if (length < resizer::kAttrListEntryMinimum || length > size - at ||
        (entry.nameLength != 0 && (entry.nameOffset < resizer::kAttrListEntryMinimum || nameEnd > length)))
      File::ThrowCorruptedAt(COMMON_LOCATION, "attribute list", File::kSingle, byteOf(at), "an entry of %u bytes at byte %u", static_cast<unsigned int>(length), static_cast<unsigned int>(at));
    loaded[entry.type.Get()].emplace_back(data + at, data + at + length);
    starts[entry.type.Get()].push_back(at);
    at += length;
  }
  // Two entries naming one attribute record would make every walk in list
  // order come back to it. An entry is opened by its record's number alone,
  // so entries that differ only in the sequence number or the number's high
  // word name one attribute too.
  for (const auto& [type, entries] : loaded)
    for (std::size_t i = 0; i < entries.size(); ++i)
      for (std::size_t j = i + 1; j < entries.size(); ++j) {
        const resizer::NTFSAttrListRecord& a = ntfs_attribute_list_cpp::AsRecord(entries[i]);
        const resizer::NTFSAttrListRecord& b = ntfs_attribute_list_cpp::AsRecord(entries[j]);
        if (a.reference.recordLow.Get() == b.reference.recordLow.Get() && a.attrId.Get() == b.attrId.Get())
          File::ThrowCorruptedAt(COMMON_LOCATION, "attribute list", File::kSingle, byteOf(starts[type][j]),
                                 "two entries name one attribute");
      }
  for (auto& [type, entries] : loaded)
    for (Entry& entry : entries) m_types[type].push_back(std::move(entry));
}

void attribute_list_t::insert(const resizer::NTFSAttrListRecord* entry) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(entry);
  m_types[entry->type.Get()].emplace_back(bytes, bytes + entry->entryLength.Get());
}

bool attribute_list_t::remove(const const_iterator& at) {
  if (at.m_list != this || at.m_type == m_types.end()) return false;
  const auto type = m_types.find(at.m_type->first);
  type->second.erase(type->second.begin() + static_cast<std::ptrdiff_t>(at.m_index));
  if (type->second.empty()) m_types.erase(type);
  return true;
}

attribute_list_t::const_iterator attribute_list_t::find(std::uint32_t type,
                                                        const resizer::NTFSFileReference& reference,
                                                        std::uint16_t instance) const {
  const auto found = m_types.find(type);
  if (found == m_types.end()) return end();
  for (std::size_t i = 0; i < found->second.size(); ++i) {
    const resizer::NTFSAttrListRecord& entry = ntfs_attribute_list_cpp::AsRecord(found->second[i]);
    if (std::memcmp(&entry.reference, &reference, sizeof reference) == 0 && entry.attrId.Get() == instance) {
      const_iterator it;
      it.m_list = this;
      it.m_type = found;
      it.m_index = i;
      return it;
    }
  }
  return end();
}

attribute_list_t::const_iterator attribute_list_t::find(std::uint32_t type, const char16_t* name,
                                                        std::uint32_t nameLength, std::uint64_t lowestVcn,
                                                        const resizer::NTFSFileReference* reference,
                                                        const std::uint16_t* instance) const {
  const auto found = m_types.find(type);
  if (found == m_types.end()) return end();
  for (std::size_t i = 0; i < found->second.size(); ++i) {
    const resizer::NTFSAttrListRecord& entry = ntfs_attribute_list_cpp::AsRecord(found->second[i]);
    if (entry.startVcn.Get() != lowestVcn) continue;
    if (reference != nullptr) {
      if (std::memcmp(&entry.reference, reference, sizeof *reference) != 0) continue;
      if (instance != nullptr && entry.attrId.Get() != *instance) continue;
    }
    if (!ntfs_attribute_list_cpp::SameName(ntfs_attribute_list_cpp::EntryName(entry), entry.nameLength, name, nameLength)) continue;
    const_iterator it;
    it.m_list = this;
    it.m_type = found;
    it.m_index = i;
    return it;
  }
  return end();
}

std::uint32_t attribute_list_t::data_size() const {
  std::uint32_t size = 0;
  for (const auto& [type, entries] : m_types)
    for (const Entry& entry : entries) size += (ntfs_attribute_list_cpp::AsRecord(entry).entryLength.Get() + 7u) & 0xFFF8u;
  return size;
}

void attribute_list_t::data(unsigned char* buffer, const AttributeNamesCollator& collator) {
  std::uint32_t at = 0;
  for (auto& [type, entries] : m_types) {
    std::sort(entries.begin(), entries.end(), [&collator](const Entry& x, const Entry& y) {
      const resizer::NTFSAttrListRecord& a = ntfs_attribute_list_cpp::AsRecord(x);
      const resizer::NTFSAttrListRecord& b = ntfs_attribute_list_cpp::AsRecord(y);
      const int names = collator.Compare(ntfs_attribute_list_cpp::EntryName(a), a.nameLength, ntfs_attribute_list_cpp::EntryName(b), b.nameLength);
      if (names != 0) return names < 0;
      return a.startVcn.Get() < b.startVcn.Get();
    });
    for (const Entry& entry : entries) {
      const std::uint32_t length = ntfs_attribute_list_cpp::AsRecord(entry).entryLength.Get();
      const std::uint32_t rounded = (length + 7u) & 0xFFF8u;
      std::memcpy(buffer + at, entry.data(), length);
      // The padding must not carry whatever the buffer held.
      std::memset(buffer + at + length, 0, rounded - length);
      Common::StoreLE16(buffer + at + 4, static_cast<std::uint16_t>(rounded));
      at += rounded;
    }
  }
}

}  // namespace ntfs
