#pragma once

// What the library said of a failed call, for the host tool to show its
// user beside the result code: each failure the library logs as an error
// is kept, in words, from the start of the call into the library until the
// next call begins.

#include <string>

#include "common/error.h"
#include "common/export.h"

namespace Vantorell::Backup {

// The failures of the last call into the library, one line each (what
// failed, then why, cause after cause); empty when it noted none.
KESTROM_EXPORT std::string LastErrorText();

}  // namespace Vantorell::Backup

namespace Host {

// Forgets the failures of earlier calls, proxy_error included; each
// exported entry point calls it first.
void ClearLastError();
// `what` failed because of `e` (nothing is kept for a success).
void NoteError(const char* what, const Common::Error& e);
// Logs the failure `format` describes as an error and keeps it.
void LogFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Host
