#include "archive/block_list.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "archive/errors.h"
#include "common/endian.h"
#include "common/text_table.h"
#include "file/buffered_file.h"
#include "file/file_error.h"

namespace Archive {

namespace block_list_cpp { namespace {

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

} }  // namespace block_list_cpp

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
  if (streams.size() > kMaxStreams) return block_list_cpp::BlockListInvalidUsage(COMMON_LOCATION);
  const Crypto::Hash* first = nullptr;
  for (const auto& [name, stream] : streams) {
    if (name.size() > kMaxStreamName) return block_list_cpp::BlockListInvalidUsage(COMMON_LOCATION);
    if (stream.blocks.size() > kMaxBlocksPerStream) return block_list_cpp::BlockListInvalidUsage(COMMON_LOCATION);
    for (const auto& [offset, block] : stream.blocks) {
      // One algorithm byte and one length byte describe every record.
      if (block.hash.algorithm < 0 || block.hash.algorithm >= Crypto::kHashAlgorithmCount ||
          block.hash.digest.size() > 0xFF)
        return block_list_cpp::BlockListInvalidUsage(COMMON_LOCATION);
      if (first == nullptr) {
        first = &block.hash;
      } else if (block.hash.algorithm != first->algorithm || block.hash.digest.size() != first->digest.size()) {
        return block_list_cpp::BlockListInvalidUsage(COMMON_LOCATION);
      }
    }
  }
  return Common::Error();
}

namespace block_list_cpp { namespace {


// An exact read of a list field; a failure or a short read is the list's
// damage, with the file's own error (0x40002 for a short read) as cause.
bool BlockListRead(i_file& in, void* buffer, unsigned long size, Common::Error& err) {
  if (size == 0) return true;
  in.Read(buffer, size);
  if (!in.IsErrorPending()) return true;
  err = DamageIn(COMMON_LOCATION, in, "block list", "it ends inside a field", in.GetError());
  return false;
}

template <typename T>
bool BlockListReadLE(i_file& in, T& value, Common::Error& err) {
  unsigned char bytes[sizeof(T)];
  if (!BlockListRead(in, bytes, sizeof bytes, err)) return false;
  value = static_cast<T>(Common::LoadLE(bytes, sizeof(T)));
  return true;
}

// Block records read at once.
constexpr std::size_t kBlockListRecordBatch = 256;

} }  // namespace block_list_cpp

