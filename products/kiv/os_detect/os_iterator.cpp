#include "products/kiv/os_detect/os_iterator.h"

#include <cstring>
#include <vector>

#include "fdisk/ver2c/fs_type.h"
#include "file/file.h"
#include "products/kiv/cfg_os/os_loader.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/kiv_da/supp.h"

namespace kiv {

namespace os_iterator_cpp { namespace {

constexpr int kUnreadableLoader = kOsLoaderKivload;  // 12

bool SameIdentifier(std::unique_ptr<partition_identifier> a, std::unique_ptr<partition_identifier> b) {
  return a && b && a->IsEqu(b.get());
}

} }  // namespace os_iterator_cpp

bool CompareOsPredicate::operator()(const os_info_impl& listed) const {
  const partition_info* listedBoot = listed.GetBootPartition();
  const partition_info* candidateBoot = m_candidate->GetBootPartition();
  if (!listedBoot || !candidateBoot) return false;
  if (!os_iterator_cpp::SameIdentifier(listedBoot->GetIdentifier(), candidateBoot->GetIdentifier())) return false;
  const partition_info* listedSystem = listed.GetSystemPartition();
  const partition_info* candidateSystem = m_candidate->GetSystemPartition();
  if (!listedSystem || !candidateSystem) return false;
  if (!os_iterator_cpp::SameIdentifier(listedSystem->GetIdentifier(), candidateSystem->GetIdentifier())) return false;
  return listed.GetSystemRoot() == m_candidate->GetSystemRoot();
}

os_iterator_impl::os_iterator_impl(const computer_info* computer, const pit_identifier* pit)
    : m_computer(computer ? computer->Clone() : nullptr),
      m_pit(pit ? pit->Clone() : nullptr),
      m_helper(m_computer.get(), m_pit.get()),
      m_position(m_list.end()) {}

os_iterator_impl::~os_iterator_impl() = default;

const os_info* os_iterator_impl::GetOs() const { return m_position == m_list.end() ? nullptr : &*m_position; }

bool os_iterator_impl::IsValid() const { return m_position != m_list.end(); }

void os_iterator_impl::Next() {
  if (m_position != m_list.end()) ++m_position;
}

void os_iterator_impl::AddOs(const os_info_impl& record) {
  const CompareOsPredicate same(&record);
  for (const os_info_impl& listed : m_list)
    if (same(listed)) return;
  const bool wasEmpty = m_list.empty();
  m_list.emplace_back(record);
  if (wasEmpty) m_position = m_list.begin();
  DebugTrace("New OS added - %s", GetAnsiByFileString(record.GetName()).c_str());
}

int os_iterator_impl::DetectLoaderType(partition_info* partition) {
  const unsigned int sectorSize = partition->GetSectorSize();
  if (sectorSize == 0) {
    DebugTrace("sectorSize is zero!");
    return os_iterator_cpp::kUnreadableLoader;
  }
  // The classification always looks at 512 bytes; a shorter sector leaves
  // the rest zero rather than reading past the buffer.
  std::vector<char> buffer(sectorSize < 512 ? 512 : sectorSize, 0);
  if (!partition->IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 1).IsSuccess()) {
    DebugTrace("Bootsector read error!");
    return os_iterator_cpp::kUnreadableLoader;
  }
  return DetectLoaderType(partition, buffer.data());
}

int os_iterator_impl::DetectLoaderType(const partition_info* partition, const char* bootSector) {
  const std::string sector(bootSector, 512);
  switch (static_cast<int>(partition->GetFsType())) {
    case 12:
      return DetectOsLoaderTypeOnFat16(sector);
    case 13:
      return DetectOsLoaderTypeOnFat32(sector);
    case 10:
      return DetectOsLoaderTypeOnNtfs(sector);
    default:
      return DetectOsLoaderTypeOnOther(sector);
  }
}

}  // namespace kiv
