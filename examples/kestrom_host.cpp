// kestrom-host: a small host backup tool of our own. It plays the part of
// the virtualization host's backup tool: it loads libkestrom.so through its
// exported interface only, hands it raw disk image files as the host's disk
// snapshots, and drives the disk road and the file road from the command
// line: backup, info, read, restore, file-backup and file-restore. Each
// command's --help gives its options; README.md gives the whole usage.
//
// The exit status is the host interface's result code: 0 success, 15
// cancelled, 64 failure, 65 invalid argument, or the file and engine codes
// the library maps its errors to.

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <iconv.h>
#include <malloc.h>
#include <spawn.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <exception>
#include <fstream>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "host/archive_target.h"
#include "host/backup_common.h"
#include "host/backup_info.h"
#include "host/backup_reader.h"
#include "host/disk_backup.h"
#include "host/disc_target.h"
#include "host/disk_restore.h"
#include "host/file_backup.h"
#include "host/image_snapshot.h"
#include "host/last_error.h"
#include "host/network_share.h"
#include "host/proxy_local.h"
#include "host/result_codes.h"
#include "examples/kestrom_host_layout.h"
#include "grub_parser/uefi/bootvars/store_export.h"

// The log library's stand-in passes each message on to a sink; the host's
// own log library has no such call, and then none is set.
extern "C" {
typedef void (*HostLogStandIn_Sink)(int level, const char* text);
void HostLogStandIn_SetSink(HostLogStandIn_Sink sink) __attribute__((weak));
}

namespace {

constexpr unsigned int kInvalidArgument = 65;
constexpr unsigned int kFailure = 64;
constexpr unsigned int kOutOfMemory = 6;
constexpr unsigned int kAccessDenied = 20;
constexpr unsigned int kDeviceBusy = 16;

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

// The library started and the working folder that archives are named in,
// opened in that order and closed in the other, for the calls that take a
// folder.
struct LibraryCall {
  // False, having said so, when the folder cannot be opened.
  bool Ready() const {
    if (!dir) std::fprintf(stderr, "kestrom-host: cannot open the working directory\n");
    return dir != nullptr;
  }
  Vantorell::Backup::Initer library;
  std::unique_ptr<KBackupProxyLocal> dir{CreateLocalProxyDir("")};
};

// An archive named by a share URI is opened at its path in the mounted
// share, a folder of the library's own: what the tool says names it as the
// user did, so that a failure reads as on the local road. The share's
// folder is swapped for the share's URI, so that a folder of the archive's
// path (one that is not there, or cannot be written) is named so too.
std::string g_shareLocalPath;
std::string g_shareUri;

// Sets the pair from the archive's local path and its URI: what follows
// the share in both is the same path below it.
void SetShareNames(const std::string& local, const std::string& uri) {
  std::size_t l = local.size(), u = uri.size();
  while (l > 0 && u > 0 && local[l - 1] == uri[u - 1]) --l, --u;
  // Back to the start of a component both share.
  while (l < local.size() && local[l] != '/') ++l, ++u;
  g_shareLocalPath = local.substr(0, l);
  g_shareUri = uri.substr(0, u);
  if (g_shareLocalPath.empty() || g_shareUri.find("://") == std::string::npos ||
      g_shareUri.find('/', g_shareUri.find("://") + 3) == std::string::npos) {
    g_shareLocalPath = local;
    g_shareUri = uri;
  }
}

std::string Shown(std::string text) {
  if (g_shareLocalPath.empty()) return text;
  for (std::size_t at = 0; (at = text.find(g_shareLocalPath, at)) != std::string::npos;) {
    const std::size_t end = at + g_shareLocalPath.size();
    // Only the folder itself, never another name it begins.
    if (end < text.size() && text[end] != '/' && std::isalnum(static_cast<unsigned char>(text[end]))) {
      at = end;
      continue;
    }
    text.replace(at, g_shareLocalPath.size(), g_shareUri);
    at += g_shareUri.size();
  }
  return text;
}

// `text`, the argument `what` (SOURCE, TARGET, the archive), as UTF-16; a
// name that is not UTF-8 is refused naming which argument it is, since the
// library's names are UTF-16.
bool ArgumentToUtf16(const std::string& text, const char* what, WText& out) {
  if (ToUtf16(text, out)) return true;
  std::fprintf(stderr, "kestrom-host: %s %s is not UTF-8: this tool takes the names it is given as UTF-8\n", what,
               Shown(text).c_str());
  return false;
}

// The library's words of the command's failure as last printed: a call
// the tool makes after it (reading back what the archive keeps) clears the
// library's own.
std::string g_printedFailure;

// The library's own words for what failed and why, after a failed call:
// the result code alone tells the user nothing of it.
void PrintLibraryError(const std::string& said) {
  g_printedFailure = said;
  const std::string text = Shown(said);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) std::fprintf(stderr, "kestrom-host: %s\n", text.substr(start, end - start).c_str());
    start = end + 1;
  }
}

void PrintLibraryError() { PrintLibraryError(Vantorell::Backup::LastErrorText()); }

// The library's warnings, gathered while a command runs and shown when it
// ends: those the host's log shows on its console (level 1) and those a call
// that succeeded counted (LastWarningText). Warnings of one kind (the same
// words once the objects they name are taken out) are one line with their
// count and the first five objects; --verbose shows every one. Sorted, so
// that the same command on the same tree says the same on every run.
std::mutex g_warningsLock;
std::vector<std::string> g_warnings;
std::size_t g_warningCount = 0;
bool g_verbose = false;

void KeepWarning(std::string line) {
  line = Shown(std::move(line));
  std::replace(line.begin(), line.end(), '\n', ' ');
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (line.empty()) return;
  std::lock_guard<std::mutex> lock(g_warningsLock);
  g_warnings.push_back(std::move(line));
}

void ShowWarning(int level, const char* text) {
  if (level != 1 || text == nullptr) return;
  std::string line = text;
  if (line.rfind("Warning: ", 0) == 0) line.erase(0, 9);
  KeepWarning(std::move(line));
}

// What a call that succeeded left undone, counted.
void PrintLibraryWarnings() {
  const std::string text = Vantorell::Backup::LastWarningText();
  std::size_t count = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      KeepWarning(text.substr(start, end - start));
      ++count;
    }
    start = end + 1;
  }
  std::lock_guard<std::mutex> lock(g_warningsLock);
  g_warningCount += count;
}

// A word that names an object rather than saying something: a path, a
// file name with a folder, a number.
bool IsObjectWord(const std::string& word) {
  std::string core = word;
  while (!core.empty() && std::strchr(".,:;()\"'", core.back()) != nullptr) core.pop_back();
  while (!core.empty() && std::strchr("(\"'", core.front()) != nullptr) core.erase(0, 1);
  if (core.empty()) return false;
  if (core.find('/') != std::string::npos) return true;
  return std::all_of(core.begin(), core.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `line` split into its kind (the objects' words as "…") and its objects.
void Classify(const std::string& line, std::string& kind, std::string& objects) {
  kind.clear();
  objects.clear();
  for (std::size_t start = 0; start <= line.size();) {
    std::size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    const std::string word = line.substr(start, end - start);
    if (!kind.empty()) kind += ' ';
    if (IsObjectWord(word)) {
      kind += "\xe2\x80\xa6";
      if (!objects.empty()) objects += ' ';
      std::string core = word;
      while (!core.empty() && std::strchr(".,:;)\"'", core.back()) != nullptr) core.pop_back();
      while (!core.empty() && std::strchr("(\"'", core.front()) != nullptr) core.erase(0, 1);
      objects += core;
    } else {
      kind += word;
    }
    start = end + 1;
  }
}

void FlushWarnings() {
  std::vector<std::string> lines;
  std::size_t counted = 0;
  {
    std::lock_guard<std::mutex> lock(g_warningsLock);
    lines.swap(g_warnings);
    counted = g_warningCount;
    g_warningCount = 0;
  }
  // The log and the call's count say the same warning twice.
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  if (counted != 0) std::fprintf(stderr, "kestrom-host: %zu warning%s\n", counted, counted == 1 ? "" : "s");
  if (g_verbose) {
    for (const std::string& line : lines) std::fprintf(stderr, "kestrom-host: warning: %s\n", line.c_str());
    return;
  }
  struct Kind {
    std::string first;
    std::vector<std::string> objects;
  };
  std::vector<std::pair<std::string, Kind>> kinds;
  for (const std::string& line : lines) {
    std::string kind, objects;
    Classify(line, kind, objects);
    auto at = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == kind; });
    if (at == kinds.end()) {
      kinds.push_back({kind, Kind{line, {}}});
      at = kinds.end() - 1;
    }
    at->second.objects.push_back(objects);
  }
  for (const auto& [kind, k] : kinds) {
    // Up to five of a kind are shown as they are: the line of their kind
    // would name the same five.
    if (k.objects.size() <= 5) {
      for (const std::string& line : lines) {
        std::string lineKind, objects;
        Classify(line, lineKind, objects);
        if (lineKind == kind) std::fprintf(stderr, "kestrom-host: warning: %s\n", line.c_str());
      }
      continue;
    }
    std::string named;
    for (std::size_t i = 0; i < k.objects.size() && i < 5; ++i) named += (i == 0 ? "" : ", ") + k.objects[i];
    if (k.objects.size() > 5) named += ", and " + std::to_string(k.objects.size() - 5) + " more (--verbose lists each)";
    // The kind is a sentence of its own: its objects follow a colon in place
    // of its full stop.
    std::string sentence = kind;
    if (!sentence.empty() && sentence.back() == '.') sentence.pop_back();
    std::fprintf(stderr, "kestrom-host: warning: %zu times: %s: %s\n", k.objects.size(), sentence.c_str(), named.c_str());
  }
}

// `path` with the folder that holds it resolved where that folder's path
// holds "..": a ".." after a link leads to the parent of the link's target,
// while the library takes paths by their text, where ".." drops the link's
// own name. The archive would else be written (and checked against SOURCE)
// elsewhere than where the system finds the name.
std::string FolderAsTheSystemFindsIt(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return path;
  const std::string folder = path.substr(0, slash);
  bool climbs = false;
  for (std::size_t at = 0; at <= folder.size() && !climbs;) {
    const std::size_t end = std::min(folder.find('/', at), folder.size());
    climbs = folder.compare(at, end - at, "..") == 0 && end - at == 2;
    at = end + 1;
  }
  if (!climbs) return path;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
  // A folder that is not there holds no archive: the command says so.
  if (!real) return path;
  const std::string resolved(real.get());
  return (resolved == "/" ? std::string() : resolved) + path.substr(slash);
}

// A path with its symbolic links followed to the file they end at (that
// file need not exist yet): an archive named through a link is written and
// read beside its target, every volume of it, and never replaces the link.
std::string ResolveLinks(const std::string& path) {
  std::string current = FolderAsTheSystemFindsIt(path);
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size() - 1);
    if (n <= 0) return current;
    const std::string next(target.data(), static_cast<std::size_t>(n));
    const std::size_t slash = current.rfind('/');
    current = FolderAsTheSystemFindsIt(next[0] == '/' || slash == std::string::npos ? next
                                                                                   : current.substr(0, slash + 1) + next);
  }
  return current;
}

// An archive named by a share URI ("smb://HOST/SHARE/PATH" or
// "nfs://HOST/EXPORT/PATH"): the library mounts the share for the verb's run
// and the archive is its path there. The user and password come from the
// file given by --credentials ("username = NAME" and "password = WORD"
// lines, readable by its owner alone), else from KESTROM_SHARE_USER and
// KESTROM_SHARE_PASSWORD: never from the command line, and never shown.
struct ShareArchive {
  std::string credentialsFile;
  bool haveCredentialsFile = false;
  std::unique_ptr<Host::ShareMount> mount;
};

// The server of the share the command mounted, and its protocol's port:
// asked again once the command has failed.
std::string g_shareServer;
const char* g_sharePort = nullptr;

// Whether `host` takes a TCP connection at `port` within three seconds; a
// name that does not resolve here (a NetBIOS name) counts as answering,
// since nothing is known of it.
bool ServerAnswers(const std::string& host, const char* port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port, &hints, &found) != 0 || found == nullptr) return true;
  bool answered = false;
  for (const addrinfo* at = found; at != nullptr && !answered; at = at->ai_next) {
    const int fd = socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, at->ai_addr, at->ai_addrlen) == 0) {
      answered = true;
    } else if (errno == EINPROGRESS) {
      pollfd wait{fd, POLLOUT, 0};
      int failure = 0;
      socklen_t size = sizeof failure;
      answered = poll(&wait, 1, 3000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0;
    }
    close(fd);
  }
  freeaddrinfo(found);
  return answered;
}

// A command on a share that failed because its server went away reads only
// as an input/output error, which is all the share's client is told: the
// server is asked again, and one that no longer answers is named.
void SayWhetherTheServerWentAway(unsigned int result) {
  if (result == 0 || result == kInvalidArgument || g_shareServer.empty() || g_sharePort == nullptr) return;
  if (ServerAnswers(g_shareServer, g_sharePort)) return;
  std::fprintf(stderr,
               "kestrom-host: the server %s no longer answers (nothing takes a connection at its port %s): it stopped "
               "or left the network while the command ran, which reached this tool as an input/output error; run the "
               "command again once the server is back\n",
               g_shareServer.c_str(), g_sharePort);
}

// A server that drops the connection and answers again at once (smbd
// restarted, a moment off the network) reaches the command as the same
// input/output error, said by the system alone, while the server answers
// when it is asked again: the words say what that error is on a share,
// and what to run. `said`: the library's words of the failure.
void SayWhatAnIoErrorOnAShareMeans(unsigned int result, const std::string& said) {
  if (result == 0 || result == kInvalidArgument || g_shareServer.empty() || g_sharePort == nullptr) return;
  if (said.find(std::strerror(EIO)) == std::string::npos) return;
  if (!ServerAnswers(g_shareServer, g_sharePort)) return;
  std::fprintf(stderr,
               "kestrom-host: an input/output error on a share is how its client reports a connection the server %s "
               "dropped (it restarted, or left the network for a moment) as well as a failing disk on the server; the "
               "server answers again: run the command again (should it fail so again at once, the fault is the server's: "
               "a failing disk, or a share that opens no file, as Samba's `kernel share modes = yes` without a module "
               "that serves them does)\n",
               g_shareServer.c_str());
}

// "KEY = VALUE" of a credentials file, the value as it stands after the
// first '=' with the spaces around it taken off.
bool ReadCredentialsFile(const std::string& path, std::string& user, std::string& password) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno != ELOOP) {
    // A missing or unreadable file is named with the system's reason: it
    // is no matter of the file's mode.
    std::fprintf(stderr, "kestrom-host: the credentials file %s cannot be opened: %s\n", path.c_str(),
                 std::strerror(errno));
    return false;
  }
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
      st.st_size > 65536) {
    if (fd >= 0) close(fd);
    std::fprintf(stderr, "kestrom-host: the credentials file %s is no regular file that only its owner can read\n",
                 path.c_str());
    return false;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  const ssize_t got = read(fd, text.data(), text.size());
  close(fd);
  if (got != static_cast<ssize_t>(text.size())) {
    std::fprintf(stderr, "kestrom-host: the credentials file %s cannot be read\n", path.c_str());
    return false;
  }
  const auto trim = [](std::string value) {
    const std::size_t first = value.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    return value.substr(first, value.find_last_not_of(" \t\r") - first + 1);
  };
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t equal = line.find('=');
    if (equal == std::string::npos) continue;
    const std::string key = trim(line.substr(0, equal));
    if (key == "username" || key == "user") user = trim(line.substr(equal + 1));
    if (key == "password") password = trim(line.substr(equal + 1));
  }
  if (user.empty()) {
    // Without it the share would be asked as a guest and refuse with
    // "access denied", which points at the password, not at the file.
    std::fprintf(stderr, "kestrom-host: the credentials file %s names no user: it needs a line \"username = NAME\"\n",
                 path.c_str());
    return false;
  }
  return true;
}

// Takes "--credentials FILE" out of the arguments; false (said why) when it
// has no value.
bool TakeCredentialsOption(int& argc, char** argv, ShareArchive& share) {
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--credentials") != 0) {
      argv[kept++] = argv[i];
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "kestrom-host: --credentials takes a file\n");
      return false;
    }
    share.credentialsFile = argv[++i];
    share.haveCredentialsFile = true;
  }
  argc = kept;
  return true;
}

