// The ReiserFS superblock, its refusals, the used-block bitmap, the label
// and the saved information, on volumes made by mkreiserfs and checked
// against debugreiserfs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/reiserfs/reiserfs_format.h"
#include "resizer/text_helpers.h"
#include "tests/resizer/reiserfs/reiser_fixture.h"

namespace reiser_superblock_test {

using ReiserTest::CodeOf;
using ReiserTest::Put16;
using ReiserTest::Put32;

std::string LabelOf(const resizer::ReiserFSProcessor& p) {
  char text[64] = {};
  resizer::ConvertToUtf8(text, p.Label(), sizeof text - 1);
  return text;
}

std::string UuidOf(const unsigned char* id) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[id[i] >> 4];
    s += hex[id[i] & 15];
  }
  return s;
}

struct VolumeCase {
  const char* name;
  unsigned int megabytes;
  const char* args;
  unsigned int sectorSize;
  bool format35;
  const char* label;
};

class ReiserVolumes : public ::testing::TestWithParam<VolumeCase> {};

// What debugreiserfs reads, the processor reads; the bitmap it hands out is
// debugreiserfs's, reserved area and bitmap blocks included; and the walk
// of the tree references every other used block exactly once.
TEST_P(ReiserVolumes, SuperblockBitmapAndCheckMatchTheTools) {
  const VolumeCase& c = GetParam();
  Testing::TempDir dir;
  const std::string path = ReiserTest::MakeImage(dir, "v.img", c.megabytes, c.args);
  auto fields = ReiserTest::DumpSuperblock(path);
  auto disk = ReiserTest::OpenDisk(path, c.sectorSize);
  auto p = ReiserTest::Open(disk.get());

  EXPECT_EQ(p->IsFormat35(), c.format35);
  EXPECT_EQ(std::to_string(p->BlockCount()), fields["Count of blocks on the device"]);
  EXPECT_EQ(std::to_string(p->BlockSize()), fields["Blocksize"]);
  EXPECT_EQ(std::to_string(p->RootBlock()), fields["Root block"]);
  EXPECT_EQ(std::to_string(p->BitmapCount()), fields["Number of bitmaps"]);
  EXPECT_EQ(std::to_string(p->FreeBlockCount()),
            fields["Free blocks (count of blocks - used [journal, bitmaps, data, reserved] blocks)"]);
  EXPECT_EQ(p->SuperblockBlock(), 65536u / p->BlockSize());
  const std::string listing = Testing::Capture("debugreiserfs " + ReiserTest::Quote(path) + " 2>/dev/null");
  EXPECT_NE(listing.find("Size " + std::to_string(p->JournalSize() + 1) +
                         " blocks (including 1 for journal header) (first block " +
                         std::to_string(p->SuperblockBlock() + 2) + ")"),
            std::string::npos);
  EXPECT_EQ(p->FirstDataBlock(), p->SuperblockBlock() + 3 + p->JournalSize());
  EXPECT_EQ(p->GetFSSectors(), p->BlockCount() * p->BlockSize() / c.sectorSize);
  if (c.format35) {
    EXPECT_EQ(LabelOf(*p), "");
    EXPECT_EQ(UuidOf(p->Serial()), "00000000-0000-0000-0000-000000000000");
  } else {
    EXPECT_EQ(LabelOf(*p), c.label);
    EXPECT_EQ(UuidOf(p->Serial()), fields["UUID"]);
  }

  // The check first, then the bitmap: the order of the imaging road.
  p->ReadControlStructures(0, nullptr);
  EXPECT_EQ(p->Stage(), resizer::ReiserFSProcessor::kTreeChecked);
  EXPECT_EQ(p->DirectoryCount(), 1u);
  EXPECT_EQ(p->FileCount(), 0u);
  EXPECT_EQ(p->UsedEnd(), p->RootBlock() + 1);
  EXPECT_EQ(p->UsedMinusBitmap() - p->FirstDataBlock() + 1, 1u);

  resizer::Bitmap mine;
  p->GetBitmap(mine);
  const resizer::Bitmap theirs = ReiserTest::DumpBitmap(path, p->BlockCount());
  ASSERT_EQ(mine.Count(), theirs.Count());
  unsigned long long differing = 0, first = ~0ull;
  for (unsigned long long b = 0; b < mine.Count(); ++b)
    if (mine.Get(b) != theirs.Get(b)) {
      if (first == ~0ull) first = b;
      ++differing;
    }
  EXPECT_EQ(differing, 0u) << "first differing block " << first;
  // The smallest clone: the used count, plus the used blocks at or above it.
  unsigned long long used = 0, above = 0;
  for (unsigned long long b = 0; b < theirs.Count(); ++b) used += theirs.Get(b) ? 1 : 0;
  for (unsigned long long b = used; b < theirs.Count(); ++b) above += theirs.Get(b) ? 1 : 0;
  EXPECT_EQ(p->MinimalCloneSectors(), (used + above) * p->GetBlockSectors());
  EXPECT_EQ(std::to_string(p->FreeBlockCount()),
            fields["Free blocks (count of blocks - used [journal, bitmaps, data, reserved] blocks)"]);
}

