// BIOS bootability after a restore: a Windows partition that came from a
// UEFI computer restored onto an MBR disk gets bootmgr, Boot\BCD from the
// source's EFI system partition, the Boot\PCAT files and the NTFS boot
// program on its active partition; the copied store names the restored
// partition (hivexget); and the copies replace old files only whole.
// Files go through the mount stand-in; the boot program goes to the image,
// and the files are copied in with ntfscp for the boot in qemu.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "fdisk/boot_code/boot_code.h"
#include "fdisk/ver2c/gpt/gpt_format.h"
#include "products/kiv/cfg_os/bios_boot/bios_bootability.h"
#include "products/kiv/cfg_os/boot_sectors.h"
#include "products/kiv/cfg_os/winboot.h"
#include "testing/advanced_copy_standin.h"
#include "testing/boot_model.h"
#include "testing/data_dir.h"
#include "testing/mount_standin.h"
#include "tests/products/kiv/cfg_os/vista_bmgr/bcd_fixture.h"
#include "tests/products/kiv/os_detect/detect_fixture.h"

namespace bios_bootability_test {

using DetectTest::Slurp;
using DetectTest::Spit;
using DetectTest::Tool;
using Testing::MountStandin;
using Testing::MountStandinVolume;

constexpr unsigned int kSourceSignature = 0x5A5A1234;
constexpr unsigned int kTargetSignature = 0x0BADCAFE;
constexpr unsigned long long kTargetBegin = 2048;
constexpr unsigned long long kTargetSize = 40960;
constexpr unsigned long long kDiskSectors = 49152;

bool HasCode(const Common::Error& error, unsigned int code) {
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror())
    if (e.GetCode() == code) return true;
  return false;
}

bool StepHas(const kiv::boot_restore_impl& restore, unsigned int code) {
  for (const Common::Error& step : restore.GetStepErrors())
    if (HasCode(step, code)) return true;
  return false;
}

// The failed steps, one line each, with their causes.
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

