// Per-file streams through a driver: the backup pump into a chunk writer and
// the restore pump from a chunk reader, over the in-memory driver.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "file/file_error.h"
#include "file/filesys/driver.h"
#include "testing/memory_tree_driver.h"
#include "testing/per_file_stream_standins.h"

namespace driver_streams_test {

using Testing::FsText;
using Testing::StreamChunk;

std::string Le32(unsigned int value) {
  unsigned char bytes[4];
  Common::StoreLE32(bytes, value);
  return std::string(reinterpret_cast<char*>(bytes), 4);
}

class DriverStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test owns the driver; wrappers' releases never reach 0.
    m_driver.AddRef();
    m_dir = m_driver.Add(0, "dir", FILE_TYPE_DIRECTORY);
    m_file = m_driver.Add(m_dir, "f.bin", FILE_TYPE_REGULAR, "0123456789abcdefghij");
    m_driver.Node(m_file).attributes = 0x20;
    m_driver.Node(m_file).modification = 1700000000123;
    m_driver.Node(m_file).creation = 1600000000456;
  }
  void TearDown() override { m_driver.DecRef(); }
  // Backs up the entry `name` of directory `id` (the directory itself for
  // null) as a directory handler would: under the operation mutex.
  unsigned int BackUp(unsigned int id, const char* name, Testing::RecordingChunkWriter& writer,
                      backup_callback* callback = nullptr, unsigned int flags = 0) {
    Common::ScopedLock<Mutex> lock(m_driver.OperationMutex());
    try {
      FileSystemDriver::DirectoryObject* dir = m_driver.GetDirectoryObject(id);
      std::unique_ptr<FileSystemDriver::IteratorObject> entry(name ? dir->GetIterator(FsText(name)) : nullptr);
      m_driver.Backup(dir, entry.get(), {&writer, callback, flags});
    } catch (const Common::Error& error) {
      return error.GetCode();
    }
    return 0;
  }
  unsigned int RestoreInto(unsigned int id, const char* name, std::vector<StreamChunk> chunks,
                           backup_callback* callback = nullptr, std::string* text = nullptr) {
    Testing::ListChunkReader reader(std::move(chunks));
    Common::ScopedLock<Mutex> lock(m_driver.OperationMutex());
    try {
      m_driver.Restore(m_driver.GetDirectoryObject(id), FsText(name), {&reader, callback, 0});
    } catch (const Common::Error& error) {
      if (text != nullptr) *text = Common::WStringToUtf8(error.GetText());
      return error.GetCode();
    }
    return 0;
  }

  Testing::MemoryTreeDriver m_driver;
  unsigned int m_dir = 0;
  unsigned int m_file = 0;
};

TEST_F(DriverStreamsTest, AFileBackedUpAndRestoredElsewhereHasItsBytesAndKinds) {
  Testing::RecordingChunkWriter writer;
  Testing::CountingCallback progress;
  ASSERT_EQ(BackUp(m_dir, "f.bin", writer, &progress), 0u);
  ASSERT_EQ(writer.chunks.size(), 3u);
  EXPECT_EQ(writer.chunks[0].kind, 1);
  EXPECT_EQ(writer.chunks[0].bytes, Le32(0x20));
  EXPECT_EQ(writer.chunks[1].kind, 4);
  EXPECT_EQ(writer.chunks[1].bytes, "0123456789abcdefghij");
  // The data came in reads of the object's chunk size, into one chunk.
  EXPECT_EQ(writer.chunks[1].blocks, 3u);
  EXPECT_EQ(writer.chunks[2].kind, 5);
  EXPECT_EQ(writer.chunks[2].bytes.size(), 16u);
  // Running totals over all kinds.
  EXPECT_EQ(progress.totals, (std::vector<long long>{4, 11, 18, 24, 40}));
  // The file reference and the directory reference are gone.
  EXPECT_EQ(m_driver.GetDirectoryObject(m_dir)->RefCount(), 0u);

  const unsigned int other = m_driver.Add(0, "other", FILE_TYPE_DIRECTORY);
  ASSERT_EQ(RestoreInto(other, "copy.bin", writer.chunks), 0u);
  const unsigned int copy = m_driver.Find("/other/copy.bin");
  ASSERT_NE(copy, 0xFFFFFFFFu);
  EXPECT_EQ(m_driver.Node(copy).data, m_driver.Node(m_file).data);
  EXPECT_EQ(m_driver.Node(copy).attributes, 0x20u);
  EXPECT_EQ(m_driver.Node(copy).modification, 1700000000123);
  EXPECT_EQ(m_driver.Node(copy).creation, 1600000000456);
  Testing::RecordingChunkWriter again;
  ASSERT_EQ(BackUp(other, "copy.bin", again), 0u);
  ASSERT_EQ(again.chunks.size(), writer.chunks.size());
  for (std::size_t i = 0; i < again.chunks.size(); ++i) {
    EXPECT_EQ(again.chunks[i].kind, writer.chunks[i].kind);
    EXPECT_EQ(again.chunks[i].bytes, writer.chunks[i].bytes);
  }
}

