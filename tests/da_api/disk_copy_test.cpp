// Disk and MBR copies through properties, between disks of emulated
// computers over images made by sfdisk: what reaches the target's sectors
// after DaCommit.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "da_api/context.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/fs_state.h"
#include "fdisk/holder.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/stddisk.h"
#include "resizer/errors.h"
#include "testing/host_driver.h"
#include "testing/test_processor.h"

namespace disk_copy_test {

using Testing::HostDriver;

unsigned long long Get(da_property p) { return DaGetProperty(p); }

class DiskCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk"}), "");
    DaStartup(0x1210);
    DaEnableResizer();
  }
  void TearDown() override { DaCleanup(); }

  // Opens the image as an emulated computer; its disk's id.
  unsigned long long OpenDisk(HostDriver& host, const std::string& image, unsigned int sectorSize = 512,
                              std::shared_ptr<Testing::FileEmulatedComputerReader::State> state = nullptr) {
    Testing::FileEmulatedComputerReader::Options options;
    options.sectorSize = sectorSize;
    EXPECT_NE(host.OpenEmulatedByProperty({image}, options, state), 0u);
    DaSetProperty(prop_cur_disk, 0);
    DaSetProperty(prop_disk_next, 0);
    return Get(prop_cur_disk);
  }
  // Queues `property` with the source disk onto the target and commits;
  // the error after the write.
  unsigned long long CopyAndCommit(da_property property, unsigned long long source, unsigned long long target) {
    DaSetProperty(prop_tmp, 0);
    DaSetProperty(prop_cur_disk, target);
    DaSetProperty(property, source);
    const unsigned long long queued = Get(prop_error);
    if (queued != 0) return queued;
    DaCommit();
    return Get(prop_error);
  }
  static std::string Sectors(const std::string& image, unsigned long long first, unsigned long long count) {
    return Testing::Capture("dd if='" + image + "' bs=512 skip=" + std::to_string(first) + " count=" +
                            std::to_string(count) + " status=none | sha256sum");
  }
  static std::string Signature(const std::string& image) {
    return Testing::Capture("sfdisk -d '" + image + "' | sed -n 's/^label-id: //p' | tr -d '\\n'");
  }
  // Random bytes over the first MiB, then the table.
  std::string Source(HostDriver& host, const std::string& name, const std::string& table) {
    const std::string image = host.MakeBlankImage(name, 32);
    EXPECT_EQ(Testing::RunShell("dd if=/dev/urandom of='" + image + "' bs=1M count=1 conv=notrunc status=none"), 0);
    EXPECT_EQ(Testing::RunShell("printf '" + table + "' | sfdisk -q '" + image + "' >/dev/null 2>&1"), 0);
    return image;
  }
};

// The boot track runs up to the target's first partition, and at least
// 256 KiB when the partition lies further out.
TEST_F(DiskCopyTest, TheBootTrackCoversTheSectorsBeforeTheFirstPartition) {
  struct Case {
    unsigned long long start;
    unsigned long long last;  // the last sector copied
  };
  for (const Case& k : {Case{63, 62}, Case{2048, 511}}) {
    HostDriver host;
    const std::string source = Source(host, "src.img", "label: dos\\nlabel-id: 0x11111111\\nstart=2048, size=8192, type=83\\n");
    const std::string target = host.MakeSfdiskImage(
        "dst.img", 32, "label: dos\\nlabel-id: 0x11111111\\nstart=" + std::to_string(k.start) + ", size=8192, type=83\\n");
    const unsigned long long from = OpenDisk(host, source);
    const unsigned long long to = OpenDisk(host, target);
    ASSERT_EQ(CopyAndCommit(prop_copy_mbr, from, to), 0u) << k.start;
    EXPECT_EQ(Sectors(source, 1, k.last), Sectors(target, 1, k.last)) << k.start;
    EXPECT_NE(Sectors(source, k.last + 1, 1), Sectors(target, k.last + 1, 1)) << k.start;
    // The target keeps its own table; equal signatures stay.
    EXPECT_EQ(HostDriver::SfdiskPartitions(target).front().start, k.start);
    EXPECT_EQ(Signature(target), "0x11111111");
  }
}

