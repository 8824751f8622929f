#include "testing/mount_standin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace Testing {

MountStandinVolume::MountStandinVolume() = default;
MountStandinVolume::~MountStandinVolume() = default;

MountStandinFile::MountStandinFile(rio_file* wrapped, std::shared_ptr<MountStandinVolume> volume, std::string name,
                                   std::string path)
    : rio_file_delegate(wrapped), m_volume(std::move(volume)), m_name(std::move(name)), m_path(std::move(path)) {}

void MountStandinFile::Read(void* buffer, unsigned long size, unsigned long& done) {
  const int n = ++m_volume->reads[m_name];
  rio_file_delegate::Read(buffer, Shortened(m_volume->shortReads, n, size), done);
}

void MountStandinFile::Write(const void* data, unsigned long size, unsigned long& done) {
  const int n = ++m_volume->writes[m_name];
  rio_file_delegate::Write(data, Shortened(m_volume->shortWrites, n, size), done);
}

void MountStandinFile::IOCTL(ioctl_argument& request) {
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

unsigned long MountStandinFile::Shortened(const std::map<std::string, std::set<int>>& script, int n,
                                          unsigned long size) const {
  auto found = script.find(m_name);
  return found != script.end() && found->second.count(n) ? size / 2 : size;
}

MountStandinIterator::MountStandinIterator(i_dir::iterator* wrapped, std::string folder,
                                           std::shared_ptr<MountStandinVolume> volume)
    : idir_iterator_delegate(wrapped), m_inner(wrapped), m_folder(std::move(folder)), m_volume(std::move(volume)) {
  SetError(wrapped->GetError());  // a missing entry shows at once, as unwrapped
}

unsigned int MountStandinIterator::DOSAttributes() {
  const unsigned short* name = FileName();
  if (!name) return 0xFFFFFFFFu;
  const std::string narrow = Common::WStringToUtf8(Common::WString(name));
  struct stat st {};
  const std::string path = m_self ? m_folder : m_folder + narrow;
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFFFFFFu;
  auto extra = m_volume->extraDos.find(narrow);
  return ((st.st_mode & S_IWUSR) ? 0u : 1u) | (extra != m_volume->extraDos.end() ? extra->second : 0u);
}

void MountStandinIterator::IOCTL(ioctl_argument& request) {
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

MountStandinDir::MountStandinDir(rio_dir* wrapped, std::shared_ptr<MountStandinVolume> volume, bool root)
    : rio_dir_delegate(wrapped), m_volume(std::move(volume)), m_root(root) {
  if (m_root) ++m_volume->mountedRoots;
}

MountStandinDir::~MountStandinDir() {
  if (m_root) --m_volume->mountedRoots;
}

rio_dir* MountStandinDir::OpenDir(const unsigned short* name) { return Wrap(rio_dir_delegate::OpenDir(name)); }

rio_dir* MountStandinDir::OpenDir(iterator* entry) { return Wrap(rio_dir_delegate::OpenDir(Unwrap(entry))); }

rio_dir* MountStandinDir::OpenDir(const file_identifier* id) { return Wrap(rio_dir_delegate::OpenDir(id)); }

rio_dir* MountStandinDir::OpenDirOfFile(const unsigned short*& name) {
  return Wrap(rio_dir_delegate::OpenDirOfFile(name));
}

ri_file* MountStandinDir::OpenI(const unsigned short* name, bool shared) {
  const std::string narrow = Common::WStringToUtf8(Common::WString(name ? name : u16Empty()));
  if (Unreadable(narrow)) return nullptr;
  if (!m_volume->fileSectors.count(narrow) && !m_volume->shortReads.count(narrow)) {
    return rio_dir_delegate::OpenI(name, shared);
  }
  if (Refused(narrow)) return nullptr;
  return WrapFile(rio_dir_delegate::OpenIO(name, shared), narrow);
}

ri_file* MountStandinDir::OpenI(iterator* entry, bool shared) {
  if (Unreadable(EntryName(entry))) return nullptr;
  return rio_dir_delegate::OpenI(Unwrap(entry), shared);
}

rio_file* MountStandinDir::OpenIO(const unsigned short* name, bool shared) {
  const std::string narrow = Common::WStringToUtf8(Common::WString(name ? name : u16Empty()));
  if (Refused(narrow)) return nullptr;
  return WrapFile(rio_dir_delegate::OpenIO(name, shared), narrow);
}

rio_file* MountStandinDir::OpenIO(iterator* entry, bool shared) {
  const std::string narrow = EntryName(entry);
  if (Refused(narrow)) return nullptr;
  return WrapFile(rio_dir_delegate::OpenIO(Unwrap(entry), shared), narrow);
}

rio_file* MountStandinDir::Create(const unsigned short* name, bool shared, const file_access_internals* access) {
  const std::string narrow = Common::WStringToUtf8(Common::WString(name ? name : u16Empty()));
  return WrapFile(rio_dir_delegate::Create(name, shared, access), narrow);
}

MountStandinDir::iterator* MountStandinDir::GetIterator() {
  return WrapIterator(rio_dir_delegate::GetIterator(), false);
}

MountStandinDir::iterator* MountStandinDir::GetIterator(const unsigned short* name) {
  return WrapIterator(rio_dir_delegate::GetIterator(name), false);
}

MountStandinDir::iterator* MountStandinDir::GetSelfIterator() {
  return WrapIterator(rio_dir_delegate::GetSelfIterator(), true);
}

void MountStandinDir::CreateSymLink(const unsigned short* name, const unsigned short* target, file_type kind,
                                    const file_access_internals* access) {
  if (m_volume->noSymlinks) {
    SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
    return;
  }
  rio_dir_delegate::CreateSymLink(name, target, kind, access);
}

void MountStandinDir::CreateHardLink(const unsigned short* name, const unsigned short* existing) {
  if (m_volume->noHardLinks) {
    SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
    return;
  }
  rio_dir_delegate::CreateHardLink(name, existing);
}

void MountStandinDir::Rename(const unsigned short* from, const unsigned short* to) {
  if (m_volume->refusedRenames.count(Common::WStringToUtf8(Common::WString(from ? from : u16Empty())))) {
    SetError(Common::Error(COMMON_LOCATION, File::kRenameError, TEXT_FILE_RENAME_ERROR));
    return;
  }
  rio_dir_delegate::Rename(from, to);
}

void MountStandinDir::SetDOSAttributes(const unsigned short* name, unsigned int attributes) {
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

void MountStandinDir::GetDriveSize(long long& total, long long& free, long long& available) {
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

void MountStandinDir::IOCTL(ioctl_argument& request) {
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

const unsigned short* MountStandinDir::u16Empty() {
  static const unsigned short kEmpty[1] = {0};
  return kEmpty;
}

rio_dir* MountStandinDir::Wrap(rio_dir* dir) {
  if (!dir) return nullptr;
  return new MountStandinDir(dir, m_volume, false);
}

std::string MountStandinDir::Folder() {
  const unsigned short* full = rio_dir_delegate::FullPath();
  return full ? Common::WStringToUtf8(Common::WString(full)) : std::string();
}

bool MountStandinDir::Unreadable(const std::string& name) {
  if (!m_volume->unreadable.count(name)) return false;
  SetError(Common::Error(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_ACCESS_DENIED));
  return true;
}

bool MountStandinDir::Refused(const std::string& name) {
  if (Unreadable(name)) return true;
  if (!m_volume->unopenable.count(name)) return false;
  SetError(Common::Error(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_ACCESS_DENIED));
  return true;
}

rio_file* MountStandinDir::WrapFile(rio_file* file, const std::string& name) {
  if (!file) return nullptr;
  return new MountStandinFile(file, m_volume, name, Folder() + name);
}

std::string MountStandinDir::EntryName(iterator* entry) {
  const unsigned short* name = entry ? entry->FileName() : nullptr;
  return name ? Common::WStringToUtf8(Common::WString(name)) : std::string();
}

MountStandinDir::iterator* MountStandinDir::Unwrap(iterator* entry) {
  auto* mine = dynamic_cast<MountStandinIterator*>(entry);
  return mine ? mine->Inner() : entry;
}

MountStandinDir::iterator* MountStandinDir::WrapIterator(iterator* it, bool self) {
  if (!it || !m_volume->dosAttributes) return it;
  std::string folder = Folder();
  if (self && folder.size() > 1) folder.pop_back();
  auto* mine = new MountStandinIterator(it, folder, m_volume);
  if (self) mine->StandsOnFolder();
  return mine;
}

MountStandin::MountStandin() : m_previous(MountFileSystemFunction::SetDefault(this)) {}

MountStandin::~MountStandin() { MountFileSystemFunction::SetDefault(m_previous); }

std::shared_ptr<MountStandinVolume> MountStandin::Add(unsigned int partitionId, MountStandinVolume::Kind kind,
                                                      const std::string& path) {
  auto volume = std::make_shared<MountStandinVolume>();
  volume->kind = kind;
  volume->path = path;
  volume->partitionId = partitionId;
  volume->dosAttributes = kind == MountStandinVolume::Kind::kOwnDriver;
  m_volumes[partitionId] = volume;
  return volume;
}

rio_dir* MountStandin::Mount(unsigned int partitionId, unsigned int mode) {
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

NativeMountStandin::NativeMountStandin(std::string prefix)
    : m_prefix(std::move(prefix)), m_previous(UnixNativeMount::Install(this)) {}

NativeMountStandin::~NativeMountStandin() { UnixNativeMount::Install(m_previous); }

bool NativeMountStandin::IsTemporaryMountPointImpl(const unsigned short* path) const {
  const std::string narrow = Common::WStringToUtf8(Common::WString(path));
  return narrow.compare(0, m_prefix.size(), m_prefix) == 0;
}

rio_dir* NativeMountStandin::MountImpl(const std::string& device, bool) {
  m_mounts.push_back(device);
  auto found = m_devices.find(device);
  return found == m_devices.end() ? nullptr : new posix_dir(found->second);
}

}  // namespace Testing
