#pragma once

// Compact per-block state: bitmaps, bit-packed number arrays, packed key/value
// maps and the smallest clone size of a file system.
// Bit i of every bit string is bit i mod 8 of byte i / 8 (bit i mod 64 of the
// little-endian 64-bit word i / 64). Element access is inline; bounds
// violations go to out-of-line throwing functions (internal error 0x70001).

#include <cstdint>
#include <cstring>

namespace resizer {

// The number of significant bits of `value` (0 for 0).
inline unsigned char SignificantBits(unsigned long long value) {
  return value == 0 ? 0 : static_cast<unsigned char>(64 - __builtin_clzll(value));
}

// The number of set bits of every byte value.
extern const unsigned char kByteBitCount[256];

class Bitmap {
 public:
  Bitmap() = default;
  Bitmap(const Bitmap& other) { *this = other; }
  Bitmap& operator=(const Bitmap& other);
  ~Bitmap() { delete[] m_bits; }

  // Storage of max(whole 64-bit words for `count`, `reserveBytes`) bytes, the
  // words zeroed.
  void Init(unsigned long long count, unsigned long long reserveBytes);
  // Drops everything, then `bytes` uninitialised bytes (none for 0).
  void Allocate(unsigned long long bytes);
  void SetRange(unsigned long long first, unsigned long long end, bool value);
  void Shrink(unsigned long long count);
  // The position p >= start with exactly `skip` zero bits in [start, p) and a
  // zero bit at p; positions at or beyond min(count, limit) count as zero. All
  // ones when p would not be below `limit`.
  unsigned long long FindZero(unsigned long long start, unsigned long long skip,
                              unsigned long long limit) const;
  [[noreturn]] static void InvalidBitmapIndex();

  bool Get(unsigned long long i) const {
    if (i >= m_count) InvalidBitmapIndex();
    return (m_bits[i >> 3] >> (i & 7)) & 1;
  }
  void Set(unsigned long long i, bool value) {
    if (i >= m_count) InvalidBitmapIndex();
    if (value)
      m_bits[i >> 3] |= static_cast<unsigned char>(1u << (i & 7));
    else
      m_bits[i >> 3] &= static_cast<unsigned char>(~(1u << (i & 7)));
  }

  unsigned long long Count() const { return m_count; }
  unsigned char* Bits() { return m_bits; }
  const unsigned char* Bits() const { return m_bits; }
  // Bytes of the whole 64-bit words that hold `count` bits.
  static unsigned long long WordBytes(unsigned long long count) { return ((count + 63) / 64) * 8; }

 private:
  unsigned long long m_count = 0;
  unsigned char* m_bits = nullptr;
};

class NumberArray {
 public:
  NumberArray() = default;
  NumberArray(const NumberArray&) = delete;
  NumberArray& operator=(const NumberArray&) = delete;
  ~NumberArray() { delete[] m_words; }

  static unsigned long long MemorySizeForBitCount(unsigned long long count, unsigned char width);
  void Init(unsigned long long count, unsigned long long maxValue);
  void Shrink(unsigned long long count);
  // Releases the storage and zeroes every field.
  void Clear();

  unsigned long long Get(unsigned long long i) const {
    if (i >= m_count) InvalidIndexInGet();
    if (m_width == 0) return 0;
    const unsigned long long bit = i * m_width;
    const unsigned long long word = bit / 64;
    const unsigned int shift = static_cast<unsigned int>(bit % 64);
    unsigned long long v = m_words[word] >> shift;
    if (shift + m_width > 64) v |= m_words[word + 1] << (64 - shift);
    return v & m_mask;
  }
  void Set(unsigned long long i, unsigned long long value) {
    if (i >= m_count) InvalidIndexInSet();
    if (value > m_maxValue) InvalidValueInSet();
    if (m_width == 0) return;
    const unsigned long long bit = i * m_width;
    const unsigned long long word = bit / 64;
    const unsigned int shift = static_cast<unsigned int>(bit % 64);
    m_words[word] = (m_words[word] & ~(m_mask << shift)) | (value << shift);
    if (shift + m_width > 64) {
      const unsigned int high = 64 - shift;
      m_words[word + 1] = (m_words[word + 1] & ~(m_mask >> high)) | (value >> high);
    }
  }

