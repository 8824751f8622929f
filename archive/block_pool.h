#pragma once

// The asynchronous writer's blocks, from storage of their own. A block is
// made on one thread (a reader, a compressor) and freed on another (a
// compressor, the sink): from malloc, each freed block went back to the
// arena of the thread that made it, and with thirty-odd threads every
// arena kept what passed through it: a full backup of /usr/share and
// /usr/lib with four 600 MiB files of random bytes held 75-90 MiB free in
// the arenas beside some 120 MiB in use. Here a block's storage is mapped
// apart from every heap, in a few fixed sizes, and a freed one serves the
// next request of its size on whichever thread asks; what is kept unused
// is bounded (the rest is unmapped), so the pool holds what the writer's
// budget lets it hold and little more.
//
// Only requests of more than one granule and at most the largest class
// are served: a block keeps the length asked for as its capacity (the
// budget charges what was asked, as before), and its storage is at most a
// granule more. Shorter and longer requests are the caller's to serve.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "file/file_backup_stream.h"

namespace Archive {

class WriterBlockPool : public std::enable_shared_from_this<WriterBlockPool> {
 public:
  using raw_data = file_backup_raw_data_factory::raw_data;

  // The storage sizes: every multiple of kGranule from kSmallestClass to
  // kLargestClass, so that a block's storage exceeds what was asked by
  // less than a granule (a compressed piece of data that does not
  // compress is a little over a power of two).
  static constexpr std::uint64_t kGranule = 16384;
  static constexpr std::uint64_t kSmallestClass = 2 * kGranule;
  static constexpr std::uint64_t kLargestClass = 18 * kGranule;
  static constexpr unsigned int kClasses = static_cast<unsigned int>((kLargestClass - kSmallestClass) / kGranule) + 1;

  // Keeps at most `keepBytes` of unused storage.
  static std::shared_ptr<WriterBlockPool> Create(std::uint64_t keepBytes);
  // Unmaps what it keeps; the blocks out hold the pool until they are gone.
  ~WriterBlockPool();
  WriterBlockPool(const WriterBlockPool&) = delete;
  WriterBlockPool& operator=(const WriterBlockPool&) = delete;

  static bool Serves(std::uint64_t size) noexcept { return size > kGranule && size <= kLargestClass; }
  // A block of `size` bytes (length and capacity), offset 0; null when the
  // pool does not serve that size or no storage can be mapped.
  std::unique_ptr<raw_data> Take(std::uint64_t size);

  // Storage mapped now: in blocks and kept.
  std::uint64_t MappedBytes() const;
  std::uint64_t KeptBytes() const;

 private:
  class Block;
  explicit WriterBlockPool(std::uint64_t keepBytes) noexcept : m_keep(keepBytes) {}
  static unsigned int ClassOf(std::uint64_t size) noexcept;
  static std::uint64_t ClassBytes(unsigned int index) noexcept { return kSmallestClass + index * kGranule; }
  void Give(unsigned char* storage, unsigned int index) noexcept;

  const std::uint64_t m_keep;
  mutable std::mutex m_lock;
  std::vector<unsigned char*> m_free[kClasses];
  std::uint64_t m_mapped = 0;
  std::uint64_t m_kept = 0;
};

}  // namespace Archive
