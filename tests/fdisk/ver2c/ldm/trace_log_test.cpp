#include "fdisk/ver2c/ldm/trace_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fdisk/ver2c/sys_info.h"
#include "testing/recording_trace_sink.h"

namespace trace_log_test {

using Testing::RecordedEvent;

std::vector<std::string> LdmLines(const Testing::RecordingTraceSink& trace) {
  std::vector<std::string> lines;
  for (const RecordedEvent& e : trace.Events(Common::kEventDebug, Fdisk::TraceModule::kLdm)) lines.push_back(e.text);
  return lines;
}

// Leaves the switches and sources as the library starts, whatever a test did.
class LdmTrace : public ::testing::Test {
 protected:
  void TearDown() override {
    Fdisk::LdmLogOn();
    Fdisk::LdmDumpOff();
    Fdisk::LdmSetGuidSource({});
    Fdisk::LdmSetClock({});
  }
  Testing::RecordingTraceSink m_trace;
};

TEST_F(LdmTrace, LinesGoOutAsDebugEventsOfTheLdmModuleWhileTheSwitchIsOn) {
  EXPECT_TRUE(Fdisk::LdmLogIsOn());
  Fdisk::LdmLogFast("Scan Disk = '%s'", "disk 1");
  Fdisk::LdmLogFast("Next Log Commit Id = %x", 0x405u);
  Fdisk::LdmLog(0x109001, "raw text");
  const std::vector<RecordedEvent> events = m_trace.Events(Common::kEventDebug, 12);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].text, "Scan Disk = 'disk 1'");
  EXPECT_EQ(events[0].code, 0u);
  EXPECT_EQ(events[1].text, "Next Log Commit Id = 405");
  EXPECT_EQ(events[2].code, 0x109001u);
  EXPECT_EQ(events[2].text, "raw text");

  Fdisk::LdmLogOff();
  EXPECT_FALSE(Fdisk::LdmLogIsOn());
  Fdisk::LdmLogFast("hidden %d", 1);
  Fdisk::LdmLog(0, "hidden");
  Fdisk::LdmLogOn();
  Fdisk::LdmLogFast("seen again");
  EXPECT_EQ(LdmLines(m_trace).size(), 4u);
  EXPECT_EQ(LdmLines(m_trace).back(), "seen again");
}

TEST_F(LdmTrace, ALongLineIsCutAt1023Characters) {
  const std::string longText(5000, 'x');
  Fdisk::LdmLogFast("%s", longText.c_str());
  ASSERT_EQ(LdmLines(m_trace).size(), 1u);
  EXPECT_EQ(LdmLines(m_trace)[0], std::string(1023, 'x'));
}

// Two threads formatting at once must each see only their own text.
TEST_F(LdmTrace, LinesOfTwoThreadsNeverMix) {
  auto run = [](char c) {
    const std::string text(900, c);
    for (int i = 0; i < 200; ++i) Fdisk::LdmLogFast("%s", text.c_str());
  };
  std::thread a(run, 'a');
  std::thread b(run, 'b');
  a.join();
  b.join();
  const std::vector<std::string> lines = LdmLines(m_trace);
  ASSERT_EQ(lines.size(), 400u);
  for (const std::string& line : lines) {
    ASSERT_EQ(line.size(), 900u);
    EXPECT_EQ(line, std::string(900, line[0])) << "mixed line";
  }
}

TEST_F(LdmTrace, DumpIsSilentUntilSwitchedOnThenRowsOfSixteen) {
  unsigned char bytes[40];
  for (unsigned i = 0; i < sizeof(bytes); ++i) bytes[i] = static_cast<unsigned char>(0xA0 + i);
  Fdisk::LdmDump("off", bytes, 16);
  Fdisk::LdmDump("off", bytes, 0);
  EXPECT_TRUE(LdmLines(m_trace).empty());

  Fdisk::LdmDumpOn();
  Fdisk::LdmDump("Sixteen", bytes, 16);
  Fdisk::LdmDump("Twenty", bytes, 20);
  Fdisk::LdmDump("Empty", bytes, 0);
  const std::vector<std::string> lines = LdmLines(m_trace);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Sixteen\nA0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF \n");
  EXPECT_EQ(lines[1], "Twenty\nA0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF \nB0 B1 B2 B3 ");
  EXPECT_EQ(lines[2], "Empty\n");
}

TEST_F(LdmTrace, ALargeDumpStaysWithinTheLine) {
  std::vector<unsigned char> bytes(1 << 16, 0x5A);
  Fdisk::LdmDumpOn();
  Fdisk::LdmDump("Big", bytes.data(), static_cast<unsigned int>(bytes.size()));
  ASSERT_EQ(LdmLines(m_trace).size(), 1u);
  const std::string line = LdmLines(m_trace)[0];
  EXPECT_EQ(line.size(), 1023u);
  EXPECT_EQ(line.rfind("Big\n5A 5A ", 0), 0u);
}

