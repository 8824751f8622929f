#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "common/pipeline/stage_thread.h"
#include "file/dir_helpers.h"
#include "file/file_error.h"
#include "file/file_name.h"
#include "file/identifier.h"
#include "file/unix/posix_dir.h"
#include "file/unix/posix_file.h"
#include "file/unix/posix_path.h"
#include "linex/at_calls.h"

namespace posix_dir_iterator_cpp { namespace {

file_type PosixIteratorTypeOfMode(mode_t mode) {
  if (S_ISFIFO(mode)) return FILE_TYPE_FIFO;
  if (S_ISCHR(mode)) return FILE_TYPE_CHAR_DEVICE;
  if (S_ISDIR(mode)) return FILE_TYPE_DIRECTORY;
  if (S_ISBLK(mode)) return FILE_TYPE_BLOCK_DEVICE;
  if (S_ISLNK(mode)) return FILE_TYPE_SYMLINK;
  if (S_ISSOCK(mode)) return FILE_TYPE_SOCKET;
  return FILE_TYPE_REGULAR;
}

// The type a listing names without a status call; false where the file
// system leaves it to the status (DT_UNKNOWN).
bool TypeOfListing(unsigned char kind, file_type& type) {
  switch (kind) {
    case DT_FIFO: type = FILE_TYPE_FIFO; return true;
    case DT_CHR: type = FILE_TYPE_CHAR_DEVICE; return true;
    case DT_DIR: type = FILE_TYPE_DIRECTORY; return true;
    case DT_BLK: type = FILE_TYPE_BLOCK_DEVICE; return true;
    case DT_REG: type = FILE_TYPE_REGULAR; return true;
    case DT_LNK: type = FILE_TYPE_SYMLINK; return true;
    case DT_SOCK: type = FILE_TYPE_SOCKET; return true;
    default: return false;
  }
}

// A batch of the listing read ahead: more entries than most folders of a
// system tree hold, few enough that the open folder on every level of a
// deep walk keeps little (a status is 144 bytes): one wake-up of the
// thread per batch is nothing beside what its entries cost.
constexpr std::size_t kBatchEntries = 128;
// Fewer entries than this are not worth a thread's wake-up: the caller
// reads their status itself, as without a batch.
constexpr std::size_t kFewestAhead = 8;

// An entry's status: not yet taken, being read by the batch's thread, read
// there, taken by the caller (who reads it itself), or being read with the
// caller waiting for it. Only a waiting caller is woken: a wake-up for every
// entry was a futex call each, and the caller mostly finds its entry read.
enum : int { kStatusFree = 0, kStatusReading = 1, kStatusRead = 2, kStatusTaken = 3, kStatusAwaited = 4 };

// How long a caller spins on an entry being read before it sleeps: a status
// is read in about a microsecond, and going to sleep and being woken costs
// more than that (the standard wait's own spin yields the core each round).
constexpr int kSpinsBeforeSleep = 256;

inline void Relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

} }  // namespace posix_dir_iterator_cpp

struct posix_dir::iterator::Batch {
  struct Listed {
    std::string name;
    unsigned char type = DT_UNKNOWN;
  };
  struct Status {
    std::atomic<int> state{posix_dir_iterator_cpp::kStatusFree};
    int result = 0;
    int error = 0;
    struct stat status;
  };
  int directory = -1;
  std::vector<Listed> entries;
  // One for each entry; as many as the largest batch so far.
  std::unique_ptr<Status[]> statuses;
  std::size_t capacity = 0;
  std::size_t at = 0;
  // The stream ended after the last entry (with `end`: the end of the
  // listing or why it could not be read further).
  bool last = false;
  Common::Error end;
  std::atomic<bool> stop{false};
  std::unique_ptr<Common::StageThread> thread;

  const Listed& Current() const { return entries[at]; }
  bool OnEntry() const { return at < entries.size(); }

