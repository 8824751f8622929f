#include "products/kiv/os_detect/os_for_backup.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "da_api/da_interface.h"
#include "da_api/da_property.h"
#include "products/kiv/kiv_api/os_type.h"
#include "products/kiv/kiv_da/da1.h"
#include "products/kiv/os_detect/single_os_letter_setter.h"
#include "fdisk/computer_list.h"
#include "fdisk/holder.h"
#include "fdisk/holder_lookup.h"
#include "testing/host_driver.h"
#include "testing/temp_dir.h"
#include "tests/products/kiv/os_detect/detect_fixture.h"
#include "tests/products/kiv/os_detect/linux_fixtures.h"

namespace {

using namespace LinuxTest;

constexpr const char* kRoot = "3c3c3c3c-aaaa-4bbb-8ccc-0123456789ab";

std::vector<unsigned long long> Saved() {
  std::vector<unsigned long long> values;
  for (da_property p : {prop_archive_pit_cur, prop_computer, prop_cur_disk, prop_begin, prop_sort_letters,
                        prop_sort_numbers})
    values.push_back(DaGetProperty(p));
  return values;
}

// An emulated computer of the engine over an MBR disk whose boot code is
// GRUB's and whose ext4 root it boots.
class OsListing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "mkfs.ext4", "grub-script-check", "grub-mkimage"}), "");
    KeepDrivers();
    DaStartup(0x1210);
    const std::string cfg = Grub2Menu({std::string("linux /boot/vmlinuz root=UUID=") + kRoot + " ro quiet"});
    const std::string tree = m_dir.Join("root");
    MakeTree(tree, true, {{"boot/grub/grub.cfg", cfg}, {"boot/vmlinuz", "kernel"}});
    const std::string volume = m_dir.Join("root.ext4");
    MakeExt4(volume, 8192, kRoot, "root", tree);
    m_disk = m_dir.Join("mbr.img");
    ASSERT_EQ(Testing::RunShell("truncate -s 8M " + m_disk + " && printf '2048,8192,83,*\\n' | sfdisk -q " + m_disk),
              0);
    Place(volume, m_disk, 2048);
    InstallGrubPc(m_disk, 1, m_dir.Path());
  }

  void TearDown() override { DaCleanup(); }

  Testing::TempDir m_dir;
  std::string m_disk;
  Testing::HostDriver m_host;
};

TEST_F(OsListing, TheRecordsCarryEngineIdsAndThePropertiesComeBack) {
  const unsigned int id = m_host.OpenEmulatedByProperty({m_disk});
  ASSERT_NE(id, 0u);
  // The engine id of the one partition, as the model gives it.
  unsigned long long partition = 0, disk = 0;
  {
    std::unique_ptr<kiv::computer_info> computer = kiv::da1_object_creator_impl::Instance().CreateComputer(id);
    ASSERT_TRUE(computer);
    std::unique_ptr<kiv::disk_iterator> disks = computer->GetIterator();
    ASSERT_TRUE(disks && disks->IsValid());
    std::unique_ptr<kiv::disk_info> d = disks->GetObject();
    disk = dynamic_cast<const kiv::da1_disk_info&>(*d).Handle();
    std::unique_ptr<kiv::partition_iterator> parts = d->GetIterator();
    ASSERT_TRUE(parts && parts->IsValid());
    std::unique_ptr<kiv::partition_info> p = parts->GetObject();
    partition = dynamic_cast<const kiv::da1_partition_info&>(*p).Handle();
  }

  const std::vector<unsigned long long> before = Saved();
  auto check = [&](const std::list<operating_system>& found, const char* entry) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(Saved(), before);
    ASSERT_EQ(found.size(), 2u);
    // What was in the list stays, first.
    EXPECT_EQ(found.front().name, Common::Utf8ToWString("earlier"));
    const operating_system& linux = found.back();
    EXPECT_EQ(linux.name, kiv_api::GetDisplayOsName(kiv_api::os_type(linux.os_type)));
    EXPECT_EQ(linux.os_type, 49u);
    EXPECT_EQ(linux.boot_partition, partition);
    EXPECT_EQ(linux.system_partition, partition);
  };
  operating_system earlier;
  earlier.name = Common::Utf8ToWString("earlier");
  {
    std::list<operating_system> found{earlier};
    DetectOperatingSystemsOnComputer(id, found);
    check(found, "computer");
  }
  {
    std::list<operating_system> found{earlier};
    DetectOperatingSystemsOnComputer(id, kNoPointInTime, found);
    check(found, "computer and no point in time");
  }
  {
    std::list<operating_system> found{earlier};
    DetectOperatingSystemsOnComputerContainsPartition(partition, found);
    check(found, "partition");
  }
  {
    std::list<operating_system> found{earlier};
    DetectOperatingSystemsOnComputerContainsDisk(disk, found);
    check(found, "disk");
  }
}

// The setter over the engine: one Linux whose mount points are paths. Init
// finds the computer and its single system; no letter is taken or given.
TEST_F(OsListing, TheSingleLinuxGivesTheSetterNoLetters) {
  const unsigned int id = m_host.OpenEmulatedByProperty({m_disk});
  ASSERT_NE(id, 0u);
  da_computer* classic = GetComputerById(id);
  ASSERT_NE(classic, nullptr);
  kiv::SingleOsLetterSetterImpl setter;
  ASSERT_EQ(setter.Init(classic).GetCode(), 0u);
  for (const auto& mounted : setter.Stored()) EXPECT_EQ(mounted->GetMountPoint()[0], u'/');
  unsigned long letters = 0xFFFFFF;
  setter.FixFreeLetters(letters);
  EXPECT_EQ(letters, 0xFFFFFFul);
  unsigned long long partition = 0;
  {
    std::unique_ptr<kiv::computer_info> computer = kiv::da1_object_creator_impl::Instance().CreateComputer(id);
    std::unique_ptr<kiv::partition_iterator> parts = computer->GetIterator()->GetObject()->GetIterator();
    partition = dynamic_cast<const kiv::da1_partition_info&>(*parts->GetObject()).Handle();
  }
  holder* h = GetHolderById(static_cast<unsigned int>(partition));
  ASSERT_NE(h, nullptr);
  char letter = 0;
  EXPECT_EQ(setter.GetHolderLetter(h, letter).GetCode(), 0x390021u);
  EXPECT_EQ(letter, 0);
}

// Two disks, each starting its own Linux: not a single system, so the
// setter is not used and keeps what it had.
TEST_F(OsListing, TwoSystemsAreNotASingleOne) {
  const std::string second = m_dir.Join("second.img");
  ASSERT_EQ(Testing::RunShell("cp " + m_disk + " " + second), 0);
  const unsigned int id = m_host.OpenEmulatedByProperty({m_disk, second});
  ASSERT_NE(id, 0u);
  std::list<operating_system> found;
  DetectOperatingSystemsOnComputer(id, found);
  // Each GRUB finds the root (same UUID) on both disks.
  ASSERT_GE(found.size(), 2u);
  kiv::SingleOsLetterSetterImpl setter;
  EXPECT_EQ(setter.Init(GetComputerById(id)).GetCode(), 0x390008u);
  EXPECT_TRUE(setter.Stored().empty());
}

}  // namespace
