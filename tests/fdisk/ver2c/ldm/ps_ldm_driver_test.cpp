// The dynamic-disk driver in a full engine refresh with the real MBR and GPT
// drivers below it, over generated groups (an MBR, a GPT and an MBR disk
// with simple, spanned, mirrored, striped and RAID-5 volumes) whose public
// areas carry a stamp in every sector: ldmtool gives the volumes, their
// extents and the disks' areas, the stamps tell which disk sector a volume
// sector was read from. Basic disks of sfdisk and sgdisk, at 512- and
// 4096-byte sectors, pass through unchanged; a missing member gives a
// placeholder and degraded or offline volumes; the way table runs through
// the client-type seam.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/endian.h"
#include "common/guid.h"
#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/gpt/ps_gpt_driver.h"
#include "fdisk/ver2c/ldm/client_type.h"
#include "fdisk/ver2c/ldm/ps_ldm_driver.h"
#include "fdisk/ver2c/mbr/ps_mbr_driver.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/ps_manager.h"
#include "fdisk/ver2c/unowned_locations.h"
#include "fdisk/ver2c/utility.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/fdisk_engine.h"
#include "testing/made_once.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace ps_ldm_driver_test {

using Testing::Quote;

// Two groups: three disks (MBR, GPT, MBR) and two GPT disks. Chunks of 16
// sectors; every volume 1024 sectors long.
const char kDescription0[] = R"({"group": "Drv", "guid": "40000000-0000-0000-0000-0000000000aa",
 "disks": [{"name": "Disk1", "guid": "d0000000-0000-0000-0000-000000000011", "stamp": 9, "sectors": 32768},
           {"name": "Disk2", "guid": "d0000000-0000-0000-0000-000000000012", "stamp": 9, "sectors": 32768, "gpt": true},
           {"name": "Disk3", "guid": "d0000000-0000-0000-0000-000000000013", "stamp": 9, "sectors": 32768}],
 "volumes": [
  {"name": "Volume1", "kind": "simple", "parts": [{"disk": 0, "start": 0, "size": 1024}]},
  {"name": "Volume2", "kind": "spanned", "parts": [{"disk": 1, "start": 0, "size": 512}, {"disk": 2, "start": 0, "size": 512}]},
  {"name": "Volume3", "kind": "mirrored", "parts": [{"disk": 0, "start": 2048, "size": 1024, "plex": 0},
                                                  {"disk": 2, "start": 2048, "size": 1024, "plex": 1}]},
  {"name": "Stripe1", "kind": "striped", "chunk": 16, "parts": [{"disk": 0, "start": 4096, "size": 512, "column": 0},
                                             {"disk": 1, "start": 4096, "size": 512, "column": 1}]},
  {"name": "Raid1", "kind": "raid5", "chunk": 16, "parts": [{"disk": 0, "start": 3072, "size": 512, "column": 0},
                                             {"disk": 1, "start": 3072, "size": 512, "column": 1},
                                             {"disk": 2, "start": 3072, "size": 512, "column": 2}]}]})";
const char kDescription1[] = R"({"group": "Two", "guid": "40000000-0000-0000-0000-0000000000bb",
 "disks": [{"name": "Disk1", "guid": "d1000000-0000-0000-0000-000000000011", "stamp": 4, "sectors": 24576, "gpt": true},
           {"name": "Disk2", "guid": "d1000000-0000-0000-0000-000000000012", "stamp": 4, "sectors": 24576, "gpt": true}],
 "volumes": [
  {"name": "Span2", "kind": "spanned", "parts": [{"disk": 1, "start": 100, "size": 300}, {"disk": 0, "start": 0, "size": 724}]},
  {"name": "Stripe2", "kind": "striped", "chunk": 16, "parts": [{"disk": 0, "start": 1024, "size": 512, "column": 0},
                                             {"disk": 1, "start": 1024, "size": 512, "column": 1}]},
  {"name": "Mirror2", "kind": "mirrored", "parts": [{"disk": 0, "start": 3000, "size": 1024, "plex": 0},
                                                  {"disk": 1, "start": 5000, "size": 1024, "plex": 1}]}]})";
// A group of one GPT disk, and one of four disks (MBR, GPT, MBR, GPT) whose
// volumes take every disk: each kind over four members where it can.
const char kDescription2[] = R"({"group": "One", "guid": "40000000-0000-0000-0000-0000000000cc",
 "disks": [{"name": "Disk1", "guid": "d3000000-0000-0000-0000-000000000011", "stamp": 6, "sectors": 16384, "gpt": true}],
 "volumes": [
  {"name": "Solo1", "kind": "simple", "parts": [{"disk": 0, "start": 0, "size": 1024}]},
  {"name": "Solo2", "kind": "simple", "parts": [{"disk": 0, "start": 5000, "size": 2000}]}]})";
const char kDescription3[] = R"({"group": "Four", "guid": "40000000-0000-0000-0000-0000000000dd",
 "disks": [{"name": "Disk1", "guid": "d4000000-0000-0000-0000-000000000011", "stamp": 7, "sectors": 16384},
           {"name": "Disk2", "guid": "d4000000-0000-0000-0000-000000000012", "stamp": 7, "sectors": 16384, "gpt": true},
           {"name": "Disk3", "guid": "d4000000-0000-0000-0000-000000000013", "stamp": 7, "sectors": 16384},
           {"name": "Disk4", "guid": "d4000000-0000-0000-0000-000000000014", "stamp": 7, "sectors": 16384, "gpt": true}],
 "volumes": [
  {"name": "Span4", "kind": "spanned", "parts": [{"disk": 3, "start": 0, "size": 256}, {"disk": 2, "start": 0, "size": 256},
                                                {"disk": 1, "start": 0, "size": 256}, {"disk": 0, "start": 0, "size": 256}]},
  {"name": "Stripe4", "kind": "striped", "chunk": 16, "parts": [{"disk": 0, "start": 1024, "size": 256, "column": 0},
                                             {"disk": 1, "start": 1024, "size": 256, "column": 1},
                                             {"disk": 2, "start": 1024, "size": 256, "column": 2},
                                             {"disk": 3, "start": 1024, "size": 256, "column": 3}]},
  {"name": "Mirror4", "kind": "mirrored", "parts": [{"disk": 1, "start": 2048, "size": 1024, "plex": 0},
                                                  {"disk": 3, "start": 2048, "size": 1024, "plex": 1}]},
  {"name": "Raid4", "kind": "raid5", "chunk": 16, "parts": [{"disk": 0, "start": 4096, "size": 512, "column": 0},
                                             {"disk": 1, "start": 4096, "size": 512, "column": 1},
                                             {"disk": 2, "start": 4096, "size": 512, "column": 2},
                                             {"disk": 3, "start": 4096, "size": 512, "column": 3}]}]})";
