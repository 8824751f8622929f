#pragma once

// A small owner of a B-tree over an in-memory node file, standing in for the
// special files: it reads and writes nodes, grows the file by a bunch of
// nodes (or refuses to), searches by descending from the root, corrects index
// keys and records what it wrote. Keys are extent keys or catalog keys.

#include <cstring>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/endian.h"
#include "file/filesys/hfsplus/hfsplus_btree.h"

namespace hfsplus::testing {

enum class TreeKeys { kExtents, kCatalog };

class TestTreeOwner : public DriverBTree {
 public:
  TestTreeOwner(std::uint16_t nodeSize, std::uint32_t totalNodes, TreeKeys keys, std::uint32_t growBy)
      : DriverBTree(nodeSize, kCacheCapacity, keys == TreeKeys::kExtents ? 12 : 518, keys == TreeKeys::kExtents ? 64 : 248),
        m_keys(keys), m_growBy(growBy), m_file(static_cast<std::size_t>(nodeSize) * totalNodes, 0) {
    m_fixedKeys = keys == TreeKeys::kExtents;
    unsigned char* h = m_file.data();
    h[8] = 1;
    Common::StoreBE16(h + 10, 3);
    Common::StoreBE16(h + nodeSize - 2, 14);
    Common::StoreBE16(h + nodeSize - 4, 120);
    Common::StoreBE16(h + nodeSize - 6, 248);
    Common::StoreBE16(h + nodeSize - 8, static_cast<std::uint16_t>(nodeSize - 8));
    auto* rec = reinterpret_cast<tBTHeaderRec*>(h + 14);
    rec->nodeSize.Set(nodeSize);
    rec->maxKeyLength.Set(keys == TreeKeys::kExtents ? 10 : 516);
    rec->totalNodes.Set(totalNodes);
    rec->freeNodes.Set(totalNodes - 1);
    rec->keyCompareType = keys == TreeKeys::kCatalog ? 0xCF : 0;
    rec->attributes.Set(keys == TreeKeys::kExtents ? 2 : 6);
    h[248] = 0x80;
    Open();
  }

  // Reopens the tree from its node file, as a mount would.
  TestTreeOwner(std::uint16_t nodeSize, TreeKeys keys, std::uint32_t growBy, std::vector<unsigned char> file)
      : DriverBTree(nodeSize, kCacheCapacity, keys == TreeKeys::kExtents ? 12 : 518, keys == TreeKeys::kExtents ? 64 : 248),
        m_keys(keys), m_growBy(growBy), m_file(std::move(file)) {
    m_fixedKeys = keys == TreeKeys::kExtents;
    Open();
  }

  void Open() {
    const std::uint32_t total = Common::LoadBE32(m_file.data() + 14 + 22);
    if (static_cast<std::size_t>(total) * NodeSize() != m_file.size()) ThrowCorrupted(COMMON_LOCATION, "test tree node", File::kSingle, "as the real tree checks");
    SetTotalNodes(total);
    LoadBTreeMap();
  }

  int Compare(const unsigned char* a, std::uint16_t la, const unsigned char* b, std::uint16_t lb) const {
    if (m_keys == TreeKeys::kExtents) {
      const ExtentsOverflowFileKey ka(std::span<const unsigned char>(a, la)), kb(std::span<const unsigned char>(b, lb));
      return ka < kb ? -1 : (kb < ka ? 1 : 0);
    }
    const CatalogFileCaseInsensitiveKey ka(CatalogFileKey(std::span<const unsigned char>(a, la)));
    const CatalogFileCaseInsensitiveKey kb(CatalogFileKey(std::span<const unsigned char>(b, lb)));
    return ka < kb ? -1 : (kb < ka ? 1 : 0);
  }

  std::uint16_t KeyLengthOf(const unsigned char* record) const {
    return m_keys == TreeKeys::kExtents ? 12 : static_cast<std::uint16_t>(2 + Common::LoadBE16(record));
  }
  std::uint16_t KeyPartOf(const unsigned char* record) const {
    return static_cast<std::uint16_t>((KeyLengthOf(record) + 1u) & ~1u);
  }
  std::uint32_t ChildOf(std::uint32_t node, unsigned int i) {
    DriverNodeBlock& b = Node(node);
    return Common::LoadBE32(b.NodeRecord(i) + KeyPartOf(b.NodeRecord(i)));
  }

  std::uint32_t DepthNow() { return HeaderRecord().treeDepth.Get(); }

