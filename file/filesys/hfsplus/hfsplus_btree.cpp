#include "file/filesys/hfsplus/hfsplus_btree.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/endian.h"
#include "file/file_error.h"
#include "file/filesys/hfsplus/hfsplus_pool.h"
#include "resizer/hfsplus/btree_engine_body.h"
#include "resizer/hfsplus/btree_node.h"

namespace hfsplus {

namespace hfsplus_btree_cpp { namespace {

[[noreturn]] void ThrowDiskFull(unsigned long long location) {
  throw Common::Error(location, File::kDiskFull, TEXT_FILE_DISK_FULL);
}

// A map node holds one record from byte 14 to 6 bytes before its end
// (its offset, the free-space offset and two spare bytes follow).
std::uint16_t MapNodeRecordBytes(std::uint16_t nodeSize) {
  return static_cast<std::uint16_t>(resizer::hfsplus::MapNodeRecordBytes(nodeSize));
}

constexpr unsigned int kMaxGrowRounds = 64;

// The driver's side of the map chain's walk into the map being read: the
// chain ends once the map covers the tree's nodes, and its damage is the
// node the link led to.
struct DriverMapChain {
  DriverBTree& tree;
  BTreeMap& map;
  DriverNodeBlock& Node(std::uint32_t n) { return tree.Node(n); }
  bool InTree(std::uint32_t n) const { return n < tree.TotalNodes(); }
  bool MapHolds(std::uint32_t n) const { return std::find(map.Nodes().begin(), map.Nodes().end(), n) != map.Nodes().end(); }
  bool MapNeedsMore(std::uint32_t) const { return map.BitCount() < tree.TotalNodes(); }
  [[noreturn]] void MapChainBroken(std::uint32_t, std::uint32_t n) {
    ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), n, "a map node past the tree's %u nodes, met twice or not needed", static_cast<unsigned int>(tree.TotalNodes()));
  }
  [[noreturn]] void NotAMapNode(std::uint32_t n, DriverNodeBlock& block) {
    ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), n, "kind %d with %u records, not a map node", static_cast<int>(block.NodeDescriptor()->kind), static_cast<unsigned int>(block.NumRecords()));
  }
  void CoverWithMapRecord(DriverNodeBlock& block, std::uint32_t n) {
    map.Increase(block.AsMap().MapRecord(), block.AsMap().MapRecordLength(), n);
  }
  std::size_t MapNodeCount() const { return map.Nodes().size(); }
  std::uint32_t MapNodeAt(std::size_t i) const { return map.Nodes()[i]; }
  bool MapMarks(std::uint32_t n) const { return map[n]; }
  [[noreturn]] void MapNodeFree(std::uint32_t n) {
    ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), n, "a map node the map calls free");
  }
};

} }  // namespace hfsplus_btree_cpp

// ---- map ----

namespace hfsplus_btree_cpp { namespace {

class DriverMapFaults final : public resizer::hfsplus::BTreeMapErrors {
 public:
  [[noreturn]] void NoMap(unsigned long long location) const override { ThrowUnsupported(location); }
  [[noreturn]] void BlankRecord(unsigned long long location) const override { ThrowUnsupported(location); }
  [[noreturn]] void NoRoom(unsigned long long location) const override { ThrowOutOfMemory(location); }
  [[noreturn]] void TooLarge(unsigned long long location, unsigned long long bits) const override {
    ThrowCorrupted(location, "B-tree node map", File::kSingle, "%llu bits", bits);
  }
  [[noreturn]] void NotCounted(unsigned long long location) const override {
    ThrowCorrupted(location, "B-tree node map", File::kSingle, "not read");
  }
  [[noreturn]] void PastMap(unsigned long long location, std::uint32_t node, std::uint32_t bits) const override {
    ThrowCorrupted(location, "B-tree node", node, "past the node map's %u bits", static_cast<unsigned int>(bits));
  }
  [[noreturn]] void TakenTwice(unsigned long long location, std::uint32_t node) const override {
    ThrowCorrupted(location, "B-tree node", node, "in use already");
  }
  [[noreturn]] void PastBytes(unsigned long long location, std::uint32_t index, std::uint32_t bits) const override {
    ThrowCorrupted(location, "B-tree node map", File::kSingle, "byte %u past its %u bits", static_cast<unsigned int>(index),
                   static_cast<unsigned int>(bits));
  }
};

} }  // namespace hfsplus_btree_cpp

const resizer::hfsplus::BTreeMapErrors& DriverMapErrors() {
  static const hfsplus_btree_cpp::DriverMapFaults faults;
  return faults;
}

// ---- tree ----

DriverBTree::DriverBTree(std::uint16_t nodeSize, unsigned char cacheCapacity, std::uint16_t maxKeyLength,
             std::uint16_t maxDataLength)
    : m_nodeSize(nodeSize),
      m_maxKeyLength(maxKeyLength),
      m_cache(cacheCapacity, nodeSize),
      m_map(std::make_unique<BTreeMap>(DriverMapErrors())),
      m_queues(2, 8, CalculateBufferSize(maxKeyLength, maxDataLength), DriverQueueErrors()) {
  if (nodeSize != 0) {
    m_headerBuffer = std::make_unique<unsigned char[]>(nodeSize);
    m_header = std::make_unique<DriverNodeBlock>(nodeSize);
    m_header->SetBuffer(m_headerBuffer.get());
  }
}

DriverBTree::~DriverBTree() {
  if (m_header) m_header->ReleaseBuffer();
}

std::uint16_t DriverBTree::CalculateBufferSize(std::uint16_t keyLength, std::uint16_t dataLength) {
  return static_cast<std::uint16_t>(resizer::hfsplus::NodeRecordBytes(keyLength, dataLength));
}

