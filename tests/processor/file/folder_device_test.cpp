// Device folders over a local directory whose self entry reports a drive
// kind: each of the nine kinds answers exactly its predicate, folder kinds
// that are no drives give no device interface, read-write device folders
// answer their own list, and the kind stays the one read when the folder
// was made.

#include "processor/file/folder_device.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "file/unix/posix_dir.h"
#include "processor/file/file_creation.h"
#include "testing/temp_dir.h"

namespace folder_device_test {

using namespace Processor;

// A local directory whose self entry (and that of its "." copies) reports
// `*kind`.
class DriveDir : public posix_dir {
 public:
  class KindIterator : public posix_dir::self_iterator {
   public:
    KindIterator(const std::string& path, const int* kind) : self_iterator(path), m_kind(kind) {}
    file_type FileType() override { return static_cast<file_type>(*m_kind); }

   private:
    const int* m_kind;
  };

  DriveDir(const std::string& path, const int* kind) : posix_dir(path), m_path(path), m_kind(kind) {}

  i_dir::iterator* GetSelfIterator() override { return new KindIterator(m_path, m_kind); }
  rio_dir* OpenDir(const unsigned short* name) override {
    if (name != nullptr && name[0] == '.' && name[1] == 0) return new DriveDir(m_path, m_kind);
    return posix_dir::OpenDir(name);
  }
  using posix_dir::OpenDir;

 private:
  std::string m_path;
  const int* m_kind;
};

// The predicates in their order, as a row of flags.
std::vector<bool> Predicates(const FileDevice* device) {
  return {device->IsFloppy(), device->IsRemovable(), device->IsFixed(), device->IsRemote(),  device->IsCDROM(),
          device->IsCDRW(),   device->IsTape(),      device->IsRamdisk(), device->IsUnknown()};
}

TEST(DeviceFolders, EachDriveKindAnswersExactlyItsPredicateOverBothDirectoryKinds) {
  Testing::TempDir temp;
  for (int kind = 129; kind <= 137; ++kind) {
    SCOPED_TRACE(kind);
    DriveDir dir(temp.Path(), &kind);
    std::vector<bool> expected(9, false);
    expected[static_cast<std::size_t>(kind - 129)] = true;

    AutoRef<FileHolder> readOnly = CreateFileRoot(static_cast<const i_dir*>(&dir));
    AutoRef<FileDevice> device = InterfaceCast<FileDevice>(readOnly.get());
    ASSERT_TRUE(device);
    EXPECT_EQ(Predicates(device.get()), expected);
    EXPECT_TRUE(InterfaceCast<FolderRead>(readOnly.get())->IsDevice());
    EXPECT_TRUE(InterfaceCast<CompareTree>(readOnly.get()));
    EXPECT_FALSE(InterfaceCast<FolderWrite>(readOnly.get()));

    AutoRef<FileHolder> readWrite = CreateFileRoot(static_cast<const rio_dir*>(&dir));
    AutoRef<FileDevice> rwDevice = InterfaceCast<FileDevice>(readWrite.get());
    ASSERT_TRUE(rwDevice);
    EXPECT_EQ(Predicates(rwDevice.get()), expected);
    EXPECT_TRUE(InterfaceCast<FolderReadWrite>(readWrite.get()));
    EXPECT_TRUE(InterfaceCast<FolderWrite>(readWrite.get()));
    EXPECT_TRUE(InterfaceCast<IfaceContainer>(readWrite.get()));
    EXPECT_FALSE(InterfaceCast<CompareTree>(readWrite.get()));
    EXPECT_FALSE(InterfaceCast<FileHolderImplIBase>(readWrite.get()));
  }
}

TEST(DeviceFolders, FolderKindsThatAreNoDrivesGiveNoDevice) {
  Testing::TempDir temp;
  for (int kind : {128, 138, 139, 142}) {
    SCOPED_TRACE(kind);
    DriveDir dir(temp.Path(), &kind);
    EXPECT_FALSE(InterfaceCast<FileDevice>(CreateFileRoot(static_cast<const i_dir*>(&dir)).get()));
    EXPECT_FALSE(InterfaceCast<FileDevice>(CreateFileRoot(static_cast<const rio_dir*>(&dir)).get()));
  }
}

TEST(DeviceFolders, TheKindIsTheOneReadWhenTheFolderWasMade) {
  Testing::TempDir temp;
  int kind = 133;
  DriveDir dir(temp.Path(), &kind);
  AutoRef<FileHolder> holder = CreateFileRoot(static_cast<const rio_dir*>(&dir));
  AutoRef<FileDevice> device = InterfaceCast<FileDevice>(holder.get());
  ASSERT_TRUE(device);
  kind = 128;
  EXPECT_TRUE(device->IsCDROM());
  // The folder's own kind queries read the entry afresh.
  EXPECT_FALSE(InterfaceCast<FolderRead>(holder.get())->IsDevice());
}

}  // namespace folder_device_test
