// Block-map lookups of the ext driver over volumes mke2fs and debugfs make
// in a temporary folder: a sparse file of nearly 16 TiB whose one extent
// lies near its end (walked hole by hole), and a file of 20,000 fragmented
// extents (walked run by run). Name lookups in a folder of 50,000 names
// whose index e2fsck -fyD built with each hash (the kernel links the names
// through a loop device, so this part needs root): 1,000 lookups by name
// beside one walk of the whole folder. 50,000 files created in a new
// folder, as a restore fills one. Nothing is asserted.
//
//   bench/run.sh extfs_lookup_bench

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "file/filesys/extfs/extfs_directory.h"
#include "file/filesys/extfs/extfs_driver.h"
#include "file/filesys/extfs/extfs_location.h"

namespace {

class ImageDisk : public Fdisk::SimpleDisk {
 public:
  explicit ImageDisk(const std::string& path) : m_fd(open(path.c_str(), O_RDWR)) {
    m_sectorSize = 512;
    m_maxAbsSector = static_cast<unsigned long long>(lseek(m_fd, 0, SEEK_END)) / 512 - 1;
  }
  ~ImageDisk() override { close(m_fd); }
  ImageDisk(const ImageDisk&) = delete;
  ImageDisk& operator=(const ImageDisk&) = delete;
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    const auto bytes = static_cast<std::size_t>(count * 512);
    const auto at = static_cast<off_t>(start * 512);
    const ssize_t done = op == Fdisk::DiskOpRead ? pread(m_fd, buffer, bytes, at) : pwrite(m_fd, buffer, bytes, at);
    if (done != static_cast<ssize_t>(bytes)) return Common::Error(COMMON_LOCATION, 0x40001, "short transfer");
    return Common::Error();
  }
  unsigned long long Sectors() const { return m_maxAbsSector + 1; }

 private:
  int m_fd;
};

// A volume with /sparse (one block at 0xFFFFFF00) and /fragments.
std::string MakeImage() {
  static std::string image;
  if (!image.empty()) return image;
  char dir[] = "/tmp/extfs_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  image = std::string(dir) + "/fs.img";
  const std::string d(dir);
  const std::string script =
      "cd " + d + " && truncate -s 256M fs.img && mke2fs -q -F -t ext4 -b 4096 -O ^metadata_csum fs.img && "
      "head -c 4096 /dev/urandom > one && : > frag && for i in $(seq 0 2 39999); do printf 'x' | dd of=frag bs=4096 "
      "seek=$i conv=notrunc status=none; done 2>/dev/null; "
      "printf 'write one sparse\\nsif sparse block[3] 4294967040\\nsif sparse size 17592186040320\\nwrite frag "
      "fragments\\n' > cmds && debugfs -w -f cmds fs.img >/dev/null 2>&1";
  if (std::system(script.c_str()) != 0) std::abort();
  return image;
}

void WalkFile(benchmark::State& state, const char* name, unsigned int number) {
  ImageDisk disk(MakeImage());
  auto* driver = new extfs::ExtfsDriver(&disk, 0, disk.Sectors(), 0xBE0C, nullptr, 0);
  driver->AddRef();
  unsigned int offset = 0;
  extfs::ext2_inode inode;
  {
    FileSystemDriver::Buffer b = driver->GetInodeData(number - 1, offset);
    std::memcpy(&inode, b.Data() + offset, sizeof inode);
  }
  extfs::InodeLocationProcessor& p = driver->GetLocationProcessor(inode.i_flags.get());
  const unsigned long long size = inode.i_size.get() | static_cast<unsigned long long>(inode.i_size_high.get()) << 32;
  const unsigned long long end = std::min(p.LogicalBlockLimit(), (size + 4095) / 4096);
  unsigned long long lookups = 0;
  for (auto _ : state) {
    extfs::InodeIndirectsCache cache(*driver, p.GetMaxIndirectionLevel());
    unsigned long long mapped = 0;
    for (unsigned long long l = 0; l < end;) {
      unsigned long long count = 0;
      bool uninit = false;
      if (p.Lookup(extfs::BlockArea(inode), l, count, uninit, cache) != extfs::kNoBlock) mapped += count;
      l += count;
      ++lookups;
    }
    benchmark::DoNotOptimize(mapped);
  }
  state.counters["lookups"] = benchmark::Counter(static_cast<double>(lookups), benchmark::Counter::kAvgIterations);
  state.SetLabel(name);
  driver->Release();
}

// Inode numbers as debugfs hands them out on a fresh volume.
void SparseFile(benchmark::State& state) { WalkFile(state, "sparse 16 TiB", 12); }
void FragmentedFile(benchmark::State& state) { WalkFile(state, "20000 extents", 13); }
BENCHMARK(SparseFile);
BENCHMARK(FragmentedFile);

constexpr unsigned int kNames = 50000;

std::string NameOf(unsigned int i) { return "file-" + std::to_string(i); }

