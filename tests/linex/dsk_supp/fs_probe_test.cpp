#include "fdisk/local_fs_probe.h"
#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/fs_probe.h"
#include "tests/linex/dsk_supp/fixture_machine.h"
#include "tests/linex/dsk_supp/loop_devices.h"

#include <gtest/gtest.h>

namespace fs_probe_test {

using DskSuppTest::Loop;
using DskSuppTest::Trim;

struct Case {
  const char* program;
  const char* command;  // the device path follows
  unsigned int mib;
};

// Every file system the probe knows, made by its own tools, named as blkid
// names it.
TEST(Probe, NamesAgreeWithBlkid) {
  Fdisk::InstallLocalFileSystemProbe();
  const Case cases[] = {
      {"mkfs.ext2", "mkfs.ext2 -q -F", 16},   {"mkfs.ext3", "mkfs.ext3 -q -F", 16},
      {"mkfs.ext4", "mkfs.ext4 -q -F", 16},   {"mkfs.vfat", "mkfs.vfat -F 16", 32},
      {"mkfs.vfat", "mkfs.vfat -F 32", 40},   {"mkntfs", "mkntfs -Q -F", 16},
      {"mkfs.xfs", "mkfs.xfs -q -f", 320},     {"mkfs.jfs", "mkfs.jfs -q", 32},
      {"mkreiserfs", "mkreiserfs -q -f", 48},  {"mkswap", "mkswap", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string missing = Testing::MissingPrograms({"losetup", "blkid", "truncate", c.program});
    ASSERT_TRUE(missing.empty()) << missing;
    Testing::TempDir dir;
    const std::string image = dir.Join("fs.img");
    Testing::RunShell("truncate -s " + std::to_string(c.mib) + "M " + Testing::Quote(image));
    Loop loop(image);
    ASSERT_FALSE(loop.node.empty());
    // What the maker said goes with a failure: under a loaded machine one
    // has failed now and then, and its words are what tells why.
    int status = -1;
    const std::string said = Testing::Capture(std::string(c.command) + " " + loop.node + " 2>&1", &status);
    ASSERT_EQ(status, 0) << said;
    const std::string expected = Trim(Testing::Capture("blkid -p -o value -s TYPE " + loop.node));
    const char* name = dsk_supp::GuessFSFromSuperBlock(loop.node.c_str());
    if (expected == "swap") {
      EXPECT_EQ(name, nullptr);
    } else {
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(std::string(name), expected);
      EXPECT_STREQ(guess_fstype_from_superblock(loop.node.c_str()), name);
    }
  }
}

TEST(Probe, NothingForWhatCannotBeOpenedOrHoldsNoFileSystem) {
  Fdisk::InstallLocalFileSystemProbe();
  EXPECT_EQ(dsk_supp::GuessFSFromSuperBlock("/nonexistent/device"), nullptr);
  EXPECT_EQ(dsk_supp::GuessFSFromSuperBlock(nullptr), nullptr);
  Testing::TempDir dir;
  const std::string image = dir.Join("zero.img");
  Testing::RunShell("truncate -s 4M " + Testing::Quote(image));
  Loop loop(image);
  ASSERT_FALSE(loop.node.empty());
  std::string out = "x";
  dsk_supp::GuessFS(loop.node.c_str(), out);
  EXPECT_EQ(out, "");
  // A device that cannot be sized is not read at all.
  ASSERT_EQ(Testing::RunShell("mkfs.ext2 -q -F " + loop.node + " >/dev/null 2>&1"), 0);
  {
    DskSuppTest::CannedRequests requests;
    requests.Refuse(dsk_supp::kBlkGetSize64);
    requests.Refuse(dsk_supp::kBlkGetSize);
    EXPECT_EQ(dsk_supp::GuessFSFromSuperBlock(loop.node.c_str()), nullptr);
    EXPECT_EQ(requests.seen, (std::vector<unsigned long>{dsk_supp::kBlkGetSize64, dsk_supp::kBlkGetSize}));
  }
  EXPECT_STREQ(dsk_supp::GuessFSFromSuperBlock(loop.node.c_str()), "ext2");
}

}  // namespace fs_probe_test
