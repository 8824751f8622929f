#pragma once

// Codes of the emulated registry (module 0xBE). Each comes with its
// TEXT_REG_ERROR_LX_ message; file and directory errors pass through as the
// file layer gives them.

#include "common/error.h"

namespace Common::RegLinux {

// The registry was opened with a root handle other than the four, or
// without a directory.
constexpr unsigned int kLxWrongRoot = 0xBE0061;
// The properties of a value cannot be had (its key or the value is gone).
constexpr unsigned int kLxFailedToReadValue = 0xBE0062;
// A stored value's type name is none of the five.
constexpr unsigned int kLxBadValueType = 0xBE0063;
// The key or value was deleted.
constexpr unsigned int kLxAccessToDeletedItem = 0xBE0064;
// An iterator's entry opened as a deleted key or value.
constexpr unsigned int kLxDeletedKeyItrDeref = 0xBE0065;
// OpenSubkey, DeleteSubkey: no such key (record with the field "Key").
constexpr unsigned int kLxSubkeyNotFound = 0xBE0081;
// OpenValue, DeleteValue: no such value (record with the field "Value").
constexpr unsigned int kLxValueNotFound = 0xBE0082;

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
// A stored value's text does not read as its type (a "Tdword" that is no
// number); the caller's variable is left as it was.
constexpr unsigned int kLxBadValueData = 0xBE006D;
// HKEY_CURRENT_USER: HOME is unset and the password database knows no home
// directory of the user.
constexpr unsigned int kLxNoHomeDirectory = 0xBE006E;

// Records that carry the name the caller asked for: the UTF-16 field "Key"
// (or "Value") holds it exactly as passed, the field list is "Key,$module"
// ("Value,$module"), every number field reads 0. When the record cannot be
// allocated, the shared out-of-memory error comes back instead.
Error ErrorRegistryTextAndKey(unsigned long long location, unsigned int code, const unsigned short* text,
                              const WString& key) noexcept;
Error ErrorRegistryTextAndValue(unsigned long long location, unsigned int code, const unsigned short* text,
                                const WString& value) noexcept;

}  // namespace Common::RegLinux