  // Reads the status of every entry after the first that the caller has
  // not taken, in order, until the batch ends or is stopped. A folder's
  // (or an entry the listing gives no type, which may be one) is left to
  // the caller: whether a walk enters what the path names is decided from
  // the status read when the walk gets there, after the folders before it
  // were walked, never from one read that long before.
  static unsigned int ReadAhead(void* argument) {
    auto* batch = static_cast<Batch*>(argument);
    const std::size_t count = batch->entries.size();
    for (std::size_t i = 1; i < count; ++i) {
      if (batch->stop.load(std::memory_order_relaxed)) break;
      const unsigned char type = batch->entries[i].type;
      if (type == DT_DIR || type == DT_UNKNOWN) continue;
      Status& entry = batch->statuses[i];
      int expected = posix_dir_iterator_cpp::kStatusFree;
      if (!entry.state.compare_exchange_strong(expected, posix_dir_iterator_cpp::kStatusReading,
                                               std::memory_order_acquire))
        continue;
      entry.result = fstatat(batch->directory, batch->entries[i].name.c_str(), &entry.status, AT_SYMLINK_NOFOLLOW);
      entry.error = entry.result != 0 ? errno : 0;
      if (entry.state.exchange(posix_dir_iterator_cpp::kStatusRead, std::memory_order_acq_rel) ==
          posix_dir_iterator_cpp::kStatusAwaited)
        entry.state.notify_all();
    }
    return 0;
  }
};

// --- factories ----------------------------------------------------------------

i_dir::iterator* posix_dir::GetIterator() {
  DIR* stream = opendir(m_path.c_str());
  if (!stream && errno == ENAMETOOLONG) {
    // Relative to a descriptor: the working directory of the process is
    // never changed.
    LongPath split = RepresentLongPath(m_path.c_str());
    if (split.descriptor != -1) {
      stream = opendirat(split.descriptor, split.rest.c_str());
      CloseLongPath(split);
    }
  }
  if (!stream) {
    SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR));
    return nullptr;
  }
  iterator* it = new (std::nothrow) iterator(m_path, stream);
  if (!it) {
    closedir(stream);
    SetError(Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
    return nullptr;
  }
  ClearError();
  return it;
}

i_dir::iterator* posix_dir::FinishSelfIterator(self_iterator* it) {
  if (!it) {
    SetError(Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
    return nullptr;
  }
  SetError(it->GetError());
  if (IsErrorPending()) {
    delete it;
    return nullptr;
  }
  return it;
}

i_dir::iterator* posix_dir::GetIterator(const unsigned short* name) {
  if (FolderDescriptor() >= 0 && name != nullptr) {
    // A plain name in the shared folder: no path walk.
    std::string narrow;
    if (ConvertFileNameToAscii(name, narrow) && !narrow.empty() && narrow != "." && narrow != ".." &&
        narrow.find('/') == std::string::npos)
      return FinishSelfIterator(new (std::nothrow) self_iterator(FolderDescriptor(), FolderPrefix(), narrow.c_str()));
  }
  std::string path;
  GetPath(path, name);
  if (path.empty()) {
    SetError(Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR));
    return nullptr;
  }
  return FinishSelfIterator(new (std::nothrow) self_iterator(path));
}

i_dir::iterator* posix_dir::GetIterator(const file_identifier* id) {
  const auto* ident = dynamic_cast<const the_identifier*>(id);
  if (!ident || !ident->Key()) {
    SetError(Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR));
    return nullptr;
  }
  const char* key = reinterpret_cast<const char*>(ident->Key());
  if (FolderDescriptor() >= 0 && key[0] != 0 && std::strcmp(key, ".") != 0 && std::strcmp(key, "..") != 0 &&
      std::strchr(key, '/') == nullptr)
    return FinishSelfIterator(new (std::nothrow) self_iterator(FolderDescriptor(), FolderPrefix(), key));
  std::string path = m_path;
  if (path != "/") path.push_back('/');
  path.append(reinterpret_cast<const char*>(ident->Key()));
  return FinishSelfIterator(new (std::nothrow) self_iterator(path));
}

i_dir::iterator* posix_dir::GetIteratorAsFound(const i_dir::iterator* found, const file_identifier* id) {
  const auto* self = dynamic_cast<const self_iterator*>(found);
  const auto* ident = dynamic_cast<const the_identifier*>(id);
  struct stat status {};
  if (self == nullptr || ident == nullptr || ident->Key() == nullptr || !self->RegularStatus(status) ||
      self->Name() != reinterpret_cast<const char*>(ident->Key()))
    return nullptr;
  return FinishSelfIterator(new (std::nothrow) self_iterator(self->Name().c_str(), status));
}

