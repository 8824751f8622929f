// Re-installing a GRUB 1.98/1.99-style core image into track 0: disks made
// at run time with GRUB 2.06's boot.img in sector 0 and a crafted core
// ("loading" in its first sector, a version 1 or 2 header in its second) in
// an ext2 partition's /boot/grub, read through the ext driver.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text_table.h"
#include "products/kiv/cfg_os/grub_supp/grub2_image.h"
#include "products/kiv/cfg_os/grub_supp/grub2_loader.h"
#include "products/kiv/cfg_os/grub_supp/grub_errors.h"
#include "products/kiv/cfg_os/grub_supp/grub_layout.h"
#include "products/kiv/cfg_os/grub_supp/grub_loader.h"
#include "products/kiv/cfg_os/grub_supp/grub_partition_helper.h"
#include "products/kiv/kiv_da/supp.h"
#include "products/kiv/kiv_da/wrappers.h"
#include "testing/boot_model.h"
#include "testing/cat.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"

namespace grub2_activation_test {

using kiv::DiskBootBlock;

constexpr const char* kBootImg = "/usr/lib/grub/i386-pc/boot.img";

std::string Causes(const Common::Error& error) {
  std::string text;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) text += Common::WStringToUtf8(e.GetText()) + " / ";
  return text;
}

// A core image of `sectors` sectors: "loading" and an empty block list in
// the first, a header with jump byte `jump` (0x5C: version 1, 0x50:
// version 2) and `prefix` in the second, a pattern after.
std::vector<unsigned char> Core(unsigned int sectors, unsigned char jump, const std::string& prefix = "",
                                const std::vector<DiskBootBlock>& list = {}) {
  std::vector<unsigned char> core(sectors * 512, 0);
  std::memcpy(core.data(), "loading", 7);
  for (size_t i = 0; i < list.size(); ++i) list[i].Encode(core.data() + 0x1F4 - i * 12);
  unsigned char* header = core.data() + 512;
  header[0] = 0xEA;
  header[1] = jump;
  header[2] = 0x82;
  Common::StoreLE32(header + 0x14, 0xFFFFFFFFu);
  Common::StoreLE32(header + 0x18, 0xFFFFFFFFu);
  if (jump >= 0x5C) std::memcpy(header + 0x1C, prefix.data(), prefix.size());
  else Common::StoreLE32(header + 0x1C, 0x11111111u);
  for (size_t i = 1024; i < core.size(); ++i) core[i] = static_cast<unsigned char>(i * 7);
  return core;
}

// A disk whose geometry has two sectors per track: track 0 is sector 1.
class TwoSectorTracks : public kiv::DiskInfoWrapper {
 public:
  TwoSectorTracks(kiv::WrapperObjectCreator* creator, std::unique_ptr<kiv::disk_info> disk)
      : kiv::DiskInfoWrapper(creator, std::move(disk)) {}
  void GetMaxLocus(Fdisk::Locus& locus) const override {
    kiv::DiskInfoWrapper::GetMaxLocus(locus);
    locus.sector = 2;
  }
};

