#include "archive/restore_records.h"

#include <cerrno>

#include "archive/callback.h"
#include "archive/errors.h"
#include "archive/restore_context.h"
#include "archive/temp_file.h"
#include "common/text.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/backup/advanced_copy.h"
#include "file/dir_helpers.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/unix/unix_tree.h"

namespace Archive {

namespace restore_records_cpp { namespace {

Common::Error RenameError(unsigned long long location, const Common::Error& cause) {
  return WrapError(location, File::kRenameError, TEXT_FILE_RENAME_ERROR, cause);
}

Common::Error RestoreError(unsigned long long location, const Common::Error& cause) {
  return WrapError(location, File::kRestoreError, TEXT_FILE_RESTORE_ERROR, cause);
}

// Each call starts from a clean slot, so the error held afterwards is that
// call's own, whatever the back end does with its slot on success.
Common::Error DoRename(rio_dir* dir, const unsigned short* from, const unsigned short* to) {
  dir->ClearError();
  dir->Rename(from, to);
  return dir->GetError();
}

// The entry's type as the directory lists it (links are not followed);
// false when nothing stands at the name.
bool EntryType(rio_dir* dir, const unsigned short* name, file_type& type) {
  dir->ClearError();
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator(name));
  const bool found = it && !it->IsErrorPending();
  if (found) type = it->FileType();
  dir->ClearError();
  return found;
}

// The system refuses the change for the entry's own sake (immutable,
// append-only, a folder this user may not change), not for a fault.
bool RefusedByTheEntry(const Common::Error& failure) {
  for (Common::Error at = failure; at.Failed(); at = at.GetSuberror())
    if (at.GetCode() == Common::kPosixErrorCode) {
      const unsigned long long number = at.GetNumber("errno");
      return number == EPERM || number == EACCES;
    }
  return false;
}

bool CrossesFileSystems(const Common::Error& failure) {
  for (Common::Error at = failure; at.Failed(); at = at.GetSuberror())
    if (at.GetCode() == Common::kPosixErrorCode) return at.GetNumber("errno") == EXDEV;
  return false;
}

// Most names a restore places are new: a rename that replaces nothing
// places such a one in a single step. False when something stands there
// or the directory cannot rename that way; the caller then looks first.
bool RenameWhereFree(rio_dir* dir, const unsigned short* from, const unsigned short* to) {
  ioctl_rename_no_replace request{};
  request.code = kIoctlRenameNoReplace;
  request.from = from;
  request.to = to;
  dir->ClearError();
  dir->IOCTL(request);
  const bool placed = !dir->IsErrorPending();
  dir->ClearError();
  return placed;
}

bool EntryExists(rio_dir* dir, const unsigned short* name) {
  file_type type = FILE_TYPE_REGULAR;
  return EntryType(dir, name, type);
}

// Sets the restorable inode flags of the entry itself ("SEFL": no link is
// followed, only a file or a folder takes them).
Common::Error SetEntryFlags(rio_dir* dir, const unsigned short* name, unsigned int flags) {
  ioctl_set_entry_flags request{};
  request.code = kIoctlSetEntryFlags;
  request.name = name;
  request.flags = flags;
  request.refused = 0;
  dir->ClearError();
  dir->IOCTL(request);
  return dir->GetError();
}

// An entry whose rename the system refused for its own sake (immutable,
// append-only) is moved to `kept` with those flags off; `flags` gets what
// it had, for a rollback to give back. When it will not move even so, the
// flags come back and it stays as it was.
bool MoveProtectedAside(rio_dir* dir, const unsigned short* name, const unsigned short* kept, unsigned int& flags) {
  file_type type = FILE_TYPE_REGULAR;
  // Only a file or a folder carries flags; a link would lead elsewhere.
  if (!EntryType(dir, name, type) || (type != FILE_TYPE_REGULAR && type != FILE_TYPE_DIRECTORY)) return false;
  unsigned int old = 0;
  if (GetExt2Flags(dir, name, old).Failed()) {
    dir->ClearError();
    return false;
  }
  old &= kRestorableInodeFlags;
  if ((old & (kInodeFlagImmutable | kInodeFlagAppend)) == 0) return false;
  if (SetEntryFlags(dir, name, 0).Failed()) {
    dir->ClearError();
    return false;
  }
  if (DoRename(dir, name, kept).Failed()) {
    dir->ClearError();
    (void)SetEntryFlags(dir, name, old);
    dir->ClearError();
    return false;
  }
  flags = old;
  return true;
}

// The step for a target whose rename the system refused (an immutable or
// append-only file): its flags go, the rename is tried once more, and when
// that fails too the flags come back, so the old file stays as it was.
Common::Error RenameOverProtected(rio_dir* dir, const unsigned short* tempName, const unsigned short* targetName,
                                  const unsigned short* shortName, const Common::Error& first,
                                  RestoreContext* context) {
  file_type type = FILE_TYPE_REGULAR;
  // Only a file or a folder carries flags; a link would lead elsewhere.
  if (!EntryType(dir, targetName, type) || (type != FILE_TYPE_REGULAR && type != FILE_TYPE_DIRECTORY))
    return RenameError(COMMON_LOCATION, first);
  unsigned int old = 0;
  if (GetExt2Flags(dir, targetName, old).Failed()) {
    dir->ClearError();
    return RenameError(COMMON_LOCATION, first);
  }
  if (SetEntryFlags(dir, targetName, 0).Failed()) return RenameError(COMMON_LOCATION, first);
  if (DoRename(dir, tempName, targetName).Failed()) {
    // The old file keeps its protection; failing that, the first reason is
    // still the one to report.
    (void)SetEntryFlags(dir, targetName, old & kRestorableInodeFlags);
    return RenameError(COMMON_LOCATION, first);
  }
  TryToSetShortName(dir, targetName, shortName, context);
  return Common::Error();
}

// An existing target is moved aside first, for back ends whose rename does
// not replace.
Common::Error RenameMovingAside(rio_dir* dir, const unsigned short* tempName, const unsigned short* targetName,
                                const unsigned short* shortName, const Common::Error& first,
                                RestoreContext* context) {
  const Common::WString backup = Utility::GenerateTempEntryName(Common::WString(targetName));
  if (Common::Error aside = DoRename(dir, targetName, backup.c_str()); aside.Failed())
    return RenameError(COMMON_LOCATION, aside);
  if (Common::Error placed = DoRename(dir, tempName, targetName); placed.Failed()) {
    dir->ClearError();
    if (EntryExists(dir, targetName))
      dir->Remove(backup.c_str());
    else
      dir->Rename(backup.c_str(), targetName);
    dir->ClearError();  // undoing; the placing's failure is the one to report
    return RenameError(COMMON_LOCATION, placed);
  }
  // A back end that keeps the attribute call's refusal in its slot must not
  // make the removal look failed: the removal is judged on its own.
  dir->ClearError();
  dir->SetDOSAttributes(backup.c_str(), 0);
  dir->ClearError();
  dir->Remove(backup.c_str());
  if (dir->IsErrorPending()) {
    dir->ClearError();
    dir->Rename(targetName, tempName);
    dir->ClearError();
    dir->Rename(backup.c_str(), targetName);
    dir->ClearError();
    return RenameError(COMMON_LOCATION, first);
  }
  TryToSetShortName(dir, targetName, shortName, context);
  return Common::Error();
}

const unsigned short kSelf[] = {u'.', 0};

bool SameName(const Common::WString& a, const Common::WString& b) { return a == b; }

} }  // namespace restore_records_cpp

