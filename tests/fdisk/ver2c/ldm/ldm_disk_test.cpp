// The dynamic-disk view of a disk over image files: classification of
// images partitioned by sfdisk and sgdisk, the private header, table of
// contents and database header of images made by make-dynamic-disks.py
// (whose manifest and ldmtool are the oracles), the slot operations, the
// commit's rewrites (compared byte by byte with cmp, checksums confirmed by
// Python, the group read again by ldmtool), failures injected with
// FaultyDisk and crafted private areas whose reads are watched.

#include "fdisk/ver2c/ldm/ldm_disk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "common/guid.h"
#include "fdisk/ver2c/disk.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ldm/computer.h"
#include "fdisk/ver2c/ldm/disk_group.h"
#include "fdisk/ver2c/ldm/trace_log.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/recording_trace_sink.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/fdisk/ver2c/ldm/dynamic_disks.h"
#include "tests/fdisk/ver2c/ldm/table_portions.h"

namespace ldm_disk_test {

using Testing::Quote;

constexpr unsigned long long kSectors = 131072;
constexpr unsigned int kDbCorrupted = 0x109002;
constexpr unsigned int kDiskIo = 0x109003;

// An engine disk over a sector device; its lock always fails, which the
// dynamic-disk code must not mind.
class ImageDisk : public Fdisk::Disk {
 public:
  explicit ImageDisk(Fdisk::SimpleDisk* device) : m_device(device) {}
  void Accept(Fdisk::DiskVisitor*) override {}
  Fdisk::SimpleDisk* GetSimpleDisk() const override { return m_device; }
  Common::Error Lock() override {
    ++locks;
    return Testing::FdiskInjectedError();
  }
  Common::Error Unlock() override {
    ++unlocks;
    return Common::Error();
  }
  int locks = 0, unlocks = 0;

 private:
  Fdisk::SimpleDisk* m_device;
};

// Remembers every sector range read through it.
class WatchedDisk : public Fdisk::SimpleDisk {
 public:
  explicit WatchedDisk(Fdisk::SimpleDisk* inner) : m_inner(inner) {
    m_sectorSize = inner->GetSectorSize();
    m_maxAbsSector = inner->GetMaxAbsSector();
    m_maxLocus = inner->GetMaxLocus();
  }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    if (op == Fdisk::DiskOpRead) reads.emplace_back(start, count);
    return m_inner->IoOp(op, start, buffer, count);
  }
  std::vector<std::pair<unsigned long long, unsigned long long>> reads;

 private:
  Fdisk::SimpleDisk* m_inner;
};

// Puts the images of a description in `dir`, copies of those made once
// per build directory; false when the maker failed.
bool Make(const Testing::TempDir& dir, const std::string& name, const std::string& description) {
  const std::string made = ldm_dynamic_disks::Made(description);
  const std::string out = dir.Join(name);
  return !made.empty() &&
         Testing::RunShell("mkdir -p " + Quote(out) + " && cp -r --sparse=always " + Quote(made) + "/. " + Quote(out)) == 0;
}

unsigned long long Number(const std::string& command) { return std::stoull(Testing::Capture(command)); }

std::string Manifest(const std::string& dir, const std::string& filter) {
  std::string v = Testing::Capture("jq -r " + Quote(filter) + " " + Quote(dir + "/manifest.json"));
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}
unsigned long long ManifestNumber(const std::string& dir, const std::string& filter) {
  return std::stoull(Manifest(dir, filter));
}

// One image opened the way the engine would see it: a disk device, the
// portions its partition table gives (as sfdisk reads them) in the
// computer's portion map, and the dynamic-disk view of it.
struct Opened {
  explicit Opened(const std::string& image, bool faulty = false, bool watched = false)
      : file(Testing::FileDisk::Open(image)) {
    Fdisk::SimpleDisk* device = file.get();
    if (faulty) {
      fault = std::make_unique<Testing::FaultyDisk>(device);
      device = fault.get();
    }
    if (watched) {
      watch = std::make_unique<WatchedDisk>(device);
      device = watch.get();
    }
    engine = std::make_unique<ImageDisk>(device);
    computer = std::make_unique<Fdisk::LdmComputer>();
    ldm_table_portions::AddTablePortions(computer->portions, image, engine->GetID(), engine->GetSimpleDisk());
    disk = std::make_unique<Fdisk::LdmDisk>(engine.get(), computer.get());
  }
  void AddPortion(bool gpt, unsigned long long start, unsigned long long size, const std::string& type, bool empty) {
    ldm_table_portions::AddPortion(computer->portions, engine->GetID(), engine->GetSimpleDisk(), gpt, start, size, type,
                                   empty);
  }

  std::unique_ptr<Testing::FileDisk> file;
  std::unique_ptr<Testing::FaultyDisk> fault;
  std::unique_ptr<WatchedDisk> watch;
  std::unique_ptr<ImageDisk> engine;
  std::unique_ptr<Fdisk::LdmComputer> computer;
  std::unique_ptr<Fdisk::LdmDisk> disk;
};

