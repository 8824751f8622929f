// Deduplicating (hybrid) images: insertion into the builder's digest set
// from 1 and 8 threads, and the commit of one partition whose content
// repeats (every chunk is digested, a quarter of them stored) on 1 and 8
// compression workers, into an archive that discards its bytes.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROM_TESTS=OFF -DKESTROM_BENCH=ON
//   cmake --build build/bench --target hybrid_bench && build/bench/bench/hybrid_bench

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "bench/resizer/backup/memory_snapshot.h"
#include "common/pipeline/job_queue.h"
#include "fdisk/ver2c/snapshot_volume.h"
#include "file/file.h"
#include "resizer/backup/hybrid_image_builder.h"
#include "testing/test_processor.h"

namespace {

constexpr unsigned long long kSectors = (128ull << 20) / 512;

std::vector<unsigned char>& Content() {
  static std::vector<unsigned char> data = [] {
    std::vector<unsigned char> d =
        BenchBackup::DiskLikeContent(kSectors * 512, "kestrom hybrid image commit payload 0123456789 ");
    // Every chunk's content comes four times.
    constexpr std::size_t kChunk = 262144;
    for (std::size_t at = kChunk; at + kChunk <= d.size(); at += kChunk)
      if ((at / kChunk) % 4 != 0) std::memcpy(d.data() + at, d.data() + at - kChunk, kChunk);
    return d;
  }();
  return data;
}

using BenchBackup::MemorySnapshot;

using BenchBackup::NullFile;

using Processor = Testing::TestProcessor<14>;

void BM_DigestSetInsert(benchmark::State& state) {
  const unsigned int threads = static_cast<unsigned int>(state.range(0));
  constexpr unsigned int kPerThread = 1 << 16;
  for (auto _ : state) {
    bool ok = false;
    resizer::HybridImageBuilder builder(new NullFile(), ok);
    std::vector<std::thread> workers;
    for (unsigned int t = 0; t < threads; ++t) {
      workers.emplace_back([&builder, t] {
        std::mt19937_64 rng(t);
        for (unsigned int i = 0; i < kPerThread; ++i) {
          resizer::HybridImageBuilder::HashItem item{};
          // One digest in eight is another thread's too.
          const unsigned long long a = i % 8 == 0 ? i : rng();
          const unsigned long long b = i % 8 == 0 ? 0 : rng();
          std::memcpy(item.digest, &a, 8);
          std::memcpy(item.digest + 8, &b, 8);
          bool inserted = false;
          benchmark::DoNotOptimize(builder.InsertHash(item, inserted));
        }
      });
    }
    for (std::thread& w : workers) w.join();
  }
  state.SetItemsProcessed(static_cast<long long>(state.iterations() * threads * kPerThread));
}
BENCHMARK(BM_DigestSetInsert)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HybridCommit(benchmark::State& state) {
  Common::SetProcessorCountForTesting(static_cast<unsigned int>(state.range(0)));
  (void)Content();
  Processor::Installer installer;
  Testing::TestProcessorScript& script = Processor::Script();
  script.blockSectors = 8;
  script.blockCount = kSectors / 8;
  script.used.assign(kSectors / 8, true);
  script.ranges = {0};
  for (auto _ : state) {
    BackupImageBuilder* builder = nullptr;
    if (BackupImageBuilder::Create(new NullFile(), builder).Failed()) state.SkipWithError("create");
    BackupImageBuilderBase::Parameters p;
    builder->GetParameters(p);
    p.compression = static_cast<compression_algorithm>(3);
    p.hybrid = 1;
    builder->SetParameters(p);
    PartitionParameters partition;
    partition.SectorSize = 512;
    partition.Size = kSectors;
    partition.FSSize = kSectors;
    partition.FSType = static_cast<fs_type>(14);
    partition.BlockSize = 8;
    partition.BlockCount = kSectors / 8;
    ExtraPartitionParameters extra;
    builder->BackupPartition(1, new MemorySnapshot(Content()), partition, extra, false);
    if (builder->CommitBackup(nullptr, nullptr, nullptr).Failed()) state.SkipWithError("commit");
    delete builder;
  }
  state.SetBytesProcessed(static_cast<long long>(state.iterations() * kSectors * 512));
  Common::SetProcessorCountForTesting(0);
}
BENCHMARK(BM_HybridCommit)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
