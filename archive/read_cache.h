#pragma once

// The read cache under every reader of a file archive: the last three
// 64 KiB stretches of the archive file, handed out as pointers without
// copying, refilled so that one read of the file never crosses the end of a
// volume file, and a pool of archive readers that can be given back and
// reused at another position.
//
// A chunk stream inflates straight from a block between its calls, so a
// block that a stream still points into is pinned: it is never chosen as the
// victim of a refill, also not for another reader of the same cache, until
// the stream lets it go. When every block is pinned, the refill goes to a
// block of its own, kept for the cache's life.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/pipeline/idle_pool.h"
#include "file/file.h"

class Mutex;

namespace Archive {

class Reader;
struct ComplexOffset;

class CachedFile : public file_object {
 public:
  static constexpr std::size_t kBlockBytes = 65536;
  // Three 3-bit fields of block indices; field 0 names the next victim,
  // field 2 the block promoted last.
  static constexpr std::uint32_t kInitialLru = 0210;

  // Neither is owned; `lock` may be null. No I/O.
  CachedFile(ri_file* source, Mutex* lock);
  // Deletes the pooled readers.
  ~CachedFile() override;

  // The archive bytes from `position` on, valid until their block is
  // refilled; `available` tells how many may be read there (to the end of
  // the block). Null with `available` 0 when nothing could be read: the
  // reason, if any, is the cache's error, which fails every further read at
  // once until it is taken.
  const unsigned char* Read(long long position, unsigned long& available);
  // Promotes the block that served the last read to most recently used when
  // it holds `position`.
  void Next(long long position);

  // The block that holds the byte at `p` (a pointer from Read) is kept from
  // being refilled until as many Unpin calls as Pin calls were made for it.
  // A pointer from no block is ignored; Pin answers the block's token for
  // the matching Unpin (-1 for none).
  int Pin(const unsigned char* p) noexcept;
  void Unpin(int token) noexcept;

  // A new reader over this cache at the offset's first field.
  virtual std::unique_ptr<Reader> CreateStream(const ComplexOffset& offset);
  // The reader given back last, sought to `offset`, or a new one.
  std::unique_ptr<Reader> OpenStream(const ComplexOffset& offset);
  // Keeps a reader for OpenStream; null is ignored. A pooled reader keeps
  // whatever error and state it had.
  void ReturnStream(std::unique_ptr<Reader> reader);

  // The field (0 to 2) of `lru` that holds `block`; 0 for a word of 0.
  static unsigned int FindLru(std::uint32_t lru, unsigned int block) noexcept;
  // `lru` with the field at `from` moved to `to`, the fields between
  // shifting to make room.
  static std::uint32_t UpdateLru(std::uint32_t lru, unsigned int from, unsigned int to) noexcept;

  std::uint32_t Lru() const noexcept { return m_lru; }
  unsigned int CurrentBlock() const noexcept { return m_current; }
  ri_file* Source() const noexcept { return m_source; }
  // Where archive byte `position` lies for a damage report: the volume's
  // number from 1 and the byte's offset in the volume's data; false when the
  // source is no volume stack or does not know the position.
  bool VolumeOf(long long position, unsigned int& volume, long long& offset);

 private:
  struct Block {
    long long first = 0;
    long long end = 0;
    unsigned int pins = 0;
    unsigned char data[kBlockBytes];
  };

  Block& At(unsigned int index) noexcept { return index < 3 ? m_blocks[index] : *m_extra[index - 3]; }
  unsigned int BlockCount() const noexcept { return 3 + static_cast<unsigned int>(m_extra.size()); }
  // Refills a block with the bytes at `position`; the caller holds the
  // refill lock.
  const unsigned char* Refill(long long position, unsigned long& available);
  // Asks the source for the volume that holds `position` (the source stands
  // there); false when the answer is an error that fails the read.
  bool LearnVolume(long long position);
  // The block a refill overwrites: the least recently promoted one that is
  // not pinned, else an unpinned block of the cache's own, else a new one.
  unsigned int ChooseVictim();
  // The source's error replaces the cache's.
  void TakeSourceError();

  ri_file* m_source;
  Mutex* m_lock;
  std::uint32_t m_lru = kInitialLru;
  unsigned int m_current = 0;
  long long m_volumeStart = 0;
  long long m_volumeEnd = 0;
  Block m_blocks[3];
  std::vector<std::unique_ptr<Block>> m_extra;
  Common::IdlePool<std::unique_ptr<Reader>> m_pool;
};

// The same question put to any source: the volume stack answers it, a
// plain file does not. A failure of the question is not left in `source`.
bool VolumeOfPosition(ri_file& source, long long position, unsigned int& volume, long long& offset);

}  // namespace Archive
