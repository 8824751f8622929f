// Commit throughput of the sequential image builder: one partition of
// disk-like content, stored sector by sector, committed into an archive
// that discards its bytes, on 1, 2, 4 and 8 compression workers.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROM_TESTS=OFF -DKESTROM_BENCH=ON
//   cmake --build build/bench --target commit_bench && build/bench/bench/commit_bench

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "bench/resizer/backup/memory_snapshot.h"
#include "common/pipeline/job_queue.h"
#include "fdisk/ver2c/snapshot_volume.h"
#include "file/file.h"
#include "resizer/backup/backup_image_builder.h"

namespace {

constexpr unsigned long long kSectors = (128ull << 20) / 512;

std::vector<unsigned char>& Content() {
  static std::vector<unsigned char> data = [] {
    std::vector<unsigned char> d(kSectors * 512);
    std::mt19937_64 rng(7);
    static const char text[] = "kestrom sector image commit payload 0123456789 ";
    for (std::size_t block = 0; block < d.size() / 4096; ++block) {
      unsigned char* p = d.data() + block * 4096;
      switch (rng() % 4) {
        case 0:
          break;  // zeros
        case 1:
          for (int i = 0; i < 4096; ++i) p[i] = static_cast<unsigned char>(text[i % (sizeof text - 1)]);
          break;
        default:
          for (int i = 0; i < 4096; i += 8) {
            const unsigned long long v = rng();
            std::memcpy(p + i, &v, 8);
          }
      }
    }
    return d;
  }();
  return data;
}

using BenchBackup::MemorySnapshot;

using BenchBackup::NullFile;

void BM_Commit(benchmark::State& state) {
  Common::SetProcessorCountForTesting(static_cast<unsigned int>(state.range(0)));
  (void)Content();
  for (auto _ : state) {
    BackupImageBuilder* builder = nullptr;
    if (BackupImageBuilder::Create(new NullFile(), builder).Failed()) state.SkipWithError("create");
    BackupImageBuilderBase::Parameters p;
    builder->GetParameters(p);
    p.compression = static_cast<compression_algorithm>(3);
    builder->SetParameters(p);
    PartitionParameters partition;
    partition.SectorSize = 512;
    partition.Size = kSectors;
    partition.BlockSize = 8;
    ExtraPartitionParameters extra;
    builder->BackupPartition(1, new MemorySnapshot(Content()), partition, extra, false);
    if (builder->CommitBackup(nullptr, nullptr, nullptr).Failed()) state.SkipWithError("commit");
    delete builder;
  }
  state.SetBytesProcessed(static_cast<long long>(state.iterations() * kSectors * 512));
  Common::SetProcessorCountForTesting(0);
}
BENCHMARK(BM_Commit)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
