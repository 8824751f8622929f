#pragma once

// A mount function for tests: partitions are local directories, mounted in
// one of two ways. A "system" volume is reached as the operating system's
// own mount would be (a posix_dir that answers "GSYP" with its path and
// device numbers); an "own driver" volume answers "GSYP" with its partition
// id, as the program's own drivers do, and keeps DOS attributes (the
// read-only bit, from the owner's write permission). Either can have its free
// space scripted, mounts made to fail, links and renames refused, files made
// unopenable and the N-th read or write of a file made short. Files answer "ALCM" from
// SEEK_DATA/SEEK_HOLE. Header-only: it uses the local directory of file/unix.
//
// Installed as the process-wide default for its lifetime.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "file/delegate.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/file_ioctl.h"
#include "file/filesys/driver_ioctl.h"
#include "file/filesys/mount_function.h"
#include "file/unix/posix_dir.h"

namespace Testing {

struct MountStandinVolume {
  enum class Kind { kSystem, kOwnDriver };

  Kind kind = Kind::kSystem;
  std::string path;  // absolute, no trailing "/"
  unsigned int partitionId = 0;
  // When set, GetDriveSize of every directory of the volume answers this
  // as the free and available bytes (and twice it as the total).
  std::function<long long()> available;
  int driveSizeCalls = 0;
  // Roots handed out and not yet destroyed.
  int mountedRoots = 0;
  // DOS attributes kept (set for own-driver volumes by MountStandin::Add).
  bool dosAttributes = false;
  // Link creation answers 0x4000E.
  bool noSymlinks = false;
  bool noHardLinks = false;
  // Files (by name) that cannot be opened for reading and writing (0x40014).
  std::set<std::string> unopenable;
  // Files (by name) that cannot be opened at all, not even for reading
  // (0x40014), as a file the running system holds locked.
  std::set<std::string> unreadable;
  // The reads and writes (counted from 1 per file name, over every handle)
  // that move only half of what was asked, without an error.
  std::map<std::string, std::set<int>> shortReads;
  std::map<std::string, std::set<int>> shortWrites;
  std::map<std::string, int> reads;
  std::map<std::string, int> writes;
  // On volumes that keep DOS attributes: bits added to an entry's attributes
  // (by name), the security data its iterator answers "GRSQ" with, and the
  // "CRPT", "CMPR" and "SRSQ" requests received ("CRPT name", "CMPR name",
  // "SRSQ name data").
  std::map<std::string, unsigned int> extraDos;
  std::map<std::string, std::string> security;
  std::vector<std::string> requests;
  // "GSEC" answers of files (by name), as a file system's driver gives
  // them: the sector of the file's first byte, counted from the data area
  // (dataArea) or from the partition; the sector of a later byte follows
  // contiguously. Files not listed answer as the local file does.
  struct FileSectors {
    unsigned long long first = 0;
    bool dataArea = false;
  };
  std::map<std::string, FileSectors> fileSectors;
  // Renames whose source (the name as handed to Rename) is listed answer
  // 0x40009 and change nothing.
  std::set<std::string> refusedRenames;
};

// A file of a stand-in volume: short reads and writes as scripted, and
// "ALCM" from the file's data and holes.
class MountStandinFile : public rio_file_delegate {
 public:
  MountStandinFile(rio_file* wrapped, std::shared_ptr<MountStandinVolume> volume, std::string name,
                   std::string path)
      : rio_file_delegate(wrapped), m_volume(std::move(volume)), m_name(std::move(name)), m_path(std::move(path)) {}

  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    const int n = ++m_volume->reads[m_name];
    rio_file_delegate::Read(buffer, Shortened(m_volume->shortReads, n, size), done);
  }
  using i_file::Read;
  void Write(const void* data, unsigned long size, unsigned long& done) override {
    const int n = ++m_volume->writes[m_name];
    rio_file_delegate::Write(data, Shortened(m_volume->shortWrites, n, size), done);
  }

