// UEFI bootability after a restore. Two halves:
// - the firmware entry of the Windows Boot Manager on the local machine:
//   a GPT image by sgdisk whose ESP (mkfs.fat, mcopy) the engine's own FAT
//   driver mounts, the efivarfs stand-in, efibootdump on what it holds;
// - the BIOS-to-UEFI migration through the boot restore's After: an MBR
//   source with NTFS Windows (Windows\Boot\EFI, bootmgr, Boot\BCD) copied
//   onto a GPT disk with an empty ESP, files through the mount stand-in.

#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "fdisk/ver2c/gpt/gpt_format.h"
#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/mount_function.h"
#include "grub_parser/uefi/bootvars/fw_vendor_linux.h"
#include "grub_parser/uefi/bootvars/variable.h"
#include "products/kiv/cfg_os/uefi_boot/uefi_bootability.h"
#include "products/kiv/cfg_os/winboot.h"
#include "testing/advanced_copy_standin.h"
#include "testing/boot_model.h"
#include "testing/efivarfs_standin.h"
#include "testing/mount_standin.h"
#include "testing/temp_dir.h"
#include "tests/products/kiv/cfg_os/vista_bmgr/bcd_fixture.h"
#include "tests/products/kiv/os_detect/detect_fixture.h"

namespace uefi_bootability_test {

using Bytes = std::vector<unsigned char>;
using DetectTest::Slurp;
using DetectTest::Spit;
using DetectTest::Tool;
using Testing::BootModel;
using Testing::BootModelComputer;
using Testing::EfivarfsStandin;
using Testing::MountStandin;
using Testing::MountStandinVolume;

constexpr const char* kEspGuid = "C3C4C5C6-1A1B-2C2D-3E3F-404142434445";
constexpr const char* kWbmLine = "Windows Boot Manager";

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Steps(const kiv::boot_restore_impl& restore) {
  std::string out;
  for (const Common::Error& step : restore.GetStepErrors()) {
    for (Common::Error e = step; e.Failed(); e = e.GetSuberror()) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%X ", e.GetCode());
      out += code + Common::WStringToUtf8(e.GetText()) + "; ";
    }
    out += "\n";
  }
  return out;
}

// Every file of a directory with its bytes.
std::map<std::string, std::string> Files(const std::string& path) {
  std::map<std::string, std::string> files;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return files;
  while (const dirent* item = ::readdir(dir))
    if (item->d_name[0] != '.') files[item->d_name] = Slurp(path + "/" + item->d_name);
  ::closedir(dir);
  return files;
}

// The first partition of the workspace whose MBR type byte is `type`.
std::shared_ptr<kiv::partition_info> PartitionOfType(kiv::computers_workspace& workspace, unsigned char type) {
  for (auto computers = workspace.GetIterator(); computers && computers->IsValid(); computers->Next()) {
    auto computer = computers->GetObject();
    for (auto disks = computer ? computer->GetIterator() : nullptr; disks && disks->IsValid(); disks->Next()) {
      auto disk = disks->GetObject();
      for (auto parts = disk ? disk->GetIterator() : nullptr; parts && parts->IsValid(); parts->Next()) {
        auto partition = parts->GetObject();
        if (partition && partition->GetPartitionType() == type) return partition;
      }
    }
  }
  return nullptr;
}

// ---- the firmware entry ----

class WbmEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sgdisk", "mkfs.fat", "mmd", "mcopy", "efibootdump", "fsck.fat"}), "");
    ASSERT_EQ(FileSystemProbes::GetProbe(FileSystemProbes::kFat), &MountFATFileSystemImplementation);
    Uefi::SetVariablesDirectory(m_store.Path());
    Uefi::SetFirmwareTablePaths(m_dir.Join("no-dmi"), m_dir.Join("no-mem"));
    m_image = m_dir.Join("disk.img");
    Tool("truncate -s 24M " + m_image + " && sgdisk -o -n 1:0:+16M -t 1:ef00 -u 1:" + std::string(kEspGuid) + " " +
         m_image + " >/dev/null && mkfs.fat -F 16 --offset 2048 " + m_image + " 16384 >/dev/null 2>&1");
    Spit(m_dir.Join("bootmgfw.efi"), std::string(3000, 'W'));
    Mtools("mmd", "::EFI ::EFI/Microsoft ::EFI/Microsoft/Boot");
    Mtools("mcopy", m_dir.Join("bootmgfw.efi") + " ::EFI/Microsoft/Boot/bootmgfw.efi");
    // Another entry of this machine, first until now.
    m_store.Put(EfivarfsStandin::FileName("Boot0001"), 7, OtherEntry());
    m_store.Put(EfivarfsStandin::FileName("BootOrder"), 7, {1, 0});
  }
  void TearDown() override {
    Uefi::SetVariablesDirectory(Uefi::kDefaultVariablesDirectory);
    Uefi::SetFirmwareTablePaths("", "");
  }
  void Mtools(const std::string& tool, const std::string& args) {
    Tool("MTOOLS_SKIP_CHECK=1 " + tool + " -i " + m_image + "@@" + std::to_string(2048 * 512) + " " + args);
  }
  static Bytes OtherEntry() {
    // attributes 1, an empty device path list ending at once, "x".
    return {1, 0, 0, 0, 4, 0, 'x', 0, 0, 0, 0x7F, 0xFF, 4, 0};
  }
  BootModelComputer Computer(BootModelComputer::Kind kind = BootModelComputer::Kind::kLocal) {
    BootModelComputer computer;
    computer.kind = kind;
    computer.uefi = true;
    computer.id = 1;
    computer.disks.push_back(Testing::DiskRowFromImage(m_image));
    Testing::BootModelDisk& disk = computer.disks[0];
    disk.id = 10;
    for (Testing::BootModelPartition& p : disk.partitions) {
      p.id = 11;
      p.ownDriver = true;
      EXPECT_TRUE(Testing::ReadFatGeometry(m_image, p));
    }
    return computer;
  }
  // The Boot#### files holding the Windows Boot Manager.
  std::vector<std::string> WbmFiles() {
    std::vector<std::string> found;
    for (const auto& [name, bytes] : Files(m_store.Path())) {
      if (name.rfind("Boot0", 0) != 0) continue;
      const std::string dump = Tool("efibootdump -f " + m_store.Join(name) + " 2>&1");
      if (dump.find(kWbmLine) != std::string::npos) found.push_back(name);
    }
    return found;
  }
  Bytes BootOrder() {
    Bytes b = m_store.Content(EfivarfsStandin::FileName("BootOrder"));
    return b.size() >= 4 ? Bytes(b.begin() + 4, b.end()) : Bytes();
  }

  Testing::TempDir m_dir;
  EfivarfsStandin m_store;
  std::string m_image;
  kiv::boot_restore_impl m_restore;
};

TEST_F(WbmEntry, ALocalEspGetsOneEntryFirstInBootOrderAndASecondRunKeepsIt) {
  BootModel model({Computer()});
  auto workspace = model.Workspace();
  auto esp = PartitionOfType(*workspace, kiv::kEfiSystemPartitionType);
  ASSERT_TRUE(esp);
  ASSERT_TRUE(kiv::CreateWBMBootEntry(*esp).IsSuccess());

  const std::vector<std::string> made = WbmFiles();
  ASSERT_EQ(made.size(), 1u);
  const std::string dump = Tool("efibootdump -f " + m_store.Join(made[0]) + " 2>&1");
  const std::string sgdisk = Tool("sgdisk -i 1 " + m_image);
  EXPECT_NE(sgdisk.find(std::string("Partition unique GUID: ") + kEspGuid), std::string::npos) << sgdisk;
  const std::string hd = std::string(kWbmLine) + " HD(1,GPT," + Lower(kEspGuid) +
                         ",0x800,0x8000)/File(\\EFI\\Microsoft\\Boot\\bootmgfw.efi)";
  EXPECT_NE(dump.find(hd), std::string::npos) << dump;
  const unsigned number = std::stoul(made[0].substr(4, 4), nullptr, 16);
  EXPECT_EQ(BootOrder(), (Bytes{static_cast<unsigned char>(number), static_cast<unsigned char>(number >> 8), 1, 0}));

  // Again: the same entry is found and stays first; nothing is added.
  ASSERT_TRUE(kiv::CreateWBMBootEntry(*esp).IsSuccess());
  EXPECT_EQ(WbmFiles(), made);
  EXPECT_EQ(BootOrder(), (Bytes{static_cast<unsigned char>(number), static_cast<unsigned char>(number >> 8), 1, 0}));
  EXPECT_EQ(m_store.Content(EfivarfsStandin::FileName("Boot0001")).size(), OtherEntry().size() + 4);
  EXPECT_EQ(model.State().mounts, model.State().dismounts);
}

