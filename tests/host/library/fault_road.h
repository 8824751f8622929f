#pragma once

// What the fault-injection tests of the disk road share: small disks made
// in memory, one backup call with every knob the faults need, and the three
// judgements of an archive after a fault: its volume files, the archive
// check, and the read-back of a point against the disk it was taken from.
// Uses only what libkestrom.so exports, so the tests that link the static
// libraries include it too.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "host/backup_common.h"
#include "host/backup_info.h"
#include "host/backup_reader.h"
#include "host/disk_backup.h"
#include "host/image_snapshot.h"
#include "host/proxy_local.h"
#include "host_test_util.h"
#include "resizer/backup/image_reader.h"

namespace FaultRoad {

using Bytes = std::vector<unsigned char>;

using HostTest::TempDir;

// Empty when the file cannot be read. One read of the whole file: byte by
// byte through a stream iterator, the archives the cancel tests compare
// cost more than the backups that wrote them.
inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  Bytes bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return {};
  return bytes;
}

inline void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A disk of `sectors` sectors: an MBR with one partition of type 0x83 from
// sector 64 to the end, holding text, sparse tables, noise and zeros (no
// file system the library knows: it is stored sector by sector). Past the
// first `denseSectors` only one block in 64 holds data, so that large disks stay quick
// to read and store. `seed` varies the contents.
inline Bytes MakeDisk(unsigned long long sectors, std::uint64_t seed = 1, unsigned long long denseSectors = 2048) {
  Bytes disk(sectors * 512, 0);
  std::uint64_t state = 0x9E3779B97F4A7C15ull ^ (seed * 0xD1B54A32D192ED03ull);
  auto next = [&state] {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  };
  static const char* const kWords[] = {"sector ", "archive ", "volume ", "the ", "backup\n", "of "};
  for (unsigned long long block = 1; block < sectors / 8; ++block) {
    unsigned char* p = disk.data() + block * 4096;
    if (block >= denseSectors / 8 && block % 64 != 0) continue;
    switch (next() % 4) {
      case 0:
        break;
      case 1:
        for (std::size_t i = 0; i < 4096;)
          for (const char* w = kWords[next() % 6]; *w != 0 && i < 4096; ++w) p[i++] = static_cast<unsigned char>(*w);
        break;
      case 2:
        for (std::size_t i = 0; i < 4096; i += 8) p[i] = static_cast<unsigned char>(next());
        break;
      default:
        for (std::size_t i = 0; i < 4096; ++i) p[i] = static_cast<unsigned char>(next());
    }
  }
  // Sector 0: the table (no boot code).
  std::fill(disk.begin(), disk.begin() + 512, 0);
  unsigned char* entry = disk.data() + 0x1BE;
  const std::uint32_t first = 64, count = static_cast<std::uint32_t>(sectors - first);
  entry[1] = 0xFE, entry[2] = 0xFF, entry[3] = 0xFF, entry[4] = 0x83, entry[5] = 0xFE, entry[6] = 0xFF, entry[7] = 0xFF;
  for (int i = 0; i < 4; ++i) entry[8 + i] = static_cast<unsigned char>(first >> (8 * i));
  for (int i = 0; i < 4; ++i) entry[12 + i] = static_cast<unsigned char>(count >> (8 * i));
  disk[510] = 0x55, disk[511] = 0xAA;
  return disk;
}

// One backup call of the host's road.
struct Call {
  std::string archive;                       // path of the archive's base name
  Vantorell::Backup::ISnapshot* snapshot = nullptr;
  rio_dir* dir = nullptr;                    // null: a local proxy directory
  bool raw = true;
  bool append = false;
  Vantorell::Backup::Cancel::Hook* hook = nullptr;
  void (*progress)(unsigned int, unsigned int, unsigned long long, unsigned long long) = nullptr;
  void (*commit)(da_property) = nullptr;
};

inline unsigned int Backup(const Call& call) {
  Vantorell::Backup::Initer library;
  std::unique_ptr<KBackupProxyLocal> local;
  rio_dir* dir = call.dir;
  if (dir == nullptr) {
    local.reset(CreateLocalProxyDir(""));
    dir = local.get();
  }
  const Common::WString name = HostTest::W(call.archive);
  CBackupInfo info{};
  info.archiveDir = dir;
  info.archiveName = name.c_str();
  info.compression = 1;
  info.imageType = 2;
  info.rawMode = call.raw ? 1 : 0;
  info.append = call.append ? 1 : 0;
  info.cancelHook = call.hook;
  info.progressCallback = call.progress;
  info.commitCallback = call.commit;
  return DiskBackup_Emulated(&info, call.snapshot);
}

