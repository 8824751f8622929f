#pragma once

// The restore engine: the items of one point in time written onto a target
// folder. The walk goes in tree order from the root item; each item's folder
// is opened (or made) below the target, each file is written under a
// temporary name through an ItemRestorer and its rename, hard links and
// folder times are left to the RestoreContext, which Execute commits at the
// end or rolls back after a cancel or any failure.
//
// Every path piece and name the engine is about to use is checked after
// normalisation: an empty, "." or ".." piece, a NUL unit, a separator inside
// a name, or a drive prefix left over (a restore to the original location
// normalises nothing) is refused (0x40014 naming the item) and put to the
// context's error handling: 2 passes the item over, anything else stops.
// The target should be a confined folder, so that an existing link where the
// archive holds a folder is never followed.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <set>
#include <mutex>
#include <vector>

#include "archive/backuper.h"
#include "archive/data_reader.h"
#include "archive/header_item.h"
#include "archive/read_cache.h"
#include "archive/restore_context.h"
#include "archive/made_folders.h"
#include "archive/restore_place_lock.h"
#include "backup/volume_ioctl.h"
#include "common/error.h"
#include "common/sync.h"
#include "common/pipeline/stage_thread.h"
#include "common/pipeline/work_stage.h"
#include "file/file.h"
#include "file/per_file_backup.h"

namespace Archive {

class HashToDataProcessor;

// Options of a restore.
constexpr unsigned int kRestoreOriginalLocation = 0x0001;
constexpr unsigned int kRestoreNoSecurity = 0x0002;
constexpr unsigned int kRestoreTouch = 0x0004;
constexpr unsigned int kRestoreOverwriteOlder = 0x0008;
constexpr unsigned int kRestoreNeverOverwrite = 0x0010;
// An existing file the earlier rules leave alone is put to the filter.
constexpr unsigned int kRestoreFilterExisting = 0x0020;
constexpr unsigned int kRestoreKeepHidden = 0x0040;
constexpr unsigned int kRestoreKeepSystem = 0x0080;
constexpr unsigned int kRestoreCommonRoot = 0x0100;
constexpr unsigned int kRestoreMountPointContents = 0x0400;
constexpr unsigned int kRestoreAfterReboot = 0x1000;
// Items restored in the order of their data in the archive (slow input).
constexpr unsigned int kRestoreArchiveOrder = 0x2000;
// The target folder stood before this restore: it keeps its own mode and
// owner, which the folder it stands for would otherwise give it.
constexpr unsigned int kRestoreTargetStood = 0x4000;
constexpr unsigned int kOverwriteRules = 0xF8;

// True when `piece` may be used as one name under a folder whose separator
// is `separator`; `original` also refuses a drive prefix ("C:").
bool IsSafeRestoreName(const Common::WString& piece, unsigned short separator, bool original);

// One item's data written into its folder, with the retry loop for a full
// disk, links the target cannot hold and the user's answers. It runs on the
// walking thread, on a data worker (over the worker's own read cache), or on
// an item thread for a deduplicated file: the walker then waits only until
// the item's reader is done with the archive.
// A test's seam: called with the full path (UTF-8) of each folder on the
// way to an item, after the restore has looked at what stands there and
// before it opens it, so that a test can swap the folder in that gap
// without racing. Null (the default): nothing is called.
using FolderWalkSeam = void (*)(const char* path);
void SetFolderWalkSeam(FolderWalkSeam seam) noexcept;
// A test's seam: at most `most` (at least 2) of the walk's folders open at
// once, in place of the budget the descriptor limit gives; 0 (the
// default) gives it back.
void SetWalkedFoldersBudget(std::size_t most) noexcept;

class ItemRestorer : public ItemRestorerCallback {
 public:
  // `shown`: the item's final path in the target, which messages and
  // warnings name (the data goes under the temporary `name`). The restorer
  // keeps its own copy of `dir`, unless `borrowed`: then `dir` outlives it
  // and serves no other thread meanwhile (a data worker's batch folder).
  // `uncheckedBytes`, when given, is the caller's count of bytes written
  // since its last look at the target's free space: the look is spared
  // while the count stays below a few megabytes.
  ItemRestorer(std::unique_ptr<DataReader> reader, const restore_file_params& params, rio_dir* dir,
               const Common::WString& name, RestoreContext* context, long long position,
               std::shared_ptr<Header::Item> item, const Common::WString& shown, bool borrowed = false,
               long long* uncheckedBytes = nullptr);
  ~ItemRestorer() override;

