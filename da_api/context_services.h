#pragma once

// What the operation context needs of the layers that build on it: the
// progress records of the progress pass (a snapshot of a holder before and
// after a change, and the stored record with its weight), and the disposal
// of the merge and split operations it owns (da_api/mover.h makes them).
// Those layers install their functions here; until then no snapshot and no
// record is made (every method still runs its progress-pass path), and a
// mover is disposed of by its own destructor.

#include "da_api/da_property.h"

class holder;
class progress;
class progress_partition;
struct PartitionParameters;
namespace parter_operation {
class MergeMover;
class SplitMover;
}  // namespace parter_operation

struct DaContextServices {
  // A snapshot of the holder (with the given parameters, or the holder's
  // own view when null) on the computer; null when none is made.
  progress_partition* (*MakeSnapshot)(const holder* h, const PartitionParameters* params,
                                      unsigned int computerId) = nullptr;
  void (*DeleteSnapshot)(progress_partition* snapshot) = nullptr;
  // Stores a record; it takes the three snapshots (any may be null) and,
  // when a record is made, `extra` where the property hands over a buffer.
  // Null when no record was made.
  progress* (*Store)(da_property property, progress_partition* before, progress_partition* after,
                     progress_partition* third, unsigned long long amount, unsigned long long extra) = nullptr;
  void (*SetWeight)(progress* record, unsigned long long weight) = nullptr;
  // A copy of a snapshot; null when none is made.
  progress_partition* (*CopySnapshot)(const progress_partition* snapshot) = nullptr;
  // Stores the consistency flag of the record stored last (progress mode 2).
  void (*StoreConsistency)(bool consistent) = nullptr;
  // The old and the new value that a record of user_property keeps.
  void (*SetValues)(progress* record, unsigned long long first, unsigned long long second) = nullptr;
  // Refreshes the model from the system (the interface's native refresh);
  // by default every loaded computer's general refresh runs.
  unsigned int (*NativeRefresh)() = nullptr;
  void (*DeleteMerge)(parter_operation::MergeMover* merge) = nullptr;
  void (*DeleteSplit)(parter_operation::SplitMover* split) = nullptr;
};

// Replaces every entry, nulls included; answers the record in force before.
DaContextServices SetDaContextServices(const DaContextServices& services);
const DaContextServices& GetDaContextServices();

// The calls the context makes; each does nothing or answers null while its
// entry is empty. DaProgressStore drops the snapshots it is handed when no
// record can be stored.
progress_partition* DaProgressSnapshot(const holder* h, const PartitionParameters* params = nullptr);
void DaProgressDelete(progress_partition* snapshot);
progress* DaProgressStore(da_property property, progress_partition* before, progress_partition* after,
                          progress_partition* third, unsigned long long amount, unsigned long long extra);
void DaProgressSetWeight(progress* record, unsigned long long weight);
progress_partition* DaProgressCopy(const progress_partition* snapshot);
void DaProgressStoreConsistency(bool consistent);
void DaProgressSetValues(progress* record, unsigned long long first, unsigned long long second);
unsigned int DaContextNativeRefresh(unsigned int startupFlags);
void DaDeleteMerge(parter_operation::MergeMover* merge);
void DaDeleteSplit(parter_operation::SplitMover* split);
