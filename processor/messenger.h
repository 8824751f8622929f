#pragma once

// Processor::Messenger: the engine's user-message interface, and its two
// records. An operation fills a ShowMessageParams and hands it to a
// messenger, which shows it and answers the chosen button's code. The
// interface also writes messages and replies to the trace channel, and
// offers the helpers that turn the flags' button bits into texts, keys and
// the default button. Button texts come from the message table
// (TEXT_BUTTON_*): "&" marks the accelerator letter.
//
// Logging never throws: a line that cannot be filled is sent as its
// template with the failure's code (processor/message.h).

#include <map>
#include <string>

#include "processor/interface.h"
#include "processor/string.h"

namespace Processor {

class Messenger : public virtual Interface {
 public:
  PROCESSOR_INTERFACE("Processor::Messenger", 0xA058BE10);

  // One message. Flags: bits 0-2 style (0 none, 1 error, 2 information,
  // 3 confirmation, 4 warning), 0x8 show once, 0x10 logged, standard buttons
  // 0x20-0x800 and 0x10000-0x40000, user buttons 0x1000-0x8000, default
  // button index (flags >> 20) & 3, 0x80000000 asynchronous.
  struct ShowMessageParams {
    unsigned int id = 0;
    unsigned int code = 0;  // module << 16 | code
    String message;
    String details;
    unsigned int flags = 0;
    String title;
    String userButtons;  // up to four names, each followed by a tab
    std::map<std::string, String> values;

    // The key's text read as a decimal number (low 32 bits); false (and 0)
    // when the key is absent, empty or no number.
    bool GetValueUnsigned(std::string key, unsigned int& value) const;
    // False (and the empty text) when the key is absent.
    bool GetValueString(std::string key, String& value) const;
    // Adds the decimal text; a key already present keeps its text.
    void SetValueUnsigned(std::string key, unsigned int value);
  };

  // The reply: the id of the message and the chosen button's code (0: none).
  struct ResponseParams {
    unsigned int id = 0;
    unsigned int code = 0;
  };

  // Flags of ShowMessageParams.
  static constexpr unsigned int kStyleMask = 0x7;
  static constexpr unsigned int kStyleNone = 0;
  static constexpr unsigned int kStyleError = 1;
  static constexpr unsigned int kStyleInformation = 2;
  static constexpr unsigned int kStyleConfirmation = 3;
  static constexpr unsigned int kStyleWarning = 4;
  static constexpr unsigned int kShowOnce = 0x8;
  static constexpr unsigned int kLogged = 0x10;
  static constexpr unsigned int kButtonOk = 0x20;
  static constexpr unsigned int kButtonYes = 0x40;
  static constexpr unsigned int kButtonNo = 0x80;
  static constexpr unsigned int kButtonReboot = 0x100;
  static constexpr unsigned int kButtonRetry = 0x200;
  static constexpr unsigned int kButtonIgnore = 0x400;
  static constexpr unsigned int kButtonIgnoreAll = 0x800;
  static constexpr unsigned int kUserButton1 = 0x1000;
  static constexpr unsigned int kUserButton2 = 0x2000;
  static constexpr unsigned int kUserButton3 = 0x4000;
  static constexpr unsigned int kUserButton4 = 0x8000;
  static constexpr unsigned int kButtonQuit = 0x10000;
  static constexpr unsigned int kButtonCancel = 0x20000;
  static constexpr unsigned int kButtonShutdown = 0x40000;
  static constexpr unsigned int kDefaultShift = 20;
  static constexpr unsigned int kDefaultMask = 0x300000;
  static constexpr unsigned int kAsynchronous = 0x80000000u;
  // Every button bit: the standard and the user buttons.
  static constexpr unsigned int kButtonMask = 0x7FFE0;

  // Modes of GetButtonText.
  static constexpr unsigned int kTextNoMarks = 1;      // strip the "&" marks
  static constexpr unsigned int kTextLowerCase = 2;    // with 1: lower case, accelerator upper case
  static constexpr unsigned int kTextMarkDefault = 4;  // "(Enter)" after the default button

  // The buttons in the order in which the default-button index counts them.
  static constexpr unsigned int kDefaultOrder[] = {
      kButtonOk,     kButtonYes,    kButtonQuit,      kButtonReboot, kButtonShutdown,
      kButtonRetry,  kButtonIgnore, kButtonIgnoreAll, kButtonNo,     kButtonCancel,
      kUserButton1,  kUserButton2,  kUserButton3,     kUserButton4};

  // Shows the message; the chosen button's code.
  virtual unsigned int ShowMessage(const ShowMessageParams& params) = 0;
  virtual void CloseMessage(unsigned int id) = 0;
  virtual void CloseAllMessages() = 0;

  // Shows the message and fills the reply. Not virtual: a messenger that
  // overrides the one-argument form would otherwise hide this one.
  void ShowMessage(const ShowMessageParams& params, ResponseParams& response) {
    response.code = ShowMessage(params);
    response.id = params.id;
  }

  // Writes the message (message, line feed, details) to the trace channel
  // unfilled, at the level of its style: error 4, information 2,
  // confirmation and warning 3, any other 1.
  virtual void LogMessage(const ShowMessageParams& params);
  // Writes the reply line "<message>: User replied: <button>" at level 2.
  virtual void LogUserReplay(const ShowMessageParams& params, unsigned int code);
  virtual void LogUserReply(const ShowMessageParams& params, const ResponseParams& response);

  // The code of the default button: the button at index (flags >> 20) & 3
  // among the present ones, counted in kDefaultOrder; 0 when there are
  // fewer.
  static unsigned int GetDefaultButton(unsigned int flags) noexcept;
  // The flags' buttons as one text, "/" between them; "None" for none.
  static void GetButtonText(String& out, unsigned int flags, unsigned int mode);
  // The present button whose accelerator is `key` (case ignored); 0 if none.
  static unsigned int GetButtonCode(const ShowMessageParams& params, unsigned short key);
  // Strips mark-up tags in place ("<endl/>" becomes a blank) and doubles a
  // tab within the first eight columns of a line.
  static void RemoveFormat(String& text);
  // The text that stands for the message in logs: message, line feed,
  // details, and with `withButtons` ": " and the buttons' text. A template
  // that cannot be filled gives the text without the buttons.
  static String FormatMessage(const ShowMessageParams& params, bool withButtons);

 protected:
  ~Messenger() override = default;
};

// The text of one button code (TEXT_BUTTON_*); empty for any other code.
String GetButtonText(unsigned int code);
// The accelerator of a button text: the character after the first "&"; 0
// without "&", 0xFFFF when "&" is the last character.
unsigned short GetButtonKey(const String& text);

}  // namespace Processor
