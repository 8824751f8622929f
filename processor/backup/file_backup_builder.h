#pragma once

// File backup builders: what a backup operation configures and a file
// backup process drives to write one point in time into a file archive.
// SimpleFileBackupBuilder creates a new archive in a write-only target on
// each Write; FileBackupIncrementalBuilder appends to the archive in a
// read-write target, which it keeps open from its creation to its end.
// Both can copy chosen points in time of another archive into their target
// (Clone; only the full builder does it). Cancel comes from another thread;
// one that comes while no run is going is kept, and the next run stops at
// once.

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "archive/callback.h"
#include "archive/dedup_store.h"
#include "archive/facade.h"
#include "archive/title.h"
#include "backup/crypt/genkey.h"
#include "common/error.h"
#include "file/file.h"
#include "processor/backup/compression.h"
#include "processor/progress.h"

namespace DaProcessor {

class FileBackupBuilder : public Crypto::EncryptedObject {
 public:
  using Guid = Archive::Header::Title::Guid;
  using Information = Archive::Header::Title::Information;

  // Flag bits handed to the archive's backup.
  static constexpr unsigned int kNoSecurity = 0x01;
  static constexpr unsigned int kIgnoreEncryption = 0x02;
  static constexpr unsigned int kRequireSnapshot = 0x04;
  static constexpr unsigned int kMountPointContent = 0x08;
  static constexpr unsigned int kFileByBlocks = 0x10;

  ~FileBackupBuilder() override = default;

  // Writes one point in time of `source`. The filterer, the snapshot
  // creator, the lists and the set go to the archive's backup unchanged.
  [[nodiscard]] virtual Common::Error Write(ri_dir* source, Processor::ProgressCommit* commit, bool resetArchiveBit,
                                            const Archive::FileFilterer* filterer,
                                            const Archive::DirSnapshotCreator* snapshots,
                                            Archive::PathStrings* includePaths, Archive::PathStrings* mountPoints,
                                            Archive::PathStrings* noDescendPaths,
                                            Archive::PathStringSet* forcedChangePaths) = 0;
  virtual void SetCompressionLevel(Compression compression) = 0;
  virtual void SetDescription(const Common::WString& description) = 0;
  virtual void SetProcessSecurity(bool on) = 0;
  virtual void SetIgnoreEncryption(bool on) = 0;
  virtual void SetDedupWriter(std::unique_ptr<RaderidaVedavid::StorageWriter> writer) = 0;
  virtual void SetRequireSnapshot(bool on) = 0;
  virtual void SetBackupMountPointContent(bool on) = 0;
  virtual void SetBackupFileByBlocks(bool on) = 0;
  virtual void SetAdditionalInformation(const Information& information) = 0;
  virtual void SetID(const Guid& id) = 0;
  virtual void Cancel() = 0;
  // Copies the points in time `pits` (numbers of the source's own) of
  // `source` into the target.
  [[nodiscard]] virtual Common::Error Clone(Archive::Essence& source, const std::vector<unsigned int>& pits,
                                            Processor::ProgressCommit* commit) = 0;
};

// The settings and the cancel of both builders over one kind of archive
// object and target file.
template <class ArchiveObject, class Target>
class FileBackupBuilderImpl : public FileBackupBuilder {
 public:
  explicit FileBackupBuilderImpl(std::unique_ptr<Target> target)
      : m_target(std::move(target)), m_level(ConvertCompressionLevel(Normal)) {
    m_encryption.algorithm = Crypto::kAlgorithmAES128;
  }
  ~FileBackupBuilderImpl() override;

  Common::Error SetEncryptionParameters(const Crypto::EncryptionParameters& parameters) override;
  // A new archive is never encrypted for reading: nothing to open.
  bool IsEncrypted() const override { return false; }
  Common::Error GetKeyInformation(std::vector<unsigned char>& keyInformation) const override;
  Common::Error SetRecoveredKey(const std::vector<unsigned char>& key) override;

