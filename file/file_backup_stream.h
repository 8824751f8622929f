#pragma once

// The per-file backup stream: one directory entry travels as an ordered
// sequence of typed chunks, each a one-byte kind and a payload. A producer
// asks a file_backup_writer for one chunk stream at a time, fills payload
// blocks (raw_data) that it gets from the stream itself, and hands them over
// with Write; destroying the stream ends the chunk. Like every file object,
// each writer and stream keeps its last error: after each Write the producer
// reads the stream's error, and a set error ends its work.
//
// A writer has at most one chunk stream alive: the previous one is destroyed
// before the next CreateChunk. A writer asked for a chunk while one is still
// open refuses with 0x4000E and returns nothing.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "file/file.h"

// ---------------------------------------------------------------------------
// Payload blocks.

class file_backup_raw_data_factory : public virtual file_object {
 public:
  class raw_data;

  // The size value that asks for a block of the default size.
  static constexpr std::uint64_t kDefaultSize = ~std::uint64_t(0);
  static constexpr std::uint64_t kDefaultBlockSize = 16384;

  file_backup_raw_data_factory() = default;
  ~file_backup_raw_data_factory() override;

  // A new block of `size` bytes (kDefaultBlockSize for kDefaultSize): length
  // and capacity are the size, offset 0. Null with 0x40006 kept when the
  // memory cannot be had.
  virtual std::unique_ptr<raw_data> CreateRawData(std::uint64_t size);
  // A block of `size` bytes from CreateRawData holding a copy of `data`
  // (uninitialised when `data` is null); null as CreateRawData gives it.
  std::unique_ptr<raw_data> CreateRawDataCopy(const void* data, std::uint64_t size);
  // Takes a block back. The plain factory frees it; pools keep it for reuse.
  virtual void TidyRawData(std::unique_ptr<raw_data> data);
};

// One payload block. A consumer uses the bytes buffer[offset, offset + length);
// producers lower `length` to what they filled and may raise `offset`, but
// offset + length never exceeds `capacity` (Fits() says whether it holds).
class file_backup_raw_data_factory::raw_data {
 public:
  raw_data() = default;
  raw_data(const raw_data&) = delete;
  raw_data& operator=(const raw_data&) = delete;
  virtual ~raw_data();

  std::unique_ptr<unsigned char[]> buffer;
  std::uint64_t length = 0;
  std::uint64_t offset = 0;
  std::uint64_t capacity = 0;

  bool Fits() const noexcept {
    return (buffer || capacity == 0) && offset <= capacity && length <= capacity - offset;
  }
  // The first payload byte; valid only when Fits().
  unsigned char* Data() const noexcept { return buffer.get() + offset; }
};

// ---------------------------------------------------------------------------
// Streams and writers.

// The sink of one chunk's payload; producers ask it for their blocks.
class file_backup_stream : public virtual file_object, public file_backup_raw_data_factory {
 public:
  ~file_backup_stream() override;
  // Consumes a filled block (a null pointer is ignored).
  virtual void Write(std::unique_ptr<raw_data> data) = 0;
};

// The sink of a whole entry.
class file_backup_writer : public virtual file_object {
 public:
  ~file_backup_writer() override;
  // A new stream, owned by the caller, for a chunk of the given kind; null
  // with the error kept in the writer.
  virtual std::unique_ptr<file_backup_stream> CreateChunk(char kind) = 0;
};

// The source of a whole entry at restore: its chunks in order.
class file_backup_reader : public virtual file_object {
 public:
  ~file_backup_reader() override;
  // The next chunk's payload as a file read from its start, owned by the
  // caller, with its kind; null at the end of the entry, or on failure with
  // the error kept in the reader. The payload is read sequentially; a read
  // of 0 bytes is the end of the chunk. The caller destroys the chunk file
  // before it asks for the next one.
  virtual ri_file* NextChunk(char& kind) = 0;
  // Lets `chunk`, the last one handed out, go without reading the rest of
  // it, for a consumer that failed on it and reads no more of the entry: a
  // compressed chunk may hold far more than its target could take, and its
  // check at the end guards bytes that were never kept. By default it is
  // closed as any other; a reader that can cut it off says in its own
  // terms where it stands afterwards.
  virtual void Abandon(std::unique_ptr<ri_file>& chunk) { chunk.reset(); }
};

