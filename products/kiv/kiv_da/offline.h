#pragma once

// Offline computers: a snapshot, in plain memory, of how chosen computers of
// a workspace looked (disks, partitions, identifiers, GUIDs, numbers,
// labels, device names), shown again through the model interfaces after
// the engine's objects have changed or gone. Offline objects have no sector
// access and answer every query from the snapshot.
//
// There is one snapshot per process; taking another or releasing it leaves
// every offline object of the old one dangling. The snapshot is taken and
// used on one thread (the boot restore's).

#include <list>
#include <memory>
#include <string>

#include "products/kiv/kiv_da/base.h"

namespace kiv {

struct offline_workspace_holder;
struct offline_computer_holder;
struct offline_disk_holder;

struct offline_partition_holder {
  unsigned long long begin = 0;
  unsigned long long size = 0;
  unsigned int numbers[3] = {};  // number orders 0, 1 and 2
  std::unique_ptr<partition_identifier> identifier;
  GUID guid;
  GUID type;
  wstring deviceName;
  wstring humanReadableDeviceName;
  std::string serialNumber;
  wstring label;
  offline_disk_holder* owner = nullptr;
  unsigned int sectorSize = 0;

  void Initialize(offline_disk_holder* disk, const partition_info& partition);
};

struct offline_disk_holder {
  unsigned long long size = 0;
  unsigned int biosNumber = 0;
  // Kept only for the local computer; the others ask their clone.
  unsigned int ntSignature = 0;
  unsigned int sectorSize = 0;
  std::unique_ptr<disk_identifier> identifier;
  std::unique_ptr<pit_identifier> pitIdentifier;
  offline_computer_holder* owner = nullptr;
  std::list<offline_partition_holder> partitions;
  // A live clone of the source disk of a computer that is not the local one.
  std::unique_ptr<disk_info> clone;
  GUID guid;
  Fdisk::PS::Type psType{};

  void Initialize(offline_computer_holder* computer, const disk_info& disk);
};

struct offline_computer_holder {
  bool local = false;
  bool archive = false;
  bool emulated = false;
  BootType bootType = BootTypeBios;
  std::unique_ptr<computer_identifier> identifier;
  offline_workspace_holder* owner = nullptr;
  std::list<offline_disk_holder> disks;

  void Initialize(offline_workspace_holder* workspace, const computer_info& computer,
                  const std::list<const pit_identifier*>& pits);
};

struct offline_workspace_holder {
  std::list<offline_computer_holder> computers;

  // Every computer of the workspace.
  void Initialize(const computers_workspace& workspace, const std::list<const pit_identifier*>& pits);
  // Only the computers whose identifier is listed (none for an empty list).
  void Initialize(const computers_workspace& workspace, const std::list<const computer_identifier*>& computers,
                  const std::list<const pit_identifier*>& pits);
};

// A snapshot of the listed computers, with the disks of an archive computer
// restricted to the listed points in time (an empty list: every disk). It
// replaces the snapshot before. The caller owns the workspace; the snapshot
// stays the process's. A source object that throws while it is read leaves
// out what it could not give, and the snapshot holds what was read before.
std::unique_ptr<computers_workspace> GetOfflineComputers(const computers_workspace* workspace,
                                                         const std::list<const computer_identifier*>& computers,
                                                         const std::list<const pit_identifier*>& pits);
std::unique_ptr<computers_workspace> GetOfflineComputers(const computers_workspace* workspace,
                                                         const std::list<const pit_identifier*>& pits);
std::unique_ptr<computers_workspace> GetOfflineComputers(const computers_workspace* workspace);
// Frees the snapshot; nothing when there is none.
void ReleaseOfflineComputersData();

}  // namespace kiv
