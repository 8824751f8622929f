#pragma once

// Carrying out one pending record of a restore (archive/restore_context.h):
// putting a file restored under a temporary name in place of its target, a
// hard link between restored files (a copy where the target cannot link),
// a short name, a folder's times.
//
// RenameFile never loses the old file before the new one has its name: an
// existing target is first moved aside to a generated name, the new file
// takes the target name, and only then does the old one go; a step that
// fails undoes the steps before it.

#include <memory>

#include "archive/swapped_stack.h"
#include "common/error.h"
#include "file/file.h"

namespace Archive {

class RestoreContext;
class RestoreCallback;

struct HardLinkRec {
  Common::WString existingPath;  // full path of the file restored earlier
  Common::WString linkPath;      // full path the link is made at first
  Common::WString finalPath;     // full path the link must have in the end
  long long position = 0;        // progress position when it was scheduled
};

// The owner and group a restored folder takes.
struct FolderOwner {
  unsigned int owner = 0;
  unsigned int group = 0;
};

// The times of one folder entry, with a handle of its own on the folder that
// holds it, so the folder stays reachable long after the caller's handle
// went.
class DirectoryParamsRec {
 public:
  DirectoryParamsRec(Common::WString name, rio_dir* dir, unsigned long long modificationTime,
                     unsigned long long creationTime);
  DirectoryParamsRec(const DirectoryParamsRec& other);
  DirectoryParamsRec& operator=(const DirectoryParamsRec& other);
  ~DirectoryParamsRec();

  const Common::WString& Name() const { return m_name; }
  rio_dir* Dir() const { return m_dir.get(); }
  // The folder it lies in, opened again where it now is (its parent took
  // its final name since).
  void ReopenIn(rio_dir* dir);
  unsigned long long ModificationTime() const { return m_modificationTime; }
  unsigned long long CreationTime() const { return m_creationTime; }
  // The folder's stored mode, held back while its contents were written.
  void SetMode(unsigned int mode) {
    m_mode = mode;
    m_hasMode = true;
  }
  bool HasMode() const { return m_hasMode; }
  unsigned int Mode() const { return m_mode; }
  // The folder's stored owner and group, given where they differ from the
  // folder's own; set before the mode, which a change of owner would strip.
  void SetOwner(unsigned int owner, unsigned int group) {
    m_owner = owner;
    m_group = group;
    m_hasOwner = true;
  }
  bool HasOwner() const { return m_hasOwner; }
  unsigned int Owner() const { return m_owner; }
  unsigned int Group() const { return m_group; }

 private:
  Common::WString m_name;
  std::unique_ptr<rio_dir> m_dir;
  unsigned long long m_modificationTime;
  unsigned long long m_creationTime;
  unsigned int m_mode = 0;
  bool m_hasMode = false;
  unsigned int m_owner = 0;
  unsigned int m_group = 0;
  bool m_hasOwner = false;
};

// `tempName` takes the place of `targetName` in `dir`. Fails with 0x40009,
// the reason as cause; what was there before is unchanged then.
// With `context`, a short name the target refused is a counted warning.
[[nodiscard]] Common::Error RenameFile(rio_dir* dir, const unsigned short* tempName, const unsigned short* targetName,
                                       const unsigned short* shortName, RestoreContext* context = nullptr);

// One rename record, asking the user (retry, ignore, stop) while it fails;
// a failure that stands is 0x4001A with the record's error as cause.
// `callback` may be null.
[[nodiscard]] Common::Error ProcessTempFileRec(rio_dir* dir, const TempFileRec& record, RestoreContext* context,
                                               RestoreCallback* callback);
// Only the rename of `record` onto its name, where nothing stands there:
// true when it took the name, false (nothing changed) otherwise, and for a
// record restored under its own name. Touches nothing but `dir`, so the
// commit runs such renames of several folders side by side;
// SettlePlacedTempFileRec then does on the committing thread the rest for
// a name that was free (the short name, the note of what was placed, the
// flags). ProcessTempFileRec tries the two first.
[[nodiscard]] bool PlaceTempFileRec(rio_dir* dir, const TempFileRec& record);
void SettlePlacedTempFileRec(rio_dir* dir, const TempFileRec& record, RestoreContext* context);

// One hard link, on the context's target root; a copy, with one counted
// warning, where the target has no hard links.
[[nodiscard]] Common::Error ProcessHardLinkRec(const HardLinkRec& record, RestoreContext* context,
                                               RestoreCallback* callback);
[[nodiscard]] Common::Error MakeCopyInsteadOfHardlink(rio_dir* dir, const HardLinkRec& record);

// Asks `dir` ("SSFN") to give `name` the short name. Nothing when
// `shortName` is null; a refusal of a short name that is not empty is a
// counted warning of `context` (when given), never a failure.
void TryToSetShortName(rio_dir* dir, const unsigned short* name, const unsigned short* shortName,
                       RestoreContext* context = nullptr);

// Sets the folder's times ("STME", on the entry itself); a refusal is a
// counted warning of `context` (when given), never a failure.
void ProcessDirectoryParamsRec(const DirectoryParamsRec& record, RestoreContext* context = nullptr);

// The folder `dirPath` (a full path, as FullPath() gave it), opened beneath
// `root`, so a target served by a driver is reached through that driver;
// through the Unix tree only without a root. A path outside the root is
// refused with 0x40014: a restore works below its target only.
std::unique_ptr<rio_dir> OpenRestoreDir(rio_dir* root, const Common::WString& dirPath, Common::Error& error);
// The folder that holds the entry `fullPath`, the same way; `leaf` gets the
// entry's name in it.
std::unique_ptr<rio_dir> OpenRestoreHolder(rio_dir* root, const Common::WString& fullPath, Common::WString& leaf,
                                           Common::Error& error);

}  // namespace Archive
