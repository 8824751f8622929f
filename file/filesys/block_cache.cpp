// The block cache of the drivers: buffers per driver, one budget per cache
// id shared by all drivers of that id.
//
// Locks, always taken in this order: a driver's operation mutex, a cache's
// mutex, a driver's buffer mutex (a flush holds both of the last two). An
// eviction writes another driver's dirty buffers only under that driver's
// operation mutex, which it takes without waiting or not at all. Reference counts of buffers go from 0 to 1
// only under the owner's buffer mutex and from 1 to 0 only under the cache
// mutex, which is what lets an eviction under both free a buffer nobody
// holds. Disk reads of data that is not cached run outside both.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "common/text_table.h"
#include "common/trace.h"
#include "file/file_error.h"
#include "file/filesys/driver.h"

namespace block_cache_cpp { namespace {

using CacheMapType = std::map<unsigned int, FileSystemDriver::FileSystemCache*>;

// Made on first use and never destroyed while a cache is in it: a driver
// released by another object's destructor at exit still finds it. Once the
// last driver has gone, the library's unloading frees the empty map (a
// plain pointer, valid whatever the order of static destruction).
CacheMapType* g_cacheMap = nullptr;

struct CacheMapRelease {
  ~CacheMapRelease() {
    Common::ScopedLock<Common::StaticMutex> lock(FileSystemDriver::GlobalMountLock());
    if (g_cacheMap != nullptr && g_cacheMap->empty()) {
      delete g_cacheMap;
      g_cacheMap = nullptr;
    }
  }
} g_cacheMapRelease;

// Call with the global mount lock held.
CacheMapType& CacheMap() {
  if (g_cacheMap == nullptr) g_cacheMap = new CacheMapType;
  return *g_cacheMap;
}

// Drops the caller's last reference, unless another holder of the driver
// took one meanwhile (then only the caller's goes). True when it was the
// last.
bool DropLastReference(std::atomic<unsigned long long>& refs) {
  unsigned long long one = 1;
  if (refs.compare_exchange_strong(one, 0, std::memory_order_acq_rel)) return true;
  refs.fetch_sub(1, std::memory_order_acq_rel);
  return false;
}

Common::Error FileError(unsigned long long location, unsigned int code, const unsigned short* text,
                        const Common::Error& cause) {
  Common::Error error(location, code, text);
  error.AddSuberror(cause);
  return error;
}

} }  // namespace block_cache_cpp

// --- the shared cache ---

FileSystemDriver::FileSystemCache::~FileSystemCache() = default;

FileSystemDriver::FileSystemCache* FileSystemDriver::FileSystemCache::Join(unsigned int id) {
  Common::ScopedLock<Common::StaticMutex> lock(GlobalMountLock());
  block_cache_cpp::CacheMapType& map = block_cache_cpp::CacheMap();
  auto found = map.find(id);
  if (found == map.end()) found = map.emplace(id, new FileSystemCache(id)).first;
  found->second->AddRef();
  return found->second;
}

void FileSystemDriver::FileSystemCache::Leave(FileSystemCache* cache) {
  const unsigned int id = cache->m_id;
  if (cache->DecRef() != 0) return;
  Common::ScopedLock<Common::StaticMutex> lock(GlobalMountLock());
  block_cache_cpp::CacheMapType& map = block_cache_cpp::CacheMap();
  auto found = map.find(id);
  // A driver that joined between the decrement and the lock keeps it.
  if (found != map.end() && found->second->RefCount() == 0) {
    delete found->second;
    map.erase(found);
  }
}

std::size_t FileSystemDriver::FileSystemCache::MapSize() {
  Common::ScopedLock<Common::StaticMutex> lock(GlobalMountLock());
  return block_cache_cpp::CacheMap().size();
}

unsigned long long FileSystemDriver::FileSystemCache::Total() {
  Common::ScopedLock<Mutex> lock(m_mutex);
  return m_total;
}

// --- handles ---

