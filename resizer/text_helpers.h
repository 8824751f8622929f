#pragma once

// Names and labels of the file-system processors: the upper-case table a
// new NTFS volume stores, labels between fixed UTF-8 superblock fields and
// UTF-16, and the names of page, swap and hibernation files.

namespace resizer {

// Fills entries 0 to 65535.
void InitUpperCaseTable(unsigned short* table);
// `dst` holds 256 units; the result is cut at 255 and always terminated.
void ConvertFromUtf8(unsigned short* dst, const char* src, unsigned int srcBytes);
// Fills the `dstBytes`-byte field; never splits a character; a label that
// fills the field has no terminating zero.
void ConvertToUtf8(char* dst, const unsigned short* src, unsigned int dstBytes);

// Whether an upper-case 8.3 name written NAME.EXT names a page, swap or
// hibernation file. Outside the root only the Windows 9x swap and
// hibernation files count.
bool IsPageFile(const char* name, bool inRoot);
// The same for a UTF-16 name of any case; false for a character above 127
// or a name longer than 12 characters.
bool IsPageFile(const unsigned short* name, bool inRoot);

}  // namespace resizer