// A library text for the terminal (UTF-8; a lone surrogate as U+FFFD).
std::string FromUtf16(const WText& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned long c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// KESTROM_SHARE_PASSWORD, read once and taken out of the environment: the
// programs the library starts for the share (ksamba, smbclient, smbnetfs,
// which outlives the command's own process while it serves the mount) get
// the password through a pipe, and would otherwise each carry it in their
// environment too, shown to whoever may read it there (`ps e`).
// `set`: whether the variable was there at all (an empty one is a
// password too).
const std::string& SharePasswordOfTheEnvironment(bool* set = nullptr) {
  static bool wasSet = false;
  static const std::string password = [] {
    const char* p = std::getenv("KESTROM_SHARE_PASSWORD");
    wasSet = p != nullptr;
    std::string read = p ? p : "";
    ::unsetenv("KESTROM_SHARE_PASSWORD");
    return read;
  }();
  if (set) *set = wasSet;
  return password;
}

// For a share URI in `archive`: mounts the share and puts the archive's
// local path in `archive`. Anything else is left as it is. False (said why,
// `result` set) when the share cannot be had; nothing is written then.
bool OpenShareArchive(std::string& archive, ShareArchive& share, unsigned int& result) {
  if (!Host::IsShareUri(archive)) {
    if (share.haveCredentialsFile) std::fprintf(stderr, "kestrom-host: --credentials is for an archive on a share\n");
    result = kInvalidArgument;
    return !share.haveCredentialsFile;
  }
  // A user who names a credentials file expects it used: NFS has no use for
  // one (the server trusts this machine by its address), so the run stops
  // before the file is read or any server is asked, as --credentials with a
  // local archive does.
  if (share.haveCredentialsFile && archive.rfind("nfs://", 0) == 0) {
    std::fprintf(stderr,
                 "kestrom-host: --credentials is for an archive on an SMB share: NFS takes no user or password "
                 "(the server trusts this machine by its address); %s is not read\n",
                 share.credentialsFile.c_str());
    result = kInvalidArgument;
    return false;
  }
  std::string user, password;
  bool passwordSet = true;
  if (share.haveCredentialsFile) {
    if (!ReadCredentialsFile(share.credentialsFile, user, password)) {
      result = kInvalidArgument;
      return false;
    }
  } else {
    const char* u = std::getenv("KESTROM_SHARE_USER");
    user = u ? u : "";
    password = SharePasswordOfTheEnvironment(&passwordSet);
  }
  const Common::Error error = Host::MountShareOf(archive, user, password, share.mount);
  // A name that is no archive on a share is a wrong argument: nothing was
  // asked of any server, and the words say what the name lacks.
  if (Host::IsMalformedShareUri(error)) {
    DisplayError(("no share URI of an archive: " + archive).c_str(), error);
    std::fprintf(stderr, "kestrom-host: %s\n", FromUtf16(error.GetText()).c_str());
    result = kInvalidArgument;
    return false;
  }
  if (error.Failed()) {
    DisplayError(("cannot mount the share of " + archive).c_str(), error);
    std::fprintf(stderr, "kestrom-host: cannot mount the share of %s\n", archive.c_str());
    unsigned int code = 0;
    for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) {
      const std::string text = FromUtf16(e.GetText());
      if (!text.empty()) std::fprintf(stderr, "kestrom-host: %s\n", text.c_str());
      // The system's errno detail at the chain's end says why, not what
      // failed: it has no result of its own (a stopped server ended 64).
      if (e.GetCode() != Common::kPosixErrorCode) code = e.GetCode();
    }
    result = CommonErrorCode2RetCode(static_cast<int>(code));
    if (result == 0) result = kFailure;
    // The library says only that access is denied; where the user and
    // password come from is this tool's to say.
    if (result == kAccessDenied && user.empty())
      std::fprintf(stderr, "kestrom-host: no user and password were given for the share: --credentials FILE, or "
                           "KESTROM_SHARE_USER and KESTROM_SHARE_PASSWORD\n");
    else if (result == kAccessDenied && user.find('@') != std::string::npos)
      // A server that is no member of a domain knows its users by name
      // alone: user@realm is no user of it, and it lets such a logon in as
      // its guest (or refuses it), never as the user.
      std::fprintf(stderr,
                   "kestrom-host: the share refused the user %s: a wrong password, or a user it does not let in; "
                   "a server that is no member of a domain knows no user@realm: give the user's name alone "
                   "(or DOMAIN\\user)\n",
                   user.c_str());
    else if (result == kAccessDenied && !Host::IsShareDenial(error) && !passwordSet)
      // A user without a password is most often a variable forgotten.
      std::fprintf(stderr,
                   "kestrom-host: the share refused the user %s, given by KESTROM_SHARE_USER without "
                   "KESTROM_SHARE_PASSWORD, so with an empty password: set KESTROM_SHARE_PASSWORD too (or use "
                   "--credentials FILE)\n",
                   user.c_str());
    else if (result == kAccessDenied && !Host::IsShareDenial(error))
      // Where the server took the logon, the library's words say what
      // refused it, and a password is not it.
      std::fprintf(stderr, "kestrom-host: the share refused the user %s: a wrong password, or a user it does not let in\n", user.c_str());
    return false;
  }
  SetShareNames(share.mount->LocalPath(), archive);
  // "smb://HOST/..." or "nfs://HOST/...": an IPv6 address in brackets.
  const std::size_t begin = archive.find("://") + 3;
  std::string host = archive.substr(begin, archive.find('/', begin) - begin);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  g_shareServer = host;
  g_sharePort = archive.rfind("smb://", 0) == 0 ? "445" : "2049";
  archive = share.mount->LocalPath();
  return true;
}

// The first line of a sysfs file, or nothing.
std::string SysfsLine(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return line;
}

// Whether `path` is one of the volumes of `archive`; says so when it is.
// A loop device over one counts: its writes land in the volume's file.
bool IsArchiveVolume(const std::string& archive, const std::string& path, const char* what) {
  std::string volume = Host::ArchiveVolumeAt(archive, path);
  std::string through;
  struct stat st {};
  if (volume.empty() && ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
    const std::string backing = SysfsLine("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                                          std::to_string(minor(st.st_rdev)) + "/loop/backing_file");
    if (!backing.empty()) volume = Host::ArchiveVolumeAt(archive, backing);
    if (!volume.empty()) through = "a loop device over ";
  }
  if (volume.empty()) return false;
  std::fprintf(stderr, "kestrom-host: the %s %s is %sthe archive's volume %s; nothing is written\n", what, path.c_str(),
               through.c_str(), Shown(volume).c_str());
  return true;
}

// The disk image or device under the file system that holds the archive
// `archive` (its folder, which a new archive's name needs), when that is
// `disk`: the device itself or a partition of it, or a loop device (or a
// partition of one) over the image file. Nothing when the archive lies
// elsewhere. The words name the device.
std::string DiskUnderArchive(const std::string& archive, const std::string& disk) {
  struct stat folder {};
  const std::string::size_type slash = archive.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : archive.substr(0, slash);
  struct stat image {};
  if (stat(parent.c_str(), &folder) != 0 || stat(disk.c_str(), &image) != 0 || major(folder.st_dev) == 0) return {};
  // The device of the file system and, for a partition, the whole one.
  std::vector<std::string> devices{std::to_string(major(folder.st_dev)) + ":" + std::to_string(minor(folder.st_dev))};
  if (!SysfsLine("/sys/dev/block/" + devices[0] + "/partition").empty()) {
    const std::string whole = SysfsLine("/sys/dev/block/" + devices[0] + "/../dev");
    if (!whole.empty()) devices.push_back(whole);
  }
  for (const std::string& device : devices) {
    const std::string at = "/sys/dev/block/" + device;
    std::string name = device;
    if (char* real = ::realpath(at.c_str(), nullptr)) {
      name = std::string("/dev/") + (std::strrchr(real, '/') + 1);
      std::free(real);
    }
    if (S_ISBLK(image.st_mode) &&
        std::to_string(major(image.st_rdev)) + ":" + std::to_string(minor(image.st_rdev)) == device)
      return name;
    const std::string backing = SysfsLine(at + "/loop/backing_file");
    if (backing.empty()) continue;
    struct stat file {};
    if (stat(backing.c_str(), &file) != 0) continue;
    const bool same = S_ISBLK(image.st_mode) ? S_ISBLK(file.st_mode) && file.st_rdev == image.st_rdev
                                             : file.st_dev == image.st_dev && file.st_ino == image.st_ino;
    if (same) return name + ", a loop device over it";
  }
  return {};
}

// Whether the archive lies on a file system of `disk`; says so when it does:
// a backup would change the disk it reads (its copy torn), a restore write
// over the archive it reads.
bool ArchiveOnDisk(const std::string& archive, const std::string& disk, const char* what, const char* harm) {
  const std::string device = DiskUnderArchive(archive, disk);
  if (device.empty()) return false;
  std::fprintf(stderr, "kestrom-host: the archive %s lies on a file system of the %s %s (%s): the %s; nothing is "
               "written\n", Shown(archive).c_str(), what, Shown(disk).c_str(), device.c_str(), harm);
  return true;
}

// Where the bytes of an IMAGE or TARGET lie: the file, or the whole block
// device, that holds them and their range in it. A loop device lies over its
// file at its offset, a partition over its disk at its start.
struct ImageExtent {
  bool device = false;  // `id` is a block device's number, else a file's (st_dev, st_ino)
  std::pair<dev_t, ino_t> id{};
  unsigned long long begin = 0, end = ~0ull;
};

// A sysfs line read as a number; `fallback` when there is none.
unsigned long long SysfsNumber(const std::string& file, unsigned long long fallback) {
  const std::string line = SysfsLine(file);
  char* end = nullptr;
  const unsigned long long value = std::strtoull(line.c_str(), &end, 10);
  return line.empty() || end == line.c_str() ? fallback : value;
}

std::optional<ImageExtent> ImageExtentOf(const std::string& image) {
  struct stat st {};
  if (::stat(image.c_str(), &st) != 0) return std::nullopt;
  ImageExtent extent;
  if (!S_ISBLK(st.st_mode)) {
    extent.id = {st.st_dev, st.st_ino};
    // An empty file still is that file.
    extent.end = std::max<unsigned long long>(static_cast<unsigned long long>(st.st_size), 1);
    return extent;
  }
  const std::string at = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  const std::string backing = SysfsLine(at + "/loop/backing_file");
  struct stat file {};
  if (!backing.empty() && ::stat(backing.c_str(), &file) == 0 && S_ISREG(file.st_mode)) {
    extent.id = {file.st_dev, file.st_ino};
    extent.begin = SysfsNumber(at + "/loop/offset", 0);
    const unsigned long long limit = SysfsNumber(at + "/loop/sizelimit", 0);
    extent.end = limit != 0 ? extent.begin + limit : ~0ull;
    return extent;
  }
  extent.device = true;
  extent.id = {st.st_rdev, 0};
  if (!SysfsLine(at + "/partition").empty()) {
    unsigned int wholeMajor = 0, wholeMinor = 0;
    if (std::sscanf(SysfsLine(at + "/../dev").c_str(), "%u:%u", &wholeMajor, &wholeMinor) == 2) {
      extent.id = {makedev(wholeMajor, wholeMinor), 0};
      extent.begin = SysfsNumber(at + "/start", 0) * 512;
      extent.end = extent.begin + SysfsNumber(at + "/size", 0) * 512;
    }
  }
  return extent;
}

// A field of /proc/self/mountinfo as the path it stands for: the kernel
// writes a space, tab, newline or backslash in it as three octal digits.
std::string MountInfoText(const std::string& field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field.find_first_not_of("01234567", i + 1) >= i + 4) {
      text += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

// What uses the block device numbered `device` ("MAJ:MIN"), or a partition
// of it: a mounted file system, a holder (device-mapper, RAID), or an
// exclusive opener of `node` (the device's name in /dev, when it has one);
// with `writtenOnly`, a file system mounted for writing alone. Nothing when
// none does. A restore written under a mounted file system tears it beyond
// what its checker mends, and the kernel writes its own cached blocks back
// over what the restore put there; a backup of one being written copies
// blocks of different moments.
std::string DeviceUse(const std::string& device, const std::string& node, bool writtenOnly) {
  const std::string at = "/sys/dev/block/" + device;
  std::vector<std::pair<std::string, std::string>> parts{{device, ""}};  // number, sysfs name
  if (char* real = ::realpath(at.c_str(), nullptr)) {
    const std::string folder = real;
    std::free(real);
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.' || SysfsLine(folder + "/" + name + "/partition").empty()) continue;
        const std::string number = SysfsLine(folder + "/" + name + "/dev");
        if (!number.empty()) parts.push_back({number, name});
      }
      ::closedir(dir);
    }
  }
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    // "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS ..."
    std::vector<std::string> fields;
    for (std::size_t begin = 0; begin < line.size() && fields.size() < 6;) {
      const std::size_t end = std::min(line.find(' ', begin), line.size());
      fields.push_back(line.substr(begin, end - begin));
      begin = end + 1;
    }
    if (fields.size() < 6 || (writtenOnly && fields[5].rfind("rw", 0) != 0)) continue;
    for (const auto& part : parts)
      if (fields[2] == part.first)
        return "a file system on it" + (part.second.empty() ? std::string() : " (partition " + part.second + ")") +
               " is mounted at " + Shown(MountInfoText(fields[4]));
  }
  if (writtenOnly) return {};
  for (const auto& part : parts) {
    const std::string folder = "/sys/dev/block/" + part.first + "/holders";
    if (DIR* dir = ::opendir(folder.c_str())) {
      std::string holder;
      while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') holder = entry->d_name;
      ::closedir(dir);
      if (!holder.empty())
        return (part.second.empty() ? std::string("it") : "its partition " + part.second) + " is held by " + holder;
    }
  }
  struct stat same {};
  if (!node.empty() && stat(node.c_str(), &same) == 0 && S_ISBLK(same.st_mode) &&
      std::to_string(major(same.st_rdev)) + ":" + std::to_string(minor(same.st_rdev)) == device) {
    const int fd = ::open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    else if (errno == EBUSY) return "another program holds it for itself";
  }
  return {};
}

// What uses the disk image or block device `target` (DeviceUse), itself or
// through a loop device over its file (a partition of the image mounted
// through a loop device at its offset among them), with that loop device in
// `device`. Nothing when none does.
std::string ImageUse(const std::string& target, bool writtenOnly, std::string& device) {
  struct stat image {};
  if (stat(target.c_str(), &image) != 0) return {};
  std::string use;
  struct stat backing {};
  bool overFile = S_ISREG(image.st_mode);
  if (S_ISBLK(image.st_mode)) {
    const std::string number = std::to_string(major(image.st_rdev)) + ":" + std::to_string(minor(image.st_rdev));
    use = DeviceUse(number, target, writtenOnly);
    // A loop device's own file may be under another loop device too.
    const std::string file = SysfsLine("/sys/dev/block/" + number + "/loop/backing_file");
    if (use.empty() && !file.empty() && stat(file.c_str(), &backing) == 0 && S_ISREG(backing.st_mode)) {
      image = backing;
      overFile = true;
    }
  }
  if (use.empty() && overFile) {
    if (DIR* dir = ::opendir("/sys/block")) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind("loop", 0) != 0) continue;
        const std::string file = SysfsLine("/sys/block/" + name + "/loop/backing_file");
        struct stat over {};
        if (file.empty() || stat(file.c_str(), &over) != 0 || over.st_dev != image.st_dev || over.st_ino != image.st_ino)
          continue;
        const std::string number = SysfsLine("/sys/block/" + name + "/dev");
        struct stat self {};
        if (number.empty() || (stat(target.c_str(), &self) == 0 && S_ISBLK(self.st_mode) &&
                               std::to_string(major(self.st_rdev)) + ":" + std::to_string(minor(self.st_rdev)) == number))
          continue;
        use = DeviceUse(number, "/dev/" + name, writtenOnly);
        if (!use.empty()) {
          device = "/dev/" + name;
          break;
        }
      }
      ::closedir(dir);
    }
  }
  return use;
}

// " through the loop device D over its file", where D holds what was found.
std::string ThroughLoop(const std::string& device) {
  return device.empty() ? std::string() : " through the loop device " + device + " over its file";
}

// A lock another program holds on the image file `target` (or on the file
// under it, for a loop device): a running virtual machine's on its disk,
// which QEMU takes, and which its own tools honour before they write. Its
// words, or nothing.
std::string FileLock(const std::string& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return {};
  std::string file = target;
  if (S_ISBLK(st.st_mode))
    file = SysfsLine("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) +
                     "/loop/backing_file");
  struct stat held {};
  if (file.empty() || ::stat(file.c_str(), &held) != 0 || !S_ISREG(held.st_mode)) return {};
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string use;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK)
    use = (lock.l_pid > 0 ? "process " + std::to_string(lock.l_pid) : std::string("another program")) +
          " holds a lock on " + (file == target ? std::string("it") : Shown(file));
  else if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    use = std::string("another program holds a lock on ") + (file == target ? "it" : Shown(file).c_str());
  ::close(fd);
  return use;
}

// Whether the existing restore target `target` is in use (ImageUse, FileLock); says so.
// Nothing is written then.
bool TargetInUse(const std::string& target) {
  std::string device;
  std::string use = ImageUse(target, false, device);
  if (use.empty()) use = FileLock(target);
  if (use.empty()) return false;
  const bool mounted = use.find(" is mounted at ") != std::string::npos;
  std::fprintf(stderr, "kestrom-host: the target %s is in use%s: %s; %s first; nothing is written\n", Shown(target).c_str(),
               ThroughLoop(device).c_str(), use.c_str(), mounted ? "unmount it" : "stop what holds it");
  return true;
}

