// A FAT volume seen as one Windows drive through the driver's directory
// handles: lookups, paths and comparisons against mkfs.fat and mcopy
// volumes, the requests of the handles, and writes checked with mtype,
// mdir -a and fsck.fat -n. The volume is also mounted by probing.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/text.h"
#include "file/dir_ioctl.h"
#include "file/file_ioctl.h"
#include "file/filesys/driver_ioctl.h"
#include "file/filesys/driver_windows.h"
#include "file/filesys/mount_function.h"
#include "tests/file/filesys/fat/fat_driver_fixture.h"

namespace fat_windows_tree_test {

using FatDriverTest::Layout;
using ustring = FileSystemDriver::ustring;

ustring U(const std::string& text) { return Common::Utf8ToWString(text); }
std::string N(const unsigned short* text) { return text ? Common::WStringToUtf8(ustring(text)) : std::string(); }

unsigned int Code(file_object& object) { return object.GetError().GetCode(); }

template <class T>
std::unique_ptr<T> Own(T* object) {
  return std::unique_ptr<T>(object);
}

std::string ReadAll(ri_file* file) {
  std::string out;
  char block[4096];
  for (;;) {
    unsigned long done = 0;
    file->Read(block, sizeof block, done);
    out.append(block, done);
    if (done < sizeof block) break;
  }
  return out;
}

void WriteAll(ro_file* file, const std::string& text) {
  unsigned long done = 0;
  file->Write(text.data(), static_cast<unsigned long>(text.size()), done);
  EXPECT_EQ(done, text.size());
}

std::string Mtype(const std::string& image, const std::string& path) {
  return Testing::Capture("MTOOLS_SKIP_CHECK=1 mtype -i '" + image + "' '::" + path + "'");
}

class FatWindowsTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FatDriverTest::RequireTools();
    ASSERT_FALSE(HasFatalFailure());
    m_image = FatDriverTest::MakeVolume(m_dir, "tree.img", Layout{16, 512, 4, 2, 16384});
    std::ofstream(m_dir.Join("readme.txt")) << "hello from mcopy\n";
    std::ofstream(m_dir.Join("long.txt")) << "long\n";
    FatDriverTest::Mtools(m_image,
                          "mmd -i %I ::Docs\nmmd -i %I ::Docs/Sub\n"
                          "mcopy -i %I '" + m_dir.Join("readme.txt") + "' ::Docs/ReadMe.txt\n"
                          "mcopy -i %I '" + m_dir.Join("long.txt") + "' '::Docs/A Long File Name.txt'\n");
  }

  int Fsck() const { return FatDriverTest::FsckStatus(m_image); }

  Testing::TempDir m_dir;
  std::string m_image;
};

