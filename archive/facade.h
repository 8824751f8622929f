#pragma once

// The file archive as the file-level backup sees it. Creator writes the
// first point in time of a new archive; Essence opens an archive for
// reading (its points in time, key recovery, restore, verification,
// cloning); Archiver is an open archive to which one more point in time is
// appended. Create, Open and Append make them. No long operation runs
// here: backup (and restore, verification, cloning) come back as an
// Activity that the caller executes and may cancel. The archive file
// always stays the caller's.

#include <list>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "archive/backuper.h"
#include "archive/callback.h"
#include "archive/depository.h"
#include "archive/pit.h"
#include "archive/title.h"
#include "archive/zlib_strategy.h"
#include "backup/crypt/genkey.h"
#include "common/error.h"
#include "file/file.h"

namespace RaderidaVedavid {
class StorageWriter;
class RemoteDedupFactory;
}  // namespace RaderidaVedavid

namespace Deduplication {
class FileRestoreDedupCallback;
}

namespace Archive {

class HashToDataProcessor;
class ItemDedupReceiver;

using PathStrings = std::list<Common::WString>;
using PathStringSet = std::set<Common::WString>;
using Applications = PitImpl::Applications;

class Creator : public Crypto::EncryptedObjectCreator {
 public:
  ~Creator() override;
  Common::Error SetEncryptionParameters(const Crypto::EncryptionParameters& parameters) override = 0;
  virtual void SetStorageWriter(RaderidaVedavid::StorageWriter& writer) = 0;
  // The activity that writes the point in time; null with `error`.
  virtual std::unique_ptr<Activity> Backup(ri_dir* source, const Header::Title::Information& additionalInformation,
                                           Common::Error& error, unsigned int options, BackupCallback* callback,
                                           const FileFilterer* filterer, const DirSnapshotCreator* snapshots,
                                           PathStrings* includePaths, PathStrings* mountPoints,
                                           PathStrings* noDescendPaths, PathStringSet* forcedChangePaths) = 0;
  virtual void SetDescription(const Common::WString& description) = 0;
  virtual void SetTime(const long long& time) = 0;
  virtual void SetID(const Header::Title::Guid& id) = 0;
};

class Essence : public Crypto::EncryptedObjectOpener {
 public:
  ~Essence() override;
  bool IsEncrypted() const override = 0;
  Common::Error GetKeyInformation(std::vector<unsigned char>& keyInformation) const override = 0;
  Common::Error SetRecoveredKey(const std::vector<unsigned char>& key) override = 0;
  virtual void SetFileRestoreDedupCallback(Deduplication::FileRestoreDedupCallback& callback) = 0;
  virtual void SetDedupFactory(RaderidaVedavid::RemoteDedupFactory& factory) = 0;
  virtual std::unique_ptr<Activity> Verify(Progress* progress, Common::Error& error) = 0;
  virtual std::unique_ptr<Activity> VerifyPits(Progress* progress, const std::vector<unsigned int>& pits,
                                               Common::Error& error) = 0;
  virtual std::unique_ptr<Activity> Clone(o_file* target, CompressionLevel level,
                                          const Crypto::EncryptionParameters& parameters,
                                          const std::vector<unsigned int>& pits, BackupCallback* callback,
                                          Common::Error& error, ItemDedupReceiver* receiver, bool first,
                                          long long number, bool second, RaderidaVedavid::StorageWriter* storage) = 0;
  virtual std::unique_ptr<Activity> Restore(unsigned int pit, rio_dir* target, Common::Error& error,
                                            unsigned int options, i_dir* second, const FileFilterer* filterer,
                                            RestoreCallback* callback, const PathStrings* paths) = 0;
  virtual Common::Error GetPitNumber(unsigned int* count) const = 0;
  virtual Common::Error GetPitInfo(unsigned int number, const PitInfo*& pit) const = 0;
  virtual Common::Error GetPit(unsigned int number, const Pit*& pit) const = 0;
  virtual Applications GetApplications(unsigned int number) const = 0;
};

class Archiver : public Essence, public Creator {
 public:
  ~Archiver() override;
};

class EssenceImpl : public Essence {
 public:
  // Reads the archive's points in time; a failure goes to `error`.
  EssenceImpl(ri_file* file, Common::Error& error);
  ~EssenceImpl() override;
  EssenceImpl(const EssenceImpl&) = delete;
  EssenceImpl& operator=(const EssenceImpl&) = delete;

