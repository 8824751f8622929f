#include "file/unix/mounted_dir.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "tests/file/unix/file_unix_test_util.h"
#include "tests/file/unix/mount_fixture.h"

namespace mounted_dir_test {

using FileUnixTest::Capture;
using FileUnixTest::LoopImage;
using FileUnixTest::LoopMountable;
using FileUnixTest::MountedAt;
using FileUnixTest::Quote;
using FileUnixTest::W;
using FileUnixTest::WaitForMount;

std::string N(const unsigned short* text) {
  std::string out;
  for (; text && *text; ++text) out += static_cast<char>(*text);
  return out;
}

const char* StatKind(file_type type, long long size) {
  switch (type) {
    case FILE_TYPE_DIRECTORY: return "directory";
    case FILE_TYPE_SYMLINK: return "symbolic link";
    case FILE_TYPE_REGULAR: return size == 0 ? "regular empty file" : "regular file";
    default: return "other";
  }
}

class MountedDirTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_image = new LoopImage(); }
  static void TearDownTestSuite() {
    delete s_image;
    s_image = nullptr;
  }
  void SetUp() override { ASSERT_EQ(s_image->Failure(), ""); }
  static LoopImage* s_image;
};
LoopImage* MountedDirTest::s_image = nullptr;

MountedDir* Top(LoopMountable& m) { return new MountedDir(m.GetMountPoint(), &m, static_cast<file_type>(130), "sdz1:"); }

