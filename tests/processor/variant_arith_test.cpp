// Processor::Variant arithmetic and comparison: the promotion of mixed
// operands, the four operations in the left operand's type, the errors, the
// 64-bit wrap-around (checked against python3) and the two orders.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "processor/compare.h"
#include "processor/string.h"
#include "processor/variant.h"
#include "tests/processor/value_oracles.h"

namespace variant_arith_test {

using Processor::Date;
using Processor::String;
using Processor::Variant;

// One value of every kind a Variant can hold, in type order (TVariant holds
// no value). The text reads as a number, the identifier does not.
std::vector<Variant> OneOfEachKind() {
  return {
      Variant(Date(120000.0)),                                                      // TDate: 120 s
      Variant(2.5),                                                                 // TDouble
      Variant(7),                                                                   // TLong
      Variant(3u),                                                                  // TULong
      Variant(String(u"4")),                                                        // TString
      Variant(5LL),                                                                 // TLong64
      Variant(6ULL),                                                                // TULong64
      Variant(nullptr, Processor::InterfaceMetaClass<Processor::Compare>::GetInstance()),  // TInterface (null)
      Variant(Processor::MakeRef<Processor::Binary>("xy", 2u)),                     // TBinary
      Variant("id"),                                                                // TIdentifier
      Variant(true),                                                                // TBool
      Variant(Common::Error(COMMON_LOCATION, 0x123)),                               // TError
      Variant(),                                                                    // TEmpty
  };
}

// The outcome of an operation in one letter: the result's type (D double,
// L long, U unsigned long, S text, l long64, u unsigned long64, I identifier)
// or the failure's code (1 conversion, 2 wrong right operand, 3 no
// arithmetic, 5 zero divisor).
char Outcome(const std::function<Variant()>& f) {
  try {
    switch (f().GetType()) {
      case Variant::TDouble: return 'D';
      case Variant::TLong: return 'L';
      case Variant::TULong: return 'U';
      case Variant::TString: return 'S';
      case Variant::TLong64: return 'l';
      case Variant::TULong64: return 'u';
      case Variant::TIdentifier: return 'I';
      default: return '?';
    }
  } catch (const Common::Error& e) {
    switch (e.GetCode()) {
      case 0xF0001: return '1';
      case 0xF0002: return '2';
      case 0xF0003: return '3';
      case 0xF0005: return '5';
      default: return '!';
    }
  }
}

// Rows: the left operand's kind; columns: the right operand's kind, both in
// the order of OneOfEachKind. Mixed kinds meet at the heavier one's type,
// except that a text which reads as a number becomes a double; a right
// operand that cannot be brought over fails the promotion (1).
struct Grid {
  const char* name;
  Variant (*op)(const Variant&, const Variant&);
  const char* rows[13];
};

Variant Add(const Variant& a, const Variant& b) { return a + b; }
Variant Sub(const Variant& a, const Variant& b) { return a - b; }
Variant Mul(const Variant& a, const Variant& b) { return a * b; }
Variant Div(const Variant& a, const Variant& b) { return a / b; }

// Columns:  Date Double Long ULong String Long64 ULong64 Interface Binary Identifier Bool Error Empty
const Grid kGrids[] = {
    {"+", &Add,
     {
         "D D L U 1 l u 1 2 1 1 2 2",  // TDate
         "D D D D D D D 1 1 I D 1 1",  // TDouble
         "L D L L D l u 1 1 I L 1 1",  // TLong
         "U D U U D l u 1 1 I U 1 1",  // TULong
         "1 D D D D D D 1 2 S S 2 2",  // TString "4"
         "l D l l D l l 1 1 I l 1 1",  // TLong64
         "u D u u D u u 1 1 I u 1 1",  // TULong64
         "1 1 1 1 1 1 1 3 3 1 3 3 3",  // TInterface (null)
         "3 3 3 3 3 3 3 3 3 3 3 3 3",  // TBinary
         "1 I I I S I I 1 2 I I 2 2",  // TIdentifier "id"
         "1 D L U S l u 3 3 I 3 3 3",  // TBool
         "3 3 3 3 3 3 3 3 3 3 3 3 3",  // TError
         "3 3 3 3 3 3 3 3 3 3 3 3 3",  // TEmpty
     }},
    {"-", &Sub,
     {
         "D D L U 1 l u 1 2 1 1 2 2",  // TDate
         "D D D D D D D 1 1 3 D 1 1",  // TDouble
         "L D L L D l u 1 1 3 L 1 1",  // TLong
         "U D U U D l u 1 1 3 U 1 1",  // TULong
         "1 D D D D D D 1 3 3 3 3 3",  // TString "4"
         "l D l l D l l 1 1 3 l 1 1",  // TLong64
         "u D u u D u u 1 1 3 u 1 1",  // TULong64
         "1 1 1 1 1 1 1 3 3 1 3 3 3",  // TInterface (null)
         "3 3 3 3 3 3 3 3 3 3 3 3 3",  // TBinary
         "1 3 3 3 3 3 3 1 3 3 3 3 3",  // TIdentifier "id"
         "1 D L U 3 l u 3 3 3 3 3 3",  // TBool
         "3 3 3 3 3 3 3 3 3 3 3 3 3",  // TError
         "3 3 3 3 3 3 3 3 3 3 3 3 3",  // TEmpty
     }},
    {"*", &Mul,
     {
         "D D L U 1 l u 1 2 1 1 2 2",  // TDate
         "D D D D D D D 1 1 3 D 1 1",  // TDouble
         "L D L L D l u 1 1 3 L 1 1",  // TLong
         "U D U U D l u 1 1 3 U 1 1",  // TULong
         "1 D D D D D D 1 3 3 3 3 3",  // TString "4"
         "l D l l D l l 1 1 3 l 1 1",  // TLong64
         "u D u u D u u 1 1 3 u 1 1",  // TULong64
         "1 1 1 1 1 1 1 3 3 1 3 3 3",  // TInterface (null)
         "3 3 3 3 3 3 3 3 3 3 3 3 3",  // TBinary
         "1 3 3 3 3 3 3 1 3 3 3 3 3",  // TIdentifier "id"
         "1 D L U 3 l u 3 3 3 3 3 3",  // TBool
         "3 3 3 3 3 3 3 3 3 3 3 3 3",  // TError
         "3 3 3 3 3 3 3 3 3 3 3 3 3",  // TEmpty
     }},
    {"/", &Div,
     {
         "D D L U 1 l u 1 1 1 1 1 1",  // TDate
         "D D D D D D D 1 1 3 D 1 1",  // TDouble
         "L D L L D l u 1 1 3 L 1 1",  // TLong
         "U D U U D l u 1 1 3 U 1 1",  // TULong
         "1 D D D D D D 1 3 3 3 3 3",  // TString "4"
         "l D l l D l l 1 1 3 l 1 1",  // TLong64
         "u D u u D u u 1 1 3 u 1 1",  // TULong64
         "1 1 1 1 1 1 1 3 3 1 3 3 3",  // TInterface (null)
         "3 3 3 3 3 3 3 3 3 3 3 3 3",  // TBinary
         "1 3 3 3 3 3 3 1 3 3 3 3 3",  // TIdentifier "id"
         "1 D L U 3 l u 3 3 3 3 3 3",  // TBool
         "3 3 3 3 3 3 3 3 3 3 3 3 3",  // TError
         "3 3 3 3 3 3 3 3 3 3 3 3 3",  // TEmpty
     }},
};

std::string Squeeze(const char* row) {
  std::string out;
  for (const char* p = row; *p; ++p)
    if (*p != ' ') out.push_back(*p);
  return out;
}

// The result's type and its value in a form that shows every bit: the word
// for integers, %.17g for doubles, the text for texts.
std::string Shown(const Variant& v) {
  std::ostringstream out;
  out << Variant::GetTypeName(v.GetType()) << " ";
  switch (v.GetType()) {
    case Variant::TLong: case Variant::TULong: case Variant::TLong64: case Variant::TULong64:
      out << v.GetWordPayload();
      break;
    case Variant::TDouble: case Variant::TDate: {
      char buffer[40];
      std::snprintf(buffer, sizeof buffer, "%.17g", v.GetRealPayload());
      out << buffer;
      break;
    }
    case Variant::TString: out << v.GetStringPayload()->ToUtf8(); break;
    case Variant::TIdentifier: out << *v.GetIdentifierPayload(); break;
    default: break;
  }
  return out.str();
}

// Runs `f`, which must throw a Common::Error; returns it.
template <class F>
Common::Error ErrorOf(F&& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return Common::Error();
}

TEST(VariantArithmetic, EveryPairOfKindsUnderEveryOperator) {
  const std::vector<Variant> values = OneOfEachKind();
  for (const Grid& grid : kGrids) {
    for (std::size_t row = 0; row < values.size(); ++row) {
      std::string got;
      for (std::size_t column = 0; column < values.size(); ++column)
        got.push_back(Outcome([&] { return grid.op(values[row], values[column]); }));
      EXPECT_EQ(got, Squeeze(grid.rows[row]))
          << Variant::GetTypeName(values[row].GetType()) << " " << grid.name << " each kind";
    }
  }
  // The operands never change.
  const std::vector<Variant> fresh = OneOfEachKind();
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(Shown(values[i]), Shown(fresh[i]));
  }
}

