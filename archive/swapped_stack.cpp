#include "archive/swapped_stack.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "archive/errors.h"
#include "archive/temp_file.h"
#include "common/endian.h"
#include "common/guid.h"
#include "common/text.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace Archive {

namespace swapped_stack_cpp { namespace {

Common::Error SwapWriteFailure(unsigned long long location, const Common::Error& cause) {
  return WrapError(location, File::kWriteError, TEXT_FILE_WRITE_ERROR, cause);
}

Common::Error SwapReadFailure(unsigned long long location, const Common::Error& cause) {
  return WrapError(location, File::kReadError, TEXT_FILE_READ_ERROR, cause);
}

Common::Error SwapDamaged(unsigned long long location, std::string_view reason) {
  return SwapReadFailure(location, Damage(location, "swap file", reason));
}

// Writes everything or says why not; a short count without an error is a
// full disk.
Common::Error WriteAll(o_file* file, const void* data, unsigned long size) {
  unsigned long done = 0;
  file->Write(data, size, done);
  if (!file->IsErrorPending() && done < size)
    file->SetError(Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
  return file->GetError();
}

Common::Error ReadAll(i_file* file, void* data, unsigned long size) {
  if (size == 0) return Common::Error();
  unsigned long done = 0;
  file->Read(data, size, done);
  if (!file->IsErrorPending() && done < size)
    file->SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
  return file->GetError();
}

// Reads one block of the swap file sequentially through a buffer of its own,
// never past the block's trailer.
class SwapBlockReader : public i_file {
 public:
  SwapBlockReader(rio_file* file, long long length) : m_file(file), m_left(length) {}

  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    done = 0;
    auto* out = static_cast<unsigned char*>(buffer);
    while (done < size) {
      if (m_at == m_filled) {
        if (m_left == 0) return;
        const unsigned long want = static_cast<unsigned long>(std::min<long long>(m_left, kChunk));
        m_chunk.resize(kChunk);
        unsigned long got = 0;
        m_file->Read(m_chunk.data(), want, got);
        if (m_file->IsErrorPending()) {
          SetError(m_file->GetError());
          return;
        }
        if (got == 0) return;
        m_left -= static_cast<long long>(got);
        m_filled = got;
        m_at = 0;
      }
      const unsigned long n = std::min<unsigned long>(size - done, m_filled - m_at);
      std::memcpy(out + done, m_chunk.data() + m_at, n);
      m_at += n;
      done += n;
    }
  }
  using i_file::Read;

 private:
  static constexpr long long kChunk = 256 * 1024;
  rio_file* m_file;
  long long m_left;
  std::vector<unsigned char> m_chunk;
  unsigned long m_filled = 0;
  unsigned long m_at = 0;
};

void AppendString(std::vector<unsigned char>& out, const Common::WString& text) {
  const std::size_t at = out.size();
  out.resize(at + 4 + 2 * text.size());
  Common::StoreLE32(out.data() + at, static_cast<std::uint32_t>(2 * text.size()));
  unsigned char* p = out.data() + at + 4;
  for (unsigned short unit : text) {
    Common::StoreLE16(p, unit);
    p += 2;
  }
}

Common::Error ReadString(i_file* file, Common::WString& text) {
  unsigned char length[4];
  if (Common::Error error = ReadAll(file, length, 4); error.Failed()) return SwapReadFailure(COMMON_LOCATION, error);
  const std::uint32_t bytes = Common::LoadLE32(length);
  // The length comes from a file: checked before it sizes anything.
  if (bytes % 2 != 0 || bytes > kMaxSerializedStringBytes)
    return SwapDamaged(COMMON_LOCATION, DamageReason("a string of %u bytes", static_cast<unsigned int>(bytes)));
  std::vector<unsigned char> raw(bytes);
  if (Common::Error error = ReadAll(file, raw.data(), bytes); error.Failed())
    return SwapReadFailure(COMMON_LOCATION, error);
  text.resize(bytes / 2);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = Common::LoadLE16(raw.data() + 2 * i);
  return Common::Error();
}

} }  // namespace swapped_stack_cpp

SerializableItem::~SerializableItem() = default;

Common::Error MakeRenameStackEmpty(unsigned long long location) { return MakeError(location, kRenameStackEmpty); }

void TempFileRec::AppendTo(std::vector<unsigned char>& out) const {
  swapped_stack_cpp::AppendString(out, dirPath);
  swapped_stack_cpp::AppendString(out, tempName);
  swapped_stack_cpp::AppendString(out, targetName);
  swapped_stack_cpp::AppendString(out, shortName);
  const std::size_t at = out.size();
  out.resize(at + 12);
  Common::StoreLE32(out.data() + at, ext2Flags);
  Common::StoreLE64(out.data() + at + 4, static_cast<std::uint64_t>(position));
}

Common::Error TempFileRec::Serialize(o_file* file) const {
  std::vector<unsigned char> bytes;
  bytes.reserve(SerializedSize());
  AppendTo(bytes);
  if (Common::Error error = swapped_stack_cpp::WriteAll(file, bytes.data(), static_cast<unsigned long>(bytes.size())); error.Failed())
    return swapped_stack_cpp::SwapWriteFailure(COMMON_LOCATION, error);
  return Common::Error();
}

