// The partition engine's MBR/EBR reader over a small disk made of the input
// (fuzz/disk_image.h): any disk gives a model or an engine error, never a
// read outside the disk or an endless chain; the model's gaps and tables lie
// on the disk; and after an edit and a commit a fresh read of the disk gives
// the edited model.
//
// Input: an option byte (bit 0: the new partition is logical; bit 1: a
// sector fails to read, the one named by the next byte), that byte, then
// the disk.

#include <memory>
#include <tuple>
#include <vector>

#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/mbr/partitions.h"
#include "fuzz/disk_image.h"
#include "testing/fdisk_disks.h"

namespace {

using Fdisk::Mbr::Partitions;
using Row = std::tuple<unsigned long long, unsigned long long, unsigned int, bool, unsigned int>;

std::vector<Row> Rows(const Partitions& model) {
  std::vector<Row> rows;
  for (const auto& r : model.GetEntryesWithFreeSpace())
    rows.emplace_back(r.absStart, r.GetCount(), r.entry.GetStoredType(), r.primary, r.GetNumber(0));
  return rows;
}

bool IsEngineError(const Common::Error& e) { return e.GetCode() >> 16 == 0x10; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::Input in(data, size);
  const unsigned options = in.Byte();
  const unsigned failing = in.Byte();
  static Fuzz::DiskImage image;
  Fuzz::MakeDiskImage(in, image);
  Fuzz::BufferDisk memory(image.bytes, image.sectorSize);
  Testing::FaultyDisk disk(&memory);
  if (options & 2) disk.FailSector(failing % image.sectors, Fdisk::DiskOpRead);

  Partitions model(&disk);
  const Common::Error read = model.Refresh();
  if (read.Failed()) {
    FUZZ_CHECK(IsEngineError(read));
    return 0;
  }
  const unsigned long long last = model.GetMaxAbsSector();
  FUZZ_CHECK(last == image.sectors - 1);
  for (unsigned long long table : model.GetTableSectors()) FUZZ_CHECK(table <= last);
  FUZZ_CHECK(model.GetTableSectors().size() <= Fdisk::Mbr::kMaxTables);
  unsigned long long biggest = 0;
  unsigned long long biggestStart = 0;
  for (const auto& r : model.GetEntryesWithFreeSpace()) {
    if (r.type != 0) continue;
    FUZZ_CHECK(r.absStart <= last && r.GetCount() <= last - r.absStart + 1);
    if (r.GetCount() > biggest) biggest = r.GetCount(), biggestStart = r.absStart;
  }

  // An edit, then a commit: the disk reads back as the edited model.
  Partitions edited(model);
  if (biggest >= 4) {
    try {
      edited.Create(biggestStart, biggest, (options & 1) == 0, 0x83, false, false);
    } catch (const Common::Error& e) {
      FUZZ_CHECK(IsEngineError(e));
    }
  }
  edited.RefreshNumbers();
  try {
    if (edited.Commit().Failed()) return 0;
  } catch (const Common::Error& e) {
    FUZZ_CHECK(IsEngineError(e));
    return 0;
  }
  Testing::FaultyDisk again(&memory);
  Partitions back(&again);
  FUZZ_CHECK(back.Refresh().IsSuccess());
  FUZZ_CHECK(Rows(back) == Rows(edited));
  return 0;
}
