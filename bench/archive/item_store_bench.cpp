// The item store's path index: 1,000,000 items inserted in random order,
// looked up by path and walked in path order, beside `sort` of the same
// keys (one path a line, LC_ALL=C). Nothing is asserted.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "archive/item_store.h"
#include "archive/temp_path.h"
#include "common/text.h"

namespace {

constexpr std::size_t kItems = 1000000;

std::string g_directory;
Common::WString InDirectory(const Common::WString& name) { return Common::Utf8ToWString(g_directory + "/") + name; }

std::vector<std::string> Paths() {
  std::vector<std::string> out;
  out.reserve(kItems);
  for (std::size_t i = 0; i < kItems; ++i)
    out.push_back("/dir " + std::to_string(i / 1000) + "/file-" + std::to_string(i % 1000) + ".dat");
  std::mt19937 random(1);
  std::shuffle(out.begin(), out.end(), random);
  return out;
}

void InsertLookUpWalk(benchmark::State& state) {
  const std::vector<std::string> paths = Paths();
  for (auto _ : state) {
    auto* store = new Archive::Header::DataBaseTreeHolder();
    auto root = std::make_shared<Archive::Header::Item>(FILE_TYPE_UNKNOWN_DRIVE);
    store->InsertItem(Common::WString(), root);
    auto start = std::chrono::steady_clock::now();
    for (const std::string& path : paths) {
      auto item = std::make_shared<Archive::Header::Item>(static_cast<file_type>(0));
      store->InsertItem(Common::Utf8ToWString(path), item);
    }
    auto inserted = std::chrono::steady_clock::now();
    std::size_t found = 0;
    for (const std::string& path : paths) found += store->Get(Common::Utf8ToWString(path)) ? 1 : 0;
    auto looked = std::chrono::steady_clock::now();
    std::size_t walked = 0;
    for (auto it = store->Begin(); it.IsValid(); ++it) walked += *it ? 1 : 0;
    auto done = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(found + walked);
    using Ms = std::chrono::duration<double, std::milli>;
    state.counters["insert_ms"] = Ms(inserted - start).count();
    state.counters["lookup_ms"] = Ms(looked - inserted).count();
    state.counters["walk_ms"] = Ms(done - looked).count();
    root.reset();  // deletes the store and its files
  }
}

void SortOfTheSameKeys(benchmark::State& state) {
  const std::vector<std::string> paths = Paths();
  const std::string file = g_directory + "/keys.txt";
  if (FILE* out = std::fopen(file.c_str(), "w")) {
    for (const std::string& path : paths) std::fprintf(out, "%s\n", path.c_str());
    std::fclose(out);
  }
  const std::string command = "LC_ALL=C sort '" + file + "' > /dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
  ::unlink(file.c_str());
}

BENCHMARK(InsertLookUpWalk)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(SortOfTheSameKeys)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/kestrom-item-store-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  g_directory = pattern;
  Archive::SetArchiveGetTempFilePathCallback(&InDirectory, true);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::system(("rm -rf '" + g_directory + "'").c_str());
  return 0;
}
