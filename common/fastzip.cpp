#include "common/fastzip.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "common/adler32.h"
#include "common/endian.h"

// Each block covers at most 65,535 input bytes and is written either with the
// fixed Huffman codes or stored, whichever takes fewer bits from the current
// bit position. A stored block never costs more than 5 bytes plus its data
// (counting the partial byte it completes), which is exactly what the output
// bound allows per 65,535 bytes; choosing the fixed block only when it is
// smaller keeps every prefix of the stream within the all-stored size, so the
// bound holds for any input.

namespace Common {

namespace {

constexpr std::size_t kFzBlockInput = 65535;
constexpr unsigned kFzMinMatch = 3;
constexpr unsigned kFzMaxMatch = 258;
constexpr std::uint32_t kFzWindow = 32768;

constexpr std::uint16_t kFzLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                             15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                             67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kFzLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                             2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kFzDistBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,
                                           17,   25,   33,   49,   65,   97,    129,   193,
                                           257,  385,  513,  769,  1025, 1537,  2049,  3073,
                                           4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kFzDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                           6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

constexpr unsigned FzReverse(unsigned code, unsigned length) {
  unsigned out = 0;
  for (unsigned i = 0; i < length; ++i) {
    out = (out << 1) | (code & 1);
    code >>= 1;
  }
  return out;
}

struct FzTables {
  // Fixed literal/length codes, bit-reversed for the LSB-first stream.
  std::uint16_t litCode[288];
  std::uint8_t litBits[288];
  std::uint8_t distCode[30];
  // Length 3..258 -> index into kFzLengthBase.
  std::uint8_t lengthIndex[259];
  // Distance d: d <= 256 -> distIndex[d - 1], else distIndex[256 + ((d - 1) >> 7)].
  std::uint8_t distIndex[512];
};

constexpr FzTables FzMakeTables() {
  FzTables t{};
  for (unsigned s = 0; s < 288; ++s) {
    unsigned code = 0, bits = 0;
    if (s < 144) {
      code = 0x30 + s;
      bits = 8;
    } else if (s < 256) {
      code = 0x190 + (s - 144);
      bits = 9;
    } else if (s < 280) {
      code = s - 256;
      bits = 7;
    } else {
      code = 0xC0 + (s - 280);
      bits = 8;
    }
    t.litCode[s] = static_cast<std::uint16_t>(FzReverse(code, bits));
    t.litBits[s] = static_cast<std::uint8_t>(bits);
  }
  for (unsigned d = 0; d < 30; ++d) t.distCode[d] = static_cast<std::uint8_t>(FzReverse(d, 5));
  for (unsigned i = 0; i < 29; ++i) {
    const unsigned hi = i + 1 < 29 ? kFzLengthBase[i + 1] : 259;
    for (unsigned len = kFzLengthBase[i]; len < hi && len <= 258; ++len) {
      t.lengthIndex[len] = static_cast<std::uint8_t>(i);
    }
  }
  t.lengthIndex[258] = 28;
  for (unsigned i = 0; i < 30; ++i) {
    const unsigned lo = kFzDistBase[i];
    const unsigned hi = i + 1 < 30 ? kFzDistBase[i + 1] : 32769;
    for (unsigned d = lo; d < hi; ++d) {
      if (d <= 256) {
        t.distIndex[d - 1] = static_cast<std::uint8_t>(i);
      } else {
        t.distIndex[256 + ((d - 1) >> 7)] = static_cast<std::uint8_t>(i);
      }
    }
  }
  return t;
}

constexpr FzTables kFz = FzMakeTables();

inline unsigned FzDistIndex(unsigned distance) {
  return distance <= 256 ? kFz.distIndex[distance - 1] : kFz.distIndex[256 + ((distance - 1) >> 7)];
}

// A literal (length 0, value in `value`) or a match (length 3..258,
// distance in `value`).
struct FzToken {
  std::uint16_t length;
  std::uint16_t value;
};

class FzBitWriter {
 public:
  explicit FzBitWriter(unsigned char* out) : m_out(out) {}

