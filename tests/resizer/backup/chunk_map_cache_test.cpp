#include "resizer/backup/chunk_map_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/adler32.h"
#include "common/endian.h"
#include "resizer/backup/block_storage.h"
#include "resizer/backup/reader_ioctl.h"
#include "testing/scripted_archive_file.h"
#include "tests/resizer/error_text.h"

namespace chunk_map_cache_test {

using resizer::BlockStorage;
using resizer::ChunkMapCache;
using resizer::FreeBlocksList;
using ResizerTest::CodeOf;
namespace MapBlock = resizer::MapBlock;

constexpr unsigned int kNone = MapBlock::kNoBlock;
constexpr unsigned int S = 512;
constexpr unsigned int F = 127;

// A map over a memory archive: the root an empty block written at the
// start, as a stream header makes it.
struct Map {
  Testing::ScriptedArchiveFile file;
  BlockStorage storage{static_cast<rio_file*>(&file)};
  unsigned int root = kNone;

  Map() {
    storage.SetBlockSize(S);
    std::vector<unsigned char> block(S);
    MapBlock::Clear(block.data(), S);
    MapBlock::Seal(block.data(), S);
    root = static_cast<unsigned int>(storage.ReserveBlock());
    storage.WriteBlock(root, block.data());
  }

  std::unique_ptr<ChunkMapCache> Cache(unsigned long long entries, unsigned int perChunk, unsigned int budget,
                                       unsigned int from = kNone, FreeBlocksList* freeList = nullptr) {
    auto cache = std::make_unique<ChunkMapCache>(freeList, from == kNone ? root : from, budget);
    cache->SetBlockStorage(&storage);
    cache->SetMapParameters(S, entries, perChunk);
    return cache;
  }

  std::vector<unsigned int> Entries(unsigned int block) {
    std::vector<unsigned char> bytes(S);
    storage.ReadBlock(block, bytes.data());
    std::vector<unsigned int> out(F);
    for (unsigned int k = 0; k < F; ++k) out[k] = MapBlock::Entry(bytes.data(), k);
    return out;
  }
};

unsigned int Get(ChunkMapCache& cache, unsigned long long i, bool* shared = nullptr) {
  unsigned int v = 0;
  cache.GetBlockOffset(i, v, false, shared);
  return v;
}

TEST(ChunkMapCache, LevelsAndSpanOfTheTree) {
  struct Case {
    unsigned int blockBytes;
    unsigned long long entries;
    unsigned int levels;
    unsigned long long span;
  };
  const Case cases[] = {
      {512, 0, 1, 1},         {512, 126, 1, 1},           {512, 127, 2, 127},
      {512, 16128, 2, 127},   {512, 16129, 3, 16129},     {4096, 1023, 2, 1023},
      {12, 1, 1, 1},          {12, 2, 2, 2},              {12, 4, 3, 4},
      {65536, 1ull << 40, 3, 16383ull * 16383},   {65536, 1ull << 42, 4, 16383ull * 16383 * 16383},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resizer::CalculateMapLevels(c.blockBytes, c.entries), c.levels) << c.blockBytes << " " << c.entries;
    EXPECT_EQ(resizer::CalculateMaxAlignedOffset(c.blockBytes, c.entries), c.span) << c.blockBytes << " " << c.entries;
  }
  // Fewer than two entries per block: no tree, never a division by zero or
  // an endless count.
  for (unsigned int tiny : {0u, 4u, 8u, 11u}) {
    EXPECT_EQ(CodeOf([&] { resizer::CalculateMapLevels(tiny, 1000); }), 0x70020u) << tiny;
    EXPECT_EQ(CodeOf([&] { resizer::CalculateMaxAlignedOffset(tiny, 1000); }), 0x70020u) << tiny;
    ChunkMapCache cache(nullptr, kNone, 512);
    EXPECT_EQ(CodeOf([&] { cache.SetMapParameters(tiny, 1000, 4); }), 0x70020u) << tiny;
  }
}