  void Process(bool onItemThread);
  // Keeps the error and releases the walker waiting for the item.
  void EndProcessItem(const Common::Error& error) override;
  void WaitItemProcessed() const;
  Common::Error GetError() const;
  const Common::WString& GetFileName() const { return m_name; }
  DataReader* GetReader() const { return m_reader.get(); }
  // For a restorer that schedules its own rename once its file is written
  // (one the walker queued): the checked final name and the short name.
  void RenameWhenDone(const Common::WString& finalName, const Common::WString& shortName);
  // True when a retry on an item thread came after the walker had gone on:
  // only the walker reads the archive, so it takes the item up again with
  // Process(false).
  bool IsHandedBack() const { return m_handedBack; }

 private:
  bool Released() const;

  std::unique_ptr<DataReader> m_reader;
  Common::WString m_shown;
  restore_file_params m_params;
  std::unique_ptr<rio_dir> m_ownDir;
  rio_dir* m_dir;
  long long* m_uncheckedBytes;
  Common::WString m_name;
  RestoreContext* m_context;
  long long m_position;
  std::shared_ptr<Header::Item> m_item;
  mutable ::Event m_done{false, false};
  mutable std::mutex m_errorLock;
  Common::Error m_error;
  bool m_released = false;  // under m_errorLock
  bool m_renameWhenDone = false;
  Common::WString m_finalName;
  Common::WString m_shortName;
  bool m_handedBack = false;
};

class Restorer : public ActivityImpl<RestoreContext> {
 public:
  // `archive` may be null when `owned` holds the archive file; `target` is
  // the caller's. With `contents`, only the items that directory shows are
  // restored (it views the point's own tree) and the size becomes theirs.
  // `filter` decides, under the overwrite rules, which existing files stay
  // (true keeps one). `selected`: item paths that stop the common-root
  // descent. Without them the descent also stops at the folder the backup
  // marked as the one its entries go below (kFlagRestoreBase): its
  // contents are restored, never fewer folders.
  Restorer(const unsigned long long& version, std::shared_ptr<Header::Item> root, ri_file* archive,
           rio_dir* target, unsigned int options, unsigned long long size, i_dir* contents,
           const FileFilterer* filter, RestoreCallback* callback, std::unique_ptr<ri_file> owned,
           HashToDataProcessor* processor, const std::vector<Common::WString>* selected);
  ~Restorer() override;

  [[nodiscard]] Common::Error Execute() override;
  RestoreContext* Context() const { return GetContext(); }
  // The trees of the archive's other points (`count`, the newest first),
  // each read only when asked: what a folder in the way of a file or link
  // holds may be held in any of them.
  using TreeLoader = std::function<std::shared_ptr<Header::Item>(unsigned int index)>;
  void SetOtherTrees(unsigned int count, TreeLoader loader) {
    m_otherCount = count;
    m_otherLoader = std::move(loader);
  }

  // A new tree (kept by its items, as every tree is) of copies of the items
  // of `root`'s tree that `contents` shows; `size` becomes the sum of their
  // sizes on disk. Null without a root or its tree.
  static std::shared_ptr<Header::Item> CreateMergedContents(const std::shared_ptr<Header::Item>& root,
                                                            i_dir* contents, long long& size);
  // Walks `dir` (without recursion) and copies each entry's item of
  // `source` into `target`, adding the sizes of existing items to `size`.
  static void MergeContents(Header::DataBaseTreeHolder* source, i_dir* dir, Header::DataBaseTreeHolder* target,
                            long long& size);

