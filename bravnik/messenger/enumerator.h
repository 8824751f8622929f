#pragma once

// Enumerators of the in-house framework: plain heap objects owned by their
// receiver (std::unique_ptr), not interface objects. Two kinds:
// - over someone else's list (CreateStlRefObjectEnumerator): the list's
//   owner is kept alive by a member reference for the enumerator's life;
// - over a list of its own (CreateContainerRefObjectEnumerator), taken from
//   the caller's list by swapping.
// IsValid is true while the position is not the end; Value there raises
// 0x470001 (TEXT_BRAVNIK_ENUMERATOR_INVALID).

#include <list>
#include <memory>
#include <utility>

#include "processor/refs.h"

namespace Bravnik {

// The code of Value() on an enumerator that is not valid.
constexpr unsigned int kEnumeratorInvalidCode = 0x470001;

// Throws Common::Error 0x470001.
[[noreturn]] void RaiseEnumeratorInvalid();

template <class T>
class Enumerator {
 public:
  virtual ~Enumerator() = default;
  virtual bool IsValid() const = 0;
  virtual T Value() const = 0;
  virtual void Next() = 0;
  virtual void Reset() = 0;
};

// The same interface for reference-counted elements.
template <class T>
class RefObjectEnumerator : public Enumerator<Processor::ResultRef<T>> {};

// Over the member references of `owner`'s list. The list may grow while the
// enumerator lives (std::list keeps its positions); Reset starts again at
// the list's first element.
template <class T, class Owner, int Priority>
class StlEnumeratorImpl final : public RefObjectEnumerator<T> {
 public:
  using List = std::list<Processor::MemberRef<T, Priority>>;

  StlEnumeratorImpl(const List& list, const Owner* owner)
      : m_list(&list), m_position(list.begin()), m_owner(const_cast<Owner*>(owner)) {}

  bool IsValid() const override { return m_position != m_list->end(); }
  Processor::ResultRef<T> Value() const override {
    if (!IsValid()) RaiseEnumeratorInvalid();
    // Null when the collector has already reset the reference.
    return m_position->_MemberRefToAutoRef();
  }
  void Next() override {
    if (IsValid()) ++m_position;
  }
  void Reset() override { m_position = m_list->begin(); }

 private:
  const List* m_list;
  typename List::const_iterator m_position;
  Processor::MemberRef<Owner, 5> m_owner;
};

template <class T, class Owner, int Priority>
std::unique_ptr<RefObjectEnumerator<T>> CreateStlRefObjectEnumerator(
    const std::list<Processor::MemberRef<T, Priority>>& list, const Owner* owner) {
  return std::make_unique<StlEnumeratorImpl<T, Owner, Priority>>(list, owner);
}

// Over a list it owns.
template <class T>
class ContainerEnumeratorBaseImpl : public RefObjectEnumerator<T> {
 public:
  using List = std::list<Processor::ResultRef<T>>;

  bool IsValid() const override { return m_position != m_list.end(); }
  Processor::ResultRef<T> Value() const override {
    if (!IsValid()) RaiseEnumeratorInvalid();
    return *m_position;
  }
  void Next() override {
    if (IsValid()) ++m_position;
  }
  void Reset() override { m_position = m_list.begin(); }

 protected:
  ContainerEnumeratorBaseImpl() = default;

  List m_list;
  typename List::const_iterator m_position = m_list.end();
};

// Takes the caller's list by swapping; the caller's list is left empty.
template <class T>
class SwapContainerEnumeratorImpl final : public ContainerEnumeratorBaseImpl<T> {
 public:
  explicit SwapContainerEnumeratorImpl(typename ContainerEnumeratorBaseImpl<T>::List& list) {
    this->m_list.swap(list);
    this->m_position = this->m_list.begin();
  }
};

template <class T>
std::unique_ptr<RefObjectEnumerator<T>> CreateContainerRefObjectEnumerator(std::list<Processor::ResultRef<T>>& list) {
  return std::make_unique<SwapContainerEnumeratorImpl<T>>(list);
}

}  // namespace Bravnik
