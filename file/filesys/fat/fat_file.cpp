// FAT files: locating clusters through the cached run, reading, writing,
// growing and shrinking the chain, and the lazy entry update.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/endian.h"
#include "common/time.h"
#include "file/filesys/driver_ioctl.h"
#include "file/filesys/fat/fat_driver.h"

using resizer::FATDirectoryEntry;

namespace fat_file_cpp { namespace {

constexpr unsigned int kFatEndOfChain = 0xFFFFFFFFu;

[[noreturn]] void ThrowFatFileError(unsigned long long location, unsigned int code, const unsigned short* text) {
  throw Common::Error(location, code, text);
}

} }  // namespace fat_file_cpp

FATDriver::FATFile::FATFile(FATDirectory* directory, unsigned int index)
    : FileObject(directory), m_index(index), m_directory(directory) {
  const FATDirectoryEntry& e = directory->Entry(index);
  if ((e.attributes & (FATDirectoryEntry::kDirectory | FATDirectoryEntry::kVolumeLabel)) != 0 || e.IsDeleted())
    fat_file_cpp::ThrowFatFileError(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  m_size = e.Size();
  m_run.first = m_run.end = 0;
  m_run.next = directory->EntryCluster(e);
}

FATDriver::FATFile::~FATFile() { m_directory->ForgetFile(this); }

unsigned long long FATDriver::FATFile::MaxSize() const {
  // The size field is 32 bits wide: its largest value is the largest file.
  return 0xFFFFFFFFull;
}

long long FATDriver::FATFile::Size() { return m_size; }

// --- the cached run ---

unsigned int FATDriver::FATFile::ClusterAt(unsigned int index) const {
  const unsigned int offset = index - m_runIndex;
  return offset < m_run.end - m_run.first ? m_run.first + offset : m_run.next;
}

void FATDriver::FATFile::SeekToCluster(unsigned int index) {
  FATDriver* fat = m_directory->Fat();
  if (index < m_runIndex) {
    m_runIndex = 0;
    m_run.first = m_run.end = 0;
    m_run.next = m_directory->EntryCluster(Entry());
  }
  // The index is bounded by the file's size, so a cyclic chain cannot keep
  // this going.
  while (index > m_runIndex + (m_run.end - m_run.first)) {
    NClusters run;
    run.next = m_run.next;
    if (!fat->Handler().GetNextClusters(run))
      ThrowBrokenChain(COMMON_LOCATION, run.next, m_runIndex + (m_run.end - m_run.first), "at");
    if (run.first == m_run.end) {
      m_run.end = run.end;
      m_run.next = run.next;
    } else {
      m_runIndex += m_run.end - m_run.first;
      m_run = run;
    }
  }
}

void FATDriver::FATFile::ThrowBrokenChain(unsigned long long location, unsigned int link, unsigned int index,
                                          const char* where) {
  if (m_run.end == m_run.first)
    File::ThrowCorruptedAt(location, "directory entry", m_index, m_directory->EntryPosition(m_index),
                           "first cluster %u of a file of %u bytes", link, m_size);
  const unsigned int broken = m_run.end - 1;
  File::ThrowCorruptedAt(location, "FAT entry", broken, m_directory->Fat()->LinkByte(broken),
                         "link %u %s cluster %u of the file", link, where, index);
}

void FATDriver::FATFile::SetFirstCluster(unsigned int cluster) {
  m_directory->BufferOf(m_index).MarkDirty();
  Entry().SetCluster(cluster);
}

unsigned int FATDriver::FATFile::EnsureCluster(unsigned int index) {
  FATDriver* fat = m_directory->Fat();
  if (index < m_runIndex) SeekToCluster(index);
  for (;;) {
    const unsigned int bound = m_runIndex + (m_run.end - m_run.first);
    if (index < bound || (index == bound && fat->IsCluster(m_run.next))) return ClusterAt(index);
    if (fat->IsCluster(m_run.next)) {
      SeekToCluster(bound + 1);
      continue;
    }
    // The chain ends before `index`: one more cluster, linked from its end.
    const unsigned int added = fat->AllocateCluster();
    m_changed = true;
    if (bound == 0) {
      SetFirstCluster(added);
      m_runIndex = 0;
      m_run = {added, added + 1, fat_file_cpp::kFatEndOfChain};
      continue;
    }
    fat->Handler().SetNextCluster(m_run.end - 1, added);
    if (added == m_run.end) {
      ++m_run.end;
      m_run.next = fat_file_cpp::kFatEndOfChain;
    } else {
      m_runIndex = bound;
      m_run = {added, added + 1, fat_file_cpp::kFatEndOfChain};
    }
  }
}

unsigned long long FATDriver::FATFile::GetSector(long long offset) {
  FATDriver* fat = m_directory->Fat();
  const unsigned int ss = fat->SectorSize();
  if (offset < 0 || offset >= static_cast<long long>(m_size) || offset % ss != 0)
    fat_file_cpp::ThrowFatFileError(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF);
  const unsigned long long sector = static_cast<unsigned long long>(offset) / ss;
  const auto index = static_cast<unsigned int>(sector / fat->SectorsPerCluster());
  SeekToCluster(index);
  const unsigned int cluster = ClusterAt(index);
  if (!fat->IsCluster(cluster))
    ThrowBrokenChain(COMMON_LOCATION, cluster, index, "at");
  return fat->ClusterSector(cluster) + sector % fat->SectorsPerCluster();
}

// --- data ---

void FATDriver::FATFile::Read(void* buffer, long long position, unsigned long length, unsigned long& done) {
  if (position < 0 || position >= static_cast<long long>(m_size) || length == 0) return;
  FATDriver* fat = m_directory->Fat();
  const unsigned int ss = fat->SectorSize();
  const unsigned long long clusterBytes = fat->ClusterBytes();
  unsigned long long at = static_cast<unsigned long long>(position);
  unsigned long long remaining = std::min<unsigned long long>(length, m_size - at);
  auto* out = static_cast<unsigned char*>(buffer);
  while (remaining != 0) {
    const auto index = static_cast<unsigned int>(at / clusterBytes);
    const unsigned long long offset = at % clusterBytes;
    SeekToCluster(index);
    const unsigned int cluster = ClusterAt(index);
    if (!fat->IsCluster(cluster))
      ThrowBrokenChain(COMMON_LOCATION, cluster, index, "at");
    unsigned long long piece = 0;
    if (offset % ss == 0 && remaining >= ss) {
      // Whole sectors go straight to the disk, as far as the run is one
      // stretch of clusters.
      const bool inRun = index - m_runIndex < m_run.end - m_run.first;
      const unsigned long long stretch = (inRun ? 1ull * (m_run.end - cluster) : 1ull) * clusterBytes - offset;
      piece = std::min(remaining / ss * ss, stretch);
      fat->ReadNoCache(out, fat->ClusterSector(cluster) + offset / ss, piece / ss, fat->SectorsPerCluster(),
                       fat->FirstDataSector());
    } else {
      piece = std::min(clusterBytes - offset, remaining);
      Buffer data = fat->GetBuffer(fat->ClusterSector(cluster), fat->SectorsPerCluster(), false);
      std::memcpy(out, data.Data() + offset, piece);
    }
    out += piece;
    at += piece;
    remaining -= piece;
    done += static_cast<unsigned long>(piece);
  }
}

void FATDriver::FATFile::Write(const void* buffer, long long position, unsigned long length, unsigned long& done) {
  if (length == 0) return;
  if (position < 0) fat_file_cpp::ThrowFatFileError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR);
  // A short count would read as a full volume: a write that passes the
  // largest size a FAT file can have says so before it takes a cluster.
  if (static_cast<unsigned long long>(position) >= MaxSize() || length > MaxSize() - static_cast<unsigned long long>(position))
    fat_file_cpp::ThrowFatFileError(COMMON_LOCATION, File::kWriteError, TEXT_FILESYS_FAT_FILE_TOO_LARGE);
  if (position > static_cast<long long>(m_size)) Truncate(position);
  FATDriver* fat = m_directory->Fat();
  const unsigned int ss = fat->SectorSize();
  const unsigned long long clusterBytes = fat->ClusterBytes();
  unsigned long long at = static_cast<unsigned long long>(position);
  unsigned long long remaining = length;
  const auto* in = static_cast<const unsigned char*>(buffer);
  // Direct sectors need the bytes of each file sector to start on a sector
  // boundary in memory.
  const bool aligned = (reinterpret_cast<std::uintptr_t>(in) - at) % ss == 0;
  while (remaining != 0) {
    const auto index = static_cast<unsigned int>(at / clusterBytes);
    const unsigned long long offset = at % clusterBytes;
    unsigned int cluster = 0;
    try {
      cluster = EnsureCluster(index);
    } catch (const FileDiskFull&) {
      // What fitted stays written; the count tells the caller.
      if (done == 0) throw;
      return;
    }
    unsigned long long piece = 0;
    if (aligned && offset % ss == 0 && remaining >= ss) {
      piece = std::min(remaining / ss * ss, clusterBytes - offset);
      fat->WriteNoCache(in, fat->ClusterSector(cluster) + offset / ss, piece / ss);
    } else {
      piece = std::min(clusterBytes - offset, remaining);
      // A whole cluster, or an append from a cluster's start, needs nothing
      // of the old bytes.
      const bool fresh = offset == 0 && (piece == clusterBytes || at >= m_size);
      Buffer data = fat->GetBuffer(fat->ClusterSector(cluster), fat->SectorsPerCluster(), fresh);
      data.MarkDirty();
      if (fresh && piece < clusterBytes) std::memset(data.Data() + piece, 0, clusterBytes - piece);
      std::memcpy(data.Data() + offset, in, piece);
    }
    m_changed = true;
    in += piece;
    at += piece;
    remaining -= piece;
    done += static_cast<unsigned long>(piece);
    if (at > m_size) m_size = static_cast<unsigned int>(at);
  }
}

