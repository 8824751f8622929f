#include "archive/restorer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <utility>

#include "archive/data_reader.h"
#include "archive/errors.h"
#include "archive/hash_to_data.h"
#include "archive/item_store.h"
#include "archive/layout.h"
#include "archive/legacy_reader.h"
#include "archive/restore_records.h"
#include "archive/temp_file.h"
#include "archive/utility.h"
#include "common/pipeline/job_queue.h"
#include "common/text.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/backup/backed_up_file_reader.h"
#include "file/backup/chunk_records.h"
#include "file/backup/restore_file.h"
#include "file/dir_helpers.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/file_ioctl.h"
#include "file/file_name.h"
#include "file/unix/confined_dir.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Archive {

namespace restorer_cpp { namespace {

// Whether this process may take an immutable or append-only flag off
// (CAP_LINUX_IMMUTABLE); where that cannot be asked, the commit finds out.
bool MayTakeProtectionOff() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return true;
  return (data[CAP_TO_INDEX(CAP_LINUX_IMMUTABLE)].effective & CAP_TO_MASK(CAP_LINUX_IMMUTABLE)) != 0;
}

// The walk over a point's items from the restore's root on, or from the
// store's first item where the root is not one the store can start at.
Header::ItemIterator ItemsFrom(Header::DataBaseTreeHolder* store, const std::shared_ptr<Header::Item>& root) {
  Header::ItemIterator it = store->GetItemIterator(root);
  if (!it.IsValid()) it = store->Begin();
  return it;
}

// Each item of the point from the restore's root on whose data a restore
// writes (no folder, none the slice lacks, none empty), until `visit`
// answers false; a failure of the store stays pending on it.
template <typename Visit>
void ForEachFileWithData(Header::DataBaseTreeHolder* store, const std::shared_ptr<Header::Item>& root, Visit&& visit) {
  Header::ItemIterator it = ItemsFrom(store, root);
  while (it.IsValid()) {
    std::shared_ptr<Header::Item> item = *it;
    if (store->IsErrorPending() || !item) return;
    ++it;
    if (item->IsFolder() || !Header::Item::IsItemPresentInSlice(item->GetStatus()) || item->GetSizeOnDisk() <= 0)
      continue;
    if (!visit(*item)) return;
  }
}

// `total` + `bytes`, held at the largest count rather than wrapping.
long long AddBytes(long long total, long long bytes) {
  return total > std::numeric_limits<long long>::max() - bytes ? std::numeric_limits<long long>::max() : total + bytes;
}

constexpr long long kSpareBytes = 209715200;  // 200 MiB beside 1% of the drive
// The most a data worker writes between two looks at the free space: all
// of them together stay well within kSpareBytes.
constexpr long long kSpaceLookBytes = 8 << 20;

Common::Error Wrapped(const Common::Error& cause) {
  Common::Error error(COMMON_LOCATION, File::kRestoreError, TEXT_FILE_RESTORE_ERROR);
  error.AddSuberror(cause);
  return error;
}

std::atomic<FolderWalkSeam> g_folderWalkSeam{nullptr};

Common::WString DirPath(rio_dir* dir) {
  const unsigned short* path = dir->FullPath();
  Common::WString out = path ? Common::WString(path) : Common::WString();
  if (out.empty() || !dir->IsPathSeparator(out.back())) out.push_back(dir->PathSeparator());
  return out;
}

// A file system is mounted on the entry at `path` itself (a bind mount of
// a file or a folder too, which shares its device with the folder above):
// no rename moves it aside or replaces it (EBUSY, or EISDIR over a folder).
bool IsMountRoot(const Common::WString& path) {
  struct statx status {};
  return ::statx(AT_FDCWD, ConvertFileNameToAscii(path.c_str()).c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status) == 0 &&
         (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

std::vector<Common::WString> Split(const Common::WString& path) {
  std::vector<Common::WString> pieces;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(u'/', start);
    if (end == Common::WString::npos) end = path.size();
    pieces.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// The fewest levels of the last item's folders kept open for the next one,
// whatever the descriptor limit.
constexpr std::size_t kWalkedFoldersKept = 64;

std::atomic<std::size_t> g_walkedFoldersBudget{0};

// How many of the walk's folders may be open at once: half the descriptors
// the process may hold, the rest left to the files written, the archive's
// volumes and the workers' folders. `raise`: the soft limit is raised to
// the hard one first (once a process), which only a tree deeper than the
// budget asks for; ordinary restores leave the limit as they found it.
std::size_t WalkedFoldersBudget(bool raise) {
  if (const std::size_t given = g_walkedFoldersBudget.load()) return std::max<std::size_t>(given, 2);
  if (raise) {
    static std::once_flag raised;
    std::call_once(raised, [] {
      struct rlimit limit {};
      if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
      limit.rlim_cur = limit.rlim_max;
      // Refused (a hard limit past what the kernel allows): the budget
      // stays, and the walk reopens what it closed, as below.
      (void)::setrlimit(RLIMIT_NOFILE, &limit);
    });
  }
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kWalkedFoldersKept;
  return std::max<std::size_t>(kWalkedFoldersKept, static_cast<std::size_t>(limit.rlim_cur / 2));
}

// The data workers: at most this many, with this many batches queued per
// worker (a batch holds names and one folder, not data: the memory is the
// workers'), a batch of at most this many files or bytes. Making names is
// the kernel's work, under locks of the file system's own: on eight cores
// four workers restored half a million small files with 9% less processor
// time and 9 MiB less peak memory than eight (a read cache, an inflater
// and a malloc arena each), and still in 0.7 of `tar -x`'s time; eight
// were up to a fifth sooner on a busy machine. Each file of a
// batch holds its item and names (about a kilobyte) until the walker lets
// the done batch go: with eight workers, batches of a thousand files kept
// up to some thirty thousand of them alive whenever the target stalled.
// Every batch of a folder is one more worker making names in it at once,
// and the kernel makes them one at a time: at 256 files four workers spun
// on a folder of a thousand, some 6% of a small-file restore's CPU.
constexpr unsigned int kDataWorkersMost = 4;
constexpr std::size_t kDataBatchesPerWorker = 2;
// The item threads, for deduplicated files: most of their time is spent
// waiting for the store, not on a processor.
constexpr unsigned int kItemThreads = 8;
constexpr std::size_t kDataBatchFiles = 512;
constexpr long long kDataBatchBytes = 64 << 20;
// A restore of a few small files is over before threads would pay: the
// walker writes the first files itself, until this many or this many bytes.
constexpr unsigned int kDataSerialFiles = 32;
constexpr long long kDataSerialBytes = 8 << 20;

// Whether the folder's owner set `flag` on it. Only a folder of the host's
// own tree is read by its path: a folder a disk image's driver serves has a
// path inside its volume, which on the host names another folder or none.
bool FolderHasFlag(rio_dir* dir, unsigned int flag) {
  if (!dir->IsNativePath()) return false;
  const unsigned short* path = dir->FullPath();
  if (path == nullptr) return false;
  // By its own bytes: a name that is not UTF-8 has no UTF-8 form.
  const int fd = ::open(ConvertFileNameToAscii(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  const bool read = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  ::close(fd);
  return read && (static_cast<unsigned int>(flags) & flag) != 0;
}

// Only the warnings read it.
bool IsImmutableFolder(rio_dir* dir) { return FolderHasFlag(dir, kInodeFlagImmutable); }

// Names can be made in such a folder, but none renamed or removed: a
// temporary name or the restore's mark put there would stay for good.
bool IsAppendOnlyFolder(rio_dir* dir) { return FolderHasFlag(dir, kInodeFlagAppend); }

// A non-folder the target refuses to make for this process (a device
// node, a name it cannot hold): EPERM, EACCES or ENAMETOOLONG. A restore
// reads nothing of its target, so a refused read is the archive's (a
// volume on a share whose permissions changed under the reader): no other
// item could be restored past it, and it is no item's to skip.
bool CannotBeMade(const Common::Error& failure) {
  for (Common::Error at = failure; at.Failed(); at = at.GetSuberror()) {
    if (at.GetCode() == File::kReadError) return false;
    if (at.GetCode() == Common::kPosixErrorCode) {
      const unsigned long long number = at.GetNumber("errno");
      return number == EPERM || number == EACCES || number == ENAMETOOLONG;
    }
  }
  return false;
}

// A file past the largest one the target's file system holds (an ext2 of
// 1 KiB blocks ends files near 16 GiB): a write there fails with EFBIG, a
// seek there with EINVAL. Every seek of a restore goes forward to a
// position the stream's bounds were checked against, so EINVAL at one
// means only that.
bool PastTheFileSizeLimit(const Common::Error& failure) {
  bool seek = false;
  for (Common::Error at = failure; at.Failed(); at = at.GetSuberror()) {
    if (at.GetCode() == File::kSeekError) seek = true;
    if (at.GetCode() == Common::kPosixErrorCode) {
      const unsigned long long number = at.GetNumber("errno");
      return number == EFBIG || (seek && number == EINVAL);
    }
  }
  return false;
}

// The words for a file that met EFBIG: past the process's file-size limit
// (ulimit -f) where one is set below the file's size, else past the
// largest file the target's file system holds.
Common::Error TooLarge(const Common::WString& shown, long long size) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > 0 &&
      static_cast<unsigned long long>(size) > static_cast<unsigned long long>(limit.rlim_cur)) {
    Common::WString text(TEXT_ARCHIVE_FILE_PAST_PROCESS_LIMIT);
    const Common::WString mark = Common::ToWString(u"{1}");
    if (const std::size_t at = text.find(mark); at != Common::WString::npos)
      text.replace(at, mark.size(), Common::Utf8ToWString(std::to_string(limit.rlim_cur)));
    return MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kWriteError, text.c_str(), shown);
  }
  return MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kWriteError, TEXT_ARCHIVE_FILE_TOO_LARGE_FOR_TARGET, shown);
}

// A data worker's file counts its bytes against the block the walk handed
// away for it (never the walker's own, which has moved on); the rest of the
// callback is the restore's context.
class WorkerProgress final : public backup_callback {
 public:
  WorkerProgress(RestoreContext* context, long long size) : m_context(context), m_away(context, size) {}

  void SetProcessed(long long total) override { m_away.Reached(total); }
  bool GetCanceled() const override { return m_context->GetCanceled(); }
  int OnError(ErrorState state, const unsigned short* text) override { return m_context->OnError(state, text); }
  void OnAttributeLost(const Common::Error& why, const unsigned short* path) override {
    m_context->OnAttributeLost(why, path);
  }
  int OwnersKept(unsigned long long device) override { return m_context->OwnersKept(device); }
  void NoteOwnersKept(unsigned long long device, bool kept, const unsigned short* path) override {
    m_context->NoteOwnersKept(device, kept, path);
  }

 private:
  RestoreContext* m_context;
  AwayCount m_away;
};

bool IsAppEntry(file_type type) {
  return type == FILE_TYPE_COMMON_APPDATA || type == FILE_TYPE_USER_APPDATA;
}

} }  // namespace restorer_cpp

void SetFolderWalkSeam(FolderWalkSeam seam) noexcept { restorer_cpp::g_folderWalkSeam.store(seam); }

void SetWalkedFoldersBudget(std::size_t most) noexcept { restorer_cpp::g_walkedFoldersBudget.store(most); }

bool IsSafeRestoreName(const Common::WString& piece, unsigned short separator, bool original) {
  if (piece.empty()) return false;
  if (piece == Common::WString{u'.'} || piece == Common::WString{u'.', u'.'}) return false;
  for (unsigned short unit : piece)
    if (unit == 0 || unit == u'/' || unit == separator) return false;
  if (original && piece.size() >= 2 && piece[1] == u':' &&
      ((piece[0] >= u'A' && piece[0] <= u'Z') || (piece[0] >= u'a' && piece[0] <= u'z')))
    return false;
  return true;
}

// ---------------------------------------------------------------------------
// ItemRestorer

ItemRestorer::ItemRestorer(std::unique_ptr<DataReader> reader, const restore_file_params& params, rio_dir* dir,
                           const Common::WString& name, RestoreContext* context, long long position,
                           std::shared_ptr<Header::Item> item, const Common::WString& shown, bool borrowed,
                           long long* uncheckedBytes)
    : m_reader(std::move(reader)),
      m_shown(context != nullptr ? context->ShownPath(shown) : shown),
      m_params(params),
      m_ownDir(dir && !borrowed ? dir->OpenRIODir() : nullptr),
      m_dir(borrowed ? dir : m_ownDir.get()),
      m_uncheckedBytes(uncheckedBytes),
      m_name(name),
      m_context(context),
      m_position(position),
      m_item(std::move(item)) {
  m_params.shown = m_shown.c_str();
}

ItemRestorer::~ItemRestorer() = default;

void ItemRestorer::EndProcessItem(const Common::Error& error) {
  // Damage read out of the item's data that could not say where it lies
  // (a stream tail, an older stream) is named by its item.
  Common::Error named = error;
  if (error.GetCode() == File::kCorrupted && !NamesItsPlace(error))
    named = WithCause(ItemDamage(m_item->GetFullPath(), "its data is damaged"), error);
  {
    std::lock_guard<std::mutex> lock(m_errorLock);
    m_error = named;
    m_released = true;
  }
  m_done.Set();
}

void ItemRestorer::WaitItemProcessed() const { m_done.Wait(); }

Common::Error ItemRestorer::GetError() const {
  std::lock_guard<std::mutex> lock(m_errorLock);
  return m_error;
}

bool ItemRestorer::Released() const {
  std::lock_guard<std::mutex> lock(m_errorLock);
  return m_released;
}

void ItemRestorer::RenameWhenDone(const Common::WString& finalName, const Common::WString& shortName) {
  m_renameWhenDone = true;
  m_finalName = finalName;
  m_shortName = shortName;
}

