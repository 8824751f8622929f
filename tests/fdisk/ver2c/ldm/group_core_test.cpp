// The disk group's core over groups loaded from make-dynamic-disks.py images
// through the slot operations: names of new records, the raw group's own
// record, the private-area place, the primary disk's reselection, the
// rollback of a volume operation, clones, links of a damaged database, the
// import of a foreign group (ldmtool reading the rewritten disks), the
// request checks and the client type.

#include "fdisk/ver2c/ldm/disk_group.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "fdisk/ver2c/disk.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ldm/client_type.h"
#include "fdisk/ver2c/ldm/computer.h"
#include "fdisk/ver2c/ldm/private_area.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/fdisk/ver2c/ldm/table_portions.h"

namespace group_core_test {

using Testing::Quote;

const char kRootGuid[] = "10000000-0000-0000-0000-0000000000aa";
const char kFarGuid[] = "20000000-0000-0000-0000-0000000000bb";

// The root group: one disk holding Volume1.
const char kRoot[] = R"({"group": "Root", "guid": "10000000-0000-0000-0000-0000000000aa",
 "host": "99998888-7777-6666-5555-444433332222",
 "disks": [{"name": "Disk1", "guid": "a0000000-0000-0000-0000-000000000001"}],
 "volumes": [{"name": "Volume1", "kind": "simple", "parts": [{"disk": 0, "start": 0, "size": 1024}]}]})";

// A foreign group of another host: a mirror over F1 and F2 (GPT), and a
// spanned volume over F1 and F3, of which F3 stays foreign.
const char kFar[] = R"({"group": "Far", "guid": "20000000-0000-0000-0000-0000000000bb",
 "host": "11112222-3333-4444-5555-666677778888",
 "disks": [{"name": "F1", "guid": "b0000000-0000-0000-0000-000000000001"},
           {"name": "F2", "guid": "b0000000-0000-0000-0000-000000000002", "gpt": true},
           {"name": "F3", "guid": "b0000000-0000-0000-0000-000000000003"}],
 "volumes": [{"name": "Mirror", "kind": "mirrored", "parts": [{"disk": 0, "start": 0, "size": 1024, "plex": 0},
                                                           {"disk": 1, "start": 0, "size": 1024, "plex": 1}]},
             {"name": "Span", "kind": "spanned", "parts": [{"disk": 0, "start": 1024, "size": 512},
                                                         {"disk": 2, "start": 0, "size": 512}]}]})";

class ImageDisk : public Fdisk::Disk {
 public:
  explicit ImageDisk(Fdisk::SimpleDisk* device) : m_device(device) {}
  void Accept(Fdisk::DiskVisitor*) override {}
  Fdisk::SimpleDisk* GetSimpleDisk() const override { return m_device; }
  Common::Error Lock() override {
    ++locks;
    return Common::Error();
  }
  Common::Error Unlock() override {
    ++unlocks;
    return Common::Error();
  }
  int locks = 0, unlocks = 0;

 private:
  Fdisk::SimpleDisk* m_device;
};

// One member opened as the engine would: classified from its partitions as
// sfdisk reads them, then validated.
struct Member {
  Member(const std::string& image, Fdisk::LdmComputer* computer) : file(Testing::FileDisk::Open(image)), engine(file.get()) {
    ldm_table_portions::AddTablePortions(computer->portions, image, engine.GetID(), file.get());
    disk = std::make_unique<Fdisk::LdmDisk>(&engine, computer);
    ok = disk->GetDiskType().IsSuccess() && disk->ValidateDB().IsSuccess();
  }
  std::unique_ptr<Testing::FileDisk> file;
  ImageDisk engine;
  std::unique_ptr<Fdisk::LdmDisk> disk;
  bool ok = false;
};

// A group loaded by a test loader over the slot operations: the manifest's
// records read from the first member, unpacked and linked; the members
// joined with the RIDs of their disk records.
struct Loaded {
  Loaded(const std::string& dir, const std::vector<std::string>& disks) {
    for (const std::string& d : disks) members.push_back(std::make_unique<Member>(dir + "/" + d + ".img", &computer));
    for (auto& m : members) ok = ok && m->ok;
    if (!ok) return;
    group = std::make_unique<Fdisk::LdmDgAccess>(members[0]->disk.get());
    group->primaryDisk = members[0]->disk.get();
    ok = group->ReadDatabaseHeader().IsSuccess();
    std::istringstream lines(Testing::Capture(
        "jq -r '.records[] | \"\\(.slots | map(tostring) | join(\",\"))\"' " + Quote(dir + "/manifest.json")));
    for (std::string line; ok && std::getline(lines, line);) {
      std::vector<unsigned int> slots;
      std::istringstream s(line);
      for (std::string one; std::getline(s, one, ',');) slots.push_back(static_cast<unsigned int>(std::stoul(one)));
      auto r = std::make_unique<Fdisk::LdmRecord>(static_cast<unsigned int>(slots.size()));
      for (unsigned int i = 0; i < slots.size(); ++i) ok = ok && group->ReadVblk(slots[i], r->blocks.data() + i * 128).IsSuccess();
      ok = ok && r->UnpackRecord();
      group->AdoptRecord(std::move(r));
    }
    ok = ok && group->RebornCrossLinks() == 0;
    for (auto& m : members) {
      const Fdisk::LdmRecord* record = group->FindDiskByGuid(m->disk->diskGuid);
      if (record != nullptr) m->disk->rid = record->rid;
      group->AddDisk(m->disk.get());
    }
  }
  ~Loaded() {
    // The members own their disk objects.
    if (group) group->disks = nullptr;
  }
  Fdisk::LdmRecord* Named(const char* name) const { return group->FindByName(name); }

