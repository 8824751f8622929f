// The source block table of a resize to a larger cluster, the judging of
// compressed units and LZNT1: rows on hand-made extents, then the table of
// volumes made by mkntfs and ntfs-3g (make_ntfs_compressed.sh) held against
// the runlists ntfsinfo dumps, and every compressed unit decompressed
// against the bytes ntfscat returns.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/parameters.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/ntfs/ntfs_test_records.h"
#include "tests/resizer/ntfs/ntfs_volume_cache.h"

namespace ntfs_enlarge_table_test {

using resizer::NTFSProcessor;
using NtfsTest::kHole;
using NtfsTest::Pairs;
using NtfsTest::Runs;

class Target : public NTFSProcessor {
 public:
  Target(unsigned int spc, unsigned long long estimate) {
    SetGeometry(512, spc, 100000, 2, 64);
    m_reqBlocks[0] = estimate;
    freeBlocks = 1000;
  }
};

// A source volume in memory whose used clusters the test names.
class Source : public NTFSProcessor {
 public:
  Source(unsigned int spc, unsigned long long clusters, const std::vector<unsigned long long>& used,
         unsigned int k, unsigned long long estimate = 64)
      : destination(spc * k, estimate) {
    SetGeometry(512, spc, clusters, 2, 64);
    m_usedClusters.Init(clusters, 0);
    for (unsigned long long c : used) m_usedClusters.Set(c, true);
    SetRedirect(&destination, false);
    SetClusterFactors(1, k);
    BuildCarriedRanks();
    PrepareSrcBlockTable(seen);
  }
  void UseRange(unsigned long long from, unsigned long long to) {
    m_usedClusters.SetRange(from, to, true);
    BuildCarriedRanks();
    PrepareSrcBlockTable(seen);
  }
  // Appends one attribute of the given extents (each a run list starting
  // at the VCN after the one before), compressed with `exponent` when not 0.
  void Fill(const std::vector<Runs>& extents, unsigned int exponent = 0) {
    std::vector<std::unique_ptr<NtfsTest::RecordBytes>> records;
    unsigned long long vcn = 0;
    std::vector<resizer::NTFSAttrHeader*> attrs;
    for (const Runs& runs : extents) {
      unsigned long long length = 0;
      for (const auto& run : runs) length += run.second;
      auto rb = std::make_unique<NtfsTest::RecordBytes>();
      NtfsTest::RecordBytes::Nonres n;
      n.startVcn = vcn;
      n.lastVcn = vcn + length - 1;
      n.flags = exponent != 0 ? 1 : 0;
      const unsigned int at = rb->NonResident(0x80, n, Pairs(runs));
      rb->End();
      if (exponent != 0) rb->Bytes()[at + 0x22] = static_cast<unsigned char>(exponent);
      attrs.push_back(reinterpret_cast<resizer::NTFSAttrHeader*>(&rb->Bytes()[at]));
      records.push_back(std::move(rb));
      vcn += length;
    }
    const unsigned int unit = InitDecompressMap(attrs[0]);
    const unsigned long long start = position;
    unsigned long long next = 0;
    bool pending = false;
    for (resizer::NTFSAttrHeader* attr : attrs) FillTableFromAttr(position, seen, next, pending, attr, unit);
    FinishFillTable(position, start, pending, unit);
  }
  std::vector<unsigned long long> Slots() {
    std::vector<unsigned long long> out;
    for (unsigned long long i = 0; i < position; ++i) out.push_back(SrcBlockTable().Get(i));
    return out;
  }
  std::vector<unsigned long long> Map() {
    std::vector<unsigned long long> out;
    for (unsigned long long b = 0; b < position / EnlargeFactor(); ++b) out.push_back(DecompressMap().Get(b));
    return out;
  }