  bool IsEncrypted() const override { return !IsAccessGranted(); }
  Common::Error GetKeyInformation(std::vector<unsigned char>& keyInformation) const override;
  Common::Error SetRecoveredKey(const std::vector<unsigned char>& key) override;
  void SetFileRestoreDedupCallback(Deduplication::FileRestoreDedupCallback& callback) override;
  void SetDedupFactory(RaderidaVedavid::RemoteDedupFactory& factory) override;
  std::unique_ptr<Activity> Verify(Progress* progress, Common::Error& error) override;
  std::unique_ptr<Activity> VerifyPits(Progress* progress, const std::vector<unsigned int>& pits,
                                       Common::Error& error) override;
  std::unique_ptr<Activity> Clone(o_file* target, CompressionLevel level,
                                  const Crypto::EncryptionParameters& parameters,
                                  const std::vector<unsigned int>& pits, BackupCallback* callback,
                                  Common::Error& error, ItemDedupReceiver* receiver, bool first, long long number,
                                  bool second, RaderidaVedavid::StorageWriter* storage) override;
  std::unique_ptr<Activity> Restore(unsigned int pit, rio_dir* target, Common::Error& error, unsigned int options,
                                    i_dir* second, const FileFilterer* filterer, RestoreCallback* callback,
                                    const PathStrings* paths) override;
  Common::Error GetPitNumber(unsigned int* count) const override;
  Common::Error GetPitInfo(unsigned int number, const PitInfo*& pit) const override;
  Common::Error GetPit(unsigned int number, const Pit*& pit) const override;
  Applications GetApplications(unsigned int) const override { return Applications(); }

  bool IsValid() const { return m_depository.IsValid(); }
  bool IsAccessGranted() const;
  bool HasKeyInformation() const { return m_hasKeyInformation; }
  const std::list<PitImpl*>& GetPits() const { return m_depository.GetPits(); }
  Common::Error GetPitImpl(unsigned int number, const PitImpl*& pit) const;
  Depository& GetDepository() { return m_depository; }
  HashToDataProcessor* GetHashProcessor() const { return m_hashProcessor.get(); }

 private:
  RaderidaVedavid::RemoteDedupFactory* m_dedupFactory = nullptr;
  std::unique_ptr<HashToDataProcessor> m_hashProcessor;
  Depository m_depository;
  ri_file* m_file;
  bool m_emptyPasswordAccess = false;
  bool m_keyAccepted = false;
  bool m_hasKeyInformation = false;
};

class CreatorImpl : public Creator {
 public:
  CreatorImpl(o_file* target, CompressionLevel level);
  ~CreatorImpl() override;

  Common::Error SetEncryptionParameters(const Crypto::EncryptionParameters& parameters) override;
  void SetStorageWriter(RaderidaVedavid::StorageWriter& writer) override { m_storage = &writer; }
  std::unique_ptr<Activity> Backup(ri_dir* source, const Header::Title::Information& additionalInformation,
                                   Common::Error& error, unsigned int options, BackupCallback* callback,
                                   const FileFilterer* filterer, const DirSnapshotCreator* snapshots,
                                   PathStrings* includePaths, PathStrings* mountPoints, PathStrings* noDescendPaths,
                                   PathStringSet* forcedChangePaths) override;
  void SetDescription(const Common::WString& description) override { m_description = description; }
  void SetTime(const long long& time) override {
    m_time = time;
    m_timeNotSet = false;
  }
  void SetID(const Header::Title::Guid& id) override { m_id = id; }

  bool IsEncryptionSet() const { return m_encryptionSet; }

 private:
  o_file* m_target;
  CompressionLevel m_level;
  Common::WString m_description;
  std::vector<unsigned char> m_key;
  std::vector<unsigned char> m_keyInformation;
  bool m_encryptionSet = false;
  Common::Error m_encryptionRefused;
  RaderidaVedavid::StorageWriter* m_storage = nullptr;
  bool m_timeNotSet = true;
  long long m_time = 0;
  Header::Title::Guid m_id;
};

class ArchiverImpl : public Archiver {
 public:
  ArchiverImpl(rio_file* file, CompressionLevel level, IncrementType type, Common::Error& error);
  ~ArchiverImpl() override;

