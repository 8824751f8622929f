// The processor messenger's helpers: button texts, keys and the default
// button as tables, mark-up removal, the keyed values, and the message and
// reply lines that reach the trace channel.

#include "processor/messenger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "processor/interface.h"
#include "processor/refs.h"
#include "testing/recording_trace_sink.h"
#include "testing/scripted_messenger.h"

namespace messenger_test {

using Processor::Messenger;
using Processor::String;

std::string ButtonText(unsigned int flags, unsigned int mode) {
  String out(u"left over");
  Messenger::GetButtonText(out, flags, mode);
  return out.ToUtf8();
}

TEST(MessengerButtons, TheTextOfTheFlagsButtons) {
  struct Row {
    unsigned int flags;
    unsigned int mode;
    const char* expected;
  };
  const Row rows[] = {
      {0x20020, 1, "OK/Cancel"},
      {0x20020, 3, "oK/Cancel"},
      {0, 1, "None"},
      {0x20020, 5, "OK(Enter)/Cancel"},
      {0x20020, 0, "O&K/&Cancel"},
      {0x20020, 4, "O&K(Enter)/&Cancel"},
      {0x20020, 7, "oK(Enter)/Cancel"},
      {0x80, 3, "No"},
      {0x80, 1, "No"},
      // The default index is no button: it adds no part of its own.
      {0x120020, 5, "OK/Cancel(Enter)"},
      {0x320020, 5, "OK/Cancel"},
      {0xFE0 | 0x70000, 1, "OK/Yes/No/Reboot/Retry/Ignore/Ignore All/Quit/Cancel/Shut down"},
      {0x640, 3, "Yes/Retry/Ignore"},
      // A user button has no text of its own.
      {0x1000, 1, ""},
      {0x40, 1, "Yes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.flags) + " mode " + std::to_string(row.mode));
    EXPECT_EQ(ButtonText(row.flags, row.mode), row.expected);
  }
  EXPECT_EQ(Processor::GetButtonText(0x200).ToUtf8(), "&Retry");
  EXPECT_EQ(Processor::GetButtonText(0x40000).ToUtf8(), "&Shut down");
  EXPECT_EQ(Processor::GetButtonText(0x1000).ToUtf8(), "");
  EXPECT_EQ(Processor::GetButtonText(0x80000).ToUtf8(), "");
}

TEST(MessengerButtons, TheDefaultButtonCountsInItsOwnOrder) {
  struct Row {
    unsigned int flags;
    unsigned int expected;
  };
  const Row rows[] = {
      {0x20 | 0x20000 | (1u << 20), 0x20000},   // OK, Cancel, index 1
      {0x40 | 0x80 | 0x20000, 0x40},            // Yes, No, Cancel, index 0
      {0x10000 | 0x200, 0x10000},               // Quit before Retry
      {0x20 | (2u << 20), 0},                   // OK alone, index 2
      {0x80 | 0x40 | (1u << 20), 0x80},         // Yes, then No
      {0x200 | 0x400 | 0x20000 | (2u << 20), 0x20000},
      {0x40000 | 0x100 | (1u << 20), 0x40000},  // Reboot, then Shutdown
      {0x1000 | 0x2000 | 0x20000 | (2u << 20), 0x2000},
      {0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.flags));
    EXPECT_EQ(Messenger::GetDefaultButton(row.flags), row.expected);
  }
}

TEST(MessengerButtons, KeysAndTheButtonOfAKey) {
  EXPECT_EQ(Processor::GetButtonKey(String(u"O&K")), u'K');
  EXPECT_EQ(Processor::GetButtonKey(String(u"Enter")), 0);
  EXPECT_EQ(Processor::GetButtonKey(String(u"A&")), 0xFFFF);
  EXPECT_EQ(Processor::GetButtonKey(String(u"a&b&c")), u'b');

  Messenger::ShowMessageParams params;
  params.flags = 0x640;  // Yes, Retry, Ignore
  EXPECT_EQ(Messenger::GetButtonCode(params, u'r'), 0x200u);
  EXPECT_EQ(Messenger::GetButtonCode(params, u'R'), 0x200u);
  EXPECT_EQ(Messenger::GetButtonCode(params, u'y'), 0x40u);
  EXPECT_EQ(Messenger::GetButtonCode(params, u'x'), 0u);
  // User buttons and the default index have no key; key 0 matches nothing.
  params.flags = 0x1000 | (1u << 20);
  EXPECT_EQ(Messenger::GetButtonCode(params, 0), 0u);
}

TEST(MessengerText, MarkUpIsRemovedAndEarlyTabsDoubled) {
  struct Row {
    const char16_t* text;
    const char16_t* expected;
  };
  const Row rows[] = {
      {u"a<b>c<endl/>d", u"ac d"},
      {u"x<bold>y</bold>", u"xy"},
      {u"a\tb", u"a\t\tb"},
      {u"a > b", u"a > b"},
      {u"12345678\tz", u"12345678\tz"},
      {u"line\n\tindented", u"line\n\t\tindented"},
      {u"<ENDL/>", u""},
      {u"open <tag", u"open <tag"},
  };
  for (const Row& row : rows) {
    String text(row.text);
    Messenger::RemoveFormat(text);
    EXPECT_EQ(text, String(row.expected)) << String(row.text).ToUtf8();
  }
}

TEST(MessengerValues, KeyedValuesAreNumbersAndTexts) {
  Messenger::ShowMessageParams params;
  unsigned int value = 7;
  EXPECT_FALSE(params.GetValueUnsigned("k", value));
  EXPECT_EQ(value, 0u);
  params.SetValueUnsigned("k", 70000);
  EXPECT_TRUE(params.GetValueUnsigned("k", value));
  EXPECT_EQ(value, 70000u);
  params.SetValueUnsigned("k", 5);
  EXPECT_TRUE(params.GetValueUnsigned("k", value));
  EXPECT_EQ(value, 70000u) << "a present key keeps its text";
  params.values["t"] = String(u"abc");
  params.values["e"] = String();
  EXPECT_FALSE(params.GetValueUnsigned("t", value));
  EXPECT_EQ(value, 0u);
  EXPECT_FALSE(params.GetValueUnsigned("e", value));
  String text(u"old");
  EXPECT_TRUE(params.GetValueString("t", text));
  EXPECT_EQ(text, String(u"abc"));
  EXPECT_FALSE(params.GetValueString("missing", text));
  EXPECT_TRUE(text.isEmpty());
}

Messenger::ShowMessageParams VolumeQuestion(unsigned int style) {
  Messenger::ShowMessageParams params;
  params.id = 12;
  params.code = 0x470005;
  params.message = String(u"Cannot delete volume");
  params.details = String(u"vol2");
  params.flags = style | Messenger::kButtonRetry | Messenger::kButtonIgnore;
  return params;
}

TEST(MessengerLog, TheMessageAtItsStylesLevelAndTheReplyAtInformation) {
  Testing::RecordingTraceSink sink;
  auto user = Processor::MakeRef<Testing::ScriptedMessenger>();
  struct Row {
    unsigned int flags;
    Common::EventLevel level;
  };
  const Row rows[] = {{1, 4}, {2, 2}, {3, 3}, {4 | Messenger::kShowOnce, 3}, {0, 1}, {5, 1}, {7, 1}};
  for (const Row& row : rows) {
    sink.Clear();
    user->LogMessage(VolumeQuestion(row.flags));
    const std::vector<Testing::RecordedEvent> events = sink.Events();
    ASSERT_EQ(events.size(), 1u) << row.flags;
    EXPECT_EQ(events[0].level, row.level) << row.flags;
    EXPECT_EQ(events[0].module, 0x47u);
    EXPECT_EQ(events[0].code, 5u);
    EXPECT_EQ(events[0].text, "Cannot delete volume\nvol2");
  }

  sink.Clear();
  Messenger::ResponseParams reply;
  reply.id = 12;
  reply.code = Messenger::kButtonRetry;
  user->LogUserReply(VolumeQuestion(4), reply);
  user->LogUserReplay(VolumeQuestion(4), 0);
  user->LogUserReplay(VolumeQuestion(4), Messenger::kUserButton1);
  const std::vector<Testing::RecordedEvent> events = sink.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].level, 2);
  EXPECT_EQ(events[0].text, "Cannot delete volume\nvol2: User replied: Retry");
  EXPECT_EQ(events[1].text, "Cannot delete volume\nvol2: User replied: None");
  EXPECT_EQ(events[2].text, "Cannot delete volume\nvol2: User replied: ");

  // A message of the debug level is dropped at the start level, and braces in
  // a message are never read as a template.
  Common::SetTraceLevel(2);
  sink.Clear();
  Messenger::ShowMessageParams braces = VolumeQuestion(0);
  braces.message = String(u"{0} 'x' {1,size}");
  user->LogMessage(braces);
  EXPECT_TRUE(sink.Events().empty());
  user->LogUserReplay(braces, Messenger::kButtonIgnore);
  ASSERT_EQ(sink.Events().size(), 1u);
  EXPECT_EQ(sink.Events()[0].text, "{0} 'x' {1,size}\nvol2: User replied: Ignore");
  EXPECT_TRUE(sink.Events()[0].fields.empty());
}