FileSystemDriver::Buffer::Buffer(const Buffer& other) noexcept : m_data(other.m_data) {
  if (m_data != nullptr) Header()->refs.fetch_add(1, std::memory_order_acq_rel);
}

FileSystemDriver::Buffer& FileSystemDriver::Buffer::operator=(const Buffer& other) noexcept {
  if (this != &other) {
    Buffer copy(other);
    *this = std::move(copy);
  }
  return *this;
}

FileSystemDriver::Buffer& FileSystemDriver::Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    Release();
    m_data = other.m_data;
    other.m_data = nullptr;
  }
  return *this;
}

void FileSystemDriver::Buffer::Release() noexcept {
  if (m_data == nullptr) return;
  DataBuffer* header = Header();
  m_data = nullptr;
  // Holders of one driver run under its operation mutex, so only the last
  // reference needs the cache's lock.
  unsigned long long refs = header->refs.load(std::memory_order_acquire);
  while (refs > 1) {
    if (header->refs.compare_exchange_weak(refs, refs - 1, std::memory_order_acq_rel)) return;
  }
  header->owner->UnrefBuffer(header);
}

void FileSystemDriver::Buffer::MarkDirty() { Header()->owner->MarkDirty(Header()); }

void FileSystemDriver::Buffer::MoveTo(unsigned long long first) { Header()->owner->MoveBuffer(Header(), first); }

// --- disk transfers ---

Common::Error FileSystemDriver::DiskIo(Fdisk::DiskOp op, unsigned long long first, void* buffer,
                                       unsigned long long count) {
  if (count == 0) return Common::Error();
  // Sectors past the volume would reach whatever follows it on the disk.
  if (first > m_sectorCount || count > m_sectorCount - first)
    return Common::Error(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR);
  Common::Error result = m_currentDisk->IoOp(op, m_firstSector + first, buffer, count);
  // A record with code 0 counts as success.
  return result.Failed() ? result : Common::Error();
}

void FileSystemDriver::ProbeFirstWrite(unsigned long long first) {
  if (Written()) return;
  // The sector is written with the bytes the disk holds, so the probe itself
  // never changes the volume, whatever the buffer holds by now.
  std::unique_ptr<unsigned char[]> block(new unsigned char[2 * static_cast<std::size_t>(m_sectorSize)]);
  auto address = reinterpret_cast<std::uintptr_t>(block.get());
  unsigned char* sector = block.get() + ((m_sectorSize - address % m_sectorSize) % m_sectorSize);
  Common::Error failed = DiskIo(Fdisk::DiskOpRead, first, sector, 1);
  if (!failed.Failed()) failed = DiskIo(Fdisk::DiskOpWrite, first, sector, 1);
  if (failed.Failed()) throw block_cache_cpp::FileError(COMMON_LOCATION, File::kReadOnly, TEXT_FILE_READONLY, failed);
  m_written.store(true, std::memory_order_release);
}

void FileSystemDriver::MarkDirty(DataBuffer* buffer) {
  if (!Written()) {
    PrepareToWrite();
    ProbeFirstWrite(buffer->first);
  }
  buffer->dirty.store(true, std::memory_order_release);
}

Common::Error FileSystemDriver::WriteBuffer(DataBuffer* buffer) {
  Common::Error failed = DiskIo(Fdisk::DiskOpWrite, buffer->first, buffer->Data(), buffer->count);
  if (failed.Failed()) return failed;
  buffer->dirty.store(false, std::memory_order_release);
  m_written.store(true, std::memory_order_release);
  return Common::Error();
}

Common::Error FileSystemDriver::FlushBuffers() {
  Common::Error first;
  for (auto& [sector, buffer] : m_buffers) {
    if (!buffer->dirty.load(std::memory_order_acquire)) continue;
    Common::Error failed = WriteBuffer(buffer);
    // The buffer stays dirty and is tried again by the next flush; the
    // first failure is the one reported.
    if (failed.Failed() && !first.Failed()) first = failed;
  }
  return first;
}

