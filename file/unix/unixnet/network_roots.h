#pragma once

// The roots of SMB and NFS browsing for the rest of the engine (the network
// places open their shares below them): the "SAMBA" and "NFS" directories
// of the Unix tree's Network container.

#include "common/export.h"
#include "file/file.h"

// The process-wide roots, shared (callers never delete them), or null when
// the tree has no such entry (a later call looks again). Found once under
// a lock, so threads asking at once get the same object; once found, a root
// is neither replaced nor deleted before exit. Paths below them have the
// form "smb://host/share/..." and "nfs://host/export/...".
KESTROM_EXPORT i_dir* SambaFiles();
KESTROM_EXPORT i_dir* NFSFiles();

namespace UnixNet {

// The network entries for a tree not built yet: installed when no other
// network hook is (a tree built earlier keeps the entries it has). Called
// by the roots above and by the places that reach the network.
void EnsureNetworkEntries();

// Test support: the roots SambaFiles() and NFSFiles() answer in place of the
// tree's (null: the tree's again). The caller keeps them alive while they
// may be used.
KESTROM_EXPORT void SetNetworkRootsForTesting(i_dir* smb, i_dir* nfs);

}  // namespace UnixNet
