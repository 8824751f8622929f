#include <gtest/gtest.h>

#include "file/file.h"
#include "file/file_error.h"
#include "file/identifier.h"
#include "testing/memory_file.h"

namespace file_interfaces_test {

const unsigned short kName[] = {'x', 0};

Common::Error SomeError(unsigned int code) { return Common::Error(COMMON_LOCATION, code); }

// A directory with only the abstract operations, so every default shows.
class BareDir : public rio_dir {
 public:
  ri_file* OpenI(const unsigned short*, bool) override { return nullptr; }
  ri_file* OpenI(i_dir::iterator*, bool) override { return nullptr; }
  ri_file* OpenI(const file_identifier*, bool) override { return nullptr; }
  rio_dir* OpenDir(const unsigned short*) override {
    ++opened;
    return failOpenDir ? nullptr : new BareDir;
  }
  rio_dir* OpenDir(i_dir::iterator*) override { return nullptr; }
  rio_dir* OpenDir(const file_identifier*) override { return nullptr; }
  rio_dir* OpenDirOfFile(const unsigned short*&) override { return nullptr; }
  i_dir::iterator* GetIterator() override { return nullptr; }
  i_dir::iterator* GetIterator(const unsigned short*) override { return nullptr; }
  i_dir::iterator* GetIterator(const file_identifier*) override { return nullptr; }
  i_dir::iterator* GetSelfIterator() override { return nullptr; }
  dir_compare CompareDir(i_dir*) override { return DIR_COMPARE_UNRELATED; }
  int CompareIDs(const file_identifier*, const file_identifier*) override { return 0; }
  ro_file* OpenO(const unsigned short*, bool) override { return nullptr; }
  ro_file* OpenO(i_dir::iterator*, bool) override { return nullptr; }
  ro_file* OpenO(const file_identifier*, bool) override { return nullptr; }
  rio_file* OpenIO(const unsigned short*, bool) override { return nullptr; }
  rio_file* OpenIO(i_dir::iterator*, bool) override { return nullptr; }
  rio_file* OpenIO(const file_identifier*, bool) override { return nullptr; }
  rio_file* Create(const unsigned short*, bool, const file_access_internals*) override {
    return createResult;
  }
  void Remove(const unsigned short*) override {}
  void Rename(const unsigned short*, const unsigned short*) override {}
  void CreateDir(const unsigned short*, const file_access_internals*) override {}
  void RemoveDir(const unsigned short*) override {}

  int opened = 0;
  bool failOpenDir = false;
  rio_file* createResult = nullptr;
};

class BareIterator : public i_dir::iterator {
 public:
  void Next() override {}
  file_identifier* GetIdentifier() override { return nullptr; }
  const unsigned short* FileName() override { return kName; }
  long long Size() override { return 42; }
  file_type FileType() override { return FILE_TYPE_REGULAR; }
};

class CountedSink : public i_dir::notification {
 public:
  explicit CountedSink(bool* deleted) : m_deleted(deleted) {}
  ~CountedSink() override { *m_deleted = true; }
  void Handler(i_dir*) override {}

