// The whole detection over disks with Linux made at run time: GRUB 2 for
// BIOS on MBR and on GPT with a BIOS boot partition (grub-pc-bin's boot
// image and a grub-mkimage core), GRUB 2 on an EFI system partition
// (grub-mkstandalone) beside the Windows boot manager, the ESX boot
// partition, and the order rules of the walk.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/trace.h"
#include "file/delegate.h"
#include "file/file.h"
#include "products/kiv/kiv_api/os_type.h"
#include "products/kiv/cfg_os/grub_supp/grub2_image.h"
#include "products/kiv/os_detect/os_iterator.h"
#include "testing/mount_standin.h"
#include "testing/recording_trace_sink.h"
#include "testing/temp_dir.h"
#include "tests/products/kiv/cfg_os/vista_bmgr/bcd_fixture.h"
#include "tests/products/kiv/os_detect/linux_fixtures.h"

namespace linux_detect_test {

using namespace LinuxTest;
using DetectTest::Found;
using DetectTest::Records;

constexpr const char* kRoot = "3c3c3c3c-aaaa-4bbb-8ccc-0123456789ab";
constexpr const char* kOther = "3c3c3c3c-aaaa-4bbb-8ccc-0123456789ac";

std::string Linux() { return DetectTest::U8(kiv_api::GetDisplayOsName(kiv_api::os_linux)); }
std::string Esx() { return DetectTest::U8(kiv_api::GetDisplayOsName(kiv_api::os_esx)); }

// The records of the whole walk over computer 0.
std::vector<Found> Detect(Testing::BootModel& model) {
  std::unique_ptr<kiv::computer_info> computer = model.Computer(0);
  std::unique_ptr<kiv::os_iterator> it = kiv::GetOsIterator(computer.get());
  return Records(*it);
}

class LinuxDetect : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "sgdisk", "mkfs.ext4", "mkfs.fat", "mcopy", "mmd",
                                        "grub-script-check", "grub-mkimage", "grub-mkstandalone"}),
              "");
  }

  // A Linux root (etc/issue) whose /boot/grub/grub.cfg boots it by UUID,
  // in a normal and a recovery entry.
  std::string RootVolume(const std::string& name, const std::string& uuid) {
    const std::string cfg = Grub2Menu({"linux /boot/vmlinuz root=UUID=" + uuid + " ro quiet",
                                       "linux /boot/vmlinuz root=UUID=" + uuid + " ro single"});
    const std::string tree = m_dir.Join(name);
    MakeTree(tree, true, {{"boot/grub/grub.cfg", cfg}, {"boot/vmlinuz", "kernel"}});
    EXPECT_TRUE(ScriptCheck(tree + "/boot/grub/grub.cfg"));
    const std::string image = m_dir.Join(name + ".ext4");
    MakeExt4(image, 8192, uuid, name, tree);
    return image;
  }

  // A FAT16 volume of `sectors` labelled `label`, holding `files` (path,
  // text) and GRUB's EFI image at EFI/redhat/grub.efi when `grubEfi`.
  std::string FatVolume(const std::string& name, unsigned long long sectors, const std::string& label,
                        const std::vector<std::pair<std::string, std::string>>& files, bool grubEfi) {
    const std::string image = m_dir.Join(name + ".fat");
    Tool("rm -f " + image + " && truncate -s " + std::to_string(sectors * 512) + " " + image +
         " && mkfs.fat -F 16 -s 1 -n " + label + " " + image + " >/dev/null 2>&1");
    std::vector<std::pair<std::string, std::string>> all = files;
    for (const auto& [path, text] : all) {
      std::string dir;
      for (std::size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
        dir = path.substr(0, at);
        Tool("mmd -D s -i " + image + " ::" + dir + " 2>/dev/null || true");
      }
      const std::string local = m_dir.Join("file.tmp");
      Spit(local, text);
      Tool("mcopy -o -i " + image + " " + local + " ::" + path);
    }
    if (grubEfi) {
      const std::string stub = m_dir.Join("stub.cfg");
      const std::string efi = m_dir.Join("grub.efi");
      Spit(stub, "configfile /EFI/redhat/grub.conf\n");
      Tool("grub-mkstandalone -O x86_64-efi -o " + efi +
           " --install-modules='normal search ext2 part_gpt fat configfile linux' --locales= --fonts= --themes= "
           "'boot/grub/grub.cfg=" + stub + "'");
      Tool("mmd -D s -i " + image + " ::EFI 2>/dev/null || true; mmd -D s -i " + image +
           " ::EFI/redhat 2>/dev/null || true");
      Tool("mcopy -o -i " + image + " " + efi + " ::EFI/redhat/grub.efi");
    }
    return image;
  }

  Testing::BootModel Model(const std::vector<std::string>& disks) {
    Testing::BootModelComputer computer;
    computer.id = 1;
    for (unsigned int d = 0; d < disks.size(); ++d) computer.disks.push_back(DiskRow(disks[d], 10 * (d + 1), d));
    return Testing::BootModel({computer});
  }

  Testing::TempDir m_dir;
};

