#pragma once

// Deduplication stand-ins for the sector-image writer and reader, sharing
// one block dictionary. The writer's callback replaces every 4 KiB block it
// has seen before (by MD5) with the block's 16-byte digest and answers one
// bit per block (set = replaced); the reader's callback completes a chunk
// in place from the dictionary: its data arrives as the bitmap, then the
// kept blocks and digests. Header-only.

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/crypt/dedup.h"
#include "common/md5.h"
#include "resizer/bitmap.h"
#include "resizer/dedup_callbacks.h"
#include "resizer/errors.h"

namespace Testing {

class BlockDictionary {
 public:
  static constexpr unsigned int kBlock = 4096;

  // True when the block was known; its digest goes to `digest`.
  bool Insert(const unsigned char* block, unsigned char* digest) {
    MD5Context md5;
    md5.Update(block, kBlock);
    md5.Final(digest);
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string key(reinterpret_cast<const char*>(digest), 16);
    if (m_blocks.count(key) != 0) return true;
    m_blocks.emplace(key, std::string(reinterpret_cast<const char*>(block), kBlock));
    return false;
  }
  bool Find(const unsigned char* digest, unsigned char* block) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_blocks.find(std::string(reinterpret_cast<const char*>(digest), 16));
    if (it == m_blocks.end()) return false;
    std::memcpy(block, it->second.data(), kBlock);
    return true;
  }
  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_blocks.size();
  }

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, std::string> m_blocks;
};

class DictionaryBackupDedup : public Deduplication::DiskBackupDedupCallback {
 public:
  explicit DictionaryBackupDedup(BlockDictionary& dictionary) : m_dictionary(dictionary) {}

  void operator()(void* data, unsigned long length, unsigned int blockSize, Deduplication::BlockProcessedCallback* done,
                  unsigned char /*flags*/) override {
    std::unique_ptr<Deduplication::BlockProcessedCallback> owned(done);
    if (blockSize != BlockDictionary::kBlock || length % blockSize != 0)
      resizer::ThrowInternal(COMMON_LOCATION, "Internal error: the dictionary takes whole 4 KiB blocks");
    auto* bytes = static_cast<unsigned char*>(data);
    const unsigned long blocks = length / blockSize;
    resizer::Bitmap bitmap;
    bitmap.Init(blocks, 0);
    unsigned long out = 0;
    for (unsigned long b = 0; b < blocks; ++b) {
      unsigned char digest[16];
      // The output never overtakes the input: a block is read before its
      // place (at or before it) is written.
      std::vector<unsigned char> block(bytes + b * blockSize, bytes + (b + 1) * blockSize);
      if (m_dictionary.Insert(block.data(), digest)) {
        bitmap.Set(b, true);
        std::memcpy(bytes + out, digest, 16);
        out += 16;
      } else {
        std::memmove(bytes + out, block.data(), blockSize);
        out += blockSize;
      }
    }
    (*owned)(data, out, bitmap);
  }

 private:
  BlockDictionary& m_dictionary;
};

class DictionaryRestoreDedup : public Deduplication::DiskRestoreDedupCallback {
 public:
  explicit DictionaryRestoreDedup(const BlockDictionary& dictionary) : m_dictionary(dictionary) {}

  void operator()(void* data, unsigned long long length, unsigned int /*flags*/) override {
    ++m_calls;
    const unsigned long long blocks = length / BlockDictionary::kBlock;
    const unsigned long long map = (blocks + 7) / 8;
    auto* bytes = static_cast<unsigned char*>(data);
    std::vector<unsigned char> out(static_cast<std::size_t>(length));
    unsigned long long at = map;
    for (unsigned long long b = 0; b < blocks; ++b) {
      unsigned char* block = out.data() + b * BlockDictionary::kBlock;
      if ((bytes[b / 8] >> (b % 8)) & 1) {
        if (!m_dictionary.Find(bytes + at, block)) throw resizer::DedupInvalid(COMMON_LOCATION);
        at += 16;
      } else {
        std::memcpy(block, bytes + at, BlockDictionary::kBlock);
        at += BlockDictionary::kBlock;
      }
    }
    std::memcpy(data, out.data(), out.size());
  }
  unsigned int Calls() const { return m_calls; }

 private:
  const BlockDictionary& m_dictionary;
  std::atomic<unsigned int> m_calls{0};
};

}  // namespace Testing
