#include "processor/backup/file_restore_process.h"

#include <utility>

#include "archive/errors.h"
#include "archive/selection_dir.h"
#include "common/text_table.h"
#include "enterprise/file_manager/vfs/vfs.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "processor/backup/file_backup_reader.h"
#include "processor/backup/restore_destination.h"
#include "processor/file/file_match.h"
#include "processor/message.h"
#include "processor/message_format.h"
#include "processor/variant.h"

namespace DaProcessor {

namespace file_restore_process_cpp { namespace {

constexpr unsigned int kMaskMessageModule = 11;
constexpr unsigned int kMatchFlags = Processor::MatchNoEscape | Processor::MatchCaseFold;

String Text(const unsigned short* text) { return text != nullptr ? String(text) : String(); }

String Slashed(const String& text) {
  String out(text);
  for (int32_t i = 0; i < out.length(); ++i) {
    const unsigned short c = out.charAt(i);
    const unsigned short to = FileManagement::PathTransformer(c);
    if (to != c) out.setCharAt(i, static_cast<char16_t>(to));
  }
  return out;
}

// Whether `mask` holds `separator` anywhere after its first character.
bool HasSeparatorAfterFirst(const String& mask, char16_t separator) {
  for (int32_t i = 1; i < mask.length(); ++i)
    if (mask.charAt(i) == separator) return true;
  return false;
}

// "/" stands for the whole point: the empty path.
std::list<String> WholeAsEmpty(const std::list<String>& items) {
  std::list<String> out;
  for (const String& item : items) out.push_back(item == String(u"/") ? String() : item);
  return out;
}

String WithoutTrailingSeparator(const String& path) {
  String out(path);
  if (!out.isEmpty()) {
    const char16_t last = out.charAt(out.length() - 1);
    if (last == u'/' || last == u'\\') out.truncate(out.length() - 1);
  }
  return out;
}

// A path with slashes for separators and no closing one.
String SelectedForm(const String& path) { return WithoutTrailingSeparator(Slashed(path)); }

Common::Error NothingToRestore() {
  return Common::Error(COMMON_LOCATION, kNothingToRestoreCode, TEXT_ERROR_NOTHING_TO_RESTORE);
}

// Resolves `items` below `root` (each one missing posts an error event) and
// keeps the pairs that name something.
std::list<DirAndIdent> ResolveItems(i_dir* root, const std::list<String>& items) {
  std::list<DirAndIdent> pairs;
  if (root == nullptr) return pairs;
  (void)ResolvePaths(root, items, &pairs, String(TEXT_ERROR_ACHIVED_FILE_NOT_FOUND));
  pairs.remove_if([](const DirAndIdent& pair) { return !pair.dir; });
  return pairs;
}

std::list<i_dir::dir_and_ident> Borrowed(const std::list<DirAndIdent>& pairs) {
  std::list<i_dir::dir_and_ident> out;
  for (const DirAndIdent& pair : pairs) out.push_back(i_dir::dir_and_ident{pair.dir.get(), pair.ident.get()});
  return out;
}

// The selection over the resolved items, filtered by `filterer`; none when
// nothing of it is left.
std::unique_ptr<ri_dir> Select(const std::list<DirAndIdent>& pairs, const Archive::FileFilterer& filterer) {
  return std::unique_ptr<ri_dir>(Archive::CreateSelectedDir(Borrowed(pairs), filterer, nullptr, nullptr, false, true,
                                                            false, nullptr, nullptr, nullptr, nullptr));
}

// Whether `a` and `b` are one folder: by their own comparison, or by their
// paths where they belong to different kinds of directory (a selection's
// folder and the point's folder under it).
bool SameFolder(i_dir* a, i_dir* b) {
  if (a == nullptr || b == nullptr) return false;
  if (a->CompareDir(b) == DIR_COMPARE_SAME) return true;
  const String left = WithoutTrailingSeparator(Text(a->FullPath()));
  return !left.isEmpty() && left == WithoutTrailingSeparator(Text(b->FullPath()));
}

// Whether the pair's entry is a folder.
bool NamesFolder(const DirAndIdent& pair) {
  std::unique_ptr<i_dir::iterator> entry(pair.dir->GetIterator(pair.ident.get()));
  const bool folder =
      entry && !entry->IsErrorPending() && static_cast<unsigned int>(entry->FileType()) >= FILE_TYPE_DIRECTORY;
  pair.dir->ClearError();
  return folder;
}

// The caller's resolver behind the owning handle a restore callback takes.
class ResolverHandle : public RestorerResolver {
 public:
  explicit ResolverHandle(RestorerResolver* resolver) : m_resolver(resolver) {}
  std::unique_ptr<Restorer> Resolve(const Common::WString& name, unsigned int first, unsigned int second,
                                    Common::Error& error) override {
    return m_resolver->Resolve(name, first, second, error);
  }

