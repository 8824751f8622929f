#include "processor/backup/image_archive.h"

#include <cstring>

#include "archive/errors.h"
#include "archive/layout.h"
#include "backup/archive_callback.h"
#include "backup/cdrecord/remote_api.h"
#include "backup/crypt/recover.h"
#include "backup/volume_ioctl.h"
#include "common/text_table.h"
#include "enterprise/backup/utils/extract_file_name.h"
#include "file/file_error.h"
#include "file/filesys/mount_function.h"
#include "file/unix/unix_tree.h"
#include "processor/backup/archive_callbacks.h"
#include "processor/backup/archive_kinds.h"
#include "processor/backup/archive_location.h"
#include "common/trace.h"
#include "processor/backup/archive_pit.h"
#include "processor/backup/backup_place.h"
#include "processor/backup/file_backup_builder.h"
#include "processor/backup/file_backup_reader.h"
#include "processor/backup/pits_browser.h"
#include "processor/backup/service_partition.h"
#include "processor/converter.h"
#include "processor/message.h"
#include "processor/message_format.h"
#include "resizer/backup/builder_base.h"
#include "resizer/backup/image_reader.h"

namespace DaProcessor {

namespace image_archive_cpp { namespace {

const unsigned short* TextOrNone(const Processor::String& text, Common::WString& storage) {
  if (text.isEmpty()) return nullptr;
  storage = text.ToWString();
  return storage.c_str();
}

} }  // namespace image_archive_cpp

ImageArchive::ImageArchive(ComputerIdentifier* computer) : m_computerIdentifier(computer) {}

ImageArchive::~ImageArchive() {
  Close();
  _CloseArchive();
}

const Processor::MetaClass* ImageArchive::GetInterfaceClass() const {
  return Processor::InterfaceMetaClass<ImageArchive>::GetInstance();
}

Processor::InterfaceResult ImageArchive::_QueryInterface(unsigned long id) const {
  if (id != InterfaceId) return Processor::InterfaceResult();
  return Processor::QueryInterfaces<ImageArchive>(this, id);
}

void ImageArchive::SetWaitCount(unsigned int count) {
  m_waitCount = count;
  SetUseWaitCount(true);
}

bool ImageArchive::SelectArchiveTapePlugin(const RecorderInfo*, const Processor::String&) { return false; }

// ---------------------------------------------------------------------------
// Passwords and credentials.

bool ImageArchive::GetPassword(Processor::String& password) const {
  password = m_password;
  return !m_password.isEmpty();
}

bool ImageArchive::SetNetUsername(const Processor::String& user) {
  m_netUser = user;
  return true;
}

bool ImageArchive::SetNetPassword(const Processor::String& password) {
  m_netPassword = password;
  return true;
}

bool ImageArchive::GetNetUsername(Processor::String& user) const {
  if (!m_netUser.isEmpty()) {
    user = m_netUser;
    return true;
  }
  return m_stream && m_stream->GetUsername(user);
}

bool ImageArchive::GetNetPassword(Processor::String& password) const {
  if (!m_netPassword.isEmpty()) {
    password = m_netPassword;
    return true;
  }
  return m_stream && m_stream->GetPassword(password);
}

bool ImageArchive::_Encode(Processor::String& out, const Processor::String& in) { return Processor::Encode(out, in); }

bool ImageArchive::_Decode(Processor::String& out, const Processor::String& in) {
  out.remove();
  return Processor::Decode(out, in);
}

bool ImageArchive::GetEncodedPassword(Processor::String& encoded) const {
  return _Encode(encoded, m_password) && !encoded.isEmpty();
}
bool ImageArchive::GetEncodedNetUsername(Processor::String& encoded) const { return _Encode(encoded, m_netUser); }
bool ImageArchive::GetEncodedNetPassword(Processor::String& encoded) const { return _Encode(encoded, m_netPassword); }
bool ImageArchive::SetEncodedPassword(const Processor::String& encoded) { return _Decode(m_password, encoded); }
bool ImageArchive::SetEncodedNetUsername(const Processor::String& encoded) { return _Decode(m_netUser, encoded); }
bool ImageArchive::SetEncodedNetPassword(const Processor::String& encoded) { return _Decode(m_netPassword, encoded); }

Crypto::EncryptedObject* ImageArchive::_GetEncryptedObject() const {
  if (!m_stream) return nullptr;
  if (BackupImageBuilder* builder = m_stream->GetImageBuilder()) return builder;
  if (resizer::BackupImageReader* reader = m_stream->GetImageReader()) return reader;
  if (FileBackupBuilder* builder = m_stream->GetFileBuilder()) return builder;
  if (FileBackupReader* reader = m_stream->GetFileReader()) return reader;
  return nullptr;
}

bool ImageArchive::CheckPassword(const Processor::String& password) {
  Crypto::EncryptedObject* object = _GetEncryptedObject();
  return object && _SetPassword(object, password, true);
}

bool ImageArchive::IsEncrypted() const {
  if (!m_stream || !m_stream->CanProtected()) return false;
  const Crypto::EncryptedObject* object = _GetEncryptedObject();
  return object && object->IsEncrypted();
}

bool ImageArchive::GetRecoveredKey(std::vector<unsigned char>& key) const {
  key = m_archiveKey;
  return !m_archiveKey.empty();
}

bool ImageArchive::_SetPassword(Crypto::EncryptedObject* object, const Processor::String& password, bool open) {
  if (!object) return false;
  if (!open) {
    if (password.isEmpty()) return true;
    Crypto::EncryptionParameters parameters;
    parameters.algorithm = m_encryption;
    parameters.recipients.push_back(Crypto::Recipient{{}, password.ToWString()});
    return object->SetEncryptionParameters(parameters).GetCode() == 0;
  }
  EncryptedObjectOpenerDelegator delegator(*object);
  const Common::Error error = Crypto::SetPassword(delegator, password.ToWString());
  if (error.GetCode() == 0) {
    if (delegator.IsInitialized()) m_archiveKey = delegator.GetRecoveredKey();
    return true;
  }
  m_archiveKey.clear();
  return false;
}

// ---------------------------------------------------------------------------
// Selection.

void ImageArchive::_CloseArchive() {
  if (m_stream) m_stream->Close();
  m_stream.reset();
}

void ImageArchive::_SetImageStream(std::unique_ptr<ImageStream> stream) {
  _CloseArchive();
  m_stream = std::move(stream);
}

bool ImageArchive::SelectArchive(const Processor::String& path, rio_dir* dir) {
  _CloseArchive();
  std::unique_ptr<rio_dir> opened;
  if (!dir) {
    if (m_computerIdentifier) {
      opened.reset(OpenRemoteFiles(m_computerIdentifier));
      if (!opened) return false;
      dir = opened.get();
    } else {
      dir = GUIFiles();
      if (!dir) return false;
    }
  }
  if (!m_netUser.isEmpty() || !m_netPassword.isEmpty()) {
    Common::WString user, password, where;
    backupmedia::set_password_ioctl request;
    request.code = backupmedia::kIoctlSetPassword;
    request.userName = image_archive_cpp::TextOrNone(m_netUser, user);
    request.password = image_archive_cpp::TextOrNone(m_netPassword, password);
    request.path = image_archive_cpp::TextOrNone(path, where);
    dir->IOCTL(request);
    // A directory that keeps no credentials opens the file all the same;
    // one whose credentials are wrong fails at the logon before opening.
    (void)dir->GetError();
  }
  const Common::WString wide = path.ToWString();
  const unsigned short* name = wide.c_str();
  std::unique_ptr<rio_dir> folder(dir->OpenDirOfFile(name));
  opened.reset();
  if (!folder) return false;
  const Processor::String fileName(name);
  if (IsFtpOrSftp(folder.get()))
    m_stream = std::make_unique<ArchiveOnFtpOrSftp>(this, folder.release(), fileName);
  else
    m_stream = std::make_unique<ArchiveFile>(this, folder.release(), fileName);
  m_path = path;
  return true;
}

bool ImageArchive::SelectArchive(const RecorderInfo* recorder, const Processor::String& name) {
  if (!recorder) return false;
  if (recorder->kind == kRecorderOptical) {
    _CloseArchive();
    m_stream = std::make_unique<ArchiveCDRecorder>(this, *recorder, name);
    return true;
  }
  if (recorder->kind == kRecorderTape) {
    if (SelectArchiveTapePlugin(recorder, name)) return true;
    _CloseArchive();
    m_stream = std::make_unique<ArchiveTape>(this, *recorder);
    return true;
  }
  return false;
}

bool ImageArchive::SelectArchive(BackupPlace* place, bool reference) {
  _CloseArchive();
  m_stream = std::make_unique<ArchiveHidden>(this, place, reference);
  return true;
}

bool ImageArchive::SelectArchiveHidden() { return SelectArchive(static_cast<BackupPlace*>(nullptr), false); }

bool ImageArchive::_FillRecorderList(RecorderList& list) {
  backupmedia::GetRemoteRecordersList(nullptr, kRecorderOptical, list);
  backupmedia::GetRemoteRecordersList(nullptr, kRecorderTape, list);
  return !list.empty();
}

bool ImageArchive::SelectArchiveDevice(const Processor::String& id) {
  RecorderList list;
  if (!_FillRecorderList(list)) {
    Processor::MessageEx(Common::kEventError, 1, 1009, Processor::String(TEXT_ERROR_LOAD_CDROM_INFO),
                         static_cast<const Processor::Variant*>(nullptr), 0);
    return false;
  }
  const Common::WString wide = id.ToWString();
  const unsigned short* position = wide.c_str();
  const RecorderInfo* found = FindRecorderByID(position, list);
  if (found) {
    const RecorderInfo recorder = *found;
    if (SelectArchive(&recorder, Processor::String(position))) return true;
  }
  Processor::Message(Common::kEventError, 1, 1010, nullptr, Processor::String(TEXT_ERROR_CDROM_NOT_FOUND_BY_PATH), id);
  return false;
}

bool ImageArchive::SelectArchiveUri(const Processor::String& uri) {
  _CloseArchive();
  try {
    m_stream = CreateArchiveLocation(this, uri);
  } catch (const Common::Error& error) {
    Common::Event(Common::kEventError, error);
    return false;
  }
  return m_stream != nullptr;
}

// ---------------------------------------------------------------------------
// Queries on the selected archive.

bool ImageArchive::IsArchiveOnUnknownDrive() const { return m_stream && m_stream->IsUnknown(); }
bool ImageArchive::IsArchiveOnFixedDrive() const { return m_stream && m_stream->IsFixed(); }
bool ImageArchive::IsArchiveOnRemovable() const { return m_stream && m_stream->IsRemovable(); }
bool ImageArchive::IsArchiveOnNetwork() const { return m_stream && m_stream->IsNetwork(); }
bool ImageArchive::IsArchiveOnFtp() const { return m_stream && m_stream->IsFtp(); }
bool ImageArchive::IsArchiveOnDevice() const { return m_stream && m_stream->IsDevice(); }
bool ImageArchive::IsArchiveOnTape() const { return m_stream && m_stream->IsTape(); }
bool ImageArchive::IsArchiveOnCDRecorder() const { return m_stream && m_stream->IsCDRecorder(); }
bool ImageArchive::IsArchiveOnHidden() const { return m_stream && m_stream->IsHidden(); }
bool ImageArchive::IsArchiveOnLocation() const { return m_stream && m_stream->IsLocation(); }
bool ImageArchive::IsArchiveOnStorserv() const { return m_stream && m_stream->IsStorserv(); }
bool ImageArchive::IsArchiveOnOnlineStorage() const { return m_stream && m_stream->IsOnlineStorage(); }
bool ImageArchive::IsArchiveFromLSR() const { return m_stream && m_stream->IsLSRArchive(); }
bool ImageArchive::IsArchiveInOSFile() const { return m_stream && m_stream->IsOSFiles(); }

bool ImageArchive::GetArchivePath(Processor::String& path) const { return m_stream && m_stream->GetPath(path); }
bool ImageArchive::GetArchiveFileName(Processor::String& name) const { return m_stream && m_stream->GetName(name); }
bool ImageArchive::_GetArchiveDisplayName(Processor::String& name) const {
  return m_stream && m_stream->GetPath(name);
}

bool ImageArchive::GetArchiveUri(Processor::String& uri, Processor::String& name) const {
  uri.remove();
  name.remove();
  return m_stream && m_stream->GetArchiveUri(uri, name);
}

bool ImageArchive::GetArchiveLoginInfo(get_login_info_ioctl& info) const {
  return m_stream && m_stream->GetLoginInfo(info);
}

bool ImageArchive::NetLogon() { return m_stream && m_stream->Logon(m_netUser, m_netPassword); }

bool ImageArchive::GetArchiveDeviceInfo(RecorderInfo* info) const {
  if (!m_stream || !info) return false;
  if (!m_stream->IsDevice() && !m_stream->IsStorserv()) return false;
  const RecorderInfo* device = m_stream->GetDeviceInfo();
  if (!device) return false;
  *info = *device;
  return true;
}

Processor::AutoRef<BackupPlace> ImageArchive::GetArchivePlace() const {
  if (!m_stream || !m_stream->IsHidden()) return nullptr;
  return m_stream->GetPlace();
}

bool ImageArchive::IsPlainHidden() const { return m_stream && m_stream->IsHidden() && !m_stream->IsLocation(); }

// ---------------------------------------------------------------------------
// Opening and closing.

ImageArchive::open_result ImageArchive::SetLogonToImageStream() {
  Processor::String user, password;
  GetNetUsername(user);
  GetNetPassword(password);
  if (m_stream->Logon(user, password)) return kOpened;
  return LogonFailed();
}

ImageArchive::open_result ImageArchive::StreamFailure() {
  // A location hands its credentials over only when it opens: a share that
  // refused them shows as its failed mount.
  return IsShareLogonFailure(m_lastOpenError) ? LogonFailed() : kStreamFailed;
}

ImageArchive::open_result ImageArchive::LogonFailed() {
  Processor::String path;
  m_stream->GetPath(path);
  Processor::Message(Common::kEventError, 1, 1015, nullptr, Processor::String(TEXT_ERROR_LOGON_INCORRECT), path);
  return kLogonFailed;
}

ImageArchive::open_result ImageArchive::OpenWrite() {
  if (!m_stream) return kNoArchive;
  if (!m_stream->GetImageBuilder() && !m_stream->GetFileBuilder()) {
    const open_result logon = SetLogonToImageStream();
    if (logon != kOpened) return logon;
    if (!m_stream->CreateBuilder(m_incrementType, m_splitSize, m_lastOpenError))
      return IsServerBusyError(m_lastOpenError) ? kServerBusy : StreamFailure();
  } else {
    m_stream->SetSplitOptions(m_splitSize);
  }
  Crypto::EncryptedObject* object = nullptr;
  if (m_stream->GetImageBuilder()) {
    m_type = kSectorImage;
    object = m_stream->GetImageBuilder();
  } else {
    m_type = kFileArchive;
    object = m_stream->GetFileBuilder();
  }
  const bool appending = m_incrementType != 0;
  // Encryption asked for cannot be had by a point added to an archive that
  // is not encrypted: its key would be none and the point stored in clear.
  if (appending && !m_password.isEmpty() && !object->IsEncrypted()) {
    Processor::MessageEx(Common::kEventError, 1, 1018, Processor::String(TEXT_ERROR_ARCHIVE_NOT_ENCRYPTED),
                         static_cast<const Processor::Variant*>(nullptr), 0);
    return kPasswordRejected;
  }
  if (!_SetPassword(object, m_password, appending)) {
    Processor::MessageEx(Common::kEventError, 1, 1018, Processor::String(TEXT_ERROR_INCORRECT_PASSWORD),
                         static_cast<const Processor::Variant*>(nullptr), 0);
    return kPasswordRejected;
  }
  return kOpened;
}

ImageArchive::open_result ImageArchive::OpenRead() {
  if (!m_stream) return kNoArchive;
  if (!m_stream->GetImageReader() && !m_stream->GetFileReader()) {
    const open_result logon = SetLogonToImageStream();
    if (logon != kOpened) return logon;
    if (!m_stream->CreateReader(m_pitUID, m_lastOpenError)) return StreamFailure();
  }
  m_type = m_stream->GetFileReader() ? kFileArchive : kSectorImage;
  if (m_type == kSectorImage && IsPlainHidden()) {
    const Processor::AutoRef<BackupPlace> place = m_stream->GetPlace();
    if (!place || !place->GetRIODir()) {
      Processor::MessageEx(Common::kEventError, 11, 1002, Processor::String(TEXT_ERROR_ARCHIVE_PIT_NOT_FOUND),
                           static_cast<const Processor::Variant*>(nullptr), 0);
      return kPitNotFound;
    }
  }
  if (m_computer != 0) return kOpened;
  if (!_SetPassword(_GetEncryptedObject(), m_password, true)) {
    Processor::MessageEx(Common::kEventError, 1, 1018, Processor::String(TEXT_ERROR_INCORRECT_PASSWORD),
                         static_cast<const Processor::Variant*>(nullptr), 0);
    return kPasswordRejected;
  }
  if (m_type == kSectorImage) {
    resizer::BackupImageReader* reader = m_stream->CatchReader();
    DaSet(prop_open_archive, reinterpret_cast<unsigned long long>(reader));
    m_computer = DaGet(prop_computer);
    if (m_computer == 0) {
      // The engine could not make a computer of the image; the reader went
      // with it.
      m_stream->Close();
      m_lastOpenError = Common::Error(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_CORRUPTED);
      Processor::Message(Common::kEventError, 1, 1021, nullptr, Processor::String(TEXT_ERROR_SOURCE_CREATE),
                         ErrorCodeText(File::kCorrupted));
      return kStreamFailed;
    }
  }
  return SelectPitUID(m_pitUID) ? kOpened : kPitNotFound;
}

ImageArchive::open_result ImageArchive::GetOpenState() const {
  if (!m_stream) return kClosed;
  const unsigned int status = m_stream->GetStatus();
  if (status == ImageStream::kClosed) return kClosed;
  if (status == ImageStream::kReading && m_computer == 0) return m_type != kFileArchive ? kPasswordRejected : kOpened;
  return kOpened;
}

void ImageArchive::Close() {
  if (m_computer != 0) {
    CurrentSection section;
    DaSet(prop_computer, m_computer);
    DaSet(prop_close_computer, 0);
    m_computer = 0;
  }
  m_browser.Reset();
  m_pitUID = Guid();
  m_pitIndex = 0;
  if (m_stream) m_stream->Close();
  m_type = kNotOpened;
}

unsigned long long ImageArchive::_SelectArchiveComputer() {
  DaSet(prop_computer_archive, 0);
  return DaGet(prop_computer);
}

void ImageArchive::_ValidateArchiveComputer() {
  if (m_computer == 0) return;
  CurrentSection section;
  DaSet(prop_computer, m_computer);
  if (DaGet(prop_computer_archive) != 0) return;
  if (const unsigned long long reopened = _SelectArchiveComputer()) m_computer = reopened;
}

unsigned long long ImageArchive::GetComputer(unsigned int& pit) const {
  if (m_computer != 0) {
    pit = m_pitIndex;
    return m_computer;
  }
  const Processor::String reason(TEXT_ERROR_GET_COMPUTER_UNOPENED_ARCHIVE);
  const Processor::Variant args[] = {Processor::Variant(reason),
                                     Processor::Variant(static_cast<unsigned int>(m_path.length())),
                                     Processor::Variant(m_path)};
  const Processor::String text = Processor::FormatMessageText(Processor::String(TEXT_ERROR_INTERNAL_ERROR), args, 3);
  Processor::Message(Common::kEventError,
                     Common::Error(COMMON_LOCATION, Common::CreateMessageCode(11, 1055), text.ToWString().c_str()));
  return 0;
}

// ---------------------------------------------------------------------------
// Hooks.

Common::Error ImageArchive::DisplayOpenMessage(Common::Error error) { return error; }

void ImageArchive::ProcessReadCallback(ArchiveCallback& callback) { _DefaultCallbackHandler(callback); }

void ImageArchive::ProcessWriteCallback(ArchiveCallback& callback) { _DefaultCallbackHandler(callback); }

void ImageArchive::_DefaultCallbackHandler(ArchiveCallback& callback) {
  const Common::Error error = callback.error;
  const unsigned long long volume = callback.volumeNumber;
  callback.Reset();
  callback.error = error;
  const unsigned int code = error.GetCode();
  if (code == 0) {
    callback.answer = ArchiveCallback::kGoOn;
  } else if (code == File::kNotReady) {
    // A medium that never comes is waited for a few times, not for ever.
    auto* counted = dynamic_cast<BackupArchiveCallback*>(&callback);
    callback.answer =
        counted && counted->TakeNotReadyRetry(volume) ? ArchiveCallback::kGoOn : ArchiveCallback::kCancel;
  } else {
    // A medium to format (0x40018) is wiped only when someone was asked:
    // the hook of an operation that asked its messenger answers kFormat
    // itself.
    callback.answer = ArchiveCallback::kCancel;
  }
}

// ---------------------------------------------------------------------------
// Points in time.

bool ImageArchive::IsPitValid() const { return !(m_pitUID == Guid()); }

bool ImageArchive::SelectPitUID(const Guid& uid) {
  m_pitUID = uid;
  return _RefreshArchivePit();
}

unsigned int ImageArchive::GetPit() {
  if (m_pitIndex == 0 && IsPitValid()) _RefreshArchivePit();
  return m_pitIndex;
}

bool ImageArchive::_RefreshArchivePit() {
  m_pitIndex = 0;
  if (!IsPitValid()) return true;
  if (!IsPlainHidden()) {
    if (m_computer != 0) {
      CurrentSection section;
      // The caller's current computer may be another one by now.
      DaSet(prop_computer, m_computer);
      DaSet(prop_archive_pit_cur, 0xFFFFFFFFull);
      // An image's first point may well be its item 0, so the index alone
      // cannot tell a found point.
      bool found = false;
      while (!found) {
        DaSet(prop_archive_pit_next, 0);
        const unsigned long long index = DaGet(prop_archive_pit_cur);
        if (index == 0xFFFFFFFFull || index == ~0ull) {
          Processor::MessageEx(Common::kEventError, 1, 1002, Processor::String(TEXT_ERROR_ARCHIVE_PIT_NOT_FOUND),
                               static_cast<const Processor::Variant*>(nullptr), 0);
          return false;
        }
        const auto* id = reinterpret_cast<const unsigned char*>(DaGet(prop_archive_pit_uuid));
        if (id && std::memcmp(id, m_pitUID.Bytes(), Guid::kSize) == 0) {
          m_pitIndex = static_cast<unsigned int>(index);
          found = true;
        }
      }
      return true;
    }
    if (m_stream && m_stream->GetFileReader()) m_pitIndex = m_stream->GetFileReader()->FindPitIndex(m_pitUID);
    return true;
  }
  const Processor::AutoRef<BackupPlace> place = m_stream->GetPlace();
  rio_dir* dir = place ? place->GetRIODir() : nullptr;
  if (dir) {
    Processor::String password;
    const std::string text = GetPassword(password) ? password.ToUtf8() : std::string();
    bool found = false;
    m_pitIndex = GetIndexForHiddenArchiveGUID(m_pitUID.Bytes(), dir,
                                              m_computer == 0 ? kHiddenFileArchive : kHiddenImageArchive,
                                              text.empty() ? nullptr : text.c_str(), &found);
    if (found) return true;
  }
  Processor::MessageEx(Common::kEventError, 11, 1002, Processor::String(TEXT_ERROR_ARCHIVE_PIT_NOT_FOUND),
                       static_cast<const Processor::Variant*>(nullptr), 0);
  return false;
}

PitsBrowser& ImageArchive::Browser() {
  if (!m_browser) m_browser = Processor::AutoRef<PitsBrowser>(new PitsBrowser());
  return *m_browser;
}

std::unique_ptr<ImageArchive::Iterator> ImageArchive::GetPitsIterator() {
  return std::make_unique<ArchivePitsIterator>(this, Browser().GetIterator(this));
}

bool ImageArchive::IsEmpty() {
  if (!IsPlainHidden()) {
    const std::unique_ptr<Iterator> it = GetPitsIterator();
    return !it->valid();
  }
  const Processor::AutoRef<BackupPlace> place = m_stream->GetPlace();
  rio_dir* dir = place ? place->GetRIODir() : nullptr;
  if (!dir) return true;
  std::vector<PointInTimeInfo> images, files;
  EnumImagesOnServicePartition(dir, kHiddenImageArchive, images, nullptr);
  EnumImagesOnServicePartition(dir, kHiddenFileArchive, files, nullptr);
  return images.empty() && files.empty();
}

bool ImageArchive::HasPits() {
  const std::unique_ptr<Iterator> it = GetPitsIterator();
  if (!it->valid()) return false;
  it->next();
  return it->valid();
}

void ImageArchive::AddPitFile(const Processor::String& name) {
  if (!name.isEmpty()) m_pitFiles.insert(name);
}

// ---------------------------------------------------------------------------
// Readers of opened volume files.

resizer::BackupImageReader* ImageArchive::_CreateReader(ri_file* file) {
  resizer::BackupImageReader* reader = nullptr;
  const Common::Error error = resizer::BackupImageReader::Create(file, reader);
  if (error.GetCode() != 0) {
    delete reader;
    m_lastOpenError = error;
    Processor::Message(Common::kEventError, 1, 1021, nullptr, Processor::String(TEXT_ERROR_SOURCE_CREATE),
                       ErrorWords(error));
    return nullptr;
  }
  return reader;
}

std::unique_ptr<FileBackupReader> ImageArchive::_CreateFileBackupReader(std::unique_ptr<ri_file>& file) {
  std::unique_ptr<FileBackupReader> reader;
  // Not a file archive: the sector-image reader is tried next, and its
  // failure is the one reported. A file archive the reader refused is one,
  // though: one whose damage was found at its place, or one that ends with
  // the file archive's signature (a newer writer's, or one whose records
  // fail in a way that names no place). Its refusal is the answer (the
  // sector-image reader would only report the signature as a wrong magic),
  // and the file is not handed on.
  Common::Error error = FileBackupReader::Create(file, reader);
  if (reader) return reader;
  bool ours = Archive::NamesItsPlace(error);
  if (!ours && file) {
    const long long size = file->Size();
    const Archive::Signature signature(file.get());
    ours = !file->IsErrorPending() && size >= static_cast<long long>(Archive::Tail::kSize) && signature.IsValid();
    file->ClearError();
    // Damage that names nothing is named at the tail that led to it.
    if (ours && error.Contains(File::kCorrupted))
      error = Archive::DamageAt(COMMON_LOCATION, *file, size - static_cast<long long>(Archive::Tail::kSize), "tail",
                                "the point it ends does not read", error);
  }
  if (!ours) return reader;
  if (error.IsSuccess()) error = Common::Error(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_CORRUPTED);
  m_lastOpenError = error;
  // In its own words: it leads what the user reads, and is no internal
  // error of the restore.
  Processor::MessageEx(Common::kEventError, 1, 1021, ErrorWords(error),
                       static_cast<const Processor::EventField*>(nullptr), -1);
  file.reset();
  return reader;
}

// ---------------------------------------------------------------------------
// The points iterator.

ArchivePitsIterator::ArchivePitsIterator(ImageArchive* archive, std::unique_ptr<Processor::Browser::Iterator> inner)
    : m_archive(archive), m_inner(std::move(inner)) {}

void ArchivePitsIterator::prev() {
  m_current.Reset();
  if (m_inner) m_inner->prev();
}

void ArchivePitsIterator::next() {
  m_current.Reset();
  if (m_inner) m_inner->next();
}

bool ArchivePitsIterator::valid() const { return m_inner && m_inner->valid(); }

ArchivePitsIterator::operator Processor::AutoRef<ArchivePit>() {
  if (!m_inner) return nullptr;
  const Processor::AutoRef<Processor::BrowserItem> item = m_inner->GetItem();
  m_current = item.QueryInterface<ArchivePit>();
  return m_current;
}

ArchivePitsIterator::operator Processor::AutoRef<Processor::Interface>() const {
  auto* self = const_cast<ArchivePitsIterator*>(this);
  const Processor::AutoRef<ArchivePit> pit = static_cast<Processor::AutoRef<ArchivePit>>(*self);
  return Processor::AutoRef<Processor::Interface>(pit);
}

// ---------------------------------------------------------------------------
// Free functions.

long long ComputeSpeedLimit(const ImageArchive& archive, const ImageStream& stream) {
  unsigned int limit = 0;
  ImageArchive::SpeedLimitMode mode = 0;
  if (stream.IsFixed()) {
    limit = archive.GetDiskSpeedLimit();
    mode = archive.GetDiskSpeedLimitMode();
  } else if (stream.IsNetwork() || stream.IsStorserv() || stream.IsOnlineStorage()) {
    limit = archive.GetNetSpeedLimit();
    mode = archive.GetNetSpeedLimitMode();
  } else {
    return 0;
  }
  if (mode == 0) return limit < 100 ? -static_cast<long long>(limit) : 0;
  return static_cast<long long>(limit) * 1024;
}

Common::Error MakeOpenArchiveError(unsigned long long location, unsigned int result, const Processor::String& text) {
  struct Row {
    unsigned int code;
    const unsigned short* message;
  };
  Row row{};
  switch (result) {
    case ImageArchive::kOpened: return Common::Error();
    case ImageArchive::kPasswordRejected: row = {0x103FA, TEXT_ERROR_INCORRECT_PASSWORD}; break;
    case ImageArchive::kNoArchive: row = {0x10439, TEXT_ERROR_OPEN_ERROR_NO_MEDIA}; break;
    case ImageArchive::kStreamFailed: row = {0x1043A, TEXT_ERROR_OPEN_ERROR_STREAM_OPEN}; break;
    case ImageArchive::kPitNotFound: row = {0x103EA, TEXT_ERROR_ARCHIVE_PIT_NOT_FOUND}; break;
    case ImageArchive::kLogonFailed: {
      const Processor::Variant args[] = {Processor::Variant(text)};
      const Processor::String message =
          Processor::FormatMessageText(Processor::String(TEXT_ERROR_LOGON_INCORRECT), args, 1);
      return Common::Error(location, 0x103F7, message.ToWString().c_str());
    }
    case ImageArchive::kClosed: row = {0x1043B, TEXT_ERROR_OPEN_CLOSED}; break;
    case ImageArchive::kServerBusy: row = {0x1043C, TEXT_ERROR_OPEN_STORSERV_CONNECTIONS_LIMIT}; break;
    default: row = {0x1043D, TEXT_ERROR_UNKNOWN_OPEN_ERROR}; break;
  }
  return Common::Error(location, row.code, row.message);
}

Processor::String GetImageStreamName(const Common::Uri& uri) {
  Common::WString directory, name;
  ::Backup::Utils::ExtractFileName(directory, name, uri);
  return Processor::String(name);
}

Processor::String GetPlaceUri(const Common::Uri& uri) {
  Common::WString directory, name;
  ::Backup::Utils::ExtractFileName(directory, name, uri);
  return Processor::String(directory);
}

}  // namespace DaProcessor
