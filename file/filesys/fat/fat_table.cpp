// The allocation table: the handlers of the three widths, allocation and
// freeing of clusters, and the flush that keeps the FAT copies equal.

#include <algorithm>
#include <vector>

#include "common/endian.h"
#include "file/filesys/fat/fat_driver.h"

FATDriver::FATHandler::~FATHandler() = default;

// --- FAT12: the whole table in one buffer ---

FATDriver::FAT12Handler::~FAT12Handler() = default;

void FATDriver::FAT12Handler::Load() {
  if (m_loaded) return;
  const unsigned long long n = m_driver->ClusterCount();
  // The sectors that hold entries 0 ... N + 1; the mount checks made sure
  // the FAT has them.
  unsigned long long sectors = ((3 * n + 5) / 2) / m_driver->SectorSize() + 1;
  sectors = std::min<unsigned long long>(sectors, m_driver->FATSize());
  m_fat = m_driver->GetBuffer(m_driver->ActiveFATStart(), sectors, false);
  m_loaded = true;
}

unsigned int FATDriver::FAT12Handler::GetEntry(unsigned int cluster) {
  Load();
  return resizer::GetFATEntry(m_fat.Data(), cluster, 12);
}

bool FATDriver::FAT12Handler::GetNextClusters(NClusters& run) {
  const unsigned int c = run.next;
  if (!m_driver->IsCluster(c)) return false;
  Load();
  run.first = c;
  run.end = c + 1;
  unsigned int e = GetEntry(c);
  while (e == run.end && m_driver->IsCluster(e)) {
    run.end = e + 1;
    e = GetEntry(e);
  }
  run.next = e;
  return true;
}

bool FATDriver::FAT12Handler::GetFreeClusters(NClusters& run) {
  Load();
  const unsigned int limit = m_driver->ClusterCount() + 2;
  unsigned int remaining = m_driver->ClusterCount();
  unsigned int b = run.next;
  while (remaining != 0) {
    if (b >= limit) b = 2;
    const unsigned int stop = std::min(limit, b + remaining);
    for (unsigned int i = b; i < stop; ++i) {
      if (GetEntry(i) != 0) continue;
      unsigned int end = i + 1;
      while (end < limit && GetEntry(end) == 0) ++end;
      run.first = i;
      run.end = end;
      // The entry at `end` is known to be in use.
      run.next = end < limit ? end + 1 : end;
      return true;
    }
    remaining -= stop - b;
    b = stop;
  }
  return false;
}

void FATDriver::FAT12Handler::SetNextCluster(unsigned int cluster, unsigned int value) {
  Load();
  m_fat.MarkDirty();
  resizer::SetFATEntry(m_fat.Data(), cluster, 12, value & 0xFFF);
}

unsigned int FATDriver::FAT12Handler::GetAvailableClusters() {
  Load();
  unsigned int free = 0;
  const unsigned int limit = m_driver->ClusterCount() + 2;
  for (unsigned int c = 2; c < limit; ++c) free += GetEntry(c) == 0;
  return free;
}

// --- FAT16 and FAT32: a moving window ---

template <class T, unsigned int kMask>
FATDriver::FATXXHandler<T, kMask>::FATXXHandler(FATDriver* driver)
    : m_driver(driver), m_entriesPerSector(driver->SectorSize() / static_cast<unsigned int>(sizeof(T))) {}

template <class T, unsigned int kMask>
FATDriver::FATXXHandler<T, kMask>::~FATXXHandler() = default;

template <class T, unsigned int kMask>
unsigned char* FATDriver::FATXXHandler<T, kMask>::Sector(unsigned int s) {
  const unsigned int fatStart = m_driver->ActiveFATStart();
  const unsigned int a = fatStart + s;
  if (m_window.Empty() || a < m_windowStart || a >= m_windowStart + m_window.Count()) {
    const unsigned int aligned = a & ~(kWindowSectors - 1);
    const unsigned int start = std::max(aligned, fatStart);
    const unsigned int end = static_cast<unsigned int>(
        std::min<unsigned long long>(aligned + 0ull + kWindowSectors, fatStart + 0ull + m_driver->FATSize()));
    m_window.Release();
    m_window = m_driver->GetBuffer(start, end - start, false);
    m_windowStart = start;
  }
  return m_window.Data() + static_cast<std::size_t>(a - m_windowStart) * m_driver->SectorSize();
}

template <class T, unsigned int kMask>
unsigned int FATDriver::FATXXHandler<T, kMask>::GetEntry(unsigned int cluster) {
  return EntryAt(Sector(cluster / m_entriesPerSector), cluster % m_entriesPerSector);
}

template <class T, unsigned int kMask>
bool FATDriver::FATXXHandler<T, kMask>::GetNextClusters(NClusters& run) {
  const unsigned int c = run.next;
  if (!m_driver->IsCluster(c)) return false;
  run.first = c;
  run.end = c + 1;
  const unsigned int s = c / m_entriesPerSector;
  unsigned int i = c % m_entriesPerSector;
  if (m_sequential.count(s) != 0) {
    run.end = run.next = c - i + m_entriesPerSector;
    return true;
  }
  const unsigned char* sector = Sector(s);
  unsigned int e = EntryAt(sector, i);
  run.next = e;
  while (e == run.end) {
    if (!m_driver->IsCluster(e) || i + 1 >= m_entriesPerSector) break;
    ++i;
    run.end = e + 1;
    e = EntryAt(sector, i);
    run.next = e;
  }
  if (run.end - run.first == m_entriesPerSector && run.next == run.end) m_sequential.insert(s);
  return true;
}

