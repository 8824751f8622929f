#pragma once

// The operation context: the one process-wide object behind the numbered
// property writes. It holds the current selection (computer, disk,
// partition), the settings of the partition being defined (the kept
// partition), the error state of the last write, the mode in which writes
// run, and the small state of the operations the writes name. Its methods
// carry those operations out on the classic disk model.
//
// A write runs in one of three modes:
// - queue (immediate false, progress mode 0): the method checks the
//   selection, takes its locks and changes the model in memory only;
// - progress pass (progress mode non-zero): the queued writes are replayed
//   against a reset context and each method stores a progress record of
//   its work instead of doing it;
// - commit (immediate true): the queued writes are replayed and the methods
//   really write the disks, telling the commit callback first.
// `tmp` is independent of the three: writes are neither recorded nor
// locked, and methods that take a buffer free it themselves.
//
// Methods never throw; they report through `error` (the codes below), and
// an engine's error record is kept in `resizer_error`.

#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/intrusive_list.h"
#include "common/text.h"
#include "da_api/context_services.h"
#include "da_api/da_property.h"
#include "fdisk/chs.h"
#include "fdisk/fs_state.h"
#include "fdisk/holder.h"
#include "resizer/parameters.h"

class stddisk;
class da_computer;
class vol_handler;
class history_item;
struct create_part_params;

// Error codes a context method leaves in `error`.
namespace ContextError {
constexpr unsigned int kNoDisk = 3;          // no current disk, or no MBR / main scheme holder
constexpr unsigned int kSplit = 6;           // no split set up, or one set up already
constexpr unsigned int kNoPartition = 7;     // no current partition, or not one the method takes
constexpr unsigned int kFailed = 8;          // failed; the error callback had the record
constexpr unsigned int kSourceDisk = 11;     // source disk missing, unusable, or without the partition
constexpr unsigned int kLabel = 13;          // label or check flag failed, or no file system to take it
constexpr unsigned int kNotArchive = 19;     // the current computer is not an archive computer
constexpr unsigned int kLocked = 22;         // the disk's partition structure may not be changed
constexpr unsigned int kUserRefused = 23;    // the user-commit callback refused
constexpr unsigned int kWipe = 24;           // wiping failed
constexpr unsigned int kNotRealLock = 28;    // the volume could not be locked for real
constexpr unsigned int kTmpDelete = 29;      // deletion in tmp mode
constexpr unsigned int kSplitCreate = 31;    // the split could not be made
constexpr unsigned int kDeploy = 39;         // conversion to a dynamic disk failed
}  // namespace ContextError

// Bits of DeleteCurPart's flags.
constexpr unsigned int kDeleteForClear = 0x1;    // part of clearing a disk
constexpr unsigned int kDeleteQuiet = 0x2;       // no commit callback, no progress record
constexpr unsigned int kDeleteUndoable = 0x4;    // keep create parameters; name the copy source

// What a caller of the interface supplies as a user operation (user_op).
// The context calls Destroy, Queue, DescribeProgress, Execute and Discard;
// the history calls Undo and Discard.
class DaUserOp {
 public:
  virtual ~DaUserOp() = default;
  // Frees the operation (the context never deletes it otherwise).
  virtual void Destroy() = 0;
  virtual void Queue() = 0;
  // A text (array new, UTF-16) describing the work and its amount.
  virtual void DescribeProgress(unsigned short*& text, unsigned long long& amount) = 0;
  // Told when an undo steps back over the queued operation.
  virtual void Undo() {}
  virtual void Execute() = 0;
  virtual void Discard() = 0;
};

// The format settings of the kept partition beyond what the imaging core's
// record carries.
struct ContextFormatParameters : FormatParameters {
  unsigned short boot = 0;
  bool block128 = false;

  // Root entries are held in units of 16.
  void SetRootEntries(unsigned long long entries) {
    RootSize = static_cast<unsigned short>((entries + 15) / 16);
  }
  unsigned long long GetRootEntries() const { return static_cast<unsigned long long>(RootSize) * 16; }
  // An option reads 0 when not given, 1 when given clear, 2 when given set;
  // a write of 0 forgets it, 2 gives it set, anything else gives it clear.
  unsigned int GetOption(unsigned int bit) const {
    if (!(FSOptionsMask & bit)) return 0;
    return (FSOptions & bit) ? 2 : 1;
  }
  void SetOption(unsigned int bit, unsigned long long value) {
    if (value == 0) {
      FSOptionsMask &= ~bit;
    } else if (value == 2) {
      FSOptionsMask |= bit;
      FSOptions |= bit;
    } else {
      FSOptionsMask |= bit;
      FSOptions &= ~bit;
    }
  }
};