// The folder /big of kNames names, its index rebuilt with `hash`.
std::string MakeFolderImage(const std::string& hash) {
  static std::string base;
  if (base.empty()) {
    char dir[] = "/tmp/extfs_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    base = std::string(dir) + "/names.img";
    const std::string d(dir);
    const std::string script =
        "set -e; cd " + d + "; truncate -s 96M names.img; mke2fs -q -F -t ext4 -b 1024 -N 60000 names.img; mkdir m; "
        "unshare -m --propagation private sh -c 'set -e; mount -o loop names.img m; mkdir m/big; cd m/big; seq 0 " +
        std::to_string(kNames - 1) + " | sed s/^/file-/ | xargs touch --; cd /; umount " + d + "/m'; "
        "for i in $(seq 300); do losetup -j names.img | grep -q . || exit 0; sleep 0.1; done; exit 1";
    if (std::system(script.c_str()) != 0) std::abort();
  }
  const std::string image = base + "." + hash;
  const std::string script = "cp --sparse=always " + base + " " + image + " && debugfs -w -R 'ssv def_hash_version " +
                             hash + "' " + image + " >/dev/null 2>&1 && { e2fsck -fyD " + image +
                             " >/dev/null 2>&1; test $? -le 1; }";
  if (std::system(script.c_str()) != 0) std::abort();
  return image;
}

struct FolderMount {
  explicit FolderMount(const std::string& hash) : disk(MakeFolderImage(hash)) {
    driver = new extfs::ExtfsDriver(&disk, 0, disk.Sectors(), 0xBE0D, nullptr, 0);
    driver->AddRef();
    auto* root = static_cast<extfs::ExtfsDirectory*>(driver->GetDirectoryObject(0u));
    const extfs::ext2_dir_entry_2* entry = nullptr;
    unsigned int offset = 0;
    if (!root->Lookup("big", entry, offset)) std::abort();
    big = static_cast<extfs::ExtfsDirectory*>(driver->GetDirectoryObject(entry->inode.get() - 1));
  }
  ~FolderMount() { driver->Release(); }
  FolderMount(const FolderMount&) = delete;
  FolderMount& operator=(const FolderMount&) = delete;
  ImageDisk disk;
  extfs::ExtfsDriver* driver = nullptr;
  extfs::ExtfsDirectory* big = nullptr;  // the driver's
};

void WalkFolder(benchmark::State& state, const char* hash) {
  FolderMount m(hash);
  for (auto _ : state) {
    const extfs::ext2_dir_entry_2* entry = nullptr;
    unsigned int offset = 0;
    unsigned int names = 0;
    while (m.big->GetNext(entry, offset, true)) ++names;
    if (names != kNames) std::abort();
    benchmark::DoNotOptimize(names);
  }
  state.SetLabel(std::string(hash) + ", 50000 names");
}

void LookUpNames(benchmark::State& state, const char* hash) {
  FolderMount m(hash);
  for (auto _ : state) {
    for (unsigned int i = 0; i < 1000; ++i) {
      const extfs::ext2_dir_entry_2* entry = nullptr;
      unsigned int offset = 0;
      if (!m.big->Lookup(NameOf(i * 47 % kNames), entry, offset)) std::abort();
    }
  }
  state.SetLabel(std::string(hash) + ", 1000 of 50000 names");
}

BENCHMARK_CAPTURE(WalkFolder, legacy, "legacy")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LookUpNames, legacy, "legacy")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WalkFolder, half_md4, "half_md4")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LookUpNames, half_md4, "half_md4")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LookUpNames, tea, "tea")->Unit(benchmark::kMillisecond);

// A restore's many files into one new folder: kNames files created in a
// folder debugfs made (one linear block) on a fresh volume, and flushed.
void FillNewFolder(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    char dir[] = "/tmp/extfs_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    const std::string d(dir);
    const std::string script = "set -e; cd " + d + "; truncate -s 256M fill.img; mke2fs -q -F -t ext4 -b 4096 -N 60000 fill.img; "
                               "debugfs -w -R 'mkdir new' fill.img >/dev/null 2>&1";
    if (std::system(script.c_str()) != 0) std::abort();
    state.ResumeTiming();
    {
      ImageDisk disk(d + "/fill.img");
      auto* driver = new extfs::ExtfsDriver(&disk, 0, disk.Sectors(), 0xBE0E, nullptr, 0);
      driver->AddRef();
      auto* root = static_cast<extfs::ExtfsDirectory*>(driver->GetDirectoryObject(0u));
      const extfs::ext2_dir_entry_2* entry = nullptr;
      unsigned int offset = 0;
      if (!root->Lookup("new", entry, offset)) std::abort();
      auto* folder = static_cast<extfs::ExtfsDirectory*>(driver->GetDirectoryObject(entry->inode.get() - 1));
      for (unsigned int i = 0; i < kNames; ++i) {
        const std::string name = NameOf(i);
        delete folder->Create(FileSystemDriver::ustring(name.begin(), name.end()));
      }
      driver->Flush();
      driver->Release();
    }
    state.PauseTiming();
    if (std::system(("rm -rf " + d).c_str()) != 0) std::abort();
    state.ResumeTiming();
  }
  state.SetLabel("50000 files into a new folder");
}

BENCHMARK(FillNewFolder)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
