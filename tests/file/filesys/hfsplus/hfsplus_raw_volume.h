#pragma once

// HFS+ volumes read raw through the codec, for the engine's tests: the
// volume header, a special file's bytes by its fork's extents, and the
// catalog's leaf records in the order the leaf chain holds them, from the
// header record's first leaf on.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "file/filesys/hfsplus/hfsplus_keys.h"
#include "common/fs_formats/hfsplus_format.h"
#include "common/utf8_form.h"
#include "testing/temp_dir.h"

namespace HfsEngineTest {

struct RawVolume {
  std::string image;
  hfsplus::tHFSPlusVolumeHeader header{};
  unsigned int blockSize = 0;
};

inline RawVolume OpenRaw(const std::string& image) {
  RawVolume v;
  v.image = image;
  const auto bytes = Testing::ReadFile(image, hfsplus::kVolumeHeaderOffset, hfsplus::kVolumeHeaderBytes);
  EXPECT_TRUE(hfsplus::DecodeFrom(bytes, v.header)) << image;
  v.blockSize = v.header.blockSize.Get();
  EXPECT_GE(v.blockSize, 512u);
  return v;
}

inline std::vector<unsigned char> ReadExtents(const RawVolume& v, const hfsplus::tHFSPlusExtentRecord& record,
                                              unsigned int& blocks) {
  std::vector<unsigned char> out;
  for (const auto& e : record.extent) {
    const unsigned int count = e.blockCount.Get();
    if (count == 0) break;
    const auto run = Testing::ReadFile(v.image, static_cast<std::size_t>(e.startBlock.Get()) * v.blockSize,
                                       static_cast<std::size_t>(count) * v.blockSize);
    EXPECT_EQ(run.size(), static_cast<std::size_t>(count) * v.blockSize);
    out.insert(out.end(), run.begin(), run.end());
    blocks += count;
  }
  return out;
}

// Calls `visit` with every leaf record of a tree (its bytes), in leaf-chain order.
template <class Visit>
void WalkLeaves(const std::vector<unsigned char>& tree, Visit&& visit) {
  hfsplus::tBTHeaderRec header{};
  if (tree.size() < 14 + sizeof header) {
    ADD_FAILURE() << "no tree";
    return;
  }
  EXPECT_TRUE(hfsplus::DecodeFrom(std::span<const unsigned char>(tree).subspan(14), header));
  const unsigned int nodeSize = header.nodeSize.Get();
  const unsigned int totalNodes = header.totalNodes.Get();
  EXPECT_LE(static_cast<unsigned long long>(nodeSize) * totalNodes, tree.size());
  unsigned int link = header.firstLeafNode.Get();
  for (unsigned int walked = 0; link != 0 && walked < totalNodes; ++walked) {
    if (static_cast<unsigned long long>(link + 1) * nodeSize > tree.size()) {
      ADD_FAILURE() << "leaf " << link << " outside the tree";
      return;
    }
    const hfsplus::NodeView node(std::span<const unsigned char>(tree).subspan(link * nodeSize, nodeSize));
    EXPECT_TRUE(node.OffsetsValid()) << "node " << link;
    EXPECT_EQ(node.Descriptor().kind, hfsplus::kNodeLeaf) << "node " << link;
    for (unsigned int r = 0; r < node.RecordCount(); ++r) visit(node.Record(r), node.Key(r).size());
    link = node.Descriptor().fLink.Get();
  }
  EXPECT_EQ(link, 0u) << "the leaf chain does not end";
}

// A special file's bytes: its eight extents, then its data fork's records
// in the extents overflow file (whose own eight extents must hold it).
inline std::vector<unsigned char> ForkBytes(const RawVolume& v, const hfsplus::tHFSPlusForkData& fork,
                                            std::uint32_t fileId = 0) {
  unsigned int blocks = 0;
  std::vector<unsigned char> out = ReadExtents(v, fork.extents, blocks);
  if (blocks < fork.totalBlocks.Get() && fileId != 0 && fileId != hfsplus::kExtentsFileId) {
    const std::vector<unsigned char> tree = ForkBytes(v, v.header.extentsFile);
    WalkLeaves(tree, [&](std::span<const unsigned char> record, std::size_t keyBytes) {
      const hfsplus::ExtentsOverflowFileKey key(record);
      if (key.FileId() != fileId || key.ForkType() != hfsplus::kDataFork) return;
      EXPECT_EQ(key.StartBlock(), blocks) << "overflow records out of order";
      hfsplus::tHFSPlusExtentRecord extents{};
      EXPECT_TRUE(hfsplus::DecodeFrom(record.subspan(keyBytes), extents));
      const auto more = ReadExtents(v, extents, blocks);
      out.insert(out.end(), more.begin(), more.end());
    });
  }
  EXPECT_EQ(blocks, fork.totalBlocks.Get()) << "file " << fileId;
  return out;
}

struct CatalogRecord {
  hfsplus::CatalogFileKey key;
  unsigned short type = 0;
  unsigned int id = 0;  // folder or file id; for threads the parent
  std::vector<unsigned short> name;
};

inline std::vector<CatalogRecord> CatalogLeafRecords(const RawVolume& v) {
  std::vector<CatalogRecord> out;
  WalkLeaves(ForkBytes(v, v.header.catalogFile, hfsplus::kCatalogFileId),
             [&](std::span<const unsigned char> record, std::size_t keyBytes) {
               CatalogRecord rec;
               rec.key = hfsplus::CatalogFileKey(record);
               const auto data = record.subspan(keyBytes);
               rec.type = Common::LoadBE16(data.data());
               rec.id = Common::LoadBE32(data.data() + (rec.type >= hfsplus::kFolderThreadRecord ? 4 : 8));
               for (unsigned int i = 0; i < rec.key.NameLength(); ++i) rec.name.push_back(rec.key.Name()[i].Get());
               out.push_back(rec);
             });
  return out;
}

// UTF-8 of stored units, as a reader shows them: the '/' HFS+ keeps for
// a host ':' is shown as ':'.
inline std::string Utf8(const std::vector<unsigned short>& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    unsigned int c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size()) c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    if (c == '/') c = ':';
    Common::AppendUtf8(out, c);
  }
  return out;
}

}  // namespace HfsEngineTest
