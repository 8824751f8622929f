// The FAT driver's file path: a 64 MiB file written and read back through
// the driver on a FAT32 volume that mkfs.fat made (kept in memory), beside
// mcopy writing and reading the same bytes on an image file (2 KiB clusters:
// mtools wants FAT32 to have 65,525 clusters or more). Nothing is
// asserted.
//
//   bench/run.sh fat_file_bench      (needs mkfs.fat and mcopy)

#include <benchmark/benchmark.h>

#include <chrono>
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

constexpr unsigned int kSector = 512;
constexpr unsigned long long kVolumeBytes = 256ull << 20;
constexpr unsigned long kFileBytes = 64ul << 20;
constexpr unsigned long kChunk = 1ul << 20;

const std::string& Image() {
  static const std::string path = [] {
    const std::string image = "/tmp/kestrom_fat_file_bench.img";
    const std::string command = "rm -f " + image + " && truncate -s 256M " + image + " && mkfs.fat -F 32 -S 512 -s 4 " +
                                image + " >/dev/null";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "mkfs.fat failed\n");
    return image;
  }();
  return path;
}

// The image mkfs.fat made, read into memory.
BenchFilesys::MemoryVolume ImageVolume() {
  std::vector<unsigned char> bytes(kVolumeBytes);
  std::ifstream in(Image(), std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return BenchFilesys::MemoryVolume(std::move(bytes));
}

// Writes the file in 1 MiB pieces from sector-aligned memory, flushes, then
// reads it back the same way.
void DriverWriteThenRead(benchmark::State& state) {
  void* raw = std::aligned_alloc(4096, kChunk);
  std::memset(raw, 0x6B, kChunk);
  for (auto _ : state) {
    state.PauseTiming();
    BenchFilesys::MemoryVolume disk = ImageVolume();
    auto* fat = new FATDriver(&disk, 0, kVolumeBytes / kSector, 1, nullptr, nullptr, 0);
    fat->AddRef();
    auto* root = static_cast<FATDriver::FATDirectory*>(fat->GetDirectoryObject(0u));
    state.ResumeTiming();
    std::unique_ptr<FileSystemDriver::FileObject> file(root->Create(Common::ToWString(u"big.bin")));
    for (unsigned long at = 0; at < kFileBytes; at += kChunk) {
      unsigned long done = 0;
      file->Write(raw, at, kChunk, done);
    }
    file->Flush();
    fat->Flush();
    for (unsigned long at = 0; at < kFileBytes; at += kChunk) {
      unsigned long done = 0;
      file->Read(raw, at, kChunk, done);
      benchmark::DoNotOptimize(done);
    }
    file.reset();
    state.PauseTiming();
    fat->Release();
    state.ResumeTiming();
  }
  std::free(raw);
  state.SetBytesProcessed(static_cast<long long>(state.iterations()) * 2 * kFileBytes);
}
BENCHMARK(DriverWriteThenRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// mcopy of the same bytes into a copy of the image and out again.
void McopyWriteThenRead(benchmark::State& state) {
  const std::string source = "/tmp/kestrom_fat_file_bench.src";
  if (std::system(("head -c 67108864 /dev/zero | tr '\\0' 'k' > " + source).c_str()) != 0)
    std::fprintf(stderr, "no source file\n");
  for (auto _ : state) {
    state.PauseTiming();
    if (std::system(("cp " + Image() + " " + Image() + ".work").c_str()) != 0) std::fprintf(stderr, "cp failed\n");
    state.ResumeTiming();
    const int in = std::system(("MTOOLS_SKIP_CHECK=1 mcopy -i " + Image() + ".work " + source + " ::/big.bin").c_str());
    const int out =
        std::system(("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + Image() + ".work ::/big.bin " + source + ".out").c_str());
    benchmark::DoNotOptimize(in + out);
  }
  if (std::system(("rm -f " + Image() + ".work " + source + " " + source + ".out").c_str()) != 0)
    std::fprintf(stderr, "rm failed\n");
  state.SetBytesProcessed(static_cast<long long>(state.iterations()) * 2 * kFileBytes);
}
BENCHMARK(McopyWriteThenRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
