#include "fdisk/ver2c/ldm/disk_group.h"

#include <gtest/gtest.h>

#include <deque>
#include <initializer_list>
#include <vector>

namespace disk_group_test {

using Fdisk::LdmDgAccess;
using Fdisk::LdmDisk;
using Fdisk::LdmRecord;

// Builds records linked the way the database load links them, and owns them.
class Group {
 public:
  LdmRecord* Volume(unsigned long long rid, unsigned int number = 5) {
    LdmRecord* v = Make(Fdisk::LdmRecordVolume, rid);
    v->volumeNumber = number;
    v->plexCount = 1;
    return v;
  }
  LdmRecord* Plex(LdmRecord* volume, unsigned long long rid, unsigned char layout) {
    LdmRecord* p = Make(Fdisk::LdmRecordPlex, rid);
    p->layout = layout;
    p->parent = volume;
    // Children keep the order they were added in.
    LdmRecord** at = &volume->firstChild;
    while (*at != nullptr) at = &(*at)->nextSibling;
    *at = p;
    ++volume->childCount;
    volume->plexCount = volume->childCount;
    return p;
  }
  LdmRecord* DiskRecord(unsigned long long rid, unsigned int flags = 0) {
    LdmRecord* d = Make(Fdisk::LdmRecordDisk, rid);
    d->diskFlags = flags;
    return d;
  }
  LdmRecord* Subdisk(LdmRecord* plex, unsigned long long rid, LdmRecord* diskRecord, unsigned int column = 0,
                     unsigned long long offset = 0, unsigned long long size = 100) {
    LdmRecord* s = Make(Fdisk::LdmRecordSubdisk, rid);
    s->parent = plex;
    s->diskParent = diskRecord;
    s->diskRid = diskRecord->rid;
    s->column = column;
    s->volumeOffset = offset;
    s->size = size;
    LdmRecord** at = &plex->firstChild;
    while (*at != nullptr) at = &(*at)->nextSibling;
    *at = s;
    ++plex->childCount;
    s->nextDiskSibling = diskRecord->firstChild;
    diskRecord->firstChild = s;
    ++diskRecord->childCount;
    return s;
  }
  LdmDisk* Disk(unsigned long long rid, unsigned int state = Fdisk::LdmDiskDynamic) {
    m_disks.emplace_back();
    LdmDisk* d = &m_disks.back();
    d->rid = rid;
    d->state = state;
    group.AddDisk(d);
    return d;
  }

  LdmDgAccess group;

