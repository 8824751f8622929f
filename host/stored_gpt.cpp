#include "host/stored_gpt.h"

#include <span>

#include "common/aligned_buffer.h"
#include "fdisk/stddisk.h"
#include "fdisk/ver2c/gpt/gpt_format.h"
#include "fdisk/ver2c/mbr/mbr_format.h"

namespace Host {

std::string DamagedPrimaryGpt(stddisk& disk) {
  const unsigned int own = disk.GetSectorSize();
  if (own < 512 || disk.GetMaxAbsSector() < 2) return {};
  Common::AlignedBuffer buffer = NewSectorBuffer(disk);
  if (!buffer.Data() || disk.IoOp(Fdisk::DiskOpRead, 0, buffer.Data(), 1).Failed()) return {};
  Fdisk::Mbr::PartitionTableData mbr;
  if (!mbr.DecodeFrom(std::span<const unsigned char>(buffer.Data(), own)) || !mbr.HasSignature()) return {};
  bool protective = false;
  for (unsigned int i = 0; i < Fdisk::Mbr::kSlots; ++i)
    if (mbr.GetEntry(i).GetStoredType() == Fdisk::Mbr::kTypeGptProtective) protective = true;
  if (!protective) return {};
  // A sector that does not read is no finding here: the road that reads
  // it says so itself.
  if (disk.IoOp(Fdisk::DiskOpRead, 1, buffer.Data(), 1).Failed()) return {};
  Fdisk::Gpt::PartitionTableHeader header;
  switch (Fdisk::Gpt::CheckHeader(std::span<const unsigned char>(buffer.Data(), own), 1, header)) {
    case Fdisk::Gpt::HeaderCheck::kValid:
      break;
    case Fdisk::Gpt::HeaderCheck::kNoSignature:
      return "its primary GPT header is missing";
    case Fdisk::Gpt::HeaderCheck::kBadCrc:
      return "its primary GPT header fails its CRC";
    default:
      return "its primary GPT header is damaged";
  }
  const unsigned long long first = header.GetPartitionEntryLBA();
  const unsigned long long bytes =
      static_cast<unsigned long long>(header.GetNumberOfPartitionEntries()) * header.GetSizeOfPartitionEntry();
  const unsigned long long sectors = (bytes + own - 1) / own;
  // The engine's own bounds on an entry array; past them the header is
  // damage the engine reports itself.
  if (bytes == 0 || bytes > (1ull << 20) || first < 2 || first > disk.GetMaxAbsSector() ||
      sectors > disk.GetMaxAbsSector() - first + 1)
    return {};
  Common::AlignedBuffer entries = NewSectorBuffer(disk, sectors);
  if (!entries.Data() || disk.IoOp(Fdisk::DiskOpRead, first, entries.Data(), sectors).Failed()) return {};
  if (Fdisk::Gpt::Crc32(entries.Data(), static_cast<std::size_t>(bytes)) != header.GetPartitionEntryArrayCRC32())
    return "its primary GPT entries fail their CRC";
  return {};
}

}  // namespace Host
