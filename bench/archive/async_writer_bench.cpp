// Write throughput of the file archive's chunk writers: the files of a
// NUL-separated list (KESTROM_ARCHIVE_BENCH_LIST, default /usr/share/doc's),
// read once before the runs so that they come from the page cache (and not
// kept, so that peak memory is the writer's), written as one chunk each
// into a file that only
// counts, by the synchronous writer and by the asynchronous one on as many
// processors as the process may use (run it under taskset to choose them;
// bench/archive/async_writer.sh does, beside pigz). Nothing is asserted.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/async_writer.h"
#include "common/thread.h"

namespace {

// Counts what is written and keeps none of it.
class CountingFile : public o_file {
 public:
  void Write(const void*, unsigned long size, unsigned long& done) override {
    done = size;
    bytes += size;
  }
  unsigned long long bytes = 0;
};

std::vector<std::string> g_names;
unsigned long long g_total = 0;

void Load() {
  const char* list = std::getenv("KESTROM_ARCHIVE_BENCH_LIST");
  std::string command = list ? std::string("cat '") + list + "'" : "find /usr/share/doc -type f -print0";
  FILE* names = ::popen(command.c_str(), "r");
  if (!names) return;
  std::string name;
  for (int c; (c = std::fgetc(names)) != EOF;) {
    if (c != 0) {
      name.push_back(static_cast<char>(c));
      continue;
    }
    if (FILE* f = std::fopen(name.c_str(), "rb")) {
      char buffer[65536];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) g_total += n;
      std::fclose(f);
      g_names.push_back(name);
    }
    name.clear();
  }
  ::pclose(names);
}

void WriteAll(Archive::Writer& writer) {
  for (std::size_t i = 0; i < g_names.size(); ++i) {
    std::unique_ptr<Archive::FileWriter> chunk;
    if (writer.CreateChunk(chunk, i % 2 == 0 ? 4 : 'l', Archive::OffsetSetter()).Failed()) return;
    FILE* f = std::fopen(g_names[i].c_str(), "rb");
    if (!f) continue;
    for (;;) {
      auto block = chunk->CreateRawData(65536);
      const std::size_t n = std::fread(block->Data(), 1, 65536, f);
      if (n == 0) break;
      block->length = n;
      chunk->Write(std::move(block));
    }
    std::fclose(f);
  }
  (void)writer.Flush(false);
}

void Synchronous(benchmark::State& state) {
  for (auto _ : state) {
    CountingFile file;
    Archive::RawFileWriter raw(&file);
    Archive::WriterImpl writer(&raw, static_cast<CompressionLevel>(state.range(0)));
    WriteAll(writer);
    state.counters["out/in"] = static_cast<double>(file.bytes) / static_cast<double>(g_total ? g_total : 1);
  }
  state.SetBytesProcessed(static_cast<long long>(state.iterations() * g_total));
}

void Asynchronous(benchmark::State& state) {
  for (auto _ : state) {
    CountingFile file;
    auto writer = Archive::CreateAsyncWriter(&file, nullptr, static_cast<CompressionLevel>(state.range(0)));
    WriteAll(*writer);
    writer.reset();
    state.counters["out/in"] = static_cast<double>(file.bytes) / static_cast<double>(g_total ? g_total : 1);
  }
  state.counters["processors"] = Common::GetNumberOfProcessors();
  state.SetBytesProcessed(static_cast<long long>(state.iterations() * g_total));
}

// Levels: stored, zlib 3, zlib 9 and the fast compressor of block data.
BENCHMARK(Synchronous)->Arg(0)->Arg(4)->Arg(10)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(Asynchronous)->Arg(0)->Arg(4)->Arg(10)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Load();
  std::fprintf(stderr, "%zu files, %llu bytes\n", g_names.size(), g_total);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
