#include "backup/archive_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "common/int_math.h"
#include "common/random.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "linex/fd_io.h"

namespace backupmedia {

namespace archive_cache_cpp { namespace {

// Slack behind the usable part of the buffer, in alignment blocks: room for
// the partly saved block and for rounding every transfer to whole blocks.
constexpr unsigned int kSlackBlocks = 4;

std::uintptr_t AlignUpAddress(std::uintptr_t v, unsigned int align) {
  return (v + align - 1) & ~static_cast<std::uintptr_t>(align - 1);
}

} }  // namespace archive_cache_cpp

ArchiveCache::ArchiveCache(unsigned int size) : ArchiveCache(size, Options()) {}

ArchiveCache::ArchiveCache(unsigned int size, const Options& options) : m_options(options) {
  m_alignment = Common::IsPowerOfTwo(options.alignment) ? options.alignment : 1;
  const unsigned long long capacity = static_cast<unsigned long long>(size) + 3ull * m_alignment - 3;
  const unsigned long long physical = capacity + static_cast<unsigned long long>(archive_cache_cpp::kSlackBlocks) * m_alignment;
  if (capacity <= 0xFFFFFFFFull) {
    m_storage.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(physical)]);
  }
  if (!m_storage) {
    m_capacity = 0;
    return;
  }
  m_buffer = m_storage.get();
  m_capacity = static_cast<unsigned int>(capacity);
  m_bufferSize = static_cast<std::size_t>(physical);
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(m_buffer);
  const std::uintptr_t first = archive_cache_cpp::AlignUpAddress(start, m_alignment);
  const std::uintptr_t last = (start + m_capacity) & ~static_cast<std::uintptr_t>(m_alignment - 1);
  m_alignedSpan = last > first ? last - first : 0;
}

ArchiveCache::~ArchiveCache() {
  if (m_spillFd >= 0) close(m_spillFd);
}

std::size_t ArchiveCache::AlignedStart() const {
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(m_buffer);
  return static_cast<std::size_t>(archive_cache_cpp::AlignUpAddress(start, m_alignment) - start);
}

unsigned long long ArchiveCache::MaximumView(unsigned int before, unsigned int align) const {
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(m_buffer);
  const std::uintptr_t first = archive_cache_cpp::AlignUpAddress(start, align);
  const std::uintptr_t end = start + m_capacity;
  if (end < first + before) return 0;
  return end - first - before;
}

void ArchiveCache::ResetWindow(unsigned long long position) {
  m_windowPosition = position;
  m_windowOffset = 0;
  m_windowLength = 0;
}

void ArchiveCache::DropWindowFront(unsigned long long upTo) {
  if (upTo <= m_windowPosition) return;
  const unsigned long long cut = std::min(upTo - m_windowPosition, m_windowLength);
  m_windowPosition += cut;
  m_windowOffset += static_cast<std::size_t>(cut);
  m_windowLength -= cut;
}

// ---------------------------------------------------------------------------
// Appending.

bool ArchiveCache::Append(const void* data, unsigned int n) {
  unsigned char* to = PrepareToAppend(n);
  if (!to) return false;
  if (n) std::memcpy(to, data, n);
  return true;
}

bool ArchiveCache::AppendPadding(unsigned int n) {
  unsigned char* to = PrepareToAppend(n);
  if (!to) return false;
  if (n) std::memset(to, 0, n);
  return true;
}

unsigned char* ArchiveCache::PrepareToAppend(unsigned int n) {
  if (!m_buffer || n > m_alignedSpan) return nullptr;
  // A partly saved last block is loaded back and its disk copy dropped, so
  // the next save writes it whole again with the new bytes.
  const unsigned long long p = std::max(m_begin, AlignDown(m_savedEnd));
  if (p < m_savedEnd) {
    if (!Get(p, 0, 1)) return nullptr;
    m_savedEnd = p;
    DiskRemoveFromEnd(AlignDown(p));
  }
  // Memory keeps at most one aligned span of the newest unsaved bytes.
  const unsigned long long end = EndPosition();
  const unsigned long long t =
      std::max(m_begin + m_alignedSpan, AlignUp(end + n)) - m_alignedSpan;
  if (m_savedEnd < t && !SaveToDisk(t)) return nullptr;

  if (WindowEnd() != end) ResetWindow(end);
  if (n + m_windowLength + m_windowOffset > m_bufferSize) {
    if (n + m_windowLength > m_bufferSize)
      DropWindowFront(std::min(AlignDown(m_savedEnd), WindowEnd()));
    if (m_windowLength) std::memmove(m_buffer, m_buffer + m_windowOffset, static_cast<std::size_t>(m_windowLength));
    m_windowOffset = 0;
    if (n + m_windowLength > m_bufferSize) return nullptr;
  }
  unsigned char* to = m_buffer + m_windowOffset + m_windowLength;
  m_windowLength += n;
  m_held += n;
  return to;
}