void ItemRestorer::Process(bool onItemThread) {
  Common::Error error;
  bool restored = false;
  // An item handed back starts again from the beginning of its data.
  if (m_handedBack) m_reader->Rewind();
  m_handedBack = false;
  if (!m_dir) {
    EndProcessItem(Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE));
    return;
  }
  // A few small files at a time stay far within the spare bytes: the
  // look comes before the data that would reach kSpaceLookBytes.
  bool lookAtSpace = true;
  if (m_uncheckedBytes != nullptr) {
    const long long size = std::max(m_item->GetSize(), 0LL);
    lookAtSpace = *m_uncheckedBytes + size >= restorer_cpp::kSpaceLookBytes;
    *m_uncheckedBytes = lookAtSpace ? size : *m_uncheckedBytes + size;
  }
  if (lookAtSpace && !m_context->IsRenamingImmediately()) {
    long long total = 0, free = 0, available = 0;
    m_dir->GetDriveSize(total, free, available);
    if (!m_dir->IsErrorPending() && available < total / 100 + restorer_cpp::kSpareBytes) {
      error = m_context->EnableImmediateRenaming(true);
      if (error.Failed()) {
        EndProcessItem(error);
        return;
      }
    }
    m_dir->ClearError();
  }
  const bool folder = m_item->IsFolder();
  // Another pass reads the item's data again from its start; once the
  // walker has gone on, the archive is its alone.
  const auto again = [&] {
    if (onItemThread && Released()) {
      m_handedBack = true;
      return false;
    }
    m_reader->Rewind();
    return true;
  };
  for (;;) {
    Common::Error failure = RestoreFile(m_dir, m_name.c_str(), m_params);
    // A record of the item's stream that does not restore is damage of the
    // chunk that held it, named where the chunk lies.
    if (failure.Failed() && failure.Contains(File::kCorrupted) && !NamesItsPlace(failure) &&
        m_reader->LastChunkAt() >= 0 && m_reader->GetCache() != nullptr)
      failure = DamageAt(COMMON_LOCATION, *m_reader->GetCache(), m_reader->LastChunkAt(), "chunk",
                         "its record of the item does not restore", failure);
    // A file past a size limit meets it again however the rest is renamed.
    const bool pastLimit = failure.Failed() && restorer_cpp::PastTheFileSizeLimit(failure);
    if (pastLimit) {
      Common::Error tooLarge = restorer_cpp::TooLarge(m_shown, m_item->GetSize());
      tooLarge.AddSuberror(failure);
      failure = tooLarge;
    }
    if (failure.IsSuccess()) {
      restored = true;
      break;
    }
    if (failure.Contains(File::kAlreadyExist) && (m_params.flags & kRestoreFlagFreshName) != 0) {
      // Something took the name in a folder the restore made aside (a
      // name another item's equals where letter case does not count): the
      // file goes under a temporary name, and the commit judges the name
      // as anywhere else.
      m_params.flags &= ~kRestoreFlagFreshName;
      m_name = Utility::GenerateTempEntryName(m_name);
      if (!again()) break;
      continue;
    }
    if (failure.Contains(File::kDiskFull) && !pastLimit && !m_context->IsRenamingImmediately()) {
      error = m_context->EnableImmediateRenaming(true);
      if (error.Failed()) break;
      if (!again()) break;
      continue;
    }
    // A link the target cannot hold (a reparse link, or a symbolic link on
    // a file system without them) leaves a warning, not a failed restore.
    if (failure.Contains(File::kUnsupported) &&
        (Utility::FileTypeIsLink(m_item->GetFileType()) || m_item->GetFileType() == FILE_TYPE_SYMLINK)) {
      Common::Error warning =
          MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kUnsupported, TEXT_LINKS_ARE_NOT_SUPPORTED, m_shown);
      warning.AddSuberror(failure);
      m_context->Warn(warning, m_shown);
      // Nothing of it stays, and nothing is renamed to it.
      m_dir->Remove(m_name.c_str());
      m_dir->ClearError();
      m_name.clear();
      break;
    }
    if (folder && failure.Contains(File::kAccessDenied)) break;
    // A folder cannot be made in one its owner made immutable: it is left
    // out with everything in it, as a file there is (the walk leaves its
    // items out without a word more).
    if (folder && restorer_cpp::CannotBeMade(failure) && !failure.Contains(File::kCanceled) &&
        restorer_cpp::IsImmutableFolder(m_dir)) {
      Common::Error warning =
          MakeErrorWithMessageAndPath(COMMON_LOCATION, kItemSkipped, TEXT_ARCHIVE_FOLDER_IN_IMMUTABLE, m_shown);
      warning.AddSuberror(failure);
      m_context->Warn(warning, m_shown);
      m_dir->ClearError();
      m_name.clear();
      break;
    }
    // What this process may not make here is left out with a warning
    // naming it; the rest of the tree is still restored.
    if (!folder && restorer_cpp::CannotBeMade(failure) && !failure.Contains(File::kCanceled)) {
      // A folder its owner made immutable stays so (its own warning says
      // it); the item names it as the cause, not a right this process lacks.
      const bool immutable = restorer_cpp::IsImmutableFolder(m_dir);
      Common::Error warning = MakeErrorWithMessageAndPath(
          COMMON_LOCATION, kItemSkipped, immutable ? TEXT_ARCHIVE_ITEM_IN_IMMUTABLE : TEXT_ARCHIVE_ITEM_NOT_MADE, m_shown);
      warning.AddSuberror(failure);
      m_context->Warn(warning, m_shown);
      m_dir->Remove(m_name.c_str());
      m_dir->ClearError();
      m_name.clear();
      break;
    }
    const int answer = m_context->ProcessError(m_dir, m_name.c_str(), failure);
    if (answer == 0) {
      // The stop names the item it came on.
      error = MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kCanceled, TEXT_FILE_CANCELED,
                                          m_item->GetFullPath());
      error.AddSuberror(failure);
      break;
    }
    if (answer == 2) {
      // Only what this restore made goes: a non-folder is written under a
      // temporary name, or under its own in a folder this restore made
      // aside; a folder may have stood there before.
      if (!folder) m_dir->Remove(m_name.c_str());
      m_dir->ClearError();
      m_name.clear();
      Common::Event(Common::kEventWarning, failure);
      break;
    }
    if (!again()) break;
  }
  if (!restored && !m_name.empty() && !folder) {
    m_dir->Remove(m_name.c_str());
    m_dir->ClearError();
  }
  if (restored && !m_name.empty() && (m_params.flags & kRestoreFlagFreshName) != 0) {
    // Under its own name already, in a folder made aside (which a rollback
    // removes whole): its late flags wait for the end as a renamed file's
    // do.
    const unsigned int flags = m_reader->GetInodeFlags();
    if ((flags & (kInodeFlagImmutable | kInodeFlagAppend)) != 0)
      m_context->DeferFinalFlags(restorer_cpp::DirPath(m_dir), m_name, flags);
  }
  if (restored && m_renameWhenDone && !m_name.empty() && m_name != m_finalName) {
    // The walker's checked name and the flags the reader met, as the walker
    // would schedule them; a rename that cannot be scheduled fails the item.
    error = m_context->ScheduleRename(m_dir, m_name, m_finalName, m_shortName, m_reader->GetInodeFlags(),
                                      m_position);
  }
  EndProcessItem(error);
}

// ---------------------------------------------------------------------------
// Restorer

Restorer::Restorer(const unsigned long long& version, std::shared_ptr<Header::Item> root, ri_file* archive,
                   rio_dir* target, unsigned int options, unsigned long long size, i_dir* contents,
                   const FileFilterer* filter, RestoreCallback* callback, std::unique_ptr<ri_file> owned,
                   HashToDataProcessor* processor, const std::vector<Common::WString>* selected)
    : m_root(root),
      m_givenRoot(root),
      m_totalSize(static_cast<long long>(size)),
      m_owned(std::move(owned)),
      m_target(target),
      m_options(options),
      m_filter(filter),
      m_callback(callback),
      m_processor(processor),
      m_version(version) {
  if (selected) m_selected = *selected;
  ri_file* file = archive ? archive : m_owned.get();
  if (file && !file->IsErrorPending()) {
    // What the archive's own files are, once: the walk never writes them.
    backupmedia::archive_files_ioctl own;
    own.code = backupmedia::kIoctlArchiveFiles;
    file->IOCTL(own);
    file->ClearError();
    m_archiveFiles = std::move(own.files);
  }
  if (IsQM91FileArchive(version))
    m_cache = std::make_unique<QM91CachedFile>(file, nullptr);
  else
    m_cache = std::make_unique<CachedFile>(file, &m_archiveLock);
  if (contents) {
    long long merged = 0;
    m_root = CreateMergedContents(root, contents, merged);
    m_totalSize = merged;
  }
}

std::shared_ptr<Header::Item> Restorer::CreateMergedContents(const std::shared_ptr<Header::Item>& root,
                                                             i_dir* contents, long long& size) {
  size = 0;
  if (!root || !root->GetStore() || !contents) return nullptr;
  // The store goes with the last of its items, the new root among them.
  auto* store = new Header::DataBaseTreeHolder();
  auto top = std::make_shared<Header::Item>(FILE_TYPE_REGULAR);
  if (store->IsErrorPending() || !store->InsertItem(Common::WString(), top)) {
    Common::Event(Common::kEventError, store->GetError());
    delete store;
    return nullptr;
  }
  MergeContents(root->GetStore(), contents, store, size);
  return top;
}

void Restorer::MergeContents(Header::DataBaseTreeHolder* source, i_dir* dir, Header::DataBaseTreeHolder* target,
                             long long& size) {
  // One listing per open folder; the contents' depth comes from outside, so
  // the walk keeps its own stack instead of recursing.
  struct Level {
    std::unique_ptr<i_dir> owned;
    i_dir* dir;
    std::unique_ptr<i_dir::iterator> it;
  };
  std::vector<Level> stack;
  auto open = [&](std::unique_ptr<i_dir> owned, i_dir* folder) {
    if (folder->IsErrorPending()) {
      Common::Event(Common::kEventError, folder->GetError());
      folder->ClearError();
    }
    std::unique_ptr<i_dir::iterator> it(folder->GetIterator());
    if (!it) return;
    stack.push_back(Level{std::move(owned), folder, std::move(it)});
  };
  open(nullptr, dir);
  while (!stack.empty()) {
    Level& level = stack.back();
    i_dir::iterator* it = level.it.get();
    if (it->IsErrorPending()) {
      stack.pop_back();
      continue;
    }
    const Common::WString path = Utility::GetFullName(level.dir, it);
    if (source->IsErrorPending()) {
      Common::Event(Common::kEventError, source->GetError());
      source->ClearError();
    }
    std::shared_ptr<Header::Item> item = path.empty() ? nullptr : source->Get(path);
    std::unique_ptr<i_dir> sub;
    if (item) {
      if (!target->InsertItem(path, item->CloneSingleItem())) {
        Common::Event(Common::kEventError, target->GetError());
        target->ClearError();
      }
      long long sum = 0;
      if (Header::Item::IsItemPresentInSlice(item->GetStatus()))
        size = __builtin_add_overflow(size, item->GetSizeOnDisk(), &sum)
                   ? (item->GetSizeOnDisk() > 0 ? std::numeric_limits<long long>::max()
                                                : std::numeric_limits<long long>::min())
                   : sum;
      if (item->IsFolder() && !Utility::FileTypeIsLink(item->GetFileType())) sub.reset(level.dir->OpenDir(it));
      level.dir->ClearError();
    }
    it->Next();
    if (sub) {
      i_dir* folder = sub.get();
      open(std::move(sub), folder);
    }
  }
}

Restorer::~Restorer() {
  EndDataWorkers(true);
  EndItemsProcessing();
}

struct Restorer::DataJob {
  std::shared_ptr<Header::Item> item;
  restore_file_params params;
  Common::WString name;
  Common::WString finalName;
  Common::WString shown;
  long long position = 0;
  // The walk's block for the file, which its worker's progress fills.
  long long blockSize = 0;
};

struct Restorer::DataBatch final : Common::WorkStage::Job {
  // The files' folder, its own: the walker's goes once the walk moves on.
  std::unique_ptr<rio_dir> dir;
  Common::WString path;
  std::vector<DataJob> jobs;
  long long bytes = 0;
};

// One data worker's state, made on its thread: its own blocks and readers
// over the archive file, which is read under the lock every cache of this
// restore refills under.
struct Restorer::DataWorker final : Common::WorkStage::Worker {
  explicit DataWorker(Restorer& restorer)
      : engine(restorer), cache(restorer.m_cache->Source(), &restorer.m_archiveLock) {}

  Common::Error Run(Common::WorkStage::Job& job) override {
    auto& batch = static_cast<DataBatch&>(job);
    const unsigned short* full = batch.dir->FullPath();
    const Common::WString dirPath = full != nullptr ? Common::WString(full) : Common::WString();
    for (DataJob& file : batch.jobs) {
      // A worker failed: the walker stops at its next item and the restore
      // is taken back, so nothing more is written.
      if (engine.m_dataStage->Stopped()) break;
      try {
        engine.RestoreDataJob(batch.dir.get(), dirPath, file, cache, uncheckedBytes);
      } catch (const Common::Error& thrown) {
        return thrown;
      } catch (const std::bad_alloc&) {
        return Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
      }
    }
    return Common::Error();
  }

  Restorer& engine;
  CachedFile cache;
  // The bytes this worker wrote since it last looked at the free space.
  long long uncheckedBytes = 0;
};

bool Restorer::GoesToDataWorkers(const Header::Item& item, rio_dir* dir) {
  // A link is written as a file is, under a temporary name its rename
  // takes at the commit: nothing of it is followed before then.
  const file_type kind = item.GetFileType();
  if (!m_dataParallel || (kind != FILE_TYPE_REGULAR && kind != FILE_TYPE_SYMLINK) || item.IsFolder() ||
      item.IsDeduplicated() || item.IsBackupedByBlocks())
    return false;
  // Low on space the renames follow each file at once, in the walk's order.
  if (GetContext()->IsRenamingImmediately()) return false;
  if (!m_dataStarted) {
    m_serialBytes += std::max(item.GetSize(), 0LL);
    if (++m_serialFiles <= restorer_cpp::kDataSerialFiles && m_serialBytes < restorer_cpp::kDataSerialBytes)
      return false;
  }
  // Only a folder of the kernel's own takes writes from several threads;
  // a file system this process serves itself (a driver's) does not.
  const Common::WString path = restorer_cpp::DirPath(dir);
  if (!m_localDirKnown || path != m_localDir) {
    ioctl_file_system_id request{};
    request.code = kIoctlFileSystemId;
    dir->IOCTL(request);
    m_localDirIsLocal = !dir->IsErrorPending();
    dir->ClearError();
    m_localDir = path;
    m_localDirKnown = true;
  }
  return m_localDirIsLocal && StartDataWorkers();
}

