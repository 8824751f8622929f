// Names and directory changes: the short names made for new long names
// (checked with mdir -a), forbidden characters, bounded tails, the fixed
// root's limit and a growing FAT32 root, and every change followed by
// fsck.fat.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "common/text.h"
#include "file/file_error.h"
#include "file/filesys/driver_wrappers.h"
#include "tests/file/filesys/fat/fat_driver_fixture.h"
#include "testing/cat.h"
#include "testing/temp_dir.h"
#include "testing/thrown_code.h"

namespace fat_names_test {

using FatDriverTest::Layout;
using ustring = FileSystemDriver::ustring;

using Testing::CodeOf;

ustring U(const std::string& text) { return Common::Utf8ToWString(text); }

// The root by id: a path lookup may trim unreferenced directory objects, and
// the root is held across such lookups here.
FATDriver::FATDirectory* Dir(FATDriver& fat, const std::string& path) {
  if (path == "/") return static_cast<FATDriver::FATDirectory*>(fat.GetDirectoryObject(0u));
  return static_cast<FATDriver::FATDirectory*>(fat.GetDirectoryObject(U(path)));
}

std::string ShortOf(FATDriver::FATDirectory* dir, const std::string& name) {
  return std::string(reinterpret_cast<const char*>(dir->Entry(dir->FindEntry(U(name))).name), 11);
}

// mdir -a: short name (as "NAME     EXT") to long name ("" when none).
std::map<std::string, std::string> Mdir(const std::string& image, const std::string& path) {
  std::istringstream lines(Testing::Capture("MTOOLS_SKIP_CHECK=1 mdir -a -i '" + image + "' '::" + path + "'"));
  std::map<std::string, std::string> names;
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 12 || line[0] == ' ' || line.rfind("Directory for", 0) == 0) continue;
    std::string longName;
    // The long name follows the time column ("12:34  Long name").
    const std::size_t colon = line.find(':', 23);
    if (colon != std::string::npos && colon + 5 < line.size()) longName = line.substr(colon + 5);
    names[line.substr(0, 12)] = longName;
  }
  return names;
}

unsigned int ConstantTail(void*) { return 0x1234; }

class FatNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FatDriverTest::RequireTools();
    ASSERT_FALSE(HasFatalFailure());
  }
  Testing::TempDir m_dir;
};

TEST_F(FatNamesTest, NewNamesGetTheShortNamesMdirShows) {
  const std::string image = FatDriverTest::MakeVolume(m_dir, "names.img", Layout{16, 512, 4, 2, 16384});
  struct Row {
    std::string name;
    const char* shortName;  // 11 bytes
    bool longName;
  };
  std::vector<Row> rows = {
      {"Readme.txt", "README  TXT", true},     {"README2.TXT", "README2 TXT", false},
      {"file.tar.gz", "FILETA~1GZ ", true},    {".profile", "PROFIL~1   ", true},
      {"a+b.txt", "A_B~1   TXT", true},      {"Ünicode.txt", "\x9a" "NICODE TXT", true},
  };
  for (int i = 1; i <= 9; ++i)
    rows.push_back({"longname" + std::to_string(i) + ".txt", nullptr, true});
  rows.push_back({"longname10.txt", "LO~12341TXT", true});
  {
    FatDriverTest::Mounted m = FatDriverTest::Mount(image, 512);
    m.driver->SetTailGenerator(&ConstantTail, nullptr);
    FATDriver::FATDirectory* root = Dir(*m.driver, "/");
    for (const Row& row : rows) delete root->Create(U(row.name));
    for (int i = 1; i <= 9; ++i)
      EXPECT_EQ(ShortOf(root, "longname" + std::to_string(i) + ".txt"), "LONGNA~" + std::to_string(i) + "TXT");
    for (const Row& row : rows) {
      if (row.shortName != nullptr) {
        EXPECT_EQ(ShortOf(root, row.name), row.shortName) << row.name;
      }
      ustring text;
      EXPECT_EQ(root->GetLongFileName(text, root->FindEntry(U(row.name))) != 0, row.longName) << row.name;
    }
    // Forbidden characters anywhere, also after the 8.3 part is full.
    for (const char* bad : {"bad?.txt", "a:b", "longerthan8:x.txt", "name.txt|", "tab\there"})
      EXPECT_EQ(CodeOf([&] { delete root->Create(U(bad)); }), File::kCreateError) << bad;
    // 255 units fill 20 pieces; 256 are too many.
    EXPECT_EQ(CodeOf([&] { delete root->Create(U(std::string(255, 'n'))); }), 0u);
    ustring text;
    EXPECT_EQ(root->GetLongFileName(text, root->FindEntry(U(std::string(255, 'n')))), 20u);
    EXPECT_EQ(CodeOf([&] { delete root->Create(U(std::string(256, 'n'))); }), File::kCreateError);
    // A tail generator that keeps giving taken numbers is given up on.
    for (int i = 11; i <= 18; ++i) delete root->Create(U("longname" + std::to_string(i) + ".txt"));
    EXPECT_EQ(ShortOf(root, "longname18.txt"), "LO~12349TXT");
    EXPECT_EQ(CodeOf([&] { delete root->Create(U("longname19.txt")); }), File::kCreateError);
  }
  EXPECT_EQ(FatDriverTest::FsckStatus(image), 0) << FatDriverTest::FsckReport(image);
  const std::map<std::string, std::string> listed = Mdir(image, "/");
  EXPECT_EQ(listed.at("README   TXT"), "Readme.txt");
  EXPECT_EQ(listed.at("README2  TXT"), "");
  EXPECT_EQ(listed.at("FILETA~1 GZ "), "file.tar.gz");
  EXPECT_EQ(listed.at("PROFIL~1    "), ".profile");
  EXPECT_EQ(listed.at("A_B~1    TXT"), "a+b.txt");
  EXPECT_EQ(listed.at("LONGNA~9 TXT"), "longname9.txt");
  EXPECT_EQ(listed.at("LO~12341 TXT"), "longname10.txt");
}

