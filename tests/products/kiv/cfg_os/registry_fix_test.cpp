#include "products/kiv/cfg_os/registry_fix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/guid.h"
#include "common/text.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "products/kiv/cfg_os/winboot.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/os_enum/reg_utils.h"
#include "testing/boot_model.h"
#include "testing/data_dir.h"
#include "testing/boot_restore_spies.h"
#include "testing/memory_hive.h"
#include "testing/mount_standin.h"
#include "testing/temp_dir.h"

namespace {

using Common::WString;
using Testing::BootModel;
using Testing::BootModelComputer;
using Testing::BootModelDisk;
using Testing::BootModelPartition;

WString W(const std::string& text) { return Common::Utf8ToWString(text); }

constexpr unsigned int kMountId = 7;
constexpr unsigned long long kVolumeSectors = 0x3200000 / 512;
const char kClass[] = "{71A27CDD-812A-11D0-BEC7-08002BE2092F}";
const char kInstance[] = "1&30a96598&0&Signature12345678Offset7E00Length3200000";
const char kVolumeGuid[] = "5B2C7B4E-1D3A-4C3B-9F4E-0A1B2C3D4E5F";

// The hivexsh script of the SYSTEM hive of an installation on a basic MBR
// disk of signature 12345678, its volume at sector 63 (offset 0x7E00).
constexpr char kMbrC[] = "78,56,34,12,00,7e,00,00,00,00,00,00";

std::string SystemScript(const std::string& cValue = kMbrC) {
  std::string s;
  s += "add Select\ncd Select\nsetval 1\nCurrent\ndword:0x1\ncd ..\n";
  s += "add MountedDevices\ncd MountedDevices\nsetval 3\n";
  s += "\\DosDevices\\C:\nhex:3:" + cValue + "\n";
  s += std::string("\\??\\Volume{") + kVolumeGuid + "}\nhex:3:78,56,34,12,00,7e,00,00,00,00,00,00\n";
  s += "\\DosDevices\\D:\nhex:3:01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10\ncd ..\n";
  s += "add ControlSet001\ncd ControlSet001\n";
  s += "add Enum\ncd Enum\nadd STORAGE\ncd STORAGE\nadd Volume\ncd Volume\n";
  s += std::string("add ") + kInstance + "\ncd " + kInstance + "\nsetval 2\n";
  s += std::string("Driver\nstring:") + kClass + "\\0000\nClass\nstring:Volume\ncd ..\ncd ..\ncd ..\ncd ..\n";
  s += std::string("add Control\ncd Control\nadd Class\ncd Class\nadd ") + kClass + "\ncd " + kClass + "\n";
  s += "add 0000\ncd 0000\nsetval 1\nDriverDesc\nstring:Generic volume\ncd ..\n";
  s += "add 0001\nadd 0003\nadd Properties\ncd ..\ncd ..\ncd ..\n";
  s += "add Services\ncd Services\nadd dmboot\ncd dmboot\nsetval 1\nStart\ndword:0x4\ncd ..\ncd ..\n";
  return s;
}

// A workspace that asks for a bare-metal restore.
class BareMetalWorkspace : public Testing::NotingWorkspace {
 public:
  BareMetalWorkspace(std::unique_ptr<kiv::computers_workspace> wrapped, std::vector<std::string>& calls)
      : NotingWorkspace(std::move(wrapped), calls) {}
  bool IsUseBareMetal() const override { return true; }
};

class RegistryFix : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"hivexsh", "hivexregedit", "hivexget", "reged", "xxd", "md5sum"}), "");
    m_config = m_dir.Join("vol/Windows/SYSTEM32/CONFIG");
    ASSERT_EQ(Testing::RunShell("mkdir -p " + m_config), 0);
    MakeHive(m_config + "/system", SystemScript());
    MakeHive(m_config + "/software",
             "add Kestrom\ncd Kestrom\nadd Schedule2\ncd Schedule2\nsetval 1\nVersion\ndword:0x1\n");
    ASSERT_EQ(Testing::RunShell("head -c 2048 /dev/zero > " + m_dir.Join("vol/Windows/bootstat.dat")), 0);
    m_volume = m_mounts.Add(kMountId, Testing::MountStandinVolume::Kind::kSystem, m_dir.Join("vol"));
    // Every partition that mounts holds a Windows in \Windows.
    m_previous = kiv::SetWindowsInstallationLister([](const kiv::computer_info& computer) {
      std::vector<kiv::WindowsInstallation> found;
      std::unique_ptr<kiv::disk_iterator> disks = computer.GetIterator();
      for (; disks && disks->IsValid(); disks->Next()) {
        std::unique_ptr<kiv::partition_iterator> parts = disks->GetObject()->GetIterator();
        for (; parts && parts->IsValid(); parts->Next()) {
          std::unique_ptr<kiv::partition_info> p = parts->GetObject();
          std::unique_ptr<rio_dir> probe = p->MountRootFolder();
          if (!probe) continue;
          kiv::ReleaseRootFolder(probe);
          found.push_back({std::move(p), W("\\Windows")});
        }
      }
      return found;
    });
  }
  void TearDown() override { kiv::SetWindowsInstallationLister(m_previous); }

  void MakeHive(const std::string& path, const std::string& script) {
    ASSERT_TRUE(Testing::WriteMinimalHive(path));
    std::ofstream(m_dir.Join("script")) << script << "commit\n";
    ASSERT_EQ(Testing::RunShell("hivexsh -w " + path + " < " + m_dir.Join("script") + " > /dev/null"), 0);
  }

  // Before: the disk 12345678 with the volume at 63. After: the volume
  // restored (id 100 -> 101) onto a disk `after` at `begin`.
  static BootModelComputer Before() {
    BootModelDisk disk;
    disk.id = 10;
    disk.ntSerial = 0x12345678;
    disk.sectors = 2 * kVolumeSectors;
    BootModelPartition p;
    p.begin = 63;
    p.size = kVolumeSectors;
    p.id = 100;
    p.fs = 10;
    disk.partitions.push_back(p);
    BootModelComputer c;
    c.id = 1;
    c.disks.push_back(disk);
    return c;
  }
  static BootModelComputer After(unsigned int serial, unsigned long long begin, unsigned int sectorSize = 512,
                                 kiv::GUID guid = kiv::GUID()) {
    BootModelDisk disk;
    disk.id = 11;
    disk.restoredId = 10;
    disk.ntSerial = serial;
    disk.sectorSize = sectorSize;
    disk.psType = guid.IsNull() ? Fdisk::PS::Mbr : Fdisk::PS::Gpt;
    disk.schemeType = 'B';
    disk.sectors = 2 * kVolumeSectors * 512 / sectorSize;
    BootModelPartition p;
    p.begin = begin;
    p.size = kVolumeSectors * 512 / sectorSize;
    p.id = 101;
    p.restoredId = 100;
    p.fs = 10;
    p.guid = guid;
    p.mountId = kMountId;
    disk.partitions.push_back(p);
    BootModelComputer c;
    c.id = 1;
    c.disks.push_back(disk);
    return c;
  }

  // Before and After of the boot restore; the failed steps.
  std::vector<Common::Error> Restore(BootModel& before, BootModel& after, bool bareMetal = false) {
    kiv::boot_restore_impl restore;
    {
      auto workspace = before.Workspace();
      restore.Before(workspace.get());
    }
    std::vector<std::string> calls;
    std::unique_ptr<kiv::computers_workspace> workspace = after.Workspace();
    if (bareMetal) workspace = std::make_unique<BareMetalWorkspace>(std::move(workspace), calls);
    restore.After(workspace.get());
    m_warning = restore.GetRepairWarning();
    return restore.GetStepErrors();
  }

  std::string Export(const std::string& hive) {
    return Testing::Capture("hivexregedit --export --prefix 'HKEY_LOCAL_MACHINE\\SYSTEM' " + m_config + "/" +
                            hive + " '\\' 2>&1");
  }
  std::string Get(const std::string& hive, const std::string& key, const std::string& value) {
    return Testing::Capture("hivexget " + m_config + "/" + hive + " '" + key + "' '" + value + "' 2>&1");
  }

  Testing::TempDir m_dir;
  Testing::MountStandin m_mounts;
  std::shared_ptr<Testing::MountStandinVolume> m_volume;
  std::string m_config;
  kiv::WindowsInstallationLister m_previous;
  Common::Error m_warning;
};