// The folder that holds `fullPath`, opened beneath `root` (so a target served
// by a driver is reached through that driver); through the Unix tree only
// when there is no root. A path outside the root is refused (0x40014).
// `leaf` gets the entry's name in it.
std::unique_ptr<rio_dir> OpenRestoreHolder(rio_dir* root, const Common::WString& fullPath, Common::WString& leaf,
                                    Common::Error& error) {
  const unsigned short* rootPath = root != nullptr ? root->FullPath() : nullptr;
  Common::WString base = rootPath != nullptr ? Common::WString(rootPath) : Common::WString();
  rio_dir* from = root;
  Common::WString relative;
  if (!base.empty() && fullPath.size() > base.size() && fullPath.compare(0, base.size(), base) == 0) {
    relative = fullPath.substr(base.size());
  } else if (base.empty()) {
    from = GUIFiles();
    relative = fullPath;
  } else {
    // A restore works below its target only.
    error = MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_PATH_NOT_CONFINED, fullPath);
    return nullptr;
  }
  const unsigned short* name = relative.c_str();
  from->ClearError();
  std::unique_ptr<rio_dir> holder(from->OpenDirOfFile(name));
  if (!holder) {
    error = from->GetError();
    if (error.IsSuccess()) error = Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
    return nullptr;
  }
  leaf = Common::WString(name);
  return holder;
}

