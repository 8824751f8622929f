#pragma once

// Small helpers every Windows boot repair of the boot restore shares: the
// BIOS repairs here and the UEFI ones in uefi_boot/.

#include <memory>
#include <string>

#include "common/error.h"
#include "common/text.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/kiv_da/kiv_da.h"
#include "products/kiv/os_enum/trace_description.h"

namespace kiv::repair_support {

// An error of this repair, carrying the cause it stems from.
inline Common::Error Raise(unsigned long long location, unsigned int code, const std::string& text,
                           const Common::Error& cause = Common::Error()) {
  Common::Error e(location, code, text.c_str());
  if (cause.Failed()) e.AddSuberror(cause);
  return e;
}

inline void Trace(const std::string& text) { DoMessage(Common::Utf8ToWString(text)); }

inline std::string Named(const partition_info& partition) { return GetPartitionPlace(&partition); }

// A mounted root folder released with "DMNT" however the scope is left.
struct MountedRoot {
  explicit MountedRoot(const partition_info& partition) : root(partition.MountRootFolder()) {}
  ~MountedRoot() { ReleaseRootFolder(root); }
  MountedRoot(const MountedRoot&) = delete;
  MountedRoot& operator=(const MountedRoot&) = delete;
  std::unique_ptr<rio_dir> root;
};

}  // namespace kiv::repair_support
