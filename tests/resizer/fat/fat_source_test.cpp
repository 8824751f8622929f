// The source side of a FAT resize on small models built by hand: the fill
// per cluster, the block numbering, the region classes and the planning
// queries.

#include <gtest/gtest.h>

#include <cstring>

#include "resizer/errors.h"
#include "resizer/fat/fat16_processor.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/fat/fat_fixture.h"

namespace fat_source_test {

using resizer::FATProcessor;

// A volume model: clusters, chains and directories set directly.
template <class Base>
class ModelOf : public Base {
 public:
  struct Chain {
    std::vector<unsigned int> blocks;
    bool directory = false;
  };

  ModelOf(unsigned int spc, unsigned int clusters, unsigned long long dataStartAt = 100,
          unsigned long long first = 0) {
    this->sectorSize = 512;
    this->blockSectors = spc;
    this->blockCount = clusters;
    this->dataStart = dataStartAt;
    this->firstSector = first;
    this->fsSectors = dataStartAt + static_cast<unsigned long long>(spc) * clusters;
    this->partitionSectors = this->fsSectors;
    this->usedClusters.Init(clusters, 0);
    this->readMode = FATProcessor::kModeFull;
  }

  void Build(const std::vector<Chain>& chains, const std::vector<unsigned int>& bad = {},
             const std::vector<unsigned int>& broken = {}) {
    for (const Chain& c : chains)
      for (unsigned int b : c.blocks) this->usedClusters.Set(b, true);
    for (unsigned int b : bad) this->usedClusters.Set(b, true);
    for (unsigned int b : broken) this->usedClusters.Set(b, true);
    this->usedRank = resizer::IndexRanks(this->usedClusters);
    this->usedCount = static_cast<unsigned int>(this->usedRank->Total());
    this->compactFat.Init(this->usedCount, this->usedCount + 2ull);
    this->metaClusters.Init(this->usedCount, 0);
    if (this->blockSectors == 1)
      this->dirContinues.Init(this->usedCount, 0);
    else
      this->clusterFill.Init(this->usedCount, this->blockSectors - 1);
    for (const Chain& c : chains) {
      for (std::size_t i = 0; i < c.blocks.size(); ++i) {
        const unsigned int rank = Rank(c.blocks[i]);
        this->compactFat.Set(rank, i + 1 < c.blocks.size() ? Rank(c.blocks[i + 1]) + 3ull : 2ull);
        if (c.directory) this->metaClusters.Set(rank, true);
      }
    }
    for (unsigned int b : bad) this->compactFat.Set(Rank(b), 1);
    for (unsigned int b : broken) this->compactFat.Set(Rank(b), 0);
  }
  void Link(unsigned int from, unsigned int to) { this->compactFat.Set(Rank(from), Rank(to) + 3ull); }
  unsigned int Rank(unsigned int block) const { return this->RankOf(block); }
  void Fill(unsigned int block, unsigned int value) { this->clusterFill.Set(Rank(block), value); }
  unsigned int FillAt(unsigned int block) const { return static_cast<unsigned int>(this->clusterFill.Get(Rank(block))); }
  bool ContinuesAt(unsigned int block) const { return this->dirContinues.Get(Rank(block)); }
  void Store(unsigned int block, unsigned long long bytes, bool directory) {
    this->StoreFileSize(block, bytes, directory);
  }
  void SetFactors(unsigned int split, unsigned int merge) {
    this->splitFactor = split;
    this->mergeFactor = merge;
  }
  void SetCopyState(unsigned int state) { this->copyState = state; }
  void MarkCopied(unsigned int index) { this->copiedBlocks.Set(index, true); }
  void SetUsedCount(unsigned int n) { this->usedCount = n; }
  void SetRootEntries(unsigned int n) { this->rootEntriesUsed = n; }
  void SetRoot(unsigned int index, unsigned int rank) {
    this->rootIndex = index;
    this->rootRank = rank;
  }
  void SetCopyRank(unsigned int rank) { this->copyRank = rank; }
  const unsigned int* Required() const { return this->requiredBlocks; }
  void SetAreas(unsigned int reserved, unsigned int fatSectorsEach, int fats, unsigned int active,
                unsigned long long dataStartAt) {
    this->reservedSectors = reserved;
    this->fatSectors = fatSectorsEach;
    this->fatCount = fats;
    this->activeFat = active;
    this->dataStart = dataStartAt;
  }
  void ClearRequired() {
    for (unsigned int& n : this->requiredBlocks) n = 0;
  }
};
using Model = ModelOf<resizer::FAT16Processor>;

// Clusters of 8: a file's last cluster records its live sectors, a directory
// the digits of its size.
TEST(FATSourceFill, FilesAndDirectories) {
  struct Case {
    unsigned int spc;
    std::vector<unsigned int> chain;
    unsigned long long sectors;
    bool directory;
    std::vector<unsigned int> fill;  // clusterFill, or dirContinues as 0/1 with spc 1
    unsigned int chainSectors;       // what GetBlockChain reports for the first cluster
  } cases[] = {
      {8, {0}, 1, false, {0}, 1},
      {8, {1, 2}, 9, false, {7, 0}, 8},
      {8, {3, 5, 4}, 17, false, {7, 7, 0}, 8},
      {4, {6, 9, 7, 8, 10}, 20, true, {3, 0, 1, 0, 0}, 20},  // 19 = 3 + 0 × 4 + 1 × 16
      {4, {11}, 3, true, {2}, 3},
      {1, {0, 1, 2, 3}, 3, true, {1, 1, 0, 0}, 3},
      {1, {4, 5}, 2, false, {0, 0}, 1},
  };
  for (const Case& c : cases) {
    Model m(c.spc, 16);
    m.Build({{c.chain, c.directory}});
    m.Store(c.chain[0], c.sectors * 512, c.directory);
    for (std::size_t i = 0; i < c.chain.size(); ++i) {
      if (c.spc == 1) {
        EXPECT_EQ(m.ContinuesAt(c.chain[i]), c.fill[i] != 0) << c.sectors << " @" << i;
      } else {
        EXPECT_EQ(m.FillAt(c.chain[i]), c.fill[i]) << c.sectors << " @" << i;
      }
    }
    m.InitReverseFAT();
    unsigned int rank = m.Rank(c.chain.back());
    unsigned int count = 0, sectors = 0;
    bool split = true;
    m.GetBlockChain(rank, count, sectors, split);
    if (c.directory) {
      // Any cluster of a directory names the whole directory.
      EXPECT_EQ(rank, m.Rank(c.chain[0]));
      EXPECT_EQ(count, c.chain.size());
      EXPECT_EQ(sectors, c.chainSectors);
      EXPECT_FALSE(split);
    } else {
      rank = m.Rank(c.chain[0]);
      m.GetBlockChain(rank, count, sectors, split);
      EXPECT_EQ(count, 1u);
      EXPECT_EQ(sectors, c.chainSectors);
      EXPECT_TRUE(split);
    }
  }
}

TEST(FATSourceFill, CountsAndRefusals) {
  Model m(8, 16);
  m.Build({{{1, 2}, false}});
  m.ClearRequired();
  m.Store(1, 9 * 512, false);
  const unsigned int expected[8] = {9, 5, 3, 2, 1, 1, 1, 1};
  for (unsigned int k = 0; k < 8; ++k) EXPECT_EQ(m.Required()[k], expected[k]) << k;
  EXPECT_INTERNAL(m.Store(1, 0, false), "Internal error: zero size in StoreFileSize");
}

TEST(FATSourceBlocks, TwoClustersWithOneSuccessorCannotBeInverted) {
  Model m(1, 8);
  m.Build({{{0, 2}, false}, {{1}, false}});
  m.Link(1, 2);
  EXPECT_INTERNAL(m.InitReverseFAT(), "Internal error: unable to invert FAT");
}

// Groups of two: a chain of five has starts at positions 0, 2 and 4; a
// directory also, but all its clusters belong to its first group.
TEST(FATSourceBlocks, MergeGroups) {
  Model m(1, 16);
  const std::vector<unsigned int> file = {0, 5, 2, 7, 4};
  const std::vector<unsigned int> dir = {8, 9, 12, 10, 11};
  m.Build({{file, false}, {dir, true}, {{13}, false}});
  m.SetFactors(1, 2);
  m.InitReverseFAT();
  EXPECT_EQ(m.GetFirstBlockCount(), 7u);  // 3 + 3 + 1
  // The file: starts at chain positions 0, 2 and 4.
  std::vector<unsigned int> starts;
  for (unsigned int b = m.Rank(file[0]); b != resizer::kNoCluster; b = m.GetNextBlock(b)) starts.push_back(b);
  EXPECT_EQ(starts, (std::vector<unsigned int>{m.Rank(0), m.Rank(2), m.Rank(4)}));
  for (unsigned int i = 0; i < 7; ++i) EXPECT_EQ(m.GetFirstBlockIndex(m.DecodeFirstBlockIndex(i)), i);
  EXPECT_EQ(m.DecodeFirstBlockIndex(7), resizer::kNoCluster);
  // A cluster in the middle of a group names its start.
  unsigned int rank = m.Rank(7), count = 0, sectors = 0;
  bool split = true;
  m.GetBlockChain(rank, count, sectors, split);
  EXPECT_EQ(rank, m.Rank(2));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(sectors, 2u);
  EXPECT_FALSE(split);
  rank = m.Rank(4);
  m.GetBlockChain(rank, count, sectors, split);
  EXPECT_EQ(count, 1u);
  // The directory: every cluster names the first group, the whole chain.
  for (unsigned int b : dir) {
    rank = m.Rank(b);
    m.GetBlockChain(rank, count, sectors, split);
    EXPECT_EQ(rank, m.Rank(8)) << b;
    EXPECT_EQ(count, 5u);
  }
  EXPECT_INTERNAL(m.GetFirstBlockIndex(m.Rank(5)), "Internal error: non-first block in GetFirstBlockIndex");
}

// Sub-blocks of four: rank 2 holds blocks 8 to 11, and the block after 11
// is the first of the next cluster of the chain.
TEST(FATSourceBlocks, SplitBlocks) {
  Model m(8, 16);
  m.Build({{{0, 3, 1, 6}, false}});
  m.SetFactors(4, 1);
  m.InitReverseFAT();
  ASSERT_EQ(m.Rank(3), 2u);
  EXPECT_EQ(m.GetUsedBlockCount(), 16u);
  EXPECT_EQ(m.GetFirstBlockCount(), 16u);
  std::vector<unsigned int> blocks;
  for (unsigned int b = 8; b != resizer::kNoCluster; b = m.GetNextBlock(b)) blocks.push_back(b);
  // Cluster 3 goes on at cluster 1 (rank 1), then at 6 (rank 3).
  EXPECT_EQ(blocks, (std::vector<unsigned int>{8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15}));
}

// Region classes on clusters of 4 with data at sector 1100 of the disk.
TEST(FATRegion, Classes) {
  Model m(4, 20, 100, 1000);
  // File A over clusters 0 and 1 (5 sectors), directory at 3, bad 5,
  // unlinked 6, file B at 8 (a whole cluster), a file at 10-11 and one at
  // 12 and 15.
  m.Build({{{0, 1}, false}, {{3}, true}, {{8}, false}, {{10, 11}, false}, {{12, 15}, false}}, {5}, {6});
  m.Fill(0, 3);
  m.Fill(1, 0);
  m.Fill(8, 3);
  for (unsigned int b : {10u, 11u, 12u, 15u}) m.Fill(b, 3);
  struct Case {
    unsigned long long sector;
    unsigned int count;
    unsigned int flags;
  } cases[] = {
      {1000, 100, 0},      // boot area, FATs and root
      {1090, 20, 0x11},    // across the data start: its data part only, never exact
      {1100, 4, 0x09},     // the first cluster of A, exactly
      {1101, 4, 0x01},     // from inside a block
      {1112, 4, 0x01},     // a directory
      {1105, 3, 0x00},     // the slack behind A's last live sector
      {1104, 1, 0x09},     // A's last cluster holds one live sector
      {1100, 24, 0x15},    // a bad cluster among live ones clears exactness
      {1120, 4, 0x04},     // the bad cluster alone
      {1124, 4, 0x10},     // an unlinked cluster
      {1128, 4, 0x10},     // a free one
      {1132, 4, 0x09},     // B
      {1176, 8, 0x10},     // partly beyond the data area
      {1180, 8, 0x00},     // wholly beyond it
      {1100, 0, 0x00},     // nothing
  };
  for (const Case& c : cases) EXPECT_EQ(m.CheckRegion(c.sector, c.count), c.flags) << c.sector << "+" << c.count;

  // Copy state: before copying nothing is "not yet copied".
  m.InitReverseFAT();
  EXPECT_EQ(m.CheckRegion(1100, 4), 0x09u);
  m.SetCopyState(1);
  EXPECT_EQ(m.CheckRegion(1100, 4), 0x0Bu);
  m.MarkCopied(m.Rank(0));
  EXPECT_EQ(m.CheckRegion(1100, 4), 0x09u);
  EXPECT_EQ(m.CheckRegion(1100, 8), 0x0Bu);  // A's second cluster is not copied yet

  // Groups of two need their clusters side by side and whole in the region.
  Model g(4, 20, 100, 1000);
  g.Build({{{10, 11}, false}, {{12, 15}, false}});
  for (unsigned int b : {10u, 11u, 12u, 15u}) g.Fill(b, 3);
  g.SetFactors(1, 2);
  g.InitReverseFAT();
  EXPECT_EQ(g.CheckRegion(1140, 8), 0x09u);
  EXPECT_EQ(g.CheckRegion(1140, 7), 0x01u);
  EXPECT_EQ(g.CheckRegion(1148, 8), 0x11u);  // 12 goes on at 15
}

TEST(FATRegion, NoUsedClusters) {
  Model empty(4, 20, 100, 0);
  empty.Build({});
  EXPECT_EQ(empty.CheckRegion(100, 8), 0x10u);
  // A bitmap that claims the clusters while no rank is counted.
  Model claimed(4, 20, 100, 0);
  claimed.Build({{{0, 1}, false}});
  claimed.SetUsedCount(0);
  EXPECT_EQ(claimed.CheckRegion(100, 8), 0x01u);
  EXPECT_EQ(claimed.CheckRegion(100, 12), 0x10u);
}

TEST(FATRegion, ExactBlocks) {
  Model m(4, 20, 100, 1000);
  m.Build({{{0, 1}, false}, {{3}, true}});
  m.Fill(0, 3);
  m.Fill(1, 0);
  m.InitReverseFAT();
  EXPECT_EQ(m.GetExactBlock(1100), m.Rank(0));
  EXPECT_TRUE(m.CopiedBlocks().Get(m.Rank(0)));
  EXPECT_EQ(m.GetExactBlock(1112), resizer::kInvalidCluster);
  EXPECT_EQ(m.GetExactBlock(1102), resizer::kInvalidCluster);
  // Sub-blocks of two: the second half of cluster 0.
  Model s(4, 20, 100, 1000);
  s.Build({{{0}, false}});
  s.Fill(0, 3);
  s.SetFactors(2, 1);
  s.InitReverseFAT();
  EXPECT_EQ(s.GetExactBlock(1102), 1u);
  EXPECT_TRUE(s.CopiedBlocks().Get(1));
  EXPECT_FALSE(s.CopiedBlocks().Get(0));
}

TEST(FATSourceQueries, Sizes) {
  Model m(8, 64, 100, 2000);
  m.Build({{{2, 3}, false}, {{7}, true}});
  m.SetRootEntries(100);  // 3,200 bytes
  EXPECT_EQ(m.RealRootSize(1), 7u);
  EXPECT_EQ(m.RealRootSize(8), 1u);
  EXPECT_EQ(m.GetRootIndex(), resizer::kFixedRoot);
  m.SetFactors(4, 1);
  EXPECT_EQ(m.DestRootSize(), 4u);  // 2-sector destination clusters: 4 of them, one block each
  EXPECT_EQ(m.GetUsedBlockCount(), 12u);
  m.SetFactors(1, 1);
  m.SetRoot(7, m.Rank(7));
  EXPECT_EQ(m.GetRootIndex(), 2u);
  unsigned int offsets[1] = {};
  EXPECT_EQ(m.GetAbsDataStart(offsets, 8), 1u);
  EXPECT_EQ(offsets[0], 2100u % 8);
  m.SetCopyRank(1);
  EXPECT_EQ(m.GetSourceSector(), 2000u + 100 + 3 * 8);
  m.SetCopyRank(3);
  EXPECT_EQ(m.GetSourceSector(), 2000u + 100 + 64 * 8);

  resizer::Bitmap byRank, out;
  byRank.Init(3, 0);
  m.ExportBitmap(byRank, out);
  EXPECT_EQ(out.Count(), 1u);
  EXPECT_FALSE(out.Get(0));
  byRank.Set(1, true);
  m.ExportBitmap(byRank, out);
  EXPECT_EQ(out.Count(), 4u);
  EXPECT_TRUE(out.Get(3));
  EXPECT_FALSE(out.Get(2));

  // The minimal clone: the used clusters, and those that lie beyond their
  // count once more.
  m.CalculateMinimalCloneSize();
  EXPECT_EQ(m.GetMinimalCloneSectors(), 100u + 8 * (3 + 2));
  Model packed(8, 64);
  packed.Build({{{0, 1, 2}, false}});
  packed.CalculateMinimalCloneSize();
  EXPECT_EQ(packed.GetMinimalCloneSectors(), 100u + 8 * 3);
}

TEST(FATSourceQueries, DestinationFactors) {
  struct Case {
    unsigned int own, dest, split, merge;
  } cases[] = {{8, 2, 4, 1}, {8, 32, 1, 4}, {8, 8, 1, 1}, {1, 128, 1, 128}, {128, 1, 128, 1}};
  for (const Case& c : cases) {
    Model src(c.own, 8), dest(c.dest, 8);
    src.Build({{{0}, false}});
    src.SetDestFS(&dest);
    EXPECT_EQ(src.GetSplitFactor(), c.split) << c.own << "->" << c.dest;
    EXPECT_EQ(src.GetMergeFactor(), c.merge);
    EXPECT_EQ(src.GetPeerFsType(), 12u);
  }
  // Split blocks are numbered in 32 bits below the reserved values.
  Model src(128, 8), dest(1, 8);
  src.Build({});
  src.SetUsedCount(0xFFFFFFFCu / 128);
  EXPECT_NO_THROW(src.SetDestFS(&dest));
  src.SetUsedCount(0xFFFFFFFCu / 128 + 1);
  EXPECT_THROW(src.SetDestFS(&dest), resizer::ResizeImpossible);
  Model odd(8, 8), three(3, 8);
  EXPECT_THROW(odd.SetDestFS(&three), resizer::ResizeImpossible);
}

TEST(FATHashList, Iterator) {
  using Item = FATProcessor::HashListItem;
  auto older = std::make_unique<Item>();
  auto head = std::make_unique<Item>();
  head->next = older.get();
  older->next = nullptr;
  auto steps = [&](unsigned long long n) {
    unsigned long long k = 0;
    for (FATProcessor::HashIterator it(head.get(), n), end; it != end && k < 1000; ++it) ++k;
    return k;
  };
  EXPECT_EQ(steps(0), 0u);
  head->next = nullptr;
  EXPECT_EQ(steps(1), 1u);
  EXPECT_EQ(steps(256), 256u);
  head->next = older.get();
  EXPECT_EQ(steps(257), 257u);
  // The newest node comes first, then the full older one.
  FATProcessor::HashIterator it(head.get(), 257);
  EXPECT_EQ(*it, head->items[0]);
  ++it;
  EXPECT_EQ(*it, older->items[0]);
}

class Wrapper : public resizer::FATSourceProcessorEx {
 public:
  fs_type FSType() const override { return FsType::kFat16; }
  void InitReverseFAT() override {}
  unsigned int CheckRegion(unsigned long long, unsigned int) const override { return 0; }
  unsigned int GetBlocks(FATProcessor*, unsigned int*, unsigned int, unsigned int&) override { return 0; }
  void SetDestFS(const FATProcessor*) override {}
  void StartCoping(FATProcessor*) override {}
  unsigned long long GetSourceSector() const override { return 0; }
  void ReadBlocks(void*, unsigned int*, unsigned int, unsigned int, const BlockArray&, unsigned int) override {}
  unsigned int GetFirstBlockIndex(unsigned int) const override { return 0; }
  unsigned int DecodeFirstBlockIndex(unsigned int) const override { return 0; }
  unsigned int GetNextBlock(unsigned int) const override { return 0; }
  unsigned int GetExactBlock(unsigned long long) override { return 0; }
  unsigned int GetAbsDataStart(unsigned int*, unsigned int) const override { return 0; }
  FATProcessor* GetMainProcessor() override { return nullptr; }
  unsigned int DestRootSize() const override { return 0; }
  unsigned int GetRootIndex() const override { return 0; }
  unsigned int GetUsedBlockCount() const override { return 0; }
};

TEST(FATSourceWrapper, VolumeOperationsAreDummies) {
  Wrapper w;
  resizer::Bitmap b;
  FormatParameters f;
  EXPECT_INTERNAL(w.ReadSuperblock(), "Internal error: FATSourceProcessorEx::ReadSuperblock is dummy");
  EXPECT_INTERNAL(w.ReadControlStructures(0, nullptr),
                  "Internal error: FATSourceProcessorEx::ReadControlStructures is dummy");
  EXPECT_INTERNAL(w.CalculateParameters(f, nullptr),
                  "Internal error: FATSourceProcessorEx::CalculateParameters is dummy");
  EXPECT_INTERNAL(w.Resize(nullptr), "Internal error: FATSourceProcessorEx::Resize is dummy");
  EXPECT_INTERNAL(w.Format(), "Internal error: FATSourceProcessorEx::Format is dummy");
  EXPECT_INTERNAL(w.GetBitmap(b), "Internal error: FATSourceProcessorEx::GetBitmap is dummy");
}

}  // namespace

