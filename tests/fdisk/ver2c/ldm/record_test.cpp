// Database records: decoded from the slots of images that make-dynamic-disks.py
// writes (its manifest and ldmtool are the oracles), encoded back byte for
// byte, changed and written for ldmtool to read; the encoding rules as a
// table; crafted records that must be refused without reading past their
// fragments; the tree links and the GUID text (against Python's uuid).

#include "fdisk/ver2c/ldm/record.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/guid.h"
#include "fdisk/ver2c/disk.h"
#include "fdisk/ver2c/ldm/computer.h"
#include "fdisk/ver2c/ldm/disk_group.h"
#include "fdisk/ver2c/ldm/ldm_disk.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/hex_text.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/fdisk/ver2c/ldm/dynamic_disks.h"
#include "tests/fdisk/ver2c/ldm/table_portions.h"

namespace record_test {

using Testing::Quote;

const char kGroupGuid[] = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

// Five volume kinds over four disks (ldmtool reads only version-5 volume
// records and no mirror of stripes: those are in kOptional); disk records
// of both versions, a version-4 group record and a drive hint.
const char kSix[] = R"({"group": "Six", "guid": "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "record_version": 4,
 "copies": [2, 3],
 "disks": [{"name": "Disk1", "guid": "d1d1d1d1-0000-1111-2222-333344445551"},
           {"name": "Disk2", "guid": "d2000000-0001-1100-2222-333344445552", "record_version": 4, "flags": 532},
           {"name": "Disk3", "guid": "d3d3d3d3-0000-1111-2222-333344445553", "alt_name": "spare"},
           {"name": "Disk4", "guid": "d4000000-0004-4400-2222-333344445554", "record_version": 4, "gpt": true}],
 "volumes": [
  {"name": "Volume1", "kind": "simple", "extra": {"drive_hint": "E:"},
   "parts": [{"disk": 0, "start": 0, "size": 1024, "name": "Disk1-01"}]},
  {"name": "Volume2", "kind": "spanned",
   "parts": [{"disk": 1, "start": 0, "size": 1024}, {"disk": 2, "start": 0, "size": 2048}]},
  {"name": "Stripe1", "kind": "striped", "chunk": 64,
   "parts": [{"disk": 0, "start": 1024, "size": 1024, "column": 0}, {"disk": 1, "start": 1024, "size": 1024, "column": 1}]},
  {"name": "Volume3", "kind": "mirrored",
   "parts": [{"disk": 0, "start": 2048, "size": 1024, "plex": 0}, {"disk": 2, "start": 2048, "size": 1024, "plex": 1}]},
  {"name": "Raid1", "kind": "raid5", "comment": "8000000000000000",
   "parts": [{"disk": 0, "start": 3072, "size": 1024, "column": 0}, {"disk": 1, "start": 3072, "size": 1024, "column": 1},
             {"disk": 2, "start": 3072, "size": 1024, "column": 2}]}]})";

// What ldmtool does not read, so the manifest alone is the reference: a
// mirror of stripes, volume records of versions 3 and 4, and every optional
// field of the layouts.
const char kOptional[] = R"({"group": "Opt", "guid": "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fa",
 "disks": [{"name": "Disk1", "guid": "e1e1e1e1-0000-1111-2222-333344445551"},
           {"name": "Disk2", "guid": "e1e1e1e1-0000-1111-2222-333344445552", "record_version": 4}],
 "volumes": [{"name": "Stripe1", "kind": "mirrored-striped", "extra": {"prefer": 1, "log_rid": 2,
   "sub_volume_size": 300, "checkpoint": 4, "recover_sequence": 5, "drive_hint": "F:",
   "volume_extra": "00112233445566778899aabbccddeeff"},
   "plex_extra": {"snapshot_id": 7, "plex_extra": "ffeeddccbbaa99887766554433221100", "dco_plex": 9},
   "parts": [{"disk": 0, "start": 0, "size": 512, "column": 0, "plex": 0,
              "extra": {"deatach": 10, "detach": 11, "minor": 12, "hidden_sectors": 63, "original": [14, 15]}},
             {"disk": 1, "start": 0, "size": 512, "column": 1, "plex": 0},
             {"disk": 0, "start": 512, "size": 512, "column": 0, "plex": 1},
             {"disk": 1, "start": 512, "size": 512, "column": 1, "plex": 1}]},
  {"name": "Volume1", "kind": "simple", "version": 3, "parts": [{"disk": 0, "start": 2048, "size": 64}]},
  {"name": "Volume2", "kind": "simple", "version": 4, "parts": [{"disk": 1, "start": 2048, "size": 64}]}]})";

