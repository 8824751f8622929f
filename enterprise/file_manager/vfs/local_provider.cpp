#include "enterprise/file_manager/vfs/local_provider.h"

#include "common/latin_text.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "enterprise/file_manager/vfs/filtered_dir.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"

namespace FileManagement {

namespace local_provider_cpp { namespace {

Common::Error LocalProviderUriError(unsigned long long location, const unsigned short* message,
                                    const WString& uri) {
  const WString shown = UriTextWithoutPassword(uri);
  const Common::ErrorFieldValue fields[] = {
      {"uri", Common::ErrorFieldType::Wide, 0, {}, std::basic_string_view<unsigned short>(shown)},
  };
  return Common::MakeFieldError(location, File::kOpenError, std::basic_string_view<unsigned short>(message),
                                "uri,$module", fields, 1);
}

template <class Kind>
[[noreturn]] void LocalProviderThrow(Kind error) {
  Common::Event(Common::kEventDebug, error);
  throw error;
}

const unsigned short kLocalProviderDot[] = {'.', 0};
const unsigned short kLocalProviderSlash[] = {'/', 0};

} }  // namespace local_provider_cpp

FailedOpenLocalRoot::FailedOpenLocalRoot(unsigned long long location, const WString& uri)
    : Common::Error(local_provider_cpp::LocalProviderUriError(location, TEXT_FM_ERROR_UNABLE_TO_GET_ROOT_DIR, uri)) {}

FailedOpenLocalOSRoot::FailedOpenLocalOSRoot(unsigned long long location, const WString& uri)
    : Common::Error(local_provider_cpp::LocalProviderUriError(location, TEXT_FM_ERROR_UNABLE_TO_OPEN_OS_ROOT, uri)) {}

// --- the local VFS -------------------------------------------------------------------------

VfsLocalImpl::VfsLocalImpl(std::unique_ptr<VFS> inner) : VFSDelegateTempl(std::move(inner)) {}

VfsLocalImpl::~VfsLocalImpl() = default;

void VfsLocalImpl::GetProperties(std::map<WString, WString>& properties) const {
  for (const char* key : {"local", "browsable", "resolvable"})
    properties.emplace(Common::LatinToWString(key), WString());
}

std::unique_ptr<VFS> CreateVfsWithPropertiesAndUriNormalization(std::unique_ptr<VFS> vfs) {
  return std::make_unique<VfsLocalImpl>(std::move(vfs));
}

// --- providers -------------------------------------------------------------------------------

VFSProviderBase::VFSProviderBase(Common::Uri uri) : m_uri(std::move(uri)) {}
VFSProviderBase::~VFSProviderBase() = default;
Common::Uri VFSProviderBase::GetUri() const { return m_uri; }

VFSProviderLocal::VFSProviderLocal(Common::Uri uri) : VFSProviderBase(std::move(uri)) {}
VFSProviderLocal::~VFSProviderLocal() = default;

std::unique_ptr<VFS> VFSProviderLocal::GetVFS(const WString& path) const {
  const WString uri = GetUri().AsString();
  std::unique_ptr<i_dir> root = GetVfsRoot();
  // Without a root every later open would fail without a cause; the caller
  // learns here which tree could not be reached.
  if (!root) local_provider_cpp::LocalProviderThrow(FailedOpenLocalOSRoot(COMMON_LOCATION, uri));
  std::unique_ptr<i_dir> filtered = CreateFilteredRootDir(std::move(root));
  std::unique_ptr<VFS> vfs =
      path.empty() ? CreateVFS(std::move(filtered), uri) : CreateVFS(uri, std::move(filtered), path);
  return CreateVfsWithPropertiesAndUriNormalization(std::move(vfs));
}

std::unique_ptr<VFS> VFSProviderLocal::ResolveVFS(const WString& path) const {
  EnsurePathIsLocal(Common::Uri(path));
  return GetVFS(path);
}

bool VFSProviderLocal::IdentifyParsedPath(const Common::Uri& uri) const { return IsLocalUri(uri); }

void VFSProviderLocal::EnsurePathIsLocal(const Common::Uri& uri) const {
  if (IdentifyParsedPath(uri)) return;
  local_provider_cpp::LocalProviderThrow(FailedOpenLocalRoot(COMMON_LOCATION, uri.AsString()));
}

VFSProviderOSFiles::VFSProviderOSFiles(Common::Uri uri) : VFSProviderLocal(std::move(uri)) {}
VFSProviderOSFiles::~VFSProviderOSFiles() = default;

std::unique_ptr<i_dir> VFSProviderOSFiles::GetVfsRoot() const {
  posix_dir* files = OSFiles();
  if (!files) return nullptr;
  std::unique_ptr<i_dir> here(files->OpenDir(local_provider_cpp::kLocalProviderDot));
  if (!here) return nullptr;
  return std::unique_ptr<i_dir>(here->OpenDir(local_provider_cpp::kLocalProviderSlash));
}

bool VFSProviderOSFiles::IdentifyParsedPath(const Common::Uri& uri) const {
  const Common::Uri own = GetUri();
  if (own.AsString() == Common::LatinToWString("avfs:/local")) return VFSProviderLocal::IdentifyParsedPath(uri);
  return uri.Scheme() == own.Scheme() && uri.Path() == own.Path();
}

void GetDefaultVfsProviders(const std::shared_ptr<VfsProvidersRepo>& repo) { InitFileScheme(repo); }

void InitFileScheme(const std::shared_ptr<VfsProvidersRepo>& repo) {
  repo->Add(VfsProviderEntry(
      std::make_shared<VFSProviderOSFiles>(Common::Uri(Common::LatinToWString("avfs:/local"))), 0));
}

}  // namespace FileManagement
