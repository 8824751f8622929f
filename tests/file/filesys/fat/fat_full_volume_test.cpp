// A FAT volume filled by mtools to its last cluster, with a folder whose
// last slot is taken, written through the drive's tree as a file restore
// writes: every write that needs a cluster ends in disk full, leaves a
// volume fsck.fat accepts with no cluster lost or taken, and keeps every
// file already stored as it was.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/text.h"
#include "file/file_error.h"
#include "file/filesys/driver_windows.h"
#include "tests/file/filesys/fat/fat_driver_fixture.h"

namespace fat_full_volume_test {

using FatDriverTest::Layout;
using ustring = FileSystemDriver::ustring;

ustring U(const std::string& text) { return Common::Utf8ToWString(text); }

template <class T>
std::unique_ptr<T> Own(T* object) {
  return std::unique_ptr<T>(object);
}

struct Case {
  Layout layout;
  const char* name;
};

class FatFullVolume : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    FatDriverTest::RequireTools();
    ASSERT_FALSE(HasFatalFailure());
    const Layout& layout = GetParam().layout;
    m_image = FatDriverTest::MakeVolume(m_dir, "full.img", layout);
    const unsigned int cluster = layout.sectorSize * layout.clusterSectors;
    // The folder's first cluster holds "." and ".." and then one short
    // name per slot, to its last.
    std::string script = "mmd -i %I ::Dir\n";
    ASSERT_EQ(Testing::RunShell("cd '" + m_dir.Path() + "' && echo kept > kept.txt"), 0);
    for (unsigned int slot = 2; slot < cluster / 32; ++slot)
      script += "mcopy -i %I '" + m_dir.Join("kept.txt") + "' ::Dir/K" + std::to_string(slot) + ".TXT\n";
    FatDriverTest::Mtools(m_image, script);
    const unsigned long long free = FatDriverTest::FsckFreeClusters(m_image);
    ASSERT_GT(free, 0u);
    ASSERT_EQ(Testing::RunShell("head -c " + std::to_string(free * cluster) + " /dev/urandom > '" +
                                m_dir.Join("fill.bin") + "'"),
              0);
    FatDriverTest::Mtools(m_image, "mcopy -i %I '" + m_dir.Join("fill.bin") + "' ::FILL.BIN\n");
    ASSERT_EQ(FatDriverTest::FsckFreeClusters(m_image), 0u) << FatDriverTest::FsckReport(m_image);
    m_before = Testing::Capture("MTOOLS_SKIP_CHECK=1 mdir -a -i '" + m_image + "' ::Dir");
  }

  // The volume is sound, as full as before, and holds what it held.
  void ExpectUntouched() {
    EXPECT_EQ(FatDriverTest::FsckStatus(m_image), 0) << FatDriverTest::FsckReport(m_image);
    EXPECT_EQ(FatDriverTest::FsckFreeClusters(m_image), 0u);
    EXPECT_EQ(Testing::Capture("MTOOLS_SKIP_CHECK=1 mdir -a -i '" + m_image + "' ::Dir"), m_before);
    const std::string out = m_dir.Join("out.bin");
    ASSERT_EQ(Testing::RunShell("rm -f '" + out + "' && MTOOLS_SKIP_CHECK=1 mcopy -n -i '" + m_image +
                                "' ::FILL.BIN '" + out + "'"),
              0);
    EXPECT_EQ(Testing::RunShell("cmp -s '" + out + "' '" + m_dir.Join("fill.bin") + "'"), 0);
  }

  Testing::TempDir m_dir;
  std::string m_image;
  std::string m_before;
};

TEST_P(FatFullVolume, WritesThatNeedAClusterEndInDiskFullAndChangeNothing) {
  const unsigned int sectorSize = GetParam().layout.sectorSize;
  // Each on a freshly mounted volume: one that needs a cluster for its
  // data, a folder's new slot, a new folder, or a long name's slots.
  struct Write {
    const char* what;
    std::string name;
    bool folder;
    bool data;
  };
  const std::string longName(200, 'n');
  const Write writes[] = {
      {"a new file's byte", "one.txt", false, true},
      {"a new name in the full folder", "Dir\\NEW.TXT", false, false},
      {"a long name in the full folder", "Dir\\" + longName + ".txt", false, false},
      {"a new folder", "New Folder", true, false},
      {"a new folder in the full folder", "Dir\\SUB", true, false},
      {"a byte past the full volume's last file", "FILL.BIN", false, true},
  };
  for (const Write& write : writes) {
    SCOPED_TRACE(write.what);
    {
      FatDriverTest::Mounted m = FatDriverTest::Mount(m_image, sectorSize);
      ASSERT_TRUE(m.driver);
      auto root = Own(m.driver->GetRootDir());
      ASSERT_TRUE(root);
      unsigned int code = 0;
      if (write.folder) {
        root->CreateDir(U(write.name).c_str(), nullptr);
        code = root->GetError().GetCode();
      } else if (write.name == "FILL.BIN") {
        auto file = Own(root->OpenIO(U(write.name).c_str(), false));
        ASSERT_TRUE(file);
        file->SeekEnd(0);
        unsigned long done = 0;
        file->Write("x", 1, done);
        EXPECT_EQ(done, 0u);
        code = file->GetError().GetCode();
      } else {
        auto file = Own(root->Create(U(write.name).c_str(), false, nullptr));
        if (!file) {
          code = root->GetError().GetCode();
        } else {
          ASSERT_TRUE(write.data) << "a name with no slot was made";
          unsigned long done = 0;
          file->Write("x", 1, done);
          EXPECT_EQ(done, 0u);
          code = file->GetError().GetCode();
          file.reset();
          root->Remove(U(write.name).c_str());
        }
      }
      EXPECT_EQ(code, File::kDiskFull);
    }
    ExpectUntouched();
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, FatFullVolume,
                         ::testing::Values(Case{{12, 512, 1, 2, 1024}, "fat12"},
                                           Case{{16, 512, 1, 2, 4096}, "fat16"},
                                           Case{{16, 4096, 1, 1, 32768}, "fat16_4k"},
                                           Case{{32, 512, 1, 2, 34000}, "fat32"}),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace fat_full_volume_test