INSTANTIATE_TEST_SUITE_P(
    Mkreiserfs, ReiserVolumes,
    ::testing::Values(VolumeCase{"b4096", 64, "-b 4096 -l data", 512, false, "data"},
                      VolumeCase{"b4096_sector4k", 64, "-b 4096 -l four", 4096, false, "four"},
                      VolumeCase{"b512", 64, "-b 512 -l small", 512, false, "small"},
                      VolumeCase{"b1024", 64, "-b 1024", 512, false, ""},
                      VolumeCase{"b2048", 96, "-b 2048 -l sixteen-letters!", 512, false, "sixteen-letters!"},
                      VolumeCase{"b8192", 160, "-b 8192 -l big", 512, false, "big"},
                      VolumeCase{"b8192_sector4k", 160, "-b 8192", 4096, false, ""},
                      VolumeCase{"f35", 64, "--format 3.5", 512, true, ""},
                      VolumeCase{"f35_b1024", 64, "--format 3.5 -b 1024", 512, true, ""},
                      // Journals of other sizes: the magic of a non-standard
                      // journal, the format in the version field.
                      VolumeCase{"journal_513", 40, "-b 4096 -s 513 -l x", 512, false, "x"},
                      VolumeCase{"journal_868_b512", 64, "-b 512 -s 868 -l small", 512, false, "small"},
                      VolumeCase{"f35_journal_1025", 64, "--format 3.5 -b 4096 -s 1025", 512, true, ""},
                      VolumeCase{"several_bitmaps", 600, "-b 4096 -l many", 512, false, "many"}),
    [](const ::testing::TestParamInfo<VolumeCase>& row) { return std::string(row.param.name); });

TEST(ReiserLayout, PlacementHelpersFollowTheGroups) {
  Testing::TempDir dir;
  // 512-byte blocks: the journal ends exactly at the second bitmap block.
  const std::string path = ReiserTest::MakeImage(dir, "v.img", 64, "-b 512");
  auto disk = ReiserTest::OpenDisk(path);
  auto p = ReiserTest::Open(disk.get());
  ASSERT_EQ(p->FirstDataBlock(), 4096u);
  EXPECT_EQ(p->IndexToBlock(0), 4097u);
  EXPECT_EQ(p->IndexToBlock(4094), 8191u);
  EXPECT_EQ(p->IndexToBlock(4095), 8193u);
  EXPECT_EQ(p->RootBlock(), 4097u);
  // A 512-byte-sector disk with 8 KiB blocks reads the superblock at block 8.
  const std::string big = ReiserTest::MakeImage(dir, "b.img", 160, "-b 8192");
  auto bigDisk = ReiserTest::OpenDisk(big);
  auto q = ReiserTest::Open(bigDisk.get());
  EXPECT_EQ(q->SuperblockBlock(), 8u);
  EXPECT_EQ(q->GetBlockSectors(), 16u);
}

// One row per damaged field: the bytes patched at the superblock, and the
// refusal.
struct Damage {
  const char* name;
  unsigned int offset;
  unsigned int width;  // 0: `text` is copied
  unsigned long long value;
  const char* text;
  unsigned int code;
};

class ReiserRefusals : public ::testing::TestWithParam<Damage> {};