const char kSolo[] = R"({"group": "Solo", "guid": "11112222-3333-4444-5555-666677778888",
 "disks": [{"name": "G1", "guid": "aaaa0000-0000-0000-0000-000000000001", "gpt": true}],
 "volumes": [{"name": "Vg", "kind": "simple", "parts": [{"disk": 0, "start": 0, "size": 4096}]}]})";

// Volume L's record takes three fragments.
const char kTrio[] = R"({"group": "Trio", "guid": "55556666-7777-8888-9999-000011112222",
 "disks": [{"name": "D1", "guid": "dddd0000-0000-0000-0000-000000000001"},
           {"name": "D2", "guid": "dddd0000-0000-0000-0000-000000000002", "gpt": true},
           {"name": "D3", "guid": "dddd0000-0000-0000-0000-000000000003"}],
 "volumes": [{"name": "L", "kind": "simple", "parts": [{"disk": 0, "start": 0, "size": 2048}],
   "comment": "a comment so long that the volume record it belongs to needs three fragments of the database to hold it, since each further fragment carries one hundred and twelve bytes and the first no more than one hundred and four bytes"},
             {"name": "S", "kind": "spanned", "parts": [{"disk": 1, "start": 0, "size": 2048},
                                                      {"disk": 2, "start": 0, "size": 2048}]}]})";

// The generator's images, each group copied in when a test first asks for it.
class Images {
 public:
  static Images& Get(std::initializer_list<const char*> groups) {
    static Images images;
    for (const char* g : groups) images.Need(g);
    return images;
  }
  const std::string& Error() const { return m_error; }
  std::string Dir(const std::string& group) const { return m_dir.Join(group); }
  std::string Image(const std::string& group, const std::string& disk) const {
    return m_dir.Join(group + "/" + disk + ".img");
  }
  std::string Copy(const std::string& group, const std::string& disk, const std::string& as) const {
    const std::string to = m_dir.Join(as + ".img");
    Testing::RunShell("cp " + Quote(Image(group, disk)) + " " + Quote(to));
    return to;
  }

 private:
  Images() { m_error = Testing::MissingPrograms({"python3", "ldmtool", "jq", "sfdisk", "sgdisk", "cmp", "truncate"}); }
  void Need(const std::string& group) {
    if (!m_error.empty() || m_made.count(group)) return;
    m_made.insert(group);
    if (!Make(m_dir, group, group == "solo" ? kSolo : kTrio)) m_error = "make-dynamic-disks.py failed for " + group;
  }
  Testing::TempDir m_dir;
  std::string m_error;
  std::set<std::string> m_made;
};

std::string Devices(const std::string& dir, const std::vector<std::string>& disks) {
  std::string devices;
  for (const std::string& d : disks) devices += " -d " + Quote(dir + "/" + d + ".img");
  return devices;
}

// A group of one disk per damaged variant, made in one run: disk "M<i>"
// carries damages[i].
std::string DamagedGroup(const std::vector<std::pair<std::string, bool>>& damages) {
  std::string disks;
  for (unsigned int i = 0; i < damages.size(); ++i) {
    char guid[40];
    std::snprintf(guid, sizeof(guid), "aaaa0000-0000-0000-0000-%012u", i + 1);
    disks += std::string(i ? ", " : "") + "{\"name\": \"M" + std::to_string(i) + "\", \"guid\": \"" + guid +
             "\", \"gpt\": " + (damages[i].second ? "true" : "false") + ", \"damage\": " + damages[i].first + "}";
  }
  return R"({"group": "Dmg", "guid": "11112222-3333-4444-5555-666677778888", "disks": [)" + disks +
         R"(], "volumes": [{"name": "V", "kind": "simple", "parts": [{"disk": 0, "start": 0, "size": 2048}]}]})";
}

