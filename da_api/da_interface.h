#pragma once

// The flat disk-administration interface: start-up and clean-up, the one
// property write and read, errors, discard, commit and refresh. Everything
// runs on the caller's thread against one process-wide state; only
// `cancel_flag` may be written from another thread while a long write or
// a commit runs.
//
// Writes that change disks are recorded in the history and carried out
// virtually (reads show the disks as they will be); DaCommit replays them
// for real. Failures are never thrown: they are codes in property `error`.

#include "common/error.h"
#include "da_api/da_property.h"
#include "fdisk/ver2c/shared_codes.h"

struct PartitionParameters;

// What brackets a commit so that restored systems still boot: it looks at
// the disks before and repairs them after. Either step may throw; the
// commit turns that into error 8. A repair that ran but left something
// unrepaired is no failure: its record (GetWarning, after After) makes the
// commit end with error 40.
class da_api_boot_restore {
 public:
  virtual ~da_api_boot_restore() = default;
  virtual void Before() = 0;
  virtual void After() = 0;
  virtual Common::Error GetWarning() const { return Common::Error(); }
};

// Error codes of the property interface (beside the context's, da_api/context.h).
namespace DaPropertyError {
constexpr unsigned int kNoContextView = 1;
constexpr unsigned int kNoDisk = NoDisk::kPropertyError;
constexpr unsigned int kNotWritable = 6;
constexpr unsigned int kNoPartition = 7;
constexpr unsigned int kFailed = 8;
constexpr unsigned int kStackEmpty = 14;
constexpr unsigned int kNotComputed = 18;
constexpr unsigned int kNoComputer = 19;
constexpr unsigned int kInconsistent = 20;
constexpr unsigned int kSignature = 22;
constexpr unsigned int kStridMore = 25;
constexpr unsigned int kStridWeak = 26;
constexpr unsigned int kStridMoreWeak = 27;
constexpr unsigned int kSystemRestore = 30;
// The commit's data is written, but a boot repair after it failed; the
// record is in resizer_error.
constexpr unsigned int kBootRepairIncomplete = 40;
}  // namespace DaPropertyError

// Bits of the startup flags this layer reads.
constexpr unsigned int kDaStartupHistory = 0x100;     // clear: writes are not recorded (tmp on)
constexpr unsigned int kDaStartupNoLocal = 0x200;     // the local computer is not loaded
constexpr unsigned int kDaStartupEasyVolShow = 0x1000;

// Starts the interface, or with other flags re-applies them and discards.
void DaStartup(unsigned int flags);
// Ends it: everything pending is dropped and every computer unloaded. May
// be called when the interface never started.
void DaCleanup();
bool DaIsStarted();
unsigned int DaGetStartupFlags();
bool DaIsNetworkEnabled();

// Drops all pending work and restarts the context.
void DaDiscard();
// Drops the undone tail of the history and the pending-operation records.
void DaDiscardRedo();
// Commits with the boot-restore adapter (da_api/boot_restore.h).
void DaCommit();
void DaCommitLite(da_api_boot_restore* bootRestore);

// Re-reads the disks after outside changes: bit 0 the disks changed, bit 1
// pending operations were dropped.
unsigned int DaRefresh();
unsigned int DaNativeRefresh();
// Forgets the file-system object of one partition: 0 nothing to forget,
// 1 forgotten, 3 forgotten and the pending work discarded.
unsigned char DaInvalidate(unsigned int id);

unsigned long long DaSetProperty(da_property property, unsigned long long value);
unsigned long long DaGetProperty(da_property property);
// The live reads of the current partition and the context.
unsigned long long DaGetProperty1(da_property property);
// The file-system reads over one parameter record (0 for none).
unsigned long long GetFsProperty(da_property property, const PartitionParameters* params);
// A new reference to the error behind `fs_error` or `resizer_error`; empty
// otherwise.
Common::Error DaGetError(da_property property);

// Helpers of the life cycle.
void ProcessSystemRestore(bool commit);
void Commit_LettersIdsStartup();
void PrepareRelocking();
void Discard_DisksLettersIds();

// The refresh-pending flag that the model's change notifications set.
void DaSetRefreshPending();
bool DaIsRefreshPending();

// Turns a value and the startup flags into a remote computer (none is
// installed in this system; open_remote then fails with 19).
class da_computer;
using DaRemoteOpener = da_computer* (*)(unsigned long long value, unsigned int flags);
DaRemoteOpener DaSetRemoteOpener(DaRemoteOpener opener);
