#pragma once

// The image archive an archive operation writes or reads: a file archive
// (type 0) or a sector image (type 1), selected (a path in a directory, a
// recorder, the Safenook, a URI), opened for writing (new or appended) or
// for reading with its password, and asked for its points in time. An
// opened sector image is also an archive computer of the engine, so its
// disks and partitions are handled like a real computer's.
//
// The archive reaches its storage through one owned image stream
// (image_stream.h) of the kind the selection made (archive_kinds.h). Opening
// never throws for an expected failure: it answers an open_result and posts
// one message. What a user or the host may decide goes through the virtual
// hooks DisplayOpenMessage, ProcessReadCallback and ProcessWriteCallback,
// which the operations built on this class (they have it as a virtual base)
// override.
//
// Lifecycle: constructed (no stream, type 2) -> selected -> opened
// (OpenWrite or OpenRead answer 0) -> Close (the archive computer and the
// stream's writers and readers go, the selection stays) -> opened again or
// another selection. The destructor closes and drops the selection.

#include <memory>
#include <set>
#include <vector>

#include "backup/crypt/genkey.h"
#include "backup/deviceid.h"
#include "common/error.h"
#include "common/guid.h"
#include "common/sync.h"
#include "common/uri/uri.h"
#include "da_api/da_property.h"
#include "file/file.h"
#include "processor/backup/backup_place.h"
#include "processor/backup/image_stream.h"
#include "processor/browser.h"
#include "processor/diskadm/current_section.h"
#include "processor/diskadm/engine.h"
#include "processor/interface.h"
#include "processor/refs.h"
#include "processor/string.h"

class ArchiveCallback;
struct ComputerIdentifier;

namespace DaProcessor {

class ArchivePit;
class BackupPlace;
class FileBackupReader;
class PitsBrowser;

class ImageArchive : public virtual Processor::Interface {
 public:
  PROCESSOR_INTERFACE("DaProcessor::ImageArchive", 0x8301AC64);

  using Guid = Common::GuidTemplate<Common::LittleEndian>;

  // GetArchiveType.
  static constexpr unsigned int kFileArchive = 0;
  static constexpr unsigned int kSectorImage = 1;
  static constexpr unsigned int kNotOpened = 2;

  enum open_result : unsigned int {
    kOpened = 0,
    kPasswordRejected = 1,
    kNoArchive = 2,
    kStreamFailed = 3,
    kPitNotFound = 4,
    kLogonFailed = 5,
    kClosed = 6,
    kServerBusy = 7,
  };
  // 0: the limit is a percentage; anything else: kilobytes per second.
  using SpeedLimitMode = unsigned int;
  // 0 full, 1 incremental, 2 differential; anything but full appends.
  using IncrementType = unsigned int;

  // Points in time of the archive, as DaProcessor::ArchivePit.
  class Iterator : public virtual Processor::InterfaceIterator {
   public:
    using Processor::InterfaceIterator::operator Processor::AutoRef<Processor::Interface>;
    virtual operator Processor::AutoRef<ArchivePit>() = 0;
  };

  // The identifier names the computer whose files are used when no
  // directory is given; it is passed through untouched and may be null. A
  // class that derives from an archive operation constructs this virtual
  // base itself.
  explicit ImageArchive(ComputerIdentifier* computer = nullptr);

  const Processor::MetaClass* GetInterfaceClass() const override;
  Processor::InterfaceResult _QueryInterface(unsigned long id) const override;

