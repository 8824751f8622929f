#pragma once

// A small owner of a catalog tree for the editor's tests: the tree file is a
// byte vector (or the catalog fork of a volume, copied in and out by the
// caller), nodes are read from it on demand, the nodes and the map are
// written back by Flush, and the file grows by a bunch of zeroed nodes when
// the editor needs more.

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "resizer/errors.h"
#include "resizer/hfsplus/btree_editor.h"

namespace kestrom_test_btree {

using namespace resizer::hfsplus;

// The test owner's own checks of what it laid out: a fault of the test, not
// of any volume.
inline constexpr const char kNodeContentCorrupted[] = "Internal error: BTree node content is corrupted";
inline constexpr const char kBTreeMapCorrupted[] = "Internal error: BTree map is corrupted";

// A fresh tree file: the header node and `nodes` - 1 free nodes.
inline std::vector<unsigned char> EmptyTreeFile(unsigned short nodeSize, unsigned int nodes,
                                                unsigned char compareType = ::hfsplus::kCompareCaseFolding) {
  std::vector<unsigned char> file(static_cast<std::size_t>(nodeSize) * nodes, 0);
  unsigned char* h = file.data();
  h[8] = static_cast<unsigned char>(kHeaderNode);
  Common::StoreBE16(h + 10, 3);
  const unsigned short offsets[4] = {14, 120, 248, static_cast<unsigned short>(nodeSize - 8)};
  for (int i = 0; i < 4; ++i) Common::StoreBE16(h + nodeSize - 2 - 2 * i, offsets[i]);
  auto* rec = reinterpret_cast<::hfsplus::tBTHeaderRec*>(h + 14);
  rec->nodeSize.Set(nodeSize);
  rec->maxKeyLength.Set(516);
  rec->totalNodes.Set(nodes);
  rec->freeNodes.Set(nodes - 1);
  rec->btreeType = 0;
  rec->keyCompareType = compareType;
  rec->attributes.Set(6);  // big keys, variable index keys
  h[248] = 0x80;           // node 0 in use
  return file;
}

class TestCatalogTree : public EditorBTree {
 public:
  TestCatalogTree(std::vector<unsigned char>& treeFile, unsigned short size, unsigned char slots = 8,
                  unsigned int bunch = 64)
      : EditorBTree(size, slots, 516, 248), file(treeFile), bunchNodes(bunch) {
    if (file.size() < size) throw std::runtime_error("short tree file");
    header.Set(new EditorNodeBlock(size));
    header.Get()->SetBuffer(headerBuffer.get());
    std::memcpy(headerBuffer.get(), file.data(), size);
    header.Get()->CheckLoaded("B-tree node", 0);
    const auto& rec = HeaderRecord();
    compareType = rec.keyCompareType;
    totalNodes = rec.totalNodes.Get();
    if (static_cast<unsigned long long>(totalNodes) * size > file.size()) throw std::runtime_error("short tree file");
    cache.Init(totalNodes);
    for (unsigned int i = 1; i < totalNodes; ++i) cache.NodeBlockPtrByIndex(i).Set(new EditorNodeBlock(size));
    LoadBTreeMap();
  }

  unsigned char compareType = ::hfsplus::kCompareCaseFolding;
  unsigned int flushes = 0;
  unsigned int loads = 0;

  void LoadNode(unsigned int node, TemplatePtr<EditorNodeBlock>& holder) override {
    EditorNodeBlock* block = holder.Get();
    const std::size_t at = static_cast<std::size_t>(node) * nodeSize;
    if (at + nodeSize > file.size()) resizer::ThrowInternal(COMMON_LOCATION, kInvalidNodeNumber);
    std::memcpy(block->RawData(), file.data() + at, nodeSize);
    block->CheckLoaded("B-tree node", node);
    ++loads;
  }

  void AllocateNewUnusedNodesBunch() override {
    const unsigned int grown = totalNodes + bunchNodes;
    file.resize(static_cast<std::size_t>(grown) * nodeSize, 0);
    cache.Increase(grown);
    for (unsigned int i = totalNodes; i < grown; ++i) cache.NodeBlockPtrByIndex(i).Set(new EditorNodeBlock(nodeSize));
    auto& rec = HeaderRecord();
    rec.totalNodes.Set(grown);
    rec.freeNodes.Set(rec.freeNodes.Get() + bunchNodes);
    header.Get()->SetAsModified(true);
    totalNodes = grown;
  }

