#include "products/kiv/cfg_os/boot_sectors.h"

#include <cstring>
#include <memory>

#include "common/endian.h"
#include "common/text.h"
#include "common/text_table.h"
#include "fdisk/ver2c/aligned_buffer.h"
#include "fdisk/ver2c/locus.h"
#include "fdisk/ver2c/simple_disk.h"
#include "products/kiv/cfg_os/winboot.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/kiv_da/supp.h"
#include "products/kiv/os_enum/trace_description.h"
#include "common/fs_formats/fat_format.h"
#include "common/fs_formats/ntfs_format.h"

namespace kiv {

namespace boot_sectors_cpp { namespace {

constexpr unsigned char kBootProgram[] = {
#include "ntfs_bootmgr.inc"
};
static_assert(sizeof kBootProgram == kNtfsBootProgramSize, "the boot program must be 4037 bytes");

constexpr int kFsNtfs = 10;
constexpr int kFsFat16 = 12;
constexpr int kFsFat32 = 13;

// The BIOS fields every FAT and NTFS boot sector shares, at the offsets of
// both layouts.
constexpr unsigned int kSectorsPerTrackAt = offsetof(resizer::NTFSBootSector, sectorsPerTrack);
constexpr unsigned int kHeadsAt = offsetof(resizer::NTFSBootSector, heads);
constexpr unsigned int kHiddenSectorsAt = offsetof(resizer::NTFSBootSector, hiddenSectors);
static_assert(kSectorsPerTrackAt == offsetof(resizer::RawBootSector, geometry));
static_assert(kHeadsAt == offsetof(resizer::RawBootSector, geometry) + 2);
static_assert(kHiddenSectorsAt == offsetof(resizer::RawBootSector, hiddenSectors));
static_assert(kNtfsParameterBlockEnd == offsetof(resizer::NTFSBootSector, bootCode));

Common::Error BootSectorError(unsigned long long location, const partition_info& partition, const char* what,
                              unsigned long long sector, const Common::Error& cause) {
  std::string text = std::string(what) + " sector " + std::to_string(sector) + " of " +
                     GetPartitionTraceDescription(&partition);
  Common::Error e(location, kKivBootSector, text.c_str());
  if (cause.Failed()) e.AddSuberror(cause);
  return e;
}

bool IsFatOrNtfs(int fs) { return fs == kFsNtfs || fs == kFsFat16 || fs == kFsFat32; }

// Where the volume keeps the copy of its boot sector that its checkers and
// a fallback read: FAT32's BkBootSec, NTFS's last sector. 0 when none.
unsigned long long BackupBootSector(const partition_info& partition, const unsigned char* sector) {
  const int fs = partition.GetFsType();
  if (fs == kFsFat32) {
    unsigned char raw[resizer::kBootSectorBytes];
    std::memcpy(raw, sector, sizeof raw);
    const auto* boot = reinterpret_cast<const resizer::RawBootSector*>(raw);
    const unsigned int backup = Common::LoadLE16(boot->ext.fat32.backupBootSector);
    const unsigned int reserved = Common::LoadLE16(boot->reservedSectors);
    // A backup inside the reserved area only: anything else is damage, and
    // writing there would hit the FAT.
    return backup != 0 && backup != 0xFFFF && backup < reserved ? backup : 0;
  }
  if (fs == kFsNtfs) {
    const unsigned long long total = Common::LoadLE64(sector + offsetof(resizer::NTFSBootSector, totalSectors));
    // The copy sits in the volume's last sector, which lies past the
    // counted ones; it must be inside the partition.
    return total != 0 && total < partition.GetSize() ? total : 0;
  }
  return 0;
}

} }  // namespace boot_sectors_cpp

const unsigned char* NtfsBootProgram() { return boot_sectors_cpp::kBootProgram; }

Common::Error boot_restore_impl::FixRetainedBootSector(partition_info& partition) {
  if (!boot_sectors_cpp::IsFatOrNtfs(partition.GetFsType())) return Common::Error();
  const volume_location_list locations = partition.GetLocations();
  if (locations.empty()) return Common::Error();
  unsigned int limit = 256;
  unsigned long long start = 0;
  unsigned int sectorSize = 0;
  Fdisk::Locus geometry;
  bool taken = false;
  for (const std::shared_ptr<volume_location>& location : locations) {
    if (!location) continue;
    const std::unique_ptr<disk_info> disk = location->GetDisk();
    if (!disk || disk->GetBiosNumber() >= limit) continue;
    limit = disk->GetBiosNumber();
    start = location->GetBegin();
    sectorSize = disk->GetSectorSize();
    disk->GetMaxLocus(geometry);
    taken = true;
  }
  if (!taken || start == 0 || sectorSize == 0 || sectorSize < resizer::kBootSectorBytes) return Common::Error();

  Fdisk::AlignedBuffer buffer;
  buffer.Create(sectorSize, sectorSize);
  unsigned char* sector = buffer.GetData();
  if (Common::Error e = partition.IoOp(Fdisk::DiskOpRead, 0, sector, 1); e.Failed())
    return boot_sectors_cpp::BootSectorError(COMMON_LOCATION, partition, "Could not read boot", 0, e);

  const unsigned int hidden = static_cast<unsigned int>(start);
  const unsigned int sectorsPerTrack = geometry.sector;
  const unsigned int heads = geometry.head + 1u;
  // All three fields count: a boot program that computes CHS addresses
  // reads the wrong sectors with a wrong head count alone.
  auto matches = [&](const unsigned char* s) {
    return Common::LoadLE32(s + boot_sectors_cpp::kHiddenSectorsAt) == hidden &&
           Common::LoadLE16(s + boot_sectors_cpp::kSectorsPerTrackAt) == sectorsPerTrack && Common::LoadLE16(s + boot_sectors_cpp::kHeadsAt) == heads;
  };
  auto update = [&](unsigned char* s) {
    Common::StoreLE32(s + boot_sectors_cpp::kHiddenSectorsAt, hidden);
    Common::StoreLE16(s + boot_sectors_cpp::kSectorsPerTrackAt, static_cast<unsigned short>(sectorsPerTrack));
    Common::StoreLE16(s + boot_sectors_cpp::kHeadsAt, static_cast<unsigned short>(heads));
  };

  // The backup copy is read before the main sector changes: which sector
  // it is comes from the main one.
  const unsigned long long backupAt = boot_sectors_cpp::BackupBootSector(partition, sector);
  if (!matches(sector)) {
    update(sector);
    if (Common::Error e = partition.IoOp(Fdisk::DiskOpWrite, 0, sector, 1); e.Failed())
      return boot_sectors_cpp::BootSectorError(COMMON_LOCATION, partition, "Could not write boot", 0, e);
    DoMessage(Common::Utf8ToWString("Boot sector of " + GetPartitionTraceDescription(&partition) +
                                    " now names hidden sectors " + std::to_string(hidden)));
  }
  if (backupAt == 0) return Common::Error();
  // A stale copy makes the checkers report a difference and a fallback to
  // it brings the old place back.
  if (Common::Error e = partition.IoOp(Fdisk::DiskOpRead, backupAt, sector, 1); e.Failed())
    return boot_sectors_cpp::BootSectorError(COMMON_LOCATION, partition, "Could not read the backup boot", backupAt, e);
  if (matches(sector)) return Common::Error();
  update(sector);
  if (Common::Error e = partition.IoOp(Fdisk::DiskOpWrite, backupAt, sector, 1); e.Failed())
    return boot_sectors_cpp::BootSectorError(COMMON_LOCATION, partition, "Could not write the backup boot", backupAt, e);
  return Common::Error();
}

Common::Error SetBootManagerBootSector(partition_info& partition) {
  if (partition.GetFsType() != boot_sectors_cpp::kFsNtfs)
    return boot_sectors_cpp::BootSectorError(COMMON_LOCATION, partition, "No NTFS boot program for the file system at", 0,
                           Common::Error());
  const unsigned int bootSize = partition.GetBootSize();
  const std::unique_ptr<disk_info> disk = partition.GetOwner();
  const unsigned int sectorSize = disk ? disk->GetSectorSize() : 0;
  if (sectorSize < resizer::kBootSectorBytes)
    return boot_sectors_cpp::BootSectorError(COMMON_LOCATION, partition, "No sector size known for boot", 0, Common::Error());

  Fdisk::AlignedBuffer own;
  own.Create(sectorSize, sectorSize);
  if (Common::Error e = partition.IoOp(Fdisk::DiskOpRead, 0, own.GetData(), 1); e.Failed())
    return boot_sectors_cpp::BootSectorError(COMMON_LOCATION, partition, "Could not read boot", 0, e);

  const unsigned int count = (sectorSize + kNtfsBootProgramSize - 1) / sectorSize;
  if (bootSize < count)
    return boot_sectors_cpp::BootSectorError(COMMON_LOCATION, partition, "The boot area is too small for the boot program at", 0,
                           Common::Error());

  Fdisk::AlignedBuffer image;
  image.Create(static_cast<unsigned long>(count) * sectorSize, sectorSize);
  std::memset(image.GetData(), 0, static_cast<size_t>(count) * sectorSize);
  std::memcpy(image.GetData(), boot_sectors_cpp::kBootProgram, kNtfsBootProgramSize);
  std::memcpy(image.GetData() + kNtfsParameterBlockBegin, own.GetData() + kNtfsParameterBlockBegin,
              kNtfsParameterBlockEnd - kNtfsParameterBlockBegin);
  if (Common::Error e = partition.IoOp(Fdisk::DiskOpWrite, 0, image.GetData(), count); e.Failed())
    return boot_sectors_cpp::BootSectorError(COMMON_LOCATION, partition, "Could not write the boot program at", 0, e);
  // The volume's backup boot sector is a copy of sector 0: chkdsk and
  // ntfsfix take a difference for damage.
  if (const unsigned long long backupAt = boot_sectors_cpp::BackupBootSector(partition, own.GetData()); backupAt != 0)
    if (Common::Error e = partition.IoOp(Fdisk::DiskOpWrite, backupAt, image.GetData(), 1); e.Failed())
      return boot_sectors_cpp::BootSectorError(COMMON_LOCATION, partition, "Could not write the backup boot", backupAt, e);
  return Common::Error();
}

}  // namespace kiv
