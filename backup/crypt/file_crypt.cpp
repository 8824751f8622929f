#include "backup/crypt/file_crypt.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "backup/crypt/engines.h"
#include "backup/crypt/genkey.h"
#include "common/endian.h"
#include "common/random.h"
#include "common/text_table.h"
#include "file/file_error.h"

BlockAccessWrapper::~BlockAccessWrapper() = default;

namespace Crypto {

namespace {

Common::Error CryptInvalidUsage(unsigned long long location) {
  return Common::Error(location, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
}

Common::Error CryptUnsupported(unsigned long long location) {
  return Common::Error(location, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
}

// Moves the inner object's error into `self` when it has one.
bool CryptTakeOver(file_object& self, file_object& inner) {
  if (!inner.IsErrorPending()) return false;
  self.SetError(inner.GetError());
  return true;
}

// ---------------------------------------------------------------------------
// The encrypting writer.

template <class Engine>
class FileEncryptor final : public o_file {
  static constexpr unsigned int B = Engine::kBlockSize;

 public:
  FileEncryptor(o_file* inner, const unsigned char* key, unsigned int keyLength)
      : m_inner(inner), m_buffer(new unsigned char[kDefaultBuffer]) {
    Engine::SetEncryptKey(key, static_cast<int>(keyLength * 8), &m_schedule);
    CryptTakeOver(*this, *m_inner);
  }
  ~FileEncryptor() override {
    SecureWipe(m_staging, sizeof(m_staging));
    SecureWipe(m_buffer.get(), m_bufferSize);
    if constexpr (!Engine::kSeparateDecryptSchedule) SecureWipe(&m_schedule, sizeof(m_schedule));
  }

  void Write(const void* data, unsigned long size, unsigned long& written) override {
    written = 0;
    if (IsErrorPending() || size == 0) return;
    if (m_pending == 0 || m_broken) {
      // No segment is open, or the open one lost bytes in a failed write.
      SetError(CryptInvalidUsage(COMMON_LOCATION));
      return;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    unsigned long n = size;
    if (m_firstType < m_currentType && m_pending <= 2 * B - 1) m_firstType = m_currentType;
    if (m_secondType < m_currentType || m_pending <= B) m_secondType = m_currentType;
    for (;;) {
      const unsigned long k = std::min<unsigned long>(2 * B - static_cast<unsigned long>(m_pending), n);
      std::memcpy(m_staging + m_pending, p, k);
      m_pending += k;
      p += k;
      n -= k;
      written += k;
      if (n == 0) return;
      if (!UpdateCacheLevel()) return;
      if (m_firstType != m_secondType || n < B) {
        if (!WritePartial(B)) return;
        m_firstType = m_secondType;
        m_secondType = m_currentType;
        continue;
      }
      if (m_firstType == m_currentType && n >= 2 * B) break;
      if (!WritePartial(2 * B)) return;
      m_firstType = m_secondType = m_currentType;
    }

    // Bulk: straight from the caller's buffer, keeping a tail of B to 2B - 1 bytes staged.
    Engine::CBCEncrypt(m_staging, m_buffer.get(), 2 * B, &m_schedule, m_chain);
    const unsigned long t = n % B + B;
    n -= t;
    unsigned long c = 2 * B;
    while (n > 0 || c > 0) {
      const unsigned long k = std::min<unsigned long>(m_bufferSize - c, n);
      Engine::CBCEncrypt(p, m_buffer.get() + c, k, &m_schedule, m_chain);
      if (!WriteInner(m_buffer.get(), c + k)) {
        m_pending = 0;  // the segment is closed; its staged bytes are gone
        return;
      }
      n -= k;
      p += k;
      written += k;
      m_innerPosition += c + k;
      c = 0;
    }
    std::memcpy(m_staging, p, t);
    m_pending = t;
    written += t;
  }

  void Flush() override {
    if (IsErrorPending()) return;
    if (m_pending > 0) {
      SetError(CryptInvalidUsage(COMMON_LOCATION));
      return;
    }
    m_inner->Flush();
    CryptTakeOver(*this, *m_inner);
  }

  void IOCTL(ioctl_argument& request) override {
    switch (request.code) {
      case backupmedia::kIoctlWritePadding:
        if (!IsErrorPending()) OpenSegment(static_cast<backupmedia::write_padding_ioctl&>(request));
        return;
      case kIoctlFinishLength:
        if (!IsErrorPending()) CloseSegment(static_cast<finish_length_ioctl&>(request));
        return;
      case kIoctlHeaderCache:
        if (!IsErrorPending()) RecordType(static_cast<header_cache_ioctl&>(request));
        return;
      case kIoctlCryptBuffer:
        if (!IsErrorPending()) ResizeBuffer(static_cast<crypt_buffer_ioctl&>(request).size);
        return;
      case kIoctlAsyncRead:
      case kIoctlAsyncWrite:
        SetErrorIfNone(CryptUnsupported(COMMON_LOCATION));
        return;
      default:
        m_inner->IOCTL(request);
        if (!IsErrorPending()) CryptTakeOver(*this, *m_inner);
        return;
    }
  }

 private:
  static constexpr unsigned int kDefaultBuffer = 16384;

  // Writes all bytes or takes the inner error (a short write is a full disk).
  bool WriteInner(const unsigned char* data, unsigned long size) {
    unsigned long done = 0;
    m_inner->Write(data, size, done);
    if (!m_inner->IsErrorPending() && done != size)
      m_inner->SetError(Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
    if (CryptTakeOver(*this, *m_inner)) {
      // The chaining value has moved past blocks that never arrived.
      m_broken = true;
      return false;
    }
    return true;
  }

  bool WritePartial(unsigned long count) {
    Engine::CBCEncrypt(m_staging, m_buffer.get(), count, &m_schedule, m_chain);
    if (!WriteInner(m_buffer.get(), count)) return false;
    m_innerPosition += count;
    m_pending -= count;
    std::memmove(m_staging, m_staging + count, m_pending);
    return true;
  }

  bool UpdateCacheLevel() {
    if (m_firstType == m_sentType) return true;
    header_cache_ioctl request;
    request.code = kIoctlHeaderCache;
    request.type = m_firstType;
    m_inner->IOCTL(request);
    if (m_inner->IsErrorPending()) {
      Common::Error e = m_inner->GetError();
      if (e.GetCode() != File::kUnsupported) {
        SetError(e);
        return false;
      }
    }
    m_sentType = m_firstType;
    return true;
  }

  void OpenSegment(backupmedia::write_padding_ioctl& request) {
    if (m_pending > 0 && !m_broken) {
      if (static_cast<long long>(m_pending + m_innerPosition) == request.position) {
        request.paddingWritten = 0;
        request.granularity = B;
        request.padded = false;
        return;
      }
      // Opening elsewhere would drop the staged plaintext of the open segment.
      SetError(CryptInvalidUsage(COMMON_LOCATION));
      return;
    }
    m_inner->IOCTL(request);
    if (m_inner->IsErrorPending()) {
      Common::Error e = m_inner->GetError();
      if (e.GetCode() != File::kUnsupported) {
        SetError(e);
        return;
      }
    }
    const long long start = request.position + request.paddingWritten;
    request.granularity = B;
    request.padded = false;
    m_pending = 0;
    m_broken = false;
    if (start < 0) {
      SetError(CryptInvalidUsage(COMMON_LOCATION));
      return;
    }
    m_innerPosition = static_cast<unsigned long long>(start);
    const unsigned int m = static_cast<unsigned int>((B - m_innerPosition % B) % B);
    unsigned char random[2 * B];
    if (!Randomize(random, m + B, false)) {
      SetError(Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_CRYPT_NO_RANDOM));
      return;
    }
    std::memcpy(m_staging, random, B);
    if (m > 0 && !WriteInner(random + B, m)) {
      m_broken = false;  // nothing is open
      SecureWipe(random, sizeof(random));
      return;
    }
    SecureWipe(random, sizeof(random));
    // A zero chaining value makes the header block the plain encryption of the random block.
    std::memset(m_chain, 0, B);
    m_pending = B;
    m_firstType = m_secondType = 0;
    m_innerPosition += m;
    request.paddingWritten += m + B;
  }

  void CloseSegment(finish_length_ioctl& request) {
    if (m_broken) {
      // A write into this segment failed: its end cannot be written correctly.
      SetError(CryptInvalidUsage(COMMON_LOCATION));
      return;
    }
    if (m_pending == 0) return;
    const unsigned int z = static_cast<unsigned int>((B - m_pending % B) % B);
    request.padding = z;
    std::memset(m_staging + m_pending, 0, z);
    m_pending += z;
    if (!UpdateCacheLevel()) return;
    if (m_firstType != m_secondType && m_pending == 2 * B) {
      if (!WritePartial(B)) return;
      m_firstType = m_secondType;
      m_secondType = m_currentType;
      if (!UpdateCacheLevel()) return;
    }
    if (!WritePartial(static_cast<unsigned long>(m_pending))) return;
    m_firstType = m_secondType = m_currentType;
    UpdateCacheLevel();
  }

  void RecordType(header_cache_ioctl& request) {
    if (m_pending == 0) {
      m_inner->IOCTL(request);
      // 0x4000E is kept too: senders of this request take it as success.
      if (CryptTakeOver(*this, *m_inner)) return;
      m_sentType = m_firstType = m_secondType = request.type;
    }
    m_currentType = request.type;
  }

  void ResizeBuffer(unsigned int size) {
    if (size < 2 * B) {
      SetError(CryptInvalidUsage(COMMON_LOCATION));
      return;
    }
    const unsigned int rounded = size - size % B;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[rounded]);
    if (!buffer) {
      SetError(Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
      return;
    }
    SecureWipe(m_buffer.get(), m_bufferSize);
    m_buffer = std::move(buffer);
    m_bufferSize = rounded;
  }

  typename Engine::Schedule m_schedule;
  o_file* m_inner;
  unsigned char m_staging[2 * B] = {};
  unsigned char m_chain[B] = {};
  unsigned long long m_pending = 0;
  unsigned long long m_innerPosition = 0;
  bool m_broken = false;
  int m_sentType = 0;
  int m_firstType = 0;
  int m_secondType = 0;
  int m_currentType = 0;
  unsigned int m_bufferSize = kDefaultBuffer;
  std::unique_ptr<unsigned char[]> m_buffer;
};

// ---------------------------------------------------------------------------
// The decrypting reader.

template <class Engine>
class FileDecryptor final : public ri_file {
  static constexpr unsigned int B = Engine::kBlockSize;
  static constexpr long long kB = B;

 public:
  FileDecryptor(ri_file* inner, const unsigned char* key, unsigned int keyLength) : m_inner(inner) {
    Engine::SetDecryptKey(key, static_cast<int>(keyLength * 8), &m_schedule);
    CryptTakeOver(*this, *m_inner);
  }
  ~FileDecryptor() override {
    SecureWipe(m_plain, sizeof(m_plain));
    if constexpr (!Engine::kSeparateDecryptSchedule) SecureWipe(&m_schedule, sizeof(m_schedule));
  }

  void Read(void* data, unsigned long size, unsigned long& got) override {
    got = 0;
    if (IsErrorPending() || size == 0) return;
    const long long pos = m_inner->SeekRel(0);
    if (pos < 0) {
      CryptTakeOver(*this, *m_inner);
      return;
    }
    if (pos < kB) {
      SetError(CryptUnsupported(COMMON_LOCATION));
      return;
    }
    auto* out = static_cast<unsigned char*>(data);
    if (m_dataStart == 0 || pos >= m_dataStart) {
      got = DoRead(pos, out, size);
      m_inner->Seek(pos + static_cast<long long>(got));
      return;
    }
    got = ReadBeforeSegment(pos, out, size);
    m_inner->Seek(pos + static_cast<long long>(got));
  }

  long long Seek(long long position) override { return Pass(m_inner->Seek(position)); }
  long long SeekRel(long long delta) override { return Pass(m_inner->SeekRel(delta)); }
  long long SeekEnd(long long delta) override { return Pass(m_inner->SeekEnd(delta)); }

  void IOCTL(ioctl_argument& request) override {
    switch (request.code) {
      case backupmedia::kIoctlVolumeBounds:
        if (!IsErrorPending()) Bounds(static_cast<backupmedia::volume_ioctl&>(request));
        return;
      case kIoctlStartNextFile:
        if (IsErrorPending()) return;
        m_inner->IOCTL(request);
        if (CryptTakeOver(*this, *m_inner)) return;
        {
          const long long p = m_inner->SeekRel(kB);
          if (p >= 0 && p % kB != 0) m_inner->SeekRel(kB - p % kB);
          CryptTakeOver(*this, *m_inner);
        }
        return;
      case kIoctlAsyncRead:
      case kIoctlAsyncWrite:
        SetErrorIfNone(CryptUnsupported(COMMON_LOCATION));
        return;
      default:
        m_inner->IOCTL(request);
        if (!IsErrorPending()) CryptTakeOver(*this, *m_inner);
        return;
    }
  }

 private:
  static long long Floor(long long x) { return x - ((x % kB) + kB) % kB; }
  static long long Ceil(long long x) { return Floor(x + kB - 1); }

  long long Pass(long long result) {
    if (!IsErrorPending()) CryptTakeOver(*this, *m_inner);
    return result;
  }

  void ForgetSegment() {
    m_dataStart = 0;
    m_headerLength = 0;
  }

  // Reads exactly `n` bytes at `at`; false on an inner error or a short read.
  bool ReadAt(long long at, unsigned char* data, unsigned long n) {
    if (m_inner->Seek(at) < 0 || CryptTakeOver(*this, *m_inner)) return false;
    unsigned long got = 0;
    m_inner->Read(data, n, got);
    if (CryptTakeOver(*this, *m_inner)) return false;
    return got == n;
  }

  unsigned long DoRead(long long pos, unsigned char* data, unsigned long n) {
    unsigned long r = 0;
    auto advance = [&](unsigned long k) {
      r += k;
      pos += k;
      data += k;
      n -= k;
    };
    if (m_plainValid && pos >= m_cached && pos < m_cached + kB) {
      const unsigned long k = std::min<unsigned long>(static_cast<unsigned long>(m_cached + kB - pos), n);
      std::memcpy(data, m_plain + (pos - m_cached), k);
      advance(k);
      if (n == 0) return r;
    }
    const long long d = Floor(pos - kB);
    if (m_cached != d) {
      m_cached = -1;
      m_plainValid = false;
      if (!ReadAt(d, m_chain, B)) return r;
      m_cached = d;
    }
    if (pos != d + kB) {
      m_plainValid = false;
      if (!ReadAt(d + kB, m_plain, B)) return r;
      Engine::CBCDecrypt(m_plain, m_plain, B, &m_schedule, m_chain);
      m_cached = d + kB;
      m_plainValid = true;
      const unsigned long k = std::min<unsigned long>(static_cast<unsigned long>(d + 2 * kB - pos), n);
      std::memcpy(data, m_plain + (pos - m_cached), k);
      advance(k);
      if (n == 0) return r;
    }
    if (m_inner->Seek(pos) < 0 || CryptTakeOver(*this, *m_inner)) return r;
    if (n >= B) {
      const unsigned long want = n - n % B;
      unsigned long got = 0;
      m_inner->Read(data, want, got);
      const bool failed = CryptTakeOver(*this, *m_inner);
      const unsigned long whole = got - got % B;
      Engine::CBCDecrypt(data, data, whole, &m_schedule, m_chain);
      m_cached += whole;
      m_plainValid = false;
      advance(whole);
      if (failed || got < want || n == 0) return r;
    }
    m_plainValid = false;
    unsigned long got = 0;
    m_inner->Read(m_plain, B, got);
    if (CryptTakeOver(*this, *m_inner) || got != B) return r;
    Engine::CBCDecrypt(m_plain, m_plain, B, &m_schedule, m_chain);
    m_cached += kB;
    m_plainValid = true;
    std::memcpy(data, m_plain, n);
    r += n;
    return r;
  }

  // A read that begins before the known segment's first data block.
  unsigned long ReadBeforeSegment(long long pos, unsigned char* data, unsigned long n) {
    const long long seg = m_dataStart - m_headerLength;
    const long long lead = seg - Floor(seg);
    const long long b0 = seg - lead;
    long long end = pos + static_cast<long long>(n);
    if (end <= b0) {
      ForgetSegment();
      return DoRead(pos, data, n);
    }
    unsigned char work[2 * B] = {};
    if (m_inner->Seek(seg) < 0 || CryptTakeOver(*this, *m_inner)) return 0;
    unsigned long received = 0;
    m_inner->Read(work + lead, m_headerLength, received);
    if (CryptTakeOver(*this, *m_inner)) return 0;
    if (received < m_headerLength) {
      const long long lim = b0 + Floor(lead + static_cast<long long>(received));
      if (pos >= lim) return 0;
      if (end > lim) {
        end = lim;
        if (end <= b0) return DoRead(pos, data, static_cast<unsigned long>(end - pos));
      }
    } else {
      std::memcpy(m_chain, work + lead + m_headerLength - B, B);
      m_plainValid = false;
      m_cached = m_dataStart - kB;
    }
    unsigned long produced = 0;
    if (end > m_dataStart) {
      produced = DoRead(m_dataStart, data + (m_dataStart - pos), static_cast<unsigned long>(end - m_dataStart));
      if (IsErrorPending()) return 0;
      end = m_dataStart;
    }
    ForgetSegment();
    unsigned long got = 0;
    if (pos < b0) {
      got = DoRead(pos, data, static_cast<unsigned long>(b0 - pos));
      if (IsErrorPending() || got < static_cast<unsigned long>(b0 - pos)) return got;
    }
    if (m_cached != b0 - kB) {
      m_cached = -1;
      m_plainValid = false;
      if (b0 >= kB) {
        if (!ReadAt(b0 - kB, m_chain, B)) return got;
      } else {
        std::memset(m_chain, 0, B);  // nothing precedes: these bytes are meaningless anyway
      }
      m_cached = b0 - kB;
    }
    if (lead > 0 && !ReadAt(b0, work, static_cast<unsigned long>(lead))) return got;
    const long long k = Ceil(end - b0);
    Engine::CBCDecrypt(work, work, static_cast<unsigned long>(k), &m_schedule, m_chain);
    m_cached += k;
    m_plainValid = false;
    const long long from = pos + static_cast<long long>(got);
    std::memcpy(data + got, work + (from - b0), static_cast<std::size_t>(end - from));
    SecureWipe(work, sizeof(work));
    return produced + static_cast<unsigned long>(end - pos);
  }

  void Bounds(backupmedia::volume_ioctl& request) {
    m_inner->IOCTL(request);
    if (CryptTakeOver(*this, *m_inner)) {
      ForgetSegment();
      return;
    }
    const long long start = static_cast<long long>(request.first);
    const long long length = static_cast<long long>(request.second);
    // The range comes from the volume's records: one that reaches the end of
    // the offset space is left as it is, so that no sum below can wrap.
    constexpr long long kRoom = std::numeric_limits<long long>::max() - 2 * kB;
    if (start < 0 || length < 0 || start > kRoom || length > kRoom - start) {
      ForgetSegment();
      return;
    }
    const long long v = Floor(start + 2 * kB - 1);
    const long long u = Floor(start + length);
    if (v > u) {
      ForgetSegment();
      return;
    }
    m_dataStart = v;
    m_headerLength = static_cast<unsigned int>(v - start);
    const long long c = m_inner->SeekRel(0);
    if (c < v) {
      request.first = static_cast<unsigned long long>(Floor(start));
      request.second = static_cast<unsigned long long>(v - Floor(start));
    } else if (c < u) {
      request.first = static_cast<unsigned long long>(v);
      request.second = static_cast<unsigned long long>(u - v);
    } else {
      request.first = static_cast<unsigned long long>(u);
      request.second = static_cast<unsigned long long>(Floor(start + length + 2 * kB - 1) - u);
    }
  }

  ri_file* m_inner;
  typename Engine::Schedule m_schedule;
  unsigned char m_chain[B] = {};
  unsigned char m_plain[B] = {};
  long long m_cached = -1;
  bool m_plainValid = false;
  long long m_dataStart = 0;
  unsigned int m_headerLength = 0;
};

// ---------------------------------------------------------------------------
// The block-access file.

template <class Engine>
class BlockAccessWrapperImpl final : public BlockAccessWrapper {
  static constexpr unsigned int B = Engine::kBlockSize;

 public:
  BlockAccessWrapperImpl(ri_file* inner, rio_file* writable, const unsigned char* key, unsigned int keyLength)
      : m_inner(inner), m_writable(writable) {
    Engine::SetDecryptKey(key, static_cast<int>(keyLength * 8), &m_decrypt);
    Engine::SetEncryptKey(key, static_cast<int>(keyLength * 8), &m_encrypt);
    CryptTakeOver(*this, *m_inner);
  }
  ~BlockAccessWrapperImpl() override {
    if (m_buffer) SecureWipe(m_buffer.get(), m_blockSize);
    if constexpr (!Engine::kSeparateDecryptSchedule) {
      SecureWipe(&m_decrypt, sizeof(m_decrypt));
      SecureWipe(&m_encrypt, sizeof(m_encrypt));
    }
  }

  void SetBlockSize(unsigned int size) override {
    if (size == 0 || size % B != 0) {
      SetErrorIfNone(CryptUnsupported(COMMON_LOCATION));
      return;
    }
    m_blockSize = size;
    m_buffer.reset();
  }

  void Read(void* data, unsigned long size, unsigned long& got) override {
    got = 0;
    const long long p = GetPosition(size);
    if (p < 0) return;
    auto* out = static_cast<unsigned char*>(data);
    m_inner->Read(out, size, got);
    CryptTakeOver(*this, *m_inner);
    if (got % m_blockSize != 0) {
      got -= got % m_blockSize;
      m_inner->Seek(p + static_cast<long long>(got));
    }
    for (unsigned long i = 0; i < got; i += m_blockSize) {
      unsigned char iv[B];
      ChainFor(p + static_cast<long long>(i), iv);
      Engine::CBCDecrypt(out + i, out + i, m_blockSize, &m_decrypt, iv);
    }
  }

  void Write(const void* data, unsigned long size, unsigned long& written) override {
    written = 0;
    if (m_writable == nullptr) {
      SetErrorIfNone(CryptUnsupported(COMMON_LOCATION));
      return;
    }
    const long long p = GetPosition(size);
    if (p < 0) return;
    if (!m_buffer) {
      m_buffer.reset(new (std::nothrow) unsigned char[m_blockSize]);
      if (!m_buffer) {
        SetError(Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
        return;
      }
    }
    const auto* in = static_cast<const unsigned char*>(data);
    long long q = p;
    for (unsigned long i = 0; i < size; i += m_blockSize) {
      unsigned char iv[B];
      ChainFor(q, iv);
      Engine::CBCEncrypt(in + i, m_buffer.get(), m_blockSize, &m_encrypt, iv);
      unsigned long done = 0;
      m_writable->Write(m_buffer.get(), m_blockSize, done);
      const bool failed = CryptTakeOver(*this, *m_writable);
      if (failed || done < m_blockSize) {
        // A partial storage block is never counted.
        if (done > 0 && done < m_blockSize) m_writable->Seek(q);
        return;
      }
      written += m_blockSize;
      q += m_blockSize;
    }
  }

  long long Seek(long long position) override { return Pass(m_inner->Seek(position)); }
  long long SeekRel(long long delta) override { return Pass(m_inner->SeekRel(delta)); }
  long long SeekEnd(long long delta) override { return Pass(m_inner->SeekEnd(delta)); }

  void Truncate(long long size) override {
    if (IsErrorPending()) return;
    if (m_writable == nullptr) {
      SetError(CryptUnsupported(COMMON_LOCATION));
      return;
    }
    m_writable->Truncate(size);
    CryptTakeOver(*this, *m_writable);
  }

  void Flush() override {
    if (IsErrorPending()) return;
    if (m_writable == nullptr) return;
    m_writable->Flush();
    CryptTakeOver(*this, *m_writable);
  }

  void IOCTL(ioctl_argument& request) override {
    m_inner->IOCTL(request);
    if (!IsErrorPending()) CryptTakeOver(*this, *m_inner);
  }

 private:
  long long Pass(long long result) {
    if (!IsErrorPending()) CryptTakeOver(*this, *m_inner);
    return result;
  }

  static void ChainFor(long long position, unsigned char* iv) {
    std::memset(iv, 0, B);
    Common::StoreLE64(iv, static_cast<unsigned long long>(position));
  }

  long long GetPosition(unsigned long size) {
    if (IsErrorPending()) return -1;
    if (m_blockSize == 0 || size % m_blockSize != 0) {
      SetError(CryptUnsupported(COMMON_LOCATION));
      return -1;
    }
    if (size == 0) return -1;
    const long long p = m_inner->SeekRel(0);
    if (CryptTakeOver(*this, *m_inner)) return -1;
    if (p < 0 || p % m_blockSize != 0) {
      SetError(CryptUnsupported(COMMON_LOCATION));
      return -1;
    }
    return p;
  }

  ri_file* m_inner;
  rio_file* m_writable;
  unsigned int m_blockSize = 0;
  std::unique_ptr<unsigned char[]> m_buffer;
  typename Engine::Schedule m_decrypt;
  typename Engine::Schedule m_encrypt;
};

template <template <class> class Wrapper, class Target, class... Extra>
Common::Error CryptWrap(Target*& file, const std::vector<unsigned char>& keyBlob, Extra... extra) {
  if (file == nullptr) return Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  Common::Error e = ValidateKey(keyBlob);
  if (e.Failed()) return e;
  const unsigned char* key = keyBlob.data() + 1;
  const auto length = static_cast<unsigned int>(keyBlob.size() - 1);
  Target* wrapped = nullptr;
  switch (keyBlob[0]) {
    case kKeyTypeAES:
      wrapped = new (std::nothrow) Wrapper<CryptEngineAES>(file, extra..., key, length);
      break;
    case kKeyTypeGOST:
      wrapped = new (std::nothrow) Wrapper<CryptEngineGOST>(file, extra..., key, length);
      break;
    default:  // password check only: nothing is encrypted
      return Common::Error();
  }
  if (wrapped == nullptr) return Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
  file = wrapped;
  return Common::Error();
}

}  // namespace

Common::Error WrapForEncryption(o_file*& file, const std::vector<unsigned char>& keyBlob) {
  return CryptWrap<FileEncryptor>(file, keyBlob);
}

Common::Error WrapForDecryption(ri_file*& file, const std::vector<unsigned char>& keyBlob) {
  return CryptWrap<FileDecryptor>(file, keyBlob);
}

Common::Error WrapForBlockAccess(ri_file*& file, const std::vector<unsigned char>& keyBlob) {
  return CryptWrap<BlockAccessWrapperImpl>(file, keyBlob, static_cast<rio_file*>(nullptr));
}

Common::Error WrapForBlockAccess(rio_file*& file, const std::vector<unsigned char>& keyBlob) {
  if (file == nullptr) return Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  Common::Error e = ValidateKey(keyBlob);
  if (e.Failed()) return e;
  const unsigned char* key = keyBlob.data() + 1;
  const auto length = static_cast<unsigned int>(keyBlob.size() - 1);
  rio_file* wrapped = nullptr;
  switch (keyBlob[0]) {
    case kKeyTypeAES:
      wrapped = new (std::nothrow) BlockAccessWrapperImpl<CryptEngineAES>(file, file, key, length);
      break;
    case kKeyTypeGOST:
      wrapped = new (std::nothrow) BlockAccessWrapperImpl<CryptEngineGOST>(file, file, key, length);
      break;
    default:
      return Common::Error();
  }
  if (wrapped == nullptr) return Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
  file = wrapped;
  return Common::Error();
}

Common::Error SetEncryptionBlockSize(ri_file* file, unsigned int size) {
  if (file == nullptr || file->IsErrorPending())
    return Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  auto* wrapper = dynamic_cast<BlockAccessWrapper*>(file);
  if (wrapper == nullptr) return Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  wrapper->SetBlockSize(size);
  return wrapper->GetError();
}

}  // namespace Crypto