  // Gone before the members' images, whose devices its portions name.
  std::vector<std::unique_ptr<Member>> members;
  Fdisk::LdmComputer computer;
  std::unique_ptr<Fdisk::LdmDgAccess> group;
  bool ok = true;
};

class Images {
 public:
  static Images& Get() {
    static Images images;
    return images;
  }
  const std::string& Error() const { return m_error; }
  std::string Dir(const std::string& group) const { return m_dir.Join(group); }
  std::string Copy(const std::string& group, const std::string& as) const {
    Testing::RunShell("rm -rf " + Quote(m_dir.Join(as)) + " && cp -r " + Quote(Dir(group)) + " " + Quote(m_dir.Join(as)));
    return m_dir.Join(as);
  }

 private:
  Images() {
    m_error = Testing::MissingPrograms({"python3", "ldmtool", "jq", "sfdisk", "sgdisk", "cmp"});
    if (!m_error.empty()) return;
    const std::string maker = Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/make-dynamic-disks.py";
    for (const auto& [name, text] : {std::pair{"root", kRoot}, std::pair{"far", kFar}}) {
      const std::string json = m_dir.Join(std::string(name) + ".json");
      std::FILE* f = std::fopen(json.c_str(), "w");
      std::fputs(text, f);
      std::fclose(f);
      if (Testing::RunShell("mkdir -p " + Quote(Dir(name)) + " && python3 " + Quote(maker) + " " + Quote(json) + " " +
                            Quote(Dir(name))) != 0)
        m_error = std::string("make-dynamic-disks.py failed for ") + name;
    }
  }
  Testing::TempDir m_dir;
  std::string m_error;
};

Fdisk::LdmRecord* Add(Fdisk::LdmDgAccess& group, unsigned int kind, const char* name) {
  auto r = std::make_unique<Fdisk::LdmRecord>();
  r->kind = kind;
  r->version = 3;
  r->rid = group.GenerateRid();
  std::strncpy(r->name, name, 31);
  return group.AdoptRecord(std::move(r));
}

std::vector<unsigned char> Packed(Fdisk::LdmRecord* r) {
  Fdisk::LdmRecord copy(r);
  copy.PackRecord();
  return std::vector<unsigned char>(copy.blocks.begin(), copy.blocks.begin() + copy.blockCount * 128);
}