const char* const kDescriptions[] = {kDescription0, kDescription1, kDescription2, kDescription3};
const char* const kGroupGuids[] = {"40000000-0000-0000-0000-0000000000aa", "40000000-0000-0000-0000-0000000000bb",
                                   "40000000-0000-0000-0000-0000000000cc", "40000000-0000-0000-0000-0000000000dd"};
const char* const kGroupNames[] = {"Drv", "Two", "One", "Four"};
const unsigned int kDiskCounts[] = {3, 2, 1, 4};
constexpr unsigned int kGroups = 4;
const char* const kNames[] = {"Disk1", "Disk2", "Disk3", "Disk4"};

// The generated images with every sector of each public area stamped
// "disk index, absolute sector", made once per build directory and only
// read here (the tests copy what they load).
class Source {
 public:
  static Source& Get(unsigned int group = 0) {
    static std::unique_ptr<Source> sources[kGroups];
    if (!sources[group]) sources[group].reset(new Source(group));
    return *sources[group];
  }
  const std::string& Error() const { return m_error; }
  std::string Image(unsigned int i) const { return m_out + "/" + kNames[i] + ".img"; }
  // What a disk's sectors are stamped with: the group's disks count from 10
  // in the second group.
  unsigned int Stamp(unsigned int i) const { return m_group * 10 + i; }
  unsigned int Group() const { return m_group; }
  std::string Ldmtool(const std::string& images, const std::string& what) const {
    return Testing::Capture("ldmtool " + images + " " + what + " 2>/dev/null");
  }
  std::string Images(const std::string& dir) const {
    std::string out;
    for (unsigned int i = 0; i < kDiskCounts[m_group]; ++i) out += " -d " + Quote(dir + "/" + kNames[i] + ".img");
    return out;
  }
  const std::string& Dir() const { return m_out; }

 private:
  explicit Source(unsigned int group) : m_group(group) {
    m_error = Testing::MissingPrograms({"python3", "ldmtool", "jq", "sfdisk", "sgdisk", "fdisk"});
    if (!m_error.empty()) return;
    const std::string maker = Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/make-dynamic-disks.py";
    m_out = Testing::MadeOnce("ldm-driver-" + std::to_string(group),
                              std::string(kDescriptions[group]) + StampScript(1, 2, Stamp(1)) +
                                  Testing::FileText(maker),
                              [this, &maker](const std::string& folder) { return Make(folder, maker); });
    if (m_out.empty()) {
      if (m_error.empty()) m_error = "the stamped images could not be made";
      return;
    }
    std::ifstream areas(m_out + "/areas");
    for (unsigned int i = 0; i < kDiskCounts[group]; ++i) areas >> dataStart[i] >> dataSize[i] >> metaStart[i] >> metaSize[i];
    if (!areas) m_error = "no areas beside the stamped images";
  }
  // Stamps the data area of `size` sectors from `start` of the image it is given.
  static std::string StampScript(unsigned long long start, unsigned long long size, unsigned int stamp) {
    return "import struct,sys\n"
           "f=open(sys.argv[1],'r+b'); f.seek(" + std::to_string(start * 512) + ")\n"
           "f.write(b''.join(struct.pack('<II'," + std::to_string(stamp) + ",s)*64 for s in range(" +
           std::to_string(start) + "," + std::to_string(start + size) + ")))\n";
  }
  bool Make(const std::string& folder, const std::string& maker) {
    const std::string json = m_dir.Join("d.json");
    std::FILE* f = std::fopen(json.c_str(), "w");
    std::fputs(kDescriptions[m_group], f);
    std::fclose(f);
    if (Testing::RunShell("python3 " + Quote(maker) + " " + Quote(json) + " " + Quote(folder) + " >/dev/null") != 0) {
      m_error = "make-dynamic-disks.py failed";
      return false;
    }
    // The areas as ldmtool reads them; the stamps go into the data areas.
    std::ofstream areas(folder + "/areas");
    for (unsigned int i = 0; i < kDiskCounts[m_group]; ++i) {
      std::istringstream in(Ldmtool(Images(folder), "show disk " + std::string(kGroupGuids[m_group]) + " " +
                                                        std::string(kNames[i]) +
                                                        " | jq -r '\"\\(.\"data-start\") \\(.\"data-size\") "
                                                        "\\(.\"metadata-start\") \\(.\"metadata-size\")\"'"));
      unsigned long long start = 0, size = 0, metaAt = 0, metaLength = 0;
      in >> start >> size >> metaAt >> metaLength;
      areas << start << " " << size << " " << metaAt << " " << metaLength << "\n";
      if (!in || Testing::RunShell("python3 -c " + Quote(StampScript(start, size, Stamp(i))) + " " +
                                   Quote(folder + "/" + kNames[i] + ".img")) != 0) {
        m_error = "stamping failed";
        return false;
      }
    }
    areas.close();
    return static_cast<bool>(areas);
  }
  unsigned int m_group;
  Testing::TempDir m_dir;
  std::string m_out;
  std::string m_error;

 public:
  unsigned long long dataStart[4] = {}, dataSize[4] = {}, metaStart[4] = {}, metaSize[4] = {};
};

struct Part {
  unsigned int disk;
  unsigned long long start;  // relative to the data area
  unsigned long long size;
};
struct VolumeSpec {
  std::string name;
  Fdisk::LdmVolType type;
  std::vector<Part> parts;  // in plex or column order
};
const std::vector<VolumeSpec>& Specs(unsigned int group = 0) {
  static const std::vector<VolumeSpec> second = {
      {"Span2", Fdisk::LdmVolTypeSpanned, {{1, 100, 300}, {0, 0, 724}}},
      {"Stripe2", Fdisk::LdmVolTypeStriped, {{0, 1024, 512}, {1, 1024, 512}}},
      {"Mirror2", Fdisk::LdmVolTypeMirror, {{0, 3000, 1024}, {1, 5000, 1024}}},
  };
  if (group == 1) return second;
  static const std::vector<VolumeSpec> one = {
      {"Solo1", Fdisk::LdmVolTypeSimple, {{0, 0, 1024}}},
      {"Solo2", Fdisk::LdmVolTypeSimple, {{0, 5000, 2000}}},
  };
  if (group == 2) return one;
  static const std::vector<VolumeSpec> four = {
      {"Span4", Fdisk::LdmVolTypeSpanned, {{3, 0, 256}, {2, 0, 256}, {1, 0, 256}, {0, 0, 256}}},
      {"Stripe4", Fdisk::LdmVolTypeStriped, {{0, 1024, 256}, {1, 1024, 256}, {2, 1024, 256}, {3, 1024, 256}}},
      {"Mirror4", Fdisk::LdmVolTypeMirror, {{1, 2048, 1024}, {3, 2048, 1024}}},
      {"Raid4", Fdisk::LdmVolTypeParity, {{0, 4096, 512}, {1, 4096, 512}, {2, 4096, 512}, {3, 4096, 512}}},
  };
  if (group == 3) return four;
  static const std::vector<VolumeSpec> specs = {
      {"Volume1", Fdisk::LdmVolTypeSimple, {{0, 0, 1024}}},
      {"Volume2", Fdisk::LdmVolTypeSpanned, {{1, 0, 512}, {2, 0, 512}}},
      {"Volume3", Fdisk::LdmVolTypeMirror, {{0, 2048, 1024}, {2, 2048, 1024}}},
      {"Stripe1", Fdisk::LdmVolTypeStriped, {{0, 4096, 512}, {1, 4096, 512}}},
      {"Raid1", Fdisk::LdmVolTypeParity, {{0, 3072, 512}, {1, 3072, 512}, {2, 3072, 512}}},
  };
  return specs;
}
constexpr unsigned long long kChunk = 16;