// What a transfer of one entry reports to, and asks whether to go on.
class backup_callback {
 public:
  // What went wrong when OnError is asked.
  enum ErrorState : int {
    kSecurityWriting = 0,  // the owner or the permissions could not be set
    kFlagsWriting = 1,     // inode flags could not be set; a warning, the entry stays
  };
  // The answer of OnError that ignores the failure and goes on; every other
  // answer stops with it.
  static constexpr int kIgnore = 2;

  virtual ~backup_callback();
  // The bytes moved so far for the entry, over all its chunks.
  virtual void SetProcessed(long long total) = 0;
  // True stops the transfer (0x4000F).
  virtual bool GetCanceled() const;
  // Asks what to do about a failure; `text` may be empty.
  virtual int OnError(ErrorState state, const unsigned short* text) = 0;
  // Something of entry `path` the destination refused to hold (extended
  // attributes it has no room or support for): the entry stays, `why`
  // says what was lost. A warning event unless the callback counts it.
  virtual void OnAttributeLost(const Common::Error& why, const unsigned short* path);
  // Whether the file system of `device` keeps the owner and mode set on an
  // entry: -1 not known yet (the entry is then read back after they were
  // set, and the answer told through NoteOwnersKept), 0 no, 1 yes. By
  // default every file system is taken to keep them, never read back.
  virtual int OwnersKept(unsigned long long device);
  // What the first entry read back on `device` showed; `path` names it.
  virtual void NoteOwnersKept(unsigned long long device, bool kept, const unsigned short* path);
};

namespace FileBackup {

// Chunk kinds.
constexpr char kChunkDosAttributes = 1;  // 32-bit attribute bits
constexpr char kChunkWin32Stream = 2;    // records of the Win32 backup stream format
constexpr char kChunkData = 4;           // the file's bytes from offset 0
constexpr char kChunkTimes = 5;          // modification and creation time
constexpr char kChunkPosixAttributes = 6;
constexpr char kChunkRawEncrypted = 3;   // the raw export form of an encrypted file
constexpr char kChunkExtendedAttributes = 7;
constexpr char kChunkInodeFlags = 8;     // 32-bit ext2/3/4 inode flags

// A record of the Win32 backup stream (chunk kind 2): a 20-byte header, the
// UTF-16 name (nameSize bytes), then `size` bytes of content. A sparse block's
// content starts with the 64-bit offset of the block in the file; the bytes
// between the end of the previous block and that offset read as zeros.
constexpr std::size_t kWin32StreamHeaderSize = 20;
constexpr std::uint32_t kWin32StreamData = 1;
constexpr std::uint32_t kWin32StreamSparseBlock = 9;
constexpr std::uint32_t kWin32StreamAttributeSparse = 8;
constexpr std::size_t kWin32SparseOffsetSize = 8;

struct Win32StreamHeader {
  std::uint32_t id = 0;
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;
  std::uint32_t nameSize = 0;

  void EncodeTo(unsigned char (&out)[kWin32StreamHeaderSize]) const noexcept;
  static Win32StreamHeader DecodeFrom(const unsigned char (&in)[kWin32StreamHeaderSize]) noexcept;
};

// A record of the extended-attribute chunk (kind 7), one per attribute in
// the order the file system lists them, with nothing between or after
// them: the name's length in bytes with its NUL (16-bit), the value's
// length (64-bit), then the name with its NUL and the value.
constexpr std::size_t kXAttrRecordHeadSize = 10;

struct XAttrRecordHead {
  std::uint16_t nameLength = 0;
  std::uint64_t valueLength = 0;

  void EncodeTo(unsigned char (&out)[kXAttrRecordHeadSize]) const noexcept;
  static XAttrRecordHead DecodeFrom(const unsigned char (&in)[kXAttrRecordHeadSize]) noexcept;
};

// The inode-flags chunk (kind 8): the 32-bit flags word.
constexpr std::size_t kInodeFlagsSize = 4;

}  // namespace FileBackup
