// Who destroys what: owning pointer arrays destroy each object exactly once
// on delete, clear and destruction; borrowing ones never do; a DataPool
// destroys the values it removes, once, however often they were relocated
// between arrays (the element has a virtual member, so it is moved by its
// move constructor and never as bytes).

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "resizer/hfsplus/containers/pointers_pool.h"
#include "resizer/hfsplus/containers/pool.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/hfsplus/containers/counted.h"
#include "tests/resizer/hfsplus/containers/pool_check.h"

namespace ownership_test {

using ContainersTest::Counted;
using resizer::hfsplus::ArrayOfPointers;
using resizer::hfsplus::DataPool;
using resizer::hfsplus::DontFreePointers;
using resizer::hfsplus::FreePointers;

enum class Removal { Delete, Clear, Destroy };

struct OwnershipCase {
  const char* name;
  bool owning;
  Removal removal;
  unsigned char perArray;
};

// Five objects 0..4; the removal takes object 1 (Delete) or all of them.
template <resizer::hfsplus::PointersBehavior B>
void RunPointerCase(const OwnershipCase& c, std::vector<std::unique_ptr<Counted>>& kept) {
  auto array = std::make_unique<ArrayOfPointers<Counted, unsigned char, B>>(c.perArray);
  for (int id = 0; id < 5; ++id) {
    auto* object = new Counted(id);
    if (B == DontFreePointers) kept.emplace_back(object);
    // Insert in the middle too, so pointers travel through the carries.
    if (id == 3)
      array->Split(1, object);
    else
      array->Add(object);
  }
  // Order now: 0, 3, 1, 2, 4.
  if (c.removal == Removal::Delete) {
    array->Delete(1);
    EXPECT_EQ(array->Count(), 4);
    EXPECT_EQ((*array)[1]->Value(), 1);
    EXPECT_INTERNAL((*array)[4], "Internal error: Index of the array item is out of order");
    EXPECT_INTERNAL(array->Delete(4), "Internal error: Index of the array item is out of order");
  } else if (c.removal == Removal::Clear) {
    array->Clear();
    EXPECT_EQ(array->Count(), 0);
    EXPECT_EQ(array->Pointers().ArrayCount(), 1);
    // The cleared array fills again from its first pool array.
    if (B == DontFreePointers) {
      Counted* extra = kept.front().get();
      array->Add(extra);
      EXPECT_EQ((*array)[0], extra);
      array->Clear();
    } else {
      Counted* extra = new Counted(99);
      array->Add(extra);
      EXPECT_EQ((*array)[0], extra);
      array->Clear();
      EXPECT_EQ(Counted::Destroyed()[99], 1);
      Counted::Order().pop_back();
    }
  } else {
    array.reset();
  }
}

TEST(Ownership, PointerArraysDestroyExactlyWhatTheyOwn) {
  const OwnershipCase cases[] = {
      {"owning delete, 1 per array", true, Removal::Delete, 1},
      {"owning delete, 3 per array", true, Removal::Delete, 3},
      {"owning clear, 1 per array", true, Removal::Clear, 1},
      {"owning clear, 3 per array", true, Removal::Clear, 3},
      {"owning destruction, 1 per array", true, Removal::Destroy, 1},
      {"owning destruction, 3 per array", true, Removal::Destroy, 3},
      {"borrowing delete", false, Removal::Delete, 2},
      {"borrowing clear", false, Removal::Clear, 2},
      {"borrowing destruction", false, Removal::Destroy, 2},
  };
  for (const OwnershipCase& c : cases) {
    SCOPED_TRACE(c.name);
    Counted::Reset();
    const int liveBefore = Counted::Live();
    std::vector<std::unique_ptr<Counted>> kept;
    {
      if (c.owning)
        RunPointerCase<FreePointers>(c, kept);
      else
        RunPointerCase<DontFreePointers>(c, kept);
    }
    if (!c.owning) {
      EXPECT_TRUE(Counted::Destroyed().empty());
      for (int id = 0; id < 5; ++id) EXPECT_EQ(kept[static_cast<std::size_t>(id)]->Value(), id);
      kept.clear();
      EXPECT_EQ(Counted::Live(), liveBefore);
      continue;
    }
    if (c.removal == Removal::Delete) {
      // Object 3 went with the delete, the other four with the array.
      EXPECT_EQ(Counted::Order(), (std::vector<int>{3, 0, 1, 2, 4}));
    } else {
      // Clear and destruction free in index order.
      EXPECT_EQ(Counted::Order(), (std::vector<int>{0, 3, 1, 2, 4}));
    }
    for (int id = 0; id < 5; ++id) EXPECT_EQ(Counted::Destroyed()[id], 1) << "object " << id;
    EXPECT_EQ(Counted::Live(), liveBefore);
  }
}

TEST(Ownership, DataPoolDestroysEachRemovedValueOnce) {
  for (unsigned short perArray : {1, 2, 7}) {
    SCOPED_TRACE(perArray);
    Counted::Reset();
    const int liveBefore = Counted::Live();
    {
      DataPool<Counted, unsigned short> pool(perArray);
      for (int id = 0; id < 20; ++id) {
        if (id % 3 == 1)
          pool.Split(0, Counted(id));
        else
          pool.Add(Counted(id));
      }
      Counted::Reset();  // the temporaries above were destroyed as live values
      const int front = pool.At(0).Value();
      pool.Delete(0);
      EXPECT_EQ(Counted::Order(), std::vector<int>{front});
      const int middle = pool.At(9).Value();
      pool.Delete(9);
      EXPECT_EQ(Counted::Order(), (std::vector<int>{front, middle}));
      std::vector<int> remaining;
      for (unsigned short i = 0; i < pool.Size(); ++i) remaining.push_back(pool.At(i).Value());
      Counted::Reset();
      pool.Clear();
      EXPECT_EQ(Counted::Order(), remaining);  // array 0 first, each in slot order
      for (int id = 100; id < 105; ++id) pool.Add(Counted(id));
      Counted::Reset();
    }
    EXPECT_EQ(Counted::Order(), (std::vector<int>{100, 101, 102, 103, 104}));
    EXPECT_EQ(Counted::Live(), liveBefore);
  }
}

}  // namespace