bool Restorer::StartDataWorkers() {
  if (m_dataStarted) return m_dataStage && m_dataStage->WorkerCount() != 0;
  m_dataStarted = true;
  m_dataStage = std::make_unique<Common::WorkStage>(
      [this] { return std::make_unique<DataWorker>(*this); }, restorer_cpp::kDataBatchesPerWorker);
  const unsigned int count = std::min(Common::OnlineProcessorCount(), restorer_cpp::kDataWorkersMost);
  return m_dataStage->Start(count) != 0;
}

void Restorer::QueueDataBatch() {
  std::unique_ptr<DataBatch> batch = std::move(m_batch);
  // Done batches are let go of here: the last reference to an item
  // detaches it from the tree the walker iterates.
  if (m_dataStage) m_dataStage->TakeDone().clear();
  if (!batch || batch->jobs.empty() || !m_dataStage) return;
  std::stable_sort(batch->jobs.begin(), batch->jobs.end(), [](const DataJob& a, const DataJob& b) {
    return std::make_pair(a.item->GetOffset(), a.item->GetUnpackedOffset()) <
           std::make_pair(b.item->GetOffset(), b.item->GetUnpackedOffset());
  });
  // Refused once a worker failed: the walker hears of it at its next turn.
  static_cast<void>(m_dataStage->Put(std::move(batch)));
}

void Restorer::EndDataWorkers(bool drop) {
  m_batch.reset();
  // The stage keeps its failure for the walker's last turn.
  if (m_dataStage) static_cast<void>(m_dataStage->Finish(drop));
}

void Restorer::DataJobFailed(const Common::Error& error) { m_dataStage->Fail(error); }

void Restorer::RestoreDataJob(rio_dir* dir, const Common::WString& dirPath, DataJob& job, CachedFile& cache,
                              long long& uncheckedBytes) {
  RestoreContext* context = GetContext();
  const Header::Item& item = *job.item;
  std::unique_ptr<DataReader> reader = CreateDataReaderForItem(&cache, job.item, m_processor, true);
  if (!reader || reader->IsErrorPending()) {
    Common::Error error = MakeErrorWithPath(COMMON_LOCATION, kItemDataUnavailable, item.GetFullPath());
    if (reader) error.AddSuberror(reader->GetError());
    DataJobFailed(error);
    return;
  }
  DataReader* raw = reader.get();
  job.params.reader = raw;
  restorer_cpp::WorkerProgress progress(context, job.blockSize);
  job.params.callback = &progress;
  long long restoredSize = -1;
  job.params.restoredSize = &restoredSize;
  // The walker's steps after a file's data, here once it is written: the
  // check against the item tree, the short name, the scheduled rename.
  ItemRestorer restorer(std::move(reader), job.params, dir, job.name, context, job.position, job.item, job.shown, true,
                        &uncheckedBytes);
  raw->SetItemRestorerCallback(&restorer);
  restorer.Process(false);
  dir->ClearError();
  Common::Error error = restorer.GetError();
  const Common::WString written = restorer.GetFileName();
  if (error.IsSuccess() && !written.empty())
    error = CheckAgainstTree(item, dir, written, raw->GetFileTimes(), restoredSize);
  if (error.IsSuccess() && !written.empty()) {
    TryToSetShortName(dir, item.GetName().c_str(), item.GetShortName().c_str(), context);
    if (written != job.finalName) {
      error = context->ScheduleRename(dirPath, dir, written, job.finalName, item.GetShortName(),
                                      raw->GetInodeFlags(), job.position);
      // No record knows of the written file: it goes with the failure.
      if (error.Failed()) {
        dir->Remove(written.c_str());
        dir->ClearError();
      }
    }
  }
  raw->SetItemRestorerCallback(nullptr);
  if (error.Failed()) DataJobFailed(error);
}

// A deduplicated file for an item thread; back to the walker once done.
struct Restorer::ItemJob final : Common::WorkStage::Job {
  explicit ItemJob(std::shared_ptr<ItemRestorer> item) : restorer(std::move(item)) {}
  std::shared_ptr<ItemRestorer> restorer;
};

// An item's failure is the walker's to hear, with the item, at its next
// turn; it does not stop the other item threads.
struct Restorer::ItemWorker final : Common::WorkStage::Worker {
  Common::Error Run(Common::WorkStage::Job& job) override {
    static_cast<ItemJob&>(job).restorer->Process(true);
    return Common::Error();
  }
};

bool Restorer::StartItemsProcessing() {
  if (!m_itemStage)
    m_itemStage = std::make_unique<Common::WorkStage>([] { return std::make_unique<ItemWorker>(); }, 0);
  return m_itemStage->Start(restorer_cpp::kItemThreads) != 0;
}

void Restorer::EndItemsProcessing() {
  // What a worker threw, were it to, is kept by the stage for the last turn.
  if (m_itemStage) static_cast<void>(m_itemStage->Finish(false));
}

bool Restorer::TakeItemThreadsTurn(Common::Error& error) {
  // Their readers give their archive streams back to the read cache when
  // they go, which only the walker may touch: the walker lets them go.
  std::vector<std::unique_ptr<Common::WorkStage::Job>> done;
  if (m_itemStage) done = m_itemStage->TakeDone();
  std::vector<std::shared_ptr<ItemRestorer>> handedBack;
  for (const std::unique_ptr<Common::WorkStage::Job>& job : done) {
    const std::shared_ptr<ItemRestorer>& restorer = static_cast<ItemJob&>(*job).restorer;
    if (restorer->IsHandedBack()) {
      handedBack.push_back(restorer);
    } else if (const Common::Error failed = restorer->GetError(); failed.Failed() && m_itemThreadsError.IsSuccess()) {
      m_itemThreadsError = failed;
    }
  }
  if (m_itemThreadsError.IsSuccess() && m_itemStage && m_itemStage->Stopped()) m_itemThreadsError = m_itemStage->Failure();
  // Each stage keeps its own failure: the data workers' is theirs. A stage
  // that was only dropped has none.
  if (m_itemThreadsError.IsSuccess() && m_dataStage && m_dataStage->Stopped()) m_itemThreadsError = m_dataStage->Failure();
  if (m_itemThreadsError.Failed()) {
    error = m_itemThreadsError;
    return false;
  }
  for (const std::shared_ptr<ItemRestorer>& restorer : handedBack) {
    restorer->Process(false);
    const Common::Error failed = restorer->GetError();
    if (failed.Failed() && error.IsSuccess()) error = failed;
  }
  return error.IsSuccess();
}

Common::Error Restorer::Execute() {
  if (!m_target) return Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
  SetContext(std::make_unique<RestoreContext>(m_target->OpenRIODir(), m_callback, m_totalSize,
                                              (m_options & kRestoreAfterReboot) != 0));
  if (IsCanceled()) GetContext()->Cancel();
  struct PlacesGuard {
    RestorePlaceLock& lock;
    ~PlacesGuard() { lock.Release(); }
  } placesGuard{m_placeLock};
  // Gone again, under the lock, if this restore fails as well.
  MadeFolders remade;
  // Into a folder, before anything of the target is looked at: another
  // restore there may change all of it. To the items' own places, once
  // their top folders are known.
  if (!(m_options & kRestoreOriginalLocation)) {
    if (const Common::Error locked = LockPlaces({Common::WString()}); locked.Failed())
      return restorer_cpp::Wrapped(locked);
    RemakeLostTarget(remade);
  }
  NoteTargetBefore();
  if ((m_options & kRestoreOriginalLocation) && (m_options & kRestoreCommonRoot))
    return Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
  Common::Error error = SkipToSelectedItem();
  if (error.Failed()) return restorer_cpp::Wrapped(error);
  error = CheckSpace();
  if (error.Failed()) return restorer_cpp::Wrapped(error);
  ScheduleTargetTime();
  error = RestoreTree();
  // The files still queued are written unless the walk failed or stopped.
  const bool drop = error.Failed() || IsCanceled() || GetContext()->GetCanceled();
  if (!drop) QueueDataBatch();
  EndDataWorkers(drop);
  EndItemsProcessing();
  // What the item threads left: their retries, taken up here, and the first
  // failure, as a failed item of the walk.
  if (Common::Error late; !TakeItemThreadsTurn(late) && error.IsSuccess()) error = restorer_cpp::Wrapped(late);
  RestoreContext* context = GetContext();
  if ((context->GetCanceled() || IsCanceled()) && (error.IsSuccess() || error.Contains(File::kCanceled))) {
    const Common::Error rollback = context->Rollback();
    if (rollback.Failed()) return restorer_cpp::Wrapped(rollback);
    return restorer_cpp::Wrapped(Common::Error(COMMON_LOCATION, File::kCanceled, TEXT_FILE_CANCELED));
  }
  if (error.Failed()) {
    // A failed restore leaves nothing of its own behind.
    const Common::Error rollback = context->Rollback();
    if (rollback.Failed()) Common::Event(Common::kEventError, rollback);
    return restorer_cpp::Wrapped(error);
  }
  error = context->Commit();
  if (error.Failed()) return restorer_cpp::Wrapped(error);
  remade.Keep();
  return Common::Error();
}

void Restorer::RemakeLostTarget(MadeFolders& made) {
  // A restore into a new folder that another one made as well, and that
  // waited for that one's turn: the other failed and took away the folders
  // it made. This one makes them, as a restore into a new folder does, and
  // the target is then a folder this restore made, not one that stood.
  // A target missing without such a wait is the caller's to make.
  if (!m_waitedForPlace || !m_target->IsNativePath()) return;
  const unsigned short* rootText = m_target->FullPath();
  m_target->ClearError();
  if (rootText == nullptr) return;
  made.Make(Common::WStringToUtf8(Common::WString(rootText)));
  if (!made.MadeTarget()) return;
  m_options &= ~kRestoreTargetStood;
  // A confined target holds the folder it was opened on, the one taken
  // away; the context's copy of it is made again from the new one.
  if (auto* confined = dynamic_cast<confined_dir*>(m_target)) (void)confined->ReopenRoot();  // false: nothing held
  const bool canceled = GetContext()->GetCanceled();
  SetContext(std::make_unique<RestoreContext>(m_target->OpenRIODir(), m_callback, m_totalSize,
                                              (m_options & kRestoreAfterReboot) != 0));
  if (canceled || IsCanceled()) GetContext()->Cancel();
}

void Restorer::NoteTargetBefore() {
  std::unique_ptr<i_dir::iterator> self(m_target->GetSelfIterator());
  if (self && !self->IsErrorPending())
    GetContext()->NoteTargetBefore(self->UnixPermissions() & 07777, self->ModificationTime());
  self.reset();
  m_target->ClearError();
}

void Restorer::ScheduleTargetTime() {
  if (!m_restoreBase) return;
  const long long time = (m_options & kRestoreTouch) ? 0 : std::max(m_restoreBase->GetModificationTime(), 0LL);
  // The target stands for the point's base folder (DIR of "DIR/", or the
  // folder that held an entry backed up by name) and takes its mode and
  // owner too, from the folder's own stored attributes, as tar, cp -a and
  // rsync -a make a target of a folder's contents, when its caller made it
  // for this restore. One that stood keeps its own, as tar and rsync leave
  // it: the base folder of an entry backed up by name is only its parent,
  // and /tmp is not to lose its sticky bit to a home folder's mode.
  unsigned int mode = 0;
  FolderOwner owner;
  bool hasMode = false;
  bool hasOwner = false;
  std::unique_ptr<i_dir::iterator> current(m_target->GetSelfIterator());
  m_target->ClearError();
  if (!(m_options & (kRestoreNoSecurity | kRestoreTargetStood)) && current && !current->IsErrorPending()) {
    std::unique_ptr<DataReader> reader = CreateDataReaderForItem(m_cache.get(), m_restoreBase, m_processor, true);
    if (reader && !reader->IsErrorPending()) {
      const std::unique_ptr<restore_file_attributes> stored =
          FillRestoreFileAttributes(reader.get(), restore_file_attributes::kRetrievePosixAttributes);
      hasMode = stored->permissions != 0xFFFFFFFFu;
      mode = stored->permissions & 07777;
      hasOwner = stored->owner != 0xFFFFFFFFu && stored->group != 0xFFFFFFFFu &&
                 (stored->owner != current->OwnerID() || stored->group != current->GroupID());
      owner = {stored->owner, stored->group};
    }
  }
  current.reset();
  if (time == 0 && !hasMode && !hasOwner) return;
  // Scheduled before anything below it, it is the commit's last folder
  // record: nothing written into the target changes it afterwards, and a
  // restore that fails before the commit leaves the target as it was.
  static const unsigned short kSelf[] = {u'.', 0};
  std::unique_ptr<rio_dir> self(m_target->OpenRIODir());
  m_target->ClearError();
  if (!self) return;
  const Common::Error ignored = GetContext()->ScheduleRestoreDirectoryParams(
      Common::WString(kSelf), self.get(), static_cast<unsigned long long>(time), 0, hasMode ? &mode : nullptr,
      hasOwner ? &owner : nullptr);
  (void)ignored;  // scheduling only records the values; it cannot fail
}

