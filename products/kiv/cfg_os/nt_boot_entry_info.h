#pragma once

// What one device of an NT boot entry names, copied out of the entry once
// and then resolved against the disks of the model: the boot device
// itself, a BIOS disk, an MBR disk signature or GPT GUIDs for the disk, and
// a begin, a number or a GUID for the partition. The record also keeps the
// (partition, system root) pairs that earlier entries took, so that two
// entries naming identical-looking disks (a clone keeps its source's
// signature) resolve to different partitions.
//
// A partition begin is kept as the database holds it, in 512-byte units;
// it is converted with each disk's own sector size where it meets the
// model (PartitionByDatabaseBegin, DatabaseBegin).

#include <list>
#include <memory>
#include <vector>

#include "products/kiv/cfg_os/nt_boot.h"

namespace kiv {

// A value that may be absent. Two are equal when neither is set, or both
// are set with equal values.
template <class T>
struct Initialized {
  bool set = false;
  T value{};

  void Set(const T& v) {
    value = v;
    set = true;
  }
  friend bool operator==(const Initialized& a, const Initialized& b) {
    return a.set == b.set && (!a.set || a.value == b.value);
  }
};

struct NtPartitionNumber {
  unsigned int number = 0;
  number_order order = static_cast<number_order>(0);
  friend bool operator==(const NtPartitionNumber& a, const NtPartitionNumber& b) {
    return a.number == b.number && a.order == b.order;
  }
};

struct NtDiskAndPartitionGuids {
  GUID disk;
  GUID partition;
  friend bool operator==(const NtDiskAndPartitionGuids& a, const NtDiskAndPartitionGuids& b) {
    return a.disk == b.disk && a.partition == b.partition;
  }
};

// The answer of a resolution: the partition (null when none was found) or
// the note that the entry names the boot device itself.
struct PartitionResult {
  std::unique_ptr<partition_info> partition;
  bool onBoot = false;

  void Clear() {
    partition.reset();
    onBoot = false;
  }
};

class NtBootEntryInfo {
 public:
  // GetType answers.
  enum Type : int { kOnBoot = 0, kBiosNumber = 1, kNtSerial = 2, kGuids = 3, kNone = 4 };

  struct UsedSystemRoot {
    std::shared_ptr<partition_info> partition;  // a clone
    wstring systemRoot;
  };

  std::list<UsedSystemRoot> usedSystemRoots;
  bool onBoot = false;
  Initialized<unsigned int> biosNumber;
  Initialized<unsigned int> ntSerial;
  Initialized<unsigned long long> partitionBegin;  // 512-byte units
  Initialized<NtPartitionNumber> partitionNumber;
  Initialized<NtDiskAndPartitionGuids> guids;
  wstring systemRoot;

  // Clears the flags and values; the used roots and the system root stay.
  void Init();
  // Reads the device `type` of the entry: the boot device, else the GUIDs,
  // else the BIOS number or the NT serial with the begin or the number
  // (read under `order`). The system root comes from the entry on every
  // path, GUID entries included.
  void Fill(const nt_boot_entry* entry, number_order order, partition_data_type type);
  Type GetType() const;
  // Same on-boot flag, BIOS number and NT serial.
  bool IsEquDisks(const NtBootEntryInfo& other) const;
  void AddUsedSystemRoot(const partition_info* partition, const wstring& root);
  // The candidate disks, in the order they are tried.
  std::vector<std::shared_ptr<disk_info>> GetSystemDisks(const disk_info* bootDisk) const;
  // The first partition on the candidates that no earlier entry took with
  // the same system root (compared without regard to case); null if none.
  std::unique_ptr<partition_info> GetSystemPartition(const std::vector<std::shared_ptr<disk_info>>& disks) const;
  // The boot partition's clone when on boot, else the above over
  // GetSystemDisks(bootDisk).
  std::unique_ptr<partition_info> GetSystemPartition(const disk_info* bootDisk,
                                                     const partition_info* bootPartition) const;
};

// One entry resolved once, without the used-roots bookkeeping. When the
// `reference` record names the same disk (IsEquDisks), the boot disk is
// taken; otherwise the disk its datum names. Nothing found leaves the
// result empty.
void GetSystemPartition(PartitionResult& result, const nt_boot_entry* entry, const disk_info* bootDisk,
                        number_order order, partition_data_type type, const NtBootEntryInfo& reference);

// The partition of the disk that begins at `begin` 512-byte units; null when
// no partition begins there or the begin falls inside one of the disk's
// sectors.
std::unique_ptr<partition_info> PartitionByDatabaseBegin(const disk_info& disk, unsigned long long begin);
// The partition's first sector in 512-byte units.
unsigned long long DatabaseBegin(const partition_info& partition, const disk_info& disk);

}  // namespace kiv
