// The drivers' block cache over a disk in memory: metadata reads that hit
// cached runs (a working set within and beyond the 4 MiB budget), and bulk
// no-cache reads around a few cached runs. Nothing is asserted.
//
//   bench/run.sh block_cache_bench

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/file/filesys/memory_volume.h"
#include "testing/filesys_toy_driver.h"

namespace {

constexpr unsigned int kSector = 512;

// `sectors` sectors of 0x5A in memory.
BenchFilesys::MemoryVolume BenchDisk(unsigned long long sectors) {
  return BenchFilesys::MemoryVolume(std::vector<unsigned char>(sectors * kSector, 0x5A));
}

// Runs of 8 sectors (a 4 KiB cluster) read round-robin over `runs` runs:
// up to 897 fit into the budget; beyond, a round-robin walk evicts on every
// read.
void CachedMetadataReads(benchmark::State& state) {
  const auto runs = static_cast<unsigned long long>(state.range(0));
  BenchFilesys::MemoryVolume disk = BenchDisk(runs * 8 + 8);
  Testing::BareDriver driver(&disk, 0, runs * 8 + 8, 1);
  unsigned long long next = 0;
  unsigned long long sum = 0;
  for (auto _ : state) {
    FileSystemDriver::Buffer b = driver.GetBuffer(next * 8, 8, false);
    sum += b.Data()[17];
    next = next + 1 == runs ? 0 : next + 1;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<long long>(state.iterations()));
}
BENCHMARK(CachedMetadataReads)->Arg(64)->Arg(800)->Arg(2000);

// 1 MiB no-cache reads over a volume with `cached` runs of 8 sectors spread
// through it (each splits a read into two disk calls and a copy).
void NoCacheBulkReads(benchmark::State& state) {
  const auto cached = static_cast<unsigned long long>(state.range(0));
  constexpr unsigned long long kVolume = 64ull << 20;
  constexpr unsigned long long kRead = 1ull << 20;
  BenchFilesys::MemoryVolume disk = BenchDisk(kVolume / kSector);
  Testing::BareDriver driver(&disk, 0, kVolume / kSector, 2);
  for (unsigned long long i = 0; i < cached; ++i) driver.GetBuffer(i * (kVolume / kSector / cached), 8, false);
  std::unique_ptr<unsigned char[]> block(new unsigned char[kRead + kSector]);
  unsigned char* out = block.get() + (kSector - reinterpret_cast<std::uintptr_t>(block.get()) % kSector) % kSector;
  unsigned long long at = 0;
  for (auto _ : state) {
    driver.ReadNoCacheAligned(out, at, kRead / kSector);
    at = (at + kRead / kSector) % (kVolume / kSector);
  }
  state.SetBytesProcessed(static_cast<long long>(state.iterations() * kRead));
}
BENCHMARK(NoCacheBulkReads)->Arg(0)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