using ImageDisk = Fdisk::DeviceDisk;

// An image classified and validated as the engine would, with its
// partitions as sfdisk reads them in the computer's portion map.
struct Member {
  explicit Member(const std::string& image) : file(Testing::FileDisk::Open(image)), engine(file.get()) {
    ldm_table_portions::AddTablePortions(computer.portions, image, engine.GetID(), file.get());
    disk = std::make_unique<Fdisk::LdmDisk>(&engine, &computer);
    ok = disk->GetDiskType().IsSuccess() && disk->ValidateDB().IsSuccess();
  }
  std::unique_ptr<Testing::FileDisk> file;
  ImageDisk engine;
  Fdisk::LdmComputer computer;
  std::unique_ptr<Fdisk::LdmDisk> disk;
  bool ok = false;
};

// One record of the manifest: its slots and the fields the generator wrote.
struct Expected {
  unsigned long long rid = 0;
  unsigned int kind = 0, version = 0;
  std::vector<unsigned int> slots;
  std::map<std::string, std::string> fields;
};

std::vector<Expected> ManifestRecords(const std::string& dir) {
  std::istringstream lines(Testing::Capture(
      "jq -r '.records[] | \"R \\(.rid) \\(.kind) \\(.version) \\(.slots | map(tostring) | join(\",\"))\", "
      "(.fields | to_entries[] | \"F \\(.key) \\(.value | if type == \"array\" then map(tostring) | join(\",\") "
      "else tostring end)\")' " +
      Quote(dir + "/manifest.json")));
  std::vector<Expected> out;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string tag;
    words >> tag;
    if (tag == "R") {
      Expected e;
      std::string slots;
      words >> e.rid >> e.kind >> e.version >> slots;
      std::istringstream s(slots);
      for (std::string one; std::getline(s, one, ',');) e.slots.push_back(static_cast<unsigned int>(std::stoul(one)));
      out.push_back(e);
    } else if (tag == "F" && !out.empty()) {
      std::string key, value;
      words >> key;
      std::getline(words, value);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      out.back().fields[key] = value;
    }
  }
  return out;
}

// The images of a description, made once per build directory.
class Images {
 public:
  static Images& Get() {
    static Images images;
    return images;
  }
  const std::string& Error() const { return m_error; }
  std::string Dir(const std::string& group) const { return m_made.at(group); }
  // A fresh copy of every image of a group, for writing.
  std::string Copy(const std::string& group, const std::string& as) const {
    Testing::RunShell("rm -rf " + Quote(m_dir.Join(as)) + " && cp -r " + Quote(Dir(group)) + " " + Quote(m_dir.Join(as)));
    return m_dir.Join(as);
  }

 private:
  Images() {
    m_error = Testing::MissingPrograms({"python3", "ldmtool", "jq", "sfdisk", "sgdisk"});
    if (!m_error.empty()) return;
    for (const auto& [name, text] : {std::pair{"six", kSix}, std::pair{"optional", kOptional}}) {
      m_made[name] = ldm_dynamic_disks::Made(text);
      if (m_made[name].empty()) m_error = std::string("make-dynamic-disks.py failed for ") + name;
    }
  }
  Testing::TempDir m_dir;
  std::string m_error;
  std::map<std::string, std::string> m_made;
};

// Reads a record's fragments through the group's slot operations.
std::unique_ptr<Fdisk::LdmRecord> ReadRecord(Fdisk::LdmDgAccess& group, const Expected& e) {
  auto record = std::make_unique<Fdisk::LdmRecord>(static_cast<unsigned int>(e.slots.size()));
  for (unsigned int i = 0; i < e.slots.size(); ++i)
    if (group.ReadVblk(e.slots[i], record->blocks.data() + i * 128).Failed()) return nullptr;
  return record;
}

std::string Hex(const unsigned char* bytes, std::size_t n) { return Testing::HexText(bytes, n); }

std::string NoDashes(std::string text) {
  std::erase(text, '-');
  return text;
}

