#include "linex/smb_supp/impl/smb_browser.h"

#include "common/convert_fast.h"
#include "common/text.h"
#include "common/text_table.h"
#include "common/thread_slots.h"
#include "linex/lockfile.h"
#include "linex/smb_supp/ksamba_bin.h"
#include "linex/smb_supp/smb_supp.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using Common::ScopedLock;
using SmbBrowserDetails::DecodeString;
using SmbBrowserDetails::MakeMountError;
using SmbBrowserDetails::UpcaseSmbName;
using SmbSuppDetails::LogPrintf;
using SmbSuppDetails::verbose;

namespace smb_browser_detail {

constexpr unsigned int kOpenError = 0x40007;
constexpr unsigned int kNotReady = 0x4000B;
constexpr unsigned int kNotFound = 0x40011;
constexpr unsigned int kAccessDenied = 0x40014;
constexpr unsigned int kNetworkError = 0x40015;
constexpr unsigned int kServerOutOfMemory = 0x59002F;
constexpr unsigned int kMountFailed = 0x590050;

constexpr int kStatusAccessDenied = 5;
constexpr int kStatusHostDown = 6;
constexpr int kStatusOutOfMemory = 12;
constexpr int kStatusProgramMissing = LinuxEx::KSambaBin::kExitProgramNotRun;
// What the last run on a thread said of itself, for the error made of its
// status. In per-thread slots, not thread_locals: the C library registers a
// thread_local's destructor on the thread's first use, and a registration
// that finds no memory ends the process, where a slot that cannot be had
// only loses the note.
struct RunNotes {
  // What the last run found missing (kStatusProgramMissing).
  std::string missing;
  // Why the last failed `mount` failed, where the program says
  // ("no-share", "needs-root"); empty when it does not.
  std::string reason;
};
Common::ThreadSlots<RunNotes>& Notes() {
  static Common::ThreadSlots<RunNotes> slots;
  return slots;
}
const RunNotes& LastRun() {
  static const RunNotes none;
  const RunNotes* notes = Notes().Existing();
  return notes != nullptr ? *notes : none;
}

std::atomic<SambaBrowserImpl::Clock> g_clock{nullptr};
std::atomic<SambaBrowserImpl::ServerSource> g_serverSource{nullptr};
std::atomic<SambaBrowserImpl::DetachFunction> g_detach{nullptr};
std::atomic<SambaBrowserImpl::ThreadStarter> g_threadStarter{nullptr};

// Set on the enumeration thread: a notification callback that lists the
// workgroups from there must not wait for the enumeration it is part of.
thread_local bool t_onEnumerationThread = false;

Common::Error NotFound(unsigned long long location) {
  return Common::Error(location, kNotFound, TEXT_FILE_NOT_FOUND);
}

bool SameCredentials(const LinuxEx::SambaBrowser::Credentials& a,
                     const LinuxEx::SambaBrowser::Credentials& b) {
  return a.user == b.user && a.password == b.password;
}

// The arguments that hand credentials to ksamba: the user, and "-" for the
// password, which goes to its standard input.
void AddCredentials(std::vector<std::string>& args, std::string& stdinText,
                    const LinuxEx::SambaBrowser::Credentials& credentials) {
  args.push_back(Common::WStringToUtf8(credentials.user));
  args.push_back("-");
  stdinText = Common::WStringToUtf8(credentials.password) + "\n";
}

void Collect(const std::string& line, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(line);
}

template <class Value>
LinuxEx::BaseHolder* GetSmbHolder(Value* holder) {
  return holder;
}
inline LinuxEx::BaseHolder* GetSmbHolder(SambaBrowserImpl::ShareInfo& share) { return &share; }

// A cursor over one of the browser's maps, taking the map's lock for each
// step.
template <class Map>
class MapIterator : public LinuxEx::BaseBrowser::Iterator {
 public:
  MapIterator(typename Map::iterator position, typename Map::iterator end, Mutex* lock)
      : m_position(position), m_end(end), m_lock(lock) {}
  LinuxEx::BaseHolder* GetHolder() override {
    ScopedLock<Mutex> guard(*m_lock);
    return m_position == m_end ? nullptr : GetSmbHolder(m_position->second);
  }
  void Next() override {
    ScopedLock<Mutex> guard(*m_lock);
    if (m_position != m_end) ++m_position;
  }

 private:
  typename Map::iterator m_position;
  typename Map::iterator m_end;
  Mutex* m_lock;
};

template <class Map>
LinuxEx::BaseBrowser::Iterator* MakeIterator(Map& map, typename Map::iterator position,
                                             Mutex& lock) {
  return new MapIterator<Map>(position, map.end(), &lock);
}

}  // namespace smb_browser_detail

using namespace smb_browser_detail;

// --- Free helpers -----------------------------------------------------------

namespace SmbBrowserDetails {

std::string DecodeString(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
      out.push_back(static_cast<char>(std::strtoul(text.substr(i + 2, 2).c_str(), nullptr, 16)));
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}


WString UpcaseSmbName(const WString& name) {
  WString key = name;
  Common::ConvertToUpperCase(key);
  return key;
}

Common::Error SmbMakeMountPoint(std::string& path) {
  if (LinuxEx::MakeTempNetMountPoint(path)) return Common::Error();
  const int error = errno;
  return Common::Error(COMMON_LOCATION, kOpenError, TEXT_FILE_OPEN_ERROR).AddPosixError(error);
}

bool SmbUmountShare(const char* path) { return umount2(path, MNT_DETACH) == 0; }

Common::Error MakeMountError(unsigned long long location, const WString& shareName,
                             const Common::Error& cause) {
  WString text(TEXT_LINEX_ERROR_SMB_MOUNT_FAILED);
  text += Common::ToWString(u"'");
  text += shareName;
  text += Common::ToWString(u"'.");
  Common::Error error(location, kMountFailed, text.c_str());
  error.AddSuberror(cause);
  return error;
}

}  // namespace SmbBrowserDetails

