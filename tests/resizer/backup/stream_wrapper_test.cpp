#include "resizer/backup/stream_wrapper.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backup/crypt/genkey.h"
#include "common/text.h"
#include "resizer/errors.h"
#include "testing/scripted_archive_file.h"
#include "tests/resizer/error_text.h"

namespace stream_wrapper_test {

constexpr unsigned long long kHDCH = IoctlCode("HDCH");
constexpr unsigned long long kWPAD = IoctlCode("WPAD");
constexpr unsigned long long kFLEN = IoctlCode("FLEN");

struct Stream {
  Testing::ScriptedArchiveFile* file = new Testing::ScriptedArchiveFile();
  bool ok = false;
  resizer::StreamWrapper wrapper{file, ok};
};

using ResizerTest::CodeOf;

TEST(StreamWrapper, AnnouncesDataTypesOnlyWhenTheyChange) {
  Stream s;
  EXPECT_TRUE(s.ok);
  s.wrapper.WritePadding();
  s.wrapper.Write("aa", 2, resizer::kDataChunk);  // the remembered type starts at 0
  EXPECT_EQ(s.file->CountRequests(kHDCH), 0u);
  s.wrapper.Write("bb", 2, resizer::kDataMap);
  s.wrapper.Write("cc", 2, resizer::kDataMap);
  s.wrapper.Write("dd", 2, resizer::kDataChunk);
  // The file answers 0x4000E: the type is remembered all the same.
  EXPECT_EQ(s.file->AnnouncedTypes(), (std::vector<int>{2, 0}));
  EXPECT_EQ(s.wrapper.GetPosition(), 8u);
  EXPECT_EQ(s.wrapper.GetBytesWritten(), 8u);
  EXPECT_EQ(s.file->Data(), "aabbccdd");
}

TEST(StreamWrapper, PaddingStatesAndPositions) {
  {
    // No padding layer: the first request turns padding off for good.
    Stream s;
    EXPECT_INTERNAL(s.wrapper.Write("x", 1, 0), "Internal error: padding not written");
    s.wrapper.WritePadding();
    s.wrapper.WritePadding();
    EXPECT_EQ(s.file->CountRequests(kWPAD), 1u);
    s.wrapper.Write("x", 1, 0);
    EXPECT_EQ(s.wrapper.GetPaddingGranularity(), 1u);
  }
  {
    // A layer that reports 24 bytes of padding of its own.
    Stream s;
    s.file->AnswerPadding(1, false, 24);
    s.wrapper.WritePadding();
    EXPECT_EQ(s.wrapper.GetPosition(), 24u);
    EXPECT_EQ(s.wrapper.GetBytesWritten(), 0u);
    s.wrapper.Write("abc", 3, 0);
    s.wrapper.WritePadding();
    EXPECT_EQ(s.file->CountRequests(kWPAD), 2u);
    EXPECT_EQ(s.wrapper.GetPosition(), 51u);
    EXPECT_EQ(s.wrapper.GetBytesWritten(), 3u);
    s.wrapper.Flush();
    EXPECT_EQ(s.file->Flushes(), 1u);
    EXPECT_INTERNAL(s.wrapper.Write("x", 1, 0), "Internal error: padding not written");
  }
  {
    // A unit that is no power of two cannot be padded to.
    Stream s;
    s.file->AnswerPadding(24);
    s.wrapper.WritePadding();
    EXPECT_EQ(s.wrapper.GetPaddingGranularity(), 1u);
  }
  {
    // 0x4000E on a later request is a failure of the layer.
    Stream s;
    s.file->AnswerPadding(16);
    s.wrapper.WritePadding();
    s.file->FailRequest(kWPAD, 0x4000E);
    EXPECT_EQ(CodeOf([&] { s.wrapper.WritePadding(); }), 0x70004u);
  }
}

TEST(StreamWrapper, PlainPaddingToAUnit) {
  Stream s;
  s.wrapper.WritePadding();
  const std::string thousand(1000, 'a');
  s.wrapper.Write(thousand.data(), 1000, 0);
  s.wrapper.WritePlainPadding(512);
  EXPECT_EQ(s.wrapper.GetPosition(), 1024u);
  EXPECT_EQ(s.file->Data().substr(1000), std::string(24, '\0'));
  s.wrapper.WritePlainPadding(512);
  EXPECT_EQ(s.file->Data().size(), 1024u);
  // The plain write announces header data.
  EXPECT_EQ(s.file->AnnouncedTypes(), (std::vector<int>{3}));
}

TEST(StreamWrapper, RecorderAndPointInTimeRequests) {
  Stream plain;
  EXPECT_TRUE(plain.wrapper.MultipleFlushSupported());
  Stream optical;
  optical.file->AnswerRecorder(134);
  EXPECT_FALSE(optical.wrapper.MultipleFlushSupported());
  Stream other;
  other.file->AnswerRecorder(7);
  EXPECT_TRUE(other.wrapper.MultipleFlushSupported());

  const unsigned char id[16] = {1, 2, 3};
  plain.wrapper.WritePitInfo(id, nullptr);
  ASSERT_EQ(plain.file->PointIds().size(), 1u);
  EXPECT_EQ(plain.file->PointIds()[0].first.substr(0, 3), std::string("\x01\x02\x03"));
  EXPECT_EQ(plain.file->PointIds()[0].second, std::string(16, '\0'));
  plain.file->FailRequest(IoctlCode("PTNF"), 0x40003);
  EXPECT_EQ(CodeOf([&] { plain.wrapper.WritePitInfo(id, id); }), 0x70004u);
  EXPECT_EQ(plain.wrapper.FlushEncryption(), 0u);
  EXPECT_EQ(plain.file->CountRequests(kFLEN), 0u);
}

TEST(StreamWrapper, WriteFailuresKeepTheirCause) {
  {
    Stream s;
    s.file->SetCapacity(3);
    s.wrapper.WritePadding();
    try {
      s.wrapper.Write("abcdef", 6, 0);
      ADD_FAILURE();
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), 0x70015u);
    }
    EXPECT_EQ(s.wrapper.GetPosition(), 3u);  // what was written still counts
  }
  {
    auto* file = new Testing::FailingWriteFile(1, 0x40003);
    bool ok = false;
    resizer::StreamWrapper w(file, ok);
    w.WritePadding();
    try {
      w.Write("a", 1, 0);
      ADD_FAILURE();
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), 0x70004u);
      EXPECT_EQ(e.GetSuberror().GetCode(), 0x40003u);
    }
  }
  {
    auto* file = new Testing::FailingWriteFile(1, 0x40004);
    bool ok = false;
    resizer::StreamWrapper w(file, ok);
    w.WritePadding();
    EXPECT_EQ(CodeOf([&] { w.Write("a", 1, 0); }), 0x70015u);
  }
}

