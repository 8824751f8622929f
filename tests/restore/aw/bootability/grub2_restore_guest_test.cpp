// GRUB 2 after a real restore. Disks made with GRUB 2.06's own images
// (data/make-grub2-disks: MBR with the core in track 0, GPT with a BIOS
// boot partition, GPT with an ESP; the BIOS ones then set up by
// grub-bios-setup in the guest) are backed up and restored through the
// disk-administration interface onto a larger disk, the ext4 partition at a
// later start and grown. The library recognises the installed GRUB on the
// restored disk, refuses to re-install a GRUB 2.00+ core (writing nothing),
// adds an argument to every linux line of grub.cfg through the ext driver,
// and the disk boots to the marker with it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text_table.h"
#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "file/file.h"
#include "grub_parser/grub_config.h"
#include "products/kiv/cfg_os/grub_supp/grub2_loader.h"
#include "products/kiv/cfg_os/grub_supp/grub_errors.h"
#include "products/kiv/cfg_os/grub_supp/grub_layout.h"
#include "products/kiv/cfg_os/grub_supp/grub_loader.h"
#include "products/kiv/cfg_os/grub_supp/grub_partition_helper.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/os_enum/common.h"
#include "restore/aw/bootability/replace_file.h"
#include "testing/boot_model.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/guest_cache.h"
#include "testing/guest_vm.h"
#include "testing/host_driver.h"
#include "testing/temp_dir.h"

namespace grub2_restore_guest_test {

using Testing::HostDriver;
using Testing::ToolPartition;

unsigned long long Get(da_property p) { return DaGetProperty(p); }

constexpr unsigned long long kGrowth = 65536;  // 32 MiB
constexpr const char* kRestored = "kestrom.restored=1";

std::string Causes(const Common::Error& error) {
  std::string text;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) text += Common::WStringToUtf8(e.GetText()) + " / ";
  return text;
}

std::string Md5(const std::string& path, unsigned long long sectors = 0) {
  if (sectors == 0) return Testing::Capture("md5sum < '" + path + "'");
  return Testing::Capture("dd if='" + path + "' bs=512 count=" + std::to_string(sectors) + " status=none | md5sum");
}

// One partition of the source and where the restore puts it.
struct Move {
  unsigned long long from = 0;
  unsigned long long to = 0;
  unsigned long long growth = 0;
};

