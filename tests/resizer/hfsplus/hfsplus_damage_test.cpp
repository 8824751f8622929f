#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "resizer/errors.h"
#include "tests/resizer/hfsplus/hfsplus_fixture.h"

namespace hfsplus_damage_test {

using namespace HfsTest;

constexpr unsigned int kInvalid = resizer::InvalidFileSystem::kCode;

class HfsDamage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new Testing::TempDir;
    const std::string src = MakeSource(*s_dir);
    s_path = Normalise(*s_dir, MakeIso(*s_dir, src, 2048, "d"), "d.img");
    s_catalog = ForkStart(s_path, 272);
    s_nodeSize = Common::LoadBE16(Testing::ReadFile(s_path, s_catalog + 14 + 18, 2).data());
    const unsigned int root = Common::LoadBE32(Testing::ReadFile(s_path, s_catalog + 14 + 2, 4).data());
    s_root = s_catalog + static_cast<unsigned long long>(root) * s_nodeSize;
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }

  static Testing::TempDir* s_dir;
  static std::string s_path;
  static unsigned long long s_catalog;
  static unsigned long long s_root;
  static unsigned int s_nodeSize;
};
Testing::TempDir* HfsDamage::s_dir = nullptr;
std::string HfsDamage::s_path;
unsigned long long HfsDamage::s_catalog = 0;
unsigned long long HfsDamage::s_root = 0;
unsigned int HfsDamage::s_nodeSize = 0;

constexpr unsigned int kNode = resizer::CorruptNode::kCode;
constexpr unsigned long long kNoOffset = resizer::kDamageNoOffset;

struct HfsDamageCase {
  const char* what;
  std::function<void(Patcher&)> patch;
  unsigned int code;
  const char* text;            // the whole text, where the case gives one
  unsigned long long at = 0;   // the byte the damage names, where nonzero
};

// The code and the text of the fast read and its bitmap.
std::pair<unsigned int, std::string> Outcome(const std::string& path, unsigned long long* offset = nullptr) {
  auto disk = Testing::FileDisk::Open(path);
  try {
    auto p = Open(disk.get());
    p->ReadControlStructures(1, nullptr);
    resizer::Bitmap used;
    p->GetBitmap(used);
  } catch (const Common::Error& e) {
    if (offset != nullptr) *offset = e.GetNumber("offset");
    const Common::WString text = e.GetText();
    return {e.GetCode(), std::string(text.begin(), text.end())};
  }
  return {0, ""};
}

