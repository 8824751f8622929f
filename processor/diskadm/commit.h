#pragma once

// The commit of disk operations: while the engine commits its queued
// operations, the commit is the top callback handler (callbacks.h) and turns
// the engine's events into the progress state of a standard commit, into
// questions to the user when a sector fails, into log events and into the
// disk-administration error that decides whether the commit failed. It
// steps the pending-operation list as each queued operation starts and
// carries a cancel to the engine's cancel_flag.
//
// Callbacks run on the thread that commits; Cancel and IsCanceled may come
// from any thread.

#include "common/error.h"
#include "processor/commit.h"
#include "processor/diskadm/callbacks.h"
#include "processor/string.h"

namespace DaProcessor {

class Commit : public virtual Processor::Commit, public virtual Callback {
 public:
  PROCESSOR_INTERFACE("DaProcessor::Commit", 0xacf68464, Processor::Commit, Callback);

  // Results of Prepare(bool).
  static constexpr unsigned int kPrepared = 0;
  static constexpr unsigned int kPrepareCanceled = 1;
  static constexpr unsigned int kPrepareFailed = 2;
  static constexpr unsigned int kPrepareNeedsReboot = 3;

  using Processor::Commit::Prepare;
  virtual unsigned int Prepare(bool backupMode) = 0;
  virtual Common::Error GetDaError() const = 0;
  // Whether the computer the engine just opened can be worked on; when not,
  // the user is told why (one message) and, with `closeComputer`, it is
  // closed.
  virtual bool ProcessComputerErrors(Common::Error error, bool closeComputer) = 0;
  virtual bool GetComputerErrorText(Processor::String& message, Processor::String& details,
                                    Common::Error error) const = 0;
  virtual void SetDaError(const Common::Error& error) = 0;

 protected:
  ~Commit() override = default;
};

class CommitImpl : public CallbackDelegator, public Processor::CommitImpl, public virtual Commit {
 public:
  // Bits of GetFlags().
  static constexpr unsigned int kCanceled = 0x1;
  static constexpr unsigned int kSelfAttached = 0x2;

  CommitImpl();
  ~CommitImpl() override;

  const Processor::MetaClass* GetInterfaceClass() const override;
  Processor::InterfaceResult _QueryInterface(unsigned long id) const override;

  // Rebuilds the pending list (cursor before the first item), attaches
  // itself when no other handler is attached, and prepares the standard
  // commit. A commit whose inner handler is another commit answers that
  // one's Prepare and does nothing itself.
  unsigned int Prepare(bool backupMode) override;
  bool Prepare() override { return _Prepare(); }
  void Done() override;
  // Raises the engine's cancel_flag, marks the commit canceled and tells its
  // progress handlers.
  void Cancel() override;
  bool IsCanceled() const override;
  Common::Error GetDaError() const override;
  void SetDaError(const Common::Error& error) override;
  bool ProcessComputerErrors(Common::Error error, bool closeComputer) override;
  bool GetComputerErrorText(Processor::String& message, Processor::String& details,
                            Common::Error error) const override;
  void AppendHandler(Processor::ProgressHandler* handler) override { Processor::CommitImpl::AppendHandler(handler); }
  void RemoveHandler(Processor::ProgressHandler* handler) override { Processor::CommitImpl::RemoveHandler(handler); }

  virtual bool _Prepare();
  // 4 canceled, 6 failed (a disk-administration error is recorded), else 5.
  virtual unsigned int _GetDoneState() const;

  fdisk_error_callback_reply OnFdiskErrorCallBack(unsigned int diskId, Fdisk::DiskOp op, unsigned long long sector,
                                                  unsigned int count, Common::Error error) override;
  void OnFdiskLockProgressCallBack(unsigned int partitionId, unsigned int done, unsigned int total,
                                   unsigned int starting) override;
  void OnDaCheck(unsigned int partitionId, bool flag, unsigned int done, unsigned int total) override;
  void OnDaCommit(da_property operation) override;
  void OnDaError(unsigned int number, unsigned int partitionId, da_property operation, Common::Error error,
                 bool flag) override;
  void OnDaResizerProgress(unsigned int done, unsigned int total, unsigned long long bytesProcessed,
                           unsigned long long bytesSaved) override;

  unsigned int GetFlags() const;

  // Replaces the item "xml_data_item_name" of `state` by `text`.
  static void SetProgressItem(_tagProgressState& state, const Processor::String& text);

  // The clock the commit reads (milliseconds since 1970); tests install
  // their own. Null restores the system clock. Answers the one before.
  using Clock = long long (*)();
  static Clock SetClock(Clock clock);

 private:
  long long m_start;
  long long m_lastReport;
  unsigned long long m_lastBytes = 0;
  unsigned int m_flags = 0;
  Common::Error m_daError;
};

// Forwards the disk-administration commit to another one. Nothing in the
// library makes one; it is offered to callers.
class CommitDelegator;

// A new commit for one run of an operation.
Processor::AutoRef<Commit> CreateDaCommit();

// The short text of an imaging error (module 7), the error's own text for
// codes without one, empty for no error; answers the text's length.
int GetResizerErrorText(Processor::String& text, const Common::Error& error);

// The display name of the local computer.
bool GetComputerNativeName(Processor::String& name);

}  // namespace DaProcessor
