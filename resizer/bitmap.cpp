#include "resizer/bitmap.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/error.h"
#include "resizer/errors.h"

namespace resizer {

namespace bitmap_cpp { namespace {

constexpr unsigned char CountBits(unsigned int v) {
  unsigned char n = 0;
  for (; v != 0; v >>= 1) n = static_cast<unsigned char>(n + (v & 1));
  return n;
}

struct ByteBitTable {
  unsigned char values[256];
  constexpr ByteBitTable() : values() {
    for (unsigned int i = 0; i < 256; ++i) values[i] = CountBits(i);
  }
};

constexpr ByteBitTable kTable;

template <class T>
T* NewArray(unsigned long long count) {
  if (count > ~0ull / sizeof(T) || count > static_cast<unsigned long long>(~std::size_t(0) >> 1))
    throw NotEnoughMemory(COMMON_LOCATION);
  T* p = new (std::nothrow) T[static_cast<std::size_t>(count)];
  if (p == nullptr) throw NotEnoughMemory(COMMON_LOCATION);
  return p;
}

} }  // namespace bitmap_cpp

const unsigned char kByteBitCount[256] = {
#define B2(n) bitmap_cpp::kTable.values[n], bitmap_cpp::kTable.values[n + 1], bitmap_cpp::kTable.values[n + 2], bitmap_cpp::kTable.values[n + 3]
#define B4(n) B2(n), B2(n + 4), B2(n + 8), B2(n + 12)
#define B6(n) B4(n), B4(n + 16), B4(n + 32), B4(n + 48)
    B6(0), B6(64), B6(128), B6(192)
#undef B6
#undef B4
#undef B2
};

namespace bitmap_cpp { namespace {

std::uint64_t BitWord(const unsigned char* bits, unsigned long long at) {
  std::uint64_t word;
  std::memcpy(&word, bits + at / 8, sizeof word);
  return word;
}

// Set bits of `a | b` (of `a` alone for a null `b`) in [from, to): whole
// 64-bit words between bit-wise ends, since the count of a volume's bitmap
// of millions of blocks is on the way of every backup.
unsigned long long CountUnion(const unsigned char* a, const unsigned char* b, unsigned long long from,
                              unsigned long long to) {
  const auto bit = [&](unsigned long long p) {
    const unsigned int byte = a[p >> 3] | (b != nullptr ? b[p >> 3] : 0u);
    return (byte >> (p & 7)) & 1u;
  };
  unsigned long long n = 0;
  for (; from < to && (from & 63) != 0; ++from) n += bit(from);
  for (; from < to && to - from >= 64; from += 64) {
    const std::uint64_t word = BitWord(a, from) | (b != nullptr ? BitWord(b, from) : 0);
    n += static_cast<unsigned long long>(std::popcount(word));
  }
  for (; from < to; ++from) n += bit(from);
  return n;
}

} }  // namespace bitmap_cpp

unsigned long long CountSetBits(const unsigned char* bits, unsigned long long from, unsigned long long to) {
  return bitmap_cpp::CountUnion(bits, nullptr, from, to);
}

unsigned long long CountSetBitsOfEither(const unsigned char* a, const unsigned char* b, unsigned long long from,
                                        unsigned long long to) {
  return bitmap_cpp::CountUnion(a, b, from, to);
}

// --- Bitmap ---

Bitmap& Bitmap::operator=(const Bitmap& other) {
  if (this == &other) return *this;
  const unsigned long long bytes = WordBytes(other.m_count);
  unsigned char* bits = bytes != 0 ? bitmap_cpp::NewArray<unsigned char>(bytes) : nullptr;
  if (bytes != 0) std::memcpy(bits, other.m_bits, bytes);
  delete[] m_bits;
  m_bits = bits;
  m_count = other.m_count;
  return *this;
}

void Bitmap::Init(unsigned long long count, unsigned long long reserveBytes) {
  if (count > ~0ull - 63) throw NotEnoughMemory(COMMON_LOCATION);
  const unsigned long long words = WordBytes(count);
  const unsigned long long bytes = std::max(words, reserveBytes);
  unsigned char* bits = bytes != 0 ? bitmap_cpp::NewArray<unsigned char>(bytes) : nullptr;
  if (words != 0) std::memset(bits, 0, words);
  delete[] m_bits;
  m_bits = bits;
  m_count = count;
}

void Bitmap::Allocate(unsigned long long bytes) {
  delete[] m_bits;
  m_bits = nullptr;
  m_count = 0;
  if (bytes != 0) m_bits = bitmap_cpp::NewArray<unsigned char>(bytes);
}

void Bitmap::SetRange(unsigned long long first, unsigned long long end, bool value) {
  if (first >= end) return;
  if (end > m_count) InvalidBitmapIndex();
  while (first < end && (first & 7) != 0) Set(first++, value);
  const unsigned long long wholeEnd = end & ~7ull;
  if (first < wholeEnd) {
    std::memset(m_bits + (first >> 3), value ? 0xFF : 0, (wholeEnd - first) >> 3);
    first = wholeEnd;
  }
  while (first < end) Set(first++, value);
}

void Bitmap::Shrink(unsigned long long count) {
  if (count > m_count) ThrowInternal(COMMON_LOCATION, "Internal error: Bitmap::Shrink only shrinks");
  const unsigned long long wordEnd = (count + 63) & ~63ull;
  const unsigned long long stop = std::min(wordEnd, m_count);
  for (unsigned long long i = count; i < stop; ++i)
    m_bits[i >> 3] &= static_cast<unsigned char>(~(1u << (i & 7)));
  m_count = count;
}

unsigned long long Bitmap::FindZero(unsigned long long start, unsigned long long skip,
                                    unsigned long long limit) const {
  constexpr unsigned long long kNone = ~0ull;
  const unsigned long long end = std::min(m_count, limit);
  unsigned long long pos = start;
  unsigned long long left = skip;  // zero bits still to pass
  // Bit by bit up to a byte boundary, whole bytes through the bit-count
  // table while they hold too few zeros, bit by bit inside the byte that
  // holds the answer and in the trailing partial byte.
  while (pos < end) {
    if ((pos & 7) == 0 && end - pos >= 8) {
      const unsigned long long zeros = 8u - kByteBitCount[m_bits[pos >> 3]];
      if (zeros <= left) {
        left -= zeros;
        pos += 8;
        continue;
      }
    }
    if (((m_bits[pos >> 3] >> (pos & 7)) & 1) == 0) {
      if (left == 0) return pos;
      --left;
    }
    ++pos;
  }
  // Every position from here on is a virtual zero.
  if (pos < start) return kNone;
  if (left > ~0ull - pos) return kNone;
  const unsigned long long result = pos + left;
  return result < limit ? result : kNone;
}

void Bitmap::InvalidBitmapIndex() { ThrowInternal(COMMON_LOCATION, "Internal error: invalid bitmap index"); }

// --- NumberArray ---

unsigned long long NumberArray::MemorySizeForBitCount(unsigned long long count, unsigned char width) {
  if (count == 0 || width == 0) return 0;
  return ((static_cast<unsigned long long>(width) * (count - 1)) / 8 + 16) & ~7ull;
}

void NumberArray::Clear() {
  delete[] m_words;
  m_words = nullptr;
  m_count = 0;
  m_width = 0;
  m_mask = 0;
  m_maxValue = 0;
}

void NumberArray::Init(unsigned long long count, unsigned long long maxValue) {
  if (count == 0 || maxValue == 0) {
    Clear();
    m_count = count;
    return;
  }
  if (maxValue >= (1ull << 63)) InvalidValueInSet();
  const unsigned char width = SignificantBits(maxValue);
  if (count - 1 > ~0ull / width - 128) throw NotEnoughMemory(COMMON_LOCATION);
  const unsigned long long size = MemorySizeForBitCount(count, width);
  if (count != m_count || width != m_width || m_words == nullptr) {
    unsigned long long* words = bitmap_cpp::NewArray<unsigned long long>(size / 8);
    delete[] m_words;
    m_words = words;
    m_count = count;
    m_width = width;
    m_mask = (1ull << width) - 1;
  }
  m_maxValue = maxValue;
  std::memset(m_words, 0, size);
}

void NumberArray::Shrink(unsigned long long count) {
  if (count > m_count) ThrowInternal(COMMON_LOCATION, "Internal error: NumberArray::Shrink only shrinks");
  m_count = count;
}

void NumberArray::InvalidIndexInGet() const {
  if (m_count == 0) ThrowInternal(COMMON_LOCATION, "Internal error: attempt to get element from empty array");
  ThrowInternal(COMMON_LOCATION, "Internal error: invalid array index to get");
}

void NumberArray::InvalidIndexInSet() const {
  if (m_count == 0) ThrowInternal(COMMON_LOCATION, "Internal error: attempt to set element in empty array");
  ThrowInternal(COMMON_LOCATION, "Internal error: invalid array index to set");
}

void NumberArray::InvalidValueInSet() {
  ThrowInternal(COMMON_LOCATION, "Internal error: invalid array value to set");
}

// --- CompactMap ---

unsigned long long CompactMap::Sqrt(unsigned long long n) {
  if (n == 0) return 0;
  unsigned long long x = n;
  for (;;) {
    const unsigned long long y = (x + n / x) / 2;
    if (y >= x) return y;
    x = y;
  }
}

CompactMap::CompactMap(unsigned long long capacity, unsigned long long maxKey,
                       unsigned long long maxValue) {
  if (maxKey >= (1ull << 63) || maxValue >= (1ull << 63))
    ThrowInternal(COMMON_LOCATION, "Internal error: value out of range");
  m_keyWidth = SignificantBits(maxKey);
  m_valueWidth = SignificantBits(maxValue);
  m_itemWidth = static_cast<unsigned char>(m_keyWidth + m_valueWidth);
  auto maskOf = [](unsigned char w) { return w >= 64 ? ~0ull : (1ull << w) - 1; };
  m_keyMask = maskOf(m_keyWidth);
  m_valueMask = maskOf(m_valueWidth);
  m_itemMask = maskOf(m_itemWidth);
  if (capacity == 0) {
    m_itemsPerPage = 1;
  } else {
    if (capacity > ~0ull / 128) throw NotEnoughMemory(COMMON_LOCATION);
    const unsigned long long r = Sqrt((capacity * m_itemWidth) / 64);
    m_itemsPerPage = r < 2 ? capacity : r;
  }
  m_wordsPerPage = ((m_itemsPerPage * m_itemWidth - m_valueWidth) / 64) + 2;
  m_pageCount = capacity == 0 ? 0 : (capacity + m_itemsPerPage - 1) / m_itemsPerPage;
  if (m_pageCount != 0) {
    m_pages = bitmap_cpp::NewArray<unsigned long long*>(m_pageCount);
    std::fill(m_pages, m_pages + m_pageCount, nullptr);
  }
}

CompactMap::~CompactMap() {
  for (unsigned long long i = 0; i < m_pageCount; ++i) delete[] m_pages[i];
  delete[] m_pages;
}

void CompactMap::CheckIndex(unsigned long long index) const {
  if (index >= m_size) ThrowInternal(COMMON_LOCATION, "Internal error: index out of bounds");
}

unsigned long long CompactMap::ReadField(unsigned long long index, unsigned int offset,
                                         unsigned char width, unsigned long long mask) const {
  if (width == 0) return 0;
  const unsigned long long* page = m_pages[index / m_itemsPerPage];
  const unsigned long long bit = (index % m_itemsPerPage) * m_itemWidth + offset;
  const unsigned long long word = bit / 64;
  const unsigned int shift = static_cast<unsigned int>(bit % 64);
  unsigned long long v = page[word] >> shift;
  if (shift != 0 && shift + width > 64) v |= page[word + 1] << (64 - shift);
  return v & mask;
}

void CompactMap::WriteField(unsigned long long index, unsigned int offset, unsigned char width,
                            unsigned long long mask, unsigned long long value) {
  if (width == 0) return;
  unsigned long long* page = m_pages[index / m_itemsPerPage];
  const unsigned long long bit = (index % m_itemsPerPage) * m_itemWidth + offset;
  const unsigned long long word = bit / 64;
  const unsigned int shift = static_cast<unsigned int>(bit % 64);
  page[word] = (page[word] & ~(mask << shift)) | (value << shift);
  if (shift != 0 && shift + width > 64) {
    const unsigned int high = 64 - shift;
    page[word + 1] = (page[word + 1] & ~(mask >> high)) | (value >> high);
  }
}

void CompactMap::Set(unsigned long long index, unsigned long long key, unsigned long long value) {
  CheckIndex(index);
  if (key > m_keyMask || value > m_valueMask)
    ThrowInternal(COMMON_LOCATION, "Internal error: value out of range");
  if (m_itemWidth == 0) return;
  if (m_itemWidth <= 64) {
    WriteField(index, 0, m_itemWidth, m_itemMask, key | (m_keyWidth >= 64 ? 0 : value << m_keyWidth));
  } else {
    WriteField(index, 0, m_keyWidth, m_keyMask, key);
    WriteField(index, m_keyWidth, m_valueWidth, m_valueMask, value);
  }
}

void CompactMap::SetValue(unsigned long long index, unsigned long long value) {
  CheckIndex(index);
  if (value > m_valueMask) ThrowInternal(COMMON_LOCATION, "Internal error: value out of range");
  WriteField(index, m_keyWidth, m_valueWidth, m_valueMask, value);
}

unsigned long long CompactMap::GetKey(unsigned long long index) const {
  CheckIndex(index);
  return ReadField(index, 0, m_keyWidth, m_keyMask);
}

unsigned long long CompactMap::GetValue(unsigned long long index) const {
  CheckIndex(index);
  return ReadField(index, m_keyWidth, m_valueWidth, m_valueMask);
}

void CompactMap::Append(unsigned long long key, unsigned long long value) {
  const unsigned long long page = m_size / m_itemsPerPage;
  if (page >= m_pageCount) ThrowInternal(COMMON_LOCATION, "Internal error: size limit exceeded");
  if (m_pages[page] == nullptr) {
    unsigned long long* words = bitmap_cpp::NewArray<unsigned long long>(m_wordsPerPage);
    std::fill(words, words + m_wordsPerPage, 0ull);
    m_pages[page] = words;
  }
  ++m_size;
  try {
    Set(m_size - 1, key, value);
  } catch (...) {
    --m_size;
    throw;
  }
}

void CompactMap::SortPass(unsigned long long root, unsigned long long last) {
  const unsigned long long key = GetKey(root);
  const unsigned long long value = GetValue(root);
  for (;;) {
    unsigned long long child = 2 * root + 1;
    if (child > last) break;
    if (child < last && GetKey(child + 1) > GetKey(child)) ++child;
    if (GetKey(child) <= key) break;
    Set(root, GetKey(child), GetValue(child));
    root = child;
  }
  Set(root, key, value);
}

void CompactMap::Sort() {
  if (m_sortedSize == m_size) return;
  if (m_size > 1 && m_keyWidth != 0) {
    for (unsigned long long i = m_size / 2; i-- > 0;) SortPass(i, m_size - 1);
    for (unsigned long long last = m_size - 1; last > 0; --last) {
      const unsigned long long k = GetKey(0), v = GetValue(0);
      Set(0, GetKey(last), GetValue(last));
      Set(last, k, v);
      SortPass(0, last - 1);
    }
  }
  m_sortedSize = m_size;
}

unsigned long long CompactMap::Find(unsigned long long key) const {
  unsigned long long lo = 0, hi = m_sortedSize;
  while (lo < hi) {
    const unsigned long long mid = lo + (hi - lo) / 2;
    if (GetKey(mid) < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < m_sortedSize && GetKey(lo) == key) return lo;
  return kNotFound;
}

// --- MinimalCloneSizeCalculator ---

MinimalCloneSizeCalculator::MinimalCloneSizeCalculator(unsigned long long totalBlocks,
                                                       unsigned long long freeBlocks,
                                                       unsigned long long piece)
    : m_total(totalBlocks), m_used(totalBlocks - freeBlocks), m_piece(piece) {
  if (freeBlocks > totalBlocks) ThrowInternal(COMMON_LOCATION, "Internal error: free block count too big");
}

void MinimalCloneSizeCalculator::Update(const void* bits) {
  if (m_consumed >= m_total) return;
  const auto* b = static_cast<const unsigned char*>(bits);
  const unsigned long long n = std::min(m_piece, m_total - m_consumed);
  const unsigned long long k = m_consumed >= m_used ? 0 : std::min(n, m_used - m_consumed);
  m_usedInFront += CountSetBits(b, 0, k);
  m_usedBeyond += CountSetBits(b, k, n);
  m_consumed += n;
}

unsigned long long MinimalCloneSizeCalculator::Value() const {
  if (m_consumed < m_total) ThrowInternal(COMMON_LOCATION, "Internal error: incomplete bitmap");
  if (m_usedInFront + m_usedBeyond != m_used)
    ThrowInternal(COMMON_LOCATION, "Internal error: incorrect free block count");
  return m_used + m_usedBeyond;
}

}  // namespace resizer
