#pragma once

// The browser of an archive's points in time: a file archive's come from
// the file backup reader its stream holds, a sector image's from its
// archive computer (PitsIteratorRegular), a Safenook archive's from the
// partition's records (HiddenPitsIteratorRegular). An archive computer of
// the engine (DaProcessor::Archive) may be the parent too.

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
  // The points below `parent` (an image archive or an archive computer);
  // null, an empty list, for anything else and for an archive that does
  // not open for reading.
  Iterator* _CreateIterator(Processor::Interface* parent) override;
};

}  // namespace DaProcessor
