#pragma once

// File names between the engine's UTF-16 and the local file system's bytes.
// A byte that the file-name encoding cannot decode travels as a private-use
// character: byte b (0x80 to 0xFF) as U+F800 + b, so U+F880 to U+F8FF. Such an
// escape always turns back into its single byte, so every name read from the
// file system survives a listing and a reopen. A name that genuinely holds a
// character of that range is read as the escapes of its encoded bytes, so it
// reopens too.

#include <cstddef>
#include <string>

#include "common/text.h"

// The file-name encoding: null (the default) selects ICU's default converter,
// which follows the process locale.
extern const char* FileNameEncoding;

// The name as NUL-terminated bytes (free with delete[]); null when the name
// cannot be represented.
char* ConvertFileNameToASCII(const unsigned short* name);
// The same as a string; empty when the name cannot be represented.
std::string ConvertFileNameToAscii(const unsigned short* name);
// False (and `out` unchanged) when the name cannot be represented.
bool ConvertFileNameToAscii(const unsigned short* name, std::string& out);

// The bytes as NUL-terminated UTF-16 (free with delete[]); null on failure.
unsigned short* ConvertFileNameFromASCII(const char* name);
// The same as a string; empty on failure.
Common::WString ConvertFileNameFromAscii(const char* name);

// The same scheme with the encoding fixed to UTF-8, whatever the process
// locale: for file systems that store their names as UTF-8 bytes (ext, XFS).
// No converter, no lock; only the result allocates. Bytes and units end at
// the first NUL or after `length`. A decoded name never holds a surrogate without
// its pair, so every decoded name encodes back to its bytes; encoding fails
// (and leaves `out` unchanged) only for a name that holds one, which no
// UTF-8 name can carry.
Common::WString FileNameFromUtf8(const char* bytes, std::size_t length);
bool FileNameToUtf8(const unsigned short* name, std::size_t length, std::string& out);

// The full path of the running executable, owned by this module.
const unsigned short* GetExeFullPath();

// Switches the file-name encoding and drops the converter, so the next
// conversion opens one for `encoding` (null: the default). For tests; the
// engine never changes the encoding while it runs.
void ResetFileNameConverter(const char* encoding);
