#include "file/unix/unixnet/nfs_tree.h"

#include <map>
#include <memory>
#include <mutex>

#include "common/text_table.h"
#include "file/file_error.h"
#include "file/file_name.h"
#include "file/unix/device_maps.h"
#include "file/unix/posix_path.h"
#include "file/unix/unix_tree.h"
#include "file/unix/unixnet/net_levels.h"
#include "file/unix/unixnet/nfs_browsing.h"
#include "file/unix/unixnet/smb_browsing.h"

using Text = std::basic_string<unsigned short>;

namespace nfs_tree_cpp { namespace {

const unsigned short kNfsRoot[] = {'n', 'f', 's', ':', '/', '/', 0};
const unsigned short kNfsName[] = {'N', 'F', 'S', 0};

using UnixNet::IsName;
using UnixNet::NotFound;

// `text` applied to "/" with ".." stopping there; `withSlash` false drops
// the leading "/" (the root gives "").
Text Normalised(const Text& text, bool withSlash) {
  Text out(1, u'/');
  GetPosixPath<unsigned short>(out, text.c_str());
  if (!withSlash) out.erase(0, 1);
  return out;
}

using UnixNet::OpenFullPath;

NFSHandler::ExportInfo* ExportOf(i_dir* dir) {
  auto* mounted = dynamic_cast<MountedDir*>(dir);
  if (mounted == nullptr) return nullptr;
  return dynamic_cast<NFSHandler::ExportInfo*>(mounted->GetMountable());
}

std::string Narrow(const Text& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned short unit : text) out.push_back(static_cast<char>(unit & 0xFF));
  return out;
}

// The registry of mounts, one per export holder. It lives until exit; its
// lock is taken before any of the browser's host locks.
struct Registry {
  std::mutex lock;
  std::map<LinuxEx::BaseHolder*, std::unique_ptr<NFSHandler::ExportInfo>> exports;
};

Registry& Exports() {
  static Registry registry;
  return registry;
}

} }  // namespace nfs_tree_cpp

// ---------------------------------------------------------------------------
// The registry

NFSHandler::ExportInfo* NFSHandler::GetExportInfo(LinuxEx::BaseHolder* share, Common::Error& error) {
  // The browser is made before the registry, so that it is destroyed after
  // the mounts that still talk to it.
  LinuxEx::NfsBrowser* browser = NfsBrowsing::Browser();
  nfs_tree_cpp::Registry& registry = nfs_tree_cpp::Exports();
  std::lock_guard<std::mutex> lock(registry.lock);
  auto found = registry.exports.find(share);
  if (found != registry.exports.end()) return found->second.get();
  Text mountPoint;
  error = browser->QueryShareMountPoint(share, mountPoint);
  if (error.Failed()) return nullptr;
  auto info = std::make_unique<ExportInfo>(share, nfs_tree_cpp::Narrow(mountPoint));
  ExportInfo* kept = info.get();
  registry.exports.emplace(share, std::move(info));
  return kept;
}

std::size_t NFSHandler::ExportCount() {
  nfs_tree_cpp::Registry& registry = nfs_tree_cpp::Exports();
  std::lock_guard<std::mutex> lock(registry.lock);
  return registry.exports.size();
}

void NFSHandler::ForgetExportsForTesting() {
  std::map<LinuxEx::BaseHolder*, std::unique_ptr<ExportInfo>> gone;
  nfs_tree_cpp::Registry& registry = nfs_tree_cpp::Exports();
  {
    std::lock_guard<std::mutex> lock(registry.lock);
    gone.swap(registry.exports);
  }
}

// ---------------------------------------------------------------------------
// The hosts directory

NFSHandler::NFSHosts::~NFSHosts() = default;

ContainerDirManager* NFSHandler::NFSHosts::Network() const {
  return m_manager != nullptr ? m_manager : UnixMountManager::Instance().NetworkManager();
}

