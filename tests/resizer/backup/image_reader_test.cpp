#include "resizer/backup/image_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backup/archive_create.h"
#include "backup/multi_reader.h"
#include "common/adler32.h"
#include "common/endian.h"
#include "common/text.h"
#include "file/unix/posix_dir.h"
#include "resizer/backup/image_list_writer.h"
#include "resizer/backup/regions.h"
#include "resizer/backup/stream_wrapper.h"
#include "resizer/errors.h"
#include "testing/data_dir.h"
#include "testing/hex_text.h"
#include "testing/scripted_archive_file.h"
#include "testing/temp_dir.h"
#include "tests/resizer/backup/stream_fixture.h"
#include "tests/resizer/error_text.h"

namespace image_reader_test {

using ReaderTest::BuildStream;
using ReaderTest::StreamSpec;
using ResizerTest::CodeOf;
using resizer::BackupImageReader;

const std::string kDecoder = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/decode_image_list.py");

struct PointPlan {
  unsigned int time;
  int bias;
  unsigned int type;
  std::string metadata;  // empty: none
  compression_algorithm metadataCompression;
};

const PointPlan kPlans[3] = {
    {1700000000, -120, 0, "first point's metadata", compression_zlib0},
    {1700003600, 300, 2, "", compression_none},
    {1700007200, resizer::kUnknownBias, 2, std::string(5000, 'm') + "end", compression_none},
};

struct Written {
  std::string bytes;
  std::vector<ReaderTest::BuiltStream> streams;  // one per point
  unsigned int partitionIndex[3] = {};
  unsigned int pointIndex[3] = {};
  std::vector<resizer::BootEntryInformation> entries;
};

void WriteBytes(resizer::StreamWrapper& stream, const std::string& bytes, int type = resizer::kDataChunk) {
  if (!bytes.empty()) stream.Write(bytes.data(), static_cast<unsigned long>(bytes.size()), type);
}

std::string Compressed(const std::string& text, compression_algorithm algorithm) {
  return ReaderTest::Compress(std::vector<unsigned char>(text.begin(), text.end()), algorithm);
}

// Three points, each with one partition stream and its side areas.
void FillArchive(resizer::ImageListWriter& w, Written& out, unsigned int sectors = 700) {
  resizer::StreamWrapper& stream = w.GetStream();
  stream.WritePadding();
  unsigned int index = 0;
  for (unsigned int k = 0; k < 3; ++k) {
    const PointPlan& plan = kPlans[k];
    unsigned char id[16];
    for (unsigned int i = 0; i < 16; ++i) id[i] = static_cast<unsigned char>(k * 40 + i + 1);
    const Common::WString description = Common::Utf8ToWString("point " + std::to_string(k));
    resizer::ImageItem* point = w.AddPointInTime(plan.time, plan.bias, description.c_str(), plan.type, id,
                                                 static_cast<long long>(stream.GetPosition()));
    out.pointIndex[k] = index++;
    point->pointInTime.sizes = {1000u + k, 500u + k, 2000u + k};
    if (!plan.metadata.empty()) {
      const std::string stored = Compressed(plan.metadata, plan.metadataCompression);
      point->pointInTime.metadataPosition = stream.GetPosition();
      point->pointInTime.metadataSize = stored.size();
      point->pointInTime.compression = plan.metadataCompression;
      WriteBytes(stream, stored, resizer::kDataHeader);
    }
    StreamSpec spec;
    spec.sectors = sectors;
    spec.prefix = static_cast<std::size_t>(stream.GetPosition());
    spec.used = [k](unsigned long long j) { return (j + k) % 4 != 0; };
    ReaderTest::BuiltStream built = BuildStream(spec);
    WriteBytes(stream, built.archive.substr(spec.prefix));
    resizer::PartitionPositions positions;
    positions.map = built.where;
    // Chunks 0 and 2 hold metadata; a one-byte filter bitmap.
    positions.metadataChunk = {stream.GetPosition(), 1};
    WriteBytes(stream, std::string("\x05", 1), resizer::kDataMap);
    positions.filterBitmap = {stream.GetPosition(), 1};
    WriteBytes(stream, std::string("\x01", 1), resizer::kDataMetadataChunk);
    if (k == 0) {
      out.entries = {{Common::Utf8ToWString("Boot0001"), Common::Utf8ToWString("\\EFI\\grub.efi ✓"), {1, 2, 3}},
                     {Common::Utf8ToWString("Boot0002"), Common::WString(), {}}};
      std::vector<unsigned char> buffer;
      resizer::FillBufferUsingBootEntries(out.entries, buffer);
      positions.bootEntry = {stream.GetPosition(), buffer.size()};
      WriteBytes(stream, std::string(buffer.begin(), buffer.end()), resizer::kDataHeader);
    }
    PartitionParameters p;
    p.FSType = FsType::kExt3;
    p.SectorSize = 512;
    p.FirstSector = 2048;
    p.Size = sectors;
    p.FSSize = sectors;
    p.BlockSize = 8;
    p.BlockCount = sectors / 8;
    p.UsefulInformation = 1;
    p.RecordedSectors[0] = 2048;
    ExtraPartitionParameters extra;
    for (unsigned char& l : extra.Letters) l = 127;
    for (unsigned int& n : extra.Numbers) n = 0xFFFF;
    extra.Primary = true;
    extra.HighBackupLevel = k == 2;
    w.AddPartition(p, extra, positions);
    out.partitionIndex[k] = index++;
    out.streams.push_back(std::move(built));
  }
  w.SetDescription(Common::Utf8ToWString("point 2").c_str());
}

Written WriteArchive(const std::function<void(resizer::ImageListWriter&)>& before = nullptr) {
  auto* file = new Testing::ScriptedArchiveFile();
  bool ok = false;
  Written out;
  resizer::ImageListWriter w(file, ok);
  EXPECT_TRUE(ok);
  if (before) before(w);
  FillArchive(w, out);
  w.SaveImageList();
  out.bytes = file->Data();
  return out;
}

std::unique_ptr<BackupImageReader> Open(ri_file* file) {
  BackupImageReader* reader = nullptr;
  Common::Error e = BackupImageReader::Create(file, reader);
  EXPECT_TRUE(e.IsSuccess()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
  return std::unique_ptr<BackupImageReader>(reader);
}

std::vector<unsigned char> ReadStream(BackupImageReader& reader, const resizer::PositionAndSize& map,
                                      unsigned long long sectors) {
  std::unique_ptr<resizer::ImageStream> stream(reader.OpenStream(map, sectors));
  std::vector<unsigned char> out(sectors * 512);
  for (unsigned long long s = 0; s < sectors; s += 77) {
    const unsigned long long n = std::min<unsigned long long>(77, sectors - s);
    EXPECT_TRUE(stream->IoOp(Fdisk::DiskOpRead, s, out.data() + s * 512, n).IsSuccess());
  }
  return out;
}

class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    const char* old = getenv("TZ");
    m_had = old != nullptr;
    if (m_had) m_old = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (m_had) setenv("TZ", m_old.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool m_had = false;
  std::string m_old;
};

TEST(BackupImageReader, QueriesEqualTheDecodersJsonInEveryTimeZone) {
  const Written w = WriteArchive();
  Testing::TempDir dir;
  const std::string path = dir.Join("archive");
  {
    std::ofstream out(path, std::ios::binary);
    out << w.bytes;
  }
  const std::string json = Testing::Capture(
      "python3 " + kDecoder + " " + path +
      " | python3 -c \"import json,sys; d=json.load(sys.stdin); "
      "print(' '.join('%d,%d,%s,%d' % (i['time'], i['bias'], i['unique_id'], (i['type'] or [-1])[0]) "
      "for i in d['items'] if i['kind']=='point'))\"");
  std::vector<std::string> points;
  for (std::size_t at = 0; at < json.size();) {
    std::size_t end = json.find_first_of(" \n", at);
    if (end == std::string::npos) end = json.size();
    if (end > at) points.push_back(json.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(points.size(), 3u) << json;
  struct Zone {
    const char* name;
    int localBias;  // seconds to add to a local time for UTC
  };
  for (const Zone& zone : {Zone{"UTC", 0}, Zone{"Asia/Kolkata", -19800}, Zone{"Etc/GMT+5", 18000}}) {
    TimeZone tz(zone.name);
    auto* file = new Testing::ScriptedArchiveFile(w.bytes);
    std::unique_ptr<BackupImageReader> reader = Open(file);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->GetImagesCount(), 6u);
    for (unsigned int k = 0; k < 3; ++k) {
      const unsigned int index = w.pointIndex[k];
      unsigned int time = 0;
      int bias = 0, type = 0;
      char id[33] = {};
      ASSERT_EQ(std::sscanf(points[k].c_str(), "%u,%d,%32[0-9a-f],%d", &time, &bias, id, &type), 4);
      // No type record: full for the first point, incremental after it.
      if (type == -1) type = k == 0 ? 0 : 2;
      const unsigned int expected = bias == 0x7FFFFFFF ? time + zone.localBias : time;
      EXPECT_EQ(reader->GetImageTime(index), expected) << zone.name << " " << k;
      EXPECT_EQ(reader->GetBackupType(index), static_cast<unsigned int>(type));
      EXPECT_EQ(Testing::HexText(reader->GetImageUniqueID(index), 16), id);
      EXPECT_EQ(reader->GetPitDataSize(index), 1000u + k);
      EXPECT_EQ(reader->GetPitWholeDataSize(index), 2000u + k);
      EXPECT_EQ(reader->GetImageDescription(index), Common::Utf8ToWString("point " + std::to_string(k)));
      EXPECT_EQ(reader->GetImageType(w.partitionIndex[k]), 4u);
    }
    EXPECT_EQ(reader->GetLastTime(), kPlans[2].time + zone.localBias);
    EXPECT_EQ(reader->GetLastType(), 2u);
    EXPECT_TRUE(reader->GetLastSectorBySector());
    EXPECT_EQ(reader->GetLastDescription(), Common::Utf8ToWString("point 2"));
    // Not a point: zeros.
    EXPECT_EQ(reader->GetImageTime(w.partitionIndex[0]), 0u);
    EXPECT_EQ(reader->GetImageUniqueID(w.partitionIndex[0]), nullptr);
    EXPECT_EQ(reader->GetImageType(100), 0u);
    // The time is kept once computed, whatever the zone does later.
    const unsigned int cached = reader->GetImageTime(w.pointIndex[2]);
    TimeZone other("Asia/Tokyo");
    EXPECT_EQ(reader->GetImageTime(w.pointIndex[2]), cached);
  }
}

TEST(BackupImageReader, StreamsMetadataAndBootEntriesComeBackAsRegistered) {
  const Written w = WriteArchive();
  auto* file = new Testing::ScriptedArchiveFile(w.bytes);
  std::unique_ptr<BackupImageReader> reader = Open(file);
  ASSERT_TRUE(reader);
  for (unsigned int k = 0; k < 3; ++k) {
    PartitionParameters p;
    ExtraPartitionParameters extra;
    resizer::PartitionPositions positions;
    ASSERT_TRUE(reader->GetPartitionImageParameters(w.partitionIndex[k], p, extra, positions).IsSuccess());
    FreeExtraPartitionParameters(extra);
    EXPECT_EQ(ReadStream(*reader, positions.map, p.FSSize), w.streams[k].expected) << k;
    std::string text = "stale";
    ASSERT_TRUE(reader->GetMetaInformation(w.pointIndex[k], text).IsSuccess());
    EXPECT_EQ(text, kPlans[k].metadata);
  }
  std::string text;
  EXPECT_EQ(reader->GetMetaInformation(w.partitionIndex[0], text).GetCode(), 0x70001u);
  PartitionParameters p;
  ExtraPartitionParameters extra;
  EXPECT_EQ(reader->GetImageParameters(w.pointIndex[0], p, extra).GetCode(), 0x70005u);
  // Boot entries are appended to what the vector holds.
  std::vector<resizer::BootEntryInformation> entries(1);
  ASSERT_TRUE(reader->GetPartitionBootEntries(w.partitionIndex[0], entries).IsSuccess());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].second, w.entries[0].second);
  EXPECT_EQ(entries[1].data, w.entries[0].data);
  EXPECT_EQ(entries[2].first, w.entries[1].first);
  ASSERT_TRUE(reader->GetPartitionBootEntries(w.partitionIndex[1], entries).IsSuccess());
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_EQ(reader->GetPartitionBootEntries(w.pointIndex[1], entries).GetCode(), 0x70005u);
  // The filter bitmap and the metadata chunks (0 and 2) of two partitions.
  file->AnswerRequest(backupmedia::kIoctlOpenVolumes);
  const unsigned int indices[2] = {w.partitionIndex[0], w.partitionIndex[2]};
  ASSERT_TRUE(reader->CacheFSMetadata(indices, 2).IsSuccess());
  std::vector<std::pair<unsigned long long, unsigned long long>> got;
  for (const auto& r : file->Ranges()) {
    EXPECT_EQ(r.type, 1u);
    got.emplace_back(r.start, r.length);
  }
  std::map<long long, long long> expected;
  resizer::RegionMerger merger;
  for (unsigned int k : {0u, 2u}) {
    resizer::PartitionPositions positions;
    ASSERT_TRUE(reader->GetPartitionImageParameters(w.partitionIndex[k], p, extra, positions).IsSuccess());
    FreeExtraPartitionParameters(extra);
    merger.Add(static_cast<long long>(positions.filterBitmap.position), 1);
    for (unsigned int c : {0u, 2u})
      merger.Add(static_cast<long long>(w.streams[k].items[c].offset), w.streams[k].items[c].size);
  }
  std::vector<std::pair<unsigned long long, unsigned long long>> want;
  for (const auto& [start, end] : merger.Ranges()) want.emplace_back(start, end - start);
  EXPECT_EQ(got, want);
  EXPECT_EQ(reader->SetEncryptionParameters(Crypto::EncryptionParameters()).GetCode(), 0x70001u);
  EXPECT_EQ(reader->TraverseDirectoryTree(w.partitionIndex[0], nullptr, 0).GetCode(), 0x70001u);
}

TEST(BackupImageReader, BootEntryBuffers) {
  std::vector<resizer::BootEntryInformation> entries;
  const unsigned char empty[4] = {1, 0, 0, 0};  // the Adler-32 of nothing
  resizer::FillBootEntriesUsingBuffer(empty, 4, entries);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(CodeOf([&] { resizer::FillBootEntriesUsingBuffer(empty, 3, entries); }), 0x70020u);
  std::vector<unsigned char> buffer;
  resizer::FillBufferUsingBootEntries({{Common::Utf8ToWString("a"), Common::Utf8ToWString("b"), {7}}}, buffer);
  std::vector<unsigned char> damaged = buffer;
  damaged[0] ^= 1;
  EXPECT_EQ(CodeOf([&] { resizer::FillBootEntriesUsingBuffer(damaged.data(), damaged.size(), entries); }), 0x70020u);
  // The second text without its zero byte.
  std::vector<unsigned char> unterminated = {'a', 0, 'b'};
  const unsigned int sum = Common::Adler32(unterminated.data(), 3);
  for (int i = 0; i < 4; ++i) unterminated.push_back(static_cast<unsigned char>(sum >> (8 * i)));
  EXPECT_EQ(CodeOf([&] { resizer::FillBootEntriesUsingBuffer(unterminated.data(), unterminated.size(), entries); }),
            0x70020u);
  // A data length past the buffer.
  std::vector<unsigned char> longer = {'a', 0, 'b', 0, 0xFF, 0x00};
  const unsigned int sum2 = Common::Adler32(longer.data(), longer.size());
  for (int i = 0; i < 4; ++i) longer.push_back(static_cast<unsigned char>(sum2 >> (8 * i)));
  EXPECT_EQ(CodeOf([&] { resizer::FillBootEntriesUsingBuffer(longer.data(), longer.size(), entries); }), 0x70020u);
  EXPECT_TRUE(entries.empty());
  resizer::FillBootEntriesUsingBuffer(buffer.data(), buffer.size(), entries);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].data, std::vector<unsigned char>{7});
}

