#include "file/backup/backed_up_file_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/endian.h"
#include "common/text_table.h"
#include "file/backup/chunk_records.h"
#include "file/file_error.h"

namespace backed_up_file_reader_cpp { namespace {

constexpr std::int64_t kMaxLogical = std::numeric_limits<std::int64_t>::max();
// The most a sequential source is read at once when its bytes are dropped,
// so that a cancel is seen between pieces.
constexpr std::int64_t kDropPiece = 65536;

Common::Error Code(unsigned long long location, unsigned int code) {
  return Common::Error(location, code, File::ErrorText(code));
}

// Reads up to `size` bytes, going on after short reads; answers how many
// came. The file's error stays in the file.
unsigned long ReadUpTo(i_file& file, unsigned char* buffer, unsigned long size) {
  unsigned long total = 0;
  while (total < size) {
    unsigned long got = 0;
    file.Read(buffer + total, size - total, got);
    total += got;
    if (got == 0 || file.IsErrorPending()) break;
  }
  return total;
}

} }  // namespace backed_up_file_reader_cpp

// ---------------------------------------------------------------------------
// The view of a Win32 stream chunk's unnamed data.

NTBackupStreamData::NTBackupStreamData(std::unique_ptr<ri_file> source, backup_callback* callback)
    : m_source(std::move(source)), m_callback(callback) {
  if (!m_source) return;
  const long long at = m_source->SeekRel(0);
  // A source that cannot tell its position is read from where it stands.
  if (m_source->IsErrorPending())
    static_cast<void>(m_source->GetError());
  else
    m_start = at;
  m_sourcePosition = m_start;
}

NTBackupStreamData::~NTBackupStreamData() = default;

void NTBackupStreamData::Damaged() {
  m_damaged = true;
  m_holeLeft = 0;
  m_dataLeft = 0;
  SetError(backed_up_file_reader_cpp::Code(COMMON_LOCATION, File::kCorrupted));
}

bool NTBackupStreamData::TakeSourceError() {
  if (!m_source->IsErrorPending()) return false;
  SetError(m_source->GetError());
  return true;
}

bool NTBackupStreamData::SourcePositionable() {
  if (m_positionable >= 0) return m_positionable == 1;
  // Sequential chunk files answer 0 to every positioning call, so the
  // question only has an answer once something was read.
  if (m_sourcePosition == 0) return false;
  const long long at = m_source->SeekRel(0);
  if (m_source->IsErrorPending()) {
    // A source that refuses to tell its position is read forward only; the
    // refusal is its answer, not a failure of this read.
    static_cast<void>(m_source->GetError());
    m_positionable = 0;
  } else {
    m_positionable = at == m_sourcePosition ? 1 : 0;
  }
  return m_positionable == 1;
}

bool NTBackupStreamData::SeekSource(std::int64_t position) {
  if (position == m_sourcePosition) return true;
  if (!SourcePositionable()) {
    SetError(backed_up_file_reader_cpp::Code(COMMON_LOCATION, File::kSeekError));
    return false;
  }
  const long long at = m_source->Seek(position);
  if (TakeSourceError()) return false;
  if (at != position) {
    SetError(backed_up_file_reader_cpp::Code(COMMON_LOCATION, File::kSeekError));
    return false;
  }
  m_sourcePosition = position;
  m_ended = false;
  return true;
}

std::int64_t NTBackupStreamData::ReadSource(unsigned char* buffer, std::int64_t count) {
  if (buffer != nullptr) {
    unsigned long got = 0;
    m_source->Read(buffer, static_cast<unsigned long>(count), got);
    m_sourcePosition += static_cast<std::int64_t>(got);
    TakeSourceError();
    return static_cast<std::int64_t>(got);
  }
  if (SourcePositionable()) {
    if (m_sourceSize < 0) {
      const long long size = m_source->Size();
      if (TakeSourceError()) return 0;
      m_sourceSize = size;
    }
    // Moving past the source's end would read as a clean end later; the
    // bytes that are not there are found missing here instead.
    const std::int64_t available = m_sourceSize - m_sourcePosition;
    if (available <= 0) return 0;
    const std::int64_t step = std::min(count, available);
    const long long at = m_source->SeekRel(step);
    if (TakeSourceError()) return 0;
    if (at != m_sourcePosition + step) {
      SetError(backed_up_file_reader_cpp::Code(COMMON_LOCATION, File::kSeekError));
      return 0;
    }
    m_sourcePosition += step;
    return step;
  }
  unsigned char scratch[4096];
  std::int64_t total = 0;
  const std::int64_t want = std::min(count, backed_up_file_reader_cpp::kDropPiece);
  while (total < want) {
    const auto piece = static_cast<unsigned long>(std::min<std::int64_t>(want - total, sizeof scratch));
    unsigned long got = 0;
    m_source->Read(scratch, piece, got);
    m_sourcePosition += static_cast<std::int64_t>(got);
    total += static_cast<std::int64_t>(got);
    if (TakeSourceError() || got == 0) break;
  }
  return total;
}

