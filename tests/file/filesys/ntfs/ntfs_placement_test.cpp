// Attribute records placed, grown, shrunk and removed inside their FILE
// record, room made by conversion, and links removed, over a volume that
// ntfs-3g filled; every result is checked with ntfs-3g's tools, and the
// writes go through the log-file step of a real mount.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_attribute.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_file_record.h"
#include "file/filesys/ntfs/ntfs_mft.h"
#include "testing/cat.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "testing/thrown_code.h"

namespace ntfs_placement_test {

using ntfs::Attribute;
using ntfs::BaseFileRecordImpl;
using ntfs::NTFSDriver;

using Testing::CodeOf;

std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Pattern(char seed, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + static_cast<char>(i % 23));
  return out;
}

class NtfsPlacement : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new Testing::TempDir();
    s_missing = Testing::MissingPrograms({"mkntfs", "ntfs-3g", "ntfsinfo", "ntfscat", "ntfsfix", "setfattr"});
    if (!s_missing.empty()) return;
    s_clean = s_dir->Join("clean.img");
    const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/make_ntfs_place_volume.sh");
    if (Testing::RunShell(script + " " + s_clean + " >/dev/null 2>&1") != 0) {
      s_missing = "make_ntfs_place_volume.sh failed (needs root and /dev/fuse)";
      return;
    }
    s_file = Inode("/f.txt");
    s_posix = Inode("/abc");
    s_long = Inode("/longfilename.txt");
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  static std::uint64_t Inode(const std::string& path) {
    const std::string out = Testing::Capture("ntfsinfo -F " + path + " " + s_clean + " 2>/dev/null | head -1");
    const auto at = out.find("Inode ");
    return at == std::string::npos ? 0 : std::stoull(out.substr(at + 6));
  }

  void SetUp() override {
    ASSERT_EQ(s_missing, "");
    ASSERT_NE(s_file, 0u);
    image = s_dir->Join(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".img");
    ASSERT_EQ(Testing::RunShell("cp " + s_clean + " " + image), 0);
    disk = Testing::FileDisk::Open(image, 512);
    driver = std::make_unique<NTFSDriver>(disk.get(), 0, disk->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0);
  }
  void TearDown() override { Unmount(); }

  void Unmount() {
    driver.reset();
    disk.reset();
  }

  BaseFileRecordImpl& Open(std::uint64_t record) { return driver->GetFileRecordsManager().Open(record); }
  void Close(BaseFileRecordImpl& record) { driver->GetFileRecordsManager().Close(record); }

  static std::string Read(Attribute& a) {
    std::string out(static_cast<std::size_t>(a.Size()), '\0');
    if (!out.empty()) {
      EXPECT_EQ(a.Read(0, out.size(), out.data()), out.size());
    }
    return out;
  }
  static void Write(Attribute& a, const std::string& bytes) {
    ASSERT_EQ(a.Write(0, bytes.size(), bytes.data()), bytes.size());
  }

  // The named $DATA as ntfscat shows it; "<none>" when it cannot.
  std::string Cat(std::uint64_t record, const std::string& name) {
    int status = -1;
    const std::string out = Testing::Capture("ntfscat -i " + std::to_string(record) + " -a 0x80 -n " + name + " " +
                                                 image + " 2>/dev/null",
                                             &status);
    return status == 0 ? out : "<none>";
  }
  std::string Info(std::uint64_t record) {
    return Testing::Capture("ntfsinfo -v -i " + std::to_string(record) + " " + image + " 2>/dev/null");
  }
  void ExpectVolumeSound(int line = 0) {
    SCOPED_TRACE(line);
    int status = -1;
    const std::string fix = Testing::Capture("ntfsfix -n " + image + " 2>&1", &status);
    EXPECT_EQ(status, 0) << fix;
    EXPECT_EQ(fix.find("FAILED"), std::string::npos) << fix;
    EXPECT_EQ(Testing::NtfsAccountingFault(image), "");
  }

  // Names of the record's attribute records, in their order (type:name).
  static std::vector<std::string> Order(BaseFileRecordImpl& record) {
    std::vector<std::string> out;
    for (resizer::NTFSAttrHeader* at = BaseFileRecordImpl::NextInRecord(record.Record(), record.RecordSize(), nullptr);
         at != nullptr; at = BaseFileRecordImpl::NextInRecord(record.Record(), record.RecordSize(), at)) {
      std::string name;
      for (unsigned i = 0; i < at->nameLength; ++i) name += static_cast<char>(resizer::AttrName(*at)[i]);
      out.push_back(std::to_string(at->attrType.Get()) + ":" + name);
    }
    return out;
  }

  static Testing::TempDir* s_dir;
  static std::string s_missing;
  static std::string s_clean;
  static std::uint64_t s_file;
  static std::uint64_t s_posix;
  static std::uint64_t s_long;
  std::string image;
  std::unique_ptr<Testing::FileDisk> disk;
  std::unique_ptr<NTFSDriver> driver;
};

