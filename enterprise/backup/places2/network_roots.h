#pragma once

// The roots of SMB and NFS browsing that the network places open their
// shares under: SambaFiles() and NFSFiles() of the network trees.

#include "file/unix/unixnet/network_roots.h"

namespace Places {

// Test support: the roots SambaFiles() and NFSFiles() answer (both null:
// the tree's again). The caller keeps them alive while places may use them.
inline void SetNetworkRootsForTesting(i_dir* smb, i_dir* nfs) { UnixNet::SetNetworkRootsForTesting(smb, nfs); }

}  // namespace Places