TEST(ChunkMapCache, ReadsUnderMissingBlocksCreateNothing) {
  Map m;
  auto cache = m.Cache(3 * 16129, 3, 262144);
  ASSERT_EQ(cache->GetLevels(), 3u);
  const std::string before = m.file.Data();
  bool shared = true;
  EXPECT_EQ(Get(*cache, 40000, &shared), kNone);
  EXPECT_FALSE(shared);
  EXPECT_EQ(Get(*cache, 0), kNone);
  // Beyond the last entry: none as well.
  EXPECT_EQ(Get(*cache, 3 * 16129), kNone);
  // A lookup for writing creates nothing while creation is forbidden.
  cache->ForbidCreation();
  EXPECT_EQ(cache->GetRawBlockOffset(40000, true), kNone);
  cache->AllowCreation();
  cache->Flush(true);
  EXPECT_EQ(m.file.Data(), before);
  // Now it does: two blocks below the root.
  cache->SetBlockOffset(40000, 9);
  cache->Flush(false);
  EXPECT_EQ(m.file.Data().size(), before.size() + 2 * S);
  EXPECT_EQ(Get(*m.Cache(3 * 16129, 3, 512), 40000), 9u);
}

TEST(ChunkMapCache, AOneLevelMapIsItsRoot) {
  Map m;
  auto cache = m.Cache(100, 4, 262144);
  EXPECT_EQ(cache->GetLevels(), 1u);
  cache->SetBlockOffset(5, 77);
  cache->SetBlockOffset(99, 78);
  cache->Flush(false);
  EXPECT_EQ(m.file.Data().size(), S);
  const std::vector<unsigned int> root = m.Entries(m.root);
  EXPECT_EQ(root[5], 77u);
  EXPECT_EQ(root[99], 78u);
  EXPECT_EQ(root[6], kNone);
}

// Random entries of a three-level map against a plain map, under the
// smallest budget (one block: every walk that creates a block must keep its
// parent) and the stream's own.
TEST(ChunkMapCache, RandomEntriesUnderEveryBudgetReadBackAfterAReopen) {
  for (unsigned int budget : {1u, S, 3 * S, 262144u}) {
    SCOPED_TRACE(budget);
    Map m;
    const unsigned long long N = 5 * 16129 + 77;
    auto cache = m.Cache(N, 5, budget);
    ASSERT_EQ(cache->GetLevels(), 3u);
    std::map<unsigned long long, unsigned int> shadow;
    std::mt19937 random(budget);
    for (int n = 0; n < 3000; ++n) {
      // Clusters and far jumps, so that paths are shared and evicted.
      const unsigned long long i = n % 3 == 0 ? random() % N : (N / 2 + random() % 2000) % N;
      const unsigned int v = random() % 0x7FFFFFFE;
      cache->SetBlockOffset(i, v);
      shadow[i] = v;
      if (n % 7 == 0) {
        const auto probe = shadow.lower_bound(random() % N);
        if (probe != shadow.end()) {
          EXPECT_EQ(Get(*cache, probe->first), probe->second & MapBlock::kNumberMask);
        }
      }
      EXPECT_LE(cache->CachedBlocks(), std::max(cache->MaxCachedBlocks(), cache->GetLevels()));
    }
    cache->Flush(false);
    auto reopened = m.Cache(N, 5, budget);
    for (const auto& [i, v] : shadow) ASSERT_EQ(Get(*reopened, i), v & MapBlock::kNumberMask) << i;
    EXPECT_EQ(Get(*reopened, N - 1), shadow.count(N - 1) != 0 ? shadow[N - 1] : kNone);
  }
}