namespace smb_browser_detail {

// How the user gets what is missing: the client program comes with the
// library, the programs it runs with Debian's packages.
Common::WString InstallHint(const std::string& missing) {
  static const struct {
    const char* program;
    const char* package;
  } kPackages[] = {{"nmblookup", "samba-common-bin"}, {"smbclient", "smbclient"}, {"smbnetfs", "smbnetfs"},
                   {"fusermount", "fuse3"},           {"mount", "mount"},         {"umount", "mount"}};
  for (const auto& p : kPackages) {
    if (missing == p.program)
      return Common::WString(TEXT_LINEX_CLIENT_PACKAGE_HINT) + Common::Utf8ToWString(std::string(p.package) + ")");
  }
  if (missing == LinuxEx::KSambaBin::getKsambaName()) return Common::WString(TEXT_LINEX_CLIENT_INSTALL_HINT);
  return Common::WString();
}

}  // namespace smb_browser_detail

bool LinuxEx::ResolveNetbiosName(const std::string& name, std::string& address) {
  return SambaBrowserImpl::Instance().Resolve(name, address);
}

LinuxEx::SambaBrowser* LinuxEx::SambaBrowserInstance() { return &SambaBrowserImpl::Instance(); }

// --- Seams and the model ----------------------------------------------------

void SambaBrowserImpl::SetClock(Clock clock) { g_clock.store(clock); }
void SambaBrowserImpl::SetWinsServerSource(ServerSource source) { g_serverSource.store(source); }
void SambaBrowserImpl::SetDetachFunction(DetachFunction detach) { g_detach.store(detach); }
void SambaBrowserImpl::SetThreadStarter(ThreadStarter starter) { g_threadStarter.store(starter); }

long long SambaBrowserImpl::Now() {
  Clock clock = g_clock.load();
  return clock ? clock() : static_cast<long long>(time(nullptr));
}

SambaBrowserImpl::ResolverEntry::ResolverEntry(HostInfo* found) : host(found), created(Now()) {}

bool SambaBrowserImpl::ResolverEntry::Timeout() const {
  return host == nullptr && Now() - created > kNegativeCacheSeconds;
}

void SambaBrowserImpl::HostInfo::Dump(const char* title) {
  if (!verbose) return;
  char* narrowName = nullptr;
  char* text = nullptr;
  ScopedLock<Mutex> guard(lock);
  convert_fast(narrowName, name.c_str());
  convert_fast(text, description.c_str());
  LogPrintf("%s: %s Name=\"%s\" Description=\"%s\" IPAddress=%s %s\n", "Dump", title, narrowName,
            text, address.c_str(),
            kind == kMasterNotListed ? "MASTER"
            : kind == kMasterListed  ? "Processed MASTER"
                                     : "");
  delete[] narrowName;
  delete[] text;
}

SambaBrowserImpl& SambaBrowserImpl::Instance() {
  static SambaBrowserImpl browser;
  return browser;
}

SambaBrowserImpl::SambaBrowserImpl() : workgroupsEnumerated(true, false) {}

SambaBrowserImpl::~SambaBrowserImpl() {
  {
    ScopedLock<Mutex> guard(threadLock);
    if (hasEnumerationThread) pthread_join(enumerationThread, nullptr);
    hasEnumerationThread = false;
  }
  // Nobody else uses the browser any more; the tree is taken out first so
  // that unmounting (the host's operation lock) does not nest in treeLock.
  WorkgroupMap all;
  {
    ScopedLock<Mutex> guard(treeLock);
    all.swap(workgroups);
    resolverCache.clear();
  }
  for (auto& [key, workgroup] : all) {
    for (auto& [hostKey, host] : workgroup->hosts) {
      UnmountHostShares(*host);
      // The directories kept for a next mount would otherwise stay in /tmp
      // after the process; a share still mounted keeps its own.
      for (auto& [shareKey, share] : host->shares) {
        if (!share.mounted && !share.mountPoint.empty()) rmdir(share.mountPoint.c_str());
      }
      delete host;
    }
    delete workgroup;
  }
}

int SambaBrowserImpl::Run(const std::vector<std::string>& args, std::vector<std::string>* lines,
                          const std::string* stdinText) {
  std::vector<const char*> argv{nullptr};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  std::vector<std::string> own;
  std::vector<std::string>* into = lines ? lines : &own;
  const std::size_t before = into->size();
  const int pid = LinuxEx::KSambaBin::ExecuteNoWait(argv.data(), Collect, into, nullptr, stdinText);
  const int status = LinuxEx::KSambaBin::WaitExit(pid);
  RunNotes* notes = Notes().Own();
  if (notes != nullptr) notes->reason.clear();
  if (status != 0 && status != kStatusProgramMissing && !args.empty() && args[0] == "mount" &&
      into->size() > before && into->back().rfind("reason ", 0) == 0) {
    if (notes != nullptr) notes->reason = into->back().substr(7);
    into->pop_back();
  }
  if (status == kStatusProgramMissing) {
    // The program names what it lacks on its last line; a program that
    // could not be started at all names nothing, and is itself missing.
    if (notes != nullptr) {
      notes->missing = LinuxEx::KSambaBin::getKsambaName();
      if (into->size() > before && into->back().rfind("missing ", 0) == 0)
        notes->missing = DecodeString(into->back().substr(8));
    }
    into->resize(before);
  }
  return status;
}

// --- Lookups -----------------------------------------------------------------

Common::Error SambaBrowserImpl::GetNameByHolder(LinuxEx::BaseHolder* holder, WString& name) {
  if (!holder) return NotFound(COMMON_LOCATION);
  if (auto* share = dynamic_cast<ShareInfo*>(holder); share && share->host) {
    ScopedLock<Mutex> guard(share->host->lock);
    name = holder->name;
    return Common::Error();
  }
  if (auto* host = dynamic_cast<HostInfo*>(holder)) {
    ScopedLock<Mutex> guard(host->lock);
    name = holder->name;
    return Common::Error();
  }
  ScopedLock<Mutex> guard(treeLock);
  name = holder->name;
  return Common::Error();
}

bool SambaBrowserImpl::GetHostDescription(LinuxEx::BaseHolder* holder, WString& out) {
  auto* host = dynamic_cast<HostInfo*>(holder);
  if (!host) return false;
  ScopedLock<Mutex> guard(host->lock);
  out = host->description;
  return true;
}