std::unique_ptr<rio_dir> OpenRestoreDir(rio_dir* root, const Common::WString& dirPath, Common::Error& error) {
  const unsigned short* rootPath = root != nullptr ? root->FullPath() : nullptr;
  const Common::WString base = rootPath != nullptr ? Common::WString(rootPath) : Common::WString();
  rio_dir* from = root;
  Common::WString relative;
  if (!base.empty() && dirPath.compare(0, base.size(), base) == 0) {
    relative = dirPath.substr(base.size());
    if (relative.empty()) relative.push_back(u'.');
  } else if (base.empty()) {
    from = GUIFiles();
    relative = dirPath;
  } else {
    error = MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_PATH_NOT_CONFINED, dirPath);
    return nullptr;
  }
  from->ClearError();
  std::unique_ptr<rio_dir> opened(from->OpenDir(relative.c_str()));
  if (!opened) {
    error = from->GetError();
    if (error.IsSuccess()) error = Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
    if (!error.Contains(File::kOpenError)) error = WrapError(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR, error);
  }
  return opened;
}

DirectoryParamsRec::DirectoryParamsRec(Common::WString name, rio_dir* dir, unsigned long long modificationTime,
                                       unsigned long long creationTime)
    : m_name(std::move(name)),
      m_dir(dir != nullptr ? dir->OpenDir(restore_records_cpp::kSelf) : nullptr),
      m_modificationTime(modificationTime),
      m_creationTime(creationTime) {
  if (dir != nullptr) dir->ClearError();
}

void DirectoryParamsRec::ReopenIn(rio_dir* dir) {
  if (dir == nullptr) return;
  std::unique_ptr<rio_dir> reopened(dir->OpenDir(restore_records_cpp::kSelf));
  dir->ClearError();
  if (reopened) m_dir = std::move(reopened);
}

DirectoryParamsRec::DirectoryParamsRec(const DirectoryParamsRec& other)
    : DirectoryParamsRec(other.m_name, other.m_dir.get(), other.m_modificationTime, other.m_creationTime) {
  m_mode = other.m_mode;
  m_hasMode = other.m_hasMode;
  m_owner = other.m_owner;
  m_group = other.m_group;
  m_hasOwner = other.m_hasOwner;
}

DirectoryParamsRec& DirectoryParamsRec::operator=(const DirectoryParamsRec& other) {
  if (this == &other) return *this;
  m_dir.reset();
  m_name = other.m_name;
  m_dir.reset(other.m_dir ? other.m_dir->OpenDir(restore_records_cpp::kSelf) : nullptr);
  m_modificationTime = other.m_modificationTime;
  m_creationTime = other.m_creationTime;
  m_mode = other.m_mode;
  m_hasMode = other.m_hasMode;
  m_owner = other.m_owner;
  m_group = other.m_group;
  m_hasOwner = other.m_hasOwner;
  return *this;
}

DirectoryParamsRec::~DirectoryParamsRec() = default;