void ListsAndWalksTheMount(const LoopImage& image) {
  LoopMountable m(image.Device());
  const std::string point = m.GetMountPoint();
  {
    std::unique_ptr<MountedDir> top(Top(m));
    EXPECT_FALSE(MountedAt(point));  // a directory alone touches nothing
    EXPECT_EQ(N(top->FullPath()), "sdz1:/");
    EXPECT_EQ(top->DriveType(), static_cast<file_type>(130));
    const Common::WString photos = W("photos"), dotDot = W(".."), missing = W("missing");
    for (const std::string& sub : {std::string(), std::string("photos")}) {
      std::unique_ptr<rio_dir> dir(sub.empty() ? top->OpenDir(W(".").c_str()) : top->OpenDir(photos.c_str()));
      ASSERT_TRUE(dir);
      std::vector<std::string> listed, kinds;
      {
        std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
        ASSERT_TRUE(it) << dir->GetError().GetCode();
        // While the listing is held, the mount stays up.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        EXPECT_TRUE(MountedAt(point));
        for (; !it->IsErrorPending(); it->Next()) {
          const std::string name = N(it->FileName());
          listed.push_back(name + " " + StatKind(it->FileType(), it->Size()));
        }
        EXPECT_EQ(it->GetError().GetCode(), File::kEof);
      }
      std::sort(listed.begin(), listed.end());
      std::string expected;
      const std::string native = sub.empty() ? point : point + "/" + sub;
      // ls -A from inside a fresh mount: mount it for the oracle by a use.
      ASSERT_TRUE(m.IncUseCount());
      expected = Capture("cd " + Quote(native) + " && ls -A | while read -r f; do stat -c '%n %F' \"$f\"; done");
      m.DecUseCount();
      std::string got;
      for (const auto& line : listed) got += (got.empty() ? "" : "\n") + line;
      EXPECT_EQ(got, expected) << native;
    }
    std::unique_ptr<rio_dir> sub(top->OpenDir(photos.c_str()));
    EXPECT_EQ(N(sub->FullPath()), "sdz1:/photos/");
    EXPECT_EQ(sub->FullPath(), sub->FullPath());  // cached
    // ".." at the top leads into the tree; below it, to the parent path.
    m.parentPath = "/proc";
    std::unique_ptr<rio_dir> parent(top->OpenDir(dotDot.c_str()));
    auto* posix = dynamic_cast<posix_dir*>(parent.get());
    ASSERT_TRUE(posix);
    EXPECT_FALSE(dynamic_cast<MountedDir*>(parent.get()));
    EXPECT_EQ(posix->Path(), "/proc");
    std::unique_ptr<rio_dir> back(sub->OpenDir(dotDot.c_str()));
    ASSERT_TRUE(dynamic_cast<MountedDir*>(back.get()));
    EXPECT_EQ(dynamic_cast<MountedDir*>(back.get())->Path(), point);
    EXPECT_EQ(top->CompareDir(back.get()), DIR_COMPARE_SAME);
    EXPECT_EQ(top->CompareDir(sub.get()), DIR_COMPARE_INSIDE);
    EXPECT_EQ(top->CompareDir(posix), DIR_COMPARE_UNRELATED);
    // A file's directory, by path.
    Common::WString path = W("photos/a.jpg");
    const unsigned short* name = path.c_str();
    std::unique_ptr<rio_dir> holder(top->OpenDirOfFile(name));
    ASSERT_TRUE(holder);
    EXPECT_EQ(N(name), "a.jpg");
    EXPECT_EQ(N(holder->FullPath()), "sdz1:/photos/");
    // One entry by name, and a directory through an iterator.
    std::unique_ptr<i_dir::iterator> one(top->GetIterator(photos.c_str()));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->FileType(), FILE_TYPE_DIRECTORY);
    std::unique_ptr<rio_dir> viaIt(top->OpenDir(one.get()));
    ASSERT_TRUE(viaIt);
    EXPECT_EQ(N(viaIt->FullPath()), "sdz1:/photos/");
    EXPECT_EQ(top->OpenDir(static_cast<i_dir::iterator*>(nullptr)), nullptr);
    EXPECT_EQ(top->GetError().GetCode(), File::kOpenError);
    EXPECT_EQ(top->GetIterator(missing.c_str()), nullptr);
    EXPECT_EQ(top->GetError().GetCode(), File::kNotFound);
    // A directory that does not exist is noticed at its first listing.
    std::unique_ptr<rio_dir> gone(top->OpenDir(missing.c_str()));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->GetIterator(), nullptr);
    EXPECT_EQ(gone->GetError().GetCode(), File::kNotFound);
    // The tree's special directories and file-system type through the mount.
    std::unique_ptr<rio_dir> temp(top->OpenSpecialDir(FILE_TYPE_TEMP));
    ASSERT_TRUE(temp);
    EXPECT_EQ(dynamic_cast<posix_dir&>(*temp).Path(), "/tmp");
    EXPECT_EQ(top->OpenSpecialDir(FILE_TYPE_OPAQUE_DIR), nullptr);
    EXPECT_EQ(top->GetError().GetCode(), File::kUnsupported);
    ioctl_fs_type_name type{};
    type.code = kIoctlMountFsType;
    top->IOCTL(type);
    EXPECT_NE(type.name[0], 0);
    long long total = 0, free = 0, available = 0;
    top->GetDriveSize(total, free, available);
    EXPECT_GT(total, 0);
    EXPECT_FALSE(top->IsErrorPending());
  }
  EXPECT_TRUE(WaitForMount(point, false));
  m.Cleanup();
}

TEST_F(MountedDirTest, ListingsPathsAndParentsOfTheMount) {
  EXPECT_TRUE(FileUnixTest::InMountNamespace(ListsAndWalksTheMount, *s_image));
}

