#pragma once

// Plain function pointers that call a member operation of one object, for
// the engine's process-wide callback slots (da_api/da_callbacks.h), which
// take a function and nothing else.
//
// No code is made at run time: every (class, size, signature) has a fixed
// table of N trampolines compiled in, each a plain function that reads its
// own slot (object, member) and calls through it. A binding takes a free
// slot and answers that slot's trampoline; so at most N bindings of one
// signature live in the process at once, whichever wrapper holds them.
//
//   Processor::CallbackWrapper<Restorer, 32> bindings(this);
//   DaSetFixPartitionCallBack(bindings.Bind(&Restorer::Fix));
//
// A wrapper binds the members of one object. Binding a member it has bound
// already answers the same pointer; when the wrapper holds N bindings, or
// the signature's table has no free slot, binding answers null. Deleting
// the wrapper frees its slots: whoever installed a pointer must take it out
// of its slot first, since a freed trampoline may be handed to another
// object.
//
// Binding and freeing take one lock; a call through a trampoline takes
// none, so a pointer may be called from any thread while its binding lives.

#include <array>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace Processor {

namespace CallbackWrapperDetail {

// The slots and trampolines of one (class, size, signature).
template <class T, std::size_t N, class R, class... A>
class Table {
 public:
  using Member = R (T::*)(A...);
  using Function = R (*)(A...);

  // Takes a free slot for (object, member); null when none is free.
  static Function Take(T* object, Member member) {
    std::lock_guard<std::mutex> lock(Mutex());
    std::array<Slot, N>& slots = Slots();
    for (std::size_t i = 0; i < N; ++i) {
      if (slots[i].object != nullptr) continue;
      slots[i].member = member;
      slots[i].object = object;
      return Trampolines()[i];
    }
    return nullptr;
  }
  // Frees the slot whose trampoline is `function`.
  static void Free(Function function) {
    std::lock_guard<std::mutex> lock(Mutex());
    const std::array<Function, N>& trampolines = Trampolines();
    for (std::size_t i = 0; i < N; ++i) {
      if (trampolines[i] != function) continue;
      Slots()[i] = Slot();
      return;
    }
  }
  // How many slots are taken (for tests and checks).
  static std::size_t Used() {
    std::lock_guard<std::mutex> lock(Mutex());
    std::size_t used = 0;
    for (const Slot& slot : Slots()) used += slot.object != nullptr ? 1 : 0;
    return used;
  }

 private:
  struct Slot {
    T* object = nullptr;
    Member member = nullptr;
  };

  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::array<Slot, N>& Slots() {
    static std::array<Slot, N> slots{};
    return slots;
  }
  template <std::size_t I>
  static R Trampoline(A... args) {
    const Slot& slot = Slots()[I];
    return (slot.object->*slot.member)(std::forward<A>(args)...);
  }
  template <std::size_t... I>
  static constexpr std::array<Function, N> MakeTrampolines(std::index_sequence<I...>) {
    return {{&Trampoline<I>...}};
  }
  static const std::array<Function, N>& Trampolines() {
    static constexpr std::array<Function, N> table = MakeTrampolines(std::make_index_sequence<N>());
    return table;
  }
};

}  // namespace CallbackWrapperDetail

template <class T, std::size_t N>
class CallbackWrapper {
  static_assert(N > 0, "a wrapper needs room for one binding at least");

 public:
  explicit CallbackWrapper(T* object) : m_object(object) {}
  ~CallbackWrapper() {
    for (Binding& binding : m_bindings) binding.release(binding.function);
  }
  CallbackWrapper(const CallbackWrapper&) = delete;
  CallbackWrapper& operator=(const CallbackWrapper&) = delete;

  // A plain function calling `member` of the wrapper's object; null when
  // no binding is left.
  template <class R, class... A>
  R (*Bind(R (T::*member)(A...)))(A...) {
    using Table = CallbackWrapperDetail::Table<T, N, R, A...>;
    using Member = typename Table::Member;
    static_assert(sizeof(Member) <= sizeof(Binding::member), "a member pointer fits a binding");
    static_assert(std::is_trivially_copyable_v<Member>);
    for (const Binding& binding : m_bindings) {
      if (binding.kind != &Kind<R, A...>) continue;
      Member bound;
      std::memcpy(&bound, binding.member, sizeof bound);
      if (bound == member) return reinterpret_cast<typename Table::Function>(binding.function);
    }
    if (m_bindings.size() >= N || m_object == nullptr) return nullptr;
    // Room first, so that nothing can fail once the slot is taken.
    m_bindings.reserve(m_bindings.size() + 1);
    const typename Table::Function function = Table::Take(m_object, member);
    if (function == nullptr) return nullptr;
    Binding binding;
    binding.kind = &Kind<R, A...>;
    binding.function = reinterpret_cast<void (*)()>(function);
    binding.release = &Release<R, A...>;
    std::memcpy(binding.member, &member, sizeof member);
    m_bindings.push_back(binding);
    return function;
  }

  // How many bindings this wrapper holds.
  std::size_t Count() const { return m_bindings.size(); }

 private:
  // One tag per signature, told apart by address.
  template <class R, class... A>
  static inline const char Kind = 0;

  template <class R, class... A>
  static void Release(void (*function)()) {
    CallbackWrapperDetail::Table<T, N, R, A...>::Free(
        reinterpret_cast<typename CallbackWrapperDetail::Table<T, N, R, A...>::Function>(function));
  }

  struct Binding {
    const char* kind = nullptr;
    void (*function)() = nullptr;
    void (*release)(void (*)()) = nullptr;
    // The bytes of the member pointer, of the binding's own type.
    unsigned char member[2 * sizeof(void*)] = {};
  };

  T* m_object;
  std::vector<Binding> m_bindings;
};

}  // namespace Processor
