// The walk of queued operations over a scripted engine: the weights, the
// total in the titles, the texts read from a slot, user operations, the
// engine's modes and selection after the walk (also when the formatter
// throws), and the sections and registry it stands on.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "fdisk/vol_location.h"
#include "processor/diskadm/current_section.h"
#include "processor/diskadm/pending_list.h"
#include "processor/diskadm/user_operation.h"
#include "processor/message_format.h"
#include "tests/processor/diskadm/scripted_engine.h"

namespace walk_test {

using DaProcessor::PendingOperationList;
using diskadm_testing::ScriptedEngine;
using diskadm_testing::ScriptedOperation;
using Processor::String;

std::string Utf8(const String& s) { return s.ToUtf8(); }

class Walk : public ::testing::Test {
 protected:
  void SetUp() override { PendingOperationList::SetCleanupNeeded(true); }
  void TearDown() override {
    DaProcessor::PendingOperations().Clear();
    PendingOperationList::SetCleanupNeeded(false);
    PendingOperationList::SetTotalAddon(0);
  }
  void Queue(unsigned int code, unsigned long long duration) {
    ScriptedOperation op;
    op.code = code;
    op.duration = duration;
    m_engine.operations.push_back(op);
  }
  std::vector<unsigned int> Weights() const {
    std::vector<unsigned int> w;
    for (auto* p = DaProcessor::PendingOperations().GetHead(); p; p = p->next) w.push_back(p->weight);
    return w;
  }
  const PendingOperationList& ItemAt(unsigned int n) const {
    return *DaProcessor::PendingOperations().GetByOrdinal(n);
  }

