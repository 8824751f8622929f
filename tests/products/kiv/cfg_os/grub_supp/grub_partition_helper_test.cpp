// GRUB's files on a partition: the configuration search, links resolved
// inside the partition, the stage-file sector map and the ESP loader. The
// partitions are ext4 and FAT images made with mke2fs -d and mkfs.fat,
// served through the mount stand-in from their copied-out files.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/text_table.h"
#include "products/kiv/cfg_os/grub_supp/grub1_stage.h"
#include "products/kiv/cfg_os/grub_supp/grub_errors.h"
#include "products/kiv/cfg_os/grub_supp/grub_loader.h"
#include "products/kiv/cfg_os/grub_supp/grub_partition_helper.h"
#include "products/kiv/kiv_da/iteration.h"
#include "testing/boot_model.h"
#include "testing/mount_standin.h"
#include "testing/temp_dir.h"

namespace grub_partition_helper_test {

const char* const kPaths[] = {
    "grub.cfg",           "grub.conf",           "menu.lst",           "grub/grub.cfg",     "grub/grub.conf",
    "grub/menu.lst",      "grub2/grub.cfg",      "boot/grub.cfg",      "boot/grub.conf",    "boot/menu.lst",
    "boot/grub/grub.cfg", "boot/grub/grub.conf", "boot/grub/menu.lst", "boot/grub2/grub.cfg",
};

void Shell(const std::string& command) { ASSERT_EQ(Testing::RunShell(command), 0) << command; }

std::string ReadAll(ri_file& file) {
  std::string text(static_cast<size_t>(file.Size()), '\0');
  unsigned long done = 0;
  file.Read(text.data(), static_cast<unsigned long>(text.size()), done);
  text.resize(done);
  return text;
}

class GrubFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"mke2fs", "debugfs", "mkfs.fat", "mcopy"}), "");
  }
  std::string Tree(const std::string& name) {
    const std::string tree = m_dir.Join(name);
    Shell("mkdir -p " + tree);
    return tree;
  }
  // The tree as an ext4 (or FAT) image, copied back out and served as
  // partition `id`.
  std::string Volume(unsigned int id, const std::string& tree, bool fat = false) {
    const std::string image = m_dir.Join("vol" + std::to_string(id) + ".img");
    const std::string copy = m_dir.Join("copy" + std::to_string(id));
    Shell("mkdir -p " + copy);
    if (fat) {
      Shell("mkfs.fat -C " + image + " 8192 >/dev/null && (cd " + tree + " && for f in *; do mcopy -s -i " + image +
            " \"$f\" ::/; done) && mcopy -s -i " + image + " ::/ " + copy + "/");
    } else {
      Shell("truncate -s 16M " + image + " && mke2fs -q -t ext4 -d " + tree + " " + image + " && debugfs -R 'rdump / " +
            copy + "' " + image + " 2>/dev/null");
    }
    m_volumes[id] = m_mounts.Add(id, Testing::MountStandinVolume::Kind::kOwnDriver, copy);
    Testing::BootModelPartition row;
    row.begin = 2048 + id * 100000;
    row.size = 32768;
    row.fs = fat ? 11 : 4;
    row.mountId = id;
    row.numbers[0] = id;
    row.strid = Common::WString{u'p', static_cast<unsigned short>(u'0' + id)};
    m_rows.push_back(row);
    return copy;
  }
  std::unique_ptr<kiv::partition_info> Partition(unsigned int id) {
    if (m_model.Computers().empty()) {
      Testing::BootModelComputer computer;
      Testing::BootModelDisk disk;
      disk.sectors = 1 << 22;
      disk.partitions = m_rows;
      computer.disks.push_back(disk);
      m_model.Computers().push_back(computer);
    }
    const auto& rows = m_model.Computers()[0].disks[0].partitions;
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].mountId == id) return m_model.Partition(0, 0, static_cast<unsigned int>(i));
    return nullptr;
  }

  Testing::TempDir m_dir;
  Testing::MountStandin m_mounts;
  Testing::BootModel m_model;
  std::vector<Testing::BootModelPartition> m_rows;
  std::map<unsigned int, std::shared_ptr<Testing::MountStandinVolume>> m_volumes;
};

