#pragma once

// Processor::String: the system's UTF-16 string, an ICU UnicodeString.
//
// It may be in ICU's invalid (bogus) state, which differs from the empty
// string; GetTerminatedBuffer() then yields null. Case mapping uses the root
// locale, never the process's default one: under a Turkish or Azeri locale
// "i" would map to a dotted capital and names would stop matching.
//
// This header brings ICU in; the object-model headers do not include it.

#include <unicode/unistr.h>

#include <cstdint>
#include <string>

namespace Processor {

class String : public icu::UnicodeString {
 public:
  using icu::UnicodeString::UnicodeString;

  String() = default;
  String(const icu::UnicodeString& other) : icu::UnicodeString(other) {}
  String(icu::UnicodeString&& other) noexcept : icu::UnicodeString(std::move(other)) {}
  // From a NUL-terminated UTF-16 text; null gives the bogus string.
  String(const unsigned short* text);
  String(const unsigned short* text, int32_t length)
      : icu::UnicodeString(text, length) {}
  String(const std::basic_string<unsigned short>& text);

  String(const String&) = default;
  String(String&&) noexcept = default;
  String& operator=(const String&) = default;
  String& operator=(String&&) noexcept = default;
  String& operator=(const icu::UnicodeString& other) {
    icu::UnicodeString::operator=(other);
    return *this;
  }
  ~String() override = default;

  // A bogus string.
  static String Bogus();

  // NUL-terminated UTF-16 text; null for a bogus string.
  const unsigned short* GetTerminatedBuffer() {
    return reinterpret_cast<const unsigned short*>(getTerminatedBuffer());
  }
  // The units (not terminated), valid while the string is unchanged.
  const unsigned short* GetUnits() const {
    return reinterpret_cast<const unsigned short*>(getBuffer());
  }

  std::basic_string<unsigned short> ToWString() const;
  std::string ToUtf8() const;
  static String FromUtf8(const std::string& text);

  // Root-locale case mapping (see above).
  String& toLower();
  String& toUpper();
  String& toLower(const icu::Locale& locale) {
    icu::UnicodeString::toLower(locale);
    return *this;
  }
  String& toUpper(const icu::Locale& locale) {
    icu::UnicodeString::toUpper(locale);
    return *this;
  }

  // Copies the text into `dest` (capacity units); the terminating zero only
  // when there is room. Returns the length of the text.
  int32_t ExtractTo(unsigned short* dest, int32_t capacity) const;
};

inline String operator+(const String& a, const String& b) {
  String r(a);
  r.append(b);
  return r;
}

}  // namespace Processor
