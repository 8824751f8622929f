#include <algorithm>
#include <cstring>

#include "common/int_math.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

namespace ntfs_index_cpp { namespace {

constexpr unsigned int kIndexBatchBytes = 0x40000;

const NTFSIndexRecord& NTFSEntryAt(const NTFSIndexNode& node, std::uint32_t offset) {
  return *reinterpret_cast<const NTFSIndexRecord*>(reinterpret_cast<const unsigned char*>(&node) + offset);
}

unsigned long long NTFSChildVcn(const NTFSIndexRecord& entry) {
  return Common::LoadLE64(reinterpret_cast<const unsigned char*>(&entry) + entry.entryLength.Get() - 8);
}

// Calls `visit` for every entry of a node that passed CheckIndexBuffer, the
// last one included.
template <typename Visit>
void NTFSEachEntry(const NTFSIndexNode& node, Visit visit) {
  std::uint32_t offset = node.entriesOffset.Get();
  for (;;) {
    const NTFSIndexRecord& entry = NTFSEntryAt(node, offset);
    visit(entry);
    if ((entry.entryFlags.Get() & kIndexEntryLast) != 0) return;
    offset += entry.entryLength.Get();
  }
}

} }  // namespace ntfs_index_cpp

NTFSProcessor::IndexTraverser::~IndexTraverser() = default;

std::uint32_t NTFSProcessor::IndexClusters(std::uint32_t bytes) const {
  const std::uint32_t clusterBytes = blockSectors * sectorSize;
  return bytes < clusterBytes ? bytes / 512 : bytes / clusterBytes;
}

std::uint32_t NTFSProcessor::LabelLength(const unsigned short* text) {
  std::uint32_t units = 0;
  while (units < 32 && text[units] != 0) ++units;
  return 2 * units;
}

std::uint32_t NTFSProcessor::CheckIndexBuffer(const NTFSIndexNode& node, std::uint32_t size, std::uint32_t step) const {
  const std::uint64_t length = node.indexLength.Get();
  const std::uint64_t first = node.entriesOffset.Get();
  if (node.indexAllocated.Get() != size || length > size)
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "index node", kDamageSingle, kDamageNoOffset,
                              "%llu bytes allocated and %llu used in a buffer of %u",
                              static_cast<unsigned long long>(node.indexAllocated.Get()),
                              static_cast<unsigned long long>(length), size);
  if (first < sizeof(NTFSIndexNode) || first >= length || length - first < kIndexEntryHeaderSize)
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "index node", kDamageSingle, kDamageNoOffset,
                              "entries at byte %llu of %llu", static_cast<unsigned long long>(first),
                              static_cast<unsigned long long>(length));
  if (step == 0)
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "index node", kDamageSingle, kDamageNoOffset, "buffers of no clusters");
  const bool children = (node.nodeFlags & kIndexNodeHasChildren) != 0;
  std::uint32_t count = 0;
  std::uint64_t offset = first;
  for (;;) {
    const NTFSIndexRecord& entry = ntfs_index_cpp::NTFSEntryAt(node, static_cast<std::uint32_t>(offset));
    const std::uint32_t flags = entry.entryFlags.Get();
    const bool hasChild = (flags & kIndexEntryHasChild) != 0;
    if (hasChild != children)
      ThrowDamage<CorruptIndex>(COMMON_LOCATION, "index node", kDamageSingle, kDamageNoOffset,
                                "an entry at byte %llu %s a child, the node %s",
                                static_cast<unsigned long long>(offset), hasChild ? "with" : "without",
                                children ? "has children" : "is a leaf");
    const std::uint64_t entryLength = entry.entryLength.Get();
    const std::uint64_t needed = entry.keyLength.Get() + kIndexEntryHeaderSize + (hasChild ? 8u : 0u);
    if (entryLength > length - offset || entryLength < needed)
      ThrowDamage<CorruptIndex>(COMMON_LOCATION, "index node", kDamageSingle, kDamageNoOffset,
                                "an entry of %llu bytes at byte %llu, %llu needed, %llu left",
                                static_cast<unsigned long long>(entryLength), static_cast<unsigned long long>(offset),
                                static_cast<unsigned long long>(needed),
                                static_cast<unsigned long long>(length - offset));
    if (hasChild) {
      if (ntfs_index_cpp::NTFSChildVcn(entry) % step != 0)
        ThrowDamage<CorruptIndex>(COMMON_LOCATION, "index node", kDamageSingle, kDamageNoOffset,
                                  "a child at VCN %llu, buffers are %u clusters",
                                  static_cast<unsigned long long>(ntfs_index_cpp::NTFSChildVcn(entry)), step);
      ++count;
    }
    offset += entryLength;
    if ((flags & kIndexEntryLast) != 0) {
      if (offset != length)
        ThrowDamage<CorruptIndex>(COMMON_LOCATION, "index node", kDamageSingle, kDamageNoOffset,
                                  "the last entry ends at byte %llu of %llu", static_cast<unsigned long long>(offset),
                                  static_cast<unsigned long long>(length));
      return count;
    }
    if (length - offset < kIndexEntryHeaderSize)
      ThrowDamage<CorruptIndex>(COMMON_LOCATION, "index node", kDamageSingle, kDamageNoOffset,
                                "no room for an entry at byte %llu of %llu", static_cast<unsigned long long>(offset),
                                static_cast<unsigned long long>(length));
  }
}

