#include "common/numbers.h"

#include <cstddef>
#include <limits>
#include <type_traits>

namespace numbers_cpp { namespace {

template <class Unit>
int DigitValue(Unit unit) {
  const auto c = static_cast<unsigned long>(static_cast<std::make_unsigned_t<Unit>>(unit));
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A' + 10);
  return -1;
}

template <class Unit>
bool ParseNumber(unsigned long long& value, const Unit* text, unsigned int radix) {
  if (text == nullptr || text[0] == 0) return false;
  if (radix < 2 || radix > 36) return false;
  value = 0;
  std::size_t i = 0;
  while (text[i] == ' ') ++i;
  // The end of the number word (first blank or the end), for the "h" suffix.
  std::size_t end = i;
  while (text[end] != 0 && text[end] != ' ') ++end;
  if (radix == 10) {
    if (end - i >= 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      radix = 16;
      i += 2;
    } else if (end > i && (text[end - 1] == 'h' || text[end - 1] == 'H')) {
      radix = 16;
      --end;  // the suffix is not a digit
    }
  }
  bool digits = false;
  for (; i < end; ++i) {
    const int d = DigitValue(text[i]);
    if (d < 0 || static_cast<unsigned int>(d) >= radix) return false;
    const unsigned long long max = std::numeric_limits<unsigned long long>::max();
    if (value > (max - static_cast<unsigned int>(d)) / radix) return false;
    value = value * radix + static_cast<unsigned int>(d);
    digits = true;
  }
  if (text[i] == 'h' || text[i] == 'H') ++i;  // only reached when it was the suffix
  while (text[i] == ' ') ++i;
  return digits && text[i] == 0;
}

template <class Unit>
Unit* WriteDecimal(Unit* buffer, unsigned long long value, unsigned char flags, int width) {
  if (buffer == nullptr) return nullptr;
  Unit digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<Unit>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  Unit* p = buffer;
  if (flags & kNumberFillBlanks) {
    for (int k = 0; k < width; ++k) buffer[k] = ' ';
  }
  if (flags & kNumberLeadingBlanks) {
    for (int k = n; k < width; ++k) *p++ = ' ';
  }
  while (n > 0) *p++ = digits[--n];
  if ((flags & kNumberFillBlanks) && p < buffer + width) p = buffer + width;
  if (flags & kNumberTerminate) *p = 0;
  return p;
}

template <class Unit>
Unit* WriteHex(Unit* buffer, unsigned long value, int digits, unsigned char flags) {
  if (buffer == nullptr) return nullptr;
  static const char kHex[] = "0123456789ABCDEF";
  Unit* p = buffer;
  const bool upperMarks = (flags & kNumberHexUpperMarks) != 0;
  if (flags & (kNumberHexPrefix | kNumberHexSuffix)) *p++ = '0';
  if (flags & kNumberHexPrefix) *p++ = upperMarks ? 'X' : 'x';
  for (int k = digits - 1; k >= 0; --k) {
    *p++ = static_cast<Unit>(kHex[(value >> (4 * k)) & 0xF]);
  }
  if (flags & kNumberHexSuffix) *p++ = upperMarks ? 'H' : 'h';
  if (flags & kNumberTerminate) *p = 0;
  return p;
}

} }  // namespace numbers_cpp

bool TextToNumber(unsigned long long& value, const unsigned short* text, unsigned char base) {
  return numbers_cpp::ParseNumber(value, text, base);
}

bool TextToNumber(unsigned long long& value, const char* text, unsigned char radix) {
  return numbers_cpp::ParseNumber(value, text, radix);
}

char* NumberToText(char* buffer, unsigned int value, unsigned char flags) {
  return numbers_cpp::WriteDecimal(buffer, value, flags, 10);
}

char* NumberToText(char* buffer, unsigned long long value, unsigned char flags) {
  return numbers_cpp::WriteDecimal(buffer, value, flags, 20);
}

char* NumberToText(char* buffer, unsigned long value, unsigned char flags) {
  return numbers_cpp::WriteDecimal(buffer, static_cast<unsigned long long>(value), flags, 20);
}

unsigned short* NumberToText(unsigned short* buffer, unsigned long long value,
                             unsigned char flags) {
  return numbers_cpp::WriteDecimal(buffer, value, flags, 20);
}

unsigned short* NumberToText(unsigned short* buffer, unsigned long value, unsigned char flags) {
  return numbers_cpp::WriteDecimal(buffer, static_cast<unsigned long long>(value), flags, 20);
}

unsigned short* NumberToText(unsigned short* buffer, unsigned int value, unsigned char flags) {
  return numbers_cpp::WriteDecimal(buffer, value, flags, 10);
}

unsigned short* NumberToText(unsigned short* buffer, unsigned short value, unsigned char flags) {
  return numbers_cpp::WriteDecimal(buffer, value, flags, 5);
}

char* HexNumberToText(char* buffer, unsigned char value, unsigned char flags) {
  if (flags & kNumberHexDigitsOnly) flags = 0;  // overrides every other flag
  return numbers_cpp::WriteHex(buffer, value, 2, flags);
}

char* HexNumberToText(char* buffer, unsigned int value, unsigned char flags) {
  return numbers_cpp::WriteHex(buffer, value, 8, flags);
}

unsigned short* HexNumberToText(unsigned short* buffer, unsigned int value, unsigned char flags) {
  return numbers_cpp::WriteHex(buffer, value, 8, flags);
}

unsigned short* HexNumberToText(unsigned short* buffer, unsigned short value,
                                unsigned char flags) {
  return numbers_cpp::WriteHex(buffer, value, 4, flags);
}

namespace Common {

std::basic_string<unsigned short> NumberToText(unsigned long long value, unsigned char flags) {
  unsigned short buffer[24];
  unsigned short* end =
      ::NumberToText(buffer, value, static_cast<unsigned char>(flags & ~kNumberTerminate));
  return std::basic_string<unsigned short>(buffer, end);
}

}  // namespace Common
