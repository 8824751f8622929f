#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "processor/commit.h"
#include "processor/operation.h"
#include "processor/progress.h"
#include "xml/xml_parser.h"

namespace progress_commit_test {

using Processor::AutoRef;
using Processor::Messenger;
using State = Processor::ProgressHandler::_tagProgressState;

std::string Utf8(const Processor::String& s) { return s.ToUtf8(); }

// A record with every field set to `n`-derived values (and no flags).
State Filled(unsigned int n) {
  State s;
  s.overallTotal = n + 1;
  s.overallDone = n + 2;
  s.stepTotal = n + 3;
  s.stepDone = n + 4;
  s.operationText = Processor::String::FromUtf8("op" + std::to_string(n));
  s.activityText = Processor::String::FromUtf8("act" + std::to_string(n));
  s.boolean = (n % 2) == 1;
  s.state = n + 5;
  s.mode = n + 6;
  s.text3 = Processor::String::FromUtf8("t3-" + std::to_string(n));
  s.text4 = Processor::String::FromUtf8("t4-" + std::to_string(n));
  s.value = n + 7;
  s.value64 = 0x100000000ull + n;
  return s;
}

// Every field as text, to compare records field by field.
std::vector<std::string> Fields(const State& s) {
  return {std::to_string(s.overallTotal), std::to_string(s.overallDone),
          std::to_string(s.stepTotal),    std::to_string(s.stepDone),
          Utf8(s.operationText),          Utf8(s.activityText),
          std::to_string(s.boolean),      std::to_string(s.state),
          std::to_string(s.mode),         Utf8(s.text3),
          Utf8(s.text4),                  std::to_string(s.value),
          std::to_string(s.value64)};
}

TEST(ProgressState, FreshRecordHasNoFlags) {
  State s;
  EXPECT_EQ(s.flags, 0u);
  EXPECT_EQ(s.GetXmlDataCount(), 0u);
  EXPECT_EQ(s.FindXmlData("anything"), nullptr);
}

TEST(ProgressState, MergeCopiesOnlyTheFlaggedField) {
  const unsigned int flags[] = {State::kOverallTotal, State::kOverallDone, State::kStepTotal,
                                State::kStepDone,     State::kOperationText, State::kActivityText,
                                State::kBoolean,      State::kState,       State::kMode,
                                State::kText3,        State::kText4,       State::kValue,
                                State::kValue64};
  for (std::size_t i = 0; i < std::size(flags); ++i) {
    SCOPED_TRACE(i);
    State target = Filled(10);
    target.flags = State::kFlag100000;
    State from = Filled(21);
    from.flags = flags[i];
    const std::vector<std::string> before = Fields(target);
    const std::vector<std::string> source = Fields(from);
    target.Merge(from);
    const std::vector<std::string> after = Fields(target);
    for (std::size_t f = 0; f < after.size(); ++f)
      EXPECT_EQ(after[f], f == i ? source[f] : before[f]) << "field " << f;
    EXPECT_EQ(target.flags, State::kFlag100000 | flags[i]);
  }
}

TEST(ProgressState, XmlDataIsReplacedByNameAndCopiedDeep) {
  State s;
  Processor::SetULongLongToState(s, "xml_data_speed", 5);
  Processor::SetULongLongToState(s, "xml_data_elapsed_time", 18446744073709551615ull);
  Processor::SetULongLongToState(s, "xml_data_speed", 7);
  EXPECT_EQ(s.flags, State::kXmlData);
  ASSERT_EQ(s.GetXmlDataCount(), 2u);
  const xml_parser::tag* speed = s.FindXmlData("xml_data_speed");
  ASSERT_NE(speed, nullptr);
  EXPECT_EQ(speed->getCString("value", ""), "7");
  EXPECT_EQ(speed->getAttributes().size(), 1u);
  EXPECT_EQ(speed->getChildCount(), 0u);
  EXPECT_EQ(s.FindXmlData("xml_data_elapsed_time")->getCString("value", ""),
            "18446744073709551615");

  // The element as text: <key value="N"/> (whatever the writer's spacing).
  xml_parser doc;
  doc.setRoot(new xml_parser::tag(*speed));
  std::string text;
  ASSERT_TRUE(doc.write(text, xml_parser::kNoDeclaration));
  EXPECT_THAT(text, testing::MatchesRegex("\\s*<xml_data_speed value=\"7\" ?/>\\s*"));

  // Copies are deep: changing the copy's items leaves the original alone.
  State copy = s;
  auto* item = new xml_parser::tag("xml_data_speed");
  item->setULongLong("value", 99);
  copy.ReplaceXmlData(item);
  EXPECT_EQ(s.FindXmlData("xml_data_speed")->getULongLong("value", 0), 7u);
  EXPECT_NE(copy.FindXmlData("xml_data_elapsed_time"), s.FindXmlData("xml_data_elapsed_time"));
  State assigned;
  assigned = copy;
  EXPECT_EQ(assigned.FindXmlData("xml_data_speed")->getULongLong("value", 0), 99u);

  // Merge replaces by name and adds new names, as copies.
  State target;
  Processor::SetULongLongToState(target, "xml_data_item_name", 1);
  Processor::SetULongLongToState(target, "xml_data_speed", 1);
  target.Merge(s);
  EXPECT_EQ(target.GetXmlDataCount(), 3u);
  EXPECT_EQ(target.FindXmlData("xml_data_speed")->getULongLong("value", 0), 7u);
  EXPECT_NE(target.FindXmlData("xml_data_speed"), s.FindXmlData("xml_data_speed"));
  // A merge without the XML flag leaves the items alone.
  State plain = Filled(1);
  plain.flags = State::kStepDone;
  Processor::SetULongLongToState(plain, "xml_data_speed", 3);
  plain.flags = State::kStepDone;
  target.Merge(plain);
  EXPECT_EQ(target.FindXmlData("xml_data_speed")->getULongLong("value", 0), 7u);
  s.ReplaceXmlData(nullptr);  // nothing happens
  EXPECT_EQ(s.GetXmlDataCount(), 2u);
}

// Records what it is told; may run an action from inside OnStateChanged.
class RecordingHandler : public Processor::InterfaceImpl<RecordingHandler, Processor::ProgressHandler> {
 public:
  void OnStateChanged(const State& state) override {
    ++changes;
    last = state;
    if (action) action();
  }
  void OnCanceled() override { ++cancels; }
  int changes = 0;
  int cancels = 0;
  State last;
  std::function<void()> action;
};

class CountingCommit : public Processor::CommitImpl {
 public:
  void OnStateChanged(const State& state) override {
    ++ownChanges;
    lastStepDone = state.stepDone;
  }
  int ownChanges = 0;
  unsigned int lastStepDone = 0;
};

TEST(ProgressCommitImpl, SetProgressStateTellsEachHandlerOnceAndIgnoresNestedCalls) {
  AutoRef<CountingCommit> commit(new CountingCommit());
  AutoRef<RecordingHandler> h1(new RecordingHandler());
  AutoRef<RecordingHandler> h2(new RecordingHandler());
  commit->AppendHandler(h1.get());
  commit->AppendHandler(h2.get());
  commit->AppendHandler(nullptr);  // ignored

  // The first handler reports again from inside the notification.
  h1->action = [&] {
    State nested;
    nested.flags = State::kStepTotal;
    nested.stepTotal = 777;
    commit->SetProgressState(nested);
  };

  State s;
  s.flags = State::kStepTotal | State::kStepDone;
  s.stepTotal = 100;
  s.stepDone = 40;
  commit->SetProgressState(s);
  EXPECT_EQ(h1->changes, 1);
  EXPECT_EQ(h2->changes, 1);
  EXPECT_EQ(commit->ownChanges, 1);
  EXPECT_EQ(commit->lastStepDone, 40u);
  EXPECT_EQ(h2->last.stepTotal, 100u);

  State now;
  commit->GetProgressState(now);
  EXPECT_EQ(now.stepTotal, 100u);  // the nested report was dropped
  EXPECT_EQ(now.flags, State::kStepTotal | State::kStepDone);

  // Later reports merge into what is there.
  h1->action = nullptr;
  State mode;
  mode.flags = State::kMode;
  mode.mode = 2;
  EXPECT_EQ(commit->GetCurrentStateId(), 0u);
  commit->SetProgressState(mode);
  EXPECT_EQ(commit->GetCurrentStateId(), 2u);
  EXPECT_EQ(h2->last.stepDone, 40u);
  EXPECT_EQ(h2->changes, 2);

  commit->RemoveHandler(h1.get());
  commit->SetProgressState(mode);
  EXPECT_EQ(h1->changes, 2);
  EXPECT_EQ(h2->changes, 3);
}

TEST(CommitImpl, CancelMarksAndTellsEveryHandler) {
  AutoRef<Processor::CommitImpl> commit(new Processor::CommitImpl());
  AutoRef<RecordingHandler> h1(new RecordingHandler());
  AutoRef<RecordingHandler> h2(new RecordingHandler());
  commit->AppendHandler(h1.get());
  commit->AppendHandler(h2.get());
  EXPECT_TRUE(commit->Prepare());
  EXPECT_FALSE(commit->IsCanceled());
  commit->Cancel();
  EXPECT_TRUE(commit->IsCanceled());
  EXPECT_EQ(h1->cancels, 1);
  EXPECT_EQ(h2->cancels, 1);
  commit->Done();

  // The commit answers its interfaces and their bases.
  EXPECT_TRUE(commit.QueryInterface<Processor::Commit>());
  EXPECT_TRUE(commit.QueryInterface<Processor::ProgressCommit>());
  EXPECT_TRUE(commit.QueryInterface<Processor::ProgressHandler>());
  EXPECT_FALSE(commit.QueryInterface<Processor::Operation>());
  EXPECT_EQ(commit->GetInterfaceClass()->GetId(), Processor::Commit::InterfaceId);
}

class FakeMessenger : public Processor::InterfaceImpl<FakeMessenger, Messenger> {
 public:
  unsigned int ShowMessage(const ShowMessageParams& params) override {
    lastCode = params.code;
    return 0x200;  // Retry
  }
  void CloseMessage(unsigned int) override {}
  void CloseAllMessages() override {}
  unsigned int lastCode = 0;
};

TEST(ProgressCommitImpl, ShowMessageGoesToTheMessengerOrAnswersZero) {
  AutoRef<Processor::CommitImpl> commit(new Processor::CommitImpl());
  Messenger::ShowMessageParams params;
  params.code = 0x10007;
  params.id = 12;
  EXPECT_EQ(commit->ShowMessage(params), 0u);
  EXPECT_FALSE(commit->GetMessenger());

  AutoRef<FakeMessenger> messenger(new FakeMessenger());
  commit->SetMessenger(messenger.get());
  EXPECT_EQ(commit->GetMessenger().get(), static_cast<Messenger*>(messenger.get()));
  EXPECT_EQ(commit->ShowMessage(params), 0x200u);
  EXPECT_EQ(messenger->lastCode, 0x10007u);

  Messenger::ResponseParams response;
  static_cast<Messenger*>(messenger.get())->ShowMessage(params, response);
  EXPECT_EQ(response.code, 0x200u);
  EXPECT_EQ(response.id, 12u);

  // The commit keeps the messenger alive; null detaches it.
  Messenger* raw = messenger.get();
  messenger.Reset();
  EXPECT_EQ(commit->GetMessenger().get(), raw);
  commit->SetMessenger(nullptr);
  EXPECT_FALSE(commit->GetMessenger());
  EXPECT_EQ(commit->ShowMessage(params), 0u);
}

class MockCommit : public Processor::InterfaceImpl<MockCommit, Processor::Commit> {
 public:
  MOCK_METHOD(void, OnStateChanged, (const State&), (override));
  MOCK_METHOD(void, OnCanceled, (), (override));
  MOCK_METHOD(void, GetProgressState, (State&), (override));
  MOCK_METHOD(void, SetProgressState, (const State&), (override));
  MOCK_METHOD(Mode, GetCurrentStateId, (), (const, override));
  MOCK_METHOD(AutoRef<Messenger>, GetMessenger, (), (const, override));
  MOCK_METHOD(void, SetMessenger, (Messenger*), (override));
  MOCK_METHOD(unsigned int, ShowMessage, (const Messenger::ShowMessageParams&), (override));
  MOCK_METHOD(bool, Prepare, (), (override));
  MOCK_METHOD(void, Done, (), (override));
  MOCK_METHOD(void, Cancel, (), (override));
  MOCK_METHOD(void, AppendHandler, (Processor::ProgressHandler*), (override));
  MOCK_METHOD(void, RemoveHandler, (Processor::ProgressHandler*), (override));
  MOCK_METHOD(bool, IsCanceled, (), (const, override));
};

TEST(CommitDelegator, ForwardsEveryOperation) {
  using testing::_;
  using testing::Return;
  AutoRef<MockCommit> inner(new testing::StrictMock<MockCommit>());
  AutoRef<FakeMessenger> messenger(new FakeMessenger());
  AutoRef<RecordingHandler> handler(new RecordingHandler());
  State s;
  s.flags = State::kStepDone;
  Messenger::ShowMessageParams params;

  EXPECT_CALL(*inner, OnStateChanged(_));
  EXPECT_CALL(*inner, OnCanceled());
  EXPECT_CALL(*inner, GetProgressState(_));
  EXPECT_CALL(*inner, SetProgressState(_));
  EXPECT_CALL(*inner, GetCurrentStateId()).WillOnce(Return(3u));
  EXPECT_CALL(*inner, GetMessenger()).WillOnce(Return(AutoRef<Messenger>(messenger.get())));
  EXPECT_CALL(*inner, SetMessenger(messenger.get()));
  EXPECT_CALL(*inner, ShowMessage(_)).WillOnce(Return(0x40u));
  EXPECT_CALL(*inner, Prepare()).WillOnce(Return(true));
  EXPECT_CALL(*inner, Done());
  EXPECT_CALL(*inner, Cancel());
  EXPECT_CALL(*inner, AppendHandler(handler.get()));
  EXPECT_CALL(*inner, RemoveHandler(handler.get()));
  EXPECT_CALL(*inner, IsCanceled()).WillOnce(Return(true));

  AutoRef<Processor::CommitDelegator> d(new Processor::CommitDelegator(inner.get()));
  d->OnStateChanged(s);
  d->OnCanceled();
  d->GetProgressState(s);
  d->SetProgressState(s);
  EXPECT_EQ(d->GetCurrentStateId(), 3u);
  EXPECT_EQ(d->GetMessenger().get(), static_cast<Messenger*>(messenger.get()));
  d->SetMessenger(messenger.get());
  EXPECT_EQ(d->ShowMessage(params), 0x40u);
  EXPECT_TRUE(d->Prepare());
  d->Done();
  d->Cancel();
  d->AppendHandler(handler.get());
  d->RemoveHandler(handler.get());
  EXPECT_TRUE(d->IsCanceled());
  d.Reset();
  EXPECT_EQ(inner->GetRefCount(), 1u);  // the delegator let go of it
}

TEST(CommitDelegator, WithoutACommitDoesNothing) {
  AutoRef<Processor::CommitDelegator> d(new Processor::CommitDelegator(nullptr));
  State s;
  d->SetProgressState(s);
  d->Cancel();
  EXPECT_FALSE(d->Prepare());
  EXPECT_FALSE(d->IsCanceled());
  EXPECT_EQ(d->GetCurrentStateId(), 0u);
  EXPECT_FALSE(d->GetMessenger());
  EXPECT_EQ(d->ShowMessage(Messenger::ShowMessageParams()), 0u);
}

}  // namespace
