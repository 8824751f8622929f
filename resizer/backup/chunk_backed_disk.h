#pragma once

// A sector device in memory for a volume rebuilt from chunks read by key
// (a deduplicating image of a file system whose processor addresses its
// chunks). A rebuild copies most sectors unchanged from the chunks it
// reads and makes only the file system's structures itself: a sector
// written with exactly the bytes a chunk read put into that buffer is kept
// as the chunk's place, read from the chunk again when asked, and only the
// other sectors are held, in the pages of a sparse memory disk. So the
// memory of an open read-back grows with the volume's structures, not with
// its data. Reads of the chunks are those of the caller's lock (the
// image's); the device itself is safe for several threads.

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "resizer/backup/sparse_memory_disk.h"
#include "resizer/chunk_accessor.h"

namespace resizer {

// The chunk source a rebuild reads through: the chunk reads it passes on
// are remembered, by the buffer they filled and with the bytes they gave,
// until `kept` bytes of later reads push them out.
class ChunkReadRecorder : public ChunkAccessor {
 public:
  ChunkReadRecorder(ChunkAccessor& inner, unsigned long long kept);

  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override;
  unsigned long long ChunkSize() override { return m_inner.ChunkSize(); }
  void Read(unsigned long long chunk, unsigned long long offset, unsigned long long count, void* buffer) override;

  // Whether the `bytes` at `p` are what a remembered read put there; if so
  // the chunk and the offset in it they came from.
  bool Find(const unsigned char* p, unsigned long long bytes, unsigned long long& chunk,
            unsigned long long& offset) const;
  // Forgets every read.
  void Clear();
  // Bytes of remembered reads.
  unsigned long long HeldBytes() const;

 private:
  struct Record {
    unsigned long long chunk = 0;
    unsigned long long offset = 0;
    unsigned long long order = 0;
    std::vector<unsigned char> bytes;
  };
  void Drop(std::map<std::uintptr_t, Record>::iterator it);

  ChunkAccessor& m_inner;
  unsigned long long m_kept;
  mutable std::mutex m_mutex;
  std::map<std::uintptr_t, Record> m_records;       // by the first byte they filled; none overlap
  std::map<unsigned long long, std::uintptr_t> m_age;  // oldest first
  unsigned long long m_next = 0;
  unsigned long long m_held = 0;
};

class ChunkBackedDisk : public Fdisk::SimpleDisk {
 public:
  // `sectors` sectors of `sectorSize` bytes whose copied sectors are read
  // from `chunks` again.
  ChunkBackedDisk(unsigned long long sectors, unsigned int sectorSize, ChunkAccessor& chunks);

  // The source to rebuild from: `chunks`, its reads remembered.
  ChunkAccessor& Source() { return m_recorder; }
  // The rebuild is over: its remembered reads go.
  void EndRebuild() { m_recorder.Clear(); }

  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override;

  // Bytes held: pages, chunk places and remembered reads.
  unsigned long long HeldBytes() const;
  // Sectors kept as a chunk's place.
  unsigned long long ChunkSectors() const;

 private:
  struct Place {
    unsigned long long count = 0;
    unsigned long long chunk = 0;
    unsigned long long offset = 0;  // bytes into the chunk
  };
  // Forgets the chunk places of sectors [first, end).
  void Cut(unsigned long long first, unsigned long long end);
  void Keep(unsigned long long first, const Place& place);

  unsigned long long m_sectors;
  ChunkAccessor& m_chunks;
  SparseMemoryDisk m_pages;
  ChunkReadRecorder m_recorder;
  mutable std::mutex m_mutex;
  std::map<unsigned long long, Place> m_places;  // by first sector; none overlap
};

}  // namespace resizer