TEST_F(WbmEntry, TheFirmwareGateLeavesTheStoreAloneForAnyOtherComputer) {
  const auto before = Files(m_store.Path());
  for (auto kind : {BootModelComputer::Kind::kEmulated, BootModelComputer::Kind::kArchive}) {
    BootModel model({Computer(kind)});
    auto workspace = model.Workspace();
    auto esp = PartitionOfType(*workspace, kiv::kEfiSystemPartitionType);
    ASSERT_TRUE(esp);
    EXPECT_TRUE(kiv::CreateWBMBootEntry(*esp).IsSuccess());
    EXPECT_TRUE(kiv::FixESPPartiton(*esp).IsSuccess());
  }
  EXPECT_EQ(Files(m_store.Path()), before);
}

TEST_F(WbmEntry, ARestoredEspGetsTheFallbackLoaderOnceAndAnOldOneStays) {
  BootModel model({Computer(BootModelComputer::Kind::kEmulated)});
  auto workspace = model.Workspace();
  auto esp = PartitionOfType(*workspace, kiv::kEfiSystemPartitionType);
  ASSERT_TRUE(esp);
  ASSERT_TRUE(kiv::FixESPPartiton(*esp).IsSuccess());
  const std::string out = m_dir.Join("bootx64.efi");
  Mtools("mcopy -n", "::EFI/Boot/bootx64.efi " + out);
  EXPECT_EQ(Slurp(out), std::string(3000, 'W'));
  int status = -1;
  const std::string fat = m_dir.Join("esp.fat");
  Tool("dd if=" + m_image + " of=" + fat + " bs=512 skip=2048 count=32768 status=none");
  const std::string check = Testing::Capture("fsck.fat -n " + fat + " 2>&1", &status);
  Tool("rm -f " + fat);
  EXPECT_EQ(status, 0) << check;
  EXPECT_EQ(check.find("kestrom-new"), std::string::npos) << check;

  // A fallback loader of its own is never replaced.
  Spit(m_dir.Join("own.efi"), "own loader");
  Mtools("mcopy -o", m_dir.Join("own.efi") + " ::EFI/Boot/bootx64.efi");
  ASSERT_TRUE(kiv::FixESPPartiton(*esp).IsSuccess());
  Mtools("mcopy -n", "::EFI/Boot/bootx64.efi " + out);
  EXPECT_EQ(Slurp(out), "own loader");
  EXPECT_EQ(model.State().mounts, model.State().dismounts);
}

