// Bit sets and the free-area index of the HFS+ volume engine.

#include "file/filesys/hfsplus/hfsplus_bitmap.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace hfsplus {

namespace hfsplus_bitmap_cpp { namespace {

constexpr std::array<unsigned char, 256> MakeBitCounts() {
  std::array<unsigned char, 256> t{};
  for (unsigned int b = 0; b < 256; ++b) {
    unsigned int n = 0;
    for (unsigned int v = b; v != 0; v >>= 1) n += v & 1u;
    t[b] = static_cast<unsigned char>(n);
  }
  return t;
}
constexpr std::array<unsigned char, 256> kBitCounts = MakeBitCounts();

unsigned int ByteOf(unsigned int bit) { return bit / 8; }
unsigned char MaskOf(unsigned int bit) { return static_cast<unsigned char>(0x80u >> (bit % 8)); }

} }  // namespace hfsplus_bitmap_cpp

ByteArray::ByteArray(unsigned int count) : m_count(count) {
  if (count == 0) ThrowUnsupported(COMMON_LOCATION);
  m_bytes = std::make_unique<unsigned char[]>(count);
}

ByteArray::ByteArray(const unsigned char* bytes, unsigned int count) : m_count(count) {
  if (bytes == nullptr || count == 0) ThrowUnsupported(COMMON_LOCATION);
  m_bytes = std::make_unique<unsigned char[]>(count);
  std::memcpy(m_bytes.get(), bytes, count);
}

ByteArray::ByteArray(const ByteArray& other) : ByteArray(other.m_bytes.get(), other.m_count) {}

ByteArray& ByteArray::operator=(const ByteArray& other) {
  if (this != &other) {
    ByteArray copy(other);
    m_bytes = std::move(copy.m_bytes);
    m_count = copy.m_count;
  }
  return *this;
}

unsigned char& ByteArray::operator[](unsigned int index) {
  if (!m_bytes || index >= m_count) ThrowCorrupted(COMMON_LOCATION, "allocation bitmap", File::kSingle, "byte %u past its %u bytes", index, m_count);
  return m_bytes[index];
}

unsigned char ByteArray::operator[](unsigned int index) const {
  if (!m_bytes || index >= m_count) ThrowCorrupted(COMMON_LOCATION, "allocation bitmap", File::kSingle, "byte %u past its %u bytes", index, m_count);
  return m_bytes[index];
}

// (bit count + 7) / 8 in 64 bits: a count near 2^32 does not wrap to 0.
Bitset::Bitset(unsigned int bitCount)
    : m_bytes(bitCount == 0 ? 0u : static_cast<unsigned int>((static_cast<unsigned long long>(bitCount) + 7) / 8)),
      m_bitCount(bitCount) {}

bool Bitset::operator[](unsigned int index) const {
  if (index >= m_bitCount) ThrowCorrupted(COMMON_LOCATION, "allocation block", index, "past the bitmap's %u blocks", m_bitCount);
  return (m_bytes[hfsplus_bitmap_cpp::ByteOf(index)] & hfsplus_bitmap_cpp::MaskOf(index)) != 0;
}

unsigned char Bitset::Count(unsigned char b, unsigned char k) {
  if (k > 8) ThrowUnsupported(COMMON_LOCATION);
  return hfsplus_bitmap_cpp::kBitCounts[static_cast<unsigned char>(b & static_cast<unsigned char>(0xFFu << (8 - k)))];
}

unsigned char Bitset::FindFirstUsedBitIn(unsigned char b) {
  for (unsigned char i = 0; i < 8; ++i)
    if (b & (0x80u >> i)) return i;
  return 255;
}

