// The messenger model: parameters, styles, buttons and their templates,
// the enumerators, the interface ids, and tag removal over texts of the
// message table.

#include "bravnik/messenger/messenger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bravnik/messenger/adapter.h"
#include "common/text_table.h"
#include "processor/error.h"

namespace messenger_model_test {

using Processor::ResultRef;
using Processor::String;

ResultRef<Messenger::MessageTemplates> Templates() {
  return Messenger::MessageTemplatesAccessor::CreateInstance()->Messenger();
}

std::vector<std::string> Names(Bravnik::RefObjectEnumerator<Messenger::MessageButton>& buttons, std::string* defaults) {
  std::vector<std::string> names;
  for (buttons.Reset(); buttons.IsValid(); buttons.Next()) {
    names.push_back(buttons.Value()->Name());
    if (defaults && buttons.Value()->Default()) *defaults += buttons.Value()->Name() + ";";
  }
  return names;
}

TEST(MessengerModel, ANewParametersObjectAndItsAccessors) {
  ResultRef<Messenger::MessageParameters> p = Templates()->CreateParameters();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Style()->Error());
  EXPECT_FALSE(p->Buttons()->IsValid());
  EXPECT_EQ(p->Code(), 0u);
  EXPECT_FALSE(p->Asynchronous());
  EXPECT_FALSE(p->Logged());
  EXPECT_FALSE(p->ShowOnce());
  EXPECT_FALSE(p->Tags());

  p->Title(String(u"Disk <bold>1</bold>"));
  EXPECT_EQ(p->Title(), String(u"Disk 1"));
  p->Tags(true);
  EXPECT_EQ(p->Title(), String(u"Disk <bold>1</bold>"));
  p->Code(0x1A0000001ull);
  EXPECT_EQ(p->Code(), 0x1A0000001ull);
  p->Logged(true);
  EXPECT_TRUE(p->Logged());

  const ResultRef<Messenger::MessageStyleTemplates> styles = Templates()->Styles();
  p->Style(styles->Warning());
  EXPECT_TRUE(p->Style()->Warning());
  EXPECT_FALSE(p->Style()->Error());
}

TEST(MessengerModel, AStyleIsAlwaysExactlyOneKind) {
  ResultRef<Messenger::MessageStyle> style = Templates()->Styles()->None();
  EXPECT_TRUE(style->None());
  style->Information(false);
  EXPECT_TRUE(style->Information());
  EXPECT_FALSE(style->None());
  style->Confirmation(true);
  EXPECT_TRUE(style->Confirmation());
  EXPECT_FALSE(style->Information());
  EXPECT_FALSE(style->Warning());
  EXPECT_FALSE(style->Error());
}

TEST(MessengerModel, TheButtonSetsAndTheirDefaults) {
  const ResultRef<Messenger::MessageButtonTemplates> buttons = Templates()->Buttons();
  struct Row {
    const char* name;
    std::unique_ptr<Messenger::ButtonEnumerator> set;
    std::vector<std::string> expected;
    std::string defaults;
  };
  std::vector<Row> rows;
  rows.push_back({"OkCancel", buttons->OkCancel(), {"Ok", "Cancel"}, ""});
  rows.push_back({"YesNo", buttons->YesNo(), {"Yes", "No"}, ""});
  rows.push_back({"RetryCancel", buttons->RetryCancel(), {"Retry", "Cancel"}, "Cancel;"});
  rows.push_back({"RetryOkCancel", buttons->RetryOkCancel(), {"Retry", "Ok", "Cancel"}, "Cancel;"});
  rows.push_back({"YesNoCancel", buttons->YesNoCancel(), {"Yes", "No", "Cancel"}, "Cancel;"});
  rows.push_back(
      {"RetryIgnoreAllCancel", buttons->RetryIgnoreAllCancel(), {"Retry", "Ignore", "IgnoreAll", "Cancel"}, "Cancel;"});
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string defaults;
    EXPECT_EQ(Names(*row.set, &defaults), row.expected);
    EXPECT_EQ(defaults, row.defaults);
  }
  const std::vector<std::pair<ResultRef<Messenger::MessageButton>, std::string>> singles = {
      {buttons->Ok(), "Ok"},         {buttons->Yes(), "Yes"},       {buttons->No(), "No"},
      {buttons->Cancel(), "Cancel"}, {buttons->Retry(), "Retry"},   {buttons->Reboot(), "Reboot"},
      {buttons->Ignore(), "Ignore"}, {buttons->IgnoreAll(), "IgnoreAll"}, {buttons->Quit(), "Quit"}};
  for (const auto& [button, name] : singles) {
    EXPECT_EQ(button->Name(), name);
    EXPECT_FALSE(button->Default());
  }
}

TEST(MessengerModel, ButtonsCompareByTheirExactName) {
  const ResultRef<Messenger::MessageButton> user = Templates()->Buttons()->UserButton(String(u"Abc"));
  EXPECT_EQ(user->Name(), "Abc");
  EXPECT_TRUE(user->Equal(Messenger::MessageButton::CreateByName(String(u"Abc")).get()));
  EXPECT_FALSE(user->Equal(Messenger::MessageButton::CreateByName(String(u"abc")).get()));
  EXPECT_FALSE(user->Equal(nullptr));
  const ResultRef<Messenger::MessageStyle> style = Templates()->Styles()->Error();
  try {
    (void)user->Equal(style.get());
    ADD_FAILURE() << "an object that is no button compares by no name";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), Processor::kNullReferenceCode);
  }
  // A name outside Latin-1 keeps its characters.
  const ResultRef<Messenger::MessageButton> cyrillic =
      Messenger::MessageButton::CreateByName(String(u"\u0421\u043E\u0445\u0440\u0430\u043D\u0438\u0442\u044C"));
  EXPECT_EQ(String::FromUtf8(cyrillic->Name()), String(u"\u0421\u043E\u0445\u0440\u0430\u043D\u0438\u0442\u044C"));
}

