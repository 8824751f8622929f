// $MFT and its record bitmap grown past the clusters they have, over a
// volume whose free clusters lie in short pieces: each piece $MFT takes is
// a run of its own, until record 0 is full and the MFT's $DATA is cut after
// the first 16 records' runs, the rest going into record 15. ntfs-3g's
// tools read the result, and ntfs-3g itself mounts it and adds a file.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_attribute.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_file_record.h"
#include "file/filesys/ntfs/ntfs_mft.h"
#include "file/filesys/ntfs/ntfs_tables.h"
#include "testing/cat.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "testing/thrown_code.h"

namespace ntfs_mft_growth_test {

using ntfs::BaseFileRecordImpl;
using ntfs::NTFSDriver;

using Testing::CodeOf;

struct Shape {
  unsigned int cluster;
  unsigned int free;  // clusters left for the pieces
  const char* size;
  bool third;  // grown until $MFT needs a second extension record
};

class NtfsMftGrowth : public ::testing::TestWithParam<Shape> {
 protected:
  static void SetUpTestSuite() {
    s_dir = new Testing::TempDir();
    s_missing = Testing::MissingPrograms({"mkntfs", "ntfs-3g", "ntfsinfo", "ntfscat", "ntfsfix", "ntfsls",
                                          "ntfsresize"});
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }

  // A fresh volume (clusters of `cluster` bytes, about `free` clusters
  // free in pieces of two) for this test.
  void MakeVolume(unsigned int cluster, unsigned int free, const std::string& size) {
    ASSERT_EQ(s_missing, "");
    image = s_dir->Join("volume" + std::to_string(cluster) + ".img");
    const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/make_ntfs_mft_volume.sh");
    ASSERT_EQ(Testing::RunShell(script + " " + image + " " + std::to_string(cluster) + " " + std::to_string(free) + " " +
                                size + " >/dev/null 2>&1"),
              0)
        << "make_ntfs_mft_volume.sh failed (needs root and /dev/fuse)";
    Mount();
  }
  void Mount() {
    disk = Testing::FileDisk::Open(image, 512);
    driver = std::make_unique<NTFSDriver>(disk.get(), 0, disk->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0);
  }
  void Unmount() {
    driver.reset();
    disk.reset();
  }
  void TearDown() override { Unmount(); }

  // Makes a record and lets it go again (it stays in use).
  resizer::NTFSFileReference CreateRecord() {
    resizer::NTFSFileReference reference{};
    BaseFileRecordImpl& record = driver->GetFileRecordsManager().Create(reference);
    driver->GetFileRecordsManager().Close(record);
    return reference;
  }

  // Record 0's $ATTRIBUTE_LIST, or null.
  const resizer::NTFSAttrHeader* MftList() {
    return ntfs::FindUnnamedAttribute(driver->GetMft().Open(0), driver->MftRecordSize(),
                                      resizer::kAttrAttributeList);
  }
  const resizer::NTFSNonresAttr& MftData() {
    return *reinterpret_cast<const resizer::NTFSNonresAttr*>(
        ntfs::FindUnnamedAttribute(driver->GetMft().Open(0), driver->MftRecordSize(), resizer::kAttrData));
  }

  std::string Run(const std::string& command, int* status = nullptr) {
    return Testing::Capture(command + " 2>&1", status);
  }
  void ExpectVolumeSound(int line) {
    SCOPED_TRACE(line);
    int status = -1;
    const std::string fix = Run("ntfsfix -n " + image, &status);
    EXPECT_EQ(status, 0) << fix;
    EXPECT_EQ(fix.find("FAILED"), std::string::npos) << fix;
    EXPECT_EQ(Testing::NtfsAccountingFault(image), "");
  }

