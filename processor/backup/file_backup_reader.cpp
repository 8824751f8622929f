#include "processor/backup/file_backup_reader.h"

#include <utility>

#include "archive/errors.h"
#include "archive/pit_dir.h"
#include "backup/multi_reader.h"
#include "common/trace.h"
#include "file/file_error.h"
#include "processor/backup/file_backup_builder.h"
#include "processor/backup/file_pit.h"
#include "processor/date.h"
#include "processor/date_format.h"

namespace DaProcessor {

namespace file_backup_reader_cpp { namespace {

// 0x40019 whichever way the archive was read (callers test that code); a
// restore says what failed in its own words.
Common::Error BackupError(const Common::Error& cause, const unsigned short* text = TEXT_FILE_BACKUP_ERROR) {
  Common::Error error(COMMON_LOCATION, File::kBackupError, text);
  if (cause.Failed()) error.AddSuberror(cause);
  return error;
}

// The archive numbers increment types 2 full, 0 incremental, 1
// differential; the operations 0, 1, 2.
unsigned int OperationType(Archive::IncrementType type) {
  switch (type) {
    case Archive::kDifferential: return 2;
    case Archive::kFull: return 0;
    case Archive::kIncremental: return 1;
  }
  return 0xFFFFFFFFu;
}

unsigned int CountOf(const Archive::Essence* essence) {
  if (!essence) return 0;
  unsigned int count = 0;
  if (essence->GetPitNumber(&count).Failed()) return 0;
  return count;
}

const Archive::Pit* RecordAt(const Archive::Essence* essence, unsigned int index) {
  if (!essence) return nullptr;
  const Archive::Pit* pit = nullptr;
  if (essence->GetPit(index, pit).Failed()) return nullptr;
  return pit;
}

} }  // namespace file_backup_reader_cpp

// ---------------------------------------------------------------------------

Common::Error FileBackupReader::Create(std::unique_ptr<ri_file>& file, std::unique_ptr<FileBackupReader>& reader) {
  reader.reset();
  if (!file) return Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
  auto impl = std::make_unique<FileBackupReaderImpl>(std::move(file));
  Common::Error error;
  if (!impl->EnsureArchive(&error)) {
    // The file goes back to the caller with the reader gone.
    file = impl->ReleaseFile();
    return error;
  }
  reader = std::move(impl);
  return Common::Error();
}

unsigned int FileBackupReader::FindPitId(long long seconds) {
  const unsigned int count = GetPitCount();
  for (unsigned int n = 1; n <= count; ++n)
    if (GetPitTime(n) / 1000 == seconds) return n;
  return 0;
}

unsigned int FileBackupReader::FindPitIndex(const Guid& id) {
  for (unsigned int n = GetPitCount(); n >= 1; --n)
    if (GetPitID(n) == id) return n;
  return 0;
}

// ---------------------------------------------------------------------------

FileBackupReaderImpl::FileBackupReaderImpl(std::unique_ptr<ri_file> file) : m_pendingFile(std::move(file)) {}

FileBackupReaderImpl::FileBackupReaderImpl(std::shared_ptr<OpenedFileArchive> archive) : m_archive(std::move(archive)) {}

FileBackupReaderImpl::~FileBackupReaderImpl() {
  m_running.reset();
  m_archive.reset();
}

std::unique_ptr<ri_file> FileBackupReaderImpl::ReleaseFile() {
  std::lock_guard<std::mutex> guard(m_lock);
  return std::move(m_pendingFile);
}

Archive::Essence* FileBackupReaderImpl::EnsureArchive(Common::Error* error) {
  std::lock_guard<std::mutex> guard(m_lock);
  Common::Error outcome;
  if (!m_archive && m_pendingFile) {
    std::unique_ptr<Archive::Essence> essence = Archive::Open(m_pendingFile.get(), &outcome);
    // Damage in what the newest volume holds leaves, for a caller that asks
    // for a point by number, the points the volumes before it end.
    auto* volumes = dynamic_cast<backupmedia::MultiFileArchiveReader*>(m_pendingFile.get());
    if (!essence && volumes != nullptr && (outcome.GetCode() == Archive::kArchiveCorrupted || outcome.GetCode() == File::kCorrupted) &&
        volumes->DropNewestVolume(outcome)) {
      Common::Error earlier;
      essence = Archive::Open(m_pendingFile.get(), &earlier);
      if (essence) Common::Event(Common::kEventWarning, volumes->TailDamage());
    }
    if (essence) {
      auto opened = std::make_shared<OpenedFileArchive>();
      opened->file = std::move(m_pendingFile);
      opened->essence = std::move(essence);
      m_archive = std::move(opened);
      outcome = Common::Error();
    } else if (outcome.IsSuccess()) {
      // A file that holds no archive opens to nothing without saying why.
      outcome = Common::Error(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_CORRUPTED);
    }
  } else if (!m_archive) {
    outcome = Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
  }
  if (error) *error = outcome;
  if (!m_archive) return nullptr;
  if (m_dedupCallback) m_archive->essence->SetFileRestoreDedupCallback(*m_dedupCallback);
  if (m_dedupFactory) m_archive->essence->SetDedupFactory(*m_dedupFactory);
  return m_archive->essence.get();
}

Common::Error FileBackupReaderImpl::SetEncryptionParameters(const Crypto::EncryptionParameters&) {
  return Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
}

bool FileBackupReaderImpl::IsEncrypted() const {
  return m_archive && m_archive->essence->IsEncrypted();
}

Common::Error FileBackupReaderImpl::GetKeyInformation(std::vector<unsigned char>& keyInformation) const {
  if (!m_archive) return Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
  return m_archive->essence->GetKeyInformation(keyInformation);
}

Common::Error FileBackupReaderImpl::SetRecoveredKey(const std::vector<unsigned char>& key) {
  Common::Error error;
  Archive::Essence* essence = EnsureArchive(&error);
  if (!essence) return error;
  return essence->SetRecoveredKey(key);
}

void FileBackupReaderImpl::SetOverwriteMode(unsigned int mode, bool check, bool keepHidden, bool keepSystem) {
  constexpr unsigned int kOverwriteBits = kKeepNewer | kNeverOverwrite | kOverwriteCheck | kKeepHidden | kKeepSystem;
  if (mode == 2) m_flags &= ~kOverwriteBits;
  if (mode == 1) m_flags = (m_flags & ~kOverwriteBits) | kKeepNewer;
  if (mode == 0) m_flags = (m_flags & ~kOverwriteBits) | kNeverOverwrite;
  if (check) m_flags |= kOverwriteCheck;
  if (keepHidden) m_flags |= kKeepHidden;
  if (keepSystem) m_flags |= kKeepSystem;
}

const Archive::Pit* FileBackupReaderImpl::GetRecord(unsigned int number) {
  Archive::Essence* essence = EnsureArchive(nullptr);
  if (!essence) return nullptr;
  if (number == 0) number = file_backup_reader_cpp::CountOf(essence);
  if (number == 0) return nullptr;
  return file_backup_reader_cpp::RecordAt(essence, number - 1);
}

unsigned int FileBackupReaderImpl::GetPitCount() { return file_backup_reader_cpp::CountOf(EnsureArchive(nullptr)); }

long long FileBackupReaderImpl::GetPitTime(unsigned int number) {
  const Archive::Pit* pit = GetRecord(number);
  return pit ? pit->GetTime() : 0;
}

FileBackupReader::Guid FileBackupReaderImpl::GetPitID(unsigned int number) {
  const Archive::Pit* pit = GetRecord(number);
  return pit ? pit->GetID() : Guid();
}

unsigned int FileBackupReaderImpl::GetPitType(unsigned int number) {
  const Archive::Pit* pit = GetRecord(number);
  return pit ? file_backup_reader_cpp::OperationType(pit->GetIncrementType()) : 0xFFFFFFFFu;
}

Common::WString FileBackupReaderImpl::GetDescription(unsigned int number) {
  const Archive::Pit* pit = GetRecord(number);
  return pit ? pit->GetDescription() : Common::WString();
}

std::unique_ptr<ri_dir> FileBackupReaderImpl::GetDir(unsigned int number) {
  const Archive::Pit* pit = GetRecord(number);
  if (!pit) return nullptr;
  return pit->GetDir(Archive::Pit::kInDir);
}

Common::Error FileBackupReaderImpl::GetPitContents(unsigned int number, unsigned long long& items,
                                                  unsigned long long& storedBytes) {
  items = 0;
  storedBytes = 0;
  Common::Error opened;
  if (!EnsureArchive(&opened)) return opened.Failed() ? opened : Common::Error(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_CORRUPTED);
  const Archive::Pit* pit = GetRecord(number);
  if (!pit) return Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
  storedBytes = pit->GetCompressedDataSize();
  std::unique_ptr<ri_dir> tree = pit->GetDir(Archive::Pit::kFlat);
  if (!tree) {
    const Common::Error failed = pit->GetError();
    return failed.Failed() ? failed : Common::Error(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_CORRUPTED);
  }
  std::unique_ptr<i_dir::iterator> it(tree->GetIterator());
  if (!it) {
    const Common::Error failed = tree->GetError();
    return failed.Failed() ? failed : Common::Error(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_CORRUPTED);
  }
  // What was chosen lies below the folders the backup marked as those its
  // entries go below (a folder of a SOURCE "DIR/", or the folder holding an
  // entry chosen by name); the folders above them are kept only to lead
  // there. The path order lists a base before what it holds. A tree with
  // no base (an archive written before bases were marked) counts whole.
  auto* walk = dynamic_cast<Archive::PitDirIterator*>(it.get());
  std::vector<Common::WString> bases;
  unsigned long long all = 0;
  unsigned long long chosen = 0;
  for (; !it->IsErrorPending(); it->Next()) {
    ++all;
    const std::shared_ptr<Archive::Header::Item> item = walk != nullptr ? walk->GetItem() : nullptr;
    if (!item) continue;
    const Common::WString& path = item->GetFullPath();
    for (const Common::WString& base : bases) {
      if (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
          (path[base.size()] == u'/' || (!base.empty() && base.back() == u'/'))) {
        ++chosen;
        break;
      }
    }
    if (item->IsRestoreBase()) bases.push_back(path);
  }
  const Common::Error end = it->GetError();
  if (end.GetCode() != File::kEof) return end;
  items = bases.empty() ? all : chosen;
  return Common::Error();
}

std::unique_ptr<Processor::Browser::Iterator> FileBackupReaderImpl::GetPitIterator() {
  EnsureArchive(nullptr);
  return std::make_unique<FileArchivePitIterator>(m_archive);
}

template <class Make>
Common::Error FileBackupReaderImpl::Run(Make make, const unsigned short* text) {
  Common::Error result;
  Archive::Activity* running = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_running = make(result);
    running = m_running.get();
    if (running && m_cancelRequested) running->Cancel();
  }
  if (result.IsSuccess() && running)
    result = running->Execute();
  else
    result = file_backup_reader_cpp::BackupError(result, text);
  std::lock_guard<std::mutex> guard(m_lock);
  m_running.reset();
  m_cancelRequested = false;
  return result;
}

