#include "fdisk/easy_vol.h"

#include <vector>

#include "fdisk/holder_lookup.h"
#include "fdisk/part_id.h"
#include "fdisk/stddisk.h"
#include "fdisk/vol_handler.h"
#include "resizer/parameters.h"

holder_easy_vol::holder_easy_vol(stddisk* disk, unsigned int count, vol_location* locations,
                                 unsigned long long size, const FdiskGuid* guid, unsigned int id)
    : holder(disk, 0, size, 0, nullptr),
      BasePartitionHolder(id ? id : GeneratePartitionIdOld()),
      m_guid(guid ? std::make_unique<FdiskGuid>(*guid) : nullptr) {
  SetVolLocations(count, locations);
}

holder_easy_vol::holder_easy_vol(stddisk* disk, unsigned int count, vol_location* locations, vol_handler* handler,
                                 unsigned int schemeType)
    : holder(disk, 0, handler ? handler->GetMaxAbsSector() + 1 : 0, 0, nullptr),
      BasePartitionHolder(GeneratePartitionIdOld()),
      m_schemeType(schemeType) {
  SetVolLocations(count, locations);
  holder::SetVolHandler(handler);
  if (!handler) return;
  char letter = 0;
  if (handler->VolGetLetter(letter).Failed()) letter = 0;
  const FdiskGuid* guid = nullptr;
  if (handler->VolGetGuid(guid).IsSuccess() && guid) m_guid = std::make_unique<FdiskGuid>(*guid);
  BasePartitionHolder::SetVolLetter(letter);
}

holder_easy_vol::holder_easy_vol(const holder_easy_vol& source)
    : holder(&source),
      BasePartitionHolder(static_cast<const holder*>(&source)),
      m_savedLetter(source.m_savedLetter),
      m_guid(source.m_guid ? std::make_unique<FdiskGuid>(*source.m_guid) : nullptr),
      m_schemeType(source.m_schemeType) {}

holder_easy_vol::~holder_easy_vol() {
  if (stddisk* disk = GetDisk()) {
    if (disk->GetHolderList().Contains(this)) disk->GetHolderList().Remove(this);
    if (disk->GetOrigHolderList().Contains(this)) disk->GetOrigHolderList().Remove(this);
  }
  holder::SetVolHandler(nullptr);
}

holder* holder_easy_vol::Clone() const {
  auto* copy = new holder_easy_vol(*this);
  if (vol_handler* handler = GetVolHandler()) {
    handler->AddRef();
    copy->SetVolHandler(handler);
  }
  copy->SetVolLetterOrig(GetVolLetter());
  copy->m_stale = m_stale;
  return copy;
}

void holder_easy_vol::SetUserData(std::shared_ptr<user_holder_data> data) {
  BasePartitionHolder::SetUserData(std::move(data));
}

void holder_easy_vol::CloneEvData(bool restore) {
  if (!restore) {
    m_savedLetter = GetVolLetter();
    std::shared_ptr<user_holder_data> data = GetUserData();
    m_savedUserData = data ? data->Clone() : nullptr;
    return;
  }
  SetVolLetter(m_savedLetter);
  SetUserData(m_savedUserData ? m_savedUserData->Clone() : nullptr);
}

Fdisk::SimpleDisk* holder_easy_vol::GetIoDisk() const { return GetVolHandler(); }

void holder_easy_vol::SetVolLetterOrig(char letter) {
  BasePartitionHolder::SetVolLetter(letter);
  m_savedLetter = letter;
}

bool holder_easy_vol::Fill(ExtraPartitionParameters& params) const {
  unsigned int count = 0;
  const vol_location* locations = nullptr;
  GetVolLocations(count, locations);
  if (!locations || count == 0) return false;
  std::vector<RaidExtent> extents(count);
  for (unsigned int i = 0; i < count; ++i) {
    const stddisk* disk = GetDiskById(locations[i].diskId);
    if (!disk) return false;
    extents[i].Start = locations[i].first;
    extents[i].Size = locations[i].count;
    extents[i].DiskNumber = disk->GetNumber();
  }
  RaidMember member;
  member.Value = 1;
  member.ExtentCount = count;
  member.Extents = extents.data();
  ExtraPartitionParameters record;
  // Scheme 0x40 is not one the imaging core reads; its volumes carry their
  // extents like those of scheme 0x20.
  record.PSType = m_schemeType == 0x40 ? 0x20 : m_schemeType;
  record.Raid.Type = 0;
  record.Raid.MemberCount = 1;
  record.Raid.Members = &member;
  CopyExtraPartitionParameters(params, record);
  return true;
}
