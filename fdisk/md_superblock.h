#pragma once

// The superblock of a Linux software RAID (md) member, as far as a backup
// needs it: the versions that sit at the end of the member (0.90 and 1.0)
// leave its data at the start, so a file system's superblock there reads
// as the partition's own. The array's superblock past that file system's
// last block then belongs to no block the file system uses. Fields are
// little-endian (0.90 is written in the host's order; these are x86's).

#include <optional>
#include <span>

namespace Fdisk {
namespace Md {

constexpr unsigned int kMagic = 0xA92B4EFC;
// The bytes the superblock's identity takes: magic, major and minor version.
constexpr unsigned int kHeadBytes = 12;
// Where version 1.0 keeps its super_offset (in 512-byte sectors).
constexpr unsigned int kSuperOffsetField = 144;
constexpr unsigned int kSuperOffsetEnd = kSuperOffsetField + 8;

// The byte of a member of `bytes` where version 0.90's superblock lies (the
// last whole 64 KiB less 64 KiB), or 0 when the member is too small for it.
unsigned long long Superblock090Byte(unsigned long long bytes);
// The byte where version 1.0's lies (8 KiB before the end, on a 4 KiB
// boundary), or 0 when the member is too small.
unsigned long long Superblock10Byte(unsigned long long bytes);

struct Superblock {
  unsigned int major = 0;
  unsigned int minor = 0;
};

// The superblock `at` holds when it was read from `byte` of its member: a
// 0.90 one (major 0, minor 90) or a 1.x one whose own super_offset names
// that byte. Nothing else is taken for one.
std::optional<Superblock> Decode(std::span<const unsigned char> at, unsigned long long byte);

}  // namespace Md
}  // namespace Fdisk
