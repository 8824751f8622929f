#include "archive/backuper.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>

#include "archive/async_writer.h"
#include "archive/completion.h"
#include "archive/dedup_store.h"
#include "archive/errors.h"
#include "archive/item_store.h"
#include "archive/title.h"
#include "archive/utility.h"
#include "backup/crypt/file_crypt.h"
#include "common/text.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/dir_helpers.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/file_name.h"
#include "file/unix/unix_tree.h"

namespace Archive {

// Whether an append lists its folders ahead of the walk unless told
// (Backuper::SetListAhead, which gives the figures).
constexpr bool kListAheadForAppends = true;

Operation::~Operation() = default;

namespace backuper_cpp { namespace {

const unsigned short kDot[] = {u'.', 0};

Common::Error BackupError(const Common::Error& cause) {
  return WrapError(COMMON_LOCATION, File::kBackupError, TEXT_FILE_BACKUP_ERROR, cause);
}

// Whether a link's resolved target names a folder: only a link to a
// folder leaves something out that a restore of the link would miss. A
// link to a file, or one that leads nowhere, is stored as the link it is,
// as tar, rsync and restic store it.
bool IsFolder(const Common::WString& target) {
  rio_dir* names = GUIFiles();
  if (!names) return false;
  std::unique_ptr<i_dir> dir(names->OpenDir(target.c_str()));
  names->ClearError();
  if (dir) {
    std::unique_ptr<i_dir::iterator> self(dir->GetSelfIterator());
    dir->ClearError();
    if (self && !self->IsErrorPending() && static_cast<unsigned int>(self->FileType()) >= FILE_TYPE_DIRECTORY)
      return true;
  }
  // A link's target that is itself a link (a link to a link to a folder)
  // leads to a folder all the same: the chain is followed to its end, as
  // the link is when it is used.
  if (target.empty() || target.front() != u'/') return false;
  struct stat status {};
  return ::stat(Common::WStringToUtf8(target).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The folder that holds `path` ("/" separators, none at the end).
std::string ParentOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Warns by name of each folder the walk listed whose times have moved
// since: an entry made in it, removed from it or moved into or out of it
// after its listing (a folder moved between two siblings, one listed
// before it came, the other after it left) may be missing from the point
// or be in it twice, and nothing else would tell. A folder whose name now
// leads to another folder, or nowhere, is left to its parent where that
// parent is named itself (a rename or removal moved its times, or it went
// too): the topmost folder backed up (SOURCE unmounted mid-walk, or
// renamed and made again) has none, and a file system mounted below it and
// unmounted before the walk's end moves no times of its parent's; the
// walk, which goes by paths, went on in what stands at its name now.
// Folders that only lead to what is backed up are not whole in the point
// anyway.
constexpr long long kWholeSecondMargin = 2000;

void WarnFoldersChangedSinceListed(const std::vector<Header::Traverser::ListedPath>& folders,
                                   const Header::PathList* includes) {
  std::set<std::string> watched;
  for (const Header::Traverser::ListedPath& folder : folders) {
    std::string path = folder.path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!Utility::AboveIncludes(ConvertFileNameFromAscii(path.c_str()), includes)) watched.insert(std::move(path));
  }
  // The folders named, and those gone from their names below one named:
  // a folder is listed after the one that holds it.
  std::set<std::string> covered;
  struct timespec now {};
  const long long checkedAt = ::clock_gettime(CLOCK_REALTIME, &now) == 0 ? MillisecondsFromTimespec(now)
                                                                          : std::numeric_limits<long long>::max();
  for (const Header::Traverser::ListedPath& folder : folders) {
    // Only a folder of the host's own tree is read again by its path.
    if (!folder.native || folder.path.empty() || folder.path.front() != '/') continue;
    std::string own = folder.path;
    while (own.size() > 1 && own.back() == '/') own.pop_back();
    struct stat status {};
    // The walk goes below PATH_MAX's reach; so does this look.
    const bool standing = LstatAnyLength(folder.path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    if (!standing || static_cast<unsigned long long>(status.st_ino) != folder.before.number) {
      const Common::WString path = ConvertFileNameFromAscii(folder.path.c_str());
      if (Utility::AboveIncludes(path, includes)) continue;
      const std::string parent = ParentOf(own);
      const bool told = watched.count(parent) != 0 && covered.count(parent) != 0;
      covered.insert(own);
      if (told) continue;
      Common::Event(Common::kEventWarning, MakeErrorWithMessageAndPath(COMMON_LOCATION, kItemSkipped,
                                                                      TEXT_ARCHIVE_FOLDER_CHANGED_AFTER_LISTING, path));
      continue;
    }
    // Times of whole seconds (ext's 128-byte inodes, FAT's two seconds)
    // within that grain of the listing may have moved after it and stayed
    // the same: the walk cannot tell, so it says so. A modification time
    // still ahead of the clock was set (touch -d), by no change at all.
    const long long modified = folder.before.modification <= checkedAt ? folder.before.modification : 0;
    const bool unsure =
        status.st_ctim.tv_nsec == 0 && std::max(modified, folder.before.change) > folder.listedAt - kWholeSecondMargin;
    const bool moved = MillisecondsFromTimespec(status.st_mtim) != folder.before.modification ||
                       MillisecondsFromTimespec(status.st_ctim) != folder.before.change;
    if (!moved && !unsure) continue;
    const Common::WString path = ConvertFileNameFromAscii(folder.path.c_str());
    if (Utility::AboveIncludes(path, includes)) continue;
    covered.insert(own);
    Common::Event(Common::kEventWarning,
                  MakeErrorWithMessageAndPath(COMMON_LOCATION, kItemSkipped,
                                              moved ? TEXT_ARCHIVE_FOLDER_CHANGED_AFTER_LISTING
                                                    : TEXT_ARCHIVE_FOLDER_CHANGED_AT_LISTING,
                                              path));
  }
}

} }  // namespace backuper_cpp

Backuper::Backuper(o_file* target, ri_dir* source, std::unique_ptr<Header::Manager> manager, long long pitStart,
                   CompressionLevel level, unsigned int options, BackupCallback* callback,
                   const std::vector<unsigned char>* key, RaderidaVedavid::StorageWriter* storage, bool stampTime,
                   const Header::PathList* includes, const Header::PathList* mounts,
                   const Header::PathList* noDescend, const Header::PathSet* forcedChange,
                   std::unique_ptr<Mutex> lock)
    : Backuper(target, source, std::move(manager), pitStart, level, options, nullptr, nullptr, callback, key,
               storage, stampTime, includes, mounts, noDescend, forcedChange, std::move(lock)) {}

Backuper::Backuper(o_file* target, ri_dir* source, std::unique_ptr<Header::Manager> manager, long long pitStart,
                   CompressionLevel level, unsigned int options, std::unique_ptr<ri_file> readerFile,
                   std::unique_ptr<CachedFile> cached, BackupCallback* callback,
                   const std::vector<unsigned char>* key, RaderidaVedavid::StorageWriter* storage, bool stampTime,
                   const Header::PathList* includes, const Header::PathList* mounts,
                   const Header::PathList* noDescend, const Header::PathSet* forcedChange,
                   std::unique_ptr<Mutex> lock)
    : m_target(target),
      m_source(source),
      m_manager(std::move(manager)),
      m_pitStart(pitStart),
      m_cutPosition(pitStart),
      m_level(level),
      m_options(options),
      m_callback(callback),
      m_key(key ? *key : std::vector<unsigned char>()),
      m_encrypted(key != nullptr),
      m_storage(storage),
      m_stampTime(stampTime),
      m_includes(includes),
      m_mounts(mounts),
      m_noDescend(noDescend),
      m_forcedChange(forcedChange),
      m_lock(std::move(lock)),
      m_allocator(storage ? StorageServer::CreateSizedByteArrayAllocator(0) : nullptr),
      m_readerFile(std::move(readerFile)),
      m_cached(std::move(cached)) {}

// The reader goes before the file it reads; the context (the base's) last.
Backuper::~Backuper() {
  m_cached.reset();
  m_readerFile.reset();
}

Common::Error Backuper::Execute() {
  std::unique_ptr<Writer> writer;
  std::unique_ptr<o_file> wrapper;
  Common::Error error = Run(writer, wrapper);
  // A listing started for a walk that did not come (the run failed before
  // it) ends with the run, as the walk's own would.
  m_earlyListing = Header::EarlyListing();
  if (error.Failed()) {
    writer.reset();
    wrapper.reset();
    error = CutBack(error);
  }
  return error;
}

Common::Error Backuper::CutBack(const Common::Error& error) {
  // Chunks of a point that never got its tail would hide every earlier
  // point: the archive's last bytes must be a tail again.
  // A target that is written forward only (a new archive's volume writer)
  // holds no earlier point: nothing to cut, and the failure is told as it
  // is, with no refused cut beside the full disk or the lost server that
  // stopped it.
  auto* file = dynamic_cast<ro_file*>(m_target);
  if (!file) return error;
  (void)file->GetError();
  file->Truncate(m_cutPosition);
  Common::Error cut = file->GetError();
  if (cut.IsSuccess()) {
    file->Seek(m_cutPosition);
    cut = file->GetError();
  }
  if (cut.IsSuccess()) return error;
  // An appender of volumes cuts nothing either: a failed append's new
  // volumes go with it, the earlier ones stay as they were. Its refusal is
  // for the log alone; the user hears what stopped the backup.
  if (cut.GetCode() == File::kUnsupported) {
    Common::Event(Common::kEventDebug, cut);
    return error;
  }
  Common::Event(Common::kEventError, cut);
  return WrapError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR, error);
}

Common::Error Backuper::Run(std::unique_ptr<Writer>& writer, std::unique_ptr<o_file>& wrapper) {
  if (!m_target || !m_manager || !m_manager->HasTitle())
    return Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
  o_file* output = m_target;
  // An encryptor writes wherever the file stands, and by blocks the cache
  // of earlier points reads the same file: under the shared lock the
  // writer moves the file below the encryptor to its end, as it moves a
  // plain file, and the point's first bytes start there too.
  raccess_file* placed = nullptr;
  if (m_encrypted) {
    if ((placed = dynamic_cast<raccess_file*>(m_target)) != nullptr) {
      if (m_lock) m_lock->Lock();
      (void)placed->SeekEnd(0);
      if (m_lock) m_lock->Unlock();
      if (m_target->IsErrorPending())
        return WrapError(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR, m_target->GetError());
    }
    const Common::Error wrapped = Crypto::WrapForEncryption(output, m_key);
    if (wrapped.Failed()) return WrapError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR, wrapped);
    if (output != m_target) wrapper.reset(output);
  }
  Header::Title* title = m_manager->GetTitle();
  Common::Error error = SetCurrentPitInfo(output, title->GetID(), m_manager->GetParentPitID());
  if (error.Failed()) return error;
  long long padding = 0;
  if ((error = WritePadding(output, m_pitStart, padding)).Failed()) return error;
  m_pitStart += padding;
  title->SetDataOffsetFromStartOfPit(padding);
  writer = CreateAsyncWriter(output, m_lock.get(), m_level, placed);
  if (!writer) return Common::Error(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
  static const std::atomic<long long> kNoTotal{0};
  SetContext(std::make_unique<BackupContext>(m_source ? m_source->OpenDir(backuper_cpp::kDot) : nullptr, m_callback, kNoTotal));
  if (m_source) m_source->ClearError();
  if (IsCanceled()) GetContext()->Cancel();
  if (!ProcessItems(writer.get(), error)) return backuper_cpp::BackupError(error);
  if (IsCanceled())
    return error.IsSuccess() ? Common::Error(COMMON_LOCATION, File::kCanceled, TEXT_FILE_CANCELED) : backuper_cpp::BackupError(error);
  // The store takes the point's items before the point exists; a store that
  // fails leaves no tail behind.
  if (m_storage && (error = m_storage->Finish()).Failed()) return error;
  long long written = 0;
  error = CompleteProcessResolvedPit(std::move(writer), m_target, m_encrypted, std::move(wrapper), *m_manager,
                                     m_pitStart, m_level, m_stampTime, m_callback, written);
  if (error.Failed()) return error;
  if (!m_target->IsErrorPending()) {
    m_target->Flush();
    if ((error = m_target->GetError()).Failed()) return error;
  }
  return Common::Error();
}

void Backuper::ProcessHardLink(const std::shared_ptr<Header::Traverser::Node>& node) {
  const std::shared_ptr<Header::Item>& item = node->GetItem();
  const Header::PrelHardLinkInfo& info = item->GetPrelHardLinkInfo();
  if (info.linkCount <= 1) return;
  const InodeKey key(info.inode, std::to_string(info.fileSystem));
  auto found = m_hardLinks.find(key);
  if (found == m_hardLinks.end()) {
    m_hardLinks.emplace(key, item);
    item->SetInodeId(++m_lastInodeId);
    return;
  }
  if (found->second == item) return;
  item->SetContentItem(found->second);
  item->SetInodeId(found->second->GetInodeId());
}

bool Backuper::ProcessItems(Writer* writer, Common::Error& error) {
  ProgressTextComposer composer;
  // The count lists a copy of the source on a thread of its own while the
  // walk goes on: only the percentage waits for it, never the walk.
  BackupProgressHelper counter(m_source ? m_source->OpenDir(backuper_cpp::kDot) : nullptr);
  if (m_source) m_source->ClearError();
  Common::Error treeError;
  const std::shared_ptr<Header::Item> root = m_manager->GetTree(treeError);
  if (!root) {
    error = Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
    error.AddSuberror(treeError);
    return false;
  }
  // Before the walk: a store that holds items already is an append's.
  const bool firstPoint = root->GetStore()->Empty();
  Header::Traverser traverser(root->GetStore(), m_source, GetContext(), m_options, m_includes, m_mounts, m_noDescend,
                              m_forcedChange);
  BackuperHelper helper(writer, traverser, GetContext(), &composer, m_pitStart, m_options, counter, m_includes,
                        m_mounts, m_noDescend);
  helper.SetBlockSources(m_cached.get(), m_storage, m_allocator.get());
  helper.SetWalkAhead(m_walkAhead.value_or(firstPoint));
  if (m_listAhead.value_or(!firstPoint && kListAheadForAppends))
    traverser.ListAhead(std::move(m_earlyListing));
  else
    m_earlyListing = Header::EarlyListing();
  // Each link with its target: a warning names the link, the entry the
  // user has in the tree, not the folder it leads to.
  std::vector<std::pair<Common::WString, Common::WString>> links;
  const bool ok = helper.ProcessTraverser(
      [this] { return IsCanceled(); },
      [&](const std::shared_ptr<Header::Traverser::Node>& node) {
        const Header::Item& item = *node->GetItem();
        if (!item.GetTarget().empty()) links.emplace_back(item.GetTarget(), item.GetFullPath());
        ProcessHardLink(node);
      },
      error);
  if (!ok) return false;
  if (!IsCanceled()) backuper_cpp::WarnFoldersChangedSinceListed(traverser.ListedFolders(), m_includes);
  // Groups kept from the previous point below skipped directories get
  // numbers of this point, after the walk's own.
  std::map<unsigned int, unsigned int> renumbered;
  for (const std::shared_ptr<Header::Item>& kept : traverser.KeptItems()) {
    if (kept->GetInodeId() == 0) continue;
    auto [at, fresh] = renumbered.emplace(kept->GetInodeId(), 0);
    if (fresh) at->second = ++m_lastInodeId;
    kept->SetInodeId(at->second);
  }
  std::sort(links.begin(), links.end());
  links.erase(std::unique(links.begin(), links.end()), links.end());
  // Sorted by target: each target is looked up once for all its links.
  const Common::WString* looked = nullptr;
  bool outside = false;
  for (const auto& [target, link] : links) {
    if (looked == nullptr || *looked != target) {
      looked = &target;
      outside = !root->GetStore()->Get(target) || Utility::AboveIncludes(target, m_includes);
      root->GetStore()->ClearError();
      outside = outside && backuper_cpp::IsFolder(target);
    }
    if (!outside) continue;
    Common::Event(Common::kEventWarning, MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kNotFound,
                                                                    TEXT_LINK_TARGET_IS_NOT_BACKED_UP, link));
  }
  Header::Title* title = m_manager->GetTitle();
  title->SetBackupedDataSize(static_cast<unsigned long long>(helper.GetBackupedDataSize()));
  title->SetUnchangedDataSize(static_cast<unsigned long long>(helper.GetUnchangedDataSize()));
  title->SetLinuxNative(true);
  return true;
}

}  // namespace Archive
