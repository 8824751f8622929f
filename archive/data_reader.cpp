#include "archive/data_reader.h"

#include <cstdio>
#include <cstring>

#include "archive/block_reader.h"
#include "archive/errors.h"
#include "archive/hash_item_cache.h"
#include "archive/hash_to_data.h"
#include "archive/header_item.h"
#include "archive/layout.h"
#include "archive/legacy_reader.h"
#include "archive/read_cache.h"
#include "archive/reader.h"
#include "backup/crypt/file_crypt.h"
#include "common/endian.h"
#include "common/text_table.h"
#include "file/backup/backed_up_file_reader.h"
#include "file/backup/chunk_records.h"
#include "file/buffered_file.h"
#include "file/delegate.h"
#include "file/file_error.h"

namespace Archive {

ItemRestorerCallback::~ItemRestorerCallback() = default;

namespace data_reader_cpp { namespace {

Common::Error DataRestoreError(unsigned long long location) {
  return Common::Error(location, File::kRestoreError, TEXT_FILE_RESTORE_ERROR);
}

// Reads the rest of a chunk's content, so that its check at the end runs and
// a damaged chunk is known before its bytes are trusted.
void DataReaderDrain(ri_file& chunk) {
  unsigned char scratch[4096];
  for (;;) {
    unsigned long got = 0;
    chunk.Read(scratch, sizeof scratch, got);
    if (got == 0 || chunk.IsErrorPending()) return;
  }
}

} }  // namespace data_reader_cpp

// ---------------------------------------------------------------------------
// DataReader

DataReader::DataReader(CachedFile* cache, const ComplexOffset& offset) : m_cache(cache) {
  if (m_cache) m_master = m_cache->OpenStream(offset);
  if (!m_master) {
    SetError(m_cache ? DamageAt(COMMON_LOCATION, *m_cache, offset.first, "chunk", "an item's data cannot be read there",
                                m_cache->GetError())
                     : Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE));
    return;
  }
  // A pooled reader may still hold the failure of an earlier item.
  m_master->ClearError();
  char id = 0;
  std::unique_ptr<ri_file> first(m_master->NextChunk(id));
  if (!first || id != kChunkNodeStart) {
    first.reset();
    char reason[64];
    if (first)
      std::snprintf(reason, sizeof reason, "id 0x%02x where an item's data begins", static_cast<unsigned char>(id));
    else
      std::snprintf(reason, sizeof reason, "no chunk where an item's data begins");
    SetError(DamageAt(COMMON_LOCATION, *m_cache, offset.first, "chunk", reason, m_master->GetError()));
    return;
  }
  // Closing the chunk checks it: a damaged node start is no item's start.
  first.reset();
  if (m_master->IsErrorPending())
    SetError(DamageAt(COMMON_LOCATION, *m_cache, offset.first, "chunk", "the item's node start is damaged",
                           m_master->GetError()));
}

bool DataReader::IsStructureChunk(char id) noexcept {
  switch (id) {
    case ChunkId::kArchiveHeader:
    case ChunkId::kTitle:
    case ChunkId::kNodeStart:
    case ChunkId::kItemTree:
    case ChunkId::kHeaderEnd:
    case ChunkId::kTreeMarker:
    case ChunkId::kHash:
    case ChunkId::kBlockList:
    case ChunkId::kBlockData:
    case ChunkId::kSignal:
      return true;
    default:
      return false;
  }
}

DataReader::~DataReader() {
  if (m_master && m_cache) m_cache->ReturnStream(std::move(m_master));
}

bool DataReader::TakeOver(file_object& file) {
  if (!file.IsErrorPending()) return false;
  SetError(file.GetError());
  return true;
}

