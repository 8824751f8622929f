#include "archive/traverser.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>

#include "archive/errors.h"
#include "archive/item_store.h"
#include "archive/itzam.h"
#include "archive/selection_dir.h"
#include "archive/utility.h"
#include "common/crc32.h"
#include "common/endian.h"
#include "common/pipeline/work_stage.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/dir_helpers.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/file_name.h"
#include "file/unix/unix_tree.h"

namespace Archive::Header {

namespace traverser_cpp { namespace {

const unsigned short kDot[] = {u'.', 0};
// How much of a path too long to store its refusal shows.
constexpr std::size_t kShownPathUnits = 200;

// "GRSQ", answered by the iterators of the file-system drivers: the entry's
// raw security data, allocated with new[] by the driver, owned by the
// sender. The record is the drivers' own (their directory layer sits above
// this one, so it is restated here field for field).
constexpr unsigned long long kIoctlGetSecurity = IoctlCode("GRSQ");
struct ioctl_get_security : ioctl_argument {
  unsigned char* data;
  unsigned int length;
};

Common::WString PathOf(i_dir* dir, i_dir::iterator* it) {
  Common::WString path = Utility::GetFullName(dir, it);
  if (dir) Utility::NormalizeSlashes(path, dir->PathSeparator(), u'/');
  return path;
}

Common::WString Text(const unsigned short* text) { return text ? Common::WString(text) : Common::WString(); }

bool IsNotFound(const Common::Error& error) {
  return error.GetCode() == kItzamFailed && error.GetNumber("code") == Itzam::kNotFound;
}

// A test hook, for tests only: KESTROM_TEST_REMOVE_ON_WALK names one full
// path that is removed from the disk the moment the walk has listed it and
// before its data is read, as another program might remove it. Only a build
// with the tests reads it, as the link hook of file/unix.
#ifdef KESTROM_FAULT_HOOKS
void RemoveForTests(const Common::WString& path) {
  static const char* const named = std::getenv("KESTROM_TEST_REMOVE_ON_WALK");
  if (named == nullptr || *named == 0 || Common::WStringToUtf8(path) != named) return;
  (void)::unlink(named);
}
#else
void RemoveForTests(const Common::WString&) {}
#endif

bool IsRegularOrDevice(file_type type) {
  const unsigned int t = static_cast<unsigned int>(type);
  return t == 0 || t == 1 || t == 2;
}

} }  // namespace traverser_cpp

// --- Listing ahead ---------------------------------------------------------

// One folder listed whole ahead of the walk: an iterator of its own for
// each entry (its status read), and the listing's own iterator run to its
// end. Made on the listing thread, then only used by the walk.
struct ListedFolder {
  Common::WString folder;  // its path ending in "/", as the walk's level holds it
  CurrentDirState::FolderIdentity before;  // the folder as its parent listed it, before its own listing
  // The directory object that listed it, kept while what it made is: an
  // iterator may point back at its directory.
  std::shared_ptr<ri_dir> dir;
  std::vector<std::unique_ptr<i_dir::iterator>> entries;
  std::unique_ptr<i_dir::iterator> end;
};

namespace traverser_cpp { namespace {

// A listed folder's path as the host names it: its own bytes, a name that
// is not UTF-8 too, so that the check at the walk's end finds it again.
std::string HostPath(const Common::WString& path) { return ConvertFileNameToAscii(path.c_str()); }

CurrentDirState::FolderIdentity IdentityOf(i_dir::iterator& it) {
  CurrentDirState::FolderIdentity identity{it.InodeId(), it.ModificationTime(), it.StatusChangeTime()};
  it.ClearError();
  return identity;
}

// The wall clock in the milliseconds of the entries' times.
long long NowMilliseconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return MillisecondsFromTimespec(now);
}

Common::WString FolderOf(ri_dir* dir) {
  Common::WString folder = PathOf(dir, nullptr);
  if (folder.empty() || folder.back() != u'/') folder.push_back(u'/');
  return folder;
}

} }  // namespace traverser_cpp

// The thread that lists folders ahead of the walk, depth first in the
// order the walk enters them, through directory objects of its own opened
// from a copy of the walk's root. At most kMostAhead listings wait for the
// walk; the walk drops those it passed. A folder whose listing failed
// anywhere is not handed on: the walk lists it itself and meets the
// failure as it would have. It enters every folder that is no link and
// that its chain of folders does not already hold (a bind mount of a
// folder below itself); what the walk does not enter it drops.
class ListingAhead {
 public:
  // `includes` and `noDescend` (may be null) are the walk's: a folder the
  // walk does not enter is not listed either.
  ListingAhead(ri_dir& root, const PathList* includes, const PathList* noDescend)
      : m_root(root.OpenDir(traverser_cpp::kDot)),
        m_includeList(includes ? *includes : PathList()),
        m_noDescendList(noDescend ? *noDescend : PathList()),
        m_includes(includes ? &m_includeList : nullptr),
        m_noDescend(noDescend ? &m_noDescendList : nullptr) {
    root.ClearError();
  }
  ~ListingAhead() {
    if (!m_running) return;
    {
      const std::lock_guard<std::mutex> hold(m_lock);
      m_stop = true;
    }
    m_changed.notify_all();
    // The loop fails nothing: what it could not list the walk lists.
    static_cast<void>(m_stage.Finish(false));
  }
  // A listing the walk is done with, let go on the listing thread, which
  // made its objects (freed on the walk, they cost it a sixth of its time).
  void Bury(std::shared_ptr<ListedFolder> listed) {
    if (!listed) return;
    bool wake = false;
    {
      const std::lock_guard<std::mutex> hold(m_lock);
      m_buried.push_back(std::move(listed));
      wake = Wanted();
    }
    if (wake) m_changed.notify_all();
  }
  ListingAhead(const ListingAhead&) = delete;
  ListingAhead& operator=(const ListingAhead&) = delete;

