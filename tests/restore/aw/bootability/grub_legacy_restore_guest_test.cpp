// GRUB legacy after a real restore. Two disks made by GRUB legacy's own
// shell boot Debian's kernel with the marker initramfs: one with stage1
// linked straight to stage2 ("install ... p"), one with e2fs_stage1_5 in
// track 0 ("setup (hd0)"). Each is backed up, restored through the
// disk-administration interface onto a larger blank disk (the boot track by
// copy_mbr, the ext2 partition 1 MiB later and 32 MiB larger); the commit's
// Linux step re-activates GRUB, so the restored disk boots at once. The
// library's activation is then compared with what GRUB's own shell writes on
// a copy of the same restore, and the disk booted again.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "products/kiv/cfg_os/grub_supp/grub1_activation.h"
#include "products/kiv/cfg_os/grub_supp/grub1_stage.h"
#include "products/kiv/cfg_os/grub_supp/grub_layout.h"
#include "products/kiv/cfg_os/grub_supp/grub_partition_helper.h"
#include "testing/boot_model.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/guest_cache.h"
#include "testing/guest_vm.h"
#include "testing/host_driver.h"
#include "testing/temp_dir.h"

namespace grub_legacy_restore_guest_test {

using Testing::HostDriver;
using Testing::ToolPartition;

unsigned long long Get(da_property p) { return DaGetProperty(p); }

constexpr unsigned long long kSourceStart = 2048;
constexpr unsigned long long kTargetStart = 4096;
constexpr unsigned long long kGrowth = 65536;  // 32 MiB

std::vector<unsigned char> Bytes(const std::string& path, unsigned long long offset, unsigned long long size) {
  return Testing::ReadFile(path, static_cast<size_t>(offset), static_cast<size_t>(size));
}

std::string Md5(const std::string& path) { return Testing::Capture("md5sum < '" + path + "'"); }

// The partition of an image as its own file, for the ext2 tools.
std::string PartitionOf(const std::string& image, const ToolPartition& p, const std::string& out) {
  EXPECT_EQ(Testing::RunShell("dd if='" + image + "' of='" + out +
                              "' bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(p.start * 512) +
                              " count=" + std::to_string(p.size * 512) + " status=none"),
            0);
  return out;
}

std::string Bmap(const std::string& part, const std::string& file) {
  return Testing::Capture("for i in $(seq 0 120); do echo \"bmap " + file + " $i\"; done | debugfs -f - '" + part +
                          "' 2>/dev/null");
}

// Bytes of a stage's header that say where it boots from. The drive byte
// 0xFF and GRUB's own 0 both name the disk the stage was loaded from.
struct StageFields {
  std::vector<unsigned char> blockList;  // the end of the first sector
  unsigned int installPartition = 0;     // bytes 0x208 to 0x20A
  unsigned int drive = 0;                // byte 0x20B
  std::string configPath;
};

StageFields FieldsOf(const std::vector<unsigned char>& stage) {
  StageFields f;
  f.blockList.assign(stage.begin() + 0x100, stage.begin() + 0x200);
  f.installPartition = stage[0x208] | stage[0x209] << 8 | stage[0x20A] << 16;
  f.drive = stage[0x20B] == 0xFF ? 0 : stage[0x20B];
  f.configPath = kiv::StageHeader(stage.data()).GetConfigPath();
  return f;
}

// The layout the restore hands over (as MappedLayout does over the
// engine's model): a sector of the source's partition names the restored
// partition that now holds it. The rest is the plain layout of the disk.
class MovedLayout : public kiv::GrubLayout {
 public:
  MovedLayout(std::shared_ptr<kiv::GrubLayout> plain, ToolPartition source, unsigned long long targetStart)
      : m_plain(std::move(plain)), m_source(source), m_targetStart(targetStart) {}
  Fdisk::SimpleDisk* GetBootDevice() const override { return m_plain->GetBootDevice(); }
  kiv::disk_info* GetRootDisk() const override { return m_plain->GetRootDisk(); }
  std::shared_ptr<kiv::partition_info> GetBiosBootPartition() const override { return nullptr; }
  std::unique_ptr<kiv::disk_info> FindDiskByBiosNumber(unsigned int bios) const override {
    return m_plain->FindDiskByBiosNumber(bios);
  }
  std::unique_ptr<kiv::partition_info> FindPartitionBySector(kiv::disk_info& disk,
                                                             unsigned long long sector) const override {
    if (sector < m_source.start || sector >= m_source.start + m_source.size) return nullptr;
    return m_plain->FindPartitionBySector(disk, m_targetStart);
  }
  std::unique_ptr<kiv::partition_info> FindPartitionByIndex(kiv::disk_info& disk, unsigned int index) const override {
    return m_plain->FindPartitionByIndex(disk, index);
  }
  std::unique_ptr<kiv::disk_info> FindPartitionOwner(kiv::partition_info& partition) const override {
    return m_plain->FindPartitionOwner(partition);
  }

