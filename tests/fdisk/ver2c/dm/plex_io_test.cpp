#include "fdisk/ver2c/dm/plex_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "fdisk/ver2c/named_var_keys.h"
#include "testing/fdisk_member_disk.h"

namespace plex_io_test {

namespace Key = Fdisk::NamedVars::Key;
using Call = Testing::LoggedMemberDisk::Call;
using Bytes = std::vector<char>;

constexpr Fdisk::DiskOp kRead = Fdisk::DiskOpRead;
constexpr Fdisk::DiskOp kWrite = Fdisk::DiskOpWrite;

// Member disks in memory, each behind a logged disk, with ids 1, 2, ...
struct Members {
  explicit Members(int count, unsigned long long sectors) {
    for (int d = 0; d < count; ++d) {
      memory.push_back(std::make_unique<Testing::MemoryDisk>(sectors));
      for (unsigned long long s = 0; s < sectors; ++s)
        std::memset(memory.back()->Sector(s), static_cast<unsigned char>(d * 37 + s * 3 + s / 256), 512);
      logged.push_back(std::make_unique<Testing::LoggedMemberDisk>(memory.back().get()));
      pool[d + 1] = logged.back().get();
    }
  }
  void ClearCalls() {
    for (auto& d : logged) d->ClearCalls();
  }
  Bytes Sectors(int d, unsigned long long first, unsigned long long count) const {
    const auto& data = memory[d]->Data();
    return Bytes(data.begin() + first * 512, data.begin() + (first + count) * 512);
  }
  std::vector<std::unique_ptr<Testing::MemoryDisk>> memory;
  std::vector<std::unique_ptr<Testing::LoggedMemberDisk>> logged;
  Fdisk::DM::DiskPool pool;
};

Fdisk::NamedVars::VarContainer PlexVars(Fdisk::DM::PlexType type, unsigned int chunk = 0) {
  Fdisk::NamedVars::VarContainer vars;
  Fdisk::NamedVars::ThrowIfFailed(vars.Set(Key::PlexTypeName, type));
  if (chunk) Fdisk::NamedVars::ThrowIfFailed(vars.Set(Key::ChunkSize, chunk));
  return vars;
}

Fdisk::DM::FastPlextorIO& Io(Fdisk::DM::DeviceMapper& mapper) {
  return static_cast<Fdisk::DM::FastPlextorIO&>(*mapper.GetPlextor()->GetPlextorIO());
}

// RAID-0 over three members of 1024 sectors, chunk 128 unless set.
std::unique_ptr<Fdisk::DM::DeviceMapper> Striped(Members& members, unsigned int chunk = 0,
                                                 unsigned int* plexId = nullptr) {
  Fdisk::DM::DMBuilderImpl builder({}, members.pool);
  const unsigned int plex = builder.AddPlex(PlexVars(Fdisk::DM::PlexStriped, chunk));
  if (plexId) *plexId = plex;
  for (unsigned int c = 0; c < 3; ++c) builder.AddSubDisk(plex, c, 0, 1024, c + 1, true);
  return builder.GetProduct();
}

TEST(StripedPlex, ChunksGoToTheirColumns) {
  Members members(3, 1024);
  std::unique_ptr<Fdisk::DM::DeviceMapper> mapper = Striped(members);
  const struct {
    unsigned long long sector, count;
    std::vector<std::vector<Call>> calls;  // per member
  } cases[] = {
      {300, 1, {{}, {}, {{kRead, 44, 1}}}},
      {400, 1, {{{kRead, 144, 1}}, {}, {}}},
      {200, 100, {{}, {{kRead, 72, 56}}, {{kRead, 0, 44}}}},
      {0, 384, {{{kRead, 0, 128}}, {{kRead, 0, 128}}, {{kRead, 0, 128}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sector);
    members.ClearCalls();
    Bytes buffer(c.count * 512);
    ASSERT_TRUE(Io(*mapper).IoOp(kRead, c.sector, buffer.data(), c.count).IsSuccess());
    for (int d = 0; d < 3; ++d) EXPECT_EQ(members.logged[d]->Calls(), c.calls[d]) << "member " << d;
  }
  // The bytes of the split transfer, in order.
  Bytes buffer(100 * 512);
  ASSERT_TRUE(Io(*mapper).IoOp(kRead, 200, buffer.data(), 100).IsSuccess());
  Bytes want = members.Sectors(1, 72, 56);
  const Bytes second = members.Sectors(2, 0, 44);
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(buffer, want);
}

TEST(StripedPlex, AFailingColumnFailsThePlexAndTheVolume) {
  Members members(3, 1024);
  unsigned int plex = 0;
  std::unique_ptr<Fdisk::DM::DeviceMapper> mapper = Striped(members, 16, &plex);
  members.logged[1]->Faults().FailAll();
  Bytes buffer(64 * 512);
  EXPECT_EQ(Io(*mapper).IoOp(kRead, 0, buffer.data(), 64).GetCode(), Fdisk::ErrorCode::kDmNoHealthyPlex);
  EXPECT_EQ(Io(*mapper).GetStatus(), Fdisk::DM::VolumeStatusFailed);
  const Fdisk::DM::PlexIO* io = mapper->GetPlextor()->GetPlex(plex)->GetPlexIO();
  EXPECT_EQ(io->GetStatus(), Fdisk::DM::PlexStatusFailed);
  EXPECT_EQ(io->IoOp(kRead, 0, buffer.data(), 64).GetCode(), Fdisk::ErrorCode::kDmPlexSkipped);
}

// A three-way mirror: simple plexes, each one member of 72 000 sectors.
class Mirror : public ::testing::Test {
 protected:
  void SetUp() override {
    Fdisk::DM::DMBuilderImpl builder({}, m_members.pool);
    for (unsigned int d = 0; d < 3; ++d) {
      m_plexes.push_back(builder.AddPlex(PlexVars(Fdisk::DM::PlexSimple)));
      builder.AddSubDisk(m_plexes.back(), 0, 0, 72000, d + 1, true);
    }
    m_mapper = builder.GetProduct();
  }
  Fdisk::DM::FastPlextorIO& Io() { return plex_io_test::Io(*m_mapper); }
  Members m_members{3, 72000};
  std::vector<unsigned int> m_plexes;
  std::unique_ptr<Fdisk::DM::DeviceMapper> m_mapper;
};

TEST_F(Mirror, ReadsFromTheFirstPlexThatAnswers) {
  Bytes buffer(8 * 512);
  ASSERT_TRUE(Io().IoOp(kRead, 10, buffer.data(), 8).IsSuccess());
  EXPECT_EQ(buffer, m_members.Sectors(0, 10, 8));
  EXPECT_TRUE(m_members.logged[1]->Calls().empty());
  EXPECT_TRUE(m_members.logged[2]->Calls().empty());

  m_members.logged[0]->Faults().FailSector(12);
  ASSERT_TRUE(Io().IoOp(kRead, 10, buffer.data(), 8).IsSuccess());
  EXPECT_EQ(buffer, m_members.Sectors(1, 10, 8));
  EXPECT_EQ(Io().GetStatus(), Fdisk::DM::VolumeStatusHealthy);

  m_members.logged[1]->Faults().FailAll();
  m_members.logged[2]->Faults().FailAll();
  EXPECT_EQ(Io().IoOp(kRead, 10, buffer.data(), 8).GetCode(), Fdisk::ErrorCode::kDmNoHealthyPlex);
  EXPECT_EQ(Io().GetStatus(), Fdisk::DM::VolumeStatusFailed);
}

TEST_F(Mirror, WritesGoToEveryPlexAndOneFailureOnlyDegrades) {
  Bytes data(4 * 512, 'w');
  ASSERT_TRUE(Io().IoOp(kWrite, 100, data.data(), 4).IsSuccess());
  for (int d = 0; d < 3; ++d) EXPECT_EQ(m_members.Sectors(d, 100, 4), data);

  m_members.logged[1]->Faults().FailAll();
  data.assign(data.size(), 'x');
  EXPECT_TRUE(Io().IoOp(kWrite, 100, data.data(), 4).IsSuccess());
  EXPECT_EQ(m_members.Sectors(0, 100, 4), data);
  EXPECT_EQ(m_members.Sectors(2, 100, 4), data);
  EXPECT_EQ(Io().GetStatus(), Fdisk::DM::VolumeStatusDegraded);
  // Through the copy the same failure is an error; a copy whose only
  // target fails found no healthy plex.
  EXPECT_EQ(Io().CopyPlex(m_plexes[0], {m_plexes[1], m_plexes[2]}, 16).GetCode(),
            Fdisk::ErrorCode::kDmFailedRedundance);
  EXPECT_EQ(Io().GetStatus(), Fdisk::DM::VolumeStatusDegraded);
  EXPECT_EQ(Io().CopyPlex(m_plexes[0], {m_plexes[1]}, 16).GetCode(), Fdisk::ErrorCode::kDmNoHealthyPlex);
  EXPECT_EQ(Io().GetStatus(), Fdisk::DM::VolumeStatusFailed);

  m_members.logged[0]->Faults().FailAll();
  m_members.logged[2]->Faults().FailAll();
  EXPECT_EQ(Io().IoOp(kWrite, 100, data.data(), 4).GetCode(), Fdisk::ErrorCode::kDmNoHealthyPlex);
  EXPECT_EQ(Io().GetStatus(), Fdisk::DM::VolumeStatusFailed);
  // Statuses never fall back.
  for (int d = 0; d < 3; ++d) m_members.logged[d]->Faults().FailAll(false);
  EXPECT_EQ(Io().GetStatus(), Fdisk::DM::VolumeStatusFailed);
}

TEST_F(Mirror, OtherOperationsTransferNothing) {
  Bytes buffer(512);
  EXPECT_TRUE(Io().IoOp(static_cast<Fdisk::DiskOp>(7), 0, buffer.data(), 1).IsSuccess());
  for (int d = 0; d < 3; ++d) EXPECT_TRUE(m_members.logged[d]->Calls().empty());
}

TEST_F(Mirror, CopyPlexCopiesInStepsAndRefusesBadIds) {
  const unsigned int a = m_plexes[0];
  const unsigned int b = m_plexes[1];
  for (const std::set<unsigned int>& targets :
       {std::set<unsigned int>{a}, std::set<unsigned int>{a, b}, std::set<unsigned int>{b, a + b + 7}}) {
    EXPECT_EQ(Io().CopyPlex(a, targets, 10).GetCode(), Fdisk::ErrorCode::kDmInvalidPlexId);
  }
  EXPECT_EQ(Io().CopyPlex(a + b + 7, {b}, 10).GetCode(), Fdisk::ErrorCode::kDmInvalidPlexId);
  EXPECT_TRUE(m_members.logged[0]->Calls().empty());
  EXPECT_TRUE(m_members.logged[1]->Calls().empty());

  ASSERT_TRUE(Io().CopyPlex(a, {b}, 70000).IsSuccess());
  EXPECT_EQ(m_members.logged[0]->Calls(), (std::vector<Call>{{kRead, 0, 65536}, {kRead, 65536, 4464}}));
  EXPECT_EQ(m_members.logged[1]->Calls(), (std::vector<Call>{{kWrite, 0, 65536}, {kWrite, 65536, 4464}}));
  EXPECT_EQ(m_members.Sectors(1, 0, 70000), m_members.Sectors(0, 0, 70000));
  EXPECT_NE(m_members.Sectors(1, 70000, 1), m_members.Sectors(0, 70000, 1));

  m_members.logged[0]->Faults().FailAll();
  EXPECT_TRUE(Io().CopyPlex(a, {b}, 10).Failed());
  EXPECT_EQ(Io().GetStatus(), Fdisk::DM::VolumeStatusFailed);
}

TEST(RangeLock, OverlappingRangesWaitDisjointOnesDoNot) {
  Fdisk::Synch::Zone zone;
  zone.Lock(100, 50);
  zone.Lock(150, 10);  // adjacent: no overlap
  zone.Lock(0, 100);
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    zone.Lock(149, 2);  // overlaps both 100..149 and 150..159
    entered = true;
    zone.UnLock(149);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered);
  zone.UnLock(100);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered);
  zone.UnLock(150);
  waiter.join();
  EXPECT_TRUE(entered);
  zone.UnLock(0);
  // Far ends of the sector space neither wrap nor collide.
  zone.Lock(~0ull - 10, 11);
  zone.Lock(0, 1);
  zone.UnLock(0);
  zone.UnLock(~0ull - 10);
}

TEST_F(Mirror, OverlappingWritesRunOneAfterTheOther) {
  // Eight threads write whole patterns over one range; each read-back of
  // the range sees one pattern throughout on both copies.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      Bytes data(64 * 512, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(Io().IoOp(kWrite, 1000, data.data(), 64).IsSuccess());
    });
  }
  for (auto& thread : threads) thread.join();
  const Bytes first = m_members.Sectors(0, 1000, 64);
  EXPECT_EQ(first, Bytes(first.size(), first[0]));
  EXPECT_EQ(m_members.Sectors(1, 1000, 64), first);
}

}  // namespace plex_io_test