void FATDriver::FATFile::Truncate(long long size) {
  if (size == static_cast<long long>(m_size)) return;
  if (size < 0) fat_file_cpp::ThrowFatFileError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR);
  if (size < static_cast<long long>(m_size)) {
    // The clusters behind the new end go at the next Flush.
    m_size = static_cast<unsigned int>(size);
    m_changed = true;
    return;
  }
  if (static_cast<unsigned long long>(size) > MaxSize())
    fat_file_cpp::ThrowFatFileError(COMMON_LOCATION, File::kWriteError, TEXT_FILESYS_FAT_FILE_TOO_LARGE);
  FATDriver* fat = m_directory->Fat();
  const unsigned long long clusterBytes = fat->ClusterBytes();
  const auto first = static_cast<unsigned int>(m_size / clusterBytes);
  const auto last = static_cast<unsigned int>((static_cast<unsigned long long>(size) - 1) / clusterBytes);
  for (unsigned int index = first; index <= last; ++index) {
    const unsigned int cluster = EnsureCluster(index);
    const unsigned long long from = index == first ? m_size % clusterBytes : 0;
    Buffer data = fat->GetBuffer(fat->ClusterSector(cluster), fat->SectorsPerCluster(), from == 0);
    data.MarkDirty();
    std::memset(data.Data() + from, 0, clusterBytes - from);
    m_changed = true;
  }
  m_size = static_cast<unsigned int>(size);
  m_changed = true;
}