bool NTBackupStreamData::SkipSource(std::int64_t count) {
  while (count > 0) {
    if (m_callback != nullptr && m_callback->GetCanceled()) {
      SetError(backed_up_file_reader_cpp::Code(COMMON_LOCATION, File::kCanceled));
      return false;
    }
    const std::int64_t got = ReadSource(nullptr, count);
    if (IsErrorPending()) return false;
    if (got == 0) {
      Damaged();  // the record reaches past the chunk's end
      return false;
    }
    count -= got;
  }
  return true;
}

bool NTBackupStreamData::StartNextRecord() {
  if (m_ended) return false;
  const std::int64_t notedSource = m_sourcePosition;
  const std::int64_t notedCurrent = m_current;
  unsigned char head[FileBackup::kWin32StreamHeaderSize];
  const unsigned long got = backed_up_file_reader_cpp::ReadUpTo(*m_source, head, sizeof head);
  m_sourcePosition += static_cast<std::int64_t>(got);
  if (TakeSourceError()) return false;
  if (got == 0) {
    m_ended = true;
    return false;
  }
  if (got < sizeof head) {
    Damaged();
    return false;
  }
  const FileBackup::Win32StreamHeader header = FileBackup::Win32StreamHeader::DecodeFrom(head);
  if (header.size > static_cast<std::uint64_t>(backed_up_file_reader_cpp::kMaxLogical)) {
    Damaged();
    return false;
  }
  const auto size = static_cast<std::int64_t>(header.size);
  if (header.nameSize != 0 ||
      (header.id != FileBackup::kWin32StreamData && header.id != FileBackup::kWin32StreamSparseBlock)) {
    if (size > backed_up_file_reader_cpp::kMaxLogical - static_cast<std::int64_t>(header.nameSize)) {
      Damaged();
      return false;
    }
    return SkipSource(size + static_cast<std::int64_t>(header.nameSize));
  }
  if (header.id == FileBackup::kWin32StreamData) {
    if (size > backed_up_file_reader_cpp::kMaxLogical - m_current) {
      Damaged();
      return false;
    }
    m_dataLeft = size;
  } else {
    if (size < static_cast<std::int64_t>(FileBackup::kWin32SparseOffsetSize)) {
      Damaged();
      return false;
    }
    unsigned char bytes[FileBackup::kWin32SparseOffsetSize];
    const unsigned long have = backed_up_file_reader_cpp::ReadUpTo(*m_source, bytes, sizeof bytes);
    m_sourcePosition += static_cast<std::int64_t>(have);
    if (TakeSourceError()) return false;
    if (have < sizeof bytes) {
      SetError(backed_up_file_reader_cpp::Code(COMMON_LOCATION, File::kEof));
      return false;
    }
    const std::uint64_t offset = Common::LoadLE64(bytes);
    const std::int64_t data = size - static_cast<std::int64_t>(FileBackup::kWin32SparseOffsetSize);
    // Blocks come in file order; one that goes back, or ends past what a
    // position can hold, is damage.
    if (offset > static_cast<std::uint64_t>(backed_up_file_reader_cpp::kMaxLogical) || static_cast<std::int64_t>(offset) < m_current ||
        data > backed_up_file_reader_cpp::kMaxLogical - static_cast<std::int64_t>(offset)) {
      Damaged();
      return false;
    }
    m_holeLeft = static_cast<std::int64_t>(offset) - m_current;
    m_dataLeft = data;
  }
  if ((m_holeLeft > 0 || m_dataLeft > 0) && (m_index.empty() || m_index.back().first < notedCurrent))
    m_index.emplace_back(notedCurrent, notedSource);
  return true;
}

