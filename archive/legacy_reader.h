#pragma once

// The reader of the older archive generation (3.0 and 3.5). There a point
// in time's data is a series of raw deflate runs whose unpacked bytes hold
// every item's chunks one after another; a position is (start of a run,
// unpacked bytes from it), and an offset past a run's end goes on into the
// runs after it. In the unpacked bytes a chunk is a marker byte (bit 3 set;
// bits 0-1: width of the first length field minus 1; bit 4: the first block
// is the last), the chunk id, then blocks of a 1-4 byte length and that many
// bytes, each later block led by a descriptor byte (bit 3 clear, same bits).
// A chunk ends after a last block, at a length of 0, or where a byte with
// bit 3 set stands in a descriptor's place (the next marker). Chunk id 'i'
// ends the chunks of a reader. Only read here; nothing writes this form.

#include <zlib.h>

#include <memory>
#include <vector>

#include "archive/read_cache.h"
#include "archive/reader.h"
#include "file/file.h"

class Mutex;

namespace Archive {

class QM91CachedFile : public CachedFile {
 public:
  QM91CachedFile(ri_file* source, Mutex* lock);
  ~QM91CachedFile() override;
  std::unique_ptr<Reader> CreateStream(const ComplexOffset& offset) override;
};

std::unique_ptr<Reader> CreateQM91Reader(CachedFile* cache, const ComplexOffset& offset);

namespace Legacy {

// Inflates runs from the cache into a 16 KiB window, 2 KiB of input at a
// time, so a reader needs the same memory whatever it reads.
class Unpacker : public file_object {
 public:
  static constexpr std::size_t kWindowBytes = 0x4000;
  static constexpr std::size_t kInputBytes = 0x800;

  explicit Unpacker(CachedFile* cache);
  ~Unpacker() override;
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  // Inflates until the window holds `position`, moving it into the run that
  // holds it; forward in one run goes on, backward or elsewhere restarts.
  void AdjustWithPos(ComplexOffset& position);
  void UnpackDataFromPos(const ComplexOffset& position, const unsigned char*& data, unsigned long wanted,
                         unsigned long& available);
  void TryToInitZStream();
  void InvalidateZStream();

  const ComplexOffset& Window() const noexcept { return m_window; }
  unsigned long WindowCount() const noexcept { return m_count; }

 private:
  CachedFile* m_cache;
  ComplexOffset m_window;
  unsigned long m_count = 0;
  long long m_consumed = 0;
  bool m_endOfRun = false;
  bool m_streamReady = false;
  bool m_restart = false;
  // Where the runs before the window's were entered from: a position
  // (m_originRun, x) with x at least m_originSkip lies at (window run,
  // x - m_originSkip), so a cursor that never changes its run does not
  // restart from its first run on every read.
  long long m_originRun = 0;
  long long m_originSkip = 0;
  z_stream m_stream{};
  std::unique_ptr<unsigned char[]> m_windowBytes;
  std::unique_ptr<unsigned char[]> m_input;
};

class UnpackedDataReader : public file_object {
 public:
  explicit UnpackedDataReader(CachedFile* cache) : m_unpacker(cache) {}
  // Up to `size` bytes at the cursor; `count` says how many.
  void Read(void* buffer, unsigned long size, unsigned long& count);
  // Exactly `size` bytes; fewer keep 0x40002.
  void Read(void* buffer, unsigned long size);
  void Seek(const ComplexOffset& cursor) { m_cursor = cursor; }
  const ComplexOffset& GetCursor() const noexcept { return m_cursor; }
  Common::Error GetInternalError() const { return PeekError(); }
  Unpacker& GetUnpacker() noexcept { return m_unpacker; }

 private:
  Unpacker m_unpacker;
  ComplexOffset m_cursor;
};

// One chunk's data. Positions count data bytes from the chunk's start.
class QM91ChunkReader : public ri_file {
 public:
  static constexpr std::size_t kSkipBytes = 16384;

  QM91ChunkReader(UnpackedDataReader* data, unsigned char marker);
  ~QM91ChunkReader() override;

  void Read(void* buffer, unsigned long size, unsigned long& count) override;
  using i_file::Read;
  // Unknown: the chunk's length shows only once it was read to its end.
  long long Size() override { return -1; }
  long long Seek(long long position) override;
  long long SeekRel(long long distance) override;
  long long SeekEnd(long long distance) override;
  long long Rewind() override { return Seek(0); }

  bool IsEofAchieved() const noexcept { return m_end; }
  void SetInitialPosition();
  void ShiftPosition(long long bytes);

 private:
  UnpackedDataReader* m_data;
  unsigned char m_marker;
  unsigned char m_governing;
  unsigned long long m_blockLength = 0;
  unsigned long long m_blockRead = 0;
  bool m_started = false;
  bool m_end = false;
  ComplexOffset m_chunkStart;
  long long m_position = 0;
  std::vector<unsigned char> m_skip;
};

// What callers hold in place of a chunk reader: every call moves the chunk
// reader's error here. Once its reader moved on to another chunk it reads
// nothing and answers 0x4001F.
class ProxyChunkReader : public ri_file {
 public:
  explicit ProxyChunkReader(std::weak_ptr<QM91ChunkReader> chunk) : m_chunk(std::move(chunk)) {}
  ~ProxyChunkReader() override;
  void Read(void* buffer, unsigned long size, unsigned long& count) override;
  using i_file::Read;
  long long Size() override;
  long long Seek(long long position) override;
  long long SeekRel(long long distance) override;
  long long SeekEnd(long long distance) override;
  long long Rewind() override;
  void IOCTL(ioctl_argument& request) override;

 private:
  std::shared_ptr<QM91ChunkReader> Take();
  void Settle(QM91ChunkReader& chunk);
  // Asks the chunk reader, if it is still there, and takes over its error.
  template <class Call>
  long long Forward(Call call);
  std::weak_ptr<QM91ChunkReader> m_chunk;
};

class QM91Reader final : public Reader {
 public:
  QM91Reader(CachedFile* cache, const ComplexOffset& offset);
  ~QM91Reader() override;
  ri_file* NextChunk(char& id) override;
  ComplexOffset GetPos() const override;
  void Seek(const ComplexOffset& offset) override;

 private:
  void KeepDataError();

  std::unique_ptr<UnpackedDataReader> m_data;
  std::shared_ptr<QM91ChunkReader> m_chunk;
};

}  // namespace Legacy
}  // namespace Archive
