// Lock levels of volume handlers, the disk locks under them, and the
// volumes of a disk locked as a group.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fdisk/callbacks.h"
#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/mbr_holder.h"
#include "fdisk/plain_disk.h"
#include "fdisk/tree_op.h"
#include "fdisk/vol_handler.h"
#include "fdisk/vol_lock.h"
#include "testing/classic_disk.h"
#include "testing/classic_vol_handler.h"
#include "testing/temp_dir.h"

namespace lock_levels_test {

using Testing::ScriptedVolHandler;

// Replies of the volume lock-error callback, in order, and the flags each
// call carried.
std::vector<int> g_replies;
std::vector<unsigned int> g_askedFlags;
int g_diskReply = 1;
unsigned int g_diskAsked = 0;

fdisk_error_callback_reply VolumeReply(unsigned int, unsigned int flags, const unsigned short*, Common::Error) {
  g_askedFlags.push_back(flags);
  if (g_replies.empty()) return fdisk_reply_abort;
  const int r = g_replies.front();
  g_replies.erase(g_replies.begin());
  return static_cast<fdisk_error_callback_reply>(r);
}

fdisk_error_callback_reply DiskReply(unsigned int, const unsigned short*, Common::Error) {
  ++g_diskAsked;
  return static_cast<fdisk_error_callback_reply>(g_diskReply);
}

class LockLevels : public ::testing::Test {
 protected:
  void SetUp() override {
    g_replies.clear();
    g_askedFlags.clear();
    g_diskReply = 1;
    g_diskAsked = 0;
    GetDeferredLockCount() = 0;
    GetDeferredChangeCount() = 0;
    SetIgnoreAllDiskLockErrors(false);
    SetLockErrorCallBack(VolumeReply);
    SetDiskLockErrorCallBack(DiskReply);
  }
  void TearDown() override {
    SetLockErrorCallBack(nullptr);
    SetDiskLockErrorCallBack(nullptr);
    GetDeferredLockCount() = 0;
    GetDeferredChangeCount() = 0;
  }
};

TEST_F(LockLevels, TemporaryUnlockRefusals) {
  ScriptedVolHandler mixed;
  EXPECT_EQ(mixed.SmartLock(0x9, 1, true).GetCode(), 0x10003Du);
  EXPECT_EQ(mixed.GetLockFlags(), 0u);
  EXPECT_TRUE(mixed.Log().empty());

  ScriptedVolHandler locked(0x1);
  EXPECT_EQ(locked.SmartLock(0x8, 1, true).GetCode(), 0x10003Eu);
  EXPECT_EQ(locked.GetLockFlags(), 0x1u);

  ScriptedVolHandler tmp;
  ASSERT_TRUE(tmp.SmartLock(0x8, 1, true).IsSuccess());
  EXPECT_EQ(tmp.GetLockFlags(), 0x8u);
  EXPECT_TRUE(tmp.SmartLock(0x8, 1, true).IsSuccess());
  EXPECT_EQ(tmp.Count("VolLockTmpUnlock"), 1u);
  ASSERT_TRUE(tmp.SmartUnlock(0x8).IsSuccess());
  EXPECT_EQ(tmp.GetLockFlags(), 0u);
  EXPECT_EQ(tmp.Count("VolUnlock"), 1u);
}

TEST_F(LockLevels, LevelsWithoutAndWithRealLocks) {
  ScriptedVolHandler noHandle(0, 0);
  ASSERT_TRUE(noHandle.SmartLock(0x1, 1, false).IsSuccess());
  EXPECT_EQ(noHandle.GetLockFlags(), 0x1u);
  EXPECT_TRUE(noHandle.Log().empty());
  EXPECT_TRUE(g_askedFlags.empty());

  ScriptedVolHandler op(0x1);
  ASSERT_TRUE(op.SmartLock(0x2, 1, false).IsSuccess());
  EXPECT_EQ(op.GetLockFlags(), 0x2u);
  EXPECT_TRUE(op.GetChangeRequestedMark());
  EXPECT_TRUE(op.Log().empty());

  ScriptedVolHandler both;
  ASSERT_TRUE(both.SmartLock(0x3, 1, false).IsSuccess());
  EXPECT_EQ(both.Count("VolLockFull"), 1u);
  EXPECT_EQ(both.GetLockFlags(), 0x1u);
  EXPECT_TRUE(both.GetChangeRequestedMark());
  ASSERT_TRUE(both.SmartUnlock(0x1).IsSuccess());
  EXPECT_EQ(both.Count("VolUnlock"), 1u);
  EXPECT_FALSE(both.GetChangeRequestedMark());
}

TEST_F(LockLevels, ReplySequenceDismountRetryAbort) {
  ScriptedVolHandler h;
  for (int i = 0; i < 3; ++i) h.ScriptFailure("VolLockFull", 0x100077);
  g_replies = {6, 5, 1};
  const Common::Error e = h.SmartLock(0x1, 7, true);
  EXPECT_EQ(e.GetCode(), 0x10003Bu);
  EXPECT_EQ(e.GetSuberror().GetCode(), 0x100077u);
  EXPECT_EQ(h.Count("VolLockFull"), 3u);
  EXPECT_EQ(h.Count("VolUmount"), 1u);
  ASSERT_EQ(g_askedFlags.size(), 3u);
  EXPECT_EQ(g_askedFlags[0] & 0x4000, 0u);
  EXPECT_EQ(g_askedFlags[1] & 0x4000, 0x4000u);
  EXPECT_EQ(g_askedFlags[2] & 0x4000, 0x4000u);
  EXPECT_EQ(h.GetLockFlags(), 0u);
}

TEST_F(LockLevels, ChangeLockAndIgnoreMarkNeverAsk) {
  ScriptedVolHandler change;
  change.ScriptFailure("VolLockFull", 0x100077);
  EXPECT_EQ(change.SmartLock(0x2, 1, true).GetCode(), 0x10003Bu);
  EXPECT_TRUE(g_askedFlags.empty());

  ScriptedVolHandler ignored;
  ignored.ScriptFailure("VolLockFull", 0x100077);
  ignored.ScriptFailure("VolLockFull", 0x100077);
  g_replies = {3};
  ASSERT_TRUE(ignored.SmartLock(0x1, 1, true).IsSuccess());
  EXPECT_TRUE(ignored.GetLockIgnoreMark());
  EXPECT_EQ(ignored.GetLockFlags(), 0x1u);
  ASSERT_TRUE(ignored.SmartUnlock(0x1).IsSuccess());
  EXPECT_TRUE(ignored.SmartLock(0x1, 1, true).Failed());
  EXPECT_EQ(g_askedFlags.size(), 1u);
}

TEST_F(LockLevels, DeferredToRestart) {
  ScriptedVolHandler first;
  first.ScriptFailure("VolLockFull", 0x100077);
  g_replies = {4};
  ASSERT_TRUE(first.SmartLock(0x1, 1, true).IsSuccess());
  EXPECT_EQ(first.GetLockFlags(), 0x5u);
  EXPECT_EQ(GetDeferredLockCount(), 1u);

  ScriptedVolHandler second;
  second.ScriptFailure("VolLockFull", 0x100077);
  ASSERT_TRUE(second.SmartLock(0x1, 2, true).IsSuccess());
  EXPECT_EQ(second.GetLockFlags(), 0x5u);
  EXPECT_EQ(GetDeferredLockCount(), 2u);
  EXPECT_EQ(g_askedFlags.size(), 1u);

  // A change lock on a deferred volume is counted for the restart.
  ASSERT_TRUE(first.SmartLock(0x2, 1, true).IsSuccess());
  EXPECT_EQ(GetDeferredChangeCount(), 1u);
  ASSERT_TRUE(first.SmartUnlock(0x7).IsSuccess());
  EXPECT_EQ(GetDeferredLockCount(), 1u);
  EXPECT_EQ(GetDeferredChangeCount(), 0u);
  EXPECT_EQ(first.Count("VolUnlock"), 0u);
}

// An image disk whose write lock can be made to fail; its locks and
// unlocks go to a shared log.
class LoggingDisk : public Testing::ClassicImageDisk {
 public:
  LoggingDisk(const std::string& path, std::string name, std::vector<std::string>& log)
      : ClassicImageDisk(path), m_name(std::move(name)), m_log(log) {}
  Common::Error Lock(const unsigned short*&, bool&) override {
    m_log.push_back("lock " + m_name);
    if (fail) return Common::Error(COMMON_LOCATION, 0x100077, "scripted failure");
    return Common::Error();
  }
  Common::Error Unlock() override {
    m_log.push_back("unlock " + m_name);
    return Common::Error();
  }
  bool fail = false;