ri_file* DataReader::NextChunk(char& id) {
  std::unique_ptr<ri_file> chunk(FilteredNextChunk(id));
  if (IsErrorPending() || !chunk) return nullptr;
  // Ids above the per-file stream's belong to the archive's structure: the
  // item's data has ended, which is no failure. An id the format does not
  // have is damage: skipping it would end the item early, its data and
  // metadata after it lost with a result of success.
  if (static_cast<unsigned char>(id) > kLastStreamChunk) {
    if (!IsStructureChunk(id)) {
      const auto* stream = dynamic_cast<const ChunkReader*>(chunk.get());
      char reason[48];
      std::snprintf(reason, sizeof reason, "unknown chunk id 0x%02x", static_cast<unsigned char>(id));
      SetError(ChunkDamage(*m_cache, stream != nullptr ? stream->StreamStart() - 1 : -1, reason));
    }
    return nullptr;
  }
  if (TakeOver(*chunk)) return nullptr;
  const auto* stream = dynamic_cast<const ChunkReader*>(chunk.get());
  m_lastChunkAt = stream != nullptr ? stream->StreamStart() - 1 : -1;
  return chunk.release();
}

void DataReader::Abandon(std::unique_ptr<ri_file>& chunk) {
  if (!m_master) {
    chunk.reset();
    return;
  }
  m_master->Abandon(chunk);
  // The chunk reader may stand inside the chunk now.
  Rewind();
}

// ---------------------------------------------------------------------------
// NTStreamMergerCallbackImpl

bool NTStreamMergerCallbackImpl::ReadDataStream() const {
  // Once: the item's use of the archive ends here, and only here.
  if (m_callback && !m_dataStarted) {
    m_dataStarted = true;
    m_callback->EndProcessItem(Common::Error());
  }
  return true;
}

// ---------------------------------------------------------------------------
// DataReaderQBX10Format

DataReaderQBX10Format::DataReaderQBX10Format(CachedFile* cache, const ComplexOffset& offset,
                                             HashToDataProcessor* processor, bool strict)
    : DataReader(cache, offset), m_processor(processor), m_strict(strict), m_start(offset) {
  if (GetMasterInput()) m_start = GetMasterInput()->GetPos();
  // A reader whose start was not found yields no chunk.
  if (IsErrorPending()) m_finished = true;
  m_broken = IsErrorPending();
}

DataReaderQBX10Format::~DataReaderQBX10Format() { m_pendingMerger.reset(); }

void DataReaderQBX10Format::Rewind() {
  m_restartPending = false;
  m_mergerOut = false;
  if (m_broken || !GetMasterInput()) return;
  // Closing the structure chunk that ended the run may have failed; that
  // chunk is no part of the item, and reading starts afresh.
  GetMasterInput()->ClearError();
  GetMasterInput()->Seek(m_start);
  m_finished = false;
}

void DataReaderQBX10Format::Abandon(std::unique_ptr<ri_file>& chunk) {
  if (!m_mergerOut) {
    DataReader::Abandon(chunk);
    return;
  }
  chunk.reset();
  m_restartPending = true;
}

ri_file* DataReaderQBX10Format::FilteredNextChunk(char& id) {
  if (m_restartPending) Rewind();
  Reader* master = GetMasterInput();
  if (m_finished || !master) return nullptr;
  // Hash chunks are handled in this loop, not by calling back into
  // NextChunk: a run of them must not deepen the stack.
  for (;;) {
    std::unique_ptr<ri_file> chunk(master->NextChunk(id));
    if (TakeOver(*master)) return nullptr;
    if (!chunk) return nullptr;
    switch (static_cast<unsigned char>(id)) {
      case static_cast<unsigned char>(kChunkContentHash):
        if (!HashChunk(std::move(chunk))) return nullptr;
        continue;
      case static_cast<unsigned char>(FileBackup::kChunkWin32Stream):
        if (m_pendingMerger) return HandOutMerger(std::move(chunk), id);
        return chunk.release();
      case static_cast<unsigned char>(FileBackup::kChunkData):
        if (m_pendingMerger) {
          // The data of a deduplicated file is in the store, never here.
          SetError(data_reader_cpp::DataRestoreError(COMMON_LOCATION));
          return nullptr;
        }
        return chunk.release();
      case static_cast<unsigned char>(FileBackup::kChunkTimes):
        return TimesChunk(std::move(chunk));
      case static_cast<unsigned char>(FileBackup::kChunkInodeFlags):
        return InodeFlagsChunk(std::move(chunk));
      default:
        if (static_cast<unsigned char>(id) > kLastStreamChunk && m_pendingMerger) {
          chunk.reset();
          return HandOutMerger(nullptr, id);
        }
        return chunk.release();
    }
  }
}

