#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "resizer/errors.h"
#include "tests/resizer/hfsplus/hfsplus_fixture.h"

namespace hfsplus_walk_damage_test {

using namespace HfsTest;

constexpr const char* kPrivateName = "zzzzzzzzzzzzzzzzzzzzz";  // 21 units, the last name of the root

std::pair<unsigned int, std::string> ErrorOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const Common::Error& e) {
    const Common::WString text = e.GetText();
    return {e.GetCode(), std::string(text.begin(), text.end())};
  }
  return {0, ""};
}

std::pair<unsigned int, std::string> FullRead(const std::string& path) {
  auto disk = Testing::FileDisk::Open(path);
  return ErrorOf([&] {
    auto p = Open(disk.get());
    p->ReadControlStructures(0, nullptr);
  });
}

// Where a catalog record lies in the image: its key and its data.
struct Place {
  unsigned long long key = 0;
  unsigned long long data = 0;
};

class HfsWalkDamage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new Testing::TempDir;
    const std::string src = s_dir->Join("src");
    const std::string script = "set -e; mkdir -p " + Quote(src) + " && cd " + Quote(src) +
                               " && mkdir many " + kPrivateName +
                               " && for i in $(seq 1 400); do echo $i > many/file-$i.txt; done"
                               " && head -c 20000 /dev/urandom > a.bin && head -c 30000 /dev/urandom > b.bin"
                               " && : > link0 && echo info > .journal_info_block && echo top > top.txt"
                               " && echo node > " + std::string(kPrivateName) + "/iNode7";
    ASSERT_EQ(Testing::RunShell(script), 0) << script;
    s_path = Normalise(*s_dir, MakeIso(*s_dir, src, 2048, "wd"), "wd.img", "--free 64");
    // The records are found in a catalog of one extent.
    ASSERT_EQ(HeaderWord(s_path, 272 + 12), HeaderWord(s_path, 272 + 20));
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }

  static Place At(resizer::HFSPlusProcessor& p, const hfsplus::tBTreeKey& key) {
    unsigned int node = 0;
    unsigned short index = 0;
    EXPECT_TRUE(Find(p, p.catalogMeta, key, &node, &index));
    resizer::NodeBuffer& leaf = p.catalogMeta.GetNodesArray(p).GetNodeBuffer(node, 1);
    const hfsplus::NodeView view({leaf.GetBuffer(), p.catalogMeta.nodeSize});
    const unsigned long long base = ForkStart(s_path, 272) + static_cast<unsigned long long>(node) * p.catalogMeta.nodeSize;
    const unsigned long long keyAt = base + static_cast<unsigned long long>(view.Record(index).data() - leaf.GetBuffer());
    return {keyAt, keyAt + view.Key(index).size()};
  }

  static Testing::TempDir* s_dir;
  static std::string s_path;
};
Testing::TempDir* HfsWalkDamage::s_dir = nullptr;
std::string HfsWalkDamage::s_path;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// One damage per row, each with the text that names it.
TEST_F(HfsWalkDamage, EachDamageGivesItsText) {
  ASSERT_EQ(FullRead(s_path).first, 0u) << FullRead(s_path).second;
  auto disk = Testing::FileDisk::Open(s_path);
  auto p = Open(disk.get());
  p->ReadControlStructures(1, nullptr);
  const Place a = At(*p, CatalogKey(2, u"a.bin"));
  const Place b = At(*p, CatalogKey(2, u"b.bin"));
  const Place link = At(*p, CatalogKey(2, u"link0"));
  const Place priv = At(*p, CatalogKey(2, Wide(kPrivateName)));
  const unsigned int privateId = Common::LoadBE32(Testing::ReadFile(s_path, priv.data + 8, 4).data());
  const Place privThread = At(*p, CatalogKey(privateId, u""));
  const unsigned int manyId = Common::LoadBE32(Testing::ReadFile(s_path, At(*p, CatalogKey(2, u"many")).data + 8, 4).data());
  const Place file200 = At(*p, CatalogKey(manyId, u"file-200.txt"));
  const unsigned long long catalog = ForkStart(s_path, 272);
  const unsigned int nodeSize = p->catalogMeta.nodeSize;
  const unsigned long long root = catalog + static_cast<unsigned long long>(p->catalogMeta.rootNode) * nodeSize;
  ASSERT_GE(p->catalogMeta.treeDepth, 2u);
  const unsigned int blocks = p->GetBlockCount();
  const unsigned int bs = p->BlockSize();
  const unsigned int totalNodes = p->catalogMeta.totalNodes;

  // The private folder of hard links, made of the last folder of the root.
  auto makePrivate = [&](Patcher& w) {
    std::vector<unsigned char> name(42, 0);
    const char* text = "HFS+ Private Data";
    for (unsigned int i = 0; i < 17; ++i) name[2 * (4 + i) + 1] = static_cast<unsigned char>(text[i]);
    w.Bytes(priv.key + 8, name);
    w.Bytes(privThread.data + 10, name);
  };
  auto hardLink = [&](Patcher& w, unsigned int reference) {
    makePrivate(w);
    w.Bytes(link.data + 48, {'h', 'l', 'n', 'k', 'h', 'f', 's', '+'});
    w.BE32(link.data + 32 + 12, reference);
  };
  // An attributes tree of two 4096-byte nodes in the free blocks at the end,
  // whose one record has a fork extent from `start` over `count` blocks.
  auto attributesTree = [&](Patcher& w, unsigned int start, unsigned int count) {
    const unsigned int at = blocks - 1 - 8;
    const unsigned long long base = static_cast<unsigned long long>(at) * bs;
    std::vector<unsigned char> header(4096, 0), leaf(4096, 0);
    header[8] = 1;
    Common::StoreBE16(&header[10], 3);
    unsigned char* r = &header[14];
    Common::StoreBE16(r + 0, 1);         // depth
    Common::StoreBE32(r + 2, 1);         // root
    Common::StoreBE32(r + 6, 1);         // leaf records
    Common::StoreBE32(r + 10, 1);        // first leaf
    Common::StoreBE32(r + 14, 1);        // last leaf
    Common::StoreBE16(r + 18, 4096);     // node size
    Common::StoreBE16(r + 20, 266);      // max key length
    Common::StoreBE32(r + 22, 2);        // total nodes
    Common::StoreBE32(r + 26, 0);        // free nodes
    Common::StoreBE32(r + 38, 0x6);      // big keys, variable index keys
    header[248] = 0xC0;
    const unsigned int offsets[4] = {14, 120, 248, 4096 - 8};
    for (unsigned int i = 0; i < 4; ++i) Common::StoreBE16(&header[4096 - 2 * (i + 1)], offsets[i]);
    leaf[8] = 0xFF;
    leaf[9] = 1;
    Common::StoreBE16(&leaf[10], 1);
    unsigned char* k = &leaf[14];
    Common::StoreBE16(k, 12 + 8);        // key length: a name of four units
    Common::StoreBE32(k + 4, 16);
    Common::StoreBE16(k + 12, 4);
    for (unsigned int i = 0; i < 4; ++i) Common::StoreBE16(k + 14 + 2 * i, static_cast<std::uint16_t>("test"[i]));
    unsigned char* d = k + 22;
    Common::StoreBE32(d, 0x20);
    Common::StoreBE32(d + 8 + 12, count);
    Common::StoreBE32(d + 24, start);
    Common::StoreBE32(d + 28, count);
    Common::StoreBE16(&leaf[4094], 14);
    Common::StoreBE16(&leaf[4092], 14 + 22 + 88);
    w.Bytes(base, header);
    w.Bytes(base + 4096, leaf);
    w.BE64(1024 + 352, 8192);
    w.BE32(1024 + 352 + 8, bs);
    w.BE32(1024 + 352 + 12, 8192 / bs);
    w.BE32(1024 + 352 + 16, at);
    w.BE32(1024 + 352 + 20, 8192 / bs);
  };
  const unsigned int rootPointer = [&] {
    const unsigned int off = Common::LoadBE16(Testing::ReadFile(s_path, root + nodeSize - 2, 2).data());
    const unsigned int keyLength = Common::LoadBE16(Testing::ReadFile(s_path, root + off, 2).data());
    return off + 2 + ((keyLength + 1) & ~1u);
  }();

  // The text begins with the object it names and holds the finding.
  struct Row {
    const char* what;
    std::function<void(Patcher&)> patch;
    unsigned int code;
    const char* object;
    const char* finding;
  };
  constexpr unsigned int kNode = resizer::CorruptNode::kCode;
  constexpr unsigned int kDirectory = resizer::CorruptDirectory::kCode;
  constexpr unsigned int kBitmap = resizer::CorruptBlockBitmap::kCode;
  const char* catalogNode = "Node corrupted: catalog node ";
  const std::string blockMarked = "Block bitmap corrupted: allocation block " + std::to_string(blocks - 4) + ": ";
  const Row rows[] = {
      {"a block claimed twice", [&](Patcher& w) { w.BE32(a.data + 88 + 16, w.ReadBE32(b.data + 88 + 16)); },
       kBitmap, "Block bitmap corrupted: extent ", ": blocks in use already: "},
      {"descending keys", [&](Patcher& w) { w.BE16(file200.key + 8, ' '); }, kNode, catalogNode,
       ": Invalid record key: record "},
      {"a thread without its record", [&](Patcher& w) { w.BE32(a.data + 8, 0x00FFFFF0); }, kDirectory,
       "Directory corrupted: catalog file 4: ", "Special file of the volume is corrupted"},
      {"a hard link without the private folder",
       [&](Patcher& w) {
         w.Bytes(link.data + 48, {'h', 'l', 'n', 'k', 'h', 'f', 's', '+'});
         w.BE32(link.data + 32 + 12, 7);
       },
       kDirectory, "Directory corrupted: private folder: ", "Private directory is corrupted"},
      {"a hard link to a missing iNode", [&](Patcher& w) { hardLink(w, 8); }, kDirectory,
       "Directory corrupted: hard link 8: ", "Hardlink is corrupted"},
      {"a folder without the directory type", [&](Patcher& w) { w.BE16(priv.data + 32 + 10, 0); }, kNode,
       catalogNode, ": Invalid record: record "},
      {"a file record with ID 15", [&](Patcher& w) { w.BE32(a.data + 8, 15); }, kNode,
       catalogNode, ": Invalid record: record "},
      {"an attributes extent past the volume", [&](Patcher& w) { attributesTree(w, blocks - 2, 5); }, kNode,
       "Node corrupted: attributes node ", ": Extent is corrupted: record "},
      {"an attributes extent over the catalog",
       [&](Patcher& w) { attributesTree(w, HeaderWord(s_path, 272 + 16), 1); }, kBitmap,
       "Block bitmap corrupted: extent ", ": blocks in use already: 1 blocks of attributes file 8"},
      {"an index pointer at the node count",
       [&](Patcher& w) { w.BE32(root + rootPointer, totalNodes); }, kNode, catalogNode,
       ": Invalid node number: record 0"},
      {"an index pointer of 0", [&](Patcher& w) { w.BE32(root + rootPointer, 0); }, kNode, catalogNode,
       ": Invalid node number: record 0"},
      // Part of the header check, before any walk.
      {"a depth of 17", [&](Patcher& w) { w.BE16(catalog + 14, 17); }, kNode,
       "Node corrupted: catalog node 0: ", "BTree node descriptor is corrupted"},
      {"a block marked that no fork uses",
       [&](Patcher& w) {
         const unsigned long long byte = ForkStart(s_path, 112) + (blocks - 4) / 8;
         w.Byte(byte, static_cast<unsigned char>(Testing::ReadFile(s_path, byte, 1)[0] | 0x80 >> ((blocks - 4) % 8)));
       },
       kBitmap, blockMarked.c_str(), "Bitmap formed by check differs from original: the allocation file marks it used"},
  };
  p.reset();
  disk.reset();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Patcher w(s_path);
    row.patch(w);
    const auto [code, text] = FullRead(s_path);
    EXPECT_EQ(code, row.code) << text;
    EXPECT_EQ(text.rfind(row.object, 0), 0u) << text;
    EXPECT_NE(text.find(row.finding), std::string::npos) << text;
  }
  EXPECT_EQ(FullRead(s_path).first, 0u);
}