  static Testing::TempDir* s_dir;
  static std::string s_missing;
  std::string image;
  std::unique_ptr<Testing::FileDisk> disk;
  std::unique_ptr<NTFSDriver> driver;
};

Testing::TempDir* NtfsMftGrowth::s_dir = nullptr;
std::string NtfsMftGrowth::s_missing;

// Records are made until $MFT has grown by so many runs that record 0 is
// full: record 0 then keeps the runs of the first 16 records (32 clusters
// of 512 bytes, 4 of 4,096) and record 15, formatted afresh, holds the rest, behind an
// attribute list. More records still grow $MFT in record 15. ntfsinfo shows
// the extents, ntfscat reads $MFT whole through them, ntfs-3g mounts the
// volume and adds a file in a record past the cut, and our mount finds the
// records past the cut again.
TEST_P(NtfsMftGrowth, EnoughRecordsMakeTheMftTakeAnExtensionRecord) {
  const Shape shape = GetParam();
  MakeVolume(shape.cluster, shape.free, shape.size);
  const std::uint64_t keep = 16 * 1024 / shape.cluster;
  const std::uint64_t startRecords = driver->GetMft().RecordCount();
  std::vector<resizer::NTFSFileReference> made;
  while (MftList() == nullptr && made.size() < 3000) made.push_back(CreateRecord());
  ASSERT_NE(MftList(), nullptr) << made.size() << " records made, $MFT has " << driver->GetMft().RecordCount();
  const std::size_t atCut = made.size();
  EXPECT_GT(driver->GetMft().RecordCount(), startRecords + 100);
  // The base extent maps exactly the first 16 records.
  EXPECT_EQ(MftData().startVcn.Get(), 0u);
  EXPECT_EQ(MftData().lastVcn.Get(), keep - 1);
  {
    const resizer::NTFSFileRecord& fifteen = driver->GetMft().Open(15);
    EXPECT_EQ(resizer::Get(fifteen.baseRecord), 0u);
    EXPECT_EQ(fifteen.baseRecord.sequence.Get(), driver->GetMft().Open(0).sequenceNumber.Get());
    EXPECT_NE(fifteen.recordFlags.Get() & resizer::kRecordInUse, 0);
    const auto* extent = reinterpret_cast<const resizer::NTFSNonresAttr*>(
        ntfs::FindUnnamedAttribute(fifteen, driver->MftRecordSize(), resizer::kAttrData));
    ASSERT_NE(extent, nullptr);
    EXPECT_EQ(extent->startVcn.Get(), keep);
    EXPECT_EQ(extent->header.attrId.Get(), 0u);
    driver->GetMft().Close(15);
  }
  // Growth goes on behind the cut, in record 15, and once record 15 is
  // full in a record the MFT made ahead (its spare), never in one it would
  // have to make while growing.
  for (int i = 0; i < 40; ++i) made.push_back(CreateRecord());
  std::uint64_t third = 0;
  if (shape.third) {
    while (third == 0 && made.size() < 3000) {
      made.push_back(CreateRecord());
      ntfs::attribute_list_t list;
      const auto* head = reinterpret_cast<const resizer::NTFSResidentAttr*>(MftList());
      list.load(resizer::ResidentValue(head->header), head->valueLength.Get());
      for (auto it = list.begin(); it != list.end(); ++it)
        if (it->reference.recordLow.Get() != 0 && it->reference.recordLow.Get() != 15)
          third = it->reference.recordLow.Get();
    }
    ASSERT_NE(third, 0u) << made.size() << " records made";
    EXPECT_GT(third, 16u);
    const resizer::NTFSFileRecord& extension = driver->GetMft().Open(third);
    EXPECT_TRUE(resizer::Get(extension.baseRecord) == 0 && !resizer::IsNull(extension.baseRecord));
    driver->GetMft().Close(third);
    for (int i = 0; i < 20; ++i) made.push_back(CreateRecord());
  }
  const std::uint64_t records = driver->GetMft().RecordCount();
  const std::uint64_t last = made.back().recordLow.Get();
  EXPECT_GE(last, atCut);
  // Record numbers given out past the cut read back through the new runs.
  EXPECT_NE(driver->GetMft().Open(last).recordFlags.Get() & resizer::kRecordInUse, 0);
  driver->GetMft().Close(last);
  driver->Flush();
  Unmount();

  const std::string info = Run("ntfsinfo -v -i 0 " + image);
  EXPECT_NE(info.find("Dumping attribute $ATTRIBUTE_LIST"), std::string::npos) << info;
  EXPECT_NE(info.find("MFT reference:\t15 (0xf)"), std::string::npos) << info;
  std::ostringstream vcn;
  vcn << "Starting VCN:\t" << keep << " (0x" << std::hex << keep << ")";
  EXPECT_NE(info.find(vcn.str()), std::string::npos) << info;
  if (third != 0) {
    EXPECT_NE(info.find("from mft record " + std::to_string(third) + " "), std::string::npos) << info;
  }
  EXPECT_NE(info.find("Data size:\t\t " + std::to_string(records * 1024)), std::string::npos) << info;
  // $MFT whole, through every extent, with our last record where we put it.
  const std::string mft = Run("ntfscat -i 0 " + image);
  ASSERT_EQ(mft.size(), records * 1024);
  EXPECT_EQ(mft.substr(last * 1024, 4), "FILE");
  EXPECT_EQ(Run("ntfscat " + image + " keep.txt"), "kept as it is\n");
  ExpectVolumeSound(__LINE__);

  // Our mount reads the extents from record 15 again and grows the last
  // one further; then the made records go.
  Mount();
  EXPECT_EQ(driver->GetMft().RecordCount(), records);
  for (int i = 0; i < 12; ++i) made.push_back(CreateRecord());
  EXPECT_GT(driver->GetMft().RecordCount(), records);
  const std::uint64_t after = made.back().recordLow.Get();
  EXPECT_NE(driver->GetMft().Open(after).recordFlags.Get() & resizer::kRecordInUse, 0);
  driver->GetMft().Close(after);
  for (const resizer::NTFSFileReference& reference : made) driver->GetMft().Delete(reference);
  EXPECT_FALSE(driver->GetMft().RecordInUse(last));
  EXPECT_FALSE(driver->GetMft().RecordInUse(after));
  driver->Flush();
  Unmount();
  ExpectVolumeSound(__LINE__);

  // ntfs-3g takes the volume as it is and adds a file, in a record the
  // cut's extent maps.
  const std::string mnt = s_dir->Join("mnt");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + mnt + " && ntfs-3g " + image + " " + mnt + " && echo new >" + mnt +
                              "/new.txt && umount " + mnt),
            0);
  EXPECT_NE(Run("ntfsls " + image).find("new.txt"), std::string::npos);
  EXPECT_EQ(Run("ntfscat " + image + " new.txt"), "new\n");
  ExpectVolumeSound(__LINE__);
}