// Takes the existing restore target `target` for this run: a write lock on
// the whole file (on the range of the file under a loop device), which
// QEMU's checks and FileLock see (an open lock, F_OFD_SETLK), and flock's on
// the target itself, held until the process ends. Another restore, or a virtual machine started on the disk,
// meanwhile finds it in use rather than writing it under this one. False,
// having said so, where another holds one already; a file this user may
// not write is left to the restore's own open, which says why.
bool HoldTarget(const std::string& target) {
  static std::vector<int> held;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return true;
  // The file and the range of it to lock: the target whole, and a loop
  // device's range of its file (two loop devices over one file apart from
  // each other are two targets of one restore).
  struct Held {
    std::string file;
    unsigned long long begin, end;
  };
  std::vector<Held> files{{target, 0, ~0ull}};
  if (S_ISBLK(st.st_mode)) {
    const std::string backing = SysfsLine("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                                          std::to_string(minor(st.st_rdev)) + "/loop/backing_file");
    const std::optional<ImageExtent> extent = ImageExtentOf(target);
    struct stat file {};
    if (!backing.empty() && extent && !extent->device && ::stat(backing.c_str(), &file) == 0 && S_ISREG(file.st_mode))
      files.push_back({backing, extent->begin, extent->end});
  }
  for (const Held& range : files) {
    const std::string& file = range.file;
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(range.begin);
    lock.l_len = range.end == ~0ull ? 0 : static_cast<off_t>(range.end - range.begin);
    const bool taken = ::fcntl(fd, F_OFD_SETLK, &lock) == 0 || (errno != EAGAIN && errno != EACCES);
    const bool flocked =
        taken && (file != target || ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK);
    if (!flocked) {
      ::close(fd);
      std::fprintf(stderr, "kestrom-host: the target %s is in use: another program holds a lock on %s; stop what "
                   "holds it first; nothing is written\n", Shown(target).c_str(),
                   file == target ? "it" : Shown(file).c_str());
      return false;
    }
    held.push_back(fd);
  }
  return true;
}

// Whether a new archive's name holds anything already (says so, in the words
// the file road's refusal uses too): the tool never replaces an archive.
bool ArchiveNameTaken(const std::string& archive) {
  const std::string taken = Host::ArchiveNameTaken(archive);
  if (taken.empty()) return false;
  std::fprintf(stderr, "kestrom-host: the archive's name: %s\n", Shown(taken).c_str());
  return true;
}

// ---- progress -------------------------------------------------------------

struct Progress {
  bool terminal = false;
  // --progress: lines even when stderr is no terminal, one per line.
  bool forced = false;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last{};
  std::atomic<bool> seen{false};
  // The library reports each partition's progress from 0; the record it
  // was given says how many such steps there are.
  const CBackupInfo* info = nullptr;
  unsigned int step = 0;
  double lastFraction = 0;
  // The file road: the callback's last figure counts the files done.
  bool files = false;
};

Progress g_progress;

std::string Bytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

bool TestHookSet(const char* name);
void HoldForASignalForTests();
void HoldUntilAFileForTests();

void OnProgress(unsigned int done, unsigned int total, unsigned long long bytes, unsigned long long files) {
  g_progress.seen = true;
  if ((!g_progress.terminal && !g_progress.forced) || total == 0) return;
  const auto now = std::chrono::steady_clock::now();
  double fraction = static_cast<double>(done) / total;
  if (fraction < g_progress.lastFraction) ++g_progress.step;
  g_progress.lastFraction = fraction;
  const unsigned int steps = g_progress.info != nullptr ? g_progress.info->progressIterations : 0;
  if (steps > 1) fraction = std::min(1.0, (std::min(g_progress.step, steps - 1) + fraction) / steps);
  if (fraction < 1.0 && now - g_progress.last < std::chrono::milliseconds(200)) return;
  g_progress.last = now;
  const double seconds = std::chrono::duration<double>(now - g_progress.start).count();
  std::string line;
  char part[96];
  std::snprintf(part, sizeof part, "%5.1f%%  %.0f s", 100.0 * fraction, seconds);
  line += part;
  if (bytes != 0) {
    line += "  " + Bytes(static_cast<double>(bytes));
    if (seconds > 0.5) line += ", " + Bytes(static_cast<double>(bytes) / seconds) + "/s";
  }
  if (g_progress.files && files != 0) {
    std::snprintf(part, sizeof part, "  %llu files", files);
    line += part;
    if (seconds > 0.5) {
      std::snprintf(part, sizeof part, ", %.0f/s", static_cast<double>(files) / seconds);
      line += part;
    }
  }
  if (fraction > 0.01 && fraction < 1.0) {
    std::snprintf(part, sizeof part, ", about %.0f s left", seconds / fraction - seconds);
    line += part;
  }
  if (g_progress.terminal) {
    std::fprintf(stderr, "\r%s   %s", line.c_str(), fraction >= 1.0 ? "\n" : "");
  } else {
    std::fprintf(stderr, "progress: %s\n", line.c_str());
  }
  std::fflush(stderr);
  HoldForASignalForTests();
  HoldUntilAFileForTests();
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

std::atomic<bool> g_signalled{false};

void WatchSignals(sigset_t set) {
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (signal == SIGUSR2) return;  // the tool is done
    std::fprintf(stderr, "\nkestrom-host: cancelling...\n");
    g_signalled = true;
    g_cancel.Request();
  }
}

// A thread the system refused (a process limit, say): the library answers
// it as memory that ran out, and so does the tool, the system's words as
// the cause.
bool ThreadRefused(const std::exception& e) {
  const auto* refused = dynamic_cast<const std::system_error*>(&e);
  return refused != nullptr && refused->code() == std::errc::resource_unavailable_try_again;
}

// For the tests that interrupt a job at its first progress line: with
// KESTROM_HOST_HOLD_FOR_SIGNAL set, that line's callback waits (at most
// ten seconds) until a signal has come and its cancel has had a moment to
// reach the library, so that a small job on a busy machine is not done
// before the signal is taken, and what a cancel leaves is what is tested.
void HoldForASignalForTests() {
  static std::atomic<bool> held{false};
  if (held.exchange(true) || !TestHookSet("KESTROM_HOST_HOLD_FOR_SIGNAL")) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!g_signalled && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (g_signalled) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// For the tests of two writers of one archive: with KESTROM_HOST_HOLD_UNTIL
// naming a file, the first progress line (the archive's lock is taken by
// then) waits (at most a minute) until that file exists, so that a second
// writer meets this one while it writes.
void HoldUntilAFileForTests() {
  static std::atomic<bool> held{false};
  if (held.exchange(true) || !TestHookSet("KESTROM_HOST_HOLD_UNTIL")) return;
  const char* path = std::getenv("KESTROM_HOST_HOLD_UNTIL");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  struct stat st {};
  while (::stat(path, &st) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// ---- verbs ----------------------------------------------------------------

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: kestrom-host <command> [options] ...\n"
               "\n"
               "commands:\n"
               "  backup [options] ARCHIVE IMAGE...\n"
               "                                   back up raw disk image files, one machine's disks, into ARCHIVE\n"
               "  info [--json] [--verbose] ARCHIVE\n"
               "                                   the disks and points in time of ARCHIVE\n"
               "  read [options] ARCHIVE OUT       one disk of ARCHIVE read back into the image OUT\n"
               "  restore [options] ARCHIVE TARGET...\n"
               "                                   a point in time of ARCHIVE restored onto the images TARGET\n"
               "  file-backup [options] ARCHIVE SOURCE\n"
               "                                   the files below SOURCE backed up into the file archive ARCHIVE\n"
               "  file-restore [options] ARCHIVE [TARGET]\n"
               "                                   a point in time of the file archive ARCHIVE restored into\n"
               "                                   TARGET, or without TARGET to the items' own places\n"
               "\n"
               "Run 'kestrom-host <command> --help' for a command's options. --progress (any\n"
               "command) shows progress also when stderr is not a terminal. --efivars DIR (any\n"
               "command; for tests) points the firmware-variable store at DIR.\n"
               "\n"
               "For every command, ARCHIVE may be smb://HOST/SHARE/PATH or\n"
               "nfs://HOST/EXPORT/PATH: the share is mounted while the command runs. An SMB\n"
               "share's user and password come from --credentials FILE (lines\n"
               "\"username = NAME\" and \"password = WORD\"; the file readable by its owner\n"
               "alone), else from KESTROM_SHARE_USER and KESTROM_SHARE_PASSWORD. NFS takes no\n"
               "user or password: --credentials with an nfs:// ARCHIVE is refused.\n");
}

void BackupUsage(FILE* out) {
  std::fprintf(out,
               "usage: kestrom-host backup [options] ARCHIVE IMAGE [IMAGE...]\n"
               "\n"
               "Backs up the raw disk image files IMAGE, the disks of one virtual machine in\n"
               "their order (disk 0 first, at most 32), into one point in time of the archive\n"
               "ARCHIVE (a path; its volumes are written beside it). The members of a dynamic\n"
               "disk group are given together, so that its volumes over several disks are\n"
               "read and stored as volumes.\n"
               "\n"
               "options:\n"
               "  --raw                every sector of every disk, not only the used blocks\n"
               "  --append             add a point in time to an existing archive\n"
               "  --compression N      level 0 to 9; default 1: 0 stores the chunks as they\n"
               "                       are, 1 is the fast one-pass code, 2 to 9 are the zlib\n"
               "                       levels 2 to 9 (9 the smallest archive, the slowest)\n"
               "  --sector-size N      512 or 4096; by default 4096 for an image whose GPT lies\n"
               "                       at LBA 1 of 4096-byte sectors, for an image whose MBR's\n"
               "                       partitions start with their file systems only when\n"
               "                       counted in 4096-byte sectors, and for a block device of\n"
               "                       4096-byte sectors without a GPT at LBA 1 of 512-byte\n"
               "                       ones, else 512\n"
               "  --help               this text\n"
               "\n"
               "disc target: after the backup, the archive is recorded onto the disc in a\n"
               "CD/DVD recorder, one session per run (with --append, what the disc lacks):\n"
               "  --disc DEVICE        the recorder, as cdrecord's -dev= names it\n"
               "  --disc-mounted DIR   where the disc's volume is mounted (needed to append;\n"
               "                       the drive's record holds at most 49 characters of it)\n"
               "  --disc-programs DIR  the folder of cdrecord, readcd and growisofs\n"
               "  --disc-script CMD    run for each disc request as CMD REQUEST VOLUME [ERROR],\n"
               "                       REQUEST being volume, closed or a number and ERROR the\n"
               "                       code of the attempt that failed before; exit status 0\n"
               "                       goes on (after putting in a blank disc, perhaps), any\n"
               "                       other cancels. Without it every request goes on, but\n"
               "                       for one after a failure\n");
}

// Where `backup` records its archive besides the folder, when anywhere.
struct DiscOptions {
  std::string device, mounted, programs, script;
};

// Takes the disc target's options (each with a value) out of the arguments.
bool TakeDiscOptions(int& argc, char** argv, DiscOptions& disc) {
  const std::pair<const char*, std::string*> names[] = {{"--disc", &disc.device},
                                                        {"--disc-mounted", &disc.mounted},
                                                        {"--disc-programs", &disc.programs},
                                                        {"--disc-script", &disc.script}};
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    std::string* value = nullptr;
    for (const auto& name : names)
      if (std::strcmp(argv[i], name.first) == 0) value = name.second;
    if (value == nullptr) {
      argv[kept++] = argv[i];
      continue;
    }
    if (i + 1 >= argc || argv[i + 1][0] == 0) {
      std::fprintf(stderr, "kestrom-host: %s takes a value\n", argv[i]);
      return false;
    }
    *value = argv[++i];
  }
  argc = kept;
  if (disc.device.empty() && !(disc.mounted.empty() && disc.programs.empty() && disc.script.empty())) {
    std::fprintf(stderr, "kestrom-host: the disc options need --disc\n");
    return false;
  }
  return true;
}

// Runs the disc script for one request, without a shell; its exit status
// is the answer. It gets the signals the tool keeps for itself.
bool AskDiscScript(const std::string& script, unsigned int kind, unsigned long long volume, unsigned int failed) {
  const std::string request = kind == 2 ? "volume" : kind == 3 ? "closed" : std::to_string(kind);
  const std::string number = std::to_string(volume);
  char code[16];
  std::snprintf(code, sizeof code, "0x%x", failed);
  std::vector<char*> args = {const_cast<char*>(script.c_str()), const_cast<char*>(request.c_str()),
                             const_cast<char*>(number.c_str())};
  if (failed != 0) args.push_back(code);
  args.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, script.c_str(), nullptr, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    std::fprintf(stderr, "kestrom-host: cannot run the disc script %s: %s\n", script.c_str(), std::strerror(spawned));
    return false;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Records the archive that `backup` wrote onto the disc.
unsigned int RecordOnDisc(const DiscOptions& disc, const std::string& archivePath, bool append) {
  Host::DiscTarget target;
  target.device = disc.device.c_str();
  target.mounted = disc.mounted.c_str();
  target.programs = disc.programs.c_str();
  std::string script = disc.script;
  if (!script.empty()) {
    target.answer = [](void* context, unsigned int kind, unsigned long long volume, unsigned int failed) {
      return AskDiscScript(*static_cast<const std::string*>(context), kind, volume, failed);
    };
    target.context = &script;
  }
  std::fprintf(stderr, "kestrom-host: recording %s onto the disc in %s\n", Shown(archivePath).c_str(), disc.device.c_str());
  const Common::Error error = Host::RecordArchiveOnDisc(target, archivePath.c_str(), append);
  if (error.IsSuccess()) return 0;
  DisplayError("can't record the archive onto the disc", error);
  PrintLibraryError();
  std::fprintf(stderr, "kestrom-host: the archive %s was not recorded onto the disc in %s (error 0x%x); the local "
               "archive holds the new point\n", Shown(archivePath).c_str(), disc.device.c_str(), error.GetCode());
  const unsigned int code = CommonErrorCode2RetCode(static_cast<int>(error.GetCode()));
  return code == 0 ? kFailure : code;
}

// The archive's chunk code of a compression level as people give it: 0
// none, 1 the fast code, 2 to 9 the zlib levels of those numbers (the record
// carries the code, in which zlib level n is n + 2).
unsigned int CompressionCode(unsigned long long level) {
  if (level <= 1) return static_cast<unsigned int>(level);
  return static_cast<unsigned int>(std::min<unsigned long long>(level, 9) + 2);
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

// One option of a command: a flag, or an option taking a number from `min`
// to `max` (a size: in bytes or with K, M, G or T, as --partition takes it).
struct Option {
  const char* name;
  bool* flag;
  unsigned long long* number;
  unsigned long long min;
  unsigned long long max;
  const char* bad;  // what is said of a number out of range
  bool size = false;
};

// A command's arguments: `count` positional ones (up to `most` when that is
// larger) and the options. Gives -1 to go on, 0 after --help, 65 for an
// argument that is not right.
int ParseArguments(int argc, char** argv, void (*usage)(FILE*), std::initializer_list<Option> options,
                   std::size_t count, std::vector<std::string>& positional, std::size_t most = 0) {
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") {
      usage(stdout);
      return 0;
    }
    const Option* option = nullptr;
    for (const Option& o : options)
      if (a == o.name) option = &o;
    if (option != nullptr && option->flag != nullptr) {
      *option->flag = true;
    } else if (option != nullptr) {
      unsigned long long value = 0;
      const char* text = i + 1 < argc ? argv[++i] : nullptr;
      bool ok = false;
      if (option->size && text != nullptr) value = Layout::ParseBytes(text, ok);
      if (!option->size) ok = ParseNumber(text, option->max, value);
      if (!ok || value < option->min || value > option->max) {
        std::fprintf(stderr, "kestrom-host: %s %s\n", option->name, option->bad);
        return static_cast<int>(kInvalidArgument);
      }
      *option->number = value;
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "kestrom-host: unknown option %s\n", a.c_str());
      usage(stderr);
      return static_cast<int>(kInvalidArgument);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() < count || positional.size() > std::max(count, most)) {
    usage(stderr);
    return static_cast<int>(kInvalidArgument);
  }
  return -1;
}

// The most disk images one machine's backup or restore takes.
constexpr std::size_t kMostImages = 32;

// Whether two of `images` share bytes: the same file or device by two
// names, or a loop device (a partition) over another's file (disk) where
// their ranges meet. A restore would write the second disk over the first
// and end 0. Says so.
bool ImageGivenTwice(const std::vector<std::string>& images, const char* what) {
  std::vector<std::pair<std::string, ImageExtent>> seen;
  for (const std::string& image : images) {
    const std::optional<ImageExtent> extent = ImageExtentOf(image);
    if (!extent) continue;
    for (const auto& [other, earlier] : seen) {
      if (earlier.device != extent->device || earlier.id != extent->id || earlier.begin >= extent->end ||
          extent->begin >= earlier.end)
        continue;
      struct stat a {}, b {};
      const bool sameName = ::stat(image.c_str(), &a) == 0 && ::stat(other.c_str(), &b) == 0 &&
                            a.st_dev == b.st_dev && a.st_ino == b.st_ino;
      if (sameName)
        std::fprintf(stderr, "kestrom-host: the %s %s is given twice; each disk is a file of its own\n", what,
                     image.c_str());
      else
        std::fprintf(stderr, "kestrom-host: the %s %s is given twice: it holds bytes of %s too; each disk is a file of "
                     "its own\n", what, image.c_str(), other.c_str());
      return true;
    }
    seen.emplace_back(image, *extent);
  }
  return false;
}

// Whether `image`, which the snapshot would not open, is a file of no
// whole number of sectors (or empty): no disk, a wrong IMAGE or TARGET
// rather than damage of anything; says so with its size.
bool NoWholeSectors(const std::string& image, const char* what, unsigned long long sectorSize) {
  struct stat st {};
  if (sectorSize == 0 || ::stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const unsigned long long bytes = static_cast<unsigned long long>(st.st_size);
  if (bytes != 0 && bytes % sectorSize == 0) return false;
  std::fprintf(stderr, "kestrom-host: cannot open the %s %s: it is %llu bytes, not a whole number of %llu-byte sectors\n",
               what, image.c_str(), bytes, sectorSize);
  return true;
}

// The end of a command whose IMAGE or TARGET `image` the snapshot would not
// open, said once: the size of a file of no whole sectors (which the
// library's words would only repeat without it), else the library's own
// words, else that it cannot be opened. `mayBeOdd` is false for a target
// this command made itself, whose size it chose.
// A block device whose sectors are not the stored disk's takes the disk as
// it was stored (its table and file systems laid out for the stored
// sectors): right for a loop device over a VM's image that the VM presents
// with the stored sectors, a disk this machine cannot read by its own. Said,
// not refused: which sectors the disk is seen through is the host's.
void WarnOfOtherSectors(const std::string& target, unsigned long long sectorSize) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return;
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  int own = 0;
  const bool known = ::ioctl(fd, BLKSSZGET, &own) == 0 && own > 0;
  ::close(fd);
  if (!known || static_cast<unsigned long long>(own) == sectorSize) return;
  std::fprintf(stderr,
               "kestrom-host: warning: %s has %d-byte sectors and the disk was stored with %llu-byte ones: it is "
               "written as stored, for a machine that presents it with %llu-byte sectors; read through this "
               "device's own, its partition table is not found\n",
               target.c_str(), own, sectorSize, sectorSize);
}

unsigned int CannotOpen(const std::string& image, const char* what, unsigned long long sectorSize, bool mayBeOdd,
                        const Common::Error& error) {
  const std::string head = std::string("cannot open the ") + what + " " + image;
  DisplayError(head.c_str(), error);
  const std::string said = Vantorell::Backup::LastErrorText();
  if (mayBeOdd && NoWholeSectors(image, what, sectorSize)) return kInvalidArgument;
  if (said.empty())
    std::fprintf(stderr, "kestrom-host: %s\n", head.c_str());
  else
    PrintLibraryError(said);
  return error.Failed() ? CommonErrorCode2RetCode(static_cast<int>(error.GetCode())) : kFailure;
}

// Whether IMAGE holds a GPT header ("EFI PART") at LBA 1 of `sectorSize`.
bool GptHeaderAt(const std::string& image, unsigned int sectorSize) {
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char signature[8] = {};
  const bool read = ::pread(fd, signature, sizeof signature, sectorSize) == static_cast<ssize_t>(sizeof signature);
  ::close(fd);
  return read && std::memcmp(signature, "EFI PART", sizeof signature) == 0;
}

// Whether the bytes at `offset` of the open image start a volume the tool
// can name: an ext superblock, a FAT, exFAT or NTFS boot sector, XFS, btrfs,
// swap, LUKS or an LVM label. Short reads (past the image's end) are none.
bool KnownVolumeAt(int fd, unsigned long long offset) {
  unsigned char head[4096] = {};
  if (::pread(fd, head, sizeof head, static_cast<off_t>(offset)) != static_cast<ssize_t>(sizeof head)) return false;
  const auto at = [&head](std::size_t where, const char* text) {
    return std::memcmp(head + where, text, std::strlen(text)) == 0;
  };
  if (head[1080] == 0x53 && head[1081] == 0xEF) return true;
  if (head[510] == 0x55 && head[511] == 0xAA &&
      (at(3, "NTFS    ") || at(3, "EXFAT   ") || at(54, "FAT1") || at(82, "FAT32   ")))
    return true;
  if (at(0, "XFSB") || at(0, "LUKS\xba\xbe") || at(512, "LABELONE") || at(4086, "SWAPSPACE2")) return true;
  char btrfs[8] = {};
  return ::pread(fd, btrfs, sizeof btrfs, static_cast<off_t>(offset + 65536 + 64)) == static_cast<ssize_t>(sizeof btrfs) &&
         std::memcmp(btrfs, "_BHRfS_M", sizeof btrfs) == 0;
}

// Whether the MBR of an image file was written for 4096-byte sectors: its
// primary partitions all lie inside the image when counted in them, at
// least one starts with a volume there, and none does where 512-byte
// sectors put it. A place both counts give a partition (a first partition
// at 1 MiB in 4096-byte sectors, a second at 1 MiB in 512-byte ones) says
// nothing either way. A copy of such a disk read with 512-byte sectors
// finds its partitions an eighth of the way in, stores bytes no file system
// holds, and leaves the file systems' data out.
bool MbrWrittenFor4096(const std::string& image) {
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char sector[512] = {};
  struct stat st {};
  bool read = ::fstat(fd, &st) == 0 && ::pread(fd, sector, sizeof sector, 0) == static_cast<ssize_t>(sizeof sector) &&
              sector[510] == 0x55 && sector[511] == 0xAA;
  const auto le32 = [](const unsigned char* p) {
    return static_cast<unsigned long long>(p[0]) | static_cast<unsigned long long>(p[1]) << 8 |
           static_cast<unsigned long long>(p[2]) << 16 | static_cast<unsigned long long>(p[3]) << 24;
  };
  const unsigned long long bytes = read ? static_cast<unsigned long long>(st.st_size) : 0;
  std::vector<unsigned long long> starts;
  for (unsigned int i = 0; read && i < 4; ++i) {
    const unsigned char* entry = sector + 446 + 16 * i;
    const unsigned char type = entry[4];
    const unsigned long long start = le32(entry + 8), count = le32(entry + 12);
    if (type == 0 || count == 0) continue;
    // A protective entry belongs to a GPT, which speaks for itself.
    if (type == 0xEE) read = false;
    if (!read || type == 0x05 || type == 0x0F || type == 0x85) continue;
    // Both counts are below 2^33 sectors: their byte offsets fit.
    if (start == 0 || (start + count) * 4096 > bytes) read = false;
    if (read) starts.push_back(start);
  }
  const auto either = [&starts](unsigned long long offset, unsigned long long other) {
    return std::any_of(starts.begin(), starts.end(), [&](unsigned long long s) { return s * other == offset; });
  };
  unsigned int at4096 = 0, at512 = 0;
  for (const unsigned long long start : read ? starts : std::vector<unsigned long long>{}) {
    if (!either(start * 512, 4096) && KnownVolumeAt(fd, start * 512)) ++at512;
    if (!either(start * 4096, 512) && KnownVolumeAt(fd, start * 4096)) ++at4096;
  }
  ::close(fd);
  return read && at512 == 0 && at4096 != 0;
}

// The sector size a disk image was partitioned for: 4096 when its GPT lies
// at LBA 1 of 4096-byte sectors and not of 512-byte ones, or when its MBR
// was written for them (MbrWrittenFor4096), else 512. A block
// device of 4096-byte sectors (a loop device made with --sector-size 4096)
// is read through its own sectors when no GPT says otherwise: its MBR and
// its file systems were written through them, and read with 512-byte
// sectors its MBR's entries point a disk's eighth of the way in, where
// no partition lies, and the partitions' data went unstored.
unsigned long long ProbeSectorSize(const std::string& image) {
  const bool gpt512 = GptHeaderAt(image, 512);
  if (!gpt512 && GptHeaderAt(image, 4096)) {
    std::fprintf(stderr, "kestrom-host: the GPT of %s is written for 4096-byte sectors: backing it up with 4096-byte sectors\n",
                 image.c_str());
    return 4096;
  }
  struct stat st {};
  if (gpt512 || ::stat(image.c_str(), &st) != 0) return 512;
  if (S_ISREG(st.st_mode) && MbrWrittenFor4096(image)) {
    std::fprintf(stderr, "kestrom-host: the MBR of %s places its file systems where 4096-byte sectors put them: "
                 "backing it up with 4096-byte sectors\n", image.c_str());
    return 4096;
  }
  if (!S_ISBLK(st.st_mode)) return 512;
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 512;
  int own = 0;
  const bool known = ::ioctl(fd, BLKSSZGET, &own) == 0;
  ::close(fd);
  if (!known || own != 4096) return 512;
  std::fprintf(stderr, "kestrom-host: %s has 4096-byte sectors: backing it up with 4096-byte sectors\n", image.c_str());
  return 4096;
}

// A hook of the end-to-end tests, named by an environment variable: read
// only in a tool built with the tests, never in one built for users.
bool TestHookSet(const char* name) {
#ifdef KESTROM_FAULT_HOOKS
  return std::getenv(name) != nullptr;
#else
  (void)name;
  return false;
#endif
}

// For the tests of an image that changes while it is backed up: with
// KESTROM_HOST_CHANGE_IMAGE_ON_READ set, the first read of the image moves
// its modification time on by a second, as a writer of the image would,
// at a moment the test knows.
class ChangingImage : public Vantorell::Backup::ImageSnapshot {
 public:
  static std::unique_ptr<Vantorell::Backup::ImageSnapshot> Open(const std::string& path, unsigned int sectorSize,
                                                               Common::Error& error) {
    std::unique_ptr<ChangingImage> image(new ChangingImage());
    error = image->OpenFile(path, false, sectorSize);
    if (error.Failed()) return nullptr;
    image->m_path = path;
    return image;
  }
  int IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override {
    struct stat st {};
    if (op == Fdisk::DiskOpRead && !m_changed.exchange(true) && ::stat(m_path.c_str(), &st) == 0) {
      struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
      times[1].tv_sec += 1;
      if (::utimensat(AT_FDCWD, m_path.c_str(), times, 0) != 0)
        std::fprintf(stderr, "kestrom-host: cannot change the time of %s\n", m_path.c_str());
    }
    return ImageSnapshot::IoOp(op, sector, buffer, count);
  }

 private:
  ChangingImage() = default;
  std::string m_path;
  std::atomic<bool> m_changed{false};
};

unsigned int CountPoints(const std::string& archive);

// After a failed backup, what became of the archive, read back as `info`
// reads it (`count` of the archive's road): an append's earlier points
// (`before` of them read before it) still read, or which are lost; a new
// archive that was not made.
void SayWhatTheArchiveKeeps(const std::string& archivePath, const std::string& named, bool append,
                            unsigned int before, unsigned int (*count)(const std::string&) = &CountPoints) {
  const std::string shown = Shown(named);
  if (!append) {
    struct stat st {};
    if (::lstat(archivePath.c_str(), &st) != 0 && errno == ENOENT)
      std::fprintf(stderr, "kestrom-host: no archive was made: %s does not exist\n", shown.c_str());
    return;
  }
  if (before == 0) return;
  const unsigned int after = count(archivePath);
  // A share whose server went away reads no point at all: that is no loss
  // the archive shows, and a warning of one sent users to restore from
  // elsewhere an archive that read whole once the server was back.
  if (after < before && !g_shareServer.empty() && g_sharePort != nullptr && !ServerAnswers(g_shareServer, g_sharePort)) {
    std::fprintf(stderr,
                 "kestrom-host: the archive %s cannot be read back while its server does not answer, so whether the %u "
                 "point%s in time that read before this backup still read%s is not known: `info` tells once the server "
                 "is back\n",
                 shown.c_str(), before, before == 1 ? "" : "s", before == 1 ? "s" : "");
    return;
  }
  if (after >= before)
    std::fprintf(stderr,
                 "kestrom-host: the archive %s is as it was: the %u point%s in time that read before this backup still "
                 "read%s, and no point was added\n",
                 shown.c_str(), before, before == 1 ? "" : "s", before == 1 ? "s" : "");
  else
    std::fprintf(stderr,
                 "kestrom-host: warning: the archive %s now reads %u of the %u points in time that read before this "
                 "backup\n",
                 shown.c_str(), after, before);
}

unsigned int Backup(int argc, char** argv) {
  ShareArchive share;
  if (!TakeCredentialsOption(argc, argv, share)) return kInvalidArgument;
  bool raw = false;
  bool append = false;
  unsigned long long compression = 1;
  unsigned long long sectorSize = 0;  // none given: probed
  std::vector<std::string> positional;
  DiscOptions disc;
  if (!TakeDiscOptions(argc, argv, disc)) return kInvalidArgument;
  const int parsed = ParseArguments(argc, argv, &BackupUsage, {{"--raw", &raw, nullptr, 0, 0, ""},
                                      {"--append", &append, nullptr, 0, 0, ""},
                                      {"--compression", nullptr, &compression, 0, 9, "takes a number from 0 to 9"},
                                      {"--sector-size", nullptr, &sectorSize, 512, 4096, "is 512 or 4096"}}, 2, positional,
                                    1 + kMostImages);
  if (parsed >= 0) return static_cast<unsigned int>(parsed);
  const std::vector<std::string> images(positional.begin() + 1, positional.end());
  if (ImageGivenTwice(images, "disk image")) return kInvalidArgument;
  unsigned int shareResult = 0;
  if (!OpenShareArchive(positional[0], share, shareResult)) return shareResult;
  if (sectorSize == 0) {
    // The disks of one machine share one sector size.
    sectorSize = ProbeSectorSize(images[0]);
    for (std::size_t i = 1; i < images.size(); ++i)
      if (ProbeSectorSize(images[i]) != sectorSize) {
        std::fprintf(stderr, "kestrom-host: the disk images %s and %s are written for different sector sizes; "
                     "--sector-size N backs them up with one\n", images[0].c_str(), images[i].c_str());
        return kInvalidArgument;
      }
  }
  if (sectorSize != 512 && sectorSize != 4096) {
    std::fprintf(stderr, "kestrom-host: --sector-size is 512 or 4096\n");
    return kInvalidArgument;
  }
  const std::string archivePath = ResolveLinks(positional[0]);
  WText archive;
  if (!ArgumentToUtf16(archivePath, "the archive", archive)) return kInvalidArgument;
  // Typing an image's name for the archive's must not turn the disk into
  // an archive of itself.
  for (const std::string& image : images)
    if (IsArchiveVolume(archivePath, image, "disk image") ||
        ArchiveOnDisk(archivePath, image, "disk image", "backup would change the disk it reads"))
      return kInvalidArgument;
  if (!append && ArchiveNameTaken(archivePath)) return kInvalidArgument;
  // No snapshot is taken here: a file system written while it is read is
  // copied from different moments, and its processor then refuses it in
  // words about its journal or version that do not say why.
  for (const std::string& image : images) {
    std::string device;
    const std::string use = ImageUse(image, true, device);
    if (!use.empty())
      std::fprintf(stderr, "kestrom-host: warning: the disk image %s is in use%s: %s for writing; what is written "
                   "meanwhile is copied from different moments (a file system being written may be stored sector "
                   "by sector, its copy torn): unmount it, or mount it read-only, for a copy of one moment\n",
                   Shown(image).c_str(), ThroughLoop(device).c_str(), use.c_str());
  }

  LibraryCall call;
  if (!call.Ready()) return kFailure;
  {
    std::vector<std::unique_ptr<Vantorell::Backup::ImageSnapshot>> snapshots;
    std::vector<Vantorell::Backup::ISnapshot*> disks;
    std::string shown;
    for (const std::string& image : images) {
      Common::Error error;
      if (TestHookSet("KESTROM_HOST_CHANGE_IMAGE_ON_READ"))
        snapshots.push_back(ChangingImage::Open(image, static_cast<unsigned int>(sectorSize), error));
      else
        snapshots.push_back(Vantorell::Backup::ImageSnapshot::Open(image, false, static_cast<unsigned int>(sectorSize), error));
      if (!snapshots.back()) {
        return CannotOpen(image, "disk image", sectorSize, true, error);
      }
      snapshots.back()->SetDiskName(image);
      disks.push_back(snapshots.back().get());
      shown += (shown.empty() ? "" : ", ") + image;
    }
    CBackupInfo info{};
    info.progressCallback = &OnProgress;
    info.archiveDir = call.dir.get();
    info.archiveName = reinterpret_cast<const unsigned short*>(archive.c_str());
    info.compression = CompressionCode(compression);
    info.cancelHook = &g_cancel;
    info.rawMode = raw ? 1 : 0;
    info.append = append ? 1 : 0;
    // Chunks keep their digests, and an appended point stores only what
    // changed since the earlier one (the builder's incremental type).
    info.imageType = 2;
    g_progress.info = &info;
    std::fprintf(stderr, "kestrom-host: backing up %s%s\n", shown.c_str(), raw ? " (every sector)" : "");
    // The points an append must leave as they are, counted as a reader
    // finds them, to say after a failure that they still read.
    const unsigned int before = append ? CountPoints(archivePath) : 0;
    const unsigned int result =
        DiskBackup_EmulatedDisks(&info, disks.data(), static_cast<unsigned int>(disks.size()));
    // A torn copy is never passed off as a clean one; a failed backup
    // holds no copy, and the change is said as what it may have come of
    // (an image cut short fails the first read past its new end).
    for (const auto& snapshot : snapshots) {
      if (!snapshot->ChangedSinceOpen()) continue;
      std::string sizes;
      struct stat now {};
      if (snapshot->OpenSize() > 0 && ::stat(snapshot->GetDiskName(), &now) == 0 && now.st_size != snapshot->OpenSize())
        sizes = " (" + std::to_string(now.st_size) + " bytes now, " + std::to_string(snapshot->OpenSize()) +
                " when the backup opened it)";
      std::fprintf(stderr, "kestrom-host: warning: The disk image %s changed while it was read%s: %s.\n",
                   snapshot->GetDiskName(), sizes.c_str(),
                   result != 0 ? "the backup failed, which may come of it" : "the backup may hold a torn copy of it");
    }
    if (result != 0) {
      std::fprintf(stderr, "kestrom-host: the backup of %s ended with result %u%s\n", shown.c_str(), result,
                   result == 15 ? " (cancelled)" : "");
      PrintLibraryError();
      SayWhatTheArchiveKeeps(archivePath, positional[0], append, before);
      return result;
    }
    if (!disc.device.empty()) return RecordOnDisc(disc, archivePath, append);
  }
  return 0;
}

void InfoUsage(FILE* out) {
  std::fprintf(out,
               "usage: kestrom-host info [--json] [--verbose] ARCHIVE\n"
               "\n"
               "A file archive (of file-backup): lists its points in time, each with its\n"
               "number, time (UTC), items and the bytes it stored, read as file-restore\n"
               "reads them. Its items are what was chosen: the entry backed up by name, or\n"
               "what the folder of a SOURCE \"DIR/\" holds (so too for --second PATH);\n"
               "neither the folders above them (kept only to lead there) nor such a folder\n"
               "itself, which TARGET stands for. Where a volume is damaged, every point file-restore --point N\n"
               "reads is listed, and each one the damage took as damaged (of damaged newest\n"
               "volumes, their first point); stderr names the volume, and the answer is 13.\n"
               "\n"
               "A disk archive (of backup): lists its points in time and, for each, its\n"
               "disks with their sizes and sector sizes, and the state of each: whole; damaged\n"
               "for a point whose disks or partition table meet damage, and for a point past\n"
               "the listed ones whose volume is missing, cut, damaged or another archive's;\n"
               "unsure for a point after a damaged one, which may keep its data (read --point N\n"
               "tells). Every point read --point N opens is listed. Point 0 stands for the\n"
               "last point when the library cannot step through the points one by one.\n"
               "Whatever it finds damaged (such a point, a point 0, a stored partition's\n"
               "record, listed with --json) it also says on stderr, and the answer is then\n"
               "not 0. With --json each disk also lists its stored partitions; the volumes\n"
               "of a dynamic disk group come on a disk of their own, their least size\n"
               "unknown (0).\n"
               "\n"
               "options:\n"
               "  --json               one JSON object instead of a table\n"
               "  --verbose            every warning of a kind, not only its first five\n"
               "  --help               this text\n");
}

void ReadUsage(FILE* out) {
  std::fprintf(out,
               "usage: kestrom-host read [options] ARCHIVE OUT\n"
               "\n"
               "Reads one disk of the archive ARCHIVE back, sector by sector, into the raw\n"
               "image file OUT (created; sparse where the archive stores nothing).\n"
               "\n"
               "options:\n"
               "  --point N            the point in time, from 1 (default: the last);\n"
               "                       --pit N is another name of it\n"
               "  --disk N             the disk, from 0 (default 0)\n"
               "  --help               this text\n");
}

// A backup opened at one point in time, closed on every way out.
struct OpenBackup {
  BackupHandle* handle = nullptr;
  ~OpenBackup() {
    if (handle != nullptr) Backup_Close(handle);
  }
};

struct OpenDisk {
  CBackupDisk* disk = nullptr;
  ~OpenDisk() {
    if (disk != nullptr) BackupDisk_Close(disk);
  }
};

struct DiskInfo {
  unsigned long long sectors = 0;
  unsigned long long sectorSize = 0;
};

// The disks of `archive` at point `pit` (0: the last); the result code.
// `opened` tells that the point is there, whether its disks open or not.
unsigned int ListDisks(const std::string& archive, unsigned int pit, std::vector<DiskInfo>& disks,
                       bool* opened = nullptr) {
  OpenBackup backup;
  unsigned int result = Backup_Open(archive.c_str(), pit, &backup.handle);
  if (result != 0) return result;
  if (opened != nullptr) *opened = true;
  unsigned int count = 0;
  result = Backup_GetDisksCount(backup.handle, &count);
  if (result != 0) return result;
  for (unsigned int i = 0; i < count; ++i) {
    OpenDisk disk;
    result = BackupDisk_Open(backup.handle, &disk.disk, i);
    if (result != 0) return result;
    DiskInfo info;
    result = BackupDisk_GetSize(disk.disk, &info.sectors);
    if (result == 0) result = BackupDisk_GetSectorSize(disk.disk, &info.sectorSize);
    if (result != 0) return result;
    disks.push_back(info);
  }
  return 0;
}

// Reads the sectors of disk `index` of point `pit` that hold its partition
// table (an MBR, or a GPT's protective MBR, header and 128 entries) as the
// restore reads them, so that a table the archive stores damaged is found
// by a listing too; the engine lists the partitions of a table it could
// not read as if there were none. The result code.
unsigned int ReadTableSectors(const std::string& archive, unsigned int pit, unsigned int index, const DiskInfo& info) {
  if (info.sectors == 0 || info.sectorSize == 0) return 0;
  OpenBackup backup;
  unsigned int result = Backup_Open(archive.c_str(), pit, &backup.handle);
  if (result != 0) return result;
  OpenDisk disk;
  result = BackupDisk_Open(backup.handle, &disk.disk, index);
  if (result != 0) return result;
  const unsigned long long count = std::min(info.sectors, 2 + (16384 + info.sectorSize - 1) / info.sectorSize);
  std::vector<char> sectors(static_cast<std::size_t>(count * info.sectorSize));
  return BackupDisk_Read(disk.disk, sectors.data(), 0, static_cast<long long>(count));
}

// The partitions of disk `index` of point `pit` measured against a sparse
// scratch target of `sectors` sectors that nothing is written to. False
// when the library cannot lay them out.
bool ProbeOnScratch(const WText& archive, unsigned int pit, unsigned int index, const DiskInfo& disk,
                    unsigned long long sectors, Layout::StoredDisk& stored, bool measure) {
  char scratch[] = "/tmp/kestrom-host-probe-XXXXXX";
  const int fd = ::mkstemp(scratch);
  if (fd < 0) return false;
  // A file too large for /tmp's file system falls back to the disk's own
  // size.
  const unsigned long long own = std::max(disk.sectors, 1ull);
  const bool sized = ::ftruncate(fd, static_cast<off_t>(sectors * disk.sectorSize)) == 0 ||
                     ::ftruncate(fd, static_cast<off_t>(own * disk.sectorSize)) == 0;
  ::close(fd);
  bool ok = false;
  if (sized) {
    std::unique_ptr<KBackupProxyLocal> dir(CreateLocalProxyDir(""));
    Common::Error error;
    std::unique_ptr<Vantorell::Backup::ImageSnapshot> snapshot =
        Vantorell::Backup::ImageSnapshot::Open(scratch, true, static_cast<unsigned int>(disk.sectorSize), error);
    if (dir && snapshot) {
      CBackupInfo info{};
      info.archiveDir = dir.get();
      info.archiveName = reinterpret_cast<const unsigned short*>(archive.c_str());
      info.pitNumber = pit;
      ok = Backup_GetDiskInfoEx(&info, 0) == 0 && Layout::Probe(info, *snapshot, index, stored, measure) == 0;
    }
  }
  ::unlink(scratch);
  return ok;
}

// The engine's FAT16 and FAT32 types.
constexpr unsigned long long kFat16Fs = 12, kFat32Fs = 13;

// The partitions of disk `index` of point `pit`, with the size each
// can be shrunk to, measured against a scratch target of the disk's size
// that nothing is written to. False when the library cannot lay them out.
// Without `measure` they are only listed.
bool ProbePartitions(const std::string& archivePath, unsigned int pit, unsigned int index, const DiskInfo& disk,
                     Layout::StoredDisk& stored, bool measure = true) {
  WText archive;
  if (!ToUtf16(archivePath, archive) || disk.sectorSize == 0) return false;
  // A disk of no sectors (the holder of a dynamic group's volumes) is
  // probed on a scratch disk of one. The scratch disk has room past the
  // stored one's end (within an MBR's reach where the disk is), so that a
  // file system that fills its disk and can grow (a full FAT, an XFS) is
  // told resizable, as --fit onto a larger disk resizes it.
  const unsigned long long own = std::max(disk.sectors, 1ull);
  const unsigned long long reach = 1ull << 32;
  const unsigned long long roomy = own < reach ? std::min(own * 2, reach) : own * 2;
  if (!ProbeOnScratch(archive, pit, index, disk, roomy, stored, measure)) return false;
  if (!measure) return true;
  // A FAT made with fewer clusters than a resize gives one is resized only
  // onto the room of that many (65525 clusters of a FAT32, of up to 64 KiB
  // each, and their tables), which twice its disk may not have: told fixed
  // there, it is measured again on a disk with that room, as a restore
  // onto one resizes it. Only those partitions take the second answer: the
  // least of others can depend on the target's size, and is the one a disk
  // of twice the stored one's size gives.
  const auto cramped = [](const Layout::StoredPartition& q) {
    return q.fixed && !q.reserved && (q.fs == kFat16Fs || q.fs == kFat32Fs);
  };
  if (std::none_of(stored.partitions.begin(), stored.partitions.end(), cramped)) return true;
  const unsigned long long fatRoom = ((65525ull << 16) + (16ull << 20)) / disk.sectorSize;
  const unsigned long long larger = std::min(own + std::max(own, fatRoom), std::max(reach, own * 2));
  Layout::StoredDisk wider;
  if (larger <= roomy || !ProbeOnScratch(archive, pit, index, disk, larger, wider, measure) ||
      wider.partitions.size() != stored.partitions.size())
    return true;
  for (std::size_t i = 0; i < stored.partitions.size(); ++i) {
    Layout::StoredPartition& q = stored.partitions[i];
    const Layout::StoredPartition& w = wider.partitions[i];
    if (cramped(q) && !w.fixed && w.start == q.start && w.size == q.size) q = w;
  }
  return true;
}

// The answer of a listing that shows something damaged.
constexpr unsigned int kDamaged = 13;

// Whether a stored partition's record, as the library lays it out, cannot
// be the partition's: empty, past its disk's end, or with a least size
// above its size.
bool DamagedRecord(const Layout::StoredPartition& q, const DiskInfo& disk) {
  return q.size == 0 || q.start >= disk.sectors || q.size > disk.sectors - q.start ||
         (q.minimum != 0 && q.minimum > q.size);
}

void JsonString(const std::string& text) {
  std::putchar('"');
  for (char c : text) {
    if (c == '"' || c == '\\')
      std::printf("\\%c", c);
    else if (static_cast<unsigned char>(c) < 0x20)
      std::printf("\\u%04x", static_cast<unsigned char>(c));
    else
      std::putchar(c);
  }
  std::putchar('"');
}

void KeepFilePoint(void* context, const KestromFilePoint* point) {
  if (point != nullptr) static_cast<std::vector<KestromFilePoint>*>(context)->push_back(*point);
}

// The points in time of the file archive `path` as `info` lists them; 0
// when it does not read as one.
// Lists the file archive of `info` into `points`, the result of the
// listing. The warnings it logs follow those logged before it (given in
// `before` too), unless `dropListed` says of the result that they are no
// part of the answer.
unsigned int ListFilePoints(CBackupInfo& info, std::vector<KestromFilePoint>& points,
                            const std::function<bool(unsigned int)>& dropListed,
                            std::vector<std::string>* before = nullptr) {
  std::vector<std::string> logged;
  {
    std::lock_guard<std::mutex> lock(g_warningsLock);
    logged.swap(g_warnings);
  }
  const unsigned int result = Backup_ListFileBased(&info, &KeepFilePoint, &points);
  {
    std::lock_guard<std::mutex> lock(g_warningsLock);
    if (dropListed && dropListed(result)) g_warnings.clear();
    g_warnings.insert(g_warnings.begin(), logged.begin(), logged.end());
  }
  if (before != nullptr) before->swap(logged);
  return result;
}

unsigned int CountFilePoints(const std::string& path) {
  WText archive;
  if (!ArgumentToUtf16(path, "the archive", archive)) return 0;
  LibraryCall call;
  if (!call.dir) return 0;
  CBackupInfo info{};
  info.archiveDir = call.dir.get();
  info.archiveName = reinterpret_cast<const unsigned short*>(archive.c_str());
  std::vector<KestromFilePoint> points;
  // What the listing mended on its way (a killed append's leftover taken
  // away) is told as the command's own.
  const unsigned int result = ListFilePoints(info, points, nullptr);
  return result == 0 ? static_cast<unsigned int>(points.size()) : 0;
}

// `info` of a file archive: its points as the file restore reads them.
// Sets `fileArchive` false, and answers nothing, for an archive of another
// kind, which the disk road then lists.
unsigned int FileArchiveInfo(const std::string& shown, const std::string& path, bool json, bool& fileArchive) {
  fileArchive = true;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // Nothing there: the disk road says so, as it always did.
    fileArchive = false;
    return 0;
  }
  if (S_ISDIR(st.st_mode)) {
    // A folder is no archive of either kind; the file road's commands
    // refuse it with the same answer.
    std::fprintf(stderr, "kestrom-host: %s is a folder, not an archive (result %u)\n", Shown(shown).c_str(),
                 Host::kResultArchiveNotUsable);
    return Host::kResultArchiveNotUsable;
  }
  WText archive;
  if (!ArgumentToUtf16(path, "the archive", archive)) return kInvalidArgument;
  LibraryCall call;
  if (!call.Ready()) return kFailure;
  CBackupInfo info{};
  info.archiveDir = call.dir.get();
  info.archiveName = reinterpret_cast<const unsigned short*>(archive.c_str());
  std::vector<KestromFilePoint> points;
  // The listing's log lines belong to this answer only when it is a file
  // archive's.
  std::vector<std::string> logged;
  const unsigned int result = ListFilePoints(
      info, points,
      [&points](unsigned int listed) {
        return listed == Host::kResultNotFileArchive || listed == Host::kResultArchiveNotUsable ||
               (listed == kDamaged && points.empty());
      },
      &logged);
  if (result == Host::kResultNotFileArchive) {
    fileArchive = false;
    return 0;
  }
  if ((result == Host::kResultArchiveNotUsable || result == kDamaged) && points.empty()) {
    // Not read as a file archive: a disk archive that opens goes to the
    // disk road, without what the file road's try logged.
    const std::string why = Vantorell::Backup::LastErrorText();
    // Its first point is enough: the disk road lists a damaged newest one.
    unsigned int disk = 1;
    for (unsigned int pit : {0u, 1u}) {
      BackupHandle* handle = nullptr;
      disk = Backup_Open(path.c_str(), pit, &handle);
      if (handle != nullptr) Backup_Close(handle);
      if (disk == 0) break;
    }
    std::lock_guard<std::mutex> lock(g_warningsLock);
    g_warnings.assign(logged.begin(), logged.end());
    if (disk == 0) {
      fileArchive = false;
      return 0;
    }
    // Each road's own reason: the volume layer's damage is the same to both,
    // what lies in the volumes is not.
    const std::string diskWhy = Vantorell::Backup::LastErrorText();
    const auto say = [](const char* road, const std::string& text) {
      for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) std::fprintf(stderr, "kestrom-host: %s: %s\n", road, text.substr(start, end - start).c_str());
        start = end + 1;
      }
    };
    if (result == Host::kResultArchiveNotUsable && disk == kDamaged) {
      // Volumes the file road cannot use and the disk road reads as its
      // own, damaged inside: a damaged disk archive, whose damage (the
      // volume and the byte) the disk road names; what the file road
      // found there says nothing more.
      std::fprintf(stderr, "kestrom-host: %s is a damaged disk archive (result %u)\n", Shown(shown).c_str(), disk);
      say("as a disk archive", diskWhy);
      return kDamaged;
    }
    std::fprintf(stderr, "kestrom-host: %s cannot be read as a file archive (result %u) nor as a disk archive "
                 "(result %u)\n", shown.c_str(), result, disk);
    say("as a file archive", why);
    say("as a disk archive", diskWhy);
    // Damaged volumes are the damage of whichever archive they hold.
    return result == kDamaged ? kDamaged : disk;
  }
  if (result != 0) {
    std::fprintf(stderr, "kestrom-host: %s is a file archive that cannot be listed whole (result %u); "
                 "file-restore --point N reads each point listed whole\n", shown.c_str(), result);
    PrintLibraryError();
  }
  // Damaged points are listed where they stand, as the disk road lists
  // the one past its whole points.
  if (json) {
    // The archive as the user named it: a share's mount point is gone
    // once the tool ends.
    std::printf("{\"archive\": ");
    JsonString(Shown(shown));
    std::printf(", \"kind\": \"file\", \"points\": [");
    for (std::size_t i = 0; i < points.size(); ++i) {
      const KestromFilePoint& point = points[i];
      if (point.damage == kKestromPointRecordsDamaged || point.damage == kKestromPointInDamagedVolumes)
        std::printf("%s{\"point\": %u, \"state\": \"damaged\"}", i == 0 ? "" : ", ", point.number);
      else
        std::printf("%s{\"point\": %u, \"state\": \"%s\", \"time\": %lld, \"items\": %llu, \"stored_bytes\": %llu}",
                    i == 0 ? "" : ", ", point.number, point.damage == 0 ? "whole" : "unsure", point.time, point.items,
                    point.storedBytes);
    }
    std::printf("]}\n");
    return result;
  }
  std::printf("%-6s %-20s %12s %16s\n", "point", "time (UTC)", "items", "bytes stored");
  for (const KestromFilePoint& point : points) {
    char when[32] = "-";
    const std::time_t t = static_cast<std::time_t>(point.time);
    std::tm parts{};
    if (gmtime_r(&t, &parts) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &parts);
    if (point.damage == kKestromPointInDamagedVolumes)
      std::printf("%-6u %s\n", point.number,
                  "damaged: a volume past the whole points is missing, cut, damaged or another archive's");
    else if (point.damage == kKestromPointRecordsDamaged)
      std::printf("%-6u %-20s %s\n", point.number, when, "damaged: its records cannot be read");
    else
      std::printf("%-6u %-20s %12llu %16llu%s\n", point.number, when, point.items, point.storedBytes,
                  point.damage == 0 ? "" : "  unsure: its data may lie in the cut volume");
  }
  return result;
}