  ScriptedEngine m_engine;
};

TEST_F(Walk, WeightsAreTheDurationsOrTheirThousandths) {
  struct Case {
    std::vector<unsigned long long> durations;
    std::vector<unsigned int> weights;
    unsigned int total;
  };
  for (const Case& c : {Case{{600, 300, 300}, {600, 300, 300}, 1200}, Case{{6000, 3000, 3000}, {500, 250, 250}, 1000},
                        Case{{1000}, {1000}, 1000}, Case{{5, 20000}, {0, 1000}, 1000}, Case{{}, {}, 0}}) {
    m_engine.operations.clear();
    for (unsigned long long d : c.durations) Queue(prop_delete, d);
    PendingOperationList::Startup(0, false);
    EXPECT_EQ(Weights(), c.weights);
    EXPECT_EQ(PendingOperationList::GetTotalWeight(), c.total);
    EXPECT_EQ(PendingOperationList::GetCount(), c.durations.size());
    EXPECT_EQ(PendingOperationList::GetCurrentNum(), 0u);
  }
}

TEST_F(Walk, TheTitlesCountTheAddonWhichTheWalkThenResets) {
  for (int i = 0; i < 3; ++i) Queue(prop_delete, 10);
  PendingOperationList::SetTotalAddon(2);
  PendingOperationList::Startup(0, false);
  for (unsigned int n = 1; n <= 3; ++n) {
    const std::string full = Utf8(ItemAt(n).fullText);
    EXPECT_NE(full.find("Operation " + std::to_string(n) + " of 5"), std::string::npos) << full;
    EXPECT_EQ(full.find("%??"), std::string::npos);
  }
  EXPECT_EQ(PendingOperationList::GetTotalAddon(), 0u);
  // A label that holds the stand-in's characters keeps them.
  m_engine.operations.clear();
  Queue(prop_label, 10);
  String label(u"50%??");
  m_engine.operations[0].slots[1] = {{prop_label, reinterpret_cast<unsigned long long>(label.GetTerminatedBuffer())},
                                     {prop_fs, 10}};
  PendingOperationList::Startup(0, false);
  EXPECT_NE(Utf8(ItemAt(1).fullText).find("New volume label:\t<indent value=10>50%?\?</indent>"), std::string::npos)
      << Utf8(ItemAt(1).fullText);
  m_engine.operations.clear();
  for (int i = 0; i < 3; ++i) Queue(prop_delete, 10);
  PendingOperationList::Startup(0, false);
  // Without the cleanup flag a walk appends to what is there, and its total
  // is its own count.
  PendingOperationList::SetCleanupNeeded(false);
  PendingOperationList::Startup(0, false);
  EXPECT_EQ(DaProcessor::PendingOperations().GetLen(), 6u);
  EXPECT_NE(Utf8(ItemAt(6).fullText).find("Operation 3 of 3"), std::string::npos);
}

TEST_F(Walk, DiskTextsListEveryDiskOfAVolumeAndLettersOutsideCToZShowADash) {
  // Handles 11 and 12 are disks 1 and 2; a location without a handle keeps
  // its own number, and 0 shows as "?".
  std::vector<vol_location> spread(3);
  spread[0].diskId = 11;
  spread[1].diskId = 12;
  spread[2].platformDiskNumber = 0;
  std::vector<vol_location> byNumber(1);
  byNumber[0].platformDiskNumber = 7;
  m_engine.diskNumbers = {{11, 1}, {12, 2}, {5, 4}};
  struct Case {
    unsigned long long count;
    const vol_location* locations;
    unsigned long long letter;
    const char* disk;
    const char* letterText;
  };
  for (const Case& c : {Case{3, spread.data(), 'A', "1, 2, ?", "-"}, Case{1, byNumber.data(), '*', "7", "-"},
                        Case{0, nullptr, 'D', "*", "D:"}, Case{2, nullptr, 'Z', "*", "Z:"}}) {
    m_engine.operations.clear();
    ScriptedOperation op;
    op.code = prop_letter;
    for (auto& slot : op.slots) {
      slot = {{prop_disk, 5},
              {prop_id, 33},
              {prop_fs, 10},
              {prop_vol_location_cnt, c.count},
              {prop_vol_locations, reinterpret_cast<unsigned long long>(c.locations)},
              {prop_letter, c.letter},
              {prop_type, 7}};
    }
    m_engine.operations.push_back(op);
    PendingOperationList::Startup(0, false);
    const std::string full = Utf8(ItemAt(1).fullText);
    EXPECT_NE(full.find(std::string("Hard disk:\t<indent value=10>") + c.disk + "</indent>"), std::string::npos)
        << full;
    EXPECT_NE(full.find(std::string("Drive letter:\t<indent value=10>") + c.letterText + "</indent>"),
              std::string::npos)
        << full;
  }
}

class NamedOperation : public DaProcessor::UserOperation {
 public:
  NamedOperation(const char16_t* name, const char16_t* shortName) : m_name(name), m_short(shortName) {}
  unsigned int GetProgressValue() override { return 0; }
  int GetOperationName(String& name) override {
    name = String(m_name);
    return name.length();
  }
  int GetShortOperationName(String& name) const override {
    name = String(m_short);
    return name.length();
  }
  bool Commit() override { return true; }

 private:
  const char16_t* m_name;
  const char16_t* m_short;
};

TEST_F(Walk, AUserOperationShowsItsOwnNameAndStaysOutOfTheTotalDuration) {
  auto* named = new NamedOperation(u"Backing up files", u"");
  ScriptedOperation user;
  user.code = prop_user_property;
  user.duration = 8000;
  user.slots[1] = {{prop_user_property, named->GetNumber()}};
  m_engine.operations.push_back(user);
  Queue(prop_delete, 2000);
  PendingOperationList::Startup(0, false);
  // The total is 2,000 without the user operation: divisor 2.
  EXPECT_EQ(Weights(), (std::vector<unsigned int>{4000, 1000}));
  const PendingOperationList& item = ItemAt(1);
  EXPECT_EQ(item.code, static_cast<unsigned int>(prop_user_property));
  EXPECT_TRUE(item.shortText.isEmpty());
  EXPECT_TRUE(item.itemText.isEmpty());
  EXPECT_EQ(Utf8(item.fullText),
            "Operation 1 of 2<endl/><tabpoint value=30><bold>Backing up files<endl/></bold>");
  delete named;
  // With no operation registered under the number the name is empty.
  PendingOperationList::Startup(0, false);
  EXPECT_EQ(Utf8(ItemAt(1).fullText), "Operation 1 of 2<endl/><tabpoint value=30><bold><endl/></bold>");
}

// A formatter that fails on its n-th call.
class FailingFormat : public Processor::MessageFormat {
 public:
  static int& CallsLeft() {
    static int left = 0;
    return left;
  }
  static Processor::MessageFormat* Create() { return new FailingFormat; }
  int Format(String& out, const String& pattern, const Processor::Variant* args, int count) override {
    if (--CallsLeft() == 0) throw Common::Error(0, 0x10424);
    return m_real->Format(out, pattern, args, count);
  }
  int Format(unsigned short* buffer, unsigned long capacity, const unsigned short* pattern,
             unsigned long patternLength, const Processor::Variant* args, int count) override {
    return m_real->Format(buffer, capacity, pattern, patternLength, args, count);
  }