class NtfsMftBitmap : public NtfsMftGrowth {};

// The record bitmap full to the end of its cluster: it takes a cluster from
// the volume and grows by 8 bytes, and $MFT grows to the record past it.
// Afterwards the bits are as they were (the new record deleted again);
// ntfsinfo shows the bitmap's second cluster and the tools find the volume
// sound.
TEST_F(NtfsMftBitmap, TheRecordBitmapTakesAClusterWhenItsOwnIsFull) {
  ASSERT_EQ(s_missing, "");
  image = s_dir->Join("bitmap.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 16M " + image + " && mkntfs -q -F -Q -s 512 -c 512 " + image +
                              " >/dev/null 2>&1"),
            0);
  Mount();
  ntfs::Mft& mft = driver->GetMft();
  std::vector<unsigned char> original(8);
  {
    BaseFileRecordImpl& zero = driver->GetFileRecordsManager().Open(0);
    ntfs::attribute_t bitmap(zero.Find(resizer::kAttrBitmap, nullptr, 0), ntfs::attribute_eliminator_t{&zero});
    ASSERT_TRUE(bitmap);
    ASSERT_EQ(bitmap->Size(), 8u);
    ASSERT_EQ(bitmap->Read(0, 8, original.data()), 8u);
    // Every bit the cluster holds taken.
    const std::vector<unsigned char> full(512, 0xFF);
    ASSERT_EQ(bitmap->Write(0, full.size(), full.data()), full.size());
    bitmap.reset();
    driver->GetFileRecordsManager().Close(zero);
  }
  ASSERT_EQ(mft.BitmapBits(), 4096u);
  resizer::NTFSFileReference reference{};
  ASSERT_NE(mft.Create(reference), nullptr);
  EXPECT_EQ(reference.recordLow.Get(), 4096u);
  EXPECT_EQ(mft.BitmapBits(), 4096u + 64);
  EXPECT_EQ(mft.RecordCount(), 4097u);
  mft.Close(reference);
  // The bits as they were, and the new record gone again.
  {
    BaseFileRecordImpl& zero = driver->GetFileRecordsManager().Open(0);
    ntfs::attribute_t bitmap(zero.Find(resizer::kAttrBitmap, nullptr, 0), ntfs::attribute_eliminator_t{&zero});
    std::vector<unsigned char> back(512, 0);
    std::memcpy(back.data(), original.data(), original.size());
    ASSERT_EQ(bitmap->Write(0, back.size(), back.data()), back.size());
    bitmap.reset();
    driver->GetFileRecordsManager().Close(zero);
  }
  EXPECT_TRUE(mft.RecordInUse(4096));
  mft.Delete(reference);
  EXPECT_FALSE(mft.RecordInUse(4096));
  driver->Flush();
  Unmount();
  const std::string info = Run("ntfsinfo -v -i 0 " + image);
  const std::size_t at = info.find("Dumping attribute $BITMAP");
  ASSERT_NE(at, std::string::npos) << info;
  EXPECT_NE(info.find("Allocated size:\t\t 1024 (0x400)", at), std::string::npos) << info.substr(at);
  EXPECT_NE(info.find("Data size:\t\t 520 (0x208)", at), std::string::npos) << info.substr(at);
  EXPECT_NE(info.find("Data size:\t\t " + std::to_string(4097 * 1024)), std::string::npos) << info;
  ExpectVolumeSound(__LINE__);
}

