// Trace events from engine code: the trace-level gate, the filled template
// as the text, a date from a file made here against `date -u`, reporting
// that survives a template it cannot fill, and the conversions between
// Variants and the channel's values as one table each way.

#include "processor/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/text.h"
#include "testing/hex_text.h"
#include "testing/recording_trace_sink.h"
#include "testing/temp_dir.h"
#include "test_objects.h"

namespace message_test {

using Processor::String;
using Processor::Variant;

const unsigned short* W(const char16_t* text) { return reinterpret_cast<const unsigned short*>(text); }

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(TraceEvents, TheTraceLevelGatesEveryLevelAndTheTextIsTheFilledTemplate) {
  Testing::RecordingTraceSink sink;
  const Common::Error error(COMMON_LOCATION, 0x40009, W(u"There is not enough space on the disk."));
  const String path(u"/srv/images/vol-2.kst");
  for (Common::EventLevel threshold = 1; threshold <= 4; ++threshold) {
    Common::SetTraceLevel(threshold);
    sink.Clear();
    for (Common::EventLevel level = 1; level <= 4; ++level) {
      Processor::Message(level, 0x47, 10 + level, nullptr, String(u"Writing {0} failed after {1} bytes: {2,error,message}"),
                         path, 4096u, error);
    }
    const std::vector<Testing::RecordedEvent> events = sink.Events();
    SCOPED_TRACE("trace level " + std::to_string(threshold));
    ASSERT_EQ(events.size(), static_cast<std::size_t>(5 - threshold)) << "levels below the trace level are dropped";
    for (std::size_t i = 0; i < events.size(); ++i) {
      const Common::EventLevel level = threshold + static_cast<int>(i);
      EXPECT_EQ(events[i].level, level);
      EXPECT_EQ(events[i].module, 0x47u);
      EXPECT_EQ(events[i].code, static_cast<unsigned int>(10 + level));
      EXPECT_EQ(events[i].text,
                "Writing /srv/images/vol-2.kst failed after 4,096 bytes: There is not enough space on the disk.");
      EXPECT_TRUE(events[i].fields.empty());
    }
  }
}

TEST(TraceEvents, TheStartLevelDropsDebugAndTheArgumentsArePackedByType) {
  Testing::RecordingTraceSink sink;
  Common::SetTraceLevel(2);
  Processor::Message(1, 1, 1, nullptr, String(u"debug {0}"), 1u);
  EXPECT_TRUE(sink.Events().empty());

  Processor::Message(2, 1, 2, nullptr, String(u"[{0}] [{1}] [{2}]"), static_cast<const char*>(nullptr),
                     "caf\xE9", -1);
  Processor::Message(2, 1, 3, nullptr, String(u"{0,number,simple}"), 4294967295u);
  const unsigned short units[5] = {'d', 'i', 's', 'k', 0};
  char narrow[25] = "partition";
  Processor::Message(2, 1, 4, nullptr, String(u"{0} {1} {2}"), units, u"two", 7u);
  Processor::Message(2, 1, 5, nullptr, String(u"{0} {1}"), narrow, 25);
  // A plain send: braces and quotes are not read.
  Processor::MessageEx(2, 1, 6, String(u"{0} 'x'"), static_cast<const Variant*>(nullptr), 0);
  const std::vector<Testing::RecordedEvent> events = sink.Events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].text, "[] [caf\xC3\xA9] [-1]") << "null is empty, each byte one ISO 8859-1 character";
  EXPECT_EQ(events[1].text, "4294967295");
  EXPECT_EQ(events[2].text, "disk two 7");
  EXPECT_EQ(events[3].text, "partition 25");
  EXPECT_EQ(events[4].text, "{0} 'x'");
}