// Compares an unpacked record with the fields the generator wrote.
void ExpectFields(const Fdisk::LdmRecord& r, const Expected& e) {
  auto field = [&e](const char* key) {
    auto it = e.fields.find(key);
    return it != e.fields.end() ? it->second : std::string("<absent>");
  };
  auto number = [&field](const char* key) { return std::stoull(field(key)); };
  EXPECT_EQ(r.rid, e.rid);
  EXPECT_EQ(r.kind, e.kind);
  EXPECT_EQ(r.version, e.version);
  EXPECT_EQ(std::string(r.name), field("name"));
  switch (r.kind) {
    case Fdisk::LdmRecordVolume:
      EXPECT_EQ(std::string(r.volumeTypeText), field("type_text"));
      EXPECT_EQ(std::string(r.comment), field("comment"));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.volumeState), 6), field("state"));
      EXPECT_EQ(r.volumeType, number("type"));
      EXPECT_EQ(r.volumeNumber, number("number"));
      EXPECT_EQ(r.volumeFlags, number("vol_flags"));
      EXPECT_EQ(r.plexCount, number("children"));
      EXPECT_EQ(r.commitId, number("commit"));
      EXPECT_EQ(r.volumeSize, number("size"));
      EXPECT_EQ(r.partitionType, number("part_type"));
      if (r.version == 5) {
        EXPECT_EQ(Hex(r.volumeGuid, 16), NoDashes(field("guid")));
      }
      if (e.fields.count("drive_hint")) {
        EXPECT_EQ(std::string(r.driveHint), field("drive_hint"));
      }
      if (e.fields.count("prefer")) {
        EXPECT_EQ(r.prefer, number("prefer"));
        EXPECT_EQ(r.logRid, number("log_rid"));
        EXPECT_EQ(r.subVolumeSize, number("sub_volume_size"));
        EXPECT_EQ(r.checkpoint, number("checkpoint"));
        EXPECT_EQ(r.recoverSequence, number("recover_sequence"));
        EXPECT_EQ(Hex(r.volumeExtra, 16), field("volume_extra"));
      }
      break;
    case Fdisk::LdmRecordPlex:
      EXPECT_EQ(r.layout, number("layout"));
      EXPECT_EQ(r.subdiskCount, number("children"));
      EXPECT_EQ(r.parentRid, number("parent"));
      EXPECT_EQ(std::string(r.plexState), "ACTIVE");
      if (e.fields.count("stripe")) {
        EXPECT_EQ(r.stripeSize, number("stripe"));
        EXPECT_EQ(r.columnCount, number("columns"));
      }
      if (e.fields.count("snapshot_id")) {
        EXPECT_EQ(r.snapshotId, number("snapshot_id"));
        EXPECT_EQ(Hex(r.plexExtra, 16), field("plex_extra"));
        EXPECT_EQ(r.dcoPlex, number("dco_plex"));
      }
      break;
    case Fdisk::LdmRecordSubdisk:
      EXPECT_EQ(r.start, number("start"));
      EXPECT_EQ(r.volumeOffset, number("offset"));
      EXPECT_EQ(r.size, number("size"));
      EXPECT_EQ(r.plexRid, number("plex"));
      EXPECT_EQ(r.diskRid, number("disk"));
      EXPECT_EQ(r.column, number("column"));
      if (e.fields.count("deatach")) {
        EXPECT_EQ(r.deatach, number("deatach"));
        EXPECT_EQ(r.detach, number("detach"));
        EXPECT_EQ(r.minor, number("minor"));
        EXPECT_EQ(r.hiddenSectors, number("hidden_sectors"));
        EXPECT_EQ(std::to_string(r.originalRid) + "," + std::to_string(r.originalParent), field("original"));
      }
      break;
    case Fdisk::LdmRecordDisk:
      EXPECT_EQ(std::string(r.diskGuid), field("guid"));
      EXPECT_EQ(std::string(r.altName), field("alt_name"));
      EXPECT_EQ(r.diskFlags, number("flags"));
      break;
    case Fdisk::LdmRecordDiskGroup:
      EXPECT_EQ(std::string(r.groupGuid), field("guid"));
      if (e.fields.count("copies")) {
        EXPECT_EQ(std::to_string(r.copies1) + "," + std::to_string(r.copies2), field("copies"));
      }
      break;
    default:
      ADD_FAILURE() << "kind " << r.kind;
  }
}

