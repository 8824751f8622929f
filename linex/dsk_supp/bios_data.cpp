#include "linex/dsk_supp/bios_data.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/adler32.h"
#include "common/endian.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/lockfile.h"
#include "linex/process.h"
#include "linex/system.h"

namespace dsk_supp {

namespace bios_data_cpp { namespace {

// Lines of a text file, each cut at `limit` characters; false when the file
// cannot be opened.
bool ReadLines(const std::string& path, std::size_t limit, std::vector<std::string>& lines) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > limit) line.resize(limit);
    lines.push_back(line);
  }
  return true;
}

// "%64s": the first word after blanks, at most 64 characters.
bool ScanWord(const char* text, std::string& out) {
  char word[65];
  if (std::sscanf(text, "%64s", word) != 1) return false;
  out = word;
  return true;
}

std::mutex& BiosMutex() {
  static std::mutex m;
  return m;
}

struct BiosState {
  bool loaded = false;
  std::vector<unsigned char> block;  // 9 + 53 * n bytes when loaded
  std::vector<unsigned int> checksums;
  std::set<unsigned int> used;
};

BiosState& Bios() {
  static BiosState s;
  return s;
}

std::atomic<bool> g_bootPrograms{false};

struct EddEntry {
  long long signature = -1;
  long long cylinders = -1;
  long long heads = -1;
  long long sectors = -1;
};

struct EddState {
  bool pending = true;
  bool loaded = false;
  bool moduleLoadedHere = false;
  bool loadFailed = false;
  std::string directory;
  std::string modprobe;
  std::map<unsigned int, EddEntry> entries;
};

EddState& Edd() {
  static EddState s;
  return s;
}

std::mutex& EddMutex() {
  static std::mutex m;
  return m;
}

} }  // namespace bios_data_cpp

void SetBiosNumber(UnixVolIDMap& map, const std::string& path, unsigned int number) {
  struct stat st;
  const bool node = stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
  for (auto& [key, v] : map) {
    const bool match = node ? (v.major == ::major(st.st_rdev) && v.minor == ::minor(st.st_rdev)) : v.dev_path == path;
    if (match) {
      v.bios_drive = number;
      return;
    }
  }
}

namespace bios_data_cpp { namespace {

// Looked up at every call: the generator may be installed while we run.
std::string FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  std::size_t at = 0;
  while (at <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string dir = dirs.substr(at, end - at);
    at = end + 1;
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::string();
}

} }  // namespace bios_data_cpp

bool GrubMkDeviceMap(const std::string& name, std::vector<std::string>& lines) {
  const std::string program = bios_data_cpp::FindInPath(name);
  if (program.empty()) return false;
  const std::string pattern = (std::filesystem::temp_directory_path() / "kestrom-device-map-XXXXXX").string();
  std::string file;
  if (!LinuxEx::MakeTempFile(pattern.c_str(), file)) return false;
  LinuxEx::Process process;
  process.SetArgs({program, "--device-map", file});
  const int status = process.Create();
  bool ok = status == 0 && bios_data_cpp::ReadLines(file, 255, lines);
  unlink(file.c_str());
  if (!ok) lines.clear();
  return ok;
}

void AssignBiosNumbers(UnixVolIDMap& map) {
  std::vector<std::string> lines;
  if (bios_data_cpp::ReadLines(SystemPath("/etc/Kestrom/device.map"), 255, lines)) {
    for (const std::string& line : lines) {
      int number = 0;
      char path[65];
      if (std::sscanf(line.c_str(), "%i %64s", &number, path) == 2) SetBiosNumber(map, path, number);
    }
  } else {
    UnixVolID* fixed = nullptr;
    unsigned int count = 0;
    for (auto& [key, v] : map) {
      if (v.IsDisk() && !v.GetRemovable()) {
        ++count;
        if (!fixed) fixed = &v;
      }
    }
    if (count == 1) fixed->bios_drive = 0x80;

    lines.clear();
    bool grub = bios_data_cpp::ReadLines(SystemPath("/boot/grub/device.map"), 255, lines);
    const bool generate = BootProgramsAllowed();
    if (!grub && generate) grub = GrubMkDeviceMap("grub-mkdevicemap", lines);
    if (!grub) grub = bios_data_cpp::ReadLines(SystemPath("/boot/grub2/device.map"), 255, lines);
    if (!grub && generate) grub = GrubMkDeviceMap("grub2-mkdevicemap", lines);
    if (grub) {
      for (const std::string& line : lines) {
        int d = 0;
        char path[65];
        if (std::sscanf(line.c_str(), "(hd%d) %64s", &d, path) == 2 && d >= 0 && d < 128)
          SetBiosNumber(map, path, 0x80 + d);
      }
    }

    lines.clear();
    if (bios_data_cpp::ReadLines(SystemPath("/etc/lilo.conf"), 255, lines)) {
      std::string current;
      for (const std::string& line : lines) {
        if (const std::size_t at = line.find("disk="); at != std::string::npos) {
          std::string word;
          if (bios_data_cpp::ScanWord(line.c_str() + at + 5, word)) current = word;
          continue;
        }
        if (const std::size_t at = line.find("bios="); at != std::string::npos) {
          int number = 0;
          if (std::sscanf(line.c_str() + at + 5, "%i", &number) != 1) continue;
          if (!current.empty()) SetBiosNumber(map, current, number);
        }
      }
    }
  }
  GuessGeometryFromMBR(map);
}

