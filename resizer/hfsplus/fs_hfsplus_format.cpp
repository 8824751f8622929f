// A new, empty volume in the geometry CalculateParameters chose, and the
// label change of an existing one.
//
// A new volume, in allocation blocks: the boot area and the header, the
// allocation file, the journal info block and the journal (from 8.5 MiB),
// the extents overflow tree, the catalog tree, free space, and the block
// of the alternate header at the end. The journal's own blocks are left as
// they are: the info block asks for the journal to be initialised.
//
// The boot area is the volume's first 1,024 bytes and nothing more; the
// header follows it at byte 1,024. With sectors above 1,024 bytes both
// share sector 0, so they go out in one write; the alternate header lies
// 1,024 bytes before the end, inside the last sector.

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/endian.h"
#include "common/int_math.h"
#include "common/time.h"
#include "resizer/errors.h"
#include "resizer/hfsplus/allocation_file.h"
#include "resizer/hfsplus/catalog_file.h"
#include "resizer/hfsplus/extents_overflow_file.h"
#include "resizer/hfsplus/fs_hfsplus.h"
#include "resizer/hfsplus/journal_metadata_file.h"
#include "resizer/hfsplus/raw_volume_manipulator.h"

namespace resizer {

namespace fs_hfsplus_format_cpp { namespace {

constexpr const char* kHeaderDoesNotFit = "Internal error: Volume header does not fit its sector";
constexpr unsigned int kJournalInfoBytes = sizeof(::hfsplus::tJournalInfoBlock);
constexpr unsigned int kFileRecordFlagsThread = 0x0002;
constexpr unsigned short kRegularFileMode = 0x8000;
constexpr unsigned char kNoDump = 0x01;
// Invisible, name locked.
constexpr unsigned short kJournalFinderFlags = 0x5000;
// The allocation file goes out in pieces of this many bytes.
constexpr unsigned long long kAllocationChunk = 1u << 20;

// Map nodes a tree of `totalNodes` nodes needs beyond its header node's
// map record.
unsigned int MapNodeCount(unsigned int nodeSize, unsigned int totalNodes) {
  if (totalNodes <= 8ull * nodeSize - 2048) return 0;
  const unsigned long long d = (static_cast<unsigned long long>(totalNodes) + 1887) / (nodeSize - 20);
  return d >= 8 ? static_cast<unsigned int>(d / 8) : 0;
}

// A B-tree node being built: records appended one after the other, the
// offset table at the end.
class NodeBuilder {
 public:
  NodeBuilder(unsigned int nodeSize, signed char kind, unsigned char height)
      : m_bytes(nodeSize, 0), m_size(nodeSize) {
    m_bytes[8] = static_cast<unsigned char>(kind);
    m_bytes[9] = height;
  }
  void SetForwardLink(unsigned int link) { Common::StoreBE32(m_bytes.data(), link); }
  // Appends a record; the node must hold it with the offset table grown by
  // one entry.
  void Add(const void* first, unsigned int firstBytes, const void* second = nullptr, unsigned int secondBytes = 0) {
    const unsigned int n = static_cast<unsigned int>(m_offsets.size());
    const unsigned int table = 2 * (n + 2);
    if (m_used + firstBytes + secondBytes + table > m_size)
      ThrowInternal(COMMON_LOCATION, "Internal error: Buffer has no free space");
    m_offsets.push_back(m_used);
    std::memcpy(m_bytes.data() + m_used, first, firstBytes);
    if (secondBytes != 0) std::memcpy(m_bytes.data() + m_used + firstBytes, second, secondBytes);
    m_used += firstBytes + secondBytes;
  }
  // A record of `bytes` zero bytes, returned for filling.
  unsigned char* AddZeros(unsigned int bytes) {
    const unsigned int at = m_used;
    std::vector<unsigned char> zeros(bytes, 0);
    Add(zeros.data(), bytes);
    return m_bytes.data() + at;
  }
  // The descriptor's count and the table: each record's offset, then the
  // free space's.
  const std::vector<unsigned char>& Finish() {
    const unsigned int n = static_cast<unsigned int>(m_offsets.size());
    Common::StoreBE16(m_bytes.data() + 10, static_cast<std::uint16_t>(n));
    for (unsigned int i = 0; i < n; ++i)
      Common::StoreBE16(m_bytes.data() + m_size - 2 * (i + 1), static_cast<std::uint16_t>(m_offsets[i]));
    Common::StoreBE16(m_bytes.data() + m_size - 2 * (n + 1), static_cast<std::uint16_t>(m_used));
    return m_bytes;
  }

