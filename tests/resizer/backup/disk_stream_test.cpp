#include "resizer/backup/disk_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/backup/stream_wrapper.h"
#include "resizer/errors.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/scripted_archive_file.h"
#include "testing/temp_dir.h"
#include "tests/resizer/error_text.h"

namespace disk_stream_test {

using ResizerTest::CodeOf;

const std::string kDecoder = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/decode_image_list.py");

// A disk of any size whose sector s holds bytes made from s.
class PatternDisk : public Fdisk::SimpleDisk {
 public:
  PatternDisk(unsigned long long sectors, unsigned int sectorSize) {
    m_sectorSize = sectorSize;
    m_maxAbsSector = sectors - 1;
  }
  static unsigned char Byte(unsigned long long sector, unsigned int i) {
    return static_cast<unsigned char>((sector * 131 + i * 7 + (sector >> 32)) & 0xFF);
  }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    if (op != Fdisk::DiskOpRead || start + count > m_maxAbsSector + 1) return Testing::FdiskInjectedError();
    auto* out = static_cast<unsigned char*>(buffer);
    for (unsigned long long s = 0; s < count; ++s)
      for (unsigned int i = 0; i < m_sectorSize; ++i) out[s * m_sectorSize + i] = Byte(start + s, i);
    ++m_reads;
    return Common::Error();
  }
  unsigned int m_reads = 0;
};

struct DiskRun {
  Testing::ScriptedArchiveFile* file = new Testing::ScriptedArchiveFile();
  bool ok = false;
  resizer::StreamWrapper stream{file, ok};
  HardDiskParameters params;
  resizer::PositionAndSize where;
};

void StoreDisk(DiskRun& run, Fdisk::SimpleDisk& disk, const std::vector<unsigned long long>& ranges,
         compression_algorithm algorithm = compression_zlib0, unsigned long long chunkBytes = 4096,
         bool volatile* cancel = nullptr) {
  run.params.SectorSize = disk.GetSectorSize();
  run.stream.WritePadding();
  run.stream.Write("IMG", 3, resizer::kDataChunk);
  resizer::DoBackupHardDisk(run.stream, algorithm, chunkBytes, run.params, run.where, &disk, ranges.data(),
                            static_cast<unsigned int>(ranges.size() / 2), cancel, nullptr, nullptr);
}

// Runs the independent decoder over the archive; one value per expression.
std::vector<std::string> DecodeDisk(const Testing::TempDir& dir, const DiskRun& run,
                                    const std::vector<std::string>& exprs) {
  const std::string archive = dir.Join("archive");
  {
    std::ofstream out(archive, std::ios::binary);
    out << run.file->Data();
    std::ofstream query(dir.Join("q.py"));
    query << "import json, sys\nd = json.load(open(sys.argv[1]))\n";
    for (const std::string& e : exprs) query << "print(repr(" << e << "))\n";
  }
  int status = -1;
  Testing::Capture("python3 " + kDecoder + " --disk-map " + archive + " " + std::to_string(run.where.position) +
                       " " + std::to_string(run.where.size) + " " + dir.Join("sectors") + " > " +
                       dir.Join("disk.json"),
                   &status);
  EXPECT_EQ(status, 0);
  const std::string text = Testing::Capture("python3 " + dir.Join("q.py") + " " + dir.Join("disk.json"));
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  lines.resize(exprs.size());
  return lines;
}

// The rebuilt sectors equal the disk's.
bool SectorsMatch(const Testing::TempDir& dir, PatternDisk& disk, unsigned long long first,
                  unsigned long long count) {
  const unsigned int ss = disk.GetSectorSize();
  const std::vector<unsigned char> rebuilt = Testing::ReadFile(dir.Join("sectors"), first * ss, count * ss);
  std::vector<unsigned char> expected(count * ss);
  (void)disk.IoOp(Fdisk::DiskOpRead, first, expected.data(), count);  // the pattern never fails here
  return rebuilt == expected;
}

