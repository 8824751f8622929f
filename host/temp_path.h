#pragma once

// Where the archive layer creates its temporary files: a process-wide
// callback, a per-thread override and a default that uses the system's
// temporary directory. The file archive's own layer will take this registry
// over; until then the host interface is its only user.

#include "common/error.h"
#include "common/export.h"

namespace Archive {

// From a temporary file's name to the full path at which it is created.
using GetTempFilePathCallback = Common::WString (*)(const Common::WString& name);

// $TMPDIR (else "/tmp") joined with `name`.
KESTROM_EXPORT Common::WString DefaultGetTempFilePath(const Common::WString& name);

// The callback in force: the calling thread's override, else the
// process-wide callback, else DefaultGetTempFilePath. Never null.
KESTROM_EXPORT GetTempFilePathCallback GetArchiveGetTempFilePathCallback();

// Installs `callback` process-wide (`processWide`) or as the calling
// thread's override, and answers the one it replaces (null when there was
// none). Null removes the callback of that kind.
KESTROM_EXPORT GetTempFilePathCallback SetArchiveGetTempFilePathCallback(GetTempFilePathCallback callback,
                                                                         bool processWide);

}  // namespace Archive
