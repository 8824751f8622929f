// Chunk reading through the read cache: 64 MiB of content (text of
// numbers and lines, and random bytes, as /usr/bin-like data compresses)
// written as 1 MiB chunks of each stream type by the synchronous chunk
// writer, read back whole through Archive::CachedFile and the chunk reader
// from a file in /tmp, beside `pigz -dc` of the same content compressed by
// pigz at the same level. Nothing is asserted.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "archive/read_cache.h"
#include "archive/reader.h"
#include "archive/temp_file.h"
#include "archive/writer.h"
#include "common/text.h"
#include "file/unix/posix_dir.h"

namespace {

constexpr std::size_t kContent = 64u << 20;
constexpr std::size_t kChunk = 1u << 20;
constexpr CompressionLevel kLevel = 7;  // zlib level 6, pigz's default

std::string g_directory;

std::string Content() {
  std::string out;
  out.reserve(kContent);
  std::mt19937_64 random(186);
  while (out.size() < kContent) {
    if ((out.size() / kChunk) % 4 == 3) {
      for (int i = 0; i < 8192; ++i) {
        const std::uint64_t v = random();
        out.append(reinterpret_cast<const char*>(&v), 8);
      }
    } else {
      for (int i = 0; i < 4096; ++i) out += std::to_string(random() % 1000000) + " line of text " + std::to_string(i) + "\n";
    }
  }
  out.resize(kContent);
  return out;
}

// Writes the content as chunks, ids cycling over the three stream types.
bool WriteArchive(const std::string& content, const std::string& path) {
  std::unique_ptr<rio_file> file;
  if (Archive::Utility::CreateExclusiveFile(path, file).Failed()) return false;
  Archive::RawFileWriter raw(file.get());
  Archive::WriterImpl writer(&raw, kLevel);
  const char ids[] = {'e', 'l', 'm'};
  for (std::size_t at = 0, n = 0; at < content.size(); at += kChunk, ++n) {
    std::unique_ptr<Archive::FileWriter> chunk;
    if (writer.CreateChunk(chunk, ids[n % 3], Archive::OffsetSetter()).Failed()) return false;
    for (std::size_t off = 0; off < kChunk && at + off < content.size(); off += 65536) {
      auto block = chunk->CreateRawData(65536);
      std::memcpy(block->Data(), content.data() + at + off, 65536);
      chunk->Write(std::move(block));
    }
    if (chunk->Close().Failed()) return false;
  }
  return true;
}

// Made once: the archive of chunks, the content and pigz's file of it.
bool g_prepared = false;

void Prepare() {
  const std::string content = Content();
  if (!WriteArchive(content, g_directory + "/chunks.kaf")) return;
  FILE* out = std::fopen((g_directory + "/content").c_str(), "wb");
  if (!out) return;
  std::fwrite(content.data(), 1, content.size(), out);
  std::fclose(out);
  if (std::system("command -v pigz >/dev/null") == 0)
    std::system(("pigz -6 -k '" + g_directory + "/content'").c_str());
  g_prepared = true;
}

void ChunkReadThroughCache(benchmark::State& state) {
  const std::string path = g_directory + "/chunks.kaf";
  if (!g_prepared) {
    state.SkipWithError("the chunk writer failed");
    return;
  }
  std::unique_ptr<ri_file> file(OSFiles()->OpenI(Common::Utf8ToWString(path).c_str(), true));
  if (!file) {
    state.SkipWithError("the archive cannot be opened");
    return;
  }
  std::string buffer(1 << 16, '\0');
  for (auto _ : state) {
    Archive::CachedFile cache(file.get(), nullptr);
    auto reader = Archive::CreateReader(&cache, 0);
    std::size_t total = 0;
    for (;;) {
      char id = 0;
      std::unique_ptr<ri_file> chunk(reader->NextChunk(id));
      if (!chunk) break;
      for (;;) {
        unsigned long got = 0;
        chunk->Read(buffer.data(), static_cast<unsigned long>(buffer.size()), got);
        total += got;
        if (got == 0) break;
      }
    }
    benchmark::DoNotOptimize(total);
    if (total != kContent) state.SkipWithError("the chunks did not read back whole");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kContent));
}

void PigzOfTheSameContent(benchmark::State& state) {
  if (std::system("command -v pigz >/dev/null") != 0) {
    state.SkipWithError("pigz is not installed (scripts/install-deps --bench)");
    return;
  }
  const std::string packed = g_directory + "/content.gz";
  const std::string command = "pigz -dc '" + packed + "' > /dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kContent));
}

BENCHMARK(ChunkReadThroughCache)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(PigzOfTheSameContent)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/kestrom-chunk-read-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  g_directory = pattern;
  Prepare();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::system(("rm -rf '" + g_directory + "'").c_str());
  return 0;
}