TEST_F(DiskCopyTest, TheBootCodeOfTheSourceArrivesByteForByte) {
  const char* bootImg = "/usr/lib/grub/i386-pc/boot.img";
  ASSERT_EQ(Testing::RunShell(std::string("test -r ") + bootImg), 0);
  HostDriver host;
  const std::string source = Source(host, "src.img", "label: dos\\nstart=2048, size=8192, type=83\\n");
  ASSERT_EQ(Testing::RunShell(std::string("dd if=") + bootImg + " of='" + source +
                              "' bs=440 count=1 conv=notrunc status=none"),
            0);
  const std::string target = host.MakeSfdiskImage("dst.img", 32, "label: dos\\nstart=2048, size=8192, type=83\\n");
  const unsigned long long from = OpenDisk(host, source);
  const unsigned long long to = OpenDisk(host, target);
  ASSERT_EQ(CopyAndCommit(prop_copy_mbr_dangerous, from, to), 0u);
  EXPECT_EQ(Testing::RunShell("cmp -n 440 '" + std::string(bootImg) + "' '" + target + "'"), 0);
  // The dangerous variant takes the source's signature.
  EXPECT_EQ(Signature(target), Signature(source));
}

// The dangerous variant brings a source's boot code under a table made for
// the source's partitions: a source that marks no partition active leaves
// none marked, though the target's table had one; one that marks a
// partition leaves the target's flags alone. The other variants never
// touch the flags.
TEST_F(DiskCopyTest, TheDangerousVariantKeepsASourceWithoutAnActivePartitionSo) {
  struct Case {
    da_property property;
    const char* source;
    bool bootable;
  };
  const Case cases[] = {
      {prop_copy_mbr_dangerous, "label: dos\\nstart=2048, size=8192, type=83\\n", false},
      {prop_copy_mbr_dangerous, "label: dos\\nstart=2048, size=8192, type=83, bootable\\n", true},
      {prop_copy_mbr, "label: dos\\nstart=2048, size=8192, type=83\\n", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.source);
    HostDriver host;
    const std::string source = Source(host, "src.img", k.source);
    const std::string target =
        host.MakeSfdiskImage("dst.img", 32, "label: dos\\nstart=2048, size=8192, type=83, bootable\\n");
    const unsigned long long from = OpenDisk(host, source);
    const unsigned long long to = OpenDisk(host, target);
    ASSERT_EQ(CopyAndCommit(k.property, from, to), 0u);
    const std::string table = Testing::Capture("sfdisk -d '" + target + "'");
    EXPECT_EQ(table.find("bootable") != std::string::npos, k.bootable) << table;
    EXPECT_NE(table.find("start=        2048, size=        8192, type=83"), std::string::npos) << table;
    EXPECT_EQ(Testing::RunShell("cmp -n 440 '" + source + "' '" + target + "'"), 0);
  }
}

TEST_F(DiskCopyTest, TheVariantDecidesTheSignatureOfACopiedDisk) {
  struct Case {
    da_property property;
    bool keepsTarget;
  };
  for (const Case& k : {Case{prop_copy_disk_lite, true}, Case{prop_copy_disk_dangerous, false}}) {
    HostDriver host;
    const std::string source = host.MakeSfdiskImage(
        "src.img", 32, "label: dos\\nlabel-id: 0x22222222\\nstart=2048, size=8192, type=83\\nstart=10240, size=8192, type=83\\n");
    ASSERT_EQ(Testing::RunShell("dd if=/dev/urandom of='" + source +
                                "' bs=512 seek=2048 count=16384 conv=notrunc status=none"),
              0);
    const std::string target =
        host.MakeSfdiskImage("dst.img", 32, "label: dos\\nlabel-id: 0x33333333\\nstart=4096, size=4096, type=83\\n");
    const unsigned long long from = OpenDisk(host, source);
    const unsigned long long to = OpenDisk(host, target);
    ASSERT_EQ(CopyAndCommit(k.property, from, to), 0u) << k.property;
    EXPECT_EQ(Signature(target), k.keepsTarget ? "0x33333333" : "0x22222222") << k.property;
    const auto partitions = HostDriver::SfdiskPartitions(target);
    ASSERT_EQ(partitions.size(), 2u);
    EXPECT_EQ(partitions[1].start, 10240u);
    EXPECT_EQ(Sectors(source, 2048, 16384), Sectors(target, 2048, 16384)) << k.property;
  }
}

