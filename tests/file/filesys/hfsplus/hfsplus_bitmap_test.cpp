#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/error.h"
#include "file/filesys/hfsplus/hfsplus_bitmap.h"
#include "testing/thrown_code.h"

namespace hfsplus_bitmap_test {

using hfsplus::Bitmap;
using hfsplus::Bitset;
using hfsplus::BlockArea;

using Testing::CodeOf;

// A bitmap of `bits` blocks whose free areas are `free`.
std::vector<unsigned char> BytesWithFree(unsigned int bits, const std::vector<BlockArea>& free) {
  std::vector<unsigned char> bytes((bits + 7) / 8, 0xFF);
  for (const BlockArea& a : free)
    for (unsigned int b = a.First(); b <= a.Last(); ++b) bytes[b / 8] &= static_cast<unsigned char>(~(0x80u >> b % 8));
  return bytes;
}

// The index must hold exactly the maximal runs of clear bits, and the used
// count must match the bits.
void ExpectConsistent(const Bitmap& map) {
  std::vector<BlockArea> runs;
  unsigned int used = 0;
  for (unsigned int b = 0; b < map.BitCount();) {
    if (map[b]) {
      ++used;
      ++b;
      continue;
    }
    unsigned int e = b;
    while (e + 1 < map.BitCount() && !map[e + 1]) ++e;
    runs.emplace_back(b, e);
    b = e + 1;
  }
  EXPECT_EQ(map.FreeAreas(), runs);
  EXPECT_EQ(map.UsedCount(), used);
  EXPECT_EQ(map.ByLength().size(), runs.size());
}

TEST(HfsEngineBitmap, BuiltFromBytes) {
  const unsigned char bytes[] = {0xF0, 0x0F, 0xFF, 0x00};
  const Bitmap map(bytes, 4, 32);
  EXPECT_EQ(map.UsedCount(), 16u);
  EXPECT_EQ(map.FreeAreas(), (std::vector<BlockArea>{{4, 11}, {24, 31}}));
  EXPECT_TRUE(map[0]);
  EXPECT_FALSE(map[4]);

  // 130 bits, only bit 129 clear: the spare bits never join a free area.
  std::vector<unsigned char> full(17, 0xFF);
  full[16] = 0xBF;
  const Bitmap last(full.data(), 17, 130);
  EXPECT_EQ(last.FreeAreas(), (std::vector<BlockArea>{{129, 129}}));
  EXPECT_EQ(last.UsedCount(), 129u);

  const Bitmap empty(nullptr, 0, 100);
  EXPECT_EQ(empty.FreeAreas(), (std::vector<BlockArea>{{0, 99}}));
  EXPECT_EQ(empty.UsedCount(), 0u);
  EXPECT_EQ(empty.FindZero(), 0u);

  std::vector<unsigned char> all(13, 0xFF);
  const Bitmap none(all.data(), 13, 100);
  EXPECT_EQ(none.FindZero(), 0xFFFFFFFFu);
  EXPECT_TRUE(none.FindFreeArea().IsEmpty());
  EXPECT_TRUE(none.FindFreeArea(BlockArea(1, 50)).IsEmpty());
  EXPECT_TRUE(none.FindFreeArea(3, BlockArea(0, 99)).IsEmpty());

  // Block 0 alone cannot be a free area.
  const unsigned char zeroAlone[] = {0x7F};
  EXPECT_EQ(CodeOf([&] { Bitmap m(zeroAlone, 1, 8); }), 0x4000Du);
  const unsigned char zeroAndOne[] = {0x3F};
  EXPECT_EQ(Bitmap(zeroAndOne, 1, 8).FreeAreas(), (std::vector<BlockArea>{{0, 1}}));

  EXPECT_EQ(CodeOf([&] { Bitmap m(bytes, 3, 32); }), 0x4000Eu);
  EXPECT_EQ(CodeOf([&] { Bitmap m(nullptr, 0, 0); }), 0x4000Eu);
}

// The worked example: free areas (10, 12), (20, 27), (40, 45) of 64 blocks.
TEST(HfsEngineBitmap, SearchesPickTheAreaOfTheExample) {
  const auto bytes = BytesWithFree(64, {{10, 12}, {20, 27}, {40, 45}});
  const Bitmap map(bytes.data(), 8, 64);
  struct Case {
    unsigned int n;
    BlockArea limit, result;
  };
  for (const Case& c : std::vector<Case>{{2, {0, 63}, {10, 12}},
                                         {3, {0, 63}, {10, 12}},
                                         {5, {0, 63}, {40, 45}},
                                         {6, {0, 63}, {40, 45}},
                                         {7, {0, 63}, {20, 27}},
                                         {8, {0, 63}, {20, 27}},
                                         {12, {0, 63}, {20, 27}},
                                         {6, {11, 30}, {20, 27}},
                                         {2, {21, 63}, {21, 27}},
                                         {1, {0, 63}, {10, 12}},
                                         {0, {0, 63}, {}},
                                         {3, {}, {}},
                                         {4, {46, 63}, {}}})
    EXPECT_EQ(map.FindFreeArea(c.n, c.limit), c.result) << c.n << " in " << c.limit.First() << "-" << c.limit.Last();
  EXPECT_EQ(map.FindFreeArea(BlockArea(25, 50)), BlockArea(25, 27));
  EXPECT_TRUE(map.FindFreeArea(BlockArea(13, 19)).IsEmpty());
  EXPECT_EQ(map.FindZero(), 10u);
  EXPECT_EQ(map.FindFreeArea(), BlockArea(10, 12));
}

TEST(HfsEngineBitmap, MarkingAndFreeing) {
  struct Case {
    const char* what;
    std::vector<BlockArea> free;
    BlockArea area;
    bool used;
    unsigned int code;
    std::vector<BlockArea> after;
  };
  for (const Case& c : std::vector<Case>{
           {"mark inside", {{10, 19}}, {13, 15}, true, 0, {{10, 12}, {16, 19}}},
           {"mark a whole area", {{10, 19}}, {10, 19}, true, 0, {}},
           {"mark its front", {{10, 19}, {30, 34}}, {10, 11}, true, 0, {{12, 19}, {30, 34}}},
           {"mark over used", {{10, 19}, {25, 30}}, {15, 27}, true, 0x4000D, {}},
           {"mark outside", {{10, 19}}, {60, 70}, true, 0x4000D, {}},
           {"free alone", {}, {22, 25}, false, 0, {{22, 25}}},
           {"free after", {{10, 19}}, {15, 24}, false, 0, {{10, 24}}},
           {"free over two", {{10, 19}, {30, 34}}, {5, 40}, false, 0, {{5, 40}}},
           {"free between", {{10, 19}, {30, 34}}, {20, 29}, false, 0, {{10, 34}}},
           {"free touching", {{10, 19}}, {19, 25}, false, 0, {{10, 25}}},
           {"free inside a free area", {{10, 19}}, {12, 14}, false, 0, {{10, 19}}},
           {"free from block 0", {{10, 19}}, {0, 9}, false, 0, {{0, 19}}},
           {"free to the end", {{10, 19}}, {50, 63}, false, 0, {{10, 19}, {50, 63}}},
           {"free last first", {}, {20, 18}, false, 0x4000D, {}},
       }) {
    SCOPED_TRACE(c.what);
    const auto bytes = BytesWithFree(64, c.free);
    Bitmap map(bytes.data(), 8, 64);
    EXPECT_EQ(CodeOf([&] { map.Set(c.area, c.used); }), c.code);
    if (c.code == 0) {
      EXPECT_EQ(map.FreeAreas(), c.after);
      ExpectConsistent(map);
    }
  }
  // Marking (15, 27) when 20 to 24 are set.
  {
    const auto bytes = BytesWithFree(64, {{10, 19}, {25, 40}});
    Bitmap map(bytes.data(), 8, 64);
    EXPECT_EQ(CodeOf([&] { map.Set(BlockArea(15, 27), true); }), 0x4000Du);
  }
  // Marking block 1 next to a free block 0 leaves block 0 out of the index.
  {
    Bitmap map(nullptr, 0, 16);
    map.Set(BlockArea(1, 1), true);
    EXPECT_EQ(map.FreeAreas(), (std::vector<BlockArea>{{2, 15}}));
    // Freeing block 1 again gives block 0 back to the index.
    map.Set(BlockArea(1, 1), false);
    EXPECT_EQ(map.FreeAreas(), (std::vector<BlockArea>{{0, 15}}));
    ExpectConsistent(map);
  }
  // Nothing to free in an empty map; Set of block 0 is the empty area.
  Bitmap clear(nullptr, 0, 64);
  clear.Set(BlockArea(3, 9), false);
  EXPECT_EQ(clear.FreeAreas(), (std::vector<BlockArea>{{0, 63}}));
  clear.Set(0u, true);
  EXPECT_EQ(clear.UsedCount(), 0u);
  clear.Set(5u, true);
  EXPECT_EQ(clear.FreeAreas(), (std::vector<BlockArea>{{0, 4}, {6, 63}}));
}

// Random marks and frees against a plain model keep the index exact.
TEST(HfsEngineBitmap, RandomChangesKeepTheIndexExact) {
  std::mt19937 random(153);
  // Block 0 in use, as on every volume: block 0 alone is no area.
  std::vector<unsigned char> start(38, 0);
  start[0] = 0x80;
  Bitmap map(start.data(), 38, 300);
  std::vector<bool> model(300, false);
  model[0] = true;
  for (int step = 0; step < 3000; ++step) {
    const unsigned int first = 1 + random() % 299;
    const unsigned int last = std::min(299u, first + static_cast<unsigned int>(random() % 12));
    bool anySet = false, allClear = true;
    for (unsigned int b = first; b <= last; ++b) {
      anySet = anySet || model[b];
      allClear = allClear && !model[b];
    }
    if (random() % 2 == 0) {
      const unsigned int code = CodeOf([&] { map.Set(BlockArea(first, last), true); });
      if (!allClear) {
        ASSERT_EQ(code, 0x4000Du);
        // A refused mark leaves bytes set before the failing byte: rebuild.
        map.Initialize();
        for (unsigned int b = 0; b < 300; ++b) model[b] = map[b];
        continue;
      }
      ASSERT_EQ(code, 0u);
      for (unsigned int b = first; b <= last; ++b) model[b] = true;
    } else {
      map.Set(BlockArea(first, last), false);
      if (anySet)
        for (unsigned int b = first; b <= last; ++b) model[b] = false;
    }
    for (unsigned int b = 0; b < 300; ++b) ASSERT_EQ(map[b], model[b]) << "step " << step << " bit " << b;
    ExpectConsistent(map);
    if (HasFatalFailure()) return;
    // Any area found for n lies inside the limit and is free.
    const BlockArea limit(random() % 150, 150 + random() % 150);
    const BlockArea found = map.FindFreeArea(1 + random() % 20, limit);
    if (!found.IsEmpty()) {
      EXPECT_EQ(found.IntersectionWith(limit, hfsplus::AreaTouch::kShared), found);
      for (unsigned int b = found.First(); b <= found.Last(); ++b) ASSERT_FALSE(model[b]);
    }
  }
}

TEST(HfsEngineBitset, CountsMasksAndHint) {
  EXPECT_EQ(Bitset::Count(0xB0, 3), 2u);
  EXPECT_EQ(Bitset::Count(0xFF, 0), 0u);
  EXPECT_EQ(Bitset::Count(0xFF, 8), 8u);
  EXPECT_EQ(CodeOf([] { Bitset::Count(0xFF, 9); }), 0x4000Eu);
  EXPECT_EQ(Bitset::FindFirstUsedBitIn(0x01), 7u);
  EXPECT_EQ(Bitset::FindFirstUsedBitIn(0x80), 0u);
  EXPECT_EQ(Bitset::FindFirstUsedBitIn(0), 255u);

  Bitset set(16);
  EXPECT_EQ(set.BitMask(0, BlockArea(3, 5)), 0x1C);
  EXPECT_EQ(set.BitMask(1, BlockArea(3, 12)), 0xF8);
  EXPECT_EQ(set.BitMask(0, BlockArea()), 0xFF);
  EXPECT_EQ(set.BitMask(2, BlockArea(3, 5)), 0xFF);
  EXPECT_EQ(set.BitsFor(2, BlockArea(3, 5)), 0);

  set.Set(BlockArea(1, 9), true);
  set.Set(0u, true);
  EXPECT_EQ(set.Hint(), 10u);
  set.Set(7u, false);
  EXPECT_EQ(set.Hint(), 7u);
  set.Set(3u, false);
  EXPECT_EQ(set.Hint(), 3u);
  set.Set(3u, true);
  EXPECT_EQ(set.Hint(), 7u);
  EXPECT_EQ(set.FindZero(), 7u);
  EXPECT_EQ(CodeOf([&] { set.Set(0u, true); }), 0x4000Du);
  EXPECT_EQ(CodeOf([&] { set.Set(16u, true); }), 0x4000Du);
  EXPECT_EQ(CodeOf([&] { (void)set[16]; }), 0x4000Du);
  EXPECT_EQ(CodeOf([] { Bitset s(0); }), 0x4000Eu);

  struct Area {
    std::vector<BlockArea> used;
    unsigned int bits;
    BlockArea free;
  };
  for (const Area& a : std::vector<Area>{{{{0, 3}, {8, 11}}, 16, {4, 7}},
                                         {{{0, 11}}, 16, {12, 15}},
                                         {{{0, 3}, {8, 15}}, 24, {4, 7}},
                                         {{}, 16, {0, 15}},
                                         {{{0, 15}}, 16, {}},
                                         {{{0, 9}}, 13, {10, 12}}}) {
    Bitset s(a.bits);
    for (const BlockArea& u : a.used) s.Set(u, true);
    EXPECT_EQ(s.FindFreeArea(), a.free);
  }
  Bitset full(13);
  full.Set(BlockArea(1, 12), true);
  full.Set(0u, true);
  EXPECT_EQ(full.FindZero(), 0xFFFFFFFFu);
  EXPECT_EQ(full.Hint(), 0xFFFFFFFFu);
  full.Set(BlockArea(4, 6), false);
  EXPECT_EQ(full.UsedCount(), 10u);
  EXPECT_EQ(full.FindFreeArea(), BlockArea(4, 6));
}

TEST(HfsEngineBitset, ByteArrayBounds) {
  hfsplus::ByteArray bytes(4);
  bytes[3] = 7;
  EXPECT_EQ(bytes[3], 7);
  EXPECT_EQ(CodeOf([&] { bytes[4] = 1; }), 0x4000Du);
  EXPECT_EQ(CodeOf([] { hfsplus::ByteArray b(0); }), 0x4000Eu);
  EXPECT_EQ(CodeOf([] { hfsplus::ByteArray b(nullptr, 4); }), 0x4000Eu);
  const unsigned char source[] = {1, 2, 3};
  hfsplus::ByteArray copy(source, 3);
  EXPECT_EQ(copy[2], 3);
}

}  // namespace
