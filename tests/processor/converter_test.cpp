// Text converters: every byte of two code pages against iconv and uconv,
// the UTF-8 converter's rows with cut-off sequences and targets one short
// (inside exact-size heap buffers, so the address sanitizer sees any step
// outside), a name beyond the Basic Multilingual Plane made with printf,
// the factory's kinds and what each string form does with its target.

#include "processor/converter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace converter_test {

using Processor::Converter;
using Processor::String;

std::vector<unsigned short> Units(const String& text) {
  return std::vector<unsigned short>(text.GetUnits(), text.GetUnits() + text.length());
}

void RequireTool(const char* tool, const char* package) {
  const int status = Testing::RunShell(std::string("command -v ") + tool + " >/dev/null");
  ASSERT_EQ(status, 0) << tool << " is missing: install the Debian package " << package;
}

// The UTF-16LE units of a file's bytes.
std::vector<unsigned short> Utf16le(const std::string& bytes) {
  std::vector<unsigned short> units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<unsigned short>(static_cast<unsigned char>(bytes[i]) |
                                                (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return units;
}

std::string ReadAll(const std::string& path) {
  const std::vector<unsigned char> bytes = Testing::ReadFile(path, 0, 1 << 16);
  std::string text(bytes.begin(), bytes.end());
  return text;
}

// Each byte 0x00-0xFF through the tool, one output unit per byte.
std::vector<unsigned short> ToolTable(const Testing::TempDir& dir, const std::string& command) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string in = dir.Join("bytes");
  {
    FILE* f = std::fopen(in.c_str(), "wb");
    std::fwrite(all.data(), 1, all.size(), f);
    std::fclose(f);
  }
  const std::string out = dir.Join("units");
  EXPECT_EQ(Testing::RunShell(command + " < '" + in + "' > '" + out + "'"), 0) << command;
  const std::string bytes = Testing::Capture("stat -c %s '" + out + "'");
  std::vector<unsigned short> units = Utf16le(ReadAll(out));
  units.resize(static_cast<std::size_t>(std::stoul(bytes)) / 2);
  return units;
}

void CheckCodePage(const char* icuName, const std::vector<unsigned short>& expected) {
  ASSERT_EQ(expected.size(), 256u);
  std::unique_ptr<Converter> converter(Processor::CreateConverter(icuName));
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    unsigned short unit = 0;
    ASSERT_EQ(converter->Convert(&unit, 1, &byte, 1), 1u) << icuName << " byte " << b;
    EXPECT_EQ(unit, expected[b]) << icuName << " byte " << b;
    // And back to the same byte.
    char back = 0;
    ASSERT_EQ(converter->Convert(&back, 1, &unit, 1), 1u) << icuName << " unit " << unit;
    EXPECT_EQ(static_cast<unsigned char>(back), b) << icuName << " unit " << unit;
  }
  // The whole repertoire in one call, both ways.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::vector<unsigned short> units(256);
  ASSERT_EQ(converter->Convert(units.data(), units.size(), all.data(), all.size()), 256u);
  EXPECT_EQ(units, expected);
  std::string back(converter->GetBufferLength(units.data(), units.size()), '\0');
  const unsigned long n = converter->Convert(back.data(), back.size(), units.data(), units.size());
  back.resize(n);
  EXPECT_EQ(back, all);
}

TEST(CodePages, Cp437AndWindows1252MatchIconvAndUconvForEveryByteAndRoundTrip) {
  RequireTool("iconv", "libc-bin");
  RequireTool("uconv", "icu-devtools");
  Testing::TempDir dir;
  CheckCodePage("cp437", ToolTable(dir, "iconv -f CP437 -t UTF-16LE"));
  // windows-1252 leaves five bytes unassigned; uconv maps them the way ICU
  // does, which is the table the converter must follow.
  CheckCodePage("windows-1252", ToolTable(dir, "uconv -f windows-1252 -t UTF-16LE"));
}

struct Utf8Row {
  const char* name;
  std::string bytes;
  std::vector<unsigned short> units;
};