TEST(LdmGroupCore, NamesTakeTheSmallestFreeNumberAndAlwaysFit) {
  Fdisk::LdmDgAccess group;
  group.nextRid = 1;
  Add(group, Fdisk::LdmRecordDisk, "Disk1");
  Add(group, Fdisk::LdmRecordDisk, "Disk3");
  Fdisk::LdmRecord* disk = Add(group, Fdisk::LdmRecordDisk, "");
  group.GenerateDiskName(disk);
  EXPECT_STREQ(disk->name, "Disk2");
  Add(group, Fdisk::LdmRecordDisk, "Disk4");
  Add(group, Fdisk::LdmRecordVolume, "Disk5");  // any kind blocks a name
  Fdisk::LdmRecord* next = Add(group, Fdisk::LdmRecordDisk, "a much longer name than any");
  group.GenerateDiskName(next);
  EXPECT_STREQ(next->name, "Disk6");

  struct Vol {
    Fdisk::LdmVolType type;
    const char* name;
  } vols[] = {{Fdisk::LdmVolTypeSimple, "Volume1"}, {Fdisk::LdmVolTypeMirror, "Volume2"},
              {Fdisk::LdmVolTypeStriped, "Stripe1"}, {Fdisk::LdmVolTypeMirrorOfStripes, "Stripe2"},
              {Fdisk::LdmVolTypeParity, "Raid1"},    {Fdisk::LdmVolTypeParityFlagged, "Raid2"}};
  Fdisk::LdmRecord* raid2 = nullptr;
  for (const Vol& v : vols) {
    Fdisk::LdmRecord* r = Add(group, Fdisk::LdmRecordVolume, "");
    group.GenerateVolName(r, v.type);
    EXPECT_STREQ(r->name, v.name);
    if (std::strcmp(v.name, "Raid2") == 0) raid2 = r;
  }
  Fdisk::LdmRecord* unnamed = Add(group, Fdisk::LdmRecordVolume, "keep");
  group.GenerateVolName(unnamed, Fdisk::LdmVolTypeUnknown);
  EXPECT_STREQ(unnamed->name, "keep");

  Fdisk::LdmRecord* plex = Add(group, Fdisk::LdmRecordPlex, "");
  raid2->AddChildIncNum(plex);
  group.GenerateVolPlex(plex);
  EXPECT_STREQ(plex->name, "Raid2-01");
  Fdisk::LdmRecord* plex2 = Add(group, Fdisk::LdmRecordPlex, "");
  raid2->AddChildIncNum(plex2);
  group.GenerateVolPlex(plex2);
  EXPECT_STREQ(plex2->name, "Raid2-02");
  EXPECT_EQ(plex2->GetPlexVolIndex(), 2u);

  // A parent name of 31 characters is cut so that the suffix still fits.
  Fdisk::LdmRecord* longVolume = Add(group, Fdisk::LdmRecordVolume, std::string(31, 'L').c_str());
  Fdisk::LdmRecord* longPlex = Add(group, Fdisk::LdmRecordPlex, "");
  longVolume->AddChildIncNum(longPlex);
  group.GenerateVolPlex(longPlex);
  EXPECT_EQ(std::string(longPlex->name), std::string(28, 'L') + "-01");
  EXPECT_EQ(longPlex->GetPlexVolIndex(), 1u);
  Fdisk::LdmRecord* longDisk = Add(group, Fdisk::LdmRecordDisk, std::string(30, 'D').c_str());
  Fdisk::LdmRecord* sd = Add(group, Fdisk::LdmRecordSubdisk, "");
  longDisk->AddChildDiskIncNum(sd);
  group.GenerateSdName(sd);
  EXPECT_EQ(std::string(sd->name), std::string(28, 'D') + "-01");
  Fdisk::LdmRecord* orphan = Add(group, Fdisk::LdmRecordSubdisk, "orphan");
  group.GenerateSdName(orphan);
  EXPECT_STREQ(orphan->name, "orphan");

  // Drive hints: at most 255 characters, an earlier longer one gone.
  group.SetDriveHint(raid2, std::string(300, 'h').c_str());
  EXPECT_EQ(std::strlen(raid2->driveHint), 255u);
  group.SetDriveHint(raid2, "E:");
  EXPECT_STREQ(raid2->driveHint, "E:");
  EXPECT_EQ(raid2->driveHint[3], 0);
  group.SetDriveHint(raid2, nullptr);
  EXPECT_STREQ(raid2->driveHint, " ");
}

TEST(LdmGroupCore, ARawGroupStartsWithItsOwnRecord) {
  Fdisk::LdmComputer computer;
  std::strcpy(computer.hostGuid, "99998888-7777-6666-5555-444433332222");
  struct Name {
    std::string given, kept;
  } names[] = {{std::string(31, 'g'), std::string(31, 'g')}, {std::string(40, 'g'), std::string(31, 'g')}};
  for (const Name& n : names) {
    Fdisk::LdmDgAccess group(n.given.c_str(), &computer);
    EXPECT_EQ(group.GetGroupName(), n.kept);
    ASSERT_NE(group.records, nullptr);
    Fdisk::LdmRecord* r = group.records;
    EXPECT_EQ(r->kind, Fdisk::LdmRecordDiskGroup);
    EXPECT_EQ(r->rid, 1028u);
    EXPECT_EQ(r->logId, 1030u);
    EXPECT_EQ(r->copies1, 0xFFFFFFFFu);
    EXPECT_EQ(r->copies2, 0xFFFFFFFFu);
    EXPECT_EQ(r->flags, 0x08u);
    EXPECT_STREQ(r->groupGuid, group.groupGuid);
    EXPECT_STREQ(group.hostGuid, computer.hostGuid);
    // Its record packs and reads back.
    Fdisk::LdmRecord packed(r);
    packed.PackRecord();
    Fdisk::LdmRecord back(packed.blockCount);
    std::memcpy(back.blocks.data(), packed.blocks.data(), back.blocks.size());
    ASSERT_TRUE(back.UnpackRecord());
    EXPECT_EQ(back.copies1, 0xFFFFFFFFu);
    EXPECT_EQ(std::string(back.name), n.kept);
  }
}