bool SambaBrowserImpl::GetShareDescription(LinuxEx::BaseHolder* holder, WString& out) {
  auto* share = dynamic_cast<ShareInfo*>(holder);
  if (!share || !share->host) return false;
  ScopedLock<Mutex> guard(share->host->lock);
  out = share->description;
  return true;
}

LinuxEx::BaseHolder* SambaBrowserImpl::GetShareHolderByName(LinuxEx::BaseHolder* holder,
                                                            WString name) {
  auto* host = dynamic_cast<HostInfo*>(holder);
  if (!host) return nullptr;
  ScopedLock<Mutex> guard(host->lock);
  auto it = host->shares.find(UpcaseSmbName(name));
  return it == host->shares.end() ? nullptr : &it->second;
}

LinuxEx::BaseHolder* SambaBrowserImpl::FindWorkgroup(const WString& name) {
  if (EnumerateWorkgroups().Failed()) return nullptr;
  ScopedLock<Mutex> guard(treeLock);
  auto it = workgroups.find(UpcaseSmbName(name));
  return it == workgroups.end() ? nullptr : it->second;
}

LinuxEx::BaseHolder* SambaBrowserImpl::GetWorkgroupByHost(LinuxEx::BaseHolder* holder) {
  auto* host = dynamic_cast<HostInfo*>(holder);
  if (!host) return nullptr;
  ScopedLock<Mutex> guard(host->lock);
  return host->workgroup;
}

void SambaBrowserImpl::RegisterWorkgroupNotificationCallback(void (*callback)(void*),
                                                             void* context) {
  ScopedLock<Mutex> guard(notifyLock);
  notifyCallback = callback;
  notifyContext = callback ? context : nullptr;
}

void SambaBrowserImpl::WorkgroupNotification() {
  ScopedLock<Mutex> guard(notifyLock);
  if (notifyCallback) notifyCallback(notifyContext);
}

// --- Enumeration ---------------------------------------------------------------

void SambaBrowserImpl::RunEnumeration() {
  std::vector<std::string> lines;
  Run({"masters"}, &lines);
  std::vector<std::string> servers;
  GetWinsServersList(servers);
  for (const std::string& server : servers) Run({"masters", server}, &lines);
  for (const std::string& line : lines) AddHostIP(line, nullptr);
  workgroupsEnumerated.Set();
}

void* SambaBrowserImpl::EnumerateWorkgroupsThread(void* browser) {
  t_onEnumerationThread = true;
  static_cast<SambaBrowserImpl*>(browser)->RunEnumeration();
  return nullptr;
}

Common::Error SambaBrowserImpl::EnumerateWorkgroups() {
  if (workgroupsEnumerated.Wait(0) || t_onEnumerationThread) return Common::Error();
  ScopedLock<Mutex> guard(threadLock);
  if (hasEnumerationThread) {
    pthread_join(enumerationThread, nullptr);
    hasEnumerationThread = false;
  }
  if (!workgroupsEnumerated.Wait(0)) {
    ThreadStarter starter = g_threadStarter.load();
    const int started =
        starter ? starter(&enumerationThread, EnumerateWorkgroupsThread, this)
                : pthread_create(&enumerationThread, nullptr, EnumerateWorkgroupsThread, this);
    if (started == 0) {
      hasEnumerationThread = true;
      workgroupsEnumerated.Wait();
    } else {
      // No thread to be had: the caller waits for the enumeration anyway, so
      // it runs it itself.
      t_onEnumerationThread = true;
      RunEnumeration();
      t_onEnumerationThread = false;
    }
  }
  return Common::Error();
}

Common::Error SambaBrowserImpl::EnumerateHosts(WorkgroupInfo* workgroup) {
  if (!workgroup) return Common::Error(COMMON_LOCATION, kOpenError, TEXT_FILE_OPEN_ERROR);
  ScopedLock<Mutex> guard(treeLock);
  // Fetches the host lists of the masters not yet listed; true when any
  // master is known.
  auto listMasters = [&] {
    std::vector<HostInfo*> pending;
    bool anyMaster = false;
    for (auto& [key, host] : workgroup->hosts) {
      ScopedLock<Mutex> hostGuard(host->lock);
      if (host->kind != HostInfo::kOrdinary) anyMaster = true;
      if (host->kind == HostInfo::kMasterNotListed) pending.push_back(host);
    }
    for (HostInfo* master : pending) {
      std::string address, name;
      {
        ScopedLock<Mutex> hostGuard(master->lock);
        address = master->address;
        name = Common::WStringToUtf8(master->name);
      }
      std::vector<std::string> lines;
      Run({"hosts", address, name}, &lines);
      for (const std::string& line : lines) AddHost(line, master);
      ScopedLock<Mutex> hostGuard(master->lock);
      master->kind = HostInfo::kMasterListed;
    }
    return anyMaster;
  };
  {
    bool listed = false, unlisted = false;
    for (auto& [key, host] : workgroup->hosts) {
      ScopedLock<Mutex> hostGuard(host->lock);
      listed = listed || host->kind == HostInfo::kMasterListed;
      unlisted = unlisted || host->kind == HostInfo::kMasterNotListed;
    }
    if (listed && !unlisted) return Common::Error();
  }
  if (listMasters()) return Common::Error();
  const std::string name = Common::WStringToUtf8(workgroup->name);
  std::vector<std::string> lines;
  Run({"master", name}, &lines);
  std::vector<std::string> servers;
  GetWinsServersList(servers);
  for (const std::string& server : servers) Run({"master", server, name}, &lines);
  for (const std::string& line : lines) AddHostIP(line, nullptr);
  listMasters();
  return Common::Error();
}

void SambaBrowserImpl::AddHostIP(const std::string& line, HostInfoHolder* holder) {
  const std::size_t first = line.find(' ');
  if (first == std::string::npos) return;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string::npos) return;
  const std::size_t third = line.find(' ', second + 1);
  if (third == std::string::npos || line.size() != third + 2) return;
  const std::string address = DecodeString(line.substr(0, first));
  const std::string name = DecodeString(line.substr(first + 1, second - first - 1));
  const std::string workgroup = DecodeString(line.substr(second + 1, third - second - 1));
  const bool isMaster = line[third + 1] == 'M';
  HostInfo* host = AssignHostInfo(workgroup, name, holder ? holder->name : WString(), nullptr,
                                  address, isMaster);
  if (verbose)
    LogPrintf("%s: %p - <%s> <%s> <%s>\n", "AddHostIP", static_cast<void*>(host),
              workgroup.c_str(), name.c_str(), address.c_str());
  if (holder && holder->result) *holder->result = host;
}

