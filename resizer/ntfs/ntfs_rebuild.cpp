// Removing the entries of files left out of a filtered image from the
// indexes of a restored volume: a root-only index is edited in place, an
// index with buffers is rebuilt as a densely packed B-tree over its old
// buffers.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <vector>

#include "resizer/bitmap_views.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

namespace ntfs_rebuild_cpp { namespace {

constexpr unsigned long long kUnset = ~0ull;
constexpr std::uint32_t kEndEntryBytes = 16;

unsigned long long NTFSEntryChild(const NTFSIndexRecord& entry) {
  return Common::LoadLE64(reinterpret_cast<const unsigned char*>(&entry) + entry.entryLength.Get() - 8);
}

const NTFSIndexRecord& NTFSEntryAtOffset(const NTFSIndexNode& node, std::uint32_t offset) {
  return *reinterpret_cast<const NTFSIndexRecord*>(reinterpret_cast<const unsigned char*>(&node) + offset);
}

// One entry of the old index.
struct NTFSIndexItem {
  unsigned long long sourceVcn;  // kUnset for the root
  unsigned long long childVcn;   // kUnset without a child
  unsigned long long order;
  std::uint32_t size;  // without the child pointer; 0 for end entries and entries that go
  std::uint32_t position;
  bool last;
};

// Collects the items of an index walk.
class NTFSDeleteFromIndexTraverser : public NTFSProcessor::IndexTraverser {
 public:
  NTFSDeleteFromIndexTraverser(NTFSFileReference (*toReference)(const NTFSIndexRecord&), const Bitmap& keep)
      : m_toReference(toReference), m_keep(keep) {}
  void ProcessRecord(unsigned long long vcn, const NTFSIndexRecord* entry) override {
    if (m_items.empty() || m_items.back().last) m_position = 0;
    NTFSIndexItem item{vcn, kUnset, kUnset, 0, m_position++, false};
    const std::uint32_t flags = entry->entryFlags.Get();
    if ((flags & kIndexEntryHasChild) != 0) item.childVcn = NTFSEntryChild(*entry);
    item.last = (flags & kIndexEntryLast) != 0;
    if (item.last) {
      ++m_nodes;
    } else {
      const unsigned long long record = Get(m_toReference(*entry));
      if (record < m_keep.Count() && m_keep.Get(record))
        item.size = entry->entryLength.Get() - ((flags & kIndexEntryHasChild) != 0 ? 8u : 0u);
      else
        m_removes = true;
    }
    m_items.push_back(item);
  }
  void ProcessAttribute(const NTFSAttrHeader* attr) override {
    if (attr->attrType.Get() == kAttrIndexAllocation && attr->nonResident != 0)
      m_allocationSize = reinterpret_cast<const NTFSNonresAttr*>(attr)->dataSize.Get();
    if (attr->attrType.Get() == kAttrBitmap) m_bitmapNonResident = attr->nonResident != 0;
  }

  std::vector<NTFSIndexItem> m_items;
  unsigned long long m_nodes = 0;
  unsigned long long m_allocationSize = 0;
  bool m_bitmapNonResident = false;
  bool m_removes = false;