std::string Ldmtool(const std::string& dir, const std::string& query, const std::string& filter) {
  std::string devices;
  for (const char* d : {"Disk1", "Disk2", "Disk3", "Disk4"}) devices += " -d " + Quote(dir + "/" + d + ".img");
  std::string v = Testing::Capture("ldmtool" + devices + " show " + query + " 2>/dev/null | jq -r " + Quote(filter));
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

TEST(LdmRecord, GeneratorRecordsUnpackToTheirFieldsAndPackBackByteForByte) {
  const Images& images = Images::Get();
  ASSERT_EQ(images.Error(), "");
  for (const char* name : {"six", "optional"}) {
    SCOPED_TRACE(name);
    const std::string dir = images.Dir(name);
    Member m(dir + "/Disk1.img");
    ASSERT_TRUE(m.ok);
    Fdisk::LdmDgAccess group;
    group.primaryDisk = m.disk.get();
    ASSERT_TRUE(group.ReadDatabaseHeader().IsSuccess());
    const std::vector<Expected> expected = ManifestRecords(dir);
    ASSERT_FALSE(expected.empty());
    std::map<unsigned int, int> kinds;
    for (const Expected& e : expected) {
      SCOPED_TRACE(e.fields.at("name"));
      std::unique_ptr<Fdisk::LdmRecord> r = ReadRecord(group, e);
      ASSERT_NE(r, nullptr);
      const std::vector<unsigned char> original = r->blocks;
      ASSERT_TRUE(r->UnpackRecord());
      ExpectFields(*r, e);
      ++kinds[r->kind];
      EXPECT_EQ(r->GetPackSizeRecord(), e.slots.size());
      r->PackRecord();
      EXPECT_EQ(r->blocks, original);
      EXPECT_EQ(r->blockCount, e.slots.size());
    }
    if (std::string(name) == "six") {
      EXPECT_EQ(kinds[Fdisk::LdmRecordVolume], 5);
      EXPECT_EQ(kinds[Fdisk::LdmRecordDisk], 4);
      EXPECT_EQ(kinds[Fdisk::LdmRecordDiskGroup], 1);
    }
  }
}

TEST(LdmRecord, NamesSizesAndGuidsAreThoseLdmtoolReads) {
  const Images& images = Images::Get();
  ASSERT_EQ(images.Error(), "");
  const std::string dir = images.Dir("six");
  Member m(dir + "/Disk1.img");
  ASSERT_TRUE(m.ok);
  Fdisk::LdmDgAccess group;
  group.primaryDisk = m.disk.get();
  ASSERT_TRUE(group.ReadDatabaseHeader().IsSuccess());
  std::map<unsigned long long, std::unique_ptr<Fdisk::LdmRecord>> byRid;
  for (const Expected& e : ManifestRecords(dir)) {
    std::unique_ptr<Fdisk::LdmRecord> r = ReadRecord(group, e);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->UnpackRecord());
    byRid[r->rid] = std::move(r);
  }
  const std::string dg = std::string(kGroupGuid) + " ";
  EXPECT_EQ(Ldmtool(dir, "diskgroup " + std::string(kGroupGuid), ".name"), "Six");
  for (const auto& [rid, r] : byRid) {
    SCOPED_TRACE(r->name);
    switch (r->kind) {
      case Fdisk::LdmRecordVolume: {
        // ldmtool names the kinds it knows; a mirror of stripes it may not.
        const std::string size = Ldmtool(dir, "volume " + dg + r->name, ".size");
        if (size.empty() || size == "null") {
          ADD_FAILURE() << "ldmtool does not show " << r->name;
          break;
        }
        EXPECT_EQ(std::stoull(size), r->volumeSize);
        if (r->version == 5) {
          char text[37];
          // The volume GUID is stored with every field big-endian.
          std::snprintf(text, sizeof(text), "%s-%s-%s-%s-%s", Hex(r->volumeGuid, 4).c_str(),
                        Hex(r->volumeGuid + 4, 2).c_str(), Hex(r->volumeGuid + 6, 2).c_str(),
                        Hex(r->volumeGuid + 8, 2).c_str(), Hex(r->volumeGuid + 10, 6).c_str());
          EXPECT_EQ(Ldmtool(dir, "volume " + dg + r->name, ".guid"), text);
        }
        break;
      }
      case Fdisk::LdmRecordSubdisk: {
        EXPECT_EQ(Ldmtool(dir, "partition " + dg + r->name, ".start"), std::to_string(r->start));
        EXPECT_EQ(Ldmtool(dir, "partition " + dg + r->name, ".size"), std::to_string(r->size));
        EXPECT_EQ(Ldmtool(dir, "partition " + dg + r->name, ".disk"), byRid.at(r->diskRid)->name);
        break;
      }
      case Fdisk::LdmRecordDisk: {
        // Both versions: the disk is present, its GUID the record's. A
        // version-4 record's binary GUID is the text's bytes in order.
        EXPECT_EQ(Ldmtool(dir, "disk " + dg + r->name, ".present"), "true");
        EXPECT_EQ(Ldmtool(dir, "disk " + dg + r->name, ".guid"), r->diskGuid);
        if (r->version == 4) {
          EXPECT_EQ(Testing::Capture("python3 -c 'import uuid, sys; print(uuid.UUID(bytes=bytes.fromhex(sys.argv[1])))' " +
                                     Hex(r->diskGuidBinary, 16)),
                    std::string(r->diskGuid) + "\n");
        }
        break;
      }
      case Fdisk::LdmRecordDiskGroup:
        EXPECT_EQ(std::string(r->groupGuid), kGroupGuid);
        break;
      default:
        break;
    }
  }
}

