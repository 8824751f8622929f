#pragma once

// A strict check of a catalog tree file after a flush: every node in use
// has a sound offset table, the leaf chain runs from firstLeafNode to
// lastLeafNode in ascending key order and holds leafRecords records, each
// level is chained both ways, every index record names a child one level
// down whose first key it carries, and the map's bits are exactly the nodes
// in use (the header, the map nodes and the tree's nodes), with freeNodes
// the rest.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/resizer/hfsplus/btree_test_owner.h"

namespace kestrom_test_btree {

struct TreeFacts {
  std::vector<std::vector<unsigned char>> leafKeys;  // in chain order
  unsigned int depth = 0;
  unsigned int usedNodes = 0;
  unsigned int mapNodes = 0;
};

inline std::vector<unsigned char> KeyBytes(EditorNodeBlock& b, unsigned short i) {
  const unsigned short n = b.KeySize(i);
  return {b.NodeRecord(i), b.NodeRecord(i) + n};
}

// `zeroFree`: nodes not in use must be zero (ours are; a kernel's free
// nodes keep what they held).
inline ::testing::AssertionResult CheckTree(const std::vector<unsigned char>& file, unsigned short nodeSize,
                                            TreeFacts& facts, bool zeroFree = true) {
  try {
    std::vector<unsigned char> image(nodeSize);
    auto load = [&](unsigned int n, EditorNodeBlock& b) {
      if (static_cast<std::size_t>(n + 1) * nodeSize > file.size()) throw std::runtime_error("node past file");
      b.SetBuffer(image.data());
      std::memcpy(image.data(), file.data() + static_cast<std::size_t>(n) * nodeSize, nodeSize);
      b.CheckLoaded();
    };
    std::vector<unsigned char> headerImage(file.begin(), file.begin() + nodeSize);
    EditorNodeBlock header(nodeSize);
    header.SetBuffer(headerImage.data());
    std::memcpy(headerImage.data(), file.data(), nodeSize);
    header.CheckLoaded();
    ::hfsplus::tBTHeaderRec rec{};
    std::memcpy(&rec, header.NodeRecord(0), sizeof rec);
    const unsigned char compare = rec.keyCompareType;
    const unsigned int total = rec.totalNodes.Get();
    std::set<unsigned int> used{0};
    // Map bits, in node order.
    std::vector<bool> bits;
    auto take = [&](const unsigned char* p, unsigned int length) {
      for (unsigned int i = 0; i < length; ++i)
        for (int k = 7; k >= 0; --k) bits.push_back((p[i] >> k) & 1);
    };
    take(header.NodeRecord(2), header.NodeRecordLength(2));
    unsigned int m = header.NextNodeIndex();
    facts.mapNodes = 0;
    while (m != 0) {
      if (m >= total || used.count(m) || facts.mapNodes > total) return ::testing::AssertionFailure() << "map chain";
      used.insert(m);
      EditorNodeBlock b(nodeSize);
      load(m, b);
      if (b.Kind() != kMapNode) return ::testing::AssertionFailure() << "map node kind " << m;
      take(b.NodeRecord(0), b.NodeRecordLength(0));
      m = b.NextNodeIndex();
      ++facts.mapNodes;
    }
    // Levels from the root down.
    const unsigned int root = rec.rootNode.Get();
    facts.depth = rec.treeDepth.Get();
    facts.leafKeys.clear();
    if (root == 0) {
      if (facts.depth != 0 || rec.leafRecords.Get() != 0 || rec.firstLeafNode.Get() != 0 || rec.lastLeafNode.Get() != 0)
        return ::testing::AssertionFailure() << "empty tree with fields set";
    } else {
      if (facts.depth < 1 || facts.depth > 8) return ::testing::AssertionFailure() << "depth " << facts.depth;
      std::vector<unsigned int> levelNodes{root};
      std::vector<std::vector<unsigned char>> expectFirst{{}};
      for (unsigned int level = facts.depth; level >= 1; --level) {
        // The level's chain must be exactly the children named above, in order.
        std::vector<unsigned int> next;
        std::vector<std::vector<unsigned char>> nextFirst;
        unsigned int previous = 0;
        std::vector<unsigned char> lastKey;
        for (std::size_t k = 0; k < levelNodes.size(); ++k) {
          const unsigned int n = levelNodes[k];
          if (n == 0 || n >= total || used.count(n)) return ::testing::AssertionFailure() << "node reused " << n;
          used.insert(n);
          EditorNodeBlock b(nodeSize);
          load(n, b);
          if (b.Height() != level) return ::testing::AssertionFailure() << "height of " << n;
          if (b.Kind() != (level == 1 ? kLeafNode : kIndexNode)) return ::testing::AssertionFailure() << "kind of " << n;
          if (b.PrevNodeIndex() != previous) return ::testing::AssertionFailure() << "bLink of " << n << " is " << b.PrevNodeIndex() << " not " << previous << " level " << level;
          const unsigned int want = k + 1 < levelNodes.size() ? levelNodes[k + 1] : 0;
          if (b.NextNodeIndex() != want) return ::testing::AssertionFailure() << "fLink of " << n << " is " << b.NextNodeIndex() << " not " << want;
          if (b.NumRecords() == 0) return ::testing::AssertionFailure() << "empty node " << n;
          if (!expectFirst[k].empty() && KeyBytes(b, 0) != expectFirst[k])
            return ::testing::AssertionFailure() << "index key differs from first key of " << n;
          for (unsigned short i = 0; i < b.NumRecords(); ++i) {
            auto key = KeyBytes(b, i);
            CatalogFileKey ck(key.data(), static_cast<unsigned int>(key.size()), compare);
            if (!lastKey.empty()) {
              CatalogFileKey pk(lastKey.data(), static_cast<unsigned int>(lastKey.size()), compare);
              if (!(pk < ck)) return ::testing::AssertionFailure() << "keys not ascending in " << n;
            }
            lastKey = key;
            if (level == 1) {
              facts.leafKeys.push_back(key);
            } else {
              next.push_back(TestCatalogTree::ChildOf(b, i));
              nextFirst.push_back(key);
            }
          }
          previous = n;
        }
        if (level == 1) {
          if (levelNodes.front() != rec.firstLeafNode.Get() || levelNodes.back() != rec.lastLeafNode.Get())
            return ::testing::AssertionFailure() << "first/last leaf";
          break;
        }
        levelNodes = next;
        expectFirst = nextFirst;
      }
      if (facts.leafKeys.size() != rec.leafRecords.Get())
        return ::testing::AssertionFailure() << "leafRecords " << rec.leafRecords.Get() << " vs " << facts.leafKeys.size();
    }
    facts.usedNodes = static_cast<unsigned int>(used.size());
    for (unsigned int n = 0; n < bits.size(); ++n) {
      const bool inUse = used.count(n) != 0;
      if (bits[n] != inUse) return ::testing::AssertionFailure() << "map bit " << n << " is " << bits[n];
    }
    if (bits.size() < total) return ::testing::AssertionFailure() << "map shorter than the tree";
    if (rec.freeNodes.Get() != total - used.size())
      return ::testing::AssertionFailure() << "freeNodes " << rec.freeNodes.Get() << " vs " << total - used.size();
    // Nodes not in use are zero.
    for (unsigned int n = 1; zeroFree && n < total; ++n)
      if (!used.count(n))
        for (unsigned int i = 0; i < nodeSize; ++i)
          if (file[static_cast<std::size_t>(n) * nodeSize + i] != 0)
            return ::testing::AssertionFailure() << "free node " << n << " not zero";
    return ::testing::AssertionSuccess();
  } catch (const Common::Error& e) {
    const Common::WString t = e.GetText();
    return ::testing::AssertionFailure() << "error: " << std::string(t.begin(), t.end());
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << e.what();
  }
}

}  // namespace kestrom_test_btree