TEST(LdmGroupCore, PrivateAreaPlaceAndPrimaryDiskReselection) {
  Fdisk::LdmDgAccess group;
  auto code = [&group](const Fdisk::LdmDisk& d) -> unsigned int {
    try {
      (void)group.ComputePrivAreaLocation(&d);
    } catch (const Fdisk::Error& e) {
      return e.GetCode();
    }
    return 0;
  };
  Fdisk::LdmDisk placeholder;  // no engine disk, no property
  EXPECT_EQ(code(placeholder), 0x100803u);
  Testing::MemoryDisk memory(131072);
  ImageDisk engine(&memory);
  Fdisk::LdmDisk disk(&engine, nullptr);
  // An engine disk starts with a zero geometry: no room for the area.
  EXPECT_EQ(code(disk), 0x10901Bu);
  ASSERT_TRUE(engine.GetProperties().Set(Fdisk::NamedVars::TagT<unsigned int>("AdvancedLocus"), 5u).IsSuccess());
  EXPECT_EQ(code(disk), 0x100802u);
  Fdisk::AdvancedLocus locus(63, 254, 131071);
  Testing::MemoryDisk memory2(131072);
  ImageDisk engine2(&memory2);
  ASSERT_TRUE(engine2.GetProperties().Set(Fdisk::NamedVars::Key::AdvancedLocus, locus).IsSuccess());
  Fdisk::LdmDisk disk2(&engine2, nullptr);
  const unsigned long long first = group.ComputePrivAreaLocation(&disk2);
  EXPECT_EQ(first, locus.GetMaxNtSector() - 2047);
  // The area's 2048 sectors end on the last track of the Windows geometry.
  EXPECT_EQ((first + 2048) % 63, 0u);
  EXPECT_LE(first + 2047, 131071u);

  Fdisk::LdmDisk a, b, c;
  a.state = Fdisk::LdmDiskDynamic;
  b.state = Fdisk::LdmDiskStalled;
  c.state = Fdisk::LdmDiskDynamic;
  group.AddDisk(&c);
  group.AddDisk(&b);
  group.AddDisk(&a);
  group.primaryDisk = &a;
  EXPECT_TRUE(group.ReselectPrimaryDisk().IsSuccess());
  EXPECT_EQ(group.primaryDisk, &c);
  group.RemoveDisk(&a);
  EXPECT_EQ(group.ReselectPrimaryDisk().GetCode(), 0x101C06u);
  EXPECT_EQ(group.primaryDisk, nullptr);
  group.disks = nullptr;
}

TEST(LdmGroupCore, RollbackPutsAMirrorBackAndClonesStayApart) {
  const Images& images = Images::Get();
  ASSERT_EQ(images.Error(), "");
  Loaded far(images.Dir("far"), {"F1", "F2", "F3"});
  ASSERT_TRUE(far.ok);
  Fdisk::LdmDgAccess& g = *far.group;
  std::map<unsigned long long, std::vector<unsigned char>> before;
  std::map<unsigned long long, std::pair<unsigned long long, unsigned int>> links;
  for (Fdisk::LdmRecord* r = g.records; r != nullptr; r = r->next) {
    before[r->rid] = Packed(r);
    links[r->rid] = {r->parent ? r->parent->rid : 0, r->childCount};
  }
  Fdisk::LdmRecord* mirror = far.Named("Mirror");
  ASSERT_NE(mirror, nullptr);
  EXPECT_EQ(g.GetVolumeType(mirror), Fdisk::LdmVolTypeMirror);
  // Found by the GUID text ldmtool shows.
  std::string text = Testing::Capture(
      "ldmtool -d " + Quote(images.Dir("far") + "/F1.img") + " -d " + Quote(images.Dir("far") + "/F2.img") + " -d " +
      Quote(images.Dir("far") + "/F3.img") + " show volume " + kFarGuid + " Mirror 2>/dev/null | jq -r .guid");
  Fdisk::Guid guid;
  ASSERT_TRUE(Common::Text2Guid(guid, text.substr(0, 36).c_str())) << text;
  EXPECT_EQ(g.FindVolumeByGuidEx(guid), mirror);
  EXPECT_EQ(g.FindVolumeByBinGuid(mirror->volumeGuid), mirror);
  EXPECT_EQ(g.FindDiskByDiskRec(g.FindByName("F1")), far.members[0]->disk.get());

  auto* object = new Fdisk::LdmVolume(mirror, &g);  // owned by the computer
  g.PrepareVolumeForRollback(mirror);
  // The operation changes the volume and adds a plex with a sub-disk.
  mirror->volumeSize = 1;
  std::strcpy(mirror->firstChild->name, "changed");
  Fdisk::LdmRecord* plex = Add(g, Fdisk::LdmRecordPlex, "");
  plex->parentRid = mirror->rid;
  mirror->AddChildIncNum(plex);
  g.MarkRecordForRollback(plex);
  Fdisk::LdmRecord* sd = Add(g, Fdisk::LdmRecordSubdisk, "new-sd");
  sd->plexRid = plex->rid;
  plex->AddChildIncNum(sd);
  g.MarkRecordForRollback(sd);
  g.Rollback();

  std::size_t count = 0;
  for (Fdisk::LdmRecord* r = g.records; r != nullptr; r = r->next) {
    ++count;
    ASSERT_TRUE(before.count(r->rid)) << r->name;
    EXPECT_EQ(Packed(r), before[r->rid]) << r->name;
    EXPECT_EQ(r->parent ? r->parent->rid : 0, links[r->rid].first) << r->name;
    EXPECT_EQ(r->childCount, links[r->rid].second) << r->name;
    EXPECT_FALSE(r->rollback);
  }
  EXPECT_EQ(count, before.size());
  EXPECT_EQ(g.GetVolumeType(far.Named("Mirror")), Fdisk::LdmVolTypeMirror);
  // The volume object follows its record to the copy put back.
  EXPECT_EQ(object->record, far.Named("Mirror"));
  EXPECT_EQ(object->record->volumeSize, 1024u);  // not the 1 the operation had set

  // A clone shares nothing with its source.
  Fdisk::LdmComputer other;
  std::unique_ptr<Fdisk::LdmDgAccess> clone(g.InternalClone(&other));
  for (Fdisk::LdmRecord* r = clone->records; r != nullptr; r = r->next) {
    std::strcpy(r->name, "clone");
    r->volumeSize = 7;
    r->size = 7;
  }
  for (Fdisk::LdmRecord* r = g.records; r != nullptr; r = r->next) EXPECT_EQ(Packed(r), before[r->rid]);
  EXPECT_EQ(g.cloneLink, clone.get());
}