namespace fat_source_test {

// The full read of real volumes records what each file's clusters hold: the
// sectors of a file's clusters add up to its size.
TEST(FATSourceFill, FullReadOfRealVolumes) {
  const struct {
    FATTest::Layout layout;
  } layouts[] = {{{16, 512, 4, 2, 65536}}, {{32, 512, 8, 2, 307200}}, {{12, 4096, 2, 1, 16384}}};
  const std::pair<const char*, unsigned long long> files[] = {
      {"A_rather_long_file_name.bin", 70000}, {"One.txt", 1}, {"PAGEFILE.SYS", 30000}, {"file_number_7.dat", 5000}};
  for (const auto& l : layouts) {
    Testing::TempDir dir;
    const std::string image = FATTest::MakeImage(dir, "v.img", l.layout);
    FATTest::Populate(dir, image);
    const FATTest::Geometry g = FATTest::ReadGeometry(image);
    FATTest::Opened o = FATTest::Open(image, l.layout.sectorSize, l.layout.fatBits);
    o.processor->ReadSuperblock();
    o.processor->ReadControlStructures(2, nullptr);
    o.processor->InitReverseFAT();
    std::map<unsigned int, unsigned int> rankOf;
    for (unsigned int r = 0; r < o.processor->GetUsedCount(); ++r) rankOf[o.processor->BlockOfRank(r)] = r;
    for (const auto& [name, size] : files) {
      const std::vector<unsigned int> clusters = FATTest::IstatClusters(image, FATTest::InodeOf(image, name), g);
      ASSERT_FALSE(clusters.empty()) << name << " " << l.layout.fatBits << "/" << l.layout.sectorSize;
      unsigned long long sectors = 0;
      for (unsigned int c : clusters) {
        unsigned int rank = rankOf.at(c), count = 0, live = 0;
        bool split = false;
        o.processor->GetBlockChain(rank, count, live, split);
        EXPECT_TRUE(split);
        sectors += live;
      }
      EXPECT_EQ(sectors, (size + l.layout.sectorSize - 1) / l.layout.sectorSize)
          << name << " spc " << l.layout.clusterSectors;
    }
  }
}

}  // namespace

