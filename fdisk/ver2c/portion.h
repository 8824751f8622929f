#pragma once

// A portion is one region of a computer's disks as one partition-scheme
// driver sees it (a raw disk, a partition, free space, a dynamic volume),
// with a location that says in the scheme's own terms where it lies.

#include <map>
#include <memory>
#include <string>

#include "fdisk/ver2c/contiguous_disk.h"
#include "fdisk/ver2c/fdisk_guid.h"
#include "fdisk/ver2c/id_object.h"
#include "fdisk/ver2c/ldm_types.h"
#include "fdisk/ver2c/number_order.h"
#include "fdisk/ver2c/simple_disk_restricted.h"
#include "fdisk/ver2c/visitors.h"

namespace Fdisk {

class PSPortion : public IdObject {
 public:
  class Location {
   public:
    virtual ~Location() = default;
    virtual void Accept(LocationVisitor* visitor) = 0;
    virtual std::unique_ptr<Location> Clone() const = 0;
    virtual SimpleDisk* GetSimpleDisk() const = 0;
    virtual bool GetIsBootable() { return false; }
    virtual bool GetIsSystem() { return false; }

   protected:
    Location() = default;
    Location(const Location&) = default;
    Location& operator=(const Location&) = default;
  };

  // A new id; the window is built over the location's sector interface.
  PSPortion(unsigned int driverId, std::unique_ptr<Location> location, bool empty,
            SimpleDiskRestricted::IOMode::Type mode);
  // Always fails with 0x100401: a placeholder location has no sector
  // interface. (Indexing a layer with an absent id fails the same way.)
  PSPortion();
  PSPortion(const PSPortion& other);
  PSPortion& operator=(const PSPortion& other);
  ~PSPortion() override = default;

  SimpleDiskRestricted* GetSimpleDisk() const { return m_disk.get(); }
  unsigned int GetDriverId() const { return m_driverId; }
  bool IsEmpty() const { return m_empty; }
  Location* GetLocation() const { return m_location.get(); }

 private:
  unsigned int m_driverId;
  bool m_empty;
  // Declared before the window so that the window goes first.
  std::unique_ptr<Location> m_location;
  std::unique_ptr<SimpleDiskRestricted> m_disk;
};

// A layer: portions by id.
using PortionMap = std::map<unsigned int, PSPortion>;

namespace PartitionStatus {
enum Type : int { InMbr = 0, InEbr = 1 };
}

class MbrLocation : public PSPortion::Location {
 public:
  MbrLocation(unsigned int diskId, unsigned long long start, unsigned long long size,
              unsigned long long originalSize, unsigned long long hiddenSectors, unsigned int type,
              SimpleDisk* disk, PartitionStatus::Type status, bool active, const unsigned int* numbers);

  void Accept(LocationVisitor* visitor) override { visitor->ProcessMbr(this); }
  std::unique_ptr<PSPortion::Location> Clone() const override;
  SimpleDisk* GetSimpleDisk() const override { return m_region.Get(); }

  unsigned int GetDiskId() const { return m_diskId; }
  unsigned long long GetStart() const { return m_start; }
  unsigned long long GetSize() const { return m_size; }
  unsigned long long GetOriginalSize() const { return m_originalSize; }
  unsigned long long GetHiddenSectors() const { return m_hiddenSectors; }
  unsigned int GetType() const { return m_type; }
  PartitionStatus::Type GetPartitionStatus() const { return m_status; }
  bool GetBootStatus() const { return m_bootStatus; }
  unsigned int GetNumber(number_order order) const;

  void SetStart(unsigned long long start) { m_start = start; }
  void SetSize(unsigned long long size) { m_size = m_originalSize = size; }
  void SetHiddenSectos(unsigned long long hidden) { m_hiddenSectors = hidden; }
  void SetType(unsigned int type) { m_type = type; }
  void SetBootStatus(bool active) { m_bootStatus = active; }

 private:
  MbrLocation(const MbrLocation&) = default;

  unsigned int m_diskId;
  unsigned long long m_start;
  unsigned long long m_size;
  unsigned long long m_originalSize;
  unsigned long long m_hiddenSectors;
  unsigned int m_type;
  WiseObject<SimpleDisk, Nolockable> m_region;
  PartitionStatus::Type m_status;
  bool m_bootStatus;
  unsigned int m_numbers[3];
};

class GptLocation : public PSPortion::Location {
 public:
  GptLocation(unsigned int diskId, unsigned long long start, unsigned long long size,
              const Guid& guid, const Guid& partitionType, SimpleDisk* disk);

  void Accept(LocationVisitor* visitor) override { visitor->ProcessGpt(this); }
  std::unique_ptr<PSPortion::Location> Clone() const override;
  SimpleDisk* GetSimpleDisk() const override { return m_region.Get(); }

