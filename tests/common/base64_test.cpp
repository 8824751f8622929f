#include "common/base64.h"

#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

namespace base64_test {

using Text = std::basic_string<unsigned short>;

Text T(const char* ascii) {
  Text t;
  while (*ascii) t.push_back(static_cast<unsigned char>(*ascii++));
  return t;
}

std::string Narrow(const Text& t) { return std::string(t.begin(), t.end()); }

std::string Encode(const std::vector<unsigned char>& bytes) {
  return Narrow(Base64::EncodeToString<unsigned short>(bytes.data(), bytes.size()));
}

bool Decode(const char* text, std::string& out) {
  std::vector<unsigned char> bytes;
  if (!Base64::DecodeString(T(text), bytes)) return false;
  out.assign(bytes.begin(), bytes.end());
  return true;
}

TEST(Base64, EncodesLikeTheRfc) {
  EXPECT_EQ(Encode({'a', 'b', 'c'}), "YWJj");
  EXPECT_EQ(Encode({}), "");
  EXPECT_EQ(Encode({0xFF}), "/w==");
  EXPECT_EQ(Encode({0xFF, 0xFF}), "//8=");
  EXPECT_EQ(Encode({'f', 'o', 'o', 'b', 'a'}), "Zm9vYmE=");

  unsigned short buffer[8] = {0x1234};
  const unsigned char none[1] = {0};
  EXPECT_EQ(Base64::Encode<unsigned short>(buffer, none, none), buffer);
  EXPECT_EQ(buffer[0], 0x1234);  // nothing written, no terminator
}

TEST(Base64, DecodeTable) {
  struct Case {
    const char* text;
    bool ok;
    const char* bytes;
  } cases[] = {
      {"YWJj", true, "abc"},
      {" Y W\tJ\r\nj ", true, "abc"},
      {"", true, ""},
      {"Zm9vYmE=", true, "fooba"},
      {"Zm9vYg==", true, "foob"},
      {"Zm9vYg= =", true, "foob"},
      {"Zm9vYg==  \r\n", true, "foob"},
      {"Zm9vYg", false, ""},      // group ends without padding
      {"Zm9vYg=", false, ""},     // a single pad after two characters
      {"Zm9vYmE==", false, ""},   // a further pad
      {"Zm9vYg==A", false, ""},   // data after the padding
      {"Zm9v=", false, ""},       // pad with an empty group
      {"Zm9vY=", false, ""},      // pad after one character
      {"Zm9v-g==", false, ""},
      {"Zm9v_g==", false, ""},
      {"Zm9v.g==", false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Decode(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.text;
    }
  }
  Text wide = T("YWJj");
  wide[1] = 0x0157;  // above 0x7F
  std::vector<unsigned char> bytes;
  EXPECT_FALSE(Base64::DecodeString(wide, bytes));
}

TEST(Base64, MatchesTheBase64ToolAcrossChunkSizes) {
  ASSERT_EQ(Testing::MissingPrograms({"base64"}), "");
  Testing::TempDir dir;
  std::mt19937 random(42);
  for (std::size_t size : {0u, 1u, 2u, 3u, 1535u, 1536u, 1537u, 1538u, 3072u, 4999u, 5000u}) {
    std::vector<unsigned char> bytes(size);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    const std::string in = dir.Join("in"), out = dir.Join("out");
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
    ASSERT_EQ(Testing::RunShell("base64 -w0 '" + in + "' > '" + out + "'"), 0);
    std::stringstream expected;
    expected << std::ifstream(out).rdbuf();
    const std::string encoded = Encode(bytes);
    EXPECT_EQ(encoded, expected.str()) << size;
    std::vector<unsigned char> back;
    ASSERT_TRUE(Base64::DecodeString(T(encoded.c_str()), back));
    EXPECT_EQ(back, bytes);
  }
}

}  // namespace
