#pragma once

// A step's handle: destroying it tells the owner what became of the item
// (the owner's UpdaterCall). The mover container hands one out over each
// object it queues, the mover lists over each mover.

namespace parter_operation {

template <class Owner, class Item>
class UpdaterObject {
 public:
  UpdaterObject(Owner& owner, Item* item) noexcept : m_owner(owner), m_item(item) {}
  UpdaterObject(const UpdaterObject&) = delete;
  UpdaterObject& operator=(const UpdaterObject&) = delete;
  ~UpdaterObject() { m_owner.UpdaterCall(*m_item); }

  Item* Get() const noexcept { return m_item; }
  Item* operator->() const noexcept { return m_item; }

 private:
  Owner& m_owner;
  Item* m_item;
};

}  // namespace parter_operation