class Migration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-windres", "nasm", "mkntfs",
                                        "ntfscp", "ntfsfix", "sfdisk", "qemu-system-x86_64", "cmp"}),
              "");
    BcdTest::NeedHiveTools();
    Tool("nasm -f bin -DPAD=6000 -o " + work.Join("bootmgr") + " " + Testing::SourcePath("testing/bootmgr_stub.asm"));
    // The source: an EFI system partition with the boot manager and its
    // store, whose Windows entry names the Windows partition; that holds
    // the kernel and the BIOS boot files in Windows\Boot\PCAT.
    Tool("mkdir -p " + esp.Join("EFI/Microsoft/Boot") + " " + windows.Join("Windows/system32") + " " +
         windows.Join("Windows/Boot/PCAT/en-US") + " && cp " + DetectTest::Kernel(10, 0) + " " +
         windows.Join("Windows/system32/ntoskrnl.exe") + " && cp " + work.Join("bootmgr") + " " +
         windows.Join("Windows/Boot/PCAT/bootmgr"));
    Spit(windows.Join("Windows/Boot/PCAT/memtest.exe"), std::string(3000, 'M'));
    Spit(windows.Join("Windows/Boot/PCAT/en-US/bootmgr.exe.mui"), std::string(1000, 'U'));
    Spit(esp.Join("EFI/Microsoft/Boot/bootmgfw.efi"), std::string(2048, 'E'));
    BcdTest::Reg reg;
    BcdTest::AddBootmgr(reg, {BcdTest::kWindows});
    BcdTest::AddWindows(reg, kSourceSignature, 206848ull * 512);
    BcdTest::MakeStore(esp.Join("EFI/Microsoft/Boot/BCD"), reg);

    // The target: an MBR disk whose active NTFS partition is the restored
    // Windows partition.
    volume = work.Join("target.ntfs");
    Tool("truncate -s " + std::to_string(kTargetSize * 512) + " " + volume + " && mkntfs -F -Q -q -s 512 -p " +
         std::to_string(kTargetBegin) + " -H 255 -S 63 " + volume + " 2>&1");
    disk = work.Join("target.img");
    Tool("truncate -s " + std::to_string(kDiskSectors * 512) + " " + disk + " && printf 'label: dos\\nlabel-id: 0x" +
         "0badcafe\\nstart=2048, size=40960, type=7, bootable\\n' | sfdisk -q " + disk + " && dd if=" + volume +
         " of=" + disk + " bs=512 seek=2048 conv=notrunc,sparse status=none");
    {
      std::fstream out(disk, std::ios::binary | std::ios::in | std::ios::out);
      out.write(reinterpret_cast<const char*>(KestromMbrProgram()), kKestromMbrProgramSize);
    }

    esp_ = standin.Add(1, MountStandinVolume::Kind::kOwnDriver, esp.Path());
    standin.Add(2, MountStandinVolume::Kind::kOwnDriver, windows.Path());
    activeVolume = standin.Add(3, MountStandinVolume::Kind::kOwnDriver, active.Path());

    Testing::BootModelComputer target;
    target.id = 1;
    Testing::BootModelDisk t;
    t.id = 10;
    t.image = disk;
    t.sectors = kDiskSectors;
    t.biosNumber = 0x80;
    t.ntSerial = kTargetSignature;
    Testing::BootModelPartition p;
    p.id = 11;
    p.restoredId = 202;
    p.begin = kTargetBegin;
    p.size = kTargetSize;
    p.fs = 10;
    p.active = true;
    p.partitionType = 0x07;
    p.mountId = 3;
    p.bootSectors = 16;
    p.numbers[0] = p.numbers[1] = p.numbers[2] = p.numbers[3] = 1;
    p.extents.push_back({0, kTargetBegin, kTargetSize});
    t.partitions.push_back(p);
    target.disks.push_back(t);

    Testing::BootModelComputer source;
    source.id = 2;
    source.kind = Testing::BootModelComputer::Kind::kArchive;
    source.uefi = true;
    Testing::BootModelDisk s;
    s.id = 20;
    s.psType = Fdisk::PS::Gpt;
    s.ntSerial = kSourceSignature;
    s.sectors = 1 << 20;
    Testing::BootModelPartition e;
    e.id = 201;
    e.begin = 2048;
    e.size = 204800;
    e.fs = 13;
    e.mountId = 1;
    e.type = Fdisk::Gpt::GuidEfiSystem();
    e.partitionType = kiv::kEfiSystemPartitionType;
    s.partitions.push_back(e);
    Testing::BootModelPartition w;
    w.id = 202;
    w.begin = 206848;
    w.size = 409600;
    w.fs = 10;
    w.mountId = 2;
    w.numbers[0] = w.numbers[1] = w.numbers[2] = w.numbers[3] = 2;
    s.partitions.push_back(w);
    source.disks.push_back(s);
    model.Computers() = {target, source};
  }

  // The restored disk with the boot manager the stand-in received copied
  // into its NTFS volume (ntfscp makes no folders: the store stays out;
  // the stub reads none).
  std::string Booted() {
    const std::string vol = work.Join("booted.ntfs");
    Tool("dd if=" + disk + " of=" + vol + " bs=512 skip=2048 count=40960 status=none && ntfscp -q " + vol + " " +
         active.Join("bootmgr") + " bootmgr 2>&1");
    Tool("dd if=" + vol + " of=" + disk + " bs=512 seek=2048 conv=notrunc status=none");
    return vol;
  }

  Testing::TempDir work, esp, windows, active;
  std::string volume, disk;
  MountStandin standin;
  std::shared_ptr<MountStandinVolume> esp_, activeVolume;
  Testing::AdvancedCopyStandin copier;
  Testing::BootModel model;
};

