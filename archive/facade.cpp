#include "archive/facade.h"

#include "archive/clone.h"
#include "archive/dedup_store.h"
#include "archive/errors.h"
#include "archive/hash_to_data.h"
#include "archive/header_manager.h"
#include "archive/item_store.h"
#include "archive/layout.h"
#include "archive/read_cache.h"
#include "archive/restorer.h"
#include "archive/verifier.h"
#include "backup/crypt/file_crypt.h"
#include "backup/crypt/recover.h"
#include "common/guid.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/file_error.h"

namespace Archive {

Creator::~Creator() = default;
Essence::~Essence() = default;
Archiver::~Archiver() = default;

namespace facade_cpp { namespace {

Common::Error Unsupported(unsigned long long location) {
  return Common::Error(location, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
}

Common::Error AccessDenied(unsigned long long location) {
  return Common::Error(location, File::kAccessDenied, TEXT_FILE_ACCESS_DENIED);
}

Common::Error InvalidUsage(unsigned long long location) {
  return Common::Error(location, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
}

Header::Title::Guid NewId() {
  Header::Title::Guid id;
  if (!Common::CreateGuid(id, nullptr)) id = Header::Title::Guid();
  return id;
}

// A key source that asks for protection: a password or a certificate.
bool AsksForProtection(const Crypto::EncryptionParameters& parameters) {
  for (const Crypto::Recipient& recipient : parameters.recipients)
    if (!recipient.password.empty() || !recipient.certificate.empty()) return true;
  return false;
}

// The path collections as the engine takes them, held for as long as the
// activity runs (the engine keeps pointers to them).
struct EnginePaths {
  EnginePaths(const PathStrings* includeList, const PathStrings* mountList, const PathStrings* noDescendList,
              const PathStringSet* forcedSet)
      : hasIncludes(includeList), hasMounts(mountList), hasNoDescend(noDescendList), hasForced(forcedSet) {
    if (includeList) includes.assign(includeList->begin(), includeList->end());
    if (mountList) mounts.assign(mountList->begin(), mountList->end());
    if (noDescendList) noDescend.assign(noDescendList->begin(), noDescendList->end());
    if (forcedSet) forced = *forcedSet;
  }
  bool hasIncludes, hasMounts, hasNoDescend, hasForced;
  Header::PathList includes, mounts, noDescend;
  Header::PathSet forced;
};

class FacadeBackuper : private EnginePaths, public Backuper {
 public:
  FacadeBackuper(o_file* target, ri_dir* source, std::unique_ptr<Header::Manager> manager, long long start,
                 CompressionLevel level, unsigned int options, BackupCallback* callback,
                 const std::vector<unsigned char>* key, RaderidaVedavid::StorageWriter* storage, bool stampTime,
                 const EnginePaths& paths)
      : EnginePaths(paths),
        Backuper(target, source, std::move(manager), start, level, options, callback, key, storage, stampTime,
                 hasIncludes ? &includes : nullptr, hasMounts ? &mounts : nullptr,
                 hasNoDescend ? &noDescend : nullptr, hasForced ? &forced : nullptr, nullptr) {}
  // An append by blocks, reading earlier points' block lists.
  FacadeBackuper(o_file* target, ri_dir* source, std::unique_ptr<Header::Manager> manager, long long start,
                 CompressionLevel level, unsigned int options, std::unique_ptr<ri_file> readerFile,
                 std::unique_ptr<CachedFile> cached, BackupCallback* callback, const std::vector<unsigned char>* key,
                 RaderidaVedavid::StorageWriter* storage, bool stampTime, const EnginePaths& paths,
                 std::unique_ptr<Mutex> lock)
      : EnginePaths(paths),
        Backuper(target, source, std::move(manager), start, level, options, std::move(readerFile), std::move(cached),
                 callback, key, storage, stampTime, hasIncludes ? &includes : nullptr, hasMounts ? &mounts : nullptr,
                 hasNoDescend ? &noDescend : nullptr, hasForced ? &forced : nullptr, std::move(lock)) {}
};

} }  // namespace facade_cpp

// ---------------------------------------------------------------------------
// EssenceImpl

EssenceImpl::EssenceImpl(ri_file* file, Common::Error& error)
    : m_hashProcessor(CreateHashToDataProcessor(8)), m_depository(file, error, m_hashProcessor.get()), m_file(file) {
  if (error.Failed() || !m_depository.IsValid()) return;
  const unsigned int count = m_depository.GetPitNumber();
  PitImpl* newest = m_depository.GetPit(count - 1, error);
  if (error.Failed() || !newest) return;
  m_hasKeyInformation = newest->GetHeader()->GetTitle()->HasKeyInformation();
  if (!m_hasKeyInformation) m_emptyPasswordAccess = m_depository.CheckPassword(Common::WString());
}

EssenceImpl::~EssenceImpl() = default;

bool EssenceImpl::IsAccessGranted() const {
  if (!m_depository.IsValid()) return false;
  return m_hasKeyInformation ? m_keyAccepted : m_emptyPasswordAccess;
}

Common::Error EssenceImpl::GetKeyInformation(std::vector<unsigned char>& keyInformation) const {
  const unsigned int count = m_depository.GetPitNumber();
  if (count == 0) return facade_cpp::Unsupported(COMMON_LOCATION);
  Common::Error error;
  PitImpl* newest = m_depository.GetPit(count - 1, error);
  if (error.Failed() || !newest) {
    if (error.IsSuccess()) error = Damage(COMMON_LOCATION, "point", DamageReason("the newest, %u, cannot be had", count));
    return WrapError(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR, error);
  }
  const Header::Title* title = newest->GetHeader()->GetTitle();
  if (m_hasKeyInformation) {
    keyInformation = title->GetKeyInformation();
    return Common::Error();
  }
  const unsigned int crc = title->GetPasswordCrc();
  keyInformation = {2, static_cast<unsigned char>(crc), static_cast<unsigned char>(crc >> 8),
                    static_cast<unsigned char>(crc >> 16), static_cast<unsigned char>(crc >> 24)};
  return Common::Error();
}

Common::Error EssenceImpl::SetRecoveredKey(const std::vector<unsigned char>& key) {
  std::vector<unsigned char> information;
  Common::Error error = GetKeyInformation(information);
  if (error.Failed()) return WrapError(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR, error);
  error = Crypto::ValidateRecoveredKey(information, key);
  if (error.Failed()) return WrapError(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_ACCESS_DENIED, error);
  if (!m_hasKeyInformation) {
    m_emptyPasswordAccess = true;
    return Common::Error();
  }
  m_depository.SetCryptoKey(key);
  const unsigned int count = m_depository.GetPitNumber();
  for (unsigned int number = 0; number < count; ++number) {
    PitImpl* pit = m_depository.GetPit(number, error);
    if (error.Failed() || !pit) {
      m_keyAccepted = false;
      if (error.IsSuccess()) error = Damage(COMMON_LOCATION, "point", DamageReason("point %u cannot be had", number + 1));
      return WrapError(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR, error);
    }
    pit->GetHeader()->SetCryptoKey(key);
    m_keyAccepted = true;
  }
  return Common::Error();
}

void EssenceImpl::SetFileRestoreDedupCallback(Deduplication::FileRestoreDedupCallback& callback) {
  m_hashProcessor->SetFileRestoreDedupCallback(callback);
}

void EssenceImpl::SetDedupFactory(RaderidaVedavid::RemoteDedupFactory& factory) {
  m_hashProcessor->SetDedupFactory(factory);
  m_dedupFactory = &factory;
}

std::unique_ptr<Activity> EssenceImpl::Verify(Progress* progress, Common::Error& error) {
  return VerifyPits(progress, std::vector<unsigned int>(), error);
}

std::unique_ptr<Activity> EssenceImpl::VerifyPits(Progress* progress, const std::vector<unsigned int>& pits,
                                                  Common::Error& error) {
  if (!IsAccessGranted()) {
    error = facade_cpp::AccessDenied(COMMON_LOCATION);
    return nullptr;
  }
  std::unique_ptr<RaderidaVedavid::HashChecker> checker;
  if (m_dedupFactory) {
    // Without a checker the hashes of deduplicated data cannot be checked;
    // everything else still can.
    try {
      checker = m_dedupFactory->CreateHashChecker();
    } catch (const Common::Error& thrown) {
      Common::Event(Common::kEventWarning, thrown);
    }
  }
  return GetVerifier(*this, *m_file, progress, pits, error, std::move(checker));
}

std::unique_ptr<Activity> EssenceImpl::Clone(o_file* target, CompressionLevel level,
                                             const Crypto::EncryptionParameters& parameters,
                                             const std::vector<unsigned int>& pits, BackupCallback* callback,
                                             Common::Error& error, ItemDedupReceiver* receiver, bool restampTime,
                                             long long sizeLimit, bool byBlocks,
                                             RaderidaVedavid::StorageWriter* storage) {
  if (!IsAccessGranted()) {
    error = facade_cpp::AccessDenied(COMMON_LOCATION);
    return nullptr;
  }
  if (!target) {
    error = facade_cpp::InvalidUsage(COMMON_LOCATION);
    return nullptr;
  }
  // A protected archive is read with the key its newest point carries.
  const std::vector<unsigned char>* sourceKey = nullptr;
  if (m_hasKeyInformation) {
    const unsigned int count = m_depository.GetPitNumber();
    Common::Error cause;
    PitImpl* newest = count ? m_depository.GetPit(count - 1, cause) : nullptr;
    if (cause.Failed() || !newest) {
      if (cause.IsSuccess()) cause = Damage(COMMON_LOCATION, "point", DamageReason("the newest, %u, cannot be had", count));
      error = WrapError(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR, cause);
      return nullptr;
    }
    sourceKey = &newest->GetHeader()->GetCryptoKey();
  }
  return CreateCloneOperation(m_depository, *m_file, *target, level, sourceKey, parameters, pits, error, callback,
                              receiver, restampTime, m_hashProcessor.get(), sizeLimit, byBlocks, storage);
}

std::unique_ptr<Activity> EssenceImpl::Restore(unsigned int number, rio_dir* target, Common::Error& error,
                                               unsigned int options, i_dir* second, const FileFilterer* filterer,
                                               RestoreCallback* callback, const PathStrings* paths) {
  if (IsEncrypted()) {
    error = facade_cpp::AccessDenied(COMMON_LOCATION);
    return nullptr;
  }
  Common::Error cause;
  PitImpl* pit = m_depository.GetPit(number, cause);
  if (cause.Failed() || !pit) {
    if (cause.IsSuccess()) cause = Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
    error = Damage(COMMON_LOCATION, "point", DamageReason("point %u cannot be had", number + 1), cause);
    return nullptr;
  }
  Header::Manager* header = pit->GetHeader();
  // The engine reads the archive file itself, or a decrypting view of it
  // that it then owns.
  ri_file* reader = m_file;
  std::unique_ptr<ri_file> decrypting;
  if (m_hasKeyInformation) {
    cause = Crypto::WrapForDecryption(reader, header->GetCryptoKey());
    if (cause.Failed()) {
      error = WrapError(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_ACCESS_DENIED, cause);
      return nullptr;
    }
    if (reader != m_file) decrypting.reset(reader);
  }
  std::shared_ptr<Header::Item> tree = header->GetTree(cause);
  if (cause.Failed() || !tree) {
    // An index the temporary folder could not hold is no damage.
    error = cause.Contains(kTemporaryFolderFailed)
                ? cause
                : Damage(COMMON_LOCATION, "item tree", DamageReason("that of point %u cannot be read", number + 1), cause);
    return nullptr;
  }
  // The selected paths only matter beside a contents folder or a filter.
  std::vector<Common::WString> selected;
  const bool useList = paths && (second || filterer);
  if (useList) selected.assign(paths->begin(), paths->end());
  error = Common::Error();
  auto restorer = std::make_unique<Restorer>(header->GetTitle()->GetVersion(), tree, decrypting ? nullptr : m_file,
                                             target, options, header->GetSizeOnDisk(), second, filterer, callback,
                                             std::move(decrypting), m_hashProcessor.get(),
                                             useList ? &selected : nullptr);
  const unsigned int points = m_depository.GetPitNumber();
  if (points > 1 && number < points) {
    // Every point but the one restored, the newest first. A tree that
    // cannot be read holds nothing: the restore then refuses where it
    // would have deleted.
    restorer->SetOtherTrees(points - 1, [this, points, number](unsigned int index) -> std::shared_ptr<Header::Item> {
      unsigned int at = points - 1 - index;
      if (at <= number) --at;
      Common::Error ignored;
      PitImpl* other = m_depository.GetPit(at, ignored);
      if (ignored.Failed() || other == nullptr || other->GetHeader() == nullptr) return nullptr;
      return other->GetHeader()->GetTree(ignored);
    });
  }
  return restorer;
}

Common::Error EssenceImpl::GetPitNumber(unsigned int* count) const {
  if (count) *count = m_depository.GetPitNumber();
  return Common::Error();
}

Common::Error EssenceImpl::GetPitImpl(unsigned int number, const PitImpl*& pit) const {
  Common::Error error;
  pit = m_depository.GetPit(number, error);
  if (error.IsSuccess() && !pit)
    error = MakeError(COMMON_LOCATION, kPointInTimeNotFound);
  if (error.Failed()) {
    pit = nullptr;
    return WrapError(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR, error);
  }
  return Common::Error();
}

Common::Error EssenceImpl::GetPitInfo(unsigned int number, const PitInfo*& pit) const {
  const PitImpl* found = nullptr;
  Common::Error error = GetPitImpl(number, found);
  pit = found;
  if (error.Failed()) return WrapError(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR, error);
  return error;
}

Common::Error EssenceImpl::GetPit(unsigned int number, const Pit*& pit) const {
  const PitImpl* found = nullptr;
  Common::Error error = GetPitImpl(number, found);
  pit = found;
  if (error.Failed()) return WrapError(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR, error);
  return error;
}

// ---------------------------------------------------------------------------
// CreatorImpl

CreatorImpl::CreatorImpl(o_file* target, CompressionLevel level) : m_target(target), m_level(level), m_id(facade_cpp::NewId()) {}

CreatorImpl::~CreatorImpl() = default;

Common::Error CreatorImpl::SetEncryptionParameters(const Crypto::EncryptionParameters& parameters) {
  // Any key source that carries a password or a certificate asks for
  // protection; only parameters that ask for none leave the archive clear.
  if (!facade_cpp::AsksForProtection(parameters)) {
    m_encryptionSet = false;
    m_encryptionRefused = Common::Error();
    return Common::Error();
  }
  // A source with neither can open nothing; it is left out rather than
  // refused, so that the sources that can open the archive still count.
  Crypto::EncryptionParameters used;
  used.algorithm = parameters.algorithm;
  for (const Crypto::Recipient& recipient : parameters.recipients)
    if (!recipient.password.empty() || !recipient.certificate.empty()) used.recipients.push_back(recipient);
  std::vector<unsigned char> key;
  std::vector<unsigned char> information;
  Common::Error error = Crypto::GenerateKey(used, key, information);
  if (error.IsSuccess() && information.empty())
    error = Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  if (error.Failed()) {
    // Remembered so that a caller who goes on regardless gets no archive
    // in the clear where protection was asked for.
    m_encryptionRefused = WrapError(COMMON_LOCATION, File::kBackupError, TEXT_FILE_BACKUP_ERROR, error);
    return m_encryptionRefused;
  }
  m_encryptionRefused = Common::Error();
  m_key = std::move(key);
  m_keyInformation = std::move(information);
  m_encryptionSet = true;
  return Common::Error();
}

std::unique_ptr<Activity> CreatorImpl::Backup(ri_dir* source, const Header::Title::Information& additionalInformation,
                                              Common::Error& error, unsigned int options, BackupCallback* callback,
                                              const FileFilterer*, const DirSnapshotCreator*,
                                              PathStrings* includePaths, PathStrings* mountPoints,
                                              PathStrings* noDescendPaths, PathStringSet* forcedChangePaths) {
  if (m_storage && !(options & Backuper::kOptionByBlocks)) {
    error = facade_cpp::InvalidUsage(COMMON_LOCATION);
    return nullptr;
  }
  if (m_encryptionRefused.Failed()) {
    error = m_encryptionRefused;
    return nullptr;
  }
  error = Common::Error();
  auto title = std::make_unique<Header::Title>(m_description, 0, 0, 0, kFull, m_level,
                                               m_encryptionSet ? &m_keyInformation : nullptr, additionalInformation);
  title->SetTime(m_time);
  title->SetID(m_id);
  Common::Error cause;
  auto manager = std::make_unique<Header::Manager>(std::move(title), cause, nullptr);
  if (cause.Failed()) {
    error = WrapError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR, cause);
    return nullptr;
  }
  if (m_encryptionSet) manager->SetCryptoKey(m_key);
  return std::make_unique<facade_cpp::FacadeBackuper>(
      m_target, source, std::move(manager), 0, m_level, options, callback, m_encryptionSet ? &m_key : nullptr,
      m_storage, m_timeNotSet, facade_cpp::EnginePaths(includePaths, mountPoints, noDescendPaths, forcedChangePaths));
}

// ---------------------------------------------------------------------------
// ArchiverImpl

ArchiverImpl::ArchiverImpl(rio_file* file, CompressionLevel level, IncrementType type, Common::Error& error)
    : m_file(file), m_essence(file, error), m_type(type), m_level(level), m_id(facade_cpp::NewId()) {}

ArchiverImpl::~ArchiverImpl() = default;

std::unique_ptr<Activity> ArchiverImpl::Verify(Progress*, Common::Error& error) {
  error = facade_cpp::Unsupported(COMMON_LOCATION);
  return nullptr;
}

std::unique_ptr<Activity> ArchiverImpl::VerifyPits(Progress*, const std::vector<unsigned int>&, Common::Error& error) {
  error = facade_cpp::Unsupported(COMMON_LOCATION);
  return nullptr;
}

std::unique_ptr<Activity> ArchiverImpl::Clone(o_file*, CompressionLevel, const Crypto::EncryptionParameters&,
                                              const std::vector<unsigned int>&, BackupCallback*, Common::Error& error,
                                              ItemDedupReceiver*, bool, long long, bool,
                                              RaderidaVedavid::StorageWriter*) {
  error = facade_cpp::Unsupported(COMMON_LOCATION);
  return nullptr;
}

std::unique_ptr<Activity> ArchiverImpl::Restore(unsigned int, rio_dir*, Common::Error& error, unsigned int, i_dir*,
                                                const FileFilterer*, RestoreCallback*, const PathStrings*) {
  error = facade_cpp::Unsupported(COMMON_LOCATION);
  return nullptr;
}

Common::Error ArchiverImpl::SetEncryptionParameters(const Crypto::EncryptionParameters&) {
  return facade_cpp::Unsupported(COMMON_LOCATION);
}

std::unique_ptr<Activity> ArchiverImpl::Backup(ri_dir* source,
                                               const Header::Title::Information& additionalInformation,
                                               Common::Error& error, unsigned int options, BackupCallback* callback,
                                               const FileFilterer*, const DirSnapshotCreator*,
                                               PathStrings* includePaths, PathStrings* mountPoints,
                                               PathStrings* noDescendPaths, PathStringSet* forcedChangePaths) {
  if (!m_essence.IsAccessGranted()) {
    error = facade_cpp::AccessDenied(COMMON_LOCATION);
    return nullptr;
  }
  if (m_storage && !(options & Backuper::kOptionByBlocks)) {
    error = facade_cpp::InvalidUsage(COMMON_LOCATION);
    return nullptr;
  }
  unsigned int count = 0;
  (void)m_essence.GetPitNumber(&count);
  const PitImpl* newest = nullptr;
  Common::Error cause = count ? m_essence.GetPitImpl(count - 1, newest)
                              : MakeError(COMMON_LOCATION, kNoPointInTime);
  if (cause.Failed()) {
    error = Damage(COMMON_LOCATION, "point", DamageReason("the newest, %u, cannot be had", count), cause);
    return nullptr;
  }
  const Header::Title* newestTitle = newest->GetHeader()->GetTitle();
  const bool keyed = m_essence.HasKeyInformation();
  std::vector<unsigned char> key;
  std::vector<unsigned char> information;
  if (keyed) {
    key = newest->GetHeader()->GetCryptoKey();
    information = newestTitle->GetKeyInformation();
  }

  const long long end = m_file->Size();
  if (m_file->IsErrorPending()) {
    error = Damage(COMMON_LOCATION, "archive", "its size cannot be had", m_file->GetError());
    return nullptr;
  }
  auto title = std::make_unique<Header::Title>(m_description, newestTitle->GetPasswordCrc(), end,
                                               newestTitle->GetNumber() + 1, m_type, m_level,
                                               keyed ? &information : nullptr, additionalInformation);
  title->SetTime(m_time);
  title->SetID(m_id);

  const PitImpl* base = newest;
  if (m_type == kDifferential) {
    cause = m_essence.GetPitImpl(0, base);
    if (cause.Failed()) {
      error = Damage(COMMON_LOCATION, "point", "the first cannot be had", cause);
      return nullptr;
    }
  }
  auto manager = std::make_unique<Header::Manager>(std::move(title), cause, &m_essence.GetPits());
  if (cause.Failed()) {
    error = WrapError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR, cause);
    return nullptr;
  }
  const facade_cpp::EnginePaths paths(includePaths, mountPoints, noDescendPaths, forcedChangePaths);
  // The walk needs the base point's tree, its listing does not: the
  // source's folders are listed while the tree is read.
  Header::EarlyListing early;
  if (source)
    early = Header::EarlyListing(*source, paths.hasIncludes ? &paths.includes : nullptr,
                                 paths.hasNoDescend ? &paths.noDescend : nullptr);
  // The base point's items go straight into the new point's index: the
  // base's own tree is not read for this, unless it was read already.
  std::shared_ptr<Header::Item> tree = manager->GetTree(cause);
  Header::DataBaseTreeHolder* seeded = cause.IsSuccess() && tree ? tree->GetStore() : nullptr;
  if (seeded) seeded->SetSeedsNewPoint(true);
  if (cause.IsSuccess()) cause = base->GetHeader()->ReadTreeInto(tree);
  if (seeded) seeded->SetSeedsNewPoint(false);
  if (cause.Failed()) {
    error = cause.Contains(kTemporaryFolderFailed) || SystemFailed(cause)
                ? cause
                : Damage(COMMON_LOCATION, "item tree", "that of the base point cannot be read", cause);
    return nullptr;
  }
  if (keyed) manager->SetCryptoKey(key);

