// Files of the file model over the local directory: exact and counting
// reads and their end-of-file error, reads of read-only files and of a
// read-only bind mount through a read-write directory, the locks the opens
// take (seen by python's lockf from another process), writes onto a full
// tmpfs, and renames that work and that fail.

#include "processor/file/file_impl.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sched.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "tests/processor/file/file_model_fixture.h"

namespace file_content_test {

using Processor::FileHolderError;
using Processor::FileReadImpl;
using Processor::FileReadWriteImpl;
using FileModelTest::S;
using FileModelTest::Utf8;
using Testing::Quote;

// The files with their open file in view.
class ReadProbe : public FileReadImpl<i_dir, i_file> {
 public:
  using FileReadImpl<i_dir, i_file>::FileReadImpl;
  i_file* OpenFile() const { return m_file.get(); }

 protected:
  ~ReadProbe() override = default;
};

class ReadWriteProbe : public FileReadWriteImpl {
 public:
  using FileReadWriteImpl::FileReadWriteImpl;
  i_file* OpenFile() const { return m_file.get(); }

 protected:
  ~ReadWriteProbe() override = default;
};

std::unique_ptr<file_identifier> IdOf(i_dir* dir, const char* name) {
  std::unique_ptr<i_dir::iterator> entry(dir->GetIterator(Common::Utf8ToWString(name).c_str()));
  return std::unique_ptr<file_identifier>(entry ? entry->GetIdentifier() : nullptr);
}

unsigned int PendingCode(i_file* file) { return file != nullptr ? file->PeekError().GetCode() : ~0u; }

// All the content, by counting reads.
std::string ReadRest(Processor::FileRead* file) {
  std::string out;
  char buffer[5];
  for (;;) {
    unsigned int done = 0;
    file->Read(buffer, sizeof buffer, done);
    if (done == 0) return out;
    out.append(buffer, done);
  }
}

class FileContent : public ::testing::Test {
 protected:
  void SetUp() override {
    FileModelTest::MakeTree(m_temp.Path());
    m_dir = std::make_unique<posix_dir>(m_temp.Path());
  }
  // Whether another process gets a lock of the kind on `name` at once.
  bool OtherProcessLocks(const char* name, bool exclusive) const {
    const std::string script = "import fcntl,sys\nf=open(sys.argv[1],'r+')\ntry:\n  fcntl.lockf(f,fcntl." +
                               std::string(exclusive ? "LOCK_EX" : "LOCK_SH") +
                               "|fcntl.LOCK_NB)\nexcept OSError:\n  sys.exit(1)\n";
    return Testing::RunShell("python3 -c " + Quote(script) + " " + Quote(m_temp.Join(name))) == 0;
  }
  Testing::TempDir m_temp;
  std::unique_ptr<posix_dir> m_dir;
};

TEST_F(FileContent, AnExactReadPastTheEndLeavesEndOfFileUntilTheNextOpen) {
  auto id = IdOf(m_dir.get(), "plain.txt");
  ASSERT_TRUE(id);
  Processor::AutoRef<ReadProbe> file(new ReadProbe(m_dir.get(), id.get()));
  char buffer[64] = {};
  unsigned int done = 9;
  file->Read(buffer, 4, done);  // nothing open: nothing happens
  EXPECT_EQ(done, 0u);
  file->Read(buffer, 4);

  file->OpenRead(true);
  ASSERT_NE(file->OpenFile(), nullptr);
  file->Read(buffer, 0);
  EXPECT_EQ(PendingCode(file->OpenFile()), 0u);
  file->Read(buffer, 6);
  EXPECT_EQ(std::string(buffer, 6), "hello ");
  EXPECT_EQ(PendingCode(file->OpenFile()), 0u);
  file->Read(buffer, 40);  // six bytes are left
  EXPECT_EQ(PendingCode(file->OpenFile()), File::kEof);
  file->Read(buffer, 1, done);
  EXPECT_EQ(done, 0u);
  ASSERT_EQ(Testing::RunShell("printf more >> " + Quote(m_temp.Join("plain.txt"))), 0);
  file->Read(buffer, 1, done);
  EXPECT_EQ(done, 0u) << "the error stays until the next open";

  file->OpenRead(false);
  EXPECT_EQ(PendingCode(file->OpenFile()), 0u);
  EXPECT_EQ(ReadRest(file.get()), "hello world\nmore");

  // An open that fails leaves nothing open.
  ASSERT_EQ(Testing::RunShell("rm " + Quote(m_temp.Join("plain.txt"))), 0);
  file->OpenRead(true);
  EXPECT_EQ(file->OpenFile(), nullptr);
  EXPECT_TRUE(m_dir->GetError().IsSuccess()) << "the failure is in the holder's own directory copy";
  file->Read(buffer, 1, done);
  EXPECT_EQ(done, 0u);
}

TEST_F(FileContent, ReadingThroughAReadWriteDirectoryOpensReadOnlyWithASharedLock) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "chmod"}), "");
  ASSERT_EQ(Testing::RunShell("chmod 0444 " + Quote(m_temp.Join("plain.txt"))), 0);
  auto id = IdOf(m_dir.get(), "plain.txt");
  Processor::AutoRef<ReadWriteProbe> file(new ReadWriteProbe(m_dir.get(), id.get()));
  file->OpenRead(false);
  ASSERT_NE(file->OpenFile(), nullptr);
  EXPECT_EQ(ReadRest(file.get()), "hello world\n");
  EXPECT_TRUE(OtherProcessLocks("plain.txt", false));
  EXPECT_FALSE(OtherProcessLocks("plain.txt", true));
  // A second reader with a lock of its own.
  Processor::AutoRef<ReadWriteProbe> second(new ReadWriteProbe(m_dir.get(), id.get()));
  second->OpenRead(false);
  EXPECT_NE(second->OpenFile(), nullptr);
  // Only writing opens read-write, and locks out every other holder (the
  // readers' locks let go first: each open is a lock of its own).
  second->OpenRead(true);
  file->OpenRead(true);
  file->OpenWrite(false);
  ASSERT_NE(file->OpenFile(), nullptr);
  EXPECT_FALSE(OtherProcessLocks("plain.txt", false));
  file->OpenRead(true);
  EXPECT_TRUE(OtherProcessLocks("plain.txt", true));
}

