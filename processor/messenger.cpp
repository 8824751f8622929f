#include "processor/messenger.h"

#include <string>

#include <unicode/uchar.h>

#include "common/numbers.h"
#include "common/text_table.h"
#include "processor/message.h"
#include "processor/message_format.h"
#include "processor/variant.h"

namespace Processor {

namespace messenger_cpp { namespace {

const unsigned short* MessengerButtonEntry(unsigned int code) {
  switch (code) {
    case Messenger::kButtonOk: return TEXT_BUTTON_OK;
    case Messenger::kButtonYes: return TEXT_BUTTON_YES;
    case Messenger::kButtonNo: return TEXT_BUTTON_NO;
    case Messenger::kButtonReboot: return TEXT_BUTTON_REBOOT;
    case Messenger::kButtonRetry: return TEXT_BUTTON_RETRY;
    case Messenger::kButtonIgnore: return TEXT_BUTTON_IGNORE;
    case Messenger::kButtonIgnoreAll: return TEXT_BUTTON_IGNORE_ALL;
    case Messenger::kButtonQuit: return TEXT_BUTTON_QUIT;
    case Messenger::kButtonCancel: return TEXT_BUTTON_CANCEL;
    case Messenger::kButtonShutdown: return TEXT_BUTTON_SHUTDOWN;
    default: return nullptr;
  }
}

Common::EventLevel MessengerStyleLevel(unsigned int flags) {
  switch (flags & Messenger::kStyleMask) {
    case Messenger::kStyleError: return Common::kEventError;
    case Messenger::kStyleInformation: return Common::kEventInformation;
    case Messenger::kStyleConfirmation:
    case Messenger::kStyleWarning: return Common::kEventWarning;
    default: return Common::kEventDebug;
  }
}

unsigned short MessengerFoldCase(unsigned short c) {
  String one(static_cast<char16_t>(c));
  one.foldCase(U_FOLD_CASE_DEFAULT);
  return one.length() == 1 ? static_cast<unsigned short>(one.charAt(0)) : c;
}

} }  // namespace messenger_cpp

String GetButtonText(unsigned int code) {
  const unsigned short* entry = messenger_cpp::MessengerButtonEntry(code);
  return entry ? String(entry) : String();
}

unsigned short GetButtonKey(const String& text) {
  const int32_t at = text.indexOf(u'&');
  if (at < 0) return 0;
  if (at + 1 >= text.length()) return 0xFFFF;
  return static_cast<unsigned short>(text.charAt(at + 1));
}

bool Messenger::ShowMessageParams::GetValueUnsigned(std::string key, unsigned int& value) const {
  value = 0;
  const auto it = values.find(key);
  if (it == values.end() || it->second.isEmpty() || it->second.isBogus()) return false;
  String text(it->second);
  unsigned long long number = 0;
  if (!TextToNumber(number, text.GetTerminatedBuffer(), 10)) return false;
  value = static_cast<unsigned int>(number);
  return true;
}

bool Messenger::ShowMessageParams::GetValueString(std::string key, String& value) const {
  const auto it = values.find(key);
  if (it == values.end()) {
    value = String();
    return false;
  }
  value = it->second;
  return true;
}

void Messenger::ShowMessageParams::SetValueUnsigned(std::string key, unsigned int value) {
  values.emplace(std::move(key), String::FromUtf8(std::to_string(value)));
}

unsigned int Messenger::GetDefaultButton(unsigned int flags) noexcept {
  unsigned int index = (flags & kDefaultMask) >> kDefaultShift;
  for (unsigned int button : kDefaultOrder) {
    if (!(flags & button)) continue;
    if (index == 0) return button;
    --index;
  }
  return 0;
}

void Messenger::GetButtonText(String& out, unsigned int flags, unsigned int mode) {
  out = String();
  const unsigned int defaultButton = GetDefaultButton(flags);
  // Only button bits: the default index and the reserved bit above the
  // buttons would each add an empty part and a stray "/".
  for (unsigned int bit = kButtonOk; bit <= kButtonShutdown; bit <<= 1) {
    if (!(flags & bit & kButtonMask)) continue;
    out.append(Processor::GetButtonText(bit));
    if (bit == defaultButton && (mode & kTextMarkDefault)) {
      out.append(u'(');
      if (mode & kTextNoMarks) out.append(u'&');
      out.append(String(TEXT_BUTTON_ENTER));
      out.append(u')');
    }
    out.append(u'/');
  }
  if (mode & kTextNoMarks) {
    if (mode & kTextLowerCase) out.toLower();
    int32_t at = 0;
    while ((at = out.indexOf(u'&', at)) >= 0) {
      if (!(mode & kTextLowerCase)) {
        out.remove(at, 1);
        continue;
      }
      String key(static_cast<char16_t>(at + 1 < out.length() ? out.charAt(at + 1) : 0xFFFF));
      key.toUpper();
      // Scanning goes on at the same place: "&&" yields "&", whose own
      // "&" then takes the letter after it.
      out.replace(at, at + 1 < out.length() ? 2 : 1, key);
    }
  }
  if (!out.isEmpty())
    out.truncate(out.length() - 1);
  else
    out = String(u"None");
}

unsigned int Messenger::GetButtonCode(const ShowMessageParams& params, unsigned short key) {
  const unsigned short wanted = messenger_cpp::MessengerFoldCase(key);
  for (unsigned int bit = kButtonOk; bit <= kButtonShutdown; bit <<= 1) {
    if (!(params.flags & bit & kButtonMask)) continue;
    const unsigned short own = GetButtonKey(Processor::GetButtonText(bit));
    // A button without an accelerator has none to match, not key 0.
    if (own == 0) continue;
    if (messenger_cpp::MessengerFoldCase(own) == wanted) return bit;
  }
  return 0;
}

void Messenger::RemoveFormat(String& text) {
  int column = 0;
  int32_t open = -1;
  int32_t i = 0;
  while (i < text.length()) {
    const char16_t c = text.charAt(i);
    if (c == u'<') {
      open = i;
      ++column;
      ++i;
    } else if (c == u'>' && open >= 0) {
      const bool lineBreak = text.tempSubString(open + 1, i - open - 1) == String(u"endl/");
      text.remove(open, i - open + 1);
      if (lineBreak) text.insert(open, u' ');
      i = open;
      open = -1;
    } else if (c == u'\t' && column <= 7) {
      text.insert(i, u'\t');
      ++column;
      i += 2;
    } else if (c == u'\n') {
      column = 1;
      ++i;
    } else {
      ++column;
      ++i;
    }
  }
}

String Messenger::FormatMessage(const ShowMessageParams& params, bool withButtons) {
  String text(params.message);
  text.append(u'\n');
  text.append(params.details);
  if (!withButtons) return text;
  String buttons;
  GetButtonText(buttons, params.flags, kTextNoMarks);
  try {
    const Variant args[] = {Variant(text), Variant(buttons)};
    return FormatMessageText(String(TEXT_MESSAGE_USER_QUERY_FORMAT), args, 2);
  } catch (const Common::Error&) {
    // The message matters more than its buttons.
    return text;
  }
}

void Messenger::LogMessage(const ShowMessageParams& params) {
  const Common::EventLevel level = messenger_cpp::MessengerStyleLevel(params.flags);
  const unsigned int module = params.code >> 16;
  const unsigned int code = params.code & 0xFFFF;
  if (level < Common::GetTraceLevel()) return;
  try {
    const String text = FormatMessage(params, false);
    MessageEx(level, module, code, text, static_cast<const Variant*>(nullptr), 0);
  } catch (...) {
    Detail::SendUnfilled(level, module, code, params.message, Detail::CurrentFailureCode());
  }
}

void Messenger::LogUserReplay(const ShowMessageParams& params, unsigned int reply) {
  const unsigned int module = params.code >> 16;
  const unsigned int code = params.code & 0xFFFF;
  if (Common::kEventInformation < Common::GetTraceLevel()) return;
  const String line(TEXT_MESSAGE_USER_REPLAY_FORMAT);
  try {
    String button;
    GetButtonText(button, reply, kTextNoMarks);
    const Variant args[] = {Variant(FormatMessage(params, false)), Variant(button)};
    // MessageEx fills the line; when it cannot, the event carries the
    // template and the failure's code.
    MessageEx(Common::kEventInformation, module, code, line, args, 2);
  } catch (...) {
    Detail::SendUnfilled(Common::kEventInformation, module, code, line, Detail::CurrentFailureCode());
  }
}

void Messenger::LogUserReply(const ShowMessageParams& params, const ResponseParams& response) {
  LogUserReplay(params, response.code);
}

}  // namespace Processor
