#include "products/kiv/kiv_da/computer_helper.h"

#include "common/text_table.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/kiv_da/kiv_errors.h"

namespace kiv {
namespace computer_helper_cpp { namespace {

// The computer's own disks, with those of other points in time left out.
class WrappedDiskIterator : public disk_iterator {
 public:
  WrappedDiskIterator(const pit_identifier* pit, std::unique_ptr<disk_iterator> disks)
      : m_pit(pit), m_disks(std::move(disks)) {
    Position();
  }

  bool IsValid() const override { return m_current != nullptr; }
  void Next() override {
    if (m_disks) m_disks->Next();
    m_current.reset();
    Position();
  }
  std::unique_ptr<disk_info> GetObject() const override { return m_current ? m_current->Clone() : nullptr; }

 private:
  void Position() {
    if (!m_disks) return;
    for (; m_disks->IsValid(); m_disks->Next()) {
      std::unique_ptr<disk_info> disk = m_disks->GetObject();
      if (disk && (!m_pit || IsPitContainsDisk(m_pit, disk.get()))) {
        m_current = std::move(disk);
        return;
      }
    }
  }

  const pit_identifier* m_pit;
  std::unique_ptr<disk_iterator> m_disks;
  std::unique_ptr<disk_info> m_current;
};

} }  // namespace computer_helper_cpp

ComputerInfoHelper::ComputerInfoHelper(const computer_info* computer, const pit_identifier* pit)
    : m_computer(computer), m_pit(pit) {
  if (!m_computer) throw Common::Error(COMMON_LOCATION, kKivFailedOpenComputer, TEXT_KIV_FAILED_OPEN_COMPUTER);
}

std::unique_ptr<disk_iterator> ComputerInfoHelper::GetIterator() const {
  return std::make_unique<computer_helper_cpp::WrappedDiskIterator>(m_pit, m_computer->GetIterator());
}

std::unique_ptr<disk_info> ComputerInfoHelper::GetDiskByBiosNumber(unsigned int number) const {
  return m_computer->GetDiskByBiosNumber(number, m_pit);
}

std::unique_ptr<partition_info> ComputerInfoHelper::GetPartitionByLetter(char letter, letter_order order) const {
  return m_computer->GetPartitionByLetter(letter, order);
}

}  // namespace kiv
