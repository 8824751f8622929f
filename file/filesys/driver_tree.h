#pragma once

// What the two directory trees over a driver (driver_posix.h and
// driver_windows.h) share: the frame every handle operation runs in, the
// argument errors, the not-found mapping of creations and the truncation
// step. Handles never throw a Common::Error: it ends up in their error slot.

#include <utility>

#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/filesys/driver.h"
#include "file/filesys/driver_wrappers.h"
#include "file/identifier.h"

namespace DriverTree {

using ustring = FileSystemDriver::ustring;

inline Common::Error FileError(unsigned long long location, unsigned int code) {
  return Common::Error(location, code, File::ErrorText(code));
}

inline bool IsEmpty(const unsigned short* name) { return name == nullptr || *name == 0; }

inline ustring Text(const unsigned short* name) { return name != nullptr ? ustring(name) : ustring(); }

// Creations report a missing entry or directory as a failed creation; the
// driver's error is dropped, not kept as a cause.
inline void MapNotFound(Common::Error& error) {
  if (error.GetCode() == File::kNotFound) error = FileError(COMMON_LOCATION, File::kCreateError);
}

// Runs `call` with allocation failures turned into 0x40006. Success clears
// the handle's error; a Common::Error (after `map`) is stored and `fallback`
// answered, damage named by the partition the driver mounts. Other
// exceptions pass.
template <class Self, class Result, class Call, class Map>
Result Framed(Self& self, Result fallback, Call&& call, Map&& map) {
  try {
    FileSystemMountHandler::NewHandler scope;
    Result result = call();
    self.ClearError();
    return result;
  } catch (Common::Error& error) {
    map(error);
    self.SetError(File::WithPartition(error, self.Driver()->PartitionId()));
    return fallback;
  }
}

template <class Self, class Result, class Call>
Result Framed(Self& self, Result fallback, Call&& call) {
  return Framed(self, fallback, std::forward<Call>(call), [](Common::Error&) {});
}

template <class Self, class Call>
void FramedVoid(Self& self, Call&& call) {
  Framed(self, 0, [&] {
    call();
    return 0;
  });
}

// A restore whose name holds a regular file already goes in under a
// temporary name of the same folder and is renamed over the old file only
// once it is whole: created over it, a full volume or a broken stream would
// leave the old file cut short. Answers false (leaving the request alone)
// when nothing, a folder or another kind stands at the name, or the name is
// a temporary one already; true with the restore's answer in `result`.
bool RestoreOverStandingFile(ro_dir& dir, const ioctl_restore_file& request, Common::Error& result);

// A handle's restore request answered that way, its answer in the handle's
// error slot; false where the request is another or goes on as it was.
// Outside the operation mutex: the restore comes back in through the
// handle, and the driver's pump lets go of one level of it only.
inline bool AnsweredOverStandingFile(ro_dir& dir, ioctl_argument& request) {
  if (request.code != kIoctlRestoreFile) return false;
  Common::Error answer;
  if (!RestoreOverStandingFile(dir, static_cast<ioctl_restore_file&>(request), answer)) return false;
  if (answer.Failed())
    dir.SetError(std::move(answer));
  else
    dir.ClearError();
  return true;
}

// The truncation step of a creation: the new file is emptied through its
// own interface (which takes the mutex again); when that fails the error
// moves to the handle and no open file is left behind.
inline rio_file* Truncated(file_object& self, FileSystemDriver::FileReference* file) {
  if (file == nullptr) return nullptr;
  file->Truncate(0);
  if (file->IsErrorPending()) {
    self.SetError(file->GetError());
    delete file;
    return nullptr;
  }
  return file;
}

// The cursor object behind an iterator handed out by `driver`; 0x40007 for
// another kind or another driver's, 0x40002 for one past its end.
inline FileSystemDriver::IteratorObject* CursorOf(FileSystemDriver* driver, i_dir::iterator* entry) {
  auto* reference = dynamic_cast<FileSystemDriver::IteratorReference*>(entry);
  if (reference == nullptr || reference->Driver() != driver) throw FileError(COMMON_LOCATION, File::kOpenError);
  return reference->GetObject();
}

// The root directory's own entry: a named entry of kind 131 that never
// moves.
class RootSelfIterator : public i_dir::iterator {
 public:
  explicit RootSelfIterator(const unsigned short* name) : m_name(name) {}
  void Next() override {
    if (!IsErrorPending()) SetError(FileError(COMMON_LOCATION, File::kUnsupported));
  }
  file_identifier* GetIdentifier() override { return new the_identifier(nullptr, nullptr, 0); }
  const unsigned short* FileName() override { return m_name; }
  long long Size() override { return 0; }
  file_type FileType() override { return FILE_TYPE_LOCAL_DRIVE; }

 private:
  const unsigned short* m_name;
};

}  // namespace DriverTree
