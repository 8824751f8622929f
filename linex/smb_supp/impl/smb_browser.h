#pragma once

// The SMB browser: a tree of workgroups, their hosts and the hosts' shares,
// filled from what the SMB client program `ksamba` prints, with the name
// resolution, share listing, credentials and counted mounts built on it.
// The tree only grows, so every holder it hands out stays valid while the
// browser lives.
//
// Locks, always taken in this order: a host's `operationLock` (mounting and
// unmounting its shares), `treeLock` (the workgroup map, every host map, the
// resolver cache), a host's `lock` (its fields and share map). No lock but
// `treeLock` (while a name is resolved or a workgroup's hosts are listed) and
// `operationLock` is held while a program runs: its lines are collected and
// applied afterwards, each under `treeLock` and then the host's lock.

#include "common/error.h"
#include "common/sync.h"
#include "linex/smb_supp/browser.h"

#include <atomic>
#include <map>
#include <pthread.h>
#include <string>
#include <vector>

namespace LinuxEx {

// The address of a NetBIOS name, as the SMB browser resolves it.
bool ResolveNetbiosName(const std::string& name, std::string& address);

}  // namespace LinuxEx

class SambaBrowserImpl : public LinuxEx::SambaBrowser {
 public:
  using WString = std::basic_string<unsigned short>;

  class HostInfo;

  class ShareInfo : public LinuxEx::BaseHolder {
   public:
    WString description;
    // The share's mount directory; once made it stays and is used again.
    std::string mountPoint;
    HostInfo* host = nullptr;
    // Successful MountShare calls not yet matched by UmountShare.
    int mountCount = 0;
    bool mounted = false;
  };
  using ShareMap = std::map<WString, ShareInfo>;

  class WorkgroupInfo;

  class HostInfo : public LinuxEx::BaseHolder {
   public:
    enum Kind { kOrdinary = 0, kMasterNotListed = 1, kMasterListed = 2 };

    WString description;
    // IPv4 address text; empty until learned.
    std::string address;
    Credentials credentials;
    // Forces the next share listing.
    bool credentialsChanged = true;
    int kind = kOrdinary;
    // Seconds since 1970 of the last successful share listing.
    long long sharesListedAt = 0;
    ShareMap shares;
    // The master browser whose host list last named this host.
    HostInfo* master = nullptr;
    WorkgroupInfo* workgroup = nullptr;
    Mutex lock;
    // Serialises mounting and unmounting of the host's shares, so that a
    // share is mounted once however many callers ask at the same time.
    Mutex operationLock;

    void Dump(const char* title);
  };
  using HostMap = std::map<WString, HostInfo*>;

  class WorkgroupInfo : public LinuxEx::BaseHolder {
   public:
    HostMap hosts;
  };
  using WorkgroupMap = std::map<WString, WorkgroupInfo*>;

  // What a resolved name gave: a host (never expires), or nothing (expires
  // after kNegativeCacheSeconds).
  struct ResolverEntry {
    HostInfo* host = nullptr;
    long long created = 0;
    ResolverEntry() = default;
    explicit ResolverEntry(HostInfo* found);
    bool Timeout() const;
  };
  using ResolverCache = std::map<WString, ResolverEntry>;

  // The context of an address-line parse: where the host goes, and a name
  // that names it instead of the line's.
  struct HostInfoHolder {
    HostInfo** result = nullptr;
    WString name;
  };

  static constexpr long long kNegativeCacheSeconds = 60;
  static constexpr long long kShareListFreshSeconds = 300;
  // How often one operation asks for a password before it gives up.
  static constexpr int kMaxPasswordAsks = 3;

  // The process-wide browser (LinuxEx::SambaBrowserInstance()).
  static SambaBrowserImpl& Instance();

  // Tests make browsers of their own; everything else uses Instance().
  SambaBrowserImpl();
  ~SambaBrowserImpl() override;
  SambaBrowserImpl(const SambaBrowserImpl&) = delete;
  SambaBrowserImpl& operator=(const SambaBrowserImpl&) = delete;

