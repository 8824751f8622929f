#pragma once

// The receiver of the archive position at which a chunk starts (the
// position of its id byte). A chunk writer calls Add with its byte count
// just before it writes the id byte; the receivers already hold the archive
// position at which that count started, so Add adds and never stores. The
// setter is copied freely and owns only its share of the item; the target,
// the event and the shift map stay the producer's and must outlive the
// delivery, which the asynchronous writer makes on its output thread.

#include <memory>

class Event;

namespace Archive {

class ShiftMap;

// What an item offers an OffsetSetter: the item's data offset grows by the
// delivered position. The item record derives from it.
class OffsetReceiver {
 public:
  virtual ~OffsetReceiver() = default;
  virtual void IncreaseOffset(long long delta) = 0;
};

class OffsetSetter {
 public:
  // Unarmed: Add does nothing.
  OffsetSetter() = default;
  OffsetSetter(long long* target, ::Event* event) : m_target(target), m_event(event) {}
  OffsetSetter(std::shared_ptr<OffsetReceiver> item, ::Event* event)
      : m_item(std::move(item)), m_event(event) {}
  // The target's value after the addition is also recorded in `map` under
  // `key`, the chunk's old position.
  OffsetSetter(long long* target, ShiftMap* map, long long key, ::Event* event)
      : m_target(target), m_event(event), m_map(map), m_key(key) {}

  // Armed: an item or a target is set (an event alone is not).
  explicit operator bool() const noexcept { return m_item || m_target; }

  // In this order: the item's offset grows by `position`; the target's value
  // grows by it; the shift map records the target's new value; the event is
  // set, last, after every other receiver was served.
  void Add(const long long& position) const;

 private:
  std::shared_ptr<OffsetReceiver> m_item;
  long long* m_target = nullptr;
  ::Event* m_event = nullptr;
  ShiftMap* m_map = nullptr;
  long long m_key = 0;
};

}  // namespace Archive
