#include "file/unix/drive_space.h"

#include <cstdint>

namespace posix_space {

namespace drive_space_cpp { namespace {

long long Bytes(unsigned long long count, unsigned long long unit) {
  if (unit != 0 && count > static_cast<unsigned long long>(INT64_MAX) / unit) return INT64_MAX;
  return static_cast<long long>(count * unit);
}

} }  // namespace drive_space_cpp

DriveSpace SpaceOf(const struct statfs64& info) {
  const unsigned long long unit =
      info.f_frsize != 0 ? static_cast<unsigned long long>(info.f_frsize) : static_cast<unsigned long long>(info.f_bsize);
  DriveSpace space;
  space.total = drive_space_cpp::Bytes(info.f_blocks, unit);
  space.free = drive_space_cpp::Bytes(info.f_bfree, unit);
  space.available = drive_space_cpp::Bytes(info.f_bavail, unit);
  return space;
}

}  // namespace posix_space
