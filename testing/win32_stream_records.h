#pragma once

// Decodes a Win32 backup stream (the records of a kind-2 chunk) with the
// file layer's own Win32StreamHeader, so that driver tests compare records,
// not bytes: each record's header, its UTF-16 name, its data, and for a
// sparse block its offset. Header-only.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/endian.h"
#include "file/file_backup_stream.h"

namespace Testing {

struct Win32Record {
  FileBackup::Win32StreamHeader header;
  std::u16string name;
  std::string data;             // the bytes after the name (a sparse block: after its offset)
  std::uint64_t offset = 0;     // a sparse block's offset
  std::string Name() const {    // the name in ASCII (tests use plain names)
    std::string out;
    for (char16_t c : name) out.push_back(static_cast<char>(c));
    return out;
  }
};

// The records of `bytes`; false (with what stands in `error`) for a stream
// cut short.
inline bool DecodeWin32Stream(const std::string& bytes, std::vector<Win32Record>& records, std::string* error = nullptr) {
  records.clear();
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < FileBackup::kWin32StreamHeaderSize) {
      if (error != nullptr) *error = "header cut short at " + std::to_string(at);
      return false;
    }
    unsigned char head[FileBackup::kWin32StreamHeaderSize];
    std::memcpy(head, bytes.data() + at, sizeof head);
    Win32Record record;
    record.header = FileBackup::Win32StreamHeader::DecodeFrom(head);
    at += sizeof head;
    const std::uint64_t rest = bytes.size() - at;
    if (record.header.nameSize > rest || record.header.size > rest - record.header.nameSize) {
      if (error != nullptr) *error = "record cut short at " + std::to_string(at);
      return false;
    }
    for (std::uint32_t i = 0; i + 1 < record.header.nameSize; i += 2)
      record.name.push_back(static_cast<char16_t>(Common::LoadLE16(reinterpret_cast<const unsigned char*>(bytes.data()) + at + i)));
    at += record.header.nameSize;
    std::size_t data = static_cast<std::size_t>(record.header.size);
    if (record.header.id == FileBackup::kWin32StreamSparseBlock && data >= FileBackup::kWin32SparseOffsetSize) {
      record.offset = Common::LoadLE64(reinterpret_cast<const unsigned char*>(bytes.data()) + at);
      at += FileBackup::kWin32SparseOffsetSize;
      data -= FileBackup::kWin32SparseOffsetSize;
    }
    record.data = bytes.substr(at, data);
    at += data;
    records.push_back(std::move(record));
  }
  return true;
}

// The content a data stream's records give: its data record's bytes, or its
// sparse blocks laid out at their offsets over zeros.
inline std::string StreamContent(const std::vector<Win32Record>& records, std::size_t first, std::size_t* next = nullptr) {
  std::string out = records[first].data;
  std::size_t i = first + 1;
  if ((records[first].header.attributes & FileBackup::kWin32StreamAttributeSparse) != 0) {
    for (; i < records.size() && records[i].header.id == FileBackup::kWin32StreamSparseBlock; ++i) {
      const Win32Record& block = records[i];
      if (out.size() < block.offset) out.resize(static_cast<std::size_t>(block.offset), '\0');
      out.replace(static_cast<std::size_t>(block.offset), block.data.size(), block.data);
    }
  }
  if (next != nullptr) *next = i;
  return out;
}

}  // namespace Testing
