#include "common/registry/hive_access.h"

#include <utility>

namespace Fdisk {

namespace {

HiveOpener& Opener() {
  static HiveOpener opener;
  return opener;
}

}  // namespace

HiveOpener SetHiveOpener(HiveOpener opener) { return std::exchange(Opener(), std::move(opener)); }

const HiveOpener& InstalledHiveOpener() { return Opener(); }

}  // namespace Fdisk
