// Formats through the imaging core's entry, checked with fsck.fat -v, minfo
// and mtools.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "common/text.h"
#include "resizer/errors.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/factory.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/fat/fat_fixture.h"

namespace fat_format_test {

struct Enabled {
  Enabled() {
    EnableFAT16();
    EnableFAT32();
  }
};
const Enabled g_enabled;

struct FormatCase {
  const char* name;
  int fs;  // 12 (FAT12/16) or 13 (FAT32)
  unsigned int sectorSize;
  unsigned long long sectors;
  unsigned int clusterSectors;  // 0: automatic
  unsigned int reserved;        // 0: default
  unsigned int fats;            // 0: default
  bool minimize;
  unsigned int minClusterSectors;
  bool largeClusters;
  bool smallFAT32;
  int bits;  // the width the volume must have
};

// The numbers a layout tool reports, by name.
struct Reported {
  unsigned long long clusterBytes = 0, reserved = 0, fats = 0, bits = 0, fatSectors = 0, rootEntries = 0,
                     clusters = 0, total = 0, dataByte = 0;
};

unsigned long long Number(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return ~0ull;
  return std::stoull(m[1].str());
}

Reported FsckReport(const std::string& image, int* status) {
  const std::string out = Testing::Capture("fsck.fat -n -v '" + image + "' 2>&1", status);
  Reported r;
  r.clusterBytes = Number(out, R"((\d+) bytes per cluster)");
  r.reserved = Number(out, R"((\d+) reserved sectors?)");
  r.fats = Number(out, R"((\d+) FATs, \d+ bit entries)");
  r.bits = Number(out, R"(\d+ FATs, (\d+) bit entries)");
  r.fatSectors = Number(out, R"(bytes per FAT \(= (\d+) sectors\))");
  r.rootEntries = Number(out, R"((\d+) root directory entries)");
  r.clusters = Number(out, R"((\d+) data clusters)");
  r.total = Number(out, R"((\d+) sectors total)");
  r.dataByte = Number(out, R"(Data area starts at byte (\d+))");
  return r;
}

Reported MinfoReport(const std::string& image) {
  const std::string out = Testing::Capture("MTOOLS_SKIP_CHECK=1 minfo -i '" + image + "' :: 2>&1");
  Reported r;
  r.clusterBytes = Number(out, R"(cluster size: (\d+) sectors)");
  r.reserved = Number(out, R"(reserved \(boot\) sectors: (\d+))");
  r.fats = Number(out, R"(\nfats: (\d+))");
  r.rootEntries = Number(out, R"(max available root directory slots: (\d+))");
  r.fatSectors = Number(out, R"(\nsectors per fat: (\d+))");
  if (r.fatSectors == 0) r.fatSectors = Number(out, R"(Big fatlen=(\d+))");
  return r;
}

PartitionParameters Target(Fdisk::SimpleDisk* disk, unsigned int sectorSize, unsigned long long sectors) {
  PartitionParameters p;
  p.Disk = disk;
  p.SectorSize = sectorSize;
  p.FirstSector = 0;
  p.Size = sectors;
  return p;
}

FormatParameters Request(const FormatCase& c) {
  FormatParameters f;
  f.FS = static_cast<fs_type>(c.fs);
  f.BlockSize = c.clusterSectors;
  f.ReservedSectors = c.reserved;
  f.FATCount = static_cast<unsigned char>(c.fats);
  f.MinimizeSize = c.minimize;
  f.PhysicalSectorSize = c.minClusterSectors;
  f.Enable64KClusters = c.largeClusters;
  f.StoredOption = c.smallFAT32;
  return f;
}

// The layout the processor chooses for a case, without writing.
PartitionParameters Planned(const FormatCase& c, unsigned int clusterSectors) {
  FormatCase changed = c;
  changed.clusterSectors = clusterSectors;
  PartitionParameters p = Target(nullptr, c.sectorSize, c.sectors);
  const Common::Error e = p.GetFormatParameters(Request(changed));
  EXPECT_FALSE(e.Failed()) << ResizerTest::TextOf(e);
  return p;
}

class FATFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FATFormatTest, WritesWhatTheToolsReport) {
  const FormatCase c = GetParam();
  Testing::TempDir dir;
  const std::string image = dir.Join("f.img");
  PartitionParameters p;
  {
    Testing::FileDisk disk(image, c.sectors, c.sectorSize);
    p = Target(&disk, c.sectorSize, c.sectors);
    const Common::Error e = p.Format(Request(c));
    ASSERT_FALSE(e.Failed()) << ResizerTest::TextOf(e);
  }
  const unsigned long long clusters = p.BlockCount;
  EXPECT_NE(clusters, 4085u);
  EXPECT_NE(clusters, 4086u);
  if (c.clusterSectors != 0) {
    EXPECT_EQ(p.BlockSize, c.clusterSectors);
  }
  if (c.reserved != 0) {
    // FAT32 aligns its data area by growing the reserved area.
    EXPECT_GE(p.ReservedSectors, c.reserved);
    EXPECT_LT(p.ReservedSectors, c.reserved + (c.fs == 13 ? p.BlockSize : 1));
  }
  EXPECT_EQ(p.FATCount, c.fats != 0 ? c.fats : 2u);

