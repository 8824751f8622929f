#pragma once

// Arrays of a few MiB for data that passes through a thread or two and is
// done with (a stream held whole, a piece of a long stream and what it
// compresses to), mapped and unmapped apart from every heap. Freed through
// the C library, each of a few MiB raised its threshold for mapping, and
// later arrays below that size stayed in its per-thread heaps once freed (a
// backup of /usr/share peaked at twice the memory).
//
// A few mappings given back are kept for the next arrays: every piece of a
// long stream takes two, and mapping them anew each time cost a backup of
// /usr/lib a twentieth of its processor time in page faults and in
// unmapping (which stops every processor that runs one of the process's
// threads), while the pieces under way need the same few sizes again at
// once. What is kept is bounded in bytes, in count and in the longest
// array kept; arrays up to `smallest` come from the heap and are not kept.

#include <cstddef>
#include <mutex>
#include <vector>

#include "common/byte_array_allocator.h"

namespace Common {

class MappedArrays final : public Archive::SizedByteArrayAllocator {
 public:
  struct Limits {
    // Arrays up to this come from the heap.
    std::size_t smallest;
    // The longest array kept, what all kept ones hold at most, and how many.
    std::size_t longestKept;
    std::size_t keptBytes;
    std::size_t keptCount;
  };
  explicit MappedArrays(Limits limits);
  // Unmaps what it keeps; every array it mapped must be back.
  ~MappedArrays() override;

  // A kept array that fits and wastes no more than half, else a new one.
  Common::auto_ptr_array<unsigned char> Allocate(unsigned long& size) override;
  // A mapped array grows where the kernel moves its pages: a held
  // stream's content grew by half again each time it ran out, and the copy
  // into a new array held both at once, some 10 MiB of a large tree's peak
  // for a stream of 16 MiB.
  bool Extend(Common::auto_ptr_array<unsigned char>& array, unsigned long capacity, unsigned long& size) override;
  void Release(Common::auto_ptr_array<unsigned char> array, unsigned long capacity) override;

  // Bytes of the mappings kept for the next arrays.
  std::size_t KeptBytes() const;

  // Unmaps what it keeps and lets go of its list; it keeps nothing after
  // (an array given back is unmapped), so that an object that is never
  // destroyed leaves nothing once its owner is done.
  void DropKept() noexcept;

 private:
  struct Kept {
    unsigned char* data;
    unsigned long room;
  };
  const Limits m_limits;
  mutable std::mutex m_lock;
  std::vector<Kept> m_kept;
  std::size_t m_keptBytes = 0;
};

}  // namespace Common
