#include "file/backup/chunk_records.h"

#include "common/endian.h"
#include "file/file.h"

namespace FileBackup {

namespace chunk_records_cpp { namespace {
constexpr std::size_t kLength = 0;
constexpr std::size_t kType = 4;
constexpr std::size_t kOwner = 8;
constexpr std::size_t kGroup = 12;
constexpr std::size_t kMode = 16;
static_assert(kMode + 4 == kPosixHeadSize);
static_assert(kPosixHeadSize + 8 == kPosixDeviceSize);
static_assert(kPosixHeadSize + 2 + 2 == kPosixLinkBaseSize);
static_assert(kTimesSize == 2 * sizeof(std::int64_t));
} }  // namespace chunk_records_cpp

void PosixHead::EncodeTo(unsigned char* out) const noexcept {
  Common::StoreLE32(out + chunk_records_cpp::kLength, length);
  Common::StoreLE32(out + chunk_records_cpp::kType, type);
  Common::StoreLE32(out + chunk_records_cpp::kOwner, owner);
  Common::StoreLE32(out + chunk_records_cpp::kGroup, group);
  Common::StoreLE32(out + chunk_records_cpp::kMode, mode);
}

PosixHead PosixHead::DecodeFrom(const unsigned char* in) noexcept {
  PosixHead h;
  h.length = Common::LoadLE32(in + chunk_records_cpp::kLength);
  h.type = Common::LoadLE32(in + chunk_records_cpp::kType);
  h.owner = Common::LoadLE32(in + chunk_records_cpp::kOwner);
  h.group = Common::LoadLE32(in + chunk_records_cpp::kGroup);
  h.mode = Common::LoadLE32(in + chunk_records_cpp::kMode);
  return h;
}

std::size_t PosixRecordSize(unsigned int type, std::size_t linkUnits) noexcept {
  if (type == FILE_TYPE_CHAR_DEVICE || type == FILE_TYPE_BLOCK_DEVICE) return kPosixDeviceSize;
  if (type == FILE_TYPE_SYMLINK) return kPosixLinkBaseSize + 2 * linkUnits;
  return kPosixHeadSize;
}

void Times::EncodeTo(unsigned char* out) const noexcept {
  Common::StoreLE64(out, static_cast<std::uint64_t>(modification));
  Common::StoreLE64(out + 8, static_cast<std::uint64_t>(creation));
}

Times Times::DecodeFrom(const unsigned char* in) noexcept {
  Times t;
  t.modification = static_cast<std::int64_t>(Common::LoadLE64(in));
  t.creation = static_cast<std::int64_t>(Common::LoadLE64(in + 8));
  return t;
}

}  // namespace FileBackup
