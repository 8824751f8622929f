// FAT volumes in deduplicating (hybrid) images: the chunk enumerator's
// keys, read areas and lengths on volumes made by mkfs.fat and mtools, and
// the round trip through the hybrid builder and back through the image's
// chunks with the processor in its hybrid-restore mode. The volume rebuilt
// from the chunks keeps the cluster numbers and takes each chunk as one
// cluster of N times the size, so fsck.fat and mtools judge it as they
// judge the original.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/backup/backup_image_builder.h"
#include "resizer/backup/hybrid_image_stream.h"
#include "resizer/backup/image_reader.h"
#include "resizer/backup/image_stream.h"
#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/fat/fat_chunks.h"
#include "resizer/fsnone/nofs_processor.h"
#include "testing/fdisk_disks.h"
#include "testing/memory_file.h"
#include "testing/scripted_archive_file.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/fat/fat_fixture.h"

namespace fat_chunks_test {

using resizer::ChunkEnumerator;
using resizer::FATChunkEnumerator;
using resizer::FATProcessor;

using Testing::Quote;

struct Chunk {
  unsigned long long key;
  std::vector<ChunkEnumerator::Area> areas;
  unsigned int length;
  std::vector<unsigned char> data;  // the first `length` bytes after PostProcess
};

// Every chunk of `e` in key order, with its areas and its length after
// PostProcess over `data` (the volume's bytes).
std::vector<Chunk> Walk(FATChunkEnumerator& e, const std::vector<unsigned char>& data, unsigned int maxAreas) {
  std::vector<Chunk> chunks;
  std::vector<ChunkEnumerator::Area> areas(maxAreas);
  const unsigned int chunkBytes = e.GetLayout().chunkSectors * e.GetLayout().sectorSize;
  std::vector<unsigned char> buffer(chunkBytes);
  do {
    Chunk c;
    c.key = e.GetKey();
    const unsigned int n = e.GetReadAreas(areas.data());
    c.areas.assign(areas.begin(), areas.begin() + n);
    unsigned int at = 0;
    for (const auto& a : c.areas) {
      std::memcpy(buffer.data() + at, data.data() + a.sector * 512, a.count * 512);
      at += a.count * 512;
    }
    c.length = e.PostProcess(buffer.data());
    c.data.assign(buffer.begin(), buffer.begin() + std::min<std::size_t>(c.length, buffer.size()));
    chunks.push_back(c);
  } while (e.NextChunk());
  return chunks;
}

std::vector<unsigned char> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The enumerator of a volume image at N clusters per chunk.
std::unique_ptr<FATChunkEnumerator> Enumerate(const std::string& image, int bits, unsigned int N,
                                              std::unique_ptr<FATProcessor>* keep = nullptr) {
  FATTest::Opened o = FATTest::Open(image, 512, bits);
  o.processor->ReadSuperblock();
  o.processor->SetHybridBackupChunkSize(static_cast<unsigned long long>(N) * o.processor->GetBlockSectors() * 512);
  resizer::Bitmap unused;
  std::unique_ptr<ChunkEnumerator> made(o.processor->GetChunkEnumerator(unused));
  auto* fat = dynamic_cast<FATChunkEnumerator*>(made.get());
  EXPECT_NE(fat, nullptr);
  made.release();
  if (keep != nullptr) *keep = std::move(o.processor);
  return std::unique_ptr<FATChunkEnumerator>(fat);
}

// --- The round trip ---

struct RoundTrip {
  const char* name;
  int bits;
  unsigned int clusterSectors;
  unsigned int N;
  unsigned int sizeKiB;
};

// Backs the volume up into a hybrid image of N clusters per chunk, or
// appends a point to `earlier`.
std::string BackUpHybrid(const std::string& volume, int bits, unsigned int N, const std::string& earlier = {},
                         unsigned int lateReads = 0) {
  const FATTest::Geometry g = FATTest::ReadGeometry(volume);
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(volume);
  const unsigned long long sectors = disk ? disk->GetMaxAbsSector() + 1 : 0;
  FATTest::BackupOptions options;
  options.chunkClusters = N;
  options.appendTo = earlier;
  options.lateReads = lateReads;
  return FATTest::BackUp(volume, bits, sectors, g, options);
}

// The volume the image's chunks make: the processor reads the stored tree
// in its hybrid-restore mode (each chunk one cluster of S sectors) and every
// region is written where a volume of S-sector clusters has it.
struct Rebuilt {
  std::string path;
  unsigned long long chunksSharingData = 0;  // chunks whose stored data another chunk holds too
};

Rebuilt Rebuild(const std::string& archive, int bits, const std::string& out) {
  Rebuilt r;
  r.path = out;
  unsigned int item = ~0u;
  std::unique_ptr<resizer::BackupImageReader> reader = FATTest::OpenArchive(archive, item);
  if (!reader) return r;
  EXPECT_TRUE(reader->IsHybridBackup());
  VirtualPartitionImage* image = nullptr;
  EXPECT_TRUE(reader->GetVirtualPartition(item, image).IsSuccess());
  std::unique_ptr<VirtualPartitionImage> owner(image);
  auto* safe = dynamic_cast<resizer::SafeImageStream*>(image);
  auto* stream = safe != nullptr ? dynamic_cast<resizer::HybridImageStream*>(&safe->Stream()) : nullptr;
  EXPECT_NE(stream, nullptr);
  if (stream == nullptr) return r;
  EXPECT_TRUE(stream->CustomAddressing());
  std::map<unsigned long long, unsigned int> offsets;
  for (unsigned long long i = 0; i < stream->GetChunkCount(); ++i) ++offsets[stream->GetChunkOffset(i)];
  for (const auto& [offset, count] : offsets)
    if (count > 1) r.chunksSharingData += count;

  std::unique_ptr<FATProcessor> p;
  if (bits == 32)
    p = std::make_unique<resizer::FAT32Processor>();
  else
    p = std::make_unique<resizer::FAT16Processor>();
  p->SetPlacement(stream, 512, 0, stream->GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
  p->RestoreFromHybridBackup();
  try {
    p->ReadSuperblock();
    // The whole tree is walked through the chunks.
    p->ReadControlStructures(2, nullptr);
  } catch (const Common::Error& e) {
    ADD_FAILURE() << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
    return r;
  }
  const unsigned int N = p->GetHybridUnit();
  const unsigned long long S = p->GetBlockSectors();
  const unsigned long long reserved = p->GetReservedSectors();
  const unsigned long long fatSectors = p->GetFATSectors();
  const unsigned long long fats = static_cast<unsigned long long>(p->GetFATCount());
  const unsigned long long dataStart = p->GetDataStart();
  const unsigned long long fatsEnd = reserved + fats * fatSectors;
  const unsigned long long clusters = p->GetBlockCount();
  const unsigned long long total = dataStart + clusters * S;
  EXPECT_GT(N, 0u);

  std::fstream f(out, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
  auto write = [&](unsigned long long sector, const std::vector<unsigned char>& bytes) {
    f.seekp(static_cast<std::streamoff>(sector * 512));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  std::vector<unsigned char> boot(reserved * 512);
  p->ReadEx(1, 0, 0, 0, reserved, boot.data());
  auto patch = [&](unsigned char* s) {
    s[13] = static_cast<unsigned char>(S);
    if (bits != 32 && total < 65536) {
      Common::StoreLE16(s + 19, static_cast<std::uint16_t>(total));
      Common::StoreLE32(s + 32, 0);
    } else {
      Common::StoreLE16(s + 19, 0);
      Common::StoreLE32(s + 32, static_cast<std::uint32_t>(total));
    }
  };
  patch(boot.data());
  resizer::Bitmap used;
  p->GetBitmap(used);
  unsigned long long usedChunks = 0;
  for (unsigned long long c = 0; c < used.Count(); ++c) usedChunks += used.Get(c) ? 1 : 0;
  if (bits == 32) {
    if (reserved > 6) patch(boot.data() + 6 * 512);
    // The free count of a volume of chunks.
    for (unsigned long long info : {1ull, 7ull}) {
      if (info >= reserved) continue;
      Common::StoreLE32(boot.data() + info * 512 + 488, static_cast<std::uint32_t>(clusters - usedChunks));
      Common::StoreLE32(boot.data() + info * 512 + 492, 0xFFFFFFFF);
    }
  }
  write(0, boot);
  std::vector<unsigned char> fat(fatSectors * 512);
  p->ReadEx(1, reserved + p->GetActiveFAT() * fatSectors, 0, 0, fatSectors, fat.data());
  for (unsigned long long copy = 0; copy < fats; ++copy) write(reserved + copy * fatSectors, fat);
  if (dataStart > fatsEnd) {
    std::vector<unsigned char> root((dataStart - fatsEnd) * 512);
    p->ReadEx(1, fatsEnd, 0, 0, dataStart - fatsEnd, root.data());
    write(fatsEnd, root);
  }
  std::vector<unsigned char> chunk(S * 512);
  for (unsigned long long c = 0; c < used.Count(); ++c) {
    if (!used.Get(c)) continue;
    p->ReadEx(N, dataStart, static_cast<unsigned int>(c), 0, S, chunk.data());
    write(dataStart + c * S, chunk);
  }
  f.close();
  EXPECT_EQ(Testing::RunShell("truncate -s " + std::to_string(total * 512) + " " + Quote(out)), 0);
  return r;
}

std::string Listing(const std::string& image) {
  // The free space of a volume of chunks is another.
  return Testing::Capture("MTOOLS_SKIP_CHECK=1 mdir -/ -a -i " + Quote(image) + " :: | grep -v 'bytes free'");
}

class FATHybridRoundTrip : public ::testing::TestWithParam<RoundTrip> {
 protected:
  FATHybridRoundTrip() {
    EnableNONE();
    EnableFAT16();
    EnableFAT32();
  }
};

TEST_P(FATHybridRoundTrip, TheChunksRebuildTheVolumeWithoutItsPageFile) {
  const RoundTrip& c = GetParam();
  Testing::TempDir dir;
  const std::string volume =
      FATTest::MakeImage(dir, "v.img", FATTest::Layout{c.bits, 512, c.clusterSectors, 2, c.sizeKiB});
  FATTest::Populate(dir, volume);
  const std::string archive = BackUpHybrid(volume, c.bits, c.N);
  ASSERT_FALSE(archive.empty());
  const std::string back = dir.Join("back.img");
  { std::ofstream(back, std::ios::binary); }
  const Rebuilt r = Rebuild(archive, c.bits, back);
  ASSERT_FALSE(HasFailure());

  int status = -1;
  const std::string fsck = Testing::Capture("fsck.fat -n " + Quote(back) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fsck;
  // The page file is gone from the stored root, all else is there.
  std::string want = Listing(volume);
  const std::size_t page = want.find("PAGEFILE SYS");
  ASSERT_NE(page, std::string::npos) << want;
  want.erase(page, want.find('\n', page) - page + 1);
  std::string got = Listing(back);
  // The totals of the root and of the volume lose the page file.
  auto totals = [](std::string text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      if (line.find(" files ") == std::string::npos) out += line + "\n";
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  };
  EXPECT_EQ(totals(got), totals(want));
  EXPECT_EQ(got.find("PAGEFILE"), std::string::npos);
  EXPECT_NE(got.find("A_rather_long_file_name.bin"), std::string::npos) << got;
  // Every file reads back equal.
  const std::string a = dir.Join("a"), b = dir.Join("b");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(a) + " " + Quote(b) + " && MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " +
                              Quote(volume) + " ::/* " + Quote(a) + " && MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " +
                              Quote(back) + " ::/* " + Quote(b) + " && rm " + Quote(a + "/PAGEFILE.SYS")),
            0);
  EXPECT_EQ(Testing::Capture("diff -r " + Quote(a) + " " + Quote(b) + " 2>&1"), "");
  EXPECT_EQ(Testing::Capture("find " + Quote(b) + " -type f | wc -l"), "45\n");
  // LAST.BIN and the long-named file hold the same bytes: their chunks are
  // stored once.
  EXPECT_GE(r.chunksSharingData, 2u);
}

// Reads that land late: what the enumerator writes into a chunk after
// reading it (the page file's entry marked erased, the FAT of chunks) is
// not overwritten by the read it follows.
TEST_F(FATHybridRoundTrip, ReadsThatLandLateLeaveTheEnumeratorsChangesInPlace) {
  Testing::TempDir dir;
  const std::string volume = FATTest::MakeImage(dir, "v.img", FATTest::Layout{12, 512, 1, 2, 2048});
  FATTest::Populate(dir, volume);
  const std::string archive = BackUpHybrid(volume, 12, 4, {}, 3);
  ASSERT_FALSE(archive.empty());
  const std::string back = dir.Join("back.img");
  { std::ofstream(back, std::ios::binary); }
  (void)Rebuild(archive, 12, back);
  ASSERT_FALSE(HasFailure());
  int status = -1;
  const std::string fsck = Testing::Capture("fsck.fat -n " + Quote(back) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fsck;
  const std::string got = Listing(back);
  EXPECT_EQ(got.find("PAGEFILE"), std::string::npos) << got;
  EXPECT_NE(got.find("A_rather_long_file_name.bin"), std::string::npos) << got;
}

// An incremental point takes the chunks of unchanged files over from the
// first one and still rebuilds the changed volume.
TEST_F(FATHybridRoundTrip, AnAppendedPointRebuildsTheChangedVolume) {
  Testing::TempDir dir;
  const std::string volume = FATTest::MakeImage(dir, "v.img", FATTest::Layout{16, 512, 1, 2, 16384});
  FATTest::Populate(dir, volume);
  const std::string first = BackUpHybrid(volume, 16, 4);
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(Testing::RunShell("head -c 9000 /dev/urandom > " + Quote(dir.Join("new.txt"))), 0);
  FATTest::Mtools(volume, "mcopy -o -i %I " + Quote(dir.Join("new.txt")) + " ::/Docs/readme.txt\nmdel -i %I ::/PAGEFILE.SYS");
  const std::string both = BackUpHybrid(volume, 16, 4, first);
  ASSERT_GT(both.size(), first.size());
  // Far less than the first point: the unchanged files' chunks are the
  // first point's.
  EXPECT_LT(both.size() - first.size(), first.size() / 2);
  const std::string back = dir.Join("back.img");
  { std::ofstream(back, std::ios::binary); }
  (void)Rebuild(both, 16, back);
  ASSERT_FALSE(HasFailure());
  int status = -1;
  const std::string fsck = Testing::Capture("fsck.fat -n " + Quote(back) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fsck;
  const std::string a = dir.Join("a"), b = dir.Join("b");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(a) + " " + Quote(b) + " && MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " +
                              Quote(volume) + " ::/* " + Quote(a) + " && MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " +
                              Quote(back) + " ::/* " + Quote(b)),
            0);
  EXPECT_EQ(Testing::Capture("diff -r " + Quote(a) + " " + Quote(b) + " 2>&1"), "");
  EXPECT_EQ(Testing::RunShell("cmp -s " + Quote(dir.Join("new.txt")) + " " + Quote(b + "/Docs/readme.txt")), 0);
}

const RoundTrip kRoundTrips[] = {
    {"fat12_1x1", 12, 1, 1, 2048},    {"fat12_1x4", 12, 1, 4, 2048},   {"fat16_8x4", 16, 8, 4, 65536},
    {"fat16_1x16", 16, 1, 16, 16384}, {"fat32_1x4", 32, 1, 4, 65536}, {"fat32_8x16", 32, 8, 16, 266240},
    {"fat32_8x1", 32, 8, 1, 266240},
};

INSTANTIATE_TEST_SUITE_P(Volumes, FATHybridRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& param) { return std::string(param.param.name); });

// --- The enumerator on volumes of chosen shapes ---

class FATChunkEnumeratorTest : public ::testing::Test {
 protected:
  FATChunkEnumeratorTest() {
    EnableNONE();
    EnableFAT16();
    EnableFAT32();
  }
  static const Chunk* Find(const std::vector<Chunk>& chunks, unsigned long long key) {
    for (const Chunk& c : chunks)
      if (c.key == key) return &c;
    return nullptr;
  }
  // The key of a file's chunk that begins at its k-th cluster.
  static unsigned long long KeyOf(const std::string& image, const FATTest::Geometry& g, const std::string& path,
                                  std::size_t k = 0) {
    const std::vector<unsigned int> clusters = FATTest::IstatClusters(image, FATTest::InodeOf(image, path), g);
    EXPECT_GT(clusters.size(), k) << path;
    return clusters.size() > k ? g.dataStart + static_cast<unsigned long long>(clusters[k]) * g.clusterSectors : 0;
  }
};

// A file of exactly k × N clusters makes k chunks, the last one without
// slack; a one-cluster file one chunk as long as the file.
TEST_F(FATChunkEnumeratorTest, FilesAreCutAlongTheirChainsToTheirExactLength) {
  Testing::TempDir dir;
  const std::string image = FATTest::MakeImage(dir, "v.img", FATTest::Layout{16, 512, 1, 2, 16384});
  const std::string src = dir.Join("src");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(src) + " && head -c 4096 /dev/urandom > " + Quote(src + "/even.bin") +
                              " && head -c 100 /dev/urandom > " + Quote(src + "/one.bin") + " && head -c 1500 /dev/urandom > " +
                              Quote(src + "/tail.bin")),
            0);
  FATTest::Mtools(image, "mcopy -i %I " + Quote(src + "/even.bin") + " ::/EVEN.BIN\nmcopy -i %I " +
                             Quote(src + "/one.bin") + " ::/ONE.BIN\nmcopy -i %I " + Quote(src + "/tail.bin") +
                             " ::/TAIL.BIN");
  const FATTest::Geometry g = FATTest::ReadGeometry(image);
  std::unique_ptr<FATChunkEnumerator> e = Enumerate(image, 16, 4);
  ASSERT_TRUE(e);
  const std::vector<Chunk> chunks = Walk(*e, Slurp(image), 4);
  // Keys ascend strictly and the boot area, the active FAT and the root come
  // first in chunks of S = 4 sectors.
  for (std::size_t i = 1; i < chunks.size(); ++i) ASSERT_LT(chunks[i - 1].key, chunks[i].key);
  EXPECT_EQ(chunks[0].key, 0u);
  EXPECT_NE(Find(chunks, g.reserved), nullptr);
  EXPECT_EQ(Find(chunks, g.reserved + g.fatSectors), nullptr) << "FAT copy 1 is no key";
  EXPECT_NE(Find(chunks, g.reserved + 2ull * g.fatSectors), nullptr) << "the root";

