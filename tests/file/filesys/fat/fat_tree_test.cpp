// Volumes that mkfs.fat made and mtools filled, read through the driver and
// compared with what the tools themselves say: geometry with minfo and
// fsck.fat, the label with fatlabel, the free count with fsck.fat, paths
// with fls, short names with mdir, chains with fsstat, times with the
// sources' modification times.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <sstream>

#include "common/text.h"
#include "file/filesys/driver_wrappers.h"
#include "tests/file/filesys/fat/fat_driver_fixture.h"

namespace fat_tree_test {

using FatDriverTest::Item;
using FatDriverTest::Layout;

// fls -r -p: allocated entries without the label and sleuthkit's own
// virtual files.
std::set<std::string> FlsPaths(const std::string& image) {
  std::istringstream lines(Testing::Capture("fls -r -p '" + image + "'"));
  std::set<std::string> paths;
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos || line.find(" * ") != std::string::npos) continue;
    const std::string path = line.substr(tab + 1);
    if (path.find("(Volume Label Entry)") != std::string::npos || path.rfind("$", 0) == 0) continue;
    paths.insert("/" + path);
  }
  return paths;
}

// sleuthkit shows a byte of a short name outside ASCII as '^'.
std::string AsFlsShows(const Item& item) {
  if (item.hasLongName) return item.path;
  const std::size_t slash = item.path.rfind('/');
  Common::WString leaf = Common::Utf8ToWString(item.path.substr(slash + 1));
  for (unsigned short& c : leaf)
    if (c >= 0x80) c = '^';
  return item.path.substr(0, slash + 1) + Common::WStringToUtf8(leaf);
}

// The short names mdir -a lists in a directory, as it shows them.
std::set<std::string> MdirShortNames(const std::string& image, const std::string& path) {
  std::istringstream lines(
      Testing::Capture("MTOOLS_SKIP_CHECK=1 mdir -a -i '" + image + "' '::" + (path.empty() ? "/" : path) + "'"));
  std::set<std::string> names;
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == ' ' || line.rfind("Directory for", 0) == 0) continue;
    const Common::WString wide = Common::Utf8ToWString(line);
    if (wide.size() < 12) continue;
    auto trim = [](Common::WString text) {
      while (!text.empty() && text.back() == ' ') text.pop_back();
      return text;
    };
    const Common::WString base = trim(wide.substr(0, 8));
    const Common::WString extension = trim(wide.substr(9, 3));
    if (base == Common::ToWString(u".") || base == Common::ToWString(u"..")) continue;
    Common::WString name = base;
    if (!extension.empty()) name += Common::ToWString(u".") + extension;
    names.insert(Common::WStringToUtf8(name));
  }
  return names;
}

class FatTreeTest : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    FatDriverTest::RequireTools();
    ASSERT_FALSE(HasFatalFailure());
    m_image = FatDriverTest::MakeVolume(m_dir, "fat.img", GetParam());
    FatDriverTest::Populate(m_dir, m_image);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(FatDriverTest::FsckStatus(m_image), 0);
  }

  Testing::TempDir m_dir;
  std::string m_image;
};

TEST_P(FatTreeTest, VolumeMeasuresEqualMinfoFsckAndFatlabel) {
  const Layout& layout = GetParam();
  FatDriverTest::Mounted m = FatDriverTest::Mount(m_image, layout.sectorSize);
  FATDriver& fat = *m.driver;
  const std::string minfo = Testing::Capture("MTOOLS_SKIP_CHECK=1 minfo -i '" + m_image + "' ::");
  const std::string fsck = FatDriverTest::FsckReport(m_image);

  EXPECT_EQ(fat.FATBits(), static_cast<unsigned int>(FatDriverTest::FsckWidth(m_image)));
  EXPECT_EQ(fat.FATBits(), layout.bits);
  EXPECT_STREQ(fat.FSType(), layout.bits == 32 ? "FAT32" : "FAT16");
  EXPECT_EQ(fat.SectorSize(), FatDriverTest::ReportNumber(minfo, "sector size:"));
  EXPECT_EQ(fat.SectorsPerCluster(), FatDriverTest::ReportNumber(minfo, "cluster size:"));
  EXPECT_EQ(fat.ReservedSectors(), FatDriverTest::ReportNumber(minfo, "reserved (boot) sectors:"));
  EXPECT_EQ(fat.FATCount(), FatDriverTest::ReportNumber(minfo, "fats:"));
  EXPECT_EQ(fat.FATSize(), FatDriverTest::ReportNumber(minfo, layout.bits == 32 ? "Big fatlen=" : "sectors per fat:"));
  EXPECT_EQ(fat.RootDirSectors() * fat.SectorSize() / 32,
            FatDriverTest::ReportNumber(minfo, "max available root directory slots:"));
  EXPECT_EQ(fat.ClusterCount(), FatDriverTest::NumberBefore(fsck, " data clusters"));
  EXPECT_EQ(fat.FirstDataSector() * 1ull * fat.SectorSize(), FatDriverTest::ReportNumber(fsck, "Data area starts at byte"));
  if (layout.bits == 32) {
    EXPECT_EQ(fat.RootCluster(), FatDriverTest::ReportNumber(minfo, "rootCluster="));
  }

  unsigned short label[32];
  fat.GetVolumeLabel(label, 32);
  std::string expected = Testing::Capture("fatlabel '" + m_image + "'");
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == ' ')) expected.pop_back();
  EXPECT_EQ(Common::WStringToUtf8(label), expected);
  // A short buffer gets the start of the label and its zero.
  fat.GetVolumeLabel(label, 4);
  EXPECT_EQ(Common::WStringToUtf8(label), expected.substr(0, 3));

  EXPECT_EQ(fat.GetAvailableClusters(false), FatDriverTest::FsckFreeClusters(m_image));
  long long total = 0, free = 0, available = 0;
  fat.GetDriveSize(total, free, available);
  EXPECT_EQ(total, static_cast<long long>(fat.SectorSize()) *
                       (1ll * fat.ClusterCount() * fat.SectorsPerCluster() + fat.FirstDataSector()));
  EXPECT_EQ(free, static_cast<long long>(FatDriverTest::FsckFreeClusters(m_image)) * fat.ClusterBytes());
  EXPECT_EQ(available, free);
}

