// The FAT incremental hash and directory-tree traversal on volumes made by
// mkfs.fat and mtools, judged against sleuthkit's view of the clusters and
// mtools' listing. The tests run in UTC with the OEM code page 437.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/icu_converters.h"
#include "common/text.h"
#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/snapshot_bitmap.h"
#include "testing/open_files_snapshot.h"
#include "testing/scripted_file_filter.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/fat/fat_fixture.h"

namespace fat_hash_test {

using Testing::Quote;

struct Hash {
  resizer::Bitmap hashed;
  resizer::AlignedBuffer digests;
  resizer::Bitmap unchanged;
};

// Hashes `disk` (a FAT volume of `bits`) against the previous hash.
void HashOf(Fdisk::SimpleDisk* disk, int bits, Hash& h) {
  std::unique_ptr<resizer::FATProcessor> p;
  if (bits == 32)
    p = std::make_unique<resizer::FAT32Processor>();
  else
    p = std::make_unique<resizer::FAT16Processor>();
  p->SetPlacement(disk, 512, 0, disk->GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
  p->ReadSuperblock();
  p->GetIncrementalHash(h.hashed, h.digests, h.unchanged);
}

void HashOf(const std::string& image, int bits, Hash& h) {
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(image);
  HashOf(disk.get(), bits, h);
}

std::set<unsigned int> Set(const resizer::Bitmap& bits) {
  std::set<unsigned int> out;
  for (unsigned long long i = 0; i < bits.Count(); ++i)
    if (bits.Get(i)) out.insert(static_cast<unsigned int>(i));
  return out;
}

// By the path's last name (fls lists names; those of the fixtures are
// unique).
std::set<unsigned int> ClustersOf(const std::string& image, const FATTest::Geometry& g, const std::string& path) {
  const std::string inode = FATTest::InodeOf(image, path.substr(path.rfind('/') + 1));
  EXPECT_NE(inode, "") << path;
  const std::vector<unsigned int> c = FATTest::IstatClusters(image, inode, g);
  return std::set<unsigned int>(c.begin(), c.end());
}

// The directory-entry position of a file in the fixed root or the FAT32
// root's first cluster.
unsigned long long RootEntryPosition(const std::string& image, const FATTest::Geometry& g, const char (&name)[12]) {
  const unsigned long long root =
      g.rootSectors != 0 ? g.reserved + static_cast<unsigned long long>(g.fats) * g.fatSectors
                         : g.dataStart + static_cast<unsigned long long>(g.rootCluster - 2) * g.clusterSectors;
  const std::vector<unsigned char> bytes = Testing::ReadFile(image, root * 512, 16384);
  for (std::size_t at = 0; at + 32 <= bytes.size(); at += 32)
    if (std::memcmp(bytes.data() + at, name, 11) == 0) return root * 512 + at;
  ADD_FAILURE() << name;
  return 0;
}

class FATHashEnvironment {
 public:
  FATHashEnvironment() {
    setenv("TZ", "UTC", 1);
    tzset();
    EnableFAT16();
    EnableFAT32();
  }
};

struct HashCase {
  const char* name;
  int bits;
  unsigned int clusterSectors;
  unsigned int sizeKiB;
};

class FATIncrementalHash : public ::testing::TestWithParam<HashCase>, protected FATHashEnvironment {};

TEST_P(FATIncrementalHash, OnlyTheChangedFileAndItsDirectoryLoseTheirClusters) {
  const HashCase& c = GetParam();
  Testing::TempDir dir;
  const std::string image = FATTest::MakeImage(dir, "v.img", FATTest::Layout{c.bits, 512, c.clusterSectors, 2, c.sizeKiB});
  FATTest::Populate(dir, image);
  Hash first;
  HashOf(image, c.bits, first);
  EXPECT_TRUE(Set(first.unchanged).empty()) << "nothing to compare with";
  ASSERT_GT(first.hashed.Count(), 0u);
  ASSERT_NE(first.digests.Data(), nullptr);

  // Unchanged volume: every cluster of every file and directory.
  Hash again;
  again.hashed = first.hashed;
  again.digests.Allocate(first.digests.Size(), 8);
  std::memcpy(again.digests.Data(), first.digests.Data(), first.digests.Size());
  HashOf(image, c.bits, again);
  const FATTest::Geometry g = FATTest::ReadGeometry(image);
  const std::set<unsigned int> all = FATTest::BlklsClusters(image, g);
  EXPECT_EQ(Set(again.unchanged), all);

  // New content and size for one file.
  ASSERT_EQ(Testing::RunShell("head -c 9000 /dev/urandom > " + Quote(dir.Join("new.txt"))), 0);
  FATTest::Mtools(image, "mcopy -o -i %I " + Quote(dir.Join("new.txt")) + " ::/Docs/readme.txt");
  HashOf(image, c.bits, again);
  std::set<unsigned int> want = FATTest::BlklsClusters(image, g);
  for (const std::string path : {"Docs/readme.txt", "Docs"})
    for (unsigned int block : ClustersOf(image, g, path)) want.erase(block);
  EXPECT_EQ(Set(again.unchanged), want);
  EXPECT_FALSE(want.empty());

  // Only the access date: the file's digest stays.
  Hash beforeAccess;
  beforeAccess.hashed = again.hashed;
  beforeAccess.digests.Allocate(again.digests.Size(), 8);
  std::memcpy(beforeAccess.digests.Data(), again.digests.Data(), again.digests.Size());
  const unsigned long long entry = RootEntryPosition(image, g, "LAST    BIN");
  FATTest::PatchLE(image, entry + 18, 0x5A21, 2);
  HashOf(image, c.bits, beforeAccess);
  for (unsigned int block : ClustersOf(image, g, "LAST.BIN")) EXPECT_EQ(beforeAccess.unchanged.Get(block), true) << block;
}

const HashCase kHashCases[] = {
    {"fat12_1", 12, 1, 2048},
    {"fat16_8", 16, 8, 65536},
    {"fat32_1", 32, 1, 65536},
    {"fat32_8", 32, 8, 266240},
};

INSTANTIATE_TEST_SUITE_P(Volumes, FATIncrementalHash, ::testing::ValuesIn(kHashCases),
                         [](const auto& param) { return std::string(param.param.name); });

class FATHashTest : public ::testing::Test, protected FATHashEnvironment {};

// A file open at snapshot time has no digest and is never unchanged.
TEST_F(FATHashTest, AnOpenFileIsNeverUnchangedAndLeavesTheHashedKeys) {
  Testing::TempDir dir;
  const std::string image = FATTest::MakeImage(dir, "v.img", FATTest::Layout{16, 512, 4, 2, 16384});
  FATTest::Populate(dir, image);
  const FATTest::Geometry g = FATTest::ReadGeometry(image);
  Hash h;
  HashOf(image, 16, h);
  const std::set<unsigned int> last = ClustersOf(image, g, "LAST.BIN");
  ASSERT_FALSE(last.empty());
  const unsigned int key = *last.begin();
  ASSERT_TRUE(h.hashed.Get(key));
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(image);
  PartitionParameters params;
  params.Disk = disk.get();
  params.Size = disk->GetMaxAbsSector() + 1;
  Testing::OpenFilesSnapshot snapshot(params, {RootEntryPosition(image, g, "LAST    BIN")});
  HashOf(&snapshot, 16, h);
  EXPECT_TRUE(key >= h.hashed.Count() || !h.hashed.Get(key));
  for (unsigned int block : last) EXPECT_FALSE(h.unchanged.Get(block)) << block;
  for (unsigned int block : ClustersOf(image, g, "Docs/readme.txt")) EXPECT_TRUE(h.unchanged.Get(block)) << block;
}

// A volume without directories in clusters and without files keeps no
// digest.
TEST_F(FATHashTest, WithoutItemsNothingIsHashed) {
  Testing::TempDir dir;
  const std::string image = FATTest::MakeImage(dir, "v.img", FATTest::Layout{12, 512, 1, 2, 2048});
  Hash h;
  h.hashed.Init(10, 0);
  HashOf(image, 12, h);
  EXPECT_EQ(h.hashed.Count(), 0u);
  EXPECT_EQ(h.digests.Data(), nullptr);
}

// The previous image's digests come from an archive: a block too short for
// its bitmap is damage, a key past the bitmap is simply not hashed.
TEST_F(FATHashTest, DigestsThatDoNotFitTheirBitmapAreAnImageError) {
  Testing::TempDir dir;
  const std::string image = FATTest::MakeImage(dir, "v.img", FATTest::Layout{16, 512, 4, 2, 16384});
  FATTest::Populate(dir, image);
  Hash h;
  HashOf(image, 16, h);
  Hash cut;
  cut.hashed = h.hashed;
  cut.digests.Allocate(h.digests.Size() - 16, 8);
  try {
    HashOf(image, 16, cut);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70020u);
  }
  Hash small;
  small.hashed.Init(1, 0);
  small.hashed.Set(0, true);
  small.digests.Allocate(16, 8);
  std::memset(small.digests.Data(), 0, 16);
  HashOf(image, 16, small);
  EXPECT_TRUE(Set(small.unchanged).empty());
}

// --- Traversal ---

struct Shown {
  std::string shortName;
  long long size = 0;
  unsigned int attributes = 0;
  long long modified = 0;
  long long created = 0;
  long long accessed = 0;
  bool hidden = false;
  bool directory = false;
};

// Records everything the traversal shows, answering by path.
class RecordingFilter : public BackupFileFilter {
 public:
  explicit RecordingFilter(unsigned int fallback) : m_fallback(fallback) {}
  void Answer(const std::string& path, unsigned int verdict) { m_answers[path] = verdict; }
  Result Filter(BackupFileInfo* file) override {
    const std::string path = Common::WStringToUtf8(Common::WString(file->Path()));
    Shown s;
    if (const unsigned short* name = file->ShortName()) s.shortName = Common::WStringToUtf8(Common::WString(name));
    s.size = file->Size();
    s.attributes = file->DOSAttributes();
    s.modified = file->ModificationTime();
    s.created = file->CreationTime();
    s.accessed = file->AccessTime();
    s.hidden = file->IsHidden();
    s.directory = file->FileType() == FILE_TYPE_DIRECTORY;
    shown[path] = s;
    order.push_back(path);
    const auto it = m_answers.find(path);
    return static_cast<Result>(it != m_answers.end() ? it->second : m_fallback);
  }
  std::map<std::string, Shown> shown;
  std::vector<std::string> order;