bool DataReaderQBX10Format::HashChunk(std::unique_ptr<ri_file> chunk) {
  Crypto::Hash hash;
  Common::Error read = ReadHashChunk(chunk.get(), &hash);
  if (read.Failed()) {
    SetError(std::move(read));
    return false;
  }
  if (!m_processor) {
    // Nothing could ever serve the data this item names.
    SetError(data_reader_cpp::DataRestoreError(COMMON_LOCATION).AddSuberror(MakeError(COMMON_LOCATION, kItemDataUnavailable)));
    return false;
  }
  m_pendingMerger = std::make_unique<NTStreamMerger>(
      m_processor, std::move(hash), std::make_unique<NTStreamMergerCallbackImpl>(GetItemRestorerCallback()),
      m_strict);
  return true;
}

ri_file* DataReaderQBX10Format::HandOutMerger(std::unique_ptr<ri_file> service, char& id) {
  if (service) m_pendingMerger->SetServiceStream(std::move(service));
  m_finished = true;
  m_mergerOut = true;
  id = FileBackup::kChunkWin32Stream;
  return m_pendingMerger.release();
}

ri_file* DataReaderQBX10Format::TimesChunk(std::unique_ptr<ri_file> chunk) {
  unsigned char bytes[sizeof m_timesBytes] = {};
  unsigned long got = 0;
  chunk->Read(bytes, sizeof bytes, got);
  if (!chunk->IsErrorPending() && got < sizeof bytes)
    chunk->SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
  if (!chunk->IsErrorPending()) data_reader_cpp::DataReaderDrain(*chunk);
  if (TakeOver(*chunk)) return nullptr;
  std::memcpy(m_timesBytes, bytes, sizeof bytes);
  const FileBackup::Times times = FileBackup::Times::DecodeFrom(m_timesBytes);
  m_times = {times.modification, times.creation};
  return new buf_ifile<unsigned char>(m_timesBytes, sizeof m_timesBytes);
}

ri_file* DataReaderQBX10Format::InodeFlagsChunk(std::unique_ptr<ri_file> chunk) {
  unsigned char bytes[4] = {};
  unsigned long got = 0;
  chunk->Read(bytes, sizeof bytes, got);
  if (TakeOver(*chunk)) return nullptr;
  if (got == sizeof bytes) m_inodeFlags = Common::LoadLE32(bytes);
  // The consumer reads the chunk from its start.
  chunk->Seek(0);
  if (TakeOver(*chunk)) return nullptr;
  return chunk.release();
}

// ---------------------------------------------------------------------------
// Choosing the reader

std::unique_ptr<DataReader> CreateDataReaderForItem(CachedFile* cache, std::shared_ptr<Header::Item> item,
                                                    HashToDataProcessor* processor, bool strict) {
  if (!item) {
    auto reader = std::make_unique<DataReaderQBX10Format>(nullptr, ComplexOffset(), nullptr, strict);
    reader->SetError(Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE));
    return reader;
  }
  const ComplexOffset offset(item->GetOffset(), item->GetUnpackedOffset());
  if (item->IsBackupedByBlocks())
    return std::make_unique<DataReaderByBlocks>(cache, offset, item->IsDeduplicated() ? processor : nullptr, strict);
  return std::make_unique<DataReaderQBX10Format>(cache, offset, processor, strict);
}

// ---------------------------------------------------------------------------
// BackupReaderWrapper and BackupFileWrapper

BackupReaderWrapper::BackupReaderWrapper() = default;

BackupReaderWrapper::~BackupReaderWrapper() {
  m_reader.reset();
  m_cache.reset();
  m_decrypting.reset();
}

void BackupReaderWrapper::SetCache(std::unique_ptr<CachedFile> cache) noexcept { m_cache = std::move(cache); }

ri_file* BackupReaderWrapper::NextChunk(char& id) {
  if (!m_reader) return nullptr;
  ri_file* chunk = m_reader->NextChunk(id);
  SetError(m_reader->GetError());
  return chunk;
}

BackupFileWrapper::BackupFileWrapper(std::unique_ptr<BackupReaderWrapper> reader, std::unique_ptr<ri_file> data)
    : m_reader(std::move(reader)), m_data(std::move(data)) {}