TEST(VariantArithmetic, MixedOperandsMeetAtOneTypeAndTextsReadAsNumbersOrConcatenate) {
  const Variant date(Date(120000.0));
  const struct {
    std::function<Variant()> result;
    const char* expected;
  } rows[] = {
      {[&] { return Variant(String(u"1")) + Variant(String(u"2")); }, "TDouble 3"},
      {[&] { return Variant(String(u"1")) + Variant(String(u"b")); }, "TString 1b"},
      {[&] { return Variant("1") + Variant("2"); }, "TDouble 3"},
      {[&] { return Variant("a") + Variant("b"); }, "TIdentifier ab"},
      {[&] { return Variant(10) + Variant(String(u"5")); }, "TDouble 15"},
      {[&] { return Variant(10) + Variant(String(u"x")); }, "TString 10x"},
      {[&] { return Variant(String(u"2.5")) * Variant(4); }, "TDouble 10"},
      {[&] { return Variant(String(u"abc")) + Variant("def"); }, "TString abcdef"},
      {[&] { return Variant(2147483647) + Variant(1); }, "TLong 2147483648"},
      {[&] { return Variant(3u) - Variant(5u); }, "TULong 18446744073709551614"},
      {[&] { return Variant(3ULL) - Variant(5ULL); }, "TULong64 18446744073709551614"},
      {[&] { return Variant(7) / Variant(2); }, "TLong 3"},
      {[&] { return Variant(-7) / Variant(2); }, "TLong 18446744073709551613"},
      {[&] { return Variant(7u) / Variant(2u); }, "TULong 3"},
      {[&] { return Variant(true) + Variant(1); }, "TLong 2"},
      {[&] { return date + Variant(60); }, "TLong 180"},
      {[&] { return date + date; }, "TDouble 240000"},
      {[&] { return date / Variant(Date(2.0)); }, "TDouble 60000"},
      {[&] { return Variant(1.5) * Variant(4ULL); }, "TDouble 6"},
      {[&] { return Variant(5LL) - Variant(7u); }, "TLong64 18446744073709551614"},
      {[&] { return Variant(6ULL) - Variant(-2); }, "TULong64 8"},
      {[&] { return Variant(2.0) / Variant(String(u"8")); }, "TDouble 0.25"},
  };
  for (const auto& row : rows) {
    try {
      EXPECT_EQ(Shown(row.result()), row.expected);
    } catch (const Common::Error& e) {
      ADD_FAILURE() << row.expected << ": error " << std::hex << e.GetCode();
    }
  }
  // A TLong beyond 32 bits: 32-bit readers see the low half, 64-bit the word.
  const Variant wide = Variant(2147483647) + Variant(1);
  EXPECT_EQ(wide.GetValue<int>(), -2147483647 - 1);
  EXPECT_EQ(wide.ToLong64(), 2147483648LL);
  EXPECT_EQ((Variant(3u) - Variant(5u)).GetValue<unsigned int>(), 4294967294u);
  EXPECT_EQ((Variant(-7) / Variant(2)).GetValue<int>(), -3);
}

