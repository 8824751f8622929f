#pragma once

// The object model of the in-house messenger (namespace Messenger): a
// message is a parameters object (texts, a code, a style, a list of buttons
// and four switches), and a messenger shows it and answers with the name of
// the chosen button. Ready-made styles and buttons come from the templates
// reached through MessageTemplatesAccessor. This is what the archive code's
// message callbacks receive; adapter.h converts to and from the engine's
// Processor::Messenger record.
//
// Texts may carry mark-up tags; the parameters' text getters strip them
// unless Tags(true) says the consumer reads tags.
//
// Button names identify buttons everywhere (kButtonOk .. kButtonQuit); a
// user button's name is the text it was made with, in UTF-8. Objects carry
// no locks: one thread at a time builds and reads a parameters object.

#include <memory>
#include <string>

#include "bravnik/messenger/enumerator.h"
#include "processor/compare.h"
#include "processor/interface.h"
#include "processor/refs.h"
#include "processor/string.h"

namespace Messenger {

class MessageParameters;
class MessageStyle;
class MessageButton;

// The names of the standard buttons.
inline constexpr const char* kButtonOk = "Ok";
inline constexpr const char* kButtonYes = "Yes";
inline constexpr const char* kButtonNo = "No";
inline constexpr const char* kButtonCancel = "Cancel";
inline constexpr const char* kButtonRetry = "Retry";
inline constexpr const char* kButtonReboot = "Reboot";
inline constexpr const char* kButtonIgnore = "Ignore";
inline constexpr const char* kButtonIgnoreAll = "IgnoreAll";
inline constexpr const char* kButtonQuit = "Quit";

using ButtonEnumerator = Bravnik::RefObjectEnumerator<MessageButton>;

class Messenger : public virtual Processor::Interface {
 public:
  PROCESSOR_INTERFACE("Messenger::Messenger", 0x08820A1D);

  virtual bool Enabled() const = 0;
  virtual void Enabled(bool enabled) = 0;
  // Shows the message; the name of the chosen button ("" for none).
  virtual std::string ShowMessage(Processor::SafeRef<MessageParameters> parameters) = 0;

 protected:
  ~Messenger() override = default;
};

class MessageStyle : public virtual Processor::Interface {
 public:
  PROCESSOR_INTERFACE("Messenger::MessageStyle", 0x1275B0B1);

  // A style is always exactly one kind: each setter selects its kind, the
  // argument is not read.
  virtual bool Confirmation() const = 0;
  virtual void Confirmation(bool) = 0;
  virtual bool Information() const = 0;
  virtual void Information(bool) = 0;
  virtual bool Warning() const = 0;
  virtual void Warning(bool) = 0;
  virtual bool Error() const = 0;
  virtual void Error(bool) = 0;
  virtual bool None() const = 0;
  virtual void None(bool) = 0;

 protected:
  ~MessageStyle() override = default;
};

class MessageStyleTemplates : public virtual Processor::Interface {
 public:
  PROCESSOR_INTERFACE("Messenger::MessageStyleTemplates", 0x0843852D);

  // Each returns a new style of its kind.
  virtual Processor::ResultRef<MessageStyle> Confirmation() const = 0;
  virtual Processor::ResultRef<MessageStyle> Information() const = 0;
  virtual Processor::ResultRef<MessageStyle> Warning() const = 0;
  virtual Processor::ResultRef<MessageStyle> Error() const = 0;
  virtual Processor::ResultRef<MessageStyle> None() const = 0;

 protected:
  ~MessageStyleTemplates() override = default;
};

class MessageButton : public virtual Processor::Compare {
 public:
  PROCESSOR_INTERFACE("Messenger::MessageButton", 0x1A056A99E, Processor::Compare);

  // Equal: `other` is a button of the same name (bytes compared, case
  // matters); null gives false, an object that is no button raises the
  // null-reference error.
  virtual std::string Name() const = 0;
  virtual bool Default() const = 0;
  virtual void Default(bool isDefault) = 0;

  // A new button of that name, not the default.
  static Processor::ResultRef<MessageButton> CreateByName(const Processor::String& name);

 protected:
  ~MessageButton() override = default;
};

class MessageButtonTemplates : public virtual Processor::Interface {
 public:
  PROCESSOR_INTERFACE("Messenger::MessageButtonTemplates", 0x1616AFBC);

