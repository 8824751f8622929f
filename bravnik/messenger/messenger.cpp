#include "bravnik/messenger/messenger.h"

#include <initializer_list>
#include <list>
#include <new>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/text_table.h"
#include "processor/error.h"

namespace Bravnik {

void RaiseEnumeratorInvalid() {
  throw Common::Error(COMMON_LOCATION, kEnumeratorInvalidCode, TEXT_BRAVNIK_ENUMERATOR_INVALID);
}

}  // namespace Bravnik

namespace Messenger {

namespace messenger_cpp { namespace {

using Processor::ResultRef;
using Processor::String;

// Objects are made through RefObject's allocator, which answers null when
// out of memory.
template <class T, class... Args>
ResultRef<T> NewObject(Args&&... args) {
  ResultRef<T> object(new T(std::forward<Args>(args)...));
  if (!object) throw std::bad_alloc();
  return object;
}

class MessageStyleImpl final : public Processor::InterfaceImpl<MessageStyleImpl, MessageStyle> {
 public:
  enum Kind { kNone = 0, kError = 1, kInformation = 2, kConfirmation = 4, kWarning = 8 };

  explicit MessageStyleImpl(int kind) noexcept : m_kind(kind) {}

  bool Confirmation() const override { return m_kind == kConfirmation; }
  void Confirmation(bool) override { m_kind = kConfirmation; }
  bool Information() const override { return m_kind == kInformation; }
  void Information(bool) override { m_kind = kInformation; }
  bool Warning() const override { return m_kind == kWarning; }
  void Warning(bool) override { m_kind = kWarning; }
  bool Error() const override { return m_kind == kError; }
  void Error(bool) override { m_kind = kError; }
  bool None() const override { return m_kind == kNone; }
  void None(bool) override { m_kind = kNone; }

 private:
  int m_kind;
};

class MessageButtonImpl final : public Processor::InterfaceImpl<MessageButtonImpl, MessageButton> {
 public:
  explicit MessageButtonImpl(std::string name) : m_name(std::move(name)) {}

  bool Equal(Processor::Interface* other) const override {
    if (!other) return false;
    const Processor::AutoRef<MessageButton> button = Processor::InterfaceCast<MessageButton>(other);
    if (!button) Processor::RaiseNullReferenceException();
    return button->Name() == m_name;
  }
  std::string Name() const override { return m_name; }
  bool Default() const override { return m_default; }
  void Default(bool isDefault) override { m_default = isDefault; }

 private:
  std::string m_name;
  bool m_default = false;
};

ResultRef<MessageButton> NewMessengerButton(std::string name, bool isDefault = false) {
  ResultRef<MessageButton> button = NewObject<MessageButtonImpl>(std::move(name));
  button->Default(isDefault);
  return button;
}

class MessageParametersImpl final : public Processor::InterfaceImpl<MessageParametersImpl, MessageParameters> {
 public:
  MessageParametersImpl() : m_style(this) {
    m_style = NewObject<MessageStyleImpl>(MessageStyleImpl::kError);
  }

  String Message() const override { return Shown(m_message); }
  void Message(const String& text) override { m_message = text; }
  String Details() const override { return Shown(m_details); }
  void Details(const String& text) override { m_details = text; }
  String Title() const override { return Shown(m_title); }
  void Title(const String& text) override { m_title = text; }
  unsigned long long Code() const override { return m_code; }
  void Code(unsigned long long code) override { m_code = code; }

  std::unique_ptr<ButtonEnumerator> Buttons() const override {
    return Bravnik::CreateStlRefObjectEnumerator(m_buttons, this);
  }
  void AddToButtons(Processor::SafeRef<MessageButton> button) override { m_buttons.emplace_back(button.get(), this); }

  ResultRef<MessageStyle> Style() const override { return m_style._MemberRefToAutoRef(); }
  void Style(Processor::SafeRef<MessageStyle> style) override { m_style = style.get(); }

  bool Asynchronous() const override { return m_asynchronous; }
  void Asynchronous(bool on) override { m_asynchronous = on; }
  bool Logged() const override { return m_logged; }
  void Logged(bool on) override { m_logged = on; }
  bool ShowOnce() const override { return m_showOnce; }
  void ShowOnce(bool on) override { m_showOnce = on; }
  bool Tags() const override { return m_tags; }
  void Tags(bool on) override { m_tags = on; }

 private:
  String Shown(const String& text) const { return m_tags ? text : RemoveMessageTags(text, false); }