// Child: a read-only bind mount of `dir` on `view`; the holder reads a file
// there, and cannot open it for writing.
int ReadOnARoBindMount(const std::string& dir, const std::string& view) {
  if (unshare(CLONE_NEWNS) != 0) return 10;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
  if (mount(dir.c_str(), view.c_str(), nullptr, MS_BIND, nullptr) != 0) return 12;
  if (mount(nullptr, view.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 13;
  posix_dir mounted(view);
  auto id = IdOf(&mounted, "plain.txt");
  if (!id) return 14;
  Processor::AutoRef<ReadWriteProbe> file(new ReadWriteProbe(&mounted, id.get()));
  file->OpenRead(false);
  if (file->OpenFile() == nullptr) return 15;
  if (ReadRest(file.get()) != "hello world\n") return 16;
  file->OpenWrite(true);
  if (file->OpenFile() != nullptr) return 17;
  return 0;
}

TEST_F(FileContent, AFileOnAReadOnlyBindMountIsRead) {
  Testing::TempDir view;
  EXPECT_EQ(FileModelTest::InChild([&] { return ReadOnARoBindMount(m_temp.Path(), view.Path()); }), 0);
}

// Child: a private 1 MiB tmpfs on `dir`; an exact write of 2 MiB leaves
// disk-full in the open file. 20 and up: what went wrong.
int WriteOntoAFullTmpfs(const std::string& dir) {
  if (unshare(CLONE_NEWNS) != 0) return 20;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 21;
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) return 22;
  posix_dir mounted(dir);
  std::unique_ptr<rio_file> made(mounted.Create(Common::Utf8ToWString("big").c_str(), true, nullptr));
  if (!made) return 23;
  made.reset();
  auto id = IdOf(&mounted, "big");
  Processor::AutoRef<ReadWriteProbe> file(new ReadWriteProbe(&mounted, id.get()));
  file->OpenWrite(false);
  if (file->OpenFile() == nullptr) return 24;
  const std::vector<char> data(2u << 20, 'z');
  unsigned int done = 0;
  file->Write(data.data(), 4096, done);
  if (done != 4096) return 25;
  file->Write(data.data(), static_cast<unsigned int>(data.size()));
  if (PendingCode(file->OpenFile()) != File::kDiskFull) return 26;
  file->Write(data.data(), 1, done);
  if (done != 0) return 27;
  return 0;
}

TEST_F(FileContent, AnExactWriteOntoAFullTmpfsIsDiskFull) {
  Testing::TempDir mountPoint;
  EXPECT_EQ(FileModelTest::InChild([&] { return WriteOntoAFullTmpfs(mountPoint.Path()); }), 0);
}

TEST_F(FileContent, ARenameKeepsFindingTheFileAndARefusedOneIsThrownWithItsCause) {
  auto id = IdOf(m_dir.get(), "plain.txt");
  Processor::AutoRef<ReadWriteProbe> file(new ReadWriteProbe(m_dir.get(), id.get()));
  file->OpenRead(true);
  file->Rename(S("renamed.txt"));
  EXPECT_EQ(Utf8(file->GetName()), "renamed.txt");
  EXPECT_TRUE(file->IsExist());
  EXPECT_EQ(Utf8(file->GetFullPath()), m_temp.Join("renamed.txt"));
  EXPECT_EQ(Testing::RunShell("test -f " + Quote(m_temp.Join("renamed.txt")) + " && ! test -e " +
                              Quote(m_temp.Join("plain.txt"))),
            0);
  EXPECT_EQ(ReadRest(file.get()), "hello world\n") << "the open file stays open";

  unsigned int code = 0;
  bool hasCause = false;
  try {
    file->Rename(S("no-such-folder/x.txt"));
  } catch (const FileHolderError& error) {
    code = error.GetCode();
    // The directory's own error, taken out of its slot.
    hasCause = error.GetSuberror().Failed();
  }
  EXPECT_EQ(code, File::kRenameError);
  EXPECT_TRUE(hasCause);
  EXPECT_TRUE(m_dir->GetError().IsSuccess());
  EXPECT_EQ(Utf8(file->GetName()), "renamed.txt");
  EXPECT_TRUE(file->IsExist());

  // Onto a folder that holds something: refused, and the file stays found
  // under its name.
  code = 0;
  try {
    file->Rename(S("dir"));
  } catch (const FileHolderError& error) {
    code = error.GetCode();
  }
  EXPECT_EQ(code, File::kRenameError);
  EXPECT_EQ(Utf8(file->GetName()), "renamed.txt");
  EXPECT_EQ(Testing::RunShell("test -f " + Quote(m_temp.Join("renamed.txt")) + " && test -f " +
                              Quote(m_temp.Join("dir/sub/deep.txt"))),
            0);
}

}  // namespace file_content_test