namespace restorer_cpp { namespace {

// Renames an entry a killed restore kept aside under a temporary name back
// to the name it stood at, where nothing has taken that name since; false
// where something has, or the rename failed.
bool PutBackWhereFree(rio_dir* dir, const Common::WString& name) {
  const Common::WString finalName = name.substr(9, name.size() - 10);
  std::unique_ptr<i_dir::iterator> standing(dir->GetIterator(finalName.c_str()));
  const bool taken = standing && !standing->IsErrorPending();
  standing.reset();
  dir->ClearError();
  if (taken) return false;
  dir->Rename(name.c_str(), finalName.c_str());
  const bool back = !dir->IsErrorPending();
  dir->ClearError();
  return back;
}

Common::Error NeedsSpace(long long needed, const Common::WString& where, long long available) {
  Common::WString text(TEXT_FILE_RESTORE_NEEDS_SPACE);
  const Common::WString values[] = {Common::Utf8ToWString(std::to_string(needed)), where,
                                    Common::Utf8ToWString(std::to_string(available))};
  for (std::size_t i = 0; i < 3; ++i) {
    const Common::WString mark = Common::Utf8ToWString("{" + std::to_string(i) + "}");
    if (const std::size_t at = text.find(mark); at != Common::WString::npos) text.replace(at, mark.size(), values[i]);
  }
  return Common::Error(COMMON_LOCATION, File::kDiskFull, text.c_str());
}

} }  // namespace restorer_cpp

Common::Error Restorer::CheckSpace() {
  // Under rules that keep existing files the data written is not known
  // beforehand: a target that fills there fails and takes everything back.
  if (m_options & kOverwriteRules) return Common::Error();
  if (m_options & kRestoreOriginalLocation) {
    Header::DataBaseTreeHolder* store = m_root ? m_root->GetStore() : nullptr;
    return store != nullptr ? CheckSpaceAtOriginalPlaces(store) : Common::Error();
  }
  long long needed = m_totalSize;
  long long total = 0, free = 0, available = 0;
  m_target->GetDriveSize(total, free, available);
  const bool known = !m_target->IsErrorPending() && total > 0;
  m_target->ClearError();
  if (!known || needed <= available) return Common::Error();
  // The point's size counts a file with hard links once per name, and the
  // restore writes its data once: before refusing, the data the point's
  // items write is summed, each linked file once.
  Header::DataBaseTreeHolder* store = m_root ? m_root->GetStore() : nullptr;
  if (store != nullptr && m_filter == nullptr && m_selected.empty()) needed = std::min(needed, DataOfItems(store));
  if (needed <= available) return Common::Error();
  return restorer_cpp::NeedsSpace(needed, restorer_cpp::DirPath(m_target), available);
}

long long Restorer::DataOfItems(Header::DataBaseTreeHolder* store) {
  long long bytes = 0;
  std::set<unsigned int> linked;
  try {
    restorer_cpp::ForEachFileWithData(store, m_root, [&](Header::Item& item) {
      if (!item.GetHardLinked() || linked.insert(item.GetInodeId()).second)
        bytes = restorer_cpp::AddBytes(bytes, item.GetSizeOnDisk());
      return true;
    });
  } catch (const Common::Error&) {
    // The walk itself meets it and says so; the point's own size stands.
    bytes = std::numeric_limits<long long>::max();
  }
  if (store->IsErrorPending()) bytes = std::numeric_limits<long long>::max();
  store->ClearError();
  return bytes;
}

Common::Error Restorer::CheckSpaceAtOriginalPlaces(Header::DataBaseTreeHolder* store) {
  // What is written is known only when every item of the point is: a
  // filter or a choice of items leaves the check to the writes.
  if (m_filter != nullptr || !m_selected.empty() || !m_target->IsNativePath()) return Common::Error();
  const unsigned short* rootText = m_target->FullPath();
  m_target->ClearError();
  std::string root = rootText != nullptr ? Common::WStringToUtf8(Common::WString(rootText)) : std::string();
  while (!root.empty() && root.back() == '/') root.pop_back();
  // Each file system the files land on (the one of the nearest folder on
  // the way to them that is there), with the bytes it receives and a
  // folder on it to name. All new files stand beside the old ones until
  // the restore commits, so each one counts whole.
  struct Need {
    long long bytes = 0;
    long long available = 0;
    std::string folder;
  };
  std::map<unsigned long, Need> needs;
  std::map<std::string, unsigned long> systemOf;
  std::set<std::pair<unsigned long, unsigned int>> linked;
  // A folder on the way whose file system cannot be asked leaves the
  // check to the writes.
  bool unknown = false;
  try {
    restorer_cpp::ForEachFileWithData(store, m_root, [&](Header::Item& item) {
      std::string folder = root + Common::WStringToUtf8(Utility::FullPathGetParent(item.GetFullPath()));
      unsigned long system = 0;
      if (auto known = systemOf.find(folder); known != systemOf.end()) {
        system = known->second;
      } else {
        std::string at = folder.empty() ? std::string("/") : folder;
        struct statvfs st {};
        struct stat place {};
        for (;;) {
          if (::statvfs(at.c_str(), &st) == 0 && ::stat(at.c_str(), &place) == 0) break;
          if (errno != ENOENT || at == "/") {
            unknown = true;
            return false;
          }
          const std::size_t slash = at.find_last_of('/');
          at = slash == 0 || slash == std::string::npos ? std::string("/") : at.substr(0, slash);
        }
        // The device tells file systems apart (some give no id of their own).
        system = static_cast<unsigned long>(place.st_dev);
        systemOf.emplace(folder, system);
        Need& need = needs[system];
        if (need.folder.empty()) {
          need.folder = at;
          const unsigned long long room = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
          need.available = room > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                               ? std::numeric_limits<long long>::max()
                               : static_cast<long long>(room);
        }
      }
      // The names of one file with hard links write its data once.
      if (item.GetHardLinked() && !linked.insert({system, item.GetInodeId()}).second) return true;
      Need& need = needs[system];
      need.bytes = restorer_cpp::AddBytes(need.bytes, item.GetSizeOnDisk());
      return true;
    });
  } catch (const Common::Error&) {
    // The walk itself meets it and says so.
  }
  store->ClearError();
  if (unknown) return Common::Error();
  for (const auto& [system, need] : needs) {
    (void)system;
    if (need.bytes > need.available)
      return restorer_cpp::NeedsSpace(need.bytes, Common::Utf8ToWString(need.folder), need.available);
  }
  return Common::Error();
}

Common::Error Restorer::SkipToSelectedItem() {
  if (!(m_options & kRestoreCommonRoot) || !m_root) return Common::Error();
  std::unique_ptr<i_dir::iterator> self(m_target->GetSelfIterator());
  m_target->ClearError();
  if (!self || self->FileType() == FILE_TYPE_DRIVES_ROOT) return Common::Error();
  Header::DataBaseTreeHolder* store = m_root->GetStore();
  if (!store) return MakeErrorWithMessageAndPath(COMMON_LOCATION, kArchiveCorrupted, TEXT_ARCHIVE_CORRUPTED, {});
  Header::ItemIterator it = store->Begin();
  if (store->IsErrorPending()) {
    Common::Error error = MakeErrorWithMessageAndPath(COMMON_LOCATION, kArchiveCorrupted, TEXT_ARCHIVE_CORRUPTED, {});
    error.AddSuberror(store->GetError());
    return error;
  }
  // An entry this point does not hold (deleted since, or moved away with
  // its folder between the points) is none of the point's: it is neither a
  // second entry of its folder nor where the descent ends.
  const auto nextHeld = [](Header::ItemIterator at) {
    for (at.DoNextInDir(); at.IsValid(); at.DoNextInDir()) {
      const std::shared_ptr<Header::Item> item = *at;
      if (!item || Header::Item::IsItemPresentInSlice(item->GetStatus())) break;
    }
    return at;
  };
  std::shared_ptr<Header::Item> last;
  std::shared_ptr<Header::Item> current;
  while (it.IsValid()) {
    current = *it;
    if (!current) break;
    if (!Header::Item::IsItemPresentInSlice(current->GetStatus())) {
      current.reset();
      ++it;
      continue;
    }
    const Header::ItemIterator next = nextHeld(it);
    const bool hasSibling = next.IsValid() && *next;
    // The folder the backup put its entries below ends the descent: what
    // is inside it goes into the target as it was, however many entries
    // it holds, and neither it nor a folder inside it is dropped. One with
    // a chosen sibling (two folders chosen with everything in them, side
    // by side) cannot stand for the target alone: both go below their
    // common parent by name, as two entries backed up by name do, or the
    // other one would land in the target under its full path.
    if (m_selected.empty() && !hasSibling && current->IsRestoreBase() &&
        Header::Item::IsItemPresentInSlice(current->GetStatus())) {
      Header::ItemIterator inside = it;
      ++inside;
      std::shared_ptr<Header::Item> first = inside.IsValid() ? *inside : nullptr;
      store->ClearError();
      m_restoreBase = current;
      if (first && first->GetParent() && first->GetParent()->GetFullPath() == current->GetFullPath()) {
        m_root = first;
      } else {
        m_root = current;
        m_nothingBelowRoot = true;
      }
      return Common::Error();
    }
    if (hasSibling) break;
    bool selected = false;
    for (const Common::WString& path : m_selected)
      if (path == current->GetFullPath()) selected = true;
    if (selected) break;
    last = current;
    current.reset();
    ++it;
  }
  store->ClearError();
  if (current)
    m_root = current;
  else if (last)
    m_root = last;
  return Common::Error();
}

Common::Error Restorer::RestoreTree() {
  if (!m_root) return MakeError(COMMON_LOCATION, kArchiveCorrupted);
  // A folder backed up with everything in it that held nothing.
  if (m_nothingBelowRoot) return Common::Error();
  Header::DataBaseTreeHolder* store = m_root->GetStore();
  if (!store) return MakeError(COMMON_LOCATION, kArchiveCorrupted);
  m_basePath.clear();
  m_skippedTrees.clear();
  m_landedAside.clear();
  if (std::shared_ptr<Header::Item> parent = m_root->GetParent()) m_basePath = parent->GetFullPath();
  else if (m_root->GetFullPath() != Common::WString{u'/'} && !m_root->GetFullPath().empty())
    m_basePath = Utility::FullPathGetParent(m_root->GetFullPath());
  store->ClearError();
  if (!(m_options & kRestoreOriginalLocation) && static_cast<unsigned int>(m_target->DriveType()) == 132)
    m_options |= kRestoreNoSecurity;
  m_target->ClearError();
  std::unique_ptr<rio_dir> start(m_target->OpenRIODir());
  if (!start) return restorer_cpp::Wrapped(m_target->GetError());
  // Slow input is read in its own order, and after a reboot the renames
  // are the callback's: both keep to one file at a time.
  m_dataParallel = !(m_options & (kRestoreArchiveOrder | kRestoreAfterReboot)) && !IsQM91FileArchive(m_version) &&
                   Common::OnlineProcessorCount() > 1;
  if (m_options & kRestoreOriginalLocation) {
    const Common::Error found = FindTopFolders(store);
    if (found.Failed()) return found;
    if (const Common::Error locked = LockPlaces(m_tops); locked.Failed()) return locked;
  }
  if (const Common::Error inTheWay = FindFoldersInTheWay(store, start.get()); inTheWay.Failed())
    return restorer_cpp::Wrapped(inTheWay);
  // The folders walked below `start` go before it does.
  ForgetWalk();
  struct WalkGuard {
    Restorer* self;
    ~WalkGuard() { self->ForgetWalk(); }
  } walkGuard{this};
  Common::Error walk;
  if (m_options & kRestoreArchiveOrder) {
    const Common::Error collated = CollateItems();
    if (collated.Failed()) return collated;
    try {
      std::unique_ptr<Dictionary::Iterator<Header::ItzamCoordinates>> sequence = store->GetSequentialIterator();
      for (; sequence && sequence->IsValid(); sequence->Move()) {
        std::shared_ptr<Header::Item> item = store->GetItem(sequence.get());
        if (store->IsErrorPending()) return store->GetError();
        if (!item) break;
        if (!CorrectDirAndRestoreItem(item, start.get(), walk)) break;
      }
    } catch (const Common::Error& thrown) {
      return thrown;
    }
    if (walk.Failed()) return restorer_cpp::Wrapped(walk);
    return Common::Error();
  }
  Header::ItemIterator it = restorer_cpp::ItemsFrom(store, m_root);
  while (it.IsValid()) {
    std::shared_ptr<Header::Item> item = *it;
    if (store->IsErrorPending()) return store->GetError();
    if (!item) break;
    if (Header::Item::IsItemPresentInSlice(item->GetStatus()) &&
        !CorrectDirAndRestoreItem(item, start.get(), walk))
      break;
    if (!(m_options & kRestoreMountPointContents) && item->GetFileType() == FILE_TYPE_MOUNT_POINT)
      it.DoNextSkipSubitems();
    else
      ++it;
  }
  if (walk.Failed()) return restorer_cpp::Wrapped(walk);
  return Common::Error();
}

Common::Error Restorer::CollateItems() {
  Header::DataBaseTreeHolder* store = m_root->GetStore();
  if (!store) return MakeError(COMMON_LOCATION, kArchiveCorrupted);
  try {
    Header::ItemIterator it = restorer_cpp::ItemsFrom(store, m_root);
    while (it.IsValid()) {
      std::shared_ptr<Header::Item> item = *it;
      if (store->IsErrorPending()) return store->GetError();
      if (!item) break;
      if (Header::Item::IsItemPresentInSlice(item->GetStatus())) {
        store->CollateItems(item);
        if (store->IsErrorPending()) return store->GetError();
      }
      if (!(m_options & kRestoreMountPointContents) && item->GetFileType() == FILE_TYPE_MOUNT_POINT)
        it.DoNextSkipSubitems();
      else
        ++it;
    }
  } catch (const Common::Error& thrown) {
    return thrown;
  }
  return Common::Error();
}

bool Restorer::Refuse(rio_dir* dir, const Common::WString& path, Common::Error& error) {
  Common::Error refusal =
      MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_PATH_NOT_CONFINED, path);
  // A retry would meet the same name again: only a pass-over goes on.
  if (GetContext()->ProcessError(dir, path.c_str(), refusal) == 2) return true;
  error = refusal;
  return false;
}