  String m_message;
  String m_details;
  String m_title;
  std::list<Processor::MemberRef<MessageButton, 5>> m_buttons;
  Processor::MemberRef<MessageStyle, 5> m_style;
  bool m_asynchronous = false;
  bool m_logged = false;
  bool m_showOnce = false;
  bool m_tags = false;
  unsigned long long m_code = 0;
};

class MessageStyleTemplatesImpl final
    : public Processor::InterfaceImpl<MessageStyleTemplatesImpl, MessageStyleTemplates> {
 public:
  ResultRef<MessageStyle> Confirmation() const override { return Make(MessageStyleImpl::kConfirmation); }
  ResultRef<MessageStyle> Information() const override { return Make(MessageStyleImpl::kInformation); }
  ResultRef<MessageStyle> Warning() const override { return Make(MessageStyleImpl::kWarning); }
  ResultRef<MessageStyle> Error() const override { return Make(MessageStyleImpl::kError); }
  ResultRef<MessageStyle> None() const override { return Make(MessageStyleImpl::kNone); }

 private:
  static ResultRef<MessageStyle> Make(int kind) { return NewObject<MessageStyleImpl>(kind); }
};

class MessageButtonTemplatesImpl final
    : public Processor::InterfaceImpl<MessageButtonTemplatesImpl, MessageButtonTemplates> {
 public:
  ResultRef<MessageButton> Ok() const override { return NewMessengerButton(kButtonOk); }
  ResultRef<MessageButton> Yes() const override { return NewMessengerButton(kButtonYes); }
  ResultRef<MessageButton> No() const override { return NewMessengerButton(kButtonNo); }
  ResultRef<MessageButton> Cancel() const override { return NewMessengerButton(kButtonCancel); }
  ResultRef<MessageButton> Retry() const override { return NewMessengerButton(kButtonRetry); }
  ResultRef<MessageButton> Reboot() const override { return NewMessengerButton(kButtonReboot); }
  ResultRef<MessageButton> Ignore() const override { return NewMessengerButton(kButtonIgnore); }
  ResultRef<MessageButton> IgnoreAll() const override { return NewMessengerButton(kButtonIgnoreAll); }
  ResultRef<MessageButton> Quit() const override { return NewMessengerButton(kButtonQuit); }

  std::unique_ptr<ButtonEnumerator> OkCancel() const override { return Set({kButtonOk, kButtonCancel}, nullptr); }
  std::unique_ptr<ButtonEnumerator> RetryCancel() const override {
    return Set({kButtonRetry, kButtonCancel}, kButtonCancel);
  }
  std::unique_ptr<ButtonEnumerator> RetryOkCancel() const override {
    return Set({kButtonRetry, kButtonOk, kButtonCancel}, kButtonCancel);
  }
  std::unique_ptr<ButtonEnumerator> YesNo() const override { return Set({kButtonYes, kButtonNo}, nullptr); }
  std::unique_ptr<ButtonEnumerator> YesNoCancel() const override {
    return Set({kButtonYes, kButtonNo, kButtonCancel}, kButtonCancel);
  }
  std::unique_ptr<ButtonEnumerator> RetryIgnoreAllCancel() const override {
    return Set({kButtonRetry, kButtonIgnore, kButtonIgnoreAll, kButtonCancel}, kButtonCancel);
  }
  ResultRef<MessageButton> UserButton(const String& name) const override { return MessageButton::CreateByName(name); }

 private:
  static std::unique_ptr<ButtonEnumerator> Set(std::initializer_list<const char*> names, const char* defaultName) {
    std::list<ResultRef<MessageButton>> buttons;
    for (const char* name : names)
      buttons.push_back(NewMessengerButton(name, defaultName && std::string(name) == defaultName));
    return Bravnik::CreateContainerRefObjectEnumerator(buttons);
  }
};

class MessageTemplatesImpl final : public Processor::InterfaceImpl<MessageTemplatesImpl, MessageTemplates> {
 public:
  ResultRef<MessageButtonTemplates> Buttons() const override { return NewObject<MessageButtonTemplatesImpl>(); }
  ResultRef<MessageStyleTemplates> Styles() const override { return NewObject<MessageStyleTemplatesImpl>(); }
  ResultRef<MessageParameters> CreateParameters() override { return NewObject<MessageParametersImpl>(); }
};

class MessageTemplatesAccessorImpl final
    : public Processor::InterfaceImpl<MessageTemplatesAccessorImpl, MessageTemplatesAccessor> {
 public:
  ResultRef<MessageTemplates> Messenger() const override { return NewObject<MessageTemplatesImpl>(); }
};

} }  // namespace messenger_cpp

Processor::ResultRef<MessageButton> MessageButton::CreateByName(const Processor::String& name) {
  // UTF-8, so that a name outside Latin-1 survives the way to the caller's
  // message callback and back (adapter.h widens the same way).
  return messenger_cpp::NewMessengerButton(name.ToUtf8());
}

Processor::ResultRef<MessageTemplatesAccessor> MessageTemplatesAccessor::CreateInstance() {
  return messenger_cpp::NewObject<messenger_cpp::MessageTemplatesAccessorImpl>();
}

Processor::String RemoveMessageTags(const Processor::String& text, bool keepLineFeeds) {
  const char16_t lineBreak = keepLineFeeds ? u'\n' : u' ';
  Processor::String result;
  Processor::String tag;
  bool inside = false;
  for (int32_t i = 0; i < text.length(); ++i) {
    const char16_t c = text.charAt(i);
    if (c == u'<') {
      if (inside) {
        result.append(u'<');
        inside = false;
      } else {
        tag.remove();
        inside = true;
      }
    } else if (c == u'>') {
      if (!inside) {
        result.append(u'>');
        continue;
      }
      inside = false;
      tag.toLower();
      if (tag == Processor::String(u"br") || tag == Processor::String(u"endl/")) result.append(lineBreak);
    } else if (c == u'\n') {
      result.append(lineBreak);
    } else if (inside) {
      tag.append(c);
    } else {
      result.append(c);
    }
  }
  return result;
}

}  // namespace Messenger
