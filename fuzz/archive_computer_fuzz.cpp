// The archive computer (da_api/archive_computer.h) over the input as a
// sector-image archive: whatever the image list holds, the reader refuses
// the archive or the computer is built from it; every disk and partition
// answers the model's questions from what was stored, its volume locations
// name disks of the computer, and reads of the first and last sectors
// through a disk or a partition image succeed or fail with an error, never
// outside the caller's buffer. An encrypted archive is opened with the
// password "fuzz".

#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "da_api/archive_computer.h"
#include "da_api/archive_disk.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/stddisk.h"
#include "fuzz/fuzz.h"
#include "resizer/backup/image_reader.h"
#include "testing/memory_file.h"

namespace {

// What one input may read: disks and holders beyond these are not visited.
constexpr unsigned int kMaxDisks = 64;
constexpr unsigned int kMaxHolders = 256;
constexpr unsigned int kMaxSectorSize = 65536;

// Reads the first and the last sector: success or an error, and the buffer
// never outgrown (the sanitizers watch the guard zones).
void ReadEnds(Fdisk::SimpleDisk& device) {
  const unsigned int size = device.GetSectorSize();
  if (size == 0 || size > kMaxSectorSize) return;
  std::vector<unsigned char> sector(size);
  (void)device.IoOp(Fdisk::DiskOpRead, 0, sector.data(), 1);
  (void)device.IoOp(Fdisk::DiskOpRead, device.GetMaxAbsSector(), sector.data(), 1);
}

void VisitPartition(const archive_computer& computer, const holder& h) {
  FUZZ_CHECK(IsArchive(&h));
  FUZZ_CHECK(h.GetIoDisk() == nullptr);
  (void)h.GetPartitionType();
  (void)h.IsActive();
  (void)h.IsPrimary();
  (void)h.IsHidden();
  for (unsigned int order = 0; order <= 8; ++order) (void)h.GetLetter(static_cast<letter_order>(order));
  if (const unsigned short* name = h.GetVolSysName()) {
    unsigned int n = 0;
    while (name[n]) FUZZ_CHECK(++n < 256);
  }
  (void)h.GetPartVolGuid();
  (void)h.GetGptPartitionType();
  (void)h.GetGptAttributes();
  unsigned int count = 0;
  const vol_location* locations = nullptr;
  h.GetVolLocations(count, locations);
  for (unsigned int i = 0; i < count && locations; ++i) {
    const stddisk* on = GetDiskById(locations[i].diskId);
    FUZZ_CHECK(locations[i].diskId == 0 || (on && on->GetComputer() == &computer));
  }
  const archive_partition_holder* a = AsArchivePartition(&h);
  FUZZ_CHECK(a != nullptr);
  if (a->GetLoadError().Failed()) FUZZ_CHECK(h.GetSize() == 0 && !h.GetArchiveRawFS());
  if (std::unique_ptr<Fdisk::SimpleDisk> image = h.GetArchiveRawFS()) ReadEnds(*image);
}

void VisitDisk(const archive_computer& computer, stddisk& disk) {
  FUZZ_CHECK(IsArchive(&disk));
  FUZZ_CHECK(disk.GetComputer() == &computer);
  (void)disk.GetPSType(0);
  (void)disk.GetNtSerial();
  (void)disk.GetGptGuid(0);
  (void)disk.GetUnsupPartStruc();
  const archive_disk* a = AsArchiveDisk(&disk);
  if (a->GetUnusableError().IsSuccess()) {
    ReadEnds(disk);
    if (arc_pln_disk* plain = GetArcPlnDisk(&disk)) FUZZ_CHECK(plain->GetSectorSize() == disk.GetSectorSize());
  } else {
    unsigned char sector[512];
    FUZZ_CHECK(disk.IoOp(Fdisk::DiskOpRead, 0, sector, 1).Failed());
  }
  unsigned int n = 0;
  for (holder* h = disk.GetHolderList().GetFirst(); h && n < kMaxHolders; h = h->GetNext(), ++n)
    if (h->IsPartition()) VisitPartition(computer, *h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  resizer::BackupImageReader* reader = nullptr;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (resizer::BackupImageReader::Create(new Testing::MemoryFile(bytes), reader).Failed()) return 0;
  if (reader->IsEncrypted()) (void)reader->SetPassword(Common::ToWString(u"fuzz"));
  archive_computer* computer = LoadArchiveComputer(reader, nullptr);
  FUZZ_CHECK(computer != nullptr);
  FUZZ_CHECK(GetArchiveLastPitIndex(computer) >= -1);
  unsigned int n = 0;
  for (stddisk* d = computer->GetDisks().GetFirst(); d && n < kMaxDisks; d = d->GetNext(), ++n)
    VisitDisk(*computer, *d);
  computer->Destroy();
  return 0;
}
