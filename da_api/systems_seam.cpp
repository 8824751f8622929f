#include "da_api/systems_seam.h"

#include <atomic>

namespace {

std::atomic<DaSystemsLister>& SystemsListerSlot() {
  static std::atomic<DaSystemsLister> slot{nullptr};
  return slot;
}

}  // namespace

DaSystemsLister DaSetSystemsLister(DaSystemsLister lister) { return SystemsListerSlot().exchange(lister); }

void DaListSystems(unsigned long long computer, unsigned long long pit, std::vector<DaDetectedSystem>& out) {
  if (DaSystemsLister lister = SystemsListerSlot().load()) lister(computer, pit, out);
}
