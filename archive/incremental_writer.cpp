#include "archive/incremental_writer.h"

#include <algorithm>
#include <cstring>

#include "archive/layout.h"
#include "archive/utility.h"
#include "common/endian.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace Archive {

namespace incremental_writer_cpp { namespace {

Common::Error IncrementalInvalidUsage(unsigned long long location) {
  return Common::Error(location, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
}

constexpr std::uint32_t kIncrementalAlternateData = 4;

} }  // namespace incremental_writer_cpp

std::unique_ptr<Writer> CreateIncrementalForFileWriter(Writer* target, std::list<ChunkData>& previous,
                                                       long long fileBegin, RaderidaVedavid::StorageWriter* storage,
                                                       SizedByteArrayAllocator* allocator) {
  return std::make_unique<IncrementalWriter>(target, previous, fileBegin, storage, allocator);
}

// ---------------------------------------------------------------------------
// IncrementalWriter

IncrementalWriter::IncrementalWriter(Writer* target, std::list<ChunkData>& previous, long long fileBegin,
                                     RaderidaVedavid::StorageWriter* storage, SizedByteArrayAllocator* allocator)
    : m_target(target),
      m_fileBegin(fileBegin),
      m_factory(target != nullptr ? target->GetRawTarget() : nullptr),
      m_storage(storage),
      m_allocator(allocator) {
  m_previous.splice(m_previous.end(), previous);
}

IncrementalWriter::~IncrementalWriter() = default;

FileWriter* IncrementalWriter::GetRawTarget() const { return m_target->GetRawTarget(); }

Common::Error IncrementalWriter::CreateChunk(std::unique_ptr<FileWriter>& out, char id, const OffsetSetter& setter) {
  const unsigned char kind = static_cast<unsigned char>(id);
  if (kind >= 0x64 && id != ChunkId::kNodeStart) return incremental_writer_cpp::IncrementalInvalidUsage(COMMON_LOCATION);
  const unsigned serial = m_nextSerial++;
  if (setter) {
    m_setter = setter;
    m_setterSerial = serial;
  }
  if (id == FileBackup::kChunkWin32Stream || id == FileBackup::kChunkRawEncrypted || id == FileBackup::kChunkData) {
    const StreamMap* previousStreams = nullptr;
    for (const ChunkData& chunk : m_previous) {
      if (chunk.id == id) {
        previousStreams = &chunk.streams;
        break;
      }
    }
    out.reset();
    if (id == FileBackup::kChunkWin32Stream)
      out = std::make_unique<FileBlockWriterNTStream>(*this, id, serial, previousStreams);
    else
      out = std::make_unique<FileBlockWriterRawData>(*this, id, serial, previousStreams);
  } else {
    out.reset();
    out = std::make_unique<FileWriterCached>(*this, id, serial);
  }
  return Common::Error();
}

void IncrementalWriter::AddChunk(char id, unsigned serial, RawBlockList& buffers, StreamMap& streams,
                                 PendingBlockPositions& pending) {
  NewChunk& chunk = m_chunks.emplace_back();
  chunk.data.id = id;
  chunk.serial = serial;
  chunk.data.buffers.splice(chunk.data.buffers.end(), buffers);
  chunk.data.streams = std::move(streams);
  streams.clear();
  chunk.pending = std::move(pending);
  pending.clear();
}

Common::Error IncrementalWriter::Close() {
  if (m_closed) return incremental_writer_cpp::IncrementalInvalidUsage(COMMON_LOCATION);
  if (m_written) {
    Common::Error err;
    if (!WriteSignalChunk(m_target, ChunkId::kSignal, OffsetSetter(m_signal, &m_signal->event), err)) return err;
  } else {
    m_signal->event.Set();
  }
  m_closed = true;
  return Common::Error();
}

Common::Error IncrementalWriter::Flush(bool wait) {
  if (!m_closed) return incremental_writer_cpp::IncrementalInvalidUsage(COMMON_LOCATION);
  if (!m_signalSeen) {
    if (wait) {
      m_signal->event.Wait();
    } else if (!m_signal->event.Wait(0)) {
      return Common::Error(COMMON_LOCATION, File::kNotReady, TEXT_FILE_NOT_READY);
    }
    m_signalSeen = true;
  }
  while (!m_chunks.empty()) {
    NewChunk& chunk = m_chunks.front();
    // Every 'm' before the signal has its position now.
    for (const PendingBlockPosition& p : chunk.pending) chunk.data.streams[p.stream].blocks[p.offset].position = p.cell->Value();
    chunk.pending.clear();
    const OffsetSetter* setter = chunk.serial == m_setterSerial && m_setter ? &m_setter : nullptr;
    Common::Error err;
    const bool ok = chunk.data.streams.empty() ? WriteSimpleCachedChunk(m_target, chunk.data, setter, err)
                                               : WriteChunkWithBlocks(m_target, chunk.data, setter, err);
    if (!ok) return err;
    m_chunks.pop_front();
  }
  m_setter = OffsetSetter();
  m_setterSerial = 0;
  return Common::Error();
}

// ---------------------------------------------------------------------------
// FileWriterBase

FileWriterBase::FileWriterBase(IncrementalWriter& owner, char id, unsigned serial)
    : m_id(id), m_serial(serial), m_owner(owner), m_factory(owner.GetBufferUserer()) {}

FileWriterBase::~FileWriterBase() { TidyBuffers(); }

void FileWriterBase::TidyBuffers() {
  while (!m_buffers.empty()) {
    RawBlock block = std::move(m_buffers.front());
    m_buffers.pop_front();
    TidyRawData(std::move(block));
  }
}

Common::Error FileWriterBase::Close() {
  if (IsErrorPending()) return PeekError();
  if (m_closed) return Common::Error();
  m_closed = true;
  return FlushData();
}

long long FileWriterBase::GetWriteCount() const { return IsErrorPending() ? 0 : m_writeCount; }

std::unique_ptr<file_backup_raw_data_factory::raw_data> FileWriterBase::CreateRawData(std::uint64_t size) {
  if (m_factory != nullptr) return m_factory->CreateRawData(size);
  return file_backup_raw_data_factory::CreateRawData(size);
}

void FileWriterBase::TidyRawData(std::unique_ptr<raw_data> data) {
  if (m_factory != nullptr) m_factory->TidyRawData(std::move(data));
}

bool FileWriterBase::AcceptWrite(std::unique_ptr<raw_data>& data) {
  if (IsErrorPending()) {
    if (data) TidyRawData(std::move(data));
    return false;
  }
  if (m_closed || !data || !data->Fits()) {
    SetError(incremental_writer_cpp::IncrementalInvalidUsage(COMMON_LOCATION));
    if (data) TidyRawData(std::move(data));
    return false;
  }
  if (data->length == 0) {
    TidyRawData(std::move(data));
    return false;
  }
  return true;
}

void FileWriterBase::WriteData(std::unique_ptr<raw_data> data) {
  m_writeCount += static_cast<long long>(data->length);
  m_buffers.push_back(std::move(data));
}

void FileWriterBase::CacheCopy(const unsigned char* data, std::size_t size) {
  RawBlock block = CreateRawData(size);
  if (!block || !block->Fits() || block->length < size) {
    if (block) TidyRawData(std::move(block));
    SetErrorIfNone(Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
    return;
  }
  std::memcpy(block->Data(), data, size);
  block->length = size;
  WriteData(std::move(block));
}

// ---------------------------------------------------------------------------
// FileWriterCached

FileWriterCached::~FileWriterCached() { (void)Close(); }  // a producer that cared closed it

void FileWriterCached::Write(std::unique_ptr<raw_data> data) {
  if (!AcceptWrite(data)) return;
  WriteData(std::move(data));
}

Common::Error FileWriterCached::FlushData() {
  StreamMap none;
  PendingBlockPositions nothing;
  m_owner.AddChunk(m_id, m_serial, m_buffers, none, nothing);
  return Common::Error();
}

// ---------------------------------------------------------------------------
// FileBlockWriter

FileBlockWriter::FileBlockWriter(IncrementalWriter& owner, char id, unsigned serial, const StreamMap* previous)
    : FileWriterBase(owner, id, serial),
      m_previous(previous),
      m_allocator(owner.GetAllocator()),
      m_storage(owner.GetStorageWriter()) {}

FileBlockWriter::~FileBlockWriter() = default;

Common::Error FileBlockWriter::FlushData() {
  WriteCurrentBuffer();
  if (IsErrorPending()) return PeekError();
  m_owner.AddChunk(m_id, m_serial, m_buffers, m_streams, m_pending);
  return Common::Error();
}

void FileBlockWriter::InitStream(const StreamName& name) {
  WriteCurrentBuffer();
  m_name = name;
}

unsigned long FileBlockWriter::WriteBlocks(const unsigned char* data, unsigned long size, const long long* position) {
  StreamInfo& stream = m_streams[m_name];
  if (position != nullptr) {
    if (*position < stream.length) {
      SetError(incremental_writer_cpp::IncrementalInvalidUsage(COMMON_LOCATION));
      m_writeCount += static_cast<long long>(size);
      return size;
    }
    const std::uint64_t gap = static_cast<std::uint64_t>(*position - stream.length);
    if (gap != 0) {
      const std::uint64_t room = m_limit - m_block.Size();
      if (gap < room) {
        const std::size_t at = m_block.Size();
        m_block.Resize(at + gap);
        std::memset(m_block.Data() + at, 0, gap);
      } else {
        WriteCurrentBuffer();
        m_limit = kFileBlockSize - static_cast<unsigned long>(*position % kFileBlockSize);
      }
      stream.length = *position;
    }
  }
  unsigned long done = 0;
  while (done < size && !IsErrorPending()) {
    const std::size_t room = m_limit - m_block.Size();
    const std::size_t n = std::min<std::size_t>(room, size - done);
    m_block.Append(data + done, n);
    stream.length += static_cast<long long>(n);
    done += static_cast<unsigned long>(n);
    if (m_block.Size() >= m_limit) {
      WriteCurrentBuffer();
      m_limit = kFileBlockSize;
    }
  }
  m_writeCount += static_cast<long long>(size);
  return size;
}

Crypto::Hash FileBlockWriter::NormalizeBlockAndCalcHash() {
  std::size_t size = m_block.Size();
  const unsigned char* p = m_block.Data();
  while (size != 0 && p[size - 1] == 0) --size;
  m_block.Resize(size);
  Crypto::Hash hash;
  if (size == 0) {
    hash.algorithm = static_cast<Crypto::HashAlgorithm>(kZeroBlockAlgorithm);
    return hash;
  }
  SetError(CalculateHash(m_block, hash));
  return hash;
}

void FileBlockWriter::WriteCurrentBuffer() {
  if (m_block.Empty()) return;
  const std::size_t n = m_block.Size();
  const Crypto::Hash hash = NormalizeBlockAndCalcHash();
  if (IsErrorPending() || m_block.Empty()) {
    m_block.Clear();
    return;
  }
  StreamInfo& stream = m_streams[m_name];
  const long long offset = stream.length - static_cast<long long>(n);
  BlockInfo& entry = stream.blocks[offset];
  entry.hash = hash;
  entry.position = 0;

  if (m_previous != nullptr) {
    const auto previousStream = m_previous->find(m_name);
    if (previousStream != m_previous->end()) {
      const auto previousBlock = previousStream->second.blocks.find(offset);
      if (previousBlock != previousStream->second.blocks.end() && previousBlock->second.hash == hash) {
        entry.position = previousBlock->second.position;
        m_block.Clear();
        return;
      }
    }
  }

  if (m_storage != nullptr) {
    auto item = std::make_shared<RaderidaVedavid::Item>();
    item->hash = hash;
    item->data = SizedByteArray(m_allocator);
    item->data.Append(m_block.Data(), m_block.Size());
    item->flag = 0;
    item->size = static_cast<long long>(m_block.Size());
    RaderidaVedavid::ItemList items;
    items.push_back(std::move(item));
    SetError(m_storage->Put(items));
    m_block.Clear();
    return;
  }

  m_owner.SetWritedFlag();
  entry.position = m_owner.GetFileBegin();
  auto cell = std::make_shared<PositionCell>(m_owner.GetFileBegin());
  std::unique_ptr<FileWriter> chunk;
  SetError(m_owner.Target().CreateChunk(chunk, ChunkId::kBlockData, OffsetSetter(cell, nullptr)));
  if (!IsErrorPending()) m_pending.push_back({m_name, offset, std::move(cell)});
  if (!IsErrorPending() && chunk) {
    if (chunk->IsErrorPending()) {
      SetError(chunk->GetError());
    } else {
      RawBlock block = chunk->CreateRawData(m_block.Size());
      if (!block || !block->Fits() || block->length < m_block.Size()) {
        if (block) chunk->TidyRawData(std::move(block));
        SetError(chunk->IsErrorPending() ? chunk->GetError()
                                         : Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
      } else {
        std::memcpy(block->Data(), m_block.Data(), m_block.Size());
        block->length = m_block.Size();
        chunk->Write(std::move(block));
        if (chunk->IsErrorPending()) SetError(chunk->GetError());
      }
    }
    chunk.reset();
  }
  m_block.Clear();
}

// ---------------------------------------------------------------------------
// FileBlockWriterRawData

FileBlockWriterRawData::~FileBlockWriterRawData() { (void)Close(); }  // a producer that cared closed it

void FileBlockWriterRawData::Write(std::unique_ptr<raw_data> data) {
  if (!AcceptWrite(data)) return;
  WriteBlocks(data->Data(), static_cast<unsigned long>(data->length), nullptr);
}

// ---------------------------------------------------------------------------
// FileBlockWriterNTStream

FileBlockWriterNTStream::~FileBlockWriterNTStream() { (void)Close(); }  // a producer that cared closed it

unsigned long FileBlockWriterNTStream::ParseHeader(std::unique_ptr<raw_data>& block, unsigned long offset) {
  if (block->length - offset < FileBackup::kWin32StreamHeaderSize) {
    SetError(incremental_writer_cpp::IncrementalInvalidUsage(COMMON_LOCATION));
    return 0;
  }
  unsigned char raw[FileBackup::kWin32StreamHeaderSize];
  std::memcpy(raw, block->Data() + offset, sizeof raw);
  const FileBackup::Win32StreamHeader header = FileBackup::Win32StreamHeader::DecodeFrom(raw);
  m_bodyLeft = header.size;
  if (header.id == FileBackup::kWin32StreamSparseBlock) {
    m_sparseOffsetDue = true;
    m_state = kSparse;
    m_nameLeft = 0;
  } else {
    m_dataPosition = 0;
    m_state = header.id == FileBackup::kWin32StreamData || header.id == incremental_writer_cpp::kIncrementalAlternateData ? kData : kOther;
    m_nameLeft = header.nameSize;
    m_streamName.clear();
    // An unnamed data stream has no name to wait for: its body must not go
    // on into the stream named before it.
    if (m_state == kData && m_nameLeft == 0) InitStream(m_streamName);
  }
  if (offset == 0 && block->length == FileBackup::kWin32StreamHeaderSize) {
    WriteData(std::move(block));
  } else {
    CacheCopy(raw, sizeof raw);
  }
  return FileBackup::kWin32StreamHeaderSize;
}

unsigned long FileBlockWriterNTStream::ParseName(const unsigned char* data, unsigned long size) {
  const unsigned long n = std::min<unsigned long>(size, m_nameLeft);
  m_streamName.insert(m_streamName.end(), data, data + n);
  m_nameLeft -= static_cast<std::uint32_t>(n);
  if (m_nameLeft == 0) {
    CacheCopy(m_streamName.data(), m_streamName.size());
    InitStream(m_streamName);
  }
  return n;
}

void FileBlockWriterNTStream::Write(std::unique_ptr<raw_data> data) {
  if (!AcceptWrite(data)) return;
  const std::uint64_t total = data->length;
  std::uint64_t i = 0;
  while (data && i < total) {
    if (m_state == kHeader) {
      i += ParseHeader(data, static_cast<unsigned long>(i));
      if (IsErrorPending()) break;
      if (m_bodyLeft == 0 && m_nameLeft == 0) m_state = kHeader;
      continue;
    }
    if (m_nameLeft != 0) {
      i += ParseName(data->Data() + i, static_cast<unsigned long>(total - i));
      if (IsErrorPending()) break;
      if (m_nameLeft == 0 && m_bodyLeft == 0) m_state = kHeader;
      continue;
    }
    if (m_state == kSparse && m_sparseOffsetDue) {
      if (total - i < FileBackup::kWin32SparseOffsetSize || m_bodyLeft < FileBackup::kWin32SparseOffsetSize) {
        SetError(incremental_writer_cpp::IncrementalInvalidUsage(COMMON_LOCATION));
        break;
      }
      m_sparseOffsetDue = false;
      const std::uint64_t offset = Common::LoadLE64(data->Data() + i);
      if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
        SetError(incremental_writer_cpp::IncrementalInvalidUsage(COMMON_LOCATION));
        break;
      }
      m_dataPosition = static_cast<long long>(offset);
      m_bodyLeft -= FileBackup::kWin32SparseOffsetSize;
      CacheCopy(data->Data() + i, FileBackup::kWin32SparseOffsetSize);
      i += FileBackup::kWin32SparseOffsetSize;
      if (m_bodyLeft == 0) m_state = kHeader;
      continue;
    }
    const std::uint64_t m = std::min<std::uint64_t>(total - i, m_bodyLeft);
    if (m_state == kOther) {
      if (i == 0 && m == total) {
        WriteData(std::move(data));
      } else {
        CacheCopy(data->Data() + i, m);
      }
    } else {
      WriteBlocks(data->Data() + i, static_cast<unsigned long>(m), &m_dataPosition);
    }
    if (IsErrorPending()) break;
    m_bodyLeft -= m;
    i += m;
    m_dataPosition += static_cast<long long>(m);
    if (m_bodyLeft == 0) m_state = kHeader;
  }
  if (data) TidyRawData(std::move(data));
}

}  // namespace Archive
