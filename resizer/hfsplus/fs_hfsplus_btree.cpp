// The processor's B-tree reader: header node and node map, nodes through a
// fork's extents, its side of the shared node cache (one node per level)
// and the record search.

#include <algorithm>
#include <cstring>
#include <optional>

#include "resizer/errors.h"
#include "resizer/hfsplus/btree_engine_body.h"
#include "resizer/hfsplus/btree_records.h"
#include "resizer/hfsplus/btree_search.h"
#include "resizer/hfsplus/fs_hfsplus.h"
#include "resizer/hfsplus/hfsplus_damage.h"

namespace resizer {

namespace fs_hfsplus_btree_cpp { namespace {

constexpr const char* kExtentCorrupted = "Extent is corrupted";
constexpr const char* kDescriptorCorrupted = "BTree node descriptor is corrupted";
constexpr const char* kHeaderCorrupted = "BTree header is corrupted";
constexpr const char* kMapCorrupted = "BTree map is corrupted";
constexpr const char* kInvalidNode = "Invalid node number";
constexpr const char* kInvalidLevel = "Invalid btree level";
constexpr const char* kInvalidOffset = "Invalid record offset";
constexpr const char* kOverflowCorrupted = "Extents overflow file is corrupted";

int CompareUnsigned(std::uint32_t a, std::uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// A catalog key's name length, no more than its stored key holds.
unsigned short NameLength(const ::hfsplus::tHFSPlusCatalogKey& key) {
  const unsigned int keyLength = key.keyLength.Get();
  const unsigned int room = keyLength > ::hfsplus::kCatalogKeyMinLength ? (keyLength - 6) / 2 : 0;
  return static_cast<unsigned short>(std::min<unsigned int>({key.nodeName.length.Get(), room, 255}));
}

const unsigned short* Units(const ::hfsplus::be16* units) { return reinterpret_cast<const unsigned short*>(units); }

// The reader's side of the map chain's walk: each node read whole through
// the tree's fork, the chain as long as the node count needs and no longer,
// each map record taken as far as the node count reaches.
struct ReaderMapChain {
  // What the walk sees of a map node: its descriptor.
  struct ReadNode {
    ::hfsplus::tBTNodeDescriptor descriptor{};
    const ::hfsplus::tBTNodeDescriptor* NodeDescriptor() const { return &descriptor; }
    unsigned int NumRecords() const { return descriptor.numRecords.Get(); }
    std::uint32_t NextNodeIndex() const { return descriptor.fLink.Get(); }
  };
  HFSPlusProcessor& processor;
  HFSxBTreeMeta& meta;
  hfsplus::BTreeMap& map;
  AlignedBuffer& buffer;
  unsigned int totalNodes;
  unsigned int nodeSize;
  unsigned long long mapBytes;
  unsigned long long perMapNode;
  unsigned long long mapNodes;
  ReadNode read{};
  std::uint32_t loaded = 0;  // the header node is never in the chain

  ReadNode& Node(std::uint32_t n) {
    if (loaded != n) {
      processor.ReadBTreeNode(meta, n, buffer.Data(), false);
      (void)::hfsplus::DecodeFrom({buffer.Data(), nodeSize}, read.descriptor);  // a node holds a descriptor
      loaded = n;
    }
    return read;
  }
  bool InTree(std::uint32_t n) const { return n < totalNodes; }
  bool MapHolds(std::uint32_t n) { return map.IsHolder(n); }
  bool MapNeedsMore(std::uint32_t count) const { return count < mapNodes; }
  [[noreturn]] void Damage(std::uint32_t n, const char* what) {
    hfsplus_damage::ThrowNode(COMMON_LOCATION, meta.fileId, n, processor.NodeByte(meta, n), what);
  }
  [[noreturn]] void MapChainBroken(std::uint32_t, std::uint32_t n) { Damage(n, kMapCorrupted); }
  [[noreturn]] void NotAMapNode(std::uint32_t n, ReadNode&) { Damage(n, kDescriptorCorrupted); }
  void CoverWithMapRecord(ReadNode& node, std::uint32_t n) {
    if (node.NumRecords() != 1) Damage(n, kDescriptorCorrupted);
    const unsigned long long bytes = std::min(perMapNode, mapBytes - map.bits.Count() / 8);
    map.Increase(buffer.Data() + ::hfsplus::kNodeDescriptorBytes, static_cast<unsigned int>(bytes), n);
  }
  // In use as the node map the tree keeps says, once it is whole.
  std::size_t MapNodeCount() const { return map.HolderCount(); }
  std::uint32_t MapNodeAt(std::size_t i) { return map.Holder(static_cast<unsigned int>(i)); }
  bool MapMarks(std::uint32_t n) const { return meta.nodeMap.Get(n); }
  [[noreturn]] void MapNodeFree(std::uint32_t n) { Damage(n, kMapCorrupted); }
};

} }  // namespace fs_hfsplus_btree_cpp

// --- metas and buffers ---

HFSxBTreeMeta::~HFSxBTreeMeta() = default;

HFSxBTreeMeta& HFSxBTreeMeta::operator=(const HFSxBTreeMeta& other) {
  if (this == &other) return *this;
  header = other.header;
  firstBlock = other.firstBlock;
  fileId = other.fileId;
  nodeSize = other.nodeSize;
  totalNodes = other.totalNodes;
  freeNodes = other.freeNodes;
  treeDepth = other.treeDepth;
  rootNode = other.rootNode;
  attributes = other.attributes;
  maxKeyLength = other.maxKeyLength;
  keyCompareType = other.keyCompareType;
  nodeMap = other.nodeMap;
  return *this;
}

void HFSxBTreeMeta::Init() {
  header = {};
  firstBlock = fileId = nodeSize = totalNodes = freeNodes = treeDepth = rootNode = attributes = maxKeyLength = 0;
  keyCompareType = 0;
  nodeMap.Init(0, 0);
  if (nodesArray) nodesArray->FreeBuffers();
}

void HFSxBTreeMeta::Init(unsigned int id, unsigned int first) {
  fileId = id;
  firstBlock = first;
}

void HFSxBTreeMeta::Init(const ::hfsplus::tBTHeaderRec& record) { header = record; }

void HFSxBTreeMeta::Init(unsigned int id, unsigned int first, const ::hfsplus::tBTHeaderRec& record) {
  Init(id, first);
  // The record is in host order: its fields are read as stored.
  auto host16 = [](const ::hfsplus::be16& v) {
    std::uint16_t x;
    std::memcpy(&x, v.b, 2);
    return x;
  };
  auto host32 = [](const ::hfsplus::be32& v) {
    std::uint32_t x;
    std::memcpy(&x, v.b, 4);
    return x;
  };
  nodeSize = host16(record.nodeSize);
  totalNodes = host32(record.totalNodes);
  freeNodes = host32(record.freeNodes);
  treeDepth = host16(record.treeDepth);
  rootNode = host32(record.rootNode);
  attributes = host32(record.attributes);
  maxKeyLength = host16(record.maxKeyLength);
  keyCompareType = record.keyCompareType;
}

NodesBuffersArray& HFSxBTreeMeta::GetNodesArray(HFSPlusProcessor& processor) {
  if (!nodesArray) nodesArray = std::make_unique<NodesBuffersArray>(*this, processor);
  nodesArray->Rebind(*this);
  return *nodesArray;
}

::hfsplus::tBTHeaderRec& BEBTHeaderRec(::hfsplus::tBTHeaderRec& record) {
  auto swap16 = [](::hfsplus::be16& v) {
    const std::uint16_t x = v.Get();
    std::memcpy(v.b, &x, 2);
  };
  auto swap32 = [](::hfsplus::be32& v) {
    const std::uint32_t x = v.Get();
    std::memcpy(v.b, &x, 4);
  };
  swap16(record.treeDepth);
  swap32(record.rootNode);
  swap32(record.leafRecords);
  swap32(record.firstLeafNode);
  swap32(record.lastLeafNode);
  swap16(record.nodeSize);
  swap16(record.maxKeyLength);
  swap32(record.totalNodes);
  swap32(record.freeNodes);
  swap32(record.attributes);
  return record;
}

unsigned char* NodeBuffer::GetBuffer() {
  if (buffer == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: Invalid node number");
  return buffer;
}

NodeBufferReference& NodeBufferReference::operator=(NodeBuffer& buffer) {
  if (&buffer == m_buffer) return *this;
  if (m_buffer->pinCount != 0) --m_buffer->pinCount;
  m_buffer = &buffer;
  ++m_buffer->pinCount;
  return *this;
}

NodeSizedBuffers::NodeSizedBuffers(unsigned short count, unsigned short nodeSize)
    : m_count(count), m_nodeSize(nodeSize) {
  m_block.Allocate(static_cast<std::size_t>(count) * nodeSize, nodeSize);
}

unsigned char* NodeSizedBuffers::operator[](unsigned short i) const {
  if (i >= m_count) ThrowInternal(COMMON_LOCATION, "Internal error: Invalid btree level");
  return m_block.Data() + static_cast<std::size_t>(i) * m_nodeSize;
}

void ReaderCacheSide::NoSlots() { ThrowInternal(COMMON_LOCATION, "Internal error: Invalid btree level"); }
void ReaderCacheSide::OutOfMemory() {
  // No memory for a tree's nodes is no damage of the volume: the handler
  // throws NotEnoughMemory; should it ever return, the read cannot go on.
  NewHandler::Handler();
  ThrowInternal(COMMON_LOCATION, "Internal error: Not enough memory for the BTree nodes");
}
void ReaderCacheSide::BadIndex() { ThrowInternal(COMMON_LOCATION, "Internal error: Invalid node number"); }
void ReaderCacheSide::Shrinks() { ThrowInternal(COMMON_LOCATION, "Internal error: Invalid node number"); }
void ReaderCacheSide::Missing(unsigned int) { ThrowInternal(COMMON_LOCATION, "Internal error: Invalid node number"); }
void ReaderCacheSide::Modified(unsigned int) { ThrowInternal(COMMON_LOCATION, "Internal error: Invalid node number"); }
void ReaderCacheSide::Pinned(unsigned int) { ThrowInternal(COMMON_LOCATION, "Internal error: Invalid node number"); }
void ReaderCacheSide::EmptyEntry(unsigned int, unsigned int) {
  ThrowInternal(COMMON_LOCATION, "Internal error: Invalid node number");
}

NodesBuffersArray::Cache& NodesBuffersArray::CacheForTree() {
  // A tree read anew (another depth, node size or node count) gets a cache
  // of its own shape; the old one's nodes are no longer the tree's.
  const auto nodes = static_cast<unsigned int>(m_meta->nodeMap.Count());
  if (m_cache && (m_cache->SlotCount() != m_meta->treeDepth || m_treeNodes != nodes ||
                  m_cacheNodeSize != m_meta->nodeSize))
    m_cache.reset();
  if (!m_cache) {
    m_cache = std::make_unique<Cache>(static_cast<unsigned char>(m_meta->treeDepth),
                                      static_cast<unsigned short>(m_meta->nodeSize));
    m_cache->Init(std::min(nodes, kFirstHolders));
    m_treeNodes = nodes;
    m_cacheNodeSize = m_meta->nodeSize;
  }
  return *m_cache;
}

NodeBuffer& NodesBuffersArray::GetNodeBuffer(unsigned int node, unsigned char height) {
  if (height < 1 || height > m_meta->treeDepth) ThrowInternal(COMMON_LOCATION, "Internal error: Invalid btree level");
  // A node the map does not hold is damage, found before any buffer moves.
  if (node >= m_meta->nodeMap.Count() || !m_meta->nodeMap.Get(node))
    hfsplus_damage::ThrowNode(COMMON_LOCATION, m_meta->fileId, node, kDamageNoOffset, fs_hfsplus_btree_cpp::kInvalidNode);
  Cache& cache = CacheForTree();
  // Holders for the nodes up to the one asked for, grown by doubling: a
  // search of a big tree holds few, a whole walk one per node.
  if (node >= cache.NodeCount())
    cache.Increase(static_cast<unsigned int>(
        std::min<unsigned long long>(m_treeNodes, std::max<unsigned long long>(node + 1ull, 2ull * cache.NodeCount()))));
  std::unique_ptr<NodeBuffer>& made = cache.NodeBlockPtrByIndex(node);
  if (!made) made = std::make_unique<NodeBuffer>(node);
  // The node whose buffer this visit may take: once it has none and no
  // pin, its block goes too, so blocks are no more than the levels.
  const unsigned int before = cache.SlotNode(static_cast<unsigned char>(height - 1));
  NodeBuffer& buffer = *cache.Visit(node, height);
  if (before != Cache::kFree && before != node) {
    std::unique_ptr<NodeBuffer>& left = cache.NodeBlockPtrByIndex(before);
    if (left && left->buffer == nullptr && !left->IsPinned()) left.reset();
  }
  if (!buffer.loaded) {
    m_processor->ReadBTreeNode(*m_meta, node, buffer.GetBuffer(), true);
    buffer.loaded = true;
  }
  return buffer;
}

// --- the processor's reader ---

::hfsplus::tHFSPlusForkData& HFSPlusProcessor::MetaFileIdToFork(unsigned int id) {
  switch (id) {
    case ::hfsplus::kExtentsFileId: return extentsFork;
    case ::hfsplus::kCatalogFileId: return catalogFork;
    case ::hfsplus::kAllocationFileId: return allocationFork;
    case ::hfsplus::kAttributesFileId: return attributesFork;
    default: return MetaZoneFileIdToFork(id);
  }
}

unsigned int HFSPlusProcessor::MetaFileIdToNodeSize(unsigned int id) {
  switch (id) {
    case ::hfsplus::kExtentsFileId: return extentsMeta.nodeSize;
    case ::hfsplus::kCatalogFileId: return catalogMeta.nodeSize;
    case ::hfsplus::kAttributesFileId: return attributesMeta.nodeSize;
    default: return MetaZoneFileIdToNodeSize(id);
  }
}

void HFSPlusProcessor::LoadBTreeMetadata(HFSxBTreeMeta& meta) {
  if (meta.nodesArray) meta.nodesArray->FreeBuffers();
  if (meta.firstBlock >= blockCount || meta.firstBlock <= HeaderBlock())
    hfsplus_damage::ThrowExtent(COMMON_LOCATION, meta.fileId, meta.firstBlock, 0, static_cast<unsigned long long>(meta.firstBlock) * BlockSize(),
                fs_hfsplus_btree_cpp::kExtentCorrupted);
  AlignedBuffer work;
  work.Allocate(::hfsplus::kMaxNodeSize, sectorSize);
  const unsigned long long headerSector = static_cast<unsigned long long>(meta.firstBlock) * blockSectors;
  const unsigned long long headerByte = headerSector * sectorSize;
  auto header = [&](const char* what) { hfsplus_damage::ThrowNode(COMMON_LOCATION, meta.fileId, 0, headerByte, what); };
  ReadByMeansOfRealReplay(headerSector, headerSector, work.Data());
  ::hfsplus::tBTNodeDescriptor descriptor;
  if (!::hfsplus::DecodeFrom({work.Data(), sectorSize}, descriptor)) header(fs_hfsplus_btree_cpp::kDescriptorCorrupted);
  if (descriptor.height != 0 || descriptor.bLink.Get() != 0 || descriptor.kind != ::hfsplus::kNodeHeader ||
      descriptor.numRecords.Get() != 3)
    header(fs_hfsplus_btree_cpp::kDescriptorCorrupted);
  ::hfsplus::tBTHeaderRec record;
  if (!::hfsplus::DecodeFrom({work.Data() + ::hfsplus::kHeaderRecordOffset, sectorSize - ::hfsplus::kHeaderRecordOffset},
                             record))
    header(fs_hfsplus_btree_cpp::kDescriptorCorrupted);
  const ::hfsplus::tBTHeaderRec onDisk = record;
  meta.Init(record);
  BEBTHeaderRec(meta.header);

  const unsigned int nodeSize = onDisk.nodeSize.Get();
  const unsigned int totalNodes = onDisk.totalNodes.Get();
  const unsigned int freeNodes = onDisk.freeNodes.Get();
  if (nodeSize < 512 || nodeSize > ::hfsplus::kMaxNodeSize || (nodeSize & (nodeSize - 1)) != 0 ||
      onDisk.treeDepth.Get() > ::hfsplus::kMaxTreeDepth ||
      onDisk.lastLeafNode.Get() > static_cast<unsigned long long>(onDisk.firstLeafNode.Get()) + totalNodes ||
      descriptor.fLink.Get() >= totalNodes || (onDisk.attributes.Get() & ::hfsplus::kBTreeBigKeys) == 0)
    header(fs_hfsplus_btree_cpp::kDescriptorCorrupted);
  // A node smaller than a sector cannot be read on its own.
  if (nodeSize < sectorSize) header(fs_hfsplus_btree_cpp::kDescriptorCorrupted);
  // The node count sizes the map and every node number: it must fit the
  // tree's file.
  const ::hfsplus::tHFSPlusForkData& fork = MetaFileIdToFork(meta.fileId);
  if (static_cast<unsigned long long>(totalNodes) * nodeSize >
      static_cast<unsigned long long>(fork.totalBlocks.Get()) * BlockSize())
    header(fs_hfsplus_btree_cpp::kHeaderCorrupted);
  meta.Init(meta.fileId, meta.firstBlock, meta.header);

  // The whole header node, through the fork's extents: a node larger than
  // the first extent continues in the next. The map's bits are gathered as
  // the B-tree editor gathers them (hfsplus::BTreeMap), record by record in
  // chain order; the processor keeps the bits that the node count covers.
  ReadBTreeNode(meta, 0, work.Data(), false);
  const unsigned long long mapBytes = (static_cast<unsigned long long>(totalNodes) + 7) / 8;
  const unsigned long long headerBytes = std::min<unsigned long long>(nodeSize - ::hfsplus::kHeaderNodeOverhead, mapBytes);
  hfsplus::BTreeMap map;
  map.Increase(work.Data() + ::hfsplus::kHeaderMapOffset, static_cast<unsigned int>(headerBytes), 0);

  // The map nodes that the node count needs; a chain that is longer or
  // comes back to a node it passed is damaged, not a reason to loop.
  const unsigned long long perMapNode = nodeSize - ::hfsplus::kMapNodeOverhead;
  const unsigned long long mapNodes = mapBytes > headerBytes ? (mapBytes - headerBytes + perMapNode - 1) / perMapNode : 0;
  AlignedBuffer node;
  node.Allocate(nodeSize, sectorSize);
  fs_hfsplus_btree_cpp::ReaderMapChain chain{*this, meta, map, node, totalNodes, nodeSize, mapBytes, perMapNode, mapNodes};
  hfsplus::ReadMapChain(chain, descriptor.fLink.Get());
  if (map.bits.Count() / 8 < mapBytes) header("BTree node descriptor is corrupted: the map chain ends before the node count");
  meta.nodeMap.Init(totalNodes, 0);
  std::memcpy(meta.nodeMap.Bits(), map.bits.Bits(), static_cast<std::size_t>(mapBytes));
  if (totalNodes % 8 != 0)
    meta.nodeMap.Bits()[mapBytes - 1] &= static_cast<unsigned char>((1u << (totalNodes % 8)) - 1);
  unsigned long long used = 0;
  for (unsigned long long i = 0; i < mapBytes; ++i) used += static_cast<unsigned int>(__builtin_popcount(meta.nodeMap.Bits()[i]));
  if (used + freeNodes != totalNodes) header(fs_hfsplus_btree_cpp::kMapCorrupted);

  // The header node and every node of the map chain must be marked in use.
  if (!meta.nodeMap.Get(0)) chain.Damage(0, fs_hfsplus_btree_cpp::kMapCorrupted);
  hfsplus::RequireMapNodesInUse(chain);
}

unsigned long long HFSPlusProcessor::NodeByte(const HFSxBTreeMeta& meta, unsigned int node) noexcept {
  if (meta.nodeSize == 0 || sectorSize == 0) return kDamageNoOffset;
  try {
    unsigned long long block = 0, sector = 0;
    unsigned int left = 0;
    LogicalToPhysicalBlock(MetaFileIdToFork(meta.fileId), meta.fileId, ::hfsplus::kDataFork, node, meta.nodeSize, block,
                           sector, left);
    return sector * sectorSize;
  } catch (...) {
    return kDamageNoOffset;
  }
}

void HFSPlusProcessor::ReadBTreeNode(HFSxBTreeMeta& meta, unsigned int node, void* buffer, bool check) {
  const ::hfsplus::tHFSPlusForkData& fork = MetaFileIdToFork(meta.fileId);
  if (check && (node >= meta.nodeMap.Count() || !meta.nodeMap.Get(node))) hfsplus_damage::ThrowNode(COMMON_LOCATION, meta.fileId, node, kDamageNoOffset, fs_hfsplus_btree_cpp::kInvalidNode);
  if (meta.nodeSize == 0 || meta.nodeSize % sectorSize != 0) hfsplus_damage::ThrowNode(COMMON_LOCATION, meta.fileId, node, kDamageNoOffset, "BTree header is corrupted: a node size the sector does not divide");
  // A node may straddle two extents of its file: it is read run by run.
  const unsigned int sectors = meta.nodeSize / sectorSize;
  auto* out = static_cast<unsigned char*>(buffer);
  for (unsigned int done = 0; done < sectors;) {
    unsigned long long block = 0;
    unsigned long long sector = 0;
    unsigned int left = 0;
    const unsigned long long logicalSector = static_cast<unsigned long long>(node) * sectors + done;
    LogicalToPhysicalBlock(fork, meta.fileId, ::hfsplus::kDataFork,
                           static_cast<unsigned int>(logicalSector / blockSectors), BlockSize(), block, sector, left);
    if (left == 0 || block <= HeaderBlock() || block + left > blockCount) hfsplus_damage::ThrowExtent(COMMON_LOCATION, meta.fileId, block, left, block * BlockSize(), fs_hfsplus_btree_cpp::kExtentCorrupted);
    sector += logicalSector % blockSectors;
    const unsigned long long inExtent = static_cast<unsigned long long>(left) * blockSectors - logicalSector % blockSectors;
    const unsigned int run = static_cast<unsigned int>(std::min<unsigned long long>(inExtent, sectors - done));
    ReadByMeansOfRealReplay(sector, sector + run - 1, out + static_cast<std::size_t>(done) * sectorSize);
    done += run;
  }
}

void HFSPlusProcessor::LogicalToPhysicalBlock(const ::hfsplus::tHFSPlusForkData& fork, unsigned int fileId,
                                              unsigned char forkType, unsigned int node, unsigned int nodeSize,
                                              unsigned long long& block, unsigned long long& sector,
                                              unsigned int& left) {
  const unsigned long long logicalSector = static_cast<unsigned long long>(node) * nodeSize / sectorSize;
  const unsigned long long b = logicalSector / blockSectors;
  unsigned long long g = 0;
  ::hfsplus::tHFSPlusExtentRecord record = fork.extents;
  OverflowSearch search;
  while (true) {
    const unsigned long long recordStart = g;
    for (const ::hfsplus::tHFSPlusExtentDescriptor& extent : record.extent) {
      const unsigned long long s = extent.startBlock.Get();
      const unsigned long long c = extent.blockCount.Get();
      if (c == 0) break;
      if (b >= g && b < g + c) {
        block = s + (b - g);
        if (block <= HeaderBlock() || s + c > blockCount)
          hfsplus_damage::ThrowExtent(COMMON_LOCATION, fileId, s, c, s * BlockSize(), fs_hfsplus_btree_cpp::kExtentCorrupted);
        left = static_cast<unsigned int>(c - (b - g));
        sector = block * blockSectors + logicalSector % blockSectors;
        return;
      }
      g += c;
    }
    // The fork has no more blocks than a 32-bit count; beyond it no record
    // can hold the node.
    // The fork has no more blocks than its count, and the extents overflow
    // file none beyond its own eight extents.
    // A record without blocks would be found again and again.
    if (g >= fork.totalBlocks.Get() || fileId == ::hfsplus::kExtentsFileId || g == recordStart)
      ThrowDamage<InvalidBlockList>(COMMON_LOCATION, hfsplus_damage::FileKind(fileId), fileId, kDamageNoOffset,
                                    "%s: no extent holds block %llu of its %u", fs_hfsplus_btree_cpp::kOverflowCorrupted, b,
                                    static_cast<unsigned int>(fork.totalBlocks.Get()));
    record = FindOverflowRecord(fileId, forkType, static_cast<unsigned int>(g), search, fs_hfsplus_btree_cpp::kOverflowCorrupted);
  }
}

::hfsplus::tHFSPlusExtentRecord HFSPlusProcessor::FindOverflowRecord(unsigned int fileId, unsigned char forkType,
                                                                    unsigned int start, OverflowSearch& search,
                                                                    const char* text) {
  // `text` is the finding ("Allocation file is corrupted"), the file the
  // object that misses its record.
  auto missing = [&](unsigned long long node) {
    ThrowDamage<InvalidBlockList>(COMMON_LOCATION, hfsplus_damage::FileKind(fileId), fileId,
                                  node == 0 ? kDamageNoOffset : NodeByte(extentsMeta, static_cast<unsigned int>(node)),
                                  "%s: no overflow record for block %u of the %s fork", text, start,
                                  forkType == ::hfsplus::kDataFork ? "data" : "resource");
  };
  if (extentsMeta.nodeSize == 0 || extentsMeta.treeDepth == 0 || extentsMeta.rootNode == 0)
    missing(0);
  ::hfsplus::tHFSPlusExtentKey wanted{};
  wanted.keyLength.Set(::hfsplus::kExtentKeyLength);
  wanted.forkType = forkType;
  wanted.fileID.Set(fileId);
  wanted.startBlock.Set(start);
  ::hfsplus::tBTreeKey key{};
  std::memcpy(&key, &wanted, sizeof wanted);
  if (!FindBTreeRecord(extentsMeta, key, search.node, search.index)) missing(search.node);
  NodeBuffer& leaf = extentsMeta.GetNodesArray(*this).GetNodeBuffer(search.node, 1);
  const ::hfsplus::NodeView view({leaf.GetBuffer(), extentsMeta.nodeSize});
  // The search is a lower bound: the record found may belong to another
  // fork or start elsewhere, and is then no part of this fork.
  const std::span<const unsigned char> found = view.Key(search.index);
  const auto foundKey = ::hfsplus::DecodePrefix<::hfsplus::tHFSPlusExtentKey>(found);
  if (found.size() < sizeof foundKey || foundKey.keyLength.Get() != ::hfsplus::kExtentKeyLength ||
      foundKey.fileID.Get() != fileId || foundKey.forkType != forkType || foundKey.startBlock.Get() != start)
    missing(search.node);
  ::hfsplus::tHFSPlusExtentRecord record;
  const std::span<const unsigned char> bytes = view.Record(search.index);
  if (!::hfsplus::DecodeFrom(bytes.subspan(found.size()), record))
    hfsplus_damage::ThrowNode(COMMON_LOCATION, ::hfsplus::kExtentsFileId, search.node, NodeByte(extentsMeta, search.node),
              "Extents overflow file is corrupted: a short extent record");
  return record;
}

// --- key orders ---

int HFSPlusProcessor::ExtentKeyCompare(const ::hfsplus::tHFSPlusExtentKey& a, const ::hfsplus::tHFSPlusExtentKey& b) {
  return ::hfsplus::CompareExtentKeys(a, b);
}

int HFSPlusProcessor::CatalogKeyCompareCaseInsensitive(const ::hfsplus::tHFSPlusCatalogKey& a,
                                                       const ::hfsplus::tHFSPlusCatalogKey& b) {
  if (int r = fs_hfsplus_btree_cpp::CompareUnsigned(a.parentID.Get(), b.parentID.Get())) return r;
  return hfsplus::CompareCatalogNames(fs_hfsplus_btree_cpp::Units(a.nodeName.unicode), fs_hfsplus_btree_cpp::NameLength(a), fs_hfsplus_btree_cpp::Units(b.nodeName.unicode),
                                      fs_hfsplus_btree_cpp::NameLength(b), false);
}

int HFSPlusProcessor::CatalogKeyCompareCaseSensitive(const ::hfsplus::tHFSPlusCatalogKey& a,
                                                     const ::hfsplus::tHFSPlusCatalogKey& b) {
  if (int r = fs_hfsplus_btree_cpp::CompareUnsigned(a.parentID.Get(), b.parentID.Get())) return r;
  return hfsplus::CompareCatalogNames(fs_hfsplus_btree_cpp::Units(a.nodeName.unicode), fs_hfsplus_btree_cpp::NameLength(a), fs_hfsplus_btree_cpp::Units(b.nodeName.unicode),
                                      fs_hfsplus_btree_cpp::NameLength(b), true);
}

int HFSPlusProcessor::AttributeKeyCompare(const ::hfsplus::tHFSPlusAttributeKey& a,
                                          const ::hfsplus::tHFSPlusAttributeKey& b) {
  return ::hfsplus::CompareAttributeKeys(a, b);
}

int HFSPlusProcessor::CompareKeys(unsigned int id, std::span<const unsigned char> recordKey,
                                  const ::hfsplus::tBTreeKey& key) {
  const std::span<const unsigned char> wanted(reinterpret_cast<const unsigned char*>(&key),
                                              std::min<std::size_t>(sizeof key, 2u + key.keyLength.Get()));
  switch (id) {
    case ::hfsplus::kExtentsFileId:
    case ::hfsplus::kAllocationFileId:
      return ExtentKeyCompare(::hfsplus::DecodePrefix<::hfsplus::tHFSPlusExtentKey>(recordKey),
                              ::hfsplus::DecodePrefix<::hfsplus::tHFSPlusExtentKey>(wanted));
    case ::hfsplus::kCatalogFileId: {
      const auto a = ::hfsplus::DecodePrefix<::hfsplus::tHFSPlusCatalogKey>(recordKey);
      const auto b = ::hfsplus::DecodePrefix<::hfsplus::tHFSPlusCatalogKey>(wanted);
      return IsCaseSensitive() ? CatalogKeyCompareCaseSensitive(a, b) : CatalogKeyCompareCaseInsensitive(a, b);
    }
    case ::hfsplus::kAttributesFileId:
      return AttributeKeyCompare(::hfsplus::DecodePrefix<::hfsplus::tHFSPlusAttributeKey>(recordKey),
                                 ::hfsplus::DecodePrefix<::hfsplus::tHFSPlusAttributeKey>(wanted));
    default:
      ThrowDamage<CorruptNode>(COMMON_LOCATION, "B-tree of file", id, kDamageNoOffset,
                               "BTree metadata is corrupted: keys of no known order");
  }
}

bool HFSPlusProcessor::FindBTreeRecord(HFSxBTreeMeta& meta, const ::hfsplus::tBTreeKey& key, unsigned int& node,
                                       unsigned short& index) {
  // The reader's side of the shared search: nodes through its one-node-a-
  // level cache, checked as they are read, and its own damage words.
  struct ReaderSide {
    HFSPlusProcessor& processor;
    HFSxBTreeMeta& meta;
    const ::hfsplus::tBTreeKey& key;
    NodesBuffersArray& array;
    // The node read last stays pinned while its records are compared; the
    // pin goes before the next read, which may take its level's buffer.
    std::optional<NodeBufferReference> pin;
    std::span<const unsigned char> bytes;
    std::uint32_t here = 0;

    [[noreturn]] void Damage(std::uint32_t node, const char* what) {
      hfsplus_damage::ThrowNode(COMMON_LOCATION, meta.fileId, node, processor.NodeByte(meta, node), what);
    }
    hfsplus::SearchedNode Visit(std::uint32_t node, unsigned int level) {
      pin.reset();
      NodeBuffer& buffer = array.GetNodeBuffer(node, static_cast<unsigned char>(level));
      pin.emplace(buffer);
      here = node;
      bytes = {buffer.GetBuffer(), meta.nodeSize};
      const ::hfsplus::NodeView view(bytes);
      if (view.Descriptor().height != level) Damage(node, fs_hfsplus_btree_cpp::kInvalidLevel);
      if (!view.OffsetsValid()) Damage(node, fs_hfsplus_btree_cpp::kInvalidOffset);
      const signed char kind = view.Descriptor().kind;
      if (kind != ::hfsplus::kNodeLeaf && kind != ::hfsplus::kNodeIndex)
        Damage(node, fs_hfsplus_btree_cpp::kDescriptorCorrupted);
      return {kind, view.Descriptor().height, static_cast<std::uint16_t>(view.RecordCount()),
              view.Descriptor().fLink.Get()};
    }
    int Compare(std::uint16_t record) {
      const std::span<const unsigned char> recordKey = ::hfsplus::NodeView(bytes).Key(record);
      if (recordKey.empty()) Damage(here, fs_hfsplus_btree_cpp::kInvalidOffset);
      return processor.CompareKeys(meta.fileId, recordKey, key);
    }
    std::uint32_t Child(std::uint16_t record) {
      const ::hfsplus::NodeView view(bytes);
      const std::span<const unsigned char> recordKey = view.Key(record);
      const std::span<const unsigned char> whole = view.Record(record);
      if (recordKey.empty() || whole.size() < recordKey.size() + 4) Damage(here, fs_hfsplus_btree_cpp::kInvalidOffset);
      return Common::LoadBE32(whole.data() + recordKey.size());
    }
    [[noreturn]] void BadRoot(std::uint32_t root) {
      hfsplus_damage::ThrowNode(COMMON_LOCATION, meta.fileId, root, kDamageNoOffset, fs_hfsplus_btree_cpp::kInvalidNode);
    }
    [[noreturn]] void BadChild(std::uint32_t parent, std::uint16_t, std::uint32_t child) {
      ThrowDamage<CorruptNode>(COMMON_LOCATION, hfsplus_damage::NodeKind(meta.fileId), parent,
                               processor.NodeByte(meta, parent), "%s: child %u of %u nodes",
                               fs_hfsplus_btree_cpp::kInvalidNode, child, meta.totalNodes);
    }
    [[noreturn]] void BadIndexNode(std::uint32_t node, const hfsplus::SearchedNode&, unsigned int) {
      Damage(node, fs_hfsplus_btree_cpp::kDescriptorCorrupted);
    }
    [[noreturn]] void BadLevelNode(std::uint32_t node, const hfsplus::SearchedNode&, unsigned int) {
      Damage(node, fs_hfsplus_btree_cpp::kInvalidLevel);
    }
    [[noreturn]] void BadLink(std::uint32_t from, std::uint32_t next) {
      ThrowDamage<CorruptNode>(COMMON_LOCATION, hfsplus_damage::NodeKind(meta.fileId), from,
                               processor.NodeByte(meta, from), "%s: next node %u of %u nodes",
                               fs_hfsplus_btree_cpp::kInvalidNode, next, meta.totalNodes);
    }
    [[noreturn]] void LevelTooLong(std::uint32_t at) { Damage(at, fs_hfsplus_btree_cpp::kInvalidLevel); }
  };
  ReaderSide side{*this, meta, key, meta.GetNodesArray(*this), std::nullopt, {}, 0};
  const hfsplus::RecordPosition found = hfsplus::FindLowerBound(side, meta.rootNode, meta.treeDepth, 1, meta.totalNodes);
  if (found.IsAbsent()) return false;
  node = found.Node();
  index = found.Index();
  if (index >= ::hfsplus::NodeView(side.bytes).RecordCount()) return false;
  // The extents overflow file is searched for the record at or after a
  // fork block; the other trees for one key.
  return meta.fileId == ::hfsplus::kExtentsFileId || side.Compare(index) == 0;
}

}  // namespace resizer
