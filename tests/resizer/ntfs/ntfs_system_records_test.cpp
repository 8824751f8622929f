// The system records the NTFS processor starts from, damaged one at a time
// on a volume made by mkntfs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resizer/ntfs/ntfs_processor.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"

namespace ntfs_system_records_test {

std::unique_ptr<resizer::NTFSProcessor> Open(Testing::FileDisk& disk) {
  auto volume = std::make_unique<resizer::NTFSProcessor>();
  volume->SetPlacement(&disk, 0, 0, disk.GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
  volume->ReadSuperblock();
  return volume;
}

// A 2 MiB volume made by mkntfs (512-byte sectors and clusters), and its
// bytes as made; none when mkntfs failed.
std::vector<unsigned char> MakeVolume(const std::string& image) {
  if (Testing::RunShell("truncate -s 2M " + image + " && mkntfs -q -F -f -s 512 -c 512 " + image + " >/dev/null 2>&1") != 0)
    return {};
  return Testing::ReadFile(image, 0, 2 * 1024 * 1024);
}

// A system record that is not in use ($MFTMirr, $Boot, $Volume) is a
// damaged record, never an attribute lookup on an unused record (the
// internal error).
TEST(NtfsSystemRecords, AnUnusedSystemRecordIsADamagedRecord) {
  Testing::TempDir dir;
  const std::string image = dir.Join("volume.img");
  const std::vector<unsigned char> intact = MakeVolume(image);
  ASSERT_FALSE(intact.empty());
  for (unsigned long long number : {resizer::kRecordMFTMirr, resizer::kRecordBoot, resizer::kRecordVolume}) {
    Testing::WriteFile(image, 0, intact);
    unsigned long long at = 0;
    {
      auto disk = Testing::FileDisk::Open(image, 512);
      auto volume = Open(*disk);
      volume->MinimalReadControlStructures();
      at = volume->MftLcn() * volume->SectorsPerCluster() * 512 + number * volume->RecordBytes();
    }
    // The record flags (in use, directory) at 0x16.
    Testing::WriteFile(image, at + 0x16, {0, 0});
    auto disk = Testing::FileDisk::Open(image, 512);
    auto volume = Open(*disk);
    try {
      volume->MinimalReadControlStructures();
      ADD_FAILURE() << "record " << number << " accepted";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), resizer::CorruptFileRecord::kCode) << "record " << number;
    }
  }
}

// A system file's record that names another record as its base is a
// damaged record: a resize took it for an extension of that file and wrote
// the file's values over it (the mirror became the log's copy).
TEST(NtfsSystemRecords, ASystemFileRecordThatExtendsAnotherIsADamagedRecord) {
  Testing::TempDir dir;
  const std::string image = dir.Join("volume.img");
  const std::vector<unsigned char> intact = MakeVolume(image);
  ASSERT_FALSE(intact.empty());
  // $Bitmap is opened as a file before the records are walked, and a file
  // made over an extension is a reference error.
  const struct {
    unsigned long long number;
    unsigned int code;
  } rows[] = {{resizer::kRecordMFTMirr, resizer::CorruptFileRecord::kCode},
              {resizer::kRecordLogFile, resizer::CorruptFileRecord::kCode},
              {resizer::kRecordBitmap, resizer::InvalidFileReference::kCode},
              {resizer::kRecordBoot, resizer::CorruptFileRecord::kCode},
              {resizer::kRecordExtend, resizer::CorruptFileRecord::kCode}};
  for (const auto& [number, code] : rows) {
    Testing::WriteFile(image, 0, intact);
    unsigned long long at = 0;
    {
      auto disk = Testing::FileDisk::Open(image, 512);
      auto volume = Open(*disk);
      volume->ReadControlStructures(0, nullptr);
      at = volume->MftLcn() * volume->SectorsPerCluster() * 512 + number * volume->RecordBytes();
    }
    // The base reference at 0x20: record 2 (or 3 for the log), sequence 2.
    const unsigned char base = number == resizer::kRecordLogFile ? 3 : 2;
    Testing::WriteFile(image, at + 0x20, {base, 0, 0, 0, 0, 0, 2, 0});
    auto disk = Testing::FileDisk::Open(image, 512);
    auto volume = Open(*disk);
    try {
      volume->ReadControlStructures(0, nullptr);
      ADD_FAILURE() << "record " << number << " accepted";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), code) << "record " << number;
    }
  }
}

}  // namespace
