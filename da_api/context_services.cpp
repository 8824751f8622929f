#include "da_api/context_services.h"

#include "da_api/mover.h"

#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/refresh.h"

namespace context_services_cpp { namespace {

DaContextServices& Services() {
  static DaContextServices services;
  return services;
}

} }  // namespace context_services_cpp

DaContextServices SetDaContextServices(const DaContextServices& services) {
  const DaContextServices previous = context_services_cpp::Services();
  context_services_cpp::Services() = services;
  return previous;
}

const DaContextServices& GetDaContextServices() { return context_services_cpp::Services(); }

progress_partition* DaProgressSnapshot(const holder* h, const PartitionParameters* params) {
  if (!h || !context_services_cpp::Services().MakeSnapshot) return nullptr;
  return context_services_cpp::Services().MakeSnapshot(h, params, GetComputerId(h));
}

void DaProgressDelete(progress_partition* snapshot) {
  if (snapshot && context_services_cpp::Services().DeleteSnapshot) context_services_cpp::Services().DeleteSnapshot(snapshot);
}

progress* DaProgressStore(da_property property, progress_partition* before, progress_partition* after,
                          progress_partition* third, unsigned long long amount, unsigned long long extra) {
  if (context_services_cpp::Services().Store) return context_services_cpp::Services().Store(property, before, after, third, amount, extra);
  DaProgressDelete(before);
  DaProgressDelete(after);
  DaProgressDelete(third);
  return nullptr;
}

void DaProgressSetWeight(progress* record, unsigned long long weight) {
  if (record && context_services_cpp::Services().SetWeight) context_services_cpp::Services().SetWeight(record, weight);
}

progress_partition* DaProgressCopy(const progress_partition* snapshot) {
  return snapshot && context_services_cpp::Services().CopySnapshot ? context_services_cpp::Services().CopySnapshot(snapshot) : nullptr;
}

void DaProgressStoreConsistency(bool consistent) {
  if (context_services_cpp::Services().StoreConsistency) context_services_cpp::Services().StoreConsistency(consistent);
}

void DaProgressSetValues(progress* record, unsigned long long first, unsigned long long second) {
  if (record && context_services_cpp::Services().SetValues) context_services_cpp::Services().SetValues(record, first, second);
}

unsigned int DaContextNativeRefresh(unsigned int startupFlags) {
  if (context_services_cpp::Services().NativeRefresh) return context_services_cpp::Services().NativeRefresh();
  unsigned int changes = 0;
  for (da_computer* c = GetNextComputer(nullptr, nullptr); c; c = GetNextComputer(c, nullptr))
    changes |= GeneralRefresh(c, startupFlags);
  return changes;
}

void DaDeleteMerge(parter_operation::MergeMover* merge) {
  if (!merge) return;
  if (context_services_cpp::Services().DeleteMerge) {
    context_services_cpp::Services().DeleteMerge(merge);
  } else {
    delete merge;
  }
}

void DaDeleteSplit(parter_operation::SplitMover* split) {
  if (!split) return;
  if (context_services_cpp::Services().DeleteSplit) {
    context_services_cpp::Services().DeleteSplit(split);
  } else {
    delete split;
  }
}
