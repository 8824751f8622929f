#include "enterprise/file_manager/vfs/vfs_provider.h"

#include <map>
#include <mutex>

#include "common/latin_text.h"
#include "common/text_table.h"
#include "common/trace.h"

namespace FileManagement {

namespace {

const WString& AvfsScheme() {
  static const WString scheme = Common::LatinToWString("avfs");
  return scheme;
}

const WString& LocalKey() {
  static const WString key = Common::LatinToWString("avfs:/local");
  return key;
}

// The key a URI is looked up under: "avfs:" and its path.
WString ProviderLookupKey(const Common::Uri& uri) {
  WString key = AvfsScheme();
  key.push_back(':');
  key += uri.Path();
  return key;
}

[[noreturn]] void ThrowProviderNotFound(unsigned long long location, const WString& scheme) {
  VFSProviderNotFound error(location, scheme);
  Common::Event(Common::kEventDebug, error);
  throw error;
}

// Adds the handling of "avfs" URIs in front of a provider: its own URI, and
// the query of any other "avfs" URI, reach the provider as a plain string.
class VfsProviderWrapper : public VFSProvider {
 public:
  explicit VfsProviderWrapper(std::shared_ptr<VFSProvider> provider) : m_provider(std::move(provider)) {}

  std::unique_ptr<VFS> GetVFS(const WString& path) const override {
    if (IsOwnUri(path)) return m_provider->GetVFS(WString());
    return m_provider->GetVFS(Inner(path));
  }
  std::unique_ptr<VFS> ResolveVFS(const WString& path) const override {
    if (IsOwnUri(path)) return m_provider->GetVFS(WString());
    return m_provider->ResolveVFS(Inner(path));
  }
  bool IdentifyParsedPath(const Common::Uri& uri) const override {
    if (IsAvfs(uri)) return IsSameVfs(uri, GetUri());
    return m_provider->IdentifyParsedPath(uri);
  }
  Common::Uri GetUri() const override { return m_provider->GetUri(); }

 private:
  bool IsOwnUri(const WString& path) const { return path == GetUri().AsString(); }
  static WString Inner(const WString& path) {
    if (path.empty()) return path;
    Common::Uri uri(path);
    return IsAvfs(uri) ? uri.Query() : path;
  }

  std::shared_ptr<VFSProvider> m_provider;
};

class VfsProvidersRepoImpl : public VfsProvidersRepo {
 public:
  void Add(const VfsProviderEntry& entry) override {
    m_entries.emplace_back(std::make_shared<VfsProviderWrapper>(entry.first), entry.second);
  }
  std::vector<VfsProviderEntry> EnumProviders() const override { return m_entries; }