 private:
  std::map<std::string, unsigned int> m_answers;
  unsigned int m_fallback;
};

class FATTraversal : public ::testing::TestWithParam<int>, protected FATHashEnvironment {};

TEST_P(FATTraversal, EveryFileIsShownAsMtoolsListsIt) {
  const int bits = GetParam();
  Testing::TempDir dir;
  const std::string image = FATTest::MakeImage(dir, "v.img", FATTest::Layout{bits, 512, 1, 2, bits == 12 ? 2048u : bits == 16 ? 16384u : 65536u});
  FATTest::Populate(dir, image);
  FATTest::Mtools(image, "mattrib -i %I +h +r ::/Docs/readme.txt");
  FATTest::Opened o = FATTest::Open(image, 512, bits);
  o.processor->ReadSuperblock();
  RecordingFilter filter(BackupFileFilter::kIncludeAndAsk);
  o.processor->TraverseDirectoryTree(&filter, 7, false);
  // mdir's full list: "::/path" for files, "::/path/" for directories.
  std::set<std::string> want;
  for (std::string line : [&] {
         std::vector<std::string> lines;
         std::string all = Testing::Capture("MTOOLS_SKIP_CHECK=1 mdir -/ -a -b -i " + Quote(image) + " ::");
         for (std::size_t at = 0, end; at < all.size(); at = end + 1) {
           end = all.find('\n', at);
           if (end == std::string::npos) end = all.size();
           lines.push_back(all.substr(at, end - at));
         }
         return lines;
       }()) {
    if (line.rfind("::", 0) != 0) continue;
    line.erase(0, 2);
    if (line.size() > 1 && line.back() == '/') line.pop_back();
    if (line.size() >= 2 && (line.substr(line.size() - 2) == "/." || line.substr(line.size() - 3) == "/..")) continue;
    want.insert(line);
  }
  std::set<std::string> got;
  for (const auto& [path, s] : filter.shown) got.insert(path);
  EXPECT_EQ(got, want);
  const Shown& longFile = filter.shown["/Docs/Nested/Deeper/Deepest/A_rather_long_file_name.bin"];
  EXPECT_EQ(longFile.size, 70000);
  EXPECT_EQ(longFile.shortName, "A_RATH~1.BIN");
  const Shown& readme = filter.shown["/Docs/readme.txt"];
  EXPECT_TRUE(readme.hidden);
  EXPECT_EQ(readme.attributes & 0x03u, 0x03u);
  EXPECT_TRUE(filter.shown["/Docs"].directory);
  // A name that is its own 8.3 name has no short name of its own.
  EXPECT_EQ(filter.shown["/LAST.BIN"].shortName, "");
  EXPECT_EQ(filter.shown["/LAST.BIN"].size, 70000);
  // The times: mdir shows the minute in UTC.
  const long long modified = filter.shown["/LAST.BIN"].modified / 1000;
  const std::string line = Testing::Capture("MTOOLS_SKIP_CHECK=1 mdir -i " + Quote(image) + " ::/LAST.BIN | grep LAST");
  const std::string stamp = Testing::Capture("echo " + Quote(line) + " | awk '{print $4\" \"$5}'");
  const long long listed = std::stoll(Testing::Capture("TZ=UTC date -d " + Quote(stamp.substr(0, stamp.size() - 1)) + " +%s"));
  EXPECT_GE(modified, listed);
  EXPECT_LT(modified, listed + 60);
}

INSTANTIATE_TEST_SUITE_P(Widths, FATTraversal, ::testing::Values(12, 16, 32),
                         [](const auto& param) { return "fat" + std::to_string(param.param); });

// The 0x05 rule, the hundredths of the creation time and a time of 0, in
// code page 437.
TEST_F(FATHashTest, NamesAndTimesAsTheEntryHoldsThem) {
  ASSERT_EQ(Common::GetDefaultDosCodePageName(), "ibm-437");
  Testing::TempDir dir;
  const std::string image = FATTest::MakeImage(dir, "v.img", FATTest::Layout{12, 512, 1, 2, 2048});
  ASSERT_EQ(Testing::RunShell("head -c 600 /dev/urandom > " + Quote(dir.Join("x"))), 0);
  FATTest::Mtools(image, "mcopy -i %I " + Quote(dir.Join("x")) + " ::/X.TXT\nmcopy -i %I " + Quote(dir.Join("x")) +
                             " ::/ZERO.TXT");
  const FATTest::Geometry g = FATTest::ReadGeometry(image);
  const unsigned long long x = RootEntryPosition(image, g, "X       TXT");
  const unsigned long long zero = RootEntryPosition(image, g, "ZERO    TXT");
  FATTest::Patch(image, x, {0x05});
  FATTest::Patch(image, x + 13, {199});
  FATTest::PatchLE(image, zero + 22, 0, 4);  // modification time and date
  FATTest::PatchLE(image, zero + 18, 0, 2);  // access date
  FATTest::Opened o = FATTest::Open(image, 512, 12);
  o.processor->ReadSuperblock();
  RecordingFilter filter(BackupFileFilter::kIncludeAndAsk);
  o.processor->TraverseDirectoryTree(&filter, 1, false);
  const std::string sigma = "/\xCF\x83.TXT";  // 0xE5 is σ in code page 437
  ASSERT_EQ(filter.shown.count(sigma), 1u) << filter.order.size();
  const Shown& s = filter.shown[sigma];
  EXPECT_EQ(s.size, 600);
  EXPECT_EQ(s.created % 2000, 1990);
  const std::vector<unsigned char> e = Testing::ReadFile(image, x, 32);
  EXPECT_EQ(s.created - 1990, resizer::FATProcessor::ConvertTime(Common::LoadLE16(&e[16]), Common::LoadLE16(&e[14]), 0));
  EXPECT_EQ(filter.shown["/ZERO.TXT"].modified, 0);
  EXPECT_EQ(filter.shown["/ZERO.TXT"].accessed, 0);
  EXPECT_EQ(resizer::FATProcessor::ConvertTime(0, 0, 199), 0);
  // 2000-01-01 00:00:02 in UTC.
  EXPECT_EQ(resizer::FATProcessor::ConvertTime((20 << 9) | (1 << 5) | 1, 1, 0), 946684802000ll);
}

TEST_F(FATHashTest, VerdictsKeepOrDropAndTheModelKeepsOnlyTheKeptChains) {
  for (int bits : {16, 32}) {
    Testing::TempDir dir;
    const std::string image =
        FATTest::MakeImage(dir, "v.img", FATTest::Layout{bits, 512, 1, 2, bits == 32 ? 65536u : 16384u});
    FATTest::Populate(dir, image);
    const FATTest::Geometry g = FATTest::ReadGeometry(image);
    const std::set<unsigned int> all = FATTest::BlklsClusters(image, g);
    const std::set<unsigned int> last = ClustersOf(image, g, "LAST.BIN");
    const std::set<unsigned int> docs = ClustersOf(image, g, "Docs");
    std::set<unsigned int> root;
    // sleuthkit's address 2 is the root.
    if (bits == 32)
      for (unsigned int b : FATTest::IstatClusters(image, "2", g)) root.insert(b);
    for (int pass = 0; pass < 2; ++pass) {
      FATTest::Opened o = FATTest::Open(image, 512, bits);
      o.processor->ReadSuperblock();
      std::set<unsigned int> want;
      RecordingFilter filter(BackupFileFilter::kExclude);
      if (pass == 0) {
        // Descended into without being kept, kept alone, kept whole, asked
        // into; all but LAST.BIN stays.
        filter.Answer("/Docs", BackupFileFilter::kExcludeButDescend);
        filter.Answer("/Docs/readme.txt", BackupFileFilter::kInclude);
        filter.Answer("/Docs/Nested", BackupFileFilter::kIncludeAll);
        filter.Answer("/tmp", BackupFileFilter::kIncludeAndAsk);
        filter.Answer("/PAGEFILE.SYS", BackupFileFilter::kInclude);
        want = all;
        for (unsigned int b : last) want.erase(b);
      } else {
        // A directory kept without its entries keeps its own clusters only.
        filter.Answer("/Docs", BackupFileFilter::kInclude);
        filter.Answer("/LAST.BIN", BackupFileFilter::kIncludeAndAsk);
        want = last;
        want.insert(docs.begin(), docs.end());
        want.insert(root.begin(), root.end());
      }
      o.processor->TraverseDirectoryTree(&filter, 1, false);
      for (const std::string& path : filter.order)
        EXPECT_NE(path.rfind(pass == 0 ? "/Docs/Nested/" : "/Docs/", 0), 0u) << path << " was asked about";
      EXPECT_EQ(filter.shown.count("/LAST.BIN"), 1u);
      // The filter result names the first cluster of each kept chain.
      resizer::Bitmap heads;
      o.processor->GetFilterBitmap(heads);
      EXPECT_TRUE(heads.Get(*last.begin()) == (pass == 1));
      if (last.size() > 1) {
        EXPECT_FALSE(heads.Get(*std::next(last.begin())));
      }
      resizer::Bitmap used;
      o.processor->GetBitmap(used);
      EXPECT_EQ(Set(used), want) << "pass " << pass;
    }
  }
}

TEST_F(FATHashTest, AnAnswerOutsideTheVerdictsCancels) {
  Testing::TempDir dir;
  const std::string image = FATTest::MakeImage(dir, "v.img", FATTest::Layout{12, 512, 1, 2, 2048});
  FATTest::Populate(dir, image);
  FATTest::Opened o = FATTest::Open(image, 512, 12);
  o.processor->ReadSuperblock();
  RecordingFilter filter(7);
  try {
    o.processor->TraverseDirectoryTree(&filter, 1, false);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70022u);
  }
  EXPECT_EQ(filter.order.size(), 1u);
}

}  // namespace
