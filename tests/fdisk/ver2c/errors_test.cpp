#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/trace.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/fdisk_trace.h"
#include "fdisk/ver2c/master.h"

namespace errors_test {

std::string Narrow(const Common::WString& text) { return Common::WStringToUtf8(text); }

std::string TableText(const unsigned short* text) {
  Common::WString w;
  while (text && *text) w.push_back(*text++);
  return Narrow(w);
}

TEST(FdiskErrors, EveryCodeIsInItsModuleAndAreaAndHasItsText) {
  std::size_t count = 0;
  const Fdisk::ErrorInfo* table = Fdisk::GetErrorTable(count);
  ASSERT_GT(count, 30u);
  const std::set<unsigned int> areas = {0x01, 0x04, 0x08, 0x1C, 0x20, 0x28, 0x2C, 0x80, 0x84, 0x88, 0x90};
  const std::vector<std::pair<unsigned int, std::string>> prefixes = {
      {0x04, "TEXT_FDISK_ERROR_COMMON_"},        {0x08, "TEXT_FDISK_ERROR_NAMED_VARS_"},
      {0x1C, "TEXT_FDISK_ERROR_ABSENCE_"},       {0x20, "TEXT_FDISK_ERROR_DISK_"},
      {0x28, "TEXT_FDISK_ERROR_TEST"},           {0x2C, "TEXT_FDISK_ERROR_DEVICE_MAPPER_"},
      {0x80, "TEXT_FDISK_ERROR_DRIVER_COMMON_"},
      {0x84, "TEXT_FDISK_ERROR_DRIVER_MBR_"},    {0x88, "TEXT_FDISK_ERROR_DRIVER_GPT_"},
      {0x90, "TEXT_FDISK_ERROR_DRIVER_LDM_"}};
  unsigned int previous = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Fdisk::ErrorInfo& row = table[i];
    SCOPED_TRACE(row.symbol);
    EXPECT_GT(row.code, previous);
    previous = row.code;
    EXPECT_EQ(Common::GetModuleCode(row.code), 0x10u);
    const unsigned int area = (row.code >> 8) & 0xFF;
    EXPECT_TRUE(areas.count(area));
    EXPECT_EQ(Fdisk::FindErrorInfo(row.code), &row);
    Common::Error error = Fdisk::MakeError(COMMON_LOCATION, row.code);
    EXPECT_EQ(error.GetCode(), row.code);
    if (area == 0x01) {
      EXPECT_EQ(row.text, nullptr);
      EXPECT_TRUE(error.GetText().empty());
      continue;
    }
    ASSERT_NE(row.text, nullptr);
    EXPECT_EQ(Narrow(error.GetText()), TableText(row.text));
    for (const auto& [a, prefix] : prefixes) {
      if (a == area) {
        EXPECT_EQ(std::string(row.symbol).rfind(prefix, 0), 0u);
      }
    }
    // No error shows its symbol name in place of a message.
    EXPECT_NE(TableText(row.text), row.symbol);
  }
  EXPECT_EQ(Fdisk::FindErrorInfo(0x100402), nullptr);
  EXPECT_EQ(Fdisk::FindErrorInfo(0x40001), nullptr);
}

TEST(FdiskErrors, TextsOfTheVocabulary) {
  const std::vector<std::pair<unsigned int, std::string>> cases = {
      {0x100401, "The code is not implemented."},
      {0x100403, "I/O object 'SimpleDisk' is off-line."},
      {0x100404, "Invalid parameter."},
      {0x100405, "Out of memory."},
      {0x100801, "Attempt to change read-only named var"},
      {0x100802, "Attempt to perform unsupported type cast for named var value"},
      {0x100803, "Attempt to get non-existent named var"},
      {0x101C02, "Object 'Stage' is not found."},
      {0x101C03, "Object 'Variable' is not found."},
      {0x101C05, "Object 'Computer' is not found."},
      {0x101C06, "Object 'Disk' is not found."},
      {0x101C09, "Object 'Partition' is not found."},
      {0x101C0A, "Object 'Driver' is not found."},
      {0x101C0B, "Object 'Layer' is not found."},
      {0x101C10, "Object 'Volume' is not found."},
      {0x102001, "Invalid I/O operation."},
      {0x102801, "Error."},
      {0x108405, "The partition would overlap another partition or an extended boot record."},
  };
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Narrow(Fdisk::MakeError(COMMON_LOCATION, code).GetText()), text);
  }
}

