// The file-level merge through its property rows (merge_init, merge_params,
// merge_set_path, merge_start) with a recording mover: what is recorded,
// what each pass hands the mover, and who frees the caller's buffers. Run
// under ASan, a buffer freed twice or used after its owner let it go fails
// the test where the history item, the context or the mover touches it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "da_api/context.h"
#include "da_api/da_interface.h"
#include "da_api/history.h"
#include "da_api/progress.h"
#include "testing/host_driver.h"
#include "testing/recording_mover.h"

namespace merge_rows_test {

using Testing::HostDriver;
using Testing::RecordingMover;

// As the host starts, but with writes recorded.
constexpr unsigned int kRecordingFlags = 0x1310;

unsigned long long Get(da_property p) { return DaGetProperty(p); }
unsigned long long Ptr(const void* p) { return reinterpret_cast<unsigned long long>(p); }

// A parameter record as the caller hands it over: its length first.
unsigned char* NewRecord(unsigned char marker) {
  auto* block = new unsigned char[13]();
  block[0] = 13;
  block[12] = marker;
  return block;
}
unsigned short* NewPath(const char* text) {
  const std::size_t n = std::strlen(text);
  auto* path = new unsigned short[n + 1];
  for (std::size_t i = 0; i <= n; ++i) path[i] = static_cast<unsigned char>(text[i]);
  return path;
}

class MergeRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk"}), "");
    DaStartup(kRecordingFlags);
    const std::string image = m_host.MakeSfdiskImage(
        "merge.img", 32, "label: dos\\nstart=2048, size=8192, type=da\\nstart=10240, size=8192, type=da\\n");
    ASSERT_NE(m_host.OpenEmulatedByProperty({image}), 0u);
    DaSetProperty(prop_disk_next, 0);
    m_disk = Get(prop_cur_disk);
    ASSERT_NE(m_disk, 0u);
    m_source = IdAt(10240);
    m_target = IdAt(2048);
    ASSERT_TRUE(m_source && m_target);
  }
  void TearDown() override { DaCleanup(); }

  unsigned long long IdAt(unsigned long long sector) {
    DaSetProperty(prop_cur_disk, m_disk);
    DaSetProperty(prop_find_interior, sector);
    return Get(prop_holder) ? Get(prop_id) : 0;
  }
  // The merge of the source into the target, written as a caller writes
  // it; the history items of the path and the record.
  void WriteMerge(const char* path, unsigned char marker) {
    DaSetProperty(prop_op_mark, 0);
    DaSetProperty(prop_id, m_target);
    DaSetProperty(prop_merge_init, m_source);
    EXPECT_EQ(Get(prop_error), 0u);
    EXPECT_NE(DaSetProperty(prop_merge_set_path, Ptr(NewPath(path))), 0u);
    EXPECT_EQ(Get(prop_error), 0u);
    EXPECT_NE(DaSetProperty(prop_merge_params, Ptr(NewRecord(marker))), 0u);
    EXPECT_EQ(Get(prop_error), 0u);
    DaSetProperty(prop_merge_start, 0);
    EXPECT_EQ(Get(prop_error), 0u);
  }
  std::vector<history_item*> Items(da_property property) {
    std::vector<history_item*> out;
    for (history_item* i = GetHistory().GetFirst(); i; i = i->GetNext())
      if (i->property == property) out.push_back(i);
    return out;
  }
  // The history still holds its own bytes.
  void ExpectHistoryIntact(const char* path, unsigned char marker) {
    const std::vector<history_item*> paths = Items(prop_merge_set_path);
    const std::vector<history_item*> records = Items(prop_merge_params);
    ASSERT_EQ(paths.size(), 1u);
    ASSERT_EQ(records.size(), 1u);
    const auto* text = reinterpret_cast<const unsigned short*>(paths[0]->value);
    for (std::size_t i = 0; i <= std::strlen(path); ++i) EXPECT_EQ(text[i], static_cast<unsigned char>(path[i]));
    const auto* record = reinterpret_cast<const unsigned char*>(records[0]->value);
    EXPECT_EQ(record[0], 13);
    EXPECT_EQ(record[12], marker);
  }

  HostDriver m_host;
  unsigned long long m_disk = 0;
  unsigned long long m_source = 0;
  unsigned long long m_target = 0;
};

