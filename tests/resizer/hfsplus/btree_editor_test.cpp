#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "resizer/hfsplus/btree_editor.h"
#include "tests/resizer/hfsplus/btree_check.h"
#include "tests/resizer/hfsplus/btree_test_owner.h"

namespace btree_editor_test {

using namespace resizer::hfsplus;
using kestrom_test_btree::CheckTree;
using kestrom_test_btree::EmptyTreeFile;
using kestrom_test_btree::TestCatalogTree;
using kestrom_test_btree::TreeFacts;

std::string TextOf(const Common::Error& e) {
  const Common::WString t = e.GetText();
  return std::string(t.begin(), t.end());
}

template <typename F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return TextOf(e);
  }
  return "no error";
}

// A stored catalog key: parent 16 and the name's UTF-16 units.
std::vector<unsigned char> Key(const std::u16string& name, unsigned int parent = 16) {
  std::vector<unsigned char> k(8 + 2 * name.size());
  Common::StoreBE16(k.data(), static_cast<unsigned short>(6 + 2 * name.size()));
  Common::StoreBE32(k.data() + 2, parent);
  Common::StoreBE16(k.data() + 6, static_cast<unsigned short>(name.size()));
  for (std::size_t i = 0; i < name.size(); ++i) Common::StoreBE16(k.data() + 8 + 2 * i, name[i]);
  return k;
}

std::vector<unsigned char> Data(std::size_t n, unsigned char fill) { return std::vector<unsigned char>(n, fill); }

void Add(TestCatalogTree& t, const std::vector<unsigned char>& key, const std::vector<unsigned char>& data) {
  t.AddRecord(key.data(), static_cast<unsigned short>(key.size()), data.data(), static_cast<unsigned short>(data.size()), 1);
}

void Remove(TestCatalogTree& t, const std::vector<unsigned char>& key) {
  RecordPosition p = t.FindPositionByKey(key.data(), static_cast<unsigned short>(key.size()), 1);
  ASSERT_FALSE(p.IsAbsent());
  EditorNodeBlock& b = t.Node(p.nodeIndex);
  ASSERT_LT(p.recordIndex, b.NumRecords());
  ASSERT_EQ(kestrom_test_btree::KeyBytes(b, p.recordIndex), key);
  t.DeleteRecord(key.data(), static_cast<unsigned short>(key.size()), p);
}

const ::hfsplus::tBTHeaderRec& Rec(TestCatalogTree& t) { return t.HeaderRecord(); }

std::u16string Name(unsigned int i, bool cyrillic, unsigned int width) {
  std::u16string s = cyrillic ? u"файл-" : u"file-";
  std::u16string digits;
  for (unsigned int k = 0; k < width; ++k) {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + i % 10));
    i /= 10;
  }
  return s + digits;
}

