// The HFSX variant: its signature and version, the catalog's compare type,
// and the hot-file B-tree of the metadata zone.

#include <cstring>

#include "resizer/errors.h"
#include "resizer/hfsplus/fs_hfsplus.h"
#include "resizer/hfsplus/hfsplus_damage.h"

namespace resizer {

namespace fs_hfsx_cpp { namespace {
constexpr const char* kCatalogCorrupted = "Catalog file is corrupted";
constexpr const char* kSpecialFileCorrupted = "Special file of the volume is corrupted";
constexpr const char* kInvalidLevel = "Invalid btree level";
constexpr const char* kInvalidKey = "Invalid record key";
constexpr const char* kInvalidNode = "Invalid node number";
constexpr const char* kDescriptorCorrupted = "BTree node descriptor is corrupted";

int CompareHotUnsigned(std::uint32_t a, std::uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
} }  // namespace fs_hfsx_cpp

unsigned short HFSXProcessor::GetSignature() const {
  unsigned short raw;
  std::memcpy(&raw, ::hfsplus::kSignatureHfsx, 2);
  return raw;
}

unsigned short HFSXProcessor::CheckSignature(unsigned short raw) const {
  if (raw != GetSignature()) throw InvalidFileSystem(COMMON_LOCATION);
  return Common::LoadBE16(reinterpret_cast<const unsigned char*>(&raw));
}

unsigned short HFSXProcessor::GetVersion() const {
  unsigned char bytes[2];
  Common::StoreBE16(bytes, ::hfsplus::kVersionHfsx);
  unsigned short raw;
  std::memcpy(&raw, bytes, 2);
  return raw;
}

unsigned short HFSXProcessor::CheckVersion(unsigned short raw) const {
  const unsigned short version = Common::LoadBE16(reinterpret_cast<const unsigned char*>(&raw));
  if (version != ::hfsplus::kVersionHfsx) throw InvalidFileSystem(COMMON_LOCATION);
  return version;
}

bool HFSXProcessor::IsCaseSensitive() const {
  if (catalogMeta.keyCompareType == ::hfsplus::kCompareBinary) return true;
  if (catalogMeta.keyCompareType == ::hfsplus::kCompareCaseFolding) return false;
  ThrowDamage<CorruptNode>(COMMON_LOCATION, "catalog node", 0, kDamageNoOffset, "%s: key compare type 0x%02x",
                           fs_hfsx_cpp::kCatalogCorrupted, static_cast<unsigned int>(catalogMeta.keyCompareType));
}

::hfsplus::tHFSPlusForkData& HFSXProcessor::MetaZoneFileIdToFork(unsigned int fileId) {
  if (hotFilesFileId != 0 && fileId == hotFilesFileId) return hotFilesFork;
  return HFSPlusProcessor::MetaZoneFileIdToFork(fileId);
}

unsigned int HFSXProcessor::MetaZoneFileIdToNodeSize(unsigned int fileId) {
  if (hotFilesFileId != 0 && fileId == hotFilesFileId) return hotFilesMeta.nodeSize;
  return HFSPlusProcessor::MetaZoneFileIdToNodeSize(fileId);
}

unsigned int HFSXProcessor::GetNextAllocation(unsigned int block) {
  if (block >= zoneStart && block <= zoneEnd && zoneEnd != 0) return zoneEnd + 1;
  return block;
}

void HFSXProcessor::InitSignatureAndVersion(::hfsplus::tHFSPlusVolumeHeader& header) {
  std::memcpy(header.signature, ::hfsplus::kSignatureHfsx, 2);
  header.version.Set(::hfsplus::kVersionHfsx);
}

void HFSXProcessor::FreeBTreeMetaBuffers() {
  hotFilesMeta.GetNodesArray(*this).FreeBuffers();
  HFSPlusProcessor::FreeBTreeMetaBuffers();
}

int HFSXProcessor::HotKeyCompare(const ::hfsplus::tHFSXHotFileKey& a, const ::hfsplus::tHFSXHotFileKey& b) {
  if (int r = fs_hfsx_cpp::CompareHotUnsigned(a.temperature.Get(), b.temperature.Get())) return r;
  if (int r = fs_hfsx_cpp::CompareHotUnsigned(a.fileID.Get(), b.fileID.Get())) return r;
  return fs_hfsx_cpp::CompareHotUnsigned(a.forkType, b.forkType);
}

void HFSXProcessor::ProcessMetadataZone() {
  static constexpr char kName[] = ".hotfiles.btree";
  ::hfsplus::tHFSPlusCatalogKey wanted{};
  wanted.keyLength.Set(6 + 2 + 2 * 15);
  wanted.parentID.Set(::hfsplus::kRootFolderId);
  wanted.nodeName.length.Set(15);
  for (unsigned int i = 0; i < 15; ++i) wanted.nodeName.unicode[i].Set(static_cast<std::uint16_t>(kName[i]));
  ::hfsplus::tBTreeKey key{};
  std::memcpy(&key, &wanted, sizeof key);
  unsigned int node = 0;
  unsigned short index = 0;
  if (catalogMeta.rootNode == 0 || catalogMeta.treeDepth == 0) return;
  if (!FindBTreeRecord(catalogMeta, key, node, index)) return;
  NodeBuffer& leaf = catalogMeta.GetNodesArray(*this).GetNodeBuffer(node, 1);
  const ::hfsplus::NodeView view({leaf.GetBuffer(), catalogMeta.nodeSize});
  const std::span<const unsigned char> record = view.Record(index).subspan(view.Key(index).size());
  ::hfsplus::tHFSPlusCatalogFile file;
  // The hot-file tree is a user file: a special file's ID (0 among them)
  // would make it that file's tree.
  if (!::hfsplus::DecodeFrom(record, file) || file.recordType.Get() != ::hfsplus::kFileRecord ||
      file.fileID.Get() < ::hfsplus::kFirstUserId)
    ThrowDamage<CorruptNode>(COMMON_LOCATION, "catalog node", node, NodeByte(catalogMeta, node),
                             "%s: \".hotfiles.btree\" is no user file", fs_hfsx_cpp::kCatalogCorrupted);
  hotFilesFork = file.dataFork;
  hotFilesFileId = file.fileID.Get();
  hotFilesMeta.Init();
  hotFilesMeta.Init(hotFilesFileId, hotFilesFork.extents.extent[0].startBlock.Get());
  LoadBTreeMetadata(hotFilesMeta);
  ProcessHotFile();
}

void HFSXProcessor::ProcessHotFile() {
  if (hotFilesMeta.treeDepth == 0 || hotFilesMeta.rootNode == 0) return;
  // The walk descends one call per level: the depth is bounded here, never
  // by what the disk says.
  if (hotFilesMeta.treeDepth > kMaxWalkDepth)
    ThrowDamage<CorruptNode>(COMMON_LOCATION, "hot-file node", 0, NodeByte(hotFilesMeta, 0), "%s: depth %u",
                             fs_hfsx_cpp::kInvalidLevel, static_cast<unsigned int>(hotFilesMeta.treeDepth));
  ::hfsplus::tHFSXHotFileKey previous{};
  ProcessHotNode(hotFilesMeta.rootNode, hotFilesMeta.treeDepth, previous);
  bool consistent = hotTemperatureRecords.size() == hotLookupRecords.size();
  auto lookup = hotLookupRecords.begin();
  for (auto temperature = hotTemperatureRecords.begin(); consistent && temperature != hotTemperatureRecords.end();
       ++temperature, ++lookup) {
    if (temperature->first != lookup->first) {
      consistent = false;
      break;
    }
    HotKeys expected = temperature->second;
    for (::hfsplus::tHFSXHotFileKey* k : {&expected.data, &expected.resource})
      if (k->keyLength.Get() != 0) k->temperature.Set(::hfsplus::kHotLookupTemperature);
    consistent = std::memcmp(&expected, &lookup->second, sizeof expected) == 0;
  }
  hotTemperatureRecords.clear();
  hotLookupRecords.clear();
  if (!consistent)
    ThrowDamage<CorruptNode>(COMMON_LOCATION, "hot-file tree", hotFilesFileId, kDamageNoOffset,
                             "%s: its temperature and lookup records differ", fs_hfsx_cpp::kSpecialFileCorrupted);
}

void HFSXProcessor::ProcessHotNode(unsigned int node, unsigned int height, ::hfsplus::tHFSXHotFileKey& previous) {
  // Damage in this node, and in its record `i`.
  auto damaged = [&](const char* what) {
    ThrowDamage<CorruptNode>(COMMON_LOCATION, "hot-file node", node, NodeByte(hotFilesMeta, node), "%s", what);
  };
  auto damagedRecord = [&](unsigned int i, const char* what) {
    ThrowDamage<CorruptNode>(COMMON_LOCATION, "hot-file node", node, NodeByte(hotFilesMeta, node), "%s: record %u",
                             what, i);
  };
  if (height == 0 || height > kMaxWalkDepth) damaged(fs_hfsx_cpp::kInvalidLevel);
  NodeBuffer& buffer = hotFilesMeta.GetNodesArray(*this).GetNodeBuffer(node, static_cast<unsigned char>(height));
  NodeBufferReference pin(buffer);
  const ::hfsplus::NodeView view({buffer.GetBuffer(), hotFilesMeta.nodeSize});
  if (view.Descriptor().height != height) damaged(fs_hfsx_cpp::kInvalidLevel);
  if (!view.OffsetsValid()) damaged("Invalid record offset");
  const signed char kind = view.Descriptor().kind;
  if (kind != ::hfsplus::kNodeLeaf && kind != ::hfsplus::kNodeIndex) damaged(fs_hfsx_cpp::kDescriptorCorrupted);
  for (unsigned int i = 0; i < view.RecordCount(); ++i) {
    const std::span<const unsigned char> keyBytes = view.Key(i);
    ::hfsplus::tHFSXHotFileKey key;
    if (!::hfsplus::DecodeFrom(keyBytes, key) || key.keyLength.Get() != ::hfsplus::kHotFileKeyLength)
      damagedRecord(i, fs_hfsx_cpp::kInvalidKey);
    if (previous.keyLength.Get() != 0 && HotKeyCompare(key, previous) <= 0) damagedRecord(i, fs_hfsx_cpp::kInvalidKey);
    if (kind == ::hfsplus::kNodeLeaf) {
      auto& map = key.temperature.Get() == ::hfsplus::kHotLookupTemperature ? hotLookupRecords : hotTemperatureRecords;
      HotKeys& entry = map[key.fileID.Get()];
      (key.forkType == ::hfsplus::kDataFork ? entry.data : entry.resource) = key;
    } else {
      const std::span<const unsigned char> record = view.Record(i);
      if (record.size() < 16) damagedRecord(i, fs_hfsx_cpp::kInvalidNode);
      const unsigned int child = Common::LoadBE32(record.data() + 12);
      if (child == 0 || child >= hotFilesMeta.totalNodes) damagedRecord(i, fs_hfsx_cpp::kInvalidNode);
      ProcessHotNode(child, height - 1, key);
    }
    previous = key;
  }
}

}  // namespace resizer
