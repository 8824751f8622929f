// The POSIX tree over the HFS+ driver: a folder of 10,000 files (xorriso's
// volume, grown by the tests' normalise.py, kept in memory) listed whole
// through one directory handle, every entry's name, size, time and link
// count read; beside `7zz l` and `grub-fstest ls` of the same image file.
// Nothing is asserted.
//
//   bench/run.sh hfsplus_folder_bench      (needs xorriso, python3, 7zz, grub-fstest)

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "file/filesys/hfsplus/hfsplus_driver.h"
#include "file/filesys/mount_function.h"

namespace {

constexpr unsigned int kSector = 512;
constexpr int kFiles = 10000;
const std::string kWork = "/tmp/kestrom_hfsplus_folder_bench";
const std::string kImage = kWork + "/folder.img";

// The source tree's root, from this file's place in it.
std::string SourceRoot() {
  std::string here = __FILE__;
  const auto at = here.rfind("/bench/");
  return at == std::string::npos ? std::string(".") : here.substr(0, at);
}

class MemoryVolume : public Fdisk::SimpleDisk {
 public:
  explicit MemoryVolume(std::vector<unsigned char> bytes) : m_bytes(std::move(bytes)) {
    m_sectorSize = kSector;
    m_maxAbsSector = m_bytes.size() / kSector - 1;
  }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    unsigned char* at = m_bytes.data() + start * kSector;
    if (op == Fdisk::DiskOpRead)
      std::memcpy(buffer, at, count * kSector);
    else
      std::memcpy(at, buffer, count * kSector);
    return Common::Error();
  }

 private:
  std::vector<unsigned char> m_bytes;
};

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
    MemoryVolume disk(Volume());
    state.ResumeTiming();
    std::unique_ptr<rio_dir> root(MountAnyFileSystem.Mount(&disk, 0, disk.GetMaxAbsSector() + 1));
    if (!root) {
      state.SkipWithError("the volume does not mount");
      break;
    }
    std::unique_ptr<rio_dir> many(root->OpenDir(Common::Utf8ToWString("many").c_str()));
    std::unique_ptr<i_dir::iterator> files(many ? many->GetIterator() : nullptr);
    for (; files && !files->IsErrorPending(); files->Next()) {
      benchmark::DoNotOptimize(files->FileName());
      benchmark::DoNotOptimize(files->Size() + files->ModificationTime() + files->HardLinkCount());
      ++entries;
    }
    files.reset();
    many.reset();
    root.reset();
  }
  state.counters["entries"] = benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kAvgIterations);
}
BENCHMARK(ListAFolderOfTenThousand)->Unit(benchmark::kMillisecond)->UseRealTime();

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