Common::Error TempFileRec::Deserialize(i_file* file) {
  for (Common::WString* text : {&dirPath, &tempName, &targetName, &shortName}) {
    if (Common::Error error = swapped_stack_cpp::ReadString(file, *text); error.Failed()) return error;
  }
  unsigned char tail[12];
  if (Common::Error error = swapped_stack_cpp::ReadAll(file, tail, sizeof tail); error.Failed())
    return swapped_stack_cpp::SwapReadFailure(COMMON_LOCATION, error);
  ext2Flags = Common::LoadLE32(tail);
  position = static_cast<long long>(Common::LoadLE64(tail + 4));
  return Common::Error();
}

SwapFile::~SwapFile() { Cleanup(); }

void SwapFile::Cleanup() {
  if (!m_file) return;
  m_file.reset();
  // Our own file in our private directory; when it is gone already there is
  // nothing left to do.
  (void)::unlink(m_path.c_str());
  m_path.clear();
}

Common::Error SwapFile::RestoreError(const Common::Error& cause) {
  return WrapError(COMMON_LOCATION, File::kRestoreError, TEXT_FILE_RESTORE_ERROR, cause);
}

Common::Error SwapFile::BeginBlock(bool fresh) {
  m_buffer.clear();
  if (fresh || !m_file) {
    // An emptied file holds nothing: it goes before a new one starts.
    Cleanup();
    Common::GuidTemplate<Common::LittleEndian> guid;
    if (!Common::CreateGuid(guid, nullptr))
      return RestoreError(Common::Error(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
    std::string path;
    std::unique_ptr<rio_file> file;
    if (Common::Error error =
            Utility::CreateTemporaryFile(Common::Utf8ToWString(Common::Guid2Text(guid)), path, file);
        error.Failed())
      return RestoreError(error);
    m_file = std::move(file);
    m_path = std::move(path);
  }
  m_blockStart = m_file->SeekEnd(0);
  if (m_file->IsErrorPending()) return RestoreError(m_file->GetError());
  return Common::Error();
}

Common::Error SwapFile::FlushBuffer() {
  if (m_buffer.empty()) return Common::Error();
  Common::Error error = swapped_stack_cpp::WriteAll(m_file.get(), m_buffer.data(), static_cast<unsigned long>(m_buffer.size()));
  m_buffer.clear();
  if (error.Failed()) return swapped_stack_cpp::SwapWriteFailure(COMMON_LOCATION, error);
  return Common::Error();
}

Common::Error SwapFile::AbortBlock(const Common::Error& error) {
  m_buffer.clear();
  // The stack keeps its records in memory; cutting the half-written block
  // off keeps the file's last 8 bytes pointing at its last whole block.
  (void)m_file->GetError();
  m_file->Truncate(m_blockStart);
  (void)m_file->GetError();  // the block's own failure is what the caller needs to hear
  (void)m_file->SeekEnd(0);
  (void)m_file->GetError();
  return RestoreError(error);
}

Common::Error SwapFile::EndBlock() {
  const std::size_t at = m_buffer.size();
  m_buffer.resize(at + 8);
  Common::StoreLE64(m_buffer.data() + at, static_cast<std::uint64_t>(m_blockStart));
  if (Common::Error error = FlushBuffer(); error.Failed()) return AbortBlock(error);
  m_file->Flush();
  if (m_file->IsErrorPending()) return AbortBlock(m_file->GetError());
  return Common::Error();
}

Common::Error SwapFile::OpenLastBlock(long long& start, std::unique_ptr<i_file>& reader) {
  if (!m_file) return RestoreError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
  const long long end = m_file->SeekEnd(0);
  if (m_file->IsErrorPending())
    return WrapError(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR, m_file->GetError());
  if (end < 8) return swapped_stack_cpp::SwapDamaged(COMMON_LOCATION, DamageReason("%lld bytes, no room for its trailer", end));
  m_file->Seek(end - 8);
  if (m_file->IsErrorPending())
    return WrapError(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR, m_file->GetError());
  unsigned char trailer[8];
  if (Common::Error error = swapped_stack_cpp::ReadAll(m_file.get(), trailer, 8); error.Failed())
    return swapped_stack_cpp::SwapReadFailure(COMMON_LOCATION, error);
  const std::uint64_t blockStart = Common::LoadLE64(trailer);
  if (blockStart > static_cast<std::uint64_t>(end - 8))
    return swapped_stack_cpp::SwapDamaged(
        COMMON_LOCATION, DamageReason("its last block starts at byte %llu, past the %lld before its trailer",
                                      static_cast<unsigned long long>(blockStart), end - 8));
  start = static_cast<long long>(blockStart);
  m_file->Seek(start);
  if (m_file->IsErrorPending())
    return WrapError(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR, m_file->GetError());
  reader = std::make_unique<swapped_stack_cpp::SwapBlockReader>(m_file.get(), end - 8 - start);
  return Common::Error();
}

Common::Error SwapFile::CutAt(long long start) {
  m_file->Seek(start);
  if (m_file->IsErrorPending())
    return WrapError(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR, m_file->GetError());
  m_file->Truncate(start);
  if (m_file->IsErrorPending()) return RestoreError(m_file->GetError());
  return Common::Error();
}

}  // namespace Archive
