#include "products/kiv/kiv_da/base.h"

#include <cctype>
#include <cstring>

#include "fdisk/da_services.h"
#include "products/kiv/kiv_da/computer_helper.h"

namespace kiv {
namespace base_cpp { namespace {

// The first object of the iterator that `match` accepts. A null iterator is
// an empty sequence; everything looked at and not returned is deleted.
template <class T, class Iterator, class Match>
std::unique_ptr<T> FirstOf(std::unique_ptr<Iterator> it, Match&& match) {
  if (!it) return nullptr;
  for (; it->IsValid(); it->Next()) {
    std::unique_ptr<T> object = it->GetObject();
    if (object && match(*object)) return object;
  }
  return nullptr;
}

// The first partition of any disk of the iterator that `match` accepts.
template <class Match>
std::unique_ptr<partition_info> FirstPartitionOf(std::unique_ptr<disk_iterator> disks, Match&& match) {
  if (!disks) return nullptr;
  for (; disks->IsValid(); disks->Next()) {
    std::unique_ptr<disk_info> disk = disks->GetObject();
    if (!disk) continue;
    if (auto found = FirstOf<partition_info>(disk->GetIterator(), match)) return found;
  }
  return nullptr;
}

bool SameLetter(char a, char b) {
  return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
}

bool IsZero(const GUID& guid) { return guid == GUID(); }

} }  // namespace base_cpp

std::unique_ptr<computer_info> computers_workspace_base::GetLocalComputer() const {
  return base_cpp::FirstOf<computer_info>(GetIterator(), [](const computer_info& c) { return c.IsLocal(); });
}

std::unique_ptr<partition_info> computer_info_base::GetPartitionByLetter(char letter, letter_order order) const {
  return base_cpp::FirstPartitionOf(GetIterator(),
                          [&](const partition_info& p) { return base_cpp::SameLetter(p.GetLetter(order), letter); });
}

std::unique_ptr<partition_info> computer_info_base::GetPartitionByAssignedLetter(char letter) const {
  return base_cpp::FirstPartitionOf(GetIterator(),
                          [&](const partition_info& p) { return base_cpp::SameLetter(p.GetAssignedLetter(), letter); });
}

std::unique_ptr<partition_info> computer_info_base::GetPartitionByGuid(const GUID& guid,
                                                                       const pit_identifier* pit) const {
  // A partition without a GUID (every MBR partition) is passed over, not
  // taken as the end of the disk: the dynamic volumes that follow the basic
  // partitions carry GUIDs of their own.
  if (base_cpp::IsZero(guid)) return nullptr;
  return base_cpp::FirstPartitionOf(ComputerInfoHelper(this, pit).GetIterator(),
                          [&](const partition_info& p) { return p.GetGuid() == guid; });
}

std::unique_ptr<disk_info> computer_info_base::GetDiskByGuid(const GUID& guid, const pit_identifier* pit) const {
  return base_cpp::FirstOf<disk_info>(ComputerInfoHelper(this, pit).GetIterator(),
                            [&](const disk_info& d) { return d.GetGuid() == guid; });
}

std::unique_ptr<disk_info> computer_info_base::GetDiskByBiosNumber(unsigned int number,
                                                                   const pit_identifier* pit) const {
  return base_cpp::FirstOf<disk_info>(ComputerInfoHelper(this, pit).GetIterator(),
                            [&](const disk_info& d) { return d.GetBiosNumber() == number; });
}

std::unique_ptr<disk_info> computer_info_base::GetDiskByNtSerial(unsigned int serial,
                                                                 const pit_identifier* pit) const {
  return base_cpp::FirstOf<disk_info>(ComputerInfoHelper(this, pit).GetIterator(),
                            [&](const disk_info& d) { return d.GetNtSerial() == serial; });
}

std::unique_ptr<partition_info> disk_info_base::GetPartitionByBegin(unsigned long long sector) const {
  return base_cpp::FirstOf<partition_info>(GetIterator(), [&](const partition_info& p) { return p.GetBegin() == sector; });
}

std::unique_ptr<partition_info> disk_info_base::GetPartitionBySector(unsigned long long sector) const {
  return base_cpp::FirstOf<partition_info>(GetIterator(), [&](const partition_info& p) {
    // sector - begin < size rather than sector < begin + size: the sum may
    // wrap on a damaged table.
    const unsigned long long begin = p.GetBegin();
    return begin <= sector && sector - begin < p.GetSize();
  });
}

std::unique_ptr<partition_info> disk_info_base::GetPartitionByNumber(number_order order, unsigned int number) const {
  return base_cpp::FirstOf<partition_info>(GetIterator(),
                                 [&](const partition_info& p) { return p.GetNumber(order) == number; });
}

unsigned long long partition_info_base::GetFsStartSector() const {
  const fs_type fs = GetFsType();
  if (fs != FsType::kFat16 && fs != FsType::kFat32) return 0;
  // 32-bit arithmetic, as the FAT fields themselves are.
  unsigned int start = GetBootSize() + GetFatSize() * GetFatCnt();
  if (fs == FsType::kFat16) start += (GetRootSize() + 15) >> 4;
  return start;
}

namespace base_cpp { namespace {

std::vector<unsigned char> CopyBytes(const void* bytes, unsigned int size) {
  const auto* first = static_cast<const unsigned char*>(bytes);
  return size && first ? std::vector<unsigned char>(first, first + size) : std::vector<unsigned char>();
}

} }  // namespace base_cpp

bin_computer_identifier::bin_computer_identifier(const void* bytes, unsigned int size)
    : m_bytes(base_cpp::CopyBytes(bytes, size)) {}
std::unique_ptr<computer_identifier> bin_computer_identifier::Clone() const {
  return std::make_unique<bin_computer_identifier>(*this);
}
bool bin_computer_identifier::IsEqu(const computer_identifier* other) const {
  return other && other->IsEquBin(this);
}
bool bin_computer_identifier::IsEquBin(const bin_computer_identifier* other) const {
  return other && other->m_bytes == m_bytes;
}

bin_disk_identifier::bin_disk_identifier(const void* bytes, unsigned int size) : m_bytes(base_cpp::CopyBytes(bytes, size)) {}
std::unique_ptr<disk_identifier> bin_disk_identifier::Clone() const {
  return std::make_unique<bin_disk_identifier>(*this);
}
bool bin_disk_identifier::IsEqu(const disk_identifier* other) const { return other && other->IsEquBin(this); }
bool bin_disk_identifier::IsEquBin(const bin_disk_identifier* other) const {
  return other && other->m_bytes == m_bytes;
}

bin_partition_identifier::bin_partition_identifier(const void* bytes, unsigned int size)
    : m_bytes(base_cpp::CopyBytes(bytes, size)) {}
std::unique_ptr<partition_identifier> bin_partition_identifier::Clone() const {
  return std::make_unique<bin_partition_identifier>(*this);
}
bool bin_partition_identifier::IsEqu(const partition_identifier* other) const {
  return other && other->IsEquBin(this);
}
bool bin_partition_identifier::IsEquBin(const bin_partition_identifier* other) const {
  return other && other->m_bytes == m_bytes;
}

}  // namespace kiv
