// One FAT folder filled with many long names through the driver (FAT12,
// FAT16 and FAT32 volumes kept in memory, the names made in a subfolder),
// beside mcopy copying as many empty files of those names into one folder
// of an image file. A fill whose time grows with the square of
// the entries shows as a ratio that climbs with the count. Nothing is
// asserted.
//
//   bench/run.sh fat_fill_bench      (needs mkfs.fat, mmd and mcopy)

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/file/filesys/memory_volume.h"
#include "common/text.h"
#include "file/filesys/fat/fat_driver.h"

namespace {

constexpr unsigned int kSector = BenchFilesys::MemoryVolume::kSector;
constexpr unsigned long long kVolumeBytes = 64ull << 20;

std::string Scratch() {
  const char* at = std::getenv("KESTROM_BENCH_SCRATCH");
  return at != nullptr ? at : "/tmp";
}

std::basic_string<unsigned short> W(const std::string& text) { return Common::Utf8ToWString(text); }

// Sectors per cluster that keep the 64 MiB volume in its width's bounds.
const char* ClusterSectors(int bits) { return bits == 12 ? "64" : bits == 16 ? "4" : "1"; }

std::string Name(long long i) { return "A file with a long name number " + std::to_string(i) + ".txt"; }

// An empty volume of `bits`, made by mkfs.fat once per width.
std::vector<unsigned char> EmptyVolume(int bits) {
  const std::string image = Scratch() + "/kestrom_fat_fill_bench_" + std::to_string(bits) + ".img";
  const std::string command = "rm -f " + image + " && truncate -s 64M " + image + " && mkfs.fat -F " +
                              std::to_string(bits) + " -S 512 -s " + ClusterSectors(bits) + " " + image +
                              " >/dev/null && mmd -i " + image + " ::fill";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "mkfs.fat or mmd failed\n");
  std::vector<unsigned char> bytes(kVolumeBytes);
  std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  std::remove(image.c_str());
  return bytes;
}

// Arguments: FAT width, entries.
void FillOneFolderThroughTheDriver(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const long long count = state.range(1);
  const std::vector<unsigned char> empty = EmptyVolume(bits);
  for (auto _ : state) {
    state.PauseTiming();
    BenchFilesys::MemoryVolume disk(empty);
    auto* fat = new FATDriver(&disk, 0, kVolumeBytes / kSector, 1, nullptr, nullptr, 0);
    fat->AddRef();
    state.ResumeTiming();
    {
      std::unique_ptr<rio_dir> root(fat->GetRootDir());
      std::unique_ptr<rio_dir> folder(root->OpenDir(W("fill").c_str()));
      for (long long i = 0; i < count; ++i) {
        std::unique_ptr<rio_file> file(folder->Create(W(Name(i)).c_str(), false, nullptr));
        benchmark::DoNotOptimize(file.get());
      }
    }
    fat->Flush();
    state.PauseTiming();
    fat->Release();
    state.ResumeTiming();
  }
  state.counters["entries"] = static_cast<double>(count);
}
BENCHMARK(FillOneFolderThroughTheDriver)
    ->ArgsProduct({{12, 16, 32}, {1000, 4000, 13000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// mcopy of the same names (empty files) into one folder of an image file:
// the reference, at the smallest count only (it took 28 s for 1,000 names
// on a loaded machine, and grows faster than the count).
void FillOneFolderWithMcopy(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const long long count = state.range(1);
  const std::string source = Scratch() + "/kestrom_fat_fill_bench_src";
  const std::string image = Scratch() + "/kestrom_fat_fill_bench_m.img";
  const std::string make = "rm -rf " + source + " && mkdir -p " + source + " && cd " + source + " && for i in $(seq 0 " +
                           std::to_string(count - 1) + "); do : > \"A file with a long name number $i.txt\"; done";
  if (std::system(make.c_str()) != 0) std::fprintf(stderr, "making the names failed\n");
  for (auto _ : state) {
    state.PauseTiming();
    const std::string fresh = "rm -f " + image + " && truncate -s 64M " + image + " && mkfs.fat -F " +
                              std::to_string(bits) + " -S 512 -s " + ClusterSectors(bits) + " " + image +
                              " >/dev/null && mmd -i " + image + " ::fill";
    if (std::system(fresh.c_str()) != 0) std::fprintf(stderr, "mkfs.fat failed\n");
    state.ResumeTiming();
    const int status = std::system(("MTOOLS_SKIP_CHECK=1 mcopy -i " + image + " " + source + "/* ::fill/").c_str());
    benchmark::DoNotOptimize(status);
  }
  const int removed = std::system(("rm -rf " + source + " " + image).c_str());
  benchmark::DoNotOptimize(removed);
  state.counters["entries"] = static_cast<double>(count);
}
BENCHMARK(FillOneFolderWithMcopy)
    ->ArgsProduct({{12, 16, 32}, {1000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