  // The node of the given height whose keys the key falls among.
  std::uint32_t Descend(const unsigned char* key, std::uint16_t length, unsigned int height) {
    std::uint32_t node = HeaderRecord().rootNode.Get();
    for (unsigned int level = DepthNow(); level > height; --level) {
      DriverNodeBlock& b = Node(node);
      unsigned int pick = 0;
      const unsigned int count = b.NumRecords();
      if (count == 0) ThrowCorrupted(COMMON_LOCATION, "test tree node", File::kSingle, "as the real tree checks");
      for (unsigned int i = 1; i < count; ++i) {
        DriverNodeBlock& again = Node(node);
        if (Compare(again.NodeRecord(i), KeyLengthOf(again.NodeRecord(i)), key, length) <= 0) pick = i;
      }
      node = ChildOf(node, pick);
    }
    return node;
  }

  // Records, in node order, written by every flush.
  std::vector<std::uint32_t> m_writes;
  unsigned int m_flushes = 0;
  unsigned int m_loads = 0;
  bool m_recordLending = false;
  // Nodes written since the cache last lent a buffer, and any node that was
  // lent a buffer while some node was still modified.
  std::vector<std::uint32_t> m_lentWhileDirty;

  std::vector<unsigned char>& File() { return m_file; }

  // ---- hooks ----
  void LoadNode(std::uint32_t node, DriverNodeBlock& block) override {
    ++m_loads;
    if (m_recordLending) {
      for (unsigned int e = 0; e < Cache().CachedNodesSize(); ++e) {
        std::uint32_t cached = 0;
        DriverNodeBlock& other = Cache().CachedNodeByIndex(e, cached);
        if (cached != node && other.IsModified()) m_lentWhileDirty.push_back(cached);
      }
    }
    std::memcpy(block.RawData(), m_file.data() + static_cast<std::size_t>(node) * NodeSize(), NodeSize());
    block.SetLoaded();
  }

  void AllocateNewUnusedNodesBunch() override {
    if (m_growBy == 0) return;
    const std::uint32_t total = TotalNodes() + m_growBy;
    m_file.resize(static_cast<std::size_t>(total) * NodeSize(), 0);
    IncreaseTotalNodes(total);
    tBTHeaderRec& h = HeaderRecord();
    h.totalNodes.Set(total);
    h.freeNodes.Set(h.freeNodes.Get() + m_growBy);
    HeaderNode().SetAsModified();
  }

  void Flush() override {
    ++m_flushes;
    for (unsigned int e = 0; e < Cache().CachedNodesSize(); ++e) {
      std::uint32_t node = 0;
      DriverNodeBlock& block = Cache().CachedNodeByIndex(e, node);
      if (!block.IsModified() || !block.HasBuffer()) continue;
      std::memcpy(m_file.data() + static_cast<std::size_t>(node) * NodeSize(), block.RawData(), NodeSize());
      block.SetAsModified(false);
      m_writes.push_back(node);
    }
    if (HeaderNode().IsModified()) {
      std::memcpy(m_file.data(), HeaderNode().RawData(), NodeSize());
      HeaderNode().SetAsModified(false);
      m_writes.push_back(0);
    }
    Map().SetModified(false);
  }

  RecordPosition FindPositionByKey(const unsigned char* key, std::uint16_t length, unsigned char height) override {
    const std::uint32_t depth = DepthNow();
    if (depth == 0 || height > depth) return {};
    std::uint32_t node = Descend(key, length, height);
    DriverNodeBlock& b = Node(node);
    const unsigned int count = b.NumRecords();
    for (unsigned int i = 0; i < count; ++i) {
      DriverNodeBlock& again = Node(node);
      if (Compare(again.NodeRecord(i), KeyLengthOf(again.NodeRecord(i)), key, length) >= 0)
        return {node, static_cast<std::uint16_t>(i)};
    }
    const std::uint32_t next = Node(node).NextNodeIndex();
    if (next != 0) return {next, 0};
    return {node, static_cast<std::uint16_t>(count)};
  }

  bool IsPositionContainsLastRecordOnHeight(const RecordPosition& position, unsigned char height) override {
    if (height > DepthNow() || position.IsNone()) return true;
    return position.Index() == Node(position.Node()).NumRecords();
  }

  void UpdateNodeKeyLimits(std::uint32_t) override {}
  // Told, the tree judges an insertion on its records' keys instead of
  // falling back to its worst case.
  std::uint16_t KeyLengthAt(std::uint32_t node, unsigned int index) override {
    if (!m_toldKeyLengths) return DriverBTree::KeyLengthAt(node, index);
    return KeyLengthOf(Node(node).NodeRecord(index));
  }
  bool m_toldKeyLengths = false;

  bool IsBTreeNeedNewRoot() override {
    const std::uint32_t root = HeaderRecord().rootNode.Get();
    return root != 0 && Node(root).NextNodeIndex() != 0;
  }
  bool IsRootNodeHeightHasMoreThanOneNode() override { return DepthNow() != 0 && IsBTreeNeedNewRoot(); }

  void MakeRootNode(std::uint32_t newRoot, std::uint32_t first, RecordBufferArray& scratch) override {
    FillRootFromLevel(newRoot, first, scratch);
  }