void SambaBrowserImpl::AddHost(const std::string& line, HostInfo* master) {
  const std::size_t first = line.find(' ');
  if (first == std::string::npos) return;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string::npos) return;
  const std::string name = DecodeString(line.substr(0, first));
  const std::string workgroup = DecodeString(line.substr(first + 1, second - first - 1));
  HostInfo* host = AssignHostInfo(workgroup, name, WString(), master, std::string(), false);
  if (verbose)
    LogPrintf("%s: %p - <%s> <%s> <%s>\n", "AddHost", static_cast<void*>(host), workgroup.c_str(),
              name.c_str(), "empty");
}

SambaBrowserImpl::HostInfo* SambaBrowserImpl::AssignHostInfo(const std::string& workgroupName,
                                                             const std::string& name,
                                                             const WString& alternativeName,
                                                             HostInfo* master,
                                                             const std::string& address,
                                                             bool isMaster) {
  bool addedWorkgroup = false;
  HostInfo* host = nullptr;
  {
    ScopedLock<Mutex> guard(treeLock);
    const WString workgroupText = Common::Utf8ToWString(workgroupName);
    const WString workgroupKey = UpcaseSmbName(workgroupText);
    auto wg = workgroups.find(workgroupKey);
    if (wg == workgroups.end()) {
      auto created = std::make_unique<WorkgroupInfo>();
      created->name = workgroupText;
      wg = workgroups.emplace(workgroupKey, created.release()).first;
      addedWorkgroup = true;
    }
    WorkgroupInfo* workgroup = wg->second;
    const WString hostName = alternativeName.empty() ? Common::Utf8ToWString(name) : alternativeName;
    const WString hostKey = UpcaseSmbName(hostName);
    auto it = workgroup->hosts.find(hostKey);
    if (it == workgroup->hosts.end()) {
      auto created = std::make_unique<HostInfo>();
      created->name = hostName;
      it = workgroup->hosts.emplace(hostKey, created.release()).first;
    }
    host = it->second;
    {
      ScopedLock<Mutex> hostGuard(host->lock);
      host->workgroup = workgroup;
      if (!address.empty())
        host->address = address;
      else
        host->master = master;
      if (isMaster && host->kind == HostInfo::kOrdinary) host->kind = HostInfo::kMasterNotListed;
    }
    resolverCache[hostKey] = ResolverEntry(host);
  }
  if (addedWorkgroup) WorkgroupNotification();
  return host;
}

// --- Iterators -----------------------------------------------------------------

LinuxEx::BaseBrowser::Iterator* SambaBrowserImpl::CreateWorkgroupIterator(Common::Error& error) {
  Common::Error result = EnumerateWorkgroups();
  if (result.Failed()) {
    error = result;
    return nullptr;
  }
  ScopedLock<Mutex> guard(treeLock);
  return MakeIterator(workgroups, workgroups.begin(), treeLock);
}

LinuxEx::BaseBrowser::Iterator* SambaBrowserImpl::CreateHostIterator(LinuxEx::BaseHolder* holder,
                                                                    Common::Error& error) {
  auto* workgroup = dynamic_cast<WorkgroupInfo*>(holder);
  if (!workgroup) {
    error = NotFound(COMMON_LOCATION);
    return nullptr;
  }
  Common::Error result = EnumerateHosts(workgroup);
  if (result.Failed()) {
    error = result;
    return nullptr;
  }
  ScopedLock<Mutex> guard(treeLock);
  return MakeIterator(workgroup->hosts, workgroup->hosts.begin(), treeLock);
}

LinuxEx::BaseBrowser::Iterator* SambaBrowserImpl::CreateIteratorByHolder(
    LinuxEx::BaseHolder* holder, Common::Error& error) {
  if (auto* workgroup = dynamic_cast<WorkgroupInfo*>(holder)) {
    ScopedLock<Mutex> guard(treeLock);
    auto it = workgroups.find(UpcaseSmbName(workgroup->name));
    if (it != workgroups.end() && it->second == workgroup)
      return MakeIterator(workgroups, it, treeLock);
  } else if (auto* host = dynamic_cast<HostInfo*>(holder)) {
    ScopedLock<Mutex> guard(treeLock);
    WorkgroupInfo* owner = nullptr;
    WString key;
    {
      ScopedLock<Mutex> hostGuard(host->lock);
      owner = host->workgroup;
      key = UpcaseSmbName(host->name);
    }
    if (owner) {
      auto it = owner->hosts.find(key);
      if (it != owner->hosts.end() && it->second == host)
        return MakeIterator(owner->hosts, it, treeLock);
    }
  } else if (auto* share = dynamic_cast<ShareInfo*>(holder); share && share->host) {
    HostInfo* owner = share->host;
    ScopedLock<Mutex> guard(owner->lock);
    auto it = owner->shares.find(UpcaseSmbName(share->name));
    if (it != owner->shares.end() && &it->second == share)
      return MakeIterator(owner->shares, it, owner->lock);
  }
  error = NotFound(COMMON_LOCATION);
  return nullptr;
}

// --- Resolution ------------------------------------------------------------------

void SambaBrowserImpl::GetWinsServersList(std::vector<std::string>& servers) {
  servers.clear();
  if (ServerSource source = g_serverSource.load()) {
    source(servers);
    return;
  }
  SmbSuppDetails::QueryWinsServers(servers);
  if (servers.empty()) SmbSuppDetails::QueryDnsServers(servers);
}

SambaBrowserImpl::HostInfo* SambaBrowserImpl::RunAddressQuery(const std::vector<std::string>& args,
                                                              const WString& alternativeName) {
  std::vector<std::string> lines;
  Run(args, &lines);
  HostInfo* found = nullptr;
  HostInfoHolder holder;
  holder.result = &found;
  holder.name = alternativeName;
  for (const std::string& line : lines) AddHostIP(line, &holder);
  return found;
}

