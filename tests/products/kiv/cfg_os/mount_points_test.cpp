// The mount points of an offline installation through the engine's NTFS
// driver, over the small MBR and GPT Windows disks.

#include "products/kiv/cfg_os/mount_points.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "da_api/da_interface.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "products/kiv/kiv_da/da1.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/os_enum/reg_utils.h"
#include "testing/boot_model.h"
#include "testing/host_driver.h"
#include "testing/memory_hive.h"
#include "testing/temp_dir.h"
#include "tests/products/kiv/cfg_os/windows_ntfs_disk.h"

namespace mount_points_test {

struct NtfsProbe {
  NtfsProbe() : before(FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, &MountNTFSFileSystemImplementation)) {}
  ~NtfsProbe() { FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, before); }
  MountImplementation before;
};

using namespace WindowsNtfsDisk;

std::vector<std::pair<unsigned long long, std::string>> MountPointsOf(const std::string& image) {
  Testing::BootModelComputer computer;
  computer.id = 1;
  computer.disks.push_back(Testing::DiskRowFromImage(image));
  if (computer.disks[0].psType != Fdisk::PS::Gpt) {
    EXPECT_EQ(computer.disks[0].ntSerial, kSignature);
  }
  for (Testing::BootModelPartition& p : computer.disks[0].partitions) {
    p.ownDriver = true;
    p.fs = 10;
  }
  Testing::BootModel model({computer});
  auto workspace = model.Workspace();
  std::unique_ptr<kiv::computer_info> info = workspace->GetIterator()->GetObject();
  std::unique_ptr<kiv::partition_info> system = info->GetIterator()->GetObject()->GetIterator()->GetObject();
  std::vector<std::pair<unsigned long long, std::string>> answer;
  {
    NtfsProbe probe;
    std::unique_ptr<kiv::MountPointReader> reader = kiv::CreateMountPointReader();
    reader->Init(*system, Common::Utf8ToWString("\\Windows"));
    EXPECT_TRUE(reader->IsInitialized());
    // The reader installed at load is the one over MountedDevices.
    const auto* devices = dynamic_cast<const kiv::MountedDevicesMountPointReader*>(reader.get());
    EXPECT_NE(devices, nullptr);
    for (const auto& mounted : reader->RetrieveMountPoints(*info))
      answer.emplace_back(mounted->GetPartition()->GetBegin(), Common::WStringToUtf8(mounted->GetMountPoint()));
  }
  EXPECT_EQ(model.State().mounts, model.State().dismounts);
  return answer;
}

TEST(MountPoints, TheMbrImageGivesCAndDInDiskOrderThroughTheNtfsDriver) {
  ASSERT_EQ(Testing::MissingPrograms({"mkntfs", "ntfscp", "ntfs-3g", "sfdisk", "hivexregedit"}), "");
  Testing::TempDir dir;
  const std::string image = MakeDisk(dir);
  using Points = std::vector<std::pair<unsigned long long, std::string>>;
  EXPECT_EQ(MountPointsOf(image), (Points{{kFirst, "C:\\"}, {kSecond, "D:\\"}}));
}

TEST(MountPoints, TheGptImageGivesOnlyThePartitionItsDmIoValueNames) {
  ASSERT_EQ(Testing::MissingPrograms({"mkntfs", "ntfscp", "ntfs-3g", "sgdisk", "hivexregedit"}), "");
  Testing::TempDir dir;
  const std::string image = MakeDisk(dir, Layout().Gpt());
  ASSERT_EQ(Testing::RunShell("sgdisk -v " + Quote(image) + " | grep -q 'No problems found'"), 0);
  // The system partition is in no value: the volume path the devices still
  // answer for it is no mount of this installation.
  using Points = std::vector<std::pair<unsigned long long, std::string>>;
  EXPECT_EQ(MountPointsOf(image), (Points{{kSecond, "G:\\"}}));
}

