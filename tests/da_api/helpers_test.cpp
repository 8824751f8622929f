// Helpers of the context operations over classic disks of image files.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/guid.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_errors.h"
#include "da_api/da_helpers.h"
#include "fdisk/callbacks.h"
#include "fdisk/classic_errors.h"
#include "fdisk/da_services.h"
#include "fdisk/holder.h"
#include "resizer/parameters.h"
#include "testing/classic_computer.h"
#include "testing/classic_disk.h"
#include "testing/temp_dir.h"

namespace helpers_test {

std::string Image(Testing::TempDir& dir, const std::string& name, unsigned int mib, const std::string& script = "") {
  const std::string path = dir.Join(name);
  EXPECT_EQ(Testing::RunShell("truncate -s " + std::to_string(mib) + "M '" + path + "'"), 0);
  if (!script.empty()) {
    EXPECT_EQ(Testing::RunShell("printf '" + script + "' | sfdisk -q '" + path + "' >/dev/null 2>&1"), 0);
  }
  return path;
}

std::vector<holder*> PartitionsOf(stddisk* disk) {
  std::vector<holder*> out;
  for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext())
    if (h->IsPartition()) out.push_back(h);
  return out;
}

TEST(Helpers, PhysicalSectorHint) {
  Testing::TempDir dir;
  Testing::ClassicImageDisk disk(Image(dir, "a.img", 4));
  struct Row {
    unsigned int physical;
    unsigned int offset;
    unsigned long long begin;
    unsigned int hint;
  };
  for (const Row& row : {Row{4096, 0, 2048, 8}, Row{4096, 0, 63, 0}, Row{4096, 1, 63, 8}, Row{512, 0, 2048, 0},
                         Row{1536, 0, 3, 3}, Row{1000, 0, 2048, 0}, Row{0, 0, 2048, 0}}) {
    SCOPED_TRACE(std::to_string(row.physical) + "/" + std::to_string(row.begin));
    disk.SetReportedPhysicalSectorParams(row.offset, row.physical);
    EXPECT_EQ(GetPhysicalSectorHint(&disk, row.begin), row.hint);
  }
  // Overridden figures win while they are set.
  disk.SetReportedPhysicalSectorParams(0, 512);
  ASSERT_TRUE(disk.OverridePhysicalSectorParams(0, 4096));
  EXPECT_EQ(GetPhysicalSectorHint(&disk, 8), 8u);
  EXPECT_EQ(GetPhysicalSectorHint(nullptr, 8), 0u);
}

