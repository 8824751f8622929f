#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "file/file_error.h"
#include "tests/file/filesys/hfsplus/hfsplus_btree_owner.h"

namespace hfsplus {
namespace {

using testing::TestTreeOwner;
using testing::TreeKeys;

[[maybe_unused]] unsigned int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e.GetCode();
  }
  return 0;
}

std::vector<unsigned char> ExtentKey(std::uint32_t fileId, std::uint32_t start) {
  std::vector<unsigned char> key(12, 0);
  Common::StoreBE16(key.data(), 10);
  key[2] = 0;
  Common::StoreBE32(key.data() + 4, fileId);
  Common::StoreBE32(key.data() + 8, start);
  return key;
}

std::vector<unsigned char> ExtentData(std::uint32_t tag) {
  std::vector<unsigned char> data(64, 0);
  Common::StoreBE32(data.data(), tag);
  return data;
}

void Insert(TestTreeOwner& tree, std::uint32_t fileId, std::uint32_t start) {
  const auto key = ExtentKey(fileId, start);
  const auto data = ExtentData(fileId ^ start);
  tree.AddRecord(key.data(), 12, data.data(), 64, 1);
}

void Remove(TestTreeOwner& tree, std::uint32_t fileId, std::uint32_t start) {
  const auto key = ExtentKey(fileId, start);
  const RecordPosition at = tree.FindPositionByKey(key.data(), 12, 1);
  ASSERT_FALSE(at.IsNone());
  ASSERT_LT(at.Index(), tree.Node(at.Node()).NumRecords());
  ASSERT_EQ(0, std::memcmp(tree.Node(at.Node()).NodeRecord(at.Index()), key.data(), 12));
  tree.DeleteRecord(key.data(), 12, at);
}

// Checks the whole tree against its header and map; returns the leaf keys
// in leaf-chain order.
std::vector<std::vector<unsigned char>> CheckTree(TestTreeOwner& tree) {
  std::vector<std::vector<unsigned char>> leaves;
  tBTHeaderRec header = tree.HeaderRecord();
  const std::uint32_t depth = header.treeDepth.Get();
  const std::uint32_t total = tree.TotalNodes();
  std::set<std::uint32_t> reachable;
  if (depth == 0) {
    EXPECT_EQ(0u, header.rootNode.Get());
    EXPECT_EQ(0u, header.firstLeafNode.Get());
    EXPECT_EQ(0u, header.lastLeafNode.Get());
    EXPECT_EQ(0u, header.leafRecords.Get());
  } else {
    // Leftmost node of each level, from the root down.
    std::vector<std::uint32_t> firsts(depth + 1, 0);
    std::uint32_t node = header.rootNode.Get();
    for (std::uint32_t h = depth; h >= 1; --h) {
      firsts[h] = node;
      EXPECT_EQ(h, tree.Node(node).NodeDescriptor()->height);
      if (h > 1) node = tree.ChildOf(node, 0);
    }
    EXPECT_EQ(0u, tree.Node(header.rootNode.Get()).NextNodeIndex());
    std::uint32_t leafRecords = 0;
    for (std::uint32_t h = depth; h >= 1; --h) {
      std::vector<std::uint32_t> levelNodes;
      std::vector<std::uint32_t> childrenSeen;
      std::vector<unsigned char> previousKey;
      std::uint32_t previousNode = 0;
      for (std::uint32_t n = firsts[h], steps = 0; n != 0; ++steps) {
        EXPECT_LT(steps, total) << "level " << h << " loops";
        if (steps >= total) break;
        NodeBlock& b = tree.Node(n);
        EXPECT_EQ(previousNode, b.PrevNodeIndex()) << "node " << n;
        EXPECT_EQ(h == 1 ? kLeafNodeKind : kIndexNodeKind, b.NodeDescriptor()->kind);
        EXPECT_EQ(h, b.NodeDescriptor()->height);
        EXPECT_GT(b.NumRecords(), 0u) << "empty node " << n;
        levelNodes.push_back(n);
        reachable.insert(n);
        for (unsigned int i = 0; i < tree.Node(n).NumRecords(); ++i) {
          NodeBlock& again = tree.Node(n);
          const unsigned char* rec = again.NodeRecord(i);
          const std::uint16_t kl = tree.KeyLengthOf(rec);
          std::vector<unsigned char> key(rec, rec + kl);
          if (!previousKey.empty()) {
            EXPECT_LT(tree.Compare(previousKey.data(), static_cast<std::uint16_t>(previousKey.size()), key.data(), kl), 0)
                << "keys at height " << h << " node " << n << " record " << i;
          }
          previousKey = key;
          if (h == 1) {
            leaves.push_back(key);
            ++leafRecords;
          } else {
            const std::uint32_t child = tree.ChildOf(n, i);
            childrenSeen.push_back(child);
            EXPECT_LT(child, total);
            const std::uint16_t ckl = tree.FirstKeyLengthForNode(child);
            std::vector<unsigned char> first(tree.FirstKeyForNode(child), tree.FirstKeyForNode(child) + ckl);
            EXPECT_EQ(key, first) << "index key of child " << child << " at height " << h;
            EXPECT_EQ(h - 1, tree.Node(child).NodeDescriptor()->height);
          }
        }
        previousNode = n;
        n = tree.Node(n).NextNodeIndex();
      }
      if (h == 1) {
        EXPECT_EQ(firsts[1], header.firstLeafNode.Get());
        EXPECT_EQ(previousNode, header.lastLeafNode.Get());
      }
      if (h > 1) {
        // The children of this level are exactly the next level, in order.
        std::vector<std::uint32_t> below;
        for (std::uint32_t n = firsts[h - 1], steps = 0; n != 0 && steps < total; ++steps) {
          below.push_back(n);
          n = tree.Node(n).NextNodeIndex();
        }
        EXPECT_EQ(below, childrenSeen) << "height " << h;
      }
    }
    EXPECT_EQ(leafRecords, header.leafRecords.Get());
  }
  // The map: the header node, the map nodes and the reachable nodes.
  std::set<std::uint32_t> expected = reachable;
  for (std::uint32_t m : tree.Map().Nodes()) expected.insert(m);
  std::uint32_t used = 0;
  for (std::uint32_t n = 0; n < tree.Map().BitCount(); ++n) {
    const bool bit = tree.Map()[n];
    EXPECT_EQ(expected.count(n) != 0, bit) << "map bit " << n;
    if (bit) ++used;
  }
  EXPECT_EQ(total - used, header.freeNodes.Get());
  // The map records hold the same bits.
  const unsigned char* raw = tree.Map().BTreeMapRawData();
  for (std::size_t k = 0; k < tree.Map().Nodes().size(); ++k) {
    const std::uint32_t m = tree.Map().Nodes()[k];
    NodeBlock& b = tree.Node(m);
    const unsigned char* rec = m == 0 ? b.AsHeader().MapRecord() : b.AsMap().MapRecord();
    const std::uint16_t len = m == 0 ? b.AsHeader().MapRecordLength() : b.AsMap().MapRecordLength();
    EXPECT_EQ(0, std::memcmp(rec, raw + tree.Map().FirstBits()[k] / 8, len)) << "map record of node " << m;
  }
  return leaves;
}

