// The mount manager with named drives and POSIX-style paths.

#include <cstring>
#include <vector>

#include "common/text_table.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/file_name.h"
#include "file/filesys/driver_ioctl.h"
#include "file/filesys/mount_manager.h"
#include "file/identifier.h"

namespace mount_manager_unix_cpp { namespace {

const unsigned short kUnixDot[] = {'.', 0};
const unsigned short kUnixEmpty[] = {0};

std::vector<std::string> SplitComponents(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.emplace_back(path, start, end - start);
    start = end + 1;
  }
  return parts;
}

} }  // namespace mount_manager_unix_cpp

// --- MountManagerUnix ---

MountManagerUnix::MountManagerUnix() = default;

MountManagerUnix::~MountManagerUnix() { delete m_root.exchange(nullptr); }

bool MountManagerUnix::IsValidDriveName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool MountManagerUnix::AddDrive(const std::string& name, DriveHandler* handler) {
  if (handler == nullptr || !IsValidDriveName(name) || m_drives.count(name) != 0) {
    delete handler;
    return false;
  }
  m_drives.emplace(name, handler);
  return true;
}

std::vector<MountManagerBase::DriveHandler*> MountManagerUnix::Handlers() const {
  std::vector<DriveHandler*> handlers;
  for (const auto& entry : m_drives) handlers.push_back(entry.second);
  return handlers;
}

MountManagerBase::DriveHandler* MountManagerUnix::Find(const std::string& name) const {
  const auto found = m_drives.find(name);
  return found != m_drives.end() ? found->second : nullptr;
}

void MountManagerUnix::Release() {
  const unsigned long long left = DecRef();
  // As the letter manager: the root's reference alone, or no root and no
  // reference at all; Shutdown's release of the root runs nothing more.
  const bool lastUser = (left == 1 && m_root.load() != nullptr) || (left == 0 && m_root.load() == nullptr);
  if (!lastUser || m_destroyRun.exchange(true)) return;
  Destroy();
}

i_dir* MountManagerUnix::GetRoot() {
  if (i_dir* root = m_root.load()) return root;
  Common::ScopedLock<::Mutex> lock(m_mutex);
  if (m_root.load() == nullptr) m_root.store(OpenSpecialDir(FILE_TYPE_DRIVES_ROOT));
  return m_root.load();
}

void MountManagerUnix::Shutdown() {
  for (auto& entry : m_drives) {
    delete entry.second;
    entry.second = nullptr;
  }
  i_dir* root = nullptr;
  {
    Common::ScopedLock<::Mutex> lock(m_mutex);
    root = m_root.exchange(nullptr);
  }
  delete root;
}

void MountManagerUnix::Destroy() {}

i_dir* MountManagerUnix::OpenSpecialDir(file_type type) {
  if (type != FILE_TYPE_DRIVES_ROOT) return nullptr;
  return new Directory(this, std::string());
}

// --- MountManagerUnix::Directory ---

MountManagerUnix::Directory::Directory(MountManagerUnix* manager, std::string path)
    : m_path(std::move(path)), m_manager(manager) {
  m_manager->AddRef();
}

MountManagerUnix::Directory::~Directory() { m_manager->Release(); }

bool MountManagerUnix::Directory::IsPathValidRoot() const { return !IsRoot() && m_manager->Find(m_path) != nullptr; }

