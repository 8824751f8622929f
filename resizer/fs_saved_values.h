#pragma once

// The per-file-system area of PartitionParameters (FSSpecific) as sector
// images store it. Processors without a saved layout of their own fill these
// through LoadFSSpecific/StoreFSSpecific; the image parameter records carry
// the fields without interpreting them.

#include <cstring>
#include <type_traits>

#include "resizer/parameters.h"

namespace resizer {

struct JfsImageFields {
  unsigned long long Value153;
  unsigned long long Value154;
};

// ext2/3/4 keep their own saved layout (resizer/ext2fs, ExtSavedInformation);
// the image stores its highest used sector, required blocks and the large-
// and huge-file flags from these offsets.
namespace ExtImageOffsets {
constexpr unsigned int kHighestUsedSectors = 0;  // u64
constexpr unsigned int kRequiredBlocks = 8;      // u64
constexpr unsigned int kLargeFile = 24;          // byte
constexpr unsigned int kHugeFile = 25;           // byte
}  // namespace ExtImageOffsets

// HFS+ and HFSX. A tree word holds the node size in its low half and the
// node count in its high half.
struct HfsImageFields {
  unsigned int UserBlocks;            // record 194
  unsigned long long ExtentsTree;     // record 216
  unsigned long long CatalogTree;     // record 217
  unsigned long long AttributesTree;  // record 218
  unsigned int StartupBlocks;         // record 219
  unsigned int VolumeAttributes;      // record 220
  unsigned int JournalInfoBlock;      // record 221
};

struct NtfsImageFields {
  // One value per cluster size 2^i x sectors per cluster up to 128 sectors.
  unsigned long long RequiredBlocks[8];
  unsigned long long Value108[6];  // records 108 to 113
  unsigned long long Value100;
  bool Flag53;
};

struct FatImageFields {
  unsigned long long Area[4];
  unsigned char Value55;
};

template <class T>
T LoadFSSpecific(const PartitionParameters& params) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(params.FSSpecific));
  T fields;
  std::memcpy(&fields, params.FSSpecific, sizeof fields);
  return fields;
}

template <class T>
void StoreFSSpecific(PartitionParameters& params, const T& fields) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(params.FSSpecific));
  std::memcpy(params.FSSpecific, &fields, sizeof fields);
}

}  // namespace resizer