  bool IsEncrypted() const override { return m_essence.IsEncrypted(); }
  Common::Error GetKeyInformation(std::vector<unsigned char>& keyInformation) const override {
    return m_essence.GetKeyInformation(keyInformation);
  }
  Common::Error SetRecoveredKey(const std::vector<unsigned char>& key) override {
    return m_essence.SetRecoveredKey(key);
  }
  void SetFileRestoreDedupCallback(Deduplication::FileRestoreDedupCallback& callback) override {
    m_essence.SetFileRestoreDedupCallback(callback);
  }
  void SetDedupFactory(RaderidaVedavid::RemoteDedupFactory& factory) override { m_essence.SetDedupFactory(factory); }
  // An archiver writes: reading operations answer unsupported.
  std::unique_ptr<Activity> Verify(Progress*, Common::Error& error) override;
  std::unique_ptr<Activity> VerifyPits(Progress*, const std::vector<unsigned int>&, Common::Error& error) override;
  std::unique_ptr<Activity> Clone(o_file*, CompressionLevel, const Crypto::EncryptionParameters&,
                                  const std::vector<unsigned int>&, BackupCallback*, Common::Error& error,
                                  ItemDedupReceiver*, bool, long long, bool, RaderidaVedavid::StorageWriter*) override;
  std::unique_ptr<Activity> Restore(unsigned int, rio_dir*, Common::Error& error, unsigned int, i_dir*,
                                    const FileFilterer*, RestoreCallback*, const PathStrings*) override;
  Common::Error GetPitNumber(unsigned int* count) const override { return m_essence.GetPitNumber(count); }
  Common::Error GetPitInfo(unsigned int number, const PitInfo*& pit) const override {
    return m_essence.GetPitInfo(number, pit);
  }
  Common::Error GetPit(unsigned int number, const Pit*& pit) const override { return m_essence.GetPit(number, pit); }
  Applications GetApplications(unsigned int number) const override { return m_essence.GetApplications(number); }

  std::unique_ptr<Activity> Backup(ri_dir* source, const Header::Title::Information& additionalInformation,
                                   Common::Error& error, unsigned int options, BackupCallback* callback,
                                   const FileFilterer* filterer, const DirSnapshotCreator* snapshots,
                                   PathStrings* includePaths, PathStrings* mountPoints, PathStrings* noDescendPaths,
                                   PathStringSet* forcedChangePaths) override;
  void SetDescription(const Common::WString& description) override { m_description = description; }
  void SetTime(const long long& time) override {
    m_time = time;
    m_timeNotSet = false;
  }
  void SetID(const Header::Title::Guid& id) override { m_id = id; }
  void SetStorageWriter(RaderidaVedavid::StorageWriter& writer) override { m_storage = &writer; }
  // An appended point in time keeps the archive's protection.
  Common::Error SetEncryptionParameters(const Crypto::EncryptionParameters& parameters) override;

  bool IsValid() const { return m_essence.IsValid(); }
  EssenceImpl& GetEssence() { return m_essence; }

 private:
  rio_file* m_file;
  EssenceImpl m_essence;
  IncrementType m_type;
  CompressionLevel m_level;
  Common::WString m_description;
  RaderidaVedavid::StorageWriter* m_storage = nullptr;
  bool m_timeNotSet = true;
  long long m_time = 0;
  Header::Title::Guid m_id;
};

// `error` may be null; when given it receives the outcome.
std::unique_ptr<Creator> Create(o_file* target, CompressionLevel level, Common::Error* error);
// Null for a file that is no archive (the empty error then) or that cannot
// be read (0x170012 with the cause).
std::unique_ptr<Essence> Open(ri_file* archive, Common::Error* error);
// Null when the archive cannot be read or its newest point in time is of a
// version this system does not append to (0x170012 with the cause).
std::unique_ptr<Archiver> Append(rio_file* archive, CompressionLevel level, IncrementType type,
                                 Common::Error* error);
// Whether one more point in time can be appended: the newest point in time
// is of the current generation.
Common::Error CanAppendToArchive(const Archiver& archiver);

}  // namespace Archive
