#pragma once

// A bound on how many of a thing a pipeline holds open at once (the file
// road's writer: the groups a walk reserves ahead of the readers that fill
// them). A taker waits while every slot is out; a slot goes back when the
// token that holds it is dropped, on whichever thread, so no early return
// keeps one. What the things hold in bytes is a budget's to bound
// (ordered_stage.h), not this.

#include <condition_variable>
#include <mutex>

namespace Common {

class SlotBound {
 public:
  // Holds one slot until it is dropped or moved from.
  class Slot {
   public:
    Slot() noexcept = default;
    Slot(Slot&& other) noexcept : m_bound(other.m_bound) { other.m_bound = nullptr; }
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { Release(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    explicit operator bool() const noexcept { return m_bound != nullptr; }
    // Gives the slot back now.
    void Release() noexcept;

   private:
    friend class SlotBound;
    explicit Slot(SlotBound* bound) noexcept : m_bound(bound) {}
    SlotBound* m_bound = nullptr;
  };

  // `slots` at least 1.
  explicit SlotBound(unsigned int slots) noexcept : m_free(slots == 0 ? 1 : slots), m_slots(m_free) {}
  // Every slot must be back.
  ~SlotBound() = default;
  SlotBound(const SlotBound&) = delete;
  SlotBound& operator=(const SlotBound&) = delete;

  // A slot, waiting while every slot is out.
  Slot Take();
  // A slot, or an empty token at once when every slot is out.
  Slot TryTake();

  unsigned int Slots() const noexcept { return m_slots; }
  unsigned int FreeSlots() const;
  // Takers waiting for a slot at this moment.
  unsigned int Waiters() const;

 private:
  void Give() noexcept;

  mutable std::mutex m_lock;
  std::condition_variable m_given;
  unsigned int m_free;
  const unsigned int m_slots;
  unsigned int m_waiters = 0;
};

}  // namespace Common
