#pragma once

// The keys of the three HFS+ B-trees, one set for both editors (this
// folder's and the mounted volume's of file/filesys/hfsplus): one 518-byte
// area in on-disk form (big-endian, starting with the key length), the
// catalog, attribute and extents shapes over it with their builders, fields
// and orders. A key taken from a node is checked through LoadStoredKey
// (btree_keys.h) and never cut. What a side says of a bad key is its
// `Words` policy:
//   BadStoredKey(kind, fault, source)   a key from disk that does not fit
//   BadKeyRoom()                        a key copied into a room past the area
//   LongCatalogName(parentId, units)    a built catalog key's name past 255
//   LongAttributeName(units)            a built attribute key's name past 127
//   LongStoredName(units), NameOf(name) a catalog key's name past 255 units,
//                                       and the side's string of a name
// Members a side never calls need no word.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/endian.h"
#include "common/fs_formats/hfsplus_format.h"
#include "resizer/hfsplus/btree_keys.h"

namespace resizer::hfsplus {

template <class Words>
class TreeKey {
 public:
  static constexpr unsigned int kRoom = ::hfsplus::kCatalogKeyMaxBytes;
  static constexpr unsigned int kKeyAreaBytes = kRoom;

  TreeKey() = default;
  // A stored key of a class whose keys take at most `room` bytes; a longer
  // one is refused, never cut.
  TreeKey(const unsigned char* stored, unsigned int available, unsigned int room) {
    if (stored == nullptr || room > kRoom) Words::BadKeyRoom();
    const unsigned int size = ::hfsplus::StoredKeyBytes({stored, available}, room);
    if (size == 0) Words::BadKeyRoom();
    std::memcpy(raw, stored, size);
  }
  explicit TreeKey(const ::hfsplus::tHFSPlusCatalogKey& key) { Load(StoredKeyKind::kCatalog, BytesOf(key)); }
  explicit TreeKey(const ::hfsplus::tHFSPlusAttributeKey& key) { Load(StoredKeyKind::kAttribute, BytesOf(key)); }
  explicit TreeKey(const ::hfsplus::tHFSPlusExtentKey& key) { Load(StoredKeyKind::kExtents, BytesOf(key)); }
  virtual ~TreeKey() = default;
  TreeKey(const TreeKey&) = default;
  TreeKey& operator=(const TreeKey&) = default;

  std::uint16_t KeyLength() const { return Common::LoadBE16(raw); }
  // key length + 2: the bytes the key occupies in a record.
  unsigned int Size() const { return KeyLength() + 2u; }
  const unsigned char* Bytes() const { return raw; }
  unsigned char* Bytes() { return raw; }

  // The name orders of the catalog and the attributes file, over arrays of
  // big-endian units: -1, 0 or 1. One folding for the whole program.
  static int CompareCaseSensitive(const ::hfsplus::be16* a, unsigned short lengthA, const ::hfsplus::be16* b,
                                  unsigned short lengthB) {
    return ::resizer::hfsplus::CompareCaseSensitive(Units(a), lengthA, Units(b), lengthB);
  }
  static int CompareCaseInsensitive(const ::hfsplus::be16* a, unsigned short lengthA, const ::hfsplus::be16* b,
                                    unsigned short lengthB) {
    return ::resizer::hfsplus::CompareCaseInsensitive(Units(a), lengthA, Units(b), lengthB);
  }
  static unsigned char UpperByteToIndex(unsigned char upper) { return ::resizer::hfsplus::UpperByteToIndex(upper); }
  static unsigned short UniCharToLowCase(unsigned short character) { return ::resizer::hfsplus::UniCharToLowCase(character); }

 protected:
  template <class T>
  static std::span<const unsigned char> BytesOf(const T& key) {
    return {reinterpret_cast<const unsigned char*>(&key), sizeof key};
  }
  static const unsigned short* Units(const ::hfsplus::be16* name) {
    return reinterpret_cast<const unsigned short*>(name);
  }
  // Zeroes the kind's room of the area, then copies the key at the front of
  // `source` after the kind's checks.
  void Load(StoredKeyKind kind, std::span<const unsigned char> source) {
    const StoredKeyFault fault = LoadStoredKey(kind, source, raw);
    if (fault != StoredKeyFault::kNone) Words::BadStoredKey(kind, fault, source);
  }
  // The editor's form of a key from a node: a record pointer and the bytes
  // it has.
  void Load(StoredKeyKind kind, const unsigned char* stored, unsigned int available) {
    if (stored == nullptr) Words::BadStoredKey(kind, StoredKeyFault::kShort, {});
    Load(kind, {stored, available});
  }
  void CopyArea(const TreeKey& other, unsigned int bytes) {
    if (this != &other) std::memcpy(raw, other.raw, bytes);
  }

