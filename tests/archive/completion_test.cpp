// Framing a point in time: its ids and padding before the first chunk, its
// header region and tail after the last, and the failures on the way.

#include "archive/completion.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "archive/layout.h"
#include "archive/offset_setter.h"
#include "archive/title.h"
#include "archive_test_util.h"
#include "backup/crypt/crypt_ioctl.h"
#include "backup/volume_ioctl.h"
#include "file/file_error.h"
#include "testing/scripted_archive_file.h"
#include "testing/temp_dir.h"

namespace completion_test {

using Archive::Header::Manager;
using Archive::Header::Title;
using ArchiveTest::W;

std::unique_ptr<Title> NewTitle() {
  return std::make_unique<Title>(W(u"t"), 0, 0, 0, Archive::kFull, 4, nullptr, Title::Information{});
}

class Created : public Archive::BackupCallback {
 public:
  void SetFileName(const Common::WString&) override {}
  void SetProgress(unsigned int, unsigned long long, unsigned long long) override {}
  void OnPitCreated(const Common::GuidTemplate<Common::LittleEndian>& id) override {
    ids.emplace_back(reinterpret_cast<const char*>(id.Bytes()), 16);
  }
  std::vector<std::string> ids;
};

// One data chunk, then the completion.
Common::Error Complete(Testing::ScriptedArchiveFile& file, Manager& manager, Created* callback, long long& written,
                       long long& rawCount) {
  Archive::RawFileWriter raw(&file);
  auto writer = std::make_unique<Archive::WriterImpl>(&raw, static_cast<CompressionLevel>(4));
  {
    std::unique_ptr<Archive::FileWriter> chunk;
    EXPECT_TRUE(writer->CreateChunk(chunk, Archive::ChunkId::kNodeStart, Archive::OffsetSetter()).IsSuccess());
    EXPECT_TRUE(chunk->Close().IsSuccess());
  }
  const Common::Error error = Archive::CompleteProcessResolvedPit(
      std::move(writer), &file, false, nullptr, manager, 0, static_cast<CompressionLevel>(4), false, callback, written);
  rawCount = raw.GetWriteCount();
  return error;
}

TEST(PitCompletion, AStackThatKnowsNoRequestGetsDataHeaderAndTail) {
  Testing::ScriptedArchiveFile file;
  Common::Error error;
  Manager manager(NewTitle(), error, nullptr);
  ASSERT_TRUE(error.IsSuccess());
  EXPECT_TRUE(Archive::SetCurrentPitInfo(&file, manager.GetTitle()->GetID(), manager.GetParentPitID()).IsSuccess());
  long long padding = -1;
  EXPECT_TRUE(Archive::WritePadding(&file, 0, padding).IsSuccess());
  EXPECT_EQ(padding, 0);
  ASSERT_EQ(file.PointIds().size(), 1u);
  EXPECT_EQ(file.PointIds()[0].first, std::string(reinterpret_cast<const char*>(manager.GetTitle()->GetID().Bytes()), 16));

  Created callback;
  long long written = -1, rawCount = -1;
  ASSERT_TRUE(Complete(file, manager, &callback, written, rawCount).IsSuccess());
  EXPECT_EQ(written, rawCount);
  EXPECT_EQ(written, static_cast<long long>(file.Data().size()));
  EXPECT_EQ(file.AnnouncedTypes(), (std::vector<int>{3, 0}));
  ASSERT_EQ(callback.ids.size(), 1u);

  Testing::TempDir temp;
  const std::string path = temp.Join("a.arc");
  std::ofstream(path, std::ios::binary) << file.Data();
  const ArchiveTest::Decoded d = ArchiveTest::Decode(path);
  ASSERT_TRUE(d.ran) << d.raw;
  EXPECT_TRUE(d.tailValid) << d.raw;
  ASSERT_GE(d.chunks.size(), 3u) << d.raw;
  EXPECT_EQ(d.chunks[0].id, 'f');
  EXPECT_EQ(d.chunks[1].id, 'e');
  EXPECT_EQ(d.headerOffset, d.chunks[1].offset);
  EXPECT_EQ(d.chunks.back().id, 'h');
}

TEST(PitCompletion, LayerErrorsFailAndNoPointIsAnnounced) {
  {
    Testing::ScriptedArchiveFile file;
    file.FailRequest(backupmedia::kIoctlWritePadding, File::kDiskFull);
    long long padding = -1;
    const Common::Error error = Archive::WritePadding(&file, 0, padding);
    EXPECT_EQ(error.GetCode(), File::kWriteError);
    EXPECT_TRUE(error.Contains(File::kDiskFull));
    EXPECT_EQ(padding, 0);
  }
  {
    Testing::ScriptedArchiveFile file;
    file.AnswerPadding(512);
    const std::string start(100, 'x');
    unsigned long done = 0;
    file.Write(start.data(), 100, done);
    long long padding = -1;
    EXPECT_TRUE(Archive::WritePadding(&file, 100, padding).IsSuccess());
    EXPECT_EQ(padding, 412);
  }
  {
    Testing::ScriptedArchiveFile file;
    file.FailRequest(backupmedia::kIoctlPointInTimeInfo, File::kNetworkError);
    const Common::Error error =
        Archive::SetCurrentPitInfo(&file, Common::GuidTemplate<Common::LittleEndian>(), Common::GuidTemplate<Common::LittleEndian>());
    EXPECT_EQ(error.GetCode(), File::kWriteError);
  }
  {
    Testing::ScriptedArchiveFile file;
    file.FailRequest(kIoctlHeaderCache, File::kNetworkError);
    Common::Error error;
    Manager manager(NewTitle(), error, nullptr);
    Created callback;
    long long written = -1, rawCount = -1;
    error = Complete(file, manager, &callback, written, rawCount);
    EXPECT_EQ(error.GetCode(), File::kWriteError);
    EXPECT_TRUE(error.Contains(File::kNetworkError));
    EXPECT_EQ(written, 0);
    EXPECT_TRUE(callback.ids.empty());
  }
}

}  // namespace completion_test