  unsigned int GetDiskId() const { return m_diskId; }
  unsigned long long GetStart() const { return m_start; }
  unsigned long long GetSize() const { return m_size; }
  const Guid& GetGuid() const { return m_guid; }
  const Guid& GetPartitionType() const { return m_partitionType; }
  void SetStart(unsigned long long start) { m_start = start; }
  void SetSize(unsigned long long size) { m_size = size; }

 private:
  GptLocation(const GptLocation&) = default;

  unsigned int m_diskId;
  unsigned long long m_start;
  unsigned long long m_size;
  Guid m_guid;
  Guid m_partitionType;
  WiseObject<SimpleDisk, Nolockable> m_region;
};

// One piece of a dynamic volume on one disk.
class LDMSubdiskLocation {
 public:
  LDMSubdiskLocation() = default;
  LDMSubdiskLocation(unsigned int diskId, unsigned long long start, unsigned long long size,
                     unsigned long long volumeOffset, unsigned int plexIndex, unsigned int inPlexIndex,
                     int plexState, int diskState)
      : m_diskId(diskId), m_start(start), m_size(size), m_volumeOffset(volumeOffset),
        m_plexIndex(plexIndex), m_inPlexIndex(inPlexIndex), m_plexState(plexState),
        m_diskState(diskState) {}

  unsigned int GetDiskId() const { return m_diskId; }
  unsigned long long GetStart() const { return m_start; }
  unsigned long long GetSize() const { return m_size; }
  unsigned long long GetVolumeOffset() const { return m_volumeOffset; }
  unsigned int GetPlexIndex() const { return m_plexIndex; }
  unsigned int GetInPlexIndex() const { return m_inPlexIndex; }
  int GetPlexState() const { return m_plexState; }
  int GetDiskState() const { return m_diskState; }

 private:
  unsigned int m_diskId = 0;
  unsigned long long m_start = 0;
  unsigned long long m_size = 0;
  unsigned long long m_volumeOffset = 0;
  unsigned int m_plexIndex = 0;
  unsigned int m_inPlexIndex = 0;
  int m_plexState = 0;
  int m_diskState = 0;
};

class LdmLocation : public PSPortion::Location {
 public:
  using LocationList = std::map<unsigned int, LDMSubdiskLocation>;

  // Ownership of `disk` (may be null) passes to the location.
  LdmLocation(LocationList locations, SimpleDisk* disk, bool bootable, bool system);

  void Accept(LocationVisitor* visitor) override { visitor->ProcessLdm(this); }
  std::unique_ptr<PSPortion::Location> Clone() const override;
  SimpleDisk* GetSimpleDisk() const override { return m_disk.Get(); }
  bool GetIsBootable() override { return m_bootable; }
  bool GetIsSystem() override { return m_system; }

  LocationList& GetLocationList() { return m_locations; }
  const LocationList& GetLocationList() const { return m_locations; }
  const Guid& GetVolumeGuid() const { return m_volumeGuid; }
  void SetVolumeGuid(const Guid& guid) { m_volumeGuid = guid; }
  const Guid& GetGroupGuid() const { return m_groupGuid; }
  void SetGroupGuid(const Guid& guid) { m_groupGuid = guid; }
  unsigned long long GetVolumeSize() const { return m_volumeSize; }
  void SetVolumeSize(unsigned long long size) { m_volumeSize = size; }
  LdmVolType GetVolumeType() const { return m_volumeType; }
  void SetVolumeType(LdmVolType type) { m_volumeType = type; }
  LdmVolState GetVolumeState() const { return m_volumeState; }
  void SetVolumeState(LdmVolState state) { m_volumeState = state; }
  unsigned long long GetStripeSize() const { return m_stripeSize; }
  void SetStripeSize(unsigned long long size) { m_stripeSize = size; }
  const std::string& GetGroupName() const { return m_groupName; }
  void SetGroupName(const std::string& name) { m_groupName = name; }
  PSPortion::Location* GetLowerLocation() const { return m_lower; }
  void SetLowerLocation(PSPortion::Location* lower) { m_lower = lower; }
  bool IsRetaining() const { return m_lower != nullptr; }

 private:
  LdmLocation(const LdmLocation&) = default;

  LocationList m_locations;
  Guid m_volumeGuid;
  Guid m_groupGuid;
  unsigned long long m_volumeSize = 0;
  LdmVolType m_volumeType = LdmVolTypeUnknown;
  LdmVolState m_volumeState = LdmVolStateUnknown;
  unsigned long long m_stripeSize = 0;
  WiseObject<SimpleDisk, Nolockable> m_disk;
  PSPortion::Location* m_lower = nullptr;  // not owned
  std::string m_groupName;
  bool m_bootable;
  bool m_system;
};

// A placeholder without a region.
class DummyLocation : public PSPortion::Location {
 public:
  DummyLocation() = default;
  void Accept(LocationVisitor* visitor) override;
  std::unique_ptr<PSPortion::Location> Clone() const override {
    return std::make_unique<DummyLocation>();
  }
  SimpleDisk* GetSimpleDisk() const override;
};

}  // namespace Fdisk
