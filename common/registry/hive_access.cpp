#include "common/registry/hive_access.h"

#include <utility>

namespace Fdisk {

namespace hive_access_cpp { namespace {

HiveOpener& Opener() {
  static HiveOpener opener;
  return opener;
}

} }  // namespace hive_access_cpp

HiveOpener SetHiveOpener(HiveOpener opener) { return std::exchange(hive_access_cpp::Opener(), std::move(opener)); }

const HiveOpener& InstalledHiveOpener() { return hive_access_cpp::Opener(); }

}  // namespace Fdisk
