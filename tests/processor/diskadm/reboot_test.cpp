// Restart requests: what the user is shown, what each answer leads to, and
// that a request nobody answered never restarts the host. No case here
// reaches a restart.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linex/system.h"
#include "processor/diskadm/reboot.h"
#include "testing/scripted_messenger.h"

namespace reboot_test {

using Processor::AutoRef;
using Processor::Messenger;

class CountingHandler : public Processor::InterfaceImpl<CountingHandler, Processor::RebootHandler> {
 public:
  void OnRebootStarting() override { ++told; }
  int told = 0;
};

TEST(Reboot, OnlyTheUsersRebootAgreesAndNobodyToAskIsNoAgreement) {
  struct Case {
    const char* name;
    bool messenger;
    std::vector<unsigned int> replies;
    bool obligatory;
    bool answer;
    int told;
  };
  const std::vector<Case> cases = {
      {"no messenger", false, {}, false, false, 0},
      {"cancel", true, {Messenger::kButtonCancel}, false, false, 0},
      {"no button", true, {}, false, false, 0},
      {"reboot", true, {Messenger::kButtonReboot}, false, true, 1},
      {"obligatory, no messenger", false, {}, true, true, 0},
      {"obligatory, any button", true, {Messenger::kButtonCancel}, true, true, 1},
      {"obligatory, reboot", true, {Messenger::kButtonReboot}, true, true, 1},
  };
  for (const Case& c : cases) {
    auto user = Processor::MakeRef<Testing::ScriptedMessenger>(c.replies);
    AutoRef<CountingHandler> handler(new CountingHandler());
    Messenger* messenger = c.messenger ? user.get() : nullptr;
    const bool answer = c.obligatory ? DaProcessor::RequestRebootObligatory(messenger, handler.get(), false)
                                     : DaProcessor::RequestReboot(messenger, handler.get(), false);
    EXPECT_EQ(answer, c.answer) << c.name;
    EXPECT_EQ(handler->told, c.told) << c.name;
    EXPECT_FALSE(Common::RebootRequested()) << c.name;
    // A null handler is skipped.
    auto again = Processor::MakeRef<Testing::ScriptedMessenger>(c.replies);
    Messenger* second = c.messenger ? again.get() : nullptr;
    EXPECT_EQ(c.obligatory ? DaProcessor::RequestRebootObligatory(second, nullptr, false)
                           : DaProcessor::RequestReboot(second, nullptr, false),
              c.answer)
        << c.name;
    const auto asked = user->Asked();
    if (!c.messenger) {
      EXPECT_TRUE(asked.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(asked.size(), 1u) << c.name;
    EXPECT_EQ(asked[0].code, 0xB03EBu);
    EXPECT_EQ(asked[0].flags, c.obligatory ? 0x113u : 0x20113u) << c.name;
    EXPECT_EQ(asked[0].message.ToUtf8(), "Reboot is required.");
    EXPECT_EQ(asked[0].details.ToUtf8(),
              c.obligatory ? "A reboot is required for completing this operation."
                           : "A reboot is required for completing this operation; the operation will be cancelled "
                             "if you choose not to reboot now.\n");
    EXPECT_EQ(asked[0].title.ToUtf8(), "Operation Complete");
  }
}

}  // namespace reboot_test