bool Restorer::StandsOnArchive(rio_dir* dir, const Common::WString& name) const {
  // Only a name the archive's files have is looked at (one open), so that
  // the other items cost nothing; the open follows a link at the name, and
  // the target reached through links to the archive's folder.
  // (Letter case aside, for a target that ignores it.)
  const auto same = [](const Common::WString& a, const Common::WString& b) {
    const auto lower = [](unsigned short c) { return c >= u'A' && c <= u'Z' ? static_cast<unsigned short>(c + 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](unsigned short x, unsigned short y) { return lower(x) == lower(y); });
  };
  bool named = false;
  for (const backupmedia::archive_file_identity& own : m_archiveFiles) named = named || same(own.leaf, name);
  if (!named) return false;
  std::unique_ptr<i_file> standing(dir->OpenI(name.c_str(), true));
  dir->ClearError();
  if (!standing) return false;
  unsigned long long device = 0, inode = 0;
  if (!FileIdentity(standing.get(), device, inode)) return false;
  for (const backupmedia::archive_file_identity& own : m_archiveFiles)
    if (own.device == device && own.inode == inode) return true;
  return false;
}

void Restorer::ForgetWalk() noexcept {
  m_walked.clear();
  m_walkedOpenFrom = 0;
  m_walkBase.reset();
  m_walkStart = nullptr;
  m_walkRootNamespace = false;
}

bool Restorer::CorrectDirAndRestoreItem(const std::shared_ptr<Header::Item>& item, rio_dir* start,
                                        Common::Error& error) {
  const Common::WString& path = item->GetFullPath();
  if (path == Common::WString{u'/'}) return true;
  if (!m_skippedTrees.empty() && InSkippedTree(path)) return true;
  if (start != m_walkStart || !m_walkBase) {
    ForgetWalk();
    std::unique_ptr<i_dir::iterator> self(start->GetSelfIterator());
    const bool rootNamespace = self && self->FileType() == FILE_TYPE_DRIVES_ROOT;
    self.reset();
    start->ClearError();
    std::unique_ptr<rio_dir> base(start->OpenRIODir());
    if (!base) {
      error = start->GetError();
      return false;
    }
    m_walkBase = std::move(base);
    m_walkStart = start;
    m_walkRootNamespace = rootNamespace;
    m_walkBudget = restorer_cpp::WalkedFoldersBudget(false);
    m_walkBudgetRaised = false;
  }
  const bool original = (m_options & kRestoreOriginalLocation) != 0;
  const unsigned short separator = start->PathSeparator();
  const std::vector<Common::WString> pieces = TargetFolders(path, separator, m_walkRootNamespace);
  if (!original && !m_walkRootNamespace && LandsOnAnotherItem(item, pieces, TargetName(item, separator), error))
    return false;
  // At the original location the item's top folder is its root: links on
  // the way to it are the system's own (/home on another disk), below it
  // none is followed.
  const std::size_t top = original ? TopFolderDepth(path) : 0;
  std::size_t kept = 0;
  while (kept < pieces.size() && kept < m_walked.size() && m_walked[kept].piece == pieces[kept]) ++kept;
  // Only the deepest levels stay open past the descriptor budget: an item
  // above them is reached from the start again, and the levels opened on
  // the way stay open for the items after it, so a walk climbing a chain
  // deeper than the budget opens its folders again only once per budget's
  // worth of levels, never once per item.
  if (kept > 0 && !m_walked[kept - 1].dir) kept = 0;
  m_walked.resize(kept);
  m_walkedOpenFrom = std::min(m_walkedOpenFrom, kept);
  rio_dir* dir = kept == 0 ? m_walkBase.get() : m_walked[kept - 1].dir.get();
  // What the last item's restore left pending there is not this item's.
  dir->ClearError();
  for (std::size_t at = kept; at < pieces.size(); ++at) {
    const Common::WString& piece = pieces[at];
    if (!IsSafeRestoreName(piece, separator, original)) return Refuse(dir, path, error);
    // A folder this restore made aside stands under its temporary name.
    const Common::WString aside = GetContext()->FolderMadeAsideName(restorer_cpp::DirPath(dir), piece);
    const Common::WString& onDisk = aside.empty() ? piece : aside;
    std::unique_ptr<i_dir::iterator> existing(dir->GetIterator(onDisk.c_str()));
    const bool exists = existing && !existing->IsErrorPending();
    // Elsewhere, a link standing where the item's folder goes, one the
    // target held or one this restore made, is never followed: over a
    // target that resolves links on open it would lead out of it. At the
    // original location only the way to the item's top folder may go
    // through links: a system's own linked folders (/home on another disk)
    // stay usable.
    const bool link = exists && (!original || at >= top) && existing->FileType() == FILE_TYPE_SYMLINK;
    existing.reset();
    dir->ClearError();
    if (link) return Refuse(dir, path, error);
    if (!exists) {
      dir->CreateDir(onDisk.c_str(), nullptr);
      if (dir->IsErrorPending()) {
        error = dir->GetError();
        if (restorer_cpp::CannotBeMade(error) && !error.Contains(File::kCanceled) && restorer_cpp::IsImmutableFolder(dir)) {
          // The folder's own item said it was left out with everything in
          // it: so are the items below it.
          Common::WString folderPath = path;
          for (std::size_t up = at; up < pieces.size() && !folderPath.empty(); ++up)
            folderPath.resize(folderPath.find_last_of(u'/') == Common::WString::npos ? 0 : folderPath.find_last_of(u'/'));
          if (!folderPath.empty()) {
            dir->ClearError();
            error = Common::Error();
            m_skippedTrees.push_back(folderPath);
            return true;
          }
        }
        return false;
      }
      GetContext()->NoteFolderCreated(dir, onDisk);
    }
    if (const FolderWalkSeam seam = restorer_cpp::g_folderWalkSeam.load()) {
      seam(Common::WStringToUtf8(restorer_cpp::DirPath(dir) + onDisk).c_str());
      dir->ClearError();
    }
    std::unique_ptr<rio_dir> sub(dir->OpenDir(onDisk.c_str()));
    if (!sub || dir->IsErrorPending()) {
      error = dir->GetError();
      if (error.IsSuccess()) error = MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kAccessDenied,
                                                                 TEXT_FILE_PATH_NOT_CONFINED, path);
      return false;
    }
    std::unique_ptr<i_dir::iterator> subSelf(sub->GetSelfIterator());
    if (!subSelf || sub->IsErrorPending()) {
      error = sub->GetError();
      if (error.IsSuccess()) error = MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kAccessDenied,
                                                                 TEXT_FILE_PATH_NOT_CONFINED, path);
      return false;
    }
    subSelf.reset();
    if (original && at + 1 == top) {
      // Below the top folder through its confined view, so that a link
      // made there while the restore runs is not followed either. A
      // folder that cannot give one (not a local one) keeps the checks
      // above.
      ioctl_confined_view view;
      view.code = kIoctlConfinedView;
      sub->IOCTL(view);
      std::unique_ptr<rio_dir> confined(view.confined);
      const Common::Error refused = sub->GetError();
      sub->ClearError();
      if (refused.Failed() && refused.GetCode() != File::kUnsupported) {
        error = refused;
        return false;
      }
      if (confined) {
        // The commit's renames, links and folder times below it go the
        // same way.
        GetContext()->AddConfinedRoot(std::unique_ptr<rio_dir>(confined->OpenRIODir()));
        sub = std::move(confined);
      }
    }
    // Each level is reached from its parent's open folder and kept open
    // for the items below and after it, as a folder holds a descriptor
    // up to the budget (the chain of a tree as deep as a stored path may
    // go fits the usual hard limit); past it the shallowest open level
    // goes.
    if (m_walked.size() - m_walkedOpenFrom >= m_walkBudget && !m_walkBudgetRaised) {
      m_walkBudget = restorer_cpp::WalkedFoldersBudget(true);
      m_walkBudgetRaised = true;
    }
    if (m_walked.size() - m_walkedOpenFrom >= m_walkBudget) m_walked[m_walkedOpenFrom++].dir.reset();
    m_walked.push_back(WalkedFolder{piece, std::move(sub)});
    dir = m_walked.back().dir.get();
  }
  if (original && item->IsFolder() && LeadsToTopFolder(path)) {
    // A folder above the top folder is only the way to it, not something
    // the backup was asked for: one that stands (a real folder, or a link,
    // the system's own way to it) keeps its mode, owner and times, and the
    // walk goes through it. Only one that is gone is made again as stored.
    std::unique_ptr<i_dir::iterator> existing(dir->GetIterator(item->GetName().c_str()));
    const bool standing = existing && !existing->IsErrorPending() &&
                          (existing->FileType() == FILE_TYPE_SYMLINK ||
                           static_cast<unsigned int>(existing->FileType()) >= FILE_TYPE_DIRECTORY);
    existing.reset();
    dir->ClearError();
    if (standing) return true;
  }
  const unsigned char swept = SweepKilledLeftovers(dir, Utility::FullPathGetParent(path));
  const bool ownFolder = (swept & kSweptOwn) != 0;
  m_inAside = (swept & kSweptAside) != 0;
  m_inAppendOnly = (swept & kSweptAppendOnly) != 0;
  if (m_callback) m_callback->OnBeforeRestoreItem(dir, path);
  return RestoreOneItem(item, dir, !Utility::FileTypeIsTopmost(item->GetFileType()), error, ownFolder);
}

bool Restorer::LandsOnAnotherItem(const std::shared_ptr<Header::Item>& item, const std::vector<Common::WString>& pieces,
                                  const Common::WString& finalName, Common::Error& error) {
  // A tree from outside may name one place twice: "/x//f" lands where
  // "/x/f" does. The later would take the earlier's place and the restore
  // end as if both were there, so it is damage, found before either is
  // written over. Only an item whose path is not where it lands can meet
  // another: that one is looked up by where it lands.
  Common::WString landing = m_basePath;
  const auto append = [&landing](const Common::WString& piece) {
    if (landing.empty() || landing.back() != u'/') landing.push_back(u'/');
    landing += piece;
  };
  for (const Common::WString& piece : pieces) append(piece);
  append(finalName);
  if (landing == item->GetFullPath()) return false;
  Header::DataBaseTreeHolder* store = m_root ? m_root->GetStore() : nullptr;
  const auto [landed, first] = m_landedAside.emplace(landing, item->GetFullPath());
  bool twice = !first && landed->second != item->GetFullPath();
  if (!twice && store) {
    const Header::DataBaseTreeHolder::Iterator at = store->GetItemIterator(landing);
    const std::shared_ptr<Header::Item> other = at.IsValid() ? store->Get(at) : nullptr;
    // (A failed look-up is the walk's to meet and name.)
    twice = other && Header::Item::IsItemPresentInSlice(other->GetStatus()) && !(other->IsFolder() && item->IsFolder());
  }
  if (!twice) return false;
  error = ItemDamage(item->GetFullPath(), "the item tree names it twice in its folder");
  return true;
}

std::vector<Common::WString> Restorer::TargetFolders(const Common::WString& path, unsigned short separator,
                                                    bool rootNamespace) const {
  Common::WString relative = Utility::FullPathGetParent(path);
  if (relative == Common::WString{u'/'} && m_basePath.empty()) relative.clear();
  bool absolute = m_basePath.empty();
  if (!m_basePath.empty() && relative.compare(0, m_basePath.size(), m_basePath) == 0)
    relative.erase(0, m_basePath.size());
  if (!relative.empty() && !(m_options & kRestoreOriginalLocation) && !rootNamespace)
    relative = Utility::NormalizePathForNonOriginalLocationRestore(relative, absolute, separator == u'/');
  while (!relative.empty() && relative.front() == u'/') relative.erase(0, 1);
  std::vector<Common::WString> pieces;
  if (!relative.empty()) pieces = restorer_cpp::Split(relative);
  return pieces;
}

Common::WString Restorer::TargetName(const std::shared_ptr<Header::Item>& item, unsigned short separator) const {
  Common::WString finalName = item->GetName();
  const file_type type = item->GetFileType();
  if (!restorer_cpp::IsAppEntry(type) && !(m_options & kRestoreOriginalLocation)) {
    // Only a topmost object's name is a root ("C:"); a link or a mount
    // point is named as the folders of its contents' paths are.
    if (!Utility::FileTypeIsTopmost(type))
      Utility::NormalizeFileForNonOriginalLocationRestore(finalName, separator == u'/');
    else
      finalName = Utility::NormalizeRootForNonOriginalLocationRestore(finalName);
  }
  return finalName;
}

