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
  if (record >= m_mftRecordCount)
    ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "MFT record", record, kDamageNoOffset,
                                      "beyond the MFT's %llu records", m_mftRecordCount);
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
    if (lcn == kNone || lcn >= blockCount)
      ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "file item", index, kDamageNoOffset,
                                        "not mapped to a cluster of the volume");
    const unsigned long long sector = lcn * spc + sectors * (index % perCluster);
    if (write)
      Write(sector, sectors, bytes);
    else
      Read(sector, sectors, bytes);
    return;
  }
  const unsigned long long clusters = sectors / spc;
  if (index > kNone / clusters)
    ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "file item", index, kDamageNoOffset, "beyond any volume");
  const unsigned long long first = index * clusters;
  unsigned long long done = 0;
  while (done < clusters) {
    unsigned long long count = 0;
    const unsigned long long lcn = runs.FindVCN(first + done, count);
    if (lcn == kNone || lcn >= blockCount)
      ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "file item", index, kDamageNoOffset,
                                        "not mapped to a cluster of the volume");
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
  // Leaves are queued only when their buffers hold 4096 bytes.
  m_indexRecordSectors = 4095 / sectorSize + 1;
  if (clusters <= m_mftLcn || clusters - m_mftLcn <= (m_recordSectors - 1) / blockSectors || clusters <= m_mirrorLcn)
    throw InvalidFileSystem(COMMON_LOCATION);
  if (clusters > partitionSectors / blockSectors)
    ThrowLargerThanPartition(COMMON_LOCATION, m_totalSectors, partitionSectors);
  if (clusters > ~0ull - 255)
    throw ErrorInSuperblock(COMMON_LOCATION, LimitOf32Bit::kCode, TEXT_RESERR_LimitOf32Bit);
  blockCount = clusters;
  // The serial is 8 bytes: the rest of the identifier is no part of the
  // volume, and must not differ from one reading of it to the next.
  std::memset(volumeId, 0, sizeof volumeId);
  std::memcpy(volumeId, &boot.serialNumber, sizeof boot.serialNumber);
}

namespace ntfs_processor_cpp { namespace {

// The unnamed attribute at VCN 0 of a system record in use, non-resident
// and without flags, or CorruptFileRecord.
const NTFSNonresAttr& NTFSPlainExtent(NTFSProcessor::FileRecord& record, std::uint32_t type) {
  if (!record.InUse())
    ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", record.Number(), kDamageNoOffset,
                                   "a system record not in use");
  const NTFSAttrHeader* attr = record.FindAttr(type, 0);
  if (attr == nullptr || attr->nonResident == 0 || attr->attrFlags.Get() != 0)
    ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", record.Number(), kDamageNoOffset,
                                   "attribute 0x%X is missing, resident or flagged", static_cast<unsigned int>(type));
  return reinterpret_cast<const NTFSNonresAttr&>(*attr);
}

// The first run of an extent, or CorruptFileRecord.
void NTFSFirstRun(const NTFSProcessor& owner, unsigned long long record, const NTFSNonresAttr& attr,
                  unsigned long long& lcn, unsigned long long& length) {
  NTFSProcessor::Runlist runs(owner, attr.header);
  if (!runs.GetRun(lcn, length))
    ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", record, kDamageNoOffset, "an extent without runs");
}

} }  // namespace ntfs_processor_cpp

