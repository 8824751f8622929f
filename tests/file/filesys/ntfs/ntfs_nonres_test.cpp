// Values in clusters, read and written through ntfs::NonresAttribute over a
// volume mkntfs made and ntfs-3g filled (make_ntfs_nonres_volume.sh): every
// value equals ntfscat's, extent chains equal ntfsinfo's, the tables loaded
// at mount, the cluster bitmap against ntfsinfo and ntfscluster, damaged
// records and tables, and in-place writes checked by ntfsfix, ntfsresize
// and ntfscat.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_attribute.h"
#include "file/filesys/ntfs/ntfs_attribute_list.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_file_record.h"
#include "file/filesys/ntfs/ntfs_mft.h"
#include "file/filesys/ntfs/ntfs_tables.h"
#include "testing/fdisk_disks.h"
#include "testing/guest_vm.h"
#include "testing/temp_dir.h"
#include "testing/thrown_code.h"
#include "tests/file/filesys/ntfs/ntfs_test_volume.h"
#include "tests/resizer/ntfs/ntfsinfo_extents.h"

namespace ntfs_nonres_test {

using ntfs::Attribute;
using ntfs::NTFSDriver;

constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kCluster = 4096;

using Testing::CodeOf;

class AllowWrites : public ntfs::WritePreparation {
 public:
  void Prepare(NTFSDriver&) override {}
};

struct Mounted {
  std::unique_ptr<Testing::FileDisk> disk;
  std::unique_ptr<NTFSDriver> driver;
  ntfs::FileRecordsManager& Records() { return driver->GetFileRecordsManager(); }
};

Mounted Mount(const std::string& image) {
  Mounted m;
  m.disk = Testing::FileDisk::Open(image, kSector);
  m.driver = std::make_unique<NTFSDriver>(m.disk.get(), 0, m.disk->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0);
  m.driver->SetWritePreparation(std::make_unique<AllowWrites>());
  return m;
}

std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The unnamed $DATA of a record, open while the object lives.
class Data {
 public:
  Data(Mounted& m, std::uint64_t number) : m_records(m.Records()), m_record(m_records.Open(number)) {
    m_data = m_record.Find(resizer::kAttrData, nullptr, 0);
  }
  ~Data() {
    m_record.Close(m_data);
    m_records.Close(m_record);
  }
  Attribute* operator->() const { return m_data; }
  Attribute* get() const { return m_data; }
  ntfs::BaseFileRecordImpl& Record() const { return m_record; }

