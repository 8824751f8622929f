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

constexpr signed char kLeafNode = -1;
constexpr signed char kIndexNode = 0;
constexpr signed char kHeaderNode = 1;
constexpr signed char kMapNode = 2;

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
class HeaderNodeBlock {
 public:
  virtual ~HeaderNodeBlock() = default;
  virtual ::hfsplus::tBTNodeDescriptor* NodeDescriptor() = 0;
  virtual bool IsModified() const = 0;
  virtual void SetAsModified(bool value) = 0;
  virtual unsigned char* NodeRecord(unsigned short index) = 0;
  virtual unsigned short NodeRecordLength(unsigned short index) = 0;
};

class MapNodeBlock {
 public:
  virtual ~MapNodeBlock() = default;
  virtual ::hfsplus::tBTNodeDescriptor* NodeDescriptor() = 0;
  virtual void SetAsModified(bool value) = 0;
  virtual unsigned char* NodeRecord(unsigned short index) = 0;
  virtual unsigned short NodeRecordLength(unsigned short index) = 0;
};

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

// Removes record `index` from a node image whose layout was checked when it
// loaded: the records behind it move down, the bytes freed at the end of the
// records are zeroed and the offset table loses its last entry. False, with
// nothing changed, for a record past the count. Both HFS+ editors (this one
// and the mounted volume's) delete records through it.
bool RemoveNodeRecord(std::span<unsigned char> node, unsigned int index);

// The header's fields once the root node `node` of kind `kind` is deleted:
// an index root over a level of one leaf hands the root to that leaf, and a
// leaf root that is the tree's only leaf leaves the tree empty. Any other
// root still has siblings on its level, which only damage makes: false, with
// the header as it was. Both HFS+ editors delete their roots through it.
bool DropDeletedRoot(::hfsplus::tBTHeaderRec& header, std::uint32_t node, signed char kind);

// The rest of the record arithmetic both HFS+ editors share, on node images
// whose layout was checked when they loaded (or that InitializeNodeImage
// wrote). A node holds its records from byte 14, then its free space, then
// one 2-byte offset per record and the free space's own offset at the end:
// a new record takes its bytes and one more offset entry.
inline constexpr unsigned int kNoRoomInNode = 0xFFFFFFFFu;

// A record as the trees store it: the key with its length word, padded to
// even, then the data, padded to even.
constexpr unsigned int NodeRecordBytes(unsigned int keyLength, unsigned int dataLength) {
  return ((keyLength + 1u) & ~1u) + ((dataLength + 1u) & ~1u);
}
// Lays such a record out at the start of `out`, every other byte of it
// zeroed; false, with nothing written, when `out` is too short for it.
bool LayNodeRecord(std::span<unsigned char> out, const unsigned char* key, unsigned int keyLength,
                   const unsigned char* data, unsigned int dataLength);

// The free bytes between the records and the offset table; -1 when the
// free-space offset lies past the table or the table past the node (damage).
int NodeFreeBytes(std::span<const unsigned char> node);
constexpr bool RecordFitsIn(unsigned int freeBytes, unsigned int length) { return length + 2u <= freeBytes; }
// An empty node of `kind`: the descriptor, no records, the free space from
// byte 14; every byte behind the descriptor is zeroed.
void InitializeNodeImage(std::span<unsigned char> node, signed char kind, std::uint32_t bLink, std::uint32_t fLink,
                         unsigned char height);
// The one record of a map node: the bytes behind the descriptor less its
// two offsets and two spare bytes.
constexpr unsigned int MapNodeRecordBytes(unsigned int nodeSize) { return nodeSize - 20u; }
// An empty map node: one zeroed map record.
void InitializeMapNodeImage(std::span<unsigned char> node, std::uint32_t bLink);
// Where the tail must start to leave the node (it and every record behind
// it) so that a record of `length` fits at `position` (at most the count):
// the record count when it fits as the node is, kNoRoomInNode when even the
// whole tail from `position` on frees too little. As few records as
// possible leave.
unsigned int NodeOverflowBegin(std::span<const unsigned char> node, unsigned int position, unsigned int length);
// Appends the queued records in order while the next one fits; true when
// any was placed.
bool AppendQueuedRecords(std::span<unsigned char> node, RecordBufferArray& queue);
// Inserts the queued records in order from `position` (below the count),
// each pushing out as few of the node's last records as it needs. Those go
// into the queue behind the records still to insert and before the ones
// pushed out earlier (which came from further right), so the queue stays in
// key order. Stops once the tail from `position` is gone or the next record
// cannot fit; true when any was placed. A failure to queue leaves the node
// and the queue as they were.
bool InsertQueuedRecords(std::span<unsigned char> node, unsigned int position, RecordBufferArray& queue);

