// The history of recorded writes, undo and redo by marks, the state stack
// and the filtering of consistency blocks, through the list operations and
// through the property interface that records into them.

#include "da_api/history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "da_api/context.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_interface.h"
#include "da_api/file_op_list.h"
#include "da_api/progress.h"
#include "fdisk/fs_state.h"
#include "fdisk/holder.h"
#include "testing/host_driver.h"

namespace history_test {

using Entry = std::pair<unsigned int, unsigned long long>;

std::vector<Entry> Items() {
  std::vector<Entry> out;
  for (history_item* i = GetHistory().GetFirst(); i; i = i->GetNext()) out.emplace_back(i->property, i->value);
  return out;
}

// The 1-based place of the redo position, 0 when nothing is undone.
unsigned int RedoPlace() {
  unsigned int n = 1;
  for (history_item* i = GetHistory().GetFirst(); i; i = i->GetNext(), ++n)
    if (i == GetRedoPosition()) return n;
  return 0;
}

class HistoryTest : public ::testing::Test {
 protected:
  // History on (0x100), no local computer (0x200).
  void SetUp() override { DaStartup(0x1310); }
  void TearDown() override { DaCleanup(); }
};

TEST_F(HistoryTest, ARepeatedAttributeWriteOnTheSameObjectReplacesTheEarlierOne) {
  struct Case {
    const char* what;
    da_property selector;
    da_property write;
    bool mark;
  };
  for (const Case& c : {Case{"label after op_mark", prop_id, prop_label, true},
                        Case{"hidden without a mark", prop_id, prop_hidden, false},
                        Case{"lba_flag by disk", prop_cur_disk, prop_lba_flag, true}}) {
    ClearHistory();
    const bool label = c.write == prop_label;
    auto value = [label](const char* text) {
      return label ? reinterpret_cast<unsigned long long>(CloneStr(Common::Utf8ToWString(text).c_str())) : 1ull;
    };
    history_item::Store(c.selector, 5);
    history_item::Store(c.write, value("first"));
    if (c.mark) history_item::Store(prop_op_mark, 0);
    history_item::Store(c.selector, 5);
    const unsigned long long second = value("second");
    history_item::Store(c.write, second);
    EXPECT_EQ(Items(), (std::vector<Entry>{{c.selector, 5}, {c.write, second}})) << c.what;
  }
  // Another object, or another property in between, keeps both writes.
  ClearHistory();
  history_item::Store(prop_id, 5);
  history_item::Store(prop_hidden, 1);
  history_item::Store(prop_id, 6);
  history_item::Store(prop_hidden, 1);
  EXPECT_EQ(GetHistory().GetLen(), 4u);
}

TEST_F(HistoryTest, UndoAndRedoMoveOverMarks) {
  // Nine items with marks at 3 and 7.
  for (unsigned int n = 1; n <= 9; ++n) history_item::Store(n == 3 || n == 7 ? prop_op_mark : prop_user_property, n);
  EXPECT_TRUE(DaIsUndoLocked(true));
  EXPECT_FALSE(DaIsUndoLocked(false));
  EXPECT_EQ(DaGetUndoValue(false, 0), 7u);
  EXPECT_EQ(DaGetUndoValue(false, 1), 3u);

  struct Step {
    bool redo;
    unsigned int n;
    unsigned int place;
  };
  // From nothing undone: Undo(0) -> 7, Undo(0) -> 3, Undo(1) nothing,
  // Redo(0) -> 7, Redo(0) -> everything redone.
  for (const Step& s : {Step{false, 0, 7}, Step{false, 0, 3}, Step{false, 1, 3}, Step{true, 0, 7},
                        Step{true, 0, 0}}) {
    if (s.redo)
      history_item::Redo(s.n);
    else
      history_item::Undo(s.n);
    EXPECT_EQ(RedoPlace(), s.place) << (s.redo ? "redo " : "undo ") << s.n;
  }
  history_item::Undo(1);
  EXPECT_EQ(RedoPlace(), 3u);
  EXPECT_FALSE(DaIsUndoLocked(true));
  EXPECT_TRUE(DaIsUndoLocked(false));  // no mark before item 3
  EXPECT_EQ(DaGetUndoValue(true, 0), 3u);
  EXPECT_EQ(DaGetUndoValue(true, 1), 7u);

  // A new recorded write drops everything undone first.
  DaSetProperty(prop_op_mark, 42);
  EXPECT_EQ(GetHistory().GetLen(), 3u);
  EXPECT_EQ(RedoPlace(), 0u);
  EXPECT_EQ(Items().back(), (Entry{prop_op_mark, 42}));
}

TEST_F(HistoryTest, FilteringDropsConsistencyBlocksEvenAnUnclosedOne) {
  history_item::Store(prop_op_mark, 1);
  history_item::Store(prop_consistency, 1);
  history_item::Store(prop_full_begin, 2048);
  history_item::Store(prop_consistency, 0);
  history_item::Store(prop_op_mark, 2);
  history_item::Store(prop_consistency, 2);
  history_item::Store(prop_op_mark, 3);
  history_item::Store(prop_op_mark, 4);
  FilterHistory();
  EXPECT_EQ(Items(), (std::vector<Entry>{{prop_op_mark, 1}, {prop_op_mark, 2}}));
  EXPECT_EQ(GetCurrentHistoryItem(), nullptr);
}

TEST_F(HistoryTest, AConsistencyBlockGoesBeforeTheItemBeingExecuted) {
  history_item::Store(prop_op_mark, 1);
  history_item::Store(prop_op_mark, 2);
  SetCurrentHistoryItem(GetHistory().GetLast());
  // Nothing is being set up: the short block.
  StoreConsistency(false);
  SetCurrentHistoryItem(nullptr);
  EXPECT_EQ(Items(), (std::vector<Entry>{{prop_op_mark, 1},
                                         {prop_consistency, 1},
                                         {prop_is_context_filled, 0},
                                         {prop_consistency, 0},
                                         {prop_op_mark, 2}}));
}

TEST_F(HistoryTest, TheStackRestoresEntriesAndMarks) {
  stack_item_list& stack = GetStateStack();
  bool unrecorded = false;
  // Pop(194) without a mark pops every entry and reports nothing left.
  stack_item::Push(prop_tmp, unrecorded);
  EXPECT_TRUE(unrecorded);
  stack_item::Push(prop_easy_vol_show, unrecorded);
  EXPECT_FALSE(unrecorded);
  EXPECT_EQ(stack.GetLen(), 2u);
  EXPECT_FALSE(stack_item::Pop(prop_stack_mark, unrecorded));
  EXPECT_TRUE(stack.IsEmpty());
  // Pop(0) with a mark on top removes only the mark.
  stack_item::Push(prop_tmp, unrecorded);
  stack_item::Push(prop_stack_mark, unrecorded);
  EXPECT_TRUE(stack_item::Pop(static_cast<da_property>(0), unrecorded));
  EXPECT_EQ(stack.GetLen(), 1u);
  // The property write answers 14 once nothing is left.
  DaSetProperty(prop_pop, 0);
  EXPECT_EQ(DaGetProperty(prop_error), 0u);
  DaSetProperty(prop_pop, 0);
  EXPECT_EQ(DaGetProperty(prop_error), 14u);
  // push and pop of a switch stay out of the history; of another property
  // they are recorded as the push and the pop.
  const unsigned int before = GetHistory().GetLen();
  DaSetProperty(prop_push, prop_tmp);
  DaSetProperty(prop_pop, 0);
  EXPECT_EQ(GetHistory().GetLen(), before);
  DaSetProperty(prop_push, prop_easy_vol_show);
  DaSetProperty(prop_pop, 0);
  ASSERT_EQ(GetHistory().GetLen(), before + 2);
  EXPECT_EQ(GetHistory().GetLast()->property, prop_pop);
}

TEST_F(HistoryTest, APushedLabelOutlivesTheViewItWasReadFrom) {
  Testing::HostDriver host;
  const std::string image = host.MakeMbrImage("label.img");
  ASSERT_NE(host.OpenEmulatedByProperty({image}), 0u);
  DaSetProperty(prop_disk_next, 0);
  DaSetProperty(prop_current, 1);
  auto* h = reinterpret_cast<holder*>(DaGetProperty(prop_holder));
  ASSERT_NE(h, nullptr);
  auto view = std::make_shared<virt_fs>();
  const Common::WString text = Common::Utf8ToWString("BEFORE");
  std::copy(text.begin(), text.end(), view->VolumeLabel);
  SetVirtFs(h, view);
  bool unrecorded = true;
  stack_item::Push(prop_label, unrecorded);
  EXPECT_FALSE(unrecorded);
  // The view goes before the pop.
  SetVirtFs(h, nullptr);
  view.reset();
  const stack_item* top = GetStateStack().GetFirst();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(Common::WString(reinterpret_cast<const unsigned short*>(top->value)), text);
  GetStateStack().Clear();
}

}  // namespace
