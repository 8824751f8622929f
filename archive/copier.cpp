#include "archive/copier.h"

#include <limits>

#include "archive/errors.h"
#include "archive/restorer.h"
#include "archive/temp_file.h"
#include "archive/utility.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/backup/advanced_copy.h"
#include "file/backup/chunk_records.h"
#include "file/backup/restore_file.h"
#include "file/dir_helpers.h"
#include "file/file_error.h"

namespace Archive {

namespace copier_cpp { namespace {

// "GPHL": where the data of the entry an iterator stands on begins, as the
// file systems below answer it (the selection directory passes it on).
constexpr unsigned long long kIoctlEntryLocation = IoctlCode("GPHL");
struct ioctl_entry_location : ioctl_argument {
  i_dir::iterator* entry;
  unsigned long long location;
};

Common::Error Wrapped(const Common::Error& cause) {
  return WrapError(COMMON_LOCATION, File::kRestoreError, TEXT_FILE_RESTORE_ERROR, cause);
}

// The error `object` holds, or a plain open error when it holds none.
Common::Error TakeError(file_object* object) {
  Common::Error error = object ? object->GetError() : Common::Error();
  if (error.IsSuccess()) error = Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  return error;
}

Common::WString Text(const unsigned short* text) { return text ? Common::WString(text) : Common::WString(); }

Common::WString DirPath(i_dir* dir) {
  Common::WString out = Text(dir->FullPath());
  if (out.empty() || !dir->IsPathSeparator(out.back())) out.push_back(dir->PathSeparator());
  return out;
}

bool IsFile(file_type type) { return static_cast<unsigned int>(type) < FILE_TYPE_DIRECTORY; }
bool IsDrive(file_type type) { return static_cast<unsigned int>(type) > FILE_TYPE_DIRECTORY; }

// The end of a listing is 0x40002; anything else pending is a failure.
bool ListingFailed(i_dir::iterator* listing) {
  return listing->IsErrorPending() && listing->PeekError().GetCode() != File::kEof;
}

} }  // namespace copier_cpp

// The entry's path as the source shows it: its folder and the name listed.
Common::WString ShownPath(i_dir* dir, i_dir::iterator* entry) { return copier_cpp::DirPath(dir) + copier_cpp::Text(entry->FileName()); }

// A listing that failed part-way, naming its folder.
Common::Error ListingError(i_dir* dir, const Common::Error& cause) {
  Common::Error error =
      MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kRestoreError, TEXT_FILE_COPY_OPEN_SOURCE, copier_cpp::DirPath(dir));
  error.AddSuberror(cause);
  return error;
}

namespace copier_cpp { namespace {

} }  // namespace copier_cpp

Destroyable::~Destroyable() = default;

bool EnteredFolders::Enter(i_dir* dir, i_dir::iterator* entry, unsigned long long scope) {
  Common::Error ignored;
  const unsigned long long position = EntryDataPosition(dir, entry, ignored);
  if (position != 0) return m_positions.insert({scope, position}).second;
  const unsigned long long inode = entry->InodeId();
  if (inode == 0) return true;
  return m_identities.insert({scope, inode, entry->ModificationTime(), entry->StatusChangeTime()}).second;
}

unsigned long long EntryDataPosition(i_dir* dir, i_dir::iterator* entry, Common::Error& error) {
  copier_cpp::ioctl_entry_location request{};
  request.code = copier_cpp::kIoctlEntryLocation;
  request.entry = entry;
  request.location = 0;
  try {
    dir->IOCTL(request);
  } catch (const Common::Error& thrown) {
    error = thrown;
    return 0;
  }
  if (dir->IsErrorPending()) {
    error = dir->GetError();
    return 0;
  }
  return request.location;
}

// ---------------------------------------------------------------------------
// DirSizeCalculator

DirSizeCalculator::DirSizeCalculator(i_dir* source, std::atomic<long long>* total)
    : m_count(Common::FunctionWorkers(), 0), m_total(total) {
  static const unsigned short kDot[2] = {u'.', 0};
  if (source) m_source.reset(source->OpenDir(kDot));
  if (source) source->ClearError();
  m_total->store(0, std::memory_order_relaxed);
  // Without a thread there is no count: progress goes without a total.
  if (m_count.Start(1) == 0) return;
  // A stage just started has not failed, so it takes the job.
  static_cast<void>(m_count.Put(std::make_unique<Common::FunctionJob>([this] {
    Run();
    return Common::Error();
  })));
}

