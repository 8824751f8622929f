#pragma once

// The process-wide callback slots through which the classic model asks its
// user what to do about failures and reports lock progress, refreshes and
// snapshots. The model only calls the Call* functions, which give a fixed
// answer when no handler is installed.

#include "common/error.h"
#include "fdisk/ver2c/simple_disk.h"

namespace Fdisk {
class SnapshotVolume;
}

enum fdisk_error_callback_reply : int {
  fdisk_reply_abort = 1,
  fdisk_reply_ignore = 2,
  fdisk_reply_ignore_all = 3,
  fdisk_reply_defer = 4,
  fdisk_reply_retry = 5,
  fdisk_reply_dismount_retry = 6,
};

using FdiskErrorCallBack = fdisk_error_callback_reply (*)(unsigned int diskId, Fdisk::DiskOp op,
                                                          unsigned long long sector,
                                                          unsigned int partitionId, Common::Error error);
using DiskLockErrorCallBack = fdisk_error_callback_reply (*)(unsigned int diskId, const unsigned short* owner,
                                                             Common::Error error);
using LockErrorCallBack = fdisk_error_callback_reply (*)(unsigned int volumeId, unsigned int flags,
                                                         const unsigned short* openFiles, Common::Error error);
using GetLockOwnerCallBack = const unsigned short* (*)(bool& mustFree);
using LockProgressCallBack = void (*)(unsigned int volume, unsigned int done, unsigned int total,
                                      unsigned int starting);
using RefreshNotifyCallBack = void (*)();
using SnapshotCallBack = void (*)(unsigned int id, const Fdisk::SnapshotVolume* volume, bool start);

void SetFdiskErrorCallBack(FdiskErrorCallBack f);
void SetDiskLockErrorCallBack(DiskLockErrorCallBack f);
void SetLockErrorCallBack(LockErrorCallBack f);
void SetGetLockOwnerCallBack(GetLockOwnerCallBack f);
void SetLockProgressCallBack(LockProgressCallBack f);
void SetRefreshNotifyCallBack(RefreshNotifyCallBack f);
void SetSnapshotCallBack(SnapshotCallBack f);

FdiskErrorCallBack GetFdiskErrorCallBack();
DiskLockErrorCallBack GetDiskLockErrorCallBack();
LockErrorCallBack GetLockErrorCallBack();
GetLockOwnerCallBack GetGetLockOwnerCallBack();
LockProgressCallBack GetLockProgressCallBack();
RefreshNotifyCallBack GetRefreshNotifyCallBack();
SnapshotCallBack GetSnapshotCallBack();

fdisk_error_callback_reply CallFdiskErrorCallBack(unsigned int diskId, Fdisk::DiskOp op,
                                                  unsigned long long sector, unsigned int partitionId,
                                                  Common::Error error);
fdisk_error_callback_reply CallDiskLockErrorCallBack(unsigned int diskId, const unsigned short* owner,
                                                     Common::Error error);
fdisk_error_callback_reply CallLockErrorCallBack(unsigned int volumeId, unsigned int flags,
                                                 const unsigned short* openFiles, Common::Error error);
// mustFree is cleared first; a handler that hands out an allocated text sets
// it, and the caller then frees the text with array delete.
const unsigned short* CallGetLockOwnerCallBack(bool& mustFree);
void CallLockProgressCallBack(unsigned int volume, unsigned int done, unsigned int total,
                              unsigned int starting);
void CallRefreshNotifyCallBack();
void CallSnapshotCallBack(unsigned int id, const Fdisk::SnapshotVolume* volume, bool start);

// Locked so far and total to lock, kept by the volume locking.
struct LockProgressState {
  unsigned int done = 0;
  unsigned int total = 0;
};
LockProgressState* GetLockProgressCallBackState();

// The exit callback of CloneDisk: `slot` points to a holder pointer, which is
// replaced by that holder's parent.
void MyExitFunc(void* slot);
