// The partition mounter on the real engine and the real drivers, over an
// sfdisk image with a FAT16 partition filled by mcopy, an ext4 partition
// made by mkfs.ext4 -d and a partition without a file system: the drives
// of both layouts, files read back equal to what the tools stored, a
// partition no driver takes answering null at every try.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "file/filesys/extfs/extfs_driver.h"
#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/mount_function.h"
#include "processor/diskadm/computer.h"
#include "processor/diskadm/factories.h"
#include "processor/diskadm/mounter.h"
#include "testing/driver_archive.h"
#include "testing/host_driver.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace mounter_test {

using Processor::AutoRef;
using Testing::Quote;
using Testing::RunShell;

constexpr unsigned long long kFat = 2048, kExt = 34816, kBare = 59392;

class Fixture {
 public:
  Fixture() : image(dir.Join("parts.img")), archive(dir.Join("parts.kst")) {
    failure = Testing::MissingPrograms({"sfdisk", "truncate", "mkfs.vfat", "mcopy", "mkfs.ext4", "dd", "head"});
    if (!failure.empty()) return;
    const std::string part = dir.Join("part");
    const std::string tree = dir.Join("tree");
    const std::string script =
        "set -e; truncate -s 64M " + Quote(image) +
        "; printf 'label: dos\\nstart=2048, size=32768, type=6\\nstart=34816, size=24576, type=83\\n"
        "start=59392, size=8192, type=83\\n' | sfdisk -q " + Quote(image) + " >/dev/null; " +
        "head -c 70000 /dev/urandom > " + Quote(dir.Join("hello.bin")) + "; mkdir -p " + Quote(tree + "/a") +
        "; head -c 5000 /dev/urandom > " + Quote(tree + "/a/b.bin") + "; truncate -s 16M " + Quote(part) +
        "; mkfs.vfat -F 16 -n DATA " + Quote(part) + " >/dev/null; MTOOLS_SKIP_CHECK=1 mcopy -i " + Quote(part) + " " +
        Quote(dir.Join("hello.bin")) + " ::hello.bin; dd if=" + Quote(part) + " of=" + Quote(image) +
        " bs=512 seek=" + std::to_string(kFat) + " conv=notrunc status=none; rm -f " + Quote(part) +
        "; truncate -s 12M " + Quote(part) + "; mkfs.ext4 -q -F -b 4096 -L root -d " + Quote(tree) +
        " " + Quote(part) + "; dd if=" + Quote(part) + " of=" + Quote(image) + " bs=512 seek=" + std::to_string(kExt) +
        " conv=notrunc status=none; rm -f " + Quote(part);
    if (RunShell(script) != 0) {
      failure = "making the image failed";
      return;
    }
    std::string out;
    if (Testing::RunHostTool("backup", archive, image, &out) != 0) failure = "kestrom-host backup failed: " + out;
  }

  const Testing::TempDir dir;
  const std::string image;
  const std::string archive;
  std::string failure;
};

const Fixture& Made() {
  static const Fixture made;
  return made;
}

std::string Utf8(const unsigned short* text) { return text != nullptr ? Common::WStringToUtf8(Common::WString(text)) : ""; }
Common::WString Wide(const std::string& text) { return Common::Utf8ToWString(text); }

// The names of the drives at the root of a mounter.
std::vector<std::string> Drives(i_dir* root) {
  std::vector<std::string> out;
  std::unique_ptr<i_dir::iterator> it(root->GetIterator());
  for (; it && !it->IsErrorPending(); it->Next()) out.push_back(Utf8(it->FileName()));
  return out;
}

// The bytes of `path` below `dir`, read through the drivers.
std::string Contents(i_dir* dir, const std::string& path) {
  const Common::WString name = Wide(path);
  std::unique_ptr<i_file> file(dir->OpenI(name.c_str(), true));
  if (!file) return "<not opened>";
  std::string out;
  char buffer[8192];
  for (;;) {
    unsigned long done = 0;
    file->Read(buffer, sizeof buffer, done);
    if (file->IsErrorPending() || done == 0) break;
    out.append(buffer, done);
  }
  return out;
}

std::string Whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class MounterOnTheEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Made().failure, "");
    m_fat = FileSystemProbes::SetProbe(FileSystemProbes::kFat, &MountFATFileSystemImplementation);
    m_ext = FileSystemProbes::SetProbe(FileSystemProbes::kExt, &MountExt2FileSystemImplementation);
    DaStartup(0x1310);
    DaEnableResizer();
    m_computer = m_host.OpenEmulatedByProperty({Made().image});
    ASSERT_NE(m_computer, 0u);
    DaSetProperty(prop_computer, m_computer);
  }
  void TearDown() override {
    DaCleanup();
    FileSystemProbes::SetProbe(FileSystemProbes::kFat, m_fat);
    FileSystemProbes::SetProbe(FileSystemProbes::kExt, m_ext);
  }

  Testing::HostDriver m_host;
  unsigned int m_computer = 0;
  MountImplementation m_fat = nullptr;
  MountImplementation m_ext = nullptr;
};

