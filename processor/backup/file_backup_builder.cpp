#include "processor/backup/file_backup_builder.h"

#include <utility>

#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "file/windows/windows_dir.h"
#include "processor/backup/arch_progress.h"
#include "processor/diskadm/support.h"

namespace DaProcessor {

namespace file_backup_builder_cpp { namespace {

Common::Error Unsupported() { return Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED); }

Common::Error BackupError(const Common::Error& cause) {
  Common::Error error(COMMON_LOCATION, File::kBackupError, TEXT_FILE_BACKUP_ERROR);
  if (cause.Failed()) error.AddSuberror(cause);
  return error;
}

std::unique_ptr<ArchProgress> MakeProgress(Processor::ProgressCommit* commit, bool resetArchiveBit,
                                           bool deduplication) {
  return std::make_unique<ArchProgress>(commit, nullptr, nullptr, resetArchiveBit, Common::WString(),
                                        Common::WString(), deduplication);
}

} }  // namespace file_backup_builder_cpp

template <class A, class T>
FileBackupBuilderImpl<A, T>::~FileBackupBuilderImpl() {
  m_information.clear();
  m_dedupWriter.reset();
  m_running.reset();
  m_archive.reset();
  m_target.reset();
}

template <class A, class T>
Common::Error FileBackupBuilderImpl<A, T>::SetEncryptionParameters(const Crypto::EncryptionParameters& parameters) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_encryption = parameters;
  if (m_archive) return m_archive->SetEncryptionParameters(parameters);
  return Common::Error();
}

template <class A, class T>
Common::Error FileBackupBuilderImpl<A, T>::GetKeyInformation(std::vector<unsigned char>&) const {
  return file_backup_builder_cpp::Unsupported();
}

template <class A, class T>
Common::Error FileBackupBuilderImpl<A, T>::SetRecoveredKey(const std::vector<unsigned char>&) {
  return file_backup_builder_cpp::Unsupported();
}

template <class A, class T>
void FileBackupBuilderImpl<A, T>::SetDescription(const Common::WString& description) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_description = description;
  if (m_archive) m_archive->SetDescription(description);
}

template <class A, class T>
void FileBackupBuilderImpl<A, T>::SetID(const Guid& id) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_id = id;
  if (m_archive) m_archive->SetID(id);
}

template <class A, class T>
void FileBackupBuilderImpl<A, T>::SetDedupWriter(std::unique_ptr<RaderidaVedavid::StorageWriter> writer) {
  if (writer.get() == m_dedupWriter.get()) {
    // The same writer again: it is held already, and must not be freed twice.
    static_cast<void>(writer.release());
    return;
  }
  m_dedupWriter = std::move(writer);
}

template <class A, class T>
void FileBackupBuilderImpl<A, T>::Cancel() {
  std::lock_guard<std::mutex> guard(m_lock);
  // Kept until the run ends, so that a run not yet started stops at once.
  m_cancelRequested = true;
  if (m_running) m_running->Cancel();
}

template <class A, class T>
template <class Make>
void FileBackupBuilderImpl<A, T>::StartOperation(Make make) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_running = make();
  if (m_running && m_cancelRequested) m_running->Cancel();
}

template <class A, class T>
Common::Error FileBackupBuilderImpl<A, T>::ExecuteOperation() {
  Archive::Activity* running;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    running = m_running.get();
  }
  // Only this thread replaces the running operation.
  return running->Execute();
}

template <class A, class T>
void FileBackupBuilderImpl<A, T>::EndOperation() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_running.reset();
  m_cancelRequested = false;
}

template <class A, class T>
bool FileBackupBuilderImpl<A, T>::IsNoId(const Guid& id) {
  return id == Guid();
}

template class FileBackupBuilderImpl<Archive::Creator, o_file>;
template class FileBackupBuilderImpl<Archive::Archiver, rio_file>;

// ---------------------------------------------------------------------------

SimpleFileBackupBuilder::SimpleFileBackupBuilder(std::unique_ptr<o_file> target)
    : FileBackupBuilderImpl(std::move(target)) {}

SimpleFileBackupBuilder::~SimpleFileBackupBuilder() = default;

Common::Error SimpleFileBackupBuilder::Write(ri_dir* source, Processor::ProgressCommit* commit, bool resetArchiveBit,
                                             const Archive::FileFilterer* filterer,
                                             const Archive::DirSnapshotCreator* snapshots,
                                             Archive::PathStrings* includePaths, Archive::PathStrings* mountPoints,
                                             Archive::PathStrings* noDescendPaths,
                                             Archive::PathStringSet* forcedChangePaths) {
  Common::Error result;
  {
    std::unique_ptr<Archive::Creator> created = Archive::Create(m_target.get(), m_level, &result);
    std::lock_guard<std::mutex> guard(m_lock);
    m_archive = std::move(created);
  }
  if (!m_archive) {
    EndOperation();
    return result.Failed() ? result : file_backup_builder_cpp::BackupError(Common::Error());
  }
  if (result.IsSuccess()) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_archive->SetDescription(m_description);
    Common::Error encryption = m_archive->SetEncryptionParameters(m_encryption);
    if (encryption.Failed()) {
      lock.unlock();
      EndOperation();
      return encryption;
    }
    if (!IsNoId(m_id)) m_archive->SetID(m_id);
  }

  if (result.IsSuccess()) {
    std::unique_ptr<ArchProgress> progress = file_backup_builder_cpp::MakeProgress(commit, resetArchiveBit, m_dedupWriter != nullptr);
    if (m_dedupWriter) {
      m_dedupWriter->SetNetworkProgress(progress.get());
      m_archive->SetStorageWriter(*m_dedupWriter);
    }
    StartOperation([&] {
      return m_archive->Backup(source, m_information, result, m_flags, progress.get(), filterer, snapshots,
                               includePaths, mountPoints, noDescendPaths, forcedChangePaths);
    });
    if (result.IsSuccess()) {
      // An archive that gave neither an operation nor an error wrote
      // nothing: that is no success.
      result = m_running ? ExecuteOperation() : file_backup_builder_cpp::BackupError(Common::Error());
    }
    if (result.IsSuccess()) progress->Complete();
    EndOperation();
    if (m_dedupWriter) m_dedupWriter->SetNetworkProgress(nullptr);
    progress.reset();
  } else {
    EndOperation();
  }

  std::lock_guard<std::mutex> guard(m_lock);
  m_archive.reset();
  return result;
}

