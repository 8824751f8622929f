#pragma once

// The interfaces through which the archive layer reports to its caller:
// progress, backup and restore events, filtering and snapshots. An OnError
// answer of 0 lets the error stand, 1 retries the entry, 2 skips it; the
// defaults answer 0 and the other defaults do nothing. The volume files'
// own callback is ArchiveCallback (backup/archive_callback.h).

#include <set>

#include "common/error.h"
#include "common/guid.h"
#include "file/file.h"

namespace Archive {

constexpr int kOnErrorFail = 0;
constexpr int kOnErrorRetry = 1;
constexpr int kOnErrorSkip = 2;

class Progress {
 public:
  virtual ~Progress();
  virtual void SetFileName(const Common::WString& name) = 0;
  // Whole percent done, bytes processed, bytes saved so far.
  virtual void SetProgress(unsigned int percent, unsigned long long processed, unsigned long long saved) = 0;
};

class BackupCallback : public virtual Progress {
 public:
  ~BackupCallback() override;
  virtual int OnError(const i_dir::dir_and_ident& entry, const Common::Error& error);
  virtual void OnPitCreated(const Common::GuidTemplate<Common::LittleEndian>& id);
  virtual void OnFileBackuped(const Common::WString& path, long long bytes);
};

class RestoreCallback : public virtual Progress {
 public:
  ~RestoreCallback() override;
  virtual int OnError(rio_dir* dir, const Common::WString& name, const Common::Error& error);
  // A rename in `dir` that cannot be done now; true when the caller took it
  // over and the failure is dropped.
  virtual bool OnScheduleRename(rio_dir* dir, const Common::WString& from, const Common::WString& to) = 0;
  virtual void OnBeforeRestoreItem(i_dir* dir, const Common::WString& name);
  virtual void OnFileRestored(i_dir* dir, const Common::WString& name);
};

// True when the entry passes the filter.
class FileFilterer {
 public:
  virtual ~FileFilterer();
  virtual bool ResolveDir(unsigned int mode, i_dir* dir, i_dir::iterator* entry, const unsigned short* path,
                          const unsigned short* name) const = 0;
  virtual bool ResolveFile(unsigned int mode, i_dir* dir, file_identifier* id, i_dir::iterator* entry,
                           const unsigned short* path) const = 0;
  virtual bool MatchMask(i_dir* dir, const unsigned short* name, const unsigned short* mask) const = 0;
};

class DirSnapshotCreator {
 public:
  virtual ~DirSnapshotCreator();
  // A new directory (the caller's) showing a snapshot of `dir`, or null;
  // `required` says the backup needs one.
  virtual ri_dir* Snapshot(ri_dir* dir, bool required, std::set<Common::WString>* paths) const = 0;
};

}  // namespace Archive