 private:
  Common::Error SkipToSelectedItem();
  // Before anything is written: the files a restore replaces stay until it
  // ends, so the whole of its data must fit beside them (0x40004 saying how
  // much it needs and how much is free).
  [[nodiscard]] Common::Error CheckSpace();
  // The target takes the restored folder's time at the commit's end, and
  // its mode and owner unless the target stood before (kRestoreTargetStood).
  void ScheduleTargetTime();
  // The target's own mode and time as they stand, for a rollback.
  void NoteTargetBefore();
  // At the items' own places: the space each file system they land on
  // needs, against what it has (`store` the point's items).
  [[nodiscard]] Common::Error CheckSpaceAtOriginalPlaces(Header::DataBaseTreeHolder* store);
  // The bytes of data the point's items write into a target, a file with
  // hard links once (the largest count when the items cannot all be read).
  long long DataOfItems(Header::DataBaseTreeHolder* store);
  Common::Error RestoreTree();
  Common::Error CollateItems();
  // False stops the walk; `error` then says why (empty: a cancel or a skip).
  bool CorrectDirAndRestoreItem(const std::shared_ptr<Header::Item>& item, rio_dir* start, Common::Error& error);
  // Whether another item of the point lands where `item` does (its folders
  // `pieces`, its name `finalName`); `error` then names the item.
  bool LandsOnAnotherItem(const std::shared_ptr<Header::Item>& item, const std::vector<Common::WString>& pieces,
                          const Common::WString& finalName, Common::Error& error);
  // `ownFolder`: `dir` is a folder this restore made.
  bool RestoreOneItem(const std::shared_ptr<Header::Item>& item, rio_dir* dir, bool useTemporary,
                      Common::Error& error, bool ownFolder = false);
  // At the original location: the folders the backup marked as its
  // sources (the tops), then how many path pieces of the walk lead to the
  // top folder holding the item at `path` (the largest size_t when none
  // does), and whether the folder at `path` lies on the way to a top.
  [[nodiscard]] Common::Error FindTopFolders(Header::DataBaseTreeHolder* store);
  std::size_t TopFolderDepth(const Common::WString& path);
  bool LeadsToTopFolder(const Common::WString& path) const;
  bool RestoreItem(const std::shared_ptr<Header::Item>& item, rio_dir* dir, Common::Error& error,
                   Common::WString& name, i_dir::iterator* existing, long long position, bool& handled,
                   std::array<long long, 2>& times, unsigned int& inodeFlags);
  bool RestoreHardLink(const std::shared_ptr<Header::Item>& item, rio_dir* dir, const Common::WString& name,
                       long long position, bool& handled);
  // A name of a hard link set where a file its owner made immutable or
  // append-only stands, a flag this process may not take off: left out
  // with a warning before the set is linked to it.
  bool LeftOutAsProtected(rio_dir* dir);
  bool RestoreRootItem(const std::shared_ptr<Header::Item>& item, rio_dir* dir, const Common::WString& name,
                       const restore_file_params& params, Common::Error& error);
  // A folder of the point whose name holds a file, a link or another
  // non-folder now (its kind changed since): that entry is renamed aside
  // (a link itself, never what it leads to), kept until the commit and put
  // back by a rollback, as a replaced file is. One the file system will
  // not let go (immutable, append-only, a folder the user may not change)
  // stays: `skipped` is set, with a warning naming the folder, which is
  // left out with everything below it. False with `error` when the entry
  // cannot be moved for another reason. What the overwrite rules keep
  // stays, and so does a link at the top folder of an original place (the
  // system's own way to it is not replaced).
  // True, with the refusal in `error`, where a folder standing at the name
  // of a file or link of the point holds an entry no point holds, or where
  // a file system is mounted on the entry standing there.
  bool HoldingFolderInTheWay(const std::shared_ptr<Header::Item>& item, rio_dir* dir,
                             const Common::WString& finalName, Common::Error& error);
  // True when the entry at archive path `path` is in the point restored or
  // in the newest one.
  bool HeldByAPoint(const Common::WString& path);
  // Before the walk writes anything: the refusal HoldingFolderInTheWay
  // would meet at some item of the point, if any.
  [[nodiscard]] Common::Error FindFoldersInTheWay(Header::DataBaseTreeHolder* store, rio_dir* start);
  // The folders below the target an item at archive path `path` lands in,
  // and the name it takes there.
  std::vector<Common::WString> TargetFolders(const Common::WString& path, unsigned short separator,
                                             bool rootNamespace) const;
  Common::WString TargetName(const std::shared_ptr<Header::Item>& item, unsigned short separator) const;
  // Removes what a killed restore left in `dir` (whose items' archive
  // paths lie below `parent`) under temporary names, once per folder and
  // before this restore names anything there. kSweptOwn when this restore
  // made `dir` (nothing stands there but what it puts there), with
  // kSweptAside when `dir` is or lies in a folder it made aside, and
  // kSweptAppendOnly when its owner made `dir` append-only (names can be
  // made in it, but none renamed or removed).
  static constexpr unsigned char kSweptOwn = 1, kSweptAside = 2, kSweptAppendOnly = 4;
  unsigned char SweepKilledLeftovers(rio_dir* dir, const Common::WString& parent);
  // Puts this restore's mark where it covers `dir`, once, before the
  // first temporary name there (a folder made aside is one).
  void MarkBeforeTemporary(rio_dir* dir);
  bool MoveOtherKindAside(const std::shared_ptr<Header::Item>& item, rio_dir* dir, const Common::WString& finalName,
                          Common::Error& error, bool& skipped);
  // Below a folder left out by MoveOtherKindAside.
  bool InSkippedTree(const Common::WString& path) const;
  bool ShouldSkipOverwrite(const std::shared_ptr<Header::Item>& item, rio_dir* dir,
                           i_dir::iterator* existing) const;
  // A refused name or piece: true when the user passes the item over.
  bool Refuse(rio_dir* dir, const Common::WString& path, Common::Error& error);
  // Whether `name` in `dir` is, or leads to, a file of the archive being
  // read (a volume, its lock file), which the restore must never replace.
  bool StandsOnArchive(rio_dir* dir, const Common::WString& name) const;
  // A restored regular file checked against the item tree's record before
  // the restore may commit: its size, and that its data carried its times.
  // A chunk whose id was changed into a structure chunk's ends an item's
  // data early, and only this finds it. The damage names the item.
  // `restoredSize`, where not -1, is the size the written file itself gave
  // before it was closed: its name is then not looked up for it.
  Common::Error CheckAgainstTree(const Header::Item& item, rio_dir* dir, const Common::WString& name,
                                 const std::array<long long, 2>& times, long long restoredSize = -1) const;
  // A folder's data made a folder: data that made a link, file or special
  // file of it is damage, and what it made goes with the failure unless a
  // folder stood there (`stood`), so that no entry of it stays under a
  // temporary name and nothing below is written through it.
  Common::Error CheckFolderMade(const Header::Item& item, rio_dir* dir, const Common::WString& name, bool stood) const;