std::vector<std::vector<unsigned char>> ModelKeys(const std::set<std::pair<std::uint32_t, std::uint32_t>>& model) {
  std::vector<std::vector<unsigned char>> keys;
  for (const auto& [f, s] : model) keys.push_back(ExtentKey(f, s));
  return keys;
}

TEST(HfsEngineBTree, RandomInsertionsAndDeletionsKeepTheInvariants) {
  const unsigned int seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  SCOPED_TRACE(seed);
  std::mt19937 random(seed);
  TestTreeOwner tree(512, 16, TreeKeys::kExtents, 32);
  std::set<std::pair<std::uint32_t, std::uint32_t>> model;
  unsigned int maxDepth = 0;
  bool sawMapNode = false;
  for (int op = 0; op < 20000; ++op) {
    // Grow for the first 12,000 operations, then shrink.
    const bool insert = model.empty() || (op < 12000 ? random() % 8 != 0 : random() % 3 == 0);
    if (insert) {
      std::pair<std::uint32_t, std::uint32_t> k{random() % 200 + 16, random() % 100000};
      if (!model.insert(k).second) continue;
      Insert(tree, k.first, k.second);
    } else {
      auto it = model.begin();
      std::advance(it, random() % model.size());
      Remove(tree, it->first, it->second);
      model.erase(it);
    }
    maxDepth = std::max<unsigned int>(maxDepth, tree.HeaderRecord().treeDepth.Get());
    sawMapNode = sawMapNode || tree.Map().Nodes().size() > 1;
    if (op % 1000 == 999) {
      ASSERT_EQ(ModelKeys(model), CheckTree(tree)) << "after operation " << op;
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GE(maxDepth, 3u);
  EXPECT_TRUE(sawMapNode) << "the tree never passed the header's map bits";
  // Reopened from what the flushes wrote, the tree and its map read back.
  tree.Flush();
  TestTreeOwner reopened(512, TreeKeys::kExtents, 32, tree.File());
  EXPECT_EQ(ModelKeys(model), CheckTree(reopened));
  // Everything deleted: an empty tree with only the header's and the map
  // nodes' bits set.
  for (const auto& [f, s] : std::vector<std::pair<std::uint32_t, std::uint32_t>>(model.begin(), model.end()))
    Remove(tree, f, s);
  EXPECT_TRUE(CheckTree(tree).empty());
  EXPECT_EQ(tree.Map().Nodes().size(), tree.Map().Count());
}

}  // namespace
}  // namespace hfsplus
