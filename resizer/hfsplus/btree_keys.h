#pragma once

// A B-tree key read from a node, checked and copied into a key holder's
// area. The imaging editor's keys and the driver's keys both load through
// it and refuse damage in their own words: an extents key is exactly 10
// bytes after its length word (the tree's keys are fixed), a catalog or
// attribute key fits its source and its shape, and its name fits the key.

#include <cstdint>
#include <span>

namespace resizer::hfsplus {

enum class StoredKeyKind { kCatalog, kAttribute, kExtents };

enum class StoredKeyFault {
  kNone,
  kShort,       // no length word, or a key past its source or its shape
  kName,        // a name longer than its shape or than its key
  kLength,      // an extents key whose length is not the fixed one
};

// The bytes a key of the kind takes at most (518, 268 or 12).
unsigned int StoredKeyRoom(StoredKeyKind kind);

// Checks the key at the front of `source` (which may run on past it) as a
// key of `kind`; when sound, zeroes the kind's room of `area` and copies the
// key's bytes there. Nothing is copied for a fault.
StoredKeyFault LoadStoredKey(StoredKeyKind kind, std::span<const unsigned char> source, std::span<unsigned char> area);

}  // namespace resizer::hfsplus