 private:
  bool* m_deleted;
};

class NoCloneIdentifier : public file_identifier {
 public:
  file_identifier* Clone() const override { return nullptr; }
};

TEST(FileInterfaces, GetErrorHandsTheErrorOverOnce) {
  Testing::MemoryFile file;
  EXPECT_TRUE(file.GetError().IsSuccess());
  file.Seek(-1);
  Common::Error first = file.GetError();
  EXPECT_EQ(first.GetCode(), File::kSeekError);
  EXPECT_TRUE(file.GetError().IsSuccess());
}

TEST(FileInterfaces, UnknownRequestKeepsAFileErrorButReplacesADirectoryError) {
  ioctl_argument request{IoctlCode("ZZZZ")};
  Testing::MemoryFile file;
  file.IOCTL(request);
  EXPECT_EQ(file.GetError().GetCode(), File::kUnsupported);
  file.SetError(SomeError(File::kReadError));
  file.IOCTL(request);
  EXPECT_EQ(file.GetError().GetCode(), File::kReadError);

  BareDir dir;
  dir.SetError(SomeError(File::kReadError));
  dir.IOCTL(request);
  EXPECT_EQ(dir.GetError().GetCode(), File::kUnsupported);
  // The same through each base of the directory.
  dir.SetError(SomeError(File::kReadError));
  static_cast<i_dir&>(dir).IOCTL(request);
  EXPECT_EQ(dir.GetError().GetCode(), File::kUnsupported);
  dir.SetError(SomeError(File::kReadError));
  static_cast<file_object&>(static_cast<ro_dir&>(dir)).IOCTL(request);
  EXPECT_EQ(dir.GetError().GetCode(), File::kUnsupported);
}

TEST(FileInterfaces, RequestCodesAreFourLittleEndianLetters) {
  EXPECT_EQ(IoctlCode("GSEC"), 0x43455347ull);
  EXPECT_EQ(IoctlCode("GSEC") >> 32, 0u);
}

TEST(FileInterfaces, FileDefaultsKeepThePendingError) {
  Testing::MemoryFile file;
  file.LockShared(0, 0, false);
  EXPECT_EQ(file.GetError().GetCode(), File::kUnsupported);
  file.LockExclusive(0, 0, false);
  EXPECT_EQ(file.GetError().GetCode(), File::kUnsupported);
  file.Unlock(0, 0);
  EXPECT_EQ(file.GetError().GetCode(), File::kUnsupported);
  file.SetError(SomeError(File::kEof));
  file.LockShared(0, 0, false);
  file.LockExclusive(0, 0, false);
  file.Unlock(0, 0);
  EXPECT_EQ(file.GetError().GetCode(), File::kEof);
}

TEST(FileInterfaces, SizeRestoresThePosition) {
  Testing::MemoryFile file(std::string(100, 'a'));
  file.Seek(17);
  EXPECT_EQ(file.Size(), 100);
  EXPECT_EQ(file.SeekRel(0), 17);
  EXPECT_EQ(file.Rewind(), 0);
  EXPECT_EQ(file.Position(), 0);
}

TEST(FileInterfaces, DirectoryDefaults) {
  BareDir dir;
  EXPECT_EQ(dir.FullPath(), nullptr);
  EXPECT_EQ(dir.DriveType(), FILE_TYPE_UNKNOWN_DRIVE);
  EXPECT_TRUE(dir.IsPathSeparator('\\'));
  EXPECT_TRUE(dir.IsPathSeparator('/'));
  EXPECT_FALSE(dir.IsPathSeparator(':'));
  EXPECT_EQ(dir.PathSeparator(), '\\');
  EXPECT_FALSE(dir.IsNativePath());
  EXPECT_EQ(dir.GetShellIDLIST(nullptr, false), nullptr);
  EXPECT_EQ(dir.GetShellObject(), nullptr);
  const std::pair<void*, void*> shell = dir.ResolveShellIDLIST(nullptr);
  EXPECT_EQ(shell.first, nullptr);
  EXPECT_EQ(shell.second, nullptr);
  EXPECT_TRUE(dir.GetError().IsSuccess());

  long long total = 1, free = 1, available = 1;
  dir.GetDriveSize(total, free, available);
  EXPECT_EQ(total + free + available, 0);
  EXPECT_EQ(dir.GetError().GetCode(), File::kUnsupported);

  dir.EnableNotification(nullptr);
  EXPECT_EQ(dir.GetError().GetCode(), File::kUnsupported);
  dir.ResumeNotification();
  EXPECT_TRUE(dir.GetError().IsSuccess());

  EXPECT_EQ(dir.OpenSpecialDir(FILE_TYPE_TEMP), nullptr);
  EXPECT_EQ(dir.GetError().GetCode(), File::kUnsupported);
  EXPECT_EQ(static_cast<i_dir&>(dir).OpenSpecialDir(FILE_TYPE_TEMP), nullptr);
  EXPECT_EQ(dir.GetError().GetCode(), File::kUnsupported);

  // Every refusing o_dir default replaces a pending error.
  ro_dir& out = dir;
  const auto refuses = [&](auto call) {
    dir.SetError(SomeError(File::kEof));
    call();
    return dir.GetError().GetCode() == File::kUnsupported;
  };
  EXPECT_TRUE(refuses([&] { out.CreateHardLink(kName, kName); }));
  EXPECT_TRUE(refuses([&] { out.CreateSymLink(kName, kName, FILE_TYPE_SYMLINK, nullptr); }));
  EXPECT_TRUE(refuses([&] { out.SetAccessRights(kName, nullptr); }));
  EXPECT_TRUE(refuses([&] { out.SetDOSAttributes(kName, 0); }));
  EXPECT_TRUE(refuses([&] { out.SetUnixPermissions(kName, 0); }));
  EXPECT_TRUE(refuses([&] { out.SetUnixOwner(kName, 0, 0); }));
  EXPECT_TRUE(refuses([&] { out.CreateDeviceNode(kName, FILE_TYPE_FIFO, 0, 0, 0); }));
}

TEST(FileInterfaces, GetVolumeLabelWritesOnlyWithinTheBuffer) {
  BareDir dir;
  unsigned short buffer[2] = {'z', 'z'};
  dir.GetVolumeLabel(buffer, 0);
  EXPECT_EQ(buffer[0], 'z');
  EXPECT_EQ(dir.GetError().GetCode(), File::kUnsupported);
  dir.GetVolumeLabel(buffer, 1);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], 'z');
}

