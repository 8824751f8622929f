#include "fdisk/part_id.h"

#include <atomic>

#include "common/sync.h"
#include "fdisk/callbacks.h"

namespace part_id_cpp { namespace {

unsigned int g_currentNewId = 218;
unsigned int g_committedNewId = 218;
unsigned int g_oldId = 217;

int g_preventCount = -1;
std::atomic<unsigned long> g_pending{0};
Mutex* g_mutex = nullptr;

} }  // namespace part_id_cpp

unsigned int GeneratePartitionIdNew() { return part_id_cpp::g_currentNewId += 2; }
unsigned int GeneratePartitionIdOld() { return part_id_cpp::g_oldId += 2; }
void CommitPartitionId() { part_id_cpp::g_committedNewId = part_id_cpp::g_currentNewId; }
void DiscardPartitionId() { part_id_cpp::g_currentNewId = part_id_cpp::g_committedNewId; }
unsigned int GetCurrentPartitionIdNew() { return part_id_cpp::g_currentNewId; }
unsigned int GetPartitionIdNew() { return part_id_cpp::g_committedNewId; }
void SetPartitionIdNew(unsigned int id) { part_id_cpp::g_currentNewId = id; }
void SetPartitionIDOld(unsigned int id) { part_id_cpp::g_oldId = id; }

int GetRefreshNotifyPreventCount() { return part_id_cpp::g_preventCount; }

void RefreshNotifyReset() { part_id_cpp::g_preventCount = -1; }

void SmartCallRefreshNotifyCallBack() {
  if (part_id_cpp::g_preventCount != 0) return;
  if (part_id_cpp::g_pending.exchange(0) != 0) CallRefreshNotifyCallBack();
}

void RefreshNotifyProcess() {
  if (part_id_cpp::g_preventCount == 0) {
    CallRefreshNotifyCallBack();
  } else {
    part_id_cpp::g_pending.store(1);
  }
}

void RefreshNotifyPrevent(bool prevent) {
  if (part_id_cpp::g_preventCount < 0) return;
  if (prevent) {
    ++part_id_cpp::g_preventCount;
    return;
  }
  if (part_id_cpp::g_preventCount > 0) --part_id_cpp::g_preventCount;
  SmartCallRefreshNotifyCallBack();
}

void RefreshNotifyAllow(bool allow) {
  if (part_id_cpp::g_preventCount >= 0) {
    RefreshNotifyPrevent(!allow);
    return;
  }
  part_id_cpp::g_preventCount = allow ? 0 : -1;
  SmartCallRefreshNotifyCallBack();
}

void RefreshNotifyMutexOp(refresh_notify_mutex_op op) {
  switch (op) {
    case refresh_notify_mutex_create:
      if (!part_id_cpp::g_mutex) part_id_cpp::g_mutex = new Mutex();
      break;
    case refresh_notify_mutex_destroy:
      delete part_id_cpp::g_mutex;
      part_id_cpp::g_mutex = nullptr;
      break;
    case refresh_notify_mutex_lock:
      if (part_id_cpp::g_mutex) part_id_cpp::g_mutex->Lock();
      break;
    case refresh_notify_mutex_unlock:
      if (part_id_cpp::g_mutex) part_id_cpp::g_mutex->Unlock();
      break;
  }
}