class Grub2Activation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "sgdisk", "mke2fs", "md5sum", "dd"}), "");
    ASSERT_EQ(Testing::RunShell(Testing::Cat("test -r ", kBootImg)), 0) << "grub-pc-bin";
  }

  // A 16 MiB disk (`table`: sfdisk input or "gpt") whose partition (at 2048
  // unless the table says) is ext2 with /boot/grub/grub.cfg and, unless empty, /boot/grub/core.img.
  std::string MakeDisk(const std::vector<unsigned char>& coreFile, const std::string& table = "start=2048, type=83") {
    const std::string image = m_dir.Join("disk.img");
    const std::string stage = m_dir.Join("stage");
    EXPECT_EQ(Testing::RunShell("rm -rf " + stage + " " + image + " && mkdir -p " + stage + "/boot/grub && truncate -s 16M " + image), 0);
    EXPECT_EQ(Testing::RunShell("printf 'menuentry x {\\n\\tlinux /vmlinuz\\n}\\n' > " + stage + "/boot/grub/grub.cfg"), 0);
    if (!coreFile.empty()) {
      EXPECT_EQ(Testing::RunShell("touch " + stage + "/boot/grub/core.img"), 0);
      Testing::WriteFile(stage + "/boot/grub/core.img", 0, coreFile);
    }
    if (table == "gpt") {
      EXPECT_EQ(Testing::RunShell("sgdisk -n1:2048:0 " + image + " >/dev/null"), 0);
    } else {
      EXPECT_EQ(Testing::RunShell("echo '" + table + "' | sfdisk -q " + image), 0);
    }
    const std::string part = m_dir.Join("part");
    EXPECT_EQ(Testing::RunShell("rm -f " + part + " && mke2fs -q -t ext2 -d " + stage + " " + part + " 12M >/dev/null 2>&1"), 0);
    const std::string start = table.rfind("start=", 0) == 0 ? table.substr(6, table.find(',') - 6) : "2048";
    EXPECT_EQ(Testing::RunShell("dd if=" + part + " of=" + image + " bs=512 seek=" + start + " conv=notrunc status=none"), 0);
    EXPECT_EQ(Testing::RunShell(std::string("dd if=") + kBootImg + " of=" + image + " bs=440 count=1 conv=notrunc status=none"), 0);
    m_image = image;
    Testing::BootModelComputer computer;
    Testing::BootModelDisk disk = Testing::DiskRowFromImage(image);
    disk.biosNumber = 0x80;
    for (Testing::BootModelPartition& p : disk.partitions) {
      p.ownDriver = true;
      p.fs = 6;
      p.extents = {Testing::BootModelExtent{0, p.begin, p.size}};
    }
    computer.disks.push_back(disk);
    m_model = Testing::BootModel();
    m_model.Computers().push_back(computer);
    return image;
  }
  // Points boot.img at `kernel` with drive `drive`, and puts `core` there.
  void Install(unsigned long long kernel, unsigned int drive, const std::vector<unsigned char>& core) {
    std::vector<unsigned char> s = Testing::ReadFile(m_image, 0, 512);
    Common::StoreLE64(s.data() + 0x5C, kernel);
    s[0x64] = static_cast<unsigned char>(drive);
    Testing::WriteFile(m_image, 0, s);
    Testing::WriteFile(m_image, static_cast<size_t>(kernel * 512), core);
  }
  kiv::Grub2::MBR Sector0() const {
    kiv::Grub2::MBR mbr;
    const std::vector<unsigned char> s = Testing::ReadFile(m_image, 0, 512);
    std::copy(s.begin(), s.end(), mbr.bytes.begin());
    return mbr;
  }
  std::string Md5() const { return Testing::Capture("md5sum < " + m_image); }

  Testing::TempDir m_dir;
  Testing::BootModel m_model;
  std::string m_image;
};