  void Put(std::uint32_t bits, unsigned count) {
    m_acc |= static_cast<std::uint64_t>(bits) << m_count;
    m_count += count;
    while (m_count >= 8) {
      m_out[m_pos++] = static_cast<unsigned char>(m_acc);
      m_acc >>= 8;
      m_count -= 8;
    }
  }
  void AlignToByte() {
    if (m_count) Put(0, 8 - m_count);
  }
  void PutBytes(const unsigned char* data, std::size_t length) {
    std::memcpy(m_out + m_pos, data, length);
    m_pos += length;
  }
  unsigned long long BitPosition() const { return m_pos * 8ull + m_count; }
  std::size_t BytePosition() const { return m_pos; }

 private:
  unsigned char* m_out;
  std::size_t m_pos = 0;
  std::uint64_t m_acc = 0;
  unsigned m_count = 0;
};

void FzPutStored(FzBitWriter& out, const unsigned char* data, std::size_t length, bool last) {
  out.Put(last ? 1 : 0, 3);  // BTYPE 00
  out.AlignToByte();
  const auto len = static_cast<std::uint16_t>(length);
  const auto nlen = static_cast<std::uint16_t>(~len);
  out.Put(len, 16);
  out.Put(nlen, 16);
  if (length) out.PutBytes(data, length);
}

unsigned long long FzStoredBits(unsigned long long bitPosition, std::size_t length) {
  const unsigned long long afterHeader = bitPosition + 3;
  const unsigned long long aligned = (afterHeader + 7) & ~7ull;
  return aligned - bitPosition + 32 + 8ull * length;
}

unsigned long long FzTokenBits(const FzToken& token, const unsigned char* data, std::size_t pos) {
  if (token.length == 0) return kFz.litBits[data[pos]];
  const unsigned li = kFz.lengthIndex[token.length];
  const unsigned di = FzDistIndex(token.value);
  return kFz.litBits[257 + li] + kFzLengthExtra[li] + 5 + kFzDistExtra[di];
}

void FzPutFixed(FzBitWriter& out, const unsigned char* data, std::size_t begin,
                const std::vector<FzToken>& tokens, bool last) {
  out.Put((last ? 1 : 0) | (1 << 1), 3);  // BTYPE 01
  std::size_t pos = begin;
  for (const FzToken& token : tokens) {
    if (token.length == 0) {
      const unsigned s = data[pos];
      out.Put(kFz.litCode[s], kFz.litBits[s]);
      ++pos;
      continue;
    }
    const unsigned li = kFz.lengthIndex[token.length];
    out.Put(kFz.litCode[257 + li], kFz.litBits[257 + li]);
    if (kFzLengthExtra[li]) out.Put(token.length - kFzLengthBase[li], kFzLengthExtra[li]);
    const unsigned di = FzDistIndex(token.value);
    out.Put(kFz.distCode[di], 5);
    if (kFzDistExtra[di]) out.Put(token.value - kFzDistBase[di], kFzDistExtra[di]);
    pos += token.length;
  }
  out.Put(kFz.litCode[256], kFz.litBits[256]);
}

inline std::uint32_t FzHash(const unsigned char* p, unsigned shift) {
  const auto v = static_cast<std::uint32_t>(LoadLE(p, 3));
  return (v * 2654435761u) >> shift;
}

// Greedy matching over [begin, end) of data[0, n); the hash table keeps the
// last position (low 32 bits) seen for each hash, and every candidate is
// checked byte by byte, so stale entries only cost a comparison.
void FzMatch(const unsigned char* data, std::size_t n, std::size_t begin, std::size_t end,
             std::vector<std::uint32_t>& table, unsigned shift, std::vector<FzToken>& tokens) {
  tokens.clear();
  std::size_t i = begin;
  while (i < end) {
    unsigned best = 0;
    std::uint32_t bestDistance = 0;
    if (i + kFzMinMatch <= n && end - i >= kFzMinMatch) {
      std::uint32_t& slot = table[FzHash(data + i, shift)];
      const std::uint32_t distance = static_cast<std::uint32_t>(i) - slot;
      slot = static_cast<std::uint32_t>(i);
      if (distance >= 1 && distance <= kFzWindow && distance <= i) {
        const unsigned char* a = data + i;
        const unsigned char* b = a - distance;
        const std::size_t limit = end - i < kFzMaxMatch ? end - i : kFzMaxMatch;
        std::size_t len = 0;
        while (len < limit && a[len] == b[len]) ++len;
        if (len >= kFzMinMatch) {
          best = static_cast<unsigned>(len);
          bestDistance = distance;
        }
      }
    }
    if (best == 0) {
      tokens.push_back(FzToken{0, 0});
      ++i;
      continue;
    }
    tokens.push_back(FzToken{static_cast<std::uint16_t>(best), static_cast<std::uint16_t>(bestDistance)});
    for (std::size_t j = i + 1; j < i + best; ++j) {
      if (j + kFzMinMatch <= n) table[FzHash(data + j, shift)] = static_cast<std::uint32_t>(j);
    }
    i += best;
  }
}

void FzPutTrailer(unsigned char* out, std::size_t& pos, const void* src, unsigned long n) {
  const unsigned int adler = Adler32(src, n);
  // zlib's trailer is big-endian.
  StoreBE32(out + pos, adler);
  pos += 4;
}

}  // namespace

unsigned long FastZipCompressorMaxOutputSize(unsigned long n) { return n + n / 13107 + 11; }

unsigned long FastZipCompressorProcess(const void* src, unsigned long n, void* dst) {
  const auto* data = static_cast<const unsigned char*>(src);
  auto* out = static_cast<unsigned char*>(dst);
  out[0] = 0x78;  // deflate, 32 KiB window
  out[1] = 0x01;  // fastest level; header check bits
  FzBitWriter writer(out + 2);

  std::vector<FzToken> tokens;
  std::vector<std::uint32_t> table;
  unsigned shift = 32;
  bool matching = n > 0;
  if (matching) {
    unsigned bits = 9;
    while (bits < 15 && (1ul << bits) < n) ++bits;
    shift = 32 - bits;
    try {
      table.assign(std::size_t{1} << bits, 0);
      tokens.reserve(n < kFzBlockInput ? n : kFzBlockInput);
    } catch (const std::bad_alloc&) {
      matching = false;  // stored blocks need no memory
    }
  }

  if (n == 0) {
    FzPutFixed(writer, data, 0, tokens, true);  // the empty fixed block: 03 00
  }
  for (std::size_t begin = 0; begin < n; begin += kFzBlockInput) {
    const std::size_t length = n - begin < kFzBlockInput ? n - begin : kFzBlockInput;
    const bool last = begin + length == n;
    const unsigned long long storedBits = FzStoredBits(writer.BitPosition(), length);
    if (matching) {
      FzMatch(data, n, begin, begin + length, table, shift, tokens);
      unsigned long long fixedBits = 3 + kFz.litBits[256];
      std::size_t pos = begin;
      for (const FzToken& token : tokens) {
        fixedBits += FzTokenBits(token, data, pos);
        pos += token.length ? token.length : 1;
        if (fixedBits >= storedBits) break;
      }
      if (fixedBits < storedBits) {
        FzPutFixed(writer, data, begin, tokens, last);
        continue;
      }
    }
    FzPutStored(writer, data + begin, length, last);
  }
  writer.AlignToByte();
  std::size_t pos = 2 + writer.BytePosition();
  FzPutTrailer(out, pos, src, n);
  return static_cast<unsigned long>(pos);
}

}  // namespace Common
