#pragma once

// The item store's path index keys. Paths are ordered unit by unit with
// "/" before every other unit, so that everything below a directory
// directly follows it (before "d-1" or "d.txt" beside "d"). The key form
// keeps that order under memcmp: each unit big-endian, "/" as 0x0001 and
// the units 0x0001 to 0x002E one higher.

#include "archive/itzam.h"
#include "common/error.h"

namespace Archive::Header {

Itzam::Bytes EncodePathKey(const Common::WString& path);
// The same into `out`, whose room is kept.
void EncodePathKey(const Common::WString& path, Itzam::Bytes& out);
// False for bytes that no path encodes to.
bool DecodePathKey(Itzam::BytesView key, Common::WString& path);

// The order of paths: negative, 0 or positive.
int ComparePaths(const Common::WString& a, const Common::WString& b);

// An empty parent is the parent of every non-empty path; otherwise `parent`
// begins `child` and is followed there by "/", or itself ends with "/". So
// "a" is the parent of "a/b" and "a/b/c", not of "ab"; a path is its own
// parent only when it ends with "/".
bool IsParentOf(const Common::WString& parent, const Common::WString& child);

// The smallest key past every key below `path`: a seek to it skips the
// subtree. Empty for the empty path, the parent of every path: nothing
// lies past its subtree.
Itzam::Bytes SubtreeEndKey(const Common::WString& path);

}  // namespace Archive::Header
