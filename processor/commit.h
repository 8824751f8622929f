#pragma once

// The commit interface of the operation layer, its standard implementation
// and the delegator that forwards to another commit.

#include "processor/progress.h"

namespace Processor {

class Commit : public virtual ProgressCommit {
 public:
  PROCESSOR_INTERFACE("Processor::Commit", 0xacf68610, ProgressCommit);

  virtual bool Prepare() = 0;
  virtual void Done() = 0;
  virtual void Cancel() = 0;
  virtual void AppendHandler(ProgressHandler* handler) = 0;
  virtual void RemoveHandler(ProgressHandler* handler) = 0;
  virtual bool IsCanceled() const = 0;

 protected:
  ~Commit() override = default;
};

// The standard commit: progress state, handlers (held by strong reference),
// messenger, lock and cancel mark.
class CommitImpl : public virtual Commit, public ProgressCommitImpl {
 public:
  CommitImpl() = default;
  ~CommitImpl() override = default;

  const MetaClass* GetInterfaceClass() const override;
  InterfaceResult _QueryInterface(unsigned long id) const override;

  bool Prepare() override { return true; }
  void Done() override {}
  // Marks the commit canceled and calls OnCanceled of every handler.
  void Cancel() override;
  void AppendHandler(ProgressHandler* handler) override;
  void RemoveHandler(ProgressHandler* handler) override;
  bool IsCanceled() const override;

 private:
  std::atomic<bool> m_canceled{false};
};

// Forwards the standard commit operations to the wrapped commit (may be
// null: then nothing happens, queries answer false/0/empty).
class CommitDelegator : public virtual Commit {
 public:
  explicit CommitDelegator(Commit* commit) : m_commit(commit) {}
  ~CommitDelegator() override = default;

  const MetaClass* GetInterfaceClass() const override;
  InterfaceResult _QueryInterface(unsigned long id) const override;

  Commit* GetDelegate() const noexcept { return m_commit.get(); }

  void OnStateChanged(const _tagProgressState& state) override;
  void OnCanceled() override;
  void GetProgressState(_tagProgressState& state) override;
  void SetProgressState(const _tagProgressState& state) override;
  Mode GetCurrentStateId() const override;
  AutoRef<Messenger> GetMessenger() const override;
  void SetMessenger(Messenger* messenger) override;
  unsigned int ShowMessage(const Messenger::ShowMessageParams& params) override;
  bool Prepare() override;
  void Done() override;
  void Cancel() override;
  void AppendHandler(ProgressHandler* handler) override;
  void RemoveHandler(ProgressHandler* handler) override;
  bool IsCanceled() const override;

 private:
  AutoRef<Commit> m_commit;
};

}  // namespace Processor
