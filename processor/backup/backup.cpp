#include "processor/backup/backup.h"

#include "common/guid.h"
#include "common/sync.h"
#include "common/text.h"
#include "processor/backup/image_stream.h"
#include "processor/diskadm/callbacks.h"
#include "processor/diskadm/commit.h"
#include "processor/diskadm/engine.h"
#include "processor/error.h"
#include "processor/message.h"

namespace DaProcessor {

Backup::Backup(ComputerIdentifier* computer) : ImageArchive(computer) {
  // A fresh id, so each backup object writes a point in time of its own.
  Guid id;
  if (Common::CreateGuid(id, nullptr)) SelectPitUID(id);
}

Backup::~Backup() {
  _DropPrelockedBuilder();
  if (m_process) _DoneFileOperation();
  ClearSource();
}

const Processor::MetaClass* Backup::GetInterfaceClass() const {
  return Processor::InterfaceMetaClass<Backup>::GetInstance();
}

Processor::InterfaceResult Backup::_QueryInterface(unsigned long id) const {
  return Processor::QueryInterfaces<Backup, ArchiveOperation, DaNativeBatch, Operation, Processor::BatchDummyInterface,
                                    Processor::TextInterface, SharedBatch>(this, id);
}

bool Backup::CopyOut(const Processor::String& value, Processor::String& out) {
  if (value.isEmpty()) return false;
  out = value;
  return true;
}

void Backup::EnableFilteringOption(FileringFlag flag, bool on) {
  if (on)
    m_filteringOptions |= flag;
  else
    m_filteringOptions &= ~static_cast<unsigned int>(flag);
}

void Backup::SetIncrementType(IncrementType type) {
  if (GetIncrementType() == type) return;
  ImageArchive::SetIncrementType(type);
  if (ImageStream* stream = GetImageStream()) stream->DestroyBuilder();
}

::BackupImageBuilder* Backup::GetBuilder() const {
  ImageStream* stream = GetImageStream();
  return stream ? stream->GetImageBuilder() : nullptr;
}

::BackupImageBuilder* Backup::CatchBuilder() {
  ImageStream* stream = GetImageStream();
  return stream ? stream->CatchBuilder() : nullptr;
}

void Backup::SetRotationsValue(unsigned int) { m_rotationStoreUsable = false; }

unsigned int Backup::GetRotationsValue() {
  m_rotationStoreUsable = false;
  return 0;
}

void Backup::_ReadRotationSettings() {
  if (m_rotationScheme == 0) return;
  m_savedIncrementType = GetIncrementType();
  m_rotationCounter = GetRotationsValue();
  if (!m_rotationStoreUsable) return;
  if (m_rotationCounter == 0 || (m_rotationCounter > 1 && (m_rotationCounter - 1) % (m_rotationScheme + 1ull) == 0))
    SetIncrementType(Full);
}

void Backup::_WriteRotationSettings() {
  if (m_rotationScheme == 0 || !m_rotationStoreUsable) return;
  if (m_rotationCounter > m_rotationScheme) m_rotationCounter = 0;
  SetRotationsValue(m_rotationCounter);
}

void Backup::ResetRotationIncrement() {
  if (m_rotationScheme != 0) SetIncrementType(m_savedIncrementType);
}

std::unique_ptr<DiskFileFilter> Backup::CreateFileFilter() const {
  const bool masks = RetrieveFilteringOption(ExcludeByMasks) && !m_fileMasks.empty();
  const bool hidden = RetrieveFilteringOption(ExcludeHidden);
  const bool system = RetrieveFilteringOption(ExcludeSystem);
  if (!hidden && !system && !masks) return nullptr;
  auto filter = std::make_unique<DiskFileFilter>();
  if (masks) filter->SetMasks(m_fileMasks);
  filter->SetExcludeHidden(hidden);
  filter->SetExcludeSystem(system);
  return filter;
}

void Backup::_SetBackupIsFileArchive(bool file) {
  const unsigned int type = file ? kFileArchive : kSectorImage;
  if (type != GetArchiveType())
    if (ImageStream* stream = GetImageStream()) stream->DestroyBuilder();
  _SetArchiveType(type);
  if (file)
    m_holders.clear();
  else
    m_fileSelection = nullptr;
}

bool Backup::SelectSource(Processor::FileSelection* selection) {
  m_appSource = false;
  _SetBackupIsFileArchive(true);
  m_fileSelection = Processor::AutoRef<Processor::FileSelection>(selection);
  return true;
}

bool Backup::SelectSource(const std::list<FileSet>& includes, const std::list<FileSet>& excludes,
                          std::unique_ptr<i_dir> additional) {
  m_includeSets = includes;
  m_excludeSets = excludes;
  m_additionalDir = std::move(additional);
  m_appSource = false;
  _SetBackupIsFileArchive(true);
  return true;
}

void Backup::ClearSource() {
  m_servicePartitionBackup = false;
  m_strids.clear();
  m_holders.clear();
}

std::unique_ptr<apps_includes_list> Backup::GetAppIncludesList() const { return std::make_unique<apps_includes_list>(); }

bool Backup::StartComputer() { return StartComputerOfBatch(m_batch); }

bool Backup::_Prepare(Commit* commit) {
  _ReadRotationSettings();
  if (!_PrepareNoBuilder(true)) return false;
  open_result result = Open();
  if (result == kServerBusy) {
    const Processor::String text(TEXT_BACKUP_STORSERV_CONNECTION_LIMIT);
    Processor::Message(Common::kEventInformation,
                       Common::Error(COMMON_LOCATION, Common::CreateMessageCode(1, 1007), text.ToWString().c_str()));
    const Processor::AutoRef<Processor::ProgressCommit> progress =
        Processor::InterfaceCast<Processor::ProgressCommit>(commit);
    if (progress) {
      Processor::ProgressHandler::_tagProgressState state;
      state.flags = Processor::ProgressHandler::_tagProgressState::kOperationText;
      state.operationText = text;
      progress->SetProgressState(state);
    }
    for (;;) {
      if (IsCanceled()) return false;
      GetWaitEvent().Wait(_ServerWaitTime());
      if (IsCanceled()) return false;
      result = Open();
      if (result != kServerBusy) break;
    }
  }
  if (result != kOpened) return false;
  if (GetArchiveType() == kFileArchive) {
    const Processor::AutoRef<Processor::ProgressCommit> progress =
        Processor::InterfaceCast<Processor::ProgressCommit>(commit);
    if (!BeginFileBackupProcess(progress.get())) return false;
  } else if (!_PrepareImageBuilder(commit)) {
    return false;
  }
  Processor::String summary;
  if (_GetSummaryText(summary) != 0)
    Processor::Message(Common::kEventInformation,
                       Common::Error(COMMON_LOCATION, Common::CreateMessageCode(1, 1008), summary.ToWString().c_str()));
  return true;
}

bool Backup::_PrepareNoBuilder(bool resolve) {
  if (resolve) {
    PrepareSources();
    ResolveRules();
  }
  CollectSystemInfo();
  CollectProductInfo();
  if (GetArchiveType() != kFileArchive && !_MarkImageSources()) return false;
  ImageStream* stream = GetImageStream();
  if (!stream) {
    const Processor::String text(TEXT_ERROR_TARGET_NONE);
    Processor::Message(Common::kEventError,
                       Common::Error(COMMON_LOCATION, Common::CreateMessageCode(1, 1012), text.ToWString().c_str()));
    return false;
  }
  if (stream->IsHidden()) stream->RemoveFromBackup();
  return SetLogonToImageStream() == kOpened;
}

bool Backup::BeginFileBackupProcess(Processor::ProgressCommit* progress) {
  Common::ScopedLock<Mutex> lock(GetMutex());
  if (!StartComputerSilently(this)) return false;
  ImageStream* stream = GetImageStream();
  FileBackupBuilder* builder = stream ? stream->GetFileBuilder() : nullptr;
  if (!builder) {
    LogError(Common::Error(COMMON_LOCATION, Common::CreateMessageCode(1, 1012)),
             Processor::String(TEXT_ERROR_FAILED_TO_BACKUP));
    return false;
  }
  std::unique_ptr<apps_includes_list> includes = GetAppIncludesList();
  Processor::String archivePath;
  GetArchivePath(archivePath);
  const Processor::AutoRef<CallbackHandler> handler =
      progress ? Processor::InterfaceCast<CallbackHandler>(progress) : Processor::AutoRef<CallbackHandler>();
  const bool masks = RetrieveFilteringOption(ExcludeByMasks);
  std::unique_ptr<FileBackupProcess> process;
  Common::Error error;
  if (!m_includeSets.empty()) {
    auto sets = std::make_unique<FileSetsBackupProcessImpl>(builder, std::move(m_snapshotCreator));
    if (masks) sets->SetMasks(m_fileMasks);
    error = sets->Init(m_includeSets, m_excludeSets, std::move(m_additionalDir), archivePath, handler.get(),
                       m_snapshotMode, m_backupMountPointContent);
    process = std::move(sets);
  } else {
    auto files = std::make_unique<FileBackupProcessImpl>(builder, m_vssFlags);
    if (masks) files->SetMasks(m_fileMasks);
    error = files->Init(m_fileSelection.get(), archivePath, handler.get(), includes.get(), m_snapshotMode,
                        m_backupMountPointContent);
    process = std::move(files);
  }
  m_fileSourcesError = error;
  if (error.GetCode() != 0) {
    LogError(error, Processor::String(TEXT_ERROR_FAILED_TO_BACKUP));
    return false;
  }
  if (progress) {
    Processor::ProgressHandler::_tagProgressState state;
    state.flags = Processor::ProgressHandler::_tagProgressState::kMode;
    state.mode = 2;
    progress->SetProgressState(state);
  }
  process->SetExcludeHidden(RetrieveFilteringOption(ExcludeHidden));
  process->SetExcludeSystem(RetrieveFilteringOption(ExcludeSystem));
  process->AllowResetArchiveBit(m_resetArchiveBit);
  builder->SetCompressionLevel(m_compression);
  builder->SetDescription(m_description.ToWString());
  builder->SetID(GetPitUID());
  builder->SetProcessSecurity(GetProcessSecurity());
  builder->SetIgnoreEncryption(false);
  builder->SetRequireSnapshot(m_snapshotMode == SnapshotRequired);
  builder->SetBackupMountPointContent(m_backupMountPointContent);
  builder->SetAdditionalInformation(m_additionalInfo);
  std::unique_ptr<RaderidaVedavid::StorageWriter> writer;
  Processor::String password;
  RaderidaVedavid::RemoteDedupFactory* factory = stream->GetRemoteDedupFactory();
  if (!GetPassword(password) && factory) {
    RaderidaVedavid::DedupParameters parameters;
    parameters.enabled = !m_disableDedupeAtSource;
    parameters.compressionLevel = static_cast<unsigned int>(ConvertCompressionLevel(m_compression));
    parameters.reserved = 0;
    parameters.fileBackup = true;
    writer = factory->CreateFileBackupStorageWriter(parameters);
    // A store takes files by blocks only.
    if (writer) m_backupFileByBlocks = true;
  }
  builder->SetBackupFileByBlocks(m_backupFileByBlocks);
  builder->SetDedupWriter(std::move(writer));
  m_process = std::move(process);
  return true;
}

Common::Error Backup::_DoFileOperation(Processor::ProgressCommit* progress) {
  FileBackupProcess* process = nullptr;
  {
    Common::ScopedLock<Mutex> lock(GetMutex());
    process = m_process.get();
  }
  if (!process) {
    return Processor::MakeFailedResult(COMMON_LOCATION,
                                       reinterpret_cast<const unsigned short*>(TEXT_ERROR_FAILED_TO_BACKUP));
  }
  const Common::Error error = process->Backup(progress);
  const unsigned int code = error.GetCode();
  if (code == 0) return Common::Error();
  // Decided as the engine's road decides: a run that fails once the
  // operation was cancelled was cancelled, whatever the writer reported on
  // top (a cancel inside a file write comes back as a write error).
  if (code == 0x4000F || IsCanceled()) return Processor::MakeCanceledResult();
  LogError(error, Processor::String(TEXT_ERROR_FAILED_TO_BACKUP));
  return Processor::MakeFailedResult(COMMON_LOCATION, error);
}

void Backup::_DoneFileOperation() {
  Common::ScopedLock<Mutex> lock(GetMutex());
  if (m_process) {
    m_process->RunPostBackupAction(GetLastResult().GetCode());
    m_process.reset();
  }
  if (ImageStream* stream = GetImageStream()) stream->Close();
}

void Backup::Cancel() {
  Common::ScopedLock<Mutex> lock(GetMutex());
  OperationImpl::Cancel();
  GetWaitEvent().Set();
  CancelFileBackupProcess();
}

void Backup::CancelFileBackupProcess() {
  Common::ScopedLock<Mutex> lock(GetMutex());
  if (m_process) m_process->Cancel();
}

void Backup::_Done() {
  _DropPrelockedBuilder();
  ArchiveOperationImpl::_Done();
}

}  // namespace DaProcessor
