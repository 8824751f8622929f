#pragma once

// The engine reports disk errors, lock problems, progress, the start of each
// queued operation and the questions about the caller's own operations
// through fourteen process-wide function pointers (fdisk/callbacks.h,
// da_api/da_callbacks.h). Interface objects cannot sit in such pointers, so
// the callback controller puts its own functions there while at least one
// handler is attached, and each of them forwards its event to the handler
// attached last; when the last handler goes, the pointers get back what they
// held before the first one came.
//
// A handler that offers Processor::Serializer gets its events through the
// serializer's _Execute (on whatever thread the serializer runs them), except
// the user-operation commit and delete, which always come directly. The
// controller's mutex is never held while a handler runs, so a handler may
// attach or detach handlers, itself included, from inside an event.

#include <list>

#include "common/error.h"
#include "common/sync.h"
#include "da_api/da_callbacks.h"
#include "fdisk/callbacks.h"
#include "processor/interface.h"
#include "processor/refobject.h"
#include "processor/refs.h"
#include "processor/singleton.h"

namespace Processor {

// Told just before the machine restarts.
class RebootHandler : public virtual Interface {
 public:
  PROCESSOR_INTERFACE("Processor::RebootHandler", 0xa0a680f2);

  virtual void OnRebootStarting() = 0;

 protected:
  ~RebootHandler() override = default;
};

}  // namespace Processor

namespace DaProcessor {

class CallbackHandler : public virtual Processor::RebootHandler {
 public:
  PROCESSOR_INTERFACE("DaProcessor::CallbackHandler", 0xa0a00464, Processor::RebootHandler);

  virtual bool GetFdiskLockCanReboot() = 0;
  virtual bool OnReboot() = 0;
  virtual fdisk_error_callback_reply OnFdiskErrorCallBack(unsigned int diskId, Fdisk::DiskOp op,
                                                          unsigned long long sector, unsigned int count,
                                                          Common::Error error) = 0;
  virtual fdisk_error_callback_reply OnFdiskLockErrorCallBack(unsigned int volumeId, unsigned int flags,
                                                              const unsigned short* openFiles,
                                                              Common::Error error) = 0;
  virtual void OnFdiskLockProgressCallBack(unsigned int partitionId, unsigned int done, unsigned int total,
                                           unsigned int starting) = 0;
  virtual void OnFdiskRefreshCallBack() = 0;
  virtual fdisk_error_callback_reply OnFdiskDiskLockErrorCallBack(unsigned int diskId, const unsigned short* owner,
                                                                  Common::Error error) = 0;
  // The name of the program that holds a lock; setting *mustFree hands an
  // allocated text to the engine, which frees it with array delete.
  virtual const unsigned short* OnFdiskGetLockOwnerCallBack(bool* mustFree) = 0;
  virtual void OnFdiskSnapshotCallBack(unsigned int id, const Fdisk::SnapshotVolume* volume, bool start) = 0;
  virtual void OnDaCheck(unsigned int partitionId, bool flag, unsigned int done, unsigned int total) = 0;
  virtual void OnDaCommit(da_property operation) = 0;
  virtual void OnDaError(unsigned int number, unsigned int partitionId, da_property operation, Common::Error error,
                         bool flag) = 0;
  virtual void OnDaResizerProgress(unsigned int done, unsigned int total, unsigned long long bytesProcessed,
                                   unsigned long long bytesSaved) = 0;
  virtual bool OnDaUserPropertyCommit(unsigned int ordinal, unsigned long long current, unsigned long long* id) = 0;
  virtual void OnDaUserPropertyDelete(unsigned int engineId) = 0;
  virtual void OnDaUserPropertyProgress(unsigned int ordinal, unsigned long long* first, unsigned long long* second,
                                        unsigned long long* id, unsigned long long* value) = 0;

 protected:
  ~CallbackHandler() override = default;
};

// A handler that attaches itself and may pass its events on to another.
class Callback : public virtual CallbackHandler {
 public:
  PROCESSOR_INTERFACE("DaProcessor::Callback", 0x92070464, CallbackHandler);

  virtual void Attach() = 0;
  virtual void Detach() = 0;
  virtual bool IsAttached() = 0;
  virtual void SetCallbackHandler(CallbackHandler*) {}
  virtual Processor::AutoRef<CallbackHandler> GetCallbackHandler() const {
    return Processor::AutoRef<CallbackHandler>();
  }

 protected:
  ~Callback() override = default;
};

// Passes every event to its inner handler, or, without one, answers the
// default: reply 1 (fail) to errors, true to OnReboot, the product name as
// lock owner, and the registered user operations (user_operation.h) to the
// user-operation events. The inner handler is a member reference the
// collector may clear at any time; each event takes one owning reference
// and both tests and calls through it.
class CallbackDelegator : public virtual Callback {
 public:
  explicit CallbackDelegator(Callback* inner = nullptr);
  ~CallbackDelegator() override;

  const Processor::MetaClass* GetInterfaceClass() const override;
  Processor::InterfaceResult _QueryInterface(unsigned long id) const override;

  void Attach() override;
  void Detach() override;
  bool IsAttached() override;
  void SetCallbackHandler(CallbackHandler* handler) override;
  Processor::AutoRef<CallbackHandler> GetCallbackHandler() const override;