Common::Error FileBackupReaderImpl::Read(rio_dir* destination, Processor::ProgressCommit* commit, i_dir* source,
                                         const Archive::FileFilterer* filterer, Processor::RenameScheduler* scheduler,
                                         std::unique_ptr<RestorerResolver> resolver,
                                         const Archive::PathStrings* paths) {
  Common::Error error;
  Archive::Essence* essence = EnsureArchive(&error);
  if (!essence) return file_backup_reader_cpp::BackupError(error, TEXT_FILE_RESTORE_ERROR);
  auto progress = std::make_unique<ArchProgress>(commit, scheduler, std::move(resolver), false, m_user, m_password,
                                                 false);
  // Counted from 0, the last point when none was chosen.
  const unsigned int point =
      m_currentPit == -1 ? file_backup_reader_cpp::CountOf(essence) - 1 : static_cast<unsigned int>(m_currentPit);
  Common::Error result = Run([&](Common::Error& outcome) {
    return essence->Restore(point, destination, outcome, m_flags, source, filterer, progress.get(), paths);
  }, TEXT_FILE_RESTORE_ERROR);
  if (result.IsSuccess()) progress->Complete();
  progress.reset();
  return result;
}

Common::Error FileBackupReaderImpl::Verify(Processor::ProgressCommit* commit) {
  Common::Error error;
  Archive::Essence* essence = EnsureArchive(&error);
  if (!essence) return file_backup_reader_cpp::BackupError(error);
  auto progress = std::make_unique<ArchProgress>(commit, nullptr, nullptr, false, Common::WString(),
                                                 Common::WString(), false);
  Common::Error result =
      Run([&](Common::Error& outcome) { return essence->Verify(progress.get(), outcome); }, TEXT_FILE_BACKUP_ERROR);
  if (result.IsSuccess()) progress->Complete();
  progress.reset();
  return result;
}

