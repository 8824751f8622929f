#pragma once

// Two tools over a stored Win32 backup stream (the records of a kind-2
// chunk, file_backup_stream.h), for the file archive as it re-reads or
// deduplicates Windows file data:
//
// - NTDataStreamReader: a read-only, forward-only file showing only the
//   records of the unnamed data stream (the first data record, id 1, and the
//   sparse blocks, id 9, that follow it), each with its header, name and
//   data. Backward seeks re-read from the start.
// - ChunkNTBackupStream: copies the stream record by record into a data
//   sink (ids 1 and 9) and an other sink (every other record); a record
//   whose sink is absent is skipped. Each sink's content is itself a valid
//   Win32 backup stream.
//
// Record sizes come from outside: a name size plus data size that overflows
// or passes the source's end is damage (0x4000D), never a seek distance.

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "file/file.h"
#include "file/file_backup_stream.h"

// Told the bytes copied; false cancels (0x4000F).
class ChunkNTBackupStreamCallback {
 public:
  virtual ~ChunkNTBackupStreamCallback();
  virtual bool Processed(std::uint64_t bytes) = 0;
};

class NTDataStreamReaderImpl : public ri_file {
 public:
  explicit NTDataStreamReaderImpl(std::unique_ptr<ri_file> source);
  ~NTDataStreamReaderImpl() override;

  void Read(void* buffer, unsigned long size, unsigned long& done) override;
  using ri_file::Read;
  long long Seek(long long position) override;
  long long SeekRel(long long delta) override;
  long long SeekEnd(long long delta) override;
  // The whole stored stream's size, not the view's.
  long long Size() override;
  long long Rewind() override;

 private:
  // Moves the source's error into this object's slot; true when there was one.
  bool TakeSourceError();
  // Reads and drops `count` bytes of the view.
  long long Skip(long long count);

  unsigned char m_header[FileBackup::kWin32StreamHeaderSize] = {};
  std::unique_ptr<ri_file> m_source;
  std::int64_t m_remaining = 0;
  std::int64_t m_pending = 0;
  bool m_inData = false;
  bool m_ended = false;
  std::int64_t m_position = 0;
  // Bytes of the source read or passed since its start.
  std::int64_t m_consumed = 0;
};

class NTDataStreamReader : public ri_file {
 public:
  explicit NTDataStreamReader(std::unique_ptr<ri_file> source);
  ~NTDataStreamReader() override;

  void Read(void* buffer, unsigned long size, unsigned long& done) override;
  using ri_file::Read;
  long long Seek(long long position) override;
  long long SeekRel(long long delta) override;
  long long SeekEnd(long long delta) override;
  long long Size() override;

 private:
  void TakeImplError();

  NTDataStreamReaderImpl m_impl;
};

// Empty on success. Either sink may be null; the callback too.
[[nodiscard]] Common::Error ChunkNTBackupStream(file_backup_stream* data, file_backup_stream* other, ri_file& source,
                                                ChunkNTBackupStreamCallback* callback);
// One sink: flag 0x4 drops the data and sparse-block records, 0x8 every
// other record.
constexpr unsigned int kChunkNoData = 0x4;
constexpr unsigned int kChunkNoOther = 0x8;
[[nodiscard]] Common::Error ChunkNTBackupStream(file_backup_stream* sink, ri_file& source, unsigned int flags,
                                                ChunkNTBackupStreamCallback* callback);
