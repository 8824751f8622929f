#pragma once

// Numbers to and from text, in 8-bit and UTF-16 buffers.

#include <string>

// Reads an unsigned 64-bit number. An empty (or null) text answers false and
// leaves `value` untouched; otherwise `value` is set to 0 first. Blanks (0x20)
// may precede and follow the digits; a blank inside the number, a character
// that is no digit of the radix, text after the trailing blanks or an
// overflow answers false, `value` then holding what was read so far. Letters
// of either case are the digits from 10 up. With radix 10 a "0x"/"0X" prefix
// or an "h"/"H" suffix switches to radix 16. True when at least one digit was
// read and nothing failed. Radixes outside 2..36 answer false.
bool TextToNumber(unsigned long long& value, const unsigned short* text, unsigned char base);
bool TextToNumber(unsigned long long& value, const char* text, unsigned char radix);

// Flags of NumberToText and HexNumberToText.
enum : unsigned char {
  kNumberLeadingBlanks = 0x01,  // decimal: right-aligned in the type's width
  kNumberFillBlanks = 0x02,     // decimal: the type's width is first filled with blanks
  kNumberTerminate = 0x04,      // a terminating zero follows the text
  kNumberHexUpperMarks = 0x10,  // hex: "X" and "H" instead of "x" and "h"
  kNumberHexPrefix = 0x20,      // hex: "0x" before the digits
  kNumberHexSuffix = 0x40,      // hex: "0" before and "h" after the digits
  kNumberHexDigitsOnly = 0x02,  // hex, 8-bit value: exactly the two digits
};

// Decimal without leading zeros (0 gives "0"). The type's width is 5 digits
// for 16-bit, 10 for 32-bit and 20 for 64-bit values: flag 1 writes the
// leading positions as blanks (right-aligned in that width), flag 2 first
// fills that width with blanks (left-aligned text, the text then covering the
// whole width); flag 4 adds a terminating zero. The buffer holds at least 21
// characters. Returns the position after the text (where the zero goes).
char* NumberToText(char* buffer, unsigned int value, unsigned char flags);
char* NumberToText(char* buffer, unsigned long long value, unsigned char flags);
char* NumberToText(char* buffer, unsigned long value, unsigned char flags);
unsigned short* NumberToText(unsigned short* buffer, unsigned long long value, unsigned char flags);
unsigned short* NumberToText(unsigned short* buffer, unsigned long value, unsigned char flags);
unsigned short* NumberToText(unsigned short* buffer, unsigned int value, unsigned char flags);
unsigned short* NumberToText(unsigned short* buffer, unsigned short value, unsigned char flags);

// Hexadecimal with leading zeros, digits A-F upper case: two digits for 8-bit,
// four for 16-bit (high byte first), eight for 32-bit values. Flags 0x20 or
// 0x40 put a "0" first; 0x20 then adds "x"; 0x40 appends "h"; 0x10 makes them
// "X" and "H"; 4 adds a terminating zero. For the 8-bit value flags 2 writes
// exactly the two digits and nothing else. Returns the position after the
// text.
char* HexNumberToText(char* buffer, unsigned char value, unsigned char flags);
char* HexNumberToText(char* buffer, unsigned int value, unsigned char flags);
unsigned short* HexNumberToText(unsigned short* buffer, unsigned int value, unsigned char flags);
unsigned short* HexNumberToText(unsigned short* buffer, unsigned short value, unsigned char flags);

namespace Common {

// The decimal text of `value` (the flags of NumberToText; no terminator in
// the result, blanks as the flags ask).
std::basic_string<unsigned short> NumberToText(unsigned long long value, unsigned char flags);

}  // namespace Common
