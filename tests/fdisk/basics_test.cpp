// Partition types, callback slots, partition ids and the refresh gate, CHS
// arithmetic.

#include <gtest/gtest.h>

#include <string>

#include "common/error.h"
#include "fdisk/callbacks.h"
#include "fdisk/chs.h"
#include "fdisk/part_id.h"
#include "fdisk/part_types.h"
#include "fdisk/plain_disk.h"

namespace basics_test {

std::u16string Text(const unsigned short* t) {
  std::u16string s;
  while (t && *t) s.push_back(static_cast<char16_t>(*t++));
  return s;
}

TEST(PartitionTypes, Predicates) {
  EXPECT_TRUE(AreTypesEqual(0x06, 0x0E));
  EXPECT_TRUE(AreTypesEqual(0x0B, 0x0C));
  EXPECT_FALSE(AreTypesEqual(0x06, 0x0B));
  EXPECT_TRUE(AreTypesSimilar(0x06, 0x0B));
  EXPECT_FALSE(AreTypesSimilar(0x06, 0x07));
  EXPECT_TRUE(IsValidPartitionType(0x42, false));
  EXPECT_FALSE(IsValidPartitionType(0x42, true));
  EXPECT_FALSE(IsValidPartitionType(0x0F, false));
  EXPECT_FALSE(IsValidPartitionType(0x00, false));
  EXPECT_TRUE(IsValidPartitionType(0x83, true));

  // Every byte against the published groupings.
  for (unsigned int t = 0; t < 256; ++t) {
    const unsigned char b = static_cast<unsigned char>(t);
    const bool fat = b == 0x01 || b == 0x04 || b == 0x06 || b == 0x0E || b == 0x0B || b == 0x0C;
    EXPECT_EQ(IsTypeMsdos71(b), fat) << t;
    EXPECT_EQ(IsTypeHidable(b), fat || b == 0x07) << t;
    // 0x85, the Linux extended container, as the engine's one table has it.
    EXPECT_EQ(IsTypeExtended(b), b == 0x05 || b == 0x0F || b == 0x85) << t;
    EXPECT_EQ(IsTypeUnsup(b), b == 0x42 || b == 0x44 || b == 0x54 || b == 0x55 || b == 0xEE) << t;
    EXPECT_EQ(IsTypeLba(b), b == 0x0C || b == 0x0E || b == 0x0F) << t;
    EXPECT_EQ(IsTypeEasyVol(b), b == 0x42 || b == 0xEE) << t;
  }
  EXPECT_TRUE(IsTypeLdmAware(0xDE));
  EXPECT_FALSE(IsTypeLdmAware(0x07));
}

TEST(PartitionTypes, Texts) {
  EXPECT_EQ(GetTypeText(0x0D), nullptr);
  EXPECT_EQ(Text(GetTypeText(0xFF)), u"Xenix BBT");
  EXPECT_EQ(Text(GetTypeText(0)), u"Unused");
  EXPECT_EQ(Text(GetTypeText(0x83)), u"Linux native");
  EXPECT_EQ(Text(GetTypeText(0xBB)), u"Kestrom hidden");
  unsigned int named = 0;
  for (unsigned int t = 0; t < 256; ++t) named += GetTypeText(static_cast<unsigned char>(t)) ? 1 : 0;
  EXPECT_EQ(named, 174u);
}

Common::Error g_kept;
fdisk_error_callback_reply KeepError(unsigned int, Fdisk::DiskOp, unsigned long long, unsigned int,
                                     Common::Error error) {
  g_kept = error;
  return fdisk_reply_retry;
}
fdisk_error_callback_reply Other(unsigned int, Fdisk::DiskOp, unsigned long long, unsigned int, Common::Error) {
  return fdisk_reply_ignore;
}
const unsigned short* Owner(bool& mustFree) {
  mustFree = true;
  unsigned short* text = new unsigned short[2]{'x', 0};
  return text;
}

TEST(Callbacks, DefaultsInstallRestore) {
  bool mustFree = true;
  EXPECT_EQ(CallFdiskErrorCallBack(1, Fdisk::DiskOpRead, 0, 0, Common::Error()), fdisk_reply_abort);
  EXPECT_EQ(CallDiskLockErrorCallBack(1, nullptr, Common::Error()), fdisk_reply_abort);
  EXPECT_EQ(CallLockErrorCallBack(1, 0, nullptr, Common::Error()), fdisk_reply_abort);
  EXPECT_EQ(CallGetLockOwnerCallBack(mustFree), nullptr);
  EXPECT_FALSE(mustFree);

  SetFdiskErrorCallBack(KeepError);
  FdiskErrorCallBack saved = GetFdiskErrorCallBack();
  SetFdiskErrorCallBack(Other);
  EXPECT_EQ(CallFdiskErrorCallBack(1, Fdisk::DiskOpRead, 0, 0, Common::Error()), fdisk_reply_ignore);
  SetFdiskErrorCallBack(saved);
  {
    Common::Error error(COMMON_LOCATION, 0x1234, "kept");
    EXPECT_EQ(CallFdiskErrorCallBack(1, Fdisk::DiskOpRead, 0, 0, error), fdisk_reply_retry);
  }
  // The handler's own reference keeps the record alive.
  EXPECT_EQ(g_kept.GetCode(), 0x1234u);
  g_kept = Common::Error();
  SetFdiskErrorCallBack(nullptr);

  SetGetLockOwnerCallBack(Owner);
  const unsigned short* owner = CallGetLockOwnerCallBack(mustFree);
  EXPECT_TRUE(mustFree);
  delete[] owner;
  SetGetLockOwnerCallBack(nullptr);
  EXPECT_EQ(GetLockProgressCallBackState()->total, 0u);
}

unsigned int g_notified = 0;
void Notified() { ++g_notified; }

TEST(PartitionIds, OddForExistingEvenForNew) {
  SetPartitionIdNew(218);
  SetPartitionIDOld(217);
  CommitPartitionId();
  EXPECT_EQ(GeneratePartitionIdOld(), 219u);
  EXPECT_EQ(GeneratePartitionIdNew(), 220u);
  CommitPartitionId();
  EXPECT_EQ(GeneratePartitionIdNew(), 222u);
  EXPECT_EQ(GeneratePartitionIdNew(), 224u);
  DiscardPartitionId();
  EXPECT_EQ(GetCurrentPartitionIdNew(), 220u);
  EXPECT_EQ(GeneratePartitionIdNew(), 222u);
}

TEST(RefreshGate, CollapsesHeldBackNotifications) {
  SetRefreshNotifyCallBack(Notified);
  RefreshNotifyReset();
  g_notified = 0;
  RefreshNotifyPrevent(true);  // off: nothing
  EXPECT_EQ(GetRefreshNotifyPreventCount(), -1);
  RefreshNotifyProcess();
  EXPECT_EQ(g_notified, 0u);
  RefreshNotifyAllow(true);
  EXPECT_EQ(g_notified, 1u);
  EXPECT_EQ(GetRefreshNotifyPreventCount(), 0);

  RefreshNotifyPrevent(true);
  RefreshNotifyPrevent(true);
  RefreshNotifyProcess();
  RefreshNotifyProcess();
  RefreshNotifyProcess();
  RefreshNotifyPrevent(false);
  EXPECT_EQ(g_notified, 1u);
  RefreshNotifyPrevent(false);
  EXPECT_EQ(g_notified, 2u);
  RefreshNotifyPrevent(false);  // never below 0
  EXPECT_EQ(GetRefreshNotifyPreventCount(), 0);
  RefreshNotifyProcess();
  EXPECT_EQ(g_notified, 3u);

  RefreshNotifyMutexOp(refresh_notify_mutex_lock);  // absent: nothing
  RefreshNotifyMutexOp(refresh_notify_mutex_create);
  RefreshNotifyMutexOp(refresh_notify_mutex_create);
  RefreshNotifyMutexOp(refresh_notify_mutex_lock);
  RefreshNotifyMutexOp(refresh_notify_mutex_lock);
  RefreshNotifyMutexOp(refresh_notify_mutex_unlock);
  RefreshNotifyMutexOp(refresh_notify_mutex_unlock);
  RefreshNotifyMutexOp(refresh_notify_mutex_destroy);
  RefreshNotifyReset();
  SetRefreshNotifyCallBack(nullptr);
}

Fdisk::Locus Geometry(unsigned char s, unsigned char h, unsigned long long c) {
  Fdisk::Locus l;
  l.sector = s;
  l.head = h;
  l.cylinder = c;
  return l;
}

TEST(Chs, AbsSectorOpOnCylinders) {
  const Fdisk::Locus g = Geometry(63, 254, 2000);
  struct Case {
    cd_op op;
    unsigned long long in;
    bool ok;
    unsigned long long out;
  } cases[] = {
      {cd_is_track_start_head01, 63, true, 63},
      {cd_is_track_start_head01, 16065, true, 16065},
      {cd_is_track_start_head01, 0, false, 0},
      {cd_raise_to_cyl_start, 63, true, 16065},
      {cd_raise_to_cyl_start, 16065, true, 16065},
      {cd_raise_to_cyl_start, 0, true, 16065},
      {cd_lower_to_cyl_end, 16064, true, 16064},
      {cd_lower_to_cyl_end, 16000, false, 16000},
      {cd_lower_to_cyl_end, 20000, true, 16064},
      {cd_next_track, 63, true, 126},
      {cd_raise_to_track_start, 63, true, 63},
      {cd_raise_to_track_start, 64, true, 126},
      {cd_cyl_start, 20000, true, 16065},
      {cd_cyl_end, 20000, true, 32129},
      {cd_lower_to_track_end, 64, true, 62},
      {cd_lower_to_track_end, 62, true, 62},
      {cd_prev_cyl_start, 16065, true, 0},
      {cd_prev_cyl_start, 20000, true, 16065},
      {cd_prev_cyl_start, 63, true, 0},
      {cd_is_cyl_end, 16064, true, 16064},
      {static_cast<cd_op>(21), 100, false, 100},
  };
  for (const Case& c : cases) {
    unsigned long long s = c.in;
    EXPECT_EQ(AbsSectorOp(c.op, s, g), c.ok) << c.op << " " << c.in;
    EXPECT_EQ(s, c.out) << c.op << " " << c.in;
  }
  // The last cylinder cannot be left upwards.
  unsigned long long s = 2000ull * 16065 + 5;
  EXPECT_FALSE(AbsSectorOp(cd_raise_to_cyl_start, s, g));
  // A geometry without sectors per track is refused, never divided by.
  s = 100;
  EXPECT_FALSE(AbsSectorOp(cd_raise_to_cyl_start, s, Geometry(0, 254, 10)));
  EXPECT_EQ(s, 100u);
}

TEST(Chs, PackAndUnpack) {
  plain_disk disk;
  disk.SetMaxAbsSector(3000ull * 16065 - 1);
  disk.SetGeometry(63, 254);
  bios_locus b;
  EXPECT_TRUE(PackSector(b, 1, disk, false));
  Fdisk::Locus l;
  UnpackLocus(l, b, true);
  EXPECT_EQ(l.head, 0);
  EXPECT_EQ(l.sector, 2);
  EXPECT_EQ(l.cylinder, 0u);
  EXPECT_FALSE(PackSector(b, 1, disk, false));  // unchanged bytes

  bios_locus e;
  e.bytes[0] = 0x83;
  EXPECT_TRUE(PackSector(e, disk.GetMaxAbsSector(), disk, true));
  EXPECT_EQ(e.bytes[0], 0x83);
  UnpackLocus(l, e, true);
  EXPECT_EQ(l.cylinder, 1023u);
  EXPECT_EQ(l.head, 254);
  EXPECT_EQ(l.sector, 63);

  bios_locus c;
  c.bytes = {0, 0xC5, 0x01, 0x00};
  UnpackLocus(l, c, false);
  EXPECT_EQ(l.head, 5);
  EXPECT_EQ(l.cylinder, 0xC00u);
  UnpackLocus(l, c, true);
  EXPECT_EQ(l.head, 0xC5);

  // A disk whose geometry has no sectors per track packs nothing.
  plain_disk flat;
  flat.MaxLocus().sector = 0;
  bios_locus z;
  EXPECT_FALSE(PackSector(z, 10, flat, false));
}

TEST(Chs, AlignmentGridsAndPhysicalOffset) {
  plain_disk disk;
  disk.SetMaxAbsSector((1ull << 30) - 1);
  disk.SetGeometry(63, 254);
  unsigned long long s = 1;
  EXPECT_TRUE(AbsSectorOp(cd_raise_to_cyl_start, s, disk, 3u));
  EXPECT_EQ(s, 2048u);
  s = 0;
  EXPECT_TRUE(AbsSectorOp(cd_raise_to_cyl_start, s, disk, 3u));
  EXPECT_EQ(s, 2048u);

  disk.SetReportedPhysicalSectorParams(7, 4096);
  s = 100;
  EXPECT_TRUE(AbsSectorOp(cd_raise_to_cyl_start, s, disk, 3u));
  EXPECT_EQ(s, 2049u);
  // The override replaces the reported pair.
  EXPECT_TRUE(disk.OverridePhysicalSectorParams(0, 4096));
  s = 100;
  EXPECT_TRUE(AbsSectorOp(cd_raise_to_cyl_start, s, disk, 3u));
  EXPECT_EQ(s, 2048u);
  EXPECT_TRUE(disk.StopParamOverriding());

  // A small disk uses a 64 KiB grid; mode 0 aligns to single sectors.
  plain_disk small;
  small.SetMaxAbsSector(1000000);
  s = 5;
  EXPECT_TRUE(AbsSectorOp(cd_raise_to_cyl_start, s, small, 3u));
  EXPECT_EQ(s, 128u);
  s = 5;
  EXPECT_TRUE(AbsSectorOp(cd_raise_to_cyl_start, s, small, 0u));
  EXPECT_EQ(s, 5u);
  // A custom unit is a grid of its own.
  PartitionAlignmentEx unit;
  unit.unit = 1000;
  s = 5;
  EXPECT_TRUE(AbsSectorOp(cd_raise_to_cyl_start, s, small, unit));
  EXPECT_EQ(s, 1000u);
}

TEST(Chs, LimitsOfGeometry) {
  plain_disk disk;
  disk.SetMaxAbsSector(5000ull * 16065);
  disk.SetGeometry(63, 254);
  EXPECT_TRUE(IsLbaGeometry(&disk));
  EXPECT_EQ(GetMaxPtsdosCylinder(&disk), 1023u);
  EXPECT_EQ(GetMaxNtBootAbsSector(&disk), 63ull * 65536 - 1);
  EXPECT_EQ(GetMaxPtsdosCylinder(nullptr), 0u);
  disk.SetGeometry(63, 15);
  EXPECT_FALSE(IsLbaGeometry(&disk));
  EXPECT_EQ(GetMaxPtsdosCylinder(&disk), 4095u);
  // Zero sectors per track is refused and the geometry stays.
  disk.SetGeometry(0, 15);
  EXPECT_EQ(disk.GetMaxLocus().sector, 63);
}

}  // namespace
