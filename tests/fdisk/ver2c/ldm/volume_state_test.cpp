// Disk spaces, volume health, layout and deletion over groups built in
// memory record by record, so that each case shows exactly the records and
// disk states it depends on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ldm/computer.h"
#include "fdisk/ver2c/ldm/disk_group.h"
#include "fdisk/ver2c/portion.h"
#include "testing/fdisk_disks.h"

namespace volume_state_test {

using Spans = std::vector<std::pair<unsigned long long, unsigned long long>>;

Spans Of(const Fdisk::LdmFreeSpaceList& list) {
  Spans out;
  for (const Fdisk::LdmFreeSpace* s = list.First(); s != nullptr; s = s->next) out.emplace_back(s->start, s->size);
  return out;
}

Spans Sorted(Spans s) {
  std::sort(s.begin(), s.end());
  return s;
}

// Adds in list order: the first span given ends up first.
void Fill(Fdisk::LdmFreeSpaceList& list, const Spans& spans) {
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) list.AddSpace(it->first, it->second);
}

// A group in memory. Disks are declared before the group, so the group goes
// first; every public area starts at sector 1000 and is 100000 long.
struct Model {
  Model() : computer(std::make_unique<Fdisk::LdmComputer>()) { group.computer = computer.get(); }

  Fdisk::LdmDisk* Disk(unsigned long long rid, unsigned int state) {
    disks.push_back(std::make_unique<Fdisk::LdmDisk>());
    Fdisk::LdmDisk* d = disks.back().get();
    d->rid = rid;
    d->state = state;
    d->publicStart = 1000;
    d->publicLength = 100000;
    d->partSpaces.AddSpace(1000, 100000);
    group.AddDisk(d);
    Record(Fdisk::LdmRecordDisk, rid, "Disk");
    return d;
  }
  Fdisk::LdmRecord* Record(unsigned int kind, unsigned long long rid, const char* name) {
    auto r = std::make_unique<Fdisk::LdmRecord>();
    r->kind = kind;
    r->rid = rid;
    std::strncpy(r->name, name, sizeof(r->name) - 1);
    return group.AdoptRecord(std::move(r));
  }
  Fdisk::LdmRecord* Volume(unsigned long long rid) {
    Fdisk::LdmRecord* v = Record(Fdisk::LdmRecordVolume, rid, "Volume1");
    v->volumeSize = 4096;
    std::memcpy(v->volumeState, "ACTIVE", 7);
    return v;
  }
  Fdisk::LdmRecord* Plex(unsigned long long rid, unsigned long long volume, unsigned char layout,
                         const char* name = "Volume1-01") {
    Fdisk::LdmRecord* p = Record(Fdisk::LdmRecordPlex, rid, name);
    p->parentRid = volume;
    p->layout = layout;
    p->stripeSize = 128;
    std::memcpy(p->plexState, "ACTIVE", 7);
    return p;
  }
  Fdisk::LdmRecord* Sub(unsigned long long rid, unsigned long long plex, unsigned long long disk,
                        unsigned long long start, unsigned long long size, unsigned long long offset = 0,
                        unsigned int column = 0) {
    Fdisk::LdmRecord* s = Record(Fdisk::LdmRecordSubdisk, rid, "Volume1-01-01");
    s->plexRid = plex;
    s->diskRid = disk;
    s->start = start;
    s->size = size;
    s->volumeOffset = offset;
    s->column = column;
    return s;
  }
  void Link() {
    group.RemoveCrossLinks();
    ASSERT_EQ(group.RebornCrossLinks(), 0u);
    for (auto& d : disks) d->GetLdmFreeSpaces();
  }
  unsigned int Count(unsigned int kind) const {
    unsigned int n = 0;
    for (const Fdisk::LdmRecord* r = group.records; r != nullptr; r = r->next) n += r->kind == kind;
    return n;
  }

  std::vector<std::unique_ptr<Fdisk::LdmDisk>> disks;
  std::unique_ptr<Fdisk::LdmComputer> computer;
  Fdisk::LdmDgAccess group;
};

