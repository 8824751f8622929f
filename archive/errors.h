#pragma once

// Errors of the file archive (module 0x17): the codes the archive layer
// raises, the record classes it attaches to them and the makers that build
// those records. The file module's codes (file/file_error.h) travel beside
// them, each with its TEXT_FILE_ message.
//
// Every record answers its text, its typed fields by exact name (case
// included) and a field list that ends with "$module"; a field is read only
// through the accessor of its own kind. A maker never fails: code 0 gives the
// empty error, a record that cannot be allocated the shared out-of-memory
// error.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

class i_file;
class ri_file;

namespace Archive {

constexpr unsigned int kErrorModule = 0x17;

// The archive holds no point in time, or the volumes of one cannot be
// described (then with the reason as cause).
constexpr unsigned int kNoPointInTime = 0x170002;
// No point in time of the number asked for.
constexpr unsigned int kPointInTimeNotFound = 0x170003;
// The archive's version may not be appended to (VersionViolationErrorClass).
constexpr unsigned int kVersionViolation = 0x170004;
// The archive cannot be opened or appended to; the reason is the cause.
constexpr unsigned int kArchiveCorrupted = 0x170012;
// The compression library failed (ZlibError).
constexpr unsigned int kZlibFailed = 0x170018;
// An item was skipped (ItemSkippedErrorClass).
constexpr unsigned int kItemSkipped = 0x170019;
// A snapshot of a selected file or directory could not be made.
constexpr unsigned int kSnapshotNotCreated = 0x17001A;
// The temporary ordered store failed (the ItzamError classes).
constexpr unsigned int kItzamFailed = 0x17001B;
// The index of an archive's items could not be made or written in the
// temporary folder (its path in "Path"); the cause's first record is the
// file error (0x40004 full, else 0x4000A), the system's reason below it.
constexpr unsigned int kTemporaryFolderFailed = 0x17001F;
// A hash item cache could not get its receiver or start its thread.
constexpr unsigned int kHashCacheFailed = 0x17001C;
// The same code where an item's data cannot be opened or fetched by its hash
// (the reason, when there is one, as cause).
constexpr unsigned int kItemDataUnavailable = 0x17001C;

// A version as the archive keeps it in memory: major in the high 32 bits.
constexpr unsigned long long MakeVersion(unsigned int major, unsigned int minor) {
  return (static_cast<unsigned long long>(major) << 32) | minor;
}
// "major.minor" in decimal, no grouping, no leading zeros: 5.2 gives "5.2".
Common::WString VersionText(unsigned long long version);

// The record classes. Each is a Common::Error whose constructor builds the
// record; like every error kind it adds no data, so handlers of
// Common::Error catch it.

// Text: the compression library's message (8-bit, widened; empty when it
// set none). Fields "code" (number: the library's result). Code 0x170018.
class ZlibError : public Common::Error {
 public:
  ZlibError(unsigned long long location, const char* message, int result) noexcept;
  // For what the archive finds in a stream itself: a message-table text.
  ZlibError(unsigned long long location, const unsigned short* message, int result) noexcept;
};

// Text TEXT_ITZAM_ERROR. Fields "code" (number), "description" (8-bit).
// Code 0x17001B. A narrow text given as null is no text (its accessor
// answers null), unlike an empty one, here and in the two kinds below.
class ItzamError : public Common::Error {
 public:
  ItzamError(unsigned long long location, long long code, const char* description) noexcept;
};

// Text TEXT_ITZAM_ERROR. Fields "functionName" (8-bit), "code", "description".
class ItzamErrorWithFunctionName : public Common::Error {
 public:
  ItzamErrorWithFunctionName(unsigned long long location, const char* functionName, long long code,
                             const char* description) noexcept;
};

// Text TEXT_ITZAM_ERROR. Fields "itemName" (UTF-16), "code", "description".
class ItzamErrorWithItemName : public Common::Error {
 public:
  ItzamErrorWithItemName(unsigned long long location, const Common::WString& itemName, long long code,
                         const char* description) noexcept;
};

// The five classes built only through the makers below:
//   BaseArchiveErrorClass             empty text, "Path"
//   BaseArchiveErrorClassWithMessage  the caller's message, "Path"
//   VersionViolationErrorClass        TEXT_ARCHIVE_UNSUPPORTED_VERSION, "Version", "CurrentVersion"
//   CommitErrorClass                  TEXT_ARCHIVE_COMMIT_FAILED, "Files"
//   ItemSkippedErrorClass             TEXT_ARCHIVE_ITEM_SKIPPED, "Path"
// All their fields are UTF-16.

// A record with the code and no text or field.
// Damage the archive's reader found in the item `path` (its data disagrees
// with the item tree's record): the corrupted code, the item's path in the
// text and `reason`, made by Common::MakeDamageError.
Common::Error ItemDamage(const Common::WString& path, std::string_view reason);

class CachedFile;
class Reader;
// Damage of the archive's `what` ("chunk", "tail", "title", "block list")
// found where it lies at archive byte `at`: the corrupted code, the volume
// that holds the byte with the offset in that volume's data (the archive
// byte alone when the source has no volumes), and `reason`, what was
// expected and what was found. A `cause` that names its place already (the
// chunk's own CRC check below a failed list) is the answer as it stands;
// any other failed one becomes the cause. All the file archive's damage is
// made here or by Damage and ItemDamage, through Common::MakeDamageError;
// the fields are "volume" (when known), `what` (the archive byte), "offset"
// and "reason".
Common::Error DamageAt(unsigned long long location, ri_file& source, long long at, std::string_view what,
                       std::string_view reason, const Common::Error& cause = Common::Error());
Common::Error DamageAt(unsigned long long location, CachedFile& cache, long long at, std::string_view what,
                       std::string_view reason, const Common::Error& cause = Common::Error());
// Through the reader's cache; a reader of another kind knows no volumes.
Common::Error DamageAt(unsigned long long location, Reader& reader, long long at, std::string_view what,
                       std::string_view reason, const Common::Error& cause = Common::Error());
// Damage of the `what` read out of `chunk`: of the chunk at its place when
// it is a chunk stream of the archive ("the chunk at byte 4410: block
// list: a block past the end of its stream"), else as Damage.
Common::Error DamageIn(unsigned long long location, const i_file& chunk, std::string_view what,
                       std::string_view reason, const Common::Error& cause = Common::Error());
// Damage of a structure whose place the reader of its item or chunk adds
// (ItemDamage or DamageAt, with this as cause).
Common::Error Damage(unsigned long long location, std::string_view what, std::string_view reason,
                     const Common::Error& cause = Common::Error());
// A damage reason made printf-style (at most 200 bytes kept).
std::string DamageReason(const char* format, ...) __attribute__((format(printf, 1, 2)));
// `error` with `cause` as its cause when that failed.
Common::Error WithCause(Common::Error error, const Common::Error& cause);
// True for damage that names its place: a volume, an archive byte or an
// item, anywhere in its chain.
bool NamesItsPlace(const Common::Error& error) noexcept;
// True where the system failed a read in `error`'s chain (a server gone, a
// failing disk): that says nothing of the archive's bytes, and is said as
// the read's failure, not as damage.
bool SystemFailed(const Common::Error& error) noexcept;

Common::Error MakeError(unsigned long long location, unsigned int code) noexcept;
Common::Error MakeErrorWithPath(unsigned long long location, unsigned int code,
                                const Common::WString& path) noexcept;
// `message`: a message-table template (null: no text).
Common::Error MakeErrorWithMessageAndPath(unsigned long long location, unsigned int code,
                                          const unsigned short* message,
                                          const Common::WString& path) noexcept;
Common::Error MakeItemSkippedError(unsigned long long location, unsigned int code,
                                   const Common::WString& path) noexcept;
// "Files" holds the paths joined with ", ".
Common::Error MakeCommitError(unsigned long long location, unsigned int code,
                              const std::vector<Common::WString>& paths) noexcept;
// Code 0x170004, "Version" and "CurrentVersion" as VersionText gives them.
Common::Error MakeVersionViolationError(unsigned long long location, const unsigned long long& found,
                                        const unsigned long long& current) noexcept;

// The archive's way of reporting another operation's failure: a new error of
// `code` with the message-table text `message` whose cause is `cause`.
Common::Error WrapError(unsigned long long location, unsigned int code, const unsigned short* message,
                        const Common::Error& cause) noexcept;

}  // namespace Archive