rio_dir* NFSHandler::NFSHosts::OpenDir(const unsigned short* name) {
  if (UnixMountManager::IsFullPath(name)) return nfs_tree_cpp::OpenFullPath(*this, name);
  if (nfs_tree_cpp::IsName(name, "") || nfs_tree_cpp::IsName(name, ".")) return new NFSHosts(m_manager);
  if (nfs_tree_cpp::IsName(name, "..")) {
    auto* network = new ContainerDir(Network());
    SetError(network->GetError());
    return network;
  }
  const Text whole(name);
  if (whole[0] == u'/') {
    SetError(nfs_tree_cpp::NotFound(COMMON_LOCATION));
    return nullptr;
  }
  const std::size_t slash = whole.find(u'/');
  std::unique_ptr<rio_dir> exports(OpenHostByName(whole.substr(0, slash).c_str()));
  if (exports == nullptr) return nullptr;
  if (slash == Text::npos || slash + 1 == whole.size()) return exports.release();
  // Only the export's path is normalised here: the path inside the export
  // is resolved on its own, so its ".." cannot climb into the export path.
  const Text rest = whole.substr(slash + 1);
  const std::size_t colon = rest.find(u':');
  Text path = nfs_tree_cpp::Normalised(rest.substr(0, colon), false);
  if (colon != Text::npos) path += rest.substr(colon);
  if (path.empty()) return exports.release();
  rio_dir* dir = exports->OpenDir(path.c_str());
  if (dir == nullptr) SetError(exports->GetError());
  return dir;
}

rio_dir* NFSHandler::NFSHosts::OpenDir(iterator* entry) {
  return OpenHostByImpl(NfsBrowsing::GetHolderByIterator(entry));
}

rio_dir* NFSHandler::NFSHosts::OpenDir(const file_identifier* id) {
  Text name;
  if (!NfsBrowsing::GetNameByIdentifier(id, name)) {
    SetError(nfs_tree_cpp::NotFound(COMMON_LOCATION));
    return nullptr;
  }
  return OpenHostByName(name.c_str());
}

rio_dir* NFSHandler::NFSHosts::OpenDirOfFile(const unsigned short*& name) {
  const unsigned short* last = name == nullptr ? nullptr : GetLastComponent(name);
  if (last == nullptr || last == name) {
    SetError(nfs_tree_cpp::NotFound(COMMON_LOCATION));
    return nullptr;
  }
  const Text directory(name, static_cast<std::size_t>(last - name));
  ContainerDirManager* network = Network();
  if (!network->IsYour(directory.c_str())) {
    SetError(nfs_tree_cpp::NotFound(COMMON_LOCATION));
    return nullptr;
  }
  Common::Error error;
  rio_dir* dir = network->GetDir(directory.c_str(), error);
  SetError(error);
  if (dir != nullptr) name = last;
  return dir;
}

i_dir::iterator* NFSHandler::NFSHosts::GetIterator() {
  Common::Error error;
  i_dir::iterator* it = NfsBrowsing::CreateHostIterator(error);
  SetError(error);
  return it;
}

i_dir::iterator* NFSHandler::NFSHosts::GetIterator(const unsigned short* name) {
  Common::Error error;
  i_dir::iterator* it = NfsBrowsing::CreateHostIterator(name == nullptr ? Text() : Text(name), error);
  SetError(error);
  return it;
}

i_dir::iterator* NFSHandler::NFSHosts::GetIterator(const file_identifier* id) {
  Text name;
  if (!NfsBrowsing::GetNameByIdentifier(id, name)) {
    SetError(nfs_tree_cpp::NotFound(COMMON_LOCATION));
    return nullptr;
  }
  return GetIterator(name.c_str());
}

i_dir::iterator* NFSHandler::NFSHosts::GetSelfIterator() {
  return new self_iterator(nfs_tree_cpp::kNfsRoot, kFileTypeNetworkBrowser, TEXT_NFS_FILE_NET_ROOT);
}

const unsigned short* NFSHandler::NFSHosts::FullPath() { return nfs_tree_cpp::kNfsRoot; }

dir_compare NFSHandler::NFSHosts::CompareDir(i_dir* other) {
  if (other == nullptr) return DIR_COMPARE_UNRELATED;
  if (dynamic_cast<NFSHosts*>(other) != nullptr) return DIR_COMPARE_SAME;
  if (dynamic_cast<NFSExports*>(other) != nullptr || nfs_tree_cpp::ExportOf(other) != nullptr) return DIR_COMPARE_INSIDE;
  return DIR_COMPARE_UNRELATED;
}

int NFSHandler::NFSHosts::CompareIDs(const file_identifier* a, const file_identifier* b) {
  return NfsBrowsing::CompareIDs(a, b);
}

void NFSHandler::NFSHosts::EnableNotification(notification*) { Refuse(COMMON_LOCATION); }

rio_dir* NFSHandler::NFSHosts::OpenHostByName(const unsigned short* name) {
  LinuxEx::BaseHolder* host = nullptr;
  Common::Error error = NfsBrowsing::Browser()->GetHostByName(name == nullptr ? Text() : Text(name), host, false);
  SetError(error);
  if (error.Failed()) return nullptr;
  return OpenHostByImpl(host);
}