TEST_F(FatNamesTest, TheFixedRootIsFullWhereAFAT32RootGrows) {
  const std::string fat16 = FatDriverTest::MakeVolume(m_dir, "root16.img", Layout{16, 512, 1, 2, 16384}, "-r 16");
  {
    FatDriverTest::Mounted m = FatDriverTest::Mount(fat16, 512);
    FATDriver::FATDirectory* root = Dir(*m.driver, "/");
    ASSERT_EQ(root->EntryCount(), 16u);
    for (int i = 0; i < 16; ++i) delete root->Create(U(Testing::Cat("F", std::to_string(i))));
    EXPECT_EQ(CodeOf([&] { delete root->Create(U("ONEMORE")); }), File::kCreateError);
  }
  EXPECT_EQ(FatDriverTest::FsckStatus(fat16), 0) << FatDriverTest::FsckReport(fat16);

  const std::string fat32 = FatDriverTest::MakeVolume(m_dir, "root32.img", Layout{32, 512, 1, 2, 65536});
  {
    FatDriverTest::Mounted m = FatDriverTest::Mount(fat32, 512);
    FATDriver::FATDirectory* root = Dir(*m.driver, "/");
    const unsigned int before = root->EntryCount();
    for (int i = 0; i < 40; ++i) delete root->Create(U("A long name number " + std::to_string(i)));
    EXPECT_GT(root->EntryCount(), before);
  }
  EXPECT_EQ(FatDriverTest::FsckStatus(fat32), 0) << FatDriverTest::FsckReport(fat32);
  EXPECT_EQ(Mdir(fat32, "/").size(), 40u);
}

