#include "resizer/backup/raw_chunk_reader.h"

#include "common/sync.h"
#include "file/file_error.h"
#include "resizer/backup/image_stream.h"
#include "resizer/errors.h"

namespace resizer {

SafeRawChunkReader::SafeRawChunkReader(std::unique_ptr<ImageStream> stream, Mutex& mutex, ri_file* file,
                                       long long bitmapPosition, unsigned long long bitmapSize,
                                       long long pointPosition)
    : m_stream(std::move(stream)),
      m_mutex(mutex),
      m_file(file),
      m_bitmapPosition(bitmapPosition),
      m_bitmapSize(bitmapSize),
      m_pointPosition(pointPosition) {
  if (!m_stream || m_file == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no stream");
}

SafeRawChunkReader::~SafeRawChunkReader() = default;

// The geometry was fixed when the stream was opened: no lock.
unsigned long long SafeRawChunkReader::GetChunkCount() { return m_stream->GetChunkCount(); }
unsigned int SafeRawChunkReader::GetChunkBlocks() { return m_stream->GetChunkBlocks(); }
unsigned int SafeRawChunkReader::GetBlockSize() { return m_stream->GetBlockSize(); }
unsigned int SafeRawChunkReader::GetStreamSectorSize() { return m_stream->GetStreamSectorSize(); }
unsigned int SafeRawChunkReader::GetBlocksBitmapSize() { return m_stream->GetBlocksBitmapSize(); }

unsigned int SafeRawChunkReader::GetChunkSize(unsigned int chunk) {
  NewHandler handler;
  Common::ScopedLock<Mutex> lock(m_mutex);
  try {
    return m_stream->GetChunkSize(chunk);
  } catch (const Common::Error&) {
    return 0;
  }
}

bool SafeRawChunkReader::IsChunkInCurrentPit(unsigned int chunk) {
  NewHandler handler;
  Common::ScopedLock<Mutex> lock(m_mutex);
  try {
    // A chunk past the map belongs to no point.
    if (chunk >= m_stream->GetChunkCount()) return false;
    // An incremental point names the chunks of earlier points by their
    // offsets, which lie before the point began.
    return m_stream->GetChunkOffset(chunk) >= static_cast<unsigned long long>(m_pointPosition);
  } catch (const Common::Error&) {
    return false;
  }
}

Common::Error SafeRawChunkReader::ReadRawChunk(unsigned int chunk, const void*& data) {
  NewHandler handler;
  Common::ScopedLock<Mutex> lock(m_mutex);
  try {
    data = m_stream->ReadRawChunk(chunk);
  } catch (const Common::Error& e) {
    return e;
  }
  return Common::Error();
}

Common::Error SafeRawChunkReader::GetFilterBitmap(void* buffer) {
  Common::ScopedLock<Mutex> lock(m_mutex);
  if (m_bitmapSize == 0) return Common::Error();
  m_file->Seek(m_bitmapPosition);
  if (!m_file->IsErrorPending()) {
    unsigned long done = 0;
    m_file->Read(buffer, static_cast<unsigned long>(m_bitmapSize), done);
    if (!m_file->IsErrorPending() && done != m_bitmapSize)
      m_file->SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
  }
  // The file's own error, as it stands.
  return m_file->IsErrorPending() ? m_file->GetError() : Common::Error();
}

}  // namespace resizer