// Backs `image` up through a plain snapshot of it.
inline unsigned int BackupImage(const std::string& image, const std::string& archive, bool append = false,
                                bool raw = true) {
  Common::Error error;
  std::unique_ptr<Vantorell::Backup::ImageSnapshot> snapshot =
      Vantorell::Backup::ImageSnapshot::Open(image, false, 512, error);
  if (!snapshot) return 1000;
  Call call;
  call.archive = archive;
  call.snapshot = snapshot.get();
  call.append = append;
  call.raw = raw;
  return Backup(call);
}

// The names in `dir`, sorted.
inline std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The names in `dir` that begin with `prefix`, with their contents.
inline std::vector<std::pair<std::string, Bytes>> Volumes(const std::string& dir, const std::string& prefix) {
  std::vector<std::pair<std::string, Bytes>> volumes;
  for (const std::string& name : Files(dir))
    if (name.compare(0, prefix.size(), prefix) == 0) volumes.emplace_back(name, ReadFile(dir + "/" + name));
  return volumes;
}

// The archive check over the whole archive: 0 when clean, the error's code
// otherwise (0xFFFFFFFF when the archive does not open).
inline unsigned int Check(const std::string& archive, std::string* why = nullptr) {
  Vantorell::Backup::Initer library;
  std::unique_ptr<KBackupProxyLocal> dir(CreateLocalProxyDir(""));
  const Common::WString name = HostTest::W(archive);
  CBackupInfo info{};
  info.archiveDir = dir.get();
  info.archiveName = name.c_str();
  try {
    std::unique_ptr<resizer::BackupImageReader> reader(CreateBackupImageReader(&info));
    const Common::Error error = reader->CheckArchive(nullptr, nullptr);
    if (why != nullptr && error.Failed()) *why = HostTest::Narrow(error.GetText());
    return error.Failed() ? error.GetCode() : 0;
  } catch (const Common::Error& e) {
    if (why != nullptr) *why = "does not open: " + HostTest::Narrow(e.GetText());
    return 0xFFFFFFFFu;
  }
}

// Disk 0 of point `pit` (0: the last) into `out`; the first failing result.
inline unsigned int ReadBack(const std::string& archive, unsigned int pit, Bytes& out) {
  Vantorell::Backup::Initer library;
  out.clear();
  BackupHandle* handle = nullptr;
  unsigned int result = Backup_Open(archive.c_str(), pit, &handle);
  if (result != 0) return result;
  CBackupDisk* disk = nullptr;
  unsigned long long sectors = 0;
  result = BackupDisk_Open(handle, &disk, 0);
  if (result == 0) result = BackupDisk_GetSize(disk, &sectors);
  if (result == 0) {
    out.resize(static_cast<std::size_t>(sectors * 512));
    result = BackupDisk_Read(disk, out.data(), 0, static_cast<long long>(sectors));
  }
  if (disk != nullptr) BackupDisk_Close(disk);
  Backup_Close(handle);
  if (result != 0) out.clear();
  return result;
}

// The number of points the archive holds (0 when it does not open).
inline unsigned int Points(const std::string& archive) {
  unsigned int n = 0;
  for (;; ++n) {
    Vantorell::Backup::Initer library;
    BackupHandle* handle = nullptr;
    if (Backup_Open(archive.c_str(), n + 1, &handle) != 0) return n;
    Backup_Close(handle);
  }
}

// The first sector at which two disks differ, or -1.
inline long long FirstDifference(const Bytes& a, const Bytes& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<long long>(i / 512);
  return a.size() == b.size() ? -1 : static_cast<long long>(n / 512);
}

// Whether a file name carries one of the library's marks for files out
// of any archive: a new archive's volumes until it is complete, a failed
// append's that the directory could not remove, and an archive's writer
// lock.
inline bool Marked(const std::string& name) {
  return name.find("~kestrom-new") != std::string::npos || name.find("~kestrom-failed") != std::string::npos ||
         name.find("~kestrom-lock") != std::string::npos;
}

