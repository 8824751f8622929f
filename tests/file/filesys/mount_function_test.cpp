// The process-wide mount function: mounts nothing until one is installed.

#include <gtest/gtest.h>

#include "file/filesys/mount_function.h"
#include "file/unix/posix_dir.h"

namespace mount_function_test {

class OneDirMount : public MountFileSystemFunction {
 public:
  rio_dir* Mount(unsigned int partitionId, unsigned int mode) override {
    lastId = partitionId;
    lastMode = mode;
    return new posix_dir("/");
  }
  unsigned int lastId = 0;
  unsigned int lastMode = 99;
};

TEST(MountFunctionTest, TheDefaultMountsNothingUntilReplaced) {
  EXPECT_EQ(nullptr, MountFileSystemFunction::Default().Mount(1, 0));

  OneDirMount mine;
  MountFileSystemFunction* builtIn = MountFileSystemFunction::SetDefault(&mine);
  ASSERT_NE(nullptr, builtIn);
  rio_dir* root = MountFileSystemFunction::Default().Mount(7, 0);
  ASSERT_NE(nullptr, root);
  delete root;
  EXPECT_EQ(7u, mine.lastId);
  EXPECT_EQ(0u, mine.lastMode);

  // Null puts the built-in one back.
  EXPECT_EQ(&mine, MountFileSystemFunction::SetDefault(nullptr));
  EXPECT_EQ(builtIn, &MountFileSystemFunction::Default());
  EXPECT_EQ(nullptr, MountFileSystemFunction::Default().Mount(7, 0));
}

}  // namespace

TEST(RemoteFiles, NoComputersFilesAreReachedAndNoSessionIsReported) {
  struct ComputerIdentifier* const someComputer = reinterpret_cast<ComputerIdentifier*>(0x1000);
  EXPECT_EQ(OpenRemoteFiles(nullptr), nullptr);
  EXPECT_EQ(OpenRemoteFiles(someComputer), nullptr);
  DisconnectRemoteFiles(someComputer);
  DisconnectRemoteFiles(nullptr);
  unsigned short kind = 0xBEEF;
  RemoteFilesSessionID session;
  for (unsigned char& b : session.value) b = 0xA5;
  EXPECT_FALSE(GetRemoteFilesSessionID(someComputer, kind, session));
  EXPECT_EQ(kind, 0xBEEF);
  for (unsigned char b : session.value) EXPECT_EQ(b, 0xA5);
}
