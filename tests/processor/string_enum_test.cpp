// String enumerations: items written as C enumerators, both conversions and
// their error records, which survive the error byte form.

#include "processor/string_enum.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/error.h"
#include "common/text.h"
#include "processor/variant.h"

namespace string_enum_test {

using Processor::StringEnum;

std::vector<int> ValuesOf(std::initializer_list<const char*> texts) {
  std::vector<int> values;
  int counter = 0;
  for (const char* t : texts) values.push_back(StringEnum::EnumItem(t, counter).GetNumericValue());
  return values;
}

TEST(StringEnumItems, NamesAndValuesAsInACEnumeration) {
  EXPECT_EQ(ValuesOf({"A", "B = 10", "C"}), (std::vector<int>{0, 10, 11}));
  EXPECT_EQ(ValuesOf({"A = 9", "B"}), (std::vector<int>{9, 10}));
  EXPECT_EQ(ValuesOf({"A = x3", "B"}), (std::vector<int>{3, 4}));
  EXPECT_EQ(ValuesOf({"A =", "B"}), (std::vector<int>{0, 1}));
  EXPECT_EQ(ValuesOf({"A 5", "B\t7", "C"}), (std::vector<int>{5, 7, 8}));
  // A sign is skipped like any other character before the digits.
  EXPECT_EQ(ValuesOf({"A = -5"}), (std::vector<int>{5}));
  int counter = 0;
  EXPECT_EQ(StringEnum::EnumItem("Name = 5", counter).GetStringValue(), "Name");
  EXPECT_EQ(StringEnum::EnumItem("Tab\t1", counter).GetStringValue(), "Tab");
  EXPECT_EQ(StringEnum::EnumItem("Eq=2", counter).GetStringValue(), "Eq");
  EXPECT_EQ(StringEnum::EnumItem("", counter).GetStringValue(), "");
}

TEST(StringEnumConversions, FirstMatchWinsBothWays) {
  int counter = 0;
  const StringEnum::EnumItem items[] = {{"Red", counter}, {"Crimson = 0", counter}, {"Green", counter}};
  const StringEnum::EnumItems table(items, 3, "Color");
  EXPECT_EQ(StringEnum::ToString(table, 0), "Red");
  EXPECT_EQ(StringEnum::FromString(table, "Crimson"), 0);
  EXPECT_EQ(StringEnum::FromString(table, "Green"), 1);
  // An empty text is no name here.
  EXPECT_THROW(StringEnum::FromString(table, ""), Common::Error);
}

Common::Error Thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e;
  }
  ADD_FAILURE() << "nothing thrown";
  return Common::Error();
}

void ExpectEnumError(const Common::Error& e, unsigned int code, const char* value, const char* text) {
  EXPECT_EQ(e.GetCode(), code);
  EXPECT_STREQ(e.GetFieldList(), "ErrorValue,EnumTypeName,$module");
  ASSERT_NE(e.GetAString("ErrorValue"), nullptr);
  EXPECT_STREQ(e.GetAString("ErrorValue"), value);
  ASSERT_NE(e.GetAString("EnumTypeName"), nullptr);
  EXPECT_STREQ(e.GetAString("EnumTypeName"), "Type");
  EXPECT_EQ(e.GetWString("ErrorValue"), nullptr);
  EXPECT_EQ(e.GetNumber("ErrorValue"), 0u);
  EXPECT_EQ(Common::WStringToUtf8(e.GetText()), text);
}

TEST(StringEnumErrors, UnknownNameAndValueThrowWithBothFieldsAndSurviveTheByteForm) {
  const auto& types = Processor::Variant::_GetTypeEnumItems();
  const Common::Error from = Thrown([&] { StringEnum::FromString(types, "tstring"); });
  const Common::Error to = Thrown([&] { StringEnum::ToString(types, 14); });
  const char* fromText = "Failed to convert string value \"{0}\" to value of enumerator \"{1}\".";
  const char* toText = "Failed to convert value \"{0}\" of enumerator \"{1}\" to string value.";
  ExpectEnumError(from, 0x10074, "tstring", fromText);
  EXPECT_EQ(from.GetLocation(), 0xD864380EE514F192ull);
  ExpectEnumError(to, 0x10073, "14", toText);
  EXPECT_EQ(to.GetLocation(), 0xD864380EE514F17Bull);
  EXPECT_STREQ(from.GetAString("$module"), "");

  for (const Common::Error& e : {from, to}) {
    unsigned length = 0;
    std::unique_ptr<char[]> bytes(e.Serialize(length));
    ASSERT_TRUE(bytes);
    const Common::Error back = Common::Error::Deserialize(bytes.get(), length);
    ExpectEnumError(back, e.GetCode(), e.GetAString("ErrorValue"), e.GetCode() == 0x10074 ? fromText : toText);
    EXPECT_EQ(back.GetLocation(), e.GetLocation());
  }
}

TEST(StringEnumErrors, AnUnallocatableRecordIsTheSharedOutOfMemoryError) {
  const auto& types = Processor::Variant::_GetTypeEnumItems();
  Common::SetErrorAllocationFailuresForTesting(-1);
  const Common::Error e = Thrown([&] { StringEnum::FromString(types, "nothing"); });
  Common::SetErrorAllocationFailuresForTesting(0);
  EXPECT_EQ(e.GetCode(), Common::kOutOfMemoryCode);
}

}  // namespace