Common::Error FileSystemDriver::SafeFlushBuffers() {
  // The cache mutex first, as eviction takes them: a driver's FlushBuffers
  // may get buffers of its own (which takes the cache mutex), and taking it
  // after the buffer mutex here could deadlock with an eviction on another
  // thread that holds the cache mutex and waits for this buffer mutex.
  Common::ScopedLock<Mutex> cacheLock(m_cache->m_mutex);
  Common::ScopedLock<Mutex> lock(m_bufferMutex);
  if (m_inFlush) return Common::Error();
  m_inFlush = true;
  Common::Error result;
  try {
    result = FlushBuffers();
  } catch (...) {
    m_inFlush = false;
    throw;
  }
  m_inFlush = false;
  return result;
}

// --- getting and releasing buffers ---

FileSystemDriver::DataBuffer* FileSystemDriver::FindCovering(unsigned long long sector, unsigned long long& next) {
  auto after = m_buffers.upper_bound(sector);
  next = after == m_buffers.end() ? ~0ull : after->first;
  if (after == m_buffers.begin()) return nullptr;
  return std::prev(after)->second;
}

FileSystemDriver::Buffer FileSystemDriver::GetBuffer(unsigned long long first, unsigned long long count,
                                                     bool noRead) {
  auto overlap = [] {
    return Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILESYS_BUFFER_OVERLAP);
  };
  if (count == 0 || count > 0xFFFFFFFFull || first > m_sectorCount || count > m_sectorCount - first)
    throw Common::Error(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR);
  // True when [first, first + count) would share sectors with a buffer of
  // another run; buffer mutex held.
  auto overlapsOther = [&]() {
    unsigned long long next = 0;
    DataBuffer* before = FindCovering(first, next);
    if (before != nullptr && before->first + before->count > first) return true;
    return next < first + count;
  };
  {
    Common::ScopedLock<Mutex> lock(m_bufferMutex);
    auto found = m_buffers.find(first);
    if (found != m_buffers.end()) {
      // Two runs starting at one sector would let one hide the other's
      // changes.
      if (found->second->count != count) throw overlap();
      found->second->refs.fetch_add(1, std::memory_order_acq_rel);
      return Buffer(found->second);
    }
    if (overlapsOther()) throw overlap();
  }

  const unsigned long long blockSize = DataBuffer::BlockSize(count, m_sectorSize);
  unsigned char* block = new unsigned char[blockSize];
  const auto address = reinterpret_cast<std::uintptr_t>(block) + DataBuffer::kHeaderSize;
  unsigned char* data = block + DataBuffer::kHeaderSize + ((m_sectorSize - address % m_sectorSize) % m_sectorSize);
  auto* buffer = new (data - DataBuffer::kHeaderSize) DataBuffer;
  buffer->refs.store(1, std::memory_order_relaxed);
  buffer->owner = this;
  buffer->first = first;
  buffer->count = static_cast<unsigned int>(count);
  buffer->block = block;
  auto drop = [&] {
    buffer->~DataBuffer();
    delete[] block;
  };

  if (!noRead) {
    Common::Error failed = DiskIo(Fdisk::DiskOpRead, first, data, count);
    if (failed.Failed()) {
      drop();
      throw block_cache_cpp::FileError(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR, failed);
    }
  }

  {
    Common::ScopedLock<Mutex> lock(m_bufferMutex);
    // Another thread may have missed on the same sector while this one read:
    // the buffer already entered wins, so one buffer serves each first sector.
    auto found = m_buffers.find(first);
    if (found != m_buffers.end() || overlapsOther()) {
      DataBuffer* winner = found != m_buffers.end() ? found->second : nullptr;
      if (winner == nullptr || winner->count != count) {
        drop();
        throw overlap();
      }
      winner->refs.fetch_add(1, std::memory_order_acq_rel);
      drop();
      return Buffer(winner);
    }
    try {
      m_buffers.emplace(first, buffer);
    } catch (...) {
      drop();
      throw;
    }
  }

  {
    Common::ScopedLock<Mutex> lock(m_cache->m_mutex);
    const unsigned long long before = m_cache->m_total;
    m_cache->m_total += blockSize;
    if (before <= kCacheBudget && m_cache->m_total > kCacheBudget) Evict();
    buffer->LinkBefore(&m_cache->m_lru);
  }
  return Buffer(buffer);
}

