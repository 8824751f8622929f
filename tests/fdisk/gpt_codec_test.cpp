// The classic model and the engine read GPT through one codec: the same
// images, made by the partitioning tools at 512- and 4096-byte sectors, load
// alike both ways.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fdisk/gpt_table.h"
#include "fdisk/ver2c/gpt/gpt_partitions.h"
#include "testing/classic_disk.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"

namespace gpt_codec_test {

using Testing::ClassicImageDisk;

struct CodecImage {
  const char* what;
  unsigned int sectorSize;
  std::string recipe;  // run with the image path as $1
};

TEST(GptCodec, ClassicAndEngineReadTheSameTables) {
  ASSERT_EQ(Testing::MissingPrograms({"sgdisk"}), "");
  ASSERT_EQ(Testing::MissingPrograms({"fdisk"}), "");
  Testing::TempDir dir;
  const std::vector<CodecImage> images = {
      // sgdisk writes 512-byte sectors only; util-linux fdisk makes the
      // 4096-byte one.
      {"sgdisk, 512", 512,
       "sgdisk -n 1:2048:+8M -t 1:8300 -c 1:alpha -n 2:0:+4M -t 2:0700 -c 2:beta-0123456789-0123456789-012345678 "
       "-A 2:set:62 \"$1\" >/dev/null"},
      {"fdisk -b 4096", 4096,
       "printf 'g\\nn\\n1\\n256\\n+8M\\nn\\n2\\n\\n+4M\\nt\\n2\\nEBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n"
       "x\\nn\\n1\\nalpha\\nn\\n2\\nbeta\\nS\\n2\\n62\\nr\\nw\\n' | fdisk -b 4096 \"$1\" >/dev/null"},
  };
  for (const CodecImage& image : images) {
    SCOPED_TRACE(image.what);
    const std::string path = dir.Join(std::string("codec-") + std::to_string(image.sectorSize) + ".img");
    ASSERT_EQ(Testing::RunShell("truncate -s 64M '" + path + "' && set -- '" + path + "' && " + image.recipe), 0);

    std::unique_ptr<Testing::FileDisk> engineDisk = Testing::FileDisk::Open(path, image.sectorSize);
    Fdisk::Gpt::GptPartitions engine(engineDisk.get(), 1, 0xFFFFFFFF);
    ASSERT_FALSE(engine.Refresh().Failed());

    ClassicImageDisk classicDisk(path);
    ASSERT_TRUE(classicDisk.SetSectorSize(image.sectorSize).IsSuccess());
    classicDisk.SetMaxAbsSector((64ull << 20) / image.sectorSize - 1);
    const unsigned long long last = classicDisk.GetMaxAbsSector();
    for (unsigned long long lba : {1ull, last}) {
      SCOPED_TRACE(lba);
      unsigned int status = 0;
      Common::Error error;
      FdiskGuid ldm;
      const std::unique_ptr<GptTableHeader> classic = ReadGptTable(classicDisk, lba, status, error, ldm);
      ASSERT_NE(classic, nullptr) << status;
      EXPECT_EQ(classic->firstUsable, engine.GetFirstUsable());
      EXPECT_EQ(classic->lastUsable, engine.GetLastUsable());
      EXPECT_EQ(classic->diskGuid, engine.GetHeader().GetDiskGUID());
      EXPECT_EQ(classic->backupHeaderSector, last);
      // The engine keeps the slots in use; the classic model every slot.
      std::vector<const GptTableEntry*> used;
      for (const GptTableEntry& c : classic->entries) {
        if (c.used) used.push_back(&c);
      }
      const std::vector<Fdisk::Gpt::SmartPartitionEntry>& entries = engine.GetEntries();
      ASSERT_EQ(used.size(), entries.size());
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const GptTableEntry& c = *used[i];
        const Fdisk::Gpt::SmartPartitionEntry& e = entries[i];
        EXPECT_FALSE(e.IsUnused()) << i;
        EXPECT_EQ(c.type, e.GetPartitionTypeGUID()) << i;
        EXPECT_EQ(c.unique, e.GetUniquePartitionGUID()) << i;
        EXPECT_EQ(c.firstLba, e.GetStartingLBA()) << i;
        EXPECT_EQ(c.lastLba, e.GetEndingLBA()) << i;
        EXPECT_EQ(c.attributes, e.GetAttributes()) << i;
        const Common::WString name = e.GetName();
        EXPECT_EQ(c.name, std::u16string(name.begin(), name.end())) << i;
      }
      EXPECT_EQ(used.size(), 2u);
      EXPECT_EQ(classic->entries[0].name, u"alpha");
      if (image.sectorSize == 512) {
        EXPECT_EQ(classic->entries[1].name, u"beta-0123456789-0123456789-012345678");
      }
      EXPECT_EQ(classic->entries[1].type, GptTypeBasicData());
      EXPECT_EQ(classic->entries[1].attributes, 1ull << 62);
    }
  }
}

// An entry array that cannot be written is not a backup beyond the disk:
// each refusal has its own code, and neither writes a byte.
TEST(GptCodec, WriteRefusalsHaveTheirOwnCodes) {
  Testing::TempDir dir;
  const std::string path = dir.Join("refusals.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 8M '" + path + "'"), 0);
  ClassicImageDisk disk(path);
  const unsigned long long last = disk.GetMaxAbsSector();
  GptTableHeader header;
  header.backupHeaderSector = last;
  header.firstUsable = 34;
  header.lastUsable = last - 33;
  header.entryCount = 128;
  header.entries.resize(4);
  EXPECT_EQ(WriteGptTable(disk, 1, header).GetCode(), kGptEntryArrayInvalidCode);
  header.entryCount = 40000;  // a 5 MB array
  header.entries.resize(40000);
  EXPECT_EQ(WriteGptTable(disk, 1, header).GetCode(), kGptEntryArrayInvalidCode);
  header.entryCount = 128;
  header.backupHeaderSector = last + 1;
  EXPECT_EQ(WriteGptTable(disk, 1, header).GetCode(), kGptBackupBeyondDiskCode);
  EXPECT_EQ(disk.CountCalls(Fdisk::DiskOpWrite), 0u);
  header.backupHeaderSector = last;
  header.entries.resize(128);
  ASSERT_TRUE(WriteGptTable(disk, 1, header).IsSuccess());
  unsigned int status = 0;
  Common::Error error;
  FdiskGuid ldm;
  EXPECT_NE(ReadGptTable(disk, 1, status, error, ldm), nullptr) << status;
}

}  // namespace