 private:
  ntfs::FileRecordsManager& m_records;
  ntfs::BaseFileRecordImpl& m_record;
  Attribute* m_data = nullptr;
};

std::vector<unsigned char> ReadAll(Attribute& a) {
  std::vector<unsigned char> out(static_cast<std::size_t>(a.Size()));
  EXPECT_EQ(a.Read(0, out.size(), out.data()), out.size());
  return out;
}

std::string Check(const std::string& image) {
  int status = -1;
  const std::string out = Testing::Capture("ntfsfix -n " + image + " 2>&1", &status);
  return status == 0 && out.find("FAILED") == std::string::npos ? "" : out;
}

class NtfsNonres : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"ntfsfix", "ntfscat", "ntfsinfo", "ntfscluster", "ntfsresize", "ntfsls"}), "")
        << "these come with the ntfs-3g package";
    if (s_made.empty()) s_made = CachedVolume();
    ASSERT_FALSE(s_made.empty());
    image = dir.Join("volume.img");
    ASSERT_EQ(Testing::RunShell("cp " + s_made + " " + image), 0);
  }

  // The fixture takes seconds (1,400 files through FUSE): it is made once
  // per build directory, and made again when the script changes.
  static std::string CachedVolume() {
    return NtfsDriverTest::MadeOnceVolume("ntfs-nonres", "make_ntfs_nonres_volume.sh",
                                          " " + std::to_string(kSector) + " " + std::to_string(kCluster),
                                          {"mkntfs", "ntfs-3g"});
  }

  std::uint64_t Inode(const std::string& path) const {
    const std::string out = Testing::Capture("ntfsinfo -F '" + path + "' " + image + " 2>/dev/null | head -1");
    const auto at = out.find("Inode ");
    EXPECT_NE(at, std::string::npos) << path;
    return at == std::string::npos ? 0 : std::stoull(out.substr(at + 6));
  }
  std::vector<unsigned char> Cat(const std::string& path) const {
    return Bytes(Testing::Capture("ntfscat " + image + " '" + path + "' 2>/dev/null"));
  }
  std::vector<unsigned char> CatInode(std::uint64_t n) const {
    return Bytes(Testing::Capture("ntfscat -i " + std::to_string(n) + " " + image + " 2>/dev/null"));
  }

  // Where byte `offset` of record n lies in the image.
  std::size_t RecordByte(std::uint64_t n, std::uint32_t offset) const {
    const NtfsDriverTest::Image img(image);
    const std::uint64_t at = n * img.recordSize + offset;
    const auto run = img.mft.find_for(at / img.cluster);
    return static_cast<std::size_t>((run->lcn + (at / img.cluster - run->vcn)) * img.cluster + at % img.cluster);
  }
  // Record n of the image as in memory, and the offset of its first
  // attribute of the type.
  std::vector<unsigned char> Record(std::uint64_t n) const {
    const NtfsDriverTest::Image img(image);
    std::vector<unsigned char> bytes = img.RawRecord(n);
    EXPECT_TRUE(resizer::UnpatchRecord(bytes.data(), resizer::kNTFSFileUsaOffset, img.recordSize));
    return bytes;
  }
  static std::uint32_t AttributeAt(const std::vector<unsigned char>& record, std::uint32_t type) {
    std::uint32_t found = 0;
    std::uint32_t at = Common::LoadLE16(record.data() + 0x14);
    while (at + 8 <= record.size() && found == 0) {
      const std::uint32_t t = Common::LoadLE32(record.data() + at);
      if (t == resizer::kAttrEnd) break;
      if (t == type) found = at;
      at += Common::LoadLE32(record.data() + at + 4);
    }
    EXPECT_NE(found, 0u) << std::hex << type;
    return found;
  }
  // Overwrites bytes of record n in the image; none may be one of the
  // words the update sequence keeps at each 512-byte end.
  void PatchRecord(std::uint64_t n, std::uint32_t offset, const std::vector<unsigned char>& bytes) const {
    for (std::uint32_t k = 0; k < bytes.size(); ++k) ASSERT_LT((offset + k) % 512, 510u) << "patch over a USA word";
    const std::size_t at = RecordByte(n, offset);
    std::FILE* f = std::fopen(image.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, static_cast<long>(at), SEEK_SET);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  void PatchImage(std::uint64_t at, const std::vector<unsigned char>& bytes) const {
    std::FILE* f = std::fopen(image.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, static_cast<long>(at), SEEK_SET);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  static std::vector<unsigned char> Le64(std::uint64_t v) {
    std::vector<unsigned char> b(8);
    Common::StoreLE64(b.data(), v);
    return b;
  }

  static std::string s_made;
  Testing::TempDir dir;
  std::string image;
};

std::string NtfsNonres::s_made;

TEST_F(NtfsNonres, EveryValueReadsAsNtfscatShowsItAndItsExtentsAsNtfsinfoListsThem) {
  struct Case {
    const char* path;
    const char* what;
  };
  const Case cases[] = {
      {"/empty.bin", "0 bytes"},
      {"/one.bin", "one cluster"},
      {"/seven.bin", "7 clusters and a part"},
      {"/holes.bin", "hundreds of runs in extents of three records, through a non-resident attribute list"},
      {"/linked.txt", "resident data of a file with an attribute list"},
      {"/filler.bin", "a long run"},
      {"/$AttrDef", "system file"},
      {"/$UpCase", "system file"},
      {"/$Bitmap", "system file"},
  };
  std::map<std::string, std::uint64_t> inodes;
  for (const Case& c : cases) inodes[c.path] = Inode(c.path);
  Mounted m = Mount(image);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + ": " + c.what);
    const std::uint64_t n = inodes[c.path];
    const std::vector<unsigned char> expected = Cat(c.path);
    Data data(m, n);
    ASSERT_NE(data.get(), nullptr);
    EXPECT_EQ(data->Size(), expected.size());
    EXPECT_EQ(ReadAll(*data.get()), expected);
    // Around the cache, whole sectors, into an unaligned buffer.
    const std::uint64_t rounded = (expected.size() + kSector - 1) / kSector * kSector;
    std::vector<unsigned char> raw(static_cast<std::size_t>(rounded) + 1);
    EXPECT_EQ(data->ReadNoCache(0, rounded, raw.data() + 1), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), raw.begin() + 1));
    // A piece crossing cluster ends.
    if (expected.size() > 5000) {
      std::vector<unsigned char> piece(5000);
      EXPECT_EQ(data->Read(1000, 5000, piece.data()), 5000u);
      EXPECT_TRUE(std::equal(piece.begin(), piece.end(), expected.begin() + 1000));
    }
    // A read past the end gives nothing; one reaching past it stops there.
    unsigned char byte = 0;
    EXPECT_EQ(data->Read(expected.size(), 1, &byte), 0u);
    auto* non = dynamic_cast<ntfs::NonresAttribute*>(data.get());
    if (non == nullptr) continue;
    // The extents of the chain and their runs, as ntfsinfo lists them.
    std::vector<NtfsTest::Extent> listed;
    for (const auto& [key, extent] : NtfsTest::NtfsinfoExtents(image, n))
      if (std::get<1>(key) == resizer::kAttrData && extent.nonResident) listed.push_back(extent);
    std::sort(listed.begin(), listed.end(),
              [](const NtfsTest::Extent& a, const NtfsTest::Extent& b) { return a.lowestVcn < b.lowestVcn; });
    std::size_t k = 0;
    for (ntfs::NonresAttribute* extent = non; extent != nullptr; extent = extent->GetNextAttribute(), ++k) {
      ASSERT_LT(k, listed.size());
      NtfsTest::Runs runs;
      for (const ntfs::Run& run : extent->Runs())
        runs.push_back({run.IsSparse() ? NtfsTest::kHole : run.lcn, run.length});
      EXPECT_EQ(runs, listed[k].runs) << "extent " << k;
      EXPECT_EQ(resizer::ExtentVcn(*extent->Header()), listed[k].lowestVcn);
    }
    EXPECT_EQ(k, listed.size());
    if (std::string(c.path) == "/holes.bin") {
      EXPECT_EQ(k, 3u);
    }
    // The whole value counts as data, and its first sector is its first
    // run's.
    ntfs::AllocationMap map;
    EXPECT_EQ(data->GetAllocationMap(0, ~0ull, map), expected.size());
    if (!expected.empty()) {
      EXPECT_EQ(map, (ntfs::AllocationMap{{0, expected.size()}}));
      EXPECT_EQ(data->GetStartSector(), listed[0].runs[0].first * (kCluster / kSector));
      EXPECT_EQ(data->GetSector(0), data->GetStartSector());
      // A sector of the last extent: its run's place on the volume.
      const NtfsTest::Extent& last = listed.back();
      const std::uint64_t position = (last.lowestVcn + 0) * kCluster + 700;
      if (position < expected.size() && last.runs[0].first != NtfsTest::kHole) {
        EXPECT_EQ(data->GetSector(position), last.runs[0].first * (kCluster / kSector) + 1);
      }
    }
    EXPECT_EQ(CodeOf([&] { data->GetSector(expected.size()); }), File::kEof);
  }
}

TEST_F(NtfsNonres, AValueInitializedOnlyInPartReadsZerosPastTheInitializedSize) {
  const std::uint64_t n = Inode("/seven.bin");
  const std::vector<unsigned char> record = Record(n);
  const std::uint32_t data = AttributeAt(record, resizer::kAttrData);
  // Initialized to 5000 bytes of 28,795: ntfs-3g reads zeros after it.
  PatchRecord(n, data + 56, Le64(5000));
  const std::vector<unsigned char> expected = Cat("/seven.bin");
  ASSERT_EQ(expected.size(), 7u * kCluster + 123);
  ASSERT_TRUE(std::all_of(expected.begin() + 5000, expected.end(), [](unsigned char b) { return b == 0; }));
  Mounted m = Mount(image);
  auto value = std::make_unique<Data>(m, n);
  auto* non = dynamic_cast<ntfs::NonresAttribute*>(value->get());
  ASSERT_NE(non, nullptr);
  EXPECT_EQ(non->InitedSize(), 5000u);
  EXPECT_EQ(ReadAll(*non), expected);
  std::vector<unsigned char> raw(8 * kCluster, 0xEE);
  EXPECT_EQ(non->ReadNoCache(0, raw.size(), raw.data()), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), raw.begin()));
  // A read from below the initialized size to above it.
  std::vector<unsigned char> piece(200);
  EXPECT_EQ(non->Read(4900, 200, piece.data()), 200u);
  EXPECT_TRUE(std::equal(piece.begin(), piece.end(), expected.begin() + 4900));

  // A write past the initialized size fills the gap with zeros and moves
  // the initialized size to its end.
  const std::vector<unsigned char> bytes(300, 0x5A);
  EXPECT_EQ(non->Write(9000, bytes.size(), bytes.data()), bytes.size());
  EXPECT_EQ(non->InitedSize(), 9300u);
  value.reset();
  m.driver.reset();
  std::vector<unsigned char> now = expected;
  std::fill(now.begin() + 9000, now.begin() + 9300, 0x5A);
  EXPECT_EQ(Cat("/seven.bin"), now);
  EXPECT_EQ(Check(image), "");
  int status = -1;
  const std::string resize = Testing::Capture("ntfsresize --info --force --no-progress-bar " + image + " 2>&1", &status);
  EXPECT_EQ(status, 0) << resize;
}