void WritesLandOnTheVolume(const LoopImage& image) {
  LoopMountable m(image.Device());
  const std::string point = m.GetMountPoint();
  {
    std::unique_ptr<MountedDir> top(Top(m));
    const Common::WString created = W("created.txt");
    {
      std::unique_ptr<rio_file> file(top->Create(created.c_str(), false, nullptr));
      ASSERT_TRUE(file) << top->GetError().GetCode();
      EXPECT_TRUE(dynamic_cast<MountedFile*>(file.get()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      EXPECT_TRUE(MountedAt(point));  // an open file keeps the mount
      unsigned long done = 0;
      file->Write("written through the mount", 25, done);
      EXPECT_EQ(done, 25u);
    }
    // Renamed by tree names; the plain name of Remove is not translated.
    top->Rename(W("sdz1:/created.txt").c_str(), W("sdz1:/photos/renamed.txt").c_str());
    EXPECT_FALSE(top->IsErrorPending()) << top->GetError().GetCode();
    top->Remove(W("sdz1:/photos/b.jpg").c_str());
    EXPECT_TRUE(top->IsErrorPending());
    top->ClearError();
    ASSERT_TRUE(WaitForMount(point, false));
    // After the delayed unmount, these must still reach the volume.
    top->SetUnixPermissions(W("notes.txt").c_str(), 0600);
    top->SetUnixOwner(W("notes.txt").c_str(), 1234, 5678);
    top->CreateSymLink(W("newlink").c_str(), W("photos/a.jpg").c_str(), FILE_TYPE_SYMLINK, nullptr);
    top->CreateDeviceNode(W("node").c_str(), FILE_TYPE_CHAR_DEVICE, 0640, 1, 3);
    EXPECT_FALSE(top->IsErrorPending()) << top->GetError().GetCode();
    ASSERT_TRUE(WaitForMount(point, false));
    EXPECT_EQ(Capture("ls -A " + Quote(point)), "");  // nothing on the bare directory
  }
  m.Cleanup();
  const std::string img = Quote(image.Image());
  EXPECT_EQ(Capture("debugfs -R 'cat /photos/renamed.txt' " + img + " 2>/dev/null"), "written through the mount");
  const std::string notes = Capture("debugfs -R 'stat /notes.txt' " + img + " 2>/dev/null");
  EXPECT_NE(notes.find("Mode:  0600"), std::string::npos) << notes;
  EXPECT_NE(notes.find("User:  1234"), std::string::npos) << notes;
  EXPECT_NE(notes.find("Group:  5678"), std::string::npos) << notes;
  const std::string link = Capture("debugfs -R 'stat /newlink' " + img + " 2>/dev/null");
  EXPECT_NE(link.find("Fast link dest: \"photos/a.jpg\""), std::string::npos) << link;
  const std::string node = Capture("debugfs -R 'stat /node' " + img + " 2>/dev/null");
  EXPECT_NE(node.find("Type: character special"), std::string::npos) << node;
  EXPECT_NE(node.find("Device major/minor number: 01:03"), std::string::npos) << node;
  int status = -1;
  const std::string fsck = Testing::Capture("e2fsck -fn " + img + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fsck;
  // Back as it was for the other tests, which list the volume.
  for (const char* made : {"/photos/renamed.txt", "/newlink", "/node"})
    EXPECT_EQ(Testing::RunShell("debugfs -w -R 'rm " + std::string(made) + "' " + img + " >/dev/null 2>&1"), 0) << made;
}

TEST_F(MountedDirTest, WritesAndAttributesLandOnTheVolumeAfterTheDelayedUnmount) {
  EXPECT_TRUE(FileUnixTest::InMountNamespace(WritesLandOnTheVolume, *s_image));
}

void DirectOpening(const LoopImage& image) {
  LoopMountable m(image.Device());
  {
    std::unique_ptr<MountedDir> top(Top(m));
    ioctl_nocache_face face{};
    face.code = kIoctlNoCacheFace;
    top->IOCTL(face);
    EXPECT_EQ(top->GetError().GetCode(), File::kUnsupported);
    EXPECT_EQ(face.dir, nullptr);
    m.directOpen = true;
    top->IOCTL(face);
    ASSERT_FALSE(top->IsErrorPending());
    ASSERT_NE(face.dir, nullptr);
    EXPECT_EQ(face.dir->GetSectorSize(), 512u);
    void* block = nullptr;
    ASSERT_EQ(posix_memalign(&block, 4096, 4096), 0);
    std::unique_ptr<void, decltype(&free)> owner(block, &free);
    memset(block, 'd', 4096);
    {
      std::unique_ptr<rio_file> file(face.dir->OpenNoCache(W("direct.bin").c_str(), nocache_dir::OPEN_MODE_CREATE, true));
      ASSERT_TRUE(file) << top->GetError().GetCode();
      unsigned long done = 0;
      file->Write(block, 4096, done);
      EXPECT_EQ(done, 4096u);
    }
    EXPECT_EQ(face.dir->OpenNoCache(W("absent").c_str(), nocache_dir::OPEN_MODE_EXISTING, true), nullptr);
    EXPECT_EQ(top->GetError().GetCode(), File::kNotFound);
    ASSERT_TRUE(m.IncUseCount());
    EXPECT_EQ(Capture("dd if=" + Quote(m.GetMountPoint() + "/direct.bin") +
                      " iflag=direct bs=4096 2>/dev/null | md5sum"),
              Capture("head -c 4096 /dev/zero | tr '\\0' d | md5sum"));
    EXPECT_EQ(Capture("stat -c %s " + Quote(m.GetMountPoint() + "/direct.bin")), "4096");
    top->Remove(W("direct.bin").c_str());
    EXPECT_FALSE(top->IsErrorPending());
    // "DMNT" through a directory reaches the Mountable; a file stays readable.
    ioctl_argument dismount{kIoctlMountDismount};
    top->IOCTL(dismount);
    EXPECT_FALSE(top->IsErrorPending());
    EXPECT_FALSE(MountedAt(m.GetMountPoint()));
    m.DecUseCount();
  }
  m.Cleanup();
}

TEST_F(MountedDirTest, DirectOpeningOnlyWhereTheMountAllowsIt) {
  EXPECT_TRUE(FileUnixTest::InMountNamespace(DirectOpening, *s_image));
}

// The restore of a file's extended attributes sets them by the path the
// "GSYP" answer gives: that is the mount's local folder, not the tree name
// the folder shows.
void SystemPartitionAnswer(const LoopImage& image) {
  LoopMountable m(image.Device());
  {
    std::unique_ptr<MountedDir> top(Top(m));
    ASSERT_EQ(N(top->FullPath()).rfind("sdz1:", 0), 0u) << N(top->FullPath());
    ioctl_get_system_partition request{};
    request.code = kIoctlGetSystemPartition;
    top->IOCTL(request);
    ASSERT_FALSE(top->IsErrorPending()) << std::hex << top->PeekError().GetCode();
    EXPECT_EQ(N(request.path), m.GetMountPoint() + "/");
    struct stat st {};
    ASSERT_EQ(stat(m.GetMountPoint().c_str(), &st), 0);
    EXPECT_EQ(request.device_major, gnu_dev_major(st.st_dev));
    EXPECT_EQ(request.device_minor, gnu_dev_minor(st.st_dev));
  }
  m.Cleanup();
}

TEST_F(MountedDirTest, TheSystemPartitionAnswerNamesTheLocalFolderOfTheMount) {
  EXPECT_TRUE(FileUnixTest::InMountNamespace(SystemPartitionAnswer, *s_image));
}

// A mount that cannot be had: every operation reports the Mountable's error.
class Unmountable : public Mountable {
 public:
  Unmountable() : Mountable(true) {}
  bool Mount() override { return false; }
  rio_dir* GetParentDir() override { return nullptr; }
  i_dir::iterator* GetSelfIterator() override { return nullptr; }
};

TEST(MountedDirFailures, OperationsCarryTheMountError) {
  Unmountable m;
  MountedDir top(m.GetMountPoint(), &m, FILE_TYPE_LOCAL_DRIVE, "sdz1:");
  const Common::WString name = W("x");
  struct Case {
    const char* what;
    bool (*run)(MountedDir&, const unsigned short*);
  };
  const Case cases[] = {
      {"GetIterator", [](MountedDir& d, const unsigned short*) { return d.GetIterator() == nullptr; }},
      {"OpenI", [](MountedDir& d, const unsigned short* n) { return d.OpenI(n, true) == nullptr; }},
      {"Create", [](MountedDir& d, const unsigned short* n) { return d.Create(n, true, nullptr) == nullptr; }},
      {"CreateDir", [](MountedDir& d, const unsigned short* n) { d.CreateDir(n, nullptr); return true; }},
      {"SetUnixPermissions", [](MountedDir& d, const unsigned short* n) { d.SetUnixPermissions(n, 0600); return true; }},
      {"SetUnixOwner", [](MountedDir& d, const unsigned short* n) { d.SetUnixOwner(n, 1, 1); return true; }},
      {"CreateSymLink",
       [](MountedDir& d, const unsigned short* n) { d.CreateSymLink(n, n, FILE_TYPE_SYMLINK, nullptr); return true; }},
      {"CreateDeviceNode",
       [](MountedDir& d, const unsigned short* n) { d.CreateDeviceNode(n, FILE_TYPE_FIFO, 0600, 0, 0); return true; }},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.run(top, name.c_str())) << c.what;
    EXPECT_EQ(top.GetError().GetCode(), File::kNotReady) << c.what;
    EXPECT_EQ(m.UseCount(), 0) << c.what;
  }
  // Nothing landed on the bare mount point.
  EXPECT_EQ(Capture("ls -A " + Quote(m.GetMountPoint())), "");
  long long total = 1, free = 1, available = 1;
  top.GetDriveSize(total, free, available);
  EXPECT_EQ(top.GetError().GetCode(), File::kUnsupported);
  // The size query leaves the mount's own error in the Mountable.
  EXPECT_EQ(m.GetError().GetCode(), File::kNotReady);
  // The top's own entry comes from the Mountable, without mounting.
  EXPECT_EQ(top.GetSelfIterator(), nullptr);
  EXPECT_FALSE(top.IsErrorPending());
}

}  // namespace

namespace mounted_dir_test {

// Mounted by nothing: its mount point is a plain directory, enough to show
// how names are translated.
class PlainMountable : public Mountable {
 public:
  PlainMountable() : Mountable(true) {}
  ~PlainMountable() override { Cleanup(); }
  bool Mount() override { return true; }
  bool UnMount() override { return true; }
  rio_dir* GetParentDir() override { return nullptr; }
  i_dir::iterator* GetSelfIterator() override { return nullptr; }
};

TEST(MountedDirNames, RenameAndHardLinkTakeTreeNames) {
  struct Case {
    const char* from;
    const char* to;
    bool link;
    const char* appears;  // below the mount point
  };
  const Case cases[] = {
      {"sdz1:/a", "sdz1:/b", false, "b"},
      {"sdz1:/sub/c", "sdz1:/d", false, "d"},
      {"e", "sdz1:/sub/e2", false, "sub/e2"},
      {"f", "g", false, "sub/g"},  // plain names stay relative to the directory
      {"sdz1:/sub/h", "sdz1:/h2", true, "h2"},
  };
  for (const Case& c : cases) {
    PlainMountable m;
    const std::string point = m.GetMountPoint();
    ASSERT_EQ(point.rfind("/tmp/mnt_", 0), 0u) << point;
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(point + "/sub") + " && cd " + Quote(point) +
                                " && touch a sub/c sub/e sub/f sub/h"),
              0);
    std::unique_ptr<MountedDir> top(new MountedDir(point, &m, FILE_TYPE_LOCAL_DRIVE, "sdz1:"));
    std::unique_ptr<rio_dir> sub(top->OpenDir(W("sub").c_str()));
    if (c.link)
      sub->CreateHardLink(W(c.to).c_str(), W(c.from).c_str());
    else
      sub->Rename(W(c.from).c_str(), W(c.to).c_str());
    EXPECT_FALSE(sub->IsErrorPending()) << c.from << " " << sub->GetError().GetCode();
    struct stat st;
    EXPECT_EQ(stat((point + "/" + c.appears).c_str(), &st), 0) << c.from;
    EXPECT_EQ(m.UseCount(), 0);
    // Cleanup removes only an empty mount point.
    Testing::RunShell("find " + Quote(point) + " -mindepth 1 -delete");
  }
}

}  // namespace
