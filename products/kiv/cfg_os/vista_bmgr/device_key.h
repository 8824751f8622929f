#pragma once

// The device elements of a BCD store: the 88-byte device key that names a
// partition by MBR disk signature and byte offset (or number), or by GPT
// disk and partition GUIDs, and the nested form of recovery entries that
// carries such a key inside a longer value. One codec for both, over the
// stored bytes; every length comes from the store and is checked here.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/endian.h"
#include "products/kiv/kiv_da/kiv_da.h"

namespace kiv {

// The first 32 bytes of every device value.
struct binary_key_header {
  unsigned char options[16];  // carried unchanged
  unsigned char typeWord[8];  // device type (4 bytes) and flags (4 bytes)
  unsigned char size[4];      // bytes from offset 16 to the end of the device data
  unsigned char reserved[4];
};
static_assert(sizeof(binary_key_header) == 32);
static_assert(offsetof(binary_key_header, typeWord) == 16);
static_assert(offsetof(binary_key_header, size) == 24);

// The device key.
struct partition_binary_key {
  binary_key_header header;
  unsigned char partition[16];  // MBR: 64-bit byte offset or 32-bit number; GPT: partition GUID
  unsigned char styleWord[8];   // 0 and the style: 1 MBR, 0 GPT
  unsigned char disk[16];       // MBR: 32-bit signature; GPT: disk GUID
  unsigned char kept[16];       // carried unchanged
};
static_assert(sizeof(partition_binary_key) == 88);
static_assert(offsetof(partition_binary_key, partition) == 32);
static_assert(offsetof(partition_binary_key, styleWord) == 48);
static_assert(offsetof(partition_binary_key, disk) == 56);
static_assert(offsetof(partition_binary_key, kept) == 72);

namespace bcd_device {

constexpr std::size_t kHeaderSize = sizeof(binary_key_header);
constexpr std::size_t kKeySize = sizeof(partition_binary_key);
// The nested form: outer header, 20 kept bytes, the inner key, anything after.
constexpr std::size_t kNestedKeyAt = 52;
constexpr std::size_t kNestedMinimum = kNestedKeyAt + kKeySize;  // 140

// Type words (device type with its flags).
constexpr std::uint64_t kTypeNumber = 2;  // partition by number
constexpr std::uint64_t kTypeBoot = 5;    // the device the boot manager started from
constexpr std::uint64_t kTypeOffset = 6;  // partition by byte offset or GUID
constexpr std::uint64_t kTypeNested = 0x100000000ull;
// Style words.
constexpr std::uint64_t kStyleMbr = 0x100000000ull;
constexpr std::uint64_t kStyleGpt = 0;
// Size and reserved of a new key.
constexpr std::uint64_t kNewKeySize = 0x48;

inline std::uint64_t TypeWord(const partition_binary_key& key) { return Common::LoadLE64(key.header.typeWord); }
inline void SetTypeWord(partition_binary_key& key, std::uint64_t word) { Common::StoreLE64(key.header.typeWord, word); }
inline std::uint64_t StyleWord(const partition_binary_key& key) { return Common::LoadLE64(key.styleWord); }
inline bool IsMbr(const partition_binary_key& key) { return StyleWord(key) == kStyleMbr; }
inline bool IsGpt(const partition_binary_key& key) { return StyleWord(key) == kStyleGpt; }

// The type word of a stored value; false when it is too short to hold one.
bool ValueTypeWord(const std::vector<unsigned char>& value, std::uint64_t& word);
// The key of a new entry: zero but for type 6 and size 72.
partition_binary_key NewKey();
// Clears the identification of both forms and sets the MBR style; header
// and the last 16 bytes stay.
void ConvertToMbr(partition_binary_key& key);
// Clears the identification of both forms (the style word becomes 0).
void ConvertToGpt(partition_binary_key& key);
// The key inside a stored value: bytes 0-87 of a plain value, bytes 52-139
// of a nested one; false when the value is too short for its form.
bool Extract(const std::vector<unsigned char>& value, partition_binary_key& key);
// The value that stores `key` in place of `old`: a nested value keeps its
// bytes around the inner key; anything else becomes the 88 bytes of the
// key. False for a nested value too short to hold a key (nothing in it can
// be replaced without losing what the recovery entry names).
bool Store(const std::vector<unsigned char>& old, const partition_binary_key& key,
           std::vector<unsigned char>& value);
std::vector<unsigned char> Bytes(const partition_binary_key& key);

}  // namespace bcd_device
}  // namespace kiv
