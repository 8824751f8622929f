// A driver over an ext4 volume whose journal holds a committed transaction
// (written with debugfs): it reads the volume as replayed, leaves the image
// untouched while it only reads, and commits the replay before its first
// write. e2fsprogs are the oracle.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "file/file_error.h"
#include "file/filesys/driver.h"
#include "resizer/ext2fs/fs_ext2.h"
#include "resizer/factory.h"
#include "resizer/journal_replay_disk.h"
#include "testing/fdisk_disks.h"
#include "testing/filesys_toy_driver.h"
#include "testing/temp_dir.h"

namespace journal_replay_test {

constexpr unsigned int kBlock = 1024;
constexpr unsigned long long kSectors = 16 * 1024 * 1024 / 512;

// A driver that replays the journal of an ext3 or ext4 volume, as the ext
// driver does when its superblock asks for recovery.
class ReplayingDriver : public Testing::BareDriver {
 public:
  ReplayingDriver(Fdisk::SimpleDisk* disk, unsigned long long count) : BareDriver(disk, 0, count, 0x4A524E00u) {
    VirtualJournalReplay(0x30);
  }
  std::vector<unsigned char> ReadAll() {
    std::vector<unsigned char> out(static_cast<std::size_t>(SectorCount()) * SectorSize() + SectorSize());
    auto address = reinterpret_cast<std::uintptr_t>(out.data());
    unsigned char* aligned = out.data() + (SectorSize() - address % SectorSize()) % SectorSize();
    ReadNoCacheAligned(aligned, 0, SectorCount());
    return std::vector<unsigned char>(aligned, aligned + SectorCount() * SectorSize());
  }
};

std::string Md5(const std::string& path) { return Testing::Capture("md5sum < '" + path + "'"); }

class JournalReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkfs.ext4", "debugfs", "e2fsck", "dumpe2fs"})
      ASSERT_TRUE(Testing::HaveProgram(tool)) << tool << " (package e2fsprogs)";
    EnableEXT3FS();
    EnableEXT4FS();
    m_image = m_dir.Join("fs.img");
    const std::string payload = m_dir.Join("payload");
    // A committed transaction that rewrites two free blocks, so the volume
    // is consistent before and after the replay. The processor reads only
    // the features it knows.
    ASSERT_EQ(Testing::RunShell("truncate -s 16M '" + m_image +
                                "' && mkfs.ext4 -q -F -O ^metadata_csum,^orphan_file,^metadata_csum_seed -b 1024 '" +
                                m_image + "' && head -c 1024 /dev/urandom > '" + payload + "' && printf 'jo\\njw -b 9000 " +
                                payload + "\\njw -b 9001 " + payload + "\\njc\\n' > '" + m_dir.Join("j") +
                                "' && debugfs -w -f '" + m_dir.Join("j") + "' '" + m_image + "' >/dev/null 2>&1"),
              0);
    ASSERT_NE(Testing::Capture("dumpe2fs -h '" + m_image + "' 2>/dev/null").find("needs_recovery"), std::string::npos);
    m_payload = Testing::ReadFile(payload, 0, kBlock);
    // The oracle: a copy replayed by e2fsck.
    m_replayed = m_dir.Join("replayed.img");
    ASSERT_EQ(Testing::RunShell("cp '" + m_image + "' '" + m_replayed + "' && e2fsck -fy '" + m_replayed +
                                "' >/dev/null 2>&1; test $? -le 1"),
              0);
  }

  void TearDown() override {
    resizer::RegisterCreator(FsType::kExt4, nullptr);
    resizer::RegisterCreator(FsType::kExt3, nullptr);
  }

  Testing::TempDir m_dir;
  std::string m_image;
  std::string m_replayed;
  std::vector<unsigned char> m_payload;
};

