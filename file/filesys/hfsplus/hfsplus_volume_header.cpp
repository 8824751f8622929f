// The volume header's acceptance checks, the read-only decision and the
// mount stamps (the header's I/O lives with the metadata I/O in
// hfsplus_driver.cpp).

#include <cstring>

#include "common/endian.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/hfsplus/hfsplus_driver.h"

namespace hfsplus {

namespace hfsplus_volume_header_cpp { namespace {

constexpr std::uint32_t kHardwareLock = 0x0080;
constexpr std::uint32_t kUnmounted = 0x0100;
constexpr std::uint32_t kInconsistent = 0x0800;
constexpr std::uint32_t kSoftwareLock = 0x8000;

bool IsInconsistent(std::uint32_t attributes) {
  return (attributes & kInconsistent) != 0 && (attributes & kUnmounted) == 0;
}

} }  // namespace hfsplus_volume_header_cpp

HFSPlusVolumeHeader::HFSPlusVolumeHeader(HFSPlusDriver* driver, VOLUME_HEADER_TYPE type,
                                         unsigned long long partitionSectors, HFSPlusJournalBase* journal,
                                         HFSPlusReplayItemsMap* remap)
    : JournaledFileSystemObject(driver, journal, remap), m_alternate(type == kAlternateVolumeHeader) {
  const unsigned int sectorBytes = driver->GetSectorSize();
  if (partitionSectors == 0 || partitionSectors > driver->SectorCount()) ThrowUnsupported(COMMON_LOCATION);
  tHFSPlusVolumeHeader image{};
  unsigned long done = 0;
  Read(&image, 0, kVolumeHeaderBytes, done);
  if (done != kVolumeHeaderBytes) throw Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
  m_image = image;
  if (IsSignatureAndVersionInvalid(m_image) || IsBlockSizeInvalid(m_image, sectorBytes) ||
      IsVolumeSizeIncorrect(partitionSectors) || IsSpecialFilesPlacementIncorrect())
    ThrowCorrupted(COMMON_LOCATION, "volume header", File::kSingle, "signature 0x%02x%02x, version %u, block size %u, %u blocks or special files outside them", static_cast<unsigned int>(m_image.signature[0]), static_cast<unsigned int>(m_image.signature[1]), static_cast<unsigned int>(m_image.version.Get()), static_cast<unsigned int>(m_image.blockSize.Get()), static_cast<unsigned int>(m_image.totalBlocks.Get()));
  // Only the primary header's state decides: the alternate is a copy for
  // repair tools, and systems that write the volume (Linux among them)
  // leave it as it was at their mount.
  if (!m_alternate && IsReadOnlyRequiredBy(m_image)) driver->SetReadOnly(true);
  if (!driver->IsReadOnly() && !m_alternate) {
    SetThatVolumeMounted();
    IdentifyMounter();
    SetModifyDate();
    IncrementWriteCountField();
  }
  m_dirty = false;
}

HFSPlusVolumeHeader& HFSPlusVolumeHeader::operator=(const HFSPlusVolumeHeader& other) {
  if (this == &other) return *this;
  const tHFSPlusVolumeHeader& o = other.m_image;
  m_image.modifyDate = o.modifyDate;
  m_image.fileCount = o.fileCount;
  m_image.folderCount = o.folderCount;
  m_image.freeBlocks = o.freeBlocks;
  m_image.nextAllocation = o.nextAllocation;
  m_image.nextCatalogID = o.nextCatalogID;
  m_image.writeCount = o.writeCount;
  m_image.encodingsBitmap = o.encodingsBitmap;
  std::memcpy(m_image.finderInfo, o.finderInfo, sizeof m_image.finderInfo);
  m_image.allocationFile = o.allocationFile;
  m_image.extentsFile = o.extentsFile;
  m_image.catalogFile = o.catalogFile;
  m_image.attributesFile = o.attributesFile;
  m_image.startupFile = o.startupFile;
  return *this;
}

unsigned int HFSPlusVolumeHeader::Offset(VOLUME_HEADER_TYPE type, unsigned int sectorSize) {
  if (sectorSize == 0) ThrowUnsupported(COMMON_LOCATION);
  if (type == kPrimaryVolumeHeader) return kVolumeHeaderOffset % sectorSize;
  return (sectorSize - kVolumeHeaderOffset % sectorSize) % sectorSize;
}

unsigned long long HFSPlusVolumeHeader::Start(VOLUME_HEADER_TYPE type, unsigned long long partitionSectors,
                                              unsigned int sectorSize) {
  if (sectorSize == 0) ThrowUnsupported(COMMON_LOCATION);
  if (type == kPrimaryVolumeHeader) return kVolumeHeaderOffset / sectorSize;
  const unsigned long long behind = (kVolumeHeaderOffset + sectorSize - 1) / sectorSize;
  if (partitionSectors == 0) ThrowUnsupported(COMMON_LOCATION);
  if (partitionSectors < behind) ThrowCorrupted(COMMON_LOCATION, "volume header", File::kSingle, "a volume of %llu sectors", static_cast<unsigned long long>(partitionSectors));
  return partitionSectors - behind;
}

bool HFSPlusVolumeHeader::IsSignatureAndVersionInvalid(const tHFSPlusVolumeHeader& image) {
  const unsigned int signature = Common::LoadBE16(image.signature);
  const unsigned int version = image.version.Get();
  return !((signature == 0x482B && version == 4) || (signature == 0x4858 && version == 5));
}

bool HFSPlusVolumeHeader::IsBlockSizeInvalid(const tHFSPlusVolumeHeader& image, unsigned int sectorSize) {
  const std::uint32_t size = image.blockSize.Get();
  return size == 0 || (size & (size - 1)) != 0 || size < sectorSize;
}

bool HFSPlusVolumeHeader::IsJournalInfoBlockOutOfTheVolume(const tHFSPlusVolumeHeader& image,
                                                           unsigned long long partitionSectors,
                                                           unsigned int sectorSize) {
  if (sectorSize == 0) ThrowUnsupported(COMMON_LOCATION);
  const unsigned long long perBlock = image.blockSize.Get() / sectorSize;
  return perBlock * image.journalInfoBlock.Get() >= partitionSectors;
}

bool HFSPlusVolumeHeader::IsReadOnlyRequiredBy(const tHFSPlusVolumeHeader& image) {
  const std::uint32_t attributes = image.attributes.Get();
  return (attributes & (hfsplus_volume_header_cpp::kHardwareLock | hfsplus_volume_header_cpp::kSoftwareLock)) != 0 || hfsplus_volume_header_cpp::IsInconsistent(attributes);
}

void HFSPlusVolumeHeader::DecideReadOnly(HFSPlusDriver& driver, const tHFSPlusVolumeHeader& primary) {
  if (IsReadOnlyRequiredBy(primary)) driver.SetReadOnly(true);
}

tHFSPlusVolumeHeader HFSPlusVolumeHeader::ReadRaw(HFSPlusDriver& driver, VOLUME_HEADER_TYPE type) {
  const unsigned int sectorBytes = driver.GetSectorSize();
  const unsigned long long first = Start(type, driver.SectorCount(), sectorBytes);
  const unsigned int skip = Offset(type, sectorBytes);
  if ((first * sectorBytes + skip + kVolumeHeaderBytes + sectorBytes - 1) / sectorBytes > driver.SectorCount())
    ThrowCorrupted(COMMON_LOCATION, "volume header", File::kSingle, "at sector %llu past the volume", static_cast<unsigned long long>(first));
  tHFSPlusVolumeHeader image{};
  driver.CopyFromVolume(&image, first, skip, kVolumeHeaderBytes);
  return image;
}

bool HFSPlusVolumeHeader::IsVolumeSizeIncorrect(unsigned long long partitionSectors) const {
  const unsigned long long perBlock = m_image.blockSize.Get() / m_driver->GetSectorSize();
  return static_cast<unsigned long long>(m_image.totalBlocks.Get()) * perBlock > partitionSectors;
}

bool HFSPlusVolumeHeader::IsSpecialFilesPlacementIncorrect() const {
  return !IsForkValid(m_image.allocationFile, 6) || !IsForkValid(m_image.extentsFile, 3) ||
         !IsForkValid(m_image.catalogFile, 4) || !IsForkValid(m_image.attributesFile, 8) ||
         !IsForkValid(m_image.startupFile, 7);
}

bool HFSPlusVolumeHeader::IsForkValid(const tHFSPlusForkData& fork, unsigned int fileId) const {
  if (fork.logicalSize.Get() == 0) return fileId != 3 && fileId != 4 && fileId != 6;
  const unsigned long long sectorBytes = m_driver->GetSectorSize();
  const unsigned long long blockBytes = m_image.blockSize.Get();
  if (blockBytes == 0) return false;
  const unsigned long long lowest = kVolumeHeaderOffset / sectorBytes / blockBytes;
  const unsigned long long total = m_image.totalBlocks.Get();
  unsigned long long sum = 0;
  for (const tHFSPlusExtentDescriptor& e : fork.extents.extent) {
    const unsigned long long count = e.blockCount.Get();
    if (count == 0) return sum == fork.totalBlocks.Get();
    const unsigned long long start = e.startBlock.Get();
    // Summed in 64 bits: a crafted extent must not wrap back into the volume.
    if (start <= lowest || start + count > total) return false;
    sum += count;
  }
  if (sum == fork.totalBlocks.Get()) return true;
  return fileId != 3 && sum < fork.totalBlocks.Get();
}

bool HFSPlusVolumeHeader::IsVolumeHasInconsistentState() const { return hfsplus_volume_header_cpp::IsInconsistent(m_image.attributes.Get()); }

bool HFSPlusVolumeHeader::IsVolumeNotBootable() const {
  return m_image.finderInfo[0].Get() == 0 && m_image.finderInfo[1].Get() == 0 && m_image.finderInfo[5].Get() == 0;
}

void HFSPlusVolumeHeader::SetThatVolumeMounted() {
  std::uint32_t attributes = m_image.attributes.Get() | hfsplus_volume_header_cpp::kInconsistent;
  if (IsVolumeNotBootable()) attributes &= ~hfsplus_volume_header_cpp::kUnmounted;
  m_image.attributes.Set(attributes);
}

void HFSPlusVolumeHeader::SetThatVolumeUnmounted() {
  m_image.attributes.Set((m_image.attributes.Get() | hfsplus_volume_header_cpp::kUnmounted) & ~hfsplus_volume_header_cpp::kInconsistent);
}

void HFSPlusVolumeHeader::IdentifyMounter() { std::memcpy(m_image.lastMountedVersion, "KTRM", 4); }

void HFSPlusVolumeHeader::SetModifyDate() { m_image.modifyDate.Set(HFSPlusDates::CurrentLocalTime()); }

void HFSPlusVolumeHeader::IncrementWriteCountField() {
  m_image.writeCount.Set(static_cast<std::uint32_t>(m_image.writeCount.Get() + 1u));
}

void HFSPlusVolumeHeader::Flush() {
  if (!m_dirty) return;
  if (!m_driver->IsReadOnly()) {
    const tHFSPlusVolumeHeader image = m_image;
    unsigned long done = 0;
    Write(&image, 0, kVolumeHeaderBytes, done);
    if (done != kVolumeHeaderBytes) throw Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR);
    InternalFlush();
  }
  m_dirty = false;
}

}  // namespace hfsplus
