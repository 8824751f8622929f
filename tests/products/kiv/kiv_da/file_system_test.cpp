// What the model reads from file systems: the data start of FAT (against
// fsck.fat) and the Linux root test over ext4 images.

#include <gtest/gtest.h>

#include <string>

#include "products/kiv/kiv_da/iteration.h"
#include "testing/boot_model.h"
#include "testing/mount_standin.h"
#include "testing/temp_dir.h"

namespace file_system_test {

using Testing::BootModel;
using Testing::BootModelComputer;
using Testing::BootModelPartition;

std::string Shell(const std::string& command) {
  int status = -1;
  std::string out = Testing::Capture(command, &status);
  EXPECT_EQ(status, 0) << command;
  return out;
}

// "Data area starts at byte N (sector S)": S.
unsigned long long DataSector(const std::string& fsckOutput) {
  const std::string key = "Data area starts at byte ";
  const auto at = fsckOutput.find(key);
  if (at == std::string::npos) return ~0ull;
  const auto sector = fsckOutput.find("(sector ", at);
  return sector == std::string::npos ? ~0ull : std::stoull(fsckOutput.substr(sector + 8));
}

// A disk with a FAT16 and a FAT32 partition, each first made as a file
// system image so that fsck.fat reads it on its own.
TEST(FsStartSector, FatAgainstFsckFat) {
  ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "mkfs.fat", "fsck.fat"}), "");
  Testing::TempDir dir;
  const std::string disk = dir.Join("disk.img");
  struct Fs {
    const char* option;
    unsigned long long begin;
    unsigned long long sectors;
    int fsType;
    std::string image;
  };
  Fs systems[] = {{"-F 16", 2048, 40 * 2048, 12, dir.Join("fat16.img")},
                  {"-F 32", 2048 + 40 * 2048, 72 * 2048, 13, dir.Join("fat32.img")}};
  Shell("truncate -s 120M " + disk);
  Shell("printf '2048,81920,6\\n83968,147456,c\\n' | sfdisk -q " + disk);
  for (const Fs& fs : systems) {
    Shell("truncate -s " + std::to_string(fs.sectors * 512) + " " + fs.image);
    Shell(std::string("mkfs.fat ") + fs.option + " " + fs.image + " >/dev/null");
    Shell("dd if=" + fs.image + " of=" + disk + " bs=512 seek=" + std::to_string(fs.begin) +
        " conv=notrunc status=none");
  }
  BootModelComputer computer;
  computer.disks.push_back(Testing::DiskRowFromImage(disk));
  ASSERT_EQ(computer.disks[0].partitions.size(), 2u);
  for (unsigned int i = 0; i < 2; ++i) {
    SCOPED_TRACE(systems[i].option);
    BootModelPartition& row = computer.disks[0].partitions[i];
    ASSERT_EQ(row.begin, systems[i].begin);
    ASSERT_TRUE(Testing::ReadFatGeometry(disk, row));
    EXPECT_EQ(row.fs, systems[i].fsType);
  }
  BootModel model({computer});
  for (unsigned int i = 0; i < 2; ++i) {
    SCOPED_TRACE(systems[i].option);
    const unsigned long long expected = DataSector(Shell("fsck.fat -vn " + systems[i].image));
    EXPECT_EQ(model.Partition(0, 0, i)->GetFsStartSector(), expected);
  }
  // FAT32 keeps its root directory in the data area: no root term.
  auto fat32 = model.Partition(0, 0, 1);
  EXPECT_EQ(fat32->GetFsStartSector(), fat32->GetBootSize() + fat32->GetFatSize() * fat32->GetFatCnt());
}

TEST(FsStartSector, ZeroOffFat) {
  for (int fs : {0, 4, 5, 6, 7, 10, 11, 15}) {
    SCOPED_TRACE(fs);
    BootModelComputer computer;
    computer.disks.resize(1);
    BootModelPartition row;
    row.fs = fs;
    // FAT fields that other file systems leave as they please.
    row.bootSectors = 32;
    row.fatSize = 100;
    row.fatCount = 2;
    row.rootEntries = 512;
    computer.disks[0].partitions.push_back(row);
    BootModel model({computer});
    EXPECT_EQ(model.Partition(0, 0, 0)->GetFsStartSector(), 0u);
  }
}

// Until the program's own ext driver mounts the image, the stand-in serves
// the image's files, copied out with debugfs.
class LinuxRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext4", "debugfs"}), "");
  }
  // An ext4 image of `tree` (made with mkfs.ext4 -d), its files copied out
  // and served by the stand-in as partition `id`.
  std::shared_ptr<Testing::MountStandinVolume> Volume(unsigned int id, bool withIssue) {
    const std::string tree = m_dir.Join("tree" + std::to_string(id));
    const std::string image = m_dir.Join("ext" + std::to_string(id) + ".img");
    const std::string copy = m_dir.Join("copy" + std::to_string(id));
    Shell("mkdir -p " + tree + "/etc " + copy);
    Shell("echo 'Debian GNU/Linux 12' > " + tree + (withIssue ? "/etc/issue" : "/etc/os-release"));
    Shell("truncate -s 8M " + image + " && mkfs.ext4 -q -d " + tree + " " + image);
    Shell("debugfs -R 'rdump / " + copy + "' " + image + " 2>/dev/null");
    return m_mounts.Add(id, Testing::MountStandinVolume::Kind::kOwnDriver, copy);
  }

  Testing::TempDir m_dir;
  Testing::MountStandin m_mounts;
};

TEST_F(LinuxRoot, EtcIssueMakesARoot) {
  auto root = Volume(5, true);
  auto other = Volume(6, false);
  BootModelComputer computer;
  computer.disks.resize(1);
  for (unsigned int id : {5u, 6u, 0u}) {
    BootModelPartition row;
    row.fs = 4;
    row.mountId = id;
    computer.disks[0].partitions.push_back(row);
  }
  BootModel model({computer});
  EXPECT_TRUE(kiv::IsLinuxRootPartition(model.Partition(0, 0, 0).get()));
  EXPECT_FALSE(kiv::IsLinuxRootPartition(model.Partition(0, 0, 1).get()));
  EXPECT_FALSE(kiv::IsLinuxRootPartition(model.Partition(0, 0, 2).get())) << "cannot be mounted";
  m_mounts.FailNextMounts(1);
  EXPECT_FALSE(kiv::IsLinuxRootPartition(model.Partition(0, 0, 0).get())) << "the mount fails";
  EXPECT_FALSE(kiv::IsLinuxRootPartition(nullptr));

  EXPECT_EQ(model.State().mounts, 2);
  EXPECT_EQ(model.State().dismounts, model.State().mounts) << "every root is sent DMNT";
  EXPECT_EQ(root->mountedRoots, 0);
  EXPECT_EQ(other->mountedRoots, 0);
  EXPECT_EQ(model.Live(), 0);
}

}  // namespace