  // False when no thread could be had.
  bool Start() {
    if (!m_root || m_stage.Start(1) == 0) return false;
    m_running = m_stage
                    .Put(std::make_unique<Common::FunctionJob>([this] {
                      Run();
                      return Common::Error();
                    }))
                    .IsSuccess();
    return m_running;
  }

  // The listing of `sub`, the folder the walk enters, if it was listed
  // ahead and the folder is still as it was before its listing; else none.
  std::shared_ptr<ListedFolder> Take(ri_dir& sub) {
    const Common::WString folder = traverser_cpp::FolderOf(&sub);
    std::shared_ptr<ListedFolder> listed;
    bool wake = false;
    {
      std::unique_lock<std::mutex> hold(m_lock);
      // Behind the walk (as at its start): the walk waits for the next
      // listing rather than do it twice, but not on a thread that stands
      // still (a folder whose listing hangs): from then on it lists for
      // itself what it does not find.
      if (m_patient &&
          !m_changed.wait_for(hold, kMostWait, [this] { return !m_ready.empty() || m_finished; }))
        m_patient = false;
      std::size_t at = 0;
      while (at < m_ready.size() && m_ready[at]->folder != folder) ++at;
      std::size_t passed = at;
      if (at == m_ready.size()) {
        // Listed in a part the walk does not enter; what waits is stale.
        passed = m_ready.size() >= kMostAhead ? m_ready.size() : 0;
      } else {
        listed = std::move(m_ready[at]);
        ++passed;
      }
      for (std::size_t k = 0; k < passed; ++k) {
        if (!m_ready[k]) continue;
        m_readyEntries -= m_ready[k]->entries.size();
        m_buried.push_back(std::move(m_ready[k]));
      }
      if (listed) m_readyEntries -= listed->entries.size();
      m_ready.erase(m_ready.begin(), m_ready.begin() + static_cast<std::ptrdiff_t>(passed));
      wake = Wanted();
    }
    if (wake) m_changed.notify_all();
    if (!listed) return nullptr;
    if (listed->before.number == 0) {
      Bury(std::move(listed));
      return nullptr;
    }
    // The folder as it is now (its status read afresh): its entries are
    // still those listed when nothing was added, removed or renamed in it
    // since (which moves its times) and its name still leads to it.
    const std::unique_ptr<i_dir::iterator> now(sub.GetSelfIterator());
    sub.ClearError();
    if (!now || now->IsErrorPending()) {
      Bury(std::move(listed));
      return nullptr;
    }
    if (!(traverser_cpp::IdentityOf(*now) == listed->before)) {
      Bury(std::move(listed));
      return nullptr;
    }
    return listed;
  }

 private:
  // Listings waiting for the walk at most, and their entries; a folder of
  // more entries than that is left to the walk, with what lies below it.
  static constexpr std::size_t kMostAhead = 4096;
  static constexpr std::size_t kMostEntries = 32768;
  static constexpr std::size_t kMostFolderEntries = 32768;
  static constexpr std::chrono::milliseconds kMostWait{200};
  // The listings the walk let go that wake the listing thread to free them.
  static constexpr std::size_t kBuriedAtOnce = 16;
  // The coarsest clock of a file system's times the walk meets (FAT's two
  // seconds; ext4 without room for fine times keeps whole seconds), and
  // the lag of the kernel's coarse clock behind the one read here.
  static constexpr long long kTimeTick = 2000;

  // A folder to list, opened already.
  struct Chain {
    CurrentDirState::FolderIdentity identity;
    std::shared_ptr<const Chain> up;
  };
  struct Pending {
    std::shared_ptr<ri_dir> dir;
    std::shared_ptr<const Chain> chain;  // this folder and the ones above it
  };

  static bool Holds(const Chain* chain, const CurrentDirState::FolderIdentity& identity) {
    for (; chain; chain = chain->up.get())
      if (chain->identity == identity) return true;
    return false;
  }

  void Run() {
    try {
      std::vector<Pending> todo;
      ListFolder(Pending{std::shared_ptr<ri_dir>(std::move(m_root)), nullptr}, todo, false);
      while (!todo.empty() && !Stopping()) {
        Pending next = std::move(todo.back());
        todo.pop_back();
        ListFolder(std::move(next), todo, true);
      }
    } catch (...) {
      // Out of memory, or a failure thrown below: the walk lists the rest.
    }
    std::unique_lock<std::mutex> hold(m_lock);
    m_finished = true;
    m_changed.notify_all();
    // The walk still lets go of what it took.
    while (!m_stop) {
      m_changed.wait(hold, [this] { return m_stop || m_buried.size() >= kBuriedAtOnce; });
      FreeBuried(hold);
    }
  }

  // Lets go of the buried listings, the lock let go meanwhile.
  void FreeBuried(std::unique_lock<std::mutex>& hold) {
    while (!m_buried.empty()) {
      std::vector<std::shared_ptr<ListedFolder>> buried;
      buried.swap(m_buried);
      hold.unlock();
      buried.clear();
      hold.lock();
    }
  }