TEST(MessengerModel, EnumeratorsRaiseTheirErrorPastTheEnd) {
  ResultRef<Messenger::MessageParameters> p = Templates()->CreateParameters();
  const ResultRef<Messenger::MessageButtonTemplates> buttons = Templates()->Buttons();
  p->AddToButtons(buttons->Retry());
  const ResultRef<Messenger::MessageButton> cancel = buttons->Cancel();
  p->AddToButtons(cancel);
  p->AddToButtons(cancel);
  std::unique_ptr<Messenger::ButtonEnumerator> list = p->Buttons();
  EXPECT_EQ(Names(*list, nullptr), (std::vector<std::string>{"Retry", "Cancel", "Cancel"}));
  EXPECT_FALSE(list->IsValid());
  try {
    (void)list->Value();
    ADD_FAILURE() << "Value past the end";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), Bravnik::kEnumeratorInvalidCode);
    EXPECT_EQ(e.GetText(), Common::WString(TEXT_BRAVNIK_ENUMERATOR_INVALID));
  }
  list->Reset();
  EXPECT_EQ(list->Value()->Name(), "Retry");

  // The list enumerator keeps its parameters alive, and sees buttons added
  // after it was made.
  std::unique_ptr<Messenger::ButtonEnumerator> kept = p->Buttons();
  Messenger::MessageParameters* raw = p.get();
  p.Reset();
  raw->AddToButtons(buttons->Ok());
  EXPECT_EQ(Names(*kept, nullptr), (std::vector<std::string>{"Retry", "Cancel", "Cancel", "Ok"}));

  std::unique_ptr<Messenger::ButtonEnumerator> set = buttons->YesNo();
  set->Next();
  set->Next();
  EXPECT_THROW((void)set->Value(), Common::Error);
  set->Reset();
  EXPECT_EQ(set->Value()->Name(), "Yes");
}

TEST(MessengerModel, EveryInterfaceAnswersItsOwnIdAlone) {
  const ResultRef<Messenger::MessageTemplatesAccessor> accessor = Messenger::MessageTemplatesAccessor::CreateInstance();
  const ResultRef<Messenger::MessageTemplates> templates = accessor->Messenger();
  const ResultRef<Messenger::MessageButton> button = templates->Buttons()->Ok();
  struct Row {
    const char* name;
    Processor::AutoRef<Processor::Interface> object;
    unsigned long id;
  };
  const std::vector<Row> rows = {
      {"accessor", accessor, 0x08959230},
      {"templates", templates, 0x12218209},
      {"button templates", templates->Buttons(), 0x1616AFBC},
      {"style templates", templates->Styles(), 0x0843852D},
      {"parameters", templates->CreateParameters(), 0x16E010AE},
      {"style", templates->Styles()->None(), 0x1275B0B1},
      {"button", button, 0x1A056A99E},
      {"messenger", Messenger::CreateBravnikMessenger(nullptr), 0x08820A1D},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.object->GetInterfaceClass()->GetId(), row.id);
    EXPECT_TRUE(row.object->_QueryInterface(row.id));
    EXPECT_FALSE(row.object->_QueryInterface(0x0882A01Dul));
  }
  EXPECT_EQ(Messenger::MessageButton::InterfaceId, 0x1A056A99Eul) << "the id keeps its 33 bits";
  EXPECT_TRUE(button->_QueryInterface(Processor::Compare::InterfaceId)) << "a button is a Processor::Compare";
}

TEST(MessengerModel, TagsAreRemovedFromTextsAndMarksKept) {
  struct Row {
    const char16_t* text;
    bool keepLineFeeds;
    const char16_t* expected;
  };
  const Row rows[] = {
      {u"a<b>b</b>c", false, u"abc"},
      {u"one<BR>two", false, u"one two"},
      {u"1 << 2", false, u"1 < 2"},
      {u"x<y", false, u"x"},
      {u"a\nb", true, u"a\nb"},
      {u"a\nb", false, u"a b"},
      {u"one<endl/>two", true, u"one\ntwo"},
      {u"a>b", false, u"a>b"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(Messenger::RemoveMessageTags(String(row.text), row.keepLineFeeds), String(row.expected))
        << String(row.text).ToUtf8();

  // Texts as the message table writes them: their tags go, the accelerator
  // marks of button texts and the plain words stay.
  const String tagged = String(u"<bold>") + String(TEXT_FILE_DISK_FULL) + String(u"</bold><endl/><indent value=4>") +
                        String(TEXT_BUTTON_RETRY) + String(u" <textcolor value=\"navyblue\">") +
                        String(TEXT_BUTTON_IGNORE_ALL) + String(u"</textcolor>");
  EXPECT_EQ(Messenger::RemoveMessageTags(tagged, true).ToUtf8(),
            "There is not enough space on the disk.\n&Retry Ignore &All");
  EXPECT_EQ(Messenger::RemoveMessageTags(tagged, false).ToUtf8(),
            "There is not enough space on the disk. &Retry Ignore &All");
}

}  // namespace