  void IOCTL(ioctl_argument& request) override {
    auto sectors = m_volume->fileSectors.find(m_name);
    if (request.code == kIoctlGetSector && sectors != m_volume->fileSectors.end()) {
      if (IsErrorPending()) return;
      const long long position = rio_file_delegate::SeekRel(0);
      if (IsErrorPending()) return;
      auto& answer = static_cast<ioctl_get_sector&>(request);
      answer.sector = sectors->second.first + static_cast<unsigned long long>(position) / 512;
      answer.base = sectors->second.dataArea;
      return;
    }
    if (request.code == kIoctlSetCompressed && m_volume->dosAttributes) {
      m_volume->requests.push_back("CMPR " + m_name);
      ClearError();
      return;
    }
    if (request.code != kIoctlAllocationMap) {
      rio_file_delegate::IOCTL(request);
      return;
    }
    auto& map = static_cast<ioctl_allocation_map&>(request);
    const int fd = ::open(m_path.c_str(), O_RDONLY);
    if (fd < 0 || !map.result) {
      if (fd >= 0) ::close(fd);
      SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
      return;
    }
    *map.result = ioctl_allocation_runs();
    const long long end = map.start + map.length;
    long long at = map.start;
    while (at < end) {
      const off_t data = ::lseek(fd, at, SEEK_DATA);
      if (data < 0 || data >= end) break;
      off_t hole = ::lseek(fd, data, SEEK_HOLE);
      if (hole < 0 || hole > end) hole = end;
      if (map.result->count++ == 0) {
        map.result->firstOffset = data;
        map.result->firstLength = hole - data;
      }
      at = hole;
    }
    ::close(fd);
    ClearError();
  }

 private:
  unsigned long Shortened(const std::map<std::string, std::set<int>>& script, int n, unsigned long size) const {
    auto found = script.find(m_name);
    return found != script.end() && found->second.count(n) ? size / 2 : size;
  }

  std::shared_ptr<MountStandinVolume> m_volume;
  std::string m_name;
  std::string m_path;
};

// An iterator of a volume that keeps DOS attributes.
class MountStandinIterator : public idir_iterator_delegate {
 public:
  MountStandinIterator(i_dir::iterator* wrapped, std::string folder, std::shared_ptr<MountStandinVolume> volume)
      : idir_iterator_delegate(wrapped), m_inner(wrapped), m_folder(std::move(folder)), m_volume(std::move(volume)) {
    SetError(wrapped->GetError());  // a missing entry shows at once, as unwrapped
  }

  unsigned int DOSAttributes() override {
    const unsigned short* name = FileName();
    if (!name) return 0xFFFFFFFFu;
    const std::string narrow = Common::WStringToUtf8(Common::WString(name));
    struct stat st {};
    const std::string path = m_self ? m_folder : m_folder + narrow;
    if (::lstat(path.c_str(), &st) != 0) return 0xFFFFFFFFu;
    auto extra = m_volume->extraDos.find(narrow);
    return ((st.st_mode & S_IWUSR) ? 0u : 1u) | (extra != m_volume->extraDos.end() ? extra->second : 0u);
  }

  void IOCTL(ioctl_argument& request) override {
    const unsigned short* name = FileName();
    auto found = name ? m_volume->security.find(Common::WStringToUtf8(Common::WString(name))) : m_volume->security.end();
    if (request.code != kIoctlGetSecurity || found == m_volume->security.end()) {
      idir_iterator_delegate::IOCTL(request);
      return;
    }
    auto& get = static_cast<ioctl_get_security&>(request);
    get.length = static_cast<unsigned int>(found->second.size());
    get.data = new unsigned char[get.length];
    std::copy(found->second.begin(), found->second.end(), get.data);
    ClearError();
  }

  i_dir::iterator* Inner() const noexcept { return m_inner; }
  void StandsOnFolder() noexcept { m_self = true; }

