// The adapter between the engine's question record and the messenger model:
// both conversions, the default button in one order for every set of
// standard buttons, button codes and names, and a question asked through the
// adapter of a scripted user.

#include "bravnik/messenger/adapter.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "processor/error.h"
#include "testing/recording_trace_sink.h"
#include "testing/scripted_messenger.h"

namespace adapter_test {

using Engine = Processor::Messenger;
using Processor::ResultRef;
using Processor::String;
using Record = Processor::Messenger::ShowMessageParams;

struct Listed {
  std::vector<std::string> names;
  std::string defaults;  // the default buttons' names, each followed by ";"
};

Listed ListButtons(Messenger::MessageParameters& parameters) {
  Listed out;
  for (auto buttons = parameters.Buttons(); buttons->IsValid(); buttons->Next()) {
    out.names.push_back(buttons->Value()->Name());
    if (buttons->Value()->Default()) out.defaults += buttons->Value()->Name() + ";";
  }
  return out;
}

ResultRef<Messenger::MessageTemplates> Templates() {
  return Messenger::MessageTemplatesAccessor::CreateInstance()->Messenger();
}

Record Question(unsigned int flags) {
  Record record;
  record.id = 3;
  record.code = 0x470005;
  record.message = String(u"Cannot delete volume");
  record.details = String(u"vol2");
  record.title = String(u"Volumes");
  record.flags = flags;
  return record;
}

TEST(MessengerAdapter, ARecordBecomesParametersInTheEnginesButtonOrder) {
  const unsigned int retryIgnoreCancel = Engine::kButtonRetry | Engine::kButtonIgnore | Engine::kButtonCancel;
  struct Row {
    unsigned int index;
    std::string defaults;
  };
  // The buttons keep the order the default index counts in, so index 0 is
  // Retry (GetDefaultButton's answer) and index 3, past the last button,
  // gives no default instead of failing the question.
  const Row rows[] = {{0, "Retry;"}, {1, "Ignore;"}, {2, "Cancel;"}, {3, ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.index);
    Record record = Question(Engine::kStyleWarning | retryIgnoreCancel | (row.index << Engine::kDefaultShift));
    record.flags |= Engine::kShowOnce | Engine::kAsynchronous;
    ResultRef<Messenger::MessageParameters> p;
    ASSERT_NO_THROW(p = Messenger::GetMessegeParameters(record));
    EXPECT_TRUE(p->Style()->Warning());
    const Listed listed = ListButtons(*p);
    EXPECT_EQ(listed.names, (std::vector<std::string>{"Retry", "Ignore", "Cancel"}));
    EXPECT_EQ(listed.defaults, row.defaults);
    EXPECT_EQ(p->Message(), String(u"Cannot delete volume"));
    EXPECT_EQ(p->Details(), String(u"vol2"));
    EXPECT_EQ(p->Title(), String(u"Volumes"));
    EXPECT_EQ(p->Code(), 0x470005u);
    EXPECT_TRUE(p->ShowOnce());
    EXPECT_TRUE(p->Asynchronous());
    EXPECT_FALSE(p->Logged());
  }
}

TEST(MessengerAdapter, StylesBothWays) {
  struct Row {
    unsigned int style;
    const char* kind;
    unsigned int back;
  };
  const Row rows[] = {{0, "none", 7}, {1, "error", 1}, {2, "information", 2}, {3, "confirmation", 3},
                      {4, "warning", 4}, {5, "none", 7}, {7, "none", 7}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.style);
    ResultRef<Messenger::MessageParameters> p = Messenger::GetMessegeParameters(Question(row.style));
    const ResultRef<Messenger::MessageStyle> s = p->Style();
    const std::string kind = s->None()           ? "none"
                             : s->Error()        ? "error"
                             : s->Information()  ? "information"
                             : s->Confirmation() ? "confirmation"
                                                 : "warning";
    EXPECT_EQ(kind, row.kind);
    EXPECT_EQ(Messenger::GetProcessorMessegeParameters(p.get()).flags & Engine::kStyleMask, row.back);
  }
}

