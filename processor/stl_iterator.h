#pragma once

// An interface iterator over a range of a standard container: the current,
// first and end positions. The derived class turns the current element into
// an interface; the range must outlive the iterator.

#include "processor/browser.h"

namespace Processor {

template <class It>
class StlIteratorBase : public InterfaceIterator {
 public:
  StlIteratorBase(It first, It end) : m_current(first), m_first(first), m_end(end) {}

  // Back one element, not past the first.
  void prev() override {
    if (m_current != m_first) --m_current;
  }
  // On one element, not past the end.
  void next() override {
    if (m_current != m_end) ++m_current;
  }
  bool valid() const override { return m_current != m_end; }

 protected:
  const It& Current() const noexcept { return m_current; }

 private:
  It m_current;
  It m_first;
  It m_end;
};

}  // namespace Processor