TEST_F(NtfsNonres, ValuesAreOverwrittenInPlaceCachedAndUncached) {
  const std::uint64_t holes = Inode("/holes.bin");
  const std::uint64_t seven = Inode("/seven.bin");
  std::vector<unsigned char> expectHoles = Cat("/holes.bin");
  std::vector<unsigned char> expectSeven = Cat("/seven.bin");
  {
    Mounted m = Mount(image);
    Data a(m, holes);
    // Cached, across the end of the first extent into the second one,
    // ending inside a cluster of old data that must stay.
    auto* first = dynamic_cast<ntfs::NonresAttribute*>(a.get());
    ASSERT_NE(first, nullptr);
    ntfs::NonresAttribute* second = first->GetNextAttribute();
    ASSERT_NE(second, nullptr);
    const std::uint64_t boundary = resizer::ExtentVcn(*second->Header()) * kCluster;
    std::vector<unsigned char> bytes(3 * kCluster + 77);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    const std::uint64_t at = boundary - kCluster - 5;
    EXPECT_EQ(a->Write(at, bytes.size(), bytes.data()), bytes.size());
    std::copy(bytes.begin(), bytes.end(), expectHoles.begin() + static_cast<std::ptrdiff_t>(at));
    // Uncached, whole sectors from an aligned buffer, in the third extent.
    ntfs::NonresAttribute* third = second->GetNextAttribute();
    ASSERT_NE(third, nullptr);
    alignas(4096) static unsigned char sectors[3 * kSector];
    std::memset(sectors, 0xC3, sizeof sectors);
    const std::uint64_t sectorAt = resizer::ExtentVcn(*third->Header()) * kCluster + 2 * kSector;
    EXPECT_EQ(a->WriteNoCache(sectorAt, sizeof sectors, sectors), sizeof sectors);
    std::fill(expectHoles.begin() + static_cast<std::ptrdiff_t>(sectorAt),
              expectHoles.begin() + static_cast<std::ptrdiff_t>(sectorAt + sizeof sectors), 0xC3);
    // The cache serves what was written around it.
    EXPECT_EQ(ReadAll(*a.get()), expectHoles);
    // Unaligned uncached writes are refused.
    EXPECT_EQ(CodeOf([&] { a->WriteNoCache(1, kSector, sectors); }), File::kWriteError);
    EXPECT_EQ(CodeOf([&] { a->WriteNoCache(0, kSector, sectors + 1); }), File::kWriteError);

    // Within the last cluster, past the data size: the value grows inside
    // its allocation, the new bytes between read as zeros.
    Data b(m, seven);
    EXPECT_EQ(b->Write(expectSeven.size() + 10, 5, "abcde"), 5u);
    expectSeven.resize(expectSeven.size() + 10, 0);
    for (char ch : std::string("abcde")) expectSeven.push_back(static_cast<unsigned char>(ch));
    EXPECT_EQ(b->Size(), expectSeven.size());
    m.driver->Flush();
  }
  EXPECT_EQ(Check(image), "");
  int status = -1;
  const std::string resize = Testing::Capture("ntfsresize --info --force --no-progress-bar " + image + " 2>&1", &status);
  EXPECT_EQ(status, 0) << resize;
  EXPECT_EQ(CatInode(holes), expectHoles);
  EXPECT_EQ(CatInode(seven), expectSeven);
}

TEST_F(NtfsNonres, ValuesGrowAndShrinkByClustersAndResidentValuesLeaveTheirRecord) {
  const std::uint64_t seven = Inode("/seven.bin");
  const std::uint64_t holes = Inode("/holes.bin");
  const std::uint64_t text = Inode("/small.txt");
  std::vector<unsigned char> expectSeven = Cat("/seven.bin");
  std::vector<unsigned char> expectHoles = Cat("/holes.bin");
  const std::uint64_t holesClusters = (expectHoles.size() + kCluster - 1) / kCluster;
  std::vector<unsigned char> expectText = Cat("/small.txt");
  const std::string info = Testing::Capture("ntfsinfo -m " + image + " 2>/dev/null");
  const std::uint64_t free = std::stoull(info.substr(info.find("Free Clusters:") + 14));
  try {
    Mounted m = Mount(image);
    {
      // Grown by 20 clusters and a part: the new runs join the run list.
      Data b(m, seven);
      std::vector<unsigned char> bytes(20 * kCluster + 99);
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i % 251);
      EXPECT_EQ(b->Write(expectSeven.size(), bytes.size(), bytes.data()), bytes.size());
      expectSeven.insert(expectSeven.end(), bytes.begin(), bytes.end());
      EXPECT_EQ(b->Size(), expectSeven.size());
      EXPECT_EQ(b->SizeOnDisk(), (expectSeven.size() + kCluster - 1) / kCluster * kCluster);
      // A write of nothing past the end extends the value with zeros.
      EXPECT_EQ(b->Write(expectSeven.size() + 3 * kCluster, 0, nullptr), 0u);
      expectSeven.resize(expectSeven.size() + 3 * kCluster, 0);
      EXPECT_EQ(b->Size(), expectSeven.size());
    }
    {
      // Shrunk by 5 clusters and a part inside its last extent: those
      // clusters go back and the extent's run list is cut.
      Data c(m, holes);
      const std::uint64_t size = expectHoles.size() - 5 * kCluster - 100;
      EXPECT_EQ(c->SetSize(size, false), size);
      expectHoles.resize(static_cast<std::size_t>(size));
      EXPECT_EQ(c->SizeOnDisk(), (size + kCluster - 1) / kCluster * kCluster);
      EXPECT_EQ(ReadAll(*c.get()), expectHoles);
    }
    {
      // A resident value that outgrows its record moves into clusters.
      Data t(m, text);
      ASSERT_NE(dynamic_cast<ntfs::ResAttribute*>(t.get()), nullptr);
      std::vector<unsigned char> bytes(3000, 0x42);
      EXPECT_EQ(t->Write(expectText.size(), bytes.size(), bytes.data()), bytes.size());
      expectText.insert(expectText.end(), bytes.begin(), bytes.end());
      EXPECT_NE(static_cast<ntfs::ResAttribute*>(t.get())->Converted(), nullptr);
      EXPECT_EQ(t->Header()->nonResident, 1);
      EXPECT_EQ(ReadAll(*t.get()), expectText);
    }
    m.driver->Flush();
  } catch (const Common::Error& e) {
    FAIL() << std::hex << e.GetCode() << " at " << e.GetLocation();
  }
  EXPECT_EQ(Check(image), "");
  int status = -1;
  const std::string resize = Testing::Capture("ntfsresize --info --force --no-progress-bar " + image + " 2>&1", &status);
  EXPECT_EQ(status, 0) << resize;
  EXPECT_EQ(CatInode(seven), expectSeven);
  EXPECT_EQ(CatInode(holes), expectHoles);
  EXPECT_EQ(CatInode(text), expectText);
  const std::string after = Testing::Capture("ntfsinfo -m " + image + " 2>/dev/null");
  // seven.bin and small.txt took clusters, holes.bin gave some back.
  const std::uint64_t grown = (expectSeven.size() + kCluster - 1) / kCluster - 8;
  const std::uint64_t given = holesClusters - (expectHoles.size() + kCluster - 1) / kCluster;
  EXPECT_EQ(std::stoull(after.substr(after.find("Free Clusters:") + 14)), free - grown - 1 + given);
}

