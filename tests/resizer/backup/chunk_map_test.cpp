#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "fdisk/ver2c/simple_disk.h"
#include "resizer/backup/disk_stream.h"
#include "resizer/backup/image_opener.h"
#include "resizer/backup/image_list_writer.h"
#include "resizer/backup/regions.h"
#include "resizer/backup/stream_wrapper.h"
#include "resizer/errors.h"
#include "testing/scripted_archive_file.h"
#include "tests/resizer/backup/map_fixture.h"
#include "tests/resizer/error_text.h"

namespace chunk_map_test {

using ReaderTest::MapItem;
using ResizerTest::CodeOf;
using resizer::BackupImageOpener;
using resizer::PositionAndSize;

// An archive of `prefix` zero bytes with the map after them.
struct MapFile {
  Testing::MemoryFile file;
  PositionAndSize where;
  MapFile(const std::string& map, std::size_t prefix = 1 << 16)
      : file(std::string(prefix, '\0') + map), where{prefix, map.size()} {}
};

std::vector<unsigned long long> Offsets(const BackupImageOpener::SequentialChunkMap& m) {
  std::vector<unsigned long long> out;
  for (unsigned long long i = 0; i < m.Count(); ++i) out.push_back(m.Item(i).offset);
  return out;
}

TEST(SequentialChunkMap, OffsetCodesAreStepsFromTheLastStoredItem) {
  ReaderTest::SequentialHeader h;
  h.alignment = 24;
  // Code 8192 first: 4096. After (100, 50): 0 and 1 give 150, 3 gives 149,
  // 4 gives 152. A chunk of size 0 does not move the base.
  const std::vector<MapItem> items = {
      {0, 40, 0, 8192}, {100, 50}, {0, 30, 0, 0}, {0, 0}, {0, 30, 0, 1},
      {0, 0, 0, 0},     {100, 50}, {0, 30, 0, 3}, {100, 50}, {0, 30, 0, 4},
  };
  for (compression_algorithm algorithm : {compression_none, compression_zlib0}) {
    MapFile f(ReaderTest::SequentialMap(h, items, algorithm));
    BackupImageOpener::SequentialChunkMap map(&f.file, f.where);
    EXPECT_EQ(Offsets(map), (std::vector<unsigned long long>{4096, 100, 150, 180, 180, 210, 100, 149, 100, 152}));
    EXPECT_EQ(+map.Item(3).size, 0u);
    EXPECT_EQ(map.SectorSize(), 512u);
    EXPECT_EQ(map.BlockSize(), 8u);
    EXPECT_EQ(map.BlocksPerChunk(), 16u);
    EXPECT_EQ(map.Alignment(), 24u);
    EXPECT_EQ(map.Compression(), algorithm);
    EXPECT_FALSE(map.Deduplicated());
  }
  // No items: an empty map, but the compressed (empty) items must be there.
  MapFile empty(ReaderTest::SequentialMap(h, {}));
  BackupImageOpener::SequentialChunkMap map(&empty.file, empty.where);
  EXPECT_EQ(map.Count(), 0u);
  std::string headerOnly = ReaderTest::SequentialMap(h, {});
  headerOnly.resize(1 + static_cast<unsigned char>(headerOnly[0]));
  MapFile bare(headerOnly);
  EXPECT_EQ(CodeOf([&] { BackupImageOpener::SequentialChunkMap m(&bare.file, bare.where); }), 0x70020u);
}

TEST(HybridChunkMap, KeysAreRunningSums) {
  const std::vector<MapItem> items = {{1000, 60, 5}, {2000, 70, 8}, {1000, 60, 10}};
  MapFile f(ReaderTest::HybridMap(512, 128, items, true));
  BackupImageOpener::HybridChunkMap map(&f.file, f.where);
  ASSERT_EQ(map.Count(), 3u);
  EXPECT_EQ(+map.Item(0).key, 5u);
  EXPECT_EQ(+map.Item(1).key, 8u);
  EXPECT_EQ(+map.Item(2).key, 10u);
  EXPECT_EQ(+map.Item(2).offset, 1000u);  // a shared chunk steps back
  EXPECT_EQ(map.SectorsPerChunk(), 128u);
  EXPECT_TRUE(map.CustomAddressed());
}

TEST(FSMetaEnumerator, AddsTheRangesOfMarkedChunks) {
  std::vector<MapItem> items;
  for (unsigned long long i = 0; i < 20; ++i) items.push_back({1000 + 100 * i, i == 9 ? 0u : 100u});
  MapFile f(ReaderTest::SequentialMap({}, items));
  resizer::FSMetaEnumerator<BackupImageOpener::SequentialChunkMap> map(&f.file, f.where);
  resizer::Bitmap bits;
  bits.Init(24, 0);  // more bits than chunks
  for (unsigned int c : {0, 1, 3, 9, 17, 19, 22}) bits.Set(c, true);
  resizer::RegionMerger merger;
  map.AddRegions(merger, bits);
  EXPECT_EQ(merger.Ranges(), (std::map<long long, long long>{{1000, 1200}, {1300, 1400}, {2700, 2800}, {2900, 3000}}));
}

// --- Disk maps, written by the disk stream ---

class PatternDisk : public Fdisk::SimpleDisk {
 public:
  PatternDisk(unsigned long long sectors, unsigned int sectorSize) {
    m_sectorSize = sectorSize;
    m_maxAbsSector = sectors - 1;
  }
  static unsigned char Byte(unsigned long long sector, unsigned int i) {
    return static_cast<unsigned char>((sector * 131 + i * 7 + (sector >> 32)) & 0xFF);
  }
  Common::Error IoOp(Fdisk::DiskOp, unsigned long long start, void* buffer, unsigned long long count) override {
    auto* out = static_cast<unsigned char*>(buffer);
    for (unsigned long long s = 0; s < count; ++s)
      for (unsigned int i = 0; i < m_sectorSize; ++i) out[s * m_sectorSize + i] = Byte(start + s, i);
    return Common::Error();
  }
};

struct WrittenDisk {
  std::string bytes;
  PositionAndSize where;
};

WrittenDisk WriteDisk(PatternDisk& disk, const std::vector<unsigned long long>& ranges, compression_algorithm algorithm,
                      unsigned long long chunkBytes) {
  auto* file = new Testing::ScriptedArchiveFile();
  bool ok = false;
  resizer::StreamWrapper stream(file, ok);
  HardDiskParameters params;
  params.SectorSize = disk.GetSectorSize();
  stream.WritePadding();
  stream.Write("IMG", 3, resizer::kDataChunk);
  WrittenDisk out;
  resizer::DoBackupHardDisk(stream, algorithm, chunkBytes, params, out.where, &disk, ranges.data(),
                            static_cast<unsigned int>(ranges.size() / 2), nullptr, nullptr, nullptr);
  out.bytes = file->Data();
  return out;
}

// Every record of every chunk, in map order: (sector, matches the disk).
std::vector<unsigned long long> ReadBack(const BackupImageOpener::DiskChunkMap& map, Testing::MemoryFile& file,
                                         PatternDisk& disk, bool& allMatch) {
  std::vector<unsigned long long> sectors;
  allMatch = true;
  const unsigned int ss = map.SectorSize();
  std::unique_ptr<Common::Decompressor> d(Common::CreateDecompressor(map.Compression()));
  std::vector<unsigned char> expected(ss);
  for (unsigned long long i = 0; i < map.Count(); ++i) {
    const auto& item = map.Item(i);
    std::vector<unsigned char> stored(item.size);
    std::vector<unsigned char> records(static_cast<std::size_t>(map.SectorsPerChunk()) * (ss + 4));
    resizer::ReadArchiveArea(file, item.offset, stored.data(), item.size);
    const unsigned long long n = d->Process(stored.data(), stored.size(), records.data(), records.size());
    for (unsigned long long r = 0; r < n / (ss + 4); ++r) {
      const unsigned long long sector = (item.key & ~0xFFFFFFFFull) | Common::LoadLE32(&records[r * (ss + 4)]);
      sectors.push_back(sector);
      (void)disk.IoOp(Fdisk::DiskOpRead, sector, expected.data(), 1);
      allMatch = allMatch && std::memcmp(expected.data(), &records[r * (ss + 4) + 4], ss) == 0;
    }
  }
  return sectors;
}

TEST(DiskChunkMap, DiskStreamsReadBackSectorBySector) {
  for (compression_algorithm algorithm : {compression_none, compression_zlib0}) {
    PatternDisk disk((1ull << 32) + 100, 512);
    const WrittenDisk w = WriteDisk(disk, {1, 2, 5, 2, 0xFFFFFFFEull, 4, 10, 100}, algorithm, 16 * 512);
    Testing::MemoryFile file(w.bytes);
    BackupImageOpener::DiskChunkMap map(&file, w.where);
    EXPECT_EQ(map.SectorSize(), 512u);
    EXPECT_EQ(map.SectorsPerChunk(), 16u);
    bool match = false;
    const std::vector<unsigned long long> sectors = ReadBack(map, file, disk, match);
    EXPECT_TRUE(match);
    std::vector<unsigned long long> expected = {1, 2, 5, 6};
    for (unsigned long long s = 10; s < 110; ++s) expected.push_back(s);
    for (unsigned long long s = 0xFFFFFFFEull; s < 0x100000002ull; ++s) expected.push_back(s);
    EXPECT_EQ(sectors, expected);
    // The chunk after 2^32 carries the high half in its key.
    EXPECT_EQ(map.Item(map.Count() - 1).key, 1ull << 32);
  }
}

TEST(DiskChunkMap, OldSixteenByteItemsHaveThirtyTwoBitKeys) {
  PatternDisk disk(100000, 512);
  const WrittenDisk w = WriteDisk(disk, {0, 63, 4000, 20}, compression_zlib0, 32 * 512);
  Testing::MemoryFile file(w.bytes);
  BackupImageOpener::DiskChunkMap wide(&file, w.where);
  std::vector<MapItem> items;
  for (unsigned long long i = 0; i < wide.Count(); ++i)
    items.push_back({wide.Item(i).offset, wide.Item(i).size, wide.Item(i).key | (7ull << 32)});
  // The same chunks described by an old map, whose keys cannot carry the
  // high half: they decode below 2^32.
  const std::string old = ReaderTest::DiskMap(512, 32, items, false);
  Testing::MemoryFile oldFile(w.bytes + old);
  BackupImageOpener::DiskChunkMap narrow(&oldFile, {w.bytes.size(), old.size()});
  ASSERT_EQ(narrow.Count(), wide.Count());
  for (unsigned long long i = 0; i < narrow.Count(); ++i) {
    EXPECT_EQ(+narrow.Item(i).key, +wide.Item(i).key);
    EXPECT_EQ(+narrow.Item(i).offset, +wide.Item(i).offset);
    EXPECT_EQ(+narrow.Item(i).size, +wide.Item(i).size);
  }
  bool match = false;
  ReadBack(narrow, oldFile, disk, match);
  EXPECT_TRUE(match);
  EXPECT_INTERNAL(BackupImageOpener::DiskChunkMap(&file, PositionAndSize{}), "Internal error: no disk sectors saved");
}

// --- Damaged maps ---

TEST(ChunkMaps, DamagedMapsAreRefusedBeforeTheyAllocate) {
  ReaderTest::SequentialHeader h;
  const std::vector<MapItem> items = {{100, 50}, {200, 60}};
  const std::string good = ReaderTest::SequentialMap(h, items);
  struct Case {
    const char* name;
    std::string map;
    unsigned int code;
    std::size_t prefix = 1 << 16;
    long long truncate = -1;  // the archive ends this many bytes into the map
  };
  const auto header = [&](const std::function<void(resizer::StoreBuilder&)>& fill, const std::vector<MapItem>& it,
                          compression_algorithm algorithm = compression_zlib0) {
    resizer::StoreBuilder b;
    fill(b);
    return ReaderTest::MapArea(b, ReaderTest::CodeItems(it, 12, false), algorithm);
  };
  const auto standard = [&](resizer::StoreBuilder& b, unsigned int ss, unsigned int bs, unsigned int k,
                            unsigned long long n) {
    b.AddU32(2, ss);
    b.AddU32(3, bs);
    b.AddU32(4, k);
    b.AddU64(6, n);
  };
  std::string lengthZero = good;
  lengthZero[0] = 0;
  std::string lengthPast = good;
  lengthPast[0] = static_cast<char>(0xFF);
  std::vector<Case> cases = {
      {"length byte 0", lengthZero, 0x70020},
      {"length byte past the area", lengthPast, 0x70020},
      {"count above the items", header([&](auto& b) { standard(b, 512, 8, 16, 3); }, items), 0x70020},
      {"count below the items", header([&](auto& b) { standard(b, 512, 8, 16, 1); }, items), 0x70020},
      {"stored count above the items", header([&](auto& b) { standard(b, 512, 8, 16, 3); }, items, compression_none),
       0x70020},
      {"sector size 0", header([&](auto& b) { standard(b, 0, 8, 16, 2); }, items), 0x70020},
      {"sector size 520", header([&](auto& b) { standard(b, 520, 8, 16, 2); }, items), 0x70020},
      {"sector size 256", header([&](auto& b) { standard(b, 256, 8, 16, 2); }, items), 0x70020},
      {"block size 0", header([&](auto& b) { standard(b, 512, 0, 16, 2); }, items), 0x70020},
      {"blocks per chunk 0", header([&](auto& b) { standard(b, 512, 8, 0, 2); }, items), 0x70020},
      {"chunk of 4 GiB", header([&](auto& b) { standard(b, 4096, 1024, 1024, 2); }, items), 0x70020},
      {"count 2^60", header([&](auto& b) { standard(b, 512, 8, 16, 1ull << 60); }, items), 0x70020},
      {"count 2^62", header([&](auto& b) { standard(b, 512, 8, 16, 1ull << 62); }, items), 0x70020},
      {"item beyond the file", ReaderTest::SequentialMap(h, {{100, 50}, {1 << 20, 60}}), 0x70020},
      {"item reaching past the file", ReaderTest::SequentialMap(h, {{(1 << 16) + 30, 50}}), 0x70020},
      {"item stepping below 0", ReaderTest::SequentialMap(h, {{100, 50}, {0, 60, 0, 1001}}), 0x70020},
      {"stored size above a chunk", ReaderTest::SequentialMap(h, {{100, 70000}}), 0x70020, 1 << 17},
      {"stored size within its bitmap", ReaderTest::SequentialMap(h, {{100, 2}}), 0x70020},
      {"unknown record", header([&](auto& b) { standard(b, 512, 8, 16, 2), b.AddU32(300, 1); }, items), 0x7001F},
      {"wide count record", header([&](auto& b) { standard(b, 512, 8, 16, 0), b.AddU64(5, 1ull << 40); }, {}),
       0x7001F},
      {"archive cut inside the map", good, 0x70003, 1 << 16, 10},
  };
  for (const Case& c : cases) {
    std::string bytes = std::string(c.prefix, '\0') + c.map;
    if (c.truncate >= 0) bytes.resize(c.prefix + static_cast<std::size_t>(c.truncate));
    Testing::MemoryFile file(bytes);
    const PositionAndSize where{c.prefix, c.map.size()};
    unsigned int code = CodeOf([&] { BackupImageOpener::SequentialChunkMap m(&file, where); });
    // A cut archive: the area lies beyond the file's end.
    if (c.truncate >= 0) EXPECT_EQ(code, 0x70020u) << c.name;
    else EXPECT_EQ(code, c.code) << c.name;
    EXPECT_FALSE(file.IsErrorPending()) << c.name;
  }
  // A read that fails inside the area is the read error with the file's cause.
  class FailingRead : public Testing::MemoryFile {
   public:
    using MemoryFile::MemoryFile;
    void Read(void* buffer, unsigned long size, unsigned long& done) override {
      MemoryFile::Read(buffer, size, done);
      done = done / 2;
    }
  };
  FailingRead shortReads(std::string(1 << 16, '\0') + good);
  try {
    BackupImageOpener::SequentialChunkMap m(&shortReads, {1 << 16, good.size()});
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70003u);
    EXPECT_EQ(e.GetSuberror().GetCode(), 0x40002u);
  }
  // The hybrid and disk maps check their geometry the same way.
  MapFile hybrid(ReaderTest::HybridMap(512, 0, {{100, 50, 1}}));
  EXPECT_EQ(CodeOf([&] { BackupImageOpener::HybridChunkMap m(&hybrid.file, hybrid.where); }), 0x70020u);
  MapFile disk(ReaderTest::DiskMap(4095, 8, {{100, 50, 1}}));
  EXPECT_EQ(CodeOf([&] { BackupImageOpener::DiskChunkMap m(&disk.file, disk.where); }), 0x70020u);
  MapFile diskBig(ReaderTest::DiskMap(512, 8, {{100, 5000, 1}}));
  EXPECT_EQ(CodeOf([&] { BackupImageOpener::DiskChunkMap m(&diskBig.file, diskBig.where); }), 0x70020u);
}