// Where a volume sector lies: disk index and sector relative to the data
// area (left-symmetric parity rotation for RAID-5).
std::pair<unsigned int, unsigned long long> Map(const VolumeSpec& v, unsigned long long sector) {
  switch (v.type) {
    case Fdisk::LdmVolTypeSimple:
    case Fdisk::LdmVolTypeMirror: return {v.parts[0].disk, v.parts[0].start + sector};
    case Fdisk::LdmVolTypeSpanned: {
      for (const Part& p : v.parts) {
        if (sector < p.size) return {p.disk, p.start + sector};
        sector -= p.size;
      }
      return {99, 0};
    }
    case Fdisk::LdmVolTypeStriped: {
      const unsigned long long chunk = sector / kChunk, n = v.parts.size();
      const Part& p = v.parts[chunk % n];
      return {p.disk, p.start + (chunk / n) * kChunk + sector % kChunk};
    }
    default: {
      const unsigned long long n = v.parts.size(), chunk = sector / kChunk;
      const unsigned long long row = chunk / (n - 1), parity = (n - 1) - row % n;
      const Part& p = v.parts[(parity + 1 + chunk % (n - 1)) % n];
      return {p.disk, p.start + row * kChunk + sector % kChunk};
    }
  }
}

// A volume's length in sectors.
unsigned long long Length(const VolumeSpec& v) {
  unsigned long long all = 0;
  for (const Part& p : v.parts) all += p.size;
  switch (v.type) {
    case Fdisk::LdmVolTypeSimple:
    case Fdisk::LdmVolTypeMirror: return v.parts[0].size;
    case Fdisk::LdmVolTypeParity: return all - v.parts[0].size;
    default: return all;
  }
}

std::string GuidText(const Fdisk::Guid& guid) {
  char text[40];
  Common::Guid2Text(text, guid);
  std::string s(text);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

class LdmDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Source::Get(0).Error(), "");
    ASSERT_EQ(Source::Get(1).Error(), "");
    Fdisk::Mbr::InstallDriver();
    Fdisk::Gpt::InstallDriver();
    Fdisk::Ldm::InstallDriver();
  }
  void TearDown() override { (void)Fdisk::LdmSetClientType(std::nullopt); }

  // Copies of the chosen generated images as engine disks.
  void AddGroup(const std::vector<unsigned int>& which, unsigned int group = 0) {
    for (unsigned int i : which) {
      const std::string copy =
          dir.Join((group == 0 ? "" : "group" + std::to_string(group) + "-") + std::string(kNames[i]) + ".img");
      ASSERT_EQ(Testing::RunShell("cp --sparse=always " + Quote(Source::Get(group).Image(i)) + " " + Quote(copy)), 0);
      (group == 0 ? ids : secondIds)[i] = AddImage(copy);
    }
  }
  unsigned int AddImage(const std::string& path, unsigned int sectorSize = 512) {
    devices.push_back(Testing::FileDisk::Open(path, sectorSize));
    return computer().AddDisk(std::make_unique<Testing::FdiskClassicDisk>(devices.back().get()));
  }
  Fdisk::Computer& computer() { return master.RealStage().GetComputer(computerId); }
  Fdisk::PSManager& manager() { return computer().GetPSManager(); }
  template <class D>
  D* Driver() {
    for (const auto& [id, d] : computer().GetPSDriverFactory().GetDriversPool())
      if (auto* found = dynamic_cast<D*>(d)) return found;
    return nullptr;
  }
  // The driver's volume portions by volume GUID, and its free-space ones.
  std::map<std::string, const Fdisk::PSPortion*> Volumes(const Fdisk::PortionMap& layer, unsigned int driverId) {
    std::map<std::string, const Fdisk::PSPortion*> out;
    for (const auto& [id, portion] : layer) {
      auto* l = dynamic_cast<Fdisk::LdmLocation*>(portion.GetLocation());
      if (l && portion.GetDriverId() == driverId && !portion.IsEmpty()) out[GuidText(l->GetVolumeGuid())] = &portion;
    }
    return out;
  }
  static std::vector<const Fdisk::LdmLocation*> FreeSpaces(const Fdisk::PortionMap& layer) {
    std::vector<const Fdisk::LdmLocation*> out;
    for (const auto& [id, portion] : layer)
      if (auto* l = dynamic_cast<Fdisk::LdmLocation*>(portion.GetLocation()); l && portion.IsEmpty()) out.push_back(l);
    return out;
  }
  static std::string VolumeGuid(const std::string& name, unsigned int group = 0) {
    const Source& src = Source::Get(group);
    return Testing::Capture("ldmtool" + src.Images(src.Dir()) + " show volume " + kGroupGuids[group] + " " + name +
                            " 2>/dev/null | jq -j .guid");
  }
  // Sectors of a volume whose stamps differ from where the layout puts them.
  static unsigned int WrongStamps(const VolumeSpec& v, Fdisk::SimpleDisk* device, unsigned int group = 0) {
    const Source& src = Source::Get(group);
    const unsigned long long length = Length(v);
    std::vector<unsigned char> data(length * 512);
    if (device->IoOp(Fdisk::DiskOpRead, 0, data.data(), length).Failed()) return static_cast<unsigned int>(length);
    unsigned int wrong = 0;
    for (unsigned long long s = 0; s < length; ++s) {
      const auto [disk, at] = Map(v, s);
      const unsigned int stampDisk = Common::LoadLE32(&data[s * 512]);
      const unsigned int stampSector = Common::LoadLE32(&data[s * 512 + 4]);
      if (stampDisk != src.Stamp(disk) || stampSector != src.dataStart[disk] + at) ++wrong;
    }
    return wrong;
  }

  // One volume of group `g` against its description and ldmtool: size,
  // type, health, group, sub-disks, extents, and every sector read from
  // where the layout puts it.
  static void ExpectVolumeAsLdmtoolShowsIt(const VolumeSpec& v, unsigned int g, const unsigned int* diskIds,
                                           const std::map<std::string, const Fdisk::PSPortion*>& volumes) {
    const Source& src = Source::Get(g);
    SCOPED_TRACE(v.name);
    auto it = volumes.find(VolumeGuid(v.name, g));
    ASSERT_NE(it, volumes.end());
    auto* l = dynamic_cast<Fdisk::LdmLocation*>(it->second->GetLocation());
    const std::string shown = Testing::Capture("ldmtool" + src.Images(src.Dir()) + " show volume " +
                                               kGroupGuids[g] + " " + v.name + " 2>/dev/null | jq -j .size");
    EXPECT_EQ(std::to_string(l->GetVolumeSize()), shown);
    EXPECT_EQ(l->GetVolumeType(), v.type);
    EXPECT_EQ(l->GetVolumeState(), Fdisk::LdmVolStateHealthy);
    EXPECT_EQ(it->second->GetSimpleDisk()->GetMaxAbsSector(), Length(v) - 1);
    EXPECT_EQ(l->GetGroupName(), kGroupNames[g]);
    EXPECT_EQ(GuidText(l->GetGroupGuid()), kGroupGuids[g]);
    // The sub-disks: each part once, at the data start plus its start.
    std::multiset<std::tuple<unsigned int, unsigned long long, unsigned long long>> want, got;
    for (const Part& p : v.parts) want.emplace(diskIds[p.disk], src.dataStart[p.disk] + p.start, p.size);
    for (const auto& [key, piece] : l->GetLocationList())
      got.emplace(piece.GetDiskId(), piece.GetStart(), piece.GetSize());
    EXPECT_EQ(got, want);
    // ldmtool's extents agree with what the description asked for.
    const std::string found = Testing::Capture(
        "ldmtool" + src.Images(src.Dir()) + " show volume " + kGroupGuids[g] + " " + v.name +
        " 2>/dev/null | jq -r '.partitions[]' | while read n; do ldmtool" + src.Images(src.Dir()) +
        " show partition " + kGroupGuids[g] + " $n 2>/dev/null | jq -r '\"\\(.disk) \\(.start) \\(.size)\"'; done");
    for (const Part& p : v.parts) {
      EXPECT_NE(found.find(std::string(kNames[p.disk]) + " " + std::to_string(p.start) + " " +
                           std::to_string(p.size)),
                std::string::npos)
          << found;
    }
    EXPECT_EQ(WrongStamps(v, it->second->GetSimpleDisk(), g), 0u);
  }

  Testing::TempDir dir;
  Testing::FdiskScopedMaster master;
  unsigned int computerId = master.RealStage().OpenComputer();
  std::vector<std::unique_ptr<Testing::FileDisk>> devices;
  unsigned int ids[4] = {};
  unsigned int secondIds[4] = {};
};