 private:
  std::vector<unsigned char> m_bytes;
  unsigned int m_size;
  unsigned int m_used = ::hfsplus::kNodeDescriptorBytes;
  std::vector<unsigned int> m_offsets;
};

// A catalog key (parent, name) as stored: its length word, the parent and
// the counted name, `units` big-endian units.
std::vector<unsigned char> CatalogKeyBytes(unsigned int parent, const unsigned short* units, unsigned short count) {
  std::vector<unsigned char> key(8 + 2u * count, 0);
  Common::StoreBE16(key.data(), static_cast<std::uint16_t>(6 + 2u * count));
  Common::StoreBE32(key.data() + 2, parent);
  Common::StoreBE16(key.data() + 6, count);
  if (count != 0) std::memcpy(key.data() + 8, units, 2u * count);
  return key;
}

struct Name {
  unsigned short units[::hfsplus::kMaxNameUnits] = {};
  unsigned short length = 0;
  explicit Name(const char* text) { UTF8ToUnicode(text, units, ::hfsplus::kMaxNameUnits, &length); }
};

// A thread record: its type, the parent and the counted name.
std::vector<unsigned char> ThreadBytes(std::uint16_t type, unsigned int parent, const Name& name) {
  ::hfsplus::tHFSPlusCatalogThread thread{};
  thread.recordType.Set(type);
  thread.parentID.Set(parent);
  thread.nodeName.length.Set(name.length);
  std::memcpy(thread.nodeName.unicode, name.units, 2u * name.length);
  std::vector<unsigned char> bytes(10 + 2u * name.length);
  std::memcpy(bytes.data(), &thread, bytes.size());
  return bytes;
}

} }  // namespace fs_hfsplus_format_cpp

void HFSPlusProcessor::InitVolumeHeader(::hfsplus::tHFSPlusVolumeHeader& header) {
  const unsigned long long b = BlockSize();
  const unsigned long long g = 1024 / b;
  const unsigned long long tail = Common::CeilDiv(1024, b);
  const bool journaled = journalBlocks != 0;
  InitSignatureAndVersion(header);

  attributes = ::hfsplus::kVolumeUnmounted;
  lastMountedVersion = static_cast<unsigned int>('1') << 24 | static_cast<unsigned int>('0') << 16 |
                       static_cast<unsigned int>('.') << 8 | static_cast<unsigned int>('0');
  currentTime = CurrentTime() + ::hfsplus::kHfsEpochToUnixSeconds;
  // The local time zone is always known here: the creation date is local.
  createDate = static_cast<unsigned int>(static_cast<long long>(currentTime) - TimeZoneBias() / 1000);
  checkedDate = currentTime;
  backupDate = 0;
  hfsFileCount = 0;
  folderCount = 0;
  nextCatalogID = ::hfsplus::kFirstUserId;
  nextFileId = ::hfsplus::kFirstUserId;
  writeCount = 0;
  encodingsBitmap = 1;
  rsrcClumpSize = dataClumpSize = static_cast<unsigned int>(16 * b);
  std::memset(finderInfo, 0, sizeof finderInfo);
  // The volume's identifier, which blkid shows as its UUID.
  unsigned long long id = 0;
  std::memcpy(&id, volumeId, 8);
  finderInfo[6].Set(static_cast<unsigned int>(id >> 32));
  finderInfo[7].Set(static_cast<unsigned int>(id));
  std::memset(volumeId + 8, 0, 8);

  const unsigned long long allocation = Common::CeilDiv(Common::CeilDiv(blockCount, 8), b);
  allocationFork = {};
  allocationFork.logicalSize.Set(allocation * b);
  allocationFork.clumpSize.Set(static_cast<unsigned int>(allocation * b));
  allocationFork.totalBlocks.Set(static_cast<unsigned int>(allocation));
  allocationFork.extents.extent[0].startBlock.Set(static_cast<unsigned int>(g + 1));
  allocationFork.extents.extent[0].blockCount.Set(static_cast<unsigned int>(allocation));
  unsigned long long next = g + allocation + 1;
  unsigned long long used = g + allocation + 1 + tail;

  journalInfoBlock = 0;
  journalInfoFork = {};
  journalBufferFork = {};
  journalInfoFileId = journalBufferFileId = 0;
  if (journaled) {
    attributes |= ::hfsplus::kVolumeJournaled;
    hfsFileCount = 2;
    nextCatalogID = ::hfsplus::kFirstUserId + 2;
    journalInfoBlock = static_cast<unsigned int>(next);
    next += journalBlocks + 1ull;
    used += journalBlocks + 1ull;
  }

  auto placeTree = [&](::hfsplus::tHFSPlusForkData& fork, HFSxBTreeMeta& meta, unsigned int fileId, bool catalog) {
    const unsigned int clump = CalcBTreeClumpSize(meta.nodeSize, catalog);
    const unsigned long long blocks = clump / b;
    fork = {};
    fork.logicalSize.Set(clump);
    fork.clumpSize.Set(clump);
    fork.totalBlocks.Set(static_cast<unsigned int>(blocks));
    fork.extents.extent[0].startBlock.Set(static_cast<unsigned int>(next));
    fork.extents.extent[0].blockCount.Set(static_cast<unsigned int>(blocks));
    // The meta describes the tree as written, also where the geometry
    // planned a larger file.
    const unsigned int nodeSize = meta.nodeSize;
    meta.Init(fileId, static_cast<unsigned int>(next));
    meta.nodeSize = nodeSize;
    meta.totalNodes = clump / nodeSize;
    next += blocks;
    return blocks;
  };
  const unsigned long long e = placeTree(extentsFork, extentsMeta, ::hfsplus::kExtentsFileId, false);
  const unsigned long long c = placeTree(catalogFork, catalogMeta, ::hfsplus::kCatalogFileId, true);
  attributesFork = {};
  startupFork = {};
  attributesMeta = HFSxBTreeMeta();

  reservedBlocks = static_cast<unsigned int>(next);
  freeBlocks = blockCount - (used + e + c);
  nextAllocation = GetNextAllocation(static_cast<unsigned int>(used + e + c - g + 10 * c));
  userBlocks = 0;
  fileCount = hfsFileCount;
  directoryCount = 1;
  fileBytes = 0;

  header.attributes.Set(attributes);
  std::memcpy(header.lastMountedVersion, "10.0", 4);
  header.journalInfoBlock.Set(journalInfoBlock);
  header.createDate.Set(createDate);
  header.modifyDate.Set(currentTime);
  header.checkedDate.Set(checkedDate);
  header.fileCount.Set(hfsFileCount);
  header.folderCount.Set(folderCount);
  header.blockSize.Set(static_cast<unsigned int>(b));
  header.totalBlocks.Set(static_cast<unsigned int>(blockCount));
  header.freeBlocks.Set(static_cast<unsigned int>(freeBlocks));
  header.nextAllocation.Set(nextAllocation);
  header.rsrcClumpSize.Set(rsrcClumpSize);
  header.dataClumpSize.Set(dataClumpSize);
  header.nextCatalogID.Set(nextCatalogID);
  header.encodingsBitmap.Set(encodingsBitmap);
  std::memcpy(header.finderInfo, finderInfo, sizeof finderInfo);
  header.allocationFile = allocationFork;
  header.extentsFile = extentsFork;
  header.catalogFile = catalogFork;
}

unsigned int HFSPlusProcessor::HeaderAreaSectors() const {
  // The boot area's own sectors when it has them, the header's sector and
  // the alternate header's.
  return (sectorSize <= ::hfsplus::kVolumeHeaderOffset ? ::hfsplus::kVolumeHeaderOffset / sectorSize : 0) + 2;
}

void HFSPlusProcessor::WriteHeaderArea(const ::hfsplus::tHFSPlusVolumeHeader& header, const unsigned char* boot) {
  if (sectorSize < ::hfsplus::kVolumeHeaderBytes) ThrowInternal(COMMON_LOCATION, fs_hfsplus_format_cpp::kHeaderDoesNotFit);
  AlignedBuffer buffer;
  // The boot area and a whole sector of header after it.
  const unsigned int bufferBytes = 2 * std::max(sectorSize, ::hfsplus::kVolumeHeaderOffset);
  buffer.Allocate(bufferBytes, sectorSize);
  unsigned char* bytes = buffer.Data();
  std::memset(bytes, 0, bufferBytes);
  if (boot != nullptr) std::memcpy(bytes, boot, ::hfsplus::kVolumeHeaderOffset);
  if (!::hfsplus::EncodeTo(header, std::span<unsigned char>(bytes + ::hfsplus::kVolumeHeaderOffset,
                                                             ::hfsplus::kVolumeHeaderBytes)))
    ThrowInternal(COMMON_LOCATION, fs_hfsplus_format_cpp::kHeaderDoesNotFit);
  if (sectorSize <= ::hfsplus::kVolumeHeaderOffset) {
    // The boot area first, then the header in the sector after it.
    const unsigned int bootSectors = ::hfsplus::kVolumeHeaderOffset / sectorSize;
    Write(0, bootSectors, bytes);
    Write(bootSectors, 1, bytes + ::hfsplus::kVolumeHeaderOffset);
  } else {
    Write(0, 1, bytes);
  }
  UpdateProgress();

  const unsigned long long n = BytesToSectors(::hfsplus::kVolumeHeaderOffset);
  if (fsSectors < n) ThrowInternal(COMMON_LOCATION, fs_hfsplus_format_cpp::kHeaderDoesNotFit);
  const unsigned int within = (sectorSize - ::hfsplus::kVolumeHeaderOffset % sectorSize) % sectorSize;
  std::memset(bytes, 0, sectorSize);
  if (!::hfsplus::EncodeTo(header, std::span<unsigned char>(bytes + within, ::hfsplus::kVolumeHeaderBytes)))
    ThrowInternal(COMMON_LOCATION, fs_hfsplus_format_cpp::kHeaderDoesNotFit);
  Write(fsSectors - n, 1, bytes);
  UpdateProgress();
}

void HFSPlusProcessor::Format() {
  // Only a geometry that CalculateParameters made can be written.
  if (disk == nullptr || sectorSize == 0 || blockCount == 0 || BlockSize() == 0 || extentsMeta.nodeSize == 0 ||
      catalogMeta.nodeSize == 0)
    throw FormatImpossible(COMMON_LOCATION);
  const unsigned long long b = BlockSize();
  ::hfsplus::tHFSPlusVolumeHeader header{};
  InitVolumeHeader(header);
  const bool journaled = journalBlocks != 0;

  const unsigned long long allocation = allocationFork.totalBlocks.Get();
  const unsigned int extentsClump = extentsFork.logicalSize.Get() > 0xFFFFFFFFull
                                        ? 0
                                        : static_cast<unsigned int>(extentsFork.logicalSize.Get());
  const unsigned int catalogClump = static_cast<unsigned int>(catalogFork.logicalSize.Get());
  const unsigned long long extentNodes = 1 + fs_hfsplus_format_cpp::MapNodeCount(extentsMeta.nodeSize, extentsClump / extentsMeta.nodeSize);
  const unsigned long long catalogNodes = 2 + fs_hfsplus_format_cpp::MapNodeCount(catalogMeta.nodeSize, catalogClump / catalogMeta.nodeSize);
  // The nodes are counted in sectors: a node smaller than a block is
  // written alone.
  const unsigned long long planned = blockSectors * (allocation + (journaled ? 1 : 0)) +
                                     (extentsMeta.nodeSize * extentNodes + catalogMeta.nodeSize * catalogNodes) /
                                         sectorSize +
                                     HeaderAreaSectors();
  sectorsWritten = 0;
  sectorsToCopy = planned;
  progress.Init(planned, sectorSize);

  if (journaled) {
    AlignedBuffer block;
    block.Allocate(b, sectorSize);
    std::memset(block.Data(), 0xDB, b);
    std::memset(block.Data(), 0, fs_hfsplus_format_cpp::kJournalInfoBytes);
    ::hfsplus::tJournalInfoBlock info{};
    info.flags.Set(::hfsplus::kJournalInFS | ::hfsplus::kJournalNeedInit);
    info.offset.Set(b * (journalInfoBlock + 1ull));
    info.size.Set(b * journalBlocks);
    std::memcpy(block.Data(), &info, sizeof info);
    Write(static_cast<unsigned long long>(journalInfoBlock) * blockSectors, blockSectors, block.Data());
    UpdateProgress();
    // The journal files' forks as the catalog will name them.
    journalInfoFork.logicalSize.Set(b);
    journalInfoFork.totalBlocks.Set(1);
    journalInfoFork.extents.extent[0].startBlock.Set(journalInfoBlock);
    journalInfoFork.extents.extent[0].blockCount.Set(1);
    journalBufferFork.logicalSize.Set(b * journalBlocks);
    journalBufferFork.totalBlocks.Set(journalBlocks);
    journalBufferFork.extents.extent[0].startBlock.Set(journalInfoBlock + 1);
    journalBufferFork.extents.extent[0].blockCount.Set(journalBlocks);
  }

  // The allocation file: the initial layout and the alternate header's
  // blocks in use, most significant bit first.
  {
    const unsigned long long bytes = allocation * b;
    const unsigned long long tailFirst = blockCount - std::min<unsigned long long>(Common::CeilDiv(1024, b), blockCount);
    const unsigned long long chunk = std::min(bytes, std::max(fs_hfsplus_format_cpp::kAllocationChunk / b, 1ull) * b);
    AlignedBuffer buffer;
    buffer.Allocate(chunk, sectorSize);
    const unsigned long long start = allocationFork.extents.extent[0].startBlock.Get();
    for (unsigned long long at = 0; at < bytes; at += chunk) {
      const unsigned long long piece = std::min(chunk, bytes - at);
      std::memset(buffer.Data(), 0, piece);
      auto mark = [&](unsigned long long first, unsigned long long end) {
        first = std::max(first, at * 8);
        end = std::min(end, (at + piece) * 8);
        for (unsigned long long bit = first; bit < end; ++bit)
          buffer.Data()[bit / 8 - at] |= static_cast<unsigned char>(0x80u >> (bit % 8));
      };
      mark(0, reservedBlocks);
      mark(tailFirst, blockCount);
      Write((start + at / b) * blockSectors, piece / sectorSize, buffer.Data());
      UpdateProgress();
    }
  }

  CreateExtentsFile(extentsFork.extents.extent[0].startBlock.Get(), extentsClump);
  UpdateProgress();
  CreateCatalogFile(catalogFork.extents.extent[0].startBlock.Get(), catalogClump);
  UpdateProgress();

  WriteHeaderArea(header, nullptr);
  CheckSectorsCopied();

  if (journaled) {
    journalInfoFileId = ::hfsplus::kFirstUserId + 1;
    journalBufferFileId = ::hfsplus::kFirstUserId;
  }
  std::memset(label, 0, sizeof label);
  const fs_hfsplus_format_cpp::Name untitled("untitled");
  for (unsigned int i = 0; i < untitled.length; ++i)
    label[i] = Common::LoadBE16(reinterpret_cast<const unsigned char*>(untitled.units + i));
  usedBlocks.Init(blockCount, 0);
  usedBlocks.SetRange(0, reservedBlocks, true);
  usedBlocks.SetRange(blockCount - std::min<unsigned long long>(Common::CeilDiv(1024, b), blockCount), blockCount, true);
  minimalCloneSectors = static_cast<unsigned long long>(blockCount - freeBlocks) * blockSectors;
}

// The header node of a tree: descriptor, header record, user record, map
// record; the map nodes it needs after it.
void HFSPlusProcessor::CreateExtentsFile(unsigned int start, unsigned int clump) {
  const unsigned int nodeSize = extentsMeta.nodeSize;
  const unsigned int totalNodes = clump / nodeSize;
  const unsigned int maps = fs_hfsplus_format_cpp::MapNodeCount(nodeSize, totalNodes);
  if (totalNodes < 1 + maps) ThrowInternal(COMMON_LOCATION, "Internal error: Invalid node number");

  ::hfsplus::tBTHeaderRec record{};
  record.nodeSize.Set(static_cast<std::uint16_t>(nodeSize));
  record.maxKeyLength.Set(::hfsplus::kExtentKeyLength);
  record.totalNodes.Set(totalNodes);
  record.freeNodes.Set(totalNodes - 1 - maps);
  record.clumpSize.Set(clump);
  record.attributes.Set(::hfsplus::kBTreeBigKeys);
  WriteHeaderNode(nodeSize, start, record, maps, 1);
}

void HFSPlusProcessor::CreateCatalogFile(unsigned int start, unsigned int clump) {
  const unsigned int nodeSize = catalogMeta.nodeSize;
  const unsigned int totalNodes = clump / nodeSize;
  const unsigned int maps = fs_hfsplus_format_cpp::MapNodeCount(nodeSize, totalNodes);
  if (totalNodes < 2 + maps) ThrowInternal(COMMON_LOCATION, "Internal error: Invalid node number");

  ::hfsplus::tBTHeaderRec record{};
  record.treeDepth.Set(1);
  record.rootNode.Set(1);
  record.leafRecords.Set(journalBlocks != 0 ? 6 : 2);
  record.firstLeafNode.Set(1);
  record.lastLeafNode.Set(1);
  record.nodeSize.Set(static_cast<std::uint16_t>(nodeSize));
  record.maxKeyLength.Set(::hfsplus::kCatalogKeyMaxLength);
  record.totalNodes.Set(totalNodes);
  record.freeNodes.Set(totalNodes - 2 - maps);
  record.clumpSize.Set(clump);
  record.attributes.Set(::hfsplus::kBTreeBigKeys | ::hfsplus::kBTreeVariableIndexKeys);
  InitCatalogFileCompareType(record);
  WriteHeaderNode(nodeSize, start, record, maps, 2);
  CreateCatalogRoot(start);
}

void HFSPlusProcessor::WriteHeaderNode(unsigned int nodeSize, unsigned int start, const ::hfsplus::tBTHeaderRec& record,
                                       unsigned int maps, unsigned int firstMap) {
  if (nodeSize < 512 || nodeSize % sectorSize != 0) ThrowInternal(COMMON_LOCATION, "Internal error: Invalid node size");
  fs_hfsplus_format_cpp::NodeBuilder node(nodeSize, ::hfsplus::kNodeHeader, 0);
  if (maps != 0) node.SetForwardLink(firstMap);
  node.Add(&record, sizeof record);
  node.AddZeros(128);
  const unsigned int mapBytes = nodeSize - ::hfsplus::kHeaderNodeOverhead;
  unsigned char* map = node.AddZeros(mapBytes);
  const unsigned long long inUse = record.totalNodes.Get() - record.freeNodes.Get();
  for (unsigned long long n = 0; n < inUse && n < 8ull * mapBytes; ++n)
    map[n / 8] |= static_cast<unsigned char>(0x80u >> (n % 8));
  const std::vector<unsigned char>& bytes = node.Finish();
  AlignedBuffer buffer;
  buffer.Allocate(nodeSize, sectorSize);
  std::memcpy(buffer.Data(), bytes.data(), nodeSize);
  Write(static_cast<unsigned long long>(start) * blockSectors, nodeSize / sectorSize, buffer.Data());
  if (maps != 0) CreateMapNodes(nodeSize, start, firstMap, maps);
}

void HFSPlusProcessor::CreateMapNodes(unsigned int nodeSize, unsigned int start, unsigned int first,
                                      unsigned int count) {
  if (nodeSize < 512 || nodeSize % sectorSize != 0) ThrowInternal(COMMON_LOCATION, "Internal error: Invalid node size");
  AlignedBuffer buffer;
  buffer.Allocate(nodeSize, sectorSize);
  for (unsigned int i = 1; i <= count; ++i) {
    fs_hfsplus_format_cpp::NodeBuilder node(nodeSize, ::hfsplus::kNodeMap, 0);
    node.SetForwardLink(i == count ? 0 : first + i);
    node.AddZeros(nodeSize - ::hfsplus::kMapNodeOverhead);
    const std::vector<unsigned char>& bytes = node.Finish();
    std::memcpy(buffer.Data(), bytes.data(), nodeSize);
    const unsigned long long sector = static_cast<unsigned long long>(start) * blockSectors +
                                      static_cast<unsigned long long>(first + i - 1) * nodeSize / sectorSize;
    Write(sector, nodeSize / sectorSize, buffer.Data());
  }
}

void HFSPlusProcessor::CreateCatalogRoot(unsigned int block) {
  const unsigned int nodeSize = catalogMeta.nodeSize;
  const bool journaled = journalBlocks != 0;
  const unsigned long long b = BlockSize();
  fs_hfsplus_format_cpp::NodeBuilder node(nodeSize, ::hfsplus::kNodeLeaf, 1);
  const fs_hfsplus_format_cpp::Name untitled("untitled");

  ::hfsplus::tHFSPlusCatalogFolder folder{};
  folder.recordType.Set(::hfsplus::kFolderRecord);
  InitCatalogFolderFlags(folder);
  folder.valence.Set(journaled ? 2 : 0);
  folder.folderID.Set(::hfsplus::kRootFolderId);
  folder.createDate.Set(currentTime);
  folder.contentModDate.Set(currentTime);
  const std::vector<unsigned char> rootKey = fs_hfsplus_format_cpp::CatalogKeyBytes(::hfsplus::kRootParentId, untitled.units, untitled.length);
  node.Add(rootKey.data(), static_cast<unsigned int>(rootKey.size()), &folder, sizeof folder);

  const std::vector<unsigned char> threadKey = fs_hfsplus_format_cpp::CatalogKeyBytes(::hfsplus::kRootFolderId, nullptr, 0);
  const std::vector<unsigned char> thread = fs_hfsplus_format_cpp::ThreadBytes(::hfsplus::kFolderThreadRecord, ::hfsplus::kRootParentId, untitled);
  node.Add(threadKey.data(), static_cast<unsigned int>(threadKey.size()), thread.data(),
           static_cast<unsigned int>(thread.size()));

  nextFileId = ::hfsplus::kFirstUserId;
  if (journaled) {
    struct JournalFile {
      fs_hfsplus_format_cpp::Name name;
      unsigned int first;
      unsigned int blocks;
      unsigned int id;
    };
    JournalFile files[] = {{fs_hfsplus_format_cpp::Name(".journal"), journalInfoBlock + 1, journalBlocks, 0},
                           {fs_hfsplus_format_cpp::Name(".journal_info_block"), journalInfoBlock, 1, 0}};
    for (JournalFile& f : files) {
      f.id = nextFileId++;
      ::hfsplus::tHFSPlusCatalogFile file{};
      file.recordType.Set(::hfsplus::kFileRecord);
      file.flags.Set(fs_hfsplus_format_cpp::kFileRecordFlagsThread);
      file.fileID.Set(f.id);
      file.createDate.Set(currentTime + 1);
      file.contentModDate.Set(currentTime + 1);
      file.permissions.fileMode.Set(fs_hfsplus_format_cpp::kRegularFileMode);
      file.permissions.ownerFlags = fs_hfsplus_format_cpp::kNoDump;
      file.fdType.Set(Common::LoadBE32(reinterpret_cast<const unsigned char*>("jrnl")));
      file.fdCreator.Set(Common::LoadBE32(reinterpret_cast<const unsigned char*>("hfs+")));
      file.fdFlags.Set(fs_hfsplus_format_cpp::kJournalFinderFlags);
      file.dataFork.logicalSize.Set(static_cast<unsigned long long>(f.blocks) * b);
      file.dataFork.totalBlocks.Set(f.blocks);
      file.dataFork.extents.extent[0].startBlock.Set(f.first);
      file.dataFork.extents.extent[0].blockCount.Set(f.blocks);
      const std::vector<unsigned char> key = fs_hfsplus_format_cpp::CatalogKeyBytes(::hfsplus::kRootFolderId, f.name.units, f.name.length);
      node.Add(key.data(), static_cast<unsigned int>(key.size()), &file, sizeof file);
    }
    for (const JournalFile& f : files) {
      const std::vector<unsigned char> key = fs_hfsplus_format_cpp::CatalogKeyBytes(f.id, nullptr, 0);
      const std::vector<unsigned char> fileThread = ThreadBytes(::hfsplus::kFileThreadRecord, ::hfsplus::kRootFolderId, f.name);
      node.Add(key.data(), static_cast<unsigned int>(key.size()), fileThread.data(),
               static_cast<unsigned int>(fileThread.size()));
    }
  }

  const std::vector<unsigned char>& bytes = node.Finish();
  AlignedBuffer buffer;
  buffer.Allocate(nodeSize, sectorSize);
  std::memcpy(buffer.Data(), bytes.data(), nodeSize);
  Write(static_cast<unsigned long long>(block) * blockSectors + nodeSize / sectorSize, nodeSize / sectorSize,
        buffer.Data());
}

void HFSPlusProcessor::SetVolumeLabel(const FormatParameters& format) {
  if (!format.SetVolumeLabel) return;
  // A node name holds 255 units: a longer label is refused before the
  // journal is replayed or anything is written.
  const unsigned short units = CountUnicodeSymbols(format.VolumeLabel, 256);
  if (units > ::hfsplus::kMaxNameUnits) throw UnableToSetVolumeLabel(COMMON_LOCATION);
  DisableCancel();
  std::memcpy(label, format.VolumeLabel, sizeof label);

  if (Log().RealReplay()) ReadSuperblockAfterJournalReplay();
  usedBlocks.Init(blockCount, 0);
  Bitmap bitmap;
  LoadBitmap(bitmap, true);
  extentsMeta.Init(::hfsplus::kExtentsFileId, extentsFork.extents.extent[0].startBlock.Get());
  LoadBTreeMetadata(extentsMeta);
  catalogMeta.Init(::hfsplus::kCatalogFileId, catalogFork.extents.extent[0].startBlock.Get());
  LoadBTreeMetadata(catalogMeta);

  // The volume is its own source and target, all of it shared: nothing
  // moves.
  overlapStart = static_cast<unsigned int>(BytesToBlocks(1536));
  overlapEnd = static_cast<unsigned int>(blockCount);
  using hfsplus::RelocatedAllocationFile;
  using hfsplus::RelocatedCatalogFile;
  using hfsplus::RelocatedExtentsOverflowFile;
  using hfsplus::JournalSpecialFile;
  using hfsplus::RelocatedSpecialFile;
  auto m = std::make_unique<HFSPlusRawVolumeManipulator>(*this, *this);
  auto allocation = std::make_unique<RelocatedAllocationFile>(*m, allocationFork, bitmap, m->SrcBlockCount(), m->DestBlockCount());
  auto extents = std::make_unique<RelocatedExtentsOverflowFile>(*m, *allocation, extentsFork, extentsMeta.nodeSize);
  auto journalFiles = std::make_unique<JournalSpecialFile>(journalInfoFileId, journalInfoFork, journalBufferFileId,
                                                           journalBufferFork, *m, *allocation, Log());
  auto catalog =
      std::make_unique<RelocatedCatalogFile>(*m, *allocation, *extents, *journalFiles, catalogFork, catalogMeta.nodeSize);
  for (RelocatedSpecialFile* f : {static_cast<RelocatedSpecialFile*>(allocation.get()), static_cast<RelocatedSpecialFile*>(&journalFiles->infoBlockFile),
                         static_cast<RelocatedSpecialFile*>(&journalFiles->journalBufferFile), static_cast<RelocatedSpecialFile*>(extents.get()),
                         static_cast<RelocatedSpecialFile*>(catalog.get())}) {
    f->working = f->current;
    f->destination = f->current;
    f->workingCopyMade = 1;
    if (f != extents.get()) extents->ExtentsForFile(*f);
  }
  Bitmap& target = allocation->targetBitmap;
  std::memcpy(target.Bits(), bitmap.Bits(),
              static_cast<std::size_t>(std::min((bitmap.Count() + 7) / 8, (target.Count() + 7) / 8)));

  catalog->SetVolumeLabel(label, units);
  catalog->Flush();
  extents->Flush();
  allocation->Flush();

  // The volume's own next allocation stands while it names a free block:
  // on HFSX it lies past the metadata zone, which a search from block 0
  // would land in. Only a block taken meanwhile moves it on to the next
  // free one, from the start again when none follows.
  unsigned long long firstFree = nextAllocation < blockCount ? target.FindZero(nextAllocation, 0, blockCount) : ~0ull;
  if (firstFree >= blockCount) firstFree = target.FindZero(0, 0, blockCount);
  if (firstFree < blockCount && firstFree < 0xFFFFFFFFull) nextAllocation = static_cast<unsigned int>(firstFree);
  freeBlocks = allocation->CountFreeSpace(VolumeState::kFuture);

  // The boot bytes stay as they are; the header and its alternate copy go
  // out as Format writes them.
  ::hfsplus::tHFSPlusVolumeHeader header;
  GetVolumeHeader(header);
  const unsigned long long bootSectors = BytesToSectors(::hfsplus::kVolumeHeaderOffset);
  AlignedBuffer boot;
  boot.Allocate(bootSectors * sectorSize, sectorSize);
  Read(0, bootSectors, boot.Data());
  WriteHeaderArea(header, boot.Data());

  catalog.reset();
  journalFiles.reset();
  extents.reset();
  allocation.reset();
  m.reset();
  // The reads after this see the volume as written.
  catalogMeta.Init(::hfsplus::kCatalogFileId, catalogFork.extents.extent[0].startBlock.Get());
  LoadBTreeMetadata(catalogMeta);
}

}  // namespace resizer
