#include "products/kiv/cfg_os/bios_boot/advanced_copy.h"

#include <mutex>
#include <utility>

#include "file/file_error.h"

namespace kiv {

namespace {

std::mutex g_mutex;
AdvancedCopyDirsFunction& Copier() {
  static AdvancedCopyDirsFunction copier;
  return copier;
}

}  // namespace

AdvancedCopyDirsFunction SetAdvancedCopyDirs(AdvancedCopyDirsFunction copier) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return std::exchange(Copier(), std::move(copier));
}

}  // namespace kiv

Common::Error AdvancedCopyDirs(i_dir* source, rio_dir* target, bool flag, bool& stopped,
                               advanced_copy_callback* callback) {
  kiv::AdvancedCopyDirsFunction copier;
  {
    std::lock_guard<std::mutex> lock(kiv::g_mutex);
    copier = kiv::Copier();
  }
  if (!copier) return Common::Error(COMMON_LOCATION, File::kUnsupported);
  return copier(source, target, flag, stopped, callback);
}
