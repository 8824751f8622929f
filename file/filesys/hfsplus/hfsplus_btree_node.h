#pragma once

// One B-tree node of an HFS+ special file as the engine edits it in place:
// the descriptor, the records packed from byte 14, the record offsets from
// the node's end backwards and the free space between. One `DriverNodeBlock` is seen
// through the header and map views and through the index and leaf views of
// each of the three trees. Nodes come from disk, so a node is checked when it
// is loaded: its offsets ascend from 14 and stay below the offset area, and
// its record count leaves room for the offsets. Later operations then never
// reach outside the buffer. Also the record queues the engine moves records
// through, and the cache that lends a tree's few node buffers to its nodes.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "file/filesys/hfsplus/hfsplus_bitmap.h"
#include "file/filesys/hfsplus/hfsplus_keys.h"
#include "file/filesys/hfsplus/hfsplus_pool.h"
#include "common/fs_formats/hfsplus_format.h"
#include "resizer/hfsplus/btree_records.h"
#include "resizer/hfsplus/containers/template_holders.h"
#include "resizer/hfsplus/node_block_body.h"
#include "resizer/hfsplus/node_image.h"
#include "resizer/hfsplus/nodes_cache_body.h"

namespace hfsplus {

constexpr signed char kLeafNodeKind = resizer::hfsplus::kLeafNode;
constexpr signed char kIndexNodeKind = resizer::hfsplus::kIndexNode;
constexpr signed char kHeaderNodeKind = resizer::hfsplus::kHeaderNode;
constexpr signed char kMapNodeKind = resizer::hfsplus::kMapNode;

using NodeDescriptionType = SpecialFileWithBTreeNodeDescription;

// ---- views (no data) ----

// The views both editors share (resizer/hfsplus/tree_views.h), over this
// side's record rules: the key part of a record is 2 + its key length,
// rounded up to even (12 in the extents overflow tree), an index record's
// data is its child's node number, and a key part or child past its record
// is damage naming the node as SetLoaded was told.
using HeaderNodeBlock = resizer::hfsplus::HeaderNodeView;
using MapNodeBlock = resizer::hfsplus::MapNodeView;
using resizer::hfsplus::RecordIndex;

// What the damage words name a node by.
class NamedNode {
 public:
  virtual ~NamedNode() = default;
  virtual const char* DamageKind() const = 0;
  virtual unsigned long long DamageNumber() const = 0;
};

template <class Tree>
struct DriverTreeRules;

struct DriverViewSide {
  using Naming = NamedNode;
  using Description = NodeDescriptionType;
  template <class Tree>
  using Rules = DriverTreeRules<Tree>;
};

// What every tree's rules share: a leaf record's data starts behind its key
// part, an index record's is the child's 4-byte node number.
template <class Tree>
struct DriverTreeRecords {
  using View = resizer::hfsplus::TreeAbstractView<Tree, DriverViewSide>;
  static std::uint32_t IndexData(View& v, RecordIndex i);
  static unsigned char* LeafData(View& v, RecordIndex i) { return v.NodeRecord(i) + v.KeyPartLength(i); }
};

template <>
struct DriverTreeRules<resizer::hfsplus::ExtentsTree> : DriverTreeRecords<resizer::hfsplus::ExtentsTree> {
  static constexpr std::uint16_t kIndexFullBelow = 16;
  static constexpr std::uint16_t kLeafFullBelow = 76;
  static std::uint16_t FirstKeyLength(View&) { return kExtentKeyBytes; }
  static std::uint16_t KeyPartLength(View& v, RecordIndex i);
  static std::uint16_t DataLength(View& v, RecordIndex i);
};

template <>
struct DriverTreeRules<resizer::hfsplus::CatalogTree> : DriverTreeRecords<resizer::hfsplus::CatalogTree> {
  static constexpr std::uint16_t kIndexFullBelow = 522;
  static constexpr std::uint16_t kLeafFullBelow = 518;
  static std::uint16_t FirstKeyLength(View& v);
  static std::uint16_t KeyPartLength(View& v, RecordIndex i);
  static std::uint16_t DataLength(View& v, RecordIndex i);
};

template <>
struct DriverTreeRules<resizer::hfsplus::AttributesTree> : DriverTreeRecords<resizer::hfsplus::AttributesTree> {
  static constexpr std::uint16_t kIndexFullBelow = 272;
  static constexpr std::uint16_t kLeafFullBelow = 268;
  static std::uint16_t FirstKeyLength(View& v);
  static std::uint16_t KeyPartLength(View& v, RecordIndex i);
  static std::uint16_t DataLength(View& v, RecordIndex i);
};

using ExtentsOverflowFileAbstractNode = resizer::hfsplus::TreeAbstractView<resizer::hfsplus::ExtentsTree, DriverViewSide>;
using ExtentsOverflowFileIndexNode = resizer::hfsplus::TreeIndexView<resizer::hfsplus::ExtentsTree, DriverViewSide>;
using ExtentsOverflowFileLeafNode = resizer::hfsplus::TreeLeafView<resizer::hfsplus::ExtentsTree, DriverViewSide>;
using ExtentsOverflowFileNode = resizer::hfsplus::TreeNodeView<resizer::hfsplus::ExtentsTree, DriverViewSide>;
using CatalogFileAbstractNode = resizer::hfsplus::TreeAbstractView<resizer::hfsplus::CatalogTree, DriverViewSide>;
using CatalogFileIndexNode = resizer::hfsplus::TreeIndexView<resizer::hfsplus::CatalogTree, DriverViewSide>;
using CatalogFileLeafNode = resizer::hfsplus::TreeLeafView<resizer::hfsplus::CatalogTree, DriverViewSide>;
using CatalogFileNode = resizer::hfsplus::TreeNodeView<resizer::hfsplus::CatalogTree, DriverViewSide>;
using AttributesFileAbstractNode = resizer::hfsplus::TreeAbstractView<resizer::hfsplus::AttributesTree, DriverViewSide>;
using AttributesFileIndexNode = resizer::hfsplus::TreeIndexView<resizer::hfsplus::AttributesTree, DriverViewSide>;
using AttributesFileLeafNode = resizer::hfsplus::TreeLeafView<resizer::hfsplus::AttributesTree, DriverViewSide>;
using AttributesFileNode = resizer::hfsplus::TreeNodeView<resizer::hfsplus::AttributesTree, DriverViewSide>;

using RecordBufferArray = resizer::hfsplus::RecordBufferArray;
using RecordBufferTree = resizer::hfsplus::RecordBufferTree;

// ---- the node ----

class DriverNodeBlock;

// What the driver's node says differently from the editor's: its index
// type, its queue faces (want of memory is 0x40006), a fresh node is written,
// misuse is 0x4000E, a record past the count 0x40001 and damage 0x4000D
// naming the node as SetLoaded was told.
struct DriverNodeSide {
  using Node = DriverNodeBlock;
  using Queue = RecordBufferArray;
  static constexpr bool kFreshIsModified = true;
  static resizer::hfsplus::RecordBufferArray& Records(Queue& q);
  template <class F>
  static auto WithQueueRoom(F&& f) -> decltype(f()) { return WithRoom(std::forward<F>(f)); }
  [[noreturn]] static void NullBuffer();
  [[noreturn]] static void NoBuffer();
  [[noreturn]] static void NotLoaded();
  [[noreturn]] static void NoRecord(const DriverNodeBlock& node, unsigned int i);
  [[noreturn]] static void BadOffset(const DriverNodeBlock& node);
  [[noreturn]] static void FreeSpaceDamage(const DriverNodeBlock& node);
  [[noreturn]] static void BadKind(const DriverNodeBlock& node, signed char kind);
  [[noreturn]] static void BadPosition(const DriverNodeBlock& node, unsigned int i, unsigned int count);
  [[noreturn]] static void NoRoom(const DriverNodeBlock& node, unsigned int size);
};

class DriverNodeBlock : public resizer::hfsplus::NodeBlockBody<DriverNodeSide, HeaderNodeBlock, MapNodeBlock,
                                                          ExtentsOverflowFileNode, CatalogFileNode, AttributesFileNode> {
 public:
  explicit DriverNodeBlock(std::uint16_t nodeSize) : NodeBlockBody(nodeSize) {}

  // The owner calls this once the buffer holds the node's bytes. A layout
  // that would lead outside the buffer is 0x4000D and the node stays
  // unloaded.
  // Damage names the node as `kind` `number` ("catalog node" 17).
  void SetLoaded(const char* kind = "B-tree node", unsigned long long number = File::kSingle);
  // For a node the engine has just initialised in its buffer.
  void SetLoadedFresh();
  // As SetLoaded was told.
  const char* DamageKind() const override { return m_damageKind; }
  unsigned long long DamageNumber() const override { return m_damageNumber; }
  // Whether the buffer's offsets and count form a node; nothing is read
  // outside the buffer.
  static bool IsLayoutValid(const unsigned char* bytes, std::uint16_t nodeSize);

  // Record 0 of the header node; 0x4000D when it is shorter than a header
  // record.
  tBTHeaderRec& HeaderRecord();

  NodeDescriptionType& NodeDescription() override;
  bool HasDescription() const { return m_description != nullptr; }
  void SetDescription(std::unique_ptr<NodeDescriptionType> description) { m_description = std::move(description); }
  void DeleteDescription() { m_description.reset(); }

  void SetForwardLink(std::uint32_t link);
  void SetBackwardLink(std::uint32_t link);

  // Calls through a tree's view.
  ExtentsOverflowFileNode& AsExtents() { return *this; }
  CatalogFileNode& AsCatalog() { return *this; }
  AttributesFileNode& AsAttributes() { return *this; }
  HeaderNodeBlock& AsHeader() { return *this; }
  MapNodeBlock& AsMap() { return *this; }

 private:
  std::unique_ptr<NodeDescriptionType> m_description;
  const char* m_damageKind = "B-tree node";
  unsigned long long m_damageNumber = File::kSingle;
};

// ---- record buffers ----
//
// The record queues are the imaging side's (resizer/hfsplus/btree_records.h,
// whose growth is undoable), made with the driver's faults: a length past
// the slot and want of room are 0x40006, a position past the queue is
// damage of the "record queue", a slot count or size of 0 is 0x4000E.
const resizer::hfsplus::RecordQueueErrors& DriverQueueErrors();

inline resizer::hfsplus::RecordBufferArray& DriverNodeSide::Records(Queue& q) { return q; }

// ---- the node cache ----

// The cache body both HFS+ editors share (resizer/hfsplus/nodes_cache_body.h),
// with the driver's holders and codes: a node past the tree, a cache not set
// up or one of no buffers is 0x4000E, a node without its block or a changed
// node that would lose its buffer is damage of the "node cache" (the tree
// flushes before a full cache must replace a node, so that never happens).
struct DriverCacheSide {
  using Block = DriverNodeBlock;
  using Holder = std::unique_ptr<DriverNodeBlock>;
  static constexpr bool kEmptyIsInitialized = true;
  static Block* Of(Holder& h) noexcept { return h.get(); }
  static void Move(Holder& from, Holder& to) noexcept { to = std::move(from); }
  [[noreturn]] static void NoSlots();
  [[noreturn]] static void OutOfMemory();
  [[noreturn]] static void BadIndex();
  [[noreturn]] static void Shrinks();
  [[noreturn]] static void Missing(std::uint32_t node);
  [[noreturn]] static void Modified(std::uint32_t node);
  [[noreturn]] static void EmptyEntry(std::uint32_t node, unsigned int entry);
};

using NodesCache = resizer::hfsplus::NodesCacheBody<DriverCacheSide>;

}  // namespace hfsplus