TEST(LdmDisk, GeneratorImagesAreClassifiedAndValidatedAsTheirManifestSays) {
  const Images& images = Images::Get({"solo", "trio"});
  ASSERT_EQ(images.Error(), "");
  struct Case {
    const char* group;
    std::vector<std::string> disks;
  } cases[] = {{"solo", {"G1"}}, {"trio", {"D1", "D2", "D3"}}};
  for (const Case& c : cases) {
    const std::string dir = images.Dir(c.group);
    std::string list;
    for (const std::string& d : c.disks) list += " " + Quote(dir + "/" + d + ".img");
    const std::string groupGuid = Manifest(dir, ".disks[0].group_guid");
    ASSERT_EQ(Testing::Capture("ldmtool scan" + list + " 2>/dev/null | jq -r '.[0]'"), groupGuid + "\n");
    ASSERT_EQ(Testing::Capture("ldmtool" + Devices(dir, c.disks) + " show diskgroup " + groupGuid +
                               " 2>/dev/null | jq -r .name"),
              Manifest(dir, ".disks[0].group") + "\n");
    for (unsigned int i = 0; i < c.disks.size(); ++i) {
      SCOPED_TRACE(c.disks[i]);
      const std::string at = ".disks[" + std::to_string(i) + "]";
      Opened o(dir + "/" + c.disks[i] + ".img");
      ASSERT_TRUE(o.disk->GetDiskType().IsSuccess());
      EXPECT_EQ(o.disk->state, Fdisk::LdmDiskDynamic);
      EXPECT_EQ(o.disk->IsGptDisk(), Manifest(dir, at + ".gpt") == "true");
      EXPECT_EQ(std::string(o.disk->diskGuid), Manifest(dir, at + ".disk_guid"));
      EXPECT_EQ(std::string(o.disk->hostGuid), Manifest(dir, at + ".host_guid"));
      EXPECT_EQ(std::string(o.disk->groupGuid), groupGuid);
      EXPECT_EQ(std::string(o.disk->groupName), Manifest(dir, at + ".group"));
      EXPECT_EQ(o.disk->privateStart, ManifestNumber(dir, at + ".private[0]"));
      EXPECT_EQ(o.disk->privateLength, ManifestNumber(dir, at + ".private[1]"));
      EXPECT_EQ(o.disk->publicStart, ManifestNumber(dir, at + ".public[0]"));
      EXPECT_EQ(o.disk->publicLength, ManifestNumber(dir, at + ".public[1]"));
      const std::string show = "ldmtool" + Devices(dir, c.disks) + " show disk " + groupGuid + " " + c.disks[i] +
                               " 2>/dev/null | jq ";
      EXPECT_EQ(o.disk->publicStart, Number(show + "'.\"data-start\"'"));
      EXPECT_EQ(o.disk->publicLength, Number(show + "'.\"data-size\"'"));
      for (unsigned char copy = 0; copy < (o.disk->IsGptDisk() ? 2 : 3); ++copy)
        EXPECT_EQ(o.disk->GetLocMBRPrivHead(copy),
                  ManifestNumber(dir, at + ".header_copies[" + std::to_string(copy) + "]"));

      ASSERT_TRUE(o.disk->ValidateDB().IsSuccess());
      EXPECT_EQ(o.disk->databaseState, Fdisk::LdmDatabaseValid);
      EXPECT_EQ(o.disk->configStart, ManifestNumber(dir, at + ".config[0]"));
      EXPECT_EQ(o.disk->configSize, ManifestNumber(dir, at + ".config[1]"));
      EXPECT_EQ(o.disk->logStart, ManifestNumber(dir, at + ".log[0]"));
      EXPECT_EQ(o.disk->logSize, ManifestNumber(dir, at + ".log[1]"));
      EXPECT_EQ(o.disk->state, Fdisk::LdmDiskDynamic);
    }
  }
}

TEST(LdmDisk, SlotsAreReadFoundAndWrittenInsideTheDatabase) {
  const Images& images = Images::Get({"trio"});
  ASSERT_EQ(images.Error(), "");
  const std::string dir = images.Dir("trio");
  const std::string image = images.Copy("trio", "D1", "slots");
  Opened o(image);
  ASSERT_TRUE(o.disk->GetDiskType().IsSuccess());
  ASSERT_TRUE(o.disk->ValidateDB().IsSuccess());
  Fdisk::LdmDgAccess group;
  group.primaryDisk = o.disk.get();
  ASSERT_TRUE(group.ReadDatabaseHeader().IsSuccess());
  const unsigned int n = group.GetSlotCount();
  ASSERT_EQ(n, ManifestNumber(dir, ".slot_count"));

  // The record of three fragments, found and read fragment by fragment.
  const std::string record = ".records[] | select(.slots | length == 3)";
  const unsigned int number = static_cast<unsigned int>(ManifestNumber(dir, "[" + record + "][0].number"));
  for (unsigned short f = 0; f < 3; ++f) {
    SCOPED_TRACE(f);
    const int slot = group.FindVblk(number, f);
    ASSERT_EQ(slot, static_cast<int>(ManifestNumber(dir, "[" + record + "][0].slots[" + std::to_string(f) + "]")));
    unsigned char bytes[128];
    ASSERT_TRUE(group.ReadVblk(static_cast<unsigned int>(slot), bytes).IsSuccess());
    const std::vector<unsigned char> onDisk =
        Testing::ReadFile(image, o.disk->configStart * 512 + static_cast<unsigned long long>(slot) * 128, 128);
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 128), onDisk);
    EXPECT_EQ(bytes[0x0D], f);
  }
  EXPECT_EQ(group.FindVblk(number, 3), -1);
  // Free slots carry record number 0, fragment 0: never a match.
  EXPECT_EQ(group.FindVblk(0, 0), -1);

  unsigned char slot[128];
  struct Case {
    unsigned int slot;
    unsigned int code;
  } cases[] = {{3, 0x109006}, {n, 0x109006}, {4, 0}, {n - 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    EXPECT_EQ(group.ReadVblk(c.slot, slot).GetCode(), c.code);
    EXPECT_EQ(group.WriteVblk(c.slot, slot, o.disk.get()).GetCode(), c.code);
  }
  // A write lands in its slot only.
  const std::vector<unsigned char> before = Testing::ReadFile(image, 0, kSectors * 512);
  std::memset(slot, 0x5C, sizeof(slot));
  ASSERT_TRUE(group.WriteVblk(n - 2, slot, o.disk.get()).IsSuccess());
  const std::vector<unsigned char> after = Testing::ReadFile(image, 0, kSectors * 512);
  const unsigned long long at = o.disk->configStart * 512 + (n - 2ULL) * 128;
  for (unsigned long long i = 0; i < after.size(); ++i)
    if (after[i] != before[i]) {
      ASSERT_TRUE(i >= at && i < at + 128) << i;
    }
  EXPECT_EQ(after[at], 0x5C);
}