// Both groups in one computer: the three-disk group and the two GPT disks.
TEST_F(LdmDriver, RefreshShowsEachVolumeAsLdmtoolDoesAndReadsItsSectors) {
  AddGroup({0, 1, 2});
  AddGroup({0, 1}, 1);
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  auto* ldm = Driver<Fdisk::PSLdmDriver>();
  ASSERT_NE(ldm, nullptr);
  EXPECT_TRUE(ldm->GetMissingDisks().empty());
  const auto volumes = Volumes(manager().GetHeadLayer(), ldm->GetID());
  EXPECT_EQ(volumes.size(), Specs(0).size() + Specs(1).size());
  for (unsigned int g : {0u, 1u}) {
    const unsigned int* diskIds = g == 0 ? ids : secondIds;
    for (const VolumeSpec& v : Specs(g)) ExpectVolumeAsLdmtoolShowsIt(v, g, diskIds, volumes);
  }
  // The disks' tables stay out of the head layer: the dynamic MBR disks'
  // 0x42 partitions and the GPT disks' LDM pairs.
  for (const auto& [id, portion] : manager().GetHeadLayer()) {
    if (auto* mbr = dynamic_cast<Fdisk::MbrLocation*>(portion.GetLocation())) ADD_FAILURE() << mbr->GetType();
    auto* gpt = dynamic_cast<Fdisk::GptLocation*>(portion.GetLocation());
    if (gpt && !portion.IsEmpty()) ADD_FAILURE() << gpt->GetStart();
  }
  // One list per group, fresh keys at every call.
  const auto groups = ldm->GetDgDisks();
  std::set<std::set<unsigned int>> lists;
  for (const auto& [key, list] : groups) lists.emplace(list.begin(), list.end());
  EXPECT_EQ(lists, (std::set<std::set<unsigned int>>{{ids[0], ids[1], ids[2]}, {secondIds[0], secondIds[1]}}));
  for (const auto& [key, list] : ldm->GetDgDisks()) EXPECT_EQ(groups.count(key), 0u);
}

// A group of one disk and one of four, each alone on the machine.
TEST_F(LdmDriver, GroupsOfOneAndFourDisksShowTheirVolumesAsLdmtoolDoes) {
  for (unsigned int g : {2u, 3u}) {
    SCOPED_TRACE(kGroupNames[g]);
    ASSERT_EQ(Source::Get(g).Error(), "");
    const unsigned int previous = computerId;
    computerId = master.RealStage().OpenComputer();
    std::vector<unsigned int> all;
    for (unsigned int i = 0; i < kDiskCounts[g]; ++i) all.push_back(i);
    AddGroup(all, g);
    manager().Refresh(Fdisk::PSManager::Mode::Full);
    auto* ldm = Driver<Fdisk::PSLdmDriver>();
    ASSERT_NE(ldm, nullptr);
    const auto volumes = Volumes(manager().GetHeadLayer(), ldm->GetID());
    EXPECT_EQ(volumes.size(), Specs(g).size());
    for (const VolumeSpec& v : Specs(g)) ExpectVolumeAsLdmtoolShowsIt(v, g, secondIds, volumes);
    computerId = previous;
  }
}

TEST_F(LdmDriver, LocationNamesTheDynamicDisksAndTheirDatabaseSectors) {
  AddGroup({0, 1, 2});
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  auto* ldm = Driver<Fdisk::PSLdmDriver>();
  ASSERT_NE(ldm, nullptr);
  auto* location = dynamic_cast<Fdisk::PSLdmDriver::LdmDriverLocation*>(ldm->GetLocation());
  ASSERT_NE(location, nullptr);
  const auto portions = location->GetLayer();
  const auto lists = location->GetSectorLists();
  ASSERT_EQ(portions.size(), 3u);
  const Source& src = Source::Get();
  for (const auto& [id, portion] : portions) {
    auto* raw = dynamic_cast<Fdisk::RawLocation*>(portion.GetLocation());
    ASSERT_NE(raw, nullptr);
    const unsigned int i = static_cast<unsigned int>(std::find(ids, ids + 3, raw->GetDiskId()) - ids);
    ASSERT_LT(i, 3u);
    std::list<unsigned long long> want;
    if (i != 1) want.push_back(6);  // the GPT disk keeps its header in the private area
    for (unsigned long long s = 0; s < src.metaSize[i]; ++s) want.push_back(src.metaStart[i] + s);
    EXPECT_EQ(lists.at(id), want) << kNames[i];
  }
}

