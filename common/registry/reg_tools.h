#pragma once

// Tools over the registry key interface, whatever registry stands behind it:
// multi-string packing, the type index of a value variable, the creation of
// a key path and the copying of values (and subtrees) between keys.

#include <memory>
#include <vector>

#include "common/registry/reg_key.h"

namespace Common {

constexpr unsigned int kRegErrorCreateSubkey = 0xBE0010;
constexpr unsigned int kRegErrorInvalidPath = 0xBE0080;
// A tree walked by a tool is deeper than kRegistryMaxDepth.
constexpr unsigned int kRegErrorTooDeep = 0xBE0056;

// Each string followed by one zero unit; an empty list gives an empty text.
// Always success.
[[nodiscard]] Error PackMultiString(const std::vector<WString>& strings, WString& out);
// The strings of a multi-string text, up to an empty string (two zero
// units) or the end; a last string without its zero unit is taken whole.
// Always success.
[[nodiscard]] Error UnpackMultiString(const WString& text, std::vector<WString>& out);
// 0 string, 1 list of strings, 2 unsigned 32-bit, 3 unsigned 64-bit, 4 bytes.
unsigned int RegistryGetVariableType(const RegistryVariable& variable);

// Opens or creates every key of `path` (separated by '\' or '/', trailing
// separators ignored) below `parent`; `out` receives the last one. Failure:
// 0xBE0010, a record with the UTF-16 field "path" (the path as passed) and
// the reason as its cause (0xBE0080 for an empty path).
[[nodiscard]] Error CreateRegistryKeyRecursive(std::unique_ptr<RegKey>& out, RegKey& parent, const WString& path);
// The 0xBE0010 record of a key path that could not be made: the path as
// passed in its UTF-16 field "path" (field list "path,$module"), `cause`
// below it.
[[nodiscard]] Error RegistryErrorWithPath(unsigned long long location, const WString& path, const Error& cause);

// Copies every value of `source` into `destination` (expandable strings
// arrive as plain strings); with `recursive`, every subkey too. Values of
// the destination that the source lacks stay; the first failure ends the
// copy, and what was copied stays. Entries an iterator cannot open are
// skipped.
[[nodiscard]] Error CopyRegistryValues(const RegKey& source, RegKey& destination, bool recursive);

}  // namespace Common
