#pragma once

// Operations that accept a scheduler of renames after a restart implement
// SharedRenameScheduler. Nothing in this system supplies a scheduler; a
// caller that has one hands it to the restore, which passes it to its file
// restore process.

#include "processor/backup/arch_progress.h"
#include "processor/interface.h"
#include "processor/refs.h"

namespace Processor {

class SharedRenameScheduler : public virtual Interface {
 public:
  PROCESSOR_INTERFACE("Processor::SharedRenameScheduler", 0xa1a4c064);

  // Keeps a reference to `scheduler` (may be empty) and drops the previous
  // one.
  virtual void SetRenameScheduler(AutoRef<RenameScheduler> scheduler) = 0;

 protected:
  ~SharedRenameScheduler() override = default;
};

}  // namespace Processor