Common::Error ParseBlockList(i_file& in, ChunkData& out, const BlockListRules& rules) {
  out.streams.clear();
  out.bytes.clear();
  Common::Error err;
  std::uint8_t format = 0;
  if (!block_list_cpp::BlockListReadLE(in, format, err)) return err;
  if (format != kBlockListFormat)
    return rules.strict ? DamageIn(COMMON_LOCATION, in, "block list",
                                   DamageReason("format %u, expected %u", format, kBlockListFormat))
                        : Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  std::uint8_t kind = 0, algorithm = 0, length = 0;
  std::uint16_t streams = 0;
  if (!block_list_cpp::BlockListReadLE(in, kind, err)) return err;
  out.id = static_cast<char>(kind);
  if (!block_list_cpp::BlockListReadLE(in, algorithm, err) || !block_list_cpp::BlockListReadLE(in, length, err)) return err;
  // A digest of another length would be cut or padded into one that
  // matches blocks it should not.
  const bool none = algorithm == kNoHashAlgorithm;
  if (none ? length != 0
           : algorithm >= Crypto::kHashAlgorithmCount ||
                 length != Crypto::DigestLength(static_cast<Crypto::HashAlgorithm>(algorithm)))
    return DamageIn(COMMON_LOCATION, in, "block list",
                    DamageReason("hash algorithm %u with digests of %u bytes", algorithm, length));
  if (!block_list_cpp::BlockListReadLE(in, streams, err)) return err;
  const std::size_t recordSize = kBlockRecordFixedSize + length;
  unsigned char records[block_list_cpp::kBlockListRecordBatch * (kBlockRecordFixedSize + 0xFF)];
  for (std::uint16_t s = 0; s < streams; ++s) {
    std::uint16_t nameLength = 0;
    if (!block_list_cpp::BlockListReadLE(in, nameLength, err)) return err;
    StreamName name(nameLength);
    if (!block_list_cpp::BlockListRead(in, name.data(), nameLength, err)) return err;
    std::uint64_t rawSize = 0;
    std::uint32_t blocks = 0;
    if (!block_list_cpp::BlockListReadLE(in, rawSize, err) || !block_list_cpp::BlockListReadLE(in, blocks, err)) return err;
    const long long size = static_cast<long long>(rawSize);
    if (size < 0 || size >= kMaxBlockStreamBytes || (none && blocks != 0))
      return DamageIn(COMMON_LOCATION, in, "block list",
                      DamageReason("stream %u of %lld bytes with %u blocks%s", s + 1, size, blocks,
                                              none ? " and no hash" : ""));
    auto [it, fresh] = out.streams.try_emplace(std::move(name));
    // Keys are unique and ordered in what the writer makes.
    if (!fresh && rules.strict)
      return DamageIn(COMMON_LOCATION, in, "block list", DamageReason("stream %u repeats a name", s + 1));
    StreamInfo& stream = it->second;
    stream.length = size;
    long long last = -1;
    // Records come in batches into a fixed buffer: a count never sizes
    // anything before its records are there.
    for (std::uint32_t left = blocks; left != 0;) {
      const std::size_t n = std::min<std::size_t>(left, block_list_cpp::kBlockListRecordBatch);
      if (!block_list_cpp::BlockListRead(in, records, static_cast<unsigned long>(n * recordSize), err)) return err;
      for (std::size_t i = 0; i < n; ++i) {
        const unsigned char* r = records + i * recordSize;
        const long long offset = static_cast<long long>(Common::LoadLE64(r));
        const long long position = static_cast<long long>(Common::LoadLE64(r + 8));
        if (offset < 0 || offset > size || position < 0 || (rules.strict && (offset == size || offset <= last)))
          return DamageIn(COMMON_LOCATION, in, "block list",
                          DamageReason("a block at %lld (archive byte %lld) in stream %u of %lld bytes, "
                                                  "after one at %lld",
                                                  offset, position, s + 1, size, last));
        last = offset;
        BlockInfo& block = stream.blocks[offset];
        block.hash.algorithm = static_cast<Crypto::HashAlgorithm>(algorithm);
        block.hash.digest.assign(r + kBlockRecordFixedSize, r + recordSize);
        block.position = position;
      }
      left -= static_cast<std::uint32_t>(n);
    }
  }
  if (rules.headersOnly) return Common::Error();
  // The tail, in steps, held only up to its bound.
  unsigned char step[4096];
  for (;;) {
    unsigned long got = 0;
    in.Read(step, sizeof step, got);
    if (in.IsErrorPending())
      return DamageIn(COMMON_LOCATION, in, "block list", "its stream tail does not read", in.GetError());
    if (got > rules.tailLimit || out.bytes.size() > rules.tailLimit - got)
      return DamageIn(COMMON_LOCATION, in, "block list",
                      DamageReason("its stream tail is longer than the %zu bytes allowed", rules.tailLimit));
    out.bytes.insert(out.bytes.end(), step, step + got);
    if (got < sizeof step) return Common::Error();
  }
}

Common::Error DecodeBlockList(const unsigned char* data, std::size_t size, ChunkData& out) {
  buf_ifile<unsigned char> in(data, static_cast<long long>(size));
  BlockListRules rules;
  rules.strict = true;
  ChunkData parsed;
  Common::Error err = ParseBlockList(in, parsed, rules);
  if (err.Failed()) return err;
  out = std::move(parsed);
  return Common::Error();
}

bool WriteBuffers(FileWriter& w, RawBlockList& buffers, Common::Error& err) {
  while (!buffers.empty()) {
    RawBlock block = std::move(buffers.front());
    buffers.pop_front();
    w.Write(std::move(block));
    if (block_list_cpp::BlockListTookError(w, err)) return false;
  }
  return true;
}

