// MFT write-back: the first change of a mount passes the driver's write
// preparation, records go back through their update sequence, the records
// the mirror keeps (0 to 3, or a whole cluster's worth) reach it too, and a
// mirror that cannot take its copy fails the flush. Checked on the disk
// with ntfsinfo, ntfsfix and an ntfs-3g mount.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_mft.h"
#include "testing/drive_tool.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "tests/file/filesys/ntfs/ntfs_test_volume.h"

namespace ntfs_mft_write_test {

using ntfs::NTFSDriver;

Common::Error Caught(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e;
  }
  return Common::Error();
}

std::string Field(const std::string& info, const std::string& name) {
  const auto at = info.find(name + ": ");
  if (at == std::string::npos) return "";
  const auto from = at + name.size() + 2;
  return info.substr(from, info.find('\n', from) - from);
}

// Stands in for the log-file step of a later part: it lets every change
// through and counts how often it was asked.
class CountingPreparation : public ntfs::WritePreparation {
 public:
  explicit CountingPreparation(unsigned int& calls) : m_calls(calls) {}
  void Prepare(NTFSDriver&) override { ++m_calls; }

 private:
  unsigned int& m_calls;
};

// A log-file step that cannot be taken: every change is refused.
class RefusingPreparation : public ntfs::WritePreparation {
 public:
  void Prepare(NTFSDriver&) override { throw Common::Error(COMMON_LOCATION, File::kReadOnly, TEXT_FILE_READONLY); }
};

// The label's UTF-16 units in record 3 (memory form), same length only.
void Relabel(resizer::NTFSFileRecord& volume, std::uint32_t recordSize, const std::string& label) {
  const resizer::NTFSAttrHeader* name = ntfs::FindUnnamedAttribute(volume, recordSize, resizer::kAttrVolumeName);
  ASSERT_NE(name, nullptr);
  ASSERT_EQ(name->nonResident, 0);
  ASSERT_EQ(resizer::ResidentLength(*name), 2 * label.size());
  auto* value = const_cast<unsigned char*>(resizer::ResidentValue(*name));
  for (std::size_t i = 0; i < label.size(); ++i) Common::StoreLE16(value + 2 * i, static_cast<unsigned char>(label[i]));
}

// The first unit of the label in record 3 of an image, as on disk.
char RawLabelStart(const NtfsDriverTest::Image& image) {
  std::vector<unsigned char> three = image.RawRecord(3);
  EXPECT_TRUE(resizer::UnpatchRecord(three.data(), resizer::kNTFSFileUsaOffset, image.recordSize));
  const auto& record = *reinterpret_cast<const resizer::NTFSFileRecord*>(three.data());
  const resizer::NTFSAttrHeader* name = ntfs::FindUnnamedAttribute(record, image.recordSize, resizer::kAttrVolumeName);
  return name != nullptr ? static_cast<char>(resizer::ResidentValue(*name)[0]) : '?';
}

std::string Label(NTFSDriver& driver) {
  unsigned short units[64] = {};
  driver.GetVolumeLabel(units, 64);
  std::string out;
  for (unsigned short* u = units; *u != 0; ++u) out += static_cast<char>(*u);
  return out;
}

std::uint16_t Usn(const resizer::NTFSFileRecord& record) {
  return Common::LoadLE16(reinterpret_cast<const unsigned char*>(&record) + record.header.usaOffset.Get());
}

// Record n of the mirror, as on disk: the mirror's records lie in its
// first clusters, in one run for every volume mkntfs makes.
std::vector<unsigned char> RawMirrorRecord(const NtfsDriverTest::Image& image, std::uint64_t n) {
  const std::size_t at = image.boot.mftMirrLcn.Get() * image.cluster + n * image.recordSize;
  return std::vector<unsigned char>(image.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                    image.bytes.begin() + static_cast<std::ptrdiff_t>(at + image.recordSize));
}

struct Mounted {
  std::unique_ptr<Testing::FileDisk> file;
  std::unique_ptr<Testing::FaultyDisk> faulty;
  std::unique_ptr<NTFSDriver> driver;
};