TEST(MountPoints, AHiveWithoutBinaryMountedDevicesGivesAnEmptyList) {
  ASSERT_EQ(Testing::MissingPrograms({"mkntfs", "ntfscp", "ntfs-3g", "sfdisk", "hivexregedit"}), "");
  struct Row {
    const char* what;
    Layout layout;
  } rows[] = {
      {"no MountedDevices key", Layout().NoDevices()},
      {"string values only", Layout().StringValues()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Testing::TempDir dir;
    const std::string image = MakeDisk(dir, row.layout);
    if (row.layout.strings) {
      // hivexregedit reads them back as strings (kind 1).
      const std::string exported =
          Testing::Capture("hivexregedit --export " + Quote(dir.Join("SYSTEM")) + " '\\MountedDevices' 2>&1");
      EXPECT_NE(exported.find("\"\\\\DosDevices\\\\C:\"=hex(1):"), std::string::npos) << exported;
    }
    EXPECT_TRUE(MountPointsOf(image).empty());
  }
}

// The same image as a computer of the engine: its partitions mount through
// the NTFS driver the mount layer holds, and a folder of the second
// partition is found by the engine's own directory lookup.
class MountPointsOnTheEngine : public ::testing::Test {
 protected:
  void SetUp() override { DaStartup(0x1210); }
  void TearDown() override { DaCleanup(); }
  Testing::HostDriver m_host;
};

TEST_F(MountPointsOnTheEngine, AFileOfTheSecondPartitionIsNamedWithItsDriveLetter) {
  ASSERT_EQ(Testing::MissingPrograms({"mkntfs", "ntfscp", "ntfs-3g", "sfdisk", "hivexregedit"}), "");
  Testing::TempDir dir;
  const unsigned int id = m_host.OpenEmulatedByProperty({MakeDisk(dir)});
  ASSERT_NE(id, 0u);
  std::unique_ptr<kiv::computer_info> computer = kiv::da1_object_creator_impl::Instance().CreateComputer(id);
  ASSERT_TRUE(computer);
  std::vector<std::unique_ptr<kiv::partition_info>> parts;
  for (auto disks = computer->GetIterator(); disks && disks->IsValid(); disks->Next())
    for (auto it = disks->GetObject()->GetIterator(); it && it->IsValid(); it->Next())
      if (it->GetObject()->GetBegin() == kFirst || it->GetObject()->GetBegin() == kSecond)
        parts.push_back(it->GetObject());
  ASSERT_EQ(parts.size(), 2u);

  std::unique_ptr<kiv::MountPointReader> reader = kiv::CreateMountPointReader();
  reader->Init(*parts[0], Common::Utf8ToWString("\\Windows"));
  const auto* devices = dynamic_cast<const kiv::MountedDevicesMountPointReader*>(reader.get());
  ASSERT_NE(devices, nullptr);
  std::vector<std::pair<unsigned long long, std::string>> points;
  for (const auto& mounted : reader->RetrieveMountPoints(*computer))
    points.emplace_back(mounted->GetPartition()->GetBegin(), Common::WStringToUtf8(mounted->GetMountPoint()));
  using Points = std::vector<std::pair<unsigned long long, std::string>>;
  EXPECT_EQ(points, (Points{{kFirst, "C:\\"}, {kSecond, "D:\\"}}));

  std::unique_ptr<rio_dir> root = parts[1]->MountRootFolder();
  ASSERT_TRUE(root);
  {
    const kiv::MountedDevicesEx& ex = devices->Devices();
    EXPECT_EQ(Common::WStringToUtf8(
                  ex.GetFullFileName(computer.get(), root.get(), Common::Utf8ToWString("Data\\f.txt"), false, 1)),
              "D:\\Data\\f.txt");
    std::unique_ptr<rio_dir> data = kiv::OpenDirPath(root.get(), Common::Utf8ToWString("Data"));
    ASSERT_TRUE(data);
    EXPECT_EQ(
        Common::WStringToUtf8(ex.GetFullFileName(computer.get(), data.get(), Common::Utf8ToWString("f.txt"), false, 0)),
        "D:\\Data\\f.txt");
    // The first partition is named first by its volume name: mode 0 takes
    // the first entry of either form, mode 1 the drive letter.
    EXPECT_EQ(Common::WStringToUtf8(ex.GetVolumeDirName(parts[0].get(), 0)),
              "\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\");
    EXPECT_EQ(Common::WStringToUtf8(ex.GetVolumeDirName(parts[0].get(), 1)), "C:\\");
  }
  kiv::ReleaseRootFolder(root);
}

}  // namespace