TEST_F(MounterOnTheEngine, BothLayoutsShowEveryPartitionAndReadWhatTheToolsStored) {
  const AutoRef<DaProcessor::Holder> computer = DaProcessor::CreateComputer(DaProcessor::kCurrentId);
  ASSERT_TRUE(computer);
  DaProcessor::PartitionList list;
  ASSERT_EQ(DaProcessor::GetPartitionList(*computer, list), 3);
  std::vector<unsigned long long> begins;
  for (const auto& p : list) begins.push_back(p->GetBegin());
  EXPECT_EQ(begins, (std::vector<unsigned long long>{kFat, kExt, kBare}));

  const std::string hello = Whole(Made().dir.Join("hello.bin"));
  const std::string inner = Whole(Made().dir.Join("tree/a/b.bin"));
  {
    std::unique_ptr<DaProcessor::Mounter> mounter(DaProcessor::MountPartitions(*computer, true));
    ASSERT_TRUE(mounter);
    i_dir* root = mounter->GetRoot();
    ASSERT_NE(root, nullptr);
    // No letters on this computer: C, D and E in list order.
    EXPECT_EQ(Drives(root), (std::vector<std::string>{"C:", "D:", "E:"}));
    std::unique_ptr<i_dir> c(root->OpenDir(Wide("C:").c_str()));
    ASSERT_TRUE(c);
    EXPECT_EQ(Contents(c.get(), "HELLO.BIN"), hello);
    std::unique_ptr<i_dir> a(root->OpenDir(Wide("D:\\a").c_str()));
    ASSERT_TRUE(a);
    EXPECT_EQ(Contents(a.get(), "b.bin"), inner);
    // Folders opened from several threads at once mount the partition
    // once (a second mount would leak its root, which the leak check
    // reports) and all read it.
    {
      std::unique_ptr<DaProcessor::Mounter> fresh(DaProcessor::MountPartitions(*computer, true));
      i_dir* top = fresh->GetRoot();
      std::atomic<int> read{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
          std::unique_ptr<i_dir> d(top->OpenDir(Wide("D:\\a").c_str()));
          if (d && Contents(d.get(), "b.bin") == inner) ++read;
        });
      for (std::thread& thread : threads) thread.join();
      EXPECT_EQ(read.load(), 6);
    }
    // No driver takes the bare partition, at the first try or the next.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::unique_ptr<i_dir> e(root->OpenDir(Wide("E:").c_str()));
      std::unique_ptr<i_dir::iterator> it(e ? e->GetIterator() : nullptr);
      EXPECT_TRUE(!it || it->IsErrorPending()) << attempt;
    }
  }
  {
    std::unique_ptr<DaProcessor::Mounter> mounter(DaProcessor::MountPartitions(*computer, false));
    ASSERT_TRUE(mounter);
    i_dir* root = mounter->GetRoot();
    ASSERT_NE(root, nullptr);
    const auto drives = Drives(root);
    // No letters and no volume system names on an emulated computer: the
    // free letters from C on, named as drives.
    ASSERT_EQ(drives, (std::vector<std::string>{"C:", "D:", "E:"}));
    // The partition with the FAT volume is found under its drive name.
    bool read = false;
    for (const std::string& drive : drives) {
      std::unique_ptr<i_dir> d(root->OpenDir(Wide(drive).c_str()));
      if (d && Contents(d.get(), "HELLO.BIN") == hello) read = true;
    }
    EXPECT_TRUE(read);
  }
  // A single partition lists itself alone.
  DaProcessor::PartitionList one;
  EXPECT_EQ(DaProcessor::GetPartitionList(*std::next(list.begin())->get(), one), 1);
}

// What the restore operation does to show an archive's contents: the
// partitions of a point in time of a kestrom-host backup archive, mounted
// from the archive.
TEST_F(MounterOnTheEngine, APointInTimeOfAnArchiveMountsItsPartitionsFromTheArchive) {
  const unsigned int computer = m_host.OpenArchiveFileByProperty(Made().archive);
  ASSERT_NE(computer, 0u);
  DaSetProperty(prop_archive_pit_cur, 0xFFFFFFFFull);
  DaSetProperty(prop_archive_pit_next, 0);
  const auto pit = static_cast<unsigned int>(DaGetProperty(prop_archive_pit_cur));
  ASSERT_NE(pit, 0xFFFFFFFFu);
  const AutoRef<DaProcessor::Holder> point = DaProcessor::CreateArchive(computer, pit);
  DaProcessor::PartitionList list;
  EXPECT_EQ(DaProcessor::GetPartitionList(*point, list), 3);
  std::unique_ptr<DaProcessor::Mounter> mounter(DaProcessor::MountPartitions(*point, true));
  ASSERT_TRUE(mounter);
  i_dir* root = mounter->GetRoot();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Drives(root), (std::vector<std::string>{"C:", "D:", "E:"}));
  std::unique_ptr<i_dir> c(root->OpenDir(Wide("C:").c_str()));
  ASSERT_TRUE(c);
  EXPECT_EQ(Contents(c.get(), "HELLO.BIN"), Whole(Made().dir.Join("hello.bin")));
  std::unique_ptr<i_dir> a(root->OpenDir(Wide("D:\\a").c_str()));
  ASSERT_TRUE(a);
  EXPECT_EQ(Contents(a.get(), "b.bin"), Whole(Made().dir.Join("tree/a/b.bin")));
}

}  // namespace mounter_test