 private:
  i_dir::iterator* m_inner;
  std::string m_folder;  // ends in "/", or the entry's own path
  std::shared_ptr<MountStandinVolume> m_volume;
  bool m_self = false;
};

// A directory of a stand-in volume. Subdirectories it opens are wrapped too,
// so every directory of the volume answers alike.
class MountStandinDir : public rio_dir_delegate {
 public:
  MountStandinDir(rio_dir* wrapped, std::shared_ptr<MountStandinVolume> volume, bool root)
      : rio_dir_delegate(wrapped), m_volume(std::move(volume)), m_root(root) {
    if (m_root) ++m_volume->mountedRoots;
  }
  ~MountStandinDir() override {
    if (m_root) --m_volume->mountedRoots;
  }

  rio_dir* OpenDir(const unsigned short* name) override { return Wrap(rio_dir_delegate::OpenDir(name)); }
  rio_dir* OpenDir(iterator* entry) override { return Wrap(rio_dir_delegate::OpenDir(Unwrap(entry))); }
  rio_dir* OpenDir(const file_identifier* id) override { return Wrap(rio_dir_delegate::OpenDir(id)); }
  rio_dir* OpenDirOfFile(const unsigned short*& name) override {
    return Wrap(rio_dir_delegate::OpenDirOfFile(name));
  }

  using rio_dir_delegate::GetIterator;
  using rio_dir_delegate::OpenI;
  // Files with scripted "GSEC" answers or short reads are opened wrapped
  // for reading too.
  ri_file* OpenI(const unsigned short* name, bool shared) override {
    const std::string narrow = Common::WStringToUtf8(Common::WString(name ? name : u16Empty()));
    if (Unreadable(narrow)) return nullptr;
    if (!m_volume->fileSectors.count(narrow) && !m_volume->shortReads.count(narrow)) {
      return rio_dir_delegate::OpenI(name, shared);
    }
    if (Refused(narrow)) return nullptr;
    return WrapFile(rio_dir_delegate::OpenIO(name, shared), narrow);
  }
  // An entry of this volume's listing is the wrapper; the directory below
  // knows only the entry it wraps.
  ri_file* OpenI(iterator* entry, bool shared) override {
    if (Unreadable(EntryName(entry))) return nullptr;
    return rio_dir_delegate::OpenI(Unwrap(entry), shared);
  }
  using rio_dir_delegate::OpenIO;
  rio_file* OpenIO(const unsigned short* name, bool shared) override {
    const std::string narrow = Common::WStringToUtf8(Common::WString(name ? name : u16Empty()));
    if (Refused(narrow)) return nullptr;
    return WrapFile(rio_dir_delegate::OpenIO(name, shared), narrow);
  }
  rio_file* OpenIO(iterator* entry, bool shared) override {
    const std::string narrow = EntryName(entry);
    if (Refused(narrow)) return nullptr;
    return WrapFile(rio_dir_delegate::OpenIO(Unwrap(entry), shared), narrow);
  }
  rio_file* Create(const unsigned short* name, bool shared, const file_access_internals* access) override {
    const std::string narrow = Common::WStringToUtf8(Common::WString(name ? name : u16Empty()));
    return WrapFile(rio_dir_delegate::Create(name, shared, access), narrow);
  }
  iterator* GetIterator() override { return WrapIterator(rio_dir_delegate::GetIterator(), false); }
  iterator* GetIterator(const unsigned short* name) override {
    return WrapIterator(rio_dir_delegate::GetIterator(name), false);
  }
  iterator* GetSelfIterator() override { return WrapIterator(rio_dir_delegate::GetSelfIterator(), true); }

