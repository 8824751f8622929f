// The encoded-text form: round trips of every size class, the same bytes
// as an encoder written in python from the form's description, the check
// unit, appending, trailing characters, and a key set of one's own.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "processor/converter.h"
#include "testing/data_dir.h"
#include "testing/recording_trace_sink.h"
#include "testing/temp_dir.h"

namespace encoded_text_test {

using Processor::String;

String Repeat(const char16_t* piece, int times) {
  String text;
  for (int i = 0; i < times; ++i) text.append(icu::UnicodeString(piece));
  return text;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

std::string Utf16le(const String& text) {
  std::string bytes;
  for (int i = 0; i < text.length(); ++i) {
    bytes.push_back(static_cast<char>(text.charAt(i) & 0xFF));
    bytes.push_back(static_cast<char>(text.charAt(i) >> 8));
  }
  return bytes;
}

std::vector<String> Texts() {
  String twoThousandForty = Repeat(u"K\u00E9\u4E2D-", 510);  // 2,040 units
  return {String(u"a"), String(u"password"), String(u"\u00C4rger \u4E2D\u6587 \U0001F600"),
          twoThousandForty, Repeat(u"x", 2039), Repeat(u"yz", 1500)};
}

TEST(EncodedText, EncodeThenDecodeGivesTheInputAndEmptyTextsAreRefused) {
  String untouched(u"keep");
  EXPECT_FALSE(Processor::Encode(untouched, String()));
  EXPECT_EQ(untouched, String(u"keep"));
  EXPECT_FALSE(Processor::Decode(untouched, String()));
  EXPECT_EQ(untouched, String(u"keep"));

  for (const String& text : Texts()) {
    String encoded;
    ASSERT_TRUE(Processor::Encode(encoded, text));
    EXPECT_EQ(encoded.length(), 3 * (text.length() + 1));
    const String alphabet16 = String::FromUtf8(std::string(Processor::DefaultEncodedTextKey().alphabet.data(), 16));
    for (int i = 0; i < encoded.length(); i += 3) {
      ASSERT_GE(alphabet16.indexOf(encoded.charAt(i)), 0) << "triple " << i / 3;
    }
    String decoded;
    ASSERT_TRUE(Processor::Decode(decoded, encoded));
    EXPECT_EQ(decoded, text) << "length " << text.length();
  }
  String one;
  ASSERT_TRUE(Processor::Encode(one, String(u"Q")));
  EXPECT_EQ(one.length(), 6);
}

TEST(EncodedText, NeitherDirectionSendsAnything) {
  Testing::RecordingTraceSink trace;  // every level delivered
  String encoded;
  ASSERT_TRUE(Processor::Encode(encoded, String(u"hunter2")));
  String decoded;
  ASSERT_TRUE(Processor::Decode(decoded, encoded));
  String forged(u"zzzzzz");
  EXPECT_FALSE(Processor::Decode(decoded, forged));
  EXPECT_TRUE(trace.Events().empty());
}

TEST(EncodedText, AnEncoderWrittenInPythonFromTheDescriptionGivesTheSameBytes) {
  ASSERT_EQ(Testing::RunShell("command -v python3 >/dev/null"), 0) << "install the Debian package python3";
  Testing::TempDir dir;
  const Processor::EncodedTextKey& key = Processor::DefaultEncodedTextKey();
  std::string keyFile(key.alphabet.data(), key.alphabet.size());
  keyFile += "\n" + std::to_string(Processor::ConverterEncode::kStandard) + "\n";
  for (auto value : key.stream) keyFile += std::to_string(value) + " ";
  keyFile += "\n";
  WriteBytes(dir.Join("key"), keyFile);
  const std::string oracle = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/encoded_text_oracle.py");
  for (const String& text : Texts()) {
    WriteBytes(dir.Join("text"), Utf16le(text));
    const std::string expected =
        Testing::Capture("python3 '" + oracle + "' '" + dir.Join("key") + "' '" + dir.Join("text") + "'");
    String encoded;
    ASSERT_TRUE(Processor::Encode(encoded, text));
    EXPECT_EQ(encoded.ToUtf8(), expected) << "length " << text.length();
  }
}

TEST(EncodedText, DecodingChecksTheFirstUnitAppendsAndIgnoresATrailingPart) {
  String encoded;
  ASSERT_TRUE(Processor::Encode(encoded, String(u"xy")));
  // Seven characters: the check, one unit, one character left over.
  String seven(encoded, 0, 7);
  String result(u"ab");
  ASSERT_TRUE(Processor::Decode(result, seven));
  EXPECT_EQ(result, String(u"abx"));

  // Another first triple: not this converter's text; nothing appended.
  String forged(encoded);
  forged.setCharAt(2, forged.charAt(2) == 'A' ? 'B' : 'A');
  String untouched(u"ab");
  EXPECT_FALSE(Processor::Decode(untouched, forged));
  EXPECT_EQ(untouched, String(u"ab"));

  // A non-ASCII unit inside becomes a byte no alphabet holds: the length
  // stays, and the value read is the 0 of that group.
  String odd(encoded);
  odd.setCharAt(4, 0x4E2D);
  String out;
  EXPECT_TRUE(Processor::Decode(out, odd));
  EXPECT_EQ(out.length(), 2);

  // The buffer forms: a target too small for the check gives 0, one that
  // holds the check and one unit and a half stops after that unit.
  Processor::ConverterEncode converter(Processor::ConverterEncode::kStandard);
  const unsigned short units[] = {'x', 'y'};
  std::unique_ptr<char[]> two(new char[2]);
  EXPECT_EQ(converter.Convert(two.get(), 2, units, 2), 0u);
  std::unique_ptr<char[]> eight(new char[8]);
  EXPECT_EQ(converter.Convert(eight.get(), 8, units, 2), 6u);
  std::unique_ptr<unsigned short[]> one(new unsigned short[1]);
  EXPECT_EQ(converter.Convert(one.get(), 1, eight.get(), 6), 1u);
  EXPECT_EQ(one[0], 'x');
  EXPECT_EQ(converter.GetBufferLength(nullptr, 4), 15u);
}

TEST(EncodedText, TheKeySetIsASettingWithTheBuiltInValuesAsItsDefault) {
  String builtIn;
  ASSERT_TRUE(Processor::Encode(builtIn, String(u"secret")));

  Processor::EncodedTextKey bad = Processor::DefaultEncodedTextKey();
  bad.alphabet[1] = bad.alphabet[0];
  EXPECT_FALSE(Processor::SetEncodedTextKey(bad));
  bad.alphabet[1] = ' ';
  EXPECT_FALSE(Processor::SetEncodedTextKey(bad));

  Processor::EncodedTextKey own = Processor::DefaultEncodedTextKey();
  for (auto& value : own.stream) value = static_cast<std::uint16_t>(value ^ 0x5A5A);
  ASSERT_TRUE(Processor::SetEncodedTextKey(own));
  String mine;
  ASSERT_TRUE(Processor::Encode(mine, String(u"secret")));
  EXPECT_NE(mine, builtIn);
  String back;
  EXPECT_TRUE(Processor::Decode(back, mine));
  EXPECT_EQ(back, String(u"secret"));
  String other;
  EXPECT_FALSE(Processor::Decode(other, builtIn));  // another set cannot read it

  ASSERT_TRUE(Processor::SetEncodedTextKey(Processor::DefaultEncodedTextKey()));
  String again;
  ASSERT_TRUE(Processor::Encode(again, String(u"secret")));
  EXPECT_EQ(again, builtIn);
}

}  // namespace