TEST_F(NtfsNonres, AValueThatCannotLeaveItsRecordOnAFullVolumeStaysAsItWas) {
  const std::uint64_t text = Inode("/small.txt");
  const std::vector<unsigned char> expectText = Cat("/small.txt");
  {
    Mounted m = Mount(image);
    ntfs::ClusterAllocator& clusters = m.driver->GetClusterAllocator();
    std::uint32_t obtained = 0;
    const auto all = clusters.Allocate(0x7FFFFFFF, &obtained, false);
    EXPECT_EQ(clusters.Available(), 0u);
    Data t(m, text);
    std::vector<unsigned char> bytes(3000, 0x42);
    EXPECT_EQ(CodeOf([&] { t->Write(expectText.size(), bytes.size(), bytes.data()); }), File::kDiskFull);
    EXPECT_EQ(t->Header()->nonResident, 0);
    EXPECT_EQ(ReadAll(*t.get()), expectText);
    clusters.Free(all);
  }
  EXPECT_EQ(Check(image), "");
  EXPECT_EQ(CatInode(text), expectText);
}

TEST_F(NtfsNonres, TheClusterBitmapCountsAsNtfsinfoAndAllocatesFreeClusters) {
  const std::string info = Testing::Capture("ntfsinfo -m " + image + " 2>/dev/null");
  const auto at = info.find("Free Clusters:");
  ASSERT_NE(at, std::string::npos);
  const std::uint64_t free = std::stoull(info.substr(at + 14));
  std::vector<ntfs::Bitmap::Extent> taken;
  {
    Mounted m = Mount(image);
    ntfs::ClusterAllocator& clusters = m.driver->GetClusterAllocator();
    EXPECT_EQ(clusters.Available(), free);
    long long total = 0, bytesFree = 0, available = 0;
    m.driver->GetDriveSize(total, bytesFree, available);
    EXPECT_EQ(total, static_cast<long long>(m.driver->TotalSectors()) * kSector);
    EXPECT_EQ(bytesFree, static_cast<long long>(free) * kCluster);
    EXPECT_EQ(available, bytesFree);
    std::uint32_t obtained = 0;
    taken = clusters.Allocate(40, &obtained, false);
    EXPECT_EQ(obtained, 40u);
    EXPECT_EQ(clusters.Available(), free - 40);
    // Asking for more than is free hands out what there is.
    std::vector<ntfs::Bitmap::Extent> rest = clusters.Allocate(static_cast<std::uint32_t>(free), &obtained, false);
    EXPECT_EQ(obtained, free - 40);
    for (const auto& e : rest) EXPECT_LT(e.first + e.second, m.driver->ClusterCount() + 1);
    clusters.Free(rest);
    EXPECT_EQ(clusters.Available(), free - 40);
    m.driver->Flush();
  }
  // What was free before (ntfscluster finds no owner) was handed out, and
  // is now marked used on the disk: ntfsinfo counts 40 fewer.
  std::uint64_t count = 0;
  for (const auto& [first, length] : taken) {
    count += length;
    const std::string owners = Testing::Capture("ntfscluster -c " + std::to_string(first) + "-" +
                                                std::to_string(first + length - 1) + " " + s_made + " 2>&1");
    EXPECT_NE(owners.find("no inode found"), std::string::npos) << first << "+" << length << "\n" << owners;
  }
  EXPECT_EQ(count, 40u);
  const std::string after = Testing::Capture("ntfsinfo -m " + image + " 2>/dev/null");
  EXPECT_EQ(std::stoull(after.substr(after.find("Free Clusters:") + 14)), free - 40);
  // Given back, the volume is as it was.
  {
    Mounted m = Mount(image);
    m.driver->GetClusterAllocator().Free(taken);
  }
  EXPECT_EQ(Testing::RunShell("cmp -s " + image + " " + s_made), 0);
}

TEST_F(NtfsNonres, TheTablesLoadAtMountAndNamesCompareThroughTheUpcaseTable) {
  Mounted m = Mount(image);
  const ntfs::UpcaseTable& upcase = m.driver->GetUpcaseTable();
  EXPECT_EQ(upcase.Length(), 65536u);
  EXPECT_EQ(upcase.Upcase(u'a'), u'A');
  EXPECT_EQ(upcase.Upcase(u'\u00e9'), u'\u00c9');
  EXPECT_EQ(upcase.Upcase(u'\u0436'), u'\u0416');
  const ntfs::AttrDefinition* bitmap = m.driver->FindAttrDef(resizer::kAttrBitmap);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_GE(bitmap->minimumSize, 8u);
  const ntfs::AttrDefinition* name = m.driver->FindAttrDef(resizer::kAttrFileName);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->minimumSize, 68u);
  EXPECT_EQ(name->maximumSize, 578u);
  EXPECT_NE(name->flags & ntfs::AttrDefinition::kMustBeResident, 0u);
  EXPECT_EQ(m.driver->FindAttrDef(0x1234), nullptr);

  ntfs::NamesCollator names(upcase);
  auto compare = [&](const std::u16string& a, const std::u16string& b, bool exact) {
    return names.Compare(a.data(), static_cast<std::uint32_t>(a.size()), b.data(),
                         static_cast<std::uint32_t>(b.size()), exact);
  };
  EXPECT_EQ(compare(u"abc", u"ABD", false), -1);
  EXPECT_EQ(compare(u"abc", u"ABC", false), 0);
  EXPECT_EQ(compare(u"abc", u"ABC", true), 1);
  EXPECT_EQ(compare(u"ab", u"ABC", false), -1);
  EXPECT_EQ(compare(u"abc", u"AB", false), 1);
}