TEST(VariantArithmetic, WrapAroundModulo2To64AsPythonComputesIt) {
  constexpr long long kMin = std::numeric_limits<long long>::min();
  constexpr long long kMax = std::numeric_limits<long long>::max();
  const struct {
    Variant left;
    char op;
    Variant right;
    const char* python;  // operands as python reads them
  } rows[] = {
      {Variant(kMax), '+', Variant(1LL), "9223372036854775807,1"},
      {Variant(0u), '-', Variant(1u), "0,1"},
      {Variant(4294967296ULL), '*', Variant(4294967296ULL), "4294967296,4294967296"},
      {Variant(kMin), '/', Variant(-1LL), "-9223372036854775808,-1"},
      {Variant(kMin), '-', Variant(1LL), "-9223372036854775808,1"},
      {Variant(-3037000500LL), '*', Variant(3037000500LL), "-3037000500,3037000500"},
      {Variant(~0ULL), '+', Variant(1ULL), "18446744073709551615,1"},
      {Variant(2147483647), '+', Variant(1), "2147483647,1"},
      {Variant(65536), '*', Variant(65536), "65536,65536"},
      {Variant(-2147483647 - 1), '/', Variant(-1), "-2147483648,-1"},
      {Variant(-7LL), '/', Variant(2LL), "-7,2"},
      {Variant(7), '-', Variant(9), "7,9"},
      {Variant(3ULL), '-', Variant(5ULL), "3,5"},
  };
  std::string program =
      "M=2**64\n"
      "def q(a,b):\n"
      "  r=abs(a)//abs(b)\n"
      "  return r if (a<0)==(b<0) else -r\n"
      "for op,a,b in [";
  for (const auto& row : rows) program += std::string("(\"") + row.op + "\"," + row.python + "),";
  program +=
      "]:\n"
      "  print({\"+\":a+b,\"-\":a-b,\"*\":a*b,\"/\":q(a,b) if b else 0}[op]%M)\n";
  // The program holds no single quote, so the shell passes it as it stands.
  const std::string printed = ValueOracles::Oracle("python3 -c '" + program + "'", "python3");
  std::istringstream lines(printed);
  for (const auto& row : rows) {
    std::string expected;
    std::getline(lines, expected);
    Variant result;
    switch (row.op) {
      case '+': result = row.left + row.right; break;
      case '-': result = row.left - row.right; break;
      case '*': result = row.left * row.right; break;
      default: result = row.left / row.right; break;
    }
    EXPECT_EQ(std::to_string(result.GetWordPayload()), expected) << row.python << " " << row.op;
    EXPECT_EQ(result.GetType(), row.left.GetType());
  }
  // The most negative value divided by -1 is itself, as a signed value.
  EXPECT_EQ((Variant(kMin) / Variant(-1LL)).GetValue<long long>(), kMin);
}