TEST(MessengerAdapter, UserButtonsBothWays) {
  Record record = Question(Engine::kUserButton1 | Engine::kUserButton2);
  record.userButtons = String(u"A\tB\t");
  ResultRef<Messenger::MessageParameters> p = Messenger::GetMessegeParameters(record);
  EXPECT_EQ(ListButtons(*p).names, (std::vector<std::string>{"A", "B"}));
  const Record back = Messenger::GetProcessorMessegeParameters(p.get());
  EXPECT_EQ(back.flags, 0x3000u | 7u);
  EXPECT_EQ(back.userButtons, String(u"A\tB\t"));

  // Five user buttons and one standard button after them: four are kept.
  ResultRef<Messenger::MessageParameters> five = Templates()->CreateParameters();
  for (const char16_t* name : {u"one", u"two", u"three", u"four", u"five"})
    five->AddToButtons(Templates()->Buttons()->UserButton(String(name)));
  five->AddToButtons(Templates()->Buttons()->Ok());
  const Record cut = Messenger::GetProcessorMessegeParameters(five.get());
  EXPECT_EQ(cut.flags & Engine::kButtonMask, 0xF000u);
  EXPECT_EQ(cut.userButtons, String(u"one\ttwo\tthree\tfour\t"));

  // Names outside Latin-1 survive the way there and back.
  Record cyrillic = Question(Engine::kUserButton1);
  cyrillic.userButtons = String(u"\u0414\u0430\t");
  const Record again = Messenger::GetProcessorMessegeParameters(Messenger::GetMessegeParameters(cyrillic).get());
  EXPECT_EQ(again.userButtons, cyrillic.userButtons);
  EXPECT_EQ(Messenger::GetButtonFromCode(cyrillic, Engine::kUserButton1), "\xD0\x94\xD0\xB0");
}

TEST(MessengerAdapter, TheDefaultOfParametersIsCountedInTheEnginesOrder) {
  const ResultRef<Messenger::MessageButtonTemplates> buttons = Templates()->Buttons();
  struct Row {
    const char* name;
    std::vector<ResultRef<Messenger::MessageButton>> list;
    int defaultAt;
    unsigned int expectedDefault;
  };
  std::vector<Row> rows;
  rows.push_back({"third of three", {buttons->Retry(), buttons->Ignore(), buttons->Cancel()}, 2, Engine::kButtonCancel});
  // Listed Cancel first: the engine still counts Ok first, and the index says
  // Ok, not the second position.
  rows.push_back({"listed out of order", {buttons->Cancel(), buttons->Ok()}, 1, Engine::kButtonOk});
  rows.push_back({"first", {buttons->Yes(), buttons->No()}, 0, Engine::kButtonYes});
  rows.push_back({"fifth cannot be recorded",
                  {buttons->Ok(), buttons->Yes(), buttons->Quit(), buttons->Reboot(), buttons->Retry()},
                  4,
                  Engine::kButtonOk});
  rows.push_back({"none", {buttons->Ok(), buttons->Cancel()}, -1, Engine::kButtonOk});
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResultRef<Messenger::MessageParameters> p = Templates()->CreateParameters();
    for (std::size_t i = 0; i < row.list.size(); ++i) {
      if (static_cast<int>(i) == row.defaultAt) row.list[i]->Default(true);
      p->AddToButtons(row.list[i]);
    }
    const Record record = Messenger::GetProcessorMessegeParameters(p.get());
    EXPECT_EQ(Engine::GetDefaultButton(record.flags), row.expectedDefault);
  }
  ResultRef<Messenger::MessageParameters> third = Templates()->CreateParameters();
  third->AddToButtons(buttons->Retry());
  third->AddToButtons(buttons->Ignore());
  ResultRef<Messenger::MessageButton> cancel = buttons->Cancel();
  cancel->Default(true);
  third->AddToButtons(cancel);
  EXPECT_EQ(Messenger::GetProcessorMessegeParameters(third.get()).flags & Engine::kDefaultMask, 0x200000u);
}

