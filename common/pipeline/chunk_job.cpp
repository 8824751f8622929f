#include "common/pipeline/chunk_job.h"

#include <new>

#include "common/pipeline/buffer_pool.h"
#include "common/pipeline/pipeline_errors.h"

namespace Common {

namespace chunk_job_cpp { namespace {

// Bytes of a job of its own: the hidden head (a null pool), then the bytes.
unsigned char* NewOwnBytes(std::size_t bytes) {
  auto* block = new (std::nothrow) unsigned char[BufferPool::kHeadBytes + bytes];
  if (block == nullptr) throw PipelineOutOfMemory(COMMON_LOCATION);
  BufferPool::WriteHead(block, nullptr);
  return block + BufferPool::kHeadBytes;
}

} }  // namespace chunk_job_cpp

ChunkJob& ChunkJob::operator=(ChunkJob&& other) noexcept {
  if (this != &other) {
    Reset();
    m_bytes = other.m_bytes;
    m_array = other.m_array;
    other.m_bytes = nullptr;
  }
  return *this;
}

ChunkJob ChunkJob::OwnBytes(std::size_t bytes) { return ChunkJob(chunk_job_cpp::NewOwnBytes(bytes), false); }

ChunkJob ChunkJob::Take(BufferPool* pool, std::size_t bytes) {
  if (pool == nullptr || bytes > pool->BufferBytes()) return OwnBytes(bytes);
  return ChunkJob(pool->Acquire(), false);
}

ChunkJob ChunkJob::TryTake(BufferPool* pool, std::size_t bytes) {
  if (pool == nullptr || bytes > pool->BufferBytes()) return OwnBytes(bytes);
  return ChunkJob(pool->TryAcquire(), false);
}

ChunkJob ChunkJob::FromQueue(void* queued) noexcept { return ChunkJob(static_cast<unsigned char*>(queued), false); }

ChunkJob ChunkJob::FromArray(void* array) noexcept { return ChunkJob(static_cast<unsigned char*>(array), true); }

ChunkJob ChunkJob::Array(std::size_t bytes) {
  auto* array = new (std::nothrow) unsigned char[bytes];
  if (array == nullptr) throw PipelineOutOfMemory(COMMON_LOCATION);
  return ChunkJob(array, true);
}

void* ChunkJob::Pass() noexcept {
  unsigned char* bytes = m_bytes;
  m_bytes = nullptr;
  return bytes;
}

BufferPool* ChunkJob::Pool() const noexcept {
  return m_bytes != nullptr && !m_array ? BufferPool::ReadHead(m_bytes) : nullptr;
}

void ChunkJob::Reset() noexcept {
  unsigned char* bytes = m_bytes;
  if (bytes == nullptr) return;
  m_bytes = nullptr;
  if (m_array) {
    delete[] bytes;
  } else if (BufferPool* pool = BufferPool::ReadHead(bytes)) {
    pool->Return(bytes);
  } else {
    delete[] (bytes - BufferPool::kHeadBytes);
  }
}

}  // namespace Common
