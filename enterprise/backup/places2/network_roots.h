#pragma once

// The roots of SMB and NFS browsing that the network places open their
// shares under. The share browsers are not part of this system yet, so both
// answer null (and the network places fail to open) unless a test has set
// them.

#include "common/export.h"
#include "file/file.h"

// The process-wide roots, shared (callers never delete them), or null. Paths
// under them have the form GetNetworkFullPath builds ("smb://host/share/"
// and "nfs://host/export/").
KESTROM_EXPORT i_dir* SambaFiles();
KESTROM_EXPORT i_dir* NFSFiles();

namespace Places {

// Test support: the roots SambaFiles() and NFSFiles() answer (null: none).
// The caller keeps them alive while places may use them.
KESTROM_EXPORT void SetNetworkRootsForTesting(i_dir* smb, i_dir* nfs);

}  // namespace Places
