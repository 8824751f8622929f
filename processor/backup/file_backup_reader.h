#pragma once

// The file backup reader: a file archive opened for reading as the
// operations reach it. It lists the points in time (numbered from 1, the
// oldest; 0 in a getter stands for the last), restores files of one point
// (Read), verifies the archive and copies chosen points into a builder.
// Its points are also browser items (ArchivePitImpl, through
// GetPitIterator); the iterator holds the opened archive with a counted
// reference, so it and its items still read a live archive after the
// reader is gone, and an item kept past both never reads a freed one.

#include <memory>
#include <mutex>
#include <vector>

#include "archive/callback.h"
#include "archive/facade.h"
#include "backup/crypt/genkey.h"
#include "common/error.h"
#include "file/file.h"
#include "processor/backup/archive_pit.h"
#include "processor/backup/arch_progress.h"
#include "processor/browser.h"
#include "processor/progress.h"
#include "processor/text_iface.h"

namespace DaProcessor {

class FileBackupBuilder;

// The archive file and the archive object over it, shared by the reader
// and its points in time.
struct OpenedFileArchive {
  std::unique_ptr<ri_file> file;
  std::unique_ptr<Archive::Essence> essence;  // destroyed before the file
  ~OpenedFileArchive() { essence.reset(); }
};

class FileBackupReader : public Crypto::EncryptedObject {
 public:
  using Guid = Common::GuidTemplate<Common::LittleEndian>;

  // Restore flags handed to the archive's restore.
  static constexpr unsigned int kOriginalLocation = 0x0001;
  static constexpr unsigned int kNoSecurity = 0x0002;
  static constexpr unsigned int kTouchRestored = 0x0004;
  static constexpr unsigned int kKeepNewer = 0x0008;
  static constexpr unsigned int kNeverOverwrite = 0x0010;
  static constexpr unsigned int kOverwriteCheck = 0x0020;
  static constexpr unsigned int kKeepHidden = 0x0040;
  static constexpr unsigned int kKeepSystem = 0x0080;
  static constexpr unsigned int kCommonRoot = 0x0100;
  static constexpr unsigned int kMountPointContent = 0x0400;
  static constexpr unsigned int kSequential = 0x0800;
  static constexpr unsigned int kDontRenameUntilReboot = 0x1000;
  static constexpr unsigned int kOptimizedForSlowInput = 0x2000;
  static constexpr unsigned int kTargetStood = 0x4000;

  ~FileBackupReader() override = default;

  // Opens the archive in `file`. On success the reader owns the file (taken
  // out of `file`); on failure `file` stays the caller's and `reader` empty.
  [[nodiscard]] static Common::Error Create(std::unique_ptr<ri_file>& file, std::unique_ptr<FileBackupReader>& reader);

