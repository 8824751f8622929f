#pragma once

// An archive operation: a disk-administration operation that is its own
// image archive (processor/backup/image_archive.h). The backup, the restore
// and the host's file backup derive from ArchiveOperationImpl and override
// its hooks. A file archive takes the file road: Execute runs
// _DoFileOperation and _DoneFileOperation in place of the engine's commit.
// Any other archive runs the operation cycle of operation.h. The result of
// the last Execute is kept until the next one; the archive is closed when
// the run ends unless it is to be kept open.

#include <mutex>

#include "common/sync.h"
#include "processor/backup/image_archive.h"
#include "processor/diskadm/operation.h"
#include "processor/text_iface.h"

namespace DaProcessor {

class ArchiveOperation : public virtual Operation, public virtual ImageArchive {
 public:
  PROCESSOR_INTERFACE("DaProcessor::ArchiveOperation", 0xa4d1ac64, Operation, ImageArchive);

  // How much the derived operation may ask or tell the user; this base only
  // stores it.
  enum SilentMode : unsigned int {
    kAskUser = 0,          // questions and messages go to the user
    kNoQuestions = 1,      // questions take their default answer
    kNoQuestionsNoMessages = 2,
  };

  virtual void SetSilentMode(SilentMode mode) = 0;
  virtual SilentMode GetSilentMode() const = 0;
  virtual void SetDummy(bool dummy) = 0;
  virtual bool GetDummy() const = 0;

 protected:
  ~ArchiveOperation() override = default;
};

class ArchiveOperationImpl : public OperationImpl,
                             public virtual ArchiveOperation,
                             public virtual Processor::TextInterface {
 public:
  // The first and the last wait of GetServerWaitTime, in milliseconds.
  static constexpr unsigned int kServerWaitMin = 300000;
  static constexpr unsigned int kServerWaitSpan = 300000;

  // The identifier reaches the image archive only when this class is the
  // one constructed; a derived class constructs ImageArchive itself.
  explicit ArchiveOperationImpl(ComputerIdentifier* computer = nullptr);
  ~ArchiveOperationImpl() override;

  const Processor::MetaClass* GetInterfaceClass() const override;
  Processor::InterfaceResult _QueryInterface(unsigned long id) const override;

  using OperationImpl::_Prepare;
  // The cycle's preparation; the archive computer is checked afterwards
  // whatever it answered.
  bool _Prepare(Commit* commit) override;
  Common::Error Execute(Processor::Progress* progress) override;
  void _Done() override;

  void SetSilentMode(SilentMode mode) override { m_silentMode = mode; }
  SilentMode GetSilentMode() const override { return m_silentMode; }
  void SetDummy(bool dummy) override { m_dummy = dummy; }
  bool GetDummy() const override { return m_dummy; }

  // Describes the operation (appends to `text`); its length, 0 for none.
  virtual int _GetSummaryText(Processor::String& text) const;
  // Kind 1: the summary, false when it is empty; other kinds: false.
  bool GetText(unsigned int kind, Processor::String& text, unsigned int flags) override;
  // True for a file archive.
  virtual bool IsFileOperation() const;
  virtual Common::Error _DoFileOperation(Processor::ProgressCommit* progress);
  virtual void _DoneFileOperation() {}

  // Where the archive lies.
  bool IsTargetUnknownDrive() const { return IsArchiveOnUnknownDrive(); }
  bool IsTargetFixed() const { return IsArchiveOnFixedDrive(); }
  bool IsTargetRemovable() const { return IsArchiveOnRemovable(); }
  bool IsTargetNetwork() const { return IsArchiveOnNetwork(); }
  bool IsTargetFtp() const { return IsArchiveOnFtp(); }
  bool IsTargetDevice() const { return IsArchiveOnDevice(); }
  bool IsTargetTape() const { return IsArchiveOnTape(); }
  bool IsTargetCDRecorder() const { return IsArchiveOnCDRecorder(); }
  bool IsTargetHidden() const { return IsArchiveOnHidden(); }
  bool GetTargetPath(Processor::String& text) const { return GetArchivePath(text); }
  bool GetTargetDeviceInfo(RecorderInfo* info) const { return GetArchiveDeviceInfo(info); }
  bool GetTargetFileName(Processor::String& text) const { return GetArchiveFileName(text); }
  Processor::AutoRef<BackupPlace> GetTargetPlace() const { return GetArchivePlace(); }

  // The result of the last Execute (success before the first).
  Common::Error GetLastResult() const;
  // Derived operations wait on it between attempts and set it from Cancel
  // to end the wait (automatic reset).
  ::Event& GetWaitEvent() { return m_waitEvent; }
  // How long to wait for a storage server that refuses more connections: a
  // random time of at least kServerWaitMin and below kServerWaitMin +
  // kServerWaitSpan; kServerWaitMin when no random bytes can be had.
  unsigned int GetServerWaitTime() const;

 private:
  mutable std::mutex m_mutex;
  Common::Error m_lastResult;
  ::Event m_waitEvent{false, false};
  SilentMode m_silentMode = kAskUser;
  bool m_dummy = false;
};

}  // namespace DaProcessor
