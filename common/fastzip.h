#pragma once

// The fast one-pass compressor: a complete zlib stream (header 78 01, fixed
// Huffman or stored deflate blocks, Adler-32 trailer) that any inflater reads.

namespace Common {

// The largest output FastZipCompressorProcess writes for n input bytes:
// n + n / 13107 + 11.
unsigned long FastZipCompressorMaxOutputSize(unsigned long n);

// Compresses n bytes into `dst`, which must hold
// FastZipCompressorMaxOutputSize(n) bytes; answers the bytes written (8 for no
// input). Never fails and keeps no state between calls.
unsigned long FastZipCompressorProcess(const void* src, unsigned long n, void* dst);

}  // namespace Common
