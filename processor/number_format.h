#pragma once

// Number formatters: numeric Variants to text and text back to numbers.
//
// Two implementations behind one interface (processor/number_format_icu.h):
// NumberFormatICU, locale formatting over ICU with the library's own locale
// (TEXT_SYSTEM_LOCALE, never ICU's process default, which belongs to the
// host), and NumberFormatHEX, a fixed-radix digit writer (16 or 10) that
// never writes a sign, a prefix or a terminating zero.
//
// The caller owns what the factories return and deletes it through the
// interface. Formatting into a Processor::String returns the string's new
// length; formatting into a caller's buffer returns the full length and
// cuts the copy at the capacity. 0 means nothing was written.

namespace Processor {

class String;
class Variant;

// 0 locale formatting (ICU), 1 hexadecimal digits, 2 (and any other value)
// plain decimal digits.
enum fmt_type { fmt_icu = 0, fmt_hex = 1, fmt_simple = 2 };

class NumberFormat {
 public:
  virtual int Format(String& out, const Variant& value, int minDigits) = 0;
  // The number at the start of `text`; `consumed` (when given) gets the
  // count of characters read.
  virtual double UnFormat(const String& text, int* consumed) = 0;
  virtual void SetMaximumFractionDigits(int digits) = 0;
  virtual ~NumberFormat() = default;
  virtual int Format(unsigned short* buffer, unsigned long capacity, const Variant& value,
                     int minDigits) = 0;

 protected:
  NumberFormat() = default;
  NumberFormat(const NumberFormat&) = delete;
  NumberFormat& operator=(const NumberFormat&) = delete;
};

NumberFormat* CreateNumberFormat(fmt_type type);
// An ICU decimal pattern with the library locale's symbols.
NumberFormat* CreateNumberFormat(const String& pattern);

}  // namespace Processor
