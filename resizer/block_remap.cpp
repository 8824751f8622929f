#include "resizer/block_remap.h"

#include <algorithm>
#include <cstring>

#include "resizer/aligned_buffer.h"
#include "resizer/bitmap.h"
#include "resizer/errors.h"

namespace resizer {

namespace block_remap_cpp { namespace {

[[noreturn]] void InvalidIndex() { ThrowInternal(COMMON_LOCATION, "Internal error: invalid remap table index"); }

} }  // namespace block_remap_cpp

// --- Table ---

void BlockRemapTable::Add(unsigned long long block, unsigned long long where, bool escaped) {
  const unsigned int sequence = where == kNone ? 0xFFFFFFFFu : static_cast<unsigned int>(m_uncommitted.size());
  m_uncommitted.push_back(ItemEx{block, where, escaped, sequence});
}

void BlockRemapTable::Commit() {
  if (m_uncommitted.empty()) return;
  std::stable_sort(m_uncommitted.begin(), m_uncommitted.end(), [](const ItemEx& a, const ItemEx& b) {
    return a.block != b.block ? a.block < b.block : a.sequence < b.sequence;
  });
  const size_t known = m_committed.size();
  for (size_t i = 0; i < m_uncommitted.size(); ++i) {
    // The last of each block's run wins (a removal sorts last).
    if (i + 1 < m_uncommitted.size() && m_uncommitted[i + 1].block == m_uncommitted[i].block) continue;
    const ItemEx& kept = m_uncommitted[i];
    auto end = m_committed.begin() + static_cast<std::ptrdiff_t>(known);
    auto it = std::lower_bound(m_committed.begin(), end, kept.block,
                               [](const Item& item, unsigned long long b) { return item.block < b; });
    if (it != end && it->block == kept.block) {
      it->where = kept.where;
      it->escaped = kept.escaped;
    } else if (kept.where != kNone && kept.block != kNone) {
      m_committed.push_back(Item{kept.block, kept.where, kept.escaped});
    }
  }
  m_committed.erase(std::remove_if(m_committed.begin(), m_committed.end(),
                                   [](const Item& item) { return item.where == kNone; }),
                    m_committed.end());
  std::sort(m_committed.begin(), m_committed.end(),
            [](const Item& a, const Item& b) { return a.block < b.block; });
  m_uncommitted.clear();
}

unsigned long long BlockRemapTable::Find(unsigned long long block, unsigned long long& where, bool& escaped) const {
  auto it = std::lower_bound(m_committed.begin(), m_committed.end(), block,
                             [](const Item& item, unsigned long long b) { return item.block < b; });
  if (it == m_committed.end()) {
    where = kNone;
    escaped = false;
    return kNone;
  }
  where = it->where;
  escaped = it->escaped;
  return it->block;
}

unsigned long long BlockRemapTable::Get(unsigned int i) const {
  if (i >= m_committed.size()) block_remap_cpp::InvalidIndex();
  return m_committed[i].block;
}

unsigned long long BlockRemapTable::GetWhere(unsigned int i) const {
  if (i >= m_committed.size()) block_remap_cpp::InvalidIndex();
  return m_committed[i].where;
}

bool BlockRemapTable::GetEscaped(unsigned int i) const {
  if (i >= m_committed.size()) block_remap_cpp::InvalidIndex();
  return m_committed[i].escaped;
}

unsigned long long BlockRemapTable::GetUncommited(unsigned int i) const {
  if (i >= m_uncommitted.size()) block_remap_cpp::InvalidIndex();
  return m_uncommitted[i].where;
}

void BlockRemapTable::Export(NumberArray& out) const {
  out.Clear();
  if (m_committed.empty()) return;
  out.Init(m_committed.size(), m_committed.back().block);
  for (size_t i = 0; i < m_committed.size(); ++i) out.Set(i, m_committed[i].block);
}

void BlockRemapTable::MoveTo(BlockRemapTable& to) {
  to.m_committed = std::move(m_committed);
  to.m_uncommitted = std::move(m_uncommitted);
  Clear();
}

void BlockRemapTable::Clear() {
  m_committed.clear();
  m_uncommitted.clear();
}

// --- Disk ---

BlockRemapDisk::BlockRemapDisk(Fdisk::SimpleDisk* disk, unsigned long long origin, unsigned int blockSectors,
                               BlockRemapTable& table)
    : m_blockSectors(blockSectors), m_origin(origin), m_disk(disk) {
  if (blockSectors == 0) ThrowInternal(COMMON_LOCATION, "Internal error: invalid block size");
  table.MoveTo(m_table);
  m_sectorSize = disk->GetSectorSize();
  m_maxAbsSector = disk->GetMaxAbsSector();
  m_maxLocus = disk->GetMaxLocus();
}

void BlockRemapDisk::Unescape(void*) {
  ThrowInternal(COMMON_LOCATION, "Internal error: escaped journal blocks are not supported");
}

void BlockRemapDisk::PerformIoOp(Fdisk::DiskOp op, unsigned long long relativeSector, unsigned long long count,
                                 void* buffer) {
  Common::Error result = m_disk->IoOp(op, m_origin + relativeSector, buffer, count);
  if (result.IsSuccess()) return;
  Common::Error error = op == Fdisk::DiskOpRead
                            ? Common::Error(COMMON_LOCATION, ReadError::kCode, TEXT_RESERR_ReadError)
                            : Common::Error(COMMON_LOCATION, WriteError::kCode, TEXT_RESERR_WriteError);
  error.AddSuberror(result);
  throw error;
}

void BlockRemapDisk::ReadWriteBlocks(Fdisk::DiskOp op, unsigned int first, unsigned int count, void* buffer) {
  const unsigned long long blockBytes = static_cast<unsigned long long>(m_blockSectors) * m_sectorSize;
  auto* out = static_cast<unsigned char*>(buffer);
  auto blockOf = [&](unsigned int i) {
    return op == Fdisk::DiskOpRead ? m_table.GetWhere(i) : m_table.Get(i);
  };
  unsigned int i = 0;
  while (i < count) {
    const unsigned long long start = blockOf(first + i);
    unsigned int run = 1;
    while (i + run < count && blockOf(first + i + run) == start + run) ++run;
    PerformIoOp(op, start * m_blockSectors, static_cast<unsigned long long>(run) * m_blockSectors,
                out + static_cast<unsigned long long>(i) * blockBytes);
    i += run;
  }
}

void BlockRemapDisk::Read(unsigned long long sector, unsigned long long count, unsigned char* buffer) {
  const unsigned long long B = m_blockSectors;
  unsigned long long s = sector - m_origin;
  unsigned long long remaining = count;
  const unsigned long long endBlock = (s + count + B - 1) / B;
  AlignedBuffer temporary;
  while (remaining != 0) {
    unsigned long long where = 0;
    bool escaped = false;
    const unsigned long long next = m_table.Find(s / B, where, escaped);
    if (next == BlockRemapTable::kNone || next >= endBlock) {
      PerformIoOp(Fdisk::DiskOpRead, s, remaining, buffer);
      return;
    }
    if (next > s / B) {
      const unsigned long long straight = next * B - s;
      PerformIoOp(Fdisk::DiskOpRead, s, straight, buffer);
      buffer += straight * m_sectorSize;
      s += straight;
      remaining -= straight;
      continue;
    }
    const unsigned long long inBlock = s % B;
    const unsigned long long take = std::min(B - inBlock, remaining);
    if (!escaped || take == B) {
      PerformIoOp(Fdisk::DiskOpRead, where * B + inBlock, take, buffer);
      if (escaped) Unescape(buffer);
    } else {
      if (temporary.Data() == nullptr) temporary.Allocate(B * m_sectorSize, std::max(m_sectorSize, 8u));
      PerformIoOp(Fdisk::DiskOpRead, where * B, B, temporary.Data());
      Unescape(temporary.Data());
      std::memcpy(buffer, temporary.Data() + inBlock * m_sectorSize, take * m_sectorSize);
    }
    buffer += take * m_sectorSize;
    s += take;
    remaining -= take;
  }
}

Common::Error BlockRemapDisk::IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                   unsigned long long count) {
  if (op != Fdisk::DiskOpRead) return Common::Error(COMMON_LOCATION, kInternalError, "Internal error: unsupported operation");
  if (sector < m_origin) return Common::Error(COMMON_LOCATION, kInternalError, "Internal error: read outside of partition");
  NewHandler handler;
  try {
    Read(sector, count, static_cast<unsigned char*>(buffer));
  } catch (const Common::Error& e) {
    return e;
  }
  return Common::Error();
}

Common::Error BlockRemapDisk::Commit() {
  const unsigned int items = m_table.CommittedCount();
  if (items == 0) return Common::Error();
  NewHandler handler;
  try {
    const unsigned long long blockBytes = static_cast<unsigned long long>(m_blockSectors) * m_sectorSize;
    const unsigned int batch = static_cast<unsigned int>(
        std::max<unsigned long long>(1, std::min<unsigned long long>(items, 0x400000 / blockBytes)));
    AlignedBuffer buffer;
    buffer.Allocate(batch * blockBytes, std::max(m_sectorSize, 8u));
    for (unsigned int first = 0; first < items; first += batch) {
      const unsigned int n = std::min(batch, items - first);
      ReadWriteBlocks(Fdisk::DiskOpRead, first, n, buffer.Data());
      for (unsigned int i = 0; i < n; ++i)
        if (m_table.GetEscaped(first + i)) Unescape(buffer.Data() + i * blockBytes);
      ReadWriteBlocks(Fdisk::DiskOpWrite, first, n, buffer.Data());
    }
    m_table.Clear();
  } catch (const Common::Error& e) {
    return e;
  }
  return Common::Error();
}

}  // namespace resizer
