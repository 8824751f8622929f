// The ISO 9660 and Joliet side of the disc image builder: the order of the
// tree and the sizes of its extents, the builder's operations and their
// sticky error, records, path tables and descriptors byte by byte, and
// whole sessions read back by isoinfo and xorriso.

#include "backup/cdimage/iso9660.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "file/file_error.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/backup/cdimage/cd_test_util.h"
#include "tests/backup/cdimage/iso_session.h"

namespace iso9660_test {

using Common::LoadBE16;
using Common::LoadBE32;
using Common::LoadLE16;
using Common::LoadLE32;
using Testing::Quote;

using CdImageTest::Capture;
using CdImageTest::RecordingOut;
using CdImageTest::W;

// isoinfo shows Joliet names in ISO 8859-1 and has no Unicode charset:
// every unit beyond it is "_" there.
std::string AsIsoinfoShows(const std::string& utf8) {
  std::string shown;
  for (unsigned short unit : Common::Utf8ToWString(utf8)) shown.push_back(unit < 0x100 ? static_cast<char>(unit) : '_');
  return shown;
}

std::string Trim(std::string text) {
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}


// A source of `size` bytes that never reads (enough for the model),
// counting its deletion.
class SizedSource : public si_file {
 public:
  explicit SizedSource(long long size, int* deleted = nullptr) : m_size(size), m_deleted(deleted) {}
  ~SizedSource() override {
    if (m_deleted) ++*m_deleted;
  }
  void Read(void*, unsigned long, unsigned long& done) override { done = 0; }
  long long Rewind() override { return 0; }
  long long Size() override { return m_size; }

