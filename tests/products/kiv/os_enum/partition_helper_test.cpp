// The Linux view of partitions: UUID texts against blkid over real file
// systems, the caches of the helper, and the lookups of the partition set
// with their first-entry-wins order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/trace.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/os_enum/partition_helper.h"
#include "products/kiv/os_enum/partition_set.h"
#include "testing/boot_model.h"
#include "testing/mount_standin.h"
#include "testing/temp_dir.h"

namespace partition_helper_test {

using Testing::BootModel;
using Testing::BootModelComputer;
using Testing::BootModelDisk;
using Testing::BootModelPartition;

kiv::wstring W(const std::string& text) { return Common::Utf8ToWString(text); }
std::string N(const kiv::wstring& text) { return Common::WStringToUtf8(text); }

std::string Shell(const std::string& command) {
  int status = -1;
  std::string out = Testing::Capture(command, &status);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// blkid's low-level probe of one tag; empty when the volume has none.
std::string Blkid(const std::string& image, const char* tag) {
  int status = -1;
  return Trim(Testing::Capture("blkid -p -s " + std::string(tag) + " -o value " + image, &status));
}

TEST(FsUuidText, SerialBytesAsBlkidPrintsThem) {
  struct Row {
    std::string serial;
    std::string text;
  };
  const Row rows[] = {
      {std::string(16, '\xAB'), "abababab-abab-abab-abab-abababababab"},
      // Stored order, no swapping, lower case.
      {std::string("\x01\x23\x45\x67\x89\xAB\xCD\xEF\x10\x32\x54\x76\x98\xBA\xDC\xFE", 16),
       "01234567-89ab-cdef-1032-547698badcfe"},
      // FAT: the little-endian volume id, upper case, dash in the middle.
      {std::string("\xAB\xCD\xEF\x0A", 4), "0AEF-CDAB"},
      // NTFS: the little-endian 64-bit serial.
      {std::string("\x01\x23\x45\x67\x89\xAB\xCD\xEF", 8), "EFCDAB8967452301"},
      {std::string(), std::string()},
      {std::string("\xAB\xCD\x0E", 3), "ABCD0E"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(kiv::FormatFsUuid(row.serial), row.text);
  }
}

// Answers counted per question, to show what the helper keeps.
TEST(PartitionHelperCaches, AskedOnceExceptEmptyAnswersAndTheRootTest) {
  BootModelComputer computer;
  computer.id = 1;
  BootModelDisk disk;
  disk.id = 10;
  BootModelPartition p;
  p.id = 11;
  p.numbers[0] = 1;
  p.fs = 0;
  p.deviceName = W("/dev/sda1");
  p.serial = std::string(16, '\xAB');
  disk.partitions.push_back(p);
  p.id = 12;
  p.numbers[0] = 2;
  p.fs = 15;
  p.deviceName = W("mapper/vg-swap");
  p.humanReadableName = W("vg-swap");
  p.serial.clear();
  disk.partitions.push_back(p);
  computer.disks.push_back(disk);
  BootModel model({computer});
  {
    std::unique_ptr<kiv::partition_info> first = model.Partition(0, 0, 0);
    std::unique_ptr<kiv::PartitionHelper> helper = kiv::PartitionHelper::Create(*first);
    EXPECT_EQ(helper->GetFSUuid(), "abababab-abab-abab-abab-abababababab");
    // Rows may change under the model; the kept answers do not.
    model.State().Partition(0, 0, 0).serial = std::string(16, '\x01');
    EXPECT_EQ(helper->GetFSType(), 0);
    model.State().Partition(0, 0, 0).fs = 4;
    EXPECT_EQ(helper->GetFSType(), 0);  // asked once, also when it answered 0
    EXPECT_FALSE(helper->IsLinuxSwap());
    EXPECT_EQ(helper->GetFSUuid(), "abababab-abab-abab-abab-abababababab");
    EXPECT_EQ(helper->GetLinuxDeviceName(), "sda1");
    // No label yet: asked again on the next call.
    EXPECT_EQ(helper->GetFSLabel(), kiv::wstring());
    model.State().Partition(0, 0, 0).label = W("root");
    EXPECT_EQ(helper->GetFSLabel(), W("root"));
    model.State().Partition(0, 0, 0).label = W("other");
    EXPECT_EQ(helper->GetFSLabel(), W("root"));
    std::shared_ptr<kiv::computer_info> owner = helper->GetComputer();
    ASSERT_TRUE(owner);
    EXPECT_FALSE(owner->IsOffline());
    // Not mountable: the mount failure's code, and no root test.
    try {
      helper->GetRootDirectory();
      ADD_FAILURE() << "mounted";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), 0x600000u);
    }
    EXPECT_FALSE(helper->IsLinuxRoot());

    std::unique_ptr<kiv::partition_info> second = model.Partition(0, 0, 1);
    std::unique_ptr<kiv::PartitionHelper> swap = kiv::PartitionHelper::Create(*second);
    EXPECT_TRUE(swap->IsLinuxSwap());
    // Not under /dev/: the human-readable name.
    EXPECT_EQ(swap->GetLinuxDeviceName(), "vg-swap");
    EXPECT_EQ(swap->GetFSUuid(), "");
    model.State().Partition(0, 0, 1).serial = std::string(16, '\x0C');
    EXPECT_EQ(swap->GetFSUuid(), "0c0c0c0c-0c0c-0c0c-0c0c-0c0c0c0c0c0c");
  }
  EXPECT_EQ(model.Live(), 0);
}

// Real volumes in one MBR disk: ext4 (mkfs.ext4 -U -L), FAT16 (mkfs.fat -i
// -n), NTFS (mkntfs) and swap (mkswap -U -L); the texts the helper gives
// equal what blkid prints, and the set finds each partition by them.
class LinuxViewOnImages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "mkfs.ext4", "mkfs.fat", "mkntfs", "mkswap", "blkid"}), "");
  }
  struct Fs {
    std::string make;  // {} is the image
    unsigned long long begin;
    unsigned long long sectors;
    std::string image;
  };

  // Two disks of the same computer; the second holds one ext4 volume that
  // shares the label of the first disk's ext4.
  BootModel Build() {
    const std::string disk = m_dir.Join("disk.img");
    m_fs = {{"mkfs.ext4 -q -U 0e1f2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b -L rootfs {}", 2048, 16384, m_dir.Join("ext4.img")},
            {"mkfs.fat -F 16 -s 1 -i 0AEFCDAB -n ESPVOL {} >/dev/null", 18432, 16384, m_dir.Join("fat.img")},
            {"mkntfs -q -F -Q {} >/dev/null 2>&1", 34816, 16384, m_dir.Join("ntfs.img")},
            {"mkswap -U 5a5a5a5a-1111-4222-8333-944445555666 -L swp {} >/dev/null 2>&1", 51200, 8192,
             m_dir.Join("swap.img")}};
    Shell("truncate -s 32M " + disk);
    Shell("printf '2048,16384,83\\n18432,16384,6\\n34816,16384,7\\n51200,8192,82\\n' | sfdisk -q " + disk);
    for (const Fs& fs : m_fs) {
      Shell("truncate -s " + std::to_string(fs.sectors * 512) + " " + fs.image);
      std::string make = fs.make;
      make.replace(make.find("{}"), 2, fs.image);
      Shell(make);
      Shell("dd if=" + fs.image + " of=" + disk + " bs=512 seek=" + std::to_string(fs.begin) +
            " conv=notrunc status=none");
    }
    const std::string second = m_dir.Join("second.img");
    const std::string secondFs = m_dir.Join("second-ext4.img");
    Shell("truncate -s 12M " + second + " && printf '2048,16384,83\\n' | sfdisk -q " + second);
    Shell("truncate -s 8M " + secondFs + " && mkfs.ext4 -q -L rootfs " + secondFs);
    Shell("dd if=" + secondFs + " of=" + second + " bs=512 seek=2048 conv=notrunc status=none");

    BootModelComputer computer;
    computer.id = 1;
    for (const std::string& image : {disk, second}) {
      BootModelDisk row = Testing::DiskRowFromImage(image);
      row.id = static_cast<unsigned int>(computer.disks.size() + 10);
      row.target = static_cast<unsigned int>(computer.disks.size());
      for (unsigned int i = 0; i < row.partitions.size(); ++i) {
        row.partitions[i].id = row.id * 10 + i + 1;
        EXPECT_TRUE(Testing::ReadFileSystemIdentity(image, row.partitions[i])) << image << " " << i;
      }
      computer.disks.push_back(row);
    }
    m_secondFs = secondFs;
    return BootModel({computer});
  }

  Testing::TempDir m_dir;
  std::vector<Fs> m_fs;
  std::string m_secondFs;
};