void TryToSetShortName(rio_dir* dir, const unsigned short* name, const unsigned short* shortName,
                       RestoreContext* context) {
  if (dir == nullptr || shortName == nullptr) return;
  ioctl_set_short_name request;
  request.code = kIoctlSetShortName;
  request.longName = name;
  request.shortName = shortName;
  dir->ClearError();
  dir->IOCTL(request);
  // Most targets know no short names (the local folder answers 0x4000E):
  // the file is restored all the same.
  const Common::Error refused = dir->GetError();
  if (refused.Failed() && shortName[0] != 0 && context != nullptr) {
    const unsigned short* base = dir->FullPath();
    const Common::WString shown = (base != nullptr ? Common::WString(base) : Common::WString()) + Common::WString(name);
    context->Warn(Common::Error(MakeErrorWithPath(COMMON_LOCATION, File::kUnsupported, shown)).AddSuberror(refused),
                  shown);
  }
}

Common::Error RenameFile(rio_dir* dir, const unsigned short* tempName, const unsigned short* targetName,
                         const unsigned short* shortName, RestoreContext* context) {
  Common::Error first = restore_records_cpp::DoRename(dir, tempName, targetName);
  if (first.IsSuccess()) {
    TryToSetShortName(dir, targetName, shortName, context);
    return Common::Error();
  }
  if (first.Contains(File::kAlreadyExist)) return restore_records_cpp::RenameMovingAside(dir, tempName, targetName, shortName, first, context);
  if (first.Contains(File::kRenameError)) return restore_records_cpp::RenameOverProtected(dir, tempName, targetName, shortName, first, context);
  return restore_records_cpp::RenameError(COMMON_LOCATION, first);
}

namespace restore_records_cpp { namespace {

// Hard links carry full paths; renames carry names in their folder.
Common::WString ShownName(const TempFileRec& record) {
  return record.targetName.compare(0, record.dirPath.size(), record.dirPath) == 0 ? record.targetName
                                                                                 : record.dirPath + record.targetName;
}

// The flags of an entry that took its name: the late ones (append-only,
// immutable) wait for the end of the commit.
void SettleFlags(rio_dir* dir, const TempFileRec& record, const Common::WString& shown, RestoreContext* context) {
  const unsigned int late = record.ext2Flags & (kInodeFlagImmutable | kInodeFlagAppend);
  RestoreEntryFlags(dir, record.targetName.c_str(), shown.c_str(), record.ext2Flags & ~late, context);
  if (late != 0) context->DeferFinalFlags(record.dirPath, record.targetName, record.ext2Flags);
}

} }  // namespace restore_records_cpp

bool PlaceTempFileRec(rio_dir* dir, const TempFileRec& record) {
  if (dir == nullptr || restore_records_cpp::SameName(record.tempName, record.targetName)) return false;
  return restore_records_cpp::RenameWhereFree(dir, record.tempName.c_str(), record.targetName.c_str());
}

void SettlePlacedTempFileRec(rio_dir* dir, const TempFileRec& record, RestoreContext* context) {
  TryToSetShortName(dir, record.targetName.c_str(), record.shortName.c_str(), context);
  context->NoteFilePlaced(record.dirPath, record.targetName);
  restore_records_cpp::SettleFlags(dir, record, restore_records_cpp::ShownName(record), context);
}