unsigned int Info(int argc, char** argv) {
  ShareArchive share;
  if (!TakeCredentialsOption(argc, argv, share)) return kInvalidArgument;
  bool json = false;
  std::vector<std::string> positional;
  const int parsed = ParseArguments(argc, argv, &InfoUsage, {{"--json", &json, nullptr, 0, 0, ""}}, 1, positional);
  if (parsed >= 0) return static_cast<unsigned int>(parsed);
  unsigned int shareResult = 0;
  if (!OpenShareArchive(positional[0], share, shareResult)) return shareResult;
  const std::string archivePath = ResolveLinks(positional[0]);
  bool fileArchive = false;
  if (const unsigned int listed = FileArchiveInfo(positional[0], archivePath, json, fileArchive); fileArchive)
    return listed;
  Vantorell::Backup::Initer library;
  // Points in time are counted from 1, each opened as read --point opens
  // it; the first one the archive does not give ends the list.
  std::vector<std::vector<DiskInfo>> points;
  // A damaged point (there, its disks refused as damaged) is listed as such
  // and the list goes on: a later point's images lie elsewhere (a middle
  // volume cut short takes only what it held), and its read-back reads
  // them.
  std::vector<bool> damagedPoint;
  unsigned int result = 0;
  // A point that is there and whose disks do not open for another reason
  // (memory, the host's storage) ends the list: what follows is unknown.
  bool unreadable = false;
  for (unsigned int pit = 1; pit <= 100000; ++pit) {
    std::vector<DiskInfo> disks;
    bool opened = false;
    result = ListDisks(archivePath, pit, disks, &opened);
    if (result == kDamaged && opened) {
      // Said at once, in the library's words, which name the volume and
      // the byte: the next point's opening replaces them.
      std::fprintf(stderr, "kestrom-host: point %u of the archive %s cannot be read (result %u)\n", pit,
                   Shown(positional[0]).c_str(), result);
      PrintLibraryError();
      damagedPoint.push_back(true);
      points.emplace_back();
      continue;
    }
    unreadable = result != 0 && opened;
    if (result != 0) break;
    damagedPoint.push_back(false);
    points.push_back(std::move(disks));
  }
  const std::string unreadableWhy = unreadable ? Vantorell::Backup::LastErrorText() : std::string();
  const bool anyDamaged = std::find(damagedPoint.begin(), damagedPoint.end(), true) != damagedPoint.end();
  // Without a way to step through the points, the last one is all there is
  // to show; it is listed as point 0.
  bool lastOnly = false;
  if (points.empty()) {
    std::vector<DiskInfo> disks;
    const unsigned int last = ListDisks(archivePath, 0, disks);
    if (last != 0) {
      std::fprintf(stderr, "kestrom-host: cannot open the archive %s (result %u)\n", Shown(positional[0]).c_str(),
                   result != 0 ? result : last);
      PrintLibraryError();
      return result != 0 ? result : last;
    }
    points.push_back(std::move(disks));
    damagedPoint.push_back(false);
    lastOnly = true;
  }
  // The points listed are the whole ones; the archive as a whole (its
  // newest point) opens only when nothing past them is damaged.
  unsigned int whole = 0;
  if (!lastOnly) {
    OpenBackup newest;
    whole = Backup_Open(archivePath.c_str(), 0, &newest.handle);
  }
  // The point past the listed ones: the first that damaged newest volumes
  // took, or the one that did not open.
  const char* damaged = whole != 0 || unreadable ? "damaged" : nullptr;
  // What is listed and damaged is said on stderr, and the answer is not 0.
  unsigned int answer = whole;
  if (anyDamaged && answer == 0) answer = kDamaged;
  if (unreadable && !lastOnly) {
    std::fprintf(stderr, "kestrom-host: point %zu of the archive %s cannot be read (result %u)\n", points.size() + 1,
                 Shown(positional[0]).c_str(), result);
    PrintLibraryError(unreadableWhy);
    if (answer == 0) answer = kDamaged;
  }
  if (whole != 0) {
    std::fprintf(stderr, "kestrom-host: the archive %s is not whole (result %u); its earlier points can be read with --point\n",
                 Shown(positional[0]).c_str(), whole);
    PrintLibraryError();
  }
  if (lastOnly) {
    std::fprintf(stderr, "kestrom-host: the points in time of the archive %s cannot be told apart: only the last is "
                 "listed, as point 0\n", Shown(positional[0]).c_str());
    PrintLibraryError();
    answer = kDamaged;
  }
  // Each disk's stored partitions, as a restore would lay them out; a
  // record that cannot be its partition's is damage of the archive, said
  // whichever form the listing takes.
  std::vector<std::vector<Layout::StoredDisk>> layouts(points.size());
  std::vector<std::vector<bool>> probed(points.size()), listed(points.size());
  for (std::size_t p = 0; p < points.size(); ++p) {
    layouts[p].resize(points[p].size());
    probed[p].assign(points[p].size(), false);
    listed[p].assign(points[p].size(), false);
    for (std::size_t d = 0; d < points[p].size(); ++d) {
      const unsigned int pit = lastOnly ? 0 : static_cast<unsigned int>(p + 1);
      if (const unsigned int table = ReadTableSectors(archivePath, pit, static_cast<unsigned int>(d), points[p][d]);
          table != 0) {
        std::fprintf(stderr, "kestrom-host: point %zu, disk %zu: its stored partition table cannot be read (result "
                     "%u)\n", lastOnly ? 0 : p + 1, d, table);
        PrintLibraryError();
        if (answer == 0) answer = kDamaged;
        // Its read-back meets the same damage: not a whole point.
        if (table == kDamaged) damagedPoint[p] = true;
      }
      probed[p][d] = ProbePartitions(positional[0], pit, static_cast<unsigned int>(d), points[p][d], layouts[p][d]);
      // Partitions that cannot be measured (the volumes of a dynamic disk
      // group, on the holder disk the archive keeps them on) are still
      // listed, with their least size unknown; they lie on no disk of
      // their own, so no place on one is judged.
      if (!probed[p][d]) {
        layouts[p][d] = Layout::StoredDisk();
        listed[p][d] = ProbePartitions(positional[0], pit, static_cast<unsigned int>(d), points[p][d],
                                       layouts[p][d], false);
        continue;
      }
      for (const Layout::StoredPartition& q : layouts[p][d].partitions) {
        if (!DamagedRecord(q, points[p][d])) continue;
        std::fprintf(stderr, "kestrom-host: point %zu, disk %zu: the record of partition %u is damaged (start "
                     "%llu, %llu sectors, at least %llu, on a disk of %llu sectors)\n",
                     lastOnly ? 0 : p + 1, d, q.number, q.start, q.size, q.minimum, points[p][d].sectors);
        if (answer == 0) answer = kDamaged;
      }
    }
  }
  // A point after a damaged one may keep data that point stored (what did
  // not change is not stored again): only its read-back tells whether that
  // data is gone. The points before the first damaged one were stored
  // before it and read nothing of it.
  const auto firstDamaged = std::find(damagedPoint.begin(), damagedPoint.end(), true);
  const auto state = [&](std::size_t p) {
    if (damagedPoint[p]) return "damaged";
    return firstDamaged != damagedPoint.end() && p > static_cast<std::size_t>(firstDamaged - damagedPoint.begin())
               ? "unsure"
               : "whole";
  };
  if (json) {
    std::printf("{\"archive\": \"");
    for (char c : Shown(positional[0])) {
      if (c == '"' || c == '\\')
        std::printf("\\%c", c);
      else if (static_cast<unsigned char>(c) < 0x20)
        std::printf("\\u%04x", static_cast<unsigned char>(c));
      else
        std::putchar(c);
    }
    std::printf("\", \"points\": [");
    for (std::size_t p = 0; p < points.size(); ++p) {
      std::printf("%s{\"point\": %zu, \"state\": \"%s\", \"disks\": [", p == 0 ? "" : ", ", lastOnly ? 0 : p + 1,
                  state(p));
      for (std::size_t d = 0; d < points[p].size(); ++d) {
        std::printf("%s{\"disk\": %zu, \"sectors\": %llu, \"sector_size\": %llu", d == 0 ? "" : ", ", d,
                    points[p][d].sectors, points[p][d].sectorSize);
        // What a host needs to plan a new layout: each stored partition
        // and the least its file system can be restored into.
        const Layout::StoredDisk& stored = layouts[p][d];
        if (probed[p][d] || listed[p][d]) {
          std::printf(", \"partitions\": [");
          for (std::size_t i = 0; i < stored.partitions.size(); ++i) {
            const Layout::StoredPartition& q = stored.partitions[i];
            std::printf("%s{\"partition\": %u, \"start\": %llu, \"sectors\": %llu, \"fs\": \"%s\", "
                        "\"min_sectors\": %llu, \"resizable\": %s}",
                        i == 0 ? "" : ", ", q.number, q.start, q.size, Layout::ContentName(q),
                        q.minimum, q.fixed || !probed[p][d] ? "false" : "true");
          }
          std::printf("]");
        }
        std::printf("}");
      }
      std::printf("]}");
    }
    // The point after the whole ones, that the damaged volume held.
    if (damaged != nullptr) std::printf(", {\"point\": %zu, \"state\": \"%s\", \"disks\": []}", points.size() + 1, damaged);
    std::printf("]}\n");
    return answer;
  }
  std::printf("%-6s %-5s %16s %12s %16s\n", "point", "disk", "sectors", "sector size", "bytes");
  for (std::size_t p = 0; p < points.size(); ++p) {
    if (points[p].empty() && damagedPoint[p])
      std::printf("%-6zu %s\n", p + 1, "damaged: its disks cannot be opened");
    const char* note = "";
    if (damagedPoint[p])
      note = "  damaged";
    else if (std::strcmp(state(p), "unsure") == 0)
      note = "  unsure: it may keep data of a damaged point before it";
    for (std::size_t d = 0; d < points[p].size(); ++d)
      std::printf("%-6zu %-5zu %16llu %12llu %16llu%s\n", lastOnly ? 0 : p + 1, d, points[p][d].sectors,
                  points[p][d].sectorSize, points[p][d].sectors * points[p][d].sectorSize, note);
  }
  if (damaged != nullptr)
    std::printf("%-6zu %s\n", points.size() + 1,
                "damaged: a volume past the whole points is missing, cut, damaged or another archive's");
  return answer;
}

