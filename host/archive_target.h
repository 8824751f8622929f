#pragma once

// Where a disk backup writes its archive. A new archive is written under
// temporary volume names and the new volumes get the archive's names only
// once its final flush has succeeded: a failed, cancelled or killed backup
// leaves an earlier archive of the name as it was, and never a half archive
// under the name.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/export.h"
#include "common/text.h"
#include "host/text_out.h"
#include "file/file.h"

namespace backupmedia {
class ArchiveNameGenerator;
class ArchiveWriterLock;
}

namespace Host {

// The mark in the base name of a new archive until it is complete. The
// local proxy directory never lists a name that carries it.
extern const unsigned short kTemporaryVolumeMark[];
bool IsTemporaryVolumeName(const unsigned short* name);

// The mark of a volume that a failed append added and the directory could
// not remove: it is renamed aside, out of the archive.
extern const unsigned short kDiscardedVolumeMark[];

// For hosts that hand the library local files by path (the stand-in host
// tool): the volume of the archive `archive` that is the file `path`,
// compared by device and inode with links followed, or empty when `path`
// is none of its volumes (or not there). A disk image or restore target
// that answers a name here must not be written. The text as GiveText
// (host/text_out.h) hands it out.
KESTROM_EXPORT std::size_t ArchiveVolumeAt(const char* archive, const char* path, char* volume, std::size_t size);
inline std::string ArchiveVolumeAt(const std::string& archive, const std::string& path) {
  return TakeText([&](char* buffer, std::size_t size) {
    return ArchiveVolumeAt(archive.c_str(), path.c_str(), buffer, size);
  });
}

// For such hosts too: the refusal (its text) of a new archive under the
// local path `archive` whose first volume's name holds anything, or empty
// when the name is free. A host that never replaces an archive asks this
// before a new backup.
KESTROM_EXPORT std::size_t ArchiveNameTaken(const char* archive, char* refusal, std::size_t size);
inline std::string ArchiveNameTaken(const std::string& archive) {
  return TakeText([&](char* buffer, std::size_t size) { return ArchiveNameTaken(archive.c_str(), buffer, size); });
}

// Before a reader opens the archive `name` in `dir`: when the archive's
// lock file notes an append and no writer holds the lock (the append's
// process died), the volumes that append left go and the note is cleared,
// as the next writer would do; while a writer holds the lock, or where the
// directory cannot lock or write, nothing changes (readers skip such
// volumes by the note all the same).
void RemoveKilledAppend(rio_dir* dir, const unsigned short* name);

// Before an append writes anything to the archive `name` in `dir`: the
// first volume before the newest whose file is shorter than the data the
// newest list gives it (a copy that stopped early), as the damage a read of
// it meets: a point added on it would be reported whole over data that
// is gone. Sizes only: a changed byte inside a volume is not found here.
// Success as well where the archive does not open; the append's own open
// says why.
Common::Error OlderVolumeCut(rio_dir* dir, const unsigned short* name);

// The name of the lock a file-road append holds from before it notes
// itself in the archive's lock file until it has cleared that note (the
// archive `leaf`'s own lock is let go in between, for the writer): while
// another holds it, the note is a live append's, never a killed one's.
Common::WString AppendTurnLeaf(const unsigned short* leaf);

// A lock beside the archive `archive` (its full name) that could not be
// taken, in the words ArchiveTarget::Open gives its own: a folder not
// there or not writable, files of the archive this user may not write, a
// share's rule, each named with the archive's folder; another writer's
// lock as it was.
Common::Error LockRefusedInFolder(const unsigned short* archive, const Common::Error& cause);

class ArchiveTarget {
 public:
  enum class Kind { NewArchive, Append };
  // `dir` and `name` must outlive the target. An append writes into the
  // archive's own names (its new points go into volumes of their own).
  ArchiveTarget(rio_dir* dir, const unsigned short* name, Kind kind = Kind::NewArchive);
  ~ArchiveTarget();

  // Before anything is written: takes the archive's writer lock (waiting
  // up to `waitMs` for another writer), removes what a writer killed on its
  // way left behind (temporary volumes, the volumes of an unfinished
  // append) and notes the volumes that exist before an append.
  Common::Error Open(unsigned int waitMs);
  // For a writer that never replaces an archive (the file road, and the
  // stand-in host tool on both roads): an error naming the archive when
  // its first volume's name holds anything (an archive, a file, a folder),
  // with the words that tell the user to append or remove it first. After
  // it the target has nothing of its own to publish or discard.
  Common::Error RefuseTakenName();
  // For a new archive, before anything is written: the error Publish would
  // end with for a file under the second volume's name that is no volume
  // (name 2 follows the first volume, or is replaced by the second), so
  // that the backup is refused before its work, not after it. A first
  // volume of another archive there stays as Publish leaves it.
  Common::Error RefuseTakenVolumeName();

