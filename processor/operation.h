#pragma once

// The operation interface and the objects an operation is run with.
//
// An operation runs Prepare(progress) -> Execute(progress) -> Done(); Cancel()
// may come from another thread meanwhile. Execute answers an empty
// Common::Error for success or one of the results of processor/error.h.

#include "common/error.h"
#include "processor/interface.h"
#include "processor/string.h"

namespace Processor {

class String;

// The caller's progress object. Operations ask it for the interfaces they
// report through (Processor::ProgressCommit and others).
class Progress : public virtual Interface {
 public:
  PROCESSOR_INTERFACE("Processor::Progress", 0x9c7a0610);

 protected:
  ~Progress() override = default;
};

class Operation : public virtual Interface {
 public:
  PROCESSOR_INTERFACE("Processor::Operation", 0xad093610);

  virtual bool Prepare(Progress* progress) = 0;
  virtual Common::Error Execute(Progress* progress) = 0;
  virtual void Done() = 0;
  virtual void Cancel() = 0;
  virtual bool IsCanceled() const { return false; }
  virtual bool IsEnabled() const { return true; }
  // Defaults leave the text unchanged and return its length.
  virtual int GetShortOperationName(String& text) const;
  virtual int GetSummaryText(String& text) const;
  // Relative weight of the operation in a list.
  virtual unsigned int GetDuration() const { return 1000; }
  virtual bool IsRebootEnabled() const { return true; }

 protected:
  ~Operation() override = default;
};

// Counts operations of a batch.
class BatchDummyInterface : public virtual Interface {
 public:
  PROCESSOR_INTERFACE("Processor::BatchDummyInterface", 0xb6fb9a10);

  virtual void SetTotalOperationAddon(unsigned int addon) = 0;
  virtual unsigned int GetTotalOperationNum() = 0;

 protected:
  ~BatchDummyInterface() override = default;
};

// A batch of operations handed to the engine's shared batch. Nothing in the
// library supplies one.
class Batch : public virtual Interface {
 public:
  PROCESSOR_INTERFACE("Processor::Batch", 0xb6fb9b10);

  // The text of the batch's parameter `name`; false when it has none.
  virtual bool GetParameterText(const char* name, String& value) const {
    static_cast<void>(name);
    static_cast<void>(value);
    return false;
  }

 protected:
  ~Batch() override = default;
};

}  // namespace Processor