template <class T, unsigned int kMask>
bool FATDriver::FATXXHandler<T, kMask>::GetFreeClusters(NClusters& run) {
  const unsigned int limit = m_driver->ClusterCount() + 2;
  unsigned int remaining = m_driver->ClusterCount();
  unsigned int b = run.next;
  while (remaining != 0) {
    if (b >= limit) b = 2;
    const unsigned int span = std::min(limit - b, m_entriesPerSector - b % m_entriesPerSector);
    const unsigned int h = std::min(span, remaining);
    const unsigned int s = b / m_entriesPerSector;
    if (m_sequential.count(s) == 0) {
      const unsigned char* sector = Sector(s);
      const unsigned int base = b % m_entriesPerSector;
      for (unsigned int j = 0; j < h; ++j) {
        if (EntryAt(sector, base + j) != 0) continue;
        unsigned int k = j + 1;
        while (k < span && EntryAt(sector, base + k) == 0) ++k;
        run.first = b + j;
        run.end = b + k;
        unsigned int next = k;
        while (next < span && EntryAt(sector, base + next) != 0) ++next;
        run.next = b + next;
        return true;
      }
    }
    remaining -= h;
    b += h;
  }
  return false;
}

template <class T, unsigned int kMask>
void FATDriver::FATXXHandler<T, kMask>::SetNextCluster(unsigned int cluster, unsigned int value) {
  const unsigned int s = cluster / m_entriesPerSector;
  unsigned char* sector = Sector(s);
  m_sequential.erase(s);
  m_window.MarkDirty();
  const unsigned int i = cluster % m_entriesPerSector;
  if constexpr (kBits == 32) {
    // The top four bits of a FAT32 entry are reserved: they stay as found.
    const unsigned int old = Common::LoadLE32(sector + 4ull * i);
    resizer::SetFATEntry(sector, i, 32, (old & ~kMask) | (value & kMask));
  } else {
    resizer::SetFATEntry(sector, i, 16, value & kMask);
  }
}

template <class T, unsigned int kMask>
unsigned int FATDriver::FATXXHandler<T, kMask>::GetAvailableClusters() {
  const unsigned int limit = m_driver->ClusterCount() + 2;
  unsigned int free = 0;
  for (unsigned int c = 2; c < limit;) {
    const unsigned char* sector = Sector(c / m_entriesPerSector);
    const unsigned int stop = std::min(limit, c - c % m_entriesPerSector + m_entriesPerSector);
    for (; c < stop; ++c) free += EntryAt(sector, c % m_entriesPerSector) == 0;
  }
  return free;
}

template class FATDriver::FATXXHandler<unsigned short, 0xFFFFu>;
template class FATDriver::FATXXHandler<unsigned int, 0x0FFFFFFFu>;

// --- allocation ---

unsigned int FATDriver::AllocateCluster() {
  if (m_allocation.first == m_allocation.end && !m_handler->GetFreeClusters(m_allocation))
    throw FileDiskFull(COMMON_LOCATION);
  const unsigned int c = m_allocation.first;
  m_handler->SetNextCluster(c, 0xFFFFFFFFu);
  ++m_allocation.first;
  --m_freeClusters;
  return c;
}

void FATDriver::FreeClusterChain(unsigned int cluster) {
  // The whole chain is walked first: a cycle is found before anything is
  // freed, and no freed entry is read back as a link.
  std::vector<NClusters> runs;
  WalkChain(cluster, [&](const NClusters& run) { runs.push_back(run); });
  for (const NClusters& run : runs) {
    for (unsigned int k = run.first; k < run.end; ++k) {
      // Data of a freed cluster must never be written back over whatever
      // takes the cluster next.
      DiscardBuffer(ClusterSector(k));
      m_handler->SetNextCluster(k, 0);
      ++m_freeClusters;
    }
  }
}

// --- flushing ---

Common::Error FATDriver::FlushBuffers() {
  if (!m_mirrorFATs) return FileSystemDriver::FlushBuffers();
  const unsigned long long fatEnd = m_reservedSectors + 1ull * m_fatCount * m_fatSize;
  Common::Error first;
  auto note = [&](const Common::Error& failed) {
    if (failed.Failed() && !first.Failed()) first = failed;
  };
  std::vector<DataBuffer*> fat;
  for (auto& [sector, buffer] : Buffers()) {
    if (sector >= fatEnd || !buffer->dirty.load(std::memory_order_acquire)) continue;
    if (sector < m_reservedSectors)
      note(WriteBuffer(buffer));
    else
      fat.push_back(buffer);
  }
  // Copy 0 whole, then copy 1, and so on. A buffer stays dirty when any copy
  // could not take it, so the next flush writes it to all of them again.
  std::vector<bool> failed(fat.size(), false);
  for (unsigned int copy = 0; copy < m_fatCount; ++copy) {
    for (std::size_t n = 0; n < fat.size(); ++n) {
      DataBuffer* buffer = fat[n];
      const unsigned long long target = buffer->first - m_activeFATStart + m_reservedSectors + 1ull * copy * m_fatSize;
      Common::Error written;
      if (target + buffer->count > SectorCount())
        written = Common::Error(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR);
      else
        written = CurrentDisk()->IoOp(Fdisk::DiskOpWrite, FirstSector() + target, buffer->Data(), buffer->count);
      if (written.Failed()) {
        failed[n] = true;
        note(written);
      }
    }
  }
  for (std::size_t n = 0; n < fat.size(); ++n)
    if (!failed[n]) fat[n]->dirty.store(false, std::memory_order_release);
  for (auto& [sector, buffer] : Buffers()) {
    if (sector < fatEnd || !buffer->dirty.load(std::memory_order_acquire)) continue;
    note(WriteBuffer(buffer));
  }
  return first;
}
