#pragma once

// One UEFI boot entry of a partition as the classic model hands it over
// between a computer's platform and its callers; the model only passes such
// records through.

#include <vector>

#include "common/error.h"

struct BootEntryInformation {
  Common::WString description;  // the load option's description
  Common::WString path;         // the load option's file path
  std::vector<unsigned char> additionalInfo;  // the entry's optional data

  friend bool operator==(const BootEntryInformation&, const BootEntryInformation&) = default;
};