unsigned char Bitset::BitMask(unsigned int byteIndex, const BlockArea& area) const {
  if (byteIndex >= ByteCount() || area.IsEmpty()) return 0xFF;
  unsigned int mask = 0xFF;
  if (hfsplus_bitmap_cpp::ByteOf(area.First()) == byteIndex) mask &= 0xFFu >> (area.First() % 8);
  if (hfsplus_bitmap_cpp::ByteOf(area.Last()) == byteIndex) mask &= (0xFFu << (7 - area.Last() % 8)) & 0xFFu;
  return static_cast<unsigned char>(mask);
}

unsigned char Bitset::BitsFor(unsigned int byteIndex, const BlockArea& area) const {
  if (byteIndex >= ByteCount()) return 0;
  return static_cast<unsigned char>(m_bytes[byteIndex] & BitMask(byteIndex, area));
}

unsigned char Bitset::ValidByte(unsigned int byteIndex) const {
  unsigned char b = m_bytes[byteIndex];
  const unsigned int valid = m_bitCount - byteIndex * 8;
  if (valid < 8) b = static_cast<unsigned char>(b | (0xFFu >> valid));
  return b;
}

void Bitset::CheckArea(const BlockArea& area) const {
  if (area.First() >= m_bitCount || area.Last() >= m_bitCount || area.Last() < area.First())
    ThrowCorrupted(COMMON_LOCATION, "allocation bitmap", File::kSingle, "blocks %u to %u past its %u", area.First(), area.Last(), m_bitCount);
}

void Bitset::GuessAboutHint(unsigned int index) {
  if (m_hint < index) return;
  for (unsigned int byte = hfsplus_bitmap_cpp::ByteOf(index); m_used < m_bitCount && byte < ByteCount(); ++byte) {
    // Spare bits of the last byte count as set: the hint never points past the bits.
    const unsigned char b = ValidByte(byte);
    if (b == 0xFF) continue;
    m_hint = byte * 8 + FindFirstUsedBitIn(static_cast<unsigned char>(~b));
    return;
  }
  if (m_used == m_bitCount) m_hint = kNoBit;
}

void Bitset::Set(unsigned int index, bool used) {
  if (index >= m_bitCount) ThrowCorrupted(COMMON_LOCATION, "allocation block", index, "past the bitmap's %u blocks", m_bitCount);
  unsigned char& b = m_bytes[hfsplus_bitmap_cpp::ByteOf(index)];
  if (used) {
    if (b & hfsplus_bitmap_cpp::MaskOf(index)) ThrowCorrupted(COMMON_LOCATION, "allocation block", index, "in use already");
    b = static_cast<unsigned char>(b | hfsplus_bitmap_cpp::MaskOf(index));
    if (++m_used > m_bitCount) ThrowCorrupted(COMMON_LOCATION, "allocation bitmap", File::kSingle, "more blocks in use than its %u", m_bitCount);
    GuessAboutHint(index);
    return;
  }
  if (b & hfsplus_bitmap_cpp::MaskOf(index)) --m_used;
  b = static_cast<unsigned char>(b & ~hfsplus_bitmap_cpp::MaskOf(index));
  if (index < m_hint) m_hint = index;
}

void Bitset::Set(const BlockArea& area, bool used) {
  if (area.IsEmpty()) return;
  CheckArea(area);
  const unsigned int firstByte = hfsplus_bitmap_cpp::ByteOf(area.First());
  const unsigned int lastByte = hfsplus_bitmap_cpp::ByteOf(area.Last());
  if (used) {
    for (unsigned int byte = firstByte; byte <= lastByte; ++byte) {
      if (BitsFor(byte, area) != 0) ThrowCorrupted(COMMON_LOCATION, "allocation block", byte * 8, "blocks %u to %u in use already", area.First(), area.Last());
      const unsigned char mask = BitMask(byte, area);
      m_bytes[byte] = static_cast<unsigned char>(m_bytes[byte] | mask);
      m_used += Count(mask, 8);
      if (m_used > m_bitCount) ThrowCorrupted(COMMON_LOCATION, "allocation bitmap", File::kSingle, "more blocks in use than its %u", m_bitCount);
    }
    GuessAboutHint(area.First());
    return;
  }
  for (unsigned int byte = firstByte; byte <= lastByte; ++byte) {
    m_used -= Count(BitsFor(byte, area), 8);
    m_bytes[byte] = static_cast<unsigned char>(m_bytes[byte] & ~BitMask(byte, area));
  }
  if (area.First() < m_hint) m_hint = area.First();
}