  // Seams for tests. The clock gives seconds since 1970 (null: the system's);
  // the WINS source fills the servers asked in the place of WINS servers
  // (null: GetWinsServersList's own); the detach function detaches a mount
  // (null: SmbUmountShare); the thread starter starts the enumeration thread
  // (null: pthread_create). Process-wide.
  using Clock = long long (*)();
  using ThreadStarter = int (*)(pthread_t* thread, void* (*body)(void*), void* argument);
  static void SetThreadStarter(ThreadStarter starter);
  using ServerSource = void (*)(std::vector<std::string>& servers);
  using DetachFunction = bool (*)(const char* path);
  static void SetClock(Clock clock);
  static void SetWinsServerSource(ServerSource source);
  static void SetDetachFunction(DetachFunction detach);
  static long long Now();

  // LinuxEx::BaseBrowser.
  Iterator* CreateHostIterator(LinuxEx::BaseHolder* parent, Common::Error& error) override;
  Iterator* CreateShareIterator(LinuxEx::BaseHolder* host, Common::Error& error) override;
  Iterator* CreateIteratorByHolder(LinuxEx::BaseHolder* holder, Common::Error& error) override;
  LinuxEx::BaseHolder* FindShare(LinuxEx::BaseHolder* host, const WString& name,
                                 Common::Error& error) override;
  LinuxEx::BaseHolder* ResolveHost(const WString& name, LinuxEx::BaseHolder* workgroup) override;
  Common::Error QueryShareMountPoint(LinuxEx::BaseHolder* share, WString& mountPoint) override;
  Common::Error MountShare(LinuxEx::BaseHolder* holder, const WString& shareName,
                           WString& mountPoint) override;
  Common::Error UmountShare(LinuxEx::BaseHolder* holder, const WString& shareName) override;
  Common::Error GetNameByHolder(LinuxEx::BaseHolder* holder, WString& name) override;

  // LinuxEx::SambaBrowser.
  Iterator* CreateWorkgroupIterator(Common::Error& error) override;
  void RegisterWorkgroupNotificationCallback(void (*callback)(void*), void* context) override;
  void RegisterAskPasswordCallback(AskPasswordCallback callback, void* context) override;
  bool GetGlobalCredentials(Credentials& out) override;
  bool SetGlobalCredentials(const Credentials& in) override;
  bool GetHostCredentials(LinuxEx::BaseHolder* host, Credentials& out) override;
  bool SetHostCredentials(LinuxEx::BaseHolder* host, const Credentials& in) override;
  bool GetHostDescription(LinuxEx::BaseHolder* host, WString& out) override;
  bool GetShareDescription(LinuxEx::BaseHolder* share, WString& out) override;
  LinuxEx::BaseHolder* GetShareHolderByName(LinuxEx::BaseHolder* host, WString name) override;
  std::string GetShareMountPoint(LinuxEx::BaseHolder* share) override;
  LinuxEx::BaseHolder* FindWorkgroup(const WString& name) override;
  LinuxEx::BaseHolder* GetWorkgroupByHost(LinuxEx::BaseHolder* host) override;

  // Enumeration. The master browsers are gathered once (on a thread of
  // their own, or on the caller's when no thread can be started); a
  // workgroup's hosts come from its masters' host lists.
  Common::Error EnumerateWorkgroups();
  Common::Error EnumerateHosts(WorkgroupInfo* workgroup);

  // The line parsers: an address line ("address name workgroup flag") and a
  // host line ("name workgroup ..."). Lines of another shape are ignored.
  void AddHostIP(const std::string& line, HostInfoHolder* holder);
  void AddHost(const std::string& line, HostInfo* master);
  // Records a host (and its workgroup when new) and returns it. Names come
  // as UTF-8; `alternativeName`, when not empty, names the host instead.
  HostInfo* AssignHostInfo(const std::string& workgroup, const std::string& name,
                           const WString& alternativeName, HostInfo* master,
                           const std::string& address, bool isMaster);
  void WorkgroupNotification();

