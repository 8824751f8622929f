#pragma once

// The node tree of the emulated registry: a stable identity over the
// short-lived storage items. Every key or value open somewhere is one Node;
// a node owns its item, holds its parent and caches its live children by id,
// so two opens of one key give one node and a deletion reaches every open
// handle below the deleted key.
//
// Locking: one recursive mutex per node. Operations lock the node they work
// on; where more than one node is locked, ancestors are always locked before
// their descendants. A Node::Props keeps its node and the node's parent
// locked while it lives (the parent's listings read the same element).
//
// A deletion asks the storage first and marks the open nodes deleted only
// after it succeeded: an entry the storage keeps stays usable through every
// handle, and their unsaved changes are still written.

#include <map>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/registry/linux/storage_items.h"
#include "common/sync.h"

namespace Common::RegLinux {

// "k" (key) or "v" (any other sort) followed by the upper-cased name: the
// cache id, so that spellings that match without regard to case share one
// node.
WString MakeId(Sort sort, const WString& name);
// MakeId of the iterator's current entry.
WString GetId(ItemIterator& iterator);
// Equal once both are upper-cased.
bool CICompare(const WString& a, const WString& b);
// Splits at the first separator: head before it, rest after it (rest empty
// when there is none). `rest` may be `path` itself.
void SplitPath(const WString& path, WString& head, WString& rest, unsigned short separator = u'\\');

class Node {
 public:
  class Iterator;
  class Props;

  // A node under a shared owner. With no item it is deleted from the start.
  static std::shared_ptr<Node> Make(WString name, std::shared_ptr<Node> parent, std::unique_ptr<Item> item);

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  bool Deleted() const;
  WString GetName() const { return m_name; }
  // None when deleted or when the item lists nothing.
  std::unique_ptr<Iterator> GetIterator();
  // None when deleted or when the item has no properties.
  std::unique_ptr<Props> GetProps();

  // The live, not deleted child cached under `id`, or none.
  std::shared_ptr<Node> GetChild(const WString& id) const;
  void SetChild(const WString& id, const std::shared_ptr<Node>& node);
  // The node of the iterator's current entry, made when needed.
  [[nodiscard]] Error HoldChild(ItemIterator& iterator, std::shared_ptr<Node>& out);
  // The node of the entry with that id; success with `out` unchanged when
  // there is none.
  [[nodiscard]] Error TryHoldChild(const WString& id, std::shared_ptr<Node>& out);
  // Opens the child matching `name` without regard to case, or creates it.
  // A created entry is stored at once where the storage can (a new key
  // file is written), so a key that exists is one every listing shows.
  [[nodiscard]] Error CreateChild(Sort sort, const WString& name, std::shared_ptr<Node>& out, bool& existed);
  // Marks this node and every live node below it deleted.
  void DeleteItemsRecursive();

  // The node's own lock, for callers that find and act on an entry in one
  // step.
  void Lock() const { m_lock.Lock(); }
  void Unlock() const { m_lock.Unlock(); }

 private:
  Node(WString name, std::shared_ptr<Node> parent, std::unique_ptr<Item> item);
  std::shared_ptr<Node> Self() const { return std::shared_ptr<Node>(m_self); }
  // Locks this node and every live, not deleted node below it, ancestors
  // first, and appends them to `locked`.
  void LockSubtree(std::vector<std::shared_ptr<Node>>& locked);
  // Under the lock: the item is marked deleted and put aside.
  void Retire();

  std::weak_ptr<Node> m_self;
  WString m_name;
  std::shared_ptr<Node> m_parent;
  std::map<WString, std::weak_ptr<Node>> m_children;
  mutable Mutex m_lock;
  // The item of a deleted node: marked deleted and kept until the node goes,
  // because iterators over it may still exist. Never used again.
  std::unique_ptr<Item> m_retired;
  // Destroyed first when the node goes (a changed key file is written then).
  std::unique_ptr<Item> m_item;
};

class Node::Iterator {
 public:
  Iterator(std::shared_ptr<Node> node, std::unique_ptr<ItemIterator> iterator)
      : m_node(std::move(node)), m_iterator(std::move(iterator)) {}
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;
  ~Iterator();

  void Next();
  bool Valid() const;
  Sort GetSort() const;
  WString GetName() const;
  [[nodiscard]] Error GetNode(std::shared_ptr<Node>& out) const;
  // Removes the current entry from storage; the open nodes of it are marked
  // deleted only when that succeeded.
  [[nodiscard]] Error Delete() const;

  Node& Owner() const { return *m_node; }

 private:
  std::shared_ptr<Node> m_node;
  std::unique_ptr<ItemIterator> m_iterator;
};

class Node::Props {
 public:
  // `node` and its parent are locked once for this object, which unlocks
  // them when it goes.
  Props(std::shared_ptr<const Node> node, std::unique_ptr<ItemProps> props)
      : m_node(std::move(node)), m_props(std::move(props)) {}
  Props(const Props&) = delete;
  Props& operator=(const Props&) = delete;
  ~Props();

  WString Get(const WString& name) { return m_props->Get(name); }
  void Set(const WString& name, const WString& value) { m_props->Set(name, value); }
  WString GetData() { return m_props->GetData(); }
  void SetData(const WString& data) { m_props->SetData(data); }

 private:
  std::shared_ptr<const Node> m_node;
  std::unique_ptr<ItemProps> m_props;
};

}  // namespace Common::RegLinux
