#pragma once

// The deduplication hashing writer: poses as the writer of a per-file backup
// stream, so the code that serialises a file into chunks can write into it
// unchanged, and instead of storing anything computes the file's content hash
// (the chunked hash over MD5) and, when asked, its quick hash. Only the data
// chunk (kind 4) and the Win32 backup stream (kind 2) are hashed; every other
// chunk is dropped. A second hashed chunk starts both hashes afresh.
//
// Order of use: CreateChunk for each chunk, writing its blocks into the
// returned stream and destroying the stream before the next CreateChunk;
// after the last chunk GetResultQuickHash (if enabled) and GetResultHash, then
// GetError. Asking for a result closes the hashed chunk: later blocks of it
// are refused with 0x4001F. Errors flow from the hashers to the writer and
// from the writer to the stream that fed it; a chunk that failed keeps
// failing its results, so a partial hash is never reported as a success.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "backup/crypt/chunk_hasher.h"
#include "backup/crypt/quick_hash.h"
#include "backup/crypt/stream_hasher.h"
#include "file/file_backup_stream.h"

namespace Deduplication {

class HashingBackupStream;

class HashingWriter final : public file_backup_writer, private StreamHashingOnWriteRecipient {
 public:
  using RawData = file_backup_raw_data_factory::raw_data;
  // Makes the digest hasher under the chunk hasher; the default makes MD5.
  using HasherMaker = std::function<std::unique_ptr<StreamHasher>()>;

  // Takes the factory (null: a plain file_backup_raw_data_factory).
  HashingWriter(std::unique_ptr<file_backup_raw_data_factory> factory, bool quickHashEnabled,
                HasherMaker contentHasherMaker = {});
  ~HashingWriter() override;

  std::unique_ptr<file_backup_stream> CreateChunk(char kind) override;

  // Input bytes of the current hashed chunk that the chunk hasher consumed
  // (for a Win32 backup stream: headers and data of the data and sparse
  // streams, not the skipped ones).
  std::uint64_t GetReadSize() const { return m_readSize; }
  // Fill `hash` (algorithm 0) or leave its digest empty with the error kept
  // in the writer: 0x4000E without a hashed chunk or with quick hashing off.
  void GetResultHash(Crypto::Hash& hash);
  void GetResultQuickHash(Crypto::Hash& hash);

  // Null while the writer holds an error, else the factory's block.
  std::unique_ptr<RawData> CreateRawData(std::uint64_t size);
  void TidyRawData(std::unique_ptr<RawData> data);

 private:
  friend class HashingBackupStream;

  struct ContentRun {
    std::uint64_t offset;  // from the start of the block's data
    std::uint64_t length;
    bool zeros;            // zero bytes the block does not hold
  };

  void OnDataWritten(unsigned long consumed, unsigned long offset, unsigned long long length,
                     bool zeros) override;
  // Hashes one block (called by the stream of the hashed chunk).
  void Write(std::unique_ptr<RawData> data);
  // Records that a block of the hashed chunk was not hashed.
  void MarkChunkFailed(const Common::Error& error);
  // The same, and keeps the error in the writer.
  void FailChunk(Common::Error error);
  void StreamClosed(HashingBackupStream* stream);

  std::unique_ptr<file_backup_raw_data_factory> m_dataFactory;
  HasherMaker m_contentHasherMaker;
  const bool m_quickHashEnabled;

  std::unique_ptr<StreamHasher> m_contentHasher;
  std::unique_ptr<StreamHasher> m_chunkHasher;
  std::unique_ptr<QuickHashBuilder> m_quickHasher;
  std::uint64_t m_readSize = 0;
  std::vector<ContentRun> m_runs;  // reports of the write under way; reused

  HashingBackupStream* m_openStream = nullptr;
  bool m_sealed = false;        // a result was asked for: the chunk is closed
  Common::Error m_chunkError;   // why the hashed chunk failed, if it did
  bool m_haveHash = false;
  bool m_haveQuickHash = false;
  Crypto::Hash m_hash;
  Crypto::Hash m_quickHash;
};

// The stream of one chunk of a HashingWriter. It must not outlive the writer;
// if it does, its blocks are refused with 0x4001F.
class HashingBackupStream final : public file_backup_stream {
 public:
  HashingBackupStream(HashingWriter& writer, bool discard);
  ~HashingBackupStream() override;

  void Write(std::unique_ptr<raw_data> data) override;
  std::unique_ptr<raw_data> CreateRawData(std::uint64_t size) override;
  void TidyRawData(std::unique_ptr<raw_data> data) override;

 private:
  friend class HashingWriter;

  HashingWriter* m_writer;
  const bool m_discard;  // the chunk is not hashed
};

}  // namespace Deduplication
