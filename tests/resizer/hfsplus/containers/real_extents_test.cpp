// The containers over real extents: the forks of a volume whose files were
// fragmented as interleaved appends leave them (xorriso's volume, normalised,
// then fragment.py), read through the HFS+ processor's catalog and extent
// mapping, pushed into a DataPool and an owning ArrayOfPointers in a random
// order among decoys that are deleted again. What survives, in order, must
// be the block lists that grub-fstest reads from the same files.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "resizer/errors.h"
#include "resizer/hfsplus/containers/pointers_pool.h"
#include "resizer/hfsplus/containers/pool.h"
#include "tests/resizer/hfsplus/containers/pool_check.h"
#include "tests/resizer/hfsplus/hfsplus_fixture.h"

namespace real_extents_test {

using namespace HfsTest;
using resizer::hfsplus::ArrayOfPointers;
using resizer::hfsplus::DataPool;
using resizer::hfsplus::FreePointers;

// One run of a fork. `rank` is its place in the catalog's order of forks
// and runs; decoys have `fileId` 0 and a rank between two real runs.
struct ForkRun {
  unsigned int rank;
  unsigned int fileId;
  unsigned int start;
  unsigned int count;
  friend bool operator==(const ForkRun&, const ForkRun&) = default;
};

struct Fork {
  std::string name;
  unsigned int fileId;
  unsigned long long logicalSize;
  bool data;
};

// Walks the catalog's leaves through the reader and maps every fork of the
// root folder's files, block by block run, through LogicalToPhysicalBlock.
void ReadForks(resizer::HFSPlusProcessor& p, std::vector<Fork>& forks, std::vector<ForkRun>& runs) {
  resizer::HFSxBTreeMeta& meta = p.catalogMeta;
  resizer::AlignedBuffer node;
  node.Allocate(meta.nodeSize, 512);
  unsigned int link = 0;
  std::memcpy(&link, meta.header.firstLeafNode.b, 4);
  unsigned int leaves = 0;
  while (link != 0 && leaves++ < meta.totalNodes) {
    p.ReadBTreeNode(meta, link, node.Data(), true);
    const hfsplus::NodeView view({node.Data(), meta.nodeSize});
    ASSERT_TRUE(view.OffsetsValid());
    for (unsigned int r = 0; r < view.RecordCount(); ++r) {
      const auto key = hfsplus::DecodePrefix<hfsplus::tHFSPlusCatalogKey>(view.Key(r));
      const auto bytes = view.Bytes().subspan(view.DataOffset(r));
      if (key.parentID.Get() != hfsplus::kRootFolderId || bytes.size() < sizeof(hfsplus::tHFSPlusCatalogFile) ||
          Common::LoadBE16(bytes.data()) != hfsplus::kFileRecord)
        continue;
      const auto file = hfsplus::DecodePrefix<hfsplus::tHFSPlusCatalogFile>(bytes);
      std::string name;
      for (unsigned int i = 0; i < key.nodeName.length.Get(); ++i)
        name += static_cast<char>(key.nodeName.unicode[i].Get());
      for (const bool data : {true, false}) {
        const hfsplus::tHFSPlusForkData& fork = data ? file.dataFork : file.resourceFork;
        forks.push_back({name, file.fileID.Get(), fork.logicalSize.Get(), data});
        for (unsigned int b = 0; b < fork.totalBlocks.Get();) {
          unsigned long long block = 0, sector = 0;
          unsigned int left = 0;
          p.LogicalToPhysicalBlock(fork, file.fileID.Get(), data ? 0x00 : 0xFF, b, p.BlockSize(), block, sector,
                                   left);
          ASSERT_GT(left, 0u);
          left = std::min(left, fork.totalBlocks.Get() - b);
          runs.push_back({static_cast<unsigned int>(runs.size() + 1) * 1000, file.fileID.Get(),
                          static_cast<unsigned int>(block), left});
          b += left;
        }
      }
    }
    link = view.Descriptor().fLink.Get();
  }
  EXPECT_EQ(link, 0u);
}

// A data fork's runs as grub-fstest prints a block list: 512-byte sectors,
// neighbouring runs joined, cut at the file's size, a last partial sector
// as "sector[0-bytes]".
std::string BlockList(const std::vector<ForkRun>& runs, unsigned long long size, unsigned int blockSize) {
  std::vector<std::pair<unsigned long long, unsigned long long>> sectors;
  unsigned long long wanted = size / 512;
  const unsigned long long partial = size % 512;
  unsigned long long partialAt = 0;
  bool havePartial = false;
  for (const ForkRun& r : runs) {
    unsigned long long first = static_cast<unsigned long long>(r.start) * (blockSize / 512);
    unsigned long long count = static_cast<unsigned long long>(r.count) * (blockSize / 512);
    const unsigned long long take = std::min(count, wanted);
    if (take > 0) {
      if (!sectors.empty() && sectors.back().first + sectors.back().second == first) {
        sectors.back().second += take;
      } else {
        sectors.emplace_back(first, take);
      }
    }
    wanted -= take;
    if (wanted == 0 && partial != 0 && !havePartial && take < count) {
      partialAt = first + take;
      havePartial = true;
    }
  }
  std::ostringstream out;
  for (std::size_t i = 0; i < sectors.size(); ++i)
    out << (i ? "," : "") << sectors[i].first << "+" << sectors[i].second;
  if (havePartial) out << (sectors.empty() ? "" : ",") << partialAt << "[0-" << partial << "]";
  return out.str();
}

// The first element whose rank is above `rank`: where a run of that rank
// goes so that the ranks stay in ascending order.
template <typename Get>
unsigned short PlaceOf(unsigned long long count, unsigned int rank, Get get) {
  unsigned short at = 0;
  while (at < count && get(at).rank < rank) ++at;
  return at;
}

TEST(RealExtents, FragmentedVolumeSurvivesThePoolsInGrubsOrder) {
  resizer::NewHandler scope;
  for (const unsigned int blockSize : {512u, 2048u}) {
    SCOPED_TRACE(blockSize);
    Testing::TempDir dir;
    const std::string src = dir.Join("src");
    // Sizes that end inside a sector, on a sector and on a block; one file
    // is left in one run.
    const std::string script = "set -e; mkdir -p " + Quote(src) + " && cd " + Quote(src) +
                               " && head -c 65536 /dev/urandom > a.bin && head -c 40000 /dev/urandom > b.bin"
                               " && head -c 99840 /dev/urandom > c.bin && head -c 30001 /dev/urandom > d.bin"
                               " && echo small > e.txt";
    ASSERT_EQ(Testing::RunShell(script), 0) << script;
    const std::string iso = MakeIso(dir, src, blockSize, "f");
    const std::string image = dir.Join("f.img");
    std::string line = "python3 " + Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR "/../normalise.py")) + " " +
                       Quote(iso) + " " + std::to_string(ApmStart(iso)) + " " + Quote(image) +
                       " --free 800 2>&1 && python3 " +
                       Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR "/fragment.py")) + " " + Quote(image) + " " +
                       std::to_string(blockSize) + " a.bin b.bin c.bin d.bin 2>&1";
    int status = 0;
    std::string text = Testing::Capture(line, &status);
    ASSERT_EQ(status, 0) << line << "\n" << text;

    auto disk = Testing::FileDisk::Open(image);
    auto p = Open(disk.get());
    p->ReadControlStructures(1, nullptr);
    std::vector<Fork> forks;
    std::vector<ForkRun> runs;
    ASSERT_NO_FATAL_FAILURE(ReadForks(*p, forks, runs));
    ASSERT_EQ(forks.size(), 10u);
    // Interleaved appends: the fragmented files are in several runs.
    EXPECT_GE(runs.size(), 4u * 4u);

    // Arrive in a random order among decoys that are deleted again, into
    // pools too small to hold a file's runs in one array.
    std::mt19937 random(blockSize);
    std::vector<ForkRun> arrivals = runs;
    std::shuffle(arrivals.begin(), arrivals.end(), random);
    DataPool<ForkRun, unsigned short> pool(3);
    ArrayOfPointers<ForkRun, unsigned char, FreePointers> pointers(2);
    auto poolAt = [&](unsigned short i) -> const ForkRun& { return pool.At(i); };
    auto pointerAt = [&](unsigned short i) -> const ForkRun& { return *pointers[static_cast<unsigned char>(i)]; };
    auto insert = [&](const ForkRun& r) {
      const unsigned short at = PlaceOf(pool.Size(), r.rank, poolAt);
      if (at == pool.Size()) {
        pool.Add(r);
      } else {
        pool.Split(at, r);
      }
      const unsigned short atPointer = PlaceOf(pointers.Count(), r.rank, pointerAt);
      ASSERT_EQ(at, atPointer);
      if (atPointer == pointers.Count()) {
        pointers.Add(new ForkRun(r));
      } else {
        pointers.Split(static_cast<unsigned char>(atPointer), new ForkRun(r));
      }
    };
    unsigned int decoys = 0;
    for (const ForkRun& r : arrivals) {
      ASSERT_NO_FATAL_FAILURE(insert(r));
      for (unsigned int d = random() % 3; d > 0; --d) {
        ASSERT_NO_FATAL_FAILURE(insert({static_cast<unsigned int>(random() % ((runs.size() + 1) * 1000)) | 1, 0,
                                        static_cast<unsigned int>(random()), 1}));
        ++decoys;
      }
      // Drop a decoy now and then, wherever it stands.
      if (random() % 2 == 0) {
        for (unsigned short i = 0; i < pool.Size(); ++i) {
          if (pool.At(i).fileId != 0) continue;
          ASSERT_EQ(pointers[static_cast<unsigned char>(i)]->fileId, 0u);
          pool.Delete(i);
          pointers.Delete(static_cast<unsigned char>(i));
          break;
        }
      }
    }
    EXPECT_GT(decoys, 0u);
    for (unsigned short i = 0; i < pool.Size();) {
      if (pool.At(i).fileId == 0) {
        pool.Delete(i);
        pointers.Delete(static_cast<unsigned char>(i));
      } else {
        ++i;
      }
    }
    ASSERT_NO_FATAL_FAILURE(ContainersTest::CheckPool(pool, runs));
    ASSERT_EQ(pointers.Count(), runs.size());
    for (unsigned char i = 0; i < pointers.Count(); ++i) ASSERT_EQ(*pointers[i], runs[i]) << "pointer " << +i;

    // The survivors, file by file, against grub's reading of the files.
    for (const Fork& f : forks) {
      std::vector<ForkRun> mine;
      for (unsigned short i = 0; i < pool.Size(); ++i)
        if (pool.At(i).fileId == f.fileId) mine.push_back(pool.At(i));
      if (!f.data) {
        EXPECT_EQ(f.logicalSize, 0u) << f.name << " has a resource fork";
        continue;
      }
      line = "grub-fstest " + Quote(image) + " blocklist " + Quote("/" + f.name) + " 2>&1";
      text = Testing::Capture(line, &status);
      ASSERT_NE(status, 127) << "grub-fstest (package grub-common) is missing";
      ASSERT_EQ(status, 0) << line << "\n" << text;
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      EXPECT_EQ(BlockList(mine, f.logicalSize, blockSize), text) << f.name;
      if (f.name != "e.txt") {
        EXPECT_GE(mine.size(), f.name == "a.bin" || f.name == "c.bin" ? 8u : 4u) << f.name;
      }
      line = "grub-fstest " + Quote(image) + " cmp " + Quote("/" + f.name) + " " + Quote(src + "/" + f.name) + " 2>&1";
      text = Testing::Capture(line, &status);
      EXPECT_EQ(status, 0) << line << "\n" << text;
    }
  }
}

}  // namespace