SambaBrowserImpl::HostInfo* SambaBrowserImpl::ResolveName(const char* first, const char* second) {
  std::vector<std::string> args{"resolve", first};
  if (second) args.push_back(second);
  return RunAddressQuery(args, WString());
}

LinuxEx::BaseHolder* SambaBrowserImpl::ResolveHost(const WString& name,
                                                   LinuxEx::BaseHolder* holder) {
  auto* workgroup = dynamic_cast<WorkgroupInfo*>(holder);
  const WString key = UpcaseSmbName(name);
  const std::string upper = Common::WStringToUtf8(key);
  ScopedLock<Mutex> guard(treeLock);
  if (workgroup) {
    auto it = workgroup->hosts.find(key);
    if (it != workgroup->hosts.end()) return it->second;
  }
  auto cached = resolverCache.find(key);
  if (cached != resolverCache.end()) {
    if (!cached->second.Timeout()) return cached->second.host;
    resolverCache.erase(cached);
  }
  std::vector<std::string> servers;
  GetWinsServersList(servers);
  for (const std::string& server : servers) {
    if (HostInfo* host = ResolveName(server.c_str(), upper.c_str())) return host;
  }
  if (HostInfo* host = ResolveName(upper.c_str(), nullptr)) return host;
  HostInfo* host = RunAddressQuery({"status", upper}, name);
  resolverCache[key] = ResolverEntry(host);
  return host;
}

bool SambaBrowserImpl::ResolveHostIP(HostInfo* host) {
  if (!host) return false;
  std::string name, masterAddress;
  HostInfo* master = nullptr;
  {
    ScopedLock<Mutex> guard(host->lock);
    if (!host->address.empty()) return true;
    name = Common::WStringToUtf8(host->name);
    master = host->master;
  }
  if (verbose)
    LogPrintf("%s: %p - <%s>\n", "ResolveHostIP", static_cast<void*>(host), name.c_str());
  auto hasAddress = [host] {
    ScopedLock<Mutex> guard(host->lock);
    return !host->address.empty();
  };
  std::vector<std::string> servers;
  GetWinsServersList(servers);
  for (const std::string& server : servers) {
    ResolveName(server.c_str(), name.c_str());
    if (hasAddress()) return true;
  }
  ResolveName(name.c_str(), nullptr);
  if (hasAddress()) return true;
  if (master && master != host) {
    {
      ScopedLock<Mutex> guard(master->lock);
      masterAddress = master->address;
    }
    if (!masterAddress.empty()) {
      ResolveName(masterAddress.c_str(), name.c_str());
      if (hasAddress()) return true;
    }
  }
  HostInfo* found = RunAddressQuery({"status", name}, WString());
  if (found) {
    std::string foundAddress;
    WString foundName;
    {
      ScopedLock<Mutex> guard(treeLock);
      WString key;
      {
        ScopedLock<Mutex> hostGuard(host->lock);
        key = UpcaseSmbName(host->name);
      }
      resolverCache[key] = ResolverEntry(found);
    }
    {
      ScopedLock<Mutex> guard(found->lock);
      foundAddress = found->address;
      foundName = found->name;
    }
    if (verbose) {
      char* narrow = nullptr;
      convert_fast(narrow, foundName.c_str());
      LogPrintf("%s: To cache - %p - <%s> req <%s>\n", "ResolveHostIP", static_cast<void*>(found),
                narrow, name.c_str());
      delete[] narrow;
    }
    host->Dump("Current hostinfo:");
    bool copied = false;
    {
      ScopedLock<Mutex> guard(host->lock);
      if (host->address.empty()) {
        host->address = foundAddress;
        copied = true;
      }
    }
    if (copied) found->Dump("New hostinfo:");
  }
  return hasAddress();
}

bool SambaBrowserImpl::Resolve(const std::string& name, std::string& address) {
  auto* host = dynamic_cast<HostInfo*>(ResolveHost(Common::Utf8ToWString(name), nullptr));
  if (!host) return false;
  ScopedLock<Mutex> guard(host->lock);
  address = host->address;
  return true;
}

void SambaBrowserImpl::NetConfigCallback(void* context) {
  auto* browser = static_cast<SambaBrowserImpl*>(context);
  if (!browser) return;
  ScopedLock<Mutex> guard(browser->treeLock);
  for (auto it = browser->resolverCache.begin(); it != browser->resolverCache.end();) {
    if (it->second.host == nullptr)
      it = browser->resolverCache.erase(it);
    else
      ++it;
  }
  browser->workgroupsEnumerated.Reset();
}

// --- Credentials -------------------------------------------------------------------

bool SambaBrowserImpl::GetGlobalCredentials(Credentials& out) {
  ScopedLock<Mutex> guard(credentialsLock);
  if (globalCredentials.user.empty()) return false;
  out = globalCredentials;
  return true;
}

bool SambaBrowserImpl::SetGlobalCredentials(const Credentials& in) {
  if (in.user.empty()) return false;
  ScopedLock<Mutex> guard(credentialsLock);
  if (!SameCredentials(in, globalCredentials)) globalCredentials = in;
  return true;
}

bool SambaBrowserImpl::GetHostCredentials(LinuxEx::BaseHolder* holder, Credentials& out) {
  auto* host = dynamic_cast<HostInfo*>(holder);
  if (!host) return false;
  ScopedLock<Mutex> guard(host->lock);
  if (host->credentials.user.empty()) return false;
  out = host->credentials;
  return true;
}

bool SambaBrowserImpl::SetHostCredentials(LinuxEx::BaseHolder* holder, const Credentials& in) {
  auto* host = dynamic_cast<HostInfo*>(holder);
  if (!host || in.user.empty()) return false;
  {
    ScopedLock<Mutex> guard(host->lock);
    if (SameCredentials(in, host->credentials)) return true;
    host->credentials = in;
    host->credentialsChanged = true;
  }
  // Mounts made with the old credentials must not serve the new user, but
  // one that is in use stays until its last user lets it go: detached
  // under them, it would leave the files they make by name in the bare
  // directory, and the tree that mounted it would take that directory for
  // the share. Its next mount takes the new pair.
  return UnmountHostShares(*host, true);
}