TEST_F(Grub2Activation, OldCoreImagesAreReinstalledIntoTrack0) {
  struct Case {
    const char* what;
    unsigned char jump;
    bool keepsPrefix;
  } cases[] = {{"version 1 header (EA 5C 82)", 0x5C, true}, {"version 2 header (EA 50 82)", 0x50, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<unsigned char> file = Core(20, c.jump);
    MakeDisk(file);
    // The installed core lies at sector 5 and names an old prefix: the
    // configuration is found by the standard paths.
    Install(5, 0x80, Core(20, c.jump, "(hd0,1)/old", {{6, 19, 0x820}}));
    ASSERT_TRUE(Sector0().Check()) << "GRUB 2.06's boot.img";
    const std::string table = Testing::Capture("sfdisk -d " + m_image);
    auto disk = m_model.Disk(0, 0);
    auto partition = m_model.Partition(0, 0, 0);
    auto layout = kiv::GrubLayout::Create(*disk, Testing::FileDisk::Open(m_image));
    Common::Error err;
    std::shared_ptr<kiv::GrubActivator> activator = kiv::GrubActivator::Create(layout, &err);
    ASSERT_TRUE(activator) << Causes(err);
    EXPECT_TRUE(activator->IsActivated());
    EXPECT_EQ(activator->GetBootConfigPath(), "boot/grub/grub.cfg");

    const Common::Error error = activator->Activate(*partition);
    ASSERT_FALSE(error.Failed()) << Causes(error);
    const kiv::Grub2::MBR now = Sector0();
    EXPECT_EQ(now.KernelSector(), 1u);
    EXPECT_EQ(now.KernelAddress(), 0x8000u);
    EXPECT_EQ(now.BootDrive(), 0xFFu) << "the partition's disk is the root disk";
    EXPECT_TRUE(now.Check());
    EXPECT_EQ(Testing::Capture("sfdisk -d " + m_image), table) << "the table stays";

    // Track 0 holds the file, with its block list and install fields.
    std::vector<unsigned char> expected = file;
    DiskBootBlock{2, 19, 0x820}.Encode(expected.data() + 0x1F4);
    Common::StoreLE32(expected.data() + 512 + 0x14, 0);
    Common::StoreLE32(expected.data() + 512 + 0x18, 0xFFFFFFFFu);
    if (c.keepsPrefix) {
      std::memcpy(expected.data() + 512 + 0x1C, "/boot/grub", 10);
    } else {
      Common::StoreLE32(expected.data() + 512 + 0x1C, 0);
    }
    EXPECT_EQ(Testing::ReadFile(m_image, 512, expected.size()), expected);
    EXPECT_TRUE(activator->IsActivated());
    ASSERT_NE(activator->GetBootPartition(), nullptr);
    EXPECT_EQ(activator->GetBootPartition()->GetBegin(), 2048u);
    EXPECT_EQ(activator->GetBootConfigPath(), "boot/grub/grub.cfg");

    const std::string once = Md5();
    const Common::Error again = activator->Activate(*partition);
    EXPECT_FALSE(again.Failed()) << Causes(again);
    EXPECT_EQ(Md5(), once) << "a second activation writes nothing";
    // The loader factory reads the re-installed core from track 0.
    auto loader = kiv::GrubLoader::Create(layout, &err);
    ASSERT_TRUE(loader) << Causes(err);
    EXPECT_EQ(loader->GetBootConfigPath(), "boot/grub/grub.cfg");
  }
}

TEST_F(Grub2Activation, BootImageWriteKeepsTheTableOnDisk) {
  MakeDisk(Core(20, 0x5C));
  Install(5, 0x80, Core(20, 0x5C, "", {{6, 19, 0x820}}));
  auto disk = m_model.Disk(0, 0);
  auto partition = m_model.Partition(0, 0, 0);
  auto layout = kiv::GrubLayout::Create(*disk, Testing::FileDisk::Open(m_image));
  auto activator = kiv::Grub2::CreateActivator(Sector0(), layout);
  // The table changes after the boot image was read, as a restore writes
  // it after the boot track.
  ASSERT_EQ(Testing::RunShell("sfdisk -q --part-type " + m_image + " 1 8e && sfdisk -q --disk-id " + m_image +
                              " 0x12345678"),
            0);
  const std::string table = Testing::Capture("sfdisk -d " + m_image);
  const Common::Error error = activator->Activate(*partition);
  ASSERT_FALSE(error.Failed()) << Causes(error);
  EXPECT_EQ(Testing::Capture("sfdisk -d " + m_image), table) << "signature and table as on disk";
  EXPECT_EQ(Sector0().KernelSector(), 1u);
  EXPECT_EQ(Sector0().BootDrive(), 0xFFu);
}

TEST_F(Grub2Activation, BootDriveOfAnotherDisk) {
  MakeDisk(Core(20, 0x5C));
  Install(5, 0xFF, Core(20, 0x5C, "", {{6, 19, 0x820}}));
  auto disk = m_model.Disk(0, 0);
  auto partition = m_model.Partition(0, 0, 0);
  // The root disk answers to 0x80 and the partition's disk to 0x81.
  m_model.Computers()[0].disks[0].biosNumber = 0x81;
  Testing::BootModelDisk root;
  root.biosNumber = 0x80;
  m_model.Computers()[0].disks.push_back(root);
  auto rootDisk = m_model.Disk(0, 1);
  auto layout = kiv::GrubLayout::Create(*rootDisk, Testing::FileDisk::Open(m_image));
  kiv::Grub2::MBR boot = Sector0();
  boot.SetBootDrive(0x81);
  auto activator = kiv::Grub2::CreateActivator(boot, layout);
  const Common::Error error = activator->Activate(*partition);
  ASSERT_FALSE(error.Failed()) << Causes(error);
  EXPECT_EQ(Sector0().BootDrive(), 0x81u);
}

TEST_F(Grub2Activation, CoreImageSizesAndGuards) {
  const auto named = [](const unsigned short* templ) {
    return kiv::MakeFormattedError(0, kiv::kKivGrubStage, Common::WString(templ), std::string("core.img")).GetText();
  };
  const Common::WString tooLarge = kiv::MakeFormattedError(0, kiv::kKivGrubStage,
                                                           Common::WString(TEXT_KIV_FILE_TOO_LARGE_TO_EMBED),
                                                           Common::Utf8ToWString("core.img"), 31745)
                                       .GetText();
  const Common::WString location(TEXT_KIV_GRUB2_INVALID_CORE_LOCATION);
  struct Case {
    const char* what;
    size_t size;
    const char* table;
    Common::WString text;  // empty: accepted
  } cases[] = {
      {"30,000 bytes", 30000, "start=2048, type=83", {}},
      {"31,745 bytes: one more than 62 sectors", 31745, "start=2048, type=83", tooLarge},
      {"1,000 bytes: less than two sectors", 1000, "start=2048, type=83", named(TEXT_KIV_FILE_INVALID_STRUCTURE)},
      {"no core.img", 0, "start=2048, type=83", named(TEXT_KIV_FILE_NOT_FOUND)},
      {"a GPT disk", 30000, "gpt", location},
      {"a partition at sector 40, inside the core's sectors", 30000, "start=40, type=83", location},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> file;
    if (c.size) {
      file = Core(static_cast<unsigned int>((c.size + 511) / 512), 0x5C);
      file.resize(c.size);
    }
    MakeDisk(file, c.table);
    auto disk = m_model.Disk(0, 0);
    auto partition = m_model.Partition(0, 0, 0);
    ASSERT_TRUE(partition);
    kiv::GrubPartitionHelper helper(partition.get());
    const std::string before = Md5();
    if (c.text.empty()) {
      auto core = kiv::Grub2::CreateDiskBootInTrack0(*disk, helper);
      EXPECT_EQ(core->GetBlocks(), (std::vector<DiskBootBlock>{{1, 1, 0x800}, {2, 58, 0x820}}));
      continue;
    }
    try {
      (void)kiv::Grub2::CreateDiskBootInTrack0(*disk, helper);
      ADD_FAILURE() << "accepted";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), kiv::kKivGrubStage);
      EXPECT_EQ(e.GetText(), c.text) << Common::WStringToUtf8(e.GetText());
    }
    EXPECT_EQ(Md5(), before);
    if (std::string(c.table) == "gpt") {
      EXPECT_EQ(Testing::RunShell("sgdisk -v " + m_image + " | grep -q 'No problems found'"), 0);
    }
  }

  // 30,000 bytes with two sectors per track: room for 512 bytes only.
  std::vector<unsigned char> file = Core(59, 0x5C);
  file.resize(30000);
  MakeDisk(file);
  kiv::SimpleWrapperObjectCreator creator;
  TwoSectorTracks disk(&creator, m_model.Disk(0, 0));
  auto partition = m_model.Partition(0, 0, 0);
  kiv::GrubPartitionHelper helper(partition.get());
  try {
    (void)kiv::Grub2::CreateDiskBootInTrack0(disk, helper);
    ADD_FAILURE() << "accepted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetText(), kiv::MakeFormattedError(0, kiv::kKivGrubStage, Common::WString(TEXT_KIV_FILE_TOO_LARGE_TO_EMBED),
                                                   Common::Utf8ToWString("core.img"), 30000)
                               .GetText());
  }
}

