#pragma once

// The system's SMB client pointed at a test's own servers: the stand-in
// program (testing/ksamba) by its source path, with the peers' client
// smb.conf, its log ("ksamba.log") and run folder ("run") in their scratch
// folder, and no WINS server, so that names resolve by the peers' broadcast
// alone. Process-wide, as what it sets is; the tests against real servers
// run it in the child they fork for them.

#include <cstdlib>
#include <string>
#include <vector>

#include "linex/smb_supp/impl/smb_browser.h"
#include "linex/smb_supp/ksamba_bin.h"
#include "testing/data_dir.h"
#include "testing/samba_peers.h"

namespace Testing {

inline void UseKsambaAgainst(const SambaPeers& peers) {
  // The client keeps the list, not a copy: it lives as long as the process.
  static const std::string program = SourcePath("testing/ksamba");
  static const char* const candidates[] = {program.c_str(), nullptr};
  LinuxEx::KSambaBin::SetProgramCandidates(candidates);
  setenv("KSAMBA_SMB_CONF", peers.ClientConf().c_str(), 1);
  setenv("KSAMBA_LOG", peers.Scratch("ksamba.log").c_str(), 1);
  setenv("KSAMBA_RUN_DIR", peers.Scratch("run").c_str(), 1);
  SambaBrowserImpl::SetWinsServerSource([](std::vector<std::string>& servers) { servers.clear(); });
}

// The built-in program list and WINS servers back.
inline void StopUsingKsamba() {
  LinuxEx::KSambaBin::SetProgramCandidates(nullptr);
  SambaBrowserImpl::SetWinsServerSource(nullptr);
}

}  // namespace Testing
