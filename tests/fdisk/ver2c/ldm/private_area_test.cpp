// The sector images of the private area: the header checksum, the PRIVHEAD,
// TOCBLOCK and KLOG fields, and the rewrites a commit makes; decoded from
// disks made by make-dynamic-disks.py, with ldmtool as the oracle, and
// checksums confirmed by an independent Python sum.

#include "fdisk/ver2c/ldm/private_area.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fdisk/ver2c/fdisk_error.h"
#include "testing/data_dir.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace private_area_test {

using Testing::Quote;

constexpr unsigned long long kSectors = 131072;
const char kGroupGuid[] = "55556666-7777-8888-9999-000011112222";
const char kDisks[] = R"({"group": "Solo", "guid": "55556666-7777-8888-9999-000011112222",
 "disks": [{"name": "M1", "guid": "dddd0000-0000-0000-0000-000000000001"},
           {"name": "G1", "guid": "dddd0000-0000-0000-0000-000000000002", "gpt": true}],
 "volumes": [{"name": "V", "kind": "simple", "parts": [{"disk": 0, "start": 0, "size": 2048}]},
             {"name": "W", "kind": "simple", "parts": [{"disk": 1, "start": 0, "size": 2048}]}]})";

template <class Sector>
Sector FromFile(const std::string& path, unsigned long long lba) {
  Sector s;
  const std::vector<unsigned char> bytes = Testing::ReadFile(path, lba * 512, 512);
  std::memcpy(s.Bytes(), bytes.data(), bytes.size() < 512 ? bytes.size() : 512);
  return s;
}

// The sum a checker outside this code computes over a sector file.
unsigned int PythonChecksum(const Testing::TempDir& dir, const unsigned char* sector) {
  const std::string path = dir.Join("sector.bin");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(sector, 1, 512, f);
  std::fclose(f);
  return static_cast<unsigned int>(std::stoul(Testing::Capture(
      "python3 -c 'import sys; b = bytearray(open(sys.argv[1], \"rb\").read()); b[10] = b[11] = 0; "
      "print(sum(b) & 0xFFFF)' " + Quote(path))));
}

TEST(LdmPrivateArea, ChecksumCountsItsOwnBytesAsZero) {
  ASSERT_EQ(Testing::MissingPrograms({"python3"}), "");
  Testing::TempDir dir;
  struct Case {
    const char* what;
    unsigned char fill;
  } cases[] = {{"zero", 0}, {"all ones", 0xFF}, {"pattern", 0x5A}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> sector(512, c.fill);
    for (unsigned int i = 0; i < 512; i += 7) sector[i] = static_cast<unsigned char>(i);
    const std::uint16_t sum = Fdisk::LdmHeaderChecksum(sector.data());
    sector[0x0A] = 0x12;
    sector[0x0B] = 0x34;
    EXPECT_EQ(Fdisk::LdmHeaderChecksum(sector.data()), sum);
    Fdisk::LdmStoreHeaderChecksum(sector.data());
    EXPECT_EQ((sector[0x0A] << 8 | sector[0x0B]), sum);
    EXPECT_EQ(PythonChecksum(dir, sector.data()), sum);
  }
}

TEST(LdmPrivateArea, StampsRewriteOnlyTheirFields) {
  ASSERT_EQ(Testing::MissingPrograms({"python3"}), "");
  Testing::TempDir dir;
  Fdisk::LdmPrivhead head;
  for (unsigned int i = 0; i < 512; ++i) head.Bytes()[i] = static_cast<unsigned char>(i * 31 + 7);
  head.SetSignature();
  const Fdisk::LdmPrivhead before = head;
  head.Stamp(0x01D0123456789ABCULL, 42);
  EXPECT_EQ(head.TimeStamp(), 0x01D0123456789ABCULL);
  EXPECT_EQ(head.SequenceNumber(), 42u);
  EXPECT_EQ(head.StoredChecksum(), PythonChecksum(dir, head.Bytes()));
  for (unsigned int i = 0; i < 512; ++i) {
    if (i != 0x0A && i != 0x0B && (i < 0x10 || i >= 0x20)) {
      EXPECT_EQ(head.Bytes()[i], before.Bytes()[i]) << i;
    }
  }

  Fdisk::LdmTocBlock toc;
  toc.SetSignature();
  toc.SetRegion(0, {"config", 17, 1481});
  toc.SetRegion(1, {"log", 1498, 224});
  toc.Stamp(9);
  EXPECT_EQ(toc.SequenceNumber(), 9u);
  EXPECT_EQ(toc.StoredChecksum(), PythonChecksum(dir, toc.Bytes()));
  EXPECT_EQ(toc.Region(0).name, "config");
  EXPECT_EQ(toc.Region(1).start, 1498u);
  EXPECT_EQ(toc.Region(1).size, 224u);
  EXPECT_EQ(toc.Region(2).name, "");  // past the entries: nothing, no read

  // The log clear keeps the magic and the words at 0x10 and 0x14 only.
  struct Clear {
    bool reset;
    std::uint64_t commit;
    std::uint64_t state, before, id;
  } clears[] = {{false, 1, 3, 0, 1}, {false, 0, 3, 0xFFFFFFFFFFFFFFFFULL, 0}, {false, 77, 3, 76, 77}, {true, 0, 0, 0, 0}};
  for (const Clear& c : clears) {
    SCOPED_TRACE(c.commit);
    Fdisk::LdmLogSector log;
    std::memset(log.Bytes(), 0xEE, 512);
    std::memcpy(log.Bytes(), "KLOG", 4);
    if (c.reset) {
      log.Reset();
    } else {
      log.Clear(c.commit);
    }
    EXPECT_TRUE(log.HasSignature());
    EXPECT_EQ(log.State(), c.state);
    EXPECT_EQ(log.CommitIdBefore(), c.before);
    EXPECT_EQ(log.CommitId(), c.id);
    EXPECT_EQ(log.Index(), 0xEEEEEEEEu);
    for (unsigned int i = 4; i < 0x10; ++i) EXPECT_EQ(log.Bytes()[i], 0) << i;
    for (unsigned int i = 0x10; i < 0x18; ++i) EXPECT_EQ(log.Bytes()[i], 0xEE) << i;
    for (unsigned int i = 0x29; i < 512; ++i) EXPECT_EQ(log.Bytes()[i], 0) << i;
  }
}