TEST(VariantArithmetic, ZeroDivisorsAndTheEpsilonRule) {
  const struct {
    Variant left;
    Variant right;
    bool divides;
  } rows[] = {
      {Variant(1.0), Variant(1e-17), false},
      {Variant(1.0), Variant(-1e-17), false},
      {Variant(1.0), Variant(0.0), false},
      {Variant(1.0), Variant(2.220446049250313e-16), true},
      {Variant(1.0), Variant(std::numeric_limits<double>::quiet_NaN()), true},
      {Variant(Date(5.0)), Variant(Date(0.0)), false},
      {Variant(Date(5.0)), Variant(Date(1e-17)), true},
      {Variant(Date(5.0)), Variant(Date(std::numeric_limits<double>::quiet_NaN())), true},
      {Variant(7), Variant(0), false},
      {Variant(7u), Variant(0u), false},
      {Variant(7LL), Variant(0LL), false},
      {Variant(7ULL), Variant(0ULL), false},
      {Variant(7ULL), Variant(1ULL << 32), true},
      // The TLong divisor is read as 32 bits: a word of 2^32 is 0 there.
      {Variant(7), Variant(65536) * Variant(65536), false},
      {Variant(7), Variant(false), false},
      {Variant(String(u"3")), Variant(String(u"0")), false},
  };
  for (const auto& row : rows) {
    if (row.divides) {
      EXPECT_NO_THROW((void)(row.left / row.right)) << Shown(row.left) << " / " << Shown(row.right);
      continue;
    }
    try {
      (void)(row.left / row.right);
      ADD_FAILURE() << Shown(row.left) << " / " << Shown(row.right) << " divided";
    } catch (const Variant::Error&) {
      ADD_FAILURE() << "a zero divisor is a plain Common::Error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), 0xF0005u);
      EXPECT_EQ(Common::WStringToUtf8(e.GetText()), "Division by zero.");
    }
  }
}

