#pragma once

// The directory copiers: a tree of backed-up entries restored from any
// browsable source directory (in practice a selection over the volumes of a
// disk image, its first level the drives) into a target folder, entry by
// entry through the per-file copy (AdvancedCopyFile). Around each copy the
// overwrite rules decide what stays, a file that may meet an existing one is
// written under a temporary name whose rename the RestoreContext carries
// out at the end, a full target switches the context to immediate renaming
// once, and a drive restored into a plain folder lands in its own
// normalised drive folder. One thread counts the size of the source for the
// progress.
//
// Copier walks the source in tree order. CopierFromTape (option 0x800)
// first walks the whole source, asks it where each entry's data lies on the
// source medium ("GPHL"), makes every target folder, files each entry in a
// temporary ordered dictionary by (position, sequence) and then restores
// the entries in that order, so a sequential medium is read in one pass.
//
// The source is outside input: every source name passes the path rule
// (IsSafeRestoreName: no empty, "." or ".." name, no NUL, no separator of
// either side) before it names anything in the target, and a refused entry
// is passed over with a counted warning only when the callback answers 2;
// folders are entered through an explicit stack at most kMaxCopierDepth
// deep, and a folder met again (by its data position or its identity) stops
// the copy as a tree too deep does (0x4001A naming it: a bind mount below
// itself is no damage). The target should be a confined
// folder (file/unix/confined_dir.h), which never follows a link.
//
// Every failure, not only a cancel, rolls back through the context: the
// temporary names, the files written where nothing stood and the folders
// the copier made go again.

#include <atomic>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "archive/backuper.h"
#include "archive/callback.h"
#include "archive/dictionary.h"
#include "archive/restore_context.h"
#include "common/error.h"
#include "common/pipeline/work_stage.h"
#include "file/file.h"

namespace Archive {

// Option bits of the copiers beside the restore engine's (restorer.h).
constexpr unsigned int kCopyNoSecurity = 0x0002;
constexpr unsigned int kCopyTouch = 0x0004;
constexpr unsigned int kCopyKeepNewer = 0x0008;
constexpr unsigned int kCopyKeepAll = 0x0010;
constexpr unsigned int kCopyNoDescentIntoKept = 0x0020;
constexpr unsigned int kCopyKeepHidden = 0x0040;
constexpr unsigned int kCopyKeepSystem = 0x0080;
constexpr unsigned int kCopySequential = 0x0800;
constexpr unsigned int kCopyRenameAfterReboot = 0x1000;
constexpr unsigned int kCopyOverwriteRules = 0xF8;

// The deepest folder level the copiers and their size count enter.
constexpr std::size_t kMaxCopierDepth = 4096;

class Destroyable {
 public:
  virtual ~Destroyable();
};

// Counts the size of the files below `source` on a thread of its own and
// stores the sum in `total` once, at the end (a stopped count stores what
// it had). Bounded like the copiers: an explicit stack, kMaxCopierDepth
// levels, each folder by its data position entered once.
class DirSizeCalculator : public Destroyable {
 public:
  DirSizeCalculator(i_dir* source, std::atomic<long long>* total);
  // Stops the count and joins its thread.
  ~DirSizeCalculator() override;

  static long long CalcDirSize(i_dir* dir, const std::atomic<bool>& stop);

 private:
  void Run();

  // One worker, one job: the count.
  Common::WorkStage m_count;
  std::atomic<long long>* m_total;
  std::unique_ptr<i_dir> m_source;
  std::atomic<bool> m_stop{false};
};

// Where an entry's data lies on its medium ("GPHL"); 0 when it has none,
// and 0 with `error` set when the source cannot tell.
unsigned long long EntryDataPosition(i_dir* dir, i_dir::iterator* entry, Common::Error& error);

// The folders a walk has entered, by their data position where the source
// tells it, else by their identity (inode number and times); `scope` keeps
// drives apart.
class EnteredFolders {
 public:
  // False when the folder was entered before.
  bool Enter(i_dir* dir, i_dir::iterator* entry, unsigned long long scope);

 private:
  struct Identity {
    unsigned long long scope;
    unsigned long long inode;
    long long modification;
    long long change;
    auto operator<=>(const Identity&) const = default;
  };
  std::set<std::pair<unsigned long long, unsigned long long>> m_positions;
  std::set<Identity> m_identities;
};

// The entry's path as the source shows it (its folder and its listed name).
Common::WString ShownPath(i_dir* dir, i_dir::iterator* entry);
// 0x4001A naming the folder whose listing failed with `cause`.
Common::Error ListingError(i_dir* dir, const Common::Error& cause);

class CopierBase : public ActivityImpl<RestoreContext> {
 public:
  CopierBase(i_dir* source, rio_dir* target, unsigned int options, const FileFilterer* filterer,
             RestoreCallback* callback, unsigned int backupFlags);
  ~CopierBase() override;

  [[nodiscard]] Common::Error Execute() override = 0;
  RestoreContext* Context() const { return GetContext(); }

  static bool DontOverwriteNew(unsigned int options, i_dir::iterator* entry, i_dir::iterator* existing);
  static bool DontOverwriteHidden(unsigned int options, i_dir::iterator* existing);
  static bool DontOverwriteSystem(unsigned int options, i_dir::iterator* existing);
  static bool CheckOverwrites(i_dir::iterator* entry, rio_dir* target, unsigned int options,
                              const FileFilterer* filterer, i_dir::iterator* existing);
  // The per-file restore mode: bit 0 no security, bit 1 touched times.
  static unsigned int RestoreOptions(unsigned int options) { return (options >> 1) & 3; }

 protected:
  // What became of one entry.
  enum class Outcome {
    kRestored,    // copied (or its drive folder made or found)
    kKept,        // kept by the overwrite rules
    kPassedOver,  // its name was refused and the user passed it over
    kFailed,      // `error` says why
  };