  int status = -1;
  const Reported fsck = FsckReport(image, &status);
  EXPECT_EQ(status, 0) << Testing::Capture("fsck.fat -n -v '" + image + "' 2>&1");
  EXPECT_EQ(fsck.bits, static_cast<unsigned long long>(c.bits));
  EXPECT_EQ(fsck.clusters, clusters);
  EXPECT_EQ(fsck.clusterBytes, static_cast<unsigned long long>(p.BlockSize) * c.sectorSize);
  EXPECT_EQ(fsck.reserved, p.ReservedSectors);
  EXPECT_EQ(fsck.fats, p.FATCount);
  EXPECT_EQ(fsck.fatSectors, p.FATSize);
  EXPECT_EQ(fsck.total, p.FSSize);
  const unsigned long long dataStart = fsck.dataByte / c.sectorSize;
  EXPECT_EQ(dataStart + clusters * p.BlockSize, p.FSSize);
  EXPECT_LE(p.FSSize, c.sectors);
  if (c.bits != 32) {
    EXPECT_EQ(fsck.rootEntries, p.RootSize * c.sectorSize / 32);
    EXPECT_GE(p.RootSize, 16384 / c.sectorSize);  // at least 512 entries by default
  }
  // A data area of 4 KiB clusters or more starts on 4 KiB.
  if (!c.minimize && p.BlockSize * c.sectorSize >= 4096) {
    EXPECT_EQ(fsck.dataByte % 4096, 0u) << fsck.dataByte;
  }

  const Reported minfo = MinfoReport(image);
  EXPECT_EQ(minfo.clusterBytes, p.BlockSize);
  EXPECT_EQ(minfo.reserved, p.ReservedSectors);
  EXPECT_EQ(minfo.fats, p.FATCount);
  EXPECT_EQ(minfo.fatSectors, p.FATSize);
  EXPECT_EQ(minfo.rootEntries, c.bits == 32 ? 0u : p.RootSize * c.sectorSize / 32);

  // The automatic choice: the smallest size, not below the preferred one,
  // that the width can address.
  if (c.clusterSectors == 0 && !c.minimize && p.BlockSize > std::max(1u, c.minClusterSectors)) {
    const PartitionParameters half = Planned(c, p.BlockSize / 2);
    if (c.fs == 12) {
      EXPECT_EQ(half.BlockCount, 65518u) << "a FAT16 of half the cluster size would have to be cut";
    } else {
      const bool acceptable = (p.BlockSize / 2 >= 8 && half.BlockCount <= 2097152) || p.BlockSize / 2 >= 64;
      EXPECT_FALSE(acceptable && half.BlockCount >= (c.smallFAT32 ? 1u : 65536u));
    }
  }
  if (c.minimize) {
    // An empty volume needs one cluster (FAT32: its root), but FAT32 keeps
    // its floor.
    EXPECT_EQ(clusters, c.fs == 13 && !c.smallFAT32 ? 65536u : 1u);
  }