TEST_F(LinuxDetect, GrubPcInTheMbrGivesOneLinuxMbrRecord) {
  const std::string disk = m_dir.Join("mbr.img");
  Tool("truncate -s 8M " + disk + " && printf '2048,8192,83,*\\n' | sfdisk -q " + disk);
  Place(RootVolume("root", kRoot), disk, 2048);
  InstallGrubPc(disk, 1, m_dir.Path());
  {
    // The boot sector is GRUB 2's.
    const std::string sector = DetectTest::Slurp(disk).substr(0, 512);
    kiv::Grub2::MBR boot;
    std::memcpy(boot.bytes.data(), sector.data(), boot.bytes.size());
    EXPECT_TRUE(boot.Check());
  }
  Testing::BootModel model = Model({disk});
  // Found through the disk's boot code (49); the partition pass finds
  // nothing more, the two entries are one installation.
  EXPECT_EQ(Detect(model), (std::vector<Found>{{Linux(), 49, 2048, 2048, ""}}));
  // GRUB also in the root's boot record: the same installation again, and
  // the record of the boot code (49) stays. Without the boot code, the
  // partition's GRUB gives the enumerator's type (30).
  Tool("dd if=/usr/lib/grub/i386-pc/boot.img of=" + disk + " bs=512 seek=2048 conv=notrunc status=none");
  EXPECT_EQ(Detect(model), (std::vector<Found>{{Linux(), 49, 2048, 2048, ""}}));
  Tool("dd if=/dev/zero of=" + disk + " bs=440 count=1 conv=notrunc status=none");
  EXPECT_EQ(Detect(model), (std::vector<Found>{{Linux(), 30, 2048, 2048, ""}}));
  // An archived computer's partition boot records are not read.
  model.Computers()[0].kind = Testing::BootModelComputer::Kind::kArchive;
  model.Computers()[0].offline = true;
  EXPECT_EQ(Detect(model), std::vector<Found>{});
  EXPECT_EQ(model.State().mounts, model.State().dismounts);
  EXPECT_EQ(model.Live(), 0);
}

TEST_F(LinuxDetect, GrubPcWithABiosBootPartitionOnGpt) {
  const std::string disk = m_dir.Join("gpt.img");
  Tool("truncate -s 12M " + disk + " && sgdisk -n1:2048:+1M -t1:EF02 -n2:4096:+4M -t2:8300 " + disk +
       " >/dev/null 2>&1");
  Place(RootVolume("root", kRoot), disk, 4096);
  // The files are on the second GPT partition, which the core names.
  InstallGrubPc(disk, 2048, m_dir.Path(), "(hd0,gpt2)/boot/grub");
  Testing::BootModel model = Model({disk});
  ASSERT_EQ(model.State().Disk(0, 0).partitions.size(), 2u);
  EXPECT_EQ(model.State().Disk(0, 0).partitions[0].type, kiv::BiosBootPartitionType());
  EXPECT_EQ(Detect(model), (std::vector<Found>{{Linux(), 49, 4096, 4096, ""}}));
  // Without the boot image nothing starts GRUB.
  Tool("dd if=/dev/zero of=" + disk + " bs=440 count=1 conv=notrunc status=none");
  EXPECT_EQ(Detect(model), std::vector<Found>{});
  EXPECT_EQ(model.State().mounts, model.State().dismounts);
  EXPECT_EQ(model.Live(), 0);
}