class Grub2RestoreGuest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "sgdisk", "jq", "mke2fs", "debugfs", "e2fsck", "grub-mkimage",
                                        "grub-script-check", "grub-fstest", "mkfs.fat", "mcopy", "mdir", "python3", "qemu-system-x86_64",
                                        "md5sum"}),
              "");
    s_dir = new Testing::TempDir;
    const std::string marker = Testing::GuestVm::MarkerDir();
    ASSERT_FALSE(marker.empty());
    const std::string script = Testing::SourcePath("tests/products/kiv/cfg_os/grub_supp/data/make-grub2-disks");
    // The disks, their boot tracks written by a guest, are made once per
    // build directory; every test program starts from its own copy.
    const auto make = [&](const std::string& folder) {
      EXPECT_EQ(Testing::RunShell(script + " " + folder + " " + marker + " >/dev/null 2>&1"), 0)
          << "grub-pc-bin, grub-efi-amd64-bin, dosfstools, mtools";
      if (::testing::Test::HasFailure()) return false;
      // GRUB's own installer then writes the BIOS disks' boot track (with
      // its Reed-Solomon copy of the core) from inside the guest.
      return Testing::GuestVm::Run("ext4", folder + "/mbr.img", "grub-setup") &&
             Testing::GuestVm::Run("ext4@2", folder + "/gpt-bios.img", "grub-setup");
    };
    ASSERT_TRUE(Testing::CopyOfSharedFixtures(
        "grub2-boot-disks", "grub-setup of mbr, gpt-bios " + Testing::FixtureKey({script, marker + "/stamp"}), make,
        s_dir->Path()));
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

  // Backs `source` up and restores it onto a new 128 MiB image with a table
  // of `label`: the boot track by copy_mbr, then each partition where its
  // move says. The image.
  std::string BackUpAndRestore(const std::string& source, const std::string& label, const std::vector<Move>& moves) {
    std::string bytes;
    {
      emulated_computer* computer = m_host.OpenEmulated({source});
      EXPECT_NE(computer, nullptr);
      if (!computer) return {};
      bytes = m_host.BackupComputer(computer);
      EXPECT_FALSE(bytes.empty());
    }
    const std::vector<ToolPartition> parts = HostDriver::SfdiskPartitions(source);
    // A blank disk with an empty table of its own: a table the restore makes
    // (disk_init) is written with the engine's own boot code.
    const std::string target = m_host.MakeSfdiskImage("target.img", 128, "label: " + label + "\\n");
    const unsigned int emulated = m_host.OpenEmulatedByProperty({target});
    EXPECT_NE(emulated, 0u);
    DaSetProperty(prop_disk_next, 0);
    const unsigned long long targetDisk = Get(prop_cur_disk);
    const unsigned int archive = m_host.OpenArchiveByProperty(bytes);
    EXPECT_NE(archive, 0u);
    DaSetProperty(prop_tmp, 0);
    DaSetProperty(prop_computer, archive);
    DaSetProperty(prop_archive_pit_cur, 0);
    DaSetProperty(prop_disk_next, 0);
    const unsigned long long archiveDisk = Get(prop_cur_disk);
    DaSetProperty(prop_cur_disk, targetDisk);
    DaSetProperty(prop_copy_mbr, archiveDisk);
    EXPECT_EQ(Get(prop_error), 0u) << "copy_mbr";
    for (const Move& m : moves) {
      SCOPED_TRACE(m.from);
      unsigned long long size = 0;
      for (const ToolPartition& p : parts)
        if (p.start == m.from) size = p.size;
      EXPECT_NE(size, 0u);
      DaSetProperty(prop_computer, archive);
      DaSetProperty(prop_archive_pit_cur, 0);
      DaSetProperty(prop_disk_next, 0);
      DaSetProperty(prop_find_interior, m.from);
      DaSetProperty(prop_id, Get(prop_id));
      DaSetProperty(prop_copy, 0);
      DaSetProperty(prop_disk, targetDisk);
      EXPECT_EQ(Get(prop_error), 0u) << "copy";
      DaSetProperty(prop_begin, m.to);
      EXPECT_EQ(Get(prop_error), 0u) << "begin";
      if (m.growth) {
        DaSetProperty(prop_size, size + m.growth);
        EXPECT_EQ(Get(prop_error), 0u) << "size";
      }
      EXPECT_EQ(Get(prop_begin), m.to);
      EXPECT_GE(Get(prop_size), size + m.growth) << "aligned up";
    }
    DaSetProperty(prop_tmp, 1);
    DaCommit();
    EXPECT_EQ(Get(prop_error), 0u) << "commit";
    return target;
  }

  // The restored disk in the boot model, its partitions read from the
  // image, the ext4 one through the ext driver.
  void Model(const std::string& image, unsigned long long extStart) {
    Testing::BootModelComputer computer;
    Testing::BootModelDisk disk = Testing::DiskRowFromImage(image);
    disk.biosNumber = 0x80;
    for (Testing::BootModelPartition& p : disk.partitions) {
      p.extents = {Testing::BootModelExtent{0, p.begin, p.size}};
      if (p.begin != extStart) continue;
      p.ownDriver = true;
      p.fs = 4;
    }
    computer.disks.push_back(disk);
    m_model.Computers().push_back(computer);
  }
  std::unique_ptr<kiv::partition_info> PartitionAt(unsigned long long begin) {
    const auto& partitions = m_model.Computers().back().disks[0].partitions;
    for (unsigned int i = 0; i < partitions.size(); ++i)
      if (partitions[i].begin == begin) return m_model.Partition(0, 0, i);
    return nullptr;
  }

  // Adds kRestored to every linux line of the partition's grub.cfg and
  // writes it back through the ext driver (a new file, then a rename).
  void MarkLinuxLines(kiv::partition_info& partition, const std::string& path) {
    std::unique_ptr<rio_dir> root = partition.MountRootFolder();
    ASSERT_TRUE(root);
    std::string text;
    {
      kiv::GrubPartitionHelper helper(&partition);
      std::unique_ptr<ri_file> file = helper.GetFile(path);
      ASSERT_TRUE(file);
      const long long size = file->Size();
      ASSERT_GT(size, 0);
      text.resize(static_cast<size_t>(size));
      unsigned long done = 0;
      file->Read(text.data(), static_cast<unsigned long>(text.size()), done);
      ASSERT_EQ(done, text.size());
    }
    std::shared_ptr<Grub::Config> config;
    ASSERT_FALSE(Grub::Config::Parse(text, Grub::Grub2, config).Failed());
    unsigned int changed = 0;
    for (auto it = config->Begin(); it != config->End(); ++it) {
      auto menu = std::dynamic_pointer_cast<Grub::MenuEntry>(*it);
      if (!menu) continue;
      for (auto line = menu->Begin(); line != menu->End(); ++line) {
        auto command = std::dynamic_pointer_cast<Grub::Command>(*line);
        std::string name;
        if (!command || command->GetName(name).Failed() || name != "linux") continue;
        std::vector<std::string> values;
        ASSERT_FALSE(command->GetValues(values).Failed());
        values.push_back(kRestored);
        ASSERT_FALSE(command->SetValues(values).Failed());
        ++changed;
      }
    }
    EXPECT_EQ(changed, 1u);
    std::string out;
    ASSERT_FALSE(config->ToString(out).Failed());
    std::unique_ptr<rio_dir> dir = root.get() ? kiv::OpenExistentDir(root.get(), Common::Utf8ToWString("boot")) : nullptr;
    ASSERT_TRUE(dir);
    std::unique_ptr<rio_dir> grub = kiv::OpenExistentDir(dir.get(), Common::Utf8ToWString("grub"));
    ASSERT_TRUE(grub);
    const Common::Error written = RestoreAnywhere::ReplaceFile(*grub, Common::Utf8ToWString("grub.cfg"), out);
    ASSERT_FALSE(written.Failed()) << Causes(written);
    grub.reset();
    dir.reset();
    kiv::ReleaseRootFolder(root);
  }

  // grub.cfg as debugfs reads it from the restored partition, checked by
  // grub-script-check, and e2fsck of the partition.
  void CheckExt4(const std::string& image, const ToolPartition& p) {
    const std::string part = m_host.Dir().Join("ext4.part");
    ASSERT_EQ(Testing::RunShell("dd if='" + image + "' of='" + part +
                                "' bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(p.start * 512) +
                                " count=" + std::to_string(p.size * 512) + " status=none"),
              0);
    const std::string cfg = m_host.Dir().Join("grub.cfg");
    ASSERT_EQ(Testing::RunShell("debugfs -R 'cat /boot/grub/grub.cfg' '" + part + "' > '" + cfg + "' 2>/dev/null"), 0);
    const std::string text = Testing::Capture("cat '" + cfg + "'");
    EXPECT_NE(text.find(std::string("console=ttyS0 panic=-1 ") + kRestored), std::string::npos) << text;
    int status = -1;
    const std::string check = Testing::Capture("grub-script-check '" + cfg + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << check << text;
    // GRUB's own ext2 reader reads the same file back.
    EXPECT_EQ(Testing::Capture("grub-fstest '" + part + "' cat /boot/grub/grub.cfg 2>&1"), text);
    const std::string fsck = Testing::Capture("e2fsck -fn '" + part + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << fsck;
    EXPECT_EQ(Testing::Capture("debugfs -R 'ls /boot/grub' '" + part + "' 2>/dev/null").find("kestrom-new"),
              std::string::npos)
        << "no temporary file left";
  }

  // The BIOS disks: recognised, refused without a write, repaired, booted.
  void BiosDisk(const std::string& name, const std::string& label, const std::vector<Move>& moves,
                unsigned long long extStart, unsigned long long untouched) {
    const std::string target = BackUpAndRestore(s_dir->Join(name), label, moves);
    ASSERT_FALSE(target.empty());
    Model(target, extStart);
    auto disk = m_model.Disk(0, 0);
    auto ext = PartitionAt(extStart);
    ASSERT_TRUE(ext) << Testing::Capture("sfdisk -d '" + target + "'");
    auto layout = kiv::GrubLayout::Create(*disk, Testing::FileDisk::Open(target));
    if (label == "gpt") {
      auto bios = PartitionAt(2048);
      ASSERT_TRUE(bios);
      layout = kiv::GrubLayout::Create(*disk, Testing::FileDisk::Open(target), *bios);
    }
    Common::Error err;
    std::shared_ptr<kiv::GrubLoader> loader = kiv::GrubLoader::Create(layout, &err);
    ASSERT_TRUE(loader) << Causes(err);
    EXPECT_NE(dynamic_cast<kiv::Grub2::EmbeddedGrubLoader*>(loader.get()), nullptr);
    EXPECT_TRUE(loader->IsActivated());
    ASSERT_NE(loader->GetBootPartition(), nullptr);
    EXPECT_EQ(loader->GetBootPartition()->GetBegin(), extStart);
    EXPECT_EQ(loader->GetBootConfigPath(), "boot/grub/grub.cfg");

    std::shared_ptr<kiv::GrubActivator> activator = kiv::GrubActivator::Create(layout, &err);
    ASSERT_TRUE(activator) << Causes(err);
    const std::string before = Md5(target, untouched);
    const std::string whole = Md5(target);
    const Common::Error refused = activator->Activate(*ext);
    ASSERT_TRUE(refused.Failed());
    EXPECT_NE(Causes(refused).find(Common::WStringToUtf8(Common::WString(TEXT_KIV_GRUB2_NOT_REINSTALLED))),
              std::string::npos)
        << Causes(refused);
    EXPECT_EQ(Md5(target, untouched), before) << "the sectors before the first partition";
    EXPECT_EQ(Md5(target), whole) << "nothing written";
    if (label == "gpt") {
      EXPECT_EQ(Testing::RunShell("sgdisk -v '" + target + "' | grep -q 'No problems found'"), 0);
    }

    MarkLinuxLines(*ext, loader->GetBootConfigPath());
    ToolPartition p;
    for (const ToolPartition& t : HostDriver::SfdiskPartitions(target))
      if (t.start == extStart) p = t;
    ASSERT_EQ(p.start, extStart);
    CheckExt4(target, p);
    std::string cmdline;
    EXPECT_TRUE(Testing::GuestVm::Boot(target, "bios", &cmdline));
    EXPECT_NE(cmdline.find(kRestored), std::string::npos) << cmdline;
  }

  static Testing::TempDir* s_dir;
  HostDriver m_host;
  Testing::BootModel m_model;
};

Testing::TempDir* Grub2RestoreGuest::s_dir = nullptr;

TEST_F(Grub2RestoreGuest, MbrCoreInTrack0) {
  BiosDisk("mbr.img", "dos", {{2048, 4096, kGrowth}}, 4096, 4096);
}

TEST_F(Grub2RestoreGuest, GptBiosBootPartition) {
  BiosDisk("gpt-bios.img", "gpt", {{2048, 2048, 0}, {4096, 8192, kGrowth}}, 8192, 2048);
}

TEST_F(Grub2RestoreGuest, GptEspFindsTheConfigurationOnExt4) {
  const std::string target = BackUpAndRestore(s_dir->Join("gpt-esp.img"), "gpt", {{2048, 2048, 0}, {34816, 40960, kGrowth}});
  ASSERT_FALSE(target.empty());
  Model(target, 40960);
  auto ext = PartitionAt(40960);
  ASSERT_TRUE(ext) << Testing::Capture("sfdisk -d '" + target + "'");
  {
    std::unique_ptr<rio_dir> root = ext->MountRootFolder();
    ASSERT_TRUE(root);
    Common::WString path;
    EXPECT_TRUE(kiv::FindGrubConfig(*root, path));
    EXPECT_EQ(Common::WStringToUtf8(path), "boot/grub/grub.cfg");
    kiv::ReleaseRootFolder(root);
  }
  MarkLinuxLines(*ext, "boot/grub/grub.cfg");
  ToolPartition p;
  for (const ToolPartition& t : HostDriver::SfdiskPartitions(target))
    if (t.start == 40960) p = t;
  ASSERT_EQ(p.start, 40960u);
  CheckExt4(target, p);
  std::string cmdline;
  EXPECT_TRUE(Testing::GuestVm::Boot(target, "ovmf", &cmdline));
  EXPECT_NE(cmdline.find(kRestored), std::string::npos) << cmdline;
}

// The stand-in host tool restores the GRUB 2 MBR disk onto a larger new
// image: its library runs this Linux step inside the commit, the GRUB 2.00+
// core is left as it is (its /boot keeps disk and number), no boot-repair
// warning ends the restore (result 0, not 66), and the image boots.
TEST_F(Grub2RestoreGuest, TheHostToolRestoresOntoALargerImageThatBoots) {
  const std::string tool = KESTROM_HOST_TOOL;
  const std::string archive = m_host.Dir().Join("mbr.kst");
  const std::string larger = m_host.Dir().Join("larger.img");
  int status = 0;
  std::string out = Testing::Capture("'" + tool + "' backup '" + archive + "' '" + s_dir->Join("mbr.img") + "' 2>&1",
                                     &status);
  ASSERT_EQ(status, 0) << out;
  out = Testing::Capture("'" + tool + "' restore --size 201326592 '" + archive + "' '" + larger + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  std::string cmdline;
  EXPECT_TRUE(Testing::GuestVm::Boot(larger, "bios", &cmdline));
  EXPECT_NE(cmdline.find("console=ttyS0"), std::string::npos) << cmdline;
}

// The stand-in host tool restores the GRUB 2 UEFI disk plainly onto a new
// image: its ESP holds no Windows, so no Windows repair touches it, the
// restore ends with 0 and the ESP's files are the source's; the image
// boots under OVMF.
TEST_F(Grub2RestoreGuest, TheHostToolRestoresTheUefiDiskPlainlyAndItBoots) {
  const std::string tool = KESTROM_HOST_TOOL;
  const std::string archive = m_host.Dir().Join("gpt-esp.kst");
  const std::string restored = m_host.Dir().Join("gpt-esp-restored.img");
  int status = 0;
  std::string out = Testing::Capture(
      "'" + tool + "' backup '" + archive + "' '" + s_dir->Join("gpt-esp.img") + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  out = Testing::Capture("'" + tool + "' restore '" + archive + "' '" + restored + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  const auto listing = [](const std::string& image) {
    return Testing::Capture("MTOOLS_SKIP_CHECK=1 mdir -/ -i '" + image + "'@@1048576 :: 2>&1");
  };
  EXPECT_EQ(listing(restored), listing(s_dir->Join("gpt-esp.img")));
  std::string cmdline;
  EXPECT_TRUE(Testing::GuestVm::Boot(restored, "ovmf", &cmdline));
  EXPECT_NE(cmdline.find("console=ttyS0"), std::string::npos) << cmdline;
}

}  // namespace