unsigned int Bitset::FindZero() const {
  if (m_used == m_bitCount) return kNoBit;
  if (m_used == 0) return 0;
  if (m_hint == kNoBit) ThrowCorrupted(COMMON_LOCATION, "allocation bitmap", File::kSingle, "no free block where %u of %u are in use", m_used, m_bitCount);
  return m_hint;
}

BlockArea Bitset::FindFreeArea() const {
  if (m_used == m_bitCount) return {};
  if (m_used == 0) return {0, m_bitCount - 1};
  if (m_hint == kNoBit || m_hint >= m_bitCount || (*this)[m_hint]) ThrowCorrupted(COMMON_LOCATION, "allocation bitmap", File::kSingle, "free-block hint %u", m_hint);
  if (m_hint == m_used) return {m_hint, m_bitCount - 1};
  unsigned int byte = hfsplus_bitmap_cpp::ByteOf(m_hint);
  // The hint's byte without the bits before the hint.
  unsigned char b = static_cast<unsigned char>(ValidByte(byte) & (0xFFu >> (m_hint % 8)));
  while (true) {
    if (b != 0) return {m_hint, byte * 8 + FindFirstUsedBitIn(b) - 1};
    if (++byte >= ByteCount()) return {m_hint, m_bitCount - 1};
    b = ValidByte(byte);
  }
}

// ---- Bitmap ----

Bitmap::Bitmap(const unsigned char* bytes, unsigned int byteCount, unsigned int bitCount) : Bitset(bitCount) {
  if (bytes == nullptr) {
    Insert(BlockArea(0, bitCount - 1));
    return;
  }
  if (static_cast<unsigned long long>(byteCount) * 8 < bitCount) ThrowUnsupported(COMMON_LOCATION);
  std::memcpy(m_bytes.Data(), bytes, m_bytes.Count());
  Initialize();
}

void Bitmap::Insert(const BlockArea& area) {
  if (area.IsEmpty() || !area.IsWellFormed()) ThrowCorrupted(COMMON_LOCATION, "allocation bitmap", File::kSingle, "a free area of blocks %u to %u", area.First(), area.Last());
  const auto [it, added] = m_lengthIndex.emplace(Key(area.Length(), area.First()), area);
  if (!added) ThrowCorrupted(COMMON_LOCATION, "allocation bitmap", File::kSingle, "free area at block %u twice", area.First());
  m_blockIndex[area.First()] = it;
  m_blockIndex[area.Last()] = it;
}

void Bitmap::Erase(LengthIndex::iterator it) {
  const BlockArea area = it->second;
  for (unsigned int block : {area.First(), area.Last()}) {
    const auto b = m_blockIndex.find(block);
    if (b != m_blockIndex.end() && b->second == it) m_blockIndex.erase(b);
  }
  m_lengthIndex.erase(it);
}

void Bitmap::Initialize() {
  m_lengthIndex.clear();
  m_blockIndex.clear();
  m_eraseList.clear();
  m_used = 0;
  const unsigned int bytes = ByteCount();
  for (unsigned int byte = 0; byte < bytes; ++byte) m_used += Count(ValidByte(byte), 8);
  // Spare bits were counted as set.
  m_used -= bytes * 8 - m_bitCount;
  bool inRun = false;
  unsigned int runFirst = 0;
  for (unsigned int byte = 0; byte < bytes; ++byte) {
    const unsigned char b = ValidByte(byte);
    if (b == 0x00 && inRun) continue;
    if (b == 0xFF && !inRun) continue;
    for (unsigned int i = 0; i < 8; ++i) {
      const bool set = (b & (0x80u >> i)) != 0;
      const unsigned int bit = byte * 8 + i;
      if (!set && !inRun) {
        inRun = true;
        runFirst = bit;
      } else if (set && inRun) {
        inRun = false;
        Insert(BlockArea(runFirst, bit - 1));
      }
    }
  }
  if (inRun) Insert(BlockArea(runFirst, m_bitCount - 1));
}

