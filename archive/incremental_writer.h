#pragma once

// The incremental writer: what a file stored by blocks is written through.
// It stands between the per-file backup stream and the point in time's
// writer and keeps every chunk of the file in memory (as ChunkData) until
// the file is complete. The file's data (ids 3 and 4) and the data streams
// inside an NT backup stream (id 2) are cut into blocks of 262,144 bytes
// aligned on the stream; each block loses its trailing zeros and is hashed
// with MD5. An all-zero block is not stored; a block whose offset and digest
// equal those of the previous version's block is recorded by that block's
// position; any other block goes at once to the target as 'm' (or to the
// deduplicating store). Close writes the signal 'n' when any 'm' was
// written; once 'n' has its position (so every 'm' before it has one too)
// Flush writes the cached chunks: 'l' for each chunk cut into blocks, a
// plain chunk for the others, in the order their chunk writers finished.
//
// One thread uses a writer and its chunk writers; the target may deliver
// positions on a thread of its own, later. They land in cells that the
// target's setters share, so a writer dropped on a failure path leaves
// nothing for the target to write into; the writer copies them into its
// block lists only after the signal's event.

#include <list>
#include <map>
#include <memory>
#include <vector>

#include "archive/block_list.h"
#include "archive/dedup_store.h"
#include "archive/sized_byte_array.h"
#include "common/sync.h"

namespace Archive {

constexpr unsigned long kFileBlockSize = 262144;

// `previous` (the chunk list of the file's previous version, maybe empty)
// moves into the writer; the caller's list is left empty. Positions the
// target reports for 'm' chunks are added to `fileBegin`. `storage` (may be
// null) takes new blocks instead of the archive; `allocator` (may be null)
// gives the store items' arrays.
std::unique_ptr<Writer> CreateIncrementalForFileWriter(Writer* target, std::list<ChunkData>& previous,
                                                       long long fileBegin, RaderidaVedavid::StorageWriter* storage,
                                                       SizedByteArrayAllocator* allocator);

// Where the target puts the position of one 'm' or of the signal; shared
// by the writer and the setter the target keeps until it delivers.
class PositionCell final : public OffsetReceiver {
 public:
  explicit PositionCell(long long start) noexcept : m_value(start) {}
  void IncreaseOffset(long long delta) override { m_value += delta; }
  long long Value() const noexcept { return m_value; }
  // Set by the signal's setter after the position, when the cell is the
  // signal's.
  ::Event event{false, false};

 private:
  long long m_value;
};

// A block whose position the target has yet to deliver.
struct PendingBlockPosition {
  StreamName stream;
  long long offset = 0;
  std::shared_ptr<PositionCell> cell;
};
using PendingBlockPositions = std::vector<PendingBlockPosition>;

class IncrementalWriter final : public Writer {
 public:
  IncrementalWriter(Writer* target, std::list<ChunkData>& previous, long long fileBegin,
                    RaderidaVedavid::StorageWriter* storage, SizedByteArrayAllocator* allocator);
  ~IncrementalWriter() override;

  // Ids from 0x64 up other than 'f' are refused (0x4001F); nothing reaches
  // the target here.
  Common::Error CreateChunk(std::unique_ptr<FileWriter>& out, char id, const OffsetSetter& setter) override;
  // Writes the cached chunks once the signal has its position; without
  // `wait` answers 0x4000B until then. Before Close: 0x4001F. The first
  // failure is returned and the chunks not yet written stay cached.
  Common::Error Flush(bool wait) override;
  FileWriter* GetRawTarget() const override;
  // Ends the file: 'n' when any 'm' was written. A second call: 0x4001F; a
  // failing 'n' leaves the writer open.
  Common::Error Close() override;

  // For the chunk writers.
  long long GetFileBegin() const noexcept { return m_fileBegin; }
  void SetWritedFlag() noexcept { m_written = true; }
  file_backup_raw_data_factory* GetBufferUserer() const noexcept { return m_factory; }
  RaderidaVedavid::StorageWriter* GetStorageWriter() const noexcept { return m_storage; }
  SizedByteArrayAllocator* GetAllocator() const noexcept { return m_allocator; }
  Writer& Target() const noexcept { return *m_target; }
  // Appends a finished chunk; `buffers`, `streams` and `pending` move into
  // it.
  void AddChunk(char id, unsigned serial, RawBlockList& buffers, StreamMap& streams, PendingBlockPositions& pending);

 private:
  struct NewChunk {
    ChunkData data;
    unsigned serial = 0;
    PendingBlockPositions pending;
  };

