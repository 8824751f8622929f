#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ps_manager.h"
#include "fdisk/ver2c/raw_driver.h"
#include "fdisk/ver2c/unowned_locations.h"
#include "testing/fdisk_disks.h"
#include "testing/fdisk_engine.h"
#include "testing/temp_dir.h"

namespace recognize_test {

// Sector 0 with the boot signature (or not) and the given entry types.
void WriteSector0(Testing::MemoryDisk& disk, std::vector<unsigned char> types, bool signature,
                  const char* head = nullptr) {
  unsigned char* s = disk.Sector(0);
  std::fill(s, s + disk.GetSectorSize(), 0);
  if (head) std::memcpy(s, head, std::strlen(head));
  for (std::size_t i = 0; i < types.size(); ++i) s[446 + 16 * i + 4] = types[i];
  if (signature) {
    s[510] = 0x55;
    s[511] = 0xAA;
  }
}

TEST(FdiskRecognize, SchemeCodesOfSector0) {
  struct Case {
    const char* what;
    std::vector<unsigned char> types;
    bool signature;
    const char* head;
    unsigned int code;
  };
  const Case cases[] = {
      {"all zero", {}, false, nullptr, 0},
      {"plain MBR", {0x07, 0x83, 0x05}, true, nullptr, 0},
      {"protective GPT entry", {0x07, 0xEE, 0x00, 0x00}, true, nullptr, 5},
      {"dynamic first wins", {0x42, 0xEE}, true, nullptr, 1},
      {"type 0x44", {0x00, 0x00, 0x00, 0x44}, true, nullptr, 2},
      {"type 0x54", {0x54}, true, nullptr, 3},
      {"type 0x55", {0x83, 0x55}, true, nullptr, 4},
      {"types without signature", {0xEE}, false, nullptr, 0},
      {"Apple driver descriptor", {}, false, "ER", 6},
      {"ER with a signature is an MBR", {0x83}, true, "ER", 0},
  };
  for (unsigned int sectorSize : {512u, 4096u}) {
    Testing::MemoryDisk disk(16, sectorSize);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << ", sector size " << sectorSize);
      WriteSector0(disk, c.types, c.signature, c.head);
      EXPECT_EQ(Fdisk::Recognize(&disk), c.code);
    }
  }
}

TEST(FdiskRecognize, UnreadableSectorsAndUnusableSectorSizesAreThrown) {
  Testing::MemoryDisk memory(16);
  Testing::FaultyDisk faulty(&memory);
  faulty.FailSector(0);
  try {
    (void)Fdisk::Recognize(&faulty);
    FAIL();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x102801u);
  }
  for (unsigned int size : {0u, 100u, 520u}) {
    memory.OverrideSectorSize(size);
    const unsigned int reads = memory.Reads();
    try {
      (void)Fdisk::Recognize(&memory);
      FAIL() << size;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), 0x102002u);
    }
    EXPECT_EQ(memory.Reads(), reads);  // rejected before any buffer or read
  }
  // A missing disk is off-line and reports sector size 0.
  Fdisk::DiskMissing missing;
  EXPECT_EQ(missing.GetSimpleDisk()->GetSectorSize(), 0u);
  EXPECT_THROW((void)Fdisk::Recognize(missing.GetSimpleDisk()), Common::Error);
  unsigned char sector[512];
  EXPECT_EQ(missing.GetSimpleDisk()->IoOp(Fdisk::DiskOpRead, 0, sector, 1).GetCode(), 0x100403u);
  EXPECT_TRUE(missing.Lock().IsSuccess());
  EXPECT_TRUE(missing.Unlock().IsSuccess());
}

TEST(FdiskRawLocation, CloneKeepsTheCodeWithoutReadingAgain) {
  Testing::MemoryDisk disk(2048);
  WriteSector0(disk, {0xEE}, true);
  Fdisk::RawLocation raw(9, &disk);
  EXPECT_EQ(raw.GetPStype(), 5u);
  EXPECT_EQ(raw.GetSize(), 2048u);
  const unsigned int reads = disk.Reads();
  auto clone = raw.Clone();
  EXPECT_EQ(disk.Reads(), reads);
  EXPECT_EQ(static_cast<Fdisk::RawLocation&>(*clone).GetPStype(), 5u);
  EXPECT_EQ(static_cast<Fdisk::RawLocation&>(*clone).GetDiskId(), 9u);
}