TEST(LdmDiskSpaces, CuttingRegionsLeavesTheStretchesAroundThem) {
  struct Case {
    Spans before;
    unsigned long long start, size;
    Spans after;
  } cases[] = {
      {{{80, 100}}, 100, 50, {{80, 20}, {150, 30}}},
      {{{95, 10}}, 90, 20, {}},
      {{{95, 10}}, 90, 12, {{102, 3}}},
      {{{95, 20}}, 90, 12, {{102, 13}}},
      {{{10, 5}, {95, 20}}, 200, 10, {{10, 5}, {95, 20}}},
      {{{10, 5}, {95, 20}}, 15, 80, {{10, 5}, {95, 20}}},
      {{{0, 50}, {60, 40}}, 40, 30, {{0, 40}, {70, 30}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "+" << c.size);
    Fdisk::LdmFreeSpaceList list;
    Fill(list, c.before);
    list.CutRegion(c.start, c.size);
    EXPECT_EQ(Sorted(Of(list)), Sorted(c.after));
  }

  Fdisk::LdmFreeSpaceList list;
  Fill(list, {{1, 2}, {3, 4}, {5, 6}});
  EXPECT_EQ(Of(*list.Dup()), (Spans{{5, 6}, {3, 4}, {1, 2}}));
  Fdisk::LdmFreeSpace* middle = list.First()->next;
  list.RemoveSpace(middle);
  EXPECT_EQ(Of(list), (Spans{{1, 2}, {5, 6}}));
  Fdisk::LdmFreeSpace stranger;
  list.RemoveSpace(&stranger);
  EXPECT_EQ(Of(list), (Spans{{1, 2}, {5, 6}}));
  delete middle;
  list.AddSpace(0, 9);
  list.Sort();
  EXPECT_EQ(Of(list), (Spans{{0, 9}, {1, 2}, {5, 6}}));
}

TEST(LdmDiskSpaces, TheBestFreeStretchIsTheSmallestThatFitsElseTheLargest) {
  Fdisk::LdmDisk disk;
  Fill(disk.freeSpaces, {{0, 30}, {100, 12}, {200, 12}, {300, 50}});
  Fdisk::LdmFreeSpace* best = disk.FindBestFreeSpace(10, 0, 0);
  ASSERT_NE(best, nullptr);
  EXPECT_EQ(best->start, 100u);
  best = disk.FindBestFreeSpace(60, 0, 0);
  ASSERT_NE(best, nullptr);
  EXPECT_EQ(best->start, 300u);
  EXPECT_EQ(disk.FindFreeSpaceAtLocation(200), disk.freeSpaces.First()->next->next);
  EXPECT_EQ(disk.FindFreeSpaceAtLocation(201), nullptr);

  // A window clips the entries it keeps and skips the others.
  best = disk.FindBestFreeSpace(5, 310, 20);
  ASSERT_NE(best, nullptr);
  EXPECT_EQ(std::make_pair(best->start, best->size), std::make_pair(310ull, 20ull));
  best = disk.FindBestFreeSpace(5, 205, 0);
  ASSERT_NE(best, nullptr);
  EXPECT_EQ(std::make_pair(best->start, best->size), std::make_pair(205ull, 7ull));

  Fdisk::LdmDisk empty;
  EXPECT_EQ(empty.FindBestFreeSpace(1, 0, 0), nullptr);
  EXPECT_EQ(empty.BuildXSpaceList().GetCode(), Fdisk::ErrorCode::kLdmNotImplemented);
}

TEST(LdmDiskSpaces, PartitionSpacesAreClippedToThePublicAreaAndFreeSpacesLoseSubdisks) {
  Testing::MemoryDisk device(200000);
  Model m;
  Fdisk::LdmDisk* d = m.Disk(0x10, Fdisk::LdmDiskDynamic);
  d->computer = m.computer.get();
  d->id = 77;
  d->partSpaces.RemoveAll();
  const unsigned int numbers[3] = {1, 1, 1};
  auto add = [&](unsigned int disk, unsigned long long start, unsigned long long size, unsigned int type, bool empty) {
    Fdisk::PSPortion p(1,
                       std::make_unique<Fdisk::MbrLocation>(disk, start, size, size, 0, type, &device,
                                                            Fdisk::PartitionStatus::InMbr, false, numbers),
                       empty, Fdisk::SimpleDiskRestricted::IOMode::Normal);
    m.computer->portions.emplace(p.GetID(), p);
  };
  add(77, 63, 2000, 0x42, false);     // straddles the public start
  add(77, 50000, 1000, 0x07, false);  // a basic partition: not usable
  add(77, 60000, 1000, 0x07, true);   // free space of the table
  add(77, 99000, 5000, 0x42, false);  // straddles the public end
  add(78, 3000, 1000, 0x42, false);   // another disk
  add(77, 200, 300, 0x42, false);     // wholly before the public area
  d->GetLdmPartSpaces();
  EXPECT_EQ(Sorted(Of(d->partSpaces)), (Spans{{1000, 1063}, {60000, 1000}, {99000, 2000}}));

  m.Volume(0x20);
  m.Plex(0x21, 0x20, Fdisk::kLdmLayoutConcat);
  m.Sub(0x22, 0x21, 0x10, 100, 200);  // absolute 1100..1299
  m.Sub(0x23, 0x21, 0x10, 59000, 10, 200);
  m.Link();
  EXPECT_EQ(Sorted(Of(d->freeSpaces)), (Spans{{1000, 100}, {1300, 763}, {60010, 990}, {99000, 2000}}));
  EXPECT_EQ(d->GetTotalFreeSpace(), 100u + 763 + 990 + 2000);

  // A stalled disk still takes new sub-disks, so its spaces are known; a
  // basic disk's list stays as it was.
  d->state = Fdisk::LdmDiskStalled;
  d->freeSpaces.RemoveAll();
  d->GetLdmFreeSpaces();
  EXPECT_EQ(d->GetTotalFreeSpace(), 100u + 763 + 990 + 2000);
  d->state = Fdisk::LdmDiskBasic;
  d->freeSpaces.RemoveAll();
  d->freeSpaces.AddSpace(5, 5);
  d->GetLdmFreeSpaces();
  EXPECT_EQ(Of(d->freeSpaces), (Spans{{5, 5}}));
}

TEST(LdmDiskSpaces, BackupSectorsAreTheHeaderSectorAndThePrivateArea) {
  Fdisk::LdmDisk mbr;
  mbr.privateStart = 5000;
  mbr.privateLength = 2048;
  std::list<unsigned long long> sectors = mbr.GetBackupSectors();
  ASSERT_EQ(sectors.size(), 2049u);
  EXPECT_EQ(sectors.front(), 6u);
  EXPECT_EQ(*std::next(sectors.begin()), 5000u);
  EXPECT_EQ(sectors.back(), 7047u);
  EXPECT_TRUE(std::is_sorted(std::next(sectors.begin()), sectors.end()));
  mbr.gpt = true;
  sectors = mbr.GetBackupSectors();
  ASSERT_EQ(sectors.size(), 2048u);
  EXPECT_EQ(sectors.front(), 5000u);
}

TEST(LdmVolumeState, HealthFollowsTheDisksUnderEachKindOfVolume) {
  using State = unsigned int;
  constexpr State D = Fdisk::LdmDiskDynamic, S = Fdisk::LdmDiskStalled, M = Fdisk::LdmDiskMissing;
  struct Case {
    const char* what;
    unsigned char layout;
    unsigned int plexes;
    std::vector<State> disks;
    // (plex, disk index, column) per sub-disk; disk index 9 names no disk.
    std::vector<std::tuple<unsigned int, unsigned int, unsigned int>> subs;
    unsigned int health;
  } cases[] = {
      {"simple on a stalled disk", Fdisk::kLdmLayoutConcat, 1, {S}, {{0, 0, 0}}, 1},
      {"simple on a missing disk", Fdisk::kLdmLayoutConcat, 1, {M}, {{0, 0, 0}}, 3},
      {"spanned on a disk the group lacks", Fdisk::kLdmLayoutConcat, 1, {D}, {{0, 0, 0}, {0, 9, 0}}, 0},
      {"simple without plexes", Fdisk::kLdmLayoutConcat, 0, {D}, {}, 0},
      {"striped, healthy", Fdisk::kLdmLayoutStripe, 1, {D, D}, {{0, 0, 0}, {0, 1, 1}}, 1},
      {"mirror with a stalled plex", Fdisk::kLdmLayoutConcat, 2, {S, D}, {{0, 0, 0}, {1, 1, 0}}, 2},
      {"mirror with both halves gone", Fdisk::kLdmLayoutConcat, 2, {M, S}, {{0, 0, 0}, {1, 1, 0}}, 3},
      {"mirror, healthy", Fdisk::kLdmLayoutConcat, 2, {D, D}, {{0, 0, 0}, {1, 1, 0}}, 1},
      {"parity, two sub-disks of one failed disk", Fdisk::kLdmLayoutRaid, 1, {M, D, D},
       {{0, 0, 0}, {0, 0, 0}, {0, 1, 1}, {0, 2, 2}}, 2},
      {"parity, two members missing", Fdisk::kLdmLayoutRaid, 1, {M, M, D}, {{0, 0, 0}, {0, 1, 1}, {0, 2, 2}}, 3},
      {"parity, two columns on one missing disk", Fdisk::kLdmLayoutRaid, 1, {M, D}, {{0, 0, 0}, {0, 0, 1}, {0, 1, 2}}, 3},
      {"parity, healthy", Fdisk::kLdmLayoutRaid, 1, {D, D, D}, {{0, 0, 0}, {0, 1, 1}, {0, 2, 2}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Model m;
    for (std::size_t i = 0; i < c.disks.size(); ++i) m.Disk(0x100 + i, c.disks[i]);
    Fdisk::LdmRecord* v = m.Volume(0x20);
    for (unsigned int p = 0; p < c.plexes; ++p) m.Plex(0x30 + p, 0x20, c.layout, p == 0 ? "Volume1-01" : "Volume1-02");
    unsigned long long rid = 0x40;
    for (const auto& [plex, disk, column] : c.subs) {
      // A disk record without a disk object stands for a disk the group lacks.
      if (disk == 9 && m.group.FindByRid(0x109) == nullptr) m.Record(Fdisk::LdmRecordDisk, 0x109, "Ghost");
      m.Sub(rid, 0x30 + plex, 0x100 + disk, (rid - 0x40) * 100, 100, 0, column);
      ++rid;
    }
    m.Link();
    EXPECT_EQ(m.group.GetVolumeState(v), c.health);
  }
}

TEST(LdmVolumeState, SynchronisationStateAndItsClearing) {
  Model m;
  m.Disk(0x100, Fdisk::LdmDiskDynamic);
  Fdisk::LdmRecord* v = m.Volume(0x20);
  Fdisk::LdmRecord* p = m.Plex(0x30, 0x20, Fdisk::kLdmLayoutConcat);
  Fdisk::LdmRecord* s = m.Sub(0x40, 0x30, 0x100, 0, 100);
  m.Link();
  EXPECT_EQ(m.group.GetVolumeStateEx(v), 0u);
  EXPECT_TRUE(m.group.IsVolumeSynchronized(v));
  std::memcpy(v->volumeState, "SYNCING", 8);
  EXPECT_EQ(m.group.GetVolumeStateEx(v), 1u);
  std::memcpy(v->volumeState, "ACTIVEX", 8);
  EXPECT_EQ(m.group.GetVolumeStateEx(v), 0u);
  EXPECT_FALSE(m.group.IsVolumeSynchronized(v));
  std::memcpy(v->volumeState, "OTHER", 6);
  EXPECT_EQ(m.group.GetVolumeStateEx(v), 2u);
  p->plexFlags = 0x8 | 0x1;
  s->subdiskFlags = 0x8;
  std::memcpy(p->plexState, "STALE", 6);
  m.group.commitCounter = 100;
  m.group.ClearVolumeSynchronize(v);
  EXPECT_TRUE(m.group.IsVolumeSynchronized(v));
  EXPECT_EQ(p->plexFlags, 0x1u);
  EXPECT_EQ(s->subdiskFlags, 0u);
  EXPECT_GT(v->commitId, p->commitId);
  EXPECT_GT(p->commitId, s->commitId);
  EXPECT_GT(s->commitId, 100u);

  const unsigned char raw[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::memcpy(v->volumeGuid, raw, 16);
  Common::GuidTemplate<Common::LittleEndian> g;
  m.group.GetVolumeGuid(g, v);
  const unsigned char expected[16] = {4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(std::memcmp(g.Bytes(), expected, 16), 0);
  EXPECT_EQ(m.group.FindVolumeByGuidEx(g), v);
}

TEST(LdmVolumeState, TheLayoutListsEverySubdiskWithWhereItLies) {
  Model m;
  m.Disk(0x100, Fdisk::LdmDiskDynamic);
  m.Disk(0x101, Fdisk::LdmDiskMissing);
  Fdisk::LdmRecord* v = m.Volume(0x20);
  m.Plex(0x30, 0x20, Fdisk::kLdmLayoutConcat, "Volume1-01");
  Fdisk::LdmRecord* second = m.Plex(0x31, 0x20, Fdisk::kLdmLayoutConcat, "Volume1-x7");
  m.Sub(0x40, 0x30, 0x100, 500, 100, 0);
  m.Sub(0x41, 0x31, 0x101, 700, 100, 0);
  m.Link();

  unsigned int count = 0;
  ASSERT_TRUE(m.group.GetVolumeLayout(v, nullptr, count).IsSuccess());
  EXPECT_EQ(count, 2u);
  Fdisk::LdmVolLayout entries[2];
  count = 1;
  Common::Error e = m.group.GetVolumeLayout(v, entries, count);
  EXPECT_EQ(e.GetCode(), Fdisk::ErrorCode::kLdmNoSpace);
  EXPECT_EQ(count, 2u);
  ASSERT_TRUE(m.group.GetVolumeLayout(v, entries, count).IsSuccess());
  std::sort(entries, entries + 2, [](const auto& a, const auto& b) { return a.plexIndex < b.plexIndex; });
  EXPECT_EQ(entries[0].disk, m.disks[0].get());
  EXPECT_EQ(entries[0].start, 1500u);
  EXPECT_TRUE(entries[0].present);
  EXPECT_EQ(entries[0].diskState, 3u);
  EXPECT_EQ(entries[0].plexIndex, 1u);
  EXPECT_EQ(entries[1].start, 700u);  // relative: the disk is missing
  EXPECT_FALSE(entries[1].present);
  EXPECT_EQ(entries[1].diskState, 5u);
  EXPECT_EQ(entries[1].plexIndex, 7u);
  EXPECT_EQ(m.group.GetPlexByPlexIdx(v, 7), second);
  EXPECT_EQ(m.group.GetPlexByPlexIdx(v, 3), nullptr);
  EXPECT_EQ(m.group.GetDiskVolPlexIndex(v, 0x101), 7u);
  EXPECT_EQ(m.group.GetDiskVolPlexIndex(v, 0x555), 0u);

  // A plex still to be synchronised is stale while the other can serve;
  // when neither can, it is the only copy there is.
  second->plexFlags = 0x8;
  ASSERT_TRUE(m.group.GetVolumeLayout(v, entries, count).IsSuccess());
  for (const auto& entry : entries) EXPECT_EQ(entry.plexStalled, entry.plexIndex == 7 ? 1u : 0u);
  m.group.FindByRid(0x30)->plexFlags = 0x8;
  ASSERT_TRUE(m.group.GetVolumeLayout(v, entries, count).IsSuccess());
  for (const auto& entry : entries) EXPECT_EQ(entry.plexStalled, 0u);

  // A sub-disk on a disk the group does not hold.
  m.Record(Fdisk::LdmRecordDisk, 0x102, "Ghost");
  m.Sub(0x42, 0x30, 0x102, 0, 10, 100);
  m.Link();
  count = 3;
  Fdisk::LdmVolLayout three[3];
  EXPECT_EQ(m.group.GetVolumeLayout(v, three, count).GetCode(), Fdisk::ErrorCode::kLdmDbCorrupted);
}

TEST(LdmVolumeState, AStalledParityColumnIsStaleWhileTheParityCanStandIn) {
  Model m;
  for (unsigned int i = 0; i < 3; ++i) m.Disk(0x100 + i, Fdisk::LdmDiskDynamic);
  Fdisk::LdmRecord* v = m.Volume(0x20);
  m.Plex(0x30, 0x20, Fdisk::kLdmLayoutRaid);
  Fdisk::LdmRecord* subs[3];
  for (unsigned int i = 0; i < 3; ++i) subs[i] = m.Sub(0x40 + i, 0x30, 0x100 + i, 0, 100, 0, i);
  m.Link();
  subs[1]->subdiskFlags = 0x8;
  unsigned int count = 3;
  Fdisk::LdmVolLayout entries[3];
  ASSERT_TRUE(m.group.GetVolumeLayout(v, entries, count).IsSuccess());
  for (const auto& e : entries) EXPECT_EQ(e.plexStalled, e.columnIndex == 1 ? 1u : 0u);
  subs[2]->subdiskFlags = 0x8;
  ASSERT_TRUE(m.group.GetVolumeLayout(v, entries, count).IsSuccess());
  for (const auto& e : entries) EXPECT_EQ(e.plexStalled, 0u);
}

TEST(LdmVolumeState, DeletionGivesTheExtentsBackToTheFreeSpaces) {
  Model m;
  Fdisk::LdmDisk* a = m.Disk(0x100, Fdisk::LdmDiskDynamic);
  Fdisk::LdmDisk* b = m.Disk(0x101, Fdisk::LdmDiskDynamic);
  Fdisk::LdmDisk* c = m.Disk(0x102, Fdisk::LdmDiskDynamic);
  // A spanned volume over a and b, a three-column parity volume, and a
  // two-plex mirror over a and c.
  Fdisk::LdmRecord* spanned = m.Volume(0x20);
  m.Plex(0x21, 0x20, Fdisk::kLdmLayoutConcat);
  m.Sub(0x22, 0x21, 0x100, 0, 100, 0);
  m.Sub(0x23, 0x21, 0x101, 0, 100, 100);
  Fdisk::LdmRecord* parity = m.Volume(0x30);
  Fdisk::LdmRecord* parityPlex = m.Plex(0x31, 0x30, Fdisk::kLdmLayoutRaid);
  parityPlex->columnCount = 3;
  for (unsigned int i = 0; i < 3; ++i) m.Sub(0x32 + i, 0x31, 0x100 + i, 1000, 100, 0, i);
  Fdisk::LdmRecord* mirror = m.Volume(0x40);
  m.Plex(0x41, 0x40, Fdisk::kLdmLayoutConcat, "Volume1-01");
  m.Plex(0x42, 0x40, Fdisk::kLdmLayoutConcat, "Volume1-02");
  m.Sub(0x43, 0x41, 0x100, 2000, 100, 0);
  m.Sub(0x44, 0x42, 0x102, 2000, 100, 0);
  m.Link();
  for (Fdisk::LdmRecord* v : {spanned, parity, mirror}) new Fdisk::LdmVolume(v, &m.group);
  EXPECT_EQ(a->GetTotalFreeSpace(), 100000u - 300);
  EXPECT_EQ(m.group.GetVolumeType(mirror), Fdisk::LdmVolTypeMirror);

  m.group.DeleteVolume(spanned, 0);
  EXPECT_EQ(m.group.FindByRid(0x20), nullptr);
  EXPECT_EQ(m.group.FindByRid(0x23), nullptr);
  EXPECT_EQ(m.computer->FindVolumeByInternalInfo(spanned, &m.group), nullptr);
  EXPECT_EQ(a->GetTotalFreeSpace(), 100000u - 200);
  EXPECT_EQ(Sorted(Of(b->freeSpaces)), (Spans{{1000, 1000}, {2100, 98900}}));

  // The parity volume survives one lost column and goes with the second.
  ASSERT_TRUE(m.group.RemoveVolumeFromDisk(parity, 0x102).IsSuccess());
  EXPECT_EQ(m.group.FindByRid(0x30), parity);
  EXPECT_EQ(m.group.FindByRid(0x34), nullptr);
  EXPECT_EQ(c->GetTotalFreeSpace(), 100000u - 100);
  ASSERT_TRUE(m.group.RemoveVolumeFromDisk(parity, 0x101).IsSuccess());
  EXPECT_EQ(m.group.FindByRid(0x30), nullptr);
  EXPECT_EQ(m.group.FindByRid(0x32), nullptr);
  EXPECT_EQ(b->GetTotalFreeSpace(), 100000u);

  // The mirror keeps its second plex when the first one's disk goes.
  ASSERT_TRUE(m.group.RemoveVolumeFromDisk(mirror, 0x100).IsSuccess());
  EXPECT_EQ(m.group.FindByRid(0x40), mirror);
  EXPECT_EQ(m.group.FindByRid(0x41), nullptr);
  EXPECT_EQ(mirror->firstChild, m.group.FindByRid(0x42));
  EXPECT_EQ(a->GetTotalFreeSpace(), 100000u);
  ASSERT_TRUE(m.group.RemoveVolumeFromDisk(mirror, 0x102).IsSuccess());
  EXPECT_EQ(m.group.FindByRid(0x40), nullptr);
  EXPECT_EQ(m.Count(Fdisk::LdmRecordVolume) + m.Count(Fdisk::LdmRecordPlex) + m.Count(Fdisk::LdmRecordSubdisk), 0u);
  EXPECT_EQ(m.computer->volumes, nullptr);
  EXPECT_EQ(m.group.volumes, nullptr);
  EXPECT_EQ(c->GetTotalFreeSpace(), 100000u);
}

}  // namespace volume_state_test
