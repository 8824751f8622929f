#pragma once

// A point in time of an archive as the operations see it, whatever the
// kind of archive.

#include "common/guid.h"
#include "processor/interface.h"
#include "processor/string.h"

namespace DaProcessor {

class ArchivePit : public virtual Processor::Interface {
 public:
  PROCESSOR_INTERFACE("DaProcessor::ArchivePit", 0xa365c864);

  // The point's number within its archive.
  virtual int GetId() const = 0;
  // True when the point has a description that is not empty.
  virtual bool GetDescription(Processor::String& description) const = 0;
  // Seconds since 1970-01-01 UTC.
  virtual long long GetTime() const = 0;
  virtual const Common::GuidTemplate<Common::LittleEndian>* GetUID() const = 0;
  // Each kind of archive gives its own values.
  virtual unsigned int GetType() const = 0;

 protected:
  ~ArchivePit() override = default;
};

}  // namespace DaProcessor
