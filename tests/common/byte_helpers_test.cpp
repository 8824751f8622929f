// The shared byte helpers: CRC-32, CRC-32C, the aligned buffer, the
// intrusive list and whole-number rounding.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/aligned_buffer.h"
#include "common/crc32.h"
#include "common/endian.h"
#include "common/int_math.h"
#include "common/intrusive_list.h"

namespace byte_helpers_test {

TEST(Crc32, KnownValuesAndContinuation) {
  EXPECT_EQ(Common::Crc32(nullptr, 0), 0u);
  EXPECT_EQ(Common::Crc32("123456789", 9), 0xCBF43926u);
  std::vector<unsigned char> bytes(100000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + (i >> 8));
  const std::uint32_t whole = Common::Crc32(bytes.data(), bytes.size());
  EXPECT_EQ(whole, crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
  for (std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(4095), bytes.size()}) {
    SCOPED_TRACE(cut);
    const std::uint32_t first = Common::Crc32(bytes.data(), cut);
    EXPECT_EQ(Common::Crc32(bytes.data() + cut, bytes.size() - cut, first), whole);
    // The same whole from the two parts' own CRCs.
    EXPECT_EQ(Common::Crc32Combine(first, Common::Crc32(bytes.data() + cut, bytes.size() - cut), bytes.size() - cut),
              whole);
  }
}

// The raw CRC-32C ext4 and XFS use: the check value inverted on both ends,
// a bitwise reference over odd lengths and cuts, and continuation.
TEST(Crc32c, RawValueMatchesTheBitwiseDefinition) {
  EXPECT_EQ(~Common::Crc32cRaw(~0u, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(Common::Crc32cRaw(0x12345678u, nullptr, 0), 0x12345678u);
  auto reference = [](std::uint32_t crc, const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      crc ^= p[i];
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    return crc;
  };
  std::vector<unsigned char> bytes(70001);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 13 + (i >> 7));
  const std::uint32_t whole = Common::Crc32cRaw(~0u, bytes.data(), bytes.size());
  EXPECT_EQ(whole, reference(~0u, bytes.data(), bytes.size()));
  for (std::size_t cut : {std::size_t(0), std::size_t(3), std::size_t(4097), bytes.size()}) {
    SCOPED_TRACE(cut);
    const std::uint32_t first = Common::Crc32cRaw(~0u, bytes.data(), cut);
    EXPECT_EQ(Common::Crc32cRaw(first, bytes.data() + cut, bytes.size() - cut), whole);
  }
}

TEST(AlignedBuffer, ZeroedAlignedMovableAndKeptOnFailure) {
  Common::AlignedBuffer buffer;
  EXPECT_FALSE(buffer);
  for (std::size_t alignment : {1u, 2u, 512u, 4096u, 65536u}) {
    SCOPED_TRACE(alignment);
    ASSERT_EQ(buffer.Allocate(1000, alignment), Common::AlignedBuffer::Result::kDone);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.Data()) % alignment, 0u);
    EXPECT_EQ(buffer.Size(), 1000u);
    EXPECT_EQ(buffer.Alignment(), alignment);
    for (unsigned char b : buffer.Span()) ASSERT_EQ(b, 0);
    std::memset(buffer.Data(), 0x5A, buffer.Size());
  }
  unsigned char* data = buffer.Data();
  EXPECT_EQ(buffer.Allocate(10, 3), Common::AlignedBuffer::Result::kBadAlignment);
  EXPECT_EQ(buffer.Allocate(10, 0), Common::AlignedBuffer::Result::kBadAlignment);
  EXPECT_EQ(buffer.Allocate(~std::size_t(0), 512), Common::AlignedBuffer::Result::kTooLarge);
  EXPECT_EQ(buffer.Data(), data);
  EXPECT_EQ(buffer.Alignment(), 65536u);

  Common::AlignedBuffer moved(std::move(buffer));
  EXPECT_EQ(moved.Data(), data);
  EXPECT_EQ(moved.Data()[999], 0x5A);
  EXPECT_EQ(buffer.Data(), nullptr);  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
  EXPECT_EQ(buffer.Size(), 0u);
  moved.Release();
  EXPECT_FALSE(moved);
  ASSERT_EQ(moved.Allocate(0, 512), Common::AlignedBuffer::Result::kDone);
  EXPECT_NE(moved.Data(), nullptr);
  EXPECT_EQ(moved.Size(), 0u);
}

