#include "file/file_backup_stream.h"

#include <cstring>
#include <new>

#include "common/endian.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/file_error.h"

file_backup_raw_data_factory::~file_backup_raw_data_factory() = default;

file_backup_raw_data_factory::raw_data::~raw_data() = default;

std::unique_ptr<file_backup_raw_data_factory::raw_data> file_backup_raw_data_factory::CreateRawData(
    std::uint64_t size) {
  if (size == kDefaultSize) size = kDefaultBlockSize;
  std::unique_ptr<raw_data> block(new (std::nothrow) raw_data);
  if (block && size <= std::uint64_t(SIZE_MAX)) block->buffer.reset(new (std::nothrow) unsigned char[size]);
  if (!block || !block->buffer) {
    SetError(Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
    return nullptr;
  }
  block->length = size;
  block->capacity = size;
  return block;
}

std::unique_ptr<file_backup_raw_data_factory::raw_data> file_backup_raw_data_factory::CreateRawDataCopy(
    const void* data, std::uint64_t size) {
  std::unique_ptr<raw_data> block = CreateRawData(size);
  if (!block) return nullptr;
  // A pool may hand out another size: only a block that holds `size` bytes
  // will do, and only those bytes are its payload.
  if (!block->Fits() || block->length < size) {
    TidyRawData(std::move(block));
    SetError(Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
    return nullptr;
  }
  block->length = size;
  if (data != nullptr && size != 0) std::memcpy(block->Data(), data, static_cast<std::size_t>(size));
  return block;
}

void file_backup_raw_data_factory::TidyRawData(std::unique_ptr<raw_data>) {}

file_backup_stream::~file_backup_stream() = default;

file_backup_writer::~file_backup_writer() = default;
file_backup_reader::~file_backup_reader() = default;
backup_callback::~backup_callback() = default;
bool backup_callback::GetCanceled() const { return false; }
void backup_callback::OnAttributeLost(const Common::Error& why, const unsigned short*) {
  Common::Event(Common::kEventWarning, why);
}
int backup_callback::OwnersKept(unsigned long long) { return 1; }
void backup_callback::NoteOwnersKept(unsigned long long, bool, const unsigned short*) {}

namespace FileBackup {

namespace file_backup_stream_cpp { namespace {
// Field offsets of the record header.
constexpr std::size_t kHeaderId = 0;
constexpr std::size_t kHeaderAttributes = 4;
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kHeaderNameSize = 16;
static_assert(kHeaderNameSize + 4 == kWin32StreamHeaderSize);
} }  // namespace file_backup_stream_cpp

void Win32StreamHeader::EncodeTo(unsigned char (&out)[kWin32StreamHeaderSize]) const noexcept {
  Common::StoreLE32(out + file_backup_stream_cpp::kHeaderId, id);
  Common::StoreLE32(out + file_backup_stream_cpp::kHeaderAttributes, attributes);
  Common::StoreLE64(out + file_backup_stream_cpp::kHeaderSize, size);
  Common::StoreLE32(out + file_backup_stream_cpp::kHeaderNameSize, nameSize);
}

Win32StreamHeader Win32StreamHeader::DecodeFrom(const unsigned char (&in)[kWin32StreamHeaderSize]) noexcept {
  Win32StreamHeader h;
  h.id = Common::LoadLE32(in + file_backup_stream_cpp::kHeaderId);
  h.attributes = Common::LoadLE32(in + file_backup_stream_cpp::kHeaderAttributes);
  h.size = Common::LoadLE64(in + file_backup_stream_cpp::kHeaderSize);
  h.nameSize = Common::LoadLE32(in + file_backup_stream_cpp::kHeaderNameSize);
  return h;
}

namespace file_backup_stream_cpp { namespace {
constexpr std::size_t kXAttrNameLength = 0;
constexpr std::size_t kXAttrValueLength = 2;
static_assert(kXAttrValueLength + 8 == kXAttrRecordHeadSize);
} }  // namespace file_backup_stream_cpp

void XAttrRecordHead::EncodeTo(unsigned char (&out)[kXAttrRecordHeadSize]) const noexcept {
  Common::StoreLE16(out + file_backup_stream_cpp::kXAttrNameLength, nameLength);
  Common::StoreLE64(out + file_backup_stream_cpp::kXAttrValueLength, valueLength);
}

XAttrRecordHead XAttrRecordHead::DecodeFrom(const unsigned char (&in)[kXAttrRecordHeadSize]) noexcept {
  XAttrRecordHead h;
  h.nameLength = Common::LoadLE16(in + file_backup_stream_cpp::kXAttrNameLength);
  h.valueLength = Common::LoadLE64(in + file_backup_stream_cpp::kXAttrValueLength);
  return h;
}

}  // namespace FileBackup