 private:
  NTFSFileReference (*m_toReference)(const NTFSIndexRecord&);
  const Bitmap& m_keep;
  std::uint32_t m_position = 0;
};

// One entry of the new index: an old item, or an end entry, with the node
// below it (kUnset for none).
struct NTFSNewEntry {
  unsigned long long item;  // kUnset for the end entry
  unsigned long long child;
};

// The old index's items in key order (`order`), and the kept ones in that
// order. An explicit stack of item positions, one per level, reaches each
// item once, so a crafted child pointer cannot loop.
std::vector<std::size_t> NTFSOrderIndexItems(std::vector<NTFSIndexItem>& items) {
  // The first item of every node, by its VCN; the root's come first.
  std::map<unsigned long long, std::size_t> firstOf;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].position == 0 && !firstOf.emplace(items[i].sourceVcn, i).second)
      ThrowDamage<CorruptIndex>(COMMON_LOCATION, "index item", i, kDamageNoOffset,
                                "a second first item of the node at VCN %llu", items[i].sourceVcn);
  std::vector<bool> reached(items.size(), false);
  std::vector<std::size_t> stack{0};
  unsigned long long order = 0;
  while (!stack.empty()) {
    const std::size_t i = stack.back();
    if (i >= items.size())
      ThrowDamage<CorruptIndex>(COMMON_LOCATION, "index item", i, kDamageNoOffset, "beyond the %llu items",
                                static_cast<unsigned long long>(items.size()));
    NTFSIndexItem& item = items[i];
    if (!reached[i]) {
      reached[i] = true;
      if (item.childVcn != kUnset) {
        auto child = firstOf.find(item.childVcn);
        if (child == firstOf.end() || child->first == kUnset || reached[child->second])
          ThrowDamage<CorruptIndex>(COMMON_LOCATION, "index item", i, kDamageNoOffset,
                                    "a child at VCN %llu that is missing or reached twice", item.childVcn);
        stack.push_back(child->second);
        continue;
      }
    }
    if (item.size > 0) item.order = order++;
    if (item.last) {
      stack.pop_back();
    } else {
      if (i + 1 >= items.size() || items[i + 1].sourceVcn != item.sourceVcn)
        ThrowDamage<CorruptIndex>(COMMON_LOCATION, "index item", i, kDamageNoOffset,
                                  "the node at VCN %llu ends without a last entry", item.sourceVcn);
      stack.back() = i + 1;
    }
  }
  if (std::find(reached.begin(), reached.end(), false) != reached.end())
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "index", kDamageSingle, kDamageNoOffset, "items that no node reaches");
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].size > 0) kept.push_back(i);
  std::sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) { return items[a].order < items[b].order; });
  return kept;
}

// The kept entries packed, leaves first: the fewest nodes per level, then
// the smallest separators. `levels` holds the nodes per level, bottom up;
// the root's entries are those that fit `room` and `rootSpace`.
void NTFSPackIndexLevels(const std::vector<NTFSIndexItem>& items, const std::vector<std::size_t>& kept,
                         unsigned long long room, unsigned long long rootSpace,
                         std::vector<std::vector<std::vector<NTFSNewEntry>>>& levels,
                         std::vector<NTFSNewEntry>& rootEntries) {
  std::vector<unsigned long long> entries(kept.begin(), kept.end());
  for (unsigned int level = 0;; ++level) {
    const unsigned long long extra = level == 0 ? 0 : 8;
    const unsigned long long end = kEndEntryBytes + extra;
    auto size = [&](std::size_t k) { return items[entries[k]].size + extra; };
    unsigned long long total = end;
    for (std::size_t k = 0; k < entries.size(); ++k) total += size(k);
    // Entries [from, to) and the end entry; above the leaves entry k's child
    // is node k of the level below and the end entry's is node `to`.
    auto make = [&](std::size_t from, std::size_t to) {
      std::vector<NTFSNewEntry> node;
      for (std::size_t k = from; k < to; ++k) node.push_back({entries[k], level == 0 ? kUnset : k});
      node.push_back({kUnset, level == 0 ? kUnset : to});
      return node;
    };
    if (total <= room && total + 32 <= rootSpace) {
      rootEntries = make(0, entries.size());
      break;
    }
    const std::size_t n = entries.size();
    std::vector<unsigned long long> cost(n, kUnset);
    std::vector<std::size_t> from(n, 0);
    unsigned long long prefix = end;
    for (std::size_t k = 0; k < n; ++k) {
      prefix += size(k);
      if (prefix <= room) {
        cost[k] = 0;
        from[k] = n;  // no separator
        continue;
      }
      unsigned long long span = end;
      for (std::size_t j = k; j-- > 1;) {
        // Entries j + 1 .. k in one node after separator j.
        span += size(j + 1);
        if (span > room) break;
        const unsigned long long before = cost[j - 1];
        if (before == kUnset) continue;
        const unsigned long long c = before + (1ull << 32) + size(j);
        if (c < cost[k]) {
          cost[k] = c;
          from[k] = j;
        }
      }
      if (cost[k] == kUnset) ThrowInternal(COMMON_LOCATION, "Internal error: index buffer overrun");
    }
    // Separators by backtracking from the last entry.
    std::vector<std::size_t> separators;
    if (n != 0) {
      for (std::size_t k = n - 1; from[k] != n;) {
        separators.push_back(from[k]);
        if (from[k] == 0) break;
        k = from[k] - 1;
      }
    }
    std::reverse(separators.begin(), separators.end());
    std::vector<std::vector<NTFSNewEntry>> nodes;
    std::vector<unsigned long long> up;
    std::size_t start = 0;
    for (std::size_t sep : separators) {
      nodes.push_back(make(start, sep));
      up.push_back(entries[sep]);
      start = sep + 1;
    }
    nodes.push_back(make(start, n));
    levels.push_back(std::move(nodes));
    entries.assign(up.begin(), up.end());
    if (levels.size() > 64) ThrowInternal(COMMON_LOCATION, "Internal error: index size miscalculated");
  }
}

