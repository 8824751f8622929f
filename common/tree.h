#pragma once

// Common::Tree: an ordered (red-black) tree of caller-allocated nodes. An item
// type derives from Common::TreeNode; the tree links and unlinks items but
// never allocates or frees them.
//
// Compare is a strict weak "less" over items. Find and LowerBound accept any
// key the compare object can order against an item in both argument orders.

#include <cstddef>

namespace Common {

class TreeNode {
 public:
  TreeNode() = default;
  // Links belong to the tree the node is in; copies start unlinked.
  TreeNode(const TreeNode&) noexcept {}
  TreeNode& operator=(const TreeNode&) noexcept { return *this; }

 private:
  template <class, class>
  friend class Tree;
  friend class TreeAlgorithms;

  TreeNode* m_parent = nullptr;
  TreeNode* m_left = nullptr;
  TreeNode* m_right = nullptr;
  bool m_red = false;
};

// The balancing work, shared by every instantiation.
class TreeAlgorithms {
 public:
  static TreeNode* First(TreeNode* root) noexcept {
    if (!root) return nullptr;
    while (root->m_left) root = root->m_left;
    return root;
  }
  static TreeNode* Last(TreeNode* root) noexcept {
    if (!root) return nullptr;
    while (root->m_right) root = root->m_right;
    return root;
  }
  static TreeNode* Next(TreeNode* node) noexcept {
    if (node->m_right) return First(node->m_right);
    TreeNode* parent = node->m_parent;
    while (parent && node == parent->m_right) {
      node = parent;
      parent = parent->m_parent;
    }
    return parent;
  }
  static TreeNode* Prev(TreeNode* node) noexcept {
    if (node->m_left) return Last(node->m_left);
    TreeNode* parent = node->m_parent;
    while (parent && node == parent->m_left) {
      node = parent;
      parent = parent->m_parent;
    }
    return parent;
  }

  // Links `node` as the left or right child of `parent` (null parent: root)
  // and rebalances.
  static void InsertAt(TreeNode*& root, TreeNode* parent, bool left, TreeNode* node) noexcept;
  static void Erase(TreeNode*& root, TreeNode* node) noexcept;

  // Checks the red-black rules and parent links; answers the black height,
  // or -1 when a rule is broken. For tests.
  static int Verify(const TreeNode* root) noexcept;

 private:
  // A child link: &TreeNode::m_left or &TreeNode::m_right.
  using Link = TreeNode* TreeNode::*;
  // Puts `node` in `old`'s place under `parent` (null parent: the root).
  static void Replace(TreeNode*& root, TreeNode* parent, TreeNode* old, TreeNode* node) noexcept;
  // Moves x down on its `down` side; its `up` child takes its place (a left
  // rotation is down = m_left, up = m_right).
  static void Rotate(TreeNode*& root, TreeNode* x, Link down, Link up) noexcept;
  static int VerifyNode(const TreeNode* node, const TreeNode* parent) noexcept;
};

template <class Item, class Compare>
class Tree {
 public:
  explicit Tree(Compare compare = Compare()) : m_compare(compare) {}
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  bool Empty() const noexcept { return m_root == nullptr; }
  std::size_t Size() const noexcept { return m_size; }

  // Inserts `node`; equal items are kept, the new one after those present.
  void Insert(Item* node) {
    TreeNode* parent = nullptr;
    bool left = false;
    for (TreeNode* cur = m_root; cur;) {
      parent = cur;
      left = m_compare(*node, *AsItem(cur));
      cur = left ? cur->m_left : cur->m_right;
    }
    Link(parent, left, node);
  }

  // Inserts `node` unless an equal item is present. Answers the item now in
  // the tree (node, or the first equal one) and whether `node` was inserted.
  Item* InsertUnique(Item* node, bool& inserted) {
    TreeNode* parent = nullptr;
    TreeNode* notLess = nullptr;  // lowest item seen that is not less than node
    bool left = false;
    for (TreeNode* cur = m_root; cur;) {
      parent = cur;
      left = !m_compare(*AsItem(cur), *node);
      if (left) notLess = cur;
      cur = left ? cur->m_left : cur->m_right;
    }
    if (notLess && !m_compare(*node, *AsItem(notLess))) {
      inserted = false;
      return AsItem(notLess);
    }
    Link(parent, left, node);
    inserted = true;
    return node;
  }

