// The B-tree keys of the HFS+ volume engine.

#include "file/filesys/hfsplus/hfsplus_keys.h"

#include <algorithm>
#include <cstring>

#include "resizer/hfsplus/btree_keys.h"

namespace hfsplus {

void DriverKeyWords::BadStoredKey(resizer::hfsplus::StoredKeyKind shape, resizer::hfsplus::StoredKeyFault fault,
                                  std::span<const unsigned char> source) {
  using resizer::hfsplus::StoredKeyFault;
  using resizer::hfsplus::StoredKeyKind;
  const unsigned int shapeBytes = resizer::hfsplus::StoredKeyRoom(shape);
  const char* kind = shape == StoredKeyKind::kExtents     ? "extents key"
                     : shape == StoredKeyKind::kAttribute ? "attribute key"
                                                          : "catalog key";
  switch (fault) {
    case StoredKeyFault::kNone:
    case StoredKeyFault::kShort:
      if (source.size() < 2) ThrowCorrupted(COMMON_LOCATION, kind, File::kSingle, "%zu bytes", source.size());
      ThrowCorrupted(COMMON_LOCATION, kind, File::kSingle, "a key of %u bytes in %zu, room for %u",
                     Common::LoadBE16(source.data()) + 2u, source.size(), shapeBytes);
    case StoredKeyFault::kName: {
      // The name's length word as the key holds it: 0 when the key ends first.
      const unsigned int length = Common::LoadBE16(source.data());
      const unsigned int at = shape == StoredKeyKind::kCatalog ? 6 : 12;
      const unsigned int units = length >= at ? Common::LoadBE16(source.data() + at) : 0;
      ThrowCorrupted(COMMON_LOCATION, kind, File::kSingle, "key length %u with a name of %u units", length, units);
    }
    case StoredKeyFault::kLength:
      break;
  }
  ThrowCorrupted(COMMON_LOCATION, kind, File::kSingle, "key length %u, not %u",
                 static_cast<unsigned int>(Common::LoadBE16(source.data())), static_cast<unsigned int>(kExtentKeyLength));
}

void DriverKeyWords::LongCatalogName(std::uint32_t parentId, unsigned int units) {
  ThrowCorrupted(COMMON_LOCATION, "CNID", parentId, "a name of %u units for a catalog key", units);
}

void DriverKeyWords::LongAttributeName(unsigned int) { ThrowUnsupported(COMMON_LOCATION); }

void DriverKeyWords::LongStoredName(unsigned int units) {
  ThrowCorrupted(COMMON_LOCATION, "catalog key", File::kSingle, "a name of %u units", units);
}

}  // namespace hfsplus
