#include "products/kiv/cfg_os/registry_fix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/guid.h"
#include "common/registry/raw/file_reg.h"
#include "common/text.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "products/kiv/cfg_os/winboot.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/os_enum/reg_utils.h"
#include "testing/boot_model.h"
#include "testing/boot_restore_spies.h"
#include "testing/data_dir.h"
#include "testing/memory_hive.h"
#include "testing/mount_standin.h"
#include "testing/recording_trace_sink.h"
#include "testing/temp_dir.h"
#include "tests/products/kiv/cfg_os/registry_fix_fixture.h"

namespace registry_fix_test {

using Common::WString;
using Testing::BootModel;
using Testing::BootModelComputer;
using Testing::BootModelDisk;
using Testing::BootModelPartition;

WString W(const std::string& text) { return Common::Utf8ToWString(text); }

bool Traced(const Testing::RecordingTraceSink& trace, const std::string& text) {
  for (const Testing::RecordedEvent& e : trace.Events())
    if (e.text.find(text) != std::string::npos) return true;
  return false;
}

using RegistryFixture::kClass;
using RegistryFixture::kInstance;
using RegistryFixture::kVolumeSectors;
using RegistryFixture::SystemScript;

constexpr unsigned int kMountId = 7;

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
    // Spelled as Windows spells them; the stand-in tells letter cases apart.
    m_config = m_dir.Join("vol/Windows/System32/config");
    ASSERT_EQ(Testing::RunShell("mkdir -p " + m_config), 0);
    MakeHive(m_config + "/SYSTEM", SystemScript());
    MakeHive(m_config + "/SOFTWARE",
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
    ASSERT_TRUE(RegistryFixture::MakeHive(path, script, m_dir.Join("script")));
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
    return Testing::Capture("hivexregedit --export --prefix 'HKEY_LOCAL_MACHINE\\SYSTEM' " + m_config + "/" + hive +
                            " '\\' 2>&1");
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
  const std::string software = Testing::Capture("md5sum < " + m_config + "/SOFTWARE");
  EXPECT_TRUE(Restore(before, after).empty());
  EXPECT_TRUE(m_warning.IsSuccess());

  // The whole hive as hivex reads it.
  const std::string exported = Export("SYSTEM");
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
  EXPECT_EQ(Get("SYSTEM", std::string("\\ControlSet001\\Enum\\STORAGE\\Volume\\") + added, "Driver"),
            std::string(kClass) + "\\0004\n");
  EXPECT_EQ(Get("SYSTEM", std::string("\\ControlSet001\\Control\\Class\\") + kClass + "\\0004", "DriverDesc"),
            "Generic volume\n");
  // The old instance stays.
  EXPECT_EQ(Get("SYSTEM", std::string("\\ControlSet001\\Enum\\STORAGE\\Volume\\") + kInstance, "Driver"),
            std::string(kClass) + "\\0000\n");
  // Another reader takes the hive; bootstat bytes 10 and 11 are set.
  EXPECT_EQ(Testing::RunShell("reged -x " + m_config + "/SYSTEM HKEY_LOCAL_MACHINE\\\\SYSTEM \\\\ " +
                              m_dir.Join("out.reg") + " > /dev/null 2>&1"),
            0);
  EXPECT_EQ(Testing::Capture("xxd -s 8 -l 6 -p " + m_dir.Join("vol/Windows/bootstat.dat")), "000001010000\n");
  // Not bare metal: SOFTWARE is opened and left as it was.
  EXPECT_EQ(Testing::Capture("md5sum < " + m_config + "/SOFTWARE"), software);
  EXPECT_EQ(before.Live() + after.Live(), 0);
  EXPECT_EQ(after.State().mounts, after.State().dismounts);
}

}  // namespace

namespace registry_fix_test {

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
    const std::string exported = Export("SYSTEM");
    EXPECT_EQ(MountedValue(exported, "\\\\DosDevices\\\\C:"), HexBytes(kiv::GetDmIoGuidDeviceValue(printed)));
    EXPECT_EQ(HexBytes(kiv::GetDmIoGuidDeviceValue(printed)).substr(0, 23), "44,4d,49,4f,3a,49,44,3a");
    // A GPT disk has no signature: no basic instance is added.
    EXPECT_EQ(exported.find("Signature0Offset"), std::string::npos);
  }

  // GPT to MBR: the volume of that GUID gets the 12-byte form.
  MakeHive(m_config + "/SYSTEM", SystemScript(HexBytes(kiv::GetDmIoGuidDeviceValue(printed))));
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
  EXPECT_EQ(MountedValue(Export("SYSTEM"), "\\\\DosDevices\\\\C:"), "f0,de,bc,9a,00,00,20,00,00,00,00,00");
}

