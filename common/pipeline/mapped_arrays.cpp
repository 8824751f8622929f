#include "common/pipeline/mapped_arrays.h"

#include <sys/mman.h>

#include <cstring>

namespace Common {

namespace {
constexpr unsigned long kPage = 4096;
}  // namespace

MappedArrays::MappedArrays(Limits limits) : m_limits(limits) { m_kept.reserve(limits.keptCount); }

MappedArrays::~MappedArrays() {
  for (const Kept& kept : m_kept) munmap(kept.data, kept.room);
}

Common::auto_ptr_array<unsigned char> MappedArrays::Allocate(unsigned long& size) {
  if (size <= m_limits.smallest) return Common::auto_ptr_array<unsigned char>(new unsigned char[size]);
  if (size > ~0ul - kPage) return nullptr;
  const unsigned long rounded = (size + kPage - 1) & ~(kPage - 1);
  {
    std::lock_guard<std::mutex> guard(m_lock);
    std::size_t best = m_kept.size();
    for (std::size_t i = 0; i < m_kept.size(); ++i) {
      const unsigned long room = m_kept[i].room;
      if (room >= rounded && room - rounded <= rounded / 2 && (best == m_kept.size() || room < m_kept[best].room))
        best = i;
    }
    if (best != m_kept.size()) {
      const Kept found = m_kept[best];
      m_kept[best] = m_kept.back();
      m_kept.pop_back();
      m_keptBytes -= found.room;
      size = found.room;
      return Common::auto_ptr_array<unsigned char>(found.data);
    }
  }
  void* mapped = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  size = rounded;
  return Common::auto_ptr_array<unsigned char>(static_cast<unsigned char*>(mapped));
}

bool MappedArrays::Extend(Common::auto_ptr_array<unsigned char>& array, unsigned long capacity, unsigned long& size) {
  if (capacity <= m_limits.smallest || size <= capacity || size > ~0ul - kPage) return false;
  const unsigned long rounded = (size + kPage - 1) & ~(kPage - 1);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not see mremap: a mapping moved onto pages that
  // were another thread's stack would keep that thread's accesses in its
  // shadow and be reported as a race with them. Under it the growth is a
  // fresh mapping (which it does see) and a copy.
  void* moved = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (moved == MAP_FAILED) return false;
  std::memcpy(moved, array.get(), capacity);
  munmap(array.get(), capacity);
#else
  void* moved = mremap(array.get(), capacity, rounded, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) return false;
#endif
  static_cast<void>(array.release());
  array.reset(static_cast<unsigned char*>(moved));
  size = rounded;
  return true;
}

void MappedArrays::Release(Common::auto_ptr_array<unsigned char> array, unsigned long capacity) {
  // A heap array goes with its handle.
  if (capacity <= m_limits.smallest) return;
  unsigned char* data = array.release();
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Never grows the list here: a give-back after DropKept unmaps.
    if (capacity <= m_limits.longestKept && m_keptBytes + capacity <= m_limits.keptBytes &&
        m_kept.size() < m_limits.keptCount && m_kept.size() < m_kept.capacity()) {
      m_kept.push_back(Kept{data, capacity});
      m_keptBytes += capacity;
      return;
    }
  }
  munmap(data, capacity);
}

void MappedArrays::DropKept() noexcept {
  std::vector<Kept> kept;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    kept.swap(m_kept);
    m_keptBytes = 0;
  }
  for (const Kept& each : kept) munmap(each.data, each.room);
}

std::size_t MappedArrays::KeptBytes() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_keptBytes;
}

}  // namespace Common