std::uint32_t NTFSProcessor::CheckIndexRoot(const NTFSAttrHeader* attr) const {
  if (attr->attrType.Get() != kAttrIndexRoot) ThrowInternal(COMMON_LOCATION, "Internal error: not index root");
  if (attr->nonResident != 0 || ResidentLength(*attr) < sizeof(NTFSIndexRoot))
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "index root", kDamageSingle, kDamageNoOffset,
                              "non-resident or shorter than its header");
  const auto& root = *reinterpret_cast<const NTFSIndexRoot*>(ResidentValue(*attr));
  const std::uint32_t bytes = root.indexBlockSize.Get();
  if (sectorSize == 0 || bytes % sectorSize != 0 || !ValidBlockSize(bytes / sectorSize))
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "index root", kDamageSingle, kDamageNoOffset,
                              "index buffers of %u bytes", bytes);
  if (root.indexBlockClusters != IndexClusters(bytes))
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "index root", kDamageSingle, kDamageNoOffset,
                              "%u clusters per buffer of %u bytes", static_cast<unsigned int>(root.indexBlockClusters),
                              bytes);
  return CheckIndexBuffer(root.node, ResidentLength(*attr) - 16, root.indexBlockClusters);
}

void NTFSProcessor::CheckIndexHeader(unsigned char* buffer, std::uint32_t bytes, unsigned long long vcn,
                                     std::uint32_t step) const {
  auto& header = *reinterpret_cast<NTFSIndexHeader*>(buffer);
  if (header.header.magic.Get() != kNTFSIndexMagic || header.vcn.Get() != vcn)
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "index buffer", vcn, kDamageNoOffset, "magic 0x%08X at VCN %llu",
                              static_cast<unsigned int>(header.header.magic.Get()),
                              static_cast<unsigned long long>(header.vcn.Get()));
  // The entries must start behind the update sequence array.
  if (header.node.entriesOffset.Get() + 24ull < header.header.usaOffset.Get() + 2ull * header.header.usaCount.Get())
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "index buffer", vcn, kDamageNoOffset,
                              "entries at byte %llu, inside the update sequence",
                              static_cast<unsigned long long>(header.node.entriesOffset.Get() + 24ull));
  if (!UnpatchRecord(buffer, kNTFSIndexUsaOffset, bytes))
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "index buffer", vcn, kDamageNoOffset,
                              "an update sequence that does not match its sectors");
  CheckIndexBuffer(header.node, bytes - 24, step);
}

void NTFSProcessor::ReadIndexBuffer(unsigned char* buffer, const StoredRunlist& runs, unsigned long long number,
                                    std::uint32_t bytes, unsigned long long vcn) {
  try {
    ReadWriteFile(false, buffer, runs, number, bytes / sectorSize);
  } catch (const InvalidFileReference&) {
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "index buffer", vcn, kDamageNoOffset,
                              "beyond the index allocation's runs");
  }
  CheckIndexHeader(buffer, bytes, vcn, IndexClusters(bytes));
}