TEST(Utf8Converter, DecodesTheRowsAndPassesCutOffSequencesThroughByteByByte) {
  const std::vector<Utf8Row> rows = {
      {"two bytes", "\xC3\xA9", {0x00E9}},
      {"three bytes", "\xE4\xB8\xAD", {0x4E2D}},
      {"four bytes: a surrogate pair", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"the three-byte pair written before", "\xED\xA0\xBD\xED\xB8\x80", {0xD83D, 0xDE00}},
      {"stray continuation byte", "\xA9", {0x00A9}},
      {"bytes that begin nothing", "\xF5\xFF", {0x00F5, 0x00FF}},
      {"ascii", "Ab1", {'A', 'b', '1'}},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", {0xF4, 0x90, 0x80, 0x80}},
      {"cut-off two", "a\xC3", {'a', 0xC3}},
      {"cut-off three after one", "\xE4", {0xE4}},
      {"cut-off three after two", "\xE4\xB8", {0xE4, 0xB8}},
      {"cut-off four after three", "\xF0\x9F\x98", {0xF0, 0x9F, 0x98}},
      {"overlong accepted", "\xC0\x81", {0x0001}},
  };
  Processor::ConverterUTF8 converter;
  for (const auto& row : rows) {
    // Exact-size heap copies: one byte more read, or one unit more written,
    // is an address-sanitizer report.
    std::unique_ptr<char[]> source(new char[row.bytes.size()]);
    std::copy(row.bytes.begin(), row.bytes.end(), source.get());
    std::unique_ptr<unsigned short[]> target(new unsigned short[row.units.size()]);
    const unsigned long n = converter.Convert(target.get(), row.units.size(), source.get(), row.bytes.size());
    EXPECT_EQ(std::vector<unsigned short>(target.get(), target.get() + n), row.units) << row.name;

    // Appended to a string that held text already, the answer is the units
    // appended, as every converter's string form answers what it put there.
    String appended(u"ab");
    EXPECT_EQ(converter.Convert(appended, source.get(), row.bytes.size()), row.units.size()) << row.name;
    std::vector<unsigned short> expected = {'a', 'b'};
    expected.insert(expected.end(), row.units.begin(), row.units.end());
    EXPECT_EQ(Units(appended), expected) << row.name;
  }
}

TEST(Utf8Converter, TargetsOneShortStopBeforeTheUnitThatDoesNotFit) {
  Processor::ConverterUTF8 converter;
  struct EncodeRow {
    const char* name;
    std::vector<unsigned short> units;
    std::string full;
    std::string oneShort;  // what a target one byte too small gets
  };
  const std::vector<EncodeRow> encodeRows = {
      {"e-acute", {'x', 0x00E9}, "x\xC3\xA9", "x"},
      {"cjk", {'x', 0x4E2D}, "x\xE4\xB8\xAD", "x"},
      {"lone high surrogate", {0xD83D}, "\xED\xA0\xBD", ""},
      {"lone low surrogate", {'q', 0xDE00}, "q\xED\xB8\x80", "q"},
      {"pair", {'x', 0xD83D, 0xDE00}, "x\xF0\x9F\x98\x80", "x"},
      {"ascii", {'a', 'b'}, "ab", "a"},
  };
  for (const auto& row : encodeRows) {
    for (unsigned long capacity : {static_cast<unsigned long>(row.full.size()),
                                   static_cast<unsigned long>(row.full.size() - 1)}) {
      std::unique_ptr<char[]> target(new char[capacity == 0 ? 1 : capacity]);
      const unsigned long n = converter.Convert(target.get(), capacity, row.units.data(), row.units.size());
      const std::string& expected = capacity == row.full.size() ? row.full : row.oneShort;
      EXPECT_EQ(std::string(target.get(), n), expected) << row.name << " capacity " << capacity;
    }
  }
  // Decoding a pair into room for one unit: nothing of it is written.
  const std::string pair = "a\xF0\x9F\x98\x80";
  std::unique_ptr<unsigned short[]> two(new unsigned short[2]);
  EXPECT_EQ(converter.Convert(two.get(), 2, pair.data(), pair.size()), 1u);
  EXPECT_EQ(two[0], 'a');
  EXPECT_EQ(converter.GetBufferLength(nullptr, 10), 40u);
}

TEST(Utf8Converter, ANameBeyondTheBasicPlaneMadeWithPrintfComesBackAsTheSameBytes) {
  Testing::TempDir dir;
  const std::string file = dir.Join("name");
  ASSERT_EQ(Testing::RunShell("printf 'smile-\\360\\237\\230\\200.txt' > '" + file + "'"), 0);
  const std::string bytes = ReadAll(file).substr(0, 14);
  ASSERT_EQ(bytes.size(), 14u);
  Processor::ConverterUTF8 converter;
  String name;
  converter.Convert(name, bytes.data(), bytes.size());
  ASSERT_EQ(name.length(), 12);
  EXPECT_EQ(name.charAt(6), 0xD83D);
  EXPECT_EQ(name.charAt(7), 0xDE00);
  std::string back(converter.GetBufferLength(name), '\0');
  back.resize(converter.Convert(back.data(), back.size(), name));
  const std::string out = dir.Join("back");
  {
    FILE* f = std::fopen(out.c_str(), "wb");
    std::fwrite(back.data(), 1, back.size(), f);
    std::fclose(f);
  }
  EXPECT_EQ(Testing::Capture("od -c '" + out + "'"), Testing::Capture("od -c '" + file + "'"));
}

