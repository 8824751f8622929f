#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "processor/error.h"
#include "processor/gc.h"
#include "processor/refs.h"
#include "test_objects.h"

namespace memberref_gc_test {

using Processor::AutoRef;
using Processor::GC;
using Processor::MemberRef;
using ProcessorTest::Counts;
using ProcessorTest::IShape;
using ProcessorTest::ISquare;
using ProcessorTest::Square;

// An object that holds another only through a member reference (as a proxy
// holds the location it opened).
class Proxy : public Processor::InterfaceImpl<Proxy, IShape> {
 public:
  explicit Proxy(Counts& counts) : m_counts(counts), m_target(this) { ++m_counts.constructed; }
  ~Proxy() override { ++m_counts.destroyed; }
  int Sides() const override { return m_target->Sides(); }
  void Open(Counts& targetCounts) { m_target._Reset(new Square(targetCounts, 9)); }
  MemberRef<ISquare, 5>& Target() { return m_target; }

 private:
  Counts& m_counts;
  MemberRef<ISquare, 5> m_target;
};

TEST(MemberRef, TargetStoredOnlyInAMemberReferenceLivesAsLongAsItsHolder) {
  Counts proxies, squares;
  {
    AutoRef<Proxy> proxy(new Proxy(proxies));
    proxy->Open(squares);
    EXPECT_EQ(squares.Alive(), 1);
    EXPECT_EQ(proxy->Sides(), 4);
    AutoRef<ISquare> seen = proxy->Target()._MemberRefToAutoRef();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->Edge(), 9);
    EXPECT_EQ(seen->GetRefCount(), 2u);
  }
  EXPECT_EQ(proxies.Alive(), 0);
  EXPECT_EQ(squares.Alive(), 0);
  EXPECT_EQ(squares.constructed.load(), 1);
}

TEST(MemberRef, ResetRetargetsOrClears) {
  Counts counts;
  MemberRef<ISquare, 5> ref;
  EXPECT_TRUE(ref.IsEmpty());
  EXPECT_FALSE(ref._MemberRefToAutoRef());

  ref._Reset(new Square(counts, 1));
  ref = new Square(counts, 2);  // the first one goes
  EXPECT_EQ(counts.Alive(), 1);
  EXPECT_EQ(ref->Edge(), 2);
  MemberRef<ISquare, 5> copy = ref;
  EXPECT_EQ(copy._MemberRefToAutoRef().get(), ref._MemberRefToAutoRef().get());

  ref._Reset(nullptr);
  EXPECT_FALSE(ref._MemberRefToAutoRef());
  EXPECT_EQ(counts.Alive(), 1);  // still held by the copy
  copy._ResetMember();
  EXPECT_EQ(counts.Alive(), 0);

  try {
    (void)ref->Edge();
    FAIL() << "no exception";
  } catch (const Processor::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x10001u);
  }
}

// Nodes that point at each other through member references of three
// priorities.
class Node : public Processor::InterfaceImpl<Node, IShape> {
 public:
  Node(Counts& counts, std::vector<std::string>* order, std::string name)
      : m_counts(counts), m_order(order), m_name(std::move(name)) {
    ++m_counts.constructed;
  }
  ~Node() override {
    if (m_order) m_order->push_back(m_name);
    ++m_counts.destroyed;
  }
  int Sides() const override { return 0; }

 private:
  Counts& m_counts;
  std::vector<std::string>* m_order;
  std::string m_name;

 public:
  MemberRef<IShape, 5> m_next{this};
  MemberRef<IShape, 3> m_low{this};
  MemberRef<IShape, 7> m_high{this};
};

