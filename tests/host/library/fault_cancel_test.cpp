// Cancellation at every stage of the disk road, from a second thread as the
// host does it (the cancel holder executes the library's command): when the
// first volume is created (after selection), at every write of the archive
// (prelock, chunks, image list, trailer), at reads of the snapshot spread
// over the backup, at every progress call, and after the first, middle and
// last chunk of a disk of three chunks. Each gives 15, never 0; an earlier
// archive of the same name stays as it was, and no new archive or point is
// left behind.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fault_road.h"
#include "host/proxy_client.h"
#include "host_test_util.h"
#include "testing/cancel_holder.h"
#include "testing/faulty_proxy_client.h"

namespace fault_cancel_test {

using FaultRoad::Bytes;

enum class Mode { Fresh, Replace, Append };

const char* Name(Mode mode) { return mode == Mode::Fresh ? "fresh" : mode == Mode::Replace ? "replace" : "append"; }

// A snapshot of the image that tells a hook about every read: its number
// (from 1) and first sector.
class WatchedSnapshot : public Vantorell::Backup::ImageSnapshot {
 public:
  static std::unique_ptr<WatchedSnapshot> Open(const std::string& path) {
    std::unique_ptr<WatchedSnapshot> snapshot(new WatchedSnapshot());
    if (snapshot->OpenFile(path, false, 512).Failed()) return nullptr;
    return snapshot;
  }
  std::function<void(unsigned long long, unsigned long long)> onRead;
  std::atomic<unsigned long long> reads{0};

  int IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override {
    const int result = ImageSnapshot::IoOp(op, sector, buffer, count);
    if (op == Fdisk::DiskOpRead) {
      const unsigned long long n = ++reads;
      if (onRead) onRead(n, sector);
    }
    return result;
  }

 private:
  WatchedSnapshot() = default;
};

Testing::CancelHolder* g_holder = nullptr;
std::atomic<unsigned int> g_progressCalls{0};
unsigned int g_fireAtProgress = 0;

void CountProgress(unsigned int, unsigned int, unsigned long long, unsigned long long) {
  const unsigned int n = ++g_progressCalls;
  if (g_holder != nullptr) g_holder->CountAndFire(n, g_fireAtProgress);
}

// The writes test's disk holds data all through (the archive's writes go
// out 16 MiB at a time); the others only in their first MiB.
constexpr unsigned long long kDenseSectors = 36 * 2048;
Bytes FirstDisk(unsigned long long sectors) {
  return FaultRoad::MakeDisk(sectors, 7, sectors == kDenseSectors ? sectors : 2048);
}
// Made once per size: every case of a test starts from the same disk.
const Bytes& NowDisk(unsigned long long sectors) {
  static std::map<unsigned long long, Bytes> made;
  auto it = made.find(sectors);
  if (it == made.end()) {
    Bytes disk = FirstDisk(sectors);
    for (std::size_t i = 100 * 512; i < 120 * 512; ++i) disk[i] ^= 0xA5;  // a change since
    it = made.emplace(sectors, std::move(disk)).first;
  }
  return it->second;
}

// One case: its own folder with the earlier archive (unless fresh) and the
// disk as it is now.
struct Road {
  FaultRoad::TempDir dir;
  std::string image, archive;
  Mode mode;
  const FaultRoad::Earlier& earlier;

  Road(Mode m, const FaultRoad::Earlier& e, unsigned long long sectors) : mode(m), earlier(e) {
    image = dir.Join("disk.img");
    archive = dir.Join("a.kst");
    if (mode != Mode::Fresh) earlier.CopyInto(dir.Path());
    FaultRoad::WriteFile(image, NowDisk(sectors));
  }