struct ListItem {
  explicit ListItem(int v, int* deleted = nullptr) : value(v), deletedCount(deleted) {}
  ~ListItem() {
    if (deletedCount) ++*deletedCount;
  }
  int value;
  int* deletedCount;
  Common::IntrusiveLink<ListItem> link;
};
using ItemList = Common::IntrusiveList<ListItem, &ListItem::link>;

std::vector<int> Values(const ItemList& list) {
  std::vector<int> out;
  for (const ListItem* i = list.GetFirst(); i; i = i->link.Next()) out.push_back(i->value);
  std::vector<int> back;
  for (const ListItem* i = list.GetLast(); i; i = i->link.Prev()) back.insert(back.begin(), i->value);
  EXPECT_EQ(out, back) << "forward and backward walks disagree";
  return out;
}

TEST(IntrusiveList, OrderAndOrdinals) {
  ListItem a(1), b(2), c(3), d(4);
  ItemList list;
  list.AddLast(&b);
  list.AddFirst(&a);
  list.AddLast(&d);
  list.AddAfter(&b, &c);
  EXPECT_EQ(Values(list), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(list.GetLen(), 4u);
  EXPECT_EQ(list.GetByOrdinal(0), nullptr);
  EXPECT_EQ(list.GetByOrdinal(3), &c);
  EXPECT_EQ(list.GetByOrdinal(5), nullptr);
  EXPECT_EQ(ItemList::OrdinalOf(&d), 4u);
  list.Remove(&a);
  list.Remove(&d);
  EXPECT_EQ(Values(list), (std::vector<int>{2, 3}));
  EXPECT_EQ(ItemList::OrdinalOf(&a), 0u);
  list.AddAfter(nullptr, nullptr);
  list.Remove(nullptr);
  EXPECT_EQ(list.GetLen(), 2u);
}

// The old hand-written lists guessed membership from the neighbours' links:
// an item at the head of another list, or one whose stale links still
// pointed into this list, was taken for a member.
TEST(IntrusiveList, MembershipAnswersForItsOwnListOnly) {
  ListItem a(1), b(2), c(3), x(9);
  ItemList mine, other;
  mine.AddLast(&a);
  mine.AddLast(&b);
  other.AddLast(&x);
  EXPECT_TRUE(mine.Contains(&a));
  EXPECT_TRUE(mine.Contains(&b));
  EXPECT_FALSE(mine.Contains(&x));
  EXPECT_FALSE(other.Contains(&a));
  EXPECT_FALSE(mine.Contains(&c));
  EXPECT_EQ(ItemList::OwnerOf(&x), &other);

  // Removing a stranger or adding after one changes nothing.
  mine.Remove(&x);
  mine.AddAfter(&x, &c);
  EXPECT_EQ(Values(mine), (std::vector<int>{1, 2}));
  EXPECT_EQ(Values(other), (std::vector<int>{9}));
  EXPECT_FALSE(c.link.IsLinked());

  // An item that a list holds is not added again, to this list or another.
  mine.AddAfter(&a, &x);
  mine.AddFirst(&b);
  EXPECT_EQ(Values(mine), (std::vector<int>{1, 2}));
  EXPECT_EQ(Values(other), (std::vector<int>{9}));
  other.Remove(&x);
  mine.AddAfter(&a, &x);
  EXPECT_EQ(Values(mine), (std::vector<int>{1, 9, 2}));
  EXPECT_TRUE(other.IsEmpty());

  // A copy is a new item, in no list.
  ListItem copy(a);
  EXPECT_FALSE(copy.link.IsLinked());
  EXPECT_FALSE(mine.Contains(&copy));
}

TEST(IntrusiveList, ClearDeletesAndDestructionUnlinks) {
  int deleted = 0;
  {
    ItemList list;
    for (int i = 0; i < 3; ++i) list.AddLast(new ListItem(i, &deleted));
    list.Clear();
    EXPECT_TRUE(list.IsEmpty());
  }
  EXPECT_EQ(deleted, 3);
  ListItem survivor(5);
  {
    ItemList scoped;
    scoped.AddLast(&survivor);
  }
  EXPECT_FALSE(survivor.link.IsLinked());
  EXPECT_EQ(ItemList::OwnerOf(&survivor), nullptr);
}

}  // namespace

