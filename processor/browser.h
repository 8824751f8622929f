#pragma once

// Browsers, browser items, iterators and containers of interface objects.
// Iterators handed out by GetIterator belong to the caller, who deletes them.

#include <memory>

#include "processor/compare.h"
#include "processor/refs.h"

namespace Processor {

class Iterator {
 public:
  virtual ~Iterator() = default;
  virtual void prev() = 0;
  virtual void next() = 0;
  virtual bool valid() const = 0;
};

class InterfaceIterator : public virtual Iterator {
 public:
  // The current item.
  virtual operator AutoRef<Interface>() const = 0;
};

class BrowserItem : public virtual CompareTree {
 public:
  PROCESSOR_INTERFACE("Processor::BrowserItem", 0x9e7b2e10, CompareTree);

  // A new object equal to this one.
  virtual AutoRef<BrowserItem> Clone() const = 0;

 protected:
  ~BrowserItem() override = default;
};

class Browser : public virtual Interface {
 public:
  PROCESSOR_INTERFACE("Processor::Browser", 0xa3580210);

  class IteratorBase : public virtual InterfaceIterator {};

  // Browser iterators implement GetItem(); both conversions go through it.
  class Iterator : public virtual IteratorBase {
   public:
    // The current item; empty when the iterator is not valid.
    virtual AutoRef<BrowserItem> GetItem() const = 0;
    operator AutoRef<BrowserItem>() const { return GetItem(); }
    // The current item as a plain interface: by default the item's.
    operator AutoRef<Interface>() const override { return AutoRef<Interface>(GetItem()); }
  };

  // Items below `parent` (null: the top level); the caller owns the iterator.
  std::unique_ptr<Iterator> GetIterator(Interface* parent) {
    return std::unique_ptr<Iterator>(_CreateIterator(parent));
  }

 protected:
  ~Browser() override = default;
  // A new iterator over the items below `parent`, or null.
  virtual Iterator* _CreateIterator(Interface* parent) = 0;
};

class IfaceContainer : public virtual Interface {
 public:
  PROCESSOR_INTERFACE("Processor::IfaceContainer", 0xA0122E10);

  // A new iterator over the items (the caller owns it).
  virtual InterfaceIterator* GetIterator(const Interface* parent) = 0;

 protected:
  ~IfaceContainer() override = default;
};

}  // namespace Processor
