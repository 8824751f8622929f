// Writable folders over the local directory: sub-folders made through the
// write-only and the read-write folder (checked with stat), an existing
// name answered as that folder, a refused create under a 0555 parent as a
// non-root user, the interface answers of both kinds, and renames that
// succeed or are refused by a non-empty target folder.

#include "processor/file/folder_write.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "processor/file/file_creation.h"
#include "tests/processor/file/file_model_fixture.h"

namespace folder_write_test {

using namespace Processor;
using FileModelTest::S;
using FileModelTest::Utf8;
using Testing::Quote;

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The code of what `body` throws as a file-model error, and whether it
// carries a cause; 0 when nothing is thrown.
template <class Body>
std::pair<unsigned int, bool> Thrown(Body body) {
  try {
    body();
  } catch (const FileHolderError& error) {
    return {error.GetCode(), error.GetSuberror().Failed()};
  }
  return {0u, false};
}

class WritableFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    FileModelTest::MakeTree(m_temp.Path());
    m_dir = std::make_unique<posix_dir>(m_temp.Path());
  }
  Testing::TempDir m_temp;
  std::unique_ptr<posix_dir> m_dir;
};

TEST_F(WritableFolders, CreateFolderMakesANewNameAndAnswersAnExistingOne) {
  AutoRef<FileHolder> root = CreateFileRoot(static_cast<const rio_dir*>(m_dir.get()));
  AutoRef<FolderWrite> folder = InterfaceCast<FolderWrite>(root.get());
  ASSERT_TRUE(folder);

  AutoRef<FileHolder> made = folder->CreateFolder(S("made"));
  ASSERT_TRUE(made);
  EXPECT_TRUE(IsFolder(m_temp.Join("made")));
  // The new folder is write-only and its own root.
  EXPECT_TRUE(InterfaceCast<FolderWrite>(made.get()));
  EXPECT_FALSE(InterfaceCast<FolderRead>(made.get()));
  EXPECT_FALSE(made->GetOwner());
  EXPECT_EQ(Thrown([&] { (void)made->GetName(); }).first, kFileHolderUnsupportedCode);
  EXPECT_EQ(Thrown([&] { (void)made->GetFullPath(); }).first, kFileHolderUnsupportedCode);

  // Deeper, through the write-only folder, with a non-ASCII name.
  AutoRef<FolderWrite> writeOnly = InterfaceCast<FolderWrite>(made.get());
  AutoRef<FileHolder> deeper = writeOnly->CreateFolder(S(FileModelTest::NonAsciiName()));
  ASSERT_TRUE(deeper);
  EXPECT_TRUE(IsFolder(m_temp.Join("made/" + std::string(FileModelTest::NonAsciiName()))));

  // An existing folder is answered, and nothing stays pending: the next
  // create works as well.
  AutoRef<FileHolder> again = folder->CreateFolder(S("dir"));
  ASSERT_TRUE(again);
  AutoRef<FolderWrite> existing = InterfaceCast<FolderWrite>(again.get());
  ASSERT_TRUE(existing);
  ASSERT_TRUE(existing->CreateFolder(S("inside")));
  EXPECT_TRUE(IsFolder(m_temp.Join("dir/inside")));
  EXPECT_TRUE(IsFolder(m_temp.Join("dir/sub")));
  EXPECT_TRUE(m_dir->GetError().IsSuccess());

  // A file at the name is no folder to hand out.
  const auto onFile = Thrown([&] { (void)folder->CreateFolder(S("plain.txt")); });
  EXPECT_EQ(onFile.first, File::kCreateError);
  EXPECT_TRUE(onFile.second);
  EXPECT_EQ(Testing::RunShell("test -f " + Quote(m_temp.Join("plain.txt"))), 0);
}

TEST_F(WritableFolders, OutputRootsAreWriteOnlyFolders) {
  AutoRef<FileHolder> root = CreateFileRoot(static_cast<const o_dir*>(m_dir.get()));
  ASSERT_TRUE(root);
  EXPECT_TRUE(InterfaceCast<FolderWrite>(root.get()));
  EXPECT_TRUE(InterfaceCast<FileHolderImplOBase>(root.get()));
  EXPECT_FALSE(InterfaceCast<IfaceContainer>(root.get()));
  EXPECT_FALSE(InterfaceCast<FolderRead>(root.get()));
  AutoRef<FolderWrite> folder = InterfaceCast<FolderWrite>(root.get());
  EXPECT_EQ(Thrown([&] { delete folder->GetIterator(nullptr); }).first, kFileHolderUnsupportedCode);
  EXPECT_EQ(Thrown([&] { folder->Rename(S("x")); }).first, kFileHolderUnsupportedCode);
  ASSERT_TRUE(folder->CreateFolder(S("out")));
  EXPECT_TRUE(IsFolder(m_temp.Join("out")));
}

