// The read-back of a deduplicating (hybrid) FAT32 partition of 2 GiB, most
// of it file data: opened through the image reader and read whole, in a
// child process of its own so that its peak resident set is its own.
// Reported: the peak RSS of the child (opening and reading), its heap in
// use while the partition is open, and the read speed.
//
// The volume (`mkfs.fat -F 32 -s 8`, 1.6 GiB of files written with mcopy,
// random and repeated text in turn, and 300 small files)
// and its archive (64 KiB chunks) are made once in
// $KESTROM_BENCH_DIR (default /tmp/kestrom-hybrid-read-back), about
// 3.8 GB on disk; the volume's size in MiB can be set with
// KESTROM_BENCH_FAT_MIB (default 2048; below 1024, one sector per cluster
// keeps it FAT32).
//
// With KESTROM_BENCH_DUMP=FILE the partition read back is also written
// there, to be judged by `fsck.fat -n` and compared with the volume.
//
//   bench/run.sh hybrid_read_back_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "file/file.h"
#include "file/file_error.h"
#include "resizer/backup/backup_image_builder.h"
#include "resizer/backup/image_reader.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/fsnone/nofs_processor.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

unsigned long long HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// A local file as the archive.
class LocalFile : public rio_file {
 public:
  LocalFile(const std::string& path, int flags) : m_fd(::open(path.c_str(), flags, 0600)) {}
  ~LocalFile() override {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool IsOpen() const { return m_fd >= 0; }
  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    done = 0;
    const ssize_t n = ::pread(m_fd, buffer, size, m_position);
    if (n < 0) return SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
    done = static_cast<unsigned long>(n);
    m_position += n;
  }
  void Write(const void* data, unsigned long size, unsigned long& done) override {
    done = 0;
    const ssize_t n = ::pwrite(m_fd, data, size, m_position);
    if (n < 0) return SetError(Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
    done = static_cast<unsigned long>(n);
    m_position += n;
  }
  long long Seek(long long position) override { return m_position = position; }
  long long SeekRel(long long delta) override { return m_position += delta; }
  long long SeekEnd(long long delta) override {
    struct stat st {};
    ::fstat(m_fd, &st);
    return m_position = st.st_size + delta;
  }
  void Truncate(long long size) override {
    if (::ftruncate(m_fd, size) != 0) SetError(Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
  }

 private:
  int m_fd;
  long long m_position = 0;
};

// The volume's sectors, read from its image.
class ImageDisk : public Fdisk::SimpleDisk {
 public:
  explicit ImageDisk(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY)) {
    struct stat st {};
    ::fstat(m_fd, &st);
    m_sectorSize = 512;
    m_maxAbsSector = static_cast<unsigned long long>(st.st_size) / 512 - 1;
  }
  ~ImageDisk() override { ::close(m_fd); }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    if (op != Fdisk::DiskOpRead) return Common::Error(COMMON_LOCATION, 1, "read only");
    const ssize_t n = ::pread(m_fd, buffer, count * 512, static_cast<off_t>(start * 512));
    if (n != static_cast<ssize_t>(count * 512)) return Common::Error(COMMON_LOCATION, 1, "short read");
    return {};
  }

 private:
  int m_fd;
};

std::string Dir() {
  const char* d = std::getenv("KESTROM_BENCH_DIR");
  return d != nullptr ? d : "/tmp/kestrom-hybrid-read-back";
}

