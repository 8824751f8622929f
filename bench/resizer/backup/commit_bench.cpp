// Commit throughput of the sequential image builder: one partition of
// disk-like content, stored sector by sector, committed into an archive
// that discards its bytes, on 1, 2, 4 and 8 compression workers.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROM_TESTS=OFF -DKESTROM_BENCH=ON
//   cmake --build build/bench --target commit_bench && build/bench/bench/commit_bench

#include <benchmark/benchmark.h>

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
    return BenchBackup::DiskLikeContent(kSectors * 512, "kestrom sector image commit payload 0123456789 ");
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
