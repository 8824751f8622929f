#include "resizer/hfsplus/btree_editor.h"

#include <array>
#include <cstring>
#include <new>

#include "resizer/errors.h"
#include "resizer/hfsplus/btree_engine_body.h"

namespace resizer::hfsplus {

namespace btree_editor_cpp { namespace {

// No edit climbs more levels than a tree may have; a bound of our own, never
// the disk's depth.
constexpr int kMaxLevels = 16;

using KeyCopy = std::array<unsigned char, SpecialFileWithBTreeKey::kRoom>;

constexpr const char kReportReturned[] = "Internal error: A B-tree damage report returned";

// The editor's side of the map chain's walk: the chain needs at most the
// map nodes that cover the tree's nodes past the header's record, and its
// damage is the node whose link led astray.
struct EditorMapChain {
  EditorBTree& tree;
  unsigned long long needed;
  EditorNodeBlock& Node(std::uint32_t n) { return tree.Node(n); }
  bool InTree(std::uint32_t n) const { return n < tree.TotalNodes(); }
  bool MapHolds(std::uint32_t n) { return tree.Map().IsHolder(n); }
  bool MapNeedsMore(std::uint32_t count) const { return count < needed; }
  [[noreturn]] void MapChainBroken(std::uint32_t from, std::uint32_t) { tree.ThrowDamagedNode(from, kDamagedBTreeMap); }
  [[noreturn]] void NotAMapNode(std::uint32_t n, EditorNodeBlock& block) {
    tree.ThrowDamagedNode(n, block.Kind() != kMapNode ? kDamagedNodeDescriptor : kDamagedBTreeMap);
  }
  void CoverWithMapRecord(EditorNodeBlock& block, std::uint32_t n) {
    tree.Map().Increase(block.NodeRecord(0), block.NodeRecordLength(0), n);
  }
  std::size_t MapNodeCount() { return tree.Map().HolderCount(); }
  std::uint32_t MapNodeAt(std::size_t i) { return tree.Map().Holder(static_cast<unsigned int>(i)); }
  // A node past the bits is free to the map too: a map node grown over it
  // would take it.
  bool MapMarks(std::uint32_t n) { return n < tree.Map().bits.Count() && tree.Map().bits.Get(n); }
  [[noreturn]] void MapNodeFree(std::uint32_t n) { tree.ThrowDamagedNode(n, kDamagedBTreeMap); }
};

} }  // namespace btree_editor_cpp

EditorBTree::EditorBTree(unsigned short size, unsigned char cacheSlots, unsigned short keyBufferLength,
             unsigned short recordDataLength)
    : cache(cacheSlots, size),
      headerBuffer(new (std::nothrow) unsigned char[size]()),
      nodeSize(size),
      recordBuffers(2, 8, CalculateBufferSize(keyBufferLength, recordDataLength), EditorQueueErrors()) {
  if (!headerBuffer) NewHandler::Handler();
}

EditorBTree::~EditorBTree() {
  // The header node borrows headerBuffer: it goes first.
  header.Set(nullptr);
}

unsigned short EditorBTree::CalculateBufferSize(unsigned short keyLength, unsigned short dataLength) {
  return static_cast<unsigned short>(NodeRecordBytes(keyLength, dataLength));
}

void EditorBTree::MakeRecordInBuffer(unsigned char* buffer, unsigned short bufferLength, const unsigned char* key,
                               unsigned short keyLength, const unsigned char* data, unsigned short dataLength) {
  if (bufferLength < CalculateBufferSize(keyLength, dataLength) ||
      !LayNodeRecord({buffer, bufferLength}, key, keyLength, data, dataLength))
    ThrowInternal(COMMON_LOCATION, kBufferHasNoFreeSpace);
}

void EditorBTree::RequireCache() const {
  if (!cache.IsConstructed()) ThrowInternal(COMMON_LOCATION, kCacheNotConstructed);
}

void EditorBTree::RequireHeight(signed char height) {
  if (height < 1) ThrowInternal(COMMON_LOCATION, kInvalidBTreeLevel);
}

::hfsplus::tBTHeaderRec& EditorBTree::HeaderRecord() {
  EditorNodeBlock* h = header.Get();
  if (h->NumRecords() < 1 || h->NodeRecordLength(0) < sizeof(::hfsplus::tBTHeaderRec))
    ThrowDamagedNode(0, kDamagedBTreeHeader);
  return *reinterpret_cast<::hfsplus::tBTHeaderRec*>(h->NodeRecord(0));
}

void EditorBTree::ReportDamagedNode(unsigned int node, unsigned int record, const char* what) {
  if (record == kWholeNode) ThrowDamage<CorruptNode>(COMMON_LOCATION, "B-tree node", node, kDamageNoOffset, "%s", what);
  ThrowDamage<CorruptNode>(COMMON_LOCATION, "B-tree node", node, kDamageNoOffset, "%s: record %u", what, record);
}

void EditorBTree::ThrowDamagedNode(unsigned int node, const char* what) {
  ReportDamagedNode(node, kWholeNode, what);
  // An owner's report that came back would break the promise above.
  ThrowInternal(COMMON_LOCATION, btree_editor_cpp::kReportReturned);
}

void EditorBTree::ThrowDamagedRecord(unsigned int node, unsigned int record, const char* what) {
  ReportDamagedNode(node, record, what);
  ThrowInternal(COMMON_LOCATION, btree_editor_cpp::kReportReturned);
}

unsigned int EditorBTree::NumberOf(EditorNodeBlock& node) {
  if (!node.HasDescription()) ThrowInternal(COMMON_LOCATION, kDescriptionNotConstructed);
  return node.NodeDescription().nodeIndex;
}

void EditorBTree::MarkHeader() { header.Get()->SetAsModified(true); }

// Steps 1 to 3 of a node access: a cached node block with a buffer, which
// may still have to be loaded.
EditorNodeBlock& EditorBTree::Block(unsigned int n) {
  RequireCache();
  if (n >= totalNodes || n >= cache.NodeCount()) ThrowInternal(COMMON_LOCATION, kInvalidNodeNumber);
  if (cache.NodeBlockPtrByIndex(n).IsNull()) ThrowInternal(COMMON_LOCATION, kNodeNotConstructed);
  // No modified node may be evicted: write them all before the cache must
  // give a buffer away.
  if (cache.IsNodeNotInCache(n) && cache.IsFull()) Flush();
  TemplatePtr<EditorNodeBlock>& holder = cache[n];
  EditorNodeBlock* block = holder.Get();
  if (!block->HasBuffer()) ThrowInternal(COMMON_LOCATION, kNodeBufferNotSet);
  return *block;
}

EditorNodeBlock& EditorBTree::Node(unsigned int n) {
  EditorNodeBlock& block = Block(n);
  if (!block.IsLoaded()) {
    LoadNode(n, cache.NodeBlockPtrByIndex(n));
    if (!block.IsLoaded()) ThrowInternal(COMMON_LOCATION, kNodeNotLoaded);
  }
  return block;
}

SpecialFileWithBTreeNodeDescription& EditorBTree::NodeDescription(unsigned int n) {
  RequireCache();
  if (n >= totalNodes || n >= cache.NodeCount()) ThrowInternal(COMMON_LOCATION, kInvalidNodeNumber);
  TemplatePtr<EditorNodeBlock>& holder = cache.NodeBlockPtrByIndex(n);
  if (holder.IsNull()) ThrowInternal(COMMON_LOCATION, kNodeNotConstructed);
  EditorNodeBlock* block = holder.Get();
  if (block->HasDescription()) return block->NodeDescription();
  if (!block->IsLoaded()) block = &Node(n);
  if (!block->HasDescription()) {
    auto* d = CheckAllocated(new (std::nothrow) SpecialFileWithBTreeNodeDescription);
    block->SetDescription(d);
    d->nodeIndex = n;
    d->fLink = block->NextNodeIndex();
    d->bLink = block->PrevNodeIndex();
    d->kind = block->Kind();
    d->height = block->Height();
  }
  if (!block->HasDescription()) ThrowInternal(COMMON_LOCATION, kDescriptionNotConstructed);
  return block->NodeDescription();
}

bool EditorBTree::IsRootNodeHasLeafKind() {
  if (header.IsNull()) ThrowInternal(COMMON_LOCATION, kPointerHasNullValue);
  const unsigned int root = HeaderRecord().rootNode.Get();
  if (root == 0) return false;
  return Node(root).Kind() == kLeafNode;
}

void EditorBTree::SetLinks(unsigned int n, unsigned int bLink, unsigned int fLink) {
  EditorNodeBlock& block = Node(n);
  block.NodeDescriptor()->bLink.Set(bLink);
  block.NodeDescriptor()->fLink.Set(fLink);
  block.SetAsModified(true);
  SpecialFileWithBTreeNodeDescription& d = NodeDescription(n);
  d.bLink = bLink;
  d.fLink = fLink;
}

struct EditorBTree::EditorEngineSide {
  EditorBTree& tree;
  EditorNodeBlock& Node(std::uint32_t n) { return tree.Node(n); }
  bool InTree(std::uint32_t n) const { return n < tree.totalNodes; }
  void Relink(std::uint32_t n, std::uint32_t bLink, std::uint32_t fLink) { tree.SetLinks(n, bLink, fLink); }
  ::hfsplus::tBTHeaderRec& Header() { return tree.HeaderRecord(); }
  void MarkHeader() { tree.MarkHeader(); }
  std::uint32_t AddNode(signed char kind, unsigned char height, std::uint32_t previous) {
    return tree.AddNode(kind, static_cast<signed char>(height), previous);
  }
  void ClearMapBit(std::uint32_t n) {
    tree.map.modified = true;
    tree.map.bits.Set(n, false);
  }
  void SetMapBit(std::uint32_t n) {
    tree.map.modified = true;
    tree.map.bits.Set(n, true);
  }
  void LayFreshNode(std::uint32_t n, signed char kind, unsigned char height, std::uint32_t previous) {
    EditorNodeBlock& block = tree.Block(n);
    if (!block.HasDescription())
      block.SetDescription(CheckAllocated(new (std::nothrow) SpecialFileWithBTreeNodeDescription));
    std::memset(block.RawData(), 0, tree.nodeSize);
    block.InitializeAs(kind, previous, 0, height);
    block.SetAsModified(true);
    SpecialFileWithBTreeNodeDescription& d = block.NodeDescription();
    d = SpecialFileWithBTreeNodeDescription{};
    d.nodeIndex = n;
    d.bLink = previous;
    d.kind = kind;
    d.height = height;
    if (kind == kMapNode) InitializeMapNodeImage({block.RawData(), tree.nodeSize}, previous);
  }
  [[noreturn]] void NoFreeNodeCounted() { tree.ThrowDamagedNode(0, kDamagedBTreeHeader); }
  void DeleteNode(std::uint32_t n) { tree.DeleteNode(n); }
  RecordPosition FindPositionByKey(const unsigned char* key, std::uint16_t length, unsigned int height) {
    return tree.FindPositionByKey(key, length, static_cast<signed char>(height));
  }
  void UpdateNodeKeyLimits(std::uint32_t n) { tree.UpdateNodeKeyLimits(n); }
  void CorrectIndexRecordsForNode(std::uint32_t n, unsigned int height, const unsigned char* key, std::uint16_t length) {
    tree.CorrectIndexRecordsForNode(n, static_cast<signed char>(height), key, length);
  }
  void DropDescription(std::uint32_t n) { tree.Node(n).DropDescription(); }
  std::uint16_t NodeSize() const { return tree.nodeSize; }
  std::uint32_t TotalNodes() const { return tree.totalNodes; }
  std::uint32_t InsertNodeAfter(std::uint32_t n, signed char kind) { return tree.InsertNodeAfter(n, kind); }
  // Queued records go to the next node when their bytes are below its free
  // space; what no longer fits there comes back to the queue.
  static bool FitsInNext(unsigned int bytes, unsigned int, unsigned int freeBytes) { return bytes < freeBytes; }
  struct SavedKey {
    btree_editor_cpp::KeyCopy bytes{};
    unsigned short length = 0;
    const unsigned char* data() const { return bytes.data(); }
    unsigned short size() const { return length; }
  };
  SavedKey FirstKeyCopy(std::uint32_t n) {
    SavedKey saved;
    saved.length = tree.FirstKeyLengthForNode(n);
    if (saved.length > saved.bytes.size()) ThrowInternal(COMMON_LOCATION, kInvalidRecordKey);
    std::memcpy(saved.bytes.data(), tree.FirstKeyForNode(n), saved.length);
    return saved;
  }
  void IndexNewNode(std::uint32_t n, unsigned int height) {
    const SavedKey key = FirstKeyCopy(n);
    tree.ParentStep(n, static_cast<signed char>(height), key.data(), key.size());
  }
  void IndexRefilled(std::uint32_t n, unsigned int height) { tree.AddIndexRecordFor(n, static_cast<signed char>(height)); }
  void AfterNextTook(std::uint32_t, unsigned int, RecordBufferArray&) {}
  void AfterRecordsTaken(std::uint32_t n, unsigned int height) {
    if (n == tree.HeaderRecord().rootNode.Get()) tree.RootLeafRule(static_cast<signed char>(height));
  }
  void PlaceRest(unsigned int height, std::uint32_t n) { tree.AddRestOfRecords(static_cast<signed char>(height), n); }
  void IndexAppended(std::uint32_t n, unsigned int height, const unsigned char* key, std::uint16_t length) {
    tree.ParentStep(n, static_cast<signed char>(height), key, length);
  }
  std::uint32_t PreviousOfFirstLeaf() { return tree.LastNodeIndexForHeight(1); }
  std::uint32_t LastNodeIndexForHeight(unsigned int height) {
    return tree.LastNodeIndexForHeight(static_cast<signed char>(height));
  }
  void SetRootAndDepth(std::uint32_t n, unsigned int depth) {
    tree.HeaderRecord().rootNode.Set(n);
    tree.HeaderRecord().treeDepth.Set(static_cast<unsigned short>(depth));
    tree.MarkHeader();
  }
  // A full node keeps the records before the new one; the new record and
  // those after it go to a new node after it.
  static constexpr bool kRefillSplitNode = false;
  [[noreturn]] void SplitPast(std::uint32_t n, unsigned int index) {
    tree.ThrowDamagedRecord(n, index, kDamagedNodeContent);
  }
  void CheckNoLeaves() {}
  void CheckNewRoot(unsigned int height) {
    if (height >= static_cast<unsigned int>(btree_editor_cpp::kMaxLevels)) ThrowInternal(COMMON_LOCATION, kInvalidBTreeLevel);
  }
  // A level grows only at its end, so the old root is still its first node.
  std::uint32_t FirstOfRootLevel() { return tree.HeaderRecord().rootNode.Get(); }
  void MakeRootNode(std::uint32_t root, std::uint32_t first) { tree.MakeRootNode(root, first, tree.recordBuffers[0]); }
  bool IsPositionContainsLastRecordOnHeight(RecordPosition& at, unsigned int height) {
    return tree.IsPositionContainsLastRecordOnHeight(at, static_cast<signed char>(height));
  }
  void CheckPosition(const RecordPosition&, unsigned int) {}
  void CheckSplitRecord(unsigned int size) {
    if (size > tree.nodeSize - 16u) ThrowInternal(COMMON_LOCATION, kInvalidRecord);
  }
  // The new record leaves the queue with the refusal: the queue is empty
  // when an insertion starts.
  [[noreturn]] void NoLeafFound(RecordBufferArray& queue) {
    queue.Delete(0);
    ThrowInternal(COMMON_LOCATION, kInvalidRecordKey);
  }
  [[noreturn]] void NoLevelFound(unsigned int, RecordBufferArray& queue) { NoLeafFound(queue); }
  void CheckLastOfLevel(std::uint32_t, unsigned int) {}
  [[noreturn]] void NotNextAtHeight(std::uint32_t next, std::uint32_t, unsigned int) {
    tree.ThrowDamagedNode(next, kDamagedNodeDescriptor);
  }
  [[noreturn]] void NoProgress(std::uint32_t, unsigned int) { ThrowInternal(COMMON_LOCATION, kInvalidRecord); }
  [[noreturn]] void NoPlace(std::uint32_t, unsigned int) { ThrowInternal(COMMON_LOCATION, kInvalidRecord); }
  [[noreturn]] void NextNotBack(std::uint32_t next, std::uint32_t) { tree.ThrowDamagedNode(next, kDamagedNodeDescriptor); }
  [[noreturn]] void BrokenBefore(std::uint32_t, std::uint32_t n) { tree.ThrowDamagedNode(n, kDamagedNodeDescriptor); }
  [[noreturn]] void BrokenAfter(std::uint32_t, std::uint32_t n) { tree.ThrowDamagedNode(n, kDamagedNodeDescriptor); }
  // A lone leaf the header does not name as its only leaf is the header's
  // damage; a leaf at one end only, the node's.
  [[noreturn]] void NotFirstLeaf(std::uint32_t n, std::uint32_t, bool lone) { NotAnEnd(n, lone); }
  [[noreturn]] void NotLastLeaf(std::uint32_t n, std::uint32_t, bool lone) { NotAnEnd(n, lone); }
  [[noreturn]] void RootNotFreeable(std::uint32_t n) { tree.ThrowDamagedNode(n, kDamagedNodeDescriptor); }
  [[noreturn]] void NoParentAt(const RecordPosition& at, unsigned int) {
    if (at.IsAbsent()) ThrowInternal(COMMON_LOCATION, kInvalidRecordKey);
    tree.ThrowDamagedRecord(at.nodeIndex, at.recordIndex, kDamagedNodeContent);
  }
  [[noreturn]] void ParentRecordPast(const RecordPosition& at, unsigned int) { NoParentAt(at, 0); }
  [[noreturn]] void ParentNotPointing(const RecordPosition& at, std::uint32_t) { NoParentAt(at, 0); }
  // An index root left with one child hands the root to that child.
  static constexpr bool kRootHandsDown = true;
  std::uint32_t OnlyChildOf(std::uint32_t root) {
    EditorNodeBlock& r = tree.Node(root);
    const unsigned short at = r.DataOffset(0);
    if (at + 4u > r.NodeRecordLength(0)) tree.ThrowDamagedNode(root, kDamagedNodeContent);
    const unsigned int child = Common::LoadBE32(r.NodeRecord(0) + at);
    if (child == 0 || child >= tree.totalNodes || child == root) tree.ThrowDamagedNode(root, kDamagedNodeContent);
    return child;
  }
  // A new map node links back to the map's last node.
  static constexpr bool kMapNodeLinksBack = true;
  void CoverMapNode(std::uint32_t n) { tree.map.Increase(nullptr, tree.MapNodeRecordBytes(), n); }
  void LinkMapNode(std::uint32_t previous, std::uint32_t n) {
    if (previous != 0) {
      tree.SetLinks(previous, tree.Node(previous).PrevNodeIndex(), n);
      return;
    }
    tree.header.Get()->NodeDescriptor()->fLink.Set(n);
    tree.MarkHeader();
  }
  [[noreturn]] void NotAnEnd(std::uint32_t n, bool lone) {
    if (lone) tree.ThrowDamagedNode(0, kDamagedBTreeHeader);
    tree.ThrowDamagedNode(n, kDamagedNodeDescriptor);
  }
};

unsigned int EditorBTree::AddNode(signed char kind, signed char height, unsigned int previous) {
  RequireCache();
  if (kind == kHeaderNode || kind < kLeafNode || kind > kMapNode) ThrowInternal(COMMON_LOCATION, kInvalidNodeKind);
  if (HeaderRecord().freeNodes.Get() <= 1) AllocateNewUnusedNodesBunch();
  EditorEngineSide side{*this};
  if (kind == kMapNode) {
    // A new map node covers the nodes after the map's end and takes the
    // first of them, so a full map can always be extended.
    if (map.bits.Count() >= totalNodes) AllocateNewUnusedNodesBunch();
    if (map.bits.Count() >= totalNodes || map.bits.Count() > 0xFFFFFFFFull)
      ThrowInternal(COMMON_LOCATION, kInvalidNodeNumber);
    const auto n = static_cast<unsigned int>(map.bits.Count());
    ChainMapNode(side, n, previous);
    return n;
  }
  auto limit = [this] { return std::min<unsigned long long>(map.bits.Count(), totalNodes); };
  // The map covers every node of the tree: nodes the owner has just added
  // past its end get map nodes first.
  for (int turn = 0; turn < 64 && map.bits.Count() < totalNodes; ++turn)
    AddNode(kMapNode, 0, map.Holder(map.HolderCount() - 1));
  // Every node the map covers in use: a map node covers the next ones.
  for (int turn = 0; turn < 2 && map.bits.FindZero(0, 0, limit()) == ~0ull; ++turn) {
    if (totalNodes <= map.bits.Count()) AllocateNewUnusedNodesBunch();
    if (totalNodes > map.bits.Count()) AddNode(kMapNode, 0, map.Holder(map.HolderCount() - 1));
  }
  const unsigned long long z = map.bits.FindZero(0, 0, limit());
  if (z == ~0ull || z >= totalNodes || z == 0) ThrowInternal(COMMON_LOCATION, kInvalidNodeNumber);
  const auto n = static_cast<unsigned int>(z);
  TakeFreeNode(side, n, kind, static_cast<unsigned char>(height), previous);
  return n;
}

unsigned int EditorBTree::InsertNodeAfter(unsigned int node, signed char kind) {
  RequireCache();
  if (node >= map.bits.Count() || !map.bits.Get(node) || node >= totalNodes)
    ThrowInternal(COMMON_LOCATION, kInvalidNodeNumber);
  if (kind < kLeafNode || kind > kMapNode) ThrowInternal(COMMON_LOCATION, kInvalidNodeKind);
  if (Node(node).Kind() != kind) ThrowDamagedNode(node, kDamagedNodeDescriptor);
  // The root splits like any node; the caller then grows a root over its
  // level.
  if (HeaderRecord().rootNode.Get() == 0) ThrowDamagedNode(0, kDamagedBTreeHeader);
  EditorEngineSide side{*this};
  return ChainNewNodeAfter(side, node, kind);
}

void EditorBTree::DeleteNode(unsigned int node) {
  RequireCache();
  if (Node(node).NumRecords() != 0) ThrowInternal(COMMON_LOCATION, kNodeHasRecords);
  if (node >= map.bits.Count() || !map.bits.Get(node)) return;
  EditorEngineSide side{*this};
  UnchainAndFreeNode(side, node);
}

void EditorBTree::AddIndexRecordFor(unsigned int node, signed char height) {
  // The key is copied: the node's image may leave the cache meanwhile.
  btree_editor_cpp::KeyCopy key{};
  const unsigned short length = FirstKeyLengthForNode(node);
  if (length > key.size()) ThrowInternal(COMMON_LOCATION, kInvalidRecordKey);
  std::memcpy(key.data(), FirstKeyForNode(node), length);
  unsigned char number[4];
  Common::StoreBE32(number, node);
  AddRecord(key.data(), length, number, 4, static_cast<signed char>(height + 1));
}

void EditorBTree::RootLeafRule(signed char height) {
  if (height == 1 && IsRootNodeHasLeafKind()) AddIndexRecordFor(HeaderRecord().rootNode.Get(), 1);
}

void EditorBTree::ParentStep(unsigned int n, signed char height, const unsigned char* key, unsigned short keyLength) {
  const unsigned int depth = HeaderRecord().treeDepth.Get();
  if (static_cast<unsigned int>(height) < depth) {
    unsigned char number[4];
    Common::StoreBE32(number, n);
    AddRecord(key, keyLength, number, 4, static_cast<signed char>(height + 1));
    return;
  }
  // `n` joined the root's level: a new root over that level.
  EditorEngineSide side{*this};
  GrowRootOverLevel(side, static_cast<unsigned int>(height));
}

void EditorBTree::AddRecord(const unsigned char* keyIn, unsigned short keyLength, const unsigned char* data,
                      unsigned short dataLength, signed char h) {
  RequireCache();
  RequireHeight(h);
  if (h >= btree_editor_cpp::kMaxLevels) ThrowInternal(COMMON_LOCATION, kInvalidBTreeLevel);
  if (keyLength < 2 || keyLength > SpecialFileWithBTreeKey::kRoom) ThrowInternal(COMMON_LOCATION, kInvalidRecordKey);
  // A record that no empty node could take is refused before anything
  // changes.
  if (!RecordFitsIn(nodeSize - 16u, CalculateBufferSize(keyLength, dataLength))) ThrowInternal(COMMON_LOCATION, kInvalidRecord);
  btree_editor_cpp::KeyCopy key{};
  std::memcpy(key.data(), keyIn, keyLength);
  while (recordBuffers.LevelCount() <= h) recordBuffers.AddLevel();
  RecordBufferArray& level = recordBuffers[static_cast<unsigned char>(h)];
  if (level.Count() != 0) ThrowInternal(COMMON_LOCATION, kInvalidRecord);
  const unsigned short size = CalculateBufferSize(keyLength, dataLength);
  level.Add(size);
  MakeRecordInBuffer(level[0].pointer, size, key.data(), keyLength, data, dataLength);

  EditorEngineSide side{*this};
  PlaceNewRecord(side, level, key.data(), keyLength, static_cast<unsigned int>(h), size);
  if (h == 1) {
    HeaderRecord().leafRecords.Set(HeaderRecord().leafRecords.Get() + 1);
    MarkHeader();
  }
}

void EditorBTree::AddRestOfRecords(signed char h, unsigned int node) {
  RequireCache();
  RequireHeight(h);
  if (node >= totalNodes) ThrowInternal(COMMON_LOCATION, kInvalidNodeNumber);
  if (recordBuffers.LevelCount() <= h) return;
  EditorEngineSide side{*this};
  PlaceQueuedRecords(side, recordBuffers[static_cast<unsigned char>(h)], static_cast<unsigned int>(h), node);
}

void EditorBTree::DeleteRecord(const unsigned char* keyIn, unsigned short keyLength, RecordPosition position) {
  RequireCache();
  if (position.nodeIndex >= totalNodes) ThrowInternal(COMMON_LOCATION, kInvalidNodeNumber);
  if (HeaderRecord().leafRecords.Get() == 0) ThrowInternal(COMMON_LOCATION, kInvalidRecord);
  if (keyLength < 2 || keyLength > SpecialFileWithBTreeKey::kRoom) ThrowInternal(COMMON_LOCATION, kInvalidRecordKey);
  btree_editor_cpp::KeyCopy key{};
  std::memcpy(key.data(), keyIn, keyLength);
  const unsigned int node = position.nodeIndex;
  if (Node(node).Kind() != kLeafNode) ThrowInternal(COMMON_LOCATION, kInvalidRecord);
  EditorEngineSide side{*this};
  RemoveLeafRecord(side, key.data(), keyLength, position);
}

void EditorBTree::LoadBTreeMap() {
  RequireCache();
  if (header.IsNull()) LoadNode(0, header);
  if (header.IsNull()) ThrowInternal(COMMON_LOCATION, kPointerHasNullValue);
  EditorNodeBlock* h = header.Get();
  if (h->NumRecords() < 3) ThrowDamagedNode(0, kDamagedBTreeMap);
  map.Increase(h->NodeRecord(2), h->NodeRecordLength(2), 0);
  // The chain needs at most the map nodes that cover totalNodes; a longer
  // chain, a repeated node or a node past the tree is damage.
  const unsigned long long perNode = 8ull * MapNodeRecordBytes();
  const unsigned long long covered = map.bits.Count();
  const unsigned long long needed = totalNodes > covered ? (totalNodes - covered + perNode - 1) / perNode : 0;
  btree_editor_cpp::EditorMapChain chain{*this, needed};
  ReadMapChain(chain, h->NextNodeIndex());
  RequireMapNodesInUse(chain);
  map.modified = false;
}

}  // namespace resizer::hfsplus
