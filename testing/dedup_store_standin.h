#pragma once

// A deduplicating store for the archive's block mode: an in-memory map by
// digest that keeps each block compressed as a block-data stream (a zlib
// stream) and hands it out packed, or inflated when asked. Switches make a put, a fetch or
// the finishing call fail, or make a fetch deliver one item fewer than it
// was asked for; a gate holds fetches until the test opens it. Header-only:
// the archive's tests link zlib and the archive library.

#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "archive/dedup_store.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace Testing {

class MemoryDedupStore : public RaderidaVedavid::StorageWriter, public RaderidaVedavid::RemoteDedupFactory {
 public:
  using Key = std::pair<int, std::vector<unsigned char>>;

  std::atomic<bool> failPut{false};
  std::atomic<bool> failFetch{false};
  std::atomic<bool> shortDelivery{false};
  std::atomic<bool> failFinish{false};
  // Fetched items come inflated (flag 0) instead of packed (flag 1).
  std::atomic<bool> deliverUnpacked{false};
  // A digest the store does not hold gives an item without bytes, not a
  // failed fetch.
  std::atomic<bool> emptyForUnknown{false};
  // Every fetch of one digest hands out the same item, as a store's cache
  // that several readers share would.
  std::atomic<bool> shareItems{false};
  std::atomic<int> puts{0};
  std::atomic<int> fetches{0};
  std::atomic<int> finishes{0};

