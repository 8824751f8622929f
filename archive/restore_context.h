#pragma once

// The bookkeeper of one restore. A restore never overwrites a file in place:
// every file is written under a temporary name next to its target and the
// rename is scheduled here, with the hard links between restored files and
// the times and modes of restored folders. Commit carries all of it out,
// newest rename first, then the links in the order scheduled, then the
// folder modes and times (inner folders first), and last the immutable and
// append-only flags (which would stop the steps before them); Rollback
// removes what the restore added instead and gives folders that stood
// before their mode and time back.
//
// The context is also the restore's progress (a Slider: every pending
// record weighs 1,024 units until it is done) and its error channel: a
// decision (0 stop, 1 retry, 2 ignore) goes to the RestoreCallback. An
// attribute that the target cannot take (owner, mode, times, extended
// attributes, flags, short name, a link, a hard link made as a copy) is a
// counted warning: an event of level 3 naming the file, counted, the first
// names kept for the owner to read after the commit.
//
// Immediate renaming (switched on when the target runs short of space)
// carries out every pending rename at once and each later one when it is
// scheduled. Rename after reboot (fixed at construction) never renames
// itself: each rename is offered to the callback's OnScheduleRename.
//
// A file that replaces an existing one (immediate renaming included) keeps
// the original aside under a temporary name until the whole restore
// commits; a rollback puts it back.
//
// A folder the restore makes where nothing stood is made under a temporary
// name of its own (the random part's last unit a "W", which no file's
// temporary name holds), and everything inside it is written under its
// own name at once: nothing stands there to write over or keep aside. The
// final commit renames only that topmost folder, never over anything that
// took its name meanwhile; a rollback removes it whole. A killed restore so
// leaves only temporary names behind, which the next restore clears.
//
// Threads: ScheduleRename, IsRenamingImmediately and EnableImmediateRenaming
// hold the context's mutex (the walker and the item threads call them);
// ProcessError and OnError only consult the callback. Everything else runs
// on the restore's controlling thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/callback.h"
#include "archive/restore_records.h"
#include <map>
#include <set>

#include "archive/slider.h"
#include "archive/swapped_stack.h"
#include "common/error.h"
#include "file/file.h"

namespace Archive {

// The permissions (security) of a restored file cannot be written.
constexpr unsigned int kRestorePermissionsNotWritten = 0x170001;
// The commit stopped before every pending rename was processed.
constexpr unsigned int kCommitIncomplete = 0x170014;
// The commit failed for some records while others succeeded.
constexpr unsigned int kCommitPartlyFailed = 0x170015;
// The commit failed and no record succeeded.
constexpr unsigned int kCommitFailed = 0x170016;
// A commit failed, and the rollback after it could not put back the
// entries its path names; its cause is the commit's failure.
constexpr unsigned int kRollbackIncomplete = 0x17001E;
// An alternate data stream (here: the inode flags) of a restored file cannot be written.
constexpr unsigned int kRestoreStreamNotWritten = 0x17001D;

// How many names a commit error and the warning summary carry.
constexpr std::size_t kCommitErrorNames = 8;
constexpr long long kRecordWeight = 1024;

// What a restore could not give back, after the commit.
struct RestoreWarnings {
  unsigned long long count = 0;
  std::vector<Common::WString> firstNames;  // at most kCommitErrorNames, in order
};

class RestoreContext : public Slider {
 public:
  // Takes `dir` (the target root; owned through the Slider base). `callback`
  // may be null; `total` is the caller's and may change during the restore.
  RestoreContext(rio_dir* dir, RestoreCallback* callback, const std::atomic<long long>& total,
                 bool renameAfterReboot);
  // Records still pending are rolled back, never left untracked.
  ~RestoreContext() override;

  rio_dir* GetDir() const { return m_dir; }
  // A folder below the target (a confined view of it) through which every
  // later step on a path inside it goes, rather than from the target's
  // root: at the original location the root follows links on the way to
  // the items' top folders, and the steps below them must not.
  void AddConfinedRoot(std::unique_ptr<rio_dir> root);
  // The deepest such folder that holds `path`, or the target's root.
  rio_dir* RootFor(const Common::WString& path);
  RestoreCallback* GetCallback() const { return m_callback; }
  bool IsRenameAfterReboot() const { return m_renameAfterReboot; }
  bool IsRenamingImmediately();
  // Every caller passes true; the backlog is committed under the mutex.
  [[nodiscard]] Common::Error EnableImmediateRenaming(bool enable = true);

