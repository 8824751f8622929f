#pragma once

// The two number formatters behind Processor::NumberFormat, and the ICU
// Formattable of a Variant. ICU-facing: include only where ICU is used.

#include <unicode/fmtable.h>
#include <unicode/numfmt.h>

#include <memory>

#include "processor/number_format.h"

namespace Processor {

// Locale formatting. TLong64 and TULong64 are written as plain decimal
// digits (with minDigits, no grouping); every other value through its
// Formattable (minDigits unused). A value ICU cannot format writes nothing.
class NumberFormatICU final : public NumberFormat {
 public:
  // Takes `format` (may be null: then nothing is ever written).
  explicit NumberFormatICU(icu::NumberFormat* format) noexcept : m_format(format) {}
  ~NumberFormatICU() override = default;

  int Format(String& out, const Variant& value, int minDigits) override;
  double UnFormat(const String& text, int* consumed) override;
  void SetMaximumFractionDigits(int digits) override;
  int Format(unsigned short* buffer, unsigned long capacity, const Variant& value,
             int minDigits) override;

 private:
  std::unique_ptr<icu::NumberFormat> m_format;
};

// Fixed-radix digits ("0123456789ABCDEF"). TLong / TULong give their low 32
// bits and TLong64 / TULong64 their 64 bits, all taken as unsigned, so a
// negative number is written as its two's-complement form. Other types
// write nothing.
class NumberFormatHEX final : public NumberFormat {
 public:
  explicit NumberFormatHEX(unsigned int radix) noexcept : m_radix(radix == 16 ? 16 : 10) {}
  ~NumberFormatHEX() override = default;

  // Replaces `out` by the digits (at most 33).
  int Format(String& out, const Variant& value, int minDigits) override;
  // Reads an optional sign, an optional "0x" (radix 16 from there on) and
  // digits. Reading stops at the first character that cannot continue the
  // number, and at a digit that would overflow 64 bits: the result is the
  // value read so far and `consumed` names that character's index.
  double UnFormat(const String& text, int* consumed) override;
  void SetMaximumFractionDigits(int) override {}
  // The most significant digits are lost when the buffer is too small.
  int Format(unsigned short* buffer, unsigned long capacity, const Variant& value,
             int minDigits) override;

  unsigned int GetRadix() const noexcept { return m_radix; }

 private:
  unsigned int m_radix;
};

// A new Formattable for the value (owned by the caller), or null: TDate a
// date, TDouble a double, TLong a 32-bit integer, TULong a 64-bit integer,
// TString a text, TLong64 and TULong64 a text of their decimal digits.
icu::Formattable* CreateFormattable(const Variant& value);

}  // namespace Processor