void DriverBTree::MakeRecordInBuffer(unsigned char* buffer, std::uint16_t bufferLength, const unsigned char* key,
                               std::uint16_t keyLength, const unsigned char* data, std::uint16_t dataLength) {
  if (bufferLength < CalculateBufferSize(keyLength, dataLength) ||
      !resizer::hfsplus::LayNodeRecord({buffer, bufferLength}, key, keyLength, data, dataLength))
    throw Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
}

void DriverBTree::SetTotalNodes(std::uint32_t total) {
  m_totalNodes = total;
  m_cache.Init(total);
  for (std::uint32_t n = 1; n < total; ++n) m_cache.NodeBlockPtrByIndex(n) = std::make_unique<DriverNodeBlock>(m_nodeSize);
}

void DriverBTree::IncreaseTotalNodes(std::uint32_t total) {
  const std::uint32_t before = m_totalNodes;
  m_cache.Increase(total);
  for (std::uint32_t n = std::max<std::uint32_t>(before, 1); n < total; ++n)
    m_cache.NodeBlockPtrByIndex(n) = std::make_unique<DriverNodeBlock>(m_nodeSize);
  m_totalNodes = total;
}

void DriverBTree::RequireCache() const {
  if (!m_cache.IsInitialized() || !m_header) ThrowUnsupported(COMMON_LOCATION);
}

DriverNodeBlock& DriverBTree::Node(std::uint32_t node) {
  RequireCache();
  if (node >= m_totalNodes) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "past the tree's %u nodes", static_cast<unsigned int>(m_totalNodes));
  if (node == 0) return *m_header;
  auto& slot = m_cache.NodeBlockPtrByIndex(node);
  if (!slot) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "no place in the node cache");
  if (m_cache.IsNodeNotInCache(node) && m_cache.IsFull()) Flush();
  m_cache[node];
  if (!slot->HasBuffer()) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "no buffer in the node cache");
  if (!slot->IsLoaded()) {
    LoadNode(node, *slot);
    if (!slot->IsLoaded()) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "does not load");
  }
  if (!slot->HasDescription())
    slot->SetDescription(std::make_unique<NodeDescriptionType>(node, *slot->NodeDescriptor()));
  return *slot;
}

NodeDescriptionType& DriverBTree::NodeDescription(std::uint32_t node) { return Node(node).NodeDescription(); }

std::uint32_t DriverBTree::Depth() { return HeaderRecord().treeDepth.Get(); }
void DriverBTree::SetDepth(std::uint32_t depth) {
  if (depth > kMaxDepth) ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "a tree depth of %u", static_cast<unsigned int>(depth));
  HeaderRecord().treeDepth.Set(static_cast<std::uint16_t>(depth));
  m_header->SetAsModified();
}
std::uint32_t DriverBTree::Root() { return HeaderRecord().rootNode.Get(); }
void DriverBTree::SetRoot(std::uint32_t root) {
  HeaderRecord().rootNode.Set(root);
  m_header->SetAsModified();
}
signed char DriverBTree::KindOf(std::uint32_t node) { return Node(node).NodeDescriptor()->kind; }
unsigned char DriverBTree::HeightOf(std::uint32_t node) { return Node(node).NodeDescriptor()->height; }

bool DriverBTree::IsRootNodeHasLeafKind() {
  const std::uint32_t root = Root();
  if (root == 0) return false;
  return NodeDescription(root).Kind() == kLeafNodeKind;
}

void DriverBTree::CheckHeader() {
  tBTHeaderRec& header = HeaderRecord();
  const std::uint32_t depth = header.treeDepth.Get();
  const std::uint32_t root = header.rootNode.Get();
  if (depth > kMaxDepth || (depth == 0) != (root == 0)) ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "a tree depth of %u with root node %u", static_cast<unsigned int>(depth), static_cast<unsigned int>(root));
  if (root >= m_totalNodes || header.firstLeafNode.Get() >= m_totalNodes || header.lastLeafNode.Get() >= m_totalNodes)
    ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "root %u, first leaf %u or last leaf %u past the tree's %u nodes", static_cast<unsigned int>(root), static_cast<unsigned int>(header.firstLeafNode.Get()), static_cast<unsigned int>(header.lastLeafNode.Get()), static_cast<unsigned int>(m_totalNodes));
}

std::vector<unsigned char> DriverBTree::CopyFirstKey(std::uint32_t node) {
  const std::uint16_t length = FirstKeyLengthForNode(node);
  const unsigned char* key = FirstKeyForNode(node);
  if (length == 0 || length > Node(node).NodeRecordLength(0)) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "a first key of %u bytes", static_cast<unsigned int>(length));
  return {key, key + length};
}

void DriverBTree::SetMapBit(std::uint32_t node, bool value) {
  m_map->SetInBTreeMap(node, value);
  // The bits live in the map records as well, so a flush of the nodes is a
  // flush of the map.
  const auto& firsts = m_map->FirstBits();
  for (std::size_t k = firsts.size(); k-- > 0;) {
    if (node < firsts[k]) continue;
    const std::uint32_t byte = (node - firsts[k]) / 8;
    const unsigned char value8 = m_map->DiskByte(node / 8);
    const std::uint32_t mapNode = m_map->Nodes()[k];
    DriverNodeBlock& holder = Node(mapNode);
    unsigned char* record = mapNode == 0 ? holder.AsHeader().MapRecord() : holder.AsMap().MapRecord();
    const std::uint16_t length =
        mapNode == 0 ? holder.AsHeader().MapRecordLength() : holder.AsMap().MapRecordLength();
    if (byte >= length) ThrowCorrupted(COMMON_LOCATION, NodeKind(), mapNode, "map byte %u past its record's %u", static_cast<unsigned int>(byte), static_cast<unsigned int>(length));
    record[byte] = value8;
    holder.SetAsModified();
    m_header->SetAsModified();
    return;
  }
  ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "no map node holds its bit");
}

