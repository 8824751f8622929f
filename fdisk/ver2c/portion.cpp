#include "fdisk/ver2c/portion.h"

#include <new>
#include <utility>

#include "fdisk/ver2c/fdisk_error.h"

namespace Fdisk {
namespace portion_cpp { namespace {

WiseObject<SimpleDisk, Nolockable> MakeRegion(SimpleDisk* disk, unsigned long long start,
                                              unsigned long long size) {
  ContiguousDisk* window = new (std::nothrow) ContiguousDisk(disk, start, size);
  if (!window) throw Error::Make(COMMON_LOCATION, ErrorCode::kOutOfMemory);
  return WiseObject<SimpleDisk, Nolockable>(window);
}

std::unique_ptr<SimpleDiskRestricted> MakeWindow(SimpleDisk* disk,
                                                 SimpleDiskRestricted::IOMode::Type mode) {
  return std::make_unique<SimpleDiskRestricted>(disk, mode);
}

} }  // namespace portion_cpp

PSPortion::PSPortion(unsigned int driverId, std::unique_ptr<Location> location, bool empty,
                     SimpleDiskRestricted::IOMode::Type mode)
    : m_driverId(driverId), m_empty(empty), m_location(std::move(location)),
      m_disk(portion_cpp::MakeWindow(m_location->GetSimpleDisk(), mode)) {}

PSPortion::PSPortion()
    : m_driverId(0), m_empty(true), m_location(std::make_unique<DummyLocation>()),
      m_disk(portion_cpp::MakeWindow(m_location->GetSimpleDisk(), SimpleDiskRestricted::IOMode::Offline)) {}

PSPortion::PSPortion(const PSPortion& other)
    : IdObject(other), m_driverId(other.m_driverId), m_empty(other.m_empty),
      m_location(other.m_location->Clone()),
      m_disk(portion_cpp::MakeWindow(m_location->GetSimpleDisk(), other.m_disk->GetIOMode())) {}

PSPortion& PSPortion::operator=(const PSPortion& other) {
  if (this == &other) return *this;
  // Build the copies first, so a failure leaves the target as it was.
  std::unique_ptr<Location> location = other.m_location->Clone();
  std::unique_ptr<SimpleDiskRestricted> disk =
      portion_cpp::MakeWindow(location->GetSimpleDisk(), other.m_disk->GetIOMode());
  IdObject::operator=(other);
  m_driverId = other.m_driverId;
  m_empty = other.m_empty;
  m_disk.reset();
  m_location = std::move(location);
  m_disk = std::move(disk);
  return *this;
}

MbrLocation::MbrLocation(unsigned int diskId, unsigned long long start, unsigned long long size,
                         unsigned long long originalSize, unsigned long long hiddenSectors,
                         unsigned int type, SimpleDisk* disk, PartitionStatus::Type status,
                         bool active, const unsigned int* numbers)
    : m_diskId(diskId), m_start(start), m_size(size), m_originalSize(originalSize),
      m_hiddenSectors(hiddenSectors), m_type(type), m_region(portion_cpp::MakeRegion(disk, start, size)),
      m_status(status), m_bootStatus(active), m_numbers{0, 0, 0} {
  if (numbers) {
    for (int i = 0; i < 3; ++i) m_numbers[i] = numbers[i];
  }
}

std::unique_ptr<PSPortion::Location> MbrLocation::Clone() const {
  return std::unique_ptr<PSPortion::Location>(new MbrLocation(*this));
}

unsigned int MbrLocation::GetNumber(number_order order) const {
  const int index = static_cast<int>(order);
  return index >= 0 && index < 3 ? m_numbers[index] : 0;
}

GptLocation::GptLocation(unsigned int diskId, unsigned long long start, unsigned long long size,
                         const Guid& guid, const Guid& partitionType, SimpleDisk* disk)
    : m_diskId(diskId), m_start(start), m_size(size), m_guid(guid), m_partitionType(partitionType),
      m_region(portion_cpp::MakeRegion(disk, start, size)) {}

std::unique_ptr<PSPortion::Location> GptLocation::Clone() const {
  return std::unique_ptr<PSPortion::Location>(new GptLocation(*this));
}

LdmLocation::LdmLocation(LocationList locations, SimpleDisk* disk, bool bootable, bool system)
    : m_locations(std::move(locations)), m_disk(disk), m_bootable(bootable), m_system(system) {}

std::unique_ptr<PSPortion::Location> LdmLocation::Clone() const {
  return std::unique_ptr<PSPortion::Location>(new LdmLocation(*this));
}

void DummyLocation::Accept(LocationVisitor*) {
  throw Error::Make(COMMON_LOCATION, ErrorCode::kNotImplemented);
}

SimpleDisk* DummyLocation::GetSimpleDisk() const {
  throw Error::Make(COMMON_LOCATION, ErrorCode::kNotImplemented);
}

}  // namespace Fdisk