i_dir::iterator* posix_dir::GetSelfIterator() {
  return FinishSelfIterator(new (std::nothrow) self_iterator(m_path));
}

// --- stat_iterator --------------------------------------------------------------

posix_dir::stat_iterator::~stat_iterator() = default;

void posix_dir::stat_iterator::Reset() {
  m_nameCache.reset();
  m_linkTargetCache.reset();
  m_statusValid = false;
  m_linkPath.clear();
  m_linkState = 0;
}

void posix_dir::stat_iterator::DoStat(const char* path) {
  StatDone(LstatAnyLength(path, &m_status));
  // A link read (or failed) for this entry stays as it is until the next
  // move: a pointer handed out by SymbolicLinkTarget stays valid, and a
  // failed read is not retried.
  if (m_statusValid && S_ISLNK(m_status.st_mode) && m_linkState == 0) m_linkPath = path;
}

void posix_dir::stat_iterator::DoStatAt(int directory, const std::string& dirPath, const char* name) {
  StatDone(fstatat(directory, name, &m_status, AT_SYMLINK_NOFOLLOW));
  if (m_statusValid && S_ISLNK(m_status.st_mode) && m_linkState == 0) m_linkPath = dirPath + name;
}

bool posix_dir::stat_iterator::RegularStatus(struct stat& out) const noexcept {
  if (!m_statusValid || !S_ISREG(m_status.st_mode)) return false;
  out = m_status;
  return true;
}

void posix_dir::stat_iterator::TakeStatus(const struct stat& status) noexcept {
  m_status = status;
  m_statusValid = true;
}

bool posix_dir::stat_iterator::StatusSaysNotLink() const noexcept {
  return m_statusValid && !S_ISLNK(m_status.st_mode);
}

void posix_dir::stat_iterator::TakeStatusRead(int result, int error, const struct stat& status,
                                              const std::string& dirPath, const char* name) {
  if (result == 0) m_status = status;
  else errno = error;
  StatDone(result);
  if (m_statusValid && S_ISLNK(m_status.st_mode) && m_linkState == 0) m_linkPath = dirPath + name;
}

void posix_dir::stat_iterator::StatDone(int result) {
  if (result != 0) {
    SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
    m_statusValid = false;
    return;
  }
  ClearError();
  m_statusValid = true;
}

const unsigned short* posix_dir::stat_iterator::FileName() {
  if (IsErrorPending()) return nullptr;
  if (!m_nameCache) {
    const char* name = GetFileName();
    if (!name) return nullptr;
    m_nameCache.reset(ConvertFileNameFromASCII(name));
  }
  return m_nameCache.get();
}

