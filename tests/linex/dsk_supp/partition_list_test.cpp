#include "linex/dsk_supp/partition_list.h"
#include "linex/dsk_supp/software_devices.h"
#include "linex/dsk_supp/system_root.h"
#include "tests/linex/dsk_supp/tool_standins.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace partition_list_test {

TEST(PartitionListLine, DeviceLinesAndTheLinesThatAreNone) {
  const struct {
    const char* line;
    unsigned int major, minor;
    unsigned long long blocks;
    const char* name;
  } devices[] = {
      {"   8        0  976762584 sda\n", 8, 0, 976762584, "sda"},
      {" 259        1     524288 nvme0n1p1", 259, 1, 524288, "nvme0n1p1"},
      {"\t104\t1\t1000\tcciss/c0d0p1\r\n", 104, 1, 1000, "cciss/c0d0p1"},
      // The kernel prints decimal: a leading zero is no octal.
      {" 8 010 100 sda10", 8, 10, 100, "sda10"},
      {"4294967295 4294967295 9223372036854775807 big", 4294967295u, 4294967295u, 9223372036854775807ull, "big"},
  };
  for (const auto& c : devices) {
    dsk_supp::PartitionListEntry entry;
    ASSERT_TRUE(dsk_supp::ParsePartitionListLine(c.line, entry)) << c.line;
    EXPECT_EQ(entry.major, c.major) << c.line;
    EXPECT_EQ(entry.minor, c.minor) << c.line;
    EXPECT_EQ(entry.blocks, c.blocks) << c.line;
    EXPECT_EQ(entry.name, c.name) << c.line;
  }
  // The header, blanks, lines cut short, other bases, signs, and numbers
  // out of range.
  const char* const none[] = {"major minor  #blocks  name", "", "   ", " 8 0 100", " 8 0",
                              " 8 0x10 100 sdq", " -8 0 100 sdq", " +8 0 100 sdq", " 8 1a 100 sdq",
                              "4294967296 0 100 sdq", " 8 0 9223372036854775808 sdq",
                              " 8 0 99999999999999999999999 sdq"};
  for (const char* line : none) {
    dsk_supp::PartitionListEntry entry;
    EXPECT_FALSE(dsk_supp::ParsePartitionListLine(line, entry)) << line;
  }
}

TEST(PartitionListFile, EveryLineInOrderOfAnyLengthAndAStopWhenAsked) {
  Testing::TempDir dir;
  const std::string longName(700, 'n');
  // A last line with no newline is a line still.
  DskSuppTest::Write(dir.Join("partitions"), "major minor  #blocks  name\n\n   8 0 1024 sda\n   8 1 512 " + longName +
                                                 "\n   8 2 512 sda2");
  std::vector<std::string> lines, names;
  ASSERT_EQ(dsk_supp::ForEachPartitionListLine(dir.Join("partitions"),
                                               [&](std::string_view line, const dsk_supp::PartitionListEntry* device) {
                                                 lines.emplace_back(line);
                                                 names.push_back(device ? device->name : "-");
                                                 return true;
                                               }),
            dsk_supp::PartitionListRead::kRead);
  EXPECT_EQ(lines, (std::vector<std::string>{"major minor  #blocks  name", "", "   8 0 1024 sda",
                                             "   8 1 512 " + longName, "   8 2 512 sda2"}));
  EXPECT_EQ(names, (std::vector<std::string>{"-", "-", "sda", longName, "sda2"}));

  names.clear();
  EXPECT_TRUE(dsk_supp::ForEachPartitionListDevice(dir.Join("partitions"), [&](const dsk_supp::PartitionListEntry& d) {
    names.push_back(d.name);
    return d.minor < 1;
  }));
  EXPECT_EQ(names, (std::vector<std::string>{"sda", longName}));

  errno = 0;
  EXPECT_EQ(dsk_supp::ForEachPartitionListLine(dir.Join("none"), [](std::string_view, const auto*) { return true; }),
            dsk_supp::PartitionListRead::kCannotOpen);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(dsk_supp::ForEachPartitionListDevice(dir.Join("none"), [](const auto&) { return true; }));
  // A folder opens but does not read.
  EXPECT_EQ(dsk_supp::ForEachPartitionListLine(dir.Path(), [](std::string_view, const auto*) { return true; }),
            dsk_supp::PartitionListRead::kCannotRead);
}

// The software devices' cache of names once stopped at the first line it
// could not read as a device, and cut names at 63 characters: every device
// after a long name, or after a damaged line, had no name.
TEST(PartitionListFile, TheNameCacheReadsPastALongNameAndADamagedLine) {
  Testing::TempDir root;
  dsk_supp::SetSystemRoot(root.Path());
  const std::string longName = "dm-" + std::string(70, 'x');
  DskSuppTest::Write(root.Join("proc/partitions"), "major minor  #blocks  name\n\n   8 0 1024 sda\n 253 0 100 " +
                                                       longName + "\n   8 1 oops sda1\n   8 2 512 sda2\n");
  LinuxSoftwareDevices::ResetForTests();
  LinuxSoftwareDevices::CacheProcPartitions();
  const std::string first = LinuxSoftwareDevices::ProcDevName(8, 0);
  const std::string named = LinuxSoftwareDevices::ProcDevName(253, 0);
  const std::string damaged = LinuxSoftwareDevices::ProcDevName(8, 1);
  const std::string after = LinuxSoftwareDevices::ProcDevName(8, 2);
  const std::size_t cached = LinuxSoftwareDevices::GetCachesAsTheyStand().procPartitions.size();
  LinuxSoftwareDevices::ResetForTests();
  // Before the cache is filled, the list itself answers, whole names too.
  const std::string uncached = LinuxSoftwareDevices::ProcDevName(253, 0);
  dsk_supp::SetSystemRoot("/");
  EXPECT_EQ(first, "sda");
  EXPECT_EQ(named, longName);
  EXPECT_EQ(damaged, "");
  EXPECT_EQ(after, "sda2");
  EXPECT_EQ(cached, 3u);
  EXPECT_EQ(uncached, longName);
}

}  // namespace partition_list_test
