#pragma once

// What a file backup, restore or clone does when the archive engine fails
// on one item: the user is asked through the operation's messenger
// whether to retry, skip the item, skip every such item or stop, and the
// engine gets the answer: 0 stop with the error, 1 retry, 2 skip. A backup
// entry that cannot be read (EACCES, EPERM) or is gone since it was listed
// is skipped without a question (the engine warns naming it). Without a
// messenger any other failure is logged as an error event and the engine
// stops. A cancel is never asked about: it stops at once, whatever was
// answered before. Ignore All holds for the rest of the operation, one
// flag for backup errors and one each for permissions and alternate
// streams that a restore cannot write.
//
// The callbacks run on the engine's thread and block it while the user
// is asked; the flags are touched on that thread only.

#include <list>
#include <string>

#include "common/error.h"
#include "file/file.h"
#include "processor/progress.h"
#include "processor/string.h"

namespace DaProcessor {

class BackupErrorProcessor {
 public:
  static constexpr unsigned int kStop = 0;
  static constexpr unsigned int kRetry = 1;
  static constexpr unsigned int kSkip = 2;

  // `commit` (may be null) is the running operation's; it stays the
  // caller's.
  explicit BackupErrorProcessor(Processor::ProgressCommit* commit);
  virtual ~BackupErrorProcessor();
  BackupErrorProcessor(const BackupErrorProcessor&) = delete;
  BackupErrorProcessor& operator=(const BackupErrorProcessor&) = delete;

  // A failure while backing up (or cloning) `item`.
  virtual unsigned int ProcessError(const i_dir::dir_and_ident& item, const Common::Error& error);
  // A failure while restoring `name` into `dir`.
  virtual unsigned int ProcessError(rio_dir* dir, const std::basic_string<unsigned short>& name,
                                    const Common::Error& error);

  // Asks the user. `details` empty: the error's own text. `retry` offers
  // Retry; `ignoreAll` (may be null) offers Ignore All and is set when the
  // user picks it.
  unsigned int ReportError(Processor::String message, const Common::Error& error, const Processor::String& details,
                           bool retry, bool* ignoreAll);

  bool IgnoresAllBackupErrors() const { return m_ignoreAllBackup; }
  bool IgnoresAllSecurityErrors() const { return m_ignoreAllSecurity; }
  bool IgnoresAllStreamErrors() const { return m_ignoreAllStreams; }

 protected:
  // The processes that hold the item open (FindFileLockers).
  virtual void FindLockers(const i_dir::dir_and_ident& item, const unsigned short* path,
                           std::list<std::basic_string<unsigned short>>& lockers);

 private:
  Processor::ProgressCommit* m_commit;
  bool m_ignoreAllSecurity = false;
  bool m_ignoreAllStreams = false;
  bool m_ignoreAllBackup = false;
};

}  // namespace DaProcessor