 private:
  long long m_size;
  int* m_deleted;
};

si_file* SizedFile(long long size) { return new SizedSource(size); }

CDImageOldFile* AddOld(CDImageDir& dir, const std::string& name, long long size = 0) {
  auto* old = new CDImageOldFile(W(name));
  old->SetSize(size);
  dir.Append(old);
  return old;
}

std::vector<std::string> ChildNames(const CDImageDir& dir) {
  std::vector<std::string> names;
  for (const auto& child : dir.children) {
    std::string utf8;
    Common::ConvertToUtf8(utf8, child->name.c_str(), ~0ul);
    names.push_back(utf8);
  }
  return names;
}

// ---------------------------------------------------------------------------
// Order and sizes

TEST(CdImageOrder, NamesSortByUnitsAndDirectoriesAreSizedByTheirRecords) {
  CDImageBuilderISO builder(false);
  CDImageDir& root = *builder.root;
  for (const char* name : {"B", "a", "A", "ab"}) AddOld(root, name);
  SortDirectories(&root);
  EXPECT_EQ(ChildNames(root), (std::vector<std::string>{"A", "B", "a", "ab"}));
  EXPECT_EQ(root.size, 2048);
  EXPECT_EQ(root.iso_dir_size, 2048u);

  struct {
    const char* what;
    std::vector<std::pair<std::string, long long>> files;
    long long jolietSize;
  } cases[] = {
      {"an empty directory", {}, 2048},
      {"58 files of 16 units: 30 in the first sector, 28 in the second", {}, 4096},
      {"a file of 0x7FFFF800 bytes: one record", {{"f", 0x7FFFF800}}, 2048},
      {"one byte more: two records", {{"f", 0x7FFFF801}}, 2048},
  };
  for (int i = 0; i < 58; ++i) cases[1].files.push_back({"file-" + std::string(9, 'x') + std::to_string(10 + i), 0});
  for (const auto& c : cases) {
    CDImageBuilderISO b(false);
    auto* dir = new CDImageDir(W("d"), b.root.get());
    b.root->Append(dir);
    for (const auto& [name, size] : c.files) AddOld(*dir, name, size);
    SortDirectories(b.root.get());
    EXPECT_EQ(dir->size, c.jolietSize) << c.what;
    MD5Context digest;
    RecordingOut out;
    dir->WriteJolietDirectory(&out, digest);
    EXPECT_EQ(out.Count() * 2048, static_cast<std::size_t>(c.jolietSize)) << c.what;
  }
  // The 58 records: the first sector ends after 30 of them, the second
  // starts at offset 0.
  {
    CDImageBuilderISO b(false);
    for (int i = 0; i < 58; ++i) AddOld(*b.root, "file-" + std::string(9, 'x') + std::to_string(10 + i));
    SortDirectories(b.root.get());
    RecordingOut out;
    MD5Context digest;
    b.root->WriteJolietDirectory(&out, digest);
    ASSERT_EQ(out.Count(), 2u);
    EXPECT_EQ(out.Sector(0)[68 + 29 * 66], 66);
    EXPECT_EQ(out.Sector(1)[0], 66);
    EXPECT_EQ(out.Sector(1)[27 * 66], 66);
    EXPECT_EQ(out.Sector(1)[28 * 66], 0);
  }
}

TEST(CdImageOrder, DataSectorsTrackSizesAndPadding) {
  CDImageBuilderISO builder(false);
  CDImageDir& root = *builder.root;
  builder.AddFile(SizedFile(0), W("empty").c_str());
  builder.AddFile(SizedFile(5000), W("five").c_str());
  builder.AddFile(SizedFile(1), W("one").c_str());
  ASSERT_FALSE(builder.IsErrorPending());
  SortDirectories(&root);
  EXPECT_EQ(root.AssignDataSectors(100), 104u);
  std::map<std::string, std::uint32_t> sectors;
  for (const auto& child : root.children) sectors[ChildNames(root)[sectors.size()]] = child->sector;
  EXPECT_EQ(sectors["empty"], 100u);  // shares its sector with the next file
  EXPECT_EQ(sectors["five"], 100u);
  EXPECT_EQ(sectors["one"], 103u);

  EXPECT_EQ(builder.CalculateTrackSize(607), 0u);
  EXPECT_EQ(builder.CalculateTrackSize(608), 608u);
  builder.AddSpecialFile(W("archive.kst").c_str(), 2048LL * 1000, 2048LL * 5000);
  ASSERT_FALSE(builder.IsErrorPending());
  EXPECT_EQ(builder.CalculateTrackSize(900), 0u) << "a min_size past the room left";
  EXPECT_EQ(builder.CalculateTrackSize(2000), 1984u);  // takes all the room, rounded down to 32

  struct {
    std::uint32_t n, end;
  } padding[] = {{300, 608}, {500, 672}, {700, 864}};
  for (const auto& c : padding) {
    RecordingOut out;
    EXPECT_EQ(WritePadding(&out, c.n), c.end) << c.n;
    EXPECT_EQ(out.Count(), c.end - c.n) << c.n;
  }
}

// A normal file kind whose data write is scripted.
class ScriptedFile : public CDImageNormalFile {
 public:
  ScriptedFile(const std::string& entryName, bool fail) : CDImageNormalFile(W(entryName), nullptr), m_fail(fail) {}
  Common::Error WriteData(o_file*, MD5Context&) override {
    return m_fail ? Common::Error(1, File::kReadError, "scripted") : Common::Error();
  }