void NTFSProcessor::CheckIndex(const NTFSAttrHeader* rootAttr, File& file) {
  const std::uint32_t rootChildren = CheckIndexRoot(rootAttr);
  if (rootChildren == 0 || m_skipIndexContent) return;
  const auto& root = *reinterpret_cast<const NTFSIndexRoot*>(ResidentValue(*rootAttr));
  const std::uint32_t bytes = root.indexBlockSize.Get();
  const std::uint32_t sectors = bytes / sectorSize;
  const std::uint32_t step = root.indexBlockClusters;
  // The name is copied: looking up other attributes may reload the record
  // that holds the root.
  const std::uint32_t nameLength = rootAttr->nameLength;
  std::vector<char16_t> name(nameLength);
  if (nameLength != 0) std::memcpy(name.data(), AttrName(*rootAttr), 2u * nameLength);
  std::vector<unsigned long long> rootChildBuffers;
  ntfs_index_cpp::NTFSEachEntry(root.node, [&](const NTFSIndexRecord& entry) {
    if ((entry.entryFlags.Get() & kIndexEntryHasChild) != 0) rootChildBuffers.push_back(ntfs_index_cpp::NTFSChildVcn(entry) / step);
  });

  StoredRunlist runs;
  const unsigned long long size = LoadRunlist(runs, file, kAttrIndexAllocation, name.data(), nameLength);
  if (size == 0 || size % bytes != 0)
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "MFT record", file.Base().Number(), kDamageNoOffset,
                              "an index allocation of %llu bytes, buffers are %u", size, bytes);
  if (runs.EndVcn() <= (size / sectorSize - 1) / blockSectors)
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "MFT record", file.Base().Number(), kDamageNoOffset,
                              "an index allocation of %llu bytes with %llu clusters mapped", size,
                              static_cast<unsigned long long>(runs.EndVcn()));
  const unsigned long long count = size / bytes;
  Bitmap used;
  LoadBitmap(used, count, true, file, kAttrBitmap, name.data(), nameLength, CorruptIndex::kCode,
             TEXT_RESERR_CorruptIndex);
  Bitmap visited;
  visited.Init(count, 0);
  auto reference = [&](unsigned long long buffer) {
    if (buffer >= count || !used.Get(buffer) || visited.Get(buffer))
      ThrowDamage<CorruptIndex>(COMMON_LOCATION, "MFT record", file.Base().Number(), kDamageNoOffset,
                                "index buffer %llu of %llu named twice, or free", buffer, count);
    visited.Set(buffer, true);
  };
  for (unsigned long long child : rootChildBuffers) reference(child);
  unsigned long long usedCount = 0;
  for (unsigned long long k = 0; k < count; ++k) usedCount += used.Get(k) ? 1 : 0;
  if (usedCount < rootChildren)
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "MFT record", file.Base().Number(), kDamageNoOffset,
                              "%llu index buffers in use, the root names %u", usedCount, rootChildren);
  unsigned long long remaining = usedCount - rootChildren;
  const unsigned int sizeLog = Common::FloorLog2(sectors);

  if (remaining == 0 && sectors == m_indexRecordSectors) {
    // Every used buffer is a leaf under the root: checked later in disk
    // order, with the leaves of other indexes.
    const unsigned long long clusterBytes = static_cast<unsigned long long>(blockSectors) * sectorSize;
    AlignedBuffer split;
    for (unsigned long long k = 0; k < count; ++k) {
      if (!used.Get(k)) continue;
      const unsigned long long byte = k * bytes;
      unsigned long long left = 0;
      const unsigned long long lcn = runs.FindVCN(byte / clusterBytes, left);
      if (lcn == kNone || lcn >= blockCount)
        ThrowDamage<CorruptIndex>(COMMON_LOCATION, "MFT record", file.Base().Number(), kDamageNoOffset,
                                  "index buffer %llu at cluster %llu, beyond the volume", k, lcn);
      if (k != 0 && sectors > 1) m_indexSectorsByLog[sizeLog - 1] += sectors;
      // On clusters smaller than a buffer a buffer may begin in one run
      // and end in the next (an index grown on a fragmented volume): the
      // batch reads only buffers that lie whole where they begin, so this
      // one is read through its runs here.
      if (left * clusterBytes - byte % clusterBytes < bytes) {
        if (split.Size() == 0) split.Allocate(bytes, std::max(sectorSize, 8u));
        ReadIndexBuffer(split.Data(), runs, k, bytes, k * step);
        if ((reinterpret_cast<const NTFSIndexHeader*>(split.Data())->node.nodeFlags & kIndexNodeHasChildren) != 0)
          ThrowDamage<CorruptIndex>(COMMON_LOCATION, "index buffer", k * step, kDamageNoOffset,
                                    "a leaf under the root with children");
        continue;
      }
      m_pendingLeaves.push_back({k * step, lcn * blockSectors + (byte % clusterBytes) / sectorSize});
      if (m_pendingLeaves.size() >= kMaxPendingLeaves) CheckIndexNodes();
    }
    return;
  }

  AlignedBuffer buffer;
  buffer.Allocate(bytes, std::max(sectorSize, 8u));
  for (unsigned long long k = 0; k < count; ++k) {
    if (!used.Get(k)) continue;
    ReadIndexBuffer(buffer.Data(), runs, k, bytes, k * step);
    const auto& header = *reinterpret_cast<const NTFSIndexHeader*>(buffer.Data());
    const bool children = (header.node.nodeFlags & kIndexNodeHasChildren) != 0;
    if ((children || k != 0) && sectors > 1) m_indexSectorsByLog[sizeLog - 1] += sectors;
    if (!children) continue;
    unsigned long long found = 0;
    ntfs_index_cpp::NTFSEachEntry(header.node, [&](const NTFSIndexRecord& entry) {
      reference(ntfs_index_cpp::NTFSChildVcn(entry) / step);
      ++found;
    });
    if (found > remaining)
      ThrowDamage<CorruptIndex>(COMMON_LOCATION, "MFT record", file.Base().Number(), kDamageNoOffset,
                                "more index buffers named than in use (%llu)", usedCount);
    remaining -= found;
  }
  // A used buffer that no node names.
  if (remaining != 0)
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "MFT record", file.Base().Number(), kDamageNoOffset,
                              "%llu index buffers in use that no node names", remaining);
}