Common::Error FileBackupReaderImpl::Clone(FileBackupBuilder& builder, const std::vector<unsigned int>& pits,
                                          Processor::ProgressCommit* commit) {
  Common::Error error;
  Archive::Essence* essence = EnsureArchive(&error);
  if (!essence) return file_backup_reader_cpp::BackupError(error);
  return builder.Clone(*essence, std::vector<unsigned int>(pits), commit);
}

void FileBackupReaderImpl::Cancel() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_cancelRequested = true;
  if (m_running) m_running->Cancel();
}

// ---------------------------------------------------------------------------

FileArchivePitIterator::FileArchivePitIterator(std::shared_ptr<OpenedFileArchive> archive)
    : m_archive(std::move(archive)), m_count(file_backup_reader_cpp::CountOf(m_archive ? m_archive->essence.get() : nullptr)) {}

void FileArchivePitIterator::prev() {
  if (m_position > 0) --m_position;
}

void FileArchivePitIterator::next() {
  if (m_position < m_count) ++m_position;
}

Processor::AutoRef<Processor::BrowserItem> FileArchivePitIterator::GetItem() const {
  const Archive::Essence* essence = m_archive ? m_archive->essence.get() : nullptr;
  const unsigned int count = file_backup_reader_cpp::CountOf(essence);
  for (unsigned int position = m_position; position < count; ++position) {
    if (file_backup_reader_cpp::RecordAt(essence, position)) {
      m_position = position;
      // The item's weak reference shares the opened archive's count.
      const std::shared_ptr<Archive::Essence> archive(m_archive, m_archive->essence.get());
      return Processor::AutoRef<Processor::BrowserItem>(Processor::MakeRef<ArchivePitImpl>(archive, position));
    }
  }
  return Processor::AutoRef<Processor::BrowserItem>();
}

}  // namespace DaProcessor
