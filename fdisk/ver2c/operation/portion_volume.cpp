#include "fdisk/ver2c/operation/portion_volume.h"

#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/ps_manager.h"
#include "fdisk/ver2c/utility.h"

namespace Fdisk {
namespace portion_volume_cpp { namespace {

namespace Key = NamedVars::Key;

// Where an MBR or GPT partition lies.
class PartitionPlace : public LocationVisitor {
 public:
  void ProcessMbr(MbrLocation* location) override {
    Take(location->GetDiskId(), location->GetStart(), location->GetSize());
  }
  void ProcessGpt(GptLocation* location) override {
    Take(location->GetDiskId(), location->GetStart(), location->GetSize());
  }

  bool found = false;
  unsigned int diskId = 0;
  unsigned long long start = 0;
  unsigned long long size = 0;

 private:
  void Take(unsigned int id, unsigned long long s, unsigned long long n) {
    found = true;
    diskId = id;
    start = s;
    size = n;
  }
};

// A portion a driver has just made is in the driver's own layer before the
// manager's layers show it; the drivers' layers are asked first.
const PSPortion& FindLivePortion(Computer& computer, unsigned int portionId) {
  for (const auto& [driverId, driver] : computer.GetPSDriverFactory().GetDriversPool()) {
    if (!driver) continue;
    const PortionMap& layer = driver->GetLayer();
    auto it = layer.find(portionId);
    if (it != layer.end()) return it->second;
  }
  return computer.GetPSManager().FindPortion(portionId);
}

PartitionPlace PlaceOf(const PSPortion& portion) {
  PartitionPlace place;
  if (PSPortion::Location* location = portion.GetLocation()) location->Accept(&place);
  return place;
}

} }  // namespace portion_volume_cpp

PortionVolume::PortionVolume(unsigned int portionId, SimpleDisk* disk, unsigned long long start,
                             unsigned long long size)
    : m_window(std::make_unique<ContiguousDisk>(disk, start, size)) {
  (void)GetProperties().Set(portion_volume_cpp::Key::PortionID, portionId);
  (void)GetProperties().Set(portion_volume_cpp::Key::Size, size);
  m_fileSystem = std::make_unique<FileSystem>(*this, m_window.get());
}

// The file system reads through the window, so it goes first.
PortionVolume::~PortionVolume() {
  m_fileSystem.reset();
  m_window.reset();
}

bool CanCreateVolume(const PSPortion& portion) { return portion_volume_cpp::PlaceOf(portion).found; }

std::unique_ptr<Volume> CreateVolume(const NamedVars::VarContainer& request, int) {
  const unsigned int stageId = NamedVars::GetVerified(request, portion_volume_cpp::Key::StageID);
  const unsigned int computerId = NamedVars::GetVerified(request, portion_volume_cpp::Key::ComputerID);
  const unsigned int portionId = NamedVars::GetVerified(request, portion_volume_cpp::Key::PortionID);
  Computer& computer = Utility::GetComputer(stageId, computerId);
  const portion_volume_cpp::PartitionPlace place = portion_volume_cpp::PlaceOf(portion_volume_cpp::FindLivePortion(computer, portionId));
  if (!place.found || place.size == 0) return nullptr;
  Disk* disk = Utility::GetDisk(computer, place.diskId);
  if (!disk || !disk->GetSimpleDisk()) return nullptr;
  return std::make_unique<PortionVolume>(portionId, disk->GetSimpleDisk(), place.start, place.size);
}

}  // namespace Fdisk
