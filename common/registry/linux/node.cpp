#include "common/registry/linux/node.h"

#include <utility>

#include "common/registry/linux/reg_linux_errors.h"
#include "common/text.h"
#include "common/text_table.h"

namespace Common::RegLinux {

namespace node_cpp { namespace {

Error DeletedItemError(unsigned long long location) {
  return Error(location, kLxAccessToDeletedItem, TEXT_REG_ERROR_LX_ACCESS_TO_DELETED_ITEM);
}

WString UpperCased(const WString& text) {
  WString upper = text;
  // A text ICU cannot map stays as it is: it then matches only itself.
  if (!ConvertToUpperCase(upper)) return text;
  return upper;
}

} }  // namespace node_cpp

WString MakeId(Sort sort, const WString& name) {
  WString id(1, sort == Sort::kKey ? u'k' : u'v');
  return id + node_cpp::UpperCased(name);
}

WString GetId(ItemIterator& iterator) { return MakeId(iterator.GetSort(), iterator.GetName()); }

bool CICompare(const WString& a, const WString& b) { return node_cpp::UpperCased(a) == node_cpp::UpperCased(b); }

void SplitPath(const WString& path, WString& head, WString& rest, unsigned short separator) {
  const std::size_t at = path.find(separator);
  if (at == WString::npos) {
    head = path;
    rest.clear();
    return;
  }
  WString tail = path.substr(at + 1);
  head = path.substr(0, at);
  rest = std::move(tail);
}

// --- Node -------------------------------------------------------------------

Node::Node(WString name, std::shared_ptr<Node> parent, std::unique_ptr<Item> item)
    : m_name(std::move(name)), m_parent(std::move(parent)), m_item(std::move(item)) {}

Node::~Node() = default;

std::shared_ptr<Node> Node::Make(WString name, std::shared_ptr<Node> parent, std::unique_ptr<Item> item) {
  std::shared_ptr<Node> node(new Node(std::move(name), std::move(parent), std::move(item)));
  node->m_self = node;
  return node;
}

bool Node::Deleted() const {
  ScopedLock<Mutex> guard(m_lock);
  return !m_item;
}

std::unique_ptr<Node::Iterator> Node::GetIterator() {
  ScopedLock<Mutex> guard(m_lock);
  if (!m_item) return nullptr;
  std::unique_ptr<ItemIterator> iterator = m_item->GetIterator();
  if (!iterator) return nullptr;
  return std::make_unique<Iterator>(Self(), std::move(iterator));
}

std::unique_ptr<Node::Props> Node::GetProps() {
  // The element behind the properties is also read by the parent's listings
  // (its name), so the parent is locked too, before this node. Both stay
  // locked until ~Props.
  if (m_parent) m_parent->m_lock.Lock();
  m_lock.Lock();
  std::unique_ptr<ItemProps> props = m_item ? m_item->GetProps() : nullptr;
  if (!props) {
    m_lock.Unlock();
    if (m_parent) m_parent->m_lock.Unlock();
    return nullptr;
  }
  return std::make_unique<Props>(Self(), std::move(props));
}

std::shared_ptr<Node> Node::GetChild(const WString& id) const {
  ScopedLock<Mutex> guard(m_lock);
  const auto found = m_children.find(id);
  if (found == m_children.end()) return nullptr;
  std::shared_ptr<Node> child = found->second.lock();
  // A deleted node stands for an entry that is gone: whatever now carries
  // its id in storage is another entry and gets a node of its own.
  if (child && child->Deleted()) return nullptr;
  return child;
}

void Node::SetChild(const WString& id, const std::shared_ptr<Node>& node) {
  ScopedLock<Mutex> guard(m_lock);
  m_children[id] = node;
}

Error Node::HoldChild(ItemIterator& iterator, std::shared_ptr<Node>& out) {
  ScopedLock<Mutex> guard(m_lock);
  const WString id = GetId(iterator);
  out = GetChild(id);
  if (out) return Error();
  std::unique_ptr<Item> item;
  Error error = iterator.Open(item);
  if (error.Failed()) return error;
  std::shared_ptr<Node> child = Make(iterator.GetName(), Self(), std::move(item));
  SetChild(id, child);
  out = std::move(child);
  return Error();
}

Error Node::TryHoldChild(const WString& id, std::shared_ptr<Node>& out) {
  ScopedLock<Mutex> guard(m_lock);
  if (!m_item) return Error();
  std::unique_ptr<ItemIterator> iterator = m_item->GetIterator();
  if (!iterator) return Error();
  for (; iterator->Valid(); iterator->Next()) {
    if (CICompare(GetId(*iterator), id)) return HoldChild(*iterator, out);
  }
  return Error();
}

Error Node::CreateChild(Sort sort, const WString& name, std::shared_ptr<Node>& out, bool& existed) {
  ScopedLock<Mutex> guard(m_lock);
  if (!m_item) return node_cpp::DeletedItemError(COMMON_LOCATION);
  const WString id = MakeId(sort, name);
  std::shared_ptr<Node> child;
  Error error = TryHoldChild(id, child);
  if (error.Failed()) return error;
  if (child) {
    out = std::move(child);
    existed = true;
    return Error();
  }
  std::unique_ptr<Item> item;
  error = m_item->CreateSubitem(sort, name, item);
  if (!item) return error;
  error = item->Save();
  if (error.Failed()) {
    // Not stored, so not created: nothing is to be written later either.
    item->MarkDeleted();
    return error;
  }
  child = Make(name, Self(), std::move(item));
  SetChild(id, child);
  out = std::move(child);
  existed = false;
  return Error();
}

void Node::LockSubtree(std::vector<std::shared_ptr<Node>>& locked) {
  // Depth first with a stack of our own: each node is locked before any of
  // its children, and no walk recurses.
  std::vector<std::shared_ptr<Node>> pending{Self()};
  while (!pending.empty()) {
    std::shared_ptr<Node> node = std::move(pending.back());
    pending.pop_back();
    node->m_lock.Lock();
    if (!node->m_item) {
      node->m_lock.Unlock();
      continue;
    }
    for (const auto& entry : node->m_children) {
      if (std::shared_ptr<Node> child = entry.second.lock()) pending.push_back(std::move(child));
    }
    locked.push_back(std::move(node));
  }
}

void Node::Retire() {
  if (!m_item) return;
  // A key file item then never writes itself back.
  m_item->MarkDeleted();
  m_retired = std::move(m_item);
}

void Node::DeleteItemsRecursive() {
  std::vector<std::shared_ptr<Node>> locked;
  LockSubtree(locked);
  for (const std::shared_ptr<Node>& node : locked) node->Retire();
  for (auto node = locked.rbegin(); node != locked.rend(); ++node) (*node)->m_lock.Unlock();
}

// --- Node::Iterator ---------------------------------------------------------

Node::Iterator::~Iterator() {
  {
    ScopedLock<Mutex> guard(m_node->m_lock);
    m_iterator.reset();
  }
  m_node.reset();
}

void Node::Iterator::Next() {
  ScopedLock<Mutex> guard(m_node->m_lock);
  if (m_node->m_item) m_iterator->Next();
}

bool Node::Iterator::Valid() const {
  ScopedLock<Mutex> guard(m_node->m_lock);
  return m_node->m_item && m_iterator->Valid();
}

Sort Node::Iterator::GetSort() const {
  ScopedLock<Mutex> guard(m_node->m_lock);
  return m_node->m_item ? m_iterator->GetSort() : Sort::kKey;
}

WString Node::Iterator::GetName() const {
  ScopedLock<Mutex> guard(m_node->m_lock);
  return m_node->m_item ? m_iterator->GetName() : WString();
}

Error Node::Iterator::GetNode(std::shared_ptr<Node>& out) const {
  ScopedLock<Mutex> guard(m_node->m_lock);
  if (!m_node->m_item) return node_cpp::DeletedItemError(COMMON_LOCATION);
  std::shared_ptr<Node> child;
  Error error = m_node->HoldChild(*m_iterator, child);
  if (error.Failed()) return error;
  if (child->Deleted())
    return Error(COMMON_LOCATION, kLxDeletedKeyItrDeref, TEXT_REG_ERROR_LX_DELETED_KEY_ITR_DEREF);
  out = std::move(child);
  return Error();
}

Error Node::Iterator::Delete() const {
  ScopedLock<Mutex> guard(m_node->m_lock);
  if (!m_node->m_item) return node_cpp::DeletedItemError(COMMON_LOCATION);
  if (!m_iterator->Valid()) return node_cpp::DeletedItemError(COMMON_LOCATION);
  std::vector<std::shared_ptr<Node>> locked;
  if (std::shared_ptr<Node> child = m_node->GetChild(GetId(*m_iterator))) child->LockSubtree(locked);
  // The storage first: when it keeps the entry (a fixed key, a removal the
  // directory refuses), every open handle of it goes on working and its
  // changes are still written.
  Error error = m_iterator->Delete();
  if (error.IsSuccess()) {
    for (const std::shared_ptr<Node>& node : locked) node->Retire();
  }
  for (auto node = locked.rbegin(); node != locked.rend(); ++node) (*node)->m_lock.Unlock();
  return error;
}

// --- Node::Props ------------------------------------------------------------

Node::Props::~Props() {
  m_props.reset();
  m_node->m_lock.Unlock();
  if (m_node->m_parent) m_node->m_parent->m_lock.Unlock();
  m_node.reset();
}

}  // namespace Common::RegLinux
