// The typed holders on their own: the holder's empty and replace cases, the
// carry of a fixed array, the slot buffer's lowest-free reuse and the raw
// memory buffer.

#include <gtest/gtest.h>

#include <cstring>

#include "resizer/hfsplus/containers/template_holders.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/hfsplus/containers/counted.h"

namespace holders_test {

using ContainersTest::Counted;
using resizer::hfsplus::MemoryBuffer;
using resizer::hfsplus::TemplateArray;
using resizer::hfsplus::TemplateBuffer;
using resizer::hfsplus::TemplatePtr;

constexpr const char* kNull = "Internal error: Pointer has NULL value";
constexpr const char* kFull = "Internal error: Buffer has no free space";
constexpr const char* kOrder = "Internal error: Index of the array item is out of order";

bool ZeroBytes(const void* p, std::size_t n) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

TEST(TemplatePtr, EmptyHolderFailsAndSetReplacesTheObject) {
  Counted::Destroyed().clear();
  TemplatePtr<Counted> holder;
  EXPECT_TRUE(holder.IsNull());
  EXPECT_INTERNAL(holder.Get(), kNull);
  holder.Set(new Counted(1));
  EXPECT_EQ(holder.Get()->Value(), 1);
  holder.Set(new Counted(2));
  EXPECT_EQ(Counted::Destroyed()[1], 1);
  Counted* released = holder.Release();
  EXPECT_TRUE(holder.IsNull());
  EXPECT_EQ(Counted::Destroyed().count(2), 0u);
  delete released;
  { TemplatePtr<Counted> owner(new Counted(3)); }
  EXPECT_EQ(Counted::Destroyed()[3], 1);
}

TEST(TemplateArray, OneSlotArrayPassesItsElementThroughTheCarry) {
  TemplateArray<int, unsigned char> array(1);
  array.Add(5);
  EXPECT_INTERNAL(array.Add(6), kFull);
  array.Insert(0, 7);
  EXPECT_TRUE(array.hasCarry);
  EXPECT_EQ(array.carry, 5);
  EXPECT_EQ(array.count, 1);
  EXPECT_EQ(array[0], 7);
  array.hasCarry = false;
  array.TakeFirst();
  EXPECT_EQ(array.count, 0);
  EXPECT_EQ(array.carry, 7);
  EXPECT_TRUE(ZeroBytes(array.items, sizeof(int)));
}

TEST(TemplateArray, InsertAtTheLastPositionOfAFullArrayAndRefusals) {
  TemplateArray<int, unsigned char> array(3);
  for (int v : {1, 2, 3}) array.Add(v);
  array.Insert(2, 9);
  EXPECT_TRUE(array.hasCarry);
  EXPECT_EQ(array.carry, 3);
  EXPECT_EQ(array[0], 1);
  EXPECT_EQ(array[1], 2);
  EXPECT_EQ(array[2], 9);
  EXPECT_INTERNAL(array.Insert(3, 4), kOrder);
  EXPECT_INTERNAL(array[3], kOrder);
  EXPECT_INTERNAL(array.Delete(3), kOrder);
  array.Delete(0);
  EXPECT_EQ(array.count, 2);
  EXPECT_EQ(array[0], 2);
  EXPECT_TRUE(ZeroBytes(array.items + 2, sizeof(int)));
  array.Clear();
  EXPECT_EQ(array.count, 0);
  EXPECT_TRUE(ZeroBytes(array.items, 3 * sizeof(int)));
}

TEST(TemplateArray, UnsignedCharCapacityOf255FillsCompletely) {
  TemplateArray<unsigned int, unsigned char> array(255);
  for (unsigned int v = 0; v < 255; ++v) array.Add(v);
  EXPECT_EQ(array.count, 255);
  EXPECT_INTERNAL(array.Add(1), kFull);
  EXPECT_EQ(array[254], 254u);
}

struct Slot {
  unsigned int a;
  unsigned long long b;
};

TEST(TemplateBuffer, FreedSlotsAreReusedLowestFirstAndZeroFilled) {
  TemplateBuffer<unsigned char, Slot> buffer(3);
  Slot* s0 = buffer.New();
  Slot* s1 = buffer.New();
  Slot* s2 = buffer.New();
  EXPECT_TRUE(buffer.IsFull());
  EXPECT_EQ(buffer.FirstFree(), 3);
  EXPECT_INTERNAL(buffer.New(), kFull);
  s1->a = 7;
  s1->b = 9;
  buffer.Delete(1);
  EXPECT_FALSE(buffer.IsFull());
  EXPECT_EQ(buffer.FirstFree(), 1);
  EXPECT_INTERNAL(buffer.Delete(1), kOrder);
  EXPECT_INTERNAL(buffer.Delete(3), kOrder);
  Slot* again = buffer.New();
  EXPECT_EQ(again, s1);
  EXPECT_TRUE(ZeroBytes(again, sizeof(Slot)));
  EXPECT_EQ(buffer.At(0), s0);
  EXPECT_EQ(buffer.At(2), s2);
}

TEST(MemoryBuffer, EmptyShapesAllocateNothingAndSlotsStartZeroed) {
  for (auto [count, size] : {std::pair<unsigned short, unsigned short>{0, 16}, {16, 0}, {0, 0}}) {
    MemoryBuffer empty(count, size);
    EXPECT_EQ(empty.data, nullptr);
    EXPECT_EQ(empty.size, 0u);
    if (count == 0) EXPECT_INTERNAL(empty[0], kOrder);
  }
  MemoryBuffer buffer(4096, 512);
  EXPECT_EQ(buffer.size, 4096u * 512u);
  EXPECT_EQ(buffer[4095], buffer.data + 4095 * 512);
  EXPECT_TRUE(ZeroBytes(buffer.data, buffer.size));
  EXPECT_INTERNAL(buffer[4096], kOrder);
}

}  // namespace