TEST_F(RegistryFix, ARestoreOntoANewMbrDiskRepairsMountedDevicesAndAddsTheVolumeInstance) {
  BootModel before({Before()});
  BootModel after({After(0x9ABCDEF0, 2048)});
  const std::string software = Testing::Capture("md5sum < " + m_config + "/software");
  EXPECT_TRUE(Restore(before, after).empty());
  EXPECT_TRUE(m_warning.IsSuccess());

  // The whole hive as hivex reads it.
  const std::string exported = Export("system");
  std::ofstream(m_dir.Join("exported.reg")) << exported;
  EXPECT_EQ(Testing::RunShell("diff -u " + Testing::SourcePath(KESTROM_TEST_DATA_DIR "/data/restored_system.reg") +
                              " " + m_dir.Join("exported.reg")),
            0);
  // C: and the volume name hold the new signature and 2048 * 512.
  EXPECT_NE(exported.find("\"\\\\DosDevices\\\\C:\"=hex(3):f0,de,bc,9a,00,00,10,00,00,00,00,00"), std::string::npos)
      << exported;
  // The 16-byte value belongs to neither form and stays.
  EXPECT_NE(exported.find("\"\\\\DosDevices\\\\D:\"=hex(3):01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10"),
            std::string::npos);
  const std::string added = "1&30a96598&0&Signature9ABCDEF0Offset100000Length3200000";
  EXPECT_NE(exported.find(added), std::string::npos) << exported;
  EXPECT_EQ(Get("system", std::string("\\ControlSet001\\Enum\\STORAGE\\Volume\\") + added, "Driver"),
            std::string(kClass) + "\\0004\n");
  EXPECT_EQ(Get("system", std::string("\\ControlSet001\\Control\\Class\\") + kClass + "\\0004", "DriverDesc"),
            "Generic volume\n");
  // The old instance stays.
  EXPECT_EQ(Get("system", std::string("\\ControlSet001\\Enum\\STORAGE\\Volume\\") + kInstance, "Driver"),
            std::string(kClass) + "\\0000\n");
  // Another reader takes the hive; bootstat bytes 10 and 11 are set.
  EXPECT_EQ(Testing::RunShell("reged -x " + m_config + "/system HKEY_LOCAL_MACHINE\\\\SYSTEM \\\\ " +
                              m_dir.Join("out.reg") + " > /dev/null 2>&1"),
            0);
  EXPECT_EQ(Testing::Capture("xxd -s 8 -l 6 -p " + m_dir.Join("vol/Windows/bootstat.dat")), "000001010000\n");
  // Not bare metal: SOFTWARE is opened and left as it was.
  EXPECT_EQ(Testing::Capture("md5sum < " + m_config + "/software"), software);
  EXPECT_EQ(before.Live() + after.Live(), 0);
  EXPECT_EQ(after.State().mounts, after.State().dismounts);
}

}  // namespace

