#include "file/backup/restore_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "common/all_zero.h"
#include "common/endian.h"
#include "common/random.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/backup/chunk_records.h"
#include "file/dir_helpers.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/file_ioctl.h"

namespace restore_file_cpp { namespace {

constexpr unsigned long kPiece = 16384;
// The times of 32-bit seconds (1901-12-13 to 2038-01-19), in milliseconds:
// every file system the restore writes holds those. XFS without big
// timestamps, ext's 128-byte inodes and ext4 before 1901 hold no time
// beyond them, and the kernel sets such a time to the end of their range
// without a word.
constexpr long long kSmallTimesFirst = -2147483648LL * 1000;
constexpr long long kSmallTimesLast = 2147483647LL * 1000 + 999;
// The coarsest grain a file system keeps a time in (FAT's two seconds).
constexpr long long kCoarsestTimeGrain = 2000;
// The grain at which a restored file's zeros become holes: the block of
// the target's file system, which is what it allocates and what SEEK_HOLE
// reports holes in (a smaller run of zeros takes its block anyway), within
// these bounds; the usual block where the target cannot tell. A larger
// block (a network file system's transfer size) still frees a hole of
// this much.
constexpr unsigned long kHoleGrain = 4096;
constexpr unsigned long kSmallestHoleGrain = 512;

unsigned long HoleGrainOf(ro_file& target) {
  if (target.IsErrorPending()) return kHoleGrain;
  ioctl_get_block_size request{};
  request.code = kIoctlGetBlockSize;
  target.IOCTL(request);
  const bool known = !target.IsErrorPending();
  target.ClearError();
  if (!known || request.size < kSmallestHoleGrain || request.size >= kHoleGrain) return kHoleGrain;
  // A power of two divides the piece, so grains never straddle a read.
  unsigned long grain = kSmallestHoleGrain;
  while (grain * 2 <= request.size) grain *= 2;
  return grain;
}
constexpr long long kMaxPosition = std::numeric_limits<long long>::max();

Common::WString Text(const unsigned short* name) {
  return name != nullptr ? Common::WString(name) : Common::WString();
}

// The message with {0} (and {1}) replaced.
Common::WString Format(const unsigned short* text, const Common::WString& first,
                       const Common::WString& second = Common::WString()) {
  Common::WString out(text);
  const Common::WString marks[2] = {Common::ToWString(u"{0}"), Common::ToWString(u"{1}")};
  const Common::WString* values[2] = {&first, &second};
  for (int i = 0; i < 2; ++i) {
    const std::size_t at = out.find(marks[i]);
    if (at != Common::WString::npos) out.replace(at, marks[i].size(), *values[i]);
  }
  return out;
}

Common::Error WithText(unsigned long long location, unsigned int code, const Common::WString& text) {
  return Common::Error(location, code, text.c_str());
}

Common::Error Canceled() { return Common::Error(COMMON_LOCATION, File::kCanceled, TEXT_FILE_CANCELED); }
Common::Error Eof() { return Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF); }
Common::Error Corrupted() { return Common::Error(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_CORRUPTED); }

bool AskCanceled(const backup_callback* callback) { return callback != nullptr && callback->GetCanceled(); }

// Reads exactly `size` bytes: a short read without an error is 0x40002.
Common::Error ReadExactly(i_file& file, void* buffer, unsigned long size) {
  unsigned long got = 0;
  file.Read(buffer, size, got);
  if (file.IsErrorPending()) return file.GetError();
  if (got < size) return Eof();
  return Common::Error();
}

// Writes all of `size` bytes: a short write without an error is 0x40004.
Common::Error WriteAll(o_file& target, const void* buffer, unsigned long size) {
  unsigned long done = 0;
  errno = 0;
  target.Write(buffer, size, done);
  const int reason = errno;
  if (target.IsErrorPending()) return target.GetError();
  if (done < size) return File::ShortWrite(COMMON_LOCATION, reason);
  return Common::Error();
}

// A name that stays in the destination directory.
bool IsPlainName(ro_dir* dir, const unsigned short* name) {
  if (name == nullptr || name[0] == 0) return false;
  if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) return false;
  auto* view = dynamic_cast<i_dir*>(dir);
  for (const unsigned short* p = name; *p != 0; ++p) {
    if (*p == '/') return false;
    if (view != nullptr && view->IsPathSeparator(*p)) return false;
  }
  return true;
}

bool IsDirectoryKind(unsigned int type) { return type >= FILE_TYPE_DIRECTORY; }

} }  // namespace restore_file_cpp

// ---------------------------------------------------------------------------

