#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "resizer/hfsplus/btree_editor.h"
#include "resizer/hfsplus/btree_node.h"
#include "resizer/hfsplus/btree_nodes_cache.h"
#include "resizer/hfsplus/btree_records.h"
#include "resizer/hfsplus/fs_hfsplus.h"
#include "tests/resizer/hfsplus/btree_test_owner.h"

namespace btree_node_test {

using namespace resizer::hfsplus;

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

std::vector<unsigned char> Rec(unsigned short length, unsigned char fill) {
  return std::vector<unsigned char>(length, fill);
}

// The fill byte of each record of a node, in order.
std::vector<int> Fills(EditorNodeBlock& b) {
  std::vector<int> out;
  for (unsigned short i = 0; i < b.NumRecords(); ++i) out.push_back(b.NodeRecord(i)[0]);
  return out;
}

TEST(HfsRecordBuffers, SlotsGrowAndAreReusedInAddOrder) {
  RecordBufferArray a(8, 76, EditorQueueErrors());
  for (unsigned char i = 0; i < 8; ++i) a.Add(Rec(10, i).data(), 10);
  EXPECT_EQ(a.BufferCount(), 1);
  a.Add(Rec(20, 8).data(), 20);  // the ninth: a second memory buffer, global slot 8
  EXPECT_EQ(a.BufferCount(), 2);
  EXPECT_EQ(a.CalculatePosition(8), (ArrayAndItemIndexPair<unsigned short, unsigned short>{1, 0}));
  EXPECT_EQ(a[8].pointer[0], 8);
  EXPECT_EQ(a[8].length, 20);
  a.Delete(0);
  EXPECT_EQ(a[0].pointer[0], 1);  // B is now first
  a.Add(Rec(5, 42).data(), 5);    // reuses A's slot, comes last
  EXPECT_EQ(a.Count(), 9u);
  EXPECT_EQ(a[8].pointer[0], 42);
  EXPECT_EQ(a.BufferCount(), 2);
  a.Add(20);  // no data: all zero, the whole slot too
  for (int i = 0; i < 76; ++i) EXPECT_EQ(a[9].pointer[i], 0);
  EXPECT_EQ(ErrorOf([&] { a.Add(77); }), "Internal error: Buffer has no free space");
  EXPECT_EQ(ErrorOf([&] { a.Delete(10); }), "Internal error: Index of the array item is out of order");
  RecordBufferTree tree(2, 8, 76, EditorQueueErrors());
  tree.AddLevel();
  EXPECT_EQ(tree.LevelCount(), 3);
  EXPECT_EQ(ErrorOf([&] { tree[3]; }), "Internal error: Index of the array item is out of order");
}

TEST(HfsRecordBuffers, MapBitsAreReversedOnTheWayInAndOut) {
  BTreeMap map;
  const unsigned char record[2] = {0xC0, 0x01};
  map.Increase(record, 2, 0);
  EXPECT_EQ(map.bits.Bits()[0], 0x03);
  EXPECT_TRUE(map.bits.Get(0) && map.bits.Get(1) && map.bits.Get(15));
  map.Increase(nullptr, 1, 9);
  EXPECT_EQ(map.bits.Count(), 24u);
  EXPECT_EQ(map.HolderCount(), 2u);
  EXPECT_EQ(map.Holder(1), 9u);
  unsigned char out[3] = {};
  map.Store(0, 3, out);
  EXPECT_EQ(out[0], 0xC0);
  EXPECT_EQ(out[1], 0x01);
  EXPECT_EQ(out[2], 0x00);
}

// Node numbers are 32-bit: map records adding up to more bits name nodes no
// tree has, and are damage of the map, found before anything is allocated;
// the map keeps what it held.
TEST(HfsRecordBuffers, AMapPastThirtyTwoBitNodesIsDamageOfTheMap) {
  BTreeMap map;
  const unsigned char record[2] = {0xC0, 0x01};
  map.Increase(record, 2, 0);
  unsigned int code = 0;
  std::string text;
  try {
    map.Increase(nullptr, 0x1FFFFFFFu, 5);
  } catch (const Common::Error& e) {
    code = e.GetCode();
    text = TextOf(e);
  }
  EXPECT_EQ(code, resizer::CorruptNode::kCode);
  EXPECT_NE(text.find("B-tree node map"), std::string::npos) << text;
  EXPECT_NE(text.find("4294967304 bits"), std::string::npos) << text;
  EXPECT_EQ(map.bits.Count(), 16u);
  EXPECT_EQ(map.HolderCount(), 1u);
  EXPECT_EQ(map.bits.Bits()[0], 0x03);
}

struct Node4k {
  std::vector<unsigned char> image = std::vector<unsigned char>(4096, 0xEE);
  EditorNodeBlock b{4096};
  Node4k() {
    b.SetBuffer(image.data());
    b.InitializeAs(kLeafNode, 0, 0, 1);
  }
};

TEST(HfsNodeBlock, EmptyNodeRoomAndDeletion) {
  Node4k n;
  EXPECT_EQ(n.b.FreeSpaceSize(), 4080);
  EXPECT_EQ(n.b.FreeSpaceBegin(), n.image.data() + 14);
  EXPECT_EQ(n.b.CalculateOverflowBegin(100), 0xFFFF);
  EXPECT_TRUE(n.b.IsWeMayInsertRecordOfSizeInPosition(0, 4078));
  EXPECT_FALSE(n.b.IsWeMayInsertRecordOfSizeInPosition(0, 4080));  // as long as the free space
  // A record takes one more offset entry: one byte over the exact fill is
  // refused as well.
  EXPECT_FALSE(n.b.IsWeMayInsertRecordOfSizeInPosition(0, 4079));
  RecordBufferArray pending(8, 200, EditorQueueErrors());
  pending.Add(Rec(100, 7).data(), 100);
  n.b.AddRecord(pending);
  EXPECT_EQ(n.b.NumRecords(), 1);
  n.b.DeleteRecord(0);
  EXPECT_EQ(n.b.NumRecords(), 0);
  EXPECT_EQ(Common::LoadBE16(n.image.data() + 4094), 14);  // record 0's entry kept
  EXPECT_EQ(Common::LoadBE16(n.image.data() + 4092), 0);   // old free-space entry
  for (int i = 14; i < 114; ++i) ASSERT_EQ(n.image[i], 0);
  EXPECT_TRUE(n.b.IsModified());
  EXPECT_EQ(ErrorOf([&] { n.b.DeleteRecord(0); }), "Internal error: Invalid record offset");
  EXPECT_EQ(ErrorOf([&] { n.b.InitializeAs(3, 0, 0, 1); }), "Internal error: Invalid node kind");
  EXPECT_EQ(ErrorOf([&] { n.b.SetBuffer(nullptr); }), "Internal error: Pointer has NULL value");
}

TEST(HfsNodeBlock, InsertionPushesRecordsOutInKeyOrder) {
  // Rows: records in the node, records pending, insertion point → the node
  // and what is left pending, by fill byte.
  struct Row {
    const char* what;
    std::vector<unsigned short> node;
    std::vector<unsigned short> pending;
    unsigned short position;
    std::vector<int> wantNode;
    std::vector<int> wantPending;
  };
  const Row rows[] = {
      {"room for both", {100, 100}, {50, 50}, 1, {1, 10, 11, 2}, {}},
      {"the tail leaves for the buffer", {1000, 1000, 1000, 1000}, {900}, 2, {1, 2, 10, 3}, {4}},
      {"records pushed out later go before those pushed out earlier", {1000, 1000, 1000, 1000}, {900, 900}, 1,
       {1, 10, 11, 2}, {3, 4}},
      {"three pushed out in turn", {1000, 1000, 1000, 1000}, {900, 900, 900}, 1, {1, 10, 11, 12}, {2, 3, 4}},
      {"overflow before the point: nothing moves", {1000, 1000, 1000, 1000}, {3000}, 3, {1, 2, 3, 4}, {10}},
      // The two records that leave free their offset entries too.
      {"two records out make exactly room", {1000, 1000, 1000, 1000}, {2074}, 2, {1, 2, 10}, {3, 4}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Node4k n;
    RecordBufferArray in(8, 4000, EditorQueueErrors());
    for (std::size_t i = 0; i < r.node.size(); ++i) in.Add(Rec(r.node[i], static_cast<unsigned char>(1 + i)).data(), r.node[i]);
    n.b.AddRecord(in);
    ASSERT_EQ(n.b.NumRecords(), r.node.size());
    for (std::size_t i = 0; i < r.pending.size(); ++i)
      in.Add(Rec(r.pending[i], static_cast<unsigned char>(10 + i)).data(), r.pending[i]);
    n.b.InsertRecord(r.position, in);
    EXPECT_EQ(Fills(n.b), r.wantNode);
    std::vector<int> left;
    for (unsigned short i = 0; i < in.Count(); ++i) left.push_back(in[i].pointer[0]);
    EXPECT_EQ(left, r.wantPending);
    // Offsets still ascend and leave room for the table.
    n.b.CheckLoaded();
  }
  Node4k n;
  RecordBufferArray in(8, 2048, EditorQueueErrors());
  in.Add(Rec(10, 1).data(), 10);
  n.b.AddRecord(in);
  in.Add(Rec(10, 2).data(), 10);
  EXPECT_EQ(ErrorOf([&] { n.b.InsertRecord(1, in); }), "Internal error: Invalid record offset");
  // AddRecord stops at the first record that does not fit.
  in.Add(Rec(2048, 3).data(), 2048);
  in.Add(Rec(2040, 4).data(), 2040);
  in.Add(Rec(10, 5).data(), 10);
  n.b.AddRecord(in);
  EXPECT_EQ(Fills(n.b), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(in.Count(), 2u);
}

TEST(HfsNodeBlock, KeysAreOrderedAndBoundedByTheirClass) {
  ::hfsplus::tHFSUniStr255 empty{};
  CatalogFileKey k2(2, empty, ::hfsplus::kCompareCaseFolding);
  EXPECT_EQ(k2.KeyLength(), 6);
  ExtentsOverflowFileKey e(0, 5, 100);
  EXPECT_EQ(e.KeyLength(), 10);
  EXPECT_TRUE(ExtentsOverflowFileKey(0, 5, 99) < e);
  EXPECT_TRUE(ExtentsOverflowFileKey(0xFF, 4, 200) < e);
  auto name = [](const std::u16string& s) {
    ::hfsplus::tHFSUniStr255 n{};
    n.length.Set(static_cast<unsigned short>(s.size()));
    for (std::size_t i = 0; i < s.size(); ++i) n.unicode[i].Set(s[i]);
    return n;
  };
  const CatalogFileKey a(16, name(u"Readme"), ::hfsplus::kCompareCaseFolding);
  const CatalogFileKey b(16, name(u"README"), ::hfsplus::kCompareCaseFolding);
  EXPECT_TRUE(a == b);
  const CatalogFileKey c(16, name(u"Readme"), ::hfsplus::kCompareBinary);
  const CatalogFileKey d(16, name(u"README"), ::hfsplus::kCompareBinary);
  EXPECT_TRUE(d < c);
  EXPECT_TRUE(c != d);
  // A stored key longer than its class is refused, never cut.
  std::vector<unsigned char> raw(600, 0);
  Common::StoreBE16(raw.data(), 517);
  EXPECT_EQ(ErrorOf([&] { CatalogFileKey(raw.data(), 600, 0xCF); }), "Internal error: Invalid record key");
  Common::StoreBE16(raw.data(), 12);
  EXPECT_EQ(ErrorOf([&] { ExtentsOverflowFileKey(raw.data(), 600); }), "Internal error: Invalid record key");
  Common::StoreBE16(raw.data(), 267);
  EXPECT_EQ(ErrorOf([&] { AttributeFileKey(raw.data(), 600); }), "Internal error: Invalid record key");
  Common::StoreBE16(raw.data(), 20);
  Common::StoreBE16(raw.data() + 6, 200);  // a name longer than the key
  EXPECT_EQ(ErrorOf([&] { CatalogFileKey(raw.data(), 600, 0xCF); }), "Internal error: Invalid record key");
  // Attribute keys order by file, name, then start block.
  auto attr = [](unsigned int file, char16_t unit, unsigned int start) {
    std::vector<unsigned char> k(16, 0);
    Common::StoreBE16(k.data(), 14);
    Common::StoreBE32(k.data() + 4, file);
    Common::StoreBE32(k.data() + 8, start);
    Common::StoreBE16(k.data() + 12, 1);
    Common::StoreBE16(k.data() + 14, unit);
    return AttributeFileKey(k.data(), 16);
  };
  EXPECT_TRUE(attr(1, u'b', 0) < attr(2, u'a', 0));
  EXPECT_TRUE(attr(1, u'a', 9) < attr(1, u'b', 0));
  EXPECT_TRUE(attr(1, u'a', 0) < attr(1, u'a', 1));
  EXPECT_TRUE(attr(1, u'a', 1) == attr(1, u'a', 1));
}

TEST(HfsNodeBlock, TheTreeViewsSeeTheSameRecord) {
  // One record of a 7-byte key (8 with its pad byte) and 5 data bytes.
  Node4k n;
  RecordBufferArray in(8, 64, EditorQueueErrors());
  unsigned char record[14] = {};
  const unsigned char key[7] = {0, 5, 0, 0, 0, 16, 9};
  const unsigned char data[5] = {1, 2, 3, 4, 5};
  EditorBTree::MakeRecordInBuffer(record, 14, key, 7, data, 5);
  in.Add(record, 14);
  n.b.AddRecord(in);
  CatalogFileLeafNode& leaf = n.b;
  CatalogFileNode& catalog = n.b;
  ExtentsOverflowFileNode& extents = n.b;
  AttributesFileLeafNode& attributes = n.b;
  HeaderNodeBlock& header = n.b;
  EXPECT_EQ(leaf.Data(0) - leaf.NodeRecord(0), 8);
  EXPECT_EQ(leaf.DataLength(0), 6);
  EXPECT_EQ(leaf.Data(0)[0], 1);
  EXPECT_EQ(catalog.FirstKeyLength(), 7);
  EXPECT_EQ(attributes.FirstKeyLength(), 7);
  EXPECT_EQ(static_cast<CatalogFileIndexNode&>(catalog).Data(0), leaf.Data(0));
  EXPECT_EQ(extents.FirstKeyLength(), 12);  // without looking at the node
  EXPECT_EQ(static_cast<ExtentsOverflowFileLeafNode&>(extents).DataLength(0), 2);
  EXPECT_EQ(header.NodeRecordLength(0), 14);
  EXPECT_FALSE(leaf.IsFull());
  const unsigned short room = n.b.FreeSpaceSize();
  in.Add(static_cast<unsigned short>(64));
  while (n.b.FreeSpaceSize() >= 1038) {
    in.Add(static_cast<unsigned short>(64));
    n.b.AddRecord(in);
  }
  EXPECT_LT(n.b.FreeSpaceSize(), room);
  EXPECT_TRUE(leaf.IsFull());
  EXPECT_FALSE(static_cast<ExtentsOverflowFileLeafNode&>(extents).IsFull());
}

// The processor's reader keeps one node per level: a descent takes its
// level's buffer and never a parent's, and a node still pinned keeps its
// buffer.
TEST(HfsNodesCache, TheReadersLevelsKeepEveryParentAndAPinnedNode) {
  using Reader = NodesCacheBody<resizer::ReaderCacheSide, LevelSlotOrder>;
  Reader c(3, 4096);
  c.Init(20);
  for (unsigned int i = 1; i < 20; ++i) c.NodeBlockPtrByIndex(i) = std::make_unique<resizer::NodeBuffer>(i);
  auto bytes = [&](unsigned int n) { return c.NodeBlockPtrByIndex(n)->buffer; };
  c.Visit(5u, static_cast<unsigned char>(3));
  c.Visit(6u, static_cast<unsigned char>(2));
  c.Visit(7u, static_cast<unsigned char>(1));
  for (unsigned int n : {5u, 6u, 7u}) {
    ASSERT_NE(bytes(n), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes(n)) % 4096, 0u) << n;
  }
  unsigned char* const root = bytes(5);
  unsigned char* const index = bytes(6);
  c.Visit(8u, static_cast<unsigned char>(1));
  EXPECT_EQ(bytes(7), nullptr);
  EXPECT_EQ(bytes(5), root);
  EXPECT_EQ(bytes(6), index);
  // A node held at another level is found there, whatever level asks.
  c.Visit(5u, static_cast<unsigned char>(1));
  EXPECT_EQ(bytes(5), root);
  EXPECT_EQ(bytes(8), c.NodeBlockPtrByIndex(8)->buffer);
  {
    resizer::NodeBufferReference pin(*c.NodeBlockPtrByIndex(8));
    EXPECT_EQ(ErrorOf([&] { c.Visit(9u, static_cast<unsigned char>(1)); }), "Internal error: Invalid node number");
    EXPECT_NE(bytes(8), nullptr);
    EXPECT_TRUE(c.IsNodeNotInCache(9));
  }
  c.Visit(9u, static_cast<unsigned char>(1));
  EXPECT_EQ(bytes(8), nullptr);
  EXPECT_NE(bytes(9), nullptr);
  EXPECT_EQ(c.CachedNodesSize(), 3);
}

TEST(HfsNodesCache, FillThenReplaceAndNeverEvictAModifiedNode) {
  auto make = [](unsigned char slots) {
    auto c = std::make_unique<NodesCache>(slots, 512);
    c->Init(20);
    for (unsigned int i = 1; i < 20; ++i) c->NodeBlockPtrByIndex(i).Set(new EditorNodeBlock(512));
    return c;
  };
  {
    auto c = make(8);
    (*c)[5];
    (*c)[6];
    // While slots are free a hit moves its node away from slot 0 too: the
    // newest node stays where it is, an older one passes it.
    (*c)[6];
    EXPECT_EQ(c->SlotNode(0), 5u);
    EXPECT_EQ(c->SlotNode(1), 6u);
    (*c)[5];
    EXPECT_EQ(c->SlotNode(0), 6u);
    EXPECT_EQ(c->SlotNode(1), 5u);
    EXPECT_EQ(c->CachedNodesSize(), 2);
    for (unsigned int n = 7; n < 13; ++n) (*c)[n];
    EXPECT_TRUE(c->IsFull());
    EXPECT_EQ(c->CachedNodesSize(), 8);
    const unsigned int third = c->SlotNode(3), fourth = c->SlotNode(4);
    (*c)[third];  // a hit moves one place back
    EXPECT_EQ(c->SlotNode(4), third);
    EXPECT_EQ(c->SlotNode(3), fourth);
    const unsigned int victim = c->SlotNode(0);
    (*c)[15];
    EXPECT_EQ(c->SlotNode(0), 15u);
    EXPECT_TRUE(c->IsNodeNotInCache(victim));
    EXPECT_FALSE(c->NodeBlockPtrByIndex(victim).Get()->HasBuffer());
    // A modified node in slot 0 is refused and the slots stay as they were.
    c->NodeBlockPtrByIndex(15).Get()->SetAsModified(true);
    EXPECT_EQ(ErrorOf([&] { (*c)[16]; }), "Internal error: Node in cache is modified yet");
    EXPECT_EQ(c->SlotNode(0), 15u);
    EXPECT_TRUE(c->IsNodeNotInCache(16));
    EXPECT_EQ(ErrorOf([&] { (*c)[20]; }), "Internal error: Index of the node in cache is out of order");
    EXPECT_EQ(ErrorOf([&] { c->Increase(19); }), "Internal error: Nodes cache must increase only");
    c->Increase(20);
    EXPECT_FALSE(c->NodeBlockPtrByIndex(15).IsNull());
  }
  {
    auto c = make(1);
    (*c)[3];
    EXPECT_TRUE(c->IsFull());
    (*c)[4];
    EXPECT_TRUE(c->IsNodeNotInCache(3));
  }
  EXPECT_EQ(ErrorOf([] { NodesCache c(0, 512); }), "Internal error: Cannot create nodes cache");
}

// An image that goes wrong after it was loaded, or one of a size no node
// has, is damage of the node it was loaded as: its kind, number and byte.
TEST(HfsNodeBlock, DamageInALoadedImageNamesTheNodeAndItsByte) {
  constexpr unsigned short kSize = 512;
  constexpr unsigned long long kAt = 0x6000;
  // A leaf of one 20-byte record, loaded as catalog node 12.
  auto leaf = [&](EditorNodeBlock& node, std::vector<unsigned char>& image) {
    node.SetBuffer(image.data());
    unsigned char* p = node.RawData();
    p[8] = static_cast<unsigned char>(kLeafNode);
    p[9] = 1;
    Common::StoreBE16(p + 10, 1);
    Common::StoreBE16(p + kSize - 2, 14);
    Common::StoreBE16(p + kSize - 4, 34);
    node.CheckLoaded("catalog node", 12, kAt);
  };
  struct Row {
    const char* what;
    std::function<void(EditorNodeBlock&, unsigned char*)> use;
    const char* words;
    unsigned long long at;
  };
  const Row rows[] = {
      {"a record offset inside the descriptor",
       [&](EditorNodeBlock& n, unsigned char* p) {
         Common::StoreBE16(p + kSize - 2, 4);
         (void)n.NodeRecord(0);
       },
       "Node corrupted: catalog node 12: BTree node content is corrupted: a record offset", kAt},
      {"a record that ends past the node",
       [&](EditorNodeBlock& n, unsigned char* p) {
         Common::StoreBE16(p + kSize - 4, kSize + 2);
         (void)n.NodeRecordLength(0);
       },
       "Node corrupted: catalog node 12: BTree node content is corrupted: a record offset", kAt},
      {"free space that begins past the node",
       [&](EditorNodeBlock& n, unsigned char* p) {
         Common::StoreBE16(p + kSize - 4, kSize + 2);
         (void)n.FreeSpaceBegin();
       },
       "Node corrupted: catalog node 12: BTree node content is corrupted: a record offset", kAt},
      {"free space that runs into the offset table",
       [&](EditorNodeBlock& n, unsigned char* p) {
         Common::StoreBE16(p + kSize - 4, kSize - 3);
         (void)n.FreeSpaceSize();
       },
       "Node corrupted: catalog node 12: BTree node content is corrupted: its free space", kAt},
      {"a node the editor lays out afresh is no longer the node loaded before",
       [&](EditorNodeBlock& n, unsigned char* p) {
         n.MarkLoaded();
         Common::StoreBE16(p + kSize - 2, 4);
         (void)n.NodeRecord(0);
       },
       "Node corrupted: B-tree node: BTree node content is corrupted: a record offset", resizer::kDamageNoOffset},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<unsigned char> image(kSize);
    EditorNodeBlock node(kSize);
    leaf(node, image);
    try {
      r.use(node, image.data());
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), resizer::CorruptNode::kCode);
      EXPECT_EQ(TextOf(e), r.words);
      EXPECT_EQ(e.GetNumber("offset"), r.at);
    }
    node.ReleaseBuffer();
  }
  // A node size below the smallest a tree has, read as extents node 3.
  std::vector<unsigned char> small(256);
  EditorNodeBlock node(256);
  node.SetBuffer(small.data());
  try {
    node.CheckLoaded("extents overflow node", 3, 0x3000);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), resizer::CorruptNode::kCode);
    EXPECT_EQ(TextOf(e), "Node corrupted: extents overflow node 3: BTree node content is corrupted: a node of 256 bytes");
    EXPECT_EQ(e.GetNumber("offset"), 0x3000u);
  }
  node.ReleaseBuffer();
}

