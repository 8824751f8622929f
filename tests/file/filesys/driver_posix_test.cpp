// The POSIX tree over a driver: paths joined and split in the handles, the
// operations' argument errors, the not-found mapping of creations, the
// truncation step, comparisons and the requests of the handles, over the
// in-memory tree driver.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "file/dir_ioctl.h"
#include "file/filesys/driver_ioctl.h"
#include "file/filesys/driver_posix.h"
#include "file/filesys/mount_handler.h"
#include "testing/memory_tree_driver.h"

namespace driver_posix_test {

using Testing::FsNarrow;
using Testing::FsText;
using ustring = FileSystemDriver::ustring;

unsigned int Code(file_object& object) { return object.GetError().GetCode(); }

class DriverPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own reference: handles never take the count to zero.
    m_driver.AddRef();
    m_a = m_driver.Add(0, "a", FILE_TYPE_DIRECTORY);
    m_b = m_driver.Add(m_a, "b", FILE_TYPE_DIRECTORY);
    m_driver.Add(m_a, "file", FILE_TYPE_REGULAR, "in a");
    m_driver.Add(m_b, "deep", FILE_TYPE_REGULAR, "in b");
    m_root.reset(new FileSystemDriverPosix::DirReference(&m_driver, FsText("/")));
  }
  void TearDown() override {
    m_root.reset();
    EXPECT_EQ(m_driver.DecRef(), 0u);
  }
  std::unique_ptr<rio_dir> Dir(const char* name) { return std::unique_ptr<rio_dir>(m_root->OpenDir(FsText(name).c_str())); }
  static std::string Path(rio_dir* dir) { return FsNarrow(dir->FullPath()); }
  static std::string ReadAll(ri_file* file) {
    char block[64];
    unsigned long done = 0;
    file->Read(block, sizeof block, done);
    return std::string(block, done);
  }

  Testing::MemoryTreeDriver m_driver;
  std::unique_ptr<rio_dir> m_root;
  unsigned int m_a = 0;
  unsigned int m_b = 0;
};