void NTFSProcessor::CheckIndexNodes() {
  std::sort(m_pendingLeaves.begin(), m_pendingLeaves.end(), VsnLsnLess);
  const std::uint32_t sectors = m_indexRecordSectors;
  const std::uint32_t bytes = sectors * sectorSize;
  const unsigned long long batchSectors = std::max<unsigned long long>(sectors, ntfs_index_cpp::kIndexBatchBytes / sectorSize);
  AlignedBuffer buffer;
  buffer.Allocate(static_cast<std::size_t>(batchSectors * sectorSize), std::max(sectorSize, 8u));
  std::size_t i = 0;
  while (i < m_pendingLeaves.size()) {
    // A run of buffers that follow each other on disk, in one transfer.
    std::size_t j = i + 1;
    while (j < m_pendingLeaves.size() && (j - i + 1) * sectors <= batchSectors &&
           m_pendingLeaves[j].lsn == m_pendingLeaves[i].lsn + (j - i) * sectors)
      ++j;
    Read(m_pendingLeaves[i].lsn, (j - i) * sectors, buffer.Data());
    for (std::size_t k = i; k < j; ++k) {
      unsigned char* leaf = buffer.Data() + (k - i) * bytes;
      const auto& header = *reinterpret_cast<const NTFSIndexHeader*>(leaf);
      if ((header.node.nodeFlags & kIndexNodeHasChildren) != 0)
        ThrowDamage<CorruptIndex>(COMMON_LOCATION, "index buffer", m_pendingLeaves[k].vcn,
                                  m_pendingLeaves[k].lsn * sectorSize, "a leaf under the root with children");
      CheckIndexHeader(leaf, bytes, m_pendingLeaves[k].vcn, IndexClusters(bytes));
    }
    i = j;
  }
  m_pendingLeaves.clear();
}

NTFSFileReference NTFSProcessor::FileRefFromDirectory(const NTFSIndexRecord& entry) { return entry.fileRef; }

NTFSFileReference NTFSProcessor::FileRefFromObjectId(const NTFSIndexRecord& entry) {
  // These entries carry the offset and length of their data where a
  // directory entry has its file reference.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&entry);
  const std::uint32_t dataOffset = Common::LoadLE16(bytes);
  const std::uint32_t dataLength = Common::LoadLE16(bytes + 2);
  const std::uint32_t entryLength = entry.entryLength.Get();
  if (dataOffset < entry.keyLength.Get() + kIndexEntryHeaderSize || dataOffset > entryLength)
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "index entry", kDamageSingle, kDamageNoOffset,
                              "object id data at byte %u of %u", dataOffset, entryLength);
  if (dataLength < sizeof(NTFSFileReference) || dataLength > entryLength - dataOffset)
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "index entry", kDamageSingle, kDamageNoOffset,
                              "object id data of %u bytes at byte %u of %u", dataLength, dataOffset, entryLength);
  NTFSFileReference ref;
  std::memcpy(&ref, bytes + dataOffset, sizeof ref);
  return ref;
}