TEST(BackupImageReader, DamagedListsAndAreas) {
  // A metadata text that inflates beyond 64 MiB.
  const Written w = WriteArchive([](resizer::ImageListWriter&) {});
  {
    auto* out = new Testing::ScriptedArchiveFile();
    bool ok = false;
    resizer::ImageListWriter writer(out, ok);
    writer.GetStream().WritePadding();
    const unsigned char id[16] = {9};
    resizer::ImageItem* point = writer.AddPointInTime(1, 0, nullptr, 0, id, 0);
    const std::string bomb = Compressed(std::string((64u << 20) + 10, '\0'), compression_zlib0);
    point->pointInTime.metadataPosition = 0;
    point->pointInTime.metadataSize = bomb.size();
    point->pointInTime.compression = compression_zlib0;
    WriteBytes(writer.GetStream(), bomb, resizer::kDataHeader);
    writer.SaveImageList();
    std::unique_ptr<BackupImageReader> reader = Open(new Testing::MemoryFile(out->Data()));
    ASSERT_TRUE(reader);
    std::string text;
    EXPECT_EQ(reader->GetMetaInformation(0, text).GetCode(), 0x70020u);
    EXPECT_TRUE(text.empty());
  }
  // Block sizes in the tail that no writer makes.
  for (unsigned int blockSize : {100u, 1000u, 128u << 20}) {
    auto* out = new Testing::ScriptedArchiveFile();
    bool ok = false;
    resizer::ImageListWriter writer(out, ok);
    writer.GetStream().WritePadding();
    writer.blockSize = blockSize;
    const unsigned char id[16] = {9};
    writer.AddPointInTime(1, 0, nullptr, 0, id, 0);
    writer.SaveImageList();
    BackupImageReader* reader = nullptr;
    EXPECT_EQ(BackupImageReader::Create(new Testing::MemoryFile(out->Data()), reader).GetCode(), 0x70020u);
    EXPECT_EQ(reader, nullptr);
  }
  // No file, a file that failed already, an archive cut short.
  BackupImageReader* reader = nullptr;
  EXPECT_EQ(BackupImageReader::Create(nullptr, reader).GetCode(), 0x70003u);
  auto* failed = new Testing::MemoryFile(w.bytes);
  failed->SetError(Common::Error(COMMON_LOCATION, 0x40001, TEXT_FILE_EOF));
  EXPECT_EQ(BackupImageReader::Create(failed, reader).GetCode(), 0x70003u);
  EXPECT_EQ(BackupImageReader::Create(new Testing::MemoryFile(w.bytes.substr(0, w.bytes.size() - 3)), reader).GetCode(),
            0x70020u);
}