  // ---- settings ----
  void SetDiskSpeedLimitMode(SpeedLimitMode mode) { m_diskSpeedLimitMode = mode; }
  SpeedLimitMode GetDiskSpeedLimitMode() const { return m_diskSpeedLimitMode; }
  void SetNetSpeedLimitMode(SpeedLimitMode mode) { m_netSpeedLimitMode = mode; }
  SpeedLimitMode GetNetSpeedLimitMode() const { return m_netSpeedLimitMode; }
  unsigned int GetDiskSpeedLimit() const { return m_diskSpeedLimit; }
  void SetDiskSpeedLimit(unsigned int limit) { m_diskSpeedLimit = limit; }
  unsigned int GetNetSpeedLimit() const { return m_netSpeedLimit; }
  void SetNetSpeedLimit(unsigned int limit) { m_netSpeedLimit = limit; }
  bool GetCacheNetworkWrite() const { return m_cacheNetworkWrite; }
  void SetCacheNetworkWrite(bool on) { m_cacheNetworkWrite = on; }
  unsigned int GetNoCacheNetworkWriteTimeout() const { return m_noCacheTimeout; }
  void SetNoCacheNetworkWriteTimeout(unsigned int seconds) { m_noCacheTimeout = seconds; }
  unsigned int GetWaitTime() const { return m_waitTime; }
  void SetWaitTime(unsigned int time) { m_waitTime = time; }
  unsigned int GetWaitCount() const { return m_waitCount; }
  // Also switches the wait count on.
  void SetWaitCount(unsigned int count);
  bool GetUseWaitCount() const { return m_useWaitCount; }
  void SetUseWaitCount(bool on) { m_useWaitCount = on; }
  bool GetTryReattempt() const { return m_tryReattempt; }
  void SetTryReattempt(bool on) { m_tryReattempt = on; }
  // Whether the first volume is written without asking for the medium; the
  // backup answers its own.
  virtual bool GetSilentMediaAllowed() const { return false; }
  void SetPlaceParameters(const std::vector<unsigned char>& bytes) { m_placeParameters = bytes; }
  const std::vector<unsigned char>& GetPlaceParameters() const { return m_placeParameters; }
  void SetInitialSeedingInfo(const std::vector<unsigned char>& bytes) { m_initialSeedingInfo = bytes; }
  const std::vector<unsigned char>& GetInitialSeedingInfo() const { return m_initialSeedingInfo; }
  void SetEncryption(Crypto::Algorithm algorithm) { m_encryption = algorithm; }
  Crypto::Algorithm GetEncryption() const { return m_encryption; }
  void SetSplitSize(long long size) { m_splitSize = size; }
  long long GetSplitSize() const { return m_splitSize; }
  void SetIncrementType(IncrementType type) { m_incrementType = type; }
  IncrementType GetIncrementType() const { return m_incrementType; }
  // Whether a file restore writes the stored security data (owners, modes,
  // access lists); on by default.
  void SetProcessSecurity(bool on) { m_processSecurity = on; }
  bool GetProcessSecurity() const { return m_processSecurity; }
  // kFileArchive or kSectorImage once opened, kNotOpened before.
  virtual unsigned int GetArchiveType() const { return m_type; }
  const Guid& GetPitUID() const { return m_pitUID; }
  long long GetPitTime() const { return m_pitTime; }
  virtual unsigned int GetDuration() const { return 1000; }
  // No tape plug-in is offered: false.
  virtual bool SelectArchiveTapePlugin(const RecorderInfo* recorder, const Processor::String& name);
  // The recursive mutex the operations hold around their file steps and
  // their cancellation; this class never takes it.
  Mutex& GetMutex() { return m_mutex; }

  // ---- passwords and credentials (never logged or shown) ----
  void SetPassword(const Processor::String& password) { m_password = password; }
  bool GetPassword(Processor::String& password) const;
  bool SetNetUsername(const Processor::String& user);
  bool SetNetPassword(const Processor::String& password);
  // The stored value, else the stream's; false without either.
  bool GetNetUsername(Processor::String& user) const;
  bool GetNetPassword(Processor::String& password) const;
  bool GetEncodedPassword(Processor::String& encoded) const;
  bool GetEncodedNetUsername(Processor::String& encoded) const;
  bool GetEncodedNetPassword(Processor::String& encoded) const;
  bool SetEncodedPassword(const Processor::String& encoded);
  bool SetEncodedNetUsername(const Processor::String& encoded);
  bool SetEncodedNetPassword(const Processor::String& encoded);
  // Whether `password` opens the stream's current writer or reader.
  bool CheckPassword(const Processor::String& password);
  bool IsEncrypted() const;
  // The key the accepted password unlocked; false when there is none.
  bool GetRecoveredKey(std::vector<unsigned char>& key) const;

  // ---- selection (each drops the previous stream first) ----
  // A file archive named `path` in `dir`; without a directory, the
  // computer's files or the process-wide tree.
  bool SelectArchive(const Processor::String& path, rio_dir* dir);
  // A CD/DVD recorder (134) or a tape (135); any other kind answers false
  // and keeps the current selection.
  bool SelectArchive(const RecorderInfo* recorder, const Processor::String& name);
  // The Safenook, on `place` (may be null).
  bool SelectArchive(BackupPlace* place, bool reference);
  bool SelectArchiveHidden();
  // A recorder by its id text; the rest of the text names the archive.
  bool SelectArchiveDevice(const Processor::String& id);
  // A backup location named by URI.
  virtual bool SelectArchiveUri(const Processor::String& uri);
  void ClearArchive() { _CloseArchive(); }
  // A stream made elsewhere (a location); the archive owns it from now on.
  void _SetImageStream(std::unique_ptr<ImageStream> stream);
  ImageStream* GetImageStream() const { return m_stream.get(); }

