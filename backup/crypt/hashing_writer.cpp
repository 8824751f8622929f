#include "backup/crypt/hashing_writer.h"

#include <utility>

#include "common/text_table.h"
#include "file/file_error.h"

namespace Deduplication {

namespace hashing_writer_cpp { namespace {

Common::Error HashingInvalidUsage(unsigned long long location) {
  return Common::Error(location, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
}

Common::Error HashingUnsupported(unsigned long long location) {
  return Common::Error(location, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
}

bool IsHashedChunk(char kind) { return kind == FileBackup::kChunkWin32Stream || kind == FileBackup::kChunkData; }

} }  // namespace hashing_writer_cpp

// --- HashingWriter ------------------------------------------------------------

HashingWriter::HashingWriter(std::unique_ptr<file_backup_raw_data_factory> factory, bool quickHashEnabled,
                             HasherMaker contentHasherMaker)
    : m_dataFactory(factory ? std::move(factory) : std::make_unique<file_backup_raw_data_factory>()),
      m_contentHasherMaker(std::move(contentHasherMaker)),
      m_quickHashEnabled(quickHashEnabled) {}

HashingWriter::~HashingWriter() {
  // A stream left alive must not reach back into a destroyed writer.
  if (m_openStream) m_openStream->m_writer = nullptr;
}

std::unique_ptr<file_backup_stream> HashingWriter::CreateChunk(char kind) {
  if (IsErrorPending()) return nullptr;
  if (m_openStream) {
    // One chunk at a time: blocks of two live streams would mix in one hash.
    SetError(hashing_writer_cpp::HashingUnsupported(COMMON_LOCATION));
    return nullptr;
  }
  const bool hashed = hashing_writer_cpp::IsHashedChunk(kind);
  if (hashed) {
    // Only the last hashed chunk counts: both hashes start afresh.
    m_readSize = 0;
    m_runs.clear();
    m_sealed = false;
    m_chunkError = Common::Error();
    m_haveHash = false;
    m_haveQuickHash = false;
    m_hash = Crypto::Hash();
    m_quickHash = Crypto::Hash();
    m_quickHasher.reset();
    if (m_quickHashEnabled) m_quickHasher = std::make_unique<QuickHashBuilder>();
    m_chunkHasher.reset();
    m_contentHasher = m_contentHasherMaker ? m_contentHasherMaker() : Crypto::CreateHasher(Crypto::kHashMD5);
    if (!m_contentHasher) {
      SetError(Common::Error(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
      return nullptr;
    }
    m_chunkHasher = kind == FileBackup::kChunkWin32Stream ? CreateNTBackupStreamChunkedHasher(*m_contentHasher, this)
                                                          : CreateRawStreamChunkedHasher(*m_contentHasher, this);
  }
  auto stream = std::make_unique<HashingBackupStream>(*this, !hashed);
  m_openStream = stream.get();
  return stream;
}

void HashingWriter::StreamClosed(HashingBackupStream* stream) {
  if (m_openStream == stream) m_openStream = nullptr;
}

void HashingWriter::MarkChunkFailed(const Common::Error& error) {
  if (m_chunkError.IsSuccess()) m_chunkError = error;
}

void HashingWriter::FailChunk(Common::Error error) {
  MarkChunkFailed(error);
  SetError(std::move(error));
}

void HashingWriter::OnDataWritten(unsigned long consumed, unsigned long offset, unsigned long long length,
                                  bool zeros) {
  m_readSize += consumed;
  if (m_quickHashEnabled && length > 0) m_runs.push_back(ContentRun{offset, length, zeros});
}

void HashingWriter::Write(std::unique_ptr<RawData> data) {
  // Every block of the hashed chunk is either hashed or fails the chunk, so
  // a result never covers only part of the content.
  if (IsErrorPending()) {
    MarkChunkFailed(PeekError());
    TidyRawData(std::move(data));
    return;
  }
  if (m_sealed) {
    // The result was handed out already; the block would not be in it.
    FailChunk(hashing_writer_cpp::HashingInvalidUsage(COMMON_LOCATION));
    TidyRawData(std::move(data));
    return;
  }
  if (!m_chunkHasher || !data->Fits()) {
    FailChunk(hashing_writer_cpp::HashingInvalidUsage(COMMON_LOCATION));
    TidyRawData(std::move(data));
    return;
  }

  m_runs.clear();
  const unsigned long size = static_cast<unsigned long>(data->length);
  unsigned long written = 0;
  m_chunkHasher->Write(data->Data(), size, written);
  if (!m_chunkHasher->IsErrorPending() && written != size)
    m_chunkHasher->SetError(Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
  if (m_chunkHasher->IsErrorPending()) {
    m_runs.clear();
    FailChunk(m_chunkHasher->GetError());
    TidyRawData(std::move(data));
    return;
  }

  if (m_quickHasher) {
    for (const ContentRun& run : m_runs) {
      if (run.zeros) {
        m_quickHasher->AddZeros(run.length);
      } else if (run.offset <= data->length && run.length <= data->length - run.offset) {
        m_quickHasher->AddContent(data->Data() + run.offset, run.length);
      } else {
        // A run outside the block: the chunk hasher and this writer disagree.
        m_runs.clear();
        FailChunk(Common::Error(COMMON_LOCATION, File::kCorrupted, TEXT_CRYPT_DAMAGED_STREAM));
        TidyRawData(std::move(data));
        return;
      }
    }
  }
  m_runs.clear();
  TidyRawData(std::move(data));
}

void HashingWriter::GetResultHash(Crypto::Hash& hash) {
  hash.digest.clear();
  if (IsErrorPending()) return;
  if (m_chunkError.Failed()) {
    SetError(m_chunkError);
    return;
  }
  if (!m_chunkHasher) {
    SetError(hashing_writer_cpp::HashingUnsupported(COMMON_LOCATION));
    return;
  }
  m_sealed = true;
  if (!m_haveHash) {
    m_chunkHasher->Finish(m_hash);
    // The closing record goes to the digest hasher: its failure counts too.
    Common::Error error = m_chunkHasher->IsErrorPending() ? m_chunkHasher->GetError() : m_contentHasher->GetError();
    if (error.Failed()) {
      m_hash = Crypto::Hash();
      FailChunk(std::move(error));
      return;
    }
    m_haveHash = true;
  }
  hash = m_hash;
}

void HashingWriter::GetResultQuickHash(Crypto::Hash& hash) {
  hash.digest.clear();
  if (IsErrorPending()) return;
  if (m_chunkError.Failed()) {
    SetError(m_chunkError);
    return;
  }
  if (!m_quickHasher && !m_haveQuickHash) {
    SetError(hashing_writer_cpp::HashingUnsupported(COMMON_LOCATION));
    return;
  }
  m_sealed = true;
  if (!m_haveQuickHash) {
    Common::Error error = m_quickHasher->Finish(m_quickHash);
    m_quickHasher.reset();  // spent either way
    if (error.Failed()) {
      m_quickHash = Crypto::Hash();
      SetError(std::move(error));
      return;
    }
    m_haveQuickHash = true;
  }
  hash = m_quickHash;
}

std::unique_ptr<HashingWriter::RawData> HashingWriter::CreateRawData(std::uint64_t size) {
  if (IsErrorPending()) return nullptr;
  std::unique_ptr<RawData> data = m_dataFactory->CreateRawData(size);
  if (!data) {
    Common::Error error = m_dataFactory->GetError();
    if (error.IsSuccess()) error = Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
    SetError(std::move(error));
  }
  return data;
}

void HashingWriter::TidyRawData(std::unique_ptr<RawData> data) {
  if (data) m_dataFactory->TidyRawData(std::move(data));
}

// --- HashingBackupStream -------------------------------------------------------

HashingBackupStream::HashingBackupStream(HashingWriter& writer, bool discard) : m_writer(&writer), m_discard(discard) {}

HashingBackupStream::~HashingBackupStream() {
  if (m_writer) m_writer->StreamClosed(this);
}

void HashingBackupStream::Write(std::unique_ptr<raw_data> data) {
  if (!data) return;
  if (!m_writer) {
    SetErrorIfNone(hashing_writer_cpp::HashingInvalidUsage(COMMON_LOCATION));
    return;
  }
  if (m_discard || data->length == 0) {
    m_writer->TidyRawData(std::move(data));
    return;
  }
  if (IsErrorPending()) {
    m_writer->MarkChunkFailed(PeekError());
    m_writer->TidyRawData(std::move(data));
    return;
  }
  m_writer->Write(std::move(data));
  if (m_writer->IsErrorPending()) SetError(m_writer->GetError());
}

std::unique_ptr<file_backup_raw_data_factory::raw_data> HashingBackupStream::CreateRawData(std::uint64_t size) {
  if (IsErrorPending()) return nullptr;
  if (!m_writer) {
    SetError(hashing_writer_cpp::HashingInvalidUsage(COMMON_LOCATION));
    return nullptr;
  }
  std::unique_ptr<raw_data> data = m_writer->CreateRawData(size);
  if (m_writer->IsErrorPending()) SetError(m_writer->GetError());
  return data;
}

void HashingBackupStream::TidyRawData(std::unique_ptr<raw_data> data) {
  if (m_writer) m_writer->TidyRawData(std::move(data));
}

}  // namespace Deduplication