// The pending file-system state and open volume of a target partition,
// kept over a disk copy that re-creates the partition.
class kept_virt_fs {
 public:
  // Takes h's view and, with keep_handler, h's volume handler: h's area is
  // written into the view, which leaves h; a kept handler gains a reference
  // and h's volume is closed, its letter kept.
  kept_virt_fs(holder* h, bool keep_handler);
  // Leaves its list; drops the handler's reference and the view.
  ~kept_virt_fs();
  kept_virt_fs(const kept_virt_fs&) = delete;
  kept_virt_fs& operator=(const kept_virt_fs&) = delete;

  kept_virt_fs* GetNext() const { return m_link.Next(); }
  kept_virt_fs* GetPrev() const { return m_link.Prev(); }
  unsigned int GetOrdinal() const;

  Common::IntrusiveLink<kept_virt_fs> m_link;
  unsigned int id = 0;
  std::shared_ptr<virt_fs> fs;
  vol_handler* handler = nullptr;
  char letter = 0;
};

class kept_virt_fs_list : public Common::IntrusiveList<kept_virt_fs, &kept_virt_fs::m_link> {
 public:
  ~kept_virt_fs_list() { Clear(); }
};

kept_virt_fs_list& GetKeptVirtFsList();

class context {
 public:
  // 0 outside the progress pass.
  enum progress_mode : unsigned int { progress_none = 0 };

  // A first target's saved placement, so that `target` 0 can restore it.
  struct SavedTarget {
    bool saved = false;
    unsigned int target_disk = 0;
    unsigned long long begin = 0;
    unsigned long long size = 0;
    unsigned char primary = 0;
    unsigned char active = 0;
    unsigned char index = 0;
    char letter = 0;
    bool letter_fixed = false;
    unsigned long long align_custom = 0;
    unsigned int align_mode = 0;
  };

  context();
  ~context();
  context(const context&) = delete;
  context& operator=(const context&) = delete;

  // ---- the record, in declared order ----
  ContextFormatParameters format_params;
  progress_mode cur_progress_mode = progress_none;
  bool tmp = false;
  bool immediate = false;
  unsigned int error = 0;
  Common::Error resizer_error;
  unsigned int cur_disk = 0;
  holder* cur_holder = nullptr;
  unsigned long long user_property = 0;
  unsigned int computer = 0;
  // The interface's one cancel request, written from the host's cancel
  // command on another thread and polled by long operations.
  bool volatile& cancel_flag;
  unsigned int startup_flags = 0;
  bool consistency = false;
  unsigned int archive_pit_cur = 0;
  bool easy_vol_show = false;
  bool op_mode = false;
  history_item* op_next = nullptr;
  bool op_part = false;
  bool op_merge = false;
  bool original = false;
  holder* kept_holder = nullptr;
  // A partition is kept exactly while this is set.
  std::shared_ptr<virt_fs> kept_virt_fs;
  PartitionParameters kept_params;
  bool kept_params_dirty = false;
  holder* copy_source = nullptr;
  bool clone = false;
  unsigned int undelete = 0;
  bool merge_delete = false;
  holder* merge_holder = nullptr;
  std::shared_ptr<virt_fs> merge_virt_fs;
  PartitionParameters merge_params;
  unsigned int context_op = 0;
  progress_partition* progress_part = nullptr;
  progress_partition* progress_part2 = nullptr;
  unsigned int target_disk = 0;
  unsigned long long begin = 0;
  unsigned long long size = 0;
  unsigned char active = 0;
  unsigned char hidden = 0;
  unsigned char primary = 0;
  unsigned char index = 0;
  unsigned char mbr_type = 0;
  FdiskGuid gpt_type;
  bool bigend = false;
  bool full = false;
  bool retain = false;
  holder* target_deleted = nullptr;
  holder* target_reused = nullptr;
  holder* desired_holder = nullptr;
  bool reused_target = false;
  SavedTarget saved_target;
  char letter = 0;
  bool letter_fixed = false;
  char context_letter = 0;
  unsigned int context_letter_computer = 0;
  char clone_letter = 0;
  unsigned long long free_begin = 0;
  unsigned long long free_size = 0;
  unsigned long long minimum = 0;
  unsigned long long maximum = 0;
  unsigned long long full_begin = 0;
  unsigned long long full_size = 0;
  bool free_valid = false;
  bool min_max_valid = false;
  bool full_valid = false;
  bool is_primary_locked = false;
  bool is_context_filled = false;
  unsigned int history_serial = 0;
  unsigned int trace_disk = 0;
  unsigned long long trace_sector = 0;
  bool no_relock = false;
  bool progress_done = false;
  bool use_bare_metal = false;
  unsigned int deact_part = 0;
  FdiskGuid group_guid;
  std::string text;
  Common::WString wtext;
  parter_operation::Split* split = nullptr;
  bool emulating = false;
  unsigned int warning_flags = 0;
  std::map<unsigned int, DaUserOp*> user_ops;
  bool boot_restore = false;
  bool target_first_in_table = false;
  unsigned int target_fact_disk = 0;
  unsigned long long target_offset = 0;
  unsigned long long target_full_begin = 0;
  unsigned long long target_full_size = 0;
  unsigned long long align_custom = 0;
  unsigned int align_mode = 0;
  unsigned long long effective_align_custom = 0;
  unsigned int effective_align_mode = 0;
  bool ignore_fs = false;
  stddisk* area_disk = nullptr;
  unsigned long long area_begin = 0;
  unsigned long long area_size = 0;
  PartitionAlignmentEx area_alignment;
  bool area_valid = false;
  unsigned int reserved_part_id = 0;
  unsigned long long progress_counter = 0;
  create_part_params* create_params = nullptr;
  // The merge that merge_init sets up; owned.
  parter_operation::Merge* merge = nullptr;
  // The alignment mode a target falls back to.
  unsigned int default_target_align_mode = 0;