  // ---- where the archive lies (false without a selection) ----
  virtual bool IsArchiveOnUnknownDrive() const;
  virtual bool IsArchiveOnFixedDrive() const;
  virtual bool IsArchiveOnRemovable() const;
  virtual bool IsArchiveOnNetwork() const;
  virtual bool IsArchiveOnFtp() const;
  virtual bool IsArchiveOnDevice() const;
  virtual bool IsArchiveOnTape() const;
  virtual bool IsArchiveOnCDRecorder() const;
  virtual bool IsArchiveOnHidden() const;
  bool IsArchiveOnLocation() const;
  bool IsArchiveOnStorserv() const;
  bool IsArchiveOnOnlineStorage() const;
  bool IsArchiveFromLSR() const;
  bool IsArchiveInOSFile() const;
  virtual bool GetArchivePath(Processor::String& path) const;
  virtual bool GetArchiveFileName(Processor::String& name) const;
  bool GetArchiveUri(Processor::String& uri, Processor::String& name) const;
  bool GetArchiveLoginInfo(get_login_info_ioctl& info) const;
  bool NetLogon();
  // Copies the record of the device that holds the archive; false when the
  // archive lies on none.
  virtual bool GetArchiveDeviceInfo(RecorderInfo* info) const;
  // The Safenook place of a hidden archive; empty otherwise.
  virtual Processor::AutoRef<BackupPlace> GetArchivePlace() const;

  // ---- opening and closing ----
  virtual open_result OpenRead();
  virtual open_result OpenWrite();
  virtual open_result Open() { return OpenRead(); }
  virtual open_result GetOpenState() const;
  // Closes the archive computer and the stream's writers and readers; the
  // selection stays.
  virtual void Close();
  // Makes sure the archive's engine computer is an archive computer again
  // (a commit may have replaced the selection); the caller's selection is
  // kept.
  void _ValidateArchiveComputer();
  // With an archive computer: its handle, `pit` the point's index. Without
  // one an error event and 0.
  unsigned long long GetComputer(unsigned int& pit) const;
  // The engine's handle of the archive computer; 0 when there is none.
  unsigned long long GetArchiveComputer() const { return m_computer; }
  // With the flag set, the operation's end leaves the archive open.
  void SetKeepArchiveOpen(bool keep) { m_keepOpen = keep; }
  bool GetKeepArchiveOpen() const { return m_keepOpen; }
  // With the flag set (by a caller that names an earlier point in time), an
  // archive whose newest volumes are missing or damaged opens at the points
  // its whole volumes hold; without it that is an error naming the volume.
  void SetReadEarlierPoints(bool earlier) { m_readEarlierPoints = earlier; }
  bool GetReadEarlierPoints() const { return m_readEarlierPoints; }
  ComputerIdentifier* GetComputerIdentifier() const { return m_computerIdentifier; }
  // The error the stream left when it failed to make its writer or reader.
  const Common::Error& GetLastOpenError() const { return m_lastOpenError; }

  // ---- hooks ----
  // A failed open shown to a user. Returned unchanged, the failure stands;
  // an error without code means go on (retry, or take the fallback the
  // caller offers).
  virtual Common::Error DisplayOpenMessage(Common::Error error);
  // The volume layer's questions while reading and writing.
  virtual void ProcessReadCallback(ArchiveCallback& callback);
  virtual void ProcessWriteCallback(ArchiveCallback& callback);
  // The answer both hooks give by default.
  static void _DefaultCallbackHandler(ArchiveCallback& callback);

  // ---- points in time ----
  bool SelectPitUID(const Guid& uid);
  bool IsPitValid() const;
  // The selected point's index, looked up first when it is not yet known.
  unsigned int GetPit();
  // A new iterator (owned by the caller) over the archive's points.
  std::unique_ptr<Iterator> GetPitsIterator();
  // Whether the archive holds no point in time.
  bool IsEmpty();
  // Whether it holds two points or more.
  bool HasPits();
  void AddPitFile(const Processor::String& name);
  void SetPitFiles(const std::set<Processor::String>& files) { m_pitFiles = files; }
  void GetPitFiles(std::set<Processor::String>& files) const { files = m_pitFiles; }

  // ---- for the stream ----
  // Opens `file` as a sector image (the reader owns it in every case); null
  // after the message.
  virtual resizer::BackupImageReader* _CreateReader(ri_file* file);
  // Opens `file` as a file archive (taken only on success); null otherwise,
  // without a message.
  virtual std::unique_ptr<FileBackupReader> _CreateFileBackupReader(std::unique_ptr<ri_file>& file);

 protected:
  ~ImageArchive() override;