  const std::vector<unsigned char> even = Slurp(src + "/even.bin");
  const Chunk* first = Find(chunks, KeyOf(image, g, "EVEN.BIN", 0));
  const Chunk* second = Find(chunks, KeyOf(image, g, "EVEN.BIN", 4));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->length, 2048u);
  EXPECT_EQ(second->length, 2048u);
  EXPECT_TRUE(std::equal(even.begin(), even.begin() + 2048, first->data.begin()));
  EXPECT_TRUE(std::equal(even.begin() + 2048, even.end(), second->data.begin()));
  EXPECT_EQ(Find(chunks, KeyOf(image, g, "EVEN.BIN", 1)), nullptr);
  const Chunk* one = Find(chunks, KeyOf(image, g, "ONE.BIN"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->length, 100u);
  const Chunk* tail = Find(chunks, KeyOf(image, g, "TAIL.BIN"));
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->length, 1500u);
  EXPECT_TRUE(std::equal(tail->data.begin(), tail->data.end(), Slurp(src + "/tail.bin").begin()));
  // The keys are found again.
  e->FindChunk(second->key);
  EXPECT_EQ(e->GetKey(), second->key);
  e->FindChunk(g.reserved + 5);
  EXPECT_EQ(e->GetKey(), g.reserved + 4);
}