  Target destination;
  resizer::Bitmap seen;
  unsigned long long position = 0;
};

std::vector<unsigned long long> Range(unsigned long long from, unsigned long long to) {
  std::vector<unsigned long long> v;
  for (unsigned long long i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(NtfsEnlargeTable, SlotRows) {
  using V = std::vector<unsigned long long>;
  {
    // One cluster at K = 4: one block, the cluster then three empty slots.
    Source s(8, 100, {7}, 4);
    s.Fill({{{7, 1}}});
    EXPECT_EQ(s.Slots(), (V{2, 0, 0, 0}));
  }
  {
    // VCNs 0 and 1 sparse: two placeholders, then the run.
    Source s(8, 100, {20, 21}, 4);
    s.Fill({{{kHole, 2}, {20, 2}}});
    EXPECT_EQ(s.Slots(), (V{1, 1, 2, 3}));
  }
  {
    // A sparse run over whole blocks takes no slot; the next run keeps its
    // VCN's place in the block.
    Source s(8, 100, {10, 11, 12, 13, 30, 31}, 4);
    s.Fill({{{10, 4}, {kHole, 9}, {30, 2}}});
    EXPECT_EQ(s.Slots(), (V{2, 3, 4, 5, 1, 6, 7, 0}));
  }
  {
    // All sparse: no block.
    Source s(8, 100, {}, 4);
    s.Fill({{{kHole, 12}}});
    EXPECT_TRUE(s.Slots().empty());
  }
  {
    // Two extents in one stretch: block 1 holds VCNs 4, 5 of the first and
    // 6, 7 of the second.
    Source s(8, 100, Range(40, 50), 4);
    s.Fill({{{40, 6}}, {{46, 4}}});
    EXPECT_EQ(s.Slots(), (V{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0, 0}));
    EXPECT_EQ(SimpleCount(s.seen, 0, s.seen.Count()), 10u);
  }
  {
    // A cluster in two attributes.
    Source s(8, 100, {5, 6}, 4);
    s.Fill({{{5, 2}}});
    EXPECT_INTERNAL(s.Fill({{{6, 1}}}), "Internal error: block referenced twice");
  }
  {
    // A run over a cluster the bitmap does not hold.
    Source s(8, 100, {5}, 4);
    EXPECT_INTERNAL(s.Fill({{{5, 2}}}), "Internal error: runlist and bitmap not match");
  }
  {
    // Compressed in units of 16: data after a sparse run that ended inside
    // a unit cannot be carried block by block.
    Source s(8, 100, {10, 11, 12}, 2);
    EXPECT_EQ(ResizerTest::CodeOf([&] { s.Fill({{{10, 2}, {kHole, 3}, {12, 1}, {kHole, 10}}}, 4); }), 0x70008u);
  }
}

TEST(NtfsEnlargeTable, WhichBlocksCanStayInPlace) {
  {
    // Clusters 10, 11, a placeholder and 13 (K = 4) line up at 14.
    Source s(8, 100, {10, 11, 13, 40, 42}, 4);
    s.Fill({{{10, 2}, {kHole, 1}, {13, 1}}});
    EXPECT_EQ(s.DestinationBlockShift(0, 0, ~0ull, ~0ull), 14u);
    EXPECT_EQ(s.DestinationBlockShift(0, 0, ~0ull, 2), 14u);
    EXPECT_EQ(s.DestinationBlockShift(0, 0, ~0ull, 1), ~0ull);
    EXPECT_EQ(s.DestinationBlockShift(0, 15, ~0ull, ~0ull), ~0ull);
    // Clusters that do not follow each other cannot stay.
    s.Fill({{{40, 1}, {42, 1}}});
    EXPECT_EQ(s.DestinationBlockShift(1, 0, ~0ull, ~0ull), ~0ull);
  }
  {
    // A block holding a compressed unit never stays.
    Source s(8, 200, Range(0, 16 + 5), 16);
    s.Fill({{{0, 16}, {16, 5}, {kHole, 11}}}, 4);
    EXPECT_EQ(s.DestinationBlockShift(0, 0, ~0ull, ~0ull), 16u);
    EXPECT_EQ(s.DestinationBlockShift(1, 0, ~0ull, ~0ull), ~0ull);
  }
}

TEST(NtfsEnlargeTable, BlockBitmapFindSearchesForwardAndFromTheStart) {
  Source s(8, 1000, {3, 200, 201, 500, 777, 999}, 2);
  EXPECT_EQ(s.BlockBitmapFind(5), 999u);
  EXPECT_EQ(s.BlockBitmapFind(5), 999u);
  EXPECT_EQ(s.BlockBitmapFind(1), 200u);
  EXPECT_EQ(s.BlockBitmapFind(3), 500u);
  EXPECT_EQ(s.BlockBitmapFind(4), 777u);
  EXPECT_EQ(s.BlockBitmapFind(0), 3u);
  EXPECT_EQ(s.BlockBitmapFind(6), ~0ull);
  EXPECT_EQ(s.BlockBitmapFind(7), ~0ull);
  EXPECT_EQ(s.BlockBitmapFind(2), 201u);
}

TEST(NtfsEnlargeCompression, UnitRows) {
  using V = std::vector<unsigned long long>;
  {
    // 4 KiB clusters, units of 16, K = 2: a unit of 14 clusters of data
    // keeps its compression, one of 15 is decompressed (eight blocks, the
    // first 1, the rest 2), a stored one is left alone.
    Source s(8, 200, Range(0, 16 + 14 + 15), 2);
    s.Fill({{{0, 16}, {16, 14}, {kHole, 2}, {30, 15}, {kHole, 1}}}, 4);
    const unsigned char* codes = s.UnitCodes();
    EXPECT_EQ(codes[1], 1);
    EXPECT_EQ(codes[2], 2);
    EXPECT_EQ(s.UnitCodeTop(), 2u);
    V expected(8 + 7, 0);
    expected.push_back(1);
    expected.insert(expected.end(), 7, 2);
    EXPECT_EQ(s.Map(), expected);
  }
  {
    // K = 16: the unit fits one new cluster; a compressed one is code 1.
    Source s(8, 200, Range(0, 16 + 5), 16);
    s.Fill({{{0, 16}, {16, 5}, {kHole, 11}}}, 4);
    EXPECT_EQ(s.Map(), (V{0, 1}));
    EXPECT_EQ(s.UnitCodes()[2], 16);  // no continuation code at 128 sectors per cluster
  }
  {
    // 512-byte clusters, units of 16 (8 KiB), 16 KiB clusters (K = 32): a
    // block of one compressed and one stored unit gets size code 3.
    Source s(1, 200, Range(0, 2 + 16), 32);
    s.Fill({{{0, 2}, {kHole, 14}, {2, 16}}}, 4);
    EXPECT_EQ(s.UnitCodes()[2], 2);
    EXPECT_EQ(s.UnitCodes()[3], 16);
    EXPECT_EQ(s.Map(), (V{3}));
  }
  {
    // 128 sectors per cluster: no continuation code, sizes from index 2.
    Source s(8, 200, Range(0, 3), 16);
    s.Fill({{{0, 3}, {kHole, 13}}}, 4);
    EXPECT_FALSE(s.HasContinuationCode());
    EXPECT_EQ(s.UnitCodes()[2], 16);
    EXPECT_EQ(s.UnitCodes()[3], 32);
    EXPECT_EQ(s.UnitCodes()[4], 64);
  }
}

TEST(NtfsEnlargeCompression, HeaderRules) {
  auto unitAfter = [](unsigned int spc, unsigned int k, unsigned char exponent, std::uint16_t flags) {
    Source s(spc, 10, {}, k);
    NtfsTest::RecordBytes rb;
    NtfsTest::RecordBytes::Nonres n;
    n.flags = flags;
    const unsigned int at = rb.NonResident(0x80, n, {0});
    rb.Bytes()[at + 0x22] = exponent;
    auto& attr = *reinterpret_cast<resizer::NTFSNonresAttr*>(&rb.Bytes()[at]);
    s.ApplyNewCompressionUnit(attr);
    return std::make_pair(static_cast<unsigned int>(attr.compressionUnit), static_cast<unsigned int>(attr.header.attrFlags.Get()));
  };
  EXPECT_EQ(unitAfter(8, 2, 4, 1), std::make_pair(3u, 1u));
  EXPECT_EQ(unitAfter(8, 16, 4, 1), std::make_pair(0u, 0u));
  EXPECT_EQ(unitAfter(8, 16, 4, 0x8001), std::make_pair(0u, 0x8000u));
  EXPECT_EQ(unitAfter(8, 4, 0, 0x8000), std::make_pair(0u, 0x8000u));
  // The compressed size without a patch: new clusters of data plus the old
  // clusters beyond the extent's, rounded up.
  Source s(8, 10, {}, 4);
  EXPECT_EQ(s.NewCompressedBlocks(70, 2, 4096 * 21, 3, 10), 3u + 3u);
  EXPECT_EQ(s.NewCompressedBlocks(70, 2, 4096 * 8, 3, 10), 3u);
}

// ---- LZNT1 -----------------------------------------------------------------------

std::vector<unsigned char> Unit(unsigned int size, const std::vector<unsigned char>& data) {
  std::vector<unsigned char> u(size, 0);
  std::copy(data.begin(), data.end(), u.begin());
  return u;
}

TEST(NtfsLznt1, ChunkRows) {
  std::mt19937 rng(3);
  std::vector<unsigned char> stored(4096);
  for (auto& b : stored) b = static_cast<unsigned char>(rng());
  {
    // A stored chunk of 4096 bytes, then the end.
    std::vector<unsigned char> in{0xFF, 0x3F};
    in.insert(in.end(), stored.begin(), stored.end());
    std::vector<unsigned char> u = Unit(8192, in);
    ASSERT_TRUE(NTFSProcessor::DecompressUnit(u.data(), 8192));
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), u.begin()));
    EXPECT_TRUE(std::all_of(u.begin() + 4096, u.end(), [](unsigned char b) { return b == 0; }));
  }
  {
    // The first token of a chunk: 4 displacement bits, 12 length bits:
    // 'a' then 0x0FFD + 3 bytes back 1 fill the chunk.
    std::vector<unsigned char> in{0x03, 0xB0, 0x02, 'a', 0xFD, 0x0F};
    std::vector<unsigned char> u = Unit(8192, in);
    ASSERT_TRUE(NTFSProcessor::DecompressUnit(u.data(), 8192));
    EXPECT_TRUE(std::all_of(u.begin(), u.begin() + 4096, [](unsigned char b) { return b == 'a'; }));
    EXPECT_EQ(u[4096], 0);
  }
  {
    // Seventeen literals, then a token with 5 displacement bits: back 17,
    // 3 + 2 bytes.
    std::vector<unsigned char> in{0, 0xB0, 0x00, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 0x00, 'I', 'J', 'K', 'L', 'M',
                                  'N', 'O', 'P', 0x02, 'Q', static_cast<unsigned char>((16 << 11) | 2), static_cast<unsigned char>(((16 << 11) | 2) >> 8)};
    const unsigned int length = static_cast<unsigned int>(in.size()) - 3;
    in[0] = static_cast<unsigned char>(length);
    in[1] = static_cast<unsigned char>(0xB0 | length >> 8);
    std::vector<unsigned char> u = Unit(8192, in);
    ASSERT_TRUE(NTFSProcessor::DecompressUnit(u.data(), 8192));
    EXPECT_EQ(std::string(u.begin(), u.begin() + 22), "ABCDEFGHIJKLMNOPQABCDE");
    EXPECT_EQ(u[22], 0);  // the rest of the short chunk is zero
  }
  auto refused = [](std::vector<unsigned char> in) {
    std::vector<unsigned char> u = Unit(16384, in);
    return !NTFSProcessor::DecompressUnit(u.data(), 16384);
  };
  // A stored chunk of another size.
  EXPECT_TRUE(refused({0x00, 0x30, 1, 2, 3}));
  // A displacement beyond the bytes produced.
  EXPECT_TRUE(refused({0x04, 0xB0, 0x02, 'a', 0x00, 0x10}));
  // A token at the chunk's first byte.
  EXPECT_TRUE(refused({0x02, 0xB0, 0x01, 0x00, 0x00}));
  // A token cut off by the chunk's end.
  EXPECT_TRUE(refused({0x02, 0xB0, 0x02, 'a', 0x00}));
  std::vector<unsigned char> small(4096);
  EXPECT_INTERNAL(NTFSProcessor::DecompressUnit(small.data(), 4096), "Internal error: invalid size to decompress");
}