// A node of the new index, its children as node numbers.
struct NTFSNewNode {
  std::vector<NTFSNewEntry> entries;
};

// The nodes numbered from the top level down, left to right, with the
// root's children renumbered the same way.
std::vector<NTFSNewNode> NTFSNumberIndexNodes(const std::vector<std::vector<std::vector<NTFSNewEntry>>>& levels,
                                              std::vector<NTFSNewEntry>& rootEntries) {
  std::vector<unsigned long long> levelBase(levels.size(), 0);
  unsigned long long newNodes = 0;
  for (std::size_t l = levels.size(); l-- > 0;) {
    levelBase[l] = newNodes;
    newNodes += levels[l].size();
  }
  std::vector<NTFSNewNode> nodes(newNodes);
  for (std::size_t l = 0; l < levels.size(); ++l)
    for (std::size_t m = 0; m < levels[l].size(); ++m) {
      NTFSNewNode& node = nodes[levelBase[l] + m];
      node.entries = levels[l][m];
      for (auto& e : node.entries)
        if (e.child != kUnset) e.child += levelBase[l - 1];
    }
  for (auto& e : rootEntries)
    if (e.child != kUnset) e.child += levelBase.empty() ? 0 : levelBase.back();
  return nodes;
}

// Per old buffer, the last new node built from its entries.
std::vector<unsigned long long> NTFSLastReaders(const std::vector<NTFSIndexItem>& items,
                                                const std::vector<NTFSNewNode>& nodes, std::uint32_t step,
                                                unsigned long long oldBuffers) {
  const unsigned long long newNodes = nodes.size();
  std::vector<unsigned long long> last(oldBuffers, 0);
  for (unsigned long long i = 0; i < newNodes; ++i)
    for (const auto& e : nodes[i].entries) {
      if (e.item == kUnset) continue;
      const unsigned long long vcn = items[e.item].sourceVcn;
      if (vcn == kUnset) continue;
      if (vcn / step >= oldBuffers) ThrowInternal(COMMON_LOCATION, "Internal error: index buffer vcn out of range");
      last[vcn / step] = std::max(last[vcn / step], i);
    }
  return last;
}

// The old buffer each new node is written over, in `placed` and as the new
// index bitmap: the first one not taken whose last reader comes no later
// than this node plus the lag the readers' order needs.
void NTFSPlaceOverOldBuffers(const std::vector<unsigned long long>& last, unsigned long long newNodes,
                             std::vector<unsigned long long>& placed, Bitmap& newBitmap) {
  const unsigned long long oldBuffers = last.size();
  std::vector<unsigned long long> sorted = last;
  std::sort(sorted.begin(), sorted.end());
  unsigned long long lag = 0;
  for (unsigned long long k = 0; k < newNodes && k < sorted.size(); ++k)
    if (sorted[k] > k) lag = std::max(lag, sorted[k] - k);
  newBitmap.Init(oldBuffers, 0);
  std::vector<bool> used(oldBuffers, false);
  for (unsigned long long i = 0; i < newNodes; ++i) {
    unsigned long long u = 0;
    while (u < oldBuffers && (used[u] || last[u] > i + lag)) ++u;
    if (u == oldBuffers) ThrowInternal(COMMON_LOCATION, "Internal error: failed to allocate index buffer");
    used[u] = true;
    placed[i] = u;
    newBitmap.Set(u, true);
  }
}

} }  // namespace ntfs_rebuild_cpp