void DriverBTree::LoadBTreeMap() {
  RequireCache();
  if (!m_header->IsLoaded()) LoadNode(0, *m_header);
  if (!m_header->IsLoaded()) ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "does not load");
  if (m_header->NodeDescriptor()->kind != kHeaderNodeKind || m_header->NumRecords() < 3) ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "kind %d with %u records, not a header node", static_cast<int>(m_header->NodeDescriptor()->kind), static_cast<unsigned int>(m_header->NumRecords()));
  CheckHeader();
  auto map = std::make_unique<BTreeMap>(DriverMapErrors());
  map->Increase(m_header->AsHeader().MapRecord(), m_header->AsHeader().MapRecordLength(), 0);
  hfsplus_btree_cpp::DriverMapChain chain{*this, *map};
  resizer::hfsplus::ReadMapChain(chain, m_header->NextNodeIndex());
  map->Initialize();
  resizer::hfsplus::RequireMapNodesInUse(chain);
  m_map = std::move(map);
}

// ---- insertion ----

namespace hfsplus_btree_cpp { namespace {

// Leaves the queues empty whatever way the outermost operation ends, so a
// refused insertion leaves no record behind for the next one.
class Nesting {
 public:
  Nesting(unsigned int& depth, RecordBufferTree& queues) : m_depth(depth), m_queues(queues) { ++m_depth; }
  ~Nesting() {
    if (--m_depth == 0)
      for (unsigned int level = 0; level < static_cast<unsigned int>(m_queues.LevelCount()); ++level)
        while (m_queues[level].Count()) m_queues[level].Delete(m_queues[level].Count() - 1);
  }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;

 private:
  unsigned int& m_depth;
  RecordBufferTree& m_queues;
};

} }  // namespace hfsplus_btree_cpp

namespace hfsplus_btree_cpp { namespace {
std::atomic<unsigned long long> g_nodesTakenPastSecured{0};
} }  // namespace hfsplus_btree_cpp

std::uint32_t DriverBTree::WorstCaseNodes() {
  // Each level may split into two new nodes, and a new root may grow; a
  // corrected index key that grows may split each level once more.
  const std::uint32_t levels = Depth() + 1;
  return (m_fixedKeys ? 2 : 4) * levels + 1;
}

std::uint32_t DriverBTree::WorstCaseNodesFor(unsigned int changes, unsigned int levelsAdded) {
  const unsigned long long levels = static_cast<unsigned long long>(Depth()) + 1 + levelsAdded;
  const unsigned long long need = static_cast<unsigned long long>(changes) * ((m_fixedKeys ? 2 : 4) * levels + 1);
  if (need > 0xFFFFFFFFull) hfsplus_btree_cpp::ThrowDiskFull(COMMON_LOCATION);
  return static_cast<std::uint32_t>(need);
}

void DriverBTree::Reserve(std::uint32_t need) {
  if (need == 0) return;
  const std::uint32_t perMapNode = 8u * hfsplus_btree_cpp::MapNodeRecordBytes(m_nodeSize);
  auto mapNodesNeeded = [&]() -> std::uint32_t {
    const std::uint32_t bits = m_map->BitCount();
    if (m_totalNodes <= bits) return 0;
    return (m_totalNodes - bits + perMapNode - 1) / perMapNode;
  };
  // Every round adds at least one node, so the rounds a need takes are
  // bounded by the need itself.
  for (unsigned long long round = 0; HeaderRecord().freeNodes.Get() < need + mapNodesNeeded(); ++round) {
    // Growing the tree file inside a secured change may fail half-way.
    if (round == 0 && m_changeOpen) ++hfsplus_btree_cpp::g_nodesTakenPastSecured;
    if (round >= hfsplus_btree_cpp::kMaxGrowRounds + static_cast<unsigned long long>(need)) hfsplus_btree_cpp::ThrowDiskFull(COMMON_LOCATION);
    const std::uint32_t before = m_totalNodes;
    AllocateNewUnusedNodesBunch();
    if (m_totalNodes <= before) hfsplus_btree_cpp::ThrowDiskFull(COMMON_LOCATION);
  }
  // The map nodes it adds are part of securing, not of the change.
  m_reserving = true;
  try {
    for (std::uint32_t k = mapNodesNeeded(); k > 0; --k) AddMapNode();
  } catch (...) {
    m_reserving = false;
    throw;
  }
  m_reserving = false;
  if (m_map->ClearBitsBelow(m_totalNodes) < need) ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "fewer free nodes in the map than the %u needed", static_cast<unsigned int>(need));
}

unsigned long long DriverBTree::NodesTakenPastSecured() { return hfsplus_btree_cpp::g_nodesTakenPastSecured.load(); }

void DriverBTree::OpenChange(std::uint32_t need, bool explicitly) {
  m_changeOpen = explicitly;
  m_securedLeft = need;
}

void DriverBTree::TakeSecuredNode() {
  if (m_reserving) return;
  if (m_securedLeft == 0)
    ++hfsplus_btree_cpp::g_nodesTakenPastSecured;
  else
    --m_securedLeft;
}

void DriverBTree::SecureNodesFor(unsigned int changes) {
  RequireCache();
  CheckHeader();
  if (m_nesting != 0) return;
  if (changes == 0) {
    OpenChange(0, true);
    return;
  }
  const unsigned long long need = static_cast<unsigned long long>(changes) * WorstCaseNodes();
  if (need > 0xFFFFFFFFull) hfsplus_btree_cpp::ThrowDiskFull(COMMON_LOCATION);
  m_changeOpen = false;
  Reserve(static_cast<std::uint32_t>(need));
  OpenChange(static_cast<std::uint32_t>(need), true);
}

void DriverBTree::SecureNodes(std::uint32_t need) {
  RequireCache();
  CheckHeader();
  if (m_nesting != 0) return;
  m_changeOpen = false;
  Reserve(need);
  OpenChange(need, true);
}