// Images partitioned by the real tools, and the generator's with damaged
// header versions.
TEST(LdmDisk, ClassificationFollowsTheSignatureThePartitionsAndTheHeaderVersion) {
  const Images& images = Images::Get({});
  ASSERT_EQ(images.Error(), "");
  Testing::TempDir dir;
  struct Case {
    const char* what;
    std::string make;  // shell commands on $I
    unsigned int type;
    unsigned int code;
    bool gpt;
    bool empty42 = false;  // add an empty portion of type 0x42
  } cases[] = {
      {"blank", "truncate -s 64M $I", Fdisk::LdmDiskUninitialized, 0, false},
      {"0xEE in the third entry only",
       "truncate -s 64M $I && printf 'start=2048,size=100,type=83\\nstart=4096,size=100,type=83\\n"
       "start=8192,size=100,type=ee\\n' | sfdisk -q $I",
       Fdisk::LdmDiskBasic, 0, true},
      {"plain MBR", "truncate -s 64M $I && echo 'start=2048,type=83' | sfdisk -q $I", Fdisk::LdmDiskBasic, 0, false},
      {"empty 0x42 region", "truncate -s 64M $I && echo 'start=2048,size=2048,type=83' | sfdisk -q $I",
       Fdisk::LdmDiskBasic, 0, false, true},
      // Used, but no private header behind it: dynamic by its partition,
      // and the header read says the database is corrupted.
      {"used 0x42 partition", "truncate -s 64M $I && echo 'start=63,type=42' | sfdisk -q $I", Fdisk::LdmDiskDynamic,
       kDbCorrupted, false},
      {"GPT LDM data without metadata",
       "truncate -s 64M $I && sgdisk -o -n 1:2048:+8M -t 1:AF9B60A0-1431-4F62-BC68-3311714A69AD $I >/dev/null",
       Fdisk::LdmDiskBasic, 0, true},
      {"GPT basic data", "truncate -s 64M $I && sgdisk -o -n 1:2048:+8M -t 1:0700 $I >/dev/null",
       Fdisk::LdmDiskBasic, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir.Join("c.img");
    Testing::RunShell("rm -f " + Quote(image));
    ASSERT_EQ(Testing::RunShell("I=" + Quote(image) + "; " + c.make), 0);
    Opened o(image);
    if (c.empty42) o.AddPortion(false, 8192, 2048, "42", true);
    EXPECT_EQ(o.disk->GetDiskType().GetCode(), c.code);
    EXPECT_EQ(o.disk->state, c.type);
    EXPECT_EQ(o.disk->IsGptDisk(), c.gpt);
  }

  struct Version {
    const char* version;
    unsigned int type;
  } versions[] = {{"[2, 11]", Fdisk::LdmDiskDynamic}, {"[2, 12]", Fdisk::LdmDiskDynamic},
                  {"[2, 13]", Fdisk::LdmDiskUnsupportedVersion}, {"[3, 11]", Fdisk::LdmDiskUnsupportedVersion}};
  std::vector<std::pair<std::string, bool>> damages;
  for (const Version& v : versions) damages.emplace_back(std::string("{\"privhead_version\": ") + v.version + "}", false);
  ASSERT_TRUE(Make(dir, "v", DamagedGroup(damages)));
  for (unsigned int i = 0; i < std::size(versions); ++i) {
    SCOPED_TRACE(versions[i].version);
    Opened o(dir.Join("v/M" + std::to_string(i) + ".img"));
    EXPECT_TRUE(o.disk->GetDiskType().IsSuccess());
    EXPECT_EQ(o.disk->state, versions[i].type);
  }
}

struct Damaged {
  const char* what;
  const char* damage;  // the disk's "damage" object
  unsigned int code;
  unsigned int type;
  unsigned int databaseState;
  const char* line;  // a trace line the validation gives
};

TEST(LdmDisk, ValidationSelectsThePrimaryTableAndJudgesTheDatabaseHeader) {
  const Images& images = Images::Get({});
  ASSERT_EQ(images.Error(), "");
  Testing::TempDir dir;
  const Damaged cases[] = {
      {"sequences 5 7 7 6", R"({"toc_sequences": [5, 7, 7, 6]})", 0, Fdisk::LdmDiskDynamic, 0,
       "TOC 1 selected as primary"},
      {"sequences 0 0 0 3", R"({"toc_sequences": [0, 0, 0, 3]})", 0, Fdisk::LdmDiskDynamic, 0,
       "TOC 3 selected as primary"},
      {"all sequences 0", R"({"toc_sequences": [0, 0, 0, 0]})", kDbCorrupted, Fdisk::LdmDiskCorrupted, 1,
       "No primary TOC selected"},
      {"entry 0 named log", R"({"toc_entries": ["log", "config"]})", kDbCorrupted, Fdisk::LdmDiskCorrupted, 1,
       "TOC 0 selected as primary"},
      {"no log entry", R"({"toc_entries": ["config", "other"]})", kDbCorrupted, Fdisk::LdmDiskCorrupted, 1,
       "Error in primary TOC Block"},
      {"status 2", R"({"vmdb_status": 2})", 0, Fdisk::LdmDiskDynamic, 2, "VMDB is inconsistent"},
      {"version 4.9", R"({"vmdb_version": [4, 9]})", 0x109005, Fdisk::LdmDiskUnsupportedVersion, 1,
       "VMDB database version mismatch"},
  };
  std::vector<std::pair<std::string, bool>> damages;
  for (const Damaged& c : cases) damages.emplace_back(c.damage, false);
  ASSERT_TRUE(Make(dir, "d", DamagedGroup(damages)));
  for (unsigned int i = 0; i < std::size(cases); ++i) {
    const Damaged& c = cases[i];
    SCOPED_TRACE(c.what);
    Opened o(dir.Join("d/M" + std::to_string(i) + ".img"));
    ASSERT_TRUE(o.disk->GetDiskType().IsSuccess());
    Testing::RecordingTraceSink trace;
    EXPECT_EQ(o.disk->ValidateDB().GetCode(), c.code);
    EXPECT_EQ(o.disk->state, c.type);
    EXPECT_EQ(o.disk->databaseState, c.databaseState);
    bool seen = false;
    for (const Testing::RecordedEvent& e : trace.Events(Common::kEventDebug, Fdisk::TraceModule::kLdm))
      seen = seen || e.text == c.line;
    EXPECT_TRUE(seen) << c.line;
  }
}

// Numbers of a crafted private area send no read outside it.
TEST(LdmDisk, CraftedPrivateAreasAreRefusedWithoutReadingOutsideThem) {
  const Images& images = Images::Get({});
  ASSERT_EQ(images.Error(), "");
  Testing::TempDir dir;
  struct Case {
    const char* what;
    const char* damage;
    bool truncate;
  } cases[] = {
      {"slot count 0xFFFFFFFF", R"({"slot_count": 4294967295})", false},
      {"slot count one past the region", R"({"slot_count": 5917})", false},
      {"slot size 64", R"({"slot_size": 64})", false},
      {"first slot at 256", R"({"first_slot": 256})", false},
      {"config region past the area's end", R"({"config_start": 2000})", false},
      {"config region of 2^64 - 1 sectors", R"({"config_size": 18446744073709551615})", false},
      {"public area past the disk's end", R"({"public_length": 200000})", false},
      {"truncated image", "{}", true},
  };
  // GPT disks take their private area from the partition first: the
  // variants where that matters.
  std::vector<std::pair<std::string, bool>> damages;
  std::vector<const Case*> variants;
  for (bool gpt : {false, true}) {
    for (const Case& c : cases) {
      if (gpt && !c.truncate && std::string(c.what).find("public") == std::string::npos) continue;
      damages.emplace_back(c.damage, gpt);
      variants.push_back(&c);
    }
  }
  ASSERT_TRUE(Make(dir, "x", DamagedGroup(damages)));
  for (unsigned int i = 0; i < variants.size(); ++i) {
    const Case& c = *variants[i];
    const bool gpt = damages[i].second;
    SCOPED_TRACE(std::string(c.what) + (gpt ? " (GPT)" : " (MBR)"));
    const std::string image = dir.Join("x/M" + std::to_string(i) + ".img");
    const unsigned long long privateStart = gpt ? kSectors - 34 - 2048 : kSectors - 2048;
    if (c.truncate) {
      ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string((kSectors - 100) * 512) + " " + Quote(image)), 0);
    }
    Opened o(image, false, true);
    Common::Error e = o.disk->GetDiskType();
    if (e.IsSuccess()) e = o.disk->ValidateDB();
    EXPECT_EQ(e.GetCode(), kDbCorrupted);
    if (!c.truncate) {
      EXPECT_EQ(o.disk->state, Fdisk::LdmDiskCorrupted);
    }
    for (const auto& [start, count] : o.watch->reads) {
      const bool header = start == 0 || (!gpt && start == 6);
      EXPECT_TRUE(header || (start >= privateStart && start + count <= privateStart + 2048)) << start << "+" << count;
    }
  }
}

