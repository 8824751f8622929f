// The load of the dynamic-disk model from engine disks over images that
// make-dynamic-disks.py writes: volumes, their pieces and the disks compared
// field by field with ldmtool and the manifest, placeholders for members
// not present, stalled copies, a later record of a RID replacing the
// earlier one, damaged links, and the group of a single disk.

#include "fdisk/ver2c/ldm/group_reader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fdisk/ver2c/ldm/trace_log.h"
#include "testing/recording_trace_sink.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/fdisk/ver2c/ldm/table_portions.h"

namespace group_reader_test {

using Testing::Quote;

const char kGroupGuid[] = "30000000-0000-0000-0000-0000000000cc";

// Five kinds of volume over three disks, one of them GPT and one described
// by a version-4 disk record; the last record repeats the RID of Volume1
// under another name (RID 5: group 1, disks 2 to 4, Volume1 5).
const char kLoad[] = R"({"group": "Load", "guid": "30000000-0000-0000-0000-0000000000cc",
 "disks": [{"name": "Disk1", "guid": "c0000000-0000-0000-0000-000000000001", "stamp": 9},
           {"name": "Disk2", "guid": "c0000000-0000-0000-0000-000000000002", "gpt": true, "stamp": 9},
           {"name": "Disk3", "guid": "c0000000-0000-0000-0000-000000000003", "record_version": 4, "stamp": 9}],
 "volumes": [
  {"name": "Volume1", "kind": "simple", "parts": [{"disk": 0, "start": 0, "size": 1024}]},
  {"name": "Volume2", "kind": "spanned", "parts": [{"disk": 1, "start": 0, "size": 1024}, {"disk": 2, "start": 0, "size": 512}]},
  {"name": "Stripe1", "kind": "striped", "parts": [{"disk": 0, "start": 1024, "size": 1024, "column": 0},
                                                 {"disk": 1, "start": 1024, "size": 1024, "column": 1}]},
  {"name": "Volume3", "kind": "mirrored", "parts": [{"disk": 0, "start": 2048, "size": 1024, "plex": 0},
                                                  {"disk": 2, "start": 2048, "size": 1024, "plex": 1}]},
  {"name": "Raid1", "kind": "raid5", "parts": [{"disk": 0, "start": 3072, "size": 1024, "column": 0},
                                             {"disk": 1, "start": 3072, "size": 1024, "column": 1},
                                             {"disk": 2, "start": 3072, "size": 1024, "column": 2}]}]})";

using ImageDisk = Fdisk::DeviceDisk;

// Engine disks over image files, with the portions their tables give (as
// sfdisk reads them) in the computer's portion map.
struct Machine {
  void AddImage(const std::string& image) {
    files.push_back(Testing::FileDisk::Open(image));
    engines.push_back(std::make_unique<ImageDisk>(files.back().get()));
    ImageDisk* engine = engines.back().get();
    disks[engine->GetID()] = engine;
    ldm_table_portions::AddTablePortions(computer->portions, image, engine->GetID(), files.back().get());
  }
  void AddDevice(Fdisk::SimpleDisk* device) {
    engines.push_back(std::make_unique<ImageDisk>(device));
    disks[engines.back()->GetID()] = engines.back().get();
  }
  bool Load() { return Fdisk::LdmInit(disks, computer->portions, computer.get()).IsSuccess(); }
  Fdisk::LdmDisk* DiskOf(const char* guid) const {
    for (Fdisk::LdmDisk* d = computer->disks; d != nullptr; d = d->nextInComputer)
      if (std::strcmp(d->diskGuid, guid) == 0) return d;
    return nullptr;
  }

  std::vector<std::unique_ptr<Testing::FileDisk>> files;
  std::vector<std::unique_ptr<ImageDisk>> engines;
  std::map<unsigned int, Fdisk::Disk*> disks;
  // Before the files go: its portions name their devices.
  std::unique_ptr<Fdisk::LdmComputer> computer = std::make_unique<Fdisk::LdmComputer>();

  ~Machine() { computer.reset(); }
};

