#include "linex/dsk_supp/system_root.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

#include "common/env.h"
#include "linex/dsk_supp/device_names.h"

namespace dsk_supp {

namespace system_root_cpp { namespace {
std::string& SystemRootStorage() {
  static std::string root;  // "" stands for "/"
  return root;
}
} }  // namespace system_root_cpp

void SetSystemRoot(const std::string& root) {
  std::string value = root;
  while (!value.empty() && value.back() == '/') value.pop_back();
  if (value == system_root_cpp::SystemRootStorage()) return;
  system_root_cpp::SystemRootStorage() = value;
  // What the device code learnt of the old root (its device directory, the
  // majors its /proc/devices lists) belongs to that machine: kept, it would
  // send the next start to nodes of a machine that may be gone.
  ResetDeviceNamesForTesting();
  // The start detects devfs only once: maps started under the old root
  // would take the new one for devfs (the names' default) and find no
  // partition's disk.
  DetectDevFS();
}

const std::string& GetSystemRoot() {
  static const std::string slash = "/";
  const std::string& root = system_root_cpp::SystemRootStorage();
  return root.empty() ? slash : root;
}

std::string SystemPath(const std::string& path) {
  const std::string& root = system_root_cpp::SystemRootStorage();
  if (root.empty()) return path;
  if (path.empty() || path[0] != '/') return root + "/" + path;
  return root + path;
}

std::string PartitionListPath() {
  std::string named = Common::GetEnvVariable("KESTROM_PROC_PARTITIONS_LOCATION");
  if (!named.empty()) return named;
  return SystemPath("/proc/partitions");
}

bool SysfsParentDisk(unsigned int major, unsigned int minor, unsigned int& diskMajor, unsigned int& diskMinor) {
  char path[96];
  std::snprintf(path, sizeof(path), "/sys/dev/block/%u:%u", major, minor);
  char resolved[PATH_MAX];
  if (::realpath(SystemPath(path).c_str(), resolved) == nullptr) return false;
  const std::string own(resolved);
  struct stat st;
  if (::stat((own + "/partition").c_str(), &st) != 0) return false;
  const std::size_t slash = own.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  return ReadSysfsDeviceNumber(own.substr(0, slash) + "/dev", diskMajor, diskMinor);
}

bool ReadSysfsDeviceNumber(const std::string& path, unsigned int& major, unsigned int& minor) {
  const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!file) return false;
  return std::fscanf(file.get(), "%u:%u", &major, &minor) == 2;
}

}  // namespace dsk_supp