  void Flush() override {
    ++flushes;
    if (map.modified) StoreMap();
    for (unsigned char s = 0; s < cache.CachedNodesSize(); ++s) {
      unsigned int node = 0;
      EditorNodeBlock& block = cache.CachedNodeByIndex(s, node);
      if (!block.IsModified()) continue;
      std::memcpy(file.data() + static_cast<std::size_t>(node) * nodeSize, block.RawData(), nodeSize);
      block.SetAsModified(false);
    }
    EditorNodeBlock* h = header.Get();
    std::memcpy(file.data(), h->RawData(), nodeSize);
    h->SetAsModified(false);
  }

  RecordPosition FindPositionByKey(const unsigned char* key, unsigned short keyLength, signed char height) override {
    const CatalogFileKey wanted(key, keyLength, compareType);
    const auto& rec = HeaderRecord();
    unsigned int node = rec.rootNode.Get();
    const int depth = rec.treeDepth.Get();
    if (node == 0 || height < 1 || height > depth) return {};
    for (int level = depth; level > height; --level) {
      EditorNodeBlock& b = Node(node);
      if (b.Height() != level || b.Kind() != kIndexNode || b.NumRecords() == 0)
        resizer::ThrowInternal(COMMON_LOCATION, kNodeContentCorrupted);
      unsigned short pick = 0;
      for (unsigned short i = 1; i < b.NumRecords(); ++i)
        if (Compare(KeyOf(b, i), wanted) <= 0) pick = i;
      node = ChildOf(b, pick);
    }
    EditorNodeBlock& b = Node(node);
    if (b.Height() != height) resizer::ThrowInternal(COMMON_LOCATION, kNodeContentCorrupted);
    const unsigned short n = b.NumRecords();
    for (unsigned short i = 0; i < n; ++i) {
      const int c = Compare(KeyOf(b, i), wanted);
      if (c == 0) return {node, i};
      if (c > 0) return {node, i};
    }
    if (b.NextNodeIndex() != 0) return {b.NextNodeIndex(), 0};
    return {node, n};
  }

  bool IsPositionContainsLastRecordOnHeight(RecordPosition& p, signed char) override {
    if (p.IsAbsent()) return true;
    EditorNodeBlock& b = Node(p.nodeIndex);
    return b.NextNodeIndex() == 0 && p.recordIndex >= b.NumRecords();
  }

  void UpdateNodeKeyLimits(unsigned int node) override {
    EditorNodeBlock& b = Node(node);
    SpecialFileWithBTreeNodeDescription& d = NodeDescription(node);
    if (b.NumRecords() == 0) {
      d.keyLimits.lower = KeyAndNodeIndexRecord{};
      d.keyLimits.upper = KeyAndNodeIndexRecord{};
      return;
    }
    const unsigned short last = static_cast<unsigned short>(b.NumRecords() - 1);
    d.keyLimits.lower = KeyAndNodeIndexRecord(KeyOf(b, 0), b.Kind() == kIndexNode ? ChildOf(b, 0) : 0xFFFFFFFFu);
    d.keyLimits.upper = KeyAndNodeIndexRecord(KeyOf(b, last), b.Kind() == kIndexNode ? ChildOf(b, last) : 0xFFFFFFFFu);
  }

  bool IsBTreeNeedNewRoot() override { return false; }
  bool IsNodeFull(unsigned int) override { return false; }

  bool IsRootNodeHeightHasMoreThanOneNode() override {
    EditorNodeBlock& r = Node(HeaderRecord().rootNode.Get());
    return r.NextNodeIndex() != 0 || r.PrevNodeIndex() != 0;
  }

  void MakeRootNode(unsigned int root, unsigned int first, RecordBufferArray& buffers) override {
    unsigned int n = first;
    for (unsigned int turn = 0; n != 0; ++turn) {
      if (turn >= totalNodes) resizer::ThrowInternal(COMMON_LOCATION, kNodeContentCorrupted);
      std::array<unsigned char, 530> record{};
      const unsigned short kl = FirstKeyLengthForNode(n);
      unsigned char number[4];
      Common::StoreBE32(number, n);
      const unsigned short size = CalculateBufferSize(kl, 4);
      MakeRecordInBuffer(record.data(), size, FirstKeyForNode(n), kl, number, 4);
      const unsigned int next = Node(n).NextNodeIndex();
      buffers.Add(record.data(), size);
      Node(root).AddRecord(buffers);
      if (buffers.Count() != 0) resizer::ThrowInternal(COMMON_LOCATION, kInvalidRecord);
      n = next;
    }
    UpdateNodeKeyLimits(root);
  }

  unsigned int LastNodeIndexForHeight(signed char height) override {
    const auto& rec = HeaderRecord();
    if (height == 1) return rec.lastLeafNode.Get();
    unsigned int node = rec.rootNode.Get();
    const int depth = rec.treeDepth.Get();
    if (node == 0 || height > depth) return 0;
    for (int level = depth; level > height; --level) {
      EditorNodeBlock& b = Node(node);
      if (b.NumRecords() == 0) resizer::ThrowInternal(COMMON_LOCATION, kNodeContentCorrupted);
      node = ChildOf(b, static_cast<unsigned short>(b.NumRecords() - 1));
    }
    return node;
  }

