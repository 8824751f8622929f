// The signature in all its forms and the tail's codec.

#include "archive/layout.h"

#include <gtest/gtest.h>

#include <cstring>

#include "file/file_backup_stream.h"
#include "file/file_error.h"
#include "testing/memory_file.h"

namespace layout_test {

TEST(ArchiveSignature, ItsFormsAndItsPlaceAtTheEnd) {
  EXPECT_EQ(Archive::Signature().Value(), 0x94E18A2Cu);
  EXPECT_TRUE(Archive::Signature().IsValid());
  EXPECT_FALSE(Archive::Signature(0x94E18A2Du).IsValid());
  EXPECT_EQ(Archive::Signature::Size(), 4u);

  // A file of 2 bytes is no archive: the end-of-file error stays in it.
  Testing::MemoryFile tiny(std::string("\x2c\x8a", 2));
  Archive::Signature fromTiny(static_cast<ri_file*>(&tiny));
  EXPECT_FALSE(fromTiny.IsValid());
  EXPECT_EQ(tiny.GetError().GetCode(), File::kEof);

  // A file that holds an error is not read.
  Testing::MemoryFile failed(std::string("\x2c\x8a\xe1\x94", 4));
  failed.SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
  EXPECT_FALSE(Archive::Signature(static_cast<ri_file*>(&failed)).IsValid());
  EXPECT_EQ(failed.GetError().GetCode(), File::kReadError);

  // At the file's position, for a plain input.
  Testing::MemoryFile here(std::string("xx\x2c\x8a\xe1\x94", 6));
  here.Seek(2);
  EXPECT_TRUE(Archive::Signature(static_cast<i_file*>(&here)).IsValid());
  EXPECT_EQ(here.Position(), 6);
  Archive::Signature atEnd(static_cast<i_file*>(&here));
  EXPECT_EQ(here.GetError().GetCode(), File::kEof);
}

class Collector : public file_backup_stream {
 public:
  void Write(std::unique_ptr<raw_data> data) override {
    bytes.append(reinterpret_cast<const char*>(data->Data()), data->length);
  }
  std::string bytes;
};

TEST(ArchiveSignature, SavedAndTheTailsCodec) {
  Collector out;
  Archive::Signature().Save(&out);
  EXPECT_EQ(out.bytes, std::string("\x2c\x8a\xe1\x94", 4));
  out.bytes.clear();
  Archive::WriteTail(&out, 0x0102030405060708ull);
  EXPECT_EQ(out.bytes, std::string("\x08\x07\x06\x05\x04\x03\x02\x01\x2c\x8a\xe1\x94", 12));
  unsigned char bytes[12];
  std::memcpy(bytes, out.bytes.data(), 12);
  const Archive::Tail tail = Archive::Tail::DecodeFrom(bytes);
  EXPECT_EQ(tail.headerOffset, 0x0102030405060708ull);
  EXPECT_TRUE(tail.IsValid());
  unsigned char again[12];
  tail.EncodeTo(again);
  EXPECT_EQ(std::memcmp(again, bytes, 12), 0);

  EXPECT_TRUE(Archive::IsQM91FileArchive(0x300000000ull));
  EXPECT_TRUE(Archive::IsQM91FileArchive(0x300000005ull));
  EXPECT_FALSE(Archive::IsQM91FileArchive(0x300000004ull));
  EXPECT_FALSE(Archive::IsQM91FileArchive(Archive::kCurrentVersion));
}

}  // namespace