// Zero runs are found a word at a time: the first byte is zero and every
// byte equals the one before it, which memcmp tests at the machine's width.
bool AllZero(const char* bytes, std::size_t size) {
  return size == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0);
}

// The buffer's stretches that are not zero, as [start, end) pairs; the
// zeros between them stay holes of the sparse image. Stretches are tested
// in pieces of `kHolePiece` bytes: fine enough that a disk's free space
// stays a hole, coarse enough that the test runs at memcmp's pace.
constexpr std::size_t kHolePiece = 64 * 1024;
using Stretches = std::vector<std::pair<std::size_t, std::size_t>>;
void FindData(const char* bytes, std::size_t size, Stretches& data) {
  data.clear();
  std::size_t start = 0;
  while (start < size) {
    while (start < size && AllZero(bytes + start, std::min(kHolePiece, size - start))) start += kHolePiece;
    if (start >= size) break;
    std::size_t end = start;
    while (end < size && !AllZero(bytes + end, std::min(kHolePiece, size - end))) end += kHolePiece;
    end = std::min(end, size);
    data.emplace_back(start, end);
    start = end;
  }
}

bool WriteStretches(int fd, const char* bytes, const Stretches& data, unsigned long long at) {
  for (const auto& [start, end] : data) {
    for (std::size_t done = start; done < end;) {
      const ssize_t wrote = ::pwrite(fd, bytes + done, end - done, static_cast<off_t>(at + done));
      if (wrote <= 0) return false;
      done += static_cast<std::size_t>(wrote);
    }
  }
  return true;
}