 private:
  std::shared_ptr<kiv::GrubLayout> m_plain;
  ToolPartition m_source;
  unsigned long long m_targetStart;
};

std::string Causes(const Common::Error& error) {
  std::string text;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) text += Common::WStringToUtf8(e.GetText()) + " / ";
  return text;
}

class GrubLegacyRestoreGuest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "jq", "mke2fs", "debugfs", "e2fsck", "apt-get", "dpkg-deb",
                                        "qemu-system-x86_64", "md5sum", "cmp"}),
              "");
    s_dir = new Testing::TempDir;
    const std::string marker = Testing::GuestVm::MarkerDir();
    ASSERT_FALSE(marker.empty());
    const std::string script =
        Testing::SourcePath("tests/products/kiv/cfg_os/grub_supp/data/make-grub-legacy-boot-disks");
    // Made once per build directory (GRUB legacy's package fetched once);
    // every test program starts from its own copy.
    const auto make = [&](const std::string& folder) {
      EXPECT_EQ(Testing::RunShell(script + " " + folder + " " + marker + " >/dev/null 2>&1"), 0)
          << "grub-legacy (apt-get download) and libc6-i386";
      return !::testing::Test::HasFailure();
    };
    ASSERT_TRUE(Testing::CopyOfSharedFixtures("grub-legacy-boot-disks",
                                              Testing::FixtureKey({script, marker + "/stamp"}), make, s_dir->Path()));
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  void SetUp() override {
    DaStartup(0x1210);
    DaEnableResizer();
  }
  void TearDown() override { DaCleanup(); }

  // Backs `source` up and restores it onto a new larger image; the image.
  std::string BackUpAndRestore(const std::string& source) {
    std::string bytes;
    {
      emulated_computer* computer = m_host.OpenEmulated({source});
      EXPECT_NE(computer, nullptr);
      if (!computer) return {};
      bytes = m_host.BackupComputer(computer);
      EXPECT_FALSE(bytes.empty());
    }
    const std::vector<ToolPartition> parts = HostDriver::SfdiskPartitions(source);
    EXPECT_EQ(parts.size(), 1u);
    if (parts.size() != 1) return {};
    // A blank disk with an empty table of its own: a table made by the
    // restore (disk_init) is written with the engine's own boot code over
    // the copied one.
    const std::string target = m_host.MakeSfdiskImage("target.img", 96, "label: dos\\n");
    const unsigned int emulated = m_host.OpenEmulatedByProperty({target});
    EXPECT_NE(emulated, 0u);
    DaSetProperty(prop_disk_next, 0);
    const unsigned long long targetDisk = Get(prop_cur_disk);
    const unsigned int archive = m_host.OpenArchiveByProperty(bytes);
    EXPECT_NE(archive, 0u);
    DaSetProperty(prop_tmp, 0);
    DaSetProperty(prop_cur_disk, targetDisk);
    DaSetProperty(prop_computer, archive);
    DaSetProperty(prop_archive_pit_cur, 0);
    DaSetProperty(prop_disk_next, 0);
    const unsigned long long archiveDisk = Get(prop_cur_disk);
    DaSetProperty(prop_cur_disk, targetDisk);
    DaSetProperty(prop_copy_mbr, archiveDisk);
    EXPECT_EQ(Get(prop_error), 0u);
    DaSetProperty(prop_computer, archive);
    DaSetProperty(prop_archive_pit_cur, 0);
    DaSetProperty(prop_disk_next, 0);
    DaSetProperty(prop_find_interior, parts[0].start);
    DaSetProperty(prop_id, Get(prop_id));
    DaSetProperty(prop_copy, 0);
    DaSetProperty(prop_disk, targetDisk);
    DaSetProperty(prop_begin, kTargetStart);
    EXPECT_EQ(Get(prop_error), 0u);
    DaSetProperty(prop_size, parts[0].size + kGrowth);
    EXPECT_EQ(Get(prop_error), 0u);
    DaSetProperty(prop_tmp, 1);
    DaCommit();
    EXPECT_EQ(Get(prop_error), 0u);
    const std::vector<ToolPartition> restored = HostDriver::SfdiskPartitions(target);
    EXPECT_EQ(restored.size(), 1u);
    if (restored.size() == 1) {
      EXPECT_EQ(restored[0].start, kTargetStart);
      EXPECT_EQ(restored[0].size, parts[0].size + kGrowth);
    }
    return target;
  }

  // GRUB legacy's shell on a copy of the restore, with the command that
  // made the source.
  void GrubInstall(const std::string& image, bool setup) {
    const std::string map = image + ".map";
    ASSERT_EQ(Testing::RunShell("echo '(hd0) " + image + "' > '" + map + "'"), 0);
    const std::string command =
        setup ? "setup (hd0)" : "install /boot/grub/stage1 (hd0) /boot/grub/stage2 p /boot/grub/menu.lst";
    const std::string log = Testing::Capture("printf 'root (hd0,0)\\n" + command + "\\nquit\\n' | " + s_dir->Join("grub") +
                                             " --batch --no-floppy --device-map='" + map + "' 2>&1");
    ASSERT_EQ(log.find("Error"), std::string::npos) << log;
  }

  // The library's re-activation of the restored disk, over the boot model.
  Common::Error Activate(const std::string& image, int fsType) {
    Testing::BootModel model;
    Testing::BootModelComputer computer;
    Testing::BootModelDisk disk = Testing::DiskRowFromImage(image);
    disk.biosNumber = 0x80;
    EXPECT_EQ(disk.partitions.size(), 1u);
    if (disk.partitions.size() != 1) return Common::Error(0, 1, "no partition");
    disk.partitions[0].ownDriver = true;
    disk.partitions[0].fs = fsType;
    computer.disks.push_back(disk);
    model.Computers().push_back(computer);
    auto d = model.Disk(0, 0);
    auto partition = model.Partition(0, 0, 0);
    auto boot = Testing::FileDisk::Open(image);
    kiv::Grub1::MBR mbr;
    const std::vector<unsigned char> sector = Bytes(image, 0, 512);
    std::copy(sector.begin(), sector.end(), mbr.bytes.begin());
    ToolPartition source;
    source.start = kSourceStart;
    source.size = HostDriver::SfdiskPartitions(s_dir->Join("linked.img")).at(0).size;
    auto layout = std::make_shared<MovedLayout>(kiv::GrubLayout::Create(*d, std::move(boot)), source, kTargetStart);
    std::shared_ptr<kiv::GrubActivator> activator;
    try {
      activator = kiv::Grub1::CreateActivator(mbr, layout);
    } catch (const Common::Error& e) {
      return e;
    }
    return activator->Activate(*partition);
  }

  static Testing::TempDir* s_dir;
  HostDriver m_host;
};

