// File delegates over real files: a write onto a full file system, the stop
// rule until the error is fetched, control requests while stopped, a shared
// stream that lives as long as its last holder, and a borrowed file that
// stays its creator's.

#include "enterprise/file_manager/vfs/file_delegate.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "backup/archive_create.h"
#include "common/text.h"
#include "file/file_error.h"
#include "file/memory_file.h"
#include "file/unix/posix_dir.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace file_delegate_test {

using Common::WString;
using OFileDelegate = FileManagement::OFileDelegateTemplate<FileManagement::Traits::Reference<o_file, 2>>;
using RioFileDelegate = FileManagement::RioFileDelegateTemplate<FileManagement::Traits::Reference<rio_file, 2>>;
using RIFileDelegate = FileManagement::RIFileDelegate<FileManagement::Traits::Reference<ri_file, 1>>;

WString W(const char* text) { return Common::Utf8ToWString(text); }

// A file system of 64 KiB of its own, in a mount namespace of this process.
class FullFileSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "mounting a tmpfs needs root";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount("tmpfs", m_tmp.Path().c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    m_mounted = true;
    m_dir = std::make_unique<posix_dir>(m_tmp.Path());
  }
  void TearDown() override {
    m_dir.reset();
    if (m_mounted) umount2(m_tmp.Path().c_str(), MNT_DETACH);
  }

  Testing::TempDir m_tmp;
  bool m_mounted = false;
  std::unique_ptr<posix_dir> m_dir;
};

TEST_F(FullFileSystem, TheWriteErrorMovesOutOfTheFileAndStopsTheNextWrites) {
  MultiFileArchiveParameters parameters;
  parameters.noCacheFlag = false;
  std::unique_ptr<o_file> archive(
      CreateMultiFileArchive(m_dir.get(), W("full.kst").c_str(), static_cast<ArchiveCallback*>(nullptr), parameters));
  ASSERT_NE(archive, nullptr);
  OFileDelegate delegate(archive.get());
  std::vector<unsigned char> block(16384, 0x5A);
  unsigned long total = 0;
  for (int i = 0; i < 16 && !delegate.IsErrorPending(); ++i) {
    unsigned long done = 0;
    delegate.Write(block.data(), block.size(), done);
    total += done;
    if (!delegate.IsErrorPending()) delegate.Flush();
  }
  ASSERT_TRUE(delegate.IsErrorPending()) << "64 KiB took " << total << " bytes without an error";
  EXPECT_EQ(delegate.PeekError().GetCode(), File::kDiskFull);
  EXPECT_FALSE(archive->IsErrorPending());

  // Stopped: nothing is forwarded, the count stays as it was, the error is
  // the same record.
  const Common::Error::ErrorData* held = delegate.PeekError().GetData();
  unsigned long done = 12345;
  delegate.Write(block.data(), block.size(), done);
  EXPECT_EQ(done, 12345u);
  delegate.Flush();
  EXPECT_EQ(delegate.PeekError().GetData(), held);

  // Fetched: the next write runs again.
  EXPECT_EQ(delegate.GetError().GetCode(), File::kDiskFull);
  done = 12345;
  delegate.Write(block.data(), 1, done);
  EXPECT_NE(done, 12345u);
  EXPECT_FALSE(archive->IsErrorPending());
}