  // Room for one more listing (the lock held).
  bool Room() const { return m_ready.empty() || (m_ready.size() < kMostAhead && m_readyEntries < kMostEntries); }
  // Whether the listing thread, waiting for room, has enough to do to be
  // woken (the lock held): half the room free again, or a batch of
  // listings to let go. Woken for each folder the walk took or left, the
  // two threads traded a futex call a folder.
  bool Wanted() const {
    const bool roomAgain = m_ready.size() <= kMostAhead / 2 && m_readyEntries <= kMostEntries / 2;
    return m_stop || roomAgain || m_buried.size() >= kBuriedAtOnce;
  }

  // Whether the walk enters the folder `name` of `folder` (its path ending
  // in "/"), as far as its lists tell.
  bool Enters(const Common::WString& folder, const unsigned short* name) const {
    if (!m_noDescend || m_noDescend->empty()) return true;
    const Common::WString path = folder + traverser_cpp::Text(name);
    bool include = false, mount = false, noDescend = false;
    Utility::SearchPathInIncludesAndMounts(path, m_includes, nullptr, m_noDescend, include, mount, noDescend);
    return !noDescend;
  }

  bool Stopping() {
    std::unique_lock<std::mutex> hold(m_lock);
    FreeBuried(hold);
    return m_stop;
  }

  // Lists the folder whole, opens the folders it holds and puts them on
  // `todo` (the first one last), then hands the listing on (`hand`). Once
  // handed on, nothing of it is touched here: the walk may use its entries
  // and the objects they lead to (a selection's nodes, whose copies share
  // their directories' error slots) from then on.
  void ListFolder(Pending folder, std::vector<Pending>& todo, bool hand) {
    const std::shared_ptr<ri_dir>& dir = folder.dir;
    auto listed = std::make_shared<ListedFolder>();
    if (folder.chain) listed->before = folder.chain->identity;
    listed->folder = traverser_cpp::FolderOf(dir.get());
    // A folder whose times are not older than its listing by a whole tick
    // of the file system's clock may change again after the listing and
    // keep them: the walk could not tell, so it lists the folder itself.
    if (std::max(listed->before.modification, listed->before.change) >= traverser_cpp::NowMilliseconds() - kTimeTick)
      listed->before.number = 0;
    std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
    dir->ClearError();
    if (!it) return;
    std::vector<std::pair<std::unique_ptr<file_identifier>, CurrentDirState::FolderIdentity>> subs;
    for (; !it->IsErrorPending(); it->Next()) {
      std::unique_ptr<file_identifier> id(it->GetIdentifier());
      it->ClearError();
      std::unique_ptr<i_dir::iterator> self(id ? dir->GetIterator(id.get()) : nullptr);
      dir->ClearError();
      if (!self || self->IsErrorPending()) return;
      const file_type type = self->FileType();
      self->ClearError();
      // Decided by its path before it is opened (its name after its
      // folder's path: asking the entry for its path opens it): a folder
      // the walk leaves out (a mount whose server is gone) is not touched
      // here either.
      if (FileTypeIsFolder(type) && !Utility::FileTypeIsLink(type) && Enters(listed->folder, self->FileName())) {
        const CurrentDirState::FolderIdentity identity = traverser_cpp::IdentityOf(*self);
        if (identity.number != 0 && !Holds(folder.chain.get(), identity)) subs.emplace_back(std::move(id), identity);
      }
      listed->entries.push_back(std::move(self));
      if (listed->entries.size() > kMostFolderEntries) return;
    }
    if (!it->PeekError().Contains(File::kEof)) return;
    listed->end = std::move(it);
    const std::size_t first = todo.size();
    for (auto& [id, identity] : subs) {
      std::shared_ptr<ri_dir> sub(dir->OpenDir(id.get()));
      dir->ClearError();
      if (sub) todo.push_back(Pending{std::move(sub), std::make_shared<const Chain>(Chain{identity, folder.chain})});
    }
    std::reverse(todo.begin() + static_cast<std::ptrdiff_t>(first), todo.end());
    listed->dir = std::move(folder.dir);
    if (!hand) return;
    {
      std::unique_lock<std::mutex> hold(m_lock);
      for (;;) {
        FreeBuried(hold);
        if (m_stop || Room()) break;
        m_changed.wait(hold, [this] { return Wanted(); });
      }
      if (m_stop) return;
      m_readyEntries += listed->entries.size();
      m_ready.push_back(std::move(listed));
    }
    m_changed.notify_all();
  }

  std::unique_ptr<ri_dir> m_root;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<std::shared_ptr<ListedFolder>> m_ready;
  std::vector<std::shared_ptr<ListedFolder>> m_buried;
  std::size_t m_readyEntries = 0;
  // Copies: a listing started before the walk may outlive the lists it
  // was started with.
  const PathList m_includeList;
  const PathList m_noDescendList;
  const PathList* m_includes;
  const PathList* m_noDescend;
  bool m_patient = true;
  bool m_stop = false;
  bool m_finished = false;
  bool m_running = false;
  Common::WorkStage m_stage{Common::FunctionWorkers(), 0};
};

// --- CurrentDirState -------------------------------------------------------

bool CurrentDirState::IsDrivesRoot() const {
  if (m_drivesRoot == DrivesRoot::kUnknown && m_dir) {
    std::unique_ptr<i_dir::iterator> self(m_dir->GetSelfIterator());
    m_dir->ClearError();
    m_drivesRoot = self && self->FileType() == FILE_TYPE_DRIVES_ROOT ? DrivesRoot::kYes : DrivesRoot::kNo;
  }
  return m_drivesRoot == DrivesRoot::kYes;
}