// GPT: an EFI system partition (FAT16) with GRUB at EFI/redhat/grub.efi and
// its menu, a Linux root, and a partition for Windows.
class UefiDetect : public LinuxDetect {
 protected:
  static constexpr unsigned long long kEsp = 2048, kLinux = 34816, kWindows = 43008;

  Testing::BootModel Build(bool windows, const std::string& grubConf) {
    m_disk = m_dir.Join("uefi.img");
    Tool("rm -f " + m_disk + " && truncate -s 32M " + m_disk + " && sgdisk -n1:2048:+16M -t1:EF00 -n2:34816:+4M "
         "-t2:8300 -n3:43008:+8M -t3:0700 " + m_disk + " >/dev/null 2>&1");
    const Testing::BootModelDisk probe = Testing::DiskRowFromImage(m_disk);
    std::vector<std::pair<std::string, std::string>> files = {{"EFI/redhat/grub.conf", grubConf}};
    if (windows) {
      BcdTest::Reg reg;
      BcdTest::AddBootmgr(reg, {BcdTest::kGptLoader});
      unsigned char diskGuid[16], partGuid[16];
      std::memcpy(diskGuid, probe.guid.Bytes(), 16);
      std::memcpy(partGuid, probe.partitions.at(2).guid.Bytes(), 16);
      BcdTest::AddGptLoader(reg, diskGuid, partGuid);
      const std::string bcd = m_dir.Join("BCD");
      BcdTest::MakeStore(bcd, reg);
      files.emplace_back("EFI/Microsoft/Boot/BCD", DetectTest::Slurp(bcd));
      files.emplace_back("EFI/Microsoft/Boot/bootmgfw.efi", std::string(2048, 'E'));
      // Windows on FAT: the loader detection reads only the kernel's
      // version.
      const std::string kernel = DetectTest::Slurp(DetectTest::Kernel(10, 0));
      Place(FatVolume("windows", 16384, "WINDOWS", {{"Windows/system32/ntoskrnl.exe", kernel}}, false), m_disk,
            kWindows);
    }
    const std::string conf = m_dir.Join("grub.conf");
    Spit(conf, grubConf);
    m_confChecks = ScriptCheck(conf);
    Place(FatVolume("esp", 32768, "EFISYS", files, true), m_disk, kEsp);
    Place(RootVolume("root", kRoot), m_disk, kLinux);
    Testing::BootModel model = Model({m_disk});
    model.Computers()[0].uefi = true;
    return model;
  }

  std::string m_disk;
  bool m_confChecks = false;
};

TEST_F(UefiDetect, GrubOnTheEspGivesOneLinuxUefiRecord) {
  Testing::BootModel model = Build(false, Grub2Menu({"linux /boot/vmlinuz root=UUID=" + std::string(kRoot)}));
  EXPECT_TRUE(m_confChecks);
  EXPECT_EQ(Detect(model), (std::vector<Found>{{Linux(), 51, kEsp, kLinux, ""}}));
  EXPECT_EQ(model.State().mounts, model.State().dismounts);
  EXPECT_EQ(model.Live(), 0);
}

TEST_F(UefiDetect, TheWindowsBootManagerOfTheSameEspComesFirst) {
  ASSERT_EQ(Testing::MissingPrograms({"x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-windres"}), "");
  BcdTest::NeedHiveTools();
  Testing::BootModel model = Build(true, Grub2Menu({"linux /boot/vmlinuz root=UUID=" + std::string(kRoot)}));
  const std::vector<Found> found = Detect(model);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].boot, kEsp);
  EXPECT_EQ(found[0].system, kWindows);
  EXPECT_EQ(found[0].root, "Windows");
  EXPECT_EQ(found[1], (Found{Linux(), 51, kEsp, kLinux, ""}));
  EXPECT_EQ(model.Live(), 0);
}

// A GRUB menu on the ESP that the parser refuses costs only GRUB's systems.
TEST_F(UefiDetect, AnUnparsableMenuCostsOnlyItsOwnSystems) {
  ASSERT_EQ(Testing::MissingPrograms({"x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-windres"}), "");
  BcdTest::NeedHiveTools();
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "menuentry 'Level " + std::to_string(i) + "' {\n";
  deep += "\tlinux /boot/vmlinuz root=UUID=" + std::string(kRoot) + "\n";
  for (int i = 0; i < 70; ++i) deep += "}\n";
  Testing::BootModel model = Build(true, deep);
  EXPECT_TRUE(m_confChecks);
  const std::vector<Found> found = Detect(model);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].system, kWindows);
  EXPECT_EQ(model.Live(), 0);
}

