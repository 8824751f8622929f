#pragma once

// The byte layout of a file archive. A point in time is padding, item data
// chunks, a header region of chunks and a 12-byte tail: the u64 position of
// the header region's first title chunk, then the signature 2C 8A E1 94.
// Points in time follow one another; the newest one's tail ends the file.
//
// A chunk is its id byte, its content as one deflate stream of the id's type
// (ZlibStrategy) and, for type 0 only, a CRC-32: of the id byte and the
// content in chunks written now, of the content alone in older ones (a
// reader takes either, so a changed id is damage in chunks written now
// and goes unseen by the checksum in older ones); there is no
// length field, a stream ends where the inflater reports its end.
//
// From version 5.3 on, the content of an item data chunk (ids 0x00 to 'c')
// may be a zstd run in place of the raw deflate stream: zstd frames, each
// starting with the magic 28 B5 2F FD and stating its content size, then
// the skippable frame 50 2A 4D 18 00 00 00 00 that ends the run; the
// content is what the frames hold, one after another, and the CRC-32
// follows as for deflate. No deflate stream starts with that magic (it
// would be a stored block whose lengths disagree), so its first four bytes
// tell a reader which it is.

#include <cstddef>
#include <cstdint>

#include "file/file.h"

class file_backup_stream;

namespace Archive {

namespace ChunkId {
// 0x00 to 'c' (0x63): one chunk of an item's per-file backup stream, its id
// the stream's chunk kind.
constexpr char kLastDataChunk = 'c';
constexpr char kArchiveHeader = 'd';  // older archives: tree and title at once
constexpr char kTitle = 'e';
constexpr char kNodeStart = 'f';
constexpr char kItemTree = 'g';
constexpr char kHeaderEnd = 'h';
constexpr char kTreeMarker = 'i';  // around the tree of an encrypted point in time
constexpr char kHash = 'k';
constexpr char kBlockList = 'l';
constexpr char kBlockData = 'm';
constexpr char kSignal = 'n';

constexpr bool IsDataChunk(char id) {
  return static_cast<unsigned char>(id) <= static_cast<unsigned char>(kLastDataChunk);
}
}  // namespace ChunkId

// The largest content of a block-data chunk 'm'.
constexpr std::size_t kBlockSize = 262144;

// The version this system writes into its titles, and the two versions of
// the older generation. 5.3 adds zstd runs to item data (a reader of 5.2
// takes them for damaged deflate streams); a reader refuses points of a
// version newer than its own.
constexpr unsigned long long kCurrentVersion = 0x500000003ull;  // 5.3
// The version whose files all carry a times chunk and whose item trees end
// where their chunk does.
constexpr unsigned long long kVersion52 = 0x500000002ull;
constexpr unsigned long long kVersion30 = 0x300000000ull;
constexpr unsigned long long kVersion35 = 0x300000005ull;

// True for the versions 3.0 and 3.5, whose item data lies in compressed runs.
bool IsQM91FileArchive(const unsigned long long& version) noexcept;

// The 4-byte value that ends every point in time.
class Signature {
 public:
  static constexpr std::uint32_t kValue = 0x94E18A2Cu;

  Signature() noexcept : m_value(kValue) {}
  explicit Signature(unsigned int value) noexcept : m_value(value) {}
  // The last four bytes of the file; its position stays where it was. A file
  // that holds an error is not read; a failure (0x40002 for a file shorter
  // than 4 bytes) stays in the file and the value is then meaningless.
  explicit Signature(ri_file* file);
  // Four bytes at the file's position (0x40002 kept on a short read).
  explicit Signature(i_file* file);

  static unsigned int Size() noexcept { return 4; }
  bool IsValid() const noexcept { return m_value == kValue; }
  unsigned int Value() const noexcept { return m_value; }

  // Writes the value through a block of the stream's own factory; a failure
  // stays in the stream.
  void Save(file_backup_stream* stream) const;

 private:
  std::uint32_t m_value;
};

// The tail of a point in time.
struct Tail {
  static constexpr std::size_t kSize = 12;
  static constexpr std::size_t kHeaderOffsetAt = 0;
  static constexpr std::size_t kSignatureAt = 8;

  std::uint64_t headerOffset = 0;
  std::uint32_t signature = Signature::kValue;

  void EncodeTo(unsigned char (&out)[kSize]) const noexcept;
  static Tail DecodeFrom(const unsigned char (&in)[kSize]) noexcept;
  bool IsValid() const noexcept { return signature == Signature::kValue; }
};
static_assert(Tail::kSignatureAt + 4 == Tail::kSize);

// Writes a tail (the header offset, then the signature) straight to a raw
// target, outside any chunk; a failure stays in the stream.
void WriteTail(file_backup_stream* stream, std::uint64_t headerOffset);

}  // namespace Archive
