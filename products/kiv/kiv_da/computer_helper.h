#pragma once

// The disks of a computer restricted to one archive point in time: a disk
// passes when no point in time is given, or when its own point-in-time
// identifier equals the given one. Held by value; it keeps pointers to the
// computer and the point in time, which must outlive it.

#include "products/kiv/kiv_da/kiv_da.h"

namespace kiv {

class ComputerInfoHelper {
 public:
  // Throws 0x600001 (TEXT_KIV_FAILED_OPEN_COMPUTER) when `computer` is null.
  ComputerInfoHelper(const computer_info* computer, const pit_identifier* pit);

  // Positioned on the first disk that passes.
  std::unique_ptr<disk_iterator> GetIterator() const;
  std::unique_ptr<disk_info> GetDiskByBiosNumber(unsigned int number) const;
  // No point-in-time restriction.
  std::unique_ptr<partition_info> GetPartitionByLetter(char letter, letter_order order) const;

 private:
  const computer_info* m_computer;
  const pit_identifier* m_pit;
};

}  // namespace kiv
