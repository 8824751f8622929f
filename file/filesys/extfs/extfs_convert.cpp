// The ext driver's conversions: inode times, file types and modes, extent
// entries, node headers and names.

#include <cstdint>
#include <cstring>

#include "common/error.h"
#include "common/fs_formats/ext_layout.h"
#include "common/text.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/file_error.h"
#include "file/file_name.h"
#include "file/filesys/extfs/extfs_driver.h"

namespace extfs {

namespace extfs_convert_cpp { namespace {

constexpr std::uint32_t kEpochMask = 3;
constexpr long long kNanosPerMilli = 1000000;

// Floor division, so a time before 1970 keeps a non-negative fraction as
// the kernel stores it.
long long FloorDiv(long long a, long long b) {
  const long long q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

} }  // namespace extfs_convert_cpp

long long DecodeTime(std::uint32_t seconds, std::uint32_t extra) {
  long long s = static_cast<std::int32_t>(seconds);
  const std::uint32_t epoch = extra & extfs_convert_cpp::kEpochMask;
  // Writers before the current rule OR-ed sign-extended seconds into the
  // epoch bits, so times before 1970 carry epoch 3 with bit 31 set.
  if (!(epoch == extfs_convert_cpp::kEpochMask && (seconds & 0x80000000u) != 0)) s += static_cast<long long>(epoch) << 32;
  return s * 1000 + static_cast<long long>(extra >> 2) / extfs_convert_cpp::kNanosPerMilli;
}

std::uint32_t EncodeTime(long long milliseconds) {
  return static_cast<std::uint32_t>(extfs_convert_cpp::FloorDiv(milliseconds, 1000));
}

void EncodeTime(long long milliseconds, std::uint32_t& seconds, std::uint32_t& extra) {
  const long long s = extfs_convert_cpp::FloorDiv(milliseconds, 1000);
  const long long fraction = milliseconds - s * 1000;
  seconds = static_cast<std::uint32_t>(s);
  const long long low = static_cast<std::int32_t>(seconds);
  const std::uint32_t epoch = static_cast<std::uint32_t>(((s - low) >> 32) & extfs_convert_cpp::kEpochMask);
  extra = epoch | static_cast<std::uint32_t>(fraction * extfs_convert_cpp::kNanosPerMilli) << 2;
}

long long ClampTime(long long milliseconds, bool extra) {
  // Seconds alone reach from late 1901 to early 2038; the epoch bits of an
  // extra field carry them further. A time past either end is kept at that
  // end, as the kernel keeps it: encoded as it is, it would wrap into
  // another century. With the extra field the end is 2310-04-04: epoch 3
  // with bit 31 of the seconds set is also the old encoding of a time
  // before 1970, which DecodeTime reads and e2fsck offers to restore.
  constexpr long long kLowest = static_cast<long long>(INT32_MIN) * 1000;
  constexpr long long kHighestPlain = static_cast<long long>(INT32_MAX) * 1000 + 999;
  constexpr long long kHighestExtra = (static_cast<long long>(INT32_MAX) + (2LL << 32)) * 1000 + 999;
  const long long highest = extra ? kHighestExtra : kHighestPlain;
  return milliseconds < kLowest ? kLowest : milliseconds > highest ? highest : milliseconds;
}

unsigned int GetDefaultPermissions(file_type type) {
  if (type == FILE_TYPE_DIRECTORY) return 0755;
  if (type == FILE_TYPE_SYMLINK) return 0777;
  return 0644;
}

namespace extfs_convert_cpp { namespace {

struct KindRow {
  file_type type;
  unsigned char code;
  std::uint16_t mode;
};
constexpr KindRow kKinds[] = {
    {FILE_TYPE_REGULAR, 1, kModeRegular},      {FILE_TYPE_CHAR_DEVICE, 3, kModeCharDevice},
    {FILE_TYPE_BLOCK_DEVICE, 4, kModeBlockDevice}, {FILE_TYPE_FIFO, 5, kModeFifo},
    {FILE_TYPE_SOCKET, 6, kModeSocket},        {FILE_TYPE_SYMLINK, 7, kModeSymlink},
    {FILE_TYPE_DIRECTORY, 2, kModeDirectory},
};

} }  // namespace extfs_convert_cpp

file_type ConvertDirEntry(unsigned char code) {
  for (const extfs_convert_cpp::KindRow& row : extfs_convert_cpp::kKinds)
    if (row.code == code) return row.type;
  return FILE_TYPE_UNKNOWN_DRIVE;
}

unsigned char ConvertToDirEntry(file_type type) {
  for (const extfs_convert_cpp::KindRow& row : extfs_convert_cpp::kKinds)
    if (row.type == type) return row.code;
  return 0;
}

file_type ConvertFileMode(std::uint16_t mode, unsigned long long modeByte) {
  for (const extfs_convert_cpp::KindRow& row : extfs_convert_cpp::kKinds)
    if (row.mode == (mode & kModeTypeMask)) return row.type;
  ThrowCorruptedAt(COMMON_LOCATION, "inode mode", mode, modeByte, "unknown file type 0%o", static_cast<unsigned int>(mode & kModeTypeMask));
}

std::uint16_t ConvertToFileMode(file_type type) {
  for (const extfs_convert_cpp::KindRow& row : extfs_convert_cpp::kKinds)
    if (row.type == type) return row.mode;
  throw Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
}

Extent ConvertExt(const ext4_extent& e) {
  Extent out;
  out.logical = e.ee_block.get();
  out.physical = e.ee_start_lo.get() | static_cast<unsigned long long>(e.ee_start_hi.get()) << 32;
  const unsigned int len = e.ee_len.get();
  out.uninitialized = len > kInitializedExtentMax;
  out.length = out.uninitialized ? len - kInitializedExtentMax : len;
  return out;
}

// Extents the writer made, not read: there is no byte of the volume to name.
ext4_extent ConvertExt(const Extent& e) {
  if (e.length > (e.uninitialized ? kInitializedExtentMax - 1 : kInitializedExtentMax) || e.logical > 0xFFFFFFFFull ||
      e.physical >> 48 != 0)
    ThrowCorrupted(COMMON_LOCATION, "extent", e.logical, "%llu blocks at %llu do not fit an extent entry", static_cast<unsigned long long>(e.length),
                   e.physical);
  ext4_extent out{};
  out.ee_block.set(static_cast<std::uint32_t>(e.logical));
  out.ee_len.set(static_cast<std::uint16_t>(e.length + (e.uninitialized ? kInitializedExtentMax : 0)));
  out.ee_start_lo.set(static_cast<std::uint32_t>(e.physical));
  out.ee_start_hi.set(static_cast<std::uint16_t>(e.physical >> 32));
  return out;
}

unsigned int ValidateHeader(const ext4_extent_header& header, unsigned int available, const char* kind,
                            unsigned long long number, unsigned long long offset) {
  resizer::ExtentHeaderReason reason;
  if (!resizer::CheckExtentHeader(header, available, reason))
    ThrowCorruptedAt(COMMON_LOCATION, kind, number, offset, "%s", reason);
  // An index node without entries leads nowhere; the driver never writes one.
  if (header.eh_depth.get() > 0 && header.eh_entries.get() == 0)
    ThrowCorruptedAt(COMMON_LOCATION, kind, number, offset, "an index without entries");
  return 12 * header.eh_max.get() + 12;
}

// Names travel as the local file system's names do (file/file_name.h), with
// UTF-8 as the encoding: a byte that is no part of UTF-8 as an escape, so
// every name turns back into its bytes, and two names that differ in bytes
// that are no UTF-8 stay two names.
std::string ConvertToFs(const FileSystemDriver::ustring& name) {
  std::string out;
  // No entry has a name that holds half a surrogate pair, and none can be
  // given one: looking such a name up finds nothing, rather than the entry
  // of a name with a stand-in character.
  if (!FileNameToUtf8(name.data(), name.size(), out))
    throw Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
  return out;
}

std::string ConvertNewNameToFs(const FileSystemDriver::ustring& name) {
  std::string out;
  if (!FileNameToUtf8(name.data(), name.size(), out))
    throw Common::Error(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
  return out;
}

FileSystemDriver::ustring ConvertFromFs(const unsigned char* name, unsigned long length) {
  const Common::WString text = FileNameFromUtf8(reinterpret_cast<const char*>(name), length);
  return FileSystemDriver::ustring(text.begin(), text.end());
}

}  // namespace extfs