  // The base name to write the new archive under.
  const unsigned short* WriteName() const { return m_temporary ? m_writeName.c_str() : m_name; }
  bool Temporary() const { return m_temporary; }

  // After the final flush: each new volume takes the archive's name of its
  // number, and old volumes the new archive does not have are removed; the
  // directory is synced. A file under one of the names that is no volume
  // of the old archive is never replaced or removed: the new archive's
  // temporary volumes go and the error names the file. The lock file then
  // notes the archive's volume count (and no append any more).
  Common::Error Publish();
  // After an append that wrote into the archive's names under `lock` (the
  // file road's): notes the archive's volume count as Publish does, so that
  // a reader takes a volume gone later for a gap, not for the archive's end.
  static Common::Error NoteWholeAfterAppend(rio_dir* dir, const unsigned short* name,
                                            backupmedia::ArchiveWriterLock& lock);
  // After a failure: removes the temporary volumes only; a directory that
  // cannot remove them (a host's storage) leaves them, logged. After a
  // failed or cancelled append: the volumes it added go, the highest first,
  // so that the archive holds its earlier points only; one the directory
  // cannot remove is renamed aside (kDiscardedVolumeMark).
  void Discard();
  // The append noted in the lock is this process's own, which failed: its
  // volumes go back without the warning about an append that a killed
  // writer left.
  void TakeBackOwnAppend() { m_ownAppend = true; }
  // The append's turn (AppendTurnLeaf) is this process's: a note found is
  // its own or a killed append's, never another live one's.
  void HoldsAppendTurn() { m_holdsTurn = true; }
  // Before Open of an append: another archive's first volume under the
  // name after the archive's last volume, which the new point would need,
  // refuses the append there (RefuseForeignNextVolume) rather than after
  // its work. `byName`: the refusal names that file by its name in the
  // archive's folder, as the file road's volume create names a file in
  // its way, rather than by its path.
  void RefuseForeignNextVolumeAtOpen(bool byName = false) {
    m_refuseForeignNext = true;
    m_foreignByName = byName;
  }
  // Whether Open failed with that refusal.
  bool RefusedForeignNextVolume() const { return m_refusedForeignNext; }

 private:
  bool Exists(const unsigned short* name);
  // For an append, before its lock notes anything: the error its new
  // volume's create would end with, after the whole backup, where the
  // name after the archive's last volume holds another archive's first
  // volume (which a reader takes for another archive, not for damage).
  Common::Error RefuseForeignNextVolume(backupmedia::ArchiveNameGenerator& names);
  // Whether any entry (a file, a folder, a link) stands under `name`.
  bool Holds(const unsigned short* name);
  // The archive id of the volume file `name`; 0 when it is none.
  // True for a file of no bytes under `name`; false where none stands or
  // it cannot be opened.
  bool IsEmptyFile(const unsigned short* name);
  unsigned long long VolumeArchiveId(const unsigned short* name, unsigned int* number = nullptr);
  // Removes whatever volumes exist under the temporary names (logged when a
  // directory cannot).
  void RemoveTemporary();
  // A new archive's first volume name that the share will not make in a
  // folder that is there (its `veto files`): the refusal, else none.
  Common::Error RefuseVetoedName();
  // Takes the volumes an append added out of the archive: every volume
  // beyond `before`.
  void DiscardAppended(const std::vector<unsigned int>& before);
  // The volume numbers that exist under `names`.
  std::vector<unsigned int> Volumes(backupmedia::ArchiveNameGenerator& names);
  void SyncDir();
  // Notes in the lock file how many volumes the published archive has.
  void NotePublished();
  // With the lock taken: removes what an append noted in it and never
  // ended left behind, and clears its note.
  Common::Error DiscardKilledAppend();
  friend void RemoveKilledAppend(rio_dir* dir, const unsigned short* name);

  rio_dir* Dir() const;

  rio_dir* m_dir;
  const unsigned short* m_name;
  std::unique_ptr<rio_dir> m_parent;  // the volumes' own directory
  Common::WString m_leaf, m_tempLeaf;  // names in it
  bool m_holdsTurn = false;
  Common::WString m_writeName;
  bool m_temporary = false;
  bool m_append = false;
  bool m_ownAppend = false;
  bool m_refuseForeignNext = false;
  bool m_foreignByName = false;
  bool m_refusedForeignNext = false;
  std::vector<unsigned int> m_before;  // an append's volumes before it
  std::unique_ptr<backupmedia::ArchiveWriterLock> m_lock;
};

}  // namespace Host