TEST(HfsBTreeEditor, RootsGrowAndShrinkAsRecordsComeAndGo) {
  // Each row: what the tree must look like after a sequence of steps.
  std::vector<unsigned char> file = EmptyTreeFile(512, 16);
  TestCatalogTree t(file, 512);
  const auto a = Key(u"alpha"), b = Key(u"bravo"), c = Key(u"charlie");
  Add(t, b, Data(40, 1));
  // The first record: one leaf that is root, first and last.
  EXPECT_EQ(Rec(t).treeDepth.Get(), 1);
  const unsigned int leaf = Rec(t).rootNode.Get();
  EXPECT_NE(leaf, 0u);
  EXPECT_EQ(Rec(t).firstLeafNode.Get(), leaf);
  EXPECT_EQ(Rec(t).lastLeafNode.Get(), leaf);
  EXPECT_EQ(Rec(t).leafRecords.Get(), 1u);
  EXPECT_TRUE(t.IsRootNodeHasLeafKind());
  // The next: an index root of height 2 over that leaf, with one record.
  Add(t, a, Data(40, 2));
  EXPECT_EQ(Rec(t).treeDepth.Get(), 2);
  const unsigned int root = Rec(t).rootNode.Get();
  EXPECT_NE(root, leaf);
  EXPECT_EQ(t.Node(root).Height(), 2);
  EXPECT_EQ(t.Node(root).NumRecords(), 1);
  EXPECT_EQ(TestCatalogTree::ChildOf(t.Node(root), 0), leaf);
  EXPECT_EQ(kestrom_test_btree::KeyBytes(t.Node(root), 0), a);  // corrected to the new first key
  Add(t, c, Data(40, 3));
  t.Flush();
  TreeFacts facts;
  ASSERT_TRUE(CheckTree(file, 512, facts));
  EXPECT_EQ(facts.leafKeys, (std::vector<std::vector<unsigned char>>{a, b, c}));
  // Fill until the leaf level has several nodes, then delete back.
  std::vector<std::vector<unsigned char>> keys{a, b, c};
  for (unsigned int i = 0; i < 40; ++i) {
    keys.push_back(Key(Name(i, i % 2 == 1, 3)));
    Add(t, keys.back(), Data(60, 4));
  }
  t.Flush();
  ASSERT_TRUE(CheckTree(file, 512, facts));
  EXPECT_GE(facts.depth, 2u);
  const unsigned int usedFull = facts.usedNodes;
  // Deleting every record of one leaf frees it and mends the chain.
  const unsigned int first = Rec(t).firstLeafNode.Get();
  const unsigned int second = t.Node(first).NextNodeIndex();
  ASSERT_NE(second, 0u);
  while (Rec(t).firstLeafNode.Get() == first) {
    EditorNodeBlock& n = t.Node(first);
    Remove(t, kestrom_test_btree::KeyBytes(n, 0));
  }
  EXPECT_EQ(Rec(t).firstLeafNode.Get(), second);
  EXPECT_EQ(t.Node(second).PrevNodeIndex(), 0u);
  EXPECT_FALSE(t.Map().bits.Get(first));
  t.Flush();
  ASSERT_TRUE(CheckTree(file, 512, facts));
  EXPECT_LT(facts.usedNodes, usedFull);
  // Delete down to the records of one leaf: the tree is a leaf root again.
  std::vector<std::vector<unsigned char>> left = facts.leafKeys;
  for (std::size_t i = 0; i + 2 < left.size(); ++i) Remove(t, left[i]);
  t.Flush();
  ASSERT_TRUE(CheckTree(file, 512, facts));
  EXPECT_EQ(facts.depth, 1u);
  EXPECT_TRUE(t.IsRootNodeHasLeafKind());
  EXPECT_EQ(Rec(t).firstLeafNode.Get(), Rec(t).rootNode.Get());
  EXPECT_EQ(facts.leafKeys.size(), 2u);
  // And empty: every field back to 0, the node freed.
  Remove(t, facts.leafKeys[0]);
  Remove(t, facts.leafKeys[1]);
  t.Flush();
  ASSERT_TRUE(CheckTree(file, 512, facts));
  EXPECT_EQ(Rec(t).rootNode.Get(), 0u);
  EXPECT_EQ(Rec(t).treeDepth.Get(), 0);
  EXPECT_EQ(facts.usedNodes, 1u);
  EXPECT_EQ(Rec(t).freeNodes.Get(), Rec(t).totalNodes.Get() - 1);
}

TEST(HfsBTreeEditor, AddAndDeleteAgreeWithAModel) try {
  // Random adds and deletes against a std::map of keys; the file is checked
  // after every flush. Small caches force evictions (and flushes) inside
  // edits; record sizes vary so index keys change length.
  struct Run {
    unsigned short nodeSize;
    unsigned char slots;
    unsigned int steps;
    unsigned int seed;
  };
  for (const Run run : {Run{512, 3, 1500, 1}, Run{1024, 8, 2500, 2}, Run{512, 1, 600, 3}}) {
    SCOPED_TRACE(run.seed);
    std::vector<unsigned char> file = EmptyTreeFile(run.nodeSize, 8);
    TestCatalogTree t(file, run.nodeSize, run.slots, 16);
    std::mt19937 rng(run.seed);
    std::map<CatalogFileKey, unsigned int> model;  // key → data length
    std::vector<std::vector<unsigned char>> present;
    for (unsigned int step = 0; step < run.steps; ++step) {
      const bool add = present.empty() || rng() % 3 != 0;
      if (add) {
        const unsigned int id = rng() % 100000;
        const auto key = Key(Name(id, rng() % 2 == 0, 1 + rng() % 8));
        const CatalogFileKey ck(key.data(), static_cast<unsigned int>(key.size()), t.compareType);
        if (model.count(ck)) continue;
        const unsigned int length = 2 * (1 + rng() % 60);
        Add(t, key, Data(length, static_cast<unsigned char>(step)));
        model[ck] = length;
        present.push_back(key);
      } else {
        const std::size_t at = rng() % present.size();
        Remove(t, present[at]);
        model.erase(CatalogFileKey(present[at].data(), static_cast<unsigned int>(present[at].size()), t.compareType));
        present.erase(present.begin() + static_cast<std::ptrdiff_t>(at));
      }
      if (step % 97 == 0 || step + 1 == run.steps) {
        t.Flush();
        TreeFacts facts;
        ASSERT_TRUE(CheckTree(file, run.nodeSize, facts)) << "step " << step;
        ASSERT_EQ(facts.leafKeys.size(), model.size());
        std::size_t i = 0;
        for (const auto& [k, length] : model) {
          ASSERT_EQ(std::vector<unsigned char>(k.raw, k.raw + k.Size()), facts.leafKeys[i]) << "step " << step;
          ++i;
        }
      }
    }
  }
} catch (const Common::Error& e) {
  FAIL() << TextOf(e);
}

