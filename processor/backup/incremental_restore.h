#pragma once

// An incremental restore: a disk that already holds an earlier point in
// time of a sector-image archive (the previous slice, named by its GUID) is
// brought up to a later point by restoring only what changed since.
//
// It takes part in the engine's commit through the two process-wide
// callback slots (da_api/da_callbacks.h): the restore-partition callback,
// called instead of the reader's own partition restore for every partition
// the commit restores, and the fix-partition callback, called once after
// the commit's disk work. The two member operations become plain engine
// callbacks through fixed trampolines (processor/callback_wrapper.h).
//
// The image list is read by index. For a partition image the disk holds
// the older image of the same partition that lies before the upper bound,
// the first point in time after the previous slice: its chain of parent
// images is walked down to there, and only the changes between the two go
// onto the disk. Without a previous slice, or when the previous slice is
// the newest point, every partition is restored by the one-image call.
//
// Registration is undone exactly: the fix callback in force before it is
// given back, and a second registration while registered does nothing (so
// the saved callback is never this object's own). While registered, every
// commit of the process goes through this object; one at a time.
//
// Everything runs on the thread that drives the engine.

#include <functional>
#include <list>
#include <memory>

#include "common/error.h"
#include "common/guid.h"
#include "da_api/da_callbacks.h"
#include "processor/callback_wrapper.h"
#include "processor/string.h"
#include "resizer/parameters.h"

namespace resizer {
class BackupImageReader;
}

namespace DaProcessor {

// Told about the steps of an incremental restore; supplied by a caller of
// the restore operation (nothing in this library supplies one).
class RestoreOperationCallback {
 public:
  virtual ~RestoreOperationCallback() = default;
  // Once per commit, before the restored partitions are fixed. `error` is
  // the commit's error slot (may be null): a failure stored there fails
  // the commit.
  virtual void OnFixPartitions(Common::Error* error) = 0;
};

// One partition the commit restored, kept for the fix after the commit.
struct RestorePartitionParams {
  resizer::BackupImageReader* reader = nullptr;  // not owned
  unsigned int index = 0;
  PartitionParameters params;
  FormatParameters format;
};

class IncrementalRestore {
 public:
  using Guid = Common::GuidTemplate<Common::LittleEndian>;
  // The archive reader of the owning restore, null while it has none.
  using ReaderSource = std::function<resizer::BackupImageReader*()>;

  // The upper-bound cache: not yet computed, and no bound.
  static constexpr int kNotComputed = -1;
  static constexpr int kNoBound = -2;
  // Bindings one incremental restore may hold.
  static constexpr std::size_t kBindings = 32;

  explicit IncrementalRestore(ReaderSource owner);
  ~IncrementalRestore();
  IncrementalRestore(const IncrementalRestore&) = delete;
  IncrementalRestore& operator=(const IncrementalRestore&) = delete;

  // The cached upper bound stays as it is.
  void SetPreviousSliceGuid(const Guid& guid) { m_previousSlice = guid; }
  const Guid& GetPreviousSliceGuid() const { return m_previousSlice; }
  // Not owned; null for none.
  void SetCallback(RestoreOperationCallback* callback) { m_callback = callback; }
  RestoreOperationCallback* GetCallback() const { return m_callback; }

  // Registers the engine callbacks, then posts the operation information
  // as an information event (module 11, code 0).
  void Prepare();
  // Installs both callbacks, saving the fix callback in force before;
  // nothing while registered. A binding that cannot be made installs none
  // in its slot.
  void RegisterDaCallback();
  // Takes both callbacks out again and gives back the fix callback saved
  // at registration. A slot that holds another callback by then is left
  // alone.
  void UnregisterDaCallback();
  bool IsRegistered() const { return m_registered; }
  // What the restore is about to do, naming the previous slice's time;
  // empty without an archive reader.
  Processor::String GetOperationInfo() const;

  // The first point-in-time item whose id is the previous slice GUID.
  bool DetectPreviousSliceIndex(resizer::BackupImageReader* reader, unsigned int& index) const;
  // The first point-in-time item after the previous slice; computed at the
  // first call and kept for this object's life.
  bool DetectUpperBoundIndex(resizer::BackupImageReader* reader, unsigned int& index);
  // The image of the same partition as `index` that the disk already holds.
  bool FindPreviousIndex(resizer::BackupImageReader* reader, unsigned int index, unsigned int& previous);
  int GetCachedUpperBound() const { return m_upperBound; }

  // The restore-partition callback.
  void RestorePartition(const RestorePartitionParamsForCallback& params, Common::Error* error);
  // The fix-partition callback.
  void FixPartitions(Common::Error* error);

  // The partitions restored since the last fix.
  const std::list<RestorePartitionParams>& GetRestoredPartitions() const { return m_restored; }

 private:
  ReaderSource m_owner;
  Guid m_previousSlice;
  RestoreOperationCallback* m_callback = nullptr;
  std::unique_ptr<Processor::CallbackWrapper<IncrementalRestore, kBindings>> m_bindings;
  DaFixPartitionCallBack m_previousFix = nullptr;
  // What this object installed, to tell at unregistration whether the
  // slots still hold it.
  DaRestorePartitionCallBack m_installedRestore = nullptr;
  DaFixPartitionCallBack m_installedFix = nullptr;
  bool m_registered = false;
  std::list<RestorePartitionParams> m_restored;
  int m_upperBound = kNotComputed;
};

}  // namespace DaProcessor
