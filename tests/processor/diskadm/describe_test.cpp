// The names and descriptions of queued operations, computed from operation
// records: the naming rules of copies, moves and merges, the file system a
// copy carries over, and which lines each family shows.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "da_api/da_property.h"
#include "fdisk/fs_types.h"
#include "processor/diskadm/describe.h"
#include "processor/message_format.h"
#include "processor/size_format.h"

namespace describe_test {

using DaProcessor::OperationRecord;
using DaProcessor::OperationSlot;
using DaProcessor::OperationTexts;
using Processor::String;

std::string Utf8(const String& s) { return s.ToUtf8(); }

// A FAT32 partition of 100 cylinders from cylinder `first` on disk 1.
OperationSlot Fat32(unsigned long long first, unsigned long long cylinders = 100) {
  OperationSlot s;
  s.disk = 1;
  s.diskText = String(u"1");
  s.fs = static_cast<fs_type>(13);
  s.fsText = String(u"FAT32");
  s.primary = 1;
  s.cylinderBytes = 8225280;
  s.firstCylinder = first;
  s.lastCylinder = first + cylinders - 1;
  s.size = static_cast<double>(cylinders) * s.cylinderBytes;
  s.sizeText = String(u"size");
  s.type = 0x0C;
  s.typeText = String(u"0xC (FAT32 LBA)");
  s.blockSize = 4096;
  s.fats = 2;
  s.letterText = String(u"-");
  s.label = String(u"DATA");
  return s;
}

class Describe : public ::testing::Test {
 protected:
  void SetUp() override {
    m_wasEnabled = IsResizerEnabled();
    SetResizerEnabled(true);
  }
  void TearDown() override { SetResizerEnabled(m_wasEnabled); }
  OperationTexts Run(OperationRecord& r) {
    OperationTexts texts;
    DaProcessor::DescribePendingOperation(r, *m_sizes, *m_formatter, texts);
    return texts;
  }
  std::string Name(OperationRecord r) { return Utf8(Run(r).name); }

