#include "file/unix/unixnet/network_roots.h"

#include <memory>
#include <mutex>

#include "file/unix/device_maps.h"
#include "file/unix/unix_tree.h"
#include "file/unix/unixnet/unixnet.h"

namespace network_roots_cpp { namespace {

std::mutex g_rootsLock;
// Found roots: never deleted, so no caller ever holds a freed one.
i_dir* g_samba = nullptr;
i_dir* g_nfs = nullptr;

bool IsName(const unsigned short* name, const char* text) {
  if (name == nullptr) return false;
  for (; *text; ++text, ++name)
    if (*name != static_cast<unsigned char>(*text)) return false;
  return *name == 0;
}

// The entry `name` of the tree's Network container, opened; null when it
// is not listed or does not open.
i_dir* FindNetworkRoot(const char* name) {
  UnixNet::EnsureNetworkEntries();
  rio_dir* tree = GUIFiles();
  if (tree == nullptr) return nullptr;
  static const unsigned short kDot[] = {'.', 0};
  std::unique_ptr<rio_dir> top(tree->OpenDir(kDot));
  if (top == nullptr) {
    (void)tree->GetError();
    return nullptr;
  }
  std::unique_ptr<i_dir> network(top->OpenSpecialDir(kFileTypeNetworkContainer));
  if (network == nullptr) return nullptr;
  std::unique_ptr<i_dir::iterator> it(network->GetIterator());
  if (it == nullptr) return nullptr;
  for (; !it->IsErrorPending(); it->Next()) {
    if (IsName(it->FileName(), name) && it->FileType() == kFileTypeNetworkBrowser) {
      i_dir* root = network->OpenDir(it.get());
      if (root == nullptr) (void)network->GetError();
      return root;
    }
  }
  return nullptr;
}

i_dir* Root(i_dir*& kept, const char* name) {
  std::lock_guard<std::mutex> lock(g_rootsLock);
  if (kept == nullptr) kept = FindNetworkRoot(name);
  return kept;
}

// Made before main: a program that links the network trees (and the
// places reaching them) lists them in its Unix tree, whatever it opens first.
struct InstallAtStart {
  InstallAtStart() { UnixNet::EnsureNetworkEntries(); }
} g_installAtStart;

} }  // namespace network_roots_cpp

i_dir* SambaFiles() { return network_roots_cpp::Root(network_roots_cpp::g_samba, "SAMBA"); }

i_dir* NFSFiles() { return network_roots_cpp::Root(network_roots_cpp::g_nfs, "NFS"); }

namespace UnixNet {

void EnsureNetworkEntries() {
  if (UnixDevices::InstalledNetworkHook().makeEntries != nullptr) return;
  InstallNetworkEntries();
}

}  // namespace UnixNet