TEST_F(DiskCopyTest, ASourceOfAnotherSectorSizeIsRefused) {
  HostDriver host;
  const std::string source = host.MakeBlankImage("src.img", 32);
  const std::string target = host.MakeSfdiskImage("dst.img", 32, "label: dos\\nstart=2048, size=8192, type=83\\n");
  const unsigned long long from = OpenDisk(host, source, 4096);
  const unsigned long long to = OpenDisk(host, target);
  for (da_property property : {prop_copy_disk, prop_copy_mbr}) {
    DaSetProperty(prop_cur_disk, to);
    DaSetProperty(property, from);
    EXPECT_EQ(Get(prop_error), 11u) << property;
  }
}

TEST_F(DiskCopyTest, WithEveryLetterTakenCopiedPartitionsGetNone) {
  for (const bool taken : {false, true}) {
    HostDriver host;
    const std::string source =
        host.MakeSfdiskImage("src.img", 32, "label: dos\\nstart=2048, size=8192, type=6\\nstart=10240, size=8192, type=6\\n");
    const std::string target = host.MakeBlankImage("dst.img", 32);
    const unsigned long long from = OpenDisk(host, source);
    const unsigned long long to = OpenDisk(host, target);
    stddisk* disk = GetDiskById(static_cast<unsigned int>(to));
    ASSERT_NE(disk, nullptr);
    if (taken) disk->GetComputer()->SetCurrentFreeLetters(0);
    DaSetProperty(prop_tmp, 0);
    DaSetProperty(prop_cur_disk, to);
    DaSetProperty(prop_copy_disk, from);
    ASSERT_EQ(Get(prop_error), 0u);
    unsigned int partitions = 0, lettered = 0;
    for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext()) {
      if (!h->IsPartition()) continue;
      ++partitions;
      if (h->GetVolLetter() != 0) ++lettered;
    }
    EXPECT_EQ(partitions, 2u);
    EXPECT_EQ(lettered, taken ? 0u : 2u);
  }
}

std::vector<unsigned int> g_failedProperties;
void RecordError(unsigned int, unsigned int, da_property property, const Common::Error&, bool) {
  g_failedProperties.push_back(property);
}

// A sector of the source that cannot be read is never copied from what the
// buffer held before: the copy fails (error 8, the error callback told) and
// a disk copy leaves the target cleared.
TEST_F(DiskCopyTest, ASourceSectorThatCannotBeReadFailsTheCopy) {
  struct Case {
    da_property property;
    unsigned long long failing;  // a boot-track sector; the logical partition's table
  };
  DaSetErrorCallBack(&RecordError);
  for (const Case& k : {Case{prop_copy_mbr, 5}, Case{prop_copy_disk, 18432}}) {
    g_failedProperties.clear();
    HostDriver host;
    const std::string source = Source(host, "src.img",
                                      "label: dos\\nstart=2048, size=8192, type=83\\nstart=18432, size=8192, type=5\\n"
                                      "start=20480, size=4096, type=83\\n");
    const std::string target = host.MakeSfdiskImage("dst.img", 32, "label: dos\\nstart=2048, size=8192, type=83\\n");
    auto state = std::make_shared<Testing::FileEmulatedComputerReader::State>();
    const unsigned long long from = OpenDisk(host, source, 512, state);
    const unsigned long long to = OpenDisk(host, target);
    (*state->failReadSector)[1] = k.failing;
    EXPECT_EQ(CopyAndCommit(k.property, from, to), 8u) << k.property;
    ASSERT_EQ(g_failedProperties.size(), 1u) << k.property;
    EXPECT_EQ(g_failedProperties[0], k.property == prop_copy_mbr ? prop_copy_mbr : prop_copy_disk);
    if (k.property == prop_copy_disk) {
      EXPECT_TRUE(HostDriver::SfdiskPartitions(target).empty());
    }
  }
  DaSetErrorCallBack(nullptr);
}