TEST_F(WbmEntry, ARefusedWriteOnThisMachineIsReportedAndTheLoaderIsStillCopied) {
  m_store.Refuse(EfivarfsStandin::FileName("BootOrder"));
  const auto before = m_store.Content(EfivarfsStandin::FileName("BootOrder"));
  BootModel model({Computer()});
  auto workspace = model.Workspace();
  auto esp = PartitionOfType(*workspace, kiv::kEfiSystemPartitionType);
  ASSERT_TRUE(esp);
  const Common::Error fixed = kiv::FixESPPartiton(*esp);
  ASSERT_TRUE(fixed.Failed());
  EXPECT_TRUE(fixed.Contains(kiv::kKivUefiBootEntry));
  // The restore reports it as the repair of the ESP.
  const Common::Error restored = kiv::UefiToUefiBootabilityRestore(m_restore, *esp);
  EXPECT_EQ(restored.GetCode(), kiv::kKivUefiEspNotFixed);
  EXPECT_TRUE(restored.Contains(kiv::kKivUefiBootEntry));
  EXPECT_EQ(m_store.Content(EfivarfsStandin::FileName("BootOrder")), before);
  const std::string out = m_dir.Join("bootx64.efi");
  Mtools("mcopy -n", "::EFI/Boot/bootx64.efi " + out);
  EXPECT_EQ(Slurp(out), std::string(3000, 'W'));
}

// ---- the BIOS-to-UEFI migration ----

constexpr unsigned int kSourceSignature = 0x1234ABCD;

class UefiMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-windres", "sfdisk", "mkntfs", "sgdisk"}), "");
    BcdTest::NeedHiveTools();
    Uefi::SetVariablesDirectory(store.Path());
    // The source: one active NTFS partition starting Windows through
    // bootmgr and Boot\BCD; Windows\Boot\EFI holds the UEFI boot manager.
    Tool("mkdir -p " + source.Join("Boot") + " " + source.Join("Windows/system32") + " " +
         source.Join("Windows/Boot/EFI/en-US") + " && cp " + DetectTest::Kernel(10, 0) + " " +
         source.Join("Windows/system32/ntoskrnl.exe") + " && cp " + DetectTest::Kernel(10, 0) + " " +
         source.Join("Windows/Boot/EFI/bootmgfw.efi"));
    Spit(source.Join("bootmgr"), std::string(4000, 'B'));
    Spit(source.Join("Windows/Boot/EFI/en-US/bootmgfw.efi.mui"), std::string(500, 'U'));
    BcdTest::Reg reg;
    BcdTest::AddBootmgr(reg, {BcdTest::kWindows});
    // The BIOS store's boot manager lives on the active partition.
    reg.Binary(BcdTest::kBootmgr, "11000001", BcdTest::MbrKey(kSourceSignature, 2048ull * 512));
    BcdTest::AddWindows(reg, kSourceSignature, 2048ull * 512);
    BcdTest::MakeStore(source.Join("Boot/BCD"), reg);
    sourceBcd = Slurp(source.Join("Boot/BCD"));

    standin.Add(1, MountStandinVolume::Kind::kOwnDriver, source.Path());
    standin.Add(2, MountStandinVolume::Kind::kOwnDriver, esp.Path());
    standin.Add(3, MountStandinVolume::Kind::kOwnDriver, windows.Path());

    // Its MBR disk (sfdisk) with the NTFS boot sector mkntfs writes, whose
    // code names BOOTMGR the way Windows' own does (the detection reads
    // it); the files come through the stand-in.
    const std::string image = source.Join("source.img"), volume = source.Join("source.ntfs");
    Tool("truncate -s 8M " + image + " && printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=2048, size=12288, "
         "type=7, bootable\\n' | sfdisk -q " + image + " && truncate -s 6M " + volume +
         " && mkntfs -F -Q -q -s 512 -p 2048 -H 255 -S 63 " + volume + " 2>&1 && dd if=" + volume + " of=" + image +
         " bs=512 seek=2048 conv=notrunc status=none && rm -f " + volume + " && printf BOOTMGR | dd of=" + image +
         " bs=1 seek=" + std::to_string(2048 * 512 + 0x1A0) + " conv=notrunc status=none");
    BootModelComputer src;
    src.id = 2;
    src.kind = BootModelComputer::Kind::kArchive;
    Testing::BootModelDisk s = Testing::DiskRowFromImage(image);
    s.id = 20;
    s.biosNumber = 0x80;
    ASSERT_EQ(s.partitions.size(), 1u);
    ASSERT_EQ(s.ntSerial, kSourceSignature);
    s.partitions[0].id = 202;
    s.partitions[0].fs = 10;
    s.partitions[0].mountId = 1;
    src.disks.push_back(s);

    // The target: a GPT disk of the machine whose ESP is empty and whose
    // second partition is the restored Windows partition. It is a virtual
    // machine's disk: the firmware entry belongs to no one here.
    BootModelComputer target;
    target.id = 1;
    target.uefi = true;
    Testing::BootModelDisk t;
    t.id = 10;
    t.psType = Fdisk::PS::Gpt;
    t.sectors = 1 << 21;
    Testing::BootModelPartition e;
    e.id = 11;
    e.begin = 2048;
    e.size = 204800;
    e.fs = 13;
    e.mountId = 2;
    e.type = Fdisk::Gpt::GuidEfiSystem();
    e.partitionType = kiv::kEfiSystemPartitionType;
    e.numbers[0] = e.numbers[1] = e.numbers[2] = e.numbers[3] = 1;
    t.partitions.push_back(e);
    Testing::BootModelPartition r;
    r.id = 12;
    r.restoredId = 202;
    r.begin = 206848;
    r.size = 409600;
    r.fs = 10;
    r.mountId = 3;
    r.numbers[0] = r.numbers[1] = r.numbers[2] = r.numbers[3] = 2;
    t.partitions.push_back(r);
    target.disks.push_back(t);
    model.Computers() = {target, src};
  }
  void TearDown() override { Uefi::SetVariablesDirectory(Uefi::kDefaultVariablesDirectory); }

  std::string Run() {
    std::unique_ptr<kiv::computers_workspace> workspace = model.Workspace();
    kiv::boot_restore_impl restore;
    restore.Before(workspace.get());
    restore.After(workspace.get());
    warning = restore.GetRepairWarning();
    return Steps(restore);
  }

  Testing::TempDir source, esp, windows;
  EfivarfsStandin store;
  MountStandin standin;
  Testing::AdvancedCopyStandin copier;
  BootModel model;
  std::string sourceBcd;
  Common::Error warning;
};

