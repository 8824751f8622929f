#pragma once

// Decodes the chunks of a per-file backup stream that are not content, as
// the file-level restore reads them, so that driver tests compare fields,
// not bytes: kind 1 (the DOS-style attribute word), kind 5 (modification
// and creation time), kind 6 (type, owner, group, mode and the extra bytes
// of devices and symbolic links) and kind 7 (name/value attribute records).
// Header-only; nothing here is checked beyond what the layout needs.

#include <cstdint>
#include <string>
#include <vector>

#include "common/endian.h"

namespace Testing {

struct PosixRecord {
  std::uint32_t length = 0;
  std::uint32_t type = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint32_t mode = 0;
  std::uint32_t major = 0, minor = 0;  // types 1 and 2 (and whatever else carries 28 bytes)
  std::u16string target;               // type 5
};

struct NameValueRecord {
  std::string name;
  std::uint64_t valueLength = 0;
  std::string value;
};

inline const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// False for a payload the layout does not fit.
inline bool DecodePosix(const std::string& bytes, PosixRecord& out) {
  if (bytes.size() < 20) return false;
  const unsigned char* p = Bytes(bytes);
  out = PosixRecord();
  out.length = Common::LoadLE32(p);
  out.type = Common::LoadLE32(p + 4);
  out.owner = Common::LoadLE32(p + 8);
  out.group = Common::LoadLE32(p + 12);
  out.mode = Common::LoadLE32(p + 16);
  if (out.length != bytes.size()) return false;
  if (out.length == 28) {
    out.major = Common::LoadLE32(p + 20);
    out.minor = Common::LoadLE32(p + 24);
  }
  if (out.type == 5 && out.length > 20) {
    if (bytes.size() < 24) return false;
    const std::uint16_t n = Common::LoadLE16(p + 20);
    if (22u + n + 2u != bytes.size()) return false;
    for (std::uint16_t i = 0; i + 1 < n; i += 2) out.target.push_back(static_cast<char16_t>(Common::LoadLE16(p + 22 + i)));
  }
  return true;
}

inline bool DecodeTimes(const std::string& bytes, long long& modification, long long& creation) {
  if (bytes.size() != 16) return false;
  modification = static_cast<long long>(Common::LoadLE64(Bytes(bytes)));
  creation = static_cast<long long>(Common::LoadLE64(Bytes(bytes) + 8));
  return true;
}

// The records of a kind-7 chunk; false for one cut short.
inline bool DecodeNameValues(const std::string& bytes, std::vector<NameValueRecord>& out) {
  out.clear();
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 10) return false;
    const unsigned char* p = Bytes(bytes) + at;
    const std::uint16_t nameBytes = Common::LoadLE16(p);
    NameValueRecord r;
    r.valueLength = Common::LoadLE64(p + 2);
    at += 10;
    if (nameBytes == 0 || bytes.size() - at < nameBytes || bytes[at + nameBytes - 1] != '\0') return false;
    r.name = bytes.substr(at, nameBytes - 1u);
    at += nameBytes;
    if (bytes.size() - at < r.valueLength) return false;
    r.value = bytes.substr(at, static_cast<std::size_t>(r.valueLength));
    at += static_cast<std::size_t>(r.valueLength);
    out.push_back(std::move(r));
  }
  return true;
}

}  // namespace Testing