  void CreateSymLink(const unsigned short* name, const unsigned short* target, file_type kind,
                     const file_access_internals* access) override {
    if (m_volume->noSymlinks) {
      SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
      return;
    }
    rio_dir_delegate::CreateSymLink(name, target, kind, access);
  }
  void CreateHardLink(const unsigned short* name, const unsigned short* existing) override {
    if (m_volume->noHardLinks) {
      SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
      return;
    }
    rio_dir_delegate::CreateHardLink(name, existing);
  }
  void Rename(const unsigned short* from, const unsigned short* to) override {
    if (m_volume->refusedRenames.count(Common::WStringToUtf8(Common::WString(from ? from : u16Empty())))) {
      SetError(Common::Error(COMMON_LOCATION, File::kRenameError, TEXT_FILE_RENAME_ERROR));
      return;
    }
    rio_dir_delegate::Rename(from, to);
  }
  void SetDOSAttributes(const unsigned short* name, unsigned int attributes) override {
    if (!m_volume->dosAttributes) {
      rio_dir_delegate::SetDOSAttributes(name, attributes);
      return;
    }
    const std::string path = Folder() + Common::WStringToUtf8(Common::WString(name ? name : u16Empty()));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      SetError(Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND));
      return;
    }
    const mode_t mode = (attributes & 1) ? (st.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (st.st_mode | S_IWUSR);
    ::chmod(path.c_str(), mode & 07777);
    ClearError();
  }

  void GetDriveSize(long long& total, long long& free, long long& available) override {
    ++m_volume->driveSizeCalls;
    if (!m_volume->available) {
      rio_dir_delegate::GetDriveSize(total, free, available);
      return;
    }
    available = m_volume->available();
    free = available;
    total = 2 * available;
    ClearError();
  }

  void IOCTL(ioctl_argument& request) override {
    if (m_volume->dosAttributes && request.code == kIoctlSetEncrypted) {
      const auto& crypt = static_cast<const ioctl_set_encrypted&>(request);
      m_volume->requests.push_back("CRPT " + Common::WStringToUtf8(Common::WString(crypt.name)));
      ClearError();
      return;
    }
    if (m_volume->dosAttributes && request.code == kIoctlSetSecurity) {
      const auto& set = static_cast<const ioctl_set_security&>(request);
      m_volume->requests.push_back("SRSQ " + Common::WStringToUtf8(Common::WString(set.name)) + " " +
                                   std::string(reinterpret_cast<const char*>(set.data), set.length));
      ClearError();
      return;
    }
    if (request.code == kIoctlGetSystemPartition && m_volume->kind == MountStandinVolume::Kind::kOwnDriver) {
      static_cast<ioctl_get_system_partition&>(request).partition_id = m_volume->partitionId;
      ClearError();
      return;
    }
    rio_dir_delegate::IOCTL(request);
  }

  const std::shared_ptr<MountStandinVolume>& Volume() const { return m_volume; }

 private:
  static const unsigned short* u16Empty() {
    static const unsigned short kEmpty[1] = {0};
    return kEmpty;
  }
  rio_dir* Wrap(rio_dir* dir) {
    if (!dir) return nullptr;
    return new MountStandinDir(dir, m_volume, false);
  }
  // The folder's own path, ending in "/".
  std::string Folder() {
    const unsigned short* full = rio_dir_delegate::FullPath();
    return full ? Common::WStringToUtf8(Common::WString(full)) : std::string();
  }
  bool Unreadable(const std::string& name) {
    if (!m_volume->unreadable.count(name)) return false;
    SetError(Common::Error(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_ACCESS_DENIED));
    return true;
  }
  bool Refused(const std::string& name) {
    if (Unreadable(name)) return true;
    if (!m_volume->unopenable.count(name)) return false;
    SetError(Common::Error(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_ACCESS_DENIED));
    return true;
  }
  rio_file* WrapFile(rio_file* file, const std::string& name) {
    if (!file) return nullptr;
    return new MountStandinFile(file, m_volume, name, Folder() + name);
  }
  static std::string EntryName(iterator* entry) {
    const unsigned short* name = entry ? entry->FileName() : nullptr;
    return name ? Common::WStringToUtf8(Common::WString(name)) : std::string();
  }
  static iterator* Unwrap(iterator* entry) {
    auto* mine = dynamic_cast<MountStandinIterator*>(entry);
    return mine ? mine->Inner() : entry;
  }
  iterator* WrapIterator(iterator* it, bool self) {
    if (!it || !m_volume->dosAttributes) return it;
    std::string folder = Folder();
    if (self && folder.size() > 1) folder.pop_back();
    auto* mine = new MountStandinIterator(it, folder, m_volume);
    if (self) mine->StandsOnFolder();
    return mine;
  }

  std::shared_ptr<MountStandinVolume> m_volume;
  bool m_root;
};

