#include "fdisk/ver2c/dm/parity_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fdisk/ver2c/named_var_keys.h"
#include "testing/fdisk_member_disk.h"

namespace parity_io_test {

namespace Key = Fdisk::NamedVars::Key;
using Call = Testing::LoggedMemberDisk::Call;
using Calls = std::vector<Call>;
using Bytes = std::vector<char>;

constexpr Fdisk::DiskOp kRead = Fdisk::DiskOpRead;
constexpr Fdisk::DiskOp kWrite = Fdisk::DiskOpWrite;
constexpr unsigned long long kMemberSectors = 1024;

TEST(ChunkIndex, LayoutsPlaceChunksAndParity) {
  struct Row {
    Fdisk::DM::LayoutType layout;
    unsigned long long row;
    unsigned int parity;
    std::vector<unsigned int> columns;  // of the row's data chunks
  };
  const Row rows[] = {
      {Fdisk::DM::LayoutLeftSymmetric, 0, 3, {0, 1, 2}},  {Fdisk::DM::LayoutLeftSymmetric, 1, 2, {3, 0, 1}},
      {Fdisk::DM::LayoutLeftSymmetric, 2, 1, {2, 3, 0}},  {Fdisk::DM::LayoutLeftSymmetric, 3, 0, {1, 2, 3}},
      {Fdisk::DM::LayoutLeftSymmetric, 4, 3, {0, 1, 2}},  {Fdisk::DM::LayoutLeftAsymmetric, 1, 2, {0, 1, 3}},
      {Fdisk::DM::LayoutRightAsymmetric, 1, 1, {0, 2, 3}}, {Fdisk::DM::LayoutRightSymmetric, 1, 1, {2, 3, 0}},
      {Fdisk::DM::LayoutLeftAsymmetric, 3, 0, {1, 2, 3}}, {Fdisk::DM::LayoutRightSymmetric, 3, 3, {0, 1, 2}},
  };
  Fdisk::DM::ChunkIndex5 index5;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "layout " << row.layout << " row " << row.row);
    for (unsigned int i = 0; i < 3; ++i) {
      const Fdisk::DM::ChunkResult r = index5.Evalute(row.layout, row.row * 3 + i, 3, 4);
      EXPECT_EQ(r.row, row.row);
      EXPECT_EQ(r.parity, row.parity);
      EXPECT_EQ(r.column, row.columns[i]);
    }
  }
  // Volume sector 1000 with C = 128: chunk 7 at offset 104, row 2, i = 1.
  const Fdisk::DM::ChunkResult r = index5.Evalute(Fdisk::DM::LayoutLeftSymmetric, 1000 / 128, 3, 4);
  EXPECT_EQ(r.column, 3u);
  EXPECT_EQ(r.row * 128 + 1000 % 128, 360u);

  Fdisk::DM::ChunkIndex4 index4;
  for (unsigned long long q = 0; q < 12; ++q) {
    const Fdisk::DM::ChunkResult c = index4.Evalute(Fdisk::DM::LayoutRightSymmetric, q, 3, 4);
    EXPECT_EQ(c.parity, 3u);
    EXPECT_EQ(c.column, q % 3);
    EXPECT_EQ(c.row, q / 3);
  }
}