 private:
  bool m_fail;
};

TEST(CdImageOrder, AFailedWriteLeavesTheFilesBeforeItOldAndTheRestNormal) {
  CDImageDir root;
  for (const char* name : {"a", "b"}) root.Append(new ScriptedFile(name, false));
  root.Append(new ScriptedFile("c", true));
  root.Append(new ScriptedFile("d", false));
  RecordingOut out;
  MD5Context digest;
  EXPECT_EQ(root.WriteData(&out, digest).GetCode(), File::kReadError);
  std::vector<int> kinds;
  for (const auto& child : root.children) kinds.push_back(child->Type());
  EXPECT_EQ(kinds, (std::vector<int>{kCDImageOldFile, kCDImageOldFile, kCDImageNormalFile, kCDImageNormalFile}));
  EXPECT_FALSE(static_cast<CDImageOldFile&>(*root.children.front()).has_udf_entry);
}

// ---------------------------------------------------------------------------
// The builder

TEST(CdImageBuilder, AddingReplacesOnlyOldEntriesAndAFailureIsSticky) {
  struct {
    const char* what;
    void (*prepare)(CDImageBuilderISO&);
    unsigned int code;
  } cases[] = {
      {"over an old entry, in another case", [](CDImageBuilderISO& b) { AddOld(*b.root, "NAME.TXT", 7); }, 0},
      {"over a normal file", [](CDImageBuilderISO& b) { b.AddFile(SizedFile(1), W("name.txt").c_str()); },
       File::kCreateError},
      {"over a directory",
       [](CDImageBuilderISO& b) { b.root->Append(new CDImageDir(W("Name.txt"), b.root.get())); }, File::kCreateError},
      {"over the special file", [](CDImageBuilderISO& b) { b.AddSpecialFile(W("name.txt").c_str(), 0, 10); },
       File::kCreateError},
  };
  for (const auto& c : cases) {
    CDImageBuilderISO builder(true);
    c.prepare(builder);
    ASSERT_FALSE(builder.IsErrorPending()) << c.what;
    int deleted = 0;
    builder.AddFile(new SizedSource(3, &deleted), W("name.txt").c_str());
    EXPECT_EQ(builder.PeekError().GetCode(), c.code) << c.what;
    EXPECT_EQ(deleted, c.code ? 1 : 0) << c.what;
    EXPECT_EQ(builder.root->children.size(), 1u) << c.what;
    if (c.code) {
      // Refused from now on; the file handed in goes at once.
      builder.AddFile(new SizedSource(5, &deleted), W("other").c_str());
      EXPECT_EQ(deleted, 2) << c.what;
      EXPECT_EQ(builder.root->Find(W("other")), nullptr) << c.what;
    } else {
      EXPECT_EQ(builder.root->children.front()->Type(), kCDImageNormalFile);
      EXPECT_EQ(builder.root->children.front()->size, 3);
    }
  }

  CDImageBuilderISO builder(false);
  builder.AddFile(nullptr, W("x").c_str());
  EXPECT_EQ(builder.GetError().GetCode(), File::kCreateError);
  auto* failing = new SizedSource(1);
  failing->SetError(Common::Error(2, File::kReadError, "pending"));
  builder.AddFile(failing, W("x").c_str());
  EXPECT_EQ(builder.GetError().GetCode(), File::kReadError);
  builder.AddFile(SizedFile(1), W("new/dirs/here.bin").c_str());
  ASSERT_FALSE(builder.IsErrorPending());
  Common::WString leaf;
  CDImageDir* made = FindDir(builder.root.get(), W("new/dirs/here.bin").c_str(), false, leaf);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->time.year, builder.root->time.year);
  EXPECT_TRUE(builder.modified);
}

