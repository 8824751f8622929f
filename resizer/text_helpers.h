#pragma once

// Names and labels of the file-system processors: the upper-case table a
// new NTFS volume stores, and labels between fixed UTF-8 superblock fields
// and UTF-16.

namespace resizer {

// Fills entries 0 to 65535.
void InitUpperCaseTable(unsigned short* table);
// `dst` holds 256 units; the result is cut at 255 and always terminated.
void ConvertFromUtf8(unsigned short* dst, const char* src, unsigned int srcBytes);
// Fills the `dstBytes`-byte field; never splits a character; a label that
// fills the field has no terminating zero.
void ConvertToUtf8(char* dst, const unsigned short* src, unsigned int dstBytes);

}  // namespace resizer