// A parity plex of N columns over N memory members (ids 1..N), chunk 16.
// Each column is two sub-disks on its member: rows 0 and 1 (sectors 0..31)
// and the rest, so a failure can be kept to the first rows.
class ParityPlex {
 public:
  ParityPlex(Fdisk::DM::PlexType type, unsigned int n, Fdisk::DM::LayoutType layout = Fdisk::DM::LayoutLeftAsymmetric,
             std::vector<bool> usable = {}, Fdisk::DM::PlexStatus status = Fdisk::DM::PlexStatusHealthy) {
    usable.resize(n, true);
    for (unsigned int d = 0; d < n; ++d) {
      m_memory.push_back(std::make_unique<Testing::MemoryDisk>(kMemberSectors));
      for (unsigned long long s = 0; s < kMemberSectors; ++s)
        std::memset(m_memory.back()->Sector(s), static_cast<int>(d * 50 + s % 50 + 1), 512);
      m_logged.push_back(std::make_unique<Testing::LoggedMemberDisk>(m_memory.back().get()));
      m_pool[d + 1] = m_logged.back().get();
    }
    Fdisk::NamedVars::VarContainer vars;
    Fdisk::NamedVars::ThrowIfFailed(vars.Set(Key::PlexTypeName, type));
    Fdisk::NamedVars::ThrowIfFailed(vars.Set(Key::ChunkSize, 16u));
    Fdisk::NamedVars::ThrowIfFailed(vars.Set(Key::LayoutName, layout));
    Fdisk::NamedVars::ThrowIfFailed(vars.Set(Key::PlexStatus, status));
    Fdisk::DM::DMBuilderImpl builder({}, m_pool);
    m_plex = builder.AddPlex(vars);
    for (unsigned int c = 0; c < n; ++c) {
      builder.AddSubDisk(m_plex, c, 0, 32, c + 1, usable[c]);
      builder.AddSubDisk(m_plex, c, 32, kMemberSectors - 32, c + 1, usable[c]);
    }
    m_mapper = builder.GetProduct();
  }
  Fdisk::DM::FastPlextorIO& Io() {
    return static_cast<Fdisk::DM::FastPlextorIO&>(*m_mapper->GetPlextor()->GetPlextorIO());
  }
  const Fdisk::DM::PlexIO& PlexIo() { return *m_mapper->GetPlextor()->GetPlex(m_plex)->GetPlexIO(); }
  unsigned int PlexId() const { return m_plex; }
  Testing::LoggedMemberDisk& Member(unsigned int c) { return *m_logged[c]; }
  void ClearCalls() {
    for (auto& d : m_logged) d->ClearCalls();
  }
  Bytes Sectors(unsigned int c, unsigned long long first, unsigned long long count) const {
    const auto& data = m_memory[c]->Data();
    return Bytes(data.begin() + first * 512, data.begin() + (first + count) * 512);
  }
  // The XOR of every column's sectors at that place: zero when parity holds.
  bool ParityHolds(unsigned long long first, unsigned long long count) const {
    for (unsigned long long i = first * 512; i < (first + count) * 512; ++i) {
      unsigned char x = 0;
      for (const auto& m : m_memory) x ^= m->Data()[i];
      if (x != 0) return false;
    }
    return true;
  }
  void MakeParityHold() {
    for (unsigned long long i = 0; i < kMemberSectors * 512; ++i) {
      unsigned char x = 0;
      for (std::size_t c = 0; c + 1 < m_memory.size(); ++c) x ^= m_memory[c]->Data()[i];
      m_memory.back()->Data()[i] = x;
    }
  }

 private:
  std::vector<std::unique_ptr<Testing::MemoryDisk>> m_memory;
  std::vector<std::unique_ptr<Testing::LoggedMemberDisk>> m_logged;
  Fdisk::DM::DiskPool m_pool;
  unsigned int m_plex = 0;
  std::unique_ptr<Fdisk::DM::DeviceMapper> m_mapper;
};

TEST(ParityWrite, EightSectorsTouchOnlyTheirLines) {
  ParityPlex raid(Fdisk::DM::PlexRaid5, 3);
  Bytes data(8 * 512, 'd');
  // Volume sector 0: row 0, parity in column 2, data in column 0.
  ASSERT_TRUE(raid.Io().IoOp(kWrite, 0, data.data(), 8).IsSuccess());
  EXPECT_EQ(raid.Member(0).Calls(), (Calls{{kWrite, 0, 8}}));
  EXPECT_EQ(raid.Member(1).Calls(), (Calls{{kRead, 0, 8}}));
  EXPECT_EQ(raid.Member(2).Calls(), (Calls{{kWrite, 0, 8}}));
  EXPECT_EQ(raid.Sectors(0, 0, 8), data);
  EXPECT_TRUE(raid.ParityHolds(0, 8));

  // Into another row: the first row is flushed once more (its lines are
  // still dirty), then the new row.
  raid.ClearCalls();
  // Chunk 2: row 1, parity in column 1, data in column 0.
  ASSERT_TRUE(raid.Io().IoOp(kWrite, 16 * 2, data.data(), 4).IsSuccess());
  EXPECT_EQ(raid.Member(0).Calls(), (Calls{{kWrite, 0, 8}, {kWrite, 16, 4}}));
  EXPECT_EQ(raid.Member(1).Calls(), (Calls{{kRead, 0, 8}, {kWrite, 16, 4}}));
  EXPECT_EQ(raid.Member(2).Calls(), (Calls{{kWrite, 0, 8}, {kRead, 16, 4}}));
  EXPECT_TRUE(raid.ParityHolds(16, 4));
}

