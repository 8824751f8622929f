#pragma once

// The on-disk form of editable (random-access) partition streams: the block
// tree of their chunk map and the head of a chunk stored in whole storage
// blocks. The one codec of these structures; the stream, its map cache and
// the archive check read and write them through it.
//
// Map block (one storage block of S bytes, integers little-endian):
//   0       F x u32   entries, F = (S - 4) / 4
//   S - 4   u32       Adler-32 of bytes 0 to S - 5
// An entry names a storage block (bits 0 to 30); bit 31 marks a block that
// an earlier image references too and that must not change in place.
// 0x7FFFFFFF (bit 31 or not) is no block. At the leaf level 0x7FFFFFFE is an
// old-chunk marker: the next three entries are the offset's high and low
// words and the stored size of a chunk of the sequential stream the image
// was converted from.
//
// Tree over N leaf entries: L levels (the root alone when N < F), the root
// entry spanning F^(L-1) leaf entries; leaf entry i lies in slot i mod F.
//
// Stored chunk over its storage blocks, in entry order:
//   0       u32       slack: unused bytes at the end of the last block
//   4       B bytes   block bitmap
//   4 + B   ...       the compressed present blocks
//
// Stream header: a length byte, then a record block: 2 sector size, 3 block
// size in sectors, 4 blocks per chunk, 5 alignment, 6 chunk count, 20 storage
// blocks per chunk, 140 storage block size in sectors, 155 (empty) this
// form, 156 root block, 210 the root as of the last commit (safe editing),
// 0x80D3 (optional) the free-chain block, and the compression records;
// padded to a whole storage block.
//
// Free-chain block (an editable image's, one storage block sealed as a map
// block): entry 0 is the head of the free-block list's descriptor chain as
// of the last commit, 0x7FFFFFFF while an editing session has taken blocks
// from the list since (the chain written then no longer describes free
// blocks only).

#include <cstdint>

#include "common/adler32.h"
#include "common/endian.h"

namespace resizer {

namespace RandomAccessRecords {
constexpr unsigned int kSectorSize = 2;
constexpr unsigned int kBlockSectors = 3;
constexpr unsigned int kChunkBlocks = 4;
constexpr unsigned int kAlignment = 5;
constexpr unsigned int kChunkCount = 6;
constexpr unsigned int kIgnored = 7;
constexpr unsigned int kEntriesPerChunk = 20;
constexpr unsigned int kStorageBlockSectors = 140;
constexpr unsigned int kRandomAccess = 155;
constexpr unsigned int kRoot = 156;
constexpr unsigned int kSafeRoot = 210;
constexpr unsigned int kSectorBitmap = 212;
constexpr unsigned int kFreeChain = 0x80D3;
}  // namespace RandomAccessRecords

namespace MapBlock {

constexpr std::uint32_t kNoBlock = 0x7FFFFFFF;
constexpr std::uint32_t kOldChunk = 0x7FFFFFFE;
constexpr std::uint32_t kShared = 0x80000000;
constexpr std::uint32_t kNumberMask = 0x7FFFFFFF;
// An old-chunk reference: the marker and its three data words.
constexpr unsigned int kOldChunkWords = 4;
constexpr unsigned int kChecksumBytes = 4;
constexpr unsigned int kEntryBytes = 4;

// F; below 2 no tree can be built.
constexpr unsigned int EntriesPerBlock(unsigned int blockBytes) {
  return blockBytes < kChecksumBytes ? 0 : (blockBytes - kChecksumBytes) / kEntryBytes;
}
static_assert(EntriesPerBlock(512) == 127);

// `block` holds S bytes and k < F: the callers bound both.
inline std::uint32_t Entry(const unsigned char* block, unsigned int k) { return Common::LoadLE32(block + kEntryBytes * k); }
inline void SetEntry(unsigned char* block, unsigned int k, std::uint32_t v) { Common::StoreLE32(block + kEntryBytes * k, v); }

inline void Clear(unsigned char* block, unsigned int blockBytes) {
  for (unsigned int k = 0; k < EntriesPerBlock(blockBytes); ++k) SetEntry(block, k, kNoBlock);
}
inline std::uint32_t Checksum(const unsigned char* block, unsigned int blockBytes) {
  return Common::Adler32(block, blockBytes - kChecksumBytes);
}
inline void Seal(unsigned char* block, unsigned int blockBytes) {
  Common::StoreLE32(block + blockBytes - kChecksumBytes, Checksum(block, blockBytes));
}
inline bool IsSealed(const unsigned char* block, unsigned int blockBytes) {
  return Common::LoadLE32(block + blockBytes - kChecksumBytes) == Checksum(block, blockBytes);
}

}  // namespace MapBlock

namespace StoredChunk {
// The slack word before the bitmap.
constexpr unsigned int kHeadBytes = 4;
}  // namespace StoredChunk

}  // namespace resizer
