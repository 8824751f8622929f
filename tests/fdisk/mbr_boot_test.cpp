// Direct MBR writes, the MBR checksum and NT disk signatures, checked
// against what sfdisk reads from the same images.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fdisk/adv_boot.h"
#include "fdisk/computer.h"
#include "fdisk/mbr_boot.h"
#include "fdisk/nt_signature.h"
#include "fdisk/plain_disk.h"
#include "testing/classic_disk.h"
#include "testing/temp_dir.h"

namespace mbr_boot_test {

using Testing::ClassicImageDisk;

using Testing::Capture;

using Testing::ReadFile;

using Testing::WriteFile;

// The signature sfdisk reads, as a number.
unsigned int SfdiskId(const std::string& path) {
  return static_cast<unsigned int>(std::stoul(Capture("sfdisk --disk-id '" + path + "'"), nullptr, 16));
}

class ReadWriteComputer : public da_computer {
 public:
  bool IsReadWrite() const override { return true; }
};

class Mbrs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk"}), "");
  }
  void TearDown() override {
    if (computer) computer->Destroy();
  }

  std::string Make(const std::string& name, const std::string& script) {
    const std::string path = dir.Join(name);
    const std::string cmd =
        "truncate -s 16M '" + path + "' && printf '" + script + "' | sfdisk -q '" + path + "' >/dev/null 2>&1";
    EXPECT_EQ(Testing::RunShell(cmd), 0) << cmd;
    return path;
  }

  // A disk of a read-write computer with its structure loaded as current
  // and original.
  ClassicImageDisk* Load(const std::string& path) {
    if (computer) computer->Destroy();
    computer = new ReadWriteComputer;
    auto* disk = new ClassicImageDisk(path);
    computer->AddDisk(disk);
    LoadDiskPs(disk);
    CloneDisk(disk, disk->GetDiskPS(kPSOriginal), disk, nullptr);
    return disk;
  }

  Testing::TempDir dir;
  da_computer* computer = nullptr;
};

TEST_F(Mbrs, NewSignatureLeavesTheRestOfSectorZero) {
  const std::string path = Make("sig.img", "label: dos\\nlabel-id: 0x12345678\\nstart=2048, size=8192, type=83\\n");
  std::vector<unsigned char> code(440);
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<unsigned char>(i * 7 + 1);
  WriteFile(path, 0, code);
  const std::vector<unsigned char> before = ReadFile(path, 0, 512);
  ClassicImageDisk* disk = Load(path);
  ASSERT_TRUE(WriteMbrEx(nullptr, disk, kWriteMbrNewSignature, 0));
  const std::vector<unsigned char> after = ReadFile(path, 0, 512);
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 440, after.begin()));
  EXPECT_TRUE(std::equal(before.begin() + 444, before.end(), after.begin() + 444));
  EXPECT_NE(SfdiskId(path), 0x12345678u);
  EXPECT_EQ(SfdiskId(path), disk->GetNtSerial());

  // The given signature, then the image's.
  ASSERT_TRUE(WriteMbrEx(nullptr, disk, kWriteMbrGivenSignature, 0xCAFEF00D));
  EXPECT_EQ(SfdiskId(path), 0xCAFEF00Du);
  EXPECT_EQ(disk->GetNtSerial(), 0xCAFEF00Du);
  std::vector<unsigned char> image(512, 0);
  image[440] = 0x44;
  image[441] = 0x33;
  image[442] = 0x22;
  image[443] = 0x11;
  image[510] = 0x55;
  image[511] = 0xAA;
  ASSERT_TRUE(WriteMbrEx(image.data(), disk, kWriteMbrImageSignature, 0));
  EXPECT_EQ(SfdiskId(path), 0x11223344u);
  // Only the program's room comes from the image; the own record stays.
  EXPECT_EQ(ReadFile(path, 0, 426), std::vector<unsigned char>(426, 0));
  EXPECT_EQ(ReadFile(path, 426, 14), std::vector<unsigned char>(code.begin() + 426, code.end()));
  EXPECT_EQ(Capture("sfdisk --dump '" + path + "' | grep -c '^/'"), "1\n");
}

TEST_F(Mbrs, FlagsThatNeedAnImageWriteNothingWithoutOne) {
  const std::string path = Make("noimage.img", "label: dos\\nstart=2048, size=8192, type=83\\n");
  ClassicImageDisk* disk = Load(path);
  for (unsigned int flags : {kWriteMbrOwnRecord, kWriteMbrImageSignature, kWriteMbrTail}) {
    disk->ClearCalls();
    EXPECT_FALSE(WriteMbrEx(nullptr, disk, flags, 0)) << flags;
    EXPECT_EQ(disk->CountCalls(Fdisk::DiskOpWrite), 0u);
  }
  EXPECT_FALSE(WriteMbrEx(nullptr, nullptr, 0, 0));
  disk->FailSector(0, Fdisk::DiskOpRead);
  disk->ClearCalls();
  EXPECT_FALSE(WriteMbrEx(GetKestromMbrCode(), disk, 0, 0));
  EXPECT_EQ(disk->CountCalls(Fdisk::DiskOpWrite), 0u);
}

TEST_F(Mbrs, OwnCodeIsRecognised) {
  const std::string path = Make("own.img", "label: dos\\nstart=2048, size=8192, type=83\\n");
  ClassicImageDisk* disk = Load(path);
  EXPECT_FALSE(IsKestromMbr(disk));
  ASSERT_TRUE(WriteMbrEx(GetKestromMbrCode(), disk, 0, 0));
  EXPECT_TRUE(IsKestromMbr(disk));
  disk->FailSector(0, Fdisk::DiskOpRead);
  EXPECT_FALSE(IsKestromMbr(disk));
  EXPECT_FALSE(IsKestromMbr(nullptr));
}

