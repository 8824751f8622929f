// The volume: the width boundary, the mount checks against damaged boot
// sectors, FSInfo, destruction and "MKFF".

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/trace.h"
#include "tests/file/filesys/fat/fat_driver_fixture.h"
#include "testing/cat.h"
#include "testing/thrown_code.h"

namespace fat_volume_test {

using FatDriverTest::Layout;

using Testing::CodeOf;

class FatVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FatDriverTest::RequireTools();
    ASSERT_FALSE(HasFatalFailure());
  }

  // A FAT16 volume of 512-byte sectors whose boot sector is patched to
  // `clusters` clusters of one sector, the FAT enlarged to hold them.
  std::string PatchedToClusters(unsigned int clusters, unsigned int fatSectors, unsigned int imageKiB) {
    const std::string image = FatDriverTest::MakeVolume(m_dir, Testing::Cat("w", std::to_string(clusters), ".img"),
                                                        Layout{16, 512, 1, 2, 32768});
    const unsigned long long reserved = FatDriverTest::ReadLE(image, 14, 2);
    const unsigned long long rootSectors = FatDriverTest::ReadLE(image, 17, 2) * 32 / 512;
    const unsigned long long firstData = reserved + rootSectors + 2ull * fatSectors;
    FatDriverTest::PatchLE(image, 22, fatSectors, 2);
    FatDriverTest::PatchLE(image, 19, 0, 2);
    FatDriverTest::PatchLE(image, 32, firstData + clusters, 4);
    EXPECT_EQ(Testing::RunShell("truncate -s " + std::to_string(imageKiB) + "K '" + image + "'"), 0);
    return image;
  }

  Testing::TempDir m_dir;
};

TEST_F(FatVolumeTest, WidthFollowsTheClusterCountAsFsckFatSays) {
  for (unsigned int clusters : {4084u, 4085u}) {
    const std::string image = PatchedToClusters(clusters, 32, 32768);
    FatDriverTest::Mounted m = FatDriverTest::Mount(image, 512);
    EXPECT_EQ(m.driver->ClusterCount(), clusters);
    EXPECT_EQ(m.driver->FATBits(), clusters == 4084 ? 12u : 16u);
    EXPECT_EQ(static_cast<int>(m.driver->FATBits()), FatDriverTest::FsckWidth(image)) << clusters;
    EXPECT_STREQ(m.driver->FSType(), "FAT16");
  }
  // The upper end of FAT16.
  EXPECT_TRUE(FatDriverTest::Probes(PatchedToClusters(65525, 260, 40960), 512));
  EXPECT_FALSE(FatDriverTest::Probes(PatchedToClusters(65526, 260, 40960), 512));
}

struct Damage {
  const char* what;
  bool fat32;
  unsigned long long offset;
  unsigned long long value;
  unsigned int bytes;
};

TEST_F(FatVolumeTest, EveryFailingMountCheckGivesNullFromTheProbe) {
  const std::string fat16 = FatDriverTest::MakeVolume(m_dir, "base16.img", Layout{16, 512, 1, 2, 8192});
  const std::string fat32 = FatDriverTest::MakeVolume(m_dir, "base32.img", Layout{32, 512, 1, 2, 65536});
  ASSERT_TRUE(FatDriverTest::Probes(fat16, 512));
  ASSERT_TRUE(FatDriverTest::Probes(fat32, 512));
  const std::vector<Damage> table = {
      {"no 0xAA55 at 510", false, 510, 0, 2},
      {"no jump instruction", false, 0, 0x90, 1},
      {"3 sectors per cluster", false, 13, 3, 1},
      {"0 sectors per cluster", false, 13, 0, 1},
      {"no reserved sector", false, 14, 0, 2},
      {"no FAT", false, 16, 0, 1},
      {"a FAT count with its top bit", false, 16, 0x82, 1},
      {"no root entries", false, 17, 0, 2},
      {"root entries in part of a sector", false, 17, 17, 2},
      {"total sectors inside the FATs", false, 19, 10, 2},
      {"clusters past the partition", false, 19, 16384 + 2000, 2},
      {"a FAT too small for FAT16", false, 22, 8, 2},
      {"FAT32 version 1", true, 42, 1, 2},
      {"FAT32 FAT size 0", true, 36, 0, 4},
      {"FAT32 FATs past the end", true, 36, 0x7FFFFFFF, 4},
      {"FAT32 root cluster 1", true, 44, 1, 4},
      {"FAT32 root cluster past the end", true, 44, 0x0FFFFFF0, 4},
      {"FAT32 active FAT missing", true, 40, 2, 2},
  };
  for (const Damage& row : table) {
    const std::string image = m_dir.Join("damaged.img");
    ASSERT_EQ(Testing::RunShell("cp '" + (row.fat32 ? fat32 : fat16) + "' '" + image + "'"), 0);
    FatDriverTest::PatchLE(image, row.offset, row.value, row.bytes);
    EXPECT_FALSE(FatDriverTest::Probes(image, 512)) << row.what;
    // The constructor itself says why.
    std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(image, 512);
    EXPECT_EQ(CodeOf([&] { FATDriver(disk.get(), 0, disk->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0); }),
              File::kCorrupted)
        << row.what;
  }

  // A disk of 256-byte sectors, and a boot sector that cannot be read.
  std::unique_ptr<Testing::FileDisk> small = Testing::FileDisk::Open(fat16, 256);
  EXPECT_EQ(MountFATFileSystemImplementation(small.get(), 0, small->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0),
            nullptr);
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(fat16, 512);
  Testing::FaultyDisk faulty(disk.get());
  faulty.FailSector(0);
  EXPECT_EQ(MountFATFileSystemImplementation(&faulty, 0, disk->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0),
            nullptr);
  EXPECT_EQ(CodeOf([&] { FATDriver(&faulty, 0, disk->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0); }),
            File::kReadError);
  // A boot sector handed in is used instead of sector 0.
  const std::vector<unsigned char> boot = Testing::ReadFile(fat16, 0, 512);
  std::unique_ptr<FileSystemMountHandler> mounted(
      MountFATFileSystemImplementation(&faulty, 0, disk->GetMaxAbsSector() + 1, 7, boot.data(), nullptr, 0));
  EXPECT_NE(mounted, nullptr);
}

