// Progress of archive operations: percentages against a total, throttled
// texts, the path composer and the folder counter of a backup.

#include "archive/slider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "archive_test_util.h"
#include "common/text.h"
#include "file/unix/posix_dir.h"
#include "testing/temp_dir.h"

namespace slider_test {

using ArchiveTest::W;
using Common::WString;

struct Report {
  unsigned int percent;
  unsigned long long processed;
  unsigned long long saved;
};

class Sink : public Archive::Progress {
 public:
  void SetFileName(const WString& name) override { texts.push_back(name); }
  void SetProgress(unsigned int percent, unsigned long long processed, unsigned long long saved) override {
    reports.push_back({percent, processed, saved});
  }
  std::vector<Report> reports;
  std::vector<WString> texts;
};

// A slider whose clock the test moves.
class ClockSlider : public Archive::Slider {
 public:
  ClockSlider(i_dir* dir, Archive::Progress* sink, const std::atomic<long long>& total) : Slider(dir, sink, total) {}
  std::time_t now = 1000;

 protected:
  std::time_t Now() const override { return now; }
};

TEST(Slider, TotalZeroReportsOnlyExplicitPercentages) {
  Sink sink;
  std::atomic<long long> total{0};
  Archive::Slider slider(nullptr, &sink, total);
  ASSERT_EQ(sink.reports.size(), 1u);  // the 0 of the start
  slider.Skip(100);
  slider.SetCurrentPos(200);
  slider.StartBlock(50);
  slider.SetProcessed(80);  // counts the block's 50
  EXPECT_EQ(sink.reports.size(), 1u);
  slider.SetProgress(12.5f);
  ASSERT_EQ(sink.reports.size(), 2u);
  EXPECT_EQ(sink.reports[1].percent, 12u);
  EXPECT_EQ(sink.reports[1].processed, 250u);
  slider.SetProgress(12.5f);  // unchanged value: no report
  EXPECT_EQ(sink.reports.size(), 2u);
  slider.SetBytesSaved(7);  // reported without the change test
  ASSERT_EQ(sink.reports.size(), 3u);
  EXPECT_EQ(sink.reports[2].percent, 12u);
  EXPECT_EQ(sink.reports[2].saved, 7u);
  slider.EndBlock();
  EXPECT_EQ(slider.GetCurrentPos(), 250);
}

TEST(Slider, PercentagesFollowTheTotalAndTheExtraCapacity) {
  Sink sink;
  std::atomic<long long> total{1000};
  Archive::Slider slider(nullptr, &sink, total);
  slider.Skip(100);
  EXPECT_EQ(sink.reports.back().percent, 10u);
  slider.StartBlock(400);
  slider.SetProcessed(1000);
  EXPECT_EQ(sink.reports.back().percent, 50u);
  EXPECT_EQ(sink.reports.back().processed, 500u);
  slider._UpdateCapacityBy(1000, true);
  EXPECT_EQ(sink.reports.back().percent, 25u);
  slider.EndBlock();
  slider.SetCurrentPos(900);
  EXPECT_EQ(sink.reports.back().percent, 90u);
  EXPECT_FALSE(slider.GetCanceled());
  slider.Cancel();
  EXPECT_TRUE(slider.GetCanceled());
  EXPECT_EQ(slider.OnError(backup_callback::kSecurityWriting, nullptr), 0);
}

TEST(Slider, TextsWithoutADirectoryAtMostOncePerSecond) {
  Sink sink;
  std::atomic<long long> total{0};
  ClockSlider slider(nullptr, &sink, total);
  slider.SetText(W(u"a").c_str());
  slider.SetText(W(u"b").c_str());
  slider.now += 1;
  slider.SetText(W(u"c").c_str());
  slider.now += 1;
  slider.SetText(W(u"d").c_str());
  EXPECT_EQ(sink.texts, (std::vector<WString>{W(u"a"), W(u"d")}));
}

TEST(Slider, TextsWithADirectoryShowDirectoriesThenALongItem) {
  Sink sink;
  std::atomic<long long> total{0};
  ClockSlider slider(new posix_dir("/"), &sink, total);
  slider.SetText(W(u"/src/a/f1").c_str());  // only starts the clock
  EXPECT_TRUE(sink.texts.empty());
  slider.SetText(W(u"/src/b/f2").c_str());
  slider.SetText(W(u"/src/b/f3").c_str());  // same directory: nothing
  EXPECT_EQ(sink.texts, (std::vector<WString>{W(u"/src/b/")}));
  slider.StartBlock(10);
  slider.now += 5;
  slider.SetProcessed(1);
  EXPECT_EQ(sink.texts.size(), 1u);
  slider.now += 1;
  slider.SetProcessed(2);  // more than five seconds on one item: its own name
  EXPECT_EQ(sink.texts.back(), W(u"/src/b/f3"));
  slider.SetText(W(u"/src/c/f4").c_str());  // the clock was stopped: only restarts it
  EXPECT_EQ(sink.texts.size(), 2u);

  posix_dir dir("/");
  EXPECT_EQ(Archive::Slider::CalculateDirPath(&dir, W(u"/x")), WString());
  EXPECT_EQ(Archive::Slider::CalculateDirPath(&dir, W(u"x")), WString());
  EXPECT_EQ(Archive::Slider::CalculateDirPath(&dir, W(u"/a/")), W(u"/a/"));
  EXPECT_EQ(Archive::Slider::CalculateDirPath(&dir, W(u"/a/b")), W(u"/a/"));
}

TEST(ProgressTextComposer, AddsRemovesAndReplaces) {
  Archive::ProgressTextComposer composer;
  EXPECT_EQ(WString(composer.GetText()), WString());
  composer.AddItem(W(u"a").c_str());
  composer.AddItem(W(u"b").c_str());
  EXPECT_EQ(WString(composer.GetText()), W(u"a\\b"));
  composer.RemoveItem();
  EXPECT_EQ(WString(composer.GetText()), W(u"a"));
  const WString longName(300, u'n');
  composer.AddItem(longName.c_str());
  EXPECT_EQ(WString(composer.GetText()), W(u"a\\") + longName);
  composer.ProcessItem(W(u"x").c_str(), false);
  EXPECT_EQ(WString(composer.GetText()), W(u"\\x"));
}

TEST(BackupProgressHelper, CountsAboutTwoHundredFoldersAndTheirShares) {
  ASSERT_EQ(Testing::MissingPrograms({"mkdir", "touch", "seq", "xargs"}), "");
  Testing::TempDir temp;
  // 300 folders at the top, five of them with four files each.
  ASSERT_EQ(Testing::RunShell("cd " + ArchiveTest::Quote(temp.Path()) +
                              " && seq -f d%g 1 300 | xargs mkdir"
                              " && for i in 1 2 3 4 5; do touch d$i/f1 d$i/f2 d$i/f3 d$i/f4; done"
                              " && touch rootfile"),
            0);
  BackupProgressHelper counter(new posix_dir(temp.Path()));
  // The limit is tested once per listing: the root's listing takes all 300.
  EXPECT_EQ(counter.FolderCount(), 300u);
  EXPECT_EQ(counter.FoldersWithFiles(), 5u);
  EXPECT_FLOAT_EQ(counter.GetProgressIncrement(Common::Utf8ToWString(temp.Path() + "/d3/")), 5.0f);
  EXPECT_FLOAT_EQ(counter.GetProgressIncrement(Common::Utf8ToWString(temp.Path() + "/d200/")), 0.0f);
  EXPECT_FLOAT_EQ(counter.GetProgressIncrement(Common::Utf8ToWString(temp.Path() + "/")), 0.0f);

  // Nested: 300 folders below one top folder; counting stops past 201.
  Testing::TempDir deep;
  ASSERT_EQ(Testing::RunShell("cd " + ArchiveTest::Quote(deep.Path()) +
                              " && mkdir a b && seq -f a/x%g 1 150 | xargs mkdir && seq -f b/y%g 1 150 | xargs mkdir"),
            0);
  BackupProgressHelper nested(new posix_dir(deep.Path()));
  // a and b, then one of them lists its 150, the other 150 more.
  EXPECT_EQ(nested.FolderCount(), 302u);
  BackupProgressHelper moved(nested);
  EXPECT_EQ(moved.FolderCount(), 302u);
}

// The count runs beside the walk, which asks for a share per file from its
// first file on: whenever the count ends, the files of the counted folders
// add up to the whole.
TEST(BackupProgressHelper, EveryFilesShareCountsWhetherAskedBeforeOrAfterTheCountIsDone) {
  ASSERT_EQ(Testing::MissingPrograms({"mkdir", "touch", "seq", "xargs", "sh"}), "");
  Testing::TempDir temp;
  // 150 folders of 1 to 20 files at the top, and one below them.
  ASSERT_EQ(Testing::RunShell("cd " + ArchiveTest::Quote(temp.Path()) +
                              " && for i in $(seq 1 150); do mkdir d$i && (cd d$i && seq -f f%g 1 $((i % 20 + 1)) |"
                              " xargs touch); done && mkdir d1/below && touch d1/below/f"),
            0);
  for (int round = 0; round < 3; ++round) {
    BackupProgressHelper counter(new posix_dir(temp.Path()));
    BackupProgressHelper walk(counter);
    float whole = 0;
    for (int i = 1; i <= 150; ++i) {
      const WString folder = Common::Utf8ToWString(temp.Path() + "/d" + std::to_string(i) + "/");
      for (int f = 0; f < i % 20 + 1; ++f) whole += walk.GetProgressIncrement(folder);
      if (i == 1) whole += walk.GetProgressIncrement(Common::Utf8ToWString(temp.Path() + "/d1/below/"));
    }
    // Shares asked for before the count was done come with the next one
    // after it.
    EXPECT_EQ(counter.FolderCount(), 151u);
    whole += walk.GetProgressIncrement(Common::Utf8ToWString(temp.Path() + "/"));
    EXPECT_NEAR(whole, 100.0f, 0.01f) << round;
  }
}

}  // namespace slider_test
