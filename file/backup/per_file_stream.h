#pragma once

// Transports of the per-file backup stream (file/file_backup_stream.h):
// the pipe pair that joins a producer thread and a consumer thread over one
// DataPipe, and the simple chunk stream over a plain output file.
//
// Over the pipe travel, for each chunk, one kind byte, the payload bytes
// and an end-of-chunk mark, and after the last chunk an end-of-stream mark.
// Each side has at most one chunk open; asking for a second one gives
// 0x4000E. A consumer may drop a chunk before its end: the rest of that
// chunk's payload is then left out and the next chunk arrives whole. A
// consumer that finishes early stops the producer: its next write or
// CreateChunk fails with 0x4FFFF (kReaderFinished), which a caller running
// both sides reports only when the consumer has no error of its own. A
// producer that fails hands its failure to Finish, and the consumer's
// NextChunk gives it.

#include <memory>

#include "file/backup/sequential_chunk.h"
#include "file/data_pipe.h"
#include "file/file_backup_stream.h"

namespace FileBackup {
// The producer's error once the consumer has finished; it has no text.
constexpr unsigned int kReaderFinished = 0x4FFFF;
}  // namespace FileBackup

class FileWriter : public file_backup_writer {
 public:
  class OutputFile;

  explicit FileWriter(DataPipe* pipe) : m_pipe(pipe) {}
  std::unique_ptr<file_backup_stream> CreateChunk(char kind) override;
  // Ends the stream (when no chunk is open). With a failed `result` (the
  // producer's own failure, whose last chunk may have been cut short) the
  // consumer's next NextChunk fails with it instead of seeing a normal end,
  // so that it keeps nothing of the entry; 0x4FFFF ends it normally.
  void Finish(const Common::Error& result = Common::Error());

 private:
  friend class OutputFile;
  DataPipe* m_pipe;
  bool m_ready = true;  // no chunk stream is open
};

class FileWriter::OutputFile : public file_backup_stream {
 public:
  explicit OutputFile(FileWriter* owner) : m_owner(owner) {}
  ~OutputFile() override;
  // A block that does not fit its buffer is refused with 0x4000D.
  void Write(std::unique_ptr<raw_data> data) override;

 private:
  FileWriter* m_owner;
  bool m_active = true;  // the consumer still takes this chunk
};

class FileReader : public file_backup_reader {
 public:
  class InputFile;

  explicit FileReader(DataPipe* pipe) : m_pipe(pipe) {}
  ri_file* NextChunk(char& kind) override;
  // Ends the consumer's side (when no chunk file is open): the producer's
  // next write or CreateChunk fails with 0x4FFFF.
  void Finish();

 private:
  friend class InputFile;
  DataPipe* m_pipe;
  bool m_ready = true;  // no chunk file is open
};

// One chunk's payload, read sequentially.
class FileReader::InputFile : public SequentialChunkFile {
 public:
  explicit InputFile(FileReader* owner) : m_owner(owner) {}
  ~InputFile() override;
  void Read(void* buffer, unsigned long size, unsigned long& done) override;
  using ri_file::Read;

 private:
  FileReader* m_owner;
  bool m_active = true;  // the chunk has not ended yet
};

// A chunk stream that writes each block to `target` (not owned, neither
// closed nor removed with the stream). A short write without an error is
// 0x40004; the target's error moves into the stream.
class SimpleBackupStream : public file_backup_stream {
 public:
  explicit SimpleBackupStream(o_file* target) : m_target(target) {}
  void Write(std::unique_ptr<raw_data> data) override;

 private:
  o_file* m_target;
};

std::unique_ptr<file_backup_stream> CreateSimpleStream(o_file* target);