Common::Error Restorer::FindFoldersInTheWay(Header::DataBaseTreeHolder* store, rio_dir* start) {
  // A folder with entries no point holds, or a mount point, where the
  // point has a file or a link refuses the restore: found here, before
  // anything is written, the refusal leaves the target as it was. Only a
  // native target is looked at by path (one statx an item); the walk checks
  // again at each entry, and elsewhere only there.
  if (GetContext()->IsRenameAfterReboot() || !m_target->IsNativePath()) return Common::Error();
  std::unique_ptr<i_dir::iterator> self(start->GetSelfIterator());
  const bool rootNamespace = self && self->FileType() == FILE_TYPE_DRIVES_ROOT;
  self.reset();
  start->ClearError();
  if (rootNamespace) return Common::Error();
  // A target that holds nothing yet (most often one the restore made) has
  // no folder in any item's way: the pass over the item tree, as long as
  // the walk's own, is spared. One that cannot be listed is looked at.
  std::unique_ptr<i_dir::iterator> listing(start->GetIterator());
  const bool empty = listing && listing->IsErrorPending() && listing->PeekError().GetCode() == File::kEof;
  listing.reset();
  start->ClearError();
  if (empty) return Common::Error();
  const unsigned short* rootText = m_target->FullPath();
  m_target->ClearError();
  std::string root = rootText != nullptr ? Common::WStringToUtf8(Common::WString(rootText)) : std::string();
  while (!root.empty() && root.back() == '/') root.pop_back();
  const unsigned short separator = start->PathSeparator();
  Common::Error error;
  // The items of a folder come one after another: where their folder is
  // missing from the target (a fresh one, most often), no name of it can
  // hold a folder, and one stat of the folder spares one for each item.
  // It follows links as the items' lstat does on its way down.
  std::string lastParent;
  bool parentKnown = false, lastParentIsFolder = false;
  try {
    Header::ItemIterator it = restorer_cpp::ItemsFrom(store, m_root);
    while (it.IsValid()) {
      std::shared_ptr<Header::Item> item = *it;
      if (store->IsErrorPending() || !item) break;
      if (!(m_options & kRestoreMountPointContents) && item->GetFileType() == FILE_TYPE_MOUNT_POINT)
        it.DoNextSkipSubitems();
      else
        ++it;
      if (item->IsFolder() || !Header::Item::IsItemPresentInSlice(item->GetStatus()) ||
          item->GetFullPath() == Common::WString{u'/'})
        continue;
      const std::vector<Common::WString> pieces = TargetFolders(item->GetFullPath(), separator, false);
      const Common::WString finalName = TargetName(item, separator);
      std::string at = root;
      for (const Common::WString& piece : pieces) at += "/" + Common::WStringToUtf8(piece);
      if (!parentKnown || at != lastParent) {
        struct stat parent {};
        lastParent = at;
        parentKnown = true;
        lastParentIsFolder = ::stat(at.empty() ? "/" : at.c_str(), &parent) == 0 && S_ISDIR(parent.st_mode);
      }
      if (!lastParentIsFolder) continue;
      at += "/" + Common::WStringToUtf8(finalName);
      // One statx as the lstat it stands for: a mount point at a file's
      // name is in its way too.
      struct statx standing {};
      if (::statx(AT_FDCWD, at.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &standing) != 0) continue;
      const bool mounted = (standing.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                           (standing.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
      if (!S_ISDIR(standing.stx_mode) && !mounted) continue;
      // Only the folder's parent is opened, through the target as the walk
      // goes; a way the walk would refuse (a link) is left to it.
      const std::size_t top = (m_options & kRestoreOriginalLocation) ? TopFolderDepth(item->GetFullPath()) : 0;
      std::unique_ptr<rio_dir> dir(start->OpenRIODir());
      start->ClearError();
      for (std::size_t depth = 0; depth < pieces.size() && dir; ++depth) {
        const Common::WString& piece = pieces[depth];
        std::unique_ptr<i_dir::iterator> entry(dir->GetIterator(piece.c_str()));
        const file_type kind = entry && !entry->IsErrorPending() ? entry->FileType() : FILE_TYPE_REGULAR;
        const bool folder = kind == FILE_TYPE_SYMLINK ? depth < top
                                                      : static_cast<unsigned int>(kind) >= FILE_TYPE_DIRECTORY;
        entry.reset();
        dir->ClearError();
        std::unique_ptr<rio_dir> sub(folder ? dir->OpenDir(piece.c_str()) : nullptr);
        dir->ClearError();
        dir = std::move(sub);
      }
      if (dir && HoldingFolderInTheWay(item, dir.get(), finalName, error)) return error;
    }
  } catch (const Common::Error&) {
    // The walk itself meets it and says so.
  }
  store->ClearError();
  return Common::Error();
}

unsigned char Restorer::SweepKilledLeftovers(rio_dir* dir, const Common::WString& parent) {
  if (GetContext()->IsRenameAfterReboot()) return 0;
  Common::WString here = restorer_cpp::DirPath(dir);
  const auto [swept, first] = m_swept.emplace(here, 0);
  if (!first) return swept->second;
  while (here.size() > 1 && here.back() == u'/') here.pop_back();
  const std::size_t slash = here.find_last_of(u'/');
  const Common::WString above = slash == Common::WString::npos || slash == 0 ? Common::WString{u'/'} : here.substr(0, slash);
  // A folder this restore made holds only what it puts there. The mark
  // that covers its temporary names lies where its parent's does.
  if (GetContext()->IsOwnEntry(here)) {
    swept->second = kSweptOwn | (GetContext()->InFolderMadeAside(here) ? kSweptAside : 0);
    // In a folder made aside no mark is wanted: the mark in the folder it
    // was made in, put before it was, covers it whole. A folder made in an
    // append-only one, which can hold no mark, holds its own.
    const auto base = m_markBase.find(above);
    Common::WString aboveKey = above;
    if (aboveKey.back() != u'/') aboveKey.push_back(u'/');
    auto aboveSwept = m_swept.find(aboveKey);
    if (aboveSwept == m_swept.end()) aboveSwept = m_swept.find(above);
    const bool aboveAppendOnly = aboveSwept != m_swept.end() && (aboveSwept->second & kSweptAppendOnly) != 0;
    m_markBase[here] = aboveAppendOnly && !(swept->second & kSweptAside) ? restorer_cpp::DirPath(dir)
                       : base != m_markBase.end() && !(swept->second & kSweptAside) ? base->second
                                                                                    : Common::WString();
    return swept->second;
  }
  if (restorer_cpp::IsAppendOnlyFolder(dir)) {
    // Nothing a killed restore left here could be removed, nor can this
    // restore's mark or temporary names be: none goes in.
    swept->second = kSweptAppendOnly;
    m_markBase[here] = Common::WString();
    return swept->second;
  }
  Header::DataBaseTreeHolder* store = m_root ? m_root->GetStore() : nullptr;
  if (store == nullptr) return 0;
  // A killed restore's mark is taken over (it goes when this one ends);
  // this restore's own goes in before its first temporary name here
  // (MarkBeforeTemporary). The point's own entry at the mark's name is a
  // user's file: no mark there.
  Common::WString markPath = parent;
  if (markPath.empty() || markPath.back() != u'/') markPath.push_back(u'/');
  markPath += RestoreContext::RestoreMarkName();
  const bool markHeld = store->Get(markPath) != nullptr;
  store->ClearError();
  const bool killedMark = !markHeld && RestoreContext::HoldsRestoreMark(dir);
  const Common::WString dirPath = restorer_cpp::DirPath(dir);
  m_markBase[here] = markHeld ? Common::WString() : dirPath;
  if (killedMark) {
    GetContext()->NoteRestoreMark(dirPath);
    m_marksPut.insert(dirPath);
  }
  // Leftovers, folders made aside among them, are looked for only under a
  // killed restore's mark: in this folder, or in one above it that the
  // walk found marked (the killed restore made the folders between). A
  // name that merely looks like a temporary one, anywhere else, is a
  // user's entry.
  if (!killedMark && m_marked.count(above) == 0) return 0;
  m_marked.insert(here);
  // The temporary name of an item: 8 units of the name alphabet, "~", the
  // item's name, "~" (a folder made aside has a "W" for the eighth unit).
  // Only a name whose middle is an item of the point in this folder is
  // taken for a leftover.
  const auto random = [](unsigned short unit) { return (unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'V'); };
  std::vector<Common::WString> leftovers, folders, madeAside, keptFiles;
  if (std::unique_ptr<i_dir::iterator> it(dir->GetIterator()); it) {
    for (; !it->IsErrorPending(); it->Next()) {
      const unsigned short* entry = it->FileName();
      if (entry == nullptr) continue;
      const Common::WString name(entry);
      const bool folder = it->FileType() == FILE_TYPE_DIRECTORY;
      if (name.size() < 11 || name[8] != u'~' || name.back() != u'~') continue;
      // An entry that stood, kept aside by the killed restore: the user's
      // own, whatever point the name's item is in, and put back below.
      if (RestoreContext::IsKeptTempName(name)) {
        (folder ? folders : keptFiles).push_back(name);
        continue;
      }
      const bool aside = folder && RestoreContext::IsFolderTempName(name);
      bool named = true;
      for (std::size_t i = 0; i < 8 && named && !aside; ++i) named = random(name[i]);
      if (!named) continue;
      Common::WString path = parent;
      if (path.empty() || path.back() != u'/') path.push_back(u'/');
      path += name.substr(9, name.size() - 10);
      const std::shared_ptr<Header::Item> held = store->Get(path);
      store->ClearError();
      // A folder a restore made aside for a folder of its point holds only
      // what that restore wrote: it goes whole.
      if (held && aside) {
        madeAside.push_back(name);
        continue;
      }
      if (held && !folder) leftovers.push_back(name);
      if (held && folder && !held->IsFolder()) folders.push_back(name);
    }
  }
  dir->ClearError();
  for (const Common::WString& name : leftovers) {
    dir->Remove(name.c_str());
    dir->ClearError();
  }
  // A file or link the killed restore kept aside: before the entry that
  // was to replace it took its name, it goes back there; after, it was to
  // go (a second name of a file that still stands, or one replaced).
  for (const Common::WString& name : keptFiles) {
    if (restorer_cpp::PutBackWhereFree(dir, name)) continue;
    dir->Remove(name.c_str());
    dir->ClearError();
  }
  for (const Common::WString& name : madeAside) {
    if (!RestoreContext::RemoveFolderTree(dir, name)) {
      const Common::WString shown = restorer_cpp::DirPath(dir) + name;
      GetContext()->Warn(MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kRemoveError, TEXT_FILE_REMOVE_ERROR, shown),
                         shown);
    }
    dir->ClearError();
  }
  // A folder under such a name is one a commit set aside for a file or
  // link of its point (only one whose entries a point holds is). Killed
  // before that entry took its name, the folder goes back there, and this
  // restore judges it as any folder standing at the name; killed after,
  // the folder was to go.
  for (const Common::WString& name : folders) {
    if (restorer_cpp::PutBackWhereFree(dir, name)) continue;
    if (!RestoreContext::RemoveFolderTree(dir, name)) {
      const Common::WString shown = restorer_cpp::DirPath(dir) + name;
      GetContext()->Warn(MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kRemoveError, TEXT_FILE_REMOVE_ERROR, shown),
                         shown);
    }
    dir->ClearError();
  }
  return 0;
}

void Restorer::MarkBeforeTemporary(rio_dir* dir) {
  if (GetContext()->IsRenameAfterReboot()) return;
  const Common::WString dirPath = restorer_cpp::DirPath(dir);
  Common::WString here = dirPath;
  while (here.size() > 1 && here.back() == u'/') here.pop_back();
  const auto base = m_markBase.find(here);
  if (base == m_markBase.end() || base->second.empty()) return;
  if (!m_marksPut.insert(base->second).second) return;
  std::unique_ptr<rio_dir> opened;
  rio_dir* at = dir;
  if (base->second != dirPath) {
    Common::Error error;
    opened = OpenRestoreDir(GetContext()->RootFor(base->second), base->second, error);
    at = opened.get();
  }
  // Without it a killed restore's names here are merely left, not taken
  // for a user's.
  if (at != nullptr && RestoreContext::PutRestoreMark(at)) GetContext()->NoteRestoreMark(base->second);
}

Common::Error Restorer::LockPlaces(const std::vector<Common::WString>& places) {
  // Only a folder of this system's own tree can be locked; a file system
  // read through a driver of its own is this process's alone.
  if (!m_target->IsNativePath()) return Common::Error();
  const unsigned short* rootText = m_target->FullPath();
  m_target->ClearError();
  if (rootText == nullptr) return Common::Error();
  std::string root = Common::WStringToUtf8(Common::WString(rootText));
  while (!root.empty() && root.back() == '/') root.pop_back();
  std::vector<std::string> paths;
  for (const Common::WString& place : places) {
    std::string path = root + Common::WStringToUtf8(place);
    paths.push_back(path.empty() ? std::string("/") : path);
  }
  return m_placeLock.Acquire(
      paths,
      [this](const std::string& busy) {
        m_waitedForPlace = true;
        // A warning, so that the user hears of it while the wait lasts.
        Common::Event(Common::kEventWarning,
                      MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kLockError, TEXT_ARCHIVE_RESTORE_WAITS,
                                                  Common::Utf8ToWString(busy)));
      },
      [this] { return IsCanceled() || GetContext()->GetCanceled(); });
}

Common::Error Restorer::FindTopFolders(Header::DataBaseTreeHolder* store) {
  m_tops.clear();
  m_topKnown = false;
  // Tree order, past each marked folder's contents: only the way down to
  // the tops is read.
  try {
    Header::ItemIterator it = restorer_cpp::ItemsFrom(store, m_root);
    while (it.IsValid()) {
      std::shared_ptr<Header::Item> item = *it;
      if (store->IsErrorPending()) return store->GetError();
      if (!item) break;
      if (item->IsFolder() && item->IsRestoreBase()) {
        m_tops.push_back(item->GetFullPath());
        it.DoNextSkipSubitems();
      } else {
        ++it;
      }
    }
  } catch (const Common::Error& thrown) {
    return thrown;
  }
  store->ClearError();
  return Common::Error();
}

std::size_t Restorer::TopFolderDepth(const Common::WString& path) {
  const Common::WString parent = Utility::FullPathGetParent(path);
  if (m_topKnown && parent == m_topParent) return m_topDepth;
  Common::WString top;
  for (const Common::WString& candidate : m_tops) {
    const bool holds = parent == candidate || (parent.size() > candidate.size() &&
                                               parent.compare(0, candidate.size(), candidate) == 0 &&
                                               (candidate.back() == u'/' || parent[candidate.size()] == u'/'));
    if (holds && (top.empty() || candidate.size() < top.size())) top = candidate;
  }
  std::size_t depth = std::numeric_limits<std::size_t>::max();
  if (!top.empty()) {
    if (!m_basePath.empty() && top.compare(0, m_basePath.size(), m_basePath) == 0) top.erase(0, m_basePath.size());
    while (!top.empty() && top.front() == u'/') top.erase(0, 1);
    depth = top.empty() ? 0 : restorer_cpp::Split(top).size();
  }
  m_topKnown = true;
  m_topParent = parent;
  m_topDepth = depth;
  return depth;
}

bool Restorer::LeadsToTopFolder(const Common::WString& path) const {
  for (const Common::WString& top : m_tops)
    if (top.size() > path.size() + 1 && top.compare(0, path.size(), path) == 0 && top[path.size()] == u'/') return true;
  return false;
}