TEST(VariantArithmetic, IllegalOperationsNameTheLeftOperandsType) {
  const struct {
    std::function<Variant()> f;
    const char* type;
  } rows[] = {
      {[] { return Variant(String(u"a")) - Variant(String(u"b")); }, "TString"},
      {[] { return Variant("a") * Variant("b"); }, "TIdentifier"},
      {[] { return Variant(true) + Variant(true); }, "TBool"},
      {[] { return Variant() + Variant(1); }, "TEmpty"},
      {[] { return Variant(Common::Error(COMMON_LOCATION, 9)) / Variant(1); }, "TError"},
      {[] { return -Variant(true); }, "TBool"},
      {[] { return -Variant(); }, "TEmpty"},
      {[] { return -Variant(Processor::MakeRef<Processor::Binary>("x", 1u)); }, "TBinary"},
  };
  for (const auto& row : rows) {
    try {
      row.f();
      ADD_FAILURE() << row.type << " had arithmetic";
    } catch (const Variant::Error& e) {
      EXPECT_EQ(e.GetCode(), 0xF0003u);
      ASSERT_NE(e.GetAString("Type"), nullptr);
      EXPECT_STREQ(e.GetAString("Type"), row.type);
    }
  }
  // A right operand of the wrong type where the left one needs its own.
  EXPECT_EQ(ErrorOf([] { return Variant(Date(1.0)) + Variant(Processor::MakeRef<Processor::Binary>("x", 1u)); })
                .GetCode(),
            0xF0002u);
}

