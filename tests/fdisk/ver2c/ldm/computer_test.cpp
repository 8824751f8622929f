#include "fdisk/ver2c/ldm/computer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fdisk/ver2c/ldm/trace_log.h"
#include "testing/recording_trace_sink.h"

namespace computer_test {

using Fdisk::LdmComputer;
using Fdisk::LdmDgAccess;
using Fdisk::LdmDisk;
using Fdisk::LdmRecord;
using Fdisk::LdmVolume;

const char kHost[] = "11111111-2222-3333-4444-555555555555";

LdmDisk* NewDisk(unsigned int number, unsigned long long rid, const LdmDgAccess& group) {
  auto* d = new LdmDisk;
  d->number = number;
  d->id = 1000 + number;
  d->rid = rid;
  d->state = Fdisk::LdmDiskDynamic;
  std::memcpy(d->hostGuid, group.hostGuid, sizeof(d->hostGuid));
  std::memcpy(d->groupGuid, group.groupGuid, sizeof(d->groupGuid));
  std::memcpy(d->groupName, group.groupName, sizeof(d->groupName));
  d->freeSpaces.AddSpace(50, 5);
  d->freeSpaces.AddSpace(10, 20);
  return d;
}

// A computer with two groups: the first a mirror over disks 1 and 2, the
// second a simple volume on disk 3.
struct Machine {
  Machine() {
    computer.SetHostGuid(kHost);
    for (int i = 0; i < 2; ++i) {
      auto* g = new LdmDgAccess(i == 0 ? "First" : "Second", &computer);
      g->groupIndex = static_cast<unsigned int>(i + 1);
      computer.AddGroup(g);
      group[i] = g;
    }
    computer.AddDisk(NewDisk(1, 0x500, *group[0]));
    computer.AddDisk(NewDisk(2, 0x501, *group[0]));
    computer.AddDisk(NewDisk(3, 0x600, *group[1]));
    for (LdmDisk* d = computer.disks; d != nullptr; d = d->nextInComputer)
      computer.FindGroupByDisk(d)->AddDisk(d);
    group[0]->primaryDisk = group[0]->FindLdmDiskByRid(0x501);

    LdmDgAccess& g = *group[0];
    LdmRecord* vol = Add(g, Fdisk::LdmRecordVolume, 0x510);
    vol->volumeNumber = 5;
    for (unsigned long long p = 0; p < 2; ++p) {
      LdmRecord* plex = Add(g, Fdisk::LdmRecordPlex, 0x520 + p);
      plex->layout = Fdisk::kLdmLayoutConcat;
      plex->parent = vol;
      plex->nextSibling = vol->firstChild;
      vol->firstChild = plex;
      ++vol->childCount;
      LdmRecord* sd = Add(g, Fdisk::LdmRecordSubdisk, 0x530 + p);
      sd->parent = plex;
      sd->diskRid = 0x500 + p;
      plex->firstChild = sd;
      plex->childCount = 1;
    }
    auto* v = new LdmVolume;
    v->group = &g;
    v->record = vol;
    v->rid = vol->rid;
    std::strcpy(v->name, "Volume1");
    g.volumes = v;
    computer.AddVolume(v);
    auto* w = new LdmVolume;
    w->group = group[1];
    w->record = group[1]->records;
    w->rid = w->record->rid;
    std::strcpy(w->name, "Volume2");
    group[1]->volumes = w;
    computer.AddVolume(w);
  }
  static LdmRecord* Add(LdmDgAccess& g, unsigned int kind, unsigned long long rid) {
    auto r = std::make_unique<LdmRecord>();
    r->kind = kind;
    r->rid = rid;
    return g.AdoptRecord(std::move(r));
  }

