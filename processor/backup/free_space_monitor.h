#pragma once

// Two companions of the backup operation. The free-space monitor is a
// thread that, while an image is written, watches the free space where the
// snapshots are stored and cancels the backup once it falls below a
// threshold. The deduplication progress wrapper turns the byte counts a
// deduplicating store reports into progress states of the operation's
// commit.

#include <functional>
#include <memory>

#include "archive/dedup_store.h"
#include "common/error.h"
#include "common/sync.h"
#include "common/thread.h"
#include "file/file.h"
#include "processor/diskadm/commit.h"
#include "processor/operation.h"
#include "processor/refs.h"
#include "processor/string.h"

namespace DaProcessor {

// Reports to the commit while it lives; once it is gone the reports are
// dropped.
class DeduplicationProgressWrapper : public RaderidaVedavid::NetworkProgress {
 public:
  explicit DeduplicationProgressWrapper(Commit* commit) : m_commit(commit) {}
  // One progress state carrying "xml_data_bytes_deduped" = `bytes`.
  void AddBytesTransmitted(unsigned long long bytes) override;

 private:
  Processor::WeakRef<Commit> m_commit;
};

class FreeSpaceMonitor {
 public:
  // How often the space is asked for, in milliseconds.
  static constexpr unsigned int kPollInterval = 10000;

  // Opens the folder to watch; null with `error` set when it does not
  // open. The default opens `path` from the working folder.
  using DirectoryOpener = std::function<std::unique_ptr<i_dir>(const Processor::String& path, Common::Error& error)>;

  // `threshold` >= 0: the least number of bytes to stay available; < 0:
  // the least share of the volume's size in percent (its absolute value,
  // 100 at most). Starts the thread at once.
  FreeSpaceMonitor(Processor::Operation* operation, const Processor::String& path, long long threshold,
                   Commit* commit, unsigned int pollInterval = kPollInterval, DirectoryOpener opener = nullptr);
  // Stops the thread and waits for it, unless called on it.
  ~FreeSpaceMonitor();
  FreeSpaceMonitor(const FreeSpaceMonitor&) = delete;
  FreeSpaceMonitor& operator=(const FreeSpaceMonitor&) = delete;

  static unsigned int MonitorThreadFunction(void* monitor);

  // The bytes that must stay available on a volume of `total` bytes;
  // never overflows, whatever the threshold.
  static long long Limit(long long threshold, long long total);

 private:
  void Run();
  static Common::Error CannotCheck(const Common::Error& cause);

  Processor::WeakRef<Processor::Operation> m_operation;
  Processor::String m_path;
  long long m_threshold;
  ::Event m_stop{true, false};
  Processor::WeakRef<Commit> m_commit;
  unsigned int m_pollInterval;
  DirectoryOpener m_opener;
  std::unique_ptr<Common::Thread> m_thread;
  bool m_ownsThread = true;
};

}  // namespace DaProcessor
