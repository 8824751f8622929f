#pragma once

// The common part of a partition merge and split: the cycle the operation
// context drives (quick check, file check, emulation, commit), the
// free-space rule both share, the stored parameter blocks, and the scope
// helpers used around the layout changes made through the property
// interface.
//
// Nothing here throws to the context: failures end in a state, a result
// code or an error reported through the error callback.

#include <functional>
#include <memory>

#include "da_api/da_callbacks.h"
#include "da_api/da_property.h"
#include "da_api/merge_split/component_progress.h"
#include "da_api/merge_split/mounter.h"
#include "da_api/merge_split/mover_list.h"
#include "fdisk/callbacks.h"

namespace parter_operation {

// ---- stored parameter blocks ----
// A block is [u32 length = 5 + n][n payload bytes][one spare byte], an
// array allocation of bytes the receiver frees with delete[].
constexpr unsigned int kBlockOverhead = 5;
unsigned char* CreateBlockParams(const unsigned char* payload, unsigned int size);
// Copies the payload of `block` into `record` (size bytes). A null block
// leaves the record as it is; so does one whose length field is not
// 5 + size (answers false): a stored block comes from outside.
bool SetBlockParams(const unsigned char* block, unsigned char* record, unsigned int size);

// Result codes of Check.
constexpr unsigned int kCheckNoRoom = 32;
constexpr unsigned int kCheckFreeShort = 33;
constexpr unsigned int kCheckCrypted = 36;
constexpr unsigned int kCheckPrepareFailed = 37;

// The error a commit that did not finish reports with its property.
constexpr unsigned int kCommitFailedCode = 0x70024;

// Below this much room nothing is moved (23 MiB).
constexpr unsigned long long kMinimumFreeBytes = 0x1700000ull;

// ---- scope helpers ----

// Puts the selection (computer, disk, partition) back when destroyed while
// armed.
class UndoDaApiParametrs {
 public:
  explicit UndoDaApiParametrs(bool armed);
  UndoDaApiParametrs(const UndoDaApiParametrs&) = delete;
  UndoDaApiParametrs& operator=(const UndoDaApiParametrs&) = delete;
  virtual ~UndoDaApiParametrs();
  bool IsNeedUndo() const noexcept { return m_armed; }
  void SetNeedUndo(bool armed) noexcept { m_armed = armed; }

 private:
  bool m_armed;
  unsigned long long m_computer;
  unsigned long long m_disk;
  unsigned long long m_id;
};

// Also takes back every model change made while it lives (armed).
class UndoDaApi : public UndoDaApiParametrs {
 public:
  explicit UndoDaApi(bool armed);
  ~UndoDaApi() override;
  void MakeUndo();
  // Keeps the changes and the selection as they are.
  void CancelUndo();

 private:
  bool m_undo;
};

// The engine's own commit steps report nothing through the host's commit,
// check and lock-progress callbacks while this lives.
class SaverCallbacks {
 public:
  SaverCallbacks();
  SaverCallbacks(const SaverCallbacks&) = delete;
  SaverCallbacks& operator=(const SaverCallbacks&) = delete;
  ~SaverCallbacks();

 private:
  DaCommitCallBack m_commit;
  DaCheckCallBack m_check;
  LockProgressCallBack m_lockProgress;
};

// While it lives the first volume lock error is answered with unmount.
class SetLockErrorAsUmount {
 public:
  SetLockErrorAsUmount();
  SetLockErrorAsUmount(const SetLockErrorAsUmount&) = delete;
  SetLockErrorAsUmount& operator=(const SetLockErrorAsUmount&) = delete;
  ~SetLockErrorAsUmount();
  static fdisk_error_callback_reply LockErrorCallbackAnswerUmount(unsigned int, unsigned int, const unsigned short*,
                                                                 Common::Error);
};

// Locks (or unlocks) the system volume of the partition's computer: level
// 1 with firstLevel, else 2. False when the partition, its computer or the
// system volume is missing.
bool SystemVolumeLock(unsigned long long partitionId, bool lock, bool firstLevel);
// Unlocks the current partition's volume at level 3 and flushes the cache.
void UnlockCurrentVolume();

// Property shorthands over the current selection.
unsigned long long Get(da_property p);
unsigned long long Set(da_property p, unsigned long long value);

// ---- the operation ----

// The two mounters live before the list that points at them and go after it.
struct MainOperationMounters {
  Mounter m_sourceMounter;
  Mounter m_targetMounter;
};

class MainOperation : protected MainOperationMounters, public MoverListImpl {
 public:
  enum Mode : unsigned int { kModeNone = 0, kModeCommit = 1, kModeQuickCheck = 2, kModeFileCheck = 3, kModeEmulate = 4 };