  // Whether a file written into `dir` may leave out its own flush: true
  // when the directory's file system can be made durable in one step,
  // which then happens before any restored file takes its final name (and
  // at the end). False while renaming immediately.
  bool DeferFlushFor(rio_dir* dir);

  [[nodiscard]] Common::Error ScheduleRename(rio_dir* dir, const Common::WString& tempName,
                                             const Common::WString& targetName, const Common::WString& shortName,
                                             unsigned int ext2Flags, long long position);
  // The same from a thread that alone uses `dir` and has its path
  // (`dirPath`, its FullPath()): the record is made before the lock.
  [[nodiscard]] Common::Error ScheduleRename(const Common::WString& dirPath, rio_dir* dir,
                                             const Common::WString& tempName, const Common::WString& targetName,
                                             const Common::WString& shortName, unsigned int ext2Flags,
                                             long long position);
  [[nodiscard]] Common::Error ScheduleMakeHardLink(const Common::WString& existingPath,
                                                   const Common::WString& linkPath,
                                                   const Common::WString& finalPath, long long position);
  // `mode`, when given, is the folder's stored mode, set with its times
  // once everything inside it is in place; inner folders come first.
  // `owner`, when given, the owner and group it is to take first.
  [[nodiscard]] Common::Error ScheduleRestoreDirectoryParams(const Common::WString& name, rio_dir* dir,
                                                             unsigned long long modificationTime,
                                                             unsigned long long creationTime,
                                                             const unsigned int* mode = nullptr,
                                                             const FolderOwner* owner = nullptr);
  // A folder that stood before the restore, with the mode and modification
  // time it had: a rollback gives them back.
  void NoteFolderBefore(rio_dir* dir, const Common::WString& name, unsigned int mode, long long modificationTime);
  // The target folder's own mode and modification time before anything
  // was written into it (its marks and temporary names change its time):
  // a rollback, or a context dropped before its commit, gives them back.
  void NoteTargetBefore(unsigned int mode, long long modificationTime);
  // A folder the restore made where nothing stood (`name` in `dir`): a
  // rollback removes it again when it is empty.
  void NoteFolderCreated(rio_dir* dir, const Common::WString& name);
  // Whether the entry `path` (full) is one this restore put there: a
  // folder it made, a file it placed or put in place of another. Another
  // kind of item at such a name is a contradiction of the archive, never
  // an entry that changed its kind since the point.
  bool IsOwnEntry(const Common::WString& path);
  // Removes the folder `name` of `dir` with everything below it, never
  // entering another file system; false when anything stays.
  static bool RemoveFolderTree(rio_dir* dir, const Common::WString& name);

  // The mark a restore keeps in each folder it did not make itself and
  // writes into, for as long as one of its temporary names may stand there
  // (a file not yet renamed, an entry kept aside): a later restore takes a
  // name of that form for a killed restore's leftover only in a folder that
  // holds such a mark or lies below one, never a user's entry that merely
  // looks like one.
  static const unsigned short* RestoreMarkName();
  // Whether `dir` holds a restore's mark: a regular file of the mark's
  // own text, or of the start of it (a restore killed while it wrote its
  // mark leaves it so), nothing else of that name.
  static bool HoldsRestoreMark(rio_dir* dir);
  // Whether nothing at all stands at the mark's name in `dir`.
  static bool MarkNameFree(rio_dir* dir);
  // Puts a mark into `dir`, where nothing stands at its name; false when
  // none could be written (none stays then).
  static bool PutRestoreMark(rio_dir* dir);
  // The mark in the folder `dirPath` (full) goes when this restore ends,
  // committed, rolled back or dropped.
  void NoteRestoreMark(const Common::WString& dirPath);

  // 0 stop, 1 retry, 2 ignore; 0 without a callback.
  int ProcessError(rio_dir* dir, const unsigned short* path, const Common::Error& error);
  // The per-file restore's question about a permission (state 0) or a
  // stream (state 1) it could not write: without a callback, and when the
  // callback answers 2, it is ignored as a counted warning.
  int OnError(ErrorState state, const unsigned short* path) override;
  // Extended attributes the target refused: a counted warning.
  void OnAttributeLost(const Common::Error& why, const unsigned short* path) override;
  // Each file system's answer is asked for once; one that does not keep
  // owners and modes is one counted warning naming its mount point.
  int OwnersKept(unsigned long long device) override;
  void NoteOwnersKept(unsigned long long device, bool kept, const unsigned short* path) override;
  void OnFileRestored(i_dir* dir, const Common::WString& name);

