#include "resizer/backup/chunk_backed_disk.h"

#include <algorithm>
#include <cstring>

#include "resizer/errors.h"

namespace resizer {

// --- Remembered chunk reads ---

ChunkReadRecorder::ChunkReadRecorder(ChunkAccessor& inner, unsigned long long kept) : m_inner(inner), m_kept(kept) {
  m_sectorSize = inner.GetSectorSize();
  m_maxAbsSector = inner.GetMaxAbsSector();
  m_maxLocus = inner.GetMaxLocus();
}

Common::Error ChunkReadRecorder::IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                      unsigned long long count) {
  return m_inner.IoOp(op, start, buffer, count);
}

void ChunkReadRecorder::Drop(std::map<std::uintptr_t, Record>::iterator it) {
  m_held -= it->second.bytes.size();
  m_age.erase(it->second.order);
  m_records.erase(it);
}

void ChunkReadRecorder::Read(unsigned long long chunk, unsigned long long offset, unsigned long long count,
                             void* buffer) {
  m_inner.Read(chunk, offset, count, buffer);
  if (count == 0 || count > m_kept) return;
  const auto first = reinterpret_cast<std::uintptr_t>(buffer);
  const std::uintptr_t end = first + static_cast<std::uintptr_t>(count);
  std::lock_guard<std::mutex> lock(m_mutex);
  // The buffer now holds these bytes: what was remembered of it is gone.
  auto it = m_records.lower_bound(first);
  if (it != m_records.begin()) {
    auto before = std::prev(it);
    if (before->first + before->second.bytes.size() > first) it = before;
  }
  while (it != m_records.end() && it->first < end) Drop(it++);
  while (m_held + count > m_kept && !m_age.empty()) Drop(m_records.find(m_age.begin()->second));
  Record record;
  record.chunk = chunk;
  record.offset = offset;
  record.order = m_next++;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  record.bytes.assign(bytes, bytes + count);
  m_age.emplace(record.order, first);
  m_records.emplace(first, std::move(record));
  m_held += count;
}

bool ChunkReadRecorder::Find(const unsigned char* p, unsigned long long bytes, unsigned long long& chunk,
                             unsigned long long& offset) const {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_records.upper_bound(at);
  if (it == m_records.begin()) return false;
  --it;
  const Record& r = it->second;
  const std::uintptr_t within = at - it->first;
  if (within >= r.bytes.size() || bytes > r.bytes.size() - within) return false;
  if (std::memcmp(p, r.bytes.data() + within, static_cast<std::size_t>(bytes)) != 0) return false;
  chunk = r.chunk;
  offset = r.offset + within;
  return true;
}

void ChunkReadRecorder::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_records.clear();
  m_age.clear();
  m_held = 0;
}

unsigned long long ChunkReadRecorder::HeldBytes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_held;
}

// --- The disk ---

namespace chunk_backed_disk_cpp { namespace {

// What the remembered reads of a rebuild may hold at most: the imaging
// core's batches of copied clusters are smaller.
constexpr unsigned long long kRememberedReads = 32ull << 20;

} }  // namespace chunk_backed_disk_cpp

ChunkBackedDisk::ChunkBackedDisk(unsigned long long sectors, unsigned int sectorSize, ChunkAccessor& chunks)
    : m_sectors(sectors), m_chunks(chunks), m_pages(sectors, sectorSize), m_recorder(chunks, chunk_backed_disk_cpp::kRememberedReads) {
  m_sectorSize = sectorSize;
  m_maxAbsSector = m_pages.GetMaxAbsSector();
  m_maxLocus = m_pages.GetMaxLocus();
}

void ChunkBackedDisk::Cut(unsigned long long first, unsigned long long end) {
  auto it = m_places.lower_bound(first);
  if (it != m_places.begin()) {
    auto before = std::prev(it);
    if (before->first + before->second.count > first) it = before;
  }
  while (it != m_places.end() && it->first < end) {
    const unsigned long long start = it->first;
    const Place place = it->second;
    it = m_places.erase(it);
    if (start < first) {
      Place left = place;
      left.count = first - start;
      m_places.emplace(start, left);
    }
    if (start + place.count > end) {
      Place right = place;
      right.count = start + place.count - end;
      right.offset = place.offset + (end - start) * m_sectorSize;
      it = m_places.emplace(end, right).first;
      ++it;
    }
  }
}

void ChunkBackedDisk::Keep(unsigned long long first, const Place& place) {
  Cut(first, first + place.count);
  auto it = m_places.lower_bound(first);
  if (it != m_places.begin()) {
    auto before = std::prev(it);
    Place& b = before->second;
    if (before->first + b.count == first && b.chunk == place.chunk && b.offset + b.count * m_sectorSize == place.offset) {
      b.count += place.count;
      return;
    }
  }
  m_places.emplace(first, place);
}

Common::Error ChunkBackedDisk::IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                    unsigned long long count) {
  Common::Error error = CheckSectorRange(op, start, count, m_sectors);
  if (error.Failed() || count == 0) return error;
  auto* bytes = static_cast<unsigned char*>(buffer);
  const unsigned long long ss = m_sectorSize;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (op == Fdisk::DiskOpRead) {
    const Common::Error held = m_pages.IoOp(op, start, buffer, count);
    if (held.Failed()) return held;
    const unsigned long long end = start + count;
    auto it = m_places.upper_bound(start);
    if (it != m_places.begin()) --it;
    for (; it != m_places.end() && it->first < end; ++it) {
      const unsigned long long first = std::max(start, it->first);
      const unsigned long long last = std::min(end, it->first + it->second.count);
      if (first >= last) continue;
      m_chunks.Read(it->second.chunk, it->second.offset + (first - it->first) * ss, (last - first) * ss,
                    bytes + (first - start) * ss);
    }
    return Common::Error();
  }
  // Runs of sectors that came from a chunk as they are, and runs of others.
  unsigned long long i = 0;
  while (i < count) {
    Place place;
    if (m_recorder.Find(bytes + i * ss, ss, place.chunk, place.offset)) {
      unsigned long long n = 1;
      unsigned long long chunk = 0, offset = 0;
      while (i + n < count && m_recorder.Find(bytes + (i + n) * ss, ss, chunk, offset) && chunk == place.chunk &&
             offset == place.offset + n * ss)
        ++n;
      place.count = n;
      Keep(start + i, place);
      i += n;
      continue;
    }
    unsigned long long n = 1;
    while (i + n < count && !m_recorder.Find(bytes + (i + n) * ss, ss, place.chunk, place.offset)) ++n;
    Cut(start + i, start + i + n);
    const Common::Error written = m_pages.IoOp(op, start + i, bytes + i * ss, n);
    if (written.Failed()) return written;
    i += n;
  }
  return Common::Error();
}

unsigned long long ChunkBackedDisk::HeldBytes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pages.HeldBytes() + m_places.size() * (sizeof(Place) + 4 * sizeof(void*)) + m_recorder.HeldBytes();
}

unsigned long long ChunkBackedDisk::ChunkSectors() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  unsigned long long n = 0;
  for (const auto& [first, place] : m_places) n += place.count;
  return n;
}

}  // namespace resizer