TEST_F(GrubFiles, ConfigurationPathsInOrder) {
  const std::string tree = Tree("tree");
  for (const char* path : kPaths) {
    const std::string full = tree + "/" + path;
    Shell("mkdir -p $(dirname " + full + ") && echo '" + path + "' > " + full);
  }
  const std::string ext = Volume(1, tree);
  const std::string fat = Volume(2, tree, true);
  for (unsigned int id : {1u, 2u}) {
    const std::string copy = id == 1 ? ext : fat;
    auto partition = Partition(id);
    for (const char* expected : kPaths) {
      kiv::GrubPartitionHelper helper(partition.get());
      std::string found = "unchanged";
      auto file = helper.GetGrubConfig(found);
      ASSERT_TRUE(file) << expected;
      EXPECT_EQ(found, expected);
      EXPECT_EQ(ReadAll(*file), std::string(expected) + "\n");
      std::unique_ptr<rio_dir> root = partition->MountRootFolder();
      Common::WString wide;
      ASSERT_TRUE(kiv::FindGrubConfig(*root, wide));
      EXPECT_EQ(wide, Common::WString(expected, expected + std::strlen(expected)));
      kiv::ReleaseRootFolder(root);
      Shell("rm " + copy + "/" + expected);
    }
    kiv::GrubPartitionHelper helper(partition.get());
    std::string found = "unchanged";
    EXPECT_FALSE(helper.GetGrubConfig(found));
    EXPECT_EQ(found, "unchanged");
  }
  EXPECT_EQ(m_model.State().mounts, m_model.State().dismounts) << "every root gets DMNT";
}

TEST_F(GrubFiles, LinksStayInsideThePartition) {
  const std::string tree = Tree("links");
  Shell("cd " + tree + " && mkdir -p etc boot/grub && echo inside > etc/grub.cfg && echo 'inside passwd' > etc/passwd"
        " && ln -s ../etc/grub.cfg boot/relative && ln -s /etc/grub.cfg boot/absolute"
        " && ln -s ../../../etc/passwd boot/grub/escape && ln -s cycle-b boot/cycle-a && ln -s cycle-a boot/cycle-b"
        " && ln -s boot dirlink && ln -s missing boot/dangling"
        " && ln -s etc/grub.cfg l0 && for i in $(seq 1 49); do ln -s l$((i - 1)) l$i; done");
  Volume(3, tree);
  auto partition = Partition(3);
  kiv::GrubPartitionHelper helper(partition.get());
  struct Case {
    const char* path;
    const char* content;  // null: no file
  } cases[] = {
      {"etc/grub.cfg", "inside\n"},
      {"/etc/grub.cfg", "inside\n"},
      {"boot/../etc/./grub.cfg", "inside\n"},
      {"../../etc/grub.cfg", "inside\n"},
      {"boot/relative", "inside\n"},
      {"boot/absolute", "inside\n"},
      {"boot/grub/escape", "inside passwd\n"},
      {"dirlink/relative", "inside\n"},
      {"boot/cycle-a", nullptr},
      {"boot/dangling", nullptr},
      {"l39", "inside\n"},  // 40 links
      {"l40", nullptr},     // 41 links
      {"l49", nullptr},     // the 50-link chain
      {"etc/", nullptr},
      {"etc", nullptr},
      {"etc/none", nullptr},
  };
  for (const Case& c : cases) {
    auto file = helper.GetFile(c.path);
    if (!c.content) {
      EXPECT_FALSE(file) << c.path;
      continue;
    }
    ASSERT_TRUE(file) << c.path;
    EXPECT_EQ(ReadAll(*file), c.content) << c.path;
    unsigned long done = 0;
    auto* writable = dynamic_cast<o_file*>(file.get());
    if (writable) {
      writable->Write("x", 1, done);
      EXPECT_EQ(done, 0u) << c.path << ": lookups open for reading only";
    }
  }
}

