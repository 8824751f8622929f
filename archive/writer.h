#pragma once

// Chunk writers. Everything of a point in time but its padding and tail is
// a sequence of chunks: the id byte, the content as one deflate stream of
// the id's type and, for type 0, the CRC-32 of the content (little-endian).
// A producer asks a Writer for a chunk, fills blocks it gets from the chunk
// writer itself, hands them over with Write and ends the chunk by
// destroying (or closing) the chunk writer. One chunk may be open on a
// target at a time: its bytes go straight to the target as they are made.
//
// WriterImpl is the synchronous writer over any FileWriter target; its
// _CreateChunk and FileWriter2 are the per-chunk machinery that other
// writers run over targets of their own (one per chunk), so every writer
// produces the same bytes.

#include <memory>

#include "archive/compressor.h"
#include "archive/offset_setter.h"
#include "file/file_backup_stream.h"

namespace Archive {

// The output stream of one chunk, and the raw byte sink under a writer.
class FileWriter : public file_backup_stream {
 public:
  ~FileWriter() override;
  // Ends the stream: a chunk writer finishes its chunk; a raw sink only
  // answers the error it holds (the file itself is not ended).
  [[nodiscard]] virtual Common::Error Close() = 0;
  // The bytes this stream has passed on since it was made.
  virtual long long GetWriteCount() const = 0;
  // Whether the output waits for this stream now: everything written after
  // it waits too.
  virtual bool IsBeingWritten() const noexcept { return false; }
};

// A memory-governed block factory (the write buffer budget). Blocks made by
// Credit are charged to the requester `owner`; Debit takes one back, keeping
// it for reuse or leaving it in the handle to be freed.
class BufferUsurer : public file_backup_raw_data_factory {
 public:
  ~BufferUsurer() override;
  std::unique_ptr<raw_data> CreateRawData(std::uint64_t size) override;
  void TidyRawData(std::unique_ptr<raw_data> data) override;

  // May block until the budget has room.
  virtual std::unique_ptr<raw_data> Credit(void* owner, unsigned long size) = 0;
  virtual void Debit(std::unique_ptr<raw_data>& data) = 0;
  // The requester that may exceed the normal budget (null: nobody).
  virtual void SetHightPriorityChunk(void* owner) = 0;
  // A block made by this usurer is being destroyed: its capacity is freed.
  virtual void FreeMemory(raw_data* data) = 0;
};

class Writer {
 public:
  virtual ~Writer();
  // A new chunk writer for a chunk of `id` in `out` (a chunk writer still in
  // `out` is ended first). An armed setter receives the chunk's position.
  // Failure: 0x40003 with the reason as cause, `out` empty.
  [[nodiscard]] virtual Common::Error CreateChunk(std::unique_ptr<FileWriter>& out, char id,
                                                  const OffsetSetter& setter) = 0;
  // The flag is kept for callers that name a hard flush; both behave alike.
  [[nodiscard]] virtual Common::Error Flush(bool hard) = 0;
  // The sink under the chunks, for bytes outside any chunk (a point in
  // time's tail) and its write count; used only while no chunk is open.
  virtual FileWriter* GetRawTarget() const = 0;
  [[nodiscard]] virtual Common::Error Close();
  // Reserves the place of a run of chunks that another thread makes later
  // through `out`, a writer of its own: the run lands there whole, after
  // every chunk asked for before and before every one asked for after, and
  // an armed setter receives the run's position. Destroying `out` ends the
  // run. A writer that cannot place runs leaves `out` empty and answers
  // success: its caller writes the chunks itself, in turn.
  [[nodiscard]] virtual Common::Error CreateGroup(std::unique_ptr<Writer>& out, const OffsetSetter& setter);
};

class WriterImpl : public Writer {
 public:
  // `target` stays the caller's; its write count is the base of the
  // positions the setters receive.
  WriterImpl(FileWriter* target, CompressionLevel level);
  ~WriterImpl() override;

  Common::Error CreateChunk(std::unique_ptr<FileWriter>& out, char id, const OffsetSetter& setter) override;
  // Nothing is written; a failure the target holds is taken and answered as
  // 0x40003 with it as cause.
  Common::Error Flush(bool hard) override;
  FileWriter* GetRawTarget() const override { return m_target; }

  // Opens a chunk of `id` on `target`: the setter gets the target's write
  // count, the id byte is written, and `out` receives the chunk writer,
  // whose blocks come from `usurer` when one is given. A target that holds
  // an error, a failing id write (0x40003 with the cause) or a compressor
  // that cannot start (0x4000A with the cause) leaves `out` empty; the
  // compressor is taken before anything is written, so such a failure
  // writes nothing.
  [[nodiscard]] virtual Common::Error _CreateChunk(FileWriter* target, std::unique_ptr<FileWriter>& out, char id,
                                                   const OffsetSetter& setter, BufferUsurer* usurer);
  // Gives a chunk's compressor back to the cache.
  void TidyCompressor(std::unique_ptr<Compressor> compressor) noexcept;
  CompressorCache& Compressors() noexcept { return m_compressors; }

 private:
  FileWriter* m_target;
  CompressorCache m_compressors;
};

// The stream of one open chunk, made by WriterImpl::_CreateChunk. Content is
// compressed block by block and every piece the compressor yields goes to
// the target at once. Once it failed it drops further content (the blocks
// still go back) and Close answers the first failure, also after the
// producer took it from the stream.
class FileWriter2 final : public FileWriter {
 public:
  // The CRC of a type 0 chunk covers its id byte `id` and the content, so
  // that a changed id is found as damage like a changed content byte.
  FileWriter2(WriterImpl* owner, std::unique_ptr<Compressor> compressor, FileWriter* target,
              BufferUsurer* usurer, char id = 0);
  // Closes the chunk if the producer did not; the compressor goes back.
  ~FileWriter2() override;

  std::unique_ptr<raw_data> CreateRawData(std::uint64_t size) override;
  void TidyRawData(std::unique_ptr<raw_data> data) override;
  void Write(std::unique_ptr<raw_data> data) override;
  // Finishes the stream, writes the CRC (of the id and the content) for
  // type 0 and closes the target;
  // a second call answers the first result and writes nothing.
  Common::Error Close() override;
  long long GetWriteCount() const override;
  bool IsBeingWritten() const noexcept override;

 private:
  void DeflateToTarget(const unsigned char* data, unsigned long size, unsigned int flush);
  // Finishes a checked stream and writes its end with the checksum; false
  // when the stream could not be finished (the checksum is still to go).
  bool FinishWithChecksum();
  void Fail(const Common::Error& error);
  Common::Error Held() const;

  WriterImpl* m_owner;
  std::uint32_t m_crc = 0;
  std::unique_ptr<Compressor> m_compressor;
  FileWriter* m_target;
  bool m_closed = false;
  BufferUsurer* m_usurer;
  Common::Error m_failure;
};

// A raw sink over an output file: every block goes to the file as it comes,
// counted. A failing write keeps 0x40003 with the file's error as cause; a
// short one keeps 0x40004. Close answers the pending error and leaves the
// file open.
class RawFileWriter final : public FileWriter {
 public:
  explicit RawFileWriter(o_file* file, long long startCount = 0) noexcept
      : m_file(file), m_count(startCount) {}
  void Write(std::unique_ptr<raw_data> data) override;
  Common::Error Close() override { return PeekError(); }
  long long GetWriteCount() const override { return m_count; }

 private:
  o_file* m_file;
  long long m_count;
};

}  // namespace Archive
