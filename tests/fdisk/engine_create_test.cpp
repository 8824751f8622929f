// Partitions that the partition engine creates for the classic model: the
// classic call hands its arguments on to the bridge unchanged, and answers
// no partition while the bridge is not loaded.

#include <gtest/gtest.h>

#include "fdisk/bridge.h"
#include "fdisk/commit.h"
#include "fdisk/plain_disk.h"

namespace engine_create_test {

struct Call {
  bool primary = false;
  const holder* where = nullptr;
  create_part_params* params = nullptr;
  unsigned long long size = 0;
  stddisk* disk = nullptr;
  bool mark = false;
  unsigned int count = 0;
};
Call* g_call = nullptr;
holder* g_answer = nullptr;

// Installed once; outside the test it behaves as an absent bridge.
holder* Relay(bool primary, const holder* where, create_part_params& params, unsigned long long size, stddisk* disk,
              bool mark) {
  if (!g_call) return nullptr;
  *g_call = {primary, where, &params, size, disk, mark, g_call->count + 1};
  return g_answer;
}

TEST(EngineCreation, NoPartitionWithoutTheBridge) {
  if (GetBridgeServices().CreatePartition) GTEST_SKIP() << "a bridge is installed in this process";
  create_part_params params;
  holder where(nullptr, 2048, 100, 0, nullptr);
  EXPECT_EQ(CreateFDiskVer2Partition(true, &where, params, 100, nullptr, true), nullptr);
  EXPECT_EQ(CreateFDiskVer2Partition(false, nullptr, params, 0, nullptr, false), nullptr);
}

TEST(EngineCreation, ArgumentsReachTheBridgeUnchanged) {
  // The relay goes with the test: later tests of the process see the bridge
  // as it was.
  struct Restore {
    BridgeServices saved = GetBridgeServices();
    ~Restore() { RestoreBridgeServices(saved); }
  } restore;
  BridgeServices services;
  services.CreatePartition = &Relay;
  SetBridgeServices(services);
  Call call;
  g_call = &call;
  holder created(nullptr, 4096, 500, 0, nullptr);
  g_answer = &created;
  create_part_params params;
  params.mbrType = 0x07;
  holder where(nullptr, 4096, 1000, 0, nullptr);
  auto* disk = reinterpret_cast<stddisk*>(&where);  // only compared
  EXPECT_EQ(CreateFDiskVer2Partition(false, &where, params, 500, disk, true), &created);
  EXPECT_EQ(call.count, 1u);
  EXPECT_FALSE(call.primary);
  EXPECT_EQ(call.where, &where);
  EXPECT_EQ(call.params, &params);
  EXPECT_EQ(call.size, 500u);
  EXPECT_EQ(call.disk, disk);
  EXPECT_TRUE(call.mark);
  g_answer = nullptr;
  EXPECT_EQ(CreateFDiskVer2Partition(true, nullptr, params, 1, nullptr, false), nullptr);
  EXPECT_EQ(call.count, 2u);
  EXPECT_TRUE(call.primary);
  g_call = nullptr;
}

}  // namespace