// A UEFI program that prints the marker through the firmware's console and
// ends the emulator through the debug-exit port.
constexpr const char* kMarkerProgram = R"(typedef unsigned long long u64;
typedef struct Out { void* reset; u64 (*output)(struct Out*, const unsigned short*); } Out;
typedef struct { u64 header[3]; void* vendor; unsigned revision; void* inHandle; void* in; void* outHandle; Out* out; } Sys;
u64 efi_main(void* image, Sys* sys) {
  static const unsigned short text[] = u"kestrom uefi marker reached\r\n";
  (void)image;
  sys->out->output(sys->out, text);
  __asm__ volatile("outb %0, %1" : : "a"((unsigned char)0x10), "Nd"((unsigned short)0xF4));
  for (;;) __asm__ volatile("hlt");
  return 0;
}
)";

TEST_F(UefiMigration, AnEmptyEspGetsBootManagerFallbackLoaderAndStore) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.fat", "mcopy", "fsck.fat", "qemu-system-x86_64"}), "");
  const std::string code = "/usr/share/OVMF/OVMF_CODE_4M.fd", vars = "/usr/share/OVMF/OVMF_VARS_4M.fd";
  ASSERT_EQ(Tool("test -f " + code + " -a -f " + vars + " && echo ovmf"), "ovmf\n") << "install ovmf";
  std::ofstream(source.Join("marker.c")) << kMarkerProgram;
  Tool("x86_64-w64-mingw32-gcc -ffreestanding -fno-stack-protector -mno-red-zone -nostdlib -Wl,--subsystem,10 "
       "-e efi_main -o " + source.Join("Windows/Boot/EFI/bootmgfw.efi") + " " + source.Join("marker.c"));
  store.Put(EfivarfsStandin::FileName("BootOrder"), 7, {1, 0});
  const auto entries = Files(store.Path());
  EXPECT_EQ(Run(), "");
  const std::string bootmgfw = Slurp(source.Join("Windows/Boot/EFI/bootmgfw.efi"));
  EXPECT_TRUE(Slurp(esp.Join("EFI/Microsoft/Boot/bootmgfw.efi")) == bootmgfw);
  EXPECT_EQ(Slurp(esp.Join("EFI/Microsoft/Boot/en-US/bootmgfw.efi.mui")), std::string(500, 'U'));
  EXPECT_TRUE(Slurp(esp.Join("EFI/Boot/bootx64.efi")) == bootmgfw);
  const std::string bcd = esp.Join("EFI/Microsoft/Boot/BCD");
  EXPECT_FALSE(Slurp(bcd).empty());
  EXPECT_NE(BcdTest::Get(bcd, BcdTest::kWindows, "11000001"), "");
  // The GPT disk has no active MBR partition: the boot manager starts from
  // the device it was read from (type 5).
  const std::string manager = BcdTest::Get(bcd, BcdTest::kBootmgr, "11000001");
  ASSERT_GE(manager.size(), 48u) << manager;
  EXPECT_EQ(manager.substr(32, 16), "0500000000000000") << manager;
  EXPECT_EQ(Tool("find " + esp.Path() + " -name '*.kestrom-new'"), "");
  // A virtual machine's disk: the stand-in store is as it was.
  EXPECT_EQ(Files(store.Path()), entries);
  EXPECT_EQ(model.State().mounts, model.State().dismounts);

  // The ESP's files on a FAT32 partition of a GPT disk start under OVMF
  // with a fresh variable store (through the fallback loader).
  const std::string disk = source.Join("esp.img"), fresh = source.Join("vars.fd");
  Tool("truncate -s 48M " + disk + " && sgdisk -o -n 1:2048:+40M -t 1:ef00 " + disk +
       " >/dev/null && mkfs.fat -F 32 --offset 2048 " + disk + " 40960 >/dev/null 2>&1 && MTOOLS_SKIP_CHECK=1 mcopy -s -i " +
       disk + "@@1048576 " + esp.Join("EFI") + " ::");
  const std::string serial = Testing::Capture(
      "cp " + vars + " " + fresh +
      " && timeout 120 qemu-system-x86_64 -display none -serial stdio -no-reboot -m 256 -net none "
      "-device isa-debug-exit,iobase=0xf4,iosize=0x04 -drive if=pflash,format=raw,readonly=on,file=" +
      code + " -drive if=pflash,format=raw,file=" + fresh + " -drive file=" + disk + ",format=raw,if=ide </dev/null 2>&1");
  EXPECT_NE(serial.find("kestrom uefi marker reached"), std::string::npos) << serial.substr(0, 2000);
  Tool("rm -f " + disk + " " + fresh);
}