TEST(LdmRecord, RecordsChangedAndWrittenAreReadByLdmtool) {
  const Images& images = Images::Get();
  ASSERT_EQ(images.Error(), "");
  const std::string dir = images.Copy("six", "six-written");
  std::vector<std::unique_ptr<Member>> members;
  for (const char* d : {"Disk1", "Disk2", "Disk3", "Disk4"}) {
    members.push_back(std::make_unique<Member>(dir + "/" + d + ".img"));
    ASSERT_TRUE(members.back()->ok) << d;
  }
  Fdisk::LdmDgAccess group;
  group.primaryDisk = members[0]->disk.get();
  ASSERT_TRUE(group.ReadDatabaseHeader().IsSuccess());
  for (const Expected& e : ManifestRecords(dir)) {
    if (e.fields.at("name") != "Volume1" && e.fields.at("name") != "Disk1-01") continue;
    std::unique_ptr<Fdisk::LdmRecord> r = ReadRecord(group, e);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->UnpackRecord());
    if (r->kind == Fdisk::LdmRecordVolume) {
      std::strcpy(r->name, "Volume9");
      r->volumeSize = 1000;
    } else {
      r->size = 1000;
    }
    r->PackRecord();
    ASSERT_EQ(r->blockCount, e.slots.size());
    for (auto& member : members)
      for (unsigned int i = 0; i < e.slots.size(); ++i)
        ASSERT_TRUE(group.WriteVblk(e.slots[i], r->blocks.data() + i * 128, member->disk.get()).IsSuccess());
  }
  const std::string dg = std::string(kGroupGuid) + " ";
  EXPECT_EQ(Ldmtool(dir, "volume " + dg + "Volume9", ".size"), "1000");
  EXPECT_EQ(Ldmtool(dir, "volume " + dg + "Volume9", ".partitions[0]"), "Disk1-01");
  EXPECT_EQ(Ldmtool(dir, "partition " + dg + "Disk1-01", ".size"), "1000");
  EXPECT_EQ(Ldmtool(dir, "volume " + dg + "Volume1", ".size"), "");  // no such volume now
}

// A record built from raw data bytes: `fragments` slots, the header of the
// first filled in.
Fdisk::LdmRecord Raw(unsigned char kindByte, unsigned char flags, const std::vector<unsigned char>& data,
                     unsigned int fragments, long long dataLength = -1) {
  Fdisk::LdmRecord r(fragments);
  r.blocks[0x12] = flags;
  r.blocks[0x13] = kindByte;
  const unsigned int length = dataLength < 0 ? static_cast<unsigned int>(data.size()) : static_cast<unsigned int>(dataLength);
  Common::StoreBE32(r.blocks.data() + 0x14, length);
  unsigned int position = 24;
  for (unsigned char b : data) {
    if (position < r.blocks.size()) r.blocks[position] = b;
    ++position;
    if (position % 128 < 16) position += 16;
  }
  return r;
}