TEST(MessengerAdapter, ForEverySetOfStandardButtonsBothSidesChooseTheSameDefault) {
  const unsigned int standard[] = {Engine::kButtonOk,        Engine::kButtonYes,    Engine::kButtonNo,
                                   Engine::kButtonReboot,    Engine::kButtonRetry,  Engine::kButtonIgnore,
                                   Engine::kButtonIgnoreAll, Engine::kButtonQuit,   Engine::kButtonCancel,
                                   Engine::kButtonShutdown};
  const unsigned int sets = 1u << std::size(standard);
  int checked = 0;
  for (unsigned int set = 0; set < sets; ++set) {
    unsigned int buttons = 0;
    for (unsigned int i = 0; i < std::size(standard); ++i)
      if (set & (1u << i)) buttons |= standard[i];
    for (unsigned int index = 0; index < 4; ++index) {
      const Record record = Question(Engine::kStyleConfirmation | buttons | (index << Engine::kDefaultShift));
      const unsigned int engineDefault = Engine::GetDefaultButton(record.flags);
      ResultRef<Messenger::MessageParameters> p = Messenger::GetMessegeParameters(record);
      const Listed listed = ListButtons(*p);
      const std::string expected = engineDefault ? Messenger::GetButtonFromCode(record, engineDefault) + ";" : "";
      ASSERT_EQ(listed.defaults, expected) << "buttons " << std::hex << buttons << " index " << index;
      // And on the way back to a Processor::Messenger. A record has no index
      // for "no default": parameters without one come back with index 0.
      const Record back = Messenger::GetProcessorMessegeParameters(p.get());
      ASSERT_EQ(back.flags & Engine::kButtonMask, buttons);
      ASSERT_EQ(Engine::GetDefaultButton(back.flags), engineDefault ? engineDefault : Engine::GetDefaultButton(buttons))
          << std::hex << buttons << " index " << index;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 4096);
}

TEST(MessengerAdapter, TextsLoseTheirTagsOnTheWayBack) {
  Record record = Question(1);
  record.message = String(u"Disk <bold>1</bold>\nis full");
  record.details = String(u"see<br>log");
  record.title = String(u"<textcolor value=\"navyblue\">Title</textcolor>");
  const Record back = Messenger::GetProcessorMessegeParameters(Messenger::GetMessegeParameters(record).get());
  EXPECT_EQ(back.message, String(u"Disk 1 is full"));
  EXPECT_EQ(back.details, String(u"see log"));
  EXPECT_EQ(back.title, String(u"Title"));
  EXPECT_EQ(back.code, record.code);
}

TEST(MessengerAdapter, CodesAndNames) {
  Record record = Question(Engine::kUserButton1 | Engine::kUserButton2);
  record.userButtons = String(u"A\tB\t");
  struct Row {
    unsigned int code;
    const char* name;
  };
  const Row rows[] = {{0x20, "Ok"},          {0x40, "Yes"},      {0x80, "No"},        {0x100, "Reboot"},
                      {0x200, "Retry"},      {0x400, "Ignore"},  {0x800, "IgnoreAll"}, {0x10000, "Quit"},
                      {0x20000, "Cancel"},   {0x40000, "Shutdown"}, {0x1000, "A"},    {0x2000, "B"},
                      {0x4000, ""},          {0x8000, ""},       {0, ""},             {0x80000, ""},
                      {0x123, ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(Messenger::GetButtonFromCode(record, row.code), row.name);
    if (*row.name) {
      EXPECT_EQ(Messenger::GetCodeFromButton(row.name, record), row.code);
    }
  }
  EXPECT_EQ(Messenger::GetCodeFromButton("retry", record), 0u);
  EXPECT_EQ(Messenger::GetCodeFromButton("C", record), 0u);
  EXPECT_EQ(Messenger::GetCodeFromButton("", record), 0u);
}

TEST(MessengerAdapter, ADisabledAdapterAnswersTheDefaultAndAMissingMessengerRaises) {
  ResultRef<Messenger::MessageParameters> p = Templates()->CreateParameters();
  for (auto set = Templates()->Buttons()->RetryCancel(); set->IsValid(); set->Next()) p->AddToButtons(set->Value());

  auto user = Processor::MakeRef<Testing::ScriptedMessenger>(std::vector<unsigned int>{Engine::kButtonRetry});
  ResultRef<Messenger::Messenger> adapter = Messenger::CreateBravnikMessenger(user.get());
  EXPECT_TRUE(adapter->Enabled());
  adapter->Enabled(false);
  EXPECT_EQ(adapter->ShowMessage(p), "Cancel");
  EXPECT_TRUE(user->Asked().empty()) << "nothing is shown";

  ResultRef<Messenger::Messenger> orphan = Messenger::CreateBravnikMessenger(nullptr);
  try {
    (void)orphan->ShowMessage(p);
    ADD_FAILURE() << "no messenger to forward to";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), Processor::kNullReferenceCode);
  }
  orphan->Enabled(false);
  EXPECT_EQ(orphan->ShowMessage(p), "Cancel");
}

