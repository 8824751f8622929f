#pragma once

// The offset index of the item store: (data offset, number) to the path
// index position of an item, so a restore reads the archive's data in
// storage order.

#include "archive/dictionary.h"

namespace Archive::Header {

struct ArchiveOffsetKey {
  unsigned long long offset = 0;
  unsigned short number = 0;
  bool operator<(const ArchiveOffsetKey& other) const {
    return offset != other.offset ? offset < other.offset : number < other.number;
  }
};

struct ItzamCoordinates {
  long long reference = -1;
  int index = -1;
};

}  // namespace Archive::Header

namespace Itzam {

// Offset, then number, big-endian.
template <>
struct KeyForm<Archive::Header::ArchiveOffsetKey> {
  static Bytes Encode(const Archive::Header::ArchiveOffsetKey& key) {
    Bytes out;
    AppendBigEndian(out, key.offset, 8);
    AppendBigEndian(out, key.number, 2);
    return out;
  }
};

// Reference and index little-endian, 16 bytes as the record has them.
template <>
struct ValueForm<Archive::Header::ItzamCoordinates> {
  static Bytes Encode(const Archive::Header::ItzamCoordinates& value) {
    Bytes out;
    AppendLittleEndian(out, static_cast<unsigned long long>(value.reference), 8);
    AppendLittleEndian(out, static_cast<unsigned int>(value.index), 4);
    AppendLittleEndian(out, 0, 4);
    return out;
  }
  static bool Decode(BytesView bytes, Archive::Header::ItzamCoordinates& value) {
    if (bytes.size() != 16) return false;
    value.reference = static_cast<long long>(ReadLittleEndian(bytes, 0, 8));
    value.index = static_cast<int>(static_cast<unsigned int>(ReadLittleEndian(bytes, 8, 4)));
    return true;
  }
};

}  // namespace Itzam
