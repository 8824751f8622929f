// The walk over a boot database's entries, over the scripted database: the
// kind of each entry decides, and every failure ends only its entry.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "products/kiv/cfg_os/nt_boot.h"
#include "products/kiv/os_detect/os_iterator.h"
#include "testing/boot_model.h"
#include "testing/mount_standin.h"
#include "testing/nt_boot_script.h"
#include "products/kiv/kiv_da/iteration.h"
#include "testing/recording_trace_sink.h"
#include "tests/products/kiv/os_detect/detect_fixture.h"

namespace common_nt_loader_test {

using DetectTest::Found;
using DetectTest::Spit;
using DetectTest::Tool;
using DetectTest::W;
using Testing::MountStandin;
using Testing::MountStandinVolume;
using Testing::ScriptedBootDatabase;
using Testing::ScriptedBootEntry;

// An entry naming BIOS disk 0x80, partition number `number`.
ScriptedBootEntry Kernel(const std::string& name, unsigned int number, const std::string& root) {
  ScriptedBootEntry e;
  e.key = name;
  e.name = W(name);
  e.systemRoot = W(root);
  e.devices[0].biosNumber = 0x80;
  e.devices[0].partitionNumber = number;
  e.devices[1] = ScriptedBootDatabase::Absent();
  e.devices[2] = ScriptedBootDatabase::Absent();
  return e;
}

struct Case {
  const char* what;
  std::vector<ScriptedBootEntry> entries;
  unsigned int order;
  std::vector<Found> expected;
  std::vector<std::string> traces;
};

TEST(CommonNtLoader, EachEntryByItsKind) {
  ASSERT_EQ(Testing::MissingPrograms({"x86_64-w64-mingw32-gcc"}), "") << "install gcc-mingw-w64-x86-64";
  // Partition 1 (begin 2048): the boot partition, with ntldr, boot.ini and
  // XP; partition 2 (begin 8192): Windows 10 in "Win10".
  Testing::TempDir first, second;
  Spit(first.Join("ntldr"), "junk OS Loader V5.1 junk");
  Spit(first.Join("boot.ini"),
       "[boot loader]\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n[operating systems]\r\n"
       "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"XP\"\r\n");
  Tool("mkdir -p " + first.Join("windows/system32") + " " + second.Join("Win10/system32") + " && cp " +
       DetectTest::Kernel(5, 1) + " " + first.Join("windows/system32/ntoskrnl.exe") + " && cp " +
       DetectTest::Kernel(10, 0) + " " + second.Join("Win10/system32/ntoskrnl.exe"));
  MountStandin standin;
  standin.Add(1, MountStandinVolume::Kind::kOwnDriver, first.Path());
  std::shared_ptr<MountStandinVolume> secondVolume = standin.Add(2, MountStandinVolume::Kind::kOwnDriver, second.Path());

  ScriptedBootEntry ntldr;
  ntldr.key = "ntldr";
  ntldr.ntKernel = false;
  ntldr.ntldr = true;
  ScriptedBootEntry other;
  other.key = "other";
  other.ntKernel = false;
  ScriptedBootEntry bootsector;
  bootsector.key = "bootsector";
  bootsector.ntKernel = false;
  bootsector.bootsector = true;
  bootsector.bootsectorFile = W("C:\\BOOTSECT.DOS");
  const Found xp{"XP", 20, 2048, 2048, "windows"};
  const Found ten{"Ten", 23, 2048, 8192, "Win10"};
  const std::vector<Case> cases = {
      {"a kernel entry on another partition", {Kernel("Ten", 2, "Win10")}, 2, {ten}, {}},
      {"an NTLDR entry walks boot.ini of the boot directory", {ntldr, Kernel("Ten", 2, "Win10")}, 2, {xp, ten}, {}},
      {"numbering order 3 examines nothing", {ntldr, Kernel("Ten", 2, "Win10")}, 3, {}, {}},
      {"no system partition", {Kernel("Gone", 7, "Win10"), Kernel("Ten", 2, "Win10")}, 2, {ten},
       {"System partition not defined!"}},
      {"no system root", {Kernel("Rootless", 2, ""), Kernel("Ten", 2, "Win10")}, 2, {ten},
       {"System root not defined!"}},
      {"a kernel missing from its root", {Kernel("Elsewhere", 2, "WINNT"), Kernel("Ten", 2, "Win10")}, 2, {ten}, {}},
      {"other entries and a boot-sector entry without its file", {other, bootsector, Kernel("Ten", 2, "Win10")}, 2,
       {ten}, {}},
      {"a boot-sector entry under numbering order 0 is skipped", {bootsector, Kernel("Ten", 2, "Win10")}, 0, {ten}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Testing::BootModelComputer computer;
    computer.id = 1;
    Testing::BootModelDisk disk;
    disk.id = 10;
    disk.biosNumber = 0x80;
    for (unsigned int i = 0; i < 2; ++i) {
      Testing::BootModelPartition p;
      p.id = 101 + i;
      p.begin = i ? 8192 : 2048;
      p.mountId = 1 + i;
      p.fs = 10;
      for (unsigned int& n : p.numbers) n = 1 + i;
      disk.partitions.push_back(p);
    }
    disk.partitions[0].letters[6] = disk.partitions[0].letters[7] = 'C';
    computer.disks.push_back(disk);
    Testing::BootModel model({computer});
    auto db = std::make_shared<ScriptedBootDatabase>();
    db->entries = c.entries;
    db->order = static_cast<number_order>(c.order);
    Testing::RecordingTraceSink trace;
    {
      std::unique_ptr<kiv::computer_info> owner = model.Computer(0);
      std::unique_ptr<kiv::disk_info> d = model.Disk(0, 0);
      std::unique_ptr<kiv::partition_info> boot = model.Partition(0, 0, 0);
      std::unique_ptr<rio_dir> root = boot->MountRootFolder();
      ASSERT_TRUE(root);
      {
        std::unique_ptr<kiv::nt_boot_parser> parser = Testing::OpenScriptedBootDatabase(db);
        kiv::os_iterator_impl it(owner.get(), nullptr);
        it.DetectCommonNtLoader(d.get(), boot.get(), parser.get(), root.get());
        EXPECT_EQ(DetectTest::Records(it), c.expected);
      }
      kiv::ReleaseRootFolder(root);
    }
    for (const std::string& text : c.traces) {
      bool seen = false;
      for (const Testing::RecordedEvent& e : trace.Events()) seen = seen || e.text == text;
      EXPECT_TRUE(seen) << text;
    }
    EXPECT_EQ(db->live, 0);
    EXPECT_EQ(model.State().mounts, model.State().dismounts);
    EXPECT_EQ(model.Live(), 0);
  }
}

}  // namespace
