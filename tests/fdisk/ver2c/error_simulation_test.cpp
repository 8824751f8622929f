// Disk error simulation over memory disks: region bookkeeping, what reads
// and writes through the mapper see and leave behind, the generators, and
// the simulator standing in for its disk.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fdisk/ver2c/error_simulation.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "testing/fdisk_disks.h"
#include "testing/fdisk_engine.h"
#include "testing/thrown_code.h"

namespace error_simulation_test {

namespace ES = Fdisk::ErrorSimulation;

// Sector n of the pattern: every byte n + offset in it.
void Fill(Testing::MemoryDisk& disk) {
  for (unsigned long long n = 0; n <= disk.GetMaxAbsSector(); ++n)
    std::memset(disk.Sector(n), static_cast<int>(n & 0xFF), 512);
}

std::unique_ptr<ES::ErrorDescription> Zero() {
  return std::make_unique<ES::NotAbortedErrorDescription>(ES::ErrorTypeZero, 512);
}
std::unique_ptr<ES::ErrorDescription> Abort() { return std::make_unique<ES::AbortedErrorDescription>(7); }

using Testing::CodeOf;

TEST(ErrorSimulation, RegionsMayNotOverlapWithinAnOpAndMustLieOnTheDisk) {
  Testing::MemoryDisk disk(100);  // last sector 99
  struct Case {
    Fdisk::DiskOp op;
    unsigned long long start, count;
    bool accepted;
  } cases[] = {
      {Fdisk::DiskOpRead, 10, 10, true},    // 10-19
      {Fdisk::DiskOpRead, 15, 10, false},   // 15-24 overlaps
      {Fdisk::DiskOpRead, 5, 6, false},     // 5-10 overlaps from below
      {Fdisk::DiskOpRead, 20, 10, true},    // 20-29 next to it
      {Fdisk::DiskOpWrite, 10, 10, true},   // another op may share the sectors
      {Fdisk::DiskOpRead, 90, 10, true},    // ends on the last sector
      {Fdisk::DiskOpRead, 0, 5, true},      // sorts first
      {Fdisk::DiskOpWrite, 95, 6, false},   // past the end
      {Fdisk::DiskOpWrite, 50, 0, false},   // no sectors
      {Fdisk::DiskOpWrite, ~0ull - 2, 5, false},  // wraps
      {Fdisk::DiskOpWrite, 0, 200, false},  // sorts first but reaches past the end
  };
  ES::SimpleDiskErrorMapper mapper(&disk);
  std::size_t stored = 0;
  for (const Case& c : cases) {
    const unsigned int code = CodeOf([&] { mapper.AddRegion(c.op, c.start, c.count, Zero()); });
    EXPECT_EQ(code, c.accepted ? 0u : Fdisk::ErrorCode::kTest) << c.op << " " << c.start << "+" << c.count;
    stored += c.accepted ? 1 : 0;
    EXPECT_EQ(mapper.GetRegionCount(), stored);
  }

  ES::ErrorRegion a{Fdisk::DiskOpRead, 10, 10, nullptr};
  ES::ErrorRegion b{Fdisk::DiskOpWrite, 19, 5, nullptr};
  ES::ErrorRegion c{Fdisk::DiskOpRead, 20, 5, nullptr};
  EXPECT_TRUE(ES::Intercept(a, b));
  EXPECT_FALSE(ES::Intercept(a, c));
}

TEST(ErrorSimulation, ReadsSeeTheRegionsOverTheInnerData) {
  Testing::MemoryDisk disk(100);
  Fill(disk);
  std::vector<unsigned char> inner(disk.Data());
  ES::SimpleDiskErrorMapper mapper(&disk);
  std::vector<unsigned char> buffer(100 * 512);

  // No region touched: exactly the inner data.
  ASSERT_TRUE(mapper.IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 100).IsSuccess());
  EXPECT_EQ(buffer, inner);