TEST(ParityWrite, RaidFourKeepsParityInTheLastColumn) {
  ParityPlex raid(Fdisk::DM::PlexRaid4, 4);
  raid.MakeParityHold();
  Bytes data(16 * 512, 'q');
  for (unsigned long long q = 0; q < 6; ++q) ASSERT_TRUE(raid.Io().IoOp(kWrite, q * 16, data.data(), 16).IsSuccess());
  for (unsigned int c = 0; c < 3; ++c) EXPECT_EQ(raid.Sectors(c, 0, 32), Bytes(32 * 512, 'q'));
  EXPECT_TRUE(raid.ParityHolds(0, kMemberSectors));
  for (const Call& call : raid.Member(3).Calls()) EXPECT_EQ(call.op, kWrite);
}

TEST(ParityRead, AMissingColumnIsRebuiltAndTheRebuildFailureFailsThePlex) {
  ParityPlex raid(Fdisk::DM::PlexRaid5, 4, Fdisk::DM::LayoutLeftSymmetric, {true, false, true, true});
  raid.MakeParityHold();
  // Chunk 1 of row 0 lies in column 1, which is not usable.
  Bytes got(16 * 512);
  ASSERT_TRUE(raid.Io().IoOp(kRead, 16, got.data() + 0, 16).IsSuccess());
  EXPECT_EQ(got, raid.Sectors(1, 0, 16));
  EXPECT_TRUE(raid.Member(1).Calls().empty());
  EXPECT_EQ(raid.PlexIo().GetStatus(), Fdisk::DM::PlexStatusDegraded);
  EXPECT_EQ(raid.Io().GetStatus(), Fdisk::DM::VolumeStatusHealthy);

  // A caller's buffer at an odd address is served the same.
  Bytes odd(16 * 512 + 1);
  ASSERT_TRUE(raid.Io().IoOp(kRead, 16, odd.data() + 1, 16).IsSuccess());
  EXPECT_EQ(Bytes(odd.begin() + 1, odd.end()), got);

  raid.Member(3).Faults().FailAll();
  EXPECT_EQ(raid.Io().IoOp(kRead, 16, got.data(), 16).GetCode(), Fdisk::ErrorCode::kDmNoHealthyPlex);
  EXPECT_EQ(raid.PlexIo().GetStatus(), Fdisk::DM::PlexStatusFailed);
}

TEST(ParityWrite, AFailedPlexRefusesWritesAndTouchesNothing) {
  ParityPlex raid(Fdisk::DM::PlexRaid5, 3, Fdisk::DM::LayoutLeftAsymmetric, {}, Fdisk::DM::PlexStatusFailed);
  Bytes data(512, 'x');
  EXPECT_EQ(raid.PlexIo().IoOp(kWrite, 0, data.data(), 1).GetCode(), Fdisk::ErrorCode::kDmPlexSkipped);
  for (unsigned int c = 0; c < 3; ++c) EXPECT_TRUE(raid.Member(c).Calls().empty());
}

TEST(ParityWrite, WritesIntoTheLostColumnAreKeptByTheParity) {
  ParityPlex raid(Fdisk::DM::PlexRaid5, 4, Fdisk::DM::LayoutLeftAsymmetric, {true, false, true, true});
  raid.MakeParityHold();
  const Bytes before = raid.Sectors(1, 0, 16);
  // Row 0: parity in column 3; chunk 1 in the lost column 1, chunk 0 in 0.
  Bytes lost(4 * 512, 'L');
  Bytes kept(8 * 512, 'K');
  ASSERT_TRUE(raid.Io().IoOp(kWrite, 16 + 4, lost.data(), 4).IsSuccess());
  ASSERT_TRUE(raid.Io().IoOp(kWrite, 0, kept.data(), 8).IsSuccess());
  EXPECT_TRUE(raid.Member(1).Calls().empty());
  EXPECT_EQ(raid.PlexIo().GetStatus(), Fdisk::DM::PlexStatusDegraded);

  Bytes got(16 * 512);
  ASSERT_TRUE(raid.Io().IoOp(kRead, 16, got.data(), 16).IsSuccess());
  Bytes want = before;
  std::copy(lost.begin(), lost.end(), want.begin() + 4 * 512);
  EXPECT_EQ(got, want);
  ASSERT_TRUE(raid.Io().IoOp(kRead, 0, got.data(), 8).IsSuccess());
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 8 * 512), kept);
}

