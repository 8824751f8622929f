#pragma once

// Deduplicated file data during a restore. An archive item may keep only the
// content hash of its data, the data living in a deduplicating store outside
// the archive. Readers announce each hash they will need (PushHash); worker
// threads, started at the first GetFileDataByHash made while a restore
// callback is set, fetch a stream for every announced hash, in announcement
// order, from that callback and wrap it in a read-ahead buffer
// (CachedRIFile); readers wait for the stream, use it and give it back
// (ReleaseFileDataByHash). Readers of one hash share one stream, one after
// another: each release that leaves references lets the next waiter in.
// GetItemByHash asks the store itself through a storage reader that the
// store's factory makes on first use.
//
// Locks: the items lock guards the item list and every item; it is never
// held while the callback is asked, while an event is waited on or while a
// job is queued. The workers, their queue and their start are the pipeline
// kit's (common/pipeline/work_stage.h); the reader lock guards only the
// making of the storage reader.

#include <atomic>
#include <list>
#include <memory>
#include <vector>

#include "archive/dedup_store.h"
#include "archive/hash_item_cache.h"
#include "common/sync.h"
#include "common/pipeline/work_stage.h"
#include "file/file.h"

namespace Archive {

class HashToDataProcessor {
 public:
  virtual ~HashToDataProcessor();
  // Announces a hash the caller will read; counts one reference.
  virtual void PushHash(const Crypto::Hash& hash) = 0;
  // The stream of an announced hash (the processor's), waiting for it while
  // a restore callback is set; null for a hash never announced, without a
  // callback, or when the callback had nothing.
  virtual ri_file* GetFileDataByHash(const Crypto::Hash& hash) = 0;
  // Gives one reference back; the last one frees the stream.
  virtual void ReleaseFileDataByHash(const Crypto::Hash& hash) = 0;
  virtual bool HasDedupCallback() const = 0;
  virtual AsyncHashItemCachePool& GetAsyncHashItemCachePool() = 0;
  // Neither is owned; both are set before use and never cleared.
  virtual void SetFileRestoreDedupCallback(Deduplication::FileRestoreDedupCallback& callback) = 0;
  virtual void SetDedupFactory(RaderidaVedavid::RemoteDedupFactory& factory) = 0;
  // The store's item for `hash`; empty with `error` set on failure: 0x17001C
  // without a factory (or when it makes no storage reader), the storage
  // reader's error unchanged, 0x40001 when it answers other than one item.
  virtual std::shared_ptr<RaderidaVedavid::Item> GetItemByHash(const Crypto::Hash& hash, Common::Error& error) = 0;
};

// A new processor that runs `workers` threads once started.
std::unique_ptr<HashToDataProcessor> CreateHashToDataProcessor(int workers);
// The workers of the processor an opened archive keeps.
constexpr int kArchiveHashWorkers = 8;

// A source read ahead in 131,072-byte pieces, so that small reads and short
// backward seeks are served from memory. The source's errors become the
// file's own; after one, reads deliver nothing and seeks answer 0.
class CachedRIFile final : public ri_file {
 public:
  static constexpr unsigned long kBufferBytes = 131072;

  explicit CachedRIFile(std::unique_ptr<ri_file> source);
  ~CachedRIFile() override;

  // A refill shorter than the buffer ends the source: what is left is
  // served, then nothing until a seek.
  void Read(void* buffer, unsigned long length, unsigned long& got) override;
  using i_file::Read;
  // A position inside the buffer's window moves in the buffer; any other
  // empties the buffer and seeks the source.
  long long Seek(long long position) override;
  long long SeekRel(long long distance) override;
  long long SeekEnd(long long distance) override;
  // The source's size, asked once.
  long long Size() override;
  void IOCTL(ioctl_argument& request) override;

  ri_file* Source() const noexcept { return m_source.get(); }

 private:
  void TakeSourceError();
  long long WindowStart() const noexcept { return m_sourcePosition - static_cast<long long>(m_valid); }

  std::unique_ptr<unsigned char[]> m_buffer;
  // The next unread byte and the bytes of the buffer that hold source data;
  // a buffer emptied by a seek holds none, so no stale byte is served.
  unsigned long m_offset = 0;
  unsigned long m_valid = 0;
  // The source position just after the buffer's bytes.
  long long m_sourcePosition = 0;
  long long m_size = -1;
  // The last refill came short: the source has no more.
  bool m_sourceEnded = false;
  std::unique_ptr<ri_file> m_source;
};

class HashToDataProcessorImpl final : public HashToDataProcessor {
 public:
  explicit HashToDataProcessorImpl(int workers);
  // Tells the workers to stop; they fetch what is still queued first. Then
  // every item goes with its stream, and the storage reader.
  ~HashToDataProcessorImpl() override;
  HashToDataProcessorImpl(const HashToDataProcessorImpl&) = delete;
  HashToDataProcessorImpl& operator=(const HashToDataProcessorImpl&) = delete;

  void PushHash(const Crypto::Hash& hash) override;
  ri_file* GetFileDataByHash(const Crypto::Hash& hash) override;
  void ReleaseFileDataByHash(const Crypto::Hash& hash) override;
  bool HasDedupCallback() const override { return m_callback != nullptr; }
  AsyncHashItemCachePool& GetAsyncHashItemCachePool() override { return m_pool; }
  void SetFileRestoreDedupCallback(Deduplication::FileRestoreDedupCallback& callback) override {
    m_callback = &callback;
  }
  void SetDedupFactory(RaderidaVedavid::RemoteDedupFactory& factory) override;
  std::shared_ptr<RaderidaVedavid::Item> GetItemByHash(const Crypto::Hash& hash, Common::Error& error) override;

  // Workers started so far (0 until the first wait with a callback).
  std::size_t WorkerCount() const;
  // Items alive, and the references of the one for `hash` (0 when none).
  std::size_t ItemCount() const;
  unsigned int References(const Crypto::Hash& hash) const;

 private:
  struct HashToDataItem {
    bool taken = false;
    // The worker stored its result (a stream or none).
    bool fetched = false;
    unsigned int references = 0;
    Crypto::Hash hash;
    std::unique_ptr<ri_file> data;
    // Automatic reset: each Set lets exactly one waiter in. Shared with a
    // waiter, so that an item removed meanwhile cannot take it away.
    std::shared_ptr<::Event> ready;
  };

  struct FetchJob;
  struct Fetcher;
  // A worker's fetch of one digest's stream.
  void Fetch(const Crypto::Hash& hash);
  bool EnsureStorageReader(Common::Error& error);
  // Under the items lock.
  std::list<HashToDataItem>::iterator FindLocked(const Crypto::Hash& hash);

  Deduplication::FileRestoreDedupCallback* m_callback = nullptr;
  RaderidaVedavid::RemoteDedupFactory* m_factory = nullptr;
  std::unique_ptr<RaderidaVedavid::StorageReader> m_storageReader;
  Mutex m_readerLock;
  AsyncHashItemCachePool m_pool;
  mutable Mutex m_itemsLock;
  std::list<HashToDataItem> m_items;
  int m_workerCount;
  // The workers and their queue of digests, unbounded: one per item. Last,
  // so that the workers end before what they use goes.
  Common::WorkStage m_stage;
};

}  // namespace Archive