bool DriverBTree::LeafParent(const unsigned char* key, std::uint16_t keyLength, std::uint32_t leaf, std::uint32_t& parent,
                       unsigned int& index) {
  if (Depth() < 2) return false;
  const RecordPosition up = FindPositionByKey(key, keyLength, 2);
  if (up.IsNone() || up.Node() == 0 || up.Node() >= m_totalNodes || HeightOf(up.Node()) != 2) return false;
  DriverNodeBlock& p = Node(up.Node());
  for (unsigned int k = 0; k < p.NumRecords(); ++k) {
    const std::uint16_t length = p.NodeRecordLength(k);
    if (length >= 6 && Common::LoadBE32(p.NodeRecord(k) + length - 4) == leaf) {
      parent = up.Node();
      index = k;
      return true;
    }
  }
  return false;
}

RecordPosition DriverBTree::PlaceAsIs(const unsigned char* key, std::uint16_t keyLength, std::uint16_t size,
                                unsigned char height, const ParentClaim& before, ParentClaim* claim) {
  if (Depth() < 2 || height < 1 || height > Depth()) return RecordPosition{};
  const RecordPosition at = FindPositionByKey(key, keyLength, height);
  if (at.IsNone() || at.Node() == 0 || at.Node() >= m_totalNodes || HeightOf(at.Node()) != height) return RecordPosition{};
  DriverNodeBlock& node = Node(at.Node());
  const std::uint16_t count = node.NumRecords();
  const bool inside = at.Index() < count || (at.Index() == count && at.Node() == LastNodeIndexForHeight(height));
  if (!inside || !node.HasRoomFor(size)) return RecordPosition{};
  if (claim != nullptr) *claim = ParentClaim{0, 0, at.Node(), 0};
  if (at.Index() != 0) return at;
  // A new first key of a leaf changes its index record, in place while
  // the parent has room for it and past the parent's own first record.
  std::uint32_t parent = 0;
  unsigned int index = 0;
  if (height != 1 || count == 0 || !LeafParent(key, keyLength, at.Node(), parent, index) || index == 0)
    return RecordPosition{};
  const unsigned int bytes = CalculateBufferSize(keyLength, 4) + 2u;
  if (!Node(parent).HasRoomFor(bytes + (parent == before.parent ? before.bytes : 0u))) return RecordPosition{};
  if (claim != nullptr) *claim = ParentClaim{parent, bytes, at.Node(), 0};
  return at;
}

std::uint32_t DriverBTree::NodesForInsertion(const unsigned char* key, std::uint16_t keyLength, std::uint16_t size,
                                       unsigned char height) {
  RequireCache();
  CheckHeader();
  if (!PlaceAsIs(key, keyLength, size, height, ParentClaim{}, nullptr).IsNone()) return 0;
  return height == 1 ? LeafSplitNodes(key, keyLength, ParentClaim{}, nullptr) : WorstCaseNodes();
}

std::uint32_t DriverBTree::LeafSplitNodes(const unsigned char* key, std::uint16_t keyLength, const ParentClaim& before,
                                    ParentClaim* claim) {
  const std::uint32_t worst = WorstCaseNodes();
  if (Depth() < 2) return worst;
  const RecordPosition at = FindPositionByKey(key, keyLength, 1);
  if (at.IsNone() || at.Node() == 0 || at.Node() >= m_totalNodes || HeightOf(at.Node()) != 1) return worst;
  const std::uint32_t leaf = at.Node();
  const unsigned int records = Node(leaf).NumRecords();
  if (records == 0 || at.Index() > records || (at.Index() == records && leaf != LastNodeIndexForHeight(1)))
    return worst;
  std::uint32_t parent = 0;
  unsigned int mine = 0;
  if (!LeafParent(key, keyLength, leaf, parent, mine)) return worst;
  DriverNodeBlock& p = Node(parent);
  // The leaf's records from the new one on go back into it while they fit,
  // the rest to the front of the next leaf or into at most two new leaves
  // after it; their index records, and the corrected ones of this leaf and
  // the next, land in this parent past its first record. While the parent
  // holds them all as it is, nothing above changes.
  if (at.Index() == 0 && mine == 0) return worst;
  const std::uint32_t next = Node(leaf).NextNodeIndex();
  if (next != 0) {
    if (mine + 1 >= p.NumRecords()) return worst;
    const std::uint16_t length = p.NodeRecordLength(mine + 1);
    if (length < 6 || Common::LoadBE32(p.NodeRecord(mine + 1) + length - 4) != next) return worst;
  } else if (parent != LastNodeIndexForHeight(2)) {
    return worst;
  }
  // Those index keys are keys of the leaf's records or the new one.
  std::uint16_t longest = keyLength;
  for (unsigned int k = 0; k < records; ++k) longest = std::max(longest, KeyLengthAt(leaf, k));
  if (longest > m_maxKeyLength + 2u) return worst;
  const unsigned int indexRecord = CalculateBufferSize(longest, 4) + 2u;
  if (!p.HasRoomFor(4u * indexRecord + (parent == before.parent ? before.bytes : 0u))) return worst;
  if (claim != nullptr) *claim = ParentClaim{parent, 4u * indexRecord, leaf, next};
  // A record past the tree's last one goes into one new leaf of its own.
  if (at.Index() == records && next == 0) return std::min<std::uint32_t>(1, worst);
  return std::min<std::uint32_t>(2, worst);
}

