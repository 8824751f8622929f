// Faults of the archive's target: the host's proxy storage fills up after N
// bytes, or fails its K-th write. After each fault the call gives the
// file's code (4 disk full, 3 write error), never 0; an earlier archive of
// the same name still opens, checks clean and reads back byte-identical; and
// the new archive is not there (a fresh or replacing backup) or the archive
// holds exactly its earlier points (an append).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fault_road.h"
#include "host/proxy_client.h"
#include "host_test_util.h"
#include "testing/faulty_proxy_client.h"

namespace fault_target_test {

using FaultRoad::Bytes;

enum class Mode { Fresh, Replace, Append };

const char* Name(Mode mode) { return mode == Mode::Fresh ? "fresh" : mode == Mode::Replace ? "replace" : "append"; }

// The disk of the earlier archive, and the disk as it is now.
Bytes FirstDisk() { return FaultRoad::MakeDisk(2048, 1); }
Bytes NowDisk() {
  Bytes disk = FirstDisk();
  for (std::size_t i = 300 * 512; i < 340 * 512; ++i) disk[i] ^= 0x5A;  // a change since
  return disk;
}

// One case: its own folder with the earlier archive (unless fresh) and the
// disk as it is now.
struct Target {
  FaultRoad::TempDir dir;
  std::string image, archive;

  Target(Mode mode, const FaultRoad::Earlier& earlier) {
    image = dir.Join("disk.img");
    archive = dir.Join("a.kst");
    if (mode != Mode::Fresh) earlier.CopyInto(dir.Path());
    FaultRoad::WriteFile(image, NowDisk());
  }

  // One backup of the disk through `client`.
  unsigned int Run(Testing::FaultyProxyClient& client, Mode mode) {
    std::unique_ptr<KBackupProxyDir> proxy(CreateProxyDir(&client));
    Common::Error error;
    auto snapshot = Vantorell::Backup::ImageSnapshot::Open(image, false, 512, error);
    if (!snapshot) return 1000;
    FaultRoad::Call call;
    call.archive = "a.kst";
    call.snapshot = snapshot.get();
    call.dir = proxy.get();
    call.append = mode == Mode::Append;
    return FaultRoad::Backup(call);
  }
};

// What must hold after a backup that failed.
void ExpectNothingLost(Target& t, Mode mode, const FaultRoad::Earlier& earlier) {
  if (mode == Mode::Fresh)
    EXPECT_EQ(FaultRoad::Left(t.dir.Path()), "");
  else
    EXPECT_EQ(earlier.Lost(t.dir.Path()), "");
}

// A whole backup through the client: how many writes and bytes it takes.
struct Measure {
  unsigned int writes = 0;
  unsigned long long bytes = 0;
};

Measure Clean(Mode mode, const FaultRoad::Earlier& earlier) {
  Target t(mode, earlier);
  Testing::FaultyProxyClient client(t.dir.Path());
  EXPECT_EQ(t.Run(client, mode), 0u) << Name(mode);
  Bytes back;
  EXPECT_EQ(FaultRoad::ReadBack(t.archive, 0, back), 0u);
  EXPECT_EQ(FaultRoad::FirstDifference(back, NowDisk()), -1);
  std::string why;
  EXPECT_EQ(FaultRoad::Check(t.archive, &why), 0u) << why;
  EXPECT_EQ(FaultRoad::Points(t.archive), mode == Mode::Append ? 2u : 1u);
  return {client.Writes(), client.Written()};
}

// Byte budgets spread over the whole backup, the edges included.
std::vector<unsigned long long> Budgets(unsigned long long total) {
  std::vector<unsigned long long> budgets = {0, 1, 512, 4096};
  for (unsigned int k = 1; k < 8; ++k) budgets.push_back(total * k / 8);
  for (unsigned long long back : {512ull, 1ull}) budgets.push_back(total > back ? total - back : 0);
  return budgets;
}

class TargetFault : public testing::TestWithParam<Mode> {};

TEST_P(TargetFault, AFullTargetGivesDiskFullAndLosesNothing) {
  const Mode mode = GetParam();
  const FaultRoad::Earlier earlier({FirstDisk()});
  ASSERT_TRUE(earlier.Ok());
  const Measure clean = Clean(mode, earlier);
  ASSERT_GT(clean.bytes, 0u);
  for (const unsigned long long budget : Budgets(clean.bytes)) {
    Target t(mode, earlier);
    Testing::FaultyProxyClient client(t.dir.Path());
    client.FillAfter(budget);
    HostLogStandIn_Clear();
    const unsigned int result = t.Run(client, mode);
    EXPECT_EQ(result, 4u) << Name(mode) << " full after " << budget;
    // The log names the cause: the engine's full disk over the host's code.
    EXPECT_TRUE(FaultRoad::LoggedWith({"Disk is full"})) << budget;
    EXPECT_TRUE(FaultRoad::LoggedWith({"Error code: 0x40004"})) << budget;
    SCOPED_TRACE(std::string(Name(mode)) + " full after " + std::to_string(budget));
    EXPECT_NE(result, 0u);
    ExpectNothingLost(t, mode, earlier);
  }
}

TEST_P(TargetFault, AWriteThatFailsGivesTheWriteErrorAndLosesNothing) {
  const Mode mode = GetParam();
  const FaultRoad::Earlier earlier({FirstDisk()});
  ASSERT_TRUE(earlier.Ok());
  const Measure clean = Clean(mode, earlier);
  ASSERT_GT(clean.writes, 0u);
  for (unsigned int k = 1; k <= clean.writes; ++k) {
    Target t(mode, earlier);
    Testing::FaultyProxyClient client(t.dir.Path());
    client.FailWrite(k);
    HostLogStandIn_Clear();
    const unsigned int result = t.Run(client, mode);
    EXPECT_EQ(result, 3u) << Name(mode) << " write " << k << " of " << clean.writes;
    // The log names the cause: the host's write error.
    EXPECT_TRUE(FaultRoad::LoggedWith({"Error code: 0x40003"})) << k;
    SCOPED_TRACE(std::string(Name(mode)) + " write " + std::to_string(k));
    EXPECT_NE(result, 0u);
    ExpectNothingLost(t, mode, earlier);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TargetFault, testing::Values(Mode::Fresh, Mode::Replace, Mode::Append),
                         [](const testing::TestParamInfo<Mode>& p) { return std::string(Name(p.param)); });

}  // namespace
