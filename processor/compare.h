#pragma once

// Equality and ordering of interface objects.

#include "processor/interface.h"

namespace Processor {

class Compare : public virtual Interface {
 public:
  PROCESSOR_INTERFACE("Processor::Compare", 0xa4f68610);

  virtual bool Equal(Interface* other) const = 0;

 protected:
  ~Compare() override = default;
};

class CompareTree : public virtual Compare {
 public:
  PROCESSOR_INTERFACE("Processor::CompareTree", 0xa4f0da10, Compare);

  static constexpr int kEqual = 1;
  static constexpr int kBefore = 2;

  // kEqual when equal, kBefore when this object orders before `other`.
  virtual int Compare(Interface* other) const = 0;
  bool Equal(Interface* other) const override { return Compare(other) == kEqual; }

 protected:
  ~CompareTree() override = default;
};

}  // namespace Processor
