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
#include "fdisk/ver2c/shared_codes.h"
#include "resizer/parameters.h"

class stddisk;
class da_computer;
class vol_handler;
class history_item;
class real_fs;
struct create_part_params;
struct DiskPSAndSignaturesState;
class DaResizerCallBackClass;
namespace Fdisk {
class SimpleDisk;
}

// Error codes a context method leaves in `error`.
namespace ContextError {
constexpr unsigned int kNoKept = 1;          // placement found no kept partition
constexpr unsigned int kNoArea = 2;          // no free area holds the result, or the undelete area is invalid
constexpr unsigned int kNoDisk = NoDisk::kPropertyError;  // no current disk, or no MBR / main scheme holder
constexpr unsigned int kResize = 5;          // no parameters for the new size, or a dynamic volume would grow
constexpr unsigned int kSplit = 6;           // no split (or merge) set up, or one set up already
constexpr unsigned int kMover = 6;
constexpr unsigned int kNoPartition = 7;     // no current partition, or not one the method takes
constexpr unsigned int kFailed = 8;          // failed; the error callback had the record
constexpr unsigned int kSourceDisk = 11;     // source disk missing, unusable, or without the partition
constexpr unsigned int kResultDisk = 11;     // the disk the result is to lie on does not exist
constexpr unsigned int kNotCreatable = 12;   // no partition of the wanted kind fits the chosen area
constexpr unsigned int kLabel = 13;          // label or check flag failed, or no file system to take it
constexpr unsigned int kNotArchive = 19;     // the current computer is not an archive computer
constexpr unsigned int kCheck = 15;          // a file-system check failed or was cancelled
constexpr unsigned int kCreate = 16;         // the partition could not be created
constexpr unsigned int kLocked = 22;         // the disk's partition structure may not be changed
constexpr unsigned int kUserRefused = 23;    // the user-commit callback refused
constexpr unsigned int kWipe = 24;           // wiping failed
constexpr unsigned int kNotRealLock = 28;    // the volume could not be locked for real
constexpr unsigned int kTmpDelete = 29;      // deletion in tmp mode
constexpr unsigned int kSplitCreate = 31;    // the split could not be made
constexpr unsigned int kUnusable = 31;       // the partition's view is unusable, or no mover could be made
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
  // The working holder: the partition the kept settings are for (the
  // existing one, or the one made for a new partition).
  holder* kept_holder = nullptr;
  // A partition is kept exactly while this is set.
  std::shared_ptr<virt_fs> kept_virt_fs;
  // What the resizer computed for the result (the area parameters).
  PartitionParameters kept_params;
  // The context holds a change to execute.
  bool kept_params_dirty = false;
  bool format_requested = false;
  holder* copy_source = nullptr;
  bool clone = false;
  unsigned int undelete = 0;
  bool merge_delete = false;
  holder* merge_holder = nullptr;
  std::shared_ptr<virt_fs> merge_virt_fs;
  // The kept view's parameters as Init found them (the snapshot).
  PartitionParameters merge_params;
  // The operation kind: prop_context, prop_copy, prop_copy_create,
  // prop_create, prop_format or prop_undelete.
  unsigned int context_op = 0;
  // Progress snapshots: before, merged, and the partition converted for a
  // merge of NTFS volumes with different cluster sizes.
  progress_partition* progress_part = nullptr;
  progress_partition* progress_part2 = nullptr;
  progress_partition* progress_part3 = nullptr;
  // The disk the result lies on.
  unsigned int target_disk = 0;
  // The full begin and size (with a logical partition's table) the writes
  // of `begin` and `size` ask for; 0 = not fixed.
  unsigned long long begin = 0;
  unsigned long long size = 0;
  unsigned char active = 0;
  unsigned char hidden = 0;
  unsigned char primary = 0;
  // The holder kind (4 for a new partition).
  unsigned char index = 0;
  unsigned char mbr_type = 0;
  FdiskGuid gpt_type;
  bool bigend = false;
  bool full = false;
  bool retain = false;
  // The target place whose space is freed for the result (no-history
  // switch only; otherwise it is deleted at once).
  holder* target_deleted = nullptr;
  // The desired part: an existing partition that itself becomes the result.
  holder* target_reused = nullptr;
  // The partition whose letter the kept partition borrowed.
  holder* desired_holder = nullptr;
  // The kept view is to be installed on the working holder at execution.
  bool reused_target = false;
  SavedTarget saved_target;
  char letter = 0;
  bool letter_fixed = false;
  // The target's current letter (reserved while kept) and its computer.
  char context_letter = 0;
  unsigned int context_letter_computer = 0;
  // The migrated letter.
  char clone_letter = 0;
  // The free area and the size limits that placement found: the area, the
  // minimum and maximum, the full extent to take out of the free list
  // (full_begin, full_size), and their flags: area found (free_valid),
  // limits valid (min_max_valid), extent valid (full_valid), only one kind
  // (primary or logical) possible (is_primary_locked) and the partition
  // placed (is_context_filled).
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
  // The signature sector the last successful imaging call reported, and
  // its disk.
  unsigned int trace_disk = 0;
  unsigned long long trace_sector = 0;
  // The mounted NTFS volume grows in place through its volume.
  bool in_place_resize = false;
  bool no_relock = false;
  bool progress_done = false;
  bool use_bare_metal = false;
  // The reserved partition the next GPT disk_init of disk reserved_disk
  // places (disk_reserved_*); none while reserved_size is 0.
  unsigned int reserved_disk = 0;
  unsigned long long reserved_begin = 0;
  unsigned long long reserved_size = 0;
  unsigned int reserved_entry = 0;
  // Where the next GPT disk_init of disk array_disk puts its primary entry
  // array (disk_array_begin); sector 2 while array_begin is 0.
  unsigned int array_disk = 0;
  unsigned long long array_begin = 0;
  unsigned int deact_part = 0;
  FdiskGuid group_guid;
  std::string text;
  Common::WString wtext;
  parter_operation::SplitMover* split = nullptr;
  bool emulating = false;
  // A loaded operation list is being replayed: queuing its first operation
  // keeps the disk parameters the list restored.
  bool replaying = false;
  unsigned int warning_flags = 0;
  std::map<unsigned int, DaUserOp*> user_ops;
  bool boot_restore = false;
  // What the `target` write noted of the target: valid (it lies in a
  // table), disk, offset from its table, full begin and size.
  bool target_first_in_table = false;
  unsigned int target_fact_disk = 0;
  unsigned long long target_offset = 0;
  unsigned long long target_full_begin = 0;
  unsigned long long target_full_size = 0;
  // The requested alignment and the effective one FillEffectiveAlignMode
  // made of it, the target's own mode and the disk the source lies on.
  unsigned long long align_custom = 0;
  unsigned int align_mode = 0;
  // The mode a custom unit replaced: the alignment the partition would
  // have had without it.
  unsigned int plain_align_mode = 0;
  unsigned long long effective_align_custom = 0;
  unsigned int effective_align_mode = 0;
  unsigned int holder_align_mode = 80;
  unsigned int source_disk = 0;
  bool ignore_fs = false;
  stddisk* area_disk = nullptr;
  // Where the result is placed: partition begin and size, and for a
  // logical partition the distance from its table (0 for a primary one).
  unsigned long long area_begin = 0;
  unsigned long long area_size = 0;
  unsigned long long table_offset = 0;
  bool align_active = false;
  // The free area follows an existing extended table.
  bool logical_table = false;
  // Placement asks for another pass with alignment active.
  bool refresh_again = false;
  PartitionAlignmentEx area_alignment;
  bool area_valid = false;
  // The new-partition id saved by Init under the no-history switch.
  unsigned int reserved_part_id = 0;
  unsigned long long progress_counter = 0;
  create_part_params* create_params = nullptr;
  // The merge that merge_init sets up; owned. Its source partition.
  parter_operation::MergeMover* merge = nullptr;
  unsigned int merge_source = 0;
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