  mapper.AddRegion(Fdisk::DiskOpRead, 40, 10, Zero());
  ASSERT_TRUE(mapper.IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 100).IsSuccess());
  for (unsigned int n = 0; n < 100; ++n) {
    const unsigned char expected = n >= 40 && n < 50 ? 0 : static_cast<unsigned char>(n);
    EXPECT_EQ(buffer[n * 512], expected) << n;
    EXPECT_EQ(buffer[n * 512 + 511], expected) << n;
  }
  // A read that starts inside the region.
  ASSERT_TRUE(mapper.IoOp(Fdisk::DiskOpRead, 45, buffer.data(), 10).IsSuccess());
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[5 * 512], 50);

  mapper.AddRegion(Fdisk::DiskOpRead, 50, 10, Abort());
  std::fill(buffer.begin(), buffer.end(), 0xEE);
  EXPECT_EQ(mapper.IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 100).GetCode(), Fdisk::ErrorCode::kTest);
  // The whole range was read first, the earlier region applied.
  EXPECT_EQ(buffer[99 * 512], 99);
  EXPECT_EQ(buffer[45 * 512], 0);
  // Reads that miss the regions pass.
  EXPECT_TRUE(mapper.IoOp(Fdisk::DiskOpRead, 60, buffer.data(), 40).IsSuccess());
  EXPECT_EQ(disk.Data(), inner);  // reads never write
}

TEST(ErrorSimulation, WritesReachTheInnerDiskWholeAndLeaveTheCallersBufferAlone) {
  Testing::MemoryDisk disk(100);
  ES::SimpleDiskErrorMapper mapper(&disk);
  mapper.AddRegion(Fdisk::DiskOpWrite, 10, 5, Zero());
  mapper.AddRegion(Fdisk::DiskOpWrite, 30, 5, std::make_unique<ES::NotAbortedErrorDescription>(ES::ErrorTypeNone, 512));
  mapper.AddRegion(Fdisk::DiskOpRead, 0, 100, Abort());  // reads only

  std::vector<unsigned char> data(60 * 512);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i / 512 + 1);
  const std::vector<unsigned char> original = data;
  ASSERT_TRUE(mapper.IoOp(Fdisk::DiskOpWrite, 0, data.data(), 60).IsSuccess());
  EXPECT_EQ(data, original);
  for (unsigned int n = 0; n < 100; ++n) {
    unsigned char expected = n < 60 ? static_cast<unsigned char>(n + 1) : 0;
    if (n >= 10 && n < 15) expected = 0;  // changed only inside the zeroing region
    EXPECT_EQ(disk.Sector(n)[0], expected) << n;
    EXPECT_EQ(disk.Sector(n)[511], expected) << n;
  }
  EXPECT_EQ(disk.Writes(), 1u);

  // A write that stops in an aborting region writes what comes before it.
  mapper.AddRegion(Fdisk::DiskOpWrite, 70, 5, Abort());
  std::vector<unsigned char> more(20 * 512, 0xAB);
  EXPECT_EQ(mapper.IoOp(Fdisk::DiskOpWrite, 65, more.data(), 20).GetCode(), Fdisk::ErrorCode::kTest);
  EXPECT_EQ(disk.Sector(69)[0], 0xAB);
  EXPECT_EQ(disk.Sector(70)[0], 0);
  EXPECT_EQ(disk.Sector(80)[0], 0);
}

