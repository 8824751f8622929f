#pragma once

// Walks, finders, equality and lookups over the model interfaces; they work
// on any implementation (engine, offline or wrapper objects).

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "products/kiv/kiv_da/kiv_da.h"

namespace kiv {

// Calls the visitor's Do for every partition, disk by disk, computer by
// computer. Success when the walk ran to its end or the visitor answered
// Stop (which ends the whole walk, not just the current disk); 0x600002 for
// a null object, iterator or iterated object, also after earlier visits.
// What the visitor met stays in the visitor.
[[nodiscard]] Common::Error Iterate(disk_info* disk, PartitionVisitor& visitor);
[[nodiscard]] Common::Error Iterate(computer_info* computer, PartitionVisitor& visitor);
[[nodiscard]] Common::Error Iterate(computers_workspace* workspace, PartitionVisitor& visitor);

// The finders preset their error to 0x600003 and clear it on the first
// partition they match, before handing it to their Process operation (which
// may set the error again). So after a walk GetError tells whether any
// partition matched.

// A primary partition of MBR type 0xEF.
class FindEfiSystemPartitionFunctor : public PartitionVisitor {
 public:
  FindEfiSystemPartitionFunctor();
  Action Do(partition_info& partition) override;
  virtual Action ProcessEfiPartition(partition_info& partition) = 0;
};

// An active NTFS, FAT16 or FAT32 partition on an MBR disk; with
// `firstBiosDiskOnly`, only on the disk of BIOS number 0x80.
class FindActiveFatOrNtfsPartition : public PartitionVisitor {
 public:
  explicit FindActiveFatOrNtfsPartition(bool firstBiosDiskOnly);
  Action Do(partition_info& partition) override;
  virtual Action ProcessActiveFatOrNtfsPartition(partition_info& partition) = 0;

 private:
  bool m_firstBiosDiskOnly;
};

// A partition of the GPT BIOS boot type.
class FindBiosBootPartitionFunctor : public PartitionVisitor {
 public:
  FindBiosBootPartitionFunctor();
  Action Do(partition_info& partition) override;
  virtual Action ProcessBiosBootPartition(partition_info& partition) = 0;
};

// 21686148-6449-6E6F-744E-656564454649.
const GUID& BiosBootPartitionType();

// Equality through identifiers; a missing identifier makes the answer false
// (so an object without one is not even equal to itself).
bool IsComputersEqu(const computer_info* a, const computer_info* b);
bool IsComputersEqu(const computer_info* computer, const computer_identifier* id);
bool IsDisksEqu(const disk_info* a, const disk_info* b);
bool IsDisksEqu(const disk_info* disk, const disk_identifier* id);
bool IsPartitionsEqu(const partition_info* a, const partition_info* b);
bool IsPartitionsEqu(const partition_info* partition, const partition_identifier* id);
bool IsComputerPresentInList(const computer_info* computer, const std::list<const computer_identifier*>& ids);
bool IsPitContainsDisk(const pit_identifier* pit, const disk_info* disk);
bool IsPitsContainsDisk(const std::list<const pit_identifier*>& pits, const disk_info* disk);

using partition_list = std::vector<std::unique_ptr<partition_info>>;

// Every partition whose restored identifier equals `id`, in disk order (one
// source partition may have been restored more than once).
partition_list GetPartitionsByRestoredIdentifier(const disk_info* disk, const partition_identifier* id);
partition_list GetPartitionsByRestoredIdentifier(const computer_info* computer, const partition_identifier* id);

std::unique_ptr<partition_info> GetPartitionByIdentifier(const disk_info* disk, const partition_identifier* id);
std::unique_ptr<partition_info> GetPartitionByIdentifier(const computer_info* computer,
                                                         const partition_identifier* id);
std::unique_ptr<partition_info> GetPartitionByIdentifier(const computers_workspace* workspace,
                                                         const partition_identifier* id);
std::unique_ptr<disk_info> GetDiskByIdentifier(const computer_info* computer, const disk_identifier* id);
std::unique_ptr<disk_info> GetDiskByIdentifier(const computers_workspace* workspace, const disk_identifier* id);

// The first partition whose serial number has these bytes; an empty serial
// finds the first file system without one.
std::unique_ptr<partition_info> GetPartitionBySerialNumber(const disk_info* disk, const std::string& serial);
std::unique_ptr<partition_info> GetPartitionBySerialNumber(const computer_info* computer,
                                                           const std::string& serial);

// True when the partition's file system holds "etc/issue". The root is
// released whatever happens.
bool IsLinuxRootPartition(const partition_info* partition);

// Sends a root folder from MountRootFolder the dismount request ("DMNT";
// its answer does not matter) and deletes it. Null does nothing.
void ReleaseRootFolder(std::unique_ptr<rio_dir>& root);

}  // namespace kiv
