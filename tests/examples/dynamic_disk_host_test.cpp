// A dynamic disk through the stand-in host tool: a one-disk group made by
// the dynamic-disk generator holds two simple volumes, one with ext4
// (mke2fs -d) and one with FAT (mkfs.fat, mcopy) made over random bytes. A backup by used blocks
// recognises both file systems, so its archive is smaller than a raw one;
// the read-back image's volumes, cut at ldmtool's offsets, pass the
// checkers and hold the source files. Restored onto a blank image, MBR and
// GPT alike, the target becomes a dynamic disk of a new group holding the
// same volumes, checked the same way.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "testing/cat.h"
#include "tests/host/library/host_test_util.h"

namespace dynamic_disk_host_test {

using HostTest::TempDir;

std::string Tool() { return KESTROM_HOST_TOOL; }
std::string Generator() { return std::string(KESTROM_EXAMPLES_TESTS_DIR) + "/../fdisk/ver2c/ldm/make-dynamic-disks.py"; }

int RunTool(const std::string& arguments, std::string* output) {
  int status = -1;
  *output = HostTest::Capture(Testing::Cat(Tool(), " ", arguments, " 2>&1"), &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

const char kGroup[] = "50000000-0000-0000-0000-0000000000bb";
const char kDescription[] = R"({"group": "HostDg", "guid": "50000000-0000-0000-0000-0000000000bb",
 "disks": [{"name": "Disk1", "guid": "e0000000-0000-0000-0000-000000000011", "stamp": 3, "sectors": 131072}],
 "volumes": [
  {"name": "Volume1", "kind": "simple", "parts": [{"disk": 0, "start": 0, "size": 40960}]},
  {"name": "Volume2", "kind": "simple", "parts": [{"disk": 0, "start": 40960, "size": 40960}]}]})";

// Where ldmtool puts a simple volume of `group` on its disk Disk1: data
// start plus its partition's start, and its size, as "first count".
std::string Extent(const std::string& image, const std::string& group, const std::string& volume) {
  const std::string ldm = "ldmtool -d '" + image + "' ";
  const std::string part =
      HostTest::Capture(ldm + "show volume " + group + " " + volume + " 2>/dev/null | jq -r '.partitions[0]'");
  const std::string start = HostTest::Capture(ldm + "show partition " + group + " " + part.substr(0, part.size() - 1) +
                                              " 2>/dev/null | jq -r '\"\\(.start) \\(.size)\"'");
  const std::string data =
      HostTest::Capture(ldm + "show disk " + group + " Disk1 2>/dev/null | jq -r '.\"data-start\"'");
  const unsigned long long first = std::stoull(data) + std::stoull(start);
  return std::to_string(first) + " " + start.substr(start.find(' ') + 1, start.size() - start.find(' ') - 2);
}
std::string Extent(const std::string& image, const std::string& volume) { return Extent(image, kGroup, volume); }

// dd of a volume's sectors into a file of its own.
int Cut(const std::string& image, const std::string& extent, const std::string& out) {
  const std::string first = extent.substr(0, extent.find(' ')), count = extent.substr(extent.find(' ') + 1);
  return HostTest::Run("dd if='" + image + "' of='" + out + "' bs=1M iflag=skip_bytes,count_bytes skip=" +
                       std::to_string(std::stoull(first) * 512) + " count=" + std::to_string(std::stoull(count) * 512) +
                       " status=none");
}

// A one-disk group of two simple volumes made by the generator from
// `description`: an ext file system of `extKind` (mke2fs -d of a tree) and a
// FAT (mkfs.fat over random bytes, one file by mcopy), each written at
// ldmtool's place of its volume.
struct Source {
  std::string image, tree, fatTree, v1, v2;
};

void MakeSource(const TempDir& dir, const std::string& description, const std::string& group, const char* extKind,
                Source& out) {
  ASSERT_EQ(HostTest::Run("for p in python3 ldmtool jq mke2fs mkfs.fat mcopy e2fsck fsck.fat debugfs; do "
                          "command -v $p >/dev/null || { echo missing $p; exit 1; }; done"),
            0);
  const std::string json = dir.Join("d.json"), made = dir.Join("made");
  {
    std::FILE* f = std::fopen(json.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(description.c_str(), f);
    std::fclose(f);
  }
  out.image = made + "/Disk1.img";
  out.tree = dir.Join("src");
  out.fatTree = dir.Join("fat");
  ASSERT_EQ(HostTest::Run("mkdir -p '" + made + "' '" + out.tree + "/sub' '" + out.fatTree + "' && python3 '" +
                          Generator() + "' '" + json + "' '" + made + "' >/dev/null && head -c 300000 /dev/urandom > '" +
                          out.tree + "/a.bin' && echo hello > '" + out.tree + "/sub/b.txt' && head -c 70000 /dev/urandom > '" +
                          out.fatTree + "/c.bin' && mke2fs -q -t " + extKind + " -d '" + out.tree + "' -F '" +
                          dir.Join("v1.img") + "' 20M && head -c 20M /dev/urandom > '" + dir.Join("v2.img") +
                          "' && mkfs.fat '" + dir.Join("v2.img") + "' >/dev/null && mcopy -i '" + dir.Join("v2.img") +
                          "' '" + out.fatTree + "/c.bin' ::c.bin"),
            0);
  out.v1 = Extent(out.image, group, "Volume1");
  out.v2 = Extent(out.image, group, "Volume2");
  ASSERT_EQ(HostTest::Run("dd if='" + dir.Join("v1.img") + "' of='" + out.image + "' bs=1M oflag=seek_bytes seek=" +
                          std::to_string(std::stoull(out.v1.substr(0, out.v1.find(' '))) * 512) +
                          " conv=notrunc status=none && dd if='" + dir.Join("v2.img") + "' of='" + out.image +
                          "' bs=1M oflag=seek_bytes seek=" +
                          std::to_string(std::stoull(out.v2.substr(0, out.v2.find(' '))) * 512) +
                          " conv=notrunc status=none"),
            0);
}

// The two volumes of `image` at `v1` and `v2` ("first count") pass e2fsck
// and fsck.fat and hold the source's files.
void ExpectSourceFiles(const TempDir& dir, const Source& source, const std::string& image, const std::string& v1,
                       const std::string& v2, const std::string& tag) {
  const std::string ext = dir.Join(tag + ".ext"), fat = dir.Join(tag + ".fat");
  ASSERT_EQ(Cut(image, v1, ext), 0);
  ASSERT_EQ(Cut(image, v2, fat), 0);
  int status = -1;
  std::string check = HostTest::Capture("e2fsck -fn '" + ext + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  check = HostTest::Capture("fsck.fat -n '" + fat + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  EXPECT_EQ(HostTest::Run("mkdir '" + ext + ".files' && debugfs -R 'rdump / " + ext + ".files' '" + ext +
                          "' >/dev/null 2>&1 && rm -rf '" + ext + ".files/lost+found' && diff -r '" + source.tree +
                          "' '" + ext + ".files'"),
            0);
  EXPECT_EQ(HostTest::Run("mkdir '" + fat + ".files' && mcopy -s -i '" + fat + "' ::/ '" + fat + ".files' && diff -r '" +
                          source.fatTree + "' '" + fat + ".files'"),
            0);
}

TEST(DynamicDiskHost, VolumesOfADynamicDiskAreBackedUpByUsedBlocksAndReadBackWhole) {
  TempDir dir;
  Source source;
  ASSERT_NO_FATAL_FAILURE(MakeSource(dir, kDescription, kGroup, "ext4", source));

  std::string said;
  ASSERT_EQ(RunTool("backup --raw '" + dir.Join("raw.kst") + "' '" + source.image + "'", &said), 0) << said;
  ASSERT_EQ(RunTool("backup '" + dir.Join("used.kst") + "' '" + source.image + "'", &said), 0) << said;
  // The file systems were recognised: the FAT volume's free clusters,
  // random bytes that no compression shrinks, were left out.
  EXPECT_LT(std::stoull(HostTest::Capture("stat -c %s '" + dir.Join("used.kst") + "'")) * 10,
            std::stoull(HostTest::Capture("stat -c %s '" + dir.Join("raw.kst") + "'")));
  // The listing says nothing against the dynamic disk nor its group's
  // holder, whose volumes are listed with their least size unknown.
  for (const char* archive : {"raw.kst", "used.kst"}) {
    ASSERT_EQ(RunTool("info '" + dir.Join(archive) + "'", &said), 0) << said;
    EXPECT_EQ(said.find("kestrom-host:"), std::string::npos) << archive << "\n" << said;
    ASSERT_EQ(RunTool("info --json '" + dir.Join(archive) + "'", &said), 0) << said;
    EXPECT_EQ(said.find("kestrom-host:"), std::string::npos) << archive << "\n" << said;
  }

  const std::string back = dir.Join("back.img");
  ASSERT_EQ(RunTool("read '" + dir.Join("used.kst") + "' '" + back + "'", &said), 0) << said;
  // The group reads back as it was.
  EXPECT_EQ(Extent(back, "Volume1"), source.v1);
  EXPECT_EQ(Extent(back, "Volume2"), source.v2);
  ExpectSourceFiles(dir, source, back, source.v1, source.v2, "back");
}

// The type and size of a volume as ldmtool shows it: "simple 40960".
std::string TypeAndSize(const std::string& image, const std::string& group, const std::string& volume) {
  return HostTest::Capture("ldmtool -d '" + image + "' show volume " + group + " " + volume +
                           " 2>/dev/null | jq -j '\"\\(.type) \\(.size)\"'");
}

// A restore onto a blank image: the host road makes the target a dynamic
// disk of a new group ("OrvantaDg0") and creates each stored volume on it,
// which the stored file system is then restored into.
TEST(DynamicDiskHost, ADynamicDiskIsRestoredOntoABlankTargetAsADynamicDiskOfItsVolumes) {
  struct Case {
    const char* name;
    bool gpt;
    const char* extKind;
    // A GPT target also takes the reserved partition a conversion makes
    // (32 MiB on a disk under 16 GiB), so it is larger than the source.
    const char* targetSize;
  };
  for (const Case& c : {Case{"mbr", false, "ext4", "64M"}, Case{"gpt", true, "ext2", "128M"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string group = c.gpt ? "50000000-0000-0000-0000-0000000000bc" : kGroup;
    const std::string description =
        std::string(R"({"group": "HostDg", "guid": ")") + group +
        R"(", "disks": [{"name": "Disk1", "guid": "e0000000-0000-0000-0000-000000000011", "stamp": 3,
         "sectors": 131072, "gpt": )" + (c.gpt ? "true" : "false") + R"(}],
         "volumes": [
          {"name": "Volume1", "kind": "simple", "parts": [{"disk": 0, "start": 0, "size": 40960}]},
          {"name": "Volume2", "kind": "simple", "parts": [{"disk": 0, "start": 40960, "size": 40960}]}]})";
    Source source;
    ASSERT_NO_FATAL_FAILURE(MakeSource(dir, description, group, c.extKind, source));
    std::string said;
    ASSERT_EQ(RunTool("backup '" + dir.Join("used.kst") + "' '" + source.image + "'", &said), 0) << said;

    const std::string target = dir.Join("target.img");
    ASSERT_EQ(HostTest::Run(std::string("truncate -s ") + c.targetSize + " '" + target + "'"), 0);
    ASSERT_EQ(RunTool("restore '" + dir.Join("used.kst") + "' '" + target + "'", &said), 0) << said;

    // One group, made by the conversion, with the source's volumes.
    const std::string groups = HostTest::Capture("ldmtool -d '" + target + "' scan 2>/dev/null | jq -r '.[]'");
    ASSERT_EQ(std::count(groups.begin(), groups.end(), '\n'), 1) << groups;
    const std::string made = groups.substr(0, groups.size() - 1);
    EXPECT_EQ(HostTest::Capture("ldmtool -d '" + target + "' show diskgroup " + made + " 2>/dev/null | jq -j .name"),
              "OrvantaDg0");
    for (const char* volume : {"Volume1", "Volume2"})
      EXPECT_EQ(TypeAndSize(target, made, volume), TypeAndSize(source.image, group, volume)) << volume;
    if (c.gpt) {
      const std::string table = HostTest::Capture("sgdisk -p '" + target + "' 2>&1");
      EXPECT_NE(table.find("LDM metadata partition"), std::string::npos) << table;
      EXPECT_NE(table.find("LDM data partition"), std::string::npos) << table;
      EXPECT_EQ(HostTest::Run("sgdisk -v '" + target + "' | grep -q 'No problems found'"), 0);
    } else {
      EXPECT_EQ(HostTest::Capture("sfdisk -d '" + target + "' 2>/dev/null | grep -c 'type=42'"), "1\n");
    }
    ExpectSourceFiles(dir, source, target, Extent(target, made, "Volume1"), Extent(target, made, "Volume2"),
                      "target");
  }
}

// The generator's own file systems, MBR and GPT alike: a simple volume of
// two extents (the second first on the disk) holding FAT made over random
// bytes, and an ext2 volume. The archive's listing names both volumes with
// their sizes and file systems. The backup by used blocks leaves the FAT's
// free clusters out; the read-back image holds the same group, and each volume
// gathered over its extents passes its checker and holds the files that
// went in, the ext2 volume byte for byte what the generator made.
TEST(DynamicDiskHost, GeneratedFileSystemsOverSeveralExtentsComeBackFromABackup) {
  for (const bool gpt : {false, true}) {
    SCOPED_TRACE(gpt ? "gpt" : "mbr");
    TempDir dir;
    ASSERT_EQ(HostTest::Run("for p in python3 ldmtool jq mkfs.vfat mkfs.ext2 mcopy fsck.fat e2fsck debugfs sgdisk; do "
                            "command -v $p >/dev/null || { echo missing $p; exit 1; }; done"),
              0);
    const std::string group = gpt ? "50000000-0000-0000-0000-0000000000ce" : "50000000-0000-0000-0000-0000000000cd";
    const std::string description =
        std::string(R"({"group": "HostFs", "guid": ")") + group +
        R"(", "disks": [{"name": "Disk1", "guid": "e0000000-0000-0000-0000-000000000031", "sectors": 131072, "gpt": )" +
        (gpt ? "true" : "false") + R"(}],
 "volumes": [
  {"name": "Volume1", "kind": "simple", "data": "vfat", "noise": true,
   "parts": [{"disk": 0, "start": 30000, "size": 20000}, {"disk": 0, "start": 0, "size": 20960}]},
  {"name": "Volume2", "kind": "simple", "data": "ext2", "parts": [{"disk": 0, "start": 60000, "size": 40960}]}]})";
    const std::string json = dir.Join("d.json"), made = dir.Join("made");
    {
      std::FILE* f = std::fopen(json.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(description.c_str(), f);
      std::fclose(f);
    }
    ASSERT_EQ(HostTest::Run("mkdir -p '" + made + "' && python3 '" + Generator() + "' '" + json + "' '" + made + "'"), 0);
    const std::string image = made + "/Disk1.img";
    std::string said;
    ASSERT_EQ(RunTool("backup --raw '" + dir.Join("raw.kst") + "' '" + image + "'", &said), 0) << said;
    ASSERT_EQ(RunTool("backup '" + dir.Join("used.kst") + "' '" + image + "'", &said), 0) << said;
    EXPECT_LT(std::stoull(HostTest::Capture("stat -c %s '" + dir.Join("used.kst") + "'")) * 10,
              std::stoull(HostTest::Capture("stat -c %s '" + dir.Join("raw.kst") + "'")));
    // The listing names both volumes with their sizes and file systems.
    const std::string listing = HostTest::Capture(Tool() + " info --json '" + dir.Join("used.kst") + "' 2>/dev/null");
    EXPECT_EQ(HostTest::Capture("printf '%s' '" + listing +
                                "' | jq -r '[.points[0].disks[].partitions[]? | \"\\(.sectors) \\(.fs)\"] | sort | join(\",\")'"),
              "40960 ext2,40960 fat16\n")
        << listing;
    const std::string back = dir.Join("back.img");
    ASSERT_EQ(RunTool("read '" + dir.Join("used.kst") + "' '" + back + "'", &said), 0) << said;
    for (const std::string volume : {"Volume1", "Volume2"}) {
      SCOPED_TRACE(volume);
      // ldmtool finds the volume as the generator made it.
      const std::string show = " show volume " + group + " " + volume + " 2>/dev/null | jq -j '\"\\(.type) \\(.size)\"'";
      EXPECT_EQ(HostTest::Capture("ldmtool -d '" + back + "'" + show), HostTest::Capture("ldmtool -d '" + image + "'" + show));
      // The volume gathered over the manifest's extents, in volume order.
      const std::string cut = dir.Join(volume + ".back"), files = made + "/" + volume + ".files";
      const std::string gather = HostTest::Capture(
          "jq -r --arg v " + volume + " '.volumes[$v].extents | sort_by(.offset)[] | \"dd if=" + back +
          " bs=512 skip=\\(.start) count=\\(.size) status=none;\"' '" + made + "/manifest.json'");
      ASSERT_EQ(HostTest::Run("( { " + gather + " } > '" + cut + "' )"), 0) << gather;
      // The FAT's free clusters were not stored, so only the ext2 volume
      // comes back byte for byte.
      if (volume == "Volume2") {
        EXPECT_EQ(HostTest::Run("cmp '" + cut + "' '" + made + "/" + volume + ".data'"), 0);
      }
      int status = -1;
      if (volume == "Volume1") {
        said = HostTest::Capture("fsck.fat -n '" + cut + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << said;
        EXPECT_EQ(HostTest::Run("mkdir '" + cut + ".files' && mcopy -s -i '" + cut + "' ::/ '" + cut +
                                ".files' && diff -r '" + files + "' '" + cut + ".files'"),
                  0);
      } else {
        said = HostTest::Capture("e2fsck -fn '" + cut + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << said;
        EXPECT_EQ(HostTest::Run("mkdir '" + cut + ".files' && debugfs -R 'rdump / " + cut + ".files' '" + cut +
                                "' >/dev/null 2>&1 && rmdir '" + cut + ".files/lost+found' && diff -r '" + files +
                                "' '" + cut + ".files'"),
                  0);
      }
    }
  }
}

// The volumes are made anew on the target's public area, which the
// conversion lays out around its own structures (MBR: a track in front, the
// partition to a cylinder boundary, the private area before the last track;
// GPT: the reserved and metadata partitions). A target one sector short of
// that is refused before anything is written, with the restore's own text;
// one of exactly that size takes both volumes whole.
TEST(DynamicDiskHost, ATargetTooSmallForTheStoredVolumesIsRefusedAndLeftAsItWas) {
  struct Case {
    const char* name;
    bool gpt;
    unsigned long long fits;  // sectors of the smallest target that holds both volumes
  };
  for (const Case& c : {Case{"mbr", false, 96390}, Case{"gpt", true, 151586}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string group = c.gpt ? "50000000-0000-0000-0000-0000000000bc" : kGroup;
    const std::string description =
        std::string(R"({"group": "HostDg", "guid": ")") + group +
        R"(", "disks": [{"name": "Disk1", "guid": "e0000000-0000-0000-0000-000000000011", "stamp": 3,
         "sectors": 131072, "gpt": )" + (c.gpt ? "true" : "false") + R"(}],
         "volumes": [
          {"name": "Volume1", "kind": "simple", "parts": [{"disk": 0, "start": 0, "size": 40960}]},
          {"name": "Volume2", "kind": "simple", "parts": [{"disk": 0, "start": 40960, "size": 40960}]}]})";
    Source source;
    ASSERT_NO_FATAL_FAILURE(MakeSource(dir, description, group, "ext4", source));
    std::string said;
    ASSERT_EQ(RunTool("backup '" + dir.Join("used.kst") + "' '" + source.image + "'", &said), 0) << said;

    // A short target that already holds something: its first and last MiB
    // are random bytes, which a conversion would overwrite.
    const std::string small = dir.Join("small.img"), kept = dir.Join("small.kept");
    ASSERT_EQ(HostTest::Run("truncate -s " + std::to_string((c.fits - 1) * 512) + " '" + small +
                            "' && dd if=/dev/urandom of='" + small + "' bs=1M count=1 conv=notrunc status=none && dd "
                            "if=/dev/urandom of='" + small + "' bs=512 seek=" + std::to_string(c.fits - 2049) +
                            " count=2048 conv=notrunc status=none && cp '" + small + "' '" + kept + "'"),
              0);
    EXPECT_NE(RunTool("restore '" + dir.Join("used.kst") + "' '" + small + "'", &said), 0) << said;
    EXPECT_NE(said.find("The target disk is smaller than the backed-up layout, which needs " + std::to_string(c.fits) +
                        " sectors; nothing was written to it."),
              std::string::npos)
        << said;
    EXPECT_EQ(HostTest::Run("cmp -s '" + small + "' '" + kept + "'"), 0);

    const std::string exact = dir.Join("exact.img");
    ASSERT_EQ(HostTest::Run("truncate -s " + std::to_string(c.fits * 512) + " '" + exact + "'"), 0);
    ASSERT_EQ(RunTool("restore '" + dir.Join("used.kst") + "' '" + exact + "'", &said), 0) << said;
    const std::string groups = HostTest::Capture("ldmtool -d '" + exact + "' scan 2>/dev/null | jq -r '.[]'");
    ASSERT_EQ(std::count(groups.begin(), groups.end(), '\n'), 1) << groups;
    const std::string made = groups.substr(0, groups.size() - 1);
    for (const char* volume : {"Volume1", "Volume2"})
      EXPECT_EQ(TypeAndSize(exact, made, volume), TypeAndSize(source.image, group, volume)) << volume;
  }
}

// A one-disk group of `group` holding every volume kind: a simple, a
// spanned (the second extent first on the disk), a striped, a mirrored and
// a RAID-5 volume, the striped and RAID-5 ones holding ext2 and the others
// the generator's known bytes.
std::string KindsDescription(const std::string& group, bool gpt) {
  return std::string(R"({"group": "KindsDg", "guid": ")") + group +
         R"(", "disks": [{"name": "Disk1", "guid": "e0000000-0000-0000-0000-000000000041", "sectors": 262144, "gpt": )" +
         (gpt ? "true" : "false") + R"(}],
 "data": "pattern",
 "volumes": [
  {"name": "Simple1", "kind": "simple", "parts": [{"disk": 0, "start": 0, "size": 8192}]},
  {"name": "Span1", "kind": "spanned", "parts": [{"disk": 0, "start": 16384, "size": 8192}, {"disk": 0, "start": 8192, "size": 4096}]},
  {"name": "Stripe1", "kind": "striped", "chunk": 128, "data": "ext2",
   "parts": [{"disk": 0, "start": 32768, "size": 16384, "column": 0}, {"disk": 0, "start": 49152, "size": 16384, "column": 1}]},
  {"name": "Mirror1", "kind": "mirrored", "parts": [{"disk": 0, "start": 65536, "size": 8192, "plex": 0}, {"disk": 0, "start": 73728, "size": 8192, "plex": 1}]},
  {"name": "Raid1", "kind": "raid5", "chunk": 64, "data": "ext2",
   "parts": [{"disk": 0, "start": 81920, "size": 16384, "column": 0}, {"disk": 0, "start": 98304, "size": 16384, "column": 1},
             {"disk": 0, "start": 114688, "size": 16384, "column": 2}]}]})";
}

// Every volume kind of a one-disk group, MBR and GPT: the volumes of
// KindsDescription, the ext2 ones stored by used blocks. Read back, each volume
// gathered from the image by ldmtool's description of it, without the
// device mapper (its chunks in turn, the mirror's copies equal, every
// parity row XOR-ing to zero), is byte for byte what the generator made;
// ldmtool finds every volume with its kind and size; the holder disk of the
// group's volumes has no sectors of its own and reads back empty.
TEST(DynamicDiskHost, EveryVolumeKindReadsBackOnItsColumnsAndPlexes) {
  ASSERT_EQ(HostTest::Run("for p in python3 ldmtool jq mkfs.ext2 sgdisk cmp; do "
                          "command -v $p >/dev/null || { echo missing $p; exit 1; }; done"),
            0);
  const std::string reader = std::string(KESTROM_EXAMPLES_TESTS_DIR) + "/read-ldm-volume";
  const char* const kVolumes[] = {"Simple1", "Span1", "Stripe1", "Mirror1", "Raid1"};
  for (const bool gpt : {false, true}) {
    SCOPED_TRACE(gpt ? "gpt" : "mbr");
    TempDir dir;
    const std::string group = gpt ? "50000000-0000-0000-0000-0000000000e2" : "50000000-0000-0000-0000-0000000000e1";
    const std::string description = KindsDescription(group, gpt);
    const std::string json = dir.Join("d.json"), made = dir.Join("made");
    {
      std::FILE* f = std::fopen(json.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(description.c_str(), f);
      std::fclose(f);
    }
    ASSERT_EQ(HostTest::Run("mkdir -p '" + made + "' && python3 '" + Generator() + "' '" + json + "' '" + made + "' >/dev/null"),
              0);
    const std::string image = made + "/Disk1.img", back = dir.Join("back.img");
    std::string said;
    ASSERT_EQ(RunTool("backup '" + dir.Join("used.kst") + "' '" + image + "'", &said), 0) << said;
    ASSERT_EQ(RunTool("read '" + dir.Join("used.kst") + "' '" + back + "'", &said), 0) << said;
    // The holder disk: no sectors of its own, its volumes listed.
    const std::string listing = HostTest::Capture(Tool() + " info --json '" + dir.Join("used.kst") + "' 2>&1");
    EXPECT_EQ(HostTest::Capture("printf '%s' '" + listing + "' | jq -c '[.points[0].disks[] | [.sectors, (.partitions // [] | length)]]'"),
              "[[262144,0],[0,5]]\n")
        << listing;
    ASSERT_EQ(RunTool("read --disk 1 '" + dir.Join("used.kst") + "' '" + dir.Join("holder.img") + "'", &said), 0) << said;
    EXPECT_EQ(HostTest::Capture("stat -c %s '" + dir.Join("holder.img") + "'"), "0\n");
    for (const char* volume : kVolumes) {
      SCOPED_TRACE(volume);
      const std::string show = " show volume " + group + " " + volume + " 2>/dev/null | jq -j '\"\\(.type) \\(.size)\"'";
      EXPECT_EQ(HostTest::Capture("ldmtool -d '" + back + "'" + show), HostTest::Capture("ldmtool -d '" + image + "'" + show));
      const std::string cut = dir.Join(std::string(volume) + ".back");
      said = HostTest::Capture("'" + reader + "' '" + cut + "' " + group + " " + volume + " '" + back + "' 2>&1");
      EXPECT_EQ(said, "");
      EXPECT_EQ(HostTest::Run("cmp '" + cut + "' '" + made + "/" + volume + ".data'"), 0);
    }
    int status = -1;
    for (const char* volume : {"Stripe1", "Raid1"}) {
      said = HostTest::Capture("e2fsck -fn '" + dir.Join(std::string(volume) + ".back") + "' 2>&1", &status);
      EXPECT_EQ(status, 0) << volume << "\n" << said;
    }
  }
}

// The sizes of a volume's partitions in volume order, as ldmtool shows them:
// "8192,4096".
std::string PartitionSizes(const std::string& image, const std::string& group, const std::string& volume) {
  const std::string ldm = "ldmtool -d '" + image + "' ";
  return HostTest::Capture("for p in $(" + ldm + "show volume " + group + " " + volume +
                           " 2>/dev/null | jq -r '.partitions[]'); do " + ldm + "show partition " + group +
                           " $p 2>/dev/null | jq -j .size; echo; done | paste -sd,");
}

// The group of KindsDescription restored onto one blank image, MBR and GPT.
// The simple volume and the spanned one (two extents on its one disk, which
// ldmtool calls spanned) come back as their kind with the same volume and
// partition sizes; the striped, mirrored and RAID-5 volumes, whose plexes
// and columns need disks of their own, come back as simple volumes of their
// size, each named with its kind in a warning. Each volume, read without the
// device mapper, holds the source's data: the known bytes byte for byte,
// the ext2 volumes passing e2fsck with the files that went in.
TEST(DynamicDiskHost, EveryVolumeKindOfAOneDiskGroupIsRestoredAsItsKindOrSaysWhyNot) {
  ASSERT_EQ(HostTest::Run("for p in python3 ldmtool jq e2fsck debugfs cmp paste; do "
                          "command -v $p >/dev/null || { echo missing $p; exit 1; }; done"),
            0);
  const std::string reader = std::string(KESTROM_EXAMPLES_TESTS_DIR) + "/read-ldm-volume";
  struct Kept {
    const char* source;
    const char* restoredType;  // empty: the source's type
    const char* warned;        // the kind the warning names, or null
  };
  const Kept kVolumes[] = {{"Simple1", "", nullptr},
                           {"Span1", "", nullptr},
                           {"Stripe1", "simple", "striped"},
                           {"Mirror1", "simple", "mirrored"},
                           {"Raid1", "simple", "RAID-5"}};
  for (const bool gpt : {false, true}) {
    SCOPED_TRACE(gpt ? "gpt" : "mbr");
    TempDir dir;
    const std::string group = gpt ? "50000000-0000-0000-0000-0000000000e4" : "50000000-0000-0000-0000-0000000000e3";
    const std::string json = dir.Join("d.json"), made = dir.Join("made");
    {
      std::FILE* f = std::fopen(json.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(KindsDescription(group, gpt).c_str(), f);
      std::fclose(f);
    }
    ASSERT_EQ(HostTest::Run("mkdir -p '" + made + "' && python3 '" + Generator() + "' '" + json + "' '" + made + "' >/dev/null"),
              0);
    const std::string image = made + "/Disk1.img", target = dir.Join("target.img");
    std::string said;
    ASSERT_EQ(RunTool("backup '" + dir.Join("used.kst") + "' '" + image + "'", &said), 0) << said;
    ASSERT_EQ(HostTest::Run("truncate -s 256M '" + target + "'"), 0);
    ASSERT_EQ(RunTool("restore '" + dir.Join("used.kst") + "' '" + target + "'", &said), 0) << said;

    const std::string groups = HostTest::Capture("ldmtool -d '" + target + "' scan 2>/dev/null | jq -r '.[]'");
    ASSERT_EQ(std::count(groups.begin(), groups.end(), '\n'), 1) << groups;
    const std::string restored = groups.substr(0, groups.size() - 1);
    EXPECT_EQ(HostTest::Capture("ldmtool -d '" + target + "' show diskgroup " + restored +
                                " 2>/dev/null | jq -j '.volumes | length'"),
              "5");
    // The source's own word for the spanned volume, which the restore keeps.
    EXPECT_EQ(TypeAndSize(image, group, "Span1"), "spanned 12288");
    std::size_t warnings = 0;
    for (std::size_t i = 0; i < std::size(kVolumes); ++i) {
      const Kept& v = kVolumes[i];
      SCOPED_TRACE(v.source);
      // The volumes are made in the order they are stored.
      const std::string name = "Volume" + std::to_string(i + 1);
      const std::string was = TypeAndSize(image, group, v.source);
      const std::string wasSize = was.substr(was.find(' ') + 1);
      EXPECT_EQ(TypeAndSize(target, restored, name), *v.restoredType ? std::string(v.restoredType) + " " + wasSize : was);
      if (*v.restoredType == 0) {
        EXPECT_EQ(PartitionSizes(target, restored, name), PartitionSizes(image, group, v.source));
      }
      const std::string warning = "kestrom-host: warning: volume " + std::to_string(i + 1) + " of disk 1 (" + wasSize +
                                  " sectors) is a ";
      if (v.warned == nullptr) {
        EXPECT_EQ(said.find(warning), std::string::npos) << said;
      } else {
        ++warnings;
        EXPECT_NE(said.find(warning + v.warned + " volume, which needs several disks"), std::string::npos) << said;
      }
      const std::string cut = dir.Join(std::string(v.source) + ".restored");
      EXPECT_EQ(HostTest::Capture("'" + reader + "' '" + cut + "' " + restored + " " + name + " '" + target + "' 2>&1"),
                "");
      if (HostTest::Run("test -d '" + made + "/" + v.source + ".files'") != 0) {
        EXPECT_EQ(HostTest::Run("cmp '" + cut + "' '" + made + "/" + v.source + ".data'"), 0);
        continue;
      }
      // A file system is restored into its volume file by file, so its
      // free blocks and its own records are not the source's bytes.
      int status = -1;
      const std::string check = HostTest::Capture("e2fsck -fn '" + cut + "' 2>&1", &status);
      EXPECT_EQ(status, 0) << check;
      EXPECT_EQ(HostTest::Run("mkdir '" + cut + ".files' && debugfs -R 'rdump / " + cut + ".files' '" + cut +
                              "' >/dev/null 2>&1 && rmdir '" + cut + ".files/lost+found' && diff -r '" + made + "/" +
                              v.source + ".files' '" + cut + ".files'"),
                0);
    }
    EXPECT_NE(said.find("kestrom-host: " + std::to_string(warnings) + " warnings\n"), std::string::npos) << said;
  }
}

// One member of a two-disk group backed up alone. The mirror keeps its plex
// there and one RAID-5 volume two of its three columns: both are read
// (degraded) and stored as volumes. A spanned and a striped volume over
// both disks, and a RAID-5 volume with two columns on the missing disk,
// cannot be read: the member keeps its sectors of them. The read-back
// member is the member, sector for sector.
TEST(DynamicDiskHost, OneMemberOfATwoDiskGroupReadsBackWhole) {
  ASSERT_EQ(HostTest::Run("for p in python3 jq cmp; do command -v $p >/dev/null || { echo missing $p; exit 1; }; done"), 0);
  TempDir dir;
  const std::string description = R"({"group": "TwoDg", "guid": "50000000-0000-0000-0000-0000000000f1",
 "disks": [{"name": "Disk1", "guid": "e0000000-0000-0000-0000-000000000051", "sectors": 131072},
           {"name": "Disk2", "guid": "e0000000-0000-0000-0000-000000000052", "sectors": 131072}],
 "data": "pattern",
 "volumes": [
  {"name": "Span1", "kind": "spanned", "parts": [{"disk": 0, "start": 0, "size": 4096}, {"disk": 1, "start": 0, "size": 8192}]},
  {"name": "Stripe1", "kind": "striped", "chunk": 128,
   "parts": [{"disk": 0, "start": 8192, "size": 8192, "column": 0}, {"disk": 1, "start": 8192, "size": 8192, "column": 1}]},
  {"name": "Mirror1", "kind": "mirrored", "parts": [{"disk": 0, "start": 24576, "size": 8192, "plex": 0}, {"disk": 1, "start": 16384, "size": 8192, "plex": 1}]},
  {"name": "Raid1", "kind": "raid5", "chunk": 128, "parts": [{"disk": 0, "start": 32768, "size": 8192, "column": 0},
   {"disk": 0, "start": 41000, "size": 8192, "column": 1}, {"disk": 1, "start": 32768, "size": 8192, "column": 2}]},
  {"name": "Raid2", "kind": "raid5", "chunk": 64, "parts": [{"disk": 0, "start": 50000, "size": 8192, "column": 0},
   {"disk": 1, "start": 41000, "size": 8192, "column": 1}, {"disk": 1, "start": 50000, "size": 8192, "column": 2}]}]})";
  const std::string json = dir.Join("d.json"), made = dir.Join("made");
  {
    std::FILE* f = std::fopen(json.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(description.c_str(), f);
    std::fclose(f);
  }
  ASSERT_EQ(HostTest::Run("mkdir -p '" + made + "' && python3 '" + Generator() + "' '" + json + "' '" + made + "' >/dev/null"), 0);
  const std::string image = made + "/Disk1.img", back = dir.Join("back.img");
  std::string said;
  ASSERT_EQ(RunTool("backup '" + dir.Join("used.kst") + "' '" + image + "'", &said), 0) << said;
  // The two volumes that can be read are stored as volumes.
  EXPECT_EQ(HostTest::Capture(Tool() + " info --json '" + dir.Join("used.kst") +
                              "' 2>/dev/null | jq -c '[.points[0].disks[1].partitions[].sectors] | sort'"),
            "[8192,16384]\n");
  ASSERT_EQ(RunTool("read '" + dir.Join("used.kst") + "' '" + back + "'", &said), 0) << said;
  EXPECT_EQ(HostTest::Run("cmp '" + image + "' '" + back + "'"), 0);
}

// A group of `disks` made by the generator from `description` into
// `dir`/made; the member images in their order.
std::vector<std::string> MakeGroup(const TempDir& dir, const std::string& description, std::size_t disks) {
  const std::string json = dir.Join("d.json"), made = dir.Join("made");
  std::FILE* f = std::fopen(json.c_str(), "w");
  if (f == nullptr) return {};
  std::fputs(description.c_str(), f);
  std::fclose(f);
  if (HostTest::Run("mkdir -p '" + made + "' && python3 '" + Generator() + "' '" + json + "' '" + made + "' >/dev/null") != 0)
    return {};
  std::vector<std::string> images;
  for (std::size_t i = 1; i <= disks; ++i) images.push_back(made + "/Disk" + std::to_string(i) + ".img");
  return images;
}

// The images as arguments: "'a' 'b'", and as ldmtool's "-d 'a' -d 'b'".
std::string Quoted(const std::vector<std::string>& images, const char* each = "") {
  std::string out;
  for (const std::string& image : images) out += std::string(out.empty() ? "" : " ") + each + "'" + image + "'";
  return out;
}

// What ldmtool shows of a volume of a group over `images`: its type, size
// and chunk size, and its partitions' sizes in volume order with their
// disks: "striped 16384 64 Disk1:8192,Disk2:8192".
std::string ShownVolume(const std::vector<std::string>& images, const std::string& group, const std::string& volume) {
  const std::string ldm = "ldmtool " + Quoted(images, "-d ") + " show ";
  return HostTest::Capture(ldm + "volume " + group + " " + volume +
                           " 2>/dev/null | jq -j '\"\\(.type) \\(.size) \\(.\"chunk-size\") \"' && for p in $(" + ldm +
                           "volume " + group + " " + volume + " 2>/dev/null | jq -r '.partitions[]'); do " + ldm +
                           "partition " + group + " $p 2>/dev/null | jq -j '\"\\(.disk):\\(.size)\"'; echo; done | paste -sd,");
}

// The group of a restore's targets: its one group's GUID, or empty.
std::string OnlyGroup(const std::vector<std::string>& images) {
  const std::string groups =
      HostTest::Capture("ldmtool " + Quoted(images, "-d ") + " scan 2>/dev/null | jq -r '.[]'");
  if (std::count(groups.begin(), groups.end(), '\n') != 1) return "";
  return groups.substr(0, groups.size() - 1);
}

// A two-disk group holding every volume kind, MBR and GPT: a simple volume
// on the second disk, a spanned one over both, a striped one of 32 KiB
// chunks (ext2) with a column on each, a mirror with a plex on each, and a
// RAID-5 volume whose three columns lie two on the first disk and one on the
// second (which ldmtool reads, and Windows would not make). Both members go
// into one archive: the listing shows the two disks and the holder of the
// five volumes. Read back, each volume gathered from the two read images
// without the device mapper is what the same reader gathers from the
// member images, and the generator's bytes. Restored onto two blank
// targets (made by the tool with the disks' sizes when missing), the
// targets are the members of one new group: every volume but the RAID-5 one
// has its kind, its size, its partitions' sizes on the same disks and its
// chunk size; the RAID-5 one, whose columns need three disks, is a simple
// volume of its size, which a warning says. Each volume holds the source's
// data: the known bytes byte for byte, the ext2 volume passing e2fsck with
// the files that went in.
TEST(DynamicDiskHost, EveryVolumeKindOfATwoDiskGroupIsBackedUpReadAndRestoredAsItsKind) {
  ASSERT_EQ(HostTest::Run("for p in python3 ldmtool jq e2fsck debugfs cmp paste sgdisk sfdisk; do "
                          "command -v $p >/dev/null || { echo missing $p; exit 1; }; done"),
            0);
  const std::string reader = std::string(KESTROM_EXAMPLES_TESTS_DIR) + "/read-ldm-volume";
  struct Kept {
    const char* source;
    const char* shown;     // as ldmtool shows the source's volume
    const char* restored;  // the restored volume's name, as the new group names it
    const char* downgraded;  // the kind the warning names, when it is made simple
  };
  const Kept kVolumes[] = {{"Simple1", "simple 8192 0 Disk2:8192\n", "Volume1", nullptr},
                           {"Span1", "spanned 12288 0 Disk1:4096,Disk2:8192\n", "Volume2", nullptr},
                           {"Stripe1", "striped 32768 64 Disk1:16384,Disk2:16384\n", "Stripe1", nullptr},
                           {"Mirror1", "mirrored 8192 0 Disk1:8192,Disk2:8192\n", "Volume3", nullptr},
                           {"Raid1", "RAID5 16384 128 Disk1:8192,Disk1:8192,Disk2:8192\n", "Volume4", "RAID-5"}};
  for (const bool gpt : {false, true}) {
    SCOPED_TRACE(gpt ? "gpt" : "mbr");
    TempDir dir;
    const std::string group = gpt ? "50000000-0000-0000-0000-0000000000f3" : "50000000-0000-0000-0000-0000000000f2";
    const std::string table = gpt ? "true" : "false";
    const std::string description = R"({"group": "TwoKindsDg", "guid": ")" + group + R"(",
 "disks": [{"name": "Disk1", "guid": "e0000000-0000-0000-0000-000000000061", "sectors": 131072, "gpt": )" + table + R"(},
           {"name": "Disk2", "guid": "e0000000-0000-0000-0000-000000000062", "sectors": 131072, "gpt": )" + table + R"(}],
 "data": "pattern",
 "volumes": [
  {"name": "Simple1", "kind": "simple", "parts": [{"disk": 1, "start": 0, "size": 8192}]},
  {"name": "Span1", "kind": "spanned", "parts": [{"disk": 0, "start": 0, "size": 4096}, {"disk": 1, "start": 8192, "size": 8192}]},
  {"name": "Stripe1", "kind": "striped", "chunk": 64, "data": "ext2",
   "parts": [{"disk": 0, "start": 8192, "size": 16384, "column": 0}, {"disk": 1, "start": 16384, "size": 16384, "column": 1}]},
  {"name": "Mirror1", "kind": "mirrored", "parts": [{"disk": 0, "start": 24576, "size": 8192, "plex": 0}, {"disk": 1, "start": 32768, "size": 8192, "plex": 1}]},
  {"name": "Raid1", "kind": "raid5", "chunk": 128, "parts": [{"disk": 0, "start": 32768, "size": 8192, "column": 0},
   {"disk": 0, "start": 41000, "size": 8192, "column": 1}, {"disk": 1, "start": 40960, "size": 8192, "column": 2}]}]})";
    const std::vector<std::string> images = MakeGroup(dir, description, 2);
    ASSERT_EQ(images.size(), 2u);
    const std::string made = dir.Join("made");
    std::string said;
    ASSERT_EQ(RunTool("backup '" + dir.Join("used.kst") + "' " + Quoted(images), &said), 0) << said;
    EXPECT_EQ(HostTest::Capture(Tool() + " info --json '" + dir.Join("used.kst") +
                                "' 2>&1 | jq -c '[.points[0].disks[] | [.sectors, (.partitions // [] | length)]]'"),
              "[[131072,0],[131072,0],[0,5]]\n");

    const std::vector<std::string> back = {dir.Join("back1.img"), dir.Join("back2.img")};
    for (std::size_t i = 0; i < back.size(); ++i)
      ASSERT_EQ(RunTool("read --disk " + std::to_string(i) + " '" + dir.Join("used.kst") + "' '" + back[i] + "'", &said), 0)
          << said;
    for (const Kept& v : kVolumes) {
      SCOPED_TRACE(v.source);
      ASSERT_EQ(ShownVolume(images, group, v.source), v.shown);
      EXPECT_EQ(ShownVolume(back, group, v.source), v.shown);
      const std::string fromBack = dir.Join(std::string(v.source) + ".back"),
                        fromSource = dir.Join(std::string(v.source) + ".source");
      EXPECT_EQ(HostTest::Capture("'" + reader + "' '" + fromBack + "' " + group + " " + v.source + " " + Quoted(back) +
                                  " 2>&1"),
                "");
      EXPECT_EQ(HostTest::Capture("'" + reader + "' '" + fromSource + "' " + group + " " + v.source + " " +
                                  Quoted(images) + " 2>&1"),
                "");
      EXPECT_EQ(HostTest::Run("cmp '" + fromBack + "' '" + fromSource + "' && cmp '" + fromBack + "' '" + made + "/" +
                              v.source + ".data'"),
                0);
    }

    // MBR: targets the tool makes, of the disks' own size; GPT: larger
    // ones, for the reserved partition a conversion adds.
    const std::vector<std::string> targets = {dir.Join("target1.img"), dir.Join("target2.img")};
    if (gpt) {
      ASSERT_EQ(HostTest::Run("truncate -s 128M " + Quoted(targets)), 0);
    }
    ASSERT_EQ(RunTool("restore '" + dir.Join("used.kst") + "' " + Quoted(targets), &said), 0) << said;
    const std::string restored = OnlyGroup(targets);
    ASSERT_NE(restored, "");
    EXPECT_EQ(HostTest::Capture("ldmtool " + Quoted(targets, "-d ") + " show diskgroup " + restored +
                                " 2>/dev/null | jq -j '\"\\(.name) \\(.disks | length) \\(.volumes | length)\"'"),
              "OrvantaDg0 2 5");
    for (const std::string& target : targets) {
      if (gpt) {
        EXPECT_EQ(HostTest::Run("sgdisk -v '" + target + "' | grep -q 'No problems found'"), 0) << target;
      } else {
        EXPECT_EQ(HostTest::Capture("sfdisk -d '" + target + "' 2>/dev/null | grep -c 'type=42'"), "1\n") << target;
      }
    }
    std::size_t warnings = 0;
    for (std::size_t i = 0; i < std::size(kVolumes); ++i) {
      const Kept& v = kVolumes[i];
      SCOPED_TRACE(v.source);
      const std::string was = v.shown;
      const std::string wasSize = was.substr(was.find(' ') + 1, was.find(' ', was.find(' ') + 1) - was.find(' ') - 1);
      const std::string now = ShownVolume(targets, restored, v.restored);
      const std::string warning = "kestrom-host: warning: volume " + std::to_string(i + 1) + " of disk 2 (" + wasSize +
                                  " sectors) is a ";
      if (v.downgraded == nullptr) {
        EXPECT_EQ(now, was);
        EXPECT_EQ(said.find(warning), std::string::npos) << said;
      } else {
        ++warnings;
        EXPECT_EQ(now.substr(0, now.find(' ', now.find(' ') + 1)), "simple " + wasSize) << now;
        EXPECT_NE(said.find(warning + v.downgraded + " volume of 3 columns on 2 disk(s), which needs 3 disks, a member "
                            "on each: it is restored as a simple or spanned volume of the same data"),
                  std::string::npos)
            << said;
      }
      const std::string cut = dir.Join(std::string(v.source) + ".restored");
      EXPECT_EQ(HostTest::Capture("'" + reader + "' '" + cut + "' " + restored + " " + v.restored + " " +
                                  Quoted(targets) + " 2>&1"),
                "");
      if (HostTest::Run("test -d '" + made + "/" + v.source + ".files'") != 0) {
        EXPECT_EQ(HostTest::Run("cmp '" + cut + "' '" + made + "/" + v.source + ".data'"), 0);
        continue;
      }
      // A file system is restored file by file.
      int status = -1;
      const std::string check = HostTest::Capture("e2fsck -fn '" + cut + "' 2>&1", &status);
      EXPECT_EQ(status, 0) << check;
      EXPECT_EQ(HostTest::Run("mkdir '" + cut + ".files' && debugfs -R 'rdump / " + cut + ".files' '" + cut +
                              "' >/dev/null 2>&1 && rmdir '" + cut + ".files/lost+found' && diff -r '" + made + "/" +
                              v.source + ".files' '" + cut + ".files'"),
                0);
    }
    EXPECT_NE(said.find("kestrom-host: " + std::to_string(warnings) + " warning"), std::string::npos) << said;
  }
}

// A RAID-5 volume over three disks, a column each, of 16 KiB chunks: backed
// up from its three members, each disk read back shows ldmtool the same
// volume and the volume gathered from the three read images is the
// generator's bytes; restored onto three targets, it is a RAID-5 volume of
// the same size, chunk and column sizes, holding the same bytes, with no
// warning; each GPT target passes sgdisk's check.
TEST(DynamicDiskHost, ARaid5VolumeOverThreeDisksIsRestoredAsRaid5OverThreeTargets) {
  ASSERT_EQ(HostTest::Run("for p in python3 ldmtool jq cmp paste sgdisk; do "
                          "command -v $p >/dev/null || { echo missing $p; exit 1; }; done"),
            0);
  const std::string reader = std::string(KESTROM_EXAMPLES_TESTS_DIR) + "/read-ldm-volume";
  TempDir dir;
  const std::string group = "50000000-0000-0000-0000-0000000000f4";
  const std::vector<std::string> images = MakeGroup(dir, R"({"group": "ThreeDg", "guid": ")" + group + R"(",
 "disks": [{"name": "Disk1", "guid": "e0000000-0000-0000-0000-000000000091", "sectors": 65536, "gpt": true},
           {"name": "Disk2", "guid": "e0000000-0000-0000-0000-000000000092", "sectors": 65536, "gpt": true},
           {"name": "Disk3", "guid": "e0000000-0000-0000-0000-000000000093", "sectors": 65536, "gpt": true}],
 "data": "pattern",
 "volumes": [
  {"name": "Raid1", "kind": "raid5", "chunk": 32, "parts": [{"disk": 0, "start": 0, "size": 8192, "column": 0},
   {"disk": 1, "start": 0, "size": 8192, "column": 1}, {"disk": 2, "start": 0, "size": 8192, "column": 2}]}]})", 3);
  ASSERT_EQ(images.size(), 3u);
  std::string said;
  ASSERT_EQ(RunTool("backup '" + dir.Join("used.kst") + "' " + Quoted(images), &said), 0) << said;
  const std::vector<std::string> back = {dir.Join("b1.img"), dir.Join("b2.img"), dir.Join("b3.img")};
  for (std::size_t i = 0; i < back.size(); ++i)
    ASSERT_EQ(RunTool("read --disk " + std::to_string(i) + " '" + dir.Join("used.kst") + "' '" + back[i] + "'", &said), 0)
        << said;
  EXPECT_EQ(ShownVolume(back, group, "Raid1"), "RAID5 16384 32 Disk1:8192,Disk2:8192,Disk3:8192\n");
  const std::string fromBack = dir.Join("Raid1.back");
  EXPECT_EQ(HostTest::Capture("'" + reader + "' '" + fromBack + "' " + group + " Raid1 " + Quoted(back) + " 2>&1"), "");
  EXPECT_EQ(HostTest::Run("cmp '" + fromBack + "' '" + dir.Join("made/Raid1.data") + "'"), 0);
  const std::vector<std::string> targets = {dir.Join("t1.img"), dir.Join("t2.img"), dir.Join("t3.img")};
  ASSERT_EQ(HostTest::Run("truncate -s 80M " + Quoted(targets)), 0);
  ASSERT_EQ(RunTool("restore '" + dir.Join("used.kst") + "' " + Quoted(targets), &said), 0) << said;
  EXPECT_EQ(said.find("warning"), std::string::npos) << said;
  const std::string restored = OnlyGroup(targets);
  ASSERT_NE(restored, "");
  // The same disks by name, as the conversions named them in turn.
  EXPECT_EQ(ShownVolume(targets, restored, "Raid1"), ShownVolume(images, group, "Raid1"));
  EXPECT_EQ(ShownVolume(targets, restored, "Raid1"), "RAID5 16384 32 Disk1:8192,Disk2:8192,Disk3:8192\n");
  const std::string cut = dir.Join("Raid1.restored");
  EXPECT_EQ(HostTest::Capture("'" + reader + "' '" + cut + "' " + restored + " Raid1 " + Quoted(targets) + " 2>&1"), "");
  EXPECT_EQ(HostTest::Run("cmp '" + cut + "' '" + dir.Join("made/Raid1.data") + "'"), 0);
  for (const std::string& target : targets)
    EXPECT_EQ(HostTest::Run("sgdisk -v '" + target + "' | grep -q 'No problems found'"), 0) << target;
}

// What the tool refuses of several images or targets, before it writes:
// one image given twice (under another name too), a number of targets that
// is not the point's number of disks, a layout option with several targets,
// one target for a group of two members, whose spanned and striped
// volumes the placement would have to put on one disk, and a second target
// too small for its member's share of the mirror.
// A target the refused restore would have made is not left behind, and one
// that was there keeps its bytes.
TEST(DynamicDiskHost, SeveralImagesOrTargetsThatDoNotMatchAreRefused) {
  ASSERT_EQ(HostTest::Run("for p in python3 cmp; do command -v $p >/dev/null || { echo missing $p; exit 1; }; done"), 0);
  TempDir dir;
  const std::vector<std::string> images = MakeGroup(dir, R"({"group": "RefuseDg", "guid": "50000000-0000-0000-0000-0000000000f5",
 "disks": [{"name": "Disk1", "guid": "e0000000-0000-0000-0000-0000000000a1", "sectors": 65536},
           {"name": "Disk2", "guid": "e0000000-0000-0000-0000-0000000000a2", "sectors": 65536}],
 "data": "pattern",
 "volumes": [{"name": "Mirror1", "kind": "mirrored", "parts": [{"disk": 0, "start": 0, "size": 8192, "plex": 0}, {"disk": 1, "start": 0, "size": 8192, "plex": 1}]}]})", 2);
  ASSERT_EQ(images.size(), 2u);
  ASSERT_EQ(HostTest::Run("ln -s '" + images[0] + "' '" + dir.Join("other-name.img") + "'"), 0);
  std::string said;
  EXPECT_EQ(RunTool("backup '" + dir.Join("twice.kst") + "' '" + images[0] + "' '" + dir.Join("other-name.img") + "'", &said), 65);
  EXPECT_NE(said.find("is given twice"), std::string::npos) << said;
  EXPECT_NE(HostTest::Run("ls '" + dir.Join("twice.kst") + "'* 2>/dev/null"), 0);

  ASSERT_EQ(RunTool("backup '" + dir.Join("used.kst") + "' " + Quoted(images), &said), 0) << said;
  const std::string kept = dir.Join("kept.img"), copy = dir.Join("kept.copy");
  ASSERT_EQ(HostTest::Run("head -c 33554432 /dev/urandom > '" + kept + "' && cp '" + kept + "' '" + copy + "'"), 0);
  const std::string small = dir.Join("small.img"), smallCopy = dir.Join("small.copy");
  ASSERT_EQ(HostTest::Run("head -c 4194304 /dev/urandom > '" + small + "' && cp '" + small + "' '" + smallCopy + "'"), 0);
  struct Refusal {
    const char* name;
    std::string arguments;
    const char* says;
    int code = 65;
  };
  const std::string archive = " '" + dir.Join("used.kst") + "' ";
  for (const Refusal& r : {Refusal{"three targets", archive + "'" + kept + "' '" + dir.Join("new1.img") + "' '" +
                                                        dir.Join("new2.img") + "'",
                                   "holds 2 disk(s) and 3 targets were given"},
                           Refusal{"fit", " --fit" + archive + "'" + kept + "' '" + dir.Join("new1.img") + "'",
                                   "--fit, --partition and --disk lay out one target"},
                           Refusal{"twice", archive + "'" + kept + "' '" + kept + "'", "is given twice"},
                           Refusal{"one target", archive + "'" + kept + "'",
                                   "holds a dynamic disk group of 2 disks and the target is one disk: each member "
                                   "needs a target of its own",
                                   64},
                           Refusal{"small second target", archive + "'" + dir.Join("new1.img") + "' '" + small + "'",
                                   "The restore is refused: The target disk is smaller than the backed-up layout", 64}}) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(RunTool("restore" + r.arguments, &said), r.code) << said;
    EXPECT_NE(said.find(r.says), std::string::npos) << said;
    EXPECT_EQ(HostTest::Run("cmp -s '" + kept + "' '" + copy + "' && cmp -s '" + small + "' '" + smallCopy + "'"), 0);
    EXPECT_NE(HostTest::Run("test -e '" + dir.Join("new1.img") + "' || test -e '" + dir.Join("new2.img") + "'"), 0);
  }
}

}  // namespace dynamic_disk_host_test