Common::Error ProcessTempFileRec(rio_dir* dir, const TempFileRec& record, RestoreContext* context,
                                 RestoreCallback* callback) {
  if (restore_records_cpp::SameName(record.tempName, record.targetName)) return Common::Error();
  const bool afterReboot = context->IsRenameAfterReboot();
  if (afterReboot && callback == nullptr)
    return Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
  const Common::WString shown = restore_records_cpp::ShownName(record);
  Common::Error err;
  for (;;) {
    if (!afterReboot) {
      // A rollback (also one after a commit cut short) takes back what
      // stood nowhere before, and puts back what stood there: the original
      // is renamed aside first and kept until the whole restore commits.
      // A folder that stood where the point held a file or a link is an
      // entry that changed its kind since, and is replaced as a newer file
      // would be, with everything in it; one this restore made stays.
      if (PlaceTempFileRec(dir, record)) {
        SettlePlacedTempFileRec(dir, record, context);
        return Common::Error();
      }
      file_type existing = FILE_TYPE_REGULAR;
      const bool existed = restore_records_cpp::EntryType(dir, record.targetName.c_str(), existing);
      Common::WString kept;
      unsigned int keptFlags = 0;
      Common::Error keptRefused;
      bool keptAsLink = false;
      if (existed && (existing != FILE_TYPE_DIRECTORY || !context->IsOwnEntry(shown))) {
        kept = RestoreContext::KeptTempName(record.targetName);
        // A file or link is kept as a second name of itself where the file
        // system has them, and the rename below replaces it in one step:
        // its name never stands empty, so a restore killed between the two
        // leaves the original at its name, not only under a temporary one
        // that the next restore takes for a leftover.
        if (existing != FILE_TYPE_DIRECTORY) {
          dir->CreateHardLink(kept.c_str(), record.targetName.c_str());
          keptAsLink = !dir->IsErrorPending();
          dir->ClearError();
        }
        Common::Error aside =
            keptAsLink ? Common::Error() : restore_records_cpp::DoRename(dir, record.targetName.c_str(), kept.c_str());
        dir->ClearError();
        // A protected file the point replaces waits aside as any other,
        // its flags off until the commit removes it or a rollback puts it
        // back with them.
        if (aside.Failed() && existing != FILE_TYPE_DIRECTORY && restore_records_cpp::RefusedByTheEntry(aside) &&
            restore_records_cpp::MoveProtectedAside(dir, record.targetName.c_str(), kept.c_str(), keptFlags))
          aside = Common::Error();
        if (aside.Failed()) {
          kept.clear();
          // The item left out with a warning naming it and why, the name
          // as it stands and the point's copy under its temporary name gone.
          const auto leaveOut = [&](auto text) {
            Common::Error warning = MakeErrorWithMessageAndPath(COMMON_LOCATION, kItemSkipped, text, shown);
            warning.AddSuberror(aside);
            context->Warn(warning, shown);
            dir->Remove(record.tempName.c_str());
            dir->ClearError();
            return Common::Error();
          };
          // One that will not move even so is not renamed over either: a
          // rollback could not give it back. A file its owner made
          // immutable or append-only, whose flag this user may not take
          // off, keeps its name and the flag: the item is left out with a
          // warning naming it, and the rest commits.
          if (existing != FILE_TYPE_DIRECTORY && restore_records_cpp::RefusedByTheEntry(aside)) {
            unsigned int standing = 0;
            const bool flagged =
                GetExt2Flags(dir, record.targetName.c_str(), standing).IsSuccess() &&
                (standing & (kInodeFlagImmutable | kInodeFlagAppend)) != 0;
            dir->ClearError();
            if (flagged) return leaveOut(TEXT_ARCHIVE_PROTECTED_NOT_REPLACED);
            keptRefused = restore_records_cpp::RenameError(COMMON_LOCATION, aside);
          }
          // A folder the system will not let go (immutable, append-only)
          // or cannot move (an overlay's folder of a lower layer, which
          // it renames to no name: EXDEV) keeps its name, as a file of the
          // point's kind never replaces a folder: the item is left out
          // with a warning naming it.
          file_type placed = FILE_TYPE_REGULAR;
          if (existing == FILE_TYPE_DIRECTORY &&
              (restore_records_cpp::RefusedByTheEntry(aside) || restore_records_cpp::CrossesFileSystems(aside)) &&
              restore_records_cpp::EntryType(dir, record.tempName.c_str(), placed) && placed != FILE_TYPE_DIRECTORY)
            return leaveOut(TEXT_ARCHIVE_FILE_NOT_REPLACED);
        }
      }
      err = keptRefused.Failed() ? keptRefused
                                 : RenameFile(dir, record.tempName.c_str(), record.targetName.c_str(),
                                              record.shortName.c_str(), context);
      if (err.Failed() && !kept.empty()) {
        dir->ClearError();
        // The original still stands at its name where it was kept as a
        // second name of itself (a rename between two names of one file
        // would do nothing): only that name goes.
        if (keptAsLink)
          dir->Remove(kept.c_str());
        else
          (void)restore_records_cpp::DoRename(dir, kept.c_str(), record.targetName.c_str());
        dir->ClearError();
        if (keptFlags != 0) (void)restore_records_cpp::SetEntryFlags(dir, record.targetName.c_str(), keptFlags);
        dir->ClearError();
      }
      if (err.IsSuccess()) {
        if (!existed) context->NoteFilePlaced(record.dirPath, record.targetName);
        if (!kept.empty()) context->NoteFileKeptAside(record.dirPath, kept, record.targetName, keptFlags);
        restore_records_cpp::SettleFlags(dir, record, shown, context);
        return Common::Error();
      }
    }
    if (callback != nullptr && callback->OnScheduleRename(dir, record.tempName, record.targetName))
      return Common::Error();
    // A rename nobody took over did not happen: that is a failure, not a
    // silent success.
    if (afterReboot)
      err = MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kRenameError, TEXT_FILE_RENAME_ERROR, shown);
    const int answer = context->ProcessError(nullptr, shown.c_str(), err);
    if (answer == kOnErrorRetry) continue;
    if (answer == kOnErrorSkip) err = Common::Error();
    break;
  }
  if (err.Failed()) return restore_records_cpp::RestoreError(COMMON_LOCATION, err);
  return Common::Error();
}