void GuessGeometryFromMBR(UnixVolIDMap& map) {
  for (auto& [key, v] : map) {
    if (v.IsDisk() && !v.GetRemovable()) BiosDiskInfo::GuessGeometryFromMBR(v);
  }
}

namespace BiosDiskInfo {

bool GeometryFromTable(const unsigned char* sector, unsigned int& heads, unsigned int& sectors) {
  long long foundH = 0, foundS = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned char* e = sector + 446 + 16 * i;
    if (e[4] == 0) continue;
    const long long h1 = e[1], s1 = e[2] & 0x3F, c1 = ((e[2] & 0xC0) << 2) | e[3];
    const long long h2 = e[5], s2 = e[6] & 0x3F, c2 = ((e[6] & 0xC0) << 2) | e[7];
    const long long a = Common::LoadLE32(e + 8), l = Common::LoadLE32(e + 12);
    const long long ee = a - s1 + 1, g = a + l - s2, p = c1 * g, q = ee * c2;
    if (p == q) return false;
    const long long o = h2 * ee - h1 * g, r = p - q;
    long long h = 0, s = 0;
    if (o % r != 0) {
      h = h2 + 1;
      s = s2;
    } else {
      h = o / r;
      const long long u = h1 + c1 * h;
      if (u == 0 || ee % u != 0) return false;
      s = ee / u;
    }
    // Crafted addresses can give 0 (or less) here; a geometry with no heads
    // or no sectors would divide by zero below.
    if (h < 1 || h > 255 || s < 1 || s > 63) return false;
    if ((foundS && foundS != s) || (foundH && foundH != h)) return false;
    foundH = h;
    foundS = s;
  }
  if (!foundH || !foundS) return false;
  heads = static_cast<unsigned int>(foundH);
  sectors = static_cast<unsigned int>(foundS);
  return true;
}

bool GuessGeometryFromMBR(UnixVolID& v) {
  if (v.GetSectorSize() == UnixVolID::kUnknownSectorSize || v.GetSectorSize() == 0) v.DetectSectorSize();
  const unsigned int sectorSize = v.GetSectorSize();
  if (sectorSize < 512 || sectorSize > 65536) return false;
  std::vector<unsigned char> buffer(sectorSize);
  if (v.OpInt(static_cast<Fdisk::DiskOp>(2), 0, buffer.data(), 1).Failed()) return false;
  if (sectorSize == 512) v.sector0_adler = Common::Adler32(buffer.data(), 512);
  unsigned int heads = 0, sectors = 0;
  if (!GeometryFromTable(buffer.data(), heads, sectors)) return false;
  Fdisk::Locus locus;
  locus.sector = static_cast<unsigned char>(sectors);
  locus.head = static_cast<unsigned char>(heads - 1);
  locus.cylinder = v.size / heads / sectors;
  v.SetMaxLocus(locus);
  const unsigned int signature = Common::LoadLE32(buffer.data() + 440);
  if (signature != 0) {
    v.disk_signature = signature;
    EddWrapper::UpdateDiskInfo(v);
  }
  return true;
}

}  // namespace BiosDiskInfo

void EddWrapper::Initialize() {
  bios_data_cpp::EddState& s = bios_data_cpp::Edd();
  s.directory = SystemPath(LinuxEx::GetKernelVer() ? "/sys/firmware/edd/" : "/proc/bios/");
  s.modprobe = LinuxEx::FindUtil("modprobe");
  s.pending = false;
}

