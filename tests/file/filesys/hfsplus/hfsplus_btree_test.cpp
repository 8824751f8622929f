#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "file/file_error.h"
#include "testing/thrown_code.h"
#include "tests/file/filesys/hfsplus/hfsplus_btree_owner.h"

namespace hfsplus {
namespace hfsplus_btree_test {

using testing::TestTreeOwner;
using testing::TreeKeys;

using Testing::CodeOf;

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
        DriverNodeBlock& b = tree.Node(n);
        EXPECT_EQ(previousNode, b.PrevNodeIndex()) << "node " << n;
        EXPECT_EQ(h == 1 ? kLeafNodeKind : kIndexNodeKind, b.NodeDescriptor()->kind);
        EXPECT_EQ(h, b.NodeDescriptor()->height);
        EXPECT_GT(b.NumRecords(), 0u) << "empty node " << n;
        levelNodes.push_back(n);
        reachable.insert(n);
        for (unsigned int i = 0; i < tree.Node(n).NumRecords(); ++i) {
          DriverNodeBlock& again = tree.Node(n);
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
    DriverNodeBlock& b = tree.Node(m);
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

// The node map as the map records store it: node 0 in the top bit of the
// first byte. Two records (the header's and a map node's) make one map.
TEST(HfsEngineNodeMap, BitsInDiskOrderAcrossTheMapRecords) {
  BTreeMap map(DriverMapErrors());
  const unsigned char header[2] = {0xFF, 0xF0};  // nodes 0 to 11 in use
  const unsigned char mapNode[1] = {0x80};       // node 16
  map.Increase(header, 2, 0);
  map.Increase(mapNode, 1, 7);
  EXPECT_EQ(0x4000Du, CodeOf([&] { map.Count(); }));  // not counted yet
  map.Initialize();
  EXPECT_EQ(24u, map.BitCount());
  EXPECT_EQ(13u, map.Count());
  EXPECT_EQ((std::vector<std::uint32_t>{0, 7}), map.Nodes());
  EXPECT_EQ((std::vector<std::uint32_t>{0, 16}), map.FirstBits());
  EXPECT_TRUE(map[11]);
  EXPECT_FALSE(map[12]);
  EXPECT_TRUE(map[16]);
  EXPECT_EQ(12u, map.FindZero());
  EXPECT_EQ(0xFFFFFFFFu, map.FindZeroBelow(12));
  EXPECT_EQ(4u, map.ClearBitsBelow(16));
  map.SetInBTreeMap(12, true);
  map.SetInBTreeMap(3, false);
  map.SetInBTreeMap(3, false);  // clearing a clear bit changes nothing
  EXPECT_TRUE(map.IsModified());
  EXPECT_EQ(13u, map.Count());
  EXPECT_EQ(3u, map.FindZero());
  const unsigned char* raw = map.BTreeMapRawData();
  EXPECT_EQ(0xEF, raw[0]);
  EXPECT_EQ(0xF8, raw[1]);
  EXPECT_EQ(0x80, raw[2]);
  EXPECT_EQ(0xF8, map.DiskByte(1));
  // A node past the map, a node taken twice and a byte past the map are
  // damage of the map; a map of no record is misuse.
  EXPECT_EQ(0x4000Du, CodeOf([&] { (void)map[24]; }));
  EXPECT_EQ(0x4000Du, CodeOf([&] { map.SetInBTreeMap(24, true); }));
  EXPECT_EQ(0x4000Du, CodeOf([&] { map.SetInBTreeMap(12, true); }));
  EXPECT_EQ(0x4000Du, CodeOf([&] { map.DiskByte(3); }));
  EXPECT_EQ(13u, map.Count());
  BTreeMap empty(DriverMapErrors());
  EXPECT_EQ(0x4000Eu, CodeOf([&] { empty.BitCount(); }));
  EXPECT_EQ(0x4000Eu, CodeOf([&] { empty.Increase(nullptr, 1, 0); }));
  // Every node in use: none free.
  BTreeMap full(DriverMapErrors());
  const unsigned char all[1] = {0xFF};
  full.Increase(all, 1, 0);
  full.Initialize();
  EXPECT_TRUE(full.IsBTreeMapFull());
  EXPECT_EQ(0xFFFFFFFFu, full.FindZero());
}

TEST(HfsEngineBTree, RandomInsertionsAndDeletionsKeepTheInvariants) {
  // KESTROM_SEED replays a run.
  const char* given = std::getenv("KESTROM_SEED");
  const unsigned int seed = given ? static_cast<unsigned int>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::printf("seed %u (KESTROM_SEED=%u replays it)\n", seed, seed);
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


std::uint32_t LiveNodes(TestTreeOwner& tree) { return tree.Map().Count(); }

TEST(HfsEngineBTree, EdgeCasesOfTheEngine) {
  // The first and the second record of an empty tree.
  {
    SCOPED_TRACE("first and second record");
    TestTreeOwner tree(512, 16, TreeKeys::kExtents, 16);
    const std::uint32_t free = tree.HeaderRecord().freeNodes.Get();
    Insert(tree, 20, 0);
    tBTHeaderRec h = tree.HeaderRecord();
    EXPECT_EQ(1u, h.treeDepth.Get());
    EXPECT_EQ(h.rootNode.Get(), h.firstLeafNode.Get());
    EXPECT_EQ(h.rootNode.Get(), h.lastLeafNode.Get());
    EXPECT_EQ(1u, h.leafRecords.Get());
    EXPECT_EQ(free - 1, h.freeNodes.Get());
    EXPECT_TRUE(tree.Map()[h.rootNode.Get()]);
    const std::uint32_t leaf = h.rootNode.Get();
    Insert(tree, 20, 5);
    h = tree.HeaderRecord();
    EXPECT_EQ(2u, h.treeDepth.Get());
    EXPECT_NE(leaf, h.rootNode.Get());
    EXPECT_EQ(1u, tree.Node(h.rootNode.Get()).NumRecords());
    EXPECT_EQ(leaf, tree.ChildOf(h.rootNode.Get(), 0));
    EXPECT_EQ(2u, tree.Node(leaf).NumRecords());
    CheckTree(tree);
  }
  // An insertion at record 0 of a leaf corrects its parent's key; an append
  // past the full last leaf links a new leaf with its own index record.
  {
    SCOPED_TRACE("record 0 and appends");
    TestTreeOwner tree(512, 16, TreeKeys::kExtents, 16);
    for (std::uint32_t i = 1; i <= 6; ++i) Insert(tree, 20, 10 * i);
    const std::uint32_t first = tree.HeaderRecord().firstLeafNode.Get();
    ASSERT_EQ(6u, tree.Node(first).NumRecords());
    Insert(tree, 20, 70);  // the leaf is full: a new leaf after it
    EXPECT_NE(first, tree.HeaderRecord().lastLeafNode.Get());
    EXPECT_EQ(2u, tree.Node(tree.HeaderRecord().rootNode.Get()).NumRecords());
    Remove(tree, 20, 70);
    Insert(tree, 20, 80);
    Insert(tree, 20, 75);  // record 0 of the last leaf: its index key changes
    const std::uint32_t last = tree.HeaderRecord().lastLeafNode.Get();
    EXPECT_EQ(ExtentKey(20, 75), std::vector<unsigned char>(tree.Node(last).NodeRecord(0), tree.Node(last).NodeRecord(0) + 12));
    CheckTree(tree);
    Insert(tree, 20, 1);  // record 0 of the first leaf, which is full
    CheckTree(tree);
  }
  // Records that fit no node are refused and the tree is unchanged.
  for (std::uint16_t size : {497, 496}) {
    SCOPED_TRACE(size);
    TestTreeOwner tree(512, 16, TreeKeys::kCatalog, 16);
    std::vector<unsigned char> key(8, 0);
    Common::StoreBE16(key.data(), 6);
    Common::StoreBE32(key.data() + 2, 1);
    std::vector<unsigned char> data(size - 8, 0);
    Common::StoreBE16(data.data(), 1);
    tree.Flush();
    const std::vector<unsigned char> before = tree.File();
    EXPECT_EQ(0x4000Du, CodeOf([&] { tree.AddRecord(key.data(), 8, data.data(), static_cast<std::uint16_t>(data.size()), 1); }));
    tree.Flush();
    EXPECT_EQ(before, tree.File());
    // 494 bytes, node size - 18, is the largest record a node holds.
    data.resize(494 - 8);
    tree.AddRecord(key.data(), 8, data.data(), static_cast<std::uint16_t>(data.size()), 1);
    EXPECT_EQ(0u, tree.Node(tree.HeaderRecord().rootNode.Get()).FreeSpaceSize());
  }
  // Deletions free leaves and index nodes, down to an empty tree.
  {
    SCOPED_TRACE("deletions");
    TestTreeOwner tree(512, 16, TreeKeys::kExtents, 64);
    for (std::uint32_t i = 0; i < 400; ++i) Insert(tree, 30, i);
    EXPECT_GE(tree.HeaderRecord().treeDepth.Get(), 3u);
    const std::uint32_t nodes = LiveNodes(tree);
    for (std::uint32_t i = 0; i < 400; ++i) {
      Remove(tree, 30, (i * 7) % 400);
      if (i % 50 == 0) CheckTree(tree);
    }
    EXPECT_LT(LiveNodes(tree), nodes);
    EXPECT_TRUE(CheckTree(tree).empty());
    EXPECT_EQ(1u, LiveNodes(tree));
    EXPECT_EQ(tree.TotalNodes() - 1, tree.HeaderRecord().freeNodes.Get());
    // Freed nodes are zeroed.
    tree.Flush();
    const auto& file = tree.File();
    EXPECT_TRUE(std::all_of(file.begin() + 512, file.end(), [](unsigned char b) { return b == 0; }));
  }
}

// Catalog records of chosen lengths: ten in a leaf, then one more at 3.
std::vector<unsigned char> CatalogKey(char name) {
  std::vector<unsigned char> key(10, 0);
  Common::StoreBE16(key.data(), 8);
  Common::StoreBE32(key.data() + 2, 2);
  Common::StoreBE16(key.data() + 6, 1);
  Common::StoreBE16(key.data() + 8, static_cast<unsigned char>(name));
  return key;
}

void InsertCatalog(TestTreeOwner& tree, char name, std::uint16_t dataLength) {
  const auto key = CatalogKey(name);
  std::vector<unsigned char> data(dataLength, 0);
  Common::StoreBE16(data.data(), 1);
  tree.AddRecord(key.data(), 10, data.data(), dataLength, 1);
}

// Seeded changes of one or two catalog records each, keys of one name
// unit to the longest, on trees of several node sizes that stop growing:
// every change secures what its estimate says first, and none takes a node
// past that, grows the tree after it, or changes anything when refused.
TEST(HfsEngineBTree, SecuredChangesNeverTakeMoreNodesThanTheySecured) {
  for (const std::uint16_t nodeSize : {2048, 4096, 8192}) {
    SCOPED_TRACE(nodeSize);
    std::mt19937 random(nodeSize);
    TestTreeOwner tree(nodeSize, 8, TreeKeys::kCatalog, 4);
    tree.m_toldKeyLengths = true;
    const unsigned long long before = DriverBTree::NodesTakenPastSecured();
    std::vector<std::vector<unsigned char>> model;
    unsigned int counter = 0, refused = 0, madeAfterRefusal = 0, depth = 0;
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    // Unique under case folding: the counter ends every name.
    const auto newKey = [&]() {
      std::string name = "-";
      name += std::to_string(counter++);
      const std::size_t units = pick(3) == 0 ? 1 + pick(12) : 200 + pick(56);
      while (name.size() < units) name.insert(name.begin(), static_cast<char>('a' + pick(26)));
      std::vector<unsigned char> key(8 + 2 * name.size(), 0);
      Common::StoreBE16(key.data(), static_cast<std::uint16_t>(key.size() - 2));
      Common::StoreBE32(key.data() + 2, static_cast<std::uint32_t>(16 + pick(24)));
      Common::StoreBE16(key.data() + 6, static_cast<std::uint16_t>(name.size()));
      for (std::size_t i = 0; i < name.size(); ++i) Common::StoreBE16(key.data() + 8 + 2 * i, static_cast<unsigned char>(name[i]));
      return key;
    };
    const auto length = [](const std::vector<unsigned char>& key) { return static_cast<std::uint16_t>(key.size()); };
    const auto at = [&](const std::vector<unsigned char>& key) {
      const RecordPosition position = tree.FindPositionByKey(key.data(), length(key), 1);
      EXPECT_FALSE(position.IsNone());
      return position;
    };
    std::vector<unsigned char> data(248, 0);
    Common::StoreBE16(data.data(), 1);
    constexpr unsigned int kSteps = 2500;
    for (unsigned int step = 0; step < kSteps; ++step) {
      if (step == 600) tree.StopGrowing();
      const unsigned int share = step < kSteps / 2 ? 80 : step < kSteps * 3 / 4 ? 15 : 50;
      const bool pair = pick(2) == 0;
      const std::uint32_t records = tree.HeaderRecord().leafRecords.Get();
      unsigned int code = 0;
      if (pick(100) < share || model.size() < 2) {
        const auto first = newKey(), second = newKey();
        const std::uint16_t firstData = static_cast<std::uint16_t>(10 + pick(239)), secondData = static_cast<std::uint16_t>(10 + pick(239));
        code = CodeOf([&] {
          tree.SecureNodes(pair ? tree.NodesForInsertions(first.data(), length(first), DriverBTree::CalculateBufferSize(length(first), firstData),
                                                          second.data(), length(second), DriverBTree::CalculateBufferSize(length(second), secondData))
                                : tree.NodesForInsertion(first.data(), length(first), DriverBTree::CalculateBufferSize(length(first), firstData), 1));
          tree.AddRecord(first.data(), length(first), data.data(), firstData, 1);
          if (pair) tree.AddRecord(second.data(), length(second), data.data(), secondData, 1);
        });
        if (code == 0) {
          model.push_back(first);
          if (pair) model.push_back(second);
          if (refused != 0) ++madeAfterRefusal;
        }
      } else {
        const std::size_t i = pick(model.size());
        std::size_t j = pick(model.size() - 1);
        if (j >= i) ++j;
        const auto first = model[i], second = model[j];
        code = CodeOf([&] {
          tree.SecureNodes(pair ? tree.NodesForDeletions(first.data(), length(first), at(first), second.data(), length(second), at(second))
                                : tree.NodesForDeletion(first.data(), length(first), at(first)));
          tree.DeleteRecord(first.data(), length(first), at(first));
          if (pair) tree.DeleteRecord(second.data(), length(second), at(second));
        });
        if (code == 0 && pair) {
          model.erase(model.begin() + static_cast<std::ptrdiff_t>(std::max(i, j)));
          model.erase(model.begin() + static_cast<std::ptrdiff_t>(std::min(i, j)));
        } else if (code == 0) {
          model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      ASSERT_TRUE(code == 0 || code == File::kDiskFull) << "step " << step << ": " << code;
      if (code == File::kDiskFull) {
        ++refused;
        ASSERT_EQ(tree.HeaderRecord().leafRecords.Get(), records) << "a refused change at step " << step;
      }
      ASSERT_EQ(DriverBTree::NodesTakenPastSecured(), before) << "step " << step;
      depth = std::max<unsigned int>(depth, tree.HeaderRecord().treeDepth.Get());
    }
    EXPECT_GT(refused, 0u);
    EXPECT_GT(madeAfterRefusal, 0u);
    EXPECT_GE(depth, 3u);
    EXPECT_EQ(CheckTree(tree).size(), model.size());
  }
}

TEST(HfsEngineBTree, AFullLeafAtRecordThreeOfTen) {
  struct Row {
    const char* what;
    std::uint16_t length;  // data bytes of the new record
    bool newLeafStartsWithIt;
  };
  // Records of 10 + 30 bytes: ten fill 400 + 22 + 14 bytes of a 512-byte
  // leaf, 76 left. Moving out records 3.. makes room for 200 bytes; 470
  // bytes need more than the whole tail and the free space.
  for (const Row& row : {Row{"the tail moves on", 200, false}, Row{"the record goes to a new leaf", 470, true}}) {
    SCOPED_TRACE(row.what);
    TestTreeOwner tree(512, 16, TreeKeys::kCatalog, 16);
    // 'A' and 'Z' make two leaves: one holding ten, after it one holding 'z'.
    for (char c : std::string("bcdfghijkl")) InsertCatalog(tree, c, 30);
    InsertCatalog(tree, 'z', 400);
    const std::uint32_t full = tree.HeaderRecord().firstLeafNode.Get();
    ASSERT_EQ(10u, tree.Node(full).NumRecords());
    ASSERT_NE(full, tree.HeaderRecord().lastLeafNode.Get());
    InsertCatalog(tree, 'e', static_cast<std::uint16_t>(row.length - 10));
    const auto leaves = CheckTree(tree);
    EXPECT_EQ(12u, leaves.size());
    const std::uint32_t next = tree.Node(full).NextNodeIndex();
    if (row.newLeafStartsWithIt) {
      EXPECT_EQ(3u, tree.Node(full).NumRecords());
      EXPECT_EQ(CatalogKey('e'), std::vector<unsigned char>(tree.Node(next).NodeRecord(0), tree.Node(next).NodeRecord(0) + 10));
    } else {
      EXPECT_EQ(CatalogKey('e'), std::vector<unsigned char>(tree.Node(full).NodeRecord(3), tree.Node(full).NodeRecord(3) + 10));
    }
  }
}

TEST(HfsEngineBTree, AFullRootIndexNodeSplitsInTheMiddle) {
  TestTreeOwner tree(512, 64, TreeKeys::kExtents, 64);
  std::uint32_t i = 0;
  auto rootFull = [&] {
    const std::uint32_t root = tree.HeaderRecord().rootNode.Get();
    return tree.HeaderRecord().treeDepth.Get() == 2 && tree.Node(root).FreeSpaceSize() < 18;
  };
  while (!rootFull()) Insert(tree, 40, 10 * i++);
  ASSERT_EQ(2u, tree.HeaderRecord().treeDepth.Get());
  const std::uint32_t root = tree.HeaderRecord().rootNode.Get();
  ASSERT_GT(tree.Node(root).NumRecords(), 20u);
  // A leaf in the middle is full: its split needs an index record in the
  // middle of the full root.
  const std::uint32_t middle = tree.ChildOf(root, 10);
  ASSERT_EQ(6u, tree.Node(middle).NumRecords());
  const std::uint32_t start = Common::LoadBE32(tree.Node(middle).NodeRecord(2) + 8);
  Insert(tree, 40, start + 5);
  EXPECT_EQ(3u, tree.HeaderRecord().treeDepth.Get());
  EXPECT_EQ(i + 1, CheckTree(tree).size());
}

TEST(HfsEngineBTree, AFullVolumeRefusesWithNothingChanged) {
  TestTreeOwner tree(512, 12, TreeKeys::kExtents, 0);
  unsigned int code = 0;
  std::uint32_t i = 0;
  std::vector<unsigned char> before;
  for (; i < 1000 && code == 0; ++i) {
    tree.Flush();
    before = tree.File();
    code = CodeOf([&] { Insert(tree, 50, 10 * i); });
  }
  ASSERT_EQ(0x40004u, code);
  // Nothing in memory changed: no node, the header or the map is modified,
  // and their bytes are the flushed ones.
  EXPECT_FALSE(tree.HeaderNode().IsModified());
  EXPECT_EQ(0, std::memcmp(tree.HeaderNode().RawData(), before.data(), 512));
  for (unsigned int e = 0; e < tree.Cache().CachedNodesSize(); ++e) {
    std::uint32_t node = 0;
    DriverNodeBlock& b = tree.Cache().CachedNodeByIndex(e, node);
    EXPECT_FALSE(b.IsModified()) << node;
    if (b.IsLoaded()) {
      EXPECT_EQ(0, std::memcmp(b.RawData(), before.data() + 512 * node, 512)) << node;
    }
  }
  EXPECT_FALSE(tree.Map().IsModified());
  tree.Flush();
  EXPECT_EQ(before, tree.File());
  EXPECT_EQ(i - 1, CheckTree(tree).size());
  // Room inside a leaf needs no node: that insertion still succeeds.
  const std::uint32_t first = tree.HeaderRecord().firstLeafNode.Get();
  const std::uint32_t start = Common::LoadBE32(tree.Node(first).NodeRecord(3) + 8);
  Remove(tree, 50, start);
  Insert(tree, 50, start + 1);
  EXPECT_EQ(i - 1, CheckTree(tree).size());
}

TEST(HfsEngineBTree, ANinthNodeFlushesTheModifiedOnesFirst) {
  TestTreeOwner built(512, 64, TreeKeys::kExtents, 64);
  for (std::uint32_t i = 0; i < 200; ++i) Insert(built, 60, i);
  built.Flush();
  std::vector<std::uint32_t> leaves;
  for (std::uint32_t n = built.HeaderRecord().firstLeafNode.Get(); n != 0 && leaves.size() < 12;
       n = built.Node(n).NextNodeIndex())
    leaves.push_back(n);
  ASSERT_EQ(12u, leaves.size());
  // Reopened, the cache is empty; eight modified leaves fill it.
  TestTreeOwner tree(512, TreeKeys::kExtents, 64, built.File());
  std::vector<unsigned char> original;
  for (unsigned int k = 0; k < 8; ++k) {
    original.push_back(tree.File()[512 * leaves[k] + 14 + 63]);
    DriverNodeBlock& b = tree.Node(leaves[k]);
    b.NodeRecord(0)[63] ^= 0x5A;
    b.SetAsModified();
  }
  EXPECT_EQ(0u, tree.m_flushes);
  EXPECT_TRUE(tree.Cache().IsFull());
  tree.m_recordLending = true;
  tree.Node(leaves[8]);
  EXPECT_EQ(1u, tree.m_flushes);
  std::vector<std::uint32_t> written = tree.m_writes;
  std::sort(written.begin(), written.end());
  std::vector<std::uint32_t> expected(leaves.begin(), leaves.begin() + 8);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, written);
  // No node was still modified when a buffer was lent again, and the
  // written bytes are the changed ones.
  EXPECT_TRUE(tree.m_lentWhileDirty.empty());
  for (unsigned int k = 0; k < 8; ++k) EXPECT_EQ(original[k] ^ 0x5A, tree.File()[512 * leaves[k] + 14 + 63]) << k;
  // The first entry gave up its buffer to the ninth.
  EXPECT_TRUE(tree.Cache().IsNodeNotInCache(leaves[0]));
  EXPECT_FALSE(tree.Cache().IsNodeNotInCache(leaves[8]));
}

TEST(HfsEngineBTree, MapChainsFromDisk) {
  // 4096 nodes pass the header's 2048 map bits: one map node is needed.
  TestTreeOwner tree(512, 4096, TreeKeys::kExtents, 0);
  Insert(tree, 70, 1);
  EXPECT_EQ(2u, tree.Map().Nodes().size());
  const std::uint32_t mapNode = tree.Map().Nodes()[1];
  EXPECT_TRUE(tree.Map()[mapNode]);
  EXPECT_EQ(2048u + 8 * 492, tree.Map().BitCount());
  tree.Flush();
  std::vector<unsigned char> file = tree.File();
  EXPECT_EQ(mapNode, Common::LoadBE32(file.data()));
  EXPECT_EQ(2, file[512 * mapNode + 8]);
  EXPECT_EQ(1u, Common::LoadBE16(file.data() + 512 * mapNode + 10));
  {
    TestTreeOwner reopened(512, TreeKeys::kExtents, 0, file);
    EXPECT_EQ(tree.Map().Nodes(), reopened.Map().Nodes());
    EXPECT_EQ(1u, CheckTree(reopened).size());
  }
  struct Row {
    const char* what;
    std::function<void(std::vector<unsigned char>&)> damage;
  };
  const Row rows[] = {
      {"a map node that links to itself", [&](std::vector<unsigned char>& f) { Common::StoreBE32(f.data() + 512 * mapNode, mapNode); }},
      {"a surplus map node", [&](std::vector<unsigned char>& f) {
         Common::StoreBE32(f.data() + 512 * mapNode, 3000);
         std::memcpy(f.data() + 512 * 3000, f.data() + 512 * mapNode, 512);
         Common::StoreBE32(f.data() + 512 * 3000, 0);
       }},
      {"a chain to a leaf", [&](std::vector<unsigned char>& f) { Common::StoreBE32(f.data(), tree.HeaderRecord().rootNode.Get()); }},
      {"a chain past the tree", [&](std::vector<unsigned char>& f) { Common::StoreBE32(f.data(), 5000); }},
      // The next new node would be taken over the map node.
      {"a map node the map calls free", [&](std::vector<unsigned char>& f) { f[248 + mapNode / 8] &= static_cast<unsigned char>(~(0x80u >> (mapNode % 8))); }},
      {"a depth from disk above the limit", [&](std::vector<unsigned char>& f) { Common::StoreBE16(f.data() + 14, 40); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<unsigned char> damaged = file;
    row.damage(damaged);
    EXPECT_EQ(0x4000Du, CodeOf([&] { TestTreeOwner reopened(512, TreeKeys::kExtents, 0, damaged); }));
  }
}


// The driver's map grows into its lowest free nodes, each new map node
// chained after the last with a back link of 0 (the imaging editor links
// back instead): the bytes the driver has always written.
TEST(HfsEngineBTree, MapNodesGrowIntoLowFreeNodesWithBackLinksOfZero) {
  // 6016 nodes pass the header's 2048 bits and a first map node's 3936.
  TestTreeOwner tree(512, 16, TreeKeys::kExtents, 6000);
  tree.SecureNodes(5000);
  ASSERT_EQ((std::vector<std::uint32_t>{0, 1, 2}), tree.Map().Nodes());
  tree.Flush();
  const std::vector<unsigned char> file = tree.File();
  struct Row {
    std::uint32_t node, fLink, bLink;
  };
  for (const Row& row : {Row{0, 1, 0}, Row{1, 2, 0}, Row{2, 0, 0}}) {
    SCOPED_TRACE(row.node);
    const unsigned char* n = file.data() + 512 * row.node;
    EXPECT_EQ(row.fLink, Common::LoadBE32(n));
    EXPECT_EQ(row.bLink, Common::LoadBE32(n + 4));
    if (row.node != 0) {
      EXPECT_EQ(2, n[8]);
    }
  }
  TestTreeOwner reopened(512, TreeKeys::kExtents, 0, file);
  EXPECT_EQ(tree.Map().Nodes(), reopened.Map().Nodes());
  EXPECT_EQ(tree.Map().Count(), reopened.Map().Count());
}

TEST(HfsEngineBTree, LinkCyclesFromDiskAreRefused) {
  TestTreeOwner built(512, 64, TreeKeys::kExtents, 64);
  for (std::uint32_t i = 0; i < 60; ++i) Insert(built, 80, 10 * i);
  built.Flush();
  const std::uint32_t first = built.HeaderRecord().firstLeafNode.Get();
  const std::uint32_t last = built.HeaderRecord().lastLeafNode.Get();
  const std::uint32_t root = built.HeaderRecord().rootNode.Get();
  struct Row {
    const char* what;
    std::function<void(std::vector<unsigned char>&)> damage;
    std::uint32_t start;  // of the insertion that walks the links
  };
  const Row rows[] = {
      {"a leaf linked to itself", [&](auto& f) { Common::StoreBE32(f.data() + 512 * first, first); }, 5},
      {"the last leaf linked to itself", [&](auto& f) { Common::StoreBE32(f.data() + 512 * last, last); }, 1000},
      // Found when the full root grows a new root over its level.
      {"a root linked back to itself", [&](auto& f) { Common::StoreBE32(f.data() + 512 * root + 4, root); }, 1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<unsigned char> damaged = built.File();
    row.damage(damaged);
    TestTreeOwner tree(512, TreeKeys::kExtents, 64, damaged);
    unsigned int code = 0;
    for (std::uint32_t k = 0; k < 300 && code == 0; ++k) code = CodeOf([&] { Insert(tree, 80, row.start + k); });
    EXPECT_EQ(0x4000Du, code);
  }
}

// A leaf that empties at the start of its chain is the header's first leaf;
// a header that names none while the tree has a root is damage, not a first
// leaf to leave as it is.
TEST(HfsEngineBTree, AnEmptiedFirstLeafTheHeaderDoesNotNameIsDamage) {
  TestTreeOwner built(512, 64, TreeKeys::kExtents, 64);
  for (std::uint32_t i = 0; i < 60; ++i) Insert(built, 80, 10 * i);
  built.Flush();
  const std::uint32_t first = built.HeaderRecord().firstLeafNode.Get();
  const unsigned int records = built.Node(first).NumRecords();
  ASSERT_GT(records, 0u);
  ASSERT_NE(first, built.HeaderRecord().lastLeafNode.Get());
  std::vector<unsigned char> damaged = built.File();
  Common::StoreBE32(damaged.data() + 14 + offsetof(tBTHeaderRec, firstLeafNode), 0);
  TestTreeOwner tree(512, TreeKeys::kExtents, 64, damaged);
  std::string text;
  for (unsigned int k = 0; k < records && text.empty(); ++k) {
    try {
      Remove(tree, 80, 10 * k);
    } catch (const Common::Error& e) {
      const Common::WString w = e.GetText();
      text.assign(w.begin(), w.end());
      EXPECT_EQ(0x4000Du, e.GetCode());
    }
  }
  EXPECT_NE(text.find("the first leaf is 0"), std::string::npos) << text;
}

}  // namespace
}  // namespace hfsplus