void NTFSProcessor::MinimalReadControlStructures() {
  m_mftRunlist.Clear();
  m_mftRecordCount = 0;
  m_mirrorRecordCount = 0;
  const unsigned long long recordBytes = RecordBytes();
  AlignedBuffer buffer;
  buffer.Allocate(static_cast<std::size_t>(recordBytes), std::max(sectorSize, 8u));
  Read(m_mftLcn * blockSectors, m_recordSectors, buffer.Data());
  FileRecord mft(*this);
  mft.Load(kRecordMFT, buffer.Data());
  if (!mft.InUse() || Get(mft.Header().baseRecord) != 0)
    ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", kRecordMFT, m_mftLcn * blockSectors * sectorSize,
                                   "the MFT's record is not in use or is an extension");
  const NTFSNonresAttr& data = ntfs_processor_cpp::NTFSPlainExtent(mft, kAttrData);
  const unsigned long long dataSize = data.dataSize.Get();
  if (dataSize % recordBytes != 0 || dataSize / recordBytes <= 15)
    ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", kRecordMFT, kDamageNoOffset,
                                   "an MFT of %llu bytes, records are %llu", dataSize,
                                   static_cast<unsigned long long>(recordBytes));
  m_mftRecordCount = dataSize / recordBytes;

  File file(mft);
  FileRecord* holder = nullptr;
  if (file.FindAttr(holder, kAttrData, 0) != &data.header)
    ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "MFT record", kRecordMFT, kDamageNoOffset,
                                      "the attribute list names another first data extent");
  // The extents in VCN order, each looked up where the previous one ended.
  unsigned long long vcn = 0;
  bool first = true;
  for (;;) {
    NTFSAttrHeader* extent = file.FindAttr(holder, kAttrData, vcn);
    if (extent == nullptr) break;
    if (extent->nonResident == 0)
      ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", holder != nullptr ? holder->Number() : kRecordMFT,
                                     kDamageNoOffset, "a resident MFT data extent at VCN %llu", vcn);
    const auto& non = reinterpret_cast<const NTFSNonresAttr&>(*extent);
    const unsigned long long start = vcn;
    Runlist runs(*this, *extent);
    unsigned long long lcn = 0;
    unsigned long long length = 0;
    while (runs.GetRun(lcn, length)) {
      if (lcn == kNone)
        ThrowDamage<CorruptRunList>(COMMON_LOCATION, "MFT record", holder != nullptr ? holder->Number() : kRecordMFT,
                                    kDamageNoOffset, "a sparse run in the MFT at VCN %llu", vcn);
      if (first) {
        const unsigned long long records = length * blockSectors / m_recordSectors;
        m_firstRunRecords = static_cast<unsigned int>(std::min<unsigned long long>(16, records));
        if (lcn != m_mftLcn || m_firstRunRecords == 0)
          ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", kRecordMFT, kDamageNoOffset,
                                         "the MFT's first run at cluster %llu, the boot sector says %llu", lcn,
                                         m_mftLcn);
        first = false;
      }
      if (length > kNone - vcn)
        ThrowDamage<CorruptRunList>(COMMON_LOCATION, "MFT record", holder != nullptr ? holder->Number() : kRecordMFT,
                                    kDamageNoOffset, "a run of %llu clusters at VCN %llu overflows", length, vcn);
      m_mftRunlist.Add(vcn, lcn, length);
      vcn += length;
    }
    // The runs must fill the extent's own VCN range.
    if (vcn - start != non.lastVcn.Get() - non.startVcn.Get() + 1)
      ThrowDamage<CorruptRunList>(COMMON_LOCATION, "MFT record", holder != nullptr ? holder->Number() : kRecordMFT,
                                  kDamageNoOffset, "runs of %llu clusters for VCNs %llu to %llu", vcn - start,
                                  static_cast<unsigned long long>(non.startVcn.Get()),
                                  static_cast<unsigned long long>(non.lastVcn.Get()));
    if (vcn == start) break;
  }
  const unsigned long long needed =
      (static_cast<unsigned long long>(m_recordSectors) * m_mftRecordCount + blockSectors - 1) / blockSectors;
  if (m_mftRunlist.EndVcn() < needed)
    ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", kRecordMFT, kDamageNoOffset,
                                   "%llu clusters mapped for %llu records, %llu needed",
                                   static_cast<unsigned long long>(m_mftRunlist.EndVcn()), m_mftRecordCount, needed);

  FileRecord record(*this);
  record.Load(kRecordMFTMirr);
  const NTFSNonresAttr& mirror = ntfs_processor_cpp::NTFSPlainExtent(record, kAttrData);
  const unsigned long long mirrorSize = mirror.dataSize.Get();
  if (mirrorSize % recordBytes != 0)
    ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", kRecordMFTMirr, kDamageNoOffset,
                                   "a mirror of %llu bytes, records are %llu", mirrorSize,
                                   static_cast<unsigned long long>(recordBytes));
  const unsigned long long mirrorRecords = mirrorSize / recordBytes;
  if (mirrorRecords < 1 || mirrorRecords > m_mftRecordCount)
    ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", kRecordMFTMirr, kDamageNoOffset,
                                   "a mirror of %llu records, the MFT has %llu", mirrorRecords, m_mftRecordCount);
  unsigned long long lcn = 0;
  unsigned long long length = 0;
  ntfs_processor_cpp::NTFSFirstRun(*this, kRecordMFTMirr, mirror, lcn, length);
  if (lcn != m_mirrorLcn || length <= (m_recordSectors * mirrorRecords - 1) / blockSectors)
    ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", kRecordMFTMirr, kDamageNoOffset,
                                   "the mirror at cluster %llu with %llu clusters, the boot sector says %llu", lcn,
                                   length, m_mirrorLcn);
  m_mirrorRecordCount = mirrorRecords;

  record.Load(kRecordBoot);
  const NTFSNonresAttr& boot = ntfs_processor_cpp::NTFSPlainExtent(record, kAttrData);
  const unsigned long long bootSize = std::min<unsigned long long>(boot.dataSize.Get(), 0x80000000ull);
  if (bootSize < sectorSize)
    ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", kRecordBoot, kDamageNoOffset,
                                   "a boot file of %llu bytes", bootSize);
  ntfs_processor_cpp::NTFSFirstRun(*this, kRecordBoot, boot, lcn, length);
  if (lcn != 0)
    ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", kRecordBoot, kDamageNoOffset,
                                   "the boot file at cluster %llu, not 0", lcn);
  const unsigned long long clusterBytes = static_cast<unsigned long long>(blockSectors) * sectorSize;
  m_bootClusters = static_cast<unsigned int>(std::min(length, (bootSize + clusterBytes - 1) / clusterBytes));

  record.Load(kRecordVolume);
  if (!record.InUse())
    ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", kRecordVolume, kDamageNoOffset,
                                   "the volume's record is not in use");
  const NTFSAttrHeader* name = record.FindAttr(kAttrVolumeName, 0);
  if (name != nullptr && name->nonResident == 0) {
    const unsigned int units = std::min<unsigned int>(ResidentLength(*name) / 2, 32);
    const unsigned char* value = ResidentValue(*name);
    std::memset(label, 0, sizeof label);
    for (unsigned int i = 0; i < units; ++i) label[i] = Common::LoadLE16(value + 2 * i);
  }
}