namespace {

std::string HexBytes(const std::string& data) {
  std::string out;
  char hex[4];
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::snprintf(hex, sizeof hex, "%s%02x", i ? "," : "", static_cast<unsigned char>(data[i]));
    out += hex;
  }
  return out;
}

std::string MountedValue(const std::string& exported, const std::string& name) {
  const std::string key = "\"" + name + "\"=hex(3):";
  const std::size_t at = exported.find(key);
  if (at == std::string::npos) return "(missing)";
  const std::size_t from = at + key.size();
  return exported.substr(from, exported.find('\n', from) - from);
}

TEST_F(RegistryFix, TheValueFollowsTheTargetSchemeBothWays) {
  ASSERT_EQ(Testing::MissingPrograms({"sgdisk"}), "");
  // MBR to GPT: a partition of an sgdisk-made disk, its GUID as sgdisk
  // prints it.
  const std::string image = m_dir.Join("gpt.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 110M " + image + " && sgdisk -n 1:2048:+" + std::to_string(kVolumeSectors) +
                              " -t 1:0700 " + image + " > /dev/null"),
            0);
  const std::string info = Testing::Capture("sgdisk -i 1 " + image);
  const std::string label = "Partition unique GUID: ";
  const std::size_t at = info.find(label);
  ASSERT_NE(at, std::string::npos) << info;
  kiv::GUID printed;
  ASSERT_TRUE(Common::Text2Guid(printed, info.substr(at + label.size(), 36).c_str()));
  BootModelComputer gpt = After(0, 0);
  BootModelDisk row = Testing::DiskRowFromImage(image);
  ASSERT_EQ(row.partitions.size(), 1u);
  row.id = 11;
  row.schemeType = 'B';
  row.partitions[0].id = 101;
  row.partitions[0].restoredId = 100;
  row.partitions[0].mountId = kMountId;
  gpt.disks[0] = row;
  {
    BootModel before({Before()});
    BootModel after({gpt});
    EXPECT_TRUE(Restore(before, after).empty());
    const std::string exported = Export("system");
    EXPECT_EQ(MountedValue(exported, "\\\\DosDevices\\\\C:"), HexBytes(kiv::GetDmIoGuidDeviceValue(printed)));
    EXPECT_EQ(HexBytes(kiv::GetDmIoGuidDeviceValue(printed)).substr(0, 23), "44,4d,49,4f,3a,49,44,3a");
    // A GPT disk has no signature: no basic instance is added.
    EXPECT_EQ(exported.find("Signature0Offset"), std::string::npos);
  }

  // GPT to MBR: the volume of that GUID gets the 12-byte form.
  MakeHive(m_config + "/system", SystemScript(HexBytes(kiv::GetDmIoGuidDeviceValue(printed))));
  BootModelComputer old = Before();
  old.disks[0] = row;
  old.disks[0].id = 10;
  old.disks[0].restoredId = 0;
  old.disks[0].partitions[0].id = 100;
  old.disks[0].partitions[0].restoredId = 0;
  old.disks[0].partitions[0].mountId = 0;
  BootModel before({old});
  BootModel after({After(0x9ABCDEF0, 4096)});
  EXPECT_TRUE(Restore(before, after).empty());
  EXPECT_EQ(MountedValue(Export("system"), "\\\\DosDevices\\\\C:"), "f0,de,bc,9a,00,00,20,00,00,00,00,00");
}