 public:
  // The key as stored, zero past it.
  unsigned char raw[kRoom] = {};
};

template <class Words>
class CatalogKeyOf : public TreeKey<Words> {
 public:
  static constexpr unsigned int kShapeBytes = ::hfsplus::kCatalogKeyMaxBytes;

  CatalogKeyOf() = default;
  explicit CatalogKeyOf(const ::hfsplus::tHFSPlusCatalogKey& key) : TreeKey<Words>(key) {}
  // The key bytes as a node holds them; the span may run on past the key.
  explicit CatalogKeyOf(std::span<const unsigned char> key) { this->Load(StoredKeyKind::kCatalog, key); }
  CatalogKeyOf(const unsigned char* stored, unsigned int available) {
    this->Load(StoredKeyKind::kCatalog, stored, available);
  }
  CatalogKeyOf(std::uint32_t parentId, const ::hfsplus::tHFSUniStr255& name) {
    const unsigned int length = name.length.Get();
    if (length > ::hfsplus::kMaxNameUnits) Words::LongCatalogName(parentId, length);
    Common::StoreBE32(this->raw + 2, parentId);
    std::memcpy(this->raw + 6, &name, 2 + 2 * length);
    Common::StoreBE16(this->raw, static_cast<std::uint16_t>(6 + 2 * length));
  }
  // The key of a thread record: the id and an empty name.
  explicit CatalogKeyOf(std::uint32_t id) {
    Common::StoreBE32(this->raw + 2, id);
    Common::StoreBE16(this->raw, 6);
  }
  CatalogKeyOf(const CatalogKeyOf&) = default;
  CatalogKeyOf& operator=(const CatalogKeyOf&) = default;

  std::uint32_t ParentId() const { return Common::LoadBE32(this->raw + 2); }
  unsigned short NameLength() const { return Common::LoadBE16(this->raw + 6); }
  const ::hfsplus::be16* Name() const { return reinterpret_cast<const ::hfsplus::be16*>(this->raw + 8); }
  // The name in the side's own string type.
  auto NameString() const {
    // The area may have been written through Bytes(): check before copying.
    if (NameLength() > ::hfsplus::kMaxNameUnits) Words::LongStoredName(NameLength());
    ::hfsplus::tHFSUniStr255 name{};
    std::memcpy(&name, this->raw + 6, 2 + 2 * NameLength());
    return Words::NameOf(name);
  }

 protected:
  int CompareWith(const CatalogKeyOf& other, bool caseSensitive) const {
    if (ParentId() != other.ParentId()) return ParentId() < other.ParentId() ? -1 : 1;
    // Never past the key area, whatever was written into it.
    const auto a = static_cast<unsigned short>(std::min<unsigned int>(NameLength(), ::hfsplus::kMaxNameUnits));
    const auto b = static_cast<unsigned short>(std::min<unsigned int>(other.NameLength(), ::hfsplus::kMaxNameUnits));
    return CompareCatalogNames(this->Units(Name()), a, this->Units(other.Name()), b, caseSensitive);
  }
};

template <class Words>
class AttributeKeyOf : public TreeKey<Words> {
 public:
  static constexpr unsigned int kShapeBytes = ::hfsplus::kAttributeKeyMaxBytes;