// A tree file whose header and nodes are damaged in one way each.
TEST(HfsBTreeEditor, DamageOnLoadGivesItsText) {
  using kestrom_test_btree::EmptyTreeFile;
  using kestrom_test_btree::TestCatalogTree;
  constexpr unsigned short kSize = 512;
  auto mapNode = [&](std::vector<unsigned char>& f, unsigned int n, unsigned int next, signed char kind) {
    unsigned char* p = f.data() + static_cast<std::size_t>(n) * kSize;
    Common::StoreBE32(p, next);
    p[8] = static_cast<unsigned char>(kind);
    Common::StoreBE16(p + 10, 1);
    Common::StoreBE16(p + kSize - 2, 14);
    Common::StoreBE16(p + kSize - 4, kSize - 6);
  };
  struct Row {
    const char* what;
    std::function<void(std::vector<unsigned char>&)> damage;
    const char* text;
  };
  const Row rows[] = {
      {"a map chain that loops",
       [&](std::vector<unsigned char>& f) {
         Common::StoreBE32(f.data(), 1);
         mapNode(f, 1, 2, kMapNode);
         mapNode(f, 2, 1, kMapNode);
       },
       "Node corrupted: B-tree node 1: BTree map is corrupted"},
      {"a map chain that names a leaf",
       [&](std::vector<unsigned char>& f) {
         Common::StoreBE32(f.data(), 1);
         mapNode(f, 1, 0, kLeafNode);
       },
       "Node corrupted: B-tree node 1: BTree node descriptor is corrupted"},
      {"a map chain past the tree",
       [&](std::vector<unsigned char>& f) { Common::StoreBE32(f.data(), 9000); },
       "Node corrupted: B-tree node 0: BTree map is corrupted"},
      // The next new node would be taken over the map node.
      {"a map node the map calls free",
       [&](std::vector<unsigned char>& f) {
         Common::StoreBE32(f.data(), 1);
         mapNode(f, 1, 0, kMapNode);
       },
       "Node corrupted: B-tree node 1: BTree map is corrupted"},
      {"header offsets that descend",
       [&](std::vector<unsigned char>& f) { Common::StoreBE16(f.data() + kSize - 4, 10); },
       "Node corrupted: B-tree node 0: BTree node content is corrupted: the record offsets"},
      {"a header record of no bytes (two equal offsets)",
       [&](std::vector<unsigned char>& f) { Common::StoreBE16(f.data() + kSize - 4, 14); },
       "Node corrupted: B-tree node 0: BTree node content is corrupted: the record offsets"},
      {"header offsets past the offset table",
       [&](std::vector<unsigned char>& f) { Common::StoreBE16(f.data() + kSize - 8, kSize - 4); },
       "Node corrupted: B-tree node 0: BTree node content is corrupted: the record offsets"},
      {"a record count whose table overruns the node",
       [&](std::vector<unsigned char>& f) { Common::StoreBE16(f.data() + 10, 400); },
       "Node corrupted: B-tree node 0: BTree node content is corrupted: the record offsets"},
  };
  for (const Row& r : rows) {
    std::vector<unsigned char> f = EmptyTreeFile(kSize, 4096);
    // 4096 nodes need one map node beyond the header's 2048.
    r.damage(f);
    EXPECT_EQ(ErrorOf([&] { TestCatalogTree t(f, kSize); }), r.text) << r.what;
  }
  {
    // 7000 nodes need two map nodes; the one there is past the bits the
    // header's record and its own hold, so the map cannot call it in use.
    std::vector<unsigned char> f = EmptyTreeFile(kSize, 7000);
    Common::StoreBE32(f.data(), 6500);
    mapNode(f, 6500, 0, kMapNode);
    EXPECT_EQ(ErrorOf([&] { TestCatalogTree t(f, kSize); }), "Node corrupted: B-tree node 6500: BTree map is corrupted");
  }
  // A leaf whose offsets descend, met while editing, and a key longer than
  // its class inside a loaded leaf.
  std::vector<unsigned char> f = EmptyTreeFile(kSize, 16);
  {
    TestCatalogTree t(f, kSize);
    std::vector<unsigned char> key(10, 0);
    Common::StoreBE16(key.data(), 8);
    Common::StoreBE32(key.data() + 2, 16);
    Common::StoreBE16(key.data() + 6, 1);
    Common::StoreBE16(key.data() + 8, u'a');
    std::vector<unsigned char> data(20, 1);
    t.AddRecord(key.data(), 10, data.data(), 20, 1);
    t.Flush();
  }
  const unsigned int leaf = Common::LoadBE32(f.data() + 14 + 2);
  std::vector<unsigned char> descending = f;
  unsigned char* p = descending.data() + static_cast<std::size_t>(leaf) * kSize;
  Common::StoreBE16(p + kSize - 4, 12);
  {
    TestCatalogTree t(descending, kSize);
    EXPECT_EQ(ErrorOf([&] { t.Node(leaf); }),
              "Node corrupted: B-tree node " + std::to_string(leaf) + ": BTree node content is corrupted: the record offsets");
  }
  std::vector<unsigned char> longKey = f;
  p = longKey.data() + static_cast<std::size_t>(leaf) * kSize;
  Common::StoreBE16(p + 14, 600);
  {
    TestCatalogTree t(longKey, kSize);
    std::vector<unsigned char> key(10, 0);
    Common::StoreBE16(key.data(), 8);
    Common::StoreBE32(key.data() + 2, 16);
    Common::StoreBE16(key.data() + 6, 1);
    Common::StoreBE16(key.data() + 8, u'b');
    std::vector<unsigned char> data(20, 1);
    EXPECT_EQ(ErrorOf([&] { t.AddRecord(key.data(), 10, data.data(), 20, 1); }), "Internal error: Invalid record key");
  }
}

}  // namespace
