#pragma once

// Whether the system's SMB client (testing/ksamba, pointed at the test's
// servers through KSAMBA_SMB_CONF) lists a master browser. The servers take
// some seconds to elect one, and the browser gathers the masters once, so
// the tests against real smbd and nmbd wait for this before they start it.

#include <string>

#include "linex/smb_supp/ksamba_bin.h"

namespace Testing {

inline bool KsambaListsMasters() {
  std::string out;
  return LinuxEx::KSambaBin::getOutput(out, "masters", static_cast<const char*>(nullptr)) && !out.empty();
}

}  // namespace Testing