  // ---- the kept partition: set-up ----
  bool IsKept() const { return kept_virt_fs != nullptr; }
  // The current holder is the kept partition.
  bool IsKeptPath() const { return IsKept() && cur_holder == kept_holder; }
  // Executes the pending operation and sets up a new one for `op`
  // (prop_context, prop_create, prop_copy, prop_copy_create, ...) on the
  // current holder; answers the operation kind set up.
  unsigned int Init(da_property op);
  // Chooses the place of the result: an existing partition whose space it
  // takes (or, on a disk whose structure is fixed, that itself becomes the
  // result), or with null the placement saved by the first target.
  // Answers the effective alignment mode.
  unsigned int SetTarget(holder* h);
  // Sets up merging h into the working partition; deleteSource for
  // `merge`, not for `merge_copy`.
  void SetMerge(holder* h, bool deleteSource);
  // A copy of the text (null clears) becomes the kept view's merge directory.
  void SetMergeDir(const unsigned short* text);
  // Turns the pending operation into a format.
  void Format();
  bool IsFormat() const;
  bool IsFullCheck() const;
  void SetPartSize(unsigned long long sectors);
  // Only in-place work is possible: the working partition's disk structure
  // is fixed, its contents writable, and nothing is copied onto it.
  bool IsContextLimited() const;
  holder* GetDesiredPart() const;
  bool IsCreatablePri(const holder* h) const;
  bool IsCreatableLog(const holder* h, bool& logicalTable) const;
  void SetDefaultPrimaryFlag();

