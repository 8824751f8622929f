#include "resizer/hfsplus/btree_keys.h"

#include <cstring>

#include "common/endian.h"
#include "common/fs_formats/hfsplus_format.h"

namespace resizer::hfsplus {

unsigned int StoredKeyRoom(StoredKeyKind kind) {
  switch (kind) {
    case StoredKeyKind::kCatalog: return ::hfsplus::kCatalogKeyMaxBytes;
    case StoredKeyKind::kAttribute: return ::hfsplus::kAttributeKeyMaxBytes;
    case StoredKeyKind::kExtents: break;
  }
  return ::hfsplus::kExtentKeyBytes;
}

StoredKeyFault LoadStoredKey(StoredKeyKind kind, std::span<const unsigned char> source, std::span<unsigned char> area) {
  const unsigned int room = StoredKeyRoom(kind);
  if (area.size() < room) return StoredKeyFault::kShort;
  const unsigned int size = ::hfsplus::StoredKeyBytes(source, room);
  if (size == 0) return StoredKeyFault::kShort;
  const std::span<const unsigned char> key = source.first(size);
  if (kind == StoredKeyKind::kExtents && Common::LoadBE16(key.data()) != ::hfsplus::kExtentKeyLength)
    return StoredKeyFault::kLength;
  if (kind == StoredKeyKind::kCatalog && !::hfsplus::CatalogKeyNameFits(key)) return StoredKeyFault::kName;
  if (kind == StoredKeyKind::kAttribute && !::hfsplus::AttributeKeyNameFits(key)) return StoredKeyFault::kName;
  std::memset(area.data(), 0, room);
  std::memcpy(area.data(), key.data(), size);
  return StoredKeyFault::kNone;
}

}  // namespace resizer::hfsplus
