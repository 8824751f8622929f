// Records made, shared and deleted: the MFT's record bitmap, the spare
// record, growth of $BITMAP and $MFT, and the file-records manager. The
// volume is checked afterwards with ntfsinfo and ntfsfix.

#include <gtest/gtest.h>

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
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "tests/file/filesys/ntfs/ntfs_test_volume.h"

namespace ntfs_records_test {

using ntfs::NTFSDriver;

class AllowWrites : public ntfs::WritePreparation {
 public:
  void Prepare(NTFSDriver&) override {}
};

struct Mounted {
  std::unique_ptr<Testing::FileDisk> disk;
  std::unique_ptr<NTFSDriver> driver;
  ntfs::Mft& Mft() { return driver->GetMft(); }
  ntfs::FileRecordsManager& Records() { return driver->GetFileRecordsManager(); }
};

Mounted Mount(const std::string& image, unsigned int sectorSize) {
  Mounted m;
  m.disk = Testing::FileDisk::Open(image, sectorSize);
  m.driver = std::make_unique<NTFSDriver>(m.disk.get(), 0, m.disk->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0);
  m.driver->SetWritePreparation(std::make_unique<AllowWrites>());
  return m;
}

// Where the MFT's record bitmap starts in the image (one run on every
// volume mkntfs makes).
std::size_t BitmapOffset(const NtfsDriverTest::Image& image) {
  std::vector<unsigned char> zero = image.RawRecord(0);
  EXPECT_TRUE(resizer::UnpatchRecord(zero.data(), resizer::kNTFSFileUsaOffset, image.recordSize));
  std::size_t at = 0;
  NtfsDriverTest::Image::ForEachAttribute(zero, [&](const resizer::NTFSAttrHeader& a) {
    if (a.attrType.Get() != resizer::kAttrBitmap || a.nonResident == 0) return;
    const auto& n = reinterpret_cast<const resizer::NTFSNonresAttr&>(a);
    const ntfs::RunList runs(reinterpret_cast<const unsigned char*>(&a) + n.runsOffset.Get(),
                             a.attrLength.Get() - n.runsOffset.Get(), 0, n.lastVcn.Get(), image.clusters);
    at = runs[0].lcn * image.cluster;
  });
  EXPECT_NE(at, 0u);
  return at;
}

// The record as on disk, update sequence undone.
std::vector<unsigned char> Record(const NtfsDriverTest::Image& image, std::uint64_t n) {
  std::vector<unsigned char> bytes = image.RawRecord(n);
  EXPECT_TRUE(resizer::UnpatchRecord(bytes.data(), resizer::kNTFSFileUsaOffset, image.recordSize)) << n;
  return bytes;
}

const resizer::NTFSFileRecord& Head(const std::vector<unsigned char>& bytes) {
  return *reinterpret_cast<const resizer::NTFSFileRecord*>(bytes.data());
}

std::string Check(const std::string& image) {
  int status = -1;
  const std::string out = Testing::Capture("ntfsfix -n " + image + " 2>&1", &status);
  return status == 0 && out.find("FAILED") == std::string::npos ? "" : out;
}

// One volume per geometry, made once and copied for each test.
class NtfsRecords : public ::testing::TestWithParam<NtfsDriverTest::Geometry> {
 protected:
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"ntfsfix"}), "") << "ntfsfix comes with the ntfs-3g package";
    if (s_dir == nullptr) s_dir = new Testing::TempDir;
    const NtfsDriverTest::Geometry g = GetParam();
    const std::string made = s_dir->Join("volume-" + std::to_string(g.sector) + "-" + std::to_string(g.cluster));
    if (Testing::RunShell("test -f " + made) != 0) {
      ASSERT_EQ(NtfsDriverTest::MakeVolume(made, g, "Records"), "");
    }
    image = dir.Join("volume.img");
    ASSERT_EQ(Testing::RunShell("cp " + made + " " + image), 0);
  }
  Mounted Mount(const std::string& path) const { return ntfs_records_test::Mount(path, GetParam().sector); }

  static Testing::TempDir* s_dir;
  Testing::TempDir dir;
  std::string image;
};

Testing::TempDir* NtfsRecords::s_dir = nullptr;