TEST(NtfsLznt1, BlocksDecompressOnlyTheirCompressedUnits) {
  // 512-byte clusters and a 16 KiB block: the first unit compressed into
  // one cluster, the second stored.
  Source s(1, 200, Range(0, 1 + 16), 32);
  s.Fill({{{0, 1}, {kHole, 15}, {1, 16}}}, 4);
  ASSERT_EQ(s.DecompressMap().Get(0), 3u);
  std::vector<unsigned char> block(16384, 0);
  const std::vector<unsigned char> chunk{0x03, 0xB0, 0x02, 'z', 0xFD, 0x0F};
  std::copy(chunk.begin(), chunk.end(), block.begin());
  for (unsigned int i = 8192; i < 16384; ++i) block[i] = static_cast<unsigned char>(i * 7);
  const std::vector<unsigned char> stored(block.begin() + 8192, block.end());
  s.DecompressBlocks(0, 1, block.data());
  EXPECT_TRUE(std::all_of(block.begin(), block.begin() + 4096, [](unsigned char b) { return b == 'z'; }));
  EXPECT_TRUE(std::all_of(block.begin() + 4096, block.begin() + 8192, [](unsigned char b) { return b == 0; }));
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), block.begin() + 8192));
  // Damage is the run-list error, not invented zeros.
  block.assign(16384, 0);
  block[0] = 0x00;
  block[1] = 0x30;
  block[2] = 1;
  EXPECT_EQ(ResizerTest::CodeOf([&] { s.DecompressBlocks(0, 1, block.data()); }), 0x7001Cu);
}