TEST_F(LdmTrace, GuidTraceKeepsStorageOrderInGroupsOfFour) {
  const unsigned char guid[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                  0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};
  Fdisk::LdmLogGuid("Disk Guid = ", guid);
  ASSERT_EQ(LdmLines(m_trace).size(), 1u);
  EXPECT_EQ(LdmLines(m_trace)[0], "Disk Guid = 01234567-89ABCDEF-10325476-98BADCFE");
}

TEST_F(LdmTrace, NewGuidsAreRandomVersionFour) {
  unsigned char a[16] = {};
  unsigned char b[16] = {};
  Fdisk::LdmGenerateBinGuid(a);
  Fdisk::LdmGenerateBinGuid(b);
  EXPECT_NE(std::memcmp(a, b, 16), 0);
  for (const unsigned char* g : {a, b}) {
    EXPECT_GE(g[8], 0x80);
    EXPECT_LE(g[8], 0xBF);
    EXPECT_GE(g[7], 0x40);
    EXPECT_LE(g[7], 0x4F);
  }
}

TEST_F(LdmTrace, TestsCanFixTheGuidsAndTheClock) {
  unsigned char next = 0;
  Fdisk::LdmSetGuidSource([&next](unsigned char* g) { std::memset(g, ++next, 16); });
  Fdisk::LdmSetClock([] { return 0x01D0000000000000ULL; });
  unsigned char g[16] = {};
  Fdisk::LdmGenerateBinGuid(g);
  EXPECT_EQ(g[0], 1);
  EXPECT_EQ(g[15], 1);
  Fdisk::LdmGenerateBinGuid(g);
  EXPECT_EQ(g[7], 2);
  EXPECT_EQ(Fdisk::LdmGetCurrentTimeStamp(), 0x01D0000000000000ULL);

  Fdisk::LdmSetClock({});
  const unsigned long long before = Fdisk::GetWindowsSystemTimeAsFileTime();
  const unsigned long long stamp = Fdisk::LdmGetCurrentTimeStamp();
  const unsigned long long after = Fdisk::GetWindowsSystemTimeAsFileTime();
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
  // Later than 2020-01-01 in 100-nanosecond units since 1601.
  EXPECT_GT(stamp, 132223104000000000ULL);
}

TEST(LdmOemPortion, TypesAndPrimaryEntries) {
  struct Case {
    unsigned int type;
    bool oem;
  };
  const Case cases[] = {{0x12, true},  {0x84, true},  {0xA0, true},  {0xDE, true}, {0xFE, true},
                        {0x00, false}, {0x07, false}, {0x42, false}, {0xEE, false}, {0xFF, false},
                        {0x112, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(Fdisk::IsOEMPortion(c.type), c.oem);
    EXPECT_EQ(Fdisk::DetectOemElement({.type = c.type, .notPrimary = 0}), c.oem);
    EXPECT_EQ(Fdisk::DetectOemElement({.type = c.type, .notPrimary = 1}), c.oem);
    EXPECT_EQ(Fdisk::DetectNotOemPrimaryElement({.type = c.type, .notPrimary = 0}), !c.oem);
    EXPECT_FALSE(Fdisk::DetectNotOemPrimaryElement({.type = c.type, .notPrimary = 1}));
    EXPECT_FALSE(Fdisk::DetectNotOemPrimaryElement({.type = c.type, .notPrimary = 0xFFFFFFFF}));
  }
}

TEST(LdmOemPortion, SwappedDescriptionsKeepTheirPlaces) {
  std::vector<Fdisk::MbrPortionInfo> list = {{1, 63, 100, 100, 63, 0x07, 0, 1}, {1, 2048, 50, 60, 0, 0x12, 1, 0}};
  const Fdisk::MbrPortionInfo* first = &list[0];
  Fdisk::SwapElements(list[0], list[1]);
  EXPECT_EQ(&list[0], first);
  EXPECT_EQ(list[0].start, 2048u);
  EXPECT_EQ(list[0].originalSize, 60u);
  EXPECT_EQ(list[0].type, 0x12u);
  EXPECT_EQ(list[0].notPrimary, 1u);
  EXPECT_EQ(list[0].bootStatus, 0);
  EXPECT_EQ(list[1].start, 63u);
  EXPECT_EQ(list[1].hiddenSectors, 63u);
  EXPECT_EQ(list[1].bootStatus, 1);
}

}  // namespace trace_log_test