TEST(LdmGroupCore, LinksAreMadeOnlyUnderParentsOfTheirKind) {
  Fdisk::LdmDgAccess g;
  g.nextRid = 1;
  Fdisk::LdmRecord* volume = Add(g, Fdisk::LdmRecordVolume, "V");
  Fdisk::LdmRecord* disk = Add(g, Fdisk::LdmRecordDisk, "D");
  Fdisk::LdmRecord* plex = Add(g, Fdisk::LdmRecordPlex, "V-01");
  plex->parentRid = volume->rid;
  plex->layout = Fdisk::kLdmLayoutConcat;
  Fdisk::LdmRecord* sd = Add(g, Fdisk::LdmRecordSubdisk, "D-01");
  sd->plexRid = plex->rid;
  sd->diskRid = disk->rid;
  // Damage: a plex naming a sub-disk or itself, a sub-disk naming a
  // sub-disk as its plex and a volume as its disk.
  Fdisk::LdmRecord* badPlex = Add(g, Fdisk::LdmRecordPlex, "bad-01");
  badPlex->parentRid = sd->rid;
  Fdisk::LdmRecord* selfPlex = Add(g, Fdisk::LdmRecordPlex, "self-01");
  selfPlex->parentRid = selfPlex->rid;
  Fdisk::LdmRecord* badSd = Add(g, Fdisk::LdmRecordSubdisk, "bad-sd");
  badSd->plexRid = sd->rid;
  badSd->diskRid = volume->rid;
  EXPECT_EQ(g.RebornCrossLinks(), 4u);
  EXPECT_EQ(plex->parent, volume);
  EXPECT_EQ(sd->parent, plex);
  EXPECT_EQ(sd->diskParent, disk);
  EXPECT_EQ(badPlex->parent, nullptr);
  EXPECT_EQ(selfPlex->parent, nullptr);
  EXPECT_EQ(badSd->parent, nullptr);
  EXPECT_EQ(badSd->diskParent, nullptr);
  EXPECT_EQ(sd->childCount, 0u);
  EXPECT_EQ(volume->childCount, 1u);
  // Every walk of the tree ends.
  EXPECT_EQ(g.GetVolumeType(volume), Fdisk::LdmVolTypeSimple);
  g.RemoveCrossLinks();
  EXPECT_EQ(plex->parent, nullptr);
  EXPECT_EQ(volume->childCount, 0u);
  const unsigned long long badRid = badSd->rid;
  EXPECT_TRUE(g.RemoveFromDiskDisk(badRid).IsSuccess());
  EXPECT_EQ(g.FindByRid(badRid), nullptr);
  EXPECT_TRUE(g.RemoveFromDiskDisk(999).IsSuccess());
}

