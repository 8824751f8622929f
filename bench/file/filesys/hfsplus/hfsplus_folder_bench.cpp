// The POSIX tree over the HFS+ driver: a folder of 10,000 files (xorriso's
// volume, grown by the tests' normalise.py, kept in memory) listed whole
// through one directory handle, every entry's name, size, time and link
// count read (with the mount, and alone); beside `7zz l` and `grub-fstest
// ls` of the same image file, which include their start-up.
// Nothing is asserted.
//
//   bench/run.sh hfsplus_folder_bench      (needs xorriso, python3, 7zz, grub-fstest)

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/file/filesys/memory_volume.h"
#include "common/text.h"
#include "file/filesys/hfsplus/hfsplus_driver.h"
#include "file/filesys/mount_function.h"

namespace {

constexpr unsigned int kSector = 512;
constexpr int kFiles = 10000;
const std::string kWork = "/tmp/kestrom_hfsplus_folder_bench";
const std::string kImage = kWork + "/folder.img";

// The source tree's root, from this file's place in it. The build names
// sources relative to its own top folder, two above this program.
std::string SourceRoot() {
  const std::string here = __FILE__;
  const auto at = here.rfind("bench/");
  const std::string root = at == std::string::npos ? std::string() : here.substr(0, at);
  if (!root.empty() && root[0] == '/') return root;
  char exe[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string build = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string("./x/x");
  for (int up = 0; up < 2; ++up) build = build.substr(0, build.find_last_of('/'));
  return build + "/" + root;
}

using BenchFilesys::MemoryVolume;

// The image, made once: 10,000 small files in one folder.
const std::vector<unsigned char>& Volume() {
  static const std::vector<unsigned char> bytes = [] {
    const std::string command =
        "set -e; rm -rf " + kWork + " && mkdir -p " + kWork + "/src/many && cd " + kWork +
        "/src/many && i=0; while [ $i -lt " + std::to_string(kFiles) +
        " ]; do echo $i > \"a file named $i.txt\"; i=$((i+1)); done; cd " + kWork +
        " && xorriso -as mkisofs -hfsplus -hfsplus-block-size 2048 -R -V BENCH -o v.iso src >/dev/null 2>&1"
        " && start=$(xorriso -indev v.iso -report_system_area plain 2>&1 |"
        " sed -n 's/.*APM start and size : *2 *\\([0-9]*\\).*/\\1/p' | head -n 1)"
        " && python3 " + SourceRoot() + "/tests/resizer/hfsplus/normalise.py v.iso \"$start\" " + kImage +
        " --grow-to 16384 >/dev/null";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "making the volume failed\n");
    std::ifstream in(kImage, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return bytes;
}

void ListAFolderOfTenThousand(benchmark::State& state) {
  if (FileSystemProbes::GetProbe(FileSystemProbes::kHfsPlus) == nullptr)
    FileSystemProbes::SetProbe(FileSystemProbes::kHfsPlus, &MountHFSPlusFileSystemImplementation);
  long long entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (Volume().size() < 64 * 1024) {
      state.SkipWithError("no volume");
      break;
    }
    MemoryVolume disk(Volume());
    if (state.range(0) == 0) state.ResumeTiming();
    std::unique_ptr<rio_dir> root(MountAnyFileSystem.Mount(&disk, 0, disk.GetMaxAbsSector() + 1));
    if (!root) {
      state.SkipWithError("the volume does not mount");
      break;
    }
    std::unique_ptr<rio_dir> many(root->OpenDir(Common::Utf8ToWString("many").c_str()));
    if (state.range(0) != 0) state.ResumeTiming();
    std::unique_ptr<i_dir::iterator> files(many ? many->GetIterator() : nullptr);
    for (; files && !files->IsErrorPending(); files->Next()) {
      benchmark::DoNotOptimize(files->FileName());
      benchmark::DoNotOptimize(files->Size() + files->ModificationTime() + files->HardLinkCount());
      ++entries;
    }
    state.PauseTiming();
    files.reset();
    many.reset();
    root.reset();
    state.ResumeTiming();
  }
  state.counters["entries"] = benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kAvgIterations);
}
// Argument 0: the mount and the folder's opening timed with the listing;
// 1: the listing alone.
BENCHMARK(ListAFolderOfTenThousand)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void SevenZipList(benchmark::State& state) {
  Volume();
  for (auto _ : state) benchmark::DoNotOptimize(std::system(("7zz l " + kImage + " >/dev/null").c_str()));
}
BENCHMARK(SevenZipList)->Unit(benchmark::kMillisecond)->UseRealTime();

void GrubList(benchmark::State& state) {
  Volume();
  for (auto _ : state) benchmark::DoNotOptimize(std::system(("grub-fstest " + kImage + " ls /many >/dev/null").c_str()));
}
BENCHMARK(GrubList)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
