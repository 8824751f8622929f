#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "processor/error.h"
#include "processor/refs.h"
#include "test_objects.h"

namespace refobject_test {

using Processor::AutoRef;
using Processor::ResultRef;
using ProcessorTest::Counts;
using ProcessorTest::IColored;
using ProcessorTest::IShape;
using ProcessorTest::ISquare;
using ProcessorTest::Square;

ResultRef<ISquare> MakeSquare(Counts& counts, int edge) {
  return ResultRef<ISquare>(new Square(counts, edge));
}

TEST(RefObject, ObjectBehindCopiesMovesConversionsAndCastsIsDestroyedOnce) {
  Counts counts;
  {
    ResultRef<ISquare> made = MakeSquare(counts, 3);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->GetRefCount(), 1u);

    AutoRef<ISquare> copy = made;                    // copy
    AutoRef<ISquare> moved = std::move(copy);        // move
    EXPECT_FALSE(copy);
    AutoRef<IShape> base = moved;                    // base interface
    AutoRef<Processor::Interface> root = base;       // to Interface
    AutoRef<IColored> colored = root.QueryInterface<IColored>();  // id cast
    ASSERT_TRUE(colored);
    EXPECT_EQ(colored->Color(), 7);
    AutoRef<ISquare> back = colored.QueryInterface<ISquare>();
    ASSERT_TRUE(back);
    EXPECT_EQ(back.get(), made.get());
    EXPECT_EQ(back->Edge(), 3);
    EXPECT_EQ(made->GetRefCount(), 6u);

    AutoRef<IShape> assigned;
    assigned = base;
    const AutoRef<IShape>& same = assigned;
    assigned = same;  // self-assignment keeps the count
    assigned = nullptr;
    EXPECT_EQ(made->GetRefCount(), 6u);
    EXPECT_EQ(counts.destroyed.load(), 0);
  }
  EXPECT_EQ(counts.constructed.load(), 1);
  EXPECT_EQ(counts.destroyed.load(), 1);
}

TEST(RefObject, AdoptAndDetachHandOverTheCount) {
  Counts counts;
  AutoRef<ISquare> a(new Square(counts, 1));
  ISquare* raw = a.Detach();
  EXPECT_FALSE(a);
  EXPECT_EQ(raw->GetRefCount(), 1u);
  {
    AutoRef<ISquare> b = AutoRef<ISquare>::Adopt(raw);
    EXPECT_EQ(b->GetRefCount(), 1u);
  }
  EXPECT_EQ(counts.destroyed.load(), 1);
}

TEST(RefObject, FailedAllocationYieldsNullWithoutConstruction) {
  Counts counts;
  Processor::RefObject::_FailNextAllocations(1);
  Square* s = new Square(counts, 1);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(counts.constructed.load(), 0);
  AutoRef<ISquare> next = Processor::MakeRef<Square>(counts, 2);
  // The failure was used up: the next allocation works.
  EXPECT_TRUE(next);
  EXPECT_EQ(counts.constructed.load(), 1);
}

struct ThrowingSquare : Square {
  ThrowingSquare(Counts& counts) : Square(counts, 1) { throw 42; }
};

TEST(RefObject, ThrowingConstructorFreesTheMemory) {
  Counts counts;
  const long before = Processor::RefObject::GetLiveObjectCount();
  EXPECT_THROW((void)new ThrowingSquare(counts), int);
  // The base part was built and destroyed again; ASan reports a leak if the
  // memory stays.
  EXPECT_EQ(counts.Alive(), 0);
  EXPECT_EQ(Processor::RefObject::GetLiveObjectCount(), before);
}

TEST(RefObject, EmptyReferenceRaisesNullReferenceOnUse) {
  AutoRef<IShape> empty;
  try {
    (void)empty->Sides();
    FAIL() << "no exception";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x10001u);
  }
}

TEST(RefObject, TryAddRefNeverRevivesAnUnreferencedObject) {
  Counts counts;
  AutoRef<ISquare> a(new Square(counts, 1));
  EXPECT_TRUE(a->TryAddRef());
  a->Release();
  Square* fresh = new Square(counts, 2);  // count 0: nobody owns it yet
  EXPECT_FALSE(static_cast<Processor::RefObject*>(fresh)->TryAddRef());
  AutoRef<Square> owner(fresh);
  EXPECT_EQ(fresh->GetRefCount(), 1u);
}

TEST(RefObject, SixteenThreadsTakingAndDroppingReferences) {
  Counts counts;
  AutoRef<ISquare> shared(new Square(counts, 5));
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 2000; ++i) {
        AutoRef<ISquare> local = shared;
        AutoRef<IColored> colored = local.QueryInterface<IColored>();
        AutoRef<IShape> base = local;
        if (!colored || base->Sides() != 4) std::abort();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared->GetRefCount(), 1u);
  shared.Reset();
  EXPECT_EQ(counts.constructed.load(), 1);
  EXPECT_EQ(counts.destroyed.load(), 1);
}

}  // namespace
