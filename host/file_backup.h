#pragma once

// The file road of the host interface: chosen files and folders backed up
// into a file archive, and a point in time of such an archive restored into
// a folder or to where its items came from. The road drives the operation
// objects of the backup and restore operations itself (prepare, execute,
// done); before a backup the engine is shown only the disks that hold the
// chosen items, through a reduced copy of the kernel's partition list.

#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/export.h"
#include "host/backup_info.h"
#include "processor/backup/backup.h"
#include "processor/operation.h"
#include "processor/progress.h"
#include "processor/refs.h"

class i_dir;
class file_identifier;

namespace Host {

// The result codes of the file road.
constexpr unsigned int kResultArchiveNotUsable = 7;
constexpr unsigned int kResultDestination = 10;
constexpr unsigned int kResultArchiveDamaged = 13;  // a restore met damage in what it read
constexpr unsigned int kResultNothingToDo = 17;  // no entries, or no such point in time
constexpr unsigned int kResultFileOperationFailed = 26;
constexpr unsigned int kResultPartitionList = 43;
constexpr unsigned int kResultPrepareFailed = 61;
// The archive is readable but no file archive (a sector image): the
// listing's answer, for a caller that then reads it as a disk archive.
constexpr unsigned int kResultNotFileArchive = 14;

}  // namespace Host

extern "C" {

// Backs up `sourcePath` (and `secondSourcePath` when set) into the archive
// `archiveName` in `archiveDir`: a new archive, or with `append` a new point
// of the existing one. A path ending in "/" is its folder; any other path
// is that one entry. `snapshotFlag` asks for a snapshot of the file systems
// (a backup fails when none can be taken). Never throws.
KESTROM_EXPORT unsigned int DiskBackup_FileBased(CBackupInfo* info, bool snapshotFlag);
// Restores point `pitNumber` (from 1; 0 the newest) of the file archive
// `archiveName` in `archiveDir` into the folder `sourcePath` (made with its
// parents), or with no `sourcePath` to the items' own places. Never throws.
KESTROM_EXPORT unsigned int Backup_RestoreFileBased(CBackupInfo* info);

// For tests of a restore's confinement: `seam` is called with the full
// path of each folder on the way to an item, after the restore looked at
// what stands there and before it opens it (null: none).
typedef void (*KestromRestoreFolderSeam)(const char* path);
KESTROM_EXPORT void Backup_SetRestoreFolderSeam(KestromRestoreFolderSeam seam);

// One point in time of a file archive, as Backup_ListFileBased gives it.
struct KestromFilePoint {
  unsigned int number;             // from 1, as Backup_RestoreFileBased's pitNumber takes it
  long long time;                  // seconds since 1970-01-01 UTC
  unsigned long long items;        // the entries its tree holds
  unsigned long long storedBytes;  // the bytes the point stored in the archive
  // 0 for a point whose records read whole (its data is not read), else
  // one of the three below.
  unsigned int damage;
};
// Its records lie in a damaged stretch of a volume (items and storedBytes
// 0); later points may read.
constexpr unsigned int kKestromPointRecordsDamaged = 1;
// The first point of damaged, cut, missing or foreign newest volumes (time,
// items and storedBytes 0): it and every later one cannot be read.
constexpr unsigned int kKestromPointInDamagedVolumes = 2;
// Its records read, but a volume before the newest is shorter than the
// data its list gives it: what the point needs may lie in the bytes that
// are gone, which only reading its data would tell.
constexpr unsigned int kKestromPointBesideCutVolume = 3;
typedef void (*KestromFilePointSink)(void* context, const KestromFilePoint* point);

// Hands each point of the file archive `archiveName` in `archiveDir` to
// `sink`, oldest first, read as Backup_RestoreFileBased reads the archive
// (every point's tree walked whole). 0; 7 when the archive or a point's
// tree cannot be read (the last error says what and where); 13 when its
// volumes are damaged, after handing over every point a restore by number
// reads and each damaged one with its `damage` (a damaged newest volume
// leaves the points its predecessor's own footer ends, and a warning
// names it);
// Host::kResultNotFileArchive when it is a sector-image archive. Never throws.
KESTROM_EXPORT unsigned int Backup_ListFileBased(CBackupInfo* info, KestromFilePointSink sink, void* context);

}  // extern "C"