  // mtools stores files and reads them back, and the volume stays clean.
  const std::string data = dir.Join("data.bin");
  ASSERT_EQ(Testing::RunShell("head -c 200000 /dev/urandom > '" + data + "'"), 0);
  // mtools takes the width from the cluster count, so it cannot write a
  // FAT32 volume of fewer than 65,525 clusters.
  if (clusters * p.BlockSize * c.sectorSize > 400000 && !c.smallFAT32) {
    FATTest::Mtools(image, "mmd -i %I ::/Sub\nmcopy -i %I '" + data + "' ::/Sub/Some_long_name.bin\n"
                           "mcopy -i %I ::/Sub/Some_long_name.bin '" + dir.Join("back.bin") + "'");
    EXPECT_EQ(Testing::RunShell("cmp -s '" + data + "' '" + dir.Join("back.bin") + "'"), 0);
    EXPECT_EQ(FATTest::FsckStatus(image), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sweep, FATFormatTest,
    ::testing::Values(
        // FAT12 and the edge to FAT16, one-sector clusters.
        FormatCase{"fat12_2M", 12, 512, 4096, 0, 0, 0, false, 0, false, false, 12},
        FormatCase{"fat12_edge_a", 12, 512, 4150, 1, 0, 0, false, 0, false, false, 12},
        FormatCase{"fat16_edge_b", 12, 512, 4160, 1, 0, 0, false, 0, false, false, 16},
        FormatCase{"fat16_edge", 12, 512, 4200, 1, 0, 0, false, 0, false, false, 16},
        FormatCase{"fat12_4k", 12, 4096, 4000, 0, 0, 1, false, 0, false, false, 12},
        // FAT16: automatic, given, preferred and large clusters, one FAT.
        FormatCase{"fat16_256M", 12, 512, 524288, 0, 0, 0, false, 0, false, false, 16},
        FormatCase{"fat16_given", 12, 512, 131072, 4, 4, 2, false, 0, false, false, 16},
        FormatCase{"fat16_preferred", 12, 512, 131072, 0, 0, 0, false, 8, false, false, 16},
        FormatCase{"fat16_one_fat", 12, 512, 131072, 0, 0, 1, false, 0, false, false, 16},
        FormatCase{"fat16_4k", 12, 4096, 65536, 0, 0, 0, false, 0, false, false, 16},
        FormatCase{"fat16_3G_large", 12, 512, 6291456, 0, 0, 0, false, 0, true, false, 16},
        FormatCase{"fat16_3G", 12, 512, 6291456, 0, 0, 0, false, 0, false, false, 16},
        FormatCase{"fat16_minimize", 12, 512, 131072, 0, 0, 0, true, 0, false, false, 12},
        // FAT32: automatic, given, reserved counts, one FAT, 4 KiB sectors.
        FormatCase{"fat32_300M", 13, 512, 614400, 0, 0, 0, false, 0, false, false, 32},
        FormatCase{"fat32_given", 13, 512, 614400, 1, 0, 0, false, 0, false, false, 32},
        FormatCase{"fat32_reserved8", 13, 512, 614400, 0, 8, 0, false, 0, false, false, 32},
        FormatCase{"fat32_one_fat", 13, 512, 614400, 0, 0, 1, false, 0, false, false, 32},
        FormatCase{"fat32_4k", 13, 4096, 131072, 0, 0, 0, false, 0, false, false, 32},
        FormatCase{"fat32_minimize", 13, 512, 614400, 0, 0, 0, true, 0, false, false, 32},
        FormatCase{"fat32_small", 13, 512, 65536, 0, 0, 0, false, 0, false, true, 32}),
    [](const auto& param) { return std::string(param.param.name); });

// The cluster count never lands on the two counts whose width the readers
// disagree on, and the layout always fits the partition.
TEST(FATFormat, NoAmbiguousClusterCount) {
  for (unsigned long long sectors = 4050; sectors <= 4250; ++sectors) {
    for (bool minimize : {false, true}) {
      FormatCase c{"", 12, 512, sectors, 1, 0, 0, minimize, 0, false, false, 0};
      const PartitionParameters p = Planned(c, 1);
      EXPECT_NE(p.BlockCount, 4085u) << sectors;
      EXPECT_NE(p.BlockCount, 4086u) << sectors;
      EXPECT_LE(p.FSSize, sectors);
      EXPECT_EQ((p.FSOptions & 1) != 0, p.BlockCount <= 4084) << sectors;
    }
  }
  // Larger clusters and sectors, with the alignment shift that may give a
  // cluster up, and the automatic choice.
  for (unsigned int sectorSize : {512u, 4096u}) {
    for (unsigned int spc : {0u, 2u, 4u, 8u}) {
      const unsigned int unit = spc == 0 ? 1 : spc;
      for (unsigned long long sectors = 4070ull * unit; sectors <= 4110ull * unit + 80; sectors += unit == 1 ? 1 : 3) {
        FormatCase c{"", 12, sectorSize, sectors, spc, 0, 0, false, 0, false, false, 0};
        const PartitionParameters p = Planned(c, spc);
        EXPECT_NE(p.BlockCount, 4085u) << sectorSize << " " << spc << " " << sectors;
        EXPECT_NE(p.BlockCount, 4086u) << sectorSize << " " << spc << " " << sectors;
        EXPECT_LE(p.FSSize, sectors);
      }
    }
  }
}

TEST(FATFormat, RefusedRequests) {
  struct Refusal {
    int fs;
    unsigned int sectorSize;
    unsigned long long sectors;
    unsigned int clusterSectors;
    unsigned int fats;
    bool large;
  } cases[] = {
      {12, 512, 131072, 128, 0, false},  // 128 sectors need large clusters
      {12, 512, 131072, 3, 0, false},    // not a power of two
      {12, 512, 131072, 256, 0, false},  // too large
      {12, 512, 131072, 0, 128, false},  // too many FATs
      {13, 512, 40000, 0, 0, false},     // too small for FAT32's floor
      {12, 1024 * 8, 4096, 0, 0, false}, // sector size beyond 4096
      {12, 512, 20, 0, 0, false},        // no room for a single cluster
  };
  for (const Refusal& r : cases) {
    FormatParameters f;
    f.FS = static_cast<fs_type>(r.fs);
    f.BlockSize = r.clusterSectors;
    f.FATCount = static_cast<unsigned char>(r.fats);
    f.Enable64KClusters = r.large;
    PartitionParameters p = Target(nullptr, r.sectorSize, r.sectors);
    const Common::Error e = p.GetFormatParameters(f);
    EXPECT_EQ(e.GetCode(), resizer::FormatImpossible::kCode) << r.sectors << " " << r.clusterSectors;
  }
  FormatParameters f;
  f.FS = FsType::kFat16;
  f.BlockSize = 128;
  f.Enable64KClusters = true;
  PartitionParameters p = Target(nullptr, 512, 4194304);
  EXPECT_FALSE(p.GetFormatParameters(f).Failed());
  EXPECT_EQ(p.BlockSize, 128u);
}

// With 8 reserved sectors the backup-boot field is 0, yet sectors 6 and 7
// hold the copies of sectors 0 and 1.
TEST(FATFormat, EightReservedSectorsStillCopyTheBootSectors) {
  Testing::TempDir dir;
  const std::string image = dir.Join("f.img");
  {
    Testing::FileDisk disk(image, 614400, 512);
    PartitionParameters p = Target(&disk, 512, 614400);
    // Clusters below 4 KiB: nothing shifts the data area into the reserved
    // sectors.
    FormatCase c{"", 13, 512, 614400, 4, 8, 0, false, 0, false, false, 32};
    ASSERT_FALSE(p.Format(Request(c)).Failed());
  }
  EXPECT_EQ(Testing::Capture("xxd -s 50 -l 2 -p '" + image + "'"), "0000\n");
  EXPECT_EQ(Testing::Capture("xxd -s 0 -l 512 -p '" + image + "'"), Testing::Capture("xxd -s 3072 -l 512 -p '" + image + "'"));
  EXPECT_EQ(Testing::Capture("xxd -s 512 -l 512 -p '" + image + "'"),
            Testing::Capture("xxd -s 3584 -l 512 -p '" + image + "'"));
  EXPECT_EQ(Testing::Capture("xxd -s 512 -l 4 -p '" + image + "'"), "52526141\n");
  // fsck.fat wants a backup it could point to; that is all it finds.
  int status = -1;
  const std::string out = Testing::Capture("fsck.fat -n '" + image + "' 2>&1 | grep -v '^fsck.fat\\|^$'", &status);
  EXPECT_EQ(out,
            "There is no backup boot sector.\n  Auto-creating backup boot block.\nCreated backup of boot sector in "
            "sector 6\nLeaving filesystem unchanged.\n" +
                image + ": 0 files, 1/153000 clusters\n");
}

// A format with a label writes it into the boot sector and the root, and
// a new volume takes a serial of its own.
TEST(FATFormat, LabelAndSerial) {
  Testing::TempDir dir;
  std::string serials[2];
  for (int i = 0; i < 2; ++i) {
    const std::string image = dir.Join("l" + std::to_string(i) + ".img");
    {
      Testing::FileDisk disk(image, 131072, 512);
      PartitionParameters p = Target(&disk, 512, 131072);
      FormatParameters f;
      f.FS = FsType::kFat16;
      f.SetVolumeLabel = true;
      const Common::WString text = Common::ToWString(u"Backup 1");
      std::copy(text.begin(), text.end(), f.VolumeLabel);
      ASSERT_FALSE(p.Format(f).Failed());
      EXPECT_EQ(Common::WString(p.VolumeLabel), text);
    }
    EXPECT_EQ(Testing::Capture("fatlabel '" + image + "' 2>&1"), "Backup 1\n");
    serials[i] = Testing::Capture("MTOOLS_SKIP_CHECK=1 minfo -i '" + image + "' :: | grep 'serial number'");
    EXPECT_EQ(FATTest::FsckStatus(image), 0);
  }
  EXPECT_NE(serials[0], serials[1]);
}

}  // namespace
