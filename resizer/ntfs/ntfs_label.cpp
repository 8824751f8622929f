// What the NTFS processor writes outside a resize: the volume label and the
// dirty flag in $Volume, and the boot sectors of a restored volume.

#include <algorithm>
#include <cstring>

#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

bool NTFSProcessor::DoSetVolumeLabel(const unsigned short* text) {
  FileRecord record(*this);
  record.Load(kRecordVolume);
  NTFSAttrHeader* attr = record.FindAttr(kAttrVolumeName, 0);
  if (attr == nullptr || attr->nonResident != 0) return false;
  const std::uint32_t bytes = LabelLength(text);
  const std::uint32_t valueOffset = reinterpret_cast<NTFSResidentAttr*>(attr)->valueOffset.Get();
  try {
    attr = record.ResizeAttribute(attr, valueOffset + bytes, false);
  } catch (const FullCopyingRequired&) {
    return false;
  }
  reinterpret_cast<NTFSResidentAttr*>(attr)->valueLength.Set(bytes);
  unsigned char* value = ResidentValue(*attr);
  for (std::uint32_t i = 0; i < bytes / 2; ++i) Common::StoreLE16(value + 2 * i, text[i]);
  record.Save();
  return true;
}

void NTFSProcessor::SetForceCheckFlag() {
  FileRecord record(*this);
  record.Load(kRecordVolume);
  NTFSAttrHeader* attr = record.FindAttr(kAttrVolumeInformation, 0);
  if (attr == nullptr || attr->nonResident != 0 || ResidentLength(*attr) <= 11) return;
  unsigned char* flags = ResidentValue(*attr) + 10;
  Common::StoreLE16(flags, static_cast<std::uint16_t>(Common::LoadLE16(flags) | kVolumeDirty));
  record.Save();
}

void NTFSProcessor::SetVolumeLabel(const FormatParameters& format) {
  MinimalReadControlStructures();
  // A label half written would leave $Volume and its mirror apart.
  DisableCancel();
  if (!format.SetVolumeLabel) return;
  if (!DoSetVolumeLabel(format.VolumeLabel)) throw UnableToSetVolumeLabel(COMMON_LOCATION);
  const std::uint32_t units = LabelLength(format.VolumeLabel) / 2;
  std::memset(label, 0, sizeof label);
  std::copy(format.VolumeLabel, format.VolumeLabel + units, label);
}

void NTFSProcessor::FixAfterRestore(const FormatParameters& format) {
  AlignedBuffer buffer;
  buffer.Allocate(sectorSize, std::max(sectorSize, 8u));
  Read(0, 1, buffer.Data());
  auto& boot = *reinterpret_cast<NTFSBootSector*>(buffer.Data());
  // The count the image brought back stands when it states these very
  // clusters: a volume one sector short of its partition (as mkntfs and
  // Windows make it) keeps that count, and the restore its source's bytes.
  const unsigned long long stated = boot.totalSectors.Get();
  if (stated / blockSectors != blockCount || stated >= partitionSectors) boot.totalSectors.Set(blockCount * blockSectors);
  if (!format.DoNotFixGeometry) {
    const unsigned int geometry = GetGeometry();
    Common::StoreLE32(buffer.Data() + 24, geometry);
    Common::StoreLE32(buffer.Data() + 28, static_cast<std::uint32_t>(firstSector - format.ExtPartitionStart));
  }
  Write(0, 1, buffer.Data());
  // The backup boot sector lies on the middle cluster of a volume that
  // keeps it there. The partition's last sector gets a copy all the same
  // when it lies past the clusters: today's systems and checkers look for
  // the backup there alone, and a restore that leaves it out hands them a
  // volume without one.
  const unsigned long long last = partitionSectors - 1;
  if (m_backupBootInMiddle) Write(blockCount / 2 * blockSectors, 1, buffer.Data());
  if (!m_backupBootInMiddle || last >= blockCount * blockSectors) {
    // That sector lies past the file system's own sectors, which bound
    // every other write.
    const unsigned long long bound = fsSectors;
    if (last >= fsSectors && last < partitionSectors) fsSectors = last + 1;
    try {
      Write(last, 1, buffer.Data());
    } catch (...) {
      fsSectors = bound;
      throw;
    }
    fsSectors = bound;
  }
  if (m_filterActive) {
    // The image left files out: their records and index entries still
    // name clusters that were never restored.
    MinimalReadControlStructures();
    DeleteExcludedFiles();
  }
}

}  // namespace resizer