TEST(LdmGroupCore, AForeignGroupIsImportedIntoTheRootGroup) {
  const Images& images = Images::Get();
  ASSERT_EQ(images.Error(), "");
  const std::string farDir = images.Copy("far", "far-import");
  Loaded root(images.Dir("root"), {"Disk1"});
  Loaded far(farDir, {"F1", "F2", "F3"});
  ASSERT_TRUE(root.ok);
  ASSERT_TRUE(far.ok);
  Fdisk::LdmDgAccess& r = *root.group;
  Fdisk::LdmDgAccess& f = *far.group;
  ASSERT_NE(root.Named("Volume1"), nullptr);

  // F1 and F2 come over; F3 stays foreign.
  Fdisk::LdmDisk* f1 = far.members[0]->disk.get();
  Fdisk::LdmDisk* f2 = far.members[1]->disk.get();
  Fdisk::LdmDisk* f3 = far.members[2]->disk.get();
  ASSERT_TRUE(r.PartialImportForeignDisk(f1).IsSuccess());
  ASSERT_TRUE(r.PartialImportForeignDisk(f2).IsSuccess());
  EXPECT_FALSE(r.IsDiskPartialImported(f1));
  EXPECT_TRUE(r.IsVolumeMustBeImported(&f, far.Named("Mirror")).IsSuccess());
  EXPECT_TRUE(r.IsVolumeMustBeImported(&f, far.Named("Span")).IsSuccess());
  ASSERT_TRUE(r.ImportForeignVolume(&f, far.Named("Mirror")).IsSuccess());
  ASSERT_TRUE(r.ImportForeignVolume(&f, far.Named("Span")).IsSuccess());

  Fdisk::LdmRecord* mirror = root.Named("Volume2");
  ASSERT_NE(mirror, nullptr);
  EXPECT_EQ(std::memcmp(mirror->volumeGuid, far.Named("Mirror")->volumeGuid, 16), 0);
  EXPECT_EQ(r.GetVolumeType(mirror), Fdisk::LdmVolTypeMirror);
  EXPECT_NE(root.Named("Volume2-01"), nullptr);
  EXPECT_NE(root.Named("Volume2-02"), nullptr);
  EXPECT_EQ(root.Named("Volume2-01")->parent, mirror);
  EXPECT_EQ(mirror->plexCount, 2u);
  Fdisk::LdmRecord* span = root.Named("Volume3");
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(r.GetVolumeType(span), Fdisk::LdmVolTypeSpanned);
  // F3 got a root record of a partly imported disk.
  Fdisk::LdmRecord* f3Record = r.FindDiskByGuid(f3->diskGuid);
  ASSERT_NE(f3Record, nullptr);
  EXPECT_EQ(f3Record->diskFlags, 0x214u);
  EXPECT_EQ(f3Record->importMark, 2u);
  EXPECT_TRUE(r.IsDiskPartialImported(f3));
  EXPECT_EQ(r.FindDiskByGuid(f1->diskGuid)->importMark, 1u);
  // Every new sub-disk hangs under a root disk record.
  for (Fdisk::LdmRecord* p = mirror->firstChild; p != nullptr; p = p->nextSibling)
    for (Fdisk::LdmRecord* s = p->firstChild; s != nullptr; s = s->nextSibling) {
      ASSERT_NE(s->diskParent, nullptr);
      EXPECT_EQ(s->diskParent->rid, s->diskRid);
      EXPECT_EQ(s->plexRid, p->rid);
    }
  // The records written back read again.
  for (Fdisk::LdmRecord* x = r.records; x != nullptr; x = x->next) {
    Fdisk::LdmRecord packed(x);
    packed.PackRecord();
    Fdisk::LdmRecord back(packed.blockCount);
    std::memcpy(back.blocks.data(), packed.blocks.data(), back.blocks.size());
    EXPECT_TRUE(back.UnpackRecord()) << x->name;
  }
  // Twice is refused, and the whole database fails on it.
  EXPECT_EQ(r.ImportForeignVolume(&f, far.Named("Mirror")).GetCode(), 0x109011u);
  EXPECT_EQ(r.ImportForeignDatabase(&f).GetCode(), 0x109011u);
  // A volume on disks none of which comes over is not imported.
  {
    Loaded fresh(images.Dir("root"), {"Disk1"});
    ASSERT_TRUE(fresh.ok);
    EXPECT_EQ(fresh.group->IsVolumeMustBeImported(&f, far.Named("Mirror")).GetCode(), 0x10900Eu);
    ASSERT_TRUE(fresh.group->PartialImportForeignDisk(f1).IsSuccess());
    ASSERT_TRUE(fresh.group->ImportForeignDatabase(&f).IsSuccess());
    unsigned int volumes = 0;
    for (Fdisk::LdmRecord* x = fresh.group->records; x != nullptr; x = x->next) volumes += x->kind == Fdisk::LdmRecordVolume;
    EXPECT_EQ(volumes, 3u);
  }

  // A damaged foreign volume changes nothing.
  Fdisk::LdmRecord* broken = far.Named("Span");
  broken->volumeGuid[0] ^= 0xFF;
  broken->firstChild->firstChild->diskRid = 4242;
  const Fdisk::LdmRecord* headBefore = r.records;
  EXPECT_EQ(r.ImportForeignVolume(&f, broken).GetCode(), 0x109002u);
  EXPECT_EQ(r.records, headBefore);
  EXPECT_EQ(r.IsVolumeMustBeImported(&f, broken).GetCode(), 0x109002u);

  // The headers of the imported disks name the root group: three copies on
  // MBR, two on GPT; ldmtool finds the root group on them.
  struct Rewrite {
    unsigned int member;
    const char* name;
    unsigned int copies;
  } rewrites[] = {{0, "F1", 3}, {1, "F2", 2}};
  for (const Rewrite& w : rewrites) {
    SCOPED_TRACE(w.name);
    Member& m = *far.members[w.member];
    const std::string image = farDir + "/" + w.name + ".img";
    const std::string original = images.Dir("far") + "/" + w.name + ".img";
    const int locks = m.engine.locks;
    ASSERT_TRUE(r.FinalImportForeignDisk(m.disk.get()).IsSuccess());
    EXPECT_EQ(m.engine.locks, locks + 1);
    EXPECT_EQ(m.engine.unlocks, m.engine.locks);
    std::istringstream changed(Testing::Capture("cmp -l " + Quote(original) + " " + Quote(image) +
                                                " | awk '{print int(($1 - 1) / 512)}' | uniq"));
    std::vector<unsigned long long> sectors;
    for (unsigned long long s; changed >> s;) sectors.push_back(s);
    EXPECT_EQ(sectors.size(), w.copies);
    for (unsigned long long s : sectors) {
      Fdisk::LdmPrivhead head;
      const std::vector<unsigned char> bytes = Testing::ReadFile(image, s * 512, 512);
      std::memcpy(head.Bytes(), bytes.data(), 512);
      EXPECT_EQ(head.GroupGuid(), kRootGuid);
      EXPECT_EQ(head.GroupName(), "Root");
      EXPECT_EQ(head.HostGuid(), r.hostGuid);
      EXPECT_EQ(head.StoredChecksum(), Fdisk::LdmHeaderChecksum(head.Bytes()));
    }
    EXPECT_EQ(m.disk->header->GroupGuid(), kRootGuid);
    EXPECT_EQ(Testing::Capture("ldmtool scan " + Quote(image) + " 2>/dev/null | jq -r '.[0]'"),
              std::string(kRootGuid) + "\n");
  }
  EXPECT_EQ(Testing::Capture("ldmtool scan " + Quote(farDir + "/F3.img") + " 2>/dev/null | jq -r '.[0]'"),
            std::string(kFarGuid) + "\n");
}