TEST(BackupImageReader, EncryptedArchivesReadBackAfterTheKey) {
  Crypto::EncryptionParameters parameters;
  parameters.algorithm = Crypto::kAlgorithmAES128;
  Crypto::Recipient recipient;
  recipient.password = Common::Utf8ToWString("correct horse");
  parameters.recipients.push_back(recipient);
  const Written w = WriteArchive([&](resizer::ImageListWriter& writer) {
    ASSERT_TRUE(writer.SetEncryptionParameters(parameters).IsSuccess());
  });
  std::unique_ptr<BackupImageReader> reader = Open(new Testing::MemoryFile(w.bytes));
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->IsEncrypted());
  EXPECT_EQ(reader->GetImagesCount(), 0u);
  EXPECT_EQ(reader->GetLastTime(), resizer::NormalizeTime(kPlans[2].time, kPlans[2].bias));
  ASSERT_NE(reader->GetLastUniqueID(), nullptr);
  EXPECT_EQ(reader->GetLastUniqueID()[0], 81);
  EXPECT_EQ(reader->SetPassword(Common::Utf8ToWString("wrong")).GetCode(), 0x70027u);
  std::vector<unsigned char> bogus(17, 1);
  bogus[0] = 1;
  EXPECT_EQ(reader->SetRecoveredKey(bogus).GetCode(), 0x70027u);
  EXPECT_EQ(reader->GetImagesCount(), 0u);
  ASSERT_TRUE(reader->SetPassword(Common::Utf8ToWString("correct horse")).IsSuccess());
  EXPECT_EQ(reader->GetImagesCount(), 6u);
  for (unsigned int k = 0; k < 3; ++k) {
    PartitionParameters p;
    ExtraPartitionParameters extra;
    resizer::PartitionPositions positions;
    ASSERT_TRUE(reader->GetPartitionImageParameters(w.partitionIndex[k], p, extra, positions).IsSuccess());
    FreeExtraPartitionParameters(extra);
    EXPECT_EQ(ReadStream(*reader, positions.map, p.FSSize), w.streams[k].expected) << k;
    std::string text;
    ASSERT_TRUE(reader->GetMetaInformation(w.pointIndex[k], text).IsSuccess());
    EXPECT_EQ(text, kPlans[k].metadata);
  }
  // The archive's bytes are not the plain ones.
  EXPECT_EQ(w.bytes.find(kPlans[0].metadata), std::string::npos);
}