TEST(VariantArithmetic, UnaryMinusOfEveryNumberAndText) {
  const struct {
    std::function<Variant()> result;
    const char* expected;
  } rows[] = {
      {[&] { return -Variant(Date(1500.0)); }, "TDouble -1500"},
      {[&] { return -Variant(2.5); }, "TDouble -2.5"},
      {[&] { return -Variant(5); }, "TLong 18446744073709551611"},
      {[&] { return -Variant(-2147483647 - 1); }, "TLong 2147483648"},
      {[&] { return -Variant(5u); }, "TLong 18446744073709551611"},
      {[&] { return -Variant(4294967295u); }, "TLong 1"},
      {[&] { return -Variant(2147483648u); }, "TLong 18446744071562067968"},
      {[&] { return -Variant(5LL); }, "TLong64 18446744073709551611"},
      {[&] { return -Variant(std::numeric_limits<long long>::min()); }, "TLong64 9223372036854775808"},
      {[&] { return -Variant(5ULL); }, "TLong64 18446744073709551611"},
      {[&] { return -Variant(String(u"2.5")); }, "TDouble -2.5"},
      {[&] { return -Variant("4"); }, "TDouble -4"},
      {[&] { return +Variant(String(u"kept")); }, "TString kept"},
  };
  for (const auto& row : rows) {
    try {
      EXPECT_EQ(Shown(row.result()), row.expected);
    } catch (const Common::Error& e) {
      ADD_FAILURE() << row.expected << ": error " << std::hex << e.GetCode();
    }
  }
  EXPECT_EQ((-Variant(5u)).GetValue<int>(), -5);
  EXPECT_EQ(ErrorOf([] { return -Variant(String(u"five")); }).GetCode(), 0xF0001u);
}

// ---------------------------------------------------------------------------
// Comparison.

TEST(VariantComparison, EqualityAcrossKinds) {
  const Common::Error error(COMMON_LOCATION, 0x77);
  const Variant errorValue(error);
  const struct {
    Variant a;
    Variant b;
    bool equal;
  } rows[] = {
      {Variant(-1), Variant(1ULL), false},
      {Variant(0.1), Variant(0.1 + 1e-17), true},
      {Variant(0.1), Variant(0.1 + 1e-15), false},
      {Variant(5), Variant(5.0), true},
      {Variant(-1), Variant(18446744073709551615ULL), false},
      {Variant(18446744073709551615ULL), Variant(-1), false},
      {Variant(-1), Variant(-1LL), true},
      {Variant(4294967295u), Variant(4294967295ULL), true},
      {Variant(3u), Variant(3LL), true},
      {Variant(String(u"abc")), Variant("abc"), true},
      {Variant(String(u"abc")), Variant(String(u"ABC")), false},
      {Variant(String(u"5")), Variant(5), true},
      {Variant(5), Variant(String(u"5")), true},
      {Variant(String(u"five")), Variant(5), false},
      {Variant(String(u"yes")), Variant(true), false},
      {Variant(5), Variant(true), true},
      {Variant(0), Variant(false), true},
      {Variant(), Variant(String(u"")), true},
      {Variant(String(u"")), Variant(), true},
      {Variant(), Variant(0), false},
      {Variant(), Variant(), true},
      {Variant(), Variant(Processor::MakeRef<Processor::Binary>(nullptr, 0u)), true},
      {errorValue, errorValue, false},
      {Variant(Date(1000.0)), Variant(Date(1000.0)), true},
      {Variant(Date(1000.0)), Variant(1), true},  // the date's seconds
      {Variant(Processor::MakeRef<Processor::Binary>("ab", 2u)),
       Variant(Processor::MakeRef<Processor::Binary>("ab", 2u)), true},
      {Variant(Processor::MakeRef<Processor::Binary>("ab", 2u)),
       Variant(Processor::MakeRef<Processor::Binary>("ac", 2u)), false},
      {Variant("x"), Variant("x"), true},
      {Variant(true), Variant(true), true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.a == row.b, row.equal) << Shown(row.a) << " == " << Shown(row.b);
    EXPECT_EQ(row.a != row.b, !row.equal) << Shown(row.a) << " != " << Shown(row.b);
  }
}