TEST_F(HfsDamage, HeaderAndTreeFields) {
  const unsigned long long h = 1024;
  const unsigned long long cat = s_catalog;
  const unsigned long long rec = cat + 14;
  const unsigned int blocks = HeaderWord(s_path, 44);
  const std::string rootName = "Node corrupted: catalog node " + std::to_string((s_root - cat) / s_nodeSize) + ": ";
  const std::string root = rootName + "Invalid btree level";
  const std::string rootOffsets = rootName + "Invalid record offset";
  const HfsDamageCase cases[] = {
      {"signature", [&](Patcher& p) { p.Byte(h + 1, 'X'); }, kInvalid, nullptr},
      {"version 5 on HFS+", [&](Patcher& p) { p.BE16(h + 2, 5); }, kInvalid, nullptr},
      {"block size 256", [&](Patcher& p) { p.BE32(h + 40, 256); }, kInvalid, nullptr},
      {"block size not a power of two", [&](Patcher& p) { p.BE32(h + 40, 3072); }, kInvalid, nullptr},
      {"one block more than the partition", [&](Patcher& p) { p.BE32(h + 44, blocks + 1); }, kInvalid, nullptr},
      {"allocation file at block 0", [&](Patcher& p) { p.BE32(h + 112 + 16, 0); }, kInvalid, nullptr},
      {"catalog extent beyond the volume", [&](Patcher& p) { p.BE32(h + 272 + 20, blocks); }, kInvalid, nullptr},
      {"extents file with eight extents short of its blocks",
       [&](Patcher& p) {
         const unsigned int start = p.ReadBE32(h + 192 + 16);
         for (unsigned int i = 0; i < 8; ++i) {
           p.BE32(h + 192 + 16 + 8 * i, start);
           p.BE32(h + 192 + 20 + 8 * i, 1);
         }
         p.BE32(h + 192 + 12, 9);
       },
       kInvalid, nullptr},
      // Block 3 holds no journal info block: its flags are not those of a
      // journal in the file system.
      {"journaled, with a block that is no journal info block",
       [&](Patcher& p) {
         p.BE32(h + 4, 0x2100);
         p.BE32(h + 12, 3);
       },
       resizer::InvalidBlockList::kCode, nullptr, 3ull * HeaderWord(s_path, 40)},
      // Block 0 is the processor's "no journal": a journaled header that
      // names it once went on to a resize that failed as an internal error.
      {"journaled, with the journal info block at block 0",
       [&](Patcher& p) {
         p.BE32(h + 4, 0x2100);
         p.BE32(h + 12, 0);
       },
       resizer::InvalidBlockList::kCode,
       "Invalid block list: journal info block 0: Journal info block is corrupted: the journaled volume's "
       "header names block 0",
       h + 12},
      {"journal info block beyond the partition",
       [&](Patcher& p) {
         p.BE32(h + 4, 0x2100);
         p.BE32(h + 12, blocks + 1);
       },
       kInvalid, nullptr},
      {"allocation file marks nothing used",
       [&](Patcher& p) { p.Bytes(ForkStart(s_path, 112), std::vector<unsigned char>(2048, 0)); }, kInvalid, nullptr},
      {"header node of kind 0", [&](Patcher& p) { p.Byte(cat + 8, 0); }, kNode,
       "Node corrupted: catalog node 0: BTree node descriptor is corrupted", cat},
      {"header node with 4 records", [&](Patcher& p) { p.BE16(cat + 10, 4); }, kNode,
       "Node corrupted: catalog node 0: BTree node descriptor is corrupted", cat},
      {"header node with a back link", [&](Patcher& p) { p.BE32(cat + 4, 1); }, kNode,
       "Node corrupted: catalog node 0: BTree node descriptor is corrupted", cat},
      {"node size 6144", [&](Patcher& p) { p.BE16(rec + 18, 6144); }, kNode,
       "Node corrupted: catalog node 0: BTree node descriptor is corrupted", cat},
      {"tree depth 9", [&](Patcher& p) { p.BE16(rec + 0, 9); }, kNode,
       "Node corrupted: catalog node 0: BTree node descriptor is corrupted", cat},
      {"no big keys", [&](Patcher& p) { p.BE32(rec + 38, 0x4); }, kNode,
       "Node corrupted: catalog node 0: BTree node descriptor is corrupted", cat},
      {"huge node count", [&](Patcher& p) { p.BE32(rec + 22, 0x10000000); }, kNode,
       "Node corrupted: catalog node 0: BTree header is corrupted", cat},
      {"free count off by one", [&](Patcher& p) { p.BE32(rec + 26, p.ReadBE32(rec + 26) + 1); },
       kNode, "Node corrupted: catalog node 0: BTree map is corrupted", cat},
      {"header node marked free", [&](Patcher& p) {
         p.Byte(cat + 248, 0x7F);
         p.BE32(rec + 26, p.ReadBE32(rec + 26) + 1);
       },
       kNode, "Node corrupted: catalog node 0: BTree map is corrupted", cat},
      {"root node of the wrong height", [&](Patcher& p) { p.Byte(s_root + 9, 7); }, kNode,
       root.c_str(), s_root},
      {"root node with more records than offsets", [&](Patcher& p) { p.BE16(s_root + 10, 0x7FFF); }, kNode,
       rootOffsets.c_str(), s_root},
      {"root node's record offsets out of order", [&](Patcher& p) { p.BE16(s_root + s_nodeSize - 4, 0x0FFF); },
       kNode, rootOffsets.c_str(), s_root},
  };
  for (const HfsDamageCase& c : cases) {
    SCOPED_TRACE(c.what);
    Patcher patch(s_path);
    c.patch(patch);
    unsigned long long offset = kNoOffset;
    const auto [code, text] = Outcome(s_path, &offset);
    EXPECT_EQ(code, c.code) << text;
    if (c.text != nullptr) {
      EXPECT_EQ(text, c.text);
    }
    if (c.at != 0) {
      EXPECT_EQ(offset, c.at);
    }
  }
  EXPECT_EQ(Outcome(s_path).first, 0u);
}

// A node of the catalog that lies in two extents is read through both.
TEST_F(HfsDamage, NodeAcrossTwoExtents) {
  const std::string copy = s_dir->Join("split-node.img");
  ASSERT_EQ(Testing::RunShell("cp " + Quote(s_path) + " " + Quote(copy)), 0);
  Patcher patch(copy);
  const unsigned int start = HeaderWord(copy, 272 + 16);
  const unsigned int count = HeaderWord(copy, 272 + 20);
  const unsigned int bs = HeaderWord(copy, 40);
  ASSERT_GE(count, 2u);
  ASSERT_GT(s_nodeSize, bs) << "the node must span blocks";
  // The same blocks as two extents: the split falls inside the first
  // node that spans more than one block.
  patch.BE32(1024 + 272 + 20, 1);
  patch.BE32(1024 + 272 + 24, start + 1);
  patch.BE32(1024 + 272 + 28, count - 1);
  const auto [code, text] = Outcome(copy);
  EXPECT_EQ(code, 0u) << text;
  // Moving the second extent elsewhere changes what the node reads.
  patch.BE32(1024 + 272 + 24, HeaderWord(copy, 44) - count);
  EXPECT_NE(Outcome(copy).first, 0u);
}

}  // namespace

