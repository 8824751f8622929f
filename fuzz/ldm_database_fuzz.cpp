// The dynamic-disk model loaded from one disk made of the input
// (fuzz/volume_image.h, after one option byte that is not read; 512-byte
// sectors, as the model reads no others), as the partition engine loads it:
// the disk classified by the partitions its table holds (the MBR's four
// entries, or the GPT entries the primary header names, decoded here as
// the engine's readers hand them over), its private header, table of
// contents and database header read, the record blocks scanned, unpacked
// and linked, placeholder disks and volume objects made; then every record
// of every group asked what it is, and every volume its type, state and
// size. Any disk gives a model, whole or in part; never a crash, a hang, a
// huge allocation or a read outside the disk.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>

#include "common/endian.h"
#include "common/guid.h"
#include "fdisk/ver2c/disk.h"
#include "fdisk/ver2c/portion.h"
#include "fdisk/ver2c/ldm/computer.h"
#include "fdisk/ver2c/ldm/disk_group.h"
#include "fdisk/ver2c/ldm/group_reader.h"
#include "fdisk/ver2c/ldm/ldm_disk.h"
#include "fdisk/ver2c/ldm/record.h"
#include "fdisk/ver2c/ldm/trace_log.h"
#include "fuzz/fuzz.h"
#include "fuzz/volume_image.h"

namespace {

void AddPortion(std::map<unsigned int, Fdisk::PSPortion>& portions, std::unique_ptr<Fdisk::PSPortion::Location> at) {
  Fdisk::PSPortion portion(1, std::move(at), false, Fdisk::SimpleDiskRestricted::IOMode::Normal);
  portions.emplace(portion.GetID(), portion);
}

// The partitions of the table: bounded by the table's own sizes, never by
// a count from the disk.
void AddTablePortions(std::map<unsigned int, Fdisk::PSPortion>& portions, const Fuzz::VolumeImage& image,
                      unsigned int diskId, Fdisk::SimpleDisk* device) {
  const unsigned char* disk = image.Data();
  if (image.size < 2 * 512 || disk[510] != 0x55 || disk[511] != 0xAA) return;
  static const unsigned int numbers[3] = {1, 1, 1};
  bool gpt = false;
  for (unsigned int i = 0; i < 4; ++i) {
    const unsigned char* e = disk + 0x1BE + 16 * i;
    if (e[4] == 0xEE) gpt = true;
    if (e[4] == 0) continue;
    const unsigned long long size = Common::LoadLE32(e + 12);
    AddPortion(portions, std::make_unique<Fdisk::MbrLocation>(diskId, Common::LoadLE32(e + 8), size, size, 0, e[4],
                                                              device, Fdisk::PartitionStatus::InMbr, false, numbers));
  }
  if (!gpt || std::memcmp(disk + 512, "EFI PART", 8) != 0) return;
  const unsigned long long arrayLba = Common::LoadLE64(disk + 512 + 72);
  const unsigned int count = std::min<std::uint32_t>(Common::LoadLE32(disk + 512 + 80), 128);
  const std::uint32_t stride = Common::LoadLE32(disk + 512 + 84);
  if (stride < 128 || stride > 4096 || arrayLba >= image.sectors) return;
  for (unsigned int i = 0; i < count; ++i) {
    const unsigned long long at = arrayLba * 512 + static_cast<unsigned long long>(i) * stride;
    if (at + 128 > image.size) break;
    const unsigned char* e = disk + at;
    const unsigned long long first = Common::LoadLE64(e + 32);
    const unsigned long long last = Common::LoadLE64(e + 40);
    if (last < first) continue;
    AddPortion(portions, std::make_unique<Fdisk::GptLocation>(diskId, first, last - first + 1, Fdisk::Guid::FromBytes(e + 16),
                                                              Fdisk::Guid::FromBytes(e), device));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::VolumeImage& image = Fuzz::VolumeAfterOptionByte(data, size);
  if (image.sectorSize != Fdisk::kLdmSectorSize) return 0;
  Fuzz::VolumeSnapshot device(image);
  Fdisk::DeviceDisk engine(&device);
  const std::map<unsigned int, Fdisk::Disk*> disks{{engine.GetID(), &engine}};
  auto computer = std::make_unique<Fdisk::LdmComputer>();
  AddTablePortions(computer->portions, image, engine.GetID(), &device);
  const Common::Error loaded = Fdisk::LdmInit(disks, computer->portions, computer.get());
  FUZZ_CHECK(loaded.IsSuccess());
  Fdisk::LdmLogOff();
  unsigned int groups = 0, records = 0, volumes = 0;
  for (Fdisk::LdmDgAccess* group = computer->groups; group != nullptr; group = group->next) {
    ++groups;
    for (Fdisk::LdmRecord* r = group->records; r != nullptr && records < 100000; r = r->next) {
      ++records;
      if (r->kind != Fdisk::LdmRecordVolume) continue;
      ++volumes;
      static_cast<void>(group->GetVolumeType(r));
      static_cast<void>(group->GetVolumeState(r));
    }
  }
  if (std::getenv("FUZZ_SHOW") != nullptr)
    std::printf("%u groups, %u records, %u volumes\n", groups, records, volumes);
  return 0;
}
