#include "file/unix/unixnet/smb_browsing.h"

#include <atomic>
#include <cstring>

#include "common/text.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/identifier.h"
#include "file/unix/unixnet/browser_iterator.h"
#include "file/unix/unixnet/unixnet.h"

namespace SambaBrowsing {

namespace smb_browsing_cpp { namespace {

std::atomic<LinuxEx::SambaBrowser*> g_browser{nullptr};

using Delegate = UnixNet::BrowserIterator<LinuxEx::SambaBrowser>;

Common::Error NotFound(unsigned long long location) {
  return Common::Error(location, File::kNotFound, TEXT_FILE_NOT_FOUND);
}

i_dir::iterator* Wrap(file_type kind, LinuxEx::BaseBrowser::Iterator* iterator, Common::Error& error) {
  return UnixNet::MakeIterator(Browser(), kind, iterator, error);
}

bool SetCredentials(const LinuxEx::SambaBrowser::Credentials& credentials, Holder* host) {
  if (host != nullptr) return Browser()->SetHostCredentials(host, credentials);
  return Browser()->SetGlobalCredentials(credentials);
}

bool GetCredentials(LinuxEx::SambaBrowser::Credentials& credentials, Holder* host, bool useGlobal) {
  if (Browser()->GetHostCredentials(host, credentials)) return true;
  return useGlobal && Browser()->GetGlobalCredentials(credentials);
}

Text Upper(const unsigned short* name) {
  Text text(name);
  Common::ConvertToUpperCase(text);
  return text;
}

int CompareUnits(const Text& a, const Text& b) {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

} }  // namespace smb_browsing_cpp

void UseBrowser(LinuxEx::SambaBrowser* browser) {
  LinuxEx::SambaBrowser* previous = Browser();
  LinuxEx::SambaBrowser* next = browser != nullptr ? browser : LinuxEx::SambaBrowserInstance();
  if (next != previous) SMBHandler::EndMountsOf(previous);
  smb_browsing_cpp::g_browser.store(browser);
}

LinuxEx::SambaBrowser* Browser() {
  LinuxEx::SambaBrowser* browser = smb_browsing_cpp::g_browser.load();
  return browser != nullptr ? browser : LinuxEx::SambaBrowserInstance();
}

i_dir::iterator* CreateWorkgroupIterator(Common::Error& error) {
  return smb_browsing_cpp::Wrap(kFileTypeNetWorkgroup, Browser()->CreateWorkgroupIterator(error), error);
}

i_dir::iterator* CreateWorkgroupIterator(const Text& name, Common::Error& error) {
  Holder* workgroup = Browser()->FindWorkgroup(name);
  if (workgroup == nullptr) {
    error = smb_browsing_cpp::NotFound(COMMON_LOCATION);
    return nullptr;
  }
  return smb_browsing_cpp::Wrap(kFileTypeNetWorkgroup, Browser()->CreateIteratorByHolder(workgroup, error), error);
}

i_dir::iterator* CreateWorkgroupSelfIterator(Holder* workgroup, Common::Error& error) {
  return smb_browsing_cpp::Wrap(kFileTypeNetWorkgroup, Browser()->CreateIteratorByHolder(workgroup, error), error);
}

i_dir::iterator* CreateHostIterator(Holder* workgroup, Common::Error& error) {
  return smb_browsing_cpp::Wrap(kFileTypeNetHost, Browser()->CreateHostIterator(workgroup, error), error);
}

i_dir::iterator* CreateHostIterator(const Text& name, Holder* workgroup, Common::Error& error) {
  Holder* host = Browser()->ResolveHost(name, workgroup);
  if (host == nullptr) {
    error = smb_browsing_cpp::NotFound(COMMON_LOCATION);
    return nullptr;
  }
  return smb_browsing_cpp::Wrap(kFileTypeNetHost, Browser()->CreateIteratorByHolder(host, error), error);
}

i_dir::iterator* CreateHostSelfIterator(Holder* host, Common::Error& error) {
  return smb_browsing_cpp::Wrap(kFileTypeNetHost, Browser()->CreateIteratorByHolder(host, error), error);
}

i_dir::iterator* CreateShareIterator(Holder* host, Common::Error& error) {
  return smb_browsing_cpp::Wrap(kFileTypeNetShare, Browser()->CreateShareIterator(host, error), error);
}

i_dir::iterator* CreateShareIterator(const Text& name, Holder* host, Common::Error& error) {
  Holder* share = Browser()->FindShare(host, name, error);
  if (error.Failed()) return nullptr;
  if (share == nullptr) {
    error = smb_browsing_cpp::NotFound(COMMON_LOCATION);
    return nullptr;
  }
  return smb_browsing_cpp::Wrap(kFileTypeNetShare, Browser()->CreateIteratorByHolder(share, error), error);
}

Holder* GetHolderByIterator(i_dir::iterator* iterator) {
  auto* delegate = dynamic_cast<smb_browsing_cpp::Delegate*>(iterator);
  return delegate == nullptr ? nullptr : delegate->Holder();
}

const unsigned short* GetNameByIdentifier(const file_identifier* id) {
  const auto* named = dynamic_cast<const the_identifier*>(id);
  return named == nullptr ? nullptr : named->Name();
}

int CompareIDs(const file_identifier* a, const file_identifier* b) {
  const unsigned short* nameA = GetNameByIdentifier(a);
  const unsigned short* nameB = GetNameByIdentifier(b);
  if (nameA == nullptr || nameB == nullptr) return 1;
  return smb_browsing_cpp::CompareUnits(smb_browsing_cpp::Upper(nameA), smb_browsing_cpp::Upper(nameB));
}

bool SetLoginInfo(const unsigned short* user, const unsigned short* password, Holder* host) {
  LinuxEx::SambaBrowser::Credentials credentials;
  if (user != nullptr) credentials.user = user;
  if (password != nullptr) credentials.password = password;
  return smb_browsing_cpp::SetCredentials(credentials, host);
}

bool SetLoginInfo(const backupmedia::set_password_ioctl& request, Holder* host) {
  if (request.userName == nullptr || request.password == nullptr) return false;
  return SetLoginInfo(request.userName, request.password, host);
}

bool GetUserNameToAskPassword(Text& user, Holder* host) {
  LinuxEx::SambaBrowser::Credentials credentials;
  if (!smb_browsing_cpp::GetCredentials(credentials, host, true)) return false;
  user = credentials.user;
  return true;
}

bool GetLoginInfo(get_login_info_ioctl& request, Holder* host) {
  LinuxEx::SambaBrowser::Credentials credentials;
  if (!smb_browsing_cpp::GetCredentials(credentials, host, false)) return false;
  Text server;
  (void)Browser()->GetNameByHolder(host, server);
  MakeLoginInfo(server, credentials, request);
  return true;
}

void MakeLoginInfo(const Text& server, const LinuxEx::SambaBrowser::Credentials& credentials,
                   get_login_info_ioctl& request) {
  std::string texts[3];
  Common::ConvertToUtf8(texts[0], server.c_str(), static_cast<unsigned long>(-1));
  Common::ConvertToUtf8(texts[1], credentials.user.c_str(), static_cast<unsigned long>(-1));
  Common::ConvertToUtf8(texts[2], credentials.password.c_str(), static_cast<unsigned long>(-1));
  char* block = new char[texts[0].size() + texts[1].size() + texts[2].size() + 3];
  char* at = block;
  const char* starts[3];
  for (int i = 0; i < 3; ++i) {
    starts[i] = at;
    std::memcpy(at, texts[i].c_str(), texts[i].size() + 1);
    at += texts[i].size() + 1;
  }
  request.scheme = "file";
  request.server = starts[0];
  request.user = starts[1];
  request.password = starts[2];
  request.buffer = block;
}

bool GetShareDescription(Holder* share, Text& text) { return Browser()->GetShareDescription(share, text); }

bool GetHostDescription(Holder* host, Text& text) { return Browser()->GetHostDescription(host, text); }

Holder* FindShare(Holder* host, const Text& name, Common::Error& error) {
  return Browser()->FindShare(host, name, error);
}

Holder* FindWorkgroup(const Text& name) { return Browser()->FindWorkgroup(name); }

Common::Error MountShare(Holder* host, const Text& shareName, Text& mountPoint) {
  return Browser()->MountShare(host, shareName, mountPoint);
}

Holder* GetWorkgroupByHost(Holder* host) { return Browser()->GetWorkgroupByHost(host); }

Common::Error GetNameByHolder(Holder* holder, Text& name) { return Browser()->GetNameByHolder(holder, name); }

void RegisterWorkgroupNotificationCallback(void (*callback)(void*), void* context) {
  Browser()->RegisterWorkgroupNotificationCallback(callback, context);
}

void RegisterAskPasswordCallback(LinuxEx::SambaBrowser::AskPasswordCallback callback, void* context) {
  Browser()->RegisterAskPasswordCallback(callback, context);
}

Holder* ResolveHost(const Text& name, Holder* workgroup) { return Browser()->ResolveHost(name, workgroup); }

}  // namespace SambaBrowsing
