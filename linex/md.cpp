#include "linex/md.h"

#include "common/text_table.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace LinuxEx {

namespace md_cpp { namespace {

bool ReadFirstLine(const std::string& file, std::string& line) {
  FILE* f = std::fopen(file.c_str(), "re");
  if (!f) return false;
  char buffer[64];
  bool ok = std::fgets(buffer, sizeof buffer, f) != nullptr;
  std::fclose(f);
  if (!ok) return false;
  line = buffer;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  return true;
}

} }  // namespace md_cpp

bool IsMDMirrorDevice(unsigned int major, unsigned int minor, const std::string& sysfsRoot) {
  const std::string device =
      sysfsRoot + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  std::string level;
  // The md device itself, or the md device that holds this partition.
  if (md_cpp::ReadFirstLine(device + "/md/level", level) ||
      md_cpp::ReadFirstLine(device + "/../md/level", level))
    return level == "raid1";
  return false;
}

Common::Error IsMDMirror(const char* path, bool& mirror, const std::string& sysfsRoot) {
  mirror = false;
  struct stat st;
  if (!path || stat(path, &st) != 0) {
    int e = path ? errno : EINVAL;
    Common::Error error(COMMON_LOCATION, kMdQueryFailedCode,
                        TEXT_LINEX_ERROR_COMMON_MD_DEVICE_OPERATION_FAILED);
    error.AddPosixError(e);
    return error;
  }
  dev_t device = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
  mirror = IsMDMirrorDevice(major(device), minor(device), sysfsRoot);
  return Common::Error();
}

}  // namespace LinuxEx