Testing::TempDir* NtfsPlacement::s_dir = nullptr;
std::string NtfsPlacement::s_missing;
std::string NtfsPlacement::s_clean;
std::uint64_t NtfsPlacement::s_file = 0;
std::uint64_t NtfsPlacement::s_posix = 0;
std::uint64_t NtfsPlacement::s_long = 0;

// Named streams go in at their place in the order (a and B as a, B; a and
// A as A, a), the records behind them move while their objects stay
// attached, and each value reads back as ntfscat shows it. A value grown
// past the record leaves it; a removed stream is gone.
TEST_F(NtfsPlacement, NamedStreamsTakeTheirPlaceGrowLeaveTheRecordAndGo) {
  const std::string bValue = Pattern('B', 40), aValue = Pattern('a', 56), AValue = Pattern('A', 24);
  {
    BaseFileRecordImpl& file = Open(s_file);
    const std::u16string b = U("B"), a = U("a"), A = U("A");
    ntfs::attribute_t sB(file.Insert(resizer::kAttrData, b.data(), 1, true), ntfs::attribute_eliminator_t{&file});
    ASSERT_TRUE(sB);
    Write(*sB, bValue);
    // Each insertion in front moves "B" (and then "a"); the open objects
    // must follow their records.
    ntfs::attribute_t sa(file.Insert(resizer::kAttrData, a.data(), 1, true), ntfs::attribute_eliminator_t{&file});
    ntfs::attribute_t sA(file.Insert(resizer::kAttrData, A.data(), 1, true), ntfs::attribute_eliminator_t{&file});
    ASSERT_TRUE(sa && sA);
    Write(*sa, aValue);
    Write(*sA, AValue);
    EXPECT_EQ(Read(*sB), bValue);
    EXPECT_EQ(Read(*sa), aValue);
    const std::vector<std::string> order = Order(file);
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(order.end() - 4, order.end()),
              (std::vector<std::string>{"128:", "128:A", "128:a", "128:B"}));
    // Growing the first of them moves the other two once more.
    const std::string grown = Pattern('g', 200);
    Write(*sA, grown);
    EXPECT_EQ(Read(*sa), aValue);
    EXPECT_EQ(Read(*sB), bValue);
    sA.reset();
    sa.reset();
    sB.reset();
    file.Flush();
    Close(file);
    driver->Flush();
    EXPECT_TRUE(driver->RestartAreasCleared());
    Unmount();
    EXPECT_EQ(Cat(s_file, "A"), grown);
    EXPECT_EQ(Cat(s_file, "a"), aValue);
    EXPECT_EQ(Cat(s_file, "B"), bValue);
    EXPECT_EQ(Testing::Capture("ntfscat -i " + std::to_string(s_file) + " " + image), "small file\n");
    ExpectVolumeSound(__LINE__);
  }
  // Once more: "a" grows past the record and goes non-resident, "B" goes.
  disk = Testing::FileDisk::Open(image, 512);
  driver = std::make_unique<NTFSDriver>(disk.get(), 0, disk->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0);
  const std::string big = Pattern('x', 3000);
  {
    BaseFileRecordImpl& file = Open(s_file);
    const std::u16string a = U("a"), B = U("B");
    ntfs::attribute_t sa(file.Find(resizer::kAttrData, a.data(), 1), ntfs::attribute_eliminator_t{&file});
    ntfs::attribute_t sB(file.Find(resizer::kAttrData, B.data(), 1), ntfs::attribute_eliminator_t{&file});
    ASSERT_TRUE(sa && sB);
    Write(*sa, big);
    EXPECT_NE(sa->Header()->nonResident, 0);
    EXPECT_EQ(file.Remove(sB.release(), true), nullptr);
    EXPECT_EQ(file.Find(resizer::kAttrData, B.data(), 1), nullptr);
    sa.reset();
    Close(file);
  }
  Unmount();
  EXPECT_EQ(Cat(s_file, "a"), big);
  EXPECT_EQ(Cat(s_file, "B"), "<none>");
  EXPECT_EQ(Cat(s_file, "A"), Pattern('g', 200));
  const std::string info = Info(s_file);
  EXPECT_EQ(info.find("Attribute name:\t 'B'"), std::string::npos) << info;
  ExpectVolumeSound(__LINE__);
}