void SambaBrowserImpl::RegisterAskPasswordCallback(AskPasswordCallback callback, void* context) {
  ScopedLock<Mutex> guard(askPasswordLock);
  askPasswordCallback = callback;
  askPasswordContext = context;
}

SambaBrowserImpl::Credentials SambaBrowserImpl::ChooseCredentials(HostInfo* host) {
  ScopedLock<Mutex> guard(host->lock);
  if (!host->credentials.user.empty()) return host->credentials;
  ScopedLock<Mutex> globalGuard(credentialsLock);
  if (!globalCredentials.user.empty()) {
    host->credentials = globalCredentials;
    host->credentialsChanged = true;
  }
  return host->credentials;
}

Common::Error SambaBrowserImpl::Outcome(HostInfo* host, int status) {
  if (status == 0) return Common::Error();
  if (status == kStatusProgramMissing) {
    // No answer of the server: the credentials stay as they are.
    WString text(TEXT_LINEX_ERROR_SMB_PROGRAM_MISSING);
    text += Common::Utf8ToWString(LastRun().missing);
    text += InstallHint(LastRun().missing);
    return Common::Error(COMMON_LOCATION, kNotReady, text.c_str());
  }
  if (status == kStatusOutOfMemory) {
    Common::Error error(COMMON_LOCATION, kNetworkError, TEXT_FILE_NETWORK_ERROR);
    error.AddSuberror(Common::Error(COMMON_LOCATION, kServerOutOfMemory,
                                    TEXT_LINEX_ERROR_SERVER_OUT_OF_MEMORY));
    return error;
  }
  if (status == kStatusHostDown)
    return Common::Error(COMMON_LOCATION, kNotReady, TEXT_FILE_NOT_READY).AddPosixError(EHOSTDOWN);
  {
    ScopedLock<Mutex> guard(host->lock);
    if (!host->credentials.user.empty() || !host->credentials.password.empty())
      host->credentialsChanged = true;
    host->credentials = Credentials();
  }
  const std::string& reason = LastRun().reason;
  // The server took the user and password and the share's own lists
  // refused them, or it knows the user and its account or password bars
  // the logon: the host says no "wrong password" for those.
  const unsigned short* barred = reason == "share-denied"       ? TEXT_LINEX_ERROR_SMB_SHARE_DENIED
                                 : reason == "account-barred"   ? TEXT_LINEX_ERROR_SMB_ACCOUNT_BARRED
                                 : reason == "password-expired" ? TEXT_LINEX_ERROR_SMB_PASSWORD_EXPIRED
                                                                : nullptr;
  if (status == kStatusAccessDenied && barred != nullptr) {
    Common::ErrorFieldValue field;
    field.name = LinuxEx::kShareDeniedField;
    field.number = 1;
    const std::basic_string_view<unsigned short> text(barred);
    return Common::MakeFieldError(COMMON_LOCATION, kAccessDenied, text, "share_denied,$module", &field, 1);
  }
  if (status == kStatusAccessDenied)
    return Common::Error(COMMON_LOCATION, kAccessDenied, TEXT_FILE_ACCESS_DENIED);
  if (reason == "no-share") return Common::Error(COMMON_LOCATION, kNotReady, TEXT_LINEX_ERROR_SMB_NO_SUCH_SHARE);
  if (reason == "host-refused") return Common::Error(COMMON_LOCATION, kNotReady, TEXT_LINEX_ERROR_SMB_HOST_REFUSED);
  if (reason == "no-protocol") return Common::Error(COMMON_LOCATION, kNotReady, TEXT_LINEX_ERROR_SMB_NO_PROTOCOL);
  if (reason == "ntlm-blocked") return Common::Error(COMMON_LOCATION, kNotReady, TEXT_LINEX_ERROR_SMB_NTLM_BLOCKED);
  if (reason == "share-busy") return Common::Error(COMMON_LOCATION, kNotReady, TEXT_LINEX_ERROR_SMB_SHARE_BUSY);
  // Only root mounts: the system's own words say so.
  if (reason == "needs-root")
    return Common::Error(COMMON_LOCATION, kNotReady, TEXT_FILE_NOT_READY).AddPosixError(EPERM);
  return Common::Error(COMMON_LOCATION, kNotReady, TEXT_FILE_NOT_READY);
}

Common::Error SambaBrowserImpl::AskPassword(HostInfo* host, const WString& shareName) {
  AskPasswordCallback callback;
  void* context;
  {
    ScopedLock<Mutex> guard(askPasswordLock);
    callback = askPasswordCallback;
    context = askPasswordContext;
  }
  if (!callback) return Common::Error(COMMON_LOCATION, kAccessDenied, TEXT_FILE_ACCESS_DENIED);
  return callback(host, shareName, context);
}

Common::Error SambaBrowserImpl::AskAgain(HostInfo* host, const WString& shareName, int& asks,
                                         const Credentials& tried) {
  const Common::Error denied(COMMON_LOCATION, kAccessDenied, TEXT_FILE_ACCESS_DENIED);
  if (asks >= kMaxPasswordAsks) return denied;
  ++asks;
  Common::Error answer = AskPassword(host, shareName);
  if (answer.Failed()) return answer;
  // "Try again" with the credentials that were just refused would be
  // refused again, for ever.
  Credentials next = ChooseCredentials(host);
  if (SameCredentials(next, tried)) return denied;
  return Common::Error();
}

// --- Shares ------------------------------------------------------------------------

