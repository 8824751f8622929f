#include "file/enum_mount_points.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/text_table.h"
#include "file/file_error.h"
#include "file/file_name.h"
#include "linex/system.h"

MountPointEnumerator::~MountPointEnumerator() = default;

bool MountPointEnumeratorImpl::Next() {
  if (m_beforeFirst) {
    m_current = begin();
    m_beforeFirst = false;
  } else if (m_current != end()) {
    ++m_current;
  }
  return m_current != end();
}

const MountPointEnumerator::MountPointInfo* MountPointEnumeratorImpl::GetMountPoint() {
  if (m_beforeFirst || m_current == end())
    throw Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
  return &*m_current;
}

void MountPointEnumeratorImpl::Reset() { m_beforeFirst = true; }

void MountPointEnumeratorImpl::SortAndMerge() {
  sort([](const MountPointInfo& a, const MountPointInfo& b) {
    return std::lexicographical_compare(a.path.begin(), a.path.end(), b.path.begin(), b.path.end());
  });
  unique([](const MountPointInfo& a, const MountPointInfo& b) { return a.path == b.path; });
  m_beforeFirst = true;
}

bool IsRemoteFs(const char* type) {
  if (!type) return false;
  for (const char* remote : {"nfs", "nfs4", "cifs", "smb3", "smbfs"})
    if (std::strcmp(type, remote) == 0) return true;
  return false;
}

namespace enum_mount_points_cpp { namespace {

int KindOf(const std::string& type, const std::string& source) {
  if (IsRemoteFs(type.c_str())) return MountPointEnumerator::kNetwork;
  // The engine's own block devices serve volumes that exist only in it.
  if (source.rfind("/dev/imgbd", 0) == 0) return MountPointEnumerator::kOther;
  struct stat info {};
  if (stat(source.c_str(), &info) == 0 && S_ISBLK(info.st_mode)) return MountPointEnumerator::kLocalDevice;
  return MountPointEnumerator::kOther;
}

// One line of the mount information: ID, parent, major:minor, root, mount
// point, options, optional fields, "-", type, source, super options.
bool ParseLine(const std::string& line, std::string& mountPoint, std::string& type, std::string& source) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  const auto separator = std::find(fields.begin(), fields.end(), "-");
  if (fields.size() < 6 || separator - fields.begin() < 6 || fields.end() - separator < 3) return false;
  mountPoint = LinuxEx::UnescapeMountField(fields[4]);
  type = LinuxEx::UnescapeMountField(*(separator + 1));
  source = LinuxEx::UnescapeMountField(*(separator + 2));
  return !mountPoint.empty();
}

} }  // namespace enum_mount_points_cpp

std::unique_ptr<MountPointEnumerator> EnumerateMountPoints() { return EnumerateMountPoints("/proc/self/mountinfo"); }

std::unique_ptr<MountPointEnumerator> EnumerateMountPoints(const std::string& table) {
  std::ifstream in(table);
  if (!in) {
    const int error = errno;
    Common::Error failure(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
    throw failure.AddPosixError(error);
  }
  auto points = std::make_unique<MountPointEnumeratorImpl>();
  for (std::string line; std::getline(in, line);) {
    std::string mountPoint, type, source;
    if (!enum_mount_points_cpp::ParseLine(line, mountPoint, type, source) || type == "rootfs") continue;
    MountPointEnumerator::MountPointInfo info;
    info.path = ConvertFileNameFromAscii(mountPoint.c_str());
    info.kind = enum_mount_points_cpp::KindOf(type, source);
    points->push_back(std::move(info));
  }
  points->SortAndMerge();
  return points;
}

void ReadOpenFileNames(const unsigned short* buffer, std::set<Common::WString>& names) {
  if (!buffer) return;
  const unsigned char* at = reinterpret_cast<const unsigned char*>(buffer);
  auto unit = [&at]() {
    std::uint32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    at += sizeof value;
    return value;
  };
  const std::uint32_t count = std::min<std::uint32_t>(unit(), kOpenFileRecordLimit);
  for (std::uint32_t record = 0; record < count; ++record) {
    unit();  // the host's own
    for (;;) {
      Common::WString name;
      std::uint32_t value = unit();
      if ((value & 0xFF) == 0) break;  // the empty name ends the record
      for (; (value & 0xFF) != 0; value = unit()) {
        // A name without its end within the bound: what follows cannot be
        // read safely.
        if (name.size() == kOpenFileNameLimit) return;
        name.push_back(static_cast<unsigned short>(value & 0xFFFF));
      }
      names.insert(std::move(name));
    }
  }
}
