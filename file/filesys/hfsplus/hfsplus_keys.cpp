// The B-tree keys of the HFS+ volume engine.

#include "file/filesys/hfsplus/hfsplus_keys.h"

#include <algorithm>
#include <cstring>

#include "resizer/hfsplus/btree_keys.h"

namespace hfsplus {

namespace hfsplus_keys_cpp { namespace {

const unsigned short* Units(const be16* name) { return reinterpret_cast<const unsigned short*>(name); }

} }  // namespace hfsplus_keys_cpp

SpecialFileWithBTreeKey::SpecialFileWithBTreeKey() { std::memset(m_key, 0, sizeof m_key); }

SpecialFileWithBTreeKey::SpecialFileWithBTreeKey(const tHFSPlusCatalogKey& key) : SpecialFileWithBTreeKey() {
  CopyFromDisk({reinterpret_cast<const unsigned char*>(&key), sizeof key}, kCatalogKeyMaxBytes);
}

SpecialFileWithBTreeKey::SpecialFileWithBTreeKey(const tHFSPlusAttributeKey& key) : SpecialFileWithBTreeKey() {
  CopyFromDisk({reinterpret_cast<const unsigned char*>(&key), sizeof key}, kAttributeKeyMaxBytes);
}

SpecialFileWithBTreeKey::SpecialFileWithBTreeKey(const tHFSPlusExtentKey& key) : SpecialFileWithBTreeKey() {
  CopyFromDisk({reinterpret_cast<const unsigned char*>(&key), sizeof key}, kExtentKeyBytes);
}

SpecialFileWithBTreeKey::SpecialFileWithBTreeKey(const SpecialFileWithBTreeKey& other) {
  std::memcpy(m_key, other.m_key, sizeof m_key);
}

SpecialFileWithBTreeKey& SpecialFileWithBTreeKey::operator=(const SpecialFileWithBTreeKey& other) {
  CopyArea(other, kKeyAreaBytes);
  return *this;
}

void SpecialFileWithBTreeKey::CopyArea(const SpecialFileWithBTreeKey& other, unsigned int bytes) {
  if (this != &other) std::memcpy(m_key, other.m_key, bytes);
}

void SpecialFileWithBTreeKey::CopyFromDisk(std::span<const unsigned char> source, unsigned int shapeBytes) {
  using resizer::hfsplus::StoredKeyFault;
  using resizer::hfsplus::StoredKeyKind;
  const StoredKeyKind shape = shapeBytes == kExtentKeyBytes         ? StoredKeyKind::kExtents
                              : shapeBytes == kAttributeKeyMaxBytes ? StoredKeyKind::kAttribute
                                                                    : StoredKeyKind::kCatalog;
  const char* kind = shape == StoredKeyKind::kExtents     ? "extents key"
                     : shape == StoredKeyKind::kAttribute ? "attribute key"
                                                          : "catalog key";
  switch (resizer::hfsplus::LoadStoredKey(shape, source, m_key)) {
    case StoredKeyFault::kNone:
      return;
    case StoredKeyFault::kShort:
      if (source.size() < 2) ThrowCorrupted(COMMON_LOCATION, kind, File::kSingle, "%zu bytes", source.size());
      ThrowCorrupted(COMMON_LOCATION, kind, File::kSingle, "a key of %u bytes in %zu, room for %u",
                     Common::LoadBE16(source.data()) + 2u, source.size(), shapeBytes);
    case StoredKeyFault::kName: {
      // The name's length word as the key holds it: 0 when the key ends first.
      const unsigned int length = Common::LoadBE16(source.data());
      const unsigned int at = shape == StoredKeyKind::kCatalog ? 6 : 12;
      const unsigned int units = length >= at ? Common::LoadBE16(source.data() + at) : 0;
      ThrowCorrupted(COMMON_LOCATION, kind, File::kSingle, "key length %u with a name of %u units", length, units);
    }
    case StoredKeyFault::kLength:
      break;
  }
  ThrowCorrupted(COMMON_LOCATION, kind, File::kSingle, "key length %u, not %u",
                 static_cast<unsigned int>(Common::LoadBE16(source.data())), static_cast<unsigned int>(kExtentKeyLength));
}

int SpecialFileWithBTreeKey::CompareCaseSensitive(const be16* a, unsigned short lengthA, const be16* b,
                                                  unsigned short lengthB) {
  return resizer::hfsplus::CompareCaseSensitive(hfsplus_keys_cpp::Units(a), lengthA, hfsplus_keys_cpp::Units(b), lengthB);
}

int SpecialFileWithBTreeKey::CompareCaseInsensitive(const be16* a, unsigned short lengthA, const be16* b,
                                                    unsigned short lengthB) {
  return resizer::hfsplus::CompareCaseInsensitive(hfsplus_keys_cpp::Units(a), lengthA, hfsplus_keys_cpp::Units(b), lengthB);
}

unsigned char SpecialFileWithBTreeKey::UpperByteToIndex(unsigned char upper) {
  return resizer::hfsplus::UpperByteToIndex(upper);
}

unsigned short SpecialFileWithBTreeKey::UniCharToLowCase(unsigned short character) {
  return resizer::hfsplus::UniCharToLowCase(character);
}

// ---- catalog ----

CatalogFileKey::CatalogFileKey(const tHFSPlusCatalogKey& key) : SpecialFileWithBTreeKey(key) {}

CatalogFileKey::CatalogFileKey(std::span<const unsigned char> key) { CopyFromDisk(key, kShapeBytes); }

CatalogFileKey::CatalogFileKey(std::uint32_t parentId, const tHFSUniStr255& name) {
  const unsigned int length = name.length.Get();
  if (length > kMaxNameUnits) ThrowCorrupted(COMMON_LOCATION, "CNID", parentId, "a name of %u units for a catalog key", length);
  Common::StoreBE32(m_key + 2, parentId);
  std::memcpy(m_key + 6, &name, 2 + 2 * length);
  Common::StoreBE16(m_key, static_cast<std::uint16_t>(6 + 2 * length));
}

CatalogFileKey::CatalogFileKey(std::uint32_t id) {
  Common::StoreBE32(m_key + 2, id);
  Common::StoreBE16(m_key, 6);
}

HFSPlusString CatalogFileKey::NameString() const {
  // The area may have been written through Bytes(): check before copying.
  if (NameLength() > kMaxNameUnits) ThrowCorrupted(COMMON_LOCATION, "catalog key", File::kSingle, "a name of %u units", static_cast<unsigned int>(NameLength()));
  tHFSUniStr255 name{};
  std::memcpy(&name, m_key + 6, 2 + 2 * NameLength());
  return HFSPlusString(name);
}

int CatalogFileKey::CompareWith(const CatalogFileKey& other, bool caseSensitive) const {
  if (ParentId() != other.ParentId()) return ParentId() < other.ParentId() ? -1 : 1;
  // Never past the key area, whatever was written into it.
  const auto a = static_cast<unsigned short>(std::min<unsigned int>(NameLength(), kMaxNameUnits));
  const auto b = static_cast<unsigned short>(std::min<unsigned int>(other.NameLength(), kMaxNameUnits));
  return resizer::hfsplus::CompareCatalogNames(hfsplus_keys_cpp::Units(Name()), a, hfsplus_keys_cpp::Units(other.Name()), b, caseSensitive);
}

// ---- attributes ----

AttributeFileKey::AttributeFileKey(const tHFSPlusAttributeKey& key) : SpecialFileWithBTreeKey(key) {}

AttributeFileKey::AttributeFileKey(std::span<const unsigned char> key) { CopyFromDisk(key, kShapeBytes); }

AttributeFileKey::AttributeFileKey(std::uint32_t fileId, std::uint32_t startBlock, const tHFSUniStr255& name) {
  const unsigned int length = name.length.Get();
  if (length > kMaxAttributeNameUnits) ThrowUnsupported(COMMON_LOCATION);
  Common::StoreBE32(m_key + 4, fileId);
  Common::StoreBE32(m_key + 8, startBlock);
  std::memcpy(m_key + 12, &name, 2 + 2 * length);
  Common::StoreBE16(m_key, static_cast<std::uint16_t>(12 + 2 * length));
}

AttributeFileKey& AttributeFileKey::operator=(const AttributeFileKey& other) {
  CopyArea(other, kShapeBytes);
  return *this;
}

int AttributeFileKey::CompareWith(const AttributeFileKey& other, bool caseSensitive) const {
  return CompareAttributeKeys(DecodePrefix<tHFSPlusAttributeKey>(std::span<const unsigned char>(m_key, Size())),
                              DecodePrefix<tHFSPlusAttributeKey>(std::span<const unsigned char>(other.m_key, other.Size())),
                              caseSensitive);
}

// ---- extents overflow ----

ExtentsOverflowFileKey::ExtentsOverflowFileKey(const tHFSPlusExtentKey& key) : SpecialFileWithBTreeKey(key) {}

ExtentsOverflowFileKey::ExtentsOverflowFileKey(std::span<const unsigned char> key) { CopyFromDisk(key, kShapeBytes); }

ExtentsOverflowFileKey::ExtentsOverflowFileKey(unsigned char forkType, std::uint32_t fileId,
                                               std::uint32_t startBlock) {
  Common::StoreBE16(m_key, kExtentKeyLength);
  m_key[2] = forkType;
  m_key[3] = 0;
  Common::StoreBE32(m_key + 4, fileId);
  Common::StoreBE32(m_key + 8, startBlock);
}

ExtentsOverflowFileKey& ExtentsOverflowFileKey::operator=(const ExtentsOverflowFileKey& other) {
  CopyArea(other, kShapeBytes);
  return *this;
}

int ExtentsOverflowFileKey::CompareWith(const ExtentsOverflowFileKey& other) const {
  return CompareExtentKeys(DecodePrefix<tHFSPlusExtentKey>(std::span<const unsigned char>(m_key, kShapeBytes)),
                           DecodePrefix<tHFSPlusExtentKey>(std::span<const unsigned char>(other.m_key, kShapeBytes)));
}

}  // namespace hfsplus
