#pragma once

// The 32-byte device-change record every reader of the snapshot module's
// control node speaks: the module writes them, and the engine writes its
// own into the same node. Host byte order, packed (the two 64-bit fields
// are not aligned).

#include <cstdint>

struct __attribute__((packed)) snap_message {
  std::uint32_t type = 0;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint64_t start = 0;  // first sector of a changed range (type 4)
  std::uint64_t count = 0;  // its sectors
  std::uint32_t reserved = 0;
};
static_assert(sizeof(snap_message) == 32);
static_assert(__builtin_offsetof(snap_message, start) == 12 && __builtin_offsetof(snap_message, count) == 20);

namespace SnapMessage {
// End of an array of records.
constexpr std::uint32_t kEnd = 0;
// Translated records: what the engine's listeners act on.
constexpr std::uint32_t kDisksChanged = 1;
constexpr std::uint32_t kVolumesChanged = 2;
constexpr std::uint32_t kDiskChanged = 3;
constexpr std::uint32_t kDiskRangeChanged = 4;
constexpr std::uint32_t kVolumeChanged = 5;
// Hold markers and the wake-up of every reader.
constexpr std::uint32_t kBeginHold = 0x80;
constexpr std::uint32_t kEndHold = 0x81;
constexpr std::uint32_t kAwakeAll = 0x82;
// Raw records of the kernel (the module's and the hot-plug listener's).
constexpr std::uint32_t kDiskArrived = 0x100;
constexpr std::uint32_t kDiskRemoved = 0x101;
constexpr std::uint32_t kDiskChangedRaw = 0x102;
constexpr std::uint32_t kVolumeArrived = 0x103;
constexpr std::uint32_t kVolumeRemoved = 0x104;
constexpr std::uint32_t kVolumeChangedRaw = 0x105;
}  // namespace SnapMessage

// The C library's device number of (major, minor): the key the holding
// queue sorts by.
constexpr std::uint64_t SnapDeviceKey(std::uint32_t major, std::uint32_t minor) {
  return (minor & 0xFFull) | ((major & 0xFFFull) << 8) | ((static_cast<std::uint64_t>(minor) & ~0xFFull) << 12) |
         ((static_cast<std::uint64_t>(major) & ~0xFFFull) << 32);
}
