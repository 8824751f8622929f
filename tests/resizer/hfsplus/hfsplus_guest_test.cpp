#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "resizer/errors.h"
#include "testing/gpt_volume_disk.h"
#include "tests/resizer/hfsplus/grub_view.h"
#include "tests/resizer/hfsplus/hfsplus_fixture.h"

namespace hfsplus_guest_test {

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

namespace hfsplus_guest_test {

std::pair<unsigned int, std::string> FullReadError(resizer::HFSPlusProcessor& p) {
  try {
    p.ReadControlStructures(0, nullptr);
  } catch (const Common::Error& e) {
    const Common::WString text = e.GetText();
    return {e.GetCode(), std::string(text.begin(), text.end())};
  }
  return {0, ""};
}

// A volume the kernel filled with every kind of file: the full read finds
// what partclone and the fast read find, and counts what the guest lists.
TEST(HfsGuest, FullReadOfAKernelFilledVolume) {
  const std::string image = CachedGuestVolume("walk");
  const std::vector<Testing::GuestFile> files = WalkVolumeListing(image);
  ASSERT_GT(files.size(), 2500u);
  auto disk = Testing::FileDisk::Open(image);
  auto fast = Open(disk.get());
  fast->ReadControlStructures(1, nullptr);
  resizer::Bitmap fastUsed;
  fast->GetBitmap(fastUsed);
  auto p = Open(disk.get());
  const auto outcome = FullReadError(*p);
  ASSERT_EQ(outcome.first, 0u) << outcome.second;
  resizer::Bitmap used;
  p->GetBitmap(used);
  EXPECT_EQ(FirstDifference(used, fastUsed), ~0ull);
  EXPECT_EQ(FirstDifference(used, PartcloneUsed(image, p->GetBlockCount(), p->BlockSize())), ~0ull);

  unsigned long long dirs = 0, symlinks = 0, fifos = 0, chars = 0, blocks = 0, single = 0, linked = 0;
  std::set<unsigned long long> linkedInodes;
  for (const Testing::GuestFile& f : files) {
    if (f.kind == "directory") ++dirs;
    if (f.kind == "symbolic link") ++symlinks;
    if (f.kind == "fifo") ++fifos;
    if (f.kind == "character special file") ++chars;
    if (f.kind == "block special file") ++blocks;
    if (f.kind == "regular file" || f.kind == "regular empty file") {
      if (f.links > 1) {
        ++linked;
        linkedInodes.insert(f.inode);
      } else {
        ++single;
      }
    }
  }
  EXPECT_EQ(symlinks, 2u);
  EXPECT_EQ(fifos, 2u);
  EXPECT_EQ(linked, 5u);
  // Every name of a linked file is a link record; the file itself lives on
  // as an iNode file in the private folder, which the kernel does not list
  // (nor itself, nor the root, which the count leaves out).
  EXPECT_EQ(p->hardLinkCount, linked);
  EXPECT_EQ(p->symlinkCount, symlinks);
  EXPECT_EQ(p->fifoCount, fifos);
  EXPECT_EQ(p->charDeviceCount, chars);
  EXPECT_EQ(p->blockDeviceCount, blocks);
  EXPECT_EQ(p->socketCount, 0u);
  EXPECT_EQ(p->hfsFileCount, single + linkedInodes.size() + linked + symlinks + fifos + chars + blocks);
  EXPECT_EQ(p->folderCount, dirs - 1 + 1);
  EXPECT_EQ(p->hfsFileCount, HeaderWord(image, 32));
  EXPECT_EQ(p->folderCount, HeaderWord(image, 36));
  // The other kernel volumes, HFSX among them, read fully as fast.
  for (const char* name : {"plus", "hfsx"}) {
    SCOPED_TRACE(name);
    const std::string other = CachedGuestVolume(name);
    auto otherDisk = Testing::FileDisk::Open(other);
    std::unique_ptr<resizer::HFSPlusProcessor> a, b;
    if (std::string(name) == "plus") {
      a = Open(otherDisk.get());
      b = Open(otherDisk.get());
    } else {
      a = Open<resizer::HFSXProcessor>(otherDisk.get());
      b = Open<resizer::HFSXProcessor>(otherDisk.get());
    }
    a->ReadControlStructures(1, nullptr);
    const auto failure = FullReadError(*b);
    ASSERT_EQ(failure.first, 0u) << failure.second;
    resizer::Bitmap x, y;
    a->GetBitmap(x);
    b->GetBitmap(y);
    EXPECT_EQ(FirstDifference(x, y), ~0ull);
    EXPECT_EQ(b->hfsFileCount, HeaderWord(other, 32));
  }
  // The interleaved appends left fragmented files, and the catalog itself
  // went on in the extents overflow file.
  const std::vector<unsigned long long> frag = GrubBlocks(image, "/frag1", p->BlockSize());
  EXPECT_NE(frag.back() - frag.front() + 1, frag.size());
  EXPECT_GT(p->catalogFork.totalBlocks.Get(), HeaderWord(image, 272 + 20));
}

// 7-Zip's totals on a kernel-filled volume with hard links (7-Zip reads no
// catalog beyond its eight extents, so not on the large one).
TEST(HfsGuest, CountsAgreeWithSevenZip) {
  const std::string image = CachedGuestVolume("links");
  auto disk = Testing::FileDisk::Open(image);
  auto p = Open(disk.get());
  const auto outcome = FullReadError(*p);
  ASSERT_EQ(outcome.first, 0u) << outcome.second;
  const auto [files7, folders7] = SevenZipTotals(image);
  EXPECT_EQ(p->hardLinkCount, 5u);
  // 7-Zip also lists the root folder; the walk counts the private folder
  // of hard links (as the header does), which the guest does not list.
  EXPECT_EQ(folders7, p->folderCount + 1ull);
  EXPECT_EQ(files7, p->hfsFileCount);
}

// Swap exclusion on the kernel's tree: the two files below /private/var/vm
// (one of two extents) are clear, every other file's blocks are set.
TEST(HfsGuest, SwapFilesOfAKernelFilledVolumeAreLeftOut) {
  const std::string image = CachedGuestVolume("walk");
  const std::vector<Testing::GuestFile> files = WalkVolumeListing(image);
  auto disk = Testing::FileDisk::Open(image);
  auto p = Open(disk.get());
  p->SetExcludePagefiles(true);
  const auto outcome = FullReadError(*p);
  ASSERT_EQ(outcome.first, 0u) << outcome.second;
  resizer::Bitmap used;
  p->GetBitmap(used);
  const std::set<std::string> swap = {"private/var/vm/swapfile0", "private/var/vm/sub/sleepimage"};
  const std::vector<unsigned long long> swapBlocks = GrubBlocks(image, "/private/var/vm/swapfile0", p->BlockSize());
  bool twoRuns = false;
  for (std::size_t i = 1; i < swapBlocks.size(); ++i) twoRuns = twoRuns || swapBlocks[i] != swapBlocks[i - 1] + 1;
  EXPECT_TRUE(twoRuns) << "swapfile0 should be fragmented";
  std::vector<std::string> checked;
  for (const Testing::GuestFile& f : files) {
    // grub reads no hard link through to its iNode file: those blocks are
    // checked against partclone's with the rest of the full read.
    if (f.kind != "regular file" || f.links > 1) continue;
    // Enough of the thousands of small files.
    if (f.path.rfind("many/f", 0) == 0 && f.path.size() > 8 && f.path.back() != '0') continue;
    checked.push_back("/" + f.path);
  }
  EXPECT_GT(checked.size(), 250u);
  Testing::TempDir dir;
  for (const auto& [path, blocks] : GrubBlockLists(dir, image, checked, p->BlockSize())) {
    const bool excluded = swap.count(path.substr(1)) != 0;
    for (const unsigned long long b : blocks) EXPECT_EQ(used.Get(b), !excluded) << path << " block " << b;
  }
  EXPECT_EQ(p->swapFileExcluder->FileIds().size(), 2u);
}

}  // namespace

namespace hfsplus_guest_test {

// The kernel-filled volume with hard links on a GPT disk, backed up by the
// stand-in host tool and restored onto a disk of its size and a larger one:
// the partition equals the source on partclone's used ranges, every file
// compares equal through grub, and the strict full read passes.
TEST(HfsGuest, RestoredVolumeReadsFully) {
  const std::string volume = CachedGuestVolume("links");
  const std::vector<Testing::GuestFile> files = WalkVolumeListing(volume);
  Testing::TempDir dir;
  const unsigned long long first = 2048;
  const unsigned long long sectors = std::filesystem::file_size(volume) / 512;
  const std::string disk = dir.Join("disk.img");
  ASSERT_EQ(Testing::MakeGptVolumeDisk(volume, disk, first, "AF00"), 0) << "sgdisk (package gdisk)";
  const std::string tool = KESTROM_HOST_TOOL;
  const std::string archive = dir.Join("vm.kst");
  int status = 0;
  std::string out = Testing::Capture(Quote(tool) + " backup " + Quote(archive) + " " + Quote(disk) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;

  auto source = Testing::FileDisk::Open(volume);
  auto p = Open(source.get());
  p->ReadControlStructures(1, nullptr);
  const resizer::Bitmap used = PartcloneUsed(volume, p->GetBlockCount(), p->BlockSize());
  const unsigned int bs = p->BlockSize();
  // Every plain file as grub reads it from the source.
  std::vector<std::string> plain;
  for (const Testing::GuestFile& f : files)
    if (f.kind == "regular file" && f.links <= 1) plain.push_back(f.path);
  const std::map<std::string, std::string> sourceBytes = GrubReadAll(volume, plain);
  ASSERT_EQ(sourceBytes.size(), plain.size()) << "grub-mount (package grub-common)";
  EXPECT_GT(plain.size(), 30u);
  for (const bool larger : {false, true}) {
    SCOPED_TRACE(larger ? "larger" : "same size");
    const std::string target = dir.Join(larger ? "large.img" : "same.img");
    const std::string size = larger ? "--size " + std::to_string((first + sectors + 2048) * 512 + (32 << 20)) + " " : "";
    out = Testing::Capture(Quote(tool) + " restore " + size + Quote(archive) + " " + Quote(target) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    const std::string part = dir.Join(larger ? "large-part.img" : "same-part.img");
    ASSERT_EQ(Testing::RunShell("dd if=" + Quote(target) + " of=" + Quote(part) +
                                " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(first * 512) +
                                " count=" + std::to_string(sectors * 512) + " status=none"),
              0);
    for (unsigned long long b = 0; b < used.Count(); ++b) {
      if (used.Get(b)) {
        ASSERT_EQ(Testing::ReadFile(part, b * bs, bs), Testing::ReadFile(volume, b * bs, bs)) << "block " << b;
      }
    }
    const GrubView grub(part);
    ASSERT_EQ(grub.Error(), "");
    for (const auto& [path, expected] : sourceBytes) {
      std::string bytes, why;
      EXPECT_TRUE(grub.Read(path, bytes, why)) << path << ": " << why;
      EXPECT_TRUE(bytes == expected) << "grub reads " << path << " otherwise than from the source";
    }
    auto restored = Testing::FileDisk::Open(part);
    auto q = Open(restored.get());
    const auto outcome = FullReadError(*q);
    EXPECT_EQ(outcome.first, 0u) << outcome.second;
    EXPECT_EQ(q->hfsFileCount, p->hfsFileCount);
    EXPECT_EQ(q->hardLinkCount, 5u);
  }
}

}  // namespace
