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

// True for a name that starts with "smb://" or "nfs://".
KESTROM_EXPORT bool IsShareUri(const std::string& name);

class KESTROM_EXPORT ShareMount {
 public:
  virtual ~ShareMount() = default;
  // The archive's local path inside the mounted share.
  virtual const std::string& LocalPath() const = 0;
};

// Mounts the share of `uri` with `user` and `password` (an empty user: the
// browser's own credentials, a guest's on SMB). A failure names the URI
// without any password; nothing is written on the server.
KESTROM_EXPORT Common::Error MountShareOf(const std::string& uri, const std::string& user,
                                          const std::string& password, std::unique_ptr<ShareMount>& mount);

}  // namespace Host
