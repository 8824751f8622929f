// Dynamic volumes holding the generator's known bytes (each sector names its
// volume and number, mirror plexes equal, RAID-5 parity by the generator's
// own XOR), read back through a full engine refresh with the real MBR, GPT
// and dynamic-disk drivers: groups of one GPT disk, of two MBR disks and of
// four mixed disks, every kind of volume, RAID-5 of both parity rotations,
// and a group whose records name a disk that is not there. Writes through
// the engine keep the mirror's plexes equal and every parity row right, as
// the generator's XOR checker reads the images. File systems made over the
// extents pass their checkers as the engine reads them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/guid.h"
#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/gpt/ps_gpt_driver.h"
#include "fdisk/ver2c/ldm/ps_ldm_driver.h"
#include "fdisk/ver2c/mbr/ps_mbr_driver.h"
#include "fdisk/ver2c/portion.h"
#include "fdisk/ver2c/ps_manager.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/fdisk_engine.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace volume_data_test {

using Testing::Quote;

struct GroupCase {
  const char* label;
  const char* description;
  // Volume name and the health the engine gives it.
  std::vector<std::pair<std::string, Fdisk::LdmVolState>> volumes;
};

const GroupCase kGroups[] = {
    {"one GPT disk",
     R"({"group": "Solo", "guid": "50000000-0000-0000-0000-0000000000a1", "data": "pattern",
 "disks": [{"name": "Disk1", "guid": "e1000000-0000-0000-0000-000000000001", "sectors": 12288, "gpt": true}],
 "volumes": [{"name": "Volume1", "kind": "simple", "parts": [{"disk": 0, "start": 2000, "size": 301},
                                                             {"disk": 0, "start": 100, "size": 700}]},
             {"name": "Volume2", "kind": "simple", "parts": [{"disk": 0, "start": 4000, "size": 1000}]}]})",
     {{"Volume1", Fdisk::LdmVolStateHealthy}, {"Volume2", Fdisk::LdmVolStateHealthy}}},
    {"two MBR disks",
     R"({"group": "Pair", "guid": "50000000-0000-0000-0000-0000000000a2", "data": "pattern",
 "disks": [{"name": "Disk1", "guid": "e2000000-0000-0000-0000-000000000001", "sectors": 12288},
           {"name": "Disk2", "guid": "e2000000-0000-0000-0000-000000000002", "sectors": 12288}],
 "volumes": [{"name": "Volume1", "kind": "spanned", "parts": [{"disk": 1, "start": 0, "size": 333},
                                                              {"disk": 0, "start": 0, "size": 500}]},
             {"name": "Stripe1", "kind": "striped", "chunk": 8, "parts": [{"disk": 0, "start": 1000, "size": 200, "column": 0},
                                                                          {"disk": 1, "start": 1500, "size": 200, "column": 1}]},
             {"name": "Mirror1", "kind": "mirrored", "parts": [{"disk": 0, "start": 3000, "size": 600, "plex": 0},
                                                               {"disk": 1, "start": 4000, "size": 600, "plex": 1}]}]})",
     {{"Volume1", Fdisk::LdmVolStateHealthy},
      {"Stripe1", Fdisk::LdmVolStateHealthy},
      {"Mirror1", Fdisk::LdmVolStateHealthy}}},
    {"four mixed disks",
     R"({"group": "Quad", "guid": "50000000-0000-0000-0000-0000000000a4", "data": "pattern",
 "disks": [{"name": "Disk1", "guid": "e4000000-0000-0000-0000-000000000001", "sectors": 12288},
           {"name": "Disk2", "guid": "e4000000-0000-0000-0000-000000000002", "sectors": 12288, "gpt": true},
           {"name": "Disk3", "guid": "e4000000-0000-0000-0000-000000000003", "sectors": 12288},
           {"name": "Disk4", "guid": "e4000000-0000-0000-0000-000000000004", "sectors": 12288, "gpt": true}],
 "volumes": [{"name": "Span1", "kind": "spanned", "parts": [{"disk": 2, "start": 0, "size": 100}, {"disk": 0, "start": 0, "size": 77},
                                                            {"disk": 3, "start": 0, "size": 150}, {"disk": 1, "start": 0, "size": 90}]},
             {"name": "Stripe1", "kind": "striped", "chunk": 16, "parts": [{"disk": 0, "start": 500, "size": 128, "column": 0},
                                                                           {"disk": 1, "start": 500, "size": 128, "column": 1},
                                                                           {"disk": 2, "start": 500, "size": 128, "column": 2},
                                                                           {"disk": 3, "start": 500, "size": 128, "column": 3}]},
             {"name": "Mirror1", "kind": "mirrored", "parts": [{"disk": 1, "start": 1000, "size": 400, "plex": 0},
                                                               {"disk": 2, "start": 1000, "size": 400, "plex": 1}]},
             {"name": "Raid1", "kind": "raid5", "chunk": 16, "parts": [{"disk": 0, "start": 2000, "size": 256, "column": 0},
                                                                       {"disk": 1, "start": 2000, "size": 256, "column": 1},
                                                                       {"disk": 2, "start": 2000, "size": 256, "column": 2},
                                                                       {"disk": 3, "start": 2000, "size": 256, "column": 3}]},
             {"name": "Raid2", "kind": "raid5", "chunk": 8, "vol_flags": 1048576,
              "parts": [{"disk": 3, "start": 3000, "size": 96, "column": 0}, {"disk": 2, "start": 3000, "size": 96, "column": 1},
                        {"disk": 0, "start": 3000, "size": 96, "column": 2}]}]})",
     {{"Span1", Fdisk::LdmVolStateHealthy},
      {"Stripe1", Fdisk::LdmVolStateHealthy},
      {"Mirror1", Fdisk::LdmVolStateHealthy},
      {"Raid1", Fdisk::LdmVolStateHealthy},
      {"Raid2", Fdisk::LdmVolStateHealthy}}},
    // The third disk's record stays in the database without its image.
    {"a disk named but not there",
     R"({"group": "Gap", "guid": "50000000-0000-0000-0000-0000000000a3", "data": "pattern",
 "disks": [{"name": "Disk1", "guid": "e3000000-0000-0000-0000-000000000001", "sectors": 12288},
           {"name": "Disk2", "guid": "e3000000-0000-0000-0000-000000000002", "sectors": 12288, "gpt": true},
           {"name": "Disk3", "guid": "e3000000-0000-0000-0000-000000000003", "sectors": 12288, "absent": true}],
 "volumes": [{"name": "Mirror1", "kind": "mirrored", "parts": [{"disk": 0, "start": 0, "size": 500, "plex": 0},
                                                               {"disk": 2, "start": 0, "size": 500, "plex": 1}]},
             {"name": "Raid1", "kind": "raid5", "chunk": 16, "parts": [{"disk": 0, "start": 1000, "size": 160, "column": 0},
                                                                       {"disk": 1, "start": 1000, "size": 160, "column": 1},
                                                                       {"disk": 2, "start": 1000, "size": 160, "column": 2}]},
             {"name": "Simple1", "kind": "simple", "parts": [{"disk": 1, "start": 2000, "size": 64}]},
             {"name": "Span1", "kind": "spanned", "parts": [{"disk": 1, "start": 3000, "size": 64}, {"disk": 2, "start": 3000, "size": 64}]}]})",
     {{"Mirror1", Fdisk::LdmVolStateDegraded},
      {"Raid1", Fdisk::LdmVolStateDegraded},
      {"Simple1", Fdisk::LdmVolStateHealthy},
      {"Span1", Fdisk::LdmVolStateFailed}}},
};

