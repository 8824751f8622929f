#include "processor/string.h"

#include <unicode/locid.h>

namespace Processor {

String::String(const unsigned short* text) {
  if (text)
    setTo(reinterpret_cast<const char16_t*>(text));
  else
    setToBogus();
}

String::String(const std::basic_string<unsigned short>& text)
    : icu::UnicodeString(reinterpret_cast<const char16_t*>(text.data()),
                         static_cast<int32_t>(text.size())) {}

String String::Bogus() {
  String s;
  s.setToBogus();
  return s;
}

std::basic_string<unsigned short> String::ToWString() const {
  if (isBogus()) return {};
  const char16_t* p = getBuffer();
  return std::basic_string<unsigned short>(reinterpret_cast<const unsigned short*>(p),
                                           static_cast<std::size_t>(length()));
}

std::string String::ToUtf8() const {
  std::string out;
  if (!isBogus()) toUTF8String(out);
  return out;
}

String String::FromUtf8(const std::string& text) {
  return String(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(),
                                                              static_cast<int32_t>(text.size()))));
}

String& String::toLower() {
  icu::UnicodeString::toLower(icu::Locale::getRoot());
  return *this;
}

String& String::toUpper() {
  icu::UnicodeString::toUpper(icu::Locale::getRoot());
  return *this;
}

int32_t String::ExtractTo(unsigned short* dest, int32_t capacity) const {
  UErrorCode status = U_ZERO_ERROR;
  // ICU writes the terminator only when it fits and reports the length.
  return extract(reinterpret_cast<char16_t*>(dest), capacity, status);
}

}  // namespace Processor
