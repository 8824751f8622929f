#pragma once

// Where the archive layer creates its temporary files: a process-wide
// callback, a per-thread setting and a default in the system's temporary
// directory. The host interface installs its sandbox callback process-wide
// at start-up and keeps the one it found as its fallback.
//
// A thread's setting has three states: none (the process-wide callback
// applies), a callback, or the explicit empty setting
// (UseDefaultTempFilePath: the default applies on that thread even when a
// process-wide callback is installed).

#include "common/error.h"

namespace Archive {

// From a temporary file's name to the full path at which it is created.
using GetTempFilePathCallback = Common::WString (*)(const Common::WString& name);

// $TMPDIR (else "/tmp") joined with `name`.
Common::WString DefaultGetTempFilePath(const Common::WString& name);

// The value of a thread's explicit empty setting. Its answer is the
// default's, though GetArchiveGetTempFilePathCallback never hands it out.
Common::WString UseDefaultTempFilePath(const Common::WString& name);

// The callback in force on the calling thread: the thread's callback, the
// default for its explicit empty setting, else the process-wide callback,
// else DefaultGetTempFilePath. Never null.
GetTempFilePathCallback GetArchiveGetTempFilePathCallback();

// Installs `callback` process-wide (`processWide`) or as the calling thread's
// setting, and answers what it replaces, in a form that handed back restores
// exactly that state: null for no setting (or an empty process-wide slot),
// UseDefaultTempFilePath for the explicit empty one. Null removes the setting
// of that kind.
GetTempFilePathCallback SetArchiveGetTempFilePathCallback(GetTempFilePathCallback callback,
                                                          bool processWide);

// The answer of the callback in force for `name`.
Common::WString CallArchiveGetTempFilePathCallback(const Common::WString& name);

}  // namespace Archive