TEST_F(MergeRowsTest, TheHistoryAndTheContextEachFreeOnlyTheirOwnCopyThroughReplayUndoAndCommit) {
  RecordingMover::Scope mover;
  WriteMerge("target/dir", 0x5A);
  // Recorded in the order written; the queue pass emulated the merge.
  history_item* mark = Items(prop_op_mark).back();
  std::vector<da_property> recorded;
  for (history_item* i = mark; i; i = i->GetNext()) recorded.push_back(i->property);
  EXPECT_EQ(recorded, (std::vector<da_property>{prop_op_mark, prop_id, prop_merge_init, prop_merge_set_path,
                                                prop_merge_params, prop_merge_start}));
  EXPECT_EQ(mover.script->calls, (std::vector<std::string>{"SetSourcePartition", "SetToPath",
                                                           "SetFileCheckParametrs", "Emulate"}));
  EXPECT_EQ(mover.script->destroyed, mover.script->made);
  ExpectHistoryIntact("target/dir", 0x5A);

  // Every replay hands the mover fresh copies; the items keep theirs.
  for (int pass = 0; pass < 2; ++pass) {
    mover.script->calls.clear();
    DaStepProgress(1, false);
    EXPECT_EQ(mover.script->calls, (std::vector<std::string>{"SetSourcePartition", "SetToPath",
                                                             "SetFileCheckParametrs", "Emulate"}))
        << pass;
    ExpectHistoryIntact("target/dir", 0x5A);
  }
  // Undone, the merge is not replayed; redone, it is again.
  const auto handed = [&] {
    return std::count(mover.script->calls.begin(), mover.script->calls.end(), "SetToPath");
  };
  DaUndo(false, false, 0);
  EXPECT_EQ(GetRedoPosition(), mark);
  mover.script->calls.clear();
  DaStepProgress(1, false);
  EXPECT_EQ(handed(), 0);
  ExpectHistoryIntact("target/dir", 0x5A);
  DaUndo(true, false, 0);
  EXPECT_EQ(GetRedoPosition(), nullptr);
  mover.script->calls.clear();
  DaStepProgress(1, false);
  EXPECT_EQ(handed(), 1);
  ExpectHistoryIntact("target/dir", 0x5A);

  // The commit (after the passes that show the boot repair the disks)
  // runs the mover for real and then lets every item go.
  mover.script->calls.clear();
  DaCommit();
  EXPECT_EQ(Get(prop_error), 0u);
  ASSERT_GE(mover.script->calls.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(mover.script->calls.end() - 4, mover.script->calls.end()),
            (std::vector<std::string>{"SetSourcePartition", "SetToPath", "SetFileCheckParametrs", "Commit"}));
  EXPECT_EQ(std::count(mover.script->calls.begin(), mover.script->calls.end(), "Commit"), 1);
  EXPECT_TRUE(GetHistory().IsEmpty());
  EXPECT_EQ(mover.script->destroyed, mover.script->made);

  // Undone and then discarded by a new write, the items free their own.
  WriteMerge("again", 0x33);
  DaUndo(false, false, 0);
  DaSetProperty(prop_op_mark, 0);
  EXPECT_TRUE(Items(prop_merge_set_path).empty());
}

TEST_F(MergeRowsTest, WritesWithoutAMoverOrUnrecordedFreeTheCallersBufferOnce) {
  RecordingMover::Scope mover;
  // Without a mover the context has nothing to hand its copy to: error 6,
  // and the item still owns the caller's buffer, also through a replay.
  DaSetProperty(prop_id, m_target);
  EXPECT_NE(DaSetProperty(prop_merge_set_path, Ptr(NewPath("lost"))), 0u);
  EXPECT_EQ(Get(prop_error), 6u);
  EXPECT_NE(DaSetProperty(prop_merge_params, Ptr(NewRecord(1))), 0u);
  EXPECT_EQ(Get(prop_error), 6u);
  DaSetProperty(prop_merge_start, 0);
  EXPECT_EQ(Get(prop_error), 6u);
  DaStepProgress(1, false);
  ExpectHistoryIntact("lost", 1);
  DaDiscard();
  EXPECT_TRUE(GetHistory().IsEmpty());

  // Under the no-history switch the pre-check answers at once with a block
  // the caller owns, and the buffers written are nobody's but freed.
  DaSetProperty(prop_tmp, 1);
  DaSetProperty(prop_id, m_target);
  const unsigned long long pre = DaSetProperty(prop_merge_init, m_source);
  ASSERT_NE(pre, 0u);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(pre)[4], 0x13);
  delete[] reinterpret_cast<unsigned char*>(pre);
  DaSetProperty(prop_merge_set_path, Ptr(NewPath("tmp")));
  DaSetProperty(prop_merge_params, Ptr(NewRecord(2)));
  // The file check's block, as merge_params reads it.
  const unsigned long long file = Get(prop_merge_params);
  ASSERT_NE(file, 0u);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(file)[4], 0x41);
  delete[] reinterpret_cast<unsigned char*>(file);
  EXPECT_TRUE(GetHistory().IsEmpty());
  GetContext().MergeCleanup();
  // A start that finds no mover frees the pre-check block it was handed
  // (the leak checker holds the test to it).
  DaSetProperty(prop_merge_start, Ptr(NewRecord(3)));
  EXPECT_EQ(Get(prop_error), 6u);
  DaSetProperty(prop_tmp, 0);

  // Without a current partition: error 7, nothing set up.
  DaSetProperty(prop_id, 0);
  EXPECT_NE(DaSetProperty(prop_merge_set_path, Ptr(NewPath("none"))), 0u);
  EXPECT_EQ(Get(prop_error), 7u);
  DaSetProperty(prop_merge_init, m_source);
  EXPECT_EQ(Get(prop_error), 7u);
  EXPECT_EQ(GetContext().merge, nullptr);
}

TEST_F(MergeRowsTest, WithoutTheDriversNoMoverCanBeMadeAndMergeInitIsError31) {
  DaSetProperty(prop_id, m_target);
  DaSetProperty(prop_merge_init, m_source);
  EXPECT_EQ(Get(prop_error), 31u);
  EXPECT_EQ(GetContext().merge, nullptr);
}

}  // namespace
