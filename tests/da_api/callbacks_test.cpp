// The callback registry: the slots, their callers' defaults, the resizer
// choice and the check-progress pair.

#include <gtest/gtest.h>

#include <vector>

#include "da_api/da_callbacks.h"
#include "fdisk/da_services.h"
#include "resizer/parameters.h"

namespace callbacks_test {

struct Heard {
  std::vector<unsigned int> resizer;
  std::vector<unsigned int> intResizer;
  std::vector<std::vector<unsigned int>> checks;
  std::vector<unsigned int> commits;
};
Heard g_heard;

void OnResizer(unsigned int done, unsigned int, unsigned long long, unsigned long long) {
  g_heard.resizer.push_back(done);
}
void OnIntResizer(unsigned int done, unsigned int, unsigned long long, unsigned long long) {
  g_heard.intResizer.push_back(done);
}
void OnCheck(unsigned int id, bool flag, unsigned int done, unsigned int total) {
  g_heard.checks.push_back({id, flag ? 1u : 0u, done, total});
}
void OnCommit(da_property property) { g_heard.commits.push_back(static_cast<unsigned int>(property)); }

class Callbacks : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    g_heard = Heard();
    DaSetCheckCallBack(nullptr);
    DaSetCommitCallBack(nullptr);
    DaSetErrorCallBack(nullptr);
    DaSetResizerCallBack(nullptr);
    DaSetIntResizerCallBack(nullptr);
    DaSetUndoCallBack(nullptr);
    DaSetUserCommitCallBack(nullptr);
    DaSetUserDeleteCallBack(nullptr);
    DaSetUserProgressCallBack(nullptr);
    DaSetBackupCloseCallBack(nullptr);
    DaSetRestorePartitionCallBack(nullptr);
    DaSetFixPartitionCallBack(nullptr);
    *GetCheckCallBackState() = CheckCallBackState();
  }
};

TEST_F(Callbacks, ResizerProgressGoesToTheIntResizerFirst) {
  struct Row {
    bool resizer;
    bool intResizer;
    bool instance;
    std::vector<unsigned int> toResizer;
    std::vector<unsigned int> toIntResizer;
  };
  const Row rows[] = {
      {false, false, false, {}, {}},
      {true, false, true, {5, 6}, {}},
      {true, true, true, {}, {5, 6}},
      {false, true, false, {}, {5, 6}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.resizer) + std::to_string(row.intResizer));
    Reset();
    DaSetResizerCallBack(row.resizer ? &OnResizer : nullptr);
    DaSetIntResizerCallBack(row.intResizer ? &OnIntResizer : nullptr);
    DaResizerCallBackClass* instance = DaGetResizerCallBackInstance();
    EXPECT_EQ(instance != nullptr, row.instance);
    DaCallResizerCallBack(5, 10, 0, 0);
    // The instance forwards the same way (reached directly when not handed out).
    DaResizerCallBackClass direct;
    (instance ? static_cast<ResizerCallback*>(instance) : &direct)->Progress(6, 10, 0, 0);
    EXPECT_EQ(g_heard.resizer, row.toResizer);
    EXPECT_EQ(g_heard.intResizer, row.toIntResizer);
  }
  EXPECT_EQ(DaGetIntResizerCallBack(), &OnIntResizer);
}

TEST_F(Callbacks, CallersWithoutACallbackAnswerTheirDefaults) {
  unsigned long long value = 9;
  EXPECT_TRUE(DaCallUserCommitCallBack(1, 2, value));
  EXPECT_EQ(value, 9u);
  unsigned long long first = 1, second = 2, written = 3, duration = 4;
  DaCallUserProgressCallBack(7, first, second, written, duration);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(duration, 0u);
  DaCallCommitCallBack(static_cast<da_property>(3));
  DaCallUndoCallBack(0, 1);
  DaCallUserDeleteCallBack(4);
  DaCallBackupCloseCallBack();
  DaCallCheckCallBack(1, false, 2, 3);
  DaCallErrorCallBack(1, 2, static_cast<da_property>(3), Common::Error(COMMON_LOCATION, 0x70001), false);

  // Registered, they are reached and answer.
  DaSetCommitCallBack(&OnCommit);
  DaCallCommitCallBack(static_cast<da_property>(107));
  EXPECT_EQ(g_heard.commits, std::vector<unsigned int>({107}));
  DaSetUserCommitCallBack([](unsigned int ordinal, unsigned long long current, unsigned long long& v) {
    v = current + ordinal;
    return false;
  });
  EXPECT_FALSE(DaCallUserCommitCallBack(3, 10, value));
  EXPECT_EQ(value, 13u);
  DaSetUserProgressCallBack([](unsigned int, unsigned long long& a, unsigned long long& b, unsigned long long& v,
                               unsigned long long& d) {
    a = 11;
    b = 12;
    v = 13;
    d = 14;
  });
  DaCallUserProgressCallBack(1, first, second, written, duration);
  EXPECT_EQ(first + second + written + duration, 50u);
}

TEST_F(Callbacks, CheckAndErrorShareTheClassicModelsSlots) {
  DaSetCheckCallBack(&OnCheck);
  EXPECT_EQ(DaGetCheckCallBack(), &OnCheck);
  EXPECT_EQ(GetDaServices().CheckCallBack, &OnCheck);
  DaCallCheckCallBack(4, true, 1, 2);
  EXPECT_EQ(g_heard.checks, std::vector<std::vector<unsigned int>>({{4, 1, 1, 2}}));

  static unsigned int errors = 0;
  DaSetErrorCallBack([](unsigned int, unsigned int, da_property, const Common::Error& e, bool) {
    errors += e.GetCode() == 0x70003 ? 1 : 0;
  });
  DaCallErrorCallBack(0, 7, static_cast<da_property>(32), Common::Error(COMMON_LOCATION, 0x70003), true);
  EXPECT_EQ(errors, 1u);
  // The other entries of the classic model's record stay as they were.
  EXPECT_EQ(GetDaServices().CheckCallBack, &OnCheck);
}

TEST_F(Callbacks, SmartSetCheckTotalReportsThePreviousCheckComplete) {
  DaSetCheckCallBack(&OnCheck);
  CheckCallBackState* state = GetCheckCallBackState();
  state->done = 3;
  state->total = 5;
  SmartSetCheckTotal(0);
  EXPECT_EQ(g_heard.checks, std::vector<std::vector<unsigned int>>({{0, 0, 5, 5}}));
  EXPECT_EQ(state->done, 0u);
  EXPECT_EQ(state->total, 0u);
  SmartSetCheckTotal(7);
  EXPECT_EQ(g_heard.checks.size(), 1u);
  EXPECT_EQ(state->done, 0u);
  EXPECT_EQ(state->total, 7u);
  SmartSetCheckTotal(0);
  SmartSetCheckTotal(0);
  EXPECT_EQ(g_heard.checks.size(), 2u);
}

TEST_F(Callbacks, TheRestoreRecordCarriesItsFourValues) {
  PartitionParameters params;
  FormatParameters format;
  auto* reader = reinterpret_cast<resizer::BackupImageReader*>(&format);
  const RestorePartitionParamsForCallback record(reader, 42, params, format);
  EXPECT_EQ(record.reader, reader);
  EXPECT_EQ(record.index, 42u);
  EXPECT_EQ(&record.params, &params);
  EXPECT_EQ(&record.format, &format);
  DaSetFixPartitionCallBack([](Common::Error* e) { *e = Common::Error(); });
  EXPECT_NE(DaGetFixPartitionCallBack(), nullptr);
}

}  // namespace
