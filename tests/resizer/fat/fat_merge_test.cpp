// The merge of two FAT volumes into a third through the imaging core's
// Merge: the main tree stays, the second volume's tree becomes one folder
// of the main root. And the names the folder gets.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/fat/fat_merge.h"
#include "resizer/fsnone/nofs_processor.h"
#include "resizer/partition_operations.h"
#include "testing/fdisk_disks.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/fat/fat_fixture.h"

namespace fat_merge_test {

using resizer::FATDirectoryEntry;

using Testing::Quote;

std::vector<unsigned short> U16(const char16_t* s) {
  std::vector<unsigned short> v;
  for (; *s != 0; ++s) v.push_back(static_cast<unsigned short>(*s));
  v.push_back(0);
  return v;
}

std::u16string Text(const unsigned short* s) {
  std::u16string t;
  for (; *s != 0; ++s) t.push_back(static_cast<char16_t>(*s));
  return t;
}

// A merge over two empty processors, for the name rules.
std::unique_ptr<resizer::FATMergeProcessor> Merge(const char16_t* name) {
  std::vector<unsigned short> n = U16(name);
  return std::make_unique<resizer::FATMergeProcessor>(new resizer::FAT16Processor(), new resizer::FAT16Processor(),
                                                      n.data());
}

TEST(FATMergeNames, TheFolderNameLosesWhatFATCannotEndWith) {
  const struct {
    const char16_t* in;
    const char16_t* out;
  } rows[] = {{u"Data?", u"Data"}, {u"???", u"_"}, {u" a. ", u" a"}, {u"a:b", u"a_b"}, {u"data", u"data"}};
  for (const auto& r : rows) EXPECT_EQ(Text(Merge(r.in)->FolderName()), std::u16string(r.out));
}

TEST(FATMergeNames, ShortNames) {
  const struct {
    const char16_t* in;
    const char* name;
    bool lossless;
    bool needsLong;
  } rows[] = {
      {u"README.TXT", "README  TXT", true, false}, {u"readme.txt", "README  TXT", true, true},
      {u"data (2)", "DATA(2)    ", false, true},  {u"a+b;c", "A_B_C      ", false, true},
      {u"Very long name.text", "VERYLONGTEX", false, true}, {u"...", "_          ", false, true},
      {u".hidden", "HIDDEN     ", false, true},   {u"\u00e9t\u00e9", "_T_        ", false, true},
  };
  for (const auto& r : rows) {
    const std::vector<unsigned short> in = U16(r.in);
    const resizer::FATShortName sn = resizer::ShortName(in.data());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sn.name), 11), r.name);
    EXPECT_EQ(sn.lossless, r.lossless) << r.name;
    EXPECT_EQ(sn.needsLongName, r.needsLong) << r.name;
  }
}

// A root of entries with the given 11-byte names as directories.
std::vector<FATDirectoryEntry> Root(const std::vector<const char*>& names, unsigned int size = 64) {
  std::vector<FATDirectoryEntry> root(size);
  std::memset(static_cast<void*>(root.data()), 0, size * sizeof(FATDirectoryEntry));
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::memcpy(root[i].name, names[i], 11);
    root[i].attributes = FATDirectoryEntry::kDirectory;
  }
  return root;
}

unsigned int LongNameEntries(const std::vector<FATDirectoryEntry>& root) {
  unsigned int n = 0;
  for (const FATDirectoryEntry& e : root)
    if (!e.IsEnd() && e.IsLongName()) ++n;
  return n;
}

