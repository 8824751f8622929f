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

namespace hash_item_cache_cpp { namespace {

struct Batch final : Common::WorkStage::Job {
  std::vector<Crypto::Hash> hashes;
  RaderidaVedavid::ItemList items;
  bool fetched = false;
};

} }  // namespace hash_item_cache_cpp

class AsyncHashItemCache::Fetcher final : public Common::WorkStage::Worker {
 public:
  explicit Fetcher(RaderidaVedavid::Receiver& receiver) : m_receiver(receiver) {}

  Common::Error Run(Common::WorkStage::Job& job) override {
    auto& batch = static_cast<hash_item_cache_cpp::Batch&>(job);
    Common::Error err = m_receiver.Fetch(batch.hashes, batch.items);
    if (err.Failed()) return err;
    // The store's promise is checked, not trusted: a short or shuffled
    // answer would otherwise leave the reader waiting for ever or hand it
    // another block.
    bool sound = batch.items.size() == batch.hashes.size();
    auto it = batch.items.begin();
    for (std::size_t i = 0; sound && i < batch.hashes.size(); ++i, ++it) sound = *it && (*it)->hash == batch.hashes[i];
    if (!sound)
      return Damage(COMMON_LOCATION, "block store",
                    batch.items.size() == batch.hashes.size()
                        ? "it answered with another block than the one asked for"
                        : "it answered for " + std::to_string(batch.items.size()) + " of " +
                              std::to_string(batch.hashes.size()) + " blocks");
    batch.fetched = true;
    return Common::Error();
  }

 private:
  RaderidaVedavid::Receiver& m_receiver;
};

AsyncHashItemCache::AsyncHashItemCache(RaderidaVedavid::RemoteDedupFactory& factory) {
  try {
    m_receiver = factory.CreateReceiver();
    if (!m_receiver) throw Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
    RaderidaVedavid::Receiver& receiver = *m_receiver;
    m_fetcher = std::make_unique<Common::WorkStage>([&receiver] { return std::make_unique<Fetcher>(receiver); }, 0);
    Common::Error started;
    if (m_fetcher->Start(1, true, &started) == 0) throw started;
  } catch (const Common::Error& thrown) {
    m_error = WrapError(COMMON_LOCATION, kHashCacheFailed, nullptr, thrown);
    m_fetcher.reset();
  }
}

AsyncHashItemCache::~AsyncHashItemCache() {
  // A fetch under way completes first.
  m_fetcher.reset();
  m_results.clear();
  m_receiver.reset();
}

void AsyncHashItemCache::EnqueueHashes(std::vector<Crypto::Hash>& hashes) {
  if (hashes.empty()) return;
  const std::size_t count = hashes.size();
  if (m_fetcher) {
    auto batch = std::make_unique<hash_item_cache_cpp::Batch>();
    batch->hashes = std::move(hashes);
    // A failed stage drops the batch; GetHashItem answers the failure.
    static_cast<void>(m_fetcher->Put(std::move(batch)));
  }
  m_queueSize += count;
  hashes.clear();
}

void AsyncHashItemCache::TakeFetched() {
  for (std::unique_ptr<Common::WorkStage::Job>& job : m_fetcher->TakeDone()) {
    auto& batch = static_cast<hash_item_cache_cpp::Batch&>(*job);
    if (batch.fetched) m_results.splice(m_results.end(), batch.items);
  }
}

Common::Error AsyncHashItemCache::GetHashItem(const Crypto::Hash& hash,
                                              std::shared_ptr<RaderidaVedavid::Item>& item) {
  if (m_error.Failed()) return m_error;
  for (;;) {
    const Common::Error failure = m_fetcher->Failure();
    if (failure.Failed()) return failure;
    TakeFetched();
    if (!m_results.empty() && m_results.front()->hash == hash) {
      item = std::move(m_results.front());
      m_results.pop_front();
      --m_queueSize;
      return Common::Error();
    }
    if (m_queueSize == 0 || !m_results.empty())
      return Common::Error(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR);
    if (!m_fetcher->WaitDone() && m_fetcher->Failure().IsSuccess()) break;
  }
  item.reset();
  return Common::Error(COMMON_LOCATION, File::kCanceled, TEXT_FILE_CANCELED);
}

void AsyncHashItemCache::ResetState() {
  if (m_fetcher) m_fetcher->Drop();
  m_results.clear();
  m_queueSize = 0;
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