// A hard link to an iNode that the private folder holds is counted and
// its record's forks are not walked.
TEST_F(HfsWalkDamage, HardLinkToAnExistingINode) {
  unsigned long long linkData = 0;
  unsigned long long privKey = 0;
  unsigned long long threadData = 0;
  {
    auto disk = Testing::FileDisk::Open(s_path);
    auto p = Open(disk.get());
    p->ReadControlStructures(1, nullptr);
    linkData = At(*p, CatalogKey(2, u"link0")).data;
    const Place priv = At(*p, CatalogKey(2, Wide(kPrivateName)));
    privKey = priv.key;
    const unsigned int id = Common::LoadBE32(Testing::ReadFile(s_path, priv.data + 8, 4).data());
    threadData = At(*p, CatalogKey(id, u"")).data;
  }
  Patcher w(s_path);
  std::vector<unsigned char> name(42, 0);
  for (unsigned int i = 0; i < 17; ++i) name[2 * (4 + i) + 1] = static_cast<unsigned char>("HFS+ Private Data"[i]);
  w.Bytes(privKey + 8, name);
  w.Bytes(threadData + 10, name);
  w.Bytes(linkData + 48, {'h', 'l', 'n', 'k', 'h', 'f', 's', '+'});
  w.BE32(linkData + 32 + 12, 7);
  // The kernel leaves a link's file mode zero.
  w.BE16(linkData + 32 + 10, 0);
  auto disk = Testing::FileDisk::Open(s_path);
  auto p = Open(disk.get());
  const auto outcome = ErrorOf([&] { p->ReadControlStructures(0, nullptr); });
  ASSERT_EQ(outcome.first, 0u) << outcome.second;
  EXPECT_EQ(p->hardLinkCount, 1u);
  EXPECT_EQ(p->hardLinkRefs.size(), 0u) << "the maps are emptied after the walk";
}

