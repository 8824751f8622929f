#include "fdisk/bridge.h"

#include "common/text_table.h"
#include "fdisk/classic_errors.h"
#include "fdisk/stddisk.h"

namespace bridge_cpp { namespace {

BridgeServices& Installed() {
  static BridgeServices services;
  return services;
}

Common::Error NotImplemented(unsigned long long location) {
  return Common::Error(location, ClassicError::kNotImplemented, TEXT_FDISK_ERROR_COMMON_NOT_IMPLEMENTED);
}

} }  // namespace bridge_cpp

void SetBridgeServices(const BridgeServices& services) {
  BridgeServices& s = bridge_cpp::Installed();
  if (services.CreatePartition) s.CreatePartition = services.CreatePartition;
  if (services.DirectCreatePartition) s.DirectCreatePartition = services.DirectCreatePartition;
  if (services.CreateEasyHolder) s.CreateEasyHolder = services.CreateEasyHolder;
  if (services.Deploy) s.Deploy = services.Deploy;
  if (services.IsLdmMirror) s.IsLdmMirror = services.IsLdmMirror;
  if (services.InitDisks) s.InitDisks = services.InitDisks;
  if (services.AddDisk) s.AddDisk = services.AddDisk;
  if (services.RemoveDisk) s.RemoveDisk = services.RemoveDisk;
  if (services.CreateCompositeDisk) s.CreateCompositeDisk = services.CreateCompositeDisk;
}

const BridgeServices& GetBridgeServices() { return bridge_cpp::Installed(); }

void RestoreBridgeServices(const BridgeServices& saved) { bridge_cpp::Installed() = saved; }

namespace Bridge {

holder* CreatePartition(bool primary, const holder* where, create_part_params& params, unsigned long long size,
                        stddisk* disk, bool mark) {
  auto f = bridge_cpp::Installed().CreatePartition;
  return f ? f(primary, where, params, size, disk, mark) : nullptr;
}

Common::Error DirectCreatePartition(Fdisk::Computer* couple, const void* request, unsigned int size, void** result,
                                    unsigned int& resultSize) {
  if (result) *result = nullptr;
  resultSize = 0;
  auto f = bridge_cpp::Installed().DirectCreatePartition;
  return f ? f(couple, request, size, result, resultSize) : bridge_cpp::NotImplemented(COMMON_LOCATION);
}

bool CreateEasyHolder(Fdisk::Computer* couple, const Fdisk::PSPortion& portion, stddisk* easyVolDisk) {
  auto f = bridge_cpp::Installed().CreateEasyHolder;
  if (!f) return false;
  f(couple, portion, easyVolDisk);
  return true;
}

Common::Error Deploy(stddisk* disk, Fdisk::PS::Type type, DiskGroupParameters* params) {
  auto f = bridge_cpp::Installed().Deploy;
  return f ? f(disk, type, params) : bridge_cpp::NotImplemented(COMMON_LOCATION);
}

Common::Error IsLdmMirror(const holder* h, bool& mirror) {
  mirror = false;
  auto f = bridge_cpp::Installed().IsLdmMirror;
  return f ? f(h, mirror) : Common::Error();
}

void InitDisks(Fdisk::Computer& couple) {
  if (auto f = bridge_cpp::Installed().InitDisks) f(couple);
}

void AddDisk(Fdisk::Computer& couple, stddisk* disk) {
  if (auto f = bridge_cpp::Installed().AddDisk) f(couple, disk);
}

void RemoveDisk(Fdisk::Computer& couple, stddisk* disk) {
  if (auto f = bridge_cpp::Installed().RemoveDisk) f(couple, disk);
}

std::unique_ptr<stddisk> CreateCompositeDisk(CompositeVolumeFactory::VolumeCreationContext* context,
                                             da_computer* computer, unsigned int sectorSize) {
  auto f = bridge_cpp::Installed().CreateCompositeDisk;
  return f ? f(context, computer, sectorSize) : nullptr;
}

}  // namespace Bridge
