#pragma once

// The node blocks of one tree and a fixed number of node-sized buffers lent
// to them on demand: the cache body both HFS+ editors share
// (nodes_cache_body.h), with the imaging editor's holders and words.

#include <memory>

#include "resizer/hfsplus/btree_node.h"
#include "resizer/hfsplus/node_slot_order.h"
#include "resizer/hfsplus/nodes_cache_body.h"

namespace resizer::hfsplus {

inline constexpr const char kNodeIndexOutOfOrder[] = "Internal error: Index of the node in cache is out of order";
inline constexpr const char kNodeModifiedYet[] = "Internal error: Node in cache is modified yet";
inline constexpr const char kCacheMustIncrease[] = "Internal error: Nodes cache must increase only";
inline constexpr const char kCannotCreateCache[] = "Internal error: Cannot create nodes cache";

// The editor's side of the shared cache body: node blocks in TemplatePtr
// holders, refusals as internal errors (a node is only ever refused by a
// fault of the editor: damage is found when a node loads).
struct EditorCacheSide {
  using Block = EditorNodeBlock;
  using Holder = TemplatePtr<EditorNodeBlock>;
  static constexpr bool kEmptyIsInitialized = false;
  static Block* Of(Holder& h) noexcept { return h.IsNull() ? nullptr : h.Get(); }
  static void Move(Holder& from, Holder& to) noexcept { to.Set(from.Release()); }
  [[noreturn]] static void NoSlots();
  [[noreturn]] static void OutOfMemory();
  [[noreturn]] static void BadIndex();
  [[noreturn]] static void Shrinks();
  [[noreturn]] static void Missing(unsigned int node);
  [[noreturn]] static void Modified(unsigned int node);
  [[noreturn]] static void EmptyEntry(unsigned int node, unsigned int entry);
};

using NodesCache = NodesCacheBody<EditorCacheSide>;

}  // namespace resizer::hfsplus
