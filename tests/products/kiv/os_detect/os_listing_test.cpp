#include "products/kiv/os_detect/os_for_backup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "da_api/da_interface.h"
#include "da_api/da_property.h"
#include "da_api/archive_computer.h"
#include "da_api/da_tokens.h"
#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/holder.h"
#include "fdisk/holder_lookup.h"
#include "products/kiv/cfg_os/mount_points.h"
#include "products/kiv/kiv_api/os_type.h"
#include "products/kiv/kiv_da/da1.h"
#include "products/kiv/os_detect/single_os_letter_setter.h"
#include "testing/classic_local_computer.h"
#include "testing/driver_archive.h"
#include "testing/host_driver.h"
#include "testing/temp_dir.h"
#include "tests/products/kiv/cfg_os/vista_bmgr/bcd_fixture.h"
#include "tests/products/kiv/cfg_os/windows_ntfs_disk.h"
#include "tests/products/kiv/os_detect/detect_fixture.h"
#include "tests/products/kiv/os_detect/linux_fixtures.h"

namespace os_listing_test {

using namespace LinuxTest;

constexpr const char* kRoot = "3c3c3c3c-aaaa-4bbb-8ccc-0123456789ab";

std::vector<unsigned long long> Saved() {
  std::vector<unsigned long long> values;
  for (da_property p :
       {prop_archive_pit_cur, prop_computer, prop_cur_disk, prop_begin, prop_sort_letters, prop_sort_numbers})
    values.push_back(DaGetProperty(p));
  return values;
}

// The boot manager, its store (one Windows 7 of the first partition) and a
// Windows 10 kernel, put on the Windows partition of the small NTFS disk,
// whose boot code then names BOOTMGR.
std::function<std::string(const std::string&)> WindowsBootFiles(const Testing::TempDir& dir) {
  // The engine tells NTFS partitions by its file-system processors.
  DaEnableResizer();
  // The reader over MountedDevices registers itself at load; this binary
  // links it only when something names it.
  EXPECT_NE(dynamic_cast<kiv::MountedDevicesMountPointReader*>(kiv::CreateMountPointReader().get()), nullptr);
  BcdTest::Reg reg;
  BcdTest::AddBootmgr(reg, {BcdTest::kWindows});
  BcdTest::AddWindows(reg, WindowsNtfsDisk::kSignature, WindowsNtfsDisk::kFirst * 512);
  const std::string bcd = dir.Join("BCD");
  BcdTest::MakeStore(bcd, reg);
  const std::string bootmgr = dir.Join("bootmgr");
  DetectTest::Spit(bootmgr, std::string(4096, 'B'));
  const std::string kernel = DetectTest::Kernel(10, 0);
  return [=](const std::string& part) {
    // The boot code names its loader, as the boot manager's own does.
    return " && printf BOOTMGR | dd of=" + Q(part) + " bs=1 seek=416 conv=notrunc status=none && ntfscp -q " + Q(part) + " " + Q(bootmgr) + " bootmgr && ntfscp -q " + Q(part) + " " + Q(bcd) +
           " Boot/BCD && ntfscp -q " + Q(part) + " " + Q(kernel) + " Windows/System32/ntoskrnl.exe";
  };
}

// The engine ids of a computer's partitions by disk index and begin, as
// the engine's own id property gives them for the partition at that place
// (the model's handles must agree). Moves the engine's selection.
std::map<std::pair<unsigned int, unsigned long long>, unsigned long long> EngineIds(unsigned int computerId) {
  std::map<std::pair<unsigned int, unsigned long long>, unsigned long long> ids;
  std::unique_ptr<kiv::computer_info> computer = kiv::da1_object_creator_impl::Instance().CreateComputer(computerId);
  unsigned int d = 0;
  for (auto disks = computer->GetIterator(); disks && disks->IsValid(); disks->Next(), ++d) {
    std::unique_ptr<kiv::disk_info> disk = disks->GetObject();
    const unsigned long long diskId = dynamic_cast<const kiv::da1_disk_info&>(*disk).Handle();
    for (auto parts = disk->GetIterator(); parts && parts->IsValid(); parts->Next()) {
      std::unique_ptr<kiv::partition_info> p = parts->GetObject();
      DaSetProperty(prop_computer, computerId);
      DaSetProperty(prop_cur_disk, diskId);
      DaSetProperty(prop_find_interior, p->GetBegin());
      const unsigned long long id = DaGetProperty(prop_id);
      EXPECT_EQ(id, dynamic_cast<const kiv::da1_partition_info&>(*p).Handle()) << p->GetBegin();
      ids[{d, p->GetBegin()}] = id;
    }
  }
  return ids;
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

// The Windows of the NTFS disk beside the GRUB disk: both listed, each
// with the engine ids of its partitions, by every entry point.
TEST_F(OsListing, WindowsAndLinuxOnTwoDisksAreListedWithEngineIds) {
  ASSERT_EQ(Testing::MissingPrograms(
                {"mkntfs", "ntfscp", "ntfs-3g", "hivexsh", "x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-windres"}),
            "");
  BcdTest::NeedHiveTools();
  Testing::TempDir windows;
  const std::string image =
      WindowsNtfsDisk::MakeDisk(windows, WindowsNtfsDisk::Layout().FirstExtra(WindowsBootFiles(windows)));
  const unsigned int id = m_host.OpenEmulatedByProperty({m_disk, image});
  ASSERT_NE(id, 0u);
  auto ids = EngineIds(id);
  const unsigned long long linuxPart = ids[{0, 2048}], windowsPart = ids[{1, WindowsNtfsDisk::kFirst}];
  ASSERT_NE(linuxPart, 0u);
  ASSERT_NE(windowsPart, 0u);

  const std::vector<unsigned long long> before = Saved();
  auto check = [&](const std::list<operating_system>& found, const char* entry) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(Saved(), before);
    std::map<std::string, operating_system> byName;
    for (const operating_system& os : found) byName[Common::WStringToUtf8(os.name)] = os;
    ASSERT_EQ(found.size(), 2u);
    ASSERT_EQ(byName.count("Windows 7"), 1u);
    const operating_system& win = byName["Windows 7"];
    EXPECT_EQ(win.os_type, 23u);
    EXPECT_EQ(win.boot_partition, windowsPart);
    EXPECT_EQ(win.system_partition, windowsPart);
    EXPECT_EQ(Common::WStringToUtf8(win.system_root), "Windows");
    const std::string linuxName = Common::WStringToUtf8(kiv_api::GetDisplayOsName(kiv_api::os_type(49)));
    ASSERT_EQ(byName.count(linuxName), 1u);
    EXPECT_EQ(byName[linuxName].system_partition, linuxPart);
  };
  {
    std::list<operating_system> found;
    DetectOperatingSystemsOnComputer(id, found);
    check(found, "computer");
  }
  {
    std::list<operating_system> found;
    DetectOperatingSystemsOnComputerContainsPartition(windowsPart, found);
    check(found, "partition");
  }
}

// One Windows whose hive gives its partitions C and E: the setter keeps
// both letters from the refresh's free ones and answers them per holder.
TEST_F(OsListing, TheSingleWindowsGivesTheSetterItsOwnLetters) {
  ASSERT_EQ(Testing::MissingPrograms(
                {"mkntfs", "ntfscp", "ntfs-3g", "hivexsh", "x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-windres"}),
            "");
  BcdTest::NeedHiveTools();
  Testing::TempDir windows;
  const std::string image =
      WindowsNtfsDisk::MakeDisk(windows, WindowsNtfsDisk::Layout().Second('E').FirstExtra(WindowsBootFiles(windows)));
  const unsigned int id = m_host.OpenEmulatedByProperty({image});
  ASSERT_NE(id, 0u);
  kiv::SingleOsLetterSetterImpl setter;
  ASSERT_EQ(setter.Init(GetComputerById(id)).GetCode(), 0u);
  unsigned long letters = 0xFFFFFF;
  setter.FixFreeLetters(letters);
  EXPECT_EQ(letters, 0xFFFFFFul & ~(1ul << 0) & ~(1ul << 2));
  auto ids = EngineIds(id);
  for (const auto& [begin, wanted] :
       {std::pair{WindowsNtfsDisk::kFirst, 'C'}, std::pair{WindowsNtfsDisk::kSecond, 'E'}}) {
    holder* h = GetHolderById(static_cast<unsigned int>(ids[{0, begin}]));
    ASSERT_NE(h, nullptr);
    char letter = 0;
    EXPECT_TRUE(setter.GetHolderLetter(h, letter).IsSuccess());
    EXPECT_EQ(letter, wanted);
  }
}

// The same disk backed up by the host tool: the archive computer lists the
// same systems for its point in time, with the archive's own partition ids.
TEST_F(OsListing, AnArchiveOfTheDisksListsTheSameSystemsForItsPointInTime) {
  ASSERT_EQ(Testing::MissingPrograms(
                {"mkntfs", "ntfscp", "ntfs-3g", "hivexsh", "x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-windres"}),
            "");
  BcdTest::NeedHiveTools();
  Testing::TempDir windows;
  const std::string image =
      WindowsNtfsDisk::MakeDisk(windows, WindowsNtfsDisk::Layout().FirstExtra(WindowsBootFiles(windows)));
  using Row = std::tuple<std::string, unsigned int, std::string, unsigned long long>;  // name, type, root, begin
  auto rows = [](const std::list<operating_system>& found, unsigned int computer) {
    std::map<unsigned long long, unsigned long long> begins;
    for (const auto& [at, id] : EngineIds(computer)) begins[id] = at.second;
    std::vector<Row> out;
    for (const operating_system& os : found) {
      EXPECT_EQ(os.boot_partition, os.system_partition);
      out.emplace_back(Common::WStringToUtf8(os.name), os.os_type, Common::WStringToUtf8(os.system_root),
                       begins.count(os.system_partition) ? begins[os.system_partition] : 0);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const std::string& disk : {image, m_disk}) {
    SCOPED_TRACE(disk);
    const unsigned int emulated = m_host.OpenEmulatedByProperty({disk});
    ASSERT_NE(emulated, 0u);
    std::list<operating_system> live;
    DetectOperatingSystemsOnComputer(emulated, live);
    ASSERT_EQ(live.size(), 1u);

    const std::string archive = disk + ".kst";
    std::string out;
    ASSERT_EQ(Testing::RunHostTool("backup", archive, disk, &out), 0) << out;
    Testing::OpenedArchive loaded(archive);
    ASSERT_NE(loaded.Computer(), nullptr);
    const unsigned int archived = loaded.Computer()->GetId();
    DaSetProperty(prop_computer, archived);
    DaSetProperty(prop_disk_next, 0);
    const unsigned long long archivedDisk = DaGetProperty(prop_cur_disk);
    const unsigned long long pit = DaGetProperty(prop_disk_archive_pit);
    ASSERT_NE(archivedDisk, 0u);
    const std::vector<unsigned long long> before = Saved();
    std::list<operating_system> fromPit, fromDisk;
    DetectOperatingSystemsOnComputer(archived, pit, fromPit);
    EXPECT_EQ(Saved(), before);
    DetectOperatingSystemsOnComputerContainsDisk(archivedDisk, fromDisk);
    EXPECT_EQ(Saved(), before);
    EXPECT_EQ(rows(fromPit, archived), rows(live, emulated));
    EXPECT_EQ(rows(fromDisk, archived), rows(live, emulated));
  }
}

// The local machine of the classic model over images (hooked volume
// refresh): its volumes' letters after the refresh, by partition begin.
class LocalLetters : public OsListing {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms(
                  {"mkntfs", "ntfscp", "ntfs-3g", "hivexsh", "x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-windres"}),
              "");
    BcdTest::NeedHiveTools();
    OsListing::SetUp();
    m_windows = WindowsNtfsDisk::MakeDisk(
        m_windowsDir, WindowsNtfsDisk::Layout().Second('E').FirstExtra(WindowsBootFiles(m_windowsDir)));
  }
  void TearDown() override {
    OsListing::TearDown();
    SetLocalComputerMaker(nullptr);
    Testing::ClassicLocalPlatform::Get() = Testing::ClassicLocalPlatform();
  }

