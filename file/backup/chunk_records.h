#pragma once

// The payload records of the per-file backup stream's fixed chunks: the DOS
// attributes (kind 1), the times (kind 5) and the POSIX attribute record
// (kind 6). One codec for writer and reader; all integers little-endian and
// packed. Lengths read from a stream are checked here before anything is
// sized by them.

#include <cstddef>
#include <cstdint>

namespace FileBackup {

constexpr std::size_t kDosAttributesSize = 4;
constexpr std::uint32_t kDosSystem = 0x4;
constexpr std::uint32_t kDosDirectory = 0x10;
constexpr std::uint32_t kDosArchive = 0x20;
constexpr std::uint32_t kDosNormal = 0x80;
constexpr std::uint32_t kDosEncrypted = 0x4000;
constexpr std::uint32_t kNoDosAttributes = 0xFFFFFFFF;

constexpr std::size_t kTimesSize = 16;

// The POSIX attribute record: a 20-byte head (record length, file type,
// owner, group, permission bits); device nodes add major and minor (28
// bytes), links a 16-bit unit count n, the target and one 0 unit (24 + 2n).
constexpr std::size_t kPosixHeadSize = 20;
constexpr std::size_t kPosixDeviceSize = 28;
constexpr std::size_t kPosixLinkBaseSize = 24;
constexpr std::size_t kMaxLinkUnits = 0xFFFF;
// The longest record any writer makes, with room for one spare unit; a
// longer length in a stream is damage, refused before any allocation.
constexpr std::size_t kPosixMaxRecordSize = kPosixLinkBaseSize + 2 * kMaxLinkUnits + 2;
constexpr std::uint32_t kNoPermissions = 0xFFFFFFFF;

struct PosixHead {
  std::uint32_t length = 0;
  std::uint32_t type = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint32_t mode = 0;

  void EncodeTo(unsigned char* out) const noexcept;  // kPosixHeadSize bytes
  static PosixHead DecodeFrom(const unsigned char* in) noexcept;
};

// The record length a writer gives a file type with a link target of n units.
std::size_t PosixRecordSize(unsigned int type, std::size_t linkUnits) noexcept;

struct Times {
  std::int64_t modification = 0;
  std::int64_t creation = 0;
  void EncodeTo(unsigned char* out) const noexcept;  // kTimesSize bytes
  static Times DecodeFrom(const unsigned char* in) noexcept;
};

}  // namespace FileBackup