CurrentDirState::CurrentDirState(std::shared_ptr<ri_dir> dir, const PathList* includes, const PathList* mounts,
                                 const PathList* noDescend)
    : m_dir(std::move(dir)), m_includes(includes), m_mounts(mounts), m_noDescendPaths(noDescend) {
  if (m_dir) {
    m_iterator.reset(m_dir->GetIterator());
    if (!m_iterator) {
      m_listError = m_dir->GetError();
      if (m_listError.IsSuccess()) m_listError = Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
    }
  }
  Start();
}

CurrentDirState::CurrentDirState(std::shared_ptr<ri_dir> dir, std::shared_ptr<ListedFolder> listed,
                                 const PathList* includes, const PathList* mounts, const PathList* noDescend)
    : m_dir(std::move(dir)),
      m_listed(std::move(listed)),
      m_includes(includes),
      m_mounts(mounts),
      m_noDescendPaths(noDescend) {
  StandOnListed();
  Start();
}

void CurrentDirState::StandOnListed() {
  // The listing's own iterator, run to its end, stands after the last
  // entry: the walk meets the end as it would have listing the folder.
  i_dir::iterator* at =
      m_listedAt < m_listed->entries.size() ? m_listed->entries[m_listedAt].get() : m_listed->end.get();
  m_iterator = std::shared_ptr<i_dir::iterator>(m_listed, at);
}

void CurrentDirState::Start() {
  if (m_dir) {
    m_folder = traverser_cpp::PathOf(m_dir.get(), nullptr);
    if (m_folder.empty() || m_folder.back() != u'/') m_folder.push_back(u'/');
    // Held by every level the walk is inside: at its length, not at the
    // double the "/" just grew it to.
    m_folder.shrink_to_fit();
    const auto below = [this](const PathList* all, PathList& mine) {
      if (!all) return;
      for (const Common::WString& path : *all)
        if (path.compare(0, m_folder.size(), m_folder) == 0) mine.push_back(path);
    };
    below(m_includes, m_folderIncludes);
    below(m_mounts, m_folderMounts);
    below(m_noDescendPaths, m_folderNoDescend);
  }
  UpdateMountOrInclude();
}

bool CurrentDirState::IsValid() const {
  return m_iterator && m_dir && !m_iterator->IsErrorPending() && !m_dir->IsErrorPending();
}

bool CurrentDirState::HasFailed() const {
  if (m_listError.Failed()) return true;
  if (!m_iterator) return false;
  const Common::Error& error = m_iterator->PeekError();
  return error.Failed() && !error.Contains(File::kEof);
}

Common::Error CurrentDirState::GetFailure() const {
  if (m_listError.Failed()) return m_listError;
  return m_iterator ? m_iterator->PeekError() : Common::Error();
}

void CurrentDirState::UpdateMountOrInclude() {
  m_include = m_openMount = m_noDescend = false;
  m_entryPathKnown = false;
  if (!IsValid()) return;
  const Common::WString& path = EntryPath();
  if (path.size() > m_folder.size() && path.compare(0, m_folder.size(), m_folder) == 0) {
    // A path below the folder is, or is held by, only what lies below it.
    if (m_folderIncludes.empty() && m_folderMounts.empty() && m_folderNoDescend.empty()) return;
    Utility::SearchPathInIncludesAndMounts(path, &m_folderIncludes, &m_folderMounts, &m_folderNoDescend, m_include,
                                           m_openMount, m_noDescend);
    return;
  }
  Utility::SearchPathInIncludesAndMounts(path, m_includes, m_mounts, m_noDescendPaths, m_include, m_openMount,
                                         m_noDescend);
}

void CurrentDirState::DoNext() {
  if (m_listed) {
    if (m_listedAt < m_listed->entries.size()) ++m_listedAt;
    StandOnListed();
  } else if (m_iterator) {
    m_iterator->Next();
  }
  UpdateMountOrInclude();
}

const Common::WString& CurrentDirState::EntryPath() const {
  if (m_entryPathKnown) return m_entryPath;
  m_entryPath = traverser_cpp::PathOf(m_dir.get(), m_iterator.get());
  // Only an entry the listing stands on keeps its path; a listing that
  // ended or failed names its folder, as it may stop on it again.
  m_entryPathKnown = IsValid();
  return m_entryPath;
}

std::unique_ptr<CurrentDirState> CurrentDirState::OpenSubDir(unsigned int, Common::Error* failure,
                                                             ListingAhead* ahead, bool* empty,
                                                             FolderIdentity* listedAs) {
  if (empty) *empty = false;
  if (listedAs) *listedAs = FolderIdentity{};
  if (!IsValid()) return nullptr;
  const file_type type = m_iterator->FileType();
  m_iterator->ClearError();
  const bool folder = FileTypeIsFolder(type);
  const bool link = Utility::FileTypeIsLink(type);
  if (folder && (!link || m_include || m_openMount) && !m_noDescend) {
    std::shared_ptr<ri_dir> sub(m_dir->OpenDir(m_iterator.get()));
    const Common::Error openError = m_dir->GetError();
    if (!sub || openError.Failed()) {
      if (failure)
        *failure = openError.Failed() ? openError
                                      : Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
      return nullptr;
    }
    std::shared_ptr<ListedFolder> listed = ahead ? ahead->Take(*sub) : nullptr;
    if (listedAs && listed) {
      *listedAs = listed->before;
    } else if (listedAs) {
      // Its own status, read before its listing: what changed in it before
      // that the listing holds.
      const std::unique_ptr<i_dir::iterator> self(sub->GetSelfIterator());
      sub->ClearError();
      if (self && !self->IsErrorPending()) *listedAs = traverser_cpp::IdentityOf(*self);
    }
    auto state = listed ? std::make_unique<CurrentDirState>(sub, std::move(listed), m_includes, m_mounts, m_noDescendPaths)
                        : std::make_unique<CurrentDirState>(sub, m_includes, m_mounts, m_noDescendPaths);
    if (state->IsValid()) {
      // While the walk is below it this level's entry is the folder the
      // new level holds the path of: its own copy goes, and is made again
      // should the walk ask for it, so that a deep walk holds one path a
      // level, not two.
      Common::WString().swap(m_entryPath);
      m_entryPathKnown = false;
      return state;
    }
    if (state->HasFailed()) {
      if (failure) *failure = state->GetFailure();
    } else if (empty) {
      *empty = true;
    }
    return nullptr;
  }
  if (link && type == FILE_TYPE_REPARSE_LINK) {
    Common::WString path = traverser_cpp::Text(m_dir->FullPath());
    if (!path.empty() && !m_dir->IsPathSeparator(path.back())) path.push_back(m_dir->PathSeparator());
    path += traverser_cpp::Text(m_iterator->FileName());
    m_iterator->ClearError();
    Common::Event(Common::kEventWarning, MakeErrorWithMessageAndPath(COMMON_LOCATION, kItemSkipped,
                                                                    TEXT_LINK_TARGET_IS_NOT_BACKED_UP, path));
  }
  return nullptr;
}