TEST_P(ReiserRefusals, DamagedSuperblockIsRefused) {
  const Damage& d = GetParam();
  Testing::TempDir dir;
  // 4 KiB blocks on 600 MiB: five bitmap groups, so a bitmap block exists
  // beyond the first.
  const std::string path = ReiserTest::MakeImage(dir, "v.img", 600, "-b 4096");
  std::vector<unsigned char> sb = Testing::ReadFile(path, 65536, 4096);
  if (d.width == 2) Put16(sb, d.offset, static_cast<unsigned int>(d.value));
  if (d.width == 4) Put32(sb, d.offset, d.value);
  if (d.width == 0) std::memcpy(sb.data() + d.offset, d.text, std::strlen(d.text));
  Testing::WriteFile(path, 65536, sb);
  auto disk = ReiserTest::OpenDisk(path);
  EXPECT_EQ(CodeOf([&] { ReiserTest::Open(disk.get()); }), d.code);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ReiserRefusals,
    ::testing::Values(Damage{"JournalNotAfterBitmap", 0x0C, 4, 19, nullptr, 0x70005},
                      Damage{"RootOnBitmapBlock", 0x08, 4, 32768, nullptr, 0x70005},
                      Damage{"RootBeforeData", 0x08, 4, 100, nullptr, 0x70005},
                      Damage{"RootPastEnd", 0x08, 4, 153600, nullptr, 0x70005},
                      Damage{"FreeCountTooLarge", 0x04, 4, 153600 - 5, nullptr, 0x70005},
                      Damage{"BitmapCountWrong", 0x46, 2, 4, nullptr, 0x70005},
                      Damage{"BlockSizeOdd", 0x2C, 2, 3072, nullptr, 0x70005},
                      Damage{"ObjectIdMapTooLarge", 0x2E, 2, 1000, nullptr, 0x70005},
                      Damage{"ObjectIdsAboveMaximum", 0x30, 2, 973, nullptr, 0x70005},
                      Damage{"JournalPastEnd", 0x14, 4, 153600, nullptr, 0x70005},
                      Damage{"NoMagic", 0x34, 0, 0, "NotReiser", 0x70005},
                      Damage{"Version1", 0x48, 2, 1, nullptr, 0x7000A},
                      Damage{"Format35WithVersion2", 0x34, 0, 0, "ReIsErFs\0", 0x70005}),
    [](const ::testing::TestParamInfo<Damage>& row) { return std::string(row.param.name); });

// The magic of a non-standard journal names a journal of another size at
// the standard place, which is read, or a journal on a device or file of
// its own, which is not.
TEST(ReiserRefusal, OnlyAJournalOnTheVolumeItselfIsRead) {
  Testing::TempDir dir;
  const std::string path = ReiserTest::MakeImage(dir, "v.img", 40, "-b 4096 -s 513 -l x");
  const std::vector<unsigned char> original = Testing::ReadFile(path, 65536, 4096);
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(original.data() + 0x34), 9), "ReIsEr3Fs");
  {
    auto disk = ReiserTest::OpenDisk(path);
    auto p = ReiserTest::Open(disk.get());
    EXPECT_EQ(p->JournalSize(), 512u);
    EXPECT_EQ(p->FirstDataBlock(), 16u + 3 + 512);
    EXPECT_FALSE(p->IsFormat35());
  }
  struct Row {
    const char* what;
    unsigned int offset, width;
    unsigned long long value;
    unsigned int code;
  } rows[] = {
      {"journal device 8:3", 0x10, 4, 0x803, 0x7000A},
      {"journal at block 0 of its own file", 0x0C, 4, 0, 0x7000A},
      {"journal after the standard place", 0x0C, 4, 19, 0x7000A},
      {"version 1", 0x48, 2, 1, 0x7000A},
      {"version 3", 0x48, 2, 3, 0x7000A},
      {"journal past the end", 0x14, 4, 10240, 0x70005},
  };
  for (const Row& r : rows) {
    std::vector<unsigned char> sb = original;
    if (r.width == 2) Put16(sb, r.offset, static_cast<unsigned int>(r.value));
    if (r.width == 4) Put32(sb, r.offset, r.value);
    Testing::WriteFile(path, 65536, sb);
    auto disk = ReiserTest::OpenDisk(path);
    EXPECT_EQ(CodeOf([&] { ReiserTest::Open(disk.get()); }), r.code) << r.what;
  }

  // mkreiserfs's own volume with its journal in a file of its own.
  const std::string journal = dir.Join("journal");
  Testing::RunShell("truncate -s 40M " + ReiserTest::Quote(journal));
  const std::string apart = ReiserTest::MakeImage(dir, "apart.img", 64, "-b 4096 -j " + ReiserTest::Quote(journal));
  auto disk = ReiserTest::OpenDisk(apart);
  EXPECT_EQ(CodeOf([&] { ReiserTest::Open(disk.get()); }), 0x7000Au);

  // A standard journal under that magic is read as well.
  const std::string standard = ReiserTest::MakeImage(dir, "standard.img", 64, "-b 4096");
  std::vector<unsigned char> sb = Testing::ReadFile(standard, 65536, 4096);
  std::memcpy(sb.data() + 0x34, "ReIsEr3Fs", 9);
  Testing::WriteFile(standard, 65536, sb);
  auto standardDisk = ReiserTest::OpenDisk(standard);
  auto q = ReiserTest::Open(standardDisk.get());
  EXPECT_EQ(q->JournalSize(), 8192u);
  q->ReadControlStructures(0, nullptr);
  EXPECT_EQ(q->DirectoryCount(), 1u);

  // Nor a journal device under the plain magic: the kernel looks for that
  // device there too, reiserfsck refuses it, and a resize gave the volume
  // the journal magic with the device, a volume that no longer opened.
  const std::string plain = ReiserTest::MakeImage(dir, "plain.img", 64, "-b 4096");
  sb = Testing::ReadFile(plain, 65536, 4096);
  Put32(sb, 0x10, 0x803);
  Testing::WriteFile(plain, 65536, sb);
  int status = 0;
  Testing::Capture("reiserfsck --check --yes " + ReiserTest::Quote(plain) + " 2>&1", &status);
  EXPECT_NE(status, 0) << "reiserfsck took the journal device under the plain magic";
  auto plainDisk = ReiserTest::OpenDisk(plain);
  EXPECT_EQ(CodeOf([&] { ReiserTest::Open(plainDisk.get()); }), 0x7000Au);
}