  virtual void SetFileRestoreDedupCallback(Deduplication::FileRestoreDedupCallback* callback) = 0;
  virtual void SetDedupFactory(RaderidaVedavid::RemoteDedupFactory* factory) = 0;
  // Restores the current point (the last one unless SetCurrentPit chose
  // another) into `destination`.
  [[nodiscard]] virtual Common::Error Read(rio_dir* destination, Processor::ProgressCommit* commit, i_dir* source,
                                           const Archive::FileFilterer* filterer,
                                           Processor::RenameScheduler* scheduler,
                                           std::unique_ptr<RestorerResolver> resolver,
                                           const Archive::PathStrings* paths) = 0;
  [[nodiscard]] virtual Common::Error Clone(FileBackupBuilder& builder, const std::vector<unsigned int>& pits,
                                            Processor::ProgressCommit* commit) = 0;
  [[nodiscard]] virtual Common::Error Verify(Processor::ProgressCommit* commit) = 0;
  // From another thread; with no run going, the next Read or Verify stops
  // at once.
  virtual void Cancel() = 0;
  virtual void SetProcessSecurity(bool on) = 0;
  virtual void SetIsOriginalLocation(bool on) = 0;
  virtual void SetTouchRestored(bool on) = 0;
  virtual void SetUseCommonRoot(bool on) = 0;
  virtual void SetUseOptimizedRestoreForSlowInput(bool on) = 0;
  virtual void SetUseSequentialRestore(bool on) = 0;
  virtual void SetRestoreMountpointContent(bool on) = 0;
  // The destination stood before the restore (its caller did not make it).
  virtual void SetTargetStood(bool on) = 0;
  // Mode 2 clears the overwrite bits 0x08 to 0x80, 1 clears them and sets
  // 0x08, 0 clears them and sets 0x10, any other mode leaves them; then each
  // true switch sets its bit.
  virtual void SetOverwriteMode(unsigned int mode, bool check, bool keepHidden, bool keepSystem) = 0;
  virtual void SetDestNetLogon(const Common::WString& user, const Common::WString& password) = 0;
  virtual void SetDontRenameUntilReboot(bool on) = 0;
  // 1 is the oldest point.
  virtual void SetCurrentPit(int number) = 0;
  virtual Common::WString GetDescription(unsigned int number) = 0;
  virtual std::unique_ptr<ri_dir> GetDir(unsigned int number) = 0;
  virtual std::unique_ptr<ri_dir> GetDir() = 0;
  virtual unsigned int GetPitCount() = 0;
  // Milliseconds since 1970; 0 without the point.
  virtual long long GetPitTime(unsigned int number) = 0;
  virtual Guid GetPitID(unsigned int number) = 0;
  // 0 full, 1 incremental, 2 differential; 0xFFFFFFFF without the point.
  virtual unsigned int GetPitType(unsigned int number) = 0;
  virtual std::unique_ptr<Processor::Browser::Iterator> GetPitIterator() = 0;
  // What point `number` (from 1; 0 the last) holds: its items, counted by
  // walking its whole tree as a restore reads it (what was chosen: the
  // entries below each folder marked as a base, neither the folders above
  // them nor a base itself), and the bytes it stored in the archive.
  // The tree's failure, when it cannot be walked.
  [[nodiscard]] virtual Common::Error GetPitContents(unsigned int number, unsigned long long& items,
                                                     unsigned long long& storedBytes) = 0;

  // The first point from 1 upwards whose time in whole seconds is `seconds`;
  // 0 when none is.
  unsigned int FindPitId(long long seconds);
  // The newest point whose id is `id`; 0 when none is.
  unsigned int FindPitIndex(const Guid& id);
};

class FileBackupReaderImpl : public FileBackupReader {
 public:
  explicit FileBackupReaderImpl(std::unique_ptr<ri_file> file);
  // Over an archive opened already (shared with its points in time).
  explicit FileBackupReaderImpl(std::shared_ptr<OpenedFileArchive> archive);
  ~FileBackupReaderImpl() override;

  // The archive object, opened on first use; `error` (may be null) gets
  // the outcome.
  Archive::Essence* EnsureArchive(Common::Error* error);
  // The file when the archive never opened (the reader then gives it back).
  std::unique_ptr<ri_file> ReleaseFile();
  unsigned int GetRestoreFlags() const { return m_flags; }
  int GetCurrentPit() const { return m_currentPit; }

  Common::Error SetEncryptionParameters(const Crypto::EncryptionParameters& parameters) override;
  bool IsEncrypted() const override;
  Common::Error GetKeyInformation(std::vector<unsigned char>& keyInformation) const override;
  Common::Error SetRecoveredKey(const std::vector<unsigned char>& key) override;

