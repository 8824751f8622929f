#include "enterprise/backup/impl/location_factory_impl.h"

#include <map>

#include "common/latin_text.h"
#include "common/text_table.h"
#include "enterprise/backup/impl/archive_creator.h"
#include "enterprise/backup/impl/bsp_location.h"
#include "enterprise/backup/places2/place_factory.h"
#include "enterprise/backup/places2/places_error.h"
#include "enterprise/backup/places2/schemes.h"
#include "enterprise/backup/utils/extract_file_name.h"

namespace Places {

Common::WString GetSmbLiteral() { return Common::LatinToWString("smb"); }
Common::WString GetVaultrelLiteral() { return Common::LatinToWString("vaultrel"); }

}  // namespace Places

namespace Backup {

namespace location_factory_impl_cpp { namespace {

using WString = Common::WString;
using LocationRef = Processor::ResultRef<Location>;

WString SlashAnd(const WString& word) { return Common::LatinToWString("/") + word; }

[[noreturn]] void RaiseUnknownScheme(unsigned long long location, const WString& text) {
  Places::RaisePlacesError(Places::PlacesError(location, Places::kUnknownSchemeCode, TEXT_UNKNOWN_SCHEME_SPECIFIED, text));
}

using UriCtor = LocationRef (*)(const Common::Uri&, bool);
using PlaceCtor = LocationRef (*)(std::shared_ptr<Places::Place>);

// Built once, read-only afterwards.
const std::map<WString, UriCtor>& LocationCtorRepository() {
  static const std::map<WString, UriCtor>* table = new std::map<WString, UriCtor>{
      {Places::GetFileLiteral(), &LocationFactory::CreateFileLocation},
      {Places::GetFtpLiteral(), &LocationFactory::CreateFileLocation},
      {Places::GetActiveFtpLiteral(), &LocationFactory::CreateFileLocation},
      {Places::GetSftpLiteral(), &LocationFactory::CreateFileLocation},
      {Places::GetSmbLiteral(), &LocationFactory::CreateFileLocation},
      {Places::GetBspLiteral(), &LocationFactory::CreateBspLocation},
      {Places::GetVelmLiteral(), &LocationFactory::CreateVelmLocation},
      {Common::LatinToWString("avfs"), &LocationFactory::CreateFileLocation},
      {Places::GetNfsLiteral(), &LocationFactory::CreateFileLocation},
  };
  return *table;
}

const std::map<WString, PlaceCtor>& LocationCtorRepositoryEx() {
  static const std::map<WString, PlaceCtor>* table = new std::map<WString, PlaceCtor>{
      {Places::GetFileLiteral(), &LocationFactory::CreateFolderLocation},
      {Places::GetFtpLiteral(), &LocationFactory::CreateFolderLocation},
      {Places::GetActiveFtpLiteral(), &LocationFactory::CreateFolderLocation},
      {Places::GetSftpLiteral(), &LocationFactory::CreateFolderLocation},
      {Places::GetSmbLiteral(), &LocationFactory::CreateFolderLocation},
      {Places::GetNfsLiteral(), &LocationFactory::CreateFolderLocation},
      {Places::GetBspLiteral(), &LocationFactory::CreateBspLocation},
      {Places::GetVelmLiteral(), &LocationFactory::CreateVelmLocation},
      {Common::LatinToWString("avfs"), &LocationFactory::CreateVfsLocation},
  };
  return *table;
}

Processor::ResultRef<Impl::Location> AsImplLocation(const LocationRef& location) {
  Processor::ResultRef<Impl::Location> impl = location.QueryInterface<Impl::Location>();
  if (!impl) Processor::RaiseNullReferenceException();
  return impl;
}

template <class Kind, class... Args>
LocationRef Make(Args&&... args) {
  Processor::AutoRef<Kind> made(new Kind(std::forward<Args>(args)...));
  if (!made) throw std::bad_alloc();
  return LocationRef(made);
}

} }  // namespace location_factory_impl_cpp

Common::Uri LocationUriOfText(const location_factory_impl_cpp::WString& text) {
  if (!Utils::HasWrittenScheme(text)) {
    // A path is never parsed: any name a local folder may have stays valid.
    Common::Uri local(Common::LatinToWString("avfs:/local"));
    local.SetQuery(text);
    return local;
  }
  const Common::Uri parsed(text);
  const location_factory_impl_cpp::WString& scheme = parsed.Scheme();
  if (location_factory_impl_cpp::LocationCtorRepository().count(scheme) == 0) location_factory_impl_cpp::RaiseUnknownScheme(COMMON_LOCATION, text);
  Places::EnableDefaultPlaces();
  if (!Places::AccessorsRegistry::HasAccessor(scheme)) location_factory_impl_cpp::RaiseUnknownScheme(COMMON_LOCATION, text);
  return parsed;
}

// --- Location -------------------------------------------------------------

location_factory_impl_cpp::LocationRef Location::Open(const location_factory_impl_cpp::WString& text, bool createBeforeOpen) {
  const Common::Uri uri = LocationUriOfText(text);
  const auto& table = location_factory_impl_cpp::LocationCtorRepository();
  const auto it = table.find(uri.Scheme());
  if (it == table.end()) location_factory_impl_cpp::RaiseUnknownScheme(COMMON_LOCATION, text);
  return it->second(uri, createBeforeOpen);
}

location_factory_impl_cpp::LocationRef Location::Open(std::shared_ptr<Places::Place> place) {
  if (!place) Processor::RaiseNullReferenceException();
  const Common::Uri uri = place->Uri();
  const auto& table = location_factory_impl_cpp::LocationCtorRepositoryEx();
  const auto it = table.find(uri.Scheme());
  if (it == table.end())
    Places::RaisePlacesError(
        Places::PlacesError(COMMON_LOCATION, Places::kUnknownSchemeCode, TEXT_UNKNOWN_SCHEME_SPECIFIED, uri));
  return it->second(std::move(place));
}

Processor::ResultRef<Archive> Location::OpenArchiveByPath(const location_factory_impl_cpp::WString& path, Processor::SafeRef<Location> location,
                                                          const location_factory_impl_cpp::WString& password,
                                                          const Common::Credentials& credentials) {
  location->SetCredentials(credentials);
  std::unique_ptr<ArchiveEnumerator> archives = location->EnumArchives(password, true);
  const auto cannotOpen = [&path]() {
    Places::RaisePlacesError(
        Places::PlacesError(COMMON_LOCATION, Places::kCannotOpenPlaceCode, TEXT_ERROR_CANNOT_OPEN_PLACE, path));
  };
  if (!archives || !archives->IsValid()) cannotOpen();
  location_factory_impl_cpp::WString parsedText;
  try {
    parsedText = Common::Uri(path).AsString();
  } catch (const Common::Error&) {
    parsedText.clear();
  }
  for (; archives->IsValid(); archives->Next()) {
    Processor::ResultRef<Archive> archive = archives->Value();
    if (!archive) cannotOpen();
    const location_factory_impl_cpp::WString where = archive->GetPath();
    if (where == path || (!parsedText.empty() && where == parsedText)) return archive;
  }
  return location->OpenArchiveById(path, password);
}

Processor::ResultRef<Archive> Location::OpenArchiveByPath(const location_factory_impl_cpp::WString& path, const location_factory_impl_cpp::WString& password,
                                                          const Common::Credentials& credentials) {
  location_factory_impl_cpp::LocationRef location = Open(path, true);
  if (!location) Processor::RaiseNullReferenceException();
  return OpenArchiveByPath(path, Processor::SafeRef<Location>(location), password, credentials);
}

location_factory_impl_cpp::LocationRef CreateFolderLocationProxy(const Common::Uri& uri, bool createBeforeOpen) {
  return location_factory_impl_cpp::Make<FolderLocationProxy>(uri, createBeforeOpen);
}

// --- LocationFactory ------------------------------------------------------

std::shared_ptr<Places::Place> LocationFactory::OpenPlace(const Common::Uri& uri) {
  return std::shared_ptr<Places::Place>(Places::PlaceFactory::OpenPlace(uri.AsString(), Common::Credentials()));
}

location_factory_impl_cpp::LocationRef LocationFactory::CreateFileLocation(const Common::Uri& uri, bool createBeforeOpen) {
  return CreateFolderLocationProxy(uri, createBeforeOpen);
}

location_factory_impl_cpp::LocationRef LocationFactory::CreateBspLocation(const Common::Uri& uri, bool) {
  // The place is reached at once: the bsp location needs it.
  return CreateBspLocation(OpenPlace(uri));
}

location_factory_impl_cpp::LocationRef LocationFactory::CreateVelmLocation(const Common::Uri& uri, bool createBeforeOpen) {
  if (uri.Query().empty()) return CreateFolderLocationProxy(uri, createBeforeOpen);
  // The query names the storage; it passes the same scheme test as a text
  // given to Open, so an unknown scheme inside fails here too.
  const Common::Uri inner = LocationUriOfText(uri.Query());
  if (uri.Path() == location_factory_impl_cpp::SlashAnd(Places::GetVaultrelLiteral())) return CreateBspLocation(inner, createBeforeOpen);
  return CreateFolderLocationProxy(inner, createBeforeOpen);
}

location_factory_impl_cpp::LocationRef LocationFactory::CreateFolderLocation(std::shared_ptr<Places::Place> place) {
  return location_factory_impl_cpp::Make<Impl::FolderLocation>(std::move(place));
}

location_factory_impl_cpp::LocationRef LocationFactory::CreateBspLocation(std::shared_ptr<Places::Place> place) {
  return location_factory_impl_cpp::Make<Impl::BspLocation>(std::move(place));
}

location_factory_impl_cpp::LocationRef LocationFactory::CreateVelmLocation(std::shared_ptr<Places::Place> place) {
  const Common::Uri uri = place->Uri();
  if (uri.Path() == location_factory_impl_cpp::SlashAnd(Places::GetNookLiteral())) return CreateNookLocation(std::move(place));
  const Common::Uri inner(uri.Query());
  if (uri.Path() == location_factory_impl_cpp::SlashAnd(Places::GetVaultrelLiteral())) return CreateBspLocation(std::move(place));
  return CreateFolderLocation(std::move(place));
}

location_factory_impl_cpp::LocationRef LocationFactory::CreateVfsLocation(std::shared_ptr<Places::Place> place) {
  return location_factory_impl_cpp::Make<Impl::VfsLocation>(std::move(place));
}

location_factory_impl_cpp::LocationRef LocationFactory::CreateNookLocation(std::shared_ptr<Places::Place> place) {
  return location_factory_impl_cpp::Make<Impl::NookLocation>(std::move(place), false);
}

// --- FolderLocationProxy --------------------------------------------------

FolderLocationProxy::FolderLocationProxy(const Common::Uri& uri, bool createBeforeOpen)
    : m_uri(uri), m_location(static_cast<const Processor::RefObject*>(this)), m_createBeforeOpen(createBeforeOpen) {}

FolderLocationProxy::~FolderLocationProxy() = default;

Processor::ResultRef<Impl::Location> FolderLocationProxy::GetOpenedLocation() const {
  return m_location._MemberRefToAutoRef();
}

std::shared_ptr<Places::Place> FolderLocationProxy::OpenConfiguredPlace(const Common::Uri& uri) const {
  std::shared_ptr<Places::Place> place = LocationFactory::OpenPlace(uri);
  place->SetCredentials(m_credentials);
  place->SetCreateBeforeOpen(m_createBeforeOpen);
  return place;
}

void FolderLocationProxy::DoOpenImpl() const {
  if (Processor::ResultRef<Impl::Location> opened = GetOpenedLocation()) {
    opened->SetCredentials(m_credentials);
    return;
  }
  location_factory_impl_cpp::WString locationText;
  location_factory_impl_cpp::WString fileName;
  if (!Utils::ExtractFileName(locationText, fileName, m_uri)) {
    Processor::ResultRef<Impl::Location> location = location_factory_impl_cpp::AsImplLocation(Backup::Location::Open(OpenConfiguredPlace(m_uri)));
    m_location = location;
    return;
  }

  std::shared_ptr<Places::Place> parentPlace = OpenConfiguredPlace(Common::Uri(locationText));
  bool isFolder = false;
  {
    std::unique_ptr<i_dir> dir = parentPlace->AsDir();
    if (dir) {
      std::unique_ptr<i_dir::iterator> entry(dir->GetIterator(fileName.c_str()));
      dir->ClearError();
      isFolder = entry && !entry->IsErrorPending() && static_cast<unsigned int>(entry->FileType()) > 6;
    }
  }
  if (isFolder) {
    parentPlace.reset();
    Processor::ResultRef<Impl::Location> location = location_factory_impl_cpp::AsImplLocation(Backup::Location::Open(OpenConfiguredPlace(m_uri)));
    m_location = location;
    return;
  }
  location_factory_impl_cpp::LocationRef parent = Backup::Location::Open(parentPlace);
  if (!parent) Processor::RaiseNullReferenceException();
  Processor::ResultRef<Impl::Location> file =
      location_factory_impl_cpp::AsImplLocation(location_factory_impl_cpp::Make<Impl::FileLocation>(Processor::SafeRef<Backup::Location>(parent), parentPlace, fileName));
  m_location = file;
}

Processor::ResultRef<Impl::Location> FolderLocationProxy::Opened() const {
  DoOpenImpl();
  return m_location.Get();
}

Common::Uri FolderLocationProxy::Uri() const { return m_uri; }

void FolderLocationProxy::SetCredentials(const Common::Credentials& credentials) { m_credentials = credentials; }

std::unique_ptr<ArchiveEnumerator> FolderLocationProxy::EnumArchives(const location_factory_impl_cpp::WString& password, bool tolerant) {
  return Opened()->EnumArchives(password, tolerant);
}

Processor::ResultRef<Archive> FolderLocationProxy::OpenArchiveById(const location_factory_impl_cpp::WString& id, const location_factory_impl_cpp::WString& password) {
  return Opened()->OpenArchiveById(id, password);
}

void FolderLocationProxy::SetReadCallback(std::unique_ptr<ArchiveCallback> callback) {
  Opened()->SetReadCallback(std::move(callback));
}

void FolderLocationProxy::SetWriteCallback(std::unique_ptr<ArchiveCallback> callback) {
  Opened()->SetWriteCallback(std::move(callback));
}

location_factory_impl_cpp::WString FolderLocationProxy::GenerateArchivePath(Impl::ArchiveType type, const location_factory_impl_cpp::WString& baseName, bool addDate) {
  return Opened()->GenerateArchivePath(type, baseName, addDate);
}

location_factory_impl_cpp::WString FolderLocationProxy::GetArchivePath(const location_factory_impl_cpp::WString& name) { return Opened()->GetArchivePath(name); }

std::unique_ptr<i_dir> FolderLocationProxy::GetMetaInfoDirectory() { return Opened()->GetMetaInfoDirectory(); }

std::unique_ptr<i_dir> FolderLocationProxy::GetRootDirectory() { return Opened()->GetRootDirectory(); }

void FolderLocationProxy::SetPlaceParameters(const Places::PlaceParameters& parameters) {
  Opened()->SetPlaceParameters(parameters);
}

Places::PlaceParameters FolderLocationProxy::GetPlaceParameters() const { return Opened()->GetPlaceParameters(); }

void FolderLocationProxy::SetParameters(const MultiFileArchiveParameters& parameters) {
  Opened()->SetParameters(parameters);
}

MultiFileArchiveParameters FolderLocationProxy::GetParameters() const { return Opened()->GetParameters(); }

void FolderLocationProxy::Delete() { Opened()->Delete(); }

void FolderLocationProxy::CheckForAvailability() const { Opened()->CheckForAvailability(); }

location_factory_impl_cpp::WString FolderLocationProxy::GetPlaceUri() const { return Opened()->GetPlaceUri(); }

std::unique_ptr<Impl::ArchiveData> FolderLocationProxy::CreateArchiveData(Impl::ArchiveType type, const location_factory_impl_cpp::WString& name,
                                                                          bool generateName) {
  return Opened()->CreateArchiveData(type, name, generateName);
}

std::unique_ptr<Impl::ArchiveData> FolderLocationProxy::CreateArchiveData(const location_factory_impl_cpp::WString& name) {
  return Opened()->CreateArchiveData(name);
}

std::unique_ptr<Impl::ArchiveData> FolderLocationProxy::OpenArchiveData(const location_factory_impl_cpp::WString& name) {
  return Opened()->OpenArchiveData(name);
}

Processor::ResultRef<Impl::ArchiveCreator> FolderLocationProxy::BeginArchiveCreation(Impl::ArchiveType type,
                                                                                const location_factory_impl_cpp::WString& name,
                                                                                const location_factory_impl_cpp::WString& password,
                                                                                Crypto::Algorithm algorithm) {
  return Opened()->BeginArchiveCreation(type, name, password, algorithm);
}

}  // namespace Backup