TEST(ChunkMapCache, CopyOnWriteCopiesThePathAndLeavesTheOldTreeAlone) {
  Map m;
  const unsigned long long N = 4 * 16129;  // three levels
  {
    auto cache = m.Cache(N, 4, 262144);
    for (unsigned long long i = 0; i < N; i += 997) cache->SetBlockOffset(i, static_cast<unsigned int>(1000 + i));
    cache->SetBlockOffset(997 * 40 + 1, 2000);
    cache->Flush(false);
  }
  const std::string parent = m.file.Data();
  auto cache = m.Cache(N, 4, 2 * S);
  cache->EnableCopyOnWrite();
  const unsigned int root = cache->GetRoot();
  EXPECT_NE(root, m.root);
  const unsigned long long target = 997 * 40;  // in a leaf that holds other entries
  cache->SetBlockOffset(target, 5);
  cache->Flush(false);
  // The parent's bytes are untouched; root, inner and leaf block were copied.
  EXPECT_EQ(m.file.Data().substr(0, parent.size()), parent);
  EXPECT_EQ(m.file.Data().size(), parent.size() + 3 * S);
  bool shared = true;
  EXPECT_EQ(Get(*cache, target, &shared), 5u);
  EXPECT_FALSE(shared);
  // The other entries of the copied leaf name the parent's blocks: shared.
  // Leaves that were not copied are the parent's own, unmarked.
  EXPECT_EQ(Get(*cache, target + 1, &shared), 2000u);
  EXPECT_TRUE(shared);
  EXPECT_EQ(Get(*cache, target - 997, &shared), 1000 + target - 997);
  EXPECT_FALSE(shared);
  // The new root's path entry is the copy's own; every other entry shared.
  const std::vector<unsigned int> entries = m.Entries(root);
  const unsigned long long slot = target / 16129;
  for (unsigned int k = 0; k < 4; ++k) {
    EXPECT_NE(entries[k] & MapBlock::kNumberMask, kNone);
    EXPECT_EQ((entries[k] & MapBlock::kShared) != 0, k != slot) << k;
  }
  // The old tree still reads as it was.
  auto old = m.Cache(N, 4, S, m.root);
  EXPECT_EQ(Get(*old, target), 1000 + target);
  for (unsigned long long i = 0; i < N; i += 997)
    EXPECT_EQ(Get(*m.Cache(N, 4, 262144, root), i), i == target ? 5u : 1000 + i);
}

TEST(ChunkMapCache, AnOldChunkReferenceAcrossALeafBoundaryKeepsItsDataWords) {
  Map m;
  const unsigned long long N = 4 * 100;  // two levels, E = 4
  const resizer::ChunkMapItem item{0x180000000ull + 0x80000001ull, 0x7FFFFFFE};
  {
    auto cache = m.Cache(N, 4, 262144);
    // Chunk 31 starts at entry 124: its last data word is entry 127, the
    // first of the second leaf.
    cache->SetOldChunkReference(124, item);
    cache->SetBlockOffset(128, 55);
    cache->SetBlockOffset(10, 56);
    cache->Flush(false);
  }
  auto cache = m.Cache(N, 4, S);
  cache->EnableCopyOnWrite();
  cache->SetBlockOffset(200, 57);  // copies the second leaf
  cache->SetBlockOffset(20, 58);   // and the first
  cache->Flush(false);
  auto reopened = m.Cache(N, 4, 262144, cache->GetRoot());
  EXPECT_EQ(reopened->GetRawBlockOffset(124, false), MapBlock::kOldChunk);
  EXPECT_EQ(reopened->GetOldChunkOffset(124), item.offset);
  EXPECT_EQ(reopened->GetOldChunkSize(124), item.size);
  EXPECT_EQ(reopened->GetRawBlockOffset(127, false), item.size);
  bool shared = false;
  EXPECT_EQ(Get(*reopened, 128, &shared), 55u);
  EXPECT_TRUE(shared);
  EXPECT_EQ(Get(*reopened, 10, &shared), 56u);
  EXPECT_TRUE(shared);
  // The marker counts as shared: its words are no blocks of this image.
  unsigned int marker = 0;
  reopened->GetBlockOffset(124, marker, false, &shared);
  EXPECT_EQ(marker, MapBlock::kOldChunk);
  EXPECT_TRUE(shared);
}

TEST(ChunkMapCache, ACommitWithoutSafeEditingOnlySavesChangedBlocks) {
  Map m;
  auto cache = m.Cache(3 * 16129, 3, 262144);
  cache->SetBlockOffset(1, 2);
  const std::size_t requests = m.file.Requests().size();
  cache->Flush(true);
  EXPECT_EQ(m.file.Requests().size(), requests);
  EXPECT_EQ(m.file.Data().size(), 3u * S);
  const std::string saved = m.file.Data();
  cache->Flush(true);
  EXPECT_EQ(m.file.Data(), saved);
  EXPECT_TRUE(cache->ObsoleteBlocks().empty());
}