bool Restorer::RestoreOneItem(const std::shared_ptr<Header::Item>& item, rio_dir* dir, bool useTemporary,
                              Common::Error& error, bool ownFolder) {
  RestoreContext* context = GetContext();
  const bool original = (m_options & kRestoreOriginalLocation) != 0;
  const unsigned short separator = dir->PathSeparator();
  const Common::WString finalName = TargetName(item, separator);
  const file_type type = item->GetFileType();
  if (!IsSafeRestoreName(finalName, separator, original)) return Refuse(dir, item->GetFullPath(), error);
  if (StandsOnArchive(dir, finalName)) {
    // Never passed over: the restore reads on from the file it would
    // replace. The walk stops, and what it wrote goes back.
    error = MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kAccessDenied, TEXT_ARCHIVE_ITEM_ON_ARCHIVE,
                                        restorer_cpp::DirPath(dir) + finalName);
    return false;
  }
  const bool folder = item->IsFolder();
  if (m_inAppendOnly && !context->IsRenameAfterReboot()) {
    // An append-only folder takes new names but renames and removes none:
    // what stands at the item's name can be neither replaced nor set aside,
    // so the item is left out with a warning (a folder with everything in
    // it); a folder that stands at a folder's name is restored into.
    std::unique_ptr<i_dir::iterator> standing(dir->GetIterator(finalName.c_str()));
    const bool found = standing && !standing->IsErrorPending();
    const file_type kind = found ? standing->FileType() : FILE_TYPE_REGULAR;
    standing.reset();
    dir->ClearError();
    const bool standingFolder =
        found && static_cast<unsigned int>(kind) >= FILE_TYPE_DIRECTORY && !Utility::FileTypeIsLink(kind);
    if (found && !(folder && standingFolder)) {
      const Common::WString shown = restorer_cpp::DirPath(dir) + finalName;
      context->Warn(MakeErrorWithMessageAndPath(COMMON_LOCATION, kItemSkipped,
                                                folder ? TEXT_ARCHIVE_FOLDER_IN_APPEND_ONLY : TEXT_ARCHIVE_ITEM_IN_APPEND_ONLY,
                                                shown),
                    shown);
      if (folder) m_skippedTrees.push_back(item->GetFullPath());
      return true;
    }
  }
  Common::WString name = finalName;
  // In a folder this restore made aside, a file has nothing to write over
  // and no original to keep aside: it is written under its own name, with no
  // rename at the commit (a rename a file cost as much kernel time as
  // writing a small one). A hard link's members and what is not a regular
  // file keep the temporary name and its rename.
  // So is any entry in an append-only folder, which could rename none
  // (nothing stands at its name there).
  m_inPlace = useTemporary && (m_inAside || m_inAppendOnly) && !folder && type == FILE_TYPE_REGULAR &&
              !item->GetHardLinked() && !context->IsRenameAfterReboot();
  const bool ownName = m_inAppendOnly && !context->IsRenameAfterReboot();
  if (useTemporary && !folder && !m_inPlace && !ownName) {
    name = Utility::GenerateTempEntryName(finalName);
    MarkBeforeTemporary(dir);
  }

  if (static_cast<unsigned int>(type) == FILE_TYPE_DIRECTORY) {
    bool skipped = false;
    if (!MoveOtherKindAside(item, dir, finalName, error, skipped)) return false;
    if (skipped) return true;
  } else if (!folder && !ownFolder && HoldingFolderInTheWay(item, dir, finalName, error)) {
    // (In a folder this restore made nothing but its own entries stands, and
    // the point holds no folder at a file's name: the look, a lookup of a new
    // name racing the data workers' writes in that folder, is spared there.)
    return false;
  }

  std::unique_ptr<i_dir::iterator> existing;
  // A file written under a temporary name with no overwrite rule to judge
  // it by never asks what stands at its name: the commit does. Only its
  // failure asks, below, to know what to clean up.
  const bool lookLater = !folder && (name != finalName || m_inPlace) && !(m_options & kOverwriteRules);
  if (folder) {
    std::unique_ptr<rio_dir> sub(dir->OpenDir(finalName.c_str()));
    if (sub) existing.reset(sub->GetSelfIterator());
  } else if (!lookLater) {
    existing.reset(dir->GetIterator(finalName.c_str()));
  }
  if (existing && existing->IsErrorPending()) existing.reset();
  dir->ClearError();
  const bool existed = existing != nullptr;
  // A folder of this name this restore already made aside in this folder:
  // the item tree names the one name twice there, which no file system
  // holds. Damage, never a name taken while the restore ran.
  if (folder && !existed && !context->FolderMadeAsideName(restorer_cpp::DirPath(dir), finalName).empty()) {
    error = ItemDamage(item->GetFullPath(), "the item tree names it twice in its folder");
    return false;
  }
  // A folder where nothing stood, in a folder that did, is made under a
  // temporary name and takes its own at the final commit: what a killed
  // restore leaves is then only names the next one knows for its own, and
  // what lies inside needs neither a temporary name nor a rename.
  // Only where nothing at all stands: an entry an overwrite rule kept is
  // judged as it always was.
  const bool aside = type == FILE_TYPE_DIRECTORY && !existed && useTemporary && !m_inAside && !ownName && !original &&
                     !context->IsRenameAfterReboot() && [&] {
                       std::unique_ptr<i_dir::iterator> standing(dir->GetIterator(finalName.c_str()));
                       const bool found = standing && !standing->IsErrorPending();
                       standing.reset();
                       dir->ClearError();
                       return !found;
                     }();
  if (aside) {
    name = RestoreContext::FolderTempName(finalName);
    MarkBeforeTemporary(dir);
  }
  const auto existedBefore = [&] {
    if (!lookLater) return existed;
    std::unique_ptr<i_dir::iterator> standing(dir->GetIterator(finalName.c_str()));
    const bool found = standing && !standing->IsErrorPending();
    standing.reset();
    dir->ClearError();
    return found;
  };

  // A folder that stood before gets its mode and time back if the restore
  // is rolled back.
  if (existed && type == FILE_TYPE_DIRECTORY)
    context->NoteFolderBefore(dir, finalName, existing->UnixPermissions() & 07777, existing->ModificationTime());

  context->StartBlock(item->GetSizeOnDisk());
  const long long position = context->GetCurrentPos();
  bool handled = false;
  std::array<long long, 2> times{};
  unsigned int inodeFlags = 0;
  const Common::WString stored = name;
  m_finalName = finalName;
  if (!RestoreItem(item, dir, error, name, existing.get(), position, handled, times, inodeFlags)) {
    if (error.Failed() && stored != finalName && !existedBefore()) {
      dir->Remove(stored.c_str());
      dir->ClearError();
    }
    // A folder made for an item whose restore then failed is taken back
    // too (only while empty): no rollback knows of it yet.
    if (error.Failed() && !existed && folder) {
      dir->RemoveDir((aside ? stored : finalName).c_str());
      dir->ClearError();
    }
    if (handled) context->EndBlock();
    return error.IsSuccess();
  }
  if (!aside && !name.empty() && name != finalName && !m_queued) {
    error = context->ScheduleRename(dir, name, finalName, item->GetShortName(), inodeFlags, position);
    if (error.Failed()) return false;
  }
  if (aside && !name.empty())
    context->NoteFolderMadeAside(dir, name, finalName);
  else if (folder && !existed && !name.empty())
    context->NoteFolderCreated(dir, finalName);
  if (m_queuedAway)
    context->EndBlockAway();
  else
    context->EndBlock();
  if (!folder) context->OnFileRestored(dir, finalName);
  if (type == FILE_TYPE_DIRECTORY && !name.empty()) {
    unsigned int mode = 0;
    const bool held = HoldFolderOpen(dir, name, finalName, inodeFlags, context, mode);
    if (m_options & kRestoreTouch) times = {0, 0};
    const Common::Error ignored =
        context->ScheduleRestoreDirectoryParams(finalName, dir, static_cast<unsigned long long>(times[0]),
                                                static_cast<unsigned long long>(times[1]), held ? &mode : nullptr);
    (void)ignored;
  }
  return true;
}

bool Restorer::InSkippedTree(const Common::WString& path) const {
  for (const Common::WString& top : m_skippedTrees)
    if (path.size() > top.size() + 1 && path.compare(0, top.size(), top) == 0 && path[top.size()] == u'/') return true;
  return false;
}

bool Restorer::HeldByAPoint(const Common::WString& path) {
  const auto holds = [&](const std::shared_ptr<Header::Item>& tree) {
    Header::DataBaseTreeHolder* store = tree ? tree->GetStore() : nullptr;
    if (store == nullptr) return false;
    const std::shared_ptr<Header::Item> found = store->Get(path);
    store->ClearError();
    return found && Header::Item::IsItemPresentInSlice(found->GetStatus());
  };
  if (holds(m_root)) return true;
  std::lock_guard<std::mutex> guard(m_othersLock);
  for (unsigned int i = 0; m_otherLoader && i < m_otherCount; ++i) {
    if (i == m_others.size()) m_others.push_back(m_otherLoader(i));
    if (holds(m_others[i])) return true;
  }
  return false;
}

bool Restorer::HoldingFolderInTheWay(const std::shared_ptr<Header::Item>& item, rio_dir* dir,
                                     const Common::WString& finalName, Common::Error& error) {
  // After a reboot the renames are the callback's, which keeps no folder.
  if (GetContext()->IsRenameAfterReboot()) return false;
  std::unique_ptr<i_dir::iterator> standing(dir->GetIterator(finalName.c_str()));
  const bool found = standing && !standing->IsErrorPending();
  const file_type kind = found ? standing->FileType() : FILE_TYPE_REGULAR;
  const bool isFolder = found && static_cast<unsigned int>(kind) >= FILE_TYPE_DIRECTORY && !Utility::FileTypeIsLink(kind);
  const Common::WString shown = found ? restorer_cpp::DirPath(dir) + finalName : Common::WString();
  // A mount point, empty or not, file or folder, is the user's mount: the
  // commit could only fail on it, once everything else is written.
  const bool mounted = found && m_target->IsNativePath() && restorer_cpp::IsMountRoot(shown);
  const bool keep = (isFolder || mounted) && ShouldSkipOverwrite(item, dir, standing.get());
  standing.reset();
  dir->ClearError();
  if (mounted && !keep) {
    error = MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kRestoreError, TEXT_ARCHIVE_MOUNT_IN_THE_WAY, shown);
    return true;
  }
  if (!isFolder || keep) return false;
  // The commit would delete the folder with all it holds: that is only
  // done where a point of the archive holds each entry (an older point
  // restored over a newer one). An entry no point holds, or a folder that
  // cannot be listed, refuses the restore. The walk is breadth-first over
  // the folders it opens, never deeper than a path the kernel takes.
  struct Level {
    std::unique_ptr<rio_dir> dir;
    Common::WString path;  // the folder's path in the archive
  };
  std::vector<Level> pending;
  std::unique_ptr<rio_dir> top(dir->OpenDir(finalName.c_str()));
  dir->ClearError();
  bool unheld = !top;
  if (top) pending.push_back(Level{std::move(top), item->GetFullPath()});
  while (!unheld && !pending.empty()) {
    Level level = std::move(pending.back());
    pending.pop_back();
    std::unique_ptr<i_dir::iterator> it(level.dir->GetIterator());
    if (!it) {
      unheld = true;
      break;
    }
    for (; !it->IsErrorPending(); it->Next()) {
      const unsigned short* name = it->FileName();
      if (name == nullptr) continue;
      Common::WString path = level.path;
      path.push_back(u'/');
      path += name;
      if (!HeldByAPoint(path) || path.size() > 4096) {
        unheld = true;
        break;
      }
      if (it->FileType() == FILE_TYPE_DIRECTORY) {
        std::unique_ptr<rio_dir> sub(level.dir->OpenDir(name));
        level.dir->ClearError();
        if (!sub) {
          unheld = true;
          break;
        }
        pending.push_back(Level{std::move(sub), path});
      }
    }
    if (!unheld && it->GetError().GetCode() != File::kEof) unheld = true;
    level.dir->ClearError();
  }
  if (!unheld) return false;
  error = MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kRestoreError, TEXT_ARCHIVE_FOLDER_IN_THE_WAY, shown);
  return true;
}

bool Restorer::MoveOtherKindAside(const std::shared_ptr<Header::Item>& item, rio_dir* dir,
                                  const Common::WString& finalName, Common::Error& error, bool& skipped) {
  skipped = false;
  RestoreContext* context = GetContext();
  // After a reboot nothing is renamed by the restore itself.
  if (context->IsRenameAfterReboot()) return true;
  std::unique_ptr<i_dir::iterator> standing(dir->GetIterator(finalName.c_str()));
  const bool found = standing && !standing->IsErrorPending();
  const file_type kind = found ? standing->FileType() : FILE_TYPE_DIRECTORY;
  // What the overwrite rules keep is not moved either.
  const bool keep = found && ShouldSkipOverwrite(item, dir, standing.get());
  standing.reset();
  dir->ClearError();
  if (keep) return true;
  if (!found || (static_cast<unsigned int>(kind) >= FILE_TYPE_DIRECTORY && kind != FILE_TYPE_SYMLINK)) return true;
  // A link at an original place's top folder is the system's own way to
  // it; the confinement refuses it. Below a top, and anywhere in a
  // target, a link is a newer entry like any other: the rename moves the
  // link itself, and the folder is made anew at its name.
  if (kind == FILE_TYPE_SYMLINK && (m_options & kRestoreOriginalLocation) &&
      TopFolderDepth(item->GetFullPath()) == std::numeric_limits<std::size_t>::max())
    return true;
  const unsigned short* path = dir->FullPath();
  const Common::WString base = path != nullptr ? Common::WString(path) : Common::WString();
  // What this restore made itself, a link put there meanwhile included, is
  // never moved: the confinement judges it.
  if (context->IsOwnEntry(base + finalName)) return true;
  MarkBeforeTemporary(dir);
  const Common::WString kept = RestoreContext::KeptTempName(finalName);
  dir->Rename(finalName.c_str(), kept.c_str());
  if (Common::Error refused = dir->GetError(); refused.Failed()) {
    dir->ClearError();
    const Common::WString shown = restorer_cpp::DirPath(dir) + finalName;
    if (restorer_cpp::CannotBeMade(refused) && !refused.Contains(File::kCanceled)) {
      // Its flags are its owner's word that it stays: they are not
      // cleared to make room for an older folder, and the words name them.
      unsigned int flags = 0;
      const bool flagged = GetExt2Flags(dir, finalName.c_str(), flags).IsSuccess() &&
                           (flags & (kInodeFlagImmutable | kInodeFlagAppend)) != 0;
      dir->ClearError();
      Common::Error warning = MakeErrorWithMessageAndPath(
          COMMON_LOCATION, kItemSkipped, flagged ? TEXT_ARCHIVE_PROTECTED_ITEM_NOT_REPLACED : TEXT_ARCHIVE_ITEM_NOT_REPLACED,
          shown);
      warning.AddSuberror(refused);
      context->Warn(warning, shown);
      m_skippedTrees.push_back(item->GetFullPath());
      skipped = true;
      return true;
    }
    // A file with another bound over it: the user's mount, named as such.
    if (m_target->IsNativePath() && restorer_cpp::IsMountRoot(shown)) {
      error = MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kRestoreError, TEXT_ARCHIVE_MOUNT_IN_THE_WAY, shown);
      return false;
    }
    error = MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kRenameError, TEXT_FILE_RENAME_ERROR, shown);
    error.AddSuberror(refused);
    return false;
  }
  context->NoteFileKeptAside(base, kept, finalName);
  return true;
}