bool NTFSProcessor::DeleteFilesFromIndexRoot(FileRecord& record, NTFSAttrHeader* root) {
  if (CheckIndexRoot(root) != 0 || (reinterpret_cast<const NTFSIndexRoot*>(ResidentValue(*root))->node.nodeFlags &
                                    kIndexNodeHasChildren) != 0) {
    const unsigned long long base = record.BaseRecord();
    if (base < m_largeIndexDirs.Count()) m_largeIndexDirs.Set(base, true);
    return false;
  }
  auto& value = *reinterpret_cast<NTFSIndexRoot*>(ResidentValue(*root));
  unsigned char* node = reinterpret_cast<unsigned char*>(&value.node);
  std::uint32_t offset = value.node.entriesOffset.Get();
  std::uint32_t removed = 0;
  for (;;) {
    auto& entry = *reinterpret_cast<NTFSIndexRecord*>(node + offset);
    if ((entry.entryFlags.Get() & kIndexEntryLast) != 0) break;
    const std::uint32_t keyLength = entry.keyLength.Get();
    const auto& name = *reinterpret_cast<const NTFSFileName*>(node + offset + kIndexEntryHeaderSize);
    const unsigned long long r = Get(entry.fileRef);
    if (keyLength <= 65 || r >= m_mftRecordCount || kFileNameHeaderSize + 2u * name.nameLength > keyLength)
      ThrowDamage<CorruptIndex>(COMMON_LOCATION, "MFT record", record.Number(), kDamageNoOffset,
                                "a directory entry with a key of %u bytes naming record %llu", keyLength,
                                static_cast<unsigned long long>(r));
    const std::uint32_t length = entry.entryLength.Get();
    if (r < m_filterBitmap.Count() && m_filterBitmap.Get(r)) {
      offset += length;
      continue;
    }
    // The rest of the attribute moves down over the entry.
    unsigned char* attrEnd = reinterpret_cast<unsigned char*>(root) + root->attrLength.Get() - removed;
    std::memmove(node + offset, node + offset + length, static_cast<std::size_t>(attrEnd - (node + offset + length)));
    removed += length;
  }
  if (removed == 0) return false;
  auto& resident = *reinterpret_cast<NTFSResidentAttr*>(root);
  resident.valueLength.Set(resident.valueLength.Get() - removed);
  value.node.indexLength.Set(value.node.indexLength.Get() - removed);
  value.node.indexAllocated.Set(value.node.indexAllocated.Get() - removed);
  record.ResizeAttribute(root, root->attrLength.Get() - removed, false);
  return true;
}