TEST(ReiserRefusal, OldSuperblockShortPartitionAndDetection) {
  Testing::TempDir dir;
  const std::string path = ReiserTest::MakeImage(dir, "v.img", 64, "-b 4096");
  auto disk = ReiserTest::OpenDisk(path);
  const unsigned long long sectors = disk->GetMaxAbsSector() + 1;
  // The partition ends before the volume does.
  EXPECT_EQ(CodeOf([&] { ReiserTest::Open(disk.get(), sectors - 8); }), 0x70006u);
  // A partition too short to hold even the superblock is not ReiserFS.
  EXPECT_EQ(CodeOf([&] { ReiserTest::Open(disk.get(), 100); }), 0x70005u);

  // The stated type is refused with its error; detection does not move on.
  EnableREISERFS();
  PartitionParameters params;
  params.Disk = disk.get();
  params.SectorSize = 512;
  params.Size = sectors - 8;
  params.FSType = FsType::kReiser;
  params.CandidateTypes = 1u << 2;
  EXPECT_EQ(CodeOf([&] { delete resizer::DetectSourceFSProcessor(0, params); }), 0x70006u);
  params.Size = sectors;
  std::unique_ptr<resizer::FSProcessor> found(resizer::DetectSourceFSProcessor(0, params));
  EXPECT_EQ(static_cast<int>(found->FSType()), 2);

  // Only an 8 KiB superblock, at either of its layouts' offsets.
  for (unsigned int at : {52u, 20u}) {
    std::vector<unsigned char> zero(4096, 0);
    Testing::WriteFile(path, 65536, zero);
    std::vector<unsigned char> old(512, 0);
    std::memcpy(old.data() + at, "ReIsErFs", 8);
    Testing::WriteFile(path, 8192, old);
    auto again = ReiserTest::OpenDisk(path);
    EXPECT_EQ(CodeOf([&] { ReiserTest::Open(again.get()); }), 0x7000Au) << at;
  }
  Testing::WriteFile(path, 8192, std::vector<unsigned char>(512, 0));
  auto none = ReiserTest::OpenDisk(path);
  EXPECT_EQ(CodeOf([&] { ReiserTest::Open(none.get()); }), 0x70005u);
}

