#include "fdisk/callbacks.h"

#include "fdisk/holder.h"

namespace callbacks_cpp { namespace {

FdiskErrorCallBack g_fdiskError = nullptr;
DiskLockErrorCallBack g_diskLockError = nullptr;
LockErrorCallBack g_lockError = nullptr;
GetLockOwnerCallBack g_lockOwner = nullptr;
LockProgressCallBack g_lockProgress = nullptr;
RefreshNotifyCallBack g_refreshNotify = nullptr;
SnapshotCallBack g_snapshot = nullptr;
LockProgressState g_lockProgressState;

} }  // namespace callbacks_cpp

void SetFdiskErrorCallBack(FdiskErrorCallBack f) { callbacks_cpp::g_fdiskError = f; }
void SetDiskLockErrorCallBack(DiskLockErrorCallBack f) { callbacks_cpp::g_diskLockError = f; }
void SetLockErrorCallBack(LockErrorCallBack f) { callbacks_cpp::g_lockError = f; }
void SetGetLockOwnerCallBack(GetLockOwnerCallBack f) { callbacks_cpp::g_lockOwner = f; }
void SetLockProgressCallBack(LockProgressCallBack f) { callbacks_cpp::g_lockProgress = f; }
void SetRefreshNotifyCallBack(RefreshNotifyCallBack f) { callbacks_cpp::g_refreshNotify = f; }
void SetSnapshotCallBack(SnapshotCallBack f) { callbacks_cpp::g_snapshot = f; }

FdiskErrorCallBack GetFdiskErrorCallBack() { return callbacks_cpp::g_fdiskError; }
DiskLockErrorCallBack GetDiskLockErrorCallBack() { return callbacks_cpp::g_diskLockError; }
LockErrorCallBack GetLockErrorCallBack() { return callbacks_cpp::g_lockError; }
GetLockOwnerCallBack GetGetLockOwnerCallBack() { return callbacks_cpp::g_lockOwner; }
LockProgressCallBack GetLockProgressCallBack() { return callbacks_cpp::g_lockProgress; }
RefreshNotifyCallBack GetRefreshNotifyCallBack() { return callbacks_cpp::g_refreshNotify; }
SnapshotCallBack GetSnapshotCallBack() { return callbacks_cpp::g_snapshot; }

fdisk_error_callback_reply CallFdiskErrorCallBack(unsigned int diskId, Fdisk::DiskOp op,
                                                  unsigned long long sector, unsigned int partitionId,
                                                  Common::Error error) {
  if (!callbacks_cpp::g_fdiskError) return fdisk_reply_abort;
  return callbacks_cpp::g_fdiskError(diskId, op, sector, partitionId, std::move(error));
}

fdisk_error_callback_reply CallDiskLockErrorCallBack(unsigned int diskId, const unsigned short* owner,
                                                     Common::Error error) {
  if (!callbacks_cpp::g_diskLockError) return fdisk_reply_abort;
  return callbacks_cpp::g_diskLockError(diskId, owner, std::move(error));
}

fdisk_error_callback_reply CallLockErrorCallBack(unsigned int volumeId, unsigned int flags,
                                                 const unsigned short* openFiles, Common::Error error) {
  if (!callbacks_cpp::g_lockError) return fdisk_reply_abort;
  return callbacks_cpp::g_lockError(volumeId, flags, openFiles, std::move(error));
}

const unsigned short* CallGetLockOwnerCallBack(bool& mustFree) {
  mustFree = false;
  if (!callbacks_cpp::g_lockOwner) return nullptr;
  return callbacks_cpp::g_lockOwner(mustFree);
}

void CallLockProgressCallBack(unsigned int volume, unsigned int done, unsigned int total,
                              unsigned int starting) {
  if (callbacks_cpp::g_lockProgress) callbacks_cpp::g_lockProgress(volume, done, total, starting);
}

void CallRefreshNotifyCallBack() {
  if (callbacks_cpp::g_refreshNotify) callbacks_cpp::g_refreshNotify();
}

void CallSnapshotCallBack(unsigned int id, const Fdisk::SnapshotVolume* volume, bool start) {
  if (callbacks_cpp::g_snapshot) callbacks_cpp::g_snapshot(id, volume, start);
}

LockProgressState* GetLockProgressCallBackState() { return &callbacks_cpp::g_lockProgressState; }

void MyExitFunc(void* slot) {
  if (!slot) return;
  holder** current = static_cast<holder**>(slot);
  if (*current) *current = (*current)->GetParent();
}