bool FlushHashes(FileWriter& w, const std::map<long long, BlockInfo>& blocks, Common::Error& err) {
  // Callers that write streams by hand get the same refusal as a whole
  // list: a wrapped count or a record of another length is unreadable.
  if (blocks.size() > kMaxBlocksPerStream) {
    err = block_list_cpp::BlockListInvalidUsage(COMMON_LOCATION);
    return false;
  }
  if (!blocks.empty()) {
    const Crypto::Hash& first = blocks.begin()->second.hash;
    for (const auto& [offset, block] : blocks) {
      if (block.hash.algorithm != first.algorithm || block.hash.digest.size() != first.digest.size() ||
          block.hash.digest.size() > 0xFF) {
        err = block_list_cpp::BlockListInvalidUsage(COMMON_LOCATION);
        return false;
      }
    }
  }
  if (!block_list_cpp::BlockListWriteLE<std::uint32_t>(w, static_cast<std::uint32_t>(blocks.size()), err)) return false;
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
      if (!block_list_cpp::BlockListTookError(w, err)) err = Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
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
    if (block_list_cpp::BlockListTookError(w, err)) return false;
    remaining -= records;
  }
  return true;
}

bool FlushStreams(FileWriter& w, const StreamMap& streams, Common::Error& err) {
  err = CheckBlockListLimits(streams);
  if (err.Failed()) return false;
  if (!block_list_cpp::BlockListWriteLE<std::uint16_t>(w, static_cast<std::uint16_t>(streams.size()), err)) return false;
  for (const auto& [name, stream] : streams) {
    if (!block_list_cpp::BlockListWriteLE<std::uint16_t>(w, static_cast<std::uint16_t>(name.size()), err)) return false;
    if (!name.empty() && !block_list_cpp::BlockListWriteBytes(w, name.data(), name.size(), err)) return false;
    if (!block_list_cpp::BlockListWriteLE<std::uint64_t>(w, static_cast<std::uint64_t>(stream.length), err)) return false;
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
    err = block_list_cpp::BlockListInvalidUsage(COMMON_LOCATION);
    return false;
  }
  std::uint8_t algorithm = 0;
  std::uint8_t length = 0;
  BlockListHashKind(data.streams, algorithm, length);
  const unsigned char head[4] = {kBlockListFormat, static_cast<unsigned char>(data.id), algorithm, length};
  for (unsigned char byte : head)
    if (!block_list_cpp::BlockListWriteBytes(*chunk, &byte, 1, err)) return false;
  if (!FlushStreams(*chunk, data.streams, err)) return false;
  if (!WriteBuffers(*chunk, data.buffers, err)) return false;
  if (!block_list_cpp::BlockListWriteBytesVector(*chunk, data.bytes, err)) return false;
  return block_list_cpp::BlockListFinish(chunk, err);
}

bool WriteSimpleCachedChunk(Writer* w, ChunkData& data, const OffsetSetter* setter, Common::Error& err) {
  std::unique_ptr<FileWriter> chunk;
  err = w->CreateChunk(chunk, data.id, setter != nullptr ? *setter : OffsetSetter());
  if (err.Failed()) return false;
  if (!chunk) {
    err = block_list_cpp::BlockListInvalidUsage(COMMON_LOCATION);
    return false;
  }
  if (!WriteBuffers(*chunk, data.buffers, err)) return false;
  if (!block_list_cpp::BlockListWriteBytesVector(*chunk, data.bytes, err)) return false;
  return block_list_cpp::BlockListFinish(chunk, err);
}

bool WriteSignalChunk(Writer* w, char id, const OffsetSetter& setter, Common::Error& err) {
  std::unique_ptr<FileWriter> chunk;
  err = w->CreateChunk(chunk, id, setter);
  if (err.Failed()) return false;
  if (!chunk) {
    err = block_list_cpp::BlockListInvalidUsage(COMMON_LOCATION);
    return false;
  }
  if (block_list_cpp::BlockListTookError(*chunk, err)) return false;
  chunk.reset();
  return true;
}

}  // namespace Archive
