#pragma once

// The walk of a backup's source against the item store of the previous
// point in time. Every entry met is paired with the item of its path: a new
// entry gets a new item (status 1), a known one is unchanged (status 0) when
// its modification time, size and check value (a CRC-32 over the entry's
// raw security data, permissions, attributes, owner, group and status
// change time) are those of the item, and changed (2) otherwise, with its
// properties read anew. The owner, group and status change time are in
// because a new owner or extended attribute moves nothing else: without
// them an incremental point would keep the old ones. Depth first: the
// entries of a directory in listing order, each directory's entries right
// after it. The root itself is not a node.
//
// A directory that cannot be opened or listed, or whose listing fails
// midway, and an entry whose item cannot be looked up or inserted, stop
// the walk with an error (DoNext, or the stored error after construction)
// and leave the failure pending: the caller retries it (RetryFailure) or
// skips it (SkipFailure). A skipped directory keeps the earlier items below
// it as they were (unchanged), so nothing that still exists is recorded as
// removed; KeptItems lists them.
//
// Each item carries the restore-base mark exactly when the source names
// its path as one of the folders a restore elsewhere puts the entries
// below, so a point marks what its own selection chose.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/header_item.h"
#include "common/error.h"
#include "file/file.h"

namespace Archive {
class Slider;
}

namespace Archive::Header {

class DataBaseTreeHolder;
struct ListedFolder;
class ListingAhead;

using PathList = std::vector<Common::WString>;
using PathSet = std::set<Common::WString>;

class Traverser;

// Folders listed ahead of a walk not made yet: an append reads the
// previous point's tree before its walk can start, and the listing needs
// nothing of that tree, so it runs meanwhile and the walk finds folders
// listed when it starts (Traverser::ListAhead). Let go unused, its thread
// ends and what it listed goes.
class EarlyListing {
 public:
  EarlyListing();
  // Starts listing the source's folders (`includes` and `noDescend` as
  // the walk's, may be null); without a thread nothing is listed.
  EarlyListing(ri_dir& source, const PathList* includes, const PathList* noDescend);
  ~EarlyListing();
  EarlyListing(EarlyListing&&) noexcept;
  EarlyListing& operator=(EarlyListing&&) noexcept;

 private:
  friend class Traverser;
  std::unique_ptr<ListingAhead> m_ahead;
};

// One open directory of the walk.
class CurrentDirState {
 public:
  CurrentDirState(std::shared_ptr<ri_dir> dir, const PathList* includes, const PathList* mounts,
                  const PathList* noDescend);
  // The same over a listing made ahead of the walk (`listed`, of the
  // folder `dir` names): its entries in the order they were listed, no
  // listing of its own.
  CurrentDirState(std::shared_ptr<ri_dir> dir, std::shared_ptr<ListedFolder> listed, const PathList* includes,
                  const PathList* mounts, const PathList* noDescend);
  ri_dir* GetDir() const { return m_dir.get(); }
  const std::shared_ptr<ri_dir>& GetDirHandle() const { return m_dir; }
  i_dir::iterator* GetIterator() const { return m_iterator.get(); }
  // Both exist and hold no error; an exhausted listing is no longer valid.
  bool IsValid() const;
  // The listing could not be made or stopped on an error other than its end.
  bool HasFailed() const;
  Common::Error GetFailure() const;
  bool IsInclude() const { return m_include; }
  bool IsOpenMount() const { return m_openMount; }
  bool IsNoDescend() const { return m_noDescend; }
  void UpdateMountOrInclude();
  void DoNext();
  // What tells the folder this state lists from any other: the file number
  // and times of the entry it was entered by (all 0 when not known).
  struct FolderIdentity {
    unsigned long long number = 0;
    long long modification = 0;
    long long change = 0;
    bool operator==(const FolderIdentity&) const = default;
  };
  FolderIdentity EntryIdentity() const;
  // The state over the current entry's own directory when the walk enters
  // it, else none; `failure` gets why an entry to enter could not be
  // opened or listed.
  // `ahead` (may be null) may hold the folder listed already; `empty`
  // (may be null) is set when the entry was a folder entered and listed
  // whole with nothing in it, and `listedAs` (may be null) to the folder's
  // own file number and times as its listing began (all 0 when unknown).
  std::unique_ptr<CurrentDirState> OpenSubDir(unsigned int, Common::Error* failure, ListingAhead* ahead = nullptr,
                                              bool* empty = nullptr, FolderIdentity* listedAs = nullptr);
  const FolderIdentity& Identity() const { return m_identity; }
  // The folder's path, ending in "/".
  const Common::WString& Folder() const { return m_folder; }
  // The file system holding the folder, asked of it once (0 when it cannot
  // tell).
  unsigned long long FileSystem();
  void SetIdentity(const FolderIdentity& identity) { m_identity = identity; }
  // The current entry's full path with "/" separators; valid until the
  // next move.
  const Common::WString& EntryPath() const;
  // Whether the folder is the drives root, whose entries are named by their
  // whole paths; asked of the folder once, not for every entry.
  bool IsDrivesRoot() const;
  // The listing made ahead that this level stands on (none after, and
  // for a level that listed its folder itself), for a level the walk
  // leaves.
  std::shared_ptr<ListedFolder> TakeListed() {
    m_iterator.reset();
    return std::move(m_listed);
  }
  // The path text (in units) this level holds, for tests.
  std::size_t HeldPathUnits() const { return m_folder.capacity() + m_entryPath.capacity(); }