TEST(CdImageBuilder, SpecialFileRenameRemoveLabelAndWrite) {
  {
    CDImageBuilderISO builder(true);
    builder.AddSpecialFile(W("a.kst").c_str(), -5, 0);
    EXPECT_FALSE(builder.IsErrorPending());
    EXPECT_EQ(builder.special_file->min_size, 0);
    builder.AddSpecialFile(W("b.kst").c_str(), 0, 10);
    EXPECT_EQ(builder.GetError().GetCode(), File::kCreateError);
    builder.RemoveSpecialFile();
    EXPECT_EQ(builder.special_file, nullptr);
    builder.RemoveSpecialFile();
    EXPECT_EQ(builder.GetError().GetCode(), File::kNotFound);
    builder.AddSpecialFile(W("c.kst").c_str(), 0, 300LL * 1000 * 1000 * 1000);
    EXPECT_EQ(builder.special_file->size, 251255107584LL);
    EXPECT_EQ(builder.special_file->Type(), kCDImageSpecialFileUdf);
    CDImageBuilderISO plain(false);
    plain.AddSpecialFile(W("c.kst").c_str(), 0, 300LL * 1000 * 1000 * 1000);
    EXPECT_EQ(plain.special_file->size, 300LL * 1000 * 1000 * 1000);
    plain.AddSpecialFile(W("d.kst").c_str(), 0, 0);
    EXPECT_EQ(plain.GetError().GetCode(), File::kCreateError);
    CDImageBuilderISO inverted(false);
    inverted.AddSpecialFile(W("e.kst").c_str(), 10, 5);
    EXPECT_EQ(inverted.GetError().GetCode(), File::kCreateError);
  }

  CDImageBuilderISO builder(true);
  CDImageDir& root = *builder.root;
  AddOld(root, "old.txt", 10)->udf_sector = 77;
  AddOld(root, "other.txt", 20);
  builder.AddFile(SizedFile(1), W("normal.bin").c_str());
  root.Append(new CDImageDir(W("dir"), &root));
  builder.AddSpecialFile(W("archive.kst").c_str(), 0, 100);
  builder.modified = false;
  struct {
    const char* from;
    const char* to;
    unsigned int code;
  } renames[] = {
      {"missing", "x", File::kNotFound},
      {"normal.bin", "x", File::kRenameError},
      {"dir", "x", File::kRenameError},
      {"archive.kst", "dir/archive.kst", File::kRenameError},
      {"old.txt", "normal.bin", File::kRenameError},
      {"old.txt", "bad:name", File::kRenameError},
  };
  for (const auto& c : renames) {
    builder.Rename(W(c.from).c_str(), W(c.to).c_str());
    EXPECT_EQ(builder.GetError().GetCode(), c.code) << c.from << " -> " << c.to;
  }
  EXPECT_FALSE(builder.modified);
  // Onto another old entry, which goes; into a directory that is made.
  builder.Rename(W("old.txt").c_str(), W("OTHER.TXT").c_str());
  ASSERT_FALSE(builder.IsErrorPending());
  CDImageFile* moved = root.Find(W("other.txt"));
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->size, 10);
  EXPECT_EQ(moved->udf_sector, 77u);
  EXPECT_EQ(moved->iso_name, "OTHER.TXT");
  builder.Rename(W("OTHER.TXT").c_str(), W("made/later.txt").c_str());
  ASSERT_FALSE(builder.IsErrorPending());
  Common::WString leaf;
  CDImageDir* made = FindDir(&root, W("made/later.txt").c_str(), false, leaf);
  ASSERT_NE(made, nullptr);
  EXPECT_NE(made->Find(W("later.txt")), nullptr);
  // The UDF special file is renamed in place; a change of case keeps the
  // entry and its ISO name.
  builder.Rename(W("archive.kst").c_str(), W("Archive.KST").c_str());
  EXPECT_FALSE(builder.IsErrorPending());
  EXPECT_EQ(builder.special_file->name, W("Archive.KST"));
  EXPECT_TRUE(builder.modified);

  builder.Remove(W("dir").c_str());
  EXPECT_EQ(builder.GetError().GetCode(), File::kRemoveError);
  builder.Remove(W("nothing").c_str());
  EXPECT_EQ(builder.GetError().GetCode(), File::kNotFound);
  builder.Remove(W("made/later.txt").c_str());
  EXPECT_FALSE(builder.IsErrorPending());

  builder.SetVolumeLabel(W("Backup 1").c_str());
  builder.SetVolumeLabel(W("has:colon").c_str());
  EXPECT_EQ(builder.GetError().GetCode(), File::kInvalidUsage);
  EXPECT_EQ(builder.volume_label, W("Backup 1"));
  builder.SetVolumeLabel(nullptr);
  EXPECT_TRUE(builder.volume_label.empty());

  // Before planning the special file has no target.
  unsigned long done = 99;
  builder.Write("abc", 3, done);
  EXPECT_EQ(builder.GetError().GetCode(), File::kUnsupported);
  EXPECT_EQ(done, 0u);
  RecordingOut target;
  builder.special_file->target = &target;
  builder.special_file->size = 5;
  builder.Write("abc", 3, done);
  builder.Write("defgh", 5, done);
  EXPECT_FALSE(builder.IsErrorPending());
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(std::string(target.bytes.begin(), target.bytes.end()), "abcde");
  CDImageBuilderISO without(false);
  without.Write("abc", 3, done);
  EXPECT_EQ(without.GetError().GetCode(), File::kUnsupported);

  // Padding once the threshold is passed, none at the planned end.
  builder.special_file->size = 10000;
  builder.special_file->written = 100;
  builder.special_file->padding_threshold = 5000;
  EXPECT_EQ(builder.GetPaddingAtEOF(4899), 0u);
  EXPECT_EQ(builder.GetPaddingAtEOF(4900), 5000u);
  EXPECT_EQ(builder.GetPaddingAtEOF(9899), 1u);
  EXPECT_EQ(builder.GetPaddingAtEOF(9900), 0u);
  EXPECT_EQ(without.GetPaddingAtEOF(1), 0u);
}

// ---------------------------------------------------------------------------
// Records, tables, descriptors