TEST(GC, CycleThroughMemberReferencesIsCollectedByDetach) {
  // Cycles an earlier test of the process left go first: the count below
  // is of this test's objects.
  GC::Detach();
  Counts counts;
  const long before = Processor::RefObject::GetLiveObjectCount();
  {
    AutoRef<Node> a(new Node(counts, nullptr, "a"));
    AutoRef<Node> b(new Node(counts, nullptr, "b"));
    a->m_next._Reset(b.get());
    b->m_next._Reset(a.get());
  }
  // Each keeps the other: the cycle outlives every outside reference.
  EXPECT_EQ(counts.Alive(), 2);
  EXPECT_EQ(Processor::RefObject::GetLiveObjectCount(), before + 2);

  GC::Detach();
  EXPECT_EQ(counts.Alive(), 0);
  EXPECT_EQ(Processor::RefObject::GetLiveObjectCount(), before);
  EXPECT_FALSE(GC::IsAttached());
}

TEST(GC, DetachResetsLowerPriorityNumbersFirst) {
  Counts counts;
  std::vector<std::string> order;
  {
    AutoRef<Node> holder(new Node(counts, &order, "holder"));
    holder->m_high._Reset(new Node(counts, &order, "p7"));
    holder->m_next._Reset(new Node(counts, &order, "p5"));
    holder->m_low._Reset(new Node(counts, &order, "p3"));
    GC::Detach();
    EXPECT_EQ(order, (std::vector<std::string>{"p3", "p5", "p7"}));
    EXPECT_EQ(counts.Alive(), 1);  // the holder itself is held from outside
  }
  EXPECT_EQ(counts.Alive(), 0);
}

TEST(GC, AttachTwiceChangesNothingAndAllocationAttaches) {
  GC::Detach();
  EXPECT_FALSE(GC::IsAttached());
  GC::Attach();
  GC::Attach();
  EXPECT_TRUE(GC::IsAttached());
  Counts counts;
  AutoRef<ISquare> keep(new Square(counts, 1));
  GC::Detach();
  EXPECT_FALSE(GC::IsAttached());
  EXPECT_EQ(counts.Alive(), 1);  // plain references are not touched
  AutoRef<ISquare> other(new Square(counts, 2));
  EXPECT_TRUE(GC::IsAttached());
}

TEST(MemberRef, ConcurrentReadersAndWritersSeeLiveTargetsOnly) {
  Counts counts;
  {
    MemberRef<ISquare, 5> shared;
    shared._Reset(new Square(counts, 1));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        while (!stop.load()) {
          AutoRef<ISquare> s = shared._MemberRefToAutoRef();
          if (s && s->Sides() != 4) std::abort();
        }
      });
    }
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) shared._Reset((i + t) % 5 ? new Square(counts, i) : nullptr);
      });
    }
    for (std::size_t i = 4; i < threads.size(); ++i) threads[i].join();
    stop = true;
    for (int t = 0; t < 4; ++t) threads[t].join();
  }
  EXPECT_EQ(counts.Alive(), 0);
  EXPECT_EQ(counts.constructed.load(), counts.destroyed.load());
}

}  // namespace

namespace memberref_gc_test {

using Processor::WeakRef;

TEST(WeakRef, YieldsTheTargetWhileItLivesAndNothingAfter) {
  Counts counts;
  WeakRef<ISquare> weak;
  EXPECT_TRUE(weak.Expired());
  {
    AutoRef<ISquare> strong(new Square(counts, 6));
    weak = strong.get();
    WeakRef<ISquare> copy = weak;
    AutoRef<ISquare> locked = copy.Lock();
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->Edge(), 6);
    EXPECT_EQ(strong->GetRefCount(), 2u);
  }
  // The weak reference did not keep it.
  EXPECT_EQ(counts.Alive(), 0);
  EXPECT_TRUE(weak.Expired());
  EXPECT_FALSE(weak.Lock());
}

TEST(WeakRef, PromotionRacingTheLastReleaseNeverRevives) {
  Counts counts;
  for (int round = 0; round < 200; ++round) {
    AutoRef<ISquare> strong(new Square(counts, round));
    WeakRef<ISquare> weak(strong);
    std::atomic<bool> go{false};
    std::thread promoter([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) {
        AutoRef<ISquare> s = weak.Lock();
        if (s && s->Sides() != 4) std::abort();
      }
    });
    go = true;
    strong.Reset();
    promoter.join();
    EXPECT_FALSE(weak.Lock());
  }
  EXPECT_EQ(counts.Alive(), 0);
}

}  // namespace