TEST(TraceEvents, ADateFromAFileIsWrittenInTheUniversalFormAsDateShowsIt) {
  ASSERT_EQ(Testing::MissingPrograms({"stat", "date", "touch"}), "");
  Testing::TempDir dir;
  const std::string file = dir.Join("made-now");
  ASSERT_EQ(Testing::RunShell("touch -d '2031-07-04 23:59:58 UTC' '" + file + "'"), 0);
  const std::string seconds = Trim(Testing::Capture("stat -c %Y '" + file + "'"));
  ASSERT_FALSE(seconds.empty());
  const std::string expected = Trim(Testing::Capture("date -u -d @" + seconds + " '+%Y-%m-%d %H:%M:%S UNC'"));
  ASSERT_EQ(expected, "2031-07-04 23:59:58 UNC");

  Testing::RecordingTraceSink sink;
  const Variant args[] = {Variant(Processor::Date(std::stod(seconds) * 1000.0)), Variant(String(u"made-now"))};
  Processor::MessageEx(2, 9, 1, String(u"{1} changed {0,date_time,universal}"), args, 2);
  const std::vector<Testing::RecordedEvent> events = sink.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "made-now changed " + expected);
}

TEST(TraceEvents, ATemplateThatCannotBeFilledIsSentAsWrittenWithTheFailuresCode) {
  Testing::RecordingTraceSink sink;
  // The size subformat takes numbers only: a text makes it fail.
  EXPECT_NO_THROW(Processor::Message(3, 0x10, 7, nullptr, String(u"Free: {0,size}"), "plenty"));
  const std::vector<Testing::RecordedEvent> events = sink.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, 3);
  EXPECT_EQ(events[0].module, 0x10u);
  EXPECT_EQ(events[0].code, 7u);
  EXPECT_EQ(events[0].text, "Free: {0,size}");
  const Testing::RecordedField* failure = events[0].Field(Processor::kFormatErrorField);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->kind, Common::kEventVariantULong);
  EXPECT_EQ(failure->number, static_cast<unsigned long long>(Variant::kConversionErrorCode));

  // The failure leaves no value behind in the pools or the error records.
  const std::size_t records = Common::LiveErrorRecordsForTesting();
  for (int i = 0; i < 20; ++i) Processor::Message(3, 0x10, 7, nullptr, String(u"Free: {0,size}"), "plenty");
  EXPECT_EQ(Common::LiveErrorRecordsForTesting(), records);
}

TEST(TraceEvents, FieldsTravelBesideTheUnfilledText) {
  Testing::RecordingTraceSink sink;
  Processor::EventField fields[3];
  fields[0].name = "path";
  fields[0].value = Variant(String(u"/dev/sda1"));
  fields[1].name = "sectors";
  fields[1].value = Variant(2048ull);
  fields[2].name = "id";
  fields[2].value = Variant(std::string("vol"));
  Processor::MessageEx(2, 4, 2, String(u"{0} stays"), fields, 3);
  Processor::MessageEx(2, 4, 3, String(u"none"), fields, -1);
  Common::SetTraceLevel(3);
  Processor::MessageEx(2, 4, 4, String(u"gated"), fields, 3);
  const std::vector<Testing::RecordedEvent> events = sink.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].text, "{0} stays");
  ASSERT_EQ(events[0].fields.size(), 3u);
  EXPECT_EQ(events[0].fields[0].name, "path");
  EXPECT_EQ(events[0].fields[0].text, "/dev/sda1");
  EXPECT_EQ(events[0].fields[1].kind, Common::kEventVariantULongLong);
  EXPECT_EQ(events[0].fields[1].number, 2048u);
  EXPECT_EQ(events[0].fields[2].kind, Common::kEventVariantIdentifier);
  EXPECT_EQ(events[0].fields[2].text, "vol");
  EXPECT_TRUE(events[1].fields.empty()) << "a negative count sends the text without fields";
  EXPECT_EQ(events[1].text, "none");
}

TEST(TraceEvents, AnErrorRecordIsAnEventAtItsLevel) {
  Testing::RecordingTraceSink sink;
  const Common::Error error(COMMON_LOCATION, 0x4000D, W(u"The file is corrupted."));
  Common::SetTraceLevel(4);
  Processor::Message(3, error);
  Processor::Message(4, error);
  const std::vector<Testing::RecordedEvent> events = sink.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].module, 4u);
  EXPECT_EQ(events[0].code, 0xDu);
  EXPECT_EQ(events[0].text, "The file is corrupted.");
  EXPECT_EQ(events[0].error.GetCode(), 0x4000Du);
}