  // Each returns a new button (not the default).
  virtual Processor::ResultRef<MessageButton> Ok() const = 0;
  virtual Processor::ResultRef<MessageButton> Yes() const = 0;
  virtual Processor::ResultRef<MessageButton> No() const = 0;
  virtual Processor::ResultRef<MessageButton> Cancel() const = 0;
  virtual Processor::ResultRef<MessageButton> Retry() const = 0;
  virtual Processor::ResultRef<MessageButton> Reboot() const = 0;
  virtual Processor::ResultRef<MessageButton> Ignore() const = 0;
  virtual Processor::ResultRef<MessageButton> IgnoreAll() const = 0;
  virtual Processor::ResultRef<MessageButton> Quit() const = 0;
  // Sets of new buttons; Cancel is the default of the sets that hold it
  // with Retry or No.
  virtual std::unique_ptr<ButtonEnumerator> OkCancel() const = 0;
  virtual std::unique_ptr<ButtonEnumerator> RetryCancel() const = 0;
  virtual std::unique_ptr<ButtonEnumerator> RetryOkCancel() const = 0;
  virtual std::unique_ptr<ButtonEnumerator> YesNo() const = 0;
  virtual std::unique_ptr<ButtonEnumerator> YesNoCancel() const = 0;
  virtual std::unique_ptr<ButtonEnumerator> RetryIgnoreAllCancel() const = 0;
  virtual Processor::ResultRef<MessageButton> UserButton(const Processor::String& name) const = 0;

 protected:
  ~MessageButtonTemplates() override = default;
};

class MessageParameters : public virtual Processor::Interface {
 public:
  PROCESSOR_INTERFACE("Messenger::MessageParameters", 0x16E010AE);

  // Without Tags(true) the text getters return the texts without tags.
  virtual Processor::String Message() const = 0;
  virtual void Message(const Processor::String& text) = 0;
  virtual Processor::String Details() const = 0;
  virtual void Details(const Processor::String& text) = 0;
  virtual Processor::String Title() const = 0;
  virtual void Title(const Processor::String& text) = 0;
  virtual unsigned long long Code() const = 0;
  virtual void Code(unsigned long long code) = 0;
  // An enumerator over the current list, on its first button.
  virtual std::unique_ptr<ButtonEnumerator> Buttons() const = 0;
  // Appends; the same button may be added twice.
  virtual void AddToButtons(Processor::SafeRef<MessageButton> button) = 0;
  // Null when the style was set to null.
  virtual Processor::ResultRef<MessageStyle> Style() const = 0;
  virtual void Style(Processor::SafeRef<MessageStyle> style) = 0;
  virtual bool Asynchronous() const = 0;
  virtual void Asynchronous(bool on) = 0;
  virtual bool Logged() const = 0;
  virtual void Logged(bool on) = 0;
  virtual bool ShowOnce() const = 0;
  virtual void ShowOnce(bool on) = 0;
  virtual bool Tags() const = 0;
  virtual void Tags(bool on) = 0;

 protected:
  ~MessageParameters() override = default;
};

class MessageTemplates : public virtual Processor::Interface {
 public:
  PROCESSOR_INTERFACE("Messenger::MessageTemplates", 0x12218209);

  virtual Processor::ResultRef<MessageButtonTemplates> Buttons() const = 0;
  virtual Processor::ResultRef<MessageStyleTemplates> Styles() const = 0;
  // A new parameters object: Error style, no buttons, code 0, switches off.
  virtual Processor::ResultRef<MessageParameters> CreateParameters() = 0;

 protected:
  ~MessageTemplates() override = default;
};

class MessageTemplatesAccessor : public virtual Processor::Interface {
 public:
  PROCESSOR_INTERFACE("Messenger::MessageTemplatesAccessor", 0x08959230);

  // A new message-templates object.
  virtual Processor::ResultRef<MessageTemplates> Messenger() const = 0;

  static Processor::ResultRef<MessageTemplatesAccessor> CreateInstance();

 protected:
  ~MessageTemplatesAccessor() override = default;
};

// `text` without its tags: "<br>" and "<endl/>" (any case) and line feeds
// become a line feed with `keepLineFeeds`, a blank without; "<<" is a
// literal "<"; an unfinished tag at the end is dropped.
Processor::String RemoveMessageTags(const Processor::String& text, bool keepLineFeeds);

}  // namespace Messenger
