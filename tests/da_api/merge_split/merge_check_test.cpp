// The merge's file check over two local folders mounted through the
// stand-in: the result codes at the edges of the free-space rule and for an
// encrypted object, whatever the room.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "common/endian.h"
#include "da_api/merge_split/merge.h"
#include "da_api/merge_split/movers.h"
#include "testing/mount_standin.h"
#include "testing/temp_dir.h"

namespace merge_check_test {

using namespace parter_operation;
using Kind = Testing::MountStandinVolume::Kind;

// A merge from partition 1 into partition 2, whatever the selection says.
class StandinMerge : public Merge {
 public:
  StandinMerge() : Merge(nullptr) {
    SetToPartition(1);
    m_targetId = 2;
  }
};

// The pre-check block of `sectors` free sectors.
void SetFree(Merge& merge, unsigned long long sectors) {
  unsigned char record[8];
  Common::StoreLE64(record, sectors);
  std::unique_ptr<unsigned char[]> block(CreateBlockParams(record, 8));
  merge.SetPreCheckParametrs(static_cast<const unsigned char*>(block.get()));
}

class MergeCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_in = m_mounts.Add(1, Kind::kOwnDriver, m_source.Path());
    m_out = m_mounts.Add(2, Kind::kOwnDriver, m_target.Path());
  }
  void TearDown() override { FreeMoverBuffer(); }
  void Write(const std::string& name, std::size_t bytes) {
    std::ofstream(m_source.Join(name), std::ios::binary) << std::string(bytes, 'x');
  }

  Testing::TempDir m_source;
  Testing::TempDir m_target;
  Testing::MountStandin m_mounts;
  std::shared_ptr<Testing::MountStandinVolume> m_in;
  std::shared_ptr<Testing::MountStandinVolume> m_out;
};

// An empty source: the reserve is one byte, so exactly 23 MiB falls short
// by it (at least half the reserve is left) and one sector more is enough.
TEST_F(MergeCheckTest, FreeSpaceEdgesWithAnEmptySource) {
  const unsigned long long mib23 = kMinimumFreeBytes / 512;
  struct Row {
    unsigned long long freeSectors;
    unsigned int result;
    StateOperation state;
  } rows[] = {
      {0, 32, kStateNoRoomAtAll},
      {mib23 - 1, 32, kStateNoRoomAtAll},
      {mib23, 33, kStateFreeShortHalf},
      {mib23 + 1, 0, kStateReady},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.freeSectors);
    StandinMerge merge;
    SetFree(merge, row.freeSectors);
    EXPECT_EQ(row.result, merge.Check(false));
    EXPECT_EQ(row.state, merge.GetStateOperation());
  }
}

TEST_F(MergeCheckTest, OneEncryptedObjectAnswers36WhateverTheRoom) {
  Write("plain.bin", 1000);
  Write("secret.bin", 1000);
  m_in->extraDos["secret.bin"] = MoverObject::kAttribEncrypted;
  for (const unsigned long long freeSectors : {0ull, 1ull << 30}) {
    SCOPED_TRACE(freeSectors);
    StandinMerge merge;
    SetFree(merge, freeSectors);
    EXPECT_EQ(36u, merge.Check(false));
    EXPECT_EQ(kStatePrepareFailed, merge.GetStateOperation());
    EXPECT_EQ(1u, merge.NumberCrypted());
  }
}

// What a file check found comes back in the result block.
TEST_F(MergeCheckTest, ResultBlockCarriesTheCounts) {
  Write("a.bin", 5000);
  m_in->extraDos["a.bin"] = MoverObject::kAttribCompressed;
  StandinMerge merge;
  SetFree(merge, 1ull << 20);
  EXPECT_EQ(0u, merge.Check(false));
  std::unique_ptr<unsigned char[]> block(merge.GetFileCheckParametrs());
  ASSERT_EQ(41u, Common::LoadLE32(block.get()));
  EXPECT_EQ(1u, Common::LoadLE32(block.get() + 4 + 12));  // compressed
  EXPECT_EQ(0u, Common::LoadLE32(block.get() + 4 + 8));   // crypted
  EXPECT_GT(Common::LoadLE64(block.get() + 4 + 20), 0u);  // used sectors
}

}  // namespace