// A chain laid out backwards: its second chunk starts below its first and
// is cut in the same pass; the areas follow the chain, not the addresses.
TEST_F(FATChunkEnumeratorTest, AChainWhoseNthSuccessorLiesBelowItsStart) {
  Testing::TempDir dir;
  const std::string image = FATTest::MakeImage(dir, "v.img", FATTest::Layout{16, 512, 1, 2, 16384});
  const std::string src = dir.Join("rev.bin");
  ASSERT_EQ(Testing::RunShell("head -c 1436 /dev/urandom > " + Quote(src)), 0);
  FATTest::Mtools(image, "mcopy -i %I " + Quote(src) + " ::/REV.BIN");
  const FATTest::Geometry g = FATTest::ReadGeometry(image);
  const std::vector<unsigned int> c = FATTest::IstatClusters(image, FATTest::InodeOf(image, "REV.BIN"), g);
  ASSERT_EQ(c.size(), 3u);
  ASSERT_EQ(c[1], c[0] + 1);
  ASSERT_EQ(c[2], c[0] + 2);
  // Chain c2 → c1 → c0, the data moved with it.
  const std::vector<unsigned char> bytes = Slurp(src);
  for (unsigned int k = 0; k < 3; ++k) {
    std::vector<unsigned char> piece(512, 0);
    std::copy(bytes.begin() + k * 512, bytes.begin() + std::min<std::size_t>(bytes.size(), (k + 1) * 512ull),
              piece.begin());
    FATTest::Patch(image, (g.dataStart + c[2 - k]) * 512, piece);
  }
  for (unsigned int copy = 0; copy < 2; ++copy) {
    FATTest::WriteFATEntry(image, g, 16, copy, c[2] + 2, c[1] + 2);
    FATTest::WriteFATEntry(image, g, 16, copy, c[1] + 2, c[0] + 2);
    FATTest::WriteFATEntry(image, g, 16, copy, c[0] + 2, 0xFFFF);
  }
  const std::string entry = Testing::Capture("MTOOLS_SKIP_CHECK=1 mdir -i " + Quote(image) + " ::/REV.BIN");
  ASSERT_NE(entry.find("REV"), std::string::npos);
  // The root entry's first cluster (offset 26) becomes c2.
  const std::vector<unsigned char> root = Testing::ReadFile(image, (g.reserved + 2ull * g.fatSectors) * 512, g.rootSectors * 512);
  std::size_t at = 0;
  while (at < root.size() && std::memcmp(root.data() + at, "REV     BIN", 11) != 0) at += 32;
  ASSERT_LT(at, root.size());
  FATTest::PatchLE(image, (g.reserved + 2ull * g.fatSectors) * 512 + at + 26, c[2] + 2, 2);
  ASSERT_EQ(FATTest::FsckStatus(image), 0);

  std::unique_ptr<FATChunkEnumerator> e = Enumerate(image, 16, 2);
  ASSERT_TRUE(e);
  const std::vector<Chunk> chunks = Walk(*e, Slurp(image), 2);
  const Chunk* head = Find(chunks, g.dataStart + c[2]);
  const Chunk* last = Find(chunks, g.dataStart + c[0]);
  ASSERT_TRUE(head && last);
  ASSERT_EQ(head->areas.size(), 2u);
  EXPECT_EQ(head->areas[0].sector, g.dataStart + c[2]);
  EXPECT_EQ(head->areas[1].sector, g.dataStart + c[1]);
  EXPECT_EQ(head->length, 1024u);
  EXPECT_EQ(last->length, 1436u - 1024u);
  EXPECT_TRUE(std::equal(head->data.begin(), head->data.end(), bytes.begin()));
  EXPECT_TRUE(std::equal(last->data.begin(), last->data.end(), bytes.begin() + 1024));
  EXPECT_EQ(Find(chunks, g.dataStart + c[1]), nullptr);
  // The FAT of chunks leads from the head to the last chunk.
  EXPECT_EQ(e->GetNextCluster(c[2] + 2), c[0] + 2);
  EXPECT_EQ(e->GetNextCluster(c[0] + 2), 0x0FFFFFFFu);
  EXPECT_EQ(e->GetNextCluster(c[1] + 2), 0u);
}