// ---- Volumes made by the ntfs-3g tools ------------------------------------------

struct Attribute {
  unsigned long long record = 0;
  unsigned int type = 0;
  std::string name;
  unsigned int exponent = 0;
  std::map<unsigned long long, Runs> extents;  // by lowest VCN
};

// The non-resident attributes of record `r` as `ntfsinfo -v -i` dumps them
// (none when `r` is an extension record).
std::vector<Attribute> NtfsinfoAttributes(const std::string& image, unsigned long long r) {
  const std::string out = Testing::Capture("ntfsinfo -v -i " + std::to_string(r) + " " + image + " 2>/dev/null");
  std::map<std::pair<unsigned int, std::string>, Attribute> found;
  std::istringstream lines(out);
  std::string line;
  Attribute current;
  bool open = false, nonResident = false, inRuns = false;
  unsigned long long lowest = 0;
  Runs runs;
  auto flush = [&] {
    if (!open || !nonResident) return;
    Attribute& a = found[{current.type, current.name}];
    a.record = r;
    a.type = current.type;
    a.name = current.name;
    if (lowest == 0) a.exponent = current.exponent;
    a.extents[lowest] = runs;
  };
  while (std::getline(lines, line)) {
    if (line.rfind("Dumping attribute ", 0) == 0) {
      flush();
      const auto paren = line.find("(0x");
      current = Attribute();
      current.type = static_cast<unsigned int>(std::stoul(line.substr(paren + 1), nullptr, 16));
      open = true;
      nonResident = inRuns = false;
      lowest = 0;
      runs.clear();
      continue;
    }
    if (!open) continue;
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (line.find("Attribute name:") != std::string::npos) {
      const auto q = line.find('\'');
      current.name = line.substr(q + 1, line.rfind('\'') - q - 1);
    } else if (first == "Resident:") {
      std::string w;
      words >> w;
      nonResident = w == "No";
    } else if (first == "Lowest") {
      std::string w;
      words >> w >> lowest;
    } else if (first == "Compression" && line.find("unit:") != std::string::npos) {
      std::string w;
      words >> w >> current.exponent;
    } else if (first == "Runlist:") {
      inRuns = true;
    } else if (inRuns && first.rfind("0x", 0) == 0) {
      std::string lcn, length;
      words >> lcn >> length;
      // Other extents' VCNs show as not mapped.
      if (lcn != "<RL_NOT_MAPPED>")
        runs.push_back({lcn == "<HOLE>" ? kHole : std::stoull(lcn, nullptr, 16), std::stoull(length, nullptr, 16)});
    } else {
      inRuns = false;
    }
  }
  flush();
  std::vector<Attribute> result;
  for (auto& [key, a] : found) result.push_back(a);
  return result;
}

