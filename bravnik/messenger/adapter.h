#pragma once

// The bridge between the engine's question record (Processor::Messenger,
// processor/messenger.h) and the in-house messenger model (messenger.h):
// conversions both ways, button codes to names and back, and an adapter
// that shows model messages through a Processor::Messenger.
//
// Buttons are listed in one order, the one Processor::Messenger's
// GetDefaultButton counts (Ok, Yes, Quit, Reboot, Shutdown, Retry, Ignore,
// IgnoreAll, No, Cancel, then the user buttons), and the default is the
// button GetDefaultButton names: the button a person's Enter key picks is the
// one the engine expects. A default index past the last button gives no
// default. A reply code that names no button maps to the empty name.
//
// Names are UTF-8; the user-buttons text of the record is UTF-16.

#include <string>

#include "bravnik/messenger/messenger.h"
#include "processor/messenger.h"

namespace Messenger {

// The name of the record's Shutdown button (0x40000), which the button
// templates do not make.
inline constexpr const char* kButtonShutdown = "Shutdown";

// A new adapter, enabled, forwarding to `forward` (may be null: showing then
// raises the null-reference error).
Processor::ResultRef<Messenger> CreateBravnikMessenger(Processor::Messenger* forward);

// A new parameters object built from the record.
Processor::ResultRef<MessageParameters> GetMessegeParameters(const Processor::Messenger::ShowMessageParams& record);
// The record of a parameters object; null gives a default record. At most
// four user buttons are kept, and the buttons after the fourth are dropped.
Processor::Messenger::ShowMessageParams GetProcessorMessegeParameters(MessageParameters* parameters);

// The name of the button `code` in `record`; "" for a code that names none.
std::string GetButtonFromCode(const Processor::Messenger::ShowMessageParams& record, unsigned int code);
// The code of the button `name` (bytes compared): a standard name, or one of
// the record's user buttons; 0 for any other name.
unsigned int GetCodeFromButton(std::string name, const Processor::Messenger::ShowMessageParams& record);

}  // namespace Messenger
