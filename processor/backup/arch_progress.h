#pragma once

// ArchProgress: the callbacks of one file archive run (backup, restore,
// verification or clone) turned into progress states of the operation
// layer. The callbacks only record values under a lock; a thread of the
// object's own hands the operation at most one combined state every 500 ms,
// and a last one when the object is destroyed. On backups it clears the
// archive attribute of each backed-up file (when asked to), on restores it
// passes network credentials to destinations and schedules renames.
//
// The clock and the wait between reports go through ProgressClock, so that
// tests step time.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "archive/callback.h"
#include "archive/dedup_store.h"
#include "common/error.h"
#include "file/file.h"
#include "processor/backup/backup_error.h"
#include "processor/progress.h"
#include "processor/refs.h"
#include "processor/string.h"

namespace Processor {

// Carries out renames of files in use later (at the next start, say).
// Nothing in this system implements it; a caller may hand one to a restore.
class RenameScheduler : public virtual RefObject {
 public:
  // Both paths are full paths.
  virtual void ScheduleRename(const String& from, const String& to) = 0;

 protected:
  ~RenameScheduler() override = default;
};

}  // namespace Processor

namespace DaProcessor {

// Something a resolver makes to restore one item in its own way.
class Restorer {
 public:
  virtual ~Restorer() = default;
};

// Picks a special restorer for an item of a restore. Nothing in this system
// implements it.
class RestorerResolver {
 public:
  virtual ~RestorerResolver() = default;
  // A restorer for the item, or null when the common one serves.
  virtual std::unique_ptr<Restorer> Resolve(const Common::WString& name, unsigned int first, unsigned int second,
                                            Common::Error& error) = 0;
};

// The time source and the wait of the reporting thread.
class ProgressClock {
 public:
  virtual ~ProgressClock() = default;
  // Milliseconds on this clock.
  virtual unsigned long long Now() = 0;
  // With `lock` held on entry and on return: waits until `stop` holds or
  // `ms` have passed on this clock. `wake` is notified when `stop` is set.
  virtual void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, unsigned long long ms,
                    const bool& stop) = 0;
};

// Real time (milliseconds since 1970) and a real wait.
std::shared_ptr<ProgressClock> SystemProgressClock();

class ArchProgress : public Archive::BackupCallback,
                     public Archive::RestoreCallback,
                     public RaderidaVedavid::NetworkProgress {
 public:
  static constexpr unsigned long long kReportInterval = 500;

  // Takes a reference on the commit and the scheduler and owns the resolver;
  // starts the reporting thread. Without a commit nothing is recorded or
  // reported. A null clock is the system clock.
  ArchProgress(Processor::ProgressCommit* commit, Processor::RenameScheduler* scheduler,
               std::unique_ptr<RestorerResolver> resolver, bool resetArchiveBit, const Common::WString& user,
               const Common::WString& password, bool deduplication,
               std::shared_ptr<ProgressClock> clock = nullptr);
  // Stops the thread after a last report.
  ~ArchProgress() override;
  ArchProgress(const ArchProgress&) = delete;
  ArchProgress& operator=(const ArchProgress&) = delete;

  void SetFileName(const Common::WString& name) override;
  void SetProgress(unsigned int percent, unsigned long long processed, unsigned long long saved) override;
  // The run ended whole: the last report says 100 %. The engine's own
  // share stops short of it (a truncated 99.9, an append's unchanged
  // items never counted), and a caller shown 99 % of a finished run cannot
  // tell it from one that stopped.
  void Complete();
  int OnError(const i_dir::dir_and_ident& entry, const Common::Error& error) override;
  void OnFileBackuped(const Common::WString& path, long long time) override;
  void AddBytesTransmitted(unsigned long long count) override;
  bool OnScheduleRename(rio_dir* dir, const Common::WString& from, const Common::WString& to) override;
  std::unique_ptr<Restorer> OnResolveRestorer(const Common::WString& name, unsigned int first, unsigned int second,
                                              Common::Error& error);
  int OnError(rio_dir* dir, const Common::WString& name, const Common::Error& error) override;
  void OnBeforeRestoreItem(i_dir* dir, const Common::WString& name) override;
  void OnFileRestored(i_dir* dir, const Common::WString& name) override;

 protected:
  // The root from which backed-up paths are opened: the Unix tree.
  virtual rio_dir* Root();

 private:
  void Run();
  void Report();
  // Report, leaving out one that runs out of memory.
  void ReportIfMemory() noexcept;
  void ClearArchiveBit(const Common::WString& path, long long time);

  Processor::AutoRef<Processor::ProgressCommit> m_commit;
  Common::WString m_user;
  Common::WString m_password;
  Processor::AutoRef<Processor::RenameScheduler> m_scheduler;
  std::unique_ptr<RestorerResolver> m_resolver;
  bool m_resetArchiveBit;
  bool m_deduplication;
  std::shared_ptr<ProgressClock> m_clock;
  // Asks the operation's user what to do about an engine's failure.
  BackupErrorProcessor m_errors;

  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_stop = false;
  unsigned int m_itemsProcessed = 0;
  bool m_itemsChanged = false;
  bool m_nameChanged = false;
  Common::WString m_fileName;
  unsigned long long m_startTime;
  unsigned long long m_lastReportTime;
  unsigned long long m_bytesAtLastReport = 0;
  bool m_bytesChanged = false;
  unsigned int m_percent = 0;
  unsigned long long m_bytesProcessed = 0;
  unsigned long long m_bytesTransmitted = 0;
  unsigned long long m_bytesSaved = 0;
  std::thread m_thread;
};

// Progress objects of a clone, a verification and a restore, each seen as
// the callback its run takes: no archive-bit reset, no credentials, no
// deduplication. The caller owns them.
std::unique_ptr<Archive::BackupCallback> CreateCloneProgress(Processor::ProgressCommit* commit);
std::unique_ptr<Archive::Progress> CreateValidateProgress(Processor::ProgressCommit* commit);
std::unique_ptr<Archive::RestoreCallback> CreateRestoreCallback(Processor::ProgressCommit* commit,
                                                                Processor::RenameScheduler* scheduler,
                                                                std::unique_ptr<RestorerResolver> resolver);

}  // namespace DaProcessor