// A split archive of small volumes in a real directory.
TEST(BackupImageReader, VolumesOfEachPoint) {
  Testing::TempDir temp;
  ASSERT_EQ(mkdir(temp.Join("archive").c_str(), 0755), 0);
  posix_dir dir(temp.Path());
  MultiFileArchiveParameters parameters;
  parameters.splitSize = 64 * 1024;
  const Common::WString name = Common::Utf8ToWString("archive/disk.kst");
  Written w;
  {
    o_file* out = CreateMultiFileArchive(&dir, name.c_str(), static_cast<ArchiveCallback*>(nullptr), parameters);
    ASSERT_NE(out, nullptr);
    bool ok = false;
    resizer::ImageListWriter writer(out, ok);
    ASSERT_TRUE(ok);
    FillArchive(writer, w, 700);
    writer.SaveImageList();
    writer.GetStream().Flush();
  }
  const auto exists = [&](unsigned int v) {
    struct stat st;
    return stat(temp.Join("archive/disk" + std::to_string(v + 1) + ".kst").c_str(), &st) == 0;
  };
  unsigned int files = 0;
  while (exists(files)) ++files;
  ASSERT_GE(files, 12u);
  Common::Error error;
  backupmedia::MultiFileArchiveReader* archive = backupmedia::OpenMultiFileArchive(&dir, name.c_str(), nullptr, error, true);
  ASSERT_NE(archive, nullptr) << error.GetCode();
  std::unique_ptr<BackupImageReader> reader = Open(archive);
  ASSERT_TRUE(reader);
  std::vector<std::vector<resizer::VolumeInformation>> lists(3);
  for (unsigned int k = 0; k < 3; ++k) {
    ASSERT_TRUE(reader->GetPitVolumeInfos(w.pointIndex[k], lists[k]).IsSuccess());
    ASSERT_FALSE(lists[k].empty());
    const long long start = static_cast<long long>(w.streams[k].items[0].offset);  // inside the point
    EXPECT_LE(lists[k].front().start, start);
    for (std::size_t i = 0; i < lists[k].size(); ++i) {
      const resizer::VolumeInformation& v = lists[k][i];
      EXPECT_TRUE(exists(v.number)) << v.number;
      EXPECT_EQ(v.position, -1);
      if (i > 0) {
        EXPECT_EQ(v.number, lists[k][i - 1].number + 1);
        EXPECT_EQ(v.start, lists[k][i - 1].start + lists[k][i - 1].length);
      }
    }
    // Up to the volume that holds the next point's start, or to the end.
    if (k > 0) {
      EXPECT_LT(lists[k - 1].back().number, lists[k].front().number);
    }
    EXPECT_GE(lists[k].size(), 3u);
  }
  // The last point runs to the volume that holds the archive's last byte (a
  // volume after it holds no data, only the trailer of the files).
  backupmedia::volume_ioctl last;
  last.code = backupmedia::kIoctlVolumeInfo;
  last.third = archive->Size() - 1;
  archive->IOCTL(last);
  ASSERT_FALSE(archive->IsErrorPending());
  EXPECT_EQ(lists[2].back().number, last.fourth);
  EXPECT_LE(files - last.fourth, 2u);
  std::vector<resizer::VolumeInformation> none;
  EXPECT_EQ(reader->GetPitVolumeInfos(w.partitionIndex[0], none).GetCode(), 0x70001u);
  for (unsigned int k = 0; k < 3; ++k) EXPECT_TRUE(reader->EnsurePitExists(w.pointIndex[k])) << k;
  EXPECT_FALSE(reader->EnsurePitExists(w.partitionIndex[0]));
  EXPECT_FALSE(reader->EnsurePitExists(100));
  // A volume of the second point goes: that point is missing, the first is not.
  reader->CloseVolumes();
  const unsigned int gone = lists[1].back().number;
  ASSERT_EQ(std::rename(temp.Join("archive/disk" + std::to_string(gone + 1) + ".kst").c_str(),
                        temp.Join("moved.kst").c_str()),
            0);
  EXPECT_FALSE(reader->EnsurePitExists(w.pointIndex[1]));
  EXPECT_TRUE(reader->EnsurePitExists(w.pointIndex[0]));
  EXPECT_TRUE(reader->EnsurePitExists(w.pointIndex[2]));
}

}  // namespace
