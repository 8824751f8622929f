#pragma once

// The exported message table. Every user-visible text of the library is one
// entry here: code hands the entry's text on as a template and never embeds
// message words itself. Entries are listed once, in common/text_table.def.

#include "common/export.h"

#define KESTROM_TEXT(name, text) KESTROM_EXPORT extern const unsigned short* const name;
#define KESTROM_TEXT8(name, text) KESTROM_EXPORT extern const char* const name;
extern "C" {
#include "common/text_table.def"

// The default module name of an error record: an empty 8-bit text.
KESTROM_EXPORT extern const char* const _ErrorModuleName;
}
#undef KESTROM_TEXT
#undef KESTROM_TEXT8

namespace Common {

// True when `text` points into the message table's own storage, i.e. it lives
// for the whole process and may be referenced instead of copied.
bool IsMessageTableText(const void* text);

}  // namespace Common