  // The first item equal to `key`, or null.
  template <class Key>
  Item* Find(const Key& key) const {
    Item* found = LowerBound(key);
    return found && !m_compare(key, *found) ? found : nullptr;
  }

  // The first item not less than `key`, or null.
  template <class Key>
  Item* LowerBound(const Key& key) const {
    TreeNode* best = nullptr;
    for (TreeNode* cur = m_root; cur;) {
      if (m_compare(*AsItem(cur), key)) {
        cur = cur->m_right;
      } else {
        best = cur;
        cur = cur->m_left;
      }
    }
    return best ? AsItem(best) : nullptr;
  }

  // The first item greater than `key`, or null.
  template <class Key>
  Item* UpperBound(const Key& key) const {
    TreeNode* best = nullptr;
    for (TreeNode* cur = m_root; cur;) {
      if (m_compare(key, *AsItem(cur))) {
        best = cur;
        cur = cur->m_left;
      } else {
        cur = cur->m_right;
      }
    }
    return best ? AsItem(best) : nullptr;
  }

  Item* Begin() const noexcept { return AsItemOrNull(TreeAlgorithms::First(m_root)); }
  Item* Last() const noexcept { return AsItemOrNull(TreeAlgorithms::Last(m_root)); }
  static Item* Next(Item* node) noexcept { return AsItemOrNull(TreeAlgorithms::Next(node)); }
  static Item* Prev(Item* node) noexcept { return AsItemOrNull(TreeAlgorithms::Prev(node)); }

  // Unlinks `node` (which must be in this tree) without freeing it.
  void Erase(Item* node) noexcept {
    TreeAlgorithms::Erase(m_root, node);
    --m_size;
  }

  // Forgets every node without touching them; the caller owns them.
  void Clear() noexcept {
    m_root = nullptr;
    m_size = 0;
  }

  // For tests: the red-black rules hold.
  bool Verify() const noexcept { return TreeAlgorithms::Verify(m_root) >= 0; }

 private:
  static Item* AsItem(TreeNode* node) noexcept { return static_cast<Item*>(node); }
  static Item* AsItemOrNull(TreeNode* node) noexcept {
    return node ? static_cast<Item*>(node) : nullptr;
  }
  void Link(TreeNode* parent, bool left, Item* node) noexcept {
    TreeAlgorithms::InsertAt(m_root, parent, left, node);
    ++m_size;
  }