class NodeBlock : public HeaderNodeBlock,
                  public MapNodeBlock,
                  public ExtentsOverflowFileNode,
                  public CatalogFileNode,
                  public AttributesFileLeafNode {
 public:
  explicit NodeBlock(unsigned short nodeSize);
  NodeBlock(const NodeBlock&) = delete;
  NodeBlock& operator=(const NodeBlock&) = delete;
  ~NodeBlock() override;

  void SetBuffer(unsigned char* buffer);
  void ReleaseBuffer();
  unsigned char* RawData();
  bool HasBuffer() const { return buffer != nullptr; }
  bool IsLoaded() const { return loaded; }
  // The owner's loader, after reading the image: checks the descriptor and
  // the offset table and marks it loaded. A layout that would lead outside
  // the image is damage of the volume: "BTree node content is corrupted"
  // naming the node as `kind` `number` at partition byte `offset`.
  void CheckLoaded(const char* kind = "B-tree node", unsigned long long number = kDamageSingle,
                   unsigned long long offset = kDamageNoOffset);
  // For a node the editor builds from nothing (InitializeAs follows).
  void MarkLoaded() { loaded = buffer != nullptr; }

  ::hfsplus::tBTNodeDescriptor* NodeDescriptor() override;
  bool IsModified() const override { return modified; }
  void SetAsModified(bool value) override { modified = value; }
  unsigned short NumRecords() override;
  unsigned int NextNodeIndex() override;
  unsigned int PrevNodeIndex();
  signed char Kind();
  unsigned char Height();
  bool IsEmpty() { return NumRecords() == 0; }
  unsigned char* NodeRecord(unsigned short index) override;
  unsigned short NodeRecordLength(unsigned short index) override;
  unsigned char* NodeRecordOffsetReference(unsigned short index);
  unsigned char* FreeSpaceOffsetReference();
  unsigned char* FreeSpaceBegin();
  unsigned short FreeSpaceSize() override;
  unsigned short NodeSize() const { return nodeSize; }

  SpecialFileWithBTreeNodeDescription& NodeDescription() override;
  bool HasDescription() const { return !description.IsNull(); }
  void SetDescription(SpecialFileWithBTreeNodeDescription* d) { description.Set(d); }
  void DropDescription() { description.Set(nullptr); }

  void InitializeAs(signed char kind, unsigned int bLink, unsigned int fLink, signed char height);
  unsigned short CalculateOverflowBegin(unsigned short size);
  bool IsWeMayInsertRecordOfSizeInPosition(unsigned short position, unsigned short size);
  void DeleteRecord(unsigned short index);
  void AddRecord(RecordBufferArray& records);
  void InsertRecord(unsigned short position, RecordBufferArray& records);
  // Whether a record of `length` bytes fits as the node is.
  bool HasRoomFor(unsigned int length) { return RecordFitsIn(FreeSpaceSize(), length); }

  // The key of record i with its length word (k + 2 bytes), checked against
  // the record; and the offset of the record's data behind the padded key.
  unsigned short KeySize(unsigned short index);
  unsigned short DataOffset(unsigned short index);

 private:
  unsigned char* buffer = nullptr;
  unsigned short nodeSize;
  ::hfsplus::tBTNodeDescriptor* descriptor = nullptr;
  unsigned char* lastOffset = nullptr;
  TemplatePtr<SpecialFileWithBTreeNodeDescription> description;
  bool modified = false;
  bool loaded = false;

  void Require();
  unsigned short Offset(unsigned int index) const;
  void SetOffset(unsigned int index, unsigned short value);
};

}  // namespace resizer::hfsplus
