#pragma once

// The concrete directory places: a folder of the machine's Unix tree
// ("file" URIs without a host), a folder on an SMB share ("smb" URIs and
// "file" URIs with a host) and one on an NFS export ("nfs" URIs). They only
// say how their directory is reached; archives are opened by DirPlace.

#include <memory>

#include "enterprise/backup/places2/dir_place.h"

namespace Places {

class FilePlace : public DirPlace {
 public:
  // 0x40002E unless the scheme is "file" and the host empty.
  explicit FilePlace(const Common::Uri& uri);
  ~FilePlace() override;
  std::unique_ptr<rio_dir> DoOpenDir() override;
  std::unique_ptr<rio_dir> DoCreateDir() override;
  // A handle of one's own on the root of the Unix tree; 0x40002E without one.
  std::unique_ptr<rio_dir> GetFilesRoot() const;
};

class NetworkPlace : public DirPlace {
 public:
  // 0x40002E unless the host is set and the scheme is "file" or "smb".
  explicit NetworkPlace(const Common::Uri& uri);
  ~NetworkPlace() override;
  // Through the SMB root; a failure that is not access denied is tried once
  // more through the Unix tree, whose "Network" entry reaches shares too.
  std::unique_ptr<rio_dir> DoOpenDir() override;
  std::unique_ptr<rio_dir> DoCreateDir() override;
};

class NfsPlace : public DirPlace {
 public:
  // 0x40002E unless the scheme is "nfs" and the host set.
  explicit NfsPlace(const Common::Uri& uri);
  ~NfsPlace() override;
  // NFS directories take no credentials.
  void PropagateCredentials() override;
  std::unique_ptr<rio_dir> DoOpenDir() override;
};

// True when the URI's native path is a directory of the Unix tree on a
// rewritable optical drive (drive types 133 and 134).
bool IsCDRWPlace(const Common::Uri& uri);

}  // namespace Places

namespace FileManagement {

// The path of a network URI ("smb", "nfs", or "file" with a host) under the
// share roots: prefix ":" two separators, the host, the path with "\" made
// "/", and a closing separator. Any other URI gives its text unchanged.
Common::WString GetNetworkFullPath(unsigned short separator, const Common::Uri& uri,
                                   const Common::WString& prefix);

}  // namespace FileManagement