void NTFSProcessor::DeleteFilesFromIndex(File& directory, const char16_t* name, std::uint32_t nameLength,
                                         NTFSFileReference (*toReference)(const NTFSIndexRecord&)) {
  FileRecord* holder = nullptr;
  NTFSAttrHeader* rootAttr = directory.FindAttr(holder, kAttrIndexRoot, 0, name, nameLength);
  if (rootAttr == nullptr) return;
  CheckIndexRoot(rootAttr);
  const std::vector<unsigned char> savedRoot(reinterpret_cast<unsigned char*>(rootAttr),
                                             reinterpret_cast<unsigned char*>(rootAttr) + rootAttr->attrLength.Get());
  const auto& rootValue = *reinterpret_cast<const NTFSIndexRoot*>(ResidentValue(
      *reinterpret_cast<const NTFSAttrHeader*>(savedRoot.data())));
  const std::uint32_t bytes = rootValue.indexBlockSize.Get();
  const std::uint32_t step = rootValue.indexBlockClusters;
  const unsigned long long rootSpace = static_cast<unsigned long long>(holder->Header().bytesAllocated.Get()) -
                                       holder->Header().bytesInUse.Get() + rootAttr->attrLength.Get() -
                                       reinterpret_cast<const NTFSResidentAttr*>(rootAttr)->valueOffset.Get();
  const std::vector<char16_t> indexName(name, name + nameLength);

  ntfs_rebuild_cpp::NTFSDeleteFromIndexTraverser walk(toReference, m_filterBitmap);
  TraverseIndex(directory, indexName.data(), nameLength, walk);
  if (!walk.m_removes) {
    // Nothing is written; the work the reading counted for this index is
    // done all the same.
    unsigned long long done = m_recordSectors;
    if (walk.m_allocationSize != 0) {
      done += bytes / sectorSize * (walk.m_nodes - 1);
      if (walk.m_bitmapNonResident)
        done += blockSectors * ((walk.m_allocationSize / bytes - 1) / (8ull * blockSectors * sectorSize) + 1);
      else
        done += m_recordSectors;
    }
    sectorsWritten += done;
    UpdateProgress();
    return;
  }
  std::vector<ntfs_rebuild_cpp::NTFSIndexItem>& items = walk.m_items;

  const std::vector<std::size_t> kept = ntfs_rebuild_cpp::NTFSOrderIndexItems(items);

  // Packing, leaves first: the fewest nodes per level, then the smallest
  // separators.
  const unsigned long long room = (bytes - 2ull * (bytes / 512 + 1) - 40) & ~7ull;
  std::vector<std::vector<std::vector<ntfs_rebuild_cpp::NTFSNewEntry>>> levels;
  std::vector<ntfs_rebuild_cpp::NTFSNewEntry> rootEntries;
  ntfs_rebuild_cpp::NTFSPackIndexLevels(items, kept, room, rootSpace, levels, rootEntries);
  const std::vector<ntfs_rebuild_cpp::NTFSNewNode> nodes = ntfs_rebuild_cpp::NTFSNumberIndexNodes(levels, rootEntries);
  const unsigned long long newNodes = nodes.size();
  if (kept.size() + newNodes + 1 > items.size()) ThrowInternal(COMMON_LOCATION, "Internal error: index increased in size");

  // Placement over the old buffers.
  StoredRunlist runs;
  unsigned long long oldBuffers = 0;
  std::vector<unsigned long long> placed(newNodes, 0);
  Bitmap newBitmap;
  const bool allocation = walk.m_allocationSize != 0;
  if (allocation) {
    const unsigned long long size = LoadRunlist(runs, directory, kAttrIndexAllocation, indexName.data(), nameLength);
    if (size == 0 || size % bytes != 0 || runs.EndVcn() <= (size / sectorSize - 1) / blockSectors)
      ThrowDamage<CorruptIndex>(COMMON_LOCATION, "MFT record", directory.Base().Number(), kDamageNoOffset,
                                "an index allocation of %llu bytes, buffers are %u", size, bytes);
    oldBuffers = size / bytes;
    if (oldBuffers < newNodes)
      ThrowInternal(COMMON_LOCATION, "Internal error: index buffers exceed index allocation size");
    const std::vector<unsigned long long> last = ntfs_rebuild_cpp::NTFSLastReaders(items, nodes, step, oldBuffers);
    // The buffers no new node takes were counted as written.
    if (walk.m_nodes > newNodes) sectorsWritten += bytes / sectorSize * (walk.m_nodes - 1 - newNodes);
    ntfs_rebuild_cpp::NTFSPlaceOverOldBuffers(last, newNodes, placed, newBitmap);
  } else if (newNodes != 0) {
    ThrowInternal(COMMON_LOCATION, "Internal error: failed to allocate index buffer");
  }

  // Assembly. Every new node is built from the old buffers before any is
  // written over them (the placement keeps each old buffer until its last
  // reader is built).
  AlignedBuffer oldBuffer;
  oldBuffer.Allocate(bytes, std::max(sectorSize, 8u));
  unsigned long long oldLoaded = ntfs_rebuild_cpp::kUnset;
  const NTFSIndexNode& savedNode = rootValue.node;
  auto source = [&](const ntfs_rebuild_cpp::NTFSIndexItem& item) -> const NTFSIndexRecord& {
    const NTFSIndexNode* node = &savedNode;
    if (item.sourceVcn != ntfs_rebuild_cpp::kUnset) {
      if (oldLoaded != item.sourceVcn) {
        ReadIndexBuffer(oldBuffer.Data(), runs, item.sourceVcn / step, bytes, item.sourceVcn);
        oldLoaded = item.sourceVcn;
      }
      node = &reinterpret_cast<const NTFSIndexHeader*>(oldBuffer.Data())->node;
    }
    std::uint32_t offset = node->entriesOffset.Get();
    for (std::uint32_t p = 0;; ++p) {
      const NTFSIndexRecord& entry = ntfs_rebuild_cpp::NTFSEntryAtOffset(*node, offset);
      if ((entry.entryFlags.Get() & kIndexEntryLast) != 0)
        ThrowInternal(COMMON_LOCATION, "Internal error: index record not found");
      if (p == item.position) {
        const std::uint32_t child = (entry.entryFlags.Get() & kIndexEntryHasChild) != 0 ? 8 : 0;
        if (entry.entryLength.Get() - child != item.size)
          ThrowInternal(COMMON_LOCATION, "Internal error: index record size mismatch");
        return entry;
      }
      offset += entry.entryLength.Get();
    }
  };
  auto assemble = [&](const std::vector<ntfs_rebuild_cpp::NTFSNewEntry>& list, unsigned char* node, std::uint32_t capacity) {
    auto& header = *reinterpret_cast<NTFSIndexNode*>(node);
    std::uint32_t length = header.entriesOffset.Get();
    for (const ntfs_rebuild_cpp::NTFSNewEntry& e : list) {
      const bool child = e.child != ntfs_rebuild_cpp::kUnset;
      const std::uint32_t size = (e.item == ntfs_rebuild_cpp::kUnset ? ntfs_rebuild_cpp::kEndEntryBytes : items[e.item].size) + (child ? 8 : 0);
      if (static_cast<unsigned long long>(length) + size > capacity)
        ThrowInternal(COMMON_LOCATION, "Internal error: index buffer overrun");
      auto& out = *reinterpret_cast<NTFSIndexRecord*>(node + length);
      if (e.item == ntfs_rebuild_cpp::kUnset) {
        std::memset(&out, 0, size);
        out.entryFlags.Set(kIndexEntryLast);
      } else {
        const NTFSIndexRecord& in = source(items[e.item]);
        std::memcpy(&out, &in, items[e.item].size);
        out.entryFlags.Set(out.entryFlags.Get() & ~kIndexEntryHasChild);
      }
      out.entryLength.Set(static_cast<std::uint16_t>(size));
      if (child) {
        const unsigned long long vcn = placed[e.child] * step;
        Common::StoreLE64(node + length + size - 8, vcn);
        out.entryFlags.Set(out.entryFlags.Get() | kIndexEntryHasChild);
      }
      length += size;
    }
    header.indexLength.Set(length);
    if (!list.empty() && list.front().child != ntfs_rebuild_cpp::kUnset) header.nodeFlags |= kIndexNodeHasChildren;
  };
  // The root first, in memory.
  std::vector<unsigned char> rootNode(static_cast<std::size_t>(rootSpace) + 64, 0);
  reinterpret_cast<NTFSIndexNode*>(rootNode.data())->entriesOffset.Set(16);
  assemble(rootEntries, rootNode.data(), static_cast<std::uint32_t>(rootSpace - 16));
  auto& rootHeader = *reinterpret_cast<NTFSIndexNode*>(rootNode.data());
  rootHeader.indexAllocated.Set(rootHeader.indexLength.Get());
  std::vector<AlignedBuffer> built(newNodes);
  const std::uint32_t usaCount = bytes / 512 + 1;
  for (unsigned long long i = 0; i < newNodes; ++i) {
    built[i].Allocate(bytes, std::max(sectorSize, 8u));
    unsigned char* buffer = built[i].Data();
    std::memset(buffer, 0, bytes);
    auto& header = *reinterpret_cast<NTFSIndexHeader*>(buffer);
    header.header.magic.Set(kNTFSIndexMagic);
    header.header.usaOffset.Set(kNTFSIndexUsaOffset);
    header.header.usaCount.Set(static_cast<std::uint16_t>(usaCount));
    header.vcn.Set(placed[i] * step);
    header.node.entriesOffset.Set((2 * usaCount + 23) & ~7u);
    header.node.indexAllocated.Set(bytes - 24);
    // The entries run past the node header to the end of the buffer: the
    // pointer is the buffer's, not its header member's.
    assemble(nodes[i].entries, buffer + offsetof(NTFSIndexHeader, node), bytes - 24);
    if (!PatchRecord(buffer, bytes)) ThrowInternal(COMMON_LOCATION, "Internal error: index size miscalculated");
  }
  for (unsigned long long i = 0; i < newNodes; ++i)
    ReadWriteFile(true, built[i].Data(), runs, placed[i], bytes / sectorSize);
  if (allocation)
    SaveBitmap(newBitmap, 0, directory, kAttrBitmap, indexName.data(), nameLength, CorruptIndex::kCode,
               TEXT_RESERR_CorruptIndex);

  rootAttr = directory.FindAttr(holder, kAttrIndexRoot, 0, indexName.data(), nameLength);
  if (rootAttr == nullptr || rootAttr->nonResident != 0)
    ThrowInternal(COMMON_LOCATION, "Internal error: index root disappeared");
  const std::uint32_t valueLength = 16 + rootHeader.indexLength.Get();
  const std::uint32_t valueOffset = reinterpret_cast<NTFSResidentAttr*>(rootAttr)->valueOffset.Get();
  rootAttr = holder->ResizeAttribute(rootAttr, valueOffset + valueLength, false);
  reinterpret_cast<NTFSResidentAttr*>(rootAttr)->valueLength.Set(valueLength);
  std::memcpy(ResidentValue(*rootAttr) + 16, rootNode.data(), rootHeader.indexLength.Get());
  holder->Save();
  UpdateProgress();
}