TEST(Helpers, EffectiveMbrType) {
  PartitionParameters ntfs;
  ntfs.FSType = FsType::kNtfs;
  PartitionParameters fat16;
  fat16.FSType = FsType::kFat16;
  FdiskGuid empty;
  FdiskGuid basic;
  FdiskGuid linux;
  FdiskGuid efi;
  FdiskGuid linuxData;
  ASSERT_TRUE(Common::Text2Guid(linuxData, "0FC63DAF-8483-4772-8E79-3D69D8477DE4"));
  ASSERT_TRUE(Common::Text2Guid(basic, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"));
  ASSERT_TRUE(Common::Text2Guid(linux, "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"));
  ASSERT_TRUE(Common::Text2Guid(efi, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"));
  struct Row {
    const char* name;
    const FdiskGuid* gpt;
    unsigned char mbr;
    const PartitionParameters* params;
    unsigned long long size;
    unsigned char expected;
  };
  const Row rows[] = {
      {"own type", nullptr, 0x83, &ntfs, 100, 0x83},
      {"extended, no gpt", nullptr, 0x05, &ntfs, 100, 0x07},
      {"extended, empty gpt", &empty, 0x0F, &ntfs, 100, 0x07},
      {"none, general gpt, small fat16", &basic, 0, &fat16, 1000, 0x04},
      {"none, general gpt, large fat16", &basic, 0, &fat16, 70000, 0x06},
      {"none, linux swap gpt", &linux, 0, &ntfs, 100, 0x82},
      {"none, efi gpt", &efi, 0, &ntfs, 100, 0xEF},
      {"none, linux data gpt", &linuxData, 0, &ntfs, 100, 0x83},
      {"no parameters", nullptr, 0, nullptr, 100, 0xBB},
  };
  for (const Row& row : rows)
    EXPECT_EQ(GetEffectiveMbrType(row.gpt, row.mbr, row.params, row.size), row.expected) << row.name;
  EXPECT_EQ(GetEffectiveMbrType(nullptr, &ntfs), 0);
}

TEST(Helpers, FullExtentOfALogicalPartition) {
  Testing::TempDir dir;
  const std::string image = Image(dir, "a.img", 16,
                                  "label: dos\\nstart=1024, size=1023, type=83\\n"
                                  "start=2047, size=8192, type=5\\nstart=2048, size=4096, type=83\\n");
  Testing::ClassicTestComputer computer({image});
  const std::vector<holder*> parts = PartitionsOf(computer.GetDisks().GetFirst());
  ASSERT_EQ(parts.size(), 2u);
  unsigned long long begin = 9, size = 9;
  GetFullBeginSize(parts[1], begin, size);
  EXPECT_EQ(begin, 2047u);
  EXPECT_EQ(size, 4097u);
  GetFullBeginSize(parts[0], begin, size);
  EXPECT_EQ(begin, 1024u);
  EXPECT_EQ(size, 1023u);
  GetFullBeginSize(nullptr, begin, size);
  EXPECT_EQ(begin + size, 0u);
  // The effective type of a partition is its own; no holder gives 0.
  EXPECT_EQ(GetEffectiveMbrType(parts[1], nullptr), 0x83);
  EXPECT_EQ(GetEffectiveMbrType(nullptr, nullptr), 0);
  EXPECT_TRUE(IsReadWriteContents(parts[1]));
  EXPECT_FALSE(IsReadWriteContents(nullptr));
}

TEST(Helpers, LettersAndTheirSwitches) {
  struct Row {
    bool fat32;
    bool type07;
    unsigned char type;
    bool letter;
  };
  for (const Row& row : {Row{false, false, 0x06, true}, Row{false, false, 0x0E, true}, Row{false, false, 0x0B, false},
                         Row{true, false, 0x0C, true}, Row{false, false, 0x07, false}, Row{false, true, 0x07, true},
                         Row{true, true, 0x83, false}}) {
    DaSetLetterSwitches(row.fat32, row.type07);
    EXPECT_EQ(IsTypeLetter(row.type), row.letter) << int(row.type) << row.fat32 << row.type07;
  }
  DaSetLetterSwitches(false, false);

  Testing::ClassicTestComputer computer({}, kStartupHookedLetters, 0);
  computer.SetCurrentFreeLetters(0);
  for (const char c : {'E', 'B', 'Z'}) {
    char letter = c;
    da_computer* owner = &computer;
    DeleteLetter(letter, owner);
    EXPECT_EQ(letter, 0);
    EXPECT_EQ(owner, nullptr);
  }
  EXPECT_EQ(computer.GetCurrentFreeLetters(), (1u << ('E' - 'C')) | (1u << ('Z' - 'C')));
  // A computer without the mask keeps its letters as they are.
  Testing::ClassicTestComputer plain({}, 0, 0);
  plain.SetCurrentFreeLetters(0);
  char letter = 'E';
  da_computer* owner = &plain;
  DeleteLetter(letter, owner);
  EXPECT_EQ(plain.GetCurrentFreeLetters(), 0u);
}

TEST(Helpers, ParameterCopiesKeepTheArea) {
  Testing::TempDir dir;
  Testing::ClassicImageDisk disk(Image(dir, "a.img", 1));
  PartitionParameters from;
  from.FSType = FsType::kExt4;
  from.BlockSize = 8;
  from.FirstSector = 100;
  from.Size = 200;
  from.RecordedSectors[0] = 5;
  from.Error = Common::Error(COMMON_LOCATION, 0x70005);
  PartitionParameters to;
  SetArea(&to, &disk, 10, 20);
  to.RecordedSectors[0] = 7;
  CopyParams(&to, &from);
  EXPECT_EQ(to.FSType, FsType::kExt4);
  EXPECT_EQ(to.BlockSize, 8u);
  EXPECT_EQ(to.Disk, &disk);
  EXPECT_EQ(to.SectorSize, 512u);
  EXPECT_EQ(to.FirstSector, 10u);
  EXPECT_EQ(to.Size, 20u);
  EXPECT_EQ(to.RecordedSectors[0], 7u);
  EXPECT_EQ(to.Error.GetData(), from.Error.GetData());
  SavedArea saved;
  SaveAreaInt(saved, &to);
  EXPECT_EQ(saved.disk, &disk);
  EXPECT_EQ(saved.first, 10u);
  EXPECT_EQ(saved.size, 20u);
  EXPECT_EQ(saved.sectorSize, 512u);
}

// ---- restore ----

unsigned int g_restoredIndex = 0;

TEST(Helpers, RestoreGoesThroughTheRegisteredCallback) {
  PartitionParameters params;
  FormatParameters format;
  DaSetRestorePartitionCallBack([](const RestorePartitionParamsForCallback& record, Common::Error* error) {
    g_restoredIndex = record.index + 1;
    record.params.FSType = FsType::kFat32;
    *error = Common::Error(COMMON_LOCATION, 0x70022);
  });
  const Common::Error error = RestorePartition(nullptr, nullptr, params, format);
  EXPECT_EQ(error.GetCode(), 0x70022u);
  EXPECT_EQ(g_restoredIndex, 1u);  // index 0 for a holder that is not an archive partition
  EXPECT_EQ(params.FSType, FsType::kFat32);
  DaSetRestorePartitionCallBack(nullptr);
  // Without a callback the image reader restores; without a reader there is
  // nothing to restore from.
  EXPECT_EQ(RestorePartition(nullptr, nullptr, params, format).GetCode(), DaError::kNoObject);
}

// ---- wiping ----

std::vector<unsigned int> g_progress;
unsigned int g_total = 0;
bool g_cancelAfterFirst = false;

void OnWipe(unsigned int done, unsigned int total, unsigned long long, unsigned long long) {
  g_progress.push_back(done);
  g_total = total;
  if (g_cancelAfterFirst && g_progress.size() == 2) *DaGetCancelFlag() = true;
}

class Wipe : public ::testing::Test {
 protected:
  void SetUp() override {
    image = Image(dir, "w.img", 40);
    // Random content, so that every byte written shows.
    ASSERT_EQ(Testing::RunShell("head -c 40M /dev/urandom | dd of='" + image + "' conv=notrunc status=none"), 0);
    ASSERT_EQ(Testing::RunShell("cp '" + image + "' '" + dir.Join("orig.img") + "'"), 0);
    g_progress.clear();
    g_cancelAfterFirst = false;
    *DaGetCancelFlag() = false;
    DaSetResizerCallBack(&OnWipe);
  }
  void TearDown() override {
    DaSetResizerCallBack(nullptr);
    *DaGetCancelFlag() = false;
  }
  // Whether sectors [first, first + count) of the image equal `source`
  // (a file, or /dev/zero from its start).
  int Compare(unsigned long long first, unsigned long long count, const std::string& source) {
    const std::string got = dir.Join("got.bin");
    const std::string want = dir.Join("want.bin");
    const std::string range = " bs=512 count=" + std::to_string(count) + " status=none";
    if (Testing::RunShell("dd if='" + image + "' of='" + got + "' skip=" + std::to_string(first) + range) != 0) return -1;
    const std::string skip = source == "/dev/zero" ? "0" : std::to_string(first);
    if (Testing::RunShell("dd if='" + source + "' of='" + want + "' skip=" + skip + range) != 0) return -1;
    return Testing::RunShell("cmp -s '" + got + "' '" + want + "'");
  }
  Testing::TempDir dir;
  std::string image;
};

TEST_F(Wipe, PassesLeaveZerosAndTheNeighboursAlone) {
  for (const unsigned int passes : {1u, 2u, 3u}) {
    SCOPED_TRACE(passes);
    g_progress.clear();
    Testing::ClassicImageDisk disk(image);
    const unsigned long long first = 1000;
    const unsigned long long count = 3001;
    ASSERT_TRUE(WipeArea(&disk, first, count, passes));
    EXPECT_EQ(Compare(first, count, "/dev/zero"), 0);
    EXPECT_EQ(Compare(0, first, dir.Join("orig.img")), 0);
    EXPECT_EQ(Compare(first + count, 2000, dir.Join("orig.img")), 0);
    // Each pass writes the whole range in one block.
    EXPECT_EQ(disk.CountCalls(Fdisk::DiskOpWrite), passes);
    // Progress in units of two sectors: the start, then one report a block.
    std::vector<unsigned int> expected = {0};
    for (unsigned int p = 0; p < passes; ++p)
      expected.push_back(static_cast<unsigned int>(((count + p * count) / passes) / 2));
    EXPECT_EQ(g_progress, expected);
    EXPECT_EQ(g_total, count / 2);
  }
}

class RecordingImageDisk : public Testing::ClassicImageDisk {
 public:
  using ClassicImageDisk::ClassicImageDisk;
  Common::Error OpInt(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override {
    if (op == Fdisk::DiskOpWrite && buffer) fills.push_back(static_cast<unsigned char*>(buffer)[0]);
    return ClassicImageDisk::OpInt(op, sector, buffer, count);
  }
  std::vector<unsigned char> fills;
};

TEST_F(Wipe, FillsAlternateSoTheLastPassIsZeros) {
  struct Row {
    unsigned int passes;
    std::vector<unsigned char> fills;
  };
  for (const Row& row : {Row{1, {0x00}}, Row{2, {0xFF, 0x00}}, Row{3, {0x00, 0xFF, 0x00}},
                         Row{4, {0xFF, 0x00, 0xFF, 0x00}}}) {
    RecordingImageDisk disk(image);
    ASSERT_TRUE(WipeArea(&disk, 10, 8, row.passes));
    EXPECT_EQ(disk.fills, row.fills) << row.passes;
  }
}

TEST_F(Wipe, ACancelStopsBetweenBlocksAndAFailedWriteIsNeverDone) {
  // More than one 32 MiB block: the cancel raised after the first block
  // stops the wipe there.
  Testing::ClassicImageDisk disk(image);
  const unsigned long long count = 65536 + 4096;
  g_cancelAfterFirst = true;
  EXPECT_TRUE(WipeArea(&disk, 0, count, 1));
  EXPECT_EQ(disk.CountCalls(Fdisk::DiskOpWrite), 1u);
  EXPECT_EQ(Compare(0, 65536, "/dev/zero"), 0);
  EXPECT_EQ(Compare(65536, 4096, dir.Join("orig.img")), 0);

  // A write that fails while a cancel is raised still answers false.
  *DaGetCancelFlag() = false;
  g_cancelAfterFirst = false;
  disk.FailSector(70000, Fdisk::DiskOpWrite, 0);
  SetFdiskErrorCallBack([](unsigned int, Fdisk::DiskOp, unsigned long long, unsigned int, Common::Error) {
    *DaGetCancelFlag() = true;
    return fdisk_reply_abort;
  });
  EXPECT_FALSE(WipeArea(&disk, 69000, 2000, 1));
  EXPECT_TRUE(*DaGetCancelFlag());
  SetFdiskErrorCallBack(nullptr);
  *DaGetCancelFlag() = false;
  EXPECT_FALSE(WipeArea(nullptr, 0, 1, 1));
  EXPECT_TRUE(WipeArea(&disk, 0, 0, 1));
  EXPECT_TRUE(WipeArea(&disk, 0, 10, 0));
}

}  // namespace
