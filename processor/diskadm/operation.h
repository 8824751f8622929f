#pragma once

// The operation cycle over the engine's queued operations. An operation is
// driven as Prepare (start the engine, select the computer, load the saved
// batch, create and attach the commit), Execute (prepare the commit, let the
// engine commit, decide about a restart) and Done (detach); Cancel may come
// from another thread at any time. Save captures what is queued in the
// engine as the batch text of DaSaveOps; every later Prepare and Restore
// loads it into the engine again.
//
// Results of Execute: success; 0x10425 when anything failed while the
// commit was canceled (a cancel before the commit step included); 0x10424
// when the commit could not be prepared (the engine's queue is dropped) or
// the commit failed (the engine's error as the cause); 0x10427 when the
// engine needs a restart after a successful commit. A failed commit that
// also needs a restart stays a failure and carries the field
// kRebootRequiredField = 1.
//
// Restarts: the library runs inside the host's tools, so IsRebootEnabled is
// false unless the caller enables it. It decides whether a lock failure
// during the preparation is deferred to a restart (otherwise the
// preparation fails with the lock error) and whether an agreed restart is
// asked of the system. Without a messenger nobody is asked and nothing is
// canceled: the commit has run, the result says a restart is needed, and
// the host decides.

#include <atomic>
#include <string>

#include "common/error.h"
#include "processor/diskadm/commit.h"
#include "processor/operation.h"
#include "processor/progress.h"
#include "processor/refs.h"
#include "processor/string.h"

namespace DaProcessor {

// The engine's cancel flag as a caller that is no operation raises it (the
// host's disk call, which sets it through the engine's property): marked
// before it is raised, no operation takes it for its own cancel or clears
// it in its preparation; released when that caller's run ends (the flag
// itself is the caller's to lower). An operation's raised flag stays its
// own.
void MarkEngineCancelOutside();
void ReleaseEngineCancelOutside();
// A caller that is no operation (the host's disk call) runs in the engine
// from Enter to Leave. Meanwhile the engine's one flag is that caller's:
// an operation's or its commit's cancel stays their own (their canceled
// marks) and does not raise it, which would stop that caller's work too.
void EnterEngineCallOutside();
void LeaveEngineCallOutside();
// Raises the engine's cancel flag for an operation or its commit, unless a
// caller that is no operation is in the engine.
void RaiseEngineCancelOfOperation();

// The field of a failed result that tells the commit also needs a restart.
inline constexpr const char* kRebootRequiredField = "reboot_required";
// The code of the logged error of a batch the engine refused.
constexpr unsigned int kUnablePrepareBatchCode = 0xA0001;

class Operation : public virtual Processor::Operation {
 public:
  PROCESSOR_INTERFACE("DaProcessor::Operation", 0xad093464, Processor::Operation);

  virtual bool StartComputer() { return false; }
  virtual bool CanAutopart() const { return true; }
  virtual unsigned int GetDaStartupFlags() const { return 0; }
  virtual void SetComputer(unsigned long long) {}
  virtual bool Save() = 0;
  virtual bool Restore() = 0;
  virtual bool _Prepare() { return false; }
  virtual bool _Commit(Commit*) { return false; }
  virtual void _Cancel() {}
  virtual void _Done() {}

 protected:
  ~Operation() override = default;
};

// A batch of queued engine operations as operation-list text.
class DaNativeBatch : public virtual Processor::Interface {
 public:
  PROCESSOR_INTERFACE("DaProcessor::DaNativeBatch", 0x941b0064);

  virtual bool SelectBatchFromDaAPI() = 0;
  virtual void SelectDaBatch(const std::string& text) = 0;
  virtual bool GetDaBatch(std::string& text) const = 0;

 protected:
  ~DaNativeBatch() override = default;
};

// Implemented by the backup and restore operations that run inside a batch
// of their own.
class SharedBatch : public virtual Processor::Interface {
 public:
  PROCESSOR_INTERFACE("DaProcessor::SharedBatch", 0x94104153);

  virtual void SetBatch(Processor::Batch* batch) = 0;

