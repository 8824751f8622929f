#pragma once

// The chunk reader: an archive position becomes the sequence of chunks
// stored there. CreateReader makes an archive reader over a read cache; each
// NextChunk reads the next chunk's id byte and hands out a stream of the
// chunk's inflated content that checks the content's CRC-32 where the chunk
// carries one and can be sought inside the chunk. Once a chunk stream is
// closed the reader stands right behind the chunk.
//
// Readers and chunk streams never throw: a failure is kept in the object and
// it delivers nothing more until the error is taken (GetError).
//
// A chunk: the id byte; one deflate stream of the id's type (raw for every
// id but 'l', 'm' and 'n', zlib-wrapped for those); for the raw type the
// little-endian CRC-32 of the content. A block-data chunk 'm' with empty
// content from the fast compressor is its id byte alone: it is told apart by
// the two bytes after the id, which then do not start a zlib stream.

#include <memory>
#include <vector>

#include "archive/compressor.h"
#include "archive/zlib_strategy.h"
#include "common/pipeline/idle_pool.h"
#include "file/file.h"
#include "file/file_backup_stream.h"

namespace Archive {

class CachedFile;

// A position in a file archive: the byte in the archive file, and a distance
// into data inflated from a stream that starts there (always 0 for this
// generation of the format).
struct ComplexOffset {
  long long first = 0;
  long long second = 0;

  constexpr ComplexOffset() = default;
  constexpr ComplexOffset(long long f, long long s) : first(f), second(s) {}

  friend constexpr bool operator==(const ComplexOffset& a, const ComplexOffset& b) {
    return a.first == b.first && a.second == b.second;
  }
  friend constexpr bool operator<(const ComplexOffset& a, const ComplexOffset& b) {
    return a.first < b.first || (a.first == b.first && a.second < b.second);
  }
  friend constexpr bool operator!=(const ComplexOffset& a, const ComplexOffset& b) { return !(a == b); }
  friend constexpr bool operator>(const ComplexOffset& a, const ComplexOffset& b) { return b < a; }
  friend constexpr bool operator<=(const ComplexOffset& a, const ComplexOffset& b) { return !(b < a); }
  friend constexpr bool operator>=(const ComplexOffset& a, const ComplexOffset& b) { return !(a < b); }
};

// The archive reader: chunk after chunk from its position.
class Reader : public file_backup_reader {
 public:
  ~Reader() override;
  // The next chunk's content, owned by the caller, and its id; null at the
  // end of the file or on failure, with the reason in the reader (0x40002
  // at the end). An open chunk stream of this reader is closed first; the
  // caller may delete it before or after this call.
  ri_file* NextChunk(char& id) override = 0;
  virtual ComplexOffset GetPos() const = 0;
  // Moves to `offset` (its first field); an open chunk stream is left alone.
  virtual void Seek(const ComplexOffset& offset) = 0;
};

// Output buffers of chunk streams, kept for the next stream so that steady
// reading allocates nothing: the kit's idle pool, unbounded.
using DecompressorBufferPool = Common::IdlePool<std::vector<char>>;

class ChunkReader;

class ReaderImpl final : public Reader {
 public:
  // Nothing is read yet. `cache` is not owned.
  ReaderImpl(CachedFile* cache, long long position);
  // A chunk stream still open is cut off from the reader (it fails from then
  // on) rather than left pointing at it.
  ~ReaderImpl() override;

  // Passed to the cache; the cache's answer becomes the reader's.
  void IOCTL(ioctl_argument& request) override;
  ri_file* NextChunk(char& id) override;
  // The open chunk stream cut off (AbandonStream); any other chunk closed.
  void Abandon(std::unique_ptr<ri_file>& chunk) override;
  ComplexOffset GetPos() const override { return ComplexOffset(m_position, 0); }
  void Seek(const ComplexOffset& offset) override;

  // The chunk streams' access to the archive bytes. Read(available): a
  // pointer into the cache at the position, which moves past the bytes; the
  // cache's error (or none) becomes the reader's.
  const unsigned char* Read(unsigned long& available);
  // As many of `length` bytes as there are; a cache failure on the way is
  // kept as 0x40001 with it as cause.
  void Read(void* buffer, unsigned long length, unsigned long& got);
  // Exactly `length` bytes; fewer without another failure keeps 0x40002.
  void Read(void* buffer, unsigned long length);
  // Closes the open chunk stream; a failure it holds becomes the reader's as
  // 0x40001 with it as cause.
  void CloseStream();
  // Cuts the open chunk stream off without inflating the rest of it (it
  // fails from then on), for a chunk already known to be damage or of no
  // further use: a crafted chunk may inflate without end. The reader then
  // stands inside that chunk; only a Seek makes it useful again.
  void AbandonStream() noexcept;

  CachedFile* Cache() const noexcept { return m_cache; }
  DecompressorCache& Decompressors() noexcept { return m_decompressors; }
  DecompressorBufferPool& Buffers() noexcept { return m_buffers; }
  ChunkReader* CurrentStream() const noexcept { return m_current; }