TEST_F(Migration, ActivePartitionGetsBootManagerStoreAndBootProgram) {
  Tool("mkdir -p " + active.Join("Boot"));
  {
    std::unique_ptr<kiv::computers_workspace> workspace = model.Workspace();
    kiv::boot_restore_impl restore;
    restore.Before(workspace.get());
    restore.After(workspace.get());
    EXPECT_EQ(Steps(restore), "");
  }

  EXPECT_EQ(Slurp(active.Join("bootmgr")), Slurp(work.Join("bootmgr")));
  EXPECT_EQ(Slurp(active.Join("Boot/memtest.exe")), std::string(3000, 'M'));
  EXPECT_EQ(Slurp(active.Join("Boot/en-US/bootmgr.exe.mui")), std::string(1000, 'U'));
  EXPECT_GE(copier.calls, 1);
  // The boot program is on the volume, with the volume's own parameters.
  const std::vector<unsigned char> own = [&] {
    std::vector<unsigned char> b(4096);
    std::ifstream(volume, std::ios::binary).read(reinterpret_cast<char*>(b.data()), 4096);
    return b;
  }();
  std::vector<unsigned char> now(4096);
  std::ifstream(disk, std::ios::binary).seekg(2048 * 512).read(reinterpret_cast<char*>(now.data()), 4096);
  EXPECT_EQ(std::memcmp(now.data() + 3, own.data() + 3, 81), 0);
  EXPECT_EQ(std::memcmp(now.data() + 84, kiv::NtfsBootProgram() + 84, kiv::kNtfsBootProgramSize - 84), 0);

  // The copied store's Windows entry names the restored disk and offset;
  // the other bytes of its device element stay.
  const std::string bcd = active.Join("Boot/BCD");
  EXPECT_EQ(BcdTest::Get(bcd, BcdTest::kWindows, "11000001"),
            BcdTest::Hex(BcdTest::MbrKey(kTargetSignature, kTargetBegin * 512)));
  EXPECT_EQ(BcdTest::Get(bcd, BcdTest::kWindows, "21000001"),
            BcdTest::Hex(BcdTest::MbrKey(kTargetSignature, kTargetBegin * 512)));
  EXPECT_EQ(model.State().mounts, model.State().dismounts);
  EXPECT_EQ(model.Live(), 0);

  // The restored disk starts the boot manager.
  const std::string vol = Booted();
  int status = -1;
  const std::string check = Testing::Capture("ntfsfix -n " + vol + " 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  const std::string serial =
      Testing::Capture("timeout 60 qemu-system-x86_64 -display none -serial stdio -no-reboot -m 16 "
                       "-device isa-debug-exit,iobase=0xf4,iosize=0x04 -drive file=" +
                       disk + ",format=raw,if=ide </dev/null 2>&1");
  EXPECT_NE(serial.find("kestrom bootmgr stub reached"), std::string::npos) << serial;
}

TEST_F(Migration, ShortCopyLeavesTheOldFilesWhole) {
  struct Case {
    const char* file;  // the copy made short
  };
  for (const Case c : {Case{"bootmgr.kestrom-new"}, Case{"BCD.kestrom-new"}}) {
    SCOPED_TRACE(c.file);
    Tool("rm -rf " + active.Join("Boot") + " " + active.Join("bootmgr") + " && mkdir -p " + active.Join("Boot"));
    Spit(active.Join("bootmgr"), std::string(70000, 'O'));
    Spit(active.Join("Boot/BCD"), std::string(9000, 'B'));
    Tool("cp " + active.Join("bootmgr") + " " + work.Join("old-bootmgr") + " && cp " + active.Join("Boot/BCD") +
         " " + work.Join("old-BCD"));
    activeVolume->writes.clear();
    activeVolume->shortWrites = {{c.file, {1}}};
    std::unique_ptr<kiv::computers_workspace> workspace = model.Workspace();
    kiv::boot_restore_impl restore;
    restore.Before(workspace.get());
    restore.After(workspace.get());
    // The step's error reaches the boot-repair warning.
    EXPECT_TRUE(StepHas(restore, kiv::kKivBiosCopyFailed)) << Steps(restore);
    EXPECT_EQ(restore.GetRepairWarning().GetCode(), kiv::kKivBootRepairIncomplete);
    EXPECT_EQ(Testing::RunShell("cmp -s " + active.Join("Boot/BCD") + " " + work.Join("old-BCD")), 0);
    if (std::string(c.file) == "bootmgr.kestrom-new") {
      EXPECT_EQ(Testing::RunShell("cmp -s " + active.Join("bootmgr") + " " + work.Join("old-bootmgr")), 0);
    }
    EXPECT_EQ(Testing::Capture("find " + active.Path() + " -name '*.kestrom-new'"), "");
  }
}

TEST_F(Migration, NoActivePartitionIsAnError) {
  model.State().Partition(0, 0, 0).active = false;
  {
    std::unique_ptr<kiv::computers_workspace> workspace = model.Workspace();
    kiv::boot_restore_impl restore;
    restore.Before(workspace.get());
    restore.After(workspace.get());
    EXPECT_TRUE(StepHas(restore, kiv::kKivBiosNoPartition)) << Steps(restore);
  }
  // Without the Boot\PCAT folder of the source the step names it.
  model.State().Partition(0, 0, 0).active = true;
  Tool("rm -rf " + windows.Join("Windows/Boot"));
  {
    std::unique_ptr<kiv::computers_workspace> workspace = model.Workspace();
    kiv::boot_restore_impl restore;
    restore.Before(workspace.get());
    restore.After(workspace.get());
    EXPECT_TRUE(StepHas(restore, kiv::kKivBiosNoBootFiles)) << Steps(restore);
    std::unique_ptr<kiv::partition_info> target = model.Partition(0, 0, 0);
    std::unique_ptr<rio_dir> out;
    EXPECT_FALSE(kiv::OpenBootDirectoryOnSystemPartition(restore, *target, static_cast<kiv::BootType>(2), out));
  }
  EXPECT_EQ(model.State().mounts, model.State().dismounts);
}

}  // namespace

