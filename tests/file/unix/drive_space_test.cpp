#include "file/unix/drive_space.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace drive_space_test {

// The local folders and the mounted volumes once counted the blocks in
// f_bsize, the size the file system prefers to be written in, which a FUSE
// file system may set apart from the fragment its counts are in.
TEST(DriveSpace, CountsAreInFragmentsAndSaturate) {
  const struct {
    const char* what;
    unsigned long long bsize, frsize, blocks, bfree, bavail;
    long long total, free, available;
  } cases[] = {
      {"the usual, both 4096", 4096, 4096, 1000, 600, 500, 4096000, 2457600, 2048000},
      {"a transfer size of 128 KiB over 4096-byte fragments", 131072, 4096, 1000, 600, 500, 4096000, 2457600,
       2048000},
      {"fragments below the block size", 4096, 512, 8, 4, 2, 4096, 2048, 1024},
      {"no fragment size: the block size", 1024, 0, 10, 5, 1, 10240, 5120, 1024},
      {"past 2^63 bytes", 4096, 4096, 1ull << 52, 1ull << 51, 3, INT64_MAX, INT64_MAX, 12288},
  };
  for (const auto& c : cases) {
    struct statfs64 info {};
    info.f_bsize = static_cast<decltype(info.f_bsize)>(c.bsize);
    info.f_frsize = static_cast<decltype(info.f_frsize)>(c.frsize);
    info.f_blocks = c.blocks;
    info.f_bfree = c.bfree;
    info.f_bavail = c.bavail;
    const posix_space::DriveSpace space = posix_space::SpaceOf(info);
    EXPECT_EQ(space.total, c.total) << c.what;
    EXPECT_EQ(space.free, c.free) << c.what;
    EXPECT_EQ(space.available, c.available) << c.what;
  }
}

}  // namespace drive_space_test