TEST(VariantComparison, OrderAcrossKinds) {
  const struct {
    Variant a;
    Variant b;
    bool less;
  } rows[] = {
      {Variant(-1), Variant(1ULL), true},
      {Variant(1ULL), Variant(-1), false},
      {Variant(-1LL), Variant(0u), true},
      {Variant(4294967295u), Variant(-1), false},
      {Variant(4294967295u), Variant(4294967296LL), true},
      {Variant(-5), Variant(-4), true},
      {Variant(2.5), Variant(3), true},
      {Variant(3), Variant(2.5), false},
      {Variant(), Variant(5), true},
      {Variant(5), Variant(), false},
      {Variant(), Variant(), false},
      {Variant(String(u"ab")), Variant(String(u"abc")), true},
      {Variant(String(u"B")), Variant(String(u"a")), true},
      {Variant(String(u"\u00e9")), Variant(String(u"z")), false},
      {Variant("ab"), Variant("abc"), true},
      {Variant("\xe9"), Variant("z"), false},
      {Variant(String(u"10")), Variant(9), false},  // read as the number 10
      {Variant(String(u"ten")), Variant(9), false},  // the texts "ten" and "9"
      {Variant(false), Variant(true), true},
      {Variant(true), Variant(false), false},
      {Variant(Date(1000.0)), Variant(Date(2000.0)), true},
      {Variant(Common::Error(COMMON_LOCATION, 1)), Variant(Common::Error(COMMON_LOCATION, 2)), false},
      {Variant(String(u"yes")), Variant(true), false},
  };
  for (const auto& row : rows) EXPECT_EQ(row.a < row.b, row.less) << Shown(row.a) << " < " << Shown(row.b);
  // An impossible promotion makes the comparison false; an impossible
  // conversion after promotion (no weight, no promotion) fails it loudly.
  EXPECT_FALSE(Variant(Date(1.0)) < Variant(Common::Error(COMMON_LOCATION, 3)));
  EXPECT_EQ(ErrorOf([] { return Variant(Date(1.0)) < Variant(); }).GetCode(), 0xF0001u);
}

// An object that orders by a number, for the interface rows.
class Ranked : public Processor::InterfaceImpl<Ranked, Processor::CompareTree> {
 public:
  explicit Ranked(int rank) : m_rank(rank) {}
  int Compare(Processor::Interface* other) const override {
    const Ranked* o = dynamic_cast<const Ranked*>(other);
    if (!o) return 0;
    if (o->m_rank == m_rank) return kEqual;
    return m_rank < o->m_rank ? kBefore : 0;
  }

 private:
  int m_rank;
};

class Plain : public Processor::InterfaceImpl<Plain, Processor::VariantSource> {
 public:
  Variant ToVariant(Variant::Type) const override { return Variant(); }
};

TEST(VariantComparison, InterfacesCompareThroughTheirOwnOrderOrByIdentity) {
  Processor::AutoRef<Ranked> one(new Ranked(1));
  Processor::AutoRef<Ranked> otherOne(new Ranked(1));
  Processor::AutoRef<Ranked> two(new Ranked(2));
  EXPECT_TRUE(Variant(one) == Variant(otherOne));
  EXPECT_FALSE(Variant(one) == Variant(two));
  EXPECT_TRUE(Variant(one) < Variant(two));
  EXPECT_FALSE(Variant(two) < Variant(one));
  EXPECT_FALSE(Variant(one) < Variant(otherOne));

  Processor::AutoRef<Plain> a(new Plain());
  Processor::AutoRef<Plain> b(new Plain());
  EXPECT_TRUE(Variant(a) == Variant(a));
  EXPECT_FALSE(Variant(a) == Variant(b));
  // An identity order: one of the two is first, consistently.
  EXPECT_NE(Variant(a) < Variant(b), Variant(b) < Variant(a));
  const Variant none(nullptr, Processor::InterfaceMetaClass<Processor::VariantSource>::GetInstance());
  EXPECT_TRUE(none == none);
  EXPECT_FALSE(Variant(a) == none);
  EXPECT_FALSE(Variant(a) < Variant(5));
}


}  // namespace