// Free space: the data area less ldmtool's partitions, one portion per
// disk numbered across disks; under client bit 0x20 stretches below 2048
// sectors are left out.
TEST_F(LdmDriver, FreeSpacePortionsFollowTheClientType) {
  AddGroup({0, 1, 2});
  const Source& src = Source::Get();
  std::map<unsigned int, std::vector<std::pair<unsigned long long, unsigned long long>>> free;
  for (unsigned int i = 0; i < 3; ++i) {
    std::vector<std::pair<unsigned long long, unsigned long long>> used;
    for (const VolumeSpec& v : Specs())
      for (const Part& p : v.parts)
        if (p.disk == i) used.emplace_back(p.start, p.size);
    std::sort(used.begin(), used.end());
    unsigned long long at = 0;
    for (const auto& [s, n] : used) {
      if (s > at) free[ids[i]].emplace_back(src.dataStart[i] + at, s - at);
      at = std::max(at, s + n);
    }
    if (at < src.dataSize[i]) free[ids[i]].emplace_back(src.dataStart[i] + at, src.dataSize[i] - at);
  }
  for (unsigned int client : {0u, 0x20u}) {
    SCOPED_TRACE(client);
    (void)Fdisk::LdmSetClientType(client);
    manager().Refresh(Fdisk::PSManager::Mode::Full);
    const auto spaces = FreeSpaces(manager().GetHeadLayer());
    EXPECT_EQ(spaces.size(), 3u);
    std::map<unsigned int, std::vector<std::pair<unsigned long long, unsigned long long>>> got;
    std::set<unsigned int> keys;
    unsigned int pieces = 0;
    for (const auto* l : spaces) {
      unsigned long long total = 0;
      for (const auto& [key, piece] : l->GetLocationList()) {
        got[piece.GetDiskId()].emplace_back(piece.GetStart(), piece.GetSize());
        keys.insert(key);
        total += piece.GetSize();
        ++pieces;
      }
      EXPECT_EQ(l->GetVolumeSize(), total);
      EXPECT_EQ(l->GetGroupName(), "Drv");
    }
    EXPECT_EQ(keys.size(), pieces);  // the keys run on from disk to disk
    auto want = free;
    if (client == 0x20)
      for (auto& [disk, list] : want)
        list.erase(std::remove_if(list.begin(), list.end(), [](auto& e) { return e.second < 2048; }), list.end());
    for (auto& [disk, list] : got) std::sort(list.begin(), list.end());
    EXPECT_EQ(got, want);
  }
}

// Volumes written with all members present read back the same with the
// third disk missing while they still have their redundancy; the spanned
// volume reaching onto it is offline.
TEST_F(LdmDriver, MissingMemberGivesPlaceholderAndDegradedOrOfflineVolumes) {
  const Source& src = Source::Get();
  std::map<std::string, std::vector<unsigned char>> written;
  {
    AddGroup({0, 1, 2});
    manager().Refresh(Fdisk::PSManager::Mode::Full);
    auto* ldm = Driver<Fdisk::PSLdmDriver>();
    ASSERT_NE(ldm, nullptr);
    const auto volumes = Volumes(manager().GetHeadLayer(), ldm->GetID());
    for (const std::string name : {"Volume3", "Raid1"}) {
      std::vector<unsigned char> data(1024 * 512);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + name.size() + i / 512);
      auto* device = volumes.at(VolumeGuid(name))->GetSimpleDisk();
      ASSERT_TRUE(device->IoOp(Fdisk::DiskOpWrite, 0, data.data(), 1024).IsSuccess()) << name;
      written[name] = data;
    }
  }
  // A computer of its own over the first two (written) images only.
  const unsigned int second = master.RealStage().OpenComputer();
  Fdisk::Computer& c = master.RealStage().GetComputer(second);
  std::vector<std::unique_ptr<Testing::FileDisk>> two;
  for (unsigned int i : {0u, 1u}) {
    two.push_back(Testing::FileDisk::Open(dir.Join(kNames[i] + std::string(".img"))));
    c.AddDisk(std::make_unique<Testing::FdiskClassicDisk>(two.back().get()));
  }
  c.GetPSManager().Refresh(Fdisk::PSManager::Mode::Full);
  Fdisk::PSLdmDriver* ldm = nullptr;
  for (const auto& [id, d] : c.GetPSDriverFactory().GetDriversPool())
    if (auto* found = dynamic_cast<Fdisk::PSLdmDriver*>(d)) ldm = found;
  ASSERT_NE(ldm, nullptr);
  ASSERT_EQ(ldm->GetMissingDisks().size(), 1u);
  const unsigned int missingId = ldm->GetMissingDisks().begin()->first;
  EXPECT_NE(dynamic_cast<Fdisk::DiskMissing*>(ldm->GetMissingDisks().begin()->second), nullptr);
  const auto volumes = Volumes(c.GetPSManager().GetHeadLayer(), ldm->GetID());
  for (const auto& [name, data] : written) {
    SCOPED_TRACE(name);
    const Fdisk::PSPortion* portion = volumes.at(VolumeGuid(name));
    auto* l = dynamic_cast<Fdisk::LdmLocation*>(portion->GetLocation());
    EXPECT_EQ(l->GetVolumeState(), Fdisk::LdmVolStateDegraded);
    bool onMissing = false;
    for (const auto& [key, piece] : l->GetLocationList()) onMissing |= piece.GetDiskId() == missingId;
    EXPECT_TRUE(onMissing);
    std::vector<unsigned char> back(data.size());
    const Common::Error read = portion->GetSimpleDisk()->IoOp(Fdisk::DiskOpRead, 0, back.data(), 1024);
    ASSERT_TRUE(read.IsSuccess()) << std::hex << read.GetCode();
    EXPECT_TRUE(back == data);
  }
  const Fdisk::PSPortion* spanned = volumes.at(VolumeGuid("Volume2"));
  EXPECT_EQ(dynamic_cast<Fdisk::LdmLocation*>(spanned->GetLocation())->GetVolumeState(), Fdisk::LdmVolStateFailed);
  std::vector<unsigned char> sector(512);
  EXPECT_TRUE(spanned->GetSimpleDisk()->IoOp(Fdisk::DiskOpRead, 0, sector.data(), 1).Failed());
  // The simple volume on a present disk still reads its stamps.
  const VolumeSpec& simple = Specs()[0];
  EXPECT_EQ(WrongStamps(simple, volumes.at(VolumeGuid("Volume1"))->GetSimpleDisk()), 0u);
  (void)src;
}

