#include "host/file_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "archive/errors.h"
#include "archive/made_folders.h"
#include "archive/restorer.h"
#include "backup/archive_lock.h"
#include "common/text.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/file_name.h"
#include "file/unix/posix_dir.h"
#include "host/archive_target.h"
#include "host/backup_common.h"
#include "host/da_engine.h"
#include "host/disk_backup.h"
#include "host/engine_calls.h"
#include "host/image_builder.h"
#include "host/last_error.h"
#include "host/log.h"
#include "host/proxy_local.h"
#include "host/result_codes.h"
#include "linex/dsk_supp/partition_list.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/system.h"
#include "file/dir_helpers.h"
#include "processor/backup/archive_pit.h"
#include "processor/backup/file_backup_reader.h"
#include "processor/backup/file_sources.h"
#include "processor/backup/image_stream.h"
#include "processor/backup/restore.h"
#include "processor/error_format.h"
#include "processor/dirs/dirs.h"
#include "processor/file/file_selection.h"
#include "resizer/errors.h"

namespace File {

Entry::Entry() = default;
Entry::Entry(Entry&&) noexcept = default;
Entry& Entry::operator=(Entry&&) noexcept = default;
Entry::~Entry() = default;

namespace file_backup_cpp { namespace {

const unsigned short kDot[] = {'.', 0};

// The folders above SOURCE are only the way to it, not part of the backup:
// a link among them (Debian's /lib -> usr/lib) is resolved, so that the
// walk meets real folders all the way down and SOURCE's content is read
// wherever its path leads, and a SOURCE written with "/" is the folder a
// link of that name leads to. SOURCE's own entry without "/" (a link
// stays a link) and everything below SOURCE are read as they stand. A path
// realpath cannot take (too long) stays as it was given, for the walk to
// answer.
Common::WString ResolvedSource(const unsigned short* path) {
  const Common::WString given(path);
  std::string text = Common::WStringToUtf8(given);
  if (text.empty()) return given;
  std::string parent, leaf;
  if (text.back() == '/') {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    parent = text;
  } else {
    const std::size_t slash = text.rfind('/');
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
    leaf = slash == std::string::npos ? text : text.substr(slash + 1);
    // "." and ".." name a folder only through its content, as "DIR/" does
    // (tar's "."): the folder and everything below it, with no name of its
    // own to keep.
    if (leaf == "." || leaf == "..") {
      parent = text;
      leaf.clear();
    }
  }
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(parent.c_str(), nullptr), &std::free);
  // A folder on the way that is not there (or is no folder) leaves no
  // SOURCE: the walk would take "nosuch/.." by its text for ".".
  if (!real) return errno == ENOENT || errno == ENOTDIR ? Common::WString() : given;
  std::string resolved(real.get());
  if (resolved != "/") resolved.push_back('/');
  resolved += leaf;
  return Common::Utf8ToWString(resolved);
}

} }  // namespace file_backup_cpp

void fillDirAndIdent(const unsigned short* given, Entries& list) {
  if (given == nullptr || *given == 0) return;
  const Common::WString resolved = file_backup_cpp::ResolvedSource(given);
  if (resolved.empty()) return;
  const unsigned short* path = resolved.c_str();
  posix_dir* root = OSFiles();
  const unsigned short* name = path;
  std::unique_ptr<i_dir> dir(root->OpenDirOfFile(name));
  (void)root->GetError();
  if (!dir) return;
  Entry entry;
  if (*name == 0) {
    // The folder itself; a folder that is not there is no entry (opening a
    // local folder by name does not look).
    std::unique_ptr<i_dir::iterator> self(dir->GetSelfIterator());
    if (!self || self->IsErrorPending() || self->FileType() != FILE_TYPE_DIRECTORY) return;
  } else {
    std::unique_ptr<i_dir::iterator> at(dir->GetIterator(name));
    if (!at || at->IsErrorPending()) return;
    entry.id.reset(at->GetIdentifier());
    if (!entry.id) return;
  }
  entry.dir.reset(dir->OpenDir(file_backup_cpp::kDot));
  (void)dir->GetError();
  if (!entry.dir) return;
  list.push_back(std::move(entry));
}

namespace file_backup_cpp { namespace {

// The whole disk of `device`: itself unless sysfs says it is a partition,
// then the device its folder's parent names.
Device WholeDisk(const Device& device) {
  unsigned int major = 0, minor = 0;
  if (dsk_supp::SysfsParentDisk(device.first, device.second, major, minor)) return {major, minor};
  return device;
}

} }  // namespace file_backup_cpp

Common::Error ReducedPartitionList(const std::set<Device>& devices, std::string& list) {
  std::set<Device> kept;
  for (const Device& device : devices) {
    kept.insert(device);
    kept.insert(file_backup_cpp::WholeDisk(device));
  }
  list.clear();
  const dsk_supp::PartitionListRead read = dsk_supp::ForEachPartitionListLine(
      dsk_supp::SystemPath("/proc/partitions"), [&](std::string_view line, const dsk_supp::PartitionListEntry* device) {
        if (device != nullptr && kept.count(Device(device->major, device->minor)) == 0) return true;
        list += line;
        list += '\n';
        return true;
      });
  if (read == dsk_supp::PartitionListRead::kCannotOpen) {
    const int error = errno;
    Host::LogFailure("Cannot open /proc/partitions: %d.", error);
    return Common::Error(COMMON_LOCATION, ::File::kOpenError, TEXT_FILE_OPEN_ERROR);
  }
  if (read == dsk_supp::PartitionListRead::kCannotRead) {
    Host::LogFailure("Cannot read /proc/partitions.");
    return Common::Error(COMMON_LOCATION, ::File::kReadError, TEXT_FILE_READ_ERROR);
  }
  return Common::Error();
}

void SetSystemRootForTests(const char* root) { dsk_supp::SetSystemRoot(root ? root : ""); }

// ---- cancelling and running one operation ---------------------------------

void Callback::execute() {
  Processor::AutoRef<Processor::Operation> operation;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    operation = m_operation;
    m_requested = operation != nullptr;
  }
  if (operation) operation->Cancel();
}

void Callback::Bind(Processor::Operation* operation) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_operation = operation;
  m_requested = false;
}

bool Callback::Requested() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requested;
}

namespace file_backup_cpp { namespace {

// Commands handed to hosts stay alive for the process (a host may call one
// late, when its operation has long ended) and are never lent again: a
// late cancel of a reused command would cancel whichever operation held it
// next. One is made per operation with a hook, a few bytes each.
class CallbackPool {
 public:
  Callback* Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_all.push_back(std::make_unique<Callback>());
    return m_all.back().get();
  }
  // The operation has ended: the command no longer reaches it.
  void Give(Callback* c) { c->Bind(nullptr); }