TEST_F(RegistryFix, OffsetsOnADiskOf4096ByteSectorsAreBytes) {
  BootModel before({Before()});
  BootModel after({After(0x9ABCDEF0, 256, 4096)});
  EXPECT_TRUE(Restore(before, after).empty());
  const std::string exported = Export("SYSTEM");
  EXPECT_EQ(MountedValue(exported, "\\\\DosDevices\\\\C:"), "f0,de,bc,9a,00,00,10,00,00,00,00,00");
  EXPECT_NE(exported.find("Volume\\1&30a96598&0&Signature9ABCDEF0Offset100000Length3200000]"), std::string::npos)
      << exported;
}

TEST_F(RegistryFix, BareMetalMarksTheScheduleOfTheSoftwareHive) {
  BootModel before({Before()});
  BootModel after({After(0x9ABCDEF0, 2048)});
  EXPECT_TRUE(Restore(before, after, true).empty());
  EXPECT_EQ(Testing::Capture("hivexget " + m_config + "/SOFTWARE '\\Kestrom\\Schedule2' BareMetal 2>&1"), "1\n");
  EXPECT_EQ(Testing::Capture("hivexget " + m_config + "/SOFTWARE '\\Kestrom\\Schedule2' Version 2>&1"), "1\n");
}

TEST_F(RegistryFix, AnInstallationWhoseSoftwareHiveDoesNotOpenIsLeftAlone) {
  const std::string systemSum = Testing::Capture("md5sum < " + m_config + "/SYSTEM");
  ASSERT_EQ(Testing::RunShell("head -c 8192 /dev/urandom > " + m_config + "/SOFTWARE"), 0);
  BootModel before({Before()});
  BootModel after({After(0x9ABCDEF0, 2048)});
  Testing::RecordingTraceSink trace;
  EXPECT_TRUE(Restore(before, after).empty());
  EXPECT_TRUE(Traced(trace, "could not be opened; its registry is left as it is"));
  EXPECT_EQ(Testing::Capture("md5sum < " + m_config + "/SYSTEM"), systemSum);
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
  const std::string original = m_dir.Join("original");
  ASSERT_EQ(Testing::RunShell("cp " + m_config + "/SYSTEM " + original), 0);
  // The first write, the second, or every write to the hive file moves half
  // of what was asked.
  const std::vector<std::set<int>> scripts = {{1}, {2}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  for (const std::set<int>& shortWrites : scripts) {
    SCOPED_TRACE(*shortWrites.rbegin());
    ASSERT_EQ(Testing::RunShell("cp " + original + " " + m_config + "/SYSTEM"), 0);
    m_volume->writes.clear();
    m_volume->shortWrites["SYSTEM"] = shortWrites;
    BootModel old({Before()});
    BootModel after({After(0x9ABCDEF0, 2048)});
    const std::vector<Common::Error> steps = Restore(old, after);
    m_volume->shortWrites.clear();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_TRUE(m_warning.Failed());
    EXPECT_NE(Common::WStringToUtf8(m_warning.GetText()).find("boot repair"), std::string::npos)
        << Common::WStringToUtf8(m_warning.GetText());
    // The file is the old hive, or our reader refuses it, or it is the
    // whole repaired hive: never a part of one that opens.
    if (Testing::RunShell("cmp -s " + original + " " + m_config + "/SYSTEM") != 0) {
      std::unique_ptr<rio_dir> root(Testing::MountStandin::Default().Mount(kMountId, 0));
      ASSERT_TRUE(root);
      std::unique_ptr<rio_dir> config = kiv::OpenRegistryDir(root.get(), W("\\Windows"));
      ASSERT_TRUE(config);
      if (kiv::OpenRegistryKey(config.get(), W("system").c_str(), true)) {
        std::ofstream(m_dir.Join("exported.reg")) << Export("SYSTEM");
        EXPECT_EQ(Testing::RunShell("diff -q " +
                                    Testing::SourcePath(KESTROM_TEST_DATA_DIR "/data/restored_system.reg") + " " +
                                    m_dir.Join("exported.reg") + " > /dev/null"),
                  0);
      }
      config.reset();
      kiv::ReleaseRootFolder(root);
    }
    EXPECT_EQ(after.State().mounts, after.State().dismounts);
  }
}

}  // namespace

