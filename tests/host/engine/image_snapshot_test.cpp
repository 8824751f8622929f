// The image snapshot over a new restore target on ext4 (whose large runs
// it allocates ahead) and XFS, each made at run time in an image and
// mounted through a loop device in a mount namespace of the test's own
// (root).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fdisk/stddisk.h"
#include "file/file_error.h"
#include "host/image_snapshot.h"
#include "testing/private_mounts.h"
#include "testing/temp_dir.h"

namespace image_snapshot_test {

// On ext4 and XFS the large runs of a write to a new target are started
// on their way to the disk as they are written: from memory that is
// page-aligned or not, with partial pages at a run's ends and small writes
// over what was written. Every byte reads back as written, also from a
// descriptor of its own, zero pages where nothing was written stay holes,
// and a file system that fills up answers a full disk with the earlier
// writes still there.
TEST(HostSnapshot, AHoleMadeImageOnExt4OrXfsWritesItsLargeRunsAndHoles) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext4", "mkfs.xfs", "fallocate", "mount"}), "");
  constexpr unsigned long long kPage = 4096;
  constexpr unsigned long long kImage = 32ull << 20;
  for (const char* kind : {"ext4", "xfs"}) {
    SCOPED_TRACE(kind);
    Testing::TempDir temp;
    const std::string volume = temp.Join("volume.img");
    const std::string mnt = temp.Join("mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    // mkfs.xfs makes nothing under 300 MiB; the image is sparse. No blocks
    // are kept for root: the full disk below is the file system's own.
    const std::string mkfs = std::string(kind) == "ext4" ? "mkfs.ext4 -q -m 0 '" : "mkfs.xfs -q '";
    ASSERT_EQ(Testing::RunShell("truncate -s 320M '" + volume + "' && " + mkfs + volume + "'"), 0);
    EXPECT_TRUE(Testing::InPrivateMounts([&] {
      ASSERT_EQ(Testing::RunShell("mount -o loop '" + volume + "' '" + mnt + "'"), 0);
      const std::string path = mnt + "/target.img";
      { std::ofstream(path, std::ios::binary); }
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kImage)), 0);
      Common::Error error;
      auto image = Vantorell::Backup::ImageSnapshot::Open(path, true, 512, error);
      ASSERT_TRUE(image) << error.GetCode();
      image->WriteZerosAsHoles();
      std::vector<char> expected(kImage, 0);
      const auto write = [&](unsigned long long byte, const char* data, unsigned long long bytes) {
        ASSERT_EQ(image->IoOp(Fdisk::DiskOpWrite, byte / 512, const_cast<char*>(data), bytes / 512), 0) << byte;
        std::copy(data, data + bytes, expected.begin() + static_cast<std::ptrdiff_t>(byte));
      };
      // 6 MiB and 1 KiB from sector 1, from memory 8 bytes past a page:
      // partial pages at both ends, 16 zero pages near its start.
      std::vector<char> room(7u << 20);
      char* odd = room.data() + (kPage - reinterpret_cast<std::uintptr_t>(room.data()) % kPage) + 8;
      const unsigned long long oddBytes = (6u << 20) + 1024;
      for (unsigned long long i = 0; i < oddBytes; ++i) odd[i] = static_cast<char>('a' + i % 23);
      std::fill_n(odd + 64 * kPage - 512, 16 * kPage, 0);
      write(512, odd, oddBytes);
      // 3 MiB at 8 MiB from page-aligned memory; then a sector over it, and
      // 64 zero pages over its end, which must be written.
      std::vector<char> alignedRoom((3u << 20) + kPage);
      char* aligned = alignedRoom.data() + (kPage - reinterpret_cast<std::uintptr_t>(alignedRoom.data()) % kPage) % kPage;
      for (unsigned long long i = 0; i < (3u << 20); ++i) aligned[i] = static_cast<char>('A' + i % 19);
      write(8ull << 20, aligned, 3u << 20);
      const std::vector<char> sector(512, 's');
      write((8ull << 20) + 2 * kPage + 512, sector.data(), sector.size());
      const std::vector<char> zeros(64 * kPage, 0);
      write((11ull << 20) - zeros.size(), zeros.data(), zeros.size());

      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      std::vector<char> back(kImage);
      ASSERT_EQ(image->IoOp(Fdisk::DiskOpRead, 0, back.data(), kImage / 512), 0);
      EXPECT_TRUE(back == expected);
      std::vector<char> fresh(kImage);
      ASSERT_EQ(::pread(fd, fresh.data(), kImage, 0), static_cast<ssize_t>(kImage));
      EXPECT_TRUE(fresh == expected);
      // The zero pages inside the first run and all past 11 MiB are holes.
      const off_t zeroPages = static_cast<off_t>(64 * kPage);
      EXPECT_GE(::lseek(fd, zeroPages, SEEK_DATA), zeroPages + static_cast<off_t>(16 * kPage));
      EXPECT_EQ(::lseek(fd, 11 << 20, SEEK_DATA), -1);
      ::close(fd);
      EXPECT_EQ(image->IoOp(kDiskOpSync, 0, nullptr, 0), 0);

      // The file system filled up but for 8 MiB: a 16 MiB run answers a
      // full disk, and what was written before reads back as it was.
      struct statvfs space {};
      ASSERT_EQ(::statvfs(mnt.c_str(), &space), 0);
      const unsigned long long freeBytes = static_cast<unsigned long long>(space.f_bavail) * space.f_frsize;
      ASSERT_GT(freeBytes, 16ull << 20);
      ASSERT_EQ(Testing::RunShell("fallocate -l " + std::to_string(freeBytes - (8u << 20)) + " '" + mnt + "/filler'"), 0);
      std::vector<char> run(16u << 20, 'f');
      EXPECT_EQ(image->IoOp(Fdisk::DiskOpWrite, (14ull << 20) / 512, run.data(), run.size() / 512),
                static_cast<int>(File::kDiskFull));
      EXPECT_EQ(image->GetLastError(), static_cast<int>(File::kDiskFull));
      std::vector<char> kept(11u << 20);
      ASSERT_EQ(image->IoOp(Fdisk::DiskOpRead, 0, kept.data(), kept.size() / 512), 0);
      EXPECT_TRUE(std::equal(kept.begin(), kept.end(), expected.begin()));
      image.reset();
      ASSERT_EQ(Testing::RunShell("umount '" + mnt + "'"), 0);
    }));
  }
}

