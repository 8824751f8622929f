#include "da_api/da_callbacks.h"

namespace {

struct Slots {
  DaCommitCallBack commit = nullptr;
  DaResizerCallBack resizer = nullptr;
  DaResizerCallBack intResizer = nullptr;
  DaUndoCallBack undo = nullptr;
  DaUserCommitCallBack userCommit = nullptr;
  DaUserDeleteCallBack userDelete = nullptr;
  DaUserProgressCallBack userProgress = nullptr;
  DaBackupCloseCallBack backupClose = nullptr;
  DaRestorePartitionCallBack restorePartition = nullptr;
  DaFixPartitionCallBack fixPartition = nullptr;
};

Slots& Get() {
  static Slots slots;
  return slots;
}

DaResizerCallBackClass& Instance() {
  static DaResizerCallBackClass instance;
  return instance;
}

}  // namespace

void DaSetCheckCallBack(DaCheckCallBack f) {
  DaServices services = GetDaServices();
  services.CheckCallBack = f;
  SetDaServices(services);
}
DaCheckCallBack DaGetCheckCallBack() { return GetDaServices().CheckCallBack; }

void DaSetErrorCallBack(DaErrorCallBack f) {
  DaServices services = GetDaServices();
  services.ErrorCallBack = f;
  SetDaServices(services);
}
DaErrorCallBack DaGetErrorCallBack() { return GetDaServices().ErrorCallBack; }

void DaSetCommitCallBack(DaCommitCallBack f) { Get().commit = f; }
DaCommitCallBack DaGetCommitCallBack() { return Get().commit; }
void DaSetResizerCallBack(DaResizerCallBack f) { Get().resizer = f; }
DaResizerCallBack DaGetResizerCallBack() { return Get().resizer; }
void DaSetIntResizerCallBack(DaResizerCallBack f) { Get().intResizer = f; }
DaResizerCallBack DaGetIntResizerCallBack() { return Get().intResizer; }
void DaSetUndoCallBack(DaUndoCallBack f) { Get().undo = f; }
DaUndoCallBack DaGetUndoCallBack() { return Get().undo; }
void DaSetUserCommitCallBack(DaUserCommitCallBack f) { Get().userCommit = f; }
DaUserCommitCallBack DaGetUserCommitCallBack() { return Get().userCommit; }
void DaSetUserDeleteCallBack(DaUserDeleteCallBack f) { Get().userDelete = f; }
DaUserDeleteCallBack DaGetUserDeleteCallBack() { return Get().userDelete; }
void DaSetUserProgressCallBack(DaUserProgressCallBack f) { Get().userProgress = f; }
DaUserProgressCallBack DaGetUserProgressCallBack() { return Get().userProgress; }
void DaSetBackupCloseCallBack(DaBackupCloseCallBack f) { Get().backupClose = f; }
DaBackupCloseCallBack DaGetBackupCloseCallBack() { return Get().backupClose; }
void DaSetRestorePartitionCallBack(DaRestorePartitionCallBack f) { Get().restorePartition = f; }
DaRestorePartitionCallBack DaGetRestorePartitionCallBack() { return Get().restorePartition; }
void DaSetFixPartitionCallBack(DaFixPartitionCallBack f) { Get().fixPartition = f; }
DaFixPartitionCallBack DaGetFixPartitionCallBack() { return Get().fixPartition; }

void DaCallCommitCallBack(da_property property) {
  if (auto f = Get().commit) f(property);
}

void DaCallResizerCallBack(unsigned int done, unsigned int total, unsigned long long a, unsigned long long b) {
  if (auto f = Get().intResizer) {
    f(done, total, a, b);
  } else if (auto g = Get().resizer) {
    g(done, total, a, b);
  }
}

void DaCallUndoCallBack(unsigned int phase, unsigned int value) {
  if (auto f = Get().undo) f(phase, value);
}

bool DaCallUserCommitCallBack(unsigned int ordinal, unsigned long long current, unsigned long long& value) {
  auto f = Get().userCommit;
  return f ? f(ordinal, current, value) : true;
}

void DaCallUserDeleteCallBack(unsigned int ordinal) {
  if (auto f = Get().userDelete) f(ordinal);
}

void DaCallUserProgressCallBack(unsigned int ordinal, unsigned long long& first, unsigned long long& second,
                                unsigned long long& value, unsigned long long& duration) {
  if (auto f = Get().userProgress) {
    f(ordinal, first, second, value, duration);
    return;
  }
  duration = 0;
}

void DaCallBackupCloseCallBack() {
  if (auto f = Get().backupClose) f();
}

void DaResizerCallBackClass::Progress(unsigned int done, unsigned int total, unsigned long long bytes,
                                      unsigned long long saved) {
  DaCallResizerCallBack(done, total, bytes, saved);
}

DaResizerCallBackClass* DaGetResizerCallBackInstance() { return Get().resizer ? &Instance() : nullptr; }

void SmartSetCheckTotal(unsigned int total) {
  CheckCallBackState* state = GetCheckCallBackState();
  if (total == 0 && state->total != 0) DaCallCheckCallBack(0, false, state->total, state->total);
  state->total = total;
  state->done = 0;
}