 private:
  RestorerResolver* m_resolver;
};

} }  // namespace file_restore_process_cpp

// ---------------------------------------------------------------------------
// FileRestoreProcess

FileRestoreProcess::FileRestoreProcess(std::unique_ptr<i_dir> source,
                                       Processor::AutoRef<Processor::Operation> operation)
    : m_source(std::move(source)), m_operation(std::move(operation)) {}

FileRestoreProcess::~FileRestoreProcess() = default;

std::unique_ptr<RestorerResolver> FileRestoreProcess::BorrowResolver() const {
  if (m_resolver == nullptr) return nullptr;
  return std::make_unique<file_restore_process_cpp::ResolverHandle>(m_resolver);
}

bool FileRestoreProcess::NameMaskMatches(const String& name, i_dir* dir) const {
  for (const String& mask : m_nameMasks)
    if (Processor::FileMatch(mask, name, file_restore_process_cpp::kMatchFlags, dir)) return true;
  return false;
}

bool FileRestoreProcess::PathMaskMatches(const String& path, i_dir* dir) const {
  for (const String& mask : m_pathMasks)
    if (Processor::FileMatch(mask, path, file_restore_process_cpp::kMatchFlags, dir)) return true;
  return false;
}

bool FileRestoreProcess::ResolveDir(unsigned int, i_dir* dir, i_dir::iterator*, const unsigned short* path,
                                    const unsigned short* name) const {
  for (const DirAndIdent& pair : m_leftOutPairs)
    if (!pair.ident && file_restore_process_cpp::SameFolder(pair.dir.get(), dir)) return false;
  if (m_maskMode == kMasksExclude && NameMaskMatches(file_restore_process_cpp::Text(name), dir)) return false;
  if (!m_pathMasks.empty() && PathMaskMatches(file_restore_process_cpp::Text(path), dir)) return false;
  return true;
}

bool FileRestoreProcess::ResolveFile(unsigned int, i_dir* dir, file_identifier* id, i_dir::iterator* entry,
                                     const unsigned short* path) const {
  if (dir && id) {
    for (const DirAndIdent& pair : m_leftOutPairs)
      if (pair.ident && file_restore_process_cpp::SameFolder(pair.dir.get(), dir) && dir->CompareIDs(pair.ident.get(), id) == 0)
        return false;
  }
  const String name = entry != nullptr ? file_restore_process_cpp::Text(entry->FileName()) : String();
  if (m_maskMode == kMasksExclude && entry != nullptr && NameMaskMatches(name, dir)) return false;
  if (!m_pathMasks.empty()) {
    // The holding folder's path, which some directories hand over without
    // its closing separator, followed by the name.
    String full = file_restore_process_cpp::Text(path);
    if (!full.isEmpty() && !name.isEmpty() && !(dir ? dir->IsPathSeparator(full.charAt(full.length() - 1))
                                                    : full.charAt(full.length() - 1) == u'/'))
      full.append(static_cast<char16_t>(dir ? dir->PathSeparator() : '/'));
    if (PathMaskMatches(full + name, dir)) return false;
  }
  return true;
}

bool FileRestoreProcess::MatchMask(i_dir*, const unsigned short*, const unsigned short*) const { return true; }

Common::Error FileRestoreProcess::Init(const String& destination, const String& user, const String& password,
                                       const std::list<String>& items, const std::list<String>& leftOut,
                                       unsigned int maskMode, const std::list<String>& masks,
                                       RestorerResolver* resolver,
                                       Processor::AutoRef<Processor::RenameScheduler> scheduler) {
  m_items = items;
  m_leftOut = leftOut;
  const char16_t separator = static_cast<char16_t>(OSFiles()->PathSeparator());
  for (const String& mask : masks) {
    if (file_restore_process_cpp::HasSeparatorAfterFirst(mask, separator)) {
      m_pathMasks.push_back(file_restore_process_cpp::Slashed(mask));
      continue;
    }
    // Backslashes separate no folders here: turned into slashes inside a
    // name mask, they leave a mask no name can match, which would exclude
    // nothing without a word.
    if (file_restore_process_cpp::HasSeparatorAfterFirst(mask, u'\\'))
      Processor::Message(Common::kEventWarning, file_restore_process_cpp::kMaskMessageModule, 0, nullptr,
                         String(TEXT_WARNING_MASK_BACKSLASH_ONLY), mask);
    m_nameMasks.push_back(file_restore_process_cpp::Slashed(mask));
  }
  m_maskMode = maskMode;
  m_resolver = resolver;
  m_scheduler = std::move(scheduler);

  m_leftOutPairs.clear();
  if (m_source) {
    for (const String& path : m_leftOut) {
      std::list<DirAndIdent> resolved = file_restore_process_cpp::ResolveItems(m_source.get(), {path});
      if (resolved.empty()) continue;
      DirAndIdent pair = std::move(resolved.front());
      if (pair.ident && file_restore_process_cpp::NamesFolder(pair)) {
        // A folder stands for itself; its holder may not open it by its
        // identifier, the source opens it by its path.
        std::unique_ptr<i_dir> opened(pair.dir->OpenDir(pair.ident.get()));
        pair.dir->ClearError();
        if (!opened) {
          const Common::WString text = path.ToWString();
          opened.reset(m_source->OpenDir(text.c_str()));
          m_source->ClearError();
        }
        if (opened) {
          pair.dir = std::move(opened);
          pair.ident.reset();
        }
      }
      m_leftOutPairs.push_back(std::move(pair));
    }
  }
  Common::Error opened = ResolveDestinationForFileRestore(destination, user, password, m_destination);
  if (opened.Failed() || !m_confined || destination.isEmpty() || !m_destination) return opened;
  ioctl_confined_view view;
  view.code = kIoctlConfinedView;
  m_destination->IOCTL(view);
  std::unique_ptr<rio_dir> confined(view.confined);
  Common::Error refused = m_destination->GetError();
  m_destination->ClearError();
  if (refused.Failed() || !confined) {
    const Processor::Variant args[] = {Processor::Variant(destination)};
    const String text = Processor::FormatMessageText(String(TEXT_ERROR_FAILED_CREATE_DESTINATION), args, 1);
    Common::Error error(COMMON_LOCATION, kDestinationNotCreatedCode, text.ToWString().c_str());
    if (refused.Failed()) error.AddSuberror(refused);
    return error;
  }
  m_destination = std::move(confined);
  return Common::Error();
}

// ---------------------------------------------------------------------------
// FileRestoreProcessFromFileArchive

FileRestoreProcessFromFileArchive::FileRestoreProcessFromFileArchive(
    FileBackupReader* reader, std::unique_ptr<i_dir> source, Processor::AutoRef<Processor::Operation> operation)
    : FileRestoreProcess(std::move(source), std::move(operation)), m_reader(reader) {}

FileRestoreProcessFromFileArchive::~FileRestoreProcessFromFileArchive() = default;

Common::Error FileRestoreProcessFromFileArchive::Restore(Processor::ProgressCommit* progress) {
  if (m_reader == nullptr) return file_restore_process_cpp::NothingToRestore();
  std::unique_ptr<PreserveFilterer> preserve;
  if (m_maskMode == kMasksPreserve) preserve = std::make_unique<PreserveFilterer>(&m_nameMasks);
  std::list<String> items = file_restore_process_cpp::WholeAsEmpty(m_items);
  const bool whole = items.empty() || (items.size() == 1 && items.front().isEmpty());
  // The whole point is read unfiltered: only when nothing the user chose
  // would narrow it, or what was left out would come back over what the
  // destination holds.
  if (whole && m_leftOut.empty() && m_maskMode != kMasksExclude && m_pathMasks.empty())
    return m_reader->Read(m_destination.get(), progress, nullptr, preserve.get(), m_scheduler.get(),
                          BorrowResolver(), nullptr);
  if (items.empty()) items.push_back(String());

  std::unique_ptr<ri_dir> root = m_reader->GetDir();
  if (!root) return file_restore_process_cpp::NothingToRestore();
  const std::list<DirAndIdent> pairs = file_restore_process_cpp::ResolveItems(root.get(), items);
  if (pairs.empty()) return file_restore_process_cpp::NothingToRestore();
  Archive::PathStrings paths;
  for (const String& item : items) paths.push_back(file_restore_process_cpp::WithoutTrailingSeparator(item).ToWString());
  std::unique_ptr<ri_dir> selection = file_restore_process_cpp::Select(pairs, *this);
  if (!selection) return file_restore_process_cpp::NothingToRestore();
  // The whole point chosen: its own root is the source, not a selection
  // that holds it; never while something is to stay behind, which only
  // the selection's filter keeps back.
  const bool filtering = !m_leftOut.empty() || m_maskMode == kMasksExclude || !m_pathMasks.empty();
  std::unique_ptr<i_dir> whole_root;
  if (!filtering) {
    std::unique_ptr<i_dir::iterator> first(selection->GetIterator());
    if (first && !first->IsErrorPending()) {
      std::unique_ptr<i_dir> opened(selection->OpenDir(first.get()));
      selection->ClearError();
      const unsigned short* a = opened ? opened->FullPath() : nullptr;
      const unsigned short* b = root->FullPath();
      if (a && b && Common::WString(a) == Common::WString(b)) whole_root = std::move(opened);
    }
  }
  i_dir* source = whole_root ? whole_root.get() : static_cast<i_dir*>(selection.get());
  return m_reader->Read(m_destination.get(), progress, source, preserve.get(), m_scheduler.get(), BorrowResolver(),
                        &paths);
}

void FileRestoreProcessFromFileArchive::Cancel() {
  if (m_reader) m_reader->Cancel();
}

// ---------------------------------------------------------------------------
// FileRestoreProcessFromImage

FileRestoreProcessFromImage::FileRestoreProcessFromImage(std::unique_ptr<i_dir> source,
                                                         Processor::AutoRef<Processor::Operation> operation)
    : FileRestoreProcess(std::move(source), std::move(operation)) {}

FileRestoreProcessFromImage::~FileRestoreProcessFromImage() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_job.reset();
}

