#include "restore/aw/bootability/helpers.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "testing/recording_trace_sink.h"

namespace helpers_test {

using RestoreAnywhere::CompareKernelVersion;

std::string Narrow(const Common::WString& text) { return Common::WStringToUtf8(text); }
Common::WString Wide(const char* text) { return Common::Utf8ToWString(text); }

TEST(BootabilityHelpers, CompareKernelVersion) {
  struct Case {
    const char* a;
    const char* b;
    bool later;
  } cases[] = {
      {"2.6.18", "2.6.18", true},         {"2.6.9", "2.6.18", false},      {"3.0", "2.6.18", false},
      {"2.6.18-8.el5", "2.6.18", true},   {"2.6.x", "2.6.18", false},      {"2.6b.18", "2.6.18", false},
      {"6.1.0-18-amd64", "2.6.18", true}, {"2.6.32.9", "2.6.18", true},    {"2.6.17", "2.6.18", false},
      {"3.0.0", "2.6.18", true},          {"2.7.1", "2.6.18", true},       {"1.99.99", "2.6.18", false},
      {"", "2.6.18", false},              {"2.6.18", "2.6", false},        {"99999999999999999999.0.0", "2.6.18", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CompareKernelVersion(c.a, c.b), c.later) << c.a << " against " << c.b;
}

TEST(BootabilityHelpers, Split) {
  struct Case {
    const char* text;
    char c;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", '.', {""}},
      {"abc", '.', {"abc"}},
      {"a..b.", '.', {"a", "", "b", ""}},
      {".", '.', {"", ""}},
      {"2.6.18-8.el5", '.', {"2", "6", "18-8", "el5"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> out{"kept"};
    Common::Split(c.text, c.c, out);
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(out, expected) << c.text;
  }
}

TEST(BootabilityHelpers, IsZeroUUID) {
  EXPECT_TRUE(RestoreAnywhere::IsZeroUUID("00000000-0000-0000-0000-000000000000"));
  EXPECT_TRUE(RestoreAnywhere::IsZeroUUID(""));
  EXPECT_TRUE(RestoreAnywhere::IsZeroUUID("----"));
  EXPECT_FALSE(RestoreAnywhere::IsZeroUUID("00000000-0000-0000-0000-000000000001"));
  EXPECT_FALSE(RestoreAnywhere::IsZeroUUID("0000 0000"));
}

TEST(BootabilityHelpers, PartitionLocationText) {
  EXPECT_EQ((RestoreAnywhere::PartitionLocation{0, 1, false}.ToString()), "(hd0,1)");
  EXPECT_EQ((RestoreAnywhere::PartitionLocation{0, 1, true}.ToString()), "(hd0,1)");
  EXPECT_EQ((RestoreAnywhere::PartitionLocation{127, 4294967295u, false}.ToString()), "(hd127,4294967295)");
}

TEST(BootabilityHelpers, DoFormatPerArgumentKind) {
  const std::string narrow = "n\xC3\xA9";  // bytes, widened one to one, not decoded
  const char array[] = "arr";
  const Common::WString wide = Wide("w");
  const unsigned short* widePointer = wide.c_str();
  EXPECT_EQ(Narrow(RestoreAnywhere::DoFormat(Wide("<{0}>"), -5)), "<-5>");
  EXPECT_EQ(Narrow(RestoreAnywhere::DoFormat(Wide("<{0}>"), 4294967295u)), "<4294967295>");
  const Common::WString widened = RestoreAnywhere::DoFormat(Wide("{0}"), narrow);
  EXPECT_EQ(widened, (Common::WString{'n', 0xC3, 0xA9}));
  EXPECT_EQ(Narrow(RestoreAnywhere::DoFormat(Wide("{0}"), array)), "arr");
  EXPECT_EQ(Narrow(RestoreAnywhere::DoFormat(Wide("{0}"), wide)), "w");
  EXPECT_EQ(Narrow(RestoreAnywhere::DoFormat(Wide("{0}"), widePointer)), "w");
  EXPECT_EQ(Narrow(RestoreAnywhere::DoFormat(Wide("{3}{2}{1}{0}{0}"), 1, 2u, "c", wide)), "wc211");
  // An argument without a placeholder is ignored.
  EXPECT_EQ(Narrow(RestoreAnywhere::DoFormat(Wide("x{0}"), 1, 2)), "x1");
  // Sub-formats of the message formatter apply.
  EXPECT_EQ(Narrow(RestoreAnywhere::DoFormat(Wide("{0,choice,0#none|1#one|1<many}"), 3u)), "many");
}

TEST(BootabilityHelpers, MakeFormattedErrorAndDebugLog) {
  const Common::Error error =
      RestoreAnywhere::MakeFormattedError(77, RestoreAnywhere::Code(0x32B), Wide("disk {0} of {1}"), "sda", 2u);
  EXPECT_EQ(error.GetCode(), 0x1D032Bu);
  EXPECT_EQ(error.GetLocation(), 77u);
  EXPECT_EQ(Narrow(error.GetText()), "disk sda of 2");

  Testing::RecordingTraceSink trace;
  RestoreAnywhere::DebugMessage::Log("{0}:{1}:{2}:{3}", 1, 2u, std::string("three"), Wide("four"));
  const auto events = trace.Events(Common::kEventDebug, 29);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 0u);
  EXPECT_EQ(events[0].text, "1:2:three:four");
}

TEST(BootabilityHelpers, LabelOfFifteenCharacters) {
  const std::string a = Narrow(RestoreAnywhere::GenerateLabelForPartition());
  const std::string b = Narrow(RestoreAnywhere::GenerateLabelForPartition());
  ASSERT_EQ(a.size(), 15u);
  EXPECT_NE(a, b);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13) {
      EXPECT_EQ(a[i], '-') << a;
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(a[i])) && !std::islower(static_cast<unsigned char>(a[i])))
          << a;
    }
  }
}

TEST(BootabilityHelpers, ReplaceAll) {
  EXPECT_EQ(RestoreAnywhere::ReplaceAll("/mnt/my disk two", " ", "\\040"), "/mnt/my\\040disk\\040two");
  EXPECT_EQ(RestoreAnywhere::ReplaceAll("a\\040\\040b", "\\040", " "), "a  b");
  EXPECT_EQ(RestoreAnywhere::ReplaceAll("abc", "", "x"), "abc");
}

}  // namespace