namespace fat_source_test {

// The metadata boundaries: ranges at even positions are stored in an image,
// those at odd ones passed over; empty ranges never shift the kinds.
TEST(FATAnswers, MetadataRangesKeepTheirKinds) {
  struct Case {
    unsigned int reserved, fatSectors;
    int fats;
    unsigned int active;
    unsigned long long dataStart;
    std::vector<unsigned long long> bounds;
  } cases[] = {
      {1, 10, 2, 0, 53, {0, 11, 21, 53}},          // FAT16: boot with FAT 0, copy 1 passed, root
      {1, 10, 1, 0, 43, {0, 43}},                  // one FAT: everything in front of the data
      {32, 10, 2, 0, 52, {0, 42, 52}},             // FAT32: no fixed root
      {32, 10, 1, 0, 42, {0, 42}},                 //
      {32, 10, 2, 1, 52, {0, 32, 42, 52}},         // active copy 1: copy 0 passed over
      {32, 10, 3, 1, 62, {0, 32, 42, 52, 62}},     // copies on both sides of the active one
      {4, 10, 2, 1, 56, {0, 4, 14, 56}},           // active copy last, root behind it
  };
  for (const Case& c : cases) {
    Model m(1, 8);
    m.SetAreas(c.reserved, c.fatSectors, c.fats, c.active, c.dataStart);
    resizer::NumberArray bounds;
    m.GetMetadata(bounds);
    std::vector<unsigned long long> got;
    for (unsigned long long i = 0; i < bounds.Count(); ++i) got.push_back(bounds.Get(i));
    EXPECT_EQ(got, c.bounds) << c.reserved << " " << c.fats << " " << c.active;
    EXPECT_EQ(bounds.MaxValue(), c.dataStart);
  }
}

}  // namespace
