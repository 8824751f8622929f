#include "file/file_backup_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "file/file_error.h"

namespace file_backup_stream_test {

using RawData = file_backup_raw_data_factory::raw_data;

TEST(FileBackupRawData, PlainFactoryBlocks) {
  struct Case {
    std::uint64_t asked;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {file_backup_raw_data_factory::kDefaultSize, 16384},
      {0, 0},
      {1, 1},
      {65536, 65536},
  };
  file_backup_raw_data_factory factory;
  for (const Case& c : cases) {
    std::unique_ptr<RawData> block = factory.CreateRawData(c.asked);
    ASSERT_TRUE(block) << c.asked;
    EXPECT_EQ(block->length, c.expected);
    EXPECT_EQ(block->capacity, c.expected);
    EXPECT_EQ(block->offset, 0u);
    EXPECT_TRUE(block->Fits());
    // Every byte of the block is usable (the sanitizer checks the bounds).
    if (c.expected > 0) std::memset(block->Data(), 0x5A, c.expected);
    factory.TidyRawData(std::move(block));
  }
  EXPECT_FALSE(factory.IsErrorPending());
}

TEST(FileBackupRawData, FitsRejectsRangesOutsideTheBuffer) {
  file_backup_raw_data_factory factory;
  std::unique_ptr<RawData> block = factory.CreateRawData(100);
  ASSERT_TRUE(block);
  struct Case {
    std::uint64_t offset, length;
    bool fits;
  };
  const Case cases[] = {
      {0, 100, true}, {40, 60, true}, {100, 0, true}, {40, 61, false}, {101, 0, false},
      // A sum that wraps around must not pass.
      {8, ~std::uint64_t(0) - 4, false},
  };
  for (const Case& c : cases) {
    block->offset = c.offset;
    block->length = c.length;
    EXPECT_EQ(block->Fits(), c.fits) << c.offset << "+" << c.length;
  }
  RawData empty;
  EXPECT_TRUE(empty.Fits());
  empty.capacity = 10;  // claims storage it does not have
  EXPECT_FALSE(empty.Fits());
}

// A stream is its own block factory and shares one error slot with it.
TEST(FileBackupStream, StreamIsItsOwnFactory) {
  struct Collecting : file_backup_stream {
    std::vector<unsigned char> bytes;
    void Write(std::unique_ptr<raw_data> data) override {
      if (!data) return;
      bytes.insert(bytes.end(), data->Data(), data->Data() + data->length);
      TidyRawData(std::move(data));
    }
  };
  Collecting stream;
  std::unique_ptr<RawData> block = stream.CreateRawData(8);
  ASSERT_TRUE(block);
  std::memcpy(block->buffer.get(), "xxabcdef", 8);
  block->offset = 2;
  block->length = 4;
  stream.Write(std::move(block));
  stream.Write(nullptr);
  EXPECT_EQ(std::string(stream.bytes.begin(), stream.bytes.end()), "abcd");

  file_backup_raw_data_factory& asFactory = stream;
  asFactory.SetError(Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
  EXPECT_EQ(stream.GetError().GetCode(), File::kDiskFull);
}

TEST(Win32StreamHeader, LayoutAndRoundTrip) {
  FileBackup::Win32StreamHeader h;
  h.id = FileBackup::kWin32StreamSparseBlock;
  h.attributes = FileBackup::kWin32StreamAttributeSparse;
  h.size = 0x0102030405060708ull;
  h.nameSize = 0x0A0B0C0D;
  unsigned char bytes[FileBackup::kWin32StreamHeaderSize];
  h.EncodeTo(bytes);
  const unsigned char expected[FileBackup::kWin32StreamHeaderSize] = {
      9, 0, 0, 0, 8, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A};
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof(bytes)), 0);
  const FileBackup::Win32StreamHeader back = FileBackup::Win32StreamHeader::DecodeFrom(bytes);
  EXPECT_EQ(back.id, h.id);
  EXPECT_EQ(back.attributes, h.attributes);
  EXPECT_EQ(back.size, h.size);
  EXPECT_EQ(back.nameSize, h.nameSize);
}

}  // namespace