  AttributeKeyOf() = default;
  explicit AttributeKeyOf(const ::hfsplus::tHFSPlusAttributeKey& key) : TreeKey<Words>(key) {}
  explicit AttributeKeyOf(std::span<const unsigned char> key) { this->Load(StoredKeyKind::kAttribute, key); }
  AttributeKeyOf(const unsigned char* stored, unsigned int available) {
    this->Load(StoredKeyKind::kAttribute, stored, available);
  }
  AttributeKeyOf(std::uint32_t fileId, std::uint32_t startBlock, const ::hfsplus::tHFSUniStr255& name) {
    const unsigned int length = name.length.Get();
    if (length > ::hfsplus::kMaxAttributeNameUnits) Words::LongAttributeName(length);
    Common::StoreBE32(this->raw + 4, fileId);
    Common::StoreBE32(this->raw + 8, startBlock);
    std::memcpy(this->raw + 12, &name, 2 + 2 * length);
    Common::StoreBE16(this->raw, static_cast<std::uint16_t>(12 + 2 * length));
  }
  AttributeKeyOf(const AttributeKeyOf&) = default;
  // Copies the 268 bytes the shape uses.
  AttributeKeyOf& operator=(const AttributeKeyOf& other) {
    this->CopyArea(other, kShapeBytes);
    return *this;
  }

  std::uint32_t FileId() const { return Common::LoadBE32(this->raw + 4); }
  std::uint32_t StartBlock() const { return Common::LoadBE32(this->raw + 8); }
  unsigned short NameLength() const { return Common::LoadBE16(this->raw + 12); }
  const ::hfsplus::be16* Name() const { return reinterpret_cast<const ::hfsplus::be16*>(this->raw + 14); }

 protected:
  int CompareWith(const AttributeKeyOf& other, bool caseSensitive) const {
    using ::hfsplus::DecodePrefix;
    using ::hfsplus::tHFSPlusAttributeKey;
    return ::hfsplus::CompareAttributeKeys(
        DecodePrefix<tHFSPlusAttributeKey>(std::span<const unsigned char>(this->raw, this->Size())),
        DecodePrefix<tHFSPlusAttributeKey>(std::span<const unsigned char>(other.raw, other.Size())), caseSensitive);
  }
};

template <class Words>
class ExtentsKeyOf : public TreeKey<Words> {
 public:
  static constexpr unsigned int kShapeBytes = ::hfsplus::kExtentKeyBytes;

  ExtentsKeyOf() = default;
  explicit ExtentsKeyOf(const ::hfsplus::tHFSPlusExtentKey& key) : TreeKey<Words>(key) {}
  explicit ExtentsKeyOf(std::span<const unsigned char> key) { this->Load(StoredKeyKind::kExtents, key); }
  ExtentsKeyOf(const unsigned char* stored, unsigned int available) {
    this->Load(StoredKeyKind::kExtents, stored, available);
  }
  ExtentsKeyOf(unsigned char forkType, std::uint32_t fileId, std::uint32_t startBlock) {
    Common::StoreBE16(this->raw, ::hfsplus::kExtentKeyLength);
    this->raw[2] = forkType;
    this->raw[3] = 0;
    Common::StoreBE32(this->raw + 4, fileId);
    Common::StoreBE32(this->raw + 8, startBlock);
  }
  ExtentsKeyOf(const ExtentsKeyOf&) = default;
  // Copies the 12 bytes the shape uses.
  ExtentsKeyOf& operator=(const ExtentsKeyOf& other) {
    this->CopyArea(other, kShapeBytes);
    return *this;
  }

  unsigned char ForkType() const { return this->raw[2]; }
  std::uint32_t FileId() const { return Common::LoadBE32(this->raw + 4); }
  std::uint32_t StartBlock() const { return Common::LoadBE32(this->raw + 8); }

  // -1, 0 or 1: fork type, file, then start block.
  int Compare(const ExtentsKeyOf& other) const {
    using ::hfsplus::DecodePrefix;
    using ::hfsplus::tHFSPlusExtentKey;
    const int r = ::hfsplus::CompareExtentKeys(
        DecodePrefix<tHFSPlusExtentKey>(std::span<const unsigned char>(this->raw, kShapeBytes)),
        DecodePrefix<tHFSPlusExtentKey>(std::span<const unsigned char>(other.raw, kShapeBytes)));
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
  }
  bool operator==(const ExtentsKeyOf& o) const { return Compare(o) == 0; }
  bool operator!=(const ExtentsKeyOf& o) const { return Compare(o) != 0; }
  bool operator<(const ExtentsKeyOf& o) const { return Compare(o) < 0; }
  bool operator>(const ExtentsKeyOf& o) const { return Compare(o) > 0; }
};

}  // namespace resizer::hfsplus