TEST_F(FatWindowsTreeTest, PathsLookupsAndComparisonsFollowTheWindowsRules) {
  FatDriverTest::Mounted m = FatDriverTest::Mount(m_image, 512);
  ASSERT_TRUE(m.driver);
  auto root = Own(m.driver->GetRootDir());
  ASSERT_TRUE(root);
  EXPECT_EQ(N(root->FullPath()), "C:\\");
  auto self = Own(root->GetSelfIterator());
  ASSERT_TRUE(self);
  EXPECT_EQ(N(self->FileName()), "C:");
  EXPECT_EQ(self->FileType(), FILE_TYPE_LOCAL_DRIVE);
  EXPECT_EQ(self->Size(), 0);
  self->Next();
  EXPECT_EQ(Code(*self), 0x4000Eu);

  // Directory handles: the drive letter is upper-cased, another drive is
  // refused, ".." stays on the root; the driver's own OpenDir normalises too.
  auto docs = Own(root->OpenDir(U("c:\\docs").c_str()));
  ASSERT_TRUE(docs);
  EXPECT_EQ(N(docs->FullPath()), "C:\\docs\\");
  EXPECT_EQ(root->OpenDir(U("D:\\a").c_str()), nullptr);
  EXPECT_EQ(Code(*root), 0x40007u);
  auto up = Own(root->OpenDir(U("..").c_str()));
  ASSERT_TRUE(up);
  EXPECT_EQ(N(up->FullPath()), "C:\\");
  auto byDriver = Own(m.driver->OpenDir(U("/docs/./sub/").c_str()));
  ASSERT_TRUE(byDriver);
  EXPECT_EQ(N(byDriver->FullPath()), "C:\\docs\\sub\\");

  // Lookups ignore case and trailing dots and spaces.
  auto readme = Own(root->OpenI(U("DOCS\\readme.TXT. .").c_str(), false));
  ASSERT_TRUE(readme) << std::hex << Code(*root);
  EXPECT_EQ(ReadAll(readme.get()), "hello from mcopy\n");
  auto entry = Own(docs->GetIterator(U("a long file name.txt  ").c_str()));
  ASSERT_TRUE(entry);
  EXPECT_EQ(N(entry->FileName()), "A Long File Name.txt");
  EXPECT_EQ(entry->Size(), 5);
  auto subSelf = Own(byDriver->GetSelfIterator());
  ASSERT_TRUE(subSelf);
  EXPECT_EQ(N(subSelf->FileName()), "Sub");

  // Names that do not resolve to one entry of the directory.
  struct Refused {
    const char* name;
    unsigned int code;
  };
  for (const Refused& row : {Refused{"Docs\\ReadMe.txt", 0x40007}, Refused{"..", 0x40007}, Refused{". .", 0x40007},
                             Refused{"*.txt", 0x40007}, Refused{"", 0x40007}}) {
    EXPECT_EQ(docs->GetIterator(U(row.name).c_str()), nullptr) << row.name;
    EXPECT_EQ(Code(*docs), row.code) << row.name;
  }
  for (const char* name : {"..", "\\", "D:\\Docs\\ReadMe.txt", "Docs\\a:b"}) {
    EXPECT_EQ(root->OpenI(U(name).c_str(), false), nullptr) << name;
    EXPECT_EQ(Code(*root), 0x40007u) << name;
  }
  // A name of a missing entry is the driver's error.
  EXPECT_EQ(root->OpenI(U("Docs\\missing.txt").c_str(), false), nullptr);
  EXPECT_EQ(Code(*root), 0x40011u);

  // CompareDir folds the volume's case.
  auto upper = Own(root->OpenDir(U("C:\\DOCS").c_str()));
  auto inner = Own(root->OpenDir(U("C:\\docs\\sub").c_str()));
  EXPECT_EQ(upper->CompareDir(inner.get()), DIR_COMPARE_INSIDE);
  EXPECT_EQ(upper->CompareDir(docs.get()), DIR_COMPARE_SAME);
  EXPECT_EQ(inner->CompareDir(upper.get()), DIR_COMPARE_UNRELATED);
  EXPECT_EQ(root->CompareDir(inner.get()), DIR_COMPARE_INSIDE);
  EXPECT_EQ(root->CompareDir(nullptr), DIR_COMPARE_UNRELATED);

  // The label on the root only; the size of the volume from any handle.
  unsigned short label[32] = {'x'};
  root->GetVolumeLabel(label, 32);
  EXPECT_EQ(Code(*root), 0u);
  EXPECT_EQ(N(label), "KESTROMVOL");
  label[0] = 'x';
  docs->GetVolumeLabel(label, 32);
  EXPECT_EQ(Code(*docs), 0x4000Eu);
  EXPECT_EQ(label[0], 0);
  long long total = 0, free = 0, available = 0;
  inner->GetDriveSize(total, free, available);
  EXPECT_EQ(Code(*inner), 0u);
  EXPECT_GT(total, 0);
  EXPECT_GT(free, 0);

  // What a FAT drive cannot do, and what only the root may do.
  docs->SetUnixPermissions(U("ReadMe.txt").c_str(), 0644);
  EXPECT_EQ(Code(*docs), 0x4000Eu);
  ioctl_make_files_first mkff{};
  mkff.code = kIoctlMakeFilesFirst;
  mkff.first = U("ReadMe.txt").c_str();
  docs->IOCTL(mkff);
  EXPECT_EQ(Code(*docs), 0x4000Eu);
  // "STME" goes to the FAT driver, which has no such request: unsupported,
  // never success.
  const ustring readmeName = U("ReadMe.txt");
  ioctl_set_entry_times stme{};
  stme.code = kIoctlSetEntryTimes;
  stme.name = readmeName.c_str();
  docs->IOCTL(stme);
  EXPECT_EQ(Code(*docs), 0x4000Eu);
  ioctl_nocache_dir ncdr{};
  ncdr.code = kIoctlNoCacheDir;
  docs->IOCTL(ncdr);
  EXPECT_EQ(Code(*docs), 0u);
  EXPECT_EQ(ncdr.dir, dynamic_cast<nocache_dir*>(docs.get()));
  EXPECT_EQ(ncdr.dir->GetSectorSize(), 512u);
  ioctl_file_system_type gfst{};
  gfst.code = kIoctlFileSystemType;
  docs->IOCTL(gfst);
  EXPECT_EQ(Code(*docs), 0u);
  EXPECT_EQ(N(gfst.name).substr(0, 3), "FAT");

  // The root is never removed; names on another drive change nothing.
  root->RemoveDir(U(".").c_str());
  EXPECT_EQ(Code(*root), 0x40008u);
  root->Rename(U("D:\\Docs").c_str(), U("C:\\b").c_str());
  EXPECT_EQ(Code(*root), 0x40009u);
  root->RemoveDir(U("D:\\Docs").c_str());
  EXPECT_EQ(Code(*root), 0x40008u);
  // A creation under a missing directory: Create keeps the driver's error,
  // CreateDir reports a failed creation.
  EXPECT_EQ(root->Create(U("Nowhere\\x.txt").c_str(), false, nullptr), nullptr);
  EXPECT_EQ(Code(*root), 0x40011u);
  root->CreateDir(U("Nowhere\\x").c_str(), nullptr);
  EXPECT_EQ(Code(*root), 0x4000Au);
}