  // Loads the local machine over the images and refreshes its volumes with
  // letters; the letters of the first disk's volumes by begin.
  std::map<unsigned long long, char> Refresh(const std::vector<std::string>& images) {
    Testing::ClassicLocalPlatform::Get() = Testing::ClassicLocalPlatform();
    Testing::ClassicLocalPlatform::Get().images = images;
    // No system mount holds the volumes: the engine's drivers may take them.
    Testing::ClassicLocalPlatform::Get().umounts = true;
    SetLocalComputerMaker(&Testing::ClassicLocalComputer::Make);
    DaSetProperty(prop_open_local, 0);
    da_computer* local = GetLocalComputer();
    std::map<unsigned long long, char> letters;
    EXPECT_NE(local, nullptr);
    if (!local) return letters;
    unsigned int changes = 0;
    EXPECT_TRUE(local->DetectHookedVolHandlersLetters(changes).IsSuccess());
    stddisk* first = local->GetDisks().GetFirst();
    EXPECT_NE(first, nullptr);
    for (holder* h = first ? first->GetHolderList().GetFirst() : nullptr; h; h = h->GetNext())
      if (Testing::ClassicLocalVolume* volume = Testing::ClassicLocalComputer::VolumeOf(h))
        letters[h->GetStart()] = volume->Letter();
    return letters;
  }

