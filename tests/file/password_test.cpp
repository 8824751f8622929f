#include "file/password.h"

#include <thread>

#include <gtest/gtest.h>

namespace password_test {

bool CallbackA(i_dir*, const unsigned short*) { return true; }
bool CallbackB(i_dir*, const unsigned short*) { return false; }

TEST(PasswordCallbackTest, ThreadSettingWinsAndRestoresWithItsToken) {
  const PasswordCallback before = SetPasswordCallback(&CallbackA, true);
  EXPECT_EQ(GetPasswordCallback(), &CallbackA);

  std::thread([] {
    EXPECT_EQ(GetPasswordCallback(), &CallbackA) << "no thread setting: the process-wide one";
    const PasswordCallback token = SetPasswordCallback(&CallbackB, false);
    EXPECT_EQ(GetPasswordCallback(), &CallbackB);
    const PasswordCallback token2 = SetPasswordCallback(nullptr, false);
    EXPECT_EQ(token2, &CallbackB);
    EXPECT_EQ(GetPasswordCallback(), nullptr) << "an explicit null overrides the process-wide one";
    SetPasswordCallback(token2, false);
    EXPECT_EQ(GetPasswordCallback(), &CallbackB);
    SetPasswordCallback(token, false);
    EXPECT_EQ(GetPasswordCallback(), &CallbackA) << "restored to no setting";
  }).join();

  std::thread([] { EXPECT_EQ(GetPasswordCallback(), &CallbackA); }).join();
  EXPECT_EQ(SetPasswordCallback(before, true), &CallbackA);
}

}  // namespace password_test