TEST(HfsBTreeEditor, AFullMapGrowsByMapNodesAndTheIndexRootSplits) try {
  // 512-byte nodes: the header's map covers 256 * 8 = 2048 nodes. Records
  // of about 220 bytes fill a leaf with two, so 4,200 records outgrow it.
  std::vector<unsigned char> file = EmptyTreeFile(512, 64);
  TestCatalogTree t(file, 512, 8, 256);
  std::mt19937 rng(7);
  std::vector<unsigned int> ids(4200);
  for (unsigned int i = 0; i < ids.size(); ++i) ids[i] = i;
  std::shuffle(ids.begin(), ids.end(), rng);
  std::vector<std::vector<unsigned char>> keys;
  for (unsigned int id : ids) {
    keys.push_back(Key(Name(id, id % 3 == 0, 5)));
    Add(t, keys.back(), Data(200, 9));
  }
  t.Flush();
  TreeFacts facts;
  ASSERT_TRUE(CheckTree(file, 512, facts));
  EXPECT_GT(Rec(t).totalNodes.Get(), 2048u);
  EXPECT_GE(facts.mapNodes, 1u);
  EXPECT_GE(facts.depth, 3u);
  EXPECT_EQ(facts.leafKeys.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); i += 3) Remove(t, keys[i]);
  t.Flush();
  ASSERT_TRUE(CheckTree(file, 512, facts));
  EXPECT_EQ(facts.leafKeys.size(), keys.size() - (keys.size() + 2) / 3);
} catch (const Common::Error& e) {
  FAIL() << TextOf(e);
}

// The editor's map grows at its end: a new map node is the first node past
// the bits the map covers and links back to the map's last node (the
// driver's back links stay 0).
TEST(HfsBTreeEditor, MapNodesGrowAtTheMapsEndLinkedBackToTheLast) try {
  std::vector<unsigned char> file = EmptyTreeFile(512, 16);
  unsigned int leaf = 0;
  {
    TestCatalogTree t(file, 512, 8, 6000);
    // The first grows the tree to 6016 nodes, past the 2048 + 3936 bits
    // two map records hold; the leaf needs a second map node first.
    EXPECT_EQ(2048u, t.AddNode(kMapNode, 0, 0));
    leaf = t.AddNode(kLeafNode, 1, 0);
    t.Flush();
  }
  EXPECT_EQ(1u, leaf);
  struct Row {
    unsigned int node, fLink, bLink;
  };
  for (const Row& row : {Row{0, 2048, 0}, Row{2048, 5984, 0}, Row{5984, 0, 2048}}) {
    SCOPED_TRACE(row.node);
    const unsigned char* n = file.data() + 512 * row.node;
    EXPECT_EQ(row.fLink, Common::LoadBE32(n));
    EXPECT_EQ(row.bLink, Common::LoadBE32(n + 4));
    if (row.node != 0) {
      EXPECT_EQ(kMapNode, static_cast<signed char>(n[8]));
    }
  }
  TestCatalogTree reopened(file, 512);
  EXPECT_EQ(3u, reopened.Map().HolderCount());
  EXPECT_EQ(5984u, reopened.Map().Holder(2));
} catch (const Common::Error& e) {
  FAIL() << TextOf(e);
}