class Images {
 public:
  static Images& Get() {
    static Images images;
    return images;
  }
  const std::string& Error() const { return m_error; }
  std::string Dir(const std::string& name) const { return m_dir.Join(name); }
  // Makes the images of a description once.
  std::string Make(const std::string& name, const std::string& description) {
    const std::string dir = Dir(name);
    if (m_made.count(name)) return dir;
    const std::string json = m_dir.Join(name + ".json");
    std::FILE* f = std::fopen(json.c_str(), "w");
    std::fputs(description.c_str(), f);
    std::fclose(f);
    const std::string maker = Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/make-dynamic-disks.py";
    if (Testing::RunShell("mkdir -p " + Quote(dir) + " && python3 " + Quote(maker) + " " + Quote(json) + " " +
                          Quote(dir)) != 0)
      m_error = "make-dynamic-disks.py failed for " + name;
    m_made.insert(name);
    return dir;
  }

 private:
  Images() { m_error = Testing::MissingPrograms({"python3", "ldmtool", "jq", "sfdisk", "sgdisk"}); }
  Testing::TempDir m_dir;
  std::string m_error;
  std::set<std::string> m_made;
};

std::string Ldmtool(const std::string& dir, const std::vector<std::string>& disks, const std::string& query,
                    const std::string& filter) {
  std::string devices;
  for (const std::string& d : disks) devices += " -d " + Quote(dir + "/" + d + ".img");
  std::string v = Testing::Capture("ldmtool" + devices + " show " + query + " 2>/dev/null | jq -r " + Quote(filter));
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

const char* LdmtoolType(unsigned int type) {
  switch (type) {
    case Fdisk::LdmVolTypeSimple: return "simple";
    case Fdisk::LdmVolTypeSpanned: return "spanned";
    case Fdisk::LdmVolTypeStriped: return "striped";
    case Fdisk::LdmVolTypeMirror: return "mirrored";
    case Fdisk::LdmVolTypeParity: return "RAID5";
    default: return "?";
  }
}

std::string Kept(std::string description, const char* extra) {
  // The duplicate-RID record goes last.
  const std::size_t end = description.rfind("]}");
  return description.substr(0, end + 1) + extra + "}";
}

TEST(LdmGroupReader, TheModelLoadedFromTheDisksIsWhatLdmtoolReads) {
  Images& images = Images::Get();
  ASSERT_EQ(images.Error(), "");
  const std::string dir = images.Make("load", kLoad);
  ASSERT_EQ(images.Error(), "");
  const std::vector<std::string> names = {"Disk1", "Disk2", "Disk3"};
  Machine m;
  for (const std::string& n : names) m.AddImage(dir + "/" + n + ".img");
  Testing::MemoryDisk big(4096, 4096);  // not wrapped: sectors of 4096 bytes
  m.AddDevice(&big);
  Testing::MemoryDisk blank(4096);
  m.AddDevice(&blank);
  ASSERT_TRUE(m.Load());

  unsigned int wrapped = 0;
  for (Fdisk::LdmDisk* d = m.computer->disks; d != nullptr; d = d->nextInComputer) ++wrapped;
  EXPECT_EQ(wrapped, 4u);
  ASSERT_NE(m.computer->groups, nullptr);
  EXPECT_EQ(m.computer->groups->next, nullptr);
  Fdisk::LdmDgAccess* g = m.computer->groups;
  EXPECT_STREQ(g->groupGuid, kGroupGuid);
  EXPECT_TRUE(g->rootLike);
  EXPECT_NE(g->primaryDisk, nullptr);

  // Disks: every member present and bound to its record, of both versions.
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    // Disk3's record is of version 4: its binary GUID, big-endian in
    // every field, names the same disk for ldmtool.
    const std::string guid = Testing::Capture("jq -r '.disks[] | select(.name == \"" + n + "\") | .disk_guid' " +
                                              Quote(dir + "/manifest.json"));
    Fdisk::LdmDisk* d = m.DiskOf(guid.substr(0, 36).c_str());
    EXPECT_EQ(guid.substr(0, 36), Ldmtool(dir, names, "disk " + std::string(kGroupGuid) + " " + n, ".guid"));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->state, Fdisk::LdmDiskDynamic);
    EXPECT_EQ(d->group, g);
    const Fdisk::LdmRecord* record = g->FindByRid(d->rid);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->kind, Fdisk::LdmRecordDisk);
    EXPECT_EQ(std::string(record->name), n);
    EXPECT_EQ(std::to_string(d->publicStart),
              Ldmtool(dir, names, "disk " + std::string(kGroupGuid) + " " + n, ".\"data-start\""));
  }
  // Records: as many as the manifest lists, each of its kind and name.
  std::istringstream manifest(
      Testing::Capture("jq -r '.records[] | \"\\(.rid) \\(.kind) \\(.fields.name)\"' " + Quote(dir + "/manifest.json")));
  unsigned int listed = 0;
  for (std::string rid, kind, name; manifest >> rid >> kind >> name; ++listed) {
    const Fdisk::LdmRecord* r = g->FindByRid(std::stoull(rid));
    ASSERT_NE(r, nullptr) << name;
    EXPECT_EQ(r->kind, std::stoul(kind));
    EXPECT_EQ(std::string(r->name), name);
  }
  unsigned int loaded = 0;
  for (const Fdisk::LdmRecord* r = g->records; r != nullptr; r = r->next) ++loaded;
  EXPECT_EQ(loaded, listed);
  EXPECT_EQ(g->nextRid, listed + 1);

  // Volumes: one object each, with ldmtool's name, type, size and pieces.
  unsigned int volumes = 0;
  for (const Fdisk::LdmVolume* v = m.computer->volumes; v != nullptr; v = v->nextInComputer, ++volumes) {
    SCOPED_TRACE(v->name);
    const std::string query = "volume " + std::string(kGroupGuid) + " " + v->name;
    EXPECT_EQ(LdmtoolType(v->type), Ldmtool(dir, names, query, ".type"));
    EXPECT_EQ(std::to_string(v->size), Ldmtool(dir, names, query, ".size"));
    std::set<std::string> pieces;
    for (const Fdisk::LdmRecord* plex = v->record->firstChild; plex != nullptr; plex = plex->nextSibling)
      for (const Fdisk::LdmRecord* sd = plex->firstChild; sd != nullptr; sd = sd->nextSibling) {
        pieces.insert(sd->name);
        const std::string part = "partition " + std::string(kGroupGuid) + " " + sd->name;
        EXPECT_EQ(std::to_string(sd->start), Ldmtool(dir, names, part, ".start"));
        EXPECT_EQ(std::to_string(sd->size), Ldmtool(dir, names, part, ".size"));
        EXPECT_EQ(std::string(sd->diskParent->name), Ldmtool(dir, names, part, ".disk"));
      }
    std::istringstream listedPieces(Ldmtool(dir, names, query, ".partitions[]"));
    std::set<std::string> expected;
    for (std::string p; listedPieces >> p;) expected.insert(p);
    EXPECT_EQ(pieces, expected);
  }
  EXPECT_EQ(volumes, 5u);
  EXPECT_EQ(g->GetVolumeType(g->FindByName("Raid1")), Fdisk::LdmVolTypeParity);
}