  // The item threads: eight, started on the first deduplicated file; false
  // when none could be started (the item is then restored at once).
  struct ItemJob;
  struct ItemWorker;
  bool StartItemsProcessing();
  void EndItemsProcessing();
  // The walker's turn at the item threads' results: items handed back for a
  // retry are restored here, and the first failure (theirs or an item
  // thread's) goes to `error`. False when there is one.
  bool TakeItemThreadsTurn(Common::Error& error);

  // The data workers: the regular files and symbolic links of a folder of
  // the kernel's own (one that names its file system) are read, inflated
  // and written on threads of their own, each through a read cache of its
  // own over the shared archive file, while the walker goes on; each
  // schedules its file's rename once the file is written and checked. The
  // walker's decisions (names, kept-aside entries, hard links, folders)
  // stay its own and in tree order; the folders' modes and times and the
  // inode flags still come in the commit's one pass after all the data.
  // The files of one folder go to one worker together, in the order of
  // their data in the archive, so that its read cache serves the run of
  // their data, and the workers write into different folders.
  struct DataJob;
  struct DataBatch;
  struct DataWorker;
  // False when no worker could be started (the file is then written by
  // the walker).
  bool StartDataWorkers();
  // The walker's batch to the stage; waits while its queue is full. A
  // batch is dropped once a worker failed.
  void QueueDataBatch();
  // Lets the workers finish the queue (or drop it) and end.
  void EndDataWorkers(bool drop);
  // `dirPath`: the FullPath() of `dir`, which is the calling worker's alone.
  void RestoreDataJob(rio_dir* dir, const Common::WString& dirPath, DataJob& job, CachedFile& cache,
                      long long& uncheckedBytes);
  void DataJobFailed(const Common::Error& error);
  // Whether the walker hands `item`'s data to the workers in folder `dir`.
  bool GoesToDataWorkers(const Header::Item& item, rio_dir* dir);

