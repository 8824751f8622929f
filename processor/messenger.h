#pragma once

// Processor::Messenger: the engine's user-message interface, and its two
// records. An operation fills a ShowMessageParams and hands it to a
// messenger, which shows it and answers the chosen button's code.

#include <map>
#include <string>

#include "processor/interface.h"
#include "processor/string.h"

namespace Processor {

class Messenger : public virtual Interface {
 public:
  PROCESSOR_INTERFACE("Processor::Messenger", 0xA058BE10);

  // One message. Flags: bits 0-2 style (0 none, 1 error, 2 information,
  // 3 confirmation, 4 warning), 0x8 show once, 0x10 logged, standard buttons
  // 0x20-0x800 and 0x10000-0x40000, user buttons 0x1000-0x8000, default
  // button index (flags >> 20) & 3, 0x80000000 asynchronous.
  struct ShowMessageParams {
    unsigned int id = 0;
    unsigned int code = 0;  // module << 16 | code
    String message;
    String details;
    unsigned int flags = 0;
    String title;
    String userButtons;  // up to four names, each followed by a tab
    std::map<std::string, String> values;
  };

  // The reply: the id of the message and the chosen button's code (0: none).
  struct ResponseParams {
    unsigned int id = 0;
    unsigned int code = 0;
  };

  // Shows the message; the chosen button's code.
  virtual unsigned int ShowMessage(const ShowMessageParams& params) = 0;
  virtual void CloseMessage(unsigned int id) = 0;
  virtual void CloseAllMessages() = 0;

  // Shows the message and fills the reply.
  void ShowMessage(const ShowMessageParams& params, ResponseParams& response) {
    response.code = ShowMessage(params);
    response.id = params.id;
  }

 protected:
  ~Messenger() override = default;
};

}  // namespace Processor