// Damage in the bitmap blocks themselves: the reserved area, a later group's
// own bitmap block and the root must be marked in use.
TEST(ReiserBitmap, MissingReservedBitmapOrRootBitsAreCorrupt) {
  struct Row {
    const char* name;
    unsigned long long block;  // 0: the root
  };
  for (const Row& row : {Row{"reserved", 20}, Row{"superblock", 16}, Row{"second bitmap block", 32768},
                         Row{"root", 0}}) {
    Testing::TempDir dir;
    const std::string path = ReiserTest::MakeImage(dir, "v.img", 600, "-b 4096");
    unsigned long long root = 0;
    {
      auto disk = ReiserTest::OpenDisk(path);
      root = ReiserTest::Open(disk.get())->RootBlock();
    }
    ReiserTest::ImageBlocks{path, 4096}.SetBit(row.block == 0 ? root : row.block, false, 16);
    auto disk = ReiserTest::OpenDisk(path);
    auto p = ReiserTest::Open(disk.get());
    resizer::Bitmap out;
    EXPECT_EQ(CodeOf([&] { p->GetBitmap(out); }), 0x70016u) << row.name;
  }
}

TEST(ReiserBitmap, LastGroupOfOneBlockAndFreeCountFromTheBitmap) {
  Testing::TempDir dir;
  // bpb + 1 blocks of 2 KiB: the second bitmap block covers one block, its
  // own, and the rest of its bits stand for blocks past the end.
  const std::string path = ReiserTest::MakeImage(dir, "v.img", 40, "-b 2048", "16385");
  ReiserTest::ImageBlocks blocks{path, 2048};
  std::vector<unsigned char> sb = blocks.Get(32);
  const unsigned long long toolFree = Common::LoadLE32(sb.data() + 4);
  Put32(sb, 4, 1);  // wrong on purpose: the bitmap's count replaces it
  blocks.Put(32, sb);
  auto disk = ReiserTest::OpenDisk(path);
  auto p = ReiserTest::Open(disk.get());
  ASSERT_EQ(p->BlockCount(), 16385u);
  EXPECT_EQ(p->BitmapCount(), 2u);
  resizer::Bitmap out;
  p->GetBitmap(out);
  ASSERT_EQ(out.Count(), 16385u);
  EXPECT_TRUE(out.Get(16384));
  EXPECT_EQ(p->FreeBlockCount(), toolFree);
  const resizer::Bitmap theirs = ReiserTest::DumpBitmap(path, 16385);
  for (unsigned long long b = 0; b < out.Count(); ++b) ASSERT_EQ(out.Get(b), theirs.Get(b)) << b;
}

TEST(ReiserLabel, SetVolumeLabelIsWhatTheToolsReadAndBack) {
  Testing::TempDir dir;
  const std::string path = ReiserTest::MakeImage(dir, "v.img", 64, "-b 4096 -l before");
  {
    auto disk = ReiserTest::OpenDisk(path);
    auto p = ReiserTest::Open(disk.get());
    FormatParameters format;
    format.SetVolumeLabel = true;
    resizer::ConvertFromUtf8(format.VolumeLabel, "nouveau-libellé", 16);
    p->SetVolumeLabel(format);
    EXPECT_EQ(LabelOf(*p), "nouveau-libellé");
  }
  EXPECT_EQ(ReiserTest::DumpSuperblock(path)["LABEL"], "nouveau-libellé");
  int status = 0;
  Testing::Capture("reiserfstune -l from-tune " + ReiserTest::Quote(path) + " 2>&1", &status);
  ASSERT_EQ(status, 0);
  auto disk = ReiserTest::OpenDisk(path);
  EXPECT_EQ(LabelOf(*ReiserTest::Open(disk.get())), "from-tune");

  // Without the flag, or on a 3.5 volume, nothing changes.
  auto p = ReiserTest::Open(disk.get());
  FormatParameters none;
  resizer::ConvertFromUtf8(none.VolumeLabel, "ignored", 7);
  p->SetVolumeLabel(none);
  const std::string old = ReiserTest::MakeImage(dir, "old.img", 64, "--format 3.5");
  const std::vector<unsigned char> before = Testing::ReadFile(old, 65536, 4096);
  auto oldDisk = ReiserTest::OpenDisk(old);
  auto q = ReiserTest::Open(oldDisk.get());
  FormatParameters set;
  set.SetVolumeLabel = true;
  resizer::ConvertFromUtf8(set.VolumeLabel, "ignored", 7);
  q->SetVolumeLabel(set);
  EXPECT_EQ(Testing::ReadFile(old, 65536, 4096), before);
  EXPECT_EQ(ReiserTest::DumpSuperblock(path)["LABEL"], "from-tune");
}