 private:
  LdmRecord* Make(unsigned int kind, unsigned long long rid) {
    m_records.emplace_back();
    LdmRecord* r = &m_records.back();
    r->kind = kind;
    r->rid = rid;
    group.AddRecord(r);
    return r;
  }
  std::deque<LdmRecord> m_records;
  std::deque<LdmDisk> m_disks;
};

TEST(LdmDiskGroup, IdsComeFromTheCounters) {
  Group g;
  g.group.nextRid = 0x405;
  EXPECT_EQ(g.group.GenerateRid(), 0x405u);
  EXPECT_EQ(g.group.nextRid, 0x406u);
  g.group.commitCounter = 0x404;
  EXPECT_EQ(g.group.GenerateLogCommitId(), 0x406u);
  EXPECT_EQ(g.group.GenerateLogCommitId(), 0x408u);

  EXPECT_EQ(g.group.GenerateVolNumber(), 5u);
  for (unsigned int n : {8u, 5u, 6u}) g.Volume(0x500 + n, n);
  EXPECT_EQ(g.group.GenerateVolNumber(), 7u);
  g.Volume(0x507, 7);
  EXPECT_EQ(g.group.GenerateVolNumber(), 9u);

  LdmRecord* plex = g.Plex(g.group.FindByVolNum(5), 0x600, Fdisk::kLdmLayoutConcat);
  plex->commitId = 0x90;
  g.DiskRecord(0x700)->logId = 0x120;
  EXPECT_EQ(g.group.FindMaxRid(), 0x700u);
  EXPECT_EQ(g.group.FindMaxLogCommitId(), 0x120u);
}

TEST(LdmDiskGroup, LookupsWalkNewestFirst) {
  Group g;
  LdmRecord* older = g.Volume(0x10, 5);
  LdmRecord* newer = g.Volume(0x10, 6);
  older->luid = 77;
  EXPECT_EQ(g.group.FindByRid(0x10), newer);
  EXPECT_EQ(g.group.FindByVolNum(5), older);
  EXPECT_EQ(g.group.FindVolumeByLuid(77), older);
  EXPECT_EQ(g.group.FindByRid(0x11), nullptr);
  LdmDisk* d1 = g.Disk(0x20);
  LdmDisk* d2 = g.Disk(0x20);
  EXPECT_EQ(d1->group, &g.group);
  EXPECT_EQ(g.group.FindLdmDiskByRid(0x20), d2);
  g.group.RemoveDisk(d2);
  EXPECT_EQ(g.group.FindLdmDiskByRid(0x20), d1);
  EXPECT_EQ(d2->nextInGroup, nullptr);
  g.group.RemoveDisk(d2);  // not in the list any more: nothing happens
  EXPECT_EQ(g.group.disks, d1);
  EXPECT_FALSE(g.group.IsGroupContainGptDisk());
  d1->gpt = true;
  EXPECT_TRUE(g.group.IsGroupContainGptDisk());
}

TEST(LdmDiskGroup, RemovalUnlinksFromParentsAndTheList) {
  Group g;
  LdmRecord* vol = g.Volume(1);
  LdmRecord* plex = g.Plex(vol, 2, Fdisk::kLdmLayoutConcat);
  LdmRecord* disk = g.DiskRecord(3);
  LdmRecord* a = g.Subdisk(plex, 4, disk);
  LdmRecord* b = g.Subdisk(plex, 5, disk, 0, 100);
  g.group.RemoveRecordSuper(a);
  EXPECT_EQ(plex->childCount, 1u);
  EXPECT_EQ(plex->firstChild, b);
  EXPECT_EQ(disk->childCount, 1u);
  EXPECT_EQ(disk->firstChild, b);
  EXPECT_EQ(g.group.FindByRid(4), nullptr);
  EXPECT_EQ(a->parent, plex);  // its own links stay

  // A sub-disk missing from its plex's chain still lowers the count.
  LdmRecord stray;
  stray.kind = Fdisk::LdmRecordSubdisk;
  stray.parent = plex;
  g.group.RemoveParent(&stray);
  EXPECT_EQ(plex->childCount, 0u);
  EXPECT_EQ(plex->firstChild, b);

  g.group.RemoveRecordSuper(plex);
  EXPECT_EQ(vol->childCount, 0u);
  EXPECT_EQ(vol->firstChild, nullptr);
  g.group.RemoveRecord(&stray);  // not in the list: nothing happens
  EXPECT_EQ(g.group.FindByRid(5), b);
}

TEST(LdmDiskGroup, TypeComesFromThePlexes) {
  struct Case {
    const char* what;
    std::vector<unsigned char> layouts;  // one per plex
    bool sameDisk;
    unsigned int volumeFlags;
    Fdisk::LdmVolType type;
    const char* word;
  };
  const Case cases[] = {
      {"no plex", {}, true, 0, Fdisk::LdmVolTypeUnknown, "!!! INVALID !!!"},
      {"one disk", {Fdisk::kLdmLayoutConcat}, true, 0, Fdisk::LdmVolTypeSimple, "SIMPLE"},
      {"two disks", {Fdisk::kLdmLayoutConcat}, false, 0, Fdisk::LdmVolTypeSpanned, "SPANNED"},
      {"stripe", {Fdisk::kLdmLayoutStripe}, false, 0, Fdisk::LdmVolTypeStriped, "STRIPED"},
      {"raid", {Fdisk::kLdmLayoutRaid}, false, 0, Fdisk::LdmVolTypeParity, "RAID 5"},
      {"nt4 raid", {Fdisk::kLdmLayoutRaid}, false, 0x100000, Fdisk::LdmVolTypeParityFlagged,
       "STRIPE SET W/PARITY (NT4)"},
      {"mirror", {Fdisk::kLdmLayoutConcat, Fdisk::kLdmLayoutConcat}, true, 0, Fdisk::LdmVolTypeMirror, "MIRRORED"},
      {"mirrored stripes", {Fdisk::kLdmLayoutStripe, Fdisk::kLdmLayoutConcat}, false, 0,
       Fdisk::LdmVolTypeMirrorOfStripes, "RAID 0+1"},
      {"two raid plexes", {Fdisk::kLdmLayoutRaid, Fdisk::kLdmLayoutRaid}, false, 0, Fdisk::LdmVolTypeUnknown,
       "!!! INVALID !!!"},
      {"unknown layout", {9}, false, 0, Fdisk::LdmVolTypeUnknown, "!!! INVALID !!!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Group g;
    LdmRecord* vol = g.Volume(1);
    vol->volumeFlags = c.volumeFlags;
    LdmRecord* d1 = g.DiskRecord(10);
    LdmRecord* d2 = g.DiskRecord(11);
    unsigned long long rid = 100;
    for (unsigned char layout : c.layouts) {
      LdmRecord* plex = g.Plex(vol, rid++, layout);
      g.Subdisk(plex, rid++, d1, 0, 0);
      g.Subdisk(plex, rid++, d1, 0, 100);
      g.Subdisk(plex, rid++, c.sameDisk ? d1 : d2, 1, 200);
    }
    const Fdisk::LdmVolType type = g.group.GetLdmInternalVolumeType(vol);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(g.group.GetVolumeType(vol), c.type);
    EXPECT_STREQ(Fdisk::LdmVolTypeWord(type), c.word);
  }
  Group empty;
  LdmRecord* vol = empty.Volume(1);
  empty.Plex(vol, 2, Fdisk::kLdmLayoutConcat);
  EXPECT_EQ(empty.group.GetLdmInternalVolumeType(vol), Fdisk::LdmVolTypeUnknown);
}

TEST(LdmDiskGroup, ShapeOfAStripedPlex) {
  Group g;
  LdmRecord* vol = g.Volume(1);
  LdmRecord* plex = g.Plex(vol, 2, Fdisk::kLdmLayoutStripe);
  plex->stripeSize = 128;
  LdmRecord* d0 = g.DiskRecord(10);
  LdmRecord* d1 = g.DiskRecord(11);
  LdmRecord* a = g.Subdisk(plex, 20, d0, 0, 0, 100);
  LdmRecord* b = g.Subdisk(plex, 21, d1, 1, 0, 100);
  LdmRecord* c = g.Subdisk(plex, 22, d0, 0, 100, 50);
  EXPECT_EQ(g.group.GetStripeSize(vol), 128u);
  EXPECT_EQ(g.group.GetNumberOfRAIDDisks(vol), 2u);
  EXPECT_EQ(g.group.GetPlexPerDiskSize(plex), 150u);
  EXPECT_EQ(g.group.FindLastSpanSd(plex), c);
  EXPECT_EQ(g.group.FindLastStripeSd(plex, 1), b);
  EXPECT_EQ(g.group.FindLastStripeSd(plex, 2), nullptr);
  EXPECT_EQ(g.group.FindSpanSdEx(plex, 99), a);
  EXPECT_EQ(g.group.FindSpanSdEx(plex, 149), c);
  EXPECT_EQ(g.group.FindSpanSdEx(plex, 150), nullptr);
  EXPECT_EQ(g.group.FindStripeSdEx(plex, 50, 1), b);
  EXPECT_EQ(g.group.FindStripeSdEx(plex, 100, 1), nullptr);
  EXPECT_EQ(g.group.GetStripeIndexForDisk(plex, 11), 1u);
  EXPECT_EQ(g.group.GetStripeIndexForDisk(plex, 12), 0xFFFFFFFFu);
  EXPECT_EQ(g.group.GetDiskRidByStripeIndex(plex, 1), 11u);
  EXPECT_EQ(g.group.GetDiskRidByStripeIndex(plex, 3), 0u);
  EXPECT_TRUE(g.group.IsVolumeBasedOnDisk(vol, 10));
  EXPECT_FALSE(g.group.IsVolumeBasedOnDisk(vol, 12));
  EXPECT_EQ(LdmDgAccess::GetVolumeRecordBySubdisk(b), vol);
  EXPECT_EQ(LdmDgAccess::GetVolumeRecordBySubdisk(nullptr), nullptr);
}

TEST(LdmDiskGroup, PerDiskShare) {
  struct Case {
    Fdisk::LdmVolType type;
    unsigned int n;
    unsigned long long size;
    unsigned char roundUp;
    unsigned long long share;
  };
  const Case cases[] = {
      {Fdisk::LdmVolTypeStriped, 4, 10, 1, 3},  {Fdisk::LdmVolTypeStriped, 4, 10, 0, 2},
      {Fdisk::LdmVolTypeStriped, 4, 12, 1, 3},  {Fdisk::LdmVolTypeMirrorOfStripes, 2, 7, 1, 4},
      {Fdisk::LdmVolTypeParity, 3, 1001, 1, 501}, {Fdisk::LdmVolTypeParity, 3, 1001, 0, 500},
      {Fdisk::LdmVolTypeParity, 1, 1001, 1, 0}, {Fdisk::LdmVolTypeStriped, 0, 10, 1, 0},
      {Fdisk::LdmVolTypeStriped, 2, 0xFFFFFFFFFFFFFFFFULL, 1, 0x8000000000000000ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.n << " " << c.size << " " << int(c.roundUp));
    EXPECT_EQ(Fdisk::LdmGetPerDiskSize(c.type, c.n, c.size, c.roundUp), c.share);
  }
}

TEST(LdmDiskGroup, SyncPositionByType) {
  Group g;
  LdmRecord* mirror = g.Volume(1);
  mirror->volumeSize = 1000;
  LdmRecord* dr = g.DiskRecord(10);
  g.Subdisk(g.Plex(mirror, 2, Fdisk::kLdmLayoutConcat), 3, dr);
  g.Subdisk(g.Plex(mirror, 4, Fdisk::kLdmLayoutConcat), 5, dr);
  g.group.SetSyncPosition(mirror, 400);
  EXPECT_EQ(mirror->syncPosition, 400u);
  g.group.SetSyncPosition(mirror, 4000);
  EXPECT_EQ(mirror->syncPosition, 1000u);

  LdmRecord* raid = g.Volume(6);
  LdmRecord* plex = g.Plex(raid, 7, Fdisk::kLdmLayoutRaid);
  for (unsigned int c = 0; c < 3; ++c) g.Subdisk(plex, 8 + c, dr, c);
  g.group.SetSyncPosition(raid, 1000);
  EXPECT_EQ(raid->syncPosition, ((1000u * 3) / 2) / 3);

  LdmRecord* simple = g.Volume(20);
  g.Subdisk(g.Plex(simple, 21, Fdisk::kLdmLayoutConcat), 22, dr);
  g.group.SetSyncPosition(simple, 5);
  EXPECT_EQ(simple->syncPosition, 0u);
}

// A RAID-5 volume over three disks; the disk-record flags and the disk
// states decide the health answers.
TEST(LdmDiskGroup, HealthOfColumnsAndPlexes) {
  struct Case {
    unsigned int flags;       // disk record of column 1
    unsigned int state;       // disk of column 1
    bool present;             // the disk of column 1 is in the group
    bool columnFailed, columnStalled, plexFailed, plexStalled, plexHealthy, validForIo;
    unsigned int failedColumn;
  };
  const unsigned int kNone = 0xFFFFFFFF;
  const Case cases[] = {
      {0, Fdisk::LdmDiskDynamic, true, false, false, false, false, true, true, kNone},
      {0x214, Fdisk::LdmDiskDynamic, true, false, false, false, false, true, true, kNone},
      {0x204, Fdisk::LdmDiskDynamic, true, false, true, false, false, false, true, kNone},
      {0x216, Fdisk::LdmDiskDynamic, true, false, false, false, false, false, true, kNone},
      {0, Fdisk::LdmDiskNoName, true, false, false, false, false, true, false, kNone},
      {0, Fdisk::LdmDiskStalled, true, false, true, false, true, false, false, kNone},
      {0, Fdisk::LdmDiskMissing, true, true, false, true, false, false, false, 1},
      {0, Fdisk::LdmDiskCorrupted, true, false, false, true, false, false, false, kNone},
      {0, Fdisk::LdmDiskDynamic, false, true, false, true, false, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.flags << " state " << c.state << " present " << c.present);
    Group g;
    LdmRecord* vol = g.Volume(1);
    LdmRecord* plex = g.Plex(vol, 2, Fdisk::kLdmLayoutRaid);
    for (unsigned int col = 0; col < 3; ++col) {
      LdmRecord* dr = g.DiskRecord(10 + col, col == 1 ? c.flags : 0);
      g.Subdisk(plex, 20 + col, dr, col);
      if (col != 1) g.Disk(10 + col);
      else if (c.present) g.Disk(10 + col, c.state);
    }
    EXPECT_EQ(g.group.IsColumnFailed(vol, 1), c.columnFailed);
    EXPECT_EQ(g.group.IsColumnStalled(vol, 1), c.columnStalled);
    EXPECT_EQ(g.group.IsColumnHealthy(vol, 1), !c.columnFailed && !c.columnStalled);
    EXPECT_TRUE(g.group.IsColumnHealthy(vol, 0));
    EXPECT_EQ(g.group.GetFailedRAID5ColumnIdx(vol), c.failedColumn);
    EXPECT_EQ(g.group.IsPlexFailed(plex), c.plexFailed);
    EXPECT_EQ(g.group.IsPlexStalled(plex), c.plexStalled);
    EXPECT_EQ(g.group.IsPlexHealthy(plex), c.plexHealthy);
    EXPECT_EQ(g.group.CheckIfPlexIsValidForIo(plex), c.validForIo);
    EXPECT_EQ(g.group.FindFirstHealthyPlex(vol), c.plexHealthy ? plex : nullptr);
  }
}

TEST(LdmDiskGroup, RedundancyStallsAndTheirMarks) {
  Group g;
  LdmRecord* dr = g.DiskRecord(10, 0x200);
  LdmDisk* disk = g.Disk(10, Fdisk::LdmDiskStalled);
  LdmRecord* other = g.DiskRecord(11);
  g.Disk(11);

  LdmRecord* simple = g.Volume(1, 5);
  g.Subdisk(g.Plex(simple, 2, Fdisk::kLdmLayoutConcat), 3, dr);
  EXPECT_FALSE(g.group.IsVolumeRedundant(simple));
  EXPECT_TRUE(g.group.IsDiskNonRedundant(disk));

  LdmRecord* mirror = g.Volume(4, 6);
  LdmRecord* p1 = g.Plex(mirror, 5, Fdisk::kLdmLayoutConcat);
  LdmRecord* p2 = g.Plex(mirror, 6, Fdisk::kLdmLayoutConcat);
  g.Subdisk(p1, 7, other);
  g.Subdisk(p2, 8, dr);
  LdmRecord* raid = g.Volume(9, 7);
  raid->volumeType = 4;
  LdmRecord* rp = g.Plex(raid, 10, Fdisk::kLdmLayoutRaid);
  g.Subdisk(rp, 11, other, 0);
  LdmRecord* raidOnDisk = g.Subdisk(rp, 12, dr, 1);
  EXPECT_TRUE(g.group.IsVolumeRedundant(mirror));
  EXPECT_TRUE(g.group.IsVolumeRedundant(raid));
  EXPECT_FALSE(g.group.IsDiskNonRedundant(disk));
  EXPECT_TRUE(g.group.IsVolumeStallable(mirror));
  EXPECT_TRUE(g.group.IsVolumeStallable(raid));
  EXPECT_FALSE(g.group.IsVolumeStallable(simple));
  EXPECT_EQ(g.group.FindStalledActivablePlex(mirror, nullptr), p2);
  EXPECT_EQ(g.group.FindStalledActivablePlex(mirror, p2), nullptr);

  EXPECT_FALSE(g.group.ConvertStalledToDynamic(disk).Failed());
  EXPECT_EQ(disk->state, static_cast<unsigned int>(Fdisk::LdmDiskDynamic));
  EXPECT_EQ(p2->plexFlags, 0x2u);
  EXPECT_EQ(p1->plexFlags, 0u);
  EXPECT_EQ(raidOnDisk->subdiskFlags, 0x8u);
  EXPECT_EQ(rp->plexFlags, 0u);
  EXPECT_EQ(simple->firstChild->plexFlags, 0u);
  // The mark alone keeps the returning copy out of reads.
  EXPECT_TRUE(g.group.IsPlexStalled(p2));
  EXPECT_FALSE(g.group.CheckIfPlexIsValidForIo(p2));

  g.group.commitCounter = 0x404;
  g.group.ClearDiskSynchronize(dr);
  EXPECT_EQ(dr->diskFlags, 0u);
  EXPECT_EQ(dr->logId, 0x406u);
  g.group.ClearDiskSynchronize(dr);
  EXPECT_EQ(dr->logId, 0x406u);

  g.group.MarkRecordForRollback(mirror);
  mirror->binding = 3;
  disk->used = true;
  g.group.ClearRollbackMarks();
  g.group.ClearRecordBinding();
  g.group.ClearUsage();
  EXPECT_FALSE(mirror->rollback);
  EXPECT_EQ(mirror->binding, 0);
  EXPECT_FALSE(disk->used);
  EXPECT_FALSE(g.group.TaskSyncMirror(mirror, 0).Failed());
  // The column's disks have no sectors to rebuild it on: the rebuild says
  // so rather than answer success.
  EXPECT_TRUE(g.group.TaskSyncRAID5ColumnWait(raid, 1).Failed());
}

TEST(LdmDiskGroup, RetainableVolumes) {
  Group g;
  LdmRecord* dr = g.DiskRecord(10);
  LdmRecord* one = g.Volume(1);
  g.Subdisk(g.Plex(one, 2, Fdisk::kLdmLayoutConcat), 3, dr);
  LdmRecord* two = g.Volume(4);
  LdmRecord* p = g.Plex(two, 5, Fdisk::kLdmLayoutConcat);
  g.Subdisk(p, 6, dr);
  g.Subdisk(p, 7, dr, 0, 100);
  Fdisk::LdmVolume a;
  a.record = one;
  a.type = Fdisk::LdmVolTypeSimple;
  Fdisk::LdmVolume b = a;
  b.record = two;
  Fdisk::LdmVolume c = a;
  c.type = Fdisk::LdmVolTypeStriped;
  Fdisk::LdmVolume bare;
  EXPECT_TRUE(g.group.IsRetainableVolume(nullptr));
  EXPECT_TRUE(g.group.IsRetainableVolume(&bare));
  EXPECT_TRUE(g.group.IsRetainableVolume(&a));
  EXPECT_FALSE(g.group.IsRetainableVolume(&b));
  EXPECT_FALSE(g.group.IsRetainableVolume(&c));
}

TEST(LdmDiskGroup, StateWords) {
  const char* words[] = {"unknown", "uninitialized", "basic",   "dynamic",  "internal error",
                         "missing", "stalled",       "veritas", "corrupted", "internal error"};
  for (unsigned int s = 0; s < 10; ++s) EXPECT_STREQ(Fdisk::LdmDiskStateWord(s), words[s]) << s;
}

}  // namespace disk_group_test
