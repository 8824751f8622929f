#pragma once

// Common::Set: an ordered set of items with its own node pool. Nodes come
// from blocks of 1,024 allocated on demand and are recycled through a free
// list; an item's address stays valid until it is erased or the set is
// cleared.

#include <cstddef>
#include <new>
#include <utility>

#include "common/tree.h"

namespace Common {

template <class Item, class Compare>
class Set {
 public:
  static constexpr std::size_t kBlockNodes = 1024;

  class Node : public TreeNode {
   public:
    Item& GetItem() noexcept { return m_item; }
    const Item& GetItem() const noexcept { return m_item; }

   private:
    friend class Set;
    template <class... Args>
    explicit Node(Args&&... args) : m_item(std::forward<Args>(args)...) {}
    Item m_item;
  };

  explicit Set(Compare compare = Compare()) : m_tree(NodeCompare{compare}) {}
  ~Set() { Clear(); }
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  bool Empty() const noexcept { return m_tree.Empty(); }
  std::size_t Size() const noexcept { return m_tree.Size(); }

  // Inserts a copy of `item` unless an equal item is present. Answers the
  // node now holding the equal item, and whether the new one went in.
  Node* Insert(const Item& item, bool& inserted) {
    Node* node = NewNode(item);
    Node* present = m_tree.InsertUnique(node, inserted);
    if (!inserted) FreeNode(node);
    return present;
  }

  template <class Key>
  Node* Find(const Key& key) const {
    return m_tree.Find(KeyRef<Key>{key});
  }
  template <class Key>
  Node* LowerBound(const Key& key) const {
    return m_tree.LowerBound(KeyRef<Key>{key});
  }
  Node* Begin() const noexcept { return m_tree.Begin(); }
  static Node* Next(Node* node) noexcept { return Tree<Node, NodeCompare>::Next(node); }

  // Removes the node (which must be in this set); it goes back to the free
  // list.
  void Erase(Node* node) noexcept {
    m_tree.Erase(node);
    FreeNode(node);
  }
  // Removes the item equal to `key`; false when there is none.
  template <class Key>
  bool Erase(const Key& key) {
    Node* node = Find(key);
    if (!node) return false;
    Erase(node);
    return true;
  }

  // Drops every item and returns every block.
  void Clear() noexcept {
    for (Node* node = m_tree.Begin(); node;) {
      Node* next = Next(node);
      node->~Node();
      node = next;
    }
    m_tree.Clear();
    m_free = nullptr;
    while (m_blocks) {
      Block* next = m_blocks->next;
      delete m_blocks;
      m_blocks = next;
    }
  }

  // Adds one block of kBlockNodes nodes to the free list.
  void AllocateBacket() {
    Block* block = new Block;
    block->next = m_blocks;
    m_blocks = block;
    for (std::size_t i = kBlockNodes; i-- > 0;) {
      m_free = new (static_cast<void*>(block->slots[i].bytes)) FreeSlot{m_free};
    }
  }

  bool Verify() const noexcept { return m_tree.Verify(); }

 private:
  template <class Key>
  struct KeyRef {
    const Key& key;
  };
  struct NodeCompare {
    Compare compare;
    bool operator()(const Node& a, const Node& b) const { return compare(a.m_item, b.m_item); }
    template <class Key>
    bool operator()(const Node& a, const KeyRef<Key>& b) const {
      return compare(a.m_item, b.key);
    }
    template <class Key>
    bool operator()(const KeyRef<Key>& a, const Node& b) const {
      return compare(a.key, b.m_item);
    }
  };

  struct FreeSlot {
    FreeSlot* next;
  };
  struct Slot {
    alignas(Node) alignas(FreeSlot) unsigned char bytes[sizeof(Node) > sizeof(FreeSlot) ? sizeof(Node)
                                                                                           : sizeof(FreeSlot)];
  };
  struct Block {
    Block* next = nullptr;
    Slot slots[kBlockNodes];
  };

  Node* NewNode(const Item& item) {
    if (!m_free) AllocateBacket();
    FreeSlot* slot = m_free;
    void* place = slot;
    m_free = slot->next;
    try {
      return new (place) Node(item);
    } catch (...) {
      m_free = new (place) FreeSlot{m_free};
      throw;
    }
  }
  void FreeNode(Node* node) noexcept {
    node->~Node();
    m_free = new (static_cast<void*>(node)) FreeSlot{m_free};
  }

  Tree<Node, NodeCompare> m_tree;
  Block* m_blocks = nullptr;
  FreeSlot* m_free = nullptr;
};

}  // namespace Common
