#pragma once

// The providers of the virtual file system and the process-wide table they
// are installed in. A provider serves one "avfs" URI ("avfs:/local") and
// hands out VFS objects. At start-up the host collects the default providers
// in a repository and registers it (CreateProvidersRepo, GetDefaultVfsProviders,
// RegisterVfsProviders); resolution then turns a plain path, a "file:" URI or
// an "avfs" URI into a VFS.
//
// The table is keyed by the provider URI's text; a URI is looked up under
// "avfs:" and its path, so "avfs:/local?/home/u" finds "avfs:/local". Keys
// compare exactly, by 16-bit code units. Every access takes the table's
// mutex, so providers may be installed while lookups run; no provider is
// called with the mutex held.

#include <memory>
#include <utility>
#include <vector>

#include "common/uri/uri.h"
#include "enterprise/file_manager/vfs/vfs.h"

namespace FileManagement {

class VFSProvider {
 public:
  VFSProvider() = default;
  VFSProvider(const VFSProvider&) = delete;
  VFSProvider& operator=(const VFSProvider&) = delete;
  virtual ~VFSProvider();

  virtual std::unique_ptr<VFS> GetVFS(const WString& path) const = 0;
  // GetVFS after checking that the provider serves the string.
  virtual std::unique_ptr<VFS> ResolveVFS(const WString& path) const = 0;
  virtual bool IdentifyParsedPath(const Common::Uri& uri) const = 0;
  virtual Common::Uri GetUri() const = 0;
};

// Flag bit 0: the provider is not offered to path identification;
// EnumerateVFS(list, false) leaves it out.
constexpr unsigned int kVfsProviderHidden = 1;

using VfsProviderEntry = std::pair<std::shared_ptr<VFSProvider>, unsigned int>;

class VfsProvidersRepo {
 public:
  virtual ~VfsProvidersRepo();
  virtual void Add(const VfsProviderEntry& entry) = 0;
  virtual std::vector<VfsProviderEntry> EnumProviders() const = 0;
};

class VFSProviderManager {
 public:
  // A new, empty repository; what it is given is wrapped (VfsProviderWrapper).
  static std::shared_ptr<VfsProvidersRepo> CreateProvidersRepo();
  // Removes the table entry under exactly this key; nothing when none.
  static void ResetProvider(const WString& key);
};

// Installs the repository's entries in its order; a later entry under the
// same key replaces an earlier one. Stops at the first one refused (its URI
// is no "avfs" URI), which reaches the caller.
void RegisterVfsProviders(const std::shared_ptr<VfsProvidersRepo>& repo);
// Appends the table's keys in key order, without the hidden ones unless
// `all`.
void EnumerateVFS(std::vector<WString>& list, bool all);
// The VFS of a plain path, a "file:" URI or an "avfs" URI: a registered
// "avfs" key, else the first provider that identifies the URI, else
// "avfs:/local" with the string as given. VFSProviderNotFound for the empty
// string, or when "avfs:/local" is needed and missing.
std::unique_ptr<VFS> ResolveVFS(const WString& path);
// The VFS of the provider registered under the "avfs" URI's key, given the
// URI's query; VFSProviderNotFound when there is none.
std::unique_ptr<VFS> GetVFS(const WString& uri);

bool IsAvfs(const Common::Uri& uri);
// The paths are equal, the second taken as absolute ("" as "/", "local" as
// "/local"); nothing else is compared.
bool IsSameVfs(const Common::Uri& uri, const Common::Uri& providerUri);

// 0x920014 with the text field "scheme": the URI or string that no provider
// serves (without its password).
constexpr unsigned int kVFSProviderNotFoundCode = 0x920014;
class VFSProviderNotFound : public Common::Error {
 public:
  VFSProviderNotFound(unsigned long long location, const WString& scheme);
};

// The process-wide table.
class VFSProvidersStorage {
 public:
  static VFSProvidersStorage& GetInstance();

  // Installs, replaces or (for an empty provider) removes the entry under
  // the provider URI's text; returns what was there before.
  std::shared_ptr<VFSProvider> SetProvider(const std::shared_ptr<VFSProvider>& provider, unsigned int flags);
  // The provider of an "avfs" URI; VFSProviderNotFound otherwise.
  std::shared_ptr<VFSProvider> GetProvider(const Common::Uri& uri) const;
  // The same without the error: null when nothing non-empty is registered.
  std::shared_ptr<VFSProvider> FindProvider(const Common::Uri& uri) const;
  void Keys(std::vector<WString>& list, bool all) const;
  void Reset(const WString& key);

 private:
  VFSProvidersStorage();
  ~VFSProvidersStorage();
  struct Table;
  std::unique_ptr<Table> m_table;
};

}  // namespace FileManagement
