#pragma once

// The keys of the three HFS+ B-trees as the engine holds them: one 518-byte
// area in on-disk form (big-endian, starting with the key length), one class
// per key shape and, for the named shapes, one face per name order. Keys built
// from disk are checked: a key length past its shape (518, 268 or 12 bytes)
// or past its source, an extents key length other than 10, or a name longer
// than its shape holds (255 or 127 units) or than its key, is damage
// (0x4000D). Also the small value types
// the B-tree engine passes around.

#include <cstdint>
#include <span>

#include "file/filesys/hfsplus/hfsplus_names.h"
#include "resizer/hfsplus/btree_keys.h"
#include "resizer/hfsplus/btree_values.h"
#include "resizer/hfsplus/tree_keys.h"

namespace hfsplus {

// The keys both editors share (resizer/hfsplus/tree_keys.h), with this
// side's words: a key from disk that does not fit is damage of the "catalog
// key", "attribute key" or "extents key"; a built catalog key's long name is
// damage of its parent's CNID, a built attribute key's 0x4000E.
struct DriverKeyWords {
  [[noreturn]] static void BadStoredKey(resizer::hfsplus::StoredKeyKind kind, resizer::hfsplus::StoredKeyFault fault,
                                        std::span<const unsigned char> source);
  [[noreturn]] static void LongCatalogName(std::uint32_t parentId, unsigned int units);
  [[noreturn]] static void LongAttributeName(unsigned int units);
  [[noreturn]] static void LongStoredName(unsigned int units);
  static HFSPlusString NameOf(const tHFSUniStr255& name) { return HFSPlusString(name); }
};

using SpecialFileWithBTreeKey = resizer::hfsplus::TreeKey<DriverKeyWords>;
using CatalogFileKey = resizer::hfsplus::CatalogKeyOf<DriverKeyWords>;

class CatalogFileCaseInsensitiveKey : public CatalogFileKey {
 public:
  using CatalogFileKey::CatalogFileKey;
  CatalogFileCaseInsensitiveKey() = default;
  explicit CatalogFileCaseInsensitiveKey(const CatalogFileKey& key) : CatalogFileKey(key) {}
  bool operator==(const CatalogFileCaseInsensitiveKey& o) const { return CompareWith(o, false) == 0; }
  bool operator!=(const CatalogFileCaseInsensitiveKey& o) const { return CompareWith(o, false) != 0; }
  bool operator<(const CatalogFileCaseInsensitiveKey& o) const { return CompareWith(o, false) < 0; }
  bool operator>(const CatalogFileCaseInsensitiveKey& o) const { return CompareWith(o, false) > 0; }
};

class CatalogFileCaseSensitiveKey : public CatalogFileKey {
 public:
  using CatalogFileKey::CatalogFileKey;
  CatalogFileCaseSensitiveKey() = default;
  explicit CatalogFileCaseSensitiveKey(const CatalogFileKey& key) : CatalogFileKey(key) {}
  bool operator==(const CatalogFileCaseSensitiveKey& o) const { return CompareWith(o, true) == 0; }
  bool operator!=(const CatalogFileCaseSensitiveKey& o) const { return CompareWith(o, true) != 0; }
  bool operator<(const CatalogFileCaseSensitiveKey& o) const { return CompareWith(o, true) < 0; }
  bool operator>(const CatalogFileCaseSensitiveKey& o) const { return CompareWith(o, true) > 0; }
};

using AttributeFileKey = resizer::hfsplus::AttributeKeyOf<DriverKeyWords>;

class AttributeFileCaseInsensitiveKey : public AttributeFileKey {
 public:
  using AttributeFileKey::AttributeFileKey;
  AttributeFileCaseInsensitiveKey() = default;
  bool operator==(const AttributeFileCaseInsensitiveKey& o) const { return CompareWith(o, false) == 0; }
  bool operator!=(const AttributeFileCaseInsensitiveKey& o) const { return CompareWith(o, false) != 0; }
  bool operator<(const AttributeFileCaseInsensitiveKey& o) const { return CompareWith(o, false) < 0; }
  bool operator>(const AttributeFileCaseInsensitiveKey& o) const { return CompareWith(o, false) > 0; }
};

class AttributeFileCaseSensitiveKey : public AttributeFileKey {
 public:
  using AttributeFileKey::AttributeFileKey;
  AttributeFileCaseSensitiveKey() = default;
  bool operator==(const AttributeFileCaseSensitiveKey& o) const { return CompareWith(o, true) == 0; }
  bool operator!=(const AttributeFileCaseSensitiveKey& o) const { return CompareWith(o, true) != 0; }
  bool operator<(const AttributeFileCaseSensitiveKey& o) const { return CompareWith(o, true) < 0; }
  bool operator>(const AttributeFileCaseSensitiveKey& o) const { return CompareWith(o, true) > 0; }
};

using ExtentsOverflowFileKey = resizer::hfsplus::ExtentsKeyOf<DriverKeyWords>;

// ---- value types of the B-tree engine ----

// The imaging editor's values (resizer/hfsplus/btree_values.h): both
// editors hand them to each other as they are.
using RecordPosition = ::resizer::hfsplus::RecordPosition;
using PointerAndLength = ::resizer::hfsplus::PointerAndLength;
using NodeBlockDescription = ::resizer::hfsplus::NodeBlockDescription;
template <class Record>
using NodeKeyLimits = ::resizer::hfsplus::NodeKeyLimits<Record>;
// The same shapes over this engine's own key class.
using KeyAndNodeIndexRecord = ::resizer::hfsplus::KeyAndNodeIndexRecordOf<SpecialFileWithBTreeKey>;
using SpecialFileWithBTreeNodeDescription = ::resizer::hfsplus::NodeDescriptionOf<SpecialFileWithBTreeKey>;

}  // namespace hfsplus