bool Rebuilt(const Attribute& a) {
  return (a.record == 0 && a.type == 0xB0 && a.name.empty()) || ((a.record == 2 || a.record == 6) && a.type == 0x80 && a.name.empty()) ||
         (a.record == 8 && a.type == 0x80 && a.name == "$Bad");
}

// The volume of `clusterBytes` clusters, made once per process.
std::string VolumeFor(unsigned int clusterBytes) {
  static Testing::TempDir* dir = new Testing::TempDir();
  static std::map<unsigned int, std::string> made;
  auto it = made.find(clusterBytes);
  if (it != made.end()) return it->second;
  const std::string image = dir->Join("volume-" + std::to_string(clusterBytes) + ".img");
  const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/make_ntfs_compressed.sh");
  EXPECT_TRUE(NtfsTest::CachedVolume(script, std::to_string(clusterBytes), image))
      << "making the volume (needs mkntfs, ntfs-3g and its FUSE mount)";
  made[clusterBytes] = image;
  return image;
}

class NtfsEnlargeVolumes : public ::testing::TestWithParam<std::pair<unsigned int, unsigned int>> {};

TEST_P(NtfsEnlargeVolumes, TheTableHoldsEveryUsedClusterOnceInVcnOrder) {
  const auto [cs, k] = GetParam();
  const std::string image = VolumeFor(cs);
  Testing::TempDir dir;
  const unsigned long long sectors = std::filesystem::file_size(image) / 512;
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(image, 512);
  NTFSProcessor source;
  source.SetPlacement(disk.get(), 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
  source.ReadSuperblock();
  source.ReadControlStructures(0, nullptr);
  ASSERT_EQ(source.Flags() & NTFSProcessor::kFlagUnsupportedCompression, 0u);
  const unsigned int spc = source.SectorsPerCluster();
  Testing::FileDisk other(dir.Join("other.img"), sectors, 512);
  NTFSProcessor destination;
  destination.SetPlacement(&other, 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
  FormatParameters fp;
  fp.BlockSize = spc * k;
  destination.CalculateParameters(fp, &source);
  const unsigned long long estimate = destination.ReqBlocks(0);
  const unsigned long long free = destination.FreeBlocks();
  const resizer::Bitmap mft = source.MftBitmap();
  source.SetRedirect(&destination, false);
  source.SetClusterFactors(1, k);
  source.BuildCarriedRanks();
  source.FillSrcBlockTable();
  const unsigned long long n = source.DataBlocks();
  EXPECT_EQ(destination.ReqBlocks(0), n);
  EXPECT_EQ(destination.FreeBlocks(), free + estimate - n);

  // The blocks the runlists ask for, keyed by their first cluster: slot i
  // the cluster of VCN vK + i, kHole for a hole, kNone past the end.
  constexpr unsigned long long kEnd = ~0ull - 1;
  std::map<unsigned long long, std::vector<unsigned long long>> expected;
  std::set<unsigned long long> listed;
  bool patchExpected = false;
  unsigned int compressedUnits = 0;
  for (unsigned long long r = 0; r < source.MftRecordCount(); ++r) {
    if (r >= mft.Count() || !mft.Get(r)) continue;
    for (const Attribute& a : NtfsinfoAttributes(image, r)) {
      if (Rebuilt(a)) continue;
      std::vector<unsigned long long> vcns;  // lcn or kHole per VCN
      for (const auto& [lowest, runs] : a.extents) {
        if (lowest != vcns.size()) break;  // an extent dumped twice
        for (const auto& [lcn, length] : runs)
          for (unsigned long long i = 0; i < length; ++i) vcns.push_back(lcn == kHole ? kHole : lcn + i);
      }
      for (unsigned long long v = 0; v < vcns.size(); v += k) {
        std::vector<unsigned long long> block;
        unsigned long long key = kHole;
        for (unsigned long long i = 0; i < k; ++i) {
          const unsigned long long c = v + i < vcns.size() ? vcns[v + i] : kEnd;
          block.push_back(c);
          if (c != kHole && c != kEnd && key == kHole) key = c;
        }
        if (key == kHole) continue;
        for (unsigned long long c : block) {
          if (c != kHole && c != kEnd) {
            EXPECT_TRUE(listed.insert(c).second) << c;
          }
        }
        expected[key] = block;
      }
      if (a.exponent != 0) {
        const unsigned long long unit = 1ull << a.exponent;
        for (unsigned long long u = 0; u < vcns.size(); u += unit) {
          unsigned long long data = 0;
          while (data < unit && u + data < vcns.size() && vcns[u + data] != kHole) ++data;
          if (data != 0 && data < unit) ++compressedUnits;
        }
        if (a.extents.size() > 1) patchExpected = true;
      }
    }
  }
  EXPECT_GT(compressedUnits, 100u);
  EXPECT_EQ(n, expected.size());
  unsigned long long blocks = 0;
  for (unsigned long long b = 0; b < n; ++b) {
    std::vector<unsigned long long> block;
    unsigned long long key = kHole;
    for (unsigned long long i = 0; i < k; ++i) {
      const unsigned long long v = source.SrcBlockTable().Get(b * k + i);
      const unsigned long long c = v == 0 ? kEnd : v == 1 ? kHole : source.BlockBitmapFind(v - 2);
      block.push_back(c);
      if (c != kHole && c != kEnd && key == kHole) key = c;
    }
    const auto it = expected.find(key);
    ASSERT_NE(it, expected.end()) << "block " << b;
    EXPECT_EQ(block, it->second) << "block " << b;
    ++blocks;
  }
  EXPECT_EQ(blocks, expected.size());
  EXPECT_EQ(listed.size(), source.CarriedRank().Count(0, source.ClusterCount()));
  // pair-a.bin spans three records with data ending inside blocks of two.
  if (k == 2 && cs == 4096) {
    EXPECT_TRUE(patchExpected);
    EXPECT_GE(source.ComprSizePatchCount(), 1u);
  }
  for (unsigned long long i = 1; i < source.ComprSizePatchCount(); ++i)
    EXPECT_LT(source.ComprSizePatchAt(i - 1).record, source.ComprSizePatchAt(i).record);
}

TEST(NtfsLznt1, EveryCompressedUnitDecompressesToTheBytesNtfscatReturns) {
  for (unsigned int cs : {4096u, 512u}) {
  const std::string image = VolumeFor(cs);
  std::ifstream volume(image, std::ios::binary);
  unsigned int units = 0;
  for (const char* name : {"text.txt", "mixed.bin", "pair-a.bin", "pair-b.bin"}) {
    const std::string content = Testing::Capture("ntfscat " + image + " /c/" + name + " 2>/dev/null");
    const std::string inode = Testing::Capture("ntfsls -i " + image + " -p /c 2>/dev/null | awk '$2 == \"" + name + "\" { print $1 }'");
    ASSERT_FALSE(inode.empty()) << name;
    std::vector<Attribute> attrs = NtfsinfoAttributes(image, std::stoull(inode));
    const Attribute* data = nullptr;
    for (const Attribute& a : attrs)
      if (a.type == 0x80 && a.name.empty()) data = &a;
    ASSERT_NE(data, nullptr) << name;
    ASSERT_EQ(data->exponent, 4u);
    std::vector<unsigned long long> vcns;
    for (const auto& [lowest, runs] : data->extents)
      for (const auto& [lcn, length] : runs)
        for (unsigned long long i = 0; i < length; ++i) vcns.push_back(lcn == kHole ? kHole : lcn + i);
    const unsigned long long unitBytes = 16ull * cs;
    for (unsigned long long u = 0; u * 16 < vcns.size(); ++u) {
      unsigned long long count = 0;
      while (count < 16 && u * 16 + count < vcns.size() && vcns[u * 16 + count] != kHole) ++count;
      if (count == 0 || count == 16) continue;
      std::vector<unsigned char> buffer(unitBytes, 0);
      for (unsigned long long i = 0; i < count; ++i) {
        volume.seekg(static_cast<std::streamoff>(vcns[u * 16 + i] * cs));
        volume.read(reinterpret_cast<char*>(buffer.data() + i * cs), cs);
      }
      ASSERT_TRUE(NTFSProcessor::DecompressUnit(buffer.data(), static_cast<unsigned int>(unitBytes))) << name << " " << u;
      const unsigned long long from = u * unitBytes;
      if (from >= content.size()) continue;
      const unsigned long long length = std::min<unsigned long long>(unitBytes, content.size() - from);
      EXPECT_EQ(std::memcmp(buffer.data(), content.data() + from, length), 0) << name << " unit " << u;
      ++units;
    }
  }
  EXPECT_GT(units, 100u);
  }
}

INSTANTIATE_TEST_SUITE_P(Clusters, NtfsEnlargeVolumes,
                         ::testing::Values(std::make_pair(4096u, 2u), std::make_pair(4096u, 4u),
                                           std::make_pair(4096u, 16u), std::make_pair(512u, 32u)),
                         [](const auto& p) {
                           return std::to_string(p.param.first) + "BytesK" + std::to_string(p.param.second);
                         });

}  // namespace

namespace ntfs_enlarge_table_test {

// A source whose used-cluster bitmap the test can mark.
class Marking : public resizer::NTFSProcessor {
 public:
  void MarkUsed(unsigned long long cluster) { m_usedClusters.Set(cluster, true); }
  const resizer::Bitmap& Used() const { return m_usedClusters; }
};

TEST(NtfsEnlargeTable, AClusterUsedButInNoAttributeIsUnreferenced) {
  const std::string image = VolumeFor(4096);
  Testing::TempDir dir;
  const unsigned long long sectors = std::filesystem::file_size(image) / 512;
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(image, 512);
  Marking source;
  source.SetPlacement(disk.get(), 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
  source.ReadSuperblock();
  source.ReadControlStructures(0, nullptr);
  Testing::FileDisk other(dir.Join("other.img"), sectors, 512);
  resizer::NTFSProcessor destination;
  destination.SetPlacement(&other, 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
  FormatParameters fp;
  fp.BlockSize = 2 * source.SectorsPerCluster();
  destination.CalculateParameters(fp, &source);
  unsigned long long free = source.ClusterCount() - 2;
  while (source.Used().Get(free)) --free;
  source.MarkUsed(free);
  source.SetRedirect(&destination, false);
  source.SetClusterFactors(1, 2);
  source.BuildCarriedRanks();
  EXPECT_INTERNAL(source.FillSrcBlockTable(), "Internal error: found unrefernced blocks");
}

}  // namespace