TEST(MessengerLog, TheQueryTextCarriesTheButtons) {
  Messenger::ShowMessageParams params = VolumeQuestion(4);
  EXPECT_EQ(Messenger::FormatMessage(params, false).ToUtf8(), "Cannot delete volume\nvol2");
  EXPECT_EQ(Messenger::FormatMessage(params, true).ToUtf8(), "Cannot delete volume\nvol2: Retry/Ignore");
  params.flags = 0;
  EXPECT_EQ(Messenger::FormatMessage(params, true).ToUtf8(), "Cannot delete volume\nvol2: None");
}

TEST(MessengerLog, AScriptedUserAnswersAndBothLinesAreTraced) {
  Testing::RecordingTraceSink sink;
  auto user = Processor::MakeRef<Testing::ScriptedMessenger>(std::vector<unsigned int>{Messenger::kButtonIgnore});
  Messenger::ResponseParams reply;
  user->ShowMessage(VolumeQuestion(4), reply);
  EXPECT_EQ(reply.id, 12u);
  EXPECT_EQ(reply.code, Messenger::kButtonIgnore);
  EXPECT_EQ(user->ShowMessage(VolumeQuestion(4)), 0u) << "the script is spent";
  const std::vector<Testing::RecordedEvent> events = sink.Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].level, 3);
  EXPECT_EQ(events[1].text, "Cannot delete volume\nvol2: User replied: Ignore");
  EXPECT_EQ(events[3].text, "Cannot delete volume\nvol2: User replied: None");
  ASSERT_EQ(user->Shown().size(), 2u);
  EXPECT_EQ(user->Shown()[0].ToUtf8(), "Cannot delete volume\nvol2: Retry/Ignore");
}

}  // namespace