TEST(ReiserSaved, InformationRoundTripsAndStandsInForTheWalk) {
  Testing::TempDir dir;
  const std::string path = ReiserTest::MakeImage(dir, "v.img", 64, "--format 3.5 -b 4096");
  auto disk = ReiserTest::OpenDisk(path);
  auto p = ReiserTest::Open(disk.get());
  // Flag bit 0 asks for the bitmap alone.
  p->ReadControlStructures(1, nullptr);
  EXPECT_EQ(p->Stage(), resizer::ReiserFSProcessor::kBitmapLoaded);
  p->ReadControlStructures(0, nullptr);
  EXPECT_EQ(p->Stage(), resizer::ReiserFSProcessor::kTreeChecked);
  PartitionParameters saved;
  p->SaveInformation(saved);
  EXPECT_EQ(saved.Flags & 0x200u, 0x200u);
  EXPECT_EQ(saved.JournalSize, p->JournalSize());
  EXPECT_EQ(static_cast<int>(saved.FSType), 2);
  EXPECT_EQ(saved.DirectoriesCount, 1u);
  EXPECT_EQ(Common::LoadLE64(saved.FSSpecific), p->UsedEnd() * 8);
  saved.SymLinkCount = 7;
  saved.FifoCount = 3;
  saved.HardLinkCount = 11;
  saved.FilesCount = 5;

  // A processor that loads the record reads nothing from the volume.
  Testing::FaultyDisk faulty(disk.get());
  faulty.FailAll();
  resizer::ReiserFSProcessor q;
  q.SetPlacement(&faulty, 0, 0, disk->GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
  q.LoadInformation(saved);
  q.ReadControlStructures(0, &saved);
  EXPECT_TRUE(q.IsFormat35());
  EXPECT_EQ(q.SuperblockBlock(), 16u);
  EXPECT_EQ(q.JournalSize(), p->JournalSize());
  EXPECT_EQ(q.UsedEnd(), p->UsedEnd());
  EXPECT_EQ(q.Symlinks(), 7u);
  EXPECT_EQ(q.Fifos(), 3u);
  EXPECT_EQ(q.HardLinks(), 11u);
  EXPECT_EQ(q.FileCount(), 5u);
  EXPECT_EQ(q.FreeBlockCount(), p->FreeBlockCount());
  EXPECT_EQ(faulty.Calls(), 0u);
  PartitionParameters again;
  q.SaveInformation(again);
  EXPECT_EQ(again.Flags, saved.Flags);
  EXPECT_EQ(again.FifoCount, 3u);

}

// A read error is never taken for another file system or a damaged one.
TEST(ReiserReadErrors, FailedReadsAreReadErrors) {
  Testing::TempDir dir;
  const std::string path = ReiserTest::MakeImage(dir, "v.img", 64, "-b 4096");
  auto disk = ReiserTest::OpenDisk(path);
  struct Row {
    const char* name;
    unsigned long long sector;
  };
  for (const Row& row : {Row{"superblock", 128}, Row{"journal header", 8210ull * 8}, Row{"bitmap", 17ull * 8},
                         Row{"root", 8211ull * 8}}) {
    Testing::FaultyDisk faulty(disk.get());
    faulty.FailSector(row.sector);
    unsigned int code = CodeOf([&] {
      auto p = ReiserTest::Open(&faulty);
      p->ReadControlStructures(0, nullptr);
    });
    EXPECT_EQ(code, 0x70003u) << row.name;
  }
}

// The figures a processor holds go back into a superblock image where the
// tools read them.
TEST(ReiserSuperblockImage, UpdateSuperblockWritesTheFigures) {
  Testing::TempDir dir;
  for (const char* args : {"-b 4096 -l figures", "--format 3.5 -b 1024"}) {
    const std::string path = ReiserTest::MakeImage(dir, "v.img", 64, args);
    const std::vector<unsigned char> original = Testing::ReadFile(path, 65536, 204);
    auto disk = ReiserTest::OpenDisk(path);
    auto p = ReiserTest::Open(disk.get());
    std::vector<unsigned char> image = original;
    for (unsigned int at : {0u, 4u, 8u}) Put32(image, at, 0);
    Put16(image, 0x46, 0);
    if (!p->IsFormat35()) std::fill(image.begin() + 0x54, image.begin() + 0x74, 0);
    p->UpdateSuperblock(image.data(), image.size());
    EXPECT_EQ(image, original) << args;
    EXPECT_EQ(CodeOf([&] { p->UpdateSuperblock(image.data(), 100); }), 0x70001u);
  }
}

}  // namespace