 private:
  std::mutex m_mutex;
  std::vector<std::unique_ptr<Callback>> m_all;
};

CallbackPool& Pool() {
  static CallbackPool* pool = new CallbackPool();  // outlives every host thread
  return *pool;
}

// The code of what the operation itself noted of its failure.
unsigned int StoredCode(Processor::Operation& operation) {
  if (auto* archive = dynamic_cast<DaProcessor::ImageArchive*>(&operation)) {
    if (archive->GetLastOpenError().Failed()) return archive->GetLastOpenError().GetCode();
  }
  if (auto* archiveOperation = dynamic_cast<DaProcessor::ArchiveOperationImpl*>(&operation))
    return archiveOperation->GetLastResult().GetCode();
  return 0;
}

bool HasField(const Common::Error& error, std::string_view name) {
  const char* list = error.GetFieldList();
  for (std::string_view rest = list != nullptr ? list : ""; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    if (rest.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// Whether `error`'s chain holds damage of the archive.
bool HoldsDamage(const Common::Error& error) {
  for (Common::Error at = error; at.Failed(); at = at.GetSuberror())
    if (at.GetCode() == ::File::kCorrupted) return true;
  return false;
}

// What a failed restore says first when it met damage in what it read: the
// damage where the reader found it (the innermost damage record, which
// names the volume and offset), and the item being restored, as the layers
// between them named it. Empty when the failure was no damage.
std::string DamageWords(const Common::Error& error, Common::Error& placed) {
  placed = Common::Error();
  Common::WString item;
  for (Common::Error at = error; at.Failed(); at = at.GetSuberror()) {
    if (item.empty() && HasField(at, "Path")) {
      if (const unsigned short* path = at.GetWString("Path"); path != nullptr) item = path;
    }
    if (at.GetCode() == ::File::kCorrupted && HasField(at, "reason")) placed = at;
  }
  if (placed.IsSuccess()) return std::string();
  std::string words = Host::ErrorWords(placed);
  if (!item.empty() && words.find(Common::WStringToUtf8(item)) == std::string::npos)
    words += " (the item " + Common::WStringToUtf8(item) + ")";
  return words;
}

// The result of a failure of the item index in the temporary folder (4 for
// a full folder, else 10), where `error`'s chain holds one; 0 otherwise.
// Such a failure is no damage of the archive, nor of the archive's use.
unsigned int TemporaryFolderResult(const Common::Error& error) {
  for (Common::Error at = error; at.Failed(); at = at.GetSuberror())
    if (at.GetCode() == Archive::kTemporaryFolderFailed)
      return CommonErrorCode2RetCode(static_cast<int>(at.GetSuberror().Failed() ? at.GetSuberror().GetCode()
                                                                                : ::File::kCreateError));
  return 0;
}

// Memory that ran out, where `error`'s chain holds it: the record that
// says so in words, past the codec's or layer's record over it that has
// none ("error 0x00170018"). `error` itself where memory did not run out.
Common::Error MemoryCause(const Common::Error& error) {
  for (Common::Error at = error; at.Failed(); at = at.GetSuberror())
    if (at.GetCode() == Common::kOutOfMemoryCode || at.GetCode() == resizer::NotEnoughMemory::kCode) return at;
  return error;
}

// The first record of a failed restore's chain that says what went wrong:
// past the operation's own wrapper, the layers that only say a restore
// failed, and the stop the restore made on that failure (a "Cancelled."
// record over it, where nobody cancelled; the item it names is kept in
// `item`). The whole chain when there is none below them.
Common::Error RestoreCause(const Common::Error& error, Common::WString& item) {
  Common::Error at = error.GetSuberror();
  while (at.Failed() && at.GetSuberror().Failed() &&
         (at.GetCode() == ::File::kRestoreError || at.GetCode() == ::File::kCanceled)) {
    if (item.empty() && at.GetCode() == ::File::kCanceled && HasField(at, "Path")) {
      if (const unsigned short* path = at.GetWString("Path"); path != nullptr) item = path;
    }
    at = at.GetSuberror();
  }
  return MemoryCause(at.Failed() ? at : error);
}

// The same for a failed backup: past the layers that only say a write or a
// backup failed, to what stopped it (a full disk, a volume the host does not
// expect).
Common::Error BackupCause(const Common::Error& error) {
  Common::Error at = error.GetSuberror();
  while (at.Failed() && at.GetSuberror().Failed() &&
         (at.GetCode() == ::File::kBackupError || at.GetCode() == ::File::kWriteError))
    at = at.GetSuberror();
  return MemoryCause(at.Failed() ? at : error);
}

} }  // namespace file_backup_cpp

unsigned int Subject::Run(Processor::Operation& operation, Callback* command) const {
  // The progress object also answers the operation's questions (the host
  // has no user): the operation is prepared with it, so that its commit
  // asks it.
  const Processor::AutoRef<CFileBackupProgress> progress(new CFileBackupProgress(m_progress, m_holdsTurn));
  if (!operation.Prepare(progress.get())) {
    // The archive's own error names what could not be opened and why; the
    // operation's code only stands in where there is none.
    auto* archive = dynamic_cast<DaProcessor::ImageArchive*>(&operation);
    if (archive != nullptr && archive->GetLastOpenError().Failed()) {
      // The cause leads (the damage with its volume and byte), the step it
      // stopped follows.
      Host::NoteError("the archive could not be opened", archive->GetLastOpenError());
      Host::LogFailure("Failed to start the file operation");
      // A temporary folder that could not hold the index of the archive's
      // items is that folder's failure, not the archive's.
      if (const unsigned int local = file_backup_cpp::TemporaryFolderResult(archive->GetLastOpenError());
          !operation.IsCanceled() && local != 0)
        return local;
      // An archive whose records are damaged is damage, whether the reading
      // before the operation or the operation's own opening met it.
      if (!operation.IsCanceled() && file_backup_cpp::HoldsDamage(archive->GetLastOpenError()))
        return Host::kResultArchiveDamaged;
      if (!operation.IsCanceled() && ::RanOutOfMemory(archive->GetLastOpenError()))
        return CommonErrorCode2RetCode(static_cast<int>(Common::kOutOfMemoryCode));
    } else if (auto* backup = dynamic_cast<DaProcessor::Backup*>(&operation);
               backup != nullptr && backup->GetFileSourcesError().GetCode() == DaProcessor::kNothingToBackupCode) {
      // A SOURCE of kernel views only (/dev, /proc) leaves nothing to read:
      // nothing to do, said once, by the preparation that found it.
      return operation.IsCanceled() ? Host::kResultCancelled : Host::kResultNothingToDo;
    } else {
      Host::LogFailure("Failed to start the file operation (error 0x%x)", file_backup_cpp::StoredCode(operation));
    }
    return operation.IsCanceled() ? Host::kResultCancelled : Host::kResultPrepareFailed;
  }
  // Every successful preparation ends with Done, so that no commit stays
  // attached and no archive stays open or locked after a failure.
  unsigned int result = Host::kResultOk;
  try {
    if (command != nullptr && command->Requested()) operation.Cancel();
    const Common::Error error = operation.Execute(progress.get());
    // A restore stopped by damage in the archive ends as the archive's
    // damage, whatever layers wrapped it (and stopped the restore's other
    // workers on the way): the damage leads what the user reads.
    Common::Error placed;
    const std::string damage = !operation.IsCanceled() && dynamic_cast<DaProcessor::Restore*>(&operation) != nullptr
                                   ? file_backup_cpp::DamageWords(error, placed)
                                   : std::string();
    if (error.Failed() && !damage.empty()) {
      Host::ClearLastErrorLines();
      Host::LogFailure("%s", damage.c_str());
      Host::LogFailure("Failed to perform the file operation");
      Common::Error restoring(COMMON_LOCATION, ::File::kRestoreError, TEXT_FILE_RESTORE_ERROR);
      restoring.AddSuberror(placed);
      Host::NoteError("the file operation failed", restoring);
      result = Host::kResultArchiveDamaged;
    } else if (error.Failed()) {
      if (dynamic_cast<DaProcessor::Restore*>(&operation) != nullptr && !operation.IsCanceled()) {
        // The cause leads, not the restore's own "Unknown error" wrapper,
        // and the chain holds no cancel that nobody asked for.
        Common::WString item;
        const Common::Error cause = file_backup_cpp::RestoreCause(error, item);
        std::string words = Host::ErrorWords(cause);
        if (!item.empty() && words.find(Common::WStringToUtf8(item)) == std::string::npos)
          words += " (the item " + Common::WStringToUtf8(item) + ")";
        Host::ClearLastErrorLines();
        Host::LogFailure("%s", words.c_str());
        Host::LogFailure("Failed to perform the file operation");
        Common::Error restoring(COMMON_LOCATION, ::File::kRestoreError, TEXT_FILE_RESTORE_ERROR);
        restoring.AddSuberror(cause);
        Host::NoteError("the file operation failed", restoring);
        const unsigned int local = file_backup_cpp::TemporaryFolderResult(cause);
        result = local != 0 ? local
                 : ::RanOutOfMemory(cause) ? CommonErrorCode2RetCode(static_cast<int>(Common::kOutOfMemoryCode))
                                           : Host::kResultFileOperationFailed;
      } else {
        {
          // What the backup met on the way (a cut-back that could not be
          // made, also on the way out of a cancel) stays, after the cause
          // that stopped it.
          // The operation's own report of the cause is said once, by the
          // cause's line.
          const std::string earlier = Vantorell::Backup::LastErrorText();
          const std::string cause = Host::ErrorWords(file_backup_cpp::BackupCause(error));
          Host::ClearLastErrorLines();
          Host::LogFailure("%s", cause.c_str());
          for (std::size_t start = 0; start < earlier.size();) {
            std::size_t end = earlier.find('\n', start);
            if (end == std::string::npos) end = earlier.size();
            if (end > start && earlier.compare(start, end - start, cause) != 0)
              Host::LogFailure("%s", earlier.substr(start, end - start).c_str());
            start = end + 1;
          }
        }
        Host::LogFailure("Failed to perform the file operation");
        Host::NoteError("the file operation failed", error);
        const unsigned int local = file_backup_cpp::TemporaryFolderResult(error);
        result = operation.IsCanceled()    ? Host::kResultCancelled
                 : local != 0              ? local
                 : ::RanOutOfMemory(error) ? CommonErrorCode2RetCode(static_cast<int>(Common::kOutOfMemoryCode))
                                           : Host::kResultFileOperationFailed;
      }
    }
  } catch (...) {
    operation.Done();
    throw;
  }
  operation.Done();
  return result;
}

unsigned int Decorator::operator()(Processor::Operation& operation) const {
  if (m_hook == nullptr) return m_subject(operation);
  Callback* command = file_backup_cpp::Pool().Take();
  command->Bind(&operation);
  if (!m_hook->attach(command)) {
    file_backup_cpp::Pool().Give(command);
    Host::LogFailure("The host refused the cancel command.");
    return Host::kResultFailure;
  }
  unsigned int result = Host::kResultFailure;
  try {
    result = m_subject.Run(operation, command);
  } catch (...) {
    m_hook->detach();
    file_backup_cpp::Pool().Give(command);
    throw;
  }
  m_hook->detach();
  file_backup_cpp::Pool().Give(command);
  return result;
}

// ---- the backup operation of the road -------------------------------------

VntBackup::VntBackup(unsigned int expectedVolumeIndex)
    : DaProcessor::ImageArchive(nullptr), m_expectedVolumeIndex(expectedVolumeIndex) {}

const Processor::MetaClass* VntBackup::GetInterfaceClass() const {
  return Processor::InterfaceMetaClass<VntBackup>::GetInstance();
}

void VntBackup::ProcessWriteCallback(::ArchiveCallback& callback) {
  VntBackup_KestromWriteCallback(&callback, m_expectedVolumeIndex);
}

}  // namespace File

// ---- progress -------------------------------------------------------------

namespace file_backup_cpp { namespace {

// The host has no user to ask. Permissions or owners that cannot be given
// back (a restore without the right to), and inode flags the target's file
// system refuses (a btrfs "no copy on write" on XFS, "synchronous" on a
// tmpfs), are left at their defaults, which the restore warns of; every
// other question stops the operation, which then fails with its reason. A
// refused flag's question asked nothing the restore would stop for: it
// went on either way, and a stop only kept its warning from being told.
class HostMessenger : public Processor::InterfaceImpl<HostMessenger, Processor::Messenger> {
 public:
  using Processor::Messenger::ShowMessage;
  unsigned int ShowMessage(const ShowMessageParams& params) override {
    const bool attribute = params.message == Processor::String(TEXT_ERROR_CANNOT_WRITE_SECURITY_INFO) ||
                           params.message == Processor::String(TEXT_ERROR_CANNOT_WRITE_ALTERNATE_STREAM);
    // The restore's own warning names each such item.
    if (attribute && (params.flags & kButtonIgnore) != 0) return kButtonIgnore;
    return (params.flags & kButtonCancel) != 0 ? kButtonCancel : 0;
  }
  void CloseMessage(unsigned int) override {}
  void CloseAllMessages() override {}
};

} }  // namespace file_backup_cpp

CFileBackupProgress::CFileBackupProgress(File::Subject::ProgressCallback callback, bool holdsTurn)
    : m_callback(callback), m_holdsTurn(holdsTurn) {
  const Processor::AutoRef<file_backup_cpp::HostMessenger> messenger(new file_backup_cpp::HostMessenger());
  SetMessenger(messenger.get());
}

const Processor::MetaClass* CFileBackupProgress::GetInterfaceClass() const {
  return Processor::InterfaceMetaClass<Processor::Progress>::GetInstance();
}

Processor::InterfaceResult CFileBackupProgress::_QueryInterface(unsigned long id) const {
  return Processor::QueryInterfaces<Processor::Progress, Processor::ProgressCommit>(this, id);
}

void CFileBackupProgress::OnStateChanged(const _tagProgressState& state) {
  if (m_callback == nullptr) return;
  const unsigned int total = (state.flags & _tagProgressState::kStepTotal) != 0 ? state.stepTotal : 1000;
  const unsigned int position = (state.flags & _tagProgressState::kStepDone) != 0 ? state.stepDone : 0;
  const auto count = [&](const char* key) -> unsigned long long {
    const xml_parser::tag* item = state.FindXmlData(key);
    return item != nullptr ? item->getULongLong("value", 0) : 0;
  };
  std::optional<Host::HostCallout> callout;
  if (m_holdsTurn) callout.emplace();
  m_callback(position, total, count("xml_data_bytes_processed"), count("xml_data_items_processed"));
}

// ---- the local computer of one backup --------------------------------------

namespace file_backup_cpp { namespace {

// The engine's errors and warnings of a file operation, kept for the host
// beside the result code: the operations report through events, error
// records and filled texts. One delivery of a record reaches the record's
// sink first (it is added first), which marks it, so that the text sink
// does not keep the same failure twice.
thread_local bool t_recordDelivered = false;
// The damage of the archive's newest volumes the reader warned of: the
// reason a point asked for by number is not there. Kept by the file call
// running on this thread (null outside one): a pointer, so that no
// thread-local with a destructor holds the library loaded in the host's
// thread after a dlclose.
thread_local Common::Error* t_tailDamage = nullptr;

// The frame of a file call's tail damage on its thread.
class TailDamageScope {
 public:
  TailDamageScope() : m_outer(t_tailDamage) { t_tailDamage = &m_damage; }
  ~TailDamageScope() { t_tailDamage = m_outer; }
  TailDamageScope(const TailDamageScope&) = delete;
  TailDamageScope& operator=(const TailDamageScope&) = delete;

