// Classic disks: the guarded sector operation, the overlay redirect, the
// shared sector buffer, locks, models, ids and lists.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fdisk/callbacks.h"
#include "fdisk/classic_errors.h"
#include "fdisk/computer.h"
#include "fdisk/plain_disk.h"
#include "testing/classic_disk.h"
#include "testing/temp_dir.h"

namespace disk_test {

using Testing::ClassicImageDisk;

// An image of `sectors` sectors whose every sector starts with its number.
std::string MakeNumberedImage(const Testing::TempDir& dir, unsigned int sectors) {
  const std::string path = dir.Join("disk.img");
  std::vector<unsigned char> data(sectors * 512ull, 0xEE);
  for (unsigned int s = 0; s < sectors; ++s) std::memcpy(&data[s * 512ull], &s, sizeof(s));
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  return path;
}

unsigned int SectorNumber(const std::vector<unsigned char>& buffer, unsigned int index) {
  unsigned int n = 0;
  std::memcpy(&n, &buffer[index * 512ull], sizeof(n));
  return n;
}

bool SectorIsZero(const std::vector<unsigned char>& buffer, unsigned int index) {
  for (unsigned int i = 0; i < 512; ++i)
    if (buffer[index * 512ull + i] != 0) return false;
  return true;
}

std::vector<fdisk_error_callback_reply> g_replies;
std::vector<unsigned long long> g_asked;
fdisk_error_callback_reply Scripted(unsigned int, Fdisk::DiskOp, unsigned long long sector, unsigned int,
                                    Common::Error) {
  g_asked.push_back(sector);
  if (g_replies.empty()) return fdisk_reply_abort;
  const fdisk_error_callback_reply r = g_replies.front();
  g_replies.erase(g_replies.begin());
  return r;
}

class GuardedOp : public ::testing::Test {
 protected:
  void SetUp() override {
    path = MakeNumberedImage(dir, 64);
    g_replies.clear();
    g_asked.clear();
    SetFdiskErrorCallBack(Scripted);
  }
  void TearDown() override { SetFdiskErrorCallBack(nullptr); }

  Testing::TempDir dir;
  std::string path;
};

TEST_F(GuardedOp, ScriptedFailureTable) {
  struct Case {
    const char* name;
    std::vector<unsigned int> failing;  // sectors of the 8-sector read that fail for good
    unsigned int retryable;             // a sector failing once (0: none)
    std::vector<fdisk_error_callback_reply> replies;
    bool callback;
    bool ok;
    unsigned int asked;
    std::vector<unsigned int> zeroed;
  } cases[] = {
      {"ignore", {3}, 0, {fdisk_reply_ignore}, true, true, 1, {3}},
      {"ignore all", {3, 5}, 0, {fdisk_reply_ignore_all}, true, true, 1, {3, 5}},
      {"ignore each", {3, 5}, 0, {fdisk_reply_ignore, fdisk_reply_ignore}, true, true, 2, {3, 5}},
      {"retry then succeed", {}, 4, {fdisk_reply_retry}, true, true, 1, {}},
      {"abort", {3}, 0, {fdisk_reply_abort}, true, false, 1, {}},
      {"no callback", {3}, 0, {}, false, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClassicImageDisk disk(path);
    for (unsigned int s : c.failing) disk.FailSector(8 + s, Fdisk::DiskOpRead);
    if (c.retryable) disk.FailSector(8 + c.retryable, Fdisk::DiskOpRead, 2);  // the whole-range try and one more
    g_replies = c.replies;
    g_asked.clear();
    SetFdiskErrorCallBack(c.callback ? Scripted : nullptr);
    std::vector<unsigned char> buffer(8 * 512);
    Common::Error error = disk.IoOp(Fdisk::DiskOpRead, 8, buffer.data(), 8);
    EXPECT_EQ(error.IsSuccess(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(error.GetCode(), ClassicImageDisk::kFailureCode);
    }
    EXPECT_EQ(g_asked.size(), c.asked);
    if (c.ok) {
      for (unsigned int i = 0; i < 8; ++i) {
        bool zero = false;
        for (unsigned int z : c.zeroed) zero = zero || z == i;
        if (zero) {
          EXPECT_TRUE(SectorIsZero(buffer, i)) << i;
        } else {
          EXPECT_EQ(SectorNumber(buffer, i), 8 + i) << i;
        }
      }
    }
    // The callback hears the absolute sector of the disk.
    if (!g_asked.empty()) {
      EXPECT_EQ(g_asked.front(), 8u + (c.failing.empty() ? c.retryable : c.failing.front()));
    }
  }
}

TEST_F(GuardedOp, IgnoreAllIsStickyForTheDisk) {
  ClassicImageDisk disk(path);
  disk.FailSector(2, Fdisk::DiskOpRead);
  disk.FailSector(20, Fdisk::DiskOpRead);
  g_replies = {fdisk_reply_ignore_all};
  std::vector<unsigned char> buffer(4 * 512);
  EXPECT_TRUE(disk.IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 4).IsSuccess());
  EXPECT_TRUE(disk.GetIgnoreAllFlag());
  EXPECT_TRUE(disk.IoOp(Fdisk::DiskOpRead, 19, buffer.data(), 4).IsSuccess());
  EXPECT_EQ(g_asked.size(), 1u);
  EXPECT_TRUE(SectorIsZero(buffer, 1));
}

TEST_F(GuardedOp, RemovedDiskStopsTheSectorLoop) {
  ClassicImageDisk disk(path);
  disk.FailSector(3, Fdisk::DiskOpRead);
  disk.Pull();
  std::vector<unsigned char> buffer(4 * 512);
  Common::Error error = disk.IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 4);
  EXPECT_EQ(error.GetCode(), ClassicError::kDiskRemoved);
  EXPECT_TRUE(disk.GetRemovedFlag());
  EXPECT_TRUE(g_asked.empty());
  // Only the whole-range attempt reached the device.
  EXPECT_EQ(disk.Calls().size(), 1u);
}

TEST_F(GuardedOp, ImageGapsAndSyncAreNotRetried) {
  ClassicImageDisk disk(path);
  disk.FailSector(1, Fdisk::DiskOpRead, 0, kSectorNotInImageCode);
  std::vector<unsigned char> buffer(4 * 512);
  Common::Error error = disk.IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 4);
  EXPECT_EQ(error.GetCode(), kSectorNotInImageCode);
  EXPECT_EQ(disk.Calls().size(), 1u);
  EXPECT_TRUE(g_asked.empty());