std::int64_t NTBackupStreamData::Deliver(unsigned char* buffer, std::int64_t count) {
  if (TakeSourceError()) return 0;
  std::int64_t produced = 0;
  while (count > 0) {
    if (IsErrorPending() || m_damaged) break;
    if (m_callback != nullptr && m_callback->GetCanceled()) {
      SetError(backed_up_file_reader_cpp::Code(COMMON_LOCATION, File::kCanceled));
      break;
    }
    std::int64_t step = 0;
    if (m_holeLeft > 0) {
      step = std::min(count, m_holeLeft);
      if (buffer != nullptr) std::memset(buffer + produced, 0, static_cast<std::size_t>(step));
      m_holeLeft -= step;
    } else if (m_dataLeft > 0) {
      step = ReadSource(buffer != nullptr ? buffer + produced : nullptr, std::min(count, m_dataLeft));
      if (step == 0) {
        // A record that promises more bytes than the chunk holds is damage,
        // not a shorter file.
        if (!IsErrorPending()) Damaged();
        break;
      }
      m_dataLeft -= step;
    } else {
      if (!StartNextRecord()) break;
      continue;
    }
    produced += step;
    count -= step;
    m_current += step;
    if (m_requested < m_current) m_requested = m_current;
  }
  return produced;
}

void NTBackupStreamData::Reposition() {
  if (m_requested < 0) return;  // no bytes there; the caller reports the seek
  if (!m_index.empty()) {
    auto after = std::upper_bound(m_index.begin(), m_index.end(), m_requested,
                                  [](std::int64_t value, const IndexEntry& entry) { return value < entry.first; });
    if (after != m_index.begin()) {
      const IndexEntry& entry = *(after - 1);
      if (m_current > m_requested || m_current < entry.first) {
        if (!SeekSource(entry.second)) return;
        m_holeLeft = 0;
        m_dataLeft = 0;
        m_current = entry.first;
      }
    }
  }
  if (m_current < m_requested) {
    const std::int64_t wanted = m_requested;
    Deliver(nullptr, m_requested - m_current);
    m_requested = wanted;
  }
}

void NTBackupStreamData::Read(void* buffer, unsigned long size, unsigned long& done) {
  done = 0;
  if (m_damaged) {
    SetErrorIfNone(backed_up_file_reader_cpp::Code(COMMON_LOCATION, File::kCorrupted));
    return;
  }
  if (IsErrorPending() || !m_source) return;
  if (m_requested != m_current) {
    Reposition();
    if (IsErrorPending()) return;
    if (m_requested != m_current) {
      SetError(backed_up_file_reader_cpp::Code(COMMON_LOCATION, File::kSeekError));
      return;
    }
  }
  const std::int64_t want = std::min<std::uint64_t>(size, static_cast<std::uint64_t>(backed_up_file_reader_cpp::kMaxLogical));
  done = static_cast<unsigned long>(Deliver(static_cast<unsigned char*>(buffer), want));
  m_requested = m_current;
}

long long NTBackupStreamData::Seek(long long position) {
  m_requested = position;
  return position;
}

long long NTBackupStreamData::SeekRel(long long delta) { return Seek(WrappingAdd(m_requested, delta)); }

long long NTBackupStreamData::SeekEnd(long long delta) { return Seek(WrappingAdd(Size(), delta)); }

long long NTBackupStreamData::Size() {
  if (IsErrorPending() || m_damaged || !m_source) return 0;
  if (m_size >= 0) return m_size;
  const std::int64_t remembered = m_requested;
  if (!m_index.empty() && m_index.back().first > m_current) {
    m_requested = m_index.back().first;
    Reposition();
    if (IsErrorPending()) {
      m_requested = remembered;
      return 0;
    }
  } else {
    m_requested = m_current;
  }
  // Deliver stops at every error and at the end; a pass that brings
  // nothing is one of the two.
  while (Deliver(nullptr, backed_up_file_reader_cpp::kMaxLogical) > 0) {
  }
  const std::int64_t size = m_current;
  bool complete = !IsErrorPending() || m_damaged;
  // The scan's own errors are not the caller's: damage stays in the object
  // for the reads that reach it, a cancel or a read error only leaves the
  // size uncached.
  ClearError();
  if (complete) m_size = size;
  m_requested = remembered;
  return size;
}

long long NTBackupStreamData::Rewind() {
  if (IsErrorPending() || !m_source) return m_requested;
  // The source first: a source that cannot go back leaves the view where it
  // stands, so no later read takes its bytes for the first ones.
  if (!SeekSource(m_start)) return m_requested;
  m_current = 0;
  m_requested = 0;
  m_holeLeft = 0;
  m_dataLeft = 0;
  m_ended = false;
  return 0;
}

// ---------------------------------------------------------------------------

