// kestrom-host: a small host backup tool of our own. It plays the part of
// the virtualization host's backup tool: it loads libkestrom.so through its
// exported interface only, hands it raw disk image files as the host's disk
// snapshots, and drives the disk road from the command line.
//
//   kestrom-host backup [options] ARCHIVE IMAGE
//
// The exit status is the host interface's result code: 0 success, 15
// cancelled, 64 failure, 65 invalid argument, or the file and engine codes
// the library maps its errors to.

#include <fcntl.h>
#include <iconv.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "host/backup_common.h"
#include "host/backup_info.h"
#include "host/disk_backup.h"
#include "host/image_snapshot.h"
#include "host/proxy_local.h"
#include "host/result_codes.h"

namespace {

constexpr unsigned int kInvalidArgument = 65;
constexpr unsigned int kFailure = 64;

using WText = std::basic_string<unsigned short>;

// The host hands the library UTF-16 names; the command line is UTF-8.
bool ToUtf16(const std::string& text, WText& out) {
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::vector<char> buffer(text.size() * 4 + 4);
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  char* o = buffer.data();
  std::size_t outLeft = buffer.size();
  const bool ok = iconv(cd, &in, &inLeft, &o, &outLeft) != static_cast<std::size_t>(-1);
  iconv_close(cd);
  if (!ok) return false;
  const std::size_t units = (buffer.size() - outLeft) / 2;
  out.assign(units, 0);
  for (std::size_t i = 0; i < units; ++i)
    out[i] = static_cast<unsigned short>(static_cast<unsigned char>(buffer[2 * i]) |
                                         static_cast<unsigned char>(buffer[2 * i + 1]) << 8);
  return true;
}

// ---- progress -------------------------------------------------------------

struct Progress {
  bool terminal = false;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last{};
  std::atomic<bool> seen{false};
};

Progress g_progress;

void OnProgress(unsigned int done, unsigned int total, unsigned long long, unsigned long long) {
  g_progress.seen = true;
  if (!g_progress.terminal || total == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (done < total && now - g_progress.last < std::chrono::milliseconds(200)) return;
  g_progress.last = now;
  const double fraction = static_cast<double>(done) / total;
  const double seconds = std::chrono::duration<double>(now - g_progress.start).count();
  std::fprintf(stderr, "\r%5.1f%%  %.0f s", 100.0 * fraction, seconds);
  if (fraction > 0.01 && fraction < 1.0) std::fprintf(stderr, ", about %.0f s left", seconds / fraction - seconds);
  std::fprintf(stderr, "   ");
  if (done >= total) std::fprintf(stderr, "\n");
}

// ---- cancelling -----------------------------------------------------------

// SIGINT and SIGTERM are taken by a thread of their own (blocked everywhere
// else), so the library's cancel command runs on an ordinary thread and not
// in a signal handler.
class CancelHook : public Vantorell::Backup::Cancel::Hook {
 public:
  bool attach(Vantorell::Backup::Cancel::Command* command) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_command = command;
    if (m_requested) m_command->execute();
    return true;
  }
  void detach() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_command = nullptr;
  }
  void Request() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requested = true;
    if (m_command != nullptr) m_command->execute();
  }
  bool Requested() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requested;
  }

 private:
  std::mutex m_mutex;
  Vantorell::Backup::Cancel::Command* m_command = nullptr;
  bool m_requested = false;
};

CancelHook g_cancel;

void WatchSignals(sigset_t set) {
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (signal == SIGUSR2) return;  // the tool is done
    std::fprintf(stderr, "\nkestrom-host: cancelling...\n");
    g_cancel.Request();
  }
}

// ---- verbs ----------------------------------------------------------------

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: kestrom-host <command> [options] ...\n"
               "\n"
               "commands:\n"
               "  backup [options] ARCHIVE IMAGE   back up a raw disk image file into ARCHIVE\n"
               "\n"
               "Run 'kestrom-host <command> --help' for a command's options.\n");
}

void BackupUsage(FILE* out) {
  std::fprintf(out,
               "usage: kestrom-host backup [options] ARCHIVE IMAGE\n"
               "\n"
               "Backs up the raw disk image file IMAGE, one disk of a virtual machine, into\n"
               "the archive ARCHIVE (a path; its volumes are written beside it).\n"
               "\n"
               "options:\n"
               "  --raw                every sector of every disk, not only the used blocks\n"
               "  --append             add a point in time to an existing archive\n"
               "  --compression N      0 (none) to 9; default 1\n"
               "  --sector-size N      512 (default) or 4096\n"
               "  --help               this text\n");
}

