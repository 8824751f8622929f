#pragma once

// Content hashes on the reading side. ReadHashChunk reads a hash chunk 'k'
// (u8 algorithm, u16 length, the digest). AsyncHashItemCache fetches blocks
// that a deduplicating store keeps, by digest, on a thread of the process's
// pool, so a reader can queue digests ahead and take the blocks one by one
// in that order; AsyncHashItemCachePool keeps idle caches, each with its
// thread, for the next reader. The thread is a one-worker stage of the
// pipeline kit, which keeps the batches queued, the failure and the reset;
// every other member is the reader's, on the reader's thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "archive/dedup_store.h"
#include "common/pipeline/idle_pool.h"
#include "common/pipeline/work_stage.h"
#include "file/file.h"

namespace Archive {

// Reads one 'k' content from `file`, positioned at its start. No file, an
// algorithm outside 0 to 6 or a length other than the algorithm's digest
// length: 0x4000D. A failing or short read: 0x40001 with the file's error
// (0x40002 for a short read) as cause, taken from the file. `*hash` changes
// only on success.
[[nodiscard]] Common::Error ReadHashChunk(i_file* file, Crypto::Hash* hash);

class AsyncHashItemCache {
 public:
  // Asks `factory` for a receiver and starts the thread. When either
  // throws, the cache holds 0x17001C with the thrown error as cause, has
  // no thread, and GetHashItem answers that error.
  explicit AsyncHashItemCache(RaderidaVedavid::RemoteDedupFactory& factory);
  // Stops and joins the thread (a fetch under way completes first).
  ~AsyncHashItemCache();
  AsyncHashItemCache(const AsyncHashItemCache&) = delete;
  AsyncHashItemCache& operator=(const AsyncHashItemCache&) = delete;

  // Queues a batch; the hashes move out of the caller's vector. An empty
  // one is ignored.
  void EnqueueHashes(std::vector<Crypto::Hash>& hashes);
  // The next fetched item, which must be the one for `hash`; waits when it
  // has not arrived. Another hash, or nothing queued: 0x40005 at once. A
  // failed fetch (or a store answer that is not one item per hash, in
  // order, each with its hash): that failure, from then on, also after a
  // reset. After the cache stopped: 0x4000F and `item` empty.
  [[nodiscard]] Common::Error GetHashItem(const Crypto::Hash& hash, std::shared_ptr<RaderidaVedavid::Item>& item);
  // Hashes queued and not yet taken.
  std::uint64_t GetQueueSize() const noexcept { return m_queueSize; }
  // Forgets everything queued and fetched; a batch being fetched is dropped.
  // The stored error stays.
  void ResetState();

 private:
  class Fetcher;
  // Moves what the fetched batches brought onto the results.
  void TakeFetched();

  // Only when the cache could not be made.
  Common::Error m_error;
  std::unique_ptr<RaderidaVedavid::Receiver> m_receiver;
  // Ends before the receiver its worker asks.
  std::unique_ptr<Common::WorkStage> m_fetcher;
  RaderidaVedavid::ItemList m_results;
  std::uint64_t m_queueSize = 0;
};

class AsyncHashItemCachePool {
 public:
  AsyncHashItemCachePool() = default;
  ~AsyncHashItemCachePool();
  AsyncHashItemCachePool(const AsyncHashItemCachePool&) = delete;
  AsyncHashItemCachePool& operator=(const AsyncHashItemCachePool&) = delete;

  // The factory for caches made from now on (not owned).
  void SetDedupFactory(RaderidaVedavid::RemoteDedupFactory* factory);
  // Null without a factory; else the most recently released idle cache, or
  // a new one.
  std::unique_ptr<AsyncHashItemCache> AllocateAsyncHashItemCache();
  // Resets the cache and keeps it first in line.
  void ReleaseAsyncHashItemCache(std::unique_ptr<AsyncHashItemCache> cache);

 private:
  Common::IdlePool<std::unique_ptr<AsyncHashItemCache>> m_idle;
  std::atomic<RaderidaVedavid::RemoteDedupFactory*> m_factory{nullptr};
};

}  // namespace Archive
