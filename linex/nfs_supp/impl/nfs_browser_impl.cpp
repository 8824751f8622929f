#include "linex/nfs_supp/impl/nfs_browser_impl.h"

#include "common/text.h"
#include "common/text_table.h"
#include "linex/lockfile.h"

#include <arpa/inet.h>
#include <cerrno>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace NfsDetails {

namespace nfs_browser_impl_cpp { namespace {

constexpr unsigned int kNotFound = 0x40011;
constexpr unsigned int kOpenError = 0x40007;

Common::Error NotFound(unsigned long long location) {
  return Common::Error(location, kNotFound, TEXT_FILE_NOT_FOUND);
}

std::atomic<NfsBrowser::HostEnumerator> g_enumerator{nullptr};

} }  // namespace nfs_browser_impl_cpp

struct NfsBrowser::Search {
  std::mutex lock;
  NfsBrowser* browser = nullptr;
  HostEnumerator enumerate = nullptr;
};

void NfsBrowser::SetHostEnumeratorForTesting(HostEnumerator enumerator) {
  nfs_browser_impl_cpp::g_enumerator = enumerator;
}


Common::Error NfsMakeMountPoint(std::string& mountPoint) {
  std::string made;
  if (LinuxEx::MakeTempNetMountPoint(made)) {
    mountPoint = made;
    return Common::Error();
  }
  const int cause = errno;
  Common::Error error(COMMON_LOCATION, nfs_browser_impl_cpp::kOpenError, TEXT_FILE_OPEN_ERROR);
  error.AddPosixError(cause);
  return error;
}

HostInfo::~HostInfo() {
  for (ShareInfo* share : shares) delete share;
}

NfsBrowser* NfsBrowser::Instance() {
  static NfsBrowser browser;
  return &browser;
}

NfsBrowser::NfsBrowser() : m_search(std::make_shared<Search>()) {
  m_search->browser = this;
  m_search->enumerate = nfs_browser_impl_cpp::g_enumerator.load();
  if (m_search->enumerate == nullptr) m_search->enumerate = &EnumHosts;
  auto* shared = new std::shared_ptr<Search>(m_search);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, EnumerateHostsThread, shared) != 0) {
    delete shared;
    // No enumeration: callers add servers by name.
    m_enumerated.Set();
    return;
  }
  pthread_detach(thread);
}

NfsBrowser::~NfsBrowser() {
  // A broadcast still running keeps its results: the browser does not wait
  // for it (a process asking for one named server ends when its work does).
  {
    std::lock_guard<std::mutex> hold(m_search->lock);
    m_search->browser = nullptr;
  }
  Common::ScopedLock<::Mutex> hold(m_lock);
  for (HostInfo* host : m_hosts) {
    {
      Common::ScopedLock<::Mutex> holdHost(host->lock);
      for (ShareInfo* share : host->shares) {
        if (share->mounted) (void)NfsDetails::UmountShare(share->mountPoint);
        if (!share->mountPoint.empty()) rmdir(share->mountPoint.c_str());
      }
    }
    delete host;
  }
  m_hosts.clear();
}

void* NfsBrowser::EnumerateHostsThread(void* search) {
  const std::unique_ptr<std::shared_ptr<Search>> shared(static_cast<std::shared_ptr<Search>*>(search));
  Search& state = **shared;
  std::list<HostEnumInfo> found;
  state.enumerate(found);
  std::lock_guard<std::mutex> hold(state.lock);
  if (state.browser != nullptr) {
    state.browser->InsertHostInfo(found);
    state.browser->m_enumerated.Set();
  }
  return nullptr;
}

void NfsBrowser::InsertHostInfo(const std::list<HostEnumInfo>& found) {
  Common::ScopedLock<::Mutex> hold(m_lock);
  for (const HostEnumInfo& entry : found) {
    HostInfo* host = nullptr;
    for (HostInfo* known : m_hosts)
      if (known->address == entry.address) host = known;
    // A server asked for by name before the search ended keeps its entry
    // (callers hold it and its exports) and its name.
    if (host == nullptr) {
      host = new HostInfo();
      host->address = entry.address;
      host->name = entry.name;
      m_hosts.push_back(host);
    }
    Common::ScopedLock<::Mutex> holdHost(host->lock);
    for (const std::string& path : entry.shares) {
      bool listed = false;
      for (const ShareInfo* known : host->shares) listed = listed || known->path == path;
      if (listed) continue;
      auto* share = new ShareInfo();
      share->path = path;
      share->host = host;
      host->shares.push_back(share);
    }
  }
}