// The archive's own files in `dir` (`prefix` and an extension, no marked
// volume), with their contents.
inline std::vector<std::pair<std::string, Bytes>> ArchiveFiles(const std::string& dir, const std::string& prefix) {
  std::vector<std::pair<std::string, Bytes>> files;
  for (auto& volume : Volumes(dir, prefix))
    if (!Marked(volume.first)) files.push_back(std::move(volume));
  return files;
}

// An earlier archive of a disk, made once, proved once (it opens, checks
// clean, each point reads back as its disk was) and copied into the folder
// of each case: a case whose archive files are still these bytes has lost
// nothing.
class Earlier {
 public:
  // `disks`: the disk of each point, the first a new archive, the others
  // appended.
  explicit Earlier(const std::vector<Bytes>& disks, bool raw = true) : m_disks(disks) {
    const std::string image = m_dir.Join("disk.img");
    const std::string archive = m_dir.Join("a.kst");
    for (std::size_t i = 0; i < disks.size(); ++i) {
      WriteFile(image, disks[i]);
      m_ok = m_ok && BackupImage(image, archive, i > 0, raw) == 0;
    }
    std::string why;
    m_ok = m_ok && Check(archive, &why) == 0 && Points(archive) == disks.size();
    for (std::size_t i = 0; m_ok && i < disks.size(); ++i) {
      Bytes back;
      m_ok = ReadBack(archive, static_cast<unsigned int>(i + 1), back) == 0 && back == disks[i];
    }
    m_files = ArchiveFiles(m_dir.Path(), "a");
  }
  bool Ok() const { return m_ok && !m_files.empty(); }
  const Bytes& Disk(std::size_t point) const { return m_disks.at(point); }
  std::size_t PointCount() const { return m_disks.size(); }

  // The archive opens with the earlier points, checks clean and each point
  // reads back as its disk was.
  bool Proved(const std::string& archive) const {
    if (Check(archive) != 0 || Points(archive) != m_disks.size()) return false;
    for (std::size_t i = 0; i < m_disks.size(); ++i) {
      Bytes back;
      if (ReadBack(archive, static_cast<unsigned int>(i + 1), back) != 0 || back != m_disks[i]) return false;
    }
    return true;
  }

  void CopyInto(const std::string& dir) const {
    for (const auto& file : m_files) WriteFile(dir + "/" + file.first, file.second);
  }

  // Empty when `dir` holds the earlier archive exactly as it was (marked
  // volumes aside); else what differs, and whether it still opens, checks
  // clean and reads back.
  std::string Lost(const std::string& dir) const {
    const auto now = ArchiveFiles(dir, "a");
    if (now == m_files) return std::string();
    std::string what = "the archive's files changed:";
    for (const auto& file : now) what += " " + file.first + "(" + std::to_string(file.second.size()) + ")";
    what += " instead of";
    for (const auto& file : m_files) what += " " + file.first + "(" + std::to_string(file.second.size()) + ")";
    const std::string archive = dir + "/a.kst";
    std::string why;
    if (Check(archive, &why) != 0) what += "; the check fails: " + why;
    if (Points(archive) != m_disks.size()) what += "; points: " + std::to_string(Points(archive));
    for (std::size_t i = 0; i < m_disks.size(); ++i) {
      Bytes back;
      if (ReadBack(archive, static_cast<unsigned int>(i + 1), back) != 0 || back != m_disks[i])
        what += "; point " + std::to_string(i + 1) + " does not read back";
    }
    return what;
  }

 private:
  TempDir m_dir;
  std::vector<Bytes> m_disks;
  std::vector<std::pair<std::string, Bytes>> m_files;
  bool m_ok = true;
};

// Empty when `dir` holds no archive under the name (temporary volumes and
// the listed other files aside).
inline std::string Left(const std::string& dir, const std::vector<std::string>& others = {"disk.img"}) {
  std::string what;
  for (const std::string& name : Files(dir)) {
    if (Marked(name)) continue;
    if (std::find(others.begin(), others.end(), name) != others.end()) continue;
    what += " " + name;
  }
  if (!what.empty()) what = "left:" + what;
  if (Points(dir + "/a.kst") != 0) what += "; an archive opens";
  return what;
}

// Whether some logged line holds every one of `words`.
inline bool LoggedWith(const std::vector<std::string>& words) {
  for (const std::string& line : HostTest::LogLines()) {
    bool all = true;
    for (const std::string& w : words) all = all && line.find(w) != std::string::npos;
    if (all) return true;
  }
  return false;
}

}  // namespace FaultRoad