TEST(LdmGroupCore, FinalImportSkipsAHeaderCopyItCannotRead) {
  const Images& images = Images::Get();
  ASSERT_EQ(images.Error(), "");
  const std::string dir = images.Copy("root", "root-faulty");
  auto file = Testing::FileDisk::Open(dir + "/Disk1.img");
  Testing::FaultyDisk faulty(file.get());
  ImageDisk engine(&faulty);
  Fdisk::LdmComputer computer;
  static const unsigned int numbers[3] = {1, 1, 1};
  Fdisk::PSPortion portion(1, std::make_unique<Fdisk::MbrLocation>(engine.GetID(), 1, 131071, 131071, 0, 0x42, &faulty,
                                                                 Fdisk::PartitionStatus::InMbr, false, numbers),
                           false, Fdisk::SimpleDiskRestricted::IOMode::Normal);
  computer.portions.emplace(portion.GetID(), portion);
  Fdisk::LdmDisk disk(&engine, &computer);
  ASSERT_TRUE(disk.GetDiskType().IsSuccess());
  Fdisk::LdmDgAccess target("Other", &computer);
  const unsigned long long bad = disk.GetLocMBRPrivHead(1);
  faulty.FailSector(bad, Fdisk::DiskOpRead);
  EXPECT_EQ(target.FinalImportForeignDisk(&disk).GetCode(), 0x109003u);
  EXPECT_EQ(Testing::ReadFile(dir + "/Disk1.img", bad * 512, 512),
            Testing::ReadFile(images.Dir("root") + "/Disk1.img", bad * 512, 512));
  for (unsigned char i : {0, 2}) {
    Fdisk::LdmPrivhead head;
    const std::vector<unsigned char> bytes = Testing::ReadFile(dir + "/Disk1.img", disk.GetLocMBRPrivHead(i) * 512, 512);
    std::memcpy(head.Bytes(), bytes.data(), 512);
    EXPECT_EQ(head.GroupName(), "Other");
  }
}

