#pragma once

// A bound on how many of a thing a pipeline holds open at once (the file
// road's writer: the groups a walk reserves ahead of the readers that fill
// them). A taker waits while every slot is out; a slot goes back when the
// token that holds it is dropped, on whichever thread, so no early return
// keeps one. What the things hold in bytes is a budget's to bound
// (ordered_stage.h), not this.

#include <atomic>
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
  explicit SlotBound(unsigned int slots) noexcept : m_free(slots == 0 ? 1 : slots), m_slots(slots == 0 ? 1 : slots) {}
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
  // A slot off the count without the lock; false when none is free.
  bool TakeFree() noexcept;

  // The count and the takers asleep are atomics, so that a slot taken or
  // given while nobody waits costs no lock (a walk takes one per small
  // file and a reader gives it back: under a lock each way the two met on
  // it and woke each other tens of thousands of times in a backup of
  // 22,000 files); the lock and the condition are for those that wait.
  std::mutex m_lock;
  std::condition_variable m_given;
  std::atomic<unsigned int> m_free;
  const unsigned int m_slots;
  std::atomic<unsigned int> m_waiters{0};
};

}  // namespace Common
