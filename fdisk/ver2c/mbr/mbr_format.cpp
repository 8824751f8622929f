#include "fdisk/ver2c/mbr/mbr_format.h"

#include "fdisk/ver2c/mbr/partition_types.h"

namespace Fdisk {
namespace Mbr {

bool PartitionTableData::IsExtensionValid() const {
  if (Le::Get16(&m_bytes[kBlockExtLength]) != kExtensionSize) return false;
  unsigned int sum = 0;
  for (std::size_t i = 0; i < kExtensionSize; ++i) sum += m_bytes[i];
  return (sum & 0xFF) == 0;
}

void PartitionTableData::SetHiddenType(unsigned int slot, unsigned int type) {
  m_bytes[kBlockHiddenTypes + slot] = static_cast<unsigned char>(type);
  m_bytes[kBlockCheckByte] = 0;
  Le::Put16(&m_bytes[kBlockExtLength], kExtensionSize);
  unsigned int sum = 0;
  for (std::size_t i = 0; i < kExtensionSize; ++i) sum += m_bytes[i];
  m_bytes[kBlockCheckByte] = static_cast<unsigned char>(0x100 - (sum & 0xFF));
}

bool PartitionTableData::IsEmpty() const {
  for (unsigned int i = 0; i < kSlots; ++i) {
    if (!GetEntry(i).IsFree()) return false;
  }
  return true;
}

unsigned int PartitionTableData::GetFreeIndex(bool data) const {
  static constexpr unsigned int kData[kSlots] = {0, 1, 2, 3};
  static constexpr unsigned int kLink[kSlots] = {1, 2, 3, 0};
  for (unsigned int slot : data ? kData : kLink) {
    if (GetEntry(slot).IsFree()) return slot;
  }
  return kNoSlot;
}

DecodedType DecodeType(unsigned int storedType, unsigned int recordByte) {
  DecodedType d;
  if (recordByte != 0) {
    if (storedType == kTypeHiddenMarker) {
      d.mode = HiddenModeHidden;
      d.type = recordByte;
    } else if (storedType == 0) {
      d.mode = HiddenModeConcealed;
      d.type = recordByte;
    } else {
      d.type = storedType;
    }
    return d;
  }
  const unsigned int unhidden = storedType & ~kTypeHiddenBit & 0xFF;
  if ((storedType & kTypeHiddenBit) && IsPartitionTypeHidable(unhidden)) {
    d.mode = HiddenModeHidden;
    d.type = unhidden;
  } else {
    d.type = storedType;
  }
  return d;
}

EncodedType EncodeType(unsigned int type, HiddenMode mode) {
  EncodedType e;
  switch (mode) {
    case HiddenModeVisible:
      e.stored = type;
      break;
    case HiddenModeHidden:
      if (IsPartitionTypeHidable(type)) {
        e.stored = type | kTypeHiddenBit;
      } else {
        e.stored = kTypeHiddenMarker;
        e.record = type;
      }
      break;
    case HiddenModeConcealed:
      e.stored = 0;
      e.record = type;
      break;
  }
  return e;
}

unsigned int AdjustTypeForLimit(unsigned int type, bool inMbr, bool beyondLimit) {
  if (inMbr && beyondLimit) {
    switch (type) {
      case 0x05: return 0x0F;
      case 0x0B: return 0x0C;
      case 0x04: return 0x0E;
      default: return type;
    }
  }
  switch (type) {
    case 0x0F: return 0x05;
    case 0x0C: return 0x0B;
    case 0x0E: return 0x04;
    default: return type;
  }
}

}  // namespace Mbr
}  // namespace Fdisk