TEST_F(UefiMigration, AnOwnFallbackLoaderAndANewerBootManagerStay) {
  {
    SCOPED_TRACE("bootx64.efi of its own");
    Tool("mkdir -p " + esp.Join("EFI/Boot"));
    Spit(esp.Join("EFI/Boot/bootx64.efi"), "shim");
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(Slurp(esp.Join("EFI/Boot/bootx64.efi")), "shim");
    EXPECT_TRUE(Slurp(esp.Join("EFI/Microsoft/Boot/bootmgfw.efi")) == Slurp(DetectTest::Kernel(10, 0)));
  }
  {
    SCOPED_TRACE("a newer boot manager");
    Tool("rm -rf " + esp.Join("EFI") + " && mkdir -p " + esp.Join("EFI/Microsoft/Boot") + " && cp " +
         DetectTest::Kernel(10, 1) + " " + esp.Join("EFI/Microsoft/Boot/bootmgfw.efi"));
    Spit(esp.Join("EFI/Microsoft/Boot/BCD"), "old store");
    const std::string listing = Tool("cd " + esp.Path() + " && find . -type f | sort | xargs md5sum");
    (void)Run();
    EXPECT_EQ(Tool("cd " + esp.Path() + " && find . -type f | sort | xargs md5sum"), listing);
  }
}

