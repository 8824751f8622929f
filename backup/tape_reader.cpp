#include "backup/tape_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "backup/tape_layout.h"
#include "backup/volume_format.h"
#include "backup/volume_ioctl.h"
#include "common/int_math.h"
#include "common/text_table.h"
#include "file/buffered_file.h"
#include "file/file_error.h"

namespace backupmedia {

namespace tape_reader_cpp { namespace {

constexpr unsigned int kFirstBlockBuffer = 65536;

Common::Error FileError(unsigned long long location, unsigned int code, const unsigned short* text) {
  return Common::Error(location, code, text);
}

} }  // namespace tape_reader_cpp

TapeArchiveReader::TapeArchiveReader(const RecorderInfo& recorder, ArchiveCallback* callback)
    : TapeDrive(recorder, false), m_callback(callback) {
  Scan();
}

TapeArchiveReader::~TapeArchiveReader() { Close(); }

void TapeArchiveReader::NotFoundForReadFailure() {
  const unsigned int code = PeekError().GetCode();
  if (code != File::kReadError && code != File::kEof && code != File::kSeekError) return;
  Common::Error notFound = tape_reader_cpp::FileError(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
  const Common::Error cause = PeekError().GetSuberror();
  if (cause.Failed()) notFound.AddSuberror(cause);
  SetError(notFound);
}

void TapeArchiveReader::Scan() {
  Open();
  if (IsErrorPending()) return;
  std::vector<unsigned char> buffer;
  try {
    buffer.resize(tape_reader_cpp::kFirstBlockBuffer);
  } catch (const std::bad_alloc&) {
    return SetError(tape_reader_cpp::FileError(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
  }
  bool mark = false;
  m_blockSize = DetectBlockSize(buffer.data(), tape_reader_cpp::kFirstBlockBuffer, mark);
  if (IsErrorPending()) return NotFoundForReadFailure();
  // A first record that is a file mark (size 0) is left to the header's
  // read, which finds it cut short.
  if (m_blockSize != 0 && !Common::IsPowerOfTwo(m_blockSize))
    return SetError(tape_reader_cpp::FileError(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_CORRUPTED));
  TapeBackupVolumeHeader header{};
  {
    buf_ifile<char> first(buffer.data(), m_blockSize);
    Common::Error error = ReadVolumeHeader(&first, header);
    if (error.Failed()) return SetError(error);
  }
  m_archiveId = header.archiveId;
  m_volumeCount = header.volumeNumber;
  m_current = static_cast<std::int32_t>(m_volumeCount - 1);
  m_headerSize = header.headerSize;
  m_headerOffset = header.dataOffset;
  // A file needs more blocks than a trailer in the block-0 header's form
  // fills; the footer of an append over an older, shorter form is of the
  // current form, so up to the blocks of that one are read where the file
  // holds them.
  const std::uint64_t trailerBlocks = TrailerBlocks(m_volumeCount, m_blockSize, m_headerSize);
  const std::uint64_t largestTrailerBlocks =
      std::max(trailerBlocks, TrailerBlocks(m_volumeCount, m_blockSize, kTapeHeaderSize));
  try {
    m_blockCache.resize(m_blockSize);
  } catch (const std::bad_alloc&) {
    return SetError(tape_reader_cpp::FileError(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
  }

  // Every file of the tape may end with a trailer; the last valid one wins.
  bool taken = false, damaged = false, roomForLinks = false;
  std::uint64_t q = 0;
  bool endOfData = false;
  while (!IsErrorPending() && !endOfData) {
    SetPosition(static_cast<unsigned int>(q));
    ForwardSkipFileMarks(1);
    if (PeekError().GetCode() == File::kEof) {
      ClearError();
      endOfData = true;
    }
    std::uint64_t b = GetPosition();
    if (IsErrorPending()) break;
    if (endOfData) ++b;  // as if a file mark followed
    const std::uint64_t start = q;
    q = b;
    if (b - start <= trailerBlocks) continue;  // too short for a trailer
    const std::uint64_t tailBlocks = std::min(largestTrailerBlocks, b - 1 - start);
    // The links fit in this file: the buffer is as large as what it holds.
    roomForLinks = true;
    std::vector<unsigned char> tail;
    try {
      tail.resize(static_cast<std::size_t>(tailBlocks * m_blockSize));
    } catch (const std::bad_alloc&) {
      return SetError(tape_reader_cpp::FileError(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
    }
    SetPosition(static_cast<unsigned int>(b - 1 - tailBlocks));
    unsigned int got = 0;
    while (got < tail.size() && !IsErrorPending()) {
      bool fileMark = false;
      const unsigned int n = TapeDrive::Read(tail.data() + got, static_cast<unsigned int>(tail.size() - got), fileMark);
      if (n == 0) break;
      got += n;
    }
    ClearError();
    if (got < tail.size()) continue;
    std::vector<BackupVolumeLink> links;
    {
      buf_ifile<char> bytes(tail.data(), static_cast<long long>(tail.size()));
      if (CheckLastVolume(&bytes, m_archiveId, header.volumeId, m_volumeCount, links).Failed()) continue;
    }
    if (links.size() != m_volumeCount) continue;
    // The footer's own size field, which CheckLastVolume found at most 32.
    const std::uint32_t footerSize = Common::LoadBE16(tail.data() + tail.size() - 6);
    const TapeLinks verdict = CheckTapeLinks(links, b - 1, m_blockSize, m_headerOffset, footerSize);
    if (verdict == TapeLinks::kBadSize) damaged = true;
    if (verdict != TapeLinks::kSound) continue;
    m_volumeStart.assign(m_volumeCount + 1, 0);
    m_randomValues.assign(m_volumeCount, 0);
    for (std::uint32_t i = 0; i < m_volumeCount; ++i) {
      m_volumeStart[i + 1] = m_volumeStart[i] + static_cast<long long>(links[i].dataSize);
      m_randomValues[i] = links[i].volumeId;
    }
    // The volume in the drive is named by its header, which the trailer's
    // copy was checked to repeat; its own link may say otherwise only when
    // damaged. A writer continuing the archive names the volume by this
    // value in its trailer, and a trailer that names another one than the
    // header is never taken: the append would be lost unseen.
    m_randomValues[m_volumeCount - 1] = header.volumeId;
    if (!taken) m_boundaries.push_back(m_volumeStart[m_volumeCount - 1]);
    m_boundaries.push_back(m_volumeStart[m_volumeCount]);
    std::memcpy(m_blockCache.data(), tail.data(), m_blockSize);
    m_cachedBlock = static_cast<std::int64_t>(b - 1 - tailBlocks);
    m_tapeBlock = -1;
    m_endBlock = endOfData ? b - 1 : b;
    taken = true;
  }
  if (taken) {
    ClearError();
  } else if (!IsErrorPending()) {
    // A volume count whose links fit no file of the tape, or links that
    // cannot be sizes, are damage; a tape without any trailer of this
    // volume is not the last one.
    if (damaged || !roomForLinks) {
      SetError(tape_reader_cpp::FileError(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_CORRUPTED));
    } else {
      SetError(tape_reader_cpp::FileError(COMMON_LOCATION, File::kNotLastVolume, TEXT_FILE_NOT_LAST_VOLUME));
    }
  }
}

long long TapeArchiveReader::Size() { return m_volumeStart.empty() ? 0 : m_volumeStart[m_volumeCount]; }
long long TapeArchiveReader::Seek(long long position) { return m_position = position; }
long long TapeArchiveReader::SeekRel(long long delta) { return m_position = WrappingAdd(m_position, delta); }
long long TapeArchiveReader::SeekEnd(long long delta) { return m_position = WrappingAdd(Size(), delta); }

std::uint32_t TapeArchiveReader::FindVolume(long long offset) const {
  std::uint32_t volume = 0;
  for (std::uint32_t i = 1; i <= m_volumeCount && i < m_volumeStart.size(); ++i) volume += m_volumeStart[i] <= offset;
  return volume;
}

std::uint32_t TapeArchiveReader::GetPadding() const {
  if (m_volumeStart.empty()) return 0;
  const long long last = m_volumeStart[m_volumeCount] - m_volumeStart[m_volumeCount - 1];
  return static_cast<std::uint32_t>(static_cast<long long>(m_endBlock * m_blockSize) - m_headerOffset - last);
}

void TapeArchiveReader::OpenVolume(std::uint32_t volume) {
  Open();
  if (IsErrorPending() || static_cast<std::int32_t>(volume) == m_current) return;
  m_current = -1;
  m_tapeBlock = m_cachedBlock = -1;
  m_headerSize = m_headerOffset = 0;
  bool mark = false;
  const unsigned int size = DetectBlockSize(m_blockCache.data(), m_blockSize, mark);
  if (IsErrorPending()) return NotFoundForReadFailure();
  TapeBackupVolumeHeader header{};
  bool right = size == m_blockSize;
  if (right) {
    buf_ifile<char> first(m_blockCache.data(), m_blockSize);
    right = ReadVolumeHeader(&first, header).IsSuccess() && header.archiveId == m_archiveId &&
            header.volumeNumber == volume + 1 && header.volumeId == m_randomValues[volume];
  }
  if (!right) return SetError(tape_reader_cpp::FileError(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND));
  m_current = static_cast<std::int32_t>(volume);
  m_cachedBlock = 0;
  m_headerSize = header.headerSize;
  m_headerOffset = header.dataOffset;
  m_tapeBlock = mark ? -1 : 1;
}

void TapeArchiveReader::GenerateReadCallback(std::uint32_t volume) {
  if (!m_callback) return;
  Close();
  ArchiveCallback& request = *m_callback;
  request.Reset();
  request.kind = ArchiveCallback::kVolumeNeeded;
  request.volumeRequest = true;
  request.error = tape_reader_cpp::FileError(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
  request.volumeNumber = volume + 1;
  request.archiveId = m_archiveId;
  if (volume < m_volumeCount) request.volumeId = m_randomValues[volume];
  request.Process();
  if (request.answer == ArchiveCallback::kGoOn) {
    ClearError();
  } else if (request.answer == ArchiveCallback::kCancel && !request.error.Failed()) {
    SetError(tape_reader_cpp::FileError(COMMON_LOCATION, File::kCanceled, TEXT_FILE_CANCELED));
  } else {
    SetError(request.error);
  }
}

bool TapeArchiveReader::GetVolume(std::uint32_t volume) {
  while (static_cast<std::int32_t>(volume) != m_current) {
    if (!m_callback) {
      OpenVolume(volume);
      return !IsErrorPending();
    }
    GenerateReadCallback(volume);
    if (IsErrorPending()) return false;
    OpenVolume(volume);
  }
  return true;
}

unsigned long TapeArchiveReader::DoRead(unsigned char* buffer, long long offset, unsigned long size) {
  const std::uint64_t B = m_blockSize;
  const std::uint64_t t = static_cast<std::uint64_t>(offset - m_volumeStart[m_current]) + m_headerOffset;
  std::uint64_t firstBlock = t / B, lastBlock = (t + size - 1) / B;
  unsigned long done = 0;
  // A tail in the cached block comes from the cache at once.
  unsigned long tail = 0;
  if (static_cast<std::int64_t>(lastBlock) == m_cachedBlock && lastBlock != firstBlock) {
    tail = static_cast<unsigned long>((t + size) - lastBlock * B);
    std::memcpy(buffer + (size - tail), m_blockCache.data(), tail);
    --lastBlock;
  }
  const unsigned long head = size - tail;
  for (std::uint64_t block = firstBlock; block <= lastBlock && done < head;) {
    const std::uint64_t at = t + done;
    const std::size_t within = static_cast<std::size_t>(at - block * B);
    const unsigned long want = static_cast<unsigned long>(std::min<std::uint64_t>(head - done, B - within));
    if (static_cast<std::int64_t>(block) == m_cachedBlock) {
      std::memcpy(buffer + done, m_blockCache.data() + within, want);
      done += want;
      ++block;
      continue;
    }
    if (m_tapeBlock != static_cast<std::int64_t>(block)) {
      SetPosition(static_cast<unsigned int>(block));
      if (IsErrorPending()) break;
      m_tapeBlock = static_cast<std::int64_t>(block);
    }
    unsigned char* destination = buffer + done;
    const std::size_t align = (16 - reinterpret_cast<std::uintptr_t>(destination) % 16) % 16;
    const std::uint64_t whole = within == 0 && head - done >= align + B ? (head - done - align) / B : 0;
    bool mark = false;
    if (whole > 0) {
      const unsigned int bytes = static_cast<unsigned int>(whole * B);
      const unsigned int got = TapeDrive::Read(destination + align, bytes, mark);
      if (align) std::memmove(destination, destination + align, got);
      done += got;
      block += got / B;
      m_tapeBlock = IsErrorPending() || mark ? -1 : static_cast<std::int64_t>(block);
      if (IsErrorPending() || mark) break;
      if (got < bytes) {
        SetError(tape_reader_cpp::FileError(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_CORRUPTED));
        break;
      }
      continue;
    }
    const unsigned int got = TapeDrive::Read(m_blockCache.data(), static_cast<unsigned int>(B), mark);
    if (IsErrorPending() || mark) {
      m_tapeBlock = m_cachedBlock = -1;
      break;
    }
    if (got < B) {
      SetError(tape_reader_cpp::FileError(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_CORRUPTED));
      break;
    }
    m_cachedBlock = static_cast<std::int64_t>(block);
    m_tapeBlock = static_cast<std::int64_t>(block + 1);
  }
  if (IsErrorPending()) {
    m_tapeBlock = m_cachedBlock = -1;
    return done;
  }
  return done == head ? size : done;
}

void TapeArchiveReader::Read(void* buffer, unsigned long size, unsigned long& done) {
  done = 0;
  if (IsErrorPending() || size == 0 || m_position < 0 || m_position >= Size()) return;
  size = static_cast<unsigned long>(std::min<long long>(static_cast<long long>(size), Size() - m_position));
  auto* out = static_cast<unsigned char*>(buffer);
  const std::uint32_t first = FindVolume(m_position), last = FindVolume(m_position + static_cast<long long>(size) - 1);
  // The part on the tape in the drive goes first, so that no tape is asked
  // for twice.
  unsigned long early = 0;
  const std::uint32_t current = m_current < 0 ? first : static_cast<std::uint32_t>(m_current);
  if (m_current >= 0 && first < current && current <= last) {
    const long long from = m_volumeStart[current];
    const unsigned long length = static_cast<unsigned long>(
        std::min<long long>(m_volumeStart[current + 1], m_position + static_cast<long long>(size)) - from);
    early = DoRead(out + (from - m_position), from, length);
    if (IsErrorPending() || early < length) return;  // a short part is not counted
  }
  for (std::uint32_t volume = first; volume <= last; ++volume) {
    const long long end = std::min<long long>(m_volumeStart[volume + 1], m_position + static_cast<long long>(size - done));
    const unsigned long length = static_cast<unsigned long>(end - m_position);
    if (early != 0 && volume == current) {
      done += length;
      m_position += static_cast<long long>(length);
      continue;
    }
    if (!GetVolume(volume)) return;
    const unsigned long got = DoRead(out + done, m_position, length);
    done += got;
    m_position += static_cast<long long>(got);
    if (IsErrorPending() || got < length) return;
  }
}

void TapeArchiveReader::AdjustPosition() {
  if (IsErrorPending()) return;
  if (m_position < 0) {
    m_position = 0;
    return;
  }
  if (m_position >= Size()) return SetError(tape_reader_cpp::FileError(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
  const std::uint32_t volume = FindVolume(m_position);
  if (!GetVolume(volume)) return;
  const long long before = m_position - m_volumeStart[volume] + m_headerOffset - 1;
  const std::int64_t block = before < 0 ? 0 : before / m_blockSize;
  if (block != m_tapeBlock) {
    SetPosition(static_cast<unsigned int>(block));
    m_tapeBlock = IsErrorPending() ? -1 : block;
  }
}

void TapeArchiveReader::IOCTL(ioctl_argument& request) {
  if (request.code == kIoctlArchiveTime) {
    if (IsErrorPending()) return;
    auto& answer = static_cast<volume_ioctl&>(request);
    answer.first = 0;
    answer.second = m_archiveId;
  } else if (request.code == kIoctlSkipToNextFileMark) {
    AdjustPosition();
    if (IsErrorPending()) return;
    const std::uint32_t volume = FindVolume(m_position);
    ForwardSkipFileMarks(1);
    const bool noMark = PeekError().GetCode() == File::kEof;
    if (noMark) ClearError();
    const unsigned int b = GetPosition();
    m_tapeBlock = b;
    if (IsErrorPending()) return;
    if (noMark) {
      m_position = m_volumeStart[volume + 1];
    } else {
      m_position = std::min<long long>(static_cast<long long>(b) * m_blockSize + m_volumeStart[volume] - m_headerOffset,
                                       m_volumeStart[volume + 1]);
    }
  } else if (request.code == kIoctlSkipPadding) {
    AdjustPosition();
    if (IsErrorPending()) return;
    if (!m_boundaries.empty() && m_position == m_boundaries.front()) return;
    ForwardSkipFileMarks(1);
    if (IsErrorPending()) return;
    const unsigned int b = GetPosition();
    m_tapeBlock = b;
    // Logical offsets count from the volume's own data start, which an
    // older header form puts before byte 32.
    m_position = static_cast<long long>(b) * m_blockSize + m_volumeStart[m_current] - m_headerOffset;
  } else if (request.code == kIoctlSkipToNextBoundary) {
    const bool first = (static_cast<volume_ioctl&>(request).first & 0xFF) != 0;
    if (m_boundaries.empty()) return SetError(tape_reader_cpp::FileError(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
    if (first) {
      m_position = m_boundaries.front();
      return;
    }
    for (long long boundary : m_boundaries) {
      if (boundary > m_position) {
        m_position = boundary;
        return;
      }
    }
    SetError(tape_reader_cpp::FileError(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
  } else {
    TapeDrive::IOCTL(request);
  }
}

ri_file* OpenTapeArchive(const RecorderInfo& recorder, ArchiveCallback* callback, Common::Error& error) {
  error = Common::Error();
  auto* reader = new (std::nothrow) TapeArchiveReader(recorder, callback);
  if (reader == nullptr) {
    delete callback;
    error = tape_reader_cpp::FileError(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
    return nullptr;
  }
  if (reader->IsErrorPending()) {
    error = reader->GetError();
    delete reader;
    return nullptr;
  }
  return reader;
}

}  // namespace backupmedia