// The four-disk group after data was written through its mirror and RAID-5:
// one member missing leaves both degraded and reading what was written,
// two missing fail the RAID-5 with an error instead of wrong data.
TEST_F(LdmDriver, AFourDiskGroupReadsWithOneMemberMissingAndFailsItsRaid5WithTwo) {
  ASSERT_EQ(Source::Get(3).Error(), "");
  AddGroup({0, 1, 2, 3}, 3);
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  std::map<std::string, std::vector<unsigned char>> written;
  {
    auto* ldm = Driver<Fdisk::PSLdmDriver>();
    ASSERT_NE(ldm, nullptr);
    const auto volumes = Volumes(manager().GetHeadLayer(), ldm->GetID());
    for (const std::string name : {"Mirror4", "Raid4"}) {
      auto* device = volumes.at(VolumeGuid(name, 3))->GetSimpleDisk();
      const unsigned long long length = device->GetMaxAbsSector() + 1;
      std::vector<unsigned char> data(length * 512);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13 + name.size() + i / 512);
      ASSERT_TRUE(device->IoOp(Fdisk::DiskOpWrite, 0, data.data(), length).IsSuccess()) << name;
      written[name] = data;
    }
  }
  struct Case {
    std::vector<unsigned int> present;
    Fdisk::LdmVolState raid;
  };
  for (const Case& c : {Case{{0, 1, 2}, Fdisk::LdmVolStateDegraded}, Case{{0, 1}, Fdisk::LdmVolStateFailed}}) {
    SCOPED_TRACE(c.present.size());
    const unsigned int id = master.RealStage().OpenComputer();
    Fdisk::Computer& computer = master.RealStage().GetComputer(id);
    std::vector<std::unique_ptr<Testing::FileDisk>> present;
    for (unsigned int i : c.present) {
      present.push_back(Testing::FileDisk::Open(dir.Join("group3-" + std::string(kNames[i]) + ".img")));
      computer.AddDisk(std::make_unique<Testing::FdiskClassicDisk>(present.back().get()));
    }
    computer.GetPSManager().Refresh(Fdisk::PSManager::Mode::Full);
    Fdisk::PSLdmDriver* ldm = nullptr;
    for (const auto& [key, d] : computer.GetPSDriverFactory().GetDriversPool())
      if (auto* found = dynamic_cast<Fdisk::PSLdmDriver*>(d)) ldm = found;
    ASSERT_NE(ldm, nullptr);
    EXPECT_EQ(ldm->GetMissingDisks().size(), 4 - c.present.size());
    const auto volumes = Volumes(computer.GetPSManager().GetHeadLayer(), ldm->GetID());
    const Fdisk::PSPortion* raid = volumes.at(VolumeGuid("Raid4", 3));
    EXPECT_EQ(dynamic_cast<Fdisk::LdmLocation*>(raid->GetLocation())->GetVolumeState(), c.raid);
    std::vector<unsigned char> back(written["Raid4"].size());
    const Common::Error read = raid->GetSimpleDisk()->IoOp(Fdisk::DiskOpRead, 0, back.data(), back.size() / 512);
    if (c.raid == Fdisk::LdmVolStateDegraded) {
      ASSERT_TRUE(read.IsSuccess()) << std::hex << read.GetCode();
      EXPECT_TRUE(back == written["Raid4"]);
    } else {
      EXPECT_TRUE(read.Failed());
    }
    // The mirror's second plex is on the fourth disk, missing in both.
    const Fdisk::PSPortion* mirror = volumes.at(VolumeGuid("Mirror4", 3));
    EXPECT_EQ(dynamic_cast<Fdisk::LdmLocation*>(mirror->GetLocation())->GetVolumeState(), Fdisk::LdmVolStateDegraded);
    std::vector<unsigned char> copy(written["Mirror4"].size());
    ASSERT_TRUE(mirror->GetSimpleDisk()->IoOp(Fdisk::DiskOpRead, 0, copy.data(), copy.size() / 512).IsSuccess());
    EXPECT_TRUE(copy == written["Mirror4"]);
  }
}

TEST_F(LdmDriver, SavedComputerKeepsTheFirstLoad) {
  AddGroup({0, 1, 2});
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  auto* ldm = Driver<Fdisk::PSLdmDriver>();
  ASSERT_NE(ldm, nullptr);
  Fdisk::LdmComputer* saved = ldm->GetLocalLdmComputer(true);
  ASSERT_NE(saved, nullptr);
  EXPECT_NE(saved, ldm->GetLocalLdmComputer());
  // A reload from the first disk alone keeps the copy of the whole group.
  Fdisk::DiskMap one{{ids[0], Fdisk::Utility::GetDisk(computer(), ids[0])}};
  const Fdisk::PortionMap& below = manager().GetLayer(Driver<Fdisk::PSGptDriver>()->GetID());
  EXPECT_TRUE(ldm->ProcessDisks(one, below).IsSuccess());
  EXPECT_EQ(ldm->GetLocalLdmComputer(true), saved);
  EXPECT_EQ(ldm->GetMissingDisks().size(), 2u);
  EXPECT_EQ(ldm->RestartRequired(), false);
  EXPECT_TRUE(ldm->Commit().IsSuccess());
  // The copy reads the same volumes.
  auto copy = ldm->Clone();
  EXPECT_EQ(copy->GetLayer().size(), ldm->GetLayer().size());
}

// A copy of the driver holds a model of its own: the same volumes reading
// the same sectors, its own placeholders for missing members, the services
// looked for again, and a change to its model leaves the source's alone.
TEST_F(LdmDriver, ACopyOfTheDriverReadsTheSameVolumesFromAModelOfItsOwn) {
  AddGroup({0, 1});
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  auto* ldm = Driver<Fdisk::PSLdmDriver>();
  ASSERT_NE(ldm, nullptr);
  ldm->SetServiceFlags(true, false, false);
  ASSERT_EQ(ldm->InitSubsystem(Fdisk::LdmWayWindowsLdm), Fdisk::LdmWayWindowsLdm);
  std::unique_ptr<Fdisk::PSDriver> base = ldm->Clone();
  auto* copy = dynamic_cast<Fdisk::PSLdmDriver*>(base.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->ReplayQueue().IsSuccess());
  EXPECT_EQ(copy->InitSubsystem(Fdisk::LdmWayWindowsLdm), Fdisk::LdmWayUnavailable);
  EXPECT_NE(copy->GetLocalLdmComputer(), ldm->GetLocalLdmComputer());
  ASSERT_EQ(copy->GetMissingDisks().size(), 1u);
  EXPECT_EQ(copy->GetMissingDisks().begin()->first, ldm->GetMissingDisks().begin()->first);
  EXPECT_NE(copy->GetMissingDisks().begin()->second, ldm->GetMissingDisks().begin()->second);
  const auto ours = Volumes(ldm->GetLayer(), ldm->GetID());
  const auto theirs = Volumes(copy->GetLayer(), copy->GetID());
  ASSERT_EQ(theirs.size(), ours.size());
  for (const VolumeSpec& v : Specs()) {
    SCOPED_TRACE(v.name);
    auto it = theirs.find(VolumeGuid(v.name));
    ASSERT_NE(it, theirs.end());
    auto* l = dynamic_cast<Fdisk::LdmLocation*>(it->second->GetLocation());
    auto* source = dynamic_cast<Fdisk::LdmLocation*>(ours.at(VolumeGuid(v.name))->GetLocation());
    EXPECT_EQ(l->GetVolumeState(), source->GetVolumeState());
    // A degraded RAID-5 would rebuild from stamps that are no parity.
    if (l->GetVolumeState() == Fdisk::LdmVolStateHealthy) {
      EXPECT_EQ(WrongStamps(v, it->second->GetSimpleDisk()), 0u);
    }
  }
  Fdisk::LdmDgAccess* group = copy->GetLocalLdmComputer()->groups;
  ASSERT_NE(group, nullptr);
  Fdisk::LdmRecord* volume = group->FindByName("Volume1");
  ASSERT_NE(volume, nullptr);
  group->DeleteVolume(volume, 0);
  EXPECT_EQ(group->FindByName("Volume1"), nullptr);
  EXPECT_NE(ldm->GetLocalLdmComputer()->groups->FindByName("Volume1"), nullptr);
}

