#include "bravnik/messenger/adapter.h"

#include <iterator>
#include <string>

#include "processor/error.h"

namespace Messenger {

namespace {

using Processor::ResultRef;
using Processor::String;
using Record = Processor::Messenger::ShowMessageParams;
using Engine = Processor::Messenger;

struct AdapterButtonName {
  unsigned int code;
  const char* name;
};

const AdapterButtonName kAdapterButtonNames[] = {
    {Engine::kButtonOk, kButtonOk},           {Engine::kButtonYes, kButtonYes},
    {Engine::kButtonNo, kButtonNo},           {Engine::kButtonReboot, kButtonReboot},
    {Engine::kButtonRetry, kButtonRetry},     {Engine::kButtonIgnore, kButtonIgnore},
    {Engine::kButtonIgnoreAll, kButtonIgnoreAll}, {Engine::kButtonQuit, kButtonQuit},
    {Engine::kButtonCancel, kButtonCancel},   {Engine::kButtonShutdown, kButtonShutdown},
};

const char* AdapterStandardName(unsigned int code) {
  for (const AdapterButtonName& b : kAdapterButtonNames)
    if (b.code == code) return b.name;
  return nullptr;
}

unsigned int AdapterStandardCode(const std::string& name) {
  for (const AdapterButtonName& b : kAdapterButtonNames)
    if (name == b.name) return b.code;
  return 0;
}

// The user button codes, in the order of their names in the record.
const unsigned int kAdapterUserButtons[] = {Engine::kUserButton1, Engine::kUserButton2, Engine::kUserButton3,
                                            Engine::kUserButton4};

// The index-th part of `text`, parts ending at `separator`; empty when there
// are fewer parts.
String AdapterExtractPart(const String& text, int index, char16_t separator) {
  int32_t start = 0;
  for (int i = 0; i < index; ++i) {
    const int32_t at = text.indexOf(separator, start);
    if (at < 0) return String();
    start = at + 1;
  }
  int32_t end = text.indexOf(separator, start);
  if (end < 0) end = text.length();
  return String(text, start, end - start);
}

// The position of `code` among the buttons of `flags`, counted in the order
// of the default-button index; -1 when it is not among them.
int AdapterDefaultPosition(unsigned int flags, unsigned int code) {
  int position = 0;
  for (unsigned int button : Engine::kDefaultOrder) {
    if (!(flags & button)) continue;
    if (button == code) return position;
    ++position;
  }
  return -1;
}

class MessengerImpl final : public Processor::InterfaceImpl<MessengerImpl, Messenger> {
 public:
  explicit MessengerImpl(Engine* forward) : m_forward(forward, this) {}

  bool Enabled() const override { return m_enabled; }
  void Enabled(bool enabled) override { m_enabled = enabled; }

  std::string ShowMessage(Processor::SafeRef<MessageParameters> parameters) override {
    if (!m_enabled) {
      // Nothing is shown: the answer is the default, as the user would
      // have given it with Enter.
      std::string answer;
      for (auto buttons = parameters->Buttons(); buttons->IsValid(); buttons->Next()) {
        const ResultRef<MessageButton> button = buttons->Value();
        if (button && button->Default()) answer = button->Name();
      }
      return answer;
    }
    const Record record = GetProcessorMessegeParameters(parameters.get());
    const Processor::AutoRef<Engine> forward = m_forward._MemberRefToAutoRef();
    if (!forward) Processor::RaiseNullReferenceException();
    const unsigned int code = forward->ShowMessage(record);
    return GetButtonFromCode(record, code);
  }

