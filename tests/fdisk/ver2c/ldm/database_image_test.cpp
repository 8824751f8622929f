// The database scan over dynamic disks made by make-dynamic-disks.py (written
// from the on-disk format alone), with ldmtool as the oracle of what each
// group holds, and over copies damaged with dd.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "fdisk/ver2c/ldm/database_scan.h"
#include "testing/data_dir.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace database_image_test {

using Testing::Quote;

constexpr unsigned long long kSectors = 131072;
constexpr unsigned long long kVmdbSector = kSectors - 2048 + 17;
// On GPT the private area is the metadata partition, before the backup table.
constexpr unsigned long long kGptVmdbSector = kSectors - 34 - 2048 + 17;
// The database area: the TOCBLOCK's config region of 1479 sectors.
constexpr unsigned int kAreaBlocks = 1479 * 4;
const char kPairGuid[] = "22223333-4444-5555-6666-777788889999";

const char kPair[] = R"({"group": "Pair", "guid": "22223333-4444-5555-6666-777788889999",
 "disks": [{"name": "Disk1", "guid": "aaaa0000-0000-0000-0000-000000000001", "stamp": 7},
           {"name": "Disk2", "guid": "aaaa0000-0000-0000-0000-000000000002", "stamp": 7}],
 "volumes": [
  {"name": "Span", "kind": "spanned", "parts": [{"disk": 0, "start": 0, "size": 2048},
                                                {"disk": 1, "start": 0, "size": 4096}]},
  {"name": "Stripe", "kind": "striped", "chunk": 128,
   "parts": [{"disk": 0, "start": 2048, "size": 4096, "column": 0},
             {"disk": 1, "start": 4096, "size": 4096, "column": 1}]},
  {"name": "Mirror", "kind": "mirrored", "parts": [{"disk": 0, "start": 8192, "size": 2048, "plex": 0},
                                                   {"disk": 1, "start": 8192, "size": 2048, "plex": 1}]},
  {"name": "Long", "kind": "simple",
   "comment": "a comment long enough to carry this volume record past one block, so that it spans fragments",
   "parts": [{"disk": 0, "start": 12288, "size": 1024}]}]})";

const char kTrio[] = R"({"group": "Trio", "guid": "33334444-5555-6666-7777-888899990000",
 "disks": [{"name": "R1", "guid": "bbbb0000-0000-0000-0000-000000000001"},
           {"name": "R2", "guid": "bbbb0000-0000-0000-0000-000000000002"},
           {"name": "R3", "guid": "bbbb0000-0000-0000-0000-000000000003"}],
 "volumes": [{"name": "Parity", "kind": "raid5", "chunk": 64,
   "parts": [{"disk": 0, "start": 0, "size": 8192, "column": 0},
             {"disk": 1, "start": 0, "size": 8192, "column": 1},
             {"disk": 2, "start": 0, "size": 8192, "column": 2}]}]})";

const char kGpt[] = R"({"group": "Gpt", "guid": "44445555-6666-7777-8888-999900001111",
 "disks": [{"name": "G1", "guid": "cccc0000-0000-0000-0000-000000000001", "gpt": true},
           {"name": "G2", "guid": "cccc0000-0000-0000-0000-000000000002", "gpt": true}],
 "volumes": [{"name": "Vol", "kind": "simple", "parts": [{"disk": 0, "start": 0, "size": 4096}]},
             {"name": "Both", "kind": "mirrored", "parts": [{"disk": 0, "start": 4096, "size": 2048, "plex": 0},
                                                           {"disk": 1, "start": 0, "size": 2048, "plex": 1}]}]})";

// The images, made once for the test program.
class Images {
 public:
  static Images& Get() {
    static Images images;
    return images;
  }
  std::string Image(const std::string& name) const { return m_dir.Join(name + ".img"); }
  const std::string& Error() const { return m_error; }
  // A copy of an image to damage.
  std::string Copy(const std::string& name, const std::string& as) const {
    const std::string to = m_dir.Join(as + ".img");
    Testing::RunShell("cp " + Quote(Image(name)) + " " + Quote(to));
    return to;
  }

 private:
  Images() {
    m_error = Testing::MissingPrograms({"python3", "ldmtool", "jq", "dd", "sgdisk"});
    if (!m_error.empty()) return;
    const std::string maker = Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/make-dynamic-disks.py";
    for (const auto& [name, text] : {std::pair{"pair", kPair}, std::pair{"trio", kTrio}, std::pair{"gpt", kGpt}}) {
      const std::string json = m_dir.Join(std::string(name) + ".json");
      std::FILE* f = std::fopen(json.c_str(), "w");
      std::fputs(text, f);
      std::fclose(f);
      if (Testing::RunShell("python3 " + Quote(maker) + " " + Quote(json) + " " + Quote(m_dir.Path())) != 0)
        m_error = "make-dynamic-disks.py failed for " + std::string(name);
    }
  }
  Testing::TempDir m_dir;
  std::string m_error;
};

