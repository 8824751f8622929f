#include "da_api/context_services.h"

#include "da_api/mover.h"

#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/refresh.h"

namespace {

DaContextServices& Services() {
  static DaContextServices services;
  return services;
}

}  // namespace

DaContextServices SetDaContextServices(const DaContextServices& services) {
  const DaContextServices previous = Services();
  Services() = services;
  return previous;
}

const DaContextServices& GetDaContextServices() { return Services(); }

progress_partition* DaProgressSnapshot(const holder* h, const PartitionParameters* params) {
  if (!h || !Services().MakeSnapshot) return nullptr;
  return Services().MakeSnapshot(h, params, GetComputerId(h));
}

void DaProgressDelete(progress_partition* snapshot) {
  if (snapshot && Services().DeleteSnapshot) Services().DeleteSnapshot(snapshot);
}

progress* DaProgressStore(da_property property, progress_partition* before, progress_partition* after,
                          progress_partition* third, unsigned long long amount, unsigned long long extra) {
  if (Services().Store) return Services().Store(property, before, after, third, amount, extra);
  DaProgressDelete(before);
  DaProgressDelete(after);
  DaProgressDelete(third);
  return nullptr;
}

void DaProgressSetWeight(progress* record, unsigned long long weight) {
  if (record && Services().SetWeight) Services().SetWeight(record, weight);
}

progress_partition* DaProgressCopy(const progress_partition* snapshot) {
  return snapshot && Services().CopySnapshot ? Services().CopySnapshot(snapshot) : nullptr;
}

void DaProgressStoreConsistency(bool consistent) {
  if (Services().StoreConsistency) Services().StoreConsistency(consistent);
}

void DaProgressSetValues(progress* record, unsigned long long first, unsigned long long second) {
  if (record && Services().SetValues) Services().SetValues(record, first, second);
}

unsigned int DaContextNativeRefresh(unsigned int startupFlags) {
  if (Services().NativeRefresh) return Services().NativeRefresh();
  unsigned int changes = 0;
  for (da_computer* c = GetNextComputer(nullptr, nullptr); c; c = GetNextComputer(c, nullptr))
    changes |= GeneralRefresh(c, startupFlags);
  return changes;
}

void DaDeleteMerge(parter_operation::MergeMover* merge) {
  if (!merge) return;
  if (Services().DeleteMerge) {
    Services().DeleteMerge(merge);
  } else {
    delete merge;
  }
}

void DaDeleteSplit(parter_operation::SplitMover* split) {
  if (!split) return;
  if (Services().DeleteSplit) {
    Services().DeleteSplit(split);
  } else {
    delete split;
  }
}