void FileSystemDriver::Evict() {
  FileSystemCache& cache = *m_cache;
  FileSystemDriver* held = nullptr;
  bool savedInFlush = false;
  auto releaseHeld = [&] {
    if (held == nullptr) return;
    held->m_inFlush = savedInFlush;
    held->m_bufferMutex.Unlock();
    held = nullptr;
  };
  for (DataBuffer* buffer = cache.m_lru.next; buffer != &cache.m_lru && cache.m_total > kCacheBudget;) {
    DataBuffer* next = buffer->next;
    if (buffer->refs.load(std::memory_order_acquire) != 0) {
      buffer = next;
      continue;
    }
    FileSystemDriver* owner = buffer->owner;
    if (owner != held) {
      releaseHeld();
      owner->m_bufferMutex.Lock();
      held = owner;
      savedInFlush = owner->m_inFlush;
      owner->m_inFlush = true;
    }
    // A driver that is flushing on this thread is walking its buffer set.
    if (savedInFlush) {
      buffer = next;
      continue;
    }
    if (buffer->dirty.load(std::memory_order_acquire)) {
      // Only under the lock its driver takes for writes: a driver changing
      // its buffers on another thread holds it, and a flush then could put
      // half a change on the disk. Waiting for it here would break the lock
      // order, so a driver busy elsewhere keeps its dirty buffers cached
      // (over the budget) until its own flush or a later eviction. A write
      // that fails leaves the buffer dirty; it stays cached and the owner's
      // next Flush reports the failure.
      if (owner->m_operationMutex.TryLock()) {
        const Common::Error ignored = owner->FlushBuffers();
        static_cast<void>(ignored);
        owner->m_operationMutex.Unlock();
      }
    }
    if (!buffer->dirty.load(std::memory_order_acquire)) owner->FreeBuffer(buffer);
    buffer = next;
  }
  releaseHeld();
}

void FileSystemDriver::FreeBuffer(DataBuffer* buffer) {
  m_buffers.erase(buffer->first);
  m_cache->m_total -= buffer->Charged();
  buffer->Unlink();
  unsigned char* block = buffer->block;
  buffer->~DataBuffer();
  delete[] block;
}

void FileSystemDriver::UnrefBuffer(DataBuffer* buffer) {
  bool flushed = false;
  for (;;) {
    {
      Common::ScopedLock<Mutex> lock(m_cache->m_mutex);
      const bool dirty = buffer->dirty.load(std::memory_order_acquire);
      // Within budget, or dirty after this driver's flush already ran (the
      // write failed, or a flush of this driver is under way on this thread):
      // the buffer stays cached, unreferenced, at the most recent end.
      if (m_cache->m_total <= kCacheBudget || (dirty && flushed)) {
        if (m_cache->m_lru.prev != buffer) {
          buffer->Unlink();
          buffer->LinkBefore(&m_cache->m_lru);
        }
        static_cast<void>(block_cache_cpp::DropLastReference(buffer->refs));
        return;
      }
      if (!dirty) {
        Common::ScopedLock<Mutex> bufferLock(m_bufferMutex);
        if (block_cache_cpp::DropLastReference(buffer->refs)) FreeBuffer(buffer);
        return;
      }
    }
    // The next pass frees it when the flush made it clean. A failure stays
    // with the dirty buffer and reaches the caller of the next Flush.
    const Common::Error ignored = SafeFlushBuffers();
    static_cast<void>(ignored);
    flushed = true;
  }
}

