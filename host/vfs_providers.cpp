#include "host/vfs_providers.h"

#include <mutex>

namespace FileManagement {

namespace {

std::mutex g_vfsLock;
std::shared_ptr<VfsProvidersRepo>& RegisteredVfsRepo() {
  static std::shared_ptr<VfsProvidersRepo>* repo = new std::shared_ptr<VfsProvidersRepo>;
  return *repo;
}

}  // namespace

std::shared_ptr<VfsProvidersRepo> VFSProviderManager::CreateProvidersRepo() {
  return std::make_shared<VfsProvidersRepo>();
}

void GetDefaultVfsProviders(const std::shared_ptr<VfsProvidersRepo>&) {}

void RegisterVfsProviders(const std::shared_ptr<VfsProvidersRepo>& repo) {
  std::lock_guard<std::mutex> guard(g_vfsLock);
  RegisteredVfsRepo() = repo;
}

std::shared_ptr<VfsProvidersRepo> GetRegisteredVfsProviders() {
  std::lock_guard<std::mutex> guard(g_vfsLock);
  return RegisteredVfsRepo();
}

}  // namespace FileManagement