TEST_F(NtfsNonres, MixedNamesSortAsNtfslsListsThem) {
  const std::vector<std::string> names = {"zeta",  "Alpha", "\xc3\xa9t\xc3\xa9",  "\xc3\x89tage", "beta",   "Zulu",
                                          "_under", "0digit", "\xd0\xb6\xd1\x83\xd0\xba", "\xd0\x90\xd0\xb1", "\xce\xb1\xce\xb2",
                                          "\xe6\x97\xa5\xe6\x9c\xac", "~tilde", "a", "B"};
  ASSERT_EQ(Testing::MissingPrograms({"mkntfs", "ntfs-3g", "iconv"}), "");
  const std::string img = dir.Join("names.img");
  const std::string mnt = dir.Join("mnt");
  std::string script = "set -e; truncate -s 8M " + img + "; mkntfs -q -F -Q " + img + " >/dev/null 2>&1; mkdir -p " +
                       mnt + "; ntfs-3g " + img + " " + mnt + "; mkdir " + mnt + "/d;";
  for (const std::string& n : names) script += " : > '" + mnt + "/d/" + n + "';";
  script += " umount " + mnt;
  ASSERT_EQ(Testing::RunShell(script), 0);
  // ntfsls lists the index in its own order.
  const std::string listed = Testing::Capture("ntfsls -p /d " + img + " 2>/dev/null");
  std::vector<std::string> oracle;
  std::size_t from = 0;
  while (from < listed.size()) {
    const std::size_t end = listed.find('\n', from);
    const std::string line = listed.substr(from, end - from);
    if (!line.empty() && line != "." && line != "..") oracle.push_back(line);
    if (end == std::string::npos) break;
    from = end + 1;
  }
  ASSERT_EQ(oracle.size(), names.size()) << listed;
  auto utf16 = [](const std::string& s) {
    const std::string hex = Testing::Capture("printf '%s' '" + s + "' | iconv -f UTF-8 -t UTF-16LE | od -An -v -tx2");
    std::u16string out;
    std::size_t at = 0;
    while (at < hex.size()) {
      while (at < hex.size() && (hex[at] == ' ' || hex[at] == '\n')) ++at;
      if (at >= hex.size()) break;
      out.push_back(static_cast<char16_t>(std::stoul(hex.substr(at, 4), nullptr, 16)));
      at += 4;
    }
    return out;
  };
  auto disk = Testing::FileDisk::Open(img, 512);
  NTFSDriver driver(disk.get(), 0, disk->GetMaxAbsSector() + 1, 9, nullptr, nullptr, 0);
  ntfs::NamesCollator collator(driver.GetUpcaseTable());
  std::vector<std::pair<std::u16string, std::string>> sorted;
  for (const std::string& n : names) sorted.emplace_back(utf16(n), n);
  std::sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
    return collator.Compare(a.first.data(), static_cast<std::uint32_t>(a.first.size()), b.first.data(),
                            static_cast<std::uint32_t>(b.first.size()), false) < 0;
  });
  std::vector<std::string> ours;
  for (const auto& [units, n] : sorted) ours.push_back(n);
  EXPECT_EQ(ours, oracle);
}

