#include "fdisk/callbacks.h"

#include "fdisk/holder.h"

namespace {

FdiskErrorCallBack g_fdiskError = nullptr;
DiskLockErrorCallBack g_diskLockError = nullptr;
LockErrorCallBack g_lockError = nullptr;
GetLockOwnerCallBack g_lockOwner = nullptr;
LockProgressCallBack g_lockProgress = nullptr;
RefreshNotifyCallBack g_refreshNotify = nullptr;
SnapshotCallBack g_snapshot = nullptr;
LockProgressState g_lockProgressState;

}  // namespace

void SetFdiskErrorCallBack(FdiskErrorCallBack f) { g_fdiskError = f; }
void SetDiskLockErrorCallBack(DiskLockErrorCallBack f) { g_diskLockError = f; }
void SetLockErrorCallBack(LockErrorCallBack f) { g_lockError = f; }
void SetGetLockOwnerCallBack(GetLockOwnerCallBack f) { g_lockOwner = f; }
void SetLockProgressCallBack(LockProgressCallBack f) { g_lockProgress = f; }
void SetRefreshNotifyCallBack(RefreshNotifyCallBack f) { g_refreshNotify = f; }
void SetSnapshotCallBack(SnapshotCallBack f) { g_snapshot = f; }

FdiskErrorCallBack GetFdiskErrorCallBack() { return g_fdiskError; }
DiskLockErrorCallBack GetDiskLockErrorCallBack() { return g_diskLockError; }
LockErrorCallBack GetLockErrorCallBack() { return g_lockError; }
GetLockOwnerCallBack GetGetLockOwnerCallBack() { return g_lockOwner; }
LockProgressCallBack GetLockProgressCallBack() { return g_lockProgress; }
RefreshNotifyCallBack GetRefreshNotifyCallBack() { return g_refreshNotify; }
SnapshotCallBack GetSnapshotCallBack() { return g_snapshot; }

fdisk_error_callback_reply CallFdiskErrorCallBack(unsigned int diskId, Fdisk::DiskOp op,
                                                  unsigned long long sector, unsigned int partitionId,
                                                  Common::Error error) {
  if (!g_fdiskError) return fdisk_reply_abort;
  return g_fdiskError(diskId, op, sector, partitionId, std::move(error));
}

fdisk_error_callback_reply CallDiskLockErrorCallBack(unsigned int diskId, const unsigned short* owner,
                                                     Common::Error error) {
  if (!g_diskLockError) return fdisk_reply_abort;
  return g_diskLockError(diskId, owner, std::move(error));
}

fdisk_error_callback_reply CallLockErrorCallBack(unsigned int volumeId, unsigned int flags,
                                                 const unsigned short* openFiles, Common::Error error) {
  if (!g_lockError) return fdisk_reply_abort;
  return g_lockError(volumeId, flags, openFiles, std::move(error));
}

const unsigned short* CallGetLockOwnerCallBack(bool& mustFree) {
  mustFree = false;
  if (!g_lockOwner) return nullptr;
  return g_lockOwner(mustFree);
}

void CallLockProgressCallBack(unsigned int volume, unsigned int done, unsigned int total,
                              unsigned int starting) {
  if (g_lockProgress) g_lockProgress(volume, done, total, starting);
}

void CallRefreshNotifyCallBack() {
  if (g_refreshNotify) g_refreshNotify();
}

void CallSnapshotCallBack(unsigned int id, const Fdisk::SnapshotVolume* volume, bool start) {
  if (g_snapshot) g_snapshot(id, volume, start);
}

LockProgressState* GetLockProgressCallBackState() { return &g_lockProgressState; }

void MyExitFunc(void* slot) {
  if (!slot) return;
  holder** current = static_cast<holder**>(slot);
  if (*current) *current = (*current)->GetParent();
}