namespace hfsplus_damage_test {

// A catalog grown (in its header only) to more nodes than the header node's
// map covers, so that the map continues in one map node: a chain that comes
// back to a node it passed is damage, not a loop.
TEST(HfsMapNodes, ChainIsBoundedAndACycleIsDamage) {
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(src) + " && echo a > " + Quote(src + "/a")), 0);
  const std::string image = Normalise(dir, MakeIso(dir, src, 512, "m"), "m.img", "--free 13000");
  const unsigned long long cat = ForkStart(image, 272);
  const unsigned int nodeSize = Common::LoadBE16(Testing::ReadFile(image, cat + 14 + 18, 2).data());
  ASSERT_EQ(nodeSize, 1024u) << "xorriso's catalog nodes at 512-byte blocks";
  const unsigned int oldTotal = Common::LoadBE32(Testing::ReadFile(image, cat + 14 + 22, 4).data());
  const unsigned int oldFree = Common::LoadBE32(Testing::ReadFile(image, cat + 14 + 26, 4).data());
  const unsigned int total = 6200;  // the header node's map covers 6144
  const unsigned int mapNode = total - 1;
  const unsigned long long mapAt = cat + static_cast<unsigned long long>(mapNode) * nodeSize;
  const std::string mapName = "Node corrupted: catalog node " + std::to_string(mapNode) + ": ";
  const std::string mapSelf = mapName + "BTree map is corrupted";
  const std::string mapLeaf = mapName + "BTree node descriptor is corrupted";
  const std::string mapPast = "Node corrupted: catalog node " + std::to_string(mapNode - 1) + ": BTree map is corrupted";
  struct Chain {
    const char* what;
    unsigned int headerLink;
    unsigned int mapLink;
    unsigned char mapKind;
    const char* text;
    unsigned long long at = 0;  // the byte the damage names
  } chains[] = {
      {"one map node", mapNode, 0, 2, nullptr},
      {"the map node links to itself", mapNode, mapNode, 2, mapSelf.c_str(), mapAt},
      {"a chain longer than the node count needs", mapNode, 0xFFFFFFFF, 2, mapPast.c_str(), mapAt - nodeSize},
      {"no map node where one is needed", 0, 0, 2,
       "Node corrupted: catalog node 0: BTree node descriptor is corrupted: the map chain ends before the node count",
       cat},
      {"a leaf where the map node should be", mapNode, 0, 0xFF, mapLeaf.c_str(), mapAt},
  };
  for (const Chain& c : chains) {
    SCOPED_TRACE(c.what);
    Patcher patch(image);
    const unsigned int blocks = total * (nodeSize / 512);
    patch.BE32(1024 + 272 + 12, blocks);
    patch.BE32(1024 + 272 + 20, blocks);
    patch.BE32(cat + 14 + 22, total);
    patch.BE32(cat + 14 + 26, oldFree + (total - oldTotal) - 1);
    patch.BE32(cat, c.headerLink);
    // The grown catalog's blocks are in use.
    patch.Bytes(ForkStart(image, 112), std::vector<unsigned char>((HeaderWord(image, 44) + 7) / 8, 0xFF));
    std::vector<unsigned char> node(nodeSize, 0);
    Common::StoreBE32(node.data(), c.mapLink == 0xFFFFFFFF ? 0 : c.mapLink);
    node[8] = c.mapKind;
    Common::StoreBE16(node.data() + 10, 1);
    node[14 + (mapNode - 6144) / 8] = static_cast<unsigned char>(0x80 >> (mapNode % 8));
    Common::StoreBE16(node.data() + nodeSize - 2, 14);
    Common::StoreBE16(node.data() + nodeSize - 4, static_cast<std::uint16_t>(nodeSize - 6));
    patch.Bytes(mapAt, node);
    if (c.mapLink == 0xFFFFFFFF) {
      // A second map node that names the header again: the chain is longer
      // than the node count needs.
      std::vector<unsigned char> second = node;
      Common::StoreBE32(second.data(), 0);
      Common::StoreBE32(node.data(), mapNode - 1);
      patch.Bytes(mapAt, node);
      patch.Bytes(mapAt - nodeSize, second);
    }
    auto disk = Testing::FileDisk::Open(image);
    auto p = Open(disk.get());
    try {
      p->ReadControlStructures(1, nullptr);
      EXPECT_EQ(c.text, nullptr);
      EXPECT_EQ(p->catalogMeta.nodeMap.Count(), total);
      EXPECT_TRUE(p->catalogMeta.nodeMap.Get(mapNode));
      EXPECT_FALSE(p->catalogMeta.nodeMap.Get(mapNode - 1));
    } catch (const Common::Error& e) {
      const Common::WString text = e.GetText();
      ASSERT_NE(c.text, nullptr) << std::string(text.begin(), text.end());
      EXPECT_EQ(std::string(text.begin(), text.end()), c.text);
      EXPECT_EQ(e.GetNumber("offset"), c.at);
      EXPECT_EQ(e.GetCode(), resizer::CorruptNode::kCode);
    }
  }
}

}  // namespace
