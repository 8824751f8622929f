#pragma once

// The SMB tree's way to the SMB browser. Browser iterators become directory
// iterators whose entries are workgroups (140), hosts (141) or shares (142);
// identifiers are the entries' names, compared case-blind as SMB does; the
// "SPWD" and "LGNI" requests become the browser's credential operations.
// Nothing here locks: the browser guards its own model.
//
// Every creating function returns a new iterator owned by the caller, or
// null with the reason in `error`. An empty list is no failure: the iterator
// comes back already at its end (0x40002 stored).

#include <string>

#include "backup/volume_ioctl.h"
#include "common/error.h"
#include "file/file.h"
#include "linex/smb_supp/browser.h"

// Entry kinds of the network trees' iterators.
constexpr file_type kFileTypeNetWorkgroup = FILE_TYPE_NET_WORKGROUP;
constexpr file_type kFileTypeNetHost = FILE_TYPE_NET_HOST;
constexpr file_type kFileTypeNetShare = FILE_TYPE_NET_SHARE;

// "LGNI": the credentials stored for the host of a network directory. The
// sender zero-fills the record and sets the code; the answer points the
// three UTF-8 texts into one block allocated with new[] that the sender
// frees with delete[]. Without stored credentials the record stays as sent.
constexpr unsigned long long kIoctlLoginInfo = IoctlCode("LGNI");
static_assert(kIoctlLoginInfo == 0x494E474Cull);
struct get_login_info_ioctl : ioctl_argument {
  const char* scheme = nullptr;  // "file" for a share
  const char* server = nullptr;
  const char* user = nullptr;
  const char* password = nullptr;
  char* buffer = nullptr;
};
static_assert(sizeof(get_login_info_ioctl) == 48);

constexpr unsigned long long kIoctlSetPassword = IoctlCode("SPWD");
static_assert(kIoctlSetPassword == 0x44575053ull);

namespace SambaBrowsing {

using Holder = LinuxEx::BaseHolder;
using Text = std::basic_string<unsigned short>;

// For tests: the browser used from now on (null: the process-wide one).
// The share mounts made through the browser in force until now end first,
// unmounted through it while it still lives: its owner may destroy it once
// this returns, and no delayed unmount may reach it after that.
void UseBrowser(LinuxEx::SambaBrowser* browser);
LinuxEx::SambaBrowser* Browser();

i_dir::iterator* CreateWorkgroupIterator(Common::Error& error);
// Starts on the named workgroup; an unknown name gives 0x40011.
i_dir::iterator* CreateWorkgroupIterator(const Text& name, Common::Error& error);
i_dir::iterator* CreateWorkgroupSelfIterator(Holder* workgroup, Common::Error& error);
i_dir::iterator* CreateHostIterator(Holder* workgroup, Common::Error& error);
// Starts on the host the name resolves to; none gives 0x40011.
i_dir::iterator* CreateHostIterator(const Text& name, Holder* workgroup, Common::Error& error);
i_dir::iterator* CreateHostSelfIterator(Holder* host, Common::Error& error);
i_dir::iterator* CreateShareIterator(Holder* host, Common::Error& error);
i_dir::iterator* CreateShareIterator(const Text& name, Holder* host, Common::Error& error);

// The holder under an iterator made here; null for any other iterator.
Holder* GetHolderByIterator(i_dir::iterator* iterator);
// The name of a the_identifier (valid while it lives); null otherwise.
const unsigned short* GetNameByIdentifier(const file_identifier* id);
// 0 when both name the same entry regardless of case; 1 when either has no
// name; otherwise the order of the upper-cased names.
int CompareIDs(const file_identifier* a, const file_identifier* b);

// Host credentials with a host, global ones without.
bool SetLoginInfo(const unsigned short* user, const unsigned short* password, Holder* host);
// False, and nothing stored, when the user or the password is missing.
bool SetLoginInfo(const backupmedia::set_password_ioctl& request, Holder* host);
// The user name stored for the host, else the global one.
bool GetUserNameToAskPassword(Text& user, Holder* host);
// The host's own credentials (never the global ones) into `request`.
bool GetLoginInfo(get_login_info_ioctl& request, Holder* host);
void MakeLoginInfo(const Text& server, const LinuxEx::SambaBrowser::Credentials& credentials,
                   get_login_info_ioctl& request);

// One browser call each.
bool GetShareDescription(Holder* share, Text& text);
bool GetHostDescription(Holder* host, Text& text);
Holder* FindShare(Holder* host, const Text& name, Common::Error& error);
Holder* FindWorkgroup(const Text& name);
Common::Error MountShare(Holder* host, const Text& shareName, Text& mountPoint);
Holder* GetWorkgroupByHost(Holder* host);
Common::Error GetNameByHolder(Holder* holder, Text& name);
void RegisterWorkgroupNotificationCallback(void (*callback)(void*), void* context);
void RegisterAskPasswordCallback(LinuxEx::SambaBrowser::AskPasswordCallback callback, void* context);
Holder* ResolveHost(const Text& name, Holder* workgroup);

}  // namespace SambaBrowsing