// --- the entry ---

void FATDriver::FATFile::Flush() {
  if (!m_changed) return;
  FATDriver* fat = m_directory->Fat();
  m_directory->BufferOf(m_index).MarkDirty();
  FATDirectoryEntry& e = Entry();
  e.SetSize(m_size);
  const unsigned long long clusterBytes = fat->ClusterBytes();
  const auto needed = static_cast<unsigned int>(m_size == 0 ? 0 : (m_size - 1ull) / clusterBytes + 1);
  // Every cluster past the ones the size needs goes, whatever the entry said
  // before: a file that grew and shrank again between two flushes would
  // otherwise keep clusters nobody can reach.
  if (needed == 0) {
    const unsigned int first = m_directory->EntryCluster(e);
    m_runIndex = 0;
    m_run = {0, 0, 0};
    e.SetCluster(0);
    if (fat->IsCluster(first)) fat->FreeClusterChain(first);
  } else {
    SeekToCluster(needed - 1);
    SeekToCluster(needed);
    const unsigned int last = ClusterAt(needed - 1);
    const unsigned int after = ClusterAt(needed);
    if (fat->IsCluster(after)) {
      fat->Handler().SetNextCluster(last, fat_file_cpp::kFatEndOfChain);
      m_run.end = last + 1;
      m_run.next = fat_file_cpp::kFatEndOfChain;
      fat->FreeClusterChain(after);
    }
  }
  unsigned short date = Common::LoadLE16(e.modificationDate);
  unsigned short time = Common::LoadLE16(e.modificationTime);
  FATDirectory::ConvertTime(&date, &time, nullptr, CurrentTime());
  Common::StoreLE16(e.modificationDate, date);
  Common::StoreLE16(e.modificationTime, time);
  Common::StoreLE16(e.accessDate, date);
  m_changed = false;
}