bool ParseNumber(const char* text, unsigned long long limit, unsigned long long& value) {
  if (text == nullptr || *text == 0) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != 0 || v > limit) return false;
  value = v;
  return true;
}

unsigned int Backup(int argc, char** argv) {
  bool raw = false;
  bool append = false;
  unsigned long long compression = 1;
  unsigned long long sectorSize = 512;
  std::vector<std::string> positional;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") {
      BackupUsage(stdout);
      return 0;
    }
    if (a == "--raw") {
      raw = true;
    } else if (a == "--append") {
      append = true;
    } else if (a == "--compression") {
      if (!ParseNumber(i + 1 < argc ? argv[++i] : nullptr, 9, compression)) {
        std::fprintf(stderr, "kestrom-host: --compression takes a number from 0 to 9\n");
        return kInvalidArgument;
      }
    } else if (a == "--sector-size") {
      if (!ParseNumber(i + 1 < argc ? argv[++i] : nullptr, 4096, sectorSize) ||
          (sectorSize != 512 && sectorSize != 4096)) {
        std::fprintf(stderr, "kestrom-host: --sector-size is 512 or 4096\n");
        return kInvalidArgument;
      }
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "kestrom-host: unknown option %s\n", a.c_str());
      BackupUsage(stderr);
      return kInvalidArgument;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) {
    BackupUsage(stderr);
    return kInvalidArgument;
  }
  WText archive;
  if (!ToUtf16(positional[0], archive)) {
    std::fprintf(stderr, "kestrom-host: the archive name is not UTF-8\n");
    return kInvalidArgument;
  }

  Vantorell::Backup::Initer library;
  std::unique_ptr<KBackupProxyLocal> dir(CreateLocalProxyDir(""));
  if (!dir) {
    std::fprintf(stderr, "kestrom-host: cannot open the working directory\n");
    return kFailure;
  }
  {
    const std::string& image = positional[1];
    Common::Error error;
    std::unique_ptr<Vantorell::Backup::ImageSnapshot> snapshot = Vantorell::Backup::ImageSnapshot::Open(
        image, false, static_cast<unsigned int>(sectorSize), error);
    if (!snapshot) {
      DisplayError(("cannot open the disk image " + image).c_str(), error);
      std::fprintf(stderr, "kestrom-host: cannot open the disk image %s\n", image.c_str());
      return error.Failed() ? CommonErrorCode2RetCode(static_cast<int>(error.GetCode())) : kFailure;
    }
    snapshot->SetDiskName(image);
    CBackupInfo info{};
    info.progressCallback = &OnProgress;
    info.archiveDir = dir.get();
    info.archiveName = reinterpret_cast<const unsigned short*>(archive.c_str());
    info.compression = static_cast<unsigned int>(compression);
    info.cancelHook = &g_cancel;
    info.rawMode = raw ? 1 : 0;
    info.append = append ? 1 : 0;
    std::fprintf(stderr, "kestrom-host: backing up %s%s\n", image.c_str(), raw ? " (every sector)" : "");
    const unsigned int result = DiskBackup_Emulated(&info, snapshot.get());
    if (result != 0) {
      std::fprintf(stderr, "kestrom-host: the backup of %s ended with result %u%s\n", image.c_str(), result,
                   result == 15 ? " (cancelled)" : "");
      return result;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  g_progress.terminal = isatty(STDERR_FILENO) != 0;
  if (argc < 2) {
    Usage(stderr);
    return static_cast<int>(kInvalidArgument);
  }
  const std::string verb = argv[1];
  if (verb == "--help" || verb == "help") {
    Usage(stdout);
    return 0;
  }
  // Blocked before the library starts a thread, so every thread inherits it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread watcher(WatchSignals, set);

  unsigned int result = kInvalidArgument;
  if (verb == "backup") {
    result = Backup(argc - 2, argv + 2);
  } else {
    std::fprintf(stderr, "kestrom-host: unknown command %s\n", verb.c_str());
    Usage(stderr);
  }
  pthread_kill(watcher.native_handle(), SIGUSR2);
  watcher.join();
  return static_cast<int>(result);
}
