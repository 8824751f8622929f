#include "processor/string_enum.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/text_table.h"

namespace Processor {

namespace string_enum_cpp { namespace {

bool IsNameEnd(char c) { return c == '\0' || c == ' ' || c == '=' || c == '\t'; }

// The first run of decimal digits after the name, as "%d" reads it; false
// when the text has none. A sign is skipped like any other character.
bool ExplicitInitializer(const char* text, int& value) {
  const char* p = text;
  while (*p && *p != '=' && *p != '\t' && *p != ' ') ++p;
  while (*p && !std::isdigit(static_cast<unsigned char>(*p))) ++p;
  if (!*p) return false;
  return std::sscanf(p, "%d", &value) == 1;
}

[[noreturn]] void ThrowEnumError(unsigned long long location, unsigned int code,
                                 const unsigned short* message, const std::string& value,
                                 const std::string& typeName) {
  const Common::ErrorFieldValue fields[] = {
      {"ErrorValue", Common::ErrorFieldType::Narrow, 0, value, {}},
      {"EnumTypeName", Common::ErrorFieldType::Narrow, 0, typeName, {}},
  };
  // MakeFieldError gives the shared out-of-memory record when this one
  // cannot be allocated.
  throw Common::MakeFieldError(location, code, std::basic_string_view<unsigned short>(message),
                               "ErrorValue,EnumTypeName,$module", fields, 2);
}

} }  // namespace string_enum_cpp

StringEnum::EnumItem::EnumItem(const char* text, int& counter) {
  if (!text) text = "";
  const char* end = text;
  while (!string_enum_cpp::IsNameEnd(*end)) ++end;
  m_name.assign(text, end);
  int value = 0;
  if (string_enum_cpp::ExplicitInitializer(text, value)) counter = value;
  m_value = counter;
  ++counter;
}

int StringEnum::FromString(const EnumItems& items, const std::string& text) {
  for (unsigned int i = 0; i < items.GetCount(); ++i)
    if (items.GetItems()[i].GetStringValue() == text) return items.GetItems()[i].GetNumericValue();
  string_enum_cpp::ThrowEnumError(0xD864380EE514F192ull, kFromStringCode,
                 TEXT_ERROR_PROCESSOR_STRING_ENUM_CONVERSION_FROM_STRING, text, items.GetTypeName());
}

std::string StringEnum::ToString(const EnumItems& items, int value) {
  for (unsigned int i = 0; i < items.GetCount(); ++i)
    if (items.GetItems()[i].GetNumericValue() == value) return items.GetItems()[i].GetStringValue();
  string_enum_cpp::ThrowEnumError(0xD864380EE514F17Bull, kToStringCode,
                 TEXT_ERROR_PROCESSOR_STRING_ENUM_CONVERSION_TO_STRING, std::to_string(value),
                 items.GetTypeName());
}

}  // namespace Processor