namespace registry_fix_test {

using Fdisk::NamedVars::FdiskNamedVarsVarT;
using Fdisk::NamedVars::Var;

// A value that claims bytes and holds a number, as a faulty hive reader
// would hand it; it counts the writes it is asked for.
class BadCastValue : public Fdisk::RegValue {
 public:
  explicit BadCastValue(int& writes) : m_writes(writes) {}
  Var GetValue(bool) override { return Var(std::make_unique<FdiskNamedVarsVarT<int>>("BNR", 0, 5)); }
  bool SetValue(const Var&) override {
    ++m_writes;
    return false;
  }
  WString GetName() const override { return W("\\DosDevices\\E:"); }

 private:
  int& m_writes;
};

// A key whose values are the bad value, then those of the wrapped key.
class BadCastKey : public Fdisk::RegKey {
 public:
  BadCastKey(Fdisk::RegKey* wrapped, int& writes) : m_wrapped(wrapped), m_writes(writes) {}
  class Values : public ValueIterator {
   public:
    Values(std::unique_ptr<ValueIterator> wrapped, int& writes) : m_wrapped(std::move(wrapped)), m_writes(writes) {}
    void Prev() override {}
    void Next() override {
      if (m_first)
        m_first = false;
      else
        m_wrapped->Next();
    }
    bool Valid() override { return m_first || m_wrapped->Valid(); }
    std::unique_ptr<Fdisk::RegValue> GetValue() override {
      if (m_first) return std::make_unique<BadCastValue>(m_writes);
      return m_wrapped->GetValue();
    }
    std::unique_ptr<Fdisk::RegValue> GetValue() const override { return nullptr; }

   private:
    std::unique_ptr<ValueIterator> m_wrapped;
    int& m_writes;
    bool m_first = true;
  };
  WString GetName() const override { return m_wrapped->GetName(); }
  std::unique_ptr<ValueIterator> GetValues() override {
    return std::make_unique<Values>(m_wrapped->GetValues(), m_writes);
  }
  std::unique_ptr<KeyIterator> GetSubkeys() override { return m_wrapped->GetSubkeys(); }
  std::unique_ptr<Fdisk::RegValue> CreateValue(const unsigned short* name) override {
    return m_wrapped->CreateValue(name);
  }
  std::unique_ptr<Fdisk::RegValue> OpenValue(const unsigned short* name) override { return m_wrapped->OpenValue(name); }
  void DeleteValue(const unsigned short* name) override { m_wrapped->DeleteValue(name); }
  std::unique_ptr<RegKey> CreateSubkey(const unsigned short* name, unsigned int access) override {
    return m_wrapped->CreateSubkey(name, access);
  }
  std::unique_ptr<RegKey> OpenSubkey(const unsigned short* name) override { return m_wrapped->OpenSubkey(name); }
  void DeleteSubkey(const unsigned short* name) override { m_wrapped->DeleteSubkey(name); }
  void DeleteSubkeyForced(const unsigned short* name, unsigned int flags) override {
    m_wrapped->DeleteSubkeyForced(name, flags);
  }

 private:
  Fdisk::RegKey* m_wrapped;
  int& m_writes;
};

// Runs the mounted-device repair over the double from inside the sequence,
// where the correspondence of the commit is known.
class MountedDevicesRestore : public kiv::boot_restore_impl {
 public:
  explicit MountedDevicesRestore(Fdisk::RegKey* mounted) : m_mounted(mounted) {}
  Common::Error RestoreWindowsLoader(kiv::computer_info* computer) override {
    std::unique_ptr<kiv::disk_iterator> disks = computer->GetIterator();
    const std::unique_ptr<kiv::disk_info> disk = disks->GetObject();
    const std::unique_ptr<kiv::partition_info> system = disk->GetIterator()->GetObject();
    const std::unique_ptr<kiv::partition_info> source = GetBeforeSourcePartition(system.get());
    const std::unique_ptr<kiv::computer_info> before = source->GetOwner()->GetOwner();
    FixMountedDevices(computer, before.get(), nullptr, system.get(), disk.get(), false, m_mounted);
    return Common::Error();
  }