 protected:
  ~SharedBatch() override = default;
};

class DaNativeBatchImpl : public virtual DaNativeBatch {
 public:
  DaNativeBatchImpl() = default;
  ~DaNativeBatchImpl() override = default;

  // The batch becomes what the engine now has queued; false (and an empty
  // batch) when the engine cannot write it.
  bool SelectBatchFromDaAPI() override;
  void SelectDaBatch(const std::string& text) override;
  // An empty batch is taken from the engine first.
  bool GetDaBatch(std::string& text) const override;

  // Loads the batch into the engine, replacing what is queued there; an
  // empty batch leaves the queue alone. A batch the engine refuses is
  // logged (kUnablePrepareBatchCode, the engine's error as its cause) and
  // answers false.
  virtual bool _Prepare(Commit* commit);
  // Commits the engine's queue; true whatever the engine did.
  virtual bool _Commit();
  virtual unsigned long long _GetComputer() const { return 0; }
  virtual bool _Prepare() { return false; }

 private:
  mutable std::string m_batch;
};

class OperationImpl : public DaNativeBatchImpl,
                      public virtual Operation,
                      public virtual Processor::BatchDummyInterface {
 public:
  OperationImpl();
  ~OperationImpl() override;

  const Processor::MetaClass* GetInterfaceClass() const override;
  Processor::InterfaceResult _QueryInterface(unsigned long id) const override;

  // Starts the engine when it is not started and selects the computer (the
  // local one for 0); false when the operation is canceled.
  bool StartComputer() override;
  unsigned int GetDaStartupFlags() const override { return 8; }
  void SetComputer(unsigned long long computer) override { m_computer = computer; }
  unsigned long long _GetComputer() const override { return m_computer; }

  bool Prepare(Processor::Progress* progress) override;
  Common::Error Execute(Processor::Progress* progress) override;
  void Done() override;
  void Cancel() override;
  bool IsCanceled() const override;
  // Appends the saved summary, or a line break (for a non-empty text) and
  // the full description of each queued operation, each followed by a line
  // break.
  int GetSummaryText(Processor::String& text) const override;
  bool IsRebootEnabled() const override { return m_rebootEnabled; }
  void SetRebootEnabled(bool enabled) { m_rebootEnabled = enabled; }

  bool Save() override;
  bool Restore() override;
  bool IsSaved() const { return !m_savedSummary.isEmpty(); }

  // Process-wide figures of the pending-operation list.
  void SetTotalOperationAddon(unsigned int addon) override;
  unsigned int GetTotalOperationNum() override;

  bool _Prepare() override { return false; }
  bool _Prepare(Commit* commit) override;
  bool _Commit() override { return DaNativeBatchImpl::_Commit(); }
  // 0 ready, 2 the preparation failed.
  virtual unsigned int _PrepareCommit(Commit* commit);
  bool _Commit(Commit* commit) override;
  void _Cancel() override;
  void _Done() override {}
  virtual bool _IsBackup() const { return false; }
  // Rolls the engine's queued changes back to `mark` (an undo value taken
  // earlier), the change that carries the mark included.
  virtual void _Undo(unsigned long mark);
  Processor::AutoRef<Commit> GetCommit() const { return m_commit._MemberRefToAutoRef(); }

 protected:
  // StartComputer for the operations a batch may drive: a batch that names
  // a computer by its string id ("batch_param_da_computer") selects that
  // one first.
  bool StartComputerOfBatch(const Processor::Batch* batch);

 private:
  std::atomic<bool> m_canceled{false};
  std::atomic<bool> m_prepared{false};
  Processor::String m_savedSummary;
  Processor::MemberRef<Commit, 5> m_commit;
  Processor::MemberRef<Processor::ProgressHandler, 7> m_progressHandler;
  unsigned long long m_computer = 0;
  bool m_rebootEnabled = false;
};

// The text of a DaLoadOps result code into `text` and its length; codes
// without a text (0, 4 and above 12) leave `text` alone and answer 0.
int GetDaLoadOpsErrorText(Processor::String& text, unsigned int code);

}  // namespace DaProcessor
