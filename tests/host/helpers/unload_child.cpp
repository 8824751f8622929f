// Loads libkestrom.so as a host that opens it at run time does, starts and
// shuts the library down when asked ("start"; "call" makes a failing disk
// and file call between; "restore DISK ARCHIVE TARGET" backs the disk
// image up into the archive and restores it onto the target image, made
// of the disk's size; "file SOURCE ARCHIVE" backs the folder up into the
// archive), and unloads it; "compress" with the fast zip probe as LIBRARY
// compresses through it on this thread before the unload. The process exits
// 0 when every step worked and the library is gone from the process. Under
// the address sanitizer its leak check runs at exit, after the library has
// gone: what the library still held on the heap once it was unloaded is
// reported there.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "host/backup_info.h"
#include "host/isnapshot.h"
#include "host/proxy_local.h"

namespace {

std::basic_string<unsigned short> Wide(const char* text) {
  std::basic_string<unsigned short> wide;
  for (; *text != 0; ++text) wide.push_back(static_cast<unsigned char>(*text));
  return wide;
}

// A file backup whose source is not there (17), through the library's own
// local proxy folder.
bool FailingFileCall(void* library) {
  // Looked up as the host finds it: the library's exported names.
  auto* proxy = reinterpret_cast<KBackupProxyLocal* (*)(const char*)>(dlsym(library, "_Z19CreateLocalProxyDirPKc"));
  auto* backup = reinterpret_cast<unsigned int (*)(CBackupInfo*, bool)>(dlsym(library, "DiskBackup_FileBased"));
  if (proxy == nullptr || backup == nullptr) return false;
  const std::unique_ptr<rio_dir> dir(proxy(""));
  const std::basic_string<unsigned short> archive = Wide("/nonexistent-kestrom-unload/A.kst");
  const std::basic_string<unsigned short> source = Wide("/nonexistent-kestrom-unload/source/");
  CBackupInfo info{};
  info.archiveDir = dir.get();
  info.archiveName = archive.c_str();
  info.sourcePath = source.c_str();
  return dir != nullptr && backup(&info, false) == 17;
}

// A file backup of the folder `source` into the archive `archive`, made
// on this (the host's) thread, through the library's own local proxy
// folder.
bool FileBackup(void* library, const char* source, const char* archive) {
  auto* proxy = reinterpret_cast<KBackupProxyLocal* (*)(const char*)>(dlsym(library, "_Z19CreateLocalProxyDirPKc"));
  auto* backup = reinterpret_cast<unsigned int (*)(CBackupInfo*, bool)>(dlsym(library, "DiskBackup_FileBased"));
  if (proxy == nullptr || backup == nullptr) return false;
  const std::unique_ptr<rio_dir> dir(proxy(""));
  const std::basic_string<unsigned short> name = Wide(archive);
  const std::basic_string<unsigned short> from = Wide(source);
  CBackupInfo info{};
  info.archiveDir = dir.get();
  info.archiveName = name.c_str();
  info.sourcePath = from.c_str();
  return dir != nullptr && backup(&info, false) == 0;
}

// A disk image as the host's snapshot, 512-byte sectors.
class FileSnapshot final : public Vantorell::Backup::ISnapshot {
 public:
  explicit FileSnapshot(const char* path) : m_fd(::open(path, O_RDWR | O_CLOEXEC)) {
    struct stat st {};
    if (m_fd >= 0 && ::fstat(m_fd, &st) == 0) m_sectors = static_cast<unsigned long long>(st.st_size) / 512;
    m_locus.sector = 63;
    m_locus.head = 254;
    m_locus.cylinder = m_sectors == 0 ? 0 : (m_sectors - 1) / (255ull * 63);
  }
  ~FileSnapshot() override {
    if (m_fd >= 0) ::close(m_fd);
  }
  FileSnapshot(const FileSnapshot&) = delete;
  FileSnapshot& operator=(const FileSnapshot&) = delete;
  bool Opened() const { return m_fd >= 0 && m_sectors != 0; }

  unsigned int GetSectorSize() const override { return 512; }
  unsigned long long GetMaxAbsSector() const override { return m_sectors - 1; }
  const Fdisk::Locus& GetMaxLocus() const override { return m_locus; }
  int IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override {
    if (op != Fdisk::DiskOpRead && op != Fdisk::DiskOpWrite) return 0;
    if (sector >= m_sectors || count > m_sectors - sector) return m_error = 0x40001;
    auto* bytes = static_cast<char*>(buffer);
    for (unsigned long long done = 0, total = count * 512; done < total;) {
      const off_t at = static_cast<off_t>(sector * 512 + done);
      const ssize_t n = op == Fdisk::DiskOpRead ? ::pread(m_fd, bytes + done, total - done, at)
                                                : ::pwrite(m_fd, bytes + done, total - done, at);
      if (n <= 0) return m_error = op == Fdisk::DiskOpRead ? 0x40001 : 0x40003;
      done += static_cast<unsigned long long>(n);
    }
    return 0;
  }
  int Control(unsigned int) override { return 0; }
  int SetBitmap(unsigned int, unsigned int, unsigned long long, const void*) override { return 0; }
  int GetNextSector(Fdisk::SnapshotVolume*& volume, unsigned long long& sector) override {
    volume = nullptr;
    sector = 0;
    return 0;
  }
  int GetWriteCounter(unsigned long long& counter) const override {
    counter = 0;
    return 0;
  }
  bool IsFullyLocked() const override { return true; }
  bool HonorsBitmap() const override { return false; }
  unsigned int GetBlockSize() const override { return 1; }
  unsigned int MaxSharedMemory() const override { return 0; }
  int AllocateSharedMemory(void*& memory, unsigned long) override {
    memory = nullptr;
    return 0x40015;
  }
  int GetOpenFiles(unsigned long long*& ids, unsigned int& count) override {
    ids = nullptr;
    count = 0;
    return 0;
  }
  int GetOpenFileNames(unsigned short*& names) override {
    names = nullptr;
    return 0;
  }
  int GetLastError() override { return m_error; }
  const char* GetDiskName() override { return "disk"; }

