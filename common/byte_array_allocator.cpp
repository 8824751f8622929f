#include "common/byte_array_allocator.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace StorageServer {

namespace byte_array_allocator_cpp { namespace {

constexpr unsigned long kByteArraySmallClassLimit = 4096;
constexpr unsigned long kByteArrayMinimum = 4096;
constexpr unsigned long kByteArrayDefaultPerClass = 256;

class SizedByteArrayAllocatorImpl final : public Archive::SizedByteArrayAllocator {
 public:
  explicit SizedByteArrayAllocatorImpl(unsigned long maxPerClass)
      : m_maxPerClass(maxPerClass ? maxPerClass : kByteArrayDefaultPerClass) {}

  Common::auto_ptr_array<unsigned char> Allocate(unsigned long& size) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      std::vector<Cached>& cache = ClassOf(size);
      // The most recently released array that is large enough.
      for (auto it = cache.rbegin(); it != cache.rend(); ++it) {
        if (it->capacity >= size) {
          Common::auto_ptr_array<unsigned char> array = std::move(it->array);
          size = it->capacity;
          cache.erase(std::next(it).base());
          return array;
        }
      }
    }
    if (size > static_cast<unsigned long>(-1) - 7) throw std::bad_alloc();
    unsigned long capacity = (size + 7) & ~7ul;
    if (capacity < kByteArrayMinimum) capacity = kByteArrayMinimum;
    Common::auto_ptr_array<unsigned char> array(new unsigned char[capacity]);
    size = capacity;
    return array;
  }

  void Release(Common::auto_ptr_array<unsigned char> array, unsigned long capacity) override {
    if (!array) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Cached>& cache = ClassOf(capacity);
    if (cache.size() >= m_maxPerClass) return;  // full: the array is freed here
    if (cache.capacity() == cache.size()) {
      // Growing the cache may fail; the array is then simply freed.
      try {
        const std::size_t want = std::max<std::size_t>(8, cache.size() * 2);
        cache.reserve(std::min<std::size_t>(want, m_maxPerClass));
      } catch (const std::bad_alloc&) {
        return;
      }
    }
    cache.push_back(Cached{std::move(array), capacity});
  }

 private:
  struct Cached {
    Common::auto_ptr_array<unsigned char> array;
    unsigned long capacity;
  };

  std::vector<Cached>& ClassOf(unsigned long size) {
    return size <= kByteArraySmallClassLimit ? m_small : m_large;
  }

  const unsigned long m_maxPerClass;
  std::mutex m_mutex;
  std::vector<Cached> m_small;
  std::vector<Cached> m_large;
};

} }  // namespace byte_array_allocator_cpp

std::unique_ptr<Archive::SizedByteArrayAllocator> CreateSizedByteArrayAllocator(
    unsigned long maxPerClass) {
  return std::make_unique<byte_array_allocator_cpp::SizedByteArrayAllocatorImpl>(maxPerClass);
}

}  // namespace StorageServer
