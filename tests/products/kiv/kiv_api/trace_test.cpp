// The boot trace: indentation by frame depth, the begin and end lines, and
// lines longer than the trace's room.

#include "products/kiv/kiv_api/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/trace.h"

namespace trace_test {

struct TraceSeen {
  int level;
  unsigned int module;
  std::string text;
};

std::vector<TraceSeen>& Seen() {
  static std::vector<TraceSeen> seen;
  return seen;
}

void TraceSink(Common::EventLevel level, unsigned int module, unsigned int, const unsigned short* text) {
  Seen().push_back({level, module, text ? Common::WStringToUtf8(Common::WString(text)) : std::string()});
}

class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    Seen().clear();
    m_level = Common::GetTraceLevel();
    Common::SetTraceLevel(Common::kEventDebug);
    Common::EnableDefaultEventFunc(false);
    ASSERT_TRUE(Common::AddEventFunc(&TraceSink));
  }
  void TearDown() override {
    Common::RemoveEventFunc(&TraceSink);
    Common::EnableDefaultEventFunc(true);
    Common::SetTraceLevel(m_level);
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const TraceSeen& s : Seen()) out.push_back(s.text);
    return out;
  }

 private:
  Common::EventLevel m_level = 0;
};

TEST_F(Trace, FramesNestTwoSpacesPerLevel) {
  ASSERT_EQ(kiv::TraceDepth(), 0);
  {
    kiv::trace_frame outer("Detect partition %s", "sda1");
    kiv::DebugTrace("inside %d", 1);
    {
      kiv::trace_frame inner("Disk %d", 2);
      kiv::DebugTrace("deeper");
      kiv::trace_frame silent;
      kiv::DebugTrace("deepest");
    }
    kiv::DebugTrace("back");
  }
  EXPECT_EQ(kiv::TraceDepth(), 0);
  const std::vector<std::string> expected = {
      "Detect partition sda1 begin", "  inside 1", "  Disk 2 begin", "    deeper", "      deepest",
      "  Disk 2 end",                "  back",     "Detect partition sda1 end",
  };
  EXPECT_EQ(Texts(), expected);
  for (const TraceSeen& s : Seen()) {
    EXPECT_EQ(s.level, Common::kEventDebug);
    EXPECT_EQ(s.module, 0x39u);
  }
}

TEST_F(Trace, DeepFramesAreNotIndentedPast512) {
  std::vector<std::unique_ptr<kiv::trace_frame>> frames;
  for (int i = 0; i < 257; ++i) frames.push_back(std::make_unique<kiv::trace_frame>());
  kiv::DebugTrace("flat");
  frames.pop_back();
  kiv::DebugTrace("x");
  while (!frames.empty()) frames.pop_back();
  ASSERT_EQ(Seen().size(), 2u);
  EXPECT_EQ(Seen()[0].text, "flat");  // depth 257: beyond the indentation
  EXPECT_EQ(Seen()[1].text, std::string(512, ' ') + "x");
}

TEST_F(Trace, LongLinesAreCutWithinTheRoom) {
  const std::string longText(5000, 'a');
  kiv::DebugTrace("%s", longText.c_str());
  {
    kiv::trace_frame frame("%s", longText.c_str());
    kiv::DebugTrace("%s", longText.c_str());
  }
  ASSERT_EQ(Seen().size(), 4u);
  for (const TraceSeen& s : Seen()) EXPECT_LT(s.text.size(), kiv::kTraceLineRoom) << s.text.substr(0, 20);
  EXPECT_EQ(Seen()[0].text, longText.substr(0, kiv::kTraceLineRoom - 1));
  EXPECT_EQ(Seen()[1].text.substr(Seen()[1].text.size() - 6), " begin");
  EXPECT_EQ(Seen()[2].text.substr(0, 3), "  a");
  EXPECT_EQ(Seen()[3].text.substr(Seen()[3].text.size() - 4), " end");
}

TEST_F(Trace, MessagesAreInformation) {
  kiv::DoMessage(Common::ToWString(u"plain"));
  kiv::DoMessage<const unsigned short*>(Common::ToWString(u"name {0}, again {0}"), Common::ToWString(u"sdb2"));
  ASSERT_EQ(Seen().size(), 2u);
  EXPECT_EQ(Seen()[0].level, Common::kEventInformation);
  EXPECT_EQ(Seen()[0].text, "plain");
  EXPECT_EQ(Seen()[1].text, "name sdb2, again sdb2");
}

}  // namespace