void Bitmap::Set(unsigned int index, bool used) { Set(BlockArea(index, index), used); }

void Bitmap::Set(const BlockArea& area, bool used) {
  if (area.IsEmpty()) return;
  if (area.IntersectionWith(BlockArea(0, m_bitCount - 1), AreaTouch::kShared) != area) ThrowCorrupted(COMMON_LOCATION, "allocation bitmap", File::kSingle, "blocks %u to %u past its %u", area.First(), area.Last(), m_bitCount);
  if (used) {
    SetAreaAsUsed(area);
  } else {
    FreeArea(area);
  }
}

void Bitmap::SetAreaAsUsed(const BlockArea& area) {
  for (unsigned int byte = hfsplus_bitmap_cpp::ByteOf(area.First()); byte <= hfsplus_bitmap_cpp::ByteOf(area.Last()); ++byte) {
    if (BitsFor(byte, area) != 0) ThrowCorrupted(COMMON_LOCATION, "allocation block", byte * 8, "blocks %u to %u in use already", area.First(), area.Last());
    const unsigned char mask = BitMask(byte, area);
    m_bytes[byte] = static_cast<unsigned char>(m_bytes[byte] | mask);
    m_used += Count(mask, 8);
    if (m_used > m_bitCount) ThrowCorrupted(COMMON_LOCATION, "allocation bitmap", File::kSingle, "more blocks in use than its %u", m_bitCount);
  }
  // The free area the marked blocks lay in: the first entry at or after
  // area.First() is either its last block or its first.
  const auto p = m_blockIndex.lower_bound(area.First());
  if (p == m_blockIndex.end()) ThrowCorrupted(COMMON_LOCATION, "allocation block", area.First(), "in no free area");
  const auto it = p->second;
  const BlockArea found = it->second;
  if (found.IntersectionWith(area, AreaTouch::kShared).IsEmpty()) ThrowCorrupted(COMMON_LOCATION, "allocation block", area.First(), "in no free area");
  if (found.IntersectionWith(area, AreaTouch::kShared) != area) ThrowCorrupted(COMMON_LOCATION, "allocation block", area.First(), "blocks %u to %u across a free area's end", area.First(), area.Last());
  Erase(it);
  // Block 0 alone is no area: it drops out of the index, as on a volume,
  // where block 0 is never free.
  const BlockArea before(found.First(), area.First() - 1);
  const BlockArea after(area.Last() + 1, found.Last());
  if (found.First() < area.First() && !before.IsEmpty()) Insert(before);
  if (area.Last() < found.Last()) Insert(after);
}

void Bitmap::FreeArea(const BlockArea& area) {
  if (m_used == 0) return;
  for (unsigned int byte = hfsplus_bitmap_cpp::ByteOf(area.First()); byte <= hfsplus_bitmap_cpp::ByteOf(area.Last()); ++byte) {
    m_used -= Count(BitsFor(byte, area), 8);
    m_bytes[byte] = static_cast<unsigned char>(m_bytes[byte] & ~BitMask(byte, area));
  }
  // Every free area that overlaps the area or touches either end of it
  // has an entry in [first - 1, last + 1], except one that holds the whole
  // area and more: that one is the entry just past.
  m_eraseList.clear();
  auto collect = [&](LengthIndex::iterator it) {
    if (std::find(m_eraseList.begin(), m_eraseList.end(), it) == m_eraseList.end()) m_eraseList.push_back(it);
  };
  const unsigned int from = area.First() == 0 ? 0 : area.First() - 1;
  const unsigned long long to = static_cast<unsigned long long>(area.Last()) + 1;
  auto p = m_blockIndex.lower_bound(from);
  for (; p != m_blockIndex.end() && p->first <= to; ++p) collect(p->second);
  if (p != m_blockIndex.end() && p->second->second.First() <= to) collect(p->second);
  unsigned int first = area.First();
  unsigned int last = area.Last();
  for (const auto it : m_eraseList) {
    first = std::min(first, it->second.First());
    last = std::max(last, it->second.Last());
  }
  // A free block 0 next to a used block 1 had no area of its own: it joins
  // the area that reaches it now.
  if (first == 1 && (m_bytes[0] & 0x80) == 0) first = 0;
  for (const auto it : m_eraseList) Erase(it);
  m_eraseList.clear();
  Insert(BlockArea(first, last));
}

