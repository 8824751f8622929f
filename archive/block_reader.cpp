#include "archive/block_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/errors.h"
#include "archive/hash_item_cache.h"
#include "archive/hash_to_data.h"
#include "archive/layout.h"
#include "archive/read_cache.h"
#include "archive/reader.h"
#include "backup/crypt/hash.h"
#include "common/endian.h"
#include "common/text_table.h"
#include "file/backup/chunk_records.h"
#include "file/file_backup_stream.h"
#include "file/file_error.h"

namespace Archive {

namespace block_reader_cpp { namespace {

constexpr char kChunkBlockList = 'l';
constexpr char kChunkBlockData = 'm';
constexpr std::uint32_t kNtAlternateData = 4;
// A sparse block's header as the tail keeps it: the header and the offset.
constexpr long long kSparseHeaderBytes =
    static_cast<long long>(FileBackup::kWin32StreamHeaderSize + FileBackup::kWin32SparseOffsetSize);
// Hashes queued ahead of the reads.
constexpr std::size_t kHashBatch = 16;

// Damage of the item's stream tail, whose item the restore names.
Common::Error TailDamage(unsigned long long location, std::string_view reason) {
  return Damage(location, "stream tail", reason);
}

Common::Error BlockReadError(unsigned long long location) {
  return Common::Error(location, File::kReadError, TEXT_FILE_READ_ERROR);
}

Common::Error BlockInvalidUsage(unsigned long long location) {
  return Common::Error(location, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
}

// Lets a chunk of `reader` go without inflating what is left of it.
void Abandon(Reader* reader, std::unique_ptr<ri_file>& chunk) {
  if (auto* impl = dynamic_cast<ReaderImpl*>(reader); impl && impl->CurrentStream() == chunk.get())
    impl->AbandonStream();
  chunk.reset();
}

// The reader's error taken as the cause of `top`.
Common::Error WithReaderCause(Common::Error top, Reader& reader) {
  if (reader.IsErrorPending()) top.AddSuberror(reader.GetError());
  return top;
}

} }  // namespace block_reader_cpp

bool IsDataChunk(char id) {
  return static_cast<unsigned char>(id) <= kLastStreamChunk || id == block_reader_cpp::kChunkBlockList;
}

bool LoadBuffer(ri_file* file, std::vector<unsigned char>& out, Common::Error& error, std::size_t limit) {
  unsigned char step[4096];
  for (;;) {
    unsigned long got = 0;
    file->Read(step, sizeof step, got);
    if (file->IsErrorPending()) {
      error = file->GetError();
      return false;
    }
    if (got > limit || out.size() > limit - got) {
      error = Damage(COMMON_LOCATION, "chunk", "it holds more than the " + std::to_string(limit) + " bytes allowed here");
      return false;
    }
    out.insert(out.end(), step, step + got);
    if (got < sizeof step) return true;
  }
}

Common::Error ReadBlockMapChunk(ri_file* chunk, ChunkData& out, bool headersOnly, std::size_t tailLimit) {
  out.streams.clear();
  out.bytes.clear();
  if (chunk == nullptr) return block_reader_cpp::BlockInvalidUsage(COMMON_LOCATION);
  BlockListRules rules;
  rules.headersOnly = headersOnly;
  rules.tailLimit = tailLimit;
  return ParseBlockList(*chunk, out, rules);
}

Common::Error ReadBlockItem(Reader* reader, std::list<ChunkData>& out, bool headersOnly, bool nodeStartRead) {
  if (reader == nullptr) return block_reader_cpp::BlockInvalidUsage(COMMON_LOCATION);
  char id = 0;
  std::unique_ptr<ri_file> chunk;
  if (!nodeStartRead) {
    chunk.reset(reader->NextChunk(id));
    if (!chunk || id != kChunkNodeStart || reader->IsErrorPending()) {
      chunk.reset();
      return block_reader_cpp::WithReaderCause(block_reader_cpp::BlockInvalidUsage(COMMON_LOCATION), *reader);
    }
  }
  std::size_t held = 0;
  for (;;) {
    if (chunk && id != kChunkNodeStart) {
      const std::size_t room = std::min(kMaxHeldChunkBytes, kMaxHeldItemBytes - held);
      if (id == block_reader_cpp::kChunkBlockList) {
        ChunkData& data = out.emplace_back();
        Common::Error err = ReadBlockMapChunk(chunk.get(), data, headersOnly, room);
        if (err.Failed()) {
          block_reader_cpp::Abandon(reader, chunk);
          return err;
        }
        held += data.bytes.size();
      } else if (!headersOnly) {
        ChunkData& data = out.emplace_back();
        data.id = id;
        Common::Error err;
        if (!LoadBuffer(chunk.get(), data.bytes, err, room)) {
          block_reader_cpp::Abandon(reader, chunk);
          return err;
        }
        held += data.bytes.size();
      }
    }
    chunk.reset(reader->NextChunk(id));
    if (!chunk || reader->IsErrorPending()) {
      chunk.reset();
      return block_reader_cpp::WithReaderCause(block_reader_cpp::BlockInvalidUsage(COMMON_LOCATION), *reader);
    }
    if (!IsDataChunk(id)) {
      // Closing the chunk that ended the item checks it; its failure is no
      // part of the item.
      chunk.reset();
      reader->ClearError();
      return Common::Error();
    }
  }
}

// ---------------------------------------------------------------------------
// DataReaderByBlocks

DataReaderByBlocks::DataReaderByBlocks(CachedFile* cache, const ComplexOffset& offset,
                                       HashToDataProcessor* processor, bool strict)
    : DataReader(cache, offset), m_processor(processor), m_strict(strict), m_current(m_chunks.end()) {
  if (IsErrorPending()) return;
  Common::Error err = ReadBlockItem(GetMasterInput(), m_chunks, false, true);
  if (err.Failed()) {
    SetError(std::move(err));
    return;
  }
  m_built = true;
  m_current = m_chunks.begin();
}

DataReaderByBlocks::~DataReaderByBlocks() = default;

void DataReaderByBlocks::Rewind() { m_current = IsErrorPending() || !m_built ? m_chunks.end() : m_chunks.begin(); }

void DataReaderByBlocks::SetItemRestorerCallback(ItemRestorerCallback* callback) {
  // Every block of a deduplicated item comes by hash: the archive is not
  // read again for it.
  if (m_processor) DropMasterInput();
  DataReader::SetItemRestorerCallback(callback);
}

ri_file* DataReaderByBlocks::FilteredNextChunk(char& id) {
  if (!m_built) return nullptr;
  if (m_current == m_chunks.begin() && GetItemRestorerCallback())
    GetItemRestorerCallback()->EndProcessItem(PeekError());
  if (m_current == m_chunks.end()) return nullptr;
  ChunkData& chunk = *m_current;
  id = chunk.id;
  if (id == FileBackup::kChunkTimes) {
    if (chunk.bytes.size() < FileBackup::kTimesSize) {
      SetError(block_reader_cpp::BlockReadError(COMMON_LOCATION));
      return nullptr;
    }
    const FileBackup::Times times = FileBackup::Times::DecodeFrom(chunk.bytes.data());
    m_times = {times.modification, times.creation};
  } else if (id == FileBackup::kChunkInodeFlags) {
    if (chunk.bytes.size() < 4) {
      SetError(block_reader_cpp::BlockReadError(COMMON_LOCATION));
      return nullptr;
    }
    m_inodeFlags = Common::LoadLE32(chunk.bytes.data());
  }
  ++m_current;
  if (!chunk.streams.empty()) {
    if (id == FileBackup::kChunkWin32Stream) return new NtStreamBlocksReader(this, chunk);
    return new DataStreamBlocksReader(this, chunk.streams.begin()->second);
  }
  return new buf_ifile<unsigned char>(chunk.bytes.data(), static_cast<long long>(chunk.bytes.size()));
}

// ---------------------------------------------------------------------------
// ItemWrapper

ItemWrapper::ItemWrapper(std::shared_ptr<RaderidaVedavid::Item> item)
    : buf_ifile<unsigned char>(item->data.Data(), static_cast<long long>(item->data.Size())),
      m_item(std::move(item)),
      m_size(static_cast<long long>(m_item->data.Size())) {}

// ---------------------------------------------------------------------------
// DataStreamBlocksReader

DataStreamBlocksReader::DataStreamBlocksReader(DataReaderByBlocks* owner, const StreamInfo& stream)
    : m_owner(owner),
      m_strict(owner->GetErrorOnUnprocessedHashChunk()),
      m_processor(owner->GetHashToDataProcessor()),
      m_blocks(stream.blocks),
      m_size(stream.length),
      m_current(stream.blocks.end()),
      m_decompressor(ZlibStrategy::kZlibBlockData),
      m_nextHash(stream.blocks.end()) {
  if (!m_processor) return;
  m_cache = m_processor->GetAsyncHashItemCachePool().AllocateAsyncHashItemCache();
  if (!m_cache) return;
  InitializeHashCache(m_blocks.begin());
  EnqueueMoreHashes();
}

DataStreamBlocksReader::~DataStreamBlocksReader() {
  DropBlockReader();
  if (m_cache) m_processor->GetAsyncHashItemCachePool().ReleaseAsyncHashItemCache(std::move(m_cache));
}

void DataStreamBlocksReader::FillByZero(unsigned char*& buffer, unsigned long& remaining, unsigned long& got,
                                        unsigned long count) {
  std::memset(buffer, 0, count);
  buffer += count;
  m_position += static_cast<long long>(count);
  got += count;
  remaining -= count;
}

bool DataStreamBlocksReader::BlockReaderUsable() const {
  if (!m_blockReader) return false;
  const auto* stream = dynamic_cast<const ChunkReader*>(m_blockReader.get());
  return stream == nullptr || !stream->IsClosed();
}

void DataStreamBlocksReader::Read(void* out, unsigned long length, unsigned long& got) {
  got = 0;
  if (IsErrorPending() || length == 0 || m_position < 0 || m_position >= m_size) return;
  if (m_processor && !m_cache) {
    // Nothing can fetch this item's blocks.
    SetError(block_reader_cpp::BlockReadError(COMMON_LOCATION).AddSuberror(MakeError(COMMON_LOCATION, kItemDataUnavailable)));
    return;
  }
  auto* buffer = static_cast<unsigned char*>(out);
  unsigned long remaining =
      static_cast<unsigned long>(std::min<long long>(static_cast<long long>(length), m_size - m_position));
  if (m_blocks.empty()) {
    FillByZero(buffer, remaining, got, remaining);
    return;
  }
  auto taken = m_blocks.lower_bound(m_position);
  if (taken == m_blocks.end()) {
    taken = std::prev(m_blocks.end());
  } else if (taken->first == m_position) {
  } else if (taken == m_blocks.begin()) {
    const long long gap = taken->first - m_position;
    FillByZero(buffer, remaining, got,
               static_cast<unsigned long>(std::min<long long>(gap, static_cast<long long>(remaining))));
  } else {
    --taken;
  }
  while (remaining != 0) {
    if (taken == m_blocks.end()) return;
    if (!BlockReaderUsable() || taken != m_current) {
      if (!FillCurrentReader(taken)) return;
    }
    m_blockReader->Seek(m_position - taken->first);
    if (m_blockReader->IsErrorPending()) {
      SetError(m_blockReader->GetError());
      DropBlockReader();
      return;
    }
    ++taken;
    const long long end = taken == m_blocks.end() ? m_size : taken->first;
    const unsigned long k =
        static_cast<unsigned long>(std::min<long long>(end - m_position, static_cast<long long>(remaining)));
    if (k == 0) continue;
    unsigned long read = 0;
    m_blockReader->Read(buffer, k, read);
    if (m_blockReader->IsErrorPending()) {
      SetError(m_blockReader->GetError());
      DropBlockReader();
      return;
    }
    buffer += read;
    m_position += static_cast<long long>(read);
    got += read;
    remaining -= read;
    // The block's stored data ends before the next block begins.
    if (read < k) FillByZero(buffer, remaining, got, k - read);
  }
}

long long DataStreamBlocksReader::Seek(long long position) {
  if (IsErrorPending()) return 0;
  if (position == m_position) return m_position;
  m_position = position;
  if (m_blockReader) {
    if (m_current == m_blocks.end() || position < m_current->first) {
      DropBlockReader();
    } else {
      m_blockReader->Seek(position - m_current->first);
      if (m_blockReader->IsErrorPending()) DropBlockReader();
    }
  }
  return m_position;
}

long long DataStreamBlocksReader::SeekRel(long long distance) { return Seek(WrappingAdd(m_position, distance)); }

long long DataStreamBlocksReader::SeekEnd(long long distance) { return Seek(WrappingAdd(m_size, distance)); }

long long DataStreamBlocksReader::Size() { return IsErrorPending() ? 0 : m_size; }

void DataStreamBlocksReader::DropBlockReader() {
  // The rest of a block's 'm' is never needed: it is let go, not inflated.
  if (m_blockReader && !m_processor) block_reader_cpp::Abandon(m_owner->GetMasterInput(), m_blockReader);
  m_blockReader.reset();
}

bool DataStreamBlocksReader::FillCurrentReader(BlockMap::const_iterator block) {
  DropBlockReader();
  m_current = block;
  if (m_processor) return CreateDedupReader(block);
  return CreateInputStreamReader(block->second.position);
}

bool DataStreamBlocksReader::CreateInputStreamReader(long long position) {
  Reader* master = m_owner->GetMasterInput();
  if (master == nullptr) {
    SetError(block_reader_cpp::BlockInvalidUsage(COMMON_LOCATION));
    return false;
  }
  master->ClearError();
  master->Seek(ComplexOffset(position, 0));
  // A position outside the archive, or anything but an 'm' there, is no
  // block of this item.
  if (master->IsErrorPending()) {
    SetError(DamageAt(COMMON_LOCATION, *master, position, "block", "it lies outside the archive", master->GetError()));
    return false;
  }
  char id = 0;
  m_blockReader.reset(master->NextChunk(id));
  if (!m_blockReader || id != block_reader_cpp::kChunkBlockData || master->IsErrorPending()) {
    const bool found = m_blockReader != nullptr;
    DropBlockReader();
    char reason[64];
    if (found)
      std::snprintf(reason, sizeof reason, "id 0x%02x where a block of the item should be", static_cast<unsigned char>(id));
    else
      std::snprintf(reason, sizeof reason, "no chunk where a block of the item should be");
    SetError(DamageAt(COMMON_LOCATION, *master, position, "block", reason,
                      master->IsErrorPending() ? master->GetError() : Common::Error()));
    return false;
  }
  if (m_blockReader->IsErrorPending()) {
    SetError(DamageAt(COMMON_LOCATION, *master, position, "block", "its chunk does not read", m_blockReader->GetError()));
    DropBlockReader();
    return false;
  }
  return true;
}

bool DataStreamBlocksReader::CreateDedupReader(BlockMap::const_iterator block) {
  std::shared_ptr<RaderidaVedavid::Item> item;
  Common::Error err = m_cache->GetHashItem(block->second.hash, item);
  if (err.Failed() && err.Contains(File::kSeekError)) {
    // Asked out of queue order, as after a seek: the queue restarts here.
    InitializeHashCache(block);
    EnqueueMoreHashes();
    item.reset();
    err = m_cache->GetHashItem(block->second.hash, item);
  }
  bool empty = !item;
  if (item) {
    // Another item thread may be inflating it in place.
    Common::ScopedLock<Mutex> lock(item->unpackLock);
    empty = item->data.Empty();
  }
  if (err.Failed() || empty) {
    if (m_strict) {
      SetError(block_reader_cpp::BlockReadError(COMMON_LOCATION).AddSuberror(err));
      return false;
    }
    return CreateEmptyReader();
  }
  EnqueueMoreHashes();
  if (!UnpackItem(*item)) return false;
  m_blockReader = std::make_unique<ItemWrapper>(std::move(item));
  return true;
}

bool DataStreamBlocksReader::CreateEmptyReader() {
  m_blockReader = std::make_unique<buf_ifile<unsigned char>>(nullptr, 0);
  return true;
}

bool DataStreamBlocksReader::UnpackItem(RaderidaVedavid::Item& item) {
  // Up to eight item threads may hold the item: it is inflated once, by
  // whoever finds it packed under its lock.
  Common::ScopedLock<Mutex> lock(item.unpackLock);
  if (item.flag == 0) return true;
  SizedByteArray inflated(item.data.Allocator());
  m_decompressor.Reset();
  Common::Error err = m_decompressor.DecompressBlock(item.data, inflated);
  if (err.Failed()) {
    // Damaged, or more than a block: no stored block is either.
    SetError(Damage(COMMON_LOCATION, "block", "a stored block does not inflate to at most a block", err));
    return false;
  }
  item.size = static_cast<long long>(inflated.Size());
  item.data = std::move(inflated);
  item.flag = 0;
  return true;
}

void DataStreamBlocksReader::EnqueueMoreHashes() {
  if (m_cache->GetQueueSize() > block_reader_cpp::kHashBatch) return;
  std::vector<Crypto::Hash> batch;
  for (; m_nextHash != m_blocks.end() && batch.size() < block_reader_cpp::kHashBatch; ++m_nextHash)
    batch.push_back(m_nextHash->second.hash);
  if (!batch.empty()) m_cache->EnqueueHashes(batch);
}

void DataStreamBlocksReader::InitializeHashCache(BlockMap::const_iterator block) {
  m_cache->ResetState();
  m_nextHash = block;
}

// ---------------------------------------------------------------------------
// NtStreamBlocksReader

NtStreamBlocksReader::NtStreamBlocksReader(DataReaderByBlocks* owner, const ChunkData& chunk)
    : m_owner(owner), m_streams(chunk.streams), m_tail(chunk.bytes) {
  ParseBuffer();
}

NtStreamBlocksReader::~NtStreamBlocksReader() { m_dataReader.reset(); }

void NtStreamBlocksReader::ParseBuffer() {
  const std::size_t end = m_tail.size();
  std::size_t cursor = 0;
  // The data stream the sparse blocks that follow belong to.
  const StreamInfo* sparseStream = nullptr;
  bool inSparse = false;
  // Adds a piece of `bytes` at the size, refusing a total beyond the bound.
  auto grow = [this](unsigned long long bytes) {
    if (bytes >= static_cast<unsigned long long>(kMaxStreamBytes - m_size)) {
      SetError(block_reader_cpp::TailDamage(COMMON_LOCATION, "its streams add up to more than any stream may hold"));
      return false;
    }
    m_size += static_cast<long long>(bytes);
    return true;
  };
  while (cursor < end) {
    const std::size_t left = end - cursor;
    if (left < FileBackup::kWin32StreamHeaderSize) {
      SetError(block_reader_cpp::BlockReadError(COMMON_LOCATION));
      return;
    }
    unsigned char raw[FileBackup::kWin32StreamHeaderSize];
    std::memcpy(raw, m_tail.data() + cursor, sizeof raw);
    const FileBackup::Win32StreamHeader header = FileBackup::Win32StreamHeader::DecodeFrom(raw);
    if (header.id == FileBackup::kWin32StreamSparseBlock && !inSparse && header.nameSize == 0) {
      // Sparse blocks with no stream header before them (as the file
      // systems' own readers and the file road write a file with holes)
      // are the unnamed data stream's.
      const auto found = m_streams.find(StreamName());
      sparseStream = found == m_streams.end() ? nullptr : &found->second;
      inSparse = true;
    }
    if (header.id == FileBackup::kWin32StreamSparseBlock && inSparse) {
      // A sparse block: its header and offset from the tail, its data from
      // the stream at that offset.
      if (left < static_cast<std::size_t>(block_reader_cpp::kSparseHeaderBytes)) {
        SetError(block_reader_cpp::BlockReadError(COMMON_LOCATION));
        return;
      }
      const long long offset = static_cast<long long>(
          Common::LoadLE64(m_tail.data() + cursor + FileBackup::kWin32StreamHeaderSize));
      const long long streamSize = sparseStream ? sparseStream->length : 0;
      // An empty block only states the file's length (a hole at its end):
      // it may lie past the stream's last data.
      const bool empty = header.size == FileBackup::kWin32SparseOffsetSize;
      if (header.size < FileBackup::kWin32SparseOffsetSize || offset < 0 ||
          offset >= kMaxStreamBytes || (!empty && offset > streamSize) ||
          (!empty && header.size - FileBackup::kWin32SparseOffsetSize > static_cast<unsigned long long>(streamSize - offset))) {
        char reason[128];
        std::snprintf(reason, sizeof reason, "a sparse block of %llu bytes at %lld, in a stream of %lld",
                      static_cast<unsigned long long>(header.size), offset, streamSize);
        SetError(block_reader_cpp::TailDamage(COMMON_LOCATION, reason));
        return;
      }
      const long long at = m_size;
      if (!grow(FileBackup::kWin32StreamHeaderSize + header.size)) return;
      TargetFileInfo& piece = m_layout[at];
      piece.headerLength = block_reader_cpp::kSparseHeaderBytes;
      piece.header = cursor;
      piece.stream = header.size > FileBackup::kWin32SparseOffsetSize ? sparseStream : nullptr;
      piece.streamOffset = offset;
      cursor += static_cast<std::size_t>(block_reader_cpp::kSparseHeaderBytes);
      continue;
    }
    inSparse = false;
    const std::size_t afterHeader = left - FileBackup::kWin32StreamHeaderSize;
    if (header.nameSize > afterHeader) {
      SetError(block_reader_cpp::BlockReadError(COMMON_LOCATION));
      return;
    }
    const std::size_t nameAt = cursor + FileBackup::kWin32StreamHeaderSize;
    const std::size_t afterName = nameAt + header.nameSize;
    const long long headerLength = static_cast<long long>(FileBackup::kWin32StreamHeaderSize + header.nameSize);
    if (header.id == FileBackup::kWin32StreamData || header.id == block_reader_cpp::kNtAlternateData) {
      const StreamName name(m_tail.begin() + static_cast<std::ptrdiff_t>(nameAt),
                            m_tail.begin() + static_cast<std::ptrdiff_t>(afterName));
      const auto found = m_streams.find(name);
      const StreamInfo* stream = found == m_streams.end() ? nullptr : &found->second;
      const long long streamSize = stream ? stream->length : 0;
      const long long at = m_size;
      if (header.attributes & FileBackup::kWin32StreamAttributeSparse) {
        // The stream's own header carries no range: its data is all in the
        // sparse blocks after it, and a size here would have no source.
        if (header.size != 0) {
          SetError(block_reader_cpp::TailDamage(COMMON_LOCATION, "a sparse stream's header with a size of its own"));
          return;
        }
        if (!grow(static_cast<unsigned long long>(headerLength))) return;
        TargetFileInfo& piece = m_layout[at];
        piece.headerLength = headerLength;
        piece.header = cursor;
      } else {
        if (header.size > static_cast<unsigned long long>(streamSize)) {
          char reason[128];
          std::snprintf(reason, sizeof reason, "a stream header of %llu bytes for a stream of %lld",
                        static_cast<unsigned long long>(header.size), streamSize);
          SetError(block_reader_cpp::TailDamage(COMMON_LOCATION, reason));
          return;
        }
        if (!grow(static_cast<unsigned long long>(headerLength) + header.size)) return;
        TargetFileInfo& piece = m_layout[at];
        piece.headerLength = headerLength;
        piece.header = cursor;
        piece.stream = header.size != 0 ? stream : nullptr;
        piece.streamOffset = 0;
      }
      // Sparse blocks after a data stream's header extend that stream.
      inSparse = true;
      sparseStream = stream;
      cursor = afterName;
      continue;
    }
    // Any other record is in the tail whole; a size no stream can have is
    // damage, one that merely runs past the tail a cut.
    const long long at = m_size;
    if (header.size >= static_cast<unsigned long long>(kMaxStreamBytes) ||
        static_cast<unsigned long long>(headerLength) + header.size >=
            static_cast<unsigned long long>(kMaxStreamBytes - m_size)) {
      char reason[96];
      std::snprintf(reason, sizeof reason, "a record of %llu bytes", static_cast<unsigned long long>(header.size));
      SetError(block_reader_cpp::TailDamage(COMMON_LOCATION, reason));
      return;
    }
    if (header.size > end - afterName) {
      SetError(block_reader_cpp::BlockReadError(COMMON_LOCATION));
      return;
    }
    if (!grow(static_cast<unsigned long long>(headerLength) + header.size)) return;
    TargetFileInfo& piece = m_layout[at];
    piece.headerLength = headerLength + static_cast<long long>(header.size);
    piece.header = cursor;
    cursor = afterName + static_cast<std::size_t>(header.size);
  }
}

void NtStreamBlocksReader::Read(void* out, unsigned long length, unsigned long& got) {
  got = 0;
  if (m_position < 0 || m_position >= m_size || m_layout.empty()) return;
  auto* buffer = static_cast<unsigned char*>(out);
  unsigned long remaining =
      static_cast<unsigned long>(std::min<long long>(static_cast<long long>(length), m_size - m_position));
  auto piece = m_layout.upper_bound(m_position);
  if (piece == m_layout.begin()) return;
  --piece;
  for (; piece != m_layout.end() && remaining != 0; ++piece) {
    const TargetFileInfo& info = piece->second;
    long long d = m_position - piece->first;
    if (d < info.headerLength) {
      const unsigned long n =
          static_cast<unsigned long>(std::min<long long>(info.headerLength - d, static_cast<long long>(remaining)));
      std::memcpy(buffer, m_tail.data() + info.header + static_cast<std::size_t>(d), n);
      buffer += n;
      m_position += static_cast<long long>(n);
      got += n;
      remaining -= n;
      if (remaining == 0) return;
      d += static_cast<long long>(n);
    }
    const auto next = std::next(piece);
    const long long pieceEnd = next == m_layout.end() ? m_size : next->first;
    if (m_position >= pieceEnd) continue;
    const unsigned long want =
        static_cast<unsigned long>(std::min<long long>(pieceEnd - m_position, static_cast<long long>(remaining)));
    unsigned long came = 0;
    if (info.stream) {
      if (info.stream != m_currentStream || !m_dataReader) {
        m_dataReader = std::make_unique<DataStreamBlocksReader>(m_owner, *info.stream);
        m_currentStream = info.stream;
      }
      m_dataReader->Seek(d - info.headerLength + info.streamOffset);
      m_dataReader->Read(buffer, want, came);
    }
    if (!info.stream || m_dataReader->IsErrorPending() || came < want) {
      Common::Error err = block_reader_cpp::BlockReadError(COMMON_LOCATION);
      if (info.stream && m_dataReader->IsErrorPending()) err.AddSuberror(m_dataReader->GetError());
      SetError(std::move(err));
      got += came;
      m_position += static_cast<long long>(came);
      return;
    }
    buffer += came;
    m_position += static_cast<long long>(came);
    got += came;
    remaining -= came;
  }
}

}  // namespace Archive