class MountStandin : public MountFileSystemFunction {
 public:
  MountStandin() : m_previous(MountFileSystemFunction::SetDefault(this)) {}
  ~MountStandin() override { MountFileSystemFunction::SetDefault(m_previous); }

  std::shared_ptr<MountStandinVolume> Add(unsigned int partitionId, MountStandinVolume::Kind kind,
                                          const std::string& path) {
    auto volume = std::make_shared<MountStandinVolume>();
    volume->kind = kind;
    volume->path = path;
    volume->partitionId = partitionId;
    volume->dosAttributes = kind == MountStandinVolume::Kind::kOwnDriver;
    m_volumes[partitionId] = volume;
    return volume;
  }

  // The next `count` mounts answer null.
  void FailNextMounts(int count) { m_failures = count; }
  // Mount calls, failed ones included, and the ids they named.
  int MountCalls() const { return m_calls; }
  unsigned int LastMountedId() const { return m_lastId; }

  rio_dir* Mount(unsigned int partitionId, unsigned int mode) override {
    ++m_calls;
    m_lastId = partitionId;
    if (mode != 0 || m_failures > 0) {
      if (m_failures > 0) --m_failures;
      return nullptr;
    }
    auto found = m_volumes.find(partitionId);
    if (found == m_volumes.end()) return nullptr;
    return new MountStandinDir(new posix_dir(found->second->path), found->second, true);
  }

 private:
  MountFileSystemFunction* m_previous;
  std::map<unsigned int, std::shared_ptr<MountStandinVolume>> m_volumes;
  int m_failures = 0;
  int m_calls = 0;
  unsigned int m_lastId = 0;
};

// The system's native mounts for tests: temporary mount points live under
// a prefix of the test's choosing, and "mounting" a device opens the local
// directory the test gave for it. Installed for its lifetime.
class NativeMountStandin : public UnixNativeMount {
 public:
  // `prefix`: the text every temporary mount point starts with.
  explicit NativeMountStandin(std::string prefix)
      : m_prefix(std::move(prefix)), m_previous(UnixNativeMount::Install(this)) {}
  ~NativeMountStandin() override { UnixNativeMount::Install(m_previous); }
  NativeMountStandin(const NativeMountStandin&) = delete;
  NativeMountStandin& operator=(const NativeMountStandin&) = delete;

  void AddDevice(const std::string& device, const std::string& directory) { m_devices[device] = directory; }
  const std::string& Prefix() const { return m_prefix; }
  const std::vector<std::string>& Mounts() const { return m_mounts; }

  bool IsTemporaryMountPointImpl(const unsigned short* path) const override {
    const std::string narrow = Common::WStringToUtf8(Common::WString(path));
    return narrow.compare(0, m_prefix.size(), m_prefix) == 0;
  }
  rio_dir* MountImpl(const std::string& device, bool) override {
    m_mounts.push_back(device);
    auto found = m_devices.find(device);
    return found == m_devices.end() ? nullptr : new posix_dir(found->second);
  }

 private:
  std::string m_prefix;
  UnixNativeMount* m_previous;
  std::map<std::string, std::string> m_devices;
  std::vector<std::string> m_mounts;
};

}  // namespace Testing
