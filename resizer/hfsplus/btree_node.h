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

#include "resizer/hfsplus/btree_keys.h"
#include "resizer/hfsplus/btree_records.h"
#include "resizer/hfsplus/node_block_body.h"
#include "resizer/hfsplus/node_image.h"
#include "resizer/hfsplus/tree_keys.h"
#include "resizer/hfsplus/tree_views.h"
#include "resizer/hfsplus/btree_values.h"
#include "resizer/hfsplus/containers/template_holders.h"
#include "common/fs_formats/hfsplus_format.h"
#include "resizer/errors.h"

namespace resizer::hfsplus {

inline constexpr const char kNodeBufferNotSet[] = "Internal error: BTree node buffer is not set";
inline constexpr const char kNodeNotLoaded[] = "Internal error: BTree node is not loaded to buffer";
inline constexpr const char kInvalidRecordOffset[] = "Internal error: Invalid record offset";
// What damage found in a node read from disk says of it.
inline constexpr const char kDamagedNodeContent[] = "BTree node content is corrupted";
inline constexpr const char kDamagedNodeDescriptor[] = "BTree node descriptor is corrupted";
inline constexpr const char kDamagedBTreeHeader[] = "BTree header is corrupted";
inline constexpr const char kDamagedBTreeMap[] = "BTree map is corrupted";
inline constexpr const char kInvalidRecord[] = "Internal error: Invalid record";
inline constexpr const char kInvalidNodeKind[] = "Internal error: Invalid node kind";
inline constexpr const char kInvalidRecordKey[] = "Internal error: Invalid record key";

// The keys (tree_keys.h), kept exactly as stored: the 2-byte length, then
// the body. Whatever is wrong with a key is "Invalid record key".
struct EditorKeyWords {
  [[noreturn]] static void BadStoredKey(StoredKeyKind kind, StoredKeyFault fault, std::span<const unsigned char> source);
  [[noreturn]] static void BadKeyRoom();
  [[noreturn]] static void LongCatalogName(std::uint32_t parentId, unsigned int units);
};

using SpecialFileWithBTreeKey = TreeKey<EditorKeyWords>;

// A catalog key with the name order it compares by.
class CatalogFileKey : public CatalogKeyOf<EditorKeyWords> {
 public:
  CatalogFileKey() = default;
  CatalogFileKey(const unsigned char* stored, unsigned int available, unsigned char compare)
      : CatalogKeyOf(stored, available), compareType(compare) {}
  CatalogFileKey(unsigned int parentID, const ::hfsplus::tHFSUniStr255& name, unsigned char compare)
      : CatalogKeyOf(parentID, name), compareType(compare) {}
  unsigned char compareType = ::hfsplus::kCompareCaseFolding;
};
int Compare(const CatalogFileKey& a, const CatalogFileKey& b);
bool operator<(const CatalogFileKey& a, const CatalogFileKey& b);
bool operator>(const CatalogFileKey& a, const CatalogFileKey& b);
bool operator==(const CatalogFileKey& a, const CatalogFileKey& b);
bool operator!=(const CatalogFileKey& a, const CatalogFileKey& b);

using ExtentsOverflowFileKey = ExtentsKeyOf<EditorKeyWords>;
inline int Compare(const ExtentsOverflowFileKey& a, const ExtentsOverflowFileKey& b) { return a.Compare(b); }

// Ordered as the processor's attribute tree: file ID, start block, then the
// name unit by unit.
using AttributeFileKey = AttributeKeyOf<EditorKeyWords>;
int Compare(const AttributeFileKey& a, const AttributeFileKey& b);
bool operator<(const AttributeFileKey& a, const AttributeFileKey& b);
bool operator>(const AttributeFileKey& a, const AttributeFileKey& b);
bool operator==(const AttributeFileKey& a, const AttributeFileKey& b);
bool operator!=(const AttributeFileKey& a, const AttributeFileKey& b);

using KeyAndNodeIndexRecord = KeyAndNodeIndexRecordOf<SpecialFileWithBTreeKey>;
using SpecialFileWithBTreeNodeDescription = NodeDescriptionOf<SpecialFileWithBTreeKey>;

// The views: what the header, map and per-tree code see of a node
// (tree_views.h), over the editor's record rules: a key is k + 2 bytes (k its
// big-endian keyLength) and its pad byte to even stands before the data, 12
// bytes in the extents overflow tree; a key past its record is "Invalid
// record key".
using HeaderNodeBlock = HeaderNodeView;
using MapNodeBlock = MapNodeView;

template <class Tree>
struct EditorTreeRules;

struct EditorViewSide {
  // The editor's errors name no node.
  using Naming = UnnamedNode;
  using Description = SpecialFileWithBTreeNodeDescription;
  template <class Tree>
  using Rules = EditorTreeRules<Tree>;
};

template <>
struct EditorTreeRules<CatalogTree> {
  using View = TreeAbstractView<CatalogTree, EditorViewSide>;
  static constexpr std::uint16_t kIndexFullBelow = 522;
  static constexpr std::uint16_t kLeafFullBelow = 1038;
  static std::uint16_t FirstKeyLength(View& v);
  // Where the child's 4-byte node number starts; callers check the key
  // against the record (EditorNodeBlock::DataOffset).
  static unsigned char* IndexData(View& v, RecordIndex i);
  static unsigned char* LeafData(View& v, RecordIndex i);
  static std::uint16_t DataLength(View& v, RecordIndex i);
};

template <>
struct EditorTreeRules<ExtentsTree> {
  using View = TreeAbstractView<ExtentsTree, EditorViewSide>;
  static constexpr std::uint16_t kIndexFullBelow = 16;
  static constexpr std::uint16_t kLeafFullBelow = 76;
  static std::uint16_t FirstKeyLength(View&) { return ::hfsplus::kExtentKeyBytes; }
  static unsigned char* IndexData(View& v, RecordIndex i) { return v.NodeRecord(i) + ::hfsplus::kExtentKeyBytes; }
  static unsigned char* LeafData(View& v, RecordIndex i) { return v.NodeRecord(i) + ::hfsplus::kExtentKeyBytes; }
  static std::uint16_t DataLength(View& v, RecordIndex i);
};

// The editor reads only the attributes tree's leaves.
template <>
struct EditorTreeRules<AttributesTree> {
  using View = TreeAbstractView<AttributesTree, EditorViewSide>;
  static constexpr std::uint16_t kLeafFullBelow = 88;
  static std::uint16_t FirstKeyLength(View& v);
  static unsigned char* LeafData(View& v, RecordIndex i);
  static std::uint16_t DataLength(View& v, RecordIndex i);
};

using CatalogFileAbstractNode = TreeAbstractView<CatalogTree, EditorViewSide>;
using CatalogFileIndexNode = TreeIndexView<CatalogTree, EditorViewSide>;
using CatalogFileLeafNode = TreeLeafView<CatalogTree, EditorViewSide>;
using CatalogFileNode = TreeNodeView<CatalogTree, EditorViewSide>;
using ExtentsOverflowFileAbstractNode = TreeAbstractView<ExtentsTree, EditorViewSide>;
using ExtentsOverflowFileIndexNode = TreeIndexView<ExtentsTree, EditorViewSide>;
using ExtentsOverflowFileLeafNode = TreeLeafView<ExtentsTree, EditorViewSide>;
using ExtentsOverflowFileNode = TreeNodeView<ExtentsTree, EditorViewSide>;
using AttributesFileLeafNode = TreeLeafView<AttributesTree, EditorViewSide>;
using AttributesFileNode = TreeNodeView<AttributesTree, EditorViewSide>;

class EditorNodeBlock;

// What the editor's node says differently from the driver's: its index
// type, its queues, and internal errors for misuse and for a node whose
// layout went wrong after it loaded.
struct EditorNodeSide {
  using Node = EditorNodeBlock;
  using Queue = RecordBufferArray;
  static constexpr bool kFreshIsModified = false;
  static RecordBufferArray& Records(Queue& q) { return q; }
  template <class F>
  static auto WithQueueRoom(F&& f) -> decltype(f()) { return f(); }
  [[noreturn]] static void NullBuffer();
  [[noreturn]] static void NoBuffer();
  [[noreturn]] static void NotLoaded();
  [[noreturn]] static void NoRecord(const EditorNodeBlock& node, unsigned int i);
  [[noreturn]] static void BadOffset(const EditorNodeBlock& node);
  [[noreturn]] static void FreeSpaceDamage(const EditorNodeBlock& node);
  [[noreturn]] static void BadKind(const EditorNodeBlock& node, signed char kind);
  [[noreturn]] static void BadPosition(const EditorNodeBlock& node, unsigned int i, unsigned int count);
  [[noreturn]] static void NoRoom(const EditorNodeBlock& node, unsigned int size);
};

class EditorNodeBlock : public NodeBlockBody<EditorNodeSide, HeaderNodeBlock, MapNodeBlock, ExtentsOverflowFileNode,
                                       CatalogFileNode, AttributesFileNode> {
 public:
  explicit EditorNodeBlock(unsigned short nodeSize) : NodeBlockBody(nodeSize) {}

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