rio_dir* NFSHandler::NFSHosts::OpenHostByImpl(LinuxEx::BaseHolder* host) {
  if (host == nullptr) {
    SetError(nfs_tree_cpp::NotFound(COMMON_LOCATION));
    return nullptr;
  }
  return new NFSExports(host);
}

// ---------------------------------------------------------------------------
// A server's exports

NFSHandler::NFSExports::NFSExports(LinuxEx::BaseHolder* host) : m_host(host), m_fullPath(nfs_tree_cpp::kNfsRoot) {
  Text name;
  (void)NfsBrowsing::Browser()->GetNameByHolder(host, name);
  m_fullPath += name;
  m_fullPath.push_back(u'/');
}

NFSHandler::NFSExports::~NFSExports() = default;

rio_dir* NFSHandler::NFSExports::OpenDir(const unsigned short* name) {
  if (UnixMountManager::IsFullPath(name)) return nfs_tree_cpp::OpenFullPath(*this, name);
  if (nfs_tree_cpp::IsName(name, "") || nfs_tree_cpp::IsName(name, ".")) return new NFSExports(m_host);
  if (nfs_tree_cpp::IsName(name, "..")) return new NFSHosts(UnixMountManager::Instance().NetworkManager());
  const Text whole(name);
  const std::size_t colon = whole.find(u':');
  const Text exportPath = nfs_tree_cpp::Normalised(whole.substr(0, colon), true);
  LinuxEx::BaseHolder* share = nullptr;
  Common::Error error = NfsBrowsing::Browser()->GetShareByName(m_host, exportPath, share);
  SetError(error);
  if (error.Failed()) return nullptr;
  if (share == nullptr) {
    SetError(nfs_tree_cpp::NotFound(COMMON_LOCATION));
    return nullptr;
  }
  const Text inner = colon == Text::npos ? Text() : nfs_tree_cpp::Normalised(whole.substr(colon + 1), false);
  return OpenShare(share, inner);
}

rio_dir* NFSHandler::NFSExports::OpenDir(iterator* entry) {
  const unsigned short* name = entry == nullptr ? nullptr : entry->FileName();
  LinuxEx::BaseHolder* share = nullptr;
  Common::Error error = NfsBrowsing::Browser()->GetShareByName(m_host, name == nullptr ? Text() : Text(name), share);
  SetError(error);
  if (error.Failed()) return nullptr;
  if (share == nullptr) {
    SetError(nfs_tree_cpp::NotFound(COMMON_LOCATION));
    return nullptr;
  }
  return OpenShare(share, Text());
}

rio_dir* NFSHandler::NFSExports::OpenDir(const file_identifier* id) {
  Text name;
  if (!NfsBrowsing::GetNameByIdentifier(id, name)) {
    SetError(nfs_tree_cpp::NotFound(COMMON_LOCATION));
    return nullptr;
  }
  LinuxEx::BaseHolder* share = nullptr;
  Common::Error error = NfsBrowsing::Browser()->GetShareByName(m_host, name, share);
  SetError(error);
  if (error.Failed()) return nullptr;
  if (share == nullptr) {
    SetError(nfs_tree_cpp::NotFound(COMMON_LOCATION));
    return nullptr;
  }
  return OpenShare(share, Text());
}

i_dir::iterator* NFSHandler::NFSExports::GetIterator() {
  Common::Error error;
  i_dir::iterator* it = NfsBrowsing::CreateShareIterator(m_host, error);
  SetError(error);
  return it;
}

i_dir::iterator* NFSHandler::NFSExports::GetIterator(const unsigned short* name) {
  Common::Error error;
  i_dir::iterator* it = NfsBrowsing::CreateShareIterator(m_host, name == nullptr ? Text() : Text(name), error);
  SetError(error);
  return it;
}

i_dir::iterator* NFSHandler::NFSExports::GetIterator(const file_identifier* id) {
  Text name;
  if (!NfsBrowsing::GetNameByIdentifier(id, name)) {
    SetError(nfs_tree_cpp::NotFound(COMMON_LOCATION));
    return nullptr;
  }
  return GetIterator(name.c_str());
}

i_dir::iterator* NFSHandler::NFSExports::GetSelfIterator() {
  Common::Error error;
  i_dir::iterator* it = NfsBrowsing::CreateHostSelfIterator(m_host, error);
  SetError(error);
  return it;
}

const unsigned short* NFSHandler::NFSExports::FullPath() { return m_fullPath.c_str(); }