 private:
  Fdisk::RegKey* m_mounted;
};

TEST_F(RegistryFix, AValueThatIsNotBytesIsPassedOverAndTheOthersAreRepaired) {
  kiv::SetWindowsInstallationLister({});
  Common::InstallHiveReader();
  std::unique_ptr<rio_dir> root(Testing::MountStandin::Default().Mount(kMountId, 0));
  std::unique_ptr<rio_dir> config = kiv::OpenRegistryDir(root.get(), W("\\Windows"));
  ASSERT_TRUE(config);
  kiv::RegKeyPtr hive = kiv::OpenRegistryKey(config.get(), W("system").c_str(), false);
  ASSERT_TRUE(hive);
  kiv::RegKeyPtr mounted;
  ASSERT_TRUE(kiv::OpenSubkey(hive.get(), W("MountedDevices"), mounted).IsSuccess());
  int writes = 0;
  BadCastKey key(mounted.get(), writes);
  {
    BootModel before({Before()});
    BootModel after({After(0x9ABCDEF0, 2048)});
    MountedDevicesRestore restore(&key);
    {
      auto workspace = before.Workspace();
      restore.Before(workspace.get());
    }
    auto workspace = after.Workspace();
    Testing::RecordingTraceSink trace;
    ASSERT_NO_THROW(restore.After(workspace.get()));
    EXPECT_TRUE(Traced(trace, "holds no bytes; passed over"));
    EXPECT_TRUE(restore.GetStepErrors().empty());
  }
  EXPECT_EQ(writes, 0);
  mounted.reset();
  ASSERT_TRUE(hive->Flush().IsSuccess());
  hive.reset();
  config.reset();
  EXPECT_EQ(MountedValue(Export("SYSTEM"), "\\\\DosDevices\\\\C:"), "f0,de,bc,9a,00,00,10,00,00,00,00,00");
}

// A computer that answers a primary disk group.
class GroupComputer : public Testing::boot_model_detail::Computer {
 public:
  GroupComputer(const Testing::boot_model_detail::Computer& base, kiv::GUID group, std::string name)
      : Computer(base), m_group(group), m_name(std::move(name)) {}
  kiv::GUID GetPrimaryGroupId() const override { return m_group; }
  std::string GetPrimaryGroupName() const override { return m_name; }

