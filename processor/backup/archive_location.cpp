#include "processor/backup/archive_location.h"

#include <cstring>

#include "backup/volume_ioctl.h"
#include "common/trace.h"
#include "enterprise/backup/places2/place.h"
#include "enterprise/backup/places2/place_params.h"
#include "enterprise/backup/places2/schemes.h"
#include "enterprise/backup/utils/extract_file_name.h"
#include "enterprise/file_manager/vfs/vfs.h"
#include "file/unix/unixnet/smb_browsing.h"
#include "processor/backup/archive_callbacks.h"
#include "processor/backup/backup.h"
#include "processor/backup/image_archive.h"
#include "processor/diskadm/support.h"

namespace DaProcessor {

namespace archive_location_cpp { namespace {

Common::WString Wide(const char* text) {
  Common::WString out;
  for (; *text; ++text) out.push_back(static_cast<unsigned char>(*text));
  return out;
}

ImageArchive& Owner(const ImageStream& stream) {
  ImageArchive* owner = stream._GetOwner();
  if (!owner) Processor::RaiseNullReferenceException();
  return *owner;
}

} }  // namespace archive_location_cpp

ArchiveLocation::ArchiveLocation(ImageArchive* owner, const Processor::String& uri)
    : ImageStream(owner), m_text(uri.ToWString()), m_uri(m_text) {}

ArchiveLocation::~ArchiveLocation() {
  // The archive data and the policy refer to the location's place: they go
  // first, the location last.
  m_archiveData.reset();
  m_accessPolicy.reset();
  m_credentials.reset();
  m_rootDir.reset();
  m_location.Reset();
}

Common::WString ArchiveLocation::ShownUri() const { return FileManagement::UriTextWithoutPassword(m_text); }

// ---------------------------------------------------------------------------
// Opening.

Processor::AutoRef<::Backup::Location> ArchiveLocation::OpenBackupLocation() const {
  return ::Backup::Location::Open(m_text, true);
}

Processor::AutoRef<::Backup::Location> ArchiveLocation::DoOpenLocation() const {
  Processor::AutoRef<::Backup::Location> location = OpenBackupLocation();
  if (!location) Processor::RaiseNullReferenceException();
  if (m_credentials) location->SetCredentials(*m_credentials);
  ImageArchive& owner = archive_location_cpp::Owner(*this);
  location->SetReadCallback(CreateReadArchiveCallback(&owner));
  location->SetWriteCallback(CreateWriteArchiveCallback(&owner));
  return location;
}

::Backup::Impl::ArchiveData& ArchiveLocation::ArchiveData() {
  if (!m_archiveData) {
    if (!m_location) Processor::RaiseNullReferenceException();
    m_archiveData = m_location->CreateArchiveData(::Backup::Impl::ArchiveType(ImageArchive::kNotOpened),
                                                  GetImageStreamName(), false);
    if (!m_archiveData) Processor::RaiseNullReferenceException();
  }
  return *m_archiveData;
}

void ArchiveLocation::PreparePlace(long long size) {
  if (m_location) return;
  Processor::AutoRef<::Backup::Impl::Location> location = DoOpenLocation().QueryInterface<::Backup::Impl::Location>();
  if (!location) Processor::RaiseNullReferenceException();
  m_location = location;

  ImageArchive& owner = archive_location_cpp::Owner(*this);
  m_parameters.speedLimit = GetWriteSpeed();
  m_parameters.splitSize = size;
  m_parameters.noCacheFlag = !owner.GetCacheNetworkWrite();
  m_parameters.firstVolumeFlag = owner.GetSilentMediaAllowed();
  m_location->SetParameters(m_parameters);

  // A multi-full archive's streams are archive data of their own, made by
  // its accessor with these settings; only a plain location's stream is a
  // file of the one archive data's place.
  if (HoldsStreamAsFile()) {
    ::Backup::Impl::ArchiveData& data = ArchiveData();
    if (Places::Place* place = data.GetPlace()) place->SetParameters(m_parameters);
  }

  if (!owner.GetPlaceParameters().empty()) {
    Places::PlaceParameters parameters;
    parameters.Deserialize(owner.GetPlaceParameters());
    if (const auto* backup = IsBackupOperation(&owner) ? dynamic_cast<const DaProcessor::Backup*>(&owner) : nullptr)
      parameters.allow_overwrite_tape = backup->GetOverwriteTapeAllowed();
    m_location->SetPlaceParameters(parameters);
  }

  std::unique_ptr<i_dir> root = m_location->GetRootDirectory();
  if (root && !root->IsErrorPending()) {
    std::unique_ptr<rio_dir> opened(root->OpenRIODir());
    if (opened) m_rootDir = std::move(opened);
  }
}

void ArchiveLocation::PrepareLocation() {
  if (!m_location) Processor::RaiseNullReferenceException();
  std::unique_ptr<i_dir> root = m_location->GetRootDirectory();
}

std::unique_ptr<StreamAccessPolicy> ArchiveLocation::CreateStreamAccessPolicy() {
  ::Backup::Impl::ArchiveData& data = ArchiveData();
  Places::Place* place = data.GetPlace();
  if (!place) Processor::RaiseNullReferenceException();
  return DaProcessor::CreateStreamAccessPolicy(*place, GetImageStreamName(), archive_location_cpp::Owner(*this), *this);
}

std::unique_ptr<StreamAccessPolicy> TapeArchiveLocation::CreateStreamAccessPolicy() {
  if (!GetLocation()) Processor::RaiseNullReferenceException();
  return std::make_unique<DefaultStreamAccessPolicy>(
      std::make_unique<TapeStreamAccessor>(Processor::AutoRef<::Backup::Impl::Location>(GetLocation()), GetParameters()),
      std::make_shared<DefaultStreamAccessEventHandler>(*this), GetImageStreamName());
}

std::unique_ptr<StreamAccessPolicy> RemovableArchiveLocation::CreateStreamAccessPolicy() {
  if (!GetLocation()) Processor::RaiseNullReferenceException();
  return std::make_unique<DefaultStreamAccessPolicy>(
      std::make_unique<RemovableStreamAccessor>(Processor::AutoRef<::Backup::Impl::Location>(GetLocation()),
                                                GetParameters()),
      std::make_shared<DefaultStreamAccessEventHandler>(*this), GetImageStreamName());
}

std::unique_ptr<o_file> ArchiveLocation::_CreateWriter(bool& append, long long size, Common::Error& error) {
  try {
    PreparePlace(size);
    if (!m_accessPolicy) m_accessPolicy = CreateStreamAccessPolicy();
    const bool asked = append;
    Common::Error failed;
    std::unique_ptr<o_file> file = m_accessPolicy->CreateWriter(append, size, failed);
    if (!file) {
      error = failed;
      return nullptr;
    }
    if (append != asked) UpdatePlaceParameters(append ? 1u : 0u);
    return file;
  } catch (const Common::Error& failed) {
    Common::Event(Common::kEventError, failed);
    error = failed;
    return nullptr;
  }
}

std::unique_ptr<ri_file> ArchiveLocation::_CreateReader(const Guid& id, Common::Error& error) {
  try {
    PreparePlace(0x7FFFFFFFFFFFFFFFll);
    if (!m_accessPolicy) m_accessPolicy = CreateStreamAccessPolicy();
    return m_accessPolicy->CreateReader(id);
  } catch (const Common::Error& failed) {
    Common::Event(Common::kEventError, failed);
    error = failed;
    return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Names.

Common::WString ArchiveLocation::GetPlaceUri() const {
  Common::WString directory, name;
  ::Backup::Utils::ExtractFileName(directory, name, m_uri);
  return directory;
}

Common::WString ArchiveLocation::GetImageStreamName() const {
  Common::WString directory, name;
  ::Backup::Utils::ExtractFileName(directory, name, m_uri);
  return name;
}

Common::WString TapeArchiveLocation::GetImageStreamName() const { return GetUriText(); }
Common::WString RemovableArchiveLocation::GetImageStreamName() const { return GetUriText(); }

bool ArchiveLocation::GetPath(Processor::String& path) const {
  path = Processor::String(ShownUri());
  return true;
}

bool ArchiveLocation::GetArchiveUri(Processor::String& placeUri, Processor::String& name) const {
  const Common::WString place = GetPlaceUri();
  placeUri = Processor::String(place);
  name = Processor::String(GetImageStreamName());
  return !place.empty();
}

// ---------------------------------------------------------------------------
// The medium.

bool ArchiveLocation::IsStorserv() const { return m_uri.Scheme() == Places::GetBspLiteral(); }
bool ArchiveLocation::IsFtp() const { return m_uri.Scheme() == Places::GetFtpLiteral(); }
bool ArchiveLocation::IsHidden() const {
  return m_uri.Scheme() == Places::GetVelmLiteral() && m_uri.Path() == archive_location_cpp::Wide("/") + Places::GetNookLiteral();
}
bool ArchiveLocation::IsOnlineStorage() const { return Places::IsOnlineSubaccountUri(m_text); }

bool ArchiveLocation::IsNetworkPlaceUri() const {
  try {
    const Common::WString text = GetPlaceUri();
    if (text.empty()) return false;
    const Common::Uri place(text);
    return place.Scheme() == archive_location_cpp::Wide("smb") || place.Scheme() == Places::GetNfsLiteral() ||
           (place.Scheme() == Places::GetFileLiteral() && !place.Host().empty());
  } catch (const Common::Error&) {
    return false;
  }
}

unsigned int ArchiveLocation::GetPlaceDriveType() const {
  constexpr unsigned int kUndetermined = 137;
  if (IsStorserv() || IsFtp() || IsHidden()) return kUndetermined;
  if (IsNetworkPlaceUri() || IsOnlineStorage()) return kUndetermined;
  try {
    Processor::AutoRef<::Backup::Location> location = DoOpenLocation();
    std::unique_ptr<i_dir> root = location->GetRootDirectory();
    if (!root || root->IsErrorPending()) return kUndetermined;
    return static_cast<unsigned int>(root->DriveType());
  } catch (const Common::Error& error) {
    Common::Event(Common::kEventDebug, error);
    return kUndetermined;
  }
}

bool ArchiveLocation::IsRemovable() const {
  const unsigned int type = GetPlaceDriveType();
  return type == FILE_TYPE_FLOPPY_DRIVE || type == FILE_TYPE_REMOVABLE_DRIVE;
}

bool ArchiveLocation::IsCDRecorder() const {
  const unsigned int type = GetPlaceDriveType();
  return type == FILE_TYPE_CDROM_DRIVE || type == FILE_TYPE_CDRW_DRIVE;
}

bool ArchiveLocation::IsNetwork() const { return IsNetworkPlaceUri() || GetPlaceDriveType() == FILE_TYPE_PROXY_DRIVE; }

bool ArchiveLocation::IsISArchive() const {
  ImageArchive* owner = _GetOwner();
  if (!owner || IsBackupOperation(owner)) return false;
  if (Places::IsOnlineSubaccountUri(m_text) || Places::IsNookStorageUri(m_text) || Places::IsTapeStorageUri(m_text))
    return false;
  return GetCompositeType(*owner, Processor::String(m_text)) == 100;
}

bool ArchiveLocation::IsLSRArchive() const {
  ImageArchive* owner = _GetOwner();
  if (!owner || IsBackupOperation(owner)) return false;
  if (Places::IsOnlineSubaccountUri(m_text) || Places::IsNookStorageUri(m_text) || Places::IsTapeStorageUri(m_text))
    return false;
  return GetCompositeType(*owner, Processor::String(m_text)) == 101;
}

long long ArchiveLocation::GetWriteSpeed() {
  ImageArchive& owner = archive_location_cpp::Owner(*this);
  return ComputeSpeedLimit(owner, *this);
}

// ---------------------------------------------------------------------------
// Credentials.

bool ArchiveLocation::Logon(const Processor::String& user, const Processor::String& password) {
  const Common::Credentials given{user.ToWString(), password.ToWString()};
  // The location took its credentials when it opened: the same ones again
  // (an archive opened anew after Close) change nothing, others cannot
  // reach it any more.
  if (m_location) return m_credentials ? *m_credentials == given : given.IsEmpty();
  // No credentials leave the user a URI names in place.
  if (given.IsEmpty()) {
    m_credentials.reset();
    return true;
  }
  m_credentials = std::make_unique<Common::Credentials>(given);
  return true;
}

bool ArchiveLocation::GetUsername(Processor::String& user) const {
  if (!m_credentials) return false;
  user = Processor::String(m_credentials->user);
  return true;
}

bool ArchiveLocation::GetPassword(Processor::String& password) const {
  if (!m_credentials) return false;
  password = Processor::String(m_credentials->password);
  return true;
}

bool ArchiveLocation::GetLoginInfo(get_login_info_ioctl& info) {
  if (!m_location || !m_rootDir || m_rootDir->IsErrorPending()) return false;
  m_rootDir->IOCTL(info);
  return !m_rootDir->IsErrorPending();
}

// ---------------------------------------------------------------------------
// The recorder and the deduplicating store.

void ArchiveLocation::SaveRecorderInfo(file_object* file) {
  if (!file) return;
  backupmedia::target_recorder_ioctl request;
  request.code = backupmedia::kIoctlTargetRecorderInfo;
  file->IOCTL(request);
  const Common::Error error = file->GetError();
  // Both answerers hand out a whole recorder record.
  if (error.GetCode() == 0 && request.recorder)
    std::memcpy(&m_recorderInfo, request.recorder, sizeof m_recorderInfo);
}

std::unique_ptr<::Backup::Impl::ArchiveData> ArchiveLocation::FreshArchiveData() const {
  if (!m_location) return nullptr;
  try {
    return m_location->CreateArchiveData(::Backup::Impl::ArchiveType(ImageArchive::kNotOpened), GetImageStreamName(),
                                         false);
  } catch (const Common::Error& error) {
    // A name the location has no archive data for offers no store.
    Common::Event(Common::kEventDebug, error);
    return nullptr;
  }
}

Deduplication::FileRestoreDedupCallback* ArchiveLocation::GetFileRestoreDedupCallback() {
  std::unique_ptr<::Backup::Impl::ArchiveData> data = FreshArchiveData();
  return data ? static_cast<Deduplication::FileRestoreDedupCallback*>(data->GetFileRestoreDedupCallback()) : nullptr;
}

RaderidaVedavid::RemoteDedupFactory* ArchiveLocation::GetRemoteDedupFactory() {
  std::unique_ptr<::Backup::Impl::ArchiveData> data = FreshArchiveData();
  return data ? static_cast<RaderidaVedavid::RemoteDedupFactory*>(data->GetRemoteDedupFactory()) : nullptr;
}

// ---------------------------------------------------------------------------

std::unique_ptr<ImageStream> CreateArchiveLocation(ImageArchive* archive, const Processor::String& uri) {
  const Common::WString text = uri.ToWString();
  if (Places::IsTapeStorageUri(text)) return std::make_unique<TapeArchiveLocation>(archive, uri);
  if (Removable::IsMultiFullArchiveUri(text)) return std::make_unique<RemovableArchiveLocation>(archive, uri);
  return std::make_unique<ArchiveLocation>(archive, uri);
}

}  // namespace DaProcessor