Common::Error MakeCopyInsteadOfHardlink(rio_dir* dir, const HardLinkRec& record) {
  Common::Error error;
  Common::WString sourceName;
  std::unique_ptr<rio_dir> source = OpenRestoreHolder(dir, record.existingPath, sourceName, error);
  if (!source) return error;
  std::unique_ptr<i_dir::iterator> it(source->GetIterator(sourceName.c_str()));
  if (!it || it->IsErrorPending()) {
    error = it ? it->GetError() : source->GetError();
    return error.Failed() ? error : Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
  }
  std::unique_ptr<file_identifier> id(it->GetIdentifier());
  if (!id) {
    error = it->GetError();
    return error.Failed() ? error : Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  }
  Common::WString linkName;
  std::unique_ptr<rio_dir> target = OpenRestoreHolder(dir, record.linkPath, linkName, error);
  if (!target) return error;
  return AdvancedCopyFile(source.get(), id.get(), target.get(), linkName.c_str(), nullptr, 0, 0);
}

namespace restore_records_cpp { namespace {

// A link group whose names lie on two file systems (one mounted inside the
// target): no link can join them, and the words name both final names.
Common::Error AcrossFileSystems(unsigned long long location, const HardLinkRec& record, const Common::Error& cause) {
  const Common::WString text(TEXT_ARCHIVE_HARD_LINK_ACROSS_FILE_SYSTEMS);
  const Common::ErrorFieldValue fields[] = {
      {"Path", Common::ErrorFieldType::Wide, 0, {}, std::basic_string_view<unsigned short>(record.finalPath)},
      {"Existing", Common::ErrorFieldType::Wide, 0, {}, std::basic_string_view<unsigned short>(record.existingPath)}};
  Common::Error error = Common::MakeFieldError(location, File::kCreateError, text, "Path,Existing,$module", fields, 2);
  error.AddSuberror(cause);
  return error;
}

} }  // namespace restore_records_cpp