// --- conversions ---------------------------------------------------------------

std::string Hex(const unsigned char* data, unsigned long long size) {
  return data ? Testing::HexText(data, static_cast<std::size_t>(size)) : std::string();
}

std::string DescribeChannel(const Common::EventVariant& v) {
  switch (v.kind) {
    case Common::kEventVariantLong: return "long " + std::to_string(v.value.longValue);
    case Common::kEventVariantULong: return "ulong " + std::to_string(v.value.ulongValue);
    case Common::kEventVariantDate: return "date " + std::to_string(v.value.doubleValue);
    case Common::kEventVariantDouble: return "double " + std::to_string(v.value.doubleValue);
    case Common::kEventVariantString:
      return "string " + (v.value.string ? Common::WStringToUtf8(Common::WString(v.value.string)) : "<null>");
    case Common::kEventVariantLongLong: return "longlong " + std::to_string(v.value.longLongValue);
    case Common::kEventVariantULongLong: return "ulonglong " + std::to_string(v.value.ulongLongValue);
    case Common::kEventVariantIdentifier:
      return "identifier " + std::string(v.value.identifier ? v.value.identifier : "<null>");
    case Common::kEventVariantBoolean: return std::string("bool ") + (v.value.boolValue ? "1" : "0");
    case Common::kEventVariantEmpty: return "empty";
    case Common::kEventVariantBinary: return "binary " + Hex(v.value.binary, v.size) + "/" + std::to_string(v.size);
    default: return "kind " + std::to_string(v.kind);
  }
}

std::string DescribeVariant(const Variant& v) {
  const std::string type = Variant::GetTypeName(v.GetType());
  switch (v.GetType()) {
    case Variant::TDate:
    case Variant::TDouble: return type + " " + std::to_string(v.GetRealPayload());
    case Variant::TLong: return type + " " + std::to_string(v.GetValue<int>());
    case Variant::TULong: return type + " " + std::to_string(v.GetValue<unsigned int>());
    case Variant::TLong64: return type + " " + std::to_string(v.GetValue<long long>());
    case Variant::TULong64: return type + " " + std::to_string(v.GetValue<unsigned long long>());
    case Variant::TBool: return type + " " + std::to_string(v.GetWordPayload());
    case Variant::TString: {
      const String* text = v.GetStringPayload();
      return type + " " + (text->isBogus() ? "<bogus>" : text->ToUtf8());
    }
    case Variant::TIdentifier: return type + " " + *v.GetIdentifierPayload();
    case Variant::TBinary: {
      const Processor::Binary* b = v.GetBinaryPayload();
      return type + " " + Hex(b->GetData(), b->GetLength()) + "/" + std::to_string(b->GetLength());
    }
    default: return type;
  }
}

TEST(EventVariantConversion, EveryVariantTypeToTheChannel) {
  ProcessorTest::Counts counts;
  const Processor::AutoRef<ProcessorTest::ISquare> square(new ProcessorTest::Square(counts, 3));
  const unsigned char bytes[] = {1, 0, 0xFF};
  struct Row {
    const char* name;
    Variant value;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"date", Variant(Processor::Date(1.5e12)), "date " + std::to_string(1.5e12)},
      {"double", Variant(2.5), "double " + std::to_string(2.5)},
      {"long", Variant(-5), "long -5"},
      {"ulong", Variant(4294967295u), "ulong 4294967295"},
      {"string", Variant(String(u"Z\u00fcrich")), "string Z\xC3\xBCrich"},
      {"empty string", Variant(String(u"")), "string "},
      {"invalid string", Variant(String::Bogus()), "string <null>"},
      {"long64", Variant(-3ll), "longlong -3"},
      {"ulong64", Variant(18446744073709551615ull), "ulonglong 18446744073709551615"},
      {"interface", Variant(square), "empty"},
      {"binary", Variant(Processor::MakeRef<Processor::Binary>(bytes, 3u)), "binary 0100ff/3"},
      {"empty binary", Variant(Processor::MakeRef<Processor::Binary>(nullptr, 0u)), "binary /0"},
      {"identifier", Variant(std::string("vol_2")), "identifier vol_2"},
      {"bool", Variant(true), "bool 1"},
      {"error", Variant(Common::Error(COMMON_LOCATION, 0x40001, W(u"x"))), "empty"},
      {"empty", Variant(), "empty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Common::EventVariant channel = Processor::ConvertToEventVariant(row.value);
    EXPECT_EQ(DescribeChannel(channel), row.expected);
    Common::CleanEventVariant(channel);
    EXPECT_EQ(channel.kind, Common::kEventVariantEmpty);
  }
}