std::vector<unsigned char> Bytes(std::initializer_list<std::vector<unsigned char>> parts) {
  std::vector<unsigned char> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<unsigned char> Str(const std::string& s) {
  std::vector<unsigned char> out(1 + s.size());
  out[0] = static_cast<unsigned char>(s.size());
  std::copy(s.begin(), s.end(), out.begin() + 1);
  return out;
}

TEST(LdmRecord, EncodingFollowsTheStreamRules) {
  // Packed numbers take the fewest bytes: measured on a subdisk's size.
  struct Number {
    unsigned long long value;
    unsigned int bytes;
  } numbers[] = {{0, 1}, {0xFF, 2}, {0x100, 3}, {0xFFFFFFFFFFFFFFFFULL, 9}};
  Fdisk::LdmRecord base;
  base.kind = Fdisk::LdmRecordSubdisk;
  base.version = 3;
  base.rid = 9;
  base.PackRecord();
  const unsigned int baseLength = base.dataLength;  // size 0: one byte
  for (const Number& n : numbers) {
    SCOPED_TRACE(n.value);
    Fdisk::LdmRecord r = base;
    r.size = n.value;
    r.PackRecord();
    EXPECT_EQ(r.dataLength - baseLength + 1, n.bytes);
    Fdisk::LdmRecord back(r.blockCount);
    std::memcpy(back.blocks.data(), r.blocks.data(), back.blocks.size());
    ASSERT_TRUE(back.UnpackRecord());
    EXPECT_EQ(back.size, n.value);
  }

  // 104 data bytes fill the first fragment and end at position 144.
  Fdisk::LdmRecord disk;
  disk.kind = Fdisk::LdmRecordDisk;
  disk.version = 3;
  disk.rid = 5;  // 2 bytes
  std::strcpy(disk.name, std::string(31, 'n').c_str());                     // 32
  std::strcpy(disk.diskGuid, "d1d1d1d1-0000-1111-2222-333344445551");       // 37
  std::strcpy(disk.altName, std::string(20, 'a').c_str());                  // 21, + 12 fixed
  EXPECT_EQ(disk.GetPackSizeRecord(), 2u);
  disk.PackRecord();
  EXPECT_EQ(disk.dataLength, 104u);
  EXPECT_EQ(disk.blockCount, 2u);
  ASSERT_EQ(disk.blocks.size(), 256u);
  Fdisk::LdmRecord diskBack(2);
  std::memcpy(diskBack.blocks.data(), disk.blocks.data(), 256);
  ASSERT_TRUE(diskBack.UnpackRecord());
  EXPECT_STREQ(diskBack.altName, disk.altName);
  // One byte less stays in one fragment.
  disk.altName[19] = 0;
  disk.PackRecord();
  EXPECT_EQ(disk.dataLength, 103u);
  EXPECT_EQ(disk.blockCount, 1u);

  // An over-long string keeps capacity - 1 bytes, and the stream moves past
  // all of it: the field behind reads right.
  const std::string longName(40, 'x');
  Fdisk::LdmRecord cut = Raw(0x34, 0, Bytes({{1, 7}, Str(longName), Str("guid-text"), Str(""), {0, 0, 2, 0x14},
                                             {0, 0, 0, 0, 0, 0, 0, 9}}), 1);
  ASSERT_TRUE(cut.UnpackRecord());
  EXPECT_EQ(std::string(cut.name), std::string(31, 'x'));
  EXPECT_STREQ(cut.diskGuid, "guid-text");
  EXPECT_EQ(cut.diskFlags, 0x214u);
  EXPECT_EQ(cut.logId, 9u);

  // Kind 0 packs to the record header alone.
  Fdisk::LdmRecord empty;
  empty.PackRecord();
  EXPECT_EQ(empty.blockCount, 1u);
  EXPECT_EQ(empty.dataLength, 0u);
  EXPECT_FALSE(empty.UnpackRecord());

  // Versions and flags only ever grow.
  Fdisk::LdmRecord v3 = Raw(0x31, 0x08, Bytes({{1, 3}, Str("V"), Str("gen"), Str(""), std::vector<unsigned char>(14, 0),
                                               {3, 1, 5, 0, 0, 0, 0, 1, 1}, std::vector<unsigned char>(16, 0),
                                               {1, 8, 0, 1, 4}}), 1);
  ASSERT_TRUE(v3.UnpackRecord());
  EXPECT_EQ(v3.version, 3u);
  EXPECT_EQ(v3.prefer, 4u);
  v3.prefer = 0;
  Fdisk::LdmRecord keep = v3;
  keep.PackRecord();
  EXPECT_EQ(keep.version, 3u);
  EXPECT_EQ(keep.blocks[0x12], 0x08);  // the flag read stays, its field written as 0
  Fdisk::LdmRecord keepBack(keep.blockCount);
  std::memcpy(keepBack.blocks.data(), keep.blocks.data(), keepBack.blocks.size());
  ASSERT_TRUE(keepBack.UnpackRecord());
  EXPECT_EQ(keepBack.prefer, 0u);
  EXPECT_EQ(keepBack.volumeSize, 8u);
  Fdisk::LdmRecord typed = v3;
  typed.partitionType = 7;
  typed.PackRecord();
  EXPECT_EQ(typed.blocks[0x13], 0x41);
  Fdisk::LdmRecord guided = typed;
  guided.volumeGuid[3] = 1;
  guided.PackRecord();
  EXPECT_EQ(guided.blocks[0x13], 0x51);
  Fdisk::LdmRecord guidedBack(guided.blockCount);
  std::memcpy(guidedBack.blocks.data(), guided.blocks.data(), guidedBack.blocks.size());
  ASSERT_TRUE(guidedBack.UnpackRecord());
  EXPECT_EQ(guidedBack.partitionType, 7u);
  EXPECT_EQ(guidedBack.volumeGuid[3], 1);
  EXPECT_EQ(guidedBack.prefer, 0u);
}

TEST(LdmRecord, CraftedRecordsAreRefusedWithoutReadingPastTheirFragments) {
  const std::vector<unsigned char> sd = Bytes({{1, 7}, Str("sd"), {0, 0, 0, 0}, std::vector<unsigned char>(24, 0),
                                               {1, 8, 1, 2, 1, 3}});
  struct Case {
    const char* what;
    Fdisk::LdmRecord record;
  } cases[] = {
      {"data length past the fragments", Raw(0x33, 0, sd, 1, 105)},
      {"data length past two fragments", Raw(0x33, 0, sd, 2, 217)},
      {"data length 0xFFFFFFFF", Raw(0x33, 0, sd, 1, 0xFFFFFFFF)},
      {"fields past the data length", Raw(0x33, 0, sd, 1, static_cast<long long>(sd.size()) - 1)},
      {"a 255-byte string in one fragment", Raw(0x34, 0, Bytes({{1, 7}, {255}, std::vector<unsigned char>(103, 'a')}), 1, 104)},
      {"a 200-byte number in one fragment", Raw(0x33, 0, Bytes({{200}, std::vector<unsigned char>(103, 1)}), 1, 104)},
      {"a 9-byte number within the data",
       Raw(0x33, 0, Bytes({{9, 0, 0, 0, 0, 0, 0, 0, 0, 7}, Str("sd"), {0, 0, 0, 0}, std::vector<unsigned char>(24, 0),
                           {1, 8, 1, 2, 1, 3}}),
           1)},
      {"a flagged field past the end", Raw(0x33, 0x08, sd, 1)},
      {"type 0", Raw(0x30, 0, sd, 1)},
      {"type 6", Raw(0x36, 0, sd, 1)},
      {"type 15", Raw(0x3F, 0, sd, 1)},
      {"volume version 9", Raw(0x91, 0, sd, 1)},
      {"volume version 2", Raw(0x21, 0, sd, 1)},
      {"plex version 4", Raw(0x42, 0, sd, 1)},
      {"disk version 5", Raw(0x54, 0, sd, 1)},
      {"no fragment", Fdisk::LdmRecord(static_cast<unsigned int>(0))},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.record.UnpackRecord());
  }
  // The subdisk itself is sound.
  Fdisk::LdmRecord good = Raw(0x33, 0, sd, 1);
  ASSERT_TRUE(good.UnpackRecord());
  EXPECT_EQ(good.size, 8u);
  EXPECT_EQ(good.plexRid, 2u);
  EXPECT_EQ(good.diskRid, 3u);
}