TEST(Iso9660Records, PathTablesAndRecordsOfARootOnlyTreeAndOddAndEvenNames) {
  CDImageBuilderISO builder(false);
  CDImageDir& root = *builder.root;
  SortDirectories(&root);
  root.iso_dir_sector = 40;
  root.sector = 50;
  for (bool joliet : {false, true}) {
    ASSERT_EQ(Iso9660::PathTableSize(&root, joliet), 10u);
    unsigned char table[2048] = {};
    Iso9660::BuildPathTable(table, &root, joliet);
    EXPECT_EQ(table[0], 1);
    EXPECT_EQ(LoadLE32(table + 2), joliet ? 50u : 40u);
    EXPECT_EQ(LoadLE16(table + 6), 1);
    EXPECT_EQ(table[8], 0);
    EXPECT_EQ(table[9], 0);
    Iso9660::ToTypeM(table, 10);
    EXPECT_EQ(LoadBE32(table + 2), joliet ? 50u : 40u);
    EXPECT_EQ(LoadBE16(table + 6), 1);
  }
  RecordingOut out;
  MD5Context digest;
  root.WriteAsciiDirectory(&out, digest);
  root.WriteJolietDirectory(&out, digest);
  ASSERT_EQ(out.Count(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(out.Sector(i)[0], 34);
    EXPECT_EQ(out.Sector(i)[25], 2);
    EXPECT_EQ(out.Sector(i)[33], 0);
    EXPECT_EQ(out.Sector(i)[34], 34);
    EXPECT_EQ(out.Sector(i)[34 + 33], 1);
    EXPECT_EQ(out.Sector(i)[68], 0);
  }

  // An odd ISO name: no pad in its record, one in its table record; even:
  // the reverse.
  CDImageBuilderISO named(false);
  auto* odd = new CDImageDir(W("ODD"), named.root.get());
  auto* even = new CDImageDir(W("EVEN"), named.root.get());
  named.root->Append(odd);
  named.root->Append(even);
  SortDirectories(named.root.get());
  EXPECT_EQ(Iso9660::PathTableSize(named.root.get(), false), 10u + 12 + 12);
  unsigned char record[64];
  EXPECT_EQ(Iso9660::PutDirectoryRecord(record, 1, 2, odd->time, 2, reinterpret_cast<const unsigned char*>("ODD"), 3),
            36u);
  EXPECT_EQ(Iso9660::PutDirectoryRecord(record, 1, 2, odd->time, 2, reinterpret_cast<const unsigned char*>("EVEN"), 4),
            38u);
  EXPECT_EQ(record[37], 0);
}

TEST(Iso9660Records, JolietExtentsOfLargeFilesAndEmptyOnes) {
  struct {
    long long size;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> records;  // length, flags
  } cases[] = {
      {0, {{0, 0}}},
      {0x7FFFF800, {{0x7FFFF800, 0}}},
      {0x7FFFF801, {{0x7FFFF800, 0x80}, {1, 0}}},
      {2LL * 0x7FFFF800, {{0x7FFFF800, 0x80}, {0x7FFFF800, 0}}},
      {5000000000LL, {{0x7FFFF800, 0x80}, {0x7FFFF800, 0x80}, {5000000000LL - 2 * 0x7FFFF800LL, 0}}},
  };
  for (const auto& c : cases) {
    CDImageBuilderISO builder(false);
    CDImageOldFile* file = AddOld(*builder.root, "f", c.size);
    file->sector = 1000;
    SortDirectories(builder.root.get());
    RecordingOut out;
    MD5Context digest;
    builder.root->WriteJolietDirectory(&out, digest);
    const unsigned char* r = out.Sector(0) + 68;
    for (std::size_t m = 0; m < c.records.size(); ++m, r += r[0]) {
      EXPECT_EQ(LoadLE32(r + 2), 1000u + m * 0xFFFFF) << c.size;
      EXPECT_EQ(LoadLE32(r + 10), c.records[m].first) << c.size;
      EXPECT_EQ(LoadBE32(r + 14), c.records[m].first) << c.size;
      EXPECT_EQ(r[25], c.records[m].second) << c.size;
    }
    EXPECT_EQ(r[0], 0) << c.size;
    EXPECT_EQ(file->iso_name.empty(), c.size > 0x7FFFF800) << c.size;
  }
}

TEST(Iso9660Records, APathTableOverASectorPutsTypeMOnTheNextSector) {
  CDImageBuilderISO builder(false);
  for (int i = 0; i < 100; ++i) builder.root->Append(new CDImageDir(W("DIRECTORY_NUMBER_" + std::to_string(100 + i)), builder.root.get()));
  SortDirectories(builder.root.get());
  const std::size_t size = Iso9660::PathTableSize(builder.root.get(), false);
  ASSERT_GT(size, 2048u);
  RecordingOut out;
  MD5Context digest;
  ASSERT_FALSE(Iso9660::WritePathTables(&out, digest, builder.root.get(), false).Failed());
  ASSERT_EQ(out.Count(), 4u);
  EXPECT_EQ(LoadLE16(out.Sector(0) + 6), 1);
  EXPECT_EQ(LoadBE16(out.Sector(2) + 6), 1);
  EXPECT_EQ(out.Sector(2)[0], 1);
  // The last record of each table lies in its second sector, the rest zero.
  EXPECT_TRUE(AllZero(out.Sector(1) + (size - 2048), out.Sector(1) + 2048));
  EXPECT_TRUE(AllZero(out.Sector(3) + (size - 2048), out.Sector(3) + 2048));
}

TEST(Iso9660Descriptors, LabelsDatesAndTheBootCatalog) {
  struct {
    const char* label;
    const char* primary;
    std::size_t jolietUnits;
  } labels[] = {
      {"A label that is longer than thirty-two characters", "A_LABEL_THAT_IS_LONGER_THAN_THIR", 16},
      {"", "                                ", 0},
      {"my disc, v2!", "MY_DISC__V2_                    ", 12},
  };
  for (const auto& c : labels) {
    CDImageBuilderISO builder(false);
    builder.volume_label = W(c.label);
    Iso9660::VolumeLayout layout{0, 608, 10, 1, 10, 40, 1};
    unsigned char s[2048];
    Iso9660::BuildPrimaryDescriptor(s, builder, layout);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 40), 32), c.primary) << c.label;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 847), 17), std::string("0000000000000000") + '\0');
    EXPECT_EQ(LoadLE32(s + 80), 608u);
    EXPECT_EQ(LoadBE32(s + 84), 608u);
    EXPECT_EQ(0, std::memcmp(s + 813, s + 830, 17));
    Iso9660::BuildJolietDescriptor(s, builder, layout);
    EXPECT_EQ(s[88], 0x25);
    EXPECT_EQ(s[89], 0x2F);
    EXPECT_EQ(s[90], 0x45);
    const Common::WString label = W(c.label);
    for (std::size_t i = 0; i < 16; ++i)
      EXPECT_EQ(LoadBE16(s + 40 + 2 * i), i < c.jolietUnits ? label[i] : u' ') << c.label << " unit " << i;
    EXPECT_EQ(LoadLE32(s + 140), 40u);
    EXPECT_EQ(LoadBE32(s + 148), 41u);
  }

  for (const char* id : {"Kestrom"}) {
    CDImageBuilderISO bios(false), efi(false);
    bios.boot_image.reset(new CDImageNormalFile(Common::WString(), nullptr));
    bios.boot_image->sector = 70;
    bios.boot_load_sectors = 4;
    efi.efi_boot_image.reset(new CDImageNormalFile(Common::WString(), nullptr));
    efi.efi_boot_image->sector = 90;
    unsigned char s[2048];
    Iso9660::BuildBootCatalog(s, bios);
    std::uint16_t sum = 0;
    for (int i = 0; i < 16; ++i) sum = static_cast<std::uint16_t>(sum + LoadLE16(s + 2 * i));
    EXPECT_EQ(sum, 0) << id;
    EXPECT_EQ(s[32], 0x88);
    EXPECT_EQ(LoadLE16(s + 38), 4);
    EXPECT_EQ(LoadLE32(s + 40), 70u);
    EXPECT_TRUE(AllZero(s + 64, s + 128));
    Iso9660::BuildBootCatalog(s, efi);
    EXPECT_TRUE(AllZero(s + 32, s + 64));
    EXPECT_EQ(s[64], 0x91);
    EXPECT_EQ(s[65], 0xEF);
    EXPECT_EQ(LoadLE16(s + 66), 1);
    EXPECT_EQ(s[96], 0x88);
    EXPECT_EQ(LoadLE32(s + 104), 90u);
  }
  unsigned char s[2048];
  Iso9660::BuildBootRecord(s, 33);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 7), 23), "EL TORITO SPECIFICATION");
  EXPECT_EQ(LoadLE32(s + 71), 33u);
}

