#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "resizer/ntfs/ntfs_processor.h"
#include "tests/resizer/error_text.h"

namespace ntfs_index_test {

using resizer::NTFSProcessor;

// An index node (header and entries) of `size` bytes: `keys` entries with
// keys of 10 bytes and the last entry, all with a child VCN when `children`.
std::vector<unsigned char> Node(unsigned int size, unsigned int keys, bool children, unsigned long long childVcn = 8) {
  std::vector<unsigned char> n(size, 0);
  const unsigned int entry = 16 + 16 + (children ? 8 : 0);
  const unsigned int last = 16 + (children ? 8 : 0);
  const unsigned int length = 16 + keys * entry + last;
  Common::StoreLE32(&n[0], 16);
  Common::StoreLE32(&n[4], length);
  Common::StoreLE32(&n[8], size);
  n[12] = children ? 1 : 0;
  unsigned int at = 16;
  for (unsigned int i = 0; i <= keys; ++i) {
    const bool isLast = i == keys;
    const unsigned int l = isLast ? last : entry;
    Common::StoreLE64(&n[at], 20 + i);
    Common::StoreLE16(&n[at + 8], static_cast<unsigned short>(l));
    Common::StoreLE16(&n[at + 10], isLast ? 0 : 10);
    Common::StoreLE32(&n[at + 12], (children ? 1u : 0u) | (isLast ? 2u : 0u));
    if (children) Common::StoreLE64(&n[at + l - 8], childVcn * (i + 1));
    at += l;
  }
  return n;
}

class NtfsIndex : public ::testing::Test {
 protected:
  NtfsIndex() { volume.SetGeometry(512, 16, 100000, 2, 1000); }  // 8 KiB clusters
  unsigned int Check(const std::vector<unsigned char>& node, unsigned int step = 8) {
    return volume.CheckIndexBuffer(*reinterpret_cast<const resizer::NTFSIndexNode*>(node.data()),
                                   static_cast<unsigned int>(node.size()), step);
  }
  NTFSProcessor volume;
};

TEST_F(NtfsIndex, IndexClustersAndLabels) {
  // 4096-byte buffers in 8192-byte clusters count in 512-byte units:
  // buffer 3 has VCN 24.
  EXPECT_EQ(volume.IndexClusters(4096), 8u);
  EXPECT_EQ(3u * volume.IndexClusters(4096), 24u);
  EXPECT_EQ(volume.IndexClusters(8192), 1u);
  EXPECT_EQ(volume.IndexClusters(32768), 4u);
  const unsigned short label[] = {'D', 'a', 't', 'a', 0};
  EXPECT_EQ(NTFSProcessor::LabelLength(label), 8u);
  unsigned short full[40];
  for (auto& u : full) u = 'x';
  EXPECT_EQ(NTFSProcessor::LabelLength(full), 64u) << "at most 32 units";
}

TEST_F(NtfsIndex, NodeChecks) {
  EXPECT_EQ(Check(Node(4072, 3, false)), 0u);
  EXPECT_EQ(Check(Node(4072, 3, true)), 4u);
  EXPECT_EQ(Check(Node(4072, 0, false)), 0u);
  const struct {
    const char* what;
    void (*damage)(std::vector<unsigned char>&);
  } cases[] = {
      {"allocated size", [](std::vector<unsigned char>& n) { Common::StoreLE32(&n[8], 4096); }},
      {"length above allocated", [](std::vector<unsigned char>& n) { Common::StoreLE32(&n[4], 5000); }},
      {"first entry inside the header", [](std::vector<unsigned char>& n) { Common::StoreLE32(&n[0], 8); }},
      {"first entry at the length", [](std::vector<unsigned char>& n) { Common::StoreLE32(&n[0], Common::LoadLE32(&n[4])); }},
      {"child flag unlike its node", [](std::vector<unsigned char>& n) { n[16 + 12] |= 1; }},
      {"entry shorter than its key", [](std::vector<unsigned char>& n) { Common::StoreLE16(&n[16 + 10], 40); }},
      {"entry past the length", [](std::vector<unsigned char>& n) { Common::StoreLE16(&n[16 + 8], 0x800); }},
      {"last entry short of the length",
       [](std::vector<unsigned char>& n) { Common::StoreLE32(&n[4], Common::LoadLE32(&n[4]) + 8); }},
      {"no last entry",
       [](std::vector<unsigned char>& n) { n[16 + 3 * 32 + 12] = 0; }},
  };
  for (const auto& c : cases) {
    auto node = Node(4072, 3, false);
    c.damage(node);
    EXPECT_THROW(Check(node), resizer::CorruptIndex) << c.what;
  }
  auto odd = Node(4072, 2, true, 4);
  EXPECT_THROW(Check(odd), resizer::CorruptIndex) << "child VCN 4 is not a multiple of 8";
  EXPECT_EQ(Check(odd, 4), 3u);
  EXPECT_THROW(Check(Node(4072, 1, true), 0), resizer::CorruptIndex);
}

TEST_F(NtfsIndex, RootChecks) {
  // A resident $INDEX_ROOT with 4096-byte buffers of 8 units.
  const auto node = Node(64 + 16, 1, false);
  std::vector<unsigned char> attr(24 + 16 + node.size(), 0);
  Common::StoreLE32(&attr[0], resizer::kAttrIndexRoot);
  Common::StoreLE32(&attr[4], static_cast<unsigned int>(attr.size()));
  Common::StoreLE32(&attr[0x10], static_cast<unsigned int>(16 + node.size()));
  Common::StoreLE16(&attr[0x14], 24);
  Common::StoreLE32(&attr[24], resizer::kAttrFileName);
  Common::StoreLE32(&attr[28], 1);
  Common::StoreLE32(&attr[32], 4096);
  attr[36] = 8;
  std::memcpy(&attr[40], node.data(), node.size());
  auto check = [&](const std::vector<unsigned char>& a) {
    return volume.CheckIndexRoot(reinterpret_cast<const resizer::NTFSAttrHeader*>(a.data()));
  };
  EXPECT_EQ(check(attr), 0u);
  const struct {
    const char* what;
    unsigned int offset;
    unsigned int value;
  } cases[] = {
      {"buffer size not whole sectors", 32, 4000},
      {"buffer size of 3 sectors", 32, 1536},
      {"step unlike the buffer size", 36, 1},
      {"non-resident", 8, 1},
  };
  for (const auto& c : cases) {
    auto a = attr;
    if (c.offset == 32)
      Common::StoreLE32(&a[32], c.value);
    else
      a[c.offset] = static_cast<unsigned char>(c.value);
    EXPECT_THROW(check(a), resizer::CorruptIndex) << c.what;
  }
  auto data = attr;
  Common::StoreLE32(&data[0], resizer::kAttrData);
  EXPECT_INTERNAL(check(data), "Internal error: not index root");
}

TEST_F(NtfsIndex, AnUnnamedRootWithChildrenIsCheckedLikeAnyOther) {
  // An index root without a name whose entries have children: its
  // (missing) allocation is looked up under the empty name and refused.
  const auto node = Node(64 + 16 + 16, 1, true);
  std::vector<unsigned char> attr(24 + 16 + node.size(), 0);
  Common::StoreLE32(&attr[0], resizer::kAttrIndexRoot);
  Common::StoreLE32(&attr[4], static_cast<unsigned int>(attr.size()));
  Common::StoreLE32(&attr[0x10], static_cast<unsigned int>(16 + node.size()));
  Common::StoreLE16(&attr[0x14], 24);
  Common::StoreLE32(&attr[24], resizer::kAttrFileName);
  Common::StoreLE32(&attr[28], 1);
  Common::StoreLE32(&attr[32], 4096);
  attr[36] = 8;
  std::memcpy(&attr[40], node.data(), node.size());
  const auto* root = reinterpret_cast<const resizer::NTFSAttrHeader*>(attr.data());
  ASSERT_EQ(volume.CheckIndexRoot(root), 2u);
  NTFSProcessor::FileRecord record(volume);
  record.Create(40);
  NTFSProcessor::File file(record);
  EXPECT_THROW(volume.CheckIndex(root, file), resizer::CorruptIndex);
}

TEST(NtfsIndexEntries, FileReferences) {
  // A directory entry: the reference comes first.
  std::vector<unsigned char> dir(32, 0);
  Common::StoreLE64(&dir[0], 0x0003000000000042ull);
  const auto& d = *reinterpret_cast<const resizer::NTFSIndexRecord*>(dir.data());
  EXPECT_EQ(resizer::Get(NTFSProcessor::FileRefFromDirectory(d)), 0x42u);

  // "$O": a 16-byte key (the object id), data of 56 bytes behind it.
  std::vector<unsigned char> object(88, 0);
  Common::StoreLE16(&object[0], 32);
  Common::StoreLE16(&object[2], 56);
  Common::StoreLE16(&object[8], 88);
  Common::StoreLE16(&object[10], 16);
  Common::StoreLE64(&object[32], 0x0001000000000099ull);
  const auto& o = *reinterpret_cast<const resizer::NTFSIndexRecord*>(object.data());
  EXPECT_EQ(resizer::Get(NTFSProcessor::FileRefFromObjectId(o)), 0x99u);
  const struct {
    const char* what;
    unsigned int offset;
    unsigned short value;
  } bad[] = {{"data inside the key", 0, 24}, {"data past the entry", 0, 90},
             {"data shorter than a reference", 2, 7}, {"data longer than the entry", 2, 57}};
  for (const auto& c : bad) {
    auto e = object;
    Common::StoreLE16(&e[c.offset], c.value);
    EXPECT_THROW(NTFSProcessor::FileRefFromObjectId(*reinterpret_cast<const resizer::NTFSIndexRecord*>(e.data())),
                 resizer::CorruptIndex)
        << c.what;
  }

  // "$R": the tag and the reference make a 12-byte key.
  std::vector<unsigned char> reparse(40, 0);
  Common::StoreLE16(&reparse[8], 40);
  Common::StoreLE16(&reparse[10], 12);
  Common::StoreLE32(&reparse[16], 0xA000000C);
  Common::StoreLE64(&reparse[20], 0x0005000000000077ull);
  const auto& r = *reinterpret_cast<const resizer::NTFSIndexRecord*>(reparse.data());
  EXPECT_EQ(resizer::Get(NTFSProcessor::FileRefFromReparsePoint(r)), 0x77u);
  EXPECT_EQ(NTFSProcessor::FileRefFromReparsePoint(r).sequence.Get(), 5);
  Common::StoreLE16(&reparse[10], 11);
  EXPECT_THROW(NTFSProcessor::FileRefFromReparsePoint(r), resizer::CorruptIndex);
}

TEST(NtfsFilter, FilterBitmapIsKeptAndExchanged) {
  NTFSProcessor volume;
  EXPECT_FALSE(volume.FilterActive());
  resizer::Bitmap kept;
  kept.Init(40, 0);
  kept.SetRange(0, 16, true);
  kept.Set(30, true);
  volume.SetFileFilterBitmap(kept);
  EXPECT_TRUE(volume.FilterActive());
  kept.Set(31, true);  // the processor holds its own copy
  resizer::Bitmap out;
  out.Init(3, 0);
  out.Set(1, true);
  volume.GetFilterBitmap(out);
  ASSERT_EQ(out.Count(), 40u);
  EXPECT_TRUE(out.Get(30));
  EXPECT_FALSE(out.Get(31));
  resizer::Bitmap again;
  volume.GetFilterBitmap(again);
  ASSERT_EQ(again.Count(), 3u) << "the processor kept what the caller passed in";
  EXPECT_TRUE(again.Get(1));
}

}  // namespace
