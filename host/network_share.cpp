#include "host/network_share.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "host/log.h"
#include "linex/nfs_supp/impl/nfs_core.h"
#include "linex/smb_supp/browser.h"
#include "linex/smb_supp/ksamba_bin.h"

namespace Host {

namespace network_share_cpp {

using WString = std::basic_string<unsigned short>;

struct Parts {
  bool smb = false;
  std::string host;
  std::string rest;  // below the host, without its leading '/'
};

// A name that is no share URI of an archive is the caller's mistake, said
// with what is wrong in it. The name as given holds no password: one with
// "@" is refused whole, so only its scheme and host part are shown then.
Common::Error Bad(unsigned long long location, const unsigned short* head, const std::string& uri) {
  WString text(head);
  text += Common::Utf8ToWString(uri.find('@') == std::string::npos ? uri : uri.substr(0, uri.find("//") + 2) + "...");
  return Common::Error(location, File::kInvalidUsage, text.c_str());
}

// The URI split; null, or the words of what is wrong in it: a user or
// password in it, a NUL or a backslash, an empty host, no share or export,
// no archive's path below it, an empty, "." or ".." component, a character
// no SMB name holds or an escape its client decodes, a trailing slash, a
// port, an IPv6 address.
const unsigned short* Split(const std::string& uri, Parts& parts) {
  std::string rest;
  if (uri.rfind("smb://", 0) == 0) {
    parts.smb = true;
    rest = uri.substr(6);
  } else if (uri.rfind("nfs://", 0) == 0) {
    rest = uri.substr(6);
  } else {
    return TEXT_HOST_SHARE_URI_BAD;
  }
  if (rest.find('@') != std::string::npos || rest.find('\\') != std::string::npos ||
      rest.find('\0') != std::string::npos)
    return TEXT_HOST_SHARE_URI_BAD;
  const std::size_t slash = rest.find('/');
  if (slash == 0 || rest.empty()) return TEXT_HOST_SHARE_URI_NO_SERVER;
  if (slash == std::string::npos || slash + 1 == rest.size()) return TEXT_HOST_SHARE_URI_NO_SHARE;
  parts.host = rest.substr(0, slash);
  // HOST:PORT, or an IPv6 address with a port after its brackets; a bare
  // IPv6 address has colons of its own.
  const std::size_t close = parts.host.rfind(']');
  const std::size_t colon = parts.host.rfind(':');
  const bool bracketed = !parts.host.empty() && parts.host.front() == '[';
  if (colon != std::string::npos && (bracketed ? close != std::string::npos && colon > close
                                               : parts.host.find(':') == colon))
    return TEXT_HOST_SHARE_URI_PORT;
  // The browsers look servers up over IPv4 alone: an IPv6 address was
  // taken for a name and said to be unknown to every name service.
  if (bracketed) return TEXT_HOST_SHARE_URI_IPV6;
  parts.rest = rest.substr(slash + 1);
  std::size_t at = 0;
  int components = 0;
  while (at <= parts.rest.size()) {
    const std::size_t end = std::min(parts.rest.find('/', at), parts.rest.size());
    const std::string component = parts.rest.substr(at, end - at);
    // "smb://HOST/SHARE/" names the share alone, as "smb://HOST/SHARE" does;
    // a slash after a folder below it names that folder.
    if (component.empty() && components == 1 && end == parts.rest.size()) return TEXT_HOST_SHARE_URI_NO_PATH;
    if (component.empty() && components > 1 && end == parts.rest.size()) return TEXT_HOST_SHARE_URI_FOLDER;
    if (component.empty() || component == "." || component == "..") return TEXT_HOST_SHARE_URI_BAD_PART;
    // Characters a Windows name never holds, which SMB servers (Samba's
    // too) refuse in every name of a share.
    if (parts.smb)
      for (const char c : component)
        if (std::strchr("\"*:<>?|", c) != nullptr || (static_cast<unsigned char>(c) < 0x20))
          return TEXT_HOST_SHARE_URI_SMB_CHARACTER;
    // The mount's client hands each path to libsmbclient as a URL, which
    // decodes %XX: "x%2Fy" reached the folder x/y, "a%20b" wrote "a b".
    // A % before anything else it keeps as it is.
    if (parts.smb)
      for (std::size_t i = 0; i + 2 < component.size(); ++i)
        if (component[i] == '%' && std::isxdigit(static_cast<unsigned char>(component[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(component[i + 2])))
          return TEXT_HOST_SHARE_URI_SMB_ESCAPE;
    ++components;
    at = end + 1;
  }
  // The share or export, and the archive's name.
  return components >= 2 ? nullptr : TEXT_HOST_SHARE_URI_NO_PATH;
}

std::string Narrow(const WString& text) { return Common::WStringToUtf8(text); }

// Where the kernel has no CIFS client (or mount.cifs is not installed),
// ksamba mounts shares by smbnetfs, which reaches no file whose
// smb://ADDRESS/SHARE/PATH is longer than 2047 bytes: every call on one
// fails as an input/output error, which named neither the length nor what
// to do, and came only once the backup had read its sources.
constexpr std::size_t kSmbnetfsLongestUrl = 2047;

bool KernelMountsCifs() {
  bool cifs = false;
  if (FILE* filesystems = std::fopen("/proc/filesystems", "re")) {
    char line[256];
    while (!cifs && std::fgets(line, sizeof line, filesystems) != nullptr) {
      std::string name(line);
      while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
      const std::size_t tab = name.rfind('\t');
      cifs = (tab == std::string::npos ? name : name.substr(tab + 1)) == "cifs";
    }
    std::fclose(filesystems);
  }
  if (!cifs) return false;
  for (const char* at : {"/usr/sbin/mount.cifs", "/sbin/mount.cifs", "/usr/bin/mount.cifs", "/bin/mount.cifs"})
    if (::access(at, X_OK) == 0) return true;
  return false;
}

// Whether the longest path a writer makes beside the archive (its lock's
// claim folder with a record set aside in it, "~kestrom-lock-HASH.held/
// owner.PID-N.gone", or a volume under the archive's temporary name)
// reaches past what smbnetfs takes. The server's address is the one
// resolved at mount time: a name counts as the longest IPv4 address.
bool TooLongForSmbnetfs(const Parts& parts) {
  in_addr address{};
  const std::size_t host = ::inet_pton(AF_INET, parts.host.c_str(), &address) == 1 ? parts.host.size() : 15;
  const std::size_t slash = parts.rest.rfind('/');
  const std::size_t folder = std::string("smb://").size() + host + 1 + slash;
  const std::size_t claimRecord = std::string("/~kestrom-lock-0123456789abcdef.held/owner.4194304-4294967295.gone").size();
  const std::size_t leaf = parts.rest.size() - slash - 1;
  const std::size_t volume = 1 + leaf + std::string("~kestrom-new").size() + 10;
  return folder + std::max(claimRecord, volume) > kSmbnetfsLongestUrl;
}

class Mounted final : public ShareMount {
 public:
  // `folder`: where the share is mounted; `shown`: the share's URI, which
  // the library's log names in the folder's place.
  Mounted(LinuxEx::BaseBrowser* browser, LinuxEx::BaseHolder* holder, WString shareName, std::string path,
          std::string folder, const std::string& shown)
      : m_browser(browser), m_holder(holder), m_shareName(std::move(shareName)), m_path(std::move(path)),
        m_folder(std::move(folder)) {
    while (m_folder.size() > 1 && m_folder.back() == '/') m_folder.pop_back();
    AddLogAlias(m_folder, shown);
  }
  ~Mounted() override {
    (void)m_browser->UmountShare(m_holder, m_shareName);
    RemoveLogAlias(m_folder);
  }
  const char* LocalPath() const override { return m_path.c_str(); }

 private:
  LinuxEx::BaseBrowser* m_browser;
  LinuxEx::BaseHolder* m_holder;
  WString m_shareName;
  std::string m_path;
  std::string m_folder;
};

Common::Error NotFound(unsigned long long location, const WString& head, const std::string& what) {
  WString text(head);
  text += Common::Utf8ToWString(what);
  return Common::Error(location, File::kNotReady, text.c_str());
}

bool IsAddress(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// The server named `name` as the SMB browser finds it: by its NetBIOS name
// (or address), else by the addresses a name service gives the name, the
// first that answers (a name of several addresses may hold one the server
// left). The browser alone knew NetBIOS names, so a server named as DNS
// knows it was never found.
LinuxEx::BaseHolder* FindSmbServer(LinuxEx::SambaBrowser* browser, const std::string& name) {
  if (LinuxEx::BaseHolder* host = browser->ResolveHost(Common::Utf8ToWString(name), nullptr)) return host;
  if (IsAddress(name)) return nullptr;
  for (const std::string& address : NfsDetails::AddressesByHostName(name))
    if (LinuxEx::BaseHolder* host = browser->ResolveHost(Common::Utf8ToWString(address), nullptr)) return host;
  return nullptr;
}

Common::Error MountSmb(const Parts& parts, const std::string& user, const std::string& password,
                       std::unique_ptr<ShareMount>& mount) {
  LinuxEx::SambaBrowser* browser = LinuxEx::SambaBrowserInstance();
  LinuxEx::BaseHolder* host = FindSmbServer(browser, parts.host);
  if (host == nullptr) {
    // Without its client program the browser finds no server at all.
    const char* program = LinuxEx::KSambaBin::getKsambaName();
    if (access(program, X_OK) != 0)
      return NotFound(COMMON_LOCATION, TEXT_LINEX_ERROR_SMB_PROGRAM_MISSING,
                      program + Common::WStringToUtf8(TEXT_LINEX_CLIENT_INSTALL_HINT));
    if (!IsAddress(parts.host) && NfsDetails::AddressesByHostName(parts.host).empty())
      return NotFound(COMMON_LOCATION, TEXT_HOST_SHARE_SMB_NAME_UNKNOWN, parts.host);
    return NotFound(COMMON_LOCATION, TEXT_HOST_SHARE_SERVER_NOT_FOUND, parts.host);
  }
  if (!user.empty())
    (void)browser->SetHostCredentials(host, {Common::Utf8ToWString(user), Common::Utf8ToWString(password)});
  const std::size_t slash = parts.rest.find('/');
  const WString share = Common::Utf8ToWString(parts.rest.substr(0, slash));
  WString point;
  Common::Error error = browser->MountShare(host, share, point);
  if (error.Failed()) return error;
  mount = std::make_unique<Mounted>(browser, host, share, Narrow(point) + parts.rest.substr(slash), Narrow(point),
                                    "smb://" + parts.host + "/" + parts.rest.substr(0, slash));
  return Common::Error();
}

Common::Error MountNfs(const Parts& parts, std::unique_ptr<ShareMount>& mount) {
  LinuxEx::NfsBrowser* browser = LinuxEx::NfsBrowserInstance();
  LinuxEx::BaseHolder* host = nullptr;
  Common::Error error = browser->GetHostByName(Common::Utf8ToWString(parts.host), host, false);
  // The browser says only "not found" for a server that does not answer or
  // lists no export: the name it was asked for is what a user can act on.
  if (error.Failed() || host == nullptr) {
    // A server of NFSv4 alone answers no MOUNT query, as a dead one does,
    // but its rpcbind answers: its admin can serve NFSv3 too.
    const std::vector<std::string> addresses =
        IsAddress(parts.host) ? std::vector<std::string>{parts.host} : NfsDetails::AddressesByHostName(parts.host);
    for (const std::string& address : addresses)
      if (NfsDetails::ServesNfsWithoutMount(address)) {
        WString text(TEXT_HOST_SHARE_NFS_V4_ONLY);
        text += Common::Utf8ToWString(parts.host);
        return Common::Error(COMMON_LOCATION, File::kNotReady, text.c_str());
      }
    const bool unknown = !IsAddress(parts.host) && NfsDetails::AddressesByHostName(parts.host).empty();
    Common::Error missing =
        NotFound(COMMON_LOCATION, unknown ? TEXT_HOST_SHARE_NFS_NAME_UNKNOWN : TEXT_HOST_SHARE_SERVER_NOT_FOUND, parts.host);
    missing.AddSuberror(error);
    return missing;
  }
  std::vector<WString> exports;
  error = browser->GetNfsSharesByHost(host, exports);
  if (error.Failed()) return error;
  // The longest export that holds the archive's path.
  const std::string path = "/" + parts.rest;
  std::string chosen;
  for (const WString& e : exports) {
    std::string exported = Narrow(e);
    while (exported.size() > 1 && exported.back() == '/') exported.pop_back();
    if (exported.size() >= path.size() || exported.size() <= chosen.size()) continue;
    if (path.compare(0, exported.size(), exported) == 0 && (exported == "/" || path[exported.size()] == '/'))
      chosen = exported;
  }
  // The list is MOUNT's, which names only the exports served to NFSv3,
  // the version this client speaks: one served to NFSv4 alone is not there
  // however it is named, and only the server's admin can change that.
  if (chosen.empty()) {
    Common::Error missing = NotFound(COMMON_LOCATION, TEXT_HOST_SHARE_EXPORT_NOT_FOUND, parts.host + path);
    WString text = missing.GetText();
    text += TEXT_HOST_SHARE_EXPORT_NOT_FOUND_WHY;
    return Common::Error(COMMON_LOCATION, File::kNotReady, text.c_str());
  }
  LinuxEx::BaseHolder* share = nullptr;
  error = browser->GetShareByName(host, Common::Utf8ToWString(chosen), share);
  if (error.Failed()) return error;
  WString point;
  error = browser->MountShare(share, WString(), point);
  if (error.Failed()) return error;
  mount = std::make_unique<Mounted>(browser, share, WString(),
                                    Narrow(point) + path.substr(chosen == "/" ? 0 : chosen.size()), Narrow(point),
                                    "nfs://" + parts.host + (chosen == "/" ? "" : chosen));
  return Common::Error();
}

}  // namespace network_share_cpp

bool IsShareUri(const char* name) {
  return name && (std::strncmp(name, "smb://", 6) == 0 || std::strncmp(name, "nfs://", 6) == 0);
}

bool IsMalformedShareUri(const Common::Error& error) {
  // By its words too: a browser's own refusal of its usage is no name of
  // the caller's, and was asked of a server.
  if (error.GetCode() != File::kInvalidUsage) return false;
  const network_share_cpp::WString text = error.GetText();
  for (const unsigned short* head : {TEXT_HOST_SHARE_URI_BAD, TEXT_HOST_SHARE_URI_NO_SERVER, TEXT_HOST_SHARE_URI_NO_SHARE,
                                     TEXT_HOST_SHARE_URI_NO_PATH, TEXT_HOST_SHARE_URI_BAD_PART, TEXT_HOST_SHARE_URI_SMB_CHARACTER,
                                     TEXT_HOST_SHARE_URI_SMB_ESCAPE, TEXT_HOST_SHARE_URI_FOLDER, TEXT_HOST_SHARE_URI_PORT,
                                     TEXT_HOST_SHARE_URI_IPV6, TEXT_HOST_SHARE_URI_SMB_TOO_LONG})
    if (text.compare(0, network_share_cpp::WString(head).size(), head) == 0) return true;
  return false;
}

bool IsShareDenial(const Common::Error& error) {
  for (Common::Error at = error; at.Failed(); at = at.GetSuberror())
    if (at.GetNumber(LinuxEx::kShareDeniedField) != 0) return true;
  return false;
}

Common::Error MountShareOf(const char* uriText, const char* userText, const char* passwordText, ShareMount** mount) {
  // Without a place for the mount nothing is mounted: it could never be
  // let go.
  if (!mount) return Common::Error(COMMON_LOCATION, File::kUnsupported);
  *mount = nullptr;
  const std::string uri = uriText ? uriText : "";
  const std::string user = userText ? userText : "";
  const std::string password = passwordText ? passwordText : "";
  std::unique_ptr<ShareMount> made;
  network_share_cpp::Parts parts;
  if (const unsigned short* wrong = network_share_cpp::Split(uri, parts); wrong != nullptr)
    return network_share_cpp::Bad(COMMON_LOCATION, wrong, uri);
  if (parts.smb && network_share_cpp::TooLongForSmbnetfs(parts) && !network_share_cpp::KernelMountsCifs())
    return network_share_cpp::Bad(COMMON_LOCATION, TEXT_HOST_SHARE_URI_SMB_TOO_LONG, uri);
  try {
    Common::Error error = parts.smb ? network_share_cpp::MountSmb(parts, user, password, made)
                                    : network_share_cpp::MountNfs(parts, made);
    *mount = made.release();
    return error;
  } catch (const Common::Error& error) {
    return error;
  }
}

}  // namespace Host
