#pragma once

// One writer at a time per archive. A writer (a new backup or an append)
// holds an exclusive lock on a small lock file beside the archive's
// volumes for as long as it writes; a second writer waits a bounded time
// for it and then fails with a clear error. Readers never take the lock.
//
// The lock file also carries the append under way: the number of volumes
// that were whole when it began. Volumes past that number are the append's
// own until it ends, so a reader that finds one of them without a footer
// reads the archive as it was before the append, and the next writer
// removes what an append killed on its way left behind. Any other volume
// past the last whole point is damage, never a reason to read an earlier
// point in silence.
//
// Once a writer has published, the lock file says how many volumes the
// archive has: a reader that finds fewer knows that a volume went missing
// (the newest one, or one in the middle), and that the points past the gap
// cannot be read, instead of offering the earlier points as the whole
// archive.
//
// Lock file: empty (nothing known), 16 bytes: "KSTAPND1", the whole volume
// count (LE32) and its complement (LE32) (an append under way), or 24 bytes:
// "KSTWHOL1", the archive id (LE64), its volume count (LE32) and the count's
// complement (LE32) (the archive as its last writer published it).

#include <chrono>
#include <cstdint>
#include <memory>

#include "common/error.h"
#include "common/text.h"
#include "file/file.h"

namespace backupmedia {

constexpr unsigned int kLockRecordSize = 16;
constexpr unsigned int kWholeRecordSize = 24;
// How long a second writer waits for the first by default.
constexpr unsigned int kWriterLockWaitMilliseconds = 120000;

// The lock file's name for the archive whose base volume name is `leaf` in
// its directory: short (a hash of the name), so that it fits the file
// system's name limit whatever the archive's name.
Common::WString ArchiveLockName(const unsigned short* leaf);
// Whether `name` (a file name, no directory) is some archive's lock file.
bool IsArchiveLockName(const unsigned short* name);

// The record of an append under way over `wholeVolumes` volumes, and its
// decoding (0 for an empty or unreadable record: no append under way).
void EncodeLockRecord(unsigned int wholeVolumes, unsigned char out[kLockRecordSize]);
unsigned int DecodeLockRecord(const unsigned char* data, std::size_t size);
// The record of a published archive: `archiveId` with `volumes` volumes.
// Decoding gives false for any other or unreadable record.
void EncodeWholeRecord(std::uint64_t archiveId, unsigned int volumes, unsigned char out[kWholeRecordSize]);
bool DecodeWholeRecord(const unsigned char* data, std::size_t size, std::uint64_t& archiveId, unsigned int& volumes);

// `text` with its argument {0} replaced by `value`: the errors of this layer
// name their file in the text itself, as the host's log shows it.
Common::WString WithArgument(const unsigned short* text, const Common::WString& value);

// Why the directory refused the lock, where a share's own rule can be told
// apart from a folder the user may not write: the number field
// kShareRefusalField of the error Take gives (absent: no such rule found).
constexpr const char* kShareRefusalField = "share_refusal";
enum class ShareRefusal : unsigned int {
  kNone = 0,
  // A file this user makes cannot be opened for writing again (a share's
  // create mask without the owner's write bit, a forced user the server
  // lets write nothing it owns).
  kMadeUnwritable = 1,
  // The lock file is there and cannot be written (read-only, another
  // user's).
  kFileUnwritable = 2,
  // The folder is there but the name cannot be made (a share's veto).
  kNameRefused = 3,
  // A folder this user makes cannot be written in (a share's directory
  // mask without the owner's write bit).
  kFolderMadeUnwritable = 4,
};
ShareRefusal ShareRefusalOf(const Common::Error& error);

// The archive file name `leaf` as a server that folds case compares it:
// every spelling such a server takes for one name gives one text.
Common::WString CaseFoldedName(const unsigned short* leaf);

class ArchiveWriterLock {
 public:
  // Takes the lock of the archive `leaf` in `dir`, waiting up to `waitMs`
  // for another writer. Where `dir` folds case, the lock of the name's
  // case-folded form is taken after that of the name as spelled, so that
  // writers spelling the name differently meet; there the records below
  // are read from both lock files, and kept in the folded name's (a
  // publication in the spelling's too, for an older writer that reads it
  // alone). Null with `error` set (kLockError, the archive's
  // name in the text) when the other writer kept it; null with `error`
  // empty when the directory cannot lock at all (a host's storage), so the
  // caller goes on without.
  static std::unique_ptr<ArchiveWriterLock> Take(rio_dir* dir, const unsigned short* leaf, unsigned int waitMs,
                                                 Common::Error& error);
  // Lets the lock go. A lock file that says nothing a reader needs (no
  // append under way, no archive of more than one volume) is removed first,
  // so that nothing is left beside an archive that a writer ended; the
  // directory must still be there.
  ~ArchiveWriterLock();
  ArchiveWriterLock(const ArchiveWriterLock&) = delete;
  ArchiveWriterLock& operator=(const ArchiveWriterLock&) = delete;

  // The whole volume count an earlier append noted and never cleared (it
  // was killed); 0 when none.
  unsigned int Pending() const { return m_pending; }
  // Notes an append over `wholeVolumes` volumes, on disk before it returns.
  Common::Error NoteAppend(unsigned int wholeVolumes);
  // The append ended (its volumes are whole, or gone again): the record
  // goes back to what the lock file said before it, or is emptied.
  Common::Error ClearAppend();
  // The archive `archiveId` was published with `volumes` volumes; replaces
  // any note of an append.
  Common::Error NoteWhole(std::uint64_t archiveId, unsigned int volumes);

 private:
  ArchiveWriterLock(rio_file* file, rio_dir* dir, Common::WString name, bool removable);
  // The lock of the lock file `name` alone, waiting until `deadline`.
  static std::unique_ptr<ArchiveWriterLock> TakeNamed(rio_dir* dir, const Common::WString& name,
                                                      const unsigned short* leaf,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      Common::Error& error);
  // Removes the lock file where it may go and lets its lock go.
  void Release();
  Common::Error Store(const unsigned char* data, unsigned int size);

  // The lock of the archive's case-folded name, on a directory that folds
  // case (Take): it records nothing.
  std::unique_ptr<ArchiveWriterLock> m_folded;
  std::unique_ptr<rio_file> m_file;
  rio_dir* m_dir;
  const Common::WString m_name;
  // The file at the name was checked to be the one locked: only then may
  // it be removed.
  const bool m_removable;
  unsigned int m_pending = 0;
  // The published archive the lock file named when it was taken.
  std::uint64_t m_wholeId = 0;
  unsigned int m_wholeVolumes = 0;
  // The share's claim beside the lock file is this writer's.
  bool m_claimed = false;
};

// For readers: the whole volume count that an append under way (or one
// that was killed) noted for the archive `leaf` in `dir`; 0 when none.
unsigned int PendingAppendVolumes(i_dir* dir, const unsigned short* leaf);
// For readers: the volume count the archive `leaf` in `dir` was last
// published with, when the lock file names the archive `archiveId`; 0 when
// it says nothing of that archive.
unsigned int PublishedVolumes(i_dir* dir, const unsigned short* leaf, std::uint64_t archiveId);

}  // namespace backupmedia