TEST(ChunkMapCache, SafeEditingKeepsTheCommittedTreeUntilTheCommit) {
  Map m;
  m.file.AnswerRequest(resizer::kIoctlPreserveFiles);
  m.file.AnswerRequest(resizer::kIoctlCommitChanges);
  const unsigned long long N = 3 * 16129;
  {
    auto cache = m.Cache(N, 3, 262144);
    cache->SetBlockOffset(40000, 9);
    cache->SetBlockOffset(3, 10);
    cache->Flush(false);
  }
  FreeBlocksList freeList(&m.storage);
  freeList.Initialize(FreeBlocksList::kNone);
  auto cache = m.Cache(N, 3, S, kNone, &freeList);
  const unsigned int safeRoot = static_cast<unsigned int>(m.storage.ReserveBlock());
  cache->EnableSafeEditing(safeRoot);
  const std::string committed = m.file.Data();
  cache->SetBlockOffset(40001, 11);
  cache->Flush(false);
  // Changed inner and leaf blocks went to new blocks; the old ones are
  // obsolete, the root changed in place.
  ASSERT_EQ(cache->ObsoleteBlocks().size(), 2u);
  EXPECT_EQ(m.file.Data().size(), committed.size() + 2 * S);
  for (unsigned int b : cache->ObsoleteBlocks())
    EXPECT_EQ(m.file.Data().substr(b * S, S), committed.substr(b * S, S)) << b;
  EXPECT_EQ(m.file.CountRequests(resizer::kIoctlCommitChanges), 0u);
  const std::vector<unsigned int> obsolete(cache->ObsoleteBlocks().begin(), cache->ObsoleteBlocks().end());
  cache->Flush(true);
  EXPECT_EQ(m.file.CountRequests(resizer::kIoctlCommitChanges), 2u);
  // The safe root holds the working root's content; the replaced blocks are
  // free now.
  EXPECT_EQ(m.file.Data().substr(safeRoot * S, S), m.file.Data().substr(m.root * S, S));
  EXPECT_TRUE(cache->ObsoleteBlocks().empty());
  EXPECT_EQ(freeList.HeldCount(), 2u);
  for (unsigned int b : obsolete) EXPECT_EQ(freeList.PeekNextFreeBlock(b), b);
  auto fromSafe = m.Cache(N, 3, S, safeRoot);
  EXPECT_EQ(Get(*fromSafe, 40000), 9u);
  EXPECT_EQ(Get(*fromSafe, 40001), 11u);
  EXPECT_EQ(Get(*fromSafe, 3), 10u);
}

TEST(ChunkMapCache, AFlippedByteInAMapBlockIsTheCorruptArchive) {
  Map m;
  const unsigned long long N = 3 * 16129;
  {
    auto cache = m.Cache(N, 3, 262144);
    cache->SetBlockOffset(40000, 9);
    cache->Flush(false);
  }
  for (unsigned int block : {0u, 1u, 2u}) {
    for (unsigned int at : {0u, 200u, S - 1}) {
      Map copy;
      const std::string bytes = m.file.Data();
      copy.file.Seek(0);
      unsigned long done = 0;
      std::string damaged = bytes;
      damaged[block * S + at] = static_cast<char>(damaged[block * S + at] ^ 0x10);
      copy.file.Write(damaged.data(), static_cast<unsigned long>(damaged.size()), done);
      auto cache = copy.Cache(N, 3, 262144);
      EXPECT_EQ(CodeOf([&] { Get(*cache, 40000); }), 0x70020u) << block << " " << at;
      EXPECT_FALSE(cache->CheckChunkMap(block));
    }
  }
  auto cache = m.Cache(N, 3, 262144);
  EXPECT_TRUE(cache->CheckChunkMap(0));
  // Past the end of the file, or no block at all: no valid map either.
  EXPECT_FALSE(cache->CheckChunkMap(100));
  EXPECT_FALSE(cache->CheckChunkMap(kNone));
}

}  // namespace
