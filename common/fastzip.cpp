#include "common/fastzip.h"

#include <cstring>
#include <memory>
#include <new>

#include "common/deflate.h"
#include "common/thread_slots.h"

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

namespace {

// Each thread's encoder, in a per-thread slot rather than a thread_local
// with a destructor, which would keep the library loaded after a host's
// dlclose in every thread that ever compressed.
struct ThreadEncoder {
  std::unique_ptr<ZlibEncoder> encoder;
  bool tried = false;
};

ThreadSlots<ThreadEncoder>& ThreadEncoders() {
  static ThreadSlots<ThreadEncoder> slots;
  return slots;
}

std::unique_ptr<ZlibEncoder> MakeEncoder() {
  try {
    return std::make_unique<ZlibEncoder>(1);
  } catch (const std::bad_alloc&) {
    // Stored blocks need no memory.
    return nullptr;
  }
}

}  // namespace

unsigned long FastZipCompressorProcess(const void* src, unsigned long n, void* dst) {
  ThreadEncoder* own = ThreadEncoders().Own();
  if (own == nullptr) {
    // No slot for this thread: an encoder for this call alone.
    const std::unique_ptr<ZlibEncoder> encoder = MakeEncoder();
    return FastZipCompressorProcess(encoder.get(), src, n, dst);
  }
  if (!own->tried) {
    own->tried = true;
    own->encoder = MakeEncoder();
  }
  return FastZipCompressorProcess(own->encoder.get(), src, n, dst);
}

}  // namespace Common