  // Counts an attribute of `path` not restored and sends it as a warning.
  void Warn(const Common::Error& why, const Common::WString& path);
  RestoreWarnings GetWarnings() const;

  [[nodiscard]] Common::Error Commit();
  [[nodiscard]] Common::Error Rollback();

  // For the record procedures: the immutable and append-only bits of a
  // renamed entry wait for the final phase; a file placed by immediate
  // renaming where nothing stood is one a rollback removes.
  void DeferFinalFlags(const Common::WString& dirPath, const Common::WString& name, unsigned int flags);
  void NoteFilePlaced(const Common::WString& dirPath, const Common::WString& name);
  // A folder made as `tempName` in `dir`, where nothing stood, to take
  // `finalName` at the final commit (after the renames and links, before
  // the folders' times); until then a rollback removes it whole.
  void NoteFolderMadeAside(rio_dir* dir, const Common::WString& tempName, const Common::WString& finalName);
  // The temporary name the folder `finalName` of the folder `dirPath`
  // (full) was made under, or empty.
  Common::WString FolderMadeAsideName(const Common::WString& dirPath, const Common::WString& finalName);
  // Whether the folder `path` (full) is one made aside or lies inside one.
  bool InFolderMadeAside(const Common::WString& path);
  // `path` (full) as the user finds it once the restore has ended: inside a
  // folder made aside, under the folder's final name. What a warning or a
  // failure names goes through it, so that it never names a temporary
  // folder the commit renames or a rollback removes.
  Common::WString ShownPath(const Common::WString& path);
  // The temporary name of a folder made aside for `finalName`.
  static Common::WString FolderTempName(const Common::WString& finalName);
  // Whether `name` has the form of such a name.
  static bool IsFolderTempName(const Common::WString& name);
  // The name an entry that stood is kept under while the restore replaces
  // it, and whether `name` has its form: one a killed restore left is
  // put back where nothing took its name, never taken for a leftover.
  static Common::WString KeptTempName(const Common::WString& finalName);
  static bool IsKeptTempName(const Common::WString& name);
  // A file a rename replaced was first renamed to `keptName` in its
  // folder: the commit removes it, a rollback (or a context dropped
  // before its commit) puts it back under `name`, newest first, with the
  // inode `flags` it had when they were taken off to move it.
  void NoteFileKeptAside(const Common::WString& dirPath, const Common::WString& keptName,
                         const Common::WString& name, unsigned int flags = 0);

  // The pending renames (tests look at the swap file through it).
  const SwappedStack<TempFileRec>& Renames() const { return *m_renames; }

 private:
  struct FinalFlags {
    Common::WString dirPath;
    Common::WString name;
    unsigned int flags;
  };

  // Removes the marks noted, once nothing of the restore's own stands
  // under a temporary name in their folders.
  void RemoveRestoreMarks();
  // `final`: the commit at the end, which also sets the deferred flags.
  [[nodiscard]] Common::Error DoCommit(bool final);
  // ScheduleRename's part under the mutex.
  [[nodiscard]] Common::Error ScheduleRecord(rio_dir* dir, const TempFileRec& record);
  // Removes the temporary names still on the stack, newest first.
  [[nodiscard]] Common::Error RollbackRenames();
  void RemoveTemporary(const TempFileRec& record);
  void SetFinalFlags();
  // Makes the writes of the deferred flushes durable, one call per file
  // system; a failure leaves the pending renames to be rolled back.
  [[nodiscard]] Common::Error SyncDeferred();

  RestoreCallback* m_callback;
  std::unique_ptr<SwappedStack<TempFileRec>> m_renames;
  std::vector<HardLinkRec> m_hardLinks;
  std::vector<bool> m_hardLinksDone;
  std::vector<std::unique_ptr<DirectoryParamsRec>> m_directoryParams;
  rio_dir* m_dir;
  std::vector<std::unique_ptr<rio_dir>> m_confinedRoots;  // under m_mutex
  std::vector<Common::WString> m_marks;  // folders holding this restore's mark
  std::recursive_mutex m_mutex;
  bool m_renamingImmediately = false;  // under m_mutex
  // Set once the switch to immediate renames has committed what was
  // scheduled before it; never cleared. Every file asks: once set, the
  // answer needs no lock, and until then the lock makes a caller wait for
  // a switch in progress, as it always did.
  std::atomic<bool> m_renamedImmediately{false};
  bool m_renameAfterReboot;