 private:
  std::unique_ptr<Processor::MessageFormat> m_real{Processor::CreateMessageFormat()};
};

TEST_F(Walk, TheEngineLeavesListingWithItsSwitchesAndSelectionWhateverTheWalkMeets) {
  for (unsigned long long d : {10, 20, 30}) {
    ScriptedOperation op;
    op.code = prop_delete;
    op.duration = d;
    for (auto& slot : op.slots) slot = {{prop_disk, 900 + d}};
    m_engine.operations.push_back(op);
  }
  m_engine.values = {{prop_no_relock, 1}, {prop_computer, 77}, {prop_cur_disk, 5}, {prop_holder, 0xABC}};
  const auto before = m_engine.values;
  const auto check = [&](const char* what) {
    SCOPED_TRACE(what);
    for (da_property p : {prop_no_relock, prop_computer, prop_cur_disk, prop_holder})
      EXPECT_EQ(m_engine.Value(p), before.at(p)) << p;
    EXPECT_EQ(m_engine.Value(prop_op_mode), 0u);
    EXPECT_EQ(m_engine.Value(prop_backup_op_mode), 0u);
    EXPECT_TRUE(m_engine.stack.empty());
    EXPECT_EQ(PendingOperationList::GetTotalAddon(), 0u);
  };
  PendingOperationList::Startup(0, false);
  check("plain walk");
  // A backup walk lists through its own mode and leaves no_relock alone.
  m_engine.writes.clear();
  PendingOperationList::Startup(0, true);
  check("backup walk");
  for (const auto& [p, v] : m_engine.writes) EXPECT_NE(p, prop_no_relock);

  // The second operation's formatting fails: the error reaches the caller,
  // and the engine is out of listing all the same.
  const auto previous = DaProcessor::SetWalkMessageFormatFactory(&FailingFormat::Create);
  FailingFormat::CallsLeft() = 3;
  PendingOperationList::SetTotalAddon(4);
  EXPECT_THROW(PendingOperationList::Startup(0, false), Common::Error);
  DaProcessor::SetWalkMessageFormatFactory(previous);
  check("failed walk");
}

TEST(Sections, SaveTheSelectionInTheirOrderAndNestOnPlainAndArchiveComputers) {
  const std::vector<da_property> plain = {prop_stack_mark, prop_computer,  prop_cur_disk,     prop_sort_disk,
                                          prop_holder,     prop_original, prop_sort_numbers, prop_sort_letters};
  for (bool archive : {false, true}) {
    SCOPED_TRACE(archive ? "archive computer" : "plain computer");
    ScriptedEngine engine;
    engine.values = {{prop_computer_archive, archive}, {prop_computer, 1}, {prop_cur_disk, 10},
                     {prop_holder, 100},               {prop_archive_pit_cur, 2}};
    {
      DaProcessor::CurrentSection outer;
      std::vector<da_property> pushed;
      for (const auto& [p, v] : engine.writes) {
        EXPECT_EQ(p, prop_push);
        pushed.push_back(static_cast<da_property>(v));
      }
      std::vector<da_property> want = plain;
      if (archive) want.insert(want.begin() + 1, prop_archive_pit_cur);
      EXPECT_EQ(pushed, want);
      engine.values[prop_cur_disk] = 20;
      engine.values[prop_archive_pit_cur] = 3;
      {
        DaProcessor::CurrentSection inner;
        engine.values[prop_cur_disk] = 30;
        engine.values[prop_holder] = 300;
        engine.values[prop_archive_pit_cur] = 4;
      }
      EXPECT_EQ(engine.Value(prop_cur_disk), 20u);
      EXPECT_EQ(engine.Value(prop_holder), 100u);
      EXPECT_EQ(engine.Value(prop_archive_pit_cur), archive ? 3u : 4u);
    }
    EXPECT_EQ(engine.Value(prop_cur_disk), 10u);
    EXPECT_EQ(engine.Value(prop_archive_pit_cur), archive ? 2u : 4u);
    EXPECT_TRUE(engine.stack.empty());
    EXPECT_EQ(engine.writes.back(), (std::pair<da_property, unsigned long long>{prop_pop, prop_stack_mark}));
  }
}

// The engine builds its holders anew when it lists its queue, and the
// saved address then selects nothing: the section selects the same holder
// again, by id or by its first sector, outside the history.
TEST(Sections, AHolderTheEngineBuiltAnewIsSelectedAgain) {
  for (unsigned long long id : {42ull, 0ull}) {
    SCOPED_TRACE(id);
    ScriptedEngine engine;
    engine.values = {{prop_holder, 0x1000}, {prop_id, id}, {prop_begin, 2048}, {prop_tmp, 0}};
    {
      DaProcessor::CurrentSection section;
      engine.writes.clear();
      // What a pop of the stale address leaves.
      engine.stack[4].second = 0;
    }
    const std::vector<std::pair<da_property, unsigned long long>> want = {
        {prop_pop, prop_stack_mark},
        {prop_push, prop_tmp},
        {prop_tmp, 1},
        id ? std::pair<da_property, unsigned long long>{prop_id, 42} : std::pair<da_property, unsigned long long>{prop_find_interior, 2048},
        {prop_pop, prop_tmp}};
    EXPECT_EQ(engine.writes, want);
    EXPECT_EQ(engine.Value(prop_tmp), 0u);
  }
  // A holder the pop brought back is left alone.
  ScriptedEngine engine;
  engine.values = {{prop_holder, 0x1000}, {prop_id, 42}};
  { DaProcessor::CurrentSection section; engine.writes.clear(); }
  EXPECT_EQ(engine.writes.size(), 1u);
}

TEST(Sections, DoneOperationFlushesAndUnlocks) {
  ScriptedEngine engine;
  DaProcessor::DoneOperation();
  EXPECT_EQ(engine.writes, (std::vector<std::pair<da_property, unsigned long long>>{
                               {prop_flush, 0}, {prop_lock, 0}, {prop_lock_part_struc, 0}}));
}

TEST(UserOperations, NumbersAreReusedAndSaveQueuesTheNumberOutsideTmp) {
  ScriptedEngine engine;
  auto* first = new NamedOperation(u"one", u"1");
  auto* second = new NamedOperation(u"two", u"2");
  auto* third = new NamedOperation(u"three", u"3");
  EXPECT_EQ(first->GetNumber(), 1u);
  EXPECT_EQ(second->GetNumber(), 2u);
  EXPECT_EQ(third->GetNumber(), 3u);
  delete second;
  EXPECT_EQ(DaProcessor::UserOperation::Find(2), DaProcessor::UserOperation::List().end());
  auto* again = new NamedOperation(u"again", u"");
  EXPECT_EQ(again->GetNumber(), 2u);
  EXPECT_EQ(*DaProcessor::UserOperation::Find(2), again);

  engine.values[prop_tmp] = 1;
  engine.userPropertyAnswer = 41;
  again->Save();
  EXPECT_EQ(again->GetDaId(), 41u);
  EXPECT_EQ(engine.writes, (std::vector<std::pair<da_property, unsigned long long>>{{prop_push, prop_tmp},
                                                                                   {prop_tmp, 0},
                                                                                   {prop_flush, 0},
                                                                                   {prop_user_property, 2},
                                                                                   {prop_pop, prop_tmp}}));
  EXPECT_EQ(engine.Value(prop_tmp), 1u);
  EXPECT_EQ(DaProcessor::UserOperation::FindByDaId(41), again);
  EXPECT_EQ(DaProcessor::UserOperation::FindByDaId(42), nullptr);
  delete again;
  EXPECT_EQ(DaProcessor::UserOperation::FindByDaId(41), nullptr);
  delete first;
  delete third;
  EXPECT_TRUE(DaProcessor::UserOperation::List().empty());
}

}  // namespace walk_test