TEST(LdmRecord, TreeLinksNamesAndHints) {
  struct Index {
    unsigned int kind;
    const char* name;
    unsigned int index;
  } indexes[] = {{Fdisk::LdmRecordPlex, "Raid2-01", 1},  {Fdisk::LdmRecordPlex, "Volume1-02", 2},
                 {Fdisk::LdmRecordPlex, "Volume1-", 0},  {Fdisk::LdmRecordPlex, "Volume1", 0},
                 {Fdisk::LdmRecordPlex, "V-1x2", 12},    {Fdisk::LdmRecordSubdisk, "Disk1-02", 0}};
  for (const Index& i : indexes) {
    Fdisk::LdmRecord r;
    r.kind = i.kind;
    std::strcpy(r.name, i.name);
    EXPECT_EQ(r.GetPlexVolIndex(), i.index) << i.name;
  }

  Fdisk::LdmRecord volume;
  volume.kind = Fdisk::LdmRecordVolume;
  volume.plexCount = 9;
  Fdisk::LdmRecord plexes[3];
  for (Fdisk::LdmRecord& p : plexes) {
    p.kind = Fdisk::LdmRecordPlex;
    volume.AddChildIncNum(&p);
  }
  plexes[1].rid = 44;
  volume.UpdateNumberOfChilds();
  EXPECT_EQ(volume.plexCount, 3u);
  EXPECT_EQ(volume.childCount, 3u);
  EXPECT_EQ(volume.FindChildByRid(44), &plexes[1]);
  EXPECT_EQ(volume.firstChild, &plexes[2]);  // newest first
  Fdisk::LdmRecord copy(&volume);
  EXPECT_EQ(copy.firstChild, nullptr);
  EXPECT_EQ(copy.childCount, 0u);
  EXPECT_EQ(copy.luid, volume.luid);
  EXPECT_NE(Fdisk::LdmRecord().luid, volume.luid);

  volume.SetDriveHint(std::string(300, 'h').c_str());
  EXPECT_EQ(std::strlen(volume.driveHint), 255u);
  volume.SetDriveHint("E:");
  EXPECT_STREQ(volume.driveHint, "E:");
  volume.flags = 0x02;
  volume.SetEmptyDriveHint();
  EXPECT_STREQ(volume.driveHint, " ");
  volume.SetMountPointFlag();
  EXPECT_STREQ(volume.comment, "8000000000000000");
  volume.version = 3;
  volume.PackRecord();
  EXPECT_EQ(volume.blocks[0x12] & 0x02, 0x02);
}