NTFSFileReference NTFSProcessor::FileRefFromReparsePoint(const NTFSIndexRecord& entry) {
  // The key: the reparse tag (u32) and the reference of the file.
  if (entry.keyLength.Get() <= 11)
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "index entry", kDamageSingle, kDamageNoOffset,
                              "a reparse point key of %u bytes", static_cast<unsigned int>(entry.keyLength.Get()));
  NTFSFileReference ref;
  std::memcpy(&ref, reinterpret_cast<const unsigned char*>(&entry) + kIndexEntryHeaderSize + 4, sizeof ref);
  return ref;
}

void NTFSProcessor::TraverseIndex(File& directory, const char16_t* name, std::uint32_t nameLength,
                                  IndexTraverser& receiver) {
  FileRecord* holder = nullptr;
  const NTFSAttrHeader* rootAttr = directory.FindAttr(holder, kAttrIndexRoot, 0, name, nameLength);
  if (rootAttr == nullptr)
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "MFT record", directory.Base().Number(), kDamageNoOffset,
                              "no index root");
  const std::uint32_t rootChildren = CheckIndexRoot(rootAttr);
  receiver.ProcessAttribute(rootAttr);
  const auto& root = *reinterpret_cast<const NTFSIndexRoot*>(ResidentValue(*rootAttr));
  CheckIndexBuffer(root.node, ResidentLength(*rootAttr) - 16, root.indexBlockClusters);
  ntfs_index_cpp::NTFSEachEntry(root.node, [&](const NTFSIndexRecord& entry) { receiver.ProcessRecord(kNone, &entry); });
  if (rootChildren == 0) {
    receiver.NextBuffer();
    return;
  }
  // Further lookups may reload the record that holds the root's entries.
  if (directory.HasList()) receiver.NextBuffer();
  const std::uint32_t bytes = root.indexBlockSize.Get();
  const std::uint32_t step = root.indexBlockClusters;

  const NTFSAttrHeader* allocation = directory.FindAttr(holder, kAttrIndexAllocation, 0, name, nameLength);
  if (allocation == nullptr || allocation->nonResident == 0 || allocation->attrFlags.Get() != 0)
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "MFT record", directory.Base().Number(), kDamageNoOffset,
                              "the index allocation is missing, resident or flagged");
  receiver.ProcessAttribute(allocation);
  StoredRunlist runs;
  const unsigned long long size = LoadRunlist(runs, directory, kAttrIndexAllocation, name, nameLength);
  if (size == 0 || size % bytes != 0 || runs.EndVcn() <= (size / sectorSize - 1) / blockSectors)
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "MFT record", directory.Base().Number(), kDamageNoOffset,
                              "an index allocation of %llu bytes, buffers are %u", size, bytes);
  const unsigned long long count = size / bytes;
  const NTFSAttrHeader* bitmapAttr = directory.FindAttr(holder, kAttrBitmap, 0, name, nameLength);
  if (bitmapAttr == nullptr)
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "MFT record", directory.Base().Number(), kDamageNoOffset,
                              "no index bitmap");
  receiver.ProcessAttribute(bitmapAttr);
  Bitmap used;
  LoadBitmap(used, count, true, directory, kAttrBitmap, name, nameLength, CorruptIndex::kCode,
             TEXT_RESERR_CorruptIndex);
  unsigned long long left = 0;
  for (unsigned long long k = 0; k < count; ++k) left += used.Get(k) ? 1 : 0;
  if (left == 0)
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "MFT record", directory.Base().Number(), kDamageNoOffset,
                              "no index buffer in use under a root with children");

  const unsigned long long perBatch = std::max<unsigned long long>(1, ntfs_index_cpp::kIndexBatchBytes / bytes);
  const unsigned long long batch = std::min(left, perBatch);
  AlignedBuffer buffer;
  buffer.Allocate(static_cast<std::size_t>(batch * bytes), std::max(sectorSize, 8u));
  unsigned long long k = 0;
  while (left != 0) {
    const unsigned long long n = std::min(left, perBatch);
    std::vector<unsigned long long> numbers;
    for (; numbers.size() < n; ++k)
      if (used.Get(k)) numbers.push_back(k);
    for (unsigned long long i = 0; i < n; ++i)
      ReadIndexBuffer(buffer.Data() + i * bytes, runs, numbers[i], bytes, numbers[i] * step);
    for (unsigned long long i = 0; i < n; ++i) {
      const auto& header = *reinterpret_cast<const NTFSIndexHeader*>(buffer.Data() + i * bytes);
      ntfs_index_cpp::NTFSEachEntry(header.node,
                    [&](const NTFSIndexRecord& entry) { receiver.ProcessRecord(numbers[i] * step, &entry); });
    }
    receiver.NextBuffer();
    left -= n;
  }
}

}  // namespace resizer