unsigned long long CurrentDirState::FileSystem() {
  if (m_fileSystemAsked || !m_dir) return m_fileSystem;
  m_fileSystemAsked = true;
  ioctl_file_system_id request{};
  request.code = kIoctlFileSystemId;
  m_dir->IOCTL(request);
  if (m_dir->GetError().IsSuccess()) m_fileSystem = request.id;
  m_dir->ClearError();
  return m_fileSystem;
}

CurrentDirState::FolderIdentity CurrentDirState::EntryIdentity() const {
  if (!IsValid()) return {};
  FolderIdentity identity{m_iterator->InodeId(), m_iterator->ModificationTime(), m_iterator->StatusChangeTime()};
  m_iterator->ClearError();
  return identity;
}

// --- Node ------------------------------------------------------------------

Traverser::Node::Node(std::shared_ptr<Item> item, std::shared_ptr<ri_dir> dir, std::unique_ptr<file_identifier> id)
    : m_item(std::move(item)), m_dir(std::move(dir)), m_id(std::move(id)) {}

// --- Traverser -------------------------------------------------------------

Traverser::Traverser(DataBaseTreeHolder* store, ri_dir* source, Slider* slider, unsigned int options,
                     const PathList* includes, const PathList* mounts, const PathList* noDescend,
                     const PathSet* forcedChange)
    : m_options(options),
      m_store(store),
      m_slider(slider),
      m_includes(includes),
      m_mounts(mounts),
      m_noDescend(noDescend),
      m_forcedChange(forcedChange) {
  if (source) {
    ioctl_restore_bases bases;
    bases.code = kIoctlRestoreBases;
    source->IOCTL(bases);
    if (source->GetError().IsSuccess()) m_restoreBases = std::move(bases.paths);
    source->ClearError();
    m_root.reset(source->OpenDir(traverser_cpp::kDot));
    if (m_root) {
      // The source's own status before its listing, for the check at the
      // walk's end.
      const std::unique_ptr<i_dir::iterator> self(m_root->GetSelfIterator());
      m_root->ClearError();
      if (self && !self->IsErrorPending()) {
        const CurrentDirState::FolderIdentity identity = traverser_cpp::IdentityOf(*self);
        if (identity.number != 0)
          m_listedFolders.push_back({traverser_cpp::HostPath(traverser_cpp::PathOf(m_root.get(), nullptr)), identity,
                                     traverser_cpp::NowMilliseconds(), m_root->IsNativePath()});
      }
    }
    if (!m_root) {
      Common::Error cause = source->GetError();
      Common::Error error;
      Fail(Failure::kDirectory, cause, traverser_cpp::PathOf(source, nullptr), &error);
      SetError(error);
      return;
    }
  }
  Common::Error error;
  InitializeIterators();
  if (m_failure == Failure::kNone && m_root && m_stack.empty()) {
    // The source itself could not be listed.
    auto probe = std::make_unique<CurrentDirState>(m_root, m_includes, m_mounts, m_noDescend);
    if (probe->HasFailed()) Fail(Failure::kDirectory, probe->GetFailure(), traverser_cpp::PathOf(m_root.get(), nullptr), &error);
  }
  if (m_failure == Failure::kNone && !IsDone()) CreateNode(&error);
  if (error.Failed()) SetError(error);
}

Traverser::~Traverser() = default;

void Traverser::InitializeIterators() {
  if (!m_root) return;
  auto state = std::make_unique<CurrentDirState>(m_root, m_includes, m_mounts, m_noDescend);
  if (state->IsValid()) m_stack.push_back(std::move(state));
}

void Traverser::Fail(Failure kind, const Common::Error& cause, const Common::WString& path, Common::Error* error) {
  m_failure = kind;
  m_failurePath = path;
  m_failureAfterEntries = false;
  m_failureOfTheStore = false;
  m_node.reset();
  Common::Error made = MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR, path);
  made.AddSuberror(cause);
  if (error) *error = made;
}

ri_dir* Traverser::FailureDir() const {
  if (m_failure == Failure::kNone) return nullptr;
  return m_stack.empty() ? m_root.get() : m_stack.back()->GetDir();
}

std::unique_ptr<file_identifier> Traverser::FailureEntry() const {
  if (m_failure == Failure::kNone || m_stack.empty()) return nullptr;
  std::unique_ptr<file_identifier> id(m_stack.back()->GetIterator()->GetIdentifier());
  m_stack.back()->GetIterator()->ClearError();
  return id;
}