TEST_F(UefiMigration, NoEspIsAnErrorOfTheStep) {
  model.Computers()[0].disks[0].partitions.erase(model.Computers()[0].disks[0].partitions.begin());
  const std::string steps = Run();
  EXPECT_NE(steps.find("0x39000A"), std::string::npos) << steps;
  EXPECT_TRUE(warning.Failed());
}

}  // namespace

// ---- the firmware entry on the classic model's local machine ----

#include "common/env.h"
#include "da_api/boot_restore.h"
#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "fdisk/computer.h"
#include "fdisk/plain_computer.h"
#include "products/kiv/kiv_da/da1.h"
#include "testing/classic_local_computer.h"

namespace uefi_bootability_test {

// The GPT image is the only disk of the engine's local machine (its
// platform over image files); the ESP is found through the engine's own
// workspace and mounted through its FAT driver.
TEST_F(WbmEntry, TheClassicLocalMachineGetsOneEntryFirstInBootOrderAndASecondRunKeepsIt) {
  ASSERT_TRUE(Common::SetEnvVariable(Common::Utf8ToWString("KESTROM_PROC_PARTITIONS_LOCATION").c_str(),
                                     Common::Utf8ToWString("/dev/null").c_str()));
  Testing::ClassicLocalPlatform::Get() = Testing::ClassicLocalPlatform();
  Testing::ClassicLocalPlatform::Get().images = {m_image};
  // The system lets go of its mount, so the engine's FAT driver reads the ESP.
  Testing::ClassicLocalPlatform::Get().umounts = true;
  SetLocalComputerMaker(&Testing::ClassicLocalComputer::Make);
  DaStartup(0x1210);
  DaSetProperty(prop_open_local, 0);
  ASSERT_NE(GetLocalComputer(), nullptr);
  std::vector<std::string> made;
  unsigned int number = 0;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    std::unique_ptr<kiv::computers> computers = kiv::GetDa1Computers();
    auto* workspace = dynamic_cast<kiv::computers_workspace*>(computers.get());
    ASSERT_NE(workspace, nullptr);
    auto esp = PartitionOfType(*workspace, kiv::kEfiSystemPartitionType);
    ASSERT_TRUE(esp);
    const Common::Error created = kiv::CreateWBMBootEntry(*esp);
    ASSERT_TRUE(created.IsSuccess()) << Common::WStringToUtf8(created.GetText());
    esp.reset();
    if (run == 0) {
      made = WbmFiles();
      ASSERT_EQ(made.size(), 1u);
      number = std::stoul(made[0].substr(4, 4), nullptr, 16);
      const std::string dump = Tool("efibootdump -f " + m_store.Join(made[0]) + " 2>&1");
      const std::string sgdisk = Tool("sgdisk -i 1 " + m_image);
      const std::string key = "Partition unique GUID: ";
      ASSERT_NE(sgdisk.find(key), std::string::npos) << sgdisk;
      const std::string guid = Lower(sgdisk.substr(sgdisk.find(key) + key.size(), 36));
      EXPECT_NE(dump.find(std::string(kWbmLine) + " HD(1,GPT," + guid +
                          ",0x800,0x8000)/File(\\EFI\\Microsoft\\Boot\\bootmgfw.efi)"),
                std::string::npos)
          << dump;
    }
    EXPECT_EQ(WbmFiles(), made);
    EXPECT_EQ(BootOrder(),
              (Bytes{static_cast<unsigned char>(number), static_cast<unsigned char>(number >> 8), 1, 0}));
  }
  EXPECT_EQ(m_store.Content(EfivarfsStandin::FileName("Boot0001")).size(), OtherEntry().size() + 4);
  DaCleanup();
  SetLocalComputerMaker(nullptr);
  Testing::ClassicLocalPlatform::Get() = Testing::ClassicLocalPlatform();
}

}  // namespace