// The read-back's image is written by a thread of its own, from a ring of
// pieces that the reading thread fills with a piece's data and the list of
// its stretches, while the library reads the next ones. Several small
// pieces, not two large ones: a slow write or read does not stall the
// other side at once. Where the system refuses the thread (a limit on the
// process's threads) the reading thread writes each piece as it submits it.
class ImageWriter {
 public:
  ImageWriter(int fd, std::size_t bytes) : m_fd(fd) {
    for (Piece& piece : m_pieces) piece.bytes.resize(bytes);
    try {
      m_writer = std::thread([this] { Write(); });
    } catch (const std::system_error&) {
      m_here = true;
    }
  }
  ~ImageWriter() { Finish(); }
  ImageWriter(const ImageWriter&) = delete;
  ImageWriter& operator=(const ImageWriter&) = delete;

  // The buffer of the next piece, once its last write is done, and the
  // list its stretches of data go into.
  char* Next(Stretches*& data) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [this] { return !m_pieces[m_next].full; });
    data = &m_pieces[m_next].data;
    return m_pieces[m_next].bytes.data();
  }
  // The piece Next gave, its stretches filled in, to go at byte `at`.
  void Submit(unsigned long long at) {
    if (m_here) {
      Piece& piece = m_pieces[m_next];
      if (m_ok && !WriteStretches(m_fd, piece.bytes.data(), piece.data, at)) {
        m_ok = false;
        m_errno = errno;
      }
      m_next = (m_next + 1) % kPieces;
      return;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_pieces[m_next].at = at;
    m_pieces[m_next].full = true;
    m_next = (m_next + 1) % kPieces;
    m_changed.notify_all();
  }
  // Waits for every piece; false when a write failed (errno as it left it).
  bool Finish() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_done = true;
      m_changed.notify_all();
    }
    if (m_writer.joinable()) m_writer.join();
    if (!m_ok) errno = m_errno;
    return m_ok;
  }
  bool Ok() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_ok;
  }

 private:
  struct Piece {
    std::vector<char> bytes;
    unsigned long long at = 0;
    Stretches data;     // found by the reading thread
    bool full = false;  // submitted, not yet written
  };

  void Write() {
    for (unsigned int k = 0;; k = (k + 1) % kPieces) {
      Piece& piece = m_pieces[k];
      {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [&] { return piece.full || m_done; });
        if (!piece.full) return;
      }
      const bool wrote = !m_ok || WriteStretches(m_fd, piece.bytes.data(), piece.data, piece.at);
      std::lock_guard<std::mutex> lock(m_lock);
      if (!wrote && m_ok) {
        m_ok = false;
        m_errno = errno;
      }
      piece.full = false;
      m_changed.notify_all();
    }
  }

  static constexpr unsigned int kPieces = 8;
  int m_fd;
  Piece m_pieces[kPieces];
  unsigned int m_next = 0;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_done = false;
  bool m_ok = true;
  int m_errno = 0;
  bool m_here = false;
  std::thread m_writer;
};

// The path through which the library writes a restore's made target,
// `fd` of its NewImage: the library opens its targets by path, and the
// image has no name of its own yet (or only a hidden one), so it is the
// descriptor's. The messages name the user's target (SetDiskName).
std::string MadeTarget(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A read-back's image that only gets its name once it is whole: written
// unnamed (or under a hidden name where the file system has no unnamed
// files) in the folder it goes into, then linked to its name, which is
// never taken from a file already there. A disk that refuses the data late
// may also turn its file system read-only, and then the failed image could
// not be removed; one that never had its name is not there to be mistaken
// for a whole one.
class NewImage {
 public:
  explicit NewImage(std::string path) : m_path(std::move(path)) {}
  ~NewImage() { Drop(); }
  NewImage(const NewImage&) = delete;
  NewImage& operator=(const NewImage&) = delete;

  // The descriptor to write, or -1 with errno (EEXIST when the name is
  // taken).
  int Create() {
    struct stat st;
    if (::lstat(m_path.c_str(), &st) == 0) {
      errno = EEXIST;
      return -1;
    }
    const std::size_t slash = m_path.rfind('/');
    m_folder = slash == std::string::npos ? "." : slash == 0 ? "/" : m_path.substr(0, slash);
    m_fd = ::open(m_folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (m_fd >= 0) return m_fd;
    // Only a file system without unnamed files falls back to a hidden name;
    // a folder that is missing, read-only or not ours fails as it is.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    const std::string base = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
    std::string hidden = (m_folder == "/" ? "" : m_folder) + "/." + base + ".part-XXXXXX";
    m_fd = ::mkostemp(hidden.data(), O_CLOEXEC);
    if (m_fd < 0) return -1;
    m_hidden = std::move(hidden);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(m_fd, 0644 & ~mask) != 0) {
      const int error = errno;
      Drop();
      errno = error;
      return -1;
    }
    return m_fd;
  }

  // Closes the written image and gives it its name; false with errno
  // (EEXIST when the name was taken meanwhile). Whatever fails, the image
  // goes.
  bool Commit() {
    bool ok;
    if (m_hidden.empty()) {
      // The unnamed file is named through its descriptor, so it closes
      // after; a close that fails then takes the name back.
      ok = ::linkat(AT_FDCWD, MadeTarget(m_fd).c_str(), AT_FDCWD, m_path.c_str(), AT_SYMLINK_FOLLOW) == 0;
      if (!ok && errno == ENOENT) ok = ::linkat(m_fd, "", AT_FDCWD, m_path.c_str(), AT_EMPTY_PATH) == 0;
      if (ok && !Close()) {
        const int error = errno;
        ::unlink(m_path.c_str());
        errno = error;
        ok = false;
      }
    } else {
      ok = Close() && ::link(m_hidden.c_str(), m_path.c_str()) == 0;
      // A file system without hard links may still rename without
      // replacing.
      if (!ok && errno == EPERM)
        ok = ::renameat2(AT_FDCWD, m_hidden.c_str(), AT_FDCWD, m_path.c_str(), RENAME_NOREPLACE) == 0;
    }
    const int error = errno;
    if (ok) {
      const int folder = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
      }
    }
    Drop();
    errno = error;
    return ok;
  }

  // Closes the descriptor; false with errno when the close failed.
  bool Close() {
    if (m_fd < 0) return true;
    const bool closed = ::close(m_fd) == 0;
    m_fd = -1;
    return closed;
  }

 private:
  void Drop() {
    Close();
    if (!m_hidden.empty()) ::unlink(m_hidden.c_str());
    m_hidden.clear();
  }

  std::string m_path;
  std::string m_folder;
  std::string m_hidden;  // the named fallback's path, while it exists
  int m_fd = -1;
};

// The largest file this process may write (ulimit -f), or 0 for none.
unsigned long long FileSizeLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<unsigned long long>(limit.rlim_cur);
}

// The system's words for `error`; for EFBIG with the limit that caused it,
// which the system's "File too large" leaves the user to guess.
std::string ErrorWords(int error) {
  std::string words = std::strerror(error);
  if (const unsigned long long limit = FileSizeLimit(); error == EFBIG && limit != 0)
    words += " (this process's file-size limit, ulimit -f, is " + std::to_string(limit) + " bytes)";
  return words;
}

// Whether the image file `target` (one that stands, or one to be made of
// `madeBytes`) is larger than this process may write: said, and refused
// before anything is written, as a write past the limit would fail the
// command midway with the target's end unwritten. A device has no such
// limit.
bool PastFileSizeLimit(const std::string& target, unsigned long long madeBytes) {
  const unsigned long long limit = FileSizeLimit();
  if (limit == 0) return false;
  struct stat st {};
  unsigned long long bytes = madeBytes;
  const bool stands = ::stat(target.c_str(), &st) == 0;
  if (stands) {
    if (!S_ISREG(st.st_mode)) return false;
    bytes = static_cast<unsigned long long>(st.st_size);
  } else if (errno != ENOENT) {
    return false;
  }
  if (bytes <= limit) return false;
  std::fprintf(stderr, "kestrom-host: %s %s %llu bytes, past this process's file-size limit (ulimit -f) of %llu "
               "bytes: nothing was written\n", target.c_str(), stands ? "is" : "would be", bytes, limit);
  return true;
}

// The answer of a new image's write that the system refused, by its cause
// as the library's own writes answer it (a restore onto a full disk ends
// 4): no space, a read-only file system, an I/O error; any other cause (a
// folder that is not there) is a failure of its own.
unsigned int ImageWriteResult(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return Host::kResultDiskFull;
    case EROFS:
      return 12;
    case EIO:
      return 3;
    default:
      return kFailure;
  }
}

// Gives a new image `image` its name `target` once `writer` (the read-back,
// the restore) has written it whole; 0, or the answer of a name taken
// meanwhile (65) or refused (the image goes, said why). `what` is what the
// user is asked to name anew.
unsigned int NameNewImage(NewImage& image, const std::string& target, const char* writer, const char* what) {
  if (image.Commit()) return 0;
  if (errno == EEXIST) {
    std::fprintf(stderr, "kestrom-host: %s was made by another while %s wrote it, which never writes over it: name a "
                 "new %s, or remove it first\n", target.c_str(), writer, what);
    return kInvalidArgument;
  }
  const int error = errno;
  std::fprintf(stderr, "kestrom-host: cannot write %s: %s\n", target.c_str(), ErrorWords(error).c_str());
  return ImageWriteResult(error);
}

// A point asked for by number that the archive does not give, of an
// archive whose newest volumes are damaged: it may be one of theirs, so the
// answer is the damage (13, in the library's words of it), never "no such
// point"; 0 when the archive is whole (the point is past its last).
unsigned int LostPoint(const std::string& archivePath, const std::string& shown, unsigned long long pit) {
  OpenBackup newest;
  const unsigned int whole = Backup_Open(archivePath.c_str(), 0, &newest.handle);
  if (whole != kDamaged) return 0;
  std::fprintf(stderr, "kestrom-host: point %llu of the archive %s cannot be read: the archive is not whole (result %u)\n",
               pit, Shown(shown).c_str(), whole);
  PrintLibraryError();
  return whole;
}

unsigned int CountPoints(const std::string& archive);

unsigned int Read(int argc, char** argv) {
  ShareArchive share;
  if (!TakeCredentialsOption(argc, argv, share)) return kInvalidArgument;
  unsigned long long pit = 0;
  unsigned long long index = 0;
  std::vector<std::string> positional;
  const int parsed = ParseArguments(argc, argv, &ReadUsage, {{"--point", nullptr, &pit, 1, 0xFFFFFFFFull, "takes a point in time from 1"},
                                      {"--disk", nullptr, &index, 0, 0xFFFFFFFFull, "takes a disk number from 0"}}, 2, positional);
  if (parsed >= 0) return static_cast<unsigned int>(parsed);
  unsigned int shareResult = 0;
  if (!OpenShareArchive(positional[0], share, shareResult)) return shareResult;
  const std::string archivePath = ResolveLinks(positional[0]);
  if (IsArchiveVolume(archivePath, positional[1], "output")) return kInvalidArgument;
  Vantorell::Backup::Initer library;
  OpenBackup backup;
  unsigned int result = Backup_Open(archivePath.c_str(), static_cast<unsigned int>(pit), &backup.handle);
  if (result == kFailure && pit != 0) {
    if (const unsigned int lost = LostPoint(archivePath, positional[0], pit); lost != 0) return lost;
    // A point past the last is the caller's mistake, as restore says it.
    if (const unsigned int points = CountPoints(archivePath); points != 0 && pit > points) {
      std::fprintf(stderr, "kestrom-host: the archive %s has %u point(s) in time, not %llu\n",
                   Shown(positional[0]).c_str(), points, pit);
      return kInvalidArgument;
    }
  }
  if (result != 0) {
    std::fprintf(stderr, "kestrom-host: cannot open the archive %s (result %u)\n", Shown(positional[0]).c_str(), result);
    PrintLibraryError();
    return result;
  }
  OpenDisk disk;
  result = BackupDisk_Open(backup.handle, &disk.disk, static_cast<unsigned int>(index));
  unsigned long long sectors = 0;
  unsigned long long sectorSize = 0;
  if (result == 0) result = BackupDisk_GetSize(disk.disk, &sectors);
  if (result == 0) result = BackupDisk_GetSectorSize(disk.disk, &sectorSize);
  if (result != 0) {
    // A disk past the point's last is the caller's mistake too.
    if (std::vector<DiskInfo> disks; ListDisks(archivePath, static_cast<unsigned int>(pit), disks) == 0 &&
                                     !disks.empty() && index >= disks.size()) {
      std::fprintf(stderr, "kestrom-host: the point in time of %s holds %zu disk(s), not disk %llu\n",
                   Shown(positional[0]).c_str(), disks.size(), index);
      return kInvalidArgument;
    }
    std::fprintf(stderr, "kestrom-host: cannot open disk %llu of the archive (result %u)\n", index, result);
    PrintLibraryError();
    return result;
  }
  // Never over an existing file: a read-back is a new image.
  NewImage image(positional[1]);
  const int fd = image.Create();
  if (fd < 0) {
    // A name that is taken is the caller's to change, as for a new backup.
    if (errno == EEXIST) {
      std::fprintf(stderr, "kestrom-host: %s already exists and a read-back never writes over it: name a new image, or remove it first\n",
                   positional[1].c_str());
      return kInvalidArgument;
    }
    const int error = errno;
    std::fprintf(stderr, "kestrom-host: cannot create %s: %s\n", positional[1].c_str(), ErrorWords(error).c_str());
    return ImageWriteResult(error);
  }
  if (PastFileSizeLimit(positional[1], sectors * sectorSize)) return kFailure;
  bool ok = ::ftruncate(fd, static_cast<off_t>(sectors * sectorSize)) == 0;
  // The cause of a refused write, taken where it failed: the calls after it
  // may leave errno changed.
  int writeError = ok ? 0 : errno;
  const unsigned long long step = std::max<unsigned long long>(1, (2ull << 20) / sectorSize);
  // Over free space the library fills a part small enough for the core's
  // own cache, the zero test reads it there, and only its data is copied
  // into the piece the writer takes: zeros written by one core and tested
  // on another cross the shared cache, which the machine's other tenants
  // also fill (a disk half free read back a fifth slower in quiet runs,
  // more under load). A part after one that held data most likely holds
  // data too, and goes straight into the piece, tested there.
  const unsigned long long part = std::max<unsigned long long>(1, (256ull << 10) / sectorSize);
  Stretches found;
  bool inData = false;
  // Memory that runs out for the pieces is a failed read like any other:
  // the new image goes, and the user hears why.
  bool outOfMemory = false;
  try {
    std::vector<char> scratch(static_cast<std::size_t>(part * sectorSize));
    ImageWriter writer(fd, static_cast<std::size_t>(step * sectorSize));
    for (unsigned long long s = 0; ok && s < sectors && result == 0;) {
      const unsigned long long n = std::min(step, sectors - s);
      Stretches* data = nullptr;
      char* buffer = writer.Next(data);
      data->clear();
      for (unsigned long long done = 0; done < n && result == 0;) {
        const unsigned long long m = std::min(part, n - done);
        const std::size_t offset = static_cast<std::size_t>(done * sectorSize);
        char* into = inData ? buffer + offset : scratch.data();
        result = BackupDisk_Read(disk.disk, into, s + done, static_cast<long long>(m));
        if (result == 0) {
          FindData(into, static_cast<std::size_t>(m * sectorSize), found);
          for (const auto& [start, end] : found) {
            if (!inData) std::memcpy(buffer + offset + start, into + start, end - start);
            if (!data->empty() && data->back().second == offset + start) data->back().second = offset + end;
            else data->emplace_back(offset + start, offset + end);
          }
          inData = !found.empty();
        }
        done += m;
      }
      if (result != 0) break;
      writer.Submit(s * sectorSize);
      s += n;
      OnProgress(static_cast<unsigned int>(s * 1000 / sectors), 1000, 0, 0);
      if (g_cancel.Requested()) result = 15;
      ok = writer.Ok();
    }
    if (!writer.Finish()) {
      ok = false;
      if (writeError == 0) writeError = errno;
    }
    // The page cache takes what a full thin disk or a failing one refuses
    // later: only the sync hears of it, and without it the image would be
    // reported whole.
    if (ok && result == 0 && ::fdatasync(fd) != 0) {
      ok = false;
      writeError = errno;
    }
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
  } catch (const std::exception& e) {
    // The writer's thread, refused; the image goes with `image`.
    const bool refused = ThreadRefused(e);
    std::fprintf(stderr, "kestrom-host: reading disk %llu ended with result %u: %s%s\n", index,
                 refused ? kOutOfMemory : kFailure, refused ? "Not enough memory; cause: " : "", e.what());
    return refused ? kOutOfMemory : kFailure;
  }
  if (ok && result == 0 && !outOfMemory)
    return NameNewImage(image, positional[1], "the read-back", "image");
  if (outOfMemory) {
    std::fprintf(stderr, "kestrom-host: reading disk %llu ended with result %u: Not enough memory.\n", index,
                 kOutOfMemory);
    return kOutOfMemory;
  }
  if (result != 0 || !ok) {
    if (result == 0) {
      std::fprintf(stderr, "kestrom-host: cannot write %s: %s\n", positional[1].c_str(), ErrorWords(writeError).c_str());
      return ImageWriteResult(writeError);
    }
    std::fprintf(stderr, "kestrom-host: reading disk %llu ended with result %u%s\n", index, result,
                 result == 15 ? " (cancelled)" : "");
    PrintLibraryError();
    return result;
  }
  return 0;
}

