#include "archive/block_list.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace Archive {

namespace {

Common::Error BlockListInvalidUsage(unsigned long long location) {
  return Common::Error(location, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
}

// Takes the chunk writer's error into `err`; true when it held one.
bool BlockListTookError(FileWriter& w, Common::Error& err) {
  if (!w.IsErrorPending()) return false;
  err = w.GetError();
  return true;
}

bool BlockListWriteBytes(FileWriter& w, const void* data, std::size_t size, Common::Error& err) {
  RawBlock block = w.CreateRawData(size);
  if (!block || !block->Fits() || block->length < size) {
    if (block) w.TidyRawData(std::move(block));
    if (!BlockListTookError(w, err)) err = Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
    return false;
  }
  if (size != 0) std::memcpy(block->Data(), data, size);
  block->length = size;
  w.Write(std::move(block));
  return !BlockListTookError(w, err);
}

template <typename T>
bool BlockListWriteLE(FileWriter& w, T value, Common::Error& err) {
  unsigned char bytes[sizeof(T)];
  Common::StoreLE(bytes, sizeof(T), static_cast<std::uint64_t>(value));
  return BlockListWriteBytes(w, bytes, sizeof(T), err);
}

// Ends the chunk: the close result, then an error still held.
bool BlockListFinish(std::unique_ptr<FileWriter>& chunk, Common::Error& err) {
  err = chunk->Close();
  if (err.Failed()) return false;
  if (BlockListTookError(*chunk, err)) return false;
  chunk.reset();
  return true;
}

bool BlockListWriteBytesVector(FileWriter& w, const std::vector<unsigned char>& bytes, Common::Error& err) {
  if (bytes.empty()) return true;
  return BlockListWriteBytes(w, bytes.data(), bytes.size(), err);
}

}  // namespace

void BlockListHashKind(const StreamMap& streams, std::uint8_t& algorithm, std::uint8_t& length) {
  algorithm = kNoHashAlgorithm;
  length = 0;
  for (const auto& [name, stream] : streams) {
    if (stream.blocks.empty()) continue;
    const Crypto::Hash& hash = stream.blocks.begin()->second.hash;
    algorithm = static_cast<std::uint8_t>(hash.algorithm);
    length = static_cast<std::uint8_t>(hash.digest.size());
    return;
  }
}

Common::Error CheckBlockListLimits(const StreamMap& streams) {
  if (streams.size() > kMaxStreams) return BlockListInvalidUsage(COMMON_LOCATION);
  const Crypto::Hash* first = nullptr;
  for (const auto& [name, stream] : streams) {
    if (name.size() > kMaxStreamName) return BlockListInvalidUsage(COMMON_LOCATION);
    if (stream.blocks.size() > kMaxBlocksPerStream) return BlockListInvalidUsage(COMMON_LOCATION);
    for (const auto& [offset, block] : stream.blocks) {
      // One algorithm byte and one length byte describe every record.
      if (block.hash.algorithm < 0 || block.hash.algorithm >= Crypto::kHashAlgorithmCount ||
          block.hash.digest.size() > 0xFF)
        return BlockListInvalidUsage(COMMON_LOCATION);
      if (first == nullptr) {
        first = &block.hash;
      } else if (block.hash.algorithm != first->algorithm || block.hash.digest.size() != first->digest.size()) {
        return BlockListInvalidUsage(COMMON_LOCATION);
      }
    }
  }
  return Common::Error();
}

namespace {

Common::Error BlockListDamaged(unsigned long long location) {
  return Common::Error(location, File::kCorrupted, TEXT_FILE_CORRUPTED);
}

// A bounded cursor over the content.
class BlockListCursor {
 public:
  BlockListCursor(const unsigned char* data, std::size_t size) : m_data(data), m_size(size) {}
  std::size_t Left() const noexcept { return m_size - m_at; }
  bool Take(std::size_t n, const unsigned char*& p) {
    if (n > Left()) return false;
    p = m_data + m_at;
    m_at += n;
    return true;
  }
  template <typename T>
  bool Le(T& value) {
    const unsigned char* p = nullptr;
    if (!Take(sizeof(T), p)) return false;
    value = static_cast<T>(Common::LoadLE(p, sizeof(T)));
    return true;
  }