Testing::TempDir* GrubLegacyRestoreGuest::s_dir = nullptr;

TEST_F(GrubLegacyRestoreGuest, LinkedStage2IsRepairedAfterTheMove) {
  const std::string source = s_dir->Join("linked.img");
  const std::string target = BackUpAndRestore(source);
  ASSERT_FALSE(target.empty());
  EXPECT_TRUE(Testing::GuestVm::Boot(target, "bios", nullptr, 60))
      << "the commit's Linux step points stage1 at stage2's sectors after the move";

  const std::string grub = m_host.Dir().Join("grub.img");
  ASSERT_EQ(Testing::RunShell("cp --sparse=always '" + target + "' '" + grub + "'"), 0);
  GrubInstall(grub, false);
  const ToolPartition p = HostDriver::SfdiskPartitions(target).at(0);
  const std::string bmapBefore = Bmap(PartitionOf(target, p, m_host.Dir().Join("before.part")), "boot/grub/stage2");

  const Common::Error error = Activate(target, 6);
  ASSERT_FALSE(error.Failed()) << Causes(error);

  // Boot sector: stage_sector and stage_segment as GRUB's install sets them.
  EXPECT_EQ(Common::LoadLE32(Bytes(target, 0x44, 4).data()), Common::LoadLE32(Bytes(grub, 0x44, 4).data()));
  EXPECT_EQ(Common::LoadLE16(Bytes(target, 0x48, 2).data()), Common::LoadLE16(Bytes(grub, 0x48, 2).data()));
  EXPECT_EQ(Bytes(target, 0x1B8, 0x48), Bytes(grub, 0x1B8, 0x48)) << "signature and table";
  // stage2: the block list, install_partition, the drive and the menu path.
  const std::string ours = PartitionOf(target, p, m_host.Dir().Join("ours.part"));
  const std::string theirs = PartitionOf(grub, p, m_host.Dir().Join("theirs.part"));
  for (const std::string& part : {ours, theirs})
    ASSERT_EQ(Testing::RunShell("debugfs -R 'dump boot/grub/stage2 " + part + ".stage2' '" + part + "' 2>/dev/null"), 0);
  const StageFields a = FieldsOf(Bytes(ours + ".stage2", 0, 1024));
  const StageFields b = FieldsOf(Bytes(theirs + ".stage2", 0, 1024));
  EXPECT_EQ(a.blockList, b.blockList);
  EXPECT_EQ(a.installPartition, b.installPartition);
  EXPECT_EQ(a.drive, b.drive);
  EXPECT_EQ(kiv::RemoveGrubDevice(a.configPath), kiv::RemoveGrubDevice(b.configPath));
  EXPECT_EQ(Testing::RunShell("e2fsck -fn '" + ours + "' >/dev/null 2>&1"), 0);
  EXPECT_EQ(Bmap(ours, "boot/grub/stage2"), bmapBefore) << "stage2 rewritten in place";

  const std::string once = Md5(target);
  const Common::Error again = Activate(target, 6);
  EXPECT_FALSE(again.Failed());
  EXPECT_EQ(Md5(target), once) << "a second activation writes nothing";

  std::string cmdline;
  EXPECT_TRUE(Testing::GuestVm::Boot(target, "bios", &cmdline)) << "the repaired disk boots to the marker";
  EXPECT_NE(cmdline.find("console=ttyS0"), std::string::npos) << cmdline;
}

