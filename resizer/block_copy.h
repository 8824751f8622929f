#pragma once

// Overlaps reading with writing when a processor copies its blocks to
// another partition: the caller fills one of four parts of its copy buffer
// while one writer thread writes the parts filled before. A copy within one
// disk runs synchronously in one part (the heads would only fight).

namespace Fdisk {
class SimpleDisk;
}

namespace Common {
class JobQueue;
}  // namespace Common

namespace resizer {

class FSProcessor;

class BlockCopyQueue {
 public:
  // `buffer` holds `capacity` blocks of the target's block size; `blockList`
  // holds `capacity` × `listStride` numbers. Neither is owned.
  BlockCopyQueue(unsigned long long* blockList, unsigned long long capacity, void* buffer, FSProcessor* target,
                 Fdisk::SimpleDisk* source, unsigned int listStride);
  // Aborts the writer; parts not yet written are dropped.
  ~BlockCopyQueue();
  BlockCopyQueue(const BlockCopyQueue&) = delete;
  BlockCopyQueue& operator=(const BlockCopyQueue&) = delete;

  // 1 when `source` is the target's own disk, else 4.
  static unsigned int Parts(FSProcessor* target, Fdisk::SimpleDisk* source);

  // The part to fill next.
  unsigned char* Buffer() const { return m_parts[m_current].data; }
  unsigned long long* List() const { return m_parts[m_current].list; }
  unsigned long long Capacity() const { return m_parts[m_current].capacity; }

  // Hands the first `count` blocks of the current part to the writer
  // (blocking while two parts wait) and moves on to the next part. A writer
  // failure is rethrown here or by Finish.
  void WriteBlocks(unsigned long long count);
  // Waits until every handed part is written; rethrows a writer failure.
  void Finish();

  struct Part {
    unsigned char* data = nullptr;
    unsigned long long* list = nullptr;
    unsigned long long capacity = 0;
    unsigned long long pending = 0;
  };

 private:
  FSProcessor* m_target;
  Common::JobQueue* m_queue = nullptr;
  Part m_parts[4];
  unsigned int m_current = 0;
};

}  // namespace resizer
