// A dynamic disk through the stand-in host tool: a one-disk group made by
// the dynamic-disk generator holds two simple volumes, one with ext4
// (mke2fs -d) and one with FAT (mkfs.fat, mcopy) made over random bytes. A backup by used blocks
// recognises both file systems, so its archive is smaller than a raw one;
// the read-back image's volumes, cut at ldmtool's offsets, pass the
// checkers and hold the source files.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/host/library/host_test_util.h"

namespace dynamic_disk_host_test {

using HostTest::TempDir;

std::string Tool() { return KESTROM_HOST_TOOL; }
std::string Generator() { return std::string(KESTROM_EXAMPLES_TESTS_DIR) + "/../fdisk/ver2c/ldm/make-dynamic-disks.py"; }

int RunTool(const std::string& arguments, std::string* output) {
  int status = -1;
  *output = HostTest::Capture(Tool() + " " + arguments + " 2>&1", &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

const char kGroup[] = "50000000-0000-0000-0000-0000000000bb";
const char kDescription[] = R"({"group": "HostDg", "guid": "50000000-0000-0000-0000-0000000000bb",
 "disks": [{"name": "Disk1", "guid": "e0000000-0000-0000-0000-000000000011", "stamp": 3, "sectors": 131072}],
 "volumes": [
  {"name": "Volume1", "kind": "simple", "parts": [{"disk": 0, "start": 0, "size": 40960}]},
  {"name": "Volume2", "kind": "simple", "parts": [{"disk": 0, "start": 40960, "size": 40960}]}]})";

// Where ldmtool puts a simple volume on the disk: data start plus its
// partition's start, and its size, as "first count".
std::string Extent(const std::string& image, const std::string& volume) {
  const std::string ldm = "ldmtool -d '" + image + "' ";
  const std::string part =
      HostTest::Capture(ldm + "show volume " + kGroup + " " + volume + " 2>/dev/null | jq -r '.partitions[0]'");
  const std::string start = HostTest::Capture(ldm + "show partition " + kGroup + " " + part.substr(0, part.size() - 1) +
                                              " 2>/dev/null | jq -r '\"\\(.start) \\(.size)\"'");
  const std::string data =
      HostTest::Capture(ldm + "show disk " + kGroup + " Disk1 2>/dev/null | jq -r '.\"data-start\"'");
  const unsigned long long first = std::stoull(data) + std::stoull(start);
  return std::to_string(first) + " " + start.substr(start.find(' ') + 1, start.size() - start.find(' ') - 2);
}

// dd of a volume's sectors into a file of its own.
int Cut(const std::string& image, const std::string& extent, const std::string& out) {
  const std::string first = extent.substr(0, extent.find(' ')), count = extent.substr(extent.find(' ') + 1);
  return HostTest::Run("dd if='" + image + "' of='" + out + "' bs=512 skip=" + first + " count=" + count +
                       " status=none");
}

TEST(DynamicDiskHost, VolumesOfADynamicDiskAreBackedUpByUsedBlocksAndReadBackWhole) {
  ASSERT_EQ(HostTest::Run("for p in python3 ldmtool jq mke2fs mkfs.fat mcopy e2fsck fsck.fat debugfs; do "
                          "command -v $p >/dev/null || { echo missing $p; exit 1; }; done"),
            0);
  TempDir dir;
  const std::string json = dir.Join("d.json"), out = dir.Join("made");
  {
    std::FILE* f = std::fopen(json.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(kDescription, f);
    std::fclose(f);
  }
  const std::string image = out + "/Disk1.img";
  const std::string src = dir.Join("src"), fat = dir.Join("fat");
  ASSERT_EQ(HostTest::Run("mkdir -p '" + out + "' '" + src + "/sub' '" + fat + "' && python3 '" + Generator() + "' '" +
                          json + "' '" + out + "' >/dev/null && head -c 300000 /dev/urandom > '" + src +
                          "/a.bin' && echo hello > '" + src + "/sub/b.txt' && head -c 70000 /dev/urandom > '" + fat +
                          "/c.bin' && mke2fs -q -t ext4 -d '" + src + "' -F '" + dir.Join("v1.img") +
                          "' 20M && head -c 20M /dev/urandom > '" + dir.Join("v2.img") + "' && mkfs.fat '" +
                          dir.Join("v2.img") + "' >/dev/null && mcopy -i '" +
                          dir.Join("v2.img") + "' '" + fat + "/c.bin' ::c.bin"),
            0);
  const std::string v1 = Extent(image, "Volume1"), v2 = Extent(image, "Volume2");
  ASSERT_EQ(HostTest::Run("dd if='" + dir.Join("v1.img") + "' of='" + image + "' bs=512 seek=" +
                          v1.substr(0, v1.find(' ')) + " conv=notrunc status=none && dd if='" + dir.Join("v2.img") +
                          "' of='" + image + "' bs=512 seek=" + v2.substr(0, v2.find(' ')) +
                          " conv=notrunc status=none"),
            0);

  std::string said;
  ASSERT_EQ(RunTool("backup --raw '" + dir.Join("raw.kst") + "' '" + image + "'", &said), 0) << said;
  ASSERT_EQ(RunTool("backup '" + dir.Join("used.kst") + "' '" + image + "'", &said), 0) << said;
  // The file systems were recognised: the FAT volume's free clusters,
  // random bytes that no compression shrinks, were left out.
  EXPECT_LT(std::stoull(HostTest::Capture("stat -c %s '" + dir.Join("used.kst") + "'")) * 10,
            std::stoull(HostTest::Capture("stat -c %s '" + dir.Join("raw.kst") + "'")));

  const std::string back = dir.Join("back.img");
  ASSERT_EQ(RunTool("read '" + dir.Join("used.kst") + "' '" + back + "'", &said), 0) << said;
  // The group reads back as it was.
  EXPECT_EQ(Extent(back, "Volume1"), v1);
  EXPECT_EQ(Extent(back, "Volume2"), v2);
  ASSERT_EQ(Cut(back, v1, dir.Join("ext.back")), 0);
  ASSERT_EQ(Cut(back, v2, dir.Join("fat.back")), 0);
  int status = -1;
  std::string check = HostTest::Capture("e2fsck -fn '" + dir.Join("ext.back") + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  check = HostTest::Capture("fsck.fat -n '" + dir.Join("fat.back") + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  EXPECT_EQ(HostTest::Run("mkdir '" + dir.Join("ext.files") + "' && debugfs -R 'rdump / " + dir.Join("ext.files") +
                          "' '" + dir.Join("ext.back") + "' >/dev/null 2>&1 && rm -rf '" + dir.Join("ext.files") +
                          "/lost+found' && diff -r '" + src + "' '" + dir.Join("ext.files") + "'"),
            0);
  EXPECT_EQ(HostTest::Run("mkdir '" + dir.Join("fat.files") + "' && mcopy -s -i '" + dir.Join("fat.back") +
                          "' ::/ '" + dir.Join("fat.files") + "' && diff -r '" + fat + "' '" + dir.Join("fat.files") +
                          "'"),
            0);
}

}  // namespace dynamic_disk_host_test