  void CorrectIndexRecordsForNode(unsigned int node, signed char height, const unsigned char* oldKey,
                                  unsigned short oldKeyLength) override {
    if (height >= static_cast<int>(HeaderRecord().treeDepth.Get())) return;
    const signed char up = static_cast<signed char>(height + 1);
    RecordPosition p = FindPositionByKey(oldKey, oldKeyLength, up);
    if (p.IsAbsent()) return;
    {
      EditorNodeBlock& b = Node(p.nodeIndex);
      if (p.recordIndex >= b.NumRecords() || ChildOf(b, p.recordIndex) != node) return;
    }
    std::array<unsigned char, 530> record{};
    const unsigned short kl = FirstKeyLengthForNode(node);
    unsigned char number[4];
    Common::StoreBE32(number, node);
    const unsigned short size = CalculateBufferSize(kl, 4);
    MakeRecordInBuffer(record.data(), size, FirstKeyForNode(node), kl, number, 4);
    std::array<unsigned char, 530> old{};
    std::memcpy(old.data(), oldKey, oldKeyLength);
    Node(p.nodeIndex).DeleteRecord(p.recordIndex);
    Node(p.nodeIndex).SetAsModified(true);
    while (recordBuffers.LevelCount() <= up) recordBuffers.AddLevel();
    RecordBufferArray& level = recordBuffers[static_cast<unsigned char>(up)];
    if (level.Count() != 0) resizer::ThrowInternal(COMMON_LOCATION, kInvalidRecord);
    level.Add(record.data(), size);
    if (p.recordIndex < Node(p.nodeIndex).NumRecords())
      Node(p.nodeIndex).InsertRecord(p.recordIndex, level);
    else
      Node(p.nodeIndex).AddRecord(level);
    UpdateNodeKeyLimits(p.nodeIndex);
    if (level.Count() != 0) AddRestOfRecords(up, p.nodeIndex);
    if (p.recordIndex == 0) CorrectIndexRecordsForNode(p.nodeIndex, up, old.data(), oldKeyLength);
  }

  const unsigned char* FirstKeyForNode(unsigned int node) override {
    EditorNodeBlock& b = Node(node);
    b.KeySize(0);
    return b.NodeRecord(0);
  }
  unsigned short FirstKeyLengthForNode(unsigned int node) override { return Node(node).KeySize(0); }

  // Test helpers.
  CatalogFileKey KeyOf(EditorNodeBlock& b, unsigned short i) {
    return CatalogFileKey(b.NodeRecord(i), b.NodeRecordLength(i), compareType);
  }
  static unsigned int ChildOf(EditorNodeBlock& b, unsigned short i) {
    const unsigned short at = b.DataOffset(i);
    if (at + 4u > b.NodeRecordLength(i)) resizer::ThrowInternal(COMMON_LOCATION, kNodeContentCorrupted);
    return Common::LoadBE32(b.NodeRecord(i) + at);
  }
  RecordBufferTree& Buffers() { return recordBuffers; }

 private:
  std::vector<unsigned char>& file;
  unsigned int bunchNodes;

  // The map back into its records, in disk bit order: the header's record 2
  // first, then record 0 of each map node (written in the file when the node
  // is not cached, so the flush reads no node).
  void StoreMap() {
    unsigned long long byte = 0;
    for (unsigned int i = 0; i < map.HolderCount(); ++i) {
      const unsigned int holder = map.Holder(i);
      unsigned char* image = nullptr;
      bool cached = false;
      if (holder == 0) {
        image = header.Get()->RawData();
        header.Get()->SetAsModified(true);
      } else if (!cache.IsNodeNotInCache(holder)) {
        EditorNodeBlock* b = cache.NodeBlockPtrByIndex(holder).Get();
        image = b->RawData();
        b->SetAsModified(true);
        cached = true;
      } else {
        image = file.data() + static_cast<std::size_t>(holder) * nodeSize;
      }
      (void)cached;
      const unsigned short index = holder == 0 ? 2 : 0;
      const unsigned short from = Common::LoadBE16(image + nodeSize - 2 - 2 * index);
      const unsigned short to = Common::LoadBE16(image + nodeSize - 4 - 2 * index);
      if (to < from || to > nodeSize) resizer::ThrowInternal(COMMON_LOCATION, kBTreeMapCorrupted);
      const unsigned int length = to - from;
      map.Store(byte, length, image + from);
      byte += length;
    }
    map.modified = false;
  }
};

}  // namespace kestrom_test_btree