// A full record makes room by converting its largest resident value (one
// of at least 5/16 of the record); every value still reads as written.
// A full record of short values only is split instead.
TEST_F(NtfsPlacement, AFullRecordConvertsItsLargestValueOrIsSplit) {
  BaseFileRecordImpl& file = Open(s_file);
  const std::u16string p = U("p"), q = U("q"), r = U("r");
  const std::string pValue = Pattern('p', 340), qValue = Pattern('q', 190), rValue = Pattern('r', 8);
  {
    ntfs::attribute_t sp(file.Insert(resizer::kAttrData, p.data(), 1, true), ntfs::attribute_eliminator_t{&file});
    ntfs::attribute_t sq(file.Insert(resizer::kAttrData, q.data(), 1, true), ntfs::attribute_eliminator_t{&file});
    ntfs::attribute_t sr(file.Insert(resizer::kAttrData, r.data(), 1, true), ntfs::attribute_eliminator_t{&file});
    ASSERT_TRUE(sp && sq && sr);
    Write(*sp, pValue);
    Write(*sq, qValue);
    Write(*sr, rValue);
    ASSERT_EQ(sp->Header()->nonResident, 0);
    ASSERT_EQ(sq->Header()->nonResident, 0);
    ASSERT_LT(file.FreeSpace(file.Record()), 250u) << "the record is nearly full";
    // r's growth does not fit: p, the longest, leaves the record.
    const std::string grown = Pattern('R', 250);
    Write(*sr, grown);
    EXPECT_NE(sp->Header()->nonResident, 0);
    EXPECT_EQ(sq->Header()->nonResident, 0);
    EXPECT_EQ(sr->Header()->nonResident, 0);
    EXPECT_EQ(Read(*sp), pValue);
    EXPECT_EQ(Read(*sq), qValue);
    EXPECT_EQ(Read(*sr), grown);
  }
  Close(file);
  driver->Flush();
  Unmount();
  EXPECT_EQ(Cat(s_file, "p"), pValue);
  EXPECT_EQ(Cat(s_file, "q"), qValue);
  EXPECT_EQ(Cat(s_file, "r"), Pattern('R', 250));
  ExpectVolumeSound(__LINE__);

  // Short values only: nothing can be moved or converted, so the record
  // is split; its tail goes to an extension record behind a new list.
  ASSERT_EQ(Testing::RunShell("cp " + s_clean + " " + image), 0);
  disk = Testing::FileDisk::Open(image, 512);
  driver = std::make_unique<NTFSDriver>(disk.get(), 0, disk->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0);
  std::vector<std::string> values;
  std::uint64_t extension = 0;
  {
    BaseFileRecordImpl& again = Open(s_file);
    std::vector<ntfs::attribute_t> streams;
    for (char c = 'a'; again.FreeSpace(again.Record()) >= 200; ++c) {
      const std::u16string name(1, static_cast<char16_t>(c));
      streams.emplace_back(again.Insert(resizer::kAttrData, name.data(), 1, true), ntfs::attribute_eliminator_t{&again});
      ASSERT_TRUE(streams.back());
      values.push_back(Pattern(c, 150));
      Write(*streams.back(), values.back());
    }
    ASSERT_EQ(again.GetAttributeList(), nullptr);
    values.front() = Pattern('z', 150 + again.FreeSpace(again.Record()) + 8);
    Write(*streams.front(), values.front());
    const ntfs::attribute_list_t* list = again.GetAttributeList();
    ASSERT_NE(list, nullptr) << "the split made a list";
    const std::vector<std::string> order = Order(again);
    EXPECT_EQ(std::count(order.begin(), order.end(), "32:"), 1) << "one list";
    // The first record stays, and nothing of type 0x20 or below moved.
    for (auto it = list->begin(); it != list->end(); ++it) {
      if (it->reference.recordLow.Get() == s_file) continue;
      extension = it->reference.recordLow.Get();
      EXPECT_GT(it->type.Get(), resizer::kAttrAttributeList);
    }
    EXPECT_NE(extension, 0u);
    for (std::size_t i = 0; i < streams.size(); ++i) EXPECT_EQ(Read(*streams[i]), values[i]) << i;
    streams.clear();
    Close(again);
  }
  driver->Flush();
  Unmount();
  for (std::size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(Cat(s_file, std::string(1, static_cast<char>('a' + i))), values[i]) << i;
  const std::string info = Info(s_file);
  EXPECT_NE(info.find("$ATTRIBUTE_LIST"), std::string::npos) << info;
  ExpectVolumeSound(__LINE__);

  // Every stream removed again: the emptied extension record is freed.
  disk = Testing::FileDisk::Open(image, 512);
  driver = std::make_unique<NTFSDriver>(disk.get(), 0, disk->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0);
  {
    BaseFileRecordImpl& again = Open(s_file);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::u16string name(1, static_cast<char16_t>('a' + i));
      Attribute* stream = again.Find(resizer::kAttrData, name.data(), 1);
      ASSERT_NE(stream, nullptr) << i;
      EXPECT_EQ(again.Remove(stream, true), nullptr);
    }
    Close(again);
  }
  EXPECT_FALSE(driver->GetMft().RecordInUse(extension));
  driver->Flush();
  Unmount();
  EXPECT_EQ(Cat(s_file, "a"), "<none>");
  EXPECT_EQ(Testing::Capture("ntfscat -i " + std::to_string(s_file) + " " + image), "small file\n");
  ExpectVolumeSound(__LINE__);
}