TEST(FATMergeNames, AClashGetsANumberAndTheAliasATail) {
  {
    auto m = Merge(u"data");
    std::vector<FATDirectoryEntry> root = Root({"DATA       "});
    m->UpdateRootDirectory(root.data(), 64);
    EXPECT_EQ(Text(m->FolderName()), u"data (2)");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(root[2].name), 11), "DATA(2~1   ");
    EXPECT_EQ(LongNameEntries(root), 1u);
    EXPECT_TRUE(root[2].IsDirectory());
    EXPECT_EQ(resizer::LFNRecordCount(&root[1], 63), 1u);
  }
  {
    auto m = Merge(u"data");
    std::vector<FATDirectoryEntry> root = Root({"DATA       ", "DATA(2~1   "});
    m->UpdateRootDirectory(root.data(), 64);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(root[3].name), 11), "DATA(2~2   ");
  }
  {
    // Without a clash a lossless upper-case name needs no long name.
    auto m = Merge(u"DATA2");
    std::vector<FATDirectoryEntry> root = Root({"DATA       "});
    m->UpdateRootDirectory(root.data(), 64);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(root[1].name), 11), "DATA2      ");
    EXPECT_EQ(LongNameEntries(root), 0u);
  }
}

TEST(FATMergeNames, LongNamesOfThirteenAndFourteenUnits) {
  {
    auto m = Merge(u"Thirteen_unit");
    std::vector<FATDirectoryEntry> root = Root({});
    m->UpdateRootDirectory(root.data(), 64);
    EXPECT_EQ(LongNameEntries(root), 1u);
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&root[0]);
    EXPECT_EQ(raw[0], 0x41);
    EXPECT_EQ(Common::LoadLE16(raw + 30), u't');
    EXPECT_EQ(resizer::LFNRecordCount(&root[0], 64), 1u);
  }
  {
    auto m = Merge(u"Fourteen_units");
    std::vector<FATDirectoryEntry> root = Root({});
    m->UpdateRootDirectory(root.data(), 64);
    EXPECT_EQ(LongNameEntries(root), 2u);
    // The last part first: "s", the terminator, then 11 units of padding.
    const unsigned char* last = reinterpret_cast<const unsigned char*>(&root[0]);
    EXPECT_EQ(last[0], 0x42);
    EXPECT_EQ(Common::LoadLE16(last + 1), u's');
    EXPECT_EQ(Common::LoadLE16(last + 3), 0x0000);
    EXPECT_EQ(Common::LoadLE16(last + 5), 0xFFFF);
    EXPECT_EQ(Common::LoadLE16(last + 30), 0xFFFF);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&root[1])[0], 0x01);
    EXPECT_EQ(resizer::LFNRecordCount(&root[0], 64), 2u);
  }
}

TEST(FATMergeNames, OnlyAFATVolumeOfTheSameSectorSizeMerges) {
  resizer::FAT16Processor main;
  main.SetPlacement(nullptr, 512, 0, 1000, nullptr, nullptr, nullptr, nullptr);
  resizer::FAT32Processor other;
  other.SetPlacement(nullptr, 4096, 0, 1000, nullptr, nullptr, nullptr, nullptr);
  EXPECT_THROW(main.MergeWith(&other, nullptr), resizer::MergeImpossible);
  EXPECT_THROW(main.MergeWith(&main, nullptr), resizer::MergeImpossible);
}

// ---- End to end ------------------------------------------------------------------

std::string Contents(const Testing::TempDir& dir, const std::string& image, const std::string& from,
                     const std::string& name, const std::string& skip = "NONE") {
  const std::string out = dir.Join(name);
  return Testing::Capture("rm -rf " + Quote(out) + " && mkdir -p " + Quote(out) +
                          " && MTOOLS_SKIP_CHECK=1 mcopy -s -n -m -i " + Quote(image) + " " + Quote(from + "*") + " " +
                          Quote(out) + " && cd " + Quote(out) + " && find . -path " + Quote(skip) +
                          " -prune -o -type f -print0 | sort -z | xargs -0 sha256sum");
}

struct Side {
  int bits;
  unsigned int clusterSectors;
  unsigned int sizeKiB;
};