 private:
  int m_fd;
  unsigned long long m_sectors = 0;
  Fdisk::Locus m_locus;
  int m_error = 0;
};

// `disk` backed up into `archive` and its point restored onto `target`,
// through the library's own local proxy folder; the step that failed, or
// null.
const char* BackupAndRestore(void* library, const char* disk, const char* archive, const char* target) {
  using Snapshot = Vantorell::Backup::ISnapshot;
  auto* proxy = reinterpret_cast<KBackupProxyLocal* (*)(const char*)>(dlsym(library, "_Z19CreateLocalProxyDirPKc"));
  auto* backup = reinterpret_cast<unsigned int (*)(CBackupInfo*, Snapshot*)>(
      dlsym(library, "DiskBackup_Emulated"));
  auto* info = reinterpret_cast<unsigned int (*)(CBackupInfo*, unsigned int)>(
      dlsym(library, "Backup_GetDiskInfoEx"));
  auto* restore = reinterpret_cast<unsigned int (*)(CBackupInfo*, Snapshot*)>(
      dlsym(library, "Backup_RestoreEmulated"));
  if (proxy == nullptr || backup == nullptr || info == nullptr || restore == nullptr) return "lookup";
  const std::unique_ptr<rio_dir> dir(proxy(""));
  if (!dir) return "proxy folder";
  const std::basic_string<unsigned short> name = Wide(archive);
  {
    FileSnapshot source(disk);
    if (!source.Opened()) return "open the disk";
    CBackupInfo record{};
    record.archiveDir = dir.get();
    record.archiveName = name.c_str();
    if (backup(&record, &source) != 0) return "backup";
  }
  FileSnapshot written(target);
  if (!written.Opened()) return "open the target";
  CBackupInfo record{};
  record.archiveDir = dir.get();
  record.archiveName = name.c_str();
  record.pitNumber = 1;
  if (info(&record, 0) != 0) return "open the archive";
  if (restore(&record, &written) != 0) return "restore";
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s LIBRARY [start | call | restore DISK ARCHIVE TARGET | file SOURCE ARCHIVE | compress]\n",
                 argv[0]);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 3;
  }
  if (argc > 2 && std::strcmp(argv[2], "compress") == 0) {
    // LIBRARY is the fast zip probe: it compresses on this thread.
    auto* probe = reinterpret_cast<int (*)()>(dlsym(library, "KestromFastZipProbe"));
    if (probe == nullptr || probe() != 0) {
      std::fprintf(stderr, "the probe did not compress\n");
      return 4;
    }
  }
  const bool call = argc > 2 && std::strcmp(argv[2], "call") == 0;
  const bool restore = argc > 5 && std::strcmp(argv[2], "restore") == 0;
  const bool file = argc > 4 && std::strcmp(argv[2], "file") == 0;
  if (call || restore || file || (argc > 2 && std::strcmp(argv[2], "start") == 0)) {
    auto* init = reinterpret_cast<int (*)()>(dlsym(library, "Backup_Init"));
    auto* deinit = reinterpret_cast<int (*)()>(dlsym(library, "Backup_Deinit"));
    auto* open = reinterpret_cast<unsigned int (*)(const char*, unsigned int, void**)>(dlsym(library, "Backup_Open"));
    if (init == nullptr || deinit == nullptr || open == nullptr || init() != 0) {
      std::fprintf(stderr, "start-up failed\n");
      return 4;
    }
    void* handle = nullptr;
    if (call && open("/nonexistent-kestrom-unload/none.kst", 0, &handle) == 0) {
      std::fprintf(stderr, "an archive that is not there opened\n");
      return 4;
    }
    if (call && !FailingFileCall(library)) {
      std::fprintf(stderr, "the file backup of a source that is not there did not end 17\n");
      return 4;
    }
    if (restore) {
      if (const char* failed = BackupAndRestore(library, argv[3], argv[4], argv[5])) {
        std::fprintf(stderr, "the backup and restore failed: %s\n", failed);
        return 4;
      }
    }
    if (file && !FileBackup(library, argv[3], argv[4])) {
      std::fprintf(stderr, "the file backup failed\n");
      return 4;
    }
    if (deinit() != 0) {
      std::fprintf(stderr, "shutdown failed\n");
      return 4;
    }
  }
  if (dlclose(library) != 0) {
    std::fprintf(stderr, "dlclose: %s\n", dlerror());
    return 5;
  }
  if (dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) != nullptr) {
    std::fprintf(stderr, "the library is still loaded after dlclose\n");
    return 6;
  }
  return 0;
}