  void OnRebootStarting() override;
  bool GetFdiskLockCanReboot() override;
  bool OnReboot() override;
  fdisk_error_callback_reply OnFdiskErrorCallBack(unsigned int diskId, Fdisk::DiskOp op, unsigned long long sector,
                                                  unsigned int count, Common::Error error) override;
  fdisk_error_callback_reply OnFdiskLockErrorCallBack(unsigned int volumeId, unsigned int flags,
                                                      const unsigned short* openFiles, Common::Error error) override;
  void OnFdiskLockProgressCallBack(unsigned int partitionId, unsigned int done, unsigned int total,
                                   unsigned int starting) override;
  void OnFdiskRefreshCallBack() override;
  fdisk_error_callback_reply OnFdiskDiskLockErrorCallBack(unsigned int diskId, const unsigned short* owner,
                                                          Common::Error error) override;
  const unsigned short* OnFdiskGetLockOwnerCallBack(bool* mustFree) override;
  void OnFdiskSnapshotCallBack(unsigned int id, const Fdisk::SnapshotVolume* volume, bool start) override;
  void OnDaCheck(unsigned int partitionId, bool flag, unsigned int done, unsigned int total) override;
  void OnDaCommit(da_property operation) override;
  void OnDaError(unsigned int number, unsigned int partitionId, da_property operation, Common::Error error,
                 bool flag) override;
  void OnDaResizerProgress(unsigned int done, unsigned int total, unsigned long long bytesProcessed,
                           unsigned long long bytesSaved) override;
  bool OnDaUserPropertyCommit(unsigned int ordinal, unsigned long long current, unsigned long long* id) override;
  void OnDaUserPropertyDelete(unsigned int engineId) override;
  void OnDaUserPropertyProgress(unsigned int ordinal, unsigned long long* first, unsigned long long* second,
                                unsigned long long* id, unsigned long long* value) override;

 protected:
  Processor::MemberRef<CallbackHandler, 5> m_handler;
};

// The process-wide controller. Its state (the handler list, the saved
// engine pointers and the mutex) is static; each attached handler keeps one
// reference to the controller.
class CallbackController : public Processor::Singleton<CallbackController, true>,
                           public Processor::RefObjectPublic {
 public:
  // The engine pointers as they were when the controller's functions went
  // in.
  struct Saved {
    FdiskErrorCallBack fdiskError = nullptr;
    LockErrorCallBack lockError = nullptr;
    LockProgressCallBack lockProgress = nullptr;
    RefreshNotifyCallBack refresh = nullptr;
    DiskLockErrorCallBack diskLockError = nullptr;
    GetLockOwnerCallBack lockOwner = nullptr;
    SnapshotCallBack snapshot = nullptr;
    DaCheckCallBack check = nullptr;
    DaCommitCallBack commit = nullptr;
    DaErrorCallBack error = nullptr;
    DaResizerCallBack resizer = nullptr;
    DaUserCommitCallBack userCommit = nullptr;
    DaUserDeleteCallBack userDelete = nullptr;
    DaUserProgressCallBack userProgress = nullptr;
  };

  // Makes the handler the top one (moving it there when it is listed
  // already); the first one installs the controller's functions.
  void Attach(CallbackHandler* handler);
  // Removes the handler; an empty list puts the saved pointers back.
  void Detach(CallbackHandler* handler);
  // Saves the engine's pointers, then installs the controller's functions.
  void Attach();
  // Puts the saved pointers back.
  void Detach();
  Processor::AutoRef<CallbackHandler> Top() const;
  bool IsAttached(const CallbackHandler* handler) const;
  bool IsEmpty() const;

  // The mutex that guards the list and the pointer swap (recursive).
  static Common::StaticMutex& GetMutex();
  static Saved GetSaved();

  // The controller's functions, as they stand in the engine's pointers.
  static fdisk_error_callback_reply FdiskErrorCallBack(unsigned int diskId, Fdisk::DiskOp op,
                                                       unsigned long long sector, unsigned int count,
                                                       Common::Error error);
  static fdisk_error_callback_reply FdiskLockErrorCallBack(unsigned int volumeId, unsigned int flags,
                                                           const unsigned short* openFiles, Common::Error error);
  static void FdiskLockProgressCallBack(unsigned int volume, unsigned int done, unsigned int total,
                                        unsigned int starting);
  static void FdiskRefreshCallBack();
  static fdisk_error_callback_reply FdiskDiskLockErrorCallBack(unsigned int diskId, const unsigned short* owner,
                                                               Common::Error error);
  static const unsigned short* FdiskGetLockOwnerCallBack(bool& mustFree);
  static void FdiskSnapshotCallBack(unsigned int id, const Fdisk::SnapshotVolume* volume, bool start);
  static void DaCallCheckCallBack(unsigned int id, bool flag, unsigned int done, unsigned int total);
  static void DaCallCommitCallBack(da_property operation);
  static void DaCallErrorCallBack(unsigned int number, unsigned int id, da_property operation,
                                  const Common::Error& error, bool flag);
  static void DaCallResizerCallBack(unsigned int done, unsigned int total, unsigned long long bytesProcessed,
                                    unsigned long long bytesSaved);
  static bool DaCallUserCommitCallBack(unsigned int ordinal, unsigned long long current, unsigned long long& id);
  static void DaCallUserDeleteCallBack(unsigned int engineId);
  static void DaCallUserProgressCallBack(unsigned int ordinal, unsigned long long& first, unsigned long long& second,
                                         unsigned long long& id, unsigned long long& value);

 private:
  friend class Processor::Singleton<CallbackController, true>;
  CallbackController() = default;
  ~CallbackController() override;

  void _SaveCallbackBefore();
  void _RestoreCallbackBefore();
  static Processor::AutoRef<CallbackHandler> _GetHandler();
};

// The controller. Once it was asked for with `create` true, every call
// answers it (a new one when the old one has gone); before that, a call
// with `create` false answers empty.
Processor::AutoRef<CallbackController> GetCallbackController(bool create);

}  // namespace DaProcessor