// FSInfo of a FAT32 volume sits in sector 1 (mkfs.fat's place).
constexpr unsigned long long kFSInfo = 512;

TEST_F(FatVolumeTest, AnUnknownFSInfoCountIsRecountedAndWrittenBackRight) {
  const std::string image = FatDriverTest::MakeVolume(m_dir, "fsinfo.img", Layout{32, 512, 1, 2, 65536});
  FatDriverTest::Populate(m_dir, image);
  ASSERT_FALSE(HasFatalFailure());
  const unsigned long long actual = FatDriverTest::FsckFreeClusters(image);
  FatDriverTest::PatchLE(image, kFSInfo + 488, 0xFFFFFFFF, 4);
  {
    FatDriverTest::Mounted m = FatDriverTest::Mount(image, 512);
    FATDriver& fat = *m.driver;
    EXPECT_EQ(fat.GetAvailableClusters(false), actual);
    // A chain made and freed again: the count ends where it started, but the
    // volume was written.
    const unsigned int a = fat.AllocateCluster();
    const unsigned int b = fat.AllocateCluster();
    fat.Handler().SetNextCluster(a, b);
    EXPECT_EQ(fat.GetAvailableClusters(false), actual - 2);
    fat.FreeClusterChain(a);
    EXPECT_EQ(fat.GetAvailableClusters(false), actual);
  }
  EXPECT_EQ(FatDriverTest::ReadLE(image, kFSInfo + 488, 4), actual);
  const std::string report = FatDriverTest::FsckReport(image);
  EXPECT_EQ(report.find("Free cluster summary"), std::string::npos) << report;
  EXPECT_EQ(FatDriverTest::FsckStatus(image), 0) << report;
}

TEST_F(FatVolumeTest, FSInfoIsTrustedOnlyWhenSound) {
  const std::string image = FatDriverTest::MakeVolume(m_dir, "fsinfo.img", Layout{32, 512, 1, 2, 65536});
  const unsigned long long actual = FatDriverTest::FsckFreeClusters(image);
  const std::string copy = m_dir.Join("copy.img");
  ASSERT_EQ(Testing::RunShell("cp '" + image + "' '" + copy + "'"), 0);
  {
    // A sound FSInfo is believed, even when it lies: nothing is counted.
    FatDriverTest::PatchLE(image, kFSInfo + 488, actual - 5, 4);
    FatDriverTest::Mounted m = FatDriverTest::Mount(image, 512);
    EXPECT_EQ(m.driver->GetAvailableClusters(true), actual - 5);
  }
  // Only read: the volume is left as it was.
  FatDriverTest::PatchLE(image, kFSInfo + 488, actual, 4);
  EXPECT_EQ(Testing::RunShell("cmp -s '" + image + "' '" + copy + "'"), 0);

  // A damaged signature: strict queries fail, others count the FAT.
  FatDriverTest::PatchLE(image, kFSInfo + 484, 0, 4);
  {
    FatDriverTest::Mounted m = FatDriverTest::Mount(image, 512);
    EXPECT_EQ(CodeOf([&] { m.driver->GetAvailableClusters(true); }), File::kCorrupted);
    EXPECT_EQ(m.driver->FSInfoSector(), 0u);
    EXPECT_EQ(m.driver->GetAvailableClusters(true), actual);
  }
  {
    FatDriverTest::Mounted m = FatDriverTest::Mount(image, 512);
    EXPECT_EQ(m.driver->GetAvailableClusters(false), actual);
  }
  // An FSInfo sector number not below the reserved count means none.
  FatDriverTest::PatchLE(image, 48, FatDriverTest::ReadLE(image, 14, 2), 2);
  FatDriverTest::Mounted m = FatDriverTest::Mount(image, 512);
  EXPECT_EQ(m.driver->FSInfoSector(), 0u);
}