std::string Maker() { return Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/make-dynamic-disks.py"; }

std::string GuidText(const Fdisk::Guid& guid) {
  char text[40];
  Common::Guid2Text(text, guid);
  std::string s(text);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// One generated group in a computer of its own, refreshed by the engine.
class Loaded {
 public:
  explicit Loaded(const GroupCase& c) {
    error = Testing::MissingPrograms({"python3", "sgdisk", "jq", "dd", "cmp"});
    if (!error.empty()) return;
    out = dir.Join("made");
    const std::string json = dir.Join("d.json");
    std::FILE* f = std::fopen(json.c_str(), "w");
    std::fputs(c.description, f);
    std::fclose(f);
    if (Testing::RunShell("mkdir -p " + Quote(out) + " && python3 " + Quote(Maker()) + " " + Quote(json) + " " +
                          Quote(out)) != 0) {
      error = "make-dynamic-disks.py failed";
      return;
    }
    std::istringstream images(Testing::Capture("jq -r '.disks[] | select(.absent != true) | .image' " +
                                               Quote(Manifest())));
    for (std::string image; images >> image;) {
      devices.push_back(Testing::FileDisk::Open(image));
      computer().AddDisk(std::make_unique<Testing::FdiskClassicDisk>(devices.back().get()));
    }
    computer().GetPSManager().Refresh(Fdisk::PSManager::Mode::Full);
    Fdisk::PSLdmDriver* ldm = nullptr;
    for (const auto& [id, d] : computer().GetPSDriverFactory().GetDriversPool())
      if (auto* found = dynamic_cast<Fdisk::PSLdmDriver*>(d)) ldm = found;
    if (ldm == nullptr) {
      error = "no dynamic-disk driver";
      return;
    }
    for (const auto& [id, portion] : computer().GetPSManager().GetHeadLayer()) {
      auto* l = dynamic_cast<Fdisk::LdmLocation*>(portion.GetLocation());
      if (l && portion.GetDriverId() == ldm->GetID() && !portion.IsEmpty())
        byGuid[GuidText(l->GetVolumeGuid())] = &portion;
    }
  }
  std::string Manifest() const { return out + "/manifest.json"; }
  const Fdisk::PSPortion* Volume(const std::string& name) const {
    const std::string guid =
        Testing::Capture("jq -j --arg v " + Quote(name) + " '.volumes[$v].guid' " + Quote(Manifest()));
    auto it = byGuid.find(guid);
    return it == byGuid.end() ? nullptr : it->second;
  }
  // The shell words that print a plex's bytes from the images, in volume
  // order; concatenated plexes only.
  std::string GatherPlex(const std::string& name, unsigned int plex) const {
    return Testing::Capture("jq -r --arg v " + Quote(name) + " --argjson p " + std::to_string(plex) +
                            " '. as $m | .volumes[$v].extents | map(select(.plex == $p)) | sort_by(.offset)[] | "
                            "\"dd if=\\($m.disks[.disk].image) bs=512 skip=\\(.start) count=\\(.size) status=none;\"' " +
                            Quote(Manifest()));
  }
  int CheckParity(const std::string& name) const {
    return Testing::RunShell("python3 " + Quote(Maker()) + " --check-parity " + Quote(Manifest()) + " " + Quote(name));
  }
  Fdisk::Computer& computer() { return master.RealStage().GetComputer(computerId); }

  Testing::TempDir dir;
  std::string out;
  std::string error;
  Testing::FdiskScopedMaster master;
  unsigned int computerId = master.RealStage().OpenComputer();
  std::vector<std::unique_ptr<Testing::FileDisk>> devices;
  std::map<std::string, const Fdisk::PSPortion*> byGuid;
};

class VolumeData : public ::testing::Test {
 protected:
  void SetUp() override {
    Fdisk::Mbr::InstallDriver();
    Fdisk::Gpt::InstallDriver();
    Fdisk::Ldm::InstallDriver();
  }
};

// Every volume of every group reads the generator's bytes, in requests of
// lengths that cross chunk, row and extent ends, and a failed volume answers
// with an error instead of bytes.
TEST_F(VolumeData, EachVolumeReadsTheGeneratorsBytesThroughTheEngine) {
  for (const GroupCase& c : kGroups) {
    SCOPED_TRACE(c.label);
    Loaded g(c);
    ASSERT_EQ(g.error, "");
    EXPECT_EQ(g.byGuid.size(), c.volumes.size());
    for (const auto& [name, health] : c.volumes) {
      SCOPED_TRACE(name);
      const Fdisk::PSPortion* portion = g.Volume(name);
      ASSERT_NE(portion, nullptr);
      auto* l = dynamic_cast<Fdisk::LdmLocation*>(portion->GetLocation());
      EXPECT_EQ(l->GetVolumeState(), health);
      const std::vector<unsigned char> want = Testing::ReadWholeFileBytes(g.out + "/" + name + ".data");
      ASSERT_FALSE(want.empty());
      const unsigned long long size = want.size() / 512;
      EXPECT_EQ(portion->GetSimpleDisk()->GetMaxAbsSector(), size - 1);
      std::vector<unsigned char> got(want.size());
      const unsigned long long lengths[] = {1, 7, 16, 33, 130, 3};
      Common::Error failed;
      for (unsigned long long at = 0, i = 0; at < size && !failed.Failed(); ++i) {
        const unsigned long long n = std::min(lengths[i % 6], size - at);
        failed = portion->GetSimpleDisk()->IoOp(Fdisk::DiskOpRead, at, got.data() + at * 512, n);
        at += n;
      }
      if (health == Fdisk::LdmVolStateFailed) {
        EXPECT_TRUE(failed.Failed());
        continue;
      }
      ASSERT_TRUE(failed.IsSuccess()) << std::hex << failed.GetCode();
      EXPECT_TRUE(got == want);
    }
    // The images as the generator left them: parity right, plexes equal.
    for (const auto& [name, health] : c.volumes) {
      if (name.rfind("Raid", 0) == 0 && health == Fdisk::LdmVolStateHealthy) {
        EXPECT_EQ(g.CheckParity(name), 0) << name;
      }
    }
  }
}

// Writes through the engine, at offsets that start and end inside chunks,
// keep a mirror's plexes byte-equal and every RAID-5 row's parity right on
// the images; a byte flipped on one column afterwards is caught.
TEST_F(VolumeData, WritesKeepMirrorPlexesEqualAndEveryParityRowRight) {
  Loaded g(kGroups[2]);
  ASSERT_EQ(g.error, "");
  for (const char* name : {"Mirror1", "Raid1", "Raid2"}) {
    SCOPED_TRACE(name);
    const Fdisk::PSPortion* portion = g.Volume(name);
    ASSERT_NE(portion, nullptr);
    Fdisk::SimpleDisk* device = portion->GetSimpleDisk();
    const unsigned long long size = device->GetMaxAbsSector() + 1;
    std::vector<unsigned char> expect = Testing::ReadWholeFileBytes(g.out + "/" + std::string(name) + ".data");
    ASSERT_EQ(expect.size(), size * 512);
    struct Piece {
      unsigned long long at, n;
    };
    for (const Piece& p : {Piece{5, 1}, Piece{13, 40}, Piece{size / 2 - 3, 21}, Piece{size - 9, 9}}) {
      std::vector<unsigned char> data(p.n * 512);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 29 + p.at + i / 512);
      ASSERT_TRUE(device->IoOp(Fdisk::DiskOpWrite, p.at, data.data(), p.n).IsSuccess());
      std::copy(data.begin(), data.end(), expect.begin() + static_cast<long>(p.at * 512));
    }
    std::vector<unsigned char> back(expect.size());
    ASSERT_TRUE(device->IoOp(Fdisk::DiskOpRead, 0, back.data(), size).IsSuccess());
    EXPECT_TRUE(back == expect);
    if (std::string(name) == "Mirror1") {
      const std::string want = g.dir.Join("want.bin");
      std::FILE* f = std::fopen(want.c_str(), "wb");
      std::fwrite(expect.data(), 1, expect.size(), f);
      std::fclose(f);
      for (unsigned int plex : {0u, 1u})
        EXPECT_EQ(Testing::RunShell("{ " + g.GatherPlex(name, plex) + " } | cmp - " + Quote(want)), 0) << plex;
    } else {
      EXPECT_EQ(g.CheckParity(name), 0);
    }
  }
  // The checker is not blind: one byte changed in a parity volume's column.
  const std::string extent = Testing::Capture(
      "jq -j '. as $m | .volumes.Raid1.extents[1] | \"\\($m.disks[.disk].image) \\(.start)\"' " + Quote(g.Manifest()));
  std::istringstream fields(extent);
  std::string image;
  unsigned long long start = 0;
  fields >> image >> start;
  // Its complement, never the byte itself: the volumes hold random bytes,
  // and a "Z" written there would leave the column as it was once in 256.
  const std::string at = std::to_string(start * 512 + 77);
  ASSERT_EQ(Testing::RunShell("b=$(od -An -tu1 -j " + at + " -N 1 " + Quote(image) + " | tr -d ' ') && " +
                              "printf \"\\\\$(printf %03o $((255 - b)))\" | dd of=" + Quote(image) + " bs=1 seek=" +
                              at + " conv=notrunc status=none"),
            0);
  EXPECT_NE(g.CheckParity("Raid1"), 0);
}

// File systems the generator made with mkfs.vfat and mkfs.ext2 and spread
// over each layout's extents (a spanned volume over two extents on two
// disks, stripes, RAID-5 columns with parity, mirror plexes on an MBR and a
// GPT disk), read back whole through the engine's volume devices: the bytes
// equal the made file system, its checker finds it clean, and the files
// taken out of it equal the tree that went in.
TEST_F(VolumeData, FileSystemsOverTheExtentsReadBackCleanThroughTheEngine) {
  const GroupCase c{"file systems",
                    R"({"group": "Fs", "guid": "50000000-0000-0000-0000-0000000000f1",
 "disks": [{"name": "Disk1", "guid": "ef000000-0000-0000-0000-000000000001", "sectors": 12288},
           {"name": "Disk2", "guid": "ef000000-0000-0000-0000-000000000002", "sectors": 12288, "gpt": true},
           {"name": "Disk3", "guid": "ef000000-0000-0000-0000-000000000003", "sectors": 12288}],
 "volumes": [{"name": "Span1", "kind": "spanned", "data": "vfat",
              "parts": [{"disk": 1, "start": 0, "size": 1000}, {"disk": 0, "start": 0, "size": 1048}]},
             {"name": "Stripe1", "kind": "striped", "data": "ext2", "chunk": 16,
              "parts": [{"disk": 0, "start": 2000, "size": 1024, "column": 0}, {"disk": 2, "start": 2000, "size": 1024, "column": 1}]},
             {"name": "Raid1", "kind": "raid5", "data": "vfat", "chunk": 16,
              "parts": [{"disk": 0, "start": 4000, "size": 512, "column": 0}, {"disk": 1, "start": 4000, "size": 512, "column": 1},
                        {"disk": 2, "start": 4000, "size": 512, "column": 2}]},
             {"name": "Mirror1", "kind": "mirrored", "data": "ext2",
              "parts": [{"disk": 1, "start": 6000, "size": 2048, "plex": 0}, {"disk": 2, "start": 6000, "size": 2048, "plex": 1}]}]})",
                    {}};
  const std::string missing =
      Testing::MissingPrograms({"mkfs.vfat", "mkfs.ext2", "mcopy", "mdir", "fsck.fat", "e2fsck", "debugfs", "diff"});
  ASSERT_EQ(missing, "");
  Loaded g(c);
  ASSERT_EQ(g.error, "");
  for (const char* name : {"Span1", "Stripe1", "Raid1", "Mirror1"}) {
    SCOPED_TRACE(name);
    const Fdisk::PSPortion* portion = g.Volume(name);
    ASSERT_NE(portion, nullptr);
    const std::string data = g.out + "/" + name + ".data", files = g.out + "/" + name + ".files";
    const unsigned long long size = Testing::ReadWholeFileBytes(data).size() / 512;
    ASSERT_GT(size, 0u);
    ASSERT_EQ(portion->GetSimpleDisk()->GetMaxAbsSector(), size - 1);
    std::vector<unsigned char> got(size * 512);
    for (unsigned long long at = 0, n = 0; at < size; at += n) {
      n = std::min<unsigned long long>(at % 3 ? 61 : 17, size - at);
      ASSERT_TRUE(portion->GetSimpleDisk()->IoOp(Fdisk::DiskOpRead, at, got.data() + at * 512, n).IsSuccess());
    }
    const std::string back = g.dir.Join(std::string(name) + ".back");
    {
      std::FILE* f = std::fopen(back.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(got.data(), 1, got.size(), f);
      std::fclose(f);
    }
    EXPECT_EQ(Testing::RunShell("cmp " + Quote(back) + " " + Quote(data)), 0);
    const std::string taken = back + ".files";
    std::string said;
    if (Testing::Capture("jq -r --arg v " + Quote(name) + " '.volumes[$v].fs' " + Quote(g.Manifest())) == "vfat\n") {
      EXPECT_EQ(Testing::RunShell("fsck.fat -n " + Quote(back) + " >/dev/null"), 0);
      said = Testing::Capture("mdir -b -i " + Quote(back) + " ::/ 2>&1");
      EXPECT_NE(said.find(std::string(name) + ".txt"), std::string::npos) << said;
      EXPECT_EQ(Testing::RunShell("mkdir " + Quote(taken) + " && mcopy -s -i " + Quote(back) + " ::/ " + Quote(taken) +
                                  " && diff -r " + Quote(files) + " " + Quote(taken)),
                0);
    } else {
      EXPECT_EQ(Testing::RunShell("e2fsck -fn " + Quote(back) + " >/dev/null 2>&1"), 0);
      EXPECT_EQ(Testing::RunShell("mkdir " + Quote(taken) + " && debugfs -R " + Quote("rdump / " + taken) + " " +
                                  Quote(back) + " >/dev/null 2>&1 && rmdir " + Quote(taken + "/lost+found") +
                                  " && diff -r " + Quote(files) + " " + Quote(taken)),
                0);
    }
  }
  EXPECT_EQ(g.CheckParity("Raid1"), 0);
}

}  // namespace volume_data_test