file_identifier* posix_dir::stat_iterator::GetIdentifier() {
  if (IsErrorPending()) return nullptr;
  const char* name = GetFileName();
  if (!name) return nullptr;
  if (!m_nameCache) m_nameCache.reset(ConvertFileNameFromASCII(name));
  try {
    return new the_identifier(m_nameCache.get(), name,
                              static_cast<unsigned int>(std::strlen(name) + 1));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

long long posix_dir::stat_iterator::Size() {
  StatFile();
  return IsErrorPending() ? 0 : static_cast<long long>(m_status.st_size);
}

long long posix_dir::stat_iterator::SizeOnDisk() {
  StatFile();
  return IsErrorPending() ? 0 : static_cast<long long>(m_status.st_blocks) * 512;
}

file_type posix_dir::stat_iterator::FileType() {
  StatFile();
  return IsErrorPending() ? FILE_TYPE_REGULAR : posix_dir_iterator_cpp::PosixIteratorTypeOfMode(m_status.st_mode);
}

long long posix_dir::stat_iterator::ModificationTime() {
  StatFile();
  return IsErrorPending() ? 0 : MillisecondsFromTimespec(m_status.st_mtim);
}

long long posix_dir::stat_iterator::StatusChangeTime() {
  StatFile();
  return IsErrorPending() ? 0 : MillisecondsFromTimespec(m_status.st_ctim);
}

long long posix_dir::stat_iterator::AccessTime() {
  StatFile();
  return IsErrorPending() ? 0 : MillisecondsFromTimespec(m_status.st_atim);
}

unsigned int posix_dir::stat_iterator::UnixPermissions() {
  StatFile();
  return IsErrorPending() ? 0xFFFFFFFFu : static_cast<unsigned int>(m_status.st_mode);
}

bool posix_dir::stat_iterator::IsHidden() {
  if (IsErrorPending()) return true;
  const char* name = GetFileName();
  return !name || name[0] == '.';
}

unsigned int posix_dir::stat_iterator::OwnerID() {
  StatFile();
  return IsErrorPending() ? 0xFFFFFFFFu : static_cast<unsigned int>(m_status.st_uid);
}

unsigned int posix_dir::stat_iterator::GroupID() {
  StatFile();
  return IsErrorPending() ? 0xFFFFFFFFu : static_cast<unsigned int>(m_status.st_gid);
}

unsigned int posix_dir::stat_iterator::HardLinkCount() {
  StatFile();
  return IsErrorPending() ? 1u : static_cast<unsigned int>(m_status.st_nlink & 0xFFFFFFFFu);
}

unsigned int posix_dir::stat_iterator::DeviceMajor() {
  StatFile();
  return IsErrorPending() ? 0u : static_cast<unsigned int>(major(m_status.st_rdev));
}

unsigned int posix_dir::stat_iterator::DeviceMinor() {
  StatFile();
  return IsErrorPending() ? 0u : static_cast<unsigned int>(minor(m_status.st_rdev));
}

unsigned long long posix_dir::stat_iterator::InodeId() {
  StatFile();
  return IsErrorPending() ? 0ull : static_cast<unsigned long long>(m_status.st_ino);
}

const unsigned short* posix_dir::stat_iterator::SymbolicLinkTarget() {
  StatFile();
  if (IsErrorPending() || !S_ISLNK(m_status.st_mode)) return nullptr;
  if (m_linkState != 0) return m_linkTargetCache.get();
  const std::size_t slash = m_linkPath.rfind('/');
  if (slash == std::string::npos) return nullptr;
  const std::string linkDir = slash == 0 ? std::string("/") : m_linkPath.substr(0, slash);
  char text[4096];
  ssize_t length = readlink(m_linkPath.c_str(), text, sizeof(text) - 1);
  if (length < 0 && errno == ENAMETOOLONG) {
    LongPath split = RepresentLongPath(m_linkPath.c_str());
    if (split.descriptor != -1) {
      length = readlinkat(split.descriptor, split.rest.c_str(), text, sizeof(text) - 1);
      CloseLongPath(split);
    }
  }
  if (length <= 0) {
    m_linkState = -1;
    return nullptr;
  }
  text[length] = '\0';
  m_linkTargetCache.reset(ConvertFileNameFromASCII(text));
  std::string target = linkDir;
  GetPosixPath<char>(target, text);
  m_linkPath = std::move(target);
  ++m_linkState;
  return m_linkTargetCache.get();
}

// --- iterator -------------------------------------------------------------------

posix_dir::iterator::iterator(const std::string& dir_path, DIR* stream) : m_stream(stream) {
  // At its length: a deep walk holds a listing at every level.
  m_dirPath.reserve(dir_path.size() + 1);
  m_dirPath = dir_path;
  if (m_dirPath != "/") m_dirPath.push_back('/');
  Next();
}

posix_dir::iterator::~iterator() {
  // The batch's thread reads through the stream's descriptor.
  EndBatchThread();
  if (m_stream) closedir(m_stream);
  if (m_directory >= 0) (void)::close(m_directory);  // a folder, read only: nothing to flush
}

void posix_dir::iterator::StatAhead() {
  if (InBatch() || IsErrorPending() || !m_current || StatusValid()) return;
  std::unique_ptr<Batch> batch(new (std::nothrow) Batch);
  if (!batch) return;
  try {
    batch->directory = dirfd(m_stream);
    // The entry the listing stands on is the batch's first; the rest follow
    // from the stream.
    batch->entries.reserve(posix_dir_iterator_cpp::kBatchEntries);
    batch->entries.push_back({m_current->d_name, m_current->d_type});
  } catch (const std::bad_alloc&) {
    return;
  }
  m_batch = std::move(batch);
  m_current = nullptr;
  FillBatch();
}

void posix_dir::iterator::FillBatch() {
  Batch& batch = *m_batch;
  while (batch.entries.size() < posix_dir_iterator_cpp::kBatchEntries) {
    errno = 0;
    struct dirent* entry = readdir(m_stream);
    if (!entry) {
      batch.last = true;
      batch.end = errno != 0 ? posix_file::ConvertErrorCode(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR)
                             : Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF);
      break;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    try {
      batch.entries.push_back({name, entry->d_type});
    } catch (const std::bad_alloc&) {
      batch.last = true;
      batch.end = Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
      break;
    }
  }
  if (batch.last && m_stream) {
    // The listing is read to its end: only the folder's descriptor is still
    // wanted, for the statuses. The stream's buffer (32 KiB) goes, as a
    // deep walk holds a listing open at every level.
    const int kept = ::fcntl(batch.directory, F_DUPFD_CLOEXEC, 0);
    if (kept >= 0) {
      closedir(m_stream);
      m_stream = nullptr;
      m_directory = kept;
      batch.directory = kept;
    }
  }
  const std::size_t count = batch.entries.size();
  if (count > batch.capacity) {
    batch.statuses.reset(new (std::nothrow) Batch::Status[count]);
    batch.capacity = batch.statuses ? count : 0;
  } else {
    for (std::size_t i = 0; i < count; ++i) batch.statuses[i].state.store(posix_dir_iterator_cpp::kStatusFree, std::memory_order_relaxed);
  }
  if (count < posix_dir_iterator_cpp::kFewestAhead || !batch.statuses) return;
  // No thread to be had: the caller reads every status itself.
  batch.thread = Common::StageThread::Run(&Batch::ReadAhead, &batch, Common::StageThread::Kind::kPooled);
}

void posix_dir::iterator::EndBatchThread() {
  if (!m_batch || !m_batch->thread) return;
  m_batch->stop.store(true, std::memory_order_relaxed);
  m_batch->thread->Join();
  m_batch->thread.reset();
  m_batch->stop.store(false, std::memory_order_relaxed);
}

void posix_dir::iterator::ReadBatchStatus(int& result, int& error, struct stat& status) {
  const char* name = m_batch->Current().name.c_str();
  if (!m_batch->statuses) {
    // The batch's statuses could not be had: read as without a batch.
    result = fstatat(m_batch->directory, name, &status, AT_SYMLINK_NOFOLLOW);
    error = result != 0 ? errno : 0;
    return;
  }
  Batch::Status& entry = m_batch->statuses[m_batch->at];
  int state = entry.state.load(std::memory_order_acquire);
  int spins = 0;
  while (state != posix_dir_iterator_cpp::kStatusRead && state != posix_dir_iterator_cpp::kStatusTaken) {
    if (state == posix_dir_iterator_cpp::kStatusReading && spins < posix_dir_iterator_cpp::kSpinsBeforeSleep) {
      ++spins;
      posix_dir_iterator_cpp::Relax();
      state = entry.state.load(std::memory_order_acquire);
      continue;
    }
    if (state == posix_dir_iterator_cpp::kStatusReading) {
      // Asks the batch's thread for a wake-up; it may have finished meanwhile.
      if (!entry.state.compare_exchange_strong(state, posix_dir_iterator_cpp::kStatusAwaited,
                                               std::memory_order_acquire))
        continue;
      state = posix_dir_iterator_cpp::kStatusAwaited;
    }
    if (state == posix_dir_iterator_cpp::kStatusAwaited) {
      entry.state.wait(state, std::memory_order_acquire);
      state = entry.state.load(std::memory_order_acquire);
      continue;
    }
    if (entry.state.compare_exchange_strong(state, posix_dir_iterator_cpp::kStatusTaken, std::memory_order_acquire)) {
      entry.result = fstatat(m_batch->directory, name, &entry.status, AT_SYMLINK_NOFOLLOW);
      entry.error = entry.result != 0 ? errno : 0;
      break;
    }
  }
  result = entry.result;
  error = entry.error;
  status = entry.status;
}

void posix_dir::iterator::Next() {
  if (IsErrorPending()) return;
  Reset();
  if (InBatch()) {
    Batch& batch = *m_batch;
    if (++batch.at < batch.entries.size()) return;
    EndBatchThread();
    batch.entries.clear();
    batch.at = 0;
    if (!batch.last) {
      FillBatch();
      if (!batch.entries.empty()) return;
    }
    SetError(batch.end);
    return;
  }
  for (;;) {
    // errno tells a failed read from the end of the listing.
    errno = 0;
    struct dirent* entry = readdir(m_stream);
    if (!entry) {
      m_current = nullptr;
      if (errno != 0)
        SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
      else
        SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
      return;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    m_current = entry;
    return;
  }
}

file_type posix_dir::iterator::FileType() {
  file_type listed = FILE_TYPE_REGULAR;
  const bool entry = InBatch() ? m_batch->OnEntry() : m_current != nullptr;
  if (entry && !StatusValid() && !IsErrorPending() &&
      posix_dir_iterator_cpp::TypeOfListing(InBatch() ? m_batch->Current().type : m_current->d_type, listed))
    return listed;
  return stat_iterator::FileType();
}

const char* posix_dir::iterator::GetFileName() {
  if (InBatch()) return m_batch->OnEntry() ? m_batch->Current().name.c_str() : nullptr;
  return m_current ? m_current->d_name : nullptr;
}

void posix_dir::iterator::StatFile() {
  if (IsErrorPending() || StatusValid()) return;
  if (InBatch() && m_batch->OnEntry()) {
    int result = 0;
    int error = 0;
    struct stat status {};
    ReadBatchStatus(result, error, status);
    TakeStatusRead(result, error, status, m_dirPath, m_batch->Current().name.c_str());
    return;
  }
  if (!m_current) {
    SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
    return;
  }
  DoStatAt(dirfd(m_stream), m_dirPath, m_current->d_name);
}

posix_dir::self_iterator* posix_dir::iterator::StandAlone(const posix_dir& dir, bool typeOnly) {
  const char* name = GetFileName();
  if (IsErrorPending() || !name) return nullptr;
  const std::string& path = dir.Path();
  const bool same = path == "/" ? m_dirPath == path
                                : m_dirPath.size() == path.size() + 1 && m_dirPath.compare(0, path.size(), path) == 0;
  if (!same) return nullptr;
  const unsigned char kind = InBatch() ? m_batch->Current().type : m_current->d_type;
  file_type listed = FILE_TYPE_REGULAR;
  if (typeOnly && !StatusValid() && posix_dir_iterator_cpp::TypeOfListing(kind, listed))
    return new (std::nothrow) self_iterator(m_dirPath, name, listed);
  self_iterator* self = nullptr;
  if (InBatch()) {
    int result = 0;
    int error = 0;
    struct stat status {};
    ReadBatchStatus(result, error, status);
    self = new (std::nothrow) self_iterator(m_dirPath, name, result, error, status);
  } else {
    self = new (std::nothrow) self_iterator(dirfd(m_stream), m_dirPath, name);
  }
  if (self && self->IsErrorPending()) {
    delete self;
    return nullptr;
  }
  return self;
}

// --- self_iterator ----------------------------------------------------------------

posix_dir::self_iterator::self_iterator(const std::string& path) {
  m_name = GetLastPosixPathComponent(path.c_str());
  if (m_name.empty()) m_name = "/";
  DoStat(path.c_str());
}

posix_dir::self_iterator::self_iterator(int directory, const std::string& dirPath, const char* name)
    : m_name(name) {
  DoStatAt(directory, dirPath, name);
}

posix_dir::self_iterator::self_iterator(const std::string& dirPath, const char* name, file_type listed)
    : m_name(name), m_unreadPath(dirPath + name), m_listed(listed) {}

posix_dir::self_iterator::self_iterator(const char* name, const struct stat& status) : m_name(name) {
  TakeStatus(status);
}

posix_dir::self_iterator::self_iterator(const std::string& dirPath, const char* name, int result, int error,
                                        const struct stat& status)
    : m_name(name) {
  TakeStatusRead(result, error, status, dirPath, name);
}

posix_dir::self_iterator::~self_iterator() = default;

file_type posix_dir::self_iterator::FileType() {
  if (!m_unreadPath.empty() && !IsErrorPending()) return m_listed;
  return stat_iterator::FileType();
}

void posix_dir::self_iterator::Next() {
  if (!IsErrorPending())
    SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
}

const char* posix_dir::self_iterator::GetFileName() { return m_name.c_str(); }

void posix_dir::self_iterator::StatFile() {
  if (IsErrorPending() || StatusValid()) return;
  if (!m_unreadPath.empty()) {
    const std::string path = std::move(m_unreadPath);
    m_unreadPath.clear();
    DoStat(path.c_str());
    return;
  }
  SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
}