TEST(LdmGroupReader, MissingMembersStaleCopiesAndRepeatedRecords) {
  Images& images = Images::Get();
  ASSERT_EQ(images.Error(), "");
  // Disk2's copy is older; a last record repeats Volume1's RID under
  // another name; a plex names a sub-disk as its volume.
  std::string text = kLoad;
  const std::string from = "\"gpt\": true, \"stamp\": 9";
  text.replace(text.find(from), from.size(), "\"gpt\": true, \"stamp\": 4");
  const std::string dir = images.Make(
      "stale", Kept(text, R"(, "raw_records": [
        {"kind": 81, "data": "0105075265706c6163650367656e004143544956450000000000000000030105000000000101000000000000000600000000000000000204000000000007112233445566778899aabbccddeeff00"},
        {"kind": 50, "data": "01640562616430310641435449564502000000000000000000000000000000000000000000010700"}])"));
  ASSERT_EQ(images.Error(), "");
  Machine m;
  m.AddImage(dir + "/Disk1.img");
  m.AddImage(dir + "/Disk2.img");
  ASSERT_TRUE(m.Load());
  Fdisk::LdmDgAccess* g = m.computer->groups;
  ASSERT_NE(g, nullptr);
  // Disk3 is missing: a placeholder at the front of the computer's disks.
  Fdisk::LdmDisk* first = m.computer->disks;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->state, Fdisk::LdmDiskMissing);
  EXPECT_STREQ(first->diskGuid, "c0000000-0000-0000-0000-000000000003");
  EXPECT_EQ(first->disk, nullptr);
  EXPECT_EQ(first->group, g);
  // Disk2's older copy is stalled; Disk1 is primary.
  EXPECT_EQ(m.DiskOf("c0000000-0000-0000-0000-000000000002")->state, Fdisk::LdmDiskStalled);
  EXPECT_EQ(g->primaryDisk, m.DiskOf("c0000000-0000-0000-0000-000000000001"));
  // The later record of RID 5 replaced Volume1's.
  const Fdisk::LdmRecord* replaced = g->FindByRid(5);
  ASSERT_NE(replaced, nullptr);
  EXPECT_STREQ(replaced->name, "Replace");
  EXPECT_EQ(g->FindByName("Volume1"), nullptr);
  unsigned int fives = 0;
  for (const Fdisk::LdmRecord* r = g->records; r != nullptr; r = r->next) fives += r->rid == 5;
  EXPECT_EQ(fives, 1u);
  // The plex naming a sub-disk as its volume stays unlinked.
  const Fdisk::LdmRecord* bad = g->FindByName("bad01");
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->parent, nullptr);
  EXPECT_EQ(g->FindByRid(7)->kind, Fdisk::LdmRecordSubdisk);
}

