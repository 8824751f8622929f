#include "processor/diskadm/reboot.h"

#include "common/text_table.h"
#include "linex/system.h"

namespace DaProcessor {

namespace {

using Processor::Messenger;

// Shows the request; whether the user chose Reboot.
bool ShowCommonRequestRebootMessage(Messenger& messenger, const unsigned short* shortText,
                                    const unsigned short* longText, unsigned int flags) {
  Messenger::ShowMessageParams params;
  params.code = kRebootMessageCode;
  params.message = Processor::String(shortText);
  params.details = Processor::String(longText);
  params.title = Processor::String(TEXT_TITLE_COMPLETE_OPERATION);
  params.flags = flags;
  return messenger.ShowMessage(params) == Messenger::kButtonReboot;
}

constexpr unsigned int kNoticeFlags = Messenger::kStyleConfirmation | Messenger::kLogged | Messenger::kButtonReboot;

bool ShowRequestRebootMessage(Messenger& messenger) {
  return ShowCommonRequestRebootMessage(messenger, TEXT_REBOOT_CONFIRMATION_SHORT, TEXT_REBOOT_CONFIRMATION,
                                        kNoticeFlags | Messenger::kButtonCancel);
}

void ShowRequestRebootObligatoryMessage(Messenger& messenger) {
  ShowCommonRequestRebootMessage(messenger, TEXT_OBLIGATORY_REBOOT_CONFIRMATION_SHORT,
                                 TEXT_OBLIGATORY_REBOOT_CONFIRMATION, kNoticeFlags);
}

void StartReboot(Processor::RebootHandler* handler, bool reboot) {
  if (handler) handler->OnRebootStarting();
  if (reboot) Common::Reboot(false);
}

}  // namespace

bool RequestReboot(Messenger* messenger, Processor::RebootHandler* handler, bool reboot) {
  // Nobody to ask is nobody who agreed: a headless commit must not restart
  // the host.
  if (!messenger || !ShowRequestRebootMessage(*messenger)) return false;
  StartReboot(handler, reboot);
  return true;
}

bool RequestRebootObligatory(Messenger* messenger, Processor::RebootHandler* handler, bool reboot) {
  if (!messenger) return true;
  ShowRequestRebootObligatoryMessage(*messenger);
  StartReboot(handler, reboot);
  return true;
}

}  // namespace DaProcessor