 private:
  Processor::MemberRef<Engine, 5> m_forward;
  bool m_enabled = true;
};

}  // namespace

ResultRef<Messenger> CreateBravnikMessenger(Engine* forward) {
  ResultRef<Messenger> adapter(new MessengerImpl(forward));
  if (!adapter) throw std::bad_alloc();
  return adapter;
}

ResultRef<MessageParameters> GetMessegeParameters(const Record& record) {
  const ResultRef<MessageTemplates> templates = MessageTemplatesAccessor::CreateInstance()->Messenger();
  ResultRef<MessageParameters> parameters = templates->CreateParameters();
  parameters->Message(record.message);
  parameters->Details(record.details);
  parameters->Title(record.title);
  parameters->Code(record.code);

  const ResultRef<MessageStyleTemplates> styles = templates->Styles();
  switch (record.flags & Engine::kStyleMask) {
    case Engine::kStyleError: parameters->Style(styles->Error()); break;
    case Engine::kStyleInformation: parameters->Style(styles->Information()); break;
    case Engine::kStyleConfirmation: parameters->Style(styles->Confirmation()); break;
    case Engine::kStyleWarning: parameters->Style(styles->Warning()); break;
    default: parameters->Style(styles->None()); break;
  }
  if (record.flags & Engine::kShowOnce) parameters->ShowOnce(true);
  if (record.flags & Engine::kLogged) parameters->Logged(true);
  if (record.flags & Engine::kAsynchronous) parameters->Asynchronous(true);

  const unsigned int defaultCode = Engine::GetDefaultButton(record.flags);
  int user = 0;
  for (unsigned int code : Engine::kDefaultOrder) {
    String name;
    if (const char* standard = AdapterStandardName(code)) {
      name = String::FromUtf8(standard);
    } else {
      // The user buttons come last in the order, in the order of their
      // names in the record.
      name = AdapterExtractPart(record.userButtons, user++, u'\t');
    }
    if (!(record.flags & code)) continue;
    ResultRef<MessageButton> button = MessageButton::CreateByName(name);
    if (code == defaultCode) button->Default(true);
    parameters->AddToButtons(button);
  }
  return parameters;
}

Record GetProcessorMessegeParameters(MessageParameters* parameters) {
  Record record;
  if (!parameters) return record;
  record.message = parameters->Message();
  record.details = parameters->Details();
  record.title = parameters->Title();
  record.code = static_cast<unsigned int>(parameters->Code());

  unsigned int style = 0;
  if (const ResultRef<MessageStyle> s = parameters->Style()) {
    style = s->None()           ? 7u
            : s->Warning()      ? Engine::kStyleWarning
            : s->Confirmation() ? Engine::kStyleConfirmation
            : s->Information()  ? Engine::kStyleInformation
            : s->Error()        ? Engine::kStyleError
                                : 0u;
  }
  record.flags = style;
  if (parameters->ShowOnce()) record.flags |= Engine::kShowOnce;
  if (parameters->Logged()) record.flags |= Engine::kLogged;
  if (parameters->Asynchronous()) record.flags |= Engine::kAsynchronous;

  unsigned int defaultCode = 0;
  int user = 0;
  for (auto buttons = parameters->Buttons(); buttons->IsValid() && user < 4; buttons->Next()) {
    const ResultRef<MessageButton> button = buttons->Value();
    if (!button) continue;
    const std::string name = button->Name();
    unsigned int code = AdapterStandardCode(name);
    if (code == 0) {
      code = kAdapterUserButtons[user++];
      record.userButtons.append(String::FromUtf8(name));
      record.userButtons.append(u'\t');
    }
    record.flags |= code;
    // The last default wins, as it does for a messenger that shows nothing.
    if (button->Default()) defaultCode = code;
  }
  // The index counts the buttons in the engine's order, not the list's, so
  // that GetDefaultButton names the same button; past 3 it cannot be kept.
  const int position = defaultCode ? AdapterDefaultPosition(record.flags, defaultCode) : -1;
  if (position > 0 && position <= 3) record.flags |= static_cast<unsigned int>(position) << Engine::kDefaultShift;
  return record;
}

std::string GetButtonFromCode(const Record& record, unsigned int code) {
  if (const char* standard = AdapterStandardName(code)) return standard;
  for (int k = 0; k < 4; ++k) {
    if (kAdapterUserButtons[k] == code) return AdapterExtractPart(record.userButtons, k, u'\t').ToUtf8();
  }
  return std::string();
}

unsigned int GetCodeFromButton(std::string name, const Record& record) {
  if (const unsigned int code = AdapterStandardCode(name)) return code;
  if (name.empty()) return 0;
  for (int k = 0; k < 4; ++k) {
    if (!(record.flags & kAdapterUserButtons[k])) continue;
    if (AdapterExtractPart(record.userButtons, k, u'\t').ToUtf8() == name) return kAdapterUserButtons[k];
  }
  return 0;
}

}  // namespace Messenger