TEST(HfsBTreeEditor, EditorRefusals) {
  std::vector<unsigned char> file = EmptyTreeFile(512, 16);
  TestCatalogTree t(file, 512);
  const auto k = Key(u"x");
  const auto d = Data(10, 0);
  struct Row {
    const char* what;
    std::function<void()> f;
    const char* text;
  };
  const Row rows[] = {
      {"height 0", [&] { t.AddRecord(k.data(), 10, d.data(), 10, 0); }, "Internal error: Invalid btree level"},
      {"node past the tree", [&] { t.Node(16); }, "Internal error: Invalid node number"},
      {"header kind", [&] { t.AddNode(kHeaderNode, 1, 0); }, "Internal error: Invalid node kind"},
      {"insert after a free node", [&] { t.InsertNodeAfter(3, kLeafNode); }, "Internal error: Invalid node number"},
      {"delete from an empty tree", [&] { t.DeleteRecord(k.data(), 10, RecordPosition(1, 0)); }, "Internal error: Invalid record"},
      {"short record buffer",
       [&] {
         unsigned char b[8];
         EditorBTree::MakeRecordInBuffer(b, 8, k.data(), 7, d.data(), 5);
       },
       "Internal error: Buffer has no free space"},
  };
  for (const Row& r : rows) EXPECT_EQ(ErrorOf(r.f), r.text) << r.what;
  EXPECT_EQ(EditorBTree::CalculateBufferSize(7, 5), 14);
  EXPECT_EQ(EditorBTree::CalculateBufferSize(518, 248), 766);
  // A record too long for any node is refused before anything changes.
  Add(t, k, Data(10, 1));
  Add(t, Key(u"y"), Data(10, 1));
  const auto big = Data(600, 1);
  EXPECT_EQ(ErrorOf([&] { Add(t, Key(u"xa"), big); }), "Internal error: Invalid record");
}

// A leaf freed with no neighbours is the tree's only leaf, as the header must
// say; one the header does not name is damage, and the header keeps the
// leaves it names rather than being emptied over them.
TEST(HfsBTreeEditor, AFreedLoneLeafTheHeaderDoesNotNameIsDamage) {
  std::vector<unsigned char> file = EmptyTreeFile(512, 16);
  TestCatalogTree t(file, 512);
  // Two records fill a leaf: the third goes to a second leaf after it.
  Add(t, Key(u"a"), Data(200, 1));
  Add(t, Key(u"b"), Data(200, 2));
  Add(t, Key(u"c"), Data(200, 3));
  const unsigned int first = t.HeaderRecord().firstLeafNode.Get();
  const unsigned int second = t.HeaderRecord().lastLeafNode.Get();
  ASSERT_NE(first, second);
  ASSERT_EQ(t.Node(first).NextNodeIndex(), second);
  // The chain and the header lose the second leaf.
  t.Node(first).NodeDescriptor()->fLink.Set(0);
  t.Node(second).NodeDescriptor()->bLink.Set(0);
  t.HeaderRecord().lastLeafNode.Set(first);
  const auto c = Key(u"c");
  const RecordPosition p(second, 0);
  const std::string text = ErrorOf([&] { t.DeleteRecord(c.data(), static_cast<unsigned short>(c.size()), p); });
  EXPECT_NE(text.find("BTree header is corrupted"), std::string::npos) << text;
  EXPECT_EQ(t.HeaderRecord().firstLeafNode.Get(), first);
  EXPECT_EQ(t.HeaderRecord().lastLeafNode.Get(), first);
}

// The index record a freed leaf leaves behind must lead to that leaf: one
// that leads elsewhere is damage, and taking it out would cut a live leaf
// off the tree.
TEST(HfsBTreeEditor, AnIndexRecordThatDoesNotLeadToTheFreedLeafIsDamage) {
  std::vector<unsigned char> file = EmptyTreeFile(512, 16);
  TestCatalogTree t(file, 512);
  for (const char16_t* name : {u"a", u"b", u"c", u"d", u"e"}) Add(t, Key(name), Data(200, 1));
  const unsigned int root = t.HeaderRecord().rootNode.Get();
  const unsigned int last = t.HeaderRecord().lastLeafNode.Get();
  EditorNodeBlock& r = t.Node(root);
  ASSERT_EQ(r.NumRecords(), 3);
  ASSERT_EQ(t.Node(last).NumRecords(), 1);
  const unsigned int middle = t.Node(last).PrevNodeIndex();
  unsigned char* child = r.NodeRecord(2) + r.NodeRecordLength(2) - 4;
  ASSERT_EQ(Common::LoadBE32(child), last);
  Common::StoreBE32(child, middle);
  const auto e = Key(u"e");
  const std::string text =
      ErrorOf([&] { t.DeleteRecord(e.data(), static_cast<unsigned short>(e.size()), RecordPosition(last, 0)); });
  EXPECT_NE(text.find("BTree node content is corrupted"), std::string::npos) << text;
  EXPECT_EQ(t.Node(root).NumRecords(), 3);
}

}  // namespace
