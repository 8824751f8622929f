#pragma once

// A deduplicating store's factory as a backup meets it: it records what it
// was asked with, hands out a storage writer that counts the blocks it is
// given (and keeps nothing), and a disk-image hook over a block dictionary
// when one is given (none otherwise). Nothing in the library supplies a
// real one.

#include <atomic>
#include <memory>

#include "archive/dedup_store.h"
#include "processor/backup/disk_dedup_factory.h"
#include "testing/dedup_dictionary.h"

namespace Testing {

class CountingStorageWriter : public RaderidaVedavid::StorageWriter {
 public:
  explicit CountingStorageWriter(std::shared_ptr<std::atomic<long long>> items) : m_items(std::move(items)) {}
  Common::Error Put(RaderidaVedavid::ItemList& items) override {
    *m_items += static_cast<long long>(items.size());
    return Common::Error();
  }
  Common::Error Finish() override { return Common::Error(); }

 private:
  std::shared_ptr<std::atomic<long long>> m_items;
};

class DedupFactoryDouble : public RaderidaVedavid::RemoteDedupFactory, public RaderidaVedavid::DiskBackupDedupFactory {
 public:
  std::unique_ptr<RaderidaVedavid::HashChecker> CreateHashChecker() override { return nullptr; }
  std::unique_ptr<RaderidaVedavid::Receiver> CreateReceiver() override { return nullptr; }
  std::unique_ptr<Deduplication::DiskBackupDedupCallback> CreateDiskBackupDedupCallback(
      const RaderidaVedavid::DedupParameters& parameters,
      std::unique_ptr<RaderidaVedavid::NetworkProgress> progress) override {
    ++diskCalls;
    last = parameters;
    m_progress = std::move(progress);
    if (!dictionary) return nullptr;
    return std::make_unique<DictionaryBackupDedup>(*dictionary);
  }
  std::unique_ptr<RaderidaVedavid::StorageWriter> CreateFileBackupStorageWriter(
      const RaderidaVedavid::DedupParameters& parameters) override {
    ++fileCalls;
    last = parameters;
    return std::make_unique<CountingStorageWriter>(items);
  }
  RaderidaVedavid::NetworkProgress* Progress() const { return m_progress.get(); }

  int diskCalls = 0;
  int fileCalls = 0;
  RaderidaVedavid::DedupParameters last;
  // Where the disk-image hook keeps the blocks it has seen; none: no hook.
  BlockDictionary* dictionary = nullptr;
  // Blocks the writers were given.
  std::shared_ptr<std::atomic<long long>> items = std::make_shared<std::atomic<long long>>(0);

 private:
  std::unique_ptr<RaderidaVedavid::NetworkProgress> m_progress;
};

}  // namespace Testing