TEST(DiskStream, OverlappingRangesAreStoredOnceAndDecodeIndependently) {
  for (compression_algorithm algorithm : {compression_none, compression_fast, compression_zlib0,
                                          static_cast<compression_algorithm>(8)}) {
    Testing::TempDir dir;
    PatternDisk disk(100000, 512);
    DiskRun run;
    StoreDisk(run, disk, {10, 100, 0, 63, 5000, 0, 2048, 3, 2049, 1}, algorithm);
    EXPECT_EQ(run.params.Value, 113u) << algorithm;  // 0..109 and 2048..2050
    ASSERT_NE(run.where.size, 0u);
    const auto d = DecodeDisk(dir, run, {"d['runs']", "d['sector_size']", "d['per_chunk']", "len(d['chunks'])",
                                         "d['first_code'] == 2 * d['chunks'][0]['position']"});
    EXPECT_EQ(d[0], "[[0, 110], [2048, 2051]]") << algorithm;
    EXPECT_EQ(d[1], "512");
    EXPECT_EQ(d[2], "8");
    // 110 sectors in chunks of 8; the second range fills the last one up.
    EXPECT_EQ(d[3], "15");
    EXPECT_EQ(d[4], "True");
    EXPECT_TRUE(SectorsMatch(dir, disk, 0, 110));
    EXPECT_TRUE(SectorsMatch(dir, disk, 2048, 3));
  }
}

TEST(DiskStream, ChunksShareTheHighHalfOfTheirSectorNumbers) {
  Testing::TempDir dir;
  PatternDisk disk((1ull << 32) + 100, 512);
  DiskRun run;
  // Two separate ranges that fit one chunk, then a range across 2^32.
  StoreDisk(run, disk, {1, 2, 5, 2, 0xFFFFFFFEull, 4}, compression_zlib0, 64 * 512);
  EXPECT_EQ(run.params.Value, 8u);
  const auto d = DecodeDisk(dir, run, {"d['runs']", "[(c['first'], c['records']) for c in d['chunks']]"});
  EXPECT_EQ(d[0], "[[1, 3], [5, 7], [4294967294, 4294967298]]");
  EXPECT_EQ(d[1], "[(1, 6), (4294967296, 2)]");
  EXPECT_TRUE(SectorsMatch(dir, disk, 0xFFFFFFFEull, 4));
  EXPECT_TRUE(SectorsMatch(dir, disk, 5, 2));
}

TEST(DiskStream, NothingToStoreAndFailures) {
  PatternDisk disk(1000, 512);
  {
    DiskRun run;
    StoreDisk(run, disk, {});
    EXPECT_EQ(run.where.position, 0u);
    EXPECT_EQ(run.where.size, 0u);
    StoreDisk(run, disk, {7, 0, 9, 0});
    EXPECT_EQ(run.where.size, 0u);
    EXPECT_EQ(run.params.Value, 0u);
    EXPECT_EQ(run.file->Data(), "IMGIMG");
  }
  {
    DiskRun run;
    try {
      StoreDisk(run, disk, {990, 20});  // runs past the disk's end
      ADD_FAILURE();
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), 0x70003u);
      EXPECT_EQ(e.GetSuberror().GetCode(), 0x102801u);
    }
  }
  {
    DiskRun run;
    bool volatile cancel = true;
    EXPECT_EQ(CodeOf([&] { StoreDisk(run, disk, {0, 10}, compression_zlib0, 4096, &cancel); }), 0x70022u);
  }
  {
    DiskRun run;
    run.stream.WritePadding();
    run.params.SectorSize = 4096;
    resizer::PositionAndSize where;
    const unsigned long long range[2] = {0, 1};
    EXPECT_INTERNAL(resizer::DoBackupHardDisk(run.stream, compression_zlib0, 4096, run.params, where, &disk, range,
                                              1, nullptr, nullptr, nullptr),
                    "Internal error: sector size does not match in BackupHardDisk");
  }
  {
    DiskRun run;
    run.stream.WritePadding();
    resizer::DiskOutputStream out(run.stream, 512, 4, 1, compression_none);
    std::vector<unsigned char> sectors(8 * 512, 1);
    out.Write(10, sectors.data(), 2);
    EXPECT_INTERNAL(out.Write(9, sectors.data(), 1), "Internal error: attempt to seek in DiskOutputStream backward");
    EXPECT_INTERNAL(out.Write(12, sectors.data(), 8), "Internal error: too many sectors");
  }
}

}  // namespace
