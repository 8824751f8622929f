#pragma once

// The pending operations as records. Recorded writes change nothing on
// disk; to show the disks as they will be, the history is replayed on a
// freshly reset model in a virtual mode, and each operation it runs stores
// a record here with snapshots of the partitions involved and an estimated
// duration. Callers walk the records with the operation cursor.

#include <memory>

#include "common/guid.h"
#include "common/intrusive_list.h"
#include "da_api/da_property.h"
#include "fdisk/part_holder.h"
#include "resizer/parameters.h"

class stddisk;

// A snapshot of a partition as it was when the record was made. It copies
// the holder and names its disk and computer by id, so a disk that goes
// away later leaves the snapshot harmless.
class progress_partition : public BasePartitionHolder {
 public:
  // `params` null: the holder's view's parameters, or empty ones.
  progress_partition(const holder* h, const PartitionParameters* params, unsigned int computerId);
  ~progress_partition() override;
  progress_partition(const progress_partition&) = delete;
  progress_partition& operator=(const progress_partition&) = delete;

  bool active = false;
  bool hasGptType = false;
  FdiskGuid gptType;
  unsigned char hidden = 0;
  unsigned char mbrType = 0;
  PartitionParameters params;
  unsigned int computerId = 0;
  unsigned int diskId = 0;
  unsigned int number = 0;
};

// The disk of the snapshot's first volume location when that disk exists,
// else the holder's own disk (null when gone).
stddisk* GetPhysDisk(const progress_partition* snapshot);
// Two sectors per partition table of that disk's top-level list.
unsigned long long GetPartSectors(const progress_partition* snapshot);

class progress {
 public:
  progress(da_property code, progress_partition* first, progress_partition* second, progress_partition* merged,
           unsigned long long duration, unsigned long long parameter);
  // Leaves the list and destroys the snapshots (and a user operation's
  // description text).
  ~progress();
  progress(const progress&) = delete;
  progress& operator=(const progress&) = delete;

  // Computes the duration and appends the record; it takes the snapshots.
  static progress* Store(da_property code, progress_partition* first, progress_partition* second,
                         progress_partition* merged, unsigned long long amount, unsigned long long parameter);
  // The duration estimate alone (never 0).
  static unsigned long long EstimateDuration(da_property code, const progress_partition* first,
                                             const progress_partition* second, const progress_partition* merged,
                                             unsigned long long amount, unsigned long long parameter);

  progress* GetNext() const { return m_link.Next(); }
  progress* GetPrev() const { return m_link.Prev(); }
  unsigned int GetOrdinal() const;

  Common::IntrusiveLink<progress> m_link;
  da_property code;
  std::unique_ptr<progress_partition> first;
  std::unique_ptr<progress_partition> second;
  std::unique_ptr<progress_partition> merged;
  unsigned long long duration;
  unsigned long long parameter;
  unsigned long long value1 = 0;
  unsigned long long value2 = 0;
  unsigned int lockCount = 0;
};

class progress_list : public Common::IntrusiveList<progress, &progress::m_link> {
 public:
  ~progress_list() { Clear(); }
};

progress_list& GetProgressList();

// The speed the disk-level backup measured (0: none); the duration of
// backup records divides by it.
void DaSetBackupSpeed(unsigned long long speed);
unsigned long long DaGetBackupSpeed();

// Brings the records up to date (mode 1 pending, mode 2 for saving the
// operation list); does nothing while they are valid.
void DaProgress(unsigned int mode);
// One replay of the history; `full` includes the undone items.
void DaStepProgress(unsigned int mode, bool full);
// Deletes every record; the next DaProgress replays.
void DaClearProgress();
bool DaIsProgressValid();
// Empties the history, the records and the state stack.
void Cleanup_HistoryProgressStack();

// The operation cursor (`op_next`): a record of the list, or null.
progress* DaGetOperationCursor();
void DaSetOperationCursor(progress* record);

// Installs the snapshot and record functions into the operation context.
void InstallProgressServices();