// ---------------------------------------------------------------------------
// Viewing.

unsigned char* ArchiveCache::Get(unsigned long long position, unsigned int before,
                                 unsigned int align) {
  if (!m_buffer) return nullptr;
  if (!Common::IsPowerOfTwo(align)) align = 1;
  const unsigned long long end = EndPosition();
  if (position < m_begin || position > end) return nullptr;
  const unsigned long long maxView = MaximumView(before, align);
  const unsigned long long wantedEnd =
      std::min({end, position + maxView, AlignDown(position) + m_alignedSpan});

  const bool inWindow = position >= m_windowPosition && wantedEnd <= WindowEnd();
  if (!inWindow) {
    // Everything goes to disk first, so the window may be rebuilt freely.
    if (m_savedEnd < end && !SaveToDisk(end)) return nullptr;
    const unsigned long long q0 = AlignDown(position);
    const unsigned long long length = std::min(m_alignedSpan, AlignUp(wantedEnd) - q0);
    const std::size_t m0 = AlignedStart();
    ResetWindow(end);
    if (length > 0 && !LoadFromDisk(m_buffer + m0, q0, length)) return nullptr;
    m_windowPosition = std::max(m_begin, q0);
    m_windowOffset = m0 + static_cast<std::size_t>(m_windowPosition - q0);
    m_windowLength = std::min(end, q0 + length) - m_windowPosition;
  }

  const std::uintptr_t bufferAddress = reinterpret_cast<std::uintptr_t>(m_buffer);
  // The scratch room in front of the view never overlaps held bytes: the
  // caller writes into it.
  auto placed = [&]() {
    const unsigned long long r = position - m_windowPosition;
    if (before > 0 && r > 0) return false;
    if (m_windowOffset + r < before) return false;
    return ((bufferAddress + m_windowOffset + r - before) & (align - 1)) == 0;
  };
  if (!placed()) {
    // Offset at which the byte at `position` must stand.
    const std::size_t o = before + static_cast<std::size_t>(archive_cache_cpp::AlignUpAddress(bufferAddress, align) - bufferAddress);
    for (int round = 0; round < 3; ++round) {
      const unsigned long long r = position - m_windowPosition;
      unsigned long long keepFrom = before > 0 ? position : (r > o ? position - o : m_windowPosition);
      unsigned long long keepTo = WindowEnd();
      if (o + (keepTo - position) > m_bufferSize) keepTo = position + (m_bufferSize - o);
      // Only saved bytes leave the window.
      const bool dropsFront = keepFrom > m_savedEnd;
      const bool dropsBack = keepTo < WindowEnd() && m_savedEnd < WindowEnd();
      if ((dropsFront || dropsBack) && round < 2) {
        if (!SaveToDisk(dropsBack ? end : keepFrom)) return nullptr;
        if (!(position >= m_windowPosition && wantedEnd <= WindowEnd())) return Get(position, before, align);
        if (placed()) break;
        continue;
      }
      if (dropsFront || dropsBack) return nullptr;  // never: the saves above made room
      const std::size_t newOffset = o - static_cast<std::size_t>(position - keepFrom);
      std::memmove(m_buffer + newOffset,
                   m_buffer + m_windowOffset + static_cast<std::size_t>(keepFrom - m_windowPosition),
                   static_cast<std::size_t>(keepTo - keepFrom));
      m_windowPosition = keepFrom;
      m_windowOffset = newOffset;
      m_windowLength = keepTo - keepFrom;
      break;
    }
  }
  return m_buffer + m_windowOffset + static_cast<std::size_t>(position - m_windowPosition) - before;
}

// ---------------------------------------------------------------------------
// Forgetting.

void ArchiveCache::RemoveFromBegin(unsigned long long n) {
  n = std::min(n, m_held);
  m_begin += n;
  m_held -= n;
  m_savedEnd = std::max(m_savedEnd, m_begin);
  if (m_windowPosition < m_begin) {
    if (WindowEnd() <= m_begin)
      ResetWindow(EndPosition());
    else
      DropWindowFront(m_begin);
  }
  DiskRemoveFromBegin(AlignDown(m_begin));
}