// Basic disks pass through unchanged, keys included, whatever their sector
// size; a blank disk keeps its raw portion.
TEST_F(LdmDriver, BasicAndBlankDisksPassThroughUnchanged) {
  struct Case {
    const char* name;
    unsigned int sectorSize;
    std::string make;  // run with the image path appended
  };
  const std::vector<Case> cases = {
      {"mbr512", 512, "printf 'label: dos\\n2048,4096,83\\n,4096,7\\n' | sfdisk -q"},
      {"gpt512", 512, "sgdisk -n 1:2048:+2M -t 1:EF00 -n 2:0:+2M -t 2:0700"},
      // sfdisk keeps to the device's sectors; fdisk is told them.
      {"mbr4k", 4096, "printf 'o\\nn\\np\\n1\\n256\\n767\\nn\\np\\n2\\n768\\n1279\\nt\\n2\\nc\\nw\\n' | fdisk -b 4096"},
      {"gpt4k", 4096, "printf 'g\\nn\\n1\\n256\\n767\\nn\\n2\\n768\\n1279\\nw\\n' | fdisk -b 4096"},
      {"blank", 512, ""},
  };
  for (const Case& c : cases) {
    const std::string image = dir.Join(std::string(c.name) + ".img");
    std::string command = "truncate -s 16M " + Quote(image);
    if (!c.make.empty()) command += " && " + c.make + " " + Quote(image) + " >/dev/null 2>&1";
    ASSERT_EQ(Testing::RunShell(command), 0) << c.name;
    AddImage(image, c.sectorSize);
  }
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  auto* ldm = Driver<Fdisk::PSLdmDriver>();
  auto* gpt = Driver<Fdisk::PSGptDriver>();
  ASSERT_NE(gpt, nullptr);
  const Fdisk::PortionMap& below = manager().GetLayer(gpt->GetID());
  // No dynamic disk: the factory reclaims the driver, so the head layer is
  // the GPT driver's; the driver itself shows the same layer.
  std::unique_ptr<Fdisk::PSLdmDriver> own;
  if (ldm == nullptr) {
    own = std::make_unique<Fdisk::PSLdmDriver>();
    (void)own->GetProperties().Set(Fdisk::NamedVars::Key::StageID, master.RealStageId());
    (void)own->GetProperties().Set(Fdisk::NamedVars::Key::ComputerID, computerId);
    ASSERT_TRUE(own->ProcessDisks(manager().GetRawLayer(), below).IsSuccess());
    ldm = own.get();
  }
  std::set<unsigned int> belowKeys, keys;
  for (const auto& [id, p] : below) belowKeys.insert(id);
  for (const auto& [id, p] : ldm->GetLayer()) keys.insert(id);
  EXPECT_EQ(keys, belowKeys);
  unsigned int mbr = 0, gpts = 0, raw = 0;
  for (const auto& [id, p] : ldm->GetLayer()) {
    mbr += dynamic_cast<Fdisk::MbrLocation*>(p.GetLocation()) && !p.IsEmpty() ? 1 : 0;
    gpts += dynamic_cast<Fdisk::GptLocation*>(p.GetLocation()) && !p.IsEmpty() ? 1 : 0;
    raw += dynamic_cast<Fdisk::RawLocation*>(p.GetLocation()) ? 1 : 0;
  }
  EXPECT_EQ(mbr, 4u);
  EXPECT_EQ(gpts, 4u);
  EXPECT_EQ(raw, 1u);
  // The disk of an MBR or GPT portion, as the extractor finds it.
  for (const auto& [id, p] : ldm->GetLayer()) {
    Fdisk::DiskIdExtractor extractor;
    if (auto* m = dynamic_cast<Fdisk::MbrLocation*>(p.GetLocation())) {
      EXPECT_EQ(extractor.Extract(p), m->GetDiskId());
    }
    if (auto* g = dynamic_cast<Fdisk::GptLocation*>(p.GetLocation())) {
      EXPECT_EQ(extractor.Extract(p), g->GetDiskId());
    }
  }
  auto* location = ldm->GetLocation();
  EXPECT_TRUE(location->GetLayer().empty());
}

// The GPT dynamic disk alone shows its EFI and reserved partitions.
TEST_F(LdmDriver, DynamicGptDiskShowsItsOtherPartitions) {
  const std::string image = dir.Join("g.img");
  ASSERT_EQ(Testing::RunShell("cp --sparse=always " + Quote(Source::Get().Image(1)) + " " + Quote(image) +
                              " && sgdisk -n 3:34:+100K -t 3:EF00 -n 4:0:+256K -t 4:0C01 " + Quote(image) +
                              " >/dev/null 2>&1"),
            0);
  // The generator leaves room below the data area only on GPT disks.
  const unsigned int id = AddImage(image);
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  auto* ldm = Driver<Fdisk::PSLdmDriver>();
  ASSERT_NE(ldm, nullptr);
  std::set<std::string> types;
  for (const auto& [key, p] : manager().GetHeadLayer())
    if (auto* g = dynamic_cast<Fdisk::GptLocation*>(p.GetLocation()); g && !p.IsEmpty() && g->GetDiskId() == id)
      types.insert(GuidText(g->GetPartitionType()));
  EXPECT_EQ(types, (std::set<std::string>{"c12a7328-f81f-11d2-ba4b-00a0c93ec93b",
                                          "e3c9e316-0b5c-4db8-817d-f92df00215ae"}));
  // Its volume on the present disk is there; the others are on missing disks.
  EXPECT_EQ(ldm->GetMissingDisks().size(), 2u);
}

