#pragma once

// The process-wide NFS browser: the servers of the local networks and their
// exports, found once in the background when the browser is made, with
// single servers added on demand, and counted mounts of exports on private
// directories from "/tmp/.mnt_net_XXXXXX". Hosts and exports are only ever
// added; holder pointers stay valid until the browser goes at process exit.
// Listing the hosts waits for the background search; a server asked for by
// its name or address does not (it is asked itself), and what the search
// finds of a server known by then joins that server's entry.
// Lock order: the browser's lock before a host's lock.

#include "common/sync.h"
#include "linex/nfs_supp/impl/nfs_core.h"
#include "linex/smb_supp/browser.h"

#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <string>

namespace NfsDetails {

using WString = std::basic_string<unsigned short>;

class ShareInfo;

class HostInfo : public LinuxEx::BaseHolder {
 public:
  ~HostInfo() override;

  std::string address;
  // Forward-confirmed; may be empty.
  std::string name;
  std::list<ShareInfo*> shares;
  // Guards `shares` and the mount state of every share of the host.
  ::Mutex lock;
};

class ShareInfo : public LinuxEx::BaseHolder {
 public:
  std::string path;
  // Set once, when first needed; later mounts reuse it.
  std::string mountPoint;
  HostInfo* host = nullptr;
  std::uint32_t mountCount = 0;
  bool mounted = false;
};

// A cursor over a list of the browser, taking the list's lock per step.
template <class T>
class NfsIterator : public LinuxEx::BaseBrowser::Iterator {
 public:
  // `fromStart`: the iterator walks the list from its beginning (and, made on
  // an empty list, sees what is added later); otherwise it stands at
  // `position`.
  NfsIterator(std::list<T*>& list, typename std::list<T*>::iterator position, ::Mutex& lock, bool fromStart)
      : m_list(list), m_position(position), m_lock(lock), m_fromStart(fromStart) {}
  LinuxEx::BaseHolder* GetHolder() override {
    Common::ScopedLock<::Mutex> hold(m_lock);
    Resume();
    return m_position == m_list.end() ? nullptr : *m_position;
  }
  void Next() override {
    Common::ScopedLock<::Mutex> hold(m_lock);
    Resume();
    if (m_position == m_list.end()) return;
    m_last = m_position;
    m_hasLast = true;
    ++m_position;
  }

 private:
  // A position at the end moves on to what was appended since.
  void Resume() {
    if (m_position != m_list.end()) return;
    if (m_hasLast) {
      m_position = std::next(m_last);
    } else if (m_fromStart) {
      m_position = m_list.begin();
    }
  }

  std::list<T*>& m_list;
  typename std::list<T*>::iterator m_position;
  typename std::list<T*>::iterator m_last;
  ::Mutex& m_lock;
  bool m_fromStart;
  bool m_hasLast = false;
};

class NfsBrowser : public LinuxEx::NfsBrowser {
 public:
  static NfsBrowser* Instance();

  NfsBrowser();
  ~NfsBrowser() override;
  NfsBrowser(const NfsBrowser&) = delete;
  NfsBrowser& operator=(const NfsBrowser&) = delete;

  Iterator* CreateHostIterator(LinuxEx::BaseHolder* parent, Common::Error& error) override;
  Iterator* CreateShareIterator(LinuxEx::BaseHolder* host, Common::Error& error) override;
  Iterator* CreateIteratorByHolder(LinuxEx::BaseHolder* holder, Common::Error& error) override;
  LinuxEx::BaseHolder* FindShare(LinuxEx::BaseHolder* host, const WString& name, Common::Error& error) override;
  LinuxEx::BaseHolder* ResolveHost(const WString& name, LinuxEx::BaseHolder* workgroup) override;
  Common::Error QueryShareMountPoint(LinuxEx::BaseHolder* share, WString& mountPoint) override;
  Common::Error MountShare(LinuxEx::BaseHolder* holder, const WString& shareName, WString& mountPoint) override;
  Common::Error UmountShare(LinuxEx::BaseHolder* holder, const WString& shareName) override;
  Common::Error GetNameByHolder(LinuxEx::BaseHolder* holder, WString& name) override;
  Common::Error GetHostByName(const WString& name, LinuxEx::BaseHolder*& host, bool noQuery) override;
  Common::Error GetShareByName(LinuxEx::BaseHolder* host, const WString& path,
                               LinuxEx::BaseHolder*& share) override;
  Common::Error GetHostByShare(LinuxEx::BaseHolder* share, LinuxEx::BaseHolder*& host) override;
  Common::Error GetNfsSharesByHost(LinuxEx::BaseHolder* host, std::vector<WString>& paths) override;

  // Adds what was found: a server already listed (same address) gets the
  // exports it lacks, any other server an entry of its own.
  void InsertHostInfo(const std::list<HostEnumInfo>& found);

  // The background search of the browsers made from now on (tests); null:
  // the MOUNT broadcast (EnumHosts).
  using HostEnumerator = void (*)(std::list<HostEnumInfo>& hosts);
  static void SetHostEnumeratorForTesting(HostEnumerator enumerator);

  // What the searching thread shares with its browser, which may go (at
  // process exit) while the broadcast still runs: its results then go
  // nowhere.
  struct Search;

 private:
  static void* EnumerateHostsThread(void* search);

  std::list<HostInfo*> m_hosts;
  ::Event m_enumerated{true, false};
  ::Mutex m_lock;
  std::shared_ptr<Search> m_search;
};

// A fresh private directory for a mount; 0x40007 with errno as cause when
// none can be made.
Common::Error NfsMakeMountPoint(std::string& mountPoint);

}  // namespace NfsDetails
