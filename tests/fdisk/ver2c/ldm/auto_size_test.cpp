// The automatic layout of new volumes, mirrors and growths over a group in
// memory whose disks offer given amounts of free space.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ldm/computer.h"
#include "fdisk/ver2c/ldm/disk_group.h"

namespace auto_size_test {

// One answered entry: disk RID, size, plex, column.
struct Entry {
  unsigned long long disk, size;
  unsigned int plex, column;
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << "{" << e.disk << "," << e.size << "," << e.plex << "," << e.column << "}";
}

// Disks with RIDs 1, 2, ... in list order, each with a public area at
// sector 1000 that is all free.
struct Model {
  explicit Model(const std::vector<unsigned long long>& free, unsigned int state = Fdisk::LdmDiskDynamic)
      : computer(std::make_unique<Fdisk::LdmComputer>()) {
    group.computer = computer.get();
    // The group's list is newest first: the last disk goes in first.
    for (std::size_t i = free.size(); i-- > 0;) {
      disks.push_back(std::make_unique<Fdisk::LdmDisk>());
      Fdisk::LdmDisk* d = disks.back().get();
      d->rid = i + 1;
      d->state = state;
      d->publicStart = 1000;
      d->publicLength = 100000;
      d->partSpaces.AddSpace(1000, free[i]);
      group.AddDisk(d);
      Record(Fdisk::LdmRecordDisk, d->rid, ("Disk" + std::to_string(i + 1)).c_str());
    }
  }
  Fdisk::LdmRecord* Record(unsigned int kind, unsigned long long rid, const char* name) {
    auto r = std::make_unique<Fdisk::LdmRecord>();
    r->kind = kind;
    r->rid = rid;
    std::strncpy(r->name, name, sizeof(r->name) - 1);
    return group.AdoptRecord(std::move(r));
  }
  Fdisk::LdmRecord* Volume(unsigned long long rid, unsigned long long size) {
    Fdisk::LdmRecord* v = Record(Fdisk::LdmRecordVolume, rid, "Volume1");
    v->volumeSize = size;
    std::memcpy(v->volumeState, "ACTIVE", 7);
    return v;
  }
  Fdisk::LdmRecord* Plex(unsigned long long rid, unsigned long long volume, unsigned char layout, const char* name,
                         unsigned int columns = 0) {
    Fdisk::LdmRecord* p = Record(Fdisk::LdmRecordPlex, rid, name);
    p->parentRid = volume;
    p->layout = layout;
    p->stripeSize = 128;
    p->columnCount = columns;
    std::memcpy(p->plexState, "ACTIVE", 7);
    return p;
  }
  void Sub(unsigned long long rid, unsigned long long plex, unsigned long long disk, unsigned long long start,
           unsigned long long size, unsigned long long offset = 0, unsigned int column = 0) {
    Fdisk::LdmRecord* s = Record(Fdisk::LdmRecordSubdisk, rid, "Volume1-01-01");
    s->plexRid = plex;
    s->diskRid = disk;
    s->start = start;
    s->size = size;
    s->volumeOffset = offset;
    s->column = column;
  }
  void Link() {
    group.RemoveCrossLinks();
    ASSERT_EQ(group.RebornCrossLinks(), 0u);
    for (auto& d : disks) d->GetLdmFreeSpaces();
  }