  // ---- file-level merge through the mover ----
  unsigned long long MergeInit(unsigned long long id);
  // `block` / `text` are array allocations that the mover keeps when it
  // takes them; otherwise (and always under the no-history switch) they
  // are freed here.
  void MergeSetParams(unsigned char* block);
  void MergeSetPath(unsigned short* text);
  unsigned long long MergeStart(unsigned long long value);
  unsigned long long MergeStart_(unsigned long long value);
  unsigned char* MergeGetParams();
  void MergeCleanup();
  void SplitCleanup();

  // ---- archive check, queued file operations, split set-up ----
  // Checks the current computer's archive (the points of `list`, a count
  // and that many indices; null or a count of 0: all of it) at once when
  // `now`, else in the commit. A cancel leaves `cancel_flag` raised. The
  // list is freed when `now` or under the no-history switch.
  void CheckArchive(bool now, unsigned int* list);
  // file_delete / file_rename: the text joins the rename list in the
  // progress pass and the commit (it is freed under the no-history switch).
  void FileOp(da_property which, unsigned long long value);
  // Carries out the rename list, each partition mounted once per run of
  // its items; a deletion or rename that fails is error 8 and leaves the
  // named file in place.
  void FileStart();
  unsigned long long SplitInit(unsigned long long value);
  // The split gets its own copy of the block or text. True when the
  // queued write keeps the caller's buffer; false when it was freed (under
  // the no-history switch, or when the write failed).
  bool SplitSetParams(unsigned char* block);
  bool SplitAddPath(unsigned short* path, bool add);
  void SplitSetPercent(unsigned long long value);
  unsigned char* SplitGetParams();
  unsigned long long SplitStart(unsigned long long value);
  unsigned long long SplitStart_(unsigned long long value);

  // ---- placement, alignment and size limits ----
  void FillEffectiveAlignMode();
  void SetDefaultTargetAlignMode();
  // False only when the result keeps the target's exact old place.
  bool GetAlignFlag() const;
  void AlignPartitionStartUp(bool up);
  void AlignTableDown();
  void AlignTableUp();
  void MovePartitionStartUpward();
  void AlignEnd(unsigned long long& sectors, bool up);
  void AlignFree(unsigned long long& areaEnd);
  // Sets the area of `params` (the area parameters when null) to the
  // partition begin and size on `disk` (the result's disk, or the desired
  // part's I/O disk, when null).
  void SetContextArea(Fdisk::SimpleDisk* disk = nullptr, PartitionParameters* params = nullptr);
  // Placement passes until one does not ask for another.
  void Refresh();
  void RefreshInt();
  void GetResizeParams();
  // The minimum, maximum and raw maximum of the result at the partition
  // begin; either maximum may be null.
  void GetMinMax(unsigned long long& min, unsigned long long* max, unsigned long long* rawMax);
  // Makes the working holder match the context: the old one goes, a new
  // partition is made in its place (or the desired part is taken).
  void RefreshPartition();
  void DeleteOldPartition(real_fs*& oldParams, create_part_params& params);
  void ClearProgressPart();

  // ---- disk scan ----
  // Gives every partition of every loaded computer a view, detects file
  // systems and measures disk speed where asked for; a partition is
  // selected by its backup level (byLevel) or by its id.
  void AddDisks(bool byLevel, unsigned int id);

  // ---- execution ----
  // Executes the pending operation and lets go of the kept partition.
  void Flush();
  void Flush_();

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
  // Gives the disk's partitions the type forms its LBA flag asks for; a
  // FAT type asked for by name keeps its form unless `askedForms` is false
  // (the flag itself was just set).
  void SetLbaFlag_(stddisk* disk, bool askedForms = true);
  FdiskGuid GetEffectiveGptType() const;
  unsigned char GetEffectiveMbrType() const;
  void DeleteContextLetter();
  void RestoreContextLetter();
  void RefreshContextLetter(const stddisk* disk);
  void RefreshCurrentLetter();