  void SetCompressionLevel(Compression compression) override { m_level = ConvertCompressionLevel(compression); }
  void SetDescription(const Common::WString& description) override;
  void SetProcessSecurity(bool on) override { SetFlag(kNoSecurity, !on); }
  void SetIgnoreEncryption(bool on) override { SetFlag(kIgnoreEncryption, on); }
  void SetDedupWriter(std::unique_ptr<RaderidaVedavid::StorageWriter> writer) override;
  void SetRequireSnapshot(bool on) override { SetFlag(kRequireSnapshot, on); }
  void SetBackupMountPointContent(bool on) override { SetFlag(kMountPointContent, on); }
  void SetBackupFileByBlocks(bool on) override { SetFlag(kFileByBlocks, on); }
  void SetAdditionalInformation(const Information& information) override { m_information = information; }
  void SetID(const Guid& id) override;
  void Cancel() override;

  unsigned int GetFlags() const { return m_flags; }
  CompressionLevel GetCompressionLevel() const { return m_level; }
  RaderidaVedavid::StorageWriter* GetDedupWriter() const { return m_dedupWriter.get(); }

 protected:
  void SetFlag(unsigned int bit, bool on) { m_flags = on ? (m_flags | bit) : (m_flags & ~bit); }
  // Makes the running operation under the lock; a cancel that came first
  // reaches it at once.
  template <class Make>
  void StartOperation(Make make);
  // Executes the running operation outside the lock.
  Common::Error ExecuteOperation();
  // Drops the running operation; a kept cancel ends with the run.
  void EndOperation();
  static bool IsNoId(const Guid& id);

  std::unique_ptr<Target> m_target;
  CompressionLevel m_level;
  std::unique_ptr<ArchiveObject> m_archive;
  std::unique_ptr<Archive::Activity> m_running;
  std::mutex m_lock;
  bool m_cancelRequested = false;
  Common::WString m_description;
  Guid m_id;
  unsigned int m_flags = 0;
  Crypto::EncryptionParameters m_encryption;
  std::unique_ptr<RaderidaVedavid::StorageWriter> m_dedupWriter;
  Information m_information;
};

class SimpleFileBackupBuilder : public FileBackupBuilderImpl<Archive::Creator, o_file> {
 public:
  explicit SimpleFileBackupBuilder(std::unique_ptr<o_file> target);
  ~SimpleFileBackupBuilder() override;

  Common::Error Write(ri_dir* source, Processor::ProgressCommit* commit, bool resetArchiveBit,
                      const Archive::FileFilterer* filterer, const Archive::DirSnapshotCreator* snapshots,
                      Archive::PathStrings* includePaths, Archive::PathStrings* mountPoints,
                      Archive::PathStrings* noDescendPaths, Archive::PathStringSet* forcedChangePaths) override;
  Common::Error Clone(Archive::Essence& source, const std::vector<unsigned int>& pits,
                      Processor::ProgressCommit* commit) override;
};

class FileBackupIncrementalBuilder : public FileBackupBuilderImpl<Archive::Archiver, rio_file> {
 public:
  // Opens the archive in `target` for appending a point of `type` (0
  // incremental, 1 differential); GetOpenError tells how that went.
  FileBackupIncrementalBuilder(std::unique_ptr<rio_file> target, Archive::IncrementType type);
  ~FileBackupIncrementalBuilder() override;

  bool IsEncrypted() const override;
  Common::Error GetKeyInformation(std::vector<unsigned char>& keyInformation) const override;
  Common::Error SetRecoveredKey(const std::vector<unsigned char>& key) override;

  Common::Error Write(ri_dir* source, Processor::ProgressCommit* commit, bool resetArchiveBit,
                      const Archive::FileFilterer* filterer, const Archive::DirSnapshotCreator* snapshots,
                      Archive::PathStrings* includePaths, Archive::PathStrings* mountPoints,
                      Archive::PathStrings* noDescendPaths, Archive::PathStringSet* forcedChangePaths) override;
  // An appending builder copies nothing: 0x40019, the target untouched.
  Common::Error Clone(Archive::Essence& source, const std::vector<unsigned int>& pits,
                      Processor::ProgressCommit* commit) override;

  const Common::Error& GetOpenError() const { return m_openError; }
  bool IsOpen() const { return m_archive != nullptr; }

 private:
  // Opens the archive when it is not open; false with the open error.
  bool EnsureOpen();

  Archive::IncrementType m_type;
  Common::Error m_openError;
};

// Whether at least one holder of the file was put into `lockers`. An entry
// without a directory is looked up by `path` from the process root.
bool FindFileLockers(const i_dir::dir_and_ident& entry, const unsigned short* path,
                     std::list<Common::WString>& lockers);

}  // namespace DaProcessor
