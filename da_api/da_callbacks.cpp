#include "da_api/da_callbacks.h"

namespace da_callbacks_cpp { namespace {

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

} }  // namespace da_callbacks_cpp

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

void DaSetCommitCallBack(DaCommitCallBack f) { da_callbacks_cpp::Get().commit = f; }
DaCommitCallBack DaGetCommitCallBack() { return da_callbacks_cpp::Get().commit; }
void DaSetResizerCallBack(DaResizerCallBack f) { da_callbacks_cpp::Get().resizer = f; }
DaResizerCallBack DaGetResizerCallBack() { return da_callbacks_cpp::Get().resizer; }
void DaSetIntResizerCallBack(DaResizerCallBack f) { da_callbacks_cpp::Get().intResizer = f; }
DaResizerCallBack DaGetIntResizerCallBack() { return da_callbacks_cpp::Get().intResizer; }
void DaSetUndoCallBack(DaUndoCallBack f) { da_callbacks_cpp::Get().undo = f; }
DaUndoCallBack DaGetUndoCallBack() { return da_callbacks_cpp::Get().undo; }
void DaSetUserCommitCallBack(DaUserCommitCallBack f) { da_callbacks_cpp::Get().userCommit = f; }
DaUserCommitCallBack DaGetUserCommitCallBack() { return da_callbacks_cpp::Get().userCommit; }
void DaSetUserDeleteCallBack(DaUserDeleteCallBack f) { da_callbacks_cpp::Get().userDelete = f; }
DaUserDeleteCallBack DaGetUserDeleteCallBack() { return da_callbacks_cpp::Get().userDelete; }
void DaSetUserProgressCallBack(DaUserProgressCallBack f) { da_callbacks_cpp::Get().userProgress = f; }
DaUserProgressCallBack DaGetUserProgressCallBack() { return da_callbacks_cpp::Get().userProgress; }
void DaSetBackupCloseCallBack(DaBackupCloseCallBack f) { da_callbacks_cpp::Get().backupClose = f; }
DaBackupCloseCallBack DaGetBackupCloseCallBack() { return da_callbacks_cpp::Get().backupClose; }
void DaSetRestorePartitionCallBack(DaRestorePartitionCallBack f) { da_callbacks_cpp::Get().restorePartition = f; }
DaRestorePartitionCallBack DaGetRestorePartitionCallBack() { return da_callbacks_cpp::Get().restorePartition; }
void DaSetFixPartitionCallBack(DaFixPartitionCallBack f) { da_callbacks_cpp::Get().fixPartition = f; }
DaFixPartitionCallBack DaGetFixPartitionCallBack() { return da_callbacks_cpp::Get().fixPartition; }

void DaCallCommitCallBack(da_property property) {
  if (auto f = da_callbacks_cpp::Get().commit) f(property);
}

void DaCallResizerCallBack(unsigned int done, unsigned int total, unsigned long long a, unsigned long long b) {
  if (auto f = da_callbacks_cpp::Get().intResizer) {
    f(done, total, a, b);
  } else if (auto g = da_callbacks_cpp::Get().resizer) {
    g(done, total, a, b);
  }
}

void DaCallUndoCallBack(unsigned int phase, unsigned int value) {
  if (auto f = da_callbacks_cpp::Get().undo) f(phase, value);
}

bool DaCallUserCommitCallBack(unsigned int ordinal, unsigned long long current, unsigned long long& value) {
  auto f = da_callbacks_cpp::Get().userCommit;
  return f ? f(ordinal, current, value) : true;
}

void DaCallUserDeleteCallBack(unsigned int ordinal) {
  if (auto f = da_callbacks_cpp::Get().userDelete) f(ordinal);
}

void DaCallUserProgressCallBack(unsigned int ordinal, unsigned long long& first, unsigned long long& second,
                                unsigned long long& value, unsigned long long& duration) {
  if (auto f = da_callbacks_cpp::Get().userProgress) {
    f(ordinal, first, second, value, duration);
    return;
  }
  duration = 0;
}

void DaCallBackupCloseCallBack() {
  if (auto f = da_callbacks_cpp::Get().backupClose) f();
}

void DaResizerCallBackClass::Progress(unsigned int done, unsigned int total, unsigned long long bytes,
                                      unsigned long long saved) {
  DaCallResizerCallBack(done, total, bytes, saved);
}

DaResizerCallBackClass* DaGetResizerCallBackInstance() { return da_callbacks_cpp::Get().resizer ? &da_callbacks_cpp::Instance() : nullptr; }

void SmartSetCheckTotal(unsigned int total) {
  CheckCallBackState* state = GetCheckCallBackState();
  if (total == 0 && state->total != 0) DaCallCheckCallBack(0, false, state->total, state->total);
  state->total = total;
  state->done = 0;
}