DirSizeCalculator::~DirSizeCalculator() {
  m_stop.store(true, std::memory_order_relaxed);
  // The count ends no other way: it keeps what it had, and fails nothing.
  static_cast<void>(m_count.Finish(false));
  m_source.reset();
}

void DirSizeCalculator::Run() {
  long long sum = 0;
  try {
    if (m_source) sum = CalcDirSize(m_source.get(), m_stop);
  } catch (...) {
    // A source that fails under the count leaves what was counted.
  }
  m_total->store(sum, std::memory_order_relaxed);
}

long long DirSizeCalculator::CalcDirSize(i_dir* dir, const std::atomic<bool>& stop) {
  struct Level {
    std::unique_ptr<i_dir> owned;
    i_dir* dir;
    std::unique_ptr<i_dir::iterator> listing;
  };
  long long sum = 0;
  EnteredFolders entered;
  std::vector<Level> levels;
  levels.push_back(Level{nullptr, dir, std::unique_ptr<i_dir::iterator>(dir->GetIterator())});
  while (!levels.empty() && !stop.load(std::memory_order_relaxed)) {
    Level& level = levels.back();
    i_dir::iterator* entry = level.listing.get();
    if (!entry || entry->IsErrorPending()) {
      levels.pop_back();
      continue;
    }
    const file_type type = entry->FileType();
    if (copier_cpp::IsFile(type)) {
      const long long size = entry->Size();
      if (size > 0) sum = size > std::numeric_limits<long long>::max() - sum ? std::numeric_limits<long long>::max()
                                                                             : sum + size;
      entry->Next();
      continue;
    }
    std::unique_ptr<i_dir> sub;
    if (levels.size() < kMaxCopierDepth && entered.Enter(level.dir, entry, 0)) sub.reset(level.dir->OpenDir(entry));
    level.dir->ClearError();
    entry->Next();
    if (!sub) continue;
    std::unique_ptr<i_dir::iterator> listing(sub->GetIterator());
    i_dir* raw = sub.get();
    levels.push_back(Level{std::move(sub), raw, std::move(listing)});
  }
  return sum;
}

// ---------------------------------------------------------------------------
// CopierBase

CopierBase::CopierBase(i_dir* source, rio_dir* target, unsigned int options, const FileFilterer* filterer,
                       RestoreCallback* callback, unsigned int backupFlags)
    : m_source(source),
      m_target(target),
      m_options(options),
      m_backupFlags(backupFlags),
      m_callback(callback),
      m_filterer(filterer) {}

CopierBase::~CopierBase() = default;

std::unique_ptr<DirSizeCalculator> CopierBase::InitializeOperation() {
  rio_dir* handle = m_target ? m_target->OpenRIODir() : nullptr;
  if (m_target) m_target->ClearError();
  SetContext(nullptr);
  if (handle)
    SetContext(std::make_unique<RestoreContext>(handle, m_callback, m_totalSize,
                                                (m_options & kCopyRenameAfterReboot) != 0));
  // A cancel that came before the context existed holds for it too.
  if (GetContext() && IsCanceled()) GetContext()->Cancel();
  return std::make_unique<DirSizeCalculator>(m_source, &m_totalSize);
}

bool CopierBase::IsDriveTarget(rio_dir* target) {
  std::unique_ptr<i_dir::iterator> self(target->GetSelfIterator());
  const bool drive = self && !self->IsErrorPending() &&
                     static_cast<unsigned int>(self->FileType()) == FILE_TYPE_DRIVES_ROOT;
  target->ClearError();
  return drive;
}

bool CopierBase::DontOverwriteNew(unsigned int options, i_dir::iterator* entry, i_dir::iterator* existing) {
  if (!(options & kCopyKeepNewer) || !copier_cpp::IsFile(entry->FileType())) return false;
  return static_cast<long long>(entry->ModificationTime()) < static_cast<long long>(existing->ModificationTime());
}

bool CopierBase::DontOverwriteHidden(unsigned int options, i_dir::iterator* existing) {
  return (options & kCopyKeepHidden) && existing->IsHidden();
}

