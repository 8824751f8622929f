#include "resizer/ntfs/ntfs_processor.h"

#include <algorithm>
#include <cstring>

#include "resizer/factory.h"

namespace resizer {

NTFSProcessor::NTFSProcessor() = default;

NTFSProcessor::~NTFSProcessor() = default;

void NTFSProcessor::SetGeometry(std::uint32_t sectorBytes, std::uint32_t sectorsPerCluster, unsigned long long clusters,
                                std::uint32_t sectorsPerRecord, unsigned long long records) {
  sectorSize = sectorBytes;
  blockSectors = sectorsPerCluster;
  blockCount = clusters;
  m_recordSectors = sectorsPerRecord;
  m_mftRecordCount = records;
}

std::uint32_t NTFSProcessor::DecodeSectorsCount(signed char code) const {
  const std::uint32_t sectors = DecodeSectorsCountOf(code, blockSectors, sectorSize);
  if (sectors == 0) throw InvalidFileSystem(COMMON_LOCATION);
  return sectors;
}

signed char NTFSProcessor::EncodeSectorsCount(std::uint32_t sectors) const {
  return EncodeSectorsCountOf(sectors, blockSectors, sectorSize);
}

void NTFSProcessor::ReadWriteFileRecord(bool write, void* buffer, unsigned long long record) {
  if (Redirected()) {
    m_destination->ReadWriteFileRecord(write, buffer, record);
    return;
  }
  if (record >= m_mftRecordCount) throw InvalidFileReference(COMMON_LOCATION);
  ReadWriteFile(write, buffer, m_mftRunlist, record, m_recordSectors);
  if (write && record < m_mirrorRecordCount)
    Write(m_mirrorLcn * blockSectors + record * m_recordSectors, m_recordSectors, buffer);
}

void NTFSProcessor::ReadWriteFile(bool write, void* buffer, const StoredRunlist& runs, unsigned long long index,
                                  std::uint32_t sectors) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  const unsigned long long spc = blockSectors;
  if (sectors == 0 || spc == 0) ThrowInternal(COMMON_LOCATION, "Internal error: invalid item size in ReadWriteFile");
  if (spc >= sectors) {
    const unsigned long long perCluster = spc / sectors;
    unsigned long long count = 0;
    const unsigned long long lcn = runs.FindVCN(index / perCluster, count);
    if (lcn == kNone || lcn >= blockCount) throw InvalidFileReference(COMMON_LOCATION);
    const unsigned long long sector = lcn * spc + sectors * (index % perCluster);
    if (write)
      Write(sector, sectors, bytes);
    else
      Read(sector, sectors, bytes);
    return;
  }
  const unsigned long long clusters = sectors / spc;
  if (index > kNone / clusters) throw InvalidFileReference(COMMON_LOCATION);
  const unsigned long long first = index * clusters;
  unsigned long long done = 0;
  while (done < clusters) {
    unsigned long long count = 0;
    const unsigned long long lcn = runs.FindVCN(first + done, count);
    if (lcn == kNone || lcn >= blockCount) throw InvalidFileReference(COMMON_LOCATION);
    // Consecutive clusters of one run in one transfer.
    const unsigned long long take = std::min<unsigned long long>({count, clusters - done, blockCount - lcn});
    if (write)
      Write(lcn * spc, take * spc, bytes + done * spc * sectorSize);
    else
      Read(lcn * spc, take * spc, bytes + done * spc * sectorSize);
    done += take;
  }
}

void NTFSProcessor::ReadSuperblock() {
  if (sectorSize < 512) throw InvalidFileSystem(COMMON_LOCATION);
  AlignedBuffer buffer;
  buffer.Allocate(sectorSize, std::max(sectorSize, 8u));
  Read(0, 1, buffer.Data());
  const auto& boot = *reinterpret_cast<const NTFSBootSector*>(buffer.Data());
  if (!ValidBootSector(boot, sectorSize)) throw InvalidFileSystem(COMMON_LOCATION);
  blockSectors = boot.sectorsPerCluster;
  m_totalSectors = boot.totalSectors.Get();
  const unsigned long long clusters = m_totalSectors / blockSectors;
  m_mftLcn = boot.mftLcn.Get();
  m_mirrorLcn = boot.mftMirrLcn.Get();
  m_recordSectors = DecodeSectorsCount(boot.recordSizeCode);
  m_indexSectors = DecodeSectorsCount(boot.indexSizeCode);
  if (clusters <= m_mftLcn || clusters - m_mftLcn <= (m_recordSectors - 1) / blockSectors || clusters <= m_mirrorLcn)
    throw InvalidFileSystem(COMMON_LOCATION);
  if (clusters > partitionSectors / blockSectors)
    throw ErrorInSuperblock(COMMON_LOCATION, InvalidPartitionSize::kCode, TEXT_RESERR_InvalidPartitionSize);
  if (clusters > ~0ull - 255)
    throw ErrorInSuperblock(COMMON_LOCATION, LimitOf32Bit::kCode, TEXT_RESERR_LimitOf32Bit);
  blockCount = clusters;
  std::memcpy(volumeId, &boot.serialNumber, sizeof boot.serialNumber);
}

// Not yet read by this processor: the type stays disabled until it is.
void NTFSProcessor::ReadControlStructures(unsigned int, const PartitionParameters*) {
  ThrowInternal(COMMON_LOCATION, "Internal error: NTFS control structures are not supported");
}

void NTFSProcessor::CalculateParameters(const FormatParameters&, FSProcessor*) {
  throw ResizeImpossible(COMMON_LOCATION);
}

void NTFSProcessor::Resize(FSProcessor*) { throw ResizeImpossible(COMMON_LOCATION); }

void NTFSProcessor::Format() { throw FormatImpossible(COMMON_LOCATION); }

void NTFSProcessor::GetBitmap(Bitmap&) {
  ThrowInternal(COMMON_LOCATION, "Internal error: NTFS control structures are not supported");
}

}  // namespace resizer

void EnableNTFS() {
  resizer::RegisterCreator(static_cast<fs_type>(10), &resizer::Registrator<resizer::NTFSProcessor>::Create);
}
