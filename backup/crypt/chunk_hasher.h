#pragma once

// Content hashes that do not depend on how a file reached the hasher. The
// "chunked form" of a content byte sequence, fed to an ordinary hasher:
// bytes as they are, except that every run of more than 256 zero bytes is
// replaced by a 16-byte record {data bytes since the last record, run length}
// (both 64-bit little-endian), and a closing record {data bytes since the last
// record, trailing zero bytes} ends it. A Win32 backup stream contributes the
// content of its unnamed data stream, sparse gaps counted as zero bytes, so a
// sparse file hashes like the same file written out in full.

#include <cstdint>
#include <memory>

#include "backup/crypt/stream_hasher.h"
#include "common/error.h"
#include "file/file.h"

// Told by a streaming chunk hasher where content lies in the buffer of the
// current write.
class StreamHashingOnWriteRecipient {
 public:
  // `consumed` input bytes were taken; `length` content bytes lie at `offset`
  // of the buffer, or, with `zeros`, that many zero bytes stand there without
  // being in the buffer.
  virtual void OnDataWritten(unsigned long consumed, unsigned long offset, unsigned long long length,
                             bool zeros) = 0;

 protected:
  ~StreamHashingOnWriteRecipient() = default;
};

// Streaming hashers: write the input to them, then Finish (either form),
// which writes the closing record and finishes `underlying`. `underlying`
// must outlive them.
std::unique_ptr<StreamHasher> CreateRawStreamChunkedHasher(StreamHasher& underlying,
                                                           StreamHashingOnWriteRecipient* recipient);
std::unique_ptr<StreamHasher> CreateNTBackupStreamChunkedHasher(StreamHasher& underlying,
                                                                StreamHashingOnWriteRecipient* recipient);

// The chunked form of the whole input, written to `hasher` (not finished).
Common::Error ChunkedHashRawStream(i_file* input, StreamHasher& hasher);
Common::Error ChunkedHashNTBackupStream(i_file* input, StreamHasher& hasher);

namespace Deduplication {

// MD5 of the first min(N, 4096) content bytes, the last 4096 when N >= 4096,
// and N as a 64-bit little-endian number.
Common::Error CalculateQuickHash(ri_file* file, Crypto::Hash* hash);

}  // namespace Deduplication
