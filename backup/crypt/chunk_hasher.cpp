#include "backup/crypt/chunk_hasher.h"

#include <cstring>

#include "common/endian.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace chunk_hasher_cpp { namespace {

constexpr std::size_t kZeroBlock = 256;
constexpr unsigned long kReadBlock = 16384;
const unsigned char kZeros[kZeroBlock] = {};

// The stream to be hashed does not frame: which stream record, or the
// underlying hasher's refusal, is the reason.
Common::Error ChunkDamage(unsigned long long location, const char* reason) {
  const std::basic_string<unsigned short> text =
      Common::FillDamageText(TEXT_CRYPT_DAMAGED_STREAM, "backup stream", Common::kNoDamageNumber, reason);
  return Common::MakeDamageError(location, File::kCorrupted, std::basic_string_view<unsigned short>(text), {},
                                 "backup stream", Common::kNoDamageNumber, Common::kNoDamageOffset, reason);
}

// Writes all bytes or leaves an error in `out`; false once `out` holds one.
bool ChunkPut(o_file& out, const void* data, std::size_t size) {
  if (out.IsErrorPending()) return false;
  if (size == 0) return true;
  unsigned long done = 0;
  out.Write(data, static_cast<unsigned long>(size), done);
  if (!out.IsErrorPending() && done != size)
    out.SetError(Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
  return !out.IsErrorPending();
}

// Offset of the first zero byte at or after `from`, or `end`.
std::size_t ChunkNextZero(const unsigned char* b, std::size_t from, std::size_t end) {
  const void* z = std::memchr(b + from, 0, end - from);
  return z ? static_cast<std::size_t>(static_cast<const unsigned char*>(z) - b) : end;
}

// Offset of the first non-zero byte at or after `from`, or `end`: bytewise to
// an 8-byte boundary, then eight at a time.
std::size_t ChunkNextNonZero(const unsigned char* b, std::size_t from, std::size_t end) {
  std::size_t i = from;
  while (i < end && (reinterpret_cast<std::uintptr_t>(b + i) & 7) != 0) {
    if (b[i] != 0) return i;
    ++i;
  }
  while (i + 8 <= end) {
    std::uint64_t w;
    std::memcpy(&w, b + i, 8);
    if (w != 0) break;
    i += 8;
  }
  while (i < end && b[i] == 0) ++i;
  return i;
}

// The state of the chunked form over raw content.
class RawStreamChunker {
 public:
  // Chunks `size` bytes into `out`; false once `out` holds an error.
  bool Process(const unsigned char* b, std::size_t size, o_file& out) {
    if (size == 0) return !out.IsErrorPending();
    bool carried = m_zeroRun > 0;
    std::size_t start = 0;  // pending range [start, i)
    std::size_t i = 0;
    while (i < size) {
      const std::size_t runStart = i;
      if (b[i] == 0) {
        i = ChunkNextNonZero(b, i, size);
        m_zeroRun += i - runStart;
        if (i == size) {
          // The run stays pending; what came before it goes out.
          return ChunkPut(out, b + start, runStart - start);
        }
      }
      if (m_zeroRun > 0) {
        // A run has ended at a non-zero byte.
        if (m_zeroRun <= kZeroBlock) {
          if (carried) {
            // Part of the run came with an earlier write: nothing is pending here.
            if (!ChunkPut(out, kZeros, m_zeroRun)) return false;
            start = i;
          }
          // Otherwise the zeros are in the buffer and the pending range runs over them.
          m_sinceRecord += m_zeroRun;
        } else {
          if (!ChunkPut(out, b + start, runStart - start)) return false;
          if (!PutRecord(out)) return false;
          m_sinceRecord = 0;
          start = i;
        }
        m_zeroRun = 0;
        carried = false;
      }
      const std::size_t next = ChunkNextZero(b, i, size);
      m_sinceRecord += next - i;
      i = next;
    }
    return ChunkPut(out, b + start, size - start);
  }

  // The closing record; the chunker starts afresh.
  bool Close(o_file& out) {
    const bool ok = PutRecord(out);
    m_sinceRecord = 0;
    m_zeroRun = 0;
    return ok;
  }

  std::uint64_t ZeroRun() const { return m_zeroRun; }
  void AddZeros(std::uint64_t n) { m_zeroRun += n; }

 private:
  bool PutRecord(o_file& out) {
    unsigned char record[16];
    Common::StoreLE64(record, m_sinceRecord);
    Common::StoreLE64(record + 8, m_zeroRun);
    return ChunkPut(out, record, sizeof(record));
  }

  std::uint64_t m_sinceRecord = 0;
  std::uint64_t m_zeroRun = 0;
};

// The Win32 backup stream walk: headers, sparse offsets, data, skipped streams.
class NTBackupStreamChunker {
 public:
  enum State { kHeader = 0, kSparseOffset = 1, kData = 2, kSkip = 3 };

  State GetState() const { return m_state; }
  std::uint64_t Remaining() const { return m_remaining; }
  bool AtStreamStart() const { return m_state == kHeader && m_remaining == 20; }

  // Feeds bytes. Returns false on damage (`damaged` set) or when `out` holds an
  // error. Reports go to `recipient` when there is one.
  bool Process(const unsigned char* b, std::size_t size, o_file& out, StreamHashingOnWriteRecipient* recipient,
               bool& damaged) {
    damaged = false;
    std::size_t offset = 0;
    while (offset < size) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, m_remaining));
      switch (m_state) {
        case kHeader:
          std::memcpy(m_header + (20 - m_remaining), b + offset, n);
          m_remaining -= n;
          if (m_remaining == 0) StartStream(recipient);
          break;
        case kSparseOffset:
          std::memcpy(m_sparse + (8 - m_remaining), b + offset, n);
          m_remaining -= n;
          if (m_remaining == 0) {
            const std::uint64_t at = Common::LoadLE64(m_sparse);
            if (at < m_position) {
              damaged = true;
              return false;
            }
            const std::uint64_t gap = at - m_position;
            m_raw.AddZeros(gap);
            if (recipient) recipient->OnDataWritten(28, 0, gap, true);
            m_position = at;
            m_state = kData;
            m_remaining = m_dataSize - 8;
            if (m_remaining == 0) NextHeader();
          }
          break;
        case kData:
          if (!m_raw.Process(b + offset, n, out)) return false;
          if (recipient)
            recipient->OnDataWritten(static_cast<unsigned long>(n), static_cast<unsigned long>(offset), n, false);
          m_position += n;
          m_remaining -= n;
          if (m_remaining == 0) NextHeader();
          break;
        case kSkip:
          m_remaining -= n;
          if (m_remaining == 0) NextHeader();
          break;
      }
      offset += n;
    }
    return true;
  }

  bool Close(o_file& out) {
    m_state = kHeader;
    m_remaining = 20;
    m_position = 0;
    return m_raw.Close(out);
  }

 private:
  void NextHeader() {
    m_state = kHeader;
    m_remaining = 20;
  }

  void StartStream(StreamHashingOnWriteRecipient* recipient) {
    const std::uint32_t id = Common::LoadLE32(m_header);
    const std::uint32_t attributes = Common::LoadLE32(m_header + 4);
    m_dataSize = Common::LoadLE64(m_header + 8);
    const std::uint32_t nameSize = Common::LoadLE32(m_header + 16);
    if (id == 1 && nameSize == 0) {
      m_state = kData;
      m_remaining = m_dataSize;
      if (recipient) recipient->OnDataWritten(20, 0, 0, false);
    } else if (id == 9 && nameSize == 0 && (attributes & 8) != 0 && m_dataSize >= 8) {
      m_state = kSparseOffset;
      m_remaining = 8;
    } else {
      m_state = kSkip;
      m_remaining = std::uint64_t(nameSize) + m_dataSize;
      if (m_remaining < m_dataSize) m_remaining = ~std::uint64_t(0);  // overflow: skip to the end
    }
    if (m_remaining == 0) NextHeader();
  }

  RawStreamChunker m_raw;
  unsigned char m_header[20] = {};
  unsigned char m_sparse[8] = {};
  State m_state = kHeader;
  std::uint64_t m_remaining = 20;
  std::uint64_t m_position = 0;
  std::uint64_t m_dataSize = 0;
};