// An EFI directory whose file lookups throw, as a model over a failing
// engine can: the UEFI GRUB detector sends the error as a warning and the
// records found before stay.
class ThrowingDir : public rio_dir_delegate {
 public:
  explicit ThrowingDir(rio_dir* wrapped) : rio_dir_delegate(wrapped) {}
  using rio_dir_delegate::OpenI;
  ri_file* OpenI(const unsigned short*, bool) override {
    throw Common::Error(COMMON_LOCATION, 0x600064, "engine gone");
  }
};

TEST_F(UefiDetect, AThrowingLoaderBecomesAWarningAndDetectionGoesOn) {
  Testing::BootModel model = Build(false, Grub2Menu({"linux /boot/vmlinuz root=UUID=" + std::string(kRoot)}));
  {
    std::unique_ptr<kiv::computer_info> computer = model.Computer(0);
    std::unique_ptr<kiv::disk_info> disk = model.Disk(0, 0);
    std::unique_ptr<kiv::partition_info> esp = model.Partition(0, 0, 0);
    kiv::os_iterator_impl it(computer.get(), nullptr);
    kiv::os_info_impl earlier(kiv_api::os_nt7);
    earlier.SetBootPartition(*esp);
    earlier.SetSystemPartition(*model.Partition(0, 0, 2));
    it.AddOs(earlier);
    std::unique_ptr<rio_dir> root = esp->MountRootFolder();
    ASSERT_TRUE(root);
    {
      ThrowingDir efi(root->OpenDir(DetectTest::W("EFI").c_str()));
      Testing::RecordingTraceSink trace;
      EXPECT_NO_THROW(it.DetectGrubOnUefi(disk.get(), esp.get(), &efi));
      const auto warnings = trace.Events(Common::kEventWarning);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].Chain(), (std::vector<unsigned int>{0x390008, 0x600064}));
    }
    kiv::ReleaseRootFolder(root);
    EXPECT_EQ(Records(it).size(), 1u);
  }
  EXPECT_EQ(model.Live(), 0);
}

TEST_F(UefiDetect, OnlyTheFirstEspCounts) {
  const std::string disk = m_dir.Join("two.img");
  Tool("truncate -s 48M " + disk + " && sgdisk -n1:2048:+16M -t1:EF00 -n2:34816:+16M -t2:EF00 -n3:67584:+4M -t3:8300 "
       "-n4:75776:+4M -t4:8300 " + disk + " >/dev/null 2>&1");
  const std::string first = Grub2Menu({"linux /v root=UUID=" + std::string(kRoot)});
  const std::string second = Grub2Menu({"linux /v root=UUID=" + std::string(kOther)});
  Place(FatVolume("first", 32768, "FIRST", {{"EFI/redhat/grub.conf", first}}, true), disk, 2048);
  Place(FatVolume("second", 32768, "SECOND", {{"EFI/redhat/grub.conf", second}}, true), disk, 34816);
  Place(RootVolume("root", kRoot), disk, 67584);
  Place(RootVolume("other", kOther), disk, 75776);
  Testing::BootModel model = Model({disk});
  EXPECT_EQ(Detect(model), (std::vector<Found>{{Linux(), 51, 2048, 67584, ""}}));
  EXPECT_EQ(model.Live(), 0);
}

