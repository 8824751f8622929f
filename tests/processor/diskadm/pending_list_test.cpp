// The pending list's links and the cursor over it, with items made by a walk
// of scripted queued operations whose durations are their weights.

#include <gtest/gtest.h>

#include <vector>

#include "processor/diskadm/pending_list.h"
#include "tests/processor/diskadm/scripted_engine.h"

namespace pending_list_test {

using DaProcessor::PendingOperationList;
using DaProcessor::PendingOperationList_list;
using Processor::String;

PendingOperationList* Item(unsigned int code) {
  return new PendingOperationList(code, 0, String(u"full"), String(u"short"), String(u"item"));
}

std::vector<unsigned int> Codes(const PendingOperationList_list& list) {
  std::vector<unsigned int> codes;
  for (PendingOperationList* p = list.GetHead(); p; p = p->next) codes.push_back(p->code);
  return codes;
}

TEST(PendingList, ItemsLinkAtBothEndsAndBehindAnyItem) {
  PendingOperationList_list list;
  list.AddLast(nullptr);
  list.AddFirst(nullptr);
  list.AddAfter(nullptr, nullptr);
  EXPECT_EQ(list.GetLen(), 0u);
  EXPECT_EQ(list.GetByOrdinal(1), nullptr);

  PendingOperationList* two = Item(2);
  list.AddLast(two);
  list.AddFirst(Item(1));
  list.AddLast(Item(4));
  list.AddAfter(two, Item(3));
  list.AddAfter(nullptr, Item(0));
  EXPECT_EQ(Codes(list), (std::vector<unsigned int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(list.GetLen(), 5u);
  EXPECT_EQ(list.GetByOrdinal(0), nullptr);
  EXPECT_EQ(list.GetByOrdinal(6), nullptr);
  EXPECT_EQ(list.GetByOrdinal(3), two);
  EXPECT_EQ(two->GetOrdinal(), 3u);
  list.AddAfter(list.GetTail(), Item(5));
  EXPECT_EQ(list.GetTail()->code, 5u);

  String out(u"unchanged");
  EXPECT_EQ(two->GetText(out, true), 5);
  EXPECT_EQ(out, String(u"short"));
  two->GetText(out, false);
  EXPECT_EQ(out, String(u"full"));
}

TEST(PendingList, RemovingWhatIsNoMemberChangesNothing) {
  PendingOperationList_list list;
  PendingOperationList_list other;
  for (unsigned int c = 1; c <= 3; ++c) list.AddLast(Item(c));
  other.AddLast(Item(7));
  other.AddLast(Item(8));

  PendingOperationList* loose = Item(9);
  list.Remove(loose);
  list.Remove(other.GetHead());
  list.Remove(other.GetTail());
  list.Remove(nullptr);
  EXPECT_EQ(Codes(list), (std::vector<unsigned int>{1, 2, 3}));
  EXPECT_EQ(Codes(other), (std::vector<unsigned int>{7, 8}));
  EXPECT_EQ(loose->next, nullptr);
  EXPECT_EQ(loose->previous, nullptr);
  delete loose;

  PendingOperationList* middle = list.GetByOrdinal(2);
  list.Remove(middle);
  EXPECT_EQ(middle->next, nullptr);
  EXPECT_EQ(middle->previous, nullptr);
  EXPECT_EQ(Codes(list), (std::vector<unsigned int>{1, 3}));
  delete middle;
}

// Four queued operations of weights 10, 20, 30 and 40.
class PendingCursor : public ::testing::Test {
 protected:
  void SetUp() override {
    for (unsigned long long d : {10, 20, 30, 40}) {
      diskadm_testing::ScriptedOperation op;
      op.code = prop_delete;
      op.duration = d;
      m_engine.operations.push_back(op);
    }
    PendingOperationList::SetCleanupNeeded(true);
    PendingOperationList::Startup(0, false);
    ASSERT_EQ(PendingOperationList::GetCount(), 4u);
    ASSERT_EQ(PendingOperationList::GetTotalWeight(), 100u);
  }
  void TearDown() override {
    DaProcessor::PendingOperations().Clear();
    PendingOperationList::SetCleanupNeeded(false);
  }
  static void ExpectAt(unsigned int number, unsigned int weightDone) {
    EXPECT_EQ(PendingOperationList::GetCurrentNum(), number);
    EXPECT_EQ(PendingOperationList::GetWeightDone(), weightDone);
    EXPECT_EQ(PendingOperationList::GetCurrent(), DaProcessor::PendingOperations().GetByOrdinal(number));
  }

  diskadm_testing::ScriptedEngine m_engine;
};

TEST_F(PendingCursor, StepsForwardAndBackWithoutWrappingAndAddsTheWeightsItLeaves) {
  ExpectAt(0, 0);
  String out(u"unchanged");
  EXPECT_EQ(PendingOperationList::GetCurrentText(out), 0);
  EXPECT_EQ(PendingOperationList::GetCurrentShortText(out), 0);
  EXPECT_EQ(PendingOperationList::GetCurrentItemText(out), 0);
  EXPECT_EQ(out, String(u"unchanged"));
  EXPECT_EQ(PendingOperationList::GetCurrentCode(), 0u);

  PendingOperationList::SetNext();
  ExpectAt(1, 0);
  EXPECT_EQ(PendingOperationList::GetCurrentCode(), static_cast<unsigned int>(prop_delete));
  PendingOperationList::SetPrev();
  ExpectAt(1, 0);
  for (int i = 0; i < 3; ++i) PendingOperationList::SetNext();
  ExpectAt(4, 60);
  PendingOperationList::SetNext();
  ExpectAt(4, 60);
  PendingOperationList::SetPrev();
  ExpectAt(3, 30);
}

TEST_F(PendingCursor, SetCurrentNumReachesItsItemFromEitherSideAndStopsAtTheCount) {
  struct Case {
    unsigned int from;
    unsigned int to;
    unsigned int reached;
    unsigned int weightDone;
  };
  for (const Case& c : {Case{1, 3, 3, 30}, Case{4, 2, 2, 10}, Case{2, 1, 1, 0}, Case{3, 0, 0, 0}, Case{3, 3, 3, 30},
                        Case{1, 9, 4, 60}, Case{0, 4, 4, 60}}) {
    SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to);
    PendingOperationList::SetCurrentNum(0);
    for (unsigned int i = 0; i < c.from; ++i) PendingOperationList::SetNext();
    PendingOperationList::SetCurrentNum(c.to);
    ExpectAt(c.reached, c.weightDone);
  }
  // A walk may place the cursor itself.
  PendingOperationList::Startup(2, false);
  ExpectAt(2, 10);
}

TEST_F(PendingCursor, ClearingTheListTakesTheCursorOffItsItems) {
  PendingOperationList::SetCurrentNum(2);
  DaProcessor::PendingOperations().Clear();
  EXPECT_EQ(PendingOperationList::GetCurrent(), nullptr);
  EXPECT_EQ(PendingOperationList::GetCurrentNum(), 0u);
}

}  // namespace pending_list_test