struct SeenFatEvent {
  const unsigned short* text = nullptr;
  unsigned long long partition = 0;
  unsigned int cause = 0;
};
std::vector<SeenFatEvent> g_fatEvents;

void RecordFatEvent(Common::EventLevel, unsigned int, unsigned int, const unsigned short* text,
                    const Common::EventField* fields, int count) {
  SeenFatEvent seen;
  seen.text = text;
  for (int i = 0; i < count; ++i) {
    if (std::string(fields[i].name) == "partition_id") seen.partition = fields[i].value.value.ulongLongValue;
    if (std::string(fields[i].name) == "error")
      seen.cause = Common::Error::Deserialize(fields[i].value.value.error, static_cast<unsigned>(fields[i].value.size))
                       .GetCode();
  }
  g_fatEvents.push_back(seen);
}

TEST_F(FatVolumeTest, AnFSInfoThatCannotBeWrittenAtDestructionIsLoggedWithThePartition) {
  const std::string image = FatDriverTest::MakeVolume(m_dir, "fsinfo.img", Layout{32, 512, 1, 2, 65536});
  FatDriverTest::PatchLE(image, kFSInfo, 0, 4);
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(image, 512);
  auto* fat = new FATDriver(disk.get(), 0, disk->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0);
  ASSERT_TRUE(FileSystemMountHandler::Register(fat, 4711));
  // Allocated before the count was ever read: destruction must read FSInfo.
  static_cast<void>(fat->AllocateCluster());
  g_fatEvents.clear();
  ASSERT_TRUE(Common::AddEventFunc(&RecordFatEvent));
  fat->Release();
  Common::RemoveEventFunc(&RecordFatEvent);
  ASSERT_EQ(g_fatEvents.size(), 1u);
  EXPECT_EQ(g_fatEvents[0].text, TEXT_FILESYS_FAT_FSINFO_NOT_WRITTEN);
  EXPECT_EQ(g_fatEvents[0].partition, 4711u);
  EXPECT_EQ(g_fatEvents[0].cause, File::kCorrupted);
}

// --- "MKFF" ---

class FatMakeFilesFirstTest : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    FatDriverTest::RequireTools();
    ASSERT_FALSE(HasFatalFailure());
    m_image = FatDriverTest::MakeVolume(m_dir, "mkff.img", GetParam());
    FatDriverTest::Populate(m_dir, m_image);
    ASSERT_FALSE(HasFatalFailure());
  }

  // Sends "MKFF" on a fresh mount; the error's code, or 0.
  unsigned int Send(const char16_t* first, const char16_t* second) {
    FatDriverTest::Mounted m = FatDriverTest::Mount(m_image, GetParam().sectorSize);
    const Common::WString a = first != nullptr ? Common::ToWString(first) : Common::WString();
    const Common::WString b = second != nullptr ? Common::ToWString(second) : Common::WString();
    ioctl_make_files_first request;
    request.code = kIoctlMakeFilesFirst;
    request.first = first != nullptr ? a.c_str() : nullptr;
    request.second = second != nullptr ? b.c_str() : nullptr;
    return CodeOf([&] { m.driver->IOCTL(request); });
  }

  std::string RootEntryName(FATDriver& fat, unsigned int index) {
    auto* root = static_cast<FATDriver::FATDirectory*>(fat.GetDirectoryObject(0u));
    return std::string(reinterpret_cast<const char*>(root->Entry(index).name), 11);
  }

  std::vector<std::string> MdirOrder() {
    std::istringstream lines(Testing::Capture("MTOOLS_SKIP_CHECK=1 mdir -a -i '" + m_image + "' ::/"));
    std::vector<std::string> names;
    std::string line;
    while (std::getline(lines, line))
      if (!line.empty() && line[0] != ' ' && line.rfind("Directory for", 0) != 0) names.push_back(line.substr(0, 12));
    return names;
  }

  Testing::TempDir m_dir;
  std::string m_image;
};