bool EddWrapper::IsEddLoaded(const char* name) {
  struct stat st;
  if (stat(bios_data_cpp::Edd().directory.c_str(), &st) == 0) return true;
  std::vector<std::string> lines;
  if (!bios_data_cpp::ReadLines(SystemPath("/proc/modules"), 1023, lines)) return false;
  const std::string prefix = std::string(name) + " ";
  for (const std::string& line : lines) {
    if (line.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

bool EddWrapper::LoadEdd() {
  bios_data_cpp::EddState& s = bios_data_cpp::Edd();
  if (IsEddLoaded("edd")) return true;
  s.loadFailed = true;
  // A test's machine under another root has its EDD tree or none: the
  // kernel module of the real machine is never loaded for it.
  if (GetSystemRoot() != "/" && !GetSystemRoot().empty()) return false;
  if (s.modprobe.empty() || !BootProgramsAllowed()) return false;
  LinuxEx::Process process;
  process.SetArgs({s.modprobe, "edd"});
  if (process.Create() != 0) return false;
  if (!IsEddLoaded("edd")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    if (!IsEddLoaded("edd")) return false;
  }
  s.loadFailed = false;
  s.moduleLoadedHere = true;
  return true;
}

bool EddWrapper::ReadDigit(unsigned long long& out, const std::string& path) {
  out = 0;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  char line[16] = {};
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!read) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(line, &end, 0);
  if (errno != 0 || end == line) return false;
  out = value;
  return true;
}

bool EddWrapper::LoadInfoMap() {
  bios_data_cpp::EddState& s = bios_data_cpp::Edd();
  DIR* dir = opendir(s.directory.c_str());
  if (!dir) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    dir = opendir(s.directory.c_str());
    if (!dir) return false;
  }
  for (;;) {
    errno = 0;
    dirent* entry = readdir(dir);
    if (!entry) {
      if (errno == EBADF) {
        closedir(dir);
        return false;
      }
      break;
    }
    unsigned int n = 0;
    if (std::sscanf(entry->d_name, "int13_dev%x", &n) != 1 || n == 0) continue;
    const std::string base = s.directory + entry->d_name;
    static const char* const kNames[] = {"/mbr_signature", "/default_cylinders", "/default_heads",
                                         "/default_sectors_per_track"};
    long long values[4] = {-1, -1, -1, -1};
    for (int i = 0; i < 4; ++i) {
      unsigned long long value = 0;
      if (!ReadDigit(value, base + kNames[i])) break;
      values[i] = static_cast<long long>(value);
    }
    if (values[0] != -1) s.entries.emplace(n, bios_data_cpp::EddEntry{values[0], values[1], values[2], values[3]});
  }
  closedir(dir);
  s.loaded = true;
  return true;
}

bool EddWrapper::ParseMapToVolID(UnixVolID& v) {
  for (const auto& [number, entry] : bios_data_cpp::Edd().entries) {
    if (entry.signature != static_cast<long long>(v.disk_signature)) continue;
    // Only values the firmware really gave (1 or more, and within the
    // fields) make a geometry.
    if (entry.cylinders >= 1 && entry.heads >= 1 && entry.heads <= 256 && entry.sectors >= 1 &&
        entry.sectors <= 255) {
      Fdisk::Locus locus;
      locus.sector = static_cast<unsigned char>(entry.sectors);
      locus.head = static_cast<unsigned char>(entry.heads - 1);
      locus.cylinder = static_cast<unsigned long long>(entry.cylinders - 1);
      v.SetMaxLocus(locus);
    }
    v.bios_drive = number;
    return true;
  }
  return false;
}

bool EddWrapper::UpdateDiskInfo(UnixVolID& v) {
  std::lock_guard<std::mutex> lock(bios_data_cpp::EddMutex());
  bios_data_cpp::EddState& s = bios_data_cpp::Edd();
  if (s.pending) Initialize();
  if (s.loadFailed) return false;
  if (!s.loaded) {
    if (!LoadEdd() || !LoadInfoMap()) return false;
    if (s.moduleLoadedHere) {
      LinuxEx::Process process;
      process.SetArgs({s.modprobe, "-r", "edd"});
      (void)process.Create();
      s.moduleLoadedHere = false;
    }
  }
  return ParseMapToVolID(v);
}

void EddWrapper::Invalidate() {
  std::lock_guard<std::mutex> lock(bios_data_cpp::EddMutex());
  bios_data_cpp::Edd().entries.clear();
  bios_data_cpp::Edd().loaded = false;
  bios_data_cpp::Edd().loadFailed = false;
}

namespace bios_data_cpp { namespace {

// The block at 0x700 of "/dev/mem" when its checksum holds.
bool ReadBiosBlock(std::vector<unsigned char>& block) {
  const int fd = open(SystemPath("/dev/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char header[kBiosBlockHeaderSize];
  bool ok = pread(fd, header, sizeof header, kBiosBlockAddress) == static_cast<ssize_t>(sizeof header) &&
            std::memcmp(header, "BIOS", 4) == 0;
  if (ok) {
    const std::size_t length = kBiosBlockHeaderSize + kBiosRecordSize * header[4];
    block.assign(length, 0);
    ok = pread(fd, block.data(), length, kBiosBlockAddress) == static_cast<ssize_t>(length);
    if (ok) {
      const unsigned int expected = Common::LoadLE32(header + 5);
      std::memset(block.data() + 5, 0, 4);
      ok = Common::Adler32(block.data(), static_cast<unsigned long>(length)) == expected;
    }
    if (!ok) block.clear();
  }
  close(fd);
  return ok;
}

} }  // namespace bios_data_cpp

void AllowBootPrograms(bool allowed) { bios_data_cpp::g_bootPrograms = allowed; }
bool BootProgramsAllowed() { return bios_data_cpp::g_bootPrograms; }

void LoadBiosData() {
  std::lock_guard<std::mutex> lock(bios_data_cpp::BiosMutex());
  bios_data_cpp::BiosState& s = bios_data_cpp::Bios();
  if (s.loaded) return;
  FILE* f = std::fopen(SystemPath("/proc/cmdline").c_str(), "r");
  if (!f) return;
  int c = std::fgetc(f);
  while (c != EOF) {
    while (c == ' ' || c == '\t' || c == '\n') c = std::fgetc(f);
    if (c == EOF) break;
    std::string name;
    while (c != EOF && c != '=' && c != ' ' && c != '\t' && c != '\n') {
      if (name.size() < 80) name.push_back(static_cast<char>(std::toupper(c)));
      c = std::fgetc(f);
    }
    if (c != '=') continue;  // a token without '=' is skipped
    if (name == "MBRCRCS") {
      std::vector<unsigned char> block;
      if (bios_data_cpp::ReadBiosBlock(block)) {
        const unsigned int n = block[4];
        s.block = std::move(block);
        s.checksums.assign(n, 0);
        s.loaded = true;
        for (unsigned int i = 0; i < n; ++i) {
          char digits[9] = {};
          std::size_t got = 0;
          while (got < 8) {
            const int d = std::fgetc(f);
            if (d == EOF) break;
            digits[got++] = static_cast<char>(d);
          }
          unsigned int value = 0;
          if (got != 8 || std::sscanf(digits, "%x", &value) != 1) break;
          s.checksums[i] = value;
          if (std::fgetc(f) != ',') break;
        }
      }
      break;
    }
    while (c != EOF && c != ' ' && c != '\t' && c != '\n') c = std::fgetc(f);
  }
  std::fclose(f);
}

unsigned int BiosRecordCount() {
  std::lock_guard<std::mutex> lock(bios_data_cpp::BiosMutex());
  return bios_data_cpp::Bios().loaded ? bios_data_cpp::Bios().block[4] : 0;
}

const unsigned char* BiosRecord(unsigned int i) {
  std::lock_guard<std::mutex> lock(bios_data_cpp::BiosMutex());
  const bios_data_cpp::BiosState& s = bios_data_cpp::Bios();
  if (!s.loaded || i >= s.block[4]) return nullptr;
  return s.block.data() + kBiosBlockHeaderSize + kBiosRecordSize * i;
}

unsigned int BiosMbrChecksum(unsigned int i) {
  std::lock_guard<std::mutex> lock(bios_data_cpp::BiosMutex());
  return i < bios_data_cpp::Bios().checksums.size() ? bios_data_cpp::Bios().checksums[i] : 0;
}

bool IsBiosRecordUsed(unsigned int i) {
  std::lock_guard<std::mutex> lock(bios_data_cpp::BiosMutex());
  return bios_data_cpp::Bios().used.count(i) != 0;
}

void SetBiosRecordUsed(unsigned int i, bool used) {
  std::lock_guard<std::mutex> lock(bios_data_cpp::BiosMutex());
  if (used)
    bios_data_cpp::Bios().used.insert(i);
  else
    bios_data_cpp::Bios().used.erase(i);
}

void ResetBiosDataForTesting() {
  {
    std::lock_guard<std::mutex> lock(bios_data_cpp::BiosMutex());
    bios_data_cpp::Bios() = bios_data_cpp::BiosState();
  }
  std::lock_guard<std::mutex> lock(bios_data_cpp::EddMutex());
  bios_data_cpp::Edd() = bios_data_cpp::EddState();
  bios_data_cpp::g_bootPrograms = false;
}

}  // namespace dsk_supp