 private:
  const unsigned char* m_data;
  std::size_t m_size;
  std::size_t m_at = 0;
};

}  // namespace

Common::Error DecodeBlockList(const unsigned char* data, std::size_t size, ChunkData& out) {
  BlockListCursor in(data, size);
  std::uint8_t format = 0, id = 0, algorithm = 0, length = 0;
  std::uint16_t streams = 0;
  if (!in.Le(format) || !in.Le(id) || !in.Le(algorithm) || !in.Le(length) || !in.Le(streams))
    return BlockListDamaged(COMMON_LOCATION);
  if (format != kBlockListFormat) return BlockListDamaged(COMMON_LOCATION);
  const bool none = algorithm == kNoHashAlgorithm;
  if (none ? length != 0
           : algorithm >= Crypto::kHashAlgorithmCount ||
                 length != Crypto::DigestLength(static_cast<Crypto::HashAlgorithm>(algorithm)))
    return BlockListDamaged(COMMON_LOCATION);
  const std::size_t recordSize = kBlockRecordFixedSize + length;
  ChunkData parsed;
  parsed.id = static_cast<char>(id);
  for (std::uint16_t s = 0; s < streams; ++s) {
    std::uint16_t nameLength = 0;
    const unsigned char* name = nullptr;
    std::uint64_t streamLength = 0;
    std::uint32_t blocks = 0;
    if (!in.Le(nameLength) || !in.Take(nameLength, name) || !in.Le(streamLength) || !in.Le(blocks))
      return BlockListDamaged(COMMON_LOCATION);
    if (streamLength > static_cast<std::uint64_t>(INT64_MAX)) return BlockListDamaged(COMMON_LOCATION);
    if (blocks != 0 && none) return BlockListDamaged(COMMON_LOCATION);
    // The records must be there before the count sizes anything.
    if (static_cast<std::uint64_t>(blocks) * recordSize > in.Left()) return BlockListDamaged(COMMON_LOCATION);
    auto [it, fresh] = parsed.streams.try_emplace(StreamName(name, name + nameLength));
    if (!fresh) return BlockListDamaged(COMMON_LOCATION);  // keys are unique and ordered
    StreamInfo& stream = it->second;
    stream.length = static_cast<long long>(streamLength);
    long long last = -1;
    for (std::uint32_t b = 0; b < blocks; ++b) {
      std::uint64_t offset = 0, position = 0;
      const unsigned char* digest = nullptr;
      if (!in.Le(offset) || !in.Le(position) || !in.Take(length, digest)) return BlockListDamaged(COMMON_LOCATION);
      if (offset >= streamLength || static_cast<long long>(offset) <= last ||
          position > static_cast<std::uint64_t>(INT64_MAX))
        return BlockListDamaged(COMMON_LOCATION);
      last = static_cast<long long>(offset);
      BlockInfo& block = stream.blocks.emplace_hint(stream.blocks.end(), last, BlockInfo())->second;
      block.hash.algorithm = static_cast<Crypto::HashAlgorithm>(algorithm);
      block.hash.digest.assign(digest, digest + length);
      block.position = static_cast<long long>(position);
    }
  }
  const unsigned char* rest = nullptr;
  const std::size_t left = in.Left();
  if (!in.Take(left, rest)) return BlockListDamaged(COMMON_LOCATION);
  parsed.bytes.assign(rest, rest + left);
  out = std::move(parsed);
  return Common::Error();
}

bool WriteBuffers(FileWriter& w, RawBlockList& buffers, Common::Error& err) {
  while (!buffers.empty()) {
    RawBlock block = std::move(buffers.front());
    buffers.pop_front();
    w.Write(std::move(block));
    if (BlockListTookError(w, err)) return false;
  }
  return true;
}

bool FlushHashes(FileWriter& w, const std::map<long long, BlockInfo>& blocks, Common::Error& err) {
  // Callers that write streams by hand get the same refusal as a whole
  // list: a wrapped count or a record of another length is unreadable.
  if (blocks.size() > kMaxBlocksPerStream) {
    err = BlockListInvalidUsage(COMMON_LOCATION);
    return false;
  }
  if (!blocks.empty()) {
    const Crypto::Hash& first = blocks.begin()->second.hash;
    for (const auto& [offset, block] : blocks) {
      if (block.hash.algorithm != first.algorithm || block.hash.digest.size() != first.digest.size() ||
          block.hash.digest.size() > 0xFF) {
        err = BlockListInvalidUsage(COMMON_LOCATION);
        return false;
      }
    }
  }
  if (!BlockListWriteLE<std::uint32_t>(w, static_cast<std::uint32_t>(blocks.size()), err)) return false;
  if (blocks.empty()) return true;
  const std::size_t digestLength = blocks.begin()->second.hash.digest.size();
  const std::size_t recordSize = kBlockRecordFixedSize + digestLength;
  auto it = blocks.begin();
  std::size_t remaining = blocks.size();
  while (remaining != 0) {
    const std::size_t records = std::min(remaining, kHashRecordsPerBlock);
    const std::size_t size = records * recordSize;
    RawBlock block = w.CreateRawData(size);
    if (!block || !block->Fits() || block->length < size || w.IsErrorPending()) {
      if (block) w.TidyRawData(std::move(block));
      if (!BlockListTookError(w, err)) err = Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
      return false;
    }
    unsigned char* p = block->Data();
    for (std::size_t i = 0; i < records; ++i, ++it, p += recordSize) {
      Common::StoreLE64(p, static_cast<std::uint64_t>(it->first));
      Common::StoreLE64(p + 8, static_cast<std::uint64_t>(it->second.position));
      // Every digest has the first one's length (checked above).
      std::memcpy(p + kBlockRecordFixedSize, it->second.hash.digest.data(), digestLength);
    }
    block->length = size;
    w.Write(std::move(block));
    if (BlockListTookError(w, err)) return false;
    remaining -= records;
  }
  return true;
}

bool FlushStreams(FileWriter& w, const StreamMap& streams, Common::Error& err) {
  err = CheckBlockListLimits(streams);
  if (err.Failed()) return false;
  if (!BlockListWriteLE<std::uint16_t>(w, static_cast<std::uint16_t>(streams.size()), err)) return false;
  for (const auto& [name, stream] : streams) {
    if (!BlockListWriteLE<std::uint16_t>(w, static_cast<std::uint16_t>(name.size()), err)) return false;
    if (!name.empty() && !BlockListWriteBytes(w, name.data(), name.size(), err)) return false;
    if (!BlockListWriteLE<std::uint64_t>(w, static_cast<std::uint64_t>(stream.length), err)) return false;
    if (!FlushHashes(w, stream.blocks, err)) return false;
  }
  return true;
}

bool WriteChunkWithBlocks(Writer* w, ChunkData& data, const OffsetSetter* setter, Common::Error& err) {
  err = CheckBlockListLimits(data.streams);
  if (err.Failed()) return false;
  std::unique_ptr<FileWriter> chunk;
  err = w->CreateChunk(chunk, 'l', setter != nullptr ? *setter : OffsetSetter());
  if (err.Failed()) return false;
  if (!chunk) {
    err = BlockListInvalidUsage(COMMON_LOCATION);
    return false;
  }
  std::uint8_t algorithm = 0;
  std::uint8_t length = 0;
  BlockListHashKind(data.streams, algorithm, length);
  const unsigned char head[4] = {kBlockListFormat, static_cast<unsigned char>(data.id), algorithm, length};
  for (unsigned char byte : head)
    if (!BlockListWriteBytes(*chunk, &byte, 1, err)) return false;
  if (!FlushStreams(*chunk, data.streams, err)) return false;
  if (!WriteBuffers(*chunk, data.buffers, err)) return false;
  if (!BlockListWriteBytesVector(*chunk, data.bytes, err)) return false;
  return BlockListFinish(chunk, err);
}

bool WriteSimpleCachedChunk(Writer* w, ChunkData& data, const OffsetSetter* setter, Common::Error& err) {
  std::unique_ptr<FileWriter> chunk;
  err = w->CreateChunk(chunk, data.id, setter != nullptr ? *setter : OffsetSetter());
  if (err.Failed()) return false;
  if (!chunk) {
    err = BlockListInvalidUsage(COMMON_LOCATION);
    return false;
  }
  if (!WriteBuffers(*chunk, data.buffers, err)) return false;
  if (!BlockListWriteBytesVector(*chunk, data.bytes, err)) return false;
  return BlockListFinish(chunk, err);
}

bool WriteSignalChunk(Writer* w, char id, const OffsetSetter& setter, Common::Error& err) {
  std::unique_ptr<FileWriter> chunk;
  err = w->CreateChunk(chunk, id, setter);
  if (err.Failed()) return false;
  if (!chunk) {
    err = BlockListInvalidUsage(COMMON_LOCATION);
    return false;
  }
  if (BlockListTookError(*chunk, err)) return false;
  chunk.reset();
  return true;
}

}  // namespace Archive
