#include "archive/read_cache.h"

#include <climits>
#include <cstdint>
#include <memory>
#include <new>

#include "archive/reader.h"
#include "backup/volume_ioctl.h"
#include "common/sync.h"
#include "file/file_error.h"

namespace Archive {

namespace read_cache_cpp { namespace {

bool Holds(long long first, long long end, long long position) noexcept {
  return first < end && position >= first && position < end;
}

} }  // namespace read_cache_cpp

CachedFile::CachedFile(ri_file* source, Mutex* lock) : m_source(source), m_lock(lock) {}

CachedFile::~CachedFile() = default;

const unsigned char* CachedFile::Read(long long position, unsigned long& available) {
  available = 0;
  if (IsErrorPending() || position < 0) return nullptr;
  for (unsigned int i = 0; i < BlockCount(); ++i) {
    Block& block = At(i);
    if (!read_cache_cpp::Holds(block.first, block.end, position)) continue;
    m_current = i;
    available = static_cast<unsigned long>(block.end - position);
    return block.data + (position - block.first);
  }
  if (!m_lock) return Refill(position, available);
  Common::ScopedLock<Mutex> guard(*m_lock);
  return Refill(position, available);
}

const unsigned char* CachedFile::Refill(long long position, unsigned long& available) {
  // A failing seek shows in the error the request or the read leaves behind.
  m_source->Seek(position);
  if (!read_cache_cpp::Holds(m_volumeStart, m_volumeEnd, position) && !LearnVolume(position)) return nullptr;

  const unsigned int victim = ChooseVictim();
  if (victim == UINT_MAX) return nullptr;
  m_current = victim;
  Block& block = At(victim);

  // A refill stops at the end of the volume file so that one read of the
  // source touches one volume file.
  long long length = static_cast<long long>(kBlockBytes);
  const long long left = m_volumeEnd - position;
  if (left > 0 && left <= length) length = left;
  if (length > LLONG_MAX - position) length = LLONG_MAX - position;

  unsigned long got = 0;
  if (length > 0) m_source->Read(block.data, static_cast<unsigned long>(length), got);
  if (got > static_cast<unsigned long>(length)) got = static_cast<unsigned long>(length);
  TakeSourceError();
  // A refill may run on into the next volumes while they are open; when
  // one of them fails (a volume cut short), the bytes before it are sound,
  // and the failure is that later volume's, for the read that reaches it:
  // a point wholly in the volumes before must still read. The refill at
  // the first byte missing meets it again.
  if (got > 0 && IsErrorPending()) {
    unsigned int first = 0, failed = 0;
    long long offset = 0;
    if (VolumeOfPosition(*m_source, position, first, offset) &&
        VolumeOfPosition(*m_source, position + static_cast<long long>(got), failed, offset) && failed > first)
      ClearError();
  }
  if (got == 0) {
    block.first = 0;
    block.end = 0;
    return nullptr;
  }
  // A short read still hands out its bytes; an error that came with them
  // stays in the cache, failing every read, until a reader takes it.
  block.first = position;
  block.end = position + static_cast<long long>(got);
  available = got;
  return block.data;
}

bool VolumeOfPosition(ri_file& source, long long position, unsigned int& volume, long long& offset) {
  if (position < 0) return false;
  backupmedia::volume_ioctl request;
  request.code = backupmedia::kIoctlVolumeInfo;
  request.third = position;
  // The report must not leave a failure in the source for the next read.
  const Common::Error before = source.PeekError();
  source.IOCTL(request);
  const bool known = !source.IsErrorPending();
  source.ClearError();
  if (before.Failed()) source.SetError(before);
  if (!known || request.first > static_cast<std::uint64_t>(position)) return false;
  volume = request.fourth + 1;
  offset = position - static_cast<long long>(request.first);
  return true;
}

bool CachedFile::VolumeOf(long long position, unsigned int& volume, long long& offset) {
  if (position < 0 || !m_source) return false;
  std::unique_ptr<Common::ScopedLock<Mutex>> guard;
  if (m_lock) guard = std::make_unique<Common::ScopedLock<Mutex>>(*m_lock);
  return VolumeOfPosition(*m_source, position, volume, offset);
}

bool CachedFile::LearnVolume(long long position) {
  backupmedia::volume_ioctl request;
  request.code = backupmedia::kIoctlVolumeBounds;
  m_source->IOCTL(request);
  TakeSourceError();
  m_volumeStart = 0;
  m_volumeEnd = 0;
  if (!IsErrorPending()) {
    // The answer comes from below the cache: a range that does not hold the
    // position is not believed, and the refill is bounded by the block.
    const std::uint64_t start = request.first;
    const std::uint64_t length = request.second;
    if (start <= static_cast<std::uint64_t>(position)) {
      const std::uint64_t room = static_cast<std::uint64_t>(LLONG_MAX) - start;
      const long long end = static_cast<long long>(start + (length < room ? length : room));
      if (end > position) {
        m_volumeStart = static_cast<long long>(start);
        m_volumeEnd = end;
      }
    }
    return true;
  }
  const unsigned int code = PeekError().GetCode();
  if (code == File::kUnsupported) {
    // Not a volume stack: refills are bounded by the block size alone, and
    // the source is not asked again.
    ClearError();
    m_volumeEnd = LLONG_MAX;
    return true;
  }
  if (code == File::kEof) {
    // No volume holds the position: it lies at or past the end of the
    // archive, which the read itself answers as the end of the file.
    ClearError();
    return true;
  }
  return false;
}

unsigned int CachedFile::ChooseVictim() {
  for (unsigned int field = 0; field < 3; ++field) {
    const unsigned int index = (m_lru >> (3 * field)) & 7u;
    if (index < 3 && m_blocks[index].pins == 0) return index;
  }
  for (std::size_t i = 0; i < m_extra.size(); ++i) {
    if (m_extra[i]->pins == 0) return 3 + static_cast<unsigned int>(i);
  }
  // Every block holds bytes that an open chunk stream still inflates from.
  std::unique_ptr<Block> block(new (std::nothrow) Block());
  if (!block) {
    SetError(Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
    return UINT_MAX;
  }
  m_extra.push_back(std::move(block));
  return 3 + static_cast<unsigned int>(m_extra.size() - 1);
}

void CachedFile::TakeSourceError() { SetError(m_source->GetError()); }

void CachedFile::Next(long long position) {
  if (m_current >= 3) return;
  const Block& block = m_blocks[m_current];
  if (!read_cache_cpp::Holds(block.first, block.end, position)) return;
  m_lru = UpdateLru(m_lru, FindLru(m_lru, m_current), 2);
}

int CachedFile::Pin(const unsigned char* p) noexcept {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
  for (unsigned int i = 0; i < BlockCount(); ++i) {
    Block& block = At(i);
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(block.data);
    if (p && at >= begin && at < begin + kBlockBytes) {
      ++block.pins;
      return static_cast<int>(i);
    }
  }
  return -1;
}

void CachedFile::Unpin(int token) noexcept {
  if (token < 0 || static_cast<unsigned int>(token) >= BlockCount()) return;
  Block& block = At(static_cast<unsigned int>(token));
  if (block.pins > 0) --block.pins;
}

std::unique_ptr<Reader> CachedFile::CreateStream(const ComplexOffset& offset) {
  return CreateReader(this, offset.first);
}

std::unique_ptr<Reader> CachedFile::OpenStream(const ComplexOffset& offset) {
  std::unique_ptr<Reader> reader;
  if (!m_pool.Take(reader)) return CreateStream(offset);
  reader->Seek(offset);
  return reader;
}

void CachedFile::ReturnStream(std::unique_ptr<Reader> reader) {
  if (reader) m_pool.Give(std::move(reader));
}

unsigned int CachedFile::FindLru(std::uint32_t lru, unsigned int block) noexcept {
  if (lru == 0 || (lru & 7u) == block) return 0;
  unsigned int steps = 0;
  while (lru != 0 && (lru & 7u) != block) {
    lru >>= 3;
    ++steps;
  }
  return steps;
}

std::uint32_t CachedFile::UpdateLru(std::uint32_t lru, unsigned int from, unsigned int to) noexcept {
  if (from == to || from > 9 || to > 9) return lru;
  const std::uint32_t field = (lru >> (3 * from)) & 7u;
  const std::uint32_t below = lru & ((1u << (3 * from)) - 1u);
  const std::uint32_t cut = below | ((lru >> (3 * (from + 1))) << (3 * from));
  const std::uint32_t under = cut & ((1u << (3 * to)) - 1u);
  return under | (field << (3 * to)) | ((cut >> (3 * to)) << (3 * (to + 1)));
}

}  // namespace Archive