TEST_P(FatTreeTest, TreeEqualsFlsMdirFsstatAndTheSources) {
  const Layout& layout = GetParam();
  FatDriverTest::Mounted m = FatDriverTest::Mount(m_image, layout.sectorSize);
  const std::vector<Item> items = FatDriverTest::Walk(*m.driver);
  ASSERT_FALSE(HasFatalFailure());

  std::set<std::string> paths;
  std::map<std::string, std::set<std::string>> shortNames;
  for (const Item& item : items) {
    paths.insert(AsFlsShows(item));
    shortNames[item.path.substr(0, item.path.rfind('/'))].insert(item.shortName);
  }
  EXPECT_EQ(paths, FlsPaths(m_image));
  EXPECT_TRUE(paths.count("/sub/deep/nested/big.bin"));
  EXPECT_TRUE(paths.count("/Üñücödé 名前.txt"));
  EXPECT_FALSE(paths.count("/gone.txt"));
  EXPECT_FALSE(paths.count("/Deleted long name.txt"));

  shortNames.emplace("", std::set<std::string>());
  for (const auto& [dir, names] : shortNames) EXPECT_EQ(names, MdirShortNames(m_image, dir)) << "in " << dir;

  EXPECT_EQ(FatDriverTest::DriverChains(*m.driver, items), FatDriverTest::FsstatChains(m_image));

  // mcopy -m kept the sources' modification times (even seconds).
  const std::map<std::string, long long> times = {{"/readme.txt", 1600000000},
                                                  {"/Long File Name.dat", 1600007200},
                                                  {"/Üñücödé 名前.txt", 1500000002},
                                                  {"/sub/deep/nested/big.bin", 1700000000}};
  unsigned int timed = 0;
  for (const Item& item : items) {
    auto found = times.find(item.path);
    if (found == times.end()) continue;
    const std::string source = m_dir.Join("src") + item.path;
    EXPECT_EQ(Testing::Capture("stat -c %Y '" + source + "'"), std::to_string(found->second) + "\n");
    EXPECT_EQ(item.modification, found->second * 1000) << item.path;
    ++timed;
  }
  EXPECT_EQ(timed, times.size());
}

TEST_P(FatTreeTest, WrappersListTheRootAsTheCursorsDo) {
  const Layout& layout = GetParam();
  FatDriverTest::Mounted m = FatDriverTest::Mount(m_image, layout.sectorSize);
  FATDriver& fat = *m.driver;
  std::set<std::string> direct;
  {
    std::unique_ptr<FileSystemDriver::IteratorObject> cursor(fat.GetDirectoryObject(0u)->GetIterator());
    for (bool more = cursor != nullptr; more; more = cursor->Next())
      direct.insert(Common::WStringToUtf8(cursor->FileName()));
  }
  std::set<std::string> wrapped;
  {
    Common::ScopedLock<Mutex> lock(fat.OperationMutex());
    std::unique_ptr<FileSystemDriver::IteratorReference> entry(
        fat.ConvertIterator(fat.GetDirectoryObject(FileSystemDriver::ustring(1, '/'))->GetIterator()));
    for (; entry->FileName() != nullptr; entry->Next()) wrapped.insert(Common::WStringToUtf8(entry->FileName()));
    EXPECT_EQ(entry->GetError().GetCode(), File::kEof);
  }
  EXPECT_EQ(wrapped, direct);
  EXPECT_TRUE(direct.count("Long Directory Name"));
}

INSTANTIATE_TEST_SUITE_P(Layouts, FatTreeTest, ::testing::ValuesIn(FatDriverTest::Layouts()),
                         [](const ::testing::TestParamInfo<Layout>& param) { return param.param.Name(); });

}  // namespace