Common::Error SambaBrowserImpl::EnumerateShares(HostInfo* host) {
  if (!host) return Common::Error(COMMON_LOCATION, kOpenError, TEXT_FILE_OPEN_ERROR);
  {
    ScopedLock<Mutex> guard(host->lock);
    if (!host->credentialsChanged && Now() - host->sharesListedAt <= kShareListFreshSeconds)
      return Common::Error();
  }
  if (!ResolveHostIP(host)) return Common::Error(COMMON_LOCATION, kNotReady, TEXT_FILE_NOT_READY);
  int asks = 0;
  for (bool firstPass = true;; firstPass = false) {
    Credentials credentials = ChooseCredentials(host);
    std::string address, name;
    {
      ScopedLock<Mutex> guard(host->lock);
      address = host->address;
      name = Common::WStringToUtf8(host->name);
    }
    std::vector<std::string> lines;
    int status = -1;
    const bool haveCredentials = !credentials.user.empty();
    bool withCredentials = haveCredentials && !firstPass;
    if (firstPass || !haveCredentials) {
      status = Run({"shares", address, name}, &lines);
      withCredentials = status == kStatusAccessDenied && haveCredentials;
    }
    if (withCredentials) {
      lines.clear();
      std::vector<std::string> args{"shares", address, name};
      std::string stdinText;
      AddCredentials(args, stdinText, credentials);
      status = Run(args, &lines, &stdinText);
    }
    for (const std::string& line : lines) AddShare(line, host);
    Common::Error error = Outcome(host, status);
    if (error.IsSuccess()) {
      ScopedLock<Mutex> guard(host->lock);
      host->credentialsChanged = false;
      host->sharesListedAt = Now();
      return Common::Error();
    }
    if (status != kStatusAccessDenied) return error;
    error = AskAgain(host, WString(), asks, credentials);
    if (error.Failed()) return error;
  }
}

void SambaBrowserImpl::AddShare(const std::string& line, HostInfo* host) {
  const std::size_t space = line.find(' ');
  if (space == std::string::npos || !host) return;
  const WString name = Common::Utf8ToWString(DecodeString(line.substr(0, space)));
  const WString description = Common::Utf8ToWString(DecodeString(line.substr(space + 1)));
  ScopedLock<Mutex> guard(host->lock);
  auto [it, inserted] = host->shares.try_emplace(UpcaseSmbName(name));
  if (inserted) it->second.host = host;
  it->second.name = name;
  it->second.description = description;
}

LinuxEx::BaseBrowser::Iterator* SambaBrowserImpl::CreateShareIterator(LinuxEx::BaseHolder* holder,
                                                                     Common::Error& error) {
  auto* host = dynamic_cast<HostInfo*>(holder);
  if (!host) {
    error = NotFound(COMMON_LOCATION);
    return nullptr;
  }
  Common::Error result = EnumerateShares(host);
  if (result.Failed()) {
    error = result;
    return nullptr;
  }
  ScopedLock<Mutex> guard(host->lock);
  return MakeIterator(host->shares, host->shares.begin(), host->lock);
}

LinuxEx::BaseHolder* SambaBrowserImpl::FindShare(LinuxEx::BaseHolder* holder, const WString& name,
                                                 Common::Error& error) {
  auto* host = dynamic_cast<HostInfo*>(holder);
  if (!host || name.empty()) {
    error = NotFound(COMMON_LOCATION);
    return nullptr;
  }
  Common::Error result = EnumerateShares(host);
  if (result.Failed()) {
    error = result;
    return nullptr;
  }
  ShareInfo* share = nullptr;
  {
    ScopedLock<Mutex> guard(host->lock);
    auto it = host->shares.find(UpcaseSmbName(name));
    if (it != host->shares.end()) share = &it->second;
  }
  if (!share) share = DetectNonBrowsableShare(host, name);
  if (!share) {
    error = NotFound(COMMON_LOCATION);
    return nullptr;
  }
  error = Common::Error();
  return share;
}

SambaBrowserImpl::ShareInfo* SambaBrowserImpl::DetectNonBrowsableShare(HostInfo* host,
                                                                       const WString& shareName) {
  if (!host) return nullptr;
  ScopedLock<Mutex> operation(host->operationLock);
  std::string directory;
  if (!LinuxEx::MakeTempFolder("/mnt/net_XXXXXX", directory)) return nullptr;
  std::vector<std::string> args;
  std::string stdinText;
  {
    ScopedLock<Mutex> guard(host->lock);
    args = {"mount", host->address, Common::WStringToUtf8(host->name), Common::WStringToUtf8(shareName), directory};
    if (!host->credentials.user.empty()) AddCredentials(args, stdinText, host->credentials);
  }
  const int status = Run(args, nullptr, stdinText.empty() ? nullptr : &stdinText);
  ShareInfo* share = nullptr;
  if (status == 0) {
    // A busy trial mount still goes, so that its directory can.
    if (umount(directory.c_str()) != 0) umount2(directory.c_str(), MNT_DETACH);
    ScopedLock<Mutex> guard(host->lock);
    auto [it, inserted] = host->shares.try_emplace(UpcaseSmbName(shareName));
    if (inserted) it->second.host = host;
    it->second.name = shareName;
    share = &it->second;
  }
  rmdir(directory.c_str());
  return share;
}

void SambaBrowserImpl::RenewShareStatus(ShareInfo& share) {
  HostInfo* host = share.host;
  ScopedLock<Mutex> guard(host->lock);
  if (!share.mounted) return;
  struct stat st;
  if (stat(share.mountPoint.c_str(), &st) != 0 && errno == EHOSTDOWN) {
    DetachFunction detach = g_detach.load();
    (detach ? detach : SmbBrowserDetails::SmbUmountShare)(share.mountPoint.c_str());
    share.mounted = false;
    host->address.clear();
  }
}

