#pragma once

// The exchange with the block-device module, which binds whatever takes
// the module's place: the control device's two requests with their
// argument records, the device description the module fills in, and the
// 20-byte request record it hands over and takes back as the answer.

#include <bit>
#include <cstddef>

#include "common/endian.h"

namespace UnixNativeMountDetail {

// The control device's requests (type 0x2A).
namespace ImgbdRequest {
constexpr unsigned long kSetSize = 0x00002A00;
constexpr unsigned long kDescribe = 0x400C2A04;
}  // namespace ImgbdRequest

// The device-size request's argument: the size in 512-byte units.
struct ImgbdSize {
  unsigned long long units;
  unsigned int zero;
  unsigned int pad;
};
static_assert(sizeof(ImgbdSize) == 16);
static_assert(offsetof(ImgbdSize, zero) == 8);

// The device-description request's argument: where the module writes the
// 52-byte description.
#pragma pack(push, 4)
struct ImgbdDescribe {
  unsigned long long buffer;  // address of the description
  unsigned int length;        // kImgbdDescriptionLength
};
#pragma pack(pop)
static_assert(sizeof(ImgbdDescribe) == 12);
static_assert(offsetof(ImgbdDescribe, length) == 8);

// The description the module fills in (host byte order).
constexpr std::size_t kImgbdDescriptionLength = 52;
constexpr std::size_t kImgbdDescriptionMajorAt = 4;
constexpr std::size_t kImgbdDescriptionUnitAt = 8;
constexpr std::size_t kImgbdDescriptionAreaAt = 28;

// One request, read from the control device and written back as answer.
struct ImgbdRecord {
  unsigned int command;  // 0 read, 1 write; the answer adds kImgbdFailed
  unsigned int tag;      // returned as received
  unsigned long long sector;  // in 512-byte units
  unsigned int length;        // bytes
};
constexpr std::size_t kImgbdRecordLength = 20;
constexpr unsigned int kImgbdFailed = 0x80000000u;
constexpr unsigned int kImgbdRead = 0;
constexpr unsigned int kImgbdWrite = 1;

// The record's wire form. The module speaks host byte order; the hosts
// this builds for are little-endian.
static_assert(std::endian::native == std::endian::little);
inline void ImgbdDecode(const unsigned char* wire, ImgbdRecord& record) {
  record.command = Common::LoadLE32(wire + 0);
  record.tag = Common::LoadLE32(wire + 4);
  record.sector = Common::LoadLE64(wire + 8);
  record.length = Common::LoadLE32(wire + 16);
}
inline void ImgbdEncode(const ImgbdRecord& record, unsigned char* wire) {
  Common::StoreLE32(wire + 0, record.command);
  Common::StoreLE32(wire + 4, record.tag);
  Common::StoreLE64(wire + 8, record.sector);
  Common::StoreLE32(wire + 16, record.length);
}

}  // namespace UnixNativeMountDetail