unsigned int Bitmap::FindZero() const {
  const BlockArea area = FindFreeArea();
  return area.IsEmpty() ? kNoBit : area.First();
}

BlockArea Bitmap::FindFreeArea() const {
  if (m_used == m_bitCount) return {};
  return FindFreeArea(BlockArea(0, m_bitCount - 1));
}

BlockArea Bitmap::FindFreeArea(const BlockArea& limit) const {
  if (limit.IsEmpty() || m_used == m_bitCount) return {};
  for (auto p = m_blockIndex.lower_bound(limit.First()); p != m_blockIndex.end(); ++p) {
    const BlockArea& free = p->second->second;
    if (free.First() > limit.Last()) break;
    const BlockArea cut = free.IntersectionWith(limit, AreaTouch::kShared);
    if (!cut.IsEmpty()) return cut;
  }
  return {};
}

std::vector<BlockArea> Bitmap::FreeAreas() const {
  std::vector<BlockArea> out;
  for (const auto& [block, it] : m_blockIndex)
    if (it->second.First() == block) out.push_back(it->second);
  return out;
}

// ---- the searches of FindFreeArea(n, limit) ----

// The free areas in block order, from the one that holds or follows limit.first.
class Bitmap::SearchInArea : public Bitmap::Search {
 public:
  SearchInArea(const Bitmap& bitmap, unsigned int n, const BlockArea& limit) : Search(bitmap, n, limit) {
    const BlockIndex& index = m_bitmap.m_blockIndex;
    m_p = index.lower_bound(limit.First());
    m_q = index.upper_bound(limit.Last());
    m_done = m_p == index.end();
    if (!m_done) m_candidate = m_p->second->second;
  }
  bool IsEmpty() const override { return m_done; }
  void operator++(int) override {
    if (m_done) return;
    const BlockIndex& index = m_bitmap.m_blockIndex;
    if (m_p == m_q) {
      m_done = true;
      return;
    }
    const auto current = m_p->second;
    ++m_p;
    if (m_p != index.end() && m_p->second == current) ++m_p;
    if (m_p == index.end()) {
      m_done = true;
      return;
    }
    m_candidate = m_p->second->second;
  }

 private:
  BlockIndex::const_iterator m_p;
  BlockIndex::const_iterator m_q;
  bool m_done = true;
};

// Forward over the length index from a lower bound to an upper bound.
class Bitmap::SearchEqualLength : public Bitmap::Search {
 public:
  SearchEqualLength(const Bitmap& bitmap, unsigned int n, const BlockArea& limit, const Key& from, const Key& to)
      : Search(bitmap, n, limit) {
    const LengthIndex& index = m_bitmap.m_lengthIndex;
    m_p = index.lower_bound(from);
    m_q = index.upper_bound(to);
    m_done = m_p == index.end();
    if (!m_done) m_candidate = m_p->second;
  }
  SearchEqualLength(const Bitmap& bitmap, unsigned int n, const BlockArea& limit)
      : SearchEqualLength(bitmap, n, limit, Key(n, limit.First()), Key(n, limit.First())) {}
  bool IsEmpty() const override { return m_done; }
  void operator++(int) override {
    if (m_done) return;
    if (m_p == m_q || ++m_p == m_bitmap.m_lengthIndex.end()) {
      m_done = true;
      return;
    }
    m_candidate = m_p->second;
  }