std::uint32_t DriverBTree::NodesForInsertions(const unsigned char* firstKey, std::uint16_t firstLength,
                                        std::uint16_t firstSize, const unsigned char* secondKey,
                                        std::uint16_t secondLength, std::uint16_t secondSize) {
  RequireCache();
  CheckHeader();
  const std::uint32_t worst = WorstCaseNodes();
  auto sum = [](unsigned long long a, unsigned long long b) {
    if (a + b > 0xFFFFFFFFull) hfsplus_btree_cpp::ThrowDiskFull(COMMON_LOCATION);
    return static_cast<std::uint32_t>(a + b);
  };
  ParentClaim first;
  std::uint32_t need = 0;
  if (PlaceAsIs(firstKey, firstLength, firstSize, 1, ParentClaim{}, &first).IsNone()) {
    need = LeafSplitNodes(firstKey, firstLength, ParentClaim{}, &first);
    // A first insertion that may reach above its parent changes the tree
    // the second would be judged on; its worst case leaves the depth.
    if (need >= worst) return sum(need, worst);
  }
  // The second is judged on the tree as it is, which the first leaves so
  // outside its leaf (and the next leaf, where it split) and the bytes it
  // claimed in its parent.
  const bool split = need != 0;
  ParentClaim second;
  const RecordPosition at = PlaceAsIs(secondKey, secondLength, secondSize, 1, first, &second);
  if (!at.IsNone()) {
    if (split && (at.Node() == first.leaf || at.Node() == first.next)) return sum(need, worst);
    if (!split && at.Node() == first.leaf && !Node(at.Node()).HasRoomFor(firstSize + 2u + secondSize))
      return sum(need, worst);
    return need;
  }
  const std::uint32_t more = LeafSplitNodes(secondKey, secondLength, first, &second);
  if (more < worst && second.leaf != first.leaf && (!split || second.leaf != first.next)) return sum(need, more);
  return sum(need, worst);
}

std::uint16_t DriverBTree::KeyLengthAt(std::uint32_t node, unsigned int index) { return Node(node).NodeRecordLength(index); }

std::uint32_t DriverBTree::NodesForDeletion(const unsigned char* key, std::uint16_t keyLength, const RecordPosition& position) {
  RequireCache();
  CheckHeader();
  const std::uint32_t depth = Depth();
  if (m_fixedKeys || depth < 2) return 0;
  // What the deletion would find damaged it refuses before any change.
  auto sound = [&](const RecordPosition& at) {
    return !at.IsNone() && at.Node() != 0 && at.Node() < m_totalNodes && at.Index() < Node(at.Node()).NumRecords();
  };
  if (!sound(position)) return 0;
  std::uint32_t node = position.Node();
  unsigned int index = position.Index();
  for (unsigned int height = 1;; ++height) {
    if (index != 0) return 0;
    if (Node(node).NumRecords() > 1) {
      // The second record's key goes up in place of the first, as far as
      // the node is the first child of its parent.
      const std::uint16_t size = CalculateBufferSize(KeyLengthAt(node, 1), 4);
      for (unsigned int h = height; h < depth; ++h) {
        const RecordPosition at = FindPositionByKey(key, keyLength, static_cast<unsigned char>(h + 1));
        if (!sound(at)) return WorstCaseNodes();
        DriverNodeBlock& parent = Node(at.Node());
        const std::uint16_t oldSize = parent.NodeRecordLength(at.Index());
        if (size > oldSize && size - oldSize >= parent.FreeSpaceSize()) return WorstCaseNodes();
        if (at.Index() != 0) return 0;
      }
      return 0;
    }
    // The node empties and leaves the tree, and its record its parent.
    if (height >= depth) return 0;
    const RecordPosition at = FindPositionByKey(key, keyLength, static_cast<unsigned char>(height + 1));
    if (!sound(at)) return WorstCaseNodes();
    node = at.Node();
    index = at.Index();
  }
}

std::uint32_t DriverBTree::NodesForDeletions(const unsigned char* firstKey, std::uint16_t firstLength,
                                       const RecordPosition& first, const unsigned char* secondKey,
                                       std::uint16_t secondLength, const RecordPosition& second) {
  const std::uint32_t before = NodesForDeletion(firstKey, firstLength, first);
  if (m_fixedKeys || Depth() < 2 || first.IsNone() || second.IsNone() || first.Node() == 0 ||
      first.Node() >= m_totalNodes || first.Index() >= Node(first.Node()).NumRecords())
    return before + NodesForDeletion(secondKey, secondLength, second);
  // The second is judged on the tree as it is now, which holds while the
  // first leaves index nodes as they are or only shortens their keys, and
  // leaves the second's node its neighbours.
  const std::uint32_t node = first.Node();
  bool moves = before != 0;
  if (first.Index() == 0)
    moves = moves || Node(node).NumRecords() < 2 || KeyLengthAt(node, 1) > KeyLengthAt(node, 0);
  if (second.Node() == node) {
    const unsigned int low = std::min(first.Index(), second.Index());
    const unsigned int high = std::max(first.Index(), second.Index());
    moves = moves || Node(node).NumRecords() <= 2 || (low == 0 && high == 1);
  }
  return before + (moves ? WorstCaseNodes() : NodesForDeletion(secondKey, secondLength, second));
}

