#include "archive/title.h"


#include <cstring>

#include "archive/errors.h"
#include "archive/layout.h"
#include "archive/offset_setter.h"
#include "archive/utility.h"
#include "archive/writer.h"
#include "common/crc32.h"
#include "common/endian.h"
#include "file/buffered_file.h"
#include "file/file_error.h"

namespace Archive::Header {

namespace title_cpp { namespace {

// Positions of the fixed fields of the record.
constexpr std::size_t kReservedBytes = 32 + 16;
constexpr std::size_t kNumberAt = 8 + kReservedBytes;
static_assert(kNumberAt == 56);

bool ReadU8(i_file* file, unsigned char& v) {
  file->Read(&v, 1);
  return !file->IsErrorPending();
}
bool ReadU32(i_file* file, unsigned int& v) {
  unsigned char b[4];
  file->Read(b, 4);
  if (file->IsErrorPending()) return false;
  v = Common::LoadLE32(b);
  return true;
}
bool ReadU64(i_file* file, unsigned long long& v) {
  unsigned char b[8];
  file->Read(b, 8);
  if (file->IsErrorPending()) return false;
  v = Common::LoadLE64(b);
  return true;
}
bool ReadI64(i_file* file, long long& v) {
  unsigned long long u = 0;
  if (!ReadU64(file, u)) return false;
  v = static_cast<long long>(u);
  return true;
}
bool Skip(i_file* file, std::size_t bytes) {
  unsigned char scratch[64];
  while (bytes > 0) {
    const std::size_t piece = bytes < sizeof scratch ? bytes : sizeof scratch;
    file->Read(scratch, static_cast<unsigned long>(piece));
    if (file->IsErrorPending()) return false;
    bytes -= piece;
  }
  return true;
}
// A string that cannot be read leaves an error in the file.
bool ReadString(i_file* file, Common::WString& text) {
  if (Utility::ReadStringFromFile(file, text)) return true;
  file->SetErrorIfNone(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
  return false;
}

void PutU32(std::string& out, std::uint32_t v) {
  unsigned char b[4];
  Common::StoreLE32(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}
void PutU64(std::string& out, std::uint64_t v) {
  unsigned char b[8];
  Common::StoreLE64(b, v);
  out.append(reinterpret_cast<const char*>(b), 8);
}
void PutString(std::string& out, const Common::WString& text) {
  PutU32(out, static_cast<std::uint32_t>(text.size()));
  for (unsigned short unit : text) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
}

bool WriteBytes(file_backup_stream* stream, const std::string& bytes) {
  std::size_t at = 0;
  do {
    const std::size_t piece = std::min<std::size_t>(bytes.size() - at, 1u << 20);
    std::unique_ptr<file_backup_raw_data_factory::raw_data> block = stream->CreateRawData(piece);
    if (!block || !block->Fits() || block->length < piece) {
      stream->SetErrorIfNone(Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
      return false;
    }
    block->length = piece;
    if (piece) std::memcpy(block->Data(), bytes.data() + at, piece);
    stream->Write(std::move(block));
    if (stream->IsErrorPending()) return false;
    at += piece;
  } while (at < bytes.size());
  return true;
}

} }  // namespace title_cpp

Title::Title(const Common::WString& description, unsigned int passwordCrc, long long offset, unsigned int number,
             IncrementType type, CompressionLevel level, const std::vector<unsigned char>* keyInformation,
             const Information& additional)
    : m_version(kCurrentVersion),
      m_backupType(type),
      m_compressionLevel(level),
      m_passwordCrc(passwordCrc),
      m_number(number),
      m_description(description),
      m_offset(offset),
      m_hasKeyInformation(keyInformation != nullptr),
      m_additional(additional) {
  if (keyInformation) m_keyInformation = *keyInformation;
}

Title::Title(i_file* file, long long headerOffset, bool old)
    : m_version(kCurrentVersion), m_headerOffset(headerOffset), m_chunkId(old ? 'd' : 'e') {
  if (!file) return;
  std::string buffer;
  while (!file->IsErrorPending()) {
    const std::size_t at = buffer.size();
    if (at >= kMaxChunkBytes) {
      // A chunk of exactly the bound ends here; one byte more is damage.
      char probe = 0;
      unsigned long more = 0;
      file->Read(&probe, 1, more);
      if (more != 0)
        file->SetError(DamageIn(COMMON_LOCATION, *file, "title",
                                DamageReason("longer than the %llu bytes a title may have", kMaxChunkBytes)));
      break;
    }
    buffer.resize(at + kReadPiece);
    unsigned long done = 0;
    file->Read(buffer.data() + at, kReadPiece, done);
    buffer.resize(at + done);
    if (done < kReadPiece) break;
  }
  if (file->IsErrorPending()) return;
  buf_ifile<char> memory(buffer.data(), static_cast<long long>(buffer.size()));
  if (old) {
    InitFromOldStreamVersion(&memory);
  } else {
    InitFromStream(&memory);
    m_stored = std::move(buffer);
  }
}

void Title::InitFromStream(i_file* file) {
  const auto finish = [this] {
    // Offsets from outside: wrapping arithmetic, so that no value overflows.
    if (m_version <= MakeVersion(5, 1))
      m_compressedSize = static_cast<unsigned long long>(m_hasKeyInformation ? m_treeOffset : m_headerOffset) -
                         static_cast<unsigned long long>(m_dataOffset) - static_cast<unsigned long long>(m_offset);
    bool zero = true;
    for (unsigned int i = 0; i < Guid::kSize; ++i) zero = zero && m_id.Bytes()[i] == 0;
    if (zero) m_id = IdFromTime(m_time);
  };
  unsigned int major = 0, minor = 0;
  if (!title_cpp::ReadU32(file, major) || !title_cpp::ReadU32(file, minor)) return finish();
  m_version = MakeVersion(major, minor);
  const unsigned long long v = m_version;
  const bool legacy = IsQM91FileArchive(v);
  unsigned int type = 0, level = 0;
  if (!title_cpp::Skip(file, title_cpp::kReservedBytes) || !title_cpp::ReadU32(file, m_number) || !title_cpp::ReadI64(file, m_offset) ||
      !title_cpp::ReadI64(file, m_time) || !title_cpp::ReadString(file, m_description) || !title_cpp::ReadU32(file, m_passwordCrc) ||
      !title_cpp::ReadU32(file, type))
    return finish();
  m_backupType = static_cast<IncrementType>(type);
  if (v > MakeVersion(1, 0)) {
    if (!title_cpp::ReadU32(file, level)) return finish();
    m_compressionLevel = static_cast<CompressionLevel>(level);
  }
  if (v > MakeVersion(1, 1) && !title_cpp::ReadI64(file, m_headerOffset)) return finish();
  if (legacy && !title_cpp::Skip(file, 1)) return finish();
  if (v >= MakeVersion(3, 0) && !legacy) {
    unsigned char hasKey = 0;
    if (!title_cpp::ReadI64(file, m_dataOffset) || !title_cpp::ReadI64(file, m_treeOffset) || !title_cpp::ReadU8(file, hasKey)) return finish();
    m_hasKeyInformation = hasKey != 0;
    if (m_hasKeyInformation) {
      std::string key;
      if (!Utility::ReadStringFromFile(file, key)) {
        file->SetErrorIfNone(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
        return finish();
      }
      m_keyInformation.assign(key.begin(), key.end());
    }
  }
  if (v >= MakeVersion(5, 0) && (!title_cpp::ReadU64(file, m_backupedSize) || !title_cpp::ReadU64(file, m_unchangedSize)))
    return finish();
  if (v > MakeVersion(5, 0) && !title_cpp::Skip(file, 8)) return finish();
  if (v > MakeVersion(5, 1)) {
    unsigned char id[Guid::kSize];
    if (!title_cpp::ReadU64(file, m_compressedSize)) return finish();
    file->Read(id, Guid::kSize);
    if (file->IsErrorPending()) return finish();
    m_id = Guid::FromBytes(id);
    unsigned int count = 0;
    if (!title_cpp::ReadU32(file, count)) return finish();
    // Each pair needs bytes of its own, so a large count ends at the input's end.
    for (unsigned int i = 0; i < count; ++i) {
      Common::WString name, value;
      if (!title_cpp::ReadString(file, name) || !title_cpp::ReadString(file, value)) return finish();
      m_additional[name] = std::move(value);
    }
    unsigned char native = 0;
    if (!title_cpp::ReadU8(file, native)) return finish();
    SetLinuxNative(native != 0);
  }
  finish();
}

void Title::InitFromOldStreamVersion(i_file* file) {
  Common::WString password;
  if (title_cpp::ReadU32(file, m_number) && title_cpp::ReadI64(file, m_offset) && title_cpp::ReadI64(file, m_time)) {
    m_id = IdFromTime(m_time);
    if (title_cpp::ReadString(file, m_description) && title_cpp::ReadString(file, password)) {
      m_passwordCrc = PasswordCrc(password);
      m_compressedSize = static_cast<unsigned long long>(m_headerOffset) - static_cast<unsigned long long>(m_offset);
    }
  }
}

std::string Title::Encode() const {
  std::string out;
  title_cpp::PutU32(out, 5);
  title_cpp::PutU32(out, 2);
  out.append(title_cpp::kReservedBytes, '\0');
  title_cpp::PutU32(out, m_number);
  title_cpp::PutU64(out, static_cast<std::uint64_t>(m_offset));
  title_cpp::PutU64(out, static_cast<std::uint64_t>(m_time));
  title_cpp::PutString(out, m_description);
  title_cpp::PutU32(out, m_passwordCrc);
  title_cpp::PutU32(out, static_cast<std::uint32_t>(m_backupType));
  title_cpp::PutU32(out, static_cast<std::uint32_t>(m_compressionLevel));
  title_cpp::PutU64(out, static_cast<std::uint64_t>(m_headerOffset));
  title_cpp::PutU64(out, static_cast<std::uint64_t>(m_dataOffset));
  title_cpp::PutU64(out, static_cast<std::uint64_t>(m_treeOffset));
  out.push_back(m_hasKeyInformation ? 1 : 0);
  if (m_hasKeyInformation) {
    title_cpp::PutU32(out, static_cast<std::uint32_t>(m_keyInformation.size()));
    out.append(m_keyInformation.begin(), m_keyInformation.end());
  }
  title_cpp::PutU64(out, m_backupedSize);
  title_cpp::PutU64(out, m_unchangedSize);
  title_cpp::PutU64(out, 0);
  title_cpp::PutU64(out, m_compressedSize);
  out.append(reinterpret_cast<const char*>(m_id.Bytes()), Guid::kSize);
  title_cpp::PutU32(out, static_cast<std::uint32_t>(m_additional.size()));
  for (const auto& [name, value] : m_additional) {
    title_cpp::PutString(out, name);
    title_cpp::PutString(out, value);
  }
  out.push_back(m_linuxNativeRecorded && m_linuxNative ? 1 : 0);
  return out;
}

bool Title::Save(Writer* writer, Common::Error& error) const {
  const auto fail = [&error](const Common::Error& cause) {
    error = WrapError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR, cause);
    return false;
  };
  if (!writer) return fail(Common::Error(COMMON_LOCATION, File::kInvalidUsage));
  std::unique_ptr<FileWriter> chunk;
  Common::Error created = writer->CreateChunk(chunk, m_chunkId, OffsetSetter());
  if (created.Failed() || !chunk)
    return fail(created.Failed() ? created : Common::Error(COMMON_LOCATION, File::kWriteError));
  if (!title_cpp::WriteBytes(chunk.get(), m_stored.empty() ? Encode() : m_stored)) return fail(chunk->GetError());
  Common::Error closed = chunk->Close();
  if (closed.Failed()) return fail(closed);
  error = Common::Error();
  return true;
}

unsigned int Title::PasswordCrc(const Common::WString& password) {
  std::string bytes;
  bytes.reserve(password.size() * 2);
  for (unsigned short unit : password) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return Common::Crc32(bytes.data(), bytes.size());
}

bool Title::CheckPassword(const Common::WString& password) const { return PasswordCrc(password) == m_passwordCrc; }

Title::Guid Title::IdFromTime(long long time) {
  unsigned char bytes[Guid::kSize];
  Common::StoreLE64(bytes, static_cast<std::uint64_t>(time));
  Common::StoreLE64(bytes + 8, ~static_cast<std::uint64_t>(time));
  return Guid::FromBytes(bytes);
}

}  // namespace Archive::Header
