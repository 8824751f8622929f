#pragma once

// Registration of the virtual-file-system providers that places reach by URI
// scheme. The places layer will bring the providers themselves; until then
// the default set is empty and registration only keeps the repository.

#include <memory>
#include <string>
#include <vector>

namespace FileManagement {

struct VfsProvidersRepo {
  std::vector<std::string> schemes;  // one per provider, in registration order
};

class VFSProviderManager {
 public:
  static std::shared_ptr<VfsProvidersRepo> CreateProvidersRepo();
};

// Adds the default providers (none yet) to `repo`.
void GetDefaultVfsProviders(const std::shared_ptr<VfsProvidersRepo>& repo);
// Makes `repo` the registered repository, replacing an earlier one.
void RegisterVfsProviders(const std::shared_ptr<VfsProvidersRepo>& repo);
// The registered repository, or null.
std::shared_ptr<VfsProvidersRepo> GetRegisteredVfsProviders();

}  // namespace FileManagement
