// Points in time of an archive written through the split-volume writer:
// the volumes each one ends within, against the volume files' sizes, and
// whether a point in time can still be reached with a volume moved away.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "archive/depository.h"
#include "archive/header_item.h"
#include "archive/header_manager.h"
#include "archive/item_store.h"
#include "archive/layout.h"
#include "archive/writer.h"
#include "backup/archive_create.h"
#include "backup/archive_params.h"
#include "backup/multi_reader.h"
#include "file/unix/posix_dir.h"
#include "pit_test_util.h"

namespace depository_volumes_test {

using Archive::Depository;
using Archive::PitImpl;
using Archive::Header::Manager;
using Archive::Header::Title;
using ArchiveTest::W;

long long Number(const std::string& command) { return std::stoll(Testing::Capture(command)); }

TEST(DepositoryVolumes, EachPointListsTheVolumesThatEndWithinIt) {
  ASSERT_EQ(Testing::MissingPrograms({"stat", "od", "mv"}), "");
  Testing::TempDir temp;
  ASSERT_EQ(mkdir(temp.Join("archive").c_str(), 0755), 0);
  posix_dir dir(temp.Path());
  MultiFileArchiveParameters parameters;
  parameters.splitSize = 24 * 1024;
  std::vector<long long> offsets;
  {
    std::unique_ptr<o_file> out(CreateMultiFileArchive(&dir, W(u"archive/files.kst").c_str(),
                                                       static_cast<ArchiveCallback*>(nullptr), parameters));
    ASSERT_TRUE(out);
    Archive::RawFileWriter raw(out.get());
    Archive::WriterImpl writer(&raw, 0);
    std::list<PitImpl*> earlier;
    std::vector<std::unique_ptr<PitImpl>> owned;
    std::mt19937 random(9);
    for (unsigned int n = 0; n < 3; ++n) {
      const long long offset = raw.GetWriteCount();
      offsets.push_back(offset);
      Common::Error error;
      auto manager = std::make_unique<Manager>(
          std::make_unique<Title>(W(u"split"), 0, offset, n, n ? Archive::kIncremental : Archive::kFull, 0,
                                  nullptr, Title::Information{}),
          error, &earlier);
      ASSERT_TRUE(error.IsSuccess());
      // Incompressible data of a few volumes' size for each point in time.
      std::string data(30000 + 20000 * n, '\0');
      for (char& c : data) c = static_cast<char>(random());
      std::unique_ptr<Archive::FileWriter> chunk;
      ASSERT_TRUE(writer.CreateChunk(chunk, 4, Archive::OffsetSetter()).IsSuccess());
      auto block = chunk->CreateRawData(data.size());
      std::memcpy(block->Data(), data.data(), data.size());
      chunk->Write(std::move(block));
      ASSERT_TRUE(chunk->Close().IsSuccess());
      chunk.reset();
      long long header = -1;
      ASSERT_TRUE(manager->Save(&writer, 0, header, error, false));
      Archive::WriteTail(writer.GetRawTarget(), static_cast<std::uint64_t>(header));
      owned.push_back(std::make_unique<PitImpl>(std::move(manager), nullptr));
      earlier.push_back(owned.back().get());
    }
    ASSERT_TRUE(writer.Flush(true).IsSuccess());
    out->Flush();
    ASSERT_TRUE(out->GetError().IsSuccess());
  }
  // The data bytes of each volume file: its size less the header (whose
  // data offset field says how long it is); the last one's trailer is what
  // remains beyond the archive's size.
  std::vector<std::string> names;
  for (int i = 1;; ++i) {
    const std::string name = temp.Join("archive/files" + std::to_string(i) + ".kst");
    struct stat st;
    if (stat(name.c_str(), &st) != 0) break;
    names.push_back(name);
  }
  ASSERT_GE(names.size(), 4u);
  Common::Error error;
  std::unique_ptr<backupmedia::MultiFileArchiveReader> reader(
      backupmedia::OpenMultiFileArchive(&dir, W(u"archive/files1.kst").c_str(), nullptr, error, true));
  ASSERT_TRUE(reader) << error.GetCode();
  const long long total = reader->Size();
  std::vector<long long> starts = {0};
  for (std::size_t v = 0; v + 1 < names.size(); ++v) {
    const long long size = Number("stat -c %s " + ArchiveTest::Quote(names[v]));
    const long long header = Number("od -An -tu4 -j28 -N4 " + ArchiveTest::Quote(names[v]));
    starts.push_back(starts.back() + size - header);
  }
  starts.push_back(total);

  Depository depository(reader.get(), error, nullptr);
  ASSERT_TRUE(error.IsSuccess()) << error.GetCode();
  ASSERT_EQ(depository.GetPitNumber(), 3u);
  for (unsigned int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    const long long start = offsets[n];
    const long long end = n < 2 ? offsets[n + 1] : total;
    std::vector<long long> expected;
    std::size_t v = 0;
    while (starts[v + 1] <= start) ++v;
    for (; v + 1 < starts.size() && starts[v + 1] <= end; ++v) expected.push_back(starts[v]);
    std::vector<Archive::VolumeInformation> volumes;
    ASSERT_TRUE(depository.GetPitVolumeInfos(n, volumes).IsSuccess());
    std::vector<long long> listed;
    for (const auto& volume : volumes) {
      listed.push_back(volume.volumeStart);
      const std::size_t index = volume.volumeIndex;
      ASSERT_LT(index + 1, starts.size());
      EXPECT_EQ(volume.volumeStart, starts[index]);
      EXPECT_EQ(volume.volumeSize, starts[index + 1] - starts[index]);
    }
    EXPECT_EQ(listed, expected);
    EXPECT_TRUE(reader->PeekError().IsSuccess());
    bool exists = false;
    EXPECT_TRUE(depository.EnsurePitExists(n, exists).IsSuccess());
    EXPECT_TRUE(exists);
  }
  // The newest point in time ends with the archive: its last volume counts.
  std::vector<Archive::VolumeInformation> newest;
  ASSERT_TRUE(depository.GetPitVolumeInfos(2, newest).IsSuccess());
  ASSERT_FALSE(newest.empty());
  EXPECT_EQ(newest.back().volumeIndex + 1, names.size());

  // A volume in the middle of point 1 moved away: it cannot be reached.
  std::size_t inside = 0;
  while (starts[inside + 1] <= offsets[1]) ++inside;
  ASSERT_EQ(Testing::RunShell("mv " + ArchiveTest::Quote(names[inside]) + " " +
                              ArchiveTest::Quote(temp.Join("moved.kst"))),
            0);
  reader->IOCTL(*std::make_unique<backupmedia::volume_ioctl>([] {
    backupmedia::volume_ioctl r;
    r.code = backupmedia::kIoctlDismount;
    return r;
  }()));
  (void)reader->GetError();
  bool exists = true;
  EXPECT_TRUE(depository.EnsurePitExists(1, exists).IsSuccess());
  EXPECT_FALSE(exists);
  EXPECT_TRUE(reader->PeekError().IsSuccess());
  // Point 0 lies in the volumes that remain.
  if (starts[inside] >= offsets[1]) {
    EXPECT_TRUE(depository.EnsurePitExists(0, exists).IsSuccess());
    EXPECT_TRUE(exists);
  }
}

}  // namespace