// Two values grown a cluster at a time in turn get one run per cluster:
// the first outgrows its record, is moved into an extension record of its
// own, and then needs further extents there. The bytes written read back
// as ntfscat shows them, and the cluster accounting holds. Shrunk to 0,
// the later extents go with their records.
TEST_F(NtfsPlacement, AValueOfManyRunsMovesOutTakesFurtherExtentsAndShrinksBack) {
  constexpr std::uint64_t kClusters = 420;
  const std::u16string x = U("x");
  std::string value;
  {
    BaseFileRecordImpl& file = Open(s_file);
    BaseFileRecordImpl& other = Open(s_posix);
    ntfs::attribute_t sx(file.Insert(resizer::kAttrData, x.data(), 1, false), ntfs::attribute_eliminator_t{&file});
    ntfs::attribute_t sy(other.Insert(resizer::kAttrData, x.data(), 1, false), ntfs::attribute_eliminator_t{&other});
    ASSERT_TRUE(sx && sy);
    ASSERT_NE(sx->Header()->nonResident, 0);
    for (std::uint64_t k = 1; k <= kClusters; ++k) {
      ASSERT_EQ(sx->SetSize(k * 4096, true), k * 4096) << k;
      ASSERT_EQ(sy->SetSize(k * 4096, true), k * 4096) << k;
    }
    value = Pattern('v', static_cast<std::size_t>(kClusters * 4096));
    Write(*sx, value);
    EXPECT_EQ(Read(*sx), value);
    const ntfs::attribute_list_t* list = file.GetAttributeList();
    ASSERT_NE(list, nullptr);
    std::size_t extents = 0;
    for (auto it = list->begin(); it != list->end(); ++it)
      if (it->type.Get() == resizer::kAttrData && it->nameLength == 1) {
        ++extents;
        EXPECT_NE(it->reference.recordLow.Get(), s_file) << "the value left the base record";
      }
    EXPECT_GE(extents, 2u);
    sx.reset();
    sy.reset();
    Close(other);
    Close(file);
  }
  driver->Flush();
  Unmount();
  EXPECT_EQ(Cat(s_file, "x"), value);
  EXPECT_EQ(Cat(s_posix, "x"), std::string(static_cast<std::size_t>(kClusters * 4096), '\0'));
  EXPECT_EQ(Testing::Capture("ntfscat -i " + std::to_string(s_file) + " " + image), "small file\n");
  ExpectVolumeSound(__LINE__);

  // Shrunk back to 0: the later extents go with their records.
  disk = Testing::FileDisk::Open(image, 512);
  driver = std::make_unique<NTFSDriver>(disk.get(), 0, disk->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0);
  std::vector<std::uint64_t> records;
  {
    BaseFileRecordImpl& file = Open(s_file);
    ntfs::attribute_t sx(file.Find(resizer::kAttrData, x.data(), 1), ntfs::attribute_eliminator_t{&file});
    ASSERT_TRUE(sx);
    for (auto it = file.GetAttributeList()->begin(); it != file.GetAttributeList()->end(); ++it)
      if (it->type.Get() == resizer::kAttrData && it->startVcn.Get() != 0) records.push_back(it->reference.recordLow.Get());
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(CodeOf([&] { EXPECT_EQ(sx->SetSize(0, true), 0u); }), 0u);
    EXPECT_EQ(sx->Size(), 0u);
    sx.reset();
    Close(file);
  }
  for (const std::uint64_t r : records) EXPECT_FALSE(driver->GetMft().RecordInUse(r)) << r;
  driver->Flush();
  Unmount();
  EXPECT_EQ(Cat(s_file, "x").size(), 0u);
  ExpectVolumeSound(__LINE__);
}

// A file name value as the caller of DeleteLink gives it: the stored one
// with another name.
std::vector<unsigned char> NameLike(Attribute& stored, const std::string& name, unsigned char space) {
  std::vector<unsigned char> value(static_cast<std::size_t>(stored.Size()));
  EXPECT_EQ(stored.Read(0, value.size(), value.data()), value.size());
  value.resize(resizer::kFileNameHeaderSize + 2 * name.size());
  auto& head = *reinterpret_cast<resizer::NTFSFileName*>(value.data());
  head.nameLength = static_cast<unsigned char>(name.size());
  head.nameSpace = space;
  for (std::size_t i = 0; i < name.size(); ++i)
    Common::StoreLE16(value.data() + resizer::kFileNameHeaderSize + 2 * i, static_cast<unsigned char>(name[i]));
  return value;
}