std::shared_ptr<Item> Traverser::GetCurrentItem(Common::Error& failure) {
  if (m_stack.empty() || !m_store) return nullptr;
  std::shared_ptr<Item> item = m_store->GetListed(m_stack.back()->EntryPath());
  // A path never held keeps no reason; the slot is then left unwritten, as
  // the walk's items are let go on another thread.
  if (!item && m_store->IsErrorPending()) {
    Common::Error error = m_store->GetError();
    if (error.Failed() && !traverser_cpp::IsNotFound(error)) failure = error;
  }
  return item;
}

bool Traverser::CreateNode(Common::Error* error) {
  if (m_stack.empty()) return true;
  CurrentDirState& top = *m_stack.back();
  Common::Error failure;
  std::shared_ptr<Item> item = GetCurrentItem(failure);
  std::unique_ptr<file_identifier> id;
  std::shared_ptr<ItemData> previous;
  if (failure.Failed()) {
    Fail(Failure::kEntry, failure, top.EntryPath(), error);
    m_failureOfTheStore = true;
    return false;
  }
  if (!item) {
    id.reset(top.GetIterator()->GetIdentifier());
    top.GetIterator()->ClearError();
    bool ofTheStore = false;
    item = CreateNewItem(failure, ofTheStore);
    if (!item) {
      Fail(Failure::kEntry, failure, top.EntryPath(), error);
      m_failureOfTheStore = ofTheStore;
      return false;
    }
  } else if (!item->IsBackuped()) {
    id.reset(top.GetIterator()->GetIdentifier());
    top.GetIterator()->ClearError();
    CorrectItem(item, previous);
  }
  item->SetVisited(true);
  MarkRestoreBase(item);
  UpdateHardlinkInfo(item);
  // A folder object of its own lets another thread read the entry while
  // the walk goes on; an entry found as it was is never read, and an
  // append meets mostly those, so it shares the walk's folder.
  std::shared_ptr<ri_dir> dir;
  if (item->GetStatus() != kStatusUnchanged) {
    dir.reset(top.GetDir()->OpenDir(traverser_cpp::kDot));
    top.GetDir()->ClearError();
  }
  m_node = std::make_shared<Node>(item, dir ? dir : top.GetDirHandle(), std::move(id));
  m_node->SetOwnsDir(dir != nullptr);
  m_node->SetPrevious(std::move(previous));
  traverser_cpp::RemoveForTests(item->GetFullPath());
  return true;
}

std::shared_ptr<Item> Traverser::CreateNewItem(Common::Error& failure, bool& ofTheStore) {
  ofTheStore = false;
  auto item = std::make_shared<Item>(FILE_TYPE_REGULAR);
  InitItem(item);
  item->SetVisited(true);
  const Common::WString& path = item->GetFullPath();
  if (path.size() > Header::kMaxItemPathUnits) {
    // The archive holds no longer path: said so, with where it begins,
    // rather than as the store's bare refusal.
    failure = MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kUnsupported, TEXT_ARCHIVE_PATH_TOO_LONG,
                                          path.substr(0, traverser_cpp::kShownPathUnits));
    return nullptr;
  }
  if (m_store && !m_store->InsertItem(path, item)) {
    ofTheStore = true;
    failure = m_store->GetError();
    if (failure.IsSuccess()) failure = Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR);
    return nullptr;
  }
  return item;
}

void Traverser::InitItem(const std::shared_ptr<Item>& item) {
  CurrentDirState& top = *m_stack.back();
  ri_dir* dir = top.GetDir();
  i_dir::iterator* it = top.GetIterator();
  const Common::WString path = top.EntryPath();
  Common::WString name = top.IsDrivesRoot() ? path : Utility::FullPathGetName(path);
  const Common::WString shortName = traverser_cpp::Text(it->ShortName());
  const unsigned int crc = CalculateModificationCrc(it);
  item->SetName(name);
  item->SetFullPath(path);
  item->SetShortName(shortName.c_str());
  const Common::WString display = traverser_cpp::Text(it->DisplayName());
  item->SetDisplayName(display.c_str());
  item->SetModificationTime(it->ModificationTime());
  item->SetModificationCrc(crc);
  item->SetSize(it->Size());
  item->SetSizeOnDisk(it->SizeOnDisk());
  item->SetChangeStamp(it->StatusChangeTime(), it->InodeId());
  item->SetStatus(kStatusNew);
  item->SetDeduplicated(false);
  it->ClearError();

  const file_type type = it->FileType();
  it->ClearError();
  if (Utility::FileTypeIsLink(type) && top.IsInclude()) {
    item->SetFileType(FILE_TYPE_DIRECTORY);
  } else if (top.IsOpenMount() && !top.IsInclude()) {
    item->SetFileType(FILE_TYPE_MOUNT_POINT);
  } else {
    item->SetFileType(type);
  }
  const Common::WString target = traverser_cpp::Text(it->SymbolicLinkTarget());
  it->ClearError();
  if (target.empty()) return;
  rio_dir* names = GUIFiles();
  const unsigned short* here = dir->FullPath();
  if (!names || !here) return;
  std::unique_ptr<i_dir> base(names->OpenDir(here));
  names->ClearError();
  if (!base) return;
  std::unique_ptr<i_dir> resolved(base->OpenDir(target.c_str()));
  base->ClearError();
  if (!resolved || !resolved->FullPath()) return;
  Common::WString real = Utility::GetRealCaseForFilename(Common::WString(resolved->FullPath()));
  Utility::NormalizeSlashes(real, resolved->PathSeparator(), u'/');
  // A folder's full path ends in its separator, and so does what a file
  // opens as; items are named without it, and a target must name its item.
  while (real.size() > 1 && real.back() == u'/') real.pop_back();
  item->SetTarget(real);
}