// FAT32 whose active FAT is copy 1: the keys skip copy 0, which maps to
// nothing, and no root keys come between the FAT and the data.
TEST_F(FATChunkEnumeratorTest, ActiveCopyOneOnFAT32WithoutRootKeys) {
  Testing::TempDir dir;
  const std::string image = FATTest::MakeImage(dir, "v.img", FATTest::Layout{32, 512, 1, 2, 65536});
  FATTest::Populate(dir, image);
  const FATTest::Geometry g = FATTest::ReadGeometry(image);
  FATTest::PatchLE(image, 40, 0x81, 2);
  FATTest::PatchLE(image, 6 * 512 + 40, 0x81, 2);
  std::unique_ptr<FATChunkEnumerator> e = Enumerate(image, 32, 4);
  ASSERT_TRUE(e);
  std::vector<unsigned long long> keys;
  do keys.push_back(e->GetKey());
  while (e->NextChunk());
  const unsigned long long copy1 = g.reserved + g.fatSectors;
  std::vector<unsigned long long> want;
  for (unsigned long long k = 0; k < g.reserved; k += 4) want.push_back(k);
  for (unsigned long long k = copy1; k < copy1 + g.fatSectors; k += 4) want.push_back(k);
  ASSERT_GT(keys.size(), want.size());
  EXPECT_EQ(std::vector<unsigned long long>(keys.begin(), keys.begin() + want.size()), want);
  EXPECT_GE(keys[want.size()], g.dataStart) << "no root keys on FAT32";
  EXPECT_THROW(e->FindChunk(g.reserved + 1), Common::Error);
  e->FindChunk(copy1 + 5);
  EXPECT_EQ(e->GetKey(), copy1 + 4);
  // The first FAT chunk keeps entries 0 and 1 as read.
  e->FindChunk(copy1);
  std::vector<ChunkEnumerator::Area> areas(4);
  ASSERT_EQ(e->GetReadAreas(areas.data()), 1u);
  EXPECT_EQ(areas[0].count, 1u);
  std::vector<unsigned char> fat(4 * 512, 0xAB);
  const std::vector<unsigned char> read = Testing::ReadFile(image, copy1 * 512, 512);
  std::copy(read.begin(), read.end(), fat.begin());
  EXPECT_EQ(e->PostProcess(fat.data()), 4u * 512);
  EXPECT_TRUE(std::equal(fat.begin(), fat.begin() + 8, read.begin()));
  EXPECT_EQ(Common::LoadLE32(fat.data() + 8), e->GetNextCluster(2));
}

