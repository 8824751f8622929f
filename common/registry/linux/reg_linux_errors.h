#pragma once

// Codes of the emulated registry's storage (module 0xBE). Each comes with its
// TEXT_REG_ERROR_LX_ message; file and directory errors pass through as the
// file layer gives them.

namespace Common::RegLinux {

// Items that have no such operation: sub-items of the fixed root mapping,
// values directly in a directory.
constexpr unsigned int kLxOperationNotSupported = 0xBE0060;
// A directory of a mapped path could not be opened or created.
constexpr unsigned int kLxFailedToCreateDir = 0xBE0066;
// The element to remove is not among its parent's children.
constexpr unsigned int kLxFailedToRemoveTag = 0xBE0068;
// A key name that cannot name a key file ('/', NUL, "." or "..") or an
// element (NUL).
constexpr unsigned int kLxInvalidKeyName = 0xBE0069;
// A key file that is not empty but cannot be read as a key file; it is left
// as it is.
constexpr unsigned int kLxDamagedKeyFile = 0xBE006A;
// The key file was replaced again and again while its lock was awaited.
constexpr unsigned int kLxKeyFileUnsettled = 0xBE006B;
// The key's content would not read back as the same key file (a character
// XML cannot carry); nothing is written.
constexpr unsigned int kLxUnwritableContent = 0xBE006C;

}  // namespace Common::RegLinux
