#include "da_api/merge_split/mounter.h"

#include "file/dir_ioctl.h"
#include "file/filesys/mount_function.h"

namespace parter_operation {

namespace mounter_cpp { namespace {

const unsigned short kMounterDot[] = {'.', 0};

bool MounterIsDotDot(const Common::WString& path, std::size_t start, std::size_t end) {
  return end - start == 2 && path[start] == '.' && path[start + 1] == '.';
}

} }  // namespace mounter_cpp

// Paths are taken relative to the mounted root whatever they look like: a
// leading separator does not reach the file system the root lives in, and
// ".." does not climb out of the volume.
bool Mounter::RootRelative(const Common::WString& path, Common::WString& out) const {
  const unsigned short separator = m_root->PathSeparator();
  std::size_t start = 0;
  while (start < path.size() && path[start] == separator) ++start;
  for (std::size_t at = start; at <= path.size();) {
    std::size_t end = path.find(separator, at);
    if (end == Common::WString::npos) end = path.size();
    if (mounter_cpp::MounterIsDotDot(path, at, end)) return false;
    at = end + 1;
  }
  out = start == path.size() ? Common::WString(mounter_cpp::kMounterDot) : path.substr(start);
  return true;
}

Mounter::~Mounter() { Umount(); }

void Mounter::InitPartition(unsigned long long partitionId) {
  if (partitionId != m_partitionId) m_partitionId = partitionId;
}

void Mounter::Mount() {
  if (m_root) return;
  // Partition ids of the disk model are 32-bit numbers.
  m_root.reset(MountFileSystemFunction::Default().Mount(static_cast<unsigned int>(m_partitionId), 0));
}

void Mounter::Umount() { m_root.reset(); }

unsigned short Mounter::GetPathSeparator() {
  Mount();
  return m_root ? m_root->PathSeparator() : static_cast<unsigned short>('/');
}

void Mounter::AddPathSeparator(Common::WString& path) {
  const unsigned short separator = GetPathSeparator();
  if (path.empty() || path.back() != separator) path.push_back(separator);
}

void Mounter::GetFileNameAndPath(const Common::WString& full, Common::WString& path, Common::WString& name) {
  const unsigned short separator = GetPathSeparator();
  path = full;
  name.clear();
  if (path.empty()) return;
  if (path.back() == separator) path.pop_back();
  const std::size_t last = path.rfind(separator);
  if (last == Common::WString::npos) {
    name = std::move(path);
    path.clear();
    return;
  }
  name = path.substr(last + 1);
  path.resize(last + 1);
}

Common::WString Mounter::GetFilePathFromFullPath(const Common::WString& full) {
  Common::WString path;
  Common::WString name;
  GetFileNameAndPath(full, path, name);
  return path;
}

Common::WString Mounter::GetFileNameFromFullPath(const Common::WString& full) {
  Common::WString path;
  Common::WString name;
  GetFileNameAndPath(full, path, name);
  return name;
}

unsigned long long Mounter::GetAvailableBytes() {
  Mount();
  if (!m_root) return 0;
  long long total = 0;
  long long free = 0;
  long long available = 0;
  m_root->GetDriveSize(total, free, available);
  // A root that cannot tell offers no room: the movers then leave the file
  // where it is instead of writing into a volume of unknown space.
  if (m_root->GetError().Failed() || available < 0) return 0;
  return static_cast<unsigned long long>(available);
}

std::unique_ptr<rio_file> Mounter::OpenFile(const Common::WString& path) {
  Mount();
  if (!m_root) return nullptr;
  Common::WString relative;
  if (!RootRelative(path, relative)) return nullptr;
  std::unique_ptr<rio_file> file(m_root->OpenIO(relative.c_str(), false));
  (void)m_root->GetError();  // the failure is the null answer; the root stays reusable
  return file;
}

std::unique_ptr<rio_file> Mounter::OpenFile(const Common::WString& folder, const Common::WString& name) {
  return OpenFile(folder + name);
}

std::unique_ptr<rio_dir> Mounter::OpenDir(const Common::WString& path) {
  Mount();
  if (!m_root) return nullptr;
  Common::WString relative;
  if (!RootRelative(path, relative)) return nullptr;
  std::unique_ptr<rio_dir> dir(m_root->OpenDir(relative.c_str()));
  (void)m_root->GetError();  // the failure is the null answer; the root stays reusable
  return dir;
}

std::unique_ptr<rio_dir> Mounter::OpenDir(const Common::WString& folder, const Common::WString& name) {
  return OpenDir(folder + name);
}

std::unique_ptr<i_dir::iterator> Mounter::GetIterator(const Common::WString& folder, const Common::WString& name) {
  Mount();
  Common::WString relative;
  if (!m_root || !RootRelative(folder + name, relative)) return nullptr;
  std::unique_ptr<rio_dir> dir = OpenDir(folder);
  if (!dir || dir->IsErrorPending()) return nullptr;
  return std::unique_ptr<i_dir::iterator>(name.empty() ? dir->GetIterator() : dir->GetIterator(name.c_str()));
}

std::unique_ptr<i_dir::iterator> Mounter::GetIterator(const Common::WString& path) {
  Common::WString folder;
  Common::WString name;
  GetFileNameAndPath(path, folder, name);
  return GetIterator(folder, name);
}

bool Mounter::IsValid(const Common::WString& folder, const Common::WString& name) {
  std::unique_ptr<i_dir::iterator> it = GetIterator(folder, name);
  return it && !it->IsErrorPending();
}

bool Mounter::IsValid(const Common::WString& path) {
  Common::WString folder;
  Common::WString name;
  GetFileNameAndPath(path, folder, name);
  return IsValid(folder, name);
}

unsigned int Mounter::GetFileType(const Common::WString& folder, const Common::WString& name) {
  if (!IsValid(folder, name)) return FILE_TYPE_UNKNOWN_DRIVE;
  std::unique_ptr<rio_dir> dir = OpenDir(folder);
  if (!dir) return FILE_TYPE_UNKNOWN_DRIVE;
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator(name.c_str()));
  // Gone between the two looks: answer as for a missing entry.
  if (!it || it->IsErrorPending()) return FILE_TYPE_UNKNOWN_DRIVE;
  return it->FileType();
}