  // ---- disk and MBR copy, disk check, scheme size ----
  // Copies the source disk (a live disk, or a disk of an archive computer
  // whose partitions are restored from their images) onto the current disk
  // with its scheme, partitions and file systems; the variant decides the
  // signatures. A failed or cancelled copy leaves the target cleared.
  void CopyDisk(stddisk* source, da_property variant);
  // The MBR and the boot track before the first partition.
  void CopyMbr(stddisk* source, da_property variant);
  void CopyGeometry(stddisk* source);
  // Partitions of the disk whose file system wants a check; 0 for an
  // archive disk.
  unsigned int CountCheckDisk(const stddisk* disk) const;
  // False only when stop_on_cancel is set and the cancel was seen.
  bool CheckDisk(stddisk* disk, bool stop_on_cancel);
  void FixPSSize();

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
  // A split is set up and the current holder is a partition; else error 6
  // or 7.
  bool SplitHasPartition();

  // The phases of Flush_ (context_flush.cpp), over the state they share.
  struct FlushJob;
  bool SettleKeptPartition();
  FlushJob StartFlushJob();
  void DecideInPlaceResize(const FlushJob& job);
  void PrepareFlushTarget(FlushJob& job);
  void StoreFlushProgress();
  bool CheckCommitLocks(const FlushJob& job);
  void PrepareImaging(FlushJob& job);
  void RunImaging(FlushJob& job);
  void FinishImaging(const FlushJob& job);
  void AdoptFlushResult(FlushJob& job);
  // The MBR type of a FAT partition whose width the imaging changed.
  void FollowFatWidth(const real_fs& written);
  void AbandonFlushResult(FlushJob& job);

  // The phases of RefreshInt (context_placement.cpp).
  bool ResetPlacement();
  stddisk* OpenPlacementDisk();
  bool FindFreeArea(stddisk* disk, bool easy, bool& logicalPossible, bool& primaryPossible);
  void PlaceUndeletedPartition(stddisk* disk, const PartitionAlignmentEx& alignment, bool logicalPossible,
                               bool primaryPossible);
  bool CheckSourceFileSystem();
  bool PlaceResultArea(holder* desired, bool easy);
  void SettlePlacement(stddisk* disk, holder* desired, bool easy);

  // The phases of CopyDisk (context_copy.cpp).
  stddisk* CopyDiskTarget(stddisk* source);
  unsigned int PrepareDiskCopy(stddisk* source, stddisk* target, stddisk* plain, da_property variant,
                               std::unique_ptr<DiskPSAndSignaturesState>& state);
  bool ClearCopyTarget(stddisk* plain);
  da_computer* CloneCopyScheme(stddisk* target, stddisk* plain);
  unsigned int CopyDiskPartitions(stddisk* source, stddisk* target, da_computer* owner,
                                  DaResizerCallBackClass* callback);
  void StoreDiskCopyProgress(stddisk* source, stddisk* target);
  void WriteCopyScheme(stddisk* source, stddisk* target, stddisk* plain, da_property variant,
                       DiskPSAndSignaturesState* state, unsigned int oldSignature, DaResizerCallBackClass* callback);
  void FinishDiskCopy(stddisk* source, unsigned int failedPartition);
};

// The one context of the process.
context& GetContext();

// The disk whose sectors and scheme a copy reads: an archive disk's plain
// disk (the layout as it was backed up), any other disk itself; null for
// null.
stddisk* GetPlainDisk(stddisk* disk);

// Deletes a file-system record that no view may point at once it is gone:
// every view of every holder, and the context's own, lets go of it first.
void DestroyRealFs(real_fs* record);

// The view's parameters, pending record, format, placement switches,
// types, letters, place and alignment copied over; nothing of its user
// data, unusable mark or merge directory.
void CopyViewSettings(virt_fs& to, const virt_fs& from);

// The signature mode of a disk copy by its property: 2 for
// copy_disk_dangerous, 3 for copy_disk_lite, 1 for copy_disk_new_sign,
// 0 otherwise.
unsigned int MapDAPropertyToSignatureMode(da_property property);
// False without a disk; else whether its partition structure may change.
bool IsReadWrite(const stddisk* disk);
// 3 for a partition aligned on 1-MiB boundaries at both ends, else 1; 80
// without a holder.
unsigned int GetHolderAlignMode(const holder* h);
// Modes below 4 stay; any other becomes 80 (automatic).
unsigned int StrictlyFixAlignMode(unsigned int mode);
// Marks the holder's view unusable (a mover changed its files); with the
// bytes now in use its free blocks are counted again.
void MarkUnusable(holder* h, unsigned long long usedBytes);
// The disk to measure for the holder (its first volume location's), when
// it wants measuring and is not yet chosen (second: not yet measured);
// it is then marked chosen.
stddisk* GetMeasureDisk(const holder* h, bool second);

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
