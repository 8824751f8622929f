#pragma once

// The way an operation asks its user a question while it runs: it hands
// over a message (texts, code, style, buttons) and gets back the name of
// the button chosen (Messenger::kButtonRetry and so on; "" for none). The
// library holds no implementation; callers pass one, or none when nobody
// can be asked.

#include <string>

#include "bravnik/messenger/messenger.h"
#include "processor/interface.h"
#include "processor/refs.h"

namespace Progress {

class MessageCallback : public virtual Processor::Interface {
 public:
  PROCESSOR_INTERFACE("Progress::MessageCallback", 0xB2E0BA42);

  virtual std::string Message(Processor::SafeRef<Messenger::MessageParameters> parameters) = 0;

 protected:
  ~MessageCallback() override = default;
};

}  // namespace Progress