// A file that counts what reaches it and answers control requests.
class RecordingFile : public rio_file {
 public:
  void Read(void*, unsigned long size, unsigned long& done) override { ++calls, done = size; }
  using i_file::Read;
  void Write(const void*, unsigned long size, unsigned long& done) override {
    ++calls;
    done = failWrites ? 0 : size;
    if (failWrites) SetError(Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
  }
  void Flush() override { ++calls; }
  long long Seek(long long position) override { return ++calls, position; }
  long long SeekRel(long long delta) override { return ++calls, 1000 + delta; }
  long long SeekEnd(long long delta) override { return ++calls, 2000 + delta; }
  long long Rewind() override { return ++calls, 0; }
  long long Size() override { return ++calls, 4096; }
  void Unlock(long long, long long) override { ++calls; }
  void LockShared(long long, long long, bool) override { ++calls; }
  void LockExclusive(long long, long long, bool) override { ++calls; }
  void Truncate(long long) override { ++calls; }
  void IOCTL(ioctl_argument& request) override {
    ++ioctls;
    if (request.code != IoctlCode("TEST")) file_object::IOCTL(request);
  }
  int calls = 0;
  int ioctls = 0;
  bool failWrites = false;
};

struct DataOperation {
  const char* name;
  std::function<long long(rio_file&)> run;
};

std::vector<DataOperation> DataOperations() {
  static char buffer[16];
  return {
      {"Read", [](rio_file& f) { unsigned long d = 77; f.Read(buffer, 16, d); return static_cast<long long>(d); }},
      {"Write", [](rio_file& f) { unsigned long d = 77; f.Write(buffer, 16, d); return static_cast<long long>(d); }},
      {"Flush", [](rio_file& f) { f.Flush(); return 77ll; }},
      {"Seek", [](rio_file& f) { return f.Seek(5); }},
      {"SeekRel", [](rio_file& f) { return f.SeekRel(5); }},
      {"SeekEnd", [](rio_file& f) { return f.SeekEnd(5); }},
      {"Rewind", [](rio_file& f) { return f.Rewind() + 77; }},
      {"Size", [](rio_file& f) { return f.Size(); }},
      {"Unlock", [](rio_file& f) { f.Unlock(0, 1); return 77ll; }},
      {"LockShared", [](rio_file& f) { f.LockShared(0, 1, false); return 77ll; }},
      {"LockExclusive", [](rio_file& f) { f.LockExclusive(0, 1, false); return 77ll; }},
      {"Truncate", [](rio_file& f) { f.Truncate(3); return 77ll; }},
  };
}

TEST(FileDelegates, EveryDataOperationStopsOnAnUnfetchedError) {
  for (const DataOperation& op : DataOperations()) {
    SCOPED_TRACE(op.name);
    RecordingFile file;
    RioFileDelegate delegate(&file);
    const long long forwarded = op.run(delegate);
    EXPECT_EQ(file.calls, 1);
    EXPECT_FALSE(delegate.IsErrorPending());

    delegate.SetError(Common::Error(COMMON_LOCATION, File::kNotReady));
    const Common::Error::ErrorData* held = delegate.PeekError().GetData();
    const long long stopped = op.run(delegate);
    EXPECT_EQ(file.calls, 1);
    EXPECT_EQ(delegate.PeekError().GetData(), held);
    // Results are 0 and out-values untouched (the 77 of the recipe).
    if (std::string(op.name).rfind("Seek", 0) == 0 || std::string(op.name) == "Size") {
      EXPECT_EQ(stopped, 0);
      EXPECT_NE(forwarded, 0);
    } else {
      EXPECT_EQ(stopped, 77);
    }

    // Control requests still go through, and the file's answer is moved.
    ioctl_argument request{IoctlCode("TEST")};
    delegate.IOCTL(request);
    EXPECT_EQ(file.ioctls, 1);
    EXPECT_FALSE(delegate.IsErrorPending());
    op.run(delegate);
    EXPECT_EQ(file.calls, 2);
  }
}

TEST(FileDelegates, TheWrappedFilesErrorIsMovedAndAMissingFileIsUnsupported) {
  RecordingFile file;
  file.failWrites = true;
  OFileDelegate delegate(&file);
  unsigned long done = 9;
  delegate.Write("abc", 3, done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(delegate.PeekError().GetCode(), File::kWriteError);
  EXPECT_FALSE(file.IsErrorPending());
  ioctl_argument unknown{IoctlCode("NONE")};
  delegate.IOCTL(unknown);
  EXPECT_EQ(delegate.PeekError().GetCode(), File::kUnsupported);
  EXPECT_FALSE(file.IsErrorPending());

  OFileDelegate empty(nullptr);
  done = 9;
  empty.Write("abc", 3, done);
  EXPECT_EQ(done, 9u);
  EXPECT_EQ(empty.GetError().GetCode(), File::kUnsupported);
  RIFileDelegate none(nullptr);
  EXPECT_EQ(none.Seek(10), 0);
  EXPECT_EQ(none.GetError().GetCode(), File::kUnsupported);
}

TEST(FileDelegates, ASharedStreamLivesUntilItsLastHolderGoes) {
  std::unique_ptr<Common::MemoryFile> memory(Common::CreateMemoryFile());
  unsigned long done = 0;
  memory->Write("0123456789", 10, done);
  memory->Seek(0);
  std::shared_ptr<ri_file> stream(memory.release());
  std::weak_ptr<ri_file> watch = stream;

  auto first = std::make_unique<RIFileDelegate>(stream);
  auto second = std::make_unique<RIFileDelegate>(stream);
  stream.reset();  // the enumerator is gone
  char a[4] = {}, b[4] = {};
  first->Read(a, 3, done);
  EXPECT_EQ(std::string(a, done), "012");
  second->Read(b, 3, done);
  EXPECT_EQ(std::string(b, done), "345");
  EXPECT_EQ(second->Size(), 10);
  EXPECT_EQ(first->GetImpl(), second->GetImpl());
  first.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(second->Seek(8), 8);
  second->Read(b, 3, done);
  EXPECT_EQ(std::string(b, done), "89");
  second.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(FileDelegates, ABorrowedFileStaysUsableByItsCreator) {
  Testing::TempDir tmp;
  posix_dir dir(tmp.Path());
  std::unique_ptr<rio_file> file(dir.Create(W("borrowed").c_str(), false, nullptr));
  ASSERT_NE(file, nullptr);
  {
    auto delegate = std::make_unique<RioFileDelegate>(file.get());
    unsigned long done = 0;
    delegate->Write("hello ", 6, done);
    EXPECT_EQ(done, 6u);
    EXPECT_EQ(delegate->Size(), 6);
    EXPECT_EQ(delegate->GetImpl(), file.get());
  }
  unsigned long done = 0;
  file->Write("world", 5, done);
  EXPECT_EQ(done, 5u);
  EXPECT_EQ(file->Seek(0), 0);
  char back[16] = {};
  file->Read(back, sizeof back, done);
  EXPECT_EQ(std::string(back, done), "hello world");
  file.reset();
  EXPECT_EQ(Testing::Capture("cat " + Testing::Quote(tmp.Join("borrowed"))), "hello world");
}

}  // namespace