 private:
  Common::Error m_damage;
  Common::Error* m_outer;
};

// The tail damage of the file call running on this thread; none outside one.
Common::Error TailDamage() { return t_tailDamage != nullptr ? *t_tailDamage : Common::Error(); }

void KeepEngineRecord(Common::EventLevel level, const Common::Error& error) {
  if (level < Common::kEventWarning) return;
  t_recordDelivered = true;
  // A warning record without words says nothing the host could show.
  if (level < Common::kEventError && error.GetText().empty()) return;
  if (level < Common::kEventError && error.GetCode() == File::kCorrupted && t_tailDamage != nullptr &&
      t_tailDamage->IsSuccess())
    *t_tailDamage = error;
  if (level >= Common::kEventError)
    Host::NoteError("", error);
  else
    Host::NoteWarning("", error);
}

void KeepEngineText(Common::EventLevel level, unsigned int, unsigned int, const unsigned short* text) {
  if (t_recordDelivered) {
    t_recordDelivered = false;
    return;
  }
  if (level < Common::kEventWarning || text == nullptr || *text == 0) return;
  // A filled error text carries, line by line, each record's message and
  // its code, named fields and tag: the host is told the messages, once
  // each. The fields stand between the code and the tag; what they hold the
  // message says already, in words.
  const std::string whole = Processor::String(Common::WString(text)).ToUtf8();
  std::vector<std::string> parts;
  bool inFields = false;
  for (std::size_t start = 0; start <= whole.size();) {
    std::size_t end = whole.find_first_of("\r\n", start);
    if (end == std::string::npos) end = whole.size();
    std::string part = whole.substr(start, end - start);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.erase(0, 1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.pop_back();
    const bool code = part.rfind("Error code:", 0) == 0;
    const bool tag = part.rfind("Tag:", 0) == 0;
    const bool detail = code || tag || inFields || part.rfind("$module", 0) == 0;
    if (code) inFields = true;
    if (tag) inFields = false;
    if (!part.empty() && !detail && std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(part);
    start = end + 1;
  }
  std::string line;
  for (const std::string& part : parts) line += (line.empty() ? "" : " ") + part;
  if (line.empty()) return;
  if (level >= Common::kEventError) {
    Host::LogFailure("%s", line.c_str());
  } else {
    Host::NoteWarningText(line.c_str());
  }
}

class EngineEvents {
 public:
  EngineEvents()
      : m_records(Common::AddEventFunc(&KeepEngineRecord)), m_texts(Common::AddEventFunc(&KeepEngineText)) {}
  ~EngineEvents() {
    if (m_texts) Common::RemoveEventFunc(&KeepEngineText);
    if (m_records) Common::RemoveEventFunc(&KeepEngineRecord);
  }
  EngineEvents(const EngineEvents&) = delete;
  EngineEvents& operator=(const EngineEvents&) = delete;

 private:
  bool m_records;
  bool m_texts;
};

// The frame of both entry points: the last call's failures forgotten, the
// engine's events kept, and no exception past the boundary.
template <class Run>
unsigned int RunFileEntryPoint(const char* what, Run run) {
  try {
    // A cancel of an earlier operation stays in the engine's flag, which
    // the operations read: it must not cancel this one. A disk call's
    // cancel on another thread is left to it.
    Disk::ClearCancelBetweenCalls();
    // Only the text lines are this call's: proxy_error may hold the
    // failure of a disk call running on another thread, and no file
    // operation's result reads it.
    Host::ClearLastErrorLines();
    Host::ClearWarnings();
    const TailDamageScope tailDamage;
    const Host::RunningCall running;
    // A shutdown on another thread waits for this call to end.
    const Host::EngineUse use;
    EngineEvents events;
    const auto failed = [what](const Common::Error& e) {
      DisplayError((std::string("Common error exception during ") + what).c_str(), e);
      Host::NoteError(what, e);
      return Host::FailureIfOk(CommonErrorCode2RetCode(static_cast<int>(e.GetCode())));
    };
    try {
      return run();
    } catch (const Common::Error& e) {
      return failed(e);
    } catch (const std::bad_alloc&) {
      // Memory that ran out is the user's to hear in words, not an unknown.
      return failed(Common::OutOfMemoryError());
    } catch (const std::system_error& e) {
      // A thread the system refused is memory the process may not have, as
      // the disk road answers it; the system's words are logged with it.
      Host::LogFailure("%s during %s", e.what(), what);
      if (e.code() == std::errc::resource_unavailable_try_again) return failed(Common::OutOfMemoryError());
      return Host::kResultFailure;
    } catch (const std::exception& e) {
      Host::LogFailure("%s during %s", e.what(), what);
      return Host::kResultFailure;
    } catch (...) {
      Host::LogFailure("Unknown exception during %s", what);
      return Host::kResultFailure;
    }
  } catch (...) {
    return Host::kResultFailure;
  }
}

// Writes `text` to `file`; a short write is a full disk.
Common::Error WriteAll(rio_file& file, const std::string& text) {
  unsigned long done = 0;
  file.Write(text.data(), text.size(), done);
  if (Common::Error e = file.GetError(); e.Failed()) return e;
  if (done != text.size()) return Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL);
  return Common::Error();
}

// The devices that hold the entries; false (logged) when one cannot be
// told.
bool CollectDevices(File::Entries& entries, std::set<File::Device>& devices) {
  for (File::Entry& entry : entries) {
    std::unique_ptr<i_dir> own;
    if (entry.id) {
      own.reset(entry.dir->OpenDir(entry.id.get()));
      (void)entry.dir->GetError();
    }
    i_dir* dir = own ? own.get() : entry.dir.get();
    ioctl_get_system_partition request{};
    request.code = kIoctlGetSystemPartition;
    dir->IOCTL(request);
    if (Common::Error e = dir->GetError(); e.Failed()) {
      const std::string path = dir->FullPath() ? ConvertFileNameToAscii(dir->FullPath()) : std::string();
      Host::LogFailure("Cannot determine partition ID of directory %s.", path.c_str());
      return false;
    }
    devices.insert({request.device_major, request.device_minor});
  }
  return true;
}

} }  // namespace file_backup_cpp

LocalComputer::~LocalComputer() { (void)close(); }

bool LocalComputer::close() {
  if (m_path.empty()) return false;
  const bool primed = prime("/dev/null");
  if (m_descriptor >= 0) {
    (void)::close(m_descriptor);
    m_descriptor = -1;
  } else {
    (void)::unlink(m_path.c_str());
  }
  m_path.clear();
  Host::EngineSetProperty(prop_close_computer, 0);
  return primed;
}

namespace file_backup_cpp { namespace {

// Shows the engine only the disks that hold `entries`: the reduced list in
// a temporary file, the local computer opened from it. 43 on failure; 0
// also when the devices cannot be told (the engine then sees none).
unsigned int OpenReducedComputer(File::Entries& entries, LocalComputer& computer) {
  std::set<File::Device> devices;
  if (!CollectDevices(entries, devices)) return Host::kResultOk;
  Processor::String name;
  std::unique_ptr<rio_file> file(Processor::CreateUserTempFile(name));
  if (!file) {
    Host::LogFailure("Cannot create temporary file.");
    return Host::kResultPartitionList;
  }
  // The engine reads the list through a descriptor of its own, and the
  // name goes once the engine has opened the computer from it, whichever
  // way this ends: a backup killed later (nobody cleans up after SIGKILL)
  // leaves no list in the temporary directory.
  const std::string created = name.ToUtf8();
  struct RemoveName {
    const std::string& path;
    ~RemoveName() { (void)::unlink(path.c_str()); }
  } removeName{created};
  const int descriptor = ::open(created.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    Host::LogFailure("Cannot create temporary file.");
    return Host::kResultPartitionList;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
  std::string list;
  Common::Error error = File::ReducedPartitionList(devices, list);
  if (error.IsSuccess()) error = WriteAll(*file, list);
  if (error.IsSuccess()) {
    file->Flush();
    error = file->GetError();
  }
  file.reset();
  if (error.Failed()) {
    Host::LogFailure("Cannot write the reduced partition list: %s", Host::ErrorWords(error).c_str());
    Host::NoteError("the reduced partition list", error);
    (void)::close(descriptor);
    return Host::kResultPartitionList;
  }
  computer.use(path, descriptor);
  if (!LocalComputer::prime(path.c_str())) {
    computer.close();
    return Host::kResultPartitionList;
  }
  Host::EngineSetProperty(prop_open_local, 0);
  if (const unsigned long long engineError = Host::EngineGetProperty(prop_error); engineError != 0) {
    Host::LogFailure("Cannot open the local computer: engine error %llu.", engineError);
    computer.close();
    return Host::kResultPartitionList;
  }
  return Host::kResultOk;
}

// The note beside an archive of an append under way. While it stands, a
// reader reads the archive as it was before the append, and the next
// writer removes what an append that never ended (a killed process) left:
// the points already stored stay readable whatever becomes of the append.
class AppendNote {
 public:
  AppendNote(rio_dir* dir, const unsigned short* name) : m_dir(dir), m_name(name) {}
  AppendNote(const AppendNote&) = delete;
  AppendNote& operator=(const AppendNote&) = delete;

  // What an earlier append left is removed, and this one noted; the lock
  // is let go again for the writer, which takes it itself. Appends take
  // their turn on a lock of their own, held from before the note until it
  // is cleared: another append that took the writer's lock in one of the
  // gaps would find the note standing and remove this append's volumes as
  // a killed one's, while this one still ended with success.
  unsigned int Begin() {
    const unsigned short* leaf = m_name;
    m_parent.reset(m_dir->OpenDirOfFile(leaf));
    (void)m_dir->GetError();
    if (!m_parent) leaf = m_name;
    Common::Error waited;
    const Common::WString turn = Host::AppendTurnLeaf(leaf);
    m_turn = backupmedia::ArchiveWriterLock::Take(m_parent ? m_parent.get() : m_dir, turn.c_str(),
                                                  backupmedia::kWriterLockWaitMilliseconds, waited);
    if (waited.Failed()) {
      // The turn is the first file an append makes or opens to write: on a
      // share this user may only read, its refusal is where that shows,
      // and the system's "access denied" named neither the folder nor
      // what to do.
      waited = Host::LockRefusedInFolder(m_name, waited);
      DisplayError("can't write the archive", waited);
      Host::NoteError("the archive cannot be written", waited);
      return Host::kResultArchiveNotUsable;
    }
    Host::ArchiveTarget target(m_dir, m_name, Host::ArchiveTarget::Kind::Append);
    target.HoldsAppendTurn();
    // The name the new volume would need holds another archive's first
    // volume: refused before the walk, in the words (and with the code) the
    // volume's create and a new backup beside such a file end with, said
    // once.
    target.RefuseForeignNextVolumeAtOpen(true);
    if (const Common::Error opened = target.Open(backupmedia::kWriterLockWaitMilliseconds); opened.Failed()) {
      if (target.RefusedForeignNextVolume()) {
        Host::NoteError(nullptr, opened);
        return Host::kResultArchiveNotUsable;
      }
      DisplayError("can't write the archive", opened);
      Host::NoteError("the archive cannot be written", opened);
      return Host::kResultArchiveNotUsable;
    }
    m_noted = true;
    return Host::kResultOk;
  }
  // A finished append clears the note; a failed one takes out the
  // volumes it added first.
  void End(bool finished) {
    if (!m_noted) return;
    m_noted = false;
    if (!finished) {
      Host::ArchiveTarget target(m_dir, m_name, Host::ArchiveTarget::Kind::Append);
      target.TakeBackOwnAppend();
      target.HoldsAppendTurn();
      if (target.Open(backupmedia::kWriterLockWaitMilliseconds).IsSuccess()) target.Discard();
      return;
    }
#ifdef KESTROM_FAULT_HOOKS
    HoldBeforeTheNoteIsCleared();
#endif
    const unsigned short* leaf = m_name;
    std::unique_ptr<rio_dir> parent(m_dir->OpenDirOfFile(leaf));
    (void)m_dir->GetError();
    if (!parent) leaf = m_name;
    Common::Error error;
    std::unique_ptr<backupmedia::ArchiveWriterLock> lock = backupmedia::ArchiveWriterLock::Take(
        parent ? parent.get() : m_dir, leaf, backupmedia::kWriterLockWaitMilliseconds, error);
    // The note of the append gives way to the archive's volume count: a
    // volume that goes missing later is a gap a reader reports, not the
    // end of an archive with fewer points.
    if (lock) error = Host::ArchiveTarget::NoteWholeAfterAppend(m_dir, m_name, *lock);
    if (error.Failed()) VNT_LOG(0, "Can't clear the append's note: 0x%x", error.GetCode());
  }

 private:
#ifdef KESTROM_FAULT_HOOKS
  // The tests' hold in the gap between the writer's end and the note's:
  // KESTROM_TEST_HOLD_BEFORE_APPEND_NOTE_ENDS=FILE makes FILE.reached and
  // waits, at most a minute, until FILE is there.
  static void HoldBeforeTheNoteIsCleared() {
    const char* hold = std::getenv("KESTROM_TEST_HOLD_BEFORE_APPEND_NOTE_ENDS");
    if (hold == nullptr || *hold == 0) return;
    std::ofstream(std::string(hold) + ".reached").put('\n');
    struct stat st {};
    for (int i = 0; i < 600 && ::stat(hold, &st) != 0; ++i) ::usleep(100 * 1000);
  }
#endif

  rio_dir* m_dir;
  const unsigned short* m_name;
  bool m_noted = false;
  std::unique_ptr<rio_dir> m_parent;
  // Released after the note is cleared: members go after End has run.
  std::unique_ptr<backupmedia::ArchiveWriterLock> m_turn;
};

// `path` as UTF-8; empty when it does not convert.
std::string Utf8Path(const unsigned short* path) {
  std::string out;
  if (path == nullptr || !Common::ConvertToUtf8(out, path, static_cast<unsigned long>(Common::WString(path).size())))
    return std::string();
  return out;
}

// The folders from `path` (links followed) up to the root, by device and
// inode; empty when `path` cannot be resolved.
using FileKey = std::pair<dev_t, ino_t>;
std::set<FileKey> FolderAndAncestors(const std::string& path) {
  std::set<FileKey> found;
  std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return found;
  std::string prefix(real.get());
  for (;;) {
    struct stat st {};
    if (::stat(prefix.empty() ? "/" : prefix.c_str(), &st) == 0)
      found.insert({st.st_dev, st.st_ino});
    if (prefix.empty() || prefix == "/") break;
    const std::size_t slash = prefix.rfind('/');
    prefix.resize(slash == std::string::npos ? 0 : slash);
  }
  return found;
}

// Whether the absolute path `path` is `top` or lies below it, by their
// text.
bool AtOrBelow(const std::string& path, const std::string& top) {
  if (top == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, top.size(), top) == 0 && (path.size() == top.size() || path[top.size()] == '/');
}

// Calls `visit(device, root, point)` for each mount of the process's
// table in its order, the fields unescaped, until it answers true; lines
// without a root or a mount point are passed over.
template <typename Visit>
void ForEachMount(Visit&& visit) {
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream in(line);
    std::string id, parent, numbers, root, point;
    if (!(in >> id >> parent >> numbers >> root >> point)) continue;
    root = LinuxEx::UnescapeMountField(root);
    point = LinuxEx::UnescapeMountField(point);
    if (root.empty() || point.empty()) continue;
    if (visit(numbers, root, point)) return;
  }
}

// Where the resolved path `real` lies inside its file system: the path
// from that file system's root, through the root of the mount that shows
// `real`, and the file system's device ("major:minor"); false when no
// mount of the table holds it. A bind mount shows a folder of a file
// system at a second place, so two such paths are compared here, not the
// paths as the process sees them.
bool PlaceInFileSystem(const std::string& real, std::string& within, std::string& device) {
  std::size_t longest = 0;
  bool found = false;
  ForEachMount([&](const std::string& numbers, const std::string& root, const std::string& point) {
    // The last of the longest mount points is the mount in sight there:
    // a later mount at the same place covers the earlier.
    if (point.size() < longest || !AtOrBelow(real, point)) return false;
    longest = point.size();
    // Empty, or from the slash after the mount point on.
    const std::string rest = real.substr(point == "/" ? 0 : point.size());
    within = root == "/" ? (rest.empty() ? root : rest) : root + rest;
    device = numbers;
    found = true;
    return false;
  });
  return found;
}

// Whether the folder `folder` lies at or below the folder `source` within
// one file system, wherever each is mounted.
bool BelowInFileSystem(const std::string& folder, const std::string& source) {
  std::unique_ptr<char, void (*)(void*)> realFolder(::realpath(folder.c_str(), nullptr), &std::free);
  std::unique_ptr<char, void (*)(void*)> realSource(::realpath(source.c_str(), nullptr), &std::free);
  if (!realFolder || !realSource) return false;
  std::string folderWithin, folderDevice, sourceWithin, sourceDevice;
  if (!PlaceInFileSystem(realFolder.get(), folderWithin, folderDevice) ||
      !PlaceInFileSystem(realSource.get(), sourceWithin, sourceDevice) || folderDevice != sourceDevice)
    return false;
  if (sourceWithin == "/") return true;
  return folderWithin.compare(0, sourceWithin.size(), sourceWithin) == 0 &&
         (folderWithin.size() == sourceWithin.size() || folderWithin[sourceWithin.size()] == '/');
}

// Whether a mount at or below the folder `source` shows the folder `folder`
// (a bind mount of it or of a folder above it, `/backup` bound at
// `/home/user/backup`): the walk goes into the file systems mounted inside
// its source, so it would read the archive there too. A place is taken
// only where the folder is in sight, not covered by a later mount.
bool ShownInsideSource(const std::string& folder, const std::string& source) {
  std::unique_ptr<char, void (*)(void*)> realFolder(::realpath(folder.c_str(), nullptr), &std::free);
  std::unique_ptr<char, void (*)(void*)> realSource(::realpath(source.c_str(), nullptr), &std::free);
  if (!realFolder || !realSource) return false;
  std::string folderWithin, folderDevice;
  struct stat folderStat {};
  if (!PlaceInFileSystem(realFolder.get(), folderWithin, folderDevice) || ::stat(realFolder.get(), &folderStat) != 0)
    return false;
  const std::string sourceReal(realSource.get());
  bool shownThere = false;
  ForEachMount([&](const std::string& numbers, const std::string& root, const std::string& point) {
    if (numbers != folderDevice || !AtOrBelow(point, sourceReal) || !AtOrBelow(folderWithin, root)) return false;
    // A mount of a folder it lies in is a loop the walk does not enter.
    struct stat shownRoot {};
    if (::stat(point.c_str(), &shownRoot) == 0 &&
        FolderAndAncestors(point + "/..").count({shownRoot.st_dev, shownRoot.st_ino}) != 0)
      return false;
    // The folder's place under this mount: its path past the mount's root.
    const std::string rest = root == "/" ? (folderWithin == "/" ? std::string() : folderWithin)
                                         : folderWithin.substr(root.size());
    std::string shown = point == "/" ? rest : point + rest;
    if (shown.empty()) shown = "/";
    struct stat st {};
    shownThere = ::stat(shown.c_str(), &st) == 0 && st.st_dev == folderStat.st_dev && st.st_ino == folderStat.st_ino;
    return shownThere;
  });
  return shownThere;
}

// The source folder `source` that holds the new archive's folder, if any:
// the walk would read the archive while it is written, and a folder is
// compared by device and inode with links followed, as the kernel sees
// it. Only a local archive can lie there; a host's storage is no folder of
// the machine's.
bool ArchiveInsideSource(CBackupInfo& info, const unsigned short* source) {
  if (source == nullptr || *source == 0 || dynamic_cast<KBackupProxyLocal*>(info.archiveDir) == nullptr) return false;
  const std::string archive = Utf8Path(info.archiveName);
  const std::string sourcePath = Utf8Path(source);
  if (archive.empty() || sourcePath.empty()) return false;
  struct stat st {};
  if (::stat(sourcePath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::size_t slash = archive.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : archive.substr(0, slash);
  if (FolderAndAncestors(folder).count({st.st_dev, st.st_ino}) == 0 && !BelowInFileSystem(folder, sourcePath) &&
      !ShownInsideSource(folder, sourcePath))
    return false;
  VNT_LOG(0, "The archive %s lies inside the source %s; nothing is written", archive.c_str(), sourcePath.c_str());
  return true;
}

Common::Error ArchiveInsideSourceError(const unsigned short* archive, const unsigned short* source) {
  Common::WString text = backupmedia::WithArgument(TEXT_FILE_ARCHIVE_INSIDE_SOURCE, Common::WString(archive));
  const Common::WString sourceText(source);
  const unsigned short mark[] = {'{', '1', '}', 0};
  if (const std::size_t at = text.find(mark); at != Common::WString::npos) text.replace(at, 3, sourceText);
  return Common::Error(COMMON_LOCATION, File::kInvalidUsage, text.c_str());
}

// Writes a new backup under a temporary name and gives it the archive's
// name once it is whole; an append writes into the archive's own names.
// `run` makes the backup under the name it is handed.
template <class Run>
unsigned int WriteNewArchive(CBackupInfo& info, Run run) {
  Host::ArchiveTarget target(info.archiveDir, info.archiveName);
  if (const Common::Error opened = target.Open(backupmedia::kWriterLockWaitMilliseconds); opened.Failed()) {
    DisplayError("can't write the archive", opened);
    Host::NoteError("the archive cannot be written", opened);
    return Host::kResultArchiveNotUsable;
  }
  // What a killed writer left under the temporary names is gone by now;
  // whatever holds the archive's name stays.
  if (const Common::Error taken = target.RefuseTakenName(); taken.Failed()) {
    Host::NoteError("the archive's name", taken);
    return Host::kResultInvalidArgument;
  }
  // Publish would refuse such a name only after the whole backup.
  if (const Common::Error taken = target.RefuseTakenVolumeName(); taken.Failed()) {
    DisplayError("can't give the new archive its name", taken);
    return Host::kResultArchiveNotUsable;
  }
  const unsigned int result = run(target.WriteName());
  if (result != Host::kResultOk) {
    target.Discard();
    return result;
  }
  if (const Common::Error published = target.Publish(); published.Failed()) {
    // Said once: DisplayError keeps it for the host too.
    DisplayError("can't give the new archive its name", published);
    return Host::kResultArchiveNotUsable;
  }
  return result;
}

// Opens the file archive of the record for the restore's reading, after
// taking away what a killed append left, so that the archive reads as its
// last whole point. 7 when it cannot be read, 13 when its volumes are
// damaged, 17 when it is not there, kResultNotFileArchive when it is
// another kind of archive.
unsigned int OpenFileArchive(CBackupInfo* info, DaProcessor::Restore& restore) {
  Host::RemoveKilledAppend(info->archiveDir, info->archiveName);
  const std::string name = Processor::String(Common::WString(info->archiveName)).ToUtf8();
  if (!restore.SelectArchive(Processor::String(Common::WString(info->archiveName)), info->archiveDir)) {
    Host::LogFailure("Cannot open the file archive %s: %s", name.c_str(),
                     Processor::GetErrorDisplayText(restore.GetLastOpenError()).ToUtf8().c_str());
    Host::NoteError(("the archive " + name).c_str(), restore.GetLastOpenError());
    return Host::kResultArchiveNotUsable;
  }
  if (restore.GetOpenState() == DaProcessor::ImageArchive::kClosed) {
    if (const unsigned int opened = restore.Open(); opened != DaProcessor::ImageArchive::kOpened) {
      // The reader's state is for the log; the user hears the archive and
      // why it cannot be read, once.
      VNT_LOG(0, "Cannot read the file archive %s (state %u)", name.c_str(), opened);
      if (restore.GetLastOpenError().IsSuccess())
        Host::LogFailure("The file archive %s cannot be read", name.c_str());
      Host::NoteError(("the archive " + name + " cannot be read").c_str(), restore.GetLastOpenError());
      // Volumes that are cut, missing, foreign or damaged are the archive's
      // damage, not an archive of no use to the tool; so is a file archive
      // of a newer version, as on the disk road (the words say which).
      for (Common::Error at = restore.GetLastOpenError(); at.Failed(); at = at.GetSuberror())
        if (at.GetCode() == ::File::kCorrupted || at.GetCode() == Archive::kVersionViolation)
          return Host::kResultArchiveDamaged;
      // An archive that is not there is no such thing, as `info` says.
      for (Common::Error at = restore.GetLastOpenError(); at.Failed(); at = at.GetSuberror())
        if (at.GetCode() == ::File::kNotFound) return Host::kResultNothingToDo;
      return Host::kResultArchiveNotUsable;
    }
  }
  // Another kind of archive is an answer to a listing or an append's probe,
  // which then go their own way; only a restore takes it for a failure, and
  // says so itself.
  if (restore.GetArchiveType() != DaProcessor::ImageArchive::kFileArchive) {
    VNT_LOG(2, "%s is not a file archive", name.c_str());
    return Host::kResultNotFileArchive;
  }
  return Host::kResultOk;
}

unsigned int RunFileBackup(CBackupInfo* info, bool snapshotFlag) {
  Processor::AutoRef<File::VntBackup> backup(new File::VntBackup(info->expectedVolumeIndex));
  backup->SetIncrementType(info->append != 0 ? DaProcessor::Backup::Incremental : DaProcessor::Backup::Full);
  backup->SetBackupSnapshotMode(snapshotFlag ? 0 : 2);
  backup->SetBackupFileByBlocks(false);

  File::Entries entries;
  File::fillDirAndIdent(info->sourcePath, entries);
  if (info->secondSourcePath != nullptr) File::fillDirAndIdent(info->secondSourcePath, entries);
  if (entries.empty()) {
    Host::LogFailure("Failed to start the file backup: No files to backup.");
    // Why, as the system words it: a SOURCE that is not there, and one that
    // ends in "/" but names a file or a link to one, add nothing alike.
    const std::string shown = Common::WStringToUtf8(Common::WString(info->sourcePath));
    struct stat st {};
    if (::stat(shown.c_str(), &st) != 0) Host::LogFailure("Cannot back up %s: %s.", shown.c_str(), std::strerror(errno));
    return Host::kResultNothingToDo;
  }

  // A file backup appends only to a file archive; a disk archive under the
  // name is refused before anything is written. An archive that is not
  // there, is damaged or cannot be read is refused with the answer a
  // listing or a restore gives, before anything is written beside it.
  if (info->append != 0) {
    Processor::AutoRef<DaProcessor::Restore> probe(new DaProcessor::Restore(nullptr));
    const unsigned int kind = OpenFileArchive(info, *probe);
    if (kind == Host::kResultNothingToDo || kind == Host::kResultArchiveDamaged || kind == Host::kResultArchiveNotUsable)
      return kind;
    Host::ClearLastErrorLines();
    if (kind == Host::kResultNotFileArchive) {
      const std::string name = Processor::String(Common::WString(info->archiveName)).ToUtf8();
      Host::LogFailure("%s is a disk archive: a file backup appends only to a file archive", name.c_str());
      return Host::kResultArchiveNotUsable;
    }
    if (const Common::Error cut = Host::OlderVolumeCut(info->archiveDir, info->archiveName); cut.Failed()) {
      const std::string name = Processor::String(Common::WString(info->archiveName)).ToUtf8();
      Host::LogFailure("Cannot append to the file archive %s: %s", name.c_str(),
                       Processor::GetErrorDisplayText(cut).ToUtf8().c_str());
      Host::NoteError(("the archive " + name).c_str(), cut);
      return Host::kResultArchiveDamaged;
    }
  }

  // Only a snapshot needs the engine's view of the disks that hold the
  // entries; without one the files are read where they are, and opening the
  // computer would run the volume tools (dmsetup, lvm) for nothing.
  // The snapshot's computer is the engine's current one, which the disk
  // road's calls on other threads set too: a backup with a snapshot holds
  // the engine's turn while it is open. One without runs beside them.
  std::optional<Host::EngineTurn> turn;
  if (snapshotFlag) turn.emplace();
  LocalComputer computer;
  if (snapshotFlag) {
    if (const unsigned int opened = OpenReducedComputer(entries, computer); opened != Host::kResultOk) return opened;
  }

  // A walk that read the archive it writes would store itself.
  for (const unsigned short* source : {info->sourcePath, info->secondSourcePath}) {
    if (!ArchiveInsideSource(*info, source)) continue;
    const Common::Error inside = ArchiveInsideSourceError(info->archiveName, source);
    Host::NoteError("the archive's name", inside);
    return Host::kResultInvalidArgument;
  }

  // Makes the backup into the archive named `name`.
  auto write = [&](const unsigned short* name) {
    if (!backup->SelectTarget(Processor::String(Common::WString(name)), info->archiveDir)) {
      Host::LogFailure("Cannot select the archive.");
      Host::NoteError("the archive", backup->GetLastOpenError());
      backup = nullptr;
      return Host::kResultArchiveNotUsable;
    }
    std::list<Processor::FileSelection::Initializer> included;
    for (File::Entry& entry : entries) {
      Processor::FileSelection::Initializer item;
      item.dir = entry.dir.get();
      item.id = entry.id.get();
      included.push_back(item);
    }
    const Processor::AutoRef<Processor::FileSelection> selection = Processor::CreateSelection(included, {});
    backup->SelectSource(selection.get());
    const unsigned int made = File::Decorator(info->progressCallback, info->cancelHook, snapshotFlag)(*backup);
    backup = nullptr;  // the archive's files are closed before it is renamed or its note cleared
    return made;
  };

  unsigned int result = Host::kResultOk;
  if (info->append != 0) {
    AppendNote note(info->archiveDir, info->archiveName);
    if (const unsigned int noted = note.Begin(); noted != Host::kResultOk) return noted;
    result = write(info->archiveName);
    note.End(result == Host::kResultOk);
  } else {
    result = WriteNewArchive(*info, write);
  }
  computer.close();
  return result;
}

unsigned int RunFileList(CBackupInfo* info, KestromFilePointSink sink, void* context) {
  Processor::AutoRef<DaProcessor::Restore> restore(new DaProcessor::Restore(nullptr));
  // The points a restore by number reads are listed: those the sound
  // volumes' own footers end when the newest volumes are damaged. The
  // damage is still the answer, so that no one takes the list for the
  // whole archive.
  restore->SetReadEarlierPoints(true);
  if (const unsigned int opened = OpenFileArchive(info, *restore); opened != Host::kResultOk) return opened;
  DaProcessor::ImageStream* stream = restore->GetImageStream();
  DaProcessor::FileBackupReader* reader = stream != nullptr ? stream->GetFileReader() : nullptr;
  if (reader == nullptr) {
    Host::LogFailure("The file archive has no reader");
    return Host::kResultArchiveNotUsable;
  }
  const std::string name = Processor::String(Common::WString(info->archiveName)).ToUtf8();
  unsigned int listed = 0;
  // The first damage met: what the answer names. A volume cut short before
  // the newest is known from sizes alone, before any point is read.
  Common::Error damaged = Host::OlderVolumeCut(info->archiveDir, info->archiveName);
  const bool cutVolume = damaged.Failed();
  if (cutVolume) {
    Host::LogFailure("The file archive %s is damaged: %s", name.c_str(),
                     Processor::GetErrorDisplayText(damaged).ToUtf8().c_str());
    Host::NoteError(("the archive " + name).c_str(), damaged);
  }
  for (std::unique_ptr<DaProcessor::ImageArchive::Iterator> pits = restore->GetPitsIterator(); pits && pits->valid();
       pits->next()) {
    const Processor::AutoRef<DaProcessor::ArchivePit> pit = *pits;
    if (!pit || pit->GetId() <= 0) continue;
    KestromFilePoint point{};
    point.number = static_cast<unsigned int>(pit->GetId());
    point.time = pit->GetTime();
    const Common::Error read = reader->GetPitContents(point.number, point.items, point.storedBytes);
    if (read.Failed()) {
      const std::string what = "point " + std::to_string(point.number) + " of the archive " + name + " cannot be read";
      bool damage = false;
      for (Common::Error at = read; at.Failed() && !damage; at = at.GetSuberror()) damage = at.GetCode() == ::File::kCorrupted;
      // Damage in one point's records is that point's: a later point's
      // records lie elsewhere, and its restore reads them.
      if (!damage || damaged.IsSuccess()) {
        Host::LogFailure("%s: %s", what.c_str(), Processor::GetErrorDisplayText(read).ToUtf8().c_str());
        Host::NoteError(what.c_str(), read);
      }
      // Memory that ran out while the point was read is the memory code,
      // as on every other road, not an archive this tool cannot use.
      if (const unsigned int local = File::file_backup_cpp::TemporaryFolderResult(read); !damage && local != 0) return local;
      if (!damage)
        return ::RanOutOfMemory(read) ? CommonErrorCode2RetCode(static_cast<int>(Common::kOutOfMemoryCode))
                                      : Host::kResultArchiveNotUsable;
      if (damaged.IsSuccess()) damaged = read;
      point.items = 0;
      point.storedBytes = 0;
      point.damage = kKestromPointRecordsDamaged;
    } else if (cutVolume) {
      point.damage = kKestromPointBesideCutVolume;
    }
    if (sink != nullptr) sink(context, &point);
    listed = point.number;
  }
  if (const Common::Error damage = TailDamage(); damage.Failed()) {
    // In the restore's words for the first point the damage took: the
    // reader's warning beside it names the volume.
    const std::string what = "point " + std::to_string(listed + 1) + " of the archive cannot be read";
    if (damaged.IsSuccess()) Host::NoteError(what.c_str(), damage);
    KestromFilePoint point{};
    point.number = listed + 1;
    point.damage = kKestromPointInDamagedVolumes;
    if (sink != nullptr) sink(context, &point);
    return Host::kResultArchiveDamaged;
  }
  return damaged.Failed() ? Host::kResultArchiveDamaged : Host::kResultOk;
}

// TARGET as the kernel reads it. A ".." after a link leads to the parent
// of the link's target, where the folders' own code takes the name before
// it away by its text: "link/../x" was made as the link's sibling folder
// and written as x beside the link. The part of the path that stands is
// resolved, the folders still to be made are kept as named; a path
// without "..", or whose folders to be made hold one, stays as given.
std::string TargetAsTheKernelReadsIt(const std::string& target) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= target.size();) {
    const std::size_t slash = std::min(target.find('/', at), target.size());
    if (slash > at) parts.push_back(target.substr(at, slash - at));
    at = slash + 1;
  }
  if (std::find(parts.begin(), parts.end(), "..") == parts.end()) return target;
  const bool absolute = !target.empty() && target[0] == '/';
  for (std::size_t standing = parts.size(); standing > 0; --standing) {
    std::string prefix = absolute ? "/" : "";
    for (std::size_t i = 0; i < standing; ++i) prefix += (i == 0 ? "" : "/") + parts[i];
    struct stat st {};
    if (::stat(prefix.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode) || std::find(parts.begin() + static_cast<std::ptrdiff_t>(standing), parts.end(), "..") !=
                                    parts.end())
      return target;
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(prefix.c_str(), nullptr), &std::free);
    if (!real) return target;
    std::string resolved(real.get());
    for (std::size_t i = standing; i < parts.size(); ++i) {
      if (parts[i] == ".") continue;
      if (resolved != "/") resolved.push_back('/');
      resolved += parts[i];
    }
    return resolved;
  }
  return target;
}

unsigned int RunFileRestore(CBackupInfo* info) {
  Processor::AutoRef<DaProcessor::Restore> restore(new DaProcessor::Restore(nullptr));
  // Only a point named by its number may come from an archive whose newest
  // volumes are gone: "the last" is never an older point in silence.
  restore->SetReadEarlierPoints(info->pitNumber != 0);
  if (const unsigned int opened = OpenFileArchive(info, *restore); opened != Host::kResultOk) {
    if (opened != Host::kResultNotFileArchive) return opened;
    const std::string name = Processor::String(Common::WString(info->archiveName)).ToUtf8();
    Host::LogFailure("%s is not a file archive", name.c_str());
    Host::NoteError(("the archive " + name + " is not a file archive").c_str(), restore->GetLastResult());
    return Host::kResultArchiveNotUsable;
  }
  if (info->pitNumber != 0) {
    VNT_LOG(3, "Search PIT indexes...");
    bool found = false;
    DaProcessor::ImageArchive::Guid uid;
    for (std::unique_ptr<DaProcessor::ImageArchive::Iterator> pits = restore->GetPitsIterator(); pits && pits->valid();
         pits->next()) {
      const Processor::AutoRef<DaProcessor::ArchivePit> pit = *pits;
      if (pit && pit->GetId() == static_cast<int>(info->pitNumber) && pit->GetUID() != nullptr) {
        uid = *pit->GetUID();
        found = true;
        break;
      }
    }
    if (const Common::Error damage = file_backup_cpp::TailDamage(); !found && damage.Failed()) {
      // The point lies in the damaged volumes: damage, not a point the
      // archive never had.
      const std::string what = "point " + std::to_string(info->pitNumber) + " of the archive cannot be read";
      Host::NoteError(what.c_str(), damage);
      return Host::FailureIfOk(CommonErrorCode2RetCode(static_cast<int>(damage.GetCode())));
    }
    if (!found) {
      Host::LogFailure("The archive has no point in time %u.", info->pitNumber);
      return Host::kResultNothingToDo;
    }
    if (!restore->SelectPitUID(uid)) {
      Host::LogFailure("Can't choose point %u of the archive", info->pitNumber);
      Host::NoteError("the point", restore->GetLastOpenError());
      return Host::kResultFileOperationFailed;
    }
  }
  // A restore that fails writes nothing into its target, so the folders it
  // made for it go again, also when the failure is thrown (a thread the
  // system refuses).
  Archive::MadeFolders made;
  if (info->sourcePath != nullptr && *info->sourcePath != 0) {
    const std::string named = Common::WStringToUtf8(Common::WString(info->sourcePath));
    const std::string targetName = TargetAsTheKernelReadsIt(named);
    // The host's own text wherever nothing was resolved in it.
    const Common::WString targetText =
        targetName == named ? Common::WString(info->sourcePath) : Common::Utf8ToWString(targetName);
    // A folder that stood before keeps its own mode and owner, as tar and
    // rsync leave it; only one made here becomes the folder it stands for
    // (not one another run made meanwhile).
    made.Make(targetName);
    const bool stood = !made.MadeTarget();
    posix_dir* root = OSFiles();
    std::unique_ptr<rio_dir> target(root->OpenDir(targetText.c_str()));
    Common::Error error = root->GetError();
    if (target) {
      CreateDirRecursive(target.get());
      error = target->GetError();
    }
    if (!target || error.Failed()) {
      Host::LogFailure("Can't create target folder %s", targetName.c_str());
      Host::NoteError("the target folder", error);
      return Host::kResultDestination;
    }
    // A name that is taken by a file, or by a link that leads to no folder,
    // is no folder to restore into; the creation above finds it there.
    struct stat st {};
    if (::stat(targetName.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      Host::LogFailure("Can't create target folder %s: the name is taken by %s", targetName.c_str(),
                       ::lstat(targetName.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? "a symbolic link that leads to no folder"
                                                                                        : "a file that is no folder");
      return Host::kResultDestination;
    }
    // A folder on a file system mounted read-only (a read-only bind mount
    // too) takes no entry: said of TARGET here, before the archive is read,
    // where the first refused write named only an item's archived path.
    if (struct statvfs fs {}; ::statvfs(targetName.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) {
      Host::LogFailure("Can't restore into %s: it lies on a file system mounted read-only, and nothing was written. "
                       "Mount it for writing, or choose another target folder.",
                       targetName.c_str());
      return Host::kResultFileOperationFailed;
    }
    // The folder's own full path: the restore resolves destinations from
    // the top of the tree, not from the working directory.
    const unsigned short* full = target->FullPath();
    restore->SelectDestination(Processor::String(full != nullptr ? Common::WString(full) : targetText));
    restore->SetDestinationStood(stood);
  }
  restore->SelectArchiveFiles({}, {});
  // No link inside TARGET leads the restore out of it, not even one made
  // while it runs; to their own places each item's top folder is its root
  // (the restorer's rule).
  restore->SetConfinedDestination(true);
  restore->SetProcessSecurity(true);
  restore->SetOverwriteMode(2);
  restore->SetTouchRestored(false);
  // Into a folder the items go below their common root; to their own
  // places they go back by their full paths, which the common root would
  // cut (the restorer refuses the two together).
  restore->SetUseCommonRoot(info->sourcePath != nullptr && *info->sourcePath != 0);
  const unsigned int result = File::Decorator(info->progressCallback, info->cancelHook)(*restore);
  if (result == Host::kResultOk) made.Keep();
  return result;
}

} }  // namespace file_backup_cpp

namespace file_backup_cpp { namespace {

// A record without what the call needs: refused in words of its own, not
// with an earlier call's.
unsigned int RefuseRecord(const char* what, const char* needs) {
  Host::ClearLastErrorLines();
  Host::LogFailure("The %s was given no %s.", what, needs);
  return Host::kResultInvalidArgument;
}

} }  // namespace file_backup_cpp

extern "C" unsigned int DiskBackup_FileBased(CBackupInfo* info, bool snapshotFlag) {
  const Host::CallScope callScope;
  if (info == nullptr || info->sourcePath == nullptr || info->archiveName == nullptr || info->archiveDir == nullptr)
    return file_backup_cpp::RefuseRecord("file backup", "record, archive folder, archive name or source path");
  return file_backup_cpp::RunFileEntryPoint("file backup", [&] { return file_backup_cpp::RunFileBackup(info, snapshotFlag); });
}

extern "C" unsigned int Backup_RestoreFileBased(CBackupInfo* info) {
  const Host::CallScope callScope;
  if (info == nullptr || info->archiveName == nullptr || info->archiveDir == nullptr)
    return file_backup_cpp::RefuseRecord("file restore", "record, archive folder or archive name");
  return file_backup_cpp::RunFileEntryPoint("file restore", [&] { return file_backup_cpp::RunFileRestore(info); });
}

extern "C" void Backup_SetRestoreFolderSeam(KestromRestoreFolderSeam seam) { Archive::SetFolderWalkSeam(seam); }

extern "C" unsigned int Backup_ListFileBased(CBackupInfo* info, KestromFilePointSink sink, void* context) {
  const Host::CallScope callScope;
  if (info == nullptr || info->archiveName == nullptr || info->archiveDir == nullptr)
    return file_backup_cpp::RefuseRecord("file archive listing", "record, archive folder or archive name");
  return file_backup_cpp::RunFileEntryPoint("file archive listing",
                                            [&] { return file_backup_cpp::RunFileList(info, sink, context); });
}