LinuxEx::BaseBrowser::Iterator* NfsBrowser::CreateHostIterator(LinuxEx::BaseHolder*, Common::Error&) {
  m_enumerated.Wait();
  Common::ScopedLock<::Mutex> hold(m_lock);
  return new NfsIterator<HostInfo>(m_hosts, m_hosts.begin(), m_lock, true);
}

LinuxEx::BaseBrowser::Iterator* NfsBrowser::CreateShareIterator(LinuxEx::BaseHolder* holder,
                                                                Common::Error& error) {
  auto* host = dynamic_cast<HostInfo*>(holder);
  if (!host) {
    error = nfs_browser_impl_cpp::NotFound(COMMON_LOCATION);
    return nullptr;
  }
  Common::ScopedLock<::Mutex> hold(host->lock);
  return new NfsIterator<ShareInfo>(host->shares, host->shares.begin(), host->lock, true);
}

LinuxEx::BaseBrowser::Iterator* NfsBrowser::CreateIteratorByHolder(LinuxEx::BaseHolder* holder,
                                                                   Common::Error& error) {
  if (auto* host = dynamic_cast<HostInfo*>(holder)) {
    Common::ScopedLock<::Mutex> hold(m_lock);
    auto at = m_hosts.begin();
    while (at != m_hosts.end() && *at != host) ++at;
    return new NfsIterator<HostInfo>(m_hosts, at, m_lock, at == m_hosts.begin());
  }
  if (auto* share = dynamic_cast<ShareInfo*>(holder)) {
    HostInfo* owner = share->host;
    Common::ScopedLock<::Mutex> hold(owner->lock);
    auto at = owner->shares.begin();
    while (at != owner->shares.end() && *at != share) ++at;
    return new NfsIterator<ShareInfo>(owner->shares, at, owner->lock, at == owner->shares.begin());
  }
  error = nfs_browser_impl_cpp::NotFound(COMMON_LOCATION);
  return nullptr;
}

LinuxEx::BaseHolder* NfsBrowser::FindShare(LinuxEx::BaseHolder* host, const WString& name, Common::Error&) {
  LinuxEx::BaseHolder* share = nullptr;
  (void)GetShareByName(host, name, share);
  return share;
}

LinuxEx::BaseHolder* NfsBrowser::ResolveHost(const WString& name, LinuxEx::BaseHolder*) {
  LinuxEx::BaseHolder* host = nullptr;
  (void)GetHostByName(name, host, false);
  return host;
}

Common::Error NfsBrowser::QueryShareMountPoint(LinuxEx::BaseHolder* holder, WString& mountPoint) {
  auto* share = dynamic_cast<ShareInfo*>(holder);
  if (!share) return Common::Error(COMMON_LOCATION, nfs_browser_impl_cpp::kOpenError, TEXT_FILE_OPEN_ERROR);
  Common::ScopedLock<::Mutex> hold(share->host->lock);
  if (share->mountPoint.empty()) {
    Common::Error made = NfsMakeMountPoint(share->mountPoint);
    if (made.Failed()) return made;
  }
  mountPoint = Common::Utf8ToWString(share->mountPoint);
  return Common::Error();
}

Common::Error NfsBrowser::MountShare(LinuxEx::BaseHolder* holder, const WString&, WString& mountPoint) {
  auto* share = dynamic_cast<ShareInfo*>(holder);
  if (!share) return nfs_browser_impl_cpp::NotFound(COMMON_LOCATION);
  Common::ScopedLock<::Mutex> hold(share->host->lock);
  if (!share->mounted) {
    if (share->mountPoint.empty()) {
      Common::Error made = NfsMakeMountPoint(share->mountPoint);
      if (made.Failed()) return made;
    }
    Common::Error mounted = NfsDetails::MountShare(share->host->address, share->path, share->mountPoint);
    if (mounted.Failed()) return mounted;
    share->mounted = true;
  }
  ++share->mountCount;
  mountPoint = Common::Utf8ToWString(share->mountPoint);
  return Common::Error();
}

Common::Error NfsBrowser::UmountShare(LinuxEx::BaseHolder* holder, const WString&) {
  auto* share = dynamic_cast<ShareInfo*>(holder);
  if (!share) return nfs_browser_impl_cpp::NotFound(COMMON_LOCATION);
  Common::ScopedLock<::Mutex> hold(share->host->lock);
  if (share->mountCount >= 2) {
    --share->mountCount;
    return Common::Error();
  }
  share->mountCount = 0;
  if (share->mounted) {
    Common::Error unmounted = NfsDetails::UmountShare(share->mountPoint);
    if (unmounted.Failed()) return unmounted;
    share->mounted = false;
  }
  return Common::Error();
}

