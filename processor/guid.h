#pragma once

// GUID texts of the object model.

namespace Processor {

class String;

// Fills `text` with a new random GUID text ("XXXXXXXX-XXXX-XXXX-XXXX-
// XXXXXXXXXXXX"); false (text unchanged) when no random bytes can be had.
bool CreateGUID(String& text);
// The GUID text of the current process, made once.
void GetCurrentProcessGuid(String& text);

}  // namespace Processor
