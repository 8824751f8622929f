#include "resizer/simple/simple_processors.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/oem_field.h"
#include "common/text.h"
#include "fdisk/ver2c/simple_disk.h"
#include "resizer/aligned_buffer.h"
#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/simple/simple_format.h"
#include "resizer/text_helpers.h"

namespace resizer {

namespace simple_processors_cpp { namespace {

[[noreturn]] void ThrowUnsupported(unsigned long long location) {
  throw ErrorInSuperblock(location, UnsupportedFS::kCode, TEXT_RESERR_UnsupportedFS);
}

} }  // namespace simple_processors_cpp

// --- Linux swap ---

LinuxSwapProcessor::LinuxSwapProcessor() { directoryCount = 0; }

void LinuxSwapProcessor::ReadSuperblock() {
  using namespace simple;
  if (sectorSize == 0 || kSwapPageBytes % sectorSize != 0) throw InvalidFileSystem(COMMON_LOCATION);
  blockSectors = kSwapPageBytes / sectorSize;
  if (fsSectors < blockSectors) throw InvalidFileSystem(COMMON_LOCATION);
  AlignedBuffer page;
  page.Allocate(kSwapPageBytes, sectorSize);
  Read(0, blockSectors, page.Data());
  const unsigned char* bytes = page.Data();

  std::vector<std::uint32_t> bad;
  unsigned long long unusable = 0;
  switch (ClassifySwapPage(bytes)) {
    case SwapLayout::kVersion0: {
      // A bitmap of usable pages; the pages after the last usable one are
      // not part of the area.
      unsigned int last = 0;
      for (unsigned int i = 1; i < kSwapVersion0Pages; ++i) {
        if ((bytes[i / 8] >> (i % 8)) & 1)
          last = i;
        else
          ++unusable;
      }
      blockCount = last + 1ull;
      unusable = unusable + blockCount - kSwapVersion0Pages;
      for (unsigned int i = 1; i < last && bad.size() <= kSwapMaxBadPages; ++i)
        if (((bytes[i / 8] >> (i % 8)) & 1) == 0) bad.push_back(i);
      std::memset(volumeId, 0, sizeof volumeId);
      std::memset(label, 0, sizeof label);
      break;
    }
    case SwapLayout::kVersion1: {
      SwapHeader header;
      if (!header.DecodeFrom(bytes, page.Size())) ThrowInternal(COMMON_LOCATION, "Internal error: short swap header");
      if (header.version > 1) throw UnsupportedFSVersion(COMMON_LOCATION);
      const std::uint32_t pages = header.lastPage + 1u;
      if (header.version == 0 || pages <= 1 || header.badPages > kSwapMaxBadPages)
        throw InvalidFileSystem(COMMON_LOCATION);
      for (unsigned int i = 0; i < header.badPages; ++i) {
        const std::uint32_t number = SwapBadPage(bytes, i);
        if (number == 0 || number >= pages || std::find(bad.begin(), bad.end(), number) != bad.end())
          throw InvalidFileSystem(COMMON_LOCATION);
        bad.push_back(number);
      }
      blockCount = pages;
      unusable = header.badPages;
      std::memcpy(volumeId, header.uuid, sizeof volumeId);
      ConvertFromUtf8(label, reinterpret_cast<const char*>(header.label), kSwapLabelBytes);
      break;
    }
    case SwapLayout::kNone:
      throw InvalidFileSystem(COMMON_LOCATION);
  }

  if (blockCount < unusable + 1 || blockCount - unusable - 1 == 0) throw InvalidFileSystem(COMMON_LOCATION);
  freeBlocks = blockCount - unusable - 1;
  badBlocks = unusable;
  fsSectors = blockCount * blockSectors;
  if (fsSectors > partitionSectors) ThrowLargerThanPartition(COMMON_LOCATION, fsSectors, partitionSectors);
  minimalCloneSectors = blockSectors;
  m_badPages = std::move(bad);
}

void LinuxSwapProcessor::ReadControlStructures(unsigned int, const PartitionParameters*) {}

// The header page is all an image keeps; the saved record that sizes its
// read-back and restore must describe that header.
const char* LinuxSwapProcessor::CheckSavedInformation(const PartitionParameters& stored, Fdisk::SimpleDisk& image) {
  // Sectors that do not read (not stored in this point) prove nothing.
  const unsigned int size = image.GetSectorSize();
  if (size == 0) return nullptr;
  {
    const unsigned long long count = (simple::kSwapPageBytes + size - 1) / size;
    AlignedBuffer probe;
    probe.Allocate(static_cast<std::size_t>(count * size), std::max(size, 8u));
    if (image.IoOp(Fdisk::DiskOpRead, 0, probe.Data(), count).Failed()) return nullptr;
  }
  try {
    SetPlacement(&image, size, 0, std::max(stored.Size, stored.FSSize), nullptr, nullptr, nullptr, nullptr);
    ReadSuperblock();
  } catch (const Common::Error&) {
    return "the swap record (no swap header)";
  }
  if (stored.BlockSize != blockSectors || stored.BlockCount != blockCount || stored.FSSize != fsSectors)
    return "the swap record's size";
  return nullptr;
}

void LinuxSwapProcessor::CalculateParameters(const FormatParameters& format, FSProcessor* source) {
  using namespace simple;
  if (source != nullptr && static_cast<int>(source->FSType()) != 15) throw ResizeImpossible(COMMON_LOCATION);
  if (sectorSize == 0 || kSwapPageBytes % sectorSize != 0) throw FormatImpossible(COMMON_LOCATION);
  blockSectors = kSwapPageBytes / sectorSize;
  if (format.BlockSize != 0 && format.BlockSize != blockSectors) throw FormatImpossible(COMMON_LOCATION);
  const unsigned long long limit = format.MinimizeSize ? 2 : 0xFFFFFF;
  const unsigned long long pages = std::min(limit, fsSectors / blockSectors);
  if (pages <= 1) throw FormatImpossible(COMMON_LOCATION);
  blockCount = pages;
  fsSectors = pages * blockSectors;
  freeBlocks = pages - 1;
  badBlocks = 0;
  m_badPages.clear();
  if (source != nullptr) {
    PartitionParameters description;
    source->SaveInformation(description);
    if (!format.NewSerialNumber) std::memcpy(volumeId, description.SerialNumber, sizeof volumeId);
    std::memcpy(label, description.VolumeLabel, sizeof label);
    label[255] = 0;
  }
  if (format.SetVolumeLabel) {
    std::memcpy(label, format.VolumeLabel, sizeof label);
    label[255] = 0;
  }
}

void LinuxSwapProcessor::Resize(FSProcessor*) { Format(); }

void LinuxSwapProcessor::Format() {
  using namespace simple;
  sectorsToCopy = blockSectors;
  progress.Init(sectorsToCopy, sectorSize);
  AlignedBuffer page;
  page.Allocate(kSwapPageBytes, std::max(sectorSize, 8u));
  SwapHeader header;
  header.version = 1;
  header.lastPage = static_cast<std::uint32_t>(blockCount - 1);
  std::memcpy(header.uuid, volumeId, sizeof header.uuid);
  ConvertToUtf8(reinterpret_cast<char*>(header.label), label, kSwapLabelBytes);
  unsigned int kept = 0;
  for (std::uint32_t number : m_badPages)
    if (number < blockCount && kept < kSwapMaxBadPages) SetSwapBadPage(page.Data(), kept++, number);
  header.badPages = kept;
  if (!header.EncodeTo(page.Data(), page.Size())) ThrowInternal(COMMON_LOCATION, "Internal error: short swap header");
  Write(0, blockSectors, page.Data());
  UpdateProgress();
  minimalCloneSectors = blockSectors;
}

void LinuxSwapProcessor::SetVolumeLabel(const FormatParameters& format) {
  if (!format.SetVolumeLabel) return;
  // More unusable pages than a version-1 header can list: rewriting it
  // would hand them to the kernel.
  if (m_badPages.size() > simple::kSwapMaxBadPages) throw UnableToSetVolumeLabel(COMMON_LOCATION);
  std::memcpy(label, format.VolumeLabel, sizeof label);
  label[255] = 0;
  DisableCancel();
  Format();
}

void LinuxSwapProcessor::GetBitmap(Bitmap& bitmap) {
  bitmap.Init(1, 0);
  bitmap.Set(0, true);
}

// --- HPFS ---

void HPFSProcessor::ReadSuperblock() {
  using namespace simple;
  if (sectorSize != 512 || fsSectors <= kHpfsSpareSector) throw InvalidFileSystem(COMMON_LOCATION);
  AlignedBuffer sector;
  sector.Allocate(512, 512);
  Read(0, 1, sector.Data());
  HpfsBootSector boot;
  if (!boot.DecodeFrom(sector.Data(), sector.Size())) ThrowInternal(COMMON_LOCATION, "Internal error: short boot sector");
  if (!boot.signatureMatches || !boot.nameMatches) throw InvalidFileSystem(COMMON_LOCATION);
  fsSectors = boot.totalSectors16 != 0 ? boot.totalSectors16 : boot.totalSectors32;
  if (fsSectors <= kHpfsSpareSector) throw InvalidFileSystem(COMMON_LOCATION);

  std::memset(volumeId, 0, sizeof volumeId);
  Common::StoreLE32(volumeId, boot.serial);
  Common::WString converted;
  if (Common::ConvertFromOemField(converted, reinterpret_cast<const char*>(boot.label), kHpfsLabelBytes)) {
    std::memset(label, 0, sizeof label);
    std::copy_n(converted.begin(), std::min<std::size_t>(converted.size(), 255), label);
  }

  AlignedBuffer blocks;
  blocks.Allocate(1024, 512);
  Read(kHpfsSuperblockSector, 2, blocks.Data());
  HpfsSuperblock super;
  if (!super.DecodeFrom(blocks.Data(), 512)) ThrowInternal(COMMON_LOCATION, "Internal error: short superblock");
  const bool bandMatches = super.directoryBandLast >= super.directoryBandFirst &&
                           super.directoryBandSectors ==
                               static_cast<unsigned long long>(super.directoryBandLast) - super.directoryBandFirst + 1;
  if (super.magic != kHpfsSuperblockMagic || Common::LoadLE64(blocks.Data() + 512) != kHpfsSpareMagic ||
      super.totalSectors <= kHpfsSpareSector || super.totalSectors > fsSectors || !bandMatches)
    throw InvalidFileSystem(COMMON_LOCATION);
  blockCount = super.totalSectors;
  badBlocks = super.badSectors;
  if (fsSectors > partitionSectors) ThrowLargerThanPartition(COMMON_LOCATION, fsSectors, partitionSectors);
}

void HPFSProcessor::ReadControlStructures(unsigned int, const PartitionParameters*) { simple_processors_cpp::ThrowUnsupported(COMMON_LOCATION); }

void HPFSProcessor::CalculateParameters(const FormatParameters&, FSProcessor*) { throw FormatImpossible(COMMON_LOCATION); }

void HPFSProcessor::Resize(FSProcessor*) { ThrowInternal(COMMON_LOCATION, "Internal error: HPFSProcessor::Resize is dummy"); }

void HPFSProcessor::Format() { ThrowInternal(COMMON_LOCATION, "Internal error: HPFSProcessor::Format is dummy"); }

void HPFSProcessor::GetBitmap(Bitmap&) { ThrowInternal(COMMON_LOCATION, "Internal error: HPFSProcessor::GetBitmap is dummy"); }

// --- GFS2 ---

void GFS2Processor::ReadSuperblock() {
  using namespace simple;
  const unsigned long long magicSector = kGfs2MagicOffset / sectorSize;
  const unsigned long long magicLastSector = (kGfs2MagicOffset + 3) / sectorSize;
  // A partition too small to hold the magic holds no GFS2; reading past its
  // end would end the detection of every other file system.
  if (fsSectors <= magicLastSector) throw InvalidFileSystem(COMMON_LOCATION);
  const unsigned long long count = magicLastSector - magicSector + 1;
  AlignedBuffer data;
  data.Allocate(static_cast<std::size_t>(count * sectorSize), std::max(sectorSize, 8u));
  Read(magicSector, count, data.Data());
  if (Common::LoadBE32(data.Data() + (kGfs2MagicOffset - magicSector * sectorSize)) != kGfs2Magic)
    throw InvalidFileSystem(COMMON_LOCATION);
}

void GFS2Processor::ReadControlStructures(unsigned int, const PartitionParameters*) { simple_processors_cpp::ThrowUnsupported(COMMON_LOCATION); }

void GFS2Processor::CalculateParameters(const FormatParameters&, FSProcessor*) { throw FormatImpossible(COMMON_LOCATION); }

void GFS2Processor::Resize(FSProcessor*) { ThrowInternal(COMMON_LOCATION, "Internal error: GFS2Processor::Resize is dummy"); }

void GFS2Processor::Format() { ThrowInternal(COMMON_LOCATION, "Internal error: GFS2Processor::Format is dummy"); }

void GFS2Processor::GetBitmap(Bitmap&) { ThrowInternal(COMMON_LOCATION, "Internal error: GFS2Processor::GetBitmap is dummy"); }

}  // namespace resizer

void EnableLINUXSWAP() {
  resizer::RegisterCreator(FsType::kLswap, resizer::Registrator<resizer::LinuxSwapProcessor>::Create);
}

void EnableHPFS() {
  resizer::RegisterCreator(FsType::kHpfs, resizer::Registrator<resizer::HPFSProcessor>::Create);
}

void EnableGFS2() {
  resizer::RegisterCreator(FsType::kGfs2, resizer::Registrator<resizer::GFS2Processor>::Create);
}