class RawStreamHasher final : public StreamHasher {
 public:
  RawStreamHasher(StreamHasher& underlying, StreamHashingOnWriteRecipient* recipient)
      : m_underlying(underlying), m_recipient(recipient) {}

  void Write(const void* data, unsigned long size, unsigned long& written) override {
    written = 0;
    if (!m_underlying.IsErrorPending()) m_chunker.Process(static_cast<const unsigned char*>(data), size, m_underlying);
    if (m_underlying.IsErrorPending()) {
      SetError(ChunkDamage(COMMON_LOCATION, "the underlying hasher refused its records"));
      return;
    }
    if (m_recipient) m_recipient->OnDataWritten(size, 0, size, false);
    written = size;
  }
  void Finish(std::vector<unsigned char>& out) override {
    m_chunker.Close(m_underlying);
    m_underlying.Finish(out);
  }
  void Finish(Crypto::Hash& hash) override {
    m_chunker.Close(m_underlying);
    m_underlying.Finish(hash);
  }

 private:
  RawStreamChunker m_chunker;
  StreamHasher& m_underlying;
  StreamHashingOnWriteRecipient* m_recipient;
};

class NTBackupStreamHasher final : public StreamHasher {
 public:
  NTBackupStreamHasher(StreamHasher& underlying, StreamHashingOnWriteRecipient* recipient)
      : m_underlying(underlying), m_recipient(recipient) {}