dir_compare NFSHandler::NFSExports::CompareDir(i_dir* other) {
  if (other == nullptr) return DIR_COMPARE_UNRELATED;
  if (auto* exports = dynamic_cast<NFSExports*>(other))
    return exports->m_host == m_host ? DIR_COMPARE_SAME : DIR_COMPARE_UNRELATED;
  if (ExportInfo* info = nfs_tree_cpp::ExportOf(other)) {
    LinuxEx::BaseHolder* host = nullptr;
    if (NfsBrowsing::Browser()->GetHostByShare(info->Share(), host).Failed()) return DIR_COMPARE_UNRELATED;
    return host == m_host ? DIR_COMPARE_INSIDE : DIR_COMPARE_UNRELATED;
  }
  return DIR_COMPARE_UNRELATED;
}

int NFSHandler::NFSExports::CompareIDs(const file_identifier* a, const file_identifier* b) {
  return NfsBrowsing::CompareIDs(a, b);
}

rio_dir* NFSHandler::NFSExports::OpenShare(LinuxEx::BaseHolder* share, const Text& inner) {
  LinuxEx::NfsBrowser* browser = NfsBrowsing::Browser();
  Text hostName, exportPath;
  Common::Error error = browser->GetNameByHolder(m_host, hostName);
  if (!error.Failed()) error = browser->GetNameByHolder(share, exportPath);
  if (error.Failed()) {
    SetError(error);
    return nullptr;
  }
  Text display(nfs_tree_cpp::kNfsRoot);
  display += hostName;
  display += exportPath;
  display.push_back(u':');
  std::string prefix;
  std::string relative;
  if (!ConvertFileNameToAscii(display.c_str(), prefix) || !ConvertFileNameToAscii(inner.c_str(), relative)) {
    SetError(Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
    return nullptr;
  }
  ExportInfo* info = GetExportInfo(share, error);
  SetError(error);
  if (info == nullptr) return nullptr;
  std::string local = info->GetMountPoint();
  if (local.empty() || local[0] != '/') {
    SetError(Common::Error(COMMON_LOCATION, File::kNotReady, TEXT_FILE_NOT_READY));
    return nullptr;
  }
  // `inner` is normalised already: nothing in it climbs above the export.
  if (!relative.empty()) local += "/" + relative;
  auto* dir = new MountedDir(local, info, FILE_TYPE_PROXY_DRIVE, prefix);
  SetError(dir->GetError());
  if (PeekError().Failed()) {
    delete dir;
    return nullptr;
  }
  return dir;
}

// ---------------------------------------------------------------------------
// An export's mount

NFSHandler::ExportInfo::ExportInfo(LinuxEx::BaseHolder* share, std::string mountPoint)
    : Mountable(false), m_share(share) {
  m_mountPoint = std::move(mountPoint);
}

NFSHandler::ExportInfo::~ExportInfo() {
  // The directory belongs to the browser: Cleanup must not remove it.
  m_mountPoint.clear();
  Cleanup();
}

bool NFSHandler::ExportInfo::Mount() {
  Text reported;
  Common::Error error = NfsBrowsing::Browser()->MountShare(m_share, Text(), reported);
  SetError(error);
  return !error.Failed();
}

bool NFSHandler::ExportInfo::UnMount() {
  Common::Error error = NfsBrowsing::Browser()->UmountShare(m_share, Text());
  SetError(error);
  return !error.Failed();
}

rio_dir* NFSHandler::ExportInfo::GetParentDir() {
  LinuxEx::BaseHolder* host = nullptr;
  Common::Error error = NfsBrowsing::Browser()->GetHostByShare(m_share, host);
  SetError(error);
  if (error.Failed() || host == nullptr) return nullptr;
  return new NFSExports(host);
}

i_dir::iterator* NFSHandler::ExportInfo::GetSelfIterator() {
  Common::Error error;
  i_dir::iterator* it = NfsBrowsing::CreateShareSelfIterator(m_share, error);
  SetError(error);
  return it;
}

// ---------------------------------------------------------------------------
// NFSNetwork

rio_dir* NFSNetwork::GetDir() { return new NFSHandler::NFSHosts(m_ownerManager); }

const unsigned short* NFSNetwork::GetName() const { return nfs_tree_cpp::kNfsName; }

file_type NFSNetwork::GetType() const { return kFileTypeNetworkBrowser; }

rio_dir* NFSNetwork::GetDir(const unsigned short* path) {
  if (!IsYour(path)) return nullptr;
  const unsigned short* rest = path + 6;
  while (*rest == u'/') ++rest;
  std::unique_ptr<rio_dir> hosts(GetDir());
  Common::Error error = hosts->GetError();
  SetError(error);
  if (error.Failed()) return nullptr;
  if (*rest == 0) return hosts.release();
  rio_dir* dir = hosts->OpenDir(rest);
  SetError(hosts->GetError());
  return dir;
}