struct DriverBTree::DriverEngineSide {
  DriverBTree& tree;
  DriverNodeBlock& Node(std::uint32_t n) { return tree.Node(n); }
  bool InTree(std::uint32_t n) const { return n < tree.m_totalNodes; }
  void Relink(std::uint32_t n, std::uint32_t bLink, std::uint32_t fLink) {
    DriverNodeBlock& block = tree.Node(n);
    block.SetBackwardLink(bLink);
    block.SetForwardLink(fLink);
    block.SetAsModified();
  }
  tBTHeaderRec& Header() { return tree.HeaderRecord(); }
  void MarkHeader() { tree.m_header->SetAsModified(); }
  std::uint32_t AddNode(signed char kind, unsigned char height, std::uint32_t previous) {
    return tree.AddNode(kind, height, previous);
  }
  void ClearMapBit(std::uint32_t n) { tree.SetMapBit(n, false); }
  void SetMapBit(std::uint32_t n) { tree.SetMapBit(n, true); }
  void LayFreshNode(std::uint32_t n, signed char kind, unsigned char height, std::uint32_t previous) {
    DriverNodeBlock& slot = tree.FreeNodeBuffer(n);
    slot.InitializeAs(kind, previous, 0, height);
    if (kind == kMapNodeKind) resizer::hfsplus::InitializeMapNodeImage({slot.RawData(), tree.m_nodeSize}, previous);
    slot.SetAsModified();
    slot.SetDescription(std::make_unique<NodeDescriptionType>(n, *slot.NodeDescriptor()));
  }
  // A root keeps its place as the tree empties.
  static constexpr bool kRootHandsDown = false;
  // A new map node's back link stays 0.
  static constexpr bool kMapNodeLinksBack = false;
  void CoverMapNode(std::uint32_t n) {
    const std::vector<unsigned char> clear(resizer::hfsplus::MapNodeRecordBytes(tree.m_nodeSize), 0);
    tree.m_map->Increase(clear.data(), static_cast<std::uint32_t>(clear.size()), n);
    tree.m_map->Initialize();
  }
  void LinkMapNode(std::uint32_t previous, std::uint32_t n) {
    tree.Node(previous).SetForwardLink(n);
    tree.Node(previous).SetAsModified();
    tree.m_map->SetModified(true);
  }
  [[noreturn]] void NoFreeNodeCounted() {
    ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), 0, "no free node in the header's count");
  }
  void DeleteNode(std::uint32_t n) { tree.DeleteNode(n); }
  RecordPosition FindPositionByKey(const unsigned char* key, std::uint16_t length, unsigned int height) {
    return tree.FindPositionByKey(key, length, static_cast<unsigned char>(height));
  }
  void UpdateNodeKeyLimits(std::uint32_t n) { tree.UpdateNodeKeyLimits(n); }
  void CorrectIndexRecordsForNode(std::uint32_t n, unsigned int height, const unsigned char* key, std::uint16_t length) {
    tree.CorrectIndexRecordsForNode(n, static_cast<unsigned char>(height), key, length);
  }
  void DropDescription(std::uint32_t n) { tree.Node(n).DeleteDescription(); }
  std::uint16_t NodeSize() const { return tree.m_nodeSize; }
  std::uint32_t TotalNodes() const { return tree.m_totalNodes; }
  std::uint32_t InsertNodeAfter(std::uint32_t n, signed char kind) { return tree.InsertNodeAfter(n, kind); }
  // Queued records go to the next node only when all of them fit there,
  // their offsets included.
  static bool FitsInNext(unsigned int bytes, unsigned int count, unsigned int freeBytes) {
    return bytes + 2u * count <= freeBytes;
  }
  std::vector<unsigned char> FirstKeyCopy(std::uint32_t n) { return tree.CopyFirstKey(n); }
  void IndexNewNode(std::uint32_t n, unsigned int height) { tree.IndexNewNode(n, static_cast<unsigned char>(height)); }
  void IndexRefilled(std::uint32_t n, unsigned int height) { IndexNewNode(n, height); }
  void AfterRecordsTaken(std::uint32_t, unsigned int) {}
  void PlaceRest(unsigned int height, std::uint32_t n) { tree.AddRestOfRecords(static_cast<unsigned char>(height), n); }
  // A node appended to its level is indexed by its first key.
  void IndexAppended(std::uint32_t n, unsigned int height, const unsigned char*, std::uint16_t) { IndexNewNode(n, height); }
  static std::uint32_t PreviousOfFirstLeaf() { return 0; }
  std::uint32_t LastNodeIndexForHeight(unsigned int height) {
    return tree.LastNodeIndexForHeight(static_cast<unsigned char>(height));
  }
  void SetRootAndDepth(std::uint32_t n, unsigned int depth) {
    tree.SetRoot(n);
    tree.SetDepth(depth);
  }
  // A full node takes the new record and those after it while they fit;
  // the rest goes after it.
  static constexpr bool kRefillSplitNode = true;
  [[noreturn]] void SplitPast(std::uint32_t n, unsigned int index) {
    ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), n, "record %u of %u", index, static_cast<unsigned int>(tree.Node(n).NumRecords()));
  }
  bool IsPositionContainsLastRecordOnHeight(const RecordPosition& at, unsigned int height) {
    return tree.IsPositionContainsLastRecordOnHeight(at, static_cast<unsigned char>(height));
  }
  void CheckPosition(const RecordPosition& at, unsigned int height) {
    if (at.Node() == 0 || at.Node() >= tree.m_totalNodes || tree.HeightOf(at.Node()) != height)
      ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), at.Node(), "not a node of height %u", height);
  }
  // AddRecord refused a record too long for any node before it began.
  static void CheckSplitRecord(unsigned int) {}
  [[noreturn]] void NoLeafFound(RecordBufferArray&) {
    const tBTHeaderRec& header = tree.HeaderRecord();
    ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), 0, "no leaf found while the tree has leaves %u to %u", static_cast<unsigned int>(header.firstLeafNode.Get()), static_cast<unsigned int>(header.lastLeafNode.Get()));
  }
  [[noreturn]] void NoLevelFound(unsigned int height, RecordBufferArray&) {
    ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), 0, "no node found at height %u in a tree of depth %u", height, static_cast<unsigned int>(tree.Depth()));
  }
  void CheckNewRoot(unsigned int height) {
    if (height != tree.Depth() || height + 1u > kMaxDepth) ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), 0, "a new root above height %u in a tree of depth %u", height, static_cast<unsigned int>(tree.Depth()));
  }
  // A root split like any node may have nodes before it on its level.
  std::uint32_t FirstOfRootLevel() {
    std::uint32_t first = tree.Root();
    for (std::uint32_t steps = 0; tree.Node(first).PrevNodeIndex() != 0; ++steps) {
      if (steps >= tree.m_totalNodes) ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), first, "a level whose nodes go back in a loop");
      first = tree.Node(first).PrevNodeIndex();
    }
    return first;
  }
  void MakeRootNode(std::uint32_t root, std::uint32_t first) { tree.MakeRootNode(root, first, tree.m_queues[0]); }
  void CheckNoLeaves() {
    tBTHeaderRec& header = tree.HeaderRecord();
    if (header.firstLeafNode.Get() != 0 || header.lastLeafNode.Get() != 0 || tree.Depth() != 0)
      ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), 0, "leaves %u to %u in a tree of depth %u", static_cast<unsigned int>(header.firstLeafNode.Get()), static_cast<unsigned int>(header.lastLeafNode.Get()), static_cast<unsigned int>(tree.Depth()));
  }
  void CheckLastOfLevel(std::uint32_t last, unsigned int height) {
    if (last == 0 || last >= tree.m_totalNodes || tree.HeightOf(last) != height || tree.Node(last).NextNodeIndex() != 0)
      ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), last, "not the last node of height %u", height);
  }
  void AfterNextTook(std::uint32_t next, unsigned int height, RecordBufferArray& queue) {
    if (queue.Count() != 0) ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), next, "records left queued for height %u", height);
  }
  [[noreturn]] void NotNextAtHeight(std::uint32_t next, std::uint32_t n, unsigned int height) {
    ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), next, "not the next node of %u at height %u", static_cast<unsigned int>(n), height);
  }
  [[noreturn]] void NoProgress(std::uint32_t n, unsigned int height) {
    if (tree.Node(n).IsEmpty()) ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), n, "empty after records were added");
    ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), n, "records left queued for height %u", height);
  }
  [[noreturn]] void NoPlace(std::uint32_t n, unsigned int height) {
    ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), n, "records of height %u that find no place", height);
  }
  [[noreturn]] void NextNotBack(std::uint32_t next, std::uint32_t n) {
    ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), next, "not the next node of %u", static_cast<unsigned int>(n));
  }
  [[noreturn]] void BrokenBefore(std::uint32_t previous, std::uint32_t n) {
    ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), previous, "not the node before %u", static_cast<unsigned int>(n));
  }
  [[noreturn]] void BrokenAfter(std::uint32_t next, std::uint32_t n) {
    ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), next, "not the node after %u", static_cast<unsigned int>(n));
  }
  [[noreturn]] void NotFirstLeaf(std::uint32_t n, std::uint32_t first, bool) {
    ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), n, "the first leaf is %u", static_cast<unsigned int>(first));
  }
  [[noreturn]] void NotLastLeaf(std::uint32_t n, std::uint32_t last, bool) {
    ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), n, "the last leaf is %u", static_cast<unsigned int>(last));
  }
  [[noreturn]] void RootNotFreeable(std::uint32_t n) {
    ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), n, "the last node of its level and not the root");
  }
  [[noreturn]] void NoParentAt(const RecordPosition& at, unsigned int height) {
    ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), at.Node(), "not the parent at height %u", height);
  }
  [[noreturn]] void ParentRecordPast(const RecordPosition& at, unsigned int count) {
    ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), at.Node(), "record %u of %u", static_cast<unsigned int>(at.Index()), count);
  }
  [[noreturn]] void ParentNotPointing(const RecordPosition& at, std::uint32_t child) {
    ThrowCorrupted(COMMON_LOCATION, tree.NodeKind(), at.Node(), "record %u does not point at node %u", static_cast<unsigned int>(at.Index()), static_cast<unsigned int>(child));
  }
};

