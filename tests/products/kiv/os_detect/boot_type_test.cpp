#include "products/kiv/os_detect/boot_type.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "grub_parser/uefi/bootvars/variable.h"
#include "products/kiv/os_detect/single_os_letter_setter.h"
#include "testing/boot_model.h"
#include "testing/mount_standin.h"
#include "testing/temp_dir.h"

namespace boot_type_test {

using Common::WString;

WString W(const std::string& text) { return Common::Utf8ToWString(text); }

constexpr unsigned int kMountId = 11;

// A Windows in \Windows of one partition of the file system `fs`.
struct Installation {
  explicit Installation(int fs) {
    m_mounts.Add(kMountId, Testing::MountStandinVolume::Kind::kSystem, m_dir.Join("vol"));
    Testing::BootModelDisk disk;
    disk.id = 10;
    disk.sectors = 4096;
    Testing::BootModelPartition p;
    p.begin = 2048;
    p.size = 2048;
    p.id = 100;
    p.fs = fs;
    p.mountId = kMountId;
    disk.partitions.push_back(p);
    Testing::BootModelComputer c;
    c.id = 1;
    c.disks.push_back(disk);
    m_model = std::make_unique<Testing::BootModel>(std::vector<Testing::BootModelComputer>{c});
    std::unique_ptr<kiv::partition_info> part = m_model->Partition(0, 0, 0);
    os.SetBootPartition(*part);
    os.SetSystemPartition(*part);
    os.SetSystemRoot(W("Windows"));
  }
  void Make(const std::string& dirs) { ASSERT_EQ(Testing::RunShell("mkdir -p " + m_dir.Join("vol/" + dirs)), 0); }

  Testing::TempDir m_dir;
  Testing::MountStandin m_mounts;
  std::unique_ptr<Testing::BootModel> m_model;
  kiv::os_info_impl os{kiv_api::os_nt7};
};

TEST(BootType, UefiNeedsBootEfiBelowTheSystemRootAndAFat32BootPartition) {
  struct Row {
    int fs;
    const char* dirs;
    bool bootable;
    bool uefi;
  } rows[] = {
      {13, "Windows/Boot/EFI", true, true},
      {13, "Windows/Boot/PCAT", false, false},
      // A BIOS installation with the UEFI files present.
      {10, "Windows/Boot/EFI", true, false},
  };
  for (const Row& row : rows) {
    Installation windows(row.fs);
    windows.Make(row.dirs);
    bool bootable = !row.bootable, uefi = !row.uefi;
    EXPECT_TRUE(kiv::CheckUefiBootability(windows.os, bootable).IsSuccess()) << row.dirs;
    EXPECT_EQ(bootable, row.bootable) << row.dirs;
    EXPECT_TRUE(kiv::CheckBootType(windows.os, uefi).IsSuccess());
    EXPECT_EQ(uefi, row.uefi) << row.fs << " " << row.dirs;
    EXPECT_TRUE(kiv::CheckBiosBootability(windows.os, bootable).IsSuccess());
    EXPECT_TRUE(bootable);
  }
  // Not of the NT family.
  Installation linux(13);
  linux.Make("Windows/Boot/EFI");
  linux.os.SetOsType(kiv_api::os_linux);
  bool bootable = true;
  EXPECT_EQ(kiv::CheckUefiBootability(linux.os, bootable).GetCode(), 0x39000Fu);
  EXPECT_FALSE(bootable);
  // No system root folder.
  Installation missing(13);
  missing.Make("Other");
  bootable = true;
  EXPECT_TRUE(kiv::CheckUefiBootability(missing.os, bootable).Failed());
  EXPECT_FALSE(bootable);
}

TEST(BootType, TheRunningSystemFollowsTheFirmwareVariables) {
  Testing::TempDir store;
  Installation windows(13);
  std::unique_ptr<kiv::computer_info> computer = windows.m_model->Computer(0);
  EXPECT_EQ(kiv::DetectLiveWindows(computer.get()), nullptr);
  EXPECT_EQ(kiv::DetectLiveWindows(static_cast<const kiv::computers_workspace*>(nullptr)), nullptr);
  const std::string previous = Uefi::GetVariablesDirectory();
  bool uefi = true;
  Uefi::SetVariablesDirectory(store.Join("missing"));
  EXPECT_TRUE(kiv::CheckCurrentOsBootType(*computer, uefi).IsSuccess());
  EXPECT_FALSE(uefi);
  Uefi::SetVariablesDirectory(store.Path());
  EXPECT_TRUE(kiv::CheckCurrentOsBootType(*computer, uefi).IsSuccess());
  EXPECT_TRUE(uefi);
  Uefi::SetVariablesDirectory(previous);
}

TEST(SingleOsLetters, OnlyUpperCaseCToZBeginAUsableMountPoint) {
  struct Row {
    const char* mountPoint;
    bool valid;
    char letter;
  } rows[] = {
      {"C:\\", true, 'C'}, {"Z:\\", true, 'Z'}, {"E:\\data\\", true, 'E'}, {"a:\\", false, 'a'},
      {"B:\\", false, 'B'}, {"c:\\", false, 'c'}, {"/boot", false, '/'},  {"", false, 0},
  };
  for (const Row& row : rows) {
    char letter = 0;
    EXPECT_EQ(kiv::ObtainLetterFromMountPoint(W(row.mountPoint), letter).IsSuccess(), row.valid) << row.mountPoint;
    EXPECT_EQ(letter, row.letter) << row.mountPoint;
    if (!row.valid) {
      EXPECT_EQ(kiv::ObtainLetterFromMountPoint(W(row.mountPoint), letter).GetCode(), 0x390021u);
    }
  }
  EXPECT_TRUE(kiv::IsLetterValid('C'));
  EXPECT_TRUE(kiv::IsLetterValid('Z'));
  EXPECT_FALSE(kiv::IsLetterValid('B'));
  EXPECT_FALSE(kiv::IsLetterValid('['));
  EXPECT_FALSE(kiv::IsLetterValid('d'));
}

// Without engine computers nothing matches: an answer, not an exception,
// and the setter is then not used.
TEST(SingleOsLetters, InitWithoutAMatchingComputerAnswersAndKeepsNothing) {
  kiv::SingleOsLetterSetterImpl setter;
  EXPECT_EQ(setter.Init(nullptr).GetCode(), 0x600005u);
  unsigned long letters = 0xFFFFFF;
  setter.FixFreeLetters(letters);
  EXPECT_EQ(letters, 0xFFFFFFul);
  EXPECT_TRUE(setter.Stored().empty());
  // The installed one is what the classic model gets.
  EXPECT_EQ(DaGetSingleOsLetterSetter(), &kiv::InstalledSingleOsLetterSetter());
}

}  // namespace
