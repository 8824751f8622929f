#pragma once

// The roots of SMB and NFS browsing for the rest of the engine: the "SAMBA"
// and "NFS" directories of the Unix tree's Network container. The network
// places reach them through the tree's network hook, which this library
// fills before main together with the tree's network entries.

#include "file/file.h"

// The process-wide roots, shared (callers never delete them), or null when
// the tree has no such entry (a later call looks again). Found once under
// a lock, so threads asking at once get the same object; once found, a root
// is neither replaced nor deleted before exit. Paths below them have the
// form "smb://host/share/..." and "nfs://host/export/...".
i_dir* SambaFiles();
i_dir* NFSFiles();

namespace UnixNet {

// The network entries and roots: the hook of NetworkEntries() installed
// when no other hook makes network entries (a tree built earlier lists
// them from then on).
void EnsureNetworkEntries();

}  // namespace UnixNet
