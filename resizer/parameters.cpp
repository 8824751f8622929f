#include "resizer/parameters.h"

#include <algorithm>
#include <new>

namespace parameters_cpp { namespace {
constexpr unsigned int kSchemeGroupBits = 0x10 | 0x20;
} }  // namespace parameters_cpp

void FreeFormatParameters(const FormatParameters& params) { delete[] params.MergeDirName; }

void FreeGroupParameters(const GroupParameters& params) { delete[] params.Members; }

void FreeExtraPartitionParameters(const ExtraPartitionParameters& params) {
  if ((params.PSType & parameters_cpp::kSchemeGroupBits) != 0) ::operator delete(params.Raid.Members);
}

void FreeRaidParameters(RaidParameters& params) {
  ::operator delete(params.Members);
  params.Members = nullptr;
  params.MemberCount = 0;
}

void CopyRaidParameters(RaidParameters& to, const RaidParameters& from) {
  RaidParameters copy;
  copy.Type = from.Type;
  if (from.MemberCount != 0 && from.Members != nullptr) {
    size_t extents = 0;
    for (unsigned int i = 0; i < from.MemberCount; ++i)
      if (from.Members[i].Extents != nullptr) extents += from.Members[i].ExtentCount;
    static_assert(sizeof(RaidMember) % alignof(RaidExtent) == 0);
    void* block = ::operator new(from.MemberCount * sizeof(RaidMember) + extents * sizeof(RaidExtent));
    auto* members = static_cast<RaidMember*>(block);
    auto* next = reinterpret_cast<RaidExtent*>(members + from.MemberCount);
    for (unsigned int i = 0; i < from.MemberCount; ++i) {
      const RaidMember& src = from.Members[i];
      const unsigned int count = src.Extents != nullptr ? src.ExtentCount : 0;
      new (members + i) RaidMember{src.Value, count, count != 0 ? next : nullptr};
      for (unsigned int k = 0; k < count; ++k) new (next++) RaidExtent(src.Extents[k]);
    }
    copy.MemberCount = from.MemberCount;
    copy.Members = members;
  }
  to = copy;
}

void CopyExtraPartitionParameters(ExtraPartitionParameters& to, const ExtraPartitionParameters& from) {
  RaidParameters raid;
  if ((from.PSType & parameters_cpp::kSchemeGroupBits) != 0) CopyRaidParameters(raid, from.Raid);
  to = from;
  to.Raid = raid;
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
