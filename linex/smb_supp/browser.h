#pragma once

// The two share browsers as the directory trees and the browsing facades see
// them: an SMB browser (workgroups, hosts, shares) and an NFS browser (hosts,
// exports). Callers talk to them only through these abstract classes; the
// virtual operations are declared in their fixed slot order.
//
// Holders belong to the browser that made them and stay valid while it
// lives; callers keep, compare and pass them back but never delete them.
// Iterators belong to the caller that asked for them. A null holder, or one
// the browser does not know (of the wrong kind or of the other browser),
// gives 0x40011 where an error can be returned, and null or false elsewhere.
// A browser is shared by every thread; it guards its own model.

#include "common/error.h"

#include <string>
#include <vector>

namespace LinuxEx {

// A node handed out by a browser: a workgroup, host, share or NFS export.
// The SMB browser keeps the name as first seen; the NFS browser leaves it
// empty. Callers read names only through GetNameByHolder.
class BaseHolder {
 public:
  virtual ~BaseHolder() = default;

  std::basic_string<unsigned short> name;
};

class BaseBrowser {
 public:
  // A cursor over holders, made positioned on its first holder and walking
  // them in the order of the list it was made from. Each GetHolder and Next
  // takes the lock of that list, so walking is safe while the browser's
  // background enumeration adds holders.
  class Iterator {
   public:
    // The holder at the position; null past the end.
    virtual BaseHolder* GetHolder() = 0;
    virtual void Next() = 0;
    virtual ~Iterator() = default;
  };

  // Iterators report a failure through `error` and return null; callers test
  // the error's code, not only the pointer.

  // SMB: the hosts of the workgroup `parent`; NFS: all hosts (callers pass
  // null).
  virtual Iterator* CreateHostIterator(BaseHolder* parent, Common::Error& error) = 0;
  // The shares (SMB) or exports (NFS) of `host`.
  virtual Iterator* CreateShareIterator(BaseHolder* host, Common::Error& error) = 0;
  // An iterator over the list that holds `holder`, positioned on it; a holder
  // of none of the browser's lists gives null and 0x40011.
  virtual Iterator* CreateIteratorByHolder(BaseHolder* holder, Common::Error& error) = 0;
  // The share of `host` with that name, or null. Only the SMB browser writes
  // the reason into `error`: a null share counts as not found even when
  // `error` stays empty.
  virtual BaseHolder* FindShare(BaseHolder* host, const std::basic_string<unsigned short>& name,
                                Common::Error& error) = 0;
  // The host for a name or address, or null. SMB looks among the hosts of
  // `workgroup` (when given) first; NFS ignores `workgroup`.
  virtual BaseHolder* ResolveHost(const std::basic_string<unsigned short>& name,
                                  BaseHolder* workgroup) = 0;
  // The directory on which the share is or will be mounted.
  virtual Common::Error QueryShareMountPoint(BaseHolder* share,
                                             std::basic_string<unsigned short>& mountPoint) = 0;
  // SMB takes the host's holder and the share's name; NFS takes the export's
  // holder and ignores `shareName`.
  virtual Common::Error MountShare(BaseHolder* holder,
                                   const std::basic_string<unsigned short>& shareName,
                                   std::basic_string<unsigned short>& mountPoint) = 0;
  // Releases one mount of the share, with MountShare's arguments.
  virtual Common::Error UmountShare(BaseHolder* holder,
                                    const std::basic_string<unsigned short>& shareName) = 0;
  // The holder's display name; a null holder gives 0x40011 and leaves `name`.
  virtual Common::Error GetNameByHolder(BaseHolder* holder,
                                        std::basic_string<unsigned short>& name) = 0;
  virtual ~BaseBrowser() = default;
};

// The number field, 1, of an SMB mount's refusal where the server took the
// logon and the share refused it (its `valid users`, `hosts allow` and the
// like), or where the server knows the user and its account (disabled,
// locked out, expired) or its password (expired, to be changed) bars the
// logon: another password given here does not mend that.
constexpr const char* kShareDeniedField = "share_denied";

class SambaBrowser : public BaseBrowser {
 public:
  // A record whose user is empty counts as no credentials.
  struct Credentials {
    std::basic_string<unsigned short> user;
    std::basic_string<unsigned short> password;
  };

  // Called with the host that refused access and the share being mounted
  // (empty while listing shares). An empty result: credentials were set, try
  // again; any error: give up.
  using AskPasswordCallback = Common::Error (*)(BaseHolder* host,
                                                const std::basic_string<unsigned short>& shareName,
                                                void* context);

  // All workgroups and domains found.
  virtual Iterator* CreateWorkgroupIterator(Common::Error& error) = 0;
  // Called with `context` when a workgroup has been added; replaces the
  // previous pair, a null function switches the notification off.
  virtual void RegisterWorkgroupNotificationCallback(void (*callback)(void*), void* context) = 0;
  virtual void RegisterAskPasswordCallback(AskPasswordCallback callback, void* context) = 0;
  // False when no global user name is set.
  virtual bool GetGlobalCredentials(Credentials& out) = 0;
  // False for an empty user name.
  virtual bool SetGlobalCredentials(const Credentials& in) = 0;
  // False when the host has no user name or is not a host.
  virtual bool GetHostCredentials(BaseHolder* host, Credentials& out) = 0;
  virtual bool SetHostCredentials(BaseHolder* host, const Credentials& in) = 0;
  // False when the holder is not a host.
  virtual bool GetHostDescription(BaseHolder* host, std::basic_string<unsigned short>& out) = 0;
  // False when the holder is not a share.
  virtual bool GetShareDescription(BaseHolder* share, std::basic_string<unsigned short>& out) = 0;
  // Among the shares already listed; null when none has that name.
  virtual BaseHolder* GetShareHolderByName(BaseHolder* host,
                                           std::basic_string<unsigned short> name) = 0;
  // Narrow text; empty when `share` is not a share.
  virtual std::string GetShareMountPoint(BaseHolder* share) = 0;
  virtual BaseHolder* FindWorkgroup(const std::basic_string<unsigned short>& name) = 0;
  virtual BaseHolder* GetWorkgroupByHost(BaseHolder* host) = 0;
};

class NfsBrowser : public BaseBrowser {
 public:
  // The host for a name or address; with `noQuery` false a server not yet
  // listed is asked for its exports and added. `host` is null on failure.
  virtual Common::Error GetHostByName(const std::basic_string<unsigned short>& name,
                                      BaseHolder*& host, bool noQuery) = 0;
  // The export of `host` with exactly that path.
  virtual Common::Error GetShareByName(BaseHolder* host,
                                       const std::basic_string<unsigned short>& path,
                                       BaseHolder*& share) = 0;
  virtual Common::Error GetHostByShare(BaseHolder* share, BaseHolder*& host) = 0;
  // Appends the export paths of `host`.
  virtual Common::Error GetNfsSharesByHost(BaseHolder* host,
                                           std::vector<std::basic_string<unsigned short>>& paths) = 0;
};

// The process-wide browsers: function-local statics built on the first call
// (concurrent first calls build one) and destroyed at exit. Nothing else
// creates a browser. They are defined with their implementations.
SambaBrowser* SambaBrowserInstance();
NfsBrowser* NfsBrowserInstance();

}  // namespace LinuxEx
