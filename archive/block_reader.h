#pragma once

// Reading back an item stored by blocks. Behind its node-start chunk the
// item keeps its per-file stream chunks either plain (attributes, times,
// inode flags) or as block lists 'l' (its data, its NT backup stream) whose
// streams name blocks kept as 'm' chunks elsewhere in the archive or, for a
// deduplicated item, in a store by digest.
//
// ReadBlockItem gathers the item's chunks into memory (the lists and the
// small chunks; never block content) for DataReaderByBlocks, which hands
// them out one by one: a list's stream as a DataStreamBlocksReader, which
// opens the block under the read position and reads zeros where no block
// data is; an NT backup stream as an NtStreamBlocksReader, which puts the
// headers kept in the list's tail and the bodies kept in its streams back
// together byte for byte.
//
// Everything read here is outside input: counts, sizes, offsets and
// positions are checked before they are used, and what is held per chunk
// and per item is bounded. Readers never throw; a failure stays in the
// object and it delivers nothing more.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "archive/block_list.h"
#include "archive/compressor.h"
#include "archive/data_reader.h"
#include "archive/dedup_store.h"
#include "file/buffered_file.h"

namespace Archive {

class AsyncHashItemCache;

// Tail or plain-chunk bytes held for one chunk and for one whole item;
// beyond them the item is refused as damaged (the writer keeps file data
// in blocks, so nothing real comes near).
constexpr std::size_t kMaxHeldChunkBytes = std::size_t{16} << 20;
constexpr std::size_t kMaxHeldItemBytes = std::size_t{64} << 20;
// Every stream, rebuilt or stored, is shorter.
constexpr long long kMaxStreamBytes = kMaxBlockStreamBytes;

// Per-file stream chunks (ids up to 0x63) and block lists belong to an
// item's data; anything else ends it.
bool IsDataChunk(char id);

// Appends the rest of `file` to `out` in reads of 4,096 bytes. False with
// the file's error moved into `error`, or with 0x4000D when more than
// `limit` bytes would be held.
bool LoadBuffer(ri_file* file, std::vector<unsigned char>& out, Common::Error& error,
                std::size_t limit = kMaxHeldChunkBytes);

// Parses one 'l' content from `chunk` into `out` (streams and tail; the
// tail is skipped with `headersOnly`) with ParseBlockList's rules: a
// format other than 1 is 0x4000E; a list cut short or failing to read, a
// hash length other than the algorithm's digest length (0 with algorithm
// 7, which has no blocks), a stream size outside [0, 2^62), a block offset
// outside [0, size], a negative position or a tail beyond `tailLimit` are
// 0x4000D. Two records of one name fill one stream; two blocks at one
// offset leave the later one.
[[nodiscard]] Common::Error ReadBlockMapChunk(ri_file* chunk, ChunkData& out, bool headersOnly,
                                              std::size_t tailLimit = kMaxHeldChunkBytes);

// Appends one ChunkData per chunk of the item the reader stands on (after
// its 'f' when `nodeStartRead`), up to the first chunk that is no data
// chunk, which is read and released. With `headersOnly` plain chunks are
// skipped and lists come without tails. No 'f', a reader failure or the
// end of the archive inside the item: 0x4001F with the reader's error as
// cause. More than 64 MiB of tails and plain chunks: 0x4000D. Entries
// appended before a failure stay.
[[nodiscard]] Common::Error ReadBlockItem(Reader* reader, std::list<ChunkData>& out, bool headersOnly,
                                          bool nodeStartRead);

class DataReaderByBlocks final : public DataReader {
 public:
  // Reads the whole item at once. `processor` (not owned) only for a
  // deduplicated item; `strict`: data that cannot be fetched by its hash is
  // an error, not zeros.
  DataReaderByBlocks(CachedFile* cache, const ComplexOffset& offset, HashToDataProcessor* processor, bool strict);
  ~DataReaderByBlocks() override;

  // Back to the first chunk (to the end after a failure).
  void Rewind() override;
  // A deduplicated item needs the archive no more: its chunk reader goes.
  void SetItemRestorerCallback(ItemRestorerCallback* callback) override;
  // The item callback hears before the first chunk that the archive is
  // free. Times (kind 5) under 16 bytes and inode flags (kind 8) under 4:
  // 0x40001. A list with streams comes as a stream reader (kind 2: the
  // whole NT backup stream), other chunks as their bytes in memory.
  ri_file* FilteredNextChunk(char& id) override;

  HashToDataProcessor* GetHashToDataProcessor() const noexcept { return m_processor; }
  bool GetErrorOnUnprocessedHashChunk() const noexcept { return m_strict; }
  const std::list<ChunkData>& Chunks() const noexcept { return m_chunks; }
  std::list<ChunkData>& Chunks() noexcept { return m_chunks; }