TEST_F(FatWindowsTreeTest, WritesThroughTheTreeLeaveAVolumeFsckFatAccepts) {
  {
    FatDriverTest::Mounted m = FatDriverTest::Mount(m_image, 512);
    ASSERT_TRUE(m.driver);
    auto root = Own(m.driver->GetRootDir());
    auto docs = Own(root->OpenDir(U("Docs").c_str()));
    ASSERT_TRUE(docs);

    // The way the boot fix-ups replace a file: a temporary name beside it,
    // removal of the old one, a rename. A rename onto a taken name is refused.
    {
      auto temp = Own(docs->Create(U("readme.tmp").c_str(), false, nullptr));
      ASSERT_TRUE(temp) << std::hex << Code(*docs);
      WriteAll(temp.get(), "rewritten through the tree\n");
    }
    docs->Rename(U("readme.tmp").c_str(), U("ReadMe.txt").c_str());
    EXPECT_EQ(Code(*docs), 0x40013u);
    docs->Remove(U("README.TXT").c_str());
    EXPECT_EQ(Code(*docs), 0u);
    docs->Rename(U("readme.tmp").c_str(), U("ReadMe.txt").c_str());
    EXPECT_EQ(Code(*docs), 0u);

    // A short name of the caller's choice; one with "?" is refused.
    ioctl_set_short_name ssfn{};
    ssfn.code = kIoctlSetShortName;
    const ustring longName = U("A Long File Name.txt");
    const ustring shortName = U("LFN1.TXT");
    const ustring badShort = U("LFN?.TXT");
    ssfn.longName = longName.c_str();
    ssfn.shortName = badShort.c_str();
    docs->IOCTL(ssfn);
    EXPECT_EQ(Code(*docs), 0x40009u);
    ssfn.shortName = shortName.c_str();
    docs->IOCTL(ssfn);
    EXPECT_EQ(Code(*docs), 0u);
    EXPECT_EQ(m.driver->PathMapSize(), 0u);

    // Directories, attributes, and times through the file's own request.
    root->CreateDir(U("New Dir").c_str(), nullptr);
    EXPECT_EQ(Code(*root), 0u);
    {
      auto file = Own(root->Create(U("new dir\\dated.txt").c_str(), false, nullptr));
      ASSERT_TRUE(file);
      WriteAll(file.get(), "dated\n");
      ioctl_set_file_times sftm{};
      sftm.code = kIoctlSetFileTimes;
      sftm.modification = 1262401380000LL;  // 2010-01-02 03:03 UTC
      sftm.creation = sftm.access = sftm.modification;
      file->IOCTL(sftm);
      EXPECT_EQ(Code(*file), 0u);
    }
    root->SetDOSAttributes(U("New Dir\\dated.txt").c_str(), 0x01);
    EXPECT_EQ(Code(*root), 0u);
    auto* nocache = dynamic_cast<nocache_dir*>(root.get());
    ASSERT_TRUE(nocache);
    {
      auto file = Own(nocache->OpenNoCache(U("gone.txt").c_str(), nocache_dir::OPEN_MODE_CREATE, false));
      ASSERT_TRUE(file);
      WriteAll(file.get(), "x");
    }
    {
      // Mode 2 keeps the content, mode 0 empties the file.
      auto kept = Own(nocache->OpenNoCache(U("gone.txt").c_str(), nocache_dir::OPEN_MODE_OPEN_OR_CREATE, false));
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->Size(), 1);
    }
    {
      auto emptied = Own(nocache->OpenNoCache(U("gone.txt").c_str(), nocache_dir::OPEN_MODE_CREATE, false));
      ASSERT_TRUE(emptied);
      EXPECT_EQ(emptied->Size(), 0);
    }
    EXPECT_EQ(nocache->OpenNoCache(U("none.txt").c_str(), nocache_dir::OPEN_MODE_EXISTING, false), nullptr);
    EXPECT_EQ(Code(*root), 0x40011u);
    root->Remove(U("gone.txt").c_str());
    EXPECT_EQ(Code(*root), 0u);
    root->CreateDir(U("Empty").c_str(), nullptr);
    root->RemoveDir(U("C:\\Empty\\").c_str());
    EXPECT_EQ(Code(*root), 0u);
  }
  EXPECT_EQ(Fsck(), 0) << FatDriverTest::FsckReport(m_image);
  EXPECT_EQ(Mtype(m_image, "Docs/ReadMe.txt"), "rewritten through the tree\n");
  EXPECT_EQ(Mtype(m_image, "New Dir/dated.txt"), "dated\n");
  const std::string listing = Testing::Capture("MTOOLS_SKIP_CHECK=1 mdir -a -i '" + m_image + "' ::Docs");
  EXPECT_NE(listing.find("LFN1     TXT"), std::string::npos) << listing;
  EXPECT_NE(listing.find("A Long File Name.txt"), std::string::npos) << listing;
  const std::string dated = Testing::Capture("TZ=UTC MTOOLS_SKIP_CHECK=1 mdir -a -i '" + m_image + "' '::New Dir'");
  EXPECT_NE(dated.find("2010-01-02   3:03"), std::string::npos) << dated;
  EXPECT_EQ(Testing::Capture("MTOOLS_SKIP_CHECK=1 mdir -b -i '" + m_image + "' ::Empty 2>/dev/null"), "");
}

