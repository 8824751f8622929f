#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "file/file_error.h"
#include "file/memory_file.h"

namespace memory_file_test {

std::unique_ptr<Common::MemoryFile> Make() {
  return std::unique_ptr<Common::MemoryFile>(Common::CreateMemoryFile());
}

std::string Content(Common::MemoryFile& file) {
  const char* data = static_cast<const char*>(file.GetData());
  return data ? std::string(data, static_cast<std::size_t>(file.Size())) : std::string();
}

TEST(MemoryFile, WritesGrowAndFillWithZeros) {
  auto file = Make();
  EXPECT_EQ(file->GetData(), nullptr);
  EXPECT_EQ(file->Seek(100), 100);
  EXPECT_EQ(file->Size(), 0);
  file->Seek(5);
  unsigned long done = 0;
  file->Write("abc", 3, done);
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(Content(*file), std::string(5, '\0') + "abc");
  file->Seek(6);
  file->Write("XYZW", 4, done);  // overwrites and extends
  EXPECT_EQ(Content(*file), std::string(5, '\0') + "aXYZW");
  EXPECT_EQ(file->SeekRel(0), 10);
  file->Rewind();
  char out[16];
  file->Read(out, 16, done);
  EXPECT_EQ(done, 10u);
  file->Read(out, 16, done);
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(file->IsErrorPending());
  file->Write("q", 0, done);
  EXPECT_EQ(done, 0u);
}

TEST(MemoryFile, GetDataPointsAtTheFirstByte) {
  auto file = Make();
  unsigned long done = 0;
  file->Write("z", 1, done);
  ASSERT_NE(file->GetData(), nullptr);
  EXPECT_EQ(*static_cast<const char*>(file->GetData()), 'z');
}

TEST(MemoryFile, PositionsOutsideTheLimitWriteNothing) {
  auto file = Make();
  unsigned long done = 7;
  for (long long position : {-1ll, Common::kMemoryFileLimit, Common::kMemoryFileLimit + 5}) {
    file->Seek(position);
    file->Write("abc", 3, done);
    EXPECT_EQ(done, 0u) << position;
    EXPECT_FALSE(file->IsErrorPending());
    EXPECT_EQ(file->Size(), 0);
  }
  char out[4];
  file->Seek(-5);
  file->Read(out, 4, done);
  EXPECT_EQ(done, 0u);
}

TEST(MemoryFile, TruncateKeepsThePosition) {
  auto file = Make();
  unsigned long done = 0;
  file->Write("0123456789", 10, done);
  file->Truncate(4);
  EXPECT_FALSE(file->IsErrorPending());
  EXPECT_EQ(Content(*file), "0123");
  EXPECT_EQ(file->SeekRel(0), 10);
  char out[4];
  file->Read(out, 4, done);
  EXPECT_EQ(done, 0u);
  file->Truncate(6);
  EXPECT_EQ(Content(*file), std::string("0123") + std::string(2, '\0'));

  for (long long size : {Common::kMemoryFileLimit + 1, -1ll}) {
    file->Truncate(size);
    EXPECT_EQ(file->GetError().GetCode(), File::kWriteError) << size;
  }
  EXPECT_EQ(file->Size(), 6);
}

TEST(MemoryFile, InertAfterAFailureUntilTheErrorIsTaken) {
  auto file = Make();
  unsigned long done = 0;
  file->Write("abc", 3, done);
  file->Truncate(-1);
  ASSERT_TRUE(file->IsErrorPending());
  file->Rewind();
  char out[3];
  file->Read(out, 3, done);
  EXPECT_EQ(done, 0u);
  file->Write("x", 1, done);
  EXPECT_EQ(done, 0u);
  file->Truncate(0);
  EXPECT_EQ(file->Size(), 3);
  file->LockExclusive(0, 1, false);  // keeps the pending error
  EXPECT_EQ(file->GetError().GetCode(), File::kWriteError);
  file->Read(out, 3, done);
  EXPECT_EQ(done, 3u);
  file->Unlock(0, 1);
  EXPECT_EQ(file->GetError().GetCode(), File::kUnsupported);
}

}  // namespace
