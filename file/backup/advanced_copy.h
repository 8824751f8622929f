#pragma once

// Copying entries and whole trees between any readable and any writable
// directory so that everything a per-file backup stream carries arrives:
// data and holes, DOS attributes, times, owners, permissions, links and
// device nodes. No bytes are copied directly: a pooled thread backs the
// entry up (BackupFile) into the pipe of per_file_stream.h while the calling
// thread restores it from there (RestoreFile).
//
// The tree copy walks with a stack of its own, never deeper than
// kMaxCopyDepth folders, and refuses a folder that is one it is already
// inside (the same entry identity: a bind mount below itself, a damaged or
// crafted source), so that no source makes it run for ever; both are
// 0x4001A naming the path, no damage. An entry whose name cannot be
// used in the destination (empty, ".", "..", or holding a path separator) is
// passed over with a warning event naming it. A subfolder of the target is
// entered only when a real folder stands at its name, seen without following
// a link (otherwise 0x40007). A folder's own attributes are applied after its
// contents, so that its times stay and a read-only folder can be filled.

#include "common/error.h"
#include "common/text.h"
#include "file/file.h"
#include "file/file_backup_stream.h"

// The progress and questions of a tree copy: backup_callback's, and the
// full source path of each entry before it is copied.
class advanced_copy_callback : public backup_callback {
 public:
  ~advanced_copy_callback() override;
  virtual void SetFileName(const unsigned short* name) = 0;
};

// The callback of a copy's backup side: cancellation and questions reach
// the wrapped callback (not owned, may be null) from both sides, progress
// only from the restore side.
class NullBackupCallback : public backup_callback {
 public:
  explicit NullBackupCallback(backup_callback* wrapped) : m_wrapped(wrapped) {}
  void SetProcessed(long long) override {}
  bool GetCanceled() const override;
  int OnError(ErrorState state, const unsigned short* text) override;

 private:
  backup_callback* m_wrapped;
};

// Turns the byte counts of one entry into a running count over a tree: an
// entry's count is held to its limit (once one is set) and added to the
// total of the entries before it. Everything else goes to the inner
// callback (not owned, may be null).
class BackupSizeAccumulator : public advanced_copy_callback {
 public:
  explicit BackupSizeAccumulator(advanced_copy_callback* inner) : m_inner(inner) {}
  void SetProcessed(long long processed) override;
  bool GetCanceled() const override;
  int OnError(ErrorState state, const unsigned short* text) override;
  void SetFileName(const unsigned short* name) override;

  // Counts of this entry are held to `limit` bytes.
  virtual void SetLimit(long long limit);
  // The entry is done: its full limit is reported.
  virtual void SetFinish();
  virtual void IncTotal(long long bytes);

 private:
  advanced_copy_callback* m_inner;
  long long m_limit = 0;
  bool m_limited = false;
  long long m_total = 0;
};

// The deepest folder level a tree copy enters.
constexpr unsigned int kMaxCopyDepth = 4096;

// Copies the entry `id` of `source` as `name` into `target`: a file under a
// temporary name first when `useTemporary`. `renamePending` is set when the
// final rename was left to the directory. The backup side's error wins,
// except 0x4FFFF, which only says that the restore side stopped (its own
// error says why). When the backup thread cannot start, nothing is read and
// that failure comes back at once. `sizeHint`, the entry's size as listed
// (negative when unknown), lets a small entry go through memory on the
// calling thread instead; one that turns out larger is read again through
// the thread. A read that fails then writes nothing at all.
[[nodiscard]] Common::Error AdvancedCopyFile(i_dir* source, const file_identifier* id, ro_dir* target,
                                             const unsigned short* name, bool useTemporary, bool& renamePending,
                                             backup_callback* callback, unsigned int restoreFlags,
                                             unsigned int backupFlags, long long sizeHint = -1);
[[nodiscard]] Common::Error AdvancedCopyFile(i_dir* source, const file_identifier* id, ro_dir* target,
                                             const unsigned short* name, backup_callback* callback,
                                             unsigned int restoreFlags, unsigned int backupFlags,
                                             long long sizeHint = -1);

// Copies everything below `source` into `target`; when both parents open,
// the source folder's own attributes land on the target folder too. Drive
// and volume roots among the entries become folders named by
// CreateNameForDrive. The unnamed flag changes nothing. A failed file stops
// the copy with its error; a folder whose own attributes could not be set
// does not.
[[nodiscard]] Common::Error AdvancedCopyDirs(i_dir* source, rio_dir* target, bool, bool& renamePending,
                                             advanced_copy_callback* callback);

// The folder name a copied drive gets: the display name when it differs
// from the name, else the label followed by "(name)", else the name itself
// when it has two characters or more, else "Drive(name)"; all cleaned by
// FilterFileName. The directory has no effect.
Common::WString CreateNameForDrive(i_dir* directory, const unsigned short* name, const unsigned short* displayName,
                                   const unsigned short* label);

// `text` without the characters no file name may hold (0 to 31 and
// " * / : < > ? \ |): those before the first allowed character are dropped,
// later ones become a space when `replace` and are dropped otherwise;
// trailing spaces go.
Common::WString FilterFileName(const unsigned short* text, bool replace);