TEST(FileInterfaces, CreateOAndOpenDirOStayNullWhenTheirTargetFails) {
  BareDir dir;
  EXPECT_EQ(dir.CreateO(kName, false, nullptr), nullptr);
  dir.failOpenDir = true;
  EXPECT_EQ(dir.OpenDirO(kName), nullptr);
  const unsigned short* name = kName;
  EXPECT_EQ(dir.OpenDirOfFileO(name), nullptr);

  Testing::MemoryFile* file = new Testing::MemoryFile;
  dir.createResult = file;
  ro_file* out = dir.CreateO(kName, false, nullptr);
  EXPECT_EQ(out, static_cast<ro_file*>(file));
  delete out;
}

TEST(FileInterfaces, OpenRIODirIsANewHandleOnTheSameDirectory) {
  BareDir dir;
  rio_dir* again = dir.OpenRIODir();
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, &dir);
  EXPECT_EQ(dir.opened, 1);
  delete again;
}

TEST(FileInterfaces, ResolveSymLinksResolvesToItself) {
  BareDir dir;
  auto [self, none] = dir.ResolveSymLinks(nullptr, 0);
  EXPECT_NE(self, nullptr);
  EXPECT_EQ(none, nullptr);
  delete self;

  const unsigned short name[] = {'a', 0};
  the_identifier id(name, nullptr, 0);
  auto [d, copy] = dir.ResolveSymLinks(&id, 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(static_cast<the_identifier*>(copy)->GetRecord(), id.GetRecord());
  delete d;
  delete copy;

  NoCloneIdentifier bad;
  auto [nd, nid] = dir.ResolveSymLinks(&bad, 0);
  EXPECT_EQ(nd, nullptr);
  EXPECT_EQ(nid, nullptr);
  EXPECT_EQ(dir.GetError().GetCode(), File::kOutOfMemory);
}

TEST(FileInterfaces, IteratorDefaults) {
  BareIterator it;
  EXPECT_EQ(it.DisplayName(), kName);
  EXPECT_EQ(it.SizeOnDisk(), 42);
  EXPECT_EQ(it.HardLinkCount(), 1u);
  EXPECT_EQ(it.UnixPermissions(), 0xFFFFFFFFu);
  EXPECT_EQ(it.DOSAttributes(), 0xFFFFFFFFu);
  EXPECT_EQ(it.OwnerID(), 0xFFFFFFFFu);
  EXPECT_EQ(it.GroupID(), 0xFFFFFFFFu);
  EXPECT_EQ(it.ShortName(), nullptr);
  EXPECT_EQ(it.PrincipalName(), nullptr);
  EXPECT_EQ(it.OwnerSID(), nullptr);
  EXPECT_EQ(it.SymbolicLinkTarget(), nullptr);
  EXPECT_EQ(it.ModificationTime() + it.StatusChangeTime() + it.CreationTime() + it.AccessTime(), 0);
  EXPECT_FALSE(it.IsHidden());
  EXPECT_TRUE(it.HasSubdirectories());
  EXPECT_EQ(it.DeviceMajor() + it.DeviceMinor(), 0u);
  EXPECT_EQ(it.InodeId(), 0u);
  EXPECT_TRUE(it.GetError().IsSuccess());
}

TEST(FileInterfaces, NotificationCountsItsReferences) {
  bool deleted = false;
  auto* sink = new CountedSink(&deleted);
  EXPECT_EQ(sink->AddRef(), 2);
  sink->Release();
  EXPECT_FALSE(deleted);
  sink->Release();
  EXPECT_TRUE(deleted);
}

}  // namespace