void FATDriver::FATFile::SetTime(long long modification, long long creation, long long access) {
  Flush();
  m_directory->BufferOf(m_index).MarkDirty();
  FATDirectoryEntry& e = Entry();
  unsigned short date = Common::LoadLE16(e.modificationDate);
  unsigned short time = Common::LoadLE16(e.modificationTime);
  FATDirectory::ConvertTime(&date, &time, nullptr, modification);
  Common::StoreLE16(e.modificationDate, date);
  Common::StoreLE16(e.modificationTime, time);
  date = Common::LoadLE16(e.creationDate);
  time = Common::LoadLE16(e.creationTime);
  unsigned char hundredths = e.creationHundredths;
  FATDirectory::ConvertTime(&date, &time, &hundredths, creation);
  Common::StoreLE16(e.creationDate, date);
  Common::StoreLE16(e.creationTime, time);
  e.creationHundredths = hundredths;
  date = Common::LoadLE16(e.accessDate);
  FATDirectory::ConvertTime(&date, nullptr, nullptr, access);
  Common::StoreLE16(e.accessDate, date);
}

// --- defragmentation ---

void FATDriver::FATFile::IOCTL(ioctl_argument& request) {
  if (request.code != kIoctlDefragment) {
    FileObject::IOCTL(request);
    return;
  }
  const unsigned long long length = static_cast<ioctl_defragment&>(request).length;
  Defragment(length > 0x7FFFFFFFFFFFFFFFull ? 0x7FFFFFFFFFFFFFFFll : static_cast<long long>(length));
}

void FATDriver::FATFile::Defragment(long long length) {
  if (length <= 0 || m_size == 0) return;
  FATDriver* fat = m_directory->Fat();
  const unsigned long long clusterBytes = fat->ClusterBytes();
  const auto k = static_cast<unsigned int>((std::min<unsigned long long>(length, m_size) - 1) / clusterBytes + 1);
  SeekToCluster(k - 1);
  SeekToCluster(k);
  if (m_runIndex == 0 && m_run.end - m_run.first >= k) return;
  const unsigned int after = fat->IsCluster(ClusterAt(k)) ? ClusterAt(k) : fat_file_cpp::kFatEndOfChain;

  // k free clusters in a row, from the allocation run on.
  NClusters& pool = fat->AllocationRun();
  if (pool.end - pool.first < k) {
    if (pool.first == pool.end) {
      if (!fat->Handler().GetFreeClusters(pool)) throw FileDiskFull(COMMON_LOCATION);
    } else {
      pool.next = pool.end;
    }
    const unsigned int start = pool.first;
    for (unsigned int searches = 0; pool.end - pool.first < k; ++searches) {
      NClusters found;
      found.next = pool.next;
      if (searches > fat->ClusterCount() || !fat->Handler().GetFreeClusters(found)) throw FileDiskFull(COMMON_LOCATION);
      if (found.first != pool.end) pool.first = found.first;
      pool.end = found.end;
      pool.next = found.next;
      if (pool.end - pool.first >= k) break;
      // Round the volume once: there is no stretch long enough.
      if (start >= found.first && start < found.end) throw FileDiskFull(COMMON_LOCATION);
    }
  }
  // A target whose sectors are still cached (a buffer that was held when its
  // cluster was freed) would end up with two buffers for one sector; it is
  // found before anything changes.
  const unsigned int target = pool.first;
  for (unsigned int c = target; c < target + k; ++c)
    if (fat->IsCached(fat->ClusterSector(c)))
      fat_file_cpp::ThrowFatFileError(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILESYS_BUFFER_OVERLAP);
  pool.first += k;

  for (unsigned int c = target; c + 1 < target + k; ++c) fat->Handler().SetNextCluster(c, c + 1);
  fat->Handler().SetNextCluster(target + k - 1, after);
  SeekToCluster(0);
  SeekToCluster(1);
  SetFirstCluster(target);

  unsigned int moved = 0;
  unsigned int next = target;
  while (moved < k) {
    const unsigned int n = std::min(m_run.end - m_run.first, k - moved);
    for (unsigned int i = 0; i < n; ++i) {
      const unsigned int old = m_run.first + i;
      Buffer data = fat->GetBuffer(fat->ClusterSector(old), fat->SectorsPerCluster(), false);
      data.MoveTo(fat->ClusterSector(next + i));
      data.Release();
      fat->Handler().SetNextCluster(old, 0);
    }
    moved += n;
    next += n;
    if (moved < k) {
      // The old chain goes on from the link read before its clusters were
      // freed.
      m_runIndex += m_run.end - m_run.first;
      NClusters run;
      run.next = m_run.next;
      if (!fat->Handler().GetNextClusters(run))
        ThrowBrokenChain(COMMON_LOCATION, run.next, m_runIndex, "after");
      m_run = run;
    }
  }
  // The chain is walked afresh from the new first cluster.
  m_runIndex = 0;
  m_run = {0, 0, target};
}