// Differing bytes of two files as (offset, count) from cmp -l.
std::vector<unsigned long long> Differences(const std::string& a, const std::string& b) {
  std::istringstream lines(Testing::Capture("cmp -l " + Quote(a) + " " + Quote(b) + " | awk '{print $1 - 1}'"));
  std::vector<unsigned long long> out;
  unsigned long long at = 0;
  while (lines >> at) out.push_back(at);
  return out;
}

// The checksum of the sector at `lba`, as a checker outside this code sees it.
bool PythonChecksumHolds(const std::string& image, unsigned long long lba) {
  return Testing::Capture(
             "python3 -c 'import sys; f = open(sys.argv[1], \"rb\"); f.seek(int(sys.argv[2]) * 512); "
             "b = bytearray(f.read(512)); s = b[10] << 8 | b[11]; b[10] = b[11] = 0; "
             "print(sum(b) & 0xFFFF == s)' " +
             Quote(image) + " " + std::to_string(lba)) == "True\n";
}

TEST(LdmDisk, CommitRewritesChangeOnlyTheirFieldsAndKeepTheGroupReadable) {
  const Images& images = Images::Get({"trio"});
  ASSERT_EQ(images.Error(), "");
  const std::string dir = images.Dir("trio");
  struct Case {
    const char* disk;
    unsigned int index;
  } cases[] = {{"D1", 0}, {"D2", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk);
    const std::string original = images.Image("trio", c.disk);
    const std::string copy = images.Copy("trio", c.disk, std::string("commit-") + c.disk);
    const std::string at = ".disks[" + std::to_string(c.index) + "]";
    Opened o(copy);
    ASSERT_TRUE(o.disk->GetDiskType().IsSuccess());
    ASSERT_TRUE(o.disk->ValidateDB().IsSuccess());
    Fdisk::LdmDgAccess group;
    ASSERT_TRUE(group.UpdatePrivheadTimeStamp(o.disk.get(), 0x01D9000000000123ULL, 0x4243).IsSuccess());
    ASSERT_TRUE(o.disk->UpdateTOC(0x4243).IsSuccess());
    ASSERT_TRUE(o.disk->ClearDBLog(0x77).IsSuccess());
    EXPECT_TRUE(o.disk->LockDisk().IsSuccess());  // the engine's refusal is not passed on
    EXPECT_EQ(o.engine->locks, 1);

    // Every changed byte lies in a field the rewrites own.
    std::vector<unsigned long long> headers, tocs;
    const unsigned int headerCopies = o.disk->IsGptDisk() ? 2 : 3;
    for (unsigned int i = 0; i < headerCopies; ++i)
      headers.push_back(ManifestNumber(dir, at + ".header_copies[" + std::to_string(i) + "]"));
    for (unsigned int i = 0; i < 4; ++i) tocs.push_back(ManifestNumber(dir, at + ".toc_copies[" + std::to_string(i) + "]"));
    const unsigned long long log = ManifestNumber(dir, at + ".log[0]");
    std::vector<unsigned long long> changedHeaders;
    for (unsigned long long byte : Differences(original, copy)) {
      const unsigned long long sector = byte / 512, offset = byte % 512;
      bool owned = false;
      for (unsigned long long h : headers) {
        if (sector == h) {
          owned = offset == 0x0A || offset == 0x0B || (offset >= 0x10 && offset < 0x20);
          if (changedHeaders.empty() || changedHeaders.back() != h) changedHeaders.push_back(h);
        }
      }
      for (unsigned long long t : tocs)
        if (sector == t) owned = offset == 0x0A || offset == 0x0B || (offset >= 0x0C && offset < 0x14);
      if (sector == log || sector == log + 1) owned = (offset >= 0x04 && offset < 0x10) || offset >= 0x18;
      EXPECT_TRUE(owned) << "sector " << sector << " offset " << offset;
    }
    // GPT disks keep two header copies, MBR disks three (sector 6 too).
    std::sort(changedHeaders.begin(), changedHeaders.end());
    changedHeaders.erase(std::unique(changedHeaders.begin(), changedHeaders.end()), changedHeaders.end());
    EXPECT_EQ(changedHeaders.size(), headerCopies);
    for (unsigned long long h : headers) {
      Fdisk::LdmPrivhead head;
      std::vector<unsigned char> bytes = Testing::ReadFile(copy, h * 512, 512);
      std::memcpy(head.Bytes(), bytes.data(), 512);
      EXPECT_EQ(head.TimeStamp(), 0x01D9000000000123ULL);
      EXPECT_EQ(head.SequenceNumber(), 0x4243u);
      EXPECT_TRUE(PythonChecksumHolds(copy, h)) << h;
    }
    for (unsigned long long t : tocs) {
      EXPECT_EQ(Common::LoadBE64(Testing::ReadFile(copy, t * 512 + 0x0C, 8).data()), 0x4243u);
      EXPECT_TRUE(PythonChecksumHolds(copy, t)) << t;
    }
    for (unsigned long long s : {log, log + 1}) {
      const std::vector<unsigned char> k = Testing::ReadFile(copy, s * 512, 512);
      EXPECT_EQ(k[0x18], 3);
      EXPECT_EQ(Common::LoadBE64(k.data() + 0x19), 0x76u);
      EXPECT_EQ(Common::LoadBE64(k.data() + 0x21), 0x77u);
      EXPECT_EQ(std::string(k.begin(), k.begin() + 4), "KLOG");
    }
    // ldmtool still reads the group with the rewritten disk in it.
    std::string list;
    for (const char* d : {"D1", "D2", "D3"})
      list += " " + Quote(std::string(d) == c.disk ? copy : images.Image("trio", d));
    EXPECT_EQ(Testing::Capture("ldmtool scan" + list + " 2>/dev/null | jq -r '.[0]'"),
              Manifest(dir, ".disks[0].group_guid") + "\n");

    // Time stamp 0 takes the clock's, which tests fix.
    Fdisk::LdmSetClock([] { return 0x01DA000000000042ULL; });
    ASSERT_TRUE(group.UpdatePrivheadTimeStamp(o.disk.get(), 0, 0x4244).IsSuccess());
    Fdisk::LdmSetClock({});
    for (unsigned long long h : headers) {
      EXPECT_EQ(Common::LoadBE64(Testing::ReadFile(copy, h * 512 + 0x10, 8).data()), 0x01DA000000000042ULL);
      EXPECT_TRUE(PythonChecksumHolds(copy, h)) << h;
    }

    // The other clears.
    ASSERT_TRUE(o.disk->ClearDBLog(0).IsSuccess());
    EXPECT_EQ(Common::LoadBE64(Testing::ReadFile(copy, log * 512 + 0x19, 8).data()), 0xFFFFFFFFFFFFFFFFULL);
    ASSERT_TRUE(o.disk->ClearDBLog2(5).IsSuccess());
    const std::vector<unsigned char> reset = Testing::ReadFile(copy, log * 512, 512);
    EXPECT_EQ(reset[0x18], 0);
    EXPECT_EQ(Common::LoadBE64(reset.data() + 0x21), 0u);
    EXPECT_EQ(Common::LoadBE32(reset.data() + 0x14), 0u);
    EXPECT_EQ(Common::LoadBE32(reset.data() + 0x10), 2u);
  }
}