// ---------------------------------------------------------------------------
// Whole sessions

class IsoSessions : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(Testing::MissingPrograms({"isoinfo", "xorriso", "truncate"}), "");
  }
  Testing::TempDir m_dir;
};

TEST_F(IsoSessions, ATreeIsReadBackByIsoinfoAndXorrisoInBothViews) {
  const std::string tree = m_dir.Join("tree");
  const std::string t = Quote(tree);
  std::string make = "mkdir -p " + t + "/MixedCase/d2/d3/d4/d5/d6/d7/d8/d9 " + t + "/many " + t +
                     "/gr\xc3\xbc\xc3\x9f" "e && printf deep > " + t + "/MixedCase/d2/d3/d4/d5/d6/d7/d8/d9/leaf_9 && " +
                     ": > " + t + "/empty && : > " + t + "/MixedCase/EMPTY2 && printf 31 > " + t + "/" +
                     std::string(31, 'q') + " && printf 32 > " + t + "/" + std::string(32, 'r') + " && printf 110 > " +
                     t + "/" + std::string(110, 's') + " && head -c 7000 /dev/urandom > " + t +
                     "/Data_2026.BIN && head -c 3000 /dev/urandom > " + t + "/gr\xc3\xbc\xc3\x9f" "e/\xe6\x97\xa5.txt";
  for (int i = 0; i < 58; ++i) make += " && printf " + std::to_string(i) + " > " + t + "/many/file_16_units_" + std::to_string(10 + i);
  ASSERT_EQ(Testing::RunShell(make), 0);
  ASSERT_EQ(Capture("ls " + Quote(tree + "/many") + " | wc -l"), "58");

  CDImageBuilderISO builder(false);
  builder.SetVolumeLabel(W("Kestrom disc 1").c_str());
  std::map<const CDImageFile*, std::string> sources;
  ASSERT_NO_THROW(CdImageTest::AddTreeThroughBuilder(builder, tree, sources));
  const std::string image = m_dir.Join("tree.iso");
  CdImageTest::IsoSession session{};
  ASSERT_NO_THROW(session = CdImageTest::LayOutIsoSession(builder, image, sources));

  int status = -1;
  const std::string info = Capture("isoinfo -d -i " + Quote(image), &status);
  EXPECT_EQ(status, 0) << info;
  EXPECT_NE(info.find("Volume id: KESTROM_DISC_1"), std::string::npos) << info;
  EXPECT_NE(info.find("Volume size is: " + std::to_string(session.sectors)), std::string::npos) << info;
  EXPECT_NE(info.find("Logical block size is: 2048"), std::string::npos) << info;
  EXPECT_NE(info.find("Joliet with UCS level 3 found"), std::string::npos) << info;

  // The type L table: the chain's order and parent numbers.
  std::vector<std::string> expected;
  for (const CDImageDir* dir = builder.root.get(); dir; dir = dir->next_iso)
    expected.push_back(std::to_string(dir->parent->iso_number) + " " + (dir == builder.root.get() ? "" : dir->iso_name));
  std::vector<std::string> table;
  for (const std::string& line : Lines(Capture("isoinfo -p -i " + Quote(image)))) {
    std::istringstream fields(line);
    std::string number, parent, extent, name;
    if (!(fields >> number >> parent >> extent) || number.back() != ':') continue;
    std::getline(fields, name);
    if (!name.empty() && name[0] == ' ') name.erase(0, 1);
    table.push_back(parent + " " + name);
  }
  EXPECT_EQ(table, expected);

  // Listings: ISO 9660 holds the entries with an ISO name, Joliet all.
  std::set<std::string> isoNames, jolietNames;
  for (const std::string& line : Lines(Capture("isoinfo -l -i " + Quote(image)))) {
    const auto bracket = line.rfind("] ");
    if (bracket != std::string::npos && line.find("Directory listing") == std::string::npos)
      isoNames.insert(Trim(line.substr(bracket + 2)));
  }
  for (const std::string& line : Lines(Capture("isoinfo -J -l -i " + Quote(image)))) {
    const auto bracket = line.rfind("] ");
    if (bracket != std::string::npos && line.find("Directory listing") == std::string::npos)
      jolietNames.insert(Trim(line.substr(bracket + 2)));
  }
  std::set<std::string> wantIso = {".", ".."}, wantJoliet = {".", ".."};
  for (const std::string& path : Lines(Capture("cd " + t + " && find . -mindepth 1 -printf '%f\\n'"))) {
    wantJoliet.insert(AsIsoinfoShows(path));
    const std::string iso = GetAsciiName(W(path));
    if (!iso.empty()) wantIso.insert(iso);
  }
  // Directories deeper than six have no ISO name, nor does what is in them.
  for (const char* below : {"D7", "D8", "D9", "LEAF_9"}) wantIso.erase(below);
  auto difference = [](const std::set<std::string>& a, const std::set<std::string>& b) {
    std::string out;
    for (const std::string& x : a) {
      if (!b.count(x)) out += "+" + x + " ";
    }
    for (const std::string& x : b) {
      if (!a.count(x)) out += "-" + x + " ";
    }
    return out;
  };
  EXPECT_EQ(difference(jolietNames, wantJoliet), "");
  EXPECT_EQ(difference(isoNames, wantIso), "");

  // Every file out of the Joliet view equals its source: through isoinfo
  // where it can name the file (ASCII), and the whole tree through xorriso.
  for (const auto& [entry, path] : sources) {
    const std::string inside = path.substr(tree.size());
    if (AsIsoinfoShows(inside) != inside) continue;
    EXPECT_EQ(Testing::RunShell("isoinfo -J -i " + Quote(image) + " -x " + Quote(inside) + " | cmp - " + Quote(path)), 0)
        << inside;
  }
  const std::string out = m_dir.Join("extracted");
  ASSERT_EQ(Testing::RunShell("xorriso -osirrox on -indev stdio:" + Quote(image) + " -extract / " + Quote(out) +
                              " >/dev/null 2>&1"),
            0);
  EXPECT_EQ(Testing::RunShell("diff -r " + Quote(tree) + " " + Quote(out)), 0);
  const std::string lsdl = Capture("xorriso -indev stdio:" + Quote(image) + " -find / -exec lsdl -- 2>&1", &status);
  EXPECT_EQ(status, 0) << lsdl;
  EXPECT_EQ(lsdl.find("FAILURE"), std::string::npos) << lsdl;
  EXPECT_EQ(lsdl.find("SORRY"), std::string::npos) << lsdl;
  EXPECT_NE(lsdl.find(std::string(110, 's')), std::string::npos) << lsdl;
}