  struct FileCheckData {
    ObjectsList* objects = nullptr;
    unsigned int sparse = 0;
    unsigned int symlinks = 0;
    unsigned int crypted = 0;
    unsigned int compressed = 0;
    unsigned int unaccessed = 0;
  };
  static constexpr unsigned int kFileCheckDataPackedSize = 20;
  static void PackFileCheckData(const FileCheckData& data, unsigned char* out);
  static void UnpackFileCheckData(const unsigned char* in, FileCheckData& data);

  explicit MainOperation(DaResizerCallBack callback);
  ~MainOperation() override;

  unsigned int Check(bool full) override;
  unsigned long long Emulate() override;
  unsigned long long Commit() override;

  virtual unsigned long long GetNumMovedSectors() const { return 0; }
  // Blocks the caller owns.
  virtual unsigned char* GetPreCheckParametrs() { return nullptr; }
  virtual void SetPreCheckParametrs(const unsigned char*) {}
  virtual unsigned char* GetFileCheckParametrs() { return nullptr; }
  virtual void SetFileCheckParametrs(const unsigned char*) {}
  virtual const FileCheckData* GetFileStatistic() const { return nullptr; }
  virtual bool CheckFreeSize(unsigned long long bytes);
  virtual da_property GetModeForError() const = 0;
  // A commit that left objects behind (state 7) counts as failed.
  virtual bool PartialMoveFails() const { return false; }

  unsigned int NumberSparse() const;
  unsigned int NumberSymlinks() const;
  unsigned int NumberCrypted() const;
  unsigned int NumberCompressed() const;
  unsigned int NumberUnaccessed() const;

  unsigned int GetMode() const noexcept { return m_mode; }
  unsigned long long SourceId() const noexcept { return m_sourceId; }
  unsigned long long TargetId() const noexcept { return m_targetId; }

 protected:
  void InitPartitions();
  // Unmounts both sides and locks the source, then the target; false (state
  // 5) when a lock is refused.
  bool LockPartitions();
  // Both roots open. A side that cannot be mounted would give an empty list
  // that looks like a finished move.
  bool BothSidesMounted();
  // Copies the mover list's counts into `data`.
  void FillFileCheckData(FileCheckData& data);
  // A zero-terminated text handed in by the context, freed here.
  static Common::WString TakeText(unsigned short* text);
  // CheckFreeSize of the room `bytes` leaves once `taken` of it is spoken
  // for; nothing left is state 8, no room at all.
  bool CheckFreeSizeBeyond(unsigned long long bytes, unsigned long long taken);
  // Puts the current partition's new bounds into effect: flushed and its
  // volume unlocked under the resizer's progress; kStateResizeFailed, and
  // nothing flushed, when the model does not take them.
  bool ApplyBounds();
  // The move both operations run: while the state asks for room,
  // `makeRoom` (false ends the run), then the mover list's next steps,
  // under a progress component of `share`. True when the list ran to its
  // end; the state then says how the move ended.
  bool RunMoves(double share, const std::function<bool()>& makeRoom);
  // The emulation both operations answer: the base's, then `layout`
  // (the emulated layout change); the target's id, or 0 when the layout
  // fails or anything throws (the context is told by the answer alone).
  unsigned long long EmulateLayout(const std::function<bool()>& layout);
  // The current volume's label, at most 32 units.
  static Common::WString CurrentLabel();
  // Gives the current volume `label` as a check-only write: the text is
  // copied and freed at once, so an emulation keeps nothing of it in the
  // history.
  static void SetLabelCheckOnly(const Common::WString& label);

  DaResizerCallBack m_callback;
  unsigned long long m_sourceId;
  unsigned long long m_targetId = 0;
  unsigned int m_targetFs = 0;
  ComponentProgress m_progress;
  unsigned int m_mode = kModeNone;
  // The objects left in the source by a commit that ended in state 7.
  unsigned int m_objectsLeft = 0;
};

}  // namespace parter_operation
