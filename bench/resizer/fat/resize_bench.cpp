// Throughput of a FAT resize: a 4 GiB sparse FAT32 image of 4 KiB clusters
// holding KESTROM_BENCH_FAT_MIB MiB of files (default 512) copied onto a
// fresh sparse image with the same cluster size and with halved clusters,
// and, as the reference, a plain sequential copy of the whole image by dd.
// Needs mkfs.fat, mtools and dd.
//
//   bench/run.sh resize_bench

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/text_table.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/simple_disk.h"
#include "resizer/fat/fat16_processor.h"

namespace {

constexpr unsigned long long kImageBytes = 4ull << 30;

// A disk over an image file.
class ImageDisk : public Fdisk::SimpleDisk {
 public:
  explicit ImageDisk(const std::string& path, unsigned long long bytes) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && bytes != 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
      ::close(fd);
      fd = -1;
    }
    m_sectorSize = 512;
    m_maxAbsSector = kImageBytes / 512 - 1;
    m_maxLocus.sector = 63;
    m_maxLocus.head = 254;
    m_maxLocus.cylinder = static_cast<unsigned int>(m_maxAbsSector / (255 * 63));
  }
  ~ImageDisk() override {
    if (fd >= 0) ::close(fd);
  }
  ImageDisk(const ImageDisk&) = delete;
  ImageDisk& operator=(const ImageDisk&) = delete;

  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    auto* p = static_cast<unsigned char*>(buffer);
    unsigned long long left = count * 512;
    off_t offset = static_cast<off_t>(start * 512);
    while (left > 0) {
      const ssize_t n = op == Fdisk::DiskOpWrite ? ::pwrite(fd, p, left, offset) : ::pread(fd, p, left, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Common::Error(COMMON_LOCATION, Fdisk::ErrorCode::kTest, TEXT_FDISK_ERROR_TEST);
      p += n;
      left -= static_cast<unsigned long long>(n);
      offset += n;
    }
    return Common::Error();
  }

 private:
  int fd = -1;
};

struct Fixture {
  Fixture() {
    char pattern[] = "/tmp/kestrom-fat-bench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    dir = made;
    source = dir + "/source.img";
    const char* env = std::getenv("KESTROM_BENCH_FAT_MIB");
    const unsigned long mib = env != nullptr ? std::strtoul(env, nullptr, 10) : 512;
    const std::string fill = dir + "/fill";
    const std::string script = "set -e; truncate -s 4G " + source + "; mkfs.fat -F 32 -s 8 " + source +
                               " >/dev/null; export MTOOLS_SKIP_CHECK=1; i=0; while [ $i -lt " +
                               std::to_string(mib / 64) + " ]; do head -c 64M /dev/urandom > " + fill +
                               "; mmd -D s -i " + source + " ::/d$((i % 4)) 2>/dev/null || true; mcopy -i " + source +
                               " " + fill + " ::/d$((i % 4))/file$i.bin; i=$((i + 1)); done; rm -f " + fill;
    if (std::system(script.c_str()) != 0) std::abort();
    bytes = static_cast<long long>(mib / 64 * 64) << 20;
  }
  ~Fixture() { (void)std::system(("rm -rf " + dir).c_str()); }

  std::string dir;
  std::string source;
  long long bytes = 0;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void Resize(benchmark::State& state) {
  Fixture& f = Shared();
  const unsigned int clusterSectors = static_cast<unsigned int>(state.range(0));
  const std::string target = f.dir + "/target.img";
  for (auto _ : state) {
    state.PauseTiming();
    (void)::unlink(target.c_str());
    ImageDisk from(f.source, 0);
    ImageDisk to(target, kImageBytes);
    state.ResumeTiming();
    resizer::FAT32Processor source;
    source.SetPlacement(&from, 512, 0, kImageBytes / 512, nullptr, nullptr, nullptr, nullptr);
    source.ReadSuperblock();
    source.ReadControlStructures(0, nullptr);
    resizer::FAT32Processor destination;
    destination.SetPlacement(&to, 512, 0, kImageBytes / 512, nullptr, nullptr, nullptr, nullptr);
    FormatParameters fp;
    fp.BlockSize = clusterSectors;
    destination.CalculateParameters(fp, &source);
    destination.Resize(&source);
    ::sync();
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
}
BENCHMARK(Resize)->Arg(8)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: every byte of the image read and written once.
void SequentialCopy(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string target = f.dir + "/copy.img";
  const std::string command = "dd if=" + f.source + " of=" + target + " bs=16M conv=sparse status=none && sync";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("dd failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(kImageBytes));
}
BENCHMARK(SequentialCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