// Two POSIX links that differ only in case: the exact one goes. A Win32
// name takes its DOS partner along, and the link count drops by 2.
TEST_F(NtfsPlacement, DeleteLinkTakesTheExactNameAndTheDosPartner) {
  {
    BaseFileRecordImpl& file = Open(s_posix);
    ntfs::attribute_t first(file.Find(resizer::kAttrFileName, nullptr, 0), ntfs::attribute_eliminator_t{&file});
    ASSERT_TRUE(first);
    const std::vector<unsigned char> name = NameLike(*first, "ABC", 0);
    first.reset();
    const auto removed = file.DeleteLink(reinterpret_cast<const resizer::NTFSFileName*>(name.data()));
    EXPECT_EQ(removed.first, u"ABC");
    EXPECT_EQ(removed.second, u"");
    EXPECT_EQ(file.Record().linkCount.Get(), 1);
    Close(file);
  }
  {
    BaseFileRecordImpl& file = Open(s_long);
    ntfs::attribute_t first(file.Find(resizer::kAttrFileName, nullptr, 0), ntfs::attribute_eliminator_t{&file});
    ASSERT_TRUE(first);
    // Found under case folding when no exact name exists.
    const std::vector<unsigned char> name = NameLike(*first, "LongFileName.TXT", 1);
    first.reset();
    const auto removed = file.DeleteLink(reinterpret_cast<const resizer::NTFSFileName*>(name.data()));
    EXPECT_EQ(removed.first, u"longfilename.txt");
    EXPECT_EQ(removed.second, u"LONGFI~1.TXT");
    EXPECT_EQ(file.Record().linkCount.Get(), 0);
    // A name that is not there is damage.
    EXPECT_EQ(CodeOf([&] { file.DeleteLink(reinterpret_cast<const resizer::NTFSFileName*>(name.data())); }),
              File::kCorrupted);
    Close(file);
  }
  driver->Flush();
  Unmount();
  const std::string posix = Info(s_posix);
  EXPECT_NE(posix.find("'abc'"), std::string::npos) << posix;
  EXPECT_EQ(posix.find("'ABC'"), std::string::npos) << posix;
  EXPECT_NE(posix.find("Number of Hard Links:\t 1"), std::string::npos) << posix;
  const std::string longName = Testing::Capture("ntfsinfo -v -i " + std::to_string(s_long) + " " + image + " 2>&1");
  EXPECT_EQ(longName.find("Namespace:\t\t DOS"), std::string::npos) << longName;
  EXPECT_EQ(longName.find("Namespace:\t\t Win32"), std::string::npos) << longName;
  EXPECT_NE(longName.find("Number of Hard Links:\t 0"), std::string::npos) << longName;
}

// Remove of an attribute opened twice with "only if last" changes nothing;
// a new link with CreateLink counts and reads back.
TEST_F(NtfsPlacement, RemoveWaitsForTheLastUserAndCreateLinkCounts) {
  BaseFileRecordImpl& file = Open(s_file);
  const std::u16string s = U("s");
  ntfs::attribute_t one(file.Insert(resizer::kAttrData, s.data(), 1, true), ntfs::attribute_eliminator_t{&file});
  ASSERT_TRUE(one);
  ntfs::attribute_t two(file.Find(resizer::kAttrData, s.data(), 1), ntfs::attribute_eliminator_t{&file});
  ASSERT_EQ(one.get(), two.get());
  const std::vector<unsigned char> before(file.RecordBytes(), file.RecordBytes() + file.RecordSize());
  EXPECT_EQ(file.Remove(one.get(), true), one.get());
  EXPECT_EQ(std::memcmp(before.data(), file.RecordBytes(), before.size()), 0);
  // Without the flag the removal waits for the last close.
  EXPECT_EQ(file.Remove(one.release(), false), nullptr);
  EXPECT_NE(file.Find(resizer::kAttrData, s.data(), 1), nullptr) << "still there while open";
  file.Close(two.get());
  two.reset();
  EXPECT_EQ(file.Find(resizer::kAttrData, s.data(), 1), nullptr);

  ntfs::attribute_t first(file.Find(resizer::kAttrFileName, nullptr, 0), ntfs::attribute_eliminator_t{&file});
  const std::vector<unsigned char> name = NameLike(*first, "second.txt", 0);
  first.reset();
  file.CreateLink(reinterpret_cast<const resizer::NTFSFileName*>(name.data()), static_cast<std::uint16_t>(name.size()));
  EXPECT_EQ(file.Record().linkCount.Get(), 2);
  Close(file);
  driver->Flush();
  Unmount();
  const std::string info = Info(s_file);
  EXPECT_NE(info.find("'second.txt'"), std::string::npos) << info;
  EXPECT_NE(info.find("Number of Hard Links:\t 2"), std::string::npos) << info;
  EXPECT_EQ(Cat(s_file, "s"), "<none>");
}


