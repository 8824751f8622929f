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

// A record's node and index; (0xFFFFFFFF, 0xFFFF) is no position.
class RecordPosition {
 public:
  static constexpr std::uint32_t kNoNode = 0xFFFFFFFF;
  static constexpr std::uint16_t kNoIndex = 0xFFFF;

  RecordPosition() = default;
  RecordPosition(std::uint32_t node, std::uint16_t index) : m_node(node), m_index(index) {}
  virtual ~RecordPosition() = default;
  RecordPosition(const RecordPosition&) = default;
  RecordPosition& operator=(const RecordPosition&) = default;

  std::uint32_t Node() const { return m_node; }
  std::uint16_t Index() const { return m_index; }
  bool IsNone() const { return m_node == kNoNode && m_index == kNoIndex; }
  bool operator==(const RecordPosition& o) const { return m_node == o.m_node && m_index == o.m_index; }
  bool operator!=(const RecordPosition& o) const { return !(*this == o); }

 private:
  std::uint32_t m_node = kNoNode;
  std::uint16_t m_index = kNoIndex;
};

// A view of one record buffer; owns nothing.
class PointerAndLength {
 public:
  PointerAndLength() = default;
  PointerAndLength(unsigned char* pointer, std::uint16_t length) : m_pointer(pointer), m_length(length) {}
  virtual ~PointerAndLength() {
    m_pointer = nullptr;
    m_length = 0;
  }
  PointerAndLength(const PointerAndLength&) = default;
  PointerAndLength& operator=(const PointerAndLength&) = default;

  unsigned char* Pointer() const { return m_pointer; }
  std::uint16_t Length() const { return m_length; }

 private:
  unsigned char* m_pointer = nullptr;
  std::uint16_t m_length = 0;
};

// What the tree keeps of a node outside its buffer, from its descriptor.
class NodeBlockDescription {
 public:
  NodeBlockDescription() = default;
  NodeBlockDescription(std::uint32_t node, const tBTNodeDescriptor& descriptor)
      : m_node(node), m_forward(descriptor.fLink.Get()), m_backward(descriptor.bLink.Get()),
        m_kind(descriptor.kind), m_height(descriptor.height) {}
  virtual ~NodeBlockDescription() = default;
  NodeBlockDescription(const NodeBlockDescription&) = default;
  NodeBlockDescription& operator=(const NodeBlockDescription&) = default;

  std::uint32_t Node() const { return m_node; }
  std::uint32_t ForwardLink() const { return m_forward; }
  std::uint32_t BackwardLink() const { return m_backward; }
  signed char Kind() const { return m_kind; }
  unsigned char Height() const { return m_height; }
  void SetForwardLink(std::uint32_t link) { m_forward = link; }
  void SetBackwardLink(std::uint32_t link) { m_backward = link; }

 private:
  std::uint32_t m_node = 0;
  std::uint32_t m_forward = 0;
  std::uint32_t m_backward = 0;
  signed char m_kind = 0;
  unsigned char m_height = 0;
};

// A key and the node it leads to (the child of an index record; none otherwise).
class KeyAndNodeIndexRecord {
 public:
  static constexpr std::uint32_t kNoNode = 0xFFFFFFFF;

  KeyAndNodeIndexRecord() = default;
  KeyAndNodeIndexRecord(const SpecialFileWithBTreeKey& key, std::uint32_t node) : m_key(key), m_node(node) {}
  virtual ~KeyAndNodeIndexRecord() = default;
  KeyAndNodeIndexRecord(const KeyAndNodeIndexRecord&) = default;
  KeyAndNodeIndexRecord& operator=(const KeyAndNodeIndexRecord& other) {
    if (this != &other) {
      m_key = other.m_key;
      m_node = other.m_node;
    }
    return *this;
  }

  const SpecialFileWithBTreeKey& Key() const { return m_key; }
  std::uint32_t Node() const { return m_node; }

 private:
  SpecialFileWithBTreeKey m_key;
  std::uint32_t m_node = kNoNode;
};

// The lowest and highest key of a node.
template <class Record>
class NodeKeyLimits {
 public:
  NodeKeyLimits() = default;
  NodeKeyLimits(const Record& lowest, const Record& highest) : m_lowest(lowest), m_highest(highest) {}
  virtual ~NodeKeyLimits() = default;
  NodeKeyLimits(const NodeKeyLimits&) = default;
  NodeKeyLimits& operator=(const NodeKeyLimits&) = default;

  const Record& Lowest() const { return m_lowest; }
  const Record& Highest() const { return m_highest; }
  void SetLowest(const Record& r) { m_lowest = r; }
  void SetHighest(const Record& r) { m_highest = r; }

 private:
  Record m_lowest;
  Record m_highest;
};

class SpecialFileWithBTreeNodeDescription : public NodeBlockDescription {
 public:
  using NodeBlockDescription::NodeBlockDescription;
  SpecialFileWithBTreeNodeDescription() = default;

  const NodeKeyLimits<KeyAndNodeIndexRecord>& KeyLimits() const { return m_limits; }
  NodeKeyLimits<KeyAndNodeIndexRecord>& KeyLimits() { return m_limits; }

 private:
  NodeKeyLimits<KeyAndNodeIndexRecord> m_limits;
};

}  // namespace hfsplus
