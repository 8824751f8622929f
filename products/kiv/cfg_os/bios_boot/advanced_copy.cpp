#include "products/kiv/cfg_os/bios_boot/advanced_copy.h"

#include <mutex>
#include <utility>

namespace kiv {

namespace advanced_copy_cpp { namespace {

std::mutex g_copierMutex;
AdvancedCopyDirsFunction& Copier() {
  static AdvancedCopyDirsFunction copier;
  return copier;
}

} }  // namespace advanced_copy_cpp

AdvancedCopyDirsFunction SetAdvancedCopyDirs(AdvancedCopyDirsFunction copier) {
  std::lock_guard<std::mutex> lock(advanced_copy_cpp::g_copierMutex);
  return std::exchange(advanced_copy_cpp::Copier(), std::move(copier));
}

Common::Error CopyBootFolder(i_dir* source, rio_dir* target, bool flag, bool& stopped,
                             advanced_copy_callback* callback) {
  AdvancedCopyDirsFunction copier;
  {
    std::lock_guard<std::mutex> lock(advanced_copy_cpp::g_copierMutex);
    copier = advanced_copy_cpp::Copier();
  }
  if (copier) return copier(source, target, flag, stopped, callback);
  return AdvancedCopyDirs(source, target, flag, stopped, callback);
}

}  // namespace kiv