void ArchiveCache::RemoveFromEnd(unsigned long long n) {
  n = std::min(n, m_held);
  m_held -= n;
  const unsigned long long end = EndPosition();
  m_savedEnd = std::min(m_savedEnd, end);
  if (WindowEnd() > end) {
    if (m_windowPosition >= end)
      ResetWindow(end);
    else
      m_windowLength = end - m_windowPosition;
  }
  DiskRemoveFromEnd(AlignUp(m_savedEnd));
}

bool ArchiveCache::SkipEmpty(unsigned long long n) {
  if (m_held != 0) return false;
  m_begin += n;
  m_savedEnd = m_begin;
  ResetWindow(m_begin);
  DiskRemoveFromBegin(AlignDown(m_begin));
  return true;
}

Common::Error ArchiveCache::IOCTL(ioctl_argument&) {
  return Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
}

// ---------------------------------------------------------------------------
// The spill file.

bool ArchiveCache::SaveToDisk(unsigned long long target) {
  const unsigned long long end = EndPosition();
  target = std::min(target, end);
  while (m_savedEnd < target) {
    const unsigned long long start = AlignDown(m_savedEnd);
    if (start < m_savedEnd) {
      // A partly saved block is always rewritten whole: its saved bytes come
      // back into memory first if they were dropped from the window.
      const unsigned long long kp = std::max(m_begin, start);
      if (m_windowPosition > kp) {
        std::vector<unsigned char> block(m_alignment);
        if (!LoadFromDisk(block.data(), start, m_alignment)) return false;
        const std::size_t need = static_cast<std::size_t>(m_windowPosition - kp);
        if (m_windowOffset < need) {
          if (m_windowLength + need > m_bufferSize) return false;
          std::memmove(m_buffer + need, m_buffer + m_windowOffset, static_cast<std::size_t>(m_windowLength));
          m_windowOffset = need;
        }
        std::memcpy(m_buffer + m_windowOffset - need, block.data() + (kp - start), need);
        m_windowOffset -= need;
        m_windowPosition = kp;
        m_windowLength += need;
      }
      DiskRemoveFromEnd(start);
      m_savedEnd = kp;
    }
    const unsigned long long keep = m_savedEnd;  // first held byte not on disk
    if (m_windowPosition > keep || WindowEnd() != end) return false;  // broken invariant
    const std::size_t m0 = AlignedStart();
    if (m0 + (end - start) > m_bufferSize) return false;
    unsigned long long spill = 0;
    // Only what the target needs goes out: a view that must free the bytes
    // in front of it saves those, not the whole tail.
    unsigned long long length = DiskAllocate(AlignUp(target) - start, spill);
    const unsigned long long room = AlignDown(m_bufferSize - m0);
    if (length > room) {
      MarkAsFree(spill + room, length - room);
      length = room;
    }
    // The block range [start, start + length) goes contiguous at an aligned
    // address; saved bytes before `keep` may be dropped from the window.
    const std::size_t wanted = m0 + static_cast<std::size_t>(keep - start);
    if (m_windowPosition != keep || m_windowOffset != wanted) {
      std::memmove(m_buffer + wanted,
                   m_buffer + m_windowOffset + static_cast<std::size_t>(keep - m_windowPosition),
                   static_cast<std::size_t>(end - keep));
      m_windowPosition = keep;
      m_windowOffset = wanted;
      m_windowLength = end - keep;
    }
    if (keep > start) std::memset(m_buffer + m0, 0, static_cast<std::size_t>(keep - start));
    if (start + length > end)
      std::memset(m_buffer + m0 + (end - start), 0, static_cast<std::size_t>(start + length - end));
    if (!Write(m_buffer + m0, spill, length)) {
      MarkAsFree(spill, length);
      return false;
    }
    m_savedEnd = std::min(end, start + length);
    if (!m_fragments.empty()) {
      auto& last = *m_fragments.rbegin();
      if (last.first + last.second.length == start &&
          last.second.spillPosition + last.second.length == spill) {
        last.second.length += length;
        continue;
      }
    }
    m_fragments[start] = Fragment{spill, length};
  }
  return true;
}

bool ArchiveCache::LoadFromDisk(unsigned char* to, unsigned long long position,
                                unsigned long long n) {
  auto it = m_fragments.upper_bound(position);
  if (it == m_fragments.begin()) return false;
  --it;
  while (n > 0) {
    if (it == m_fragments.end() || position < it->first ||
        position >= it->first + it->second.length)
      return false;
    const unsigned long long k = std::min(n, it->first + it->second.length - position);
    if (!Read(to, it->second.spillPosition + (position - it->first), k)) return false;
    position += k;
    to += k;
    n -= k;
    ++it;
  }
  return true;
}