TEST(LdmRecord, TheEncodingsNoLayoutUses) {
  struct Signed {
    unsigned long long value;
    unsigned int size;
  } cases[] = {{0, 1}, {0x7F, 2}, {0x80, 3}, {0x7FFF, 3}, {0x8000, 4}, {0x7FFFFFFFFFFFFFFFULL, 9},
               {0x8000000000000000ULL, 10}};
  for (const Signed& c : cases) EXPECT_EQ(Fdisk::LdmRecord::GetPackSizeSignRid(c.value), c.size) << c.value;
  Fdisk::LdmRecord r(1);
  const unsigned short text[] = {u'A', 0x263A, 0};
  r.PackUnicode(text);
  EXPECT_EQ(std::vector<unsigned char>(r.blocks.begin() + 24, r.blocks.begin() + 29),
            (std::vector<unsigned char>{4, 0x00, 0x41, 0x26, 0x3A}));
  Fdisk::LdmRecord e(1);
  const unsigned short none[] = {0};
  e.PackUnicode(none);
  EXPECT_EQ(e.blocks[24], 0);
  r.InternalInit();
  EXPECT_TRUE(r.blocks.empty());
  EXPECT_EQ(r.kind, 0u);
}

TEST(LdmRecord, GuidTextsAreThoseOfPythonsUuid) {
  ASSERT_EQ(Testing::MissingPrograms({"python3"}), "");
  const unsigned char patterns[][16] = {
      {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
      {0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00}};
  for (const auto& g : patterns) {
    char text[37];
    Fdisk::LdmGuidToText(text, g);
    EXPECT_EQ(Testing::Capture("python3 -c 'import uuid, sys; print(uuid.UUID(bytes_le=bytes.fromhex(sys.argv[1])))' " +
                               Hex(g, 16)),
              std::string(text) + "\n");
    Fdisk::LdmRecordGuidToText(text, g);
    EXPECT_EQ(Testing::Capture("python3 -c 'import uuid, sys; print(uuid.UUID(bytes=bytes.fromhex(sys.argv[1])))' " +
                               Hex(g, 16)),
              std::string(text) + "\n");
  }
}

}  // namespace record_test
