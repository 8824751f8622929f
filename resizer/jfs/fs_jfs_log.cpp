// The JFS log replay: construction, the search for the log's end, the
// backward walk to the sync point, and the application of redo records
// through the per-page legends.

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "resizer/errors.h"
#include "resizer/jfs/fs_jfs_log.h"

namespace resizer {

using namespace jfs;

namespace fs_jfs_log_cpp { namespace {

constexpr std::uint16_t kLogCommit = 0x8000;
constexpr std::uint16_t kLogSyncPoint = 0x4000;
constexpr std::uint16_t kLogMount = 0x2000;
constexpr std::uint16_t kLogRedoPage = 0x0800;
constexpr std::uint16_t kLogNoRedoPage = 0x0080;
constexpr std::uint16_t kLogNoRedoExtent = 0x0040;
constexpr std::uint16_t kLogUpdateMap = 0x0008;

constexpr std::uint16_t kRedoInode = 0x0001;
constexpr std::uint16_t kRedoXtree = 0x0002;
constexpr std::uint16_t kRedoDtree = 0x0004;
constexpr std::uint16_t kRedoRoot = 0x0010;
constexpr std::uint16_t kRedoData = 0x0080;
constexpr std::uint16_t kRedoTableRoot = 0x0800;
constexpr std::uint16_t kRedoNewXtreePage = 0x0102;

constexpr std::uint16_t kMapFreeXads = 0x0008;
constexpr std::uint16_t kMapFreePxds = 0x0004;
constexpr std::uint16_t kMapFree = 0x0001;
constexpr std::uint16_t kMapAllocate = 0x0010;

constexpr unsigned int kRecordBytes = sizeof(lrd_t);
// The largest data length a descriptor may state.
constexpr unsigned int kMaxRecordData = 8192;
constexpr unsigned int kFirstRecordAddress = 2 * kPageBytes + kLogPageHeader;

[[noreturn]] void InvalidRecord() { ThrowInternal(COMMON_LOCATION, "Internal error: Log replay: invalid log record"); }
[[noreturn]] void CorruptBlockMap() { ThrowInternal(COMMON_LOCATION, "Internal error: Log replay: corrupt block map"); }

bool LastSet(const unsigned int* bits, unsigned int n) {
  for (unsigned int i = 0; i < n; ++i)
    if ((bits[i / 32] & (0x80000000u >> (i % 32))) == 0) return false;
  return true;
}

} }  // namespace fs_jfs_log_cpp

// --- Construction ---

JFSProcessor::LogProcessor::LogProcessor(JFSProcessor& processor, bool virtualReplay)
    : m_p(processor),
      m_sectorSize(processor.sectorSize),
      m_sectorsPerBlock(processor.blockSectors),
      m_sectorsPerPage(processor.m_sectorsPerPage),
      m_blocksPerPage(processor.BlocksPerPage()),
      m_blockSize(processor.m_blockSize),
      m_virtual(virtualReplay),
      m_data(fs_jfs_log_cpp::kMaxRecordData, 0) {
  m_p.m_overlay.clear();
  const unsigned int align = std::max(m_sectorSize, 8u);

  // The block map's file must lie contiguously from byte 0x10000.
  AlignedBuffer inodes, tree;
  inodes.Allocate(kPageBytes, align);
  tree.Allocate(kPageBytes, align);
  m_p.ReadBytes(kAggregateInodeTableOffset, kPageBytes, inodes.Data());
  const unsigned char* bmapInode = inodes.Data() + kBlockMapInode * kInodeBytes;
  Inode inode;
  inode.DecodeFrom(bmapInode);
  if (!inode.IsMetadataInode())
    ThrowDamage<CorruptInode>(COMMON_LOCATION, "inode", kBlockMapInode,
                              kAggregateInodeTableOffset + kBlockMapInode * kInodeBytes,
                              "the block map is not a metadata inode");
  unsigned char root[288];
  std::memcpy(root, bmapInode + kTreeAreaOffset, sizeof root);
  const unsigned char* page = root;
  unsigned int capacity = kXtreeRootSlots;
  for (unsigned int level = 0;; ++level) {
    XtreeHeader head;
    head.DecodeFrom(page);
    if ((head.flags & kTreeLeaf) != 0) break;
    if ((head.flags & kTreeInternal) == 0 || level >= kMaxTreeDepth || head.nextIndex <= kXtreeFirstEntry ||
        head.nextIndex > capacity)
      ThrowDamage<CorruptInode>(COMMON_LOCATION, "inode", kBlockMapInode, kDamageNoOffset,
                                "the block map's tree page at level %u is not a valid internal page", level);
    XtreeEntry first;
    first.DecodeFrom(page + kXtreeFirstEntry * kXtreeSlotBytes);
    if (first.extent.length != m_blocksPerPage || first.extent.End() > m_p.blockCount)
      ThrowDamage<CorruptInode>(COMMON_LOCATION, "inode", kBlockMapInode, first.extent.address * m_blockSize,
                                "the block map's tree entry of %u blocks at level %u", first.extent.length, level);
    m_p.ReadExtent(first.extent.address, m_blocksPerPage, tree.Data());
    XtreeEntry child;
    child.DecodeFrom(tree.Data() + kXtreeFirstEntry * kXtreeSlotBytes);
    if (child.extent.address == first.extent.address)
      ThrowDamage<CorruptInode>(COMMON_LOCATION, "inode", kBlockMapInode, child.extent.address * m_blockSize,
                                "the block map's tree page at level %u points at itself", level);
    page = tree.Data();
    capacity = kXtreePageSlots;
  }
  const unsigned long long firstBlock = kBlockMapOffset / m_blockSize;
  unsigned long long expected = firstBlock;
  for (unsigned long long leaves = 0;; ++leaves) {
    XtreeHeader head;
    head.DecodeFrom(page);
    if (head.nextIndex > capacity || leaves > m_p.blockCount) fs_jfs_log_cpp::CorruptBlockMap();
    for (unsigned int s = kXtreeFirstEntry; s < head.nextIndex; ++s) {
      XtreeEntry e;
      e.DecodeFrom(page + s * kXtreeSlotBytes);
      if (e.extent.address != expected || e.extent.length == 0) fs_jfs_log_cpp::CorruptBlockMap();
      expected += e.extent.length;
    }
    if (page == root || head.next == 0) break;
    if (head.next + m_blocksPerPage > m_p.blockCount) fs_jfs_log_cpp::CorruptBlockMap();
    m_p.ReadExtent(head.next, m_blocksPerPage, tree.Data());
    page = tree.Data();
  }
  m_bmapBlocks = expected - firstBlock;

  if (m_p.m_mapPages.empty()) m_p.LoadIagBlocks(m_virtual);
  m_mapPageCount = m_p.m_mapPages.size();

  const unsigned long long blocks = m_p.blockCount;
  const unsigned long long nd = (blocks + 8191) >> 13, nl0 = (blocks + 8191) >> 23, nl1 = (blocks + 8191) >> 33;
  const unsigned long long slots =
      std::max<unsigned long long>(m_virtual ? m_mapPageCount : m_mapPageCount + nd + nl0 + nl1 + 4, 4);
  m_chunks.emplace_back();
  m_chunks.back().Allocate(slots * kPageBytes, kPageBytes);
  std::memset(m_chunks.back().Data(), 0, slots * kPageBytes);
  m_chunkFirst.push_back(0);
  m_slots = slots;

  if (!m_virtual) {
    if (expected * m_blockSize != kBlockMapOffset + (nd + nl0 + 5) * kPageBytes) fs_jfs_log_cpp::CorruptBlockMap();
    // The last dmap: its blocks past the aggregate's end are allocated.
    const unsigned long long k = nd - 1;
    bool isNew = false;
    unsigned char* last = GetPage(BmapPageBlock(DmapPage(k)), &isNew);
    auto& d = *reinterpret_cast<dmap_t*>(last);
    std::memset(d.workingMap, 0, sizeof d.workingMap);
    for (unsigned long long b = blocks - k * kBlocksPerDmap; b < kBlocksPerDmap; ++b) {
      unsigned char* w = d.persistentMap + 4 * (b / 32);
      Common::StoreLE32(w, Common::LoadLE32(w) | (0x80000000u >> (b % 32)));
    }
  }
}

// --- The end of the log ---

void JFSProcessor::LogProcessor::FixLogPage(unsigned int page, unsigned int& endOffset, std::int32_t& sequence) {
  AlignedBuffer buffer;
  buffer.Allocate(kPageBytes, std::max(m_sectorSize, 8u));
  m_p.Read(m_p.LogPageSector(page), m_sectorsPerPage, buffer.Data());
  auto* header = reinterpret_cast<RawLogPageEdge*>(buffer.Data());
  auto* trailer = reinterpret_cast<RawLogPageEdge*>(buffer.Data() + kLogPageTrailer);
  const std::int32_t hs = static_cast<std::int32_t>(Common::LoadLE32(header->sequence));
  const std::int32_t ts = static_cast<std::int32_t>(Common::LoadLE32(trailer->sequence));
  const unsigned int he = Common::LoadLE16(header->end), te = Common::LoadLE16(trailer->end);
  bool repaired = false;
  if (hs != ts) {
    // Torn: written in part. It reads as an empty page.
    const std::int32_t low = std::min(hs, ts);
    Common::StoreLE32(header->sequence, static_cast<std::uint32_t>(low));
    Common::StoreLE32(trailer->sequence, static_cast<std::uint32_t>(low));
    Common::StoreLE16(header->end, kLogPageHeader);
    Common::StoreLE16(trailer->end, kLogPageHeader);
    repaired = true;
  } else if (he != te) {
    const std::uint16_t low = static_cast<std::uint16_t>(std::min(he, te));
    Common::StoreLE16(header->end, low);
    Common::StoreLE16(trailer->end, low);
    repaired = true;
  }
  if (repaired) {
    unsigned char* cached =
        GetPage(m_p.m_logAddress + static_cast<unsigned long long>(page) * m_blocksPerPage, nullptr, false);
    std::memcpy(cached, buffer.Data(), kPageBytes);
  }
  endOffset = Common::LoadLE16(header->end);
  sequence = static_cast<std::int32_t>(Common::LoadLE32(header->sequence));
}

unsigned int JFSProcessor::LogProcessor::FindLogEnd() {
  AlignedBuffer buffer;
  buffer.Allocate(kPageBytes, std::max(m_sectorSize, 8u));
  m_p.Read(m_p.LogPageSector(1), m_sectorsPerPage, buffer.Data());
  LogSuperblock log;
  log.DecodeFrom(buffer.Data());
  m_logSize = log.size;
  if (m_logSize < 4 || static_cast<unsigned long long>(m_logSize) * kPageBytes > m_p.m_logLength * m_blockSize)
    throw UnfinishedTransactions(COMMON_LOCATION);
  m_p.m_logPages = m_logSize;

  unsigned int lo = 2, hi = m_logSize - 1, end = 0;
  std::int32_t seqLo = 0, seqHi = 0, seq = 0;
  unsigned int endLo = 0, endHi = 0;
  FixLogPage(lo, endLo, seqLo);
  while (lo + 1 < hi) {
    const unsigned int mid = (lo + hi) / 2;
    unsigned int endMid = 0;
    FixLogPage(mid, endMid, seq);
    if (seq > seqLo) {
      lo = mid;
      seqLo = seq;
      endLo = endMid;
    } else {
      hi = mid;
    }
  }
  FixLogPage(hi, endHi, seqHi);
  unsigned int page = 0, offset = 0;
  if (seqHi > seqLo) {
    page = hi;
    offset = endHi;
    if (offset == kLogPageHeader) FixLogPage(--page, offset, seq);
  } else {
    page = lo;
    offset = endLo;
    if (offset == kLogPageHeader) {
      page = lo == 2 ? m_logSize - 1 : lo - 1;
      FixLogPage(page, offset, seq);
    }
  }
  end = page * kPageBytes + offset;
  // A record ends at the trailer at the latest.
  if (offset > kLogPageTrailer || end < fs_jfs_log_cpp::kFirstRecordAddress || end > m_logSize * kPageBytes - kLogPageHeader)
    throw UnfinishedTransactions(COMMON_LOCATION);
  return end;
}

// --- The walk ---

void JFSProcessor::LogProcessor::ReplayLog() {
  m_end = FindLogEnd();
  m_p.m_replayedEnd = m_end;
  Walk();
  Finish();
}

bool JFSProcessor::LogProcessor::ReadRecord(unsigned int& position, Record& r) {
  unsigned int page = position / kPageBytes;
  int offset = static_cast<int>(position % kPageBytes);
  unsigned char d[fs_jfs_log_cpp::kRecordBytes];
  m_p.ReadLogWords(fs_jfs_log_cpp::kRecordBytes / 4, d, offset, page, sizeof d);
  const auto& raw = *reinterpret_cast<const lrd_t*>(d);
  r.address = position;
  r.transaction = static_cast<std::int32_t>(Common::LoadLE32(raw.transaction));
  r.backChain = Common::LoadLE32(raw.backChain);
  r.type = Common::LoadLE16(raw.type);
  r.length = Common::LoadLE16(raw.length);
  r.fileset = Common::LoadLE32(raw.fileset);
  r.inode = Common::LoadLE32(raw.inode);
  r.redoType = Common::LoadLE16(raw.redoType);
  r.lineOrExtents = Common::LoadLE16(raw.lineOrExtents);
  r.slot = Common::LoadLE32(raw.redoType);
  r.syncAddress = Common::LoadLE32(raw.fileset);
  r.page = DecodePxd(raw.page.lengthAndHigh);
  if (r.length > fs_jfs_log_cpp::kMaxRecordData) fs_jfs_log_cpp::InvalidRecord();
  r.dataEnd = page * kPageBytes + static_cast<unsigned int>(offset);
  r.data = m_data.data();
  if (r.length > 0) m_p.ReadLogWords((r.length + 3u) / 4, m_data.data(), offset, page, m_data.size());
  position = page * kPageBytes + static_cast<unsigned int>(offset);
  return true;
}

namespace fs_jfs_log_cpp { namespace {

bool InTransaction(std::uint16_t type) {
  return type == kLogRedoPage || type == kLogNoRedoPage || type == kLogNoRedoExtent || type == kLogUpdateMap;
}

} }  // namespace fs_jfs_log_cpp

void JFSProcessor::LogProcessor::Walk() {
  const unsigned int highest = m_logSize * kPageBytes - kLogPageHeader;
  unsigned int position = m_end, sync = 0, lastPage = ~0u;
  unsigned long long pagesSeen = 0;
  bool wrapped = false;
  // Committed transactions whose first record is not met yet: the address
  // of the next older record of each, from the back chain.
  std::map<std::int32_t, unsigned int> open;
  for (;;) {
    if (position / kPageBytes != lastPage) {
      lastPage = position / kPageBytes;
      if (++pagesSeen > m_logSize - 2) ThrowInternal(COMMON_LOCATION, "Internal error: Log replay: log wrapped");
    }
    Record r;
    unsigned int next = position;
    ReadRecord(next, r);
    if (next < fs_jfs_log_cpp::kFirstRecordAddress || next > highest) throw UnfinishedTransactions(COMMON_LOCATION);
    if (next == position) ThrowInternal(COMMON_LOCATION, "Internal error: Log replay: block number out of range");
    if (next > position) {
      if (wrapped) ThrowInternal(COMMON_LOCATION, "Internal error: Log replay: log wrapped");
      wrapped = true;
    }
    bool handle = true;
    if (fs_jfs_log_cpp::InTransaction(r.type)) {
      if (m_committed.count(r.transaction) == 0) {
        handle = false;
      } else if (r.backChain == 0) {
        m_committed.erase(r.transaction);
        open.erase(r.transaction);
      } else {
        open[r.transaction] = r.backChain;
      }
    } else if (r.type == fs_jfs_log_cpp::kLogCommit && r.backChain != 0) {
      // The commit names the transaction's last record.
      open[r.transaction] = r.backChain;
    }
    if (r.type == fs_jfs_log_cpp::kLogSyncPoint) {
      if (sync == 0) {
        sync = r.syncAddress;
        if (sync == 0) {
          FinishOpenTransactions(open, r.address);
          break;
        }
      }
    } else if (handle) {
      HandleRecord(r);
    }
    if (sync != 0 && r.address == sync) {
      FinishOpenTransactions(open, sync);
      break;
    }
    position = next;
  }
}

void JFSProcessor::LogProcessor::FinishOpenTransactions(std::map<std::int32_t, unsigned int>& open,
                                                        unsigned int sync) {
  // The kernel's sync address may fall inside, or after the records of, a
  // transaction that commits after it: the pages of its older records
  // cannot be home before the commit, so they are replayed too. Each such transaction is followed
  // down its back chain, newest record of all first, as the walk would
  // meet them; no other record older than the sync point is looked at.
  const unsigned int highest = m_logSize * kPageBytes - kLogPageHeader;
  const unsigned long long span = static_cast<unsigned long long>(m_logSize - 2) * kPageBytes;
  // How far back from the end an address lies, across the circular area.
  auto distance = [&](unsigned int address) {
    return (static_cast<unsigned long long>(m_end) + span - address) % span;
  };
  unsigned long long last = distance(sync);
  while (!open.empty()) {
    auto newest = open.begin();
    for (auto it = open.begin(); it != open.end(); ++it)
      if (distance(it->second) < distance(newest->second)) newest = it;
    const std::int32_t transaction = newest->first;
    unsigned int position = newest->second;
    if (position < fs_jfs_log_cpp::kFirstRecordAddress || position > highest) throw UnfinishedTransactions(COMMON_LOCATION);
    const unsigned long long back = distance(position);
    if (back <= last) ThrowInternal(COMMON_LOCATION, "Internal error: Log replay: block number out of range");
    last = back;
    Record r;
    ReadRecord(position, r);
    // A sync point the kernel wrote right after a transaction's record
    // takes that record's place in the back chain (the address the log
    // returned for the record was the sync point's): the record lies just
    // before it.
    while (r.type == fs_jfs_log_cpp::kLogSyncPoint) {
      if (position < fs_jfs_log_cpp::kFirstRecordAddress || position > highest) throw UnfinishedTransactions(COMMON_LOCATION);
      const unsigned long long before = distance(position);
      if (before <= last) ThrowInternal(COMMON_LOCATION, "Internal error: Log replay: block number out of range");
      last = before;
      ReadRecord(position, r);
    }
    if (r.transaction != transaction || !fs_jfs_log_cpp::InTransaction(r.type)) fs_jfs_log_cpp::InvalidRecord();
    if (r.backChain == 0) {
      m_committed.erase(transaction);
      open.erase(newest);
    } else {
      newest->second = r.backChain;
    }
    HandleRecord(r);
  }
}

void JFSProcessor::LogProcessor::HandleRecord(const Record& r) {
  switch (r.type) {
    case fs_jfs_log_cpp::kLogCommit:
      m_committed.insert(r.transaction);
      break;
    case fs_jfs_log_cpp::kLogMount:
      break;
    case fs_jfs_log_cpp::kLogRedoPage:
      HandleRedo(r);
      break;
    case fs_jfs_log_cpp::kLogNoRedoPage:
      HandleNoRedoPage(r);
      break;
    case fs_jfs_log_cpp::kLogNoRedoExtent:
      HandleNoRedoExtent(r);
      break;
    case fs_jfs_log_cpp::kLogUpdateMap:
      HandleUpdateMap(r);
      break;
    default:
      fs_jfs_log_cpp::InvalidRecord();
  }
}

JFSProcessor::LogProcessor::legend& JFSProcessor::LogProcessor::LegendOf(const Pxd& page) {
  auto [it, inserted] = m_legends.try_emplace(page.address);
  if (inserted) it->second.extent = page;
  return it->second;
}

void JFSProcessor::LogProcessor::HandleRedo(const Record& r) {
  if ((r.redoType & fs_jfs_log_cpp::kRedoInode) == 0 && m_freedInodes.count(r.inode) != 0) return;
  // Directory pages of small blocks may be shorter than 4 KiB.
  if (r.page.length == 0 || r.page.length > m_blocksPerPage || r.page.End() > m_p.blockCount)
    fs_jfs_log_cpp::InvalidRecord();
  legend* l = nullptr;
  if (FetchLegend(r, l)) {
    unsigned char* page = m_virtual ? nullptr : GetPage(r.page.address);
    ProcessRedoPage(r, *l, page);
  }
  if (r.redoType == kRedoNewDtreePage || r.redoType == kRedoExtendedDtreePage || r.redoType == fs_jfs_log_cpp::kRedoNewXtreePage)
    UpdateBmapRange(2, r.page, true);
}

void JFSProcessor::LogProcessor::HandleNoRedoPage(const Record& r) {
  if (m_freedInodes.count(r.inode) != 0) return;
  legend& l = LegendOf(r.page);
  const unsigned int pos = r.inode % 8;
  if ((r.redoType & 0x0014) == 0x0014 || (r.redoType & 0x0012) == 0x0012) {
    l.dtreeRoot[pos] = 0x1FF;
    l.lowestRoot[pos] = 2;
    l.rootHeader |= static_cast<unsigned char>(0x80 >> pos);
  } else if ((r.redoType & 0x0086) != 0) {
    l.kind = kLegendNoRedo;
  }
  if (r.redoType == fs_jfs_log_cpp::kRedoDtree) UpdateBmapRange(3, r.page, false);
}

void JFSProcessor::LogProcessor::HandleNoRedoExtent(const Record& r) {
  for (unsigned int k = 0; k < 4; ++k) {
    Pxd page{r.page.address + static_cast<unsigned long long>(k) * m_blocksPerPage, m_blocksPerPage};
    LegendOf(page).kind = kLegendNoRedo;
  }
  UpdateBmapRange(1, r.page, false);
  const std::uint32_t g = r.inode, j = r.slot;
  if (g >= m_mapPageCount - 1 || j >= kExtentsPerIag) fs_jfs_log_cpp::InvalidRecord();
  auto& iag = *reinterpret_cast<iag_t*>(IagPage(g));
  if (Common::LoadLE32(iag.workingMap + 4 * j) == 0) {
    Common::StoreLE32(iag.workingMap + 4 * j, 0xFFFFFFFFu);
    Common::StoreLE32(iag.persistentMap + 4 * j, 0);
    std::memset(&iag.extents[j], 0, sizeof iag.extents[j]);
  }
}

void JFSProcessor::LogProcessor::HandleUpdateMap(const Record& r) {
  const unsigned int n = r.lineOrExtents;
  const unsigned int bytes = (r.length + 3u) & ~3u;
  if ((r.redoType & fs_jfs_log_cpp::kMapFreeXads) != 0) {
    if (static_cast<unsigned long long>(n) * kXtreeSlotBytes > bytes) fs_jfs_log_cpp::InvalidRecord();
    for (unsigned int i = 0; i < n; ++i) {
      XtreeEntry e;
      e.DecodeFrom(r.data + i * kXtreeSlotBytes);
      UpdateBmapRange(1, e.extent, false);
    }
  } else if ((r.redoType & fs_jfs_log_cpp::kMapFreePxds) != 0) {
    if (static_cast<unsigned long long>(n) * sizeof(pxd_t) > bytes) fs_jfs_log_cpp::InvalidRecord();
    for (unsigned int i = 0; i < n; ++i) UpdateBmapRange(1, DecodePxd(r.data + i * sizeof(pxd_t)), false);
  } else if ((r.redoType & (fs_jfs_log_cpp::kMapFree | fs_jfs_log_cpp::kMapAllocate)) != 0) {
    if (n > 1) ThrowInternal(COMMON_LOCATION, "Internal error: Log replay: incorrect nxd");
    UpdateBmapRange(1, r.page, (r.redoType & fs_jfs_log_cpp::kMapFree) == 0);
  }
}

// --- Redo records ---

bool JFSProcessor::LogProcessor::FetchLegend(const Record& r, legend*& out) {
  if (r.length == 0) return false;
  legend& l = LegendOf(r.page);
  out = &l;
  const unsigned int pos = r.inode % 8;
  const unsigned char bit = static_cast<unsigned char>(0x80 >> pos);
  auto claim = [&](unsigned int kind) {
    if (l.kind == 0) l.kind = kind;
    return (l.kind & kind) != 0;
  };
  // A directory page of small blocks may be shorter than 4 KiB.
  const unsigned int pageBytes = std::min<unsigned int>(kPageBytes, r.page.length * m_blockSize);
  switch (r.redoType & 0x97) {
    case fs_jfs_log_cpp::kRedoDtree:
      return claim(kLegendDtree) && !fs_jfs_log_cpp::LastSet(l.lines, pageBytes / kDtreeSlotBytes);
    case fs_jfs_log_cpp::kRedoData:
      return claim(kLegendData) && !fs_jfs_log_cpp::LastSet(l.lines, pageBytes / 16);
    case fs_jfs_log_cpp::kRedoInode:
      return claim(kLegendInode) &&
             !(l.quarter[0] == 0xFF && l.quarter[1] == 0xFF && l.quarter[3] == 0xFF && l.quarter[2] == 0xFF);
    case fs_jfs_log_cpp::kRedoXtree:
      if (!claim(kLegendXtree)) return false;
      if (l.lowestEntry == kXtreeFirstEntry) return !l.header;
      if (l.lowestEntry == 0) l.lowestEntry = 0xFF;
      return true;
    case fs_jfs_log_cpp::kRedoRoot | fs_jfs_log_cpp::kRedoDtree:
      if (!claim(kLegendInode)) return false;
      if ((l.quarter[2] & bit) == 0 && l.dtreeRoot[pos] != 0x1FF) {
        l.rootRecord |= bit;
        return true;
      }
      return false;
    case fs_jfs_log_cpp::kRedoRoot | fs_jfs_log_cpp::kRedoXtree:
      if (!claim(kLegendInode) || (l.quarter[2] & bit) != 0) return false;
      if ((r.redoType & fs_jfs_log_cpp::kRedoTableRoot) != 0) {
        l.rootRecord |= bit;
        if ((l.quarter[1] & bit) != 0) return false;
        l.quarter[1] |= bit;
      } else {
        l.dtreeRoot[pos] = 0x1FF;
        if ((l.rootRecord & bit) != 0) return false;
      }
      if (l.lowestRoot[pos] == kXtreeFirstEntry) return (l.rootHeader & bit) == 0;
      if (l.lowestRoot[pos] == 0) l.lowestRoot[pos] = 0xFF;
      return true;
    default:
      return false;
  }
}

void JFSProcessor::LogProcessor::Apply(const Record& r, unsigned char* page, unsigned int offset,
                                       unsigned int length, const unsigned char* from, bool xtreeEntries) {
  if (length == 0) return;
  if (offset + length > kPageBytes) fs_jfs_log_cpp::InvalidRecord();
  m_applied = true;
  if (!m_virtual) {
    std::memcpy(page + offset, from, length);
    return;
  }
  // The bytes after these in the record's data are not replayed here.
  const unsigned int data = (r.length + 3u) & ~3u;
  const unsigned int after = data - static_cast<unsigned int>(from - r.data) - length;
  unsigned int position = r.dataEnd;
  const unsigned short type =
      static_cast<unsigned short>(r.redoType | (xtreeEntries ? replay_info::kXtreeEntries : 0));
  AddReplayInfo(r.page, position, static_cast<int>(offset), static_cast<int>(length), type, after);
}

void JFSProcessor::LogProcessor::AddReplayInfo(const Pxd& extent, unsigned int& position, int offset, int length,
                                               unsigned short type, unsigned int skip) {
  auto back = [&](unsigned int n) {
    for (;;) {
      unsigned int page = position / kPageBytes, at = position % kPageBytes;
      if (at <= kLogPageHeader) {
        page = page <= 2 ? m_logSize - 1 : page - 1;
        at = kLogPageTrailer;
        position = page * kPageBytes + at;
      }
      if (n == 0) return;
      const unsigned int room = at - kLogPageHeader;
      const unsigned int step = std::min(n, room);
      position -= step;
      n -= step;
    }
  };
  back(skip);
  replay_info entry;
  entry.block = extent.address;
  entry.type = type;
  entry.logPosition = position;
  entry.offset = static_cast<short>(offset);
  entry.length = static_cast<short>(length);
  replay_info from;
  from.block = extent.address;
  from.offset = static_cast<short>(offset);
  const auto it = m_p.m_overlay.lower_bound(from);
  if (it != m_p.m_overlay.end() && it->block == extent.address && it->offset < offset + length)
    ThrowInternal(COMMON_LOCATION, "Internal error: Log replay: invalid new replay_info");
  m_p.m_overlay.insert(entry);
  back(static_cast<unsigned int>(length));
}

void JFSProcessor::LogProcessor::ApplyXtreeEntries(const Record& r, unsigned char* page, unsigned int base,
                                                   unsigned int h, unsigned int end, const unsigned char* from) {
  if (end <= h) return;
  for (unsigned int s = h; s < end; ++s) {
    XtreeEntry e;
    e.DecodeFrom(from + (s - h) * kXtreeSlotBytes);
    UpdateBmapRange(1, e.extent, true);
  }
  Apply(r, page, base + h * kXtreeSlotBytes, (end - h) * kXtreeSlotBytes, from, true);
  if (!m_virtual)
    for (unsigned int s = h; s < end; ++s) page[base + s * kXtreeSlotBytes] &= static_cast<unsigned char>(~0x03);
}

void JFSProcessor::LogProcessor::ProcessRedoPage(const Record& r, legend& l, unsigned char* page) {
  const unsigned int line = 1u << std::min<unsigned int>(r.lineOrExtents, 12);
  const unsigned int data = (r.length + 3u) & ~3u;
  const unsigned int pos = r.inode % 8;
  const unsigned char bit = static_cast<unsigned char>(0x80 >> pos);
  const unsigned int kind = r.redoType & 0x97;
  m_lastImage = nullptr;
  m_lastImageInUse = false;
  m_applied = false;
  unsigned int lastRootOffset = kPageBytes;
  unsigned int at = data;
  while (at > 0) {
    if (at < 4) fs_jfs_log_cpp::InvalidRecord();
    const unsigned char* vector = r.data + at - 4;
    const unsigned int first = Common::LoadLE16(vector), lines = Common::LoadLE16(vector + 2);
    const unsigned int bytes = lines * line;
    if (bytes > at - 4) fs_jfs_log_cpp::InvalidRecord();
    at -= 4 + bytes;
    const unsigned char* seg = r.data + at;
    switch (kind) {
      case fs_jfs_log_cpp::kRedoDtree:
      case fs_jfs_log_cpp::kRedoData: {
        const unsigned int unit = kind == fs_jfs_log_cpp::kRedoDtree ? kDtreeSlotBytes : 16;
        const unsigned int start = first * line;
        // Bounded by the page's own length: past it lie other pages, which
        // the cache's 4 KiB slot of this one also holds.
        const unsigned int pageBytes = std::min<unsigned int>(kPageBytes, r.page.length * m_blockSize);
        if (start + bytes > pageBytes || line % unit != 0) fs_jfs_log_cpp::InvalidRecord();
        // Runs of units not yet decided, newest bytes of the record last.
        unsigned int u = (start + bytes) / unit;
        while (u > start / unit) {
          unsigned int top = u;
          while (u > start / unit && (l.lines[(u - 1) / 32] & (0x80000000u >> ((u - 1) % 32))) == 0) --u;
          if (u < top) {
            for (unsigned int k = u; k < top; ++k) l.lines[k / 32] |= 0x80000000u >> (k % 32);
            Apply(r, page, u * unit, (top - u) * unit, seg + (u * unit - start));
          }
          while (u > start / unit && (l.lines[(u - 1) / 32] & (0x80000000u >> ((u - 1) % 32))) != 0) --u;
        }
        break;
      }
      case fs_jfs_log_cpp::kRedoInode: {
        const unsigned int offset = first * line;
        if (line != 128 || offset + bytes > kPageBytes || bytes == 0) fs_jfs_log_cpp::InvalidRecord();
        const unsigned int inode = first / 4, q = first % 4;
        const unsigned char b = static_cast<unsigned char>(0x80 >> inode);
        bool base = false;
        if (q == 1 || q == 3) {
          if ((l.quarter[q] & b) == 0) {
            Apply(r, page, offset, bytes, seg);
            l.quarter[q] |= b;
          }
        } else if (q == 2) {
          if ((l.quarter[2] & b) == 0 && (l.rootRecord & b) == 0 && (l.rootHeader & b) == 0 && l.lowestRoot[inode] == 0) {
            Apply(r, page, offset, bytes, seg);
            l.quarter[2] |= b;
          }
        } else if (lines == 1) {
          if ((l.quarter[0] & b) == 0) {
            Apply(r, page, offset, bytes, seg);
            l.quarter[0] |= b;
            base = true;
          }
        } else {
          const bool q0 = (l.quarter[0] & b) != 0, q1 = (l.quarter[1] & b) != 0;
          if (!q0 && !q1) {
            Apply(r, page, offset, bytes - 32, seg);
            l.quarter[0] |= b;
            l.quarter[1] |= b;
            base = true;
          } else if (!q0) {
            Apply(r, page, offset, bytes - line, seg);
            l.quarter[0] |= b;
            base = true;
          } else if (!q1) {
            Apply(r, page, offset + line, bytes - line - 32, seg + line);
            l.quarter[1] |= b;
          }
        }
        if (base) UpdateImapFromImage(r, seg);
        break;
      }
      case fs_jfs_log_cpp::kRedoXtree: {
        if (line != kXtreeSlotBytes || first + lines > kXtreePageSlots) fs_jfs_log_cpp::InvalidRecord();
        if (first == 0) {
          if (!l.header) {
            Apply(r, page, 0, bytes, seg);
            l.header = true;
          }
        } else if (first >= kXtreeFirstEntry) {
          const unsigned int end = std::min<unsigned int>(first + lines, l.lowestEntry);
          if (first < l.lowestEntry) {
            ApplyXtreeEntries(r, page, 0, first, end, seg);
            l.lowestEntry = static_cast<unsigned char>(first);
          }
        }
        break;
      }
      case fs_jfs_log_cpp::kRedoRoot | fs_jfs_log_cpp::kRedoXtree: {
        const bool table = (r.redoType & fs_jfs_log_cpp::kRedoTableRoot) != 0;
        const unsigned int base = pos * kInodeBytes + (table ? kTableAreaOffset : kTreeAreaOffset);
        const unsigned int capacity = table ? kXtreeTableRootSlots : kXtreeRootSlots;
        if (line != kXtreeSlotBytes || first + lines > capacity) fs_jfs_log_cpp::InvalidRecord();
        if (!table && first + lines > 10) l.quarter[3] |= bit;
        if (first == 0) {
          if ((l.rootHeader & bit) == 0) {
            Apply(r, page, base, bytes, seg);
            l.rootHeader |= bit;
          }
        } else if (first >= kXtreeFirstEntry) {
          const unsigned int lowest = l.lowestRoot[pos];
          const unsigned int end = std::min<unsigned int>(first + lines, lowest);
          if (first < lowest) {
            ApplyXtreeEntries(r, page, base, first, end, seg);
            l.lowestRoot[pos] = static_cast<unsigned char>(first);
          }
        }
        break;
      }
      case fs_jfs_log_cpp::kRedoRoot | fs_jfs_log_cpp::kRedoDtree: {
        if (line != kDtreeSlotBytes || first + lines > kDtreeRootSlots) fs_jfs_log_cpp::InvalidRecord();
        const unsigned int base = pos * kInodeBytes + kTreeAreaOffset;
        lastRootOffset = base;
        unsigned int s = first + lines;
        while (s > first) {
          const unsigned int top = s;
          while (s > first && (l.dtreeRoot[pos] & (0x100u >> (s - 1))) == 0) --s;
          if (s < top) {
            for (unsigned int k = s; k < top; ++k) l.dtreeRoot[pos] = static_cast<unsigned short>(l.dtreeRoot[pos] | (0x100u >> k));
            Apply(r, page, base + s * kDtreeSlotBytes, (top - s) * kDtreeSlotBytes, seg + (s - first) * kDtreeSlotBytes);
          }
          while (s > first && (l.dtreeRoot[pos] & (0x100u >> (s - 1))) != 0) --s;
        }
        break;
      }
      default:
        break;
    }
  }
  if (m_lastImage != nullptr && m_lastImageInUse) {
    Inode image;
    image.DecodeFrom(m_lastImage);
    UpdateBmapRange(1, image.extent, true);
    if (r.inode == kFilesetMapInode) {
      const unsigned long long n = image.number;
      if (n / kInodesPerIag < m_mapPageCount - 1) {
        auto& iag = *reinterpret_cast<iag_t*>(IagPage(n / kInodesPerIag));
        std::memcpy(&iag.extents[(n % kInodesPerIag) / kInodesPerExtent], m_lastImage + offsetof(jfs_inode_t, extent),
                    sizeof(pxd_t));
      }
    }
  }
  // The free lists are rebuilt once the walk is done: an older record may
  // still fill slots that a rebuild now would chain. A record none of whose
  // bytes were applied asks for nothing, as a virtual replay's reads see it.
  if (!m_applied) return;
  if (r.redoType == kRedoNewDtreeRoot) {
    if (lastRootOffset >= kPageBytes)
      ThrowInternal(COMMON_LOCATION, "Internal error: Log replay: invalid offset in dtree root");
    m_newDtreeRoots.emplace(r.page.address, lastRootOffset);
  } else if (r.redoType == kRedoNewDtreePage) {
    m_newDtreePages.insert(r.page.address);
  }
  if (r.redoType == kRedoExtendedDtreePage) m_extendedDtreePages.push_back(r.page.address);
}

void JFSProcessor::LogProcessor::UpdateImapFromImage(const Record& r, const unsigned char* image) {
  Inode in;
  in.DecodeFrom(image);
  const bool inUse = in.links != 0;
  const unsigned long long n = in.number;
  if (r.inode == kFilesetMapInode) {
    const unsigned long long g = n / kInodesPerIag;
    if (g >= m_mapPageCount - 1) fs_jfs_log_cpp::InvalidRecord();
    auto& iag = *reinterpret_cast<iag_t*>(IagPage(g));
    const std::uint32_t bit = 0x80000000u >> (n % 32);
    const unsigned int j = static_cast<unsigned int>((n % kInodesPerIag) / kInodesPerExtent);
    unsigned char* working = iag.workingMap + 4 * j;
    unsigned char* persistent = iag.persistentMap + 4 * j;
    if ((Common::LoadLE32(working) & bit) == 0) {
      Common::StoreLE32(working, Common::LoadLE32(working) | bit);
      if (inUse) {
        Common::StoreLE32(persistent, Common::LoadLE32(persistent) | bit);
        std::memcpy(&iag.extents[j], image + offsetof(jfs_inode_t, extent), sizeof(pxd_t));
      } else {
        Common::StoreLE32(persistent, Common::LoadLE32(persistent) & ~bit);
      }
    }
  }
  if (!inUse && m_committed.count(r.transaction) != 0) m_freedInodes.insert(in.number);
  m_lastImage = image;
  m_lastImageInUse = inUse;
}

void JFSProcessor::LogProcessor::InitDtreeFreeList(unsigned char* page, bool root) {
  if (!jfs::InitDtreeFreeList(page, root, m_blockSize)) ThrowInternal(COMMON_LOCATION, "Internal error: invalid dir entry");
}

}  // namespace resizer