  // ---- life cycle and selection ----
  // keep: only the walk fields, consistency and the progress counter are
  // reset. Otherwise the selection returns to the local computer and the
  // kept partition, merge, split and queued file operations go. The cancel
  // request is never touched here: a cancel outlives the commit, discard
  // or progress pass that calls this.
  void Startup(bool immediate_mode, progress_mode mode, bool keep);
  void SetComputer(const da_computer* c);
  void SetCurDisk(const stddisk* disk);
  void SetCurPart(holder* h);
  // The id the `id` property answers: the current partition's, 0 for none.
  unsigned int GetCurrentPartitionId() const;

  // ---- user operation and user property ----
  void UserOp(DaUserOp* op);
  void SetUserProperty(unsigned long long value);

  // ---- file-system views ----
  // Replacing the kept view always drops the create parameters.
  void UpdateVirtFs(const std::shared_ptr<virt_fs>& fs);
  void UpdateMergeVirtFs(const std::shared_ptr<virt_fs>& fs);
  void DeleteHolderVirtFss(holder* h);
  void DeleteDiskVirtFss(stddisk* disk);

  // ---- the kept partition (placement and execution build these out) ----
  bool IsKept() const { return kept_virt_fs != nullptr; }
  // The current holder is the kept partition.
  bool IsKeptPath() const { return IsKept() && cur_holder == kept_holder; }
  void Refresh();
  void Flush();
  void ClearProgressPart();
  void SplitCleanup();
  void MergeCleanup();
  void SetDefaultTargetAlignMode();
  holder* GetDesiredPart() const;
  bool IsContextLimited() const;

  // ---- clearing, converting, deleting and wiping ----
  unsigned int ClearDisk(unsigned int passes, bool quiet, unsigned int ps_type);
  void DeleteCurPart(unsigned int flags);
  void Wipe(unsigned int passes);
  void Deploy(unsigned int ps_type);

  // ---- partition attributes and letters ----
  void SetActive();
  void SetIndex(unsigned char value);
  void SetHidden(unsigned char mode);
  void SetType(da_property which, const FdiskGuid* gpt, unsigned char mbr);
  void SetGptType(unsigned long long value);
  void SetLetter(char value);
  void SetLabel_(const unsigned short* label);
  void SetLabel(unsigned short* label);
  void SetLabelNow(unsigned short* label);
  void SetForceCheckFlag();
  void SetLbaFlag(bool lba);
  void SetLbaFlag_(stddisk* disk);
  FdiskGuid GetEffectiveGptType() const;
  unsigned char GetEffectiveMbrType() const;
  void DeleteContextLetter();
  void RestoreContextLetter();
  void RefreshContextLetter(const stddisk* disk);
  void RefreshCurrentLetter();

  // Mode tests.
  bool InProgressPass() const { return cur_progress_mode != progress_none; }
  bool InCommit() const { return immediate; }

 private:
  stddisk* CurrentDisk() const;
  // The error record of a failed step goes to the error callback with the
  // property, and `error` becomes 8.
  void ReportFailure(unsigned int diskId, unsigned int partitionId, da_property property,
                     const Common::Error& failure);
  void SetLabelOrCheck(const unsigned short* label, bool check);
};

// The one context of the process.
context& GetContext();

// The effective GPT type of a wanted pair: a valid wanted GPT type, else the
// one that goes with the MBR type.
FdiskGuid GetEffectiveGptType(const FdiskGuid* gpt, unsigned char mbr);

// Toggles the holder's volume letter in its computer's free letters.
void FlipLetter(const holder* h);
// Gives back the letter held now and chooses one for a partition of the
// disk (Algorithms of the letter bookkeeping): a fixed wish or none; else
// none for hidden partitions and types without letters, the wish when free,
// otherwise the lowest free letter.
void RefreshLetter(char& letter, da_computer*& owner, const stddisk* disk, char wanted, bool fixed, bool hidden,
                   unsigned char type);