TEST(MessengerAdapter, AQuestionThroughTheAdapterGetsItsReplyAndBothLinesAreTraced) {
  Testing::RecordingTraceSink sink;
  auto user = Processor::MakeRef<Testing::ScriptedMessenger>(
      std::vector<unsigned int>{Engine::kButtonIgnoreAll, Engine::kUserButton2, 0x80000});
  ResultRef<Messenger::Messenger> adapter = Messenger::CreateBravnikMessenger(user.get());

  ResultRef<Messenger::MessageParameters> p = Templates()->CreateParameters();
  p->Message(String(u"Cannot delete volume"));
  p->Details(String(u"<bold>vol2</bold>"));
  p->Code(0x470005);
  p->Style(Templates()->Styles()->Warning());
  for (auto set = Templates()->Buttons()->RetryIgnoreAllCancel(); set->IsValid(); set->Next())
    p->AddToButtons(set->Value());
  EXPECT_EQ(adapter->ShowMessage(p), "IgnoreAll");

  ASSERT_EQ(user->Asked().size(), 1u);
  const Record asked = user->Asked()[0];
  EXPECT_EQ(asked.flags & Engine::kButtonMask, Engine::kButtonRetry | Engine::kButtonIgnore |
                                                   Engine::kButtonIgnoreAll | Engine::kButtonCancel);
  EXPECT_EQ(Engine::GetDefaultButton(asked.flags), Engine::kButtonCancel);
  EXPECT_EQ(user->Shown()[0].ToUtf8(), "Cannot delete volume\nvol2: Retry/Ignore/Ignore All/Cancel");

  const std::vector<Testing::RecordedEvent> events = sink.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, 3);
  EXPECT_EQ(events[0].module, 0x47u);
  EXPECT_EQ(events[0].code, 5u);
  EXPECT_EQ(events[0].text, "Cannot delete volume\nvol2");
  EXPECT_EQ(events[1].level, 2);
  EXPECT_EQ(events[1].text, "Cannot delete volume\nvol2: User replied: Ignore All");

  // A user button's reply is its name; a reply that names no button is none.
  ResultRef<Messenger::MessageParameters> save = Templates()->CreateParameters();
  save->AddToButtons(Templates()->Buttons()->UserButton(String(u"Save")));
  save->AddToButtons(Templates()->Buttons()->UserButton(String(u"Discard")));
  EXPECT_EQ(adapter->ShowMessage(save), "Discard");
  EXPECT_EQ(adapter->ShowMessage(save), "");
}

}  // namespace