TEST_F(NtfsNonres, DamagedTablesRefuseTheMount) {
  const std::uint64_t upcase = resizer::kRecordUpCase;
  const std::vector<unsigned char> upRecord = Record(upcase);
  const std::uint32_t upData = AttributeAt(upRecord, resizer::kAttrData);
  const auto& upNon = *reinterpret_cast<const resizer::NTFSNonresAttr*>(upRecord.data() + upData);
  const ntfs::RunList upRuns(upRecord.data() + upData + upNon.runsOffset.Get(),
                             upNon.header.attrLength.Get() - upNon.runsOffset.Get(), 0, upNon.lastVcn.Get(), 1u << 20);
  const std::uint64_t upAt = upRuns[0].lcn * kCluster;
  const std::vector<unsigned char> defRecord = Record(resizer::kRecordAttrDef);
  const std::uint32_t defData = AttributeAt(defRecord, resizer::kAttrData);
  auto unit = [](char16_t c) { return std::vector<unsigned char>{static_cast<unsigned char>(c), static_cast<unsigned char>(c >> 8)}; };
  struct Case {
    const char* what;
    std::function<void()> patch;
  };
  const std::vector<Case> cases = {
      {"U+0061 maps to itself", [&] { PatchImage(upAt + 2 * 0x61, unit(0x61)); }},
      {"U+00E9 and U+00C9 map to each other",
       [&] {
         PatchImage(upAt + 2 * 0xE9, unit(0xC9));
         PatchImage(upAt + 2 * 0xC9, unit(0xE9));
       }},
      {"a unit other than 0 maps to 0", [&] { PatchImage(upAt + 2 * 0x4E00, unit(0)); }},
      {"$UpCase above 128 KiB",
       [&] {
         for (std::uint32_t field : {40u, 48u, 56u}) PatchRecord(upcase, upData + field, Le64(131072 + 2));
       }},
      {"$UpCase of odd length",
       [&] {
         PatchRecord(upcase, upData + 48, Le64(131071));
         PatchRecord(upcase, upData + 56, Le64(131071));
       }},
      {"$AttrDef of 161 bytes",
       [&] {
         PatchRecord(resizer::kRecordAttrDef, defData + 48, Le64(161));
         PatchRecord(resizer::kRecordAttrDef, defData + 56, Le64(161));
       }},
      {"$AttrDef above 64 KiB",
       [&] {
         for (std::uint32_t field : {40u, 48u, 56u}) PatchRecord(resizer::kRecordAttrDef, defData + field, Le64(65536 + 160));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Testing::RunShell("cp " + s_made + " " + image), 0);
    c.patch();
    auto disk = Testing::FileDisk::Open(image, kSector);
    EXPECT_EQ(CodeOf([&] { NTFSDriver d(disk.get(), 0, disk->GetMaxAbsSector() + 1, 8, nullptr, nullptr, 0); }),
              File::kCorrupted);
    EXPECT_EQ(MountNTFSFileSystemImplementation(disk.get(), 0, disk->GetMaxAbsSector() + 1, 8, nullptr, nullptr, 0),
              nullptr);
  }
  // Tables built from units apply the same checks.
  std::vector<char16_t> units(256);
  for (std::size_t c = 0; c < units.size(); ++c) units[c] = static_cast<char16_t>(c >= 'a' && c <= 'z' ? c - 32 : c);
  EXPECT_EQ(CodeOf([&] { ntfs::UpcaseTable t(units); }), 0u);
  units[0xE9] = 0xC9;
  EXPECT_EQ(CodeOf([&] { ntfs::UpcaseTable t(units); }), 0u);
  units[0xC9] = 0xE9;
  EXPECT_EQ(CodeOf([&] { ntfs::UpcaseTable t(units); }), File::kCorrupted);
  EXPECT_EQ(CodeOf([&] { ntfs::UpcaseTable t(std::vector<char16_t>{}); }), File::kCorrupted);
}

TEST_F(NtfsNonres, DamagedAttributesAndListsAreCorruptAndChangeNothing) {
  const std::uint64_t seven = Inode("/seven.bin");
  const std::uint64_t holes = Inode("/holes.bin");
  const std::uint64_t linked = Inode("/linked.txt");
  const std::vector<unsigned char> sevenRecord = Record(seven);
  const std::uint32_t sevenData = AttributeAt(sevenRecord, resizer::kAttrData);
  const std::uint32_t sevenFirst = Common::LoadLE16(sevenRecord.data() + 0x14);
  // The list of linked.txt lies in a cluster of its own.
  const std::vector<unsigned char> linkedRecord = Record(linked);
  const std::uint32_t list = AttributeAt(linkedRecord, resizer::kAttrAttributeList);
  ASSERT_EQ(linkedRecord[list + 8], 1) << "linked.txt's list is non-resident";
  const auto& listNon = *reinterpret_cast<const resizer::NTFSNonresAttr*>(linkedRecord.data() + list);
  const ntfs::RunList listRuns(linkedRecord.data() + list + listNon.runsOffset.Get(),
                               listNon.header.attrLength.Get() - listNon.runsOffset.Get(), 0, listNon.lastVcn.Get(),
                               1u << 20);
  const std::uint64_t listValue = listRuns[0].lcn * kCluster;
  const auto listSize = static_cast<std::uint32_t>(listNon.dataSize.Get());
  auto le16 = [](std::uint16_t v) { return std::vector<unsigned char>{static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)}; };
  auto le32 = [](std::uint32_t v) {
    std::vector<unsigned char> b(4);
    Common::StoreLE32(b.data(), v);
    return b;
  };
  struct Case {
    const char* what;
    std::uint64_t record;
    std::function<void()> patch;
    std::function<void(Mounted&)> use;
    // The byte of the image the error is placed at; 0 for none asked.
    std::uint64_t offset = 0;
  };
  // A list in clusters is placed at the record holding it.
  const std::uint64_t linkedAt = RecordByte(linked, 0);
  auto findData = [](std::uint64_t n) {
    return [n](Mounted& m) {
      ntfs::BaseFileRecordImpl& r = m.Records().Open(n);
      struct Closer {
        Mounted& m;
        ntfs::BaseFileRecordImpl& r;
        ~Closer() { m.Records().Close(r); }
      } closer{m, r};
      Attribute* a = r.Find(resizer::kAttrData, nullptr, 0);
      // Reached only when the lookup let the damage through.
      if (a != nullptr) {
        a->Size();
        r.Close(a);
      }
    };
  };
  auto openUnnamed = [](std::uint64_t n) {
    return [n](Mounted& m) {
      ntfs::BaseFileRecordImpl& r = m.Records().Open(n);
      struct Closer {
        Mounted& m;
        ntfs::BaseFileRecordImpl& r;
        ~Closer() { m.Records().Close(r); }
      } closer{m, r};
      std::unique_ptr<Attribute> a = r.OpenUnnamed(resizer::kAttrData);
      if (a) a->Size();
    };
  };
  // A later extent of holes.bin's $DATA, in an extension record its list
  // points into: the record, and where the extent's runs start in it. Its
  // damage is named by that record, not by the base record.
  std::uint64_t extension = 0;
  // Where in holes.bin's list the entry of its first $DATA extent lies.
  std::size_t firstEntry = ~std::size_t{0};
  {
    const std::vector<unsigned char> entries =
        Bytes(Testing::Capture("ntfscat -i " + std::to_string(holes) + " -a 0x20 " + image + " 2>/dev/null"));
    for (std::size_t at = 0; at + 32 <= entries.size();) {
      const std::uint16_t entryLength = Common::LoadLE16(entries.data() + at + 4);
      if (entryLength < 26) break;
      const std::uint64_t segment = Common::LoadLE64(entries.data() + at + 16) & 0xFFFFFFFFFFFFull;
      const bool data = Common::LoadLE32(entries.data() + at) == resizer::kAttrData;
      if (data && Common::LoadLE64(entries.data() + at + 8) == 0 && firstEntry == ~std::size_t{0}) firstEntry = at;
      if (data && Common::LoadLE64(entries.data() + at + 8) != 0 && segment != holes && extension == 0)
        extension = segment;
      at += entryLength;
    }
  }
  ASSERT_NE(firstEntry, ~std::size_t{0}) << "holes.bin's list names its first $DATA extent";
  const std::vector<unsigned char> holesRecord = Record(holes);
  const std::uint32_t holesList = AttributeAt(holesRecord, resizer::kAttrAttributeList);
  ASSERT_EQ(holesRecord[holesList + 8], 1) << "holes.bin's list is non-resident";
  const auto& holesListNon = *reinterpret_cast<const resizer::NTFSNonresAttr*>(holesRecord.data() + holesList);
  const ntfs::RunList holesListRuns(holesRecord.data() + holesList + holesListNon.runsOffset.Get(),
                                    holesListNon.header.attrLength.Get() - holesListNon.runsOffset.Get(), 0,
                                    holesListNon.lastVcn.Get(), 1u << 20);
  ASSERT_GT(holesListRuns[0].length * kCluster, firstEntry + 26) << "the entry lies in the list's first run";
  const std::uint64_t firstEntryAt = holesListRuns[0].lcn * kCluster + firstEntry;
  ASSERT_NE(extension, 0u) << "holes.bin keeps $DATA extents in extension records";
  const std::vector<unsigned char> extensionRecord = Record(extension);
  const std::uint32_t extent = AttributeAt(extensionRecord, resizer::kAttrData);
  const std::uint16_t extentRuns = Common::LoadLE16(extensionRecord.data() + extent + 32);
  const std::uint64_t extentLast = Common::LoadLE64(extensionRecord.data() + extent + 24);
  const std::uint64_t extentFirst = Common::LoadLE64(extensionRecord.data() + extent + 16);
  // Reads the last byte of the value: every extent is opened on the way.
  auto readEnd = [](std::uint64_t n) {
    return [n](Mounted& m) {
      ntfs::BaseFileRecordImpl& r = m.Records().Open(n);
      struct Closer {
        Mounted& m;
        ntfs::BaseFileRecordImpl& r;
        ~Closer() { m.Records().Close(r); }
      } closer{m, r};
      Attribute* a = r.Find(resizer::kAttrData, nullptr, 0);
      if (a != nullptr) {
        unsigned char byte = 0;
        a->Read(a->Size() - 1, 1, &byte);
        r.Close(a);
      }
    };
  };
  const std::vector<Case> cases = {
      {"runs of an extent in an extension record ending before its last VCN", extension,
       [&] { PatchRecord(extension, extent + 24, Le64(extentLast + 1000)); }, readEnd(holes),
       RecordByte(extension, extent + extentRuns)},
      {"sizes of a first extent that lies in an extension record", extension,
       [&] {
         // The list sends the first extent to the extension record's
         // extent (under an instance of its own), whose runs, moved to VCN
         // 0, stay whole; only its sizes (data above allocated) are damaged.
         PatchImage(firstEntryAt + 16, le32(static_cast<std::uint32_t>(extension)));
         PatchImage(firstEntryAt + 24, le16(0x7FFF));
         PatchRecord(extension, extent + 14, le16(0x7FFF));
         PatchRecord(extension, extent + 16, Le64(0));
         PatchRecord(extension, extent + 24, Le64(extentLast - extentFirst));
         PatchRecord(extension, extent + 40, Le64(kCluster));
         PatchRecord(extension, extent + 48, Le64(2 * kCluster));
         PatchRecord(extension, extent + 56, Le64(0));
       },
       findData(holes), RecordByte(extension, extent)},
      {"an attribute length of 0", seven, [&] { PatchRecord(seven, sevenFirst + 4, le32(0)); }, findData(seven),
       RecordByte(seven, sevenFirst)},
      {"an attribute running past the record", seven, [&] { PatchRecord(seven, sevenFirst + 4, le32(0x2000)); },
       findData(seven), RecordByte(seven, sevenFirst)},
      {"a name offset outside its attribute", seven,
       [&] {
         PatchRecord(seven, sevenData + 9, {1});
         PatchRecord(seven, sevenData + 10, le16(0x1F0));
       },
       findData(seven)},
      {"a list entry shorter than its header", linked, [&] { PatchImage(listValue + 4, le16(24)); },
       findData(linked), linkedAt},
      {"a list entry crossing the list's end", linked,
       [&] { PatchImage(listValue + 4, le16(static_cast<std::uint16_t>(listSize + 8))); }, findData(linked),
       linkedAt},
      {"a list entry whose name leaves it", linked,
       [&] {
         PatchImage(listValue + 6, {40});
         PatchImage(listValue + 7, {26});
       },
       findData(linked), linkedAt},
      {"a list entry repeated (walks in list order would come back to it)", linked,
       [&] { PatchImage(listValue + 96, Testing::ReadFile(image, listValue + 64, 32)); }, findData(linked),
       linkedAt},
      {"an encrypted list (its value's $EFS would be looked up through the list again)", linked,
       [&] { PatchRecord(linked, list + 12, le16(resizer::kAttrFlagEncrypted)); }, findData(linked), linkedAt},
      {"a list entry repeated under another sequence number (it opens the same attribute)", linked,
       [&] {
         std::vector<unsigned char> entry = Testing::ReadFile(image, listValue + 64, 32);
         entry[22] ^= 0x5A;
         PatchImage(listValue + 96, entry);
       },
       findData(linked), linkedAt},
      {"a first extent whose lowest VCN is not 0", seven, [&] { PatchRecord(seven, sevenData + 16, Le64(1)); },
       openUnnamed(seven)},
      {"an initialized size above the data size", seven,
       [&] { PatchRecord(seven, sevenData + 56, Le64(7 * kCluster + 124)); }, openUnnamed(seven)},
      {"a data size above the allocated size", seven,
       [&] {
         PatchRecord(seven, sevenData + 48, Le64(9 * kCluster));
         PatchRecord(seven, sevenData + 56, Le64(9 * kCluster));
       },
       findData(seven)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Testing::RunShell("cp " + s_made + " " + image), 0);
    c.patch();
    const std::string patched = dir.Join("patched.img");
    ASSERT_EQ(Testing::RunShell("cp " + image + " " + patched), 0);
    {
      Mounted m = Mount(image);
      Common::Error error;
      try {
        c.use(m);
      } catch (const Common::Error& e) {
        error = e;
      }
      EXPECT_EQ(error.GetCode(), File::kCorrupted) << Common::WStringToUtf8(error.GetText());
      if (c.offset != 0) {
        EXPECT_EQ(error.GetNumber("offset"), c.offset) << Common::WStringToUtf8(error.GetText());
      }
      EXPECT_EQ(error.GetNumber("MFT record"), c.record) << Common::WStringToUtf8(error.GetText());
    }
    EXPECT_EQ(Testing::RunShell("cmp -s " + image + " " + patched), 0) << "nothing changed";
  }
}