 private:
  LengthIndex::const_iterator m_p;
  LengthIndex::const_iterator m_q;
  bool m_done = true;
};

class Bitmap::SearchGreaterLength : public Bitmap::SearchEqualLength {
 public:
  SearchGreaterLength(const Bitmap& bitmap, unsigned int n, const BlockArea& limit)
      : SearchEqualLength(bitmap, n, limit, Key(n == ~0u ? n : n + 1, limit.First()),
                          Key(bitmap.BitCount(), limit.First())) {}
};

// Down the length index, from the longest area shorter than n.
class Bitmap::SearchLesserLength : public Bitmap::Search {
 public:
  SearchLesserLength(const Bitmap& bitmap, unsigned int n, const BlockArea& limit) : Search(bitmap, n, limit) {
    const LengthIndex& index = m_bitmap.m_lengthIndex;
    if (n <= 1) return;
    m_f = index.lower_bound(Key(1, limit.First()));
    if (m_f == index.end() || m_f->second.Length() >= n) return;
    m_p = index.upper_bound(Key(n - 1, limit.First()));
    if (m_p != m_f) {
      if (m_p == index.end()) m_p = std::prev(index.end());
      while (m_p != m_f && m_p->second.Length() >= n) --m_p;
    }
    m_done = false;
    m_candidate = m_p->second;
  }
  bool IsEmpty() const override { return m_done; }
  void operator++(int) override {
    if (m_done) return;
    if (m_p == m_f) {
      m_done = true;
      return;
    }
    --m_p;
    m_candidate = m_p->second;
  }

 private:
  LengthIndex::const_iterator m_f;
  LengthIndex::const_iterator m_p;
  bool m_done = true;
};

class Bitmap::SearchResult {
 public:
  SearchResult(const Bitmap& bitmap, unsigned int n, const BlockArea& limit)
      : m_n(n), m_inArea(bitmap, n, limit), m_equal(bitmap, n, limit), m_greater(bitmap, n, limit),
        m_lesser(bitmap, n, limit) {}
  virtual ~SearchResult() = default;

  bool IsFound() const { return m_best.Length() >= m_n; }
  bool IsOver() const {
    if (IsFound() || m_inArea.IsEmpty()) return true;
    return m_equal.IsEmpty() && m_greater.IsEmpty() &&
           (m_lesser.IsEmpty() || m_lesser.Candidate().Length() < m_best.Length());
  }
  void DoSearch() {
    for (const Search* s : {static_cast<const Search*>(&m_inArea), static_cast<const Search*>(&m_equal),
                            static_cast<const Search*>(&m_greater), static_cast<const Search*>(&m_lesser)}) {
      if (s->IsEmpty()) continue;
      const BlockArea c = s->Candidate();
      if (!c.IsEmpty() && c.Length() > m_best.Length() && m_best.Length() != m_n) m_best = c;
    }
  }
  void operator++(int) {
    m_inArea++;
    m_equal++;
    m_greater++;
    m_lesser++;
  }
  const BlockArea& Best() const { return m_best; }

 private:
  unsigned int m_n;
  SearchInArea m_inArea;
  SearchEqualLength m_equal;
  SearchGreaterLength m_greater;
  SearchLesserLength m_lesser;
  BlockArea m_best;
};

BlockArea Bitmap::FindFreeArea(unsigned int n, const BlockArea& limit) const {
  if (n == 0 || limit.IsEmpty() || m_used == m_bitCount) return {};
  SearchResult result(*this, n, limit);
  while (!result.IsOver()) {
    result.DoSearch();
    result++;
  }
  return result.Best();
}

}  // namespace hfsplus
