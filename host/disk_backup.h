#pragma once

// The disk-level backup of a virtual machine: the host's snapshot opened as
// an emulated computer in the disk-administration engine, each disk chosen
// whole or by partitions, used blocks or sector by sector, then the archive
// and its image builder made and the engine's backup committed.

#include <functional>

#include "common/export.h"
#include "host/backup_info.h"
#include "host/isnapshot.h"

extern "C" {

// Result code of the host interface; never throws.
KESTROM_EXPORT unsigned int DiskBackup_Emulated(CBackupInfo* info, Vantorell::Backup::ISnapshot* snapshot);
// The disks of one machine into one point in time: `count` snapshots (1 to
// 32, none null), disk N of the archive being snapshots[N - 1], so that the
// members of a dynamic disk group are backed up together.
KESTROM_EXPORT unsigned int DiskBackup_EmulatedDisks(CBackupInfo* info, Vantorell::Backup::ISnapshot* const* snapshots,
                                                     unsigned int count);

}  // extern "C"

// For the current disk of the engine: queue its backup (whole, or each
// partition of an easy-volume disk) in mode 2 (sector by sector) when the
// record asks for it, else in mode 1 (used blocks) with each partition that
// NeedRawBackup would name selected on its own in mode 2.
// A refused selection gives the mapped engine error.
KESTROM_EXPORT unsigned int SelectDiskForBackup(CBackupInfo* info);
// True when a partition of the current disk has no recognised file system
// or its file system reported an error (unsupported version or feature, a
// journal it cannot replay, a recognise-only file system, damage): such a
// partition is backed up sector by sector, with a warning naming it.
KESTROM_EXPORT bool NeedRawBackup();
// The progress steps the current disk contributes.
KESTROM_EXPORT unsigned int GetCurrentDiskIterations();
// Hands the record's progress and commit callbacks to the engine.
KESTROM_EXPORT void SetBackup_CallBack(CBackupInfo* info);

namespace Disk {

// Opens the host's snapshot as an emulated computer in the engine, for a
// backup (its source) or a restore (its target). `computer` is the
// engine's identifier of what opened, set even when the open failed, so
// that the caller closes it all the same. An engine error gives its mapped
// result, an open without a computer a failure, a pending cancel
// kResultCancelled.
unsigned int OpenEmulatedComputer(Vantorell::Backup::ISnapshot* snapshot, unsigned long long& computer);
// The same over `count` snapshots, one disk each.
unsigned int OpenEmulatedComputer(Vantorell::Backup::ISnapshot* const* snapshots, unsigned int count,
                                  unsigned long long& computer);

// The disk road's cancel command of one call: sets the engine's
// cancel_flag while that call runs, and does nothing before or after it
// (a host may execute it late, when the next call has begun). One made
// without a call sets the flag whenever it is executed, for a frame of
// its own around the engine.
class KESTROM_EXPORT Callback : public Vantorell::Backup::Cancel::Command {
 public:
  Callback() = default;
  explicit Callback(unsigned long long call) : m_call(call) {}
  void execute() override;

 private:
  unsigned long long m_call = 0;
};

// Clears the engine's cancel flag that an earlier call left, unless a
// disk call runs (whose cancel it would erase), for the file road's calls.
void ClearCancelBetweenCalls();

// The frame of the disk road's entry points around `run`: a cancel left
// over from an earlier call is cleared, the host's cancel command is
// attached for the call, and every exception becomes a result code; `what`
// names the road in the log.
unsigned int RunEntryPoint(CBackupInfo* info, const char* what, const std::function<unsigned int()>& run);

}  // namespace Disk
