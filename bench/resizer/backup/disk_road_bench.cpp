// Speed of the disk road's codec and digest against the reference tools, on
// the same bytes in one run: an ext4 file system made at run time with
// `mkfs.ext4 -d` from real directories (default /usr/bin, /usr/include,
// /usr/lib/python3, /usr/share/man), on tmpfs. Every figure is the best and
// the median of several runs; a tool's run includes its start-up and its
// read of the image from tmpfs, ours is in memory.
//
//   bench/resizer/backup/disk_road.sh [build dir] [options]
//
// Options: --runs=N (5), --threads=N (8), --chunk=KiB (64), --codes=1,3,8
// (1 fast, 3 zlib level 1, 8 zlib level 6), --dirs=a:b:c, --mib=N (size of
// the file system, default: what the directories need plus a tenth),
// --levels=2,5 (plain libdeflate levels in chunks, one thread, to weigh a
// code's level against the yardsticks; default none).

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "backup/crypt/engines.h"
#include "backup/crypt/hash.h"
#include "backup/crypt/md5_lanes.h"
#include "common/deflate.h"
#include "common/md5.h"
#include "common/pipeline/compressor.h"
#include "common/pipeline/job_queue.h"

namespace {

int g_runs = 5;
unsigned int g_threads = 8;
std::size_t g_chunk = 64 << 10;
std::vector<int> g_codes = {1, 3, 8};
std::vector<int> g_levels;
std::string g_dirs = "/usr/bin:/usr/include:/usr/lib/python3:/usr/share/man";
unsigned long long g_mib = 0;
std::string g_work;
std::string g_image;
std::vector<unsigned char> g_data;

using Clock = std::chrono::steady_clock;

struct Timing {
  double best = 0, median = 0;
};

Timing Measure(const std::function<void()>& run) {
  std::vector<double> seconds;
  for (int i = 0; i < g_runs; ++i) {
    const auto start = Clock::now();
    run();
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  return {seconds.front(), seconds[seconds.size() / 2]};
}

double MBps(double seconds) { return static_cast<double>(g_data.size()) / seconds / 1e6; }

int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

bool MakeFileSystem() {
  char pattern[] = "/dev/shm/kestrom-road-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return false;
  g_work = pattern;
  g_image = g_work + "/fs.img";
  std::string copy = "set -e; mkdir '" + g_work + "/root'";
  for (std::size_t at = 0; at <= g_dirs.size();) {
    const std::size_t end = std::min(g_dirs.find(':', at), g_dirs.size());
    const std::string dir = g_dirs.substr(at, end - at);
    if (!dir.empty()) copy += "; mkdir -p '" + g_work + "/root" + dir + "'; cp -a '" + dir + "/.' '" + g_work + "/root" + dir + "/'";
    at = end + 1;
  }
  if (Shell("bash -c \"" + copy + "\" 2>/dev/null") != 0) std::fprintf(stderr, "(some files could not be copied)\n");
  unsigned long long mib = g_mib;
  if (mib == 0) mib = std::stoull(Capture("du -sm '" + g_work + "/root' | cut -f1")) * 11 / 10 + 64;
  const std::string make = "truncate -s " + std::to_string(mib) + "M '" + g_image + "' && mkfs.ext4 -q -F -d '" +
                           g_work + "/root' '" + g_image + "' && rm -rf '" + g_work + "/root'";
  if (Shell(make) != 0) return false;
  std::ifstream in(g_image, std::ios::binary);
  g_data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !g_data.empty();
}

std::size_t Chunks() { return (g_data.size() + g_chunk - 1) / g_chunk; }
std::size_t ChunkLength(std::size_t i) { return std::min(g_chunk, g_data.size() - i * g_chunk); }

// Compressed chunks of one pass, kept for the inflate runs.
struct Packed {
  std::vector<std::vector<unsigned char>> chunks;
  unsigned long long bytes = 0;
};

// One codec and one output buffer per worker, as in the image writer.
class Worker : public Common::JobQueue::Thread {
 public:
  Worker(int code, bool inflate, Packed& packed, std::atomic<unsigned long long>& out)
      : m_code(code), m_inflate(inflate), m_packed(packed), m_out(out) {
    if (inflate) {
      m_decompressor.reset(Common::CreateDecompressor(static_cast<compression_algorithm>(code)));
      m_buffer.resize(g_chunk);
    } else {
      m_compressor.reset(Common::CreateCompressor(static_cast<compression_algorithm>(code)));
      m_buffer.resize(m_compressor->MaxOutputSize(g_chunk));
    }
  }
  void Process(void* job) override {
    const auto i = reinterpret_cast<std::size_t>(job) - 1;
    if (m_inflate) {
      const auto& c = m_packed.chunks[i];
      m_out += m_decompressor->Process(c.data(), c.size(), m_buffer.data(), m_buffer.size());
    } else {
      m_out += m_compressor->Process(g_data.data() + i * g_chunk, ChunkLength(i), m_buffer.data(), m_buffer.size());
    }
  }
  void Recycle(void*) override {}
  Thread* Clone() const override { return new Worker(m_code, m_inflate, m_packed, m_out); }

 private:
  int m_code;
  bool m_inflate;
  Packed& m_packed;
  std::atomic<unsigned long long>& m_out;
  std::unique_ptr<Common::Compressor> m_compressor;
  std::unique_ptr<Common::Decompressor> m_decompressor;
  std::vector<unsigned char> m_buffer;
};

void RunQueue(int code, bool inflate, Packed& packed, unsigned int threads) {
  std::atomic<unsigned long long> out{0};
  Common::SetProcessorCountForTesting(threads);
  {
    Common::JobQueue queue(new Worker(code, inflate, packed, out), 2 * threads + 2);
    for (std::size_t i = 0; i < Chunks(); ++i) queue.NewJob(reinterpret_cast<void*>(i + 1));
    queue.DoFinish(true);
  }
  Common::SetProcessorCountForTesting(0);
}

Packed CompressOnce(int code) {
  Packed packed;
  std::unique_ptr<Common::Compressor> c(Common::CreateCompressor(static_cast<compression_algorithm>(code)));
  std::vector<unsigned char> buffer(c->MaxOutputSize(g_chunk));
  for (std::size_t i = 0; i < Chunks(); ++i) {
    const auto n = c->Process(g_data.data() + i * g_chunk, ChunkLength(i), buffer.data(), buffer.size());
    packed.chunks.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(n));
    packed.bytes += n;
  }
  return packed;
}

void OneThread(int code, bool inflate, Packed& packed) {
  if (inflate) {
    std::unique_ptr<Common::Decompressor> d(Common::CreateDecompressor(static_cast<compression_algorithm>(code)));
    std::vector<unsigned char> buffer(g_chunk);
    for (const auto& c : packed.chunks) d->Process(c.data(), c.size(), buffer.data(), buffer.size());
    return;
  }
  std::unique_ptr<Common::Compressor> c(Common::CreateCompressor(static_cast<compression_algorithm>(code)));
  std::vector<unsigned char> buffer(c->MaxOutputSize(g_chunk));
  for (std::size_t i = 0; i < Chunks(); ++i)
    c->Process(g_data.data() + i * g_chunk, ChunkLength(i), buffer.data(), buffer.size());
}

struct Row {
  std::string what;
  Timing t;
  double ratio;  // output / input, 0 where it means nothing
  std::string against;
  double against_seconds;
};
std::vector<Row> g_rows;

// A tool's own time, best and median; `sized` counts its output once.
Timing Tool(const std::string& command, const std::string& sized, double* ratio) {
  const Timing t = Measure([&] {
    if (Shell(command) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  });
  if (ratio != nullptr && !sized.empty())
    *ratio = std::stod(Capture(sized + " | wc -c")) / static_cast<double>(g_data.size());
  return t;
}

void Print() {
  std::printf("\n| what | best MB/s | median MB/s | out/in | against | x |\n|---|---:|---:|---:|---|---:|\n");
  for (const Row& r : g_rows) {
    char ratio[32] = "";
    if (r.ratio > 0) std::snprintf(ratio, sizeof ratio, "%.4f", r.ratio);
    char x[32] = "";
    if (r.against_seconds > 0) std::snprintf(x, sizeof x, "%.2f", r.against_seconds / r.t.best);
    std::printf("| %s | %.0f | %.0f | %s | %s | %s |\n", r.what.c_str(), MBps(r.t.best), MBps(r.t.median), ratio,
                r.against.c_str(), x);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const std::size_t eq = a.find('=');
    const std::string name = a.substr(0, eq == std::string::npos ? a.size() : eq + 1);
    const char* v = eq == std::string::npos ? "" : a.c_str() + eq + 1;
    if (name == "--runs=") {
      g_runs = std::max(1, std::atoi(v));
    } else if (name == "--threads=") {
      g_threads = static_cast<unsigned int>(std::max(1, std::atoi(v)));
    } else if (name == "--chunk=") {
      g_chunk = std::strtoul(v, nullptr, 10) << 10;
    } else if (name == "--dirs=") {
      g_dirs = v;
    } else if (name == "--mib=") {
      g_mib = std::strtoull(v, nullptr, 10);
    } else if (name == "--codes=" || name == "--levels=") {
      std::vector<int>& list = name == "--codes=" ? g_codes : g_levels;
      list.clear();
      for (const char* p = v; *p != 0;) {
        list.push_back(std::atoi(p));
        while (*p != 0 && *p != ',') ++p;
        if (*p == ',') ++p;
      }
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (g_chunk == 0) return 2;
  for (const char* tool : {"mkfs.ext4", "libdeflate-gzip", "pigz", "zstd", "openssl"}) {
    if (Shell(std::string("command -v ") + tool + " >/dev/null") != 0) {
      std::fprintf(stderr, "%s is missing (scripts/install-deps --bench)\n", tool);
      return 1;
    }
  }
  if (!MakeFileSystem()) {
    std::fprintf(stderr, "could not make the file system\n");
    return 1;
  }
  const std::string T = std::to_string(g_threads);
  const std::string img = "'" + g_image + "'";
  std::printf("ext4 made with mkfs.ext4 -d from %s: %.0f MiB; chunks of %zu KiB; %d runs; %u threads\n",
              g_dirs.c_str(), static_cast<double>(g_data.size()) / 1048576.0, g_chunk >> 10, g_runs, g_threads);

  // The yardsticks.
  double r = 0;
  const Timing ld1 = Tool("libdeflate-gzip -1 -c " + img + " >/dev/null", "libdeflate-gzip -1 -c " + img, &r);
  g_rows.push_back({"libdeflate-gzip -1", ld1, r, "", 0});
  const Timing ld6 = Tool("libdeflate-gzip -6 -c " + img + " >/dev/null", "libdeflate-gzip -6 -c " + img, &r);
  g_rows.push_back({"libdeflate-gzip -6", ld6, r, "", 0});
  const Timing pigz1 = Tool("pigz -1 -p1 -c " + img + " >/dev/null", "pigz -1 -p1 -c " + img, &r);
  g_rows.push_back({"pigz -1 -p1", pigz1, r, "", 0});
  const Timing pigzT = Tool("pigz -1 -p" + T + " -c " + img + " >/dev/null", "", nullptr);
  g_rows.push_back({"pigz -1 -p" + T, pigzT, r, "", 0});
  const Timing pigz6 = Tool("pigz -6 -p" + T + " -c " + img + " >/dev/null", "pigz -6 -p1 -c " + img, &r);
  g_rows.push_back({"pigz -6 -p" + T, pigz6, r, "", 0});
  const Timing zstd1 = Tool("zstd -q -1 -T1 -c " + img + " >/dev/null", "zstd -q -1 -T1 -c " + img, &r);
  g_rows.push_back({"zstd -1 -T1", zstd1, r, "", 0});
  const Timing zstdT = Tool("zstd -q -1 -T" + T + " -c " + img + " >/dev/null", "", nullptr);
  g_rows.push_back({"zstd -1 -T" + T, zstdT, r, "", 0});
  Shell("libdeflate-gzip -1 -c " + img + " > '" + g_work + "/fs.gz'");
  const Timing unld = Tool("libdeflate-gunzip -c '" + g_work + "/fs.gz' >/dev/null", "", nullptr);
  g_rows.push_back({"libdeflate-gunzip (of -1)", unld, 0, "", 0});
  const Timing unpigz = Tool("pigz -d -c '" + g_work + "/fs.gz' >/dev/null", "", nullptr);
  g_rows.push_back({"pigz -d (of libdeflate -1)", unpigz, 0, "", 0});

  for (int code : g_codes) {
    Packed packed = CompressOnce(code);
    const double ratio = static_cast<double>(packed.bytes) / static_cast<double>(g_data.size());
    const std::string name = code == 1 ? "fast" : code == 0 ? "none" : "zlib " + std::to_string(code - 2);
    const bool fast = code <= 3;
    const Timing one = Measure([&] { OneThread(code, false, packed); });
    g_rows.push_back({"ours " + name + ", 1 thread", one, ratio, fast ? "libdeflate-gzip -1" : "libdeflate-gzip -6",
                      fast ? ld1.best : ld6.best});
    const Timing many = Measure([&] { RunQueue(code, false, packed, g_threads); });
    g_rows.push_back({"ours " + name + ", " + T + " threads", many, ratio, fast ? "zstd -1 -T" + T : "pigz -6 -p" + T,
                      fast ? zstdT.best : pigz6.best});
    const Timing in1 = Measure([&] { OneThread(code, true, packed); });
    g_rows.push_back({"ours inflate " + name + ", 1 thread", in1, 0, "libdeflate-gunzip", unld.best});
    const Timing inT = Measure([&] { RunQueue(code, true, packed, g_threads); });
    g_rows.push_back({"ours inflate " + name + ", " + T + " threads", inT, 0, "libdeflate-gunzip", unld.best});
  }

  for (int level : g_levels) {
    Common::ZlibEncoder encoder(level);
    std::vector<unsigned char> buffer(g_chunk + g_chunk / 13107 + 64);
    unsigned long long bytes = 0;
    const Timing t = Measure([&] {
      bytes = 0;
      for (std::size_t i = 0; i < Chunks(); ++i)
        bytes += encoder.Encode(g_data.data() + i * g_chunk, ChunkLength(i), buffer.data(), buffer.size());
    });
    const bool low = level <= 3;
    g_rows.push_back({"libdeflate level " + std::to_string(level) + " in chunks, 1 thread", t,
                      static_cast<double>(bytes) / static_cast<double>(g_data.size()),
                      low ? "libdeflate-gzip -1" : "libdeflate-gzip -6", low ? ld1.best : ld6.best});
  }

  // Chunk digests, one thread.
  const Timing dgst = Tool("openssl dgst -md5 " + img + " >/dev/null", "", nullptr);
  g_rows.push_back({"openssl dgst -md5", dgst, 0, "", 0});
  const std::string speed = Capture("openssl speed -evp md5 -bytes " + std::to_string(g_chunk) + " -seconds 2 2>/dev/null | tail -1");
  double speedMBps = 0;
  if (const char* k = std::strrchr(speed.c_str(), ' ')) speedMBps = std::atof(k + 1) * 1000 / 1e6;
  unsigned char digest[16];
  const Timing evp = Measure([&] {
    for (std::size_t i = 0; i < Chunks(); ++i)
      Crypto::DigestInto(Crypto::kHashMD5, g_data.data() + i * g_chunk, ChunkLength(i), digest);
  });
  g_rows.push_back({"ours chunk MD5 (EVP), 1 thread", evp, 0, "openssl dgst -md5", dgst.best});
  // The backup's way: every chunk in flight in a lane of one thread.
  if (std::unique_ptr<Crypto::Md5Lanes> lanes = Crypto::Md5Lanes::Create()) {
    const Timing laned = Measure([&] {
      std::vector<Crypto::Md5Lanes::Ticket> tickets;
      for (std::size_t i = 0; i < Chunks(); ++i) tickets.push_back(lanes->Start(g_data.data() + i * g_chunk, ChunkLength(i)));
      for (auto& ticket : tickets) ticket.Wait(digest);
    });
    g_rows.push_back({"ours chunk MD5 (" + std::to_string(lanes->LaneCount()) + " lanes), 1 thread", laned, 0,
                      "openssl dgst -md5", dgst.best});
  }
  const Timing own = Measure([&] {
    for (std::size_t i = 0; i < Chunks(); ++i) {
      MD5Context md5;
      md5.Update(g_data.data() + i * g_chunk, static_cast<unsigned int>(ChunkLength(i)));
      md5.Final(digest);
    }
  });
  g_rows.push_back({"common/md5.cpp (no longer on the road), 1 thread", own, 0, "openssl dgst -md5", dgst.best});

  // Ciphers, one thread, CBC over whole 64 KiB chunks as the archive writer
  // encrypts them; the tools over the image file.
  const std::string conf = g_work + "/gost.cnf";
  if (FILE* f = std::fopen(conf.c_str(), "w")) {
    std::fputs("openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n[engine_section]\n"
               "gost = gost_section\n[gost_section]\nengine_id = gost\ndefault_algorithms = ALL\n"
               "CRYPT_PARAMS = id-Gost28147-89-CryptoPro-A-ParamSet\n",
               f);
    std::fclose(f);
  }
  const std::string key(64, '1'), iv16(32, '2'), iv8(16, '2');
  const Timing aesTool = Tool("openssl enc -aes-256-cbc -nopad -K " + key + " -iv " + iv16 + " -in " + img +
                                  " -out /dev/null",
                              "", nullptr);
  g_rows.push_back({"openssl enc -aes-256-cbc", aesTool, 0, "", 0});
  std::vector<unsigned char> cipherOut(g_chunk + 16);
  {
    unsigned char k[32];
    std::memset(k, 0x11, sizeof k);
    Crypto::AesKeySchedule schedule;
    Crypto::CryptEngineAES::SetEncryptKey(k, 256, &schedule);
    const Timing aes = Measure([&] {
      unsigned char ivec[16] = {};
      for (std::size_t i = 0; i < Chunks(); ++i)
        Crypto::CryptEngineAES::CBCEncrypt(g_data.data() + i * g_chunk, cipherOut.data(), ChunkLength(i), &schedule,
                                           ivec);
    });
    g_rows.push_back({"ours AES-256-CBC, 1 thread", aes, 0, "openssl enc -aes-256-cbc", aesTool.best});
  }
  const bool gostEngine =
      Shell("OPENSSL_CONF='" + conf + "' openssl enc -list 2>/dev/null | grep -q gost89-cbc") == 0;
  Timing gostTool;
  if (gostEngine) {
    gostTool = Tool("OPENSSL_CONF='" + conf + "' openssl enc -gost89-cbc -nopad -K " + key + " -iv " + iv8 +
                        " -in " + img + " -out /dev/null",
                    "", nullptr);
    g_rows.push_back({"openssl enc -gost89-cbc (gost engine)", gostTool, 0, "", 0});
  } else {
    std::fprintf(stderr, "gost engine missing (libengine-gost-openssl): no GOST yardstick\n");
  }
  {
    unsigned char k[32];
    std::memset(k, 0x11, sizeof k);
    Crypto::Gost::Context schedule;
    Crypto::CryptEngineGOST::SetEncryptKey(k, 256, &schedule);
    for (bool decrypt : {false, true}) {
      const Timing gost = Measure([&] {
        unsigned char ivec[8] = {};
        for (std::size_t i = 0; i < Chunks(); ++i) {
          if (decrypt)
            Crypto::CryptEngineGOST::CBCDecrypt(g_data.data() + i * g_chunk, cipherOut.data(), ChunkLength(i) & ~std::size_t{7},
                                                &schedule, ivec);
          else
            Crypto::CryptEngineGOST::CBCEncrypt(g_data.data() + i * g_chunk, cipherOut.data(), ChunkLength(i),
                                                &schedule, ivec);
        }
      });
      g_rows.push_back({decrypt ? "ours GOST 28147-89 CBC decrypt, 1 thread" : "ours GOST 28147-89 CBC, 1 thread",
                        gost, 0, gostEngine ? "openssl enc -gost89-cbc" : "", gostEngine ? gostTool.best : 0});
    }
  }

  Print();
  if (speedMBps > 0)
    std::printf("\nopenssl speed -evp md5 -bytes %zu: %.0f MB/s (ours: %.2f x)\n", g_chunk, speedMBps,
                MBps(evp.best) / speedMBps);
  Shell("rm -rf '" + g_work + "'");
  return 0;
}
