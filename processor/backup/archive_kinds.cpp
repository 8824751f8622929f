#include "processor/backup/archive_kinds.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "backup/appender.h"
#include "backup/archive_create.h"
#include "backup/archive_lock.h"
#include "backup/cdrecord/cd_writer.h"
#include "backup/multi_reader.h"
#include "backup/tape_appender.h"
#include "backup/tape_reader.h"
#include "backup/tape_writer.h"
#include "backup/volume_ioctl.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "common/uri/uri.h"
#include "enterprise/backup/places2/schemes.h"
#include "file/file_error.h"
#include "file/unix/unixnet/smb_browsing.h"
#include "processor/backup/archive_callbacks.h"
#include "processor/backup/backup_place.h"
#include "processor/backup/image_archive.h"
#include "processor/backup/service_partition.h"
#include "processor/diskadm/current_section.h"
#include "processor/diskadm/engine.h"
#include "processor/message.h"
#include "processor/operation.h"

namespace DaProcessor {

namespace archive_kinds_cpp { namespace {

constexpr unsigned int kDriveNetwork = 132;
constexpr unsigned int kDriveUnknown = 137;

ImageArchive& OwnerOf(const ImageStream& stream) {
  ImageArchive* owner = stream._GetOwner();
  if (!owner) Processor::RaiseNullReferenceException();
  return *owner;
}

const unsigned short* OrNone(const Processor::String& text, Common::WString& storage) {
  if (text.isEmpty()) return nullptr;
  storage = text.ToWString();
  return storage.c_str();
}

Processor::String Narrow(const char* text) {
  Processor::String out;
  if (text) out = Processor::String::FromUtf8(text);
  return out;
}

// The recorder's id text.
Processor::String RecorderId(const RecorderInfo& recorder) {
  unsigned short buffer[kRecorderIdUnits] = {};
  GetRecorderID(buffer, recorder);
  return Processor::String(buffer);
}

Processor::String FullPathOf(rio_dir* dir) {
  const unsigned short* path = dir ? dir->FullPath() : nullptr;
  return path ? Processor::String(path) : Processor::String();
}

// The archive's encoded password as the Safenook takes it: the whole
// password in UTF-8, empty for none.
std::string HiddenPassword(const ImageArchive& archive) {
  Processor::String password;
  if (!archive.GetPassword(password)) return std::string();
  return password.ToUtf8();
}

std::mutex& MediaRecorderLock() {
  static std::mutex lock;
  return lock;
}
std::unique_ptr<backupmedia::AddFilesToCDImageCallBack>& KeptMediaRecorder() {
  static std::unique_ptr<backupmedia::AddFilesToCDImageCallBack> kept;
  return kept;
}

} }  // namespace archive_kinds_cpp

// ---------------------------------------------------------------------------
// Volume files in a directory.

ArchiveFile::ArchiveFile(ImageArchive* owner, rio_dir* dir, const Processor::String& name)
    : ImageStream(owner), m_dir(dir) {
  SetName(name);
}

ArchiveFile::~ArchiveFile() {
  // The writers and readers read and write through the directory.
  Close();
}

void ArchiveFile::Close() {
  ImageStream::Close();
  m_lock.reset();
}

unsigned int ArchiveFile::DriveType() const {
  return m_dir ? static_cast<unsigned int>(m_dir->DriveType()) : archive_kinds_cpp::kDriveUnknown;
}

bool ArchiveFile::GetPath(Processor::String& path) const {
  Processor::String name;
  GetName(name);
  path = archive_kinds_cpp::FullPathOf(m_dir.get());
  path.append(name);
  return true;
}

bool ArchiveFile::GetArchiveUri(Processor::String& uri, Processor::String& name) const {
  uri = archive_kinds_cpp::FullPathOf(m_dir.get());
  GetName(name);
  return !uri.isEmpty() && !name.isEmpty();
}

bool ArchiveOnFtpOrSftp::GetArchiveUri(Processor::String& uri, Processor::String& name) const {
  GetName(name);
  const Processor::String path = archive_kinds_cpp::FullPathOf(GetDirectory());
  if (path.isEmpty() || name.isEmpty() || !GetDirectory()) return false;
  get_login_info_ioctl request;
  request.code = kIoctlLoginInfo;
  GetDirectory()->IOCTL(request);
  const Common::Error error = GetDirectory()->GetError();
  std::unique_ptr<char[]> buffer(request.buffer);
  if (error.GetCode() != 0) return false;
  uri = AssembleUri(archive_kinds_cpp::Narrow(request.scheme), archive_kinds_cpp::Narrow(request.server), path);
  return !uri.isEmpty();
}

bool ArchiveFile::Logon(const Processor::String& user, const Processor::String& password) {
  const unsigned int type = DriveType();
  if (type != archive_kinds_cpp::kDriveNetwork && type != archive_kinds_cpp::kDriveUnknown) return true;
  if (!m_dir) return false;
  Common::WString userText, passwordText;
  backupmedia::set_password_ioctl request;
  request.code = backupmedia::kIoctlSetPassword;
  request.userName = archive_kinds_cpp::OrNone(user, userText);
  request.password = archive_kinds_cpp::OrNone(password, passwordText);
  m_dir->IOCTL(request);
  const unsigned int code = m_dir->GetError().GetCode();
  return code == 0 || code == File::kUnsupported || code == File::kAlreadyExist;
}

bool ArchiveFile::GetLoginInfo(get_login_info_ioctl& info) {
  if (!m_dir) return false;
  m_dir->IOCTL(info);
  return m_dir->GetError().GetCode() == 0;
}

long long ArchiveFile::GetWriteSpeed() {
  m_writeSpeed = ComputeSpeedLimit(archive_kinds_cpp::OwnerOf(*this), *this);
  return m_writeSpeed;
}

MultiFileArchiveParameters ArchiveFile::MakeParameters(long long volumeSize) {
  ImageArchive& owner = archive_kinds_cpp::OwnerOf(*this);
  MultiFileArchiveParameters parameters;
  parameters.firstVolumeFlag = owner.GetSilentMediaAllowed();
  parameters.noCacheFlag = !(owner.GetCacheNetworkWrite() && IsNetwork());
  parameters.splitSize = volumeSize;
  parameters.speedLimit = GetWriteSpeed();
  return parameters;
}

std::unique_ptr<o_file> ArchiveFile::_CreateWriter(bool& append, long long volumeSize, Common::Error& error) {
  ImageArchive& owner = archive_kinds_cpp::OwnerOf(*this);
  const MultiFileArchiveParameters parameters = MakeParameters(volumeSize);
  const Processor::String name = _GetBackupName();
  const Common::WString wideName = name.ToWString();
  std::unique_ptr<o_file> file;
  // One writer at a time; a folder this process cannot write fails here,
  // before anything of the archive is touched.
  m_lock.reset();
  Common::Error locked;
  m_lock = backupmedia::ArchiveWriterLock::Take(m_dir.get(), wideName.c_str(),
                                               backupmedia::kWriterLockWaitMilliseconds, locked);
  if (locked.Failed()) {
    error = locked;
    Processor::Message(Common::kEventError, 1, 1001, nullptr, Processor::String(TEXT_ERROR_TARGET_FILE_OPEN), name,
                       ErrorWords(error));
    return nullptr;
  }
  while (append) {
    std::unique_ptr<ArchiveCallback> read = CreateReadArchiveCallback(&owner);
    std::unique_ptr<ArchiveCallback> write = CreateWriteArchiveCallback(&owner);
    error = Common::Error();
    file.reset(AppendMultiFileArchive(m_dir.get(), wideName.c_str(), read.release(), write.release(), parameters,
                                      error, true));
    if (file) return file;
    const unsigned int code = error.GetCode();
    if (code == File::kNotReady) {
      const Processor::AutoRef<Processor::Operation> operation = Processor::InterfaceCast<Processor::Operation>(&owner);
      if (owner.DisplayOpenMessage(error).GetCode() == 0) {
        // Asked again for as long as the owner says go on, but never past
        // the operation's own cancel: a host that answers go on to a volume
        // that stays not ready stops the asking with its cancel command.
        if (!operation || !operation->IsCanceled()) continue;
        return nullptr;
      }
      // The answer cancels the operation this archive is, and no other: the
      // engine's cancel flag is the process's, and the host runs other
      // operations beside this one. An archive of no operation's just fails
      // with the volume's error.
      if (operation) operation->Cancel();
      return nullptr;
    }
    if (code == File::kNotFound) {
      // Only a base that is not there may be replaced by a new full
      // archive, and only when the owner agrees.
      if (owner.DisplayOpenMessage(Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND)).GetCode() ==
          0) {
        Processor::Message(Common::kEventInformation, 1, 1016, nullptr,
                           Processor::String(TEXT_ERROR_TARGET_CREATE_INCREMENTAL), name);
        append = false;
      }
      break;
    }
    // Any other failure (a damaged or cut base, a folder that cannot be
    // written) is the append's failure: a new archive under the base's name
    // would lose the base.
    if (code == 0) error = Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
    break;
  }
  if (!append) {
    std::unique_ptr<ArchiveCallback> write = CreateWriteArchiveCallback(&owner);
    Common::Error failure;
    file.reset(backupmedia::CreateMultiFileArchive(m_dir.get(), wideName.c_str(), write.release(), parameters, failure));
    // The writer's own failure (no memory for its volume buffer) is the
    // cause; "cannot create" only where it gave none.
    if (!file && failure.Failed()) error = failure;
    if (!file && error.GetCode() == 0) error = Common::Error(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
  }
  if (!file) {
    m_lock.reset();
    Processor::Message(Common::kEventError, 1, 1001, nullptr, Processor::String(TEXT_ERROR_TARGET_FILE_OPEN), name,
                       ErrorWords(error));
  }
  return file;
}

std::unique_ptr<ri_file> ArchiveFile::_CreateReader(const Guid&, Common::Error& error) {
  ImageArchive& owner = archive_kinds_cpp::OwnerOf(*this);
  const Processor::String name = _GetBackupName();
  const Common::WString wideName = name.ToWString();
  std::unique_ptr<ri_file> file;
  if (m_dir) {
    std::unique_ptr<ArchiveCallback> read = CreateReadArchiveCallback(&owner);
    backupmedia::MultiFileArchiveReader* opened = backupmedia::OpenMultiFileArchive(
        m_dir.get(), wideName.c_str(), read.release(), error, true, owner.GetReadEarlierPoints());
    // A damaged newest volume leaves the archive at its earlier points; the
    // warning names it, so that a point missing for it is no mystery.
    if (opened != nullptr && opened->TailDamage().Failed()) Common::Event(Common::kEventWarning, opened->TailDamage());
    file.reset(opened);
  } else {
    error = Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
  }
  if (!file) {
    if (error.GetCode() == 0) error = Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
    Processor::Message(Common::kEventError, 1, 1001, nullptr, Processor::String(TEXT_ERROR_SOURCE_FILE_OPEN), name,
                       ErrorWords(error));
  }
  return file;
}

// ---------------------------------------------------------------------------
// The Safenook.

ArchiveHidden::ArchiveHidden(ImageArchive* owner, BackupPlace* place, bool reference)
    : ImageStream(owner), m_reference(reference) {
  if (place) m_place = Processor::AutoRef<BackupPlace>(place->Clone().QueryInterface<BackupPlace>());
}

ArchiveHidden::~ArchiveHidden() {
  Destroy();
  m_place.Reset();
}

bool ArchiveHidden::GetPath(Processor::String& path) const {
  path = Processor::String(u"nook");
  return true;
}

bool ArchiveHidden::GetArchiveUri(Processor::String& uri, Processor::String&) const {
  uri = Processor::String(u"velm:///nook");
  return true;
}

Processor::AutoRef<BackupPlace> ArchiveHidden::GetPlace() const {
  // The points of a hidden selection are read before any reader is made.
  EnsurePlace();
  return m_place;
}

void ArchiveHidden::RemoveFromBackup() {
  // Else a backup of the computer would take the Safenook it writes into.
  EnsurePlace();
  if (!m_place) return;
  CurrentSection section;
  m_place->MakeCurrent();
  DaSet(prop_backup_part, 3);
}

void ArchiveHidden::Close() {
  ImageStream::Close();
  m_place.Reset();
}

void ArchiveHidden::EnsurePlace() const {
  if (!m_place) m_place = GetBackupPlace(nullptr);
}

std::unique_ptr<o_file> ArchiveHidden::_CreateWriter(bool& append, long long, Common::Error&) {
  ImageArchive& owner = archive_kinds_cpp::OwnerOf(*this);
  EnsurePlace();
  rio_dir* dir = m_place ? m_place->GetRIODir() : nullptr;
  if (!dir) {
    Processor::MessageEx(Common::kEventError, 1, 1013, Processor::String(TEXT_ERROR_OPEN_SERVICE_PARTITION),
                         static_cast<const Processor::Variant*>(nullptr), 0);
    return nullptr;
  }
  const unsigned int kind =
      owner.GetArchiveType() == ImageArchive::kFileArchive ? kHiddenFileArchive : kHiddenImageArchive;
  return std::unique_ptr<o_file>(OpenArchiveForBackup(dir, kind, append));
}

std::unique_ptr<ri_file> ArchiveHidden::_CreateReader(const Guid& pit, Common::Error& error) {
  ImageArchive& owner = archive_kinds_cpp::OwnerOf(*this);
  EnsurePlace();
  rio_dir* dir = m_place ? m_place->GetRIODir() : nullptr;
  if (!dir) {
    error = Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
    return nullptr;
  }
  const std::string password = archive_kinds_cpp::HiddenPassword(owner);
  const char* passwordOrNone = password.empty() ? nullptr : password.c_str();
  std::vector<PointInTimeInfo> points, files;
  EnumImagesOnServicePartition(dir, kHiddenImageArchive, points, passwordOrNone);
  EnumImagesOnServicePartition(dir, kHiddenFileArchive, files, passwordOrNone);
  points.insert(points.end(), files.begin(), files.end());
  for (const PointInTimeInfo& point : points) {
    if (std::memcmp(point.hiddenGuid, pit.Bytes(), 16) != 0) continue;
    SetName(Processor::String(point.volumeName));
    std::unique_ptr<ArchiveCallback> read = CreateReadArchiveCallback(&owner);
    std::unique_ptr<ri_file> file(
        backupmedia::OpenMultiFileArchive(dir, point.volumeName, read.release(), error, true));
    if (!file) {
      Processor::String name;
      GetName(name);
      Processor::Message(Common::kEventError, 1, 1001, nullptr, Processor::String(TEXT_ERROR_SOURCE_FILE_OPEN),
                         name, ErrorWords(error));
    }
    return file;
  }
  error = Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Tape.

ArchiveTape::ArchiveTape(ImageArchive* owner, const RecorderInfo& recorder) : ImageStream(owner), m_recorder(recorder) {}

bool ArchiveTape::GetPath(Processor::String& path) const {
  path = archive_kinds_cpp::RecorderId(m_recorder);
  return true;
}

bool ArchiveTape::GetArchiveUri(Processor::String& uri, Processor::String&) const { return GetPath(uri); }

std::unique_ptr<o_file> ArchiveTape::_CreateWriter(bool& append, long long, Common::Error& error) {
  ImageArchive& owner = archive_kinds_cpp::OwnerOf(*this);
  const bool silent = owner.GetSilentMediaAllowed();
  Processor::String name;
  GetName(name);
  std::unique_ptr<o_file> file;
  if (append) {
    std::unique_ptr<ArchiveCallback> read = CreateReadArchiveCallback(&owner);
    std::unique_ptr<ArchiveCallback> write = CreateWriteArchiveCallback(&owner);
    file.reset(backupmedia::AppendTapeArchive(m_recorder, read.release(), write.release(), silent, error));
    if (!file &&
        owner.DisplayOpenMessage(Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND)).GetCode() ==
            0) {
      Processor::Message(Common::kEventInformation, 1, 1016, nullptr,
                         Processor::String(TEXT_ERROR_TARGET_CREATE_INCREMENTAL), name);
      append = false;
    }
  }
  if (!file && !append) {
    std::unique_ptr<ArchiveCallback> write = CreateWriteArchiveCallback(&owner);
    file.reset(backupmedia::CreateTapeArchive(m_recorder, write.release(), silent));
  }
  if (!file)
    Processor::Message(Common::kEventError, 1, 1001, nullptr, Processor::String(TEXT_ERROR_TARGET_TAPE_OPEN), name);
  return file;
}

std::unique_ptr<ri_file> ArchiveTape::_CreateReader(const Guid&, Common::Error& error) {
  ImageArchive& owner = archive_kinds_cpp::OwnerOf(*this);
  std::unique_ptr<ArchiveCallback> read = CreateReadArchiveCallback(&owner);
  std::unique_ptr<ri_file> file(backupmedia::OpenTapeArchive(m_recorder, read.release(), error));
  if (!file) {
    Processor::String name;
    GetName(name);
    Processor::Message(Common::kEventError, 1, 1001, nullptr, Processor::String(TEXT_ERROR_SOURCE_FILE_OPEN), name,
                       ErrorWords(error));
  }
  return file;
}

// ---------------------------------------------------------------------------
// CD/DVD recorder.

ArchiveCDRecorder::ArchiveCDRecorder(ImageArchive* owner, const RecorderInfo& recorder, const Processor::String& name)
    : ImageStream(owner), m_recorder(recorder) {
  SetName(name);
}

bool ArchiveCDRecorder::GetPath(Processor::String& path) const {
  Processor::String name;
  GetName(name);
  path = archive_kinds_cpp::RecorderId(m_recorder);
  path.append(name);
  return true;
}

bool ArchiveCDRecorder::GetArchiveUri(Processor::String& uri, Processor::String& name) const {
  uri = archive_kinds_cpp::RecorderId(m_recorder);
  GetName(name);
  return true;
}

std::unique_ptr<o_file> ArchiveCDRecorder::_CreateWriter(bool& append, long long, Common::Error& error) {
  ImageArchive& owner = archive_kinds_cpp::OwnerOf(*this);
  const bool silent = owner.GetSilentMediaAllowed();
  const Processor::String name = _GetBackupName();
  const Common::WString wideName = name.ToWString();
  std::unique_ptr<o_file> file;
  if (append) {
    std::unique_ptr<ArchiveCallback> read = CreateReadArchiveCallback(&owner);
    std::unique_ptr<ArchiveCallback> write = CreateWriteArchiveCallback(&owner);
    file.reset(AppendCDROMArchive(m_recorder, wideName.c_str(), read.release(), write.release(), silent, error));
    if (!file &&
        owner.DisplayOpenMessage(Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND)).GetCode() ==
            0) {
      Processor::Message(Common::kEventInformation, 1, 1016, nullptr,
                         Processor::String(TEXT_ERROR_TARGET_CREATE_INCREMENTAL), name);
      append = false;
    }
  }
  if (!file && !append) {
    std::unique_ptr<ArchiveCallback> write = CreateWriteArchiveCallback(&owner);
    file.reset(CreateCDROMArchive(m_recorder, wideName.c_str(), write.release(), silent, GetMediaRecorder()));
  }
  if (!file)
    Processor::Message(Common::kEventError, 1, 1001, nullptr, Processor::String(TEXT_ERROR_TARGET_CDRW_OPEN), name);
  return file;
}