Fdisk::LdmDatabaseScan ScanImage(const std::string& image, unsigned long long* reads = nullptr,
                                 unsigned long long vmdbSector = kVmdbSector) {
  const std::vector<unsigned char> vmdb = Testing::ReadFile(image, vmdbSector * 512, 512);
  const unsigned int lastBlock = Common::LoadBE32(vmdb.data() + 4);
  auto read = [&image, reads, vmdbSector](unsigned int block, unsigned char* out) {
    if (reads != nullptr) ++*reads;
    const std::vector<unsigned char> bytes = Testing::ReadFile(image, vmdbSector * 512 + block * 128ULL, 128);
    std::copy(bytes.begin(), bytes.end(), out);
    return Common::Error();
  };
  return Fdisk::LdmScanDatabase(lastBlock, kAreaBlocks, read);
}

std::map<unsigned int, int> Kinds(const Fdisk::LdmDatabaseScan& scan) {
  std::map<unsigned int, int> kinds;
  for (const Fdisk::LdmRawRecord& r : scan.records) ++kinds[r.kind];
  return kinds;
}

int LdmtoolCount(const std::string& devices, const std::string& query, const std::string& filter) {
  return std::stoi(Testing::Capture("ldmtool " + devices + " show " + query + " 2>/dev/null | jq '" + filter + "'"));
}

TEST(LdmDatabaseImage, ScanFindsWhatLdmtoolReads) {
  const Images& images = Images::Get();
  ASSERT_EQ(images.Error(), "");
  struct Group {
    std::vector<std::string> disks;
    std::string guid;
    std::vector<std::string> volumes;
    int plexes;
    unsigned long long vmdbSector = kVmdbSector;
  };
  const Group groups[] = {
      {{"Disk1", "Disk2"}, kPairGuid, {"Span", "Stripe", "Mirror", "Long"}, 5},
      {{"R1", "R2", "R3"}, "33334444-5555-6666-7777-888899990000", {"Parity"}, 1},
      {{"G1", "G2"}, "44445555-6666-7777-8888-999900001111", {"Vol", "Both"}, 3, kGptVmdbSector},
  };
  for (const Group& g : groups) {
    SCOPED_TRACE(g.guid);
    std::string devices;
    for (const std::string& d : g.disks) devices += " -d " + Quote(images.Image(d));
    const int volumes = LdmtoolCount(devices, "diskgroup " + g.guid, ".volumes | length");
    const int disks = LdmtoolCount(devices, "diskgroup " + g.guid, ".disks | length");
    ASSERT_EQ(volumes, static_cast<int>(g.volumes.size()));
    int partitions = 0;
    for (const std::string& v : g.volumes) partitions += LdmtoolCount(devices, "volume " + g.guid + " " + v, ".partitions | length");
    for (const std::string& d : g.disks) {
      SCOPED_TRACE(d);
      const std::map<unsigned int, int> kinds = Kinds(ScanImage(images.Image(d), nullptr, g.vmdbSector));
      EXPECT_EQ(kinds, (std::map<unsigned int, int>{{1, volumes}, {2, g.plexes}, {3, partitions}, {4, disks}, {5, 1}}));
    }
  }
  // The volume with the long comment came in two fragments, joined.
  const Fdisk::LdmDatabaseScan pair = ScanImage(images.Image("Disk1"));
  int joined = 0;
  for (const Fdisk::LdmRawRecord& r : pair.records)
    if (r.blocks.size() > 128) {
      ++joined;
      EXPECT_EQ(r.kind, 1u);
      EXPECT_EQ(r.blocks.size(), 256u);
    }
  EXPECT_EQ(joined, 1);
}

// Block numbers of the pair's database: the group record at 4, the disks at
// 5 and 6, the spanned volume at 7 (with its plex and sub-disks behind it,
// then the other volumes likewise); the long volume's fragments are blocks 20
// and 21.
TEST(LdmDatabaseImage, DamagedDatabasesLoadWhatIsLeft) {
  const Images& images = Images::Get();
  ASSERT_EQ(images.Error(), "");
  const Fdisk::LdmDatabaseScan intact = ScanImage(images.Image("Disk1"));
  const std::size_t whole = intact.records.size();
  ASSERT_EQ(whole, 19u);
  ASSERT_EQ(intact.records[16].firstBlock, 20u);
  ASSERT_EQ(intact.records[16].blocks.size(), 256u);
  const std::string vmdb = std::to_string(kVmdbSector * 512);
  const std::string block = std::to_string(kVmdbSector * 512 + 7 * 128);
  struct Case {
    const char* what;
    std::string dd;  // the bytes and where they go
    std::size_t records;
  };
  const Case cases[] = {
      {"last block 0xFFFFFFFF", "printf '\\377\\377\\377\\377' | dd bs=1 seek=$((" + vmdb + " + 4))", whole},
      {"65535 fragments", "printf '\\377\\377' | dd bs=1 seek=$((" + block + " + 14))", whole - 1},
      {"lost fragment", "printf 'XXXX' | dd bs=1 seek=$((" + vmdb + " + 21 * 128))", whole - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = images.Copy("Disk1", "damaged");
    ASSERT_EQ(Testing::RunShell(c.dd + " of=" + Quote(image) + " conv=notrunc status=none"), 0);
    unsigned long long reads = 0;
    const Fdisk::LdmDatabaseScan scan = ScanImage(image, &reads);
    EXPECT_EQ(scan.records.size(), c.records);
    EXPECT_LE(reads, kAreaBlocks);
  }
  // The other group is untouched by all of it.
  EXPECT_EQ(Kinds(ScanImage(images.Image("R2"))).size(), 5u);
}

}  // namespace database_image_test