bool CopierBase::DontOverwriteSystem(unsigned int options, i_dir::iterator* existing) {
  if (!(options & kCopyKeepSystem)) return false;
  const unsigned int attributes = existing->DOSAttributes();
  return attributes != FileBackup::kNoDosAttributes && (attributes & FileBackup::kDosSystem) != 0;
}

bool CopierBase::CheckOverwrites(i_dir::iterator* entry, rio_dir* target, unsigned int options,
                                 const FileFilterer* filterer, i_dir::iterator* existing) {
  if (!existing || (options & kCopyOverwriteRules) == 0) return false;
  if (options & kCopyKeepAll) return true;
  if (DontOverwriteNew(options, entry, existing)) return true;
  if (DontOverwriteHidden(options, existing)) return true;
  if (DontOverwriteSystem(options, existing)) return true;
  return filterer && filterer->ResolveFile(0, target, nullptr, existing, nullptr);
}

bool CopierBase::TargetNameOf(i_dir* source, i_dir::iterator* entry, rio_dir* target, Common::WString& name,
                              Common::Error& refusal) const {
  const Common::WString raw = copier_cpp::Text(entry->FileName());
  name = copier_cpp::IsDrive(entry->FileType()) ? Utility::NormalizeRootForNonOriginalLocationRestore(raw) : raw;
  // The name must be one piece on both sides: the source splits paths by
  // its separator, the target by its own.
  bool safe = IsSafeRestoreName(name, target->PathSeparator(), false);
  if (safe && !copier_cpp::IsDrive(entry->FileType()))
    for (unsigned short unit : name)
      if (source->IsPathSeparator(unit)) safe = false;
  if (safe && copier_cpp::IsDrive(entry->FileType()))
    for (unsigned short unit : raw)
      if (unit == 0) safe = false;
  if (safe) return true;
  refusal = MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_PATH_NOT_CONFINED,
                                        ShownPath(source, entry));
  return false;
}

CopierBase::Outcome CopierBase::Refuse(rio_dir* target, const Common::WString& path, Common::Error refusal,
                                       Common::Error& error) {
  // A retry would meet the same name again: only a pass-over goes on.
  if (GetContext()->ProcessError(target, path.c_str(), refusal) == 2) {
    GetContext()->Warn(refusal, path);
    return Outcome::kPassedOver;
  }
  error = std::move(refusal);
  return Outcome::kFailed;
}