  std::uint32_t LastNodeIndexForHeight(unsigned char height) override {
    const std::uint32_t depth = DepthNow();
    if (depth == 0 || height > depth) return 0;
    std::uint32_t node = HeaderRecord().rootNode.Get();
    for (unsigned int level = depth; level > height; --level) {
      const unsigned int count = Node(node).NumRecords();
      if (count == 0) ThrowCorrupted(COMMON_LOCATION, "test tree node", File::kSingle, "as the real tree checks");
      node = ChildOf(node, count - 1);
    }
    return node;
  }

  void CorrectIndexRecordsForNode(std::uint32_t node, unsigned char height, const unsigned char* previous,
                                  std::uint16_t previousLength) override {
    const std::vector<unsigned char> old(previous, previous + previousLength);
    for (unsigned int h = height; h < DepthNow(); ++h) {
      const RecordPosition at = FindPositionByKey(old.data(), previousLength, static_cast<unsigned char>(h + 1));
      if (at.IsNone() || at.Index() >= Node(at.Node()).NumRecords()) ThrowCorrupted(COMMON_LOCATION, "test tree node", File::kSingle, "as the real tree checks");
      if (ChildOf(at.Node(), at.Index()) != node) ThrowCorrupted(COMMON_LOCATION, "test tree node", File::kSingle, "as the real tree checks");
      std::vector<unsigned char> now(FirstKeyForNode(node), FirstKeyForNode(node) + FirstKeyLengthForNode(node));
      DriverNodeBlock& parent = Node(at.Node());
      const unsigned int index = at.Index();
      const std::uint16_t size = CalculateBufferSize(static_cast<std::uint16_t>(now.size()), 4);
      const std::uint16_t oldSize = parent.NodeRecordLength(index);
      unsigned char child[4];
      Common::StoreBE32(child, node);
      if (KeyLengthOf(parent.NodeRecord(index)) == now.size()) {
        std::memcpy(parent.NodeRecord(index), now.data(), now.size());
      } else if (size <= oldSize || size - oldSize < parent.FreeSpaceSize()) {
        // A key of another length that fits: the record is rebuilt in place.
        RecordBufferArray queue(8, 1024, DriverQueueErrors());
        queue.Add(size);
        MakeRecordInBuffer(queue[0].Pointer(), size, now.data(), static_cast<std::uint16_t>(now.size()), child, 4);
        parent.DeleteRecord(index);
        if (index < parent.NumRecords())
          parent.InsertRecord(index, queue);
        else
          parent.AddRecord(queue);
        if (queue.Count() != 0) ThrowCorrupted(COMMON_LOCATION, "test tree node", File::kSingle, "as the real tree checks");
      } else {
        // No room: the record leaves its node and the tree places it anew.
        if (parent.NumRecords() < 2) ThrowCorrupted(COMMON_LOCATION, "test tree node", File::kSingle, "as the real tree checks");
        parent.DeleteRecord(index);
        parent.SetAsModified();
        const std::uint32_t parentNode = at.Node();
        if (index == 0) CorrectIndexRecordsForNode(parentNode, static_cast<unsigned char>(h + 1), old.data(), previousLength);
        AddRecord(now.data(), static_cast<std::uint16_t>(now.size()), child, 4, static_cast<unsigned char>(h + 1));
        return;
      }
      Node(at.Node()).SetAsModified();
      if (index != 0) return;
      node = at.Node();
    }
  }

  bool IsNodeFull(std::uint32_t node) override {
    DriverNodeBlock& b = Node(node);
    const bool leaf = b.NodeDescriptor()->kind == kLeafNodeKind;
    if (m_keys == TreeKeys::kExtents)
      return leaf ? static_cast<ExtentsOverflowFileLeafNode&>(b.AsExtents()).IsFull()
                  : static_cast<ExtentsOverflowFileIndexNode&>(b.AsExtents()).IsFull();
    return leaf ? static_cast<CatalogFileLeafNode&>(b.AsCatalog()).IsFull()
                : static_cast<CatalogFileIndexNode&>(b.AsCatalog()).IsFull();
  }

  const unsigned char* FirstKeyForNode(std::uint32_t node) override { return Node(node).NodeRecord(0); }
  std::uint16_t FirstKeyLengthForNode(std::uint32_t node) override {
    return m_keys == TreeKeys::kExtents ? Node(node).AsExtents().FirstKeyLength() : Node(node).AsCatalog().FirstKeyLength();
  }

  using DriverBTree::IncreaseTotalNodes;
  // From now on the node file cannot grow, as on a full volume.
  void StopGrowing() { m_growBy = 0; }

 private:
  TreeKeys m_keys;
  std::uint32_t m_growBy;
  std::vector<unsigned char> m_file;
};

}  // namespace hfsplus::testing