Common::Error SimpleFileBackupBuilder::Clone(Archive::Essence& source, const std::vector<unsigned int>& pits,
                                             Processor::ProgressCommit* commit) {
  Common::Error result;
  std::unique_ptr<ArchProgress> progress = file_backup_builder_cpp::MakeProgress(commit, false, false);
  if (m_dedupWriter) m_dedupWriter->SetNetworkProgress(progress.get());
  StartOperation([&] {
    return source.Clone(m_target.get(), m_level, m_encryption, pits, progress.get(), result, nullptr, false, 0, true,
                        nullptr);
  });
  if (result.IsSuccess() && m_running)
    result = ExecuteOperation();
  else
    result = file_backup_builder_cpp::BackupError(result);
  if (result.IsSuccess()) progress->Complete();
  EndOperation();
  if (m_dedupWriter) m_dedupWriter->SetNetworkProgress(nullptr);
  return result;
}

// ---------------------------------------------------------------------------

FileBackupIncrementalBuilder::FileBackupIncrementalBuilder(std::unique_ptr<rio_file> target,
                                                           Archive::IncrementType type)
    : FileBackupBuilderImpl(std::move(target)), m_type(type) {
  EnsureOpen();
}

FileBackupIncrementalBuilder::~FileBackupIncrementalBuilder() { m_openError = Common::Error(); }

bool FileBackupIncrementalBuilder::EnsureOpen() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_archive) return true;
  m_openError = Common::Error();
  m_archive = Archive::Append(m_target.get(), m_level, m_type, &m_openError);
  if (!m_archive) {
    // A file that holds no archive opens to nothing without saying why.
    if (m_openError.IsSuccess()) m_openError = Common::Error(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_CORRUPTED);
    return false;
  }
  m_openError = Common::Error();
  m_archive->SetDescription(m_description);
  return true;
}

bool FileBackupIncrementalBuilder::IsEncrypted() const {
  if (!m_archive) return false;
  return m_archive->IsEncrypted();
}

Common::Error FileBackupIncrementalBuilder::GetKeyInformation(std::vector<unsigned char>& keyInformation) const {
  if (!const_cast<FileBackupIncrementalBuilder*>(this)->EnsureOpen()) return m_openError;
  return m_archive->GetKeyInformation(keyInformation);
}

Common::Error FileBackupIncrementalBuilder::SetRecoveredKey(const std::vector<unsigned char>& key) {
  if (!EnsureOpen()) return m_openError;
  return m_archive->SetRecoveredKey(key);
}

Common::Error FileBackupIncrementalBuilder::Write(ri_dir* source, Processor::ProgressCommit* commit, bool,
                                                  const Archive::FileFilterer* filterer,
                                                  const Archive::DirSnapshotCreator* snapshots,
                                                  Archive::PathStrings* includePaths,
                                                  Archive::PathStrings* mountPoints,
                                                  Archive::PathStrings* noDescendPaths,
                                                  Archive::PathStringSet* forcedChangePaths) {
  if (!EnsureOpen()) {
    EndOperation();
    return m_openError;
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_archive->SetDescription(m_description);
    if (!IsNoId(m_id)) m_archive->SetID(m_id);
  }
  std::unique_ptr<ArchProgress> progress = file_backup_builder_cpp::MakeProgress(commit, false, false);
  if (m_dedupWriter) {
    m_dedupWriter->SetNetworkProgress(progress.get());
    m_archive->SetStorageWriter(*m_dedupWriter);
  }
  Common::Error result;
  StartOperation([&] {
    return m_archive->Backup(source, m_information, result, m_flags, progress.get(), filterer, snapshots,
                             includePaths, mountPoints, noDescendPaths, forcedChangePaths);
  });
  if (result.IsSuccess()) result = m_running ? ExecuteOperation() : file_backup_builder_cpp::BackupError(Common::Error());
  if (result.IsSuccess()) progress->Complete();
  EndOperation();
  if (m_dedupWriter) m_dedupWriter->SetNetworkProgress(nullptr);
  progress.reset();
  // The archive stays open for the next point in time.
  return result;
}

Common::Error FileBackupIncrementalBuilder::Clone(Archive::Essence&, const std::vector<unsigned int>&,
                                                  Processor::ProgressCommit*) {
  return file_backup_builder_cpp::BackupError(Common::Error());
}

// ---------------------------------------------------------------------------

bool FindFileLockers(const i_dir::dir_and_ident& entry, const unsigned short* path,
                     std::list<Common::WString>& lockers) {
  if (entry.dir) {
    ::FindFileLockers(entry, lockers);
  } else if (path && *path) {
    std::unique_ptr<i_dir> dir;
    std::unique_ptr<file_identifier> id;
    if (FindInDirectory(OSFiles(), path, &dir, &id)) ::FindFileLockers(i_dir::dir_and_ident{dir.get(), id.get()}, lockers);
  }
  return !lockers.empty();
}

}  // namespace DaProcessor