// Real images made by the partitioning tools, recognised through a full
// refresh of an engine computer.
class FdiskRecognizeImages : public ::testing::Test {
 protected:
  std::string Make(const std::string& name, const std::string& recipe) {
    const std::string path = m_dir.Join(name);
    { Testing::FileDisk create(path, 131072); }  // 64 MiB, sparse
    if (!recipe.empty()) {
      EXPECT_EQ(Testing::RunShell(recipe + " '" + path + "' >/dev/null"), 0) << recipe;
    }
    return path;
  }
  Testing::TempDir m_dir;
};

TEST_F(FdiskRecognizeImages, RawLayerCarriesTheSchemeOfEachDiskAndDropsAFailingOne) {
  ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "sgdisk"}), "");
  struct Image {
    std::string path;
    unsigned int code;
  };
  const std::vector<Image> images = {
      {Make("blank.img", ""), 0},
      {Make("dos.img", "printf 'label: dos\\nstart=2048, type=83\\n' | sfdisk -q"), 0},
      {Make("gpt.img", "sgdisk -o"), 5},
      {Make("ldm.img", "printf 'label: dos\\nstart=63, type=42\\n' | sfdisk -q"), 1},
  };
  ASSERT_EQ(Testing::RunShell("sgdisk -v '" + images[2].path + "' | grep -q 'No problems found'"), 0);

  std::vector<std::unique_ptr<Testing::FileDisk>> files;
  for (const Image& image : images) files.push_back(Testing::FileDisk::Open(image.path));
  Testing::MemoryDisk broken(64);
  Testing::FaultyDisk failing(&broken);
  failing.FailAll();

  Testing::FdiskScopedMaster master;
  unsigned int computerId = 0;
  Fdisk::Computer& computer = Testing::FdiskOpenComputer(master, computerId);
  std::vector<unsigned int> diskIds;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i == 2) diskIds.push_back(computer.AddDisk(std::make_unique<Testing::FdiskClassicDisk>(&failing)));
    diskIds.push_back(computer.AddDisk(std::make_unique<Testing::FdiskClassicDisk>(files[i].get())));
  }
  computer.GetPSManager().Refresh(Fdisk::PSManager::Mode::Full);

  const Fdisk::PortionMap& raw = computer.GetPSManager().GetRawLayer();
  ASSERT_EQ(raw.size(), images.size());
  std::vector<unsigned int> seenDisks, seenCodes;
  for (const auto& [id, portion] : raw) {
    auto* location = dynamic_cast<Fdisk::RawLocation*>(portion.GetLocation());
    ASSERT_NE(location, nullptr);
    EXPECT_EQ(portion.GetDriverId(), computer.GetPSDriverFactory().GetRawDriver().GetID());
    EXPECT_FALSE(portion.IsEmpty());
    EXPECT_EQ(location->GetSize(), 131072u);
    seenDisks.push_back(location->GetDiskId());
    seenCodes.push_back(location->GetPStype());
  }
  // The same protective MBR on a disk of 4096-byte sectors.
  {
    std::unique_ptr<Testing::FileDisk> gpt = Testing::FileDisk::Open(images[2].path);
    Testing::FileDisk big(m_dir.Join("gpt4k.img"), 1024, 4096);
    std::vector<unsigned char> sector(4096);
    ASSERT_TRUE(gpt->IoOp(Fdisk::DiskOpRead, 0, sector.data(), 1).IsSuccess());
    ASSERT_TRUE(big.IoOp(Fdisk::DiskOpWrite, 0, sector.data(), 1).IsSuccess());
    EXPECT_EQ(Fdisk::Recognize(&big), 5u);
    EXPECT_EQ(Fdisk::RawLocation(1, &big).GetSize(), 1024u);
  }
  const std::vector<unsigned int> expectedDisks = {diskIds[0], diskIds[1], diskIds[3], diskIds[4]};
  EXPECT_EQ(seenDisks, expectedDisks);
  EXPECT_EQ(seenCodes, (std::vector<unsigned int>{0, 0, 5, 1}));
}

}  // namespace
