// The combined progress of the steps of a merge or split commit.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "da_api/da_callbacks.h"
#include "da_api/merge_split/component_progress.h"

namespace component_progress_test {

using parter_operation::ComponentProgress;
using parter_operation::NewComponentCallback;
using parter_operation::NewComponentResizerCallback;

struct Report {
  unsigned int current;
  unsigned int total;
  unsigned long long a;
  unsigned long long b;
};
std::vector<Report> g_reports;
std::vector<unsigned int> g_earlier;

void Listen(unsigned int current, unsigned int total, unsigned long long a, unsigned long long b) {
  g_reports.push_back({current, total, a, b});
}
void Earlier(unsigned int current, unsigned int, unsigned long long, unsigned long long) {
  g_earlier.push_back(current);
}

std::vector<unsigned int> Values() {
  std::vector<unsigned int> values;
  for (const Report& r : g_reports) values.push_back(r.current);
  return values;
}

class ComponentProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reports.clear();
    g_earlier.clear();
    DaSetIntResizerCallBack(nullptr);
  }
  void TearDown() override { DaSetIntResizerCallBack(nullptr); }
};

TEST_F(ComponentProgressTest, OneComponentRunsTheWholeRange) {
  ComponentProgress progress;
  NewComponentCallback step(progress, &Listen, 1.0);
  step.Update(0, 100, 7, 8);
  step.Update(50, 100, 7, 8);
  step.Update(100, 100, 7, 8);
  EXPECT_EQ((std::vector<unsigned int>{0, 1073741823u, 0x7FFFFFFFu}), Values());
  for (const Report& r : g_reports) {
    EXPECT_EQ(0x7FFFFFFFu, r.total);
    EXPECT_EQ(7u, r.a);
    EXPECT_EQ(8u, r.b);
  }
}

TEST_F(ComponentProgressTest, LaterComponentsShareWhatIsLeft) {
  ComponentProgress progress;
  {
    NewComponentCallback first(progress, &Listen, 0.9);
    first.Update(0, 100, 0, 0);
    first.Update(100, 100, 0, 0);
  }
  ASSERT_EQ(2u, g_reports.size());
  EXPECT_NEAR(0.9 * 0x7FFFFFFF, static_cast<double>(g_reports.back().current), 2.0);
  {
    NewComponentCallback second(progress, &Listen, 1.0);
    second.Update(0, 40, 0, 0);
    second.Update(40, 40, 0, 0);
  }
  EXPECT_EQ(0x7FFFFFFFu, g_reports.back().current);
  EXPECT_EQ(0x7FFFFFFFu, progress.GetCurrent());
}

TEST_F(ComponentProgressTest, DoneIsBoundedAndNeverGoesBack) {
  ComponentProgress progress;
  NewComponentCallback step(progress, &Listen, 1.0);
  step.Update(0, 100, 0, 0);
  step.Update(60, 100, 0, 0);
  const unsigned int at60 = progress.GetCurrent();
  step.Update(30, 100, 0, 0);  // smaller: nothing new
  EXPECT_EQ(at60, progress.GetCurrent());
  EXPECT_EQ(2u, g_reports.size());
  step.Update(250, 100, 0, 0);  // above the total: the total
  EXPECT_EQ(0x7FFFFFFFu, progress.GetCurrent());
  EXPECT_EQ(3u, g_reports.size());

  // Nothing reported yet: a value of 0 is still passed on, without a
  // callback nothing is called at all.
  ComponentProgress quiet;
  NewComponentCallback silent(quiet, nullptr, 1.0);
  silent.Update(5, 10, 0, 0);
  EXPECT_EQ(3u, g_reports.size());
}

TEST_F(ComponentProgressTest, ClosingEarlyCompletesTheComponentSilently) {
  ComponentProgress progress;
  {
    NewComponentCallback first(progress, &Listen, 0.5);
    first.Update(0, 100, 0, 0);
    first.Update(10, 100, 0, 0);
  }
  EXPECT_EQ(2u, g_reports.size());  // nothing at the close
  NewComponentCallback second(progress, &Listen, 1.0);
  second.Update(0, 10, 0, 0);
  // The first component's remaining 90 counted when it closed.
  EXPECT_NEAR(0.5 * 0x7FFFFFFF, static_cast<double>(g_reports.back().current), 2.0);
  second.Update(10, 10, 0, 0);
  EXPECT_EQ(0x7FFFFFFFu, g_reports.back().current);
}

TEST_F(ComponentProgressTest, ANewTotalRescalesTheRemainingSpan) {
  ComponentProgress progress;
  NewComponentCallback step(progress, &Listen, 1.0);
  step.Update(0, 100, 0, 0);
  step.Update(50, 100, 0, 0);
  step.Update(50, 200, 0, 0);  // more work found: the value stays
  EXPECT_EQ(1073741823u, progress.GetCurrent());
  step.Update(125, 200, 0, 0);  // half of what was left
  EXPECT_NEAR(0.75 * 0x7FFFFFFF, static_cast<double>(progress.GetCurrent()), 2.0);
  step.Update(200, 200, 0, 0);
  EXPECT_EQ(0x7FFFFFFFu, progress.GetCurrent());
  // Non-decreasing throughout.
  for (std::size_t i = 1; i < g_reports.size(); ++i) EXPECT_GE(g_reports[i].current, g_reports[i - 1].current);
}

TEST_F(ComponentProgressTest, TheResizerReportsIntoItsComponentWhileItLives) {
  DaSetIntResizerCallBack(&Earlier);
  ComponentProgress progress;
  {
    NewComponentResizerCallback resize(progress, &Listen, 1.0);
    EXPECT_NE(&Earlier, DaGetIntResizerCallBack());
    DaCallResizerCallBack(0, 10, 1, 2);
    DaCallResizerCallBack(5, 10, 1, 2);
    EXPECT_TRUE(g_earlier.empty());
    ASSERT_EQ(2u, g_reports.size());
    EXPECT_NEAR(0.5 * 0x7FFFFFFF, static_cast<double>(g_reports.back().current), 2.0);
    EXPECT_EQ(1u, g_reports.back().a);
  }
  EXPECT_EQ(&Earlier, DaGetIntResizerCallBack());
  DaCallResizerCallBack(3, 10, 0, 0);
  EXPECT_EQ((std::vector<unsigned int>{3}), g_earlier);
  EXPECT_EQ(2u, g_reports.size());
  // With none in force the registered function does nothing.
  NewComponentResizerCallback::InternalResizerCallback(1, 2, 0, 0);
  EXPECT_EQ(2u, g_reports.size());
}

}  // namespace
