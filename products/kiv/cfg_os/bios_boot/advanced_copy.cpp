#include "products/kiv/cfg_os/bios_boot/advanced_copy.h"

#include <mutex>
#include <utility>

namespace kiv {

namespace {

std::mutex g_copierMutex;
AdvancedCopyDirsFunction& Copier() {
  static AdvancedCopyDirsFunction copier;
  return copier;
}

}  // namespace

AdvancedCopyDirsFunction SetAdvancedCopyDirs(AdvancedCopyDirsFunction copier) {
  std::lock_guard<std::mutex> lock(g_copierMutex);
  return std::exchange(Copier(), std::move(copier));
}

Common::Error CopyBootFolder(i_dir* source, rio_dir* target, bool flag, bool& stopped,
                             advanced_copy_callback* callback) {
  AdvancedCopyDirsFunction copier;
  {
    std::lock_guard<std::mutex> lock(g_copierMutex);
    copier = Copier();
  }
  if (copier) return copier(source, target, flag, stopped, callback);
  return AdvancedCopyDirs(source, target, flag, stopped, callback);
}

}  // namespace kiv
