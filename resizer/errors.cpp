#include "resizer/errors.h"

#include <cstdio>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/text.h"

namespace resizer {

void ThrowInternal(unsigned long long location, const char* text) {
  throw Common::Error(location, kInternalError, text);
}

void ThrowLargerThanPartition(unsigned long long location, unsigned long long fsSectors,
                              unsigned long long partitionSectors) {
  char text[160];
  std::snprintf(text, sizeof text, "The file system is larger than its partition: %llu sectors in a partition of %llu",
                fsSectors, partitionSectors);
  throw ErrorInSuperblock(location, InvalidPartitionSize::kCode, Common::Utf8ToWString(text).c_str());
}

namespace errors_cpp { namespace {

template <class E>
[[noreturn]] void ThrowKind() {
  throw E(COMMON_LOCATION);
}

using Thrower = void (*)();

// Indexed by n; null for the numbers without a class.
constexpr Thrower kResizerThrowers[] = {
    nullptr,                                 // 0 success
    nullptr,                                 // 1 internal
    &ThrowKind<NotEnoughMemory>,             // 2
    &ThrowKind<ReadError>,                   // 3
    &ThrowKind<WriteError>,                  // 4
    &ThrowKind<InvalidFileSystem>,           // 5
    &ThrowKind<InvalidPartitionSize>,        // 6
    &ThrowKind<FormatImpossible>,            // 7
    &ThrowKind<ResizeImpossible>,            // 8
    &ThrowKind<UnableToSetVolumeLabel>,      // 9
    &ThrowKind<UnsupportedFSVersion>,        // 10
    &ThrowKind<CorruptFAT>,                  // 11
    nullptr,                                 // 12
    nullptr,                                 // 13
    &ThrowKind<CorruptDirectory>,            // 14
    &ThrowKind<InvalidFileSize>,             // 15
    &ThrowKind<UnsupportedFS>,               // 16
    &ThrowKind<CorruptGroupDescriptor>,      // 17
    &ThrowKind<CorruptInode>,                // 18
    &ThrowKind<InconsistentLinkCount>,       // 19
    &ThrowKind<InvalidBlockList>,            // 20
    &ThrowKind<DiskFull>,                    // 21
    &ThrowKind<CorruptBlockBitmap>,          // 22
    &ThrowKind<CorruptInodeBitmap>,          // 23
    &ThrowKind<CorruptMFTBitmap>,            // 24
    &ThrowKind<CorruptFileRecord>,           // 25
    &ThrowKind<InvalidFileReference>,        // 26
    &ThrowKind<CorruptAttributeList>,        // 27
    &ThrowKind<CorruptRunList>,              // 28
    &ThrowKind<CorruptNode>,                 // 29
    &ThrowKind<UnfinishedTransactions>,      // 30
    &ThrowKind<UnsupportedImageVersion>,     // 31
    &ThrowKind<CorruptImage>,                // 32
    &ThrowKind<SnapshotError>,               // 33
    &ThrowKind<Canceled>,                    // 34
    &ThrowKind<BadBlocks>,                   // 35
    &ThrowKind<MergeImpossible>,             // 36
    &ThrowKind<CorruptIndex>,                // 37
    &ThrowKind<LimitOf32Bit>,                // 38
    &ThrowKind<EncryptionError>,             // 39
    nullptr,                                 // 40
    &ThrowKind<DedupInvalid>,                // 41
    &ThrowKind<DiskQuotaOverflow>,           // 42
    nullptr,                                 // 43
    &ThrowKind<SectorNotStored>,             // 44
    &ThrowKind<SectorSizeMismatch>,          // 45
};

} }  // namespace errors_cpp

Common::Error ChunkDamage(unsigned long long location, unsigned long long chunk, unsigned long long offset,
                          unsigned long long size, const Common::Error& cause) {
  const unsigned short* text = offset == kUnknownChunkOffset ? TEXT_RESERR_CorruptChunkJob : TEXT_RESERR_CorruptChunk;
  // The decoder's finding is the cause; the record names the chunk only.
  Common::Error error = Common::MakeDamageError(location, CorruptImage::kCode, std::basic_string_view<unsigned short>(text),
                                                {}, "chunk", chunk, offset, {}, {{"size", size}});
  error.AddSuberror(cause);
  return error;
}

Common::Error MakeDamage(unsigned long long location, unsigned int code, const unsigned short* head, const char* kind,
                         unsigned long long number, unsigned long long offset, const char* format, va_list args) {
  char reason[201] = {};
  if (format != nullptr) std::vsnprintf(reason, sizeof reason, format, args);
  const std::string_view object = kind != nullptr ? kind : "object";
  const std::basic_string<unsigned short> text = Common::FillDamageText(head, object, number, reason);
  return Common::MakeDamageError(location, code, std::basic_string_view<unsigned short>(text), {}, object, number,
                                 offset, reason);
}

Common::Error Damage(unsigned long long location, unsigned int code, const unsigned short* head, const char* kind,
                     unsigned long long number, unsigned long long offset, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Common::Error error = MakeDamage(location, code, head, kind, number, offset, format, args);
  va_end(args);
  return error;
}

Common::Error DecodeResizerError(unsigned int n) {
  if (n == 0) return Common::Error();
  NewHandler handler;
  try {
    constexpr unsigned int count = sizeof(errors_cpp::kResizerThrowers) / sizeof(errors_cpp::kResizerThrowers[0]);
    if (n < count && errors_cpp::kResizerThrowers[n] != nullptr) errors_cpp::kResizerThrowers[n]();
    ThrowInternal(COMMON_LOCATION, "Internal error: unknown error");
  } catch (const Common::Error& e) {
    return e;
  }
}

namespace errors_cpp { namespace {
// The object a damage record names first ("catalog node"), or empty for
// anything that is no damage record or names its partition already.
std::string_view DamagedObject(const Common::Error& error) {
  if (!error.Failed()) return {};
  const char* fields = error.GetFieldList();
  if (fields == nullptr) return {};
  // A damage record lists its object, then "offset" and "reason".
  const std::string_view list(fields);
  const std::size_t comma = list.find(',');
  if (comma == std::string_view::npos || list.compare(comma + 1, 7, "offset,") != 0) return {};
  if (list.substr(0, comma) == "partition") return {};
  return list.substr(0, comma);
}
} }  // namespace errors_cpp

Common::WString WordsOnPartition(const Common::Error& error, unsigned long long partition, std::string_view place) {
  Common::WString text = error.GetText();
  if (partition == 0 || errors_cpp::DamagedObject(error).empty()) return text;
  // A text the display fills from the fields by their places keeps them.
  if (text.find(u'{') != Common::WString::npos) return text;
  const unsigned long long offset = error.GetNumber("offset");
  if (offset == kDamageNoOffset) return text;
  char words[48];
  std::snprintf(words, sizeof words, ", at byte %llu of ", offset);
  const std::string_view tail(words);
  text.append(tail.begin(), tail.end());
  text.append(place.begin(), place.end());
  return text;
}

void ThrowFileError(unsigned long long location, unsigned int code, const unsigned short* message,
                    const Common::Error& cause) {
  unsigned int thrownCode = code;
  const unsigned short* text = message;
  switch (cause.GetCode()) {
    case 0x40004:
      thrownCode = DiskFull::kCode;
      text = TEXT_RESERR_DiskFull;
      break;
    case 0x40006:
      thrownCode = NotEnoughMemory::kCode;
      text = TEXT_RESERR_NotEnoughMemory;
      break;
    case 0x4000D:
      if (code == ReadError::kCode) {
        thrownCode = CorruptImage::kCode;
        text = TEXT_RESERR_CorruptImage;
      }
      break;
    case 0x4000F:
      thrownCode = Canceled::kCode;
      text = TEXT_RESERR_Canceled;
      break;
    default:
      break;
  }
  Common::Error error(location, thrownCode, text);
  if (cause.Failed()) error.AddSuberror(cause);
  throw error;
}

}  // namespace resizer