CopierBase::Outcome CopierBase::RestoreSingleItem(i_dir* source, i_dir::iterator* entry, rio_dir* target,
                                                  unsigned int options, bool useTempName, Common::WString& name,
                                                  Common::WString& restoredName,
                                                  std::unique_ptr<i_dir::iterator>& existing, bool madeByCollection,
                                                  Common::Error& error) {
  RestoreContext* context = GetContext();
  const file_type type = entry->FileType();
  existing.reset(copier_cpp::IsDrive(type) || madeByCollection ? nullptr : target->GetIterator(name.c_str()));
  if (existing && existing->IsErrorPending()) existing.reset();
  target->ClearError();
  const bool existed = existing != nullptr || madeByCollection;
  restoredName = name;
  // Something standing at the name is never written over in place, even in
  // a folder the restore made (a damaged source may name an entry twice).
  if (copier_cpp::IsFile(type) && (useTempName || existed)) restoredName = Utility::GenerateTempEntryName(name);

  context->StartBlock(entry->SizeOnDisk());
  const long long position = context->GetCurrentPos();
  bool madeFolder = false;
  const Common::WString written = restoredName;
  if (!RestoreItem(source, entry, target, options, error, restoredName, existing, madeFolder)) {
    if (error.Failed()) {
      // Only what this copy wrote goes: a temporary name, or the entry's own
      // name where nothing stood.
      if (copier_cpp::IsFile(type) && (written != name || !existed)) {
        target->Remove(written.c_str());
        target->ClearError();
      }
      error = copier_cpp::Wrapped(error);
    }
    context->EndBlock();
    return Outcome::kFailed;
  }
  if (m_copyPassedOver) {
    // The user passed a failed copy over: whatever it left goes, and no
    // rename or restored file is reported for it.
    if (copier_cpp::IsFile(type) && (written != name || !existed)) {
      target->Remove(written.c_str());
      target->ClearError();
    }
    context->EndBlock();
    restoredName = name;
    return Outcome::kPassedOver;
  }
  if (restoredName.empty()) {
    // Kept by the overwrite rules.
    context->EndBlock();
    if (copier_cpp::IsFile(type)) context->OnFileRestored(target, name);
    restoredName = name;
    return Outcome::kKept;
  }
  if (copier_cpp::IsDrive(type)) {
    // The drive's folder (or the target itself) stands under its final name.
    name = restoredName;
    if (madeFolder) context->NoteFolderCreated(target, restoredName);
  } else if (restoredName != name) {
    error = context->ScheduleRename(target, restoredName, name, copier_cpp::Text(entry->ShortName()), 0, position);
    if (error.Failed()) {
      error = WrapError(COMMON_LOCATION, File::kRenameError, TEXT_FILE_RENAME_ERROR, error);
      target->Remove(restoredName.c_str());
      target->ClearError();
      context->EndBlock();
      return Outcome::kFailed;
    }
  } else if (!existed) {
    // Written under its own name where nothing stood: a rollback takes it
    // away again.
    if (copier_cpp::IsFile(type))
      context->NoteFilePlaced(copier_cpp::DirPath(target), name);
    else if (static_cast<unsigned int>(type) == FILE_TYPE_DIRECTORY)
      context->NoteFolderCreated(target, name);
  }
  context->EndBlock();
  if (copier_cpp::IsFile(type)) context->OnFileRestored(target, name);
  if (static_cast<unsigned int>(type) == FILE_TYPE_DIRECTORY) {
    // The copy gave the folder its mode and flags already; what would shut
    // out its contents waits for the commit.
    unsigned int flags = 0;
    if (GetExt2Flags(target, restoredName.c_str(), flags).Failed()) flags = 0;
    target->ClearError();
    unsigned int mode = 0;
    const bool held = HoldFolderOpen(target, restoredName, name, flags, context, mode);
    const bool touch = (options & kCopyTouch) != 0;
    if (held || !touch) {
      const Common::Error ignored = context->ScheduleRestoreDirectoryParams(
          name, target, touch ? 0 : entry->ModificationTime(), touch ? 0 : entry->CreationTime(),
          held ? &mode : nullptr);
      (void)ignored;
    }
  }
  return Outcome::kRestored;
}

bool CopierBase::RestoreItem(i_dir* source, i_dir::iterator* entry, rio_dir* target, unsigned int options,
                             Common::Error& error, Common::WString& name, std::unique_ptr<i_dir::iterator>& existing,
                             bool& madeFolder) {
  RestoreContext* context = GetContext();
  m_copyPassedOver = false;
  if (IsCanceled() || context->GetCanceled()) {
    error = Common::Error(COMMON_LOCATION, File::kCanceled, TEXT_FILE_CANCELED);
    return false;
  }
  if (CheckOverwrites(entry, target, options, m_filterer, existing.get())) {
    name.clear();
    return true;
  }
  const Common::WString shown = Utility::GetFullName(source, entry);
  context->SetText(shown.c_str());
  if (copier_cpp::IsDrive(entry->FileType())) {
    CreateDriveRestorePoint(entry, target, error, name, existing, madeFolder);
    return error.IsSuccess();
  }
  std::unique_ptr<file_identifier> id(entry->GetIdentifier());
  if (!id) {
    error = copier_cpp::TakeError(entry);
    return false;
  }
  // As in the archive's restore, a file's data is made durable by one sync
  // of its file system before the commit's first rename, not file by file.
  const long long size = entry->Size();
  do {
    unsigned int restoreFlags = RestoreOptions(options);
    if (copier_cpp::IsFile(entry->FileType()) && context->DeferFlushFor(target)) restoreFlags |= kRestoreFlagFlushDeferred;
    error = AdvancedCopyFile(source, id.get(), target, name.c_str(), context, restoreFlags, m_backupFlags, size);
  } while (error.Failed() && ShouldRetry(entry, target, context, error));
  return error.IsSuccess();
}