TEST_F(GrubLegacyRestoreGuest, Stage15InTrack0IsRepairedAfterTheMove) {
  const std::string source = s_dir->Join("setup.img");
  const std::string target = BackUpAndRestore(source);
  ASSERT_FALSE(target.empty());
  const std::string grub = m_host.Dir().Join("grub.img");
  ASSERT_EQ(Testing::RunShell("cp --sparse=always '" + target + "' '" + grub + "'"), 0);
  GrubInstall(grub, true);
  const ToolPartition p = HostDriver::SfdiskPartitions(target).at(0);
  const std::string bmapBefore = Bmap(PartitionOf(target, p, m_host.Dir().Join("before.part")), "boot/grub/stage2");

  const Common::Error error = Activate(target, 6);
  ASSERT_FALSE(error.Failed()) << Causes(error);

  EXPECT_EQ(Common::LoadLE32(Bytes(target, 0x44, 4).data()), Common::LoadLE32(Bytes(grub, 0x44, 4).data()));
  EXPECT_EQ(Common::LoadLE16(Bytes(target, 0x48, 2).data()), Common::LoadLE16(Bytes(grub, 0x48, 2).data()));
  EXPECT_EQ(Bytes(target, 0x1B8, 0x48), Bytes(grub, 0x1B8, 0x48)) << "signature and table";
  // stage1.5 in track 0: its block list, install_partition, drive and the
  // path of stage2.
  const StageFields a = FieldsOf(Bytes(target, 512, 1024));
  const StageFields b = FieldsOf(Bytes(grub, 512, 1024));
  EXPECT_EQ(a.blockList, b.blockList);
  EXPECT_EQ(a.installPartition, b.installPartition);
  EXPECT_EQ(a.drive, b.drive);
  const std::string ours = PartitionOf(target, p, m_host.Dir().Join("ours.part"));
  EXPECT_EQ(Testing::RunShell("e2fsck -fn '" + ours + "' >/dev/null 2>&1"), 0);
  EXPECT_EQ(Bmap(ours, "boot/grub/stage2"), bmapBefore) << "stage2 rewritten in place";

  const std::string once = Md5(target);
  const Common::Error again = Activate(target, 6);
  EXPECT_FALSE(again.Failed());
  EXPECT_EQ(Md5(target), once) << "a second activation writes nothing";

  std::string cmdline;
  EXPECT_TRUE(Testing::GuestVm::Boot(target, "bios", &cmdline)) << "the repaired disk boots to the marker";
  EXPECT_NE(cmdline.find("console=ttyS0"), std::string::npos) << cmdline;
}

}  // namespace