  // Resolution.
  bool ResolveHostIP(HostInfo* host);
  // Runs `resolve` with `first` and `second` (may be null); the host of the
  // last address line, or null.
  HostInfo* ResolveName(const char* first, const char* second);
  bool Resolve(const std::string& name, std::string& address);
  static void GetWinsServersList(std::vector<std::string>& servers);
  // The network configuration changed: forget failed names and gather the
  // master browsers again on the next listing.
  static void NetConfigCallback(void* browser);

  // Shares.
  Common::Error EnumerateShares(HostInfo* host);
  void AddShare(const std::string& line, HostInfo* host);
  ShareInfo* DetectNonBrowsableShare(HostInfo* host, const WString& shareName);
  Common::Error AskPassword(HostInfo* host, const WString& shareName);
  void RenewShareStatus(ShareInfo& share);
  bool UnmountShare(ShareInfo& share);
  // `keepInUse`: a share some caller still counts stays mounted.
  bool UnmountHostShares(HostInfo& host, bool keepInUse = false);
  static bool UnmountMountPoint(const std::string& path);

 private:
  // Runs ksamba with `args`, collecting its output lines; `stdinText`, when
  // given, goes to its standard input. Returns the exit status (-1 when it
  // could not be run or ended by a signal).
  static int Run(const std::vector<std::string>& args, std::vector<std::string>* lines,
                 const std::string* stdinText = nullptr);
  static void* EnumerateWorkgroupsThread(void* browser);
  void RunEnumeration();
  // Runs `command` (resolve or status) and applies its address lines.
  HostInfo* RunAddressQuery(const std::vector<std::string>& args, const WString& alternativeName);
  // The credentials of the next attempt: the host's, else a copy of the
  // global ones. Under the host's lock.
  Credentials ChooseCredentials(HostInfo* host);
  // The error of a `shares` or `mount` exit status other than 0; clears the
  // host's credentials for every failure but the network's.
  Common::Error Outcome(HostInfo* host, int status);
  // After a status 5: asks for credentials, and decides whether to try once
  // more. `asks` counts this operation's asks; `tried` are the credentials
  // that failed. Success means try again.
  Common::Error AskAgain(HostInfo* host, const WString& shareName, int& asks,
                         const Credentials& tried);
  Common::Error MountOnce(HostInfo* host, const WString& shareName, WString& mountPoint,
                          bool& retry, int& asks);

  WorkgroupMap workgroups;
  ResolverCache resolverCache;
  Credentials globalCredentials;
  void (*notifyCallback)(void*) = nullptr;
  void* notifyContext = nullptr;
  AskPasswordCallback askPasswordCallback = nullptr;
  void* askPasswordContext = nullptr;
  pthread_t enumerationThread{};
  bool hasEnumerationThread = false;
  ::Event workgroupsEnumerated;
  Mutex threadLock;
  Mutex notifyLock;
  Mutex askPasswordLock;
  Mutex treeLock;
  // Guards globalCredentials.
  Mutex credentialsLock;
};

// Free helpers of the browser.
namespace SmbBrowserDetails {

using WString = std::basic_string<unsigned short>;

// Replaces each "\xHH" (two hexadecimal digits) by its byte; any other
// backslash stays.
std::string DecodeString(const std::string& text);
// The key of a name in every map of the browser: its upper-case form.
WString UpcaseSmbName(const WString& name);
// A new mount directory from "/tmp/.mnt_net_XXXXXX".
Common::Error SmbMakeMountPoint(std::string& path);
// Detaches the mount on `path` (lazily); true on success.
bool SmbUmountShare(const char* path);
// 0x590050 naming the share, with `cause` as its cause.
Common::Error MakeMountError(unsigned long long location, const WString& shareName,
                             const Common::Error& cause);

}  // namespace SmbBrowserDetails