void RestoreUsage(FILE* out) {
  std::fprintf(out,
               "usage: kestrom-host restore [options] ARCHIVE TARGET [TARGET...]\n"
               "\n"
               "Restores a point in time of the archive ARCHIVE onto the raw disk image file\n"
               "TARGET: its partition table, and each partition's file system (used blocks)\n"
               "or sectors (a backup made with --raw). An existing TARGET is overwritten; a\n"
               "missing one is created with the size of the backed-up disk, or --size.\n"
               "\n"
               "With several TARGETs, one per disk of the point in their order (as backup\n"
               "took them), each disk goes onto its own target, which is made with the\n"
               "disk's size when missing; the members of a dynamic disk group become the\n"
               "members of a new group that holds the group's volumes with their kinds.\n"
               "--size, --fit, --partition and --disk are for one target.\n"
               "\n"
               "options:\n"
               "  --point N            the point in time, from 1 (default: the last);\n"
               "                       --pit N is another name of it\n"
               "  --size SIZE          the size of a TARGET that does not exist yet, in bytes\n"
               "                       (K, M, G, T allowed)\n"
               "  --fit                every partition scaled to TARGET's size, the last taking\n"
               "                       the rest, none below its file system's minimum; one\n"
               "                       stored sector by sector keeps its size and moves\n"
               "  --partition N=SIZE[@START]\n"
               "                       partition N (from 1) at SIZE bytes, and at START when\n"
               "                       given (K, M, G, T allowed); the others keep their size\n"
               "                       and place, but one after a grown partition moves up\n"
               "                       past it\n"
               "  --disk N             with --fit or --partition: the stored disk (from 0) to\n"
               "                       lay out onto TARGET; needed when the point holds several\n"
               "  --help               this text\n");
}

// The number of points in time of `archive`; 0 when it cannot be opened.
unsigned int CountPoints(const std::string& archive) {
  unsigned int count = 0;
  for (unsigned int pit = 1; pit <= 100000; ++pit) {
    OpenBackup backup;
    if (Backup_Open(archive.c_str(), pit, &backup.handle) != 0) break;
    count = pit;
  }
  return count;
}

// Takes every "--partition N=SIZE[@START]" out of the arguments; false
// (with the usage printed) on one that does not parse or names a partition
// an earlier one named.
bool TakeLayoutRequests(int& argc, char** argv, std::vector<Layout::Request>& requests) {
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--partition") != 0) {
      argv[kept++] = argv[i];
      continue;
    }
    Layout::Request r;
    if (i + 1 >= argc || !Layout::ParseRequest(argv[i + 1], r)) {
      std::fprintf(stderr, "kestrom-host: --partition takes N=SIZE[@START] (bytes, or with K, M, G or T)\n");
      return false;
    }
    // A second one for the same partition would quietly win over the first.
    for (const Layout::Request& earlier : requests) {
      if (earlier.number != r.number) continue;
      std::fprintf(stderr, "kestrom-host: --partition names partition %u twice; each partition takes one\n", r.number);
      return false;
    }
    requests.push_back(r);
    ++i;
  }
  argc = kept;
  return true;
}

// The point `pit` of the archive (0: the newest, which only a whole archive
// has to give, never an earlier point in its place; set to its number) and
// its disks, listed before any target is made; the result code, said.
unsigned int OpenPoint(const std::string& archivePath, unsigned long long& pit, std::vector<DiskInfo>& disks) {
  if (pit == 0) {
    OpenBackup newest;
    if (const unsigned int opened = Backup_Open(archivePath.c_str(), 0, &newest.handle); opened != 0) {
      std::fprintf(stderr, "kestrom-host: cannot open the archive %s (result %u)\n", Shown(archivePath).c_str(), opened);
      PrintLibraryError();
      return opened;
    }
    pit = CountPoints(archivePath);
    if (pit == 0) {
      std::fprintf(stderr, "kestrom-host: cannot open the archive %s\n", Shown(archivePath).c_str());
      // The library's words for why: the first point opened again.
      OpenBackup backup;
      (void)Backup_Open(archivePath.c_str(), 1, &backup.handle);
      PrintLibraryError();
      return kFailure;
    }
  }
  unsigned int result = ListDisks(archivePath, static_cast<unsigned int>(pit), disks);
  if (result == 0 && disks.empty()) result = kFailure;
  if (result != 0) {
    // The library's reason, before the count below opens the archive anew.
    const std::string said = Vantorell::Backup::LastErrorText();
    // A point past the last is the caller's mistake, not a damaged archive.
    if (const unsigned int points = CountPoints(archivePath); points != 0 && pit > points) {
      if (const unsigned int lost = LostPoint(archivePath, archivePath, pit); lost != 0) return lost;
      std::fprintf(stderr, "kestrom-host: the archive %s has %u point(s) in time, not %llu\n", Shown(archivePath).c_str(),
                   points, pit);
      return kInvalidArgument;
    }
    std::fprintf(stderr, "kestrom-host: cannot open point %llu of the archive %s (result %u)\n", pit,
                 Shown(archivePath).c_str(), result);
    PrintLibraryError(said);
    return result;
  }
  return 0;
}

// The record of a restore of point `pit` of `archive`, named in the call's
// folder, with the tool's progress and cancel hooks.
void SetRestoreRecord(CBackupInfo& info, const LibraryCall& call, const WText& archive, unsigned long long pit) {
  info.progressCallback = &OnProgress;
  info.archiveDir = call.dir.get();
  info.archiveName = reinterpret_cast<const unsigned short*>(archive.c_str());
  info.pitNumber = static_cast<unsigned int>(pit);
  info.cancelHook = &g_cancel;
  g_progress.info = &info;
}

// Says how a restore ended: a failure with what its result means (65 as a
// missing point where `missingPointAt65`) and the library's reason, else
// the warnings. True for a failure.
bool ReportRestoreEnd(unsigned int result, bool missingPointAt65) {
  if (result == 0) {
    PrintLibraryWarnings();
    return false;
  }
  // The reasons first, then the result they led to.
  PrintLibraryError();
  std::fprintf(stderr, "kestrom-host: the restore ended with result %u%s\n", result,
               result == 15                                  ? " (cancelled)"
               : result == 65 && missingPointAt65            ? " (no such point in time)"
               : result == Host::kResultBootRepairIncomplete ? " (boot repair incomplete; the data is restored)"
                                                             : "");
  return true;
}

// `restore` onto several targets: the point's disks (but the holder of a
// dynamic group's volumes, which has no sectors of its own) one for one
// onto the targets, in their order.
// What both forms of restore open before they part: the share the archive
// is on, the archive by its own name, which is none of the targets
// (restoring onto the archive or one of its volumes would destroy the very
// data being restored), the library, and the point's disks.
unsigned int OpenRestorePoint(ShareArchive& share, std::string argument, const std::vector<std::string>& targets,
                              std::optional<LibraryCall>& call, unsigned long long& pit, std::string& archivePath,
                              WText& archive, std::vector<DiskInfo>& disks) {
  unsigned int shareResult = 0;
  if (!OpenShareArchive(argument, share, shareResult)) return shareResult;
  archivePath = ResolveLinks(argument);
  for (const std::string& target : targets)
    if (IsArchiveVolume(archivePath, target, "target") ||
        ArchiveOnDisk(archivePath, target, "target", "restore would write over the archive it reads"))
      return kInvalidArgument;
  // All checked before any is held: a lock this run holds on one target's
  // file would be another's use of a loop device over that file.
  for (const std::string& target : targets)
    if (TargetInUse(target)) return kDeviceBusy;
  for (const std::string& target : targets)
    if (!HoldTarget(target)) return kDeviceBusy;
  if (!ArgumentToUtf16(archivePath, "the archive", archive)) return kInvalidArgument;
  call.emplace();
  if (!call->Ready()) return kFailure;
  return OpenPoint(archivePath, pit, disks);
}

unsigned int RestoreDisks(ShareArchive& share, std::string archiveArgument, const std::vector<std::string>& targets,
                          unsigned long long pit, unsigned long long size, bool layout) {
  if (layout) {
    std::fprintf(stderr, "kestrom-host: --fit, --partition and --disk lay out one target; several targets take their "
                 "disks as they were stored\n");
    return kInvalidArgument;
  }
  if (size != 0) {
    std::fprintf(stderr, "kestrom-host: --size is for one target; several are each made with the size of their disk\n");
    return kInvalidArgument;
  }
  if (ImageGivenTwice(targets, "target")) return kInvalidArgument;
  std::optional<LibraryCall> call;
  std::string archivePath;
  WText archive;
  std::vector<DiskInfo> listed;
  unsigned int result = OpenRestorePoint(share, archiveArgument, targets, call, pit, archivePath, archive, listed);
  if (result != 0) return result;
  std::vector<DiskInfo> disks;
  for (const DiskInfo& disk : listed)
    if (disk.sectors != 0) disks.push_back(disk);
  if (disks.size() != targets.size()) {
    std::fprintf(stderr, "kestrom-host: point %llu of %s holds %zu disk(s) and %zu targets were given: each disk "
                 "takes a target of its own\n", pit, Shown(archivePath).c_str(), disks.size(), targets.size());
    return kInvalidArgument;
  }
  const unsigned long long sectorSize = disks.front().sectorSize;
  for (const DiskInfo& disk : disks)
    if (disk.sectorSize != sectorSize) {
      std::fprintf(stderr, "kestrom-host: the disks of point %llu have different sector sizes; each is restored "
                   "alone\n", pit);
      return kInvalidArgument;
    }
  // Targets that are not there yet are made with their disks' sizes, as
  // new images named only once the restore has written them (see
  // MadeTarget); those made here go again when the restore fails.
  for (std::size_t i = 0; i < targets.size(); ++i)
    if (PastFileSizeLimit(targets[i], disks[i].sectors * sectorSize)) return kFailure;
  std::vector<std::unique_ptr<NewImage>> created(targets.size());
  std::vector<std::string> written(targets);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto image = std::make_unique<NewImage>(targets[i]);
    const int fd = image->Create();
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(disks[i].sectors * sectorSize)) != 0) {
      const int error = errno;
      std::fprintf(stderr, "kestrom-host: cannot make %s: %s\n", targets[i].c_str(), ErrorWords(error).c_str());
      return ImageWriteResult(error);
    }
    written[i] = MadeTarget(fd);
    created[i] = std::move(image);
  }
  std::vector<std::unique_ptr<Vantorell::Backup::ImageSnapshot>> snapshots;
  std::vector<Vantorell::Backup::ISnapshot*> opened;
  std::string shown;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::string& target = targets[i];
    Common::Error error;
    snapshots.push_back(Vantorell::Backup::ImageSnapshot::Open(written[i], true, static_cast<unsigned int>(sectorSize), error));
    if (!snapshots.back()) {
      snapshots.clear();
      return CannotOpen(target, "target image", sectorSize, !created[i], error);
    }
    WarnOfOtherSectors(target, sectorSize);
    snapshots.back()->SetDiskName(target);
    // A target made here is all holes: the free space of the restored
    // disk stays holes instead of being written as zeros.
    if (created[i]) snapshots.back()->WriteZerosAsHoles();
    opened.push_back(snapshots.back().get());
    shown += (shown.empty() ? "" : ", ") + target;
  }
  CBackupInfo info{};
  SetRestoreRecord(info, *call, archive, pit);
  result = Backup_GetDiskInfoEx(&info, 0);
  if (result != 0) {
    std::fprintf(stderr, "kestrom-host: cannot open the archive %s (result %u)\n", Shown(archivePath).c_str(), result);
    PrintLibraryError();
    return result;
  }
  std::fprintf(stderr, "kestrom-host: restoring point %llu of %s onto %s\n", pit, Shown(archivePath).c_str(), shown.c_str());
  result = Backup_RestoreEmulatedDisks(&info, opened.data(), static_cast<unsigned int>(opened.size()));
  const bool failed = ReportRestoreEnd(result, false);
  snapshots.clear();
  if (failed && result != Host::kResultBootRepairIncomplete) {
    for (std::size_t i = 0; i < targets.size(); ++i)
      if (created[i]) std::fprintf(stderr, "kestrom-host: %s was made for this restore and is removed\n", targets[i].c_str());
    return result;
  }
  // Each made target named in turn; one that cannot be is the answer, and
  // those after it go with their images.
  for (std::size_t i = 0; i < targets.size(); ++i)
    if (created[i])
      if (const unsigned int named = NameNewImage(*created[i], targets[i], "the restore", "target"); named != 0) return named;
  return result;
}