  Testing::TempDir m_windowsDir;
  std::string m_windows;
};

TEST_F(LocalLetters, TheSingleWindowsKeepsItsLettersThroughTheHookedRefresh) {
  using Letters = std::map<unsigned long long, char>;
  EXPECT_EQ(Refresh({m_windows}), (Letters{{WindowsNtfsDisk::kFirst, 'C'}, {WindowsNtfsDisk::kSecond, 'E'}}));
  // The installed setter took both letters out of the free ones.
  unsigned long free = 0xFFFFFF;
  kiv::InstalledSingleOsLetterSetter().FixFreeLetters(free);
  EXPECT_EQ(free, 0xFFFFFFul & ~(1ul << ('C' - 'C')) & ~(1ul << ('E' - 'C')));
}

TEST_F(LocalLetters, TwoSystemsLeaveTheLettersToTheRefresh) {
  // The Windows disk first, then the GRUB disk: not a single system, so the
  // refresh hands out the letters in its own order and E is not kept.
  using Letters = std::map<unsigned long long, char>;
  EXPECT_EQ(Refresh({m_windows, m_disk}), (Letters{{WindowsNtfsDisk::kFirst, 'C'}, {WindowsNtfsDisk::kSecond, 'D'}}));
  kiv::SingleOsLetterSetterImpl setter;
  EXPECT_EQ(setter.Init(GetLocalComputer()).GetCode(), 0x390008u);
  EXPECT_TRUE(setter.Stored().empty());
}

}  // namespace
