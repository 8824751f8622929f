// The HFS+ resize driver's throughput over a large kernel-filled volume held
// in memory: copied onto another disk one and a half times its size, and
// moved 1 MiB up its own disk over itself (the overlapping case, where
// every part is read before the place it goes to is written). Bytes per
// second count the source volume's used blocks. The volume is the one the
// guest tests make (tests/resizer/hfsplus, "walk": 2,500 files, hard
// links, fragmented files and catalog); run those tests once, then
//
//   KESTROM_HFS_BENCH_IMAGE=<guest cache>/hfsplus-1/walk.img bench/run.sh hfsplus_resize_bench
//
// (default: /tmp/kestrom-guest-cache/hfsplus-1/walk.img). Nothing is
// asserted.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fdisk/ver2c/simple_disk.h"
#include "resizer/hfsplus/fs_hfsplus.h"
#include "resizer/parameters.h"

namespace {

class MemoryDisk : public Fdisk::SimpleDisk {
 public:
  explicit MemoryDisk(std::vector<unsigned char> bytes) : m_bytes(std::move(bytes)) {
    m_sectorSize = 512;
    m_maxAbsSector = m_bytes.size() / 512 == 0 ? 0 : m_bytes.size() / 512 - 1;
  }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    if ((op != Fdisk::DiskOpRead && op != Fdisk::DiskOpWrite) || (start + count) * 512 > m_bytes.size())
      return Common::Error(COMMON_LOCATION, 0x70001, "Internal error: attempt to read outside partition");
    if (op == Fdisk::DiskOpRead)
      std::memcpy(buffer, m_bytes.data() + start * 512, count * 512);
    else
      std::memcpy(m_bytes.data() + start * 512, buffer, count * 512);
    return Common::Error();
  }
  unsigned long long Sectors() const { return m_bytes.size() / 512; }
  std::vector<unsigned char>& Bytes() { return m_bytes; }

 private:
  std::vector<unsigned char> m_bytes;
};

const std::vector<unsigned char>& Volume() {
  static const std::vector<unsigned char> bytes = [] {
    const char* set = std::getenv("KESTROM_HFS_BENCH_IMAGE");
    const std::string path = set != nullptr ? set : "/tmp/kestrom-guest-cache/hfsplus-1/walk.img";
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
  }();
  return bytes;
}

constexpr unsigned long long kShift = 2048;  // sectors, 1 MiB

// One resize: `overItself` moves the volume up its own disk by kShift
// sectors, else it is copied onto a second disk of 1.5 times its size.
void Resize(benchmark::State& state, bool overItself) {
  const std::vector<unsigned char>& volume = Volume();
  if (volume.size() < 512 * 1024) {
    state.SkipWithError("no volume: set KESTROM_HFS_BENCH_IMAGE");
    return;
  }
  const unsigned long long sectors = volume.size() / 512;
  unsigned long long usedBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<unsigned char> first(overItself ? volume.size() + kShift * 512 : volume.size());
    std::memcpy(first.data(), volume.data(), volume.size());
    MemoryDisk source(std::move(first));
    std::unique_ptr<MemoryDisk> other;
    if (!overItself) other = std::make_unique<MemoryDisk>(std::vector<unsigned char>(volume.size() * 3 / 2));
    MemoryDisk& to = overItself ? source : *other;
    state.ResumeTiming();
    try {
      resizer::HFSPlusProcessor from;
      from.SetPlacement(&source, 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
      from.ReadSuperblock();
      from.ReadControlStructures(0, nullptr);
      usedBytes = (from.GetBlockCount() - from.FreeBlocks()) * from.BlockSize();
      resizer::HFSPlusProcessor target;
      const unsigned long long at = overItself ? kShift : 0;
      target.SetPlacement(&to, 512, at, to.Sectors() - at, nullptr, nullptr, nullptr, nullptr);
      target.CalculateParameters(FormatParameters(), &from);
      target.Resize(&from);
      benchmark::DoNotOptimize(to.Bytes().data());
    } catch (const Common::Error&) {
      state.SkipWithError("the resize failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<long long>(state.iterations() * usedBytes));
}

void OntoAnotherDisk(benchmark::State& state) { Resize(state, false); }
void MovedUpOverItself(benchmark::State& state) { Resize(state, true); }

}  // namespace

BENCHMARK(OntoAnotherDisk)->Unit(benchmark::kMillisecond);
BENCHMARK(MovedUpOverItself)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