void DriverBTree::AddRecord(const unsigned char* key, std::uint16_t keyLength, const unsigned char* data,
                      std::uint16_t dataLength, unsigned char height) {
  RequireCache();
  if (height < 1) ThrowUnsupported(COMMON_LOCATION);
  CheckHeader();
  if (height > Depth() + 1 || height > kMaxDepth) ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "a record for height %u in a tree of depth %u", static_cast<unsigned int>(height), static_cast<unsigned int>(Depth()));
  const std::uint16_t size = CalculateBufferSize(keyLength, dataLength);
  // Such a record fits no node, not even an empty one.
  if (size + 16u >= m_nodeSize) ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "a record of %u bytes for nodes of %u", static_cast<unsigned int>(size), static_cast<unsigned int>(m_nodeSize));
  if (m_nesting == 0) {
    const std::uint32_t need = NodesForInsertion(key, keyLength, size, height);
    Reserve(need);
    if (!m_changeOpen) OpenChange(need, false);
    ++m_recordChangesBegun;
  }
  hfsplus_btree_cpp::Nesting nesting(m_nesting, m_queues);
  while (static_cast<unsigned int>(m_queues.LevelCount()) <= height) m_queues.AddLevel();
  RecordBufferArray& queue = m_queues[height];
  if (queue.Count() != 0) ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "records still queued for height %u", static_cast<unsigned int>(height));
  queue.Add(size);
  MakeRecordInBuffer(queue[0].Pointer(), size, key, keyLength, data, dataLength);

  DriverEngineSide side{*this};
  resizer::hfsplus::PlaceNewRecord(side, queue, key, keyLength, height, size);
  if (queue.Count() != 0) ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "records left queued for height %u", static_cast<unsigned int>(height));
  if (height == 1) {
    tBTHeaderRec& header = HeaderRecord();
    header.leafRecords.Set(header.leafRecords.Get() + 1);
    m_header->SetAsModified();
    // A tree of more than one leaf record has an index root.
    if (IsRootNodeHasLeafKind() && Node(Root()).NumRecords() >= 2) CreateRootNodeOnNextHeightFor(1);
  }
}

void DriverBTree::AddRestOfRecords(unsigned char height, std::uint32_t node) {
  if (height < 1) ThrowUnsupported(COMMON_LOCATION);
  if (node >= m_totalNodes) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "past the tree's %u nodes", static_cast<unsigned int>(m_totalNodes));
  DriverEngineSide side{*this};
  resizer::hfsplus::PlaceQueuedRecords(side, m_queues[height], height, node);
}

