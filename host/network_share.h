#pragma once

// Archives named by a network URI, for hosts that hand the library local
// paths (the stand-in host tool): "smb://HOST/SHARE/PATH" and
// "nfs://HOST/EXPORT/PATH". The share is mounted by the library's share
// browsers, counted like every other mount of it, for as long as the
// returned handle lives; the archive is then the local path inside it.
// Credentials travel beside the name, never in it: a URI with a user or
// password is refused.

#include <memory>
#include <string>

#include "common/error.h"
#include "common/export.h"

namespace Host {

// Strings cross the library's boundary as C strings; the inline forms with
// standard strings are the caller's own code.

// True for a name that starts with "smb://" or "nfs://" (false for null).
KESTROM_EXPORT bool IsShareUri(const char* name);
inline bool IsShareUri(const std::string& name) { return IsShareUri(name.c_str()); }

class KESTROM_EXPORT ShareMount {
 public:
  virtual ~ShareMount() = default;
  // The archive's local path inside the mounted share; it lives as long as
  // the mount.
  virtual const char* LocalPath() const = 0;
};

// Mounts the share of `uri` with `user` and `password` (null or an empty
// user: the browser's own credentials, a guest's on SMB) and gives the
// mount (the caller's to delete; null on failure). A failure names the URI
// without any password; nothing is written on the server.
KESTROM_EXPORT Common::Error MountShareOf(const char* uri, const char* user, const char* password,
                                          ShareMount** mount);
// Whether a failure of MountShareOf is of a name that is no share URI of
// an archive (no server, share, export or archive's path, credentials in
// it, an empty or dot part): the caller's wrong argument, said in its
// text; nothing was asked of any server.
KESTROM_EXPORT bool IsMalformedShareUri(const Common::Error& error);
// Whether a failure of MountShareOf is an SMB share's refusal of a logon
// its server took (the share's `valid users` or `hosts allow` leave the
// user or this machine out), or of a user whose account or password bars
// the logon: no wrong password, and its text says what to change.
KESTROM_EXPORT bool IsShareDenial(const Common::Error& error);

inline Common::Error MountShareOf(const std::string& uri, const std::string& user, const std::string& password,
                                  std::unique_ptr<ShareMount>& mount) {
  ShareMount* made = nullptr;
  Common::Error error = MountShareOf(uri.c_str(), user.c_str(), password.c_str(), &made);
  mount.reset(made);
  return error;
}

}  // namespace Host