void CopierBase::CreateDriveRestorePoint(i_dir::iterator* entry, rio_dir* target, Common::Error& error,
                                         Common::WString& name, std::unique_ptr<i_dir::iterator>& existing,
                                         bool& madeFolder) {
  std::unique_ptr<i_dir::iterator> self(target->GetSelfIterator());
  target->ClearError();
  if (!self) return;
  if (static_cast<unsigned int>(self->FileType()) == FILE_TYPE_DRIVES_ROOT) {
    // The drive's contents go into the target itself.
    name.clear();
    name.push_back(u'.');
    return;
  }
  name = Utility::NormalizeRootForNonOriginalLocationRestore(copier_cpp::Text(entry->FileName()));
  existing.reset(target->GetIterator(name.c_str()));
  const bool there = existing && !existing->IsErrorPending() && !target->IsErrorPending();
  target->ClearError();
  if (there && static_cast<unsigned int>(existing->FileType()) >= FILE_TYPE_DIRECTORY) return;
  if (there) {
    error = copier_cpp::Wrapped(MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_PATH_NOT_CONFINED,
                                                copier_cpp::DirPath(target) + name));
    return;
  }
  target->CreateDir(name.c_str(), nullptr);
  if (target->IsErrorPending()) {
    error = copier_cpp::Wrapped(target->GetError());
    return;
  }
  madeFolder = true;
}

bool CopierBase::ShouldRetry(i_dir::iterator* entry, rio_dir* target, RestoreContext* context, Common::Error& error) {
  if (copier_cpp::IsDrive(entry->FileType())) {
    error = Common::Error();
    return false;
  }
  if (error.Contains(File::kCanceled)) return false;
  if (error.Contains(File::kDiskFull) && !context->IsRenamingImmediately()) {
    error = context->EnableImmediateRenaming(true);
    return error.IsSuccess();
  }
  switch (context->ProcessError(target, entry->FileName(), error)) {
    case 1:
      return true;
    case 2:
      context->Warn(error, copier_cpp::Text(entry->FileName()));
      error = Common::Error();
      m_copyPassedOver = true;
      return false;
    default:
      return false;
  }
}

Common::Error CopierBase::Complete(Common::Error error) {
  RestoreContext* context = GetContext();
  if (!context) return error.Failed() ? copier_cpp::Wrapped(error) : Common::Error();
  const bool canceled = context->GetCanceled() || IsCanceled();
  if (canceled && (error.IsSuccess() || error.Contains(File::kCanceled))) {
    const Common::Error rollback = context->Rollback();
    if (rollback.Failed()) return copier_cpp::Wrapped(rollback);
    return copier_cpp::Wrapped(Common::Error(COMMON_LOCATION, File::kCanceled, TEXT_FILE_CANCELED));
  }
  if (error.IsSuccess()) {
    Common::Error committed = context->Commit();
    return committed.Failed() ? copier_cpp::Wrapped(committed) : Common::Error();
  }
  // A failed restore leaves nothing of its own behind either.
  const Common::Error rollback = context->Rollback();
  if (rollback.Failed()) Common::Event(Common::kEventError, rollback);
  return error.GetCode() == File::kRestoreError ? error : copier_cpp::Wrapped(error);
}

// ---------------------------------------------------------------------------
// Copier

Common::Error Copier::Execute() {
  if (!m_source || !m_target) return Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
  std::unique_ptr<DirSizeCalculator> sizer = InitializeOperation();
  if (!GetContext()) return copier_cpp::Wrapped(copier_cpp::TakeError(m_target));
  Common::Error error;
  std::unique_ptr<i_dir::iterator> listing(m_source->GetIterator());
  if (!listing && m_source->IsErrorPending()) error = copier_cpp::Wrapped(m_source->GetError());
  if (listing) (void)RestoreItemAndSubItems(m_source, listing.get(), m_target, m_options, true, error);
  listing.reset();
  Common::Error result = Complete(std::move(error));
  sizer.reset();
  return result;
}

