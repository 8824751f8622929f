#pragma once

// What the host hands in to make an emulated computer: a reader of its
// disks (sector devices and their descriptions), told of changes through a
// refresh handler that the computer registers. The host's snapshot layer
// implements the reader; the disk-administration layer only calls it.
// Header-only, so that a host layer or a test double needs no library of
// the disk model to implement it.

#include <cstddef>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/export.h"
#include "fdisk/ver2c/simple_disk.h"

// The description of one emulated disk, zeroed before the reader fills it.
struct EmulatedDiskParameters {
  unsigned long long id;     // the reader's id of the disk
  char strId[32];            // its string id, NUL-terminated
  unsigned char biosNumber;  // bit 7: a hard disk
  unsigned int ifaceType;    // 0 to 12 (stddisk::SetIface)
  unsigned int ifaceHost;
  unsigned int ifaceBus;
  unsigned int ifaceTarget;
  char model[64];  // NUL-terminated
};
static_assert(sizeof(EmulatedDiskParameters) == 128);
static_assert(offsetof(EmulatedDiskParameters, id) == 0);
static_assert(offsetof(EmulatedDiskParameters, strId) == 8);
static_assert(offsetof(EmulatedDiskParameters, biosNumber) == 40);
static_assert(offsetof(EmulatedDiskParameters, ifaceType) == 44);
static_assert(offsetof(EmulatedDiskParameters, ifaceHost) == 48);
static_assert(offsetof(EmulatedDiskParameters, ifaceBus) == 52);
static_assert(offsetof(EmulatedDiskParameters, ifaceTarget) == 56);
static_assert(offsetof(EmulatedDiskParameters, model) == 60);

// Called by the reader when its disks change (from any thread).
class RefreshHandler {
 public:
  virtual ~RefreshHandler() = default;
  virtual void Process() = 0;
};

// The host's reader. Disk indexes count from 1; the devices handed out
// belong to the caller.
class KESTROM_EXPORT EmulatedComputerReader {
 public:
  virtual ~EmulatedComputerReader() = default;

  virtual unsigned int GetDisksCount() = 0;
  virtual Common::Error GetDisk(unsigned int index, std::unique_ptr<Fdisk::SimpleDisk>& disk) = 0;
  virtual Common::Error GetDiskById(unsigned long long id, std::unique_ptr<Fdisk::SimpleDisk>& disk) = 0;
  virtual Common::Error GetDiskByStrId(const std::string& id, std::unique_ptr<Fdisk::SimpleDisk>& disk) = 0;
  virtual Common::Error GetDiskParameters(unsigned int index, EmulatedDiskParameters& parameters) = 0;
  virtual Common::Error GetDiskParametersById(unsigned long long id, EmulatedDiskParameters& parameters) = 0;
  virtual Common::Error GetDiskParametersByStrId(const std::string& id, EmulatedDiskParameters& parameters) = 0;
  virtual Common::Error IsUefi(bool& uefi) = 0;
  // The text that names the emulated machine (stored identifiers use it).
  virtual std::string Id() = 0;
  virtual void RegisterHandler(RefreshHandler* handler) = 0;
  virtual void UnregisterHandler(RefreshHandler* handler) = 0;

 protected:
  EmulatedComputerReader() = default;
  EmulatedComputerReader(const EmulatedComputerReader&) = default;
  EmulatedComputerReader& operator=(const EmulatedComputerReader&) = default;
};