// 200 named streams on one file: the file takes extension records and an
// attribute list (which itself leaves the record), ntfscat reads every
// stream, and once they are all removed again the emptied extension
// records are free.
TEST_F(NtfsPlacement, TwoHundredStreamsTakeExtensionRecordsAndGiveThemBack) {
  constexpr int kStreams = 200;
  auto name = [](int i) { return Testing::Cat("s", std::to_string(i)); };
  std::vector<std::uint64_t> extensions;
  {
    BaseFileRecordImpl& file = Open(s_file);
    for (int i = 0; i < kStreams; ++i) {
      const std::u16string n = U(name(i));
      ntfs::attribute_t stream(file.Insert(resizer::kAttrData, n.data(), static_cast<std::uint32_t>(n.size()), true),
                               ntfs::attribute_eliminator_t{&file});
      ASSERT_TRUE(stream) << i;
      Write(*stream, Pattern(static_cast<char>('A' + i % 50), 20 + i % 7));
    }
    const ntfs::attribute_list_t* list = file.GetAttributeList();
    ASSERT_NE(list, nullptr);
    for (auto it = list->begin(); it != list->end(); ++it)
      if (it->reference.recordLow.Get() != s_file &&
          std::find(extensions.begin(), extensions.end(), it->reference.recordLow.Get()) == extensions.end())
        extensions.push_back(it->reference.recordLow.Get());
    EXPECT_GE(extensions.size(), 2u);
    Close(file);
  }
  driver->Flush();
  Unmount();
  for (int i = 0; i < kStreams; i += 13)
    EXPECT_EQ(Cat(s_file, name(i)), Pattern(static_cast<char>('A' + i % 50), 20 + i % 7)) << i;
  EXPECT_EQ(Cat(s_file, name(kStreams - 1)), Pattern(static_cast<char>('A' + (kStreams - 1) % 50), 20 + (kStreams - 1) % 7));
  const std::string info = Info(s_file);
  EXPECT_NE(info.find("$ATTRIBUTE_LIST"), std::string::npos);
  ExpectVolumeSound(__LINE__);

  disk = Testing::FileDisk::Open(image, 512);
  driver = std::make_unique<NTFSDriver>(disk.get(), 0, disk->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0);
  {
    BaseFileRecordImpl& file = Open(s_file);
    for (int i = 0; i < kStreams; ++i) {
      const std::u16string n = U(name(i));
      Attribute* stream = file.Find(resizer::kAttrData, n.data(), static_cast<std::uint32_t>(n.size()));
      ASSERT_NE(stream, nullptr) << i;
      EXPECT_EQ(file.Remove(stream, true), nullptr) << i;
    }
    // The records that held only streams are free; the ones the list
    // still names hold the file's other attributes (a split may have
    // moved its name there).
    std::vector<std::uint64_t> named;
    if (const ntfs::attribute_list_t* list = file.GetAttributeList())
      for (auto it = list->begin(); it != list->end(); ++it) named.push_back(it->reference.recordLow.Get());
    Close(file);
    // An emptied record goes at the file's last close.
    std::size_t freed = 0;
    for (const std::uint64_t r : extensions) {
      const bool stillNamed = std::find(named.begin(), named.end(), r) != named.end();
      EXPECT_EQ(driver->GetMft().RecordInUse(r), stillNamed) << r;
      if (!stillNamed) ++freed;
    }
    EXPECT_GE(freed, extensions.size() - 1);
  }
  driver->Flush();
  Unmount();
  EXPECT_EQ(Cat(s_file, name(0)), "<none>");
  EXPECT_EQ(Testing::Capture("ntfscat -i " + std::to_string(s_file) + " " + image), "small file\n");
  ExpectVolumeSound(__LINE__);
}

