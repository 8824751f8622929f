#include "common/fastzip.h"

#include <cstring>
#include <memory>
#include <new>

#include "common/deflate.h"

// A stored block costs 5 bytes per 65,535 input bytes, which is what the
// output bound allows, so whenever the encoder's stream does not fit the
// bound the stored form does (and is then no larger than anything else).

namespace Common {

unsigned long FastZipCompressorMaxOutputSize(unsigned long n) { return n + n / 13107 + 11; }

unsigned long FastZipCompressorProcess(ZlibEncoder* encoder, const void* src, unsigned long n, void* dst) {
  if (n == 0) {
    // The empty fixed block: shorter than an empty stored one.
    static constexpr unsigned char kEmpty[8] = {0x78, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
    std::memcpy(dst, kEmpty, sizeof kEmpty);
    return sizeof kEmpty;
  }
  if (encoder != nullptr) {
    const std::size_t size = encoder->Encode(src, n, dst, FastZipCompressorMaxOutputSize(n));
    if (size != 0) return static_cast<unsigned long>(size);
  }
  return static_cast<unsigned long>(ZlibStore(src, n, dst));
}

unsigned long FastZipCompressorProcess(const void* src, unsigned long n, void* dst) {
  thread_local std::unique_ptr<ZlibEncoder> encoder;
  thread_local bool tried = false;
  if (!tried) {
    tried = true;
    try {
      encoder = std::make_unique<ZlibEncoder>(1);
    } catch (const std::bad_alloc&) {
      // Stored blocks need no memory.
    }
  }
  return FastZipCompressorProcess(encoder.get(), src, n, dst);
}

}  // namespace Common