void Traverser::CorrectItem(const std::shared_ptr<Item>& item, std::shared_ptr<ItemData>& previous) {
  i_dir::iterator* it = m_stack.back()->GetIterator();
  const bool present = item->GetStatus() != kStatusRemoved && item->GetStatus() != kStatusRemovedEarlier;
  const unsigned int crc = CalculateModificationCrc(it);
  const bool forced = m_forcedChange && m_forcedChange->count(item->GetFullPath()) != 0;
  const long long time = it->ModificationTime();
  const long long size = it->Size();
  const long long changed = it->StatusChangeTime();
  const unsigned long long number = it->InodeId();
  it->ClearError();
  // A record with a change stamp also needs the same status change time and
  // file number: a file rewritten under its old size and time, or another
  // file moved to its name, is read again. One without (an older point)
  // goes by the other fields and gets the stamp now.
  const bool sameStamp = !item->HasChangeStamp() ||
                         (changed == item->GetChangeTime() && number == item->GetFileNumber());
  if (present && !forced && time == item->GetModificationTime() && size == item->GetSize() &&
      crc == item->GetModificationCrc() && sameStamp) {
    item->SetContentItemPath(Common::WString());
    item->SetInodeId(0);
    item->SetStatus(kStatusUnchanged);
    if (!item->HasChangeStamp()) item->SetChangeStamp(changed, number);
    return;
  }
  // Only an entry read again can be given up, and then goes back to this
  // record: an unchanged one keeps it anyway, and copies nothing.
  if (present) previous = std::make_shared<ItemData>(*item->GetData());
  item->SetContentItemPath(Common::WString());
  item->SetInodeId(0);
  InitItem(item);
  item->SetStatus(present ? kStatusChanged : kStatusNew);
}

unsigned int Traverser::CalculateModificationCrc(i_dir::iterator* it) {
  traverser_cpp::ioctl_get_security request{};
  request.code = traverser_cpp::kIoctlGetSecurity;
  request.data = nullptr;
  request.length = 0;
  it->IOCTL(request);
  it->ClearError();
  std::unique_ptr<unsigned char[]> data(request.data);
  const unsigned int permissions = it->UnixPermissions();
  const unsigned int attributes = it->DOSAttributes();
  const unsigned int owner = it->OwnerID();
  const unsigned int group = it->GroupID();
  const long long changed = it->StatusChangeTime();
  it->ClearError();
  std::uint32_t crc = 0;
  if (data && request.length != 0) crc = Common::Crc32(data.get(), request.length);
  unsigned char tail[24];
  Common::StoreLE32(tail, permissions);
  Common::StoreLE32(tail + 4, attributes);
  Common::StoreLE32(tail + 8, owner);
  Common::StoreLE32(tail + 12, group);
  Common::StoreLE64(tail + 16, static_cast<unsigned long long>(changed));
  return Common::Crc32(tail, sizeof tail, crc);
}

void Traverser::MarkRestoreBase(const std::shared_ptr<Item>& item) const {
  item->SetRestoreBase(item->IsFolder() && m_restoreBases.count(item->GetFullPath()) != 0);
}

void Traverser::UpdateHardlinkInfo(const std::shared_ptr<Item>& item) {
  if (m_stack.empty() || !m_stack.back()->IsValid() || !traverser_cpp::IsRegularOrDevice(item->GetFileType())) return;
  i_dir::iterator* it = m_stack.back()->GetIterator();
  PrelHardLinkInfo info;
  info.inode = static_cast<long long>(it->InodeId());
  info.linkCount = it->HardLinkCount();
  it->ClearError();
  if (info.linkCount > 1) info.fileSystem = m_stack.back()->FileSystem();
  item->SetPrelHardLinkInfo(info);
}

bool Traverser::LoopsBack(const CurrentDirState& top, CurrentDirState& sub,
                          const CurrentDirState::FolderIdentity& identity) const {
  if (identity.number == 0) return false;
  for (const auto& level : m_stack) {
    if (!(level->Identity() == identity) || level->FileSystem() != sub.FileSystem()) continue;
    // A bind mount of a folder below itself: what it shows is stored where
    // it lies first, and the walk goes on without entering it again. A
    // folder above the source (the way down to it) is not stored whole
    // anywhere: only its part inside the source is.
    const bool aboveSource = Utility::AboveIncludes(level->Folder(), m_includes);
    Common::Event(Common::kEventWarning,
                  MakeErrorWithMessageAndPath(COMMON_LOCATION, kItemSkipped,
                                              aboveSource ? TEXT_ARCHIVE_FOLDER_LOOP_ABOVE_SOURCE : TEXT_ARCHIVE_FOLDER_LOOP,
                                              top.EntryPath()));
    return true;
  }
  return false;
}