struct Case {
  const char* name;
  Side main;
  Side second;
  int type;
  unsigned int clusterSectors;
  unsigned int sizeKiB;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FATMerge : public ::testing::TestWithParam<Case> {
 protected:
  FATMerge() {
    EnableNONE();
    EnableFAT16();
    EnableFAT32();
  }
  Testing::TempDir dir;
};

TEST_P(FATMerge, TheSecondVolumeBecomesAFolderOfTheMainRoot) {
  const Case& c = GetParam();
  const std::string mainImage =
      FATTest::MakeImage(dir, "main.img", FATTest::Layout{c.main.bits, 512, c.main.clusterSectors, 2, c.main.sizeKiB});
  FATTest::Populate(dir, mainImage);
  FATTest::Mtools(mainImage, "mmd -i %I ::/DATA\n");
  const std::string secondImage = FATTest::MakeImage(
      dir, "second.img", FATTest::Layout{c.second.bits, 512, c.second.clusterSectors, 2, c.second.sizeKiB});
  // The label, 27 root files and the four entries of a long-named folder
  // fill 2 KiB of root exactly, so that "." and ".." need a cluster more on
  // a FAT32 second volume of 512-byte clusters.
  ASSERT_EQ(Testing::RunShell("cd " + Quote(dir.Path()) + " && mkdir -p two && for i in $(seq 1 27); do head -c $((i * 300)) "
                              "/dev/urandom > two/F$i.BIN; done && head -c 9000 /dev/urandom > two/Second_volume_file.dat"),
            0);
  std::string script;
  for (int i = 1; i <= 27; ++i) script += "mcopy -i %I " + Quote(dir.Join("two/F" + std::to_string(i) + ".BIN")) + " ::/\n";
  script += "mmd -i %I ::/Sub_directory_with_a_long_name\nmcopy -i %I " + Quote(dir.Join("two/Second_volume_file.dat")) +
            " ::/Sub_directory_with_a_long_name/\n";
  FATTest::Mtools(secondImage, script);
  const std::string mainContents = Contents(dir, mainImage, "::/", "main");
  const std::string secondContents = Contents(dir, secondImage, "::/", "second");

  std::unique_ptr<Testing::FileDisk> mainDisk = Testing::FileDisk::Open(mainImage);
  std::unique_ptr<Testing::FileDisk> secondDisk = Testing::FileDisk::Open(secondImage);
  const std::string result = dir.Join("merged.img");
  const unsigned long long sectors = c.sizeKiB * 2ull;
  Testing::FileDisk target(result, sectors);
  PartitionParameters first, second, out;
  first.Disk = mainDisk.get();
  first.SectorSize = 512;
  first.Size = c.main.sizeKiB * 2ull;
  first.CandidateTypes = ~0u;
  second.Disk = secondDisk.get();
  second.SectorSize = 512;
  second.Size = c.second.sizeKiB * 2ull;
  second.CandidateTypes = ~0u;
  out.Disk = &target;
  out.SectorSize = 512;
  out.Size = sectors;
  std::vector<unsigned short> name = U16(u"data");
  FormatParameters fp;
  fp.FS = static_cast<fs_type>(c.type);
  fp.BlockSize = c.clusterSectors;
  {
    // The size estimate works from the checked volumes' saved parameters
    // and needs no folder name.
    PartitionParameters checkedFirst = first, checkedSecond = second;
    ASSERT_TRUE(checkedFirst.Check().IsSuccess());
    ASSERT_TRUE(checkedSecond.Check().IsSuccess());
    PartitionParameters estimate = out;
    const Common::Error planned = estimate.GetMergeParameters(checkedFirst, checkedSecond, fp);
    ASSERT_TRUE(planned.IsSuccess()) << std::hex << planned.GetCode() << " " << ResizerTest::TextOf(planned);
    EXPECT_EQ(estimate.BlockSize, c.clusterSectors);
    EXPECT_GT(estimate.BlockCount - estimate.FreeBlockCount, 0u);
  }
  fp.MergeDirName = name.data();
  bool changed = false;
  const Common::Error e = out.Merge(first, second, fp, changed);
  fp.MergeDirName = nullptr;
  ASSERT_TRUE(e.IsSuccess()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);

  EXPECT_EQ(FATTest::FsckStatus(result), 0) << Testing::Capture("fsck.fat -n " + Quote(result) + " 2>&1");
  EXPECT_EQ(FATTest::ReadGeometry(result).clusterSectors, c.clusterSectors);
  EXPECT_EQ(Contents(dir, result, "::/", "merged-main", "./data (2)"), mainContents);
  EXPECT_EQ(Contents(dir, result, "::/data (2)/", "merged-second"), secondContents);
  const std::string root = Testing::Capture("MTOOLS_SKIP_CHECK=1 mdir -i " + Quote(result) + " ::/");
  EXPECT_NE(root.find("DATA(2~1"), std::string::npos) << root;
  EXPECT_NE(root.find("data (2)"), std::string::npos) << root;
  EXPECT_NE(root.find("KESTROM"), std::string::npos) << root;
  if (c.second.bits == 32 && c.clusterSectors == 1) {
    // The second root filled two clusters; as a folder it takes a third,
    // linked behind them.
    const FATTest::Geometry g2 = FATTest::ReadGeometry(secondImage);
    unsigned int clusters = 1;
    for (unsigned int at = g2.rootCluster; (at = FATTest::ReadFATEntry(secondImage, g2, 32, 0, at)) < 0x0FFFFFF8;) ++clusters;
    EXPECT_EQ(clusters, 2u);
    const std::string inode = FATTest::InodeOf(result, "data (2)");
    EXPECT_EQ(FATTest::IstatClusters(result, inode, FATTest::ReadGeometry(result)).size(), 3u) << inode;
  }
  const std::string folder = Testing::Capture("MTOOLS_SKIP_CHECK=1 mdir -a -i " + Quote(result) + " '::/data (2)'");
  EXPECT_NE(folder.find("Sub_directory_with_a_long_name"), std::string::npos) << folder;
}

const Case kCases[] = {
    {"Fat16AndFat32", {16, 4, 16384}, {32, 1, 40960}, 13, 1, 81920},
    {"Fat32AndFat16", {32, 1, 40960}, {16, 4, 16384}, 12, 4, 32768},
    {"DifferentClusterSizes", {16, 8, 32768}, {16, 2, 16384}, 12, 4, 65536},
};

INSTANTIATE_TEST_SUITE_P(Volumes, FATMerge, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST_F(FATMerge, ASecondVolumeThatIsNotFATCannotBeMerged) {
  const std::string mainImage = FATTest::MakeImage(dir, "main.img", FATTest::Layout{16, 512, 4, 2, 16384});
  std::unique_ptr<Testing::FileDisk> mainDisk = Testing::FileDisk::Open(mainImage);
  Testing::FileDisk blank(dir.Join("blank.img"), 8192);
  Testing::FileDisk target(dir.Join("merged.img"), 65536);
  PartitionParameters first, second, out;
  first.Disk = mainDisk.get();
  first.SectorSize = 512;
  first.Size = 32768;
  first.CandidateTypes = ~0u;
  second.Disk = &blank;
  second.SectorSize = 512;
  second.Size = 8192;
  second.CandidateTypes = ~0u;
  out.Disk = &target;
  out.SectorSize = 512;
  out.Size = 65536;
  std::vector<unsigned short> name = U16(u"data");
  FormatParameters fp;
  fp.FS = FsType::kFat16;
  fp.MergeDirName = name.data();
  bool changed = false;
  const Common::Error e = out.Merge(first, second, fp, changed);
  fp.MergeDirName = nullptr;
  EXPECT_EQ(e.GetCode(), resizer::MergeImpossible::kCode) << ResizerTest::TextOf(e);
  EXPECT_EQ(ResizerTest::TextOf(e), "Merge impossible");
  EXPECT_FALSE(changed);
}

}  // namespace
