#pragma once

// The on-disk structures of a Windows registry hive file: the base block,
// the bin header, and the cells inside the bins (key, value and security
// cells, the subkey index cells). All numbers are little-endian and are
// read and written only through common/endian.h over these byte layouts;
// cell offsets count from the first byte of a cell's data, four bytes past
// its size field.

#include <cstddef>
#include <cstdint>

namespace Common::Hive {

constexpr std::uint32_t kSignatureRegf = 0x66676572;  // "regf"
constexpr std::uint32_t kSignatureHbin = 0x6E696268;  // "hbin"

// The base block, the first 4096 bytes of the file. Only the named fields
// are read or written; the rest stays as it was read.
struct HBASE_BLOCK {
  unsigned char signature[4];  // "regf"
  unsigned char sequence1[4];
  unsigned char sequence2[4];
  unsigned char timeStamp[8];  // Windows file time of the last write
  unsigned char major[4];
  unsigned char minor[4];
  unsigned char type[4];
  unsigned char format[4];
  unsigned char rootCell[4];
  unsigned char length[4];     // of the bin area
  unsigned char unnamed[464];
  unsigned char checksum[4];   // over the 127 words before it
  unsigned char rest[3584];
};
static_assert(sizeof(HBASE_BLOCK) == 4096);
static_assert(offsetof(HBASE_BLOCK, timeStamp) == 12 && offsetof(HBASE_BLOCK, major) == 20);
static_assert(offsetof(HBASE_BLOCK, format) == 32 && offsetof(HBASE_BLOCK, rootCell) == 36);
static_assert(offsetof(HBASE_BLOCK, length) == 40 && offsetof(HBASE_BLOCK, checksum) == 508);

// The 32-byte header of a bin: a run of 4096-byte blocks of cells.
struct HBIN {
  unsigned char signature[4];  // "hbin"
  unsigned char offset[4];     // from the start of the first bin
  unsigned char size[4];       // a multiple of 4096
  unsigned char reserved1[4];
  unsigned char reserved2[4];
  unsigned char timeStamp[8];
  unsigned char spare[4];
};
static_assert(sizeof(HBIN) == 32);
static_assert(offsetof(HBIN, size) == 8 && offsetof(HBIN, timeStamp) == 20 && offsetof(HBIN, spare) == 28);

// A key cell: 76 fixed bytes, then the name.
struct CM_KEY_NODE {
  unsigned char signature[2];  // "nk"
  unsigned char flags[2];      // 0x20: the name is one byte per character
  unsigned char lastWritten[8];
  unsigned char spare[4];
  unsigned char parent[4];
  unsigned char subkeyCount[4];
  unsigned char volatileSubkeyCount[4];
  unsigned char subkeyIndex[4];
  unsigned char volatileSubkeyIndex[4];
  unsigned char valueCount[4];
  unsigned char valueList[4];
  unsigned char security[4];
  unsigned char className[4];
  unsigned char longestSubkeyName[4];
  unsigned char longestClassName[4];
  unsigned char longestValueName[4];
  unsigned char longestValueData[4];
  unsigned char work[4];
  unsigned char nameLength[2];
  unsigned char classNameLength[2];
};
static_assert(sizeof(CM_KEY_NODE) == 76);
static_assert(offsetof(CM_KEY_NODE, parent) == 16 && offsetof(CM_KEY_NODE, subkeyIndex) == 28);
static_assert(offsetof(CM_KEY_NODE, valueCount) == 36 && offsetof(CM_KEY_NODE, security) == 44);
static_assert(offsetof(CM_KEY_NODE, longestSubkeyName) == 52 && offsetof(CM_KEY_NODE, work) == 68);
static_assert(offsetof(CM_KEY_NODE, nameLength) == 72);

// A value cell: 20 fixed bytes, then the name.
struct CM_KEY_VALUE {
  unsigned char signature[2];  // "vk"
  unsigned char nameLength[2];
  unsigned char dataLength[4];  // bit 31: the data lies in `data` itself
  unsigned char data[4];        // the data's cell, or the data
  unsigned char type[4];
  unsigned char flags[2];       // bit 0: the name is one byte per character
  unsigned char spare[2];
};
static_assert(sizeof(CM_KEY_VALUE) == 20);
static_assert(offsetof(CM_KEY_VALUE, dataLength) == 4 && offsetof(CM_KEY_VALUE, type) == 12);
static_assert(offsetof(CM_KEY_VALUE, flags) == 16);

// A security cell: 20 fixed bytes, then the descriptor.
struct CM_KEY_SECURITY {
  unsigned char signature[2];  // "sk"
  unsigned char reserved[2];
  unsigned char next[4];
  unsigned char previous[4];
  unsigned char referenceCount[4];
  unsigned char descriptorLength[4];
};
static_assert(sizeof(CM_KEY_SECURITY) == 20);
static_assert(offsetof(CM_KEY_SECURITY, referenceCount) == 12 && offsetof(CM_KEY_SECURITY, descriptorLength) == 16);

// Every subkey index cell starts with this.
struct INDEX_HEADER {
  unsigned char signature[2];  // "li", "ri", "lf" or "lh"
  unsigned char count[2];
};
static_assert(sizeof(INDEX_HEADER) == 4);

// An entry of an index leaf ("li") or root ("ri"): a cell index.
struct CM_KEY_INDEX {
  unsigned char cell[4];
};
static_assert(sizeof(CM_KEY_INDEX) == 4);

// An entry of a fast ("lf") or hash ("lh") leaf: a key cell and its name's
// hint or hash.
struct CM_KEY_FAST_INDEX {
  unsigned char cell[4];
  unsigned char hint[4];
};
static_assert(sizeof(CM_KEY_FAST_INDEX) == 8);

}  // namespace Common::Hive
