#include "backup/tape_writer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "backup/archive_params.h"
#include "backup/tape_reader.h"
#include "backup/volume_ioctl.h"
#include "common/int_math.h"
#include "common/random.h"
#include "common/text_table.h"
#include "file/buffered_file.h"
#include "file/file_error.h"

namespace backupmedia {

namespace tape_writer_cpp { namespace {

constexpr unsigned int kFirstBlockBuffer = 65536;

// Asked in this order when the drive refuses the size the writer wants.
constexpr std::uint32_t kFallbackBlockSizes[] = {16384, 8192, 4096, 2048, 1024, 512, 256, 128, 64, 32, 32768, 65536};

constexpr unsigned int kNoticeFirstBlock = 1;
constexpr unsigned int kRequestVolume = 2;
constexpr unsigned int kNoticeVolumeDone = 3;
constexpr unsigned int kNoticeOverwrite = 5;
constexpr unsigned int kNoticeResume = 6;

Common::Error FileError(unsigned long long location, unsigned int code, const unsigned short* text) {
  return Common::Error(location, code, text);
}

} }  // namespace tape_writer_cpp

TapeArchiveWriter::TapeArchiveWriter(const RecorderInfo& recorder, ArchiveCallback* callback, bool silentFirstVolume)
    : TapeDrive(recorder, true), m_callback(callback), m_silentFirstVolume(silentFirstVolume) {
  m_cache.reset(new (std::nothrow) unsigned char[kCacheSize]);
  if (!m_cache) SetError(tape_writer_cpp::FileError(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
  // A volume of archive id 0 is read as damaged.
  NewHeader(RandomNonZero<std::uint64_t>(), 1);
}

TapeArchiveWriter::~TapeArchiveWriter() { Close(); }

void TapeArchiveWriter::NewHeader(std::uint64_t archiveId, std::uint32_t volume) {
  TBVHWrapper header(archiveId, volume, 0);
  header.CalculateChecksum();
  m_header = header.Get();
}

bool TapeArchiveWriter::Ask(unsigned int type, bool prompt, std::uint64_t volume, std::uint32_t random,
                            std::uint64_t archiveId, const Common::Error& error) {
  if (!m_callback) return false;
  ArchiveCallback& request = *m_callback;
  request.Reset();
  request.kind = type;
  request.volumeRequest = prompt;
  request.volumeNumber = volume;
  request.volumeId = random;
  request.archiveId = archiveId;
  request.error = error;
  request.Process();
  return true;
}

void TapeArchiveWriter::Stop() {
  if (!IsErrorPending()) SetError(tape_writer_cpp::FileError(COMMON_LOCATION, File::kCanceled, TEXT_FILE_CANCELED));
  m_stopped = true;
}

void TapeArchiveWriter::GenerateTapeRewriteCallback(std::uint64_t archiveId, std::uint32_t random,
                                                    std::uint32_t volume) {
  Ask(tape_writer_cpp::kNoticeOverwrite, false, volume, random, archiveId, Common::Error());
}

void TapeArchiveWriter::CheckInsertedTape() {
  std::vector<unsigned char> block;
  try {
    block.resize(tape_writer_cpp::kFirstBlockBuffer);
  } catch (const std::bad_alloc&) {
    return SetError(tape_writer_cpp::FileError(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
  }
  for (;;) {
    Open();
    if (IsErrorPending()) return;
    bool mark = false;
    const unsigned int size = DetectBlockSize(block.data(), tape_writer_cpp::kFirstBlockBuffer, mark);
    Common::Error judged;
    std::uint64_t archiveId = 0;
    std::uint32_t random = 0, volume = 0;
    if (IsErrorPending()) {
      const unsigned int code = PeekError().GetCode();
      if (code == File::kEof) {
        // An empty read at block 0 with the end of data: nothing is on it.
        ClearError();
        m_keptBlock.clear();
        GenerateTapeRewriteCallback(0, 0, 0);
        return;
      }
      // A tape that cannot be read or positioned may hold anything; it is
      // never taken for blank.
      if (code != File::kReadError && code != File::kSeekError) return;
      judged = GetError();
    } else {
      if (!m_keptBlock.empty() && m_keptBlock.size() == size &&
          std::memcmp(m_keptBlock.data(), block.data(), size) == 0) {
        m_keptBlock.clear();
        GenerateTapeRewriteCallback(m_keptArchiveId, m_keptRandom, m_keptVolume);
        return;
      }
      m_keptBlock.clear();
      TapeBackupVolumeHeader found{};
      bool valid = false;
      if (Common::IsPowerOfTwo(size)) {
        buf_ifile<char> first(reinterpret_cast<const char*>(block.data()), size);
        valid = ReadVolumeHeader(&first, found).IsSuccess();
      }
      if (!valid) {
        judged = tape_writer_cpp::FileError(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_CORRUPTED);
      } else {
        if (!m_foreignHeaders && found.archiveId == m_header.archiveId && found.volumeNumber < m_header.volumeNumber &&
            found.volumeNumber >= 1 && found.volumeNumber <= m_links.size() &&
            m_links[found.volumeNumber - 1].volumeId == found.volumeId) {
          // An earlier, full volume of this very archive: never written over.
          return SetError(tape_writer_cpp::FileError(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
        }
        judged = tape_writer_cpp::FileError(COMMON_LOCATION, File::kAlreadyExist, TEXT_FILE_ALREADY_EXIST);
        archiveId = found.archiveId;
        random = found.volumeId;
        volume = found.volumeNumber;
      }
    }
    // Without anyone to ask, a tape holding data is left as it is: writing
    // over it would destroy what it holds.
    if (!m_callback) {
      SetError(judged);
      m_stopped = true;
      return;
    }
    Close();
    Ask(tape_writer_cpp::kRequestVolume, true, m_header.volumeNumber, m_header.volumeId, m_header.archiveId, judged);
    SetError(m_callback->error);
    const unsigned int answer = m_callback->answer;
    if (answer == ArchiveCallback::kCancel) return Stop();
    ClearError();
    if (answer == ArchiveCallback::kGoOn) continue;
    if (judged.GetCode() == File::kReadError || judged.GetCode() == File::kSeekError) {
      // There is no block to read twice: the user's word takes the tape.
      GenerateTapeRewriteCallback(0, 0, 0);
      return;
    }
    m_keptBlock.assign(block.begin(), block.begin() + size);
    if (m_keptBlock.empty()) m_keptBlock.push_back(0);  // a file mark first: still something to compare
    m_keptArchiveId = archiveId;
    m_keptRandom = random;
    m_keptVolume = volume;
  }
}

void TapeArchiveWriter::PrepareVolume(const Common::Error& previous) {
  SetError(previous);
  if (m_callback) {
    Close();
    Ask(tape_writer_cpp::kRequestVolume, !m_silentFirstVolume, m_header.volumeNumber, m_header.volumeId, m_header.archiveId,
        previous);
    SetError(m_callback->error);
    if (m_callback->answer == ArchiveCallback::kCancel) {
      m_silentFirstVolume = false;
      return Stop();
    }
  }
  m_silentFirstVolume = false;
  if (IsErrorPending()) {
    m_stopped = true;
    return;
  }
  CheckInsertedTape();
  if (IsErrorPending()) return;

  SetBlockSize(m_blockSize);
  if (IsErrorPending()) {
    const std::uint32_t refused = m_blockSize;
    for (std::uint32_t size : tape_writer_cpp::kFallbackBlockSizes) {
      if (size == refused) continue;
      ClearError();
      SetBlockSize(size);
      if (!IsErrorPending()) {
        m_blockSize = size;
        break;
      }
    }
    if (IsErrorPending()) return;
  }
  SetPartition(0);
  Rewind();
  if (IsErrorPending()) return;
  m_volumeReady = true;
}

void TapeArchiveWriter::FlushCache(const Common::Error& previous) {
  if (!m_cache) return;
  const bool start = m_volumeBytes == 0;
  if (m_cacheFill < (start ? m_blockSize - kTapeHeaderSize : m_blockSize)) return;
  std::uint64_t count = 0;
  if (start) {
    if (!m_volumeReady) {
      PrepareVolume(previous);
      if (!m_volumeReady) return;
      // A larger block than the one the cache was filled for waits for more.
      if (m_cacheFill < m_blockSize - kTapeHeaderSize) return;
    }
    m_volumeReady = false;
    std::vector<unsigned char> first;
    try {
      first.resize(m_blockSize);
    } catch (const std::bad_alloc&) {
      return SetError(tape_writer_cpp::FileError(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
    }
    EncodeVolumeHeader(m_header, first.data());
    std::memcpy(first.data() + kTapeHeaderSize, m_cache.get(), m_blockSize - kTapeHeaderSize);
    const unsigned int written = TapeDrive::Write(first.data(), m_blockSize);
    count = written > kTapeHeaderSize ? written - kTapeHeaderSize : 0;
    if (count != 0 && !IsErrorPending() &&
        Ask(tape_writer_cpp::kNoticeFirstBlock, true, 0xFFFFFFFFu, 0, 0, Common::Error())) {
      SetError(m_callback->error);
      if (m_callback->answer == ArchiveCallback::kCancel) Stop();
    }
    // A tape that took nothing is no volume: another one is asked for.
    if (count == 0 && PeekError().GetCode() == File::kDiskFull) return;
  } else {
    if (m_resumeBlock != 0) {
      SetPosition(m_resumeBlock);
      if (IsErrorPending()) {
        m_stopped = true;
        return;
      }
      m_resumeBlock = 0;
      Ask(tape_writer_cpp::kNoticeResume, false, m_header.volumeNumber, m_header.volumeId, m_header.archiveId, Common::Error());
    }
    const std::uint32_t whole = m_cacheFill / m_blockSize * m_blockSize;
    count = TapeDrive::Write(m_cache.get(), whole);
  }
  if (!IsErrorPending() && count == 0)
    SetError(tape_writer_cpp::FileError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
  if (IsErrorPending() && PeekError().GetCode() != File::kDiskFull) {
    if (!start) m_stopped = true;
    return;
  }
  m_volumeBytes += count;
  std::memmove(m_cache.get(), m_cache.get() + count, m_cacheFill - count);
  m_cacheFill -= static_cast<std::uint32_t>(count);
  if (PeekError().GetCode() == File::kDiskFull) {
    ClearError();
    PrepareForNextVolume();
  }
}

void TapeArchiveWriter::PrepareForNextVolume() {
  m_links.push_back({m_header.volumeId, m_volumeBytes});
  m_volumeBytes = 0;
  m_dataStart = kTapeHeaderSize;
  m_volumeReady = false;
  if (Ask(tape_writer_cpp::kNoticeVolumeDone, false, m_header.volumeNumber, m_header.volumeId, m_header.archiveId, Common::Error()) &&
      m_callback->answer == ArchiveCallback::kCancel)
    Stop();
  NewHeader(m_header.archiveId, m_header.volumeNumber + 1);
}

void TapeArchiveWriter::Write(const void* data, unsigned long size, unsigned long& written) {
  written = 0;
  if (IsErrorPending()) return;
  if (m_padding != 0) return SetError(tape_writer_cpp::FileError(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
  const auto* in = static_cast<const unsigned char*>(data);
  Common::Error previous;
  if (size != 0) m_trailerWritten = false;
  while (written < size) {
    const unsigned long n = std::min<unsigned long>(size - written, kCacheSize - m_cacheFill);
    std::memcpy(m_cache.get() + m_cacheFill, in + written, n);
    m_cacheFill += static_cast<std::uint32_t>(n);
    written += n;
    if (m_cacheFill == kCacheSize) {
      FlushCache(previous);
      if (m_stopped) return;
      previous = GetError();
    }
  }
}

bool TapeArchiveWriter::WriteExtra(const void* data, std::uint32_t size, const Common::Error& previous) {
  const auto* in = static_cast<const unsigned char*>(data);
  while (size != 0) {
    const std::uint32_t n = std::min(size, kCacheSize - m_cacheFill);
    if (in != nullptr) {
      std::memcpy(m_cache.get() + m_cacheFill, in, n);
      in += n;
    } else {
      std::memset(m_cache.get() + m_cacheFill, 0, n);
    }
    m_cacheFill += n;
    size -= n;
    if (m_cacheFill == kCacheSize) {
      FlushCache(previous);
      if (IsErrorPending() || m_volumeBytes == 0) return false;
    }
  }
  return !IsErrorPending();
}

void TapeArchiveWriter::Flush() {
  // A trailer already ends what was written: another one would bury the
  // padding the caller has yet to collect under a second trailer.
  if (IsErrorPending() || !m_cache || m_trailerWritten) return;
  for (;;) {
    const Common::Error previous = GetError();
    // The trailer's padding depends on the block size, which the tape
    // decides: a volume not begun is prepared first.
    if (m_volumeBytes == 0 && !m_volumeReady) {
      PrepareVolume(previous);
      if (m_stopped) return;
      if (!m_volumeReady) continue;
    }
    const std::uint64_t dataSize = m_volumeBytes + m_cacheFill;
    const std::uint32_t volume = m_header.volumeNumber;
    const std::uint32_t padding = TrailerPadding(dataSize, volume, m_blockSize, m_dataStart);
    unsigned char bytes[kTapeHeaderSize];
    bool done = WriteExtra(nullptr, padding, previous);
    for (std::size_t i = 0; done && i + 1 < volume && i < m_links.size(); ++i) {
      EncodeVolumeLink(m_links[i], bytes);
      done = WriteExtra(bytes, kTapeLinkSize, previous);
    }
    if (done) {
      EncodeVolumeLink({m_header.volumeId, dataSize}, bytes);
      done = WriteExtra(bytes, kTapeLinkSize, previous);
    }
    if (done) {
      EncodeVolumeHeader(m_header, bytes);
      std::reverse(bytes, bytes + kTapeHeaderSize);
      done = WriteExtra(bytes, kTapeHeaderSize, previous);
    }
    while (done && m_cacheFill != 0) {
      const std::uint32_t before = m_cacheFill;
      FlushCache(previous);
      if (IsErrorPending() || m_volumeBytes == 0) {
        done = false;
      } else if (m_cacheFill == before) {
        // No whole block left to write: the trailer did not end on a block.
        SetError(tape_writer_cpp::FileError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
        m_stopped = true;
        return;
      }
    }
    if (m_stopped) return;
    if (done) {
      WriteFileMarks(1);
      if (PeekError().GetCode() == File::kDiskFull) {
        // The trailer is on the tape, which ends there: it stays a valid
        // end, and the next write begins the next volume.
        ClearError();
        m_volumeBytes = dataSize;
        m_padding = 0;
        PrepareForNextVolume();
        m_trailerWritten = !m_stopped;
        return;
      }
      if (IsErrorPending()) return;
      m_volumeBytes += m_blockSize;  // the file mark counts as one block
      m_padding = m_volumeBytes - dataSize;
      m_trailerWritten = true;
      return;
    }
    if (m_header.volumeNumber == volume) {
      m_cacheFill = static_cast<std::uint32_t>(dataSize - m_volumeBytes);
    } else if (!m_links.empty()) {
      // The tape ended while the trailer went out: the finished volume
      // keeps exactly its data, and the rest moves to the next one.
      BackupVolumeLink& link = m_links.back();
      if (link.dataSize >= dataSize) {
        link.dataSize = dataSize;
        m_cacheFill = 0;
      } else {
        m_cacheFill = static_cast<std::uint32_t>(dataSize - link.dataSize);
      }
    }
  }
}

void TapeArchiveWriter::SetReader(const TapeArchiveReader& reader) {
  m_blockSize = reader.BlockSize();
  const std::uint32_t volumes = reader.VolumeCount();
  NewHeader(reader.ArchiveId(), volumes);
  m_header.volumeId = reader.RandomValues()[volumes - 1];
  TBVHWrapper header(m_header);
  header.CalculateChecksum();
  m_header = header.Get();
  m_links.clear();
  const std::vector<long long>& starts = reader.VolumeStarts();
  for (std::uint32_t i = 0; i + 1 < volumes; ++i)
    m_links.push_back({reader.RandomValues()[i], static_cast<std::uint64_t>(starts[i + 1] - starts[i])});
  m_resumeBlock = static_cast<std::uint32_t>(reader.EndBlock());
  // Logical offsets count from the offset field of the tape's own header,
  // as the reader's do: an older header form puts it before the 32 of the
  // header held here.
  m_dataStart = reader.HeaderOffset();
  m_volumeBytes = reader.EndBlock() * m_blockSize - m_dataStart;
}

std::uint32_t TapeArchiveWriter::ResetPadding() {
  const std::uint32_t padding = static_cast<std::uint32_t>(m_padding);
  m_padding = 0;
  return padding;
}

void TapeArchiveWriter::IOCTL(ioctl_argument& request) {
  if (request.code == kIoctlGetMediaHeader) {
    auto& answer = static_cast<media_header_ioctl&>(request);
    unsigned char bytes[kTapeHeaderSize];
    EncodeVolumeHeader(m_header, bytes);
    const std::uint32_t n = std::min<std::uint32_t>(kTapeHeaderSize, answer.size);
    if (answer.buffer != nullptr) std::memcpy(answer.buffer, bytes, n);
    answer.size = answer.buffer != nullptr ? n : 0;
  } else if (request.code == kIoctlSetMediaHeaderForeign) {
    m_foreignHeaders = true;
  } else if (request.code == kIoctlSplit) {
    m_silentFirstVolume = static_cast<split_ioctl&>(request).parameters.firstVolumeFlag;
  } else if (request.code == kIoctlWritePadding) {
    if (IsErrorPending()) return;
    auto& answer = static_cast<write_padding_ioctl&>(request);
    answer.paddingWritten = ResetPadding();
    answer.granularity = 1;
    answer.padded = false;
  } else {
    TapeDrive::IOCTL(request);
  }
}

o_file* CreateTapeArchive(const RecorderInfo& recorder, ArchiveCallback* callback, bool silentFirstVolume) {
  auto* writer = new (std::nothrow) TapeArchiveWriter(recorder, callback, silentFirstVolume);
  if (writer == nullptr) {
    delete callback;
    return nullptr;
  }
  if (writer->PeekError().GetCode() == File::kOutOfMemory) {
    delete writer;
    return nullptr;
  }
  return writer;
}

}  // namespace backupmedia