// 4,084 clusters give a 12-bit FAT of chunks, 4,085 a 16-bit one.
TEST_F(FATChunkEnumeratorTest, TheFATOfChunksTakesTheVolumesWidth) {
  for (unsigned int clusters : {4084u, 4085u}) {
    Testing::TempDir dir;
    const int bits = clusters == 4084 ? 12 : 16;
    const std::string image =
        FATTest::MakeImage(dir, "v.img", FATTest::Layout{bits, 512, 1, 2, bits == 12 ? 2071u : 2300u});
    FATTest::Mtools(image, "mmd -i %I ::/D");
    const FATTest::Geometry g = FATTest::ReadGeometry(image);
    // The boot sector's total set to the count; the FAT is large enough.
    FATTest::PatchLE(image, 19, g.dataStart + clusters, 2);
    ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string((g.dataStart + clusters) * 512) + " " + Quote(image)), 0);
    std::unique_ptr<FATProcessor> processor;
    std::unique_ptr<FATChunkEnumerator> e = Enumerate(image, 16, 1, &processor);
    ASSERT_TRUE(e);
    EXPECT_EQ(processor->GetBlockCount(), clusters);
    if (clusters == 4084)
      EXPECT_NE(dynamic_cast<resizer::FAT12ChunkEnumerator*>(e.get()), nullptr);
    else
      EXPECT_NE(dynamic_cast<resizer::FATChunkEnumeratorImpl<unsigned short>*>(e.get()), nullptr);
    // The directory's entry in the FAT of chunks, at its width.
    const unsigned int d = e->GetNextCluster(2) == 0x0FFFFFFF ? 2 : 0;
    ASSERT_EQ(d, 2u) << "the first cluster holds the directory";
    std::vector<unsigned char> fat(512, 0);
    const std::vector<unsigned char> read = Testing::ReadFile(image, g.reserved * 512, 512);
    std::copy(read.begin(), read.end(), fat.begin());
    e->FindChunk(g.reserved);
    e->PostProcess(fat.data());
    if (clusters == 4084)
      EXPECT_EQ(resizer::GetFATEntry(fat.data(), 2, 12), 0xFFFu);
    else
      EXPECT_EQ(resizer::GetFATEntry(fat.data(), 2, 16), 0xFFFFu);
  }
}

// A chunk size of 0 would never end a chain.
TEST_F(FATChunkEnumeratorTest, AChunkSizeOfZeroIsRefused) {
  Testing::TempDir dir;
  const std::string image = FATTest::MakeImage(dir, "v.img", FATTest::Layout{12, 512, 1, 2, 2048});
  FATTest::Opened o = FATTest::Open(image, 512, 12);
  o.processor->ReadSuperblock();
  EXPECT_THROW(o.processor->SetHybridBackupChunkSize(0), Common::Error);
  resizer::Bitmap unused;
  try {
    delete o.processor->GetChunkEnumerator(unused);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x70001u);
    EXPECT_EQ(ResizerTest::TextOf(error), "Internal error: invalid chunk size");
  }
}

}  // namespace