  void Write(const void* data, unsigned long size, unsigned long& written) override {
    written = 0;
    if (size == 0) return;
    bool damaged = false;
    const bool ok = !m_underlying.IsErrorPending() &&
                    m_chunker.Process(static_cast<const unsigned char*>(data), size, m_underlying, m_recipient, damaged);
    if (!ok) {
      // A failing underlying hasher is reported like its raw twin does.
      SetError(ChunkDamage(COMMON_LOCATION,
                           damaged ? "a stream record that does not frame" : "the underlying hasher refused its records"));
      return;
    }
    written = size;
  }
  void Finish(std::vector<unsigned char>& out) override {
    CheckComplete();
    m_chunker.Close(m_underlying);
    m_underlying.Finish(out);
  }
  void Finish(Crypto::Hash& hash) override {
    CheckComplete();
    m_chunker.Close(m_underlying);
    m_underlying.Finish(hash);
  }

 private:
  // A stream that ends inside a record header or a stream's data is damaged:
  // its digest must not pass for the content hash of the whole file.
  void CheckComplete() {
    if (!m_chunker.AtStreamStart() && !IsErrorPending())
      SetError(ChunkDamage(COMMON_LOCATION, "the stream ends inside a record header or its data"));
  }

  NTBackupStreamChunker m_chunker;
  StreamHasher& m_underlying;
  StreamHashingOnWriteRecipient* m_recipient;
};

// Moves the error out of a file into the result.
Common::Error ChunkTakeError(file_object& f) { return f.GetError(); }

} }  // namespace chunk_hasher_cpp

std::unique_ptr<StreamHasher> CreateRawStreamChunkedHasher(StreamHasher& underlying,
                                                           StreamHashingOnWriteRecipient* recipient) {
  return std::make_unique<chunk_hasher_cpp::RawStreamHasher>(underlying, recipient);
}