 private:
  // What every level works out of its folder's path once.
  void Start();
  // The entry of the listing made ahead that the walk stands on.
  void StandOnListed();

  std::shared_ptr<i_dir::iterator> m_iterator;
  std::shared_ptr<ri_dir> m_dir;
  std::shared_ptr<ListedFolder> m_listed;
  std::size_t m_listedAt = 0;
  const PathList* m_includes;
  const PathList* m_mounts;
  const PathList* m_noDescendPaths;
  Common::Error m_listError;
  // The path of the entry the listing stands on, made once per entry: the
  // walk asks for it several times (a folder's own is made by opening it).
  mutable Common::WString m_entryPath;
  mutable bool m_entryPathKnown = false;
  enum class DrivesRoot : unsigned char { kUnknown, kYes, kNo };
  mutable DrivesRoot m_drivesRoot = DrivesRoot::kUnknown;
  // The folder's path ending in "/", and the includes, mounts and folders
  // not entered that lie below it: only those can be, or hold, one of its
  // entries, and most folders have none.
  Common::WString m_folder;
  PathList m_folderIncludes;
  PathList m_folderMounts;
  PathList m_folderNoDescend;
  bool m_include = false;
  bool m_openMount = false;
  bool m_noDescend = false;
  FolderIdentity m_identity;
  unsigned long long m_fileSystem = 0;
  bool m_fileSystemAsked = false;
};

class Traverser : public file_object {
 public:
  class Node {
   public:
    Node(std::shared_ptr<Item> item, std::shared_ptr<ri_dir> dir, std::unique_ptr<file_identifier> id);
    const std::shared_ptr<Item>& GetItem() const { return m_item; }
    ri_dir* GetDir() const { return m_dir.get(); }
    file_identifier* GetIdentifier() const { return m_id.get(); }
    // The item's record as the previous point held it, before this walk
    // changed it; none for an item the previous point did not hold, or
    // held as it is (unchanged).
    const std::shared_ptr<ItemData>& GetPrevious() const { return m_previous; }
    void SetPrevious(std::shared_ptr<ItemData> previous) { m_previous = std::move(previous); }
    // The directory object is the node's alone, not the walk's own: another
    // thread may use it while the walk goes on. An entry found unchanged
    // has none of its own (nothing reads it).
    bool OwnsDir() const { return m_ownsDir; }
    void SetOwnsDir(bool owns) { m_ownsDir = owns; }

   private:
    bool m_ownsDir = false;
    std::shared_ptr<ItemData> m_previous;
    std::shared_ptr<Item> m_item;
    std::shared_ptr<ri_dir> m_dir;
    std::unique_ptr<file_identifier> m_id;
  };

  // What a pending failure is about.
  enum class Failure { kNone, kEntry, kDirectory };

  // `source` stays the caller's; the lists and the set (may be null) must
  // outlive the walk. A failure making the first node is the stored error.
  Traverser(DataBaseTreeHolder* store, ri_dir* source, Slider* slider, unsigned int options,
            const PathList* includes, const PathList* mounts, const PathList* noDescend,
            const PathSet* forcedChange);
  ~Traverser() override;

  bool IsDone() const { return m_stack.empty(); }
  std::shared_ptr<Node> GetNode() const { return m_node; }
  void DoNext(Common::Error* error);

