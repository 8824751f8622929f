// 100,000 catalog records inserted in random key order into an empty tree
// of 4 KiB nodes with the editor's 8 cache slots, then deleted in another
// random order; the tree file is a byte vector (the test owner), so this
// measures the editor, its cache and the owner's searches, not the disk.
// Counters: the nodes the tree reached and the flushes the edits forced.
//
//   bench/run.sh btree_edit_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "resizer/errors.h"
#include "tests/resizer/hfsplus/btree_test_owner.h"

namespace {

using kestrom_test_btree::EmptyTreeFile;
using kestrom_test_btree::TestCatalogTree;

std::vector<unsigned char> Key(unsigned int i) {
  const std::string name = "file-" + std::to_string(i * 2654435761u % 1000003u) + "-" + std::to_string(i);
  std::vector<unsigned char> k(8 + 2 * name.size());
  Common::StoreBE16(k.data(), static_cast<unsigned short>(6 + 2 * name.size()));
  Common::StoreBE32(k.data() + 2, 16);
  Common::StoreBE16(k.data() + 6, static_cast<unsigned short>(name.size()));
  for (std::size_t c = 0; c < name.size(); ++c) Common::StoreBE16(k.data() + 8 + 2 * c, static_cast<unsigned char>(name[c]));
  return k;
}

void InsertThenDelete(benchmark::State& state) {
  const auto count = static_cast<unsigned int>(state.range(0));
  std::vector<std::vector<unsigned char>> keys;
  for (unsigned int i = 0; i < count; ++i) keys.push_back(Key(i));
  std::mt19937 random(148);
  std::vector<unsigned char> data(86, 0x5A);
  unsigned int nodes = 0, flushes = 0;
  for (auto _ : state) {
    resizer::NewHandler scope;
    std::vector<unsigned char> file = EmptyTreeFile(4096, 16);
    TestCatalogTree tree(file, 4096, 8, 1024);
    std::shuffle(keys.begin(), keys.end(), random);
    for (const auto& k : keys)
      tree.AddRecord(k.data(), static_cast<unsigned short>(k.size()), data.data(), static_cast<unsigned short>(data.size()), 1);
    nodes = tree.TotalNodes();
    std::shuffle(keys.begin(), keys.end(), random);
    for (const auto& k : keys) {
      auto p = tree.FindPositionByKey(k.data(), static_cast<unsigned short>(k.size()), 1);
      tree.DeleteRecord(k.data(), static_cast<unsigned short>(k.size()), p);
    }
    tree.Flush();
    flushes = tree.flushes;
    benchmark::DoNotOptimize(file.data());
  }
  state.counters["nodes"] = nodes;
  state.counters["flushes"] = flushes;
}

}  // namespace

BENCHMARK(InsertThenDelete)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
