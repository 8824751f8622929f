// Out of memory: every allocation of an operation is made to fail in turn,
// under the imaging core's new-handler scope. Each failure arrives as
// NotEnoughMemory (0x70002), and the container is then exactly as before the
// call (compared with the vector model), still usable and destructible.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "resizer/errors.h"
#include "resizer/hfsplus/containers/pointers_pool.h"
#include "resizer/hfsplus/containers/pool.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/hfsplus/containers/alloc_hooks.h"
#include "tests/resizer/hfsplus/containers/counted.h"
#include "tests/resizer/hfsplus/containers/fail_each.h"
#include "tests/resizer/hfsplus/containers/pool_check.h"

namespace alloc_failure_test {

using ContainersTest::Counted;
using resizer::hfsplus::ArrayOfPointers;
using resizer::hfsplus::DataPool;
using resizer::hfsplus::DontFreePointers;
using resizer::hfsplus::MemoryBuffer;
using resizer::hfsplus::TemplateBuffer;

using ContainersTest::FailEachAllocation;

struct Value {
  unsigned int a;
  unsigned short b;
  bool operator==(const Value&) const = default;
};

TEST(OutOfMemory, GrowAddAndSplitLeaveThePoolAsItWas) {
  // Full arrays with and without a spare table slot (after a Clear).
  for (bool spareSlot : {false, true}) {
    SCOPED_TRACE(spareSlot ? "spare table slot" : "table rebuilt");
    DataPool<Value, unsigned short> pool(4);
    std::vector<Value> model;
    auto fill = [&] {
      for (unsigned int v = 0; v < 8; ++v) {
        pool.Add(Value{v, 1});
        model.push_back(Value{v, 1});
      }
    };
    fill();
    if (spareSlot) {
      pool.Add(Value{});
      pool.Clear();
      model.clear();
      fill();
    }
    const auto unchanged = [&] { ContainersTest::CheckPool(pool, model); };
    EXPECT_GT(FailEachAllocation([&] { pool.Split(3, Value{99, 2}); }, unchanged), 0u);
    model.insert(model.begin() + 3, Value{99, 2});
    unchanged();
    pool.Delete(3);
    model.erase(model.begin() + 3);
    EXPECT_GT(FailEachAllocation([&] { pool.Add(Value{100, 3}); }, unchanged), 0u);
    model.push_back(Value{100, 3});
    unchanged();
    pool.Delete(8);
    model.pop_back();
    EXPECT_GT(FailEachAllocation([&] { pool.GrowArray(); }, unchanged), 0u);
  }
}

TEST(OutOfMemory, RelocatedValuesAndPointersSurviveAFailedSplit) {
  Counted::Reset();
  const int liveBefore = Counted::Live();
  {
    DataPool<Counted, unsigned char> pool(2);
    std::vector<int> ids;
    for (int id = 0; id < 6; ++id) {
      pool.Add(Counted(id));
      ids.push_back(id);
    }
    std::vector<Counted> values(3);
    ArrayOfPointers<Counted, unsigned char, DontFreePointers> pointers(1);
    std::vector<Counted*> pointerModel;
    for (Counted& v : values) {
      pointers.Add(&v);
      pointerModel.push_back(&v);
    }
    Counted::Reset();
    const auto unchanged = [&] {
      ASSERT_EQ(pool.Size(), ids.size());
      for (unsigned char i = 0; i < ids.size(); ++i) EXPECT_EQ(pool.At(i).Value(), ids[i]);
      for (int id : ids) EXPECT_EQ(Counted::Destroyed().count(id), 0u) << "value " << id << " was destroyed";
      ContainersTest::CheckPool(pointers.Pointers(), pointerModel);
      EXPECT_EQ(pointers.Count(), pointerModel.size());
    };
    FailEachAllocation([&] { pool.Split(1, Counted(50)); }, unchanged);
    ids.insert(ids.begin() + 1, 50);
    Counted::Reset();  // the copies of 50 that failed attempts made
    unchanged();
    Counted extra;
    FailEachAllocation([&] { pointers.Split(0, &extra); }, unchanged);
    pointerModel.insert(pointerModel.begin(), &extra);
    unchanged();
  }
  EXPECT_EQ(Counted::Live(), liveBefore);
}

TEST(OutOfMemory, ConstructionOfEveryHolderReportsNotEnoughMemory) {
  const auto nothing = [] {};
  EXPECT_GE(FailEachAllocation([] { TemplateBuffer<unsigned int, Value> buffer(64); }, nothing), 2u);
  EXPECT_GE(FailEachAllocation([] { MemoryBuffer buffer(16, 512); }, nothing), 1u);
  EXPECT_GE(FailEachAllocation([] { DataPool<Value, unsigned int> pool(64); }, nothing), 3u);
  EXPECT_GE(FailEachAllocation([] { ArrayOfPointers<Value, unsigned char, DontFreePointers> array(8); }, nothing),
            3u);
}

}  // namespace