// A folder holds 65,536 entries, "." and ".." among them: the name after
// the last is refused in words that say so, as is a folder, and a long name
// fits again in the slots three removals free. fsck.fat finds nothing to
// mend and counts the files.
TEST_F(FatNamesTest, AFolderOfTheLargestSizeRefusesTheNextNameAndTakesOneInFreedSlots) {
  const std::string image = FatDriverTest::MakeVolume(m_dir, "limit.img", Layout{16, 512, 1, 2, 30000}, "");
  const auto words = [](auto&& call) {
    try {
      call();
    } catch (const Common::Error& e) {
      return Common::WStringToUtf8(e.GetText());
    }
    return std::string();
  };
  const auto name = [](unsigned int i) {
    char text[16];
    std::snprintf(text, sizeof text, "F%07u", i);
    return std::string(text);
  };
  {
    FatDriverTest::Mounted m = FatDriverTest::Mount(image, 512);
    Dir(*m.driver, "/")->CreateDir(U("d"));
    FATDriver::FATDirectory* d = Dir(*m.driver, "/d");
    d->AddRef();
    unsigned int made = 0;
    while (made < 70000 && CodeOf([&] { delete d->Create(U(name(made))); }) == 0) ++made;
    EXPECT_EQ(made, 65534u);
    EXPECT_EQ(d->EntryCount(), 65536u);
    const std::string full = words([&] { delete d->Create(U("ONEMORE")); });
    EXPECT_NE(full.find("65,536 entries"), std::string::npos) << full;
    EXPECT_EQ(CodeOf([&] { d->CreateDir(U("SUB")); }), File::kCreateError);
    for (unsigned int i = 100; i < 103; ++i) d->Remove(U(name(i)));
    // Two long-name slots and the short one.
    EXPECT_EQ(CodeOf([&] { delete d->Create(U("a long name here.txt")); }), 0u);
    EXPECT_EQ(CodeOf([&] { delete d->Create(U("ONEMORE")); }), File::kCreateError);
    d->DecRef();
  }
  // One run of the checker: its name checks over a folder this large take
  // seconds.
  int status = -1;
  const std::string report = Testing::Capture("fsck.fat -n -v '" + image + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << report;
  EXPECT_NE(report.find(": 65533 files,"), std::string::npos) << report;
}

// Tails from a short cycle, so that draws meet taken numbers again.
unsigned int CyclingTail(void* context) {
  unsigned int& next = *static_cast<unsigned int*>(context);
  return 0x4A00 + (next++ % 8);
}

// The directory's entries as bytes with the times of its short entries
// left out (they are the clock's), folded into one FNV-1a digest.
std::string DirectoryDigest(FATDriver::FATDirectory* dir) {
  unsigned long long digest = 0xcbf29ce484222325ull;
  for (unsigned int i = 0; i < dir->EntryCount(); ++i) {
    resizer::FATDirectoryEntry entry = dir->Entry(i);
    if (!entry.IsLongName()) {
      entry.creationHundredths = 0;
      std::memset(entry.creationTime, 0, 2);
      std::memset(entry.creationDate, 0, 2);
      std::memset(entry.accessDate, 0, 2);
      std::memset(entry.modificationTime, 0, 2);
      std::memset(entry.modificationDate, 0, 2);
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(&entry);
    for (std::size_t k = 0; k < sizeof entry; ++k) digest = (digest ^ bytes[k]) * 0x100000001b3ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", digest);
  return text;
}

// A folder filled with names whose short forms meet (~1 to ~9, then drawn
// tails that repeat), plain 8.3 names, names differing in case only,
// deletions that leave runs of free slots of every length, new names in
// them, and renames within the folder: the short names and slots chosen,
// and so the directory's bytes, are the same as they always were, on a
// fixed root, a subfolder and a FAT32 root that grows.
TEST_F(FatNamesTest, AFilledAndChangedFolderKeepsItsShortNamesAndSlots) {
  const struct {
    unsigned int bits;
    const char* folder;
    const char* digest;
  } cases[] = {
      {16, "/", "f1889658ed5e1485"},
      {16, "/sub", "f72f079760c59391"},
      {32, "/", "defb266bc0ecd485"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Testing::Cat("FAT", std::to_string(c.bits), " ", c.folder));
    const std::string image = FatDriverTest::MakeVolume(m_dir, Testing::Cat("fill", std::to_string(c.bits), ".img"),
                                                        Layout{c.bits, 512, 1, 2, c.bits == 32 ? 65536u : 16384u},
                                                        c.bits == 16 ? "-r 512" : "");
    unsigned int tails = 0;
    std::vector<std::string> names;
    {
      FatDriverTest::Mounted m = FatDriverTest::Mount(image, 512);
      m.driver->SetTailGenerator(&CyclingTail, &tails);
      if (std::string(c.folder) != "/") Dir(*m.driver, "/")->CreateDir(U(c.folder + 1));
      FATDriver::FATDirectory* dir = Dir(*m.driver, c.folder);
      dir->AddRef();
      for (int i = 0; i < 60; ++i) {
        names.push_back(Testing::Cat("Long file name ", std::to_string(i), ".txt"));
        names.push_back(Testing::Cat("F", std::to_string(i), ".TXT"));
        if (i % 4 == 0) names.push_back(Testing::Cat("mixed Case ", std::to_string(i)));
      }
      for (const std::string& name : names) delete dir->Create(U(name));
      for (std::size_t i = 0; i < names.size(); i += 3) dir->Remove(U(names[i]));
      for (int i = 0; i < 25; ++i)
        delete dir->Create(U(Testing::Cat("Again a long file name ", std::to_string(i), ".dat")));
      for (int i = 0; i < 20; ++i) delete dir->Create(U(Testing::Cat("N", std::to_string(i))));
      for (int i = 1; i < 40; i += 6)
        dir->Rename(U(names[static_cast<std::size_t>(i)]), dir, U(Testing::Cat("Renamed entry ", std::to_string(i))));
      EXPECT_EQ(DirectoryDigest(dir), c.digest);
      dir->DecRef();
    }
    EXPECT_EQ(FatDriverTest::FsckStatus(image), 0) << FatDriverTest::FsckReport(image);
  }
}

class FatChangesTest : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    FatDriverTest::RequireTools();
    ASSERT_FALSE(HasFatalFailure());
    m_image = FatDriverTest::MakeVolume(m_dir, "changes.img", GetParam());
    FatDriverTest::Populate(m_dir, m_image);
    ASSERT_FALSE(HasFatalFailure());
  }
  FatDriverTest::Mounted Mount() { return FatDriverTest::Mount(m_image, GetParam().sectorSize); }
  void Clean(const char* step) {
    EXPECT_EQ(FatDriverTest::FsckStatus(m_image), 0) << step << "\n" << FatDriverTest::FsckReport(m_image);
  }
  std::string Mcopied(const std::string& path) {
    return Testing::Capture("MTOOLS_SKIP_CHECK=1 mtype -i '" + m_image + "' '::" + path + "'");
  }
  Testing::TempDir m_dir;
  std::string m_image;
};

TEST_P(FatChangesTest, EveryChangeLeavesAVolumeFsckFatAccepts) {
  {
    FatDriverTest::Mounted m = Mount();
    FATDriver& fat = *m.driver;
    Common::ScopedLock<Mutex> lock(fat.OperationMutex());
    std::unique_ptr<FileSystemDriver::FileReference> file(
        fat.ConvertFile(Dir(fat, "/sub")->Create(U("New File.txt")), true, false));
    unsigned long done = 0;
    file->Write("fresh content", 13, done);
    EXPECT_EQ(done, 13u);
  }
  Clean("create and write");
  EXPECT_EQ(Mcopied("/sub/New File.txt"), "fresh content");
  {
    FatDriverTest::Mounted m = Mount();
    FATDriver& fat = *m.driver;
    FATDriver::FATDirectory* root = Dir(fat, "/");
    // A change of case within the directory; an open file object follows.
    FATDriver::FATFile* open = root->Open(root->FindEntry(U("readme.txt")));
    root->Rename(U("readme.txt"), root, U("README.TXT"));
    EXPECT_EQ(open->Index(), root->FindEntry(U("README.TXT")));
    EXPECT_EQ(open->Size(), 5);
    // Moving an open file to another directory is refused, and so is
    // removing it.
    EXPECT_EQ(CodeOf([&] { root->Rename(U("README.TXT"), Dir(fat, "/sub"), U("moved.txt")); }), File::kRenameError);
    EXPECT_EQ(CodeOf([&] { root->Remove(U("README.TXT")); }), File::kRemoveError);
    delete open;
    root->Rename(U("README.TXT"), Dir(fat, "/sub"), U("moved readme.txt"));
    EXPECT_EQ(CodeOf([&] { root->Rename(U("Mixed.Txt"), root, U("IO.SYS")); }), File::kAlreadyExist);
  }
  Clean("renames");
  EXPECT_EQ(Mcopied("/sub/moved readme.txt"), "hello");
  {
    FatDriverTest::Mounted m = Mount();
    FATDriver& fat = *m.driver;
    // A directory moved into another one: its ".." names the new parent.
    Dir(fat, "/")->Rename(U("Long Directory Name"), Dir(fat, "/sub/deep"), U("Moved Directory"));
  }
  Clean("directory moved");
  EXPECT_EQ(Mcopied("/sub/deep/Moved Directory/inner file.txt"), "z");
  {
    FatDriverTest::Mounted m = Mount();
    FATDriver& fat = *m.driver;
    auto* moved = Dir(fat, "/sub/deep/Moved Directory");
    EXPECT_EQ(moved->EntryCluster(moved->Entry(1)), Dir(fat, "/sub/deep")->FirstCluster());
    FATDriver::FATDirectory* root = Dir(fat, "/");
    const unsigned int free = fat.GetAvailableClusters(false);
    root->Remove(U("Long File Name.dat"));
    EXPECT_GT(fat.GetAvailableClusters(false), free);
    EXPECT_EQ(CodeOf([&] { root->Remove(U("many")); }), File::kRemoveError);
    root->CreateDir(U("A New Directory"));
    EXPECT_EQ(CodeOf([&] { root->CreateDir(U("a new directory")); }), File::kAlreadyExist);
    delete Dir(fat, "/A New Directory")->Create(U("inside.txt"));
    // "." and ".." carry the new folder's own times: zeros would be month 0
    // of 1980, no date.
    const resizer::FATDirectoryEntry own = root->Entry(root->FindEntry(U("A New Directory")));
    FATDriver::FATDirectory* made = Dir(fat, "/A New Directory");
    for (unsigned int k : {0u, 1u}) {
      const resizer::FATDirectoryEntry dot = made->Entry(k);
      EXPECT_EQ(std::memcmp(dot.modificationDate, own.modificationDate, 2), 0) << k;
      EXPECT_EQ(std::memcmp(dot.modificationTime, own.modificationTime, 2), 0) << k;
      EXPECT_EQ(std::memcmp(dot.creationDate, own.creationDate, 2), 0) << k;
      EXPECT_EQ(std::memcmp(dot.creationTime, own.creationTime, 2), 0) << k;
      EXPECT_EQ(std::memcmp(dot.accessDate, own.accessDate, 2), 0) << k;
      EXPECT_NE((Common::LoadLE16(dot.modificationDate) >> 5) & 15, 0) << k;
    }
  }
  Clean("remove and create a directory");
  {
    FatDriverTest::Mounted m = Mount();
    FATDriver& fat = *m.driver;
    Dir(fat, "/A New Directory")->Remove(U("inside.txt"));
    fat.RemoveDir(U("/A New Directory"));
    FATDriver::FATDirectory* root = Dir(fat, "/");
    // The directory bit cannot be set or cleared this way.
    root->SetDOSAttributes(U("IO.SYS"), 0x10 | 0x02 | 0x01);
    std::unique_ptr<FileSystemDriver::IteratorObject> io(root->GetIterator(U("IO.SYS")));
    EXPECT_EQ(io->DOSAttributes(), 0x02u | 0x01);
    root->SetDOSAttributes(U("emptydir"), 0);
    EXPECT_EQ(root->Entry(root->FindEntry(U("emptydir"))).attributes, 0x10);
    // A chosen short name; an entry without a long name has none to give.
    root->SetShortName(U("abcdefghijklmnopqrstuvwxyz"), Common::ToWString(u"ALPHABET").c_str());
    EXPECT_EQ(ShortOf(root, "abcdefghijklmnopqrstuvwxyz"), "ALPHABET   ");
    root->SetShortName(U("abcdefghijklmnopqrstuvwxyz0"), Common::ToWString(u"ALPHABET").c_str());
    EXPECT_EQ(ShortOf(root, "abcdefghijklmnopqrstuvwxyz0"), "ALPHABET   ");
    EXPECT_EQ(ShortOf(root, "abcdefghijklmnopqrstuvwxyz"), "ABCDEF~1   ");
    EXPECT_EQ(CodeOf([&] { root->SetShortName(U("IO.SYS"), Common::ToWString(u"OTHER").c_str()); }),
              File::kRenameError);
    EXPECT_EQ(CodeOf([&] { root->CreateHardLink(U("IO.SYS"), root, U("x")); }), File::kUnsupported);
  }
  Clean("attributes and short names");
  const std::map<std::string, std::string> listed = Mdir(m_image, "/");
  EXPECT_EQ(listed.at("ALPHABET    "), "abcdefghijklmnopqrstuvwxyz0");
  EXPECT_FALSE(listed.count("A NEW DIRECTORY"));
}

INSTANTIATE_TEST_SUITE_P(Layouts, FatChangesTest,
                         ::testing::Values(Layout{12, 512, 1, 2, 2048}, Layout{16, 4096, 1, 2, 65536},
                                           Layout{32, 512, 1, 2, 65536}),
                         [](const ::testing::TestParamInfo<Layout>& param) { return param.param.Name(); });

}  // namespace