namespace RestoreHelpers {

EasyFileRestorer::~EasyFileRestorer() {
  m_file.reset();
  if (m_error.Failed() && m_kind != -1 && m_kind != FILE_TYPE_DIRECTORY) {
    m_dir->Remove(m_name);
    m_dir->ClearError();  // the restore's own failure is the one to report
  }
}

bool EasyFileRestorer::Record(Common::Error error) {
  if (error.IsSuccess()) return true;
  if (m_error.IsSuccess()) m_error = std::move(error);
  return false;
}

int EasyFileRestorer::StandingKind() {
  auto* view = dynamic_cast<i_dir*>(m_dir);
  if (view == nullptr) return -2;
  std::unique_ptr<i_dir::iterator> entry(view->GetIterator(m_name));
  const Common::Error asked = view->GetError();
  if (!entry || entry->IsErrorPending()) return asked.GetCode() == File::kNotFound || !entry ? -1 : -2;
  return static_cast<int>(entry->FileType());
}

bool EasyFileRestorer::CreateFile() {
  if (m_error.Failed()) return false;
  if (m_kind == FILE_TYPE_REGULAR) return true;
  if (m_kind != -1) return Record(restore_file_cpp::Corrupted());
  const Common::WString name = restore_file_cpp::Text(ShownName());
  const auto notAFile = [&] {
    return Record(restore_file_cpp::WithText(COMMON_LOCATION, File::kAlreadyExist, restore_file_cpp::Format(TEXT_FILE_RESTORE_NOT_A_FILE, name)));
  };
  // A link or special file at the name is never opened: writing through it
  // would change what it points at. A name nothing may stand at is made
  // new or not at all, and only a refusal asks what stands there. So is
  // any name of the kernel's own folders, whose making new nothing at the
  // name lets through (a link included): most names are free, and a look
  // at each first cost a lookup of a missing name per file. A driver's
  // folder may open what stands, so it is looked at first.
  const auto* view = dynamic_cast<const i_dir*>(m_dir);
  if (!m_freshOnly && !(view != nullptr && view->IsNativePath())) {
    const int standing = StandingKind();
    if (standing >= 0 && standing != FILE_TYPE_REGULAR) return notAFile();
  }
  file_access_internals fresh{kFileAccessCreateNew, 0644};
  std::unique_ptr<ro_file> file(m_dir->CreateO(m_name, false, &fresh));
  Common::Error made = m_dir->GetError();
  if (!file && m_freshOnly) {
    const int standing = StandingKind();
    if (standing >= 0 && standing != FILE_TYPE_REGULAR) return notAFile();
  } else if (!file && made.GetCode() == File::kAlreadyExist && !m_freshOnly) {
    // Only a regular file is replaced, and it is checked again now that the
    // name is known to be taken.
    if (StandingKind() != FILE_TYPE_REGULAR) return notAFile();
    file.reset(m_dir->CreateO(m_name, false, nullptr));
    made = m_dir->GetError();
  } else if (!file && made.GetCode() == File::kUnsupported && !m_freshOnly) {
    // A directory that cannot make a file new would open what stands.
    const int standing = StandingKind();
    if (standing >= 0 && standing != FILE_TYPE_REGULAR) return notAFile();
    file.reset(m_dir->CreateO(m_name, false, nullptr));
    made = m_dir->GetError();
  }
  if (!file) {
    if (made.IsSuccess()) made = Common::Error(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
    return Record(std::move(made));
  }
  m_file = std::move(file);
  m_kind = FILE_TYPE_REGULAR;
  return true;
}

bool EasyFileRestorer::CreateFileIfNot() {
  if (m_error.Failed()) return false;
  if (m_kind != -1) return true;
  return CreateFile();
}

bool EasyFileRestorer::CreateDirectory() {
  if (m_error.Failed()) return false;
  if (m_kind == FILE_TYPE_DIRECTORY) return true;
  if (m_kind != -1) return Record(restore_file_cpp::Corrupted());
  m_dir->CreateDir(m_name, nullptr);
  Common::Error made = m_dir->GetError();
  if (made.GetCode() == File::kAlreadyExist) {
    // Only a real directory is entered: a link there would take the entry's
    // children out of the destination.
    const int standing = StandingKind();
    if (m_freshOnly || (standing != -2 && (standing < 0 || !restore_file_cpp::IsDirectoryKind(static_cast<unsigned int>(standing)))))
      return Record(restore_file_cpp::WithText(COMMON_LOCATION, File::kAlreadyExist, restore_file_cpp::Format(TEXT_FILE_RESTORE_NOT_A_FOLDER, restore_file_cpp::Text(ShownName()))));
  } else if (made.Failed()) {
    return Record(std::move(made));
  }
  m_kind = FILE_TYPE_DIRECTORY;
  return true;
}

bool EasyFileRestorer::CreateSymLink(const unsigned short* target, file_type kind, const file_access_internals* access) {
  if (m_error.Failed()) return false;
  if (m_kind != -1) return m_kind == static_cast<int>(kind) || Record(restore_file_cpp::Corrupted());
  m_dir->CreateSymLink(m_name, target, kind, access);
  if (!Record(m_dir->GetError())) return false;
  m_kind = static_cast<int>(kind);
  return true;
}

bool EasyFileRestorer::CreateDeviceNode(file_type kind, unsigned int mode, unsigned int major, unsigned int minor) {
  if (m_error.Failed()) return false;
  if (m_kind != -1) return m_kind == static_cast<int>(kind) || Record(restore_file_cpp::Corrupted());
  m_dir->CreateDeviceNode(m_name, kind, mode, major, minor);
  if (!Record(m_dir->GetError())) return false;
  m_kind = static_cast<int>(kind);
  return true;
}

void EasyFileRestorer::SetTimes(long long modification, long long creation, long long access, bool stored) {
  if (m_error.Failed()) return;
  if (modification == 0 && !stored) modification = creation;
  if (access == 0) access = modification;
  Common::Error answer;
  if (m_file) {
    ioctl_set_file_times request{};
    request.code = kIoctlSetFileTimes;
    request.modification = modification;
    request.creation = creation;
    request.access = access;
    m_file->ClearError();
    m_file->IOCTL(request);
    answer = m_file->GetError();
  } else {
    ioctl_set_entry_times request{};
    request.code = kIoctlSetEntryTimes;
    request.name = m_name;
    request.modification = modification;
    request.creation = creation;
    request.access = access;
    m_dir->IOCTL(request);
    answer = m_dir->GetError();
  }
  // Times the target cannot hold or refuses are lost with a warning; the
  // entry keeps its owner and mode all the same.
  if (answer.GetCode() == File::kUnsupported)
    NoteLost("times");
  else if (answer.Failed())
    NoteRefused("times", answer);
  else if (m_file && (modification < restore_file_cpp::kSmallTimesFirst || modification > restore_file_cpp::kSmallTimesLast))
    CheckTimeKept(modification);
}

// Only a time past 32-bit seconds is read back: the others every target
// holds, and they cost no status read.
void EasyFileRestorer::CheckTimeKept(long long modification) {
  ioctl_get_file_status status;
  if (!MadeStatus(status)) return;
  const long long apart = status.modification > modification ? status.modification - modification
                                                               : modification - status.modification;
  if (apart > restore_file_cpp::kCoarsestTimeGrain) NoteLost("modification time");
}

bool EasyFileRestorer::SetDOSAttributes(unsigned int bits) {
  if (m_error.Failed()) return false;
  m_dir->SetDOSAttributes(m_name, bits);
  Common::Error answer = m_dir->GetError();
  if (answer.GetCode() == File::kUnsupported) {
    // The directory and archive bits and "normal" say nothing a destination
    // without DOS attributes loses.
    if ((bits & ~(FileBackup::kDosDirectory | FileBackup::kDosArchive | FileBackup::kDosNormal)) != 0) NoteLost("DOS attributes");
    return true;
  }
  return Record(std::move(answer));
}

bool EasyFileRestorer::SetUnixOwner(unsigned int owner, unsigned int group) {
  if (m_error.Failed()) return false;
  m_dir->SetUnixOwner(m_name, owner, group);
  Common::Error answer = m_dir->GetError();
  if (answer.GetCode() == File::kUnsupported) {
    NoteLost("owner");
    return true;
  }
  return Record(std::move(answer));
}

bool EasyFileRestorer::SetUnixPermissions(unsigned int bits) {
  if (m_error.Failed()) return false;
  m_dir->SetUnixPermissions(m_name, bits);
  Common::Error answer = m_dir->GetError();
  if (answer.GetCode() == File::kUnsupported) {
    // A link's own mode means nothing on the systems that have links.
    if (m_kind != FILE_TYPE_SYMLINK) NoteLost("permissions");
    return true;
  }
  return Record(std::move(answer));
}

bool EasyFileRestorer::MadeStatus(ioctl_get_file_status& status) {
  status.code = kIoctlGetFileStatus;
  if (m_file) {
    m_file->ClearError();
    m_file->IOCTL(status);
    const bool read = !m_file->IsErrorPending();
    m_file->ClearError();
    return read;
  }
  if (m_kind != FILE_TYPE_DIRECTORY) return false;
  ioctl_file_system_id system;
  system.code = kIoctlFileSystemId;
  m_dir->ClearError();
  m_dir->IOCTL(system);
  const bool told = !m_dir->IsErrorPending() && system.id != 0;
  m_dir->ClearError();
  if (!told) return false;
  auto* view = dynamic_cast<i_dir*>(m_dir);
  if (view == nullptr) return false;
  std::unique_ptr<i_dir::iterator> entry(view->GetIterator(m_name));
  const bool read = entry && !entry->IsErrorPending() && entry->FileType() == FILE_TYPE_DIRECTORY;
  if (read) {
    status.owner = entry->OwnerID();
    status.group = entry->GroupID();
    status.mode = entry->UnixPermissions() & 07777u;
    status.device = system.id;
  }
  entry.reset();
  view->ClearError();
  return read;
}

void EasyFileRestorer::NoteLost(const char* what) {
  if (m_lost.find(what) != std::string::npos) return;
  if (!m_lost.empty()) m_lost += ", ";
  m_lost += what;
}

void EasyFileRestorer::NoteRefused(const char* what, const Common::Error& cause) {
  NoteLost(what);
  if (m_refused.find(what) != std::string::npos) return;
  if (!m_refused.empty()) m_refused += ", ";
  m_refused += what;
  if (m_refusal.IsSuccess()) m_refusal = cause;
}

void EasyFileRestorer::ReportLost() {
  if (m_lost.empty()) return;
  const Common::WString shown = restore_file_cpp::Text(ShownName());
  Common::WString text;
  if (m_refused.empty()) {
    text = restore_file_cpp::Format(TEXT_FILE_RESTORE_ATTRIBUTES_LOST, shown, Common::Utf8ToWString(m_lost));
  } else {
    // What was refused is told apart from what the destination cannot
    // hold: an ext4 holds times and owners, and an entry its owner made
    // immutable refuses them (the flag is the owner's and stays).
    std::string held;  // lost, but not refused
    for (std::size_t at = 0; at < m_lost.size();) {
      std::size_t end = m_lost.find(", ", at);
      if (end == std::string::npos) end = m_lost.size();
      const std::string item = m_lost.substr(at, end - at);
      if ((", " + m_refused + ", ").find(", " + item + ", ") == std::string::npos) held += (held.empty() ? "" : ", ") + item;
      at = end + 2;
    }
    unsigned int flags = 0;
    auto* dir = dynamic_cast<rio_dir*>(m_dir);
    const bool readFlags = dir != nullptr && GetExt2Flags(dir, m_name, flags).IsSuccess();
    const bool immutable = readFlags && (flags & kInodeFlagImmutable) != 0;
    // An append-only folder refuses them as well (and keeps what it holds).
    const bool appendOnlyFolder = readFlags && (flags & kInodeFlagAppend) != 0 && m_kind == FILE_TYPE_DIRECTORY;
    if (dir != nullptr) dir->ClearError();
    if (appendOnlyFolder && !immutable) {
      text = restore_file_cpp::Format(TEXT_FILE_RESTORE_APPEND_ONLY_FOLDER, shown, Common::Utf8ToWString(m_lost));
    } else if (immutable) {
      // The flag is its owner's word that the entry stays as it is: it is
      // left set, and the entry keeps what it has.
      text = restore_file_cpp::Format(m_kind == FILE_TYPE_DIRECTORY ? TEXT_FILE_RESTORE_IMMUTABLE_FOLDER : TEXT_FILE_RESTORE_IMMUTABLE,
                                      shown, Common::Utf8ToWString(m_lost));
    } else {
      Common::WString why;
      if (!held.empty())
        why = restore_file_cpp::Format(TEXT_FILE_RESTORE_CANNOT_HOLD, Common::Utf8ToWString(held)) + Common::ToWString(u"; ");
      // The innermost cause is the system's own word for the refusal.
      Common::Error cause = m_refusal;
      while (cause.GetSuberror().Failed()) cause = cause.GetSuberror();
      why += restore_file_cpp::Format(TEXT_FILE_RESTORE_REFUSED, Common::Utf8ToWString(m_refused), cause.GetText());
      text = restore_file_cpp::Format(TEXT_FILE_RESTORE_ATTRIBUTES_NOT_KEPT, shown, Common::Utf8ToWString(m_lost));
      const std::size_t at = text.find(Common::ToWString(u"{2}"));
      if (at != Common::WString::npos) text.replace(at, 3, why);
    }
  }
  Common::Event(Common::kEventWarning, File::kModule, File::kUnsupported & 0xFFFF, text.c_str());
}

// ---------------------------------------------------------------------------

RestoreChunkProcessor::~RestoreChunkProcessor() = default;

CommonRestoreChunkProcessor::~CommonRestoreChunkProcessor() = default;

Common::Error CommonRestoreChunkProcessor::Fail(Common::Error error) {
  m_restorer->Error() = error;
  return error;
}

Common::Error CommonRestoreChunkProcessor::Damaged(const char* what) {
  return Fail(restore_file_cpp::WithText(COMMON_LOCATION, File::kCorrupted,
                       restore_file_cpp::Format(TEXT_FILE_RESTORE_RECORD_DAMAGED, restore_file_cpp::Text(m_restorer->ShownName()), Common::Utf8ToWString(what))));
}

int CommonRestoreChunkProcessor::Ask4SecurityWriting(const restore_file_params& params) const {
  if (params.callback == nullptr) return 0;
  const unsigned short empty[1] = {0};
  return params.callback->OnError(backup_callback::kSecurityWriting, empty);
}

Common::Error CommonRestoreChunkProcessor::ProcessChunk(char kind, std::unique_ptr<ri_file>& chunk,
                                                        const restore_file_params& params) {
  EasyFileRestorer& restorer = *m_restorer;
  switch (static_cast<unsigned char>(kind)) {
    case FileBackup::kChunkDosAttributes: {
      unsigned char bytes[FileBackup::kDosAttributesSize];
      Common::Error read = restore_file_cpp::ReadExactly(*chunk, bytes, sizeof bytes);
      if (read.Failed()) return Fail(read);
      m_dosAttributes = Common::LoadLE32(bytes);
      if ((m_dosAttributes & FileBackup::kDosDirectory) != 0) restorer.CreateDirectory();
      return restorer.Error();
    }
    case FileBackup::kChunkWin32Stream:
    case FileBackup::kChunkData: {
      if (!restorer.CreateFileIfNot()) return restorer.Error();
      ro_file* target = restorer.OpenFile();
      // A directory, link or device node keeps its kind: its data is ignored.
      if (target == nullptr) return Common::Error();
      Common::Error written = kind == FileBackup::kChunkData
                                  ? RestorePlainStream(chunk.get(), target, params.callback)
                                  : RestoreWindowsStream(*chunk, target, params.callback);
      if (written.Failed()) return Fail(written);
      if (NeedFlushFile() && (params.flags & kRestoreFlagFlushDeferred) == 0) {
        target->ClearError();
        target->Flush();
        if (target->IsErrorPending()) return Fail(target->GetError());
      }
      return Common::Error();
    }
    case FileBackup::kChunkRawEncrypted:
      // Only an encrypted file's stream holds its raw export form; for any
      // other item the record's id byte is what is damaged.
      if (m_dosAttributes == FileBackup::kNoDosAttributes || (m_dosAttributes & FileBackup::kDosEncrypted) == 0)
        return Damaged("it holds raw encrypted data, and the item is no encrypted file");
      if (restorer.CreatedKind() == -1)
        return Fail(restore_file_cpp::WithText(
            COMMON_LOCATION, File::kUnsupported,
            restore_file_cpp::Text(restorer.ShownName()) + Common::Utf8ToWString(": ") +
                restore_file_cpp::Text(TEXT_FILE_UNSUPPORTED)));
      return Common::Error();
    case FileBackup::kChunkTimes: {
      if ((params.flags & kRestoreFlagNoTimes) != 0) return Common::Error();
      unsigned char bytes[FileBackup::kTimesSize];
      Common::Error read = restore_file_cpp::ReadExactly(*chunk, bytes, sizeof bytes);
      if (read.Failed()) return Fail(read);
      const FileBackup::Times times = FileBackup::Times::DecodeFrom(bytes);
      m_modification = times.modification;
      m_creation = times.creation;
      m_haveTimes = true;
      return Common::Error();
    }
    case FileBackup::kChunkPosixAttributes:
      break;
    default:
      return Common::Error();
  }

  unsigned char head[FileBackup::kPosixHeadSize];
  Common::Error read = restore_file_cpp::ReadExactly(*chunk, head, sizeof head);
  if (read.Failed()) return Fail(read);
  const FileBackup::PosixHead posix = FileBackup::PosixHead::DecodeFrom(head);
  // The length comes from outside: it is checked before it sizes anything.
  if (posix.length > FileBackup::kPosixMaxRecordSize) return Damaged("its POSIX attribute record is too long");
  m_posix = {posix.length, posix.type, posix.owner, posix.group, posix.mode};
  std::vector<unsigned char> tail;
  if (posix.length > FileBackup::kPosixHeadSize) {
    tail.resize(posix.length - FileBackup::kPosixHeadSize);
    read = restore_file_cpp::ReadExactly(*chunk, tail.data(), static_cast<unsigned long>(tail.size()));
    if (read.Failed()) return Fail(read);
  }
  const auto type = static_cast<file_type>(posix.type);
  switch (posix.type) {
    case FILE_TYPE_REGULAR:
    case FILE_TYPE_SYMLINK_2:
      restorer.CreateFile();
      break;
    case FILE_TYPE_CHAR_DEVICE:
    case FILE_TYPE_BLOCK_DEVICE:
      if (tail.size() < 8) return Damaged("a device record has no device numbers");
      restorer.CreateDeviceNode(type, posix.mode, Common::LoadLE32(tail.data()), Common::LoadLE32(tail.data() + 4));
      break;
    case FILE_TYPE_FIFO:
    case FILE_TYPE_SOCKET:
      restorer.CreateDeviceNode(type, posix.mode, 0, 0);
      break;
    case FILE_TYPE_SYMLINK: {
      if (tail.size() < 2) return Damaged("a link record has no target");
      const std::size_t stated = Common::LoadLE16(tail.data());
      const std::size_t room = (tail.size() - 2) / 2;
      Common::WString target;
      for (std::size_t i = 0; i < stated && i < room; ++i) {
        const unsigned short unit = Common::LoadLE16(tail.data() + 2 + 2 * i);
        if (unit == 0) break;
        target.push_back(unit);
      }
      restorer.CreateSymLink(target.c_str(), FILE_TYPE_SYMLINK, nullptr);
      break;
    }
    case FILE_TYPE_DIRECTORY:
      restorer.CreateDirectory();
      break;
    default:
      restorer.CreateFileIfNot();
      break;
  }
  return restorer.Error();
}

Common::Error CommonRestoreChunkProcessor::DoRestore(const restore_file_params& params) {
  EasyFileRestorer& restorer = *m_restorer;
  if (params.reader == nullptr) return Fail(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
  while (restorer.Error().IsSuccess()) {
    if (restore_file_cpp::AskCanceled(params.callback)) return Fail(restore_file_cpp::Canceled());
    char kind = 0;
    std::unique_ptr<ri_file> chunk(params.reader->NextChunk(kind));
    if (!chunk) {
      if (params.reader->IsErrorPending()) return Fail(params.reader->GetError());
      break;
    }
    Common::Error processed = ProcessChunk(kind, chunk, params);
    if (processed.Failed()) {
      // Nothing more of the entry is read: the rest of the chunk is let go
      // uninflated, so a full target stops a chunk of gigabytes at once.
      if (chunk) params.reader->Abandon(chunk);
      return Fail(processed);
    }
  }
  if (restorer.Error().Failed()) return restorer.Error();
  if (!restorer.CreateFileIfNot()) return restorer.Error();
  if (m_dosAttributes != FileBackup::kNoDosAttributes) restorer.SetDOSAttributes(m_dosAttributes);
  // A stored time of 0 is 1970-01-01 00:00:00.000, not a missing one.
  if (m_haveTimes) restorer.SetTimes(m_modification, m_creation, 0, true);
  // The file just written tells its own size, owner and mode: a change to
  // what it already has is left out (most files of a restore as root come
  // out of their creation with the stored owner and mode).
  ioctl_get_file_status status;
  bool known = false;
  if (ro_file* made = restorer.OpenFile(); made != nullptr && restorer.Error().IsSuccess()) {
    status.code = kIoctlGetFileStatus;
    made->ClearError();
    made->IOCTL(status);
    known = !made->IsErrorPending();
    made->ClearError();
  }
  if (params.restoredSize != nullptr) *params.restoredSize = known ? status.size : -1;
  // A folder has no open file: its entry tells what it has, for the check
  // below alone (its owner and mode are set as they always were).
  ioctl_get_file_status folder;
  const bool folderKnown = !known && restorer.OpenFile() == nullptr && restorer.MadeStatus(folder);
  if (m_posix.length >= FileBackup::kPosixHeadSize) {
    // The stored mode is applied whether the owner could be kept or not,
    // so an entry never ends up more open than it was (a new file's 644 for
    // a stored 600); without its owner it goes without set-user-id and
    // set-group-id, which would hand its new owner's rights on. A change of
    // owner may take those bits off again, so after one the mode is always
    // set.
    const bool ownerThere = known && status.owner == m_posix.owner && status.group == m_posix.group;
    const bool ownerKept = ownerThere || restorer.SetUnixOwner(m_posix.owner, m_posix.group);
    Common::Error refused;
    if (!ownerKept) {
      refused = restorer.Error();
      restorer.Error() = Common::Error();
    }
    const unsigned int mode = ownerKept ? m_posix.mode : m_posix.mode & ~06000u;
    const bool modeThere = ownerThere && status.mode == (mode & 07777u);
    if (!modeThere) restorer.SetUnixPermissions(mode);
    if (refused.Failed()) restorer.Error() = refused;
    // A file system may take an owner and a mode and keep neither (ntfs-3g
    // without its permissions option answers both with success): the first
    // entry changed on each file system is read back, and the callback
    // warns once for the file system. The permission bits alone are
    // compared (a change by someone not in the group drops set-group-id),
    // and an owner or group stored as -1 asked for no change. A folder is
    // read back through its entry, so that a restore of folders alone is
    // told too.
    const bool changed =
        known ? !ownerThere || !modeThere
              : folderKnown && ((m_posix.owner != 0xFFFFFFFFu && folder.owner != m_posix.owner) ||
                                (m_posix.group != 0xFFFFFFFFu && folder.group != m_posix.group) ||
                                (folder.mode & 0777u) != (mode & 0777u));
    const unsigned long long device = known ? status.device : folderKnown ? folder.device : 0;
    if (changed && restorer.Error().IsSuccess() && device != 0 && params.callback != nullptr &&
        !restorer.Lost("owner") && !restorer.Lost("permissions") && params.callback->OwnersKept(device) < 0) {
      ioctl_get_file_status after;
      if (restorer.MadeStatus(after) && after.device == device)
        params.callback->NoteOwnersKept(device,
                                        (m_posix.owner == 0xFFFFFFFFu || after.owner == m_posix.owner) &&
                                            (m_posix.group == 0xFFFFFFFFu || after.group == m_posix.group) &&
                                            (after.mode & 0777u) == (mode & 0777u),
                                        restorer.ShownName());
    }
    if (restorer.Error().Failed()) {
      if (Ask4SecurityWriting(params) != backup_callback::kIgnore) return restorer.Error();
      // The entry stays as it was made; the warning says what it went without.
      const Common::Error cause = refused.Failed() ? refused : restorer.Error();
      restorer.Error() = Common::Error();
      restorer.NoteRefused(refused.Failed() ? "owner" : "owner or permissions", cause);
    }
  }
  if (restorer.Error().IsSuccess()) restorer.ReportLost();
  return restorer.Error();
}

// ---------------------------------------------------------------------------

namespace restore_file_cpp { namespace {

// Moves the target over `count` zero bytes: a hole where the target can
// make one, written zeros where it cannot. With `last`, the final zero is
// written, so that the file reaches its length.
Common::Error PassZeros(ro_file& target, long long count, bool last) {
  if (count <= 0) return Common::Error();
  const long long skip = last ? count - 1 : count;
  long long at = -1;  // where the seek put the target, -1 when it wrote zeros
  if (skip > 0) {
    target.ClearError();
    at = target.SeekRel(skip);
    if (target.IsErrorPending()) {
      at = -1;
      target.ClearError();
      static const unsigned char zeros[::restore_file_cpp::kPiece] = {};
      for (long long left = skip; left > 0;) {
        const unsigned long piece = left < static_cast<long long>(::restore_file_cpp::kPiece) ? static_cast<unsigned long>(left) : ::restore_file_cpp::kPiece;
        Common::Error put = ::restore_file_cpp::WriteAll(target, zeros, piece);
        if (put.Failed()) return put;
        left -= static_cast<long long>(piece);
      }
    }
  }
  if (!last) return Common::Error();
  // The size a hole ends the file with comes from a truncate, which takes
  // no block; a target that cannot be truncated gets its last zero written.
  if (at >= 0) {
    target.Truncate(at + 1);
    if (!target.IsErrorPending()) return Common::Error();
    target.ClearError();
  }
  const unsigned char zero = 0;
  return ::restore_file_cpp::WriteAll(target, &zero, 1);
}

} }  // namespace restore_file_cpp

Common::Error RestorePlainStream(i_file* source, ro_file* target, long long limit, backup_callback* callback) {
  unsigned char buffer[::restore_file_cpp::kPiece];
  long long done = 0;
  // Zero blocks are not written but passed over, so that the holes of a
  // sparse file stay holes; the run still owed goes out before the next data
  // or at the end.
  long long zeros = 0;
  // The grain is asked for once data holds a zero byte: a piece without
  // one goes out whole at any grain (most small files never ask).
  unsigned long grain = 0;
  while (done < limit) {
    if (::restore_file_cpp::AskCanceled(callback)) return ::restore_file_cpp::Canceled();
    const long long left = limit - done;
    const unsigned long want = left < static_cast<long long>(::restore_file_cpp::kPiece) ? static_cast<unsigned long>(left) : ::restore_file_cpp::kPiece;
    unsigned long got = 0;
    source->Read(buffer, want, got);
    if (source->IsErrorPending()) return source->GetError();
    if (got == 0) break;
    if (::restore_file_cpp::AskCanceled(callback)) return ::restore_file_cpp::Canceled();
    if (grain == 0 && std::memchr(buffer, 0, got) == nullptr) {
      // (No zeros are owed before the grain is known.)
      Common::Error written = ::restore_file_cpp::WriteAll(*target, buffer, got);
      if (written.Failed()) return written;
      done += static_cast<long long>(got);
      if (callback != nullptr) callback->SetProcessed(done);
      continue;
    }
    if (grain == 0) grain = ::restore_file_cpp::HoleGrainOf(*target);
    // Zeros are looked for grain by grain, at the file's own offsets, so a
    // hole of one file-system block stays one.
    for (unsigned long at = 0; at < got;) {
      const auto grainAt = [&](unsigned long from) {
        const unsigned long into = static_cast<unsigned long>((done + static_cast<long long>(from)) %
                                                              static_cast<long long>(grain));
        return std::min(grain - into, got - from);
      };
      unsigned long end = at + grainAt(at);
      if (Common::AllZero(buffer + at, end - at)) {
        zeros += static_cast<long long>(end - at);
        at = end;
        continue;
      }
      // The data up to the next grain of zeros goes in one write.
      while (end < got) {
        const unsigned long next = grainAt(end);
        if (Common::AllZero(buffer + end, next)) break;
        end += next;
      }
      Common::Error passed = restore_file_cpp::PassZeros(*target, zeros, false);
      if (passed.Failed()) return passed;
      zeros = 0;
      Common::Error written = ::restore_file_cpp::WriteAll(*target, buffer + at, end - at);
      if (written.Failed()) return written;
      at = end;
    }
    done += static_cast<long long>(got);
    if (callback != nullptr) callback->SetProcessed(done);
  }
  return restore_file_cpp::PassZeros(*target, zeros, true);
}

Common::Error RestorePlainStream(i_file* source, ro_file* target, backup_callback* callback) {
  return RestorePlainStream(source, target, ::restore_file_cpp::kMaxPosition, callback);
}

}  // namespace RestoreHelpers

// ---------------------------------------------------------------------------

Common::Error RestoreWindowsStream(ri_file& source, ro_file* target, backup_callback* callback) {
  unsigned char buffer[restore_file_cpp::kPiece];
  long long position = 0;  // where the target stands
  long long end = 0;       // the end of the last block
  long long written = 0;   // data bytes of this entry, holes not counted
  for (;;) {
    unsigned char head[FileBackup::kWin32StreamHeaderSize];
    unsigned long got = 0;
    source.Read(head, sizeof head, got);
    if (source.IsErrorPending()) return source.GetError();
    if (got == 0) break;
    if (got < sizeof head) return restore_file_cpp::Eof();
    const FileBackup::Win32StreamHeader header = FileBackup::Win32StreamHeader::DecodeFrom(head);
    // Sizes come from outside: none may pass what a file position can hold.
    if (header.size > static_cast<std::uint64_t>(restore_file_cpp::kMaxPosition)) return restore_file_cpp::Corrupted();
    long long offset = 0;
    long long length = static_cast<long long>(header.size);
    if (header.id == FileBackup::kWin32StreamData && header.nameSize == 0) {
      offset = 0;
    } else if (header.id == FileBackup::kWin32StreamSparseBlock && header.nameSize == 0) {
      if (header.size < FileBackup::kWin32SparseOffsetSize) return restore_file_cpp::Corrupted();
      unsigned char at[FileBackup::kWin32SparseOffsetSize];
      Common::Error read = restore_file_cpp::ReadExactly(source, at, sizeof at);
      if (read.Failed()) return read;
      offset = static_cast<long long>(Common::LoadLE64(at));
      length -= static_cast<long long>(FileBackup::kWin32SparseOffsetSize);
    } else {
      // Skipped whole: the name, then the content.
      std::uint64_t skip[2] = {header.nameSize, header.size};
      for (std::uint64_t left : skip) {
        while (left != 0) {
          if (restore_file_cpp::AskCanceled(callback)) return restore_file_cpp::Canceled();
          const unsigned long piece = left < restore_file_cpp::kPiece ? static_cast<unsigned long>(left) : restore_file_cpp::kPiece;
          Common::Error read = restore_file_cpp::ReadExactly(source, buffer, piece);
          if (read.Failed()) return read;
          left -= piece;
        }
      }
      continue;
    }
    if (offset < end || length < 0 || offset > restore_file_cpp::kMaxPosition - length) return restore_file_cpp::Corrupted();
    end = offset + length;
    if (length == 0) continue;
    if (offset > position) {
      target->ClearError();
      target->SeekRel(offset - position);
      if (target->IsErrorPending()) return target->GetError();
      position = offset;
    }
    long long left = length;
    while (left != 0) {
      if (restore_file_cpp::AskCanceled(callback)) return restore_file_cpp::Canceled();
      const unsigned long piece = left < static_cast<long long>(restore_file_cpp::kPiece) ? static_cast<unsigned long>(left) : restore_file_cpp::kPiece;
      Common::Error read = restore_file_cpp::ReadExactly(source, buffer, piece);
      if (read.Failed()) return read;
      if (restore_file_cpp::AskCanceled(callback)) return restore_file_cpp::Canceled();
      Common::Error put = restore_file_cpp::WriteAll(*target, buffer, piece);
      if (put.Failed()) return put;
      left -= static_cast<long long>(piece);
      written += static_cast<long long>(piece);
      if (callback != nullptr) callback->SetProcessed(written);
    }
    position = end;
  }
  if (end > position) {
    // The stream ended in a hole: the file still reaches its stated length,
    // by a truncate, which takes no block; a target that cannot be
    // truncated gets its last zero written.
    target->ClearError();
    target->Truncate(end);
    if (!target->IsErrorPending()) return Common::Error();
    target->ClearError();
    target->SeekRel(end - 1 - position);
    if (target->IsErrorPending()) return target->GetError();
    const unsigned char zero = 0;
    Common::Error put = restore_file_cpp::WriteAll(*target, &zero, 1);
    if (put.Failed()) return put;
  }
  return target->GetError();
}

bool GenerateTempName(unsigned short (&buffer)[13]) {
  static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  unsigned char bytes[8];
  if (!Randomize(bytes, sizeof bytes, false)) return false;
  for (int i = 0; i < 8; ++i) buffer[i] = static_cast<unsigned short>(kAlphabet[bytes[i] & 0x1F]);
  const char kSuffix[] = ".TMP";
  for (int i = 0; i < 4; ++i) buffer[8 + i] = static_cast<unsigned short>(kSuffix[i]);
  buffer[12] = 0;
  return true;
}

bool NeedFlushFile() {
  static const bool need = std::getenv("KESTROM_NO_FILE_FLUSH") == nullptr;
  return need;
}

// ---------------------------------------------------------------------------

namespace restore_file_cpp { namespace {

// `shown` is the name messages give the entry; `deferredFlags` gets the
// inode flags the directory left for after the final rename.
Common::Error RestoreInto(ro_dir* dir, const unsigned short* name, const restore_file_params& params, bool freshOnly,
                          const unsigned short* shown, unsigned int* deferredFlags = nullptr) {
  ioctl_restore_file request{};
  request.code = kIoctlRestoreFile;
  request.params = params;
  request.name = name;
  request.shown = shown;
  request.freshOnly = freshOnly;
  dir->IOCTL(request);
  Common::Error answer = dir->GetError();
  if (answer.GetCode() != File::kUnsupported) {
    if (deferredFlags != nullptr && answer.IsSuccess()) *deferredFlags = request.deferredFlags;
    return answer;
  }
  RestoreHelpers::CommonRestoreChunkProcessor processor(dir, name);
  processor.Restorer().SetFreshOnly(freshOnly);
  processor.Restorer().SetShownName(shown);
  return processor.DoRestore(params);
}

Common::Error BadName(const unsigned short* name) {
  return WithText(COMMON_LOCATION, File::kCreateError, Format(TEXT_FILE_RESTORE_BAD_NAME, Text(name)));
}

// Whether anything stands at the name; a directory that cannot tell says no.
bool Taken(ro_dir* dir, const unsigned short* name) {
  auto* view = dynamic_cast<i_dir*>(dir);
  if (view == nullptr) return false;
  std::unique_ptr<i_dir::iterator> entry(view->GetIterator(name));
  const bool taken = entry && !entry->IsErrorPending();
  view->ClearError();
  return taken;
}

// Whether a real directory (not a link to one) stands at the name.
bool HoldsDirectory(ro_dir* dir, const unsigned short* name) {
  auto* view = dynamic_cast<i_dir*>(dir);
  if (view == nullptr) return false;
  std::unique_ptr<i_dir::iterator> entry(view->GetIterator(name));
  const bool folder = entry && !entry->IsErrorPending() && IsDirectoryKind(entry->FileType());
  view->ClearError();
  return folder;
}

// A folder that takes two names for one (FAT's and NTFS's, which compare
// without case, or a short name standing for a long one) would have the
// restore replace or enter another entry than the one it names without a
// word: the warning names both. The kernel's own folders are not asked,
// which keeps a local restore to one lookup of a missing name per file.
void WarnIfStandsUnderOtherName(ro_dir* dir, const unsigned short* name, const unsigned short* shown) {
  auto* view = dynamic_cast<i_dir*>(dir);
  if (view == nullptr || view->IsNativePath()) return;
  std::unique_ptr<i_dir::iterator> entry(view->GetIterator(name));
  if (entry && !entry->IsErrorPending()) {
    const unsigned short* standing = entry->FileName();
    if (standing != nullptr && Text(standing) != Text(name)) {
      const Common::WString text = Format(TEXT_FILE_RESTORE_OTHER_NAME, Text(shown), Text(standing));
      Common::Event(Common::kEventWarning, File::kModule, File::kAlreadyExist & 0xFFFF, text.c_str());
    }
  }
  view->ClearError();
}

// Draws a temporary name that nothing stands at yet.
Common::Error FreshTempName(ro_dir* dir, const unsigned short* name, unsigned short (&temp)[13]) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (!GenerateTempName(temp))
      return WithText(COMMON_LOCATION, File::kCreateError, Format(TEXT_FILE_RESTORE_NO_RANDOM, Text(name)));
    if (!Taken(dir, temp)) return Common::Error();
  }
  return Common::Error(COMMON_LOCATION, File::kAlreadyExist, TEXT_FILE_ALREADY_EXIST);
}

// Takes away a temporary entry of a failed restore, whatever its kind.
void RemoveTemporary(ro_dir* dir, const unsigned short* temp) {
  dir->Remove(temp);
  if (dir->IsErrorPending()) dir->RemoveDir(temp);
  dir->ClearError();
}

} }  // namespace restore_file_cpp

