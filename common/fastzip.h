#pragma once

// The fast one-pass compressor: a complete zlib stream (header 78 01, deflate
// blocks, Adler-32 trailer) that any inflater reads, made by the fastest
// level of deflate.h, or stored blocks where those are no larger.

namespace Common {

class ZlibEncoder;

// The largest output FastZipCompressorProcess writes for n input bytes:
// n + n / 13107 + 11.
unsigned long FastZipCompressorMaxOutputSize(unsigned long n);

// Compresses n bytes into `dst`, which must hold
// FastZipCompressorMaxOutputSize(n) bytes; answers the bytes written (8 for no
// input). Never fails. The encoder is one of this thread's, made on first use.
unsigned long FastZipCompressorProcess(const void* src, unsigned long n, void* dst);

// The same with the caller's encoder, which must be of level 1 (null: stored
// blocks only).
unsigned long FastZipCompressorProcess(ZlibEncoder* encoder, const void* src, unsigned long n, void* dst);

}  // namespace Common