namespace byte_helpers_test {

// Near the top of the range `value + unit - 1` wraps: a count of blocks
// read from a disk or a tape would come out 0 and pass as small.
TEST(IntMath, RoundingStaysExactToTheLargestValue) {
  constexpr unsigned long long kMax = ~0ull;
  struct {
    unsigned long long value, unit, pieces, up, down;
  } cases[] = {
      {0, 512, 0, 0, 0},
      {1, 512, 1, 512, 0},
      {512, 512, 1, 512, 512},
      {513, 512, 2, 1024, 512},
      {kMax - 511, 512, (1ull << 55) - 1, kMax - 511, kMax - 511},
      {kMax - 100, 512, 1ull << 55, 0, kMax - 511},
      {kMax, 512, 1ull << 55, 0, kMax - 511},
      {kMax, 1, kMax, kMax, kMax},
      {kMax, kMax, 1, kMax, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Common::CeilDiv(c.value, c.unit), c.pieces) << c.value << " / " << c.unit;
    EXPECT_EQ(Common::RoundDown(c.value, c.unit), c.down) << c.value << " / " << c.unit;
    // A multiple past the largest value is the caller's to refuse.
    if (c.up != 0 || c.value == 0) {
      EXPECT_EQ(Common::RoundUp(c.value, c.unit), c.up) << c.value << " / " << c.unit;
    }
  }
  static_assert(Common::CeilDiv(kMax, 4096) == 1ull << 52);

  for (unsigned int k = 0; k < 64; ++k) {
    const unsigned long long power = 1ull << k;
    EXPECT_TRUE(Common::IsPowerOfTwo(power)) << k;
    EXPECT_EQ(Common::FloorLog2(power), k);
    EXPECT_EQ(Common::FloorLog2(power | (power - 1)), k);  // all ones below it
    if (k > 1) {
      EXPECT_FALSE(Common::IsPowerOfTwo(power + 1)) << k;
    }
  }
  EXPECT_FALSE(Common::IsPowerOfTwo(0));
  EXPECT_FALSE(Common::IsPowerOfTwo(kMax));
  EXPECT_EQ(Common::FloorLog2(0), 0u);
  EXPECT_EQ(Common::FloorLog2(kMax), 63u);
}

TEST(Endian, LoadsAndStoresBothOrders) {
  const unsigned char bytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(Common::LoadLE16(bytes), 0x2301u);
  EXPECT_EQ(Common::LoadLE32(bytes), 0x67452301u);
  EXPECT_EQ(Common::LoadLE64(bytes), 0xEFCDAB8967452301ull);
  EXPECT_EQ(Common::LoadBE16(bytes), 0x0123u);
  EXPECT_EQ(Common::LoadBE32(bytes), 0x01234567u);
  EXPECT_EQ(Common::LoadBE64(bytes), 0x0123456789ABCDEFull);
  for (unsigned int width = 0; width <= 9; ++width) {
    SCOPED_TRACE(width);
    const std::uint64_t expect = width >= 8 ? Common::LoadLE64(bytes) : Common::LoadLE64(bytes) & ((1ull << (8 * width)) - 1);
    EXPECT_EQ(Common::LoadLE(bytes, width), expect);
    const std::uint64_t big = width == 0  ? 0
                              : width >= 8 ? Common::LoadBE64(bytes)
                                           : Common::LoadBE64(bytes) >> (8 * (8 - width));
    EXPECT_EQ(Common::LoadBE(bytes, width), big);
  }
  unsigned char out[8] = {};
  Common::StoreLE64(out, 0xEFCDAB8967452301ull);
  EXPECT_EQ(std::memcmp(out, bytes, 8), 0);
  Common::StoreBE64(out, 0x0123456789ABCDEFull);
  EXPECT_EQ(std::memcmp(out, bytes, 8), 0);
  Common::StoreBE32(out, 0x89ABCDEFu);
  Common::StoreBE16(out + 4, 0x0123u);
  EXPECT_EQ(Common::LoadBE32(out), 0x89ABCDEFu);
  EXPECT_EQ(Common::LoadBE16(out + 4), 0x0123u);
}

}  // namespace
