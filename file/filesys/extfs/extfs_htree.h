#pragma once

// The name hashes of the ext hashed directory index (legacy, half-MD4 and
// TEA, each with signed or unsigned widening of name bytes) and the checks and
// searches of its index tables; the directory places new entries through
// them.

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/fs_formats/ext_format.h"

namespace extfs {

// Hash versions after selection.
constexpr unsigned int kHashLegacy = 0;
constexpr unsigned int kHashHalfMD4 = 1;
constexpr unsigned int kHashTea = 2;
constexpr unsigned int kHashLegacyUnsigned = 3;
constexpr unsigned int kHashHalfMD4Unsigned = 4;
constexpr unsigned int kHashTeaUnsigned = 5;
// Superblock s_flags: names were hashed with signed, or unsigned, characters.
constexpr std::uint32_t kFlagSignedHash = 0x1;
constexpr std::uint32_t kFlagUnsignedHash = 0x2;

struct HashInfo {
  unsigned int version = 0;
  const std::uint32_t* seed = nullptr;  // four words, or null
};

struct HashResult {
  std::uint32_t hash = 0;
  std::uint32_t minor = 0;
};

// The root decides the function; the volume decides signed or unsigned:
// the unsigned-hash flag, or an unsigned default version. 0x4000D for a
// root version above 2.
// `at` is the byte of the volume where the root lies, for the words of its
// damage, and so for the limits below.
void ChooseHashVersion(HashInfo& info, unsigned int rootVersion, std::uint32_t superFlags,
                       unsigned long long at = Common::kNoDamageOffset);
bool IsHashSupported(unsigned int version);
// 0x4000E for a version above 5.
void GetDirEntryHash(const unsigned char* name, unsigned int length, const HashInfo& info, HashResult& result);

// The last of entries 1 to count - 1 whose hash is not above `hash`, or 0.
unsigned int FindDirEntryByHash(std::uint32_t hash, const ext2_dx_entry* entries, unsigned int count);
// The child of `hash` and the children that continue exactly this hash.
bool GetEntriesByHash(std::uint32_t hash, const ext2_dx_entry* entries, unsigned int count,
                      std::vector<std::uint32_t>& blocks);
// 0x4000D unless the limit fits the block and the count is 1 to limit.
// `tail`: the bytes a table keeps for its checksum (8 under metadata_csum,
// else 0), which take the place of one entry.
void CheckRootLimits(unsigned int count, unsigned int limit, unsigned int infoLength, unsigned int blockSize,
                     unsigned int tail = 0, unsigned long long at = Common::kNoDamageOffset);
void CheckNodeLimits(unsigned int count, unsigned int limit, unsigned int blockSize, unsigned int tail = 0,
                     unsigned long long at = Common::kNoDamageOffset);

}  // namespace extfs
