#include "archive/hash_item_cache.h"

#include <string>

#include "archive/errors.h"
#include "common/endian.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace Archive {

namespace hash_item_cache_cpp { namespace {

// One read of a 'k' field: a failure, or fewer bytes than asked, is the
// read error with the file's own error (taken from it) as cause.
bool HashChunkRead(i_file* file, void* buffer, unsigned long size, Common::Error& err) {
  unsigned long done = 0;
  if (!file->IsErrorPending()) {
    file->Read(buffer, size, done);
    if (done != size && !file->IsErrorPending())
      file->SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
  }
  if (!file->IsErrorPending()) return true;
  err = WrapError(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR, file->GetError());
  return false;
}

} }  // namespace hash_item_cache_cpp

Common::Error ReadHashChunk(i_file* file, Crypto::Hash* hash) {
  if (file == nullptr || hash == nullptr) return Damage(COMMON_LOCATION, "hash chunk", "there is none");
  Common::Error err;
  unsigned char algorithm = 0;
  if (!hash_item_cache_cpp::HashChunkRead(file, &algorithm, 1, err)) return err;
  unsigned char length[2] = {};
  if (!hash_item_cache_cpp::HashChunkRead(file, length, 2, err)) return err;
  const unsigned int size = Common::LoadLE16(length);
  // A digest of another length than its algorithm's would be compared as a
  // valid one; no digest is 0 bytes long.
  if (algorithm >= Crypto::kHashAlgorithmCount || size == 0 ||
      size != Crypto::DigestLength(static_cast<Crypto::HashAlgorithm>(algorithm)))
    return Damage(COMMON_LOCATION, "hash chunk",
                  "algorithm " + std::to_string(algorithm) + " with a digest of " + std::to_string(size) + " bytes");
  std::vector<unsigned char> digest(size);
  if (!hash_item_cache_cpp::HashChunkRead(file, digest.data(), size, err)) return err;
  hash->algorithm = static_cast<Crypto::HashAlgorithm>(algorithm);
  hash->digest = std::move(digest);
  return Common::Error();
}

// ---------------------------------------------------------------------------
// AsyncHashItemCache

AsyncHashItemCache::AsyncHashItemCache(RaderidaVedavid::RemoteDedupFactory& factory) {
  try {
    m_receiver = factory.CreateReceiver();
    if (!m_receiver) throw Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
    Common::Error started;
    m_thread = Common::StageThread::Run(&AsyncHashItemCache::ThreadMain, this, Common::StageThread::Kind::kPooled, &started);
    if (started.Failed()) throw started;
  } catch (const Common::Error& thrown) {
    m_error = WrapError(COMMON_LOCATION, kHashCacheFailed, nullptr, thrown);
    m_thread.reset();
  }
}

AsyncHashItemCache::~AsyncHashItemCache() {
  m_stop = true;
  m_work.Set();
  if (m_thread) {
    m_thread->Join();
    m_thread.reset();
  }
  m_receiver.reset();
}

unsigned int AsyncHashItemCache::ThreadMain(void* self) {
  static_cast<AsyncHashItemCache*>(self)->AsyncThreadedReceiveLoop();
  return 0;
}

void AsyncHashItemCache::EnqueueHashes(std::vector<Crypto::Hash>& hashes) {
  if (hashes.empty()) return;
  {
    Common::ScopedLock<Mutex> lock(m_queueLock);
    m_queueSize += hashes.size();
    m_queue.push_back(std::move(hashes));
  }
  hashes.clear();
  m_work.Set();
}

void AsyncHashItemCache::StoreError(const Common::Error& error) {
  Common::ScopedLock<Mutex> lock(m_errorLock);
  m_error = error;
}

Common::Error AsyncHashItemCache::GetHashItem(const Crypto::Hash& hash,
                                              std::shared_ptr<RaderidaVedavid::Item>& item) {
  while (!m_stop) {
    {
      Common::ScopedLock<Mutex> lock(m_errorLock);
      if (m_error.Failed()) return m_error;
    }
    {
      Common::ScopedLock<Mutex> lock(m_resultsLock);
      if (!m_results.empty() && m_results.front()->hash == hash) {
        item = std::move(m_results.front());
        m_results.pop_front();
        --m_queueSize;
        return Common::Error();
      }
      if (m_queueSize == 0 || !m_results.empty())
        return Common::Error(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR);
    }
    m_result.Wait();
  }
  item.reset();
  return Common::Error(COMMON_LOCATION, File::kCanceled, TEXT_FILE_CANCELED);
}

