// The archive's writer lock, its note of an append under way, and volume
// files that are created only where nothing carries their name.

#include "backup/archive_lock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "backup/archive_create.h"
#include "backup/file_space.h"
#include "common/text.h"
#include "file/delegate.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "memory_dir.h"
#include "testing/temp_dir.h"

namespace archive_lock_test {

using BackupTest::W;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ArchiveLock, TheRecordRoundTripsAndAnythingElseReadsAsNoAppend) {
  unsigned char record[backupmedia::kLockRecordSize];
  for (const unsigned int count : {1u, 2u, 77u, 0xFFFFFFFEu}) {
    backupmedia::EncodeLockRecord(count, record);
    EXPECT_EQ(backupmedia::DecodeLockRecord(record, sizeof record), count);
  }
  backupmedia::EncodeLockRecord(5, record);
  EXPECT_EQ(backupmedia::DecodeLockRecord(record, 0), 0u) << "empty: no append under way";
  EXPECT_EQ(backupmedia::DecodeLockRecord(record, sizeof record - 1), 0u) << "cut";
  EXPECT_EQ(backupmedia::DecodeLockRecord(nullptr, sizeof record), 0u);
  for (const std::size_t at : {0u, 7u, 8u, 12u, 15u}) {
    unsigned char changed[sizeof record];
    std::copy(record, record + sizeof record, changed);
    changed[at] ^= 0x10;
    EXPECT_EQ(backupmedia::DecodeLockRecord(changed, sizeof changed), 0u) << "byte " << at;
  }
}

TEST(ArchiveLock, TheLockNameIsShortAndBelongsToOneArchiveName) {
  const Common::WString a = backupmedia::ArchiveLockName(W("a.kst").c_str());
  EXPECT_EQ(a, backupmedia::ArchiveLockName(W("a.kst").c_str()));
  EXPECT_NE(a, backupmedia::ArchiveLockName(W("b.kst").c_str()));
  EXPECT_NE(a, backupmedia::ArchiveLockName(W("a2.kst").c_str()));
  const Common::WString longest = backupmedia::ArchiveLockName(W(std::string(251, 'x').append(".kst")).c_str());
  EXPECT_EQ(longest.size(), a.size());
  EXPECT_LT(a.size(), 40u);
}

TEST(ArchiveLock, ASecondWriterWaitsAndFailsClearlyAndTheNoteOutlivesTheHolder) {
  Testing::TempDir temp;
  posix_dir dir(temp.Path());
  const Common::WString name = W("vm.kst");
  Common::Error error;
  auto first = backupmedia::ArchiveWriterLock::Take(&dir, name.c_str(), 0, error);
  ASSERT_TRUE(first) << error.GetCode();
  EXPECT_EQ(first->Pending(), 0u);
  // Another open of the lock, in this process as in another one.
  auto second = backupmedia::ArchiveWriterLock::Take(&dir, name.c_str(), 300, error);
  EXPECT_FALSE(second);
  EXPECT_EQ(error.GetCode(), File::kLockError);
  const Common::WString text = error.GetText();
  EXPECT_NE(text.find(name), Common::WString::npos);
  // Another archive's lock is another lock.
  auto other = backupmedia::ArchiveWriterLock::Take(&dir, W("other.kst").c_str(), 0, error);
  EXPECT_TRUE(other);

  ASSERT_TRUE(first->NoteAppend(3).IsSuccess());
  EXPECT_EQ(backupmedia::PendingAppendVolumes(&dir, name.c_str()), 3u);
  first.reset();  // a writer that died: the note stays
  EXPECT_EQ(backupmedia::PendingAppendVolumes(&dir, name.c_str()), 3u);
  second = backupmedia::ArchiveWriterLock::Take(&dir, name.c_str(), 0, error);
  ASSERT_TRUE(second) << error.GetCode();
  EXPECT_EQ(second->Pending(), 3u);
  ASSERT_TRUE(second->ClearAppend().IsSuccess());
  EXPECT_EQ(backupmedia::PendingAppendVolumes(&dir, name.c_str()), 0u);
  EXPECT_EQ(second->Pending(), 0u);
}