  m_file->Seek(end);
  if (m_file->IsErrorPending()) {
    error = WrapError(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR, m_file->GetError());
    return nullptr;
  }
  if (options & Backuper::kOptionByBlocks) {
    // Unchanged blocks are taken from earlier points, read back through a
    // cache that shares its lock with the engine's writer.
    ri_file* reader = m_file;
    std::unique_ptr<ri_file> decrypting;
    if (keyed) {
      cause = Crypto::WrapForDecryption(reader, key);
      if (cause.Failed()) {
        error = WrapError(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_ACCESS_DENIED, cause);
        return nullptr;
      }
      if (reader != m_file) decrypting.reset(reader);
    }
    auto lock = std::make_unique<Mutex>();
    auto cached = std::make_unique<CachedFile>(reader, lock.get());
    error = Common::Error();
    auto backuper = std::make_unique<facade_cpp::FacadeBackuper>(m_file, source, std::move(manager), end, m_level, options,
                                                                 std::move(decrypting), std::move(cached), callback,
                                                                 keyed ? &key : nullptr, m_storage, m_timeNotSet, paths,
                                                                 std::move(lock));
    backuper->SetEarlyListing(std::move(early));
    return backuper;
  }
  error = Common::Error();
  auto backuper = std::make_unique<facade_cpp::FacadeBackuper>(m_file, source, std::move(manager), end, m_level, options,
                                                               callback, keyed ? &key : nullptr, m_storage, m_timeNotSet,
                                                               paths);
  backuper->SetEarlyListing(std::move(early));
  return backuper;
}

// ---------------------------------------------------------------------------
// The free functions

std::unique_ptr<Creator> Create(o_file* target, CompressionLevel level, Common::Error* error) {
  auto creator = std::make_unique<CreatorImpl>(target, level);
  if (error) *error = Common::Error();
  return creator;
}

std::unique_ptr<Essence> Open(ri_file* archive, Common::Error* error) {
  Common::Error cause;
  auto essence = std::make_unique<EssenceImpl>(archive, cause);
  if (error)
    *error = cause.Failed() ? WrapError(COMMON_LOCATION, kArchiveCorrupted, TEXT_ARCHIVE_CORRUPTED, cause)
                            : Common::Error();
  if (cause.Failed() || !essence->IsValid()) return nullptr;
  return essence;
}

namespace facade_cpp { namespace {

const PitImpl* GetLastPit(const Archiver& archiver) {
  unsigned int count = 0;
  if (archiver.GetPitNumber(&count).Failed() || count == 0) return nullptr;
  const Pit* pit = nullptr;
  if (archiver.GetPit(count - 1, pit).Failed()) return nullptr;
  return dynamic_cast<const PitImpl*>(pit);
}

unsigned long long GetLastPitVersion(const Archiver& archiver) {
  const PitImpl* pit = GetLastPit(archiver);
  if (!pit || !pit->GetHeader() || !pit->GetHeader()->HasTitle()) return 0;
  return pit->GetHeader()->GetTitle()->GetVersion();
}

} }  // namespace facade_cpp

Common::Error CanAppendToArchive(const Archiver& archiver) {
  const unsigned long long version = facade_cpp::GetLastPitVersion(archiver);
  if (version == 0 || IsQM91FileArchive(version))
    return MakeVersionViolationError(COMMON_LOCATION, version, kCurrentVersion);
  return Common::Error();
}

std::unique_ptr<Archiver> Append(rio_file* archive, CompressionLevel level, IncrementType type, Common::Error* error) {
  Common::Error cause;
  auto archiver = std::make_unique<ArchiverImpl>(archive, level, type, cause);
  if (cause.IsSuccess() && archive != nullptr && !archiver->IsValid()) {
    // An archive the append was sent to whose end holds no tail: damage at
    // the tail's place, not a point of an unknown version.
    const long long size = archive->Size();
    const Signature signature(static_cast<ri_file*>(archive));
    if (!archive->IsErrorPending() && size >= static_cast<long long>(Tail::kSize) && !signature.IsValid())
      cause = DamageAt(COMMON_LOCATION, *archive, size - static_cast<long long>(Tail::kSize), "tail",
                       DamageReason("signature 0x%08x, expected 0x%08x", signature.Value(), Signature::kValue));
    archive->ClearError();
  }
  if (cause.IsSuccess()) cause = CanAppendToArchive(*archiver);
  // What the new point builds on is read whole before anything is written
  // after it: a damaged end mark would otherwise stay hidden inside the
  // archive.
  if (cause.IsSuccess()) {
    const PitImpl* newest = facade_cpp::GetLastPit(*archiver);
    if (newest && newest->GetHeader()) cause = newest->GetHeader()->CheckEndMark();
  }
  if (error)
    *error = cause.Failed() ? WrapError(COMMON_LOCATION, kArchiveCorrupted, TEXT_ARCHIVE_CORRUPTED, cause)
                            : Common::Error();
  if (cause.Failed() || !archiver->IsValid()) return nullptr;
  return archiver;
}

}  // namespace Archive
