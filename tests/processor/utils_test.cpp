// Trace variables through the library's environment overrides, and the
// progress figures with what they store in a progress state.

#include "processor/utils.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/env.h"
#include "common/text_table.h"
#include "processor/guid.h"
#include "xml/xml_parser.h"

namespace utils_test {

using Processor::String;
using State = Processor::ProgressHandler::_tagProgressState;

const unsigned short* W(const char16_t* text) { return reinterpret_cast<const unsigned short*>(text); }

class TraceVariableTest : public testing::Test {
 protected:
  void TearDown() override {
    for (const char16_t* name : {u"ENV_TRACE_PRODUCT_NAME", u"ENV_TRACE_TASK_GUID", u"ENV_TRACE_PROCESS_GUID",
                                 u"ENV_TRACE_STORAGE_DIR"}) {
      Common::ClearEnvVariable(W(name));
    }
  }
};

TEST_F(TraceVariableTest, UnsetVariablesGiveTheirDefaultsAndSetOnesTheirValue) {
  String processGuid;
  Processor::GetCurrentProcessGuid(processGuid);
  const struct {
    Processor::TraceVariables variable;
    const char16_t* name;
    String fallback;
  } rows[] = {
      {Processor::TraceProductName, u"ENV_TRACE_PRODUCT_NAME", String(TEXT_PRODUCT_NAME)},
      {Processor::TraceTaskGuid, u"ENV_TRACE_TASK_GUID", String()},
      {Processor::TraceProcessGuid, u"ENV_TRACE_PROCESS_GUID", processGuid},
      {Processor::TraceStorageDir, u"ENV_TRACE_STORAGE_DIR", String(u"OrvantaHome")},
  };
  EXPECT_EQ(Processor::GetStorageDirName(), nullptr);
  for (const auto& row : rows) {
    Common::SetEnvVariable(W(row.name), nullptr);  // unset, whatever the process holds
    EXPECT_EQ(Processor::GetTraceVariable(row.variable), row.fallback) << String(W(row.name)).ToUtf8();
    Common::SetEnvVariable(W(row.name), W(u""));
    EXPECT_EQ(Processor::GetTraceVariable(row.variable), row.fallback) << "empty counts as unset";
    Processor::SetTraceVariable(row.variable, String(u"x"));
    EXPECT_EQ(Processor::GetTraceVariable(row.variable), String(u"x"));
    EXPECT_EQ(String(Common::GetEnvVariable(W(row.name))), String(u"x"));
    // The host's environment is never written.
    EXPECT_EQ(std::getenv(String(W(row.name)).ToUtf8().c_str()), nullptr);
  }
  EXPECT_EQ(Processor::GetTraceVariable(static_cast<Processor::TraceVariables>(7)), String());
  Processor::SetTraceVariable(static_cast<Processor::TraceVariables>(7), String(u"y"));
}

TEST_F(TraceVariableTest, SetTraceVariablesSetsThreeDefaultsAndLeavesTheTaskGuid) {
  Processor::SetTraceVariable(Processor::TraceTaskGuid, String(u"task-1"));
  Processor::SetTraceVariable(Processor::TraceProductName, String(u"other"));
  Processor::SetTraceVariables();
  String processGuid;
  Processor::GetCurrentProcessGuid(processGuid);
  EXPECT_EQ(String(Common::GetEnvVariable(W(u"ENV_TRACE_PRODUCT_NAME"))), String(TEXT_PRODUCT_NAME));
  EXPECT_EQ(String(Common::GetEnvVariable(W(u"ENV_TRACE_PROCESS_GUID"))), processGuid);
  EXPECT_EQ(String(Common::GetEnvVariable(W(u"ENV_TRACE_STORAGE_DIR"))), String(u"OrvantaHome"));
  EXPECT_EQ(String(Common::GetEnvVariable(W(u"ENV_TRACE_TASK_GUID"))), String(u"task-1"));
  // A child started with the overrides sees them.
  bool seen = false;
  for (const std::string& entry : Common::BuildChildEnvironment()) seen |= entry == "ENV_TRACE_TASK_GUID=task-1";
  EXPECT_TRUE(seen);
}

TEST(ProgressFigures, EstimatedTimeMultipliesBeforeDividingAndNeverWraps) {
  const struct {
    unsigned long long total, done, elapsed, expected;
  } rows[] = {
      {1000, 100, 50, 450},
      {1000, 100, 500, 4500},
      {1000, 0, 50, 0},
      {1000, 100, 0, 0},
      {100, 100, 50, 0},   // done reaches total
      {100, 150, 50, 0},   // done past total: no wrap
      {~0ull, 1, ~0ull, ~0ull},  // more than 64 bits: the largest figure
      {~0ull, ~0ull - 1, ~0ull, 1},
      {3, 2, 5, 2},  // 5 x 1 / 2, truncated
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Processor::Utils::GetEstimatedTime(row.total, row.done, row.elapsed), row.expected)
        << row.total << " " << row.done << " " << row.elapsed;
  }
  EXPECT_EQ(Processor::Utils::GetProcessingSpeed(10, 20, 0, 1000), 100u);
  EXPECT_EQ(Processor::Utils::GetProcessingSpeed(10, 10, 0, 1000), 0u);
  EXPECT_EQ(Processor::Utils::GetProcessingSpeed(10, 20, 5, 5), 0u);
  EXPECT_EQ(Processor::Utils::GetProcessingSpeed(10, 13, 0, 10), 3u);
  EXPECT_EQ(Processor::Utils::GetElapsedTime(40, 100), 60u);
}

TEST(ProgressFigures, FiguresGoUnderTheirKeysAndTheSafeFormsSkipZero) {
  State state;
  Processor::Utils::SetSafelyEstimatedTime(state, 0);
  Processor::Utils::SetSafelyProcessingSpeed(state, 0);
  EXPECT_EQ(state.GetXmlDataCount(), 0u);
  EXPECT_EQ(state.flags, 0u);
  Processor::Utils::SetEstimatedTime(state, 0);
  Processor::Utils::SetElapsedTime(state, 12);
  Processor::Utils::SetProcessingSpeed(state, 3);
  Processor::Utils::SetSafelyProcessingSpeed(state, 9);
  Processor::Utils::SetSafelyEstimatedTime(state, 77);
  ASSERT_EQ(state.GetXmlDataCount(), 3u);
  EXPECT_EQ(state.FindXmlData("xml_data_estimated_time")->getCString("value", ""), "77");
  EXPECT_EQ(state.FindXmlData("xml_data_elapsed_time")->getCString("value", ""), "12");
  EXPECT_EQ(state.FindXmlData("xml_data_speed")->getCString("value", ""), "9");
}

}  // namespace