TEST_P(NtfsRecords, CreatedRecordsAreSharedAndDeletedAtTheirLastClose) {
  std::uint64_t spare = 0;
  std::uint64_t made = 0;
  std::uint16_t sequence = 0;
  {
    Mounted m = Mount(image);
    ntfs::Mft& mft = m.Mft();
    std::uint64_t free = ntfs::Mft::kFirstFreeRecord;
    while (mft.RecordInUse(free)) ++free;
    // The mount keeps $Bitmap open for the cluster allocator.
    const std::size_t held = m.Records().OpenRecords();
    resizer::NTFSFileReference reference{};
    ntfs::BaseFileRecordImpl& record = m.Records().Create(reference);
    // The first creation makes the spare ahead of the caller's record.
    spare = free;
    EXPECT_TRUE(mft.RecordInUse(spare));
    made = reference.recordLow.Get();
    EXPECT_GT(made, spare);
    EXPECT_TRUE(mft.RecordInUse(made));
    sequence = reference.sequence.Get();
    EXPECT_EQ(record.Record().sequenceNumber.Get(), sequence);
    EXPECT_NE(sequence, 0);
    EXPECT_NE(record.Record().recordFlags.Get() & resizer::kRecordInUse, 0);
    EXPECT_EQ(record.Reference().recordLow.Get(), made);

    // Shared, and destroyed only at the second Close.
    {
      std::unique_ptr<ntfs::BaseFileRecord, ntfs::file_record_eliminator_t> again(&m.Records().Open(made),
                                                                                 {m.driver.get()});
      EXPECT_EQ(again.get(), &record);
      EXPECT_EQ(m.Records().OpenRecords(), held + 1);
    }
    EXPECT_TRUE(mft.IsOpen(made));
    mft.Delete(reference);  // open: only marked
    EXPECT_TRUE(mft.RecordInUse(made));
    m.Records().Close(record);
    EXPECT_EQ(m.Records().OpenRecords(), held);
    EXPECT_FALSE(mft.IsOpen(made));
    EXPECT_FALSE(mft.RecordInUse(made)) << "deleted at the last close";

    // $MFT takes the spare.
    resizer::NTFSFileReference forMft{};
    ASSERT_NE(mft.Create(forMft, true), nullptr);
    EXPECT_EQ(forMft.recordLow.Get(), spare);
    mft.Close(forMft);
    mft.Delete(forMft);  // not open: deleted at once
    EXPECT_FALSE(mft.RecordInUse(spare));

    // System records are never deleted nor freed.
    resizer::NTFSFileReference fifteen{};
    fifteen.recordLow.Set(15);
    mft.Delete(fifteen);
    EXPECT_TRUE(mft.RecordInUse(15));
    std::vector<bool> before;
    for (std::uint64_t n = 10; n <= 20; ++n) before.push_back(mft.RecordInUse(n));
    mft.FreeRecords(10, 11);
    for (std::uint64_t n = 10; n <= 20; ++n)
      EXPECT_EQ(mft.RecordInUse(n), n < 16 && before[n - 10]) << "record " << n;
    m.driver->Flush();
  }
  const NtfsDriverTest::Image after(image);
  const std::vector<unsigned char> deleted = Record(after, made);
  EXPECT_EQ(Head(deleted).recordFlags.Get() & resizer::kRecordInUse, 0);
  EXPECT_EQ(Head(deleted).sequenceNumber.Get(), static_cast<std::uint16_t>(sequence + 1));
  EXPECT_EQ(Check(image), "");

  // A spare nobody took is deleted when the volume is unmounted.
  std::uint64_t kept = 0;
  std::uint64_t unused = 0;
  {
    Mounted m = Mount(image);
    resizer::NTFSFileReference reference{};
    ntfs::BaseFileRecordImpl& record = m.Records().Create(reference);
    kept = reference.recordLow.Get();
    unused = ntfs::Mft::kFirstFreeRecord;
    while (unused < kept && (!m.Mft().RecordInUse(unused) || !m.Mft().IsOpen(unused))) ++unused;
    EXPECT_LT(unused, kept) << "the spare is open and in use";
    m.Records().Close(record);
  }
  {
    Mounted m = Mount(image);
    EXPECT_TRUE(m.Mft().RecordInUse(kept));
    EXPECT_FALSE(m.Mft().RecordInUse(unused));
  }
  EXPECT_EQ(Check(image), "");
}