std::unique_ptr<ri_file> ArchiveCDRecorder::_CreateReader(const Guid&, Common::Error& error) {
  error = Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Helpers.

bool IsFtpOrSftp(rio_dir* dir) {
  if (!dir) return false;
  get_login_info_ioctl request;
  request.code = kIoctlLoginInfo;
  dir->IOCTL(request);
  const Common::Error error = dir->GetError();
  std::unique_ptr<char[]> buffer(request.buffer);
  if (error.GetCode() != 0 || !request.scheme) return false;
  const Processor::String scheme = archive_kinds_cpp::Narrow(request.scheme);
  return scheme == Processor::String(Places::GetFtpLiteral()) || scheme == Processor::String(Places::GetSftpLiteral());
}

Processor::String AssembleUri(const Processor::String& scheme, const Processor::String& host,
                              const Processor::String& path) {
  Processor::String start(scheme);
  start.append(Processor::String(u"://"));
  Common::Uri uri(start.ToWString());
  uri.SetHost(host.ToWString());
  uri.SetPath(path.ToWString());
  return Processor::String(uri.AsString());
}

int FindLastSep(const Processor::String& text) {
  return std::max(text.lastIndexOf(static_cast<char16_t>('\\')), text.lastIndexOf(static_cast<char16_t>('/')));
}

void SetMediaRecorder(backupmedia::AddFilesToCDImageCallBack* callback) {
  std::lock_guard<std::mutex> lock(archive_kinds_cpp::MediaRecorderLock());
  archive_kinds_cpp::KeptMediaRecorder().reset(callback);
}

backupmedia::AddFilesToCDImageCallBack* GetMediaRecorder() {
  std::lock_guard<std::mutex> lock(archive_kinds_cpp::MediaRecorderLock());
  return archive_kinds_cpp::KeptMediaRecorder().release();
}

}  // namespace DaProcessor
