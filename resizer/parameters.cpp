#include "resizer/parameters.h"

#include <algorithm>

namespace {
constexpr unsigned int kSchemeGroupBits = 0x10 | 0x20;
}

void FreeFormatParameters(const FormatParameters& params) { delete[] params.MergeDirName; }

void FreeGroupParameters(const GroupParameters& params) { delete[] params.Members; }

void FreeExtraPartitionParameters(const ExtraPartitionParameters& params) {
  if ((params.PSType & kSchemeGroupBits) != 0) delete[] params.Raid.Members;
}

void CopyGroupParameters(GroupParameters& to, const GroupParameters& from) {
  unsigned int* members = nullptr;
  if (from.MemberCount != 0 && from.Members != nullptr) {
    members = new unsigned int[from.MemberCount];
    std::copy(from.Members, from.Members + from.MemberCount, members);
  }
  to = from;
  to.Members = members;
}

namespace resizer {

unsigned int MetadataSize(const PartitionParameters& params) {
  const int type = static_cast<int>(params.FSType);
  if (type == 12) return params.ReservedSectors + params.FATCount * params.FATSize + params.RootSize;
  if (type == 13) return params.ReservedSectors + params.FATCount * params.FATSize;
  return 0;
}

}  // namespace resizer