Common::Error ProcessHardLinkRec(const HardLinkRec& record, RestoreContext* context, RestoreCallback* callback) {
  // Inside a top folder's confined view: one that lies in another is
  // refused there, never reached through a link.
  rio_dir* d = context->RootFor(record.linkPath);
  bool warned = false;
  Common::Error err;
  for (;;) {
    d->ClearError();
    d->CreateHardLink(record.linkPath.c_str(), record.existingPath.c_str());
    err = d->GetError();
    if (err.IsSuccess()) break;
    if (err.Contains(File::kUnsupported)) {
      if (!warned) {
        Common::Error why = MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kUnsupported,
                                                        TEXT_HARD_LINKS_ARE_NOT_SUPPORTED, record.finalPath);
        why.AddSuberror(err);
        context->Warn(why, record.finalPath);
        warned = true;
      }
      err = MakeCopyInsteadOfHardlink(d, record);
      if (err.IsSuccess()) break;
    }
    if (restore_records_cpp::CrossesFileSystems(err))
      err = restore_records_cpp::AcrossFileSystems(COMMON_LOCATION, record, err);
    const int answer = context->ProcessError(nullptr, record.finalPath.c_str(), err);
    if (answer == kOnErrorRetry) continue;
    if (answer == kOnErrorSkip) err = Common::Error();
    break;
  }
  if (err.Failed()) return restore_records_cpp::RestoreError(COMMON_LOCATION, err);
  if (restore_records_cpp::SameName(record.linkPath, record.finalPath)) return Common::Error();
  const unsigned short* rootPath = d->FullPath();
  TempFileRec rename(rootPath != nullptr ? Common::WString(rootPath) : Common::WString(), record.linkPath,
                     record.finalPath, Common::WString(), 0, record.position);
  const Common::Error renamed = ProcessTempFileRec(d, rename, context, callback);
  if (renamed.Failed()) {
    // The link under its temporary name is this restore's own and no
    // rename record holds it: it goes with the failure, or it would stay
    // in the target for good (its file keeps the group's first name).
    d->ClearError();
    d->Remove(record.linkPath.c_str());
    d->ClearError();
  }
  return renamed;
}

void ProcessDirectoryParamsRec(const DirectoryParamsRec& record, RestoreContext* context) {
  if (record.Dir() == nullptr) return;
  bool ownerKept = true;
  if (record.HasOwner()) {
    record.Dir()->ClearError();
    record.Dir()->SetUnixOwner(record.Name().c_str(), record.Owner(), record.Group());
    const Common::Error refused = record.Dir()->GetError();
    ownerKept = refused.IsSuccess();
    if (refused.Failed() && context != nullptr) {
      const unsigned short* base = record.Dir()->FullPath();
      const Common::WString shown = (base != nullptr ? Common::WString(base) : Common::WString()) + record.Name();
      context->Warn(Common::Error(MakeErrorWithPath(COMMON_LOCATION, File::kUnsupported, shown)).AddSuberror(refused),
                    shown);
    }
  }
  if (record.HasMode()) {
    // Changing the mode leaves the times alone, so it may come first. A
    // folder that kept another owner goes without set-user-id and
    // set-group-id, which would hand that owner's rights on.
    record.Dir()->ClearError();
    record.Dir()->SetUnixPermissions(record.Name().c_str(), ownerKept ? record.Mode() : record.Mode() & ~06000u);
    const Common::Error refused = record.Dir()->GetError();
    if (refused.Failed() && context != nullptr) {
      const unsigned short* base = record.Dir()->FullPath();
      const Common::WString shown = (base != nullptr ? Common::WString(base) : Common::WString()) + record.Name();
      context->Warn(Common::Error(MakeErrorWithPath(COMMON_LOCATION, File::kUnsupported, shown)).AddSuberror(refused),
                    shown);
    }
  }
  if (record.ModificationTime() == 0 && record.CreationTime() == 0) return;
  ioctl_set_entry_times request{};
  request.code = kIoctlSetEntryTimes;
  request.name = record.Name().c_str();
  request.modification = static_cast<long long>(record.ModificationTime());
  request.creation = static_cast<long long>(record.CreationTime());
  request.access = 0;
  record.Dir()->ClearError();
  record.Dir()->IOCTL(request);
  // Times are the last touch of a folder; one the target cannot take is no
  // reason to fail the restore.
  const Common::Error refused = record.Dir()->GetError();
  if (refused.Failed() && context != nullptr) {
    const unsigned short* base = record.Dir()->FullPath();
    const Common::WString shown = (base != nullptr ? Common::WString(base) : Common::WString()) + record.Name();
    context->Warn(Common::Error(MakeErrorWithPath(COMMON_LOCATION, File::kUnsupported, shown)).AddSuberror(refused),
                  shown);
  }
}

}  // namespace Archive
