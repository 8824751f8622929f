#pragma once

// State and helpers the files of the property interface share among
// themselves (not part of the interface).

#include <functional>

#include "da_api/da_interface.h"

class da_computer;
class holder;
class stddisk;
struct sort_params;

// The current computer and disk of the context, or null.
da_computer* DaCurrentComputer();
stddisk* DaCurrentDisk();

// Calls fn for every partition of every disk's current tree.
void DaForEachSchemePartition(const std::function<void(holder*)>& fn);

// The sort settings of the sort properties (kept beside the context).
sort_params& DaGetSortParams();

// The context's disk scan: views for every partition and the file-system
// detection (by backup level, or of one partition id).
void DaContextAddDisks(bool byLevel, unsigned int id);

// Clears every context reference to a holder that `matches`.
void DaClearContextHolderRefs(const std::function<bool(const holder*)>& matches);

DaRemoteOpener DaGetRemoteOpener();

// The recorded values of properties 110 to 144 (store_resizes).
struct DaResizeRecord {
  bool recorded = false;
  unsigned long long value = 0;
};
constexpr unsigned int kDaResizeFirst = 110;
constexpr unsigned int kDaResizeLast = 144;
DaResizeRecord* DaGetResizeRecords();
bool& DaStoreResizes();

// The disk-level backup's operation mode: writes are not recorded and reads
// go to the pending-operation records.
bool& DaBackupOpModeFlag();

// Whether the property is one of the file-system reads of GetFsProperty.
bool IsFsRead(da_property property);