 private:
  friend class ChunkReader;
  void Forget(ChunkReader* stream) noexcept {
    if (m_current == stream) m_current = nullptr;
  }

  ChunkReader* m_current = nullptr;
  CachedFile* m_cache;
  long long m_position;
  DecompressorCache m_decompressors;
  DecompressorBufferPool m_buffers;
};

// Damage of the chunk whose id byte lies at archive byte `start`: the
// corrupted code with the volume that holds it, the offset in that volume
// and `reason`, made by Common::MakeDamageError ("The archive is damaged:
// volume 2, the chunk at byte 1713906: stored CRC-32 ..., computed ...").
Common::Error ChunkDamage(CachedFile& cache, long long start, std::string_view reason);

// The stream of one chunk's content. Seeks answer the new position or -1.
class ChunkReader final : public ri_file {
 public:
  static constexpr std::size_t kOutputBytes = 65536;

  // `id` is the chunk's id byte: the checksum of a chunk written now covers
  // it with the content.
  ChunkReader(ReaderImpl* owner, ZlibStrategy::StreamType type, char id = 0);
  // Closes the chunk first when it is still open; the buffer and the inflate
  // stream go back to the reader's pools.
  ~ChunkReader() override;

  // A cut stream delivers what could be inflated; the read after that
  // delivers nothing and keeps 0x40002.
  void Read(void* buffer, unsigned long size, unsigned long& done) override;
  using i_file::Read;
  long long Seek(long long position) override;
  // A negative distance is a Seek to the position plus the distance; a
  // distance past the end stops at the end.
  long long SeekRel(long long distance) override;
  long long SeekEnd(long long distance) override;
  // The content's length, learnt by inflating to the end when not known yet;
  // the position stays. 0 on failure.
  long long Size() override;
  long long Rewind() override;
  // Skips what is left of the content (checking it) and places the reader
  // on the next chunk. Further reads and seeks fail with 0x4001F.
  void Close();

  ZlibStrategy::StreamType GetType() const noexcept { return m_type; }
  long long StreamStart() const noexcept { return m_start; }
  // The reader the chunk was opened from; null once it went away.
  ReaderImpl* Owner() const noexcept { return m_owner; }
  bool IsFinished() const noexcept { return m_finished; }
  bool IsClosed() const noexcept { return m_closed; }
  // How many inflate calls the stream has made: what a seek cost.
  unsigned long long InflateCalls() const noexcept { return m_inflateCalls; }

 private:
  friend class ReaderImpl;
  // The owner goes away: the stream lets its block go and fails from now on.
  void Detach() noexcept;
  // One inflate call into the output buffer, refilling input first.
  void Overflow();
  void RawDataOverflow();
  void EndOfStream(unsigned int produced);
  void ReadCheckSum();
  Common::Error ChecksumDamage(std::uint32_t stored, std::uint32_t computed);
  // The inflater's failure `cause` as damage of this chunk.
  Common::Error StreamDamage(const Common::Error& cause);
  // Inflates to the end of the content, delivering nothing.
  void FinishStream();
  void Unpin() noexcept;
  // False (with 0x4001F kept) once the stream is closed or cut off.
  bool Usable();
  // Keeps a failure of the stream itself: also m_failure.
  void Broken(const Common::Error& error);
  // Damage found at the end of the content (a wrong checksum): the chunk's
  // extent is known, its content is not to be trusted.
  void Damaged(const Common::Error& error);

  std::vector<char> m_output;
  long long m_consumed = 0;
  long long m_start = 0;
  long long m_position = 0;
  long long m_size = -1;
  // The CRC-32 of the id byte and the content inflated so far (what chunks
  // written since the checksum took in the id carry).
  std::uint32_t m_crc = 0;
  // The content's bytes inflated so far, for the older chunks' checksum.
  unsigned long long m_produced = 0;
  ReaderImpl* m_owner;
  bool m_finished = false;
  bool m_closed = false;
  // An 'm' chunk without a stream: empty content, nothing after the id.
  bool m_emptyFast = false;
  const unsigned char* m_rawCurrent = nullptr;
  const unsigned char* m_rawEnd = nullptr;
  unsigned char* m_outCurrent = nullptr;
  unsigned char* m_outEnd = nullptr;
  std::unique_ptr<Decompressor> m_decompressor;
  // The first failure after which the chunk's end is not known (the input
  // ended or failed, the stream is damaged); it comes back at the end of
  // the content and at Close after the caller took it.
  Common::Error m_failure;
  int m_pin = -1;
  ZlibStrategy::StreamType m_type;
  char m_id = 0;
  unsigned long long m_inflateCalls = 0;
};

// A new archive reader over `cache` at `position`; nothing is read yet.
std::unique_ptr<Reader> CreateReader(CachedFile* cache, long long position);

}  // namespace Archive