TEST(LdmDisk, FailedReadsLeaveSectorsAndBuffersAsTheyWere) {
  const Images& images = Images::Get({"trio"});
  ASSERT_EQ(images.Error(), "");
  const std::string dir = images.Dir("trio");
  const std::string original = images.Image("trio", "D1");
  const std::string copy = images.Copy("trio", "D1", "faults");
  Opened o(copy, true);
  ASSERT_TRUE(o.disk->GetDiskType().IsSuccess());
  ASSERT_TRUE(o.disk->ValidateDB().IsSuccess());
  const unsigned long long header1 = ManifestNumber(dir, ".disks[0].header_copies[1]");
  const unsigned long long toc2 = ManifestNumber(dir, ".disks[0].toc_copies[2]");
  const unsigned long long log = ManifestNumber(dir, ".disks[0].log[0]");
  o.fault->FailSector(header1, Fdisk::DiskOpRead);
  o.fault->FailSector(toc2, Fdisk::DiskOpRead);
  o.fault->FailSector(log, Fdisk::DiskOpRead);

  // A single-sector read that fails leaves the caller's bytes alone.
  std::vector<unsigned char> buffer(512, 0xAB);
  EXPECT_TRUE(o.disk->Read(header1, buffer.data(), 1).Failed());
  EXPECT_EQ(buffer, std::vector<unsigned char>(512, 0xAB));

  Fdisk::LdmDgAccess group;
  EXPECT_EQ(group.UpdatePrivheadTimeStamp(o.disk.get(), 0x01D9000000000777ULL, 9).GetCode(), kDiskIo);
  EXPECT_EQ(o.disk->UpdateTOC(9).GetCode(), kDiskIo);
  EXPECT_EQ(o.disk->ClearDBLog(9).GetCode(), kDiskIo);
  // The unreadable copies stay as they were; the others were written.
  for (unsigned long long s : {header1, toc2, log})
    EXPECT_EQ(Testing::ReadFile(copy, s * 512, 512), Testing::ReadFile(original, s * 512, 512)) << s;
  for (unsigned int i : {0u, 2u}) {
    const unsigned long long h = ManifestNumber(dir, ".disks[0].header_copies[" + std::to_string(i) + "]");
    EXPECT_EQ(Common::LoadBE64(Testing::ReadFile(copy, h * 512 + 0x10, 8).data()), 0x01D9000000000777ULL) << h;
  }
  for (unsigned int i : {0u, 1u, 3u}) {
    const unsigned long long t = ManifestNumber(dir, ".disks[0].toc_copies[" + std::to_string(i) + "]");
    EXPECT_EQ(Common::LoadBE64(Testing::ReadFile(copy, t * 512 + 0x0C, 8).data()), 9u) << t;
  }
  EXPECT_EQ(Common::LoadBE64(Testing::ReadFile(copy, (log + 1) * 512 + 0x21, 8).data()), 9u);

  // A header copy whose place the header does not give is not read at all.
  Fdisk::LdmDisk fresh(o.engine.get(), o.computer.get());
  const unsigned int calls = o.fault->Calls();
  Fdisk::LdmPrivhead head;
  EXPECT_EQ(fresh.LoadPrivHead(0, &head).GetCode(), kDbCorrupted);
  EXPECT_EQ(o.fault->Calls(), calls);
  EXPECT_TRUE(fresh.LoadPrivHead(2, &head).IsSuccess());  // sector 6
  EXPECT_TRUE(head.HasSignature());
}