TEST_F(IsoSessions, AFiveGigabyteSparseFileHasThreeJolietExtentsAndNoIsoName) {
  const std::string tree = m_dir.Join("big");
  const std::string big = tree + "/big.bin";
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(tree) + " && truncate -s 5000000000 " + Quote(big) +
                              " && printf start | dd of=" + Quote(big) + " conv=notrunc status=none && printf end | dd of=" +
                              Quote(big) + " bs=1 seek=4999999990 conv=notrunc status=none"),
            0);
  CDImageBuilderISO builder(false);
  std::map<const CDImageFile*, std::string> sources;
  ASSERT_NO_THROW(CdImageTest::AddTreeThroughBuilder(builder, tree, sources));
  EXPECT_EQ(builder.root->children.front()->iso_name, "");
  const std::string image = m_dir.Join("big.iso");
  ASSERT_NO_THROW(CdImageTest::LayOutIsoSession(builder, image, sources));
  int status = -1;
  const std::string lsdl = Capture("xorriso -indev stdio:" + Quote(image) + " -find / -exec lsdl -- 2>&1", &status);
  EXPECT_EQ(status, 0) << lsdl;
  EXPECT_EQ(lsdl.find("FAILURE"), std::string::npos) << lsdl;
  EXPECT_NE(lsdl.find("5000000000"), std::string::npos) << lsdl;
  const std::string extents = Capture("xorriso -indev stdio:" + Quote(image) + " -find /big.bin -exec report_lba -- 2>&1");
  std::size_t found = 0;
  for (const std::string& line : Lines(extents)) found += line.find("File data lba:") != std::string::npos;
  EXPECT_EQ(found, 3u) << extents;
  EXPECT_EQ(Capture("isoinfo -l -i " + Quote(image) + " | grep -ci big"), "0");
  EXPECT_EQ(Testing::RunShell("isoinfo -J -i " + Quote(image) + " -x /big.bin | cmp - " + Quote(big)), 0);
}

}  // namespace