  // Before m_cache: every read cache over the archive file refills under it.
  Mutex m_archiveLock;
  std::shared_ptr<Header::Item> m_root;
  std::shared_ptr<Header::Item> m_givenRoot;
  std::atomic<long long> m_totalSize;
  std::unique_ptr<ri_file> m_owned;
  std::unique_ptr<CachedFile> m_cache;
  rio_dir* m_target;
  unsigned int m_options;
  const FileFilterer* m_filter;
  RestoreCallback* m_callback;
  std::map<long long, Common::WString> m_hardLinks;
  HashToDataProcessor* m_processor;
  // The point in time's version, which says what its items' data carries.
  unsigned long long m_version;
  // The archive's own files: their names, devices and inodes.
  std::vector<backupmedia::archive_file_identity> m_archiveFiles;
  std::vector<Common::WString> m_selected;
  Common::WString m_basePath;
  bool m_skipSubtree = false;
  // The item RestoreOneItem is at: its checked final name, and whether
  // RestoreItem queued it for an item thread (which then renames it).
  Common::WString m_finalName;
  // The item is a file written under its own name in a folder the restore
  // made aside.
  bool m_inPlace = false;
  // The item's folder is, or lies in, a folder the restore made aside.
  bool m_inAside = false;
  // The item's folder is append-only.
  bool m_inAppendOnly = false;
  bool m_queued = false;
  // ... and whether it went to the data workers, whose progress counts the
  // item's bytes as they write them.
  bool m_queuedAway = false;
  // The common root is a marked folder that held nothing.
  bool m_nothingBelowRoot = false;
  // The folder the backup put its entries below, when the target stands
  // for it: the target takes its modification time at the end.
  std::shared_ptr<Header::Item> m_restoreBase;
  // The folders swept, each with what this restore made of it (kSwept...).
  std::map<Common::WString, unsigned char> m_swept;
  // The folders (full, no closing separator) that hold a killed restore's
  // mark or lie below one: only there are its leftovers taken away.
  std::set<Common::WString> m_marked;
  // For each folder walked (full, no closing separator), the folder (as
  // DirPath gives it) whose mark covers its temporary names, empty for
  // none; and the marks put or taken over.
  std::map<Common::WString, Common::WString> m_markBase;
  std::set<Common::WString> m_marksPut;
  // Where the items whose paths are not where they land (an empty piece, a
  // name changed for the target) land, each with its path, this restore so
  // far: few, and none in a tree this system wrote.
  std::map<Common::WString, Common::WString> m_landedAside;
  TreeLoader m_otherLoader;
  unsigned int m_otherCount = 0;
  std::vector<std::shared_ptr<Header::Item>> m_others;  // those read so far
  std::mutex m_othersLock;                              // over m_others
  // The full paths of the folders left out with what lies below them.
  std::vector<Common::WString> m_skippedTrees;
  // The tops, and the last TopFolderDepth answer and the folder it was for.
  std::vector<Common::WString> m_tops;
  // Held from the restore's start to its end: no other restore writes
  // into its places meanwhile.
  RestorePlaceLock m_placeLock;
  // Takes m_placeLock for `places` (paths on the target), waiting for
  // another restore there to end.
  [[nodiscard]] Common::Error LockPlaces(const std::vector<Common::WString>& places);
  // Makes the target folder again where it went while this restore waited
  // for its turn (in `made`, which takes it away if this one fails too).
  void RemakeLostTarget(MadeFolders& made);
  // Whether LockPlaces waited for another restore's turn.
  bool m_waitedForPlace = false;
  bool m_topKnown = false;
  Common::WString m_topParent;
  std::size_t m_topDepth = 0;

  // The folders opened for the last item, from the walk's start down to
  // its folder. An item changes nothing but its own name inside its
  // folder, so the pieces the next item shares with them were checked and
  // opened already and are not walked again. Held for one RestoreTree:
  // the start they came from is its own. Those above m_walkedOpenFrom were
  // closed for the descriptor budget, m_walkBudget open levels at most.
  struct WalkedFolder {
    Common::WString piece;
    std::unique_ptr<rio_dir> dir;
  };
  rio_dir* m_walkStart = nullptr;
  bool m_walkRootNamespace = false;
  std::unique_ptr<rio_dir> m_walkBase;
  std::vector<WalkedFolder> m_walked;
  std::size_t m_walkedOpenFrom = 0;
  std::size_t m_walkBudget = 0;
  bool m_walkBudgetRaised = false;
  void ForgetWalk() noexcept;

  // The item threads and their queue; kept after they end for what they
  // leave. Their first failure, once the walker heard it, stays.
  std::unique_ptr<Common::WorkStage> m_itemStage;
  Common::Error m_itemThreadsError;

  bool m_dataParallel = false;
  bool m_dataStarted = false;
  // The files the walker wrote itself before the workers started.
  unsigned int m_serialFiles = 0;
  long long m_serialBytes = 0;
  // The folder the last answer of GoesToDataWorkers was for.
  Common::WString m_localDir;
  bool m_localDirKnown = false;
  bool m_localDirIsLocal = false;
  std::unique_ptr<DataBatch> m_batch;  // the walker's
  // The workers, their queue and its bound; kept after it ends for its
  // failure.
  std::unique_ptr<Common::WorkStage> m_dataStage;
};

}  // namespace Archive
