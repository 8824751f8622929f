#pragma once

// Chunk-level access to a stored partition, for consumers that handle
// chunks themselves (verification, cloning, a host that copies stored data
// as it lies): the chunk geometry, each chunk's stored size, the chunk
// decompressed, the partition's filter bitmap, and whether a chunk was
// stored by the partition's own point in time or is named from an earlier
// one. Every archive access holds the mutex that all streams of the archive
// share, so readers of one archive may be used from different threads.

#include <memory>

#include "common/error.h"
#include "file/file.h"

class Mutex;

class RawChunkReader {
 public:
  virtual ~RawChunkReader() = default;
  RawChunkReader(const RawChunkReader&) = delete;
  RawChunkReader& operator=(const RawChunkReader&) = delete;

  // Stored bytes of the chunk; 0 when it is not stored or cannot be told.
  virtual unsigned int GetChunkSize(unsigned int chunk) = 0;
  virtual unsigned long long GetChunkCount() = 0;
  virtual unsigned int GetChunkBlocks() = 0;
  virtual unsigned int GetBlockSize() = 0;
  virtual unsigned int GetStreamSectorSize() = 0;
  virtual unsigned int GetBlocksBitmapSize() = 0;
  // Reads the filter bitmap (GetFilterBitmapSize() bytes) into `buffer`.
  [[nodiscard]] virtual Common::Error GetFilterBitmap(void* buffer) = 0;
  virtual unsigned long long GetFilterBitmapSize() = 0;
  // The chunk decompressed (block bitmap, then the stored blocks), valid
  // until the next chunk is read through this reader.
  [[nodiscard]] virtual Common::Error ReadRawChunk(unsigned int chunk, const void*& data) = 0;
  // False for a chunk an earlier point stored, and when it cannot be told.
  virtual bool IsChunkInCurrentPit(unsigned int chunk) = 0;

 protected:
  RawChunkReader() = default;
};

namespace resizer {

class ImageStream;

class SafeRawChunkReader : public RawChunkReader {
 public:
  // Takes the stream. `pointPosition`: the archive position at which the
  // partition's point in time began (0 without one).
  SafeRawChunkReader(std::unique_ptr<ImageStream> stream, Mutex& mutex, ri_file* file, long long bitmapPosition,
                     unsigned long long bitmapSize, long long pointPosition);
  ~SafeRawChunkReader() override;

  unsigned int GetChunkSize(unsigned int chunk) override;
  unsigned long long GetChunkCount() override;
  unsigned int GetChunkBlocks() override;
  unsigned int GetBlockSize() override;
  unsigned int GetStreamSectorSize() override;
  unsigned int GetBlocksBitmapSize() override;
  [[nodiscard]] Common::Error GetFilterBitmap(void* buffer) override;
  unsigned long long GetFilterBitmapSize() override { return m_bitmapSize; }
  [[nodiscard]] Common::Error ReadRawChunk(unsigned int chunk, const void*& data) override;
  bool IsChunkInCurrentPit(unsigned int chunk) override;

 private:
  std::unique_ptr<ImageStream> m_stream;
  Mutex& m_mutex;
  ri_file* m_file;
  long long m_bitmapPosition;
  unsigned long long m_bitmapSize;
  long long m_pointPosition;
};

}  // namespace resizer