// A member whose table of contents is damaged is marked corrupted on its
// engine disk, unless the disk holds the mark read-only.
TEST_F(LdmDriver, ADiskWithACorruptedDatabaseIsMarkedOnTheEngineDisk) {
  const std::string description = R"({"group": "Bad", "guid": "40000000-0000-0000-0000-0000000000cc",
   "disks": [{"name": "Disk1", "guid": "d2000000-0000-0000-0000-000000000011", "stamp": 2, "sectors": 16384,
              "damage": {"toc_entries": ["log", "config"]}},
             {"name": "Disk2", "guid": "d2000000-0000-0000-0000-000000000012", "stamp": 2, "sectors": 16384,
              "damage": {"toc_entries": ["log", "config"]}}],
   "volumes": [{"name": "Volume1", "kind": "simple", "parts": [{"disk": 0, "start": 0, "size": 512}]}]})";
  const std::string json = dir.Join("bad.json"), out = dir.Join("bad");
  std::FILE* f = std::fopen(json.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(description.c_str(), f);
  std::fclose(f);
  const std::string maker = Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/make-dynamic-disks.py";
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(out) + " && python3 " + Quote(maker) + " " + Quote(json) + " " +
                              Quote(out) + " >/dev/null"),
            0);
  const unsigned int marked = AddImage(out + "/Disk1.img");
  const unsigned int kept = AddImage(out + "/Disk2.img");
  Fdisk::Disk* keptDisk = Fdisk::Utility::GetDisk(computer(), kept);
  ASSERT_TRUE(keptDisk->GetProperties().Set(Fdisk::NamedVars::TagT<bool>("Corrupted", 1), false).IsSuccess());
  manager().Refresh(Fdisk::PSManager::Mode::Full);
  EXPECT_TRUE(Fdisk::NamedVars::Get(Fdisk::Utility::GetDisk(computer(), marked)->GetProperties(),
                                    Fdisk::NamedVars::Key::Corrupted));
  EXPECT_FALSE(Fdisk::NamedVars::Get(keptDisk->GetProperties(), Fdisk::NamedVars::Key::Corrupted));
  // Neither disk is shown as dynamic: no volume, no free space.
  for (const auto& [id, portion] : manager().GetHeadLayer())
    EXPECT_EQ(dynamic_cast<Fdisk::LdmLocation*>(portion.GetLocation()), nullptr);
}

TEST_F(LdmDriver, MissingComputerIdIsThrownBeforeAnythingChanges) {
  Fdisk::PSLdmDriver driver;
  try {
    (void)driver.ProcessDisks(Fdisk::PortionMap(), Fdisk::PortionMap());
    ADD_FAILURE() << "no throw";
  } catch (const Fdisk::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x100803u);
  }
  (void)driver.GetProperties().Set("ComputerID", std::string("x"));
  (void)driver.GetProperties().Set(Fdisk::NamedVars::Key::StageID, 1u);
  try {
    (void)driver.ProcessDisks(Fdisk::PortionMap(), Fdisk::PortionMap());
    ADD_FAILURE() << "no throw";
  } catch (const Fdisk::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x100802u);
  }
  EXPECT_TRUE(driver.GetLayer().empty());
  EXPECT_EQ(driver.GetLocalLdmComputer(true), nullptr);
}

// The way table through the client-type seam.
TEST_F(LdmDriver, WayFollowsClientTypeGroupsAndServices) {
  Fdisk::PSLdmDriver driver;
  Fdisk::LdmComputer* computer = driver.GetLocalLdmComputer();
  auto* root = new Fdisk::LdmDgAccess("Root", computer);
  computer->AddGroup(root);
  root->rootLike = true;
  auto* gptDisk = new Fdisk::LdmDisk();
  gptDisk->gpt = true;
  gptDisk->computer = computer;
  computer->AddDisk(gptDisk);
  root->AddDisk(gptDisk);
  Fdisk::LdmDgAccess plain("Plain", nullptr);

  struct Row {
    unsigned int client;
    Fdisk::LdmDgAccess* group;
    bool possible;
    Fdisk::LdmWay way;
  };
  const Row rows[] = {
      {0x00, root, true, Fdisk::LdmWayOwn},
      {0x10, root, true, Fdisk::LdmWayRestricted},      // GPT member, no bit 0x08
      {0x18, root, true, Fdisk::LdmWayWindowsLdm},
      {0x28, root, true, Fdisk::LdmWayVds},
      {0x28, root, false, Fdisk::LdmWayRestricted},
      {0x10, &plain, true, Fdisk::LdmWayOwn},           // not root-like
      {0x20, nullptr, true, Fdisk::LdmWayOwn},          // the computer has a root group
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.client);
    (void)Fdisk::LdmSetClientType(r.client);
    Fdisk::WayParameters p(r.group);
    p.SetOpPossibleViaWin(r.possible);
    EXPECT_EQ(driver.SelectLdmWay(p), r.way);
  }
  // A root-like source group restricts even a plain target.
  (void)Fdisk::LdmSetClientType(0x10u);
  Fdisk::WayParameters fromRoot(&plain);
  fromRoot.SetSourceDiskGroup(root);
  EXPECT_EQ(driver.SelectLdmWay(fromRoot), Fdisk::LdmWayRestricted);

  // No service is there: a service way becomes "unavailable", and one that
  // would carry volume data is refused.
  (void)Fdisk::LdmSetClientType(0x28u);
  Fdisk::WayParameters p(root);
  p.SetOpPossibleViaWin(true);
  EXPECT_EQ(driver.SelectLdmOperationWay(p), Fdisk::LdmWayUnavailable);
  EXPECT_EQ(Fdisk::LdmWayError(driver.SelectLdmOperationWay(p)).GetCode(), 0x109013u);
  Fdisk::LdmRecord volume;
  p.SetVolumeRecord(&volume);
  try {
    (void)driver.SelectLdmOperationWay(p);
    ADD_FAILURE() << "no throw";
  } catch (const Fdisk::Ldm::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x109001u);
  }
  driver.SetServiceFlags(false, true, false);
  EXPECT_EQ(driver.InitSubsystem(Fdisk::LdmWayVds), Fdisk::LdmWayVds);
  driver.SetServiceFlags(true, true, false);
  EXPECT_EQ(driver.InitSubsystem(Fdisk::LdmWayWindowsLdm), Fdisk::LdmWayUnavailable);
  (void)Fdisk::LdmSetClientType(0u);
  EXPECT_EQ(driver.SelectLdmOperationWay(p), Fdisk::LdmWayOwn);
  EXPECT_TRUE(Fdisk::LdmWayError(Fdisk::LdmWayOwn).IsSuccess());
  EXPECT_EQ(Fdisk::LdmWayError(Fdisk::LdmWayRestricted).GetCode(), 0x109012u);
  EXPECT_EQ(Fdisk::LdmWayError(Fdisk::LdmWayRawPending).GetCode(), 0x109014u);
  EXPECT_EQ(Fdisk::PSLdmDriver::ComputeLdmOpFlags(true, false, true), 1u);
  EXPECT_EQ(Fdisk::PSLdmDriver::ComputeLdmOpFlags(false, true, true), 0u);
}

}  // namespace ps_ldm_driver_test