TEST_F(DriverPosixTest, PathsAreJoinedAndNeverLeaveTheVolumeRoot) {
  struct Case {
    const char* from;  // "" for the root
    const char* name;
    const char* path;  // FullPath of the result
  };
  const Case cases[] = {
      {"", "a//./b/", "/a/b/"}, {"", "..", "/"},        {"", "../../a", "/a/"},   {"a/b", "../..", "/"},
      {"a/b", "/x", "/x/"},     {"a", "b/../b", "/a/b/"}, {"a", "...", "/a/.../"}, {"a", ".hidden dir", "/a/.hidden dir/"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<rio_dir> from = *c.from ? Dir(c.from) : std::unique_ptr<rio_dir>(m_root->OpenDir(FsText(".").c_str()));
    ASSERT_TRUE(from) << c.from;
    std::unique_ptr<rio_dir> to(from->OpenDir(FsText(c.name).c_str()));
    ASSERT_TRUE(to) << c.name;
    EXPECT_EQ(Path(to.get()), c.path) << c.from << " + " << c.name;
  }
  EXPECT_EQ(Path(m_root.get()), "/");
  EXPECT_EQ(m_root->OpenDir(FsText("").c_str()), nullptr);
  EXPECT_EQ(Code(*m_root), 0x40007u);
  EXPECT_TRUE(m_root->IsPathSeparator('/'));
  EXPECT_FALSE(m_root->IsPathSeparator('\\'));
  EXPECT_EQ(m_root->PathSeparator(), '/');

  // The driver's own OpenDir takes the path as it stands.
  const ustring name = FsText("a/b/deep");
  const unsigned short* rest = name.c_str();
  std::unique_ptr<rio_dir> parent(m_root->OpenDirOfFile(rest));
  ASSERT_TRUE(parent);
  EXPECT_EQ(Path(parent.get()), "/a/b/");
  EXPECT_EQ(FsNarrow(rest), "deep");
}

TEST_F(DriverPosixTest, OperationsCheckTheirNamesAndReportTheDriversErrors) {
  auto a = Dir("a");
  // GetIterator takes one plain name; Open takes a path.
  for (const char* name : {"..", ".", "b/deep", ""}) {
    EXPECT_EQ(a->GetIterator(FsText(name).c_str()), nullptr) << name;
    EXPECT_EQ(Code(*a), 0x40007u) << name;
  }
  std::unique_ptr<ri_file> deep(a->OpenI(FsText("b/deep").c_str(), false));
  ASSERT_TRUE(deep);
  EXPECT_EQ(ReadAll(deep.get()), "in b");
  std::unique_ptr<ri_file> up(a->OpenI(FsText("../a/file").c_str(), false));
  ASSERT_TRUE(up);
  EXPECT_EQ(ReadAll(up.get()), "in a");

  // A missing directory: the handle is made, its first operation fails.
  auto missing = Dir("nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->GetIterator(), nullptr);
  EXPECT_EQ(Code(*missing), 0x40011u);
  // Not found is a failed creation for the creations, and stays as it is
  // for the rest.
  EXPECT_EQ(missing->Create(FsText("x").c_str(), false, nullptr), nullptr);
  EXPECT_EQ(Code(*missing), 0x4000Au);
  missing->CreateDir(FsText("x").c_str(), nullptr);
  EXPECT_EQ(Code(*missing), 0x4000Au);
  auto* nocache = dynamic_cast<nocache_dir*>(missing.get());
  ASSERT_TRUE(nocache);
  EXPECT_EQ(nocache->OpenNoCache(FsText("x").c_str(), nocache_dir::OPEN_MODE_OPEN_OR_CREATE, false), nullptr);
  EXPECT_EQ(Code(*missing), 0x4000Au);
  EXPECT_EQ(nocache->OpenNoCache(FsText("x").c_str(), nocache_dir::OPEN_MODE_EXISTING, false), nullptr);
  EXPECT_EQ(Code(*missing), 0x40011u);
  EXPECT_EQ(nocache->OpenNoCache(FsText("a/x").c_str(), nocache_dir::OPEN_MODE_CREATE, false), nullptr);
  EXPECT_EQ(Code(*missing), 0x4000Au);
  missing->Remove(FsText("x").c_str());
  EXPECT_EQ(Code(*missing), 0x40011u);
  // A failed operation leaves the handle usable.
  EXPECT_EQ(nocache->GetSectorSize(), m_driver.SectorSize());

  // Mode 2 makes a missing file (what it keeps of an existing one is the
  // driver's Create: the FAT tree's test shows it); mode 0 empties a file.
  auto* aNocache = dynamic_cast<nocache_dir*>(a.get());
  {
    std::unique_ptr<rio_file> made(aNocache->OpenNoCache(FsText("made").c_str(), nocache_dir::OPEN_MODE_OPEN_OR_CREATE, true));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->Size(), 0);
  }
  {
    std::unique_ptr<rio_file> emptied(aNocache->OpenNoCache(FsText("file").c_str(), nocache_dir::OPEN_MODE_CREATE, true));
    ASSERT_TRUE(emptied);
    EXPECT_EQ(emptied->Size(), 0);
  }

  // Running out of memory inside the driver is the handle's error.
  m_driver.failOpenAllocation = true;
  EXPECT_EQ(a->OpenI(FsText("file").c_str(), false), nullptr);
  m_driver.failOpenAllocation = false;
  EXPECT_EQ(Code(*a), 0x40006u);
  EXPECT_EQ(FileSystemMountHandler::NewHandler::Depth(), 0u);

  // A truncation that fails leaves no open file behind.
  m_driver.failTruncate = true;
  EXPECT_EQ(a->Create(FsText("new").c_str(), false, nullptr), nullptr);
  EXPECT_EQ(Code(*a), 0x40003u);
  m_driver.failTruncate = false;
  std::unique_ptr<rio_file> alone(a->Create(FsText("new").c_str(), false, nullptr));
  EXPECT_TRUE(alone) << "the file of the failed creation is still open";

  // The label on the root only; the size from any handle.
  unsigned short label[8] = {'x'};
  a->GetVolumeLabel(label, 8);
  EXPECT_EQ(Code(*a), 0x4000Eu);
  EXPECT_EQ(label[0], 0);
  m_root->GetVolumeLabel(label, 0);
  EXPECT_EQ(Code(*m_root), 0u);
  long long total = 0, free = 1, available = 1;
  a->GetDriveSize(total, free, available);
  EXPECT_EQ(total, static_cast<long long>(64 * m_driver.SectorSize()));
}

TEST_F(DriverPosixTest, SelfIteratorsComparisonsAndRequests) {
  std::unique_ptr<i_dir::iterator> root(m_root->GetSelfIterator());
  ASSERT_TRUE(root);
  EXPECT_EQ(FsNarrow(root->FileName()), "/");
  EXPECT_EQ(root->FileType(), FILE_TYPE_LOCAL_DRIVE);
  root->Next();
  EXPECT_EQ(Code(*root), 0x4000Eu);
  auto b = Dir("a/b");
  std::unique_ptr<i_dir::iterator> self(b->GetSelfIterator());
  ASSERT_TRUE(self);
  EXPECT_EQ(FsNarrow(self->FileName()), "b");

  auto a = Dir("a");
  auto ab = Dir("/a/b");
  EXPECT_EQ(a->CompareDir(ab.get()), DIR_COMPARE_INSIDE);
  EXPECT_EQ(ab->CompareDir(a.get()), DIR_COMPARE_UNRELATED);
  EXPECT_EQ(b->CompareDir(ab.get()), DIR_COMPARE_SAME);
  EXPECT_EQ(m_root->CompareDir(a.get()), DIR_COMPARE_INSIDE);
  EXPECT_EQ(a->CompareDir(Dir("ab").get()), DIR_COMPARE_UNRELATED);
  EXPECT_EQ(a->CompareDir(nullptr), DIR_COMPARE_UNRELATED);
  Testing::MemoryTreeDriver other;
  other.AddRef();
  {
    FileSystemDriverPosix::DirReference elsewhere(&other, FsText("/a"));
    EXPECT_EQ(a->CompareDir(&elsewhere), DIR_COMPARE_UNRELATED);
  }
  other.DecRef();

  // "RSTR" takes one plain name; other codes go to the driver.
  for (const char* name : {"a/b", ".", ""}) {
    const ustring text = FsText(name);
    ioctl_restore_file restore{};
    restore.code = kIoctlRestoreFile;
    restore.name = text.c_str();
    m_root->IOCTL(restore);
    EXPECT_EQ(Code(*m_root), 0x40011u) << name;
  }
  ioctl_file_system_type gfst{};
  gfst.code = kIoctlFileSystemType;
  a->IOCTL(gfst);
  EXPECT_EQ(Code(*a), 0u);
  EXPECT_EQ(FsNarrow(gfst.name), "BARE");
  ioctl_nocache_dir ncdr{};
  ncdr.code = kIoctlNoCacheDir;
  a->IOCTL(ncdr);
  EXPECT_EQ(ncdr.dir, dynamic_cast<nocache_dir*>(a.get()));
  // "STME" reaches the parent's directory object, which has no times here.
  const ustring file = FsText("b/deep");
  ioctl_set_entry_times stme{};
  stme.code = kIoctlSetEntryTimes;
  stme.name = file.c_str();
  a->IOCTL(stme);
  EXPECT_EQ(Code(*a), 0x4000Eu);
  stme.name = nullptr;
  a->IOCTL(stme);
  EXPECT_EQ(Code(*a), 0x40007u);
  ioctl_argument unknown{IoctlCode("ZZZZ")};
  a->IOCTL(unknown);
  EXPECT_EQ(Code(*a), 0x4000Eu);

  // Renames and removals by path through the driver.
  m_root->Rename(FsText("a/file").c_str(), FsText("a/b/moved").c_str());
  EXPECT_EQ(Code(*m_root), 0u);
  std::unique_ptr<ri_file> moved(b->OpenI(FsText("moved").c_str(), false));
  EXPECT_TRUE(moved);
  m_root->RemoveDir(FsText("..").c_str());
  EXPECT_EQ(Code(*m_root), 0x40008u);
}

}  // namespace