  TreeNode* m_root = nullptr;
  std::size_t m_size = 0;
  Compare m_compare;
};

inline void TreeAlgorithms::Replace(TreeNode*& root, TreeNode* parent, TreeNode* old, TreeNode* node) noexcept {
  if (!parent) {
    root = node;
  } else if (old == parent->m_left) {
    parent->m_left = node;
  } else {
    parent->m_right = node;
  }
}

inline void TreeAlgorithms::Rotate(TreeNode*& root, TreeNode* x, Link down, Link up) noexcept {
  TreeNode* y = x->*up;
  x->*up = y->*down;
  if (y->*down) (y->*down)->m_parent = x;
  y->m_parent = x->m_parent;
  Replace(root, x->m_parent, x, y);
  y->*down = x;
  x->m_parent = y;
}

inline void TreeAlgorithms::InsertAt(TreeNode*& root, TreeNode* parent, bool left,
                                     TreeNode* node) noexcept {
  node->m_parent = parent;
  node->m_left = node->m_right = nullptr;
  node->m_red = true;
  if (!parent) {
    root = node;
  } else if (left) {
    parent->m_left = node;
  } else {
    parent->m_right = node;
  }

  TreeNode* x = node;
  while (x != root && x->m_parent->m_red) {
    TreeNode* p = x->m_parent;
    TreeNode* g = p->m_parent;  // exists: a red node is never the root
    // One case and its mirror image: `side` is p's side under g.
    const Link side = p == g->m_left ? &TreeNode::m_left : &TreeNode::m_right;
    const Link other = side == &TreeNode::m_left ? &TreeNode::m_right : &TreeNode::m_left;
    TreeNode* uncle = g->*other;
    if (uncle && uncle->m_red) {
      p->m_red = false;
      uncle->m_red = false;
      g->m_red = true;
      x = g;
    } else {
      if (x == p->*other) {
        x = p;
        Rotate(root, x, side, other);
        p = x->m_parent;
      }
      p->m_red = false;
      g->m_red = true;
      Rotate(root, g, other, side);
    }
  }
  root->m_red = false;
}

inline void TreeAlgorithms::Erase(TreeNode*& root, TreeNode* z) noexcept {
  // y: the node that leaves its place (z itself, or z's successor, which then
  // takes z's place); x: the child that moves up into y's old place, with
  // xParent its new parent (x may be null).
  TreeNode* y = z;
  TreeNode* x = nullptr;
  TreeNode* xParent = nullptr;
  bool removedRed;

  if (!z->m_left || !z->m_right) {
    x = z->m_left ? z->m_left : z->m_right;
    xParent = z->m_parent;
    if (x) x->m_parent = xParent;
    Replace(root, z->m_parent, z, x);
    removedRed = z->m_red;
  } else {
    y = First(z->m_right);
    x = y->m_right;
    removedRed = y->m_red;
    if (y->m_parent == z) {
      xParent = y;
    } else {
      xParent = y->m_parent;
      xParent->m_left = x;
      if (x) x->m_parent = xParent;
      y->m_right = z->m_right;
      z->m_right->m_parent = y;
    }
    y->m_left = z->m_left;
    z->m_left->m_parent = y;
    y->m_parent = z->m_parent;
    Replace(root, z->m_parent, z, y);
    y->m_red = z->m_red;
  }

  z->m_parent = z->m_left = z->m_right = nullptr;
  z->m_red = false;
  if (removedRed) return;

  // A black node left: x carries an extra black until it is absorbed. One
  // case and its mirror image: `side` is x's side under xParent (x may be
  // null, standing for the empty child).
  while (x != root && (!x || !x->m_red)) {
    const Link side = x == xParent->m_left ? &TreeNode::m_left : &TreeNode::m_right;
    const Link other = side == &TreeNode::m_left ? &TreeNode::m_right : &TreeNode::m_left;
    TreeNode* w = xParent->*other;
    if (w->m_red) {
      w->m_red = false;
      xParent->m_red = true;
      Rotate(root, xParent, side, other);
      w = xParent->*other;
    }
    if ((!(w->*side) || !(w->*side)->m_red) && (!(w->*other) || !(w->*other)->m_red)) {
      w->m_red = true;
      x = xParent;
      xParent = xParent->m_parent;
    } else {
      if (!(w->*other) || !(w->*other)->m_red) {
        (w->*side)->m_red = false;
        w->m_red = true;
        Rotate(root, w, other, side);
        w = xParent->*other;
      }
      w->m_red = xParent->m_red;
      xParent->m_red = false;
      if (w->*other) (w->*other)->m_red = false;
      Rotate(root, xParent, side, other);
      x = root;
      break;
    }
  }
  if (x) x->m_red = false;
}

inline int TreeAlgorithms::VerifyNode(const TreeNode* node, const TreeNode* parent) noexcept {
  if (!node) return 1;
  if (node->m_parent != parent) return -1;
  if (node->m_red && ((node->m_left && node->m_left->m_red) ||
                      (node->m_right && node->m_right->m_red))) {
    return -1;
  }
  const int l = VerifyNode(node->m_left, node);
  const int r = VerifyNode(node->m_right, node);
  if (l < 0 || r < 0 || l != r) return -1;
  return l + (node->m_red ? 0 : 1);
}

inline int TreeAlgorithms::Verify(const TreeNode* root) noexcept {
  if (root && root->m_red) return -1;
  return VerifyNode(root, nullptr);
}

}  // namespace Common