void FileRestoreProcessFromImage::SetOverwriteMode(unsigned int mode, bool check, bool keepHidden, bool keepSystem) {
  switch (mode) {
    case 2:
      m_flags &= ~kOverwriteBits;
      break;
    case 1:
      m_flags = (m_flags & ~kOverwriteBits) | kKeepNewer;
      break;
    case 0:
      m_flags = (m_flags & ~kOverwriteBits) | kNeverOverwrite;
      break;
    default:
      break;
  }
  if (check) m_flags |= kOverwriteCheck;
  if (keepHidden) m_flags |= kKeepHidden;
  if (keepSystem) m_flags |= kKeepSystem;
}

Common::Error FileRestoreProcessFromImage::DescendToCommonRoot(i_dir* selection, const std::set<String>& selected,
                                                               std::unique_ptr<i_dir>& root) const {
  // The source is outside input: a folder that lists itself, or an
  // ancestor, as its single subfolder would lead the descent round for
  // ever. Each folder is entered once, and only so many steps are taken.
  Archive::EnteredFolders entered;
  i_dir* current = selection;
  for (unsigned int steps = 0;; ++steps) {
    std::unique_ptr<i_dir::iterator> entry(current->GetIterator());
    if (!entry || entry->IsErrorPending()) break;
    if (static_cast<unsigned int>(entry->FileType()) < FILE_TYPE_DIRECTORY) break;
    const String path = file_restore_process_cpp::Text(current->FullPath()) + file_restore_process_cpp::Text(entry->FileName());
    if (selected.count(file_restore_process_cpp::SelectedForm(path)) != 0) break;
    const Common::WString shown = path.ToWString();
    if (steps >= kMaxCommonRootSteps)
      return Archive::MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_COPY_TOO_DEEP, shown);
    if (!entered.Enter(current, entry.get(), 0))
      return Archive::MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_COPY_LOOP, shown);
    std::unique_ptr<i_dir> next(current->OpenDir(entry.get()));
    current->ClearError();
    entry->Next();
    if (!entry->IsErrorPending()) break;
    if (!next) break;
    // The same folder met again under another name.
    if (next->CompareDir(current) == DIR_COMPARE_SAME || (root && next->CompareDir(root.get()) == DIR_COMPARE_SAME))
      return Archive::MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_COPY_LOOP, shown);
    root = std::move(next);
    current = root.get();
  }
  return Common::Error();
}