namespace bios_bootability_test {

// A restore from an MBR disk onto an MBR disk: the restored partition's own
// store still names the source disk; the loader repair after the commit
// makes its entries name the restored partition.
TEST_F(Migration, LoaderRepairFixesTheStoreOfARestoredPartition) {
  model.State().Disk(1, 0).psType = Fdisk::PS::Mbr;
  model.State().Partition(1, 0, 0).type = kiv::GUID();
  model.State().Partition(1, 0, 0).partitionType = 0x0C;
  Tool("mkdir -p " + active.Join("Boot") + " && cp " + work.Join("bootmgr") + " " + active.Join("bootmgr"));
  BcdTest::Reg reg;
  BcdTest::AddBootmgr(reg, {BcdTest::kWindows});
  BcdTest::AddWindows(reg, kSourceSignature, 206848ull * 512);
  BcdTest::MakeStore(active.Join("Boot/BCD"), reg);
  {
    std::unique_ptr<kiv::computers_workspace> workspace = model.Workspace();
    kiv::boot_restore_impl restore;
    restore.Before(workspace.get());
    restore.After(workspace.get());
    EXPECT_EQ(Steps(restore), "");
  }
  const std::string bcd = active.Join("Boot/BCD");
  EXPECT_EQ(BcdTest::Get(bcd, BcdTest::kWindows, "11000001"),
            BcdTest::Hex(BcdTest::MbrKey(kTargetSignature, kTargetBegin * 512)));
  EXPECT_EQ(BcdTest::Get(bcd, BcdTest::kWindows, "21000001"),
            BcdTest::Hex(BcdTest::MbrKey(kTargetSignature, kTargetBegin * 512)));
  EXPECT_EQ(model.State().mounts, model.State().dismounts);
  EXPECT_EQ(model.Live(), 0);
}

}  // namespace

namespace bios_bootability_test {

// The objects of a BCD store, as hivexsh lists them.
std::vector<std::string> Objects(const std::string& hive) {
  const std::string out = Testing::Capture("printf 'cd \\\\Objects\\nls\\n' | hivexsh " + hive + " 2>/dev/null");
  std::vector<std::string> names;
  std::string line;
  for (char c : out) {
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    if (!line.empty() && line[0] == '{') names.push_back(line);
    line.clear();
  }
  return names;
}

// The active partition existed before the commit and keeps its store: the
// restored system gets an entry of its own, and the source's store is
// looked up where a UEFI source keeps it (EFI\Microsoft on its EFI system
// partition).
TEST_F(Migration, ExistingActivePartitionGetsAnEntryForTheRestoredSystem) {
  const std::string small = work.Join("active.ntfs");
  Tool("truncate -s " + std::to_string(6144 * 512) + " " + small + " && mkntfs -F -Q -q -s 512 -p 43008 " + small +
       " 2>&1 && dd if=" + small + " of=" + disk + " bs=512 seek=43008 conv=notrunc status=none");
  Testing::TempDir own;
  Tool("mkdir -p " + own.Join("Boot") + " && cp " + work.Join("bootmgr") + " " + own.Join("bootmgr"));
  standin.Add(4, MountStandinVolume::Kind::kOwnDriver, own.Path());
  Testing::BootModelPartition& target = model.State().Partition(0, 0, 0);
  target.active = false;
  Testing::BootModelPartition p = target;
  p.id = 12;
  p.restoredId = 0;
  p.begin = 43008;
  p.size = 6144;
  p.active = true;
  p.mountId = 4;
  p.index = 1;
  p.numbers[0] = p.numbers[1] = p.numbers[2] = p.numbers[3] = 2;
  p.extents = {{0, 43008, 6144}};
  model.State().Disk(0, 0).partitions.push_back(p);
  {
    std::unique_ptr<kiv::computers_workspace> workspace = model.Workspace();
    kiv::boot_restore_impl restore;
    restore.Before(workspace.get());
    restore.After(workspace.get());
    EXPECT_EQ(Steps(restore), "");
  }
  const std::string bcd = own.Join("Boot/BCD");
  std::string added;
  for (const std::string& id : Objects(bcd))
    if (id != BcdTest::kBootmgr && id != BcdTest::kWindows) added = id;
  ASSERT_FALSE(added.empty()) << "no entry was added";
  EXPECT_EQ(BcdTest::Get(bcd, added, "21000001").substr(32 * 2, 16),
            BcdTest::Hex(BcdTest::Le(kTargetBegin * 512, 8)));
  EXPECT_NE(Slurp(own.Join("bootmgr")).find("kestrom bootmgr stub"), std::string::npos);
  EXPECT_EQ(model.State().mounts, model.State().dismounts);
}

}  // namespace
