#pragma once

// Asking the user for a restart when committed disk operations can only be
// finished after one. The library runs inside the host's backup tool, so a
// restart is only ever made after the user chose Reboot: a request without a
// messenger is a request nobody agreed to.

#include "processor/diskadm/callbacks.h"
#include "processor/messenger.h"

namespace DaProcessor {

// The message both requests show (module 11, code 1003).
constexpr unsigned int kRebootMessageCode = (11u << 16) | 1003;

// Asks for a restart that the user may decline. True only when the user
// chose Reboot: `handler` (may be null) is then told, and with `reboot`
// the restart is asked for (Common::Reboot). Without a messenger nothing
// is asked, told or restarted, and the answer is false.
bool RequestReboot(Processor::Messenger* messenger, Processor::RebootHandler* handler, bool reboot);

// Tells the user that a restart is needed; whatever the answer, `handler`
// is told and, with `reboot`, the restart is asked for. Without a
// messenger nothing happens. Always true.
bool RequestRebootObligatory(Processor::Messenger* messenger, Processor::RebootHandler* handler, bool reboot);

}  // namespace DaProcessor