TEST_P(NtfsRecords, CreatingGrowsTheMftAndItsBitmap) {
  const NtfsDriverTest::Image volume(image);
  const std::size_t bitmap = BitmapOffset(volume);
  const std::uint64_t records = volume.RecordCount();
  // Every record the MFT holds marked in use: the next one lies past its end.
  std::vector<unsigned char> full(records / 8, 0xFF);
  full.push_back(static_cast<unsigned char>((1u << (records % 8)) - 1));
  Testing::WriteFile(image, bitmap, full);
  std::uint64_t grown = 0;
  {
    Mounted m = Mount(image);
    ntfs::Mft& mft = m.Mft();
    resizer::NTFSFileReference reference{};
    ASSERT_NE(mft.Create(reference), nullptr);
    grown = reference.recordLow.Get();
    EXPECT_EQ(grown, records);
    EXPECT_EQ(mft.RecordCount(), records + 1) << "one record past the new one";
    mft.Close(reference);
    m.driver->Flush();
  }
  EXPECT_EQ(Check(image), "");
  // The new record is an empty FILE record in use (ntfsinfo wants the
  // attributes that a file's creation adds on top).
  const NtfsDriverTest::Image after(image);
  EXPECT_EQ(after.RecordCount(), records + 1);
  const std::vector<unsigned char> bytes = Record(after, grown);
  EXPECT_EQ(Head(bytes).header.magic.Get(), resizer::kNTFSFileMagic);
  EXPECT_NE(Head(bytes).recordFlags.Get() & resizer::kRecordInUse, 0);
  EXPECT_EQ(Common::LoadLE32(bytes.data() + Head(bytes).attrOffset.Get()), resizer::kAttrEnd);

  // Every bit of the bitmap taken: it grows by 8 bytes, and $MFT takes
  // clusters from the volume for the record past its own.
  {
    Mounted m = Mount(image);
    ntfs::Mft& mft = m.Mft();
    const std::uint64_t bits = mft.BitmapBits();
    Testing::WriteFile(image, bitmap, std::vector<unsigned char>(bits / 8, 0xFF));
  }
  {
    Mounted m = Mount(image);
    ntfs::Mft& mft = m.Mft();
    const std::uint64_t bits = mft.BitmapBits();
    resizer::NTFSFileReference reference{};
    ASSERT_NE(mft.Create(reference), nullptr);
    EXPECT_EQ(reference.recordLow.Get(), bits);
    EXPECT_EQ(mft.BitmapBits(), bits + 64);
    EXPECT_TRUE(mft.RecordInUse(bits));
    EXPECT_EQ(mft.RecordCount(), bits + 1);
    mft.Close(reference);
    m.driver->Flush();
    grown = bits;
  }
  EXPECT_EQ(Check(image), "");
  EXPECT_EQ(Testing::NtfsAccountingFault(image), "");
  const NtfsDriverTest::Image past(image);
  EXPECT_EQ(past.RecordCount(), grown + 1);
  EXPECT_EQ(Head(Record(past, grown)).header.magic.Get(), resizer::kNTFSFileMagic);
}

TEST_P(NtfsRecords, AFreeBitOverARecordInUseIsPassedOver) {
  const NtfsDriverTest::Image volume(image);
  ASSERT_NE(Head(Record(volume, 24)).recordFlags.Get() & resizer::kRecordInUse, 0);
  // Record 24's bit cleared: the bitmap lies about a record in use.
  std::vector<unsigned char> byte = Testing::ReadFile(image, BitmapOffset(volume) + 3, 1);
  byte[0] = static_cast<unsigned char>(byte[0] & ~1u);
  Testing::WriteFile(image, BitmapOffset(volume) + 3, byte);
  Mounted m = Mount(image);
  ntfs::Mft& mft = m.Mft();
  ASSERT_FALSE(mft.RecordInUse(24));
  resizer::NTFSFileReference reference{};
  EXPECT_EQ(mft.Create(reference), nullptr);
  EXPECT_TRUE(mft.RecordInUse(24)) << "the bit stays set";
  // The manager goes on to the next free record.
  ntfs::BaseFileRecordImpl& record = m.Records().Create(reference);
  EXPECT_GT(reference.recordLow.Get(), 24u);
  m.Records().Close(record);
}

// The label rewritten through the manager and a resident attribute's
// Write: the record is flushed and mirrored by the attribute itself.
TEST_P(NtfsRecords, TheLabelIsRewrittenThroughItsAttribute) {
  {
    Mounted m = Mount(image);
    ntfs::BaseFileRecordImpl& volume = m.Records().Open(resizer::kRecordVolume);
    std::unique_ptr<ntfs::Attribute> name = volume.OpenUnnamed(resizer::kAttrVolumeName);
    ASSERT_NE(name, nullptr);
    ASSERT_EQ(name->Size(), 14u);
    const char16_t label[] = u"Written";
    EXPECT_EQ(name->Write(0, 14, label), 14u);
    name.reset();
    m.Records().Close(volume);
    m.driver->Flush();
  }
  EXPECT_NE(Testing::Capture("ntfsinfo -m " + image + " 2>/dev/null").find("Volume Name: Written"),
            std::string::npos);
  EXPECT_EQ(Check(image), "");
}

INSTANTIATE_TEST_SUITE_P(Geometries, NtfsRecords,
                         ::testing::Values(NtfsDriverTest::Geometry{512, 4096}, NtfsDriverTest::Geometry{512, 512},
                                           NtfsDriverTest::Geometry{4096, 4096}),
                         [](const auto& param) {
                           return "s" + std::to_string(param.param.sector) + "c" + std::to_string(param.param.cluster);
                         });

}  // namespace
