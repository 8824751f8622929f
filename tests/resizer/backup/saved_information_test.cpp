// The saved information of an image against the file system's own
// structures in the stored partition: what each processor saved of a volume
// made with Debian's tools agrees with it, and each field that shapes a
// read-back or a restore, changed, is named.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "resizer/ext2fs/fs_ext4.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/fs_processor.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/simple/simple_processors.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"

namespace saved_information_test {

struct Change {
  const char* field;
  std::function<void(PartitionParameters&)> apply;
  const char* named;  // a word of the record the check names
};

struct Volume {
  const char* name;
  const char* make;  // makes V (a file of `mib` MiB) with Debian's tools
  unsigned int mib;
  std::function<resizer::FSProcessor*()> create;
  std::vector<Change> changes;
};

const std::vector<Volume>& Volumes() {
  static const std::vector<Volume> volumes = {
      {"fat16",
       "mkfs.fat -F 16 -s 1 \"$V\" >/dev/null",
       8,
       [] { return new resizer::FAT16Processor(); },
       {{"BlockSize", [](PartitionParameters& p) { p.BlockSize *= 2; }, "FAT"},
        {"ReservedSectors", [](PartitionParameters& p) { p.ReservedSectors += 1; }, "layout"},
        {"FATCount", [](PartitionParameters& p) { p.FATCount = 1; }, "layout"},
        {"FATSize", [](PartitionParameters& p) { p.FATSize ^= 0x10; }, "layout"},
        {"RootSize", [](PartitionParameters& p) { p.RootSize += 1; }, "root"},
        {"FSSize", [](PartitionParameters& p) { p.FSSize -= 100; }, "size"},
        {"BlockCount", [](PartitionParameters& p) { p.BlockCount -= 1; }, "cluster count"}}},
      {"ntfs",
       "mkntfs -Q -F -q \"$V\" >/dev/null 2>&1",
       8,
       [] { return new resizer::NTFSProcessor(); },
       {{"BlockCount", [](PartitionParameters& p) { p.BlockCount -= 1; }, "cluster count"},
        {"BlockSize", [](PartitionParameters& p) { p.BlockSize *= 2; }, "cluster count"},
        {"FSSize", [](PartitionParameters& p) { p.FSSize += 8; }, "volume size"},
        // The sector after the clusters, where the backup boot sector goes.
        {"FSSize without it", [](PartitionParameters& p) { p.FSSize -= 1; }, "volume size"},
        {"StatedFSSize", [](PartitionParameters& p) { p.StatedFSSize += 1000; }, "stated size"}}},
      {"ext4",
       "mkfs.ext4 -q -F \"$V\"",
       8,
       [] { return new resizer::Ext4fsProcessor(); },
       {{"BlockCount", [](PartitionParameters& p) { p.BlockCount -= 1; }, "block count"},
        {"BlockSize", [](PartitionParameters& p) { p.BlockSize *= 2; }, "block count"},
        {"FSSize", [](PartitionParameters& p) { p.FSSize -= 2; }, "size"},
        {"InodeCount", [](PartitionParameters& p) { p.InodeCount += 8; }, "layout"}}},
      {"swap",
       "mkswap \"$V\" >/dev/null",
       4,
       [] { return new resizer::LinuxSwapProcessor(); },
       {{"BlockCount", [](PartitionParameters& p) { p.BlockCount -= 1; }, "swap"},
        {"FSSize", [](PartitionParameters& p) { p.FSSize = 1; }, "swap"}}},
  };
  return volumes;
}

TEST(SavedInformation, AgreesWithTheStoredVolumeAndEachChangedFieldIsNamed) {
  for (const Volume& v : Volumes()) {
    SCOPED_TRACE(v.name);
    Testing::TempDir dir;
    const std::string path = dir.Join("volume");
    ASSERT_EQ(Testing::RunShell("export V='" + path + "'; truncate -s " + std::to_string(v.mib) + "M \"$V\"; " + v.make),
              0)
        << "making the volume needs dosfstools, ntfs-3g, e2fsprogs and util-linux";
    auto disk = Testing::FileDisk::Open(path);
    ASSERT_TRUE(disk);
    const unsigned long long sectors = disk->GetMaxAbsSector() + 1;
    PartitionParameters saved;
    {
      std::unique_ptr<resizer::FSProcessor> p(v.create());
      p->SetPlacement(disk.get(), 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
      p->ReadSuperblock();
      p->ReadControlStructures(0, nullptr);
      p->SaveInformation(saved);
    }
    saved.Size = sectors;
    {
      std::unique_ptr<resizer::FSProcessor> q(v.create());
      const char* named = q->CheckSavedInformation(saved, *disk);
      EXPECT_EQ(named, nullptr) << named;
    }
    for (const Change& c : v.changes) {
      SCOPED_TRACE(c.field);
      PartitionParameters changed = saved;
      c.apply(changed);
      std::unique_ptr<resizer::FSProcessor> q(v.create());
      const char* named = q->CheckSavedInformation(changed, *disk);
      ASSERT_NE(named, nullptr);
      EXPECT_NE(std::string(named).find(c.named), std::string::npos) << named;
    }
  }
}

}  // namespace