TEST_F(Mbrs, ChecksumIgnoresActivityAndChs) {
  const std::string a = Make("a.img", "label: dos\\nlabel-id: 0x1\\nstart=2048, size=8192, type=83, bootable\\n");
  const std::string b = Make("b.img", "label: dos\\nlabel-id: 0x1\\nstart=2048, size=8192, type=83\\n");
  const std::string c = Make("c.img", "label: dos\\nlabel-id: 0x1\\nstart=2048, size=8192, type=7\\n");
  const std::string d = Make("d.img", "label: dos\\nlabel-id: 0x1\\nstart=4096, size=8192, type=83\\n");
  // CHS bytes of b changed by hand.
  WriteFile(b, 446 + 1, {0x12, 0x34, 0x56});
  WriteFile(b, 446 + 5, {0x65, 0x43, 0x21});
  std::vector<unsigned int> sums;
  for (const std::string& path : {a, b, c, d}) {
    ClassicImageDisk disk(path);
    sums.push_back(GetMbrCrc(&disk));
  }
  EXPECT_NE(sums[0], 0u);
  EXPECT_EQ(sums[0], sums[1]);
  EXPECT_NE(sums[0], sums[2]);  // type
  EXPECT_NE(sums[0], sums[3]);  // first sector
  WriteFile(a, 512, {1});       // sector 1 counts too
  ClassicImageDisk again(a);
  EXPECT_NE(GetMbrCrc(&again), sums[0]);
  again.FailSector(1, Fdisk::DiskOpRead);
  EXPECT_EQ(GetMbrCrc(&again), 0u);
  EXPECT_EQ(GetMbrCrc(nullptr), 0u);
}

TEST_F(Mbrs, RefreshStatusInfoReadsSignatureAndUnsupportedType) {
  EXPECT_EQ(RefreshStatusInfo(nullptr, false).GetCode(), kNtSignatureNoDiskCode);
  const std::string path = Make("unsup.img",
                                "label: dos\\nlabel-id: 0xA1B2C3D4\\nstart=2048, size=2048, type=83\\n"
                                "start=4096, size=2048, type=44\\nstart=6144, size=2048, type=83\\n"
                                "start=8192, size=2048, type=55\\n");
  ClassicImageDisk* disk = Load(path);
  disk->SetNtSerial(0);
  ASSERT_TRUE(RefreshStatusInfo(disk, true).IsSuccess());
  EXPECT_EQ(disk->GetUnsupPartStruc(), 0x44u);
  EXPECT_EQ(disk->GetNtSerial(), 0xA1B2C3D4u);

  disk->SetUnsupPartStruc(0x99);
  disk->SetNtSerial(7);
  disk->FailSector(0, Fdisk::DiskOpRead);
  const Common::Error error = RefreshStatusInfo(disk, true);
  EXPECT_EQ(error.GetCode(), kNtSignatureReadCode);
  EXPECT_EQ(error.GetSuberror().GetCode(), ClassicImageDisk::kFailureCode);
  EXPECT_EQ(disk->GetUnsupPartStruc(), 0x99u);
  EXPECT_EQ(disk->GetNtSerial(), 7u);
}

TEST_F(Mbrs, SmartSignatureAgreesWithSfdisk) {
  // A valid signature is handed out and nothing is written.
  const std::string valid = Make("valid.img", "label: dos\\nlabel-id: 0x0BADCAFE\\nstart=2048, size=8192, type=83\\n");
  ClassicImageDisk* disk = Load(valid);
  disk->ClearCalls();
  unsigned int signature = 0;
  EXPECT_TRUE(SmartGetNtSignature(disk, signature));
  EXPECT_EQ(signature, SfdiskId(valid));
  EXPECT_EQ(disk->CountCalls(Fdisk::DiskOpWrite), 0u);

  // A missing one is drawn, written and read back by sfdisk.
  const std::string none = Make("none.img", "label: dos\\nstart=2048, size=8192, type=83\\n");
  WriteFile(none, 440, {0, 0, 0, 0});
  disk = Load(none);
  ASSERT_EQ(disk->GetNtSerial(), 0u);
  EXPECT_TRUE(SmartGetNtSignature(disk, signature));
  EXPECT_NE(signature, 0u);
  EXPECT_EQ(signature, SfdiskId(none));
  EXPECT_EQ(disk->GetLockCount(), 0);

  unsigned int untouched = 5;
  EXPECT_FALSE(SmartGetNtSignature(nullptr, untouched));
  EXPECT_EQ(untouched, 0u);
}

TEST_F(Mbrs, SmartSignatureLeavesGptDisksAlone) {
  ASSERT_EQ(Testing::MissingPrograms({"sgdisk"}), "");
  const std::string path = dir.Join("gpt.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 16M '" + path + "' && sgdisk -o -n 1:2048:+4M '" + path +
                              "' >/dev/null 2>&1"),
            0);
  WriteFile(path, 440, {0, 0, 0, 0});
  ClassicImageDisk* disk = Load(path);
  disk->GetDiskPS(kPSOriginal)->guid.Bytes()[0] = 1;  // the GPT's disk GUID
  disk->ClearCalls();
  unsigned int signature = 1;
  EXPECT_FALSE(SmartGetNtSignature(disk, signature));
  EXPECT_EQ(signature, 0u);
  EXPECT_EQ(disk->CountCalls(Fdisk::DiskOpWrite), 0u);
}

}  // namespace