TEST(LdmPrivateArea, TextFieldsStopAtTheirWidth) {
  Fdisk::LdmPrivhead head;
  head.SetGroupName(std::string(40, 'n'));  // wider than its 31 bytes
  EXPECT_EQ(head.GroupName(), std::string(31, 'n'));
  EXPECT_EQ(head.Bytes()[0x10F], 0);  // the next field is untouched
  std::memset(head.Bytes() + 0x030, 'g', 64);  // no NUL in the field
  EXPECT_EQ(head.DiskGuid(), std::string(64, 'g'));
  head.SetVersionMajor(2);
  for (unsigned int minor : {10u, 11u, 12u, 13u}) {
    head.SetVersionMinor(minor);
    EXPECT_EQ(head.VersionSupported(), minor == 11 || minor == 12) << minor;
  }
  head.SetVersionMajor(3);
  head.SetVersionMinor(11);
  EXPECT_FALSE(head.VersionSupported());
}

TEST(LdmPrivateArea, DecodesWhatLdmtoolReads) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "ldmtool", "jq", "sgdisk"}), "");
  Testing::TempDir dir;
  const std::string json = dir.Join("disks.json");
  std::FILE* f = std::fopen(json.c_str(), "w");
  std::fputs(kDisks, f);
  std::fclose(f);
  const std::string maker = Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/make-dynamic-disks.py";
  ASSERT_EQ(Testing::RunShell("python3 " + Quote(maker) + " " + Quote(json) + " " + Quote(dir.Path())), 0);
  const std::string devices = " -d " + Quote(dir.Join("M1.img")) + " -d " + Quote(dir.Join("G1.img"));
  for (const char* name : {"M1", "G1"}) {
    SCOPED_TRACE(name);
    const std::string image = dir.Join(std::string(name) + ".img");
    auto field = [&](const char* key) {
      return Testing::Capture("ldmtool" + devices + " show disk " + kGroupGuid + " " + name + " 2>/dev/null | jq -r '." +
                              key + "'");
    };
    const unsigned long long metaStart = std::stoull(field("\"metadata-start\""));
    const unsigned long long metaSize = std::stoull(field("\"metadata-size\""));
    ASSERT_LE(metaStart + metaSize, kSectors);
    // The copy at the end of the private area, which the disk object keeps.
    const auto head = FromFile<Fdisk::LdmPrivhead>(image, metaStart + metaSize - 1);
    EXPECT_TRUE(head.HasSignature());
    EXPECT_TRUE(head.VersionSupported());
    EXPECT_EQ(head.DiskGuid() + "\n", field("guid"));
    EXPECT_EQ(head.GroupGuid(), kGroupGuid);
    EXPECT_EQ(head.GroupName(), "Solo");
    EXPECT_EQ(std::to_string(head.PublicStart()) + "\n", field("\"data-start\""));
    EXPECT_EQ(std::to_string(head.PublicLength()) + "\n", field("\"data-size\""));
    EXPECT_EQ(head.PrivateStart(), metaStart);
    EXPECT_EQ(head.PrivateLength(), metaSize);
    for (unsigned long long rel : {1ULL, 2ULL, metaSize - 3, metaSize - 2}) {
      const auto toc = FromFile<Fdisk::LdmTocBlock>(image, metaStart + rel);
      EXPECT_TRUE(toc.HasSignature()) << rel;
      EXPECT_EQ(toc.Region(0).name, "config");
      EXPECT_EQ(toc.Region(1).name, "log");
      EXPECT_LE(toc.Region(0).start + toc.Region(0).size, toc.Region(1).start);
      EXPECT_LE(toc.Region(1).start + toc.Region(1).size, metaSize);
      const auto vmdb = FromFile<Fdisk::LdmVmdb>(image, metaStart + toc.Region(0).start);
      EXPECT_TRUE(vmdb.HasSignature());
      EXPECT_TRUE(vmdb.VersionSupported());
      EXPECT_EQ(vmdb.GroupGuid(), kGroupGuid);
      EXPECT_EQ(vmdb.GroupName(), "Solo");
      Fdisk::LdmDatabaseLayout layout{kSectors, head.PrivateStart(), head.PrivateLength(), head.PublicStart(),
                                      head.PublicLength(), toc.Region(0), toc.Region(1), vmdb.SlotCount(),
                                      vmdb.SlotSize(), vmdb.FirstSlotOffset()};
      EXPECT_TRUE(Fdisk::LdmCheckDatabaseLayout(layout).IsSuccess());
    }
  }
}

