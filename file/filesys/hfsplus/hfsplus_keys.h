#pragma once

// The keys of the three HFS+ B-trees as the engine holds them: one 518-byte
// area in on-disk form (big-endian, starting with the key length), one class
// per key shape and, for the named shapes, one per name order. Keys built
// from disk are checked: a key length past its shape (518, 268 or 12 bytes)
// or past its source, an extents key length other than 10, or a name longer
// than its shape holds (255 or 127 units) or than its key, is damage
// (0x4000D). Also the small value types
// the B-tree engine passes around.

#include <cstdint>
#include <span>

#include "file/filesys/hfsplus/hfsplus_names.h"
#include "resizer/hfsplus/btree_values.h"

namespace hfsplus {

class SpecialFileWithBTreeKey {
 public:
  static constexpr unsigned int kKeyAreaBytes = kCatalogKeyMaxBytes;

  SpecialFileWithBTreeKey();
  explicit SpecialFileWithBTreeKey(const tHFSPlusCatalogKey& key);
  explicit SpecialFileWithBTreeKey(const tHFSPlusAttributeKey& key);
  explicit SpecialFileWithBTreeKey(const tHFSPlusExtentKey& key);
  virtual ~SpecialFileWithBTreeKey() = default;
  SpecialFileWithBTreeKey(const SpecialFileWithBTreeKey& other);
  SpecialFileWithBTreeKey& operator=(const SpecialFileWithBTreeKey& other);

  unsigned short KeyLength() const { return Common::LoadBE16(m_key); }
  // key length + 2: the bytes the key occupies in a record.
  unsigned int Size() const { return KeyLength() + 2u; }
  const unsigned char* Bytes() const { return m_key; }
  unsigned char* Bytes() { return m_key; }

  // The name orders of the catalog and the attributes file, over arrays of
  // big-endian units: -1, 0 or 1. One folding for the whole program.
  static int CompareCaseSensitive(const be16* a, unsigned short lengthA, const be16* b, unsigned short lengthB);
  static int CompareCaseInsensitive(const be16* a, unsigned short lengthA, const be16* b, unsigned short lengthB);
  static unsigned char UpperByteToIndex(unsigned char upper);
  static unsigned short UniCharToLowCase(unsigned short character);

 protected:
  // Zeroes the first `shapeBytes` of the area, then copies key length + 2
  // bytes of `source` after the shape's checks (resizer/hfsplus/btree_keys.h).
  void CopyFromDisk(std::span<const unsigned char> source, unsigned int shapeBytes);
  void CopyArea(const SpecialFileWithBTreeKey& other, unsigned int bytes);

  unsigned char m_key[kKeyAreaBytes];
};

class CatalogFileKey : public SpecialFileWithBTreeKey {
 public:
  static constexpr unsigned int kShapeBytes = kCatalogKeyMaxBytes;

  CatalogFileKey() = default;
  explicit CatalogFileKey(const tHFSPlusCatalogKey& key);
  // The key bytes as a node holds them; the span may run on past the key.
  explicit CatalogFileKey(std::span<const unsigned char> key);
  CatalogFileKey(std::uint32_t parentId, const tHFSUniStr255& name);
  // The key of a thread record: the id and an empty name.
  explicit CatalogFileKey(std::uint32_t id);
  CatalogFileKey(const CatalogFileKey&) = default;
  CatalogFileKey& operator=(const CatalogFileKey&) = default;

  std::uint32_t ParentId() const { return Common::LoadBE32(m_key + 2); }
  unsigned short NameLength() const { return Common::LoadBE16(m_key + 6); }
  const be16* Name() const { return reinterpret_cast<const be16*>(m_key + 8); }
  HFSPlusString NameString() const;

 protected:
  int CompareWith(const CatalogFileKey& other, bool caseSensitive) const;
};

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

class AttributeFileKey : public SpecialFileWithBTreeKey {
 public:
  static constexpr unsigned int kShapeBytes = kAttributeKeyMaxBytes;

  AttributeFileKey() = default;
  explicit AttributeFileKey(const tHFSPlusAttributeKey& key);
  explicit AttributeFileKey(std::span<const unsigned char> key);
  // A name of 128 units or more is 0x4000E.
  AttributeFileKey(std::uint32_t fileId, std::uint32_t startBlock, const tHFSUniStr255& name);
  AttributeFileKey(const AttributeFileKey& other) = default;
  // Copies the 268 bytes the shape uses.
  AttributeFileKey& operator=(const AttributeFileKey& other);

  std::uint32_t FileId() const { return Common::LoadBE32(m_key + 4); }
  std::uint32_t StartBlock() const { return Common::LoadBE32(m_key + 8); }
  unsigned short NameLength() const { return Common::LoadBE16(m_key + 12); }
  const be16* Name() const { return reinterpret_cast<const be16*>(m_key + 14); }

 protected:
  int CompareWith(const AttributeFileKey& other, bool caseSensitive) const;
};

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

class ExtentsOverflowFileKey : public SpecialFileWithBTreeKey {
 public:
  static constexpr unsigned int kShapeBytes = kExtentKeyBytes;

  ExtentsOverflowFileKey() = default;
  explicit ExtentsOverflowFileKey(const tHFSPlusExtentKey& key);
  explicit ExtentsOverflowFileKey(std::span<const unsigned char> key);
  ExtentsOverflowFileKey(unsigned char forkType, std::uint32_t fileId, std::uint32_t startBlock);
  ExtentsOverflowFileKey(const ExtentsOverflowFileKey& other) = default;
  // Copies the 12 bytes the shape uses.
  ExtentsOverflowFileKey& operator=(const ExtentsOverflowFileKey& other);

  unsigned char ForkType() const { return m_key[2]; }
  std::uint32_t FileId() const { return Common::LoadBE32(m_key + 4); }
  std::uint32_t StartBlock() const { return Common::LoadBE32(m_key + 8); }

  bool operator==(const ExtentsOverflowFileKey& o) const { return CompareWith(o) == 0; }
  bool operator!=(const ExtentsOverflowFileKey& o) const { return CompareWith(o) != 0; }
  bool operator<(const ExtentsOverflowFileKey& o) const { return CompareWith(o) < 0; }
  bool operator>(const ExtentsOverflowFileKey& o) const { return CompareWith(o) > 0; }

 private:
  int CompareWith(const ExtentsOverflowFileKey& other) const;
};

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
