// Variant conversions over every source and target kind, the text syntax of
// numbers and booleans, Base64 checked against coreutils' base64, and the
// shared formatters used from many threads at once.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/text_table.h"
#include "processor/error_format.h"
#include "processor/string.h"
#include "processor/variant.h"
#include "test_objects.h"

namespace variant_convert_test {

using Processor::Binary;
using Processor::String;
using Processor::Variant;

Variant Text(const char* utf8) { return Variant(String::FromUtf8(utf8)); }

Variant Bytes(const std::string& bytes) {
  return Variant(Processor::MakeRef<Binary>(bytes.data(), static_cast<unsigned int>(bytes.size())));
}

// What a conversion gives, as text, or "error <type names>" when it throws.
std::string Outcome(const std::function<std::string()>& convert) {
  try {
    return convert();
  } catch (const Variant::Error& e) {
    const char* from = e.GetAString("ValueType");
    const char* to = e.GetAString("TargetType");
    return std::string("error ") + (from ? from : "?") + ">" + (to ? to : "?");
  } catch (const Common::Error& e) {
    const char* to = e.GetAString("TargetType");
    return std::string("plain error ") + (to ? to : "?");
  }
}

std::string Num(long long v) { return std::to_string(v); }
std::string UNum(unsigned long long v) { return std::to_string(v); }
std::string Dbl(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%.17g", v);
  return buffer;
}

struct Row {
  const char* name;
  Variant value;
  std::string toLong, toULong, toLong64, toULong64, toDouble, toBool, toString;
};

TEST(VariantConvert, EverySourceKindToEveryTargetKind) {
  Common::Error error(COMMON_LOCATION, 0x40007);
  const std::vector<Row> rows = {
      {"date", Variant(Processor::Date(86400000.0)), "86400", "86400", "86400", "86400", "86400000", "true", "*"},
      {"double", Variant(-2.75), "-2", "4294967294", "-2", "18446744073709551614", "-2.75", "true", "-2.75"},
      {"NaN", Variant(std::nan("")), "-2147483648", "0", "-9223372036854775808", "9223372036854775808", "nan",
       "false", "NaN"},
      {"huge double", Variant(1e30), "-2147483648", "0", "-9223372036854775808", "9223372036854775808", "1e+30",
       "true", "*"},
      {"long", Variant(-1), "-1", "4294967295", "-1", "18446744073709551615", "-1", "true", "-1"},
      {"ulong", Variant(1234567u), "1234567", "1234567", "1234567", "1234567", "1234567", "true", "1,234,567"},
      {"long64", Variant(-1ll), "-1", "4294967295", "-1", "18446744073709551615", "-1", "true",
       "18446744073709551615"},
      {"long64 past 32 bits", Variant((1ll << 32) + 5), "5", "5", "4294967301", "4294967301", "4294967301", "true",
       "4294967301"},
      {"ulong64 max", Variant(18446744073709551615ull), "-1", "4294967295", "-1", "18446744073709551615",
       "1.8446744073709552e+19", "true", "18446744073709551615"},
      {"bool", Variant(true), "1", "1", "1", "1", "1", "true", "true"},
      {"text hex", Text("0x1F"), "31", "31", "31", "31", "31", "true", "0x1F"},
      {"text leading zeros", Text("007"), "7", "7", "7", "7", "7", "true", "007"},
      {"text fraction", Text("1.9"), "1", "1", "1", "1", "1.8999999999999999", "true", "1.9"},
      {"text size", Text("2 KB"), "2048", "2048", "2048", "2048", "2048", "true", "2 KB"},
      {"text trailing blanks", Text("12  "), "12", "12", "12", "12", "12", "true", "12  "},
      {"text leading blanks", Text("  12  "), "error TString>TLong", "error TString>TULong",
       "error TString>TLong64", "error TString>TULong64", "error TString>TDouble", "error TString>TBool",
       "  12  "},
      {"text sign", Text("-5"), "error TString>TLong", "error TString>TULong", "error TString>TLong64",
       "error TString>TULong64", "error TString>TDouble", "error TString>TBool", "-5"},
      {"identifier", Variant(std::string("42")), "42", "42", "42", "42", "42", "true", "42"},
      {"binary", Bytes("abc"), "error TBinary>TLong", "error TBinary>TULong", "error TBinary>TLong64",
       "error TBinary>TULong64", "error TBinary>TDouble", "error TBinary>TBool", "YWJj"},
      {"error", Variant(error), "error TError>TLong", "error TError>TULong", "error TError>TLong64",
       "error TError>TULong64", "error TError>TDouble", "error TError>TBool", "error TError>TString"},
      {"empty", Variant(), "error TEmpty>TLong", "error TEmpty>TULong", "error TEmpty>TLong64",
       "error TEmpty>TULong64", "error TEmpty>TDouble", "false", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Variant& v = r.value;
    EXPECT_EQ(Outcome([&] { return Num(v.ToLong()); }), r.toLong);
    EXPECT_EQ(Outcome([&] { return UNum(v.ToULong()); }), r.toULong);
    EXPECT_EQ(Outcome([&] { return Num(v.ToLong64()); }), r.toLong64);
    EXPECT_EQ(Outcome([&] { return UNum(v.ToULong64()); }), r.toULong64);
    EXPECT_EQ(Outcome([&] { return Dbl(v.ToDouble()); }), r.toDouble);
    EXPECT_EQ(Outcome([&] { return std::string(v.ToBool() ? "true" : "false"); }), r.toBool);
    if (r.toString == "*") continue;  // a date's or a huge number's locale text
    EXPECT_EQ(Outcome([&] { return v.ToString().ToUtf8(); }), r.toString);
  }
}

TEST(VariantConvert, BooleansDatesBytesAndEmptiness) {
  for (const char* t : {"TRUE", "On", "1", "2.5"}) EXPECT_TRUE(Text(t).ToBool()) << t;
  for (const char* t : {"OFF", "0.0", "false", "0"}) EXPECT_FALSE(Text(t).ToBool()) << t;
  EXPECT_EQ(Outcome([] { return std::string(Text("yes").ToBool() ? "t" : "f"); }), "error TString>TBool");
  EXPECT_TRUE(Variant(Processor::Date(0.0)).ToBool());

  EXPECT_EQ(Variant(86400).ToDate().GetValue(), 86400000.0);
  EXPECT_EQ(Variant(18446744073709551615ull).ToDate().GetValue(), -1000.0);
  EXPECT_EQ(Outcome([] { return Dbl(Variant(true).ToDate().GetValue()); }), "error TBool>TDate");
  EXPECT_EQ(Variant(Processor::Date(0.0)).ToString().ToUtf8(), "");

  EXPECT_EQ(Variant(200).ToByte(), 200);
  EXPECT_EQ(Outcome([] { return Num(Variant(300).ToByte()); }), "plain error Byte");
  try {
    (void)Variant(300).ToByte();
  } catch (const Variant::Error&) {
    ADD_FAILURE() << "ToByte throws a plain Common::Error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0xF0001u);
    EXPECT_EQ(Processor::GetErrorDisplayText(e).ToUtf8(), "Failed to convert from TLong(\"300\") to Byte.");
  }

  EXPECT_EQ(Variant(String::FromUtf8("\xC3\xA9")).ToIdentifier(), "\xE9");
  EXPECT_EQ(Variant(String(u"\u4E2D")).ToIdentifier(), "\x2D");
  EXPECT_EQ(Bytes(std::string("a\0b", 3)).ToIdentifier(), std::string("a\0b", 3));

  Text("").ToEmpty();
  Variant().ToEmpty();
  EXPECT_EQ(Outcome([] { Variant(0).ToEmpty(); return std::string("passed"); }), "error TLong>TEmpty");

  EXPECT_EQ(Variant(5).Convert(Variant::TVariant).GetType(), Variant::TLong);
  EXPECT_EQ(Outcome([] { return std::to_string(Variant(5).Convert(Variant::TError).GetType()); }),
            "error TLong>TError");
  EXPECT_EQ(Text("12").Convert(Variant::TLong).ToLong(), 12);
  EXPECT_EQ(Variant(7).Convert(Variant::TString).ToString().ToUtf8(), "7");
}

// The Base64 text coreutils writes for the same bytes.
std::string CoreutilsBase64(const std::string& bytes) {
  char path[] = "/tmp/kestrom-b64-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  FILE* pipe = popen((std::string("base64 -w0 ") + path).c_str(), "r");
  std::string out;
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof(buffer), pipe)) out += buffer;
  EXPECT_EQ(pipe ? pclose(pipe) : -1, 0) << "base64 (package coreutils) is needed";
  std::remove(path);
  return out;
}