// A volume without a free cluster: $MFT cannot grow, a resident value
// cannot leave its record, and a record that must be split finds no
// record for its tail; each ends in 0x40004 with every value as it was.
// A non-resident value grows only as far as its clusters reach. The tools
// find the volume sound afterwards.
class NtfsFullVolume : public NtfsMftGrowth {};

TEST_F(NtfsFullVolume, EveryGrowthEndsInDiskFullAndNothingIsLost) {
  MakeVolume(512, 0, "4M");
  ASSERT_EQ(driver->GetClusterAllocator().Available(), 0u);
  ntfs::Mft& mft = driver->GetMft();
  // The records $MFT has clusters for are handed out; then none.
  const std::uint64_t allocated = MftData().allocatedSize.Get();
  std::vector<resizer::NTFSFileReference> made;
  unsigned int code = 0;
  while (code == 0 && made.size() < 500) code = CodeOf([&] { made.push_back(CreateRecord()); });
  EXPECT_EQ(code, File::kDiskFull);
  EXPECT_EQ(MftData().allocatedSize.Get(), allocated);
  EXPECT_EQ(mft.RecordCount(), allocated / 1024);
  EXPECT_FALSE(mft.RecordInUse(allocated / 1024)) << "the bit of the record that failed is free again";

  const std::uint64_t keep = std::stoull(Run("ntfsinfo -F /keep.txt " + image + " | head -1 | sed 's/.*Inode //'"));
  const std::uint64_t fill = std::stoull(Run("ntfsinfo -F /fill " + image + " | head -1 | sed 's/.*Inode //'"));
  std::vector<std::string> values;
  {
    BaseFileRecordImpl& file = driver->GetFileRecordsManager().Open(keep);
    ntfs::attribute_t data(file.Find(resizer::kAttrData, nullptr, 0), ntfs::attribute_eliminator_t{&file});
    ASSERT_TRUE(data);
    const std::string big(3000, 'k');
    EXPECT_EQ(CodeOf([&] { data->Write(0, big.size(), big.data()); }), File::kDiskFull);
    std::string back(static_cast<std::size_t>(data->Size()), '\0');
    ASSERT_EQ(data->Read(0, back.size(), back.data()), back.size());
    EXPECT_EQ(back, "kept as it is\n");
    EXPECT_EQ(data->Header()->nonResident, 0);
    // Short streams until one no longer fits: the split has nowhere to go.
    std::vector<ntfs::attribute_t> streams;
    code = 0;
    for (char c = 'a'; code == 0 && c <= 'z'; ++c) {
      const std::u16string name(1, static_cast<char16_t>(c));
      streams.emplace_back(file.Insert(resizer::kAttrData, name.data(), 1, true), ntfs::attribute_eliminator_t{&file});
      if (!streams.back()) {
        code = File::kDiskFull;
        streams.pop_back();
        break;
      }
      const std::string value(150, c);
      code = CodeOf([&] { streams.back()->Write(0, value.size(), value.data()); });
      values.push_back(code == 0 ? value : "");
    }
    EXPECT_EQ(code, File::kDiskFull);
    EXPECT_EQ(file.GetAttributeList(), nullptr) << "no list is left from the split that failed";
    for (std::size_t i = 0; i < streams.size(); ++i) {
      std::string read(static_cast<std::size_t>(streams[i]->Size()), '\0');
      if (!read.empty()) {
        ASSERT_EQ(streams[i]->Read(0, read.size(), read.data()), read.size());
      }
      EXPECT_EQ(read, values[i]) << i;
    }
    streams.clear();
    data.reset();
    driver->GetFileRecordsManager().Close(file);
  }
  {
    BaseFileRecordImpl& file = driver->GetFileRecordsManager().Open(fill);
    ntfs::attribute_t data(file.Find(resizer::kAttrData, nullptr, 0), ntfs::attribute_eliminator_t{&file});
    ASSERT_TRUE(data);
    const std::uint64_t size = data->Size();
    const std::uint64_t clusters = (size + 511) / 512 * 512;
    EXPECT_EQ(data->SetSize(clusters + 4096, true), clusters) << "no cluster to grow into";
    EXPECT_EQ(data->SetSize(size, true), size);
    data.reset();
    driver->GetFileRecordsManager().Close(file);
  }
  for (const resizer::NTFSFileReference& reference : made) mft.Delete(reference);
  driver->Flush();
  Unmount();
  EXPECT_EQ(Run("ntfscat " + image + " keep.txt"), "kept as it is\n");
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!values[i].empty()) {
      EXPECT_EQ(Run("ntfscat -i " + std::to_string(keep) + " -a 0x80 -n " + std::string(1, static_cast<char>('a' + i)) +
                    " " + image),
                values[i]);
    }
  EXPECT_EQ(Run("ntfsinfo -v -i " + std::to_string(keep) + " " + image).find("$ATTRIBUTE_LIST"), std::string::npos);
  // ntfsresize refuses a full volume before it compares its accounting:
  // ntfs-3g deletes the filling file first.
  const std::string mnt = s_dir->Join("mnt");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + mnt + " && ntfs-3g " + image + " " + mnt + " && rm " + mnt +
                              "/fill && umount " + mnt),
            0);
  ExpectVolumeSound(__LINE__);
}

INSTANTIATE_TEST_SUITE_P(Clusters, NtfsMftGrowth,
                         ::testing::Values(Shape{512, 3000, "4M", true}, Shape{4096, 1000, "16M", false}),
                         [](const ::testing::TestParamInfo<Shape>& shape) { return Testing::Cat("c", std::to_string(shape.param.cluster)); });

}  // namespace
