#include "archive/hash_to_data.h"

#include <algorithm>
#include <cstring>

#include "archive/errors.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace Archive {

HashToDataProcessor::~HashToDataProcessor() = default;

std::unique_ptr<HashToDataProcessor> CreateHashToDataProcessor(int workers) {
  return std::make_unique<HashToDataProcessorImpl>(workers);
}

// ---------------------------------------------------------------------------
// CachedRIFile

CachedRIFile::CachedRIFile(std::unique_ptr<ri_file> source)
    : m_buffer(new unsigned char[kBufferBytes]), m_source(std::move(source)) {}

CachedRIFile::~CachedRIFile() = default;

void CachedRIFile::TakeSourceError() {
  if (m_source->IsErrorPending()) SetError(m_source->GetError());
}

void CachedRIFile::Read(void* buffer, unsigned long length, unsigned long& got) {
  got = 0;
  if (IsErrorPending() || !m_source) return;
  auto* out = static_cast<unsigned char*>(buffer);
  while (got < length) {
    if (m_offset < m_valid) {
      const unsigned long n = std::min(length - got, m_valid - m_offset);
      std::memcpy(out + got, m_buffer.get() + m_offset, n);
      m_offset += n;
      got += n;
      continue;
    }
    if (m_sourceEnded) return;
    // A refill: as much of a whole buffer as the source has. A source may
    // deliver less per call than it holds, so only a call that brings
    // nothing ends the source.
    unsigned long filled = 0;
    while (filled < kBufferBytes) {
      unsigned long n = 0;
      m_source->Read(m_buffer.get() + filled, kBufferBytes - filled, n);
      filled += n;
      if (m_source->IsErrorPending() || n == 0) break;
    }
    m_sourcePosition += static_cast<long long>(filled);
    m_valid = filled;
    m_offset = 0;
    if (filled < kBufferBytes) m_sourceEnded = true;
    if (m_source->IsErrorPending()) {
      TakeSourceError();
      return;
    }
  }
}

long long CachedRIFile::Seek(long long position) {
  if (IsErrorPending() || !m_source) return 0;
  if (position >= WindowStart() && position <= m_sourcePosition && m_valid > 0) {
    m_offset = static_cast<unsigned long>(position - WindowStart());
    return position;
  }
  m_offset = 0;
  m_valid = 0;
  m_sourceEnded = false;
  m_sourcePosition = m_source->Seek(position);
  TakeSourceError();
  return m_sourcePosition;
}

long long CachedRIFile::SeekRel(long long distance) {
  return Seek(WindowStart() + static_cast<long long>(m_offset) + distance);
}

long long CachedRIFile::SeekEnd(long long distance) { return Seek(Size() + distance); }

long long CachedRIFile::Size() {
  if (IsErrorPending() || !m_source) return 0;
  if (m_size < 0) {
    m_size = m_source->Size();
    if (m_source->IsErrorPending()) {
      m_size = -1;
      TakeSourceError();
      return 0;
    }
  }
  return m_size;
}

void CachedRIFile::IOCTL(ioctl_argument& request) {
  if (IsErrorPending() || !m_source) return;
  m_source->IOCTL(request);
  TakeSourceError();
}

// ---------------------------------------------------------------------------
// HashToDataProcessorImpl

// A digest to fetch, queued once per item made.
struct HashToDataProcessorImpl::FetchJob final : Common::WorkStage::Job {
  explicit FetchJob(const Crypto::Hash& digest) : hash(digest) {}
  Crypto::Hash hash;
};

struct HashToDataProcessorImpl::Fetcher final : Common::WorkStage::Worker {
  explicit Fetcher(HashToDataProcessorImpl& processor) : owner(processor) {}
  Common::Error Run(Common::WorkStage::Job& job) override {
    owner.Fetch(static_cast<FetchJob&>(job).hash);
    return Common::Error();
  }
  HashToDataProcessorImpl& owner;
};

HashToDataProcessorImpl::HashToDataProcessorImpl(int workers)
    : m_workerCount(std::max(workers, 0)),
      m_stage([this] { return std::make_unique<Fetcher>(*this); }, 0) {}

HashToDataProcessorImpl::~HashToDataProcessorImpl() {
  // The workers fetch what is still queued first.
  static_cast<void>(m_stage.Finish(false));
  m_items.clear();
  m_storageReader.reset();
}

std::list<HashToDataProcessorImpl::HashToDataItem>::iterator HashToDataProcessorImpl::FindLocked(
    const Crypto::Hash& hash) {
  return std::find_if(m_items.begin(), m_items.end(), [&](const HashToDataItem& item) { return item.hash == hash; });
}