  void SetFileRestoreDedupCallback(Deduplication::FileRestoreDedupCallback* callback) override {
    m_dedupCallback = callback;
  }
  void SetDedupFactory(RaderidaVedavid::RemoteDedupFactory* factory) override { m_dedupFactory = factory; }
  Common::Error Read(rio_dir* destination, Processor::ProgressCommit* commit, i_dir* source,
                     const Archive::FileFilterer* filterer, Processor::RenameScheduler* scheduler,
                     std::unique_ptr<RestorerResolver> resolver, const Archive::PathStrings* paths) override;
  Common::Error Clone(FileBackupBuilder& builder, const std::vector<unsigned int>& pits,
                      Processor::ProgressCommit* commit) override;
  Common::Error Verify(Processor::ProgressCommit* commit) override;
  void Cancel() override;
  void SetProcessSecurity(bool on) override { SetFlag(kNoSecurity, !on); }
  void SetIsOriginalLocation(bool on) override { SetFlag(kOriginalLocation, on); }
  void SetTouchRestored(bool on) override { SetFlag(kTouchRestored, on); }
  void SetUseCommonRoot(bool on) override { SetFlag(kCommonRoot, on); }
  void SetUseOptimizedRestoreForSlowInput(bool on) override { SetFlag(kOptimizedForSlowInput, on); }
  void SetUseSequentialRestore(bool on) override { SetFlag(kSequential, on); }
  void SetRestoreMountpointContent(bool on) override { SetFlag(kMountPointContent, on); }
  void SetTargetStood(bool on) override { SetFlag(kTargetStood, on); }
  void SetOverwriteMode(unsigned int mode, bool check, bool keepHidden, bool keepSystem) override;
  void SetDestNetLogon(const Common::WString& user, const Common::WString& password) override {
    m_user = user;
    m_password = password;
  }
  void SetDontRenameUntilReboot(bool on) override { SetFlag(kDontRenameUntilReboot, on); }
  void SetCurrentPit(int number) override { m_currentPit = number - 1; }
  Common::WString GetDescription(unsigned int number) override;
  std::unique_ptr<ri_dir> GetDir(unsigned int number) override;
  std::unique_ptr<ri_dir> GetDir() override { return GetDir(static_cast<unsigned int>(m_currentPit + 1)); }
  unsigned int GetPitCount() override;
  long long GetPitTime(unsigned int number) override;
  Guid GetPitID(unsigned int number) override;
  unsigned int GetPitType(unsigned int number) override;
  std::unique_ptr<Processor::Browser::Iterator> GetPitIterator() override;
  Common::Error GetPitContents(unsigned int number, unsigned long long& items,
                               unsigned long long& storedBytes) override;

 private:
  void SetFlag(unsigned int bit, bool on) { m_flags = on ? (m_flags | bit) : (m_flags & ~bit); }
  // The record of point `number` (0 the last); null without one.
  const Archive::Pit* GetRecord(unsigned int number);
  // As the builders do it: a cancel that comes first is kept for the run.
  template <class Make>
  Common::Error Run(Make make, const unsigned short* text);

  Common::WString m_user;
  Common::WString m_password;
  std::unique_ptr<ri_file> m_pendingFile;  // until the archive is opened
  std::shared_ptr<OpenedFileArchive> m_archive;
  std::unique_ptr<Archive::Activity> m_running;
  int m_currentPit = -1;
  unsigned int m_flags = 0;
  std::mutex m_lock;
  bool m_cancelRequested = false;
  Deduplication::FileRestoreDedupCallback* m_dedupCallback = nullptr;
  RaderidaVedavid::RemoteDedupFactory* m_dedupFactory = nullptr;
};

// The points in time of a file archive as browser items (ArchivePitImpl,
// processor/backup/file_pit.h). The iterator holds the opened archive; the
// items it gives hold it weakly, through the iterator's or the reader's
// reference, and answer as points of no archive once both are gone.
class FileArchivePitIterator : public Processor::Browser::Iterator {
 public:
  explicit FileArchivePitIterator(std::shared_ptr<OpenedFileArchive> archive);

  void prev() override;
  void next() override;
  bool valid() const override { return m_position < m_count; }
  // The first point with a record from the position on; the position moves
  // there. Empty when there is none.
  Processor::AutoRef<Processor::BrowserItem> GetItem() const override;

  unsigned int GetPosition() const { return m_position; }

 private:
  std::shared_ptr<OpenedFileArchive> m_archive;
  mutable unsigned int m_position = 0;
  unsigned int m_count = 0;
};

}  // namespace DaProcessor