  // For the code that opens the archive.
  void _SetArchiveType(unsigned int type) { m_type = type; }
  void _SetArchiveComputer(unsigned long long handle) { m_computer = handle; }
  // Selects the archive computer anew and answers its handle (0: none).
  virtual unsigned long long _SelectArchiveComputer();
  // The writer or reader the password belongs to: the stream's image
  // builder, image reader, file builder or file reader, first found.
  Crypto::EncryptedObject* _GetEncryptedObject() const;
  virtual bool _GetArchiveDisplayName(Processor::String& name) const;
  virtual bool _FillRecorderList(RecorderList& list);
  // Drops the stream.
  virtual void _CloseArchive();
  // Creating (`open` false): an empty password leaves the writer
  // unencrypted; else the writer encrypts for it. Opening: the password
  // must open the object; its key becomes the archive key.
  bool _SetPassword(Crypto::EncryptedObject* object, const Processor::String& password, bool open);
  bool _RefreshArchivePit();
  open_result SetLogonToImageStream();
  // kLogonFailed with its message when the stream's failure is a share that
  // refused the credentials, else kStreamFailed.
  open_result StreamFailure();
  // Posts the failed logon, naming the stream's path.
  open_result LogonFailed();
  static bool _Encode(Processor::String& out, const Processor::String& in);
  static bool _Decode(Processor::String& out, const Processor::String& in);

 private:
  bool IsPlainHidden() const;
  bool HasStream() const { return m_stream != nullptr; }
  PitsBrowser& Browser();

  Processor::String m_password;
  std::vector<unsigned char> m_archiveKey;
  Crypto::Algorithm m_encryption = Crypto::kAlgorithmAES128;
  Processor::String m_netUser;
  Processor::String m_netPassword;
  unsigned long long m_computer = 0;
  unsigned int m_pitIndex = 0;
  bool m_processSecurity = true;
  Processor::AutoRef<PitsBrowser> m_browser;
  ComputerIdentifier* m_computerIdentifier;
  std::unique_ptr<ImageStream> m_stream;
  Processor::String m_path;
  IncrementType m_incrementType = 0;
  long long m_splitSize = 0x7FFFFFFFFFFFFFFFll;
  Common::Error m_lastOpenError;
  long long m_pitTime = 0;
  Guid m_pitUID;
  std::set<Processor::String> m_pitFiles;
  unsigned int m_type = kNotOpened;
  Mutex m_mutex;
  SpeedLimitMode m_netSpeedLimitMode = 0;
  SpeedLimitMode m_diskSpeedLimitMode = 0;
  unsigned int m_netSpeedLimit = 100;
  unsigned int m_diskSpeedLimit = 100;
  bool m_cacheNetworkWrite = false;
  unsigned int m_noCacheTimeout = 5;
  unsigned int m_waitTime = 0;
  unsigned int m_waitCount = 0;
  bool m_useWaitCount = false;
  bool m_tryReattempt = false;
  std::vector<unsigned char> m_placeParameters;
  std::vector<unsigned char> m_initialSeedingInfo;
  bool m_keepOpen = false;
  bool m_readEarlierPoints = false;
};

// The points of an archive as DaProcessor::ArchivePit, over the inner
// iterator of its points-in-time browser (owned; may be null, which is an
// empty sequence).
class ArchivePitsIterator : public ImageArchive::Iterator {
 public:
  ArchivePitsIterator(ImageArchive* archive, std::unique_ptr<Processor::Browser::Iterator> inner);
  void prev() override;
  void next() override;
  bool valid() const override;
  operator Processor::AutoRef<Processor::Interface>() const override;
  operator Processor::AutoRef<ArchivePit>() override;

 private:
  ImageArchive* m_archive;  // not counted
  Processor::AutoRef<ArchivePit> m_current;
  std::unique_ptr<Processor::Browser::Iterator> m_inner;
};

// The limit the stream writes at: the disk limit for a fixed drive, the net
// limit for network, storage-server and online targets, none elsewhere. A
// percentage below 100 gives its negative; 100 or more none; an absolute
// limit its kilobytes per second as bytes.
long long ComputeSpeedLimit(const ImageArchive& archive, const ImageStream& stream);
// The error an open_result stands for; `text` names the remote resource of
// a failed logon.
Common::Error MakeOpenArchiveError(unsigned long long location, unsigned int result, const Processor::String& text);
// The file-name and the directory part of an archive's URI.
Processor::String GetImageStreamName(const Common::Uri& uri);
Processor::String GetPlaceUri(const Common::Uri& uri);
// No composite archive kind exists: 0 for every archive.
inline unsigned int GetCompositeType(const ImageArchive&, const Processor::String&) { return 0; }

}  // namespace DaProcessor