TEST_F(FatWindowsTreeTest, AFullVolumeGivesDiskFullOnTheSecondWriteThroughAHandle) {
  const std::string small = FatDriverTest::MakeVolume(m_dir, "small.img", Layout{12, 512, 1, 2, 200});
  {
    FatDriverTest::Mounted m = FatDriverTest::Mount(small, 512);
    ASSERT_TRUE(m.driver);
    auto root = Own(m.driver->GetRootDir());
    auto file = Own(root->Create(U("fill.bin").c_str(), false, nullptr));
    ASSERT_TRUE(file);
    const std::string block(1024 * 1024, 'f');
    unsigned long done = 0;
    file->Write(block.data(), static_cast<unsigned long>(block.size()), done);
    EXPECT_GT(done, 0u);
    EXPECT_LT(done, block.size());
    EXPECT_EQ(Code(*file), 0u);
    file->Write(block.data(), 512, done);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(Code(*file), 0x40004u);
  }
  EXPECT_EQ(FatDriverTest::FsckStatus(small), 0) << FatDriverTest::FsckReport(small);
}

TEST_F(FatWindowsTreeTest, MountFunctionsFindTheVolumeByProbing) {
  // A sector range of a disk the caller keeps, and a disk the driver owns.
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(m_image, 512);
  ASSERT_TRUE(disk);
  for (MountFileSystemFunction* function : {&MountFATFileSystem, &MountAnyFileSystem}) {
    auto root = Own(function->Mount(disk.get(), 0, disk->GetMaxAbsSector() + 1));
    ASSERT_TRUE(root);
    auto readme = Own(root->OpenI(U("Docs\\ReadMe.txt").c_str(), false));
    ASSERT_TRUE(readme);
    EXPECT_EQ(ReadAll(readme.get()), "hello from mcopy\n");
  }
  std::unique_ptr<Fdisk::SimpleDisk> owned = Testing::FileDisk::Open(m_image, 512);
  auto root = Own(MountAnyFileSystem.Mount(std::move(owned)));
  ASSERT_TRUE(root);
  EXPECT_FALSE(owned);
  auto list = Own(root->GetIterator());
  ASSERT_TRUE(list);
  EXPECT_EQ(N(list->FileName()), "Docs");
  // Something that is no FAT volume is not taken.
  std::unique_ptr<Testing::FileDisk> blank(new Testing::FileDisk(m_dir.Join("blank.img"), 4096));
  EXPECT_EQ(MountFATFileSystem.Mount(blank.get(), 0, 4096), nullptr);
}

}  // namespace
