#pragma once

// The disk-administration browser: the disks of a computer (or of one point
// in time of an archive), the areas of a disk in the engine's order, and for
// an area the area itself. Every step runs inside a CurrentSection, so the
// caller's selection is the same after each. A new iterator stands on the
// first child; `next` after the last starts the walk again; `prev` does
// nothing. Engine and creation errors pass to the caller as exceptions,
// after the section restored the selection.

#include "processor/browser.h"
#include "processor/diskadm/holder.h"
#include "processor/refs.h"

namespace DaProcessor {

class DaBrowser : public Processor::InterfaceImpl<DaBrowser, Processor::Browser> {
 public:
  DaBrowser() = default;

 protected:
  ~DaBrowser() override = default;
  // A parent that is no browser item gives an iterator that is over from
  // the start; no parent lists the engine's current computer.
  Processor::Browser::Iterator* _CreateIterator(Processor::Interface* parent) override;
};

class BrowserIterator : public Processor::Browser::Iterator {
 public:
  // Over a clone of `item` (an empty item: over from the start).
  explicit BrowserIterator(const Processor::AutoRef<BrowserItem>& item);
  ~BrowserIterator() override = default;
  BrowserIterator(const BrowserIterator&) = delete;
  BrowserIterator& operator=(const BrowserIterator&) = delete;

  void prev() override {}
  void next() override;
  bool valid() const override { return static_cast<bool>(m_current); }
  Processor::AutoRef<Processor::BrowserItem> GetItem() const override {
    return Processor::AutoRef<Processor::BrowserItem>(m_current);
  }

 private:
  void StepInComputer();
  void StepInDisk();
  void StepInDiskSpace();

  Processor::AutoRef<BrowserItem> m_current;
  Processor::AutoRef<BrowserItem> m_parent;
  int m_lastDisk = 0;
};

}  // namespace DaProcessor