Mounted Mount(const std::string& image, unsigned int sectorSize, bool faulty = false) {
  Mounted m;
  m.file = Testing::FileDisk::Open(image, sectorSize);
  Fdisk::SimpleDisk* disk = m.file.get();
  if (faulty) {
    m.faulty = std::make_unique<Testing::FaultyDisk>(m.file.get());
    disk = m.faulty.get();
  }
  m.driver = std::make_unique<NTFSDriver>(disk, 0, m.file->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0);
  return m;
}

class NtfsMftWrite : public ::testing::TestWithParam<NtfsDriverTest::Geometry> {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"ntfsfix"}), "") << "ntfsfix comes with the ntfs-3g package";
    image = dir.Join("volume.img");
    ASSERT_EQ(NtfsDriverTest::MakeVolume(image, GetParam(), "Original"), "");
  }

  Testing::TempDir dir;
  std::string image;
};

TEST_P(NtfsMftWrite, ARefusedFirstChangeLeavesTheImageAsItWas) {
  const std::string before = dir.Join("before.img");
  ASSERT_EQ(Testing::RunShell("cp " + image + " " + before), 0);
  {
    Mounted m = Mount(image, GetParam().sector);
    m.driver->SetWritePreparation(std::make_unique<RefusingPreparation>());
    ntfs::Mft& mft = m.driver->GetMft();
    resizer::NTFSFileRecord& volume = mft.Open(resizer::kRecordVolume);
    Relabel(volume, m.driver->MftRecordSize(), "Replaced");
    const std::vector<unsigned char> changed(reinterpret_cast<unsigned char*>(&volume),
                                             reinterpret_cast<unsigned char*>(&volume) + m.driver->MftRecordSize());
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(Caught([&] { mft.Flush(resizer::kRecordVolume); }).GetCode(), File::kReadOnly) << attempt;
      EXPECT_FALSE(m.driver->RestartAreasCleared());
    }
    // The refused record is still the caller's, in memory form.
    EXPECT_EQ(std::memcmp(changed.data(), &volume, changed.size()), 0);
    EXPECT_EQ(Label(*m.driver), "Replaced") << "the open record shows the change";
    mft.Close(resizer::kRecordVolume);
    m.driver->Flush();
    EXPECT_FALSE(m.driver->Written());
  }
  EXPECT_EQ(Testing::RunShell("cmp -s " + image + " " + before), 0) << "the refused change reached the disk";
}

