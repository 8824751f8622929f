#pragma once

// The browser of an image archive's points in time. A file archive's points
// come from the file backup reader its stream holds; the points of sector
// images (through the archive computer) and of the Safenook come with the
// restore side, and until then such an archive lists none.

#include "processor/browser.h"

namespace DaProcessor {

class PitsBrowser : public Processor::Browser {
 public:
  const Processor::MetaClass* GetInterfaceClass() const override {
    return Processor::InterfaceMetaClass<Processor::Browser>::GetInstance();
  }
  Processor::InterfaceResult _QueryInterface(unsigned long id) const override {
    return Processor::QueryInterfaces<Processor::Browser>(this, id);
  }

 protected:
  // The points below `parent` (an image archive); null, an empty list,
  // for anything else.
  Iterator* _CreateIterator(Processor::Interface* parent) override;
};

}  // namespace DaProcessor
