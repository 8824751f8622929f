#pragma once

// Storage for blocks made on one thread (a reader, a compressor) and freed
// on another (a compressor, the sink), as the file road's writer makes
// them. From malloc, each freed block went back to the arena of the
// thread that made it, and with thirty-odd threads every arena kept what
// passed through it: a full backup of /usr/share and /usr/lib with four
// 600 MiB files of random bytes held 75-90 MiB free in the arenas beside
// some 120 MiB in use. Here a block's storage is mapped apart from every
// heap, in a few fixed sizes, and a freed one serves the next request of
// its size on whichever thread asks; what is kept unused is bounded (the
// rest is unmapped), so the pool holds what its user's budget lets it
// hold and little more.
//
// Unlike a BufferPool (buffer_pool.h), which bounds what is out and makes
// a taker wait, this pool bounds only what it keeps: what is out is the
// budget's to bound (ordered_stage.h), and a taker never waits here.
//
// Only requests of more than one granule and at most the largest class
// are served; shorter and longer ones are the caller's to serve. The
// storage exceeds what was asked by less than a granule.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Common {

class MappedBlockPool : public std::enable_shared_from_this<MappedBlockPool> {
 public:
  // The storage sizes: every multiple of kGranule from kSmallestClass to
  // kLargestClass, so that a block's storage exceeds what was asked by
  // less than a granule (a compressed piece of data that does not
  // compress is a little over a power of two).
  static constexpr std::uint64_t kGranule = 16384;
  static constexpr std::uint64_t kSmallestClass = 2 * kGranule;
  static constexpr std::uint64_t kLargestClass = 18 * kGranule;
  static constexpr unsigned int kClasses = static_cast<unsigned int>((kLargestClass - kSmallestClass) / kGranule) + 1;

  // Storage taken from the pool: its bytes, and the class it goes back to.
  struct Storage {
    unsigned char* bytes = nullptr;
    unsigned int index = 0;
  };

  // Keeps at most `keepBytes` of unused storage.
  static std::shared_ptr<MappedBlockPool> Create(std::uint64_t keepBytes);
  // Unmaps what it keeps; whoever holds storage of it holds the pool too
  // (a shared_ptr from Take's caller), until the storage is given back.
  ~MappedBlockPool();
  MappedBlockPool(const MappedBlockPool&) = delete;
  MappedBlockPool& operator=(const MappedBlockPool&) = delete;

  static bool Serves(std::uint64_t size) noexcept { return size > kGranule && size <= kLargestClass; }
  // Storage of at least `size` bytes; no bytes when the pool does not serve
  // that size or no storage can be mapped.
  Storage Take(std::uint64_t size);
  // Puts storage Take gave back: kept for the next Take of its class while
  // within the bound, else unmapped.
  void Give(Storage storage) noexcept;

  // The bytes of the storage of `size` requested bytes.
  static std::uint64_t StorageBytes(std::uint64_t size) noexcept { return ClassBytes(ClassOf(size)); }
  // Storage mapped now: taken and kept.
  std::uint64_t MappedBytes() const;
  std::uint64_t KeptBytes() const;

 private:
  explicit MappedBlockPool(std::uint64_t keepBytes) noexcept : m_keep(keepBytes) {}
  static unsigned int ClassOf(std::uint64_t size) noexcept;
  static std::uint64_t ClassBytes(unsigned int index) noexcept { return kSmallestClass + index * kGranule; }

  const std::uint64_t m_keep;
  mutable std::mutex m_lock;
  std::vector<unsigned char*> m_free[kClasses];
  std::uint64_t m_mapped = 0;
  std::uint64_t m_kept = 0;
};

}  // namespace Common