// --- Look-ups over the image list ---

TEST(BackupImageOpener, LookUpsByKind) {
  auto* out = new Testing::ScriptedArchiveFile();
  bool ok = false;
  std::string bytes;
  {
    resizer::ImageListWriter w(out, ok);
    ASSERT_TRUE(ok);
    w.GetStream().WritePadding();
    w.GetStream().Write("DATA", 4, resizer::kDataChunk);
    const unsigned char id[16] = {1};
    w.AddPointInTime(1700000000, 0, nullptr, 0, id, 0);
    HardDiskParameters disk;
    disk.Number = 3;
    disk.SectorSize = 512;
    disk.LastSector = 999;
    disk.Heads = 255;
    disk.SectorsPerTrack = 63;
    w.AddHardDisk(disk, {1, 2});
    unsigned int members[2] = {1, 2};
    GroupParameters group;
    group.MemberCount = 2;
    group.OSType = 3;
    group.PSType = 2;
    group.Members = members;
    w.AddVolumeGroup(group);
    PartitionParameters partition;
    partition.FSType = FsType::kExt2;
    partition.SectorSize = 512;
    partition.FirstSector = 2048;
    partition.Size = 4096;
    partition.BlockSize = 8;
    partition.BlockCount = 512;
    partition.FSSize = 4096;
    partition.UsefulInformation = 1;
    partition.RecordedSectors[0] = 2048;
    ExtraPartitionParameters extra;
    extra.MbrType = 0x83;
    for (unsigned char& l : extra.Letters) l = 127;
    for (unsigned int& n : extra.Numbers) n = 0xFFFF;
    resizer::PartitionPositions positions;
    positions.map = {0, 4};
    positions.bootEntry = {2, 2};
    w.AddPartition(partition, extra, positions);
    try {
      w.SaveImageList();
    } catch (const Common::Error& e) {
      FAIL() << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
    }
    bytes = out->Data();
  }
  Testing::MemoryFile file(bytes);
  std::unique_ptr<BackupImageOpener> holder;
  try {
    holder = std::make_unique<BackupImageOpener>(&file);
  } catch (const Common::Error& e) {
    FAIL() << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
  }
  BackupImageOpener& opener = *holder;
  EXPECT_EQ(opener.GetImageType(0), 1u);
  EXPECT_EQ(opener.GetImageType(1), 2u);
  EXPECT_EQ(opener.GetImageType(2), 3u);
  EXPECT_EQ(opener.GetImageType(3), 4u);
  EXPECT_EQ(opener.GetImageType(4), 0u);
  HardDiskParameters disk;
  PositionAndSize map;
  opener.GetHardDiskImageParameters(1, disk, map);
  EXPECT_EQ(disk.Number, 3u);
  EXPECT_EQ(disk.LastSector, 999u);
  EXPECT_EQ(map.position, 1u);
  EXPECT_EQ(map.size, 2u);
  GroupParameters group;
  opener.GetGroupImageParameters(2, group);
  ASSERT_EQ(group.MemberCount, 2u);
  EXPECT_EQ(group.Members[1], 2u);
  FreeGroupParameters(group);
  PartitionParameters partition;
  ExtraPartitionParameters extra;
  resizer::PartitionPositions positions;
  opener.GetPartitionImageParameters(3, partition, extra, positions);
  EXPECT_EQ(partition.FirstSector, 2048u);
  EXPECT_EQ(partition.BlockCount, 512u);
  EXPECT_EQ(extra.MbrType, 0x83);
  EXPECT_EQ(positions.bootEntry.position, 2u);
  FreeExtraPartitionParameters(extra);
  // Another kind, or no item: "Invalid format".
  for (unsigned int index : {0u, 1u, 4u, 100u})
    EXPECT_EQ(CodeOf([&] { opener.GetPartitionImageParameters(index, partition, extra, positions); }), 0x70005u);
  EXPECT_EQ(CodeOf([&] { opener.GetGroupImageParameters(3, group); }), 0x70005u);
  EXPECT_EQ(CodeOf([&] { opener.GetHardDiskImageParameters(2, disk, map); }), 0x70005u);
}

}  // namespace