TEST_F(NtfsNonres, AttributeListsLoadFindAndSerialiseInNameOrder) {
  const std::uint64_t linked = Inode("/linked.txt");
  const std::uint64_t holes = Inode("/holes.bin");
  Mounted m = Mount(image);
  for (const std::uint64_t n : {linked, holes}) {
    ntfs::BaseFileRecordImpl& r = m.Records().Open(n);
    const ntfs::attribute_list_t* list = r.GetAttributeList();
    ASSERT_NE(list, nullptr) << n;
    // Every entry resolves, and enumeration visits each attribute once.
    std::size_t entries = 0;
    for (auto it = list->begin(); it != list->end(); ++it) ++entries;
    std::size_t visited = 0;
    std::size_t names = 0;
    for (Attribute* a = r.Next(nullptr); a != nullptr;) {
      ++visited;
      if (a->Header()->attrType.Get() == resizer::kAttrFileName) ++names;
      Attribute* next = r.Next(a);
      r.Close(a);
      a = next;
    }
    EXPECT_EQ(visited, entries);
    if (n == linked) {
      EXPECT_EQ(names, 41u);
    }
    // NextEx visits the $DATA of holes.bin once.
    std::size_t data = 0;
    for (Attribute* a = r.NextEx(nullptr); a != nullptr;) {
      if (a->Header()->attrType.Get() == resizer::kAttrData) ++data;
      Attribute* next = r.NextEx(a);
      r.Close(a);
      a = next;
    }
    EXPECT_EQ(data, 1u);
    r.ReadAllAttributesToNull();
    EXPECT_EQ(r.OpenAttributes(), 0u);
    m.Records().Close(r);
  }

  // A record that is no file (not in use, no name) does not open, and
  // stays closed.
  {
    std::uint64_t unused = ntfs::Mft::kFirstFreeRecord;
    while (m.driver->GetMft().RecordInUse(unused)) ++unused;
    const std::size_t held = m.Records().OpenRecords();
    EXPECT_EQ(CodeOf([&] { m.Records().Open(unused); }), File::kCorrupted);
    EXPECT_EQ(m.Records().OpenRecords(), held);
    EXPECT_FALSE(m.driver->GetMft().IsOpen(unused));
  }
  // An index is registered when it indexes what it should; the root is a
  // directory already, so nothing is written.
  {
    ntfs::BaseFileRecordImpl& root = m.Records().Open(resizer::kRecordRoot);
    const std::vector<unsigned char> before(root.RecordBytes(), root.RecordBytes() + root.RecordSize());
    root.RegisterIndex(u"$I30", 4, resizer::kAttrFileName);
    EXPECT_EQ(CodeOf([&] { root.RegisterIndex(u"$I30", 4, resizer::kAttrData); }), File::kCorrupted);
    EXPECT_EQ(CodeOf([&] { root.RegisterIndex(u"$X", 2, resizer::kAttrFileName); }), File::kCorrupted);
    EXPECT_EQ(std::vector<unsigned char>(root.RecordBytes(), root.RecordBytes() + root.RecordSize()), before);
    EXPECT_EQ(root.OpenAttributes(), 0u);
    m.Records().Close(root);
  }
  // Room-making may move lists and large attribute records only.
  {
    ntfs::BaseFileRecordImpl& r = m.Records().Open(linked);
    for (ntfs::Attribute* a = r.Next(nullptr); a != nullptr;) {
      const resizer::NTFSAttrHeader& h = *a->Header();
      const bool expected = h.attrType.Get() == resizer::kAttrAttributeList || h.attrLength.Get() >= 1024 * 5 / 16;
      EXPECT_EQ(r.AttributeMoveable(reinterpret_cast<const resizer::NTFSFileRecord&>(*r.RecordBytes()), h), expected);
      ntfs::Attribute* next = r.Next(a);
      r.Close(a);
      a = next;
    }
    m.Records().Close(r);
  }

  // Serialised: types ascending, names folded then exact, then VCN; the
  // padding zeroed.
  ntfs::attribute_list_t list;
  auto entry = [](std::uint32_t type, const std::u16string& name, std::uint64_t vcn) {
    std::vector<unsigned char> bytes(26 + 2 * name.size(), 0);
    auto* e = reinterpret_cast<resizer::NTFSAttrListRecord*>(bytes.data());
    e->type.Set(type);
    e->entryLength.Set(static_cast<std::uint16_t>(bytes.size()));
    e->nameLength = static_cast<unsigned char>(name.size());
    e->nameOffset = 26;
    e->startVcn.Set(vcn);
    std::memcpy(bytes.data() + 26, name.data(), 2 * name.size());
    return bytes;
  };
  for (const auto& e : {entry(0x80, u"", 0), entry(0x10, u"", 0), entry(0x80, u"b", 0), entry(0x80, u"A", 0),
                        entry(0x80, u"a", 0), entry(0x80, u"data", 40), entry(0x80, u"data", 0)})
    list.insert(reinterpret_cast<const resizer::NTFSAttrListRecord*>(e.data()));
  EXPECT_EQ(list.data_size(), 32u * 5 + 40 * 2);
  std::vector<unsigned char> out(list.data_size(), 0xEE);
  list.data(out.data(), ntfs::AttributeNamesCollator(m.driver->GetUpcaseTable()));
  std::vector<std::pair<std::uint32_t, std::u16string>> order;
  for (std::size_t at = 0; at < out.size();) {
    const auto& e = *reinterpret_cast<const resizer::NTFSAttrListRecord*>(out.data() + at);
    std::u16string name(e.nameLength, u'\0');
    std::memcpy(name.data(), out.data() + at + e.nameOffset, 2 * name.size());
    order.emplace_back(e.type.Get(), name + (e.startVcn.Get() != 0 ? u"@40" : u""));
    // The bytes after the name, up to the next entry, are zero.
    for (std::size_t k = 26 + 2 * name.size(); k < e.entryLength.Get(); ++k) EXPECT_EQ(out[at + k], 0) << at + k;
    at += e.entryLength.Get();
  }
  const std::vector<std::pair<std::uint32_t, std::u16string>> expected = {
      {0x10, u""}, {0x80, u""}, {0x80, u"A"}, {0x80, u"a"}, {0x80, u"b"}, {0x80, u"data"}, {0x80, u"data@40"}};
  EXPECT_EQ(order, expected);
  // Lookups: by name exactly, by reference and instance.
  EXPECT_NE(list.find(0x80, u"data", 4, 40, nullptr, nullptr), list.end());
  EXPECT_EQ(list.find(0x80, u"Data", 4, 40, nullptr, nullptr), list.end());
  EXPECT_EQ(list.find(0x80, u"data", 4, 41, nullptr, nullptr), list.end());
  EXPECT_TRUE(list.remove(list.find(0x10, nullptr, 0, 0, nullptr, nullptr)));
  EXPECT_EQ(list.begin()->type.Get(), 0x80u);
  EXPECT_FALSE(list.remove(list.end()));
  // Loading stops at the end marker; size 0 loads nothing.
  ntfs::attribute_list_t again;
  std::vector<unsigned char> bytes = entry(0x30, u"", 0);
  bytes.resize(32, 0);
  Common::StoreLE16(bytes.data() + 4, 32);
  bytes.insert(bytes.end(), {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3});
  again.load(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  EXPECT_EQ(again.data_size(), 32u);
  ntfs::attribute_list_t none;
  none.load(bytes.data(), 0);
  EXPECT_TRUE(none.empty());
}

}  // namespace
