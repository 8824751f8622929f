// Directories: the name and time codecs, lookups by short and long name,
// identifiers and open files, the cursor's attributes, the item filter, and
// damaged tables (dot entries, long-name checksums, an early end marker).

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "common/text.h"
#include "testing/thrown_code.h"
#include "tests/file/filesys/fat/fat_driver_fixture.h"

namespace fat_directory_test {

using FatDriverTest::Layout;
using resizer::FATDirectoryEntry;
using ustring = FileSystemDriver::ustring;

using Testing::CodeOf;

ustring U(const char16_t* text) { return Common::ToWString(text); }

TEST(FatNameCodecTest, EightDotThreeKeys) {
  struct Row {
    const char16_t* name;
    const char* key;  // null: no 8.3 form
  };
  const Row rows[] = {
      {u"readme.txt", "README  TXT"}, {u"README", "README     "},  {u"a.b.c", nullptr},
      {u"toolongname.txt", nullptr},  {u"name.text", nullptr},     {u".profile", nullptr},
      {u"name.", "NAME       "},      {u"", nullptr},              {u"trail .txt", nullptr},
      {u"x.ab ", nullptr},            {u"\u00e5x.txt", "\x8fX      TXT"}, {u"12345678.123", "12345678123"},
  };
  for (const Row& row : rows) {
    unsigned char key[11];
    const bool found = FATDriver::FATDirectory::GetShortNameForFind(key, U(row.name));
    EXPECT_EQ(found, row.key != nullptr) << Common::WStringToUtf8(U(row.name));
    if (found && row.key != nullptr) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 11), row.key);
    }
  }
}

TEST(FatNameCodecTest, VisibleShortNames) {
  struct Row {
    const char* raw;
    unsigned char flags;
    const char16_t* shown;
  };
  const Row rows[] = {
      {"README  TXT", 0x18, u"readme.txt"}, {"README     ", 0x00, u"README"},
      {"FOO     TXT", 0x08, u"foo.TXT"},    {"FOO     TXT", 0x10, u"FOO.txt"},
      {"\x05" "A      TXT", 0x00, u"\u03c3A.TXT"},
  };
  for (const Row& row : rows) {
    FATDirectoryEntry entry{};
    std::memcpy(entry.name, row.raw, 11);
    entry.reserved = row.flags;
    ustring text;
    FATDriver::FATDirectory::GetShortName(text, entry);
    EXPECT_EQ(text, U(row.shown)) << row.raw;
  }
}

TEST(FatTimeCodecTest, ConvertsBothWaysInLocalTime) {
  // The fixture's library sets TZ=UTC at load.
  EXPECT_EQ(FATDriver::FATDirectory::ConvertTime(0, 0, 0), 0);
  // 1 January 1980 00:00:00 and 00:00:03.5 (two-second step 1, 150 hundredths).
  EXPECT_EQ(FATDriver::FATDirectory::ConvertTime(0x21, 0, 0), 315532800000LL);
  EXPECT_EQ(FATDriver::FATDirectory::ConvertTime(0x21, 1, 150), 315532803500LL);
  unsigned short date = 0, time = 0;
  unsigned char hundredths = 0;
  FATDriver::FATDirectory::ConvertTime(&date, &time, &hundredths, 315532803500LL);
  EXPECT_EQ(date, 0x21);
  EXPECT_EQ(time, 1);
  EXPECT_EQ(hundredths, 150);
  // 2021-03-04 05:06:08 UTC.
  FATDriver::FATDirectory::ConvertTime(&date, &time, nullptr, 1614834368000LL);
  EXPECT_EQ(FATDriver::FATDirectory::ConvertTime(date, time, 0), 1614834368000LL);
  // Outside 1980 ... 2107 the nearest time the fields hold is written; a
  // time of 0 (none) writes nothing.
  const struct {
    long long when;
    unsigned short date, time;
    unsigned char hundredths;
  } rows[] = {
      {0LL, 7, 7, 7},
      {315532799000LL, 0x21, 0, 0},                                      // 1979-12-31 23:59:59
      {-1000LL, 0x21, 0, 0},                                             // 1969
      {4354819200000LL, 31 | 12 << 5 | 127 << 9, 29 | 59 << 5 | 23 << 11, 199},  // 2108-01-01
  };
  for (const auto& r : rows) {
    date = time = 7;
    hundredths = 7;
    FATDriver::FATDirectory::ConvertTime(&date, &time, &hundredths, r.when);
    EXPECT_EQ(date, r.date) << r.when;
    EXPECT_EQ(time, r.time) << r.when;
    EXPECT_EQ(hundredths, r.hundredths) << r.when;
  }
}