BackupFileWrapper::~BackupFileWrapper() {
  m_data.reset();
  m_reader.reset();
}

void BackupFileWrapper::Read(void* buffer, unsigned long length, unsigned long& got) {
  got = 0;
  ForwardUnlessFailed(*this, *m_data, [&](ri_file& data) { data.Read(buffer, length, got); });
}

long long BackupFileWrapper::Seek(long long position) {
  return ForwardUnlessFailed(*this, *m_data, 0LL, [&](ri_file& data) { return data.Seek(position); });
}

long long BackupFileWrapper::SeekRel(long long distance) {
  return ForwardUnlessFailed(*this, *m_data, 0LL, [&](ri_file& data) { return data.SeekRel(distance); });
}

long long BackupFileWrapper::SeekEnd(long long distance) {
  return ForwardUnlessFailed(*this, *m_data, 0LL, [&](ri_file& data) { return data.SeekEnd(distance); });
}

long long BackupFileWrapper::Size() {
  return ForwardUnlessFailed(*this, *m_data, 0LL, [](ri_file& data) { return data.Size(); });
}

// ---------------------------------------------------------------------------
// The ways in

std::unique_ptr<BackupReaderWrapper> GetEncryptedWrapper(ri_file* archive, const std::vector<unsigned char>* key,
                                                         Common::Error& error) {
  auto wrapper = std::make_unique<BackupReaderWrapper>();
  if (!key) return wrapper;
  ri_file* working = archive;
  error = Crypto::WrapForDecryption(working, *key);
  std::unique_ptr<ri_file> placed(working != archive ? working : nullptr);
  if (error.Failed()) return nullptr;
  if (working && working->IsErrorPending()) {
    error = working->GetError();
    return nullptr;
  }
  wrapper->SetDecryptingFile(std::move(placed));
  return wrapper;
}

std::unique_ptr<file_backup_reader> OpenFileReader(ri_file* archive, std::shared_ptr<Header::Item> item,
                                                   const std::vector<unsigned char>* key, Common::Error& error,
                                                   HashToDataProcessor* processor,
                                                   const unsigned long long& titleVersion, bool strict) {
  error = Common::Error();
  std::unique_ptr<BackupReaderWrapper> wrapper = GetEncryptedWrapper(archive, key, error);
  if (!wrapper) return nullptr;
  ri_file* source = wrapper->GetDecryptingFile() ? wrapper->GetDecryptingFile() : archive;
  std::unique_ptr<CachedFile> cache;
  if (IsQM91FileArchive(titleVersion))
    cache = std::make_unique<QM91CachedFile>(source, nullptr);
  else
    cache = std::make_unique<CachedFile>(source, nullptr);
  std::unique_ptr<DataReader> reader = CreateDataReaderForItem(cache.get(), std::move(item), processor, strict);
  wrapper->SetCache(std::move(cache));
  Common::Error cause = reader->GetError();
  wrapper->SetDataReader(std::move(reader));
  if (cause.Failed()) {
    error = MakeError(COMMON_LOCATION, kItemDataUnavailable).AddSuberror(cause);
    return nullptr;
  }
  return wrapper;
}

std::unique_ptr<ri_file> OpenFileStream(ri_file* archive, std::shared_ptr<Header::Item> item,
                                        const std::vector<unsigned char>* key, Common::Error& error,
                                        HashToDataProcessor* processor, const unsigned long long& titleVersion) {
  const long long size = item ? item->GetSizeOnDisk() : 0;
  std::unique_ptr<file_backup_reader> opened =
      OpenFileReader(archive, std::move(item), key, error, processor, titleVersion, true);
  if (!opened) return nullptr;
  std::unique_ptr<BackupReaderWrapper> reader(static_cast<BackupReaderWrapper*>(opened.release()));
  std::unique_ptr<ri_file> data = CreateBackupedFileReader(reader.get(), size);
  if (!data) {
    // The stream ended, or failed, before any data: never a quiet null.
    Common::Error cause = reader->GetError();
    error = MakeError(COMMON_LOCATION, kItemDataUnavailable).AddSuberror(cause);
    return nullptr;
  }
  return std::make_unique<BackupFileWrapper>(std::move(reader), std::move(data));
}

}  // namespace Archive