void NTFSProcessor::DeleteFilesFromIndexes(File& file) {
  const unsigned long long number = file.Base().Number();
  DeleteFilesFromIndex(file, kNameI30, 4, &NTFSProcessor::FileRefFromDirectory);
  if (number == m_objIdRecord) DeleteFilesFromIndex(file, kNameO, 2, &NTFSProcessor::FileRefFromObjectId);
  if (number == m_reparseRecord) DeleteFilesFromIndex(file, kNameR, 2, &NTFSProcessor::FileRefFromReparsePoint);
}

void NTFSProcessor::CalculateDeleteFilesFromIndex(File& file, const char16_t* name, std::uint32_t nameLength) {
  FileRecord* holder = nullptr;
  const NTFSAttrHeader* rootAttr = file.FindAttr(holder, kAttrIndexRoot, 0, name, nameLength);
  if (rootAttr == nullptr) return;
  const unsigned long long recordSectors = m_recordSectors;
  const bool directoryIndex = NameIs(name, nameLength, kNameI30, 4);
  if (CheckIndexRoot(rootAttr) == 0) {
    if (!directoryIndex) m_deletionWork[0] += recordSectors;
    return;
  }
  const std::uint32_t bytes = reinterpret_cast<const NTFSIndexRoot*>(ResidentValue(*rootAttr))->indexBlockSize.Get();
  const std::vector<char16_t> indexName(name, name + nameLength);
  m_deletionWork[0] += recordSectors;
  const NTFSAttrHeader* allocation = file.FindAttr(holder, kAttrIndexAllocation, 0, indexName.data(), nameLength);
  if (allocation == nullptr || allocation->nonResident == 0 || allocation->attrFlags.Get() != 0)
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "MFT record", file.Base().Number(), kDamageNoOffset,
                              "the index allocation is missing, resident or flagged");
  const unsigned long long size = reinterpret_cast<const NTFSNonresAttr*>(allocation)->dataSize.Get();
  if (size == 0 || size % bytes != 0)
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "MFT record", file.Base().Number(), kDamageNoOffset,
                              "an index allocation of %llu bytes, buffers are %u", size, bytes);
  const unsigned long long buffers = size / bytes;
  const NTFSAttrHeader* bitmapAttr = file.FindAttr(holder, kAttrBitmap, 0, indexName.data(), nameLength);
  if (bitmapAttr == nullptr)
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "MFT record", file.Base().Number(), kDamageNoOffset, "no index bitmap");
  if (bitmapAttr->nonResident != 0) {
    const unsigned long long bitsPerSector = 8ull * sectorSize;
    const unsigned long long e = (buffers + bitsPerSector - 1) / bitsPerSector;
    m_deletionWork[0] += e;
    // Counters 1 to i + 1 together hold the sectors that round e up to a
    // multiple of 2^(i + 1).
    const unsigned long long pad = 0 - e;
    for (unsigned int i = 0; i < 7; ++i) m_deletionWork[1 + i] += ((pad >> i) & 1) << i;
  } else {
    m_deletionWork[0] += recordSectors;
  }
  Bitmap used;
  LoadBitmap(used, buffers, true, file, kAttrBitmap, indexName.data(), nameLength, CorruptIndex::kCode,
             TEXT_RESERR_CorruptIndex);
  const unsigned long long marked = SimpleCount(used, 0, buffers);
  if (marked == 0)
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "MFT record", file.Base().Number(), kDamageNoOffset,
                              "no index buffer in use under a root with children");
  m_deletionWork[0] += marked * (bytes / sectorSize);
}

