// The incremental restore over a scripted image list: the previous slice,
// the upper bound and its cache, the walk to the image the disk holds, the
// two restore calls, the fix after the commit, and the registration in the
// engine's callback slots (the fix callback in force before is chained and
// given back; a second registration changes nothing).

#include "processor/backup/incremental_restore.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/text_table.h"
#include "da_api/da_callbacks.h"
#include "image_list_reader.h"
#include "processor/message_format.h"
#include "processor/variant.h"
#include "testing/recording_trace_sink.h"

namespace incremental_restore_test {

using DaProcessor::IncrementalRestore;
using ProcessorBackupTest::GuidOf;
using ProcessorBackupTest::ImageListReader;
using ProcessorBackupTest::Part;
using ProcessorBackupTest::Pit;
using ProcessorBackupTest::ThreePointList;

constexpr unsigned char kA = 0xA0, kB = 0xB0, kC = 0xC0;

// The engine's slots are process-wide: every test leaves them empty.
class IncrementalRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DaSetRestorePartitionCallBack(nullptr);
    DaSetFixPartitionCallBack(nullptr);
    s_previousCalls = 0;
    s_previousFails = false;
    s_events.clear();
  }
  void TearDown() override {
    DaSetRestorePartitionCallBack(nullptr);
    DaSetFixPartitionCallBack(nullptr);
  }
  // Restores image `index` as the engine would: through the installed
  // callback.
  static Common::Error RestoreThroughEngine(ImageListReader& reader, unsigned int index) {
    PartitionParameters params;
    FormatParameters format;
    const RestorePartitionParamsForCallback record(&reader, index, params, format);
    Common::Error error;
    DaRestorePartitionCallBack callback = DaGetRestorePartitionCallBack();
    EXPECT_NE(callback, nullptr);
    if (callback) callback(record, &error);
    return error;
  }
  static Common::Error FixThroughEngine() {
    Common::Error error;
    DaFixPartitionCallBack fix = DaGetFixPartitionCallBack();
    EXPECT_NE(fix, nullptr);
    if (fix) fix(&error);
    return error;
  }

  static void PreviousFix(Common::Error* error) {
    ++s_previousCalls;
    s_events.push_back("previous");
    if (s_previousFails && error) *error = ProcessorBackupTest::ScriptedFailure();
  }

  static inline int s_previousCalls = 0;
  static inline bool s_previousFails = false;
  static inline std::vector<std::string> s_events;
};

struct RecordingCallback : DaProcessor::RestoreOperationCallback {
  std::vector<std::string>* events = nullptr;
  int calls = 0;
  void OnFixPartitions(Common::Error*) override {
    ++calls;
    if (events) events->push_back("callback");
  }
};

