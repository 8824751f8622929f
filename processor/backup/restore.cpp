#include "processor/backup/restore.h"

#include <atomic>

#include "common/sync.h"
#include "common/text.h"
#include "common/text_table.h"
#include "common/uri/uri.h"
#include "processor/backup/file_backup_reader.h"
#include "processor/backup/image_stream.h"
#include "processor/backup/snap_restore_reader.h"
#include "processor/date.h"
#include "processor/date_format.h"
#include "processor/diskadm/callbacks.h"
#include "processor/diskadm/commit.h"
#include "processor/diskadm/factories.h"
#include "processor/diskadm/reboot.h"
#include "processor/diskadm/support.h"
#include "processor/error.h"
#include "processor/message.h"
#include "processor/message_format.h"
#include "processor/variant.h"
#include "resizer/backup/image_reader.h"

namespace DaProcessor {

namespace restore_cpp { namespace {

std::atomic<SnapshotRestoreHandler> g_snapshotRestoreHandler{nullptr};

// The error a failed file restore is logged and answered with.
const unsigned short* FailedToRestoreText() { return reinterpret_cast<const unsigned short*>(TEXT_ERROR_FAILED_TO_RESTORE); }

// Logs a failed restore: the restore's own text leads, the cause follows
// (LogError alone would show only an error that brings its own text).
void LogRestoreError(const Common::Error& cause) {
  Common::Error error(COMMON_LOCATION, cause.GetCode(), FailedToRestoreText());
  error.AddSuberror(cause);
  LogError(error, Processor::String(TEXT_ERROR_FAILED_TO_RESTORE));
}

} }  // namespace restore_cpp

void SetSnapshotRestoreHandler(SnapshotRestoreHandler handler) { restore_cpp::g_snapshotRestoreHandler.store(handler); }

SnapshotRestoreHandler GetSnapshotRestoreHandler() { return restore_cpp::g_snapshotRestoreHandler.load(); }

Restore::Restore(ComputerIdentifier* computer) : ImageArchive(computer) {}

Restore::~Restore() {
  if (m_process) _DoneFileOperation();
  m_mounter.reset();
}

const Processor::MetaClass* Restore::GetInterfaceClass() const {
  return Processor::InterfaceMetaClass<Restore>::GetInstance();
}

Processor::InterfaceResult Restore::_QueryInterface(unsigned long id) const {
  return Processor::QueryInterfaces<Restore, ArchiveOperation, DaNativeBatch, Operation, Processor::BatchDummyInterface,
                                    Processor::TextInterface, SharedBatch, Processor::SharedRenameScheduler>(this, id);
}

bool Restore::CopyOut(const Processor::String& value, Processor::String& out) {
  if (value.isEmpty()) return false;
  out = value;
  return true;
}

// ---------------------------------------------------------------------------
// Selection and options.

void Restore::SelectArchiveFiles(const std::list<Processor::String>& files, const std::list<Processor::String>& paths) {
  m_files = files;
  m_leftOut = paths;
}

void Restore::GetArchiveFiles(std::list<Processor::String>& files, std::list<Processor::String>& paths) const {
  files = m_files;
  paths = m_leftOut;
}

bool Restore::SetDestinationUsername(const Processor::String& user) {
  m_destinationUser = user;
  return true;
}

bool Restore::SetDestinationPassword(const Processor::String& password) {
  m_destinationPassword = password;
  return true;
}

bool Restore::GetDestinationUsername(Processor::String& user) const { return CopyOut(m_destinationUser, user); }

bool Restore::GetDestinationPassword(Processor::String& password) const {
  return CopyOut(m_destinationPassword, password);
}

bool Restore::SetEncodedDestinationUsername(const Processor::String& encoded) {
  return _Decode(m_destinationUser, encoded);
}

bool Restore::SetEncodedDestinationPassword(const Processor::String& encoded) {
  return _Decode(m_destinationPassword, encoded);
}

bool Restore::GetEncodedDestinationUsername(Processor::String& encoded) const {
  return _Encode(encoded, m_destinationUser);
}

bool Restore::GetEncodedDestinationPassword(Processor::String& encoded) const {
  return _Encode(encoded, m_destinationPassword);
}

bool Restore::OverwriteCheck() const {
  return m_dontOverwriteHidden || m_dontOverwriteSystem ||
         (m_maskMode == FileRestoreProcess::kMasksPreserve && !m_masks.empty() && m_preserveCheck);
}

void Restore::SetRenameScheduler(Processor::AutoRef<Processor::RenameScheduler> scheduler) {
  m_scheduler = std::move(scheduler);
}

resizer::BackupImageReader* Restore::GetReader() const {
  ImageStream* stream = GetImageStream();
  return stream ? stream->GetImageReader() : nullptr;
}

resizer::BackupImageReader* Restore::CatchReader() {
  ImageStream* stream = GetImageStream();
  return stream ? stream->CatchReader() : nullptr;
}

// ---------------------------------------------------------------------------
// Contents.

std::unique_ptr<i_dir> Restore::GetContents() {
  if (OpenRead() != kOpened) return nullptr;
  ImageStream* stream = GetImageStream();
  if (GetArchiveType() == kFileArchive) {
    FileBackupReader* reader = stream ? stream->GetFileReader() : nullptr;
    if (!reader) return nullptr;
    return std::unique_ptr<i_dir>(reader->GetDir(GetPit()).release());
  }
  unsigned int pit = 0;
  const auto computer = static_cast<unsigned int>(GetComputer(pit));
  if (!m_mounter || computer != m_mountedComputer || pit != m_mountedPit) {
    m_mounter.reset();
    m_mountedComputer = computer;
    m_mountedPit = pit;
    if (computer != 0) {
      Processor::AutoRef<Holder> holder = CreateArchive(computer, pit);
      if (holder) m_mounter.reset(MountPartitions(*holder, stream && stream->IsStorserv()));
    }
  }
  if (!m_mounter) {
    const Processor::String text(TEXT_ERROR_FAILED_TO_MOUNT_IMAGE);
    LogError(Common::Error(COMMON_LOCATION, Common::CreateMessageCode(11, 1007), text.ToWString().c_str()), text);
    return nullptr;
  }
  i_dir* root = m_mounter->GetRoot();
  if (!root) return nullptr;
  static const unsigned short kDot[] = {'.', 0};
  return std::unique_ptr<i_dir>(root->OpenDir(kDot));
}

// ---------------------------------------------------------------------------
// The cycle.

bool Restore::IsFileOperation() const { return GetArchiveType() == kFileArchive || !m_files.empty(); }

bool Restore::StartComputer() { return StartComputerOfBatch(m_batch); }

bool Restore::_Prepare(Commit* commit) {
  if (IsCanceled()) return false;
  if (!_PrepareNoBatch()) return false;
  if (GetArchiveType() != kFileArchive && !StartComputer()) return false;
  if (OpenRead() != kOpened) return false;
  if (IsFileOperation()) {
    if (!_BeginFileRestoreProcess()) return false;
  } else {
    if (m_incremental) m_incremental->Prepare();
    if (!ArchiveOperationImpl::_Prepare(commit)) return false;
  }
  Processor::String summary;
  if (_GetSummaryText(summary) != 0)
    Processor::MessageEx(Common::kEventInformation, 1, 1020, summary, static_cast<const Processor::Variant*>(nullptr),
                         0);
  DaSet(prop_use_bare_metal, m_useBareMetal ? 1 : 0);
  return true;
}

void Restore::_SetFileRestoreProcess(std::unique_ptr<FileRestoreProcess> process) {
  Common::ScopedLock<Mutex> lock(GetMutex());
  m_process = std::move(process);
}

bool Restore::_BeginFileRestoreProcess() {
  Common::ScopedLock<Mutex> lock(GetMutex());
  const bool original = m_destination.isEmpty();
  const bool check = OverwriteCheck();
  std::unique_ptr<FileRestoreProcess> process;
  if (GetArchiveType() == kFileArchive) {
    ImageStream* stream = GetImageStream();
    FileBackupReader* reader = stream ? stream->GetFileReader() : nullptr;
    if (!reader) {
      restore_cpp::LogRestoreError(Common::Error(COMMON_LOCATION, Common::CreateMessageCode(1, 1012)));
      return false;
    }
    reader->SetCurrentPit(static_cast<int>(GetPit()));
    reader->SetIsOriginalLocation(original);
    reader->SetProcessSecurity(GetProcessSecurity());
    reader->SetTouchRestored(m_touchRestored);
    reader->SetTargetStood(m_destinationStood);
    reader->SetUseCommonRoot(m_useCommonRoot);
    reader->SetRestoreMountpointContent(m_mountPointContent);
    reader->SetOverwriteMode(m_overwriteMode, check, m_dontOverwriteHidden, m_dontOverwriteSystem);
    reader->SetDestNetLogon(m_destinationUser.ToWString(), m_destinationPassword.ToWString());
    reader->SetDontRenameUntilReboot(m_dontRenameUntilReboot);
    reader->SetUseOptimizedRestoreForSlowInput(m_optimizedForSlowInput);
    reader->SetUseSequentialRestore(m_sequential);
    std::unique_ptr<i_dir> source(reader->GetDir().release());
    // The process is handed no reference to this operation: it would keep
    // the restore alive through its own field until _DoneFileOperation.
    process = std::make_unique<FileRestoreProcessFromFileArchive>(reader, std::move(source), nullptr);
  } else {
    auto image = std::make_unique<FileRestoreProcessFromImage>(GetContents(), nullptr);
    image->SetIsOriginalLocation(original);
    image->SetProcessSecurity(GetProcessSecurity());
    image->SetTouchRestored(m_touchRestored);
    image->SetUseCommonRoot(m_useCommonRoot);
    image->SetRestoreMountpointContent(m_mountPointContent);
    image->SetOverwriteMode(m_overwriteMode, check, m_dontOverwriteHidden, m_dontOverwriteSystem);
    image->SetDontRenameUntilReboot(m_dontRenameUntilReboot);
    image->SetUseOptimizedRestoreForSlowInput(m_optimizedForSlowInput);
    image->SetUseSequentialRestore(m_sequential);
    process = std::move(image);
  }
  process->SetConfinedDestination(m_confinedDestination);
  const Common::Error error = process->Init(m_destination, m_destinationUser, m_destinationPassword, m_files,
                                            m_leftOut, m_maskMode, m_masks, CreateRestorerResolver(), m_scheduler);
  if (error.GetCode() != 0) {
    restore_cpp::LogRestoreError(error);
    return false;
  }
  m_process = std::move(process);
  return true;
}

Common::Error Restore::_DoFileOperation(Processor::ProgressCommit* progress) {
  FileRestoreProcess* process = nullptr;
  {
    Common::ScopedLock<Mutex> lock(GetMutex());
    process = m_process.get();
  }
  if (!process) return Processor::MakeFailedResult(COMMON_LOCATION, restore_cpp::FailedToRestoreText());
  const Common::Error error = process->Restore(progress);
  const unsigned int code = error.GetCode();
  // The copy reports a cancel as the failure of the item it was writing,
  // with the cancel as its cause.
  if (code == 0x4000F || (IsCanceled() && error.Contains(0x4000F))) return Processor::MakeCanceledResult();
  if (code != 0) {
    restore_cpp::LogRestoreError(error);
    return Processor::MakeFailedResult(COMMON_LOCATION, error);
  }
  if (process->NeedReboot()) {
    // The library runs inside the host's tools: the user is asked, never
    // restarted from here, and the caller gets the decision to make.
    const Processor::AutoRef<Processor::RebootHandler> handler =
        progress ? Processor::InterfaceCast<Processor::RebootHandler>(progress)
                 : Processor::AutoRef<Processor::RebootHandler>();
    const Processor::AutoRef<Processor::Messenger> messenger =
        progress ? progress->GetMessenger() : Processor::AutoRef<Processor::Messenger>();
    RequestReboot(messenger.get(), handler.get(), false);
    return Processor::MakeRebootRequiredResult();
  }
  if (process->Rebooting()) return Processor::MakeRebootRequiredResult();
  return Common::Error();
}

void Restore::_DoneFileOperation() {
  Common::ScopedLock<Mutex> lock(GetMutex());
  m_process.reset();
}

void Restore::Cancel() {
  Common::ScopedLock<Mutex> lock(GetMutex());
  OperationImpl::Cancel();
  _CancelFileRestoreProcess();
}

void Restore::_CancelFileRestoreProcess() {
  Common::ScopedLock<Mutex> lock(GetMutex());
  if (m_process) m_process->Cancel();
}

unsigned int Restore::_PrepareCommit(Commit* commit) {
  if (DaGet(prop_need_reboot_before) != 0) {
    bool unsupported = IsArchiveOnTape();
    Processor::String path;
    if (!unsupported && IsArchiveOnNetwork() && GetArchivePath(path)) {
      // A path that is no URI names no host either.
      try {
        unsupported = Common::Uri(path.ToWString()).Host().empty();
      } catch (const Common::Error&) {
        unsupported = true;
      }
    }
    if (unsupported) {
      Processor::MessageEx(Common::kEventError, 1, kRebootLocationCode,
                           Processor::String(TEXT_ERROR_RESTORE_ARCHIVE_LOCATION_IS_NOT_SUPPORTED_FOR_REBOOT),
                           static_cast<const Processor::Variant*>(nullptr), 0);
      return Commit::kPrepareFailed;
    }
  }
  if (GetArchiveType() == kFileArchive) return 0;
  return OperationImpl::_PrepareCommit(commit);
}

void Restore::SetUseIncrementalRestore(bool on) {
  if (on)
    (void)GetIncrementalRestore();
  else
    m_incremental.reset();
}

IncrementalRestore* Restore::GetIncrementalRestore() {
  if (!m_incremental) m_incremental = std::make_unique<IncrementalRestore>([this] { return GetReader(); });
  return m_incremental.get();
}

resizer::BackupImageReader* Restore::_WrapForSnapshotRestore(resizer::BackupImageReader* reader) {
  Processor::String user;
  Processor::String password;
  (void)GetNetUsername(user);
  (void)GetNetPassword(password);
  return new SnapRestoreBackupImageReader(std::unique_ptr<resizer::BackupImageReader>(reader), user, password);
}

resizer::BackupImageReader* Restore::_SnapshotRestoreReader() const {
  return dynamic_cast<SnapRestoreBackupImageReader*>(GetReader());
}

bool Restore::_LocateSnapshotArchive(resizer::BackupImageReader* reader, const Processor::String& path) {
  auto* snap = dynamic_cast<SnapRestoreBackupImageReader*>(reader);
  if (snap == nullptr) return false;
  if (IsArchiveOnHidden()) {
    const Processor::AutoRef<BackupPlace> place = GetBackupPlace(nullptr);
    if (!place) return false;
    return snap->UpdateArchiveLocation(place->GetPartitionId());
  }
  return snap->UpdateArchiveLocation(path.ToWString());
}

bool Restore::_Commit(Commit* commit) {
  if (!m_snapshotRestore) return OperationImpl::_Commit(commit);
  // Everything the data restore needs is checked before the layout is
  // committed: a commit without it would re-partition the target and
  // restore nothing.
  resizer::BackupImageReader* reader = _SnapshotRestoreReader();
  if (!reader) return false;
  Processor::String path;
  if (!GetArchivePath(path)) return false;
  if (!_LocateSnapshotArchive(reader, path)) return false;
  const SnapshotRestoreHandler handler = GetSnapshotRestoreHandler();
  if (!handler) return false;
  if (auto* snap = dynamic_cast<SnapRestoreBackupImageReader*>(reader)) {
    snap->UpdateRestoreContext();
    snap->SetArchiveName(path.ToWString());
  }
  OperationImpl::_Commit(commit);
  const Processor::AutoRef<Processor::ProgressCommit> progress =
      commit ? Processor::InterfaceCast<Processor::ProgressCommit>(commit) : Processor::AutoRef<Processor::ProgressCommit>();
  return handler(reader, progress.get()) == 0;
}

bool Restore::_Commit() {
  if (!m_snapshotRestore) return OperationImpl::_Commit();
  CurrentEngine().commitLite(nullptr);
  return true;
}

resizer::BackupImageReader* Restore::_CreateReader(ri_file* file) {
  // The archive part keeps the reader's error as the last open error and
  // posts it, so a damaged image fails with its reason.
  resizer::BackupImageReader* reader = ImageArchive::_CreateReader(file);
  if (!reader || !m_snapshotRestore) return reader;
  return _WrapForSnapshotRestore(reader);
}

void Restore::_CloseArchive() {
  m_mounter.reset();
  m_mountedComputer = 0;
  m_mountedPit = 0;
  ImageArchive::_CloseArchive();
}

// ---------------------------------------------------------------------------
// Texts.

int Restore::GetSummaryText(Processor::String& text) const {
  if (!GetImageStream()) return 0;
  if (IsFileOperation()) return _GetSummaryText(text);
  return OperationImpl::GetSummaryText(text);
}

int Restore::_GetSummaryText(Processor::String& text) const {
  ImageStream* stream = GetImageStream();
  if (stream && stream->GetStatus() == ImageStream::kClosed) (void)const_cast<Restore*>(this)->OpenRead();
  FileBackupReader* reader = stream ? stream->GetFileReader() : nullptr;
  Processor::String source;
  _GetSourceDisplayName(source);
  const bool files = reader ? true : (!stream && GetArchiveType() == kFileArchive);
  unsigned int increments = 0;
  Processor::String created;
  if (reader) {
    increments = reader->GetPitCount();
    if (increments == 1) increments = 0;
    std::unique_ptr<Processor::DateFormat> format(Processor::CreateDateTimeFormat(Processor::dp_medium));
    if (format) format->Format(created, Processor::Date(static_cast<double>(reader->GetPitTime(0) / 1000) * 1000.0));
  }
  const Processor::Variant args[] = {
      Processor::Variant(source),          Processor::Variant(Processor::String()), Processor::Variant(m_description),
      Processor::Variant(IsArchiveInOSFile()), Processor::Variant(files),          Processor::Variant(IsFileOperation()),
      Processor::Variant(m_destination),   Processor::Variant(increments),          Processor::Variant(created)};
  const Processor::String formatted =
      Processor::FormatMessageText(Processor::String(TEXT_ERROR_INFORMATION_RESTORE_STARTED), args, 9);
  text.append(formatted);
  return static_cast<int>(formatted.length());
}

int Restore::GetShortOperationName(Processor::String& text) const {
  text = Processor::String(TEXT_RESTORE_OPERATION_SHORT_NAME);
  return text.length();
}

}  // namespace DaProcessor