TEST(LdmGroupReader, TheGroupOfASingleDisk) {
  Images& images = Images::Get();
  ASSERT_EQ(images.Error(), "");
  const std::string dir = images.Make("load", kLoad);
  Machine m;
  m.AddImage(dir + "/Disk1.img");
  Fdisk::LdmDisk* disk = new Fdisk::LdmDisk(m.engines[0].get(), m.computer.get());
  m.computer->AddDisk(disk);
  Fdisk::LdmDgAccess* group = nullptr;
  ASSERT_TRUE(m.computer->CreateNewRootDgFromDisk(disk, &group).IsSuccess());
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->groupIndex, 1u);
  EXPECT_TRUE(group->rootLike);
  EXPECT_EQ(group->primaryDisk, disk);
  EXPECT_NE(group->FindByName("Volume1"), nullptr);
  // Two members are placeholders.
  unsigned int missing = 0;
  for (Fdisk::LdmDisk* d = group->disks; d != nullptr; d = d->nextInGroup) missing += d->state == Fdisk::LdmDiskMissing;
  EXPECT_EQ(missing, 2u);

  // A basic disk gets no group.
  Testing::MemoryDisk blank(4096);
  ImageDisk engine(&blank);
  Fdisk::LdmDisk* basic = new Fdisk::LdmDisk(&engine, m.computer.get());
  m.computer->AddDisk(basic);
  Fdisk::LdmDgAccess* none = nullptr;
  ASSERT_TRUE(m.computer->CreateNewRootDgFromDisk(basic, &none).IsSuccess());
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(basic->state, Fdisk::LdmDiskUninitialized);
  EXPECT_EQ(Fdisk::LdmGetDiskType(basic), Fdisk::LdmDiskUninitialized);
}

