#pragma once

// A snapshot over a plain partition whose snapshot names open files: the
// incremental hashes leave such files unhashed. Header-only.

#include <algorithm>
#include <utility>
#include <vector>

#include "resizer/parameters.h"
#include "resizer/snapshot_bitmap.h"

namespace Testing {

class OpenFilesSnapshot : public resizer::SnapshotEmulation {
 public:
  OpenFilesSnapshot(const PartitionParameters& partition, std::vector<unsigned long long> open)
      : SnapshotEmulation(partition), m_open(std::move(open)) {}
  Common::Error GetOpenFiles(unsigned long long*& list, unsigned int& count) override {
    list = new unsigned long long[m_open.size()];
    std::copy(m_open.begin(), m_open.end(), list);
    count = static_cast<unsigned int>(m_open.size());
    return Common::Error();
  }

 private:
  std::vector<unsigned long long> m_open;
};

}  // namespace Testing