TEST_F(WritableFolders, ReadWriteFoldersAnswerTheirListOnly) {
  AutoRef<FileHolder> root = CreateFileRoot(static_cast<const rio_dir*>(m_dir.get()));
  ASSERT_TRUE(root);
  EXPECT_TRUE(InterfaceCast<FolderReadWrite>(root.get()));
  EXPECT_TRUE(InterfaceCast<FolderRead>(root.get()));
  EXPECT_TRUE(InterfaceCast<FolderWrite>(root.get()));
  EXPECT_TRUE(InterfaceCast<IfaceContainer>(root.get()));
  EXPECT_FALSE(InterfaceCast<CompareTree>(root.get()));
  EXPECT_FALSE(InterfaceCast<FileHolderImplIBase>(root.get()));
  // A root has no owner to rename it through: nothing happens.
  AutoRef<FolderWrite> folder = InterfaceCast<FolderWrite>(root.get());
  EXPECT_EQ(Thrown([&] { folder->Rename(S("elsewhere")); }).first, 0u);
  EXPECT_TRUE(IsFolder(m_temp.Path()));
}

TEST_F(WritableFolders, ARenameMovesTheFolderAndARefusedOneKeepsIt) {
  ASSERT_EQ(Testing::RunShell("cd " + Quote(m_temp.Path()) + " && mkdir -p full/x"), 0);
  std::unique_ptr<rio_dir> inner(m_dir->OpenDir(S("dir").GetTerminatedBuffer()));
  ASSERT_TRUE(inner);
  AutoRef<FolderReadWriteImpl> folder(new FolderReadWriteImpl(m_dir.get(), inner.get()));
  inner.reset();

  folder->Rename(S("moved"));
  EXPECT_EQ(Utf8(folder->GetName()), "moved");
  EXPECT_EQ(Utf8(folder->GetFullPath()), m_temp.Join("moved") + "/");
  EXPECT_TRUE(IsFolder(m_temp.Join("moved/sub")));
  EXPECT_FALSE(IsFolder(m_temp.Join("dir")));

  // rename(2) refuses a non-empty folder as the target.
  const auto refused = Thrown([&] { folder->Rename(S("full")); });
  EXPECT_EQ(refused.first, File::kRenameError);
  EXPECT_TRUE(refused.second);
  EXPECT_TRUE(m_dir->GetError().IsSuccess());
  EXPECT_EQ(Utf8(folder->GetName()), "moved");
  EXPECT_TRUE(folder->IsExist());
  EXPECT_TRUE(IsFolder(m_temp.Join("full/x")));
}

// As a user the mode bits bind: 0555 refuses the create.
int CreateUnderAReadOnlyParent(const std::string& root) {
  if (::chmod(root.c_str(), 0755) != 0) return 10;
  const std::string parent = root + "/locked";
  if (::mkdir(parent.c_str(), 0555) != 0) return 11;
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 12;
  posix_dir dir(parent);
  AutoRef<FileHolder> holder = CreateFileRoot(static_cast<const rio_dir*>(&dir));
  AutoRef<FolderWrite> folder = InterfaceCast<FolderWrite>(holder.get());
  if (!folder) return 13;
  const auto thrown = Thrown([&] { (void)folder->CreateFolder(S("new")); });
  if (thrown.first != File::kCreateError) return 14;
  if (!thrown.second) return 15;
  if (IsFolder(parent + "/new")) return 16;
  if (dir.IsErrorPending()) return 17;
  return 0;
}

TEST_F(WritableFolders, ARefusedCreateIsRaisedWithTheDirectorysError) {
  EXPECT_EQ(FileModelTest::InChild([&] { return CreateUnderAReadOnlyParent(m_temp.Path()); }), 0);
}

}  // namespace folder_write_test
