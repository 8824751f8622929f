#pragma once

// Process-wide partition ids (odd for what exists on disk, even for what the
// model creates) and the gate that decides when the refresh callback runs
// after a platform reported a change.

unsigned int GeneratePartitionIdNew();
unsigned int GeneratePartitionIdOld();
void CommitPartitionId();
void DiscardPartitionId();
unsigned int GetCurrentPartitionIdNew();
unsigned int GetPartitionIdNew();
void SetPartitionIdNew(unsigned int id);
void SetPartitionIDOld(unsigned int id);

enum refresh_notify_mutex_op : unsigned int {
  refresh_notify_mutex_create = 0,
  refresh_notify_mutex_destroy = 1,
  refresh_notify_mutex_lock = 2,
  refresh_notify_mutex_unlock = 3,
};

int GetRefreshNotifyPreventCount();
void RefreshNotifyReset();
void RefreshNotifyProcess();
void RefreshNotifyPrevent(bool prevent);
void RefreshNotifyAllow(bool allow);
void RefreshNotifyMutexOp(refresh_notify_mutex_op op);

// Holds the refresh-notification mutex for a scope.
class RefreshNotifyLock {
 public:
  RefreshNotifyLock() { RefreshNotifyMutexOp(refresh_notify_mutex_lock); }
  ~RefreshNotifyLock() { RefreshNotifyMutexOp(refresh_notify_mutex_unlock); }
  RefreshNotifyLock(const RefreshNotifyLock&) = delete;
  RefreshNotifyLock& operator=(const RefreshNotifyLock&) = delete;
};
void SmartCallRefreshNotifyCallBack();
