#pragma once

// The host's result codes: 0 success, 1 to 28 file errors (the file error
// code minus 0x40000), 15 also a cancelled operation, 30 to 63 errors of the
// disk-administration engine, 64 any other failure, 65 an invalid argument,
// 66 a restore whose boot repair is incomplete.
// The mappings into them, the result of a committed operation, the logging
// of error records, and the helpers with which the host builds serialised
// error records to hand back through its proxy client.

#include "common/error.h"
#include "common/export.h"

class file_object;

namespace Vantorell::Backup {
class ISnapshot;
}

namespace Host {

constexpr unsigned int kResultOk = 0;
constexpr unsigned int kResultDiskFull = 4;
constexpr unsigned int kResultCancelled = 15;
constexpr unsigned int kResultFailure = 64;
constexpr unsigned int kResultInvalidArgument = 65;
// The restored data is written, but the boot repair after it left
// something unrepaired (engine error 40).
constexpr unsigned int kResultBootRepairIncomplete = 66;

// The imaging errors that the engine's resizer_error property reports.
constexpr unsigned long long kResizerDiskFull = 0x70015;
constexpr unsigned long long kResizerCancelled = 0x70022;

}  // namespace Host

// 0 gives 0, 0x40001 to 0x4001C give 1 to 28; any other code is logged and
// gives 64.
KESTROM_EXPORT unsigned int CommonErrorCode2RetCode(int code);
// The code of the innermost real error of `e`'s cause chain; 0 for success.
KESTROM_EXPORT unsigned int GetFirstErrorCode(const Common::Error& e);
KESTROM_EXPORT unsigned int CommonError2RetCode(const Common::Error& e);
// Whether memory ran out anywhere in `e`'s cause chain (the file error or
// the imaging core's): the result is 6 whichever layer wrapped it.
KESTROM_EXPORT bool RanOutOfMemory(const Common::Error& e);
// An engine error number (property `error`) as a result code; errors 8 and
// 21 read resizer_error for the disk-full case.
KESTROM_EXPORT unsigned int DaErrorCode2RetCode(unsigned long long error);
// Logs `message`, then the full layout of the record and its causes (each
// text filled with its fields) as UTF-8.
KESTROM_EXPORT void DisplayError(const char* message, const Common::Error& e);

// The result of the engine's operations on the disks of one call.
class KESTROM_EXPORT Commit {
 public:
  // `snapshot`: the host snapshot of the call, or null.
  explicit Commit(Vantorell::Backup::ISnapshot* snapshot = nullptr)
      : m_snapshots(snapshot != nullptr ? &m_snapshot : nullptr), m_count(snapshot != nullptr ? 1 : 0),
        m_snapshot(snapshot) {}
  // The host snapshots of a call over several disks (not copied: they
  // outlive the object); the first one that failed gives its error.
  Commit(Vantorell::Backup::ISnapshot* const* snapshots, unsigned int count)
      : m_snapshots(snapshots), m_count(snapshots != nullptr ? count : 0) {}
  Commit(const Commit&) = delete;
  Commit& operator=(const Commit&) = delete;

  // The result of the last commit: a cancelled operation gives 15; else a
  // proxy failure wins over the snapshot's last error, which wins over the
  // engine's error.
  unsigned int getResult() const;
  // Commits the queued operations and gives their result; never throws.
  unsigned int operator()();

 private:
  Vantorell::Backup::ISnapshot* const* m_snapshots;
  unsigned int m_count;
  Vantorell::Backup::ISnapshot* m_snapshot = nullptr;
};

// Serialised error records for the host (free each with
// deleteKestromSerializedError). Null with `length` 0 when out of memory.
KESTROM_EXPORT char* getKestromError(unsigned int code, unsigned int& length);
// The error that `file` holds, taken out of it; null (and `code`, `length`
// untouched) when it holds none or `file` is null.
KESTROM_EXPORT char* getKestromFileError(file_object* file, int& code, unsigned int& length);
// A network error (0x40015); `code` receives 0x40015.
KESTROM_EXPORT char* getKestromNetworkError(int& code, unsigned int& length);
// Null is ignored.
KESTROM_EXPORT void deleteKestromSerializedError(char* record);