// A partition whose processor refuses it is stored sector by sector; the
// disk copy from the archive gives it back as it was.
TEST_F(DiskCopyTest, APartitionItsProcessorRefusedComesBackSectorForSector) {
  using Refusing = Testing::TestProcessor<9>;
  Refusing::Installer installer;
  Refusing::Script() = Testing::TestProcessorScript();
  Refusing::Script().blockCount = 16384 / Refusing::Script().blockSectors;
  // It knows the partition's file system but not its version. (A processor
  // that took it would take the whole disk for an unpartitioned volume.)
  Refusing::Script().superblockError =
      resizer::ErrorInSuperblock(COMMON_LOCATION, resizer::UnsupportedFSVersion::kCode, TEXT_RESERR_UnsupportedFSVersion);
  HostDriver host;
  const std::string source =
      host.MakeSfdiskImage("src.img", 32, "label: dos\\nstart=2048, size=16384, type=83\\nstart=20480, size=8192, type=83\\n");
  ASSERT_EQ(Testing::RunShell("dd if=/dev/urandom of='" + source + "' bs=512 seek=2048 count=26624 conv=notrunc status=none"),
            0);
  da_computer* computer = host.OpenEmulated({source});
  ASSERT_NE(computer, nullptr);
  const std::string bytes = host.BackupComputer(computer);
  ASSERT_FALSE(bytes.empty());
  // The backup met the refusal: the partition's record holds the
  // processor's error.
  holder* first = computer->GetDisks().GetFirst()->GetHolderList().GetFirst();
  while (first && !first->IsPartition()) first = first->GetNext();
  ASSERT_NE(first, nullptr);
  real_fs* record = real_fs::Detect(first, nullptr, false, nullptr, 0, 0);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Error.GetCode(), resizer::UnsupportedFSVersion::kCode);
  computer->Destroy();

  const std::string target = host.MakeBlankImage("dst.img", 32);
  const unsigned long long to = OpenDisk(host, target);
  const unsigned int archive = host.OpenArchiveByProperty(bytes);
  ASSERT_NE(archive, 0u);
  DaSetProperty(prop_cur_disk, 0);
  DaSetProperty(prop_disk_next, 0);
  const unsigned long long from = Get(prop_cur_disk);
  ASSERT_NE(from, 0u);
  ASSERT_EQ(CopyAndCommit(prop_copy_disk_dangerous, from, to), 0u);
  EXPECT_EQ(Sectors(source, 2048, 16384), Sectors(target, 2048, 16384));
  EXPECT_EQ(Sectors(source, 20480, 8192), Sectors(target, 20480, 8192));
  EXPECT_EQ(HostDriver::SfdiskPartitions(target).size(), 2u);
}

}  // namespace