TEST(ParityWrite, ARebuildUsesWhatIsOnDiskNotWhatWaitsToBeWritten) {
  // Column 2 lost. The first write reads column 1's lines into the stripe
  // buffer; the second overwrites them there. Rebuilding column 2 for the
  // second flush must use column 1's lines as the parity on disk knows
  // them, or the lost column's data changes under the new parity.
  ParityPlex raid(Fdisk::DM::PlexRaid5, 4, Fdisk::DM::LayoutLeftAsymmetric, {true, true, false, true});
  raid.MakeParityHold();
  const Bytes lost = raid.Sectors(2, 0, 8);
  Bytes first(8 * 512, '1');
  Bytes second(8 * 512, '2');
  ASSERT_TRUE(raid.Io().IoOp(kWrite, 0, first.data(), 8).IsSuccess());
  ASSERT_TRUE(raid.Io().IoOp(kWrite, 16, second.data(), 8).IsSuccess());
  Bytes got(8 * 512);
  ASSERT_TRUE(raid.Io().IoOp(kRead, 32, got.data(), 8).IsSuccess());
  EXPECT_EQ(got, lost);
  ASSERT_TRUE(raid.Io().IoOp(kRead, 16, got.data(), 8).IsSuccess());
  EXPECT_EQ(got, second);
}

TEST(ParityWrite, ARebuildThatCannotReadFailsTheFlushAndWritesNothing) {
  // Column 1 lost; the rebuild of its lines needs column 0's old lines, and
  // column 0 cannot be read in rows 0 and 1.
  ParityPlex raid(Fdisk::DM::PlexRaid5, 4, Fdisk::DM::LayoutLeftAsymmetric, {true, false, true, true});
  raid.MakeParityHold();
  raid.Member(0).Faults().FailSector(3, kRead);
  Bytes data(8 * 512, 'n');
  EXPECT_EQ(raid.Io().IoOp(kWrite, 0, data.data(), 8).GetCode(), Fdisk::ErrorCode::kDmNoHealthyPlex);
  for (unsigned int c = 0; c < 4; ++c)
    for (const Call& call : raid.Member(c).Calls()) EXPECT_EQ(call.op, kRead) << "member " << c;
  EXPECT_TRUE(raid.ParityHolds(0, kMemberSectors));
}

TEST(ParityWrite, ARowThatCouldNotBeFlushedFailsTheNextWrite) {
  // Row 0 cannot be flushed: column 1 and the parity column 2 fail there.
  ParityPlex raid(Fdisk::DM::PlexRaid5, 3);
  raid.Member(1).Faults().FailSector(0, kRead);
  raid.Member(2).Faults().FailSector(0, kRead);
  Bytes data(8 * 512, 'r');
  EXPECT_TRUE(raid.PlexIo().IoOp(kWrite, 0, data.data(), 8).Failed());
  // Row 2's write (on healthy sub-disks) first flushes row 0 again; that
  // failure is the answer and row 2 stays as it was.
  raid.ClearCalls();
  const Bytes row2 = raid.Sectors(1, 32, 16);
  EXPECT_TRUE(raid.PlexIo().IoOp(kWrite, 64, data.data(), 8).Failed());
  for (unsigned int c = 0; c < 3; ++c)
    for (const Call& call : raid.Member(c).Calls()) EXPECT_NE(call.op, kWrite) << "member " << c;
  EXPECT_EQ(raid.Sectors(1, 32, 16), row2);
}

TEST(ParityRecalculation, WholeRowsOnlyAndTheirFailuresAreReported) {
  ParityPlex raid(Fdisk::DM::PlexRaid5, 3, Fdisk::DM::LayoutRightSymmetric);
  EXPECT_FALSE(raid.ParityHolds(0, 48));
  EXPECT_TRUE(raid.Io().RecalculateParity(raid.PlexId(), 0).IsSuccess());
  EXPECT_EQ(raid.Io().RecalculateParity(raid.PlexId() + 1000, 64).GetCode(), Fdisk::ErrorCode::kDmInvalidPlexId);
  for (unsigned int c = 0; c < 3; ++c) EXPECT_TRUE(raid.Member(c).Calls().empty());

  // 2.5 rows of 32 sectors: rows 0 and 1.
  ASSERT_TRUE(raid.Io().RecalculateParity(raid.PlexId(), 80).IsSuccess());
  EXPECT_TRUE(raid.ParityHolds(0, 32));
  EXPECT_FALSE(raid.ParityHolds(32, 16));

  // A row whose data cannot be read is not reported as recalculated; the
  // rows after it still are.
  raid.Member(0).Faults().FailSector(20, kRead);
  EXPECT_TRUE(raid.Io().RecalculateParity(raid.PlexId(), 96).Failed());
  EXPECT_TRUE(raid.ParityHolds(32, 16));
}

TEST(ParityGranularity, RowsOfParityPlexesOnly) {
  ParityPlex raid(Fdisk::DM::PlexRaid5, 4);
  Fdisk::DM::RecommendedGranularity granularity(7);
  raid.PlexIo().Accept(&granularity);
  EXPECT_EQ(granularity.GetRecommendedSize(), 48u);
}

}  // namespace parity_io_test
