#pragma once

// CountedLink: a counted hold on an object that derives from
// ReferenceCount and decides itself, in Release(), what happens when the
// last hold goes (the ext driver's inodes, for one).

#include "file/filesys/reference_count.h"

// A counted hold on a T that derives from ReferenceCount: copying adds a
// reference, dropping one calls T::Release(), which decides what happens at
// zero.
template <class T>
class CountedLink {
 public:
  CountedLink() noexcept = default;
  // Takes over one reference the caller already added.
  static CountedLink Adopt(T* object) noexcept {
    CountedLink link;
    link.m_object = object;
    return link;
  }
  CountedLink(const CountedLink& other) noexcept : m_object(other.m_object) {
    if (m_object != nullptr) m_object->AddRef();
  }
  CountedLink(CountedLink&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
  CountedLink& operator=(CountedLink other) noexcept {
    T* old = m_object;
    m_object = other.m_object;
    other.m_object = old;
    return *this;
  }
  ~CountedLink() { Reset(); }

  void Reset() noexcept {
    T* old = m_object;
    m_object = nullptr;
    if (old != nullptr) old->Release();
  }
  T* get() const noexcept { return m_object; }
  T* operator->() const noexcept { return m_object; }
  T& operator*() const noexcept { return *m_object; }
  explicit operator bool() const noexcept { return m_object != nullptr; }

 private:
  T* m_object = nullptr;
};
