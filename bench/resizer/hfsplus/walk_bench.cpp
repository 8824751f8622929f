// The full read of an HFS+ volume (every fork of the metadata and the
// catalog walked, checked and compared with the allocation file) against
// the fast read of its allocation file alone, over a large kernel-filled
// volume held in memory. The volume is the one the guest tests make
// (tests/resizer/hfsplus, "walk": 2,500 files, hard links, fragmented files
// and catalog); run those tests once, then
//
//   KESTROM_HFS_BENCH_IMAGE=<guest cache>/hfsplus-1/walk.img bench/run.sh walk_bench
//
// (default: /tmp/kestrom-guest-cache/hfsplus-1/walk.img). Nothing is
// asserted.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fdisk/ver2c/simple_disk.h"
#include "resizer/hfsplus/fs_hfsplus.h"

namespace {

class MemoryDisk : public Fdisk::SimpleDisk {
 public:
  explicit MemoryDisk(std::vector<unsigned char> bytes) : m_bytes(std::move(bytes)) {
    m_sectorSize = 512;
    m_maxAbsSector = m_bytes.size() / 512 == 0 ? 0 : m_bytes.size() / 512 - 1;
  }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    if (op != Fdisk::DiskOpRead || (start + count) * 512 > m_bytes.size())
      return Common::Error(COMMON_LOCATION, 0x70001, "Internal error: attempt to read outside partition");
    std::memcpy(buffer, m_bytes.data() + start * 512, count * 512);
    return Common::Error();
  }
  unsigned long long Sectors() const { return m_bytes.size() / 512; }

 private:
  std::vector<unsigned char> m_bytes;
};

MemoryDisk* Volume() {
  static MemoryDisk* disk = [] {
    const char* set = std::getenv("KESTROM_HFS_BENCH_IMAGE");
    const std::string path = set != nullptr ? set : "/tmp/kestrom-guest-cache/hfsplus-1/walk.img";
    std::ifstream in(path, std::ios::binary);
    return new MemoryDisk(std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {}));
  }();
  return disk;
}

void Read(benchmark::State& state, bool full, bool excludeSwap) {
  MemoryDisk* disk = Volume();
  if (disk->Sectors() == 0) {
    state.SkipWithError("no volume: set KESTROM_HFS_BENCH_IMAGE");
    return;
  }
  for (auto _ : state) {
    resizer::HFSPlusProcessor p;
    p.SetPlacement(disk, 512, 0, disk->Sectors(), nullptr, nullptr, nullptr, nullptr);
    try {
      p.ReadSuperblock();
      p.SetExcludePagefiles(excludeSwap);
      p.ReadControlStructures(full ? 0 : 1, nullptr);
      resizer::Bitmap used;
      p.GetBitmap(used);
      benchmark::DoNotOptimize(used.Bits());
    } catch (const Common::Error&) {
      state.SkipWithError("the volume does not read");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<long long>(state.iterations() * disk->Sectors() * 512));
}

void FastRead(benchmark::State& state) { Read(state, false, false); }
void FullRead(benchmark::State& state) { Read(state, true, false); }
void FullReadWithoutSwapFiles(benchmark::State& state) { Read(state, true, true); }

BENCHMARK(FastRead)->Unit(benchmark::kMillisecond);
BENCHMARK(FullRead)->Unit(benchmark::kMillisecond);
BENCHMARK(FullReadWithoutSwapFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
