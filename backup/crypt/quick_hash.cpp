#include "backup/crypt/quick_hash.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace Deduplication {

namespace quick_hash_cpp { namespace {

bool QuickPut(o_file& out, const void* data, std::size_t size) {
  if (out.IsErrorPending()) return false;
  unsigned long done = 0;
  out.Write(data, static_cast<unsigned long>(size), done);
  if (!out.IsErrorPending() && done != size)
    out.SetError(Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
  return !out.IsErrorPending();
}

const unsigned char kQuickZeros[QuickHashBuilder::kPart] = {};

} }  // namespace quick_hash_cpp

QuickHashBuilder::QuickHashBuilder() : m_hasher(Crypto::CreateHasher(Crypto::kHashMD5)) {}

void QuickHashBuilder::AddHead(const unsigned char* data, std::uint64_t length) {
  if (m_total >= kPart || !m_hasher) return;
  const std::uint64_t n = std::min(length, kPart - m_total);
  quick_hash_cpp::QuickPut(*m_hasher, data ? data : quick_hash_cpp::kQuickZeros, static_cast<std::size_t>(n));
}

void QuickHashBuilder::AddTail(const unsigned char* data, std::uint64_t length) {
  // Only the last kPart bytes of a run can stay in the ring.
  if (length > kPart) {
    if (data) data += length - kPart;
    length = kPart;
  }
  while (length > 0) {
    const std::uint64_t at = m_tailEnd % kPart;
    const std::uint64_t n = std::min(length, kPart - at);
    if (data) {
      std::memcpy(m_tail + at, data, static_cast<std::size_t>(n));
      data += n;
    } else {
      std::memset(m_tail + at, 0, static_cast<std::size_t>(n));
    }
    m_tailEnd = (at + n) % kPart;
    length -= n;
  }
}

void QuickHashBuilder::AddContent(const unsigned char* data, std::uint64_t length) {
  AddHead(data, length);
  AddTail(data, length);
  m_total += length;
}

void QuickHashBuilder::AddZeros(std::uint64_t length) {
  // The head takes at most kPart zero bytes, so one block suffices.
  AddHead(nullptr, length);
  AddTail(nullptr, length);
  m_total += length;
}

Common::Error QuickHashBuilder::Finish(Crypto::Hash& hash) {
  hash.digest.clear();
  if (!m_hasher) return Common::Error(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
  if (m_total >= kPart) {
    // The ring, oldest byte first.
    const std::size_t start = static_cast<std::size_t>(m_tailEnd);
    quick_hash_cpp::QuickPut(*m_hasher, m_tail + start, kPart - start);
    quick_hash_cpp::QuickPut(*m_hasher, m_tail, start);
  }
  unsigned char size[8];
  Common::StoreLE64(size, m_total);
  if (quick_hash_cpp::QuickPut(*m_hasher, size, sizeof(size))) m_hasher->Finish(hash);
  Common::Error e = m_hasher->GetError();
  m_hasher.reset();
  return e;
}

}  // namespace Deduplication