  [[noreturn]] void InvalidIndexInGet() const;
  [[noreturn]] void InvalidIndexInSet() const;
  [[noreturn]] static void InvalidValueInSet();

  unsigned long long Count() const { return m_count; }
  unsigned char Width() const { return m_width; }
  unsigned long long MaxValue() const { return m_maxValue; }
  const unsigned long long* Words() const { return m_words; }

 private:
  unsigned long long m_count = 0;
  unsigned char m_width = 0;
  unsigned long long m_mask = 0;
  unsigned long long m_maxValue = 0;
  unsigned long long* m_words = nullptr;
};

class CompactMap {
 public:
  static constexpr unsigned long long kNotFound = ~0ull;

  CompactMap(unsigned long long capacity, unsigned long long maxKey, unsigned long long maxValue);
  ~CompactMap();
  CompactMap(const CompactMap&) = delete;
  CompactMap& operator=(const CompactMap&) = delete;

  void Append(unsigned long long key, unsigned long long value);
  void Set(unsigned long long index, unsigned long long key, unsigned long long value);
  void SetValue(unsigned long long index, unsigned long long value);
  unsigned long long GetKey(unsigned long long index) const;
  unsigned long long GetValue(unsigned long long index) const;
  void Sort();
  void SortPass(unsigned long long root, unsigned long long last);
  // The index of `key` among the items sorted by the last Sort, or kNotFound.
  unsigned long long Find(unsigned long long key) const;

  unsigned long long Size() const { return m_size; }
  unsigned long long ItemsPerPage() const { return m_itemsPerPage; }
  unsigned long long PageCount() const { return m_pageCount; }

  // The integer square root as the map's page sizing computes it.
  static unsigned long long Sqrt(unsigned long long n);

 private:
  unsigned long long ReadField(unsigned long long index, unsigned int offset, unsigned char width,
                               unsigned long long mask) const;
  void WriteField(unsigned long long index, unsigned int offset, unsigned char width,
                  unsigned long long mask, unsigned long long value);
  void CheckIndex(unsigned long long index) const;

  unsigned char m_keyWidth = 0;
  unsigned char m_valueWidth = 0;
  unsigned char m_itemWidth = 0;
  unsigned long long m_keyMask = 0;
  unsigned long long m_valueMask = 0;
  unsigned long long m_itemMask = 0;
  unsigned long long m_itemsPerPage = 1;
  unsigned long long m_wordsPerPage = 0;
  unsigned long long m_pageCount = 0;
  unsigned long long** m_pages = nullptr;
  unsigned long long m_size = 0;
  unsigned long long m_sortedSize = 0;
};

// The smallest file-system size that keeps every used block, from the
// allocation bitmap streamed past in pieces (bit set = used).
class MinimalCloneSizeCalculator {
 public:
  MinimalCloneSizeCalculator(unsigned long long totalBlocks, unsigned long long freeBlocks,
                             unsigned long long piece);
  // `bits` holds the next piece; the last piece may be shorter.
  void Update(const void* bits);
  unsigned long long Value() const;

 private:
  unsigned long long m_total;
  unsigned long long m_used;
  unsigned long long m_piece;
  unsigned long long m_usedInFront = 0;
  unsigned long long m_usedBeyond = 0;
  unsigned long long m_consumed = 0;
};

// Set bits among bits [from, to) of a bit string.
unsigned long long CountSetBits(const unsigned char* bits, unsigned long long from,
                                unsigned long long to);
// Set bits among bits [from, to) of the union of two bit strings, both at
// least `to` bits long.
unsigned long long CountSetBitsOfEither(const unsigned char* a, const unsigned char* b, unsigned long long from,
                                        unsigned long long to);

}  // namespace resizer