// Must show: the label rewritten in place through the MFT on record 3;
// ntfsinfo shows it and ntfsfix finds the MFT and its mirror in agreement.
TEST_P(NtfsMftWrite, TheLabelIsRewrittenInPlaceAndTheMirrorAgrees) {
  unsigned int prepared = 0;
  std::uint16_t usn = 0;
  {
    Mounted m = Mount(image, GetParam().sector);
    m.driver->SetWritePreparation(std::make_unique<CountingPreparation>(prepared));
    ntfs::Mft& mft = m.driver->GetMft();
    resizer::NTFSFileRecord& volume = mft.Open(resizer::kRecordVolume);
    usn = Usn(volume);
    Relabel(volume, m.driver->MftRecordSize(), "Replaced");
    mft.Flush(resizer::kRecordVolume);
    EXPECT_EQ(Usn(volume), usn == 0xFFFF ? 1 : usn + 1) << "the record keeps its new sequence number";
    EXPECT_EQ(Label(*m.driver), "Replaced");
    // A later write does not prepare again.
    mft.Flush(resizer::kRecordVolume);
    EXPECT_EQ(prepared, 1u);
    EXPECT_TRUE(m.driver->RestartAreasCleared());
    mft.Close(resizer::kRecordVolume);
    m.driver->Flush();
  }
  usn = usn >= 0xFFFE ? static_cast<std::uint16_t>(usn - 0xFFFD) : static_cast<std::uint16_t>(usn + 2);
  const std::string info = Testing::Capture("ntfsinfo -m " + image + " 2>/dev/null");
  EXPECT_EQ(Field(info, "Volume Name"), "Replaced");
  int status = -1;
  const std::string fix = Testing::Capture("ntfsfix -n " + image + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fix;
  EXPECT_EQ(fix.find("does not match"), std::string::npos) << fix;
  EXPECT_EQ(fix.find("FAILED"), std::string::npos) << fix;
  // Byte for byte, the mirror holds what the MFT holds.
  const NtfsDriverTest::Image raw(image);
  for (std::uint64_t n = 0; n < 4; ++n) EXPECT_EQ(raw.RawRecord(n), RawMirrorRecord(raw, n)) << "record " << n;
  std::vector<unsigned char> three = raw.RawRecord(3);
  ASSERT_TRUE(resizer::UnpatchRecord(three.data(), resizer::kNTFSFileUsaOffset, raw.recordSize));
  EXPECT_EQ(Usn(*reinterpret_cast<const resizer::NTFSFileRecord*>(three.data())), usn);
  Mounted again = Mount(image, GetParam().sector);
  EXPECT_EQ(Label(*again.driver), "Replaced");
}

// A mirror that cannot take the copy fails the flush with 0x40003, and the
// MFT's own copy is written all the same.
TEST_P(NtfsMftWrite, AMirrorThatCannotTakeItsCopyFailsTheFlushAfterTheMftCopy) {
  const NtfsDriverTest::Image raw(image);
  const std::vector<unsigned char> oldMirror = RawMirrorRecord(raw, 3);

  // The mirror's own record torn, so its runs cannot be read.
  const std::string torn = dir.Join("torn.img");
  ASSERT_EQ(Testing::RunShell("cp " + image + " " + torn), 0);
  const std::size_t one = raw.boot.mftLcn.Get() * raw.cluster + raw.recordSize;
  Testing::WriteFile(torn, one + 510, {0x55, 0x66});
  {
    unsigned int prepared = 0;
    Mounted m = Mount(torn, GetParam().sector);
    m.driver->SetWritePreparation(std::make_unique<CountingPreparation>(prepared));
    ntfs::Mft& mft = m.driver->GetMft();
    resizer::NTFSFileRecord& volume = mft.Open(resizer::kRecordVolume);
    Relabel(volume, m.driver->MftRecordSize(), "Replaced");
    const Common::Error failed = Caught([&] { mft.Flush(resizer::kRecordVolume); });
    EXPECT_EQ(failed.GetCode(), File::kWriteError);
    EXPECT_EQ(failed.GetSuberror().GetCode(), File::kCorrupted);
    mft.Close(resizer::kRecordVolume);
    m.driver->Flush();
  }
  const NtfsDriverTest::Image after(torn);
  EXPECT_EQ(RawLabelStart(after), 'R') << "the MFT copy was written";
  EXPECT_EQ(RawMirrorRecord(after, 3), oldMirror);

  // The disk refuses the mirror's sectors: the driver's flush fails, after
  // the MFT's sectors were written.
  {
    unsigned int prepared = 0;
    Mounted m = Mount(image, GetParam().sector, true);
    m.driver->SetWritePreparation(std::make_unique<CountingPreparation>(prepared));
    const std::uint64_t mirrorSector = (raw.boot.mftMirrLcn.Get() * raw.cluster + 3 * raw.recordSize) / raw.sector;
    for (std::uint32_t k = 0; k < raw.recordSize / raw.sector; ++k)
      m.faulty->FailSector(mirrorSector + k, static_cast<int>(Fdisk::DiskOpWrite));
    ntfs::Mft& mft = m.driver->GetMft();
    resizer::NTFSFileRecord& volume = mft.Open(resizer::kRecordVolume);
    Relabel(volume, m.driver->MftRecordSize(), "Replaced");
    mft.Flush(resizer::kRecordVolume);
    mft.Close(resizer::kRecordVolume);
    EXPECT_EQ(Caught([&] { m.driver->Flush(); }).GetCode(), File::kWriteError);
    m.faulty->FailAll(true);  // nothing more reaches the disk at unmount
  }
  const NtfsDriverTest::Image written(image);
  EXPECT_EQ(RawLabelStart(written), 'R') << "the MFT copy was written";
  EXPECT_EQ(RawMirrorRecord(written, 3), oldMirror);
  // The disagreement the failed flush reported is what the checker finds.
  int status = 0;
  const std::string fix = Testing::Capture("ntfsfix -n " + image + " 2>&1", &status);
  EXPECT_NE(status, 0) << fix;
  EXPECT_NE(fix.find("does not match $MFT (record 3)"), std::string::npos) << fix;
}

// The mirror keeps a cluster's worth of records where a cluster holds more
// than four (16 at 16 KiB, 64 at 64 KiB, so at 64 KiB the new file's own
// record too); a file made and removed through the drive tool must leave
// every one of them equal to the MFT's, as ntfsfix and ntfs-3g compare them.
TEST(NtfsMftMirror, AFileMadeAndRemovedLeavesEveryMirroredRecordEqualAtEachClusterSize) {
  ASSERT_EQ(Testing::MissingPrograms({"mkntfs", "ntfsfix", "ntfs-3g"}), "") << "these come with the ntfs-3g package";
  for (const std::uint32_t cluster : {4096u, 16384u, 65536u}) {
    SCOPED_TRACE(cluster);
    Testing::TempDir dir;
    const std::string image = dir.Join("v.img");
    const std::string local = dir.Join("local.txt");
    ASSERT_EQ(Testing::RunShell("truncate -s 64M " + image + " && mkntfs -q -F -Q -c " + std::to_string(cluster) +
                                " " + image + " >/dev/null 2>&1 && seq 1 20000 > " + local),
              0);
    const auto tool = [&](const std::vector<std::string>& args) {
      std::vector<std::string> all = {"--ntfs", image, "0", "0"};
      all.insert(all.end(), args.begin(), args.end());
      std::ostringstream out;
      std::ostringstream err;
      EXPECT_EQ(Testing::RunDriveTool(all, out, err), 0) << args[0] << ": " << err.str();
    };
    tool({"mkdir", "kept"});
    tool({"put", "kept/stays.txt", local});
    tool({"put", "gone.txt", local});
    tool({"rm", "gone.txt"});
    int status = -1;
    const std::string fix = Testing::Capture("ntfsfix -n " + image + " 2>&1", &status);
    EXPECT_EQ(status, 0) << fix;
    EXPECT_EQ(fix.find("does not match"), std::string::npos) << fix;
    const NtfsDriverTest::Image raw(image);
    const std::uint64_t kept = std::max<std::uint64_t>(4, cluster / raw.recordSize);
    for (std::uint64_t n = 0; n < kept; ++n) EXPECT_EQ(raw.RawRecord(n), RawMirrorRecord(raw, n)) << "record " << n;
    const std::string mnt = dir.Join("mnt");
    ASSERT_EQ(Testing::RunShell("mkdir " + mnt), 0);
    const std::string mounted = Testing::Capture("ntfs-3g -o ro " + image + " " + mnt + " 2>&1", &status);
    ASSERT_EQ(status, 0) << "ntfs-3g refuses the volume: " << mounted;
    EXPECT_EQ(Testing::RunShell("cmp " + mnt + "/kept/stays.txt " + local), 0);
    EXPECT_NE(Testing::RunShell("test -e " + mnt + "/gone.txt"), 0);
    EXPECT_EQ(Testing::RunShell("umount " + mnt), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Geometries, NtfsMftWrite,
                         ::testing::Values(NtfsDriverTest::Geometry{512, 512}, NtfsDriverTest::Geometry{4096, 4096}),
                         [](const auto& param) {
                           return "s" + std::to_string(param.param.sector) + "c" + std::to_string(param.param.cluster);
                         });

}  // namespace