TEST(LdmPrivateArea, HeaderCopiesLieWhereTheDiskKindPutsThem) {
  struct Case {
    bool gpt;
    std::uint64_t start, length, first, second;
    unsigned int index;
    std::uint64_t sector;
  } cases[] = {
      {false, 129024, 2048, 2047, 1856, 0, 131071}, {false, 129024, 2048, 2047, 1856, 1, 130880},
      {false, 129024, 2048, 2047, 1856, 2, 6},      {false, 129024, 2048, 2047, 1856, 9, 6},
      {true, 129006, 2048, 0, 0, 0, 130862},        {true, 129006, 2048, 0, 0, 1, 131053},
      {true, 129006, 2048, 0, 0, 2, 130862},
      // Numbers from a damaged header give no sector rather than one outside the area.
      {false, 129024, 2048, 5000, 1856, 0, 0},      {false, ~0ULL - 2, 2048, 2047, 1856, 0, 0},
      {true, 129006, 100, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.gpt << " " << c.first << " " << c.index);
    EXPECT_EQ(Fdisk::LdmPrivheadCopySector(c.gpt, c.start, c.length, c.first, c.second, c.index), c.sector);
  }
}

TEST(LdmPrivateArea, CraftedLayoutsAreCorrupted) {
  // A sound layout as a disk of 131072 sectors carries it.
  const Fdisk::LdmDatabaseLayout good{131072, 129024, 2048, 63, 128961, {"config", 17, 1481}, {"log", 1498, 224},
                                      5924, 128, 512};
  ASSERT_TRUE(Fdisk::LdmCheckDatabaseLayout(good).IsSuccess());
  struct Case {
    const char* what;
    void (*damage)(Fdisk::LdmDatabaseLayout&);
  } cases[] = {
      {"slot count 0xFFFFFFFF", [](Fdisk::LdmDatabaseLayout& l) { l.slotCount = 0xFFFFFFFF; }},
      {"one slot too many", [](Fdisk::LdmDatabaseLayout& l) { l.slotCount = 5925; }},
      {"slot size 64", [](Fdisk::LdmDatabaseLayout& l) { l.slotSize = 64; }},
      {"first slot at 128", [](Fdisk::LdmDatabaseLayout& l) { l.firstSlotOffset = 128; }},
      {"empty config region", [](Fdisk::LdmDatabaseLayout& l) { l.config.size = 0; }},
      {"config region past the area", [](Fdisk::LdmDatabaseLayout& l) { l.config.start = 2000; }},
      {"config size wrapping", [](Fdisk::LdmDatabaseLayout& l) { l.config.size = ~0ULL - 5; }},
      {"log region past the area", [](Fdisk::LdmDatabaseLayout& l) { l.log.size = 600; }},
      {"private area past the disk", [](Fdisk::LdmDatabaseLayout& l) { l.privateStart = 130000; }},
      {"public area past the disk", [](Fdisk::LdmDatabaseLayout& l) { l.publicLength = 131010; }},
      {"public start wrapping", [](Fdisk::LdmDatabaseLayout& l) { l.publicStart = ~0ULL; }},
      {"truncated image", [](Fdisk::LdmDatabaseLayout& l) { l.diskSectors = 100000; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fdisk::LdmDatabaseLayout l = good;
    c.damage(l);
    const Common::Error e = Fdisk::LdmCheckDatabaseLayout(l);
    ASSERT_FALSE(e.IsSuccess());
    EXPECT_EQ(e.GetCode(), Fdisk::ErrorCode::kLdmDbCorrupted);
  }
  const std::string text = "LDM database is corrupted.";
  EXPECT_EQ(Fdisk::MakeError(COMMON_LOCATION, Fdisk::ErrorCode::kLdmDbCorrupted).GetText(),
            Common::WString(text.begin(), text.end()));
}

}  // namespace private_area_test
