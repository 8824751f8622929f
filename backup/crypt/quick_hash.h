#pragma once

// The deduplication quick hash built from content as it streams past: MD5 of
// the first min(N, 4096) content bytes, then (when N >= 4096) the last 4096,
// then N as a 64-bit little-endian number. Equal to
// Deduplication::CalculateQuickHash of the same content read from a file.
// Content comes as byte runs and as runs of zero bytes that are not stored
// (sparse gaps), as a stream chunk hasher reports them.

#include <cstdint>
#include <memory>

#include "backup/crypt/stream_hasher.h"
#include "common/error.h"

namespace Deduplication {

class QuickHashBuilder {
 public:
  static constexpr std::uint64_t kPart = 4096;

  QuickHashBuilder();
  QuickHashBuilder(const QuickHashBuilder&) = delete;
  QuickHashBuilder& operator=(const QuickHashBuilder&) = delete;

  void AddContent(const unsigned char* data, std::uint64_t length);
  void AddZeros(std::uint64_t length);
  std::uint64_t ContentLength() const { return m_total; }

  // Finishes the hash; the builder is spent afterwards.
  Common::Error Finish(Crypto::Hash& hash);

 private:
  void AddHead(const unsigned char* data, std::uint64_t length);
  void AddTail(const unsigned char* data, std::uint64_t length);

  std::unique_ptr<StreamHasher> m_hasher;
  std::uint64_t m_total = 0;
  unsigned char m_tail[kPart] = {};  // ring of the last content bytes
  std::uint64_t m_tailEnd = 0;       // ring index where the next byte goes
};

}  // namespace Deduplication