TEST_F(IncrementalRestoreTest, TheImageListGivesTheUpperBoundAndThePreviousImageOfEachPartition) {
  struct Row {
    const char* name;
    std::vector<ProcessorBackupTest::ScriptedImage> images;
    unsigned char previousSlice;  // 0: none set
    int bound;                    // kNoBound for none
    unsigned int image;
    bool found;
    unsigned int previous;
  };
  const Row rows[] = {
      // B is held: C is the bound; 5 walks to 3, below it.
      {"slice B, image 5", ThreePointList(), kB, 4, 5, true, 3},
      // An image already below the bound answers itself.
      {"slice B, image 3", ThreePointList(), kB, 4, 3, true, 3},
      // The newest point is held: nothing after it, no bound.
      {"slice C", ThreePointList(), kC, IncrementalRestore::kNoBound, 5, false, 0},
      {"slice A, image 5", ThreePointList(), kA, 2, 5, true, 1},
      // A chain that reaches 0 before it falls below the bound.
      {"chain to 0", {Pit(kA, 1), Part(0), Pit(kB, 2), Part(1), Pit(kC, 3), Part(0)}, kB, 4, 5, false, 0},
      // A GUID no point has, and none at all.
      {"unknown slice", ThreePointList(), 0xEE, IncrementalRestore::kNoBound, 5, false, 0},
      {"no slice", ThreePointList(), 0, IncrementalRestore::kNoBound, 5, false, 0},
      // Image 0 never has a previous image.
      {"image 0", ThreePointList(), kB, 4, 0, false, 0},
      // A parent that is not an earlier image (a damaged list) gives none.
      {"parent ahead", {Pit(kA, 1), Part(0), Pit(kB, 2), Pit(kC, 3), Part(5)}, kB, 3, 4, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ImageListReader reader(row.images);
    IncrementalRestore restore([&] { return &reader; });
    if (row.previousSlice) restore.SetPreviousSliceGuid(GuidOf(row.previousSlice));
    unsigned int bound = 77;
    EXPECT_EQ(restore.DetectUpperBoundIndex(&reader, bound), row.bound >= 0);
    EXPECT_EQ(restore.GetCachedUpperBound(), row.bound);
    if (row.bound >= 0) {
      EXPECT_EQ(bound, static_cast<unsigned int>(row.bound));
    }
    unsigned int previous = 77;
    EXPECT_EQ(restore.FindPreviousIndex(&reader, row.image, previous), row.found);
    if (row.found) {
      EXPECT_EQ(previous, row.previous);
    }
  }
}

TEST_F(IncrementalRestoreTest, ThePreviousSliceIsFoundByItsGuidAndTheBoundIsComputedOnce) {
  ImageListReader reader(ThreePointList());
  IncrementalRestore restore([&] { return &reader; });
  unsigned int index = 0;
  EXPECT_FALSE(restore.DetectPreviousSliceIndex(&reader, index));
  restore.SetPreviousSliceGuid(GuidOf(kB));
  ASSERT_TRUE(restore.DetectPreviousSliceIndex(&reader, index));
  EXPECT_EQ(index, 2u);
  unsigned int bound = 0;
  ASSERT_TRUE(restore.DetectUpperBoundIndex(&reader, bound));
  EXPECT_EQ(bound, 4u);
  // Another GUID, and another list, leave the cached bound as it was.
  restore.SetPreviousSliceGuid(GuidOf(kC));
  ImageListReader other({Pit(kC, 1), Part(0)});
  ASSERT_TRUE(restore.DetectUpperBoundIndex(&other, bound));
  EXPECT_EQ(bound, 4u);
  ASSERT_TRUE(restore.DetectPreviousSliceIndex(&reader, index));
  EXPECT_EQ(index, 4u);
  // A failed read of an image's parameters on the way gives no base: the
  // partition is restored whole.
  reader.failParameters.insert(5);
  unsigned int previous = 0;
  EXPECT_FALSE(restore.FindPreviousIndex(&reader, 5, previous));
}

TEST_F(IncrementalRestoreTest, PartitionsRestoreTheirChangesAndAFailedOneIsNeitherRecordedNorFixed) {
  ImageListReader reader(ThreePointList());
  IncrementalRestore restore([&] { return &reader; });
  restore.SetPreviousSliceGuid(GuidOf(kB));
  restore.RegisterDaCallback();
  EXPECT_TRUE(RestoreThroughEngine(reader, 5).IsSuccess());
  EXPECT_TRUE(RestoreThroughEngine(reader, 3).IsSuccess());
  reader.failRestore.insert(1);
  // Image 1 lies below the bound: the disk holds it, the same index twice.
  const Common::Error failed = RestoreThroughEngine(reader, 1);
  EXPECT_EQ(failed.GetCode(), 0x70099u);
  EXPECT_EQ(reader.calls, (std::vector<std::string>{"two 5 3", "two 3 3", "two 1 1"}));
  ASSERT_EQ(restore.GetRestoredPartitions().size(), 2u);

  reader.calls.clear();
  EXPECT_TRUE(FixThroughEngine().IsSuccess());
  // In the order restored; the failed partition is not fixed; the list is
  // used up.
  EXPECT_EQ(reader.calls, (std::vector<std::string>{"fix 5", "fix 3"}));
  EXPECT_TRUE(restore.GetRestoredPartitions().empty());

  // Without a previous slice every partition goes through the one-image
  // call.
  ImageListReader plain(ThreePointList());
  IncrementalRestore first([&] { return &plain; });
  PartitionParameters params;
  FormatParameters format;
  Common::Error error;
  first.RestorePartition(RestorePartitionParamsForCallback(&plain, 5, params, format), &error);
  EXPECT_TRUE(error.IsSuccess());
  EXPECT_EQ(plain.calls, (std::vector<std::string>{"one 5"}));
  restore.UnregisterDaCallback();
}

TEST_F(IncrementalRestoreTest, TheFixNotifiesTheCallbackChainsThePreviousFixAndStopsAtTheFirstFailure) {
  ImageListReader reader(ThreePointList());
  IncrementalRestore restore([&] { return &reader; });
  RecordingCallback callback;
  callback.events = &s_events;
  restore.SetCallback(&callback);
  DaSetFixPartitionCallBack(&PreviousFix);
  restore.RegisterDaCallback();
  for (unsigned int image : {1u, 3u, 5u}) EXPECT_TRUE(RestoreThroughEngine(reader, image).IsSuccess());
  reader.calls.clear();
  reader.failFix.insert(3);
  const Common::Error error = FixThroughEngine();
  EXPECT_EQ(error.GetCode(), 0x70099u);
  EXPECT_EQ(s_events, (std::vector<std::string>{"callback", "previous"}));
  // The partitions after the failed one are not fixed.
  EXPECT_EQ(reader.calls, (std::vector<std::string>{"fix 1", "fix 3"}));

  // A failing previous fix fails the fix before any partition is fixed.
  for (unsigned int image : {1u, 5u}) EXPECT_TRUE(RestoreThroughEngine(reader, image).IsSuccess());
  reader.calls.clear();
  s_previousFails = true;
  EXPECT_EQ(FixThroughEngine().GetCode(), 0x70099u);
  EXPECT_TRUE(reader.calls.empty());
  EXPECT_EQ(callback.calls, 2);
}

TEST_F(IncrementalRestoreTest, UnregisteringGivesBackTheFixCallbackInForceBeforeRegistration) {
  ImageListReader reader(ThreePointList());
  DaSetFixPartitionCallBack(&PreviousFix);
  {
    IncrementalRestore restore([&] { return &reader; });
    restore.RegisterDaCallback();
    EXPECT_NE(DaGetFixPartitionCallBack(), &PreviousFix);
    EXPECT_NE(DaGetRestorePartitionCallBack(), nullptr);
    EXPECT_TRUE(FixThroughEngine().IsSuccess());
    EXPECT_EQ(s_previousCalls, 1);
    restore.UnregisterDaCallback();
    EXPECT_EQ(DaGetFixPartitionCallBack(), &PreviousFix);
    EXPECT_EQ(DaGetRestorePartitionCallBack(), nullptr);
    // Registered again, and destroyed: the same.
    restore.RegisterDaCallback();
    EXPECT_NE(DaGetFixPartitionCallBack(), &PreviousFix);
  }
  EXPECT_EQ(DaGetFixPartitionCallBack(), &PreviousFix);
  EXPECT_EQ(DaGetRestorePartitionCallBack(), nullptr);

  // A slot that holds another callback by then is left as it is.
  {
    IncrementalRestore restore([&] { return &reader; });
    restore.RegisterDaCallback();
    DaSetFixPartitionCallBack(nullptr);
    restore.UnregisterDaCallback();
    EXPECT_EQ(DaGetFixPartitionCallBack(), nullptr);
  }
}

TEST_F(IncrementalRestoreTest, RegisteringTwiceCallsNothingTwiceAndNeverCallsItself) {
  ImageListReader reader(ThreePointList());
  IncrementalRestore restore([&] { return &reader; });
  RecordingCallback callback;
  restore.SetCallback(&callback);
  DaSetFixPartitionCallBack(&PreviousFix);
  restore.RegisterDaCallback();
  const DaFixPartitionCallBack installed = DaGetFixPartitionCallBack();
  restore.RegisterDaCallback();
  // Prepare registers too.
  restore.Prepare();
  EXPECT_EQ(DaGetFixPartitionCallBack(), installed);
  EXPECT_TRUE(RestoreThroughEngine(reader, 5).IsSuccess());
  reader.calls.clear();
  EXPECT_TRUE(FixThroughEngine().IsSuccess());
  EXPECT_EQ(callback.calls, 1);
  EXPECT_EQ(s_previousCalls, 1);
  EXPECT_EQ(reader.calls, (std::vector<std::string>{"fix 5"}));
  restore.UnregisterDaCallback();
  EXPECT_EQ(DaGetFixPartitionCallBack(), &PreviousFix);
}

// With the fix signature's 32 trampolines taken, registration installs no
// fix callback (the restore-partition one still binds), and unregistering
// gives the earlier fix callback back all the same.
TEST_F(IncrementalRestoreTest, AFullTrampolineTableInstallsNoneAndTheEarlierFixComesBack) {
  ImageListReader reader(ThreePointList());
  std::vector<std::unique_ptr<IncrementalRestore>> holders;
  std::vector<std::unique_ptr<Processor::CallbackWrapper<IncrementalRestore, IncrementalRestore::kBindings>>> taken;
  for (std::size_t i = 0; i < IncrementalRestore::kBindings; ++i) {
    holders.push_back(std::make_unique<IncrementalRestore>([&] { return &reader; }));
    taken.push_back(std::make_unique<Processor::CallbackWrapper<IncrementalRestore, IncrementalRestore::kBindings>>(
        holders.back().get()));
    if (!taken.back()->Bind(&IncrementalRestore::FixPartitions)) break;
  }
  DaSetFixPartitionCallBack(&PreviousFix);
  IncrementalRestore restore([&] { return &reader; });
  restore.RegisterDaCallback();
  EXPECT_EQ(DaGetFixPartitionCallBack(), nullptr);
  EXPECT_NE(DaGetRestorePartitionCallBack(), nullptr);
  restore.UnregisterDaCallback();
  EXPECT_EQ(DaGetFixPartitionCallBack(), &PreviousFix);
  EXPECT_EQ(DaGetRestorePartitionCallBack(), nullptr);
  // A slot freed, the next registration binds again.
  taken.front().reset();
  restore.RegisterDaCallback();
  EXPECT_NE(DaGetFixPartitionCallBack(), nullptr);
  EXPECT_NE(DaGetFixPartitionCallBack(), &PreviousFix);
  restore.UnregisterDaCallback();
  EXPECT_EQ(DaGetFixPartitionCallBack(), &PreviousFix);
}

TEST_F(IncrementalRestoreTest, TheOperationInformationNamesThePreviousSlicesTime) {
  // 2026-12-29 10:00:00 UTC.
  const unsigned int time = 1798538400u;
  ImageListReader timed({Pit(kA, 1000), Part(0), Pit(kB, time), Part(1)});
  bool withReader = false;
  IncrementalRestore restore([&]() -> resizer::BackupImageReader* { return withReader ? &timed : nullptr; });
  EXPECT_TRUE(restore.GetOperationInfo().isEmpty());
  withReader = true;
  EXPECT_EQ(restore.GetOperationInfo(), Processor::String(TEXT_ADD_INFORMATION_FIRST_INCREMENTAL_RESTORE_STARTED));
  restore.SetPreviousSliceGuid(GuidOf(kB));
  const std::string info = Common::WStringToUtf8(restore.GetOperationInfo().ToWString());
  EXPECT_NE(info.find("2026-12-29 10:00:00"), std::string::npos) << info;

  Testing::RecordingTraceSink trace;
  restore.Prepare();
  const std::vector<Testing::RecordedEvent> events = trace.Events(Common::kEventInformation, 11);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 0u);
  EXPECT_EQ(events[0].text, info);
  restore.UnregisterDaCallback();
}

}  // namespace incremental_restore_test