  std::unique_ptr<Processor::SizeFormat> m_sizes{Processor::CreateSizeFormat()};
  std::unique_ptr<Processor::MessageFormat> m_formatter{Processor::CreateMessageFormat()};
  bool m_wasEnabled = false;
};

TEST_F(Describe, MovesAreNamedByWhereTheyGoAndWhatTheyChange) {
  OperationRecord r;
  r.code = prop_context;
  r.slots[0] = Fat32(10);
  r.slots[1] = Fat32(10);
  r.slots[1].disk = 2;
  r.slots[1].diskText = String(u"2");
  EXPECT_EQ(Name(r), "Moving partition");
  r.slots[1].lastCylinder += 5;
  EXPECT_EQ(Name(r), "Moving and resizing partition");
  r.slots[1].fs = static_cast<fs_type>(10);
  EXPECT_EQ(Name(r), "Moving and converting partition");
  r.slots[1] = Fat32(10);
  r.slots[1].disk = 2;
  r.slots[1].fs = FsType::kNone;
  r.slots[1].fsText = String(u"None");
  r.slots[1].label = String();
  // Moved sector by sector, the target shows the source's file system and
  // label.
  OperationTexts texts = Run(r);
  EXPECT_EQ(Utf8(texts.name), "Moving partition sector by sector");
  EXPECT_EQ(r.slots[1].fs, static_cast<fs_type>(13));
  EXPECT_EQ(Utf8(r.slots[1].label), "DATA");
  EXPECT_EQ(Utf8(texts.fullText).find("New volume label"), std::string::npos);

  // In place.
  r.slots[1] = Fat32(10, 120);
  EXPECT_EQ(Name(r), "Resizing partition");
  r.slots[1] = Fat32(10);
  EXPECT_EQ(Name(r), "Changing partition parameters");
  r.slots[1].blockSize = 8192;
  EXPECT_EQ(Name(r), "Resizing partition clusters");
  r.slots[0].volume = true;
  EXPECT_EQ(Name(r), "Resizing volume clusters");
  r.slots[0].volume = false;
  r.slots[0].fs = r.slots[1].fs = static_cast<fs_type>(4);
  EXPECT_EQ(Name(r), "Resizing partition blocks");
  // A primary at cylinder 0 that becomes a logical one at cylinder 1 with
  // the same end stays in place.
  r.slots[0] = Fat32(0, 100);
  r.slots[1] = Fat32(1, 99);
  r.slots[1].primary = 0;
  EXPECT_EQ(Name(r), "Converting partition");
  r.slots[1].lastCylinder += 3;
  EXPECT_EQ(Name(r), "Converting and resizing partition");
}

TEST_F(Describe, MergesAreNamedByHowTheTwoPartitionsMeet) {
  OperationRecord r;
  r.code = prop_context;
  r.mergePartnerIsPartition = true;
  r.slots[0] = Fat32(10, 100);
  r.slots[2] = Fat32(110, 100);
  r.slots[1] = Fat32(10, 200);
  OperationTexts texts = Run(r);
  EXPECT_EQ(Utf8(texts.name), "Merging partitions");
  // One disk, one file system, the types their file systems' own: no type
  // lines.
  EXPECT_NE(Utf8(texts.fullText).find("Hard disk:\t<indent value=10>1</indent>"), std::string::npos)
      << Utf8(texts.fullText);
  EXPECT_NE(Utf8(texts.fullText).find("File system:\t<indent value=10>FAT32</indent>"), std::string::npos);
  EXPECT_EQ(Utf8(texts.fullText).find("Type of 1st merged partition"), std::string::npos);
  EXPECT_TRUE(texts.itemText.isEmpty());
  r.slots[2] = Fat32(112, 98);
  EXPECT_EQ(Name(r), "Merging and resizing partitions");
  r.slots[2] = Fat32(110, 100);
  r.slots[2].blockSize = 2048;
  EXPECT_EQ(Name(r), "Resizing clusters and merging partitions");
  r.slots[2] = Fat32(110, 100);
  r.slots[2].fs = static_cast<fs_type>(12);
  EXPECT_EQ(Name(r), "Merging and converting partitions");
  r.slots[2] = Fat32(110, 100);
  r.slots[1] = Fat32(300, 200);
  EXPECT_EQ(Name(r), "Merging and moving partitions");
  r.slots[1] = Fat32(10, 200);
  r.slots[1].primary = 0;
  EXPECT_EQ(Name(r), "Merging and converting partitions");
  r.code = prop_copy;
  EXPECT_EQ(Name(r), "Copying and merging partitions");
}

TEST_F(Describe, CopiesFromAnArchiveAreRestoresUnlessTheTargetIsEmulated) {
  struct Case {
    bool inArchive;
    bool emulated;
    bool fromVolume;
    bool toVolume;
    bool noFs;
    const char* name;
  };
  for (const Case& c : {Case{true, true, false, false, false, "Copying partition"},
                        Case{true, false, false, false, false, "Restoring partition"},
                        Case{false, false, false, false, true, "Copying partition sector by sector"},
                        Case{true, false, true, false, true, "Restoring volume to partition sector by sector"},
                        Case{false, true, false, true, false, "Copying partition to volume"},
                        Case{true, false, true, true, false, "Restoring volume"}}) {
    OperationRecord r;
    r.code = prop_copy;
    r.slots[0] = Fat32(10);
    r.slots[0].inArchive = c.inArchive;
    r.slots[0].volume = c.fromVolume;
    r.slots[1] = Fat32(10);
    r.slots[1].disk = 2;
    r.slots[1].emulated = c.emulated;
    r.slots[1].volume = c.toVolume;
    if (c.noFs) r.slots[1].fs = FsType::kNone;
    EXPECT_EQ(Name(r), c.name);
    r.code = prop_clone;
    EXPECT_EQ(Name(r), c.name);
  }
}

TEST_F(Describe, NamesByCodeAndParameter) {
  struct Case {
    unsigned int code;
    unsigned long long parameter;
    unsigned long long hidden1;
    unsigned char type0;
    unsigned char type1;
    bool volume;
    const char* name;
  };
  for (const Case& c : {Case{prop_active, 0, 0, 7, 7, false, "Setting active partition"},
                        Case{prop_create, 0, 0, 7, 7, false, "Creating partition"},
                        Case{prop_copy_create, 0, 0, 7, 7, false, "Creating partition"},
                        Case{prop_delete, 0, 0, 7, 7, false, "Deleting partition"},
                        Case{prop_clear_disk, 3, 0, 7, 7, false, "Wiping disk"},
                        Case{prop_clear_disk, 0, 0, 7, 7, false, "Clearing disk"},
                        Case{prop_hidden, 0, 2, 7, 7, false, "Hiding partition for Windows NT/2000/XP"},
                        Case{prop_hidden, 0, 0, 7, 7, false, "Unhiding partition"},
                        Case{prop_hidden, 0, 1, 7, 7, false, "Hiding partition"},
                        Case{prop_lba_flag, 0, 0, 7, 0, false, "Clear LBA types"},
                        Case{prop_lba_flag, 0, 0, 7, 0x0C, false, "Setting LBA types"},
                        Case{prop_vol_system_restore, 1, 0, 7, 7, false, "Turn on System Restore"},
                        Case{prop_vol_system_restore, 0, 0, 7, 7, false, "Turn off System Restore"},
                        Case{prop_wipe, 3, 0, 7, 7, false, "Wiping partition"},
                        Case{prop_wipe, 3, 0, 0, 0, false, "Wiping unallocated space"},
                        Case{prop_format, 0, 0, 7, 7, true, "Formatting volume"},
                        Case{prop_backup_part, 0, 0, 7, 7, false, "Creating partition image"},
                        Case{prop_label, 0, 0, 7, 7, true, "Changing volume label"},
                        Case{prop_archive_check, 0, 0, 7, 7, false, "Verifying backup archive"},
                        Case{prop_split_start, 0, 0, 7, 7, false, "Splitting partition"},
                        Case{prop_op_mark, 0, 0, 7, 7, false, ""}}) {
    OperationRecord r;
    r.code = c.code;
    r.parameter = c.parameter;
    r.slots[0] = Fat32(10);
    r.slots[0].type = c.type0;
    r.slots[0].volume = c.volume;
    r.slots[1] = Fat32(10);
    r.slots[1].type = c.type1;
    r.slots[1].hidden = c.hidden1;
    EXPECT_EQ(Name(r), c.name) << c.code;
  }
  // A user's operation is named by the text its parameter points to.
  OperationRecord user;
  user.code = prop_user_op;
  const String text(u"Renaming the archive");
  String held(text);
  user.parameter = reinterpret_cast<unsigned long long>(held.GetTerminatedBuffer());
  OperationTexts texts = Run(user);
  EXPECT_EQ(Utf8(texts.name), "Renaming the archive");
  EXPECT_EQ(Utf8(texts.fullText), "Operation 0 of %?\?<endl/><tabpoint value=30><bold>Renaming the archive<endl/></bold>");
  user.parameter = 0;
  EXPECT_EQ(Name(user), "");
}

TEST_F(Describe, FamiliesShowTheirLines) {
  // A wipe of free space shows its passes.
  OperationRecord wipe;
  wipe.code = prop_wipe;
  wipe.ordinal = 2;
  wipe.parameter = 3;
  wipe.slots[0].diskText = wipe.slots[1].diskText = String(u"1");
  OperationTexts texts = Run(wipe);
  EXPECT_NE(Utf8(texts.fullText).find("Number of passes:\t<indent value=10>3</indent>"), std::string::npos)
      << Utf8(texts.fullText);

  // On a Linux target there is no disk and no letter line; the system name
  // shows only when the source has one.
  OperationRecord linux;
  linux.code = prop_label;
  linux.slots[0] = Fat32(10);
  linux.slots[1] = Fat32(10);
  linux.slots[1].systemNameComputer = true;
  linux.slots[1].label = String(u"NEW");
  std::string full = Utf8(Run(linux).fullText);
  EXPECT_EQ(full.find("Hard disk"), std::string::npos);
  EXPECT_EQ(full.find("Drive letter"), std::string::npos);
  EXPECT_EQ(full.find("System Name"), std::string::npos);
  EXPECT_NE(full.find("New volume label:\t<indent value=10>NEW</indent>"), std::string::npos) << full;
  linux.slots[0].systemName = String(u"sda1");
  linux.slots[1].systemName = String(u"sda1");
  full = Utf8(Run(linux).fullText);
  EXPECT_NE(full.find("System Name:\t<indent value=10>sda1</indent>"), std::string::npos) << full;

  // A split never shows block sizes, FATs, i-nodes or root entries.
  OperationRecord split;
  split.code = prop_split_start;
  split.slots[0] = Fat32(10, 200);
  split.slots[1] = Fat32(10, 100);
  split.slots[2] = Fat32(110, 100);
  split.slots[1].blockSize = 512;
  split.slots[1].fats = 1;
  split.slots[1].rootEntries = 16;
  full = Utf8(Run(split).fullText);
  for (const char* line : {"Block size", "Cluster size", "FATs", "Space per i-node", "Root entries"})
    EXPECT_EQ(full.find(line), std::string::npos) << line;
  EXPECT_NE(full.find("Size:\t<indent value=10>size -> size, size</indent>"), std::string::npos) << full;

  // The item texts of our own wording.
  OperationRecord letter;
  letter.code = prop_letter;
  letter.slots[0] = Fat32(10);
  letter.slots[1] = Fat32(10);
  letter.slots[1].letter = 'E';
  letter.slots[1].letterText = String(u"E:");
  EXPECT_EQ(Utf8(Run(letter).itemText), "Drive letter: - -> E:; Volume label: DATA -> DATA");
  OperationRecord disk;
  disk.code = prop_copy_disk;
  disk.slots[0].diskText = String(u"1");
  disk.slots[1].diskText = String(u"2");
  EXPECT_EQ(Utf8(Run(disk).itemText), "Hard disk: 1 -> 2");
  EXPECT_EQ(Utf8(Run(disk).name), "Copying partition structure");
}

}  // namespace describe_test