// A resident value whose non-resident form is longer than its record and
// the free space together (a long name, a short value): it leaves its
// place and is inserted anew, the record making room once more. Inserted
// last, with nothing to split off behind it, the record splits before it
// (the split used to find no place there and the growth ended in 0x40004).
// A growth that fails leaves the value resident as it was, instead of
// losing it with its record; either way every value reads back and the
// list names every attribute.
TEST_F(NtfsPlacement, AConvertedValueLongerThanItsPlaceIsInsertedAnewOrKept) {
  for (const char letter : {'0', 'N'}) {
    SCOPED_TRACE(letter);
    // '0' sorts before the short streams, so a split can take them away;
    // 'N' sorts last, where nothing is left to split off behind it but
    // itself.
    const bool fits = letter == '0';
    ASSERT_EQ(Testing::RunShell("cp " + s_clean + " " + image), 0);
    disk = Testing::FileDisk::Open(image, 512);
    driver = std::make_unique<NTFSDriver>(disk.get(), 0, disk->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0);
    const std::string longName(255, letter);
    const std::u16string long16 = U(longName);
    const std::string longValue = Pattern('n', 8);
    std::vector<std::string> values;
    {
      BaseFileRecordImpl& file = Open(s_file);
      ntfs::attribute_t named(file.Insert(resizer::kAttrData, long16.data(), 255, true),
                              ntfs::attribute_eliminator_t{&file});
      ASSERT_TRUE(named);
      Write(*named, longValue);
      std::vector<ntfs::attribute_t> streams;
      for (char c = 'a'; file.FreeSpace(file.Record()) >= 48; ++c) {
        const std::u16string n(1, static_cast<char16_t>(c));
        streams.emplace_back(file.Insert(resizer::kAttrData, n.data(), 1, true), ntfs::attribute_eliminator_t{&file});
        ASSERT_TRUE(streams.back());
        const std::size_t room = file.FreeSpace(file.Record());
        values.push_back(Pattern(c, std::min<std::size_t>(room > 40 ? room - 40 : 0, 150)));
        Write(*streams.back(), values.back());
      }
      // The last one takes what is left but a few bytes, so the longer form
      // of the long-named value does not fit where it is.
      const std::uint32_t left = file.FreeSpace(file.Record());
      if (left >= 16) {
        values.back() += Pattern('z', (left - 8) / 8 * 8);
        Write(*streams.back(), values.back());
      }
      ASSERT_LT(file.FreeSpace(file.Record()), 40u);
      ASSERT_EQ(named->Header()->nonResident, 0);
      const std::string grown = Pattern('A', values.front().size() + 64);
      const unsigned int code = CodeOf([&] { Write(*streams.front(), grown); });
      if (code == 0) {
        values.front() = grown;
        EXPECT_NE(named->Header()->nonResident, 0) << "the long-named value went into clusters";
      } else {
        EXPECT_EQ(code, File::kDiskFull);
        EXPECT_EQ(named->Header()->nonResident, 0) << "the long-named value stayed";
      }
      if (!fits) {
        EXPECT_EQ(code, 0u);
        EXPECT_NE(file.GetAttributeList(), nullptr) << "the record was split before the long-named value";
      }
      EXPECT_EQ(Read(*named), longValue);
      for (std::size_t i = 0; i < streams.size(); ++i) EXPECT_EQ(Read(*streams[i]), values[i]) << i;
      streams.clear();
      named.reset();
      Close(file);
    }
    driver->Flush();
    Unmount();
    EXPECT_EQ(Cat(s_file, longName), longValue);
    for (std::size_t i = 0; i < values.size(); ++i)
      EXPECT_EQ(Cat(s_file, std::string(1, static_cast<char>('a' + i))), values[i]) << i;
    EXPECT_EQ(Testing::Capture("ntfscat -i " + std::to_string(s_file) + " " + image), "small file\n");
    ExpectVolumeSound(__LINE__);
  }
}

// The operations of the FaultyDisk rows: a split of f.txt's record (short
// streams until the record is full, then the first one grown), and a move
// of a non-resident stream with a long name (584 bytes, so it may leave)
// out of a full record. Each leaves values that ntfscat should show.
struct Change {
  const char* name;
  std::function<void(NTFSDriver&, std::uint64_t, std::vector<std::pair<std::string, std::string>>&)> run;
};

void SplitRecord(NTFSDriver& driver, std::uint64_t number, std::vector<std::pair<std::string, std::string>>& values) {
  BaseFileRecordImpl& file = driver.GetFileRecordsManager().Open(number);
  std::unique_ptr<ntfs::BaseFileRecord, ntfs::file_record_eliminator_t> hold(&file, ntfs::file_record_eliminator_t{&driver});
  std::vector<ntfs::attribute_t> streams;
  for (char c = 'a'; file.FreeSpace(file.Record()) >= 200; ++c) {
    const std::u16string name(1, static_cast<char16_t>(c));
    streams.emplace_back(file.Insert(resizer::kAttrData, name.data(), 1, true), ntfs::attribute_eliminator_t{&file});
    if (!streams.back()) throw Common::Error(COMMON_LOCATION, File::kDiskFull, "no stream");
    values.emplace_back(std::string(1, c), Pattern(c, 150));
    if (streams.back()->Write(0, 150, values.back().second.data()) != 150)
      throw Common::Error(COMMON_LOCATION, File::kWriteError, "short");
  }
  values.front().second = Pattern('z', 150 + file.FreeSpace(file.Record()) + 8);
  const std::string& grown = values.front().second;
  if (streams.front()->Write(0, grown.size(), grown.data()) != grown.size())
    throw Common::Error(COMMON_LOCATION, File::kWriteError, "short");
  if (file.GetAttributeList() == nullptr) throw Common::Error(COMMON_LOCATION, File::kCorrupted, "no split");
}

