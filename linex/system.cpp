#include "linex/system.h"

#include "common/text.h"
#include "common/text_table.h"
#include "common/trace.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits.h>
#include <mutex>
#include <sys/utsname.h>
#include <unistd.h>

namespace LinuxEx {

namespace system_cpp { namespace {

bool ReadNumber(const char*& p, unsigned& value) {
  if (*p < '0' || *p > '9') return false;
  unsigned long long v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<unsigned>(*p - '0');
    if (v > 0xFFFFFFFFull) return false;
    ++p;
  }
  value = static_cast<unsigned>(v);
  return true;
}

} }  // namespace system_cpp

bool ParseKernelRelease(const char* release, KernelVersion& version) {
  if (!release) return false;
  const char* p = release;
  KernelVersion v{0, 0, 0};
  if (!system_cpp::ReadNumber(p, v.major) || *p != '.') return false;
  ++p;
  if (!system_cpp::ReadNumber(p, v.minor)) return false;
  if (*p == '.') {
    ++p;
    if (!system_cpp::ReadNumber(p, v.patch)) v.patch = 0;
  }
  version = v;
  return true;
}

int KernelVerForRelease(const char* release) {
  KernelVersion v{};
  if (!ParseKernelRelease(release, v)) return 0;
  return (v.major > 2 || (v.major == 2 && v.minor >= 6)) ? 1 : 0;
}

int GetKernelVer() {
  static const int version = [] {
    struct utsname u;
    if (uname(&u) != 0) return 0;
    return KernelVerForRelease(u.release);
  }();
  return version;
}

const char* MountedFSTypeToString(unsigned long magic) {
  struct Entry {
    unsigned long magic;
    const char* name;
  };
  static const Entry kNames[] = {
      {0xEF53, "ext2"},          {0x4D44, "vfat"},         {0x5346544E, "ntfs"},
      {0x52654973, "reiserfs"},  {0x958458F6, "hugetlbfs"}, {0x01021994, "tmpfs"},
      {0x858458F6, "ramfs"},     {0x9FA0, "proc"},          {0x62656572, "sysfs"},
      {0x1CD1, "devpts"},        {0x58465342, "xfs"},       {0x9123683E, "btrfs"},
      {0x3153464A, "jfs"},       {0x482B, "hfsplus"},       {0x4244, "hfs"},
      {0x9660, "iso9660"},       {0x15013346, "udf"},       {0x6969, "nfs"},
      {0x517B, "smbfs"},         {0xFF534D42, "cifs"},      {0xFE534D42, "smb2"},
      {0x73717368, "squashfs"},  {0x65735546, "fuse"},      {0x794C7630, "overlay"},
      {0x27E0EB, "cgroup"},      {0x63677270, "cgroup2"},   {0x64626720, "debugfs"},
      {0x74726163, "tracefs"},   {0x62656570, "configfs"},  {0x6165676C, "pstore"},
      {0xDE5E81E4, "efivarfs"},  {0x19800202, "mqueue"},    {0xCAFE4A11, "bpf"},
      {0x0187, "autofs"},        {0x137F, "minix"},         {0x138F, "minix"},
      {0x2468, "minix2"},        {0x2478, "minix2"},        {0x7275, "romfs"},
      {0x2011BAB0, "exfat"},     {0xF2F52010, "f2fs"},      {0x01161970, "gfs2"},
      {0x7461636F, "ocfs2"},     {0x3434, "nilfs"},         {0x52345362, "reiser4"},
      {0xF15F, "ecryptfs"},      {0x28CD3D45, "cramfs"},    {0x0BAD1DEA, "futexfs"},
      {0x50495045, "pipefs"},    {0x534F434B, "sockfs"},    {0x42494E4D, "binfmt"},
      {0x73636673, "securefs"},  {0xABBA1974, "xenfs"},     {0x01021997, "v9fs"},
      {0xF97CFF8C, "selinuxfs"}, {0x43415D53, "smackfs"},   {0x6E736673, "nsfs"},
      {0x47504653, "gpfs"},      {0x00C36400, "ceph"},      {0x00011954, "ufs"},
      {0x012FF7B7, "coh"},       {0x00414A53, "efs"},       {0x5A3C69F0, "aafs"},
  };
  for (const Entry& e : kNames)
    if (e.magic == magic) return e.name;
  return "";
}

std::string UnescapeMountField(const std::string& field) {
  auto octal = [](char ch) { return ch >= '0' && ch <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && field.size() - i > 3 &&
        field[i + 1] >= '0' && field[i + 1] <= '3' && octal(field[i + 2]) && octal(field[i + 3])) {
      out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                      (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

}  // namespace LinuxEx

bool MountedFSList(std::list<FileSystemInfo>& list, const char* mountsFile) {
  list.clear();
  FILE* f = std::fopen(mountsFile ? mountsFile : "/proc/self/mounts", "re");
  if (!f) return false;
  char* line = nullptr;
  std::size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, f)) >= 0) {
    std::string text(line, static_cast<std::size_t>(length));
    std::string fields[3];
    std::size_t pos = 0;
    int n = 0;
    for (; n < 3; ++n) {
      while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
      std::size_t end = pos;
      while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n')
        ++end;
      if (end == pos) break;
      fields[n] = text.substr(pos, end - pos);
      pos = end;
    }
    if (n < 3) continue;
    FileSystemInfo info;
    std::string device = LinuxEx::UnescapeMountField(fields[0]);
    std::string mountPoint = LinuxEx::UnescapeMountField(fields[1]);
    // Mount points are file names: the names of this system are UTF-8.
    info.device.clear();
    info.mountPoint.clear();
    Common::ConvertFromUtf8(info.device, device.data(), device.size());
    Common::ConvertFromUtf8(info.mountPoint, mountPoint.data(), mountPoint.size());
    info.type = LinuxEx::UnescapeMountField(fields[2]);
    list.push_back(std::move(info));
  }
  std::free(line);
  std::fclose(f);
  return true;
}

const char* DoGetExeFullPath() {
  static char path[PATH_MAX + 1];
  static std::once_flag once;
  std::call_once(once, [] {
    ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
    path[n > 0 ? n : 0] = '\0';
  });
  return path;
}

namespace Common {

namespace system_cpp { namespace {
std::atomic<bool> g_rebootRequested{false};
} }  // namespace system_cpp

void Reboot(bool /*force*/) {
  system_cpp::g_rebootRequested.store(true, std::memory_order_release);
  // Reported with the code of the "reboot required" operation result.
  Event(kEventWarning, 1, 0x426, TEXT_PROCESSOR_REBOOT_REQUIRED);
}

bool RebootRequested() { return system_cpp::g_rebootRequested.load(std::memory_order_acquire); }

o_file* OpenDebugLog(const char* /*name*/) { return nullptr; }

}  // namespace Common