void NTFSProcessor::LoadBitmap(Bitmap& out, unsigned long long bits, bool allowResident, File& file,
                               std::uint32_t type, const char16_t* name, std::uint32_t nameLength, unsigned int code,
                               const unsigned short* text) {
  const unsigned long long bytes = (bits + 7) / 8;
  FileRecord* holder = nullptr;
  const NTFSAttrHeader* attr = file.FindAttr(holder, type, 0, name, nameLength);
  if (attr == nullptr) throw Common::Error(COMMON_LOCATION, code, text);
  if (attr->nonResident == 0) {
    if (!allowResident || ResidentLength(*attr) < bytes) throw Common::Error(COMMON_LOCATION, code, text);
    out.Init(bits, 0);
    std::memcpy(out.Bits(), ResidentValue(*attr), static_cast<std::size_t>(bytes));
    return;
  }
  const auto& non = reinterpret_cast<const NTFSNonresAttr&>(*attr);
  if (attr->attrFlags.Get() != 0 || non.dataSize.Get() < bytes) throw Common::Error(COMMON_LOCATION, code, text);
  if (bits == 0) {
    out.Init(0, 0);
    return;
  }
  // The bitmap's bytes are bounded by what its runs map inside the volume;
  // each run is checked before its sectors are read.
  const unsigned long long sectors = (bytes + sectorSize - 1) / sectorSize;
  AlignedBuffer buffer;
  buffer.Allocate(static_cast<std::size_t>(sectors * sectorSize), std::max(sectorSize, 8u));
  unsigned long long done = 0;
  unsigned long long vcn = 0;
  while (done < sectors) {
    attr = file.FindAttr(holder, type, vcn, name, nameLength);
    if (attr == nullptr || attr->nonResident == 0) throw Common::Error(COMMON_LOCATION, code, text);
    Runlist runs(*this, *attr);
    unsigned long long lcn = 0;
    unsigned long long length = 0;
    const unsigned long long start = vcn;
    while (done < sectors && runs.GetRun(lcn, length)) {
      if (lcn == kNone) throw Common::Error(COMMON_LOCATION, code, text);
      const unsigned long long count = std::min(sectors - done, length * blockSectors);
      Read(lcn * blockSectors, count, buffer.Data() + done * sectorSize);
      done += count;
      vcn += length;
    }
    if (vcn == start && done < sectors) throw Common::Error(COMMON_LOCATION, code, text);
  }
  out.Init(bits, 0);
  std::memcpy(out.Bits(), buffer.Data(), static_cast<std::size_t>(bytes));
  // Bits beyond the count stay clear.
  if (bits % 8 != 0) out.Bits()[bytes - 1] &= static_cast<unsigned char>((1u << (bits % 8)) - 1);
}

