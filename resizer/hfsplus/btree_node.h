#pragma once

// One node image of a B-tree being edited, with its record and offset-table
// arithmetic, record insertion and deletion; the per-tree views of a node;
// the keys of the three trees and the small values the editor passes around.
//
// The image is borrowed (a nodes-cache slot or the tree's header buffer) and
// stays big-endian. A node read from disk is outside input: the owner's
// loader calls CheckLoaded before anything trusts its offsets.

#include <cstdint>
#include <span>

#include "resizer/hfsplus/btree_records.h"
#include "resizer/hfsplus/node_block_body.h"
#include "resizer/hfsplus/node_image.h"
#include "resizer/hfsplus/btree_values.h"
#include "resizer/hfsplus/containers/template_holders.h"
#include "common/fs_formats/hfsplus_format.h"
#include "resizer/errors.h"

namespace resizer::hfsplus {

inline constexpr const char kNodeBufferNotSet[] = "Internal error: BTree node buffer is not set";
inline constexpr const char kNodeNotLoaded[] = "Internal error: BTree node is not loaded to buffer";
inline constexpr const char kInvalidRecordOffset[] = "Internal error: Invalid record offset";
inline constexpr const char kNodeContentCorrupted[] = "Internal error: BTree node content is corrupted";
// What damage found in a node read from disk says of it.
inline constexpr const char kDamagedNodeContent[] = "BTree node content is corrupted";
inline constexpr const char kDamagedNodeDescriptor[] = "BTree node descriptor is corrupted";
inline constexpr const char kDamagedBTreeHeader[] = "BTree header is corrupted";
inline constexpr const char kDamagedBTreeMap[] = "BTree map is corrupted";
inline constexpr const char kInvalidRecord[] = "Internal error: Invalid record";
inline constexpr const char kInvalidNodeKind[] = "Internal error: Invalid node kind";
inline constexpr const char kInvalidRecordKey[] = "Internal error: Invalid record key";

// Keys are kept exactly as stored: the 2-byte length, then the body.
class SpecialFileWithBTreeKey {
 public:
  static constexpr unsigned int kRoom = ::hfsplus::kCatalogKeyMaxBytes;
  SpecialFileWithBTreeKey() = default;
  // A stored key of a class whose keys take at most `room` bytes; a longer
  // one is refused with "Invalid record key", never cut.
  SpecialFileWithBTreeKey(const unsigned char* stored, unsigned int available, unsigned int room);
  virtual ~SpecialFileWithBTreeKey() = default;
  SpecialFileWithBTreeKey(const SpecialFileWithBTreeKey&) = default;
  SpecialFileWithBTreeKey& operator=(const SpecialFileWithBTreeKey&) = default;

  unsigned short KeyLength() const { return Common::LoadBE16(raw); }
  unsigned short Size() const { return static_cast<unsigned short>(KeyLength() + 2); }
  const unsigned char* Bytes() const { return raw; }