  disk.ClearCalls();
  disk.Pull();
  EXPECT_TRUE(disk.IoOp(kDiskOpSync, 0, nullptr, 1).Failed());
  EXPECT_EQ(disk.Calls().size(), 1u);
  EXPECT_TRUE(g_asked.empty());
}

TEST_F(GuardedOp, OverlayRedirectsSectorZero) {
  ClassicImageDisk disk(path);
  disk.SetEzbiosFlag(true);
  std::vector<unsigned char> buffer(4 * 512);
  ASSERT_TRUE(disk.IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 4).IsSuccess());
  EXPECT_EQ(SectorNumber(buffer, 0), 1u);
  EXPECT_EQ(SectorNumber(buffer, 1), 1u);
  EXPECT_EQ(SectorNumber(buffer, 2), 2u);
  EXPECT_EQ(SectorNumber(buffer, 3), 3u);
  EXPECT_TRUE(disk.GetEzbiosFlag());
  ASSERT_TRUE(disk.IoOp(Fdisk::DiskOpRead, 5, buffer.data(), 1).IsSuccess());
  EXPECT_EQ(SectorNumber(buffer, 0), 5u);
}

TEST(ClassicDisk, BaseOpIntAndEasyVolume) {
  struct Bare : stddisk {};
  Bare bare;
  unsigned char sector[512];
  EXPECT_EQ(bare.IoOp(Fdisk::DiskOpRead, 0, sector, 1).GetCode(), ClassicError::kBaseOpInt);
  disk_easy_vol easy;
  EXPECT_TRUE(easy.IoOp(kDiskOpSync, 0, nullptr, 1).IsSuccess());
  EXPECT_EQ(easy.IoOp(Fdisk::DiskOpRead, 0, sector, 1).GetCode(), ClassicError::kEasyVolAccess);
}

// Sector buffers belong to one call each: there is no buffer that one call
// fills and another reads.
TEST(ClassicDisk, SectorSizesAndPerCallSectorBuffers) {
  plain_disk a;
  EXPECT_EQ(a.SetSectorSize(0).GetCode(), ClassicError::kZeroSectorSize);
  EXPECT_EQ(a.SetSectorSize(1000).GetCode(), ClassicError::kSectorSizeNotPowerOf2);
  EXPECT_EQ(a.GetSectorSize(), 512u);
  ASSERT_TRUE(a.SetSectorSize(4096).IsSuccess());
  Common::AlignedBuffer first = NewSectorBuffer(a, 2);
  Common::AlignedBuffer second = NewSectorBuffer(a);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.Data(), second.Data());
  EXPECT_EQ(first.Size(), 8192u);
  EXPECT_EQ(second.Size(), 4096u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first.Data()) % 4096, 0u);
  for (unsigned char byte : first.Span()) ASSERT_EQ(byte, 0);
  plain_disk b;
  ASSERT_TRUE(b.SetSectorSize(512).IsSuccess());
  EXPECT_EQ(NewSectorBuffer(b).Size(), 512u);
  EXPECT_FALSE(NewSectorBuffer(b, 0));
}

TEST(ClassicDisk, ModelIfaceAndSpeed) {
  plain_disk d;
  d.SetModel("  ", 2);
  EXPECT_EQ(d.GetModel(), nullptr);
  d.SetModel("A\tB  ", 5);
  ASSERT_NE(d.GetModel(), nullptr);
  EXPECT_STREQ(d.GetModel(), "A B");
  d.SetModel("\x01 WD  Blue\0\0", 12);
  EXPECT_STREQ(d.GetModel(), "WD Blue");
  d.SetIface(13, 1, 2, 3);
  EXPECT_EQ(d.GetIfaceType(), 0u);
  d.SetIface(12, 1, 2, 3);
  EXPECT_EQ(d.GetIfaceType(), 12u);
  EXPECT_EQ(d.CalcSpeed(2000, 1000), 512u * 2000);
  EXPECT_TRUE(d.MeasureEnd(true));  // nothing running
  d.MeasureBegin();
  EXPECT_FALSE(d.MeasureEnd(true));  // too short, too few sectors
}

