// The mount points of an offline installation through the engine's NTFS
// driver: an MBR image (sfdisk, its disk id set) with two mkntfs
// partitions, the first holding Windows/System32/config/SYSTEM with a
// MountedDevices key made by hivexsh.

#include "products/kiv/cfg_os/mount_points.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "products/kiv/os_enum/reg_utils.h"
#include "testing/boot_model.h"
#include "testing/memory_hive.h"
#include "testing/temp_dir.h"

namespace {

std::string Q(const std::string& path) { return "'" + path + "'"; }

constexpr unsigned long long kFirst = 2048;
constexpr unsigned long long kSecond = 12288;
constexpr unsigned long long kSize = 8192;  // 4 MiB each
constexpr unsigned int kSignature = 0x0A0B0C0D;

struct NtfsProbe {
  NtfsProbe() : before(FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, &MountNTFSFileSystemImplementation)) {}
  ~NtfsProbe() { FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, before); }
  MountImplementation before;
};

std::string Hex(const std::string& bytes) {
  std::string hex = "hex:3:";
  char byte[4];
  for (unsigned char b : bytes) {
    std::snprintf(byte, sizeof byte, "%02x,", b);
    hex += byte;
  }
  hex.pop_back();
  return hex;
}

// The disk image; `mounted` false leaves the hive without MountedDevices.
std::string MakeDisk(const Testing::TempDir& dir, bool mounted) {
  const std::string hive = dir.Join("SYSTEM");
  EXPECT_TRUE(Testing::WriteMinimalHive(hive));
  std::string script = "add Select\ncd Select\nsetval 1\nCurrent\ndword:0x1\ncd ..\nadd ControlSet001\n";
  if (mounted) {
    kiv::GUID volume;
    Common::Text2Guid(volume, "11111111-2222-3333-4444-555555555555");
    kiv::GUID gpt;
    Common::Text2Guid(gpt, "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
    const std::string c = kiv::GetMbrDeviceValue(kSignature, kFirst * 512);
    const std::vector<std::pair<std::string, std::string>> values = {
        {"\\??\\Volume{11111111-2222-3333-4444-555555555555}", c},
        {"\\DosDevices\\D:", kiv::GetMbrDeviceValue(kSignature, kSecond * 512)},
        {"\\DosDevices\\C:", c},
        {"\\DosDevices\\G:", kiv::GetDmIoGuidDeviceValue(gpt)},
    };
    script += "add MountedDevices\ncd MountedDevices\nsetval " + std::to_string(values.size()) + "\n";
    for (const auto& [name, data] : values) script += name + "\n" + Hex(data) + "\n";
  }
  script += "commit\n";
  std::ofstream(dir.Join("script")) << script;
  EXPECT_EQ(Testing::RunShell("hivexsh -w " + Q(hive) + " < " + Q(dir.Join("script")) + " > /dev/null"), 0);
  const std::string image = dir.Join("disk.img");
  char table[128];
  std::snprintf(table, sizeof table, "label-id: 0x%08X\\n%llu,%llu,7\\n%llu,%llu,7\\n", kSignature, kFirst, kSize,
                kSecond, kSize);
  std::string shell = "truncate -s " + std::to_string((kSecond + kSize + 2048) * 512) + " " + Q(image) +
                      " && printf '" + table + "' | sfdisk -q " + Q(image);
  for (unsigned long long first : {kFirst, kSecond}) {
    const std::string part = dir.Join("p" + std::to_string(first));
    shell += " && truncate -s " + std::to_string(kSize * 512) + " " + Q(part) + " && mkntfs -q -F -Q -p " +
             std::to_string(first) + " -H 0 -S 0 " + Q(part) + " >/dev/null 2>&1";
    if (first == kFirst) {
      const std::string mnt = dir.Join("mnt");
      shell += " && mkdir -p " + Q(mnt) + " && ntfs-3g " + Q(part) + " " + Q(mnt) + " && mkdir -p " + Q(mnt) +
               "/Windows/System32/config && umount " + Q(mnt) + " && ntfscp -q " + Q(part) + " " + Q(hive) +
               " Windows/System32/config/SYSTEM";
    }
    shell += " && dd if=" + Q(part) + " of=" + Q(image) + " bs=512 seek=" + std::to_string(first) +
             " conv=notrunc status=none && rm " + Q(part);
  }
  EXPECT_EQ(Testing::RunShell(shell), 0);
  return image;
}

std::vector<std::pair<unsigned long long, std::string>> MountPointsOf(const std::string& image) {
  Testing::BootModelComputer computer;
  computer.id = 1;
  computer.disks.push_back(Testing::DiskRowFromImage(image));
  EXPECT_EQ(computer.disks[0].ntSerial, kSignature);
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
  ASSERT_EQ(Testing::MissingPrograms({"mkntfs", "ntfscp", "ntfs-3g", "sfdisk", "hivexsh"}), "");
  Testing::TempDir dir;
  const std::string image = MakeDisk(dir, true);
  using Points = std::vector<std::pair<unsigned long long, std::string>>;
  EXPECT_EQ(MountPointsOf(image), (Points{{kFirst, "C:\\"}, {kSecond, "D:\\"}}));
}

TEST(MountPoints, AHiveWithoutMountedDevicesGivesAnEmptyList) {
  ASSERT_EQ(Testing::MissingPrograms({"mkntfs", "ntfscp", "ntfs-3g", "sfdisk", "hivexsh"}), "");
  Testing::TempDir dir;
  EXPECT_TRUE(MountPointsOf(MakeDisk(dir, false)).empty());
}

}  // namespace