TEST(LdmGroupReader, ADiskWithADamagedHeaderStaysOutOfItsGroup) {
  Images& images = Images::Get();
  ASSERT_EQ(images.Error(), "");
  const std::string dir = images.Make("load", kLoad);
  const std::string damaged = dir + "/damaged.img";
  ASSERT_EQ(Testing::RunShell("cp " + Quote(dir + "/Disk3.img") + " " + Quote(damaged) +
                              " && dd if=/dev/zero of=" + Quote(damaged) + " bs=512 seek=6 count=1 conv=notrunc status=none"),
            0);
  Machine m;
  m.AddImage(dir + "/Disk1.img");
  m.AddImage(damaged);
  Testing::RecordingTraceSink trace;
  ASSERT_TRUE(m.Load());
  // The load traces its groups (the discovery itself runs with the trace
  // off).
  std::vector<std::string> lines;
  for (const Testing::RecordedEvent& e : trace.Events(Common::kEventDebug, Fdisk::TraceModule::kLdm))
    lines.push_back(e.text);
  const auto count = [&lines](const std::string& text) { return std::count(lines.begin(), lines.end(), text); };
  EXPECT_EQ(count("Scan Dg = 'Load'"), 1);
  // Disk1 alone: its database time and public area's end, and each volume's
  // health in words (Volume1 on Disk1; the mirror keeps one half; the
  // spanned volume and the RAID-5 lost two members or one without parity).
  EXPECT_EQ(count("     DB Time  = 01d0000000000009"), 1);
  EXPECT_EQ(count("     PubEnd   = 1f7ff"), 1);
  EXPECT_EQ(count("    HEALTHY"), 1);
  EXPECT_EQ(count("    FAILED REDUNDANCY"), 1);
  EXPECT_EQ(count("    FAILED"), 3);
  const Fdisk::LdmDgAccess* load = nullptr;
  for (const Fdisk::LdmDgAccess* g = m.computer->groups; g != nullptr; g = g->next)
    if (std::strcmp(g->groupGuid, kGroupGuid) == 0) load = g;
  ASSERT_NE(load, nullptr);
  // Disk3 is a placeholder in the group; the damaged disk is not its member.
  for (const Fdisk::LdmDisk* d = load->disks; d != nullptr; d = d->nextInGroup) {
    if (std::strcmp(d->diskGuid, "c0000000-0000-0000-0000-000000000003") == 0) {
      EXPECT_EQ(d->state, Fdisk::LdmDiskMissing);
    }
  }
  for (const Fdisk::LdmDisk* d = m.computer->disks; d != nullptr; d = d->nextInComputer) {
    if (d->disk == m.engines[1].get()) {
      EXPECT_NE(d->group, load);
      EXPECT_EQ(d->databaseState, Fdisk::LdmDatabaseInvalid);
    }
  }
}

TEST(LdmGroupReader, VolumeObjectsFollowTheirRecords) {
  Fdisk::LdmComputer computer;
  Fdisk::LdmDgAccess* group = new Fdisk::LdmDgAccess("G", &computer);
  computer.AddGroup(group);
  auto record = std::make_unique<Fdisk::LdmRecord>();
  record->kind = Fdisk::LdmRecordVolume;
  record->rid = 77;
  record->volumeSize = 4096;
  std::strcpy(record->name, "Volume1");
  Fdisk::LdmRecord* volume = group->AdoptRecord(std::move(record));
  auto plex = std::make_unique<Fdisk::LdmRecord>();
  plex->kind = Fdisk::LdmRecordPlex;
  plex->layout = Fdisk::kLdmLayoutStripe;
  Fdisk::LdmRecord* plexRecord = group->AdoptRecord(std::move(plex));
  volume->AddChildIncNum(plexRecord);
  auto sd = std::make_unique<Fdisk::LdmRecord>();
  sd->kind = Fdisk::LdmRecordSubdisk;
  sd->diskRid = 5;
  plexRecord->AddChildIncNum(group->AdoptRecord(std::move(sd)));
  auto* object = new Fdisk::LdmVolume(volume, group);
  EXPECT_EQ(group->volumes, object);
  EXPECT_EQ(computer.volumes, object);
  EXPECT_EQ(object->GetLocalLdmComputer(), &computer);
  EXPECT_EQ(object->rid, 77u);
  EXPECT_STREQ(object->name, "Volume1");
  EXPECT_EQ(object->type, Fdisk::LdmVolTypeStriped);
  EXPECT_EQ(object->size, 4096u);
  auto* second = new Fdisk::LdmVolume(volume, group);
  EXPECT_EQ(second->number, object->number + 1);
  volume->volumeSize = 8192;
  volume->firstChild->layout = Fdisk::kLdmLayoutConcat;
  object->Update();
  EXPECT_EQ(object->size, 8192u);
  EXPECT_EQ(object->type, Fdisk::LdmVolTypeSimple);
  EXPECT_EQ(computer.FindVolumeByInternalInfo(volume, group), second);
}

}  // namespace group_reader_test