unsigned long long VolumeMiB() {
  const char* v = std::getenv("KESTROM_BENCH_FAT_MIB");
  return v != nullptr ? std::strtoull(v, nullptr, 10) : 2048;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The volume, its files filling four fifths of it.
bool MakeVolume(const std::string& image) {
  const unsigned long long mib = VolumeMiB();
  const unsigned long long files = mib * 4 / 5 / 100;
  const std::string dir = Dir();
  std::string script = "set -e; cd '" + dir + "'; rm -f v.img; truncate -s " + std::to_string(mib) +
                       "M v.img; mkfs.fat -F 32 -s " + (mib >= 1024 ? "8" : "1") + " -n KESTROM v.img >/dev/null; export MTOOLS_SKIP_CHECK=1;"
                       " mmd -i v.img ::/data ::/small; mkdir -p small;"
                       " for i in $(seq 1 300); do head -c $((i * 997)) /dev/urandom > small/f$i.txt; done;"
                       " mcopy -i v.img small/* ::/small/;";
  // Files of 100 MiB: random and repeated text in turn.
  script += " for i in $(seq 1 " + std::to_string(files) +
            "); do if [ $((i % 2)) = 0 ]; then head -c 100M /dev/urandom > f.bin;"
            " else yes 'kestrom hybrid read-back 0123456789' | head -c 100M > f.bin; fi;"
            " mcopy -i v.img f.bin ::/data/file$i.bin; done; rm -f f.bin; rm -rf small";
  return std::system(("{ " + script + "; } 1>&2").c_str()) == 0 && Exists(image);
}

bool MakeArchive(const std::string& image, const std::string& archive) {
  ImageDisk disk(image);
  std::vector<unsigned char> boot(512);
  if (disk.IoOp(Fdisk::DiskOpRead, 0, boot.data(), 1).Failed()) return false;
  auto le = [&](int at, int n) { return Common::LoadLE(boot.data() + at, static_cast<unsigned int>(n)); };
  const unsigned long long clusterSectors = boot[13];
  const unsigned long long dataStart = le(14, 2) + boot[16] * le(36, 4);
  const unsigned long long total = le(32, 4);
  PartitionParameters p;
  p.Disk = &disk;
  p.SectorSize = 512;
  p.FirstSector = 0;
  p.Size = disk.GetMaxAbsSector() + 1;
  p.FSType = static_cast<fs_type>(13);
  p.BlockSize = static_cast<unsigned int>(clusterSectors);
  p.FSSize = p.Size;
  p.BlockCount = (total - dataStart) / clusterSectors;
  auto* file = new LocalFile(archive + ".part", O_RDWR | O_CREAT | O_TRUNC);
  BackupImageBuilder* builder = nullptr;
  if (BackupImageBuilder::Create(file, builder).Failed() || builder == nullptr) return false;
  std::unique_ptr<BackupImageBuilder> owner(builder);
  BackupImageBuilderBase::Parameters params;
  builder->GetParameters(params);
  params.hybrid = 1;
  params.chunk_size = 65536;
  builder->SetParameters(params);
  ExtraPartitionParameters extra;
  if (builder->BackupPartition(1, p, extra, false) == nullptr) return false;
  const Common::Error e = builder->CommitBackup(nullptr, nullptr, nullptr);
  owner.reset();
  if (e.Failed()) {
    std::fprintf(stderr, "backup failed: %x\n", e.GetCode());
    return false;
  }
  return std::rename((archive + ".part").c_str(), archive.c_str()) == 0;
}

// Runs `work` in a child; its peak RSS in KiB and what it wrote to `out`.
template <typename Work>
bool InChild(Work work, long& peakKiB, std::vector<double>& out) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    std::vector<double> values;
    const bool ok = work(values);
    if (ok) (void)!::write(pipeFds[1], values.data(), values.size() * sizeof(double));
    ::_exit(ok ? 0 : 1);
  }
  ::close(pipeFds[1]);
  double v = 0;
  while (::read(pipeFds[0], &v, sizeof v) == sizeof v) out.push_back(v);
  ::close(pipeFds[0]);
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return false;
  peakKiB = usage.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_HybridFatReadBack(benchmark::State& state) {
  EnableNONE();
  EnableFAT32();
  const std::string dir = Dir();
  const std::string image = dir + "/v.img", archive = dir + "/v.kst";
  if (std::system(("mkdir -p '" + dir + "'").c_str()) != 0) return state.SkipWithError("no directory");
  if (!Exists(archive)) {
    if (!Exists(image) && !MakeVolume(image)) return state.SkipWithError("the volume could not be made");
    long peak = 0;
    std::vector<double> none;
    if (!InChild([&](std::vector<double>&) { return MakeArchive(image, archive); }, peak, none))
      return state.SkipWithError("the backup failed");
  }
  for (auto _ : state) {
    long peakKiB = 0;
    std::vector<double> values;
    const bool ok = InChild(
        [&](std::vector<double>& v) {
          auto* file = new LocalFile(archive, O_RDONLY);
          resizer::BackupImageReader* raw = nullptr;
          if (resizer::BackupImageReader::Create(file, raw).Failed()) return false;
          std::unique_ptr<resizer::BackupImageReader> reader(raw);
          unsigned int item = ~0u;
          for (unsigned int i = 0; i < reader->GetImagesCount(); ++i)
            if (reader->GetImageType(i) == resizer::kItemPartition) item = i;
          const auto start = std::chrono::steady_clock::now();
          const unsigned long long before = HeapInUse();
          VirtualPartitionImage* partition = nullptr;
          const Common::Error opened = reader->GetVirtualPartition(item, partition);
          if (opened.Failed()) {
            std::fprintf(stderr, "open failed: %x\n", opened.GetCode());
            return false;
          }
          std::unique_ptr<VirtualPartitionImage> owner(partition);
          const auto open = std::chrono::steady_clock::now();
          const unsigned long long held = HeapInUse() - before;
          const unsigned long long sectors = partition->GetMaxAbsSector() + 1;
          std::vector<unsigned char> piece(2048 * 512);
          unsigned long long sum = 0;
          const char* dump = std::getenv("KESTROM_BENCH_DUMP");
          const int out = dump != nullptr ? ::open(dump, O_WRONLY | O_CREAT | O_TRUNC, 0600) : -1;
          for (unsigned long long s = 0; s < sectors; s += 2048) {
            const unsigned long long n = std::min<unsigned long long>(2048, sectors - s);
            if (partition->IoOp(Fdisk::DiskOpRead, s, piece.data(), n).Failed()) return false;
            sum += piece[0] + piece[n * 512 - 1];
            if (out >= 0 && ::write(out, piece.data(), n * 512) != static_cast<ssize_t>(n * 512)) return false;
          }
          if (out >= 0) ::close(out);
          const auto end = std::chrono::steady_clock::now();
          v = {static_cast<double>(held), std::chrono::duration<double>(open - start).count(),
               std::chrono::duration<double>(end - open).count(), static_cast<double>(sectors * 512),
               static_cast<double>(sum)};
          return true;
        },
        peakKiB, values);
    if (!ok || values.size() != 5) return state.SkipWithError("the read-back failed");
    state.counters["peak_rss_MiB"] = static_cast<double>(peakKiB) / 1024;
    state.counters["held_open_MiB"] = values[0] / (1 << 20);
    state.counters["open_s"] = values[1];
    state.counters["read_MBps"] = values[3] / values[2] / 1e6;
    state.counters["volume_MiB"] = values[3] / (1 << 20);
  }
}

BENCHMARK(BM_HybridFatReadBack)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