TEST_F(LinuxViewOnImages, UuidAndLabelTextsEqualBlkid) {
  BootModel model = Build();
  ASSERT_EQ(model.State().Disk(0, 0).partitions.size(), 4u);
  const int types[] = {4, 12, 10, 15};
  // The kernel's PARTUUID of an MBR partition: the disk identifier sfdisk
  // reads ("0x" and eight hex digits), a dash and the number in two.
  const std::string diskId = Trim(Shell("sfdisk --disk-id " + m_dir.Join("disk.img")));
  ASSERT_EQ(diskId.size(), 10u) << diskId;
  for (unsigned int i = 0; i < 4; ++i) {
    SCOPED_TRACE(m_fs[i].make);
    std::unique_ptr<kiv::partition_info> partition = model.Partition(0, 0, i);
    std::unique_ptr<kiv::PartitionHelper> helper = kiv::PartitionHelper::Create(*partition);
    const std::string uuid = Blkid(m_fs[i].image, "UUID");
    ASSERT_FALSE(uuid.empty());
    EXPECT_EQ(helper->GetFSUuid(), uuid);
    EXPECT_EQ(N(helper->GetFSLabel()), Blkid(m_fs[i].image, "LABEL"));
    EXPECT_EQ(helper->GetFSType(), types[i]);
    EXPECT_EQ(helper->IsLinuxSwap(), i == 3);
    EXPECT_EQ(helper->GetPartUuid(), diskId.substr(2) + "-0" + std::to_string(i + 1));
  }
  EXPECT_EQ(Blkid(m_fs[1].image, "UUID"), "0AEF-CDAB");
  EXPECT_EQ(model.Live(), 0);
}