void FileSystemDriver::DiscardBuffer(unsigned long long first) {
  DataBuffer* buffer = nullptr;
  {
    Common::ScopedLock<Mutex> lock(m_bufferMutex);
    auto found = m_buffers.find(first);
    if (found == m_buffers.end() || found->second->refs.load(std::memory_order_acquire) != 0) return;
    buffer = found->second;
    m_buffers.erase(found);
    buffer->dirty.store(false, std::memory_order_release);
  }
  {
    Common::ScopedLock<Mutex> lock(m_cache->m_mutex);
    m_cache->m_total -= buffer->Charged();
    buffer->Unlink();
  }
  unsigned char* block = buffer->block;
  buffer->~DataBuffer();
  delete[] block;
}

void FileSystemDriver::DiscardBuffers(unsigned long long first, unsigned long long count) {
  if (count == 0) return;
  const unsigned long long end = count > ~0ull - first ? ~0ull : first + count;
  // Both locks for the whole walk, in their order, as a release that frees
  // takes them: an eviction on another thread never meets a buffer half
  // taken away.
  Common::ScopedLock<Mutex> cacheLock(m_cache->m_mutex);
  Common::ScopedLock<Mutex> lock(m_bufferMutex);
  for (auto it = m_buffers.lower_bound(first); it != m_buffers.end() && it->first < end;) {
    DataBuffer* buffer = it->second;
    ++it;
    if (buffer->count > end - buffer->first || buffer->refs.load(std::memory_order_acquire) != 0) continue;
    buffer->dirty.store(false, std::memory_order_release);
    FreeBuffer(buffer);
  }
}

void FileSystemDriver::MoveBuffer(DataBuffer* buffer, unsigned long long newFirst) {
  Common::ScopedLock<Mutex> lock(m_bufferMutex);
  if (newFirst == buffer->first) {
    buffer->dirty.store(true, std::memory_order_release);
    return;
  }
  if (newFirst > m_sectorCount || buffer->count > m_sectorCount - newFirst)
    throw Common::Error(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR);
  // A second buffer over the new place would hide one of the two copies.
  unsigned long long next = 0;
  auto self = m_buffers.find(buffer->first);
  m_buffers.erase(self);
  DataBuffer* before = FindCovering(newFirst, next);
  if ((before != nullptr && before->first + before->count > newFirst) || next < newFirst + buffer->count) {
    m_buffers.emplace(buffer->first, buffer);
    throw Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILESYS_BUFFER_OVERLAP);
  }
  buffer->first = newFirst;
  m_buffers.emplace(newFirst, buffer);
  buffer->dirty.store(true, std::memory_order_release);
}

// --- around the cache ---

void FileSystemDriver::ReadNoCacheAligned(void* destination, unsigned long long first, unsigned long long count) {
  auto* out = static_cast<unsigned char*>(destination);
  while (count != 0) {
    unsigned long long run = 0;
    bool direct = false;
    {
      Common::ScopedLock<Mutex> lock(m_bufferMutex);
      unsigned long long next = 0;
      DataBuffer* cached = FindCovering(first, next);
      if (cached != nullptr && cached->first + cached->count > first) {
        // Cached sectors, dirty ones included, are newer than the disk's.
        const unsigned long long offset = first - cached->first;
        run = std::min<unsigned long long>(count, cached->count - offset);
        std::memcpy(out, cached->Data() + offset * m_sectorSize, run * m_sectorSize);
      } else {
        run = std::min<unsigned long long>(count, next - first);
        direct = true;
      }
    }
    if (direct) {
      Common::Error failed = DiskIo(Fdisk::DiskOpRead, first, out, run);
      if (failed.Failed()) throw block_cache_cpp::FileError(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR, failed);
    }
    first += run;
    count -= run;
    out += run * m_sectorSize;
  }
}

