#include "enterprise/backup/impl/location_impl.h"

#include <list>
#include <string_view>
#include <vector>

#include "backup/volume_info.h"
#include "common/latin_text.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "enterprise/backup/impl/accessor_repository.h"
#include "enterprise/backup/impl/archive_creator.h"
#include "enterprise/backup/impl/archive_data_impl.h"
#include "enterprise/backup/impl/meta_info_directory.h"
#include "enterprise/backup/places2/places_error.h"
#include "enterprise/backup/places2/schemes.h"
#include "enterprise/backup/utils/extract_file_name.h"
#include "file/dir_helpers.h"
#include "file/file_error.h"

namespace Backup::Impl {

namespace location_impl_cpp { namespace {

constexpr unsigned int kOpticalDrive = 133;
constexpr unsigned int kRewritableOpticalDrive = 134;

Common::Error FieldError(unsigned long long location, unsigned int code, const unsigned short* message,
                         const char* field, const Common::WString& value) {
  const Common::ErrorFieldValue fields[] = {
      {field, Common::ErrorFieldType::Wide, 0, {}, std::basic_string_view<unsigned short>(value)},
  };
  std::basic_string_view<unsigned short> text;
  if (message) text = message;
  return Common::MakeFieldError(location, code, text, std::string(field) + ",$module", fields, 1);
}

// The names of the regular files directly in `dir`.
std::vector<Common::WString> ListFiles(i_dir& dir) {
  std::vector<Common::WString> names;
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  dir.ClearError();
  if (!it) return names;
  for (; !it->IsErrorPending(); it->Next()) {
    if (it->FileType() == FILE_TYPE_REGULAR && it->FileName()) names.emplace_back(it->FileName());
  }
  return names;
}

void RemoveFile(rio_dir& root, const Common::WString& name) {
  root.Remove(name.c_str());
  if (!root.IsErrorPending()) return;
  Common::Error error(COMMON_LOCATION, kFailedToDeleteDirectoryCode, TEXT_ERROR_FAILED_TO_DELETE_DIRECTORY_OF_LOCATION);
  error.AddSuberror(root.GetError());
  RaiseLocationError(error);
}

std::unique_ptr<rio_dir> OpenRootForDelete(LocationBase& location) {
  std::unique_ptr<i_dir> root = location.GetRootDirectory();
  if (!root) {
    RaiseLocationError(Common::Error(COMMON_LOCATION, kLocationNotAvailableCode, TEXT_ERROR_LOCATION_IS_NOT_AVAILABLE));
  }
  std::unique_ptr<rio_dir> writable(root->OpenRIODir());
  if (!writable || writable->IsErrorPending()) {
    Common::Error error(COMMON_LOCATION, kLocationNotAvailableCode, TEXT_ERROR_LOCATION_IS_NOT_AVAILABLE);
    if (writable && writable->IsErrorPending())
      error.AddSuberror(writable->GetError());
    else if (root->IsErrorPending())
      error.AddSuberror(root->GetError());
    RaiseLocationError(error);
  }
  return writable;
}

} }  // namespace location_impl_cpp

void RaiseLocationError(const Common::Error& error) {
  Common::Event(Common::kEventDebug, error);
  throw error;
}

void RaiseNotSupported(unsigned long long location) {
  RaiseLocationError(Common::Error(location, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
}

void RaiseInvalidUri(unsigned long long location, const Common::WString& name) {
  RaiseLocationError(location_impl_cpp::FieldError(location, kInvalidUriCode, TEXT_ERROR_INVALID_URI, "name", Places::ShownUriText(name)));
}


// --- LocationBase ---------------------------------------------------------

LocationBase::LocationBase(std::shared_ptr<Places::Place> place) : m_place(std::move(place)) {
  if (!m_place) Processor::RaiseNullReferenceException();
}

LocationBase::~LocationBase() = default;

Common::Uri LocationBase::Uri() const { return m_place->Uri(); }

void LocationBase::SetCredentials(const Common::Credentials& credentials) { m_place->SetCredentials(credentials); }

std::unique_ptr<ArchiveEnumerator> LocationBase::EnumArchives(const Common::WString&, bool tolerant) {
  std::list<Processor::ResultRef<Archive>> archives;
  std::unique_ptr<ArchiveDataEnumerator> data = EnumArchiveData();
  // No accessor that reads an archive's format is registered: the tolerant
  // list leaves every archive out, the strict one fails at the first.
  if (data && data->IsValid() && !tolerant) RaiseNotSupported(COMMON_LOCATION);
  return Bravnik::CreateContainerRefObjectEnumerator(archives);
}

Processor::ResultRef<Archive> LocationBase::OpenArchiveById(const Common::WString& id,
                                                            const Common::WString& password) {
  return Impl::OpenArchiveById(*this, id, password);
}

void LocationBase::SetReadCallback(std::unique_ptr<ArchiveCallback> callback) {
  m_place->SetReadCallback(std::move(callback));
}

void LocationBase::SetWriteCallback(std::unique_ptr<ArchiveCallback> callback) {
  m_place->SetWriteCallback(std::move(callback));
}

std::shared_ptr<ArchiveCallback> LocationBase::GetReadCallback() const { return m_place->GetReadCallback(); }
std::shared_ptr<ArchiveCallback> LocationBase::GetWriteCallback() const { return m_place->GetWriteCallback(); }

Common::WString LocationBase::GenerateArchivePath(ArchiveType type, const Common::WString& baseName, bool addDate) {
  return GetArchivePath(GenerateArchiveName(type, baseName, addDate));
}

std::unique_ptr<i_dir> LocationBase::GetMetaInfoDirectory() { return Impl::GetMetaInfoDirectory(*m_place); }

std::unique_ptr<i_dir> LocationBase::GetRootDirectory() { return m_place->AsDir(); }

void LocationBase::SetPlaceParameters(const Places::PlaceParameters& parameters) {
  m_place->SetPlaceParameters(parameters);
}

Places::PlaceParameters LocationBase::GetPlaceParameters() const { return m_place->GetPlaceParameters(); }

void LocationBase::SetParameters(const MultiFileArchiveParameters& parameters) { m_place->SetParameters(parameters); }

MultiFileArchiveParameters LocationBase::GetParameters() const { return m_place->GetParameters(); }

void LocationBase::Delete() {
  std::unique_ptr<rio_dir> root = location_impl_cpp::OpenRootForDelete(*this);
  DeleteArchiveVolumes(*root);
}

void LocationBase::CheckForAvailability() const {
  std::unique_ptr<i_dir> root = m_place->AsDir();
  if (root && !root->IsErrorPending()) {
    if (IsDirectoryExists(*root)) return;
    const unsigned int type = static_cast<unsigned int>(root->DriveType());
    root->ClearError();
    if (type == location_impl_cpp::kOpticalDrive || type == location_impl_cpp::kRewritableOpticalDrive) return;
  }
  Common::Error error(COMMON_LOCATION, kLocationNotAvailableCode, TEXT_ERROR_LOCATION_IS_NOT_AVAILABLE);
  if (root && root->IsErrorPending()) error.AddSuberror(root->GetError());
  RaiseLocationError(error);
}

Common::WString LocationBase::GetPlaceUri() const { return Uri().AsString(); }

std::unique_ptr<ArchiveData> LocationBase::CreateArchiveData(ArchiveType type, const Common::WString& name,
                                                            bool generateName) {
  return CreateArchiveData(generateName ? GenerateArchiveName(type, name, true) : name);
}

std::unique_ptr<ArchiveData> LocationBase::CreateArchiveData(const Common::WString& name) {
  // The name is a file of this folder: nothing in it may reach elsewhere.
  if (!Utils::IsSafeFileName(name)) RaiseInvalidUri(COMMON_LOCATION, name);
  return std::make_unique<ArchiveDataImpl>(Processor::SafeRef<LocationBase>(this), name);
}

std::unique_ptr<ArchiveData> LocationBase::OpenArchiveData(const Common::WString& name) {
  if (!name.empty()) return CreateArchiveData(name);
  std::unique_ptr<ArchiveDataEnumerator> archives = EnumArchiveData();
  if (archives && archives->IsValid()) return archives->Value();
  RaiseLocationError(Common::Error(COMMON_LOCATION, kArchiveDataNotFoundCode, TEXT_ERROR_ARCHIVE_DATA_NOT_FOUND));
}

std::unique_ptr<ArchiveDataEnumerator> LocationBase::EnumArchiveData() const {
  return std::make_unique<ArchiveDataEnumImpl>(Processor::SafeRef<LocationBase>(const_cast<LocationBase*>(this)));
}

Processor::ResultRef<ArchiveCreator> LocationBase::BeginArchiveCreation(ArchiveType type, const Common::WString& name,
                                                                        const Common::WString& password,
                                                                        Crypto::Algorithm algorithm) {
  CheckForAvailability();
  return Backup::CreateSimpleArchiveCreator(Processor::SafeRef<Location>(this), type, name, password, algorithm);
}

// --- FolderLocation -------------------------------------------------------

FolderLocation::FolderLocation(std::shared_ptr<Places::Place> place) : LocationBase(std::move(place)) {}
FolderLocation::~FolderLocation() = default;

Common::WString FolderLocation::GetArchivePath(const Common::WString& name) {
  return AddFileNameToUri(GetPlaceUri(), name);
}

Common::WString FolderLocation::GenerateArchiveName(ArchiveType type, const Common::WString& baseName, bool addDate) {
  return CreateFolderNameGenerator(baseName, addDate)->Generate(type);
}

void FolderLocation::DeleteArchiveVolumes(rio_dir& root) {
  for (const Common::WString& name : location_impl_cpp::ListFiles(root)) {
    ArchiveVolumeInfo info;
    const bool volume = GetArchiveVolumeInfo(&root, name.c_str(), info).IsSuccess();
    root.ClearError();
    if (volume) location_impl_cpp::RemoveFile(root, name);
  }
}

// --- VfsLocation ----------------------------------------------------------

VfsLocation::VfsLocation(std::shared_ptr<Places::Place> place) : FolderLocation(std::move(place)) {}
VfsLocation::~VfsLocation() = default;

Common::WString VfsLocation::GetArchivePath(const Common::WString& name) {
  Common::Uri uri = Uri();
  // A path in the query takes the name as the file system spells it; a URI
  // there takes it as its own scheme wants.
  if (Utils::HasWrittenScheme(uri.Query())) {
    uri.SetQuery(AddFileNameToUri(uri.Query(), name));
  } else {
    if (!Utils::IsSafeFileName(name)) RaiseInvalidUri(COMMON_LOCATION, name);
    uri.SetQuery(AppendPathSeparator(uri.Query()) + name);
  }
  return uri.AsString();
}

// --- NookLocation ---------------------------------------------------------

NookLocation::NookLocation(std::shared_ptr<Places::Place> place, bool ownNames)
    : FolderLocation(std::move(place)), m_ownNames(ownNames) {}
NookLocation::~NookLocation() = default;

Common::WString NookLocation::GetArchivePath(const Common::WString& name) {
  if (!Utils::IsSafeFileName(name)) RaiseInvalidUri(COMMON_LOCATION, name);
  Common::Uri uri = Uri();
  uri.SetFragment(name);
  return uri.AsString();
}

Common::WString NookLocation::GenerateArchiveName(ArchiveType type, const Common::WString& baseName, bool addDate) {
  if (!m_ownNames) return FolderLocation::GenerateArchiveName(type, baseName, addDate);
  return CreateNookNameGenerator(GetPlace()->AsDir())->Generate(type);
}

// --- FileLocation ---------------------------------------------------------

FileLocation::FileLocation(Processor::SafeRef<Backup::Location> parent, std::shared_ptr<Places::Place> place,
                           const Common::WString& fileName)
    : LocationBase(std::move(place)), m_parent(parent.get(), this), m_fileName(fileName),
      m_uri(parent->GetArchivePath(fileName)) {}

FileLocation::~FileLocation() = default;

Common::WString FileLocation::GetArchivePath(const Common::WString& name) { return m_parent.Get()->GetArchivePath(name); }

Common::WString FileLocation::GenerateArchiveName(ArchiveType type, const Common::WString&, bool addDate) {
  return CreateFileNameGenerator(m_fileName, addDate)->Generate(type);
}

std::unique_ptr<ArchiveData> FileLocation::CreateArchiveData(ArchiveType, const Common::WString&, bool) {
  return std::make_unique<FileArchiveDataImpl>(Processor::SafeRef<LocationBase>(this), m_fileName);
}

std::unique_ptr<ArchiveData> FileLocation::CreateArchiveData(const Common::WString&) {
  return std::make_unique<FileArchiveDataImpl>(Processor::SafeRef<LocationBase>(this), m_fileName);
}

std::unique_ptr<ArchiveData> FileLocation::OpenArchiveData(const Common::WString& name) {
  if (name.empty() || name == m_fileName || Common::Uri(name).AsString() == m_uri.AsString())
    return CreateArchiveData(name);
  RaiseInvalidUri(COMMON_LOCATION, name);
}

std::unique_ptr<ArchiveDataEnumerator> FileLocation::EnumArchiveData() const {
  return std::make_unique<FileArchiveDataEnumImpl>(Processor::SafeRef<LocationBase>(const_cast<FileLocation*>(this)),
                                                   m_fileName);
}

void FileLocation::DeleteArchiveVolumes(rio_dir& root) {
  ArchiveVolumeInfo own;
  const bool volume = GetArchiveVolumeInfo(&root, m_fileName.c_str(), own).IsSuccess();
  root.ClearError();
  if (!volume) return;
  for (const Common::WString& name : location_impl_cpp::ListFiles(root)) {
    ArchiveVolumeInfo info;
    const bool found = GetArchiveVolumeInfo(&root, name.c_str(), info).IsSuccess();
    root.ClearError();
    if (found && info.archiveId == own.archiveId) location_impl_cpp::RemoveFile(root, name);
  }
}

// --- helpers --------------------------------------------------------------

Processor::ResultRef<Archive> OpenArchiveById(Location& location, const Common::WString& id,
                                             const Common::WString& password) {
  location.CheckForAvailability();
  Common::Error cause;
  if (auto* own = dynamic_cast<Impl::Location*>(&location)) {
    try {
      return OpenArchive(*CreateArchiveDataOpener(*own, id), password);
    } catch (const Common::Error& error) {
      cause = error;
    }
  } else {
    cause = Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  }
  // The ids are archive paths as often as not: no password into the record.
  Common::Error error =
      location_impl_cpp::FieldError(COMMON_LOCATION, kCannotOpenArchiveByIdCode, TEXT_ERROR_CANNOT_OPEN_ARCHIVE_BY_ID, "id",
                 Places::ShownUriText(id));
  error.AddSuberror(cause);
  RaiseLocationError(error);
}

Common::WString AppendPathSeparator(const Common::WString& text) {
  if (!text.empty() && (text.back() == '/' || text.back() == '\\')) return text;
  return text + Common::LatinToWString("/");
}

Common::WString AddFileNameToUri(const Common::WString& location, const Common::WString& name) {
  if (!Utils::IsSafeFileName(name)) RaiseInvalidUri(COMMON_LOCATION, name);
  if (location.empty()) return name;
  Common::Uri uri(location);
  if (uri.Scheme() == Places::GetVelmLiteral()) {
    // The name goes into the query as it stands, so nothing in it may change
    // how the query splits or walk out of the folder.
    if (name.find_first_of(Common::LatinToWString("#?")) != Common::WString::npos || name.find(Common::LatinToWString("..")) != Common::WString::npos)
      RaiseInvalidUri(COMMON_LOCATION, name);
    uri.SetQuery(AppendPathSeparator(uri.Query()) + name);
    return uri.AsString();
  }
  return AppendPathSeparator(location) + Common::EncodeSymbols(name, 0);
}

bool IsDirectoryExists(i_dir& dir) {
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  if (!it) return false;
  return !it->IsErrorPending() || it->PeekError().GetCode() == File::kEof;
}

}  // namespace Backup::Impl

namespace Backup::Utils {

void DeleteDirectory(i_dir& dir, bool keepDirectory) {
  std::unique_ptr<rio_dir> writable(dir.OpenRIODir());
  if (writable) RemoveDirRecursive(writable.get(), keepDirectory);
  std::unique_ptr<i_dir::iterator> it(keepDirectory ? dir.GetIterator() : dir.GetSelfIterator());
  dir.ClearError();
  if (!it || it->IsErrorPending()) return;
  Impl::RaiseLocationError(Common::Error(COMMON_LOCATION, Impl::kFailedToDeleteDirectoryCode,
                                         TEXT_ERROR_FAILED_TO_DELETE_DIRECTORY_OF_LOCATION));
}

}  // namespace Backup::Utils