TEST_F(LinuxViewOnImages, TheSetFindsEachPartitionByTheTextsBlkidPrints) {
  BootModel model = Build();
  std::shared_ptr<kiv::PartitionSet> set = kiv::PartitionSet::Create();
  {
    std::unique_ptr<kiv::computer_info> computer = model.Computer(0);
    std::unique_ptr<kiv::disk_iterator> disks = computer->GetIterator();
    set->AddPartitions(*disks);
    EXPECT_FALSE(disks->IsValid());
  }
  const unsigned long long begins[] = {2048, 18432, 34816, 51200};
  for (unsigned int i = 0; i < 4; ++i) {
    SCOPED_TRACE(m_fs[i].make);
    std::shared_ptr<kiv::partition_info> found = set->FindByFsUuid(Blkid(m_fs[i].image, "UUID"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->GetBegin(), begins[i]);
    // The approximate names: sda1..sda4 on the first disk (target 0).
    std::shared_ptr<kiv::partition_info> byName = set->FindByLinuxDeviceName("sda" + std::to_string(i + 1));
    ASSERT_TRUE(byName);
    EXPECT_EQ(byName->GetBegin(), begins[i]);
  }
  // Case counts: the upper-case form of a 16-byte UUID finds nothing.
  EXPECT_FALSE(set->FindByFsUuid("0E1F2A3B-4C5D-4E6F-8A9B-0C1D2E3F4A5B"));
  // Two volumes labelled rootfs: the one examined first wins.
  std::shared_ptr<kiv::partition_info> rootfs = set->FindByLabel("rootfs");
  ASSERT_TRUE(rootfs);
  EXPECT_EQ(rootfs->GetBegin(), 2048u);
  std::shared_ptr<kiv::partition_info> second = set->FindByFsUuid(Blkid(m_secondFs, "UUID"));
  ASSERT_TRUE(second);
  EXPECT_TRUE(kiv::IsPartitionsEqu(second.get(), model.Partition(0, 1, 0).get()));
  EXPECT_TRUE(set->FindByLinuxDeviceName("sdb1"));
  EXPECT_FALSE(set->FindByLabel(""));
  EXPECT_EQ(set->FindAllLinuxSwapPartitions().size(), 1u);
  EXPECT_EQ(set->FindAllLinuxSwapPartitions().front()->GetBegin(), 51200u);
  // PARTUUID on MBR: signature-number, any case.
  char partUuid[32];
  std::snprintf(partUuid, sizeof partUuid, "%08X-02", model.State().Disk(0, 0).ntSerial);
  std::shared_ptr<kiv::partition_info> byPartUuid = set->FindByPartUuid(partUuid);
  ASSERT_TRUE(byPartUuid);
  EXPECT_EQ(byPartUuid->GetBegin(), 18432u);
  // Adding a disk again, or one of its partitions, enters nothing twice.
  set->AddPartitions(*model.Disk(0, 0));
  set->AddPartition(*model.Partition(0, 0, 3));
  EXPECT_EQ(set->FindAllLinuxSwapPartitions().size(), 1u);
  set.reset();
  rootfs.reset();
  second.reset();
  byPartUuid.reset();
  EXPECT_EQ(model.Live(), 0);
}

// The lookups over table rows: the normalised device names, the empty
// UUID, duplicates by identifier, label errors of the mount code.
TEST(PartitionSetRows, LookupsAndTheirOrder) {
  BootModelComputer computer;
  computer.id = 1;
  BootModelDisk disk;
  disk.id = 10;
  auto add = [&disk](unsigned int id, const char* human, const char* label, std::string serial) {
    BootModelPartition p;
    p.id = id;
    p.numbers[0] = id % 10;
    p.humanReadableName = W(human);
    p.label = W(label);
    p.serial = std::move(serial);
    disk.partitions.push_back(p);
  };
  add(11, "vg0-root", "same", "");
  add(12, "mpath0p2", "same", "");
  add(13, "sda3", "", std::string(4, '\x11'));
  computer.disks.push_back(disk);
  BootModelDisk noIterator;
  noIterator.id = 20;
  noIterator.noIterator = true;
  computer.disks.push_back(noIterator);
  BootModel model({computer});
  {
    std::shared_ptr<kiv::PartitionSet> empty = kiv::PartitionSet::Create();
    empty->AddPartitions(*model.Disk(0, 1));
    EXPECT_TRUE(empty->FindAllRootPartitions().empty());
    EXPECT_FALSE(empty->FindByFsUuid(""));

    std::shared_ptr<kiv::PartitionSet> set = kiv::PartitionSet::Create();
    set->AddPartitions(*model.Disk(0, 0));
    struct Row {
      const char* name;
      long long begin;  // -1: not found
      unsigned int id;
    };
    const Row rows[] = {
        {"/dev/mapper/vg0-root", -1, 11},  // contains "mapper": 7 characters go ("/dev/ma")
        {"mapper/vg0-root", 0, 11},        // "mapper/" goes
        {"mpath/mpath0p2", 0, 12},         // "mpath/" goes
        {"sda3", 0, 13},
        {"sda", -1, 0},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      std::shared_ptr<kiv::partition_info> found = set->FindByLinuxDeviceName(row.name);
      if (row.begin < 0) {
        EXPECT_FALSE(found);
        continue;
      }
      ASSERT_TRUE(found);
      EXPECT_TRUE(kiv::IsPartitionsEqu(found.get(), model.Partition(0, 0, row.id - 11).get()));
    }
    // Both of the first two have no serial: the empty UUID finds the first.
    std::shared_ptr<kiv::partition_info> blank = set->FindByFsUuid("");
    ASSERT_TRUE(blank);
    EXPECT_TRUE(kiv::IsPartitionsEqu(blank.get(), model.Partition(0, 0, 0).get()));
    std::shared_ptr<kiv::partition_info> same = set->FindByLabel("same");
    ASSERT_TRUE(same);
    EXPECT_TRUE(kiv::IsPartitionsEqu(same.get(), model.Partition(0, 0, 0).get()));
    EXPECT_TRUE(set->FindByFsUuid("1111-1111"));
    Testing::TaggedPartitionId twelve(12);
    EXPECT_TRUE(set->FindByIdentifier(twelve));
    Testing::TaggedPartitionId none(99);
    EXPECT_FALSE(set->FindByIdentifier(none));
  }
  EXPECT_EQ(model.Live(), 0);
}

}  // namespace