TEST(LdmGroupCore, RequestChecksJudgeEveryDiskType) {
  Fdisk::LdmDgAccess g;
  Fdisk::LdmDisk disks[9];
  for (unsigned int t = 0; t < 9; ++t) {
    disks[t].rid = 100 + t;
    disks[t].state = t;
    g.AddDisk(&disks[t]);
  }
  struct Case {
    unsigned int type;
    unsigned int code;
    const char* text;
  } cases[] = {
      {0, 0x1090D4, "Cannot allocate disk space on non-dynamic disk."},
      {1, 0x1090D4, "Cannot allocate disk space on non-dynamic disk."},
      {2, 0x1090D4, "Cannot allocate disk space on non-dynamic disk."},
      {3, 0, ""},
      {4, 0, ""},
      {5, 0x10900D, "Cannot allocate disk space on missing disk."},
      {6, 0, ""},
      {7, 0x109005, "Cannot allocate disk space on disk with Windows LDM incompatible disk group."},
      {8, 0x109002, "Cannot allocate disk space on disk with corrupted LDM database."},
  };
  auto text = [](const Common::Error& e) {
    std::string out;
    for (unsigned short u : e.GetText()) out += static_cast<char>(u);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Fdisk::LdmRequestSpace entries[2];
    entries[0].diskRid = 103;
    entries[1].diskRid = 100 + c.type;
    const Common::Error e = g.ValidateRequestSpaceArray(entries, 2);
    EXPECT_EQ(e.GetCode(), c.code);
    EXPECT_EQ(text(e), c.text);
  }
  Fdisk::LdmRequestSpace none;
  none.diskRid = 999;
  EXPECT_EQ(g.ValidateRequestSpaceArray(&none, 1).GetCode(), 0x10900Cu);
  const Common::Error empty = g.ValidateRequestSpaceArray(nullptr, 0);
  EXPECT_EQ(empty.GetCode(), 0x109009u);
  EXPECT_EQ(text(empty), "Space allocation list must contain at least one entry.");
  EXPECT_EQ(g.ReactivateRequestSpaceArray(nullptr, 0).GetCode(), 0x109009u);
  EXPECT_EQ(g.ReactivateRequestSpaceArray(&none, 1).GetCode(), 0x10900Cu);
  Fdisk::LdmRequestSpace stalled;
  stalled.diskRid = 106;
  EXPECT_TRUE(g.ReactivateRequestSpaceArray(&stalled, 1).IsSuccess());
  EXPECT_EQ(disks[6].state, Fdisk::LdmDiskDynamic);
  EXPECT_TRUE(g.IsRequestSpaceArrayWinLdmBinded(&stalled, 1));
  disks[6].windowsMark = 1;
  EXPECT_FALSE(g.IsRequestSpaceArrayWinLdmBinded(&stalled, 1));
  g.disks = nullptr;
}

TEST(LdmGroupCore, TheClientTypeIsThatOfThePlatform) {
  EXPECT_EQ(Fdisk::LdmGetClientType(), 0u);
  EXPECT_EQ(Fdisk::LdmWinInit().GetCode(), 0x109057u);
  EXPECT_EQ(Fdisk::LdmWinGetRootDgRid(), 0u);
  struct Case {
    bool amd64;
    unsigned int version, subversion, servicePack, result;
  } cases[] = {{false, 4, 1, 0, 0x15},  {false, 4, 3, 0, 0x15},  {false, 4, 2, 0, 0x16},  {false, 4, 4, 0, 0},
               {false, 5, 3, 0, 0x15},  {false, 5, 1, 0, 0},     {false, 6, 0, 0, 0x36},  {false, 6, 0, 1, 0x3E},
               {false, 7, 2, 0, 0x3EE}, {false, 8, 3, 0, 0xED},  {false, 7, 0, 0, 0xEC},  {false, 9, 0, 0, 0},
               {true, 1, 7, 0, 0x2D},   {true, 2, 2, 0, 0x2D},   {true, 2, 3, 0, 0x2D},   {true, 2, 1, 0, 0x2E},
               {true, 3, 1, 0, 0x3EE},  {true, 4, 2, 0, 0xED},   {true, 4, 5, 0, 0xEC},   {true, 5, 0, 0, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(Fdisk::LdmWindowsClientType(c.amd64, c.version, c.subversion, c.servicePack), c.result)
        << c.amd64 << " " << c.version << "." << c.subversion << " sp" << c.servicePack;
  // The landed platform classes report version 0 on Windows: no service.
  Fdisk::LdmPlatformX86Visitor x86;
  Fdisk::SysInfo::WindowsOS windows;
  windows.Accept(&x86);
  EXPECT_EQ(x86.result, 0u);
  Fdisk::LdmPlatformAmd64Visitor amd64;
  Fdisk::SysInfo::WindowsOSAmd64 windows64;
  windows64.Accept(&amd64);
  EXPECT_EQ(amd64.result, 0u);
  Fdisk::LdmPlatformVisitor outer;
  Fdisk::SysInfo::PlatformAmd64 platform;
  platform.Accept(&outer);
  EXPECT_EQ(outer.result, 0u);
}

}  // namespace group_core_test