 private:
  std::string m_name;
  std::vector<std::string>& m_log;
};

std::string MakeMbrImage(Testing::TempDir& dir, const std::string& name, const std::string& script) {
  const std::string path = dir.Path() + "/" + name;
  const std::string cmd = "truncate -s 16M '" + path + "' && printf '" + script + "' | sfdisk -q '" + path +
                          "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return path;
}

struct TwoDisks {
  explicit TwoDisks(Testing::TempDir& dir) {
    const std::string script = "label: dos\\nstart=2048, size=4096, type=83\\nstart=8192, size=4096, type=83\\n";
    boot = new LoggingDisk(MakeMbrImage(dir, "boot.img", script), "boot", log);
    data = new LoggingDisk(MakeMbrImage(dir, "data.img", script), "data", log);
    boot->SetBiosNumber(0x80);
    data->SetBiosNumber(0x81);
    computer.AddDisk(boot);
    computer.AddDisk(data);
    LoadDiskPs(boot);
    LoadDiskPs(data);
    TreeOperation(&computer, false, nullptr, tree_operation_plain);
  }
  holder* Part(stddisk* d, unsigned int slot) { return d->GetMbr(kPSCurrent)->GetPartitionTable()[slot].child; }

  std::vector<std::string> log;
  da_computer computer;
  LoggingDisk* boot;
  LoggingDisk* data;
};

TEST_F(LockLevels, HolderLocksTakeTheBootDiskFirst) {
  Testing::TempDir dir;
  TwoDisks t(dir);
  holder* p = t.Part(t.data, 0);
  ASSERT_NE(p, nullptr);
  auto* handler = new ScriptedVolHandler();
  p->SetVolHandler(handler);

  // A temporary unlock is no real lock: no disk is locked.
  ASSERT_TRUE(p->VolLock(0x8, true));
  EXPECT_TRUE(t.log.empty());
  p->VolUnlock(0x8);

  ASSERT_TRUE(p->VolLock(0x1, true));
  ASSERT_EQ(t.log, (std::vector<std::string>{"lock boot", "lock data"}));
  EXPECT_TRUE(t.boot->IsAutoLocked());
  EXPECT_TRUE(t.data->IsAutoLocked());
  p->VolUnlock(0x1);
  EXPECT_FALSE(t.boot->IsAutoLocked());
  EXPECT_FALSE(t.data->IsAutoLocked());

  // A failed volume lock gives both disk locks back before returning.
  t.log.clear();
  handler->ScriptFailure("VolLockFull", 0x100077);
  EXPECT_FALSE(p->VolLock(0x1, true));
  EXPECT_FALSE(t.boot->IsAutoLocked());
  EXPECT_FALSE(t.data->IsAutoLocked());
  EXPECT_EQ(t.log, (std::vector<std::string>{"lock boot", "lock data", "unlock boot", "unlock data"}));

  // Without a handler a holder counts as locked and locks nothing.
  holder* bare = t.Part(t.data, 1);
  EXPECT_TRUE(bare->VolLock(0x1, true));
  EXPECT_TRUE(IsRealLock(bare));
}

TEST_F(LockLevels, DiskLockReplies) {
  Testing::TempDir dir;
  TwoDisks t(dir);
  t.data->fail = true;
  EXPECT_TRUE(SmartDiskLock(t.data, 0x2));
  EXPECT_EQ(g_diskAsked, 0u);
  g_diskReply = 1;
  EXPECT_FALSE(SmartDiskLock(t.data, 0x1));
  g_diskReply = 2;
  EXPECT_TRUE(SmartDiskLock(t.data, 0x1));
  EXPECT_FALSE(GetIgnoreAllDiskLockErrors());
  g_diskReply = 3;
  EXPECT_TRUE(SmartDiskLock(t.data, 0x1));
  EXPECT_TRUE(GetIgnoreAllDiskLockErrors());
  const unsigned int asked = g_diskAsked;
  EXPECT_TRUE(SmartDiskLock(t.data, 0x1));
  EXPECT_EQ(g_diskAsked, asked);
  EXPECT_TRUE(SmartDiskLock(nullptr, 0x1));
}

TEST_F(LockLevels, LockVolumesUndoesWhatItTook) {
  Testing::TempDir dir;
  TwoDisks t(dir);
  holder* a = t.Part(t.data, 0);
  holder* b = t.Part(t.data, 1);
  auto* ha = new ScriptedVolHandler();
  auto* hb = new ScriptedVolHandler();
  a->SetVolHandler(ha);
  b->SetVolHandler(hb);
  // The table holders carry handlers too, so that every element counts.
  holder* mbr = t.data->GetMbr(kPSCurrent);
  auto* hm = new ScriptedVolHandler(0, 0);
  mbr->SetVolHandler(hm);

  // The excepted element is never locked.
  ASSERT_TRUE(LockVolumes(t.data, 0x1, nullptr, false, a->GetId()));
  EXPECT_EQ(ha->GetLockFlags(), 0u);
  EXPECT_EQ(hb->GetLockFlags(), 0x1u);
  UnlockVolumes(t.data, 0x1, 0, nullptr);
  EXPECT_EQ(hb->GetLockFlags(), 0u);

  // A required lock that fails: the earlier ones are undone with 0x1.
  hb->ScriptFailure("VolLockFull", 0x100077);
  EXPECT_FALSE(LockVolumes(t.data, 0x3, nullptr, false, 0));
  EXPECT_EQ(ha->GetLockFlags(), 0u);
  EXPECT_EQ(hb->GetLockFlags(), 0u);
  EXPECT_EQ(ha->Count("VolLockFull"), 1u);
  EXPECT_EQ(ha->Count("VolUnlock"), 1u);

  // A cancel: the lock just taken goes back with the earlier ones.
  bool volatile cancel = true;
  EXPECT_FALSE(LockVolumes(t.data, 0x1, &cancel, false, 0));
  EXPECT_EQ(hm->GetLockFlags(), 0u);
  EXPECT_EQ(ha->GetLockFlags(), 0u);
  EXPECT_EQ(hb->GetLockFlags(), 0u);
  EXPECT_FALSE(t.data->IsAutoLocked());
  EXPECT_FALSE(t.boot->IsAutoLocked());
}

TEST_F(LockLevels, PartitionStructureLockAndUnlockTheSameHolder) {
  Testing::TempDir dir;
  const std::string path = dir.Path() + "/gpt.img";
  ASSERT_EQ(std::system(("truncate -s 16M '" + path + "' && sgdisk -n 1:2048:+4M '" + path + "' >/dev/null").c_str()), 0);
  da_computer computer;
  auto* disk = new Testing::ClassicImageDisk(path);
  computer.AddDisk(disk);
  LoadDiskPs(disk);
  holder* main = disk->GetMainPSHolder(kPSCurrent);
  holder* mbr = disk->GetMbr(kPSCurrent);
  ASSERT_NE(main, nullptr);
  ASSERT_NE(mbr, nullptr);
  ASSERT_NE(main, mbr);
  auto* hmain = new ScriptedVolHandler(0, 0);
  auto* hmbr = new ScriptedVolHandler(0, 0);
  main->SetVolHandler(hmain);
  mbr->SetVolHandler(hmbr);
  ASSERT_TRUE(LockPartStruc(disk, 0x1));
  EXPECT_EQ(hmain->GetLockFlags(), 0x1u);
  UnlockPartStruc(disk, 0x1);
  EXPECT_EQ(hmain->GetLockFlags(), 0u);
  EXPECT_EQ(hmbr->GetLockFlags(), 0u);
  EXPECT_FALSE(LockPartStruc(nullptr, 0x1));
}

}  // namespace
