#include "fdisk/ver2c/old/bridge_install.h"

#include "fdisk/bridge.h"
#include "fdisk/stddisk.h"
#include "fdisk/ver2c/old/composite_disk.h"
#include "fdisk/ver2c/old/composite_volume_factory.h"
#include "fdisk/ver2c/old/create_partition.h"
#include "fdisk/ver2c/old/deploy.h"
#include "fdisk/ver2c/old/direct_create.h"
#include "fdisk/ver2c/old/easy_holder.h"
#include "fdisk/ver2c/old/fdisk_disk_old.h"
#include "fdisk/ver2c/old/ldm_holder.h"

namespace Fdisk {
namespace Old {

namespace bridge_install_cpp { namespace {

std::unique_ptr<stddisk> CreateCompositeDisk(CompositeVolumeFactory::VolumeCreationContext* context,
                                             da_computer* computer, unsigned int sectorSize) {
  if (!context) return nullptr;
  // The plexes and entries must lie inside the size the context states
  // before the device mapper walks them.
  std::size_t structural = 0;
  if (!CompositeVolumeFactory::CheckLayout(context, CompositeVolumeFactory::GetTotalSize(context), structural))
    return nullptr;
  std::unique_ptr<DM::DeviceMapper> mapper = CompositeVolumeFactory::CreateDeviceMapper(context, computer);
  if (!mapper) return nullptr;
  return CompositeVolumeFactory::CreateStdDisk(std::move(mapper), CompositeVolumeFactory::GetVolumeSize(context),
                                               sectorSize);
}

// The shared library carries the bridge whole, so this runs at load: the
// classic computers then couple engine computers that read their disks.
const bool g_installed = (InstallBridgeServices(), (void)InstallLocalComputer(), true);

} }  // namespace bridge_install_cpp

void InstallBridgeServices() {
  BridgeServices services;
  services.CreatePartition = static_cast<holder* (*)(bool, const holder*, create_part_params&, unsigned long long,
                                                     stddisk*, bool)>(&CreatePartition);
  services.DirectCreatePartition = &DirectCreatePartition;
  services.CreateEasyHolder = static_cast<void (*)(Computer*, const PSPortion&, stddisk*)>(&CreateEasyHolder);
  services.Deploy = &Deploy;
  services.IsLdmMirror = &IsLdmMirror;
  services.InitDisks = &InitDisks;
  services.AddDisk = &AddDisk;
  services.RemoveDisk = &RemoveDisk;
  services.CreateCompositeDisk = &bridge_install_cpp::CreateCompositeDisk;
  SetBridgeServices(services);
}

}  // namespace Old
}  // namespace Fdisk