TEST(VariantConvert, BinaryTextIsTheBase64OfCoreutils) {
  const std::vector<std::string> samples = {"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3),
                                            std::string(1000, '\xA5')};
  for (const std::string& bytes : samples) {
    SCOPED_TRACE(bytes.size());
    const std::string text = Bytes(bytes).ToString().ToUtf8();
    EXPECT_EQ(text, CoreutilsBase64(bytes));
    const Processor::AutoRef<Binary> back = Text(text.c_str()).ToBinary();
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back->GetData()), back->GetLength()), bytes);
  }
  const Processor::AutoRef<Binary> spaced = Text("YW Jj").ToBinary();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(spaced->GetData()), spaced->GetLength()), "abc");
  EXPECT_EQ(Outcome([] { return std::to_string(Text("YWJ").ToBinary()->GetLength()); }), "error TString>TBinary");
  EXPECT_EQ(Outcome([] { return std::to_string(Text("YW\xC3\xA9j").ToBinary()->GetLength()); }),
            "error TString>TBinary");
  EXPECT_EQ(Variant().ToBinary()->GetLength(), 0u);
}

TEST(VariantConvert, EightThreadsShareTheFormatters) {
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 300; ++i) {
        const int n = t * 1000 + i;
        if (Variant(static_cast<long long>(n)).ToString().ToUtf8() != std::to_string(n)) ++failures[t];
        if (Variant(static_cast<double>(n) + 0.5).ToString().isEmpty()) ++failures[t];
        if (Text(std::to_string(n).c_str()).ToLong() != n) ++failures[t];
        if (Text("2 KB").ToULong() != 2048) ++failures[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace

namespace variant_convert_test {

using ProcessorTest::Counts;
using ProcessorTest::ISquare;
using ProcessorTest::Square;

// Values that stand for no object give a null reference; every other value
// that holds no object is a conversion error naming TInterface.
TEST(VariantConvert, OnlyZeroesAndEmptinessStandForNoObject) {
  const Variant nullSquare(static_cast<void*>(nullptr), Processor::InterfaceMetaClass<ISquare>::GetInstance());
  struct Case {
    const char* name;
    Variant value;
    std::string outcome;  // "null" or the error
  };
  const std::vector<Case> cases = {
      {"empty", Variant(), "null"},
      {"double -5", Variant(-5.0), "null"},
      {"double 0", Variant(0.0), "null"},
      {"double 5", Variant(5.0), "error TDouble>TInterface"},
      {"long 0", Variant(0), "null"},
      {"long 1", Variant(1), "error TLong>TInterface"},
      {"ulong64 0", Variant(0ull), "null"},
      {"long64 -1", Variant(-1ll), "error TLong64>TInterface"},
      {"null interface", nullSquare, "null"},
      {"empty text", Text(""), "error TString>TInterface"},
      {"bool false", Variant(false), "error TBool>TInterface"},
      {"date 0", Variant(Processor::Date(0.0)), "error TDate>TInterface"},
      {"binary", Bytes("ab"), "error TBinary>TInterface"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome([&] { return std::string(c.value.ToInterface() ? "object" : "null"); }), c.outcome) << c.name;
    EXPECT_EQ(Outcome([&] { return std::string(c.value.ToObject() ? "object" : "null"); }), c.outcome) << c.name;
  }
}

// The reference a conversion gives keeps the object alive on its own, and
// ToObject keeps the metaclass the value was made with.
TEST(VariantConvert, AnObjectComesBackCountedAsItsInterfaceOrWithItsOwnMetaclass) {
  Counts counts;
  Processor::AutoRef<Processor::Interface> plain;
  Processor::InterfaceResult object;
  {
    Processor::AutoRef<ISquare> square(new Square(counts, 3));
    const Variant value(square);
    plain = value.ToInterface();
    object = value.ToObject();
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain.get(), static_cast<Processor::Interface*>(square.get()));
    EXPECT_EQ(object.Get(), static_cast<void*>(square.get()));
    EXPECT_EQ(object.GetMetaClass(), Processor::InterfaceMetaClass<ISquare>::GetInstance());
  }
  EXPECT_EQ(counts.Alive(), 1);
  EXPECT_EQ(static_cast<ISquare*>(object.Get())->Edge(), 3);
  plain = nullptr;
  EXPECT_EQ(counts.Alive(), 1);
  object.Reset();
  EXPECT_EQ(counts.Alive(), 0);
}

TEST(VariantConvert, ConvertToAnInterfaceCopiesAnObjectAndEmptiesAZero) {
  Counts counts;
  Processor::AutoRef<ISquare> square(new Square(counts, 2));
  const Variant converted = Variant(square).Convert(Variant::TInterface);
  // Same type: a copy, with the square's own metaclass.
  ASSERT_EQ(converted.GetType(), Variant::TInterface);
  EXPECT_EQ(converted.GetMetaClass(), Processor::InterfaceMetaClass<ISquare>::GetInstance());
  // A zero number holds no object: TEmpty.
  EXPECT_EQ(Variant(0).Convert(Variant::TInterface).GetType(), Variant::TEmpty);
  EXPECT_EQ(Variant().Convert(Variant::TInterface).GetType(), Variant::TEmpty);
  EXPECT_EQ(Outcome([] { return std::to_string(Variant(7).Convert(Variant::TInterface).GetType()); }),
            "error TLong>TInterface");
  // A null interface converts to itself.
  const Variant null(static_cast<void*>(nullptr), Processor::InterfaceMetaClass<ISquare>::GetInstance());
  EXPECT_EQ(null.Convert(Variant::TInterface).GetType(), Variant::TInterface);
  EXPECT_EQ(counts.Alive(), 1);
}

}  // namespace
