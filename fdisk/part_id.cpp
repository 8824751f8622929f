#include "fdisk/part_id.h"

#include <atomic>

#include "common/sync.h"
#include "fdisk/callbacks.h"

namespace {

unsigned int g_currentNewId = 218;
unsigned int g_committedNewId = 218;
unsigned int g_oldId = 217;

int g_preventCount = -1;
std::atomic<unsigned long> g_pending{0};
Mutex* g_mutex = nullptr;

}  // namespace

unsigned int GeneratePartitionIdNew() { return g_currentNewId += 2; }
unsigned int GeneratePartitionIdOld() { return g_oldId += 2; }
void CommitPartitionId() { g_committedNewId = g_currentNewId; }
void DiscardPartitionId() { g_currentNewId = g_committedNewId; }
unsigned int GetCurrentPartitionIdNew() { return g_currentNewId; }
unsigned int GetPartitionIdNew() { return g_committedNewId; }
void SetPartitionIdNew(unsigned int id) { g_currentNewId = id; }
void SetPartitionIDOld(unsigned int id) { g_oldId = id; }

int GetRefreshNotifyPreventCount() { return g_preventCount; }

void RefreshNotifyReset() { g_preventCount = -1; }

void SmartCallRefreshNotifyCallBack() {
  if (g_preventCount != 0) return;
  if (g_pending.exchange(0) != 0) CallRefreshNotifyCallBack();
}

void RefreshNotifyProcess() {
  if (g_preventCount == 0) {
    CallRefreshNotifyCallBack();
  } else {
    g_pending.store(1);
  }
}

void RefreshNotifyPrevent(bool prevent) {
  if (g_preventCount < 0) return;
  if (prevent) {
    ++g_preventCount;
    return;
  }
  if (g_preventCount > 0) --g_preventCount;
  SmartCallRefreshNotifyCallBack();
}

void RefreshNotifyAllow(bool allow) {
  if (g_preventCount >= 0) {
    RefreshNotifyPrevent(!allow);
    return;
  }
  g_preventCount = allow ? 0 : -1;
  SmartCallRefreshNotifyCallBack();
}

void RefreshNotifyMutexOp(refresh_notify_mutex_op op) {
  switch (op) {
    case refresh_notify_mutex_create:
      if (!g_mutex) g_mutex = new Mutex();
      break;
    case refresh_notify_mutex_destroy:
      delete g_mutex;
      g_mutex = nullptr;
      break;
    case refresh_notify_mutex_lock:
      if (g_mutex) g_mutex->Lock();
      break;
    case refresh_notify_mutex_unlock:
      if (g_mutex) g_mutex->Unlock();
      break;
  }
}
