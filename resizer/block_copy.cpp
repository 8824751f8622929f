#include "resizer/block_copy.h"

#include "common/pipeline/job_queue.h"
#include "resizer/errors.h"
#include "resizer/fs_processor.h"

namespace resizer {

namespace block_copy_cpp { namespace {

// The one writer: parts are not allocated per job, so nothing is recycled.
class PartWriter : public Common::JobQueue::Thread {
 public:
  explicit PartWriter(FSProcessor* target) : m_target(target) {}
  void Process(void* job) override {
    auto* part = static_cast<BlockCopyQueue::Part*>(job);
    m_target->WriteBlocks(part->list, part->pending, part->data);
  }
  void Recycle(void*) override {}

 private:
  FSProcessor* m_target;
};

} }  // namespace block_copy_cpp

unsigned int BlockCopyQueue::Parts(FSProcessor* target, Fdisk::SimpleDisk* source) {
  return source == target->GetDisk() ? 1 : 4;
}

BlockCopyQueue::BlockCopyQueue(unsigned long long* blockList, unsigned long long capacity, void* buffer,
                               FSProcessor* target, Fdisk::SimpleDisk* source, unsigned int listStride)
    : m_target(target) {
  auto* data = static_cast<unsigned char*>(buffer);
  if (Parts(target, source) == 1) {
    m_parts[0] = Part{data, blockList, capacity, 0};
    return;
  }
  const unsigned long long blockBytes =
      static_cast<unsigned long long>(target->GetSectorSize()) * target->GetBlockSectors();
  unsigned long long left = capacity;
  for (unsigned int i = 0; i < 4; ++i) {
    const unsigned long long share = left / (4 - i);
    m_parts[i] = Part{data, blockList, share, 0};
    data += share * blockBytes;
    blockList += share * listStride;
    left -= share;
  }
  m_queue = new Common::JobQueue(new block_copy_cpp::PartWriter(target), 2);
}

BlockCopyQueue::~BlockCopyQueue() { delete m_queue; }

void BlockCopyQueue::WriteBlocks(unsigned long long count) {
  Part& part = m_parts[m_current];
  if (count > part.capacity) ThrowInternal(COMMON_LOCATION, "Internal error: block copy part overflow");
  if (m_queue == nullptr) {
    m_target->WriteBlocks(part.list, count, part.data);
    return;
  }
  part.pending = count;
  m_queue->NewJob(&part);
  m_current = (m_current + 1) % 4;
}

void BlockCopyQueue::Finish() {
  if (m_queue != nullptr) m_queue->DoFinish(true);
}

}  // namespace resizer