// A share that keeps a file removed while it is open (as one through
// smbnetfs does), where another writer opens the lock's name after the
// first one let its lock go and before that one's last word on the file.
class KeepingShareDir : public rio_dir_delegate {
 public:
  explicit KeepingShareDir(const std::string& path) : rio_dir_delegate(new posix_dir(path)) {}
  std::function<void()> beforeLaterRemoval;
  void Remove(const unsigned short* name) override {
    if (!m_keptOnce) {
      m_keptOnce = true;
      ClearError();
      return;
    }
    if (beforeLaterRemoval) {
      const std::function<void()> run = std::move(beforeLaterRemoval);
      beforeLaterRemoval = nullptr;
      run();
    }
    rio_dir_delegate::Remove(name);
  }

 private:
  bool m_keptOnce = false;
};

// The writer that ends removes its lock file only while it holds the lock:
// a writer that takes the lock after it keeps its lock file, whatever the
// share does with a removal, and is the only writer until it ends.
TEST(ArchiveLock, AnEndingWriterNeverRemovesTheLockFileOfTheWriterAfterIt) {
  Testing::TempDir temp;
  KeepingShareDir dir(temp.Path());
  const Common::WString name = W("vm.kst");
  const std::string lockPath = temp.Join(Common::WStringToUtf8(backupmedia::ArchiveLockName(name.c_str())));
  Common::Error error;
  auto first = backupmedia::ArchiveWriterLock::Take(&dir, name.c_str(), 0, error);
  ASSERT_TRUE(first) << error.GetCode();
  std::unique_ptr<backupmedia::ArchiveWriterLock> second;
  const auto takeSecond = [&] { second = backupmedia::ArchiveWriterLock::Take(&dir, name.c_str(), 0, error); };
  dir.beforeLaterRemoval = takeSecond;
  first.reset();
  if (!second) takeSecond();
  ASSERT_TRUE(second) << "the next writer took the lock: " << error.GetCode();
  struct stat st{};
  EXPECT_EQ(::stat(lockPath.c_str(), &st), 0) << "the next writer's lock file is gone";
  // A third writer is refused while the second holds the lock.
  EXPECT_FALSE(backupmedia::ArchiveWriterLock::Take(&dir, name.c_str(), 0, error));
  EXPECT_EQ(error.GetCode(), File::kLockError);
  second.reset();
  EXPECT_TRUE(std::filesystem::is_empty(temp.Path())) << "removed while locked, where the share does so";
}

TEST(ArchiveLock, AVolumeIsNeverCreatedOverAFileOfItsName) {
  Testing::TempDir temp;
  posix_dir dir(temp.Path());
  // The second volume's name is taken by an unrelated file.
  {
    std::ofstream(temp.Join("disk2.kst")) << "someone else's file";
  }
  MultiFileArchiveParameters parameters;
  parameters.splitSize = 64 * 1024;
  const Common::WString path = W("disk.kst");
  std::unique_ptr<o_file> out(
      CreateMultiFileArchive(&dir, path.c_str(), static_cast<ArchiveCallback*>(nullptr), parameters));
  ASSERT_TRUE(out);
  const std::string data(256 * 1024, 'k');
  unsigned long done = 0;
  out->Write(data.data(), static_cast<unsigned long>(data.size()), done);
  if (!out->IsErrorPending()) out->Flush();
  const Common::Error error = out->GetError();
  EXPECT_TRUE(error.Contains(File::kAlreadyExist)) << std::hex << error.GetCode();
  out.reset();
  EXPECT_EQ(ReadAll(temp.Join("disk2.kst")), "someone else's file");
}

}  // namespace