unsigned int Mounter::GetFileType(const Common::WString& path) {
  Mount();
  Common::WString folder;
  Common::WString name;
  GetFileNameAndPath(path, folder, name);
  return GetFileType(folder, name);
}

Common::WString Mounter::GetFullPath(const Common::WString& path) {
  Common::WString folder;
  Common::WString name;
  GetFileNameAndPath(path, folder, name);
  std::unique_ptr<rio_dir> dir = OpenDir(folder);
  if (!dir || dir->IsErrorPending()) return {};
  const unsigned short* full = dir->FullPath();
  if (!full || dir->IsErrorPending()) return {};
  return Common::WString(full) + name;
}

std::unique_ptr<rio_dir> Mounter::CreateAllDirs(const Common::WString& path) {
  if (!m_root) return nullptr;
  std::unique_ptr<rio_dir> dir(m_root->OpenDir(mounter_cpp::kMounterDot));
  (void)m_root->GetError();  // the failure is the null answer; the root stays reusable
  if (!dir || dir->IsErrorPending()) return nullptr;
  const unsigned short separator = m_root->PathSeparator();
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(separator, start);
    if (end == Common::WString::npos) end = path.size();
    if (mounter_cpp::MounterIsDotDot(path, start, end)) return nullptr;
    const bool dot = end - start == 1 && path[start] == '.';
    if (end > start && !dot) {
      const Common::WString component = path.substr(start, end - start);
      // An existing folder is fine; whether the component can be used is
      // what opening it below tells.
      dir->CreateDir(component.c_str(), nullptr);
      (void)dir->GetError();  // see above
      std::unique_ptr<rio_dir> next(dir->OpenDir(component.c_str()));
      if (!next || next->IsErrorPending()) return nullptr;
      // Opening a missing folder succeeds on some back ends; ask for it.
      std::unique_ptr<i_dir::iterator> self(next->GetSelfIterator());
      if (!self || self->IsErrorPending() || self->FileType() < FILE_TYPE_DIRECTORY) return nullptr;
      dir = std::move(next);
    }
    start = end + 1;
  }
  return dir;
}

bool Mounter::IsOurDriver() {
  Mount();
  if (!m_root) return false;
  if (m_root->GetError().Failed()) return false;
  ioctl_get_system_partition request{};
  request.code = kIoctlGetSystemPartition;
  m_root->IOCTL(request);
  if (m_root->GetError().Failed()) return false;
  // The program's own drivers name the partition; the operating system's
  // directories name their path and device instead.
  return request.partition_id != 0 ||
         (request.path == nullptr && request.device_major == 0 && request.device_minor == 0);
}

}  // namespace parter_operation