  std::vector<std::unique_ptr<Fdisk::LdmDisk>> disks;
  std::unique_ptr<Fdisk::LdmComputer> computer;
  Fdisk::LdmDgAccess group;
};

// The answer as entries, or empty with `code` the failure's code.
// `out` and `count` are read after the call that fills them.
std::vector<Entry> Answer(const Common::Error& error, Fdisk::LdmRequestSpace*& out, const unsigned int& count,
                          unsigned int& code) {
  code = error.Failed() ? error.GetCode() : 0;
  std::vector<Entry> entries;
  if (error.Failed()) {
    EXPECT_EQ(out, nullptr) << "a failure stores no array";
    return entries;
  }
  for (unsigned int i = 0; i < count; ++i)
    entries.push_back({out[i].diskRid, out[i].size, out[i].plexIndex, out[i].columnIndex});
  delete[] out;
  return entries;
}

TEST(LdmAutoSize, CreateLaysOutEachKind) {
  struct Case {
    const char* what;
    std::vector<unsigned long long> free;
    Fdisk::LdmVolType type;
    unsigned long long size;
    unsigned int mirrors, flags;
    std::vector<Entry> expected;  // empty: fails with 0x109017
  };
  const Case cases[] = {
      {"simple: the first disk that holds it", {50, 300, 400}, Fdisk::LdmVolTypeSimple, 100, 0, 0, {{2, 100, 0, 0}}},
      {"simple, best fit: the smallest that holds it",
       {500, 300, 400},
       Fdisk::LdmVolTypeSimple,
       100,
       0,
       1,
       {{2, 100, 0, 0}}},
      {"simple larger than every disk", {50, 60}, Fdisk::LdmVolTypeSimple, 100, 0, 0, {}},
      // A size one disk holds takes no empty member on the other.
      {"spanned that fits on one disk", {300, 50}, Fdisk::LdmVolTypeSpanned, 100, 0, 0, {{1, 100, 0, 0}}},
      {"spanned spread evenly", {300, 50}, Fdisk::LdmVolTypeSpanned, 100, 0, 2, {{1, 50, 0, 0}, {2, 50, 0, 0}}},
      {"spanned over whole disks, the rest on the first that holds it",
       {100, 300, 50},
       Fdisk::LdmVolTypeSpanned,
       380,
       0,
       0,
       {{1, 80, 0, 0}, {2, 300, 0, 0}}},
      {"spanned larger than the group", {100, 50}, Fdisk::LdmVolTypeSpanned, 151, 0, 0, {}},
      {"spanned on one disk only", {500}, Fdisk::LdmVolTypeSpanned, 100, 0, 0, {}},
      {"striped: two columns of 512",
       {600, 600, 300, 100},
       Fdisk::LdmVolTypeStriped,
       1000,
       0,
       0,
       {{1, 512, 0, 0}, {2, 512, 0, 1}}},
      {"striped, most columns first: the same two",
       {600, 600, 300, 100},
       Fdisk::LdmVolTypeStriped,
       1000,
       0,
       2,
       {{1, 512, 0, 0}, {2, 512, 0, 1}}},
      {"striped, most columns first, when four hold it",
       {600, 600, 300, 300},
       Fdisk::LdmVolTypeStriped,
       1000,
       0,
       2,
       {{1, 256, 0, 0}, {2, 256, 0, 1}, {3, 256, 0, 2}, {4, 256, 0, 3}}},
      {"RAID-5 on two disks", {5000, 5000}, Fdisk::LdmVolTypeParity, 1000, 0, 0, {}},
      {"RAID-5 on three disks: the size over two data columns",
       {5000, 5000, 5000},
       Fdisk::LdmVolTypeParity,
       1000,
       0,
       0,
       {{1, 512, 0, 0}, {2, 512, 0, 1}, {3, 512, 0, 2}}},
      {"mirror with one disk that holds it", {5000, 50}, Fdisk::LdmVolTypeMirror, 1000, 1, 0, {}},
      {"mirror: a copy per disk",
       {5000, 50, 2000},
       Fdisk::LdmVolTypeMirror,
       1000,
       1,
       0,
       {{1, 1000, 0, 0}, {3, 1000, 1, 0}}},
      {"mirror of stripes: two plexes of two columns",
       {600, 600, 600, 600},
       Fdisk::LdmVolTypeMirrorOfStripes,
       1000,
       1,
       0,
       {{1, 512, 0, 0}, {2, 512, 0, 1}, {3, 512, 1, 0}, {4, 512, 1, 1}}},
      {"mirror of stripes on three disks", {600, 600, 600}, Fdisk::LdmVolTypeMirrorOfStripes, 100, 1, 0, {}},
      {"unknown type", {600, 600}, Fdisk::LdmVolTypeUnknown, 100, 0, 0, {}},
  };
  for (const Case& c : cases) {
    Model m(c.free);
    m.Link();
    Fdisk::LdmRequestSpace* out = nullptr;
    unsigned int count = 0, code = 0;
    const Common::Error e = m.group.AutoSizeCreateVolume(c.type, c.size, c.mirrors, 128, nullptr, 0, c.flags, &out,
                                                         &count);
    EXPECT_EQ(Answer(e, out, count, code), c.expected) << c.what;
    EXPECT_EQ(code, c.expected.empty() ? Fdisk::ErrorCode::kLdmNoAutoRequest : 0u) << c.what;
  }
}

TEST(LdmAutoSize, OnlyDynamicUnnamedAndStalledDisksGiveSpace) {
  for (unsigned int state : {Fdisk::LdmDiskBasic, Fdisk::LdmDiskMissing, Fdisk::LdmDiskCorrupted}) {
    Model m({5000, 5000}, state);
    Fdisk::LdmRequestSpace* out = nullptr;
    unsigned int count = 0;
    EXPECT_EQ(m.group.AutoSizeCreateVolume(Fdisk::LdmVolTypeSimple, 100, 0, 128, nullptr, 0, 0, &out, &count)
                  .GetCode(),
              Fdisk::ErrorCode::kLdmNoAutoRequest)
        << state;
  }
  Model m({5000, 5000}, Fdisk::LdmDiskStalled);
  m.Link();
  Fdisk::LdmRequestSpace* out = nullptr;
  unsigned int count = 0, code = 0;
  EXPECT_EQ(Answer(m.group.AutoSizeCreateVolume(Fdisk::LdmVolTypeSimple, 100, 0, 128, nullptr, 0, 0, &out, &count),
                   out, count, code),
            (std::vector<Entry>{{1, 100, 0, 0}}));
}

TEST(LdmAutoSize, AGivenRequestIsTheAnswerWhenEveryEntryNamesADisk) {
  Model m({5000});
  const Fdisk::LdmRequestSpace given[] = {{7, 10, 1, 0, 0, 0}, {9, 20, 2, 0, 0, 1}};
  Fdisk::LdmRequestSpace* out = nullptr;
  unsigned int count = 0, code = 0;
  EXPECT_EQ(Answer(m.group.AutoSizeCreateVolume(Fdisk::LdmVolTypeSpanned, 30, 0, 128, given, 2, 0, &out, &count), out,
                   count, code),
            (std::vector<Entry>{{7, 10, 1, 0}, {9, 20, 2, 1}}));
  const Fdisk::LdmRequestSpace noDisk[] = {{7, 10, 0, 0, 0, 0}, {0, 20, 0, 0, 0, 0}};
  out = nullptr;
  EXPECT_EQ(m.group.AutoSizeCreateVolume(Fdisk::LdmVolTypeSpanned, 30, 0, 128, noDisk, 2, 0, &out, &count).GetCode(),
            Fdisk::ErrorCode::kLdmNoAutoRequest);
  EXPECT_EQ(out, nullptr);
}

TEST(LdmAutoSize, AMirrorTakesTheFirstFreePlexIndexOnDisksTheVolumeDoesNotUse) {
  // A mirror whose plexes are numbered 1 and 3, on disks 1 and 2.
  Model m({5000, 5000, 5000});
  m.Volume(100, 400);
  m.Plex(101, 100, Fdisk::kLdmLayoutConcat, "Volume1-01");
  m.Plex(102, 100, Fdisk::kLdmLayoutConcat, "Volume1-03");
  m.Sub(103, 101, 1, 0, 400);
  m.Sub(104, 102, 2, 0, 400);
  m.Link();
  Fdisk::LdmRequestSpace* out = nullptr;
  unsigned int count = 0, code = 0;
  EXPECT_EQ(Answer(m.group.AutoSizeAddMirror(m.group.FindByRid(100), nullptr, 0, 0, &out, &count), out, count, code),
            (std::vector<Entry>{{3, 400, 2, 1}}));
}

TEST(LdmAutoSize, GrowthAsksEachDiskForItsShare) {
  {
    // Every copy of a mirror grows by the whole growth.
    Model m({5000, 5000});
    m.Volume(100, 400);
    m.Plex(101, 100, Fdisk::kLdmLayoutConcat, "Volume1-01");
    m.Plex(102, 100, Fdisk::kLdmLayoutConcat, "Volume1-02");
    m.Sub(103, 101, 1, 0, 400);
    m.Sub(104, 102, 2, 0, 400);
    m.Link();
    Fdisk::LdmRecord* v = m.group.FindByRid(100);
    Fdisk::LdmRequestSpace* out = nullptr;
    unsigned int count = 0, code = 0;
    std::vector<Entry> got = Answer(m.group.AutoSizeGrowVolume(v, 1400, nullptr, 0, 0, 0, &out, &count), out, count,
                                    code);
    std::sort(got.begin(), got.end(), [](const Entry& a, const Entry& b) { return a.disk < b.disk; });
    EXPECT_EQ(got, (std::vector<Entry>{{1, 1000, 1, 0}, {2, 1000, 2, 0}}));
    out = nullptr;
    EXPECT_EQ(m.group.AutoSizeGrowVolume(v, 400, nullptr, 0, 0, 0, &out, &count).GetCode(),
              Fdisk::ErrorCode::kLdmNoAutoRequest)
        << "a growth to the current size";
    EXPECT_EQ(m.group.AutoSizeGrowVolume(v, 400 + 5000, nullptr, 0, 0, 0, &out, &count).GetCode(),
              Fdisk::ErrorCode::kLdmNoAutoRequest)
        << "more than a disk offers";
    EXPECT_EQ(out, nullptr);
  }
  {
    // A striped volume's columns grow by whole stripes each.
    Model m({5000, 5000});
    m.Volume(100, 512);
    m.Plex(101, 100, Fdisk::kLdmLayoutStripe, "Volume1-01", 2);
    m.Sub(103, 101, 1, 0, 256, 0, 0);
    m.Sub(104, 101, 2, 0, 256, 0, 1);
    m.Link();
    Fdisk::LdmRequestSpace* out = nullptr;
    unsigned int count = 0, code = 0;
    std::vector<Entry> got = Answer(
        m.group.AutoSizeGrowVolume(m.group.FindByRid(100), 512 + 300, nullptr, 0, 0, 0, &out, &count), out, count,
        code);
    std::sort(got.begin(), got.end(), [](const Entry& a, const Entry& b) { return a.disk < b.disk; });
    EXPECT_EQ(got, (std::vector<Entry>{{1, 256, 1, 0}, {2, 256, 1, 0}}));
  }
  {
    // A simple volume grows on its own disk first, then on others.
    Model m({500, 5000});
    m.Volume(100, 400);
    m.Plex(101, 100, Fdisk::kLdmLayoutConcat, "Volume1-01");
    m.Sub(103, 101, 1, 0, 400);
    m.Link();
    Fdisk::LdmRequestSpace* out = nullptr;
    unsigned int count = 0, code = 0;
    EXPECT_EQ(Answer(m.group.AutoSizeGrowVolume(m.group.FindByRid(100), 700, nullptr, 0, 1, 0, &out, &count), out,
                     count, code),
              (std::vector<Entry>{{1, 100, 1, 0}, {2, 200, 0, 0}}));
    out = nullptr;
    EXPECT_EQ(m.group.AutoSizeGrowVolume(m.group.FindByRid(100), 700, nullptr, 0, 0, 0, &out, &count).GetCode(),
              Fdisk::ErrorCode::kLdmNoAutoRequest)
        << "without a type change the growth must come from the volume's own disk";
  }
}

}  // namespace auto_size_test