TEST_F(GrubFiles, FindFileAndDeviceNames) {
  const std::string tree = Tree("find");
  Shell("mkdir -p " + tree + "/boot/grub && echo deep > " + tree + "/boot/grub/core.img && echo top > " + tree +
        "/stage2");
  Volume(4, tree);
  auto partition = Partition(4);
  kiv::GrubPartitionHelper helper(partition.get());
  std::string found = "unchanged";
  ASSERT_TRUE(helper.FindFile("core.img", found));
  EXPECT_EQ(found, "boot/grub/core.img");
  ASSERT_TRUE(helper.FindFile("stage2", found));
  EXPECT_EQ(found, "stage2");
  found = "unchanged";
  EXPECT_FALSE(helper.FindFile("none", found));
  EXPECT_EQ(found, "unchanged");
  EXPECT_EQ(helper.GetIndex(), 3);
  EXPECT_EQ(helper.GetWholePartition(), (kiv::DiskHelper::Chunk{0, 0})) << "no locations";

  EXPECT_EQ(kiv::RemoveGrubDevice("(hd0,1)/boot/grub/menu.lst"), "/boot/grub/menu.lst");
  EXPECT_EQ(kiv::RemoveGrubDevice("/boot/grub"), "/boot/grub");
  EXPECT_EQ(kiv::RemoveGrubDevice("(hd0)"), "");
  EXPECT_EQ(kiv::RemoveGrubDevice("a)b"), "a)b");
  EXPECT_EQ(kiv::MakeGrubDevice(0, 1), "(hd0,1)");
  EXPECT_EQ(kiv::MakeGrubDevice(12, 0), "(hd12,0)");

  // A partition that cannot be mounted finds nothing; MountRoot names it.
  Testing::BootModelPartition row;
  row.strid = Common::WString{u'x'};
  m_model.Computers()[0].disks[0].partitions.push_back(row);
  auto unmounted = m_model.Partition(0, 0, static_cast<unsigned int>(m_rows.size()));
  kiv::GrubPartitionHelper none(unmounted.get());
  EXPECT_FALSE(none.GetFile("stage2"));
  try {
    none.MountRoot();
    ADD_FAILURE() << "mounted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), kiv::kKivMountFailed);
  }
}

TEST_F(GrubFiles, StageFileSectorsAndSizeBound) {
  const std::string tree = Tree("stages");
  Shell("mkdir -p " + tree + "/boot/grub && head -c 512 /dev/urandom > " + tree + "/boot/grub/one" +
        " && head -c 5000 /dev/urandom > " + tree + "/boot/grub/stage2 && head -c 623 /dev/zero > " + tree +
        "/boot/grub/short && head -c 624 /dev/zero > " + tree + "/boot/grub/enough");
  const std::string copy = Volume(5, tree);
  Shell("truncate -s 100M " + copy + "/boot/grub/huge");
  auto& sectors = m_volumes[5]->fileSectors;
  sectors["one"] = {300, false};
  sectors["stage2"] = {1000, false};
  sectors["huge"] = {5000, false};
  sectors["short"] = {7000, false};
  sectors["enough"] = {7100, false};
  auto partition = Partition(5);
  auto disk = partition->GetOwner();
  const unsigned long long begin = partition->GetBegin();

  kiv::BootImage one(*disk, partition.get());
  one.LoadFromFile(0x800, "one");
  EXPECT_EQ(one.GetPath(), "boot/grub/one");
  ASSERT_EQ(one.GetExtents().size(), 1u);
  EXPECT_EQ(one.GetExtents()[0], (kiv::grub_stage_extent{static_cast<unsigned int>(begin + 300), 1, 0x800}));

  kiv::BootImage stage2(*disk, partition.get());
  stage2.LoadFromFile(0x800, "stage2");
  ASSERT_EQ(stage2.GetExtents().size(), 2u);
  EXPECT_EQ(stage2.GetExtents()[0], (kiv::grub_stage_extent{static_cast<unsigned int>(begin + 1000), 1, 0x800}));
  EXPECT_EQ(stage2.GetExtents()[1], (kiv::grub_stage_extent{static_cast<unsigned int>(begin + 1001), 9, 0x820}));
  EXPECT_TRUE(stage2.IsValid());
  (void)stage2.GetCachedContent();
  EXPECT_EQ(stage2.GetContent().size(), 5000u);

  auto expectInvalid = [&](const std::string& name, bool atLoad) {
    kiv::BootImage image(*disk, partition.get());
    try {
      image.LoadFromFile(0x800, name);
      if (!atLoad) (void)image.GetCachedContent();
      ADD_FAILURE() << name;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), kiv::kKivGrubStage) << name;
      EXPECT_EQ(e.GetText(), Common::WString(TEXT_KIV_GRUB1_INVALID_STAGE)) << name;
    }
  };
  m_volumes[5]->reads.clear();
  expectInvalid("huge", true);
  EXPECT_EQ(m_volumes[5]->reads["huge"], 0) << "a 100 MiB stage is refused before it is read";
  expectInvalid("short", false);

  kiv::BootImage enough(*disk, partition.get());
  enough.LoadFromFile(0x800, "enough");
  EXPECT_NO_THROW((void)enough.GetCachedContent());

  kiv::BootImage missing(*disk, partition.get());
  try {
    missing.LoadFromFile(0x800, "menu.lst");
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), kiv::kKivGrubStage);
  }
}