TEST_P(FatMakeFilesFirstTest, MovesTheTwoFilesToTheFrontAndKeepsTheRest) {
  std::set<std::string> before;
  {
    FatDriverTest::Mounted m = FatDriverTest::Mount(m_image, GetParam().sectorSize);
    for (const auto& item : FatDriverTest::Walk(*m.driver)) before.insert(item.path);
    EXPECT_NE(RootEntryName(*m.driver, 0), "IO      SYS");
  }
  ASSERT_EQ(Send(u"io.sys", u"MSDOS.SYS"), 0u);
  const std::vector<std::string> order = MdirOrder();
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "IO       SYS");
  EXPECT_EQ(order[1], "MSDOS    SYS");
  EXPECT_EQ(FatDriverTest::FsckStatus(m_image), 0) << FatDriverTest::FsckReport(m_image);
  {
    FatDriverTest::Mounted m = FatDriverTest::Mount(m_image, GetParam().sectorSize);
    EXPECT_EQ(RootEntryName(*m.driver, 0), "IO      SYS");
    EXPECT_EQ(RootEntryName(*m.driver, 1), "MSDOS   SYS");
    std::set<std::string> after;
    for (const auto& item : FatDriverTest::Walk(*m.driver)) after.insert(item.path);
    // Every other entry kept its long name.
    EXPECT_EQ(after, before);
  }
  // Already in place: nothing is written.
  const std::string copy = m_dir.Join("copy.img");
  ASSERT_EQ(Testing::RunShell("cp '" + m_image + "' '" + copy + "'"), 0);
  EXPECT_EQ(Send(u"IO.SYS", u"MSDOS.SYS"), 0u);
  EXPECT_EQ(Send(u"IO.SYS", nullptr), 0u);
  EXPECT_EQ(Testing::RunShell("cmp -s '" + m_image + "' '" + copy + "'"), 0);
}

TEST_P(FatMakeFilesFirstTest, RefusesWhatItCannotMoveAndChangesNothing) {
  const std::string copy = m_dir.Join("copy.img");
  ASSERT_EQ(Testing::RunShell("cp '" + m_image + "' '" + copy + "'"), 0);
  // A long name the case flags cannot show would be lost.
  EXPECT_EQ(Send(u"Mixed.Txt", nullptr), File::kCreateError);
  EXPECT_EQ(Send(u"IO.SYS", u"Mixed.Txt"), File::kCreateError);
  EXPECT_EQ(Send(nullptr, nullptr), File::kNotFound);
  EXPECT_EQ(Send(u"absent.sys", nullptr), File::kNotFound);
  EXPECT_EQ(Send(u"Long File Name.dat", nullptr), File::kNotFound);
  EXPECT_EQ(Testing::RunShell("cmp -s '" + m_image + "' '" + copy + "'"), 0);
}

INSTANTIATE_TEST_SUITE_P(Roots, FatMakeFilesFirstTest,
                         ::testing::Values(Layout{16, 512, 8, 2, 65536}, Layout{32, 512, 1, 2, 65536}),
                         [](const ::testing::TestParamInfo<Layout>& param) { return param.param.Name(); });

TEST(FatCaseFlagsTest, CarryOnlyNamesThatAreWhollyUpperOrLowerPerPart) {
  struct Row {
    const char* shortName;
    const char16_t* longName;
    bool carried;
    unsigned char flags;
  };
  const Row rows[] = {
      {"IO      SYS", u"io.sys", true, 0x18},  {"IO      SYS", u"IO.sys", true, 0x10},
      {"IO      SYS", u"io.SYS", true, 0x08},  {"IO      SYS", u"Io.sys", false, 0x18},
      {"README     ", u"readme", true, 0x08},  {"LONGNA~1TXT", u"longname.txt", false, 0x18},
  };
  for (const Row& row : rows) {
    resizer::FATDirectoryEntry entry{};
    std::memcpy(entry.name, row.shortName, 11);
    unsigned char flags = 0;
    EXPECT_EQ(FATDriver::FATDirectory::CaseFlagsCarry(entry, Common::ToWString(row.longName), flags), row.carried)
        << row.shortName;
    EXPECT_EQ(flags, row.flags) << row.shortName;
  }
}

}  // namespace
