#pragma once

// Fixed on-disk text fields in the OEM (DOS) code page.

#include "common/text.h"

namespace Common {

// A field of `length` bytes padded with spaces or NULs (a volume label):
// NULs read as spaces, the trailing spaces dropped, the rest converted as
// ConvertFromOemCP does. False when it does not convert.
bool ConvertFromOemField(WString& out, const char* field, unsigned long length);

}  // namespace Common