void NTFSProcessor::LoadMFTBitmap() {
  FileRecord mft(*this);
  mft.Load(kRecordMFT);
  File file(mft);
  LoadBitmap(m_mftBitmap, m_mftRecordCount, false, file, kAttrBitmap, nullptr, 0, CorruptMFTBitmap::kCode,
             TEXT_RESERR_CorruptMFTBitmap);
  if (m_mftBitmap.Count() < 16)
    ThrowDamage<CorruptMFTBitmap>(COMMON_LOCATION, "MFT bitmap", kDamageSingle, kDamageNoOffset,
                                  "%llu bits, fewer than the 16 system records",
                                  static_cast<unsigned long long>(m_mftBitmap.Count()));
  for (unsigned int i = 0; i < 16; ++i)
    if (!m_mftBitmap.Get(i))
      ThrowDamage<CorruptMFTBitmap>(COMMON_LOCATION, "MFT record", i, kDamageNoOffset,
                                    "a system record marked free in the MFT bitmap");
}

unsigned long long NTFSProcessor::LoadRunlist(StoredRunlist& out, File& file, std::uint32_t type,
                                              const char16_t* name, std::uint32_t nameLength) {
  FileRecord* holder = nullptr;
  unsigned long long vcn = 0;
  unsigned long long dataSize = 0;
  for (;;) {
    const NTFSAttrHeader* attr = file.FindAttr(holder, type, vcn, name, nameLength);
    if (attr == nullptr) return vcn == 0 ? 0 : dataSize;
    if (attr->nonResident == 0) return 0;
    if (vcn == 0) {
      if (attr->attrFlags.Get() != 0) return 0;
      dataSize = reinterpret_cast<const NTFSNonresAttr&>(*attr).dataSize.Get();
    }
    Runlist runs(*this, *attr);
    unsigned long long lcn = 0;
    unsigned long long length = 0;
    const unsigned long long start = vcn;
    while (runs.GetRun(lcn, length)) {
      if (lcn == kNone) return 0;
      if (length > kNone - vcn)
        ThrowDamage<CorruptRunList>(COMMON_LOCATION, "MFT record",
                                    holder != nullptr ? holder->Number() : file.Base().Number(), kDamageNoOffset,
                                    "a run of %llu clusters at VCN %llu overflows", length, vcn);
      out.Add(vcn, lcn, length);
      vcn += length;
    }
    if (vcn == start) return dataSize;
  }
}

void NTFSProcessor::SetFileFilterBitmap(const Bitmap& bitmap) {
  m_filterBitmap = bitmap;
  m_filterActive = true;
}

void NTFSProcessor::GetFilterBitmap(Bitmap& bitmap) {
  Bitmap previous = bitmap;
  bitmap = m_filterBitmap;
  m_filterBitmap = previous;
  // The filter went with its bitmap: a later reading reads the whole volume
  // rather than one that keeps nothing.
  m_filterActive = false;
}

}  // namespace resizer

void EnableNTFS() {
  resizer::RegisterCreator(FsType::kNtfs, &resizer::Registrator<resizer::NTFSProcessor>::Create);
}
