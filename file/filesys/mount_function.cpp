#include "file/filesys/mount_function.h"

#include <atomic>

namespace {

class NoMountFunction final : public MountFileSystemFunction {
 public:
  rio_dir* Mount(unsigned int, unsigned int) override { return nullptr; }
};

NoMountFunction g_noMount;
std::atomic<MountFileSystemFunction*> g_defaultMount{&g_noMount};

}  // namespace

MountFileSystemFunction::~MountFileSystemFunction() = default;

MountFileSystemFunction& MountFileSystemFunction::Default() { return *g_defaultMount.load(); }

MountFileSystemFunction* MountFileSystemFunction::SetDefault(MountFileSystemFunction* function) {
  return g_defaultMount.exchange(function ? function : &g_noMount);
}