bool ArchiveCache::CreateSpillFile() {
  if (m_spillTried) return m_spillFd >= 0;
  m_spillTried = true;
  const std::string& dir = m_options.tempDirectory;
  // An anonymous file cannot be reached by name at all; where the file
  // system cannot make one, a fresh name is created exclusively (never
  // through an existing file or link) and unlinked at once.
  int fd = m_options.anonymousFile ? open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600) : -1;
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    unsigned long long value = 0;
    if (!Randomize(&value, sizeof value, false)) break;
    char name[40];
    std::snprintf(name, sizeof name, "cache-%llx.tmp", value);
    const std::string path = dir + "/" + name;
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      unlink(path.c_str());
      break;
    }
    if (errno != EEXIST) break;
  }
  if (fd < 0) {
    m_spillError = Common::Error(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
    m_spillError.AddPosixError(errno);
    return false;
  }
  m_spillFd = fd;
  return true;
}

bool ArchiveCache::Write(const unsigned char* from, unsigned long long spillPosition,
                         unsigned long long n) {
  if (m_spillFd < 0 && !CreateSpillFile()) return false;
  if (LinuxEx::PwriteAll(m_spillFd, from, static_cast<std::size_t>(n), static_cast<off_t>(spillPosition)) == n)
    return true;
  // A file that takes no more bytes (errno 0) is full too.
  const int error = errno;
  const bool full = error == 0 || error == ENOSPC;
  m_spillError = Common::Error(COMMON_LOCATION, full ? File::kDiskFull : File::kWriteError,
                               full ? TEXT_FILE_DISK_FULL : TEXT_FILE_WRITE_ERROR);
  if (error != 0) m_spillError.AddPosixError(error);
  return false;
}

bool ArchiveCache::Read(unsigned char* to, unsigned long long spillPosition, unsigned long long n) {
  if (m_spillFd < 0) return false;
  if (LinuxEx::PreadAll(m_spillFd, to, static_cast<std::size_t>(n), static_cast<off_t>(spillPosition)) == n)
    return true;
  const int error = errno;
  if (error == 0) {
    m_spillError = Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF);
    return false;
  }
  m_spillError = Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
  m_spillError.AddPosixError(error);
  return false;
}

unsigned long long ArchiveCache::DiskAllocate(unsigned long long n, unsigned long long& spillPosition) {
  if (m_freeExtents.empty()) {
    spillPosition = m_spillEnd;
    m_spillEnd += n;
    return n;
  }
  auto it = m_freeExtents.begin();
  spillPosition = it->first;
  const unsigned long long length = it->second;
  m_freeExtents.erase(it);
  if (n >= length) return length;
  m_freeExtents[spillPosition + n] = length - n;
  return n;
}

void ArchiveCache::MarkAsFree(unsigned long long spillPosition, unsigned long long n) {
  if (n == 0) return;
  auto next = m_freeExtents.lower_bound(spillPosition);
  if (next != m_freeExtents.begin()) {
    auto previous = std::prev(next);
    if (previous->first + previous->second == spillPosition) {
      spillPosition = previous->first;
      n += previous->second;
      m_freeExtents.erase(previous);
    }
  }
  auto following = m_freeExtents.find(spillPosition + n);
  if (following != m_freeExtents.end()) {
    n += following->second;
    m_freeExtents.erase(following);
  }
  if (spillPosition + n == m_spillEnd) {
    m_spillEnd = spillPosition;
    return;
  }
  m_freeExtents[spillPosition] = n;
}

void ArchiveCache::DiskRemoveFromBegin(unsigned long long position) {
  while (!m_fragments.empty()) {
    auto it = m_fragments.begin();
    const unsigned long long key = it->first;
    const Fragment fragment = it->second;
    if (key + fragment.length <= position) {
      MarkAsFree(fragment.spillPosition, fragment.length);
      m_fragments.erase(it);
      continue;
    }
    if (key < position) {
      const unsigned long long cut = position - key;
      MarkAsFree(fragment.spillPosition, cut);
      m_fragments.erase(it);
      m_fragments[position] = Fragment{fragment.spillPosition + cut, fragment.length - cut};
    }
    break;
  }
}

void ArchiveCache::DiskRemoveFromEnd(unsigned long long position) {
  while (!m_fragments.empty()) {
    auto it = std::prev(m_fragments.end());
    Fragment& fragment = it->second;
    if (it->first >= position) {
      MarkAsFree(fragment.spillPosition, fragment.length);
      m_fragments.erase(it);
      continue;
    }
    if (it->first + fragment.length > position) {
      const unsigned long long keep = position - it->first;
      MarkAsFree(fragment.spillPosition + keep, fragment.length - keep);
      fragment.length = keep;
    }
    break;
  }
}

}  // namespace backupmedia
