#include "da_api/da_helpers.h"

#include <algorithm>
#include <atomic>

#include "common/aligned_buffer.h"
#include "common/text_table.h"
#include "da_api/archive_computer.h"
#include "da_api/archive_image.h"
#include "da_api/da_callbacks.h"
#include "fdisk/classic_errors.h"
#include "fdisk/computer.h"
#include "fdisk/fs_types.h"
#include "fdisk/gpt_table.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/part_types.h"
#include "fdisk/stddisk.h"
#include "resizer/parameters.h"

namespace da_helpers_cpp { namespace {

volatile bool g_cancel = false;
bool g_fat32Letters = false;
bool g_type07Letters = false;

constexpr unsigned long long kWipeBufferBytes = 33554432;

} }  // namespace da_helpers_cpp

bool volatile* DaGetCancelFlag() { return &da_helpers_cpp::g_cancel; }

void DaSetLetterSwitches(bool fat32, bool type07) {
  da_helpers_cpp::g_fat32Letters = fat32;
  da_helpers_cpp::g_type07Letters = type07;
}
bool DaGetFat32LetterSwitch() { return da_helpers_cpp::g_fat32Letters; }
bool DaGetType07LetterSwitch() { return da_helpers_cpp::g_type07Letters; }

void SaveAreaInt(SavedArea& saved, const PartitionParameters* params) {
  if (!params) return;
  saved.disk = params->Disk;
  saved.sectorSize = params->SectorSize;
  saved.first = params->FirstSector;
  saved.size = params->Size;
}

void CopyParams(PartitionParameters* to, const PartitionParameters* from) {
  if (!to || !from || to == from) return;
  Fdisk::SimpleDisk* disk = to->Disk;
  const unsigned int sectorSize = to->SectorSize;
  const unsigned long long first = to->FirstSector;
  const unsigned long long size = to->Size;
  unsigned long long recorded[4];
  std::copy(std::begin(to->RecordedSectors), std::end(to->RecordedSectors), recorded);
  *to = *from;
  to->Disk = disk;
  to->SectorSize = sectorSize;
  to->FirstSector = first;
  to->Size = size;
  std::copy(recorded, recorded + 4, to->RecordedSectors);
}

unsigned char GetEffectiveMbrType(const FdiskGuid* gptType, unsigned char mbrType, const PartitionParameters* params,
                                  unsigned long long size) {
  if (mbrType != 0 && !IsTypeExtended(mbrType)) return mbrType;
  if (!gptType || IsGptTypeEmpty(*gptType) || IsGptTypeGeneral(*gptType)) {
    return params ? GetTypeByFs(params->FSType, false, size, params->FSOptions)
                  : GetTypeByFs(FsType::kNone, false, 0, 0);
  }
  return GetMbrTypeByGpt(*gptType);
}

unsigned char GetEffectiveMbrType(const holder* h, const PartitionParameters* params) {
  if (!h) return 0;
  if (!h->IsPartition()) return h->GetPartitionType();
  return GetEffectiveMbrType(h->GetGptPartitionType(), h->GetPartitionType(), params, h->GetSize());
}

bool IsReadWriteContents(const holder* h) {
  if (!h) return false;
  unsigned int count = 0;
  const vol_location* locations = nullptr;
  h->GetVolLocations(count, locations);
  for (unsigned int i = 0; i < count && locations; ++i) {
    if (locations[i].diskId == 0) continue;
    const stddisk* disk = GetDiskById(locations[i].diskId);
    if (!disk || !disk->IsReadWrite()) return false;
  }
  return true;
}

bool IsTypeLetter(unsigned char type) {
  if (IsTypeFat16(type)) return true;
  if (IsTypeFat32(type)) return da_helpers_cpp::g_fat32Letters;
  return type == 0x07 && da_helpers_cpp::g_type07Letters;
}

void GetFullBeginSize(const holder* h, unsigned long long& begin, unsigned long long& size) {
  begin = 0;
  size = 0;
  if (!h) return;
  begin = h->GetStart();
  size = h->GetSize();
  if (!h->IsPartition() || h->IsPrimary()) return;
  const holder* table = h->GetParent();
  if (table && table->GetStart() < begin) {
    size += begin - table->GetStart();
    begin = table->GetStart();
  }
}

void DeleteLetter(char& letter, da_computer*& computer) {
  if (computer && letter >= 'C' && letter <= 'Z' && (computer->GetStartupFlags() & kStartupHookedLetters))
    computer->SetCurrentFreeLetters(computer->GetCurrentFreeLetters() ^ (1u << (letter - 'C')));
  letter = 0;
  computer = nullptr;
}

unsigned int GetPhysicalSectorHint(const stddisk* disk, unsigned long long begin) {
  if (!disk) return 0;
  const unsigned int logical = disk->GetSectorSize();
  const unsigned int physical = disk->GetPhysicalSectorSize();
  const unsigned int offset = disk->GetLogicalSectorOffset();
  if (logical == 0 || physical <= logical || physical % logical != 0) return 0;
  const unsigned int ratio = physical / logical;
  return (offset + begin) % ratio == 0 ? ratio : 0;
}

Common::Error RestorePartition(resizer::BackupImageReader* reader, const holder* h, PartitionParameters& params,
                               FormatParameters& format) {
  // A partition whose stored parameters could not be read has no extent:
  // nothing is restored from it.
  if (const archive_partition_holder* archive = AsArchivePartition(h); archive && archive->GetLoadError().Failed())
    return archive->GetLoadError();
  const unsigned int index = GetArchivePartitionIndex(h);
  if (DaRestorePartitionCallBack callback = DaGetRestorePartitionCallBack()) {
    const RestorePartitionParamsForCallback record(reader, index, params, format);
    Common::Error error;
    callback(record, &error);
    return error;
  }
  return RestoreArchivePartition(reader, index, params, format);
}

bool WipeArea(Fdisk::SimpleDisk* disk, unsigned long long begin, unsigned long long count, unsigned int passes) {
  if (!disk) return false;
  if (count == 0 || passes == 0) return true;
  const unsigned int sectorSize = disk->GetSectorSize();
  if (sectorSize == 0 || sectorSize > da_helpers_cpp::kWipeBufferBytes) return false;
  const unsigned int total = static_cast<unsigned int>(count / 2);
  DaCallResizerCallBack(0, total, 0, 0);

  Common::AlignedBuffer buffer;
  if (buffer.Allocate(da_helpers_cpp::kWipeBufferBytes, sectorSize) != Common::AlignedBuffer::Result::kDone) return false;
  const unsigned long long block = da_helpers_cpp::kWipeBufferBytes / sectorSize;
  unsigned char fill = (passes % 2) ? 0x00 : 0xFF;
  for (unsigned int pass = 0; pass < passes; ++pass, fill = static_cast<unsigned char>(~fill)) {
    std::fill(buffer.Data(), buffer.Data() + buffer.Size(), fill);
    for (unsigned long long written = 0; written < count;) {
      if (*DaGetCancelFlag()) return true;
      const unsigned long long n = std::min(block, count - written);
      // A failed write is never taken for done, cancelled or not.
      if (disk->IoOp(Fdisk::DiskOpWrite, begin + written, buffer.Data(), n).Failed()) return false;
      written += n;
      const unsigned long long done = (written + static_cast<unsigned long long>(pass) * count) / passes;
      DaCallResizerCallBack(static_cast<unsigned int>(done / 2), total, 0, 0);
    }
  }
  return true;
}