// The journal files must lie where the journal info block says. (A
// journaled volume is refused before any walk until its journal is read, so
// the catalog part of the walk is run on its own here.)
TEST_F(HfsWalkDamage, JournalInfoFileMustLieAtTheInfoBlock) {
  unsigned long long data = 0;
  unsigned int start = 0;
  {
    auto disk = Testing::FileDisk::Open(s_path);
    auto p = Open(disk.get());
    p->ReadControlStructures(1, nullptr);
    data = At(*p, CatalogKey(2, u".journal_info_block")).data;
    start = Common::LoadBE32(Testing::ReadFile(s_path, data + 88 + 16, 4).data());
  }
  Patcher w(s_path);
  w.Bytes(data + 48, {'j', 'r', 'n', 'l'});
  for (const unsigned int infoBlock : {start, start + 1}) {
    SCOPED_TRACE(infoBlock);
    auto disk = Testing::FileDisk::Open(s_path);
    auto p = Open(disk.get());
    p->ReadControlStructures(1, nullptr);
    p->journalInfoBlock = infoBlock;
    const auto outcome = ErrorOf([&] { p->ProcessCatalogFile(); });
    if (infoBlock == start) {
      EXPECT_EQ(outcome.first, 0u) << outcome.second;
      EXPECT_NE(p->journalInfoFileId, 0u);
    } else {
      EXPECT_EQ(outcome.second.rfind("Node corrupted: catalog node ", 0), 0u) << outcome.second;
      EXPECT_NE(outcome.second.find(": Journal info block is corrupted: record "), std::string::npos) << outcome.second;
    }
  }
}

// The walk's own bound on the depth, whatever a header says.
TEST_F(HfsWalkDamage, WalkDepthIsBounded) {
  auto disk = Testing::FileDisk::Open(s_path);
  auto p = Open(disk.get());
  p->ReadControlStructures(1, nullptr);
  hfsplus::tHFSPlusCatalogKey previous{};
  EXPECT_EQ(ErrorOf([&] { p->ProcessCatalogNode(p->catalogMeta.rootNode, 17, previous); }).second,
            "Node corrupted: catalog node " + std::to_string(p->catalogMeta.rootNode) + ": Invalid btree level");
  p->catalogMeta.treeDepth = 17;
  EXPECT_EQ(ErrorOf([&] { p->ProcessCatalogFile(); }).second, "Node corrupted: catalog node 0: Invalid btree level");
}

}  // namespace