void NTFSProcessor::CalculateDeleteFilesFromIndexes(File& file) {
  const unsigned long long number = file.Base().Number();
  CalculateDeleteFilesFromIndex(file, kNameI30, 4);
  if (number == m_objIdRecord) CalculateDeleteFilesFromIndex(file, kNameO, 2);
  if (number == m_reparseRecord) CalculateDeleteFilesFromIndex(file, kNameR, 2);
}

void NTFSProcessor::SaveBitmap(const Bitmap& bitmap, unsigned char fill, File& file, std::uint32_t type,
                               const char16_t* name, std::uint32_t nameLength, unsigned int code,
                               const unsigned short* text) {
  const unsigned long long bytes = (bitmap.Count() + 7) / 8;
  std::vector<unsigned char> image(bitmap.Bits(), bitmap.Bits() + bytes);
  if (bitmap.Count() % 8 != 0) {
    const unsigned char mask = static_cast<unsigned char>((1u << (bitmap.Count() % 8)) - 1);
    image.back() = static_cast<unsigned char>((image.back() & mask) | (fill & ~mask));
  }
  FileRecord* holder = nullptr;
  NTFSAttrHeader* attr = file.FindAttr(holder, type, 0, name, nameLength);
  if (attr == nullptr) throw Common::Error(COMMON_LOCATION, code, text);
  if (attr->nonResident == 0) {
    const std::uint32_t length = ResidentLength(*attr);
    if (length < bytes) throw Common::Error(COMMON_LOCATION, code, text);
    unsigned char* value = ResidentValue(*attr);
    std::memcpy(value, image.data(), static_cast<std::size_t>(bytes));
    std::memset(value + bytes, fill, static_cast<std::size_t>(length - bytes));
    holder->Save();
    return;
  }
  const unsigned long long clusterBytes = static_cast<unsigned long long>(blockSectors) * sectorSize;
  const unsigned long long needed = (bytes + clusterBytes - 1) / clusterBytes;
  const unsigned long long piece = std::max(1ull, std::min(needed, (16ull << 20) / clusterBytes));
  AlignedBuffer buffer;
  buffer.Allocate(static_cast<std::size_t>(piece * clusterBytes), std::max(sectorSize, 8u));
  unsigned long long vcn = 0;
  while (vcn < needed) {
    attr = file.FindAttr(holder, type, vcn, name, nameLength);
    if (attr == nullptr || attr->nonResident == 0) throw Common::Error(COMMON_LOCATION, code, text);
    Runlist runs(*this, *attr);
    unsigned long long lcn = 0;
    unsigned long long length = 0;
    const unsigned long long start = vcn;
    while (runs.GetRun(lcn, length)) {
      if (lcn == kNone) throw Common::Error(COMMON_LOCATION, code, text);
      for (unsigned long long done = 0; done < length;) {
        const unsigned long long take = std::min(piece, length - done);
        for (unsigned long long c = 0; c < take; ++c) {
          const unsigned long long at = (vcn + done + c) * clusterBytes;
          unsigned char* out = buffer.Data() + c * clusterBytes;
          const unsigned long long copy = at < bytes ? std::min(clusterBytes, bytes - at) : 0;
          if (copy != 0) std::memcpy(out, image.data() + at, static_cast<std::size_t>(copy));
          std::memset(out + copy, fill, static_cast<std::size_t>(clusterBytes - copy));
        }
        Write((lcn + done) * blockSectors, take * blockSectors, buffer.Data());
        done += take;
      }
      vcn += length;
    }
    if (vcn == start) break;
  }
  if (vcn < needed) throw Common::Error(COMMON_LOCATION, code, text);
}

}  // namespace resizer
