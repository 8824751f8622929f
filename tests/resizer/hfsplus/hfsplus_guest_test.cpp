#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "resizer/errors.h"
#include "tests/resizer/hfsplus/hfsplus_fixture.h"

namespace {

using namespace HfsTest;

// The kernel's own volumes: the fast bitmap equals partclone's used
// ranges, and file says the same free count.
TEST(HfsGuest, KernelVolumesBitmapEqualsPartclone) {
  for (const char* name : {"plus", "hfsx"}) {
    SCOPED_TRACE(name);
    const std::string image = CachedGuestVolume(name);
    auto disk = Testing::FileDisk::Open(image);
    std::unique_ptr<resizer::HFSPlusProcessor> p;
    if (std::string(name) == "plus") {
      p = Open(disk.get());
    } else {
      p = Open<resizer::HFSXProcessor>(disk.get());
    }
    p->ReadControlStructures(1, nullptr);
    resizer::Bitmap used;
    p->GetBitmap(used);
    EXPECT_EQ(FirstDifference(used, PartcloneUsed(image, p->GetBlockCount(), p->BlockSize())), ~0ull);
    const std::string file = Testing::Capture("file -s " + Quote(image));
    EXPECT_NE(file.find("free blocks: " + std::to_string(p->FreeBlocks())), std::string::npos) << file;
  }
}

// The catalog the kernel wrote holds Cyrillic, Latin-1 and Greek names of
// both cases: its order is the folded order, and every key is found.
TEST(HfsGuest, KernelCatalogIsInTheFoldedOrder) {
  const std::string image = CachedGuestVolume("plus");
  auto disk = Testing::FileDisk::Open(image);
  auto p = Open(disk.get());
  p->ReadControlStructures(1, nullptr);
  EXPECT_FALSE(p->IsCaseSensitive());
  const auto keys = LeafKeys(*p, p->catalogMeta);
  ASSERT_GT(keys.size(), 600u);
  EXPECT_GE(p->catalogMeta.treeDepth, 2u);
  for (std::size_t k = 1; k < keys.size(); ++k) {
    const auto a = hfsplus::DecodePrefix<hfsplus::tHFSPlusCatalogKey>(keys[k - 1]);
    const auto b = hfsplus::DecodePrefix<hfsplus::tHFSPlusCatalogKey>(keys[k]);
    EXPECT_LT(resizer::HFSPlusProcessor::CatalogKeyCompareCaseInsensitive(a, b), 0) << "record " << k;
  }
  for (const auto& bytes : keys) {
    hfsplus::tBTreeKey key{};
    std::memcpy(&key, bytes.data(), std::min(bytes.size(), sizeof key));
    EXPECT_TRUE(Find(*p, p->catalogMeta, key));
  }
  // The folded names find the records whatever their case. (The kernel
  // stores names decomposed, so only names without a decomposition are
  // looked up as typed.)
  unsigned int namesId = 0;
  {
    unsigned int node = 0;
    unsigned short index = 0;
    ASSERT_TRUE(Find(*p, p->catalogMeta, CatalogKey(2, u"NAMES"), &node, &index));
    resizer::NodeBuffer& leaf = p->catalogMeta.GetNodesArray(*p).GetNodeBuffer(node, 1);
    const hfsplus::NodeView view({leaf.GetBuffer(), p->catalogMeta.nodeSize});
    const auto record = view.Record(index).subspan(view.Key(index).size());
    namesId = Common::LoadBE32(record.data() + 8);
  }
  for (const std::u16string name : {u"ЯБЛОКО", u"яблоко2", u"я", u"А", u"ωMEGA", u"ΩMEGA2", u"zebra"})
    EXPECT_TRUE(Find(*p, p->catalogMeta, CatalogKey(namesId, name))) << std::string(name.begin(), name.end());
  EXPECT_FALSE(Find(*p, p->catalogMeta, CatalogKey(namesId, u"яблоко3")));
}

// HFSX with a binary catalog, filled by the kernel: Bob and Carol sort
// before alice, Zeta and zeta are two files, and the other readers agree.
TEST(HfsGuest, KernelHfsxCatalogIsBinary) {
  const std::string image = CachedGuestVolume("hfsx");
  auto disk = Testing::FileDisk::Open(image);
  auto p = Open<resizer::HFSXProcessor>(disk.get());
  p->ReadControlStructures(1, nullptr);
  EXPECT_TRUE(p->IsCaseSensitive());
  unsigned int node[3];
  unsigned short index[3];
  const std::u16string order[3] = {u"Bob", u"Carol", u"alice"};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Find(*p, p->catalogMeta, CatalogKey(2, order[i]), &node[i], &index[i]));
  const auto keys = LeafKeys(*p, p->catalogMeta);
  auto position = [&](const std::u16string& name) {
    const hfsplus::tBTreeKey wanted = CatalogKey(2, name);
    for (std::size_t k = 0; k < keys.size(); ++k)
      if (keys[k].size() >= 2u + wanted.keyLength.Get() &&
          std::memcmp(keys[k].data(), &wanted, 2u + wanted.keyLength.Get()) == 0)
        return k;
    return keys.size();
  };
  EXPECT_LT(position(u"Bob"), position(u"Carol"));
  EXPECT_LT(position(u"Carol"), position(u"alice"));
  EXPECT_LT(position(u"alice"), keys.size());
  EXPECT_LT(position(u"Zeta"), position(u"zeta"));
  EXPECT_LT(position(u"zeta"), keys.size());
  for (std::size_t k = 1; k < keys.size(); ++k) {
    const auto a = hfsplus::DecodePrefix<hfsplus::tHFSPlusCatalogKey>(keys[k - 1]);
    const auto b = hfsplus::DecodePrefix<hfsplus::tHFSPlusCatalogKey>(keys[k]);
    EXPECT_LT(resizer::HFSPlusProcessor::CatalogKeyCompareCaseSensitive(a, b), 0) << "record " << k;
  }
  EXPECT_TRUE(Find(*p, p->catalogMeta, CatalogKey(2, u"Zeta")));
  EXPECT_TRUE(Find(*p, p->catalogMeta, CatalogKey(2, u"zeta")));
  EXPECT_FALSE(Find(*p, p->catalogMeta, CatalogKey(2, u"ZETA")));
  // No hot-file tree on a volume the kernel filled.
  p->ProcessMetadataZone();
  EXPECT_EQ(p->hotFilesFileId, 0u);

  const std::string ls = Testing::Capture("grub-fstest " + Quote(image) + " ls / 2>&1");
  for (const char* n : {"Bob", "Carol", "alice", "Zeta", "zeta"}) EXPECT_NE(ls.find(n), std::string::npos) << ls;
  EXPECT_EQ(Testing::RunShell("7zz t " + Quote(image) + " >/dev/null 2>&1"), 0) << "7zz (package 7zip)";
  EXPECT_GT(PartcloneUsed(image, p->GetBlockCount(), p->BlockSize()).Count(), 0u);
}

}  // namespace
