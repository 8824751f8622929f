// The full read: the used-block bitmap built from the volume's metadata
// (the reserved areas, every fork of the special files and of every catalog
// file, the bad blocks and the attribute forks), with the checks that no
// block is claimed twice and that the catalog holds together, and the final
// comparison with the allocation file.

#include <algorithm>
#include <cstring>

#include "resizer/bitmap_views.h"
#include "resizer/errors.h"
#include "resizer/hfsplus/fs_hfsplus.h"
#include "resizer/hfsplus/hfsplus_damage.h"

namespace resizer {

namespace fs_hfsplus_walk_cpp { namespace {

constexpr const char* kExtentCorrupted = "Extent is corrupted";
constexpr const char* kOverflowCorrupted = "Extents overflow file is corrupted";
constexpr const char* kHeaderCorrupted = "BTree header is corrupted";
constexpr const char* kSpecialFileCorrupted = "Special file of the volume is corrupted";
constexpr const char* kPrivateCorrupted = "Private directory is corrupted";
constexpr const char* kHardlinkCorrupted = "Hardlink is corrupted";
constexpr const char* kInvalidKey = "Invalid record key";
constexpr const char* kInvalidRecord = "Invalid record";
constexpr const char* kInvalidNode = "Invalid node number";
constexpr const char* kInvalidLevel = "Invalid btree level";
constexpr const char* kInvalidOffset = "Invalid record offset";
constexpr const char* kDescriptorCorrupted = "BTree node descriptor is corrupted";
constexpr const char* kJournalInfoCorrupted = "Journal info block is corrupted";
constexpr const char* kDiffers = "Bitmap formed by check differs from original";

constexpr std::uint16_t kModeTypeMask = 0xF000;
constexpr std::uint16_t kModeFifo = 0x1000;
constexpr std::uint16_t kModeCharDevice = 0x2000;
constexpr std::uint16_t kModeDirectory = 0x4000;
constexpr std::uint16_t kModeBlockDevice = 0x6000;
constexpr std::uint16_t kModeRegular = 0x8000;
constexpr std::uint16_t kModeSymlink = 0xA000;
constexpr std::uint16_t kModeSocket = 0xC000;

constexpr std::uint32_t FourCC(const char (&c)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(c[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(c[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(c[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(c[3]));
}
constexpr std::uint32_t kHardLinkType = FourCC("hlnk");
constexpr std::uint32_t kHardLinkCreator = FourCC("hfs+");
constexpr std::uint32_t kJournalType = FourCC("jrnl");

// The journal info block's fields that place the journal.

// Attribute records.
constexpr std::uint32_t kAttrInlineData = 0x10;
constexpr std::uint32_t kAttrForkData = 0x20;
constexpr std::uint32_t kAttrExtents = 0x30;

// A catalog key's name length as far as its key length holds units.
unsigned short NameUnits(const ::hfsplus::tHFSPlusCatalogKey& key) {
  const unsigned int keyLength = key.keyLength.Get();
  const unsigned int room = keyLength > ::hfsplus::kCatalogKeyMinLength ? (keyLength - 6) / 2 : 0;
  return static_cast<unsigned short>(std::min<unsigned int>({key.nodeName.length.Get(), room, 255}));
}

// A key of `parent` and the big-endian name `units`.
::hfsplus::tHFSPlusCatalogKey MakeCatalogKey(unsigned int parent, const ::hfsplus::be16* units, unsigned int count) {
  ::hfsplus::tHFSPlusCatalogKey key{};
  key.keyLength.Set(static_cast<std::uint16_t>(6 + 2 * count));
  key.parentID.Set(parent);
  key.nodeName.length.Set(static_cast<std::uint16_t>(count));
  std::memcpy(key.nodeName.unicode, units, 2u * count);
  return key;
}

::hfsplus::tBTreeKey AsSearchKey(const ::hfsplus::tHFSPlusCatalogKey& key) {
  ::hfsplus::tBTreeKey out{};
  static_assert(sizeof out == sizeof key);
  std::memcpy(&out, &key, sizeof out);
  return out;
}

// Whether a name equals an ASCII text under the folded order.
bool NameIs(const ::hfsplus::tHFSPlusCatalogKey& key, const char* text) {
  unsigned short units[255];
  unsigned short length = 0;
  UTF8ToUnicode(text, units, 255, &length);
  return hfsplus::CompareCaseInsensitive(reinterpret_cast<const unsigned short*>(key.nodeName.unicode),
                                         NameUnits(key), units, length) == 0;
}

} }  // namespace fs_hfsplus_walk_cpp

SwapFileExcluder& HFSPlusProcessor::SwapFileExcluderRef() {
  if (!swapFileExcluder) swapFileExcluder = std::make_unique<SwapFileExcluder>(label, 256);
  return *swapFileExcluder;
}

void HFSPlusProcessor::DoReadControlStructures() {
  if (journalInfoBlock != 0) RecoverJournal();
  hfsFileCount = folderCount = 0;
  fileBytes = 0;
  userBlocks = 0;
  hardLinkCount = symlinkCount = blockDeviceCount = charDeviceCount = socketCount = fifoCount = 0;
  catalogRecordKeys.clear();
  catalogThreadKeys.clear();
  hardLinkRefs.clear();

  // The swap-file excluder starts from the volume name, which the catalog's
  // first record holds: it is read before the walk shows that record.
  if (excludePagefiles) GetVolumeLabel();

  usedBlocks.Init(blockCount, 0);
  const unsigned long long head = BytesToBlocks(::hfsplus::kVolumeHeaderOffset + ::hfsplus::kVolumeHeaderBytes);
  const unsigned long long tail = BytesToBlocks(1024);
  usedBlocks.SetRange(0, head, true);
  usedBlocks.SetRange(blockCount - tail, blockCount, true);

  ProcessFork(startupFork, ::hfsplus::kStartupFileId, ::hfsplus::kDataFork, false);

  extentsMeta.Init(::hfsplus::kExtentsFileId, extentsFork.extents.extent[0].startBlock.Get());
  LoadBTreeMetadata(extentsMeta);
  ProcessFork(extentsFork, ::hfsplus::kExtentsFileId, ::hfsplus::kDataFork, false);
  ProcessExtentsFile();

  catalogMeta.Init(::hfsplus::kCatalogFileId, catalogFork.extents.extent[0].startBlock.Get());
  LoadBTreeMetadata(catalogMeta);
  ProcessFork(catalogFork, ::hfsplus::kCatalogFileId, ::hfsplus::kDataFork, true);
  ProcessCatalogFile();
  // The walk counted regular files; every file record counts.
  hfsFileCount += hardLinkCount + symlinkCount + blockDeviceCount + charDeviceCount + socketCount + fifoCount;

  if (attributesFork.totalBlocks.Get() != 0) {
    attributesMeta.Init(::hfsplus::kAttributesFileId, attributesFork.extents.extent[0].startBlock.Get());
    LoadBTreeMetadata(attributesMeta);
    ProcessFork(attributesFork, ::hfsplus::kAttributesFileId, ::hfsplus::kDataFork, true);
    ProcessAttributesFile();
  }
  ProcessMetadataZone();

  Bitmap onDisk;
  LoadBitmap(onDisk, true);
  const unsigned long long whole = blockCount / 8;
  // The first block whose bit the allocation file gives otherwise.
  auto differs = [&] {
    unsigned long long b = 0;
    while (b < blockCount && b < onDisk.Count() && b < usedBlocks.Count() && onDisk.Get(b) == usedBlocks.Get(b)) ++b;
    ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "allocation block", b, kDamageNoOffset,
                                    "%s: the allocation file marks it %s", fs_hfsplus_walk_cpp::kDiffers,
                                    b < onDisk.Count() && onDisk.Get(b) ? "used" : "free");
  };
  if (onDisk.Count() != usedBlocks.Count() || std::memcmp(onDisk.Bits(), usedBlocks.Bits(), whole) != 0) differs();
  if (blockCount % 8 != 0) {
    const auto mask = static_cast<unsigned char>((1u << (blockCount % 8)) - 1);
    if (((onDisk.Bits()[whole] ^ usedBlocks.Bits()[whole]) & mask) != 0) differs();
  }
  // What the imaging core shows of the volume follows the allocation file,
  // which the walk now matches.
  freeBlocks = blockCount - SimpleCount(onDisk, 0, blockCount);
  minimalCloneSectors = MinimalCloneSectorsOf(onDisk);
  fileCount = hfsFileCount;
  directoryCount = folderCount;

  // The exclusion comes after the comparison, which it cannot upset.
  if (excludePagefiles && swapFileExcluder) {
    for (const ::hfsplus::tHFSPlusExtentDescriptor& extent : swapFileExcluder->Extents()) {
      const unsigned long long start = extent.startBlock.Get();
      const unsigned long long count = extent.blockCount.Get();
      if (start != 0 && count != 0) usedBlocks.SetRange(start, start + count, false);
    }
  }
  FreeBTreeMetaBuffers();
  controlStructuresRead = true;
}

void HFSPlusProcessor::ProcessFork(::hfsplus::tHFSPlusForkData& fork, unsigned int fileId, unsigned char forkType,
                                   bool isBTree) {
  if ((forkType != ::hfsplus::kDataFork && forkType != ::hfsplus::kResourceFork) ||
      (isBTree && forkType != ::hfsplus::kDataFork))
    ThrowInternal(COMMON_LOCATION, "Internal error: Invalid fork type");
  const bool swap = excludePagefiles && SwapFileExcluderRef().IsSwapFile(fileId);
  const unsigned long long total = fork.totalBlocks.Get();
  unsigned long long sum = 0;
  ::hfsplus::tHFSPlusExtentRecord record = fork.extents;
  OverflowSearch search;
  while (true) {
    bool ended = false;
    for (const ::hfsplus::tHFSPlusExtentDescriptor& extent : record.extent) {
      const unsigned long long start = extent.startBlock.Get();
      const unsigned long long count = extent.blockCount.Get();
      if (count == 0) {
        ended = true;
        break;
      }
      if (start <= HeaderBlock() || start + count > blockCount)
        hfsplus_damage::ThrowExtent(COMMON_LOCATION, fileId, start, count, start * BlockSize(), fs_hfsplus_walk_cpp::kExtentCorrupted);
      if (SimpleCount(usedBlocks, start, start + count) != 0)
        hfsplus_damage::ThrowClaimedTwice(COMMON_LOCATION, fileId, start, count, start * BlockSize());
      usedBlocks.SetRange(start, start + count, true);
      if (swap) swapFileExcluder->AddExtentFor(fileId, extent);
      sum += count;
    }
    if (sum > total)
      ThrowDamage<InvalidBlockList>(COMMON_LOCATION, hfsplus_damage::FileKind(fileId), fileId, kDamageNoOffset,
                                    "%s: %llu blocks in the extents of a fork of %llu", fs_hfsplus_walk_cpp::kExtentCorrupted,
                                    sum, total);
    if (sum == total) break;
    // The extents overflow file has no overflow records of its own.
    if (ended || fileId == ::hfsplus::kExtentsFileId)
      ThrowDamage<InvalidBlockList>(COMMON_LOCATION, hfsplus_damage::FileKind(fileId), fileId, kDamageNoOffset,
                                    "%s: extents for %llu blocks of a fork of %llu", fs_hfsplus_walk_cpp::kOverflowCorrupted,
                                    sum, total);
    record = FindOverflowRecord(fileId, forkType, static_cast<unsigned int>(sum), search, fs_hfsplus_walk_cpp::kOverflowCorrupted);
  }
  // The trees keep the node counts of their headers, which the header check
  // has bounded by these forks.
  if (fileId >= ::hfsplus::kFirstUserId && fileId != journalInfoFileId && fileId != journalBufferFileId)
    userBlocks += static_cast<unsigned int>(sum);
}

void HFSPlusProcessor::ProcessExtentsFile() {
  if ((attributes & ::hfsplus::kVolumeSparedBlocks) == 0) return;
  badBlocksMap.Init(usedBlocks.Count(), 0);
  if (extentsMeta.treeDepth == 0 || extentsMeta.rootNode == 0) return;
  OverflowSearch search;
  unsigned long long seen = 0;
  while (true) {
    ::hfsplus::tHFSPlusExtentKey wanted{};
    wanted.keyLength.Set(::hfsplus::kExtentKeyLength);
    wanted.forkType = ::hfsplus::kDataFork;
    wanted.fileID.Set(::hfsplus::kBadBlockFileId);
    wanted.startBlock.Set(static_cast<std::uint32_t>(seen));
    ::hfsplus::tBTreeKey key{};
    std::memcpy(&key, &wanted, sizeof wanted);
    if (!FindBTreeRecord(extentsMeta, key, search.node, search.index)) return;
    NodeBuffer& leaf = extentsMeta.GetNodesArray(*this).GetNodeBuffer(search.node, 1);
    const ::hfsplus::NodeView view({leaf.GetBuffer(), extentsMeta.nodeSize});
    const std::span<const unsigned char> found = view.Key(search.index);
    const auto foundKey = ::hfsplus::DecodePrefix<::hfsplus::tHFSPlusExtentKey>(found);
    // The search is a lower bound: a record of another file ends the list.
    if (found.size() < sizeof foundKey || foundKey.fileID.Get() != ::hfsplus::kBadBlockFileId ||
        foundKey.forkType != ::hfsplus::kDataFork || foundKey.startBlock.Get() != seen)
      return;
    ::hfsplus::tHFSPlusExtentRecord record;
    if (!::hfsplus::DecodeFrom(view.Record(search.index).subspan(found.size()), record))
      hfsplus_damage::ThrowNode(COMMON_LOCATION, ::hfsplus::kExtentsFileId, search.node,
                                NodeByte(extentsMeta, search.node), fs_hfsplus_walk_cpp::kExtentCorrupted);
    const unsigned long long before = seen;
    for (const ::hfsplus::tHFSPlusExtentDescriptor& extent : record.extent) {
      const unsigned long long start = extent.startBlock.Get();
      const unsigned long long count = extent.blockCount.Get();
      if ((start == 0) != (count == 0)) hfsplus_damage::ThrowExtent(COMMON_LOCATION, ::hfsplus::kBadBlockFileId, start, count, start * BlockSize(),
                                    fs_hfsplus_walk_cpp::kExtentCorrupted);
      if (count == 0) return;
      if (start + count > blockCount)
        hfsplus_damage::ThrowExtent(COMMON_LOCATION, ::hfsplus::kBadBlockFileId, start, count, start * BlockSize(),
                                    fs_hfsplus_walk_cpp::kExtentCorrupted);
      if (SimpleCount(usedBlocks, start, start + count) != 0)
        hfsplus_damage::ThrowClaimedTwice(COMMON_LOCATION, ::hfsplus::kBadBlockFileId, start, count, start * BlockSize());
      usedBlocks.SetRange(start, start + count, true);
      badBlocksMap.SetRange(start, start + count, true);
      seen += count;
    }
    if (seen == before || seen > 0xFFFFFFFFull)
      hfsplus_damage::ThrowNode(COMMON_LOCATION, ::hfsplus::kExtentsFileId, search.node,
                                NodeByte(extentsMeta, search.node), fs_hfsplus_walk_cpp::kExtentCorrupted);
  }
}

void HFSPlusProcessor::ProcessCatalogFile() {
  if ((catalogMeta.attributes & ::hfsplus::kBTreeVariableIndexKeys) == 0)
    hfsplus_damage::ThrowNode(COMMON_LOCATION, ::hfsplus::kCatalogFileId, 0, NodeByte(catalogMeta, 0),
                              fs_hfsplus_walk_cpp::kHeaderCorrupted);
  // One call per level: the depth is bounded here, not by the disk.
  if (catalogMeta.treeDepth == 0 || catalogMeta.treeDepth > kMaxWalkDepth)
    hfsplus_damage::ThrowNode(COMMON_LOCATION, ::hfsplus::kCatalogFileId, 0, NodeByte(catalogMeta, 0),
                              fs_hfsplus_walk_cpp::kInvalidLevel);
  ::hfsplus::tHFSPlusCatalogKey previous{};
  ProcessCatalogNode(catalogMeta.rootNode, static_cast<unsigned char>(catalogMeta.treeDepth), previous);

  const auto compare = IsCaseSensitive() ? CatalogKeyCompareCaseSensitive : CatalogKeyCompareCaseInsensitive;
  bool paired = catalogRecordKeys.size() == catalogThreadKeys.size();
  for (auto r = catalogRecordKeys.begin(), t = catalogThreadKeys.begin(); paired && r != catalogRecordKeys.end();
       ++r, ++t)
    paired = r->first == t->first && compare(r->second, t->second) == 0;
  catalogRecordKeys.clear();
  catalogThreadKeys.clear();
  if (!paired)
    ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "catalog file", ::hfsplus::kCatalogFileId, kDamageNoOffset,
                                  "%s: a record without its thread or a thread without its record",
                                  fs_hfsplus_walk_cpp::kSpecialFileCorrupted);

  if (hardLinkRefs.empty()) return;
  static constexpr char kPrivate[] = "HFS+ Private Data";
  ::hfsplus::be16 name[21] = {};
  for (unsigned int i = 0; i < 17; ++i) name[4 + i].Set(static_cast<std::uint16_t>(kPrivate[i]));
  const ::hfsplus::tHFSPlusCatalogKey privateKey = fs_hfsplus_walk_cpp::MakeCatalogKey(::hfsplus::kRootFolderId, name, 21);
  auto find = [&](const ::hfsplus::tHFSPlusCatalogKey& wanted, std::span<const unsigned char>& data) {
    unsigned int node = 0;
    unsigned short index = 0;
    if (!FindBTreeRecord(catalogMeta, fs_hfsplus_walk_cpp::AsSearchKey(wanted), node, index)) return false;
    NodeBuffer& leaf = catalogMeta.GetNodesArray(*this).GetNodeBuffer(node, 1);
    const ::hfsplus::NodeView view({leaf.GetBuffer(), catalogMeta.nodeSize});
    data = view.Record(index).subspan(view.Key(index).size());
    return true;
  };
  std::span<const unsigned char> data;
  ::hfsplus::tHFSPlusCatalogFolder folder;
  if (!find(privateKey, data) || !::hfsplus::DecodeFrom(data, folder) ||
      folder.recordType.Get() != ::hfsplus::kFolderRecord)
    ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "private folder", kDamageSingle, kDamageNoOffset,
                                  "%s: \"HFS+ Private Data\" is missing", fs_hfsplus_walk_cpp::kPrivateCorrupted);
  for (const auto& [reference, count] : hardLinkRefs) {
    (void)count;
    ::hfsplus::be16 units[16] = {};
    for (unsigned int i = 0; i < 5; ++i) units[i].Set(static_cast<std::uint16_t>("iNode"[i]));
    unsigned int length = 5;
    NumToUniStr(reference, reinterpret_cast<unsigned short*>(units), length);
    if (!find(fs_hfsplus_walk_cpp::MakeCatalogKey(folder.folderID.Get(), units, length), data))
      ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "hard link", reference, kDamageNoOffset,
                                    "%s: no iNode%u in the private folder", fs_hfsplus_walk_cpp::kHardlinkCorrupted,
                                    static_cast<unsigned int>(reference));
  }
  hardLinkRefs.clear();
}

void HFSPlusProcessor::ProcessCatalogNode(unsigned int node, unsigned char height,
                                          ::hfsplus::tHFSPlusCatalogKey& previous) {
  // Damage in this node, and in its record `i`.
  auto damaged = [&](const char* what) {
    hfsplus_damage::ThrowNode(COMMON_LOCATION, ::hfsplus::kCatalogFileId, node, NodeByte(catalogMeta, node), what);
  };
  auto damagedRecord = [&](unsigned int i, const char* what) {
    ThrowDamage<CorruptNode>(COMMON_LOCATION, hfsplus_damage::NodeKind(::hfsplus::kCatalogFileId), node, NodeByte(catalogMeta, node), "%s: record %u",
                             what, i);
  };
  if (height == 0 || height > kMaxWalkDepth) damaged(fs_hfsplus_walk_cpp::kInvalidLevel);
  NodeBuffer& buffer = catalogMeta.GetNodesArray(*this).GetNodeBuffer(node, height);
  NodeBufferReference pin(buffer);
  const ::hfsplus::NodeView view({buffer.GetBuffer(), catalogMeta.nodeSize});
  if (view.Descriptor().height != height) damaged(fs_hfsplus_walk_cpp::kInvalidLevel);
  if (!view.OffsetsValid()) damaged(fs_hfsplus_walk_cpp::kInvalidOffset);
  const signed char kind = view.Descriptor().kind;
  if (kind != ::hfsplus::kNodeLeaf && kind != ::hfsplus::kNodeIndex) damaged(fs_hfsplus_walk_cpp::kDescriptorCorrupted);
  const auto compare = IsCaseSensitive() ? CatalogKeyCompareCaseSensitive : CatalogKeyCompareCaseInsensitive;

  for (unsigned int i = 0; i < view.RecordCount(); ++i) {
    const std::span<const unsigned char> keyBytes = view.Key(i);
    if (keyBytes.size() < 2) damagedRecord(i, fs_hfsplus_walk_cpp::kInvalidKey);
    const unsigned int keyLength = (Common::LoadBE16(keyBytes.data()) + 1u) & ~1u;
    if (keyLength < ::hfsplus::kCatalogKeyMinLength || keyLength > ::hfsplus::kCatalogKeyMaxLength)
      damagedRecord(i, fs_hfsplus_walk_cpp::kInvalidKey);
    const auto key = ::hfsplus::DecodePrefix<::hfsplus::tHFSPlusCatalogKey>(keyBytes);
    if (previous.keyLength.Get() != 0 && compare(previous, key) >= 0) damagedRecord(i, fs_hfsplus_walk_cpp::kInvalidKey);
    const std::span<const unsigned char> data = view.Record(i).subspan(keyBytes.size());

    if (kind == ::hfsplus::kNodeIndex) {
      if (data.size() < 4) damagedRecord(i, fs_hfsplus_walk_cpp::kInvalidNode);
      const unsigned int child = Common::LoadBE32(data.data());
      if (child == 0 || child >= catalogMeta.totalNodes) damagedRecord(i, fs_hfsplus_walk_cpp::kInvalidNode);
      // The subtree leaves its last key in `previous`: the next index key
      // must follow every key below this one, not only this one.
      ProcessCatalogNode(child, static_cast<unsigned char>(height - 1), previous);
      // The node buffer of this level was not replaced: it stays pinned.
      continue;
    }
    if (data.size() < 2) damagedRecord(i, fs_hfsplus_walk_cpp::kInvalidRecord);
    const unsigned int type = Common::LoadBE16(data.data());
    if (fs_hfsplus_walk_cpp::NameUnits(key) != 0) {
      unsigned int id = 0;
      if (type == ::hfsplus::kFolderRecord) {
        ::hfsplus::tHFSPlusCatalogFolder folder;
        if (!::hfsplus::DecodeFrom(data, folder)) damagedRecord(i, fs_hfsplus_walk_cpp::kInvalidRecord);
        id = folder.folderID.Get();
        if ((id < ::hfsplus::kFirstUserId && id != ::hfsplus::kRootFolderId) || (folder.flags.Get() & 0x0300) != 0)
          damagedRecord(i, fs_hfsplus_walk_cpp::kInvalidRecord);
        if (id != ::hfsplus::kRootFolderId) {
          if ((folder.permissions.fileMode.Get() & fs_hfsplus_walk_cpp::kModeTypeMask) != fs_hfsplus_walk_cpp::kModeDirectory)
            damagedRecord(i, fs_hfsplus_walk_cpp::kInvalidRecord);
          ++folderCount;
        }
        if (excludePagefiles) SwapFileExcluderRef().SearchSwapFileFolders(key, folder);
      } else if (type == ::hfsplus::kFileRecord) {
        ::hfsplus::tHFSPlusCatalogFile file;
        if (!::hfsplus::DecodeFrom(data, file)) damagedRecord(i, fs_hfsplus_walk_cpp::kInvalidRecord);
        id = file.fileID.Get();
        if (id < ::hfsplus::kFirstUserId) damagedRecord(i, fs_hfsplus_walk_cpp::kInvalidRecord);
        const unsigned int mode = file.permissions.fileMode.Get() & fs_hfsplus_walk_cpp::kModeTypeMask;
        // A hard link's own record need not carry a file type: the Linux
        // kernel leaves its permissions zero but for the link reference.
        const bool hardLink = file.fdType.Get() == fs_hfsplus_walk_cpp::kHardLinkType && file.fdCreator.Get() == fs_hfsplus_walk_cpp::kHardLinkCreator &&
                              (mode == fs_hfsplus_walk_cpp::kModeRegular || mode == 0);
        if (hardLink) {
          if (mode == fs_hfsplus_walk_cpp::kModeRegular && excludePagefiles) SwapFileExcluderRef().SearchSwapFiles(key, file);
          ++hardLinkRefs[file.permissions.special.Get()];
          ++hardLinkCount;
        } else if (mode == fs_hfsplus_walk_cpp::kModeFifo) {
          ++fifoCount;
        } else if (mode == fs_hfsplus_walk_cpp::kModeCharDevice) {
          ++charDeviceCount;
        } else if (mode == fs_hfsplus_walk_cpp::kModeBlockDevice) {
          ++blockDeviceCount;
        } else if (mode == fs_hfsplus_walk_cpp::kModeSocket) {
          ++socketCount;
        } else if (mode == fs_hfsplus_walk_cpp::kModeSymlink) {
          ProcessFork(file.dataFork, id, ::hfsplus::kDataFork, false);
          ++symlinkCount;
        } else if (mode == fs_hfsplus_walk_cpp::kModeRegular) {
          if (excludePagefiles) SwapFileExcluderRef().SearchSwapFiles(key, file);
          if (file.fdType.Get() == fs_hfsplus_walk_cpp::kJournalType && journalInfoBlock != 0) {
            if (fs_hfsplus_walk_cpp::NameIs(key, ".journal_info_block")) {
              journalInfoFileId = id;
              const ::hfsplus::tHFSPlusExtentDescriptor& first = file.dataFork.extents.extent[0];
              if (first.startBlock.Get() != journalInfoBlock || first.blockCount.Get() != 1)
                damagedRecord(i, fs_hfsplus_walk_cpp::kJournalInfoCorrupted);
              journalInfoFork = file.dataFork;
            } else if (fs_hfsplus_walk_cpp::NameIs(key, ".journal")) {
              journalBufferFileId = id;
              // The info block as the journal read and checked it.
              const unsigned long long offset = Log().InfoBlock().offset.Get();
              const unsigned long long size = Log().InfoBlock().size.Get();
              const ::hfsplus::tHFSPlusExtentDescriptor& first = file.dataFork.extents.extent[0];
              if (static_cast<unsigned long long>(first.startBlock.Get()) * BlockSize() != offset ||
                  static_cast<unsigned long long>(first.blockCount.Get()) * BlockSize() != size)
                damagedRecord(i, fs_hfsplus_walk_cpp::kJournalInfoCorrupted);
              journalBufferFork = file.dataFork;
            }
          }
          ProcessFork(file.dataFork, id, ::hfsplus::kDataFork, false);
          ProcessFork(file.resourceFork, id, ::hfsplus::kResourceFork, false);
          fileBytes += file.dataFork.logicalSize.Get() + file.resourceFork.logicalSize.Get();
          ++hfsFileCount;
        } else {
          damagedRecord(i, fs_hfsplus_walk_cpp::kInvalidRecord);
        }
      } else {
        damagedRecord(i, fs_hfsplus_walk_cpp::kInvalidRecord);
      }
      if (!catalogRecordKeys.emplace(id, key).second) damagedRecord(i, fs_hfsplus_walk_cpp::kInvalidKey);
    } else {
      if (type != ::hfsplus::kFolderThreadRecord && type != ::hfsplus::kFileThreadRecord)
        damagedRecord(i, fs_hfsplus_walk_cpp::kInvalidRecord);
      const auto thread = ::hfsplus::DecodePrefix<::hfsplus::tHFSPlusCatalogThread>(data);
      const unsigned int units = thread.nodeName.length.Get();
      if (data.size() < 10 || units > 255 || 10u + 2u * units > data.size()) damagedRecord(i, fs_hfsplus_walk_cpp::kInvalidRecord);
      const ::hfsplus::tHFSPlusCatalogKey named = fs_hfsplus_walk_cpp::MakeCatalogKey(thread.parentID.Get(), thread.nodeName.unicode, units);
      const unsigned int id = key.parentID.Get();
      const auto record = catalogRecordKeys.find(id);
      if (record != catalogRecordKeys.end()) {
        if (compare(record->second, named) != 0) damagedRecord(i, fs_hfsplus_walk_cpp::kInvalidKey);
        catalogRecordKeys.erase(record);
      } else if (!catalogThreadKeys.emplace(id, named).second) {
        damagedRecord(i, fs_hfsplus_walk_cpp::kInvalidKey);
      }
      if (id == ::hfsplus::kRootFolderId) {
        std::memset(label, 0, sizeof label);
        for (unsigned int u = 0; u < std::min(units, 255u); ++u) label[u] = thread.nodeName.unicode[u].Get();
      }
    }
    previous = key;
  }
}

void HFSPlusProcessor::ProcessAttributesFile() {
  if ((attributesMeta.attributes & ::hfsplus::kBTreeVariableIndexKeys) == 0)
    hfsplus_damage::ThrowNode(COMMON_LOCATION, ::hfsplus::kAttributesFileId, 0, NodeByte(attributesMeta, 0), fs_hfsplus_walk_cpp::kHeaderCorrupted);
  if (attributesMeta.rootNode == 0) return;
  if (attributesMeta.treeDepth == 0 || attributesMeta.treeDepth > kMaxWalkDepth)
    hfsplus_damage::ThrowNode(COMMON_LOCATION, ::hfsplus::kAttributesFileId, 0, NodeByte(attributesMeta, 0), fs_hfsplus_walk_cpp::kInvalidLevel);
  ::hfsplus::tHFSPlusAttributeKey previous{};
  ProcessAttributesNode(attributesMeta.rootNode, static_cast<unsigned char>(attributesMeta.treeDepth), previous);
}

void HFSPlusProcessor::ProcessAttributesNode(unsigned int node, unsigned char height,
                                             ::hfsplus::tHFSPlusAttributeKey& previous) {
  // Damage in this node, and in its record `i`.
  auto damaged = [&](const char* what) {
    hfsplus_damage::ThrowNode(COMMON_LOCATION, ::hfsplus::kAttributesFileId, node, NodeByte(attributesMeta, node), what);
  };
  auto damagedRecord = [&](unsigned int i, const char* what) {
    ThrowDamage<CorruptNode>(COMMON_LOCATION, hfsplus_damage::NodeKind(::hfsplus::kAttributesFileId), node, NodeByte(attributesMeta, node), "%s: record %u",
                             what, i);
  };
  if (height == 0 || height > kMaxWalkDepth) damaged(fs_hfsplus_walk_cpp::kInvalidLevel);
  NodeBuffer& buffer = attributesMeta.GetNodesArray(*this).GetNodeBuffer(node, height);
  NodeBufferReference pin(buffer);
  const ::hfsplus::NodeView view({buffer.GetBuffer(), attributesMeta.nodeSize});
  if (view.Descriptor().height != height) damaged(fs_hfsplus_walk_cpp::kInvalidLevel);
  if (!view.OffsetsValid()) damaged(fs_hfsplus_walk_cpp::kInvalidOffset);
  const signed char kind = view.Descriptor().kind;
  if (kind != ::hfsplus::kNodeLeaf && kind != ::hfsplus::kNodeIndex) damaged(fs_hfsplus_walk_cpp::kDescriptorCorrupted);

  for (unsigned int i = 0; i < view.RecordCount(); ++i) {
    const std::span<const unsigned char> keyBytes = view.Key(i);
    if (keyBytes.size() < 2) damagedRecord(i, fs_hfsplus_walk_cpp::kInvalidKey);
    const unsigned int keyLength = (Common::LoadBE16(keyBytes.data()) + 1u) & ~1u;
    if (keyLength < 16 || keyLength > 266) damagedRecord(i, fs_hfsplus_walk_cpp::kInvalidKey);
    const auto key = ::hfsplus::DecodePrefix<::hfsplus::tHFSPlusAttributeKey>(keyBytes);
    if (previous.keyLength.Get() != 0 && AttributeKeyCompare(previous, key) >= 0)
      damagedRecord(i, fs_hfsplus_walk_cpp::kInvalidKey);
    const std::span<const unsigned char> data = view.Record(i).subspan(keyBytes.size());
    if (kind == ::hfsplus::kNodeIndex) {
      if (data.size() < 4) damagedRecord(i, fs_hfsplus_walk_cpp::kInvalidNode);
      const unsigned int child = Common::LoadBE32(data.data());
      if (child == 0 || child >= attributesMeta.totalNodes) damagedRecord(i, fs_hfsplus_walk_cpp::kInvalidNode);
      ProcessAttributesNode(child, static_cast<unsigned char>(height - 1), previous);
      continue;
    }
    if (data.size() < 4) damagedRecord(i, fs_hfsplus_walk_cpp::kInvalidRecord);
    const std::uint32_t type = Common::LoadBE32(data.data());
    unsigned int at = 0;
    if (type == fs_hfsplus_walk_cpp::kAttrInlineData) {
      previous = key;
      continue;
    }
    if (type == fs_hfsplus_walk_cpp::kAttrForkData)
      at = 24;
    else if (type == fs_hfsplus_walk_cpp::kAttrExtents)
      at = 8;
    else
      damagedRecord(i, fs_hfsplus_walk_cpp::kInvalidRecord);
    ::hfsplus::tHFSPlusExtentRecord record;
    if (!::hfsplus::DecodeFrom(data.subspan(std::min<std::size_t>(at, data.size())), record))
      damagedRecord(i, fs_hfsplus_walk_cpp::kInvalidRecord);
    for (const ::hfsplus::tHFSPlusExtentDescriptor& extent : record.extent) {
      const unsigned long long start = extent.startBlock.Get();
      const unsigned long long count = extent.blockCount.Get();
      if (count == 0) continue;
      // The same range check as every other fork's.
      if (start <= HeaderBlock() || start + count > blockCount) damagedRecord(i, fs_hfsplus_walk_cpp::kExtentCorrupted);
      if (SimpleCount(usedBlocks, start, start + count) != 0)
        hfsplus_damage::ThrowClaimedTwice(COMMON_LOCATION, ::hfsplus::kAttributesFileId, start, count, start * BlockSize());
      usedBlocks.SetRange(start, start + count, true);
      // User data outside the special files, as the fast read counts it.
      userBlocks += static_cast<unsigned int>(count);
    }
    previous = key;
  }
}

}  // namespace resizer