  // A new restore context over the target, and the size count over the
  // source.
  std::unique_ptr<DirSizeCalculator> InitializeOperation();
  // `name` is the entry's target name (checked by the caller); a file goes
  // under a temporary name when `useTempName` or when something stands at
  // `name`. `restoredName` receives the name that now stands in the target
  // (the drive folder for a drive). `madeByCollection`: a folder the
  // restore itself made just before, which no overwrite rule keeps.
  Outcome RestoreSingleItem(i_dir* source, i_dir::iterator* entry, rio_dir* target, unsigned int options,
                            bool useTempName, Common::WString& name, Common::WString& restoredName,
                            std::unique_ptr<i_dir::iterator>& existing, bool madeByCollection, Common::Error& error);
  bool RestoreItem(i_dir* source, i_dir::iterator* entry, rio_dir* target, unsigned int options,
                   Common::Error& error, Common::WString& name, std::unique_ptr<i_dir::iterator>& existing,
                   bool& madeFolder);
  void CreateDriveRestorePoint(i_dir::iterator* entry, rio_dir* target, Common::Error& error, Common::WString& name,
                               std::unique_ptr<i_dir::iterator>& existing, bool& madeFolder);
  bool ShouldRetry(i_dir::iterator* entry, rio_dir* target, RestoreContext* context, Common::Error& error);
  // Commits a clean restore; rolls back a canceled or failed one.
  Common::Error Complete(Common::Error error);

  // The target name of a file or folder entry, or of a drive entry's
  // folder; false (the refusal in `refusal`) when the path rule refuses it.
  bool TargetNameOf(i_dir* source, i_dir::iterator* entry, rio_dir* target, Common::WString& name,
                    Common::Error& refusal) const;
  // A refused entry: kPassedOver when the user answers 2 (then counted as a
  // warning), else kFailed with the refusal.
  Outcome Refuse(rio_dir* target, const Common::WString& path, Common::Error refusal, Common::Error& error);
  // Whether the target's own entry is a drive (its contents are then the
  // drive's).
  static bool IsDriveTarget(rio_dir* target);

  i_dir* m_source;
  rio_dir* m_target;
  unsigned int m_options;
  unsigned int m_backupFlags;
  RestoreCallback* m_callback;
  // Written by the size count's thread, read by the progress.
  std::atomic<long long> m_totalSize{0};
  const FileFilterer* m_filterer;
  // The user passed the last copy's failure over: nothing was written.
  bool m_copyPassedOver = false;
};

class Copier : public CopierBase {
 public:
  using CopierBase::CopierBase;
  [[nodiscard]] Common::Error Execute() override;

  // Restores the entries of `listing` (of `source`) into `target` and,
  // for folders, everything in them; false stops the walk with `error`.
  bool RestoreItemAndSubItems(i_dir* source, i_dir::iterator* listing, rio_dir* target, unsigned int options,
                              bool useTempName, Common::Error& error);
};

class CopierFromTape : public CopierBase {
 public:
  // Orders by position, then by sequence, both unsigned. In the
  // dictionary's file: the position, then the sequence, 8 bytes each,
  // big-endian.
  struct SectorKey {
    unsigned long long position = 0;
    unsigned long long sequence = 0;
    bool operator<(const SectorKey& other) const {
      return position != other.position ? position < other.position : sequence < other.sequence;
    }
  };
  using Database = Itzam::TemporaryItzamBtreeDictionary<SectorKey, Common::WString>;
  static int KeyComparator(const SectorKey& a, const SectorKey& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
  }

  CopierFromTape(i_dir* source, rio_dir* target, unsigned int options, const FileFilterer* filterer,
                 RestoreCallback* callback, unsigned int backupFlags);
  ~CopierFromTape() override;
  [[nodiscard]] Common::Error Execute() override;

  // The dictionary's file of the last Execute (gone when it returns).
  const Common::WString& DatabasePath() const { return m_databasePath; }

  std::unique_ptr<Database> CreateItzamDatabase();
  // Walks the source and its subtree (throws Common::Error).
  void CollectRestoreItems(i_dir* dir, i_dir::iterator* listing, rio_dir* targetDir);
  // Files one entry: `pieces` is its path from the source's root, each
  // piece with its target name (empty: the same; "." the target folder
  // itself); `madeFolder`: a folder the collection made.
  void CollectFilePathToDatabase(unsigned long long position,
                                 const std::vector<std::pair<Common::WString, Common::WString>>& pieces,
                                 bool madeFolder);
  void RestoreItemsFromTheDatabase();
  // Restores one filed entry (throws Common::Error).
  void RestoreFiles(const Common::WString& record);

 private:
  struct OpenPair;

  std::unique_ptr<Database> m_database;
  bool m_targetIsDrive = false;
  unsigned long long m_sequence = 0;
  std::unique_ptr<OpenPair> m_open;
  Common::WString m_databasePath;
};

// Builds the copier for `options` (CopierFromTape with 0x800); nothing is
// copied before Execute. `error` is cleared. `target` and `source` stay the
// caller's and must outlive the copier.
std::unique_ptr<CopierBase> CopyDirs(i_dir* source, rio_dir* target, unsigned int options, Common::Error& error,
                                     const FileFilterer* filterer, RestoreCallback* callback,
                                     unsigned int backupFlags);

}  // namespace Archive

namespace Itzam {

template <>
struct KeyForm<Archive::CopierFromTape::SectorKey> {
  static Bytes Encode(const Archive::CopierFromTape::SectorKey& key) {
    Bytes out;
    AppendBigEndian(out, key.position, 8);
    AppendBigEndian(out, key.sequence, 8);
    return out;
  }
};

}  // namespace Itzam