bool Restorer::RestoreItem(const std::shared_ptr<Header::Item>& item, rio_dir* dir, Common::Error& error,
                           Common::WString& name, i_dir::iterator* existing, long long position, bool& handled,
                           std::array<long long, 2>& times, unsigned int& inodeFlags) {
  times = {0, 0};
  m_queued = false;
  m_queuedAway = false;
  if (IsCanceled() || GetContext()->GetCanceled()) return false;
  if (!TakeItemThreadsTurn(error)) return false;
  if (ShouldSkipOverwrite(item, dir, existing)) {
    name.clear();
    return true;
  }
  // Left out before its set is linked: a link to the protected file, or one
  // renamed over it, would fail the whole commit, and the set's next name
  // then holds its data.
  if (item->GetHardLinked() && !item->IsFolder() && LeftOutAsProtected(dir)) {
    name.clear();
    return true;
  }
  if (item->GetHardLinked() && !item->IsFolder() &&
      !RestoreHardLink(item, dir, name, position, handled))
    return false;
  RestoreContext* context = GetContext();
  context->SetText(item->GetFullPath().c_str());
  restore_file_params params;
  params.callback = context;
  if (m_options & kRestoreNoSecurity) params.flags |= kRestoreFlagNoSecurity;
  if (m_options & kRestoreTouch) params.flags |= kRestoreFlagNoTimes;
  if (item->GetFileType() == FILE_TYPE_MOUNT_POINT) params.flags |= kRestoreFlagMountPoint;
  if (!item->IsFolder() && context->DeferFlushFor(dir)) params.flags |= kRestoreFlagFlushDeferred;
  if (m_inPlace) params.flags |= kRestoreFlagFreshName;
  // The rename, the folder hold and the commit's last phase set immutable
  // and append-only: set on the entry now, they would stop its own rename.
  if (!Utility::FileTypeIsTopmost(item->GetFileType())) params.flags |= kRestoreFlagLateFlagsDeferred;
  if (GoesToDataWorkers(*item, dir)) {
    // m_localDir is the folder's path now.
    if (m_batch && m_batch->path != m_localDir) QueueDataBatch();
    if (!m_batch) {
      auto batch = std::make_unique<DataBatch>();
      batch->dir.reset(dir->OpenRIODir());
      dir->ClearError();
      if (batch->dir) {
        batch->path = m_localDir;
        m_batch = std::move(batch);
      }
    }
    if (m_batch) {
      DataJob job;
      job.item = item;
      job.params = params;
      job.name = name;
      job.finalName = m_finalName;
      job.shown = m_localDir + m_finalName;
      job.position = position;
      job.blockSize = item->GetSizeOnDisk();
      m_batch->jobs.push_back(std::move(job));
      m_batch->bytes += std::max(item->GetSize(), 0LL);
      if (m_batch->jobs.size() >= restorer_cpp::kDataBatchFiles || m_batch->bytes >= restorer_cpp::kDataBatchBytes)
        QueueDataBatch();
      // The worker schedules the rename.
      m_queued = true;
      m_queuedAway = true;
      return true;
    }
  }
  std::unique_ptr<DataReader> reader = CreateDataReaderForItem(m_cache.get(), item, m_processor, true);
  if (!reader) {
    error = MakeErrorWithPath(COMMON_LOCATION, kItemDataUnavailable, item->GetFullPath());
    return false;
  }
  if (reader->IsErrorPending()) {
    error = MakeErrorWithPath(COMMON_LOCATION, kItemDataUnavailable, item->GetFullPath());
    error.AddSuberror(reader->GetError());
    return false;
  }
  params.reader = reader.get();
  if (Utility::FileTypeIsTopmost(item->GetFileType())) return RestoreRootItem(item, dir, name, params, error);
  DataReader* raw = reader.get();
  auto restorer = std::make_shared<ItemRestorer>(std::move(reader), params, dir, name, context, position, item,
                                                 restorer_cpp::DirPath(dir) + m_finalName);
  raw->SetItemRestorerCallback(restorer.get());
  // A deduplicated file's data comes from the hash processor: an item
  // thread writes it while the walker goes on once the archive is free.
  if (!item->IsFolder() && !restorer_cpp::IsAppEntry(item->GetFileType()) && item->IsDeduplicated() && m_processor &&
      m_processor->HasDedupCallback() && StartItemsProcessing()) {
    restorer->RenameWhenDone(m_finalName, item->GetShortName());
    // The stage has no bound and its workers fail nothing, so it takes the
    // item; were it refused, the walker would not wait for it.
    error = m_itemStage->Put(std::make_unique<ItemJob>(restorer));
    if (error.Failed()) return false;
    restorer->WaitItemProcessed();
    m_queued = true;
    error = restorer->GetError();
    return error.IsSuccess();
  }
  restorer->Process(false);
  error = restorer->GetError();
  if (error.IsSuccess() && !restorer->GetFileName().empty())
    error = CheckAgainstTree(*item, dir, restorer->GetFileName(), raw->GetFileTimes());
  if (error.IsSuccess() && !restorer->GetFileName().empty() && item->GetFileType() == FILE_TYPE_DIRECTORY)
    error = CheckFolderMade(*item, dir, restorer->GetFileName(), existing != nullptr);
  if (error.IsSuccess()) {
    TryToSetShortName(dir, item->GetName().c_str(), item->GetShortName().c_str(), context);
    name = restorer->GetFileName();
    if (item->IsFolder()) times = raw->GetFileTimes();
    inodeFlags = raw->GetInodeFlags();
  }
  raw->SetItemRestorerCallback(nullptr);
  return error.IsSuccess();
}

Common::Error Restorer::CheckAgainstTree(const Header::Item& item, rio_dir* dir, const Common::WString& name,
                                        const std::array<long long, 2>& times, long long restoredSize) const {
  // A hard link's later members carry their group's data, not a size of
  // their own.
  if (item.GetFileType() != FILE_TYPE_REGULAR || item.IsFolder() || item.IsDeduplicated() || item.IsBackupedByBlocks() ||
      item.GetHardLinked())
    return Common::Error();
  long long size = restoredSize;
  if (size < 0) {
    std::unique_ptr<i_dir::iterator> restored(dir->GetIterator(name.c_str()));
    dir->ClearError();
    if (!restored || restored->IsErrorPending() || restored->FileType() != FILE_TYPE_REGULAR) return Common::Error();
    size = restored->Size();
  }
  char reason[160] = {};
  if (size != item.GetSize()) {
    std::snprintf(reason, sizeof reason, "the item tree records %lld bytes, its data gave %lld", item.GetSize(), size);
  } else if (m_version >= kVersion52 && times[0] == 0 && times[1] == 0 && item.GetModificationTime() != 0) {
    // Every file this version writes carries its times chunk.
    std::snprintf(reason, sizeof reason, "its data carries no times chunk");
  } else {
    return Common::Error();
  }
  // The restored copy goes with the failure: it is not what was stored.
  dir->Remove(name.c_str());
  dir->ClearError();
  return ItemDamage(item.GetFullPath(), reason);
}

Common::Error Restorer::CheckFolderMade(const Header::Item& item, rio_dir* dir, const Common::WString& name,
                                       bool stood) const {
  std::unique_ptr<i_dir::iterator> made(dir->GetIterator(name.c_str()));
  dir->ClearError();
  if (!made || made->IsErrorPending()) return Common::Error();
  const file_type kind = made->FileType();
  made.reset();
  if (kind == FILE_TYPE_DIRECTORY) return Common::Error();
  const char* what = kind == FILE_TYPE_SYMLINK || kind == FILE_TYPE_SYMLINK_2 ? "a link"
                     : kind == FILE_TYPE_REGULAR                             ? "a file"
                     : kind == FILE_TYPE_FIFO                                ? "a FIFO"
                     : kind == FILE_TYPE_SOCKET                              ? "a socket"
                     : kind == FILE_TYPE_CHAR_DEVICE || kind == FILE_TYPE_BLOCK_DEVICE ? "a device"
                                                                                       : "no folder";
  if (!stood) {
    dir->Remove(name.c_str());
    dir->ClearError();
  }
  char reason[96] = {};
  std::snprintf(reason, sizeof reason, "the item tree records a folder, its data made %s", what);
  return ItemDamage(item.GetFullPath(), reason);
}

bool Restorer::LeftOutAsProtected(rio_dir* dir) {
  RestoreContext* context = GetContext();
  if (context->IsRenameAfterReboot()) return false;
  std::unique_ptr<i_dir::iterator> standing(dir->GetIterator(m_finalName.c_str()));
  const bool file = standing && !standing->IsErrorPending() && standing->FileType() == FILE_TYPE_REGULAR;
  standing.reset();
  dir->ClearError();
  if (!file) return false;
  unsigned int flags = 0;
  const bool flagged = GetExt2Flags(dir, m_finalName.c_str(), flags).IsSuccess() &&
                       (flags & (kInodeFlagImmutable | kInodeFlagAppend)) != 0;
  dir->ClearError();
  if (!flagged || restorer_cpp::MayTakeProtectionOff()) return false;
  const Common::WString shown = restorer_cpp::DirPath(dir) + m_finalName;
  context->Warn(MakeErrorWithMessageAndPath(COMMON_LOCATION, kItemSkipped, TEXT_ARCHIVE_PROTECTED_NOT_REPLACED, shown),
                shown);
  return true;
}

bool Restorer::RestoreHardLink(const std::shared_ptr<Header::Item>& item, rio_dir* dir,
                               const Common::WString& name, long long position, bool& handled) {
  // Both the recorded and the new link carry the checked final name, never
  // the stored one, so a later link of a group cannot land elsewhere. The
  // link is made under the item's temporary name and renamed over whatever
  // stands at the final name, as a file would be.
  Common::WString finalName = item->GetName();
  if (!(m_options & kRestoreOriginalLocation))
    Utility::NormalizeFileForNonOriginalLocationRestore(finalName, dir->PathSeparator() == u'/');
  const long long key = static_cast<long long>(item->GetInodeId());
  const Common::WString here = restorer_cpp::DirPath(dir) + finalName;
  auto found = m_hardLinks.find(key);
  if (found == m_hardLinks.end()) {
    m_hardLinks.emplace(key, here);
    return true;
  }
  const Common::WString link = name.empty() ? here : restorer_cpp::DirPath(dir) + name;
  const Common::Error ignored = GetContext()->ScheduleMakeHardLink(found->second, link, here, position);
  (void)ignored;
  handled = true;
  return false;
}

bool Restorer::RestoreRootItem(const std::shared_ptr<Header::Item>& item, rio_dir* dir, const Common::WString& name,
                               const restore_file_params& params, Common::Error& error) {
  std::unique_ptr<i_dir::iterator> existing(dir->GetIterator(name.c_str()));
  const bool exists = existing && !existing->IsErrorPending();
  dir->ClearError();
  file_type kind = exists ? existing->FileType() : file_type{};
  existing.reset();
  if (!exists) {
    for (;;) {
      dir->CreateDir(name.c_str(), nullptr);
      Common::Error failure = dir->GetError();
      if (failure.IsSuccess()) {
        GetContext()->NoteFolderCreated(dir, name);
        break;
      }
      Common::Event(Common::kEventError, failure);
      const int answer = GetContext()->ProcessError(dir, name.c_str(), failure);
      if (answer == 1) continue;
      if (answer == 2) return true;
      error = MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kNotFound, TEXT_PATH_IS_NOT_ACESSIBLE, item->GetFullPath());
      error.AddSuberror(failure);
      return false;
    }
    std::unique_ptr<rio_dir> sub(dir->OpenDir(name.c_str()));
    if (!sub) {
      error = dir->GetError();
      return false;
    }
    std::unique_ptr<i_dir::iterator> self(sub->GetSelfIterator());
    kind = self ? self->FileType() : file_type{};
  }
  if (kind != FILE_TYPE_DIRECTORY) {
    const Common::Error result = RestoreFile(dir, name.c_str(), params);
    if (result.Failed()) Common::Event(Common::kEventWarning, result);
  }
  return true;
}

bool Restorer::ShouldSkipOverwrite(const std::shared_ptr<Header::Item>& item, rio_dir* dir,
                                   i_dir::iterator* existing) const {
  if (!existing || !(m_options & kOverwriteRules)) return false;
  if (m_options & kRestoreNeverOverwrite) return true;
  if ((m_options & kRestoreOverwriteOlder) && !item->IsFolder() &&
      existing->ModificationTime() >= item->GetModificationTime())
    return true;
  const unsigned int attributes = existing->DOSAttributes();
  // Hidden as the target's own listing says (on Unix a leading dot).
  if ((m_options & kRestoreKeepHidden) && existing->IsHidden()) return true;
  if ((m_options & kRestoreKeepSystem) && attributes != FileBackup::kNoDosAttributes && (attributes & FileBackup::kDosSystem)) return true;
  if (!m_filter) return false;
  return m_filter->ResolveFile(0, dir, nullptr, existing, nullptr);
}

}  // namespace Archive