TEST(LdmDisk, DisksOfOtherSectorSizesAreRefused) {
  Testing::MemoryDisk memory(1024, 4096);
  ImageDisk engine(&memory);
  Fdisk::LdmDisk disk(&engine, nullptr);
  std::vector<unsigned char> buffer(8192, 0);
  EXPECT_EQ(disk.Read(0, buffer.data(), 1).GetCode(), kDiskIo);
  EXPECT_EQ(disk.Write(0, buffer.data(), 2).GetCode(), kDiskIo);
  EXPECT_EQ(disk.GetDiskType().GetCode(), kDiskIo);
  EXPECT_EQ(disk.state, Fdisk::LdmDiskUnknown);
  EXPECT_EQ(memory.Reads() + memory.Writes(), 0u);
  // A multi-sector failure carries the device's error as its cause.
  Testing::MemoryDisk small(16);
  Testing::FaultyDisk faulty(&small);
  faulty.FailAll();
  ImageDisk failing(&faulty);
  Fdisk::LdmDisk other(&failing, nullptr);
  const Common::Error e = other.Read(0, buffer.data(), 4);
  EXPECT_EQ(e.GetCode(), kDiskIo);
  EXPECT_EQ(e.GetSuberror().GetCode(), Testing::FdiskInjectedError().GetCode());
  EXPECT_EQ(other.GetLuid(), failing.GetID());
}