void Traverser::DoNextDir(Common::Error* error) {
  if (m_stack.empty()) return;
  CurrentDirState& top = *m_stack.back();
  Common::Error failure;
  bool empty = false;
  CurrentDirState::FolderIdentity listedAs;
  const long long listedAt = traverser_cpp::NowMilliseconds();
  std::unique_ptr<CurrentDirState> sub = top.OpenSubDir(0, &failure, m_listingAhead.get(), &empty, &listedAs);
  // Listed, for the check at the walk's end (with nothing in it, too: an
  // entry moved in since is missed as well).
  if (empty && listedAs.number != 0)
    m_listedFolders.push_back({traverser_cpp::HostPath(top.EntryPath()), listedAs, listedAt, top.GetDir()->IsNativePath()});
  if (sub) {
    const CurrentDirState::FolderIdentity identity = top.EntryIdentity();
    if (LoopsBack(top, *sub, identity)) {
      sub.reset();
      top.DoNext();
      return;
    }
    // Its path from its own level: the level above let go of its copy.
    if (listedAs.number != 0)
      m_listedFolders.push_back({traverser_cpp::HostPath(traverser_cpp::PathOf(sub->GetDir(), nullptr)), listedAs, listedAt,
                                 sub->GetDir()->IsNativePath()});
    sub->SetIdentity(identity);
    m_stack.push_back(std::move(sub));
    return;
  }
  if (failure.Failed()) {
    Fail(Failure::kDirectory, failure, top.EntryPath(), error);
    return;
  }
  top.DoNext();
}

void Traverser::Settle(Common::Error* error) {
  while (!m_stack.empty() && !m_stack.back()->IsValid()) {
    if (m_stack.back()->HasFailed()) {
      const Common::Error cause = m_stack.back()->GetFailure();
      PopLevel();
      const Common::WString path =
          m_stack.empty() ? traverser_cpp::PathOf(m_root.get(), nullptr) : m_stack.back()->EntryPath();
      Fail(Failure::kDirectory, cause, path, error);
      // A level stands on its first entry when it is pushed: its listing
      // failed after giving entries to the walk.
      m_failureAfterEntries = true;
      return;
    }
    PopLevel();
    if (!m_stack.empty()) m_stack.back()->DoNext();
  }
  if ((!error || error->IsSuccess()) && !IsDone()) CreateNode(error);
}

void Traverser::DoNext(Common::Error* error) {
  if (m_failure != Failure::kNone) return;
  m_node.reset();
  if (IsDone()) return;
  DoNextDir(error);
  if (m_failure != Failure::kNone) return;
  Settle(error);
}

void Traverser::RetryFailure(Common::Error* error) {
  const Failure kind = m_failure;
  m_failure = Failure::kNone;
  if (kind == Failure::kEntry) {
    CreateNode(error);
    return;
  }
  if (kind != Failure::kDirectory) return;
  if (m_stack.empty()) {
    InitializeIterators();
    if (m_stack.empty() && m_root) {
      auto probe = std::make_unique<CurrentDirState>(m_root, m_includes, m_mounts, m_noDescend);
      if (probe->HasFailed()) Fail(Failure::kDirectory, probe->GetFailure(), traverser_cpp::PathOf(m_root.get(), nullptr), error);
      return;
    }
    if (!IsDone()) CreateNode(error);
    return;
  }
  // The parent stands on the directory's entry: open it again.
  DoNextDir(error);
  if (m_failure != Failure::kNone) return;
  Settle(error);
}

void Traverser::PopLevel() {
  if (m_listingAhead) m_listingAhead->Bury(m_stack.back()->TakeListed());
  m_stack.pop_back();
}

void Traverser::ListAhead() {
  if (m_listingAhead || !m_root || IsDone()) return;
  m_listingAhead = std::make_unique<ListingAhead>(*m_root, m_includes, m_noDescend);
  if (!m_listingAhead->Start()) m_listingAhead.reset();
}

void Traverser::ListAhead(EarlyListing&& started) {
  std::unique_ptr<ListingAhead> ahead = std::move(started.m_ahead);
  if (!m_listingAhead && m_root && !IsDone() && ahead) {
    m_listingAhead = std::move(ahead);
    return;
  }
  ahead.reset();
  ListAhead();
}

EarlyListing::EarlyListing(ri_dir& source, const PathList* includes, const PathList* noDescend)
    : m_ahead(std::make_unique<ListingAhead>(source, includes, noDescend)) {
  if (!m_ahead->Start()) m_ahead.reset();
}

EarlyListing::EarlyListing() = default;
EarlyListing::~EarlyListing() = default;
EarlyListing::EarlyListing(EarlyListing&&) noexcept = default;
EarlyListing& EarlyListing::operator=(EarlyListing&&) noexcept = default;

void Traverser::KeepBelow(const Common::WString& path) {
  if (!m_store) return;
  const Common::WString prefix = path.empty() || path.back() == u'/' ? path : path + static_cast<unsigned short>(u'/');
  // What lies below the path follows it in the index, whether or not the
  // folder's own record is written yet.
  DataBaseTreeHolder::Iterator it = m_store->LowerBound(path);
  m_store->ClearError();
  if (it.IsValid()) {
    const std::shared_ptr<Item> first = *it;
    if (first && first->GetFullPath() == path) ++it;
  }
  for (; it.IsValid(); ++it) {
    std::shared_ptr<Item> item = *it;
    if (!item || item->GetFullPath().compare(0, prefix.size(), prefix) != 0) break;
    if (item->IsVisited() || !Item::IsItemPresentInSlice(item->GetStatus())) continue;
    item->SetVisited(true);
    item->SetStatus(kStatusUnchanged);
    m_kept.push_back(item);
  }
  m_store->ClearError();
}

void Traverser::SkipFailure(Common::Error* error) {
  const Failure kind = m_failure;
  m_failure = Failure::kNone;
  if (kind == Failure::kNone) return;
  if (kind == Failure::kDirectory) {
    KeepBelow(m_failurePath);
    if (m_stack.empty()) return;  // the source itself: nothing more to walk
  }
  // Past the failed entry (whose directory is not entered).
  m_stack.back()->DoNext();
  Settle(error);
}

}  // namespace Archive::Header