 private:
  HashToDataProcessor* m_processor;
  bool m_strict;
  std::list<ChunkData> m_chunks;
  std::list<ChunkData>::iterator m_current;
  bool m_built = false;
};

// One stored block as an input file; the reference keeps its bytes alive.
class ItemWrapper final : public buf_ifile<unsigned char> {
 public:
  // `item` must be unpacked, and stay so.
  explicit ItemWrapper(std::shared_ptr<RaderidaVedavid::Item> item);
  long long Size() override { return m_size; }

 private:
  std::shared_ptr<RaderidaVedavid::Item> m_item;
  long long m_size;
};

// One named stream of a list as a random-access file of the stream's size.
class DataStreamBlocksReader final : public ri_file {
 public:
  // `stream` is the owner's and must outlive the reader, as the owner must.
  DataStreamBlocksReader(DataReaderByBlocks* owner, const StreamInfo& stream);
  // The hash item cache goes back to the processor's pool.
  ~DataStreamBlocksReader() override;

  // Cut at the size; zeros before the first block, in holes and after a
  // block's stored data. A block that cannot be opened: 0x4000D (its 'm' is
  // missing, foreign or outside the archive), or for a deduplicated item
  // 0x40001 when strict (zeros otherwise); a deduplicated item without a
  // hash item cache fails every read with 0x40001.
  void Read(void* buffer, unsigned long length, unsigned long& got) override;
  using i_file::Read;
  long long Seek(long long position) override;
  long long SeekRel(long long distance) override;
  long long SeekEnd(long long distance) override;
  long long Size() override;

 private:
  using BlockMap = std::map<long long, BlockInfo>;

  void FillByZero(unsigned char*& buffer, unsigned long& remaining, unsigned long& got, unsigned long count);
  void DropBlockReader();
  bool FillCurrentReader(BlockMap::const_iterator block);
  bool CreateInputStreamReader(long long position);
  bool CreateDedupReader(BlockMap::const_iterator block);
  bool CreateEmptyReader();
  bool UnpackItem(RaderidaVedavid::Item& item);
  void EnqueueMoreHashes();
  void InitializeHashCache(BlockMap::const_iterator block);
  // A chunk stream that a later chunk of the same reader closed must open
  // again.
  bool BlockReaderUsable() const;

  DataReaderByBlocks* m_owner;
  bool m_strict;
  HashToDataProcessor* m_processor;
  const BlockMap& m_blocks;
  long long m_position = 0;
  long long m_size;
  BlockMap::const_iterator m_current;
  std::unique_ptr<ri_file> m_blockReader;
  Decompressor m_decompressor;
  std::unique_ptr<AsyncHashItemCache> m_cache;
  BlockMap::const_iterator m_nextHash;
};

// A list's NT backup stream rebuilt: headers and other records from the
// tail, data bodies from the named streams.
class NtStreamBlocksReader final : public ri_file {
 public:
  // One piece of the rebuilt stream, from its key to the next piece's.
  struct TargetFileInfo {
    // Bytes that come from the tail, and where they start there.
    long long headerLength = 0;
    std::size_t header = 0;
    // The stream whose data follows; none: nothing follows.
    const StreamInfo* stream = nullptr;
    // Where in the stream that data starts (a sparse block's offset).
    long long streamOffset = 0;
  };

  // Parses the chunk's tail at once. A header, name or record cut by the
  // tail's end: 0x40001, with what came before readable. A data record
  // longer than its stream, a sparse block outside it, a sparse stream's
  // own header with a size, or a total of 2^62 or more: 0x4000D. Sparse
  // blocks (id 9) right after a data stream's records extend that stream,
  // as the writer stores them.
  NtStreamBlocksReader(DataReaderByBlocks* owner, const ChunkData& chunk);
  ~NtStreamBlocksReader() override;

  // Block data that cannot be read or comes short: 0x40001 with the
  // stream reader's error as cause.
  void Read(void* buffer, unsigned long length, unsigned long& got) override;
  using i_file::Read;
  long long Seek(long long position) override { return m_position = position; }
  long long SeekRel(long long distance) override { return m_position = WrappingAdd(m_position, distance); }
  long long SeekEnd(long long distance) override { return m_position = WrappingAdd(m_size, distance); }
  long long Size() override { return m_size; }

  const std::map<long long, TargetFileInfo>& Layout() const noexcept { return m_layout; }

 private:
  void ParseBuffer();

  DataReaderByBlocks* m_owner;
  const StreamMap& m_streams;
  const std::vector<unsigned char>& m_tail;
  long long m_size = 0;
  long long m_position = 0;
  std::map<long long, TargetFileInfo> m_layout;
  const StreamInfo* m_currentStream = nullptr;
  std::unique_ptr<DataStreamBlocksReader> m_dataReader;
};

}  // namespace Archive