bool Copier::RestoreItemAndSubItems(i_dir* source, i_dir::iterator* listing, rio_dir* target, unsigned int options,
                                    bool useTempName, Common::Error& error) {
  struct Level {
    std::unique_ptr<i_dir> ownedSource;
    i_dir* source;
    std::unique_ptr<rio_dir> ownedTarget;
    rio_dir* target;
    std::unique_ptr<i_dir::iterator> ownedListing;
    i_dir::iterator* listing;
    bool useTempName;
    unsigned long long scope;
  };
  std::vector<Level> levels;
  levels.push_back(Level{nullptr, source, nullptr, target, nullptr, listing, useTempName, 0});
  EnteredFolders entered;
  unsigned long long scopes = 0;
  while (!levels.empty()) {
    Level& level = levels.back();
    i_dir::iterator* entry = level.listing;
    if (!entry || entry->IsErrorPending()) {
      if (entry && copier_cpp::ListingFailed(entry)) {
        error = ListingError(level.source, entry->GetError());
        return false;
      }
      levels.pop_back();
      continue;
    }
    // Each first-level entry is a scope of its own (drives may share numbers).
    const unsigned long long scope = levels.size() == 1 ? ++scopes : level.scope;
    const file_type type = entry->FileType();
    Common::WString name;
    Common::Error refusal;
    if (!TargetNameOf(level.source, entry, level.target, name, refusal)) {
      if (Refuse(level.target, ShownPath(level.source, entry), std::move(refusal), error) == Outcome::kFailed)
        return false;
      entry->Next();
      continue;
    }
    Common::WString restoredName;
    std::unique_ptr<i_dir::iterator> existing;
    const Outcome outcome = RestoreSingleItem(level.source, entry, level.target, options, level.useTempName, name,
                                              restoredName, existing, false, error);
    if (outcome == Outcome::kFailed) return false;
    const bool descend = !copier_cpp::IsFile(type) && (outcome == Outcome::kRestored || (options & kCopyKeepAll) ||
                                           !(options & kCopyNoDescentIntoKept) || copier_cpp::IsDrive(type));
    if (!descend) {
      entry->Next();
      continue;
    }
    const Common::WString path = Utility::GetFullName(level.source, entry);
    if (levels.size() >= kMaxCopierDepth) {
      // A tree too deep or a folder inside itself (a bind mount below
      // itself) stops the copy, but says nothing of what the archive holds.
      error = copier_cpp::Wrapped(MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kRestoreError, TEXT_FILE_COPY_TOO_DEEP, path));
      return false;
    }
    if (!entered.Enter(level.source, entry, scope)) {
      error = copier_cpp::Wrapped(MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kRestoreError, TEXT_FILE_COPY_LOOP, path));
      return false;
    }
    std::unique_ptr<i_dir> sub(level.source->OpenDir(entry));
    if (!sub || level.source->IsErrorPending()) {
      error = copier_cpp::Wrapped(copier_cpp::TakeError(level.source));
      return false;
    }
    std::unique_ptr<rio_dir> subTarget;
    if (restoredName == Common::WString{u'.'})
      subTarget.reset(level.target->OpenRIODir());
    else
      subTarget.reset(level.target->OpenDir(restoredName.c_str()));
    if (!subTarget || level.target->IsErrorPending()) {
      error = copier_cpp::Wrapped(copier_cpp::TakeError(level.target));
      return false;
    }
    std::unique_ptr<i_dir::iterator> subListing(sub->GetIterator());
    if (!subListing && sub->IsErrorPending()) {
      error = copier_cpp::Wrapped(sub->GetError());
      return false;
    }
    const bool childTemp = existing != nullptr || copier_cpp::IsDrive(type);
    entry->Next();
    i_dir* rawSource = sub.get();
    rio_dir* rawTarget = subTarget.get();
    i_dir::iterator* rawListing = subListing.get();
    levels.push_back(Level{std::move(sub), rawSource, std::move(subTarget), rawTarget, std::move(subListing),
                           rawListing, childTemp, scope});
  }
  return error.IsSuccess();
}

// ---------------------------------------------------------------------------

std::unique_ptr<CopierBase> CopyDirs(i_dir* source, rio_dir* target, unsigned int options, Common::Error& error,
                                     const FileFilterer* filterer, RestoreCallback* callback,
                                     unsigned int backupFlags) {
  error = Common::Error();
  if (options & kCopySequential)
    return std::make_unique<CopierFromTape>(source, target, options, filterer, callback, backupFlags);
  return std::make_unique<Copier>(source, target, options, filterer, callback, backupFlags);
}

}  // namespace Archive