// The ESX boot partition: a FAT16 ESP labelled with the word Hypervisor
// whose syslinux.cfg defaults to safeboot.c32, which it holds.
TEST_F(LinuxDetect, EsxBootPartitionRows) {
  struct Row {
    const char* name;
    std::string label;
    std::string syslinux;
    bool safeboot;   // the file is there
    bool gpt;        // else MBR, active unless `inactive`
    bool inactive;
    bool archive;
    bool found;
  };
  const Row rows[] = {
      {"default safeboot.c32", "Hypervisor1", "default safeboot.c32\n", true, true, false, false, true},
      {"indented default", "Hypervisor1", "  \tdefault safeboot.c32\nlabel x\n", true, true, false, false, true},
      {"ESXi in the label, MBR active", "ESXi", "default safeboot.c32\n", true, false, false, false, true},
      {"menu.c32", "Hypervisor1", "default menu.c32\n", true, true, false, false, false},
      {"key after other text", "Hypervisor1", "label default safeboot.c32\n", true, true, false, false, false},
      {"no safeboot.c32", "Hypervisor1", "default safeboot.c32\n", false, true, false, false, false},
      {"label without the word", "BOOTBANK", "default safeboot.c32\n", true, true, false, false, false},
      {"MBR, not active", "Hypervisor1", "default safeboot.c32\n", true, false, true, false, false},
      {"an archive computer", "Hypervisor1", "default safeboot.c32\n", true, true, false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string disk = m_dir.Join("esx.img");
    Tool("rm -f " + disk + " && truncate -s 20M " + disk);
    if (row.gpt)
      Tool("sgdisk -n1:2048:+16M -t1:EF00 " + disk + " >/dev/null 2>&1");
    else
      Tool("printf '2048,32768,6" + std::string(row.inactive ? "" : ",*") + "\\n' | sfdisk -q " + disk);
    std::vector<std::pair<std::string, std::string>> files = {{"syslinux.cfg", row.syslinux},
                                                              {"menu.c32", "menu"}};
    if (row.safeboot) files.emplace_back("safeboot.c32", "safeboot");
    Place(FatVolume("esx", 32768, row.label, files, false), disk, 2048);
    Testing::BootModel model = Model({disk});
    if (row.archive) {
      model.Computers()[0].kind = Testing::BootModelComputer::Kind::kArchive;
      model.Computers()[0].offline = true;
    }
    const std::vector<Found> expected =
        row.found ? std::vector<Found>{{Esx(), 36, 2048, 2048, ""}} : std::vector<Found>{};
    EXPECT_EQ(Detect(model), expected);
    EXPECT_EQ(model.State().mounts, model.State().dismounts);
    EXPECT_EQ(model.Live(), 0);
  }
}

TEST(DetectionOrder, AComputerWithoutDisksGivesAnInvalidIteratorAtOnce) {
  Testing::BootModelComputer computer;
  computer.id = 1;
  Testing::BootModel model({computer});
  std::unique_ptr<kiv::computer_info> c = model.Computer(0);
  std::unique_ptr<kiv::os_iterator> it = kiv::GetOsIterator(c.get());
  EXPECT_FALSE(it->IsValid());
  EXPECT_EQ(it->GetOs(), nullptr);
  // A null computer is the model's error.
  EXPECT_THROW(kiv::GetOsIterator(nullptr), Common::Error);
}

// A disk without sectors: the disk's boot code gives a warning (no sector
// access), the partition's unreadable boot sector still gets the GRUB test
// (another warning) and the ESX test, which finds its files through the
// stand-in.
TEST(DetectionOrder, AnUnreadableBootSectorStillGetsTheGrubAndEsxTests) {
  Testing::TempDir files;
  DetectTest::Spit(files.Join("syslinux.cfg"), "default safeboot.c32\n");
  DetectTest::Spit(files.Join("safeboot.c32"), "safeboot");
  Testing::MountStandin standin;
  standin.Add(7, Testing::MountStandinVolume::Kind::kOwnDriver, files.Path());
  Testing::BootModelComputer computer;
  computer.id = 1;
  Testing::BootModelDisk disk;
  disk.id = 10;
  Testing::BootModelPartition p;
  p.id = 11;
  p.begin = 2048;
  p.size = 32768;
  p.fs = 12;
  p.partitionType = 6;
  p.active = true;
  p.label = DetectTest::W("ESXi boot");
  p.mountId = 7;
  p.numbers[0] = 1;
  disk.partitions.push_back(p);
  computer.disks.push_back(disk);
  Testing::BootModel model({computer});
  Testing::RecordingTraceSink trace;
  EXPECT_EQ(Detect(model), (std::vector<Found>{{Esx(), 36, 2048, 2048, ""}}));
  const auto warnings = trace.Events(Common::kEventWarning);
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& warning : warnings) EXPECT_EQ(warning.Chain(), (std::vector<unsigned int>{0x390008, 0x390007}));
  EXPECT_EQ(model.State().mounts, model.State().dismounts);
  EXPECT_EQ(model.Live(), 0);
}

}  // namespace