  unsigned char raw[kRoom] = {};
};

class CatalogFileKey : public SpecialFileWithBTreeKey {
 public:
  CatalogFileKey() = default;
  CatalogFileKey(const unsigned char* stored, unsigned int available, unsigned char compare);
  CatalogFileKey(unsigned int parentID, const ::hfsplus::tHFSUniStr255& name, unsigned char compare);
  unsigned int ParentID() const { return Common::LoadBE32(raw + 2); }
  unsigned char compareType = ::hfsplus::kCompareCaseFolding;
};
int Compare(const CatalogFileKey& a, const CatalogFileKey& b);
bool operator<(const CatalogFileKey& a, const CatalogFileKey& b);
bool operator>(const CatalogFileKey& a, const CatalogFileKey& b);
bool operator==(const CatalogFileKey& a, const CatalogFileKey& b);
bool operator!=(const CatalogFileKey& a, const CatalogFileKey& b);

class ExtentsOverflowFileKey : public SpecialFileWithBTreeKey {
 public:
  ExtentsOverflowFileKey() = default;
  ExtentsOverflowFileKey(const unsigned char* stored, unsigned int available);
  ExtentsOverflowFileKey(unsigned char forkType, unsigned int fileID, unsigned int startBlock);
};
int Compare(const ExtentsOverflowFileKey& a, const ExtentsOverflowFileKey& b);
bool operator<(const ExtentsOverflowFileKey& a, const ExtentsOverflowFileKey& b);
bool operator>(const ExtentsOverflowFileKey& a, const ExtentsOverflowFileKey& b);
bool operator==(const ExtentsOverflowFileKey& a, const ExtentsOverflowFileKey& b);
bool operator!=(const ExtentsOverflowFileKey& a, const ExtentsOverflowFileKey& b);

// Ordered as the processor's attribute tree: file ID, start block, then the
// name unit by unit.
class AttributeFileKey : public SpecialFileWithBTreeKey {
 public:
  AttributeFileKey() = default;
  AttributeFileKey(const unsigned char* stored, unsigned int available);
};
int Compare(const AttributeFileKey& a, const AttributeFileKey& b);
bool operator<(const AttributeFileKey& a, const AttributeFileKey& b);
bool operator>(const AttributeFileKey& a, const AttributeFileKey& b);
bool operator==(const AttributeFileKey& a, const AttributeFileKey& b);
bool operator!=(const AttributeFileKey& a, const AttributeFileKey& b);

using KeyAndNodeIndexRecord = KeyAndNodeIndexRecordOf<SpecialFileWithBTreeKey>;
using SpecialFileWithBTreeNodeDescription = NodeDescriptionOf<SpecialFileWithBTreeKey>;

// The views: what the header, map and per-tree code see of a node.
using HeaderNodeBlock = HeaderNodeView<unsigned short>;
using MapNodeBlock = MapNodeView<unsigned short>;

// The record views of the trees. Record i is what NodeRecord(i) gives; k is
// its big-endian keyLength, and k + 2 rounded up to even is the key with its
// length word and pad byte in front of the data.
class CatalogFileAbstractNode {
 public:
  virtual ~CatalogFileAbstractNode() = default;
  virtual unsigned char* Key(unsigned short index) = 0;
  virtual unsigned char* FirstKey() = 0;
  virtual unsigned short FirstKeyLength() = 0;
  virtual ::hfsplus::tBTNodeDescriptor* NodeDescriptor() = 0;
  virtual unsigned char* NodeRecord(unsigned short index) = 0;
};

class CatalogFileIndexNode : public virtual CatalogFileAbstractNode {
 public:
  virtual unsigned short FreeSpaceSize() = 0;
  // Where the child's 4-byte node number starts.
  unsigned char* Data(unsigned short index);
  bool IsFull() { return FreeSpaceSize() < 522; }
};

class CatalogFileLeafNode : public virtual CatalogFileAbstractNode {
 public:
  virtual unsigned short NumRecords() = 0;
  virtual bool IsModified() const = 0;
  virtual void SetAsModified(bool value) = 0;
  virtual unsigned int NextNodeIndex() = 0;
  virtual unsigned short NodeRecordLength(unsigned short index) = 0;
  virtual unsigned short FreeSpaceSize() = 0;
  unsigned char* Data(unsigned short index);
  unsigned short DataLength(unsigned short index);
  bool IsFull() { return FreeSpaceSize() < 1038; }
};

class CatalogFileNode : public CatalogFileIndexNode, public CatalogFileLeafNode {
 public:
  virtual SpecialFileWithBTreeNodeDescription& NodeDescription() = 0;
  unsigned char* Key(unsigned short index) override;
  unsigned char* FirstKey() override;
  unsigned short FirstKeyLength() override;
  unsigned short FreeSpaceSize() override = 0;
};

class ExtentsOverflowFileAbstractNode {
 public:
  virtual ~ExtentsOverflowFileAbstractNode() = default;
  virtual unsigned char* Key(unsigned short index) = 0;
  virtual unsigned char* FirstKey() = 0;
  virtual unsigned short FirstKeyLength() = 0;
  virtual ::hfsplus::tBTNodeDescriptor* NodeDescriptor() = 0;
  virtual unsigned char* NodeRecord(unsigned short index) = 0;
};

class ExtentsOverflowFileIndexNode : public virtual ExtentsOverflowFileAbstractNode {
 public:
  virtual unsigned short FreeSpaceSize() = 0;
  unsigned char* Data(unsigned short index) { return NodeRecord(index) + ::hfsplus::kExtentKeyBytes; }
  bool IsFull() { return FreeSpaceSize() < 16; }
};

class ExtentsOverflowFileLeafNode : public virtual ExtentsOverflowFileAbstractNode {
 public:
  virtual unsigned short NumRecords() = 0;
  virtual unsigned short NodeRecordLength(unsigned short index) = 0;
  virtual unsigned short FreeSpaceSize() = 0;
  unsigned char* Data(unsigned short index) { return NodeRecord(index) + ::hfsplus::kExtentKeyBytes; }
  unsigned short DataLength(unsigned short index);
  bool IsFull() { return FreeSpaceSize() < 76; }
};

class ExtentsOverflowFileNode : public ExtentsOverflowFileIndexNode, public ExtentsOverflowFileLeafNode {
 public:
  virtual SpecialFileWithBTreeNodeDescription& NodeDescription() = 0;
  virtual void SetAsModified(bool value) = 0;
  unsigned char* Key(unsigned short index) override { return NodeRecord(index); }
  unsigned char* FirstKey() override { return NodeRecord(0); }
  unsigned short FirstKeyLength() override { return ::hfsplus::kExtentKeyBytes; }
  unsigned short FreeSpaceSize() override = 0;
};

class AttributesFileLeafNode {
 public:
  virtual ~AttributesFileLeafNode() = default;
  virtual unsigned short NumRecords() = 0;
  virtual ::hfsplus::tBTNodeDescriptor* NodeDescriptor() = 0;
  virtual void SetAsModified(bool value) = 0;
  virtual bool IsModified() const = 0;
  virtual unsigned int NextNodeIndex() = 0;
  virtual unsigned char* NodeRecord(unsigned short index) = 0;
  virtual unsigned short NodeRecordLength(unsigned short index) = 0;
  virtual unsigned short FreeSpaceSize() = 0;
  unsigned char* Key(unsigned short index) { return NodeRecord(index); }
  unsigned char* FirstKey() { return NodeRecord(0); }
  unsigned short FirstKeyLength();
  unsigned char* Data(unsigned short index);
  unsigned short DataLength(unsigned short index);
  bool IsFull() { return FreeSpaceSize() < 88; }
};

class NodeBlock;

// What the editor's node says differently from the driver's: its index
// type, its queues, and internal errors for misuse and for a node whose
// layout went wrong after it loaded.
struct EditorNodeSide {
  using Node = NodeBlock;
  using Index = unsigned short;
  using Queue = RecordBufferArray;
  static constexpr bool kFreshIsModified = false;
  static RecordBufferArray& Records(Queue& q) { return q; }
  template <class F>
  static auto WithQueueRoom(F&& f) -> decltype(f()) { return f(); }
  [[noreturn]] static void NullBuffer();
  [[noreturn]] static void NoBuffer();
  [[noreturn]] static void NotLoaded();
  [[noreturn]] static void NoRecord(const NodeBlock& node, unsigned int i);
  [[noreturn]] static void BadOffset(const NodeBlock& node);
  [[noreturn]] static void FreeSpaceDamage(const NodeBlock& node);
  [[noreturn]] static void BadKind(const NodeBlock& node, signed char kind);
  [[noreturn]] static void BadPosition(const NodeBlock& node, unsigned int i, unsigned int count);
  [[noreturn]] static void NoRoom(const NodeBlock& node, unsigned int size);
};

class NodeBlock : public NodeBlockBody<EditorNodeSide, HeaderNodeBlock, MapNodeBlock, ExtentsOverflowFileNode,
                                       CatalogFileNode, AttributesFileLeafNode> {
 public:
  explicit NodeBlock(unsigned short nodeSize) : NodeBlockBody(nodeSize) {}

  // The owner's loader, after reading the image: checks the descriptor and
  // the offset table and marks it loaded. A layout that would lead outside
  // the image is damage of the volume: "BTree node content is corrupted"
  // naming the node as `kind` `number` at partition byte `offset`.
  // The node keeps that name, so that an offset or a free space its edits
  // find wrong later is damage of the same node.
  void CheckLoaded(const char* kind = "B-tree node", unsigned long long number = kDamageSingle,
                   unsigned long long offset = kDamageNoOffset);
  // For a node the editor builds from nothing (InitializeAs follows).
  void MarkLoaded() {
    m_loaded = m_buffer != nullptr;
    m_damageKind = "B-tree node";
    m_damageNumber = kDamageSingle;
    m_damageOffset = kDamageNoOffset;
  }

  signed char Kind() { return NodeDescriptor()->kind; }
  unsigned char Height() { return NodeDescriptor()->height; }

  SpecialFileWithBTreeNodeDescription& NodeDescription() override { return *description.Get(); }
  bool HasDescription() const { return !description.IsNull(); }
  void SetDescription(SpecialFileWithBTreeNodeDescription* d) { description.Set(d); }
  void DropDescription() { description.Set(nullptr); }

  // The key of record i with its length word (k + 2 bytes), checked against
  // the record; and the offset of the record's data behind the padded key.
  unsigned short KeySize(unsigned short index);
  unsigned short DataOffset(unsigned short index);

  // This node's image is damaged: `what` with the name CheckLoaded was given.
  [[noreturn]] void ThrowDamaged(const char* what) const;

 private:
  TemplatePtr<SpecialFileWithBTreeNodeDescription> description;
  const char* m_damageKind = "B-tree node";
  unsigned long long m_damageNumber = kDamageSingle;
  unsigned long long m_damageOffset = kDamageNoOffset;
};

}  // namespace resizer::hfsplus