struct CountingDisk : plain_disk {
  int locks = 0;
  int unlocks = 0;
  std::vector<bool> lockResults;
  Common::Error Lock(const unsigned short*&, bool&) override {
    ++locks;
    if (!lockResults.empty()) {
      const bool ok = lockResults.front();
      lockResults.erase(lockResults.begin());
      if (!ok) return Common::Error(COMMON_LOCATION, 0x100099, "busy");
    }
    return Common::Error();
  }
  Common::Error Unlock() override {
    ++unlocks;
    return Common::Error();
  }
};

TEST(ClassicDisk, LockCounting) {
  CountingDisk d;
  const unsigned short* owner = nullptr;
  bool allocated = false;
  ASSERT_TRUE(d.SmartLock(owner, allocated).IsSuccess());
  ASSERT_TRUE(d.SmartLock(owner, allocated).IsSuccess());
  d.SmartUnlock();
  d.SmartUnlock();
  EXPECT_EQ(d.locks, 1);
  EXPECT_EQ(d.unlocks, 1);

  d.lockResults = {false, true};
  EXPECT_TRUE(d.AutoLock(owner, allocated).Failed());
  EXPECT_FALSE(d.IsAutoLocked());
  EXPECT_EQ(d.GetLockCount(), 0);
  EXPECT_TRUE(d.AutoLock(owner, allocated).IsSuccess());
  EXPECT_TRUE(d.AutoLock(owner, allocated).IsSuccess());
  EXPECT_EQ(d.GetLockCount(), 1);
  d.AutoUnlock();
  d.AutoUnlock();
  EXPECT_EQ(d.GetLockCount(), 0);
  EXPECT_EQ(d.locks, 3);
  EXPECT_EQ(d.unlocks, 2);
}

TEST(ClassicDisk, SyncClearsPendingOnlyOnSuccess) {
  Testing::TempDir dir;
  const std::string path = MakeNumberedImage(dir, 8);
  ClassicImageDisk d(path);
  EXPECT_TRUE(d.Sync().IsSuccess());
  EXPECT_EQ(d.CountCalls(kDiskOpSync), 0u);
  d.SetSyncPending(true);
  EXPECT_TRUE(d.Sync().IsSuccess());
  EXPECT_FALSE(d.IsSyncPending());
  d.SetSyncPending(true);
  d.Pull();
  // A flush the device refuses is reported, not dropped, and stays pending.
  const Common::Error failed = d.Sync();
  EXPECT_EQ(failed.GetCode(), 0x1000E3u);
  EXPECT_TRUE(d.IsSyncPending());
}

TEST(ClassicDisk, IdsAndLists) {
  SetDiskNewID(0);
  auto* a = new plain_disk;
  auto* b = new plain_disk;
  EXPECT_EQ(a->GetDiskId(), 1u);
  EXPECT_EQ(b->GetDiskId(), 2u);
  delete b;
  auto* c = new plain_disk;
  EXPECT_EQ(c->GetDiskId(), 2u);
  delete a;
  auto* d = new plain_disk;
  EXPECT_EQ(d->GetDiskId(), 3u);
  delete c;
  delete d;

  da_computer* computer = new da_computer;
  auto* first = new plain_disk;
  auto* second = new plain_disk;
  computer->AddDisk(first);
  computer->AddDisk(second);
  EXPECT_EQ(computer->GetDisks().GetByOrdinal(1), first);
  EXPECT_EQ(computer->GetDisks().GetByOrdinal(0), nullptr);
  EXPECT_EQ(computer->GetDisks().GetByOrdinal(3), nullptr);
  EXPECT_EQ(second->GetNumber(), 2u);
  second->SetBiosNumber(0x80);
  EXPECT_EQ(GetDiskByBiosNum(computer, 0x80), second);
  EXPECT_EQ(GetBiosBootDisk(first), nullptr);
  EXPECT_EQ(GetBiosBootDisk(second), second);
  first->SetEmulatedBiosNumber(0x80, true);
  EXPECT_EQ(GetDiskByBiosNum(computer, 0x80), first);
  EXPECT_EQ(GetComputerId(first), computer->GetId());
  char* group = computer->GetPrimaryGroupName();
  EXPECT_STREQ(group, "");
  delete[] group;
  EXPECT_EQ(GetComputerNetId(computer), nullptr);
  EXPECT_EQ(computer->CompareNetId(nullptr), 0);
  // A disk leaves its computer's list when it dies.
  delete first;
  EXPECT_EQ(computer->GetDisks().GetLen(), 1u);
  computer->Destroy();
}

}  // namespace
