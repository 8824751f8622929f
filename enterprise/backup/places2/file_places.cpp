#include "enterprise/backup/places2/file_places.h"

#include <mutex>

#include "common/latin_text.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "enterprise/backup/places2/network_roots.h"
#include "enterprise/backup/places2/place_delegate.h"
#include "enterprise/backup/places2/place_factory.h"
#include "enterprise/backup/places2/places_error.h"
#include "enterprise/backup/places2/schemes.h"
#include "enterprise/file_manager/vfs/vfs.h"
#include "file/file_error.h"
#include "file/unix/device_maps.h"
#include "file/unix/unix_tree.h"

namespace Places {

namespace file_places_cpp { namespace {

std::mutex g_testRootsLock;
bool g_testRoots = false;
i_dir* g_testSamba = nullptr;
i_dir* g_testNfs = nullptr;

} }  // namespace file_places_cpp

i_dir* SambaRoot() {
  {
    std::lock_guard<std::mutex> lock(file_places_cpp::g_testRootsLock);
    if (file_places_cpp::g_testRoots) return file_places_cpp::g_testSamba;
  }
  const UnixDevices::NetworkHook hook = UnixDevices::InstalledNetworkHook();
  return hook.sambaRoot ? hook.sambaRoot() : nullptr;
}

i_dir* NfsRoot() {
  {
    std::lock_guard<std::mutex> lock(file_places_cpp::g_testRootsLock);
    if (file_places_cpp::g_testRoots) return file_places_cpp::g_testNfs;
  }
  const UnixDevices::NetworkHook hook = UnixDevices::InstalledNetworkHook();
  return hook.nfsRoot ? hook.nfsRoot() : nullptr;
}

void SetNetworkRootsForTesting(i_dir* smb, i_dir* nfs) {
  std::lock_guard<std::mutex> lock(file_places_cpp::g_testRootsLock);
  file_places_cpp::g_testRoots = smb != nullptr || nfs != nullptr;
  file_places_cpp::g_testSamba = smb;
  file_places_cpp::g_testNfs = nfs;
}

namespace file_places_cpp { namespace {

[[noreturn]] void ThrowCannotOpen(unsigned long long location, const Common::Uri& uri,
                                  const Common::Error& cause = Common::Error()) {
  PlacesError error(location, kCannotOpenPlaceCode, TEXT_ERROR_CANNOT_OPEN_PLACE, uri);
  if (cause.Failed()) error.AddSuberror(cause);
  RaisePlacesError(error);
}

std::unique_ptr<rio_dir> OpenDot(i_dir* root) {
  if (!root) return nullptr;
  std::unique_ptr<rio_dir> dir(root->OpenRIODir());
  if (!dir) (void)root->GetError();
  return dir;
}

void AppendSeparator(i_dir& root, Common::WString& path) {
  if (!path.empty() && !root.IsPathSeparator(path.back())) path.push_back(root.PathSeparator());
}

std::unique_ptr<rio_dir> ShareDirImpl(std::unique_ptr<rio_dir> root, const Common::Uri& uri,
                                      const Common::Credentials& credentials, bool create) {
  if (!root) ThrowCannotOpen(COMMON_LOCATION, uri);
  Common::WString path = FileManagement::GetNetworkFullPath(root->PathSeparator(), uri, Common::LatinToWString("smb"));
  SetCredentialsOnDir(root.get(), credentials, path);
  if (create) {
    AppendSeparator(*root, path);
    return CreateDir(std::move(root), path.c_str(), uri);
  }
  return OpenDir(std::move(root), path.c_str(), uri);
}

std::unique_ptr<Place> OpenFileUri(const Common::Uri& uri) {
  if (!uri.Host().empty()) {
    Common::Uri velm(GetVelmLiteral() + Common::LatinToWString(":/") + GetNetworkLiteral());
    velm.SetQuery(uri.AsString());
    return PlaceFactory::OpenPlace(velm.AsString(), Common::Credentials());
  }
  if (IsCDRWPlace(uri)) {
    Common::Uri velm(GetVelmLiteral() + Common::LatinToWString(":/") + GetCdLiteral());
    velm.SetQuery(uri.NativePath());
    return PlaceFactory::OpenPlace(velm.AsString(), Common::Credentials());
  }
  return std::make_unique<FilePlace>(uri);
}

class FileAccessor : public PlaceAccessor {
 public:
  std::unique_ptr<Place> OpenPlace(const Common::Uri& uri) override { return OpenFileUri(uri); }
};

class FileVelmAccessor : public PlaceAccessor {
 public:
  std::unique_ptr<Place> OpenPlace(const Common::Uri& uri) override { return OpenFileUri(Common::Uri(uri.Query())); }
};

class NetworkAccessor : public PlaceAccessor {
 public:
  std::unique_ptr<Place> OpenPlace(const Common::Uri& uri) override { return std::make_unique<NetworkPlace>(uri); }
};

class NetworkVelmAccessor : public PlaceAccessor {
 public:
  std::unique_ptr<Place> OpenPlace(const Common::Uri& uri) override {
    return std::make_unique<NetworkPlace>(Common::Uri(uri.Query()));
  }
};

class NfsAccessor : public PlaceAccessor {
 public:
  std::unique_ptr<Place> OpenPlace(const Common::Uri& uri) override { return std::make_unique<NfsPlace>(uri); }
};

class NfsVelmAccessor : public PlaceAccessor {
 public:
  std::unique_ptr<Place> OpenPlace(const Common::Uri& uri) override {
    return std::make_unique<NfsPlace>(Common::Uri(uri.Query()));
  }
};

void SetFileAccessors(std::unique_ptr<PlaceAccessor> file, std::unique_ptr<PlaceAccessor> fileInVelm,
                      std::unique_ptr<PlaceAccessor> folderInVelm) {
  AccessorsRegistry::SetAccessor(GetFileLiteral(), std::move(file));
  AccessorsRegistry::SetAccessor(Common::LatinToWString("/") + GetFileLiteral(), std::move(fileInVelm));
  AccessorsRegistry::SetAccessor(Common::LatinToWString("/") + GetFolderLiteral(), std::move(folderInVelm));
}

} }  // namespace file_places_cpp

bool IsCDRWPlace(const Common::Uri& uri) {
  rio_dir* tree = GUIFiles();
  if (!tree) return false;
  const Common::WString path = uri.NativePath();
  std::unique_ptr<i_dir> dir(tree->OpenDir(path.c_str()));
  if (!dir) {
    (void)tree->GetError();
    return false;
  }
  const file_type type = dir->DriveType();
  return static_cast<unsigned int>(type) == 133 || static_cast<unsigned int>(type) == 134;
}

FilePlace::FilePlace(const Common::Uri& uri) : DirPlace(uri) {
  if (uri.Scheme() != GetFileLiteral() || !uri.Host().empty()) file_places_cpp::ThrowCannotOpen(COMMON_LOCATION, uri);
}

FilePlace::~FilePlace() = default;

std::unique_ptr<rio_dir> FilePlace::GetFilesRoot() const {
  std::unique_ptr<rio_dir> root = file_places_cpp::OpenDot(GUIFiles());
  if (!root) file_places_cpp::ThrowCannotOpen(COMMON_LOCATION, Uri());
  return root;
}

std::unique_ptr<rio_dir> FilePlace::DoOpenDir() {
  std::unique_ptr<rio_dir> root = GetFilesRoot();
  const Common::WString path = Uri().NativePath();
  SetCredentialsOnDir(root.get(), GetCredentials(), path);
  return Places::OpenDir(std::move(root), path.c_str(), Uri());
}

std::unique_ptr<rio_dir> FilePlace::DoCreateDir() {
  std::unique_ptr<rio_dir> root = GetFilesRoot();
  Common::WString path = Uri().NativePath();
  file_places_cpp::AppendSeparator(*root, path);
  SetCredentialsOnDir(root.get(), GetCredentials(), path);
  return Places::CreateDir(std::move(root), path.c_str(), Uri());
}

NetworkPlace::NetworkPlace(const Common::Uri& uri) : DirPlace(uri) {
  if (uri.Host().empty() || (uri.Scheme() != GetFileLiteral() && uri.Scheme() != Common::LatinToWString("smb")))
    file_places_cpp::ThrowCannotOpen(COMMON_LOCATION, uri);
}

NetworkPlace::~NetworkPlace() = default;

namespace file_places_cpp { namespace {

std::unique_ptr<rio_dir> NetworkDir(const Common::Uri& uri, const Common::Credentials& credentials, bool create) {
  try {
    return ShareDirImpl(OpenDot(SambaRoot()), uri, credentials, create);
  } catch (const Common::Error& error) {
    // A refused login would be refused again; anything else may be a share
    // the tree's own network entry reaches.
    if (error.Contains(File::kAccessDenied)) throw;
    Common::Event(Common::kEventDebug, error);
  }
  return ShareDirImpl(OpenDot(GUIFiles()), uri, credentials, create);
}

} }  // namespace file_places_cpp

std::unique_ptr<rio_dir> NetworkPlace::DoOpenDir() { return file_places_cpp::NetworkDir(Uri(), GetCredentials(), false); }

std::unique_ptr<rio_dir> NetworkPlace::DoCreateDir() { return file_places_cpp::NetworkDir(Uri(), GetCredentials(), true); }

NfsPlace::NfsPlace(const Common::Uri& uri) : DirPlace(uri) {
  if (uri.Scheme() != GetNfsLiteral() || uri.Host().empty()) file_places_cpp::ThrowCannotOpen(COMMON_LOCATION, uri);
}

NfsPlace::~NfsPlace() = default;

void NfsPlace::PropagateCredentials() {}

std::unique_ptr<rio_dir> NfsPlace::DoOpenDir() {
  std::unique_ptr<rio_dir> dir = file_places_cpp::OpenDot(NfsRoot());
  if (!dir) file_places_cpp::ThrowCannotOpen(COMMON_LOCATION, Uri());
  if (dir->IsErrorPending()) file_places_cpp::ThrowCannotOpen(COMMON_LOCATION, Uri(), dir->GetError());
  const Common::WString path = FileManagement::GetNetworkFullPath(dir->PathSeparator(), Uri(), GetNfsLiteral());
  return Places::OpenDir(std::move(dir), path.c_str(), Uri());
}

void EnableFile() {
  file_places_cpp::SetFileAccessors(std::make_unique<file_places_cpp::FileAccessor>(), std::make_unique<file_places_cpp::FileVelmAccessor>(),
                   std::make_unique<file_places_cpp::FileVelmAccessor>());
}

void DisableFile() { file_places_cpp::SetFileAccessors(nullptr, nullptr, nullptr); }

void EnableNetwork() {
  AccessorsRegistry::SetAccessor(Common::LatinToWString("/") + GetNetworkLiteral(), std::make_unique<file_places_cpp::NetworkVelmAccessor>());
  AccessorsRegistry::SetAccessor(Common::LatinToWString("smb"), std::make_unique<file_places_cpp::NetworkAccessor>());
}

void EnableNfs() {
  AccessorsRegistry::SetAccessor(Common::LatinToWString("/") + GetNfsLiteral(), std::make_unique<file_places_cpp::NfsVelmAccessor>());
  AccessorsRegistry::SetAccessor(GetNfsLiteral(), std::make_unique<file_places_cpp::NfsAccessor>());
}

// No place of these kinds exists in this system.
void EnableBsp() {}
void EnableNook() {}
void EnableCD() {}
void EnableTape() {}
void EnableFtp() {}
void EnableSftp() {}

}  // namespace Places

namespace FileManagement {

Common::WString GetNetworkFullPath(unsigned short separator, const Common::Uri& uri, const Common::WString& prefix) {
  const Common::WString& scheme = uri.Scheme();
  const bool network = scheme == Places::GetNfsLiteral() || scheme == Common::LatinToWString("smb") ||
                       (scheme == Places::GetFileLiteral() && !uri.Host().empty());
  if (!network) return uri.AsString();
  Common::WString out = prefix;
  out.push_back(':');
  out.push_back(separator);
  out.push_back(separator);
  out += uri.Host();
  for (unsigned short c : uri.Path()) out.push_back(PathTransformer(c));
  if (out.empty() || out.back() != separator) out.push_back(separator);
  return out;
}

}  // namespace FileManagement
