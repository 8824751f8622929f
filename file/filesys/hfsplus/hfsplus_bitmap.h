#pragma once

// Sets of bits of the HFS+ volume engine, most significant bit of each byte
// first (bit i is byte i / 8 under 0x80 >> i % 8), a set bit meaning "in
// use". `Bitset` is a plain set with a count and a hint to its first clear
// bit; `Bitmap` also indexes its free areas (maximal runs of clear bits) by
// length and by position, so that a run of a wanted length inside a wanted
// area is found without scanning bits. The allocation file keeps the
// volume's bitmap in one, the B-tree node map another.

#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "file/filesys/hfsplus/hfsplus_names.h"

namespace hfsplus {

// An owned byte buffer with range-tested indexing.
class ByteArray {
 public:
  explicit ByteArray(unsigned int count);
  ByteArray(const unsigned char* bytes, unsigned int count);
  virtual ~ByteArray() = default;
  ByteArray(const ByteArray& other);
  ByteArray& operator=(const ByteArray& other);

  unsigned char& operator[](unsigned int index);
  unsigned char operator[](unsigned int index) const;
  unsigned int Count() const { return m_count; }
  unsigned char* Data() { return m_bytes.get(); }
  const unsigned char* Data() const { return m_bytes.get(); }

 private:
  std::unique_ptr<unsigned char[]> m_bytes;
  unsigned int m_count = 0;
};

class Bitset {
 public:
  static constexpr unsigned int kNoBit = 0xFFFFFFFF;

  explicit Bitset(unsigned int bitCount);
  virtual ~Bitset() = default;
  Bitset(const Bitset&) = default;
  Bitset& operator=(const Bitset&) = default;

  bool operator[](unsigned int index) const;
  virtual void Set(unsigned int index, bool used);
  virtual void Set(const BlockArea& area, bool used);
  virtual unsigned int FindZero() const;
  virtual BlockArea FindFreeArea() const;

  // Set bits among the k most significant bits of b.
  static unsigned char Count(unsigned char b, unsigned char k);
  // Position from the most significant bit of b's first set bit; 255 for 0.
  static unsigned char FindFirstUsedBitIn(unsigned char b);
  // The bits of byte `byteIndex` that `area` covers (0xFF for an empty area
  // or a byte past the end).
  unsigned char BitMask(unsigned int byteIndex, const BlockArea& area) const;
  unsigned char BitsFor(unsigned int byteIndex, const BlockArea& area) const;

  unsigned int UsedCount() const { return m_used; }
  unsigned int BitCount() const { return m_bitCount; }
  unsigned int ByteCount() const { return m_bytes.Count(); }
  unsigned int Hint() const { return m_hint; }
  // The owners load and flush the bytes directly; a Bitmap then needs Initialize.
  unsigned char* Bytes() { return m_bytes.Data(); }
  const unsigned char* Bytes() const { return m_bytes.Data(); }

 protected:
  void GuessAboutHint(unsigned int index);
  // The byte as far as it holds valid bits; spare bits read as set.
  unsigned char ValidByte(unsigned int byteIndex) const;
  void CheckArea(const BlockArea& area) const;

  ByteArray m_bytes;
  unsigned int m_used = 0;
  unsigned int m_bitCount = 0;
  unsigned int m_hint = 0;
};

class Bitmap : public Bitset {
 public:
  class Key {
   public:
    Key() = default;
    Key(unsigned int length, unsigned int first) : m_length(length), m_first(first) {}
    virtual ~Key() = default;
    Key(const Key&) = default;
    Key& operator=(const Key&) = default;
    unsigned int Length() const { return m_length; }
    unsigned int First() const { return m_first; }
    bool operator<(const Key& other) const {
      return m_length != other.m_length ? m_length < other.m_length : m_first < other.m_first;
    }

   private:
    unsigned int m_length = 0;
    unsigned int m_first = 0;
  };
  using LengthIndex = std::map<Key, BlockArea>;
  using BlockIndex = std::map<unsigned int, LengthIndex::iterator>;

  class SearchResult;
  // One of the four searches of FindFreeArea(n, limit): a walk over one
  // index that offers candidate free areas.
  class Search {
   public:
    Search(const Bitmap& bitmap, unsigned int n, const BlockArea& limit) : m_bitmap(bitmap), m_n(n), m_limit(limit) {}
    virtual ~Search() = default;
    virtual bool IsEmpty() const = 0;
    virtual void operator++(int) = 0;
    // The candidate cut to the limit; empty when exhausted.
    BlockArea Candidate() const { return IsEmpty() ? BlockArea() : m_candidate.IntersectionWith(m_limit, AreaTouch::kShared); }

   protected:
    const Bitmap& m_bitmap;
    unsigned int m_n;
    BlockArea m_limit;
    BlockArea m_candidate;
  };
  class SearchInArea;
  class SearchEqualLength;
  class SearchGreaterLength;
  class SearchLesserLength;

  // bytes may be null: every bit clear. Otherwise byteCount * 8 must reach
  // bitCount (0x4000E).
  Bitmap(const unsigned char* bytes, unsigned int byteCount, unsigned int bitCount);
  ~Bitmap() override = default;
  // The indexes point into themselves.
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  // Rebuilds the used count and both indexes from the bits.
  void Initialize();

  void Set(unsigned int index, bool used) override;
  void Set(const BlockArea& area, bool used) override;
  unsigned int FindZero() const override;
  BlockArea FindFreeArea() const override;
  // The first free area in block order that meets the limit, cut to it.
  BlockArea FindFreeArea(const BlockArea& limit) const;
  // A free area for n blocks inside the limit; it may be shorter or longer
  // than n, or empty. The caller takes blocks from its front.
  virtual BlockArea FindFreeArea(unsigned int n, const BlockArea& limit) const;

  // The free areas in block order.
  std::vector<BlockArea> FreeAreas() const;
  const LengthIndex& ByLength() const { return m_lengthIndex; }
  const BlockIndex& ByBlock() const { return m_blockIndex; }

 private:
  void SetAreaAsUsed(const BlockArea& area);
  void FreeArea(const BlockArea& area);
  void Insert(const BlockArea& area);
  void Erase(LengthIndex::iterator it);

  LengthIndex m_lengthIndex;
  BlockIndex m_blockIndex;
  std::deque<LengthIndex::iterator> m_eraseList;
};

}  // namespace hfsplus