  Failure PendingFailure() const { return m_failure; }
  // The directory and entry the pending failure is about (the entry is
  // none for the source itself); the identifier is the caller's.
  ri_dir* FailureDir() const;
  std::unique_ptr<file_identifier> FailureEntry() const;
  const Common::WString& FailurePath() const { return m_failurePath; }
  // The failed folder's listing stopped after it had given entries: those
  // are in the walk already, and a skip leaves out only the rest.
  bool FailureAfterEntries() const { return m_failureAfterEntries; }
  // The pending failure is the item store's, not the source's: skipping
  // the entry leaves the store failed all the same.
  bool FailureOfTheStore() const { return m_failureOfTheStore; }
  void RetryFailure(Common::Error* error);
  void SkipFailure(Common::Error* error);
  // From here on folders are listed ahead of the walk on a thread of its
  // own, each folder whole with the status of every entry, and the walk
  // takes a folder's listing from there when it enters the folder, if the
  // folder is still the one listed (the same file number, modification
  // and status change times now as before its listing, and those older
  // than the listing by more than a tick of a coarse file system clock);
  // else it lists the folder itself. What the walk gives stays the same. Without a
  // thread to be had, the walk goes on as it was.
  void ListAhead();
  // The same with the listing started before the walk was made (see
  // EarlyListing); one that does not serve (no root, nothing to walk) is
  // let go and a new one started as above.
  void ListAhead(EarlyListing&& started);

  // The items below skipped directories, kept from the previous point.
  const std::vector<std::shared_ptr<Item>>& KeptItems() const { return m_kept; }
  // Each folder the walk listed (the source too), by its full path, with
  // its file number and times from before its listing: one whose times
  // moved by the walk's end had entries made, removed or moved in after
  // it was listed, which the point may miss or hold twice. Folders known
  // by no file number are not in it.
  struct ListedPath {
    std::string path;  // the host's bytes (empty where it has none), "/" separators
    CurrentDirState::FolderIdentity before;
    long long listedAt = 0;  // the wall clock as its listing began, in the entries' milliseconds
    // Of the host's own tree, so that its path names it on the host too:
    // a folder a disk image's driver serves has a path inside its volume.
    bool native = false;
  };
  const std::vector<ListedPath>& ListedFolders() const { return m_listedFolders; }

  // The check value of the entry `it` stands on.
  static unsigned int CalculateModificationCrc(i_dir::iterator* it);

  // The path text (in units) the levels the walk is inside hold, for tests.
  std::size_t HeldPathUnits() const {
    std::size_t units = 0;
    for (const auto& level : m_stack) units += level->HeldPathUnits();
    return units;
  }

 private:
  void InitializeIterators();
  std::shared_ptr<Item> GetCurrentItem(Common::Error& failure);
  bool CreateNode(Common::Error* error);
  // `ofTheStore` is set when the failure is the item store's.
  std::shared_ptr<Item> CreateNewItem(Common::Error& failure, bool& ofTheStore);
  void InitItem(const std::shared_ptr<Item>& item);
  // Compares the entry with the item of the previous point: unchanged, or
  // read again with `previous` getting the record as it was.
  void CorrectItem(const std::shared_ptr<Item>& item, std::shared_ptr<ItemData>& previous);
  void UpdateHardlinkInfo(const std::shared_ptr<Item>& item);
  void DoNextDir(Common::Error* error);
  // Whether the folder `sub` the walk would enter from `top` (its identity
  // `identity`) is one of the folders it lies in: the same folder on the
  // same file system (file numbers and times meet across file systems, as
  // a btrfs snapshot's root has its subvolume's); warns naming it when it is.
  bool LoopsBack(const CurrentDirState& top, CurrentDirState& sub, const CurrentDirState::FolderIdentity& identity) const;
  void Settle(Common::Error* error);
  // Leaves the innermost level.
  void PopLevel();
  void Fail(Failure kind, const Common::Error& cause, const Common::WString& path, Common::Error* error);
  void KeepBelow(const Common::WString& path);
  void MarkRestoreBase(const std::shared_ptr<Item>& item) const;

  std::shared_ptr<Node> m_node;
  std::vector<std::unique_ptr<CurrentDirState>> m_stack;
  std::shared_ptr<ri_dir> m_root;
  unsigned int m_options;
  DataBaseTreeHolder* m_store;
  Slider* m_slider;
  const PathList* m_includes;
  const PathList* m_mounts;
  const PathList* m_noDescend;
  const PathSet* m_forcedChange;

  // The folders a restore elsewhere puts the entries below, as the
  // source tells them ("RBAS"); none from a source that does not.
  PathSet m_restoreBases;

  Failure m_failure = Failure::kNone;
  Common::WString m_failurePath;
  bool m_failureAfterEntries = false;
  bool m_failureOfTheStore = false;
  std::vector<std::shared_ptr<Item>> m_kept;
  std::vector<ListedPath> m_listedFolders;
  // Last: its thread ends before anything else of the walk goes.
  std::unique_ptr<ListingAhead> m_listingAhead;
};

}  // namespace Archive::Header