  struct FolderBefore {
    Common::WString path;  // full path
    unsigned int mode;
    long long modificationTime;
  };

  std::vector<Common::WString> m_createdFolders;  // full paths, oldest first
  std::vector<FolderBefore> m_foldersBefore;      // oldest first
  bool m_targetNoted = false;
  unsigned int m_targetMode = 0;
  long long m_targetTime = 0;
  void PutTargetBack();
  std::vector<Common::WString> m_placedFiles;     // full paths, oldest first
  // Where each path of both lists stands in it, by a hash of the path, for
  // IsOwnEntry: asked for every folder walked and every entry in the way,
  // it would otherwise read the whole lists each time. Positions, not
  // copies: a deep tree's paths are long.
  std::unordered_multimap<std::size_t, std::size_t> m_createdAt;
  std::unordered_multimap<std::size_t, std::size_t> m_placedAt;
  // Those the final commit placed, one per restored file where nothing
  // stood: kept in blocks on disk as the renames are, so that a restore of
  // millions of files holds no path of each in memory. Newer than all of
  // m_placedFiles; after the walk nothing asks whether they are its own.
  std::unique_ptr<SwappedStack<TempFileRec>> m_placedLate;
  bool m_finalCommit = false;
  struct KeptAside {
    Common::WString dirPath, keptName, name;
    unsigned int flags;
  };
  std::vector<KeptAside> m_keptAside;  // oldest first
  // The final commit let the kept originals go: nothing can be taken back.
  bool m_pastReturn = false;
  // The originals kept aside back under their names (rollback) or gone
  // (commit).
  void PutKeptBack();
  void DropKept();
  // What a rollback after a failed commit left as the restore made it
  // (the first kCommitErrorNames), for the failure's words.
  std::vector<Common::WString> m_notTakenBack;
  void NotTakenBack(const Common::WString& path);
  std::size_t KeptAsideCount();
  std::vector<FinalFlags> m_finalFlags;

  struct MadeAside {
    Common::WString dirPath;  // full, with its separator at the end
    Common::WString tempName, finalName;
    enum State { kPending, kPlaced, kGone } state = kPending;
  };
  std::vector<MadeAside> m_madeAside;  // oldest first, under m_mutex
  // Index of m_madeAside by dirPath + finalName, and the temporary folders'
  // full paths (no separator at the end).
  std::map<Common::WString, std::size_t> m_madeAsideByFinal;
  std::map<Common::WString, std::size_t> m_madeAsidePaths;
  bool m_anyPlacedAside = false;
  // Removes the folders made aside (by the name each has now).
  void RemoveFoldersMadeAside(bool placedToo);
  // The folder made aside that `path` (full) is or lies in, with the length
  // of its own path in `path`; under m_mutex.
  MadeAside* FindMadeAside(const Common::WString& path, std::size_t* length = nullptr);
  // `path` (full) as it reads once the folders made aside took their names.
  Common::WString Placed(const Common::WString& path);
  // The file systems written with deferred flushes since the last sync:
  // their id and a folder on each.
  std::map<unsigned long long, Common::WString> m_pendingSyncs;
  // The last folder asked for its file system, and the answer.
  Common::WString m_lastFlushDir;
  bool m_lastFlushDirKnown = false;
  bool m_lastFlushDirSyncs = false;
  unsigned long long m_lastFlushDirId = 0;

  mutable std::mutex m_warningsMutex;
  RestoreWarnings m_warnings;
  // Under m_warningsMutex: each file system read back, whether it kept
  // what was set.
  std::map<unsigned long long, bool> m_ownersKept;
};

// A folder just restored as `name` in `dir` (to be `finalName` after the
// commit's renames) stays open to its owner until everything inside it is
// in place: the immutable and append-only bits of `inodeFlags` wait for the
// final phase, and a mode shutting its owner out is returned in `mode`
// (true) for the commit to set with the folder's times.
bool HoldFolderOpen(rio_dir* dir, const Common::WString& name, const Common::WString& finalName,
                    unsigned int inodeFlags, RestoreContext* context, unsigned int& mode);

}  // namespace Archive
