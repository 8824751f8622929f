// Loading and walking long EBR chains in the classic model: a fresh load of
// a chain of N logical partitions, and a later plain walk of the loaded
// tree. Both should grow linearly with N.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "fdisk/computer.h"
#include "fdisk/plain_disk.h"
#include "fdisk/ps_iterator.h"
#include "fdisk/tree_op.h"
#include "testing/classic_disk.h"
#include "testing/mbr_chain.h"

namespace {

// A sparse image in the temporary folder with a chain of `count` logicals.
class ChainImage {
 public:
  explicit ChainImage(unsigned int count) {
    const char* tmp = getenv("TMPDIR");
    m_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/chain_load_bench_XXXXXX";
    const int fd = mkstemp(m_path.data());
    if (fd >= 0) {
      (void)ftruncate(fd, static_cast<off_t>((2048 + (count + 1) * 128ull) * 512));
      close(fd);
    }
    m_ok = fd >= 0 && Testing::WriteMbrChain(m_path, 2048, count);
  }
  ~ChainImage() { unlink(m_path.c_str()); }
  const std::string& Path() const { return m_path; }
  bool Ok() const { return m_ok; }

 private:
  std::string m_path;
  bool m_ok = false;
};

void BM_LoadChain(benchmark::State& state) {
  ChainImage image(static_cast<unsigned int>(state.range(0)));
  if (!image.Ok()) {
    state.SkipWithError("could not write the image");
    return;
  }
  for (auto _ : state) {
    auto* computer = new da_computer;
    auto* disk = new Testing::ClassicImageDisk(image.Path());
    computer->AddDisk(disk);
    LoadDiskPs(disk);
    benchmark::DoNotOptimize(disk->GetHolderList().GetLen());
    state.PauseTiming();
    computer->Destroy();
    state.ResumeTiming();
  }
}

void BM_WalkLoadedChain(benchmark::State& state) {
  ChainImage image(static_cast<unsigned int>(state.range(0)));
  if (!image.Ok()) {
    state.SkipWithError("could not write the image");
    return;
  }
  auto* computer = new da_computer;
  auto* disk = new Testing::ClassicImageDisk(image.Path());
  computer->AddDisk(disk);
  LoadDiskPs(disk);
  for (auto _ : state) {
    unsigned int n = 0;
    AllPSHolderIterator it(disk, kIterPlain, nullptr);
    do {
      if (!it.Do() && it.GetHolderPtr()) ++n;
    } while (it.While(nullptr, nullptr));
    benchmark::DoNotOptimize(n);
  }
  computer->Destroy();
}

}  // namespace

BENCHMARK(BM_LoadChain)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkLoadedChain)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