TEST(LdmDisk, PlaceholdersCopiesAndReinitialisationKeepWhatTheyShould) {
  Fdisk::LdmComputer computer;
  Fdisk::LdmDgAccess group("Grp", &computer);
  Fdisk::LdmRecord record;
  record.rid = 77;
  std::strcpy(record.diskGuid, "aaaa0000-0000-0000-0000-00000000000f");
  Fdisk::LdmDisk missing(&group, &record);
  EXPECT_EQ(missing.state, Fdisk::LdmDiskMissing);
  EXPECT_EQ(missing.rid, 77u);
  EXPECT_STREQ(missing.diskGuid, record.diskGuid);
  EXPECT_STREQ(missing.groupName, "Grp");
  EXPECT_STREQ(missing.groupGuid, group.groupGuid);
  EXPECT_EQ(missing.GetLocalLdmComputer(), &computer);
  EXPECT_EQ(missing.GetLuid(), missing.id);
  EXPECT_EQ(missing.Read(0, nullptr, 1).GetCode(), kDiskIo);

  Testing::MemoryDisk memory(64);
  ImageDisk engine(&memory);
  Fdisk::LdmDisk disk(&engine, &computer);
  disk.gpt = true;
  disk.number = 4;
  disk.state = Fdisk::LdmDiskDynamic;
  disk.header = std::make_unique<Fdisk::LdmPrivhead>();
  disk.header->SetSequenceNumber(12);
  disk.freeSpaces.AddSpace(1, 2);
  disk.group = &group;
  disk.windowsMark = 1;
  Fdisk::LdmDisk copy(&disk);
  EXPECT_EQ(copy.group, nullptr);
  EXPECT_NE(copy.id, disk.id);
  EXPECT_EQ(copy.windowsMark, 0);
  ASSERT_NE(copy.header.get(), nullptr);
  EXPECT_NE(copy.header.get(), disk.header.get());
  EXPECT_EQ(copy.header->SequenceNumber(), 12u);
  ASSERT_NE(copy.freeSpaces.First(), nullptr);
  EXPECT_NE(copy.freeSpaces.First(), disk.freeSpaces.First());
  EXPECT_NE(copy.GetDiskSectorBuffer(), disk.GetDiskSectorBuffer());

  disk.InternalReinit();
  EXPECT_EQ(disk.state, Fdisk::LdmDiskUnknown);
  EXPECT_EQ(disk.header.get(), nullptr);
  EXPECT_EQ(disk.freeSpaces.First(), nullptr);
  EXPECT_EQ(disk.group, nullptr);
  EXPECT_EQ(disk.databaseState, Fdisk::LdmDatabaseNotValidated);
  EXPECT_TRUE(disk.gpt);
  EXPECT_EQ(disk.number, 4u);
  EXPECT_EQ(disk.disk, &engine);
  EXPECT_EQ(disk.windowsMark, 1);
}

TEST(LdmDisk, TheVisitorTellsTheKindOfALowerPortion) {
  Testing::MemoryDisk memory(8192);
  const unsigned int numbers[3] = {1, 1, 1};
  Fdisk::PSPortion mbr(1, std::make_unique<Fdisk::MbrLocation>(3, 63, 100, 100, 0, 0x42, &memory,
                                                             Fdisk::PartitionStatus::InMbr, false, numbers),
                       false, Fdisk::SimpleDiskRestricted::IOMode::Normal);
  Fdisk::LdmLowerLayerVisitor v(mbr);
  EXPECT_TRUE(v.isMbr);
  EXPECT_FALSE(v.isUnknown);
  EXPECT_FALSE(v.isGpt);
  ASSERT_NE(v.mbr, nullptr);
  EXPECT_EQ(v.mbr->GetType(), 0x42u);
  EXPECT_NE(v.mbr, mbr.GetLocation());  // its own copy

  Fdisk::PSPortion gpt(1, std::make_unique<Fdisk::GptLocation>(3, 2048, 100, Fdisk::Guid(), Fdisk::LdmGptDataType(),
                                                             &memory),
                       false, Fdisk::SimpleDiskRestricted::IOMode::Normal);
  Fdisk::LdmLowerLayerVisitor g(gpt);
  EXPECT_TRUE(g.isGpt);
  EXPECT_FALSE(g.isMbr);
  EXPECT_EQ(g.gptLocation->GetPartitionType(), Fdisk::LdmGptDataType());
  Fdisk::Guid metadata;
  ASSERT_TRUE(Common::Text2Guid(metadata, "5808c8aa-7e8f-42e0-85d2-e1e90434cfb3"));
  EXPECT_EQ(Fdisk::LdmGptMetadataType(), metadata);
}

}  // namespace ldm_disk_test