std::unique_ptr<StreamHasher> CreateNTBackupStreamChunkedHasher(StreamHasher& underlying,
                                                                StreamHashingOnWriteRecipient* recipient) {
  return std::make_unique<chunk_hasher_cpp::NTBackupStreamHasher>(underlying, recipient);
}

namespace chunk_hasher_cpp { namespace {

Common::Error ChunkRawStream(i_file* input, o_file* output) {
  if (input->IsErrorPending()) return ChunkTakeError(*input);
  RawStreamChunker chunker;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadBlock]);
  for (;;) {
    unsigned long got = 0;
    input->Read(buffer.get(), kReadBlock, got);
    if (input->IsErrorPending()) return ChunkTakeError(*input);
    if (!chunker.Process(buffer.get(), got, *output)) return ChunkTakeError(*output);
    if (got < kReadBlock) break;
  }
  chunker.Close(*output);
  if (output->IsErrorPending()) return ChunkTakeError(*output);
  return Common::Error();
}

Common::Error ChunkNTBackupStream(i_file* input, o_file* output) {
  if (input->IsErrorPending()) return ChunkTakeError(*input);
  NTBackupStreamChunker chunker;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadBlock]);
  for (;;) {
    const unsigned long ask = static_cast<unsigned long>(std::min<std::uint64_t>(chunker.Remaining(), kReadBlock));
    unsigned long got = 0;
    input->Read(buffer.get(), ask, got);
    if (input->IsErrorPending()) return ChunkTakeError(*input);
    if (got == 0) {
      if (!chunker.AtStreamStart())
        return ChunkDamage(COMMON_LOCATION, "the stream ends inside a record header or its data");
      break;
    }
    if (got < ask) return ChunkDamage(COMMON_LOCATION, "the stream ends inside a record header or its data");
    bool damaged = false;
    if (!chunker.Process(buffer.get(), got, *output, nullptr, damaged)) {
      if (damaged) return ChunkDamage(COMMON_LOCATION, "a stream record that does not frame");
      return ChunkTakeError(*output);
    }
  }
  chunker.Close(*output);
  if (output->IsErrorPending()) return ChunkTakeError(*output);
  return Common::Error();
}

} }  // namespace chunk_hasher_cpp

Common::Error ChunkedHashRawStream(i_file* input, StreamHasher& hasher) { return chunk_hasher_cpp::ChunkRawStream(input, &hasher); }

Common::Error ChunkedHashNTBackupStream(i_file* input, StreamHasher& hasher) {
  return chunk_hasher_cpp::ChunkNTBackupStream(input, &hasher);
}

namespace Deduplication {

Common::Error CalculateQuickHash(ri_file* file, Crypto::Hash* hash) {
  constexpr unsigned long kPart = 4096;
  std::vector<unsigned char> buffer(2 * kPart + 8);
  if (file->Seek(0) < 0 || file->IsErrorPending()) return file->GetError();
  unsigned long got = 0;
  file->Read(buffer.data(), kPart, got);
  if (file->IsErrorPending()) return file->GetError();
  std::size_t used = got;
  if (got == kPart) {
    unsigned long more = 0;
    if (file->SeekEnd(-static_cast<long long>(kPart)) < 0 || file->IsErrorPending()) return file->GetError();
    file->Read(buffer.data() + used, kPart, more);
    if (file->IsErrorPending()) return file->GetError();
    used += more;
  }
  const long long size = file->Size();
  if (size < 0 || file->IsErrorPending()) return file->GetError();
  Common::StoreLE64(buffer.data() + used, static_cast<std::uint64_t>(size));
  used += 8;
  std::unique_ptr<StreamHasher> md5 = Crypto::CreateHasher(Crypto::kHashMD5);
  if (!md5) return Common::Error(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
  if (chunk_hasher_cpp::ChunkPut(*md5, buffer.data(), used)) md5->Finish(*hash);
  return md5->GetError();
}

}  // namespace Deduplication