std::unique_ptr<ri_file> CreateBackupedFileReader(file_backup_reader* reader, long long /*reserved*/) {
  if (reader == nullptr) return nullptr;
  for (;;) {
    char kind = 0;
    std::unique_ptr<ri_file> chunk(reader->NextChunk(kind));
    if (!chunk) return nullptr;
    if (kind == FileBackup::kChunkData) return chunk;
    if (kind == FileBackup::kChunkWin32Stream) return std::make_unique<NTBackupStreamData>(std::move(chunk), nullptr);
  }
}

std::unique_ptr<NTBackupStreamData> CreateBackupedFileReaderFromChunkWinntBackup(std::unique_ptr<ri_file> chunk) {
  if (!chunk) return nullptr;
  return std::make_unique<NTBackupStreamData>(std::move(chunk), nullptr);
}

// ---------------------------------------------------------------------------

namespace backed_up_file_reader_cpp { namespace {

void TakePosixRecord(i_file& chunk, restore_file_attributes& out) {
  unsigned char head[FileBackup::kPosixHeadSize];
  if (ReadUpTo(chunk, head, sizeof head) < sizeof head) return;
  const FileBackup::PosixHead posix = FileBackup::PosixHead::DecodeFrom(head);
  // The length comes from outside: no writer makes a longer record, and a
  // longer one sizes nothing.
  if (posix.length > FileBackup::kPosixMaxRecordSize) return;
  std::vector<unsigned char> tail;
  if (posix.length > FileBackup::kPosixHeadSize) {
    tail.resize(posix.length - FileBackup::kPosixHeadSize);
    const auto want = static_cast<unsigned long>(tail.size());
    if (ReadUpTo(chunk, tail.data(), want) < want) tail.clear();
  }
  out.owner = posix.owner;
  out.group = posix.group;
  out.permissions = posix.mode;
  if ((posix.type == FILE_TYPE_CHAR_DEVICE || posix.type == FILE_TYPE_BLOCK_DEVICE) && tail.size() >= 8) {
    out.deviceMajor = Common::LoadLE32(tail.data());
    out.deviceMinor = Common::LoadLE32(tail.data() + 4);
  } else if (posix.type == FILE_TYPE_SYMLINK && tail.size() >= 4) {
    const std::size_t units = std::min<std::size_t>(Common::LoadLE16(tail.data()), (tail.size() - 2) / 2);
    out.linkTarget.resize(units);
    for (std::size_t i = 0; i < units; ++i) out.linkTarget[i] = Common::LoadLE16(tail.data() + 2 + 2 * i);
  }
}

} }  // namespace backed_up_file_reader_cpp

std::unique_ptr<restore_file_attributes> FillRestoreFileAttributes(file_backup_reader* reader,
                                                                   restore_file_attributes::WhatRetrieve what) {
  auto out = std::make_unique<restore_file_attributes>();
  unsigned int wanted = what & restore_file_attributes::kRetrieveAll;
  while (wanted != 0 && reader != nullptr) {
    char kind = 0;
    std::unique_ptr<ri_file> chunk(reader->NextChunk(kind));
    if (!chunk) break;
    if (kind == FileBackup::kChunkTimes && (wanted & restore_file_attributes::kRetrieveCreationTime) != 0) {
      unsigned char bytes[FileBackup::kTimesSize];
      if (backed_up_file_reader_cpp::ReadUpTo(*chunk, bytes, sizeof bytes) == sizeof bytes)
        out->creationTime = FileBackup::Times::DecodeFrom(bytes).creation;
      wanted &= ~static_cast<unsigned int>(restore_file_attributes::kRetrieveCreationTime);
    } else if (kind == FileBackup::kChunkPosixAttributes &&
               (wanted & restore_file_attributes::kRetrievePosixAttributes) != 0) {
      backed_up_file_reader_cpp::TakePosixRecord(*chunk, *out);
      wanted &= ~static_cast<unsigned int>(restore_file_attributes::kRetrievePosixAttributes);
    } else if (kind == FileBackup::kChunkDosAttributes &&
               (wanted & restore_file_attributes::kRetrieveDosAttributes) != 0) {
      unsigned char bytes[FileBackup::kDosAttributesSize];
      if (backed_up_file_reader_cpp::ReadUpTo(*chunk, bytes, sizeof bytes) == sizeof bytes) out->dosAttributes = Common::LoadLE32(bytes);
      wanted &= ~static_cast<unsigned int>(restore_file_attributes::kRetrieveDosAttributes);
    }
  }
  return out;
}
