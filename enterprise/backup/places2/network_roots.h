#pragma once

// The roots of SMB and NFS browsing that the network places open their
// shares under: SambaFiles() and NFSFiles() of the network trees, reached
// through the Unix tree's network hook (file/unix/device_maps.h), which the
// network trees fill when they are loaded. Without them both answer null
// and the network places fail to open.

#include "file/file.h"

namespace Places {

// The roots now: the test roots while set, else the hook's, else null.
// Shared: callers never delete them. Paths under them have the form
// GetNetworkFullPath builds ("smb://host/share/" and "nfs://host/export/").
i_dir* SambaRoot();
i_dir* NfsRoot();

// Test support: the roots SambaRoot() and NfsRoot() answer (both null: the
// hook's again). The caller keeps them alive while places may use them.
void SetNetworkRootsForTesting(i_dir* smb, i_dir* nfs);

}  // namespace Places