TEST_F(RegistryFix, OffsetsOnADiskOf4096ByteSectorsAreBytes) {
  BootModel before({Before()});
  BootModel after({After(0x9ABCDEF0, 256, 4096)});
  EXPECT_TRUE(Restore(before, after).empty());
  const std::string exported = Export("system");
  EXPECT_EQ(MountedValue(exported, "\\\\DosDevices\\\\C:"), "f0,de,bc,9a,00,00,10,00,00,00,00,00");
  EXPECT_NE(exported.find("Volume\\1&30a96598&0&Signature9ABCDEF0Offset100000Length3200000]"), std::string::npos)
      << exported;
}

TEST_F(RegistryFix, BareMetalMarksTheScheduleOfTheSoftwareHive) {
  BootModel before({Before()});
  BootModel after({After(0x9ABCDEF0, 2048)});
  EXPECT_TRUE(Restore(before, after, true).empty());
  EXPECT_EQ(Testing::Capture("hivexget " + m_config + "/software '\\Kestrom\\Schedule2' BareMetal 2>&1"), "1\n");
  EXPECT_EQ(Testing::Capture("hivexget " + m_config + "/software '\\Kestrom\\Schedule2' Version 2>&1"), "1\n");
}

TEST_F(RegistryFix, AnInstallationWhoseSoftwareHiveDoesNotOpenIsLeftAlone) {
  const std::string systemSum = Testing::Capture("md5sum < " + m_config + "/system");
  ASSERT_EQ(Testing::RunShell("head -c 8192 /dev/urandom > " + m_config + "/software"), 0);
  BootModel before({Before()});
  BootModel after({After(0x9ABCDEF0, 2048)});
  EXPECT_TRUE(Restore(before, after).empty());
  EXPECT_EQ(Testing::Capture("md5sum < " + m_config + "/system"), systemSum);
  EXPECT_EQ(Testing::Capture("xxd -s 8 -l 6 -p " + m_dir.Join("vol/Windows/bootstat.dat")), "000000000000\n");
}

TEST_F(RegistryFix, AShortBootStatusFileIsNotGrown) {
  ASSERT_EQ(Testing::RunShell("printf 'abcdefghijk' > " + m_dir.Join("vol/Windows/bootstat.dat")), 0);
  BootModel before({Before()});
  BootModel after({After(0x9ABCDEF0, 2048)});
  EXPECT_TRUE(Restore(before, after).empty());
  EXPECT_EQ(Testing::Capture("cat " + m_dir.Join("vol/Windows/bootstat.dat")), "abcdefghijk");
}

TEST_F(RegistryFix, AShortWriteOfTheSystemHiveIsAStepErrorAndNoHalfHivePasses) {
  const std::string before = Testing::Capture("md5sum < " + m_config + "/system");
  // Every write to the hive file moves half of what was asked.
  for (int n = 1; n <= 64; ++n) m_volume->shortWrites["system"].insert(n);
  BootModel old({Before()});
  BootModel after({After(0x9ABCDEF0, 2048)});
  const std::vector<Common::Error> steps = Restore(old, after);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_TRUE(m_warning.Failed());
  EXPECT_NE(Common::WStringToUtf8(m_warning.GetText()).size(), 0u);
  // The file is the old hive, or our reader refuses it.
  if (Testing::Capture("md5sum < " + m_config + "/system") != before) {
    std::unique_ptr<rio_dir> root(Testing::MountStandin::Default().Mount(kMountId, 0));
    ASSERT_TRUE(root);
    std::unique_ptr<rio_dir> config = kiv::OpenRegistryDir(root.get(), W("\\Windows"));
    ASSERT_TRUE(config);
    EXPECT_FALSE(kiv::OpenRegistryKey(config.get(), W("system").c_str(), true));
  }
  EXPECT_EQ(after.State().mounts, after.State().dismounts);
}

}  // namespace
