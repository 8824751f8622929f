// Resizing and moving a ReiserFS volume: the used blocks are packed from the
// first data block of the target, except that where source and target
// share blocks of one disk (the intersection) the blocks already there keep
// their place. Every node that holds block pointers is rewritten as it is
// copied; the bitmaps, the superblock and an empty journal are written last.

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "resizer/block_copy.h"
#include "resizer/errors.h"
#include "resizer/reiserfs/fs_reis.h"
#include "resizer/reiserfs/reiserfs_format.h"

namespace resizer {

using namespace reiserfs;

namespace fs_reis_resize_cpp { namespace {

constexpr unsigned long long kReiserBatchBytes = 16ull << 20;
constexpr unsigned long long kReiserBootBytes = kSuperblockOffset;

void SetBitsOf(unsigned char* bits, unsigned long long from, unsigned long long to) {
  for (unsigned long long i = from; i < to; ++i) bits[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
}

} }  // namespace fs_reis_resize_cpp

// --- Planning (this is the target) ---

bool ReiserFSProcessor::LayoutFor(unsigned long long sectors, const ReiserFSProcessor& source, bool minimize) {
  const unsigned long long needed = source.UsedMinusBitmap();
  blockCount = BlockCountFor(sectors, blockSectors, BlocksPerBitmap());
  freeBlocks = 0;
  if (blockCount <= m_firstDataBlock || UsedMinusBitmap() < needed) return false;
  if (minimize)
    while (UsedMinusBitmap() > needed) blockCount -= UsedMinusBitmap() - needed;
  freeBlocks = UsedMinusBitmap() - needed;
  return true;
}

unsigned long long ReiserFSProcessor::DataIndex(unsigned long long block) const {
  return block - m_firstDataBlock - (block - 1) / BlocksPerBitmap();
}

unsigned long long ReiserFSProcessor::NextUsed(unsigned long long from) const {
  return m_rank->Find(from, 0, m_used.Count());
}

unsigned long long ReiserFSProcessor::UsedEndOfBitmap() const {
  for (unsigned long long b = m_used.Count(); b > 0; --b)
    if (m_used.Get(b - 1)) return b;
  return 0;
}

void ReiserFSProcessor::CalculateResize(const FormatParameters& format, ReiserFSProcessor& source) {
  const unsigned long long bs = source.m_blockSize;
  if (sectorSize == 0 || bs == 0 || bs % sectorSize != 0) throw ResizeImpossible(COMMON_LOCATION);
  if (format.BlockSize != 0 && static_cast<unsigned long long>(format.BlockSize) * sectorSize != bs)
    throw ResizeImpossible(COMMON_LOCATION);
  const unsigned int spb = static_cast<unsigned int>(bs / sectorSize);
  const bool oneDisk = disk != nullptr && disk == source.disk;
  // On one disk the plan depends on where the used blocks lie, and the
  // bitmap's count of them replaces any figure stored before.
  if (oneDisk) {
    source.LoadBitmap();
    if (source.m_stage < kTreeChecked) source.m_usedEnd = source.UsedEndOfBitmap();
  }

  m_blockSize = static_cast<unsigned int>(bs);
  blockSectors = spb;
  m_superblockBlock = source.m_superblockBlock;
  m_firstDataBlock = source.m_firstDataBlock;
  m_journalSize = source.m_journalSize;
  m_format35 = source.m_format35;
  fileCount = source.fileCount;
  directoryCount = source.directoryCount;
  fileBytes = source.fileBytes;
  m_hardLinks = source.m_hardLinks;
  m_symlinks = source.m_symlinks;
  m_blockDevices = source.m_blockDevices;
  m_charDevices = source.m_charDevices;
  m_sockets = source.m_sockets;
  m_fifos = source.m_fifos;
  if (m_format35) {
    std::memset(label, 0, sizeof label);
    std::memset(volumeId, 0, sizeof volumeId);
  } else {
    std::memcpy(label, source.label, sizeof label);
    if (!format.NewSerialNumber) std::memcpy(volumeId, source.volumeId, sizeof volumeId);
    if (format.SetVolumeLabel) {
      std::memcpy(label, format.VolumeLabel, sizeof label);
      label[255] = 0;
    }
  }
  m_stage = kNothingLoaded;
  m_plan = ReiserResizePlan{};
  source.m_plan = ReiserResizePlan{};
  m_usedEnd = 0;

  if (!LayoutFor(partitionSectors, source, format.MinimizeSize)) throw ResizeImpossible(COMMON_LOCATION);

  if (oneDisk) {
    const unsigned long long s0 = source.firstSector;
    const unsigned long long t0 = firstSector;
    const unsigned long long g = (s0 % spb + spb - t0 % spb) % spb;
    const bool mayShift = g == 0 || (!format.KeepStart && t0 != 0);
    if (mayShift && partitionSectors > g && LayoutFor(partitionSectors - g, source, format.MinimizeSize)) {
      const unsigned long long start = t0 + g;
      if (start == s0 && blockCount >= source.m_usedEnd) {
        m_plan.inPlaceResize = true;
        m_usedEnd = source.m_usedEnd;
        firstSector = start;
        partitionSectors -= g;
        fsSectors = blockCount * spb;
        source.m_plan = m_plan;
        return;
      }
      const unsigned long long from = std::max(s0, start) + m_firstDataBlock * spb;
      const unsigned long long to = std::min(s0 + source.blockCount * spb, start + blockCount * spb);
      if (from < to) {
        source.PerformFullCheck();
        ReiserResizePlan plan;
        const unsigned long long is = (from - s0) / spb, ie = (to - s0) / spb;
        const unsigned long long isTarget = (from - start) / spb;
        source.PlanIntersection(plan, is, ie, isTarget);
        if (plan.inPlace > plan.inPlacePointers) {
          plan.dataIndexIs = DataIndex(plan.isTarget);
          plan.dataIndexIe = DataIndex(plan.ieTarget);
          m_plan = plan;
          source.m_plan = plan;
          firstSector = start;
          partitionSectors -= g;
          fsSectors = blockCount * spb;
          return;
        }
      }
    }
    // No block would stay where it is: a plain packed copy.
    if (!LayoutFor(partitionSectors, source, format.MinimizeSize)) throw ResizeImpossible(COMMON_LOCATION);
  }
  fsSectors = blockCount * spb;
}

// (this is the source, fully checked)
void ReiserFSProcessor::PlanIntersection(ReiserResizePlan& plan, unsigned long long is, unsigned long long ie,
                                         unsigned long long isTarget) const {
  const unsigned long long bpb = BlocksPerBitmap();
  plan.intersection = true;
  plan.is = is;
  plan.ie = ie;
  plan.isTarget = isTarget;
  plan.ieTarget = isTarget + (ie - is);
  plan.rankIs = m_rank->CountBefore(is);
  plan.rankIe = m_rank->CountBefore(ie);
  // Target bitmap positions cut I into stretches of free slots.
  unsigned long long slots = 0;
  unsigned long long at = is;
  auto stretch = [&](unsigned long long a, unsigned long long b) {
    if (a >= b) return;
    const unsigned long long used = m_rank->Count(a, b);
    plan.stretches.push_back({a, b, slots});
    slots += (b - a) - used;
  };
  for (unsigned long long t = (isTarget + bpb - 1) / bpb * bpb; t < plan.ieTarget; t += bpb) {
    const unsigned long long p = t - isTarget + is;
    if (plan.firstTargetBitmap == ~0ull) plan.firstTargetBitmap = t;
    stretch(at, p);
    if (m_used.Get(p)) plan.displaced.push_back(p);
    at = p + 1;
  }
  stretch(at, ie);
  plan.freeSlots = slots;
  plan.inPlace = (plan.rankIe - plan.rankIs) - plan.displaced.size();
  const unsigned long long pointers = CountSetBits(m_pointerNodes.Bits(), plan.rankIs, plan.rankIe);
  unsigned long long displacedPointers = 0;
  for (unsigned long long p : plan.displaced)
    if (m_pointerNodes.Get(m_rank->CountBefore(p))) ++displacedPointers;
  plan.inPlacePointers = pointers - displacedPointers;
}

// --- Placement (this is the source) ---

unsigned long long ReiserFSProcessor::IndexInIntersectionToBlock(unsigned long long n) const {
  const auto& stretches = m_plan.stretches;
  if (n >= m_plan.freeSlots || stretches.empty())
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid slot in IndexInIntersectionToBlock");
  auto it = std::upper_bound(stretches.begin(), stretches.end(), n,
                             [](unsigned long long v, const ReiserResizePlan::Stretch& s) { return v < s.slotsBefore; });
  --it;
  return m_rank->FindZero(it->start, n - it->slotsBefore);
}

unsigned long long ReiserFSProcessor::BlockPlacement(unsigned long long index) const {
  if (!m_plan.intersection || index < m_plan.dataIndexIs) return IndexToBlock(index);
  index -= m_plan.dataIndexIs;
  if (index < m_plan.freeSlots) return IndexInIntersectionToBlock(index) - m_plan.is + m_plan.isTarget;
  return IndexToBlock(index - m_plan.freeSlots + m_plan.dataIndexIe);
}

unsigned long long ReiserFSProcessor::RemapBlock(unsigned long long block) {
  if (block >= blockCount) ThrowInternal(COMMON_LOCATION, "Internal error: invalid block in ReiserFSProcessor::RemapBlock");
  if (!m_used.Get(block)) ThrowInternal(COMMON_LOCATION, "Internal error: free block in ReiserFSProcessor::RemapBlock");
  const unsigned long long rank = m_rank->CountBefore(block);
  if (!m_plan.intersection || block < m_plan.is) return BlockPlacement(rank);
  if (block < m_plan.ie) {
    const unsigned long long t = block - m_plan.is + m_plan.isTarget;
    if (t % BlocksPerBitmap() != 0) return t;
    const auto& displaced = m_plan.displaced;
    const auto at = std::lower_bound(displaced.begin(), displaced.end(), block) - displaced.begin();
    return BlockPlacement(m_plan.rankIs + static_cast<unsigned long long>(at));
  }
  return BlockPlacement(rank - m_plan.rankIe + m_plan.rankIs + m_plan.displaced.size());
}

bool ReiserFSProcessor::BlockIsCopied(unsigned long long block) const {
  if (block >= blockCount) ThrowInternal(COMMON_LOCATION, "Internal error: invalid block in BlockIsCopied");
  if (!m_used.Get(block)) ThrowInternal(COMMON_LOCATION, "Internal error: free block in BlockIsCopied");
  if (!m_plan.intersection || block < m_plan.is || block >= m_plan.ie) return true;
  return (block - m_plan.is + m_plan.isTarget) % BlocksPerBitmap() == 0;
}

void ReiserFSProcessor::ReadAndUpdateBlocks(unsigned long long* blocks, unsigned long long count, void* buffer) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  ReadBlocks(blocks, count, bytes);
  for (unsigned long long i = 0; i < count; ++i) {
    if (!m_used.Get(blocks[i])) ThrowInternal(COMMON_LOCATION, "Internal error: free block in ReadAndUpdateBlocks");
    if (!m_pointerNodes.Get(m_rank->CountBefore(blocks[i]))) continue;
    try {
      ProcessNode(bytes + i * m_blockSize, blocks[i], true);
    } catch (const CorruptNode&) {
      ThrowInternal(COMMON_LOCATION, "Internal error: node became corrupted");
    }
  }
  for (unsigned long long i = 0; i < count; ++i) blocks[i] = RemapBlock(blocks[i]);
}

// --- The driver ---

void ReiserFSProcessor::Resize(FSProcessor* source) {
  auto* from = dynamic_cast<ReiserFSProcessor*>(source);
  if (from == nullptr) throw ResizeImpossible(COMMON_LOCATION);
  from->ResizeTo(this);
}

void ReiserFSProcessor::ApplyJournal() {
  const unsigned long long entries = m_journal.CommittedCount();
  if (entries == 0) return;
  const unsigned long long batch =
      std::min(entries, std::max<unsigned long long>(1, fs_reis_resize_cpp::kReiserBatchBytes / (m_blockSize + 8ull)));
  AlignedBuffer area;
  area.Allocate(static_cast<std::size_t>(batch * m_blockSize), std::max(sectorSize, 8u));
  std::vector<unsigned long long> homes;
  for (unsigned long long i = 0; i < entries; i += batch) {
    const unsigned long long n = std::min(batch, entries - i);
    homes.clear();
    for (unsigned long long j = 0; j < n; ++j) homes.push_back(m_journal.Get(static_cast<unsigned int>(i + j)));
    ReadBlocks(homes.data(), n, area.Data());
    WriteBlocks(homes.data(), n, area.Data());
  }
  m_journal.Clear();
  // The header now says that everything replayed has reached home.
  const unsigned long long headerBlock = m_superblockBlock + 2 + m_journalSize;
  Read(headerBlock * blockSectors, blockSectors, area.Data());
  JournalHeader header;
  header.lastFlushedId = m_lastReplayedId;
  header.firstUnflushedOffset = m_nextTransactionOffset;
  header.mountId = m_nextMountId;
  if (!header.EncodeIdsTo(area.Data(), m_blockSize)) ThrowInternal(COMMON_LOCATION, "Internal error: short block");
  Write(headerBlock * blockSectors, blockSectors, area.Data());
}

void ReiserFSProcessor::ResizeTo(ReiserFSProcessor* destination) {
  if (destination == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no destination for placement");
  ReiserFSProcessor& d = *destination;
  m_destination = destination;
  m_plan = d.m_plan;
  if (d.m_blockSize != m_blockSize || d.m_firstDataBlock != m_firstDataBlock || d.blockCount == 0)
    ThrowInternal(COMMON_LOCATION, "Internal error: resize parameters not calculated");
  const unsigned long long bs = m_blockSize, spb = blockSectors;
  const bool overlap = disk != nullptr && d.disk == disk && firstSector < d.firstSector + d.fsSectors &&
                       d.firstSector < firstSector + fsSectors;

  const unsigned long long capacity =
      std::max({64ull, m_superblockBlock, fs_reis_resize_cpp::kReiserBatchBytes / (bs + 8)});
  AlignedBuffer area;
  area.Allocate(static_cast<std::size_t>(capacity * (bs + 8)), std::max({sectorSize, d.sectorSize, 8u}));
  unsigned char* data = area.Data();
  auto* list = reinterpret_cast<unsigned long long*>(data + capacity * bs);

  if (m_plan.inPlaceResize) {
    RecoverJournal();
    if (overlap) ApplyJournal();
    ResizeInPlace(d, data);
    d.CheckSectorsCopied();
    return;
  }

  // Everything that can refuse is done before the first write.
  PerformFullCheck();
  if (d.blockCount - d.BitmapCount() < UsedMinusBitmap()) throw ResizeImpossible(COMMON_LOCATION);
  d.freeBlocks = d.blockCount - d.BitmapCount() - UsedMinusBitmap();
  const unsigned long long used = m_pointerNodes.Count();
  const unsigned long long placed = m_plan.intersection ? used - m_plan.inPlace : used;
  const unsigned long long copies = m_plan.intersection ? used - (m_plan.inPlace - m_plan.inPlacePointers) : used;
  d.m_rootBlock = RemapBlock(m_rootBlock);
  const unsigned long long packedEnd = BlockPlacement(placed);
  d.m_usedEnd = packedEnd;
  const unsigned long long total =
      (copies + 1 + m_superblockBlock + d.BitmapCount() + (m_firstDataBlock - m_superblockBlock - 2)) * spb;
  d.sectorsToCopy = d.sectorsWritten + total;
  d.progress.Init(total, d.sectorSize);

  // The boot area goes with the volume: a boot loader or a label kept
  // there must survive the move.
  AlignedBuffer boot;
  boot.Allocate(fs_reis_resize_cpp::kReiserBootBytes, std::max({sectorSize, d.sectorSize, 8u}));
  Read(0, fs_reis_resize_cpp::kReiserBootBytes / sectorSize, boot.Data());
  unsigned char journal[sizeof(RawJournalParameters)];

  if (overlap) {
    ApplyJournal();
    // The superblock may lie where blocks go: it waits in the last slot.
    const unsigned long long slots = capacity - 1;
    unsigned char* super = data + slots * bs;
    ReadBlocks(m_superblockBlock, 1, super);
    if (m_plan.intersection)
      CopyAroundIntersection(d, data, list, slots);
    else
      CopyAround(d, data, list, slots);
    d.UpdateSuperblock(super, bs);
    std::memcpy(journal, super + kJournalParametersOffset, sizeof journal);
    d.Write(m_superblockBlock * spb, spb, super);
  } else {
    CopyThroughQueue(d, data, list, capacity);
    ReadBlocks(m_superblockBlock, 1, data);
    d.UpdateSuperblock(data, bs);
    std::memcpy(journal, data + kJournalParametersOffset, sizeof journal);
    d.Write(m_superblockBlock * spb, spb, data);
  }
  d.UpdateProgress();
  WriteTargetEnd(d, boot.Data(), journal, data, list, capacity, packedEnd);
  d.CheckSectorsCopied();
}

void ReiserFSProcessor::ResizeInPlace(ReiserFSProcessor& d, unsigned char* buffer) {
  const unsigned long long bs = m_blockSize, spb = blockSectors, bpb = BlocksPerBitmap();
  d.m_rootBlock = m_rootBlock;
  d.minimalCloneSectors = minimalCloneSectors;
  const unsigned long long firstGroup = std::min(BitmapCount(), d.BitmapCount()) - 1;
  const unsigned long long lastGroup = d.BitmapCount() - 1;
  const unsigned long long total = (lastGroup - firstGroup + 2) * spb;
  d.sectorsToCopy = d.sectorsWritten + total;
  d.progress.Init(total, d.sectorSize);

  ReadBlocks(m_superblockBlock, 1, buffer);
  d.UpdateSuperblock(buffer, bs);
  d.Write(m_superblockBlock * spb, spb, buffer);
  for (unsigned long long k = firstGroup; k <= lastGroup; ++k) {
    const unsigned long long where = k == 0 ? m_superblockBlock + 1 : k * bpb;
    if (k == firstGroup) {
      ReadBlocks(where, 1, buffer);
      // The bits this volume set for blocks past its end.
      for (unsigned long long b = std::max(blockCount, k * bpb); b < (k + 1) * bpb; ++b)
        buffer[(b - k * bpb) / 8] &= static_cast<unsigned char>(~(1u << ((b - k * bpb) % 8)));
    } else {
      std::memset(buffer, 0, bs);
    }
    fs_reis_resize_cpp::SetBitsOf(buffer, 0, 1);
    if (k == lastGroup) fs_reis_resize_cpp::SetBitsOf(buffer, d.blockCount - k * bpb, bpb);
    d.Write(where * spb, spb, buffer);
    d.UpdateProgress();
  }
}

void ReiserFSProcessor::CopyAround(ReiserFSProcessor& d, unsigned char* data, unsigned long long* list,
                                   unsigned long long slots) {
  const unsigned long long bs = m_blockSize, spb = blockSectors;
  const unsigned long long used = m_pointerNodes.Count();
  // Blocks that move up are copied from the top down, those that move down
  // from the bottom up: k is the first block whose copy lies wholly below
  // it.
  unsigned long long k = used;
  unsigned long long b = NextUsed(0);
  for (unsigned long long r = 0; r < used; ++r, b = NextUsed(b + 1)) {
    const unsigned long long from = firstSector + b * spb;
    const unsigned long long to = d.firstSector + IndexToBlock(r) * spb;
    if (k == used && from >= to + spb) k = r;
    if (k != used && from <= to)
      ThrowInternal(COMMON_LOCATION, "Internal error: ReiserFS block remap function is incorrect");
  }

  // Downward in batches; a batch's lowest block may land on the tail of
  // the next lower source block, so it is written only once the next batch
  // has been read.
  const unsigned long long heldSlot = slots - 1;
  unsigned long long held = 0;
  bool holding = false;
  for (unsigned long long hi = k; hi > 0;) {
    const unsigned long long n = std::min(holding ? slots - 1 : slots, hi);
    const unsigned long long lo = hi - n;
    for (unsigned long long i = 0; i < n; ++i) list[i] = m_rank->FindNth(lo + i);
    ReadAndUpdateBlocks(list, n, data);
    if (lo == 0)
      d.WriteBlocks(list, n, data);
    else if (n > 1)
      d.WriteBlocks(list + 1, n - 1, data + bs);
    if (holding) d.WriteBlocks(&held, 1, data + heldSlot * bs);
    holding = lo != 0;
    if (holding) {
      std::memcpy(data + heldSlot * bs, data, bs);
      held = list[0];
    }
    hi = lo;
  }
  for (unsigned long long r = k; r < used;) {
    const unsigned long long n = std::min(slots, used - r);
    for (unsigned long long i = 0; i < n; ++i) list[i] = m_rank->FindNth(r + i);
    ReadAndUpdateBlocks(list, n, data);
    d.WriteBlocks(list, n, data);
    r += n;
  }
}

void ReiserFSProcessor::CopyAroundIntersection(ReiserFSProcessor& d, unsigned char* data, unsigned long long* list,
                                               unsigned long long slots) {
  // Pass 1 fills only slots no used source block occupies; pass 2 rewrites
  // the pointer nodes that stay in place.
  unsigned long long j = 0;
  auto flush = [&]() {
    if (j == 0) return;
    ReadAndUpdateBlocks(list, j, data);
    d.WriteBlocks(list, j, data);
    j = 0;
  };
  for (unsigned long long b = NextUsed(0); b != ~0ull; b = NextUsed(b + 1)) {
    if (!BlockIsCopied(b)) continue;
    list[j] = b;
    if (++j == slots) flush();
  }
  flush();
  unsigned long long highest = 0;
  for (unsigned long long b = NextUsed(m_plan.is); b != ~0ull && b < m_plan.ie; b = NextUsed(b + 1)) {
    if (BlockIsCopied(b)) continue;
    highest = b - m_plan.is + m_plan.isTarget + 1;
    if (!m_pointerNodes.Get(m_rank->CountBefore(b))) continue;
    list[j] = b;
    if (++j == slots) flush();
  }
  flush();
  d.m_usedEnd = std::max(d.m_usedEnd, highest);
}

void ReiserFSProcessor::CopyThroughQueue(ReiserFSProcessor& d, unsigned char* data, unsigned long long* list,
                                         unsigned long long capacity) {
  BlockCopyQueue queue(list, capacity, data, &d, disk, 1);
  unsigned long long j = 0;
  for (unsigned long long b = NextUsed(0); b != ~0ull; b = NextUsed(b + 1)) {
    queue.List()[j] = b;
    if (++j == queue.Capacity()) {
      ReadAndUpdateBlocks(queue.List(), j, queue.Buffer());
      queue.WriteBlocks(j);
      j = 0;
    }
  }
  if (j != 0) {
    ReadAndUpdateBlocks(queue.List(), j, queue.Buffer());
    queue.WriteBlocks(j);
  }
  queue.Finish();
}

void ReiserFSProcessor::WriteTargetEnd(ReiserFSProcessor& d, const unsigned char* boot,
                                       const unsigned char* journal, unsigned char* data,
                                       unsigned long long* list, unsigned long long capacity,
                                       unsigned long long packedEnd) {
  const unsigned long long bs = m_blockSize, spb = blockSectors, bpb = BlocksPerBitmap();
  d.Write(0, fs_reis_resize_cpp::kReiserBootBytes / d.sectorSize, boot);

  // Bitmaps: the packed blocks, the blocks kept in place, each bitmap block
  // itself and the bits past the end.
  MinimalCloneSizeCalculator minimal(d.blockCount, d.freeBlocks, bpb);
  const unsigned long long groups = d.BitmapCount();
  for (unsigned long long k0 = 0; k0 < groups; k0 += capacity) {
    const unsigned long long n = std::min(capacity, groups - k0);
    std::memset(data, 0, static_cast<std::size_t>(n * bs));
    for (unsigned long long i = 0; i < n; ++i) {
      const unsigned long long k = k0 + i;
      unsigned char* bits = data + i * bs;
      const unsigned long long first = k * bpb, end = std::min(d.blockCount, first + bpb);
      list[i] = k == 0 ? m_superblockBlock + 1 : first;
      fs_reis_resize_cpp::SetBitsOf(bits, 0, std::min(packedEnd, end) > first ? std::min(packedEnd, end) - first : 0);
      fs_reis_resize_cpp::SetBitsOf(bits, 0, 1);
      fs_reis_resize_cpp::SetBitsOf(bits, end - first, bpb);
      if (m_plan.intersection) {
        const unsigned long long a = std::max(first, m_plan.isTarget), z = std::min(end, m_plan.ieTarget);
        for (unsigned long long t = a; t < z; ++t) {
          const unsigned long long b = t - m_plan.isTarget + m_plan.is;
          if (t % bpb != 0 && m_used.Get(b)) bits[(t - first) / 8] |= static_cast<unsigned char>(1u << ((t - first) % 8));
        }
      }
      minimal.Update(bits);
    }
    d.WriteBlocks(list, n, data);
  }
  d.minimalCloneSectors = minimal.Value() * spb;

  // An empty journal. Its header keeps the superblock's journal
  // parameters: the kernel reads its transaction limits from there and
  // refuses a limit of 0 on any block size but 4 KiB.
  const unsigned long long first = m_superblockBlock + 2, header = m_firstDataBlock - 1;
  const unsigned long long n = std::min(capacity, header + 1 - first);
  std::memset(data, 0, static_cast<std::size_t>(n * bs));
  for (unsigned long long b = first; b <= header; b += capacity) {
    const unsigned long long count = std::min(capacity, header + 1 - b);
    if (b + count == header + 1) std::memcpy(data + (count - 1) * bs + kJournalParametersOffset, journal, sizeof(RawJournalParameters));
    d.Write(b * spb, count * spb, data);
  }
  d.UpdateProgress();
}

}  // namespace resizer