TEST(Converters, TheFactoryKindsAndWhatTheStringFormsDoWithTheirTarget) {
  EXPECT_EQ(Processor::CreateConverter(static_cast<Processor::cnv_type>(5)), nullptr);
  for (bool flag : {false, true}) {
    std::unique_ptr<Converter> icu(Processor::CreateConverter(Processor::cnv_default, flag));
    auto* asIcu = dynamic_cast<Processor::ConverterICU*>(icu.get());
    ASSERT_NE(asIcu, nullptr);
    EXPECT_TRUE(asIcu->HasConverter());
  }
  std::unique_ptr<Converter> utf8(Processor::CreateConverter(Processor::cnv_utf8));
  EXPECT_NE(dynamic_cast<Processor::ConverterUTF8*>(utf8.get()), nullptr);
  std::unique_ptr<Converter> encoded(Processor::CreateConverter(Processor::cnv_encoded));
  EXPECT_NE(dynamic_cast<Processor::ConverterEncode*>(encoded.get()), nullptr);

  // Fast: widening and the low byte; the string form appends and counts the
  // units appended.
  std::unique_ptr<Converter> fast(Processor::CreateFastConverter());
  const char latin[] = {0x41, static_cast<char>(0xE9)};
  String text(u"xy");
  EXPECT_EQ(fast->Convert(text, latin, 2), 2u);
  EXPECT_EQ(Units(text), (std::vector<unsigned short>{'x', 'y', 0x41, 0xE9}));
  const unsigned short cjk = 0x4E2D;
  char low = 0;
  EXPECT_EQ(fast->Convert(&low, 1, &cjk, 1), 1u);
  EXPECT_EQ(low, 0x2D);
  EXPECT_EQ(fast->GetBufferLength(nullptr, 10), 10u);
  EXPECT_EQ(fast->Convert(static_cast<unsigned short*>(nullptr), 0, latin, 2), 0u);
  EXPECT_FALSE(fast->SetUnassignedBehaviour(Processor::cnv_skip));

  // ICU replaces; its extraction tells the length needed.
  std::unique_ptr<Converter> cp1252(Processor::CreateConverter("windows-1252"));
  String replaced(u"old");
  const char euro[] = {static_cast<char>(0x80), 'A'};
  EXPECT_EQ(cp1252->Convert(replaced, euro, 2), 2u);
  EXPECT_EQ(Units(replaced), (std::vector<unsigned short>{0x20AC, 'A'}));
  char small[1] = {};
  EXPECT_EQ(cp1252->Convert(small, 1, replaced), 2u);
  EXPECT_TRUE(cp1252->SetUnassignedBehaviour(Processor::cnv_stop));
  const unsigned short unmapped[] = {'a', 0x4E2D};
  char out[8] = {};
  EXPECT_EQ(cp1252->Convert(out, sizeof out, unmapped, 2), 0u);
  EXPECT_TRUE(cp1252->SetUnassignedBehaviour(Processor::cnv_skip));
  EXPECT_EQ(cp1252->Convert(out, sizeof out, unmapped, 2), 1u);
  EXPECT_FALSE(cp1252->SetUnassignedBehaviour(static_cast<Processor::cnv_error_behaviour>(7)));

  // A name ICU does not know: no handle, buffer forms give 0.
  std::unique_ptr<Converter> unknown(Processor::CreateConverter("no-such-code-page-x"));
  unsigned short unit = 0;
  EXPECT_EQ(unknown->Convert(&unit, 1, "A", 1), 0u);
  EXPECT_FALSE(unknown->SetUnassignedBehaviour(Processor::cnv_skip));
  EXPECT_EQ(unknown->GetBufferLength(nullptr, 10), 0u);
}

TEST(Converters, EachDefaultCodePageConverterHasItsOwnCloneAndClosingItLeavesTheNextWorking) {
  for (auto kind : {Processor::cnv_dos, Processor::cnv_linux}) {
    for (int round = 0; round < 3; ++round) {
      std::unique_ptr<Converter> a(Processor::CreateConverter(kind));
      std::unique_ptr<Converter> b(Processor::CreateConverter(kind));
      ASSERT_TRUE(dynamic_cast<Processor::ConverterStd*>(a.get())->HasConverter());
      unsigned short unit = 0;
      EXPECT_EQ(a->Convert(&unit, 1, "A", 1), 1u);
      EXPECT_EQ(unit, 'A');
      a.reset();
      EXPECT_EQ(b->Convert(&unit, 1, "B", 1), 1u);
      EXPECT_EQ(unit, 'B');
    }
  }
}

}  // namespace