  Common::Error Put(RaderidaVedavid::ItemList& items) override {
    if (failPut) return Common::Error(COMMON_LOCATION, File::kNetworkError, TEXT_FILE_NETWORK_ERROR);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& item : items) {
      ++puts;
      uLongf size = compressBound(static_cast<uLong>(item->data.Size()));
      std::vector<unsigned char> packed(size);
      if (compress2(packed.data(), &size, item->data.Data(), static_cast<uLong>(item->data.Size()), 6) != Z_OK)
        return Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR);
      packed.resize(size);
      m_blocks[Key(item->hash.algorithm, item->hash.digest)] = std::move(packed);
    }
    return Common::Error();
  }

  Common::Error Finish() override {
    ++finishes;
    if (failFinish) return Common::Error(COMMON_LOCATION, File::kNetworkError, TEXT_FILE_NETWORK_ERROR);
    return Common::Error();
  }

  std::unique_ptr<RaderidaVedavid::HashChecker> CreateHashChecker() override {
    return std::make_unique<Checker>(*this);
  }
  std::unique_ptr<RaderidaVedavid::Receiver> CreateReceiver() override { return std::make_unique<Fetcher>(*this); }
  // Looks blocks up one at a time (a clone brings them back so); the items
  // come as a fetch gives them.
  std::unique_ptr<RaderidaVedavid::StorageReader> CreateStorageReader() override {
    return std::make_unique<Looker>(*this);
  }

  std::size_t Size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_blocks.size();
  }
  // Every block as it is stored, to a file and back (a fixture made once
  // and read by several processes): per block its algorithm, its digest's
  // and its bytes' lengths and both. Load adds to what the store holds;
  // false when the file cannot be written or does not read whole.
  bool Save(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& [key, bytes] : m_blocks) {
      const std::uint64_t head[3] = {static_cast<std::uint64_t>(key.first), key.second.size(), bytes.size()};
      out.write(reinterpret_cast<const char*>(head), sizeof head);
      out.write(reinterpret_cast<const char*>(key.second.data()), static_cast<std::streamsize>(key.second.size()));
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    out.close();
    return static_cast<bool>(out);
  }
  bool Load(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::uint64_t head[3];
    while (in.read(reinterpret_cast<char*>(head), sizeof head)) {
      if (head[1] > (1u << 10) || head[2] > (64u << 20)) return false;
      Key key(static_cast<int>(head[0]), std::vector<unsigned char>(static_cast<std::size_t>(head[1])));
      std::vector<unsigned char> bytes(static_cast<std::size_t>(head[2]));
      in.read(reinterpret_cast<char*>(key.second.data()), static_cast<std::streamsize>(key.second.size()));
      in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (!in) return false;
      m_blocks[std::move(key)] = std::move(bytes);
    }
    return in.eof() && in.gcount() == 0;
  }

  // The stored (compressed) bytes of a digest; empty when unknown.
  std::vector<unsigned char> Stored(const Crypto::Hash& hash) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_blocks.find(Key(hash.algorithm, hash.digest));
    return it == m_blocks.end() ? std::vector<unsigned char>() : it->second;
  }

  // Fetches wait while the gate is closed; `Entered` tells how many began.
  void CloseGate() {
    std::lock_guard<std::mutex> lock(m_gateMutex);
    m_gateOpen = false;
  }
  void OpenGate() {
    {
      std::lock_guard<std::mutex> lock(m_gateMutex);
      m_gateOpen = true;
    }
    m_gateChanged.notify_all();
  }
  void WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(m_gateMutex);
    m_gateChanged.wait(lock, [&] { return m_entered >= n; });
  }

 private:
  class Fetcher : public RaderidaVedavid::Receiver {
   public:
    explicit Fetcher(MemoryDedupStore& store) : m_store(store) {}
    Common::Error Fetch(std::vector<Crypto::Hash>& hashes, RaderidaVedavid::ItemList& items) override {
      return m_store.Fetch(hashes, items);
    }

   private:
    MemoryDedupStore& m_store;
  };

  class Looker : public RaderidaVedavid::StorageReader {
   public:
    explicit Looker(MemoryDedupStore& store) : m_store(store) {}
    Common::Error GetItems(std::vector<Crypto::Hash>& hashes, RaderidaVedavid::ItemList& items) override {
      RaderidaVedavid::ItemList found;
      const Common::Error error = m_store.Fetch(hashes, found);
      items.splice(items.end(), found);
      return error;
    }

   private:
    MemoryDedupStore& m_store;
  };

  class Checker : public RaderidaVedavid::HashChecker {
   public:
    explicit Checker(MemoryDedupStore& store) : m_store(store) {}
    Common::Error Check(const Crypto::Hash& hash) override {
      if (m_store.Stored(hash).empty()) return Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
      return Common::Error();
    }

   private:
    MemoryDedupStore& m_store;
  };

  Common::Error Fetch(std::vector<Crypto::Hash>& hashes, RaderidaVedavid::ItemList& items) {
    {
      std::unique_lock<std::mutex> lock(m_gateMutex);
      ++m_entered;
      m_gateChanged.notify_all();
      m_gateChanged.wait(lock, [&] { return m_gateOpen; });
    }
    ++fetches;
    if (failFetch) return Common::Error(COMMON_LOCATION, File::kNetworkError, TEXT_FILE_NETWORK_ERROR);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Crypto::Hash& hash : hashes) {
      const Key key(hash.algorithm, hash.digest);
      const auto it = m_blocks.find(key);
      if (it == m_blocks.end() && !emptyForUnknown)
        return Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
      if (shareItems && m_shared.count(key)) {
        items.push_back(m_shared[key]);
        continue;
      }
      auto item = std::make_shared<RaderidaVedavid::Item>();
      item->hash = hash;
      if (it != m_blocks.end()) {
        if (deliverUnpacked) {
          std::vector<unsigned char> plain(262144);
          uLongf size = static_cast<uLongf>(plain.size());
          if (uncompress(plain.data(), &size, it->second.data(), static_cast<uLong>(it->second.size())) != Z_OK)
            return Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
          item->data.Append(plain.data(), size);
          item->size = static_cast<long long>(size);
        } else {
          item->data.Append(it->second.data(), it->second.size());
          item->flag = 1;
        }
      }
      if (shareItems) m_shared[key] = item;
      items.push_back(std::move(item));
    }
    if (shortDelivery && !items.empty()) items.pop_back();
    return Common::Error();
  }

  std::mutex m_mutex;
  std::map<Key, std::vector<unsigned char>> m_blocks;
  std::map<Key, std::shared_ptr<RaderidaVedavid::Item>> m_shared;
  std::mutex m_gateMutex;
  std::condition_variable m_gateChanged;
  bool m_gateOpen = true;
  int m_entered = 0;
};

}  // namespace Testing