class FatDirectoryTest : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    FatDriverTest::RequireTools();
    ASSERT_FALSE(HasFatalFailure());
    m_image = FatDriverTest::MakeVolume(m_dir, "dir.img", GetParam());
    FatDriverTest::Populate(m_dir, m_image);
    ASSERT_FALSE(HasFatalFailure());
  }

  FatDriverTest::Mounted Mount(const void* filter = nullptr, unsigned long long bits = 0) {
    return FatDriverTest::Mount(m_image, GetParam().sectorSize, filter, bits);
  }
  static FATDriver::FATDirectory* Root(FATDriver& fat) {
    return static_cast<FATDriver::FATDirectory*>(fat.GetDirectoryObject(0u));
  }

  Testing::TempDir m_dir;
  std::string m_image;
};

TEST_P(FatDirectoryTest, NamesAreFoundByShortAndLongNameWithoutRegardToCase) {
  FatDriverTest::Mounted m = Mount();
  FATDriver::FATDirectory* root = Root(*m.driver);
  const unsigned int readme = root->FindEntry(U(u"readme.txt"));
  EXPECT_EQ(root->FindEntry(U(u"README.TXT")), readme);
  const unsigned int longFile = root->FindEntry(U(u"long file name.DAT"));
  EXPECT_EQ(root->FindEntry(U(u"LONGFI~1.DAT")), longFile);
  EXPECT_EQ(root->FindEntry(U(u"mixed.txt")), root->FindEntry(U(u"MIXED.TXT")));
  bool notFound = false;
  try {
    static_cast<void>(root->FindEntry(U(u"missing file")));
  } catch (const FATDriver::FileNotFound& error) {
    notFound = error.GetCode() == File::kNotFound;
  }
  EXPECT_TRUE(notFound);

  // 26 units fill two pieces exactly; 27 need a third.
  ustring text;
  EXPECT_EQ(root->GetLongFileName(text, root->FindEntry(U(u"abcdefghijklmnopqrstuvwxyz"))), 2u);
  EXPECT_EQ(text, U(u"abcdefghijklmnopqrstuvwxyz"));
  EXPECT_EQ(root->GetLongFileName(text, root->FindEntry(U(u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0"))), 3u);
  EXPECT_EQ(text, U(u"abcdefghijklmnopqrstuvwxyz0"));
  EXPECT_EQ(root->GetLongFileName(text, readme), 0u);

  // A path of long names, folded as the framework folds it.
  FileSystemDriver::DirectoryObject* inner = m.driver->GetDirectoryObject(U(u"/long directory name"));
  std::unique_ptr<FileSystemDriver::IteratorObject> cursor(inner->GetIterator());
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(ustring(cursor->FileName()), U(u"inner file.txt"));
  EXPECT_FALSE(cursor->Next());
  EXPECT_FALSE(cursor->Next());
  EXPECT_EQ(cursor->FileName(), nullptr);
  EXPECT_EQ(cursor->DOSAttributes(), 0xFFFFFFFFu);
  EXPECT_TRUE(cursor->IsHidden());
}

TEST_P(FatDirectoryTest, CursorsIdentifiersAndOpenFiles) {
  FatDriverTest::Mounted m = Mount();
  FATDriver& fat = *m.driver;
  FATDriver::FATDirectory* root = Root(fat);

  std::unique_ptr<FileSystemDriver::IteratorObject> file(root->GetIterator(U(u"Long File Name.dat")));
  EXPECT_EQ(ustring(file->FileName()), U(u"Long File Name.dat"));
  EXPECT_EQ(ustring(file->ShortName()), U(u"LONGFI~1.DAT"));
  EXPECT_EQ(file->Size(), 5000);
  const long long cluster = fat.ClusterBytes();
  EXPECT_EQ(file->SizeOnDisk(), (5000 + cluster - 1) / cluster * cluster);
  EXPECT_EQ(file->FileType(), FILE_TYPE_REGULAR);
  EXPECT_FALSE(file->IsHidden());
  EXPECT_EQ(file->DOSAttributes() & 0x10u, 0u);
  // The inode id is the entry's byte on the volume.
  const std::vector<unsigned char> raw = Testing::ReadFile(m_image, file->InodeId(), 11);
  EXPECT_EQ(std::string(raw.begin(), raw.end()), "LONGFI~1DAT");
  EXPECT_NE(file->StartSector(), 0u);

  std::unique_ptr<FileSystemDriver::IteratorObject> readme(root->GetIterator(U(u"readme.txt")));
  EXPECT_EQ(ustring(readme->FileName()), U(u"readme.txt"));
  EXPECT_EQ(readme->ShortName(), nullptr);

  std::unique_ptr<FileSystemDriver::IteratorObject> dir(root->GetIterator(U(u"many")));
  EXPECT_EQ(dir->FileType(), FILE_TYPE_DIRECTORY);
  const unsigned int manyCluster = root->FindSubdir(U(u"MANY"));
  auto* many = static_cast<FATDriver::FATDirectory*>(fat.GetDirectoryObject(manyCluster));
  EXPECT_EQ(dir->SizeOnDisk(), static_cast<long long>(many->EntryCount()) * 32);

  // Identifiers: the short name is the key; directories carry their name.
  std::unique_ptr<the_identifier> fileId(file->GetIdentifier());
  std::unique_ptr<the_identifier> dirId(dir->GetIdentifier());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fileId->Key()), 11), "LONGFI~1DAT");
  EXPECT_EQ(ustring(fileId->Name()), ustring());
  EXPECT_EQ(ustring(dirId->Name()), U(u"many"));
  the_identifier none(nullptr, nullptr, 0);
  EXPECT_EQ(fat.CompareIDs(fileId.get(), fileId.get()), 0);
  EXPECT_EQ(fat.CompareIDs(fileId.get(), dirId.get()), -1);  // "LONG" before "MANY"
  EXPECT_EQ(fat.CompareIDs(dirId.get(), fileId.get()), 1);
  EXPECT_EQ(fat.CompareIDs(&none, fileId.get()), -1);
  EXPECT_EQ(fat.CompareIDs(&none, &none), 0);
  std::unique_ptr<FileSystemDriver::IteratorObject> again(root->GetIterator(fileId.get()));
  EXPECT_EQ(ustring(again->FileName()), U(u"Long File Name.dat"));
  EXPECT_EQ(CodeOf([&] { delete root->GetIterator(&none); }), File::kOpenError);

  // One file object per entry; directories, other directories' cursors and
  // ended cursors do not open.
  FileSystemDriver::FileObject* opened = root->Open(file.get());
  EXPECT_EQ(root->Open(U(u"LONGFI~1.DAT")), opened);
  EXPECT_EQ(root->Open(fileId.get()), opened);
  EXPECT_EQ(opened->Size(), 5000);
  EXPECT_EQ(root->OpenFileCount(), 1u);
  delete opened;
  EXPECT_EQ(root->OpenFileCount(), 0u);
  EXPECT_EQ(CodeOf([&] { root->Open(dir.get()); }), File::kOpenError);
  std::unique_ptr<FileSystemDriver::IteratorObject> foreign(many->GetIterator());
  EXPECT_EQ(CodeOf([&] { root->Open(foreign.get()); }), File::kOpenError);
  EXPECT_EQ(CodeOf([&] { root->FindSubdir(U(u"readme.txt")); }), File::kOpenError);
  EXPECT_EQ(CodeOf([&] { fat.OpenDir(fat.ClusterCount() + 2); }), File::kOpenError);
}

TEST_P(FatDirectoryTest, TheItemFilterHidesEntriesWhoseClusterIsNotShown) {
  Testing::TempDir source;
  ASSERT_EQ(Testing::RunShell("touch '" + source.Join("empty.txt") + "'"), 0);
  FatDriverTest::Mtools(m_image, "mcopy -i %I '" + source.Join("empty.txt") + "' ::/\n");
  unsigned int hidden = 0;
  unsigned int clusters = 0;
  {
    FatDriverTest::Mounted m = Mount();
    hidden = Root(*m.driver)->EntryCluster(Root(*m.driver)->Entry(Root(*m.driver)->FindEntry(U(u"readme.txt"))));
    clusters = m.driver->ClusterCount();
  }
  std::vector<unsigned char> bitmap((clusters + 7) / 8, 0xFF);
  bitmap[(hidden - 2) / 8] &= static_cast<unsigned char>(~(1u << ((hidden - 2) % 8)));
  auto names = [&](const void* filter, unsigned long long bits) {
    FatDriverTest::Mounted m = Mount(filter, bits);
    std::set<std::string> found;
    std::unique_ptr<FileSystemDriver::IteratorObject> cursor(Root(*m.driver)->GetIterator());
    for (bool more = cursor != nullptr; more; more = cursor->Next())
      found.insert(Common::WStringToUtf8(cursor->FileName()));
    return found;
  };
  const std::set<std::string> all = names(nullptr, 0);
  std::set<std::string> expected = all;
  expected.erase("readme.txt");
  EXPECT_EQ(names(bitmap.data(), clusters), expected);
  {
    FatDriverTest::Mounted m = Mount(bitmap.data(), clusters);
    EXPECT_EQ(CodeOf([&] { Root(*m.driver)->FindEntry(U(u"readme.txt")); }), File::kNotFound);
  }
  // Nothing shown: only the empty file stays.
  std::vector<unsigned char> none(bitmap.size(), 0);
  EXPECT_EQ(names(none.data(), clusters), (std::set<std::string>{"empty.txt"}));
}

TEST_P(FatDirectoryTest, DamagedTablesAreReadAsFarAsTheyCanBe) {
  unsigned long long subDot = 0, lfnChecksum = 0, endAt = 0, manyEntry = 0;
  std::set<std::string> beforeEnd;
  std::string last;
  {
    FatDriverTest::Mounted m = Mount();
    FATDriver::FATDirectory* root = Root(*m.driver);
    auto* sub = static_cast<FATDriver::FATDirectory*>(m.driver->GetDirectoryObject(U(u"/sub")));
    subDot = sub->EntryPosition(0);
    const unsigned int longFile = root->FindEntry(U(u"Long File Name.dat"));
    lfnChecksum = root->EntryPosition(longFile - 1) + resizer::kLFNChecksumOffset;
    manyEntry = root->EntryPosition(root->FindEntry(U(u"many")));
    // The end marker goes onto the short entry of the last file but one:
    // the last one vanishes with it, the ones before stay.
    std::vector<std::pair<unsigned int, std::string>> listed;
    std::unique_ptr<FileSystemDriver::IteratorObject> cursor(root->GetIterator());
    for (bool more = cursor != nullptr; more; more = cursor->Next()) {
      auto* fat = static_cast<FATDriver::FATIterator*>(cursor.get());
      listed.emplace_back(fat->Index(), Common::WStringToUtf8(cursor->FileName()));
    }
    ASSERT_GE(listed.size(), 3u);
    const unsigned int marked = listed[listed.size() - 2].first;
    endAt = root->EntryPosition(marked);
    for (const auto& [index, name] : listed)
      if (index < marked) beforeEnd.insert(name == "Long File Name.dat" ? "LONGFI~1.DAT" : name);
    last = listed.back().second;
  }
  // An item of the "." entry changed: the subdirectory cannot be opened.
  FatDriverTest::PatchLE(m_image, subDot, 'X', 1);
  // A long-name piece with the wrong checksum: the file shows its short name.
  FatDriverTest::PatchLE(m_image, lfnChecksum, FatDriverTest::ReadLE(m_image, lfnChecksum, 1) ^ 0x5A, 1);
  {
    FatDriverTest::Mounted m = Mount();
    EXPECT_EQ(CodeOf([&] { m.driver->GetDirectoryObject(U(u"/sub")); }), File::kCorrupted);
    FATDriver::FATDirectory* root = Root(*m.driver);
    std::unique_ptr<FileSystemDriver::IteratorObject> file(root->GetIterator(U(u"LONGFI~1.DAT")));
    EXPECT_EQ(ustring(file->FileName()), U(u"LONGFI~1.DAT"));
    EXPECT_EQ(file->ShortName(), nullptr);
    EXPECT_EQ(CodeOf([&] { root->FindEntry(U(u"Long File Name.dat")); }), File::kNotFound);
  }
  // A subdirectory entry without a cluster would make the root its own child.
  FatDriverTest::PatchLE(m_image, manyEntry + 26, 0, 2);
  FatDriverTest::PatchLE(m_image, manyEntry + 20, 0, 2);
  {
    FatDriverTest::Mounted m = Mount();
    EXPECT_EQ(CodeOf([&] { Root(*m.driver)->FindSubdir(U(u"many")); }), File::kCorrupted);
  }
  FatDriverTest::PatchLE(m_image, endAt, 0, 1);
  FatDriverTest::Mounted m = Mount();
  std::set<std::string> names;
  std::unique_ptr<FileSystemDriver::IteratorObject> cursor(Root(*m.driver)->GetIterator());
  for (bool more = cursor != nullptr; more; more = cursor->Next()) names.insert(Common::WStringToUtf8(cursor->FileName()));
  EXPECT_EQ(names, beforeEnd);
  EXPECT_EQ(CodeOf([&] { Root(*m.driver)->FindEntry(Common::Utf8ToWString(last)); }), File::kNotFound);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FatDirectoryTest,
                         ::testing::Values(Layout{12, 512, 1, 2, 2048}, Layout{16, 4096, 1, 2, 65536},
                                           Layout{32, 512, 1, 2, 65536}),
                         [](const ::testing::TestParamInfo<Layout>& param) { return param.param.Name(); });

}  // namespace