TEST_F(Grub2Activation, GrubTwoZeroCoreIsNotReinstalled) {
  // The installed core and the partition's core.img start as GRUB 2.00 and
  // later do: EA 1C 82, 0x14 a length.
  std::vector<unsigned char> modern = Core(20, 0x5C);
  modern[512 + 1] = 0x1C;
  Common::StoreLE32(modern.data() + 512 + 0x14, 1883);
  MakeDisk(modern);
  std::vector<unsigned char> installed = modern;
  DiskBootBlock{2, 19, 0x820}.Encode(installed.data() + 0x1F4);
  Install(1, 0x80, installed);
  auto disk = m_model.Disk(0, 0);
  auto partition = m_model.Partition(0, 0, 0);
  auto layout = kiv::GrubLayout::Create(*disk, Testing::FileDisk::Open(m_image));
  Common::Error err;
  auto loader = kiv::GrubLoader::Create(layout, &err);
  ASSERT_TRUE(loader) << Causes(err);
  EXPECT_EQ(loader->GetBootPartition()->GetBegin(), 2048u) << "found by walking the partitions, not index 1883";
  auto activator = kiv::GrubActivator::Create(layout, &err);
  ASSERT_TRUE(activator) << Causes(err);
  const std::string before = Md5();
  const Common::Error error = activator->Activate(*partition);
  ASSERT_TRUE(error.Failed());
  EXPECT_EQ(error.GetSuberror().GetText(), Common::WString(TEXT_KIV_GRUB2_NOT_REINSTALLED)) << Causes(error);
  EXPECT_EQ(Md5(), before) << "nothing written";
}

}  // namespace