TEST_F(GrubFiles, EfiSystemPartitionLoader) {
  ASSERT_EQ(Testing::MissingPrograms({"sgdisk"}), "");
  // Two GPT disks, each with an EFI system partition (EF00) formatted by
  // mkfs.fat; the first holds EFI/redhat/grub.efi, the second only
  // EFI/debian/grubx64.efi. Their files are served by the stand-in.
  for (unsigned int id : {6u, 7u}) {
    const std::string image = m_dir.Join("esp" + std::to_string(id) + ".img");
    const std::string copy = m_dir.Join("esp-copy" + std::to_string(id));
    const std::string file = id == 6 ? "::/EFI/redhat/grub.efi" : "::/EFI/debian/grubx64.efi";
    const std::string folder = id == 6 ? "::/EFI/redhat" : "::/EFI/debian";
    const std::string fat = image + ".fat";
    Shell("truncate -s 40M " + image + " && sgdisk -n1:2048:+30M -t1:EF00 " + image + " >/dev/null && rm -f " + fat +
          " && mkfs.fat -C " + fat + " 30720 >/dev/null && echo efi > " + m_dir.Join("efi.bin") + " && mmd -i " + fat +
          " ::/EFI " + folder + " && mcopy -i " + fat + " " + m_dir.Join("efi.bin") + " " + file + " && dd if=" + fat +
          " of=" + image + " bs=512 seek=2048 conv=notrunc status=none && mkdir -p " + copy + " && mcopy -s -i " +
          image + "@@1M ::/ " + copy + "/");
    m_mounts.Add(id, Testing::MountStandinVolume::Kind::kOwnDriver, copy);
    Testing::BootModelDisk row = Testing::DiskRowFromImage(image);
    ASSERT_EQ(row.partitions.size(), 1u);
    EXPECT_EQ(row.partitions[0].partitionType, 0xEF) << "an EFI system partition";
    row.image = image;
    row.partitions[0].mountId = id;
    Testing::BootModelComputer computer;
    computer.disks.push_back(row);
    m_model.Computers().push_back(computer);
  }
  for (unsigned int id : {6u, 7u}) {
    std::shared_ptr<kiv::partition_info> partition = m_model.Partition(id - 6, 0, 0);
    std::shared_ptr<kiv::disk_info> disk = partition->GetOwner();
    std::unique_ptr<rio_dir> root = partition->MountRootFolder();
    ASSERT_TRUE(root);
    const unsigned short efi[] = {u'E', u'F', u'I', 0};
    std::unique_ptr<rio_dir> efiDir(root->OpenDir(efi));
    ASSERT_TRUE(efiDir);
    auto loader = kiv::GrubLoader::Create(disk, partition, efiDir.get());
    if (id == 7) {
      EXPECT_FALSE(loader) << "EFI/debian/grubx64.efi alone";
    } else {
      ASSERT_TRUE(loader);
      EXPECT_NE(dynamic_cast<kiv::Grub2::Grub2Uefi*>(loader.get()), nullptr);
      EXPECT_EQ(loader->GetBootConfigPath(), "efi/redhat/grub.conf");
      EXPECT_TRUE(loader->IsActivated());
      EXPECT_EQ(loader->GetBootPartition(), partition.get());
      EXPECT_EQ(loader->GetBootDisk(), disk.get());
    }
    efiDir.reset();
    kiv::ReleaseRootFolder(root);
  }
}

}  // namespace