TEST(FdiskErrors, ExceptionClassesAreCaughtByTheirBases) {
  try {
    throw Fdisk::NamedVars::Error::Make(COMMON_LOCATION, Fdisk::ErrorCode::kNamedVarsBadCast);
  } catch (const Fdisk::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x100802u);
  }
  try {
    throw Fdisk::NamedVars::Error::Make(COMMON_LOCATION, Fdisk::ErrorCode::kNamedVarsBadCast);
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x100802u);
  }
  try {
    throw Fdisk::Stage::Error::Make(COMMON_LOCATION, Fdisk::ErrorCode::kNoComputer);
  } catch (const Fdisk::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x101C05u);
  }
  // A driver's 'Disk' error is the core's.
  const Fdisk::Gpt::Error gpt = Fdisk::Gpt::Error::Make(COMMON_LOCATION, Fdisk::ErrorCode::kNoDisk);
  const Fdisk::Error core = Fdisk::Error::Make(COMMON_LOCATION, Fdisk::ErrorCode::kNoDisk);
  EXPECT_EQ(gpt.GetCode(), core.GetCode());
  EXPECT_EQ(gpt.GetText(), core.GetText());
  static_assert(std::is_base_of_v<Fdisk::Error, Fdisk::Mbr::Error>);
  static_assert(std::is_base_of_v<Fdisk::Error, Fdisk::Ldm::Error>);
  static_assert(std::is_base_of_v<Fdisk::Error, Fdisk::DM::Error>);
  static_assert(sizeof(Fdisk::Error) == sizeof(Common::Error));
  static_assert(sizeof(Fdisk::Stage::Error) == sizeof(Common::Error));
}

struct TraceSeen {
  int level = 0;
  unsigned int module = 0;
  unsigned int code = 0;
  std::string text;
  int count = 0;
};
TraceSeen g_fdiskTraceSeen;

void FdiskTraceSink(Common::EventLevel level, unsigned int module, unsigned int code,
                    const unsigned short* text) {
  if (module != Fdisk::TraceModule::kOld && module != Fdisk::TraceModule::kMbr &&
      module != Fdisk::TraceModule::kGpt)
    return;
  Common::WString w;
  while (text && *text) w.push_back(*text++);
  g_fdiskTraceSeen = {level, module, code, Narrow(w), g_fdiskTraceSeen.count + 1};
}

class FdiskTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    m_level = Common::GetTraceLevel();
    Common::SetTraceLevel(Common::kEventDebug);
    g_fdiskTraceSeen = {};
    ASSERT_TRUE(Common::AddEventFunc(&FdiskTraceSink));
  }
  void TearDown() override {
    Common::RemoveEventFunc(&FdiskTraceSink);
    Common::SetTraceLevel(m_level);
  }
  Common::EventLevel m_level = 0;
};

TEST_F(FdiskTrace, LinesReachSinksAtDebugLevelWithTheirModule) {
  Fdisk::Old::Debug("disk %u has %s", 3u, "no table");
  EXPECT_EQ(g_fdiskTraceSeen.count, 1);
  EXPECT_EQ(g_fdiskTraceSeen.level, Common::kEventDebug);
  EXPECT_EQ(g_fdiskTraceSeen.module, 16u);
  EXPECT_EQ(g_fdiskTraceSeen.code, 0u);
  EXPECT_EQ(g_fdiskTraceSeen.text, "disk 3 has no table");
  Fdisk::Mbr::Debug("mbr");
  EXPECT_EQ(g_fdiskTraceSeen.module, 30u);
  Fdisk::Gpt::LogEvent(7, "gpt");
  EXPECT_EQ(g_fdiskTraceSeen.module, 32u);
  EXPECT_EQ(g_fdiskTraceSeen.code, 7u);
  EXPECT_EQ(g_fdiskTraceSeen.text, "gpt");
}

TEST_F(FdiskTrace, LongLinesAreCutTo1023Characters) {
  const std::string line(2000, 'x');
  Fdisk::Old::Debug("%s", line.c_str());
  EXPECT_EQ(g_fdiskTraceSeen.count, 1);
  EXPECT_EQ(g_fdiskTraceSeen.text, std::string(1023, 'x'));
}

}  // namespace
