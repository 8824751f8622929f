#include "resizer/hfsplus/btree_nodes_cache.h"

#include "resizer/errors.h"

namespace resizer::hfsplus {

void EditorCacheSide::NoSlots() { ThrowInternal(COMMON_LOCATION, kCannotCreateCache); }
void EditorCacheSide::OutOfMemory() {
  NewHandler::Handler();
  // The handler throws; should it ever return, the cache still cannot go on.
  ThrowInternal(COMMON_LOCATION, kCannotCreateCache);
}
void EditorCacheSide::BadIndex() { ThrowInternal(COMMON_LOCATION, kNodeIndexOutOfOrder); }
void EditorCacheSide::Shrinks() { ThrowInternal(COMMON_LOCATION, kCacheMustIncrease); }
void EditorCacheSide::Missing(unsigned int) { ThrowInternal(COMMON_LOCATION, kPointerHasNullValue); }
void EditorCacheSide::Modified(unsigned int) { ThrowInternal(COMMON_LOCATION, kNodeModifiedYet); }
void EditorCacheSide::EmptyEntry(unsigned int, unsigned int) { ThrowInternal(COMMON_LOCATION, kPointerHasNullValue); }

}  // namespace resizer::hfsplus
