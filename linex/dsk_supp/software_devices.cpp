#include "linex/dsk_supp/software_devices.h"

#include "common/env.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/dsk_supp/unix_vol_id.h"

#include <cstdio>
#include <memory>

namespace LinuxSoftwareDevices {

std::string ProcDevName(unsigned int major, unsigned int minor) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(dsk_supp::PartitionListPath().c_str(), "re"),
                                             &std::fclose);
  if (!file) return {};
  char line[512];
  while (std::fgets(line, sizeof(line), file.get())) {
    unsigned int ma = 0, mi = 0;
    unsigned long long blocks = 0;
    char name[256];
    if (std::sscanf(line, "%u %u %llu %255s", &ma, &mi, &blocks, name) != 4) continue;
    if (ma == major && mi == minor) return name;
  }
  return {};
}

bool IsDMRaidDisk(const UnixVolID&) { return false; }
bool IsMPathDisk(const UnixVolID&) { return false; }
bool IsMDPDisk(const UnixVolID&) { return false; }
bool IsDMVolume(const UnixVolID&) { return false; }
bool IsMDPVolume(const UnixVolID&) { return false; }
bool IsEVMSVolume(const UnixVolID&) { return false; }

bool IsVirtualProcPartitionsMode() {
  return !Common::GetEnvVariable("KESTROM_PROC_PARTITIONS_LOCATION").empty();
}

}  // namespace LinuxSoftwareDevices

namespace dsk_supp {

void CleanBadDMRaidMetainfo(UnixVolID& vol) { vol.dmraid_clean = false; }

void FullUnlockForWrites(UnixVolID&) {}

}  // namespace dsk_supp
