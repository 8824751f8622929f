// Extent arrays over real forks: the guest's kernel appends to three files
// in turn, 3 KiB at a time with a sync after each, so each file ends in
// dozens of extents and the extents overflow tree grows a second level.
// Every fork of the volume is read through the HFS+ reader (inline extents
// plus its overflow records, in key order) into an ExtentsDescriptorArray,
// and then:
// - the array's records are the on-disk records byte for byte;
// - every block of a file maps to the fork offset that grub-fstest's block
//   list implies, through the array and through an AreaWithOffsetArray made
//   from the fork's parts;
// - the union of all forks, with the special files and the header blocks,
//   is the used-block map of partclone.hfsp.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "resizer/errors.h"
#include "resizer/hfsplus/extents_descriptor_array.h"
#include "resizer/hfsplus/fork_offset_maps.h"
#include "testing/guest_cache.h"
#include "tests/resizer/hfsplus/hfsplus_fixture.h"

namespace guest_forks_test {

using namespace HfsTest;
using resizer::VolumeState;
using resizer::hfsplus::AreaLimits;
using resizer::hfsplus::AreaPartsWithOffsetArray;
using resizer::hfsplus::AreaWithOffsetArray;
using resizer::hfsplus::ExtentsDescriptorArray;

constexpr unsigned int kRounds = kForkRounds;
constexpr unsigned int kBlockSize = kForkBlockSize;

// The leaf records of a tree, in key order, as (key bytes, record bytes).
std::vector<std::pair<std::vector<unsigned char>, std::vector<unsigned char>>> Leaves(resizer::HFSPlusProcessor& p,
                                                                                    resizer::HFSxBTreeMeta& meta) {
  std::vector<std::pair<std::vector<unsigned char>, std::vector<unsigned char>>> out;
  resizer::AlignedBuffer node;
  node.Allocate(meta.nodeSize, 512);
  unsigned int link = 0;
  std::memcpy(&link, meta.header.firstLeafNode.b, 4);  // the reader keeps the header in host order
  unsigned int leaves = 0;
  while (link != 0 && leaves++ < meta.totalNodes) {
    p.ReadBTreeNode(meta, link, node.Data(), true);
    const hfsplus::NodeView view({node.Data(), meta.nodeSize});
    EXPECT_TRUE(view.OffsetsValid());
    for (unsigned int r = 0; r < view.RecordCount(); ++r) {
      const auto key = view.Key(r);
      const auto bytes = view.Bytes().subspan(view.DataOffset(r));
      out.push_back({{key.begin(), key.end()}, {bytes.begin(), bytes.end()}});
    }
    link = view.Descriptor().fLink.Get();
  }
  return out;
}

struct ForkOnDisk {
  std::string name;  // root-folder files only, else empty
  unsigned long long logicalSize = 0;
  std::vector<hfsplus::tHFSPlusExtentRecord> records;  // inline, then overflow
};

TEST(HfsGuestForks, ExtentArraysOfAppendedFilesMatchTheDiskGrubAndPartclone) {
  resizer::NewHandler scope;
  const std::string image = AppendedForksVolume();
  ASSERT_TRUE(std::filesystem::exists(image));
  auto disk = Testing::FileDisk::Open(image);
  auto p = Open(disk.get());
  p->ReadControlStructures(1, nullptr);
  ASSERT_EQ(p->BlockSize(), kBlockSize);
  p->GetVolumeLabel();  // loads both trees' headers
  EXPECT_GE(p->extentsMeta.treeDepth, 2u) << "the overflow tree has an index level";

  // Overflow records by (file ID, fork type), in start-block order.
  std::map<std::pair<unsigned int, unsigned char>, std::vector<hfsplus::tHFSPlusExtentRecord>> overflow;
  unsigned int overflowRecords = 0;
  for (const auto& [key, bytes] : Leaves(*p, p->extentsMeta)) {
    ASSERT_GE(key.size(), sizeof(hfsplus::tHFSPlusExtentKey));
    ASSERT_GE(bytes.size(), sizeof(hfsplus::tHFSPlusExtentRecord));
    const auto k = hfsplus::DecodePrefix<hfsplus::tHFSPlusExtentKey>(key);
    hfsplus::tHFSPlusExtentRecord record;
    std::memcpy(&record, bytes.data(), sizeof record);
    overflow[{k.fileID.Get(), k.forkType}].push_back(record);
    ++overflowRecords;
  }
  EXPECT_GT(overflowRecords, 0u) << "the overflow tree holds records";

  std::vector<ForkOnDisk> forks;
  auto addFork = [&](const std::string& name, unsigned int id, unsigned char type, const hfsplus::tHFSPlusForkData& f) {
    ForkOnDisk fork{name, f.logicalSize.Get(), {f.extents}};
    for (const auto& r : overflow[{id, type}]) fork.records.push_back(r);
    forks.push_back(fork);
  };
  addFork("", hfsplus::kAllocationFileId, 0, p->allocationFork);
  addFork("", hfsplus::kExtentsFileId, 0, p->extentsFork);
  addFork("", hfsplus::kCatalogFileId, 0, p->catalogFork);
  addFork("", hfsplus::kAttributesFileId, 0, p->attributesFork);
  addFork("", hfsplus::kStartupFileId, 0, p->startupFork);
  for (const auto& [key, bytes] : Leaves(*p, p->catalogMeta)) {
    if (bytes.size() < sizeof(hfsplus::tHFSPlusCatalogFile) || Common::LoadBE16(bytes.data()) != hfsplus::kFileRecord)
      continue;
    const auto k = hfsplus::DecodePrefix<hfsplus::tHFSPlusCatalogKey>(key);
    const auto file = hfsplus::DecodePrefix<hfsplus::tHFSPlusCatalogFile>(bytes);
    std::string name;
    if (k.parentID.Get() == hfsplus::kRootFolderId)
      for (unsigned int i = 0; i < k.nodeName.length.Get(); ++i) name += static_cast<char>(k.nodeName.unicode[i].Get());
    addFork(name, file.fileID.Get(), 0x00, file.dataFork);
    addFork("", file.fileID.Get(), 0xFF, file.resourceFork);
  }

  const unsigned int totalBlocks = HeaderWord(image, 44);
  resizer::Bitmap unionOfForks;
  unionOfForks.Init(totalBlocks, 0);
  // The boot blocks and both headers.
  unionOfForks.SetRange(0, (1024 + 512 + kBlockSize - 1) / kBlockSize, true);
  unionOfForks.SetRange((static_cast<unsigned long long>(totalBlocks) * kBlockSize - 1024) / kBlockSize, totalBlocks,
                        true);
  unsigned int appended = 0;
  for (const ForkOnDisk& fork : forks) {
    SCOPED_TRACE(fork.name);
    ExtentsDescriptorArray array;
    for (const auto& record : fork.records) array.Add(record.extent, 8);
    array.SetState(VolumeState::kPast);
    // The on-disk records back, byte for byte.
    const unsigned int records = (array.Count() + 7) / 8;
    ASSERT_LE(records, fork.records.size());
    for (unsigned int r = 0; r < records; ++r)
      EXPECT_EQ(std::memcmp(&array.ExtentRecordByIndex(r), &fork.records[r], sizeof(hfsplus::tHFSPlusExtentRecord)),
                0)
          << "record " << r;
    for (unsigned int i = 0; i < array.Count(); ++i) {
      const AreaLimits<unsigned int> run = array.Run(i);
      ASSERT_LT(run.last, totalBlocks);
      unionOfForks.SetRange(run.first, run.last + 1ull, true);
    }
    if (fork.name != "one" && fork.name != "two" && fork.name != "three") continue;
    ++appended;
    EXPECT_EQ(fork.logicalSize, kRounds * 3072ull);
    EXPECT_GT(array.Count(), 8u) << "inline extents plus overflow records";
    const std::vector<unsigned long long> grub = GrubBlocks(image, "/" + fork.name, kBlockSize);
    ASSERT_EQ(grub.size(), array.TotalBlocks());
    resizer::hfsplus::AreaPartsWithOffsetArray::Parts parts(64);
    AreaPartsWithOffsetArray forkParts(array, parts);
    AreaWithOffsetArray map;
    for (unsigned int i = 0; i < parts.Count(); ++i) map.Add(parts[i]);
    for (unsigned int offset = 0; offset < grub.size(); ++offset) {
      const unsigned int block = static_cast<unsigned int>(grub[offset]);
      ASSERT_EQ(array.CalculateOffsetFromFileBeginForBlock(block), offset) << "block " << block;
      AreaLimits<unsigned int> one(block, block);
      const auto found = map.Find(one);
      ASSERT_EQ(found.limits, (AreaLimits<unsigned int>(block, block)));
      ASSERT_EQ(found.offset, offset) << "block " << block;
      ASSERT_EQ(forkParts[offset].first, block);
    }
  }
  EXPECT_EQ(appended, 3u);
  const resizer::Bitmap used = PartcloneUsed(image, totalBlocks, kBlockSize);
  unsigned long long differ = 0, first = ~0ull;
  for (unsigned long long b = 0; b < totalBlocks; ++b)
    if (used.Get(b) != unionOfForks.Get(b)) {
      ++differ;
      if (first == ~0ull) first = b;
    }
  EXPECT_EQ(differ, 0u) << "first at block " << first << " (partclone " << used.Get(first) << ")";
}

}  // namespace