void FileSystemDriver::ReadNoCache(void* destination, unsigned long long first, unsigned long long count,
                                   unsigned long long blockSize, unsigned long long blockBase) {
  if (count == 0) return;
  auto* out = static_cast<unsigned char*>(destination);
  const auto misalignment = static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(out) % m_sectorSize);
  if (misalignment == 0) {
    ReadNoCacheAligned(out, first, count);
    return;
  }
  if (blockSize == 0 || (blockSize & (blockSize - 1)) != 0 || first < blockBase)
    throw Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
  const unsigned long long lastBlock = blockBase + ((first - blockBase + count - 1) & ~(blockSize - 1));
  unsigned long long offset = 0;
  if (first < lastBlock) {
    const unsigned long long n = lastBlock - first;
    // An aligned address inside the caller's buffer; the last block is never
    // read this way, so the shifted read stays inside it.
    unsigned char* aligned = out + (m_sectorSize - misalignment);
    ReadNoCacheAligned(aligned, first, n);
    std::memmove(out, aligned, n * m_sectorSize);
    out += n * m_sectorSize;
    count -= n;
  } else {
    offset = first - lastBlock;
  }
  Buffer block = GetBuffer(lastBlock, blockSize, false);
  std::memcpy(out, block.Data() + offset * m_sectorSize, count * m_sectorSize);
}

void FileSystemDriver::WriteNoCache(const void* source, unsigned long long first, unsigned long long count) {
  const auto* in = static_cast<const unsigned char*>(source);
  // A direct write must reach the real disk, never an uncommitted overlay.
  if (count != 0 && !Written()) PrepareToWrite();
  while (count != 0) {
    unsigned long long run = 0;
    bool direct = false;
    {
      Common::ScopedLock<Mutex> lock(m_bufferMutex);
      unsigned long long next = 0;
      DataBuffer* cached = FindCovering(first, next);
      if (cached != nullptr && cached->first + cached->count > first) {
        ProbeFirstWrite(cached->first);
        const unsigned long long offset = first - cached->first;
        run = std::min<unsigned long long>(count, cached->count - offset);
        std::memcpy(cached->Data() + offset * m_sectorSize, in, run * m_sectorSize);
        cached->dirty.store(true, std::memory_order_release);
      } else {
        run = std::min<unsigned long long>(count, next - first);
        direct = true;
      }
    }
    if (direct) {
      // DiskIo wants a writable pointer; the disk only reads from it.
      Common::Error failed = DiskIo(Fdisk::DiskOpWrite, first, const_cast<unsigned char*>(in), run);
      if (failed.Failed()) throw block_cache_cpp::FileError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR, failed);
      m_written.store(true, std::memory_order_release);
    }
    first += run;
    count -= run;
    in += run * m_sectorSize;
  }
}

// --- inspection and teardown ---

std::size_t FileSystemDriver::CachedBufferCount() {
  Common::ScopedLock<Mutex> lock(m_bufferMutex);
  return m_buffers.size();
}

bool FileSystemDriver::IsCached(unsigned long long first) {
  Common::ScopedLock<Mutex> lock(m_bufferMutex);
  return m_buffers.count(first) != 0;
}

void FileSystemDriver::LeaveCacheAndFreeBuffers() {
  {
    Common::ScopedLock<Mutex> cacheLock(m_cache->m_mutex);
    Common::ScopedLock<Mutex> bufferLock(m_bufferMutex);
    FlushDirectoryCache();
    // A change still cached would otherwise vanish with its buffer; what
    // cannot be written now is at least named in the trace.
    const Common::Error flushed = SafeFlushBuffers();
    if (flushed.Failed()) {
      for (auto& [sector, buffer] : m_buffers) {
        if (!buffer->dirty.load(std::memory_order_acquire)) continue;
        Common::EventField fields[3] = {
            {"partition_id", Common::LongULongVariant(PartitionId())},
            {"sector", Common::LongULongVariant(sector)},
            {"error", Common::ErrorVariant(flushed)},
        };
        Common::Event(Common::kEventError, File::kModule, Common::GetErrorCode(File::kWriteError),
                      TEXT_FILESYS_BUFFER_LOST, fields, 3);
        Common::CleanEventVariant(fields[2].value);
      }
    }
    for (auto& [sector, buffer] : m_buffers) {
      m_cache->m_total -= buffer->Charged();
      buffer->Unlink();
      unsigned char* block = buffer->block;
      buffer->~DataBuffer();
      delete[] block;
    }
    m_buffers.clear();
  }
  FileSystemCache::Leave(m_cache);
  m_cache = nullptr;
}