  unsigned int Run(Testing::FaultyProxyClient& client, WatchedSnapshot& snapshot, Testing::CancelHolder* holder,
                   bool progress = false) {
    std::unique_ptr<KBackupProxyDir> proxy(CreateProxyDir(&client));
    FaultRoad::Call call;
    call.archive = "a.kst";
    call.snapshot = &snapshot;
    call.dir = proxy.get();
    call.append = mode == Mode::Append;
    call.hook = holder;
    if (progress) call.progress = &CountProgress;
    return FaultRoad::Backup(call);
  }

  void ExpectNothingLost(const std::string& what) const {
    SCOPED_TRACE(what);
    if (mode == Mode::Fresh)
      EXPECT_EQ(FaultRoad::Left(dir.Path()), "");
    else
      EXPECT_EQ(earlier.Lost(dir.Path()), "");
  }
};

struct Counts {
  unsigned int writes = 0;
  unsigned long long reads = 0;
  unsigned int progress = 0;
};

Counts Clean(Mode mode, const FaultRoad::Earlier& earlier, unsigned long long sectors) {
  Road road(mode, earlier, sectors);
  Testing::FaultyProxyClient client(road.dir.Path());
  auto snapshot = WatchedSnapshot::Open(road.image);
  g_progressCalls = 0;
  g_holder = nullptr;
  EXPECT_EQ(road.Run(client, *snapshot, nullptr, true), 0u);
  EXPECT_EQ(FaultRoad::Points(road.archive), mode == Mode::Append ? 2u : 1u);
  return {client.Writes(), snapshot->reads.load(), g_progressCalls.load()};
}

class Cancel : public testing::TestWithParam<Mode> {};

TEST_P(Cancel, WhenTheFirstVolumeIsCreated) {
  const FaultRoad::Earlier earlier({FirstDisk(2048)});
  Road road(GetParam(), earlier, 2048);
  Testing::FaultyProxyClient client(road.dir.Path());
  Testing::CancelHolder holder;
  client.OnCreate([&](const std::string&) {
    if (holder.Fired() == 0) holder.Fire();
  });
  auto snapshot = WatchedSnapshot::Open(road.image);
  EXPECT_EQ(road.Run(client, *snapshot, &holder), 15u);
  EXPECT_EQ(holder.Fired(), 1u);
  EXPECT_EQ(holder.Detaches(), 1u);
  road.ExpectNothingLost("first volume");
}

// The archive's writes reach the host's storage from the first cached
// chunks on to the image list and the trailer of the final flush.
TEST_P(Cancel, AtEveryWriteOfTheArchive) {
  const Mode mode = GetParam();
  constexpr unsigned long long kSectors = kDenseSectors;
  const FaultRoad::Earlier earlier({FirstDisk(kSectors)});
  ASSERT_TRUE(earlier.Ok());
  const Counts clean = Clean(mode, earlier, kSectors);
  ASSERT_GT(clean.writes, 1u);
  std::set<std::string> stages;
  for (unsigned int k = 1; k <= clean.writes; ++k) {
    Road road(mode, earlier, kSectors);
    Testing::FaultyProxyClient client(road.dir.Path());
    Testing::CancelHolder holder;
    auto snapshot = WatchedSnapshot::Open(road.image);
    std::string stage;
    client.OnWrite([&](unsigned int n) {
      if (n != k) return;
      stage = snapshot->reads.load() < clean.reads ? "while the disk is read" : "after the last read";
      holder.Fire();
    });
    EXPECT_EQ(road.Run(client, *snapshot, &holder), 15u) << Name(mode) << " write " << k << " of " << clean.writes;
    EXPECT_EQ(holder.Fired(), 1u);
    stages.insert(stage);
    road.ExpectNothingLost("write " + std::to_string(k) + " of " + std::to_string(clean.writes) + ", " + stage);
  }
  EXPECT_EQ(stages.count("while the disk is read"), 1u);
  EXPECT_EQ(stages.count("after the last read"), 1u);
}

TEST_P(Cancel, AtReadsOfTheSnapshot) {
  const Mode mode = GetParam();
  const FaultRoad::Earlier earlier({FirstDisk(2048)});
  ASSERT_TRUE(earlier.Ok());
  const Counts clean = Clean(mode, earlier, 2048);
  ASSERT_GT(clean.reads, 0u);
  std::vector<unsigned long long> at = {1, 2, clean.reads};
  for (unsigned int k = 1; k < 6; ++k) at.push_back(clean.reads * k / 6);
  for (const unsigned long long k : at) {
    if (k == 0) continue;
    Road road(mode, earlier, 2048);
    Testing::FaultyProxyClient client(road.dir.Path());
    Testing::CancelHolder holder;
    auto snapshot = WatchedSnapshot::Open(road.image);
    snapshot->onRead = [&](unsigned long long n, unsigned long long) { holder.CountAndFire(n, k); };
    EXPECT_EQ(road.Run(client, *snapshot, &holder), 15u) << Name(mode) << " read " << k << " of " << clean.reads;
    EXPECT_EQ(holder.Fired(), 1u);
    road.ExpectNothingLost("read " + std::to_string(k));
  }
}

TEST_P(Cancel, AtEveryProgressCall) {
  const Mode mode = GetParam();
  const FaultRoad::Earlier earlier({FirstDisk(2048)});
  ASSERT_TRUE(earlier.Ok());
  const Counts clean = Clean(mode, earlier, 2048);
  for (unsigned int k = 1; k <= clean.progress; ++k) {
    Road road(mode, earlier, 2048);
    Testing::FaultyProxyClient client(road.dir.Path());
    Testing::CancelHolder holder;
    g_holder = &holder;
    g_fireAtProgress = k;
    g_progressCalls = 0;
    auto snapshot = WatchedSnapshot::Open(road.image);
    EXPECT_EQ(road.Run(client, *snapshot, &holder, true), 15u) << Name(mode) << " progress " << k;
    g_holder = nullptr;
    EXPECT_EQ(holder.Fired(), 1u);
    road.ExpectNothingLost("progress " + std::to_string(k));
  }
}

// The host road stores 16 MiB of sectors per chunk: a disk of 34 MiB has
// three. The cancel comes with the first read of the second and of the
// third chunk, and with the first archive write after the last read.
TEST_P(Cancel, AfterTheFirstMiddleAndLastChunk) {
  const Mode mode = GetParam();
  constexpr unsigned long long kSectors = 34 * 2048;
  const FaultRoad::Earlier earlier({FirstDisk(kSectors)});
  ASSERT_TRUE(earlier.Ok());
  const Counts clean = Clean(mode, earlier, kSectors);
  for (const int when : {1, 2, 3}) {
    Road road(mode, earlier, kSectors);
    Testing::FaultyProxyClient client(road.dir.Path());
    Testing::CancelHolder holder;
    auto snapshot = WatchedSnapshot::Open(road.image);
    // The partition starts at sector 64; chunk i at 64 + i * 32768.
    const unsigned long long boundary = 64 + static_cast<unsigned long long>(when) * 32768;
    if (when < 3) {
      snapshot->onRead = [&](unsigned long long, unsigned long long sector) {
        if (sector >= boundary && holder.Fired() == 0) holder.Fire();
      };
    } else {
      client.OnWrite([&](unsigned int) {
        if (snapshot->reads.load() >= clean.reads && holder.Fired() == 0) holder.Fire();
      });
    }
    EXPECT_EQ(road.Run(client, *snapshot, &holder), 15u) << Name(mode) << " after chunk " << when;
    EXPECT_EQ(holder.Fired(), 1u) << when;
    road.ExpectNothingLost("after chunk " + std::to_string(when));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Cancel, testing::Values(Mode::Fresh, Mode::Replace, Mode::Append),
                         [](const testing::TestParamInfo<Mode>& p) { return std::string(Name(p.param)); });

}  // namespace