Common::Error NfsBrowser::GetNameByHolder(LinuxEx::BaseHolder* holder, WString& name) {
  if (auto* host = dynamic_cast<HostInfo*>(holder)) {
    name = Common::Utf8ToWString(host->name.empty() ? host->address : host->name);
    return Common::Error();
  }
  if (auto* share = dynamic_cast<ShareInfo*>(holder)) {
    name = Common::Utf8ToWString(share->path);
    return Common::Error();
  }
  return nfs_browser_impl_cpp::NotFound(COMMON_LOCATION);
}

Common::Error NfsBrowser::GetHostByName(const WString& name, LinuxEx::BaseHolder*& host, bool noQuery) {
  host = nullptr;
  // Only the answer from the known servers alone depends on the search; a
  // server that may be asked is asked at once.
  if (noQuery) m_enumerated.Wait();
  Common::ScopedLock<::Mutex> hold(m_lock);
  const std::string text = Common::WStringToUtf8(name);
  if (text.empty()) return nfs_browser_impl_cpp::NotFound(COMMON_LOCATION);

  std::vector<std::string> addresses;
  in_addr parsed;
  if (inet_pton(AF_INET, text.c_str(), &parsed) == 1) {
    addresses.push_back(text);
  } else {
    for (HostInfo* known : m_hosts) {
      if (!known->name.empty() && known->name == text) {
        host = known;
        return Common::Error();
      }
    }
    addresses = AddressesByHostName(text);
    if (addresses.empty()) return nfs_browser_impl_cpp::NotFound(COMMON_LOCATION);
  }
  auto byAddress = [&](const std::string& address) -> HostInfo* {
    for (HostInfo* known : m_hosts)
      if (known->address == address) return known;
    return nullptr;
  };
  for (const std::string& address : addresses) {
    if (HostInfo* known = byAddress(address)) {
      host = known;
      return Common::Error();
    }
  }
  if (noQuery) return nfs_browser_impl_cpp::NotFound(COMMON_LOCATION);

  // A name with several addresses, not all of them answering (a second
  // network of the server's unplugged, an address it moved from): the
  // first that lists exports is the server's.
  for (const std::string& address : addresses) {
    HostEnumInfo entry;
    if (!EnumShares(address, entry.shares) || entry.shares.empty()) continue;
    entry.address = address;
    ResovleHostNameByAddress(address, entry.name);
    InsertHostInfo({entry});
    host = byAddress(address);
    return Common::Error();
  }
  return nfs_browser_impl_cpp::NotFound(COMMON_LOCATION);
}

Common::Error NfsBrowser::GetShareByName(LinuxEx::BaseHolder* holder, const WString& path,
                                         LinuxEx::BaseHolder*& share) {
  share = nullptr;
  auto* host = dynamic_cast<HostInfo*>(holder);
  if (!host) return nfs_browser_impl_cpp::NotFound(COMMON_LOCATION);
  const std::string text = Common::WStringToUtf8(path);
  Common::ScopedLock<::Mutex> hold(host->lock);
  for (ShareInfo* known : host->shares) {
    if (known->path == text) {
      share = known;
      return Common::Error();
    }
  }
  return nfs_browser_impl_cpp::NotFound(COMMON_LOCATION);
}

Common::Error NfsBrowser::GetHostByShare(LinuxEx::BaseHolder* holder, LinuxEx::BaseHolder*& host) {
  host = nullptr;
  auto* share = dynamic_cast<ShareInfo*>(holder);
  if (!share) return nfs_browser_impl_cpp::NotFound(COMMON_LOCATION);
  host = share->host;
  return Common::Error();
}

Common::Error NfsBrowser::GetNfsSharesByHost(LinuxEx::BaseHolder* holder, std::vector<WString>& paths) {
  auto* host = dynamic_cast<HostInfo*>(holder);
  if (!host) return nfs_browser_impl_cpp::NotFound(COMMON_LOCATION);
  Common::ScopedLock<::Mutex> hold(host->lock);
  for (ShareInfo* share : host->shares) paths.push_back(Common::Utf8ToWString(share->path));
  return Common::Error();
}

}  // namespace NfsDetails

namespace LinuxEx {

NfsBrowser* NfsBrowserInstance() { return NfsDetails::NfsBrowser::Instance(); }

}  // namespace LinuxEx