void AsyncHashItemCache::AcknowledgeResetLocked() { m_resetAcknowledged = m_resetRequested; }

void AsyncHashItemCache::ResetState() {
  std::uint64_t request = 0;
  {
    Common::ScopedLock<Mutex> lock(m_queueLock);
    m_queue.clear();
    m_reset = true;
    request = ++m_resetRequested;
  }
  if (m_thread) {
    m_work.Set();
    for (;;) {
      {
        Common::ScopedLock<Mutex> lock(m_queueLock);
        if (m_resetAcknowledged >= request) break;
      }
      m_result.Wait();
    }
  }
  {
    Common::ScopedLock<Mutex> lock(m_queueLock);
    m_reset = false;
  }
  {
    Common::ScopedLock<Mutex> lock(m_resultsLock);
    m_results.clear();
  }
  m_queueSize = 0;
}

void AsyncHashItemCache::AsyncThreadedReceiveLoop() {
  for (;;) {
    if (m_stop) {
      m_result.Set();
      return;
    }
    m_work.Wait();
    if (m_stop) continue;
    for (;;) {
      std::vector<Crypto::Hash> batch;
      {
        Common::ScopedLock<Mutex> lock(m_queueLock);
        if (m_reset) {
          AcknowledgeResetLocked();
          m_queue.clear();
          batch.clear();
        } else if (!m_queue.empty()) {
          batch = std::move(m_queue.front());
          m_queue.pop_front();
        }
      }
      if (batch.empty()) {
        m_result.Set();
        break;
      }
      RaderidaVedavid::ItemList items;
      Common::Error err = m_receiver->Fetch(batch, items);
      if (err.IsSuccess()) {
        // The store's promise is checked, not trusted: a short or shuffled
        // answer would otherwise leave the reader waiting for ever or hand
        // it another block.
        bool sound = items.size() == batch.size();
        auto it = items.begin();
        for (std::size_t i = 0; sound && i < batch.size(); ++i, ++it)
          sound = *it && (*it)->hash == batch[i];
        if (!sound)
          err = Damage(COMMON_LOCATION, "block store",
                       items.size() == batch.size() ? "it answered with another block than the one asked for"
                                                    : "it answered for " + std::to_string(items.size()) + " of " +
                                                          std::to_string(batch.size()) + " blocks");
      }
      if (err.Failed()) {
        StoreError(err);
        {
          Common::ScopedLock<Mutex> lock(m_queueLock);
          if (m_reset) AcknowledgeResetLocked();
        }
        m_result.Set();
        break;
      }
      {
        Common::ScopedLock<Mutex> queueLock(m_queueLock);
        if (m_reset) {
          AcknowledgeResetLocked();
        } else {
          Common::ScopedLock<Mutex> lock(m_resultsLock);
          m_results.splice(m_results.end(), items);
        }
      }
      m_result.Set();
      if (m_stop) break;
    }
  }
}

// ---------------------------------------------------------------------------
// AsyncHashItemCachePool

AsyncHashItemCachePool::~AsyncHashItemCachePool() { m_idle.Clear(); }

void AsyncHashItemCachePool::SetDedupFactory(RaderidaVedavid::RemoteDedupFactory* factory) { m_factory = factory; }

std::unique_ptr<AsyncHashItemCache> AsyncHashItemCachePool::AllocateAsyncHashItemCache() {
  RaderidaVedavid::RemoteDedupFactory* factory = m_factory.load();
  if (factory == nullptr) return nullptr;
  std::unique_ptr<AsyncHashItemCache> cache;
  if (m_idle.Take(cache)) return cache;
  return std::make_unique<AsyncHashItemCache>(*factory);
}

void AsyncHashItemCachePool::ReleaseAsyncHashItemCache(std::unique_ptr<AsyncHashItemCache> cache) {
  if (!cache) return;
  cache->ResetState();
  m_idle.Give(std::move(cache));
}

}  // namespace Archive