namespace disk_copy_test {

// A partition copied alone onto another disk: the disk that received it
// came from the source's disk, which the boot repair reads from the disk's
// restored identifier (without it, the repair maps the disk onto itself).
TEST_F(DiskCopyTest, APartitionCopiedOntoAnotherDiskNamesTheSourceDiskAsItsOrigin) {
  HostDriver host;
  const std::string source = Source(host, "src.img", "label: dos\\nstart=2048, size=8192, type=83\\n");
  const std::string target = host.MakeBlankImage("dst.img", 32);
  const unsigned long long from = OpenDisk(host, source);
  const unsigned long long to = OpenDisk(host, target);
  DaSetProperty(prop_tmp, 0);
  DaSetProperty(prop_cur_disk, to);
  DaSetProperty(prop_disk_init, 1);
  ASSERT_EQ(Get(prop_error), 0u);
  DaSetProperty(prop_cur_disk, from);
  DaSetProperty(prop_find_interior, 2048);
  ASSERT_EQ(Get(prop_error), 0u);
  DaSetProperty(prop_copy, 0);
  ASSERT_EQ(Get(prop_error), 0u);
  DaSetProperty(prop_disk, to);
  ASSERT_EQ(Get(prop_error), 0u);
  DaCommit();
  ASSERT_EQ(Get(prop_error), 0u);
  EXPECT_EQ(Sectors(source, 2048, 8192), Sectors(target, 2048, 8192));
  DaSetProperty(prop_cur_disk, to);
  EXPECT_EQ(Get(prop_disk_restored), from);
  DaSetProperty(prop_cur_disk, from);
  EXPECT_EQ(Get(prop_disk_restored), 0u);
}

// A begin is a desired value that the placement fits onto the target: a
// start the partition cannot take (it would end past the disk) moves it
// to the last start it fits at and the write answers 0. For a partition
// that runs to the end of the disk that is its old start: the "too small
// target keeps the old start, error 0" of a restore through these
// properties. The commit writes the placement as it reads back, so a
// caller compares what it reads with what it asked for (the host's restore
// checks its plan against the target before anything is queued).
TEST_F(DiskCopyTest, ABeginTheTargetCannotHoldIsMovedToTheLastStartThatFitsAndReadsBack) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext2", "e2fsck"}), "");
  struct Row {
    unsigned long long sectors;  // of the stored partition, from 2048 on
    unsigned long long begin;    // asked for
    unsigned long long placed;   // where it is written
  };
  const Row rows[] = {{63488, 4096, 2048}, {40960, 30000, 65536 - 40960}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sectors);
    HostDriver host;
    const std::string source = host.MakeSfdiskImage(
        "src.img", 32, "label: dos\\nstart=2048, size=" + std::to_string(row.sectors) + ", type=83\\n");
    ASSERT_EQ(Testing::RunShell("mkfs.ext2 -q -F -E offset=1048576 '" + source + "' " + std::to_string(row.sectors / 2) + "k"), 0);
    std::string bytes;
    {
      da_computer* computer = host.OpenEmulated({source});
      ASSERT_NE(computer, nullptr);
      bytes = host.BackupComputer(computer);
      ASSERT_FALSE(bytes.empty());
    }
    const std::string target = host.MakeSfdiskImage("dst.img", 32, "label: dos\\n");
    const unsigned long long to = OpenDisk(host, target);
    const unsigned int archive = host.OpenArchiveByProperty(bytes);
    ASSERT_NE(archive, 0u);
    DaSetProperty(prop_tmp, 0);
    DaSetProperty(prop_computer, archive);
    DaSetProperty(prop_archive_pit_cur, 0);
    DaSetProperty(prop_disk_next, 0);
    DaSetProperty(prop_find_interior, 2048);
    ASSERT_EQ(Get(prop_error), 0u);
    DaSetProperty(prop_copy, 0);
    DaSetProperty(prop_disk, to);
    ASSERT_EQ(Get(prop_error), 0u);
    DaSetProperty(prop_begin, 2048);
    ASSERT_EQ(Get(prop_error), 0u);
    const unsigned long long size = Get(prop_size);
    ASSERT_EQ(size, row.sectors);
    DaSetProperty(prop_begin, row.begin);
    EXPECT_EQ(Get(prop_error), 0u);
    EXPECT_EQ(Get(prop_begin), row.placed);
    EXPECT_EQ(Get(prop_size), size);
    DaSetProperty(prop_tmp, 1);
    DaCommit();
    ASSERT_EQ(Get(prop_error), 0u);
    const std::vector<Testing::ToolPartition> written = HostDriver::SfdiskPartitions(target);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].start, row.placed);
    EXPECT_EQ(written[0].size, size);
    EXPECT_EQ(Testing::RunShell("e2fsck -fn '" + target + "?offset=" + std::to_string(row.placed * 512) + "' >/dev/null 2>&1"), 0);
    DaCleanup();
    DaStartup(0x1210);
    DaEnableResizer();
  }
}

// A target too small for the partition at any start refuses the copy
// itself, and a commit writes nothing onto it.
TEST_F(DiskCopyTest, ATargetTooSmallForThePartitionRefusesTheCopyAndStaysUntouched) {
  HostDriver host;
  const std::string source = Source(host, "src.img", "label: dos\\nstart=2048, size=63488, type=83\\n");
  const std::string small = host.MakeBlankImage("small.img", 16);
  const unsigned long long from = OpenDisk(host, source);
  const unsigned long long tooSmall = OpenDisk(host, small);
  const std::string untouched = Sectors(small, 0, 32768);
  DaSetProperty(prop_tmp, 0);
  DaSetProperty(prop_cur_disk, from);
  DaSetProperty(prop_find_interior, 2048);
  DaSetProperty(prop_copy, 0);
  DaSetProperty(prop_disk, tooSmall);
  EXPECT_NE(Get(prop_error), 0u);
  DaCommit();
  EXPECT_EQ(Sectors(small, 0, 32768), untouched);
}

}  // namespace
