#include "file/unix/unixnet/unixnet.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/text.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/file_name.h"
#include "file/password.h"
#include "file/unix/posix_path.h"
#include "file/unix/unix_tree.h"
#include "file/unix/unixnet/net_levels.h"
#include "file/unix/unixnet/network_roots.h"
#include "file/unix/unixnet/nfs_tree.h"
#include "file/unix/unixnet/smb_browsing.h"

using Text = std::basic_string<unsigned short>;

// What a delivery needs of a root, kept apart from the root so that a
// delivery under way never reaches into a root that is being destroyed.
struct SMBHandler::RootState {
  ContainerDirManager* manager = nullptr;
  i_dir::notification* sink = nullptr;  // counted
  bool destroyed = false;
  int deliveries = 0;  // sinks of this root being called now
};

namespace unixnet_cpp { namespace {

// Guards the armed set and every root's sink. A plain mutex made at
// compile time, so it works before any constructor has run.
std::mutex g_notificationLock;
std::condition_variable g_deliveryDone;
std::atomic<void (*)()> g_deliveryPause{nullptr};
// The root state whose sink this thread is calling, so that a sink that
// destroys its own root does not wait for itself.
thread_local SMBHandler::RootState* t_delivering = nullptr;

// The handler while it lives: a root destroyed before the handler was
// ever made, or after it went at exit, has nothing to leave.
std::atomic<SMBHandler*> g_handler{nullptr};

// Guards the mounts table: two threads opening one share get one mount.
std::mutex g_mountsLock;

const unsigned short kSmbRoot[] = {'s', 'm', 'b', ':', '/', '/', 0};

using UnixNet::IsName;
using UnixNet::NotFound;

Text TextOf(const unsigned short* name) { return name == nullptr ? Text() : Text(name); }

using UnixNet::OpenFullPath;

SMBHandler::SMBMount* MountOf(i_dir* dir) {
  auto* mounted = dynamic_cast<MountedDir*>(dir);
  if (mounted == nullptr) return nullptr;
  return dynamic_cast<SMBHandler::SMBMount*>(mounted->GetMountable());
}

bool IsSmbPath(const Text& path) { return path.compare(0, 6, kSmbRoot) == 0; }

// The host of an "smb://" path as the browser knows it; null for any other
// path or a host it does not resolve.
LinuxEx::BaseHolder* GetHostByPath(const Text& path) {
  if (!IsSmbPath(path)) return nullptr;
  const Text rest = path.substr(6);
  return SambaBrowsing::ResolveHost(rest.substr(0, rest.find(u'/')), nullptr);
}

// The share and the path inside it of an "smb://host/share/..." path;
// empty when the path stops at the host.
Text GetShareDirByPath(const Text& path) {
  if (!IsSmbPath(path)) return Text();
  const Text rest = path.substr(6);
  const std::size_t slash = rest.find(u'/');
  return slash == Text::npos ? Text() : rest.substr(slash + 1);
}

Common::Error Unsupported(unsigned long long location) {
  return Common::Error(location, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
}

} }  // namespace unixnet_cpp

// ---------------------------------------------------------------------------
// SMBHandler

SMBHandler::SMBHandler() {
  // Made before the handler, the process-wide browser is destroyed after it
  // at exit, so the last unmounts of the handler's mounts reach a browser.
  (void)LinuxEx::SambaBrowserInstance();
  unixnet_cpp::g_handler.store(this);
  SambaBrowsing::RegisterAskPasswordCallback(&SMBHandler::AskPasswordHandler, nullptr);
  m_passwordHandlerOn.store(true);
  m_notificationHandlerOn = true;
  SambaBrowsing::RegisterWorkgroupNotificationCallback(&SMBHandler::WorkgroupNotificationHandler,
                                                       nullptr);
}

SMBHandler::~SMBHandler() {
  m_passwordHandlerOn.store(false);
  {
    std::lock_guard<std::mutex> lock(unixnet_cpp::g_notificationLock);
    m_notificationHandlerOn = false;
  }
  std::map<LinuxEx::BaseHolder*, SMBMount*> mounts;
  std::vector<SMBMount*> ended;
  {
    std::lock_guard<std::mutex> lock(unixnet_cpp::g_mountsLock);
    mounts.swap(m_mounts);
    ended.swap(m_ended);
  }
  for (auto& [share, mount] : mounts) delete mount;
  for (SMBMount* mount : ended) delete mount;
  std::lock_guard<std::mutex> lock(unixnet_cpp::g_notificationLock);
  m_notified.clear();
  unixnet_cpp::g_handler.store(nullptr);
}

SMBHandler& SMBHandler::Instance() {
  static SMBHandler handler;
  return handler;
}

void SMBHandler::SetDeliveryPauseForTesting(void (*pause)()) { unixnet_cpp::g_deliveryPause.store(pause); }

std::size_t SMBHandler::MountCount() {
  std::lock_guard<std::mutex> lock(unixnet_cpp::g_mountsLock);
  return m_mounts.size();
}

void SMBHandler::EndMountsOf(LinuxEx::SambaBrowser* browser) {
  SMBHandler* handler = unixnet_cpp::g_handler.load();
  if (handler == nullptr) return;
  std::vector<SMBMount*> ending;
  {
    std::lock_guard<std::mutex> lock(unixnet_cpp::g_mountsLock);
    for (auto it = handler->m_mounts.begin(); it != handler->m_mounts.end();) {
      if (it->second->Browser() == browser) {
        ending.push_back(it->second);
        it = handler->m_mounts.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Outside the table's lock: unmounting runs the browser's program.
  for (SMBMount* mount : ending) mount->End();
  // An object inside the share may be leaving: with the lock none is
  // between its last decrement and the count of zero read here.
  std::lock_guard<std::mutex> zero(Mountable::ZeroObjectLock());
  std::lock_guard<std::mutex> lock(unixnet_cpp::g_mountsLock);
  for (SMBMount* mount : ending) {
    if (mount->ObjectCount() == 0)
      delete mount;
    else
      handler->m_ended.push_back(mount);
  }
}

bool SMBHandler::SetPassword(const Text& hostName, const Text& user, const Text& password) {
  LinuxEx::BaseHolder* host = SambaBrowsing::ResolveHost(hostName, nullptr);
  if (host == nullptr) return false;
  return SambaBrowsing::SetLoginInfo(user.c_str(), password.c_str(), host);
}

Common::Error SMBHandler::IOCTL(ioctl_argument& request) {
  if (request.code != kIoctlSetPassword) return unixnet_cpp::Unsupported(COMMON_LOCATION);
  auto& password = static_cast<backupmedia::set_password_ioctl&>(request);
  if (password.userName == nullptr || password.password == nullptr) return unixnet_cpp::Unsupported(COMMON_LOCATION);
  // The senders pass no path for the credentials of every server; only
  // they set global ones, so a path naming no known host stores nothing
  // rather than handing its password to every server browsed later.
  if (password.path == nullptr) {
    if (!SambaBrowsing::SetLoginInfo(password, nullptr)) return unixnet_cpp::Unsupported(COMMON_LOCATION);
    return {};
  }
  const Text path(password.path);
  if (!unixnet_cpp::IsSmbPath(path)) return unixnet_cpp::Unsupported(COMMON_LOCATION);
  LinuxEx::BaseHolder* host = unixnet_cpp::GetHostByPath(path);
  if (host == nullptr) return unixnet_cpp::NotFound(COMMON_LOCATION);
  if (!SambaBrowsing::SetLoginInfo(password, host)) return unixnet_cpp::Unsupported(COMMON_LOCATION);
  const Text shareDir = unixnet_cpp::GetShareDirByPath(path);
  if (shareDir.empty()) return {};
  // The trial open shows at once whether the share takes the new
  // credentials, and prepares its mount.
  SMBShares level(host);
  std::unique_ptr<rio_dir> dir(level.OpenDir(shareDir.c_str()));
  Common::Error error = level.GetError();
  if (dir != nullptr) return {};
  if (!error.Failed()) return unixnet_cpp::NotFound(COMMON_LOCATION);
  return error;
}

Common::Error SMBHandler::AskPasswordHandler(LinuxEx::BaseHolder* host, const Text&, void*) {
  SMBHandler* handler = unixnet_cpp::g_handler.load();
  if (handler == nullptr || !handler->m_passwordHandlerOn.load())
    return Common::Error(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_ACCESS_DENIED);
  PasswordCallback callback = GetPasswordCallback();
  if (callback == nullptr)
    return Common::Error(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_ACCESS_DENIED);
  Text user;
  SambaBrowsing::GetUserNameToAskPassword(user, host);
  SMBShares level(host);
  if (callback(&level, user.c_str())) return {};
  return Common::Error(COMMON_LOCATION, File::kCanceled, TEXT_FILE_CANCELED);
}

void SMBHandler::WorkgroupNotificationHandler(void*) {
  std::set<std::shared_ptr<RootState>> armed;
  {
    std::lock_guard<std::mutex> lock(unixnet_cpp::g_notificationLock);
    // Gone at exit, or being destroyed: the browser's late calls are ignored.
    SMBHandler* handler = unixnet_cpp::g_handler.load();
    if (handler == nullptr || !handler->m_notificationHandlerOn) return;
    armed.swap(handler->m_notified);
  }
  if (auto pause = unixnet_cpp::g_deliveryPause.load()) pause();
  for (const std::shared_ptr<RootState>& state : armed) {
    i_dir::notification* sink = nullptr;
    ContainerDirManager* manager = nullptr;
    {
      std::lock_guard<std::mutex> lock(unixnet_cpp::g_notificationLock);
      if (state->destroyed || state->sink == nullptr) continue;
      sink = state->sink;
      sink->AddRef();
      manager = state->manager;
      ++state->deliveries;
    }
    {
      SMBWorkgroups fresh(manager);
      RootState* outer = unixnet_cpp::t_delivering;
      unixnet_cpp::t_delivering = state.get();
      sink->Handler(&fresh);
      unixnet_cpp::t_delivering = outer;
    }
    sink->Release();
    std::lock_guard<std::mutex> lock(unixnet_cpp::g_notificationLock);
    --state->deliveries;
    unixnet_cpp::g_deliveryDone.notify_all();
  }
}

SMBHandler::SMBShares* SMBHandler::GetHost(const unsigned short* name) {
  LinuxEx::BaseHolder* host = SambaBrowsing::ResolveHost(unixnet_cpp::TextOf(name), nullptr);
  return host == nullptr ? nullptr : new SMBShares(host);
}

// ---------------------------------------------------------------------------
// The root

SMBHandler::SMBWorkgroups::SMBWorkgroups(ContainerDirManager* manager)
    : m_manager(manager), m_state(std::make_shared<RootState>()) {
  m_state->manager = manager;
}

SMBHandler::SMBWorkgroups::~SMBWorkgroups() {
  i_dir::notification* sink = nullptr;
  {
    std::unique_lock<std::mutex> lock(unixnet_cpp::g_notificationLock);
    m_state->destroyed = true;
    if (SMBHandler* handler = unixnet_cpp::g_handler.load()) handler->m_notified.erase(m_state);
    if (unixnet_cpp::t_delivering != m_state.get())
      unixnet_cpp::g_deliveryDone.wait(lock, [this] { return m_state->deliveries == 0; });
    sink = m_state->sink;
    m_state->sink = nullptr;
  }
  if (sink != nullptr) sink->Release();
}

rio_dir* SMBHandler::SMBWorkgroups::OpenDir(const unsigned short* name) {
  if (UnixMountManager::IsFullPath(name)) return unixnet_cpp::OpenFullPath(*this, name);
  if (unixnet_cpp::IsName(name, "") || unixnet_cpp::IsName(name, ".")) return new SMBWorkgroups(m_manager);
  if (unixnet_cpp::IsName(name, "..")) {
    auto* network = new ContainerDir(UnixMountManager::Instance().NetworkManager());
    SetError(network->GetError());
    return network;
  }
  return OpenWorkgroupByName(name);
}

rio_dir* SMBHandler::SMBWorkgroups::OpenDir(iterator* entry) {
  return OpenWorkgroupByImpl(SambaBrowsing::GetHolderByIterator(entry));
}

rio_dir* SMBHandler::SMBWorkgroups::OpenDir(const file_identifier* id) {
  const unsigned short* name = SambaBrowsing::GetNameByIdentifier(id);
  if (name == nullptr) {
    SetError(unixnet_cpp::NotFound(COMMON_LOCATION));
    return nullptr;
  }
  return OpenWorkgroupByName(name);
}

rio_dir* SMBHandler::SMBWorkgroups::OpenDirOfFile(const unsigned short*& name) {
  const unsigned short* last = name == nullptr ? nullptr : GetLastComponent(name);
  if (last == nullptr || m_manager == nullptr) {
    SetError(unixnet_cpp::NotFound(COMMON_LOCATION));
    return nullptr;
  }
  const Text directory(name, static_cast<std::size_t>(last - name));
  if (!m_manager->IsYour(directory.c_str())) {
    SetError(unixnet_cpp::NotFound(COMMON_LOCATION));
    return nullptr;
  }
  rio_dir* dir = m_manager->GetDir(directory.c_str());
  SetError(m_manager->GetError());
  if (dir != nullptr) name = last;
  return dir;
}

i_dir::iterator* SMBHandler::SMBWorkgroups::GetIterator() {
  Common::Error error;
  i_dir::iterator* it = SambaBrowsing::CreateWorkgroupIterator(error);
  SetError(error);
  return it;
}

i_dir::iterator* SMBHandler::SMBWorkgroups::GetIterator(const unsigned short* name) {
  Common::Error error;
  i_dir::iterator* it = SambaBrowsing::CreateWorkgroupIterator(unixnet_cpp::TextOf(name), error);
  SetError(error);
  return it;
}

i_dir::iterator* SMBHandler::SMBWorkgroups::GetIterator(const file_identifier* id) {
  const unsigned short* name = SambaBrowsing::GetNameByIdentifier(id);
  if (name == nullptr) {
    SetError(unixnet_cpp::NotFound(COMMON_LOCATION));
    return nullptr;
  }
  return GetIterator(name);
}

i_dir::iterator* SMBHandler::SMBWorkgroups::GetSelfIterator() {
  return new self_iterator(unixnet_cpp::kSmbRoot, kFileTypeNetworkBrowser, TEXT_SMB_FILE_NET_ROOT);
}

const unsigned short* SMBHandler::SMBWorkgroups::FullPath() { return unixnet_cpp::kSmbRoot; }

dir_compare SMBHandler::SMBWorkgroups::CompareDir(i_dir* other) {
  if (other == nullptr) return DIR_COMPARE_UNRELATED;
  if (dynamic_cast<SMBWorkgroups*>(other) != nullptr) return DIR_COMPARE_SAME;
  if (dynamic_cast<SMBHosts*>(other) != nullptr || dynamic_cast<SMBShares*>(other) != nullptr ||
      unixnet_cpp::MountOf(other) != nullptr)
    return DIR_COMPARE_INSIDE;
  return DIR_COMPARE_UNRELATED;
}

int SMBHandler::SMBWorkgroups::CompareIDs(const file_identifier* a, const file_identifier* b) {
  return SambaBrowsing::CompareIDs(a, b);
}

void SMBHandler::SMBWorkgroups::EnableNotification(notification* sink) {
  i_dir::notification* previous = nullptr;
  {
    std::lock_guard<std::mutex> lock(unixnet_cpp::g_notificationLock);
    previous = m_state->sink;
    m_state->sink = sink;
    if (sink != nullptr) {
      sink->AddRef();
      Instance().m_notified.insert(m_state);
    }
  }
  if (previous != nullptr) previous->Release();
}

void SMBHandler::SMBWorkgroups::ResumeNotification() {
  std::lock_guard<std::mutex> lock(unixnet_cpp::g_notificationLock);
  Instance().m_notified.insert(m_state);
}

void SMBHandler::SMBWorkgroups::IOCTL(ioctl_argument& request) { SetError(SMBHandler::IOCTL(request)); }

rio_dir* SMBHandler::SMBWorkgroups::OpenWorkgroupByName(const unsigned short* name) {
  return OpenWorkgroupByImpl(SambaBrowsing::FindWorkgroup(unixnet_cpp::TextOf(name)));
}

rio_dir* SMBHandler::SMBWorkgroups::OpenWorkgroupByImpl(LinuxEx::BaseHolder* workgroup) {
  if (workgroup == nullptr) {
    SetError(unixnet_cpp::NotFound(COMMON_LOCATION));
    return nullptr;
  }
  return new SMBHosts(workgroup);
}

// ---------------------------------------------------------------------------
// A workgroup

SMBHandler::SMBHosts::~SMBHosts() = default;

rio_dir* SMBHandler::SMBHosts::OpenDir(const unsigned short* name) {
  if (UnixMountManager::IsFullPath(name)) return unixnet_cpp::OpenFullPath(*this, name);
  if (unixnet_cpp::IsName(name, ".")) return new SMBHosts(m_workgroup);
  if (unixnet_cpp::IsName(name, "..")) return new SMBWorkgroups(UnixMountManager::Instance().NetworkManager());
  return OpenHostByName(name);
}

rio_dir* SMBHandler::SMBHosts::OpenDir(iterator* entry) {
  return OpenHostByImpl(SambaBrowsing::GetHolderByIterator(entry));
}

rio_dir* SMBHandler::SMBHosts::OpenDir(const file_identifier* id) {
  const unsigned short* name = SambaBrowsing::GetNameByIdentifier(id);
  if (name == nullptr) {
    SetError(unixnet_cpp::NotFound(COMMON_LOCATION));
    return nullptr;
  }
  return OpenHostByName(name);
}

i_dir::iterator* SMBHandler::SMBHosts::GetIterator() {
  Common::Error error;
  i_dir::iterator* it = SambaBrowsing::CreateHostIterator(m_workgroup, error);
  SetError(error);
  return it;
}

i_dir::iterator* SMBHandler::SMBHosts::GetIterator(const unsigned short* name) {
  Common::Error error;
  i_dir::iterator* it = SambaBrowsing::CreateHostIterator(unixnet_cpp::TextOf(name), m_workgroup, error);
  SetError(error);
  return it;
}

i_dir::iterator* SMBHandler::SMBHosts::GetIterator(const file_identifier* id) {
  const unsigned short* name = SambaBrowsing::GetNameByIdentifier(id);
  if (name == nullptr) {
    SetError(unixnet_cpp::NotFound(COMMON_LOCATION));
    return nullptr;
  }
  return GetIterator(name);
}

i_dir::iterator* SMBHandler::SMBHosts::GetSelfIterator() {
  Common::Error error;
  i_dir::iterator* it = SambaBrowsing::CreateWorkgroupSelfIterator(m_workgroup, error);
  SetError(error);
  return it;
}

const unsigned short* SMBHandler::SMBHosts::FullPath() { return nullptr; }

dir_compare SMBHandler::SMBHosts::CompareDir(i_dir* other) {
  if (other == nullptr) return DIR_COMPARE_UNRELATED;
  if (auto* hosts = dynamic_cast<SMBHosts*>(other))
    return hosts->m_workgroup == m_workgroup ? DIR_COMPARE_SAME : DIR_COMPARE_UNRELATED;
  LinuxEx::BaseHolder* host = nullptr;
  if (auto* shares = dynamic_cast<SMBShares*>(other))
    host = shares->Host();
  else if (SMBMount* mount = unixnet_cpp::MountOf(other))
    host = mount->Host();
  if (host != nullptr && SambaBrowsing::GetWorkgroupByHost(host) == m_workgroup)
    return DIR_COMPARE_INSIDE;
  return DIR_COMPARE_UNRELATED;
}

int SMBHandler::SMBHosts::CompareIDs(const file_identifier* a, const file_identifier* b) {
  return SambaBrowsing::CompareIDs(a, b);
}

void SMBHandler::SMBHosts::EnableNotification(notification*) { Refuse(COMMON_LOCATION); }

rio_dir* SMBHandler::SMBHosts::OpenHostByName(const unsigned short* name) {
  return OpenHostByImpl(SambaBrowsing::ResolveHost(unixnet_cpp::TextOf(name), m_workgroup));
}

rio_dir* SMBHandler::SMBHosts::OpenHostByImpl(LinuxEx::BaseHolder* host) {
  if (host == nullptr) {
    SetError(unixnet_cpp::NotFound(COMMON_LOCATION));
    return nullptr;
  }
  return new SMBShares(host);
}

// ---------------------------------------------------------------------------
// A host

SMBHandler::SMBShares::SMBShares(LinuxEx::BaseHolder* host) : m_host(host), m_fullPath(unixnet_cpp::kSmbRoot) {
  Text name;
  (void)SambaBrowsing::GetNameByHolder(host, name);
  m_fullPath += name;
  m_fullPath.push_back(u'/');
}

SMBHandler::SMBShares::~SMBShares() = default;

rio_dir* SMBHandler::SMBShares::OpenDir(const unsigned short* name) {
  if (UnixMountManager::IsFullPath(name)) return unixnet_cpp::OpenFullPath(*this, name);
  if (unixnet_cpp::IsName(name, "") || unixnet_cpp::IsName(name, ".")) return new SMBShares(m_host);
  if (unixnet_cpp::IsName(name, "..")) return new SMBHosts(SambaBrowsing::GetWorkgroupByHost(m_host));
  const Text whole(name);
  const std::size_t slash = whole.find(u'/');
  const Text shareName = whole.substr(0, slash);
  Common::Error error;
  LinuxEx::BaseHolder* share = SambaBrowsing::FindShare(m_host, shareName, error);
  SetError(error);
  if (error.Failed()) return nullptr;
  if (share == nullptr) {
    SetError(unixnet_cpp::NotFound(COMMON_LOCATION));
    return nullptr;
  }
  return OpenShare(share, slash == Text::npos ? Text() : whole.substr(slash));
}

rio_dir* SMBHandler::SMBShares::OpenDir(iterator* entry) {
  LinuxEx::BaseHolder* share = SambaBrowsing::GetHolderByIterator(entry);
  if (share == nullptr) {
    SetError(unixnet_cpp::NotFound(COMMON_LOCATION));
    return nullptr;
  }
  return OpenShare(share, Text());
}

rio_dir* SMBHandler::SMBShares::OpenDir(const file_identifier* id) {
  const unsigned short* name = SambaBrowsing::GetNameByIdentifier(id);
  if (name == nullptr) {
    SetError(unixnet_cpp::NotFound(COMMON_LOCATION));
    return nullptr;
  }
  Common::Error error;
  LinuxEx::BaseHolder* share = SambaBrowsing::FindShare(m_host, name, error);
  SetError(error);
  if (error.Failed()) return nullptr;
  if (share == nullptr) {
    SetError(unixnet_cpp::NotFound(COMMON_LOCATION));
    return nullptr;
  }
  return OpenShare(share, Text());
}

i_dir::iterator* SMBHandler::SMBShares::GetIterator() {
  Common::Error error;
  i_dir::iterator* it = SambaBrowsing::CreateShareIterator(m_host, error);
  SetError(error);
  return it;
}

i_dir::iterator* SMBHandler::SMBShares::GetIterator(const unsigned short* name) {
  Common::Error error;
  i_dir::iterator* it = SambaBrowsing::CreateShareIterator(unixnet_cpp::TextOf(name), m_host, error);
  SetError(error);
  return it;
}

i_dir::iterator* SMBHandler::SMBShares::GetIterator(const file_identifier* id) {
  const unsigned short* name = SambaBrowsing::GetNameByIdentifier(id);
  if (name == nullptr) {
    SetError(unixnet_cpp::NotFound(COMMON_LOCATION));
    return nullptr;
  }
  return GetIterator(name);
}

i_dir::iterator* SMBHandler::SMBShares::GetSelfIterator() {
  Common::Error error;
  i_dir::iterator* it = SambaBrowsing::CreateHostSelfIterator(m_host, error);
  SetError(error);
  return it;
}

const unsigned short* SMBHandler::SMBShares::FullPath() { return m_fullPath.c_str(); }

dir_compare SMBHandler::SMBShares::CompareDir(i_dir* other) {
  if (other == nullptr) return DIR_COMPARE_UNRELATED;
  if (auto* shares = dynamic_cast<SMBShares*>(other))
    return shares->m_host == m_host ? DIR_COMPARE_SAME : DIR_COMPARE_UNRELATED;
  if (SMBMount* mount = unixnet_cpp::MountOf(other))
    return mount->Host() == m_host ? DIR_COMPARE_INSIDE : DIR_COMPARE_UNRELATED;
  return DIR_COMPARE_UNRELATED;
}

int SMBHandler::SMBShares::CompareIDs(const file_identifier* a, const file_identifier* b) {
  return SambaBrowsing::CompareIDs(a, b);
}

void SMBHandler::SMBShares::GetVolumeLabel(unsigned short* buffer, unsigned int size) {
  if (buffer == nullptr || size == 0) return;
  Text description;
  (void)SambaBrowsing::GetHostDescription(m_host, description);
  const std::size_t count = description.size() + 1 < size ? description.size() + 1 : size;
  for (std::size_t i = 0; i < count; ++i) buffer[i] = description.c_str()[i];
  buffer[size - 1] = 0;
}

void SMBHandler::SMBShares::IOCTL(ioctl_argument& request) {
  if (request.code != kIoctlSetPassword) {
    SetError(unixnet_cpp::Unsupported(COMMON_LOCATION));
    return;
  }
  (void)SambaBrowsing::SetLoginInfo(static_cast<backupmedia::set_password_ioctl&>(request), m_host);
  // Listing the shares at once tells the sender whether the host takes the
  // credentials; a failing listing leaves its error here.
  SetError(Common::Error());
  delete GetIterator();
}

rio_dir* SMBHandler::SMBShares::OpenShare(LinuxEx::BaseHolder* share, const Text& rest) {
  Text shareName;
  (void)SambaBrowsing::GetNameByHolder(share, shareName);
  SMBHandler& handler = Instance();
  SMBMount* mount = nullptr;
  {
    std::lock_guard<std::mutex> lock(unixnet_cpp::g_mountsLock);
    auto found = handler.m_mounts.find(share);
    if (found != handler.m_mounts.end()) {
      mount = found->second;
    } else {
      Text mountPoint;
      Common::Error error = SambaBrowsing::Browser()->QueryShareMountPoint(share, mountPoint);
      SetError(error);
      if (error.Failed()) return nullptr;
      std::string narrow;
      narrow.reserve(mountPoint.size());
      for (unsigned short unit : mountPoint) narrow.push_back(static_cast<char>(unit & 0xFF));
      mount = new SMBMount(m_host, shareName, narrow);
      handler.m_mounts.emplace(share, mount);
    }
  }
  // The path inside the share is resolved on its own from the share's top,
  // so ".." never climbs above it, and only then put below the mount point.
  std::string relative;
  if (!ConvertFileNameToAscii(rest.c_str(), relative)) {
    SetError(Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
    return nullptr;
  }
  std::string inside = "/";
  GetPosixPath<char>(inside, relative.c_str());
  mount->RefreshMountPoint();
  std::string local = mount->GetMountPoint();
  if (local.empty() || local[0] != '/') {
    SetError(Common::Error(COMMON_LOCATION, File::kNotReady, TEXT_FILE_NOT_READY));
    return nullptr;
  }
  if (inside != "/") local += inside;
  std::string prefix;
  for (unsigned short unit : m_fullPath) prefix.push_back(static_cast<char>(unit & 0xFF));
  for (unsigned short unit : shareName) prefix.push_back(static_cast<char>(unit & 0xFF));
  auto* dir = new SMBDir(local, mount, prefix);
  SetError(dir->GetError());
  if (PeekError().Failed()) {
    delete dir;
    return nullptr;
  }
  return dir;
}

// ---------------------------------------------------------------------------
// A share's mount

SMBHandler::SMBMount::SMBMount(LinuxEx::BaseHolder* host, Text shareName, std::string mountPoint)
    : Mountable(false), m_host(host), m_shareName(std::move(shareName)), m_browser(SambaBrowsing::Browser()) {
  m_mountPoint = std::move(mountPoint);
}

SMBHandler::SMBMount::~SMBMount() {
  // The directory belongs to the browser: Cleanup must not remove it.
  m_mountPoint.clear();
  Cleanup();
}

void SMBHandler::SMBMount::End() {
  m_ending.store(true);
  // The directory belongs to the browser, and the recorded point still
  // names the paths of directories open inside the share: it stays.
  StopAndUnmount();
  m_browser.store(nullptr);
  m_host.store(nullptr);
}

// Mount and UnMount run under the Mountable's lock, as Cleanup does: an
// End under way waits for them, and they see it once it has begun.
bool SMBHandler::SMBMount::Mount() {
  LinuxEx::SambaBrowser* browser = m_browser.load();
  if (m_ending.load() || browser == nullptr) {
    SetError(Common::Error(COMMON_LOCATION, File::kNotReady, TEXT_FILE_NOT_READY));
    return false;
  }
  Text reported;
  Common::Error error = browser->MountShare(m_host.load(), m_shareName, reported);
  SetError(error);
  if (error.Failed()) return false;
  m_mountedPath.clear();
  for (unsigned short unit : reported) m_mountedPath.push_back(static_cast<char>(unit & 0xFF));
  struct stat st;
  m_mountedDevice = stat(m_mountedPath.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_dev) : 0;
  return true;
}

bool SMBHandler::SMBMount::MediaChanged() {
  if (m_mountedPath.empty()) return false;
  struct stat st;
  if (stat(m_mountedPath.c_str(), &st) != 0) return true;
  return static_cast<unsigned long long>(st.st_dev) != m_mountedDevice;
}

bool SMBHandler::SMBMount::UnMount() {
  LinuxEx::SambaBrowser* browser = m_browser.load();
  if (browser == nullptr) return true;
  Common::Error error = browser->UmountShare(m_host.load(), m_shareName);
  SetError(error);
  return !error.Failed();
}

void SMBHandler::SMBMount::IOCTL(ioctl_argument& request) {
  if (request.code == kIoctlSetPassword || request.code == kIoctlLoginInfo) {
    // An ended mount has no host: a null one would reach the global
    // credentials.
    LinuxEx::BaseHolder* host = m_host.load();
    if (host == nullptr) {
      SetError(Common::Error(COMMON_LOCATION, File::kNotReady, TEXT_FILE_NOT_READY));
      return;
    }
    if (request.code == kIoctlSetPassword)
      SambaBrowsing::SetLoginInfo(static_cast<backupmedia::set_password_ioctl&>(request), host);
    else
      SambaBrowsing::GetLoginInfo(static_cast<get_login_info_ioctl&>(request), host);
    return;
  }
  Mountable::IOCTL(request);
}

rio_dir* SMBHandler::SMBMount::GetParentDir() { return new SMBShares(m_host.load()); }

i_dir::iterator* SMBHandler::SMBMount::GetSelfIterator() {
  Common::Error error;
  i_dir::iterator* it = SambaBrowsing::CreateShareIterator(m_shareName, m_host.load(), error);
  SetError(error);
  return it;
}

void SMBHandler::SMBMount::RefreshMountPoint() {
  LinuxEx::SambaBrowser* browser = m_browser.load();
  if (browser == nullptr) return;
  LinuxEx::BaseHolder* share = browser->GetShareHolderByName(m_host.load(), m_shareName);
  if (share == nullptr) return;
  // An empty answer would put the share's paths below the working directory.
  std::string current = browser->GetShareMountPoint(share);
  if (!current.empty() && current != m_mountPoint) m_mountPoint = std::move(current);
}

// ---------------------------------------------------------------------------
// A directory inside a share

SMBHandler::SMBDir::SMBDir(const std::string& path, SMBMount* mount, const std::string& displayPrefix)
    : MountedDir(path, mount, FILE_TYPE_PROXY_DRIVE, displayPrefix) {}

SMBHandler::SMBDir::~SMBDir() = default;

// ---------------------------------------------------------------------------
// SMBNetwork

namespace unixnet_cpp { namespace {
const unsigned short kSambaName[] = {'S', 'A', 'M', 'B', 'A', 0};
} }  // namespace unixnet_cpp

rio_dir* SMBNetwork::GetDir() { return new SMBHandler::SMBWorkgroups(m_manager); }

const unsigned short* SMBNetwork::GetName() const { return unixnet_cpp::kSambaName; }

file_type SMBNetwork::GetType() const { return kFileTypeNetworkBrowser; }

rio_dir* SMBNetwork::GetDir(const unsigned short* path) {
  if (!IsYour(path)) return nullptr;
  const Text whole(path);
  std::size_t at = 6;
  while (at < whole.size() && whole[at] == u'/') ++at;
  if (at == whole.size()) {
    std::unique_ptr<rio_dir> root(GetDir());
    Common::Error error = root->GetError();
    SetError(error);
    if (error.Failed()) return nullptr;
    return root.release();
  }
  const std::size_t hostEnd = whole.find(u'/', at);
  Common::WString host = whole.substr(at, hostEnd == Text::npos ? Text::npos : hostEnd - at);
  const std::size_t sign = host.find(u'@');
  bool withUser = false;
  Text user, password;
  if (sign != Text::npos) {
    withUser = true;
    const Text info = host.substr(0, sign);
    host.erase(0, sign + 1);
    const std::size_t colon = info.find(u':');
    user = info.substr(0, colon);
    if (colon != Text::npos) password = info.substr(colon + 1);
  }
  (void)Common::ConvertToUpperCase(host);
  // Stored for the host alone, and only when the browser knows it.
  if (withUser) (void)SMBHandler::SetPassword(host, user, password);
  std::unique_ptr<SMBHandler::SMBShares> level(SMBHandler::GetHost(host.c_str()));
  if (level == nullptr) {
    SetError(unixnet_cpp::NotFound(COMMON_LOCATION));
    return nullptr;
  }
  Common::Error error = level->GetError();
  SetError(error);
  if (error.Failed()) return nullptr;
  if (hostEnd == Text::npos) return level.release();
  std::size_t rest = hostEnd;
  while (rest < whole.size() && whole[rest] == u'/') ++rest;
  rio_dir* dir = level->OpenDir(whole.c_str() + rest);
  SetError(level->GetError());
  return dir;
}


namespace UnixNet {

UnixDevices::NetworkHook NetworkEntries() {
  UnixDevices::NetworkHook hook;
  // The container owns what registers with it, listed in this order.
  hook.makeEntries = [](ContainerDirManager* network) {
    new SMBNetwork(network);
    new NFSNetwork(network);
  };
  hook.passwordRequest = &SMBHandler::IOCTL;
  hook.sambaRoot = &SambaFiles;
  hook.nfsRoot = &NFSFiles;
  return hook;
}

void InstallNetworkEntries() { UnixDevices::InstallNetworkHook(NetworkEntries()); }

}  // namespace UnixNet