TEST(StreamWrapper, EncryptedStreamsCloseTheirLastBlock) {
  Crypto::EncryptionParameters params;
  params.algorithm = Crypto::kAlgorithmAES256;
  params.recipients.push_back(Crypto::Recipient{{}, Common::ToWString(u"secret")});
  std::vector<unsigned char> key;
  std::vector<unsigned char> info;
  ASSERT_TRUE(Crypto::GenerateKey(params, key, info).IsSuccess());

  Stream s;
  s.wrapper.Encrypt(key);
  EXPECT_TRUE(s.wrapper.IsEncrypted());
  s.wrapper.WritePadding();
  const unsigned long long start = s.wrapper.GetPosition();
  EXPECT_EQ(start, 16u);  // the segment's random first block
  EXPECT_EQ(s.wrapper.GetPaddingGranularity(), 16u);
  s.wrapper.Write("plaintext marker", 16, 0);
  s.wrapper.Write("abc", 3, 0);
  EXPECT_EQ(s.wrapper.FlushEncryption(), 13u);
  EXPECT_EQ(s.wrapper.GetPosition(), start + 32);
  EXPECT_EQ(s.file->Data().find("plaintext marker"), std::string::npos);
  s.wrapper.WritePlainPadding(64);
  EXPECT_EQ(s.file->Data().size(), 64u);
  EXPECT_NE(s.file->Data().substr(48), std::string(16, '\0'));  // random, not zeros
  // The file comes back without the encryption layer.
  std::unique_ptr<o_file> released(s.wrapper.ReleaseStream());
  EXPECT_EQ(released.get(), static_cast<o_file*>(s.file));
}

}  // namespace