Common::Error SambaBrowserImpl::MountOnce(HostInfo* host, const WString& shareName,
                                          WString& mountPoint, bool& retry, int& asks) {
  retry = false;
  ScopedLock<Mutex> operation(host->operationLock);
  const WString key = UpcaseSmbName(shareName);
  ShareInfo* known = nullptr;
  {
    ScopedLock<Mutex> guard(host->lock);
    auto it = host->shares.find(key);
    if (it != host->shares.end()) known = &it->second;
  }
  if (known) {
    RenewShareStatus(*known);
    ScopedLock<Mutex> guard(host->lock);
    if (known->mounted) {
      mountPoint = Common::Utf8ToWString(known->mountPoint);
      ++known->mountCount;
      return Common::Error();
    }
  }
  if (!ResolveHostIP(host)) return Common::Error(COMMON_LOCATION, kNotReady, TEXT_FILE_NOT_READY);
  std::string directory;
  bool temporary = false;
  std::string share8;
  {
    ScopedLock<Mutex> guard(host->lock);
    if (known && !known->mountPoint.empty()) {
      directory = known->mountPoint;
    } else {
      Common::Error made = SmbBrowserDetails::SmbMakeMountPoint(directory);
      if (made.Failed()) return made;
      if (known)
        known->mountPoint = directory;
      else
        temporary = true;
    }
    share8 = Common::WStringToUtf8(known ? known->name : shareName);
  }
  struct RemoveTemporary {
    const std::string& directory;
    const bool& temporary;
    ~RemoveTemporary() {
      if (temporary) rmdir(directory.c_str());
    }
  } removeTemporary{directory, temporary};

  Credentials credentials = ChooseCredentials(host);
  std::vector<std::string> args;
  std::string stdinText;
  {
    ScopedLock<Mutex> guard(host->lock);
    args = {"mount", host->address, Common::WStringToUtf8(host->name), share8, directory};
  }
  if (!credentials.user.empty()) AddCredentials(args, stdinText, credentials);
  const int status = Run(args, nullptr, stdinText.empty() ? nullptr : &stdinText);
  Common::Error error = Outcome(host, status);
  if (error.IsSuccess()) {
    ScopedLock<Mutex> guard(host->lock);
    ShareInfo* share = known;
    if (!share) {
      auto [it, inserted] = host->shares.try_emplace(key);
      if (inserted) {
        it->second.host = host;
        it->second.name = shareName;
      }
      share = &it->second;
      temporary = false;
    }
    share->mounted = true;
    share->mountPoint = directory;
    ++share->mountCount;
    mountPoint = Common::Utf8ToWString(directory);
    return Common::Error();
  }
  if (status != kStatusAccessDenied) return error;
  // The callback may take a while (a person answers it) and may set the
  // host's credentials, which unmounts its shares: the lock is not held.
  host->operationLock.Unlock();
  const Common::Error refused = error;
  error = AskAgain(host, shareName, asks, credentials);
  host->operationLock.Lock();
  // Nobody to ask, or asked too often: the refusal as the server gave it.
  if (error.Failed()) return error.GetCode() == kAccessDenied ? refused : error;
  retry = true;
  return Common::Error();
}

Common::Error SambaBrowserImpl::MountShare(LinuxEx::BaseHolder* holder, const WString& shareName,
                                           WString& mountPoint) {
  auto* host = dynamic_cast<HostInfo*>(holder);
  if (!host || shareName.empty())
    return MakeMountError(COMMON_LOCATION, shareName,
                          Common::Error(COMMON_LOCATION, kOpenError, TEXT_FILE_OPEN_ERROR));
  int asks = 0;
  for (;;) {
    bool retry = false;
    Common::Error error = MountOnce(host, shareName, mountPoint, retry, asks);
    if (error.Failed()) return MakeMountError(COMMON_LOCATION, shareName, error);
    if (!retry) return Common::Error();
  }
}

Common::Error SambaBrowserImpl::UmountShare(LinuxEx::BaseHolder* holder, const WString& shareName) {
  auto* host = dynamic_cast<HostInfo*>(holder);
  if (!host || shareName.empty()) return NotFound(COMMON_LOCATION);
  ScopedLock<Mutex> operation(host->operationLock);
  ScopedLock<Mutex> guard(host->lock);
  auto it = host->shares.find(UpcaseSmbName(shareName));
  if (it == host->shares.end()) return NotFound(COMMON_LOCATION);
  ShareInfo& share = it->second;
  if (share.mountCount > 1) {
    --share.mountCount;
    return Common::Error();
  }
  if (share.mounted) {
    DetachFunction detach = g_detach.load();
    if (!(detach ? detach : SmbBrowserDetails::SmbUmountShare)(share.mountPoint.c_str())) {
      // Still mounted: keep it counted, so that the next mount uses it
      // rather than stacking another one on the same directory.
      const int error = errno;
      return NotFound(COMMON_LOCATION).AddPosixError(error);
    }
    share.mounted = false;
  }
  share.mountCount = 0;
  return Common::Error();
}

bool SambaBrowserImpl::UnmountMountPoint(const std::string& path) {
  DetachFunction detach = g_detach.load();
  if (!(detach ? detach : SmbBrowserDetails::SmbUmountShare)(path.c_str())) return false;
  if (!path.empty()) rmdir(path.c_str());
  return true;
}

bool SambaBrowserImpl::UnmountShare(ShareInfo& share) {
  ScopedLock<Mutex> guard(share.host->lock);
  if (!share.mounted) return true;
  if (!UnmountMountPoint(share.mountPoint)) return false;
  share.mounted = false;
  share.mountPoint.clear();
  share.mountCount = 0;
  return true;
}

bool SambaBrowserImpl::UnmountHostShares(HostInfo& host, bool keepInUse) {
  ScopedLock<Mutex> operation(host.operationLock);
  ScopedLock<Mutex> guard(host.lock);
  bool all = true;
  for (auto& [key, share] : host.shares) {
    if (keepInUse && share.mountCount > 0) continue;
    if (share.mounted && !UnmountShare(share)) all = false;
  }
  return all;
}

Common::Error SambaBrowserImpl::QueryShareMountPoint(LinuxEx::BaseHolder* holder,
                                                     WString& mountPoint) {
  auto* share = dynamic_cast<ShareInfo*>(holder);
  if (!share || !share->host)
    return Common::Error(COMMON_LOCATION, kOpenError, TEXT_FILE_OPEN_ERROR);
  ScopedLock<Mutex> guard(share->host->lock);
  if (share->mountPoint.empty()) {
    Common::Error made = SmbBrowserDetails::SmbMakeMountPoint(share->mountPoint);
    if (made.Failed()) return made;
  }
  mountPoint = Common::Utf8ToWString(share->mountPoint);
  return Common::Error();
}

std::string SambaBrowserImpl::GetShareMountPoint(LinuxEx::BaseHolder* holder) {
  auto* share = dynamic_cast<ShareInfo*>(holder);
  if (!share || !share->host) return std::string();
  ScopedLock<Mutex> guard(share->host->lock);
  return share->mountPoint;
}
