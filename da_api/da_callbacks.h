#pragma once

// The callbacks through which the disk-administration interface tells its
// caller about progress, committed operations, errors and user operations:
// one process-wide slot per callback, each with a setter, a getter and,
// for most, a caller that does nothing (or answers a fixed default) while
// the slot is empty. The check and error slots are the classic model's own
// (fdisk/da_services.h), so the model's relays and these setters share them.

#include "common/error.h"
#include "fdisk/da_services.h"
#include "resizer/resizer_callback.h"

struct PartitionParameters;
struct FormatParameters;

// What the restore-partition callback is handed.
struct RestorePartitionParamsForCallback {
  RestorePartitionParamsForCallback(resizer::BackupImageReader* imageReader, unsigned int imageIndex,
                                    PartitionParameters& partition, FormatParameters& formatParameters)
      : reader(imageReader), index(imageIndex), params(partition), format(formatParameters) {}

  resizer::BackupImageReader* reader;
  unsigned int index;
  PartitionParameters& params;
  FormatParameters& format;
};

using DaCheckCallBack = void (*)(unsigned int id, bool flag, unsigned int done, unsigned int total);
using DaCommitCallBack = void (*)(da_property property);
using DaErrorCallBack = void (*)(unsigned int diskId, unsigned int id, da_property property,
                                 const Common::Error& error, bool flag);
using DaResizerCallBack = void (*)(unsigned int done, unsigned int total, unsigned long long,
                                   unsigned long long);
using DaUndoCallBack = void (*)(unsigned int phase, unsigned int value);
using DaUserCommitCallBack = bool (*)(unsigned int ordinal, unsigned long long current,
                                      unsigned long long& value);
using DaUserDeleteCallBack = void (*)(unsigned int ordinal);
using DaUserProgressCallBack = void (*)(unsigned int ordinal, unsigned long long& first,
                                        unsigned long long& second, unsigned long long& value,
                                        unsigned long long& duration);
using DaBackupCloseCallBack = void (*)();
using DaRestorePartitionCallBack = void (*)(const RestorePartitionParamsForCallback& params, Common::Error* error);
using DaFixPartitionCallBack = void (*)(Common::Error* error);

// Setters replace the slot (null empties it); getters answer it.
void DaSetCheckCallBack(DaCheckCallBack f);
DaCheckCallBack DaGetCheckCallBack();
void DaSetCommitCallBack(DaCommitCallBack f);
DaCommitCallBack DaGetCommitCallBack();
void DaSetErrorCallBack(DaErrorCallBack f);
DaErrorCallBack DaGetErrorCallBack();
void DaSetResizerCallBack(DaResizerCallBack f);
DaResizerCallBack DaGetResizerCallBack();
void DaSetIntResizerCallBack(DaResizerCallBack f);
DaResizerCallBack DaGetIntResizerCallBack();
void DaSetUndoCallBack(DaUndoCallBack f);
DaUndoCallBack DaGetUndoCallBack();
void DaSetUserCommitCallBack(DaUserCommitCallBack f);
DaUserCommitCallBack DaGetUserCommitCallBack();
void DaSetUserDeleteCallBack(DaUserDeleteCallBack f);
DaUserDeleteCallBack DaGetUserDeleteCallBack();
void DaSetUserProgressCallBack(DaUserProgressCallBack f);
DaUserProgressCallBack DaGetUserProgressCallBack();
void DaSetBackupCloseCallBack(DaBackupCloseCallBack f);
DaBackupCloseCallBack DaGetBackupCloseCallBack();
void DaSetRestorePartitionCallBack(DaRestorePartitionCallBack f);
DaRestorePartitionCallBack DaGetRestorePartitionCallBack();
void DaSetFixPartitionCallBack(DaFixPartitionCallBack f);
DaFixPartitionCallBack DaGetFixPartitionCallBack();

// Callers (DaCallCheckCallBack and DaCallErrorCallBack are the classic
// model's relays, fdisk/da_services.h).
void DaCallCommitCallBack(da_property property);
// The IntResizer callback when one is registered, else the Resizer one.
void DaCallResizerCallBack(unsigned int done, unsigned int total, unsigned long long a, unsigned long long b);
void DaCallUndoCallBack(unsigned int phase, unsigned int value);
// True without a registered callback.
bool DaCallUserCommitCallBack(unsigned int ordinal, unsigned long long current, unsigned long long& value);
void DaCallUserDeleteCallBack(unsigned int ordinal);
// Without a registered callback only the duration is touched (set to 0).
void DaCallUserProgressCallBack(unsigned int ordinal, unsigned long long& first, unsigned long long& second,
                                unsigned long long& value, unsigned long long& duration);
void DaCallBackupCloseCallBack();

// Imaging reports through this object; it forwards as DaCallResizerCallBack.
class DaResizerCallBackClass : public ResizerCallback {
 public:
  void Progress(unsigned int done, unsigned int total, unsigned long long bytes,
                unsigned long long saved) override;
};
// The instance while a Resizer callback is registered, else null, so that
// imaging reports progress only when somebody listens.
DaResizerCallBackClass* DaGetResizerCallBackInstance();

// When total is 0 and a total is stored, the previous check is reported
// complete (check callback with id 0 and stored/stored); then total is
// stored and the count done reset.
void SmartSetCheckTotal(unsigned int total);
