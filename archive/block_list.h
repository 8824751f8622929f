#pragma once

// Files stored by blocks. A file's data (and the data streams inside an NT
// backup stream) is cut into aligned blocks, each kept once in a block-data
// chunk 'm' (or in a deduplicating store); what the file was is described
// by a block-list chunk 'l' that names every block by offset, position and
// digest and carries the file's other bytes verbatim. ChunkData is the
// in-memory form of one such chunk, shared by the incremental writer, the
// reading side and the cloner; the functions here write it through any
// Writer as 'l', as a plain chunk under its own id, or as an empty signal.
//
// 'l' content (little-endian): u8 format 1, u8 data id, u8 hash algorithm
// (7: none), u8 hash length, u16 stream count, the streams in key order
// (u16 name length, name, u64 length, u32 block count, per block i64
// offset, i64 position, digest), then the cached bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "archive/writer.h"
#include "backup/crypt/hash.h"

namespace Archive {

// The algorithm byte of a block list without blocks.
constexpr std::uint8_t kNoHashAlgorithm = 7;
constexpr std::uint8_t kBlockListFormat = 1;
// An all-zero block is not stored; its hash has this algorithm and no digest.
constexpr int kZeroBlockAlgorithm = -1;

// The format's counters.
constexpr std::uint64_t kMaxStreams = 0xFFFF;
constexpr std::uint64_t kMaxStreamName = 0xFFFF;
constexpr std::uint64_t kMaxBlocksPerStream = 0xFFFFFFFFull;
// Block records per data block handed to the chunk writer.
constexpr std::size_t kHashRecordsPerBlock = 1024;
constexpr std::size_t kBlockRecordFixedSize = 16;
constexpr std::size_t kBlockListHeaderSize = 6;

struct BlockInfo {
  Crypto::Hash hash;
  // Where the block's 'm' chunk starts; 0 for a block kept by a store.
  long long position = 0;
};

struct StreamInfo {
  // Just past the last byte written, holes included.
  long long length = 0;
  // By offset in the stream; all-zero blocks and holes have no entry.
  std::map<long long, BlockInfo> blocks;
};

using StreamName = std::vector<unsigned char>;
// Byte order of the names, shorter first on a common prefix: the order
// std::less gives vectors of bytes, without its three-way compare, whose
// inlined memcmp GCC 12 at -O3 takes for a read of unbounded length.
struct StreamNameLess {
  bool operator()(const StreamName& a, const StreamName& b) const noexcept {
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    if (common != 0)
      if (const int order = std::memcmp(a.data(), b.data(), common)) return order < 0;
    return a.size() < b.size();
  }
};
using StreamMap = std::map<StreamName, StreamInfo, StreamNameLess>;
using RawBlock = std::unique_ptr<file_backup_raw_data_factory::raw_data>;
using RawBlockList = std::list<RawBlock>;

struct ChunkData {
  char id = 0;
  // Empty when the content was not cut into blocks.
  StreamMap streams;
  // Cached bytes that are not block data, in order.
  RawBlockList buffers;
  // More cached bytes after the buffers (filled by the reading side).
  std::vector<unsigned char> bytes;
};

// The algorithm and digest length of a chunk's blocks: those of the first
// block of the first stream that has any; 7 and 0 without blocks.
void BlockListHashKind(const StreamMap& streams, std::uint8_t& algorithm, std::uint8_t& length);

// Whether `streams` fits the format: at most 65,535 streams, names of at
// most 65,535 bytes, at most 4,294,967,295 blocks per stream and one digest
// kind (algorithm and length) over all blocks. Otherwise 0x4001F: the u16
// and u32 counters would wrap into a list no reader can parse.
[[nodiscard]] Common::Error CheckBlockListLimits(const StreamMap& streams);

// Every stream a list describes is shorter.
constexpr long long kMaxBlockStreamBytes = 1LL << 62;

struct BlockListRules {
  // The streams alone; the tail stays unread.
  bool headersOnly = false;
  // Tail bytes held at most; more is 0x4000D.
  std::size_t tailLimit = SIZE_MAX;
  // As the writer makes them: unique stream names, block offsets ascending
  // below the stream's size, and a format other than 1 is 0x4000D too.
  bool strict = false;
};

// The one reader of 'l' content: from `in` into `out` (its cached bytes go
// to `out.bytes`), streaming, so nothing is sized from a count before the
// bytes it describes have come. The content is outside input: a format
// other than 1 is 0x4000E; an algorithm outside 0 to 6 (or 7 with a length
// or blocks), a hash length other than the algorithm's digest length, a
// list cut short or failing to read (the file's error as cause), a stream
// size outside [0, 2^62), a block offset outside [0, size] or a negative
// position are 0x4000D. Without `strict`, two records of one name fill one
// stream and two blocks at one offset leave the later one.
[[nodiscard]] Common::Error ParseBlockList(i_file& in, ChunkData& out, const BlockListRules& rules);

// ParseBlockList of an 'l' content in memory with the strict rules, every
// refusal 0x4000D; `out` changes only on success.
[[nodiscard]] Common::Error DecodeBlockList(const unsigned char* data, std::size_t size, ChunkData& out);

// Each function takes a chunk writer's error out of it (leaving it empty)
// into `err` and answers false on the first failure.

// Writes the blocks in order, taking each out of the list first; the blocks
// not yet written stay listed on failure.
bool WriteBuffers(FileWriter& w, RawBlockList& buffers, Common::Error& err);
// The block count, then the block records, up to 1,024 to a data block.
bool FlushHashes(FileWriter& w, const std::map<long long, BlockInfo>& blocks, Common::Error& err);
// The stream count, then the stream records.
bool FlushStreams(FileWriter& w, const StreamMap& streams, Common::Error& err);

// `data` as one 'l' chunk; its buffers are consumed. A null setter is an
// unarmed one. Lists beyond the format's limits are refused (0x4001F)
// before the chunk is created.
bool WriteChunkWithBlocks(Writer* w, ChunkData& data, const OffsetSetter* setter, Common::Error& err);
// `data` as one plain chunk under its own id; its buffers are consumed.
bool WriteSimpleCachedChunk(Writer* w, ChunkData& data, const OffsetSetter* setter, Common::Error& err);
// An empty chunk of `id`.
bool WriteSignalChunk(Writer* w, char id, const OffsetSetter& setter, Common::Error& err);

}  // namespace Archive
