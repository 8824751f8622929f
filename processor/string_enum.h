#pragma once

// String enumerations: the names of an enumerated type and their values, from
// a table written the way a C enumeration is written.
//
//   static const Processor::StringEnum::EnumItem kItems[] = {
//       {"Red", counter}, {"Green = 5", counter}, {"Blue", counter}};
//
// Item texts are "Name", "Name = 5", "Name 5" or "Name\t5". As in C, an item
// without an explicit value takes the previous value plus one (the first 0).
// The explicit value is the first run of decimal digits after the name, so a
// sign is not read ("Name = -5" gives 5).
//
// An unknown name or value throws a Common::Error (0x10074 from a string,
// 0x10073 to a string) with the 8-bit fields "ErrorValue" and "EnumTypeName";
// its field list names the message template's arguments in order.

#include <string>

namespace Processor {

class StringEnum {
 public:
  class EnumItem {
   public:
    // Builds the item from its text; `counter` is the table's running value.
    EnumItem(const char* text, int& counter);

    std::string GetStringValue() const { return m_name; }
    int GetNumericValue() const noexcept { return m_value; }

   private:
    std::string m_name;
    int m_value = 0;
  };

  // A table of items it does not own, and the enumeration's type name.
  class EnumItems {
   public:
    EnumItems(const EnumItem* items, unsigned int count, const char* typeName) noexcept
        : m_items(items), m_count(count), m_typeName(typeName ? typeName : "") {}

    const EnumItem* GetItems() const noexcept { return m_items; }
    unsigned int GetCount() const noexcept { return m_count; }
    const std::string& GetTypeName() const noexcept { return m_typeName; }

   private:
    const EnumItem* m_items;
    unsigned int m_count;
    std::string m_typeName;
  };

  static constexpr unsigned int kFromStringCode = 0x10074;
  static constexpr unsigned int kToStringCode = 0x10073;

  // The value of the first item whose name equals `text` (case-sensitive).
  static int FromString(const EnumItems& items, const std::string& text);
  // The name of the first item with `value`.
  static std::string ToString(const EnumItems& items, int value);
};

}  // namespace Processor
