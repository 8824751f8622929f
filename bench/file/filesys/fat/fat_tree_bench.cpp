// The Windows tree over the FAT driver: a FAT32 volume (kept in memory) of
// 10,000 files in 100 directories, made once through the tree, then listed
// whole through the directory handles (a handle per directory, every entry's
// name, size and time read), beside mdir listing the same volume from an
// image file. Nothing is asserted.
//
//   bench/run.sh fat_tree_bench      (needs mkfs.fat and mdir)

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/file/filesys/memory_volume.h"
#include "common/text.h"
#include "file/filesys/driver_windows.h"
#include "file/filesys/fat/fat_driver.h"

namespace {

constexpr unsigned int kSector = 512;
constexpr unsigned long long kVolumeBytes = 256ull << 20;
constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 100;
const std::string kImage = "/tmp/kestrom_fat_tree_bench.img";

std::basic_string<unsigned short> W(const std::string& text) { return Common::Utf8ToWString(text); }

using BenchFilesys::MemoryVolume;

// The filled volume, made once: mkfs.fat, then every directory and file
// created through the tree; the image is also written out for mdir.
const std::vector<unsigned char>& FilledVolume() {
  static const std::vector<unsigned char> bytes = [] {
    const std::string command = "rm -f " + kImage + " && truncate -s 256M " + kImage + " && mkfs.fat -F 32 -S 512 -s 4 " +
                                kImage + " >/dev/null";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "mkfs.fat failed\n");
    std::vector<unsigned char> image(kVolumeBytes);
    std::ifstream(kImage, std::ios::binary).read(reinterpret_cast<char*>(image.data()),
                                                 static_cast<std::streamsize>(image.size()));
    MemoryVolume disk(std::move(image));
    auto* fat = new FATDriver(&disk, 0, kVolumeBytes / kSector, 1, nullptr, nullptr, 0);
    fat->AddRef();
    {
      std::unique_ptr<rio_dir> root(fat->GetRootDir());
      for (int d = 0; d < kDirectories; ++d) {
        const std::string dir = "Directory " + std::to_string(d);
        root->CreateDir(W(dir).c_str(), nullptr);
        std::unique_ptr<rio_dir> sub(root->OpenDir(W(dir).c_str()));
        for (int f = 0; f < kFilesPerDirectory; ++f) {
          std::unique_ptr<rio_file> file(sub->Create(W("A file with a long name " + std::to_string(f) + ".txt").c_str(),
                                                     false, nullptr));
          unsigned long done = 0;
          if (file) file->Write("0123456789", 10, done);
        }
      }
    }
    fat->Flush();
    fat->Release();
    std::ofstream(kImage, std::ios::binary)
        .write(reinterpret_cast<const char*>(disk.Bytes().data()), static_cast<std::streamsize>(disk.Bytes().size()));
    return disk.Bytes();
  }();
  return bytes;
}

void ListThroughTheWindowsTree(benchmark::State& state) {
  long long entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    MemoryVolume disk(FilledVolume());
    auto* fat = new FATDriver(&disk, 0, kVolumeBytes / kSector, 1, nullptr, nullptr, 0);
    fat->AddRef();
    state.ResumeTiming();
    {
      std::unique_ptr<rio_dir> root(fat->GetRootDir());
      std::unique_ptr<i_dir::iterator> dirs(root->GetIterator());
      for (; dirs && !dirs->IsErrorPending(); dirs->Next()) {
        std::unique_ptr<rio_dir> sub(root->OpenDir(dirs.get()));
        std::unique_ptr<i_dir::iterator> files(sub->GetIterator());
        for (; files && !files->IsErrorPending(); files->Next()) {
          benchmark::DoNotOptimize(files->FileName());
          benchmark::DoNotOptimize(files->Size() + files->ModificationTime());
          ++entries;
        }
      }
    }
    state.PauseTiming();
    fat->Release();
    state.ResumeTiming();
  }
  state.counters["entries"] = benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kAvgIterations);
}
BENCHMARK(ListThroughTheWindowsTree)->Unit(benchmark::kMillisecond)->UseRealTime();

void MdirRecursive(benchmark::State& state) {
  FilledVolume();
  for (auto _ : state) {
    const int status = std::system(("MTOOLS_SKIP_CHECK=1 mdir -/ -a -i " + kImage + " :: >/dev/null").c_str());
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(MdirRecursive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