 private:
  std::vector<VfsProviderEntry> m_entries;
};

}  // namespace

VFSProvider::~VFSProvider() = default;
VfsProvidersRepo::~VfsProvidersRepo() = default;

VFSProviderNotFound::VFSProviderNotFound(unsigned long long location, const WString& scheme)
    : Common::Error([&] {
        const WString shown = UriTextWithoutPassword(scheme);
        const Common::ErrorFieldValue fields[] = {
            {"scheme", Common::ErrorFieldType::Wide, 0, {}, std::basic_string_view<unsigned short>(shown)},
        };
        return Common::MakeFieldError(
            location, kVFSProviderNotFoundCode,
            std::basic_string_view<unsigned short>(TEXT_FM_ERROR_FAILED_URI_SCHEME_NOT_SUPP),
            "scheme,$module", fields, 1);
      }()) {}

// --- the table ---------------------------------------------------------------------------

struct VFSProvidersStorage::Table {
  mutable std::mutex lock;
  std::map<WString, VfsProviderEntry> entries;  // std::less on code units
};

VFSProvidersStorage::VFSProvidersStorage() : m_table(std::make_unique<Table>()) {}
VFSProvidersStorage::~VFSProvidersStorage() = default;

VFSProvidersStorage& VFSProvidersStorage::GetInstance() {
  static VFSProvidersStorage storage;
  return storage;
}

std::shared_ptr<VFSProvider> VFSProvidersStorage::SetProvider(const std::shared_ptr<VFSProvider>& provider,
                                                              unsigned int flags) {
  // The provider is asked before the lock is taken: no provider code runs
  // under it.
  const WString key = provider ? provider->GetUri().AsString() : WString();
  if (key.size() <= 4 || key.compare(0, 4, AvfsScheme()) != 0 || key[4] != ':')
    ThrowProviderNotFound(COMMON_LOCATION, key);

  std::shared_ptr<VFSProvider> previous;
  {
    std::lock_guard<std::mutex> guard(m_table->lock);
    auto it = m_table->entries.find(key);
    if (it == m_table->entries.end()) {
      m_table->entries.emplace(key, VfsProviderEntry(provider, flags));
      return nullptr;
    }
    previous = std::move(it->second.first);
    it->second = VfsProviderEntry(provider, flags);
  }
  // Released outside the lock: its destructor is provider code.
  return previous;
}

std::shared_ptr<VFSProvider> VFSProvidersStorage::FindProvider(const Common::Uri& uri) const {
  if (!IsAvfs(uri)) return nullptr;
  std::lock_guard<std::mutex> guard(m_table->lock);
  auto it = m_table->entries.find(ProviderLookupKey(uri));
  return it == m_table->entries.end() ? nullptr : it->second.first;
}

std::shared_ptr<VFSProvider> VFSProvidersStorage::GetProvider(const Common::Uri& uri) const {
  if (std::shared_ptr<VFSProvider> provider = FindProvider(uri)) return provider;
  ThrowProviderNotFound(COMMON_LOCATION, uri.AsString());
}

void VFSProvidersStorage::Keys(std::vector<WString>& list, bool all) const {
  std::lock_guard<std::mutex> guard(m_table->lock);
  for (const auto& [key, entry] : m_table->entries)
    if (all || !(entry.second & kVfsProviderHidden)) list.push_back(key);
}

void VFSProvidersStorage::Reset(const WString& key) {
  std::shared_ptr<VFSProvider> removed;
  {
    std::lock_guard<std::mutex> guard(m_table->lock);
    auto it = m_table->entries.find(key);
    if (it == m_table->entries.end()) return;
    removed = std::move(it->second.first);
    m_table->entries.erase(it);
  }
}

// --- the manager and resolution ------------------------------------------------------------

std::shared_ptr<VfsProvidersRepo> VFSProviderManager::CreateProvidersRepo() {
  return std::make_shared<VfsProvidersRepoImpl>();
}

void VFSProviderManager::ResetProvider(const WString& key) { VFSProvidersStorage::GetInstance().Reset(key); }

void RegisterVfsProviders(const std::shared_ptr<VfsProvidersRepo>& repo) {
  if (!repo) return;
  for (const VfsProviderEntry& entry : repo->EnumProviders())
    VFSProvidersStorage::GetInstance().SetProvider(entry.first, entry.second);
}

void EnumerateVFS(std::vector<WString>& list, bool all) {
  VFSProvidersStorage::GetInstance().Keys(list, all);
}

std::unique_ptr<VFS> ResolveVFS(const WString& path) {
  if (path.empty()) ThrowProviderNotFound(COMMON_LOCATION, path);
  const Common::Uri uri(path);
  VFSProvidersStorage& storage = VFSProvidersStorage::GetInstance();

  if (std::shared_ptr<VFSProvider> provider = storage.FindProvider(uri)) return provider->GetVFS(uri.Query());

  std::vector<WString> keys;
  EnumerateVFS(keys, false);
  for (const WString& key : keys) {
    std::shared_ptr<VFSProvider> provider = storage.GetProvider(Common::Uri(key));
    if (provider->IdentifyParsedPath(uri)) return provider->ResolveVFS(path);
  }
  return storage.GetProvider(Common::Uri(LocalKey()))->GetVFS(path);
}

std::unique_ptr<VFS> GetVFS(const WString& uri) {
  const Common::Uri parsed(uri);
  return VFSProvidersStorage::GetInstance().GetProvider(parsed)->GetVFS(parsed.Query());
}

bool IsAvfs(const Common::Uri& uri) { return uri.Scheme() == AvfsScheme(); }

bool IsSameVfs(const Common::Uri& uri, const Common::Uri& providerUri) {
  WString path = providerUri.Path();
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  return uri.Path() == path;
}

}  // namespace FileManagement