void HashToDataProcessorImpl::PushHash(const Crypto::Hash& hash) {
  bool created = false;
  {
    Common::ScopedLock<Mutex> lock(m_itemsLock);
    auto item = FindLocked(hash);
    if (item == m_items.end()) {
      HashToDataItem fresh;
      fresh.hash = hash;
      fresh.ready = std::make_shared<::Event>(false, false);
      item = m_items.insert(m_items.end(), std::move(fresh));
      created = true;
    }
    ++item->references;
  }
  // The stage has no bound and never fails, so it takes every job; were
  // one refused, its readers would get no stream rather than wait.
  if (created && m_stage.Put(std::make_unique<FetchJob>(hash)).Failed()) {
    Common::ScopedLock<Mutex> lock(m_itemsLock);
    auto item = FindLocked(hash);
    if (item != m_items.end()) {
      item->taken = item->fetched = true;
      item->ready->Set();
    }
  }
}

ri_file* HashToDataProcessorImpl::GetFileDataByHash(const Crypto::Hash& hash) {
  std::shared_ptr<::Event> ready;
  {
    Common::ScopedLock<Mutex> lock(m_itemsLock);
    auto item = FindLocked(hash);
    if (item == m_items.end()) return nullptr;
    ready = item->ready;
  }
  // Without workers nobody would ever set the event: also when none could
  // be started.
  if (!m_callback || m_workerCount <= 0 || m_stage.Start(static_cast<unsigned int>(m_workerCount)) == 0) {
    Common::ScopedLock<Mutex> lock(m_itemsLock);
    auto item = FindLocked(hash);
    return item == m_items.end() ? nullptr : item->data.get();
  }
  for (;;) {
    ready->Wait();
    Common::ScopedLock<Mutex> lock(m_itemsLock);
    auto item = FindLocked(hash);
    if (item == m_items.end()) return nullptr;
    // A release by a holder that never read signals too; before the fetch
    // that signal is no answer, and the reader waits for the worker's.
    if (item->fetched) return item->data.get();
  }
}

void HashToDataProcessorImpl::ReleaseFileDataByHash(const Crypto::Hash& hash) {
  Common::ScopedLock<Mutex> lock(m_itemsLock);
  auto item = FindLocked(hash);
  if (item == m_items.end()) return;
  if (item->references > 0) --item->references;
  if (item->references == 0) {
    m_items.erase(item);
    return;
  }
  // The next reader of the same stream may go on.
  item->ready->Set();
}

void HashToDataProcessorImpl::SetDedupFactory(RaderidaVedavid::RemoteDedupFactory& factory) {
  m_factory = &factory;
  m_pool.SetDedupFactory(&factory);
}

void HashToDataProcessorImpl::Fetch(const Crypto::Hash& hash) {
  {
    Common::ScopedLock<Mutex> lock(m_itemsLock);
    auto item = FindLocked(hash);
    // Released meanwhile, or an item made again for the digest whose own
    // job fetches it.
    if (item == m_items.end() || item->taken) return;
    item->taken = true;
  }
  std::unique_ptr<ri_file> result;
  if (m_callback) {
    std::unique_ptr<ri_file> stream = m_callback->OpenDataStream(hash);
    if (stream) result = std::make_unique<CachedRIFile>(std::move(stream));
  }
  Common::ScopedLock<Mutex> lock(m_itemsLock);
  auto item = FindLocked(hash);
  if (item == m_items.end()) return;  // released meanwhile: the result goes
  item->data = std::move(result);
  item->fetched = true;
  item->ready->Set();
}

bool HashToDataProcessorImpl::EnsureStorageReader(Common::Error& error) {
  if (!m_factory) {
    error = MakeError(COMMON_LOCATION, kItemDataUnavailable);
    return false;
  }
  Common::ScopedLock<Mutex> lock(m_readerLock);
  if (m_storageReader) return true;
  try {
    m_storageReader = m_factory->CreateStorageReader();
  } catch (const Common::Error& thrown) {
    error = MakeError(COMMON_LOCATION, kItemDataUnavailable).AddSuberror(thrown);
    return false;
  }
  if (!m_storageReader) {
    error = MakeError(COMMON_LOCATION, kItemDataUnavailable);
    return false;
  }
  return true;
}

std::shared_ptr<RaderidaVedavid::Item> HashToDataProcessorImpl::GetItemByHash(const Crypto::Hash& hash,
                                                                            Common::Error& error) {
  error = Common::Error();
  if (!EnsureStorageReader(error)) return nullptr;
  std::vector<Crypto::Hash> hashes{hash};
  RaderidaVedavid::ItemList items;
  Common::Error answer = m_storageReader->GetItems(hashes, items);
  if (answer.Failed()) {
    error = std::move(answer);
    return nullptr;
  }
  if (items.size() != 1 || !items.front()) {
    error = Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
    return nullptr;
  }
  return items.front();
}

std::size_t HashToDataProcessorImpl::WorkerCount() const { return m_stage.WorkerCount(); }

std::size_t HashToDataProcessorImpl::ItemCount() const {
  Common::ScopedLock<Mutex> lock(m_itemsLock);
  return m_items.size();
}

unsigned int HashToDataProcessorImpl::References(const Crypto::Hash& hash) const {
  Common::ScopedLock<Mutex> lock(m_itemsLock);
  for (const auto& item : m_items)
    if (item.hash == hash) return item.references;
  return 0;
}

}  // namespace Archive