void MoveAttribute(NTFSDriver& driver, std::uint64_t number, std::vector<std::pair<std::string, std::string>>& values) {
  BaseFileRecordImpl& file = driver.GetFileRecordsManager().Open(number);
  std::unique_ptr<ntfs::BaseFileRecord, ntfs::file_record_eliminator_t> hold(&file, ntfs::file_record_eliminator_t{&driver});
  const std::string longName(255, 'L');
  const std::u16string name16 = U(longName);
  ntfs::attribute_t big(file.Insert(resizer::kAttrData, name16.data(), 255, false), ntfs::attribute_eliminator_t{&file});
  if (!big || big->Header()->attrLength.Get() < 320) throw Common::Error(COMMON_LOCATION, File::kCorrupted, "not movable");
  values.emplace_back(longName, Pattern('M', 5000));
  if (big->Write(0, 5000, values.back().second.data()) != 5000)
    throw Common::Error(COMMON_LOCATION, File::kWriteError, "short");
  const std::u16string s = U("s");
  ntfs::attribute_t small(file.Insert(resizer::kAttrData, s.data(), 1, true), ntfs::attribute_eliminator_t{&file});
  if (!small) throw Common::Error(COMMON_LOCATION, File::kDiskFull, "no stream");
  values.emplace_back("s", Pattern('s', file.FreeSpace(file.Record()) + 64));
  const std::string& grown = values.back().second;
  if (small->Write(0, grown.size(), grown.data()) != grown.size())
    throw Common::Error(COMMON_LOCATION, File::kWriteError, "short");
  const auto* base = reinterpret_cast<const unsigned char*>(&file.Record());
  const auto* at = reinterpret_cast<const unsigned char*>(big->Header());
  if (file.GetAttributeList() == nullptr || (at >= base && at < base + file.RecordSize()))
    throw Common::Error(COMMON_LOCATION, File::kCorrupted, "not moved");
}

// A disk that fails one transfer, for each transfer along a split and
// along a move (from the first one after the mount to the last one of the
// flush): the failure reaches the caller, or else the change is all there;
// the files the change did not touch read back unchanged.
TEST_F(NtfsPlacement, AFailedTransferAlongASplitOrAMoveReachesTheCaller) {
  Unmount();
  const Change changes[] = {{"split", SplitRecord}, {"move", MoveAttribute}};
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    unsigned int first = 0, last = 0, failures = 0, runs = 0;
    for (unsigned int n = 0; n == 0 || n <= last; n = n == 0 ? first : n + std::max(1u, (last - first) / 24)) {
      SCOPED_TRACE(n);
      ASSERT_EQ(Testing::RunShell("cp " + s_clean + " " + image), 0);
      std::vector<std::pair<std::string, std::string>> values;
      bool failed = false;
      {
        std::unique_ptr<Testing::FileDisk> file = Testing::FileDisk::Open(image, 512);
        Testing::FaultyDisk faulty(file.get());
        try {
          NTFSDriver mounted(&faulty, 0, file->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0);
          if (n == 0) first = faulty.Calls() + 1;
          if (n != 0) faulty.FailCall(n);
          change.run(mounted, s_file, values);
          mounted.Flush();
          if (n == 0) last = faulty.Calls();
        } catch (const Common::Error& error) {
          failed = true;
          if (n == 0) FAIL() << "the change fails on a sound disk: " << error.GetCode();
        }
      }
      if (n == 0) {
        ASSERT_GT(last, first);
      }
      EXPECT_EQ(Testing::Capture("ntfscat -i " + std::to_string(s_posix) + " " + image + " 2>/dev/null"), "linked\n");
      EXPECT_EQ(Testing::Capture("ntfscat -i " + std::to_string(s_long) + " " + image + " 2>/dev/null"), "long\n");
      if (n != 0) {
        ++runs;
        if (failed) ++failures;
      }
      if (!failed) {
        // No error seen: then the change must be whole.
        for (const auto& [name, value] : values) EXPECT_EQ(Cat(s_file, name), value) << name;
        ExpectVolumeSound(__LINE__);
      }
    }
    // A transfer that fails is not passed over in silence (a failed read
    // of a buffer that is written whole anyway may be).
    EXPECT_GE(failures * 2, runs) << failures << " of " << runs;
  }
}

}  // namespace