  Writer* m_target;
  std::list<ChunkData> m_previous;
  long long m_fileBegin;
  file_backup_raw_data_factory* m_factory;
  OffsetSetter m_setter;
  // The chunk writer that brought the stored setter.
  unsigned m_setterSerial = 0;
  unsigned m_nextSerial = 1;
  std::list<NewChunk> m_chunks;
  bool m_closed = false;
  std::shared_ptr<PositionCell> m_signal = std::make_shared<PositionCell>(0);
  // The event is automatic-reset: once a Flush has seen it, later tries
  // (after a failed chunk) must not wait for it again.
  bool m_signalSeen = false;
  bool m_written = false;
  RaderidaVedavid::StorageWriter* m_storage;
  SizedByteArrayAllocator* m_allocator;
};

// The common part of the chunk writers an IncrementalWriter hands out.
class FileWriterBase : public FileWriter {
 public:
  FileWriterBase(IncrementalWriter& owner, char id, unsigned serial);
  ~FileWriterBase() override;

  // The error held (it stays), success when closed already, else the
  // writer's chunk joins the owner's list.
  Common::Error Close() override;
  long long GetWriteCount() const override;
  std::unique_ptr<raw_data> CreateRawData(std::uint64_t size) override;
  void TidyRawData(std::unique_ptr<raw_data> data) override;

 protected:
  [[nodiscard]] virtual Common::Error FlushData() = 0;
  // Refuses a write on a writer that failed, closed, or with no block
  // (0x4001F); true when the block may be taken. An empty block is dropped.
  bool AcceptWrite(std::unique_ptr<raw_data>& data);
  void WriteData(std::unique_ptr<raw_data> data);
  // A copy of `size` bytes, cached.
  void CacheCopy(const unsigned char* data, std::size_t size);
  void TidyBuffers();

  bool m_closed = false;
  char m_id;
  unsigned m_serial;
  IncrementalWriter& m_owner;
  long long m_writeCount = 0;
  file_backup_raw_data_factory* m_factory;
  RawBlockList m_buffers;
};

class FileWriterCached final : public FileWriterBase {
 public:
  using FileWriterBase::FileWriterBase;
  ~FileWriterCached() override;
  void Write(std::unique_ptr<raw_data> data) override;

 private:
  Common::Error FlushData() override;
};

class FileBlockWriter : public FileWriterBase {
 public:
  FileBlockWriter(IncrementalWriter& owner, char id, unsigned serial, const StreamMap* previous);
  ~FileBlockWriter() override;

 protected:
  Common::Error FlushData() override;
  // Adds bytes to the current stream; a position (the stream offset of the
  // first byte) may jump forward, never back (0x4001F).
  unsigned long WriteBlocks(const unsigned char* data, unsigned long size, const long long* position);
  void WriteCurrentBuffer();
  Crypto::Hash NormalizeBlockAndCalcHash();
  void InitStream(const StreamName& name);

 private:
  const StreamMap* m_previous;
  StreamName m_name;
  SizedByteArrayAllocator* m_allocator;
  SizedByteArray m_block;
  StreamMap m_streams;
  PendingBlockPositions m_pending;
  unsigned long m_limit = kFileBlockSize;
  RaderidaVedavid::StorageWriter* m_storage;
};

class FileBlockWriterRawData final : public FileBlockWriter {
 public:
  using FileBlockWriter::FileBlockWriter;
  ~FileBlockWriterRawData() override;
  void Write(std::unique_ptr<raw_data> data) override;
};

// Parses the NT backup stream as it passes: data streams (ids 1 and 4) and
// sparse blocks (id 9) go into blocks of the current stream; every header,
// name, sparse offset and other sub-stream is cached verbatim so the block
// list can rebuild the stream. A header or sparse offset split across two
// writes is refused (0x4001F).
class FileBlockWriterNTStream final : public FileBlockWriter {
 public:
  using FileBlockWriter::FileBlockWriter;
  ~FileBlockWriterNTStream() override;
  void Write(std::unique_ptr<raw_data> data) override;

 private:
  unsigned long ParseHeader(std::unique_ptr<raw_data>& block, unsigned long offset);
  unsigned long ParseName(const unsigned char* data, unsigned long size);

  enum State : int { kHeader = 0, kData = 1, kSparse = 2, kOther = 3 };
  State m_state = kHeader;
  std::uint64_t m_bodyLeft = 0;
  std::uint32_t m_nameLeft = 0;
  StreamName m_streamName;
  bool m_sparseOffsetDue = false;
  long long m_dataPosition = 0;
};

}  // namespace Archive
