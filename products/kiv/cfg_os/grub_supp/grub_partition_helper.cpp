#include "products/kiv/cfg_os/grub_supp/grub_partition_helper.h"

#include <deque>
#include <vector>

#include "common/text_table.h"
#include "fdisk/holder.h"
#include "fdisk/ver2c/format_message.h"
#include "products/kiv/cfg_os/grub_supp/grub_errors.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/kiv_da/supp.h"
#include "products/kiv/os_enum/common.h"

namespace kiv {

namespace grub_partition_helper_cpp { namespace {

const char* const kConfigPaths[] = {
    "grub.cfg",           "grub.conf",           "menu.lst",           "grub/grub.cfg",     "grub/grub.conf",
    "grub/menu.lst",      "grub2/grub.cfg",      "boot/grub.cfg",      "boot/grub.conf",    "boot/menu.lst",
    "boot/grub/grub.cfg", "boot/grub/grub.conf", "boot/grub/menu.lst", "boot/grub2/grub.cfg",
};
static_assert(sizeof(kConfigPaths) / sizeof(kConfigPaths[0]) == 14);

const char* const kFilePrefixes[] = {"grub/", "grub2/", "boot/", "boot/grub/", "boot/grub2/", ""};

// Byte for unit: GRUB paths are 8-bit text.
Common::WString Widen(const std::string& text) {
  Common::WString wide;
  wide.reserve(text.size());
  for (unsigned char c : text) wide.push_back(c);
  return wide;
}

std::string Narrow(const Common::WString& text) {
  std::string narrow;
  narrow.reserve(text.size());
  for (unsigned short c : text) narrow.push_back(static_cast<char>(c));
  return narrow;
}

// The components of a path; "." and empty ones dropped. `absolute` tells
// whether it began with '/'; `trailing` whether it ended with one.
std::vector<Common::WString> Split(const Common::WString& path, bool& absolute, bool& trailing) {
  std::vector<Common::WString> parts;
  absolute = !path.empty() && path.front() == u'/';
  trailing = !path.empty() && path.back() == u'/';
  Common::WString part;
  for (unsigned short c : path) {
    if (c == u'/') {
      if (!part.empty() && part != Common::WString{u'.'}) parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty() && part != Common::WString{u'.'}) parts.push_back(part);
  return parts;
}

bool IsDotDot(const Common::WString& part) { return part.size() == 2 && part[0] == u'.' && part[1] == u'.'; }

// A fresh handle of the directory reached from the root along `stack`.
std::unique_ptr<rio_dir> OpenFromRoot(rio_dir* root, const std::vector<Common::WString>& stack) {
  const unsigned short dot[] = {u'.', 0};
  std::unique_ptr<rio_dir> dir(root->OpenDir(dot));
  for (const Common::WString& name : stack) {
    if (!dir || dir->IsErrorPending()) return nullptr;
    dir.reset(dir->OpenDir(name.c_str()));
  }
  if (!dir || dir->IsErrorPending()) return nullptr;
  return dir;
}

// The components of `current` below `root`, from its full path and the
// root's; empty when `current` is the root or lies elsewhere.
std::vector<Common::WString> StackOf(rio_dir* root, rio_dir* current) {
  if (!current || current == root) return {};
  const unsigned short* rootPath = root->FullPath();
  const unsigned short* currentPath = current->FullPath();
  if (!rootPath || !currentPath) return {};
  Common::WString r(rootPath), c(currentPath);
  while (!r.empty() && r.back() == u'/') r.pop_back();
  if (c.compare(0, r.size(), r) != 0) return {};
  bool absolute = false, trailing = false;
  std::vector<Common::WString> parts = Split(c.substr(r.size()), absolute, trailing);
  std::vector<Common::WString> stack;
  for (const Common::WString& part : parts) {
    if (IsDotDot(part)) {
      if (!stack.empty()) stack.pop_back();
    } else {
      stack.push_back(part);
    }
  }
  return stack;
}

} }  // namespace grub_partition_helper_cpp

namespace grub_partition_helper_cpp { namespace {

// The lookup behind ResolveSymlink; `write` opens the file found for
// reading and writing (a rio_file), else for reading only.
std::unique_ptr<ri_file> Resolve(rio_dir* root, rio_dir* current, const Common::WString& path, bool write) {
  if (!root || root->IsErrorPending()) return nullptr;
  if (current && current->IsErrorPending()) return nullptr;
  bool absolute = false, trailing = false;
  std::vector<Common::WString> first = Split(path, absolute, trailing);
  if (trailing) return nullptr;
  std::vector<Common::WString> stack = absolute ? std::vector<Common::WString>{} : StackOf(root, current);
  std::deque<Common::WString> pending(first.begin(), first.end());
  unsigned int links = 0;
  std::unique_ptr<rio_dir> dir = OpenFromRoot(root, stack);
  while (dir && !pending.empty()) {
    Common::WString name = pending.front();
    pending.pop_front();
    if (IsDotDot(name)) {
      // Never above the partition's root.
      if (!stack.empty()) {
        stack.pop_back();
        dir = OpenFromRoot(root, stack);
      }
      continue;
    }
    std::unique_ptr<i_dir::iterator> entry(dir->GetIterator(name.c_str()));
    if (!entry || entry->IsErrorPending()) return nullptr;
    const file_type type = entry->FileType();
    if (type == FILE_TYPE_SYMLINK) {
      const unsigned short* target = entry->SymbolicLinkTarget();
      if (!target || !*target || ++links > kMaxSymlinks) return nullptr;
      bool targetAbsolute = false, targetTrailing = false;
      std::vector<Common::WString> parts = Split(Common::WString(target), targetAbsolute, targetTrailing);
      if (targetTrailing && pending.empty()) return nullptr;
      pending.insert(pending.begin(), parts.begin(), parts.end());
      if (targetAbsolute) {
        stack.clear();
        dir = OpenFromRoot(root, stack);
      }
      continue;
    }
    if (pending.empty()) {
      if (type == FILE_TYPE_DIRECTORY) return nullptr;
      // By name: the entry is known to be no link, and file systems that
      // answer per-file requests see the name they were asked for.
      std::unique_ptr<ri_file> file(write ? static_cast<ri_file*>(dir->OpenIO(name.c_str(), false))
                                          : dir->OpenI(name.c_str(), false));
      if (!file || file->IsErrorPending()) return nullptr;
      return file;
    }
    std::unique_ptr<rio_dir> next(dir->OpenDir(entry.get()));
    if (!next || next->IsErrorPending()) return nullptr;
    stack.push_back(name);
    dir = std::move(next);
  }
  return nullptr;
}

} }  // namespace grub_partition_helper_cpp

std::unique_ptr<ri_file> ResolveSymlink(rio_dir* root, rio_dir* current, const Common::WString& path) {
  return grub_partition_helper_cpp::Resolve(root, current, path, false);
}

GrubPartitionHelper::~GrubPartitionHelper() {
  if (m_root) ReleaseRootFolder(m_root);
}

int GrubPartitionHelper::GetIndex() const { return static_cast<int>(m_partition->GetNumber(number_order_0)) - 1; }

unsigned long long GrubPartitionHelper::GetFileSectorOnDisk(ri_file& file, long long offset) const {
  if (offset < 0) throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB1_STAGE_INVALID_LOCATION);
  unsigned long long sector = 0;
  Common::Error error = GetFileSector(m_partition, &file, static_cast<unsigned long long>(offset), sector);
  if (error.Failed()) throw error;
  return sector;
}

DiskHelper::Chunk GrubPartitionHelper::GetWholePartition() const {
  volume_location_list locations = m_partition->GetLocations();
  if (locations.size() != 1 || !locations.front()) return DiskHelper::Chunk{0, 0};
  return DiskHelper::Chunk{locations.front()->GetBegin(), locations.front()->GetSize()};
}

void GrubPartitionHelper::MountRoot() const {
  if (m_root) return;
  m_root = m_partition->MountRootFolder();
  if (m_root) {
    std::unique_ptr<i_dir::iterator> self(m_root->GetSelfIterator());
    if (self) return;
    ReleaseRootFolder(m_root);
    m_root.reset();
  }
  throw MakeFormattedError(COMMON_LOCATION, kKivMountFailed, Common::WString(TEXT_KIV_MOUNT_FAILED),
                           m_partition->GetStrid());
}

std::unique_ptr<ri_file> GrubPartitionHelper::GetFile(const std::string& path) const {
  try {
    MountRoot();
  } catch (const Common::Error&) {
    return nullptr;
  }
  if (!m_root) return nullptr;
  const unsigned short dot[] = {u'.', 0};
  std::unique_ptr<rio_dir> handle(m_root->OpenDir(dot));
  if (!handle) {
    (void)m_root->GetError();
    return nullptr;
  }
  return ResolveSymlink(m_root.get(), handle.get(), grub_partition_helper_cpp::Widen(path));
}

std::unique_ptr<rio_file> GrubPartitionHelper::GetFileForWriting(const std::string& path) const {
  try {
    MountRoot();
  } catch (const Common::Error&) {
    return nullptr;
  }
  if (!m_root) return nullptr;
  const unsigned short dot[] = {u'.', 0};
  std::unique_ptr<rio_dir> handle(m_root->OpenDir(dot));
  if (!handle) {
    (void)m_root->GetError();
    return nullptr;
  }
  std::unique_ptr<ri_file> file = grub_partition_helper_cpp::Resolve(m_root.get(), handle.get(), grub_partition_helper_cpp::Widen(path), true);
  // Opened with OpenIO above, so the object is a rio_file.
  return std::unique_ptr<rio_file>(static_cast<rio_file*>(file.release()));
}

std::unique_ptr<ri_file> GrubPartitionHelper::FindFile(const std::string& name, std::string& found) const {
  try {
    MountRoot();
  } catch (const Common::Error&) {
    return nullptr;
  }
  for (const char* prefix : grub_partition_helper_cpp::kFilePrefixes) {
    const std::string candidate = std::string(prefix) + name;
    std::unique_ptr<ri_file> file = GetFile(candidate);
    if (file) {
      found = candidate;
      return file;
    }
  }
  return nullptr;
}

std::unique_ptr<ri_file> GrubPartitionHelper::GetGrubConfig(std::string& path) const {
  try {
    MountRoot();
  } catch (const Common::Error&) {
    return nullptr;
  }
  // Each path goes through the link-following lookup, so a configuration
  // that is a link into the partition is found where it points.
  for (const char* candidate : grub_partition_helper_cpp::kConfigPaths) {
    std::unique_ptr<ri_file> file = GetFile(candidate);
    if (file) {
      path = candidate;
      return file;
    }
  }
  return nullptr;
}

bool FindGrubConfig(i_dir& dir, Common::WString& path) {
  for (const char* candidate : grub_partition_helper_cpp::kConfigPaths) {
    const Common::WString wide = grub_partition_helper_cpp::Widen(candidate);
    std::unique_ptr<i_file> file(dir.OpenI(wide.c_str(), false));
    if (file) {
      path = wide;
      return true;
    }
    (void)dir.GetError();
  }
  return false;
}

std::string RemoveGrubDevice(const std::string& path) {
  const auto close = path.rfind(')');
  if (path.find('(') == std::string::npos || close == std::string::npos) return path;
  return path.substr(close + 1);
}

std::string MakeGrubDevice(unsigned int disk, unsigned int partition) {
  const Common::WString templateText = grub_partition_helper_cpp::Widen("(hd{0},{1})");
  Fdisk::FormatMessage message(templateText.c_str());
  message << disk;
  message << partition;
  return grub_partition_helper_cpp::Narrow(Common::WString(message.Text().begin(), message.Text().end()));
}

}  // namespace kiv
