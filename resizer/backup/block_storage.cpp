#include "resizer/backup/block_storage.h"

#include <algorithm>
#include <cstring>

#include "backup/crypt/file_crypt.h"
#include "common/adler32.h"
#include "common/endian.h"
#include "file/file_error.h"
#include "resizer/backup/reader_ioctl.h"
#include "resizer/errors.h"

namespace resizer {

namespace block_storage_cpp { namespace {

[[noreturn]] void ThrowStorageError(unsigned int code, const unsigned short* text, const Common::Error& cause) {
  ThrowFileError(COMMON_LOCATION, code, text, cause);
}

} }  // namespace block_storage_cpp

BlockStorage::BlockStorage(ri_file* file) : m_base(file), m_writable(nullptr), m_current(file) {}

BlockStorage::BlockStorage(rio_file* file) : m_base(file), m_writable(file), m_current(file) {}

BlockStorage::~BlockStorage() = default;

void BlockStorage::SetBlockSize(unsigned int size) {
  m_zero.assign(size, 0);
  m_blockSize = size;
  // The answer is not needed: a wrapper that refuses fails its first block.
  if (m_wrapper && size != 0) (void)Crypto::SetEncryptionBlockSize(m_wrapper.get(), size);
}

void BlockStorage::CheckBlockSize() const {
  if (m_blockSize == 0) ThrowInternal(COMMON_LOCATION, "Internal error: block size is not set");
}

unsigned long long BlockStorage::Offset(unsigned long long n) const {
  CheckBlockSize();
  unsigned long long offset = 0;
  if (__builtin_mul_overflow(n, static_cast<unsigned long long>(m_blockSize), &offset) ||
      offset > static_cast<unsigned long long>(~0ull >> 1))
    ThrowInternal(COMMON_LOCATION, "Internal error: block number out of range");
  return offset;
}

unsigned long long BlockStorage::GetBlocksCount() {
  CheckBlockSize();
  const long long end = m_current->SeekEnd(0);
  if (m_current->IsErrorPending()) block_storage_cpp::ThrowStorageError(ReadError::kCode, TEXT_RESERR_ReadError, m_current->GetError());
  if (end <= 0) return 0;
  const unsigned long long bytes = static_cast<unsigned long long>(end);
  return bytes / m_blockSize + (bytes % m_blockSize != 0 ? 1 : 0);
}

void BlockStorage::ReadBlock(unsigned long long n, void* buffer) {
  const unsigned long long offset = Offset(n);
  m_current->Seek(static_cast<long long>(offset));
  unsigned long done = 0;
  if (!m_current->IsErrorPending()) m_current->Read(buffer, m_blockSize, done);
  if (!m_current->IsErrorPending() && done != m_blockSize)
    m_current->SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
  if (m_current->IsErrorPending()) block_storage_cpp::ThrowStorageError(ReadError::kCode, TEXT_RESERR_ReadError, m_current->GetError());
}

void BlockStorage::WriteBlock(unsigned long long n, const void* data) {
  const unsigned long long offset = Offset(n);
  rio_file* target = m_wrapper ? dynamic_cast<rio_file*>(m_wrapper.get()) : m_writable;
  if (target == nullptr || m_writable == nullptr) {
    block_storage_cpp::ThrowStorageError(WriteError::kCode, TEXT_RESERR_WriteError,
                      Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
  }
  target->Seek(static_cast<long long>(offset));
  unsigned long done = 0;
  if (!target->IsErrorPending()) target->Write(data, m_blockSize, done);
  if (!target->IsErrorPending() && done != m_blockSize)
    target->SetError(Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
  if (target->IsErrorPending()) block_storage_cpp::ThrowStorageError(WriteError::kCode, TEXT_RESERR_WriteError, target->GetError());
}

unsigned long long BlockStorage::ReserveBlock() {
  const unsigned long long n = GetBlocksCount();
  WriteBlock(n, m_zero.data());
  return n;
}

void BlockStorage::SendRequest(unsigned long long code) {
  ioctl_argument request{code};
  m_base->IOCTL(request);
  if (m_base->IsErrorPending()) block_storage_cpp::ThrowStorageError(WriteError::kCode, TEXT_RESERR_WriteError, m_base->GetError());
}

void BlockStorage::SetPreservingFiles() { SendRequest(kIoctlPreserveFiles); }

void BlockStorage::CommitChanges() { SendRequest(kIoctlCommitChanges); }

void BlockStorage::Encrypt(const std::vector<unsigned char>& key) {
  m_wrapper.reset();
  m_current = m_base;
  Common::Error error;
  if (m_writable != nullptr) {
    rio_file* file = m_writable;
    error = Crypto::WrapForBlockAccess(file, key);
    if (!error.Failed() && file != m_writable) m_wrapper.reset(file);
  } else {
    ri_file* file = m_base;
    error = Crypto::WrapForBlockAccess(file, key);
    if (!error.Failed() && file != m_base) m_wrapper.reset(file);
  }
  if (error.Failed()) block_storage_cpp::ThrowStorageError(ReadError::kCode, TEXT_RESERR_ReadError, error);
  if (m_wrapper) m_current = m_wrapper.get();
  if (m_wrapper && m_blockSize != 0) {
    error = Crypto::SetEncryptionBlockSize(m_wrapper.get(), m_blockSize);
    if (error.Failed()) {
      Common::Error failure = EncryptionError(COMMON_LOCATION);
      failure.AddSuberror(error);
      throw failure;
    }
  }
}

// --- Free blocks ---

void FreeBlocksList::Initialize(unsigned int head) {
  m_blockSize = m_storage->GetBlockSize();
  // A descriptor needs room for at least one number besides link and sum.
  if (m_blockSize < 12 || m_blockSize % 4 != 0)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid block size of the free-block list");
  m_threshold = 2 * static_cast<std::size_t>(SlotCount());
  m_buffer.assign(m_blockSize, 0);
  ResetBuffer();
  m_free.clear();
  m_pending.clear();
  m_expanded.clear();
  m_head = kNone;
  m_changed = false;
  if (head != kNone) ExpandFSD(head);
}

void FreeBlocksList::Changing() {
  if (m_changed) return;
  m_changed = true;
  if (m_onFirstChange) m_onFirstChange();
}

void FreeBlocksList::ResetBuffer() {
  for (std::size_t at = 0; at + 4 <= m_buffer.size(); at += 4) Common::StoreLE32(m_buffer.data() + at, kNone);
}

void FreeBlocksList::Reset() {
  m_free.clear();
  m_pending.clear();
  m_expanded.clear();
  m_head = kNone;
}

void FreeBlocksList::AddFreeBlock(unsigned int block) {
  if (block >= kNone) ThrowInternal(COMMON_LOCATION, "Internal error: invalid free block number");
  m_free.insert(block);
  if (m_free.size() >= m_threshold) UpdateFSD();
}

unsigned int FreeBlocksList::FindFreeBlock(unsigned int after) {
  if (m_free.empty() && !m_pending.empty()) {
    const unsigned int block = m_pending.back();
    m_pending.pop_back();
    ExpandFSD(block);
  }
  if (m_free.empty()) ThrowInternal(COMMON_LOCATION, "Internal error: no free block");
  auto it = after == kNone ? m_free.end() : m_free.lower_bound(after);
  if (it == m_free.end()) it = m_free.begin();
  return *it;
}

unsigned int FreeBlocksList::GetNextFreeBlock(unsigned int after) {
  const unsigned int block = FindFreeBlock(after);
  Changing();
  m_free.erase(block);
  return block;
}

unsigned int FreeBlocksList::PeekNextFreeBlock(unsigned int after) { return FindFreeBlock(after); }

void FreeBlocksList::Flush() {
  while (!m_free.empty()) UpdateFSD();
  m_changed = false;
}

void FreeBlocksList::PushPending(unsigned int block) {
  if (m_pending.size() >= kMaxPending) m_pending.erase(m_pending.begin());
  m_pending.push_back(block);
}

void FreeBlocksList::UpdateFSD() {
  const std::size_t slots = SlotCount();
  std::vector<unsigned int> chosen;
  {
    auto from = m_free.begin();
    if (m_free.size() > slots) std::advance(from, static_cast<std::ptrdiff_t>(m_free.size() - slots));
    chosen.assign(from, m_free.end());
  }
  Common::Error last;
  for (unsigned int attempt = 0; attempt < 3 && !chosen.empty(); ++attempt) {
    const unsigned int descriptor = chosen.front();
    Changing();
    ResetBuffer();
    for (std::size_t i = 1; i < chosen.size(); ++i) Common::StoreLE32(m_buffer.data() + 4 * (i - 1), chosen[i]);
    Common::StoreLE32(m_buffer.data() + m_blockSize - 8, m_head);
    Common::StoreLE32(m_buffer.data() + m_blockSize - 4, Common::Adler32(m_buffer.data(), m_blockSize - 4));
    try {
      m_storage->WriteBlock(descriptor, m_buffer.data());
    } catch (const Common::Error& e) {
      // The block that could not be written is not offered again.
      last = e;
      m_free.erase(descriptor);
      chosen.erase(chosen.begin());
      continue;
    }
    m_head = descriptor;
    m_expanded.erase(descriptor);
    PushPending(descriptor);
    for (unsigned int n : chosen) m_free.erase(n);
    return;
  }
  if (last.Failed()) throw last;
}

void FreeBlocksList::ExpandFSD(unsigned int block) {
  m_storage->ReadBlock(block, m_buffer.data());
  if (Common::LoadLE32(m_buffer.data() + m_blockSize - 4) != Common::Adler32(m_buffer.data(), m_blockSize - 4))
    // The free list is the archive's block storage, shared by its images: no image to name.
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "free list block", block, kDamageNoOffset,
                              "its checksum does not match");
  const unsigned int slots = SlotCount();
  for (unsigned int i = 0; i < slots; ++i) {
    const unsigned int n = Common::LoadLE32(m_buffer.data() + 4 * i);
    if (n == kNone) break;
    if (n > kNone)
      ThrowDamage<CorruptImage>(COMMON_LOCATION, "free list block", block, kDamageNoOffset, "slot %u names block %u", i,
                                n);  // as above: the storage's free list
    m_free.insert(n);
  }
  m_free.insert(block);
  m_expanded.insert(block);
  const unsigned int link = Common::LoadLE32(m_buffer.data() + m_blockSize - 8);
  if (link > kNone)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "free list block", block, kDamageNoOffset, "links to block %u",
                              link);  // as above: the storage's free list
  // A chain that leads back to a descriptor already read would hand its
  // blocks out twice.
  if (link != kNone && m_expanded.count(link) == 0 && (m_pending.empty() || m_pending.back() != link))
    PushPending(link);
  m_head = link;
}

}  // namespace resizer