// Large runs back to back: the caller's memory is free once the call
// returns, a later write over the same bytes wins, a read sees what was
// written before it, and zero pages over what was written are written. Runs of 16 MiB, each from memory the caller
// scrawls over at once, with rewrites over the runs just written.
TEST(HostSnapshot, RunsBackToBackKeepTheirOrderAndLeaveTheCallersMemoryAlone) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext4", "mkfs.xfs", "mount"}), "");
  constexpr unsigned long long kMiB = 1ull << 20;
  constexpr unsigned long long kImage = 112 * kMiB;
  for (const char* kind : {"ext4", "xfs"}) {
    SCOPED_TRACE(kind);
    Testing::TempDir temp;
    const std::string volume = temp.Join("volume.img");
    const std::string mnt = temp.Join("mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    const std::string mkfs = std::string(kind) == "ext4" ? "mkfs.ext4 -q -m 0 '" : "mkfs.xfs -q '";
    ASSERT_EQ(Testing::RunShell("truncate -s 320M '" + volume + "' && " + mkfs + volume + "'"), 0);
    EXPECT_TRUE(Testing::InPrivateMounts([&] {
      ASSERT_EQ(Testing::RunShell("mount -o loop '" + volume + "' '" + mnt + "'"), 0);
      const std::string path = mnt + "/target.img";
      { std::ofstream(path, std::ios::binary); }
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kImage)), 0);
      Common::Error error;
      auto image = Vantorell::Backup::ImageSnapshot::Open(path, true, 512, error);
      ASSERT_TRUE(image) << error.GetCode();
      image->WriteZerosAsHoles();
      std::vector<char> expected(kImage, 0);
      // The caller's room, 8 bytes past a page, reused for every write.
      std::vector<char> room(17 * kMiB);
      char* data = room.data() + (4096 - reinterpret_cast<std::uintptr_t>(room.data()) % 4096) + 8;
      const auto write = [&](unsigned long long byte, unsigned long long bytes, char fill) {
        for (unsigned long long i = 0; i < bytes; ++i) data[i] = fill == 0 ? 0 : static_cast<char>(fill + i % 7);
        ASSERT_EQ(image->IoOp(Fdisk::DiskOpWrite, byte / 512, data, bytes / 512), 0) << byte;
        std::copy(data, data + bytes, expected.begin() + static_cast<std::ptrdiff_t>(byte));
        std::fill_n(data, bytes, static_cast<char>(0xee));
      };
      // Four runs back to back (the first proves the file system takes
      // them), one off the pages by a sector.
      for (unsigned long long i = 0; i < 4; ++i) write(i * 16 * kMiB + (i == 1 ? 512 : 0), 16 * kMiB, static_cast<char>('a' + i));
      // Over the runs just written: a run across two of them, a sector
      // inside the last, and zero pages, which must go in.
      write(40 * kMiB, 12 * kMiB, 'q');
      write(60 * kMiB + 512, 512, 's');
      write(44 * kMiB, 4 * kMiB, 0);
      std::vector<char> back(kImage);
      ASSERT_EQ(image->IoOp(Fdisk::DiskOpRead, 0, back.data(), kImage / 512), 0);
      EXPECT_TRUE(back == expected);
      // Runs read back the moment they are answered, and the sync then
      // puts everything on the file.
      for (unsigned long long i = 0; i < 4; ++i) {
        const unsigned long long at = 80 * kMiB + i * 4 * kMiB;
        for (unsigned long long b = 0; b < 4 * kMiB; ++b) data[b] = static_cast<char>('W' + i + b % 5);
        std::copy(data, data + 4 * kMiB, expected.begin() + static_cast<std::ptrdiff_t>(at));
        ASSERT_EQ(image->IoOp(Fdisk::DiskOpWrite, at / 512, data, 4 * kMiB / 512), 0);
        ASSERT_EQ(image->IoOp(Fdisk::DiskOpRead, at / 512, back.data(), 4 * kMiB / 512), 0);
        EXPECT_TRUE(std::equal(back.begin(), back.begin() + 4 * kMiB, expected.begin() + at)) << i;
      }
      EXPECT_EQ(image->IoOp(kDiskOpSync, 0, nullptr, 0), 0);
      image.reset();
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      std::vector<char> fresh(kImage);
      ASSERT_EQ(::pread(fd, fresh.data(), kImage, 0), static_cast<ssize_t>(kImage));
      EXPECT_TRUE(fresh == expected);
      // Nothing was written past 96 MiB: a hole.
      EXPECT_EQ(::lseek(fd, static_cast<off_t>(96 * kMiB), SEEK_DATA), -1);
      ::close(fd);
      ASSERT_EQ(Testing::RunShell("umount '" + mnt + "'"), 0);
    }));
  }
}

}  // namespace image_snapshot_test