// The manager's paths are relative to the root of drives, so the lexical
// rules of local paths (where ".." at the top stays at "/") do not fit: here
// ".." that would leave a drive fails instead of landing on the root of
// drives or on the start of another drive's name.
bool MountManagerUnix::Directory::JoinPath(std::string& out, const unsigned short* name) {
  std::string narrow;
  if (name == nullptr || !ConvertFileNameToAscii(name, narrow)) {
    SetError(Refusal(COMMON_LOCATION, File::kOutOfMemory));
    return false;
  }
  std::vector<std::string> parts = narrow.size() > 0 && narrow[0] == '/' ? std::vector<std::string>()
                                                                          : mount_manager_unix_cpp::SplitComponents(m_path);
  for (const std::string& part : mount_manager_unix_cpp::SplitComponents(narrow)) {
    if (part == ".") continue;
    if (part == "..") {
      if (parts.size() < 2) {
        SetError(Refusal(COMMON_LOCATION, File::kOpenError));
        return false;
      }
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  out.clear();
  for (const std::string& part : parts) {
    if (!out.empty()) out.push_back('/');
    out += part;
  }
  return true;
}

MountManagerBase::DriveHandler* MountManagerUnix::Directory::GetDriveHandler(std::string& path) const {
  const std::size_t slash = path.find('/');
  const std::string drive = path.substr(0, slash);
  DriveHandler* handler = drive.empty() ? nullptr : m_manager->Find(drive);
  if (handler == nullptr) return nullptr;
  if (slash == std::string::npos)
    path.assign(1, '/');
  else
    path.erase(0, slash);
  return handler;
}

rio_dir* MountManagerUnix::Directory::Mount() {
  SetError(Refusal(COMMON_LOCATION, File::kOpenError));
  std::string path = m_path;
  DriveHandler* handler = GetDriveHandler(path);
  if (handler == nullptr) return nullptr;
  const Common::WString volumePath = ConvertFileNameFromAscii(path.c_str());
  if (!IsContainedVolumePath(volumePath)) return nullptr;
  rio_dir* volume = handler->OpenDir(volumePath);
  if (volume != nullptr) ClearError();
  return volume;
}

rio_dir* MountManagerUnix::Directory::Mount(Common::WString& leaf, const unsigned short* name) {
  std::string joined;
  if (!JoinPath(joined, name)) return nullptr;
  SetError(Refusal(COMMON_LOCATION, File::kOpenError));
  const std::size_t slash = joined.rfind('/');
  if (slash == std::string::npos) return nullptr;
  std::string directory = joined.substr(0, slash);
  DriveHandler* handler = GetDriveHandler(directory);
  if (handler == nullptr) return nullptr;
  const Common::WString volumePath = ConvertFileNameFromAscii(directory.c_str());
  if (!IsContainedVolumePath(volumePath)) return nullptr;
  rio_dir* volume = handler->OpenDir(volumePath);
  if (volume == nullptr) return nullptr;
  leaf = ConvertFileNameFromAscii(joined.c_str() + slash + 1);
  ClearError();
  return volume;
}

void MountManagerUnix::Directory::SetAccessRights(const unsigned short* name, const file_access_internals* access) {
  if (access == nullptr) {
    SetError(Refusal(COMMON_LOCATION, File::kUnsupported));
    return;
  }
  SetUnixPermissions(name, access->unix_mode);
}

void MountManagerUnix::Directory::LinkOperation(const unsigned short* first, const unsigned short* second,
                                                unsigned int code, bool rename) {
  std::string a;
  std::string b;
  if (!JoinPath(a, first) || !JoinPath(b, second)) {
    SetError(Refusal(COMMON_LOCATION, code));
    return;
  }
  DriveHandler* handler = GetDriveHandler(a);
  // Both names lie on one drive, and neither is the drive itself.
  if (handler == nullptr || GetDriveHandler(b) != handler || a == "/" || b == "/") {
    SetError(Refusal(COMMON_LOCATION, code));
    return;
  }
  const Common::WString wa = ConvertFileNameFromAscii(a.c_str());
  const Common::WString wb = ConvertFileNameFromAscii(b.c_str());
  if (!IsContainedVolumePath(wa) || !IsContainedVolumePath(wb)) {
    SetError(Refusal(COMMON_LOCATION, code));
    return;
  }
  LinkOnDrive(handler, wa, wb, code, rename);
}

rio_dir* MountManagerUnix::Directory::OpenDir(const unsigned short* name) {
  std::string joined;
  if (!JoinPath(joined, name)) return nullptr;
  ClearError();
  return new Directory(m_manager, std::move(joined));
}

rio_dir* MountManagerUnix::Directory::OpenDir(const file_identifier* id) {
  const auto* named = dynamic_cast<const the_identifier*>(id);
  if (named == nullptr) {
    SetError(Refusal(COMMON_LOCATION, File::kOpenError));
    return nullptr;
  }
  return OpenDir(named->Name());
}

rio_dir* MountManagerUnix::Directory::OpenDirOfFile(const unsigned short*& name) {
  if (name == nullptr) {
    SetError(Refusal(COMMON_LOCATION, File::kOpenError));
    return nullptr;
  }
  const unsigned short* last = name;
  for (const unsigned short* p = name; *p; ++p)
    if (*p == '/') last = p + 1;
  if (last == name) return OpenDir(mount_manager_unix_cpp::kUnixDot);
  const Common::WString directory(name, last);
  rio_dir* dir = OpenDir(directory.c_str());
  if (dir != nullptr) name = last;
  return dir;
}

i_dir::iterator* MountManagerUnix::Directory::GetIterator() {
  if (IsRoot()) {
    ClearError();
    return new DriveIterator(m_manager);
  }
  return ForwardSelf<i_dir::iterator*>(nullptr, [](rio_dir* v) { return v->GetIterator(); });
}

i_dir::iterator* MountManagerUnix::Directory::GetIterator(const unsigned short* name) {
  std::string narrow;
  if (IsRoot() && name != nullptr && ConvertFileNameToAscii(name, narrow) && m_manager->Find(narrow) != nullptr) {
    ClearError();
    return new DriveIterator(m_manager, narrow);
  }
  return ForwardSelf<i_dir::iterator*>(nullptr, [&](rio_dir* v) { return v->GetIterator(name); });
}

i_dir::iterator* MountManagerUnix::Directory::GetIterator(const file_identifier* id) {
  const auto* named = dynamic_cast<const the_identifier*>(id);
  std::string narrow;
  if (IsRoot() && named != nullptr && ConvertFileNameToAscii(named->Name(), narrow) &&
      m_manager->Find(narrow) != nullptr) {
    ClearError();
    return new DriveIterator(m_manager, narrow);
  }
  return ForwardSelf<i_dir::iterator*>(nullptr, [&](rio_dir* v) { return v->GetIterator(id); });
}

i_dir::iterator* MountManagerUnix::Directory::GetSelfIterator() {
  if (IsRoot()) {
    ClearError();
    return new RootIterator();
  }
  if (IsPathValidRoot()) {
    ClearError();
    return new DriveIterator(m_manager, m_path);
  }
  return ForwardSelf<i_dir::iterator*>(nullptr, [](rio_dir* v) { return v->GetSelfIterator(); });
}

const unsigned short* MountManagerUnix::Directory::FullPath() {
  m_fullPath = IsRoot() ? Common::WString() : ConvertFileNameFromAscii((m_path + "/").c_str());
  return m_fullPath.c_str();
}

dir_compare MountManagerUnix::Directory::CompareDir(i_dir* other) {
  if (other == nullptr) return DIR_COMPARE_UNRELATED;
  if (other == this) return DIR_COMPARE_SAME;
  // Paths of other kinds of directory (local ones above all) are not
  // places of this tree, whatever their text.
  const auto* theirs = dynamic_cast<const Directory*>(other);
  if (theirs == nullptr || theirs->m_manager != m_manager) return DIR_COMPARE_UNRELATED;
  const std::string mine = IsRoot() ? std::string() : m_path + "/";
  const std::string text = theirs->IsRoot() ? std::string() : theirs->m_path + "/";
  if (text.size() < mine.size() || text.compare(0, mine.size(), mine) != 0) return DIR_COMPARE_UNRELATED;
  return text.size() == mine.size() ? DIR_COMPARE_SAME : DIR_COMPARE_INSIDE;
}

int MountManagerUnix::Directory::CompareIDs(const file_identifier* a, const file_identifier* b) {
  if (IsRoot()) {
    ClearError();
    const auto* x = dynamic_cast<const the_identifier*>(a);
    const auto* y = dynamic_cast<const the_identifier*>(b);
    const unsigned short* na = x != nullptr ? x->Name() : mount_manager_unix_cpp::kUnixEmpty;
    const unsigned short* nb = y != nullptr ? y->Name() : mount_manager_unix_cpp::kUnixEmpty;
    const Common::WString sa(na);
    const Common::WString sb(nb);
    const int order = sa.compare(sb);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
  }
  return ForwardSelf<int>(0, [&](rio_dir* v) { return v->CompareIDs(a, b); });
}

MountManagerBase::DriveHandler* MountManagerUnix::Directory::PathHandler() const {
  std::string path = m_path;
  return GetDriveHandler(path);
}

bool MountManagerUnix::Directory::IsPathSeparator(unsigned short c) const { return c == '/'; }
unsigned short MountManagerUnix::Directory::PathSeparator() const { return '/'; }
bool MountManagerUnix::Directory::IsNativePath() const { return true; }

// --- iterators ---

MountManagerUnix::RootIterator::~RootIterator() = default;
void MountManagerUnix::RootIterator::Next() {}
file_identifier* MountManagerUnix::RootIterator::GetIdentifier() { return nullptr; }
const unsigned short* MountManagerUnix::RootIterator::FileName() { return mount_manager_unix_cpp::kUnixEmpty; }
long long MountManagerUnix::RootIterator::Size() { return 0; }
file_type MountManagerUnix::RootIterator::FileType() { return FILE_TYPE_DRIVES_ROOT; }

MountManagerUnix::DriveIterator::DriveIterator(MountManagerUnix* manager) : m_manager(manager) {
  m_manager->AddRef();
  Next();
}

MountManagerUnix::DriveIterator::DriveIterator(MountManagerUnix* manager, std::string name)
    : m_manager(manager), m_current(std::move(name)) {
  m_manager->AddRef();
}

MountManagerUnix::DriveIterator::~DriveIterator() { m_manager->Release(); }

void MountManagerUnix::DriveIterator::Next() {
  const DriveMap& drives = m_manager->Drives();
  if (drives.empty()) {
    SetError(Refusal(COMMON_LOCATION, File::kEof));
    return;
  }
  if (IsErrorPending()) return;
  if (m_current.empty()) {
    m_current = drives.begin()->first;
    return;
  }
  const auto next = drives.upper_bound(m_current);
  if (next == drives.end()) {
    SetError(Refusal(COMMON_LOCATION, File::kEof));
    return;
  }
  m_current = next->first;
}

const unsigned short* MountManagerUnix::DriveIterator::GetFileName() {
  m_displayName = ConvertFileNameFromAscii(m_current.c_str());
  return m_displayName.c_str();
}

file_identifier* MountManagerUnix::DriveIterator::GetIdentifier() {
  if (IsErrorPending()) return nullptr;
  return new the_identifier(GetFileName(), nullptr, 0);
}

const unsigned short* MountManagerUnix::DriveIterator::FileName() {
  return IsErrorPending() ? nullptr : GetFileName();
}

long long MountManagerUnix::DriveIterator::Size() { return 0; }

file_type MountManagerUnix::DriveIterator::FileType() {
  if (IsErrorPending()) return FILE_TYPE_UNKNOWN_DRIVE;
  DriveHandler* handler = m_manager->Find(m_current);
  return handler != nullptr ? handler->DriveType() : FILE_TYPE_UNKNOWN_DRIVE;
}

bool MountManagerUnix::DriveIterator::HasSubdirectories() { return true; }