unsigned int Restore(int argc, char** argv) {
  ShareArchive share;
  if (!TakeCredentialsOption(argc, argv, share)) return kInvalidArgument;
  unsigned long long pit = 0;
  unsigned long long size = 0;
  unsigned long long diskIndex = ~0ull;
  bool fit = false;
  std::vector<Layout::Request> requests;
  if (!TakeLayoutRequests(argc, argv, requests)) {
    RestoreUsage(stderr);
    return kInvalidArgument;
  }
  std::vector<std::string> positional;
  const int parsed = ParseArguments(argc, argv, &RestoreUsage, {{"--point", nullptr, &pit, 1, 0xFFFFFFFFull, "takes a point in time from 1"},
                                      {"--size", nullptr, &size, 1, 1ull << 60, "takes a size in bytes, or with K, M, G or T", true},
                                      {"--fit", &fit, nullptr, 0, 0, ""},
                                      {"--disk", nullptr, &diskIndex, 0, 0xFFFFFFFFull, "takes a disk number from 0"}}, 2, positional,
                                    1 + kMostImages);
  if (parsed >= 0) return static_cast<unsigned int>(parsed);
  const std::vector<std::string> targets(positional.begin() + 1, positional.end());
  if (targets.size() > 1) return RestoreDisks(share, positional[0], targets, pit, size, fit || !requests.empty() || diskIndex != ~0ull);
  const std::string& target = positional[1];
  // The backed-up disk's size and sector size, before the target is made.
  std::optional<LibraryCall> call;
  std::string archivePath;
  WText archive;
  std::vector<DiskInfo> disks;
  unsigned int result = OpenRestorePoint(share, positional[0], targets, call, pit, archivePath, archive, disks);
  if (result != 0) return result;
  const bool layout = fit || !requests.empty();
  if (diskIndex != ~0ull && !layout) {
    std::fprintf(stderr, "kestrom-host: --disk goes with --fit or --partition\n");
    return kInvalidArgument;
  }
  const std::size_t chosen = diskIndex != ~0ull ? static_cast<std::size_t>(diskIndex) : 0;
  if (chosen >= disks.size()) {
    std::fprintf(stderr, "kestrom-host: point %llu of %s holds %zu disk(s), not disk %llu\n", pit, Shown(archivePath).c_str(),
                 disks.size(), diskIndex);
    return kInvalidArgument;
  }
  if (layout && diskIndex == ~0ull && disks.size() > 1) {
    std::fprintf(stderr,
                 "kestrom-host: point %llu of %s holds %zu disks and the target is one: --disk N (from 0) names the "
                 "one to lay out anew\n",
                 pit, archivePath.c_str(), disks.size());
    return kInvalidArgument;
  }
  // A new layout is planned from the stored disk's own sectors (its table,
  // its boot code): damage there is the damage code, said before the
  // target is made or touched, not a boot code the plan cannot bring.
  if (layout) {
    if (const unsigned int table = ReadTableSectors(archivePath, static_cast<unsigned int>(pit),
                                                    static_cast<unsigned int>(chosen), disks[chosen]);
        table == kDamaged) {
      std::fprintf(stderr, "kestrom-host: disk %zu of point %llu: its stored partition table cannot be read (result %u)\n",
                   chosen, pit, table);
      PrintLibraryError();
      return table;
    }
  }
  const unsigned long long sectorSize = disks[chosen].sectorSize;
  // A target that is not there yet is made: the backed-up disk's size
  // unless another is asked for. One that is there is never made anew.
  bool created = false;
  // A target of part of a sector would be one no disk has: refused before
  // it is made.
  if (size % sectorSize != 0) {
    std::fprintf(stderr, "kestrom-host: --size takes a whole number of %llu-byte sectors, not %llu bytes\n", sectorSize,
                 size);
    return kInvalidArgument;
  }
  // A made target is a new image, named only once the restore has written
  // it (see MadeTarget); until then `image` owns it and drops it.
  if (PastFileSizeLimit(target, size != 0 ? size : disks[chosen].sectors * sectorSize)) return kFailure;
  std::unique_ptr<NewImage> image = std::make_unique<NewImage>(target);
  std::string written = target;
  if (const int fd = image->Create(); fd >= 0) {
    created = true;
    const unsigned long long bytes = size != 0 ? size : disks[chosen].sectors * sectorSize;
    if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
      const int error = errno;
      std::fprintf(stderr, "kestrom-host: cannot make %s: %s\n", target.c_str(), ErrorWords(error).c_str());
      return ImageWriteResult(error);
    }
    written = MadeTarget(fd);
  } else if (errno != EEXIST) {
    const int error = errno;
    std::fprintf(stderr, "kestrom-host: cannot make %s: %s\n", target.c_str(), ErrorWords(error).c_str());
    return ImageWriteResult(error);
  } else if (size != 0) {
    std::fprintf(stderr, "kestrom-host: --size is for a target that does not exist yet\n");
    return kInvalidArgument;
  } else {
    image.reset();
  }
  Common::Error error;
  std::unique_ptr<Vantorell::Backup::ImageSnapshot> snapshot =
      Vantorell::Backup::ImageSnapshot::Open(written, true, static_cast<unsigned int>(sectorSize), error);
  if (!snapshot) {
    return CannotOpen(target, "target image", sectorSize, !created, error);
  }
  WarnOfOtherSectors(target, sectorSize);
  CBackupInfo info{};
  SetRestoreRecord(info, *call, archive, pit);
  // The reader made here goes to the restore right away: the library takes
  // it over there, whatever the restore's result.
  result = Backup_GetDiskInfoEx(&info, 0);
  if (result != 0) {
    std::fprintf(stderr, "kestrom-host: cannot open the archive %s (result %u)\n", Shown(archivePath).c_str(), result);
    PrintLibraryError();
    return result;
  }
  snapshot->SetDiskName(target);
  if (created) snapshot->WriteZerosAsHoles();
  std::fprintf(stderr, "kestrom-host: restoring point %llu of %s onto %s\n", pit, Shown(archivePath).c_str(), target.c_str());
  std::string why;
  if (layout) {
    Layout::Plan plan;
    plan.fit = fit;
    plan.requests = requests;
    plan.hasDisk = diskIndex != ~0ull;
    plan.disk = static_cast<unsigned int>(chosen);
    // The host's own read of the stored disk, for the gap before its first
    // partition.
    OpenBackup stored;
    OpenDisk storedDisk;
    if (Backup_Open(archivePath.c_str(), static_cast<unsigned int>(pit), &stored.handle) == 0 &&
        BackupDisk_Open(stored.handle, &storedDisk.disk, static_cast<unsigned int>(chosen)) == 0) {
      CBackupDisk* from = storedDisk.disk;
      plan.readStored = [from](unsigned long long sector, unsigned long long count, void* buffer) {
        return BackupDisk_Read(from, buffer, sector, static_cast<long long>(count)) == 0;
      };
    }
    // The least of a partition the target has no room for at all, as
    // `info` measures it, for the refusal's words.
    plan.measureAlone = [&archivePath, &disks, pit, chosen](Layout::StoredDisk& alone) {
      return ProbePartitions(archivePath, static_cast<unsigned int>(pit), static_cast<unsigned int>(chosen),
                             disks[chosen], alone);
    };
    result = Layout::Restore(info, *snapshot, plan, why);
  } else {
    result = Backup_RestoreEmulated(&info, snapshot.get());
  }
  if (result != 0 && !why.empty()) std::fprintf(stderr, "kestrom-host: %s\n", why.c_str());
  const bool failed = ReportRestoreEnd(result, why.empty());
  snapshot.reset();
  if (!created) return result;
  // A target made for the restore is not left half written; one whose
  // data is all written but whose boot repair is incomplete is kept.
  if (failed && result != Host::kResultBootRepairIncomplete) {
    std::fprintf(stderr, "kestrom-host: %s was made for this restore and is removed\n", target.c_str());
    return result;
  }
  if (const unsigned int named = NameNewImage(*image, target, "the restore", "target"); named != 0) return named;
  return result;
}

}  // namespace

// ---- the file road ----------------------------------------------------------

void FileBackupUsage(FILE* out) {
  std::fprintf(out,
               "usage: kestrom-host file-backup [options] ARCHIVE SOURCE\n"
               "\n"
               "Backs up the files below SOURCE into the file archive ARCHIVE (a path; its\n"
               "volumes are written beside it). A SOURCE ending in \"/\", \".\" or \"..\" is the\n"
               "folder with everything in it; any other SOURCE is that one entry.\n"
               "\n"
               "options:\n"
               "  --append             add a point in time to an existing archive (what\n"
               "                       changed since its last point)\n"
               "  --second PATH        a second entry to back up beside SOURCE; one that is\n"
               "                       not there adds nothing\n"
               "  --snapshot           read the files from a snapshot of their file system;\n"
               "                       the backup fails when none can be taken\n"
               "  --volume-index N     refuse an append whose new volume would be numbered\n"
               "                       below N: the host's check that the archive is as it\n"
               "                       last saw it (0, the default: no check)\n"
               "  --verbose            every warning of a kind, not only its first five\n"
               "  --help               this text\n");
}

void FileRestoreUsage(FILE* out) {
  std::fprintf(out,
               "usage: kestrom-host file-restore [options] ARCHIVE [TARGET]\n"
               "\n"
               "Restores a point in time of the file archive ARCHIVE into the folder TARGET\n"
               "(made with its parents when missing), or without TARGET every archived item\n"
               "to its own place.\n"
               "\n"
               "options:\n"
               "  --point N            the point in time, from 1 (default: the last);\n"
               "                       --pit N is another name of it\n"
               "  --verbose            every warning of a kind, not only its first five\n"
               "  --help               this text\n");
}

// Takes "NAME VALUE" out of the arguments; false (said why) when NAME has
// no value.
bool TakeTextOption(int& argc, char** argv, const char* name, std::string& value, bool& given) {
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], name) != 0) {
      argv[kept++] = argv[i];
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "kestrom-host: %s takes a path\n", name);
      return false;
    }
    value = argv[++i];
    given = true;
  }
  argc = kept;
  return true;
}

// For the tests of a restore's confinement: with KESTROM_HOST_SWAP_BELOW and
// KESTROM_HOST_SWAP_TO set, each folder below the first that the restore
// walks into is moved aside and a link to the second put at its name, in
// the gap between the restore's look at it and its use of it: the race a
// hostile user would run, without depending on timing.
void SwapFolderForLink(const char* path) {
  const char* below = std::getenv("KESTROM_HOST_SWAP_BELOW");
  const char* to = std::getenv("KESTROM_HOST_SWAP_TO");
  if (path == nullptr || below == nullptr || to == nullptr || *below == 0) return;
  const std::string folder(path), root = std::string(below) + "/";
  struct stat st {};
  if (folder.compare(0, root.size(), root) != 0 || folder.size() == root.size()) return;
  if (::lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (::rename(path, (folder + ".moved").c_str()) == 0 && ::symlink(to, path) != 0)
    std::fprintf(stderr, "kestrom-host: cannot put a link at %s\n", path);
}

// The result of a file-road call as the tool reports it.
unsigned int ReportFileResult(const char* what, const std::string& archive, unsigned int result) {
  if (result != 0) {
    std::fprintf(stderr, "kestrom-host: the %s of %s ended with result %u%s\n", what, Shown(archive).c_str(), result,
                 result == 15 ? " (cancelled)" : "");
    PrintLibraryError();
    return result;
  }
  PrintLibraryWarnings();
  return 0;
}

// What a file-road verb hands the library: the library and the working
// folder, and the call's record with the archive, progress and cancel hooks
// set.
struct FileRoadCall : LibraryCall {
  explicit FileRoadCall(const WText& archive) {
    g_progress.files = true;
    info.progressCallback = &OnProgress;
    info.archiveDir = dir.get();
    info.archiveName = reinterpret_cast<const unsigned short*>(archive.c_str());
    info.cancelHook = &g_cancel;
  }
  CBackupInfo info{};
};

// The C library's heaps for a file backup, set before its threads start.
// By default glibc raises its threshold for mapping with every large block
// freed, so that blocks of a few MiB the backup's threads pass on come from
// the arenas and stay there when freed. Blocks from 1 MiB mapped and heap
// tops above 128 KiB given back keep that down; the number of arenas is
// left as glibc has it. Four arenas (one a thread by default) once took
// 75-90 MiB of free bytes off a 290-300 MiB peak on /usr/share and /usr/lib
// with four 600 MiB files of random bytes, but since the writer's blocks
// and the compressors' arrays are mapped outside the arenas they save some
// 7 MiB of a 263-270 MiB peak there and cost 9% of the wall time of a
// 520 MB tree's backup. Settings the user gave glibc in the environment
// stand.
void SetFileBackupHeaps() {
  for (const char* name : {"GLIBC_TUNABLES", "MALLOC_ARENA_MAX", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_"})
    if (std::getenv(name) != nullptr) return;
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 10);
}

unsigned int FileBackupVerb(int argc, char** argv) {
  SetFileBackupHeaps();
  ShareArchive share;
  if (!TakeCredentialsOption(argc, argv, share)) return kInvalidArgument;
  bool append = false;
  bool snapshot = false;
  bool haveSecond = false;
  unsigned long long volumeIndex = 0;
  std::string second;
  if (!TakeTextOption(argc, argv, "--second", second, haveSecond)) {
    FileBackupUsage(stderr);
    return kInvalidArgument;
  }
  std::vector<std::string> positional;
  const int parsed = ParseArguments(argc, argv, &FileBackupUsage, {{"--append", &append, nullptr, 0, 0, ""},
                                      {"--snapshot", &snapshot, nullptr, 0, 0, ""},
                                      {"--volume-index", nullptr, &volumeIndex, 0, 0xFFFFFFFFull, "takes a volume number"}},
                                    2, positional);
  if (parsed >= 0) return static_cast<unsigned int>(parsed);
  unsigned int shareResult = 0;
  if (!OpenShareArchive(positional[0], share, shareResult)) return shareResult;
  const std::string archivePath = ResolveLinks(positional[0]);
  WText archive, source, secondSource;
  if (!ArgumentToUtf16(archivePath, "the archive", archive) || !ArgumentToUtf16(positional[1], "SOURCE", source) ||
      (haveSecond && !ArgumentToUtf16(second, "--second", secondSource)))
    return kInvalidArgument;
  // On a share, whose server may drop the connection under an append, the
  // user is told after a failure whether the points stored before still
  // read, as the disk road tells after every failed append.
  const bool onShare = !g_shareServer.empty();
  const unsigned int before = append && onShare ? CountFilePoints(archivePath) : 0;
  unsigned int result = kFailure;
  {
    FileRoadCall call(archive);
    if (!call.Ready()) return kFailure;
    CBackupInfo& info = call.info;
    info.sourcePath = reinterpret_cast<const unsigned short*>(source.c_str());
    if (haveSecond) info.secondSourcePath = reinterpret_cast<const unsigned short*>(secondSource.c_str());
    info.append = append ? 1 : 0;
    info.expectedVolumeIndex = static_cast<unsigned int>(volumeIndex);
    std::fprintf(stderr, "kestrom-host: backing up the files of %s%s\n", positional[1].c_str(),
                 append ? " (a new point in time)" : "");
    result = ReportFileResult("file backup", archivePath, DiskBackup_FileBased(&info, snapshot));
  }
  if (result != 0 && before != 0) SayWhatTheArchiveKeeps(archivePath, positional[0], true, before, &CountFilePoints);
  return result;
}

unsigned int FileRestoreVerb(int argc, char** argv) {
  ShareArchive share;
  if (!TakeCredentialsOption(argc, argv, share)) return kInvalidArgument;
  unsigned long long point = 0;
  // One or two positional arguments: ARCHIVE and the optional TARGET.
  std::size_t count = 0;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--point") == 0) {
      ++i;
    } else if (argv[i][0] != '-' || argv[i][1] == 0) {
      ++count;
    }
  }
  std::vector<std::string> positional;
  const int parsed = ParseArguments(argc, argv, &FileRestoreUsage,
                                    {{"--point", nullptr, &point, 1, 0xFFFFFFFFull, "takes a point in time from 1"}},
                                    count == 2 ? 2 : 1, positional);
  if (parsed >= 0) return static_cast<unsigned int>(parsed);
  unsigned int shareResult = 0;
  if (!OpenShareArchive(positional[0], share, shareResult)) return shareResult;
  const std::string archivePath = ResolveLinks(positional[0]);
  WText archive, target;
  if (!ArgumentToUtf16(archivePath, "the archive", archive) ||
      (positional.size() == 2 && !ArgumentToUtf16(positional[1], "TARGET", target)))
    return kInvalidArgument;
  FileRoadCall call(archive);
  if (!call.Ready()) return kFailure;
  CBackupInfo& info = call.info;
  if (positional.size() == 2) info.sourcePath = reinterpret_cast<const unsigned short*>(target.c_str());
  info.pitNumber = static_cast<unsigned int>(point);
  std::fprintf(stderr, "kestrom-host: restoring the files of %s%s%s\n", Shown(archivePath).c_str(),
               positional.size() == 2 ? " into " : " to their own places",
               positional.size() == 2 ? positional[1].c_str() : "");
  if (TestHookSet("KESTROM_HOST_SWAP_BELOW")) Backup_SetRestoreFolderSeam(&SwapFolderForLink);
  return ReportFileResult("file restore", archivePath, Backup_RestoreFileBased(&info));
}

int main(int argc, char** argv) {
  g_progress.terminal = isatty(STDERR_FILENO) != 0;
  if (argc < 2) {
    Usage(stderr);
    return static_cast<int>(kInvalidArgument);
  }
  // --progress may stand anywhere; it is taken out before the command's own
  // options are read.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--progress") == 0) {
      g_progress.forced = true;
    } else if (std::strcmp(argv[i], "--verbose") == 0) {
      g_verbose = true;
    } else if (std::strcmp(argv[i], "--pit") == 0) {
      // The point option has one name across the commands; --pit stays
      // another name of it.
      static char point[] = "--point";
      argv[kept++] = point;
    } else if (std::strcmp(argv[i], "--efivars") == 0) {
      // A test option: tests show a stand-in store untouched by the road.
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kestrom-host: --efivars takes a directory\n");
        return static_cast<int>(kInvalidArgument);
      }
      Uefi_SetVariablesDirectory(argv[++i]);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (argc < 2) {
    Usage(stderr);
    return static_cast<int>(kInvalidArgument);
  }
  if (HostLogStandIn_SetSink != nullptr) HostLogStandIn_SetSink(&ShowWarning);
  const std::string verb = argv[1];
  if (verb == "--help" || verb == "help") {
    Usage(stdout);
    return 0;
  }
  // A write past the process's file-size limit (ulimit -f) then fails with
  // EFBIG, which each command answers in words, in place of the signal
  // ending the process with its target half written. Set before the
  // library starts a thread, as the mask below is.
  ::signal(SIGXFSZ, SIG_IGN);
  // Blocked before the library starts a thread, so every thread inherits it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread watcher;
  try {
    watcher = std::thread(WatchSignals, set);
  } catch (const std::system_error& e) {
    const bool refused = ThreadRefused(e);
    std::fprintf(stderr, "kestrom-host: %s ended with result %u: %s%s\n", verb.c_str(), refused ? kOutOfMemory : kFailure,
                 refused ? "Not enough memory; cause: " : "", e.what());
    return static_cast<int>(refused ? kOutOfMemory : kFailure);
  }

  unsigned int result = kInvalidArgument;
  // The library answers every failure with a result; what the tool's own
  // code throws (memory or a thread it cannot have) ends the command in
  // words as well, never in an abort.
  try {
    if (verb == "backup") {
      result = Backup(argc - 2, argv + 2);
    } else if (verb == "info") {
      result = Info(argc - 2, argv + 2);
    } else if (verb == "read") {
      result = Read(argc - 2, argv + 2);
    } else if (verb == "restore") {
      result = Restore(argc - 2, argv + 2);
    } else if (verb == "file-backup") {
      result = FileBackupVerb(argc - 2, argv + 2);
    } else if (verb == "file-restore") {
      result = FileRestoreVerb(argc - 2, argv + 2);
    } else {
      std::fprintf(stderr, "kestrom-host: unknown command %s\n", verb.c_str());
      Usage(stderr);
    }
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "kestrom-host: %s ended with result %u: Not enough memory.\n", verb.c_str(), kOutOfMemory);
    result = kOutOfMemory;
  } catch (const std::exception& e) {
    const bool refused = ThreadRefused(e);
    result = refused ? kOutOfMemory : kFailure;
    std::fprintf(stderr, "kestrom-host: %s ended with result %u: %s%s\n", verb.c_str(), result,
                 refused ? "Not enough memory; cause: " : "", e.what());
  }
  // For the test of a cancel that comes once the work is done: with
  // KESTROM_HOST_HOLD_AFTER_WORK set, the tool says so and waits (at most
  // ten seconds) for a signal before it ends.
  if (TestHookSet("KESTROM_HOST_HOLD_AFTER_WORK")) {
    std::fprintf(stderr, "kestrom-host: held after the work\n");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!g_signalled && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pthread_kill(watcher.native_handle(), SIGUSR2);
  watcher.join();
  FlushWarnings();
  SayWhetherTheServerWentAway(result);
  SayWhatAnIoErrorOnAShareMeans(result, g_printedFailure);
  // A cancel that came once the work was done (a restore's data written and
  // flushed) changed nothing: the command's result stands, and the user, who
  // saw "cancelling...", hears that it was not cancelled. A signal after the
  // watcher stopped stays blocked and goes with the process.
  if (result == 0 && g_signalled) {
    const char* work = verb == "read"          ? "read-back"
                       : verb == "file-backup"  ? "file backup"
                       : verb == "file-restore" ? "file restore"
                                                : verb.c_str();
    std::fprintf(stderr, "kestrom-host: the %s had finished; nothing was cancelled\n", work);
  }
  return static_cast<int>(result);
}