Common::Error RestoreFile(ro_dir* dir, const unsigned short* name, const restore_file_params& params) {
  if (dir == nullptr || name == nullptr) return Common::Error(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
  if (!restore_file_cpp::IsPlainName(dir, name)) return restore_file_cpp::BadName(name);
  if (params.reader == nullptr) return Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
  const unsigned short* shown = params.shown != nullptr ? params.shown : name;
  if ((params.flags & kRestoreFlagFreshName) == 0) {
    restore_file_params looked = params;
    if ((params.flags & kRestoreFlagNameLookedAt) == 0) restore_file_cpp::WarnIfStandsUnderOtherName(dir, name, shown);
    looked.flags |= kRestoreFlagNameLookedAt;
    return restore_file_cpp::RestoreInto(dir, name, looked, false, shown);
  }
  // The caller's own bit goes no further than here.
  restore_file_params fresh = params;
  fresh.flags &= ~kRestoreFlagFreshName;
  return restore_file_cpp::RestoreInto(dir, name, fresh, true, shown);
}

Common::Error RestoreFile(ro_dir* dir, const unsigned short* name, const restore_file_params& params,
                          bool useTemporary, bool& renamePending) {
  if (dir == nullptr || name == nullptr) return Common::Error(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
  if (!restore_file_cpp::IsPlainName(dir, name)) return restore_file_cpp::BadName(name);
  if (params.reader == nullptr) return Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
  // A folder standing at the name is restored into, not replaced: moving
  // it aside would leave its contents under a temporary name and the new
  // folder empty. Anything else the stream makes there is refused as it
  // would be without the temporary name.
  const unsigned short* shown = params.shown != nullptr ? params.shown : name;
  if ((params.flags & kRestoreFlagNameLookedAt) == 0) restore_file_cpp::WarnIfStandsUnderOtherName(dir, name, shown);
  restore_file_params looked = params;
  looked.flags |= kRestoreFlagNameLookedAt;
  if (!useTemporary || restore_file_cpp::HoldsDirectory(dir, name)) return restore_file_cpp::RestoreInto(dir, name, looked, false, shown);

  unsigned short temp[13];
  Common::Error drawn = restore_file_cpp::FreshTempName(dir, name, temp);
  if (drawn.Failed()) return drawn;
  unsigned int deferred = 0;
  Common::Error restored = restore_file_cpp::RestoreInto(dir, temp, looked, true, shown, &deferred);
  if (restored.Failed()) {
    // The common processor takes away what it made, but a directory or a
    // driver's own restore may leave the temporary name behind.
    if (restore_file_cpp::Taken(dir, temp)) restore_file_cpp::RemoveTemporary(dir, temp);
    return restored;
  }

  dir->Rename(temp, name);
  Common::Error renamed = dir->GetError();
  if (renamed.IsSuccess()) {
    RestoreEntryFlags(dir, name, name, deferred, params.callback);
    return renamed;
  }
  if (renamed.GetCode() != File::kAlreadyExist) {
    restore_file_cpp::RemoveTemporary(dir, temp);
    return renamed;
  }

  unsigned short aside[13];
  drawn = restore_file_cpp::FreshTempName(dir, name, aside);
  if (drawn.Failed()) {
    restore_file_cpp::RemoveTemporary(dir, temp);
    return drawn;
  }
  dir->Rename(name, aside);
  if (!dir->IsErrorPending()) {
    dir->Rename(temp, name);
    Common::Error placed = dir->GetError();
    if (placed.IsSuccess()) {
      dir->SetDOSAttributes(aside, 0);
      dir->ClearError();
      restore_file_cpp::RemoveTemporary(dir, aside);
      RestoreEntryFlags(dir, name, name, deferred, params.callback);
      return placed;
    }
    dir->Rename(aside, name);
    dir->ClearError();
    restore_file_cpp::RemoveTemporary(dir, temp);
    return placed;
  }
  dir->ClearError();
  ioctl_pending_rename later{};
  later.code = kIoctlPendingRename;
  later.from = temp;
  later.to = name;
  dir->IOCTL(later);
  Common::Error refused = dir->GetError();
  if (refused.IsSuccess()) {
    renamePending = true;
    return refused;
  }
  restore_file_cpp::RemoveTemporary(dir, temp);
  return refused;
}
