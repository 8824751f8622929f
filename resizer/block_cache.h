#pragma once

// A small write-back cache of whole blocks in front of a processor's sector
// I/O, with pinning and write-back in ascending destination order.

#include <vector>

namespace resizer {

class FSProcessor;

struct CacheEntryPnt {
  unsigned char* buffer = nullptr;
  unsigned long long block = 0;
  unsigned long long destination = ~0ull;  // all ones: nothing to write
  bool pinned = false;
  bool loaded = false;  // the buffer holds `block`
};

class BlockCache {
 public:
  static constexpr unsigned long long kReadOnly = ~0ull;

  BlockCache(FSProcessor* processor, unsigned int count);
  // Writes nothing: the owner flushes first.
  ~BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // The buffer holding `block`. A `destination` other than kReadOnly marks
  // it to be written to that block at the next flush (the latest access
  // counts).
  unsigned char* GetBlock(unsigned long long block, unsigned long long destination);
  unsigned char* LoadBlock(unsigned long long block, unsigned long long destination);
  void PinBlock(unsigned long long block, bool pin);
  void UnpinAll();
  // Writes every marked entry to its destination, in ascending order.
  void Flush();

  unsigned int PinnedCount() const { return m_pinned; }

 private:
  void WriteBack(CacheEntryPnt& entry);
  void Release();

  FSProcessor* m_processor;
  std::vector<CacheEntryPnt*> m_entries;
  unsigned int m_count = 0;
  unsigned int m_hand = 0;
  unsigned int m_pinned = 0;
};

}  // namespace resizer
