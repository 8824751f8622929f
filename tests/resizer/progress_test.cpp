#include "resizer/progress.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/pipeline/job_queue.h"
#include "resizer/errors.h"

namespace progress_test {

struct Report {
  unsigned int done;
  unsigned long long bytes;
  bool operator==(const Report& o) const { return done == o.done && bytes == o.bytes; }
};

class Recorder : public ResizerCallback {
 public:
  void Progress(unsigned int done, unsigned int total, unsigned long long bytes,
                unsigned long long) override {
    EXPECT_EQ(total, 1000u);
    if (done == m_failAt) throw resizer::Canceled(COMMON_LOCATION);
    m_reports.push_back({done, bytes});
  }
  std::vector<Report> m_reports;
  unsigned int m_failAt = ~0u;
};

class ProgressTest : public ::testing::TestWithParam<unsigned int> {
 protected:
  void SetUp() override { Common::SetProcessorCountForTesting(GetParam()); }
  void TearDown() override { Common::SetProcessorCountForTesting(0); }
};

TEST_P(ProgressTest, ThousandUnitsReportEveryPerMille) {
  Recorder r;
  {
    resizer::Progress p(&r, nullptr);
    p.Init(1000, 1);
    for (unsigned long long pos = 1; pos <= 1000; ++pos) p.Show(pos);
    ASSERT_EQ(r.m_reports.size(), 1001u);  // delivered when the last DoShow returns
  }
  for (unsigned int i = 0; i <= 1000; ++i) EXPECT_EQ(r.m_reports[i].done, i);
}

TEST_P(ProgressTest, SmallAndHugeTotals) {
  Recorder one;
  {
    resizer::Progress p(&one, nullptr);
    p.Init(1, 512);
    p.Show(1);
    EXPECT_EQ(one.m_reports, (std::vector<Report>{{0, 0}, {1000, 512}}));
  }
  Recorder huge;
  {
    resizer::Progress p(&huge, nullptr);
    p.Init(~0ull, 1);
    EXPECT_EQ(p.GetShift(), 0u);
    p.Show(~0ull / 2);
    p.Show(~0ull);
    p.Show(~0ull);  // nothing more is due
  }
  ASSERT_EQ(huge.m_reports.size(), 3u);
  EXPECT_EQ(huge.m_reports[1].done, 499u);  // integer scale: just below half
  EXPECT_EQ(huge.m_reports[2].done, 1000u);
  // A jump over many boundaries sends one report.
  Recorder jump;
  {
    resizer::Progress p(&jump, nullptr);
    p.Init(10000, 1);
    p.Show(5000);
    p.Show(5001);
    p.Show(10000);
  }
  EXPECT_EQ(jump.m_reports.size(), 3u);
}

TEST_P(ProgressTest, SilentWithoutCallbackOrTotal) {
  resizer::Progress quiet(nullptr, nullptr);
  quiet.Init(100, 1);
  EXPECT_EQ(quiet.m_threshold, resizer::Progress::kNever);
  Recorder r;
  resizer::Progress zero(&r, nullptr);
  zero.Init(0, 1);
  EXPECT_EQ(zero.m_threshold, resizer::Progress::kNever);
  EXPECT_TRUE(r.m_reports.empty());
}

TEST_P(ProgressTest, RunningTotalGivesTheBaseAndGrowsAtTheEnd) {
  unsigned long long total = 1000;
  Recorder r;
  {
    resizer::Progress p(&r, &total);
    p.Init(10, 512);
    p.m_position = 5;
  }
  EXPECT_EQ(total, 1000u + 2560u);
  Recorder done;
  {
    resizer::Progress p(&done, &total);
    p.Init(2, 512);
    p.Show(2);
  }
  EXPECT_EQ(done.m_reports, (std::vector<Report>{{0, 3560}, {1000, 3560 + 1024}}));
  EXPECT_EQ(total, 3560u + 1024u);
}

TEST_P(ProgressTest, ACallbackFailureReachesTheOwner) {
  Recorder r;
  r.m_failAt = 0;
  resizer::Progress p(&r, nullptr);
  p.Init(2, 1);
  try {
    p.Show(2);
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70022u);
  }
}

TEST_P(ProgressTest, ASecondStepReportsAgain) {
  Recorder r;
  resizer::Progress p(&r, nullptr);
  for (int step = 0; step < 2; ++step) {
    p.Init(1, 1);
    p.Show(1);
  }
  EXPECT_EQ(r.m_reports, (std::vector<Report>{{0, 0}, {1000, 1}, {0, 0}, {1000, 1}}));
}

INSTANTIATE_TEST_SUITE_P(Processors, ProgressTest, ::testing::Values(1u, 8u));

}  // namespace