TEST(EventVariantConversion, EveryChannelKindToAVariant) {
  const unsigned char bytes[] = {0xDE, 0xAD, 0};
  const unsigned short text[] = {'Z', 0xFC, 'r', 'i', 'c', 'h', 0};
  Common::EventVariant unknown = Common::EmptyVariant();
  unknown.kind = 42;
  struct Row {
    const char* name;
    Common::EventVariant value;
    std::string expected;
  };
  std::vector<Row> rows = {
      {"long above 32 bits", Common::LongVariant(4294967297l), "TLong 1"},
      {"long sign bit", Common::LongVariant(0x80000000l), "TLong -2147483648"},
      {"long -1", Common::LongVariant(-1), "TLong -1"},
      {"ulong above 32 bits", Common::ULongVariant(0x1FFFFFFFFul), "TULong 4294967295"},
      {"date", Common::DateVariant(1.5e12), "TDate " + std::to_string(1.5e12)},
      {"double", Common::DoubleVariant(-0.25), "TDouble " + std::to_string(-0.25)},
      {"string", Common::StringVariant(text), "TString Z\xC3\xBCrich"},
      {"null string", Common::StringVariant(nullptr), "TString <bogus>"},
      {"long long", Common::LongLongVariant(-9000000000ll), "TLong64 -9000000000"},
      {"unsigned long long", Common::LongULongVariant(18446744073709551615ull), "TULong64 18446744073709551615"},
      {"identifier", Common::IdentifierVariant("abc"), "TString abc"},
      {"identifier byte", Common::IdentifierVariant("\xE9t\xE9"), "TString \xC3\xA9t\xC3\xA9"},
      {"boolean", Common::BooleanVariant(true), "TBool 1"},
      {"false", Common::BooleanVariant(false), "TBool 0"},
      {"empty", Common::EmptyVariant(), "TEmpty"},
      {"binary", Common::BinaryVariant(bytes, 3), "TBinary dead00/3"},
      {"empty binary", Common::BinaryVariant(nullptr, 0), "TBinary /0"},
      {"error", Common::ErrorVariant(Common::Error(COMMON_LOCATION, 0x40001, W(u"x"))), "TEmpty"},
      {"unknown kind", unknown, "TEmpty"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DescribeVariant(Processor::ConvertToProcessorVariant(row.value)), row.expected);
    Common::CleanEventVariant(row.value);
  }
}

TEST(EventVariantConversion, TheKindsBothSidesCarryComeBackUnchanged) {
  const std::vector<Variant> values = {Variant(Processor::Date(86400000.0)), Variant(1e-3), Variant(-7),
                                       Variant(7u), Variant(String(u"x{0}")), Variant(-1ll),
                                       Variant(1ull << 63), Variant(false)};
  for (const Variant& value : values) {
    SCOPED_TRACE(DescribeVariant(value));
    Common::EventVariant channel = Processor::ConvertToEventVariant(value);
    EXPECT_EQ(DescribeVariant(Processor::ConvertToProcessorVariant(channel)), DescribeVariant(value));
    Common::CleanEventVariant(channel);
  }
}

}  // namespace