TEST(ErrorSimulation, Generators) {
  ES::FirstNthGenerator first(3);
  ES::EachNthGenerator each(3);
  const bool firstSeen[] = {true, true, true, false, false};
  const bool eachSeen[] = {false, false, true, true, true};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(first.Generate(), firstSeen[i]) << i;
    EXPECT_EQ(each.Generate(), eachSeen[i]) << i;
  }
  ES::RandomGenerator once(1);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(once.Generate());  // rand() % 1 is always 0
  for (int n : {0, -1}) {
    EXPECT_EQ(CodeOf([n] { ES::RandomGenerator g(n); }), Fdisk::ErrorCode::kInvalidParameter);
    EXPECT_EQ(CodeOf([n] { ES::EachNthGenerator g(n); }), Fdisk::ErrorCode::kInvalidParameter);
    EXPECT_EQ(CodeOf([n] { ES::FirstNthGenerator g(n); }), Fdisk::ErrorCode::kInvalidParameter);
  }

  // Composed: the generator picks the second description while it says true.
  ES::TwoComposeErrorDescription composed(std::make_unique<ES::FirstNthGenerator>(1), Zero(), Abort());
  char sector[512];
  std::memset(sector, 5, sizeof sector);
  EXPECT_EQ(composed.SimulateIO(Fdisk::DiskOpRead, 0, sector, 1).GetCode(), Fdisk::ErrorCode::kTest);
  EXPECT_EQ(sector[0], 5);
  EXPECT_TRUE(composed.SimulateIO(Fdisk::DiskOpRead, 0, sector, 1).IsSuccess());
  EXPECT_EQ(sector[0], 0);

  // Random words change the data; no change keeps it.
  std::vector<char> words(4096, 0);
  ES::NotAbortedErrorDescription random(ES::ErrorTypeRandom, 512);
  EXPECT_TRUE(random.SimulateIO(Fdisk::DiskOpRead, 0, words.data(), 8).IsSuccess());
  EXPECT_NE(words, std::vector<char>(4096, 0));
}

TEST(ErrorSimulation, TheSimulatorShowsItsDiskAndPassesCallsThrough) {
  Testing::MemoryDisk device(64);
  Fill(device);
  auto inner = std::make_unique<Testing::FdiskClassicDisk>(&device);
  Testing::FdiskClassicDisk* innerDisk = inner.get();
  const unsigned int id = inner->GetID();
  const std::vector<Fdisk::ErrorArea> areas = {
      Fdisk::ErrorArea(Fdisk::DiskOpRead, 0, 1, ES::ErrorTypeNone, Fdisk::ErrorArea::Aborted, 3),
      Fdisk::ErrorArea(Fdisk::DiskOpRead, 8, 2, ES::ErrorTypeZero, Fdisk::ErrorArea::NotAborted, 0),
  };
  std::unique_ptr<Fdisk::Disk> decorated = ES::DecorateDisk(std::move(inner), areas);
  auto* simulator = dynamic_cast<ES::DiskErrorSimulator*>(decorated.get());
  ASSERT_NE(simulator, nullptr);
  EXPECT_EQ(simulator->GetID(), id);
  EXPECT_EQ(Fdisk::NamedVars::Get(simulator->GetProperties(), Fdisk::NamedVars::Key::SectorSize), 512u);
  EXPECT_EQ(simulator->GetSimpleDiskMapper()->GetRegionCount(), 2u);
  EXPECT_EQ(simulator->GetSimpleDisk()->GetMaxAbsSector(), 63u);

  std::vector<unsigned char> buffer(16 * 512);
  EXPECT_EQ(simulator->GetSimpleDisk()->IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 1).GetCode(),
            Fdisk::ErrorCode::kTest);
  ASSERT_TRUE(simulator->GetSimpleDisk()->IoOp(Fdisk::DiskOpRead, 1, buffer.data(), 16).IsSuccess());
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[7 * 512], 0);  // sector 8
  EXPECT_EQ(buffer[9 * 512], 10);

  // Properties set on the simulator reach the disk it stands for.
  (void)simulator->GetProperties().Set(Fdisk::NamedVars::Key::DiskID, 99u);
  EXPECT_TRUE(simulator->Lock().IsSuccess());
  EXPECT_TRUE(simulator->Invalidate().IsSuccess());
  EXPECT_TRUE(simulator->Unlock().IsSuccess());
  EXPECT_EQ(innerDisk->locks, 1);
  EXPECT_EQ(innerDisk->unlocks, 1);
  EXPECT_EQ(innerDisk->invalidations, 1);
  EXPECT_EQ(Fdisk::NamedVars::Get(innerDisk->GetProperties(), Fdisk::NamedVars::Key::DiskID), 99u);
}

}  // namespace