 private:
  kiv::GUID m_group;
  std::string m_name;
};

TEST_F(RegistryFix, APrimaryDiskGroupIsWrittenAndABasicDiskStartsDmbootAtBoot) {
  Common::InstallHiveReader();
  BootModel model({After(0x9ABCDEF0, 2048)});
  const auto computer = model.Computer(0);
  const auto& base = dynamic_cast<const Testing::boot_model_detail::Computer&>(*computer);
  kiv::GUID group;
  ASSERT_TRUE(Common::Text2Guid(group, "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"));
  struct Case {
    kiv::GUID group;
    bool basic;
    const char* id;
    const char* start;
  } cases[] = {
      {kiv::GUID(), true, "hivexsh: cd: subkey 'dmio' not found\n", "4\n"},
      {group, false, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\n", "4\n"},
      {group, true, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\n", "0\n"},
  };
  for (const Case& c : cases) {
    MakeHive(m_config + "/SYSTEM", SystemScript());
    {
      std::unique_ptr<rio_dir> root(Testing::MountStandin::Default().Mount(kMountId, 0));
      std::unique_ptr<rio_dir> config = kiv::OpenRegistryDir(root.get(), W("\\Windows"));
      kiv::RegKeyPtr hive = kiv::OpenRegistryKey(config.get(), W("system").c_str(), false);
      ASSERT_TRUE(hive);
      kiv::RegKeyPtr set;
      ASSERT_TRUE(kiv::OpenCurrentControlSetKey(hive.get(), set).IsSuccess());
      GroupComputer grouped(base, c.group, "Kestrom-Dg0");
      kiv::boot_restore_impl restore;
      restore.FixPrimaryGroup(&grouped, set.get(), c.basic);
      set.reset();
      ASSERT_TRUE(hive->Flush().IsSuccess());
    }
    const std::string key = "'\\ControlSet001\\Services\\dmio\\Boot Info\\Primary Disk Group'";
    EXPECT_EQ(Testing::Capture("hivexget " + m_config + "/SYSTEM " + key + " ID 2>&1"), c.id);
    if (!c.group.IsNull()) {
      EXPECT_EQ(Testing::Capture("hivexget " + m_config + "/SYSTEM " + key + " Name 2>&1"), "Kestrom-Dg0\n");
    }
    EXPECT_EQ(Testing::Capture("hivexget " + m_config + "/SYSTEM '\\ControlSet001\\Services\\dmboot' Start 2>&1"),
              c.start);
  }
}

TEST_F(RegistryFix, ClassSubkeysAreMadeOnlyFromAnExistingTemplateAndWithinFourDigits) {
  Common::InstallHiveReader();
  MakeHive(m_config + "/classes",
           "add Usual\ncd Usual\nadd 0000\ncd 0000\nsetval 1\nDriverDesc\nstring:x\ncd ..\nadd 0001\nadd 0003\n"
           "add Properties\ncd ..\nadd NoTemplate\ncd NoTemplate\nadd 0001\ncd ..\nadd Full\ncd Full\nadd 0000\n"
           "add 9999\ncd ..\nadd Volumes\ncd Volumes\nadd 1&Signature1Offset7E00Length100\ncd "
           "1&Signature1Offset7E00Length100\n"
           "setval 1\nDriver\nstring:old\ncd ..\n");
  std::unique_ptr<rio_dir> root(Testing::MountStandin::Default().Mount(kMountId, 0));
  std::unique_ptr<rio_dir> config = kiv::OpenRegistryDir(root.get(), W("\\Windows"));
  kiv::RegKeyPtr hive = kiv::OpenRegistryKey(config.get(), W("classes").c_str(), false);
  ASSERT_TRUE(hive);
  kiv::RegKeyPtr usual, none, full, volumes;
  ASSERT_TRUE(kiv::OpenSubkey(hive.get(), W("Usual"), usual).IsSuccess());
  ASSERT_TRUE(kiv::OpenSubkey(hive.get(), W("NoTemplate"), none).IsSuccess());
  ASSERT_TRUE(kiv::OpenSubkey(hive.get(), W("Full"), full).IsSuccess());
  ASSERT_TRUE(kiv::OpenSubkey(hive.get(), W("Volumes"), volumes).IsSuccess());
  EXPECT_EQ(kiv::CreateNextSubkeyInClassKey(usual.get()), W(std::string(kClass) + "\\0004"));
  EXPECT_TRUE(kiv::CreateNextSubkeyInClassKey(none.get()).empty());
  EXPECT_FALSE(kiv::FindSubkey(none.get(), "0002"));
  EXPECT_TRUE(kiv::CreateNextSubkeyInClassKey(full.get()).empty());
  // No class subkey: no instance either.
  kiv::AddVolumeSubkey(none.get(), volumes.get(), "1&Signature1Offset7E00Length100", "1&Signature2Offset7E00Length100");
  EXPECT_FALSE(kiv::FindSubkey(volumes.get(), "1&signature2offset7e00length100"));
  kiv::AddVolumeSubkey(usual.get(), volumes.get(), "1&Signature1Offset7E00Length100",
                       "1&Signature2Offset7E00Length100");
  EXPECT_TRUE(kiv::FindSubkey(volumes.get(), "1&signature2offset7e00length100"));
  WString driver;
  EXPECT_TRUE(
      kiv::ReadStringValue(volumes.get(), W("1&Signature2Offset7E00Length100"), W("Driver"), driver).IsSuccess());
  EXPECT_EQ(driver, W(std::string(kClass) + "\\0005"));
  EXPECT_EQ(kiv::GetVolumeSubkeysFish(volumes.get()), "1&Signature1Offset7E00Length100");
  usual.reset();
  none.reset();
  full.reset();
  volumes.reset();
  EXPECT_TRUE(hive->Flush().IsSuccess());
}

TEST(VolumeInstanceNames, ParametersAreReadAndReplacedInPlace) {
  std::string name = "STORAGE#1&30a96598&0&signature12345678Offset7E00Length3200000";
  EXPECT_EQ(kiv::GetVolumeSignature(name), 0x12345678u);
  EXPECT_EQ(kiv::GetVolumeBegin(name), 63u);
  EXPECT_EQ(kiv::GetVolumeSize(name), 0x3200000u / 512);
  EXPECT_EQ(kiv::GetVolumeBegin(name, 4096), 0x7E00u / 4096);
  kiv::SetVolumeSignature(name, 0x9ABCDEF0);
  kiv::SetVolumeBegin(name, 256, 4096);
  kiv::SetVolumeSize(name, 12800, 4096);
  EXPECT_EQ(name, "STORAGE#1&30a96598&0&signature9ABCDEF0Offset100000Length3200000");
  // Without the next keyword nothing is found and nothing replaced.
  std::string odd = "SignatureABOffset";
  EXPECT_EQ(kiv::GetVolumeBegin(odd), 0u);
  kiv::SetVolumeBegin(odd, 5);
  EXPECT_EQ(odd, "SignatureABOffset");
  EXPECT_EQ(kiv::GetVolumeSignature("SignatureXYOffset1Length2"), 0u);

  kiv::GUID guid;
  ASSERT_TRUE(Common::Text2Guid(guid, "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"));
  const std::string dynamic = kiv::GenerateNewVolume(guid);
  EXPECT_EQ(dynamic, "1&3735c57b&0&LDM#{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}");
  kiv::GUID back;
  EXPECT_TRUE(kiv::GetVolumeGuid(dynamic, back));
  EXPECT_EQ(back, guid);
  EXPECT_FALSE(kiv::GetVolumeGuid(dynamic.substr(0, 52), back));
  EXPECT_FALSE(kiv::GetVolumeGuid("2" + dynamic.substr(1), back));
}

}  // namespace

namespace registry_fix_test {

TEST_F(RegistryFix, FixLettersFollowsTheAssignedLettersOfTheComputer) {
  Common::InstallHiveReader();
  // E: names a disk of the computer whose partitions have no E; F: names a
  // disk elsewhere; C: is the volume at 2048; D: is assigned and missing.
  std::string script = "add MountedDevices\ncd MountedDevices\nsetval 3\n";
  script += "\\DosDevices\\C:\nhex:3:78,56,34,12,00,7e,00,00,00,00,00,00\n";
  script += "\\DosDevices\\E:\nhex:3:f0,de,bc,9a,00,00,00,01,00,00,00,00\n";
  script += "\\DosDevices\\F:\nhex:3:11,11,11,11,00,7e,00,00,00,00,00,00\n";
  MakeHive(m_config + "/letters", script);
  BootModelComputer computer = After(0x9ABCDEF0, 2048);
  computer.disks[0].partitions[0].assignedLetter = 'C';
  BootModelPartition second = computer.disks[0].partitions[0];
  second.begin = 2048 + kVolumeSectors;
  second.size = 2048;
  second.id = 102;
  second.restoredId = 0;
  second.mountId = 0;
  second.assignedLetter = 'D';
  computer.disks[0].partitions.push_back(second);
  BootModel model({computer});
  {
    std::unique_ptr<rio_dir> root(Testing::MountStandin::Default().Mount(kMountId, 0));
    std::unique_ptr<rio_dir> config = kiv::OpenRegistryDir(root.get(), W("\\Windows"));
    kiv::RegKeyPtr hive = kiv::OpenRegistryKey(config.get(), W("letters").c_str(), false);
    ASSERT_TRUE(hive);
    kiv::RegKeyPtr mounted;
    ASSERT_TRUE(kiv::OpenSubkey(hive.get(), W("MountedDevices"), mounted).IsSuccess());
    kiv::boot_restore_impl restore;
    restore.FixLetters(model.Computer(0).get(), mounted.get());
    mounted.reset();
    ASSERT_TRUE(hive->Flush().IsSuccess());
  }
  const std::string exported = Testing::Capture("hivexregedit --export " + m_config + "/letters '\\' 2>&1");
  EXPECT_EQ(MountedValue(exported, "\\\\DosDevices\\\\C:"), "f0,de,bc,9a,00,00,10,00,00,00,00,00");
  const unsigned long long d = (2048 + kVolumeSectors) * 512;
  EXPECT_EQ(MountedValue(exported, "\\\\DosDevices\\\\D:"), HexBytes(kiv::GetMbrDeviceValue(0x9ABCDEF0, d)));
  EXPECT_EQ(MountedValue(exported, "\\\\DosDevices\\\\E:"), "(missing)");
  EXPECT_EQ(MountedValue(exported, "\\\\DosDevices\\\\F:"), "11,11,11,11,00,7e,00,00,00,00,00,00");
  EXPECT_EQ(model.Live(), 0);
}

}  // namespace

namespace registry_fix_test {

TEST_F(RegistryFix, AKeptInstallationKeepsItsRegistryAsItWas) {
  // Not restored: the partition is its former self on the same disk.
  BootModelComputer same = Before();
  same.disks[0].partitions[0].mountId = kMountId;
  const std::string original = Export("SYSTEM");
  BootModel before({same});
  BootModel after({same});
  EXPECT_TRUE(Restore(before, after).empty());
  EXPECT_EQ(Export("SYSTEM"), original);
  EXPECT_EQ(Testing::Capture("xxd -s 10 -l 2 -p " + m_dir.Join("vol/Windows/bootstat.dat")), "0101\n");
}

}  // namespace