  LdmComputer computer;
  LdmDgAccess* group[2] = {};
};

template <typename T, typename Next>
std::vector<const T*> Walk(const T* head, Next next) {
  std::vector<const T*> items;
  for (const T* p = head; p != nullptr; p = next(p)) items.push_back(p);
  return items;
}

TEST(LdmComputer, VolumesAreNumberedFromZero) {
  LdmComputer computer;
  auto* a = new LdmVolume;
  auto* b = new LdmVolume;
  auto* c = new LdmVolume;
  c->number = 42;
  computer.AddVolume(a);
  computer.AddVolume(b);
  computer.AddVolumeNoNum(c);
  EXPECT_EQ(a->number, 0u);
  EXPECT_EQ(b->number, 1u);
  EXPECT_EQ(c->number, 42u);
  EXPECT_EQ(computer.volumes, c);
  EXPECT_EQ(computer.volumeCounter, 2u);
  computer.Clear();
  EXPECT_EQ(computer.volumes, nullptr);
  EXPECT_EQ(computer.volumeCounter, 0u);
}

TEST(LdmComputer, NewGroupFromScratch) {
  Fdisk::LdmSetGuidSource([](unsigned char* g) {
    for (int i = 0; i < 16; ++i) g[i] = static_cast<unsigned char>(0xA0 + i);
  });
  LdmComputer computer;
  computer.SetHostGuid(kHost);
  LdmDgAccess* existing = new LdmDgAccess("Old", &computer);
  computer.AddGroup(existing);
  EXPECT_EQ(computer.GetRootDg(), nullptr);
  LdmDgAccess* made = nullptr;
  EXPECT_FALSE(computer.CreateNewRawDgFromScratch(nullptr, &made).Failed());
  Fdisk::LdmSetGuidSource({});
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(computer.groups, made);
  EXPECT_EQ(made->next, existing);
  EXPECT_STREQ(made->groupName, "OrvantaDg0");
  EXPECT_EQ(made->groupIndex, 1u);
  EXPECT_TRUE(made->rootLike);
  EXPECT_EQ(computer.GetRootDg(), made);
  EXPECT_EQ(made->disks, nullptr);
  const char zeros[65] = {};
  EXPECT_EQ(std::memcmp(computer.hostGuid, zeros, 65), 0);
  EXPECT_EQ(std::memcmp(made->hostGuid, zeros, 65), 0);
  EXPECT_STREQ(made->groupGuid, "a3a2a1a0-a5a4-a7a6-a8a9-aaabacadaeaf");
  EXPECT_EQ(computer.FindGroupByGuidEx(made->GetGroupGuid()), made);
  // The group's own record takes the first RID and commit id.
  ASSERT_NE(made->records, nullptr);
  EXPECT_EQ(made->records->kind, static_cast<unsigned int>(Fdisk::LdmRecordDiskGroup));
  EXPECT_EQ(made->records->rid, 1028u);
  EXPECT_EQ(made->nextRid, 1029u);
  EXPECT_EQ(made->records->logId, 1030u);
  EXPECT_FALSE(computer.IfNoneGroupsExist());
}

TEST(LdmComputer, GroupOfADiskComparesFullWidths) {
  Machine m;
  LdmDisk probe;
  std::memcpy(probe.hostGuid, m.group[1]->hostGuid, 65);
  std::memcpy(probe.groupGuid, m.group[1]->groupGuid, 65);
  std::memcpy(probe.groupName, m.group[1]->groupName, 32);
  EXPECT_EQ(m.computer.FindGroupByDisk(&probe), m.group[1]);
  probe.groupName[30] = 'x';  // behind the terminator
  EXPECT_STREQ(probe.groupName, "Second");
  EXPECT_EQ(m.computer.FindGroupByDisk(&probe), nullptr);
  EXPECT_EQ(m.computer.FindDiskByNumber(2)->rid, 0x501u);
  EXPECT_EQ(m.computer.FindDiskByLuid(1003)->number, 3u);
  EXPECT_EQ(m.computer.FindDiskByLuid(7), nullptr);
  m.group[0]->records->luid = 99;
  EXPECT_EQ(m.computer.FindGroupByPortionLuid(99), nullptr);  // not a volume record
  m.group[0]->FindByRid(0x510)->luid = 99;
  EXPECT_EQ(m.computer.FindGroupByPortionLuid(99), m.group[0]);
}

TEST(LdmComputer, CloneIsDeepAndReversesTheLists) {
  Machine m;
  std::unique_ptr<LdmComputer> copy(m.computer.InternalClone());
  auto nextDisk = [](const LdmDisk* d) { return d->nextInComputer; };
  auto nextGroup = [](const LdmDgAccess* g) { return g->next; };
  auto nextVolume = [](const LdmVolume* v) { return v->nextInComputer; };
  std::vector<unsigned int> srcDisks, copyDisks;
  for (const LdmDisk* d : Walk(m.computer.disks, nextDisk)) srcDisks.push_back(d->number);
  for (const LdmDisk* d : Walk(copy->disks, nextDisk)) copyDisks.push_back(d->number);
  EXPECT_EQ(srcDisks, (std::vector<unsigned int>{3, 2, 1}));
  EXPECT_EQ(copyDisks, (std::vector<unsigned int>{1, 2, 3}));
  std::vector<std::string> copyGroups;
  for (const LdmDgAccess* g : Walk(copy->groups, nextGroup)) copyGroups.push_back(g->groupName);
  EXPECT_EQ(copyGroups, (std::vector<std::string>{"First", "Second"}));
  std::vector<unsigned int> copyVolumes;
  for (const LdmVolume* v : Walk(copy->volumes, nextVolume)) copyVolumes.push_back(v->number);
  EXPECT_EQ(copyVolumes, (std::vector<unsigned int>{0, 1}));
  EXPECT_EQ(copy->volumeCounter, 2u);
  EXPECT_EQ(std::string(copy->hostGuid), kHost);
  for (const LdmDgAccess* g : Walk(m.computer.groups, nextGroup)) EXPECT_EQ(g->cloneLink, nullptr);

  // Every link of the copy points into the copy.
  LdmDgAccess* first = copy->groups;
  ASSERT_STREQ(first->groupName, "First");
  EXPECT_EQ(first->computer, copy.get());
  ASSERT_NE(first->primaryDisk, nullptr);
  EXPECT_EQ(first->primaryDisk->rid, 0x501u);
  EXPECT_EQ(first->primaryDisk->computer, copy.get());
  EXPECT_NE(first->primaryDisk, m.group[0]->primaryDisk);
  EXPECT_EQ(first->FindLdmDiskByRid(0x500)->group, first);
  EXPECT_EQ(first->FindLdmDiskByRid(0x600), nullptr);
  EXPECT_EQ(first->FindLdmDiskByRid(0x500)->GetTotalFreeSpace(), 25u);
  LdmRecord* vol = first->FindByRid(0x510);
  ASSERT_NE(vol, nullptr);
  EXPECT_NE(vol, m.group[0]->FindByRid(0x510));
  EXPECT_EQ(first->GetLdmInternalVolumeType(vol), Fdisk::LdmVolTypeMirror);
  EXPECT_EQ(vol->firstChild, first->FindByRid(0x521));
  EXPECT_EQ(vol->firstChild->nextSibling, first->FindByRid(0x520));
  EXPECT_EQ(first->FindByRid(0x530)->parent, first->FindByRid(0x520));
  std::vector<unsigned long long> srcRids, copyRids;
  for (const LdmRecord* r = m.group[0]->records; r != nullptr; r = r->next) srcRids.push_back(r->rid);
  for (const LdmRecord* r = first->records; r != nullptr; r = r->next) copyRids.push_back(r->rid);
  EXPECT_EQ(copyRids, srcRids);
  const LdmVolume* v = copy->FindVolumeByInternalInfo(vol, first);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(first->FindLdmVolumeByRid(0x510), v);
  EXPECT_STREQ(v->name, "Volume1");

  // The copy lives on alone.
  m.computer.Clear();
  EXPECT_EQ(first->FindByRid(0x531)->parent->parent, vol);
}

TEST(LdmComputer, RemovedVolumeObjectsAreHandedBack) {
  Machine m;
  LdmRecord* vol = m.group[0]->FindByRid(0x510);
  std::unique_ptr<LdmVolume> taken(m.computer.FindVolumeByInternalInfo(vol, m.group[0]));
  ASSERT_TRUE(taken);
  m.computer.RemoveVolumeObject(vol, m.group[0]);
  EXPECT_EQ(m.computer.FindVolumeByInternalInfo(vol, m.group[0]), nullptr);
  m.computer.RemoveVolumeObject(vol, m.group[0]);
  m.group[0]->volumes = nullptr;
}

TEST(LdmComputer, ListingsAndRootMarks) {
  Machine m;
  m.computer.FindDiskByNumber(2)->state = Fdisk::LdmDiskNoName;
  auto* stray = new LdmDisk;
  stray->number = 0x1A;
  stray->state = 12;
  m.computer.AddDisk(stray);
  Testing::RecordingTraceSink trace;
  Fdisk::LdmShowDisk(&m.computer);
  Fdisk::LdmShowVol(&m.computer);
  m.computer.MarkAllGroupsRootLike();
  std::vector<std::string> lines;
  for (const auto& e : trace.Events(Common::kEventDebug, Fdisk::TraceModule::kLdm)) lines.push_back(e.text);
  const std::vector<std::string> expected = {
      "-------- Disk Objects --------",
      "DISK: 1a 'internal error' dgaidx=0",
      "DISK: 3 'dynamic' dgaidx=2",
      "DISK: 2 'internal error' dgaidx=1",
      "DISK: 1 'dynamic' dgaidx=1",
      "------ Volumes Objects ------",
      "VOLUME: 00000001: 404 'Volume2'",
      "VOLUME: 00000000: 510 'Volume1'",
      "LDM initialization complete",
      "Mark All groups as Root Like Dgs",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(m.group[0]->rootLike);
  EXPECT_TRUE(m.group[1]->rootLike);
}

}  // namespace computer_test