void DriverBTree::IndexNewNode(std::uint32_t node, unsigned char height) {
  if (node == 0 || node >= m_totalNodes) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "a new node outside the tree's %u nodes", static_cast<unsigned int>(m_totalNodes));
  if (height >= Depth()) {
    CreateRootNodeOnNextHeightFor(height);
    return;
  }
  const std::vector<unsigned char> key = CopyFirstKey(node);
  unsigned char child[4];
  Common::StoreBE32(child, node);
  AddRecord(key.data(), static_cast<std::uint16_t>(key.size()), child, 4, static_cast<unsigned char>(height + 1));
}

void DriverBTree::CreateRootNodeOnNextHeightFor(unsigned char height) {
  DriverEngineSide side{*this};
  resizer::hfsplus::GrowRootOverLevel(side, height);
}

void DriverBTree::FillRootFromLevel(std::uint32_t newRoot, std::uint32_t firstOfLevel, RecordBufferArray& scratch) {
  std::uint32_t node = firstOfLevel;
  for (std::uint32_t steps = 0; node != 0; ++steps) {
    if (steps >= m_totalNodes || node >= m_totalNodes) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "a level whose nodes go on in a loop or past the tree");
    const std::vector<unsigned char> key = CopyFirstKey(node);
    unsigned char child[4];
    Common::StoreBE32(child, node);
    const std::uint16_t size = CalculateBufferSize(static_cast<std::uint16_t>(key.size()), 4);
    scratch.Add(size);
    MakeRecordInBuffer(scratch[scratch.Count() - 1].Pointer(), size, key.data(), static_cast<std::uint16_t>(key.size()),
                       child, 4);
    node = Node(node).NextNodeIndex();
  }
  Node(newRoot).AddRecord(scratch);
  if (scratch.Count() != 0) ThrowCorrupted(COMMON_LOCATION, NodeKind(), newRoot, "records left over for the new root");
}

std::uint32_t DriverBTree::InsertNodeAfter(std::uint32_t node, signed char kind) {
  RequireCache();
  if (node == 0 || node >= m_totalNodes || !(*m_map)[node]) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "not a node in use");
  if (kind < kLeafNodeKind || kind > kMapNodeKind || KindOf(node) != kind || Root() == 0) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "kind %d, not the kind %d asked for", static_cast<int>(KindOf(node)), static_cast<int>(kind));
  DriverEngineSide side{*this};
  return resizer::hfsplus::ChainNewNodeAfter(side, node, kind);
}

std::uint32_t DriverBTree::AddNode(signed char kind, unsigned char height, std::uint32_t previous) {
  RequireCache();
  if (kind == kHeaderNodeKind) ThrowUnsupported(COMMON_LOCATION);
  if (HeaderRecord().freeNodes.Get() == 0) {
    const std::uint32_t before = m_totalNodes;
    AllocateNewUnusedNodesBunch();
    if (m_totalNodes <= before) hfsplus_btree_cpp::ThrowDiskFull(COMMON_LOCATION);
  }
  if (kind != kMapNodeKind && m_map->FindZeroBelow(m_totalNodes) == 0xFFFFFFFF && m_map->BitCount() < m_totalNodes)
    AddMapNode();
  const std::uint32_t node = m_map->FindZeroBelow(m_totalNodes);
  if (node == 0xFFFFFFFF || node == 0) ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "no free node in the map");
  TakeSecuredNode();
  DriverEngineSide side{*this};
  resizer::hfsplus::TakeFreeNode(side, node, kind, height, previous);
  return node;
}

// A free node's bytes are not read: its buffer is taken to be laid out afresh.
DriverNodeBlock& DriverBTree::FreeNodeBuffer(std::uint32_t node) {
  auto& slot = m_cache.NodeBlockPtrByIndex(node);
  if (!slot) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "no place in the node cache");
  if (m_cache.IsNodeNotInCache(node) && m_cache.IsFull()) Flush();
  m_cache[node];
  return *slot;
}

void DriverBTree::AddMapNode() {
  const std::uint32_t previous = m_map->Nodes().back();
  const std::uint32_t node = m_map->FindZeroBelow(m_totalNodes);
  if (node == 0xFFFFFFFF || node == 0 || HeaderRecord().freeNodes.Get() == 0) ThrowCorrupted(COMMON_LOCATION, NodeKind(), 0, "no free node in the map or the header's count");
  TakeSecuredNode();
  DriverEngineSide side{*this};
  resizer::hfsplus::ChainMapNode(side, node, previous);
}

// ---- deletion ----

void DriverBTree::DeleteRecord(const unsigned char* key, std::uint16_t keyLength, const RecordPosition& position) {
  RequireCache();
  CheckHeader();
  const std::uint32_t node = position.Node();
  if (node == 0 || node >= m_totalNodes || HeightOf(node) != 1) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "not a leaf of the tree");
  if (HeaderRecord().leafRecords.Get() == 0 || position.Index() >= Node(node).NumRecords())
    ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "record %u of %u with %u leaf records", static_cast<unsigned int>(position.Index()), static_cast<unsigned int>(Node(node).NumRecords()), static_cast<unsigned int>(HeaderRecord().leafRecords.Get()));
  if (m_nesting == 0) {
    const std::uint32_t need = NodesForDeletion(key, keyLength, position);
    Reserve(need);
    if (!m_changeOpen) OpenChange(need, false);
    ++m_recordChangesBegun;
  }
  hfsplus_btree_cpp::Nesting nesting(m_nesting, m_queues);
  DriverEngineSide side{*this};
  resizer::hfsplus::RemoveLeafRecord(side, key, keyLength, position);
}

void DriverBTree::DeleteNode(std::uint32_t node) {
  RequireCache();
  if (node == 0 || node >= m_totalNodes) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "past the tree's %u nodes", static_cast<unsigned int>(m_totalNodes));
  if (!(*m_map)[node]) return;
  if (!Node(node).IsEmpty()) ThrowCorrupted(COMMON_LOCATION, NodeKind(), node, "deleted while it holds records");
  DriverEngineSide side{*this};
  resizer::hfsplus::UnchainAndFreeNode(side, node);
}

}  // namespace hfsplus
