#pragma once

// A backup deduplication callback for tests of the image writers: a block
// dictionary over everything it has seen. A block already in the dictionary
// is dropped from the data and its sectors are set in the sector bitmap it
// hands back (one bit per sector of the data it was given); new blocks are
// kept, in order. Answers at once, or 20 ms later from a helper thread.
// Header-only.

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "resizer/bitmap.h"
#include "resizer/dedup_callbacks.h"

namespace Testing {

class BlockDictionaryDedup : public Deduplication::DiskBackupDedupCallback {
 public:
  explicit BlockDictionaryDedup(unsigned int sectorSize = 512, bool later = false)
      : m_sectorSize(sectorSize), m_later(later) {}
  ~BlockDictionaryDedup() override {
    for (std::thread& t : m_threads) t.join();
  }

  void operator()(void* data, unsigned long length, unsigned int blockSize,
                  Deduplication::BlockProcessedCallback* done, unsigned char) override {
    std::unique_ptr<Deduplication::BlockProcessedCallback> owned(done);
    auto* bytes = static_cast<unsigned char*>(data);
    const unsigned long blocks = blockSize != 0 ? length / blockSize : 0;
    const unsigned int perBlock = blockSize / m_sectorSize;
    auto bitmap = std::make_shared<resizer::Bitmap>();
    bitmap->Init(static_cast<unsigned long long>(blocks) * perBlock, 0);
    unsigned long kept = 0;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++calls;
      for (unsigned long b = 0; b < blocks; ++b) {
        std::string key(reinterpret_cast<const char*>(bytes + b * blockSize), blockSize);
        if (!m_seen.insert(std::move(key)).second) {
          bitmap->SetRange(static_cast<unsigned long long>(b) * perBlock,
                           static_cast<unsigned long long>(b + 1) * perBlock, true);
          ++duplicates;
          continue;
        }
        if (kept != b * blockSize) std::memmove(bytes + kept, bytes + b * blockSize, blockSize);
        kept += blockSize;
      }
    }
    if (!m_later) {
      (*owned)(data, kept, *bitmap);
      return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_threads.emplace_back([finalizer = owned.release(), data, kept, bitmap] {
      std::unique_ptr<Deduplication::BlockProcessedCallback> f(finalizer);
      // Late enough that the stage that asked has moved on.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      try {
        (*f)(data, kept, *bitmap);
      } catch (...) {
      }
    });
  }

  unsigned int calls = 0;
  unsigned long long duplicates = 0;

 private:
  unsigned int m_sectorSize;
  bool m_later;
  std::mutex m_mutex;
  std::set<std::string> m_seen;
  std::vector<std::thread> m_threads;
};

}  // namespace Testing