namespace File {

// One chosen entry: a folder and one entry of it, or the folder itself
// (no identifier).
struct Entry {
  std::unique_ptr<i_dir> dir;
  std::unique_ptr<file_identifier> id;
  Entry();
  Entry(Entry&&) noexcept;
  Entry& operator=(Entry&&) noexcept;
  ~Entry();
};
using Entries = std::list<Entry>;

// Adds the entry `path` names (a folder when it ends with "/") to `list`;
// nothing when it is not there.
void fillDirAndIdent(const unsigned short* path, Entries& list);

// A block device as (major, minor).
using Device = std::pair<unsigned int, unsigned int>;

// The kernel's partition list ("/proc/partitions" under the system root)
// with only the lines of `devices` and of the whole disks that hold them
// (found from "/sys/dev/block/M:m" under the system root: a device with a
// "partition" file is a partition of the disk its folder's parent names).
// Lines that are not device lines (the header, blank lines) are kept. An
// error when the list cannot be read.
Common::Error ReducedPartitionList(const std::set<Device>& devices, std::string& list);

// Tests only: the folder that stands for "/" when the partition list and
// the block devices' folders are read ("" is the real root).
void SetSystemRootForTests(const char* root);

// The cancel command of one file operation: cancels it. Commands are kept
// for the process's lifetime once handed to a host (which may hold on to
// them); a command whose operation ended does nothing any more.
class Callback : public Vantorell::Backup::Cancel::Command {
 public:
  void execute() override;
  // The operation the command cancels from now on (null: none); a new
  // operation starts uncancelled.
  void Bind(Processor::Operation* operation);
  // Whether the command was executed since the operation was bound: a
  // cancel that came before the operation was prepared (which starts it
  // afresh) is given again after.
  bool Requested();

 private:
  std::mutex m_mutex;
  Processor::AutoRef<Processor::Operation> m_operation;
  bool m_requested = false;
};

// The backup operation of the file road: the archive writer's questions
// about new volumes get the host's volume check.
class VntBackup : public DaProcessor::Backup {
 public:
  explicit VntBackup(unsigned int expectedVolumeIndex);
  const Processor::MetaClass* GetInterfaceClass() const override;
  void ProcessWriteCallback(::ArchiveCallback& callback) override;

 private:
  unsigned int m_expectedVolumeIndex;
};

// Runs one operation: prepare, execute with progress (when a callback is
// given), done. Done follows every successful preparation, whatever the
// execution gave, so that nothing of the operation stays open or locked.
class Subject {
 public:
  using ProgressCallback = void (*)(unsigned int, unsigned int, unsigned long long, unsigned long long);
  // `holdsTurn`: the operation runs in the engine's turn (its progress
  // reports are the holder's calls out to the host).
  explicit Subject(ProgressCallback progress, bool holdsTurn = false) : m_progress(progress), m_holdsTurn(holdsTurn) {}
  // 0, 61 (preparation failed), 15 (cancelled) or 26 (execution failed).
  unsigned int operator()(Processor::Operation& operation) const { return Run(operation, nullptr); }
  // The same with the operation's cancel command.
  unsigned int Run(Processor::Operation& operation, Callback* command) const;

 private:
  ProgressCallback m_progress;
  bool m_holdsTurn;
};

// The subject with the host's cancel hook attached around it: 64 when the
// hook refuses the command.
class Decorator {
 public:
  Decorator(Subject::ProgressCallback progress, Vantorell::Backup::Cancel::Hook* hook, bool holdsTurn = false)
      : m_subject(progress, holdsTurn), m_hook(hook) {}
  unsigned int operator()(Processor::Operation& operation) const;

 private:
  Subject m_subject;
  Vantorell::Backup::Cancel::Hook* m_hook;
};

}  // namespace File

// The progress of one file operation, reported to its own callback as
// (position, total, bytes, files): the state's current value and maximum
// (0 and 1000 when the state holds none), the bytes of the files read or
// written so far and the files backed up or restored so far (0 until the
// operation has counted any).
class CFileBackupProgress : public Processor::ProgressCommitImpl, public virtual Processor::Progress {
 public:
  // `callback` may be null: nothing is reported. The object answers the
  // operation's questions as the host would (it has no user). `holdsTurn`:
  // the operation runs in the engine's turn (host/da_engine.h), so each
  // report, which the operation's workers make too, is a call out to the
  // host of the turn's holder: a disk call the host makes from it enters.
  explicit CFileBackupProgress(File::Subject::ProgressCallback callback, bool holdsTurn = false);
  const Processor::MetaClass* GetInterfaceClass() const override;
  Processor::InterfaceResult _QueryInterface(unsigned long id) const override;
  void OnStateChanged(const _tagProgressState& state) override;

 private:
  File::Subject::ProgressCallback m_callback;
  bool m_holdsTurn;
};
