// The partition engine's GPT reader over a small disk made of the input
// (fuzz/disk_image.h): the primary table at the start, the backup at the
// end. Any disk gives a table or the engine's error; a table's usable range
// and entries lie on the disk; and after an edit and a commit a fresh read
// gives the edited table, from either copy.
//
// Input: an option byte (bit 0: the edit renames the first partition
// instead of creating one; bit 1: after the commit the primary header is
// wiped, so the backup copy must serve; bit 2: the checksums stay as the
// input has them), then the disk.
//
// Unless bit 2 is set, both headers' CRCs (and their arrays' CRCs, where an
// array lies on the disk) are made right before the read: a mutated header
// almost never keeps its CRC, and a reader that stops at the CRC leaves the
// checks behind it unfuzzed.

#include <cstring>
#include <vector>

#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/gpt/gpt_partitions.h"
#include "fuzz/disk_image.h"
#include "testing/fdisk_disks.h"

namespace {

using Fdisk::Gpt::GptPartitions;

bool IsEngineError(const Common::Error& e) { return e.GetCode() >> 16 == 0x10; }

std::vector<std::vector<unsigned char>> Entries(const GptPartitions& table) {
  std::vector<std::vector<unsigned char>> out;
  for (const auto& e : table.GetEntries())
    if (!e.IsFree()) out.emplace_back(e.Bytes(), e.Bytes() + Fdisk::Gpt::kEntrySize);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::Input in(data, size);
  const unsigned options = in.Byte();
  static Fuzz::DiskImage image;
  Fuzz::MakeDiskImage(in, image);
  if ((options & 4) == 0) {
    Fuzz::SealGptChecksums(image, 1);
    Fuzz::SealGptChecksums(image, image.sectors - 1);
  }
  Fuzz::BufferDisk disk(image.bytes, image.sectorSize);

  // The table starts where the protective MBR's partition does, at the
  // primary header, as the partition engine opens it.
  GptPartitions table(&disk, 1, 0xFFFFFFFFull);
  const Common::Error read = table.Refresh();
  if (read.Failed()) {
    FUZZ_CHECK(IsEngineError(read));
    return 0;
  }
  const unsigned long long last = image.sectors - 1;
  FUZZ_CHECK(table.GetFirstUsable() <= table.GetLastUsable() && table.GetLastUsable() <= last);
  FUZZ_CHECK(table.GetPrimaryHeaderOffset() <= last && table.GetReserveHeaderOffset() <= last);
  FUZZ_CHECK(table.GetEntries().size() * Fdisk::Gpt::kEntrySize <= Fdisk::Gpt::kMaxArrayBytes);
  unsigned long long biggest = 0;
  unsigned long long biggestStart = 0;
  for (const auto& e : table.GetEntryesWithFreeSpaces()) {
    if (!e.IsFree()) continue;
    const unsigned long long first = e.GetStartingLBA();
    const unsigned long long end = e.GetEndingLBA();
    FUZZ_CHECK(first <= end && end <= last);
    if (end - first + 1 > biggest) biggest = end - first + 1, biggestStart = first;
  }

  // An edit, then a commit: the disk reads back as the edited table.
  bool wrote = false;
  try {
    const Common::WString name{'f', 'u', 'z', 'z'};
    if (options & 1) {
      for (const auto& e : table.GetEntries()) {
        if (e.IsFree()) continue;
        table.SetName(e.GetUniquePartitionGUID(), name);
        break;
      }
    } else if (biggest > 0) {
      table.Create(biggestStart, biggest, Fdisk::Gpt::GuidBasicData(), name);
    }
    wrote = table.IsDirty();
    table.Commit();
  } catch (const Common::Error& e) {
    FUZZ_CHECK(IsEngineError(e));
    return 0;
  }
  // Only a commit that wrote leaves a second copy behind: a table read
  // whole from the primary with its backup missing and left unchanged
  // writes nothing. And a reader that lost the primary looks for the backup
  // on the disk's last sector only (as the kernel and gdisk do): a backup
  // left where a smaller disk ended is not found there.
  if ((options & 2) && wrote && table.GetReserveHeaderOffset() == last) {
    std::memset(disk.Sector(table.GetPrimaryHeaderOffset()), 0, image.sectorSize);
  }
  GptPartitions back(&disk, 1, 0xFFFFFFFFull);
  FUZZ_CHECK(back.Refresh().IsSuccess());
  FUZZ_CHECK(Entries(back) == Entries(table));
  FUZZ_CHECK(back.GetFirstUsable() == table.GetFirstUsable() && back.GetLastUsable() == table.GetLastUsable());
  return 0;
}