TEST_F(DriverStreamsTest, ADirectoryStreamMakesADirectoryAndContinuesIntoAnExistingOne) {
  Testing::RecordingChunkWriter writer;
  ASSERT_EQ(BackUp(0, "dir", writer), 0u);
  ASSERT_EQ(writer.chunks.size(), 2u);
  EXPECT_EQ(writer.chunks[0].bytes, Le32(0x10));
  ASSERT_EQ(RestoreInto(0, "made", writer.chunks), 0u);
  const unsigned int made = m_driver.Find("/made");
  ASSERT_NE(made, 0xFFFFFFFFu);
  EXPECT_EQ(m_driver.Node(made).type, FILE_TYPE_DIRECTORY);
  // Once more: the directory exists, the stream goes into it.
  ASSERT_EQ(RestoreInto(0, "made", writer.chunks), 0u);
  EXPECT_EQ(m_driver.Find("/made"), made);
  EXPECT_EQ(m_driver.Node(made).restoredWrites.size(), 4u);
  // A stream that starts with another kind makes a file, even when a later
  // attribute chunk says directory.
  ASSERT_EQ(RestoreInto(0, "plain", {{4, "data", 0}, {1, Le32(0x10), 0}}), 0u);
  EXPECT_EQ(m_driver.Node(m_driver.Find("/plain")).type, FILE_TYPE_REGULAR);
}

TEST_F(DriverStreamsTest, StreamEdgeCases) {
  // An empty chunk reaches the restore object once, as a write of 0.
  ASSERT_EQ(RestoreInto(m_dir, "e", {{1, Le32(0), 0}, {4, "", 0}, {5, std::string(16, '\0'), 0}}), 0u);
  const std::vector<std::pair<unsigned int, unsigned long>> writes = {{1, 4}, {4, 0}, {5, 16}};
  EXPECT_EQ(m_driver.Node(m_driver.Find("/dir/e")).restoredWrites, writes);

  // A stream without chunks is corrupted, says which part, and creates
  // nothing.
  const std::size_t nodes = m_driver.Nodes().size();
  std::string text;
  EXPECT_EQ(RestoreInto(m_dir, "none", {}, nullptr, &text), File::kCorrupted);
  EXPECT_EQ(text, "The file is corrupted: backup stream: no chunk at all");
  EXPECT_EQ(m_driver.Nodes().size(), nodes);
  EXPECT_EQ(m_driver.Find("/dir/none"), 0xFFFFFFFFu);
  // So is a first attribute chunk shorter than 4 bytes.
  EXPECT_EQ(RestoreInto(m_dir, "short", {{1, "ab", 0}}, nullptr, &text), File::kCorrupted);
  EXPECT_EQ(text, "The file is corrupted: backup stream chunk 0: attributes of 2 bytes, fewer than 4");
  EXPECT_EQ(m_driver.Nodes().size(), nodes);

  // Cancelling stops either pump.
  Testing::CountingCallback cancel;
  cancel.cancelAt = 2;
  Testing::RecordingChunkWriter writer;
  EXPECT_EQ(BackUp(m_dir, "f.bin", writer, &cancel), File::kCanceled);
  EXPECT_EQ(writer.chunks.size(), 1u);
  Testing::CountingCallback cancelNow;
  cancelNow.cancelAt = 1;
  EXPECT_EQ(RestoreInto(m_dir, "c", {{1, Le32(0), 0}}, &cancelNow), File::kCanceled);
  EXPECT_EQ(m_driver.Find("/dir/c"), 0xFFFFFFFFu);

  // Failures of the writer and of its streams come back as they were stored.
  Testing::RecordingChunkWriter full;
  full.failFrom = 2;
  EXPECT_EQ(BackUp(m_dir, "f.bin", full), File::kDiskFull);
  Testing::RecordingChunkWriter broken;
  broken.failBlockFrom = 2;
  EXPECT_EQ(BackUp(m_dir, "f.bin", broken), File::kWriteError);

  // A full volume ends the entry at the first failed write, and the rest of
  // the data chunk is let go unread, not read to its end first.
  {
    m_driver.restoreDataLimit = 10;
    Testing::ListChunkReader reader({{1, Le32(0x20), 0}, {4, std::string(1 << 20, 'x'), 0}});
    Common::ScopedLock<Mutex> lock(m_driver.OperationMutex());
    unsigned int code = 0;
    try {
      m_driver.Restore(m_driver.GetDirectoryObject(m_dir), FsText("full"), {&reader, nullptr, 0});
    } catch (const Common::Error& error) {
      code = error.GetCode();
    }
    EXPECT_EQ(code, File::kDiskFull);
    ASSERT_EQ(reader.abandonedAt.size(), 1u);
    EXPECT_LT(reader.abandonedAt[0], 1 << 20);
    EXPECT_EQ(m_driver.Find("/dir/full"), 0xFFFFFFFFu);
    m_driver.restoreDataLimit = -1;
  }

  // A driver without backups or restores says so.
  m_driver.backups = false;
  m_driver.restores = false;
  Testing::RecordingChunkWriter unused;
  EXPECT_EQ(BackUp(m_dir, "f.bin", unused), File::kUnsupported);
  EXPECT_EQ(unused.created, 0u);
  EXPECT_EQ(RestoreInto(m_dir, "u", {{1, Le32(0), 0}}), File::kUnsupported);
  // Whatever happened, the caller gets the mutex back once, not twice: a
  // further lock and unlock pair balances.
  EXPECT_EQ(m_driver.GetDirectoryObject(m_dir)->RefCount(), 0u);
}

}  // namespace