Common::Error FileRestoreProcessFromImage::Restore(Processor::ProgressCommit* progress) {
  std::unique_ptr<i_dir> source = std::move(m_source);
  if (!source) return file_restore_process_cpp::NothingToRestore();
  const std::list<String> items = file_restore_process_cpp::WholeAsEmpty(m_items);
  // The chosen paths as given and below the source, in one form: the
  // directories of a selection show them in their own separators and from
  // the top of their file system.
  std::set<String> selected;
  const String base = file_restore_process_cpp::Text(source->FullPath());
  for (const String& item : items) {
    selected.insert(file_restore_process_cpp::SelectedForm(item));
    if (!item.isEmpty()) selected.insert(file_restore_process_cpp::SelectedForm(base + item));
  }
  const std::list<DirAndIdent> pairs = file_restore_process_cpp::ResolveItems(source.get(), items);
  if (pairs.empty()) return file_restore_process_cpp::NothingToRestore();
  std::unique_ptr<ri_dir> selection = file_restore_process_cpp::Select(pairs, *this);
  if (!selection) return file_restore_process_cpp::NothingToRestore();

  std::unique_ptr<i_dir> descended;
  if ((m_flags & kCommonRoot) && m_destination) {
    std::unique_ptr<i_dir::iterator> self(m_destination->GetSelfIterator());
    m_destination->ClearError();
    if (self && static_cast<unsigned int>(self->FileType()) != FILE_TYPE_DRIVES_ROOT) {
      self.reset();
      const Common::Error error = DescendToCommonRoot(selection.get(), selected, descended);
      if (error.Failed()) return error;
    }
  }
  i_dir* copyRoot = descended ? descended.get() : static_cast<i_dir*>(selection.get());

  std::unique_ptr<Archive::RestoreCallback> callback =
      CreateRestoreCallback(progress, m_scheduler.get(), BorrowResolver());
  std::unique_ptr<PreserveFilterer> preserve;
  if (m_maskMode == kMasksPreserve && !m_nameMasks.empty()) preserve = std::make_unique<PreserveFilterer>(&m_nameMasks);

  Common::Error result;
  Archive::CopierBase* job = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_job = Archive::CopyDirs(copyRoot, m_destination.get(), m_flags, result, preserve.get(), callback.get(), 0);
    job = m_job.get();
  }
  if (result.IsSuccess() && job) result = job->Execute();
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_job.reset();
  }
  return result;
}

void FileRestoreProcessFromImage::Cancel() {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_job) m_job->Cancel();
}

}  // namespace DaProcessor
