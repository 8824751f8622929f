// Chunk compression throughput of the image writer's codec on 1, 2, 4 and 8
// worker threads, against one `gzip -1` process over the same data.
//
//   bench/resizer/build.sh <build dir>   then   <build dir>/bench/chunk_compression_bench
//
// Options after the benchmark flags: --chunk=<KiB> (64), --mib=<data MiB>
// (64), --code=<compression code> (3: zlib level 1).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "resizer/compressor.h"
#include "resizer/job_queue.h"

namespace {

size_t g_chunkBytes = 64 << 10;
size_t g_dataBytes = 64 << 20;
int g_code = 3;
std::vector<unsigned char> g_data;
std::map<int, double> g_seconds;  // threads -> best wall time of one pass
double g_gzipSeconds = 0;

// Disk-like content: runs of zeros, repeated text and random blocks.
void MakeData() {
  g_data.resize(g_dataBytes);
  std::mt19937_64 rng(42);
  static const char text[] = "kestrom sector image chunk payload 0123456789 ";
  for (size_t block = 0; block < g_dataBytes / 4096; ++block) {
    unsigned char* p = g_data.data() + block * 4096;
    switch (rng() % 4) {
      case 0:
        std::memset(p, 0, 4096);
        break;
      case 1:
        for (size_t i = 0; i < 4096; ++i) p[i] = static_cast<unsigned char>(text[(i + block) % (sizeof text - 1)]);
        break;
      case 2:
        for (size_t i = 0; i < 4096; i += 8) {
          const unsigned long long v = rng() & 0x0F0F0F0F0F0F0F0Full;
          std::memcpy(p + i, &v, 8);
        }
        break;
      default:
        for (size_t i = 0; i < 4096; i += 8) {
          const unsigned long long v = rng();
          std::memcpy(p + i, &v, 8);
        }
    }
  }
}

struct ChunkJob {
  size_t index;
};

std::atomic<unsigned long long> g_outBytes{0};

// One codec per worker, as in the image writer.
class CompressWorker : public resizer::JobQueue::Thread {
 public:
  CompressWorker()
      : m_codec(resizer::CreateCompressor(static_cast<compression_algorithm>(g_code))),
        m_out(m_codec->MaxOutputSize(g_chunkBytes)) {}
  void Process(void* job) override {
    std::unique_ptr<ChunkJob> chunk(static_cast<ChunkJob*>(job));
    const size_t begin = chunk->index * g_chunkBytes;
    const size_t n = std::min(g_chunkBytes, g_data.size() - begin);
    g_outBytes += m_codec->Process(g_data.data() + begin, n, m_out.data(), m_out.size());
  }
  void Recycle(void* job) override { delete static_cast<ChunkJob*>(job); }
  Thread* Clone() const override { return new CompressWorker(); }

 private:
  std::unique_ptr<resizer::Compressor> m_codec;
  std::vector<unsigned char> m_out;
};

void BM_ChunkCompression(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  resizer::SetProcessorCountForTesting(static_cast<unsigned int>(threads));
  const size_t chunks = (g_data.size() + g_chunkBytes - 1) / g_chunkBytes;
  double best = 1e30;
  for (auto _ : state) {
    g_outBytes = 0;
    const auto start = std::chrono::steady_clock::now();
    resizer::JobQueue queue(new CompressWorker(), static_cast<unsigned int>(2 * threads + 2));
    for (size_t c = 0; c < chunks; ++c) queue.NewJob(new ChunkJob{c});
    queue.DoFinish(true);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, seconds);
    state.SetIterationTime(seconds);
  }
  resizer::SetProcessorCountForTesting(0);
  g_seconds[threads] = best;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_data.size()));
  state.counters["ratio_out_in"] = static_cast<double>(g_outBytes.load()) / static_cast<double>(g_data.size());
}

void BM_GzipOneProcess(benchmark::State& state) {
  char path[] = "/tmp/kestrom-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  FILE* f = fdopen(fd, "wb");
  std::fwrite(g_data.data(), 1, g_data.size(), f);
  std::fclose(f);
  const std::string command = std::string("gzip -1 -c ") + path + " > /dev/null";
  double best = 1e30;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("gzip failed");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, seconds);
    state.SetIterationTime(seconds);
  }
  std::remove(path);
  g_gzipSeconds = best;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_data.size()));
}

BENCHMARK(BM_GzipOneProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ChunkCompression)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--chunk=", 8) == 0) g_chunkBytes = std::strtoul(argv[i] + 8, nullptr, 10) << 10;
    if (std::strncmp(argv[i], "--mib=", 6) == 0) g_dataBytes = std::strtoul(argv[i] + 6, nullptr, 10) << 20;
    if (std::strncmp(argv[i], "--code=", 7) == 0) g_code = std::atoi(argv[i] + 7);
  }
  if (g_chunkBytes == 0 || g_dataBytes == 0) return 2;
  MakeData();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nchunk %zu KiB, %zu MiB, code %d\n", g_chunkBytes >> 10, g_dataBytes >> 20, g_code);
  for (const auto& [threads, seconds] : g_seconds) {
    const double mbps = static_cast<double>(g_dataBytes) / seconds / 1e6;
    std::printf("%d thread(s): %8.1f MB/s, %.2f x one gzip -1 process\n", threads, mbps,
                g_gzipSeconds > 0 ? g_gzipSeconds / seconds : 0.0);
  }
  if (g_gzipSeconds > 0)
    std::printf("gzip -1:      %8.1f MB/s\n", static_cast<double>(g_dataBytes) / g_gzipSeconds / 1e6);
  return 0;
}