TEST_F(JournalReplayTest, ReadsShowTheReplayedVolumeAndOnlyReadingChangesNothing) {
  const std::string before = Md5(m_image);
  {
    auto disk = Testing::FileDisk::Open(m_image);
    ReplayingDriver driver(disk.get(), kSectors);
    ASSERT_NE(driver.CurrentDisk(), driver.BaseDisk());
    const std::vector<unsigned char> seen = driver.ReadAll();
    const std::vector<unsigned char> oracle = Testing::ReadFile(m_replayed, 0, kSectors * 512);
    ASSERT_EQ(seen.size(), oracle.size());
    // The replayed blocks as e2fsck writes them.
    EXPECT_EQ(std::vector<unsigned char>(seen.begin() + 9000 * kBlock, seen.begin() + 9001 * kBlock), m_payload);
    EXPECT_EQ(std::vector<unsigned char>(seen.begin() + 9001 * kBlock, seen.begin() + 9002 * kBlock), m_payload);
    // Every block outside the superblock and the journal equals the copy
    // e2fsck replayed (e2fsck also resets the journal and the recovery flag).
    const std::string journal = Testing::Capture("debugfs -R 'bmap <8> 0' '" + m_replayed + "' 2>/dev/null");
    const unsigned long long journalFirst = std::stoull(journal);
    std::size_t differing = 0;
    for (unsigned long long block = 0; block < kSectors * 512 / kBlock; ++block) {
      if (block == 1 || (block >= journalFirst && block < journalFirst + 4096)) continue;
      if (std::memcmp(seen.data() + block * kBlock, oracle.data() + block * kBlock, kBlock) != 0) ++differing;
    }
    EXPECT_EQ(differing, 0u);
  }
  EXPECT_EQ(Md5(m_image), before);
  EXPECT_NE(Testing::Capture("dumpe2fs -h '" + m_image + "' 2>/dev/null").find("needs_recovery"), std::string::npos);
}

TEST_F(JournalReplayTest, TheFirstWriteCommitsTheReplay) {
  {
    auto disk = Testing::FileDisk::Open(m_image);
    ReplayingDriver driver(disk.get(), kSectors);
    ASSERT_NE(driver.CurrentDisk(), driver.BaseDisk());
    {
      // Rewrites a free block's sectors with their own bytes.
      FileSystemDriver::Buffer b = driver.GetBuffer(2 * 12000, 2, false);
      b.MarkDirty();
    }
    EXPECT_EQ(driver.CurrentDisk(), driver.BaseDisk());
    EXPECT_TRUE(driver.Written());
  }
  EXPECT_EQ(Testing::Capture("dumpe2fs -h '" + m_image + "' 2>/dev/null").find("needs_recovery"), std::string::npos);
  int status = -1;
  const std::string report = Testing::Capture("e2fsck -fn '" + m_image + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << report;
  EXPECT_EQ(Testing::ReadFile(m_image, 9000 * kBlock, kBlock), m_payload);
}

TEST_F(JournalReplayTest, ACleanVolumeHasNoOverlayAndACommitFailureIsAWriteError) {
  {
    auto disk = Testing::FileDisk::Open(m_replayed);
    ReplayingDriver driver(disk.get(), kSectors);
    EXPECT_EQ(driver.CurrentDisk(), driver.BaseDisk());
  }
  // A disk that refuses the commit: the first write fails as a write error
  // with the commit's failure as cause, the overlay stays and the image is
  // unchanged; the next write commits.
  const std::string before = Md5(m_image);
  auto file = Testing::FileDisk::Open(m_image);
  Testing::FaultyDisk faulty(file.get());
  {
    ReplayingDriver driver(&faulty, kSectors);
    Fdisk::SimpleDisk* overlay = driver.CurrentDisk();
    ASSERT_NE(overlay, driver.BaseDisk());
    FileSystemDriver::Buffer b = driver.GetBuffer(2 * 12000, 2, false);
    faulty.FailAll(true);
    try {
      b.MarkDirty();
      ADD_FAILURE() << "the commit was not refused";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), File::kWriteError);
    }
    faulty.FailAll(false);
    EXPECT_EQ(driver.CurrentDisk(), overlay);
    EXPECT_FALSE(driver.Written());
    EXPECT_EQ(Md5(m_image), before);
    b.MarkDirty();
    EXPECT_EQ(driver.CurrentDisk(), driver.BaseDisk());
  }
  EXPECT_EQ(Testing::ReadFile(m_image, 9000 * kBlock, kBlock), m_payload);
}

}  // namespace
